#pragma once
// The settings of one OpenVPN client session and their checks. The client speaks one subset of
// the OpenVPN client settings: a routed tunnel (dev tun) over UDP or TCP, seven data-channel
// ciphers, five digests, a CA-verified server with a client certificate or a user name and
// password (or both), an optional tls-crypt key and the comp-lzo framing. `Prepare` turns the
// accepted spellings into one form and refuses everything else with a fixed text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/common/runtime/time.h"

namespace torvane::transport::openvpn {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

struct ClientConfig {
  std::string RemoteHost;   // host name or IP literal (IPv6 without brackets)
  uint16_t RemotePort = 0;  // 0 is refused
  std::string Proto;        // "udp" or "tcp" once prepared
  std::string Dev;          // only "tun"
  std::string Cipher;       // upper case once prepared
  std::string Auth;         // upper case once prepared
  std::string CompLZO;      // exactly "yes" turns the comp-lzo framing on
  std::string CA;           // PEM of the certificate authorities the server must chain to
  std::string Cert;         // PEM of the client certificate; may be empty
  std::string Key;          // PEM of its private key; may be empty
  std::string TLSCrypt;     // a tls-crypt static key file; may be empty
  std::string Username;
  std::string Password;
  Duration PingInterval{0};  // keep-alive interval for the session's owner; 0: none
  Duration PingRestart{0};   // silence limit for the session's owner; 0: none
  Bytes TLSCryptKey;         // the 256 decoded key bytes, set by Prepare; empty without a key

  // Normalises the spellings, checks the subset and decodes the tls-crypt key. On failure the
  // record is left partly normalised and must not be used.
  Error Prepare();
  // The subset check alone, on normalised values.
  Error ValidateInstallScriptSubset() const;
  // The key length of the configured cipher in bytes: 32, 24 or 16.
  size_t DataCipherKeyLength() const;
  // host:port, an IPv6 host in brackets.
  std::string RemoteAddress() const;
  // Whether the comp-lzo framing is on.
  bool LZO() const { return CompLZO == "yes"; }
  bool TCP() const { return Proto == "tcp"; }
};

// The per-setting spelling rules (surrounding blanks removed, case folded, aliases resolved).
std::string NormalizeProto(std::string_view text);
std::string NormalizeCipher(std::string_view text);
std::string NormalizeAuth(std::string_view text);
std::string NormalizeCompLZO(std::string_view text);

// The 256 bytes of an OpenVPN static key file (version 1), read leniently: comments, blank
// lines, carriage returns and the marker lines are skipped.
Result<Bytes> DecodeStaticKey(std::string_view text);

}  // namespace torvane::transport::openvpn
