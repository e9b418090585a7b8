#include "core/transport/openvpn/control.h"

#include <gtest/gtest.h>

#include "core/common/net/conntest/conntest.h"
#include "core/common/runtime/task.h"
#include "core/transport/openvpn/pipe_test.h"
#include "testing/wait.h"

namespace torvane::transport::openvpn::control_test {
namespace {

using testing::PipeIO;
using testing::PipePair;

const SessionID kClient = {1, 1, 1, 1, 1, 1, 1, 1};
const SessionID kServer = {2, 2, 2, 2, 2, 2, 2, 2};

ContextPtr Within(Duration d = seconds(10)) {
  auto [ctx, cancel] = WithTimeout(Background(), d);
  (void)cancel;  // ends at its deadline
  return ctx;
}

// A channel over one end of a pipe, its reader running; the test plays the server on the
// other end with raw packets.
struct Fixture {
  std::shared_ptr<PipeIO> io, peer;
  ControlChannelPtr channel;
  TLSCryptPtr server_crypt;

  explicit Fixture(bool tls_crypt = false) {
    std::tie(io, peer) = PipePair();
    TLSCryptPtr crypt;
    if (tls_crypt) {
      crypt = *TLSCrypt::New(Bytes(256, 9), true);
      server_crypt = *TLSCrypt::New(Bytes(256, 9), false);
    }
    channel = std::make_shared<ControlChannel>(io, crypt, kClient);
    StartTask("test control", [c = channel, ctx = Background()] { c->Run(ctx); });
  }
  ~Fixture() { io->Close(); }

  DecodedControl Next() {
    auto p = peer->ReadPacket(Within());
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return {};
    auto d = DecodeControlPacket(server_crypt.get(), p->span());
    EXPECT_TRUE(d.ok()) << d.error().Text();
    return d.ok() ? *d : DecodedControl{};
  }
  bool Quiet(Duration d = milliseconds(300)) {
    auto [ctx, cancel] = WithTimeout(Background(), d);
    auto p = peer->ReadPacket(ctx);
    cancel();
    return !p.ok();
  }
  void Send(Opcode op, uint32_t id, Bytes payload = {}, uint8_t key = 0,
            std::vector<uint32_t> acks = {}, SessionID from = kServer) {
    ControlPacket p;
    p.Opcode = op;
    p.KeyID = key;
    p.LocalSession = from;
    p.AckIDs = std::move(acks);
    p.AckRemoteSession = kClient;
    p.MessageID = id;
    p.Payload = std::move(payload);
    auto b = Encode(p, server_crypt.get(), 1, 0);
    ASSERT_TRUE(b.ok());
    ASSERT_FALSE(peer->WritePacket(Background(), *b));
  }
};

TEST(OpenVPNControl, IdsAndPacketIDs) {
  Fixture f(true);
  auto id = f.channel->Send(Within(), Opcode::HardResetClientV2, {});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 0u);
  auto first = f.Next();
  EXPECT_EQ(first.PacketID, 1u);
  EXPECT_EQ(first.Packet.Opcode, Opcode::HardResetClientV2);
  EXPECT_EQ(first.Packet.LocalSession, kClient);
  // An ACK takes the next packet id; the server's session is learnt from its first packet.
  f.Send(Opcode::HardResetServerV2, 0, {}, 0, {0});
  auto reset = f.channel->Read(Within());
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(reset->Opcode, Opcode::HardResetServerV2);
  EXPECT_EQ(f.channel->RemoteSessionID(), kServer);
  EXPECT_EQ(f.channel->PendingMessages(), 0u);
  ASSERT_FALSE(f.channel->SendAck(Within()));
  auto ack = f.Next();
  EXPECT_EQ(ack.PacketID, 2u);
  EXPECT_EQ(ack.Packet.AckIDs, std::vector<uint32_t>{0});
  EXPECT_EQ(ack.Packet.AckRemoteSession, kServer);
  EXPECT_EQ(f.channel->Send(Within(), Opcode::AckV1, {}).error().Text(),
            "opcode P_ACK_V1 cannot carry a reliable message");
}

TEST(OpenVPNControl, OrderAndAcknowledgements) {
  Fixture f;
  // Out of order: 1 is kept and acknowledged at once; 0 is delivered, then 1 from the store.
  f.Send(Opcode::ControlV1, 1, {'b'});
  auto ack1 = f.Next();
  EXPECT_EQ(ack1.Packet.Opcode, Opcode::AckV1);
  EXPECT_EQ(ack1.Packet.AckIDs, std::vector<uint32_t>{1});
  f.Send(Opcode::ControlV1, 0, {'a'});
  EXPECT_EQ(f.channel->Read(Within())->Payload, Bytes{'a'});
  EXPECT_EQ(f.channel->Read(Within())->Payload, Bytes{'b'});
  // In-order messages are acknowledged once read: the next message carries the ack for 0.
  EXPECT_TRUE(f.Quiet());
  auto id = f.channel->Send(Within(), Opcode::ControlV1, Bytes{'c'});
  ASSERT_TRUE(id.ok());
  auto c = f.Next();
  EXPECT_EQ(c.Packet.AckIDs, std::vector<uint32_t>{0});
  EXPECT_EQ(c.Packet.AckRemoteSession, kServer);
  // A repeat is dropped and acknowledged again.
  f.Send(Opcode::ControlV1, 0, {'a'});
  EXPECT_EQ(f.Next().Packet.AckIDs, std::vector<uint32_t>{0});
  // Another session's packets and reflections of our own change nothing.
  f.Send(Opcode::ControlV1, 2, {'x'}, 0, {}, SessionID{7, 7, 7, 7, 7, 7, 7, 7});
  f.Send(Opcode::ControlV1, 2, {'y'}, 0, {}, kClient);
  EXPECT_TRUE(f.Quiet());
  // Messages too far ahead are dropped unacknowledged.
  f.Send(Opcode::ControlV1, 2 + 64, {'z'});
  EXPECT_TRUE(f.Quiet());
  // An ACK for another session leaves the message pending; the right one clears it.
  EXPECT_EQ(f.channel->PendingMessages(), 1u);
  ControlPacket wrong;
  wrong.Opcode = Opcode::AckV1;
  wrong.LocalSession = kServer;
  wrong.AckIDs = {*id};
  wrong.AckRemoteSession = kServer;
  ASSERT_FALSE(f.peer->WritePacket(Background(), *Encode(wrong, nullptr, 0, 0)));
  f.Send(Opcode::AckV1, 0, {}, 0, {99});
  f.Send(Opcode::AckV1, 0, {}, 0, {*id});
  EXPECT_TRUE(torvane::testing::Eventually([&] { return f.channel->PendingMessages() == 0; }));
}

TEST(OpenVPNControl, Retransmission) {
  Fixture f;
  ASSERT_FALSE(f.channel->RetransmitPending(Within()));  // nothing pending: nothing sent
  EXPECT_TRUE(f.Quiet(milliseconds(100)));
  ASSERT_TRUE(f.channel->Send(Within(), Opcode::ControlV1, Bytes{'1'}).ok());
  ASSERT_TRUE(f.channel->Send(Within(), Opcode::ControlV1, Bytes{'2'}).ok());
  f.Next();
  f.Next();
  ASSERT_FALSE(f.channel->RetransmitPending(Within()));
  auto a = f.Next(), b = f.Next();
  EXPECT_EQ(a.Packet.MessageID + b.Packet.MessageID, 1u);
  // On the timer: the server's message 0 was acknowledged already, and the resent message
  // repeats that acknowledgement.
  f.Send(Opcode::ControlV1, 0, {'s'}, 0, {0});
  ASSERT_TRUE(f.channel->Read(Within()).ok());
  ASSERT_FALSE(f.channel->SendAck(Within()));
  EXPECT_EQ(f.Next().Packet.AckIDs, std::vector<uint32_t>{0});
  f.channel->SetRetransmit(true);
  const TimePoint start = Now();
  auto again = f.Next();
  EXPECT_GE(Now() - start, milliseconds(500));
  EXPECT_EQ(again.Packet.MessageID, 1u);
  EXPECT_EQ(again.Packet.AckIDs, std::vector<uint32_t>{0});
}

TEST(OpenVPNControl, SendWindowWaits) {
  Fixture f;
  for (size_t i = 0; i < ControlChannel::kSendWindow; ++i)
    ASSERT_TRUE(f.channel->Send(Within(), Opcode::ControlV1, Bytes{1}).ok());
  auto blocked = f.channel->Send(Within(milliseconds(300)), Opcode::ControlV1, Bytes{1});
  EXPECT_TRUE(Is(blocked.error(), errors::DeadlineExceeded));
  f.Send(Opcode::AckV1, 0, {}, 0, {0, 1});
  EXPECT_TRUE(f.channel->Send(Within(), Opcode::ControlV1, Bytes{1}).ok());
}

TEST(OpenVPNControl, SoftResetStartsAKey) {
  Fixture f;
  f.Send(Opcode::ControlV1, 0, {'a'});
  ASSERT_TRUE(f.channel->Read(Within()).ok());
  // Key 3 is not in use: its soft reset starts it with message ids from 0.
  f.Send(Opcode::ControlV1, 0, {'x'}, 3);
  f.Send(Opcode::SoftResetV1, 0, {}, 3);
  auto key = f.channel->WaitNewKey(Within());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, 3);
  auto reset = f.channel->Read(Within(), 3);
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(reset->Opcode, Opcode::SoftResetV1);
  auto id = f.channel->Send(Within(), Opcode::SoftResetV1, {}, 3);
  EXPECT_EQ(*id, 0u);
  auto mine = f.Next();
  EXPECT_EQ(mine.Packet.KeyID, 3);
  EXPECT_EQ(mine.Packet.AckIDs, std::vector<uint32_t>{0});
  // Key 0 goes on with its own numbering.
  EXPECT_EQ(*f.channel->Send(Within(), Opcode::ControlV1, Bytes{1}), 0u);
}

TEST(OpenVPNControlConn, StreamOverMessages) {
  Fixture f;
  auto conn = std::make_shared<ControlConn>(f.channel);
  // A write is cut into messages of at most 1,250 bytes.
  Bytes big(3000, 7);
  auto w = conn->Write(big);
  EXPECT_EQ(w.n, big.size());
  EXPECT_EQ(f.Next().Packet.Payload.size(), 1250u);
  EXPECT_EQ(f.Next().Packet.Payload.size(), 1250u);
  EXPECT_EQ(f.Next().Packet.Payload.size(), 500u);
  // Reads: an empty message is skipped (and acknowledged), a long one is handed out in parts.
  f.Send(Opcode::ControlV1, 0, {});
  f.Send(Opcode::ControlV1, 1, Bytes(25, 'p'));
  uint8_t buf[10];
  EXPECT_EQ(conn->Read(buf).n, 10u);
  EXPECT_EQ(conn->Read(buf).n, 10u);
  EXPECT_EQ(conn->Read(buf).n, 5u);
  EXPECT_FALSE(f.Quiet());  // the acknowledgements
  conn->SetReadDeadline(After(milliseconds(50)));
  EXPECT_TRUE(Is(conn->Read(buf).err, errors::Timeout));
  EXPECT_FALSE(conn->Close());
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(Is(conn->Read(buf).err, errors::NetClosing));
  EXPECT_TRUE(Is(conn->Write(big).err, errors::NetClosing));
}

// A stream over two channels back to back; closing either end closes the pipe under it, so
// that both readers end.
class PipeConn final : public net::Conn {
 public:
  PipeConn(std::shared_ptr<ControlConn> c, std::shared_ptr<PipeIO> io) : c_(std::move(c)), io_(std::move(io)) {}
  net::IoResult Read(std::span<uint8_t> p) override { return c_->Read(p); }
  net::IoResult Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error Close() override {
    c_->Close();
    io_->Close();
    return {};
  }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<ControlConn> c_;
  std::shared_ptr<PipeIO> io_;
};

net::conntest::ConnPair ChannelPair() {
  auto [a, b] = PipePair();
  auto ca = std::make_shared<ControlChannel>(a, nullptr, kClient);
  auto cb = std::make_shared<ControlChannel>(b, nullptr, kServer);
  StartTask("test control a", [ca] { ca->Run(Background()); });
  StartTask("test control b", [cb] { cb->Run(Background()); });
  return {std::make_shared<PipeConn>(std::make_shared<ControlConn>(ca), a),
          std::make_shared<PipeConn>(std::make_shared<ControlConn>(cb), b)};
}

CONN_CONFORMANCE(OpenVPNControlConn,
                 {.make = ChannelPair, .half_close = false, .buffered_at_most = 64 << 10});

}  // namespace
}  // namespace torvane::transport::openvpn::control_test
