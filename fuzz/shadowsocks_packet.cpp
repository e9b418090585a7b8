// Shadowsocks datagrams as the server receives them: raw input through the AEAD and stream
// openers, and input sealed with a fixed key (so the opener succeeds) through the server's
// target-address split.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/transport/shadowsocks/core.h"
#include "core/transport/socks5/socks5.h"

namespace ss = torvane::transport::shadowsocks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto aead = *ss::shadowaead::Chacha20Poly1305(ss::core::Kdf("fuzz", 32));
  static const auto stream = *ss::shadowstream::AESCFB(ss::core::Kdf("fuzz", 16));
  std::vector<uint8_t> raw(data, data + size), out(size + 64);
  auto opened = ss::shadowaead::Unpack(out, raw, *aead);
  if (opened.ok()) std::abort();  // a forged tag never opens
  (void)ss::shadowstream::UnpackInplace(raw, *stream);

  std::vector<uint8_t> packet(size + 32 + 16);
  auto sealed = ss::shadowaead::Pack(packet, {data, size}, *aead);
  if (!sealed.ok()) std::abort();
  std::vector<uint8_t> sealed_copy(sealed->begin(), sealed->end());
  auto plain = ss::shadowaead::Unpack(std::span(sealed_copy).subspan(32), sealed_copy, *aead);
  if (!plain.ok() || plain->size() != size || !std::equal(plain->begin(), plain->end(), data))
    std::abort();
  auto target = torvane::transport::socks5::SplitAddr(*plain);
  if (!target.empty()) {
    if (target.size() > size) std::abort();
    (void)target.String();
    (void)target.UDPAddr();
  }
  return 0;
}
