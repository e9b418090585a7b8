// Shadowsocks datagrams as the server receives them: raw input through the AEAD and stream
// openers, and input sealed with a fixed key (so the opener succeeds) through the server's
// target-address split. The first byte picks the AEAD method (ChaCha20-Poly1305 or one of the
// methods over common/crypto).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/transport/shadowsocks/core.h"
#include "core/transport/socks5/socks5.h"

namespace ss = torvane::transport::shadowsocks;

namespace {

const std::vector<ss::shadowaead::CipherPtr>& Aeads() {
  static const auto aeads = [] {
    std::vector<ss::shadowaead::CipherPtr> out;
    for (const char* name :
         {"chacha20-ietf-poly1305", "aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l", "aegis-256",
          "aez-384", "deoxys-ii-256-128", "lea-128-gcm", "lea-192-gcm", "ascon128", "ascon128a",
          "rabbit128-poly1305"}) {
      auto c = ss::core::PickCipher(name, {}, "fuzz");
      if (!c.ok()) std::abort();
      out.push_back(std::dynamic_pointer_cast<const ss::core::AeadCipher>(*c)->Aead);
    }
    return out;
  }();
  return aeads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& aead = Aeads()[size ? data[0] % Aeads().size() : 0];
  static const auto stream = *ss::shadowstream::AESCFB(ss::core::Kdf("fuzz", 16));
  std::vector<uint8_t> raw(data, data + size), out(size + 64);
  auto opened = ss::shadowaead::Unpack(out, raw, *aead);
  if (opened.ok()) std::abort();  // a forged tag never opens
  (void)ss::shadowstream::UnpackInplace(raw, *stream);

  std::vector<uint8_t> packet(size + ss::shadowaead::kMaxSaltSize + 16);
  auto sealed = ss::shadowaead::Pack(packet, {data, size}, *aead);
  if (!sealed.ok()) std::abort();
  std::vector<uint8_t> sealed_copy(sealed->begin(), sealed->end());
  auto plain =
      ss::shadowaead::Unpack(std::span(sealed_copy).subspan(aead->SaltSize()), sealed_copy, *aead);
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
