// STUN Binding against coturn (turnserver --stun-only): the mapped address of a loopback socket
// is the socket's own address, both on a socket read by nobody else and through the
// demultiplexer while another reader takes every other datagram; and the reader's refusals.
#include "core/transport/hysteria2/stun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/common/net/socket.h"
#include "core/transport/hysteria2/realm.h"
#include "testing/peer.h"
#include "testing/require.h"

namespace torvane::transport::hysteria2 {
namespace {

struct Coturn {
  torvane::testing::Peer peer{"coturn"};
  bool up = false;
  Coturn() {
    up = peer.Start(
        [&](uint16_t port) {
          return std::vector<std::string>{
              "turnserver", "--stun-only", "-n", "--no-cli",           "--no-tls",   "--no-dtls",
              "-L",         "127.0.0.1",   "-p", std::to_string(port), "--log-file", "stdout"};
        },
        torvane::testing::Proto::UDP);
  }
  net::AddrPort Addr() const { return net::AddrPort(net::IP::V4(127, 0, 0, 1), peer.Port()); }
};

TEST(Stun, MappedAddressFromCoturn) {
  TORVANE_REQUIRE_PROGRAMS("turnserver");
  Coturn stun;
  ASSERT_TRUE(stun.up) << stun.peer.Output();
  auto pc = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc.ok());
  // coturn holds its port before its workers answer: on a loaded machine that can take seconds,
  // so wait for a first answer before timing anything.
  bool ready = false;
  for (TimePoint until = After(std::chrono::seconds(60)); !ready && Now() < until;)
    ready = StunDiscover(**pc, {stun.Addr()}, std::chrono::seconds(3)).ok();
  ASSERT_TRUE(ready) << "coturn never answered: " << stun.peer.Output();
  // A server that never answers is passed over; coturn's answer counts.
  auto silent = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(silent.ok());
  auto found =
      StunDiscover(**pc, {(*silent)->LocalAddr().AddrPort(), stun.Addr()}, std::chrono::seconds(6));
  ASSERT_TRUE(found.ok()) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().String(), (*pc)->LocalAddr().String());

  // Through the demultiplexer: another reader sees the other datagrams, not the STUN answer.
  auto shared = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(shared.ok());
  auto demux = std::make_shared<StunDemuxConn>(*shared);
  std::atomic<int> others{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(2048);
    net::Addr from;
    for (;;) {
      auto r = demux->ReadFrom(buf, from);
      if (r.err) return;
      ++others;
    }
  });
  auto mapped = demux->Query(stun.Addr(), std::chrono::seconds(6));
  ASSERT_TRUE(mapped.ok()) << mapped.error().Text();
  EXPECT_EQ(mapped->String(), (*shared)->LocalAddr().String());
  const uint8_t hello[] = {0x40, 1, 2, 3};
  (void)(*pc)->WriteTo(hello, (*shared)->LocalAddr());
  for (int i = 0; i < 500 && others == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(others, 1);
  EXPECT_FALSE(
      demux->Query((*silent)->LocalAddr().AddrPort(), std::chrono::milliseconds(600)).ok());
  demux->Close();
  reader.join();
}

TEST(Stun, ReaderRefusals) {
  StunTxID id;
  auto req = EncodeStunBindingRequest(id);
  ASSERT_EQ(req.size(), 20u);
  EXPECT_TRUE(LooksLikeStun(req));
  EXPECT_FALSE(ParseStunBindingResponse(req));  // a request is no answer
  // A success answer with XOR-MAPPED-ADDRESS 192.0.2.1:32853.
  std::vector<uint8_t> ok = req;
  ok[1] = 0x01;
  ok[0] = 0x01;
  std::vector<uint8_t> attr = {0x00,        0x20,        0x00,       0x08,     0x00,     0x01,
                               0x80 ^ 0x21, 0x55 ^ 0x12, 192 ^ 0x21, 0 ^ 0x12, 2 ^ 0xA4, 1 ^ 0x42};
  ok[3] = static_cast<uint8_t>(attr.size());
  ok.insert(ok.end(), attr.begin(), attr.end());
  auto r = ParseStunBindingResponse(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mapped.String(), "192.0.2.1:32853");
  EXPECT_EQ(r->id, id);
  auto bad = ok;
  bad[4] ^= 1;  // no magic cookie
  EXPECT_FALSE(ParseStunBindingResponse(bad));
  bad = ok;
  bad[0] = 0x41;  // QUIC's fixed bit
  EXPECT_FALSE(LooksLikeStun(bad));
  bad = ok;
  bad[23] = 0x40;  // an attribute longer than the message
  EXPECT_FALSE(ParseStunBindingResponse(bad));
  bad = ok;
  bad[1] = 0x11;  // an error answer
  EXPECT_FALSE(ParseStunBindingResponse(bad));
  bad.assign(ok.begin(), ok.begin() + 26);  // cut inside its attribute
  EXPECT_FALSE(ParseStunBindingResponse(bad));
  EXPECT_EQ(StunServerAddress("stun.example"), "stun.example:3478");
  EXPECT_EQ(StunServerAddress("[::1]:9"), "[::1]:9");
}

TEST(Realm, EventStreamReaderAndConfigChecks) {
  EventStreamReader r;
  std::vector<std::pair<std::string, std::string>> got;
  auto on = [&](const std::string& k, const std::string& d) { got.emplace_back(k, d); };
  EXPECT_TRUE(r.Feed("event: punch\r\ndata: {\"a\":1}\n", on));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(r.Feed("\n: comment\n\nevent: heartbeat_ack\ndata:{}\ndata: x\n\n", on));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"punch", "{\"a\":1}"}));
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"heartbeat_ack", "{}\nx"}));
  EXPECT_FALSE(r.Feed(std::string(70 * 1024, 'x'), on));

  RealmConfig c;
  EXPECT_EQ(CheckRealmConfig(c).Text(), "realm: server-url is required");
  c.ServerURL = "ftp://x";
  EXPECT_EQ(CheckRealmConfig(c).Text(), "realm: unsupported server-url scheme: ftp");
  c.ServerURL = "https://realm.example";
  EXPECT_EQ(CheckRealmConfig(c).Text(), "realm: realm-id is required");
  c.RealmID = "home";
  EXPECT_EQ(CheckRealmConfig(c).Text(), "realm: stun-servers is required");
  c.STUNServers = {"stun.example"};
  EXPECT_FALSE(CheckRealmConfig(c));
}

}  // namespace
}  // namespace torvane::transport::hysteria2
