#include "core/listener/socks/socks.h"

#include <gtest/gtest.h>

#include "core/listener/direct_tunnel_test.h"
#include "core/listener/http_peers_test.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/mixed/mixed.h"
#include "core/transport/socks5/socks5.h"
#include "testing/udp_echo.h"

namespace torvane::listener::socks::socks_test {
namespace {

namespace s5 = transport::socks5;
using testing::Bytes;
using testing::Connect;
using testing::ReadAll;

uint16_t PortOf(const std::string& addr) {
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

class SocksListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter::inbound::SetAllowedIPs(
        {*net::Prefix::Parse("0.0.0.0/0"), *net::Prefix::Parse("::/0")});
    tunnel_ = std::make_shared<testing::DirectTunnel>();
    baseline_ = testing::TaskBaseline();
  }
  void TearDown() override {
    tunnel_->CloseSessions();
    EXPECT_TRUE(testing::WaitTasksBack(baseline_));
  }

  // One datagram through the relay at port and its answer (empty when none came within wait:
  // short where nothing should come, long where an answer must, so that a loaded machine does
  // not turn a slow answer into a refusal).
  std::string UDPRoundTrip(uint16_t port, std::string_view payload, bool fragment = false,
                           std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
    auto pc = *net::ListenPacket("udp", "127.0.0.1:0");
    auto dgram = *s5::EncodeUDPPacket(s5::ParseAddrToSocksAddr(echo_.LocalAddr()), Bytes(payload));
    if (fragment) dgram[2] = 1;
    pc->WriteTo(dgram, net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(port))));
    pc->SetReadDeadline(Now() + wait);
    uint8_t buf[2048];
    net::Addr from;
    auto r = pc->ReadFrom(buf, from);
    pc->Close();
    if (r.err) return "";
    auto decoded = s5::DecodeUDPPacket({buf, r.n});
    EXPECT_FALSE(decoded.err);
    EXPECT_EQ(decoded.addr.Type(), s5::kAtypIPv4);  // the source as IPv4
    return std::string(decoded.payload.begin(), decoded.payload.end());
  }

  std::shared_ptr<testing::DirectTunnel> tunnel_;
  size_t baseline_ = 0;
  testing::UdpEcho echo_;
};

TEST_F(SocksListenerTest, FirstByteDecides) {
  testing::OriginServer origin([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  auto sl = *New("127.0.0.1:0", tunnel_);
  auto ml = *mixed::New("127.0.0.1:0", tunnel_);
  std::string http = "GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/ HTTP/1.1\r\n\r\n";
  // A TLS record on the SOCKS port is closed; on the mixed port anything but 4 and 5 is HTTP.
  auto c = Connect(PortOf(sl->Address()));
  c->Write(Bytes("\x16\x03\x01"));
  EXPECT_EQ(ReadAll(*c), "");
  auto m = Connect(PortOf(ml->Address()));
  m->Write(Bytes(http));
  std::string got = ReadAll(*m);
  EXPECT_EQ(got.substr(got.size() - 2), "ok") << got;
  // SOCKS5 on the mixed port.
  auto s = Connect(PortOf(ml->Address()));
  auto bound = s5::ClientHandshake(*s, s5::ParseAddr("127.0.0.1:" + std::to_string(origin.Port())),
                                   s5::kCmdConnect, nullptr);
  ASSERT_TRUE(bound.ok()) << bound.error().Text();
  s->Write(Bytes("GET / HTTP/1.1\r\n\r\n"));
  got = ReadAll(*s);
  EXPECT_EQ(got.substr(got.size() - 2), "ok") << got;
  auto records = tunnel_->WaitRecords(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].InName, "DEFAULT-MIXED");
  EXPECT_EQ(records[1].Type, constant::Type::SOCKS5);
  sl->Close();
  ml->Close();
}

TEST_F(SocksListenerTest, Socks4UserIdMustBeAUserWithEmptyPassword) {
  config::AuthServer settings;
  settings.Listen = "127.0.0.1:0";
  settings.AuthStore =
      authstore::NewAuthStore(torvane::auth::NewAuthenticator({{"alice", ""}, {"bob", "pw"}}));
  auto l = *NewWithConfig(settings, tunnel_, {adapter::inbound::WithInName("named")});
  for (auto [user, granted] : {std::pair{"alice", true}, {"bob", false}, {"eve", false}}) {
    auto c = Connect(PortOf(l->Address()));
    std::string req("\x04\x01\x00\x01\x7f\x00\x00\x01", 8);
    req += user;
    req += '\0';
    c->Write(Bytes(req));
    std::string reply = ReadAll(*c, std::chrono::milliseconds(300));
    ASSERT_GE(reply.size(), 2u) << user;
    EXPECT_EQ(static_cast<uint8_t>(reply[1]), granted ? 90 : 93) << user;
  }
  l->Close();
}

TEST_F(SocksListenerTest, UDPRelay) {
  auto l = *New("127.0.0.1:0", tunnel_);
  uint16_t port = PortOf(l->Address());
  auto u = *NewUDP("127.0.0.1:" + std::to_string(port), tunnel_);
  EXPECT_EQ(UDPRoundTrip(port, "ping", false, std::chrono::seconds(5)), "ping");
  EXPECT_EQ(UDPRoundTrip(port, "frag", true), "");  // fragments are dropped
  auto records = tunnel_->WaitRecords(1);
  EXPECT_EQ(records[0].InName, "DEFAULT-SOCKS");
  EXPECT_EQ(records[0].NetWork, constant::NetWork::UDP);

  // With users: only a client holding an authenticated association may relay.
  authstore::Default()->SetAuthenticator(torvane::auth::NewAuthenticator({{"u", "p"}}));
  EXPECT_EQ(UDPRoundTrip(port, "nobody"), "");
  {
    auto control = Connect(port);
    s5::User user{"u", "p"};
    ASSERT_TRUE(
        s5::ClientHandshake(*control, s5::ParseAddr("0.0.0.0:0"), s5::kCmdUDPAssociate, &user)
            .ok());
    // The association is in place when the reply arrives: the first datagram is relayed.
    EXPECT_EQ(UDPRoundTrip(port, "held", false, std::chrono::seconds(5)), "held");
    control->Close();
  }
  // The association ends with its connection.
  bool refused = false;
  for (int i = 0; i < 20 && !refused; ++i) refused = UDPRoundTrip(port, "late").empty();
  EXPECT_TRUE(refused);
  authstore::Default()->SetAuthenticator(nullptr);

  // The LAN gate applies to datagrams as it does to connections.
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("10.0.0.0/8")});
  EXPECT_EQ(UDPRoundTrip(port, "gated"), "");
  u->Close();
  l->Close();
}

}  // namespace
}  // namespace torvane::listener::socks::socks_test
