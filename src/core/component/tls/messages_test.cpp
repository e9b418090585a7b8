// The hello builder and the shapes, the fingerprint names, the parsers of hostile messages,
// the record layer's limits and the certificate inflation.
#include "core/component/tls/messages.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <set>

#include "core/component/tls/constants.h"
#include "core/component/tls/crypto.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/mlkem.h"
#include "core/component/tls/record.h"

namespace torvane::tls::messages_test {
namespace {

// The decoded hello as the tests compare it. Everything here is copied out, so it outlives the
// bytes it came from, and GREASE values stay as sent. `size` counts the whole message, handshake
// header included.
struct ParsedHello {
  std::vector<uint16_t> suites, ext_order, groups, shares, versions;
  std::vector<std::string> alpn;
  size_t size = 0;
};

// Reads a built hello back with WireReader, SplitMessage, ParseExtensions and ParseU16List, so
// builder and parsers check each other. The views point into `raw`, which is why a temporary from
// Build may be passed directly: it lives until the call has returned its copies.
ParsedHello Parse(const Bytes& raw) {
  ParsedHello p;
  p.size = raw.size();
  uint8_t type;
  ByteView body;
  EXPECT_TRUE(SplitMessage(raw, type, body));
  WireReader r(body), suites, exts;
  ByteView random, sid, comp;
  uint16_t v;
  // The reads follow the wire order, and each one moves `r` on, so they can't be swapped. The
  // closing Empty() makes bytes left over after the extensions a failure.
  EXPECT_TRUE(r.U16(v) && r.Take(32, random) && r.PrefixedBytes(1, sid) && r.Prefixed(2, suites) &&
              r.PrefixedBytes(1, comp) && r.Prefixed(2, exts) && r.Empty());
  while (suites.U16(v)) p.suites.push_back(v);
  std::vector<Extension> list;
  EXPECT_TRUE(ParseExtensions(exts.Rest(), list));
  for (const auto& e : list) {
    p.ext_order.push_back(e.type);
    WireReader x(e.data), in;
    if (e.type == ext::kSupportedGroups) ParseU16List(e.data, p.groups);
    // An entry is a group, then a key with a 2-byte length. The key is read only to step over it;
    // the group alone is kept.
    if (e.type == ext::kKeyShare && x.Prefixed(2, in)) {
      ByteView k;
      while (in.U16(v) && in.PrefixedBytes(2, k)) p.shares.push_back(v);
    }
    // In a ClientHello this list has a 1-byte length, unlike the 2-byte lengths of the groups,
    // shares and ALPN lists.
    if (e.type == ext::kSupportedVersions && x.Prefixed(1, in))
      while (in.U16(v)) p.versions.push_back(v);
    if (e.type == ext::kALPN && x.Prefixed(2, in)) {
      ByteView a;
      while (in.PrefixedBytes(1, a)) p.alpn.emplace_back(a.begin(), a.end());
    }
  }
  return p;
}

// Makes the keys, then the hello, and returns only its bytes. The keys are appended to the
// caller's `shares`, so a test can inspect them afterwards; pass an empty vector for each hello.
Bytes Build(const HelloLayout& layout, std::vector<KeyShare>& shares,
            std::string name = "example.com") {
  // The GREASE entry has no key to generate, so `shares` holds real keys only and its indexes run
  // one behind the parsed share list when a shape starts with GREASE.
  for (uint16_t g : layout.key_share_groups)
    if (g != kGrease && KeyShare::Supported(g)) shares.push_back(*KeyShare::Generate(g));
  // Fresh params on each call let PrepareHello fix new GREASE values and a new order for every
  // hello. Reusing them would keep both, as a retry wants.
  HelloParams p;
  PrepareHello(layout, p);
  p.server_name = std::move(name);
  p.alpn = layout.alpn;
  p.shares = &shares;
  return BuildClientHello(layout, p).raw;
}

TEST(HelloShapes, ChromeCarriesGreaseShufflesAndKeepsItsLists) {
  std::vector<KeyShare> shares;
  HelloLayout layout = HelloLayoutFor(GetFingerprint("chrome").first);
  ParsedHello a = Parse(Build(layout, shares));
  // The comparison below cuts off the first and last extension, so there must be something left
  // between them.
  ASSERT_GE(a.ext_order.size(), 3u);
  EXPECT_TRUE(IsGrease(a.suites.front()));
  EXPECT_TRUE(IsGrease(a.ext_order.front()));
  EXPECT_TRUE(IsGrease(a.ext_order.back()));
  // The two GREASE extensions need different types, because ParseExtensions refuses a block in
  // which a type repeats.
  EXPECT_NE(a.ext_order.front(), a.ext_order.back());
  EXPECT_TRUE(IsGrease(a.groups.front()));
  EXPECT_TRUE(IsGrease(a.shares.front()));
  EXPECT_EQ(a.shares.front(), a.groups.front());  // the GREASE share is of the GREASE group
  EXPECT_TRUE(IsGrease(a.versions.front()));
  EXPECT_EQ(a.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  // The same set of extensions every time, in another order most of the time.
  bool reordered = false;
  for (int i = 0; i < 8 && !reordered; ++i) {
    std::vector<KeyShare> s2;
    ParsedHello b = Parse(Build(layout, s2));
    // The ends are left out because their GREASE values belong to one hello. A multiset ignores
    // the order but would still show an extension that is missing or added.
    EXPECT_EQ(std::multiset<uint16_t>(a.ext_order.begin() + 1, a.ext_order.end() - 1),
              std::multiset<uint16_t>(b.ext_order.begin() + 1, b.ext_order.end() - 1));
    reordered = a.ext_order != b.ext_order;
  }
  EXPECT_TRUE(reordered);
}

TEST(HelloShapes, PaddingFollowsTheBoringRule) {
  // A hello of 256 to 511 bytes is padded to 512; the old Chrome shapes list padding.
  HelloLayout layout = HelloLayoutFor(GetFingerprint("edge").first);
  // The names are 9 and 128 characters long, which moves the unpadded size by 119 bytes between
  // the two rounds.
  for (std::string name : {std::string("a.example"), std::string(120, 'b') + ".example"}) {
    std::vector<KeyShare> shares;
    ParsedHello p = Parse(Build(layout, shares, name));
    const bool padded =
        std::find(p.ext_order.begin(), p.ext_order.end(), ext::kPadding) != p.ext_order.end();
    // `size` includes the 4-byte handshake header, so the 256 to 511 range and the 512 target are
    // measured on the whole message.
    if (padded)
      EXPECT_EQ(p.size, 512u);
    else
      EXPECT_TRUE(p.size < 256 || p.size >= 512) << p.size;
  }
}

TEST(HelloShapes, SafariAndFirefoxOrderIsFixedAndPlainHelloHasNoGrease) {
  for (const char* name : {"firefox", "safari"}) {
    HelloLayout layout = HelloLayoutFor(GetFingerprint(name).first);
    std::vector<KeyShare> s1, s2;
    ParsedHello a = Parse(Build(layout, s1)), b = Parse(Build(layout, s2));
    // GREASE values may differ between two hellos, so each is replaced in place by the kGrease
    // placeholder. What is left to compare is the position of every extension.
    for (auto* order : {&a.ext_order, &b.ext_order})
      for (uint16_t& v : *order)
        if (IsGrease(v)) v = kGrease;
    EXPECT_EQ(a.ext_order, b.ext_order) << name;
  }
  std::vector<KeyShare> s;
  ParsedHello p = Parse(Build(PlainHello(), s));
  for (uint16_t v : p.suites) EXPECT_FALSE(IsGrease(v));
  for (uint16_t v : p.ext_order) EXPECT_FALSE(IsGrease(v));
  EXPECT_EQ(p.shares, (std::vector<uint16_t>{group::kX25519}));
}

TEST(HelloShapes, ChromeOffersTheHybridShareFirst) {
  std::vector<KeyShare> shares;
  ParsedHello p = Parse(Build(HelloLayoutFor(GetFingerprint("chrome").first), shares));
  // Index 0 is the GREASE share, so the hybrid and X25519 sit at 1 and 2.
  ASSERT_GE(p.shares.size(), 3u);
  EXPECT_EQ(p.shares[1], group::kX25519MLKEM768);
  EXPECT_EQ(p.shares[2], group::kX25519);
  // The hybrid's public value is the 1184-byte ML-KEM key followed by the 32-byte X25519 key, 1216
  // bytes in all.
  EXPECT_EQ(shares.front().Public().size(), 1184u + 32u);
  EXPECT_EQ(shares.front().PrivateBytes().size(), 32u);  // the X25519 half, for REALITY
}

TEST(HelloShapes, HybridShareAgreesWithAnEncapsulatingServer) {
  // The server's side of X25519MLKEM768, made here: encapsulate to the client's ML-KEM key
  // and answer with an X25519 key of its own.
  auto client = KeyShare::Generate(group::kX25519MLKEM768);
  ASSERT_TRUE(client.has_value());
  ByteView pub = client->Public();
  // Fixed input for the encapsulation, in place of random bytes, so its result is the same on
  // every run.
  uint8_t m[32] = {5};
  auto enc = mlkem::Encapsulate(pub.subspan(0, mlkem::kPublicKeySize), m);
  ASSERT_TRUE(enc.has_value());
  auto server_x = KeyShare::Generate(group::kX25519);
  // The order matters: ciphertext first, then the server's X25519 key. The secret is joined the
  // same way below, ML-KEM part before X25519 part.
  Bytes answer = enc->first;
  answer.insert(answer.end(), server_x->Public().begin(), server_x->Public().end());
  auto secret = client->Agree(answer);
  ASSERT_TRUE(secret.ok()) << secret.error().Text();
  Bytes expected = enc->second;
  Bytes classic = *server_x->Agree(pub.subspan(mlkem::kPublicKeySize));
  expected.insert(expected.end(), classic.begin(), classic.end());
  EXPECT_EQ(*secret, expected);
  // An answer one byte short must be refused, not split at the wrong place.
  EXPECT_FALSE(client->Agree(ByteView(answer).subspan(1)).ok());
}

TEST(HelloShapes, RandomizedIsOneShapePerSeedWithTLS13AndNoP256First) {
  auto [profile, found] = GetFingerprint("randomized");
  ASSERT_TRUE(found);
  for (uint64_t seed = 1; seed < 40; ++seed) {
    // Works on a copy so that only the seed changes between rounds, from 1 to 39.
    ClientHelloProfile p = profile;
    p.seed = seed;
    HelloLayout s = HelloLayoutFor(p);
    EXPECT_TRUE(std::find(s.versions.begin(), s.versions.end(), kVersionTLS13) != s.versions.end());
    EXPECT_NE(s.key_share_groups.front(), group::kP256);
    EXPECT_EQ(HelloLayoutFor(p).extensions, s.extensions);  // the seed fixes the shape
  }
}

TEST(HelloShapes, WebsocketAndNoPQPatches) {
  // A shape with ALPN ["h2", "http/1.1"] keeps its place for the extension, with http/1.1 only.
  HelloLayout chrome = HelloLayoutFor(GetFingerprint("chrome").first);
  // The patch edits the layout in place, so it gets a copy and `chrome` stays as the reference for
  // the comparisons.
  HelloLayout ws = chrome;
  ASSERT_FALSE(BuildWebsocketHandshakeState(ws));
  EXPECT_EQ(ws.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(ws.extensions, chrome.extensions);
  std::vector<KeyShare> shares;
  EXPECT_EQ(Parse(Build(ws, shares)).alpn, std::vector<std::string>{"http/1.1"});
  // A shape without ALPN gets it last.
  HelloLayout none = PlainHello();
  std::erase(none.extensions, ext::kALPN);
  ASSERT_FALSE(BuildWebsocketHandshakeState(none));
  EXPECT_EQ(none.extensions.back(), ext::kALPN);
  // Removing the hybrid keeps the other groups in order; without it nothing changes.
  HelloLayout pq = chrome;
  ASSERT_FALSE(BuildRemovedX25519MLKEM768HandshakeState(pq));
  EXPECT_EQ(pq.groups,
            (std::vector<uint16_t>{kGrease, group::kX25519, group::kP256, group::kP384}));
  // The hybrid has to leave both lists: a client may not send a share for a group it does not list
  // as supported.
  EXPECT_EQ(pq.key_share_groups, (std::vector<uint16_t>{kGrease, group::kX25519}));
  HelloLayout again = pq;
  ASSERT_FALSE(BuildRemovedX25519MLKEM768HandshakeState(again));
  EXPECT_EQ(again.groups, pq.groups);
}

TEST(Fingerprints, NamesAndTheirProfiles) {
  // Adding or removing a fingerprint name means changing this count.
  EXPECT_EQ(FingerprintNames().size(), 18u);
  EXPECT_FALSE(GetFingerprint("").second);
  EXPECT_FALSE(GetFingerprint("none").second);
  EXPECT_FALSE(GetFingerprint("Chrome").second);  // names are case-sensitive
  EXPECT_EQ(GetFingerprint("chrome120").first.client, "Chrome");
  auto r1 = GetFingerprint("random"), r2 = GetFingerprint("random");
  ASSERT_TRUE(r1.second);
  // The pick behind "random" must stay the same from one call to the next.
  EXPECT_EQ(r1.first.client, r2.first.client);
  EXPECT_TRUE(std::set<std::string>({"Chrome", "Safari", "iOS", "Firefox"}).count(r1.first.client));
  // Same shapes under two names.
  EXPECT_EQ(HelloLayoutFor(GetFingerprint("firefox").first).extensions,
            HelloLayoutFor(GetFingerprint("firefox120").first).extensions);
  EXPECT_EQ(HelloLayoutFor(GetFingerprint("safari").first).cipher_suites,
            HelloLayoutFor(GetFingerprint("safari16").first).cipher_suites);
}

TEST(Messages, HostileLengthsAreRefused) {
  // A ServerHello whose session id claims more than is there, and one with a repeated extension.
  Bytes sh = {3, 3};
  sh.insert(sh.end(), 32, 0x42);
  Bytes truncated = sh;
  truncated.push_back(32);
  EXPECT_FALSE(ParseServerHello(truncated).ok());
  Bytes dup = sh;
  // An empty session id, suite 0x1301, no compression, then 12 bytes of extensions: type 43 twice,
  // each 4 bytes of header and 2 of value. The lengths add up, so the repeat is what gets refused.
  dup.insert(dup.end(), {0, 0x13, 0x01, 0, 0, 12, 0, 43, 0, 2, 3, 4, 0, 43, 0, 2, 3, 4});
  EXPECT_FALSE(ParseServerHello(dup).ok());
  // A certificate list that announces 16 MiB.
  EXPECT_FALSE(ParseCertificateMsg(Bytes{0, 0xff, 0xff, 0xff, 1, 2, 3}).ok());
  // A message whose announced length is not what follows.
  uint8_t type;
  ByteView body;
  EXPECT_FALSE(SplitMessage(Bytes{2, 0, 0, 5, 1, 2}, type, body));
}

TEST(Messages, CompressedCertificatesInflateWithinTheirAnnouncedLength) {
  const std::string plain(3000, 'x');
  auto msg = [&](uint16_t alg, const Bytes& data, uint32_t announced) {
    CompressedCertificateMsg m;
    m.algorithm = alg;
    m.uncompressed_length = announced;
    // `m.data` is a view, so `data` must outlive the call, which it does here because
    // decompression finishes before the lambda returns.
    m.data = data;
    return DecompressCertificate(m, 1 << 20);
  };
  Bytes z(compressBound(plain.size()));
  // `zn` goes in as the buffer's capacity and comes back as the compressed size, which the resize
  // then trims to. `bn` works the same way for Brotli.
  uLongf zn = z.size();
  compress2(z.data(), &zn, reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 9);
  z.resize(zn);
  Bytes b(plain.size() + 64);
  size_t bn = b.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const uint8_t*>(plain.data()), &bn, b.data());
  b.resize(bn);
  Bytes s(ZSTD_compressBound(plain.size()));
  s.resize(ZSTD_compress(s.data(), s.size(), plain.data(), plain.size(), 3));
  // 1, 2 and 3 are the certificate compression codes for zlib, Brotli and zstd.
  for (auto& [alg, data] : std::vector<std::pair<uint16_t, Bytes>>{{1, z}, {2, b}, {3, s}}) {
    SCOPED_TRACE(alg);
    auto ok = msg(alg, data, 3000);
    ASSERT_TRUE(ok.ok()) << ok.error().Text();
    EXPECT_EQ(std::string(ok->begin(), ok->end()), plain);
    EXPECT_FALSE(msg(alg, data, 2999).ok());  // more than announced
    EXPECT_FALSE(msg(alg, data, 3001).ok());  // less than announced
  }
  // An announced length past the limit is refused before anything is allocated for it.
  EXPECT_FALSE(msg(1, z, (1 << 20) + 1).ok());
  EXPECT_FALSE(msg(9, z, 3000).ok());
}

TEST(RecordLayer, LimitsAndAuthentication) {
  RecordLayer rl;
  RecordError fail;
  // A plaintext record over 2^14 bytes.
  Bytes big = {22, 3, 3, 0x40, 0x01};
  // Only the 5 header bytes are fed. Their length, 0x4001, is 16385, one over the limit, so Next
  // must refuse without waiting for the body.
  rl.Feed(big);
  EXPECT_FALSE(rl.Next(fail).ok());
  EXPECT_EQ(fail.alert, AlertCode::RecordOverflow);
  // A protected record that was tampered with.
  const CipherSuite* s = TLS13Suite(suite::kAES128GCMSHA256);
  Bytes secret(32, 7);
  RecordLayer writer, reader;
  writer.SetWriteCipher(RecordCipher::FromSecret(*s, secret));
  reader.SetReadCipher(RecordCipher::FromSecret(*s, secret));
  Bytes out;
  writer.Seal(ContentType::ApplicationData, Bytes(100, 1), out);
  writer.Seal(ContentType::ApplicationData, Bytes(10, 2), out);
  // The last byte belongs to the second record, so the first must still open and only the second
  // may fail.
  out.back() ^= 1;
  reader.Feed(out);
  auto first = reader.Next(fail);
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ(Bytes((*first)->data.begin(), (*first)->data.end()), Bytes(100, 1));
  EXPECT_FALSE(reader.Next(fail).ok());
  EXPECT_EQ(fail.alert, AlertCode::BadRecordMAC);
  // A handshake message announced past the limit.
  std::vector<Bytes> msgs;
  // The header announces 0x100000, or 1048576, bytes and none follow, so the length alone is
  // refused. `fail` still held BadRecordMAC, so the next check shows that this call set it.
  EXPECT_TRUE(rl.AddHandshake(Bytes{11, 0x10, 0, 0}, msgs, fail));
  EXPECT_EQ(fail.alert, AlertCode::RecordOverflow);
}

TEST(RecordLayer, HonoursThePeersRecordSizeLimit) {
  const CipherSuite* s = TLS13Suite(suite::kChaCha20Poly1305SHA256);
  RecordLayer w;
  w.SetWriteCipher(RecordCipher::FromSecret(*s, Bytes(32, 1)));
  w.SetPeerLimit(1025);
  Bytes out;
  w.Seal(ContentType::ApplicationData, Bytes(4096, 0), out);
  // The limit of 1025 counts the inner content type byte, leaving 1024 bytes of data per record,
  // so 4096 bytes take 4 records. Each has a 5-byte header, the data, the type byte and a 16-byte
  // tag: 1046 bytes, 4184 in total.
  EXPECT_EQ(out.size(), 4 * (5 + 1024 + 1 + 16));
}

}  // namespace
}  // namespace torvane::tls::messages_test
