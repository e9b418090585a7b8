/*
 * Pins the byte layout of the key method 2 records, the texts sent with them and the key
 * derivation. Expected bytes are written out as hex or sizes, so a change to the wire form shows
 * up here even if writer and reader still agree with each other. Server records are put together
 * by hand, as the code under test only parses them, and the derivation is compared with a fixed
 * key block from the shared vectors.
 */
#include "core/transport/openvpn/keymethod.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/transport/openvpn/pipe_test.h"
#include "core/transport/openvpn/vectors_test.h"

namespace torvane::transport::openvpn::keymethod_test {
namespace {

using testing::Hex;
using testing::ToHex;

// The hex text must decode to at least N bytes, because the copy takes N without looking at the
// decoded size.
template <size_t N>
std::array<uint8_t, N> Array(const char* hex) {
  Bytes b = Hex(hex);
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), b.data(), N);
  return out;
}

// The fixed part comes to 69 bytes: four zeros, the method byte and 64 bytes of 0xAA for both
// randoms. The tail starts where the options string is expected.
Bytes ServerRecord(uint8_t method, Bytes tail) {
  Bytes r(4, 0);
  r.push_back(method);
  r.insert(r.end(), 64, 0xAA);
  r.insert(r.end(), tail.begin(), tail.end());
  return r;
}

TEST(OpenVPNKeyMethod, Strings) {
  Bytes out;
  AppendOpenVPNString(out, "");
  AppendOpenVPNString(out, "ab");
  EXPECT_EQ(ToHex(out), "0000" "0003616200");
  Bytes big;
  // One byte over the limit: the text is cut to 65534, the NUL makes it 65535, and the length
  // field reads ff ff.
  AppendOpenVPNString(big, std::string(65535, 'x'));
  EXPECT_EQ(big.size(), 2u + 65535);
  EXPECT_EQ(big[0], 0xff);
  EXPECT_EQ(big[1], 0xff);
  EXPECT_EQ(big.back(), 0);
  // A string whose last byte is not zero keeps all of its bytes.
  Bytes odd = Hex("0002" "6162");
  size_t at = 0;
  EXPECT_EQ(*ReadOpenVPNString(odd, &at), "ab");
  EXPECT_EQ(at, 4u);
  at = 0;
  // The length promises 5 bytes and one is there. The read fails, yet the offset stands at 2, past
  // the length field.
  EXPECT_TRUE(Is(ReadOpenVPNString(Hex("0005" "61"), &at).error(), ErrStringTruncated));
  EXPECT_EQ(at, 2u);
}

TEST(OpenVPNKeyMethod, ClientRecordLayout) {
  auto r = NewClientKeyMethod2Record("opts", "peer", "", "pw");
  ASSERT_TRUE(r.ok());
  Bytes b = r->MarshalClient();
  // The strings take 2 bytes of length, the text and a NUL: 7 for "opts", 5 for "pw" and 7 for
  // "peer", but only 2 for the empty username.
  ASSERT_EQ(b.size(), 117u + 7 + 2 + 5 + 7);
  EXPECT_EQ(ToHex(ByteView(b).first(5)), "0000000002");
  EXPECT_EQ(ToHex(ByteView(b).subspan(117)),
            "00056f70747300" "0000" "0003707700" "000570656572" "00");
  // An array still all zero would mean that the random fill never reached the record itself.
  EXPECT_NE(r->Sources.Client.PreMaster, decltype(r->Sources.Client.PreMaster){});
}

TEST(OpenVPNKeyMethod, ServerRecord) {
  // 68 is one byte below the fixed part, the longest input that the size check turns away.
  EXPECT_EQ(ParseServerKeyMethod2Record(Bytes(68)).error().Text(), "key method 2 packet too short");
  Bytes bad = ServerRecord(2, Hex("0000"));
  bad[1] = 1;
  EXPECT_EQ(ParseServerKeyMethod2Record(bad).error().Text(), "invalid key method 2 prefix");
  EXPECT_EQ(ParseServerKeyMethod2Record(ServerRecord(1, {})).error().Text(),
            "unsupported key method 1");
  // All 69 fixed bytes are present but no options string follows, so the failure carries the text
  // "truncated" that asks for more input.
  EXPECT_EQ(ParseServerKeyMethod2Record(ServerRecord(2, {})).error().Text(),
            "read options: openvpn string truncated");
  // Two more zero bytes: an empty options string, the rest missing and empty.
  size_t used = 0;
  auto r = ParseServerKeyMethod2Record(ServerRecord(2, Hex("0000")), &used);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Options, "");
  EXPECT_EQ(used, 71u);
  EXPECT_EQ(r->Sources.Server.Random1[0], 0xAA);
  // The high four bits of the method byte are ignored; the bytes after the record are left.
  Bytes next = ServerRecord(0x12, Hex("00037879" "00" "0000" "0000" "0000"));
  // The record before these four bytes is 69 + 5 + 2 + 2 + 2 = 80 long, and used must stop there.
  next.insert(next.end(), {'P', 'U', 'S', 'H'});
  r = ParseServerKeyMethod2Record(next, &used);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Options, "xy");
  EXPECT_EQ(used, next.size() - 4);
  // Without the last strings, a push reply behind the record reads as a string cut short.
  Bytes short_tail = ServerRecord(2, Hex("0000"));
  // "PU" reads as the length 0x5055, or 20565, with only three bytes behind it, so the username
  // fails and the record ends after the options at 71.
  short_tail.insert(short_tail.end(), {'P', 'U', 'S', 'H', '_'});
  r = ParseServerKeyMethod2Record(short_tail, &used);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(used, 71u);
}

TEST(OpenVPNKeyMethod, OptionsAndPeerInfo) {
  EXPECT_EQ(InstallScriptOptionsString("udp", "AES-256-GCM", "SHA256", "no"),
            "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-256-GCM,auth "
            "SHA256,keysize 256,key-method 2,tls-client");
  EXPECT_EQ(InstallScriptOptionsString("tcp", "AES-128-CBC", "SHA1", "yes"),
            "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto TCPv4_CLIENT,comp-lzo,cipher "
            "AES-128-CBC,auth SHA1,keysize 128,key-method 2,tls-client");
  // A cipher outside the three wide names gets keysize 128, and an empty compression setting acts
  // like "no".
  EXPECT_EQ(InstallScriptOptionsString("udp", "AES-192-GCM", "SHA256", ""),
            "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-192-GCM,auth "
            "SHA256,keysize 128,key-method 2,tls-client");
  EXPECT_EQ(InstallScriptPeerInfo("yes", "CHACHA20-POLY1305"),
            "IV_VER=vostrel-openvpn\nIV_PROTO=6\nIV_LZO=1\nIV_CIPHERS=CHACHA20-POLY1305\n");
  EXPECT_EQ(InstallScriptPeerInfo("no", "AES-128-GCM"),
            "IV_VER=vostrel-openvpn\nIV_PROTO=6\nIV_CIPHERS=AES-128-GCM\n");
}

TEST(OpenVPNKeyMethod, DerivesAsTheReference) {
  KeySource2 s;
  s.Client.PreMaster = Array<48>(vectors::kPreMaster);
  s.Client.Random1 = Array<32>(vectors::kClientRandom1);
  s.Client.Random2 = Array<32>(vectors::kClientRandom2);
  s.Server.Random1 = Array<32>(vectors::kServerRandom1);
  s.Server.Random2 = Array<32>(vectors::kServerRandom2);
  const SessionID c = Array<8>(vectors::kClientSession), v = Array<8>(vectors::kServerSession);
  const Bytes block = Hex(vectors::kKeyBlock);
  // The key length only decides how much of each cipher slot is taken, so one expected block
  // serves all three sizes and the HMAC keys stay the same.
  for (size_t len : {16, 24, 32}) {
    auto m = DeriveClientKeyMaterial(len, s, c, v);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->SendCipherKey, Bytes(block.begin(), block.begin() + len));
    EXPECT_EQ(m->SendHMACKey, Bytes(block.begin() + 64, block.begin() + 128));
    EXPECT_EQ(m->RecvCipherKey, Bytes(block.begin() + 128, block.begin() + 128 + len));
    EXPECT_EQ(m->RecvHMACKey, Bytes(block.begin() + 192, block.end()));
  }
  // The length is checked before the PRF runs, so this fails whatever the sources hold.
  EXPECT_EQ(DeriveClientKeyMaterial(20, s, c, v).error().Text(),
            "unsupported data cipher key length 20");
}

}  // namespace
}  // namespace torvane::transport::openvpn::keymethod_test
