// The mieru request handler on in-memory streams (the reply, the metadata of a connect, the UDP
// association's frames and the ends of its loop) and the "mieru" kind's checks and bindings.
#include <gtest/gtest.h>

#include <future>

#include "core/common/net/deadline/pipe.h"
#include "core/common/net/readfull.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/kind/mieru.h"
#include "core/listener/mieru/mieru.h"
#include "core/transport/mieru/pattern.h"
#include "testing/stub_conn.h"

namespace torvane::listener::mieru {
namespace {

namespace mt = transport::mieru;
namespace socks5 = transport::socks5;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Keeps what the tunnel was handed.
class RecordingTunnel final : public constant::Tunnel {
 public:
  // Handle runs in a task of its own in these tests, so the lock guards the vectors against the
  // polling test thread. The metadata is copied by value, which keeps the fields as they were at
  // hand-over.
  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    std::lock_guard lk(mu);
    conns.push_back(conn);
    metas.push_back(*m);
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    std::lock_guard lk(mu);
    packets.push_back(p);
    metas.push_back(*m);
  }
  constant::NatTable& NatTable() override { return nat; }
  std::mutex mu;
  std::vector<net::ConnPtr> conns;
  std::vector<constant::UDPPacketPtr> packets;
  std::vector<constant::Metadata> metas;
  torvane::testing::NoNatTable nat;
};

// The bytes are a SOCKS5 address: a type byte (1 IPv4, 3 domain with a length byte, 4 IPv6), the
// address, then the port in two big-endian bytes.
mt::ParsedRequest Request(uint8_t cmd, Bytes addr) { return {cmd, socks5::Addr::FromBytes(addr)}; }

// A failed or short read is not reported here. The missing bytes stay zero, and the comparison
// with SuccessReply is left to catch it.
Bytes ReadReply(net::Conn& c) {
  Bytes r(10);
  net::ReadFull(c, r);
  return r;
}

TEST(MieruHandle, ConnectCarriesUserThenCallerAdditions) {
  struct Case {
    Bytes addr;
    adapter::inbound::Additions additions;
    std::string host, ip, in_name;
  };
  const Case cases[] = {
      {{3, 9, 'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 80},
       {},
       "a.example",
       "invalid IP",
       "alice"},
      {{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 1, 187},
       {adapter::inbound::WithInName("front")},
       "",
       "10.0.0.1",
       "front"},
  };
  for (const auto& c : cases) {
    auto [a, b] = net::deadline::Pipe();
    auto tunnel = std::make_shared<RecordingTunnel>();
    // The task holds its own copy of the stream pointer, while the tunnel and the case are
    // captured by reference and so must outlive it.
    auto done = std::async(std::launch::async, [&, a = a] {
      Handle(a, "alice", tunnel, Request(socks5::kCmdConnect, c.addr), c.additions);
    });
    EXPECT_EQ(ReadReply(*b), mt::SuccessReply());
    // Waiting for Handle to return makes it sound to read metas below without the lock.
    done.get();
    ASSERT_EQ(tunnel->metas.size(), 1u);
    const auto& m = tunnel->metas[0];
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP.String(), c.ip);
    EXPECT_EQ(m.InName, c.in_name);
    EXPECT_EQ(m.Type, constant::Type::MIERU);
    b->Close();
  }
}

TEST(MieruHandle, BindGetsTheReplyAndNothingElse) {
  auto [a, b] = net::deadline::Pipe();
  auto tunnel = std::make_shared<RecordingTunnel>();
  auto done = std::async(std::launch::async, [&, a = a] {
    Handle(a, "alice", tunnel, Request(socks5::kCmdBind, {1, 1, 2, 3, 4, 0, 80}), {});
  });
  EXPECT_EQ(ReadReply(*b), mt::SuccessReply());
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(tunnel->metas.empty());
  b->Close();
}

TEST(MieruHandle, UdpAssociationFramesBothWaysAndEnds) {
  auto [a, b] = net::deadline::Pipe();
  auto tunnel = std::make_shared<RecordingTunnel>();
  auto done = std::async(std::launch::async, [&, a = a] {
    Handle(a, "alice", tunnel, Request(socks5::kCmdUDPAssociate, {1, 0, 0, 0, 0, 0, 0}), {});
  });
  EXPECT_EQ(ReadReply(*b), mt::SuccessReply());
  // This datagram has 13 bytes: 3 of SOCKS5 UDP header, 7 of IPv4 address and port, and 3 of
  // payload.
  auto dg = socks5::EncodeUDPPacket(socks5::ParseAddr("9.9.9.9:53"), Bytes{1, 2, 3});
  b->Write(*mt::EncodeFrame(*dg));
  // The packet reaches the tunnel; its reply goes back as one frame with the source address.
  std::shared_ptr<constant::UDPPacket> p;
  // Polls for up to 500 * 10 ms = 5 s. The lock is dropped before the sleep so that
  // HandleUDPPacket can get in.
  for (int i = 0; i < 500 && !p; ++i) {
    {
      std::lock_guard lk(tunnel->mu);
      if (!tunnel->packets.empty()) p = tunnel->packets[0];
    }
    if (!p) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(p);
  EXPECT_EQ(Bytes(p->Data().begin(), p->Data().end()), (Bytes{1, 2, 3}));
  // The tunnel adds a packet and its metadata under one lock, so having seen the packet means that
  // metas[0] exists.
  EXPECT_EQ(tunnel->metas[0].DstIP.String(), "9.9.9.9");
  EXPECT_EQ(tunnel->metas[0].InName, "");  // the user's name is not applied to packets
  // The write runs in another task so that this thread can read the frame from the far end
  // meanwhile.
  auto wb = std::async(std::launch::async, [&] {
    return p->WriteBack(Bytes{7, 7}, net::Addr::UDP(*net::AddrPort::Parse("9.9.9.9:53")));
  });
  // A frame is a zero byte, a two-byte big-endian length, the datagram and a closing 0xff. Here
  // the datagram is a 10-byte SOCKS5 header and 2 bytes of payload, so the length reads 12 and the
  // frame takes 16 bytes.
  Bytes frame(3 + 10 + 2 + 1);
  ASSERT_FALSE(net::ReadFull(*b, frame).err);
  EXPECT_EQ(frame, (Bytes{0, 0, 12, 0, 0, 0, 1, 9, 9, 9, 9, 0, 53, 7, 7, 0xff}));
  // WriteBack counts the payload alone, not the 16 bytes that went out.
  EXPECT_EQ(wb.get().n, 2u);
  // A fragmented datagram ends the loop; the stream stays open.
  Bytes frag = *dg;
  // The third byte of a SOCKS5 UDP header is the fragment number; a value other than 0 marks a
  // fragment.
  frag[2] = 1;
  b->Write(*mt::EncodeFrame(frag));
  // The far end is still open at this point, so the loop can only have ended because of the
  // fragment.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  b->Close();
}

// A stream whose reads fail with the same error forever.
class FailingReads final : public torvane::testing::StubConn {
 public:
  net::IoResult Read(std::span<uint8_t>) override {
    ++reads;
    return {0, errors::Timeout};
  }
  // Writes succeed, so the success reply goes through and Handle gets as far as the UDP loop.
  net::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), Error()}; }
  std::atomic<int> reads{0};
};

TEST(MieruHandle, UdpLoopEndsAfterThreeIdenticalReadErrors) {
  auto c = std::make_shared<FailingReads>();
  auto tunnel = std::make_shared<RecordingTunnel>();
  auto done = std::async(std::launch::async, [&] {
    Handle(c, "alice", tunnel, Request(socks5::kCmdUDPAssociate, {1, 0, 0, 0, 0, 0, 0}), {});
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // The third identical error ends the loop without a fourth read, even though the error is a
  // timeout.
  EXPECT_EQ(c->reads.load(), 3);
}

TEST(MieruKind, ChecksAndBindings) {
  using kind::MieruOption;
  // Builds a fresh valid option for each case, so the one change made to it is the only reason for
  // a refusal.
  auto base = [] {
    auto o = std::make_shared<MieruOption>();
    o->Base.NameStr = "m";
    o->Base.Listen = "127.0.0.1";
    o->Base.Port = "7000";
    o->Transport = "TCP";
    o->Users = {{"alice", "secret"}};
    return o;
  };
  mt::TrafficPattern bad;
  // The minimum length 8 lies above the maximum 3. The pattern still encodes, so the error has to
  // come from validation after decoding.
  bad.Nonce = mt::TrafficPattern::NoncePattern{1, false, 8, 3, {}};
  const std::string bad_text = mt::EncodeTrafficPattern(bad);
  struct Case {
    std::function<void(MieruOption&)> change;
    std::string error;
  };
  const std::string v = "failed to build mieru server config: failed to validate mieru option: ";
  // The expected texts are compared whole, prefix included. The first case shows that the
  // transport name is case-sensitive, and the last that a missing port is reported without the
  // validation prefix.
  const Case cases[] = {
      {[](MieruOption& o) { o.Transport = "tcp"; }, v + "transport must be TCP or UDP"},
      {[](MieruOption& o) { o.Users.clear(); }, v + "users is empty"},
      {[](MieruOption& o) {
         o.Users = {{"", "x"}};
       },
       v + "username is empty"},
      {[](MieruOption& o) {
         o.Users = {{"bob", ""}};
       },
       v + "password is empty"},
      {[](MieruOption& o) { o.TrafficPattern = "@@"; },
       v + "failed to decode traffic pattern \"@@\": illegal base64 data"},
      {[&](MieruOption& o) { o.TrafficPattern = bad_text; },
       v + "invalid traffic pattern \"" + bad_text + "\": nonce minLen 8 is greater than maxLen 3"},
      {[](MieruOption& o) { o.Base.Port = ""; },
       "failed to build mieru server config: port is not set"},
  };
  for (const auto& c : cases) {
    auto o = base();
    c.change(*o);
    auto l = kind::NewMieru(o);
    ASSERT_FALSE(l.ok()) << c.error;
    EXPECT_EQ(l.error().Text(), c.error);
  }
  auto o = base();
  // One range and one single port give two bindings: the range is kept as text in PortRange, the
  // single port as a number in Port.
  o->Base.Port = "7000-7010,7020";
  auto b = kind::Base::New(o->Base);
  ASSERT_TRUE(b.ok());
  auto config = kind::BuildMieruServerConfig(*o, b->Ports(), b->ListenIP());
  ASSERT_TRUE(config.ok()) << config.error().Text();
  ASSERT_EQ(config->Bindings.size(), 2u);
  EXPECT_EQ(config->Bindings[0].PortRange, "7000-7010");
  EXPECT_EQ(config->Bindings[1].Port, 7020);
  EXPECT_EQ(config->ListenHost, "127.0.0.1");
  auto l = kind::NewMieru(o);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ((*l)->Address(), (*l)->RawAddress());
  EXPECT_FALSE((*l)->Close());  // not started: nothing to stop
}

}  // namespace
}  // namespace torvane::listener::mieru
