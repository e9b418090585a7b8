// The Sudoku HTTP tunnel client over hostile answers: every request of a dial (the authorise
// answer, the chunked downloads of the stream form, the base64 lines of the poll form, the
// WebSocket upgrade answer and its frames) is answered with the input, and the early
// handshake's answer parser reads the input too. Byte 0 seeds the read sizes, byte 1 picks the
// mode. The dial function gives out a few connections, so retries end.
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/transport/sudoku/handshake.h"
#include "core/transport/sudoku/httpmask/client.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace sd = transport::sudoku;
namespace hm = transport::sudoku::httpmask;

namespace {

const sd::ProtocolConfig& Config() {
  static const sd::ProtocolConfig c = [] {
    sd::ProtocolConfig c;
    c.key = "fuzz-key";
    c.aead_method = "aes-128-gcm";
    c.table = *sd::NewTableWithCustom(sd::ClientAEADSeed(c.key), "prefer_entropy", "");
    c.padding_min = 0;
    c.padding_max = 0;
    c.server_address = "127.0.0.1:80";
    c.disable_http_mask = true;
    return c;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto early = sd::NewHTTPMaskClientEarlyHandshake(Config());
  if (early.ok()) (void)(*early)->handle_response(std::span(data + 2, size - 2));

  static const char* const modes[] = {"stream", "poll", "auto", "ws"};
  hm::TunnelDialOptions o;
  o.mode = modes[data[1] % 4];
  o.auth_key = (data[1] & 4) ? "fuzz" : "";
  o.path_root = (data[1] & 8) ? "edge" : "";
  if (early.ok() && (data[1] & 16)) o.early = *early;
  auto dials = std::make_shared<std::atomic<int>>(0);
  o.dial = [=](const ContextPtr&, const std::string&) -> Result<net::ConnPtr> {
    if ((*dials)++ >= 6) return Error::New("fuzz: no more connections");
    return net::ConnPtr(std::make_shared<fuzzing::OwnedInputConn>(data + 2, size - 2, data[0]));
  };
  auto c = hm::DialTunnel("127.0.0.1:80", o);
  if (!c.ok()) return 0;
  uint8_t buf[4096];
  for (int i = 0; i < 256; i++) {
    (*c)->SetReadDeadline(After(std::chrono::milliseconds(200)));
    auto r = (*c)->Read(buf);
    if (r.err) break;
  }
  (*c)->Close();
  return 0;
}
