// The DNS-over-QUIC client against fuzzed replies: a raw QUIC server (ALPN "doq") answers every
// query stream with the input (length prefix and message as the server chose them).
#include <cstdint>

#include "core/component/dialer/dialer.h"
#include "core/dns/client.h"
#include "fuzz_quic.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::ReplyServer* server = new fuzzing::ReplyServer("doq");
  static dns::ClientPtr client =
      dns::NewQUICClient(server->Addr().AddrPort().String(), {{"skip-cert-verify", "true"}},
                         std::make_shared<dialer::Dialer>());
  server->SetReply(data, size);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  (void)client->Exchange(ctx, dns::Message::NewQuery("a.test", dns::kTypeA, 7));
  cancel();
  return 0;
}
