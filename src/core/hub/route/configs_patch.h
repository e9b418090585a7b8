#pragma once
// The body of PATCH /configs: every key optional, a present key (also with a zero value)
// applied, a missing or null key left alone. The whole body is decoded before anything is
// applied, so a bad value anywhere changes nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/runtime/error.h"
#include "core/log/level.h"
#include "core/parse/config.h"
#include "core/rules/process/process.h"
#include "core/tunnel/mode.h"

namespace torvane::hub::route {

struct ConfigPatch {
  std::optional<int64_t> Port, SocksPort, RedirPort, TProxyPort, MixedPort;
  // The TUN and TUIC settings with the body's keys laid over the base records given to the
  // decoder.
  std::optional<config::TunRecord> Tun;
  std::optional<config::TuicServer> Tuic;
  std::optional<std::string> ShadowSocksConfig, VmessConfig;
  std::optional<bool> AllowLan;
  std::optional<std::vector<net::Prefix>> SkipAuthPrefixes, LanAllowedIPs, LanDisAllowedIPs;
  std::optional<std::string> BindAddress;
  std::optional<tunnel::TunnelMode> Mode;
  std::optional<log::LogLevel> LogLevel;
  std::optional<bool> IPv6, Sniffing, TCPConcurrent;
  std::optional<process::FindProcessMode> FindProcessMode;
  std::optional<std::string> Interface;
};

// Decodes the body; the error names the first bad key. Enumerations are matched without regard
// to case; a text outside an enumeration, a value of the wrong JSON type or a malformed prefix
// is an error. Inside a present "tun" or "tuic-server" object a missing "enable" means false.
Result<ConfigPatch> DecodeConfigPatch(std::string_view body, const config::TunRecord& tun_base,
                                      const config::TuicServer& tuic_base);

}  // namespace torvane::hub::route
