/*
 * Runs the client's protocols against the server halves in server_test.h and checks both the data
 * and its cutting into frames. The stream tests get a ready client and server from Connect, push
 * bytes through, and then compare the frame sizes that the server's decoder recorded in Seen. The
 * other tests call the codec functions directly with hand-made input. The record grows only while
 * the server side is being read, so a test reads everything back first. It takes seen->mu after
 * that, because the decoder locks the same mutex and a read under the lock would hang.
 */
#include "core/transport/ssr/protocol/protocol.h"

#include <gtest/gtest.h>

#include "core/common/net/readfull.h"
#include "core/transport/ssr/protocol/server_test.h"
#include "testing/bytes.h"
#include "testing/conn.h"

namespace torvane::transport::ssr::protocol::protocol_test {
namespace {

using ssr::testing::Seen;
using ssr::testing::ServerOptions;

using ssr::testing::Connect;
using ssr::testing::Pair;

// The factor 7 is odd, so the values repeat only after 256 bytes. Neither 8100 nor 2800 is a
// multiple of 256, so full frames that are swapped, lost or doubled show up in a comparison.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

TEST(SSRProtocol, Table) {
  for (auto [name, overhead] :
       std::initializer_list<std::pair<const char*, int>>{{"origin", 0},
                                                          {"auth_sha1_v4", 7},
                                                          {"auth_aes128_md5", 9},
                                                          {"auth_aes128_sha1", 9},
                                                          {"auth_chain_a", 4},
                                                          {"auth_chain_b", 4}})
    EXPECT_TRUE(PickProtocol(name, {Bytes(16, 1), 5, ""}).ok()) << name << overhead;
  auto bad = PickProtocol("auth_chain_c", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "protocol auth_chain_c not supported");
}

TEST(SSRProtocol, PaddingBlocksAndHeadLength) {
  Bytes b;
  // 127 is the last length for the one-byte form: 1 + 127 bytes, with 128 in front. At 128 the
  // block needs three leading bytes, and the stored 131 (0x83) counts those as well as the
  // padding.
  PackRandData(b, 127, false);
  EXPECT_EQ(b.size(), 128u);
  EXPECT_EQ(b[0], 128);
  b.clear();
  PackRandData(b, 128, false);
  EXPECT_EQ(b.size(), 131u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), (Bytes{0xFF, 0x00, 0x83}));
  b.clear();
  PackRandData(b, 128, true);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), (Bytes{0xFF, 0x83, 0x00}));

  Bytes v4(100, 0), v6(100, 0), name(100, 0);
  v4[0] = 1;
  v6[0] = 4;
  name[0] = 3;
  name[1] = 10;
  // The draw is random, so the range is tested 200 times. A domain of length 10 gives 10 + 4 = 14
  // as the base, and a draw of 0 to 31 makes that 14 to 45.
  for (int i = 0; i < 200; ++i) {
    const size_t a = GetDataLength(v4), c = GetDataLength(v6), d = GetDataLength(name);
    EXPECT_TRUE(a >= 7 && a <= 38) << a;
    EXPECT_TRUE(c >= 19 && c <= 50) << c;
    EXPECT_TRUE(d >= 14 && d <= 45) << d;
  }
  // Short input caps the result: seven bytes give 7 whatever the draw, and a lone type byte gives
  // 1.
  EXPECT_EQ(GetDataLength(std::span(v4).first(7)), 7u);
  EXPECT_EQ(GetDataLength(std::span(v4).first(1)), 1u);
}

TEST(SSRProtocol, ConnectionIdsCountUp) {
  AuthData auth;
  auto first = auth.Next(), second = auth.Next();
  EXPECT_GE(first.ConnectionID, 1u);
  EXPECT_LE(first.ConnectionID, 0x1000000u);
  EXPECT_EQ(second.ConnectionID, first.ConnectionID + 1);
  EXPECT_EQ(second.ClientID, first.ClientID);
}

// How writes are cut into frames, as the server decodes them.
TEST(SSRProtocol, FramesOfAWrite) {
  struct Case {
    std::string protocol;
    size_t write;
    std::vector<size_t> frames;  // the data of the frames after the head's
  };
  for (const Case& k : {Case{"auth_sha1_v4", 20000, {8100, 8100, 3800}},
                        Case{"auth_aes128_md5", 20000, {8100, 8100, 3800}},
                        Case{"auth_chain_a", 6000, {2800, 2800, 400}},
                        Case{"auth_chain_b", 6000, {2800, 2800, 400}}}) {
    SCOPED_TRACE(k.protocol);
    ServerOptions o;
    o.protocol = k.protocol;
    Pair p = Connect(o);
    ASSERT_TRUE(p.server);
    // Connect has already sent the target as a write of its own, so the head frame is done and
    // this write consists of ordinary frames: 20000 = 8100 + 8100 + 3800.
    const Bytes data = Pattern(k.write);
    ASSERT_FALSE(p.client->Write(data).err);
    Bytes got(k.write);
    ASSERT_FALSE(net::ReadFull(*p.server, got).err);
    EXPECT_EQ(got, data);
    std::lock_guard lock(p.seen->mu);
    const bool chain = k.protocol.rfind("auth_chain", 0) == 0;
    size_t first = 0;
    // The decoder counts auth_chain's 36-byte header as a frame without data, which shifts the
    // data frames by one: five entries are expected for auth_chain and four for the others.
    if (chain) {
      ASSERT_GE(p.seen->frame_wire.size(), 1u);
      EXPECT_EQ(p.seen->frame_wire[0], 36u);  // the header, the first frame right behind it
      first = 1;
    }
    ASSERT_EQ(p.seen->frame_data.size(), first + 1 + k.frames.size());
    EXPECT_EQ(p.seen->frame_data[first], 7u);  // the target alone
    if (k.protocol == "auth_aes128_md5") {
      // The first frame is 31 bytes of head, R of padding, the 7 target bytes and a 4-byte MAC. A
      // frame shorter than 42 would wrap to a huge R and fail the check below.
      const size_t r = p.seen->frame_wire[0] - 42;  // 7 + R + 35
      EXPECT_LT(r, 1024u);
    }
    for (size_t i = 0; i < k.frames.size(); ++i)
      EXPECT_EQ(p.seen->frame_data[first + 1 + i], k.frames[i]) << i;
  }
}

// auth_aes128's padding: none for 1451 bytes, below 451 for 1000, below 1411 for 1500; none in
// a write that the layers' overhead (obfs 5 + protocol 9) brings to 32768 or more.
TEST(SSRProtocol, AES128Padding) {
  ServerOptions o;
  o.protocol = "auth_aes128_sha1";
  o.obfs = "tls1.2_ticket_auth";
  Pair p = Connect(o);
  ASSERT_TRUE(p.server);
  auto send = [&](size_t n) {
    const Bytes data = Pattern(n);
    EXPECT_FALSE(p.client->Write(data).err);
    // Reading all of it back ensures that the frames are in Seen before padding() looks at them.
    Bytes got(n);
    EXPECT_FALSE(net::ReadFull(*p.server, got).err);
  };
  auto padding = [&](size_t from) {
    std::vector<size_t> out;
    std::lock_guard lock(p.seen->mu);
    for (size_t i = from; i < p.seen->frame_wire.size(); ++i) {
      const size_t wire = p.seen->frame_wire[i], data = p.seen->frame_data[i];
      // A frame costs 9 bytes besides data and padding in the short form and 11 in the long one. R
      // = 127 gives 136 and R = 128 gives 139, so 139 tells the forms apart.
      out.push_back(wire - data - (wire - data >= 139 ? 11 : 9));
    }
    return out;
  };
  auto count = [&] {
    std::lock_guard lock(p.seen->mu);
    return p.seen->frame_wire.size();
  };
  for (int i = 0; i < 5; ++i) {
    size_t at = count();
    send(1451);
    EXPECT_EQ(padding(at), std::vector<size_t>{0});
    at = count();
    send(1000);
    EXPECT_LT(padding(at).at(0), 451u);
    at = count();
    send(1500);
    EXPECT_LT(padding(at).at(0), 1411u);
  }
  size_t at = count();
  // 32754 + 14 is exactly 32768, where padding stops; 32753 is one byte below. The second check
  // sums over all frames, so one frame that draws no padding does not fail it.
  send(32754);
  for (size_t r : padding(at)) EXPECT_EQ(r, 0u);
  at = count();
  send(32753);
  size_t padded = 0;
  for (size_t r : padding(at)) padded += r;
  EXPECT_GT(padded, 0u);
}

TEST(SSRProtocol, TamperedServerFrames) {
  struct Case {
    std::string protocol;
    Error want;
    bool short_first = false;
  };
  for (const Case& k :
       {Case{"auth_sha1_v4", ErrAuthSHA1v4Adler32}, Case{"auth_aes128_md5", ErrAuthAES128Checksum},
        Case{"auth_aes128_sha1", ErrAuthAES128Checksum}, Case{"auth_chain_a", ErrAuthChainChecksum},
        Case{"auth_chain_b", ErrAuthChainChecksum},
        Case{"auth_chain_a", ErrAuthChainLength, true}}) {
    SCOPED_TRACE(k.protocol);
    ServerOptions o;
    o.protocol = k.protocol;
    o.tamper = !k.short_first;
    o.short_first_frame = k.short_first;
    Pair p = Connect(o);
    ASSERT_TRUE(p.server);
    // Each write is below the frame limit and becomes one frame, so the tampered second frame is
    // the one that carries "two".
    ASSERT_FALSE(p.server->Write(torvane::testing::Bytes("one")).err);
    ASSERT_FALSE(p.server->Write(torvane::testing::Bytes("two")).err);
    // Without the deadline a client that misses the damage would block here for good; with it the
    // loop ends in a timeout, which is not the wanted error.
    p.client->SetReadDeadline(After(std::chrono::seconds(10)));
    Bytes got;
    Error err;
    for (;;) {
      uint8_t buf[16];
      auto r = p.client->Read(buf);
      // The bytes are kept before the error is looked at, as one read may bring both.
      got.insert(got.end(), buf, buf + r.n);
      if (r.err) {
        err = r.err;
        break;
      }
    }
    EXPECT_TRUE(Is(err, k.want)) << err.Text();
    if (!k.short_first) EXPECT_EQ(torvane::testing::Text(got), "one");
  }
}

// A frame cut by the end of a read waits for the rest, without data and without an error.
TEST(SSRProtocol, PartialFramesWait) {
  for (std::string name : {"auth_sha1_v4", "auth_aes128_md5"}) {
    SCOPED_TRACE(name);
    ServerOptions o;
    o.protocol = name;
    const Bytes key = ssr::testing::KeyOf(o);
    auto proto = PickProtocol(name, {key, 0, ""});
    ASSERT_TRUE(proto.ok());
    // The empty IV is enough because the codec uses it only to check a client's first frame, and
    // here it only encodes.
    ssr::testing::ServerCodec server(o, key, {}, std::make_shared<Seen>());
    Bytes frame = server.Encode(torvane::testing::Bytes("hello frames"));
    // Twelve bytes of data are padded with 130, so the frame is 12 + 130 + 11 = 153 bytes. Nine
    // bytes cover the length and its check but not the body. Only the rest is appended later, so
    // Decode has to leave these nine in place.
    Bytes decoded, undecoded(frame.begin(), frame.begin() + 9);
    EXPECT_FALSE((*proto)->Decode(decoded, undecoded));
    EXPECT_TRUE(decoded.empty());
    undecoded.insert(undecoded.end(), frame.begin() + 9, frame.end());
    EXPECT_FALSE((*proto)->Decode(decoded, undecoded));
    EXPECT_EQ(torvane::testing::Text(decoded), "hello frames");
    EXPECT_TRUE(undecoded.empty());
  }
}

TEST(SSRProtocol, AuthChainDatagramsAndSizeLists) {
  const Bytes key(16, 9);
  auto proto = PickProtocol("auth_chain_a", {key, 0, ""});
  ASSERT_TRUE(proto.ok());
  // Nine bytes whose computed padding does not fit: refused, not read out of bounds.
  for (int attempt = 0; attempt < 50; ++attempt) {
    Bytes p = ssr::testing::RandomBytes(9);
    // Of nine bytes the last is the MAC and the seven before it seed the generator, which leaves
    // one byte for data and padding together. R = 0 leaves one byte of data, R = 1 none, and a
    // larger R cannot fit.
    auto md5 = tools::HmacMD5(key, std::span(p).subspan(1, 7));
    tools::XorShift128Plus g;
    g.InitFromBin(md5);
    const size_t r = g.Next() % 127;
    // A correct MAC byte gets the datagram past the checksum, so that the length check is what
    // decides.
    p[8] = tools::HmacMD5(key, std::span(p).first(8))[0];
    auto got = (*proto)->DecodePacket(p);
    if (r > 1) {
      EXPECT_TRUE(Is(got.error(), ErrAuthChainLength));
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->size(), 1 - r);
    }
  }
  Bytes short_one(8, 1);
  EXPECT_TRUE(Is((*proto)->DecodePacket(short_one).error(), ErrAuthChainLength));
  Bytes bad_mac(20, 1);
  EXPECT_TRUE(Is((*proto)->DecodePacket(bad_mac).error(), ErrAuthChainChecksum));

  std::vector<int> a1, a2, b1, b2, c1, c2;
  // Both ends build these lists for themselves from the key. If equal keys gave different lists,
  // client and server would disagree on where auth_chain_b's frames end.
  InitDataSize(key, a1, a2);
  InitDataSize(key, b1, b2);
  InitDataSize(Bytes(16, 10), c1, c2);
  EXPECT_EQ(a1, b1);
  EXPECT_EQ(a2, b2);
  EXPECT_NE(a1, c1);
  EXPECT_GE(a1.size(), 4u);
  EXPECT_LE(a1.size(), 11u);
  EXPECT_GE(a2.size(), 8u);
  EXPECT_LE(a2.size(), 23u);
  EXPECT_TRUE(std::is_sorted(a1.begin(), a1.end()));

  // auth_chain_a pads nothing above 1440 bytes, auth_chain_b nothing from 1440 on.
  tools::XorShift128Plus g;
  const uint8_t hash[16] = {1};
  EXPECT_EQ(AuthChainARandLength(1441, hash, g), 0);
  EXPECT_EQ(AuthChainBRandLength(1440, hash, g, a1, a2, 4), 0);
  for (int len : {0, 100, 500, 1000, 1400}) {
    EXPECT_LT(AuthChainARandLength(len, hash, g), 1021);
    EXPECT_GE(AuthChainBRandLength(len, hash, g, a1, a2, 4), 0);
  }
  // Without size lists (a protocol used before its connection made them) nothing is padded.
  for (int len : {0, 100, 1400}) EXPECT_EQ(AuthChainBRandLength(len, hash, g, {}, {}, 4), 0);
}

}  // namespace
}  // namespace torvane::transport::ssr::protocol::protocol_test
