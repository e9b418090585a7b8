// The mieru adapter: its validation texts, the profile and destination records, restart after
// Close, and the adapter against our mieru server (the "mieru" listener kind over a direct
// tunnel) over TCP and UDP: curl of a large body checked by hash and dig through it.
#include <openssl/evp.h>

#include "core/adapter/outbound/mieru.h"
#include "core/common/encoding/format.h"
#include "core/dns/dnsmasq_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/kind/mieru.h"
#include "core/listener/mixed/mixed.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/ports.h"
#include "testing/proxy/adapter_tunnel.h"
#include "testing/proxy/echo_through.h"
#include "testing/proxy/target.h"
#include "testing/proxy/udp_front.h"
#include "testing/require.h"
#include "testing/server.h"

namespace torvane::adapter::outbound::mieru_test {
namespace {

namespace t = torvane::testing;
namespace mt = transport::mieru;
using namespace std::chrono_literals;

// An option record that passes every check, so that a test can change one thing and know which
// check answers.
MieruOption Valid() {
  MieruOption o;
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.Port = 8964;
  o.Transport = "TCP";
  o.UserName = "alice";
  o.Password = "secret";
  return o;
}

// Each failure must carry two prefixes, one added by NewMieru and one by BuildMieruClientConfig,
// before the text of the check itself.
TEST(MieruAdapter, ValidationTextsAreWrappedTwice) {
  // Encoding does not check values, so the sleep of 500 survives into the text and is caught only
  // by the validation after decoding.
  mt::TrafficPattern bad;
  bad.TcpFragment = mt::TrafficPattern::TCPFragment{true, 500};
  const std::string bad_text = mt::EncodeTrafficPattern(bad);
  struct Case {
    std::function<void(MieruOption&)> change;
    std::string error;  // "" for accepted
  };
  // The range cases clear Port first, as otherwise the check for both being set would answer
  // before the range is looked at. The "1000-2000" case leaves Port alone to get exactly that
  // answer. Two cases with an empty error text show that the full constant names are accepted
  // where "high" and "fast" are not.
  const Case cases[] = {
      {[](MieruOption& o) { o.Name.clear(); }, "name is empty"},
      {[](MieruOption& o) { o.Server.clear(); }, "server is empty"},
      {[](MieruOption& o) { o.Port = 0; }, "either port or port-range must be set"},
      {[](MieruOption& o) { o.PortRange = "1000-2000"; },
       "port and port-range cannot be set at the same time"},
      {[](MieruOption& o) { o.Port = 70000; }, "port must be between 1 and 65535"},
      {[](MieruOption& o) { o.Port = 0, o.PortRange = "2000-1000"; },
       "begin port must be less than or equal to end port"},
      {[](MieruOption& o) { o.Port = 0, o.PortRange = "70000-70010"; },
       "begin port must be between 1 and 65535"},
      {[](MieruOption& o) { o.Port = 0, o.PortRange = "1000-70010"; },
       "end port must be between 1 and 65535"},
      {[](MieruOption& o) { o.Port = 0, o.PortRange = "abc"; }, "invalid port-range format"},
      {[](MieruOption& o) { o.Transport = "tcp"; }, "transport must be TCP or UDP"},
      {[](MieruOption& o) { o.UserName.clear(); }, "username is empty"},
      {[](MieruOption& o) { o.Password.clear(); }, "password is empty"},
      {[](MieruOption& o) { o.Multiplexing = "high"; }, "invalid multiplexing level: high"},
      {[](MieruOption& o) { o.Multiplexing = "MULTIPLEXING_HIGH"; }, ""},
      {[](MieruOption& o) { o.HandshakeMode = "fast"; }, "invalid handshake mode: fast"},
      {[](MieruOption& o) { o.HandshakeMode = "HANDSHAKE_NO_WAIT"; }, ""},
      {[](MieruOption& o) { o.TrafficPattern = "%%%"; },
       "failed to decode traffic pattern \"%%%\": illegal base64 data"},
      {[&](MieruOption& o) { o.TrafficPattern = bad_text; },
       "invalid traffic pattern \"" + bad_text +
           "\": tcpFragment maxSleepMs 500 is out of range [0, 100]"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so changes do not add up.
    MieruOption o = Valid();
    c.change(o);
    auto m = NewMieru(o);
    if (c.error.empty()) {
      EXPECT_TRUE(m.ok()) << m.error().Text();
      continue;
    }
    ASSERT_FALSE(m.ok()) << c.error;
    EXPECT_EQ(m.error().Text(),
              "failed to build mieru client config: failed to validate mieru option: " + c.error);
  }
}

TEST(MieruAdapter, AddressProfileAndDestinationRecords) {
  MieruOption o = Valid();
  o.Port = 0;
  o.PortRange = "3000-3010";
  o.Server = "::1";
  o.UDP = true;
  o.Multiplexing = "MULTIPLEXING_OFF";
  auto m = NewMieru(o);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  // The address takes the first port of the range, and the IPv6 server gets brackets.
  EXPECT_EQ((*m)->Addr(), "[::1]:3000");
  EXPECT_TRUE((*m)->SupportUDP());
  EXPECT_TRUE((*m)->SupportUOT());
  auto profile = BuildMieruClientConfig(o);
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->IPAddress, "::1");
  EXPECT_EQ(profile->PortRange, "3000-3010");
  EXPECT_EQ(profile->Multiplexing, mt::MultiplexingLevel::kOff);
  // The handshake mode was not given, so the profile's field stays unset and is not filled with a
  // default.
  EXPECT_FALSE(profile->Handshake);
  EXPECT_TRUE(profile->BypassDialerDNS);
  o.Server = "mieru.example";
  // The same record with a name in place of an IP literal fills the domain field.
  EXPECT_EQ(BuildMieruClientConfig(o)->DomainName, "mieru.example");

  constant::Metadata md;
  // Host and IP are both set to show that the name wins and the IP is left out of the record.
  md.Host = "example.com";
  md.DstIP = *net::IP::Parse("1.2.3.4");
  md.DstPort = 443;
  auto target = MetadataToMieruNetAddrSpec(md);
  EXPECT_EQ(target.fqdn, "example.com");
  EXPECT_TRUE(target.ip.empty());
  EXPECT_EQ(target.network, "tcp");
  // Without the name, the IP set above comes through.
  md.Host.clear();
  md.NetWork = constant::NetWork::UDP;
  target = MetadataToMieruNetAddrSpec(md);
  // An IPv4 address is carried as 4 bytes, and the IPv6 one further down as 16.
  EXPECT_EQ(target.ip.size(), 4u);
  EXPECT_EQ(target.String(), "1.2.3.4:443");
  EXPECT_EQ(target.network, "udp");
  md.DstIP = *net::IP::Parse("2001:db8::1");
  EXPECT_EQ(MetadataToMieruNetAddrSpec(md).ip.size(), 16u);
  // A value that is no known network is not refused here; its text "invalid" is passed on in the
  // record.
  md.NetWork = 9;
  EXPECT_EQ(MetadataToMieruNetAddrSpec(md).network, "invalid");
}

// A mieru server of the listener kind on loopback over a direct tunnel.
struct ServerSide {
  std::shared_ptr<t::DirectTunnel> tunnel = std::make_shared<t::DirectTunnel>();
  constant::InboundListenerPtr listener;
  uint16_t port = 0;

  bool Start(const std::string& transport, const std::string& pattern = "") {
    // The port is picked before the listener binds it, so another process may take it in between.
    // Each attempt picks a new one, and after five failures Start gives up.
    for (int attempt = 0; attempt < 5; ++attempt) {
      // A TCP and a UDP port are separate things, so the free port is sought for the transport
      // under test.
      port = transport == "TCP" ? t::ReservePort() : t::UdpPort();
      auto o = std::make_shared<listener::kind::MieruOption>();
      o->Base.NameStr = "mieru-in";
      o->Base.Listen = "127.0.0.1";
      o->Base.Port = std::to_string(port);
      o->Transport = transport;
      o->Users = {{"alice", "secret"}};
      o->TrafficPattern = pattern;
      auto l = listener::kind::NewMieru(o);
      if (!l.ok()) {
        // A refused option record would be refused again with any port, so this fails at once
        // without a retry.
        ADD_FAILURE() << l.error().Text();
        return false;
      }
      // Listen returns an Error that tests false on success. Only then is the listener kept for
      // the destructor to close.
      if (!(*l)->Listen(tunnel)) {
        listener = *l;
        return true;
      }
    }
    return false;
  }
  ~ServerSide() {
    // The pointer stays null when Start failed or was not called.
    if (listener) listener->Close();
  }
};

// Lowercase hex with two digits a byte, 64 characters in all, to match what sha256sum prints.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += Format("%02x", md[i]);
  return out;
}

// Follows one adapter through start, stop and second start, checking the client's running state at
// each step.
TEST(MieruAdapter, CloseThenDialStartsTheClientAgain) {
  ServerSide server;
  ASSERT_TRUE(server.Start("TCP"));
  t::Server echo([](net::ConnPtr c) {
    uint8_t b[4096];
    for (;;) {
      auto r = c->Read(b);
      // Written before the error is looked at, because one read may return the last bytes together
      // with the end of the stream.
      if (r.n) c->Write(std::span(b, r.n));
      if (r.err) break;
    }
    c->Close();
  });
  // Everything in this test connects from loopback, so that range is what the listeners' filter
  // has to admit.
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  MieruOption o = Valid();
  o.Port = server.port;
  auto m = NewMieru(o);
  ASSERT_TRUE(m.ok());
  // Construction alone must not start the client; the first echo does.
  EXPECT_FALSE((*m)->Client().IsRunning());
  t::ExpectTcpEchoThrough(**m, echo.Address(), 10000, 3);
  EXPECT_TRUE((*m)->Client().IsRunning());
  // Close returns an Error, so false here means that it succeeded.
  EXPECT_FALSE((*m)->Close());
  EXPECT_FALSE((*m)->Client().IsRunning());
  // The same adapter object is used again with no set-up in between, so this passes only if the
  // dial restarts the client.
  t::ExpectTcpEchoThrough(**m, echo.Address(), 10000, 5);
  // The listener's own additions come after the user's name and name the inbound.
  auto records = server.tunnel->WaitRecords(1);
  // An assertion and not an expectation, because the next lines index the first record.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].InName, "mieru-in");
  EXPECT_EQ(records[0].Type, constant::Type::MIERU);
  (*m)->Close();
}

// The parameter is the mieru transport, used for both the server and the adapter.
class MieruPeer : public ::testing::TestWithParam<std::string> {};

TEST_P(MieruPeer, CurlLargeBodyByHashAndDigThroughIt) {
  TORVANE_REQUIRE_PEER(t::HaveProgram("curl") && t::HaveProgram("dig") &&
                           t::HaveProgram("dnsmasq") && t::HaveProgram("sha256sum"),
                       "curl, dig, dnsmasq and sha256sum are needed");
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  const std::string transport = GetParam();
  // Both ends get the same encoded pattern, and the fixed seed keeps it the same from run to run.
  mt::TrafficPattern pattern;
  pattern.Seed = 42;
  pattern.Nonce = mt::TrafficPattern::NoncePattern{2, true, 4, 8, {}};
  ServerSide server;
  ASSERT_TRUE(server.Start(transport, mt::EncodeTrafficPattern(pattern)));
  MieruOption o = Valid();
  o.Port = server.port;
  o.Transport = transport;
  o.UDP = true;
  o.TrafficPattern = mt::EncodeTrafficPattern(pattern);
  auto m = NewMieru(o);
  ASSERT_TRUE(m.ok()) << m.error().Text();

  // 256 MiB over TCP (16 MiB over UDP, whose 1200-byte segments are slow under the
  // sanitizers) of a pattern that is not periodic in any short length.
  std::string body(transport == "TCP" ? 256u << 20 : 16u << 20, '\0');
  // A linear congruential generator modulo 2^32, where unsigned overflow is the intended wrap. The
  // top byte is used because the low bits of such a generator repeat quickly, the lowest byte
  // after 256 steps. From 12345 the first step gives 87628868, and shifting that right by 24
  // yields the byte 5. The fixed start makes the body the same in each run.
  uint32_t x = 12345;
  for (auto& c : body) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  const std::string want = Sha256Hex(body);
  // Waits for the blank line that ends the request headers, then sends the whole body. The handler
  // refers to body without copying it, so body has to outlive the server.
  t::Server web([&](net::ConnPtr c) {
    t::ReadUntil(*c, "\r\n\r\n");
    c->Write(t::Bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n"));
    c->Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    c->Close();
  });
  // A local SOCKS entry on a free port whose connections go out through the adapter under test.
  auto mixed = listener::mixed::New("127.0.0.1:0", std::make_shared<t::AdapterTunnel>(*m));
  ASSERT_TRUE(mixed.ok());
  // The body is hashed as it streams, so it is never stored or printed. The cut drops the file
  // name column of sha256sum, and curl gives up after 600 seconds.
  auto r = t::Run("curl -s -m 600 -x socks5h://" + (*mixed)->Address() + " http://" +
                  web.Address() + "/ | sha256sum | cut -d' ' -f1");
  // A lost, repeated or reordered byte anywhere on the path changes the hash, and so does a
  // download that stops early. The newline is the one that cut prints.
  EXPECT_EQ(r.out, want + "\n");
  (*mixed)->Close();

  t::Peer dns("mieru-dnsmasq");
  ASSERT_TRUE(dns.Start(dns::testing::Dnsmasq(dns))) << dns.Output();
  // dig asks this local front and not dnsmasq itself, so the query and its answer have to cross
  // the adapter's UDP session.
  t::UdpFront front(*m, net::AddrPort(net::IP::V4(127, 0, 0, 1), dns.Port()));
  auto dig = t::RunOutput("dig +time=3 +tries=2 +short @127.0.0.1 -p " +
                          std::to_string(front.Port()) + " a.test A");
  // With +short dig prints only the record's data, so one line with the address is the complete
  // expected output.
  EXPECT_EQ(dig, "1.2.3.4\n");
  (*m)->Close();
}

// Runs the whole test once for each transport. UDP traffic is carried in both runs, as the
// transport only concerns the link to the mieru server.
INSTANTIATE_TEST_SUITE_P(Transports, MieruPeer, ::testing::Values("TCP", "UDP"));

}  // namespace
}  // namespace torvane::adapter::outbound::mieru_test
