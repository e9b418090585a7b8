// The Shadowsocks 2022 server's request parser. The harness seals a fixed header (type,
// timestamp near now, length) and a variable header (target, padding, data) chosen by the
// input with a fixed key, so the parser gets past the tags; raw input is tried as well.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/common/crypto/blake3.h"
#include "core/transport/shadowsocks/ss2022.h"
#include "core/transport/socks5/socks5.h"
#include "fuzz_conn.h"

namespace ss = torvane::transport::shadowsocks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static const auto cipher =
      *ss::ss2022::New("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==");
  static const uint8_t psk[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  {
    auto raw = std::make_shared<torvane::fuzzing::InputConn>(data, size, data[0]);
    (void)torvane::transport::socks5::ReadAddr0(*cipher->ServerStreamConn(raw, nullptr));
  }
  // Sealed: salt, fixed header, variable header of the input's bytes.
  std::vector<uint8_t> salt(16, data[1]);
  std::vector<uint8_t> material(psk, psk + 16);
  material.insert(material.end(), salt.begin(), salt.end());
  uint8_t key[16];
  torvane::crypto::Blake3DeriveKey("shadowsocks 2022 session subkey", material, key);
  auto aead = ss::NewAead(ss::AeadKind::AesGcm, key);
  uint8_t nonce[12] = {};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const uint64_t ts = static_cast<uint64_t>(now + static_cast<int8_t>(data[2]));
  const size_t var = size - 5;
  std::vector<uint8_t> wire(salt);
  uint8_t fixed[11 + 16];
  fixed[0] = data[3] & 1;
  for (int i = 0; i < 8; ++i) fixed[1 + i] = static_cast<uint8_t>(ts >> (56 - 8 * i));
  const size_t announced = (data[4] & 1) ? var : (data[4] * 97u) & 0xFFFF;  // truthful or not
  fixed[9] = static_cast<uint8_t>(announced >> 8);
  fixed[10] = static_cast<uint8_t>(announced);
  aead->Seal(nonce, fixed, 11);
  ss::shadowaead::Increment(nonce);
  wire.insert(wire.end(), fixed, fixed + sizeof fixed);
  std::vector<uint8_t> body(data + 5, data + size);
  body.resize(var + 16);
  aead->Seal(nonce, body.data(), var);
  wire.insert(wire.end(), body.begin(), body.end());
  auto conn = std::make_shared<torvane::fuzzing::InputConn>(wire.data(), wire.size(), data[0]);
  auto server = cipher->ServerStreamConn(conn, nullptr);
  auto target = torvane::transport::socks5::ReadAddr0(*server);
  if (target.ok()) {
    uint8_t buf[512];
    for (int i = 0; i < 200 && !server->Read(buf).err; ++i) {
    }
  }
  return 0;
}
