// AnyTLS streams in the connection conformance suite: a client stream and the server stream it
// opened, over sessions on an in-memory connection and over loopback TCP.
#include <future>

#include "core/common/net/conntest/conntest.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/net/wrapper.h"
#include "core/transport/anytls/session.h"

namespace torvane::transport::anytls::conn_conformance_test {
namespace {

// A stream that ends its session when the suite lets it go (the sessions serve only this pair).
class Owned final : public net::PassThroughWrapper {
 public:
  Owned(StreamPtr s, SessionPtr sess) : PassThroughWrapper(std::move(s)), sess_(std::move(sess)) {}
  // Closing the session also closes its connection, which ends the receive loop that keeps the
  // session alive.
  ~Owned() override { sess_->Close(); }

 private:
  SessionPtr sess_;
};

net::conntest::ConnPair StreamPair(net::ConnPtr client_end, net::ConnPtr server_end) {
  // Shared with the handler, which may still run after this function has given up and returned.
  auto got = std::make_shared<std::promise<StreamPtr>>();
  auto server = Session::NewServer(server_end, NewDefaultPaddingCell(), [got](StreamPtr s) {
    uint8_t first;
    // Takes the opening byte off the stream, so the suite starts with nothing unread.
    if (net::ReadFull(*s, {&first, 1}).err) return;
    got->set_value(s);
  });
  // A server's Run is the receive loop itself and blocks until the session ends, so it needs its
  // own thread.
  std::thread([server] { server->Run(); }).detach();
  auto client = Session::NewClient(client_end, NewDefaultPaddingCell());
  client->Run();
  auto st = client->OpenStream();
  if (!st.ok()) return {};
  uint8_t one = 1;
  // OpenStream leaves the settings and open frames in the session's buffer until the next write.
  // Without this byte the server would never learn of the stream.
  if ((*st)->Write({&one, 1}).err) return {};
  auto fut = got->get_future();
  // A handler that never delivers gives an empty pair after 20 seconds instead of a hang.
  if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {};
  return {std::make_shared<Owned>(*st, client), std::make_shared<Owned>(fut.get(), server)};
}

net::conntest::ConnPair PipePair() {
  auto [c, s] = net::deadline::Pipe();
  return StreamPair(c, s);
}

net::conntest::ConnPair TcpPair() {
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  if (!ln.ok()) return {};
  // Accept blocks, so it waits on another thread while this one dials. Port 0 above lets the
  // system choose a free port.
  auto accepted = std::async(std::launch::async, [l = *ln] { return l->Accept(); });
  auto c = net::Dial(Background(), "tcp", (*ln)->Address().String());
  auto s = accepted.get();
  (*ln)->Close();
  if (!c.ok() || !s.ok()) return {};
  return StreamPair(*c, *s);
}

// Closing a stream ends both directions, hence no half close. A write looks for the close only
// between frames, so one blocked in the connection stays blocked.
CONN_CONFORMANCE(AnyTLSStreamOverPipe, {.make = PipePair,
                                        .half_close = false,
                                        .buffered_at_most = 1 << 20,
                                        .close_ends_blocked_write = false});
CONN_CONFORMANCE(AnyTLSStreamOverTcp, {.make = TcpPair,
                                       .half_close = false,
                                       .buffered_at_most = 16 << 20,
                                       .close_ends_blocked_write = false});

}  // namespace
}  // namespace torvane::transport::anytls::conn_conformance_test
