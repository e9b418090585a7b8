/*
 * Checks the address helpers and CloseTransport without a network. The address cases start from a
 * known NetAddr and look at what changed, and the trace is fetched from its context and called by
 * hand, as a client would. The transports record their calls in a vector, so that both the choice
 * and the order of the operations show.
 */
#include "core/common/http/utils/httputils.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvane::httputils::httputils_test {
namespace {

TEST(SetAddrFromRequest, FillsWhatTheRequestKnows) {
  struct Case {
    std::string remote;
    std::string want;  // the remote address text afterwards
  };
  // The bracketed IPv4-mapped form must come out as plain IPv4, and a port that is no number as 0.
  // The last two rows give no host and port to split, so the starting value must stay.
  const Case cases[] = {
      {"192.0.2.7:5555", "192.0.2.7:5555"},
      {"[::ffff:192.0.2.7]:80", "192.0.2.7:80"},
      {"[2001:db8::2]:443", "[2001:db8::2]:443"},
      {"10.0.0.1:http", "10.0.0.1:0"},
      {"", "keep"},
      {"no-port", "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    NetAddr a;
    // No row parses to this value, so finding it afterwards proves that the remote address was not
    // touched.
    a.SetRemoteAddr(net::Addr("keep", std::string("keep")));
    SetAddrFromRequest(a, c.remote, nullptr);
    EXPECT_EQ(a.RemoteAddr().String(), c.want);
    // The null context falls back to Background(), which holds no local address.
    EXPECT_EQ(a.LocalAddr(), net::Addr());
  }
  // A name host has no IP: the address carries the port only.
  NetAddr named;
  SetAddrFromRequest(named, "example.com:8080", nullptr);
  EXPECT_FALSE(named.RemoteAddr().AddrPort().Addr().IsValid());
  EXPECT_EQ(named.RemoteAddr().AddrPort().Port(), 8080);

  const net::Addr local = net::Addr::TCP({net::IP::V4(127, 0, 0, 1), 9090});
  NetAddr withLocal;
  SetAddrFromRequest(withLocal, "", WithValue(Background(), &kLocalAddrContextKey, local));
  EXPECT_EQ(withLocal.LocalAddr(), local);
  // A value of another type under the key is ignored.
  NetAddr other;
  // The pointer form of any_cast gives null for a std::string instead of throwing, so the local
  // address stays at its default.
  SetAddrFromRequest(other, "", WithValue(Background(), &kLocalAddrContextKey, std::string("x")));
  EXPECT_EQ(other.LocalAddr(), net::Addr());
}

TEST(NewAddrContext, TraceStoresTheObtainedConnection) {
  NetAddr a;
  ContextPtr ctx = NewAddrContext(a, Background());
  auto trace = ClientTraceFrom(ctx);
  ASSERT_NE(trace, nullptr);
  const net::Addr l = net::Addr::TCP({net::IP::V4(127, 0, 0, 1), 1}),
                  r = net::Addr::TCP({net::IP::V4(10, 0, 0, 1), 2});
  trace->GotConn(l, r);
  EXPECT_EQ(a.LocalAddr(), l);
  EXPECT_EQ(a.RemoteAddr(), r);
  EXPECT_EQ(ClientTraceFrom(Background()), nullptr);
}

// The virtual destructor makes Plain polymorphic, which dynamic_cast needs to get from a Plain
// pointer to the closer interfaces.
class Plain {
 public:
  virtual ~Plain() = default;
};
class Full final : public Plain,
                   public IdleConnectionsCloser,
                   public Http2ConnectionsCloser,
                   public TransportCloser {
 public:
  explicit Full(std::vector<std::string>* c) : calls(c) {}
  void CloseIdleConnections() override { calls->push_back("idle"); }
  void CloseHttp2Connections() override { calls->push_back("h2"); }
  void Close() override { calls->push_back("close"); }
  std::vector<std::string>* calls;
};
class OnlyClose final : public Plain, public TransportCloser {
 public:
  explicit OnlyClose(std::vector<std::string>* c) : calls(c) {}
  void Close() override { calls->push_back("close"); }
  std::vector<std::string>* calls;
};

TEST(CloseTransport, CallsWhatTheTransportOffersInOrder) {
  std::vector<std::string> calls;
  Full full(&calls);
  // Seen as a Plain, the object shows none of the closers in its static type, so each must be
  // found at run time.
  CloseTransport(static_cast<Plain*>(&full));
  EXPECT_EQ(calls, (std::vector<std::string>{"idle", "h2", "close"}));
  calls.clear();
  OnlyClose only(&calls);
  CloseTransport(static_cast<Plain*>(&only));
  EXPECT_EQ(calls, (std::vector<std::string>{"close"}));
  Plain none;
  CloseTransport(&none);  // offers nothing: nothing happens
  // The cast gives the template a type to deduce, which a bare nullptr would not.
  CloseTransport(static_cast<Plain*>(nullptr));
}

}  // namespace
}  // namespace torvane::httputils::httputils_test
