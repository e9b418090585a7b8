#include "core/transport/openvpn/packet.h"

#include <gtest/gtest.h>

#include "core/common/net/readfull.h"
#include "core/common/runtime/context.h"
#include "core/transport/openvpn/packet_io.h"
#include "core/transport/openvpn/pipe_test.h"
#include "core/transport/openvpn/vectors_test.h"
#include "testing/conn.h"

namespace torvane::transport::openvpn::packet_test {
namespace {

using testing::Hex;
using testing::ToHex;

const SessionID kS = {1, 2, 3, 4, 5, 6, 7, 8};
const SessionID kR = {9, 10, 11, 12, 13, 14, 15, 16};

TEST(OpenVPNPacket, OpcodeTable) {
  EXPECT_EQ(OpcodeName(Opcode::ControlV1), "P_CONTROL_V1");
  EXPECT_EQ(OpcodeName(Opcode::DataV2), "P_DATA_V2");
  EXPECT_EQ(OpcodeName(static_cast<Opcode>(0)), "P_UNKNOWN");
  EXPECT_EQ(OpcodeName(static_cast<Opcode>(12)), "P_UNKNOWN");
  EXPECT_EQ(OpcodeOf(0x3F), Opcode::HardResetClientV2);
  EXPECT_EQ(KeyIDOf(0x3F), 7);
  // A first byte is a control packet's in 8-47, 56-71 and 80-95.
  for (int b = 0; b < 256; ++b) {
    bool want = (b >= 8 && b <= 47) || (b >= 56 && b <= 71) || (b >= 80 && b <= 95);
    EXPECT_EQ(IsControl(OpcodeOf(static_cast<uint8_t>(b))), want) << b;
  }
  EXPECT_FALSE(HasMessageID(Opcode::AckV1));
  EXPECT_TRUE(HasMessageID(Opcode::SoftResetV1));
}

TEST(OpenVPNPacket, PlainEncodings) {
  ControlPacket ack;
  ack.Opcode = Opcode::AckV1;
  ack.LocalSession = kS;
  ack.AckIDs = {1, 2};
  ack.AckRemoteSession = kR;
  ack.MessageID = 99;  // never written for an ACK
  ack.Payload = {1, 2, 3};
  auto a = Encode(ack, nullptr, 0, 0);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(ToHex(*a),
            "28"
            "0102030405060708"
            "02"
            "00000001"
            "00000002"
            "090a0b0c0d0e0f10");
  EXPECT_EQ(a->size(), 26u);  // 1 + 8 + 1 + 2 * 4 + 8

  ControlPacket reset;
  reset.Opcode = Opcode::HardResetClientV2;
  reset.LocalSession = kS;
  auto r = Encode(reset, nullptr, 0, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ToHex(*r),
            "38"
            "0102030405060708"
            "00"
            "00000000");
  auto key = TLSCrypt::New(Hex(vectors::kTLSCryptKey), true);
  ASSERT_TRUE(key.ok());
  auto w = Encode(reset, key->get(), 1, 2);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->size(), 54u);

  // Round trips, and the decoder's view of an ACK.
  auto d = DecodeControlPacket(nullptr, *a);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Packet.AckIDs, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(d->Packet.AckRemoteSession, kR);
  EXPECT_EQ(d->Packet.MessageID, 0u);
  EXPECT_TRUE(d->Packet.Payload.empty());
}

TEST(OpenVPNPacket, RefusesAndTruncations) {
  ControlPacket p;
  p.Opcode = Opcode::DataV2;
  EXPECT_EQ(Encode(p, nullptr, 0, 0).error().Text(), "opcode P_DATA_V2 is not a control opcode");
  p.Opcode = Opcode::AckV1;
  p.AckIDs.assign(255, 7);
  EXPECT_TRUE(Encode(p, nullptr, 0, 0).ok());
  p.AckIDs.push_back(7);
  EXPECT_EQ(Encode(p, nullptr, 0, 0).error().Text(), "too many ack ids: 256");

  struct Case {
    const char* hex;
    const char* error;
  } cases[] = {
      {"300102030405060708"
       "00",
       "opcode P_DATA_V1 is not a control opcode"},
      {"480102030405060708"
       "00",
       "opcode P_DATA_V2 is not a control opcode"},
      {"200102030405060708", "control packet too short"},
      {"200102030405060708"
       "01000000",
       "control ack array truncated"},
      {"200102030405060708"
       "0100000001"
       "0102",
       "control ack remote session truncated"},
      {"200102030405060708"
       "00"
       "000000",
       "control message id truncated"},
      {"280102030405060708"
       "00"
       "ff",
       "ack packet has trailing payload"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecodeControlPacket(nullptr, Hex(c.hex)).error().Text(), c.error) << c.hex;
}

TEST(OpenVPNTLSCrypt, WrapsAsTheReference) {
  auto client = TLSCrypt::New(Hex(vectors::kTLSCryptKey), true);
  auto server = TLSCrypt::New(Hex(vectors::kTLSCryptKey), false);
  ASSERT_TRUE(client.ok() && server.ok());
  // The client's hard reset with packet id 1 at a fixed time, as node's AES-CTR and HMAC make it.
  ControlPacket reset;
  reset.Opcode = Opcode::HardResetClientV2;
  reset.LocalSession = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  auto w = Encode(reset, client->get(), 1, 0x5f000000);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(ToHex(*w), vectors::kWrappedReset);
  // The other side opens it; the client's own split does not.
  auto d = DecodeControlPacket(server->get(), *w);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->PacketID, 1u);
  EXPECT_EQ(d->NetTime, 0x5f000000u);
  EXPECT_EQ(d->Packet.LocalSession, reset.LocalSession);
  EXPECT_EQ(DecodeControlPacket(client->get(), *w).error().Text(),
            "tls-crypt authentication failed");
  // Every bit of the header, tag and ciphertext counts.
  for (size_t i = 0; i < w->size(); ++i) {
    Bytes t = *w;
    t[i] ^= 0x01;
    EXPECT_EQ((*server)->Unwrap(t).error().Text(), "tls-crypt authentication failed") << i;
  }
}

TEST(OpenVPNTLSCrypt, Limits) {
  EXPECT_EQ(TLSCrypt::New(Bytes(255), true).error().Text(),
            "invalid tls-crypt static key length 255, expected 256");
  EXPECT_EQ(TLSCrypt::New(Bytes(257), true).error().Text(),
            "invalid tls-crypt static key length 257, expected 256");
  auto key = TLSCrypt::New(Bytes(256, 3), false);
  auto peer = TLSCrypt::New(Bytes(256, 3), true);
  EXPECT_EQ((*key)->Wrap(Bytes(8), 0, 0, {}).error().Text(),
            "invalid tls-crypt header length 8, expected 9");
  EXPECT_EQ((*key)->Unwrap(Bytes(48)).error().Text(), "tls-crypt packet too short");
  // 49 bytes, an empty body: unwraps, and the body is then too short for a control packet.
  auto empty = (*key)->Wrap(Bytes(9, 0x20), 5, 6, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 49u);
  auto u = (*peer)->Unwrap(*empty);
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->Body.empty());
  EXPECT_EQ(DecodeControlPacket(peer->get(), *empty).error().Text(), "control payload too short");
}

}  // namespace
}  // namespace torvane::transport::openvpn::packet_test

namespace torvane::transport::openvpn::packet_test {
namespace {

// The TCP framing reader as a server's bytes come: frames cut anywhere and several in one
// segment; ReadAhead tells whether the next frame is in hand already; a stream that ends inside
// a frame and an empty frame are refused.
TEST(OpenVPNPacketIO, TCPFramesAsTheStreamGivesThem) {
  struct Case {
    std::vector<std::string> writes;  // hexadecimal, one write each
    std::vector<std::string> packets;
    std::string end;  // the error after the packets
  } cases[] = {
      {{"0002aabb0001cc"}, {"aabb", "cc"}, "EOF"},
      {{"00", "03", "11", "2233", "000144"}, {"112233", "44"}, "EOF"},
      {{"0003aabb"}, {}, "unexpected EOF"},
      {{"0001aa0000"}, {"aa"}, "empty openvpn tcp packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writes.front());
    auto [client, server] = torvane::testing::TcpPair();
    ASSERT_TRUE(client && server);
    auto io = NewTCPPacketIO(client);
    for (const std::string& w : c.writes) {
      Bytes b = Hex(w);
      ASSERT_FALSE(server->Write(b).err);
    }
    server->Close();
    auto ctx = WithTimeout(Background(), seconds(10)).first;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      auto p = io->ReadPacket(ctx);
      ASSERT_TRUE(p.ok()) << p.error().Text();
      EXPECT_EQ(ToHex(p->span()), c.packets[i]);
    }
    auto last = io->ReadPacket(ctx);
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error().Text(), c.end);
    io->Close();
  }
  // Two frames in one segment: once the first is read, the second is in hand.
  auto [client, server] = torvane::testing::TcpPair();
  ASSERT_TRUE(client && server);
  auto io = NewTCPPacketIO(client);
  ASSERT_FALSE(server->Write(Hex("0001aa0001bb")).err);
  auto ctx = WithTimeout(Background(), seconds(10)).first;
  ASSERT_TRUE(io->ReadPacket(ctx).ok());
  EXPECT_TRUE(io->ReadAhead());
  auto second = io->ReadPacket(ctx);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(ToHex(second->span()), "bb");
  EXPECT_FALSE(io->ReadAhead());
  io->Close();
}

// A batch of packets leaves as its frames in order; one too large refuses the batch before any
// byte is written, and an empty batch writes nothing.
TEST(OpenVPNPacketIO, TCPWritesABatchWhole) {
  auto [client, server] = torvane::testing::TcpPair();
  ASSERT_TRUE(client && server);
  auto io = NewTCPPacketIO(client);
  auto ctx = WithTimeout(Background(), seconds(10)).first;
  const Bytes a = Hex("aa"), b = Hex("bbcc"), d = Hex("dd"), big(65536, 0x11);
  const ByteView batch[] = {a, b, d};
  ASSERT_FALSE(io->WritePackets(ctx, batch));
  const ByteView refused[] = {a, big, d};
  Error e = io->WritePackets(ctx, refused);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "openvpn tcp packet too large: 65536");
  ASSERT_FALSE(io->WritePackets(ctx, {}));
  ASSERT_FALSE(io->WritePacket(ctx, Hex("ee")));
  Bytes got(13);
  server->SetReadDeadline(After(seconds(10)));
  ASSERT_FALSE(net::ReadFull(*server, got).err);
  EXPECT_EQ(ToHex(got), "0001aa0002bbcc0001dd0001ee");
  io->Close();
}

}  // namespace
}  // namespace torvane::transport::openvpn::packet_test
