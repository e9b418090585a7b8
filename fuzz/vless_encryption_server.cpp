// The VLESS encryption layer's server handshake over input chosen by the fuzzer: the relay
// chain (X25519 and ML-KEM-768 hops, masked or not), the sealed lengths, the 0-RTT ticket path,
// the client's padding, then the records read through the resulting connection (with header
// masking in mode "random"). A read never hands out more than asked for.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/transport/vless/encryption/encryption.h"
#include "fuzz_conn.h"

namespace enc = torvane::transport::vless::encryption;

namespace {

// The fixed server keys of the seeds (fuzz/corpus/vless_encryption_server): an X25519 private
// key of 32 bytes 0x11 and an ML-KEM-768 seed of 64 bytes 0x22, in URL-safe base64. No gaps
// in the padding, so that nothing sleeps.
constexpr const char* kX = "ERERERERERERERERERERERERERERERERERERERERERE";
constexpr const char* kM =
    "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIg";

std::shared_ptr<enc::ServerInstance> Server(int which) {
  static const std::string options[3] = {
      std::string("mlkem768x25519plus.native.600s.") + kX + ".100-35-35",
      std::string("mlkem768x25519plus.random.300-600s.") + kX + "." + kM + ".100-35-35",
      std::string("mlkem768x25519plus.xorpub.0s.") + kM + ".100-35-35",
  };
  static std::shared_ptr<enc::ServerInstance> servers[3];
  if (!servers[which]) {
    auto s = enc::NewServer(options[which]);
    if (!s.ok() || !*s) std::abort();
    servers[which] = *s;
  }
  return servers[which];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  auto server = Server(data[0] % 3);
  auto conn = std::make_shared<torvane::fuzzing::InputConn>(data + 3, size - 3, data[1]);
  auto c = server->Handshake(conn);
  if (!c.ok()) return 0;
  std::vector<uint8_t> buf(1 + data[2] * 97);
  for (int i = 0; i < 32; ++i) {
    auto r = (*c)->Read(buf);
    if (r.n > buf.size()) std::abort();
    if (r.err) break;
  }
  return 0;
}
