#include "core/component/loopback/detector.h"

#include <gtest/gtest.h>

#include "core/common/net/socket.h"
#include "core/component/dialer/dialer.h"
#include "core/component/dialer/fakes_test.h"
#include "testing/stub_conn.h"

namespace torvane::loopback::detector_test {
namespace {

// The metadata a local listener builds for a connection it accepted.
constant::Metadata Captured(const net::ConnPtr& accepted, const std::string& destination) {
  constant::Metadata m;
  net::AddrPort src = accepted->RemoteAddr().AddrPort();
  m.SrcIP = src.Addr();
  m.SrcPort = src.Port();
  EXPECT_FALSE(m.SetRemoteAddress(destination));
  return m;
}

TEST(LoopbackDetectorTest, RefusesAConnectionThatComesBackFromItsOwnDirectSocket) {
  DetectorPtr d = NewDetector();
  ASSERT_NE(d, nullptr);
  // The core's own listener, which the direct outbound's connection ends up at.
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  std::string addr = (*listener)->Address().String();
  auto out = dialer::DialContext(Background(), "tcp", addr);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  constant::ConnPtr direct = NewConn(d, std::make_shared<testing::PlainConn>(*out));
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted.ok());

  constant::Metadata m = Captured(*accepted, "example.com:443");
  Error e = CheckConn(d, m);
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(e, ErrReject));
  EXPECT_EQ(e.Text(), "reject loopback connection to: example.com:443");

  // Another client of the same listener is not ours.
  auto other = net::Dial(Background(), "tcp", addr);
  ASSERT_TRUE(other.ok());
  auto accepted2 = (*listener)->Accept();
  ASSERT_TRUE(accepted2.ok());
  EXPECT_FALSE(CheckConn(d, Captured(*accepted2, "example.com:443")));

  // Once the direct connection is closed its source is accepted again; a second close is harmless.
  direct->Close();
  direct->Close();
  EXPECT_FALSE(CheckConn(d, m));
  // A null detector (the environment switch on) checks nothing.
  EXPECT_FALSE(CheckConn(nullptr, m));
  (*listener)->Close();
}

// The kernel lets connections to different remotes share one local port, so a client of the
// core can arrive with the same source address:port as an open outbound connection of ours. Only
// a connection that arrived where ours went is a loop.
TEST(LoopbackDetectorTest, SharedSourcePortToAnotherPlaceIsNotALoop) {
  DetectorPtr d = NewDetector();
  ASSERT_NE(d, nullptr);
  auto origin = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(origin.ok());
  auto out = dialer::DialContext(Background(), "tcp", (*origin)->Address().String());
  ASSERT_TRUE(out.ok()) << out.error().Text();
  constant::ConnPtr direct = NewConn(d, std::make_shared<testing::PlainConn>(*out));
  net::AddrPort local = (*out)->LocalAddr().AddrPort();
  net::AddrPort remote = (*out)->RemoteAddr().AddrPort();

  const net::AddrPort listener(local.Addr(), 7890);
  struct Case {
    const char* name;
    constant::Type type;
    net::AddrPort in;  // where the captured connection arrived (invalid: unknown)
    std::string dst;
    bool loop;
  } cases[] = {
      {"arrived at another listener", constant::Type::HTTP, listener, "127.0.0.1:80", false},
      // Many clients of one local service: a client's source port may be the local port of our
      // connection to that same service. It asks for where ours went, but its own connection
      // went to our listener: not a loop.
      {"a proxy client asking for where ours went", constant::Type::SOCKS5, listener,
       remote.String(), false},
      {"arrived where ours went", constant::Type::HTTP, remote, "example.com:443", true},
      {"taken from TUN towards where ours went", constant::Type::TUN, {}, remote.String(), true},
      {"taken from TUN, accepted address known", constant::Type::TUN, remote, remote.String(),
       true},
      {"redirected towards where ours went", constant::Type::REDIR, listener, remote.String(),
       true},
      {"taken from TUN towards elsewhere", constant::Type::TUN, {}, "127.0.0.1:80", false},
      {"nothing known of where it arrived", constant::Type::HTTP, {}, "example.com:443", true},
  };
  for (const Case& c : cases) {
    constant::Metadata m;
    m.Type = c.type;
    m.SrcIP = local.Addr();
    m.SrcPort = local.Port();
    if (c.in.IsValid()) {
      m.InIP = c.in.Addr();
      m.InPort = c.in.Port();
    }
    ASSERT_FALSE(m.SetRemoteAddress(c.dst)) << c.name;
    EXPECT_EQ(static_cast<bool>(CheckConn(d, m)), c.loop) << c.name;
  }
  direct->Close();
  (*origin)->Close();
}

// An outbound connection with the addresses a test gives it.
class AddressedConn final : public torvane::testing::StubConn {
 public:
  AddressedConn(net::AddrPort local, net::AddrPort remote)
      : local_(std::move(local)), remote_(std::move(remote)) {}
  net::IoResult Read(std::span<uint8_t>) override { return {0, errors::EOF_}; }
  net::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
  net::Addr LocalAddr() const override { return net::Addr("tcp", local_); }
  net::Addr RemoteAddr() const override { return net::Addr("tcp", remote_); }

 private:
  net::AddrPort local_, remote_;
};

// Several open connections from one local address to different remotes: each close forgets
// its own remote only, whichever order they close in.
TEST(LoopbackDetectorTest, ConnectionsSharingALocalPortAreForgottenOneByOne) {
  DetectorPtr d = NewDetector();
  ASSERT_NE(d, nullptr);
  const net::AddrPort local(net::IP::V4(127, 0, 0, 1), 40000);
  const net::AddrPort remotes[] = {net::AddrPort(net::IP::V4(127, 0, 0, 1), 1001),
                                   net::AddrPort(net::IP::V4(127, 0, 0, 1), 1002),
                                   net::AddrPort(net::IP::V4(127, 0, 0, 1), 1003)};
  std::vector<constant::ConnPtr> open;
  for (const auto& r : remotes)
    open.push_back(NewConn(
        d, std::make_shared<testing::PlainConn>(std::make_shared<AddressedConn>(local, r))));
  auto arrivedAt = [&](const net::AddrPort& in) {
    constant::Metadata m;
    m.Type = constant::Type::HTTP;
    m.SrcIP = local.Addr();
    m.SrcPort = local.Port();
    m.InIP = in.Addr();
    m.InPort = in.Port();
    EXPECT_FALSE(m.SetRemoteAddress("example.com:443"));
    return static_cast<bool>(CheckConn(d, m));
  };
  for (const auto& r : remotes) EXPECT_TRUE(arrivedAt(r)) << r.String();
  EXPECT_FALSE(arrivedAt(net::AddrPort(net::IP::V4(127, 0, 0, 1), 1004)));
  open[0]->Close();  // the first registered
  EXPECT_FALSE(arrivedAt(remotes[0]));
  EXPECT_TRUE(arrivedAt(remotes[1]));
  EXPECT_TRUE(arrivedAt(remotes[2]));
  open[2]->Close();
  EXPECT_TRUE(arrivedAt(remotes[1]));
  EXPECT_FALSE(arrivedAt(remotes[2]));
  open[1]->Close();
  for (const auto& r : remotes) EXPECT_FALSE(arrivedAt(r)) << r.String();
  // The next connection from that address registers afresh.
  auto again = NewConn(
      d, std::make_shared<testing::PlainConn>(std::make_shared<AddressedConn>(local, remotes[2])));
  EXPECT_TRUE(arrivedAt(remotes[2]));
  again->Close();
  EXPECT_FALSE(arrivedAt(remotes[2]));
}

// The proxy must not carry its clients to the core's own control API, which trusts loopback.
TEST(LoopbackDetectorTest, ConnectionsToTheControlAPIAreRefusedWhileItListens) {
  const net::AddrPort api = *net::AddrPort::Parse("127.0.0.1:19090");
  const net::AddrPort any = *net::AddrPort::Parse("0.0.0.0:19091");
  AddControlAPIAddress(api);
  AddControlAPIAddress(any);
  struct Case {
    const char* remote;
    bool refused;
  } cases[] = {
      {"127.0.0.1:19090", true},
      {"[::ffff:127.0.0.1]:19090", true},
      {"127.0.0.2:19090", false},
      {"127.0.0.1:19092", false},
      {"127.0.0.5:19091", true},
      {"192.0.2.1:19091", false},
      // The unspecified address, which Linux connects to this machine, in every spelling.
      {"0.0.0.0:19090", true},
      {"[::ffff:0.0.0.0]:19090", true},
      {"[::]:19090", true},
      {"0.0.0.0:19092", false},
      {"[::1]:19091", true},
  };
  for (const Case& c : cases) {
    Error e = CheckControlAPI(*net::AddrPort::Parse(c.remote));
    EXPECT_EQ(static_cast<bool>(e), c.refused) << c.remote;
    if (e) {
      EXPECT_TRUE(Is(e, ErrReject)) << c.remote;
      EXPECT_NE(e.Text().find("it is the core's control API"), std::string::npos) << e.Text();
    }
  }
  EXPECT_EQ(CheckControlAPI(api).Text(),
            "reject loopback connection to: 127.0.0.1:19090: it is the core's control API");
  RemoveControlAPIAddress(api);
  RemoveControlAPIAddress(any);
  EXPECT_FALSE(CheckControlAPI(api));
  EXPECT_FALSE(CheckControlAPI(*net::AddrPort::Parse("127.0.0.5:19091")));
}

TEST(LoopbackDetectorTest, PacketFlowsAreRefusedOnlyFromThisMachine) {
  DetectorPtr d = NewDetector();
  auto pc = dialer::ListenPacket(Background(), "udp", "", *net::AddrPort::Parse("127.0.0.1:53"));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  constant::PacketConnPtr direct =
      NewPacketConn(d, std::make_shared<testing::PlainPacketConn>(*pc));
  uint16_t port = (*pc)->LocalAddr().AddrPort().Port();

  constant::Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.SrcPort = port;
  ASSERT_FALSE(m.SetRemoteAddress("198.51.100.1:53"));
  struct Case {
    const char* src;
    bool refused;
  } cases[] = {{"127.0.0.1", true}, {"::ffff:127.0.0.1", true}, {"203.0.113.9", false}};
  for (const Case& c : cases) {
    m.SrcIP = *net::IP::Parse(c.src);
    Error e = CheckPacketConn(d, m);
    EXPECT_EQ(static_cast<bool>(e), c.refused) << c.src;
    if (e) {
      EXPECT_EQ(e.Text(), "reject loopback connection to: 198.51.100.1:53");
    }
  }
  m.SrcIP = *net::IP::Parse("127.0.0.1");
  m.SrcPort = static_cast<uint16_t>(port + 1);
  EXPECT_FALSE(CheckPacketConn(d, m));
  m.SrcPort = port;
  direct->Close();
  EXPECT_FALSE(CheckPacketConn(d, m));
}

TEST(LoopbackDetectorTest, ConnectionOutlivingItsDetectorClosesCleanly) {
  DetectorPtr d = NewDetector();
  auto listener = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  auto out = dialer::DialContext(Background(), "tcp", (*listener)->Address().String());
  ASSERT_TRUE(out.ok());
  constant::ConnPtr direct = d->NewConn(std::make_shared<testing::PlainConn>(*out));
  d.reset();  // a configuration reload dropped the outbound
  EXPECT_FALSE(direct->Close());
  (*listener)->Close();
}

TEST(LoopbackDetectorDeathTest, EnvironmentSwitchTurnsTheDetectorOff) {
  // The switch is read once per process: a fresh one (the re-executed test binary) sees it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DISABLE_LOOPBACK_DETECTOR", "true", 1);
        std::exit(NewDetector() == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LoopbackDetectorTest, EnvironmentSwitchTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseEnvBool(t)) << t;
  for (const char* f : {"", "0", "yes", "on", "tRUE", "false"}) EXPECT_FALSE(ParseEnvBool(f)) << f;
}

}  // namespace
}  // namespace torvane::loopback::detector_test
