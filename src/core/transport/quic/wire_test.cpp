// The wire layer against the RFCs' own examples: varints (RFC 9000 section 16), packet numbers
// (appendix A.3), Initial keys and packets, ChaCha20 protection and the Retry tag (RFC 9001
// appendix A), the two ways of driving the ciphers alike; frames and transport parameters round
// trip and refuse what is malformed.
#include <gtest/gtest.h>

#include "core/component/tls/constants.h"
#include "core/transport/quic/frames.h"
#include "core/transport/quic/packet.h"
#include "core/transport/quic/protection.h"
#include "core/transport/quic/transport_params.h"

namespace torvane::transport::quic::wire_test {
namespace {

Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string HexOf(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

TEST(QuicWire, VarintsAndPacketNumbers) {
  const struct {
    const char* hex;
    uint64_t value;
  } cases[] = {{"c2197c5eff14e88c", 151288809941952652ull},
               {"9d7f3e7d", 494878333},
               {"7bbd", 15293},
               {"25", 37},
               {"4025", 37}};
  for (const auto& c : cases) {
    const Bytes b = Hex(c.hex);
    Reader r(b);
    uint64_t v = 0;
    ASSERT_TRUE(r.Varint(v) && r.Empty()) << c.hex;
    EXPECT_EQ(v, c.value);
  }
  Bytes out;
  AppendVarint(out, 151288809941952652ull);
  EXPECT_EQ(out, Hex("c2197c5eff14e88c"));
  // Truncated: a varint whose announced length runs past the input.
  const Bytes cut = Hex("c2197c");
  Reader r(cut);
  uint64_t v;
  EXPECT_FALSE(r.Varint(v));

  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 2), 0xa82f9b32u);
  EXPECT_EQ(DecodePacketNumber(kNoPacket, 0, 1), 0u);
  EXPECT_EQ(DecodePacketNumber(254, 0x00, 1), 256u);  // wraps forward
  EXPECT_EQ(PacketNumberLen(0xac5c02, 0xabe8b3), 2u);
  EXPECT_EQ(PacketNumberLen(0xace8fe, 0xabe8b3), 3u);
}

TEST(QuicWire, InitialKeysAndTheServerInitialOfTheRfc) {
  const Bytes dcid = Hex("8394c8f03e515708");
  const InitialSecrets s = DeriveInitialSecrets(kVersion1, dcid);
  EXPECT_EQ(s.client, Hex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea"));
  EXPECT_EQ(s.server, Hex("3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b"));

  const Bytes header = Hex("c1000000010008f067a5502a4262b50040750001");
  const Bytes payload =
      Hex("02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a"
          "045a1200130100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bc"
          "f32bb9da1a002b00020304");
  const Bytes want = Hex(
      "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554"
      "780bb38cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b"
      "562bfb19fb84022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074"
      "ee");
  auto keys = PacketKeys::FromSecret(InitialSuite(), s.server);
  Bytes packet = header;
  packet.insert(packet.end(), payload.begin(), payload.end());
  packet.resize(packet.size() + kAeadTagLen);
  keys->Seal(1, ByteView(packet).first(header.size()), packet.data() + header.size(),
             payload.size());
  ApplyHeaderProtection(packet.data(), header.size() - 2, 2, *keys);
  EXPECT_EQ(packet, want);

  // And back: the header parses, protection comes off, the payload opens.
  Header h;
  ASSERT_TRUE(ParseHeader(want, 0, h));
  EXPECT_EQ(h.type, PacketType::Initial);
  EXPECT_EQ(h.packet_len, want.size());
  Bytes got = want;
  uint64_t pn = 0;
  size_t pn_len = 0;
  auto opener = PacketKeys::FromSecret(InitialSuite(), s.server);
  ASSERT_TRUE(
      RemoveHeaderProtection(got.data(), got.size(), h.pn_offset, *opener, kNoPacket, pn, pn_len));
  EXPECT_EQ(pn, 1u);
  const size_t hl = h.pn_offset + pn_len;
  ASSERT_TRUE(opener->Open(pn, ByteView(got).first(hl), got.data() + hl, got.size() - hl));
  EXPECT_EQ(Bytes(got.begin() + static_cast<ptrdiff_t>(hl), got.end() - kAeadTagLen), payload);
  // A flipped bit fails the tag.
  Bytes bad = want;
  bad[30] ^= 1;
  ASSERT_TRUE(
      RemoveHeaderProtection(bad.data(), bad.size(), h.pn_offset, *opener, kNoPacket, pn, pn_len));
  EXPECT_FALSE(opener->Open(pn, ByteView(bad).first(hl), bad.data() + hl, bad.size() - hl));
}

TEST(QuicWire, ChaChaShortHeaderAndKeyUpdateOfTheRfc) {
  const Bytes secret = Hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  const auto& chacha = *tls::TLS13Suite(tls::suite::kChaCha20Poly1305SHA256);
  auto keys = PacketKeys::FromSecret(chacha, secret);
  Bytes packet = Hex("4200bff401");
  packet.resize(packet.size() + kAeadTagLen);
  keys->Seal(654360564, ByteView(packet).first(4), packet.data() + 4, 1);
  ApplyHeaderProtection(packet.data(), 1, 3, *keys);
  EXPECT_EQ(packet, Hex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb"));
  EXPECT_EQ(keys->Next()->Secret(),
            Hex("1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9"));
}

// Keys driven through the provider's own functions and keys through the EVP layer seal the same
// bytes and open each other's packets, for every suite, across a key update, with a forgery
// refused in between (the context must come back from a failed open).
TEST(QuicWire, ProviderCallsAndEvpLayerAgree) {
  const Bytes secret =
      Hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b"
          "0011223344556677889900aabbccddeeff");
  for (uint16_t id : {tls::suite::kAES128GCMSHA256, tls::suite::kAES256GCMSHA384,
                      tls::suite::kChaCha20Poly1305SHA256}) {
    SCOPED_TRACE(id);
    const auto& suite = *tls::TLS13Suite(id);
    const ByteView s = ByteView(secret).first(suite.hash_len);
    auto direct = PacketKeys::FromSecret(suite, s);
    PacketKeys::UseProviderCalls(false);
    auto evp = PacketKeys::FromSecret(suite, s);
    auto evp_next = evp->Next();
    PacketKeys::UseProviderCalls(true);
    auto direct_next = direct->Next();
    struct Pair {
      PacketKeys *a, *b;
    };
    for (Pair keys : {Pair{direct.get(), evp.get()}, Pair{direct_next.get(), evp_next.get()}}) {
      for (size_t len : {size_t{1}, size_t{20}, size_t{1200}, size_t{1452}}) {
        const Bytes header = Hex("41aabbccdd0102");
        Bytes plain(len);
        for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 7 + len);
        Bytes sealed_a = plain, sealed_b = plain;
        sealed_a.resize(len + kAeadTagLen);
        sealed_b.resize(len + kAeadTagLen);
        keys.a->Seal(len * 3, header, sealed_a.data(), len);
        keys.b->Seal(len * 3, header, sealed_b.data(), len);
        ASSERT_EQ(HexOf(sealed_a), HexOf(sealed_b)) << len;
        // Parts of the payload sealed from elsewhere give the same packet; what sat in the
        // packet there beforehand does not matter.
        if (len >= 20) {
          for (PacketKeys* sealer : {keys.a, keys.b}) {
            Bytes pieced = plain;
            pieced.resize(len + kAeadTagLen);
            const PayloadPiece parts[] = {{3, plain.data() + 3, 5},
                                          {8, plain.data() + 8, len - 12}};
            std::fill(pieced.begin() + 3, pieced.begin() + static_cast<ptrdiff_t>(len - 4), 0xEE);
            sealer->Seal(len * 3, header, pieced.data(), len, parts);
            EXPECT_EQ(HexOf(pieced), HexOf(sealed_a)) << len;
          }
        }
        uint8_t mask_a[5], mask_b[5];
        keys.a->HeaderMask(sealed_a.data(), mask_a);
        keys.b->HeaderMask(sealed_a.data(), mask_b);
        EXPECT_EQ(HexOf(mask_a), HexOf(mask_b));
        // Each opens the other's packet; a flipped bit fails, and the next packet still opens.
        for (PacketKeys* opener : {keys.a, keys.b}) {
          Bytes bad = sealed_a;
          bad[len / 2] ^= 0x10;
          EXPECT_FALSE(opener->Open(len * 3, header, bad.data(), bad.size()));
          EXPECT_FALSE(opener->Open(len * 3 + 1, header, Bytes(sealed_a).data(), sealed_a.size()));
          Bytes good = sealed_b;
          ASSERT_TRUE(opener->Open(len * 3, header, good.data(), good.size()));
          EXPECT_EQ(Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(len)), plain);
        }
      }
    }
    // A key seals after it opened, and opens after it sealed (one context, both directions).
    Bytes p = Hex("01020304");
    p.resize(4 + kAeadTagLen);
    direct->Seal(9, Hex("40"), p.data(), 4);
    ASSERT_TRUE(direct->Open(9, Hex("40"), p.data(), p.size()));
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 4), Hex("01020304"));
  }
}

TEST(QuicWire, RetryOfTheRfc) {
  const Bytes odcid = Hex("8394c8f03e515708");
  const Bytes retry =
      Hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  Header h;
  ASSERT_TRUE(ParseHeader(retry, 0, h));
  EXPECT_EQ(h.type, PacketType::Retry);
  EXPECT_EQ(Bytes(h.token.begin(), h.token.end()), Hex("746f6b656e"));
  EXPECT_TRUE(RetryValid(retry, h, odcid));
  EXPECT_FALSE(RetryValid(retry, h, Hex("8394c8f03e515709")));
  const Bytes built = BuildRetry({}, Hex("f067a5502a4262b5"), odcid, Hex("746f6b656e"));
  Header b;
  ASSERT_TRUE(ParseHeader(built, 0, b));
  EXPECT_TRUE(RetryValid(built, b, odcid));
}

TEST(QuicWire, MalformedHeadersAreRefused) {
  const Bytes cases[] = {
      {},
      Hex("c0"),            // truncated version
      Hex("c00000000115"),  // DCID longer than the packet
      Hex("c000000001ff"),  // 255-byte DCID in version 1
      Hex("c0000000010000"
          "00"
          "40ff"),                                            // Length past the end
      Hex("4001020304"),                                      // short header too short to sample
      Hex("0001020304050607080910111213141516171819202122"),  // fixed bit clear
  };
  for (const Bytes& c : cases) {
    Header h;
    EXPECT_FALSE(ParseHeader(c, 8, h)) << HexOf(c);
  }
  // Version Negotiation lists whole versions.
  const Bytes vn = BuildVersionNegotiation(Hex("0102"), Hex("0304"), {kVersion1});
  Header h;
  ASSERT_TRUE(ParseHeader(vn, 0, h));
  EXPECT_EQ(h.type, PacketType::VersionNegotiation);
  EXPECT_EQ(h.versions.size(), 8u);
}

TEST(QuicWire, FramesRoundTripAndBadOnesFail) {
  uint8_t buf[256];
  Writer w(buf);
  std::vector<AckRange> ranges = {{90, 100}, {50, 80}, {0, 10}};
  ASSERT_TRUE(WriteAck(w, ranges, 123));
  ASSERT_TRUE(WriteStreamHeader(w, 4, 1000, 3, true, true));
  w.Append(Hex("616263"));
  ASSERT_TRUE(WriteConnectionClose(w, true, 7, 0, Hex("6279")));
  Reader r(ByteView(buf, w.Len()));
  Frame f;
  ASSERT_TRUE(ParseFrame(r, f));
  EXPECT_EQ(f.type, frame::kAck);
  ASSERT_EQ(f.ranges.size(), 3u);
  EXPECT_EQ(f.ranges[1].smallest, 50u);
  EXPECT_EQ(f.ranges[2].largest, 10u);
  EXPECT_EQ(f.ack_delay, 123u);
  ASSERT_TRUE(ParseFrame(r, f));
  EXPECT_EQ(f.type, frame::kStream);
  EXPECT_EQ(f.stream_id, 4u);
  EXPECT_EQ(f.offset, 1000u);
  EXPECT_TRUE(f.fin);
  EXPECT_EQ(Bytes(f.data.begin(), f.data.end()), Hex("616263"));
  ASSERT_TRUE(ParseFrame(r, f));
  EXPECT_EQ(f.type, frame::kConnectionCloseApp);
  EXPECT_EQ(f.code, 7u);
  EXPECT_TRUE(r.Empty());

  const Bytes bad[] = {
      Hex("02"
          "05"
          "00"
          "00"
          "06"),  // first range below zero
      Hex("02"
          "05"
          "00"
          "01"
          "00"
          "05"
          "00"),  // a gap below zero
      Hex("0b"
          "04"
          "05"),  // STREAM with a length past the end
      Hex("18"
          "01"
          "02"
          "04"
          "01020304"),  // NEW_CONNECTION_ID retiring beyond itself
      Hex("18"
          "01"
          "00"
          "00"),  // NEW_CONNECTION_ID with an empty ID
      Hex("12"
          "d000000000000001"),  // MAX_STREAMS beyond 2^60
      Hex("21"),                // unknown frame type
      Hex("07"
          "00"),  // empty NEW_TOKEN
  };
  for (const Bytes& b : bad) {
    Reader br(b);
    Frame x;
    EXPECT_FALSE(ParseFrame(br, x)) << HexOf(b);
  }
}

TEST(QuicWire, TransportParameters) {
  TransportParameters p;
  p.original_destination_connection_id = Hex("0102030405060708");
  p.initial_source_connection_id = Hex("aabb");
  p.max_idle_timeout_ms = 30000;
  p.initial_max_data = 1 << 20;
  p.initial_max_streams_bidi = 100;
  p.max_datagram_frame_size = 1200;
  p.stateless_reset_token.emplace();
  p.stateless_reset_token->fill(7);
  p.active_connection_id_limit = 4;
  auto back = TransportParameters::Decode(p.Encode(), true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->initial_max_data, 1u << 20);
  EXPECT_EQ(back->max_datagram_frame_size, 1200u);
  EXPECT_EQ(back->active_connection_id_limit, 4u);
  EXPECT_EQ(*back->stateless_reset_token, *p.stateless_reset_token);
  // A client may not send the server's parameters.
  std::string why;
  EXPECT_FALSE(TransportParameters::Decode(p.Encode(), false, &why));
  EXPECT_EQ(why, "client sent original_destination_connection_id");
  const Bytes bad[] = {
      Hex("0f00"
          "0f00"),  // duplicate
      Hex("0f00"
          "0302"
          "0400"),  // max_udp_payload_size below 1200
      Hex("0f00"
          "0a01"
          "15"),  // ack_delay_exponent above 20
      Hex("0f00"
          "0e01"
          "01"),  // active_connection_id_limit below 2
      Hex("0f00"
          "0402"
          "01"),  // value shorter than its length
      Hex("0f00"
          "0102"
          "0101"),  // integer not filling its value
      Hex("0400"),  // no initial_source_connection_id
  };
  for (const Bytes& b : bad) EXPECT_FALSE(TransportParameters::Decode(b, false)) << HexOf(b);
}

}  // namespace
}  // namespace torvane::transport::quic::wire_test
