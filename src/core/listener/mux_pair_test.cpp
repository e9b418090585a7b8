// Multiplexing, our client to our servers: a proxy with "smux" carries its streams and UDP
// flows inside a few carrier connections to our Shadowsocks and Trojan servers, which open
// the session from the reserved destination and hand every inner stream to the tunnel with
// the inbound's name and user.
#include <gtest/gtest.h>

#include <future>

#include "core/adapter/outbound/mux.h"
#include "core/adapter/outbound/shadowsocks.h"
#include "core/adapter/outbound/trojan.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/listener.h"
#include "core/listener/shadowsocks/shadowsocks.h"
#include "core/listener/trojan/trojan.h"
#include "core/transport/mux/protocol.h"
#include "testing/bytes.h"
#include "testing/echo.h"
#include "testing/ports.h"
#include "testing/proxy/clients.h"
#include "testing/proxy/echo_through.h"
#include "testing/proxy/target.h"
#include "testing/server.h"
#include "testing/udp_echo.h"

namespace torvane::listener::mux_pair_test {
namespace {

using torvane::testing::Bytes;
namespace outbound = adapter::outbound;

using torvane::testing::Target;

// Takes the first address, which is enough for the servers here because they listen on one address
// each.
template <typename L>
uint16_t PortOf(const L& l) {
  return l->AddrList().front().AddrPort().Port();
}

auto SsServer(const constant::TunnelPtr& tunnel, bool require_padding) {
  config::ShadowsocksServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:" + std::to_string(torvane::testing::ReservePort());
  s.Cipher = "aes-128-gcm";
  s.Password = "server-pass";
  s.MuxOption.Padding = require_padding;
  // Brutal is switched on at the server for both Shadowsocks tests; whether the client asks for it
  // is up to the brutal argument of Mux.
  s.MuxOption.Brutal = {true, "10 MBps", "20 MBps"};
  return shadowsocks::New(s, tunnel);
}

outbound::ProxyAdapterPtr SsClient(uint16_t port) {
  outbound::ShadowSocksOption o;
  o.Name = "ss-client";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = "aes-128-gcm";
  o.Password = "server-pass";
  // A function that returns a value cannot use ASSERT_TRUE, so a failure is recorded with
  // EXPECT_TRUE and a null adapter is returned.
  auto c = outbound::NewShadowSocks(o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

// Wraps inner in a multiplexing adapter. An empty protocol selects the default framing, and
// padding has to be true for a server made with require_padding.
std::shared_ptr<outbound::MuxAdapter> Mux(outbound::ProxyAdapterPtr inner, std::string protocol,
                                          bool padding, bool brutal = false) {
  outbound::MuxAdapterOption o;
  o.Enabled = true;
  o.Protocol = std::move(protocol);
  o.Padding = padding;
  o.BrutalOpts = {brutal, "100", "50"};
  auto m = outbound::NewMuxAdapter(o, std::move(inner));
  EXPECT_TRUE(m.ok()) << m.error().Text();
  return m.ok() ? *m : nullptr;
}

// A stream through the adapter echoes size bytes.
void ExpectEcho(constant::ProxyAdapter& a, const torvane::testing::Server& echo, size_t size) {
  auto c = a.DialContext(Background(), Target(echo.Address()));
  // ASSERT_TRUE leaves only this helper; the calling test goes on with its next statement.
  ASSERT_TRUE(c.ok()) << c.error().Text();
  torvane::testing::ExpectEcho(**c, size, 13, seconds(20));
  (*c)->Close();
}

void ExpectUdpEcho(constant::ProxyAdapter& a, const torvane::testing::UdpEcho& udp) {
  // The sizes run from a single byte to 3000 bytes, which is more than a usual 1500-byte network
  // packet holds.
  torvane::testing::ExpectUdpEchoThrough(a, udp, torvane::testing::Datagrams({1, 1200, 3000}), true,
                                         seconds(10));
}

// Runs three framings with padding off and on, six rounds against one server. That server does not
// require padding, so it has to accept both kinds of client. Each round makes its own client and
// multiplexer, which keeps its session count apart from the others.
TEST(MuxPair, OverShadowsocksEveryFramingWithAndWithoutPadding) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  torvane::testing::UdpEcho udp;
  auto l = SsServer(tunnel, false);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  for (std::string protocol : {"smux", "yamux", "h2mux"}) {
    for (bool padding : {false, true}) {
      SCOPED_TRACE(protocol + (padding ? " padded" : ""));
      auto mux = Mux(SsClient(PortOf(*l)), protocol, padding, true);
      ExpectEcho(*mux, echo, 300000);
      ExpectUdpEcho(*mux, udp);
      // Many streams at once share a few carriers (8 streams each before a new one opens).
      std::vector<std::future<void>> all;
      // The index is captured by value because the loop changes it while the tasks run. It also
      // gives the 40 streams different sizes, 1000 to 1039 bytes, so bytes delivered to the wrong
      // stream are easier to notice.
      for (int i = 0; i < 40; ++i)
        all.push_back(std::async(std::launch::async, [&, i] { ExpectEcho(*mux, echo, 1000 + i); }));
      // Waits for the 40 streams before sessions are counted and the multiplexer is closed under
      // them.
      for (auto& f : all) f.get();
      EXPECT_GE(mux->Client()->NumSessions(), 1u);
      // 40 streams at 8 to a carrier need 5 carriers; the limit of 10 leaves room for extra ones
      // while still proving that carriers are shared.
      EXPECT_LE(mux->Client()->NumSessions(), 10u);
      mux->Close();
    }
  }
  // Inner streams reach the tunnel with their own destination and the inbound's name.
  auto records = tunnel->WaitRecords(1);
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    EXPECT_EQ(r.InName, "DEFAULT-SHADOWSOCKS");
    // The reserved destination would show up here if the server passed a carrier itself to the
    // tunnel instead of opening the session in it.
    EXPECT_NE(r.Host, transport::mux::kSessionDestination);
  }
  (*l)->Close();
}

TEST(MuxPair, ServerThatRequiresPaddingRefusesAPlainClient) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto l = SsServer(tunnel, true);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto plain = Mux(SsClient(PortOf(*l)), "smux", false);
  // The server ends the carrier at once: the stream fails to open, or its first read fails.
  auto c = plain->DialContext(Background(), Target(echo.Address()));
  // Opening may succeed before the refusal is noticed, so both outcomes are accepted. In that case
  // the read has to fail.
  if (c.ok()) {
    (*c)->Write(Bytes("hello"));
    (*c)->SetReadDeadline(After(seconds(10)));
    uint8_t b[8];
    auto r = (*c)->Read(b);
    // A timeout does not count as a refusal: it would mean that the server left the carrier open
    // for the whole 10 seconds.
    EXPECT_TRUE(r.err && !r.err.Timeout()) << r.err.Text();
  }
  // The refused client's stream must not have reached the tunnel.
  EXPECT_TRUE(tunnel->WaitRecords(0).empty());
  // The same server still serves a client that pads, so the refusal above was about padding. The
  // temporary adapter lives until the end of this statement, which covers the whole echo.
  ExpectEcho(*Mux(SsClient(PortOf(*l)), "yamux", true), echo, 5000);
  (*l)->Close();
}

TEST(MuxPair, OverTrojanCarriesTheUser) {
  static const tls::testpki::PKI pki;
  static const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  torvane::testing::UdpEcho udp;
  config::TrojanServer s;
  s.Enable = true;
  // Port 0 lets the system choose a free port, which PortOf reads back from the running server.
  s.Listen = "127.0.0.1:0";
  s.Users = {{"alice", "alice-pass"}, {"bob", "bob-pass"}};
  s.Certificate = leaf.cert;
  s.PrivateKey = leaf.key;
  auto l = trojan::New(s, tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  // The client logs in with the second user's password, so a server that reported the first
  // configured user would fail the InUser check below.
  auto o = torvane::testing::LoopbackTrojan("trojan-client", PortOf(*l), "bob-pass");
  auto client = outbound::NewTrojan(o);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto mux = Mux(*client, "", true);  // the default framing, h2mux
  // The Trojan client alone reports no UDP support, so the UDP echo below can only work through
  // the multiplexer.
  EXPECT_FALSE((*client)->SupportUDP());
  EXPECT_TRUE(mux->SupportUDP());  // carried by the multiplexer
  ExpectEcho(*mux, echo, 100000);
  ExpectUdpEcho(*mux, udp);
  // Two records are awaited because the stream echo and the UDP echo each reach the tunnel.
  auto records = tunnel->WaitRecords(2);
  ASSERT_GE(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.InName, "DEFAULT-TROJAN");
    EXPECT_EQ(r.InUser, "bob");
  }
  mux->Close();
  (*l)->Close();
}

}  // namespace
}  // namespace torvane::listener::mux_pair_test
