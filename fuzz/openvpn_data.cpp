// OpenVPN data packets as a server sends them, opened by each cipher family with fixed keys;
// the same bytes sealed by a server-side channel open again to themselves (past the tag: the
// CBC padding and the replay window); the comp-lzo framing of what opened.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/transport/openvpn/data.h"

namespace ovpn = torvane::transport::openvpn;

namespace {

struct Family {
  const char* cipher;
  const char* auth;
  size_t key_length;
};
constexpr Family kFamilies[] = {
    {"AES-128-GCM", "SHA256", 16},       {"AES-256-GCM", "SHA256", 32},
    {"CHACHA20-POLY1305", "SHA256", 32}, {"AES-256-CBC", "SHA256", 32},
    {"AES-128-CBC", "SHA1", 16},
};

ovpn::KeyMaterial Material(size_t len, bool server) {
  auto at = [](uint8_t seed, size_t n) {
    ovpn::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
  };
  ovpn::KeyMaterial m{at(1, len), at(2, 64), at(3, len), at(4, 64)};
  if (server) {
    std::swap(m.SendCipherKey, m.RecvCipherKey);
    std::swap(m.SendHMACKey, m.RecvHMACKey);
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t peer_id = data[0] & 1 ? 7 : ovpn::kNoPeerID;
  const std::vector<uint8_t> in(data + 1, data + size);
  for (const Family& f : kFamilies) {
    auto client = ovpn::DataChannel::New(Material(f.key_length, false), f.cipher, f.auth, peer_id);
    auto server = ovpn::DataChannel::New(Material(f.key_length, true), f.cipher, f.auth, peer_id);
    if (!client.ok() || !server.ok()) std::abort();
    std::vector<uint8_t> packet = in;
    auto opened = (*client)->Decrypt(packet);
    if (opened.ok() && opened->size() > packet.size()) std::abort();
    if (in.empty()) continue;  // no data packet is empty (an AEAD one is refused)
    ovpn::Bytes sealed;
    if ((*server)->Encrypt(in, sealed)) std::abort();
    auto repeat = sealed;
    auto plain = (*client)->Decrypt(sealed);
    if (!plain.ok() || !std::equal(plain->begin(), plain->end(), in.begin(), in.end()))
      std::abort();
    // The same packet again is a replay.
    if ((*client)->Decrypt(repeat).ok()) std::abort();
  }
  (void)ovpn::DataPacketHeaderSize(in);
  auto expanded = ovpn::LZODecompress(in);
  if (expanded.ok() && expanded->size() > 65535) std::abort();
  return 0;
}
