// The connection conformance suite on the connections of this library: sockets, wrappers and the
// in-memory pipe.
#include <unistd.h>

#include <atomic>
#include <future>

#include "core/common/net/bufconn.h"
#include "core/common/net/cached_conn.h"
#include "core/common/net/conntest/conntest.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/deadline_conn.h"
#include "core/common/net/early_conn.h"
#include "core/common/net/ref_conn.h"
#include "core/common/net/socket.h"
#include "testing/conn.h"

namespace torvane::net::conn_conformance_test {
namespace {

using conntest::ConnPair;

using torvane::testing::TcpPair;

// Connects two Unix sockets through a short-lived listener. The process id and a counter make each
// path distinct, since the suite calls the factory again for every case. A failure gives an empty
// pair, which the suite's SetUp reports.
ConnPair UnixPair() {
  static std::atomic<int> n{0};
  const std::string path =
      "/tmp/torvane-conntest-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  ::unlink(path.c_str());
  auto ln = ListenUnix(path);
  if (!ln.ok()) return {};
  // Accept blocks until someone dials, so it waits on its own thread. It borrows the listener by
  // reference, and get() below finishes it before the listener is closed.
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  auto dialed = DialUnix(Background(), path);
  auto acc = accepted.get();
  (*ln)->Close();
  if (!dialed.ok() || !acc.ok()) return {};
  return {*dialed, *acc};
}

// Each end of a TCP pair inside a wrapper.
template <typename Wrap>
std::function<ConnPair()> Wrapped(Wrap wrap) {
  // The wrapper function is captured by value because the suite calls this factory long after
  // Wrapped has returned.
  return [wrap] {
    auto [x, y] = TcpPair();
    // Without this check a wrapper around a null connection would itself be non-null and pass
    // SetUp's test of the pair.
    if (!x) return ConnPair{};
    return ConnPair{wrap(x), wrap(y)};
  };
}

CONN_CONFORMANCE(Tcp, {.make = TcpPair});
CONN_CONFORMANCE(Unix, {.make = UnixPair});
CONN_CONFORMANCE(BufferedConn,
                 {.make = Wrapped([](ConnPtr c) -> ConnPtr { return NewBufferedConn(c); })});
// With no held bytes, the first read already goes to the socket.
CONN_CONFORMANCE(CachedConn,
                 {.make = Wrapped([](ConnPtr c) -> ConnPtr { return NewCachedConn(c, {}); })});
CONN_CONFORMANCE(EarlyConn, {.make = Wrapped([](ConnPtr c) -> ConnPtr {
                               // The response succeeds at once, so reads carry on to the socket.
                               return NewEarlyConn(c, [] { return Error(); });
                             })});
CONN_CONFORMANCE(RefConn, {.make = Wrapped([](ConnPtr c) {
                             // The integer merely serves as an owner to keep alive.
                             return NewRefConn(c, std::make_shared<int>(1));
                           })});
CONN_CONFORMANCE(DeadlineConn, {.make = Wrapped([](ConnPtr c) { return NewDeadlineConn(c); })});
// The pipe hands each write to the peer's reads directly and has no half-close.
CONN_CONFORMANCE(DeadlinePipe, {.make = [] { return deadline::Pipe(); },
                                .half_close = false,
                                .buffered_at_most = 0});

}  // namespace
}  // namespace torvane::net::conn_conformance_test
