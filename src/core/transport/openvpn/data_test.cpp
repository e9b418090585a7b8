/*
 * Checks the data channel against fixed reference vectors and against itself, with a client and a
 * server built from one key block whose directions mirror each other. Besides round trips it pins
 * the packet layout, the exact error texts, the edges of the replay window and the last usable
 * packet id. The LZO tests feed in both hand-written payloads and ones compressed by the library.
 * Decrypt works in place, so tests that need a sealed packet again open a copy or rebuild it.
 */
#include "core/transport/openvpn/data.h"

#include <gtest/gtest.h>

#include <lzo/lzo1x.h>

#include "core/transport/openvpn/pipe_test.h"
#include "core/transport/openvpn/vectors_test.h"

namespace torvane::transport::openvpn::data_test {
namespace {

using testing::Hex;
using testing::ToHex;

// The material of the reference key block, for one side: the client's, or the server's (its
// directions swapped).
KeyMaterial Material(size_t len, bool server = false) {
  // The block is cut into four 64-byte slots: send cipher, send HMAC, receive cipher, receive
  // HMAC. A cipher key takes only the first len bytes of its slot, while the HMAC keys are taken
  // whole and New uses as much as the digest needs.
  const Bytes b = Hex(vectors::kKeyBlock);
  auto at = [&](size_t off, size_t n) {
    return Bytes(b.begin() + static_cast<ptrdiff_t>(off), b.begin() + static_cast<ptrdiff_t>(off + n));
  };
  KeyMaterial m{at(0, len), at(64, 64), at(128, len), at(192, 64)};
  if (server) {
    std::swap(m.SendCipherKey, m.RecvCipherKey);
    std::swap(m.SendHMACKey, m.RecvHMACKey);
  }
  return m;
}

// A failed creation is recorded with its error text and gives a null pointer, which the callers
// here use without a check.
DataChannelPtr Channel(const std::string& cipher, const std::string& auth, size_t len,
                       uint32_t peer_id = kNoPeerID, bool server = false) {
  auto d = DataChannel::New(Material(len, server), cipher, auth, peer_id);
  EXPECT_TRUE(d.ok()) << d.error().Text();
  return d.ok() ? *d : nullptr;
}

// A fresh channel for each vector keeps the replay windows apart, so vectors may share a packet
// id.
TEST(OpenVPNData, OpensTheReferencePackets) {
  for (const auto& v : vectors::kDataPackets) {
    auto d = Channel(v.cipher, v.auth, v.key_length);
    Bytes packet = Hex(v.packet);
    auto plain = d->Decrypt(packet);
    ASSERT_TRUE(plain.ok()) << v.cipher << ": " << plain.error().Text();
    EXPECT_EQ(ToHex(*plain), vectors::kPlainIPPacket) << v.cipher;
    // The same packet again is a replay.
    Bytes again = Hex(v.packet);
    EXPECT_TRUE(d->Decrypt(again).error().Text().starts_with("openvpn replayed data packet id"));
  }
}

TEST(OpenVPNData, SealsWhatThePeerOpens) {
  const Bytes plain = Hex(vectors::kPlainIPPacket);
  struct Case {
    const char* cipher;
    const char* auth;
    size_t len;
  } cases[] = {{"AES-128-GCM", "SHA256", 16}, {"AES-192-GCM", "SHA1", 24},
               {"AES-256-GCM", "MD5", 32},    {"CHACHA20-POLY1305", "SHA256", 32},
               {"AES-128-CBC", "SHA1", 16},   {"AES-192-CBC", "SHA384", 24},
               {"AES-256-CBC", "SHA512", 32}, {"AES-256-CBC", "MD5", 32}};
  for (const auto& c : cases) {
    for (uint32_t peer : {kNoPeerID, 1u}) {
      auto client = Channel(c.cipher, c.auth, c.len, peer);
      // The server is made without a peer id in both rounds, yet opens P_DATA_V2 packets too,
      // because Decrypt reads the header form from the packet.
      auto server = Channel(c.cipher, c.auth, c.len, kNoPeerID, true);
      Bytes sealed;
      // Three packets on one pair use the ids 1 to 3, which shows that the contexts work again
      // after the first packet and that sealed can be reused.
      for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(client->Encrypt(plain, sealed));
        // Opening the copy leaves sealed intact for the header checks after the loop.
        Bytes copy = sealed;
        auto opened = server->Decrypt(copy);
        ASSERT_TRUE(opened.ok()) << c.cipher << " " << opened.error().Text();
        EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain);
      }
      // Headers: 0x30 alone without a peer id; 0x48 and the 24-bit id with one.
      EXPECT_EQ(sealed[0], peer == kNoPeerID ? 0x30 : 0x48);
      if (peer != kNoPeerID) EXPECT_EQ(ToHex(ByteView(sealed).first(4)), "48000001");
    }
  }
  // AEAD packets are the reference's byte for byte (the server's first packet, id 1, peer id 3).
  auto aead = Channel("AES-128-GCM", "SHA256", 16, 3, true);
  Bytes sealed;
  ASSERT_FALSE(aead->Encrypt(plain, sealed));
  // An exact comparison is possible because an AEAD packet has no random part; a CBC packet
  // carries a random IV and differs each time.
  EXPECT_EQ(ToHex(sealed), vectors::kDataPackets[0].packet);
}

TEST(OpenVPNData, CBCLayoutAndPadding) {
  auto d = Channel("AES-256-CBC", "SHA256", 32);
  Bytes out;
  // 12 bytes: 16 - (12 + 4) % 16 = 16 bytes of padding, 32 bytes of ciphertext.
  ASSERT_FALSE(d->Encrypt(Bytes(12, 1), out));
  // Header 1, HMAC-SHA256 32, IV 16, then two blocks of ciphertext.
  EXPECT_EQ(out.size(), 1u + 32 + 16 + 32);
  // 11 bytes and the id make 15, so one byte of padding fills a single block.
  ASSERT_FALSE(d->Encrypt(Bytes(11, 1), out));
  EXPECT_EQ(out.size(), 1u + 32 + 16 + 16);
}

TEST(OpenVPNData, RefusesMalformedPackets) {
  auto gcm = Channel("AES-128-GCM", "SHA256", 16);
  auto cbc = Channel("AES-128-CBC", "SHA1", 16);
  struct Case {
    DataChannel* d;
    Bytes packet;
    const char* error;
  } cases[] = {
      {gcm.get(), {}, "empty openvpn data packet"},
      {gcm.get(), {0x48, 0, 0}, "openvpn P_DATA_V2 packet missing peer id"},
      {gcm.get(), {0x20, 1, 2, 3}, "not an openvpn data packet: P_CONTROL_V1"},
      {gcm.get(), Bytes(4 + 20, 0x48), "openvpn data packet too short"},
      {gcm.get(), Bytes(1 + 20, 0x30), "openvpn data packet too short"},
      {cbc.get(), Bytes(1 + 20 + 31, 0x30), "openvpn CBC data packet too short"},
  };
  for (auto& c : cases) EXPECT_EQ(c.d->Decrypt(c.packet).error().Text(), c.error) << c.error;

  // A CBC packet with a wrong HMAC fails before any decryption and leaves the window alone.
  auto server = Channel("AES-128-CBC", "SHA1", 16, kNoPeerID, true);
  Bytes sealed;
  ASSERT_FALSE(server->Encrypt(Bytes(20, 7), sealed));
  Bytes forged = sealed;
  // Byte 5 lies inside the HMAC, which fills bytes 1 to 20 after the one-byte header.
  forged[5] ^= 1;
  EXPECT_EQ(cbc->Decrypt(forged).error().Text(), "openvpn CBC data packet HMAC authentication failed");
  // The genuine packet has the same id as the forged one, so it opens only if the failure did not
  // mark that id.
  EXPECT_TRUE(cbc->Decrypt(sealed).ok());
  // An AEAD packet with one bit changed does not open, and its id stays unused.
  auto gserver = Channel("AES-128-GCM", "SHA256", 16, 9, true);
  ASSERT_FALSE(gserver->Encrypt(Bytes(20, 7), sealed));
  forged = sealed;
  // The last byte is ciphertext, so it is the tag check that fails.
  forged.back() ^= 1;
  EXPECT_FALSE(gcm->Decrypt(forged).ok());
  EXPECT_TRUE(gcm->Decrypt(sealed).ok());
}

// Walks the window by id alone, without sealing. After 100 the lowest id in reach is 37 (100 -
// 63), so 36 is refused unseen and 37 passes once. After 300 the same edge lies at 237. The order
// of the steps matters, since each accepted id changes the window.
TEST(OpenVPNData, ReplayWindow) {
  auto d = Channel("AES-128-GCM", "SHA256", 16);
  struct Step {
    uint32_t id;
    bool ok;
  } steps[] = {{1, true},   {3, true},   {2, true},  {2, false}, {100, true},
               {36, false}, {37, true},  {37, false}, {99, true}, {300, true},
               {237, true}, {236, false}};
  for (const auto& s : steps) EXPECT_EQ(!d->AcceptPacketID(s.id), s.ok) << s.id;
  EXPECT_EQ(d->AcceptPacketID(300).Text(), "openvpn replayed data packet id 300");
}

TEST(OpenVPNData, PacketIDsNeverWrap) {
  auto d = Channel("AES-256-GCM", "SHA256", 32);
  Bytes out;
  ASSERT_FALSE(d->Encrypt(Bytes(4), out));
  // Without a peer id the header is one byte, so the packet id is in bytes 1 to 4.
  EXPECT_EQ(ToHex(ByteView(out).subspan(1, 4)), "00000001");
  // One below the maximum: the next packet takes 0xFFFFFFFF, the last id allowed, and the one
  // after it must fail.
  d->SetSendPacketIDForTest(0xFFFFFFFEu);
  ASSERT_FALSE(d->Encrypt(Bytes(4), out));
  EXPECT_EQ(ToHex(ByteView(out).subspan(1, 4)), "ffffffff");
  EXPECT_TRUE(Is(d->Encrypt(Bytes(4), out), ErrPacketIDExhausted));
  EXPECT_EQ(ErrPacketIDExhausted.Text(), "openvpn packet id exhausted");
}

// The cases follow the order of the checks in New. The cipher is judged before the auth setting,
// so the auth error needs a cipher that is accepted, and the HMAC key length is looked at last.
TEST(OpenVPNData, CreationErrors) {
  KeyMaterial m = Material(16);
  EXPECT_EQ(DataChannel::New(m, "BF-CBC", "SHA1", kNoPeerID).error().Text(),
            "create send cipher: unsupported openvpn cipher \"BF-CBC\"");
  EXPECT_EQ(DataChannel::New(m, "AES-128-CBC", "SHA224", kNoPeerID).error().Text(),
            "unsupported openvpn auth \"SHA224\"");
  KeyMaterial shorter = m;
  // One byte less than the 8 an implicit IV needs. Only the receive key is cut, so both directions
  // must be checked.
  shorter.RecvHMACKey.resize(7);
  EXPECT_EQ(DataChannel::New(shorter, "AES-128-GCM", "", kNoPeerID).error().Text(),
            "openvpn implicit IV keys are too short");
  // One byte less than SHA1's 20.
  shorter.RecvHMACKey.resize(19);
  EXPECT_EQ(DataChannel::New(shorter, "AES-128-CBC", "SHA1", kNoPeerID).error().Text(),
            "openvpn HMAC keys are too short");
}

TEST(OpenVPNLZO, Framing) {
  EXPECT_EQ(ToHex(LZOFrame(Hex("4500"))), "fa4500");
  EXPECT_EQ(LZODecompress({}).error().Text(), "lzo decompression failed");
  // A marker that is neither 0xFA nor 0x66 is refused.
  EXPECT_EQ(LZODecompress(Hex("00")).error().Text(), "lzo decompression failed");
  EXPECT_TRUE(LZODecompress(Hex("fa"))->empty());
  EXPECT_EQ(ToHex(*LZODecompress(Hex("fa4500"))), "4500");
  EXPECT_TRUE(LZODecompress(Hex("66"))->empty());
  // The right marker, but the bytes after it are no valid LZO stream.
  EXPECT_EQ(LZODecompress(Hex("66ffffffff")).error().Text(), "lzo decompression failed");

  // Compressed by the library itself: a compressible packet comes back whole; more than 65535
  // bytes of output is refused.
  ASSERT_EQ(lzo_init(), LZO_E_OK);
  auto compress = [](const Bytes& in) {
    // LZO can enlarge data that does not compress, by up to a sixteenth plus 67 bytes; the last
    // byte is for the marker.
    Bytes out(in.size() + in.size() / 16 + 64 + 3 + 1);
    Bytes work(LZO1X_1_MEM_COMPRESS);
    lzo_uint n = 0;
    // Writes from the second byte on, leaving the first free for the marker, and so the final size
    // is n + 1.
    lzo1x_1_compress(in.data(), in.size(), out.data() + 1, &n, work.data());
    out[0] = 0x66;
    out.resize(n + 1);
    return out;
  };
  Bytes packet(1400, 'a');
  packet[0] = 0x45;
  Bytes z = compress(packet);
  EXPECT_LT(z.size(), 200u);
  EXPECT_EQ(*LZODecompress(z), packet);
  // 70000 bytes do not fit the 65535-byte output buffer, so the decoder stops with an error and no
  // shortened packet is returned.
  EXPECT_EQ(LZODecompress(compress(Bytes(70000, 'b'))).error().Text(), "lzo decompression failed");
}

}  // namespace
}  // namespace torvane::transport::openvpn::data_test
