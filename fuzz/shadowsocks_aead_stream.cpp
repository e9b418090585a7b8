// The Shadowsocks AEAD stream reader and the server's first read (the target address). The input
// picks the method (AES-128-GCM or one of the methods over common/crypto) and describes records
// that the harness seals with a fixed key (so the reader gets past the tag checks), with the
// length field, the chunk bounds and single bytes chosen by the input; what the reader hands out
// must be exactly the payload of the records that opened, in order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/transport/shadowsocks/core.h"
#include "core/transport/socks5/socks5.h"
#include "fuzz_conn.h"

namespace ss = torvane::transport::shadowsocks;

namespace {

const std::vector<ss::shadowaead::CipherPtr>& Ciphers() {
  static const auto ciphers = [] {
    std::vector<ss::shadowaead::CipherPtr> out;
    for (const char* name : {"aes-128-gcm", "aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l",
                             "aegis-256", "aez-384", "deoxys-ii-256-128", "lea-128-gcm",
                             "lea-256-gcm", "ascon128", "ascon128a", "rabbit128-poly1305"}) {
      auto c = ss::core::PickCipher(name, {}, "fuzz");
      if (!c.ok()) std::abort();
      out.push_back(std::dynamic_pointer_cast<const ss::core::AeadCipher>(*c)->Aead);
    }
    return out;
  }();
  return ciphers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t seed = data[0];
  const uint8_t mode = data[1];
  const auto& cipher = Ciphers()[data[2] % Ciphers().size()];
  size_t at = 3;

  const size_t salt = cipher->SaltSize();
  std::vector<uint8_t> wire(salt, 7);  // the salt
  auto aead = cipher->Encrypter(std::span(wire.data(), salt));
  std::vector<uint8_t> nonce(aead->NonceSize(), 0), expected;
  bool intact = true;
  while (at + 3 <= size) {
    const uint8_t flags = data[at];
    const uint16_t header = static_cast<uint16_t>(data[at + 1] << 8 | data[at + 2]);
    at += 3;
    const size_t len = header & 0x3FFF;
    const size_t take = std::min(len, size - at);
    std::vector<uint8_t> chunk(2 + 16 + take + 16);
    chunk[0] = static_cast<uint8_t>(header >> 8);
    chunk[1] = static_cast<uint8_t>(header);
    aead->Seal(nonce.data(), chunk.data(), 2);
    ss::shadowaead::Increment(nonce);
    std::memcpy(chunk.data() + 18, data + at, take);
    aead->Seal(nonce.data(), chunk.data() + 18, take);
    ss::shadowaead::Increment(nonce);
    at += take;
    if (flags & 1) {  // flip one byte: this chunk and everything after must not be handed out
      chunk[flags % chunk.size()] ^= 0x80;
      intact = false;
    }
    if (flags & 2) chunk.resize(flags % chunk.size());  // cut the stream here
    wire.insert(wire.end(), chunk.begin(), chunk.end());
    if (intact && chunk.size() == 2 + 16 + take + 16 && len == take && len > 0)
      expected.insert(expected.end(), data + at - take, data + at);
    if (!intact || (flags & 2) || len != take || len == 0) break;
  }

  auto conn = std::make_shared<torvane::fuzzing::InputConn>(wire.data(), wire.size(), seed);
  auto stream = ss::shadowaead::NewConn(conn, cipher);
  if (mode & 1) {
    // The server's view: the target address first.
    auto target = torvane::transport::socks5::ReadAddr0(*stream);
    if (target.ok()) (void)target->String();
    return 0;
  }
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(1 + (mode >> 1) * 97);
  for (;;) {
    auto r = stream->Read(buf);
    if (r.err) {
      if (r.n) std::abort();  // never data together with an error
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
  }
  if (got.size() > expected.size() || !std::equal(got.begin(), got.end(), expected.begin()))
    std::abort();
  return 0;
}
