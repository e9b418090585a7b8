/*
 * Converts Settings to and from the id and value pairs of a SETTINGS frame. Both directions track
 * the ids seen, but treat trouble differently: encoding silently leaves out unsuitable extra
 * entries, while parsing fails on the first bad pair. Known ids go to their own fields and the
 * others, grease aside, to extra.
 */
#include "core/transport/http3/settings.h"

#include <algorithm>
#include <set>

#include "core/common/encoding/format.h"
#include "core/transport/http3/errors.h"

namespace torvane::transport::http3 {

namespace {

bool IsHTTP2Setting(uint64_t id) { return id >= 0x02 && id <= 0x05; }

bool IsOwnSetting(uint64_t id) {
  return id == kSettingQpackMaxTableCapacity || id == kSettingMaxFieldSectionSize ||
         id == kSettingQpackBlockedStreams || id == kSettingEnableConnectProtocol ||
         id == kSettingH3Datagram;
}

}  // namespace

std::optional<uint64_t> Settings::Extra(uint64_t id) const {
  for (const auto& [k, v] : extra) {
    if (k == id) return v;
  }
  return std::nullopt;
}

Bytes EncodeSettingsFrame(const Settings& s) {
  Bytes payload;
  auto put = [&](uint64_t id, uint64_t value) {
    quic::AppendVarint(payload, id);
    quic::AppendVarint(payload, value);
  };
  put(kSettingQpackMaxTableCapacity, s.qpackMaxTableCapacity);
  put(kSettingQpackBlockedStreams, s.qpackBlockedStreams);
  if (s.maxFieldSectionSize) put(kSettingMaxFieldSectionSize, *s.maxFieldSectionSize);
  if (s.enableConnectProtocol) put(kSettingEnableConnectProtocol, 1);
  if (s.h3Datagram) put(kSettingH3Datagram, 1);
  std::set<uint64_t> seen;
  for (const auto& [id, value] : s.extra) {
    // The checks run left to right, so an id enters seen only once its entry has passed the
    // others. With (0x99, 1) and (0x99, 2) the first is sent; had the first value been above
    // kMaxVarint, the second would be sent instead.
    if (IsOwnSetting(id) || IsHTTP2Setting(id) || id > quic::kMaxVarint ||
        value > quic::kMaxVarint || !seen.insert(id).second) {
      continue;
    }
    put(id, value);
  }
  Bytes out;
  AppendFrame(out, kFrameSettings, payload);
  return out;
}

Result<Settings> ParseSettings(ByteView payload) {
  Settings s;
  std::set<uint64_t> seen;
  quic::Reader r(payload);
  while (!r.Empty()) {
    uint64_t id = 0, value = 0;
    if (!r.Varint(id) || !r.Varint(value)) return H3Error(kH3FrameError, "malformed SETTINGS");
    if (IsHTTP2Setting(id)) {
      return H3Error(kH3SettingsError, Format("HTTP/2 setting %#x", id));
    }
    // Checked before the switch, so repeats of unknown and grease ids fail too.
    if (!seen.insert(id).second) {
      return H3Error(kH3SettingsError, Format("setting %#x given twice", id));
    }
    switch (id) {
      case kSettingQpackMaxTableCapacity: s.qpackMaxTableCapacity = value; break;
      case kSettingQpackBlockedStreams: s.qpackBlockedStreams = value; break;
      case kSettingMaxFieldSectionSize: s.maxFieldSectionSize = value; break;
      case kSettingEnableConnectProtocol:
      case kSettingH3Datagram:
        if (value > 1) return H3Error(kH3SettingsError, Format("setting %#x of %d", id, value));
        (id == kSettingH3Datagram ? s.h3Datagram : s.enableConnectProtocol) = value == 1;
        break;
      default:
        // Unknown settings mean nothing here; the caller may read them (grease ones dropped).
        if (!IsGrease(id)) s.extra.emplace_back(id, value);
        break;
    }
  }
  return s;
}

}  // namespace torvane::transport::http3
