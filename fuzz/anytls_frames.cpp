// AnyTLS frames at both ends of a session: byte 0 seeds the read sizes, byte 1 picks the end
// (even: server, odd: client), the rest is what the peer sends. The server session answers
// settings, opens, heartbeats and unknown commands; the client session takes data, closes,
// acknowledgements, alerts, scheme updates and server settings for the stream it opened. Every
// stream is read to its end; nothing may grow without bound or lose step with the frames.
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "core/common/runtime/task.h"
#include "core/transport/anytls/session.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace at = transport::anytls;

namespace {

void Drain(net::Conn& c) {
  uint8_t buf[4096];
  for (int i = 0; i < 10000; ++i)
    if (c.Read(buf).err) break;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto conn = std::make_shared<fuzzing::OwnedInputConn>(data + 2, size - 2, data[0]);
  auto padding = at::NewDefaultPaddingCell();
  if (data[1] % 2 == 0) {
    auto session = at::Session::NewServer(conn, padding, [](at::StreamPtr s) {
      s->HandshakeSuccess();
      Drain(*s);
      s->Close();
    });
    session->Run();  // the receive loop, here; it ends at the input's end
    session->Close();
    return 0;
  }
  auto session = at::Session::NewClient(conn, padding);
  session->Run();
  auto st = session->OpenStream();
  if (st.ok()) {
    const uint8_t hello[] = {1, 127, 0, 0, 1, 0, 80};
    (*st)->Write(hello);
    (*st)->SetReadDeadline(After(std::chrono::milliseconds(100)));
    Drain(**st);
  }
  // The client's receive loop runs in a task of its own: wait for it to reach the input's end.
  for (int i = 0; i < 20000 && !session->IsClosed(); ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  session->Close();
  return 0;
}
