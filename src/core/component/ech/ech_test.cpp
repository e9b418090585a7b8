// Encrypted Client Hello through the engine: our client against our server (accepted, turned
// down with retry configs, a wrong key, after a HelloRetryRequest, GREASE, the browser hello
// shapes), both directions against BoringSSL's bssl-tool, the inner-hello decoding a server
// does on outside input, the client's config sources and the server's key loading with its
// file watcher.
#include "core/component/ech/ech.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/common/net/socket.h"
#include "core/component/ech/keys.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/testpki_test.h"
#include "core/constant/path.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/peer.h"
#include "testing/pem.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/tls/echo_server.h"
#include "testing/wait.h"

namespace torvane::ech::ech_test {
namespace {

using tls::ClientConfig;
using tls::ServerConfig;

// Built on first use and never freed, so one CA lives for the whole process. That matters because
// BothNames keeps a leaf issued by it in a static of its own, and ClientFor trusts its CA
// certificate: two PKIs would make every handshake here fail on the certificate.
const tls::testpki::PKI& EchPki() {
  static const tls::testpki::PKI* pki = new tls::testpki::PKI();
  return *pki;
}

// One server key made here: the ECHConfig, its list and the "ECH KEYS" PEM.
struct TestKey {
  // config is one ECHConfig with its version and length, list is the same bytes behind a two-byte
  // length as a client takes them, and pem carries the private key and the config for a server.
  // All of them describe the same key pair.
  Bytes config, list, private_key;
  std::string pem;
};

// Wraps the body in a PEM block labelled "ECH KEYS". BIO_get_mem_data hands out a pointer into the
// BIO's own buffer, so the text has to be copied into the string before BIO_free.
std::string PemOf(const Bytes& body) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio(b, "ECH KEYS", "", body.data(), static_cast<long>(body.size()));
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// Writes the ECHConfig by hand, so a test can choose an id, a name limit or suites that a real
// generator might not offer. With the defaults and "public.test" the contents take
// 1+2+34+10+1+12+2 = 62 bytes, the config 66 with its version and length, and the list 68. Each
// call draws a fresh key pair, so two calls with the same id give configs that differ in the key.
TestKey MakeKey(uint8_t config_id, const std::string& public_name = "public.test",
                uint8_t max_name_length = 0,
                std::vector<std::pair<uint16_t, uint16_t>> suites = {{1, 1}, {1, 3}}) {
  hpke::KeyPair kp = hpke::GenerateKeyPair();
  tls::WireWriter c;
  c.U16(kECHVersion);
  // Open leaves room for a length that Close fills in once the contents are written. The two are
  // nested, so the suites' length at s has to be closed before the config's own length.
  size_t len = c.Open(2);
  c.U8(config_id);
  c.U16(hpke::kKemX25519);
  c.Prefixed(2, kp.public_key);
  size_t s = c.Open(2);
  for (auto [kdf, aead] : suites) {
    c.U16(kdf);
    c.U16(aead);
  }
  c.Close(s);
  c.U8(max_name_length);
  c.Prefixed(1, testing::Bytes(public_name));
  // The config's extension list, empty: a mandatory extension here would make ChooseConfig pass
  // the config over.
  c.U16(0);
  c.Close(len);
  TestKey k;
  k.config = c.Take();
  tls::WireWriter l;
  l.Prefixed(2, k.config);
  k.list = l.Take();
  k.private_key = kp.private_key;
  tls::WireWriter body;
  // An "ECH KEYS" entry is the private key and then its config, each behind a two-byte length.
  // ServerWith and Generate write the same order.
  body.Prefixed(2, k.private_key);
  body.Prefixed(2, k.config);
  k.pem = PemOf(body.Buffer());
  return k;
}

// One certificate serves both outcomes of a handshake: the client checks it for secret.test when
// the inner hello was accepted and for public.test when it was turned down. Without both names the
// rejection tests would stop at the certificate instead of reaching the retry configs.
const tls::testpki::Issued& BothNames() {
  static const auto* leaf = new tls::testpki::Issued(
      EchPki().Leaf(tls::testpki::KeyType::ECDSA256, "DNS:public.test,DNS:secret.test"));
  return *leaf;
}

// Goes through LoadECHKey with PEM text rather than setting the keys directly, so the loading path
// is exercised by each handshake test that passes keys. With no keys the loader is not called at
// all and ech_keys stays unset, which the tests use both for a server without ECH and as a base to
// load other keys into.
ServerConfig ServerWith(const std::vector<const TestKey*>& keys,
                        const tls::testpki::Issued& leaf = BothNames()) {
  ServerConfig c;
  c.chain = {torvane::testing::CertDer(leaf.cert)};
  c.key = torvane::testing::PrivateKeyOf(leaf.key);
  std::string pems;
  if (!keys.empty()) {
    // One "ECH KEYS" block holds every pair.
    tls::WireWriter body;
    for (const TestKey* k : keys) {
      body.Prefixed(2, k->private_key);
      body.Prefixed(2, k->config);
    }
    EXPECT_FALSE(LoadECHKey(PemOf(body.Buffer()), c));
  }
  return c;
}

// server_name is the inner name, the one that has to stay hidden; the public name comes from the
// config in the list. An empty list means that no real ECH is offered, and then the layout alone
// decides whether a GREASE extension is sent.
ClientConfig ClientFor(const Bytes& list, const tls::HelloLayout& hello = tls::PlainHello()) {
  ClientConfig c;
  c.server_name = "secret.test";
  c.roots = *tls::RootStore::FromPEM(EchPki().CAPem());
  c.hello = hello;
  c.ech_config_list = list;
  return c;
}

// Takes the config by value and moves it into a shared one, so a caller can dial again with its
// own copy. The copy is shallow for shared members: the session cache is a shared_ptr, and that is
// how a ticket from one dial reaches the next.
Result<std::shared_ptr<tls::Conn>> DialTo(uint16_t port, ClientConfig cfg) {
  auto raw = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  if (!raw.ok()) return raw.error();
  (*raw)->SetDeadline(After(seconds(20)));
  // The deadline is set on the raw connection before the handshake, so a peer that hangs ends the
  // test with an error instead of blocking it. If the handshake fails nobody else holds the socket
  // for use, hence the Close here.
  auto c = tls::Client(Background(), *raw, std::make_shared<ClientConfig>(std::move(cfg)));
  if (!c.ok()) (*raw)->Close();
  return c;
}

using torvane::testing::RoundTrip;

TEST(ECHHandshake, AcceptedWithEveryHelloShape) {
  const TestKey key = MakeKey(7, "public.test", 32);
  torvane::testing::TlsEchoServer server(ServerWith({&key}));
  // One server takes all the shapes in turn, and LastState speaks of its latest connection. The
  // round trip therefore comes before the server's state is read: an echo shows that the server
  // has finished this handshake.
  for (std::string shape : {"none", "chrome", "firefox", "safari", "edge", "randomized"}) {
    SCOPED_TRACE(shape);
    tls::HelloLayout layout =
        shape == "none" ? tls::PlainHello() : tls::HelloLayoutFor(tls::GetFingerprint(shape).first);
    auto c = DialTo(server.Port(), ClientFor(key.list, layout));
    ASSERT_TRUE(c.ok()) << c.error().Text() << " / server: " << server.LastError();
    EXPECT_TRUE((*c)->State().ech_accepted);
    EXPECT_EQ(RoundTrip(**c, "inner"), "inner");
    EXPECT_TRUE(server.LastState().ech_accepted);
    // The outer hello names public.test, so seeing secret.test here proves that the server went on
    // with the decrypted inner hello and did not merely report ECH as accepted.
    EXPECT_EQ(server.LastState().server_name, "secret.test");
  }
}

// A HelloRetryRequest makes the client seal a second hello with the HPKE context of the first, and
// the server open it with the context kept in Opened. An AEAD whose sequence number got out of
// step on either side would fail in the P-384 cases and pass in the X25519 one.
TEST(ECHHandshake, AcceptedAfterHelloRetryAndWithEverySuite) {
  struct Case {
    const char* name;
    std::vector<uint16_t> server_groups;
    std::pair<uint16_t, uint16_t> suite;
  };
  const Case cases[] = {
      {"retry for P-384", {tls::group::kP384}, {1, 1}},
      {"AES-256-GCM", {tls::group::kX25519}, {1, 2}},
      {"ChaCha20-Poly1305 after a retry", {tls::group::kP384}, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The config lists just the case's suite, so ChooseConfig has nothing else to fall back to and
    // the handshake can't succeed with another AEAD.
    const TestKey key = MakeKey(3, "public.test", 0, {c.suite});
    ServerConfig sc = ServerWith({&key});
    sc.groups = c.server_groups;
    torvane::testing::TlsEchoServer server(std::move(sc));
    auto conn = DialTo(server.Port(), ClientFor(key.list));
    ASSERT_TRUE(conn.ok()) << conn.error().Text() << " / server: " << server.LastError();
    EXPECT_TRUE((*conn)->State().ech_accepted);
    // The expectation is read off the case itself: the plain hello brings no P-384 key share, so a
    // server that takes just that group has to ask again, while X25519 is served from the first
    // hello.
    EXPECT_EQ((*conn)->State().did_hello_retry, c.server_groups[0] == tls::group::kP384);
    EXPECT_EQ(RoundTrip(**conn, "x"), "x");
    EXPECT_EQ(server.LastState().server_name, "secret.test");
  }
}

// Our server's tickets behind ECH: the second connection resumes in the inner hello, also when
// the server asks again for another group.
TEST(ECHHandshake, ResumesInTheInnerHello) {
  // Each value of retry gets a new ticket sealer, server and session cache, so a ticket from the
  // first round can't make the second one resume. Within a round all three are kept, and the two
  // dials have to differ in nothing but the ticket.
  const TestKey key = MakeKey(5, "public.test", 32);
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry);
    ServerConfig sc = ServerWith({&key});
    sc.session_tickets = std::make_shared<tls::TicketSealer>();
    if (retry) sc.groups = {tls::group::kP384};
    torvane::testing::TlsEchoServer server(std::move(sc));
    ClientConfig cfg =
        ClientFor(key.list, tls::HelloLayoutFor(tls::GetFingerprint("chrome_psk").first));
    cfg.sessions = std::make_shared<tls::SessionCache>();
    // The value doubles as the expectation: the first dial finds an empty cache and does a full
    // handshake, the second finds the ticket the first one left.
    for (bool resumed : {false, true}) {
      auto c = DialTo(server.Port(), cfg);
      ASSERT_TRUE(c.ok()) << c.error().Text() << " / server: " << server.LastError();
      EXPECT_TRUE((*c)->State().ech_accepted);
      EXPECT_EQ((*c)->State().resumed, resumed);
      EXPECT_EQ((*c)->State().did_hello_retry, retry);
      EXPECT_EQ(RoundTrip(**c, "inner"), "inner");  // reads the ticket too
      EXPECT_TRUE(server.LastState().ech_accepted);
      EXPECT_EQ(server.LastState().resumed, resumed);
      // The session is filed under the inner name. Filed under public.test, it would be missed by
      // this lookup, and sites behind the same public name would share one entry.
      EXPECT_TRUE(cfg.sessions->Get("secret.test").has_value());
    }
  }
}

// What an observer sees of a resuming hello behind ECH: a pre_shared_key of the ticket's sizes
// whose identity and binder are not the ticket's.
TEST(ECHHandshake, OuterHelloHidesTheTicket) {
  // Runs the client's handshake without a network: the session is made up and put into the cache,
  // and the first flight is taken from the handshake's actions and parsed as an observer would do.
  const TestKey key = MakeKey(6, "public.test", 32);
  ClientConfig cfg =
      ClientFor(key.list, tls::HelloLayoutFor(tls::GetFingerprint("chrome_psk").first));
  cfg.sessions = std::make_shared<tls::SessionCache>();
  tls::Session session;
  // The suite's hash is SHA-256, which fixes the sizes around it: a PSK of 32 bytes here and a
  // binder of 32 bytes in the check below. With a SHA-384 suite both would be 48.
  session.suite = tls::suite::kAES128GCMSHA256;
  session.psk = Bytes(32, 0x42);
  session.ticket = Bytes(120, 0x5a);
  // Received just now with an hour to live, and with a leaf that is valid for another 3600
  // seconds, the session is unexpired on both counts. A client has to drop an expired ticket, and
  // then there would be no pre_shared_key to look at.
  session.received = tls::WallNow();
  session.lifetime = hours(1);
  session.verified_roots = cfg.roots;  // checked against the roots this client trusts
  session.leaf_not_after = tls::UnixSeconds(tls::WallNow()) + 3600;
  cfg.sessions->Put("secret.test", session);
  tls::ClientHandshake hs(std::make_shared<ClientConfig>(cfg));
  ASSERT_FALSE(hs.Start());
  Bytes outer;
  for (auto& a : hs.TakeActions())
    if (a.kind == tls::Action::Kind::Send) outer = a.data;
  // The first 4 bytes are the handshake header, one for the type and three for the length;
  // ParseClientHello reads the body alone. The same cut recurs wherever raw is used in these
  // tests.
  auto m = tls::ParseClientHello(ByteView(outer).subspan(4));
  ASSERT_TRUE(m.ok()) << m.error().Text();
  ASSERT_TRUE(m->offers_psk);
  // TLS 1.3 requires pre_shared_key to be the last extension, so back() is the one to read. Its
  // data is a list of identities, each with a four-byte ticket age, followed by a list of binders.
  tls::WireReader r(m->extensions.back().data), ids, binders;
  ByteView identity, binder;
  uint32_t age = 0;
  // The Empty checks matter as much as the reads: they prove that there is exactly one identity
  // and one binder, so the real ticket can't be hiding behind the first entry.
  ASSERT_TRUE(r.Prefixed(2, ids) && ids.PrefixedBytes(2, identity) && ids.U32(age) && ids.Empty());
  ASSERT_TRUE(r.Prefixed(2, binders) && binders.PrefixedBytes(1, binder) && binders.Empty());
  EXPECT_EQ(identity.size(), session.ticket.size());
  EXPECT_EQ(binder.size(), 32u);
  // Sixteen bytes of the ticket are enough to look for. They are all 0x5a, and a random identity
  // or the sealed payload holds such a run with a chance of about 2^-128 per position.
  EXPECT_EQ(
      std::search(outer.begin(), outer.end(), session.ticket.begin(), session.ticket.begin() + 16),
      outer.end());
  EXPECT_EQ(m->server_name, "public.test");
}

// A server that cannot open the payload answers the outer hello: the client checks the
// certificate for the public name, fails with the rejection and hands over the retry configs,
// with which a second connection is accepted.
TEST(ECHHandshake, RejectedWithRetryConfigsThatThenWork) {
  // The two bad configs fail in different places. The stale one has id 4, which matches no served
  // key, so none is tried; the wrong one has the served id 9, so the server does try its key and
  // the AEAD refuses the payload. Both have to end in the same rejection.
  const TestKey served = MakeKey(9);
  const TestKey stale = MakeKey(4);
  TestKey wrong_key = MakeKey(9);  // the served config id with another key
  struct Case {
    const char* name;
    const Bytes* list;
    std::vector<uint16_t> groups;
  };
  // The third case moves the rejection into a HelloRetryRequest: the client learns there that its
  // inner hello was not taken, and still has to finish the handshake with the outer one before it
  // may report anything.
  const Case cases[] = {
      {"another config id", &stale.list, {tls::group::kX25519}},
      {"the config id with another key", &wrong_key.list, {tls::group::kX25519}},
      {"turned down in the retry request", &stale.list, {tls::group::kP384}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig sc = ServerWith({&served});
    sc.groups = c.groups;
    torvane::testing::TlsEchoServer server(std::move(sc));
    ClientConfig cfg = ClientFor(*c.list);
    Bytes retry;
    bool called = false;
    cfg.on_ech_rejected = [&](ByteView r) {
      called = true;
      retry.assign(r.begin(), r.end());
    };
    auto conn = DialTo(server.Port(), cfg);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Text(), "tls: server rejected ECH");
    ASSERT_TRUE(called);
    // The server puts its one retry config into a list of its own making, which has to equal
    // served.list byte for byte, ready to be used as a client's ech_config_list.
    EXPECT_EQ(retry, served.list);
    // The client returns as soon as it has sent its alert, and the server may read that alert a
    // moment later, so the server's error has to be waited for.
    ASSERT_TRUE(testing::Eventually([&] { return !server.LastError().empty(); }));
    EXPECT_EQ(server.LastError(), "remote error: tls: encrypted client hello required");

    auto again = DialTo(server.Port(), ClientFor(retry));
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_TRUE((*again)->State().ech_accepted);
    EXPECT_EQ(RoundTrip(**again, "retried"), "retried");
  }
}

// The leaf names secret.test alone. On a rejection the client has to check for the public name, so
// a certificate for the inner name doesn't count. The callback must stay silent: retry configs
// from a server that has not proved the public name could steer the client to somebody else's key.
TEST(ECHHandshake, RejectionNeedsACertificateForThePublicName) {
  const TestKey served = MakeKey(1), stale = MakeKey(2);
  torvane::testing::TlsEchoServer server(
      ServerWith({&served}, EchPki().Leaf(tls::testpki::KeyType::ECDSA256, "DNS:secret.test")));
  bool called = false;
  ClientConfig cfg = ClientFor(stale.list);
  cfg.on_ech_rejected = [&](ByteView) { called = true; };
  auto conn = DialTo(server.Port(), cfg);
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().Text().find("tls: failed to verify certificate"), std::string::npos)
      << conn.error().Text();
  EXPECT_FALSE(called);
}

TEST(ECHHandshake, ServerWithoutKeysAndGrease) {
  const TestKey key = MakeKey(5);
  {
    // A server without ECH keys answers the outer hello and sends no retry configs.
    torvane::testing::TlsEchoServer server(ServerWith({}));
    ClientConfig cfg = ClientFor(key.list);
    // Optional, to tell two outcomes apart: a callback that never ran leaves it unset, while a
    // rejection without retry configs sets it to empty bytes.
    std::optional<Bytes> retry;
    cfg.on_ech_rejected = [&](ByteView r) { retry = Bytes(r.begin(), r.end()); };
    auto conn = DialTo(server.Port(), cfg);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Text(), "tls: server rejected ECH");
    ASSERT_TRUE(retry);
    EXPECT_TRUE(retry->empty());
  }
  {
    // GREASE from a browser shape: a server with keys cannot open it, answers the outer hello
    // with retry configs, and the client, which offered no real ECH, ignores them.
    torvane::testing::TlsEchoServer server(ServerWith({&key}));
    ClientConfig cfg = ClientFor({}, tls::HelloLayoutFor(tls::GetFingerprint("chrome").first));
    auto conn = DialTo(server.Port(), cfg);
    ASSERT_TRUE(conn.ok()) << conn.error().Text() << " / server: " << server.LastError();
    EXPECT_FALSE((*conn)->State().ech_accepted);
    EXPECT_EQ(RoundTrip(**conn, "grease"), "grease");
    // Without real ECH the client's only hello carries the true server name in the clear, so the
    // server sees secret.test here although it accepted nothing.
    EXPECT_EQ(server.LastState().server_name, "secret.test");
  }
}

TEST(ECHHandshake, ClientRefusesListsItCannotUse) {
  struct Case {
    const char* name;
    Bytes list;
    std::string error;
  };
  TestKey p256 = MakeKey(1);
  p256.list[6] = 0x00;  // KEM id 0x0010 (P-256)
  p256.list[7] = 0x10;
  // The two kinds of error part at the parser. {0, 5, 1} announces 5 bytes and holds 1, so the
  // list itself is malformed. The suite {1, 0x7f} parses well, but HPKE has no AEAD 0x7f here, so
  // ChooseConfig skips the config and runs out of candidates.
  const Case cases[] = {
      {"not a list", Bytes{0, 5, 1}, "tls: malformed ECHConfigList"},
      {"a KEM we lack", p256.list, "tls: no supported ECH config in the list"},
      {"no suite we have", MakeKey(1, "p", 0, {{1, 0x7f}}).list,
       "tls: no supported ECH config in the list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start fails while it builds the first hello, so no connection is needed. The client must not
    // fall back to a hello without ECH, since that would show the real name.
    tls::ClientHandshake hs(std::make_shared<ClientConfig>(ClientFor(c.list)));
    Error e = hs.Start();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.error);
  }
}

// --- a hostile client against the server's ECH reading ---

// An outer hello whose last extension is the ECH extension with the given data.
tls::ClientHelloBuild HostileOuter(const Bytes& ech_data) {
  tls::ClientHelloBuild h;
  h.random = Bytes(32, 1);
  h.session_id = Bytes(32, 2);
  h.cipher_suites = {tls::suite::kAES128GCMSHA256};
  // A key_share list of 36 bytes: the group in 2, the key length in 2 and 32 bytes of key.
  // Everything but the ECH extension is well formed, so that the errors expected below can be put
  // down to that extension.
  Bytes share = {0, 36, 0, 0x1d, 0, 32};
  share.insert(share.end(), 32, 9);
  h.extensions = {{tls::ext::kServerName, {0, 4, 0, 0, 1, 'p'}},
                  {tls::ext::kSupportedGroups, {0, 2, 0, 0x1d}},
                  {tls::ext::kSignatureAlgorithms, {0, 2, 4, 3}},
                  {tls::ext::kSupportedVersions, {2, 3, 4}},
                  {tls::ext::kKeyShare, share},
                  {tls::ext::kEncryptedClientHello, ech_data}};
  h.Serialize();
  return h;
}

// The outer hello with inner sealed to the key, as a client would build it.
Bytes Sealed(const TestKey& key, const Bytes& inner) {
  // Sealing takes two passes, because the additional data is the outer hello itself. First the
  // hello is built with an all-zero payload and sealed over, then the zeros are overwritten by the
  // ciphertext. The server zeroes the payload again and so gets the same additional data.
  auto config = ParseECHConfig(key.config)->config;
  auto sender = hpke::SetupBaseS(hpke::kAeadAES128GCM, config.PublicKey, Info(config));
  ClientChoice choice{config, hpke::kKdfSHA256, hpke::kAeadAES128GCM};
  // The ciphertext is 16 bytes longer than the inner hello, for the GCM tag: 64 bytes of inner
  // need a payload of 80. The size must be right at this point, as the length fields are part of
  // what gets sealed.
  tls::ClientHelloBuild outer =
      HostileOuter(OuterExtension(choice, sender->enc, inner.size() + 16));
  Bytes sealed = sender->context.Seal(ByteView(outer.raw).subspan(4), inner);
  auto& e = outer.extensions.back().data;
  // The payload is the extension's last field, so it is found by counting back from the end. Its
  // length doesn't change, and after Serialize the hello differs from the additional data in the
  // payload bytes alone.
  std::copy(sealed.begin(), sealed.end(), e.end() - static_cast<ptrdiff_t>(sealed.size()));
  outer.Serialize();
  return outer.raw;
}

TEST(ECHServer, RefusesHostileOuterHellos) {
  const TestKey key = MakeKey(1);
  const auto config = std::make_shared<ServerConfig>(ServerWith({&key}));
  // A sound inner hello without its marker, and one that is only padding.
  tls::ClientHelloBuild inner = HostileOuter({0});
  inner.extensions.pop_back();
  inner.session_id.clear();
  inner.Serialize();
  const Bytes unmarked = EncodeInner(ByteView(inner.raw).subspan(4), 1, 0);
  struct Case {
    const char* name;
    Bytes hello;
    std::string error;
    tls::AlertCode alert;
  };
  // {0, 0, 1} is an outer type followed by a KDF id and then nothing, and {7} is neither outer nor
  // inner. The sealed cases get past HPKE first. Read as an encoded hello, 64 zeros are 40 bytes
  // of empty fields and 24 of padding, so it is the ClientHello parser that refuses them; with
  // 0xff the session id claims 255 bytes and decoding already fails.
  const Case cases[] = {
      {"an inner marker outside", HostileOuter({1}).raw,
       "tls: client sent an inner encrypted_client_hello in its outer hello",
       tls::AlertCode::IllegalParameter},
      {"a cut extension", HostileOuter({0, 0, 1}).raw,
       "tls: malformed encrypted_client_hello extension", tls::AlertCode::DecodeError},
      {"an unknown type", HostileOuter({7}).raw, "tls: malformed encrypted_client_hello extension",
       tls::AlertCode::DecodeError},
      {"an inner hello of zeros", Sealed(key, Bytes(64, 0)), "tls: malformed ClientHello",
       tls::AlertCode::IllegalParameter},
      {"an inner hello of 0xff", Sealed(key, Bytes(64, 0xff)),
       "tls: malformed EncodedClientHelloInner", tls::AlertCode::IllegalParameter},
      {"an inner hello without its marker", Sealed(key, unmarked), "tls: invalid inner ClientHello",
       tls::AlertCode::IllegalParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tls::ServerHandshake hs(config);
    Error e = hs.Receive(c.hello);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.error);
    // Faults in the framing of the outer extension give DecodeError, while an inner hello that
    // opened but is unsound gives IllegalParameter, even where the text speaks of a malformed
    // message.
    EXPECT_EQ(hs.FailAlert(), c.alert);
  }
  // A payload that no key opens is not an error: the outer hello is answered.
  tls::ServerHandshake hs(config);
  // MakeKey(1) draws another key pair under the served config id, so the server tries its key and
  // fails. The inner hello is the one refused above, which shows that its contents can't matter
  // unless the payload opens.
  EXPECT_FALSE(hs.Receive(Sealed(MakeKey(1), unmarked)));
  EXPECT_FALSE(hs.State().ech_accepted);
}

// --- the server's reading of the inner hello ---

tls::ClientHelloMsg OuterWith(const Bytes& raw) {
  auto m = tls::ParseClientHello(ByteView(raw).subspan(4));
  EXPECT_TRUE(m.ok());
  return *m;
}

TEST(ECHDecodeInner, OuterExtensionsAndPaddingRules) {
  // An outer hello with extensions 10, 13, 43 and the ECH extension.
  tls::ClientHelloBuild outer;
  outer.random = Bytes(32, 1);
  outer.session_id = Bytes(32, 2);
  outer.cipher_suites = {0x1301};
  outer.extensions = {{10, {0, 2, 0, 29}}, {13, {0, 2, 4, 3}}, {43, {2, 3, 4}}, {0xfe0d, {0}}};
  outer.Serialize();
  const tls::ClientHelloMsg om = OuterWith(outer.raw);

  // Writes an EncodedClientHelloInner field by field instead of calling EncodeInner, which could
  // not be made to leave a session id or non-zero padding in. The random of nines differs from the
  // outer's ones.
  auto encoded = [](Bytes sid, std::vector<tls::HelloExtension> exts, Bytes pad) {
    tls::WireWriter w;
    w.U16(0x0303);
    w.Append(Bytes(32, 9));
    w.Prefixed(1, sid);
    w.Prefixed(2, Bytes{0x13, 0x01});
    w.Prefixed(1, Bytes{0});
    size_t l = w.Open(2);
    for (auto& e : exts) {
      w.U16(e.type);
      w.Prefixed(2, e.data);
    }
    w.Close(l);
    w.Append(pad);
    return w.Take();
  };
  // The extension's data is a one-byte length and two bytes for each type: {10, 43} becomes 4, 0,
  // 10, 0, 43.
  auto refs = [](std::vector<uint16_t> types) {
    tls::WireWriter w;
    size_t l = w.Open(1);
    for (uint16_t t : types) w.U16(t);
    w.Close(l);
    return tls::HelloExtension{kOuterExtensions, w.Take()};
  };
  struct Case {
    const char* name;
    Bytes in;
    std::string error;  // empty: decodes
  };
  const tls::HelloExtension marker{0xfe0d, {1}};
  // References may skip an outer extension but not go back: 10 then 43 passes over 13 and is fine,
  // 43 then 10 is refused. In the "twice" case both lists would be valid alone, so the repetition
  // is what fails. An empty list is a single zero byte and counts as malformed, and so does a
  // session id, which the encoding has to leave empty.
  const Case cases[] = {
      {"references in order", encoded({}, {marker, refs({10, 43})}, Bytes(7, 0)), ""},
      {"out of order", encoded({}, {refs({43, 10})}, {}), "tls: invalid ech_outer_extensions"},
      {"the ECH extension", encoded({}, {refs({0xfe0d})}, {}), "tls: invalid ech_outer_extensions"},
      {"one that is missing", encoded({}, {refs({51})}, {}), "tls: invalid ech_outer_extensions"},
      {"twice", encoded({}, {refs({10}), refs({13})}, {}), "tls: ech_outer_extensions repeated"},
      {"an empty list", encoded({}, {refs({})}, {}), "tls: malformed EncodedClientHelloInner"},
      {"a session id", encoded({5}, {}, {}), "tls: malformed EncodedClientHelloInner"},
      {"padding not zero", encoded({}, {}, {0, 1}), "tls: malformed EncodedClientHelloInner"},
      {"cut short", Bytes{3, 3, 1}, "tls: malformed EncodedClientHelloInner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = DecodeInner(c.in, om);
    if (!c.error.empty()) {
      ASSERT_FALSE(inner.ok());
      EXPECT_EQ(inner.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(inner.ok()) << inner.error().Text();
    auto m = tls::ParseClientHello(ByteView(*inner).subspan(4));
    ASSERT_TRUE(m.ok());
    // The session id comes from the outer hello, since the encoded form carries none. The server
    // has to echo the id that was sent in the clear.
    EXPECT_EQ(Bytes(m->session_id.begin(), m->session_id.end()), Bytes(32, 2));
    // The marker, then 10 and 43 standing where the reference stood. The seven bytes of padding
    // leave no trace.
    ASSERT_EQ(m->extensions.size(), 3u);
    EXPECT_EQ(m->extensions[1].type, 10);
    EXPECT_EQ(m->extensions[2].type, 43);
    EXPECT_EQ(Bytes(m->extensions[2].data.begin(), m->extensions[2].data.end()), Bytes({2, 3, 4}));
  }
}

// The client's compression: what the server rebuilds is the inner hello byte for byte.
TEST(ECHCompressInner, RefersToTheBestSharedRunAndDecodesBack) {
  const Bytes big(40, 7);
  // Inner and outer share one session id on purpose: DecodeInner takes it from the outer hello, so
  // with different ids the final comparison with inner.raw could not hold.
  auto hello = [](std::vector<tls::HelloExtension> exts) {
    tls::ClientHelloBuild h;
    h.random = Bytes(32, 1);
    h.session_id = Bytes(32, 2);
    h.cipher_suites = {0x1301, 0x1302};
    h.extensions = std::move(exts);
    h.Serialize();
    return h;
  };
  struct Case {
    const char* name;
    std::vector<tls::HelloExtension> inner, outer;
    std::vector<uint16_t> referred;  // empty: nothing compressed
  };
  const Bytes sni{0, 8, 0, 0, 5, 'a', '.', 't', 's', 't'};
  // A reference costs 4 bytes of header, 1 of list length and 2 for each type. Three extensions of
  // 44 bytes shrink from 132 to 11, while two empty ones would grow from 8 to 9 and are left
  // alone. In the second case the outer's order splits the hello into 0x1a02 with 0x1a03, 88
  // bytes, and 0x1a01, 44 bytes, and the longer part wins.
  const Case cases[] = {
      {"a shared run",
       {{0, sni}, {0x1a01, big}, {0x1a02, big}, {0x1a03, big}, {0x1a04, {2}}, {0xfe0d, {1}}},
       {{0, sni}, {0x1a01, big}, {0x1a02, big}, {0x1a03, big}, {0x1a04, {3}}, {0xfe0d, {0, 1}}},
       {0x1a01, 0x1a02, 0x1a03}},
      {"the outer's order breaks it: the longer part",
       {{0x1a02, big}, {0x1a03, big}, {0x1a01, big}},
       {{0x1a01, big}, {0x1a02, big}, {0x1a03, big}},
       {0x1a02, 0x1a03}},
      {"different data or not in the outer",
       {{0x1a01, big}, {0x1a02, Bytes(40, 8)}, {0x1a05, big}},
       {{0x1a01, Bytes(40, 9)}, {0x1a02, big}},
       {}},
      {"never server name, ECH or pre_shared_key",
       {{0, sni}, {0xfe0d, big}, {41, big}},
       {{0, sni}, {0xfe0d, big}, {41, big}},
       {}},
      {"too short to gain", {{0x1a01, {}}, {0x1a02, {}}}, {{0x1a01, {}}, {0x1a02, {}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tls::ClientHelloBuild inner = hello(c.inner), outer = hello(c.outer);
    const Bytes body = CompressInner(inner, outer);
    auto parsed = tls::ParseClientHello(body);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    std::vector<uint16_t> referred;
    for (const auto& e : parsed->extensions) {
      if (e.type != kOuterExtensions) continue;
      // Byte 0 is the length of the list, so the types start at 1 and come in pairs, high byte
      // first.
      for (size_t i = 1; i + 1 < e.data.size(); i += 2)
        referred.push_back(static_cast<uint16_t>(e.data[i] << 8 | e.data[i + 1]));
    }
    EXPECT_EQ(referred, c.referred);
    if (c.referred.empty()) EXPECT_EQ(body, Bytes(inner.raw.begin() + 4, inner.raw.end()));
    // The whole way a hello takes: EncodeInner empties the session id and pads, DecodeInner drops
    // the padding, puts the outer's id back and expands the reference. Comparing with inner.raw,
    // header included, matters because both sides hash the inner hello into the transcript and a
    // single differing byte would break the handshake.
    auto rebuilt = DecodeInner(EncodeInner(body, 0, 32), OuterWith(outer.raw));
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().Text();
    EXPECT_EQ(*rebuilt, inner.raw);
  }
}

TEST(ECHEncodeInner, PadsToTheNameAndToBlocksOf32) {
  // body: version, random, a session id of 32 that the encoding drops, then 20 bytes.
  Bytes body(2 + 32, 3);
  body.push_back(32);
  body.insert(body.end(), 32, 4);
  body.insert(body.end(), 20, 5);
  struct Case {
    size_t name;
    uint8_t max;
    size_t size;
  };
  // 55 bytes once the session id is gone.
  const Case cases[] = {{11, 0, 64}, {11, 40, 96}, {0, 0, 64}, {0, 40, 128}, {60, 40, 64}};
  for (const auto& c : cases) {
    // With a name of 11 and a limit of 40 the name is padded by 29: 55 + 29 = 84, rounded up to
    // 96. Without a name the whole server_name extension is made up for, 40 and 9 bytes of
    // framing: 104, rounded up to 128, where 40 alone would give 95 and end at 96. A name of 60 is
    // over the limit and gets no padding of its own, so 55 goes to 64.
    Bytes e = EncodeInner(body, c.name, c.max);
    EXPECT_EQ(e.size(), c.size) << c.name << " " << int(c.max);
    // Offset 34 follows the version and the random: the session id's length, which has to be zero
    // after encoding.
    EXPECT_EQ(e[34], 0);
  }
}

// --- client config sources and server keys ---

TEST(ECHConfig, OptionTextAndLookup) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The option is strict standard base64. The URL alphabet, missing padding and padding in the
  // middle are all refused, while empty text is accepted.
  for (const Case& c : std::vector<Case>{
           {"AEX+/w==", true}, {"AEX-_w", false}, {"AEX", false}, {"AE=X", false}, {"", true}}) {
    auto d = DecodeConfigOption(c.text);
    EXPECT_EQ(d.ok(), c.ok) << c.text;
    if (!d.ok())
      EXPECT_EQ(d.error().Text().rfind("base64 decode ech config string failed: ", 0), 0u);
  }
  EXPECT_EQ(*DecodeConfigOption("AEX+/w=="), Bytes({0x00, 0x45, 0xfe, 0xff}));

  std::string asked;
  // The lookup is a plain function, so no DNS is needed. It records the name it was asked for and
  // fails for one name, which covers both ways ClientHandle can go.
  auto looked = Config::FromLookup(
      [&](const ContextPtr&, std::string_view name) -> Result<Bytes> {
        asked = std::string(name);
        if (name == "down.test") return Error::New("no ECH config found in DNS records");
        return Bytes{1, 2};
      },
      "");
  ClientConfig cfg;
  cfg.server_name = "site.test";
  // The name to look up comes from the ClientConfig passed in, and the result lands in its
  // ech_config_list. A failed lookup has to surface as an error, since going on without a list
  // would send the name in the clear.
  EXPECT_FALSE(looked->ClientHandle(Background(), cfg));
  EXPECT_EQ(asked, "site.test");
  EXPECT_EQ(cfg.ech_config_list, Bytes({1, 2}));
  cfg.server_name = "down.test";
  Error e = looked->ClientHandle(Background(), cfg);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "resolve ECH config error: no ECH config found in DNS records");
  auto fixed = Config::Fixed({7});
  EXPECT_EQ(*fixed->GetEncryptedClientHelloConfigList(Background(), "any"), Bytes({7}));
}

TEST(ECHKeys, InlineFileOutsideAndReload) {
  testing::TempDir home("ech-home");
  const std::string saved = constant::Path().HomeDir();
  constant::Path().SetHomeDir(home.Path());
  // The home directory is global to the process. The destructor puts it back even when an ASSERT
  // leaves the test early, and it runs before the TempDir declared above it is destroyed, so the
  // setting doesn't point at a removed directory.
  struct Restore {
    std::string dir;
    ~Restore() { constant::Path().SetHomeDir(dir); }
  } restore{saved};
  const TestKey a = MakeKey(1), b = MakeKey(2);
  ServerConfig inline_cfg;
  ASSERT_FALSE(LoadECHKey(a.pem, inline_cfg));
  ASSERT_TRUE(inline_cfg.ech_keys);
  EXPECT_EQ(inline_cfg.ech_keys()->at(0).config.raw, a.config);

  ServerConfig none;
  // Empty text is no error and leaves ech_keys unset, which is different from a function that
  // returns no keys.
  EXPECT_FALSE(LoadECHKey("", none));
  EXPECT_FALSE(none.ech_keys);

  ServerConfig outside;
  // An absolute path out of the home directory is refused. The argument may be PEM text or a path,
  // so the message has to cover both readings; rfind with position 0 checks that the text starts
  // this way.
  Error e = LoadECHKey("/etc/ech.pem", outside);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("parse ECH keys failed, maybe format error:invalid ECH keys pem, or "
                           "path error: ",
                           0),
            0u)
      << e.Text();

  // A config that does not parse is refused at load.
  tls::WireWriter bad;
  bad.Prefixed(2, a.private_key);
  // Version 0xfe0d and a length of 1 that matches, but the contents stop after the config id. The
  // outer framing is sound, so the error has to come from the config parser, and it names the
  // entry counting from 1.
  bad.Prefixed(2, Bytes{0xfe, 0x0d, 0, 1, 7});
  ServerConfig broken;
  e = LoadECHKey(PemOf(bad.Buffer()), broken);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("parse ECH keys: ECH key 1: tls: malformed ECHConfig"), std::string::npos)
      << e.Text();

  const std::string file = home.Write("ech.pem", a.pem);
  // ech_keys is a function that returns the current keys, not a fixed list. That is why the same
  // object can be asked again after each change of the file.
  ServerConfig watched;
  ASSERT_FALSE(LoadECHKey("ech.pem", watched));
  EXPECT_EQ(watched.ech_keys()->at(0).config.raw, a.config);
  { std::ofstream(file, std::ios::trunc) << "half written"; }
  // Nothing visible changes when a reload is refused, so there is no condition to wait for; the
  // pause gives the watcher time to see the half-written file.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(watched.ech_keys()->at(0).config.raw, a.config);  // a failed reload keeps them
  { std::ofstream(file + ".tmp") << b.pem; }
  // The new key is written beside the file and renamed over it, so the watcher can't read it half
  // done. A rename also replaces the file itself, so this passes only if the watcher follows the
  // name.
  std::rename((file + ".tmp").c_str(), file.c_str());
  EXPECT_TRUE(testing::Eventually([&] { return watched.ech_keys()->at(0).config.raw == b.config; },
                                  std::chrono::seconds(10)));
  // The reloaded keys serve handshakes.
  ServerConfig sc = ServerWith({});
  // Copies the function, not the keys, so the server gets whatever the watcher loaded last. A
  // client holding b's list is accepted, which a server still on key a could not do.
  sc.ech_keys = watched.ech_keys;
  torvane::testing::TlsEchoServer server(std::move(sc));
  auto conn = DialTo(server.Port(), ClientFor(b.list));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_TRUE((*conn)->State().ech_accepted);
}

// --- BoringSSL's bssl-tool, both ways ---

struct BsslKey {
  std::string config, list, key;  // file paths
  Bytes list_bytes;
  std::string pem;  // the same key as "ECH KEYS"
};

// Lets bssl-tool make the key and repacks its raw files as "ECH KEYS" for our loader. The file
// names are fixed, so a second call in the same directory overwrites the first key. The config id
// is 11, and the tests below make their stale configs with the same id so that the peer really
// tries its key.
std::optional<BsslKey> Generate(const testing::TempDir& dir, const std::string& public_name) {
  BsslKey k{dir / "ech.config", dir / "ech.list", dir / "ech.key", {}, {}};
  auto r = testing::Run("bssl-tool generate-ech -out-ech-config-list " + k.list +
                        " -out-ech-config " + k.config + " -out-private-key " + k.key +
                        " -public-name " + public_name + " -config-id 11 -max-name-length 32");
  if (r.status != 0) return std::nullopt;
  auto read = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  };
  k.list_bytes = read(k.list);
  tls::WireWriter body;
  body.Prefixed(2, read(k.key));
  body.Prefixed(2, read(k.config));
  k.pem = PemOf(body.Buffer());
  return k;
}

TEST(ECHBoringSSL, OurClientAgainstBsslServer) {
  if (!testing::HaveProgram("bssl-tool"))
    TORVANE_SKIP_WITHOUT_PEER() << "bssl-tool (android-boringssl) missing";
  testing::Peer peer("ech-bssl-server");
  auto key = Generate(peer.Dir(), "public.test");
  ASSERT_TRUE(key);
  const std::string cert = peer.Dir().Write("cert.pem", BothNames().cert);
  const std::string pkey = peer.Dir().Write("key.pem", BothNames().key);
  // stdbuf turns off output buffering. The test polls the peer's output while the server is still
  // running, and text held back in a buffer would not be seen in time. -loop keeps the server up
  // for the connections that follow.
  ASSERT_TRUE(peer.Start([&](uint16_t port) {
    return std::vector<std::string>{
        "stdbuf", "-o0", "bssl-tool", "server", "-accept",     std::to_string(port), "-key", pkey,
        "-cert",  cert,  "-ech-key",  key->key, "-ech-config", key->config,          "-loop"};
  })) << peer.Output();
  for (std::string shape : {"none", "chrome", "firefox"}) {
    SCOPED_TRACE(shape);
    tls::HelloLayout layout =
        shape == "none" ? tls::PlainHello() : tls::HelloLayoutFor(tls::GetFingerprint(shape).first);
    auto c = DialTo(peer.Port(), ClientFor(key->list_bytes, layout));
    ASSERT_TRUE(c.ok()) << c.error().Text() << "\n" << peer.Output();
    EXPECT_TRUE((*c)->State().ech_accepted);
    (*c)->Write(testing::Bytes("from-" + shape + "\n"));
    EXPECT_TRUE(testing::Eventually(
        [&] { return peer.Output().find("from-" + shape) != std::string::npos; }));
    (*c)->Close();
  }
  // Taken before the dial with the stale config further down, which goes to the same peer. After
  // that one, the check that no connection was without ECH could no longer hold.
  const std::string out = peer.Output();
  EXPECT_NE(out.find("Client sent SNI: secret.test"), std::string::npos) << out;
  EXPECT_NE(out.find("Encrypted ClientHello: yes"), std::string::npos) << out;
  EXPECT_EQ(out.find("Encrypted ClientHello: no"), std::string::npos) << out;

  // A server that only takes P-384 asks again: both confirmations (retry request and
  // ServerHello) come from bssl.
  testing::Peer retrying("ech-bssl-server-p384");
  ASSERT_TRUE(retrying.Start([&](uint16_t port) {
    return std::vector<std::string>{
        "stdbuf",      "-o0",       "bssl-tool", "server", "-accept",  std::to_string(port),
        "-key",        pkey,        "-cert",     cert,     "-ech-key", key->key,
        "-ech-config", key->config, "-curves",   "P-384",  "-loop"};
  })) << retrying.Output();
  // The chrome shape compresses its inner hello (the new key share included) both times.
  for (std::string shape : {"none", "chrome"}) {
    SCOPED_TRACE(shape);
    tls::HelloLayout layout =
        shape == "none" ? tls::PlainHello() : tls::HelloLayoutFor(tls::GetFingerprint(shape).first);
    auto c = DialTo(retrying.Port(), ClientFor(key->list_bytes, layout));
    ASSERT_TRUE(c.ok()) << c.error().Text() << "\n" << retrying.Output();
    EXPECT_TRUE((*c)->State().ech_accepted);
    EXPECT_TRUE((*c)->State().did_hello_retry);
    EXPECT_EQ((*c)->State().group, tls::group::kP384);
    (*c)->Close();
  }

  // A stale config: bssl turns it down and sends its config as the retry config.
  const TestKey stale = MakeKey(11, "public.test");
  ClientConfig cfg = ClientFor(stale.list);
  Bytes retry;
  cfg.on_ech_rejected = [&](ByteView r) { retry.assign(r.begin(), r.end()); };
  auto c = DialTo(peer.Port(), cfg);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "tls: server rejected ECH");
  EXPECT_EQ(retry, key->list_bytes);
}

// A ticket from an ECH handshake is offered again in the inner hello; the outer one carries a
// random stand-in, and bssl resumes the inner hello.
TEST(ECHBoringSSL, OurClientResumesBehindECH) {
  if (!testing::HaveProgram("bssl-tool"))
    TORVANE_SKIP_WITHOUT_PEER() << "bssl-tool (android-boringssl) missing";
  testing::Peer peer("ech-bssl-resume");
  auto key = Generate(peer.Dir(), "public.test");
  ASSERT_TRUE(key);
  const std::string cert = peer.Dir().Write("cert.pem", BothNames().cert);
  const std::string pkey = peer.Dir().Write("key.pem", BothNames().key);
  // With -www the server answers a request with a page about the connection, so each dial reads
  // bssl's own view of the handshake instead of searching a log shared by them all.
  ASSERT_TRUE(peer.Start([&](uint16_t port) {
    return std::vector<std::string>{
        "stdbuf",      "-o0",       "bssl-tool", "server", "-accept",  std::to_string(port),
        "-key",        pkey,        "-cert",     cert,     "-ech-key", key->key,
        "-ech-config", key->config, "-loop",     "-www"};
  })) << peer.Output();
  ClientConfig cfg =
      ClientFor(key->list_bytes, tls::HelloLayoutFor(tls::GetFingerprint("chrome_psk").first));
  cfg.sessions = std::make_shared<tls::SessionCache>();
  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed);
    auto c = DialTo(peer.Port(), cfg);
    ASSERT_TRUE(c.ok()) << c.error().Text() << "\n" << peer.Output();
    EXPECT_TRUE((*c)->State().ech_accepted);
    EXPECT_EQ((*c)->State().resumed, resumed);
    ASSERT_FALSE((*c)->Write(testing::Bytes("GET / HTTP/1.0\r\n\r\n")).err);
    std::string page;
    uint8_t buf[4096];
    for (;;) {
      auto r = (*c)->Read(buf);
      // The bytes are added before the error is looked at, as a read may return both. The loop
      // runs until the server closes, which also takes in the ticket that the next dial resumes
      // with.
      page.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    EXPECT_NE(page.find("Encrypted ClientHello: yes"), std::string::npos) << page;
    EXPECT_NE(page.find(resumed ? "Resumed session: yes" : "Resumed session: no"),
              std::string::npos)
        << page;
    (*c)->Close();
    EXPECT_TRUE(cfg.sessions->Get("secret.test").has_value());
  }
  // With a stale config bssl reads the outer hello: its stand-in identity resumes nothing and
  // the client still reports the rejection.
  const TestKey stale = MakeKey(11, "public.test");
  // The copy shares the session cache, so this dial still has a ticket to offer and differs from
  // the accepted ones in the config list alone.
  ClientConfig stale_cfg = cfg;
  stale_cfg.ech_config_list = stale.list;
  auto c = DialTo(peer.Port(), stale_cfg);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "tls: server rejected ECH");
}

TEST(ECHBoringSSL, BsslClientResumesWithOurServer) {
  if (!testing::HaveProgram("bssl-tool"))
    TORVANE_SKIP_WITHOUT_PEER() << "bssl-tool (android-boringssl) missing";
  testing::TempDir dir("ech-bssl-client-resume");
  auto key = Generate(dir, "public.test");
  ASSERT_TRUE(key);
  ServerConfig sc = ServerWith({});
  ASSERT_FALSE(LoadECHKey(key->pem, sc));
  sc.session_tickets = std::make_shared<tls::TicketSealer>();
  torvane::testing::TlsEchoServer server(std::move(sc));
  const std::string ca = dir.Write("ca.pem", EchPki().CAPem());
  const std::string session = dir / "session";
  // The first run writes its session to the file and the second reads it back. Both have to reach
  // the same server, since the ticket can be opened only with the sealer that made it.
  for (bool again : {false, true}) {
    SCOPED_TRACE(again);
    auto r = testing::Run("printf 'ping\\n' | timeout 10 bssl-tool client -connect 127.0.0.1:" +
                          std::to_string(server.Port()) + " -root-certs " + ca +
                          " -server-name secret.test -ech-config-list " + key->list +
                          (again ? " -session-in " : " -session-out ") + session + " 2>&1");
    EXPECT_NE(r.out.find("Encrypted ClientHello: yes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(again ? "Resumed session: yes" : "Resumed session: no"), std::string::npos)
        << r.out;
    EXPECT_EQ(server.LastState().resumed, again);
  }
}

TEST(ECHBoringSSL, BsslClientAgainstOurServer) {
  if (!testing::HaveProgram("bssl-tool"))
    TORVANE_SKIP_WITHOUT_PEER() << "bssl-tool (android-boringssl) missing";
  testing::TempDir dir("ech-bssl-client");
  auto key = Generate(dir, "public.test");
  ASSERT_TRUE(key);
  ServerConfig sc = ServerWith({});
  ASSERT_FALSE(LoadECHKey(key->pem, sc));
  torvane::testing::TlsEchoServer server(std::move(sc));
  const std::string ca = dir.Write("ca.pem", EchPki().CAPem());
  const std::string base =
      "timeout 10 bssl-tool client -connect 127.0.0.1:" + std::to_string(server.Port()) +
      " -root-certs " + ca;
  auto r = testing::Run("printf 'ping\\n' | " + base +
                        " -server-name secret.test -ech-config-list " + key->list + " 2>&1");
  EXPECT_NE(r.out.find("Encrypted ClientHello: yes"), std::string::npos) << r.out;
  EXPECT_TRUE(server.LastState().ech_accepted);
  EXPECT_EQ(server.LastState().server_name, "secret.test");

  // Our server asks again for P-384: bssl checks the confirmation in the retry request.
  {
    // A server of its own, because the groups are fixed when it starts. The command is spelled out
    // again as the port differs from the one in base.
    ServerConfig p384 = ServerWith({});
    ASSERT_FALSE(LoadECHKey(key->pem, p384));
    p384.groups = {tls::group::kP384};
    torvane::testing::TlsEchoServer retrying(std::move(p384));
    auto rr = testing::Run("printf 'ping\\n' | timeout 10 bssl-tool client -connect 127.0.0.1:" +
                           std::to_string(retrying.Port()) + " -root-certs " + ca +
                           " -server-name secret.test -ech-config-list " + key->list + " 2>&1");
    EXPECT_NE(rr.out.find("Encrypted ClientHello: yes"), std::string::npos) << rr.out;
    EXPECT_NE(rr.out.find("ECDHE curve: P-384"), std::string::npos) << rr.out;
    EXPECT_TRUE(retrying.LastState().did_hello_retry);
  }

  // bssl's GREASE: answered as a plain hello.
  r = testing::Run("printf 'ping\\n' | " + base + " -server-name public.test -ech-grease 2>&1");
  EXPECT_NE(r.out.find("Encrypted ClientHello: no"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Version: TLSv1.3"), std::string::npos) << r.out;

  // A config list of another key: our server turns it down with its own config, which bssl
  // reports.
  const TestKey stale = MakeKey(11, "public.test");
  const std::string stale_list = dir / "stale.list";
  {
    // bssl-tool takes the list as a file, so the raw bytes are written out in binary mode. The
    // inner block closes the stream, and with it flushes the file, before the command runs.
    std::ofstream(stale_list, std::ios::binary)
        .write(reinterpret_cast<const char*>(stale.list.data()),
               static_cast<std::streamsize>(stale.list.size()));
  }
  r = testing::Run("printf 'ping\\n' | " + base + " -server-name secret.test -ech-config-list " +
                   stale_list + " 2>&1");
  // The status of a shell pipeline is that of its last command, and timeout passes on the client's
  // own exit code, so this is the failure of the handshake and not of printf.
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("ECH_REJECTED"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace torvane::ech::ech_test
