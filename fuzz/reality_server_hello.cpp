// The REALITY server over a client that sends arbitrary bytes: the reassembly of the first
// handshake message from records, the ClientHello parser, the token opening and the judgement.
// Dest refuses every dial, so a judged client ends at once.
#include <cstdint>

#include "core/listener/reality/reality.h"
#include "fuzz_conn.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto builder = [] {
    listener::config::RealityConfig rc;
    rc.Dest = "127.0.0.1:9";
    rc.PrivateKey = "mPG7bN5k0w1qmI-VqGm4X6eXf6U3h4ZcHc0hHf6vQ1k";
    rc.ShortID = {"", "0123abcd"};
    rc.ServerNames = {"site.test", ""};
    rc.MaxTimeDifference = 60'000'000;
    auto b = *listener::reality::Build(rc);
    b->SetDestDialer([](const std::string&) -> Result<net::ConnPtr> {
      return Error::New("no dest while fuzzing");
    });
    return b;
  }();
  auto raw = std::make_shared<fuzzing::InputConn>(data + 1, size - 1, data[0]);
  (void)builder->Serve(raw);
  return 0;
}
