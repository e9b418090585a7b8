// The TLS engine's client over a server that sends arbitrary bytes: the record layer, the
// reassembly of handshake messages, alerts and the handshake's reaction to what arrives.
#include <cstdint>

#include "core/component/tls/conn.h"
#include "fuzz_conn.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto config = [] {
    auto c = std::make_shared<tls::ClientConfig>();
    c->server_name = "localhost";
    c->insecure_skip_verify = true;
    return std::shared_ptr<const tls::ClientConfig>(c);
  }();
  auto raw = std::make_shared<fuzzing::InputConn>(data + 1, size - 1, data[0]);
  tls::Conn conn(raw, config);
  if (!conn.Handshake()) {
    uint8_t buf[512];
    while (!conn.Read(buf).err) {
    }
  }
  return 0;
}
