#pragma once
// Settings whose owning components are not built yet: the geo-data loader choice and the geo
// download addresses, the QUIC switches, and the last settings of
// the TUIC server and the VMess server. The executor and the
// control API's patch write them here and GetGeneral reads them back, so an applied value is
// never silently lost; each moves to its component when that component lands.
//
// Every value is replaced whole under its own lock; readers get a copy. Each core holds its own
// record (see hub::Core) and the functions below act on the running core's, except the QUIC
// switches, which belong to the process.
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/utils/current.h"
#include "core/constant/tunnel.h"
#include "core/parse/config.h"

namespace torvane::hub::executor::held {

struct Settings;  // held.cpp
std::shared_ptr<Settings> NewSettings();
// Where a core installs its record; a process without a core gets one made at first use.
utils::CurrentSlot<Settings>& SettingsSlot();

struct GeoSettings {
  // As stored: "memc" reads back as "memconservative"; "mph" and "hybrid" as "mph", anything
  // else as "succinct".
  std::string loader = "memconservative";
  std::string matcher = "succinct";
  config::GeoXUrl urls;
};
GeoSettings Geo();
// Stores the loader and matcher names normalised as above, and the download addresses.
void SetGeodata(std::string loader, std::string matcher, config::GeoXUrl urls);

// Once set within the process, never cleared again (the switches of the QUIC library are read
// when its first endpoint starts).
bool QUICDisableGSO();
bool QUICDisableECN();
void DisableQUICGSO();
void DisableQUICECN();

// The time server address: "server:port", or "[server]:port" when the server text holds ':'.
std::string NTPAddress(const std::string& server, int64_t port);

// The last applied TUIC server settings (no server runs in this build, so GetGeneral reports
// the disabled record instead).
config::TuicServer TuicConf();
// Records the settings and re-creates the TUIC server from them (kept while they are written
// alike).
void ReCreateTuic(config::TuicServer tuic, const constant::TunnelPtr& tunnel);

}  // namespace torvane::hub::executor::held
