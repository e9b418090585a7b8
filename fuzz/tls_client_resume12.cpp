// The engine's client resuming a TLS 1.2 session (offered by its session id, which the input can
// echo) over a server that sends arbitrary bytes: the abbreviated handshake, the session ticket
// the server may send before its change_cipher_spec, and what follows.
#include <cstdint>

#include "core/component/tls/conn.h"
#include "fuzz_conn.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto config = std::make_shared<tls::ClientConfig>();
  config->server_name = "localhost";
  config->insecure_skip_verify = true;
  config->sessions = std::make_shared<tls::SessionCache>();
  tls::Session s;
  s.version = tls::kVersionTLS12;
  s.suite = tls::suite::kECDHERSAAES128GCMSHA256;
  s.master_secret = tls::Bytes(48, 0x07);
  s.session_id = tls::Bytes(32, 0x33);
  s.received = tls::WallNow();
  s.lifetime = std::chrono::hours(1);
  config->sessions->Put("localhost", s);
  auto raw = std::make_shared<fuzzing::InputConn>(data + 1, size - 1, data[0]);
  tls::Conn conn(raw, config);
  if (!conn.Handshake()) {
    uint8_t buf[512];
    while (!conn.Read(buf).err) {
    }
  }
  return 0;
}
