// What the OpenVPN server sends inside the TLS stream: its key method 2 record (with the bytes
// that follow it) and its push replies, whole or in parts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/transport/openvpn/keymethod.h"
#include "core/transport/openvpn/push.h"

namespace ovpn = torvane::transport::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ovpn::ByteView in(data, size);
  size_t used = 0;
  auto rec = ovpn::ParseServerKeyMethod2Record(in, &used);
  if (rec.ok() && (used > size || rec->Options.size() > size)) std::abort();
  size_t off = 0;
  for (int i = 0; i < 64 && off < size; ++i) {
    const size_t before = off;
    auto s = ovpn::ReadOpenVPNString(in, &off);
    if (off > size || off < before) std::abort();
    if (!s.ok() && off == before) break;
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = ovpn::ParsePushReply(text);
  if (reply.ok() && reply->Prefixes.empty()) std::abort();  // an address is required
  ovpn::PushReply parts;
  bool continued = false;
  for (size_t at = 0; at < text.size();) {
    size_t nul = text.find('\0', at);
    if (nul == std::string_view::npos) nul = text.size();
    (void)ovpn::ParsePushOptions(text.substr(at, nul - at), parts, &continued);
    at = nul + 1;
  }
  (void)ovpn::CheckPushReply(parts);
  return 0;
}
