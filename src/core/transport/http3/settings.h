#pragma once
// The SETTINGS frame (RFC 9114 section 7.2.4) with the settings of QPACK (RFC 9204), extended
// CONNECT (RFC 9220) and HTTP datagrams (RFC 9297), and any further ones a caller adds or a
// peer sends (kept in order in `extra`; unknown identifiers mean nothing to HTTP/3 itself).
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/transport/http3/frames.h"

namespace torvane::transport::http3 {

enum SettingId : uint64_t {
  kSettingQpackMaxTableCapacity = 0x01,
  kSettingMaxFieldSectionSize = 0x06,
  kSettingQpackBlockedStreams = 0x07,
  kSettingEnableConnectProtocol = 0x08,
  kSettingH3Datagram = 0x33,
};

struct Settings {
  // This codec keeps no dynamic table: 0 is what it sends, and a peer's value only bounds what
  // we may insert (nothing).
  uint64_t qpackMaxTableCapacity = 0;
  uint64_t qpackBlockedStreams = 0;
  std::optional<uint64_t> maxFieldSectionSize;
  bool enableConnectProtocol = false;
  bool h3Datagram = false;
  // Further settings in order: sent after the ones above, or the peer's unknown ones.
  std::vector<std::pair<uint64_t, uint64_t>> extra;

  // The value of an extra setting.
  std::optional<uint64_t> Extra(uint64_t id) const;
};

// The whole SETTINGS frame. An extra setting with an identifier of the fields above, or given
// twice, is left out (the first one stays).
Bytes EncodeSettingsFrame(const Settings& settings);
// The payload of a peer's SETTINGS frame. Identifiers that HTTP/2 defined, a setting given
// twice, and a value other than 0 or 1 for the two flags are H3_SETTINGS_ERROR.
Result<Settings> ParseSettings(ByteView payload);

}  // namespace torvane::transport::http3
