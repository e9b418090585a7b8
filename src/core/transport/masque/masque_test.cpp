// The CONNECT-IP codecs without a network: the TTL and hop-limit rules with the IPv4 checksum,
// the incoming checks, the DATAGRAM and ROUTE_ADVERTISEMENT capsules, the ICMP answer for a
// packet over the datagram room, the URI template rules, the client certificate and the pin.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <ctime>

#include "core/component/tunstack/packet.h"
#include "core/transport/masque/cert.h"
#include "core/transport/masque/packet.h"
#include "core/transport/masque/tunnel.h"

namespace torvane::transport::masque::masque_test {
namespace {

std::vector<uint8_t> IPv4(uint8_t ttl, size_t len = 28) {
  std::vector<uint8_t> p(len, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  p[8] = ttl;
  p[9] = 17;
  const uint8_t src[] = {172, 16, 0, 2}, dst[] = {10, 9, 0, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  // The checksum field is still zero here, as the calculation needs. Once the sum is stored,
  // checking the whole header gives 0, which the tests below use as the sign of a valid header.
  const uint16_t sum = tunstack::Checksum(std::span(p).first(20));
  p[10] = static_cast<uint8_t>(sum >> 8);
  p[11] = static_cast<uint8_t>(sum);
  return p;
}

// A UDP packet from fd00:: to fd00::1. The default 48 bytes are the 40-byte header and 8 of
// payload; IPv6 has no header checksum to fill in.
std::vector<uint8_t> IPv6(uint8_t hops, size_t len = 48) {
  std::vector<uint8_t> p(len, 0);
  p[0] = 0x60;
  p[5] = static_cast<uint8_t>(len - 40);
  p[6] = 17;
  p[7] = hops;
  p[8] = 0xfd;
  p[24] = 0xfd;
  p[39] = 1;
  return p;
}

TEST(MasquePacket, OutgoingTTLAndHopLimit) {
  auto v4 = IPv4(64);
  // An Error converts to true when something failed, so ASSERT_FALSE means success here and in the
  // tests below.
  ASSERT_FALSE(PrepareOutgoing(v4));
  EXPECT_EQ(v4[8], 63);
  // The TTL is part of the summed header, so lowering it from 64 to 63 without updating the
  // checksum would leave a nonzero result.
  EXPECT_EQ(tunstack::Checksum(std::span(v4).first(20)), 0) << "header checksum";
  auto v6 = IPv6(64);
  ASSERT_FALSE(PrepareOutgoing(v6));
  EXPECT_EQ(v6[7], 63);

  // An empty outgoing packet is accepted without an error, whereas CheckIncoming refuses one.
  std::vector<uint8_t> empty;
  EXPECT_FALSE(PrepareOutgoing(empty));
  // Each refusal sits right at a limit: TTL 1 would drop to 0, 19 and 39 bytes are one short of
  // the IPv4 and IPv6 headers, and the first byte 0x50 carries version 5 in its high four bits.
  struct Case {
    std::vector<uint8_t> packet;
    const char* text;
  } cases[] = {
      {IPv4(1), "connect-ip: datagram TTL too small: 1"},
      {IPv4(0), "connect-ip: datagram TTL too small: 0"},
      {std::vector<uint8_t>(19, 0x45), "connect-ip: IPv4 packet too short"},
      {IPv6(1), "connect-ip: datagram Hop Limit too small: 1"},
      {std::vector<uint8_t>(39, 0x60), "connect-ip: IPv6 packet too short"},
      {std::vector<uint8_t>(40, 0x50), "connect-ip: unknown IP versions: 5"},
  };
  for (auto& c : cases) {
    // The copy catches a function that lowers the TTL or touches the checksum before it has
    // decided to refuse.
    const auto before = c.packet;
    EXPECT_EQ(PrepareOutgoing(c.packet).Text(), c.text);
    EXPECT_EQ(c.packet, before) << "a refused packet is left as it was: " << c.text;
  }
}

TEST(MasquePacket, IncomingChecks) {
  EXPECT_FALSE(CheckIncoming(IPv4(64)));
  // A hop limit of 1 is fine on arrival, though PrepareOutgoing refuses it: only the sending side
  // spends a hop.
  EXPECT_FALSE(CheckIncoming(IPv6(1)));
  EXPECT_EQ(CheckIncoming({}).Text(), "connect-ip: empty packet");
  EXPECT_EQ(CheckIncoming(std::vector<uint8_t>(19, 0x45)).Text(),
            "connect-ip: malformed datagram: too short");
  EXPECT_EQ(CheckIncoming(std::vector<uint8_t>(39, 0x60)).Text(),
            "connect-ip: malformed datagram: too short");
  EXPECT_EQ(CheckIncoming(std::vector<uint8_t>(40, 0x00)).Text(),
            "connect-ip: unknown IP versions: 0");
}

TEST(MasquePacket, Capsules) {
  Bytes c;
  AppendDatagramCapsule(c, IPv4(64, 100));
  // One type byte, two length bytes and the 100-byte packet. Lengths above 63 do not fit a
  // one-byte QUIC variable-length integer, so 100 is written as 0x40 0x64, where the top bits 01
  // mark the two-byte form.
  ASSERT_EQ(c.size(), 103u);
  EXPECT_EQ(c[0], 0x00);
  EXPECT_EQ(c[1], 0x40);
  EXPECT_EQ(c[2], 0x64);
  EXPECT_EQ(std::vector<uint8_t>(c.begin() + 3, c.end()), IPv4(64, 100));

  const Bytes r = FullRouteAdvertisement();
  // The length 44 is one IPv4 range of 1 + 4 + 4 + 1 = 10 bytes plus one IPv6 range of 1 + 16 + 16
  // + 1 = 34. Each range holds the version, the first address, the last address and the protocol,
  // where 0 stands for all protocols.
  Bytes want = {0x03, 44, 4, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 6};
  want.insert(want.end(), 16, 0x00);
  want.insert(want.end(), 16, 0xff);
  want.push_back(0);
  EXPECT_EQ(r, want);
}

TEST(MasquePacket, TooBigAnswers) {
  auto v4 = IPv4(64, 1400);
  auto icmp = BuildTooBig(v4, 1200);
  // The answer is 576 bytes in all: a 20-byte IP header, 8 bytes of ICMP header and the first 548
  // bytes of the refused packet.
  ASSERT_EQ(icmp.size(), 20u + 8 + 548);
  EXPECT_EQ(tunstack::Checksum(std::span(icmp).first(20)), 0);
  // The ICMP checksum for IPv4 covers only the message, so a plain sum from byte 20 is enough. The
  // ICMPv6 one also covers the addresses, which is why the second half of the test goes through
  // TransportChecksum.
  EXPECT_EQ(tunstack::Checksum(std::span(icmp).subspan(20)), 0);
  EXPECT_EQ(icmp[9], 1);
  // Type 3 with code 4 says that fragmentation was needed but not allowed; the usable size, 1200,
  // is in the last two bytes of the ICMP header.
  EXPECT_EQ(icmp[20], 3);
  EXPECT_EQ(icmp[21], 4);
  EXPECT_EQ(icmp[26] << 8 | icmp[27], 1200);
  // The addresses are swapped, so the answer goes back to the sender and appears to come from the
  // destination it tried to reach.
  EXPECT_TRUE(std::equal(icmp.begin() + 12, icmp.begin() + 16, v4.begin() + 16));
  EXPECT_TRUE(std::equal(icmp.begin() + 16, icmp.begin() + 20, v4.begin() + 12));
  auto parsed = tunstack::Parse(icmp);
  ASSERT_TRUE(parsed);

  auto v6 = IPv6(64, 1500);
  auto icmp6 = BuildTooBig(v6, 1280);
  // The quote is cut so that the whole answer is 1280 bytes, the smallest MTU an IPv6 link may
  // have: 40 + 8 + 1232 of the original 1500.
  ASSERT_EQ(icmp6.size(), 1280u);
  EXPECT_EQ(icmp6[6], 58);
  EXPECT_EQ(icmp6[40], 2);
  auto p6 = tunstack::Parse(icmp6);
  ASSERT_TRUE(p6);
  EXPECT_EQ(tunstack::TransportChecksum(icmp6, *p6), 0);
  // Ten bytes cannot hold an IPv4 header, so there is no sender to answer and the result is empty.
  EXPECT_TRUE(BuildTooBig(std::vector<uint8_t>(10, 0x45), 1200).empty());
}

// The accepted rows show that the default port 443 is added to authority but not to host, that an
// explicit port is kept in both, and that a query stays part of path.
TEST(MasqueURI, TemplatesAndAuthorities) {
  struct Case {
    const char* uri;
    const char* error;  // nullptr: parses
    const char* host;
    const char* authority;
    const char* path;
  } cases[] = {
      {"https://masque.test/", nullptr, "masque.test", "masque.test:443", "/"},
      {"https://masque.test:8443/connect?x=1", nullptr, "masque.test:8443", "masque.test:8443",
       "/connect?x=1"},
      {"https://[fd00::1]:9/", nullptr, "[fd00::1]:9", "[fd00::1]:9", "/"},
      {"https://masque.test/.well-known/masque/ip/{target}/{ipproto}/",
       "connect-ip: IP flow forwarding not supported"},
      {"https://masque.test/{", "connect-ip: invalid URI template: https://masque.test/{"},
      {"https://masque.test/}", "connect-ip: invalid URI template: https://masque.test/}"},
      {"https://masque.test/{}", "connect-ip: invalid URI template: https://masque.test/{}"},
      {"no uri at all", nullptr},
  };
  // Rows come in three sorts. With an error the text must match exactly; with a host the parts are
  // compared; with neither, parsing must fail but only the prefix is checked, so the rest of the
  // message is free to change. Members a row leaves out are null.
  for (const auto& c : cases) {
    auto t = ParseConnectIpURI(c.uri);
    if (c.error) {
      EXPECT_EQ(t.ok() ? "" : t.error().Text(), c.error) << c.uri;
    } else if (c.host) {
      ASSERT_TRUE(t.ok()) << c.uri << ": " << t.error().Text();
      EXPECT_EQ(t->host, c.host);
      EXPECT_EQ(t->authority, c.authority);
      EXPECT_EQ(t->path, c.path);
    } else {
      ASSERT_FALSE(t.ok()) << c.uri;
      EXPECT_TRUE(t.error().Text().starts_with("connect-ip: failed to parse URI: "))
          << t.error().Text();
    }
  }
}

// Each call makes a new random key, so two calls give keys that do not match; the pin tests rely
// on that.
std::shared_ptr<EVP_PKEY> NewKey(const char* curve = "P-256") {
  return std::shared_ptr<EVP_PKEY>(EVP_EC_gen(curve), EVP_PKEY_free);
}

tls::X509Ptr CertOf(const std::shared_ptr<EVP_PKEY>& key) {
  auto der = GenerateCert(key);
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions work only in functions that
  // return void.
  EXPECT_TRUE(der.ok());
  return tls::ParseX509(der->front());
}

TEST(MasqueCert, ShortLivedAndSelfSigned) {
  // The two curves take different branches of DigestFor, so signing is tried with both SHA-256 and
  // SHA-384.
  for (const char* curve : {"P-256", "P-384"}) {
    auto key = NewKey(curve);
    tls::X509Ptr c = CertOf(key);
    ASSERT_TRUE(c);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(c.get())), 0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(c.get())), 0);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(c.get()), key.get()), 1);
    // Verifying with the certificate's own key shows that it is self-signed.
    EXPECT_EQ(X509_verify(c.get(), key.get()), 1);
    int days = 0, secs = 0;
    // The difference comes back split into days and seconds, here 1 and 0. Comparing the two ends
    // with each other keeps the test independent of the clock.
    ASSERT_EQ(
        ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c.get()), X509_get0_notAfter(c.get())), 1);
    EXPECT_EQ(days * 86400 + secs, 86400);
  }
  std::shared_ptr<EVP_PKEY> rsa(EVP_RSA_gen(2048), EVP_PKEY_free);
  EXPECT_FALSE(GenerateCert(rsa).ok());
  // The pinned key is a good one, so the failure can only come from the client's RSA key.
  EXPECT_TRUE(PrepareTlsConfig(rsa, NewKey(), "x", false)
                  .error()
                  .Text()
                  .starts_with("failed to generate cert: "));
}

TEST(MasqueCert, PinnedKey) {
  auto pinned = NewKey();
  std::vector<tls::X509Ptr> good;
  good.push_back(CertOf(pinned));
  EXPECT_FALSE(VerifyPinnedKey(good, pinned.get()));

  std::vector<tls::X509Ptr> other;
  other.push_back(CertOf(NewKey()));
  EXPECT_EQ(VerifyPinnedKey(other, pinned.get()).Text(),
            "x509: no valid chains built: remote endpoint has a different public key than what "
            "we trust");
  // Every certificate presented must carry the key.
  good.push_back(CertOf(NewKey()));
  // The chain now holds one matching and one foreign certificate; a check that stopped at the
  // first match would wrongly pass it.
  EXPECT_TRUE(VerifyPinnedKey(good, pinned.get()));

  // The client's key differs from the pinned one, as the two have separate roles: one signs the
  // client's certificate, the other is expected from the server.
  auto cfg = PrepareTlsConfig(NewKey(), pinned, "masque.test", false);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)->server_name, "masque.test");
  EXPECT_EQ((*cfg)->next_protos, std::vector<std::string>{"h3"});
  EXPECT_TRUE((*cfg)->insecure_skip_verify);
  ASSERT_TRUE((*cfg)->certificate);
  ASSERT_TRUE((*cfg)->verify_peer);
  // Calls the installed function on a foreign chain, which proves that it really compares against
  // the pinned key and is not merely set.
  EXPECT_TRUE((*cfg)->verify_peer(other));
  auto skip = PrepareTlsConfig(NewKey(), pinned, "masque.test", true);
  ASSERT_TRUE(skip.ok());
  EXPECT_FALSE((*skip)->verify_peer);
}

TEST(MasqueCert, KeyParsing) {
  auto key = NewKey();
  // The first call only returns the length; the second fills the buffer through p, which it moves
  // to the end.
  int n = i2d_PrivateKey(key.get(), nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(n));
  uint8_t* p = der.data();
  i2d_PrivateKey(key.get(), &p);
  auto parsed = ParseECPrivateKey(der);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_EQ(EVP_PKEY_eq(parsed->get(), key.get()), 1);
  // A single extra byte after a valid key is enough for a refusal.
  der.push_back(0);
  EXPECT_FALSE(ParseECPrivateKey(der).ok());

  n = i2d_PUBKEY(key.get(), nullptr);
  std::vector<uint8_t> spki(static_cast<size_t>(n));
  // p was left at the end of the private key's buffer and must point at the new one before it is
  // used again.
  p = spki.data();
  i2d_PUBKEY(key.get(), &p);
  auto pub = ParsePKIXPublicKey(spki);
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(IsECDSA(pub->get()));
  EXPECT_FALSE(ParsePKIXPublicKey(std::vector<uint8_t>{1, 2, 3}).ok());
}

}  // namespace
}  // namespace torvane::transport::masque::masque_test
