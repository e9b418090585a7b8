// TLS 1.2 resumption in the client handshake, driven message by message by a scripted server
// that knows the cached session's master secret: what the hello offers, the abbreviated
// handshake with a renewed ticket, and the answers a client must refuse.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

#include "core/component/tls/handshake.h"
#include "core/component/tls/wire.h"

namespace torvane::tls::resume12_test {
namespace {

// An AES-128-GCM suite: 16-byte keys and 4-byte IV salts, which the key block arithmetic below
// depends on.
constexpr uint16_t kSuite = suite::kECDHERSAAES128GCMSHA256;

// A session that passes the checks a client makes before offering one; tests spoil a single field
// to see it withheld. Without a ticket, the session id is all there is to offer.
Session CachedSession(bool with_ticket) {
  Session s;
  s.version = kVersionTLS12;
  s.suite = kSuite;
  // The same 48 bytes appear in Finished and in the key block check, so all three must change
  // together.
  s.master_secret = Bytes(48, 0x07);
  if (with_ticket) s.ticket = Bytes(120, 0xee);
  s.session_id = Bytes(32, 0x33);
  s.received = WallNow();
  s.lifetime = std::chrono::hours(1);
  s.alpn = "http/1.1";
  s.peer_certificates = {Bytes{1, 2, 3}};
  s.verified_roots = DefaultRoots();  // what a client without its own roots checks against
  // The leaf is valid for an hour either side of now, so time alone doesn't rule the session out.
  s.leaf_not_before = UnixSeconds(WallNow()) - 3600;
  s.leaf_not_after = UnixSeconds(WallNow()) + 3600;
  return s;
}

// The whole hello message, kept for the transcript, and the two fields the scripted server needs:
// the random for the key block and the session id to echo.
struct Hello {
  Bytes raw, random, session_id;
};

// A client over a cache holding session; the hello it sent.
struct Client {
  explicit Client(std::optional<Session> session) {
    auto c = std::make_shared<ClientConfig>();
    c->server_name = "example.test";
    c->sessions = std::make_shared<SessionCache>();
    // The session is stored under the name the client connects to, which is how the handshake
    // finds it.
    if (session) c->sessions->Put("example.test", *session);
    config = c;
    hs = std::make_unique<ClientHandshake>(config);
  }
  // Sends the hello and cuts it up by fixed offsets: 4 bytes of message header and 2 of version
  // put the random at 6 to 37, the id's length at 38 and the id itself from 39.
  Hello Start() {
    EXPECT_FALSE(hs->Start());
    auto actions = hs->TakeActions();
    EXPECT_EQ(actions.size(), 1u);
    Hello h;
    h.raw = actions.front().data;
    h.random.assign(h.raw.begin() + 6, h.raw.begin() + 38);
    h.session_id.assign(h.raw.begin() + 39, h.raw.begin() + 39 + h.raw[38]);
    return h;
  }
  std::shared_ptr<ClientConfig> config;
  std::unique_ptr<ClientHandshake> hs;
};

// Plain byte search, enough here because a run of 120 equal bytes won't turn up in a hello by
// chance.
bool Contains(ByteView haystack, ByteView needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// The defaults describe an answer the client accepts; a refused case changes one of them.
struct ServerHelloOptions {
  uint16_t suite = kSuite;
  bool ems = true;
  bool promise_ticket = true;
};

// Echoing the client's session id is what tells a TLS 1.2 client that its session is resumed. The
// random is fixed and handed back, as the key block is derived from it.
Bytes ServerHello12(ByteView session_id, const ServerHelloOptions& o, Bytes& random) {
  random = Bytes(32, 0x42);
  WireWriter w;
  w.U16(kVersionTLS12);
  w.Append(random);
  w.Prefixed(1, session_id);
  w.U16(o.suite);
  w.U8(0);
  size_t exts = w.Open(2);
  w.U16(ext::kRenegotiationInfo);
  // A single zero byte is an empty renegotiation_info value, the form used in a first handshake.
  w.Prefixed(2, Bytes{0});
  if (o.ems) {
    w.U16(ext::kExtendedMasterSecret);
    w.U16(0);
  }
  if (o.promise_ticket) {
    // The empty extension is a promise that a NewSessionTicket message follows.
    w.U16(ext::kSessionTicket);
    w.U16(0);
  }
  w.Close(exts);
  return MakeMessage(static_cast<uint8_t>(HandshakeType::ServerHello), w.Buffer());
}

// The body is a 4-byte lifetime hint in seconds and then the ticket behind a 2-byte length.
Bytes Ticket12(uint32_t hint, const Bytes& ticket) {
  WireWriter w;
  w.U32(hint);
  w.Prefixed(2, ticket);
  return MakeMessage(static_cast<uint8_t>(HandshakeType::NewSessionTicket), w.Buffer());
}

// 12 bytes of PRF output over the hash of all messages so far. The label tells the two sides
// apart, so one side's Finished can't pass for the other's.
Bytes Finished(std::string_view label, ByteView transcript) {
  const CipherSuite* s = TLS12Suite(kSuite);
  return MakeMessage(static_cast<uint8_t>(HandshakeType::Finished),
                     PRF12(s->hash, Bytes(48, 0x07), label, Digest(s->hash, transcript), 12));
}

Bytes Cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TLS12Resumption, HelloOffersTheTicketOrTheSessionId) {
  {
    Client c(CachedSession(true));
    Hello h = c.Start();
    EXPECT_TRUE(Contains(h.raw, Bytes(120, 0xee)));  // in session_ticket
    EXPECT_EQ(h.session_id.size(), 32u);
    EXPECT_NE(h.session_id, Bytes(32, 0x33));  // a fresh id, echoed when the ticket is taken
  }
  {
    Client c(CachedSession(false));
    // Without a ticket the cached id itself must go out, since it is all the server has to look
    // the session up by.
    EXPECT_EQ(c.Start().session_id, Bytes(32, 0x33));
  }
  {
    Session expired = CachedSession(true);
    // Received two hours ago with a lifetime of one hour, so it ran out an hour ago.
    expired.received = WallNow() - std::chrono::hours(2);
    Client c(expired);
    Hello h = c.Start();
    EXPECT_FALSE(Contains(h.raw, Bytes(120, 0xee)));
    EXPECT_NE(h.session_id, Bytes(32, 0x33));
  }
  // A session outlives neither the roots its chain was checked against nor its leaf's validity,
  // nor is one made without checks offered to a client that checks.
  Session other_roots = CachedSession(true);
  // An empty store of its own, which is not the default one the client checks against.
  other_roots.verified_roots = RootStore::Adopt(X509_STORE_new());
  Session leaf_expired = CachedSession(true);
  // Past its end by a minute, while the session's own lifetime of an hour still runs.
  leaf_expired.leaf_not_after = UnixSeconds(WallNow()) - 60;
  Session unchecked = CachedSession(true);
  unchecked.verified_roots = nullptr;
  for (const Session& stale : {other_roots, leaf_expired, unchecked}) {
    Client c(stale);
    Hello h = c.Start();
    EXPECT_FALSE(Contains(h.raw, Bytes(120, 0xee)));
    EXPECT_NE(h.session_id, Bytes(32, 0x33));
  }
}

// The abbreviated handshake: the server's ticket, change_cipher_spec and Finished; the client's
// change_cipher_spec, key and Finished over everything before it; the cache holds the renewed
// ticket under the same master secret.
TEST(TLS12Resumption, AbbreviatedHandshakeRenewsTheTicket) {
  Client c(CachedSession(true));
  Hello h = c.Start();
  Bytes server_random;
  const Bytes sh = ServerHello12(h.session_id, {}, server_random);
  ASSERT_FALSE(c.hs->Receive(sh));
  // The ServerHello alone yields no keys: a promised ticket and the change_cipher_spec come first.
  EXPECT_TRUE(c.hs->TakeActions().empty());
  const Bytes nst = Ticket12(600, Bytes(90, 0xab));
  ASSERT_FALSE(c.hs->Receive(nst));
  ASSERT_TRUE(c.hs->ExpectsChangeCipherSpec());
  // change_cipher_spec is not a handshake message, so it has its own entry point and stays out of
  // the transcripts below.
  ASSERT_FALSE(c.hs->ReceiveChangeCipherSpec());
  auto read_key = c.hs->TakeActions();
  ASSERT_EQ(read_key.size(), 1u);
  EXPECT_EQ(read_key[0].kind, Action::Kind::ReadKey12);
  // The ticket message counts in the transcript, in the order it was received.
  const Bytes server_fin = Finished("server finished", Cat({h.raw, sh, nst}));
  ASSERT_FALSE(c.hs->Receive(server_fin));
  EXPECT_TRUE(c.hs->Done());
  auto actions = c.hs->TakeActions();
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].kind, Action::Kind::ChangeCipherSpec);
  EXPECT_EQ(actions[1].kind, Action::Kind::WriteKey12);
  // The client finishes second, so its MAC also covers the server's Finished.
  EXPECT_EQ(actions[2].data, Finished("client finished", Cat({h.raw, sh, nst, server_fin})));
  // Both directions' keys come from the key block of the cached master secret.
  const CipherSuite* s = TLS12Suite(kSuite);
  // The seed is the server's random and then the client's. The block is 2 * 16 + 8 = 40 bytes:
  // client key 0 to 15, server key 16 to 31, client salt 32 to 35, server salt 36 to 39. GCM needs
  // no MAC keys, so nothing comes before them.
  const Bytes block = PRF12(s->hash, Bytes(48, 0x07), "key expansion",
                            Cat({server_random, h.random}), 2 * s->key_len + 8);
  EXPECT_EQ(actions[1].data, Cat({ByteView(block).subspan(0, s->key_len),
                                  ByteView(block).subspan(2 * s->key_len, 4)}));
  EXPECT_EQ(read_key[0].data, Cat({ByteView(block).subspan(s->key_len, s->key_len),
                                   ByteView(block).subspan(2 * s->key_len + 4, 4)}));
  const ConnectionState& st = c.hs->State();
  EXPECT_TRUE(st.resumed);
  EXPECT_EQ(st.peer_certificates, (std::vector<Bytes>{{1, 2, 3}}));
  auto kept = c.config->sessions->Get("example.test");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->ticket, Bytes(90, 0xab));
  EXPECT_EQ(kept->master_secret, Bytes(48, 0x07));
  // The ticket's hint of 600 seconds replaces the hour of the cached session.
  EXPECT_EQ(kept->lifetime, std::chrono::seconds(600));
}

TEST(TLS12Resumption, RefusedAnswers) {
  struct Case {
    const char* name;
    ServerHelloOptions sh;
    // What follows the ServerHello (empty: the change_cipher_spec and a wrong Finished).
    std::vector<Bytes> then;
    std::string error;
    AlertCode alert;
  };
  Bytes over(9 * 1024, 0x11);
  // The two malformed tickets differ in where the length goes wrong: one announces 9 bytes and
  // ends there, the other announces 1 byte and carries 2.
  const Case cases[] = {
      {"other suite",
       {.suite = suite::kECDHERSAAES256GCMSHA384},
       {},
       "tls: server resumed a session with a different cipher suite",
       AlertCode::IllegalParameter},
      {"no extended master secret",
       {.ems = false},
       {},
       "tls: server resumed a session without the extended master secret",
       AlertCode::HandshakeFailure},
      {"truncated ticket",
       {},
       {MakeMessage(static_cast<uint8_t>(HandshakeType::NewSessionTicket),
                    Bytes{0, 0, 1, 0, 0, 9})},
       "tls: malformed NewSessionTicket",
       AlertCode::DecodeError},
      {"ticket with trailing bytes",
       {},
       {MakeMessage(static_cast<uint8_t>(HandshakeType::NewSessionTicket),
                    Bytes{0, 0, 0, 1, 0, 1, 7, 0})},
       "tls: malformed NewSessionTicket",
       AlertCode::DecodeError},
      {"ticket not promised",
       {.promise_ticket = false},
       {Ticket12(0, Bytes(8, 1))},
       "tls: unexpected handshake message of type 4",
       AlertCode::UnexpectedMessage},
      {"two tickets",
       {},
       {Ticket12(0, Bytes(8, 1)), Ticket12(0, Bytes(8, 2))},
       "tls: unexpected handshake message of type 4",
       AlertCode::UnexpectedMessage},
      {"wrong Finished",
       {},
       {},
       "tls: server's Finished message was incorrect",
       AlertCode::DecryptError},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(CachedSession(true));
    Hello h = c.Start();
    Bytes random;
    // The first error ends the script, so a case refused at the ServerHello doesn't reach the
    // later messages.
    Error e = c.hs->Receive(ServerHello12(h.session_id, k.sh, random));
    for (const Bytes& m : k.then)
      if (!e) e = c.hs->Receive(m);
    if (!e && k.then.empty()) {
      ASSERT_FALSE(c.hs->ReceiveChangeCipherSpec());
      // Twelve zero bytes have the right length, so the refusal comes from comparing the MAC and
      // not from parsing.
      e = c.hs->Receive(MakeMessage(static_cast<uint8_t>(HandshakeType::Finished), Bytes(12, 0)));
    }
    EXPECT_EQ(e.Text(), k.error);
    EXPECT_EQ(c.hs->FailAlert(), k.alert);
    EXPECT_FALSE(c.hs->Done());
  }
  // A ticket too long to send back is read and dropped; the cached one stays.
  Client c(CachedSession(true));
  Hello h = c.Start();
  Bytes random;
  const Bytes sh = ServerHello12(h.session_id, {}, random);
  // A ticket of 9216 bytes. The message still counts in the transcript, so the Finished below
  // covers it although the ticket is dropped.
  const Bytes nst = Ticket12(0, over);
  ASSERT_FALSE(c.hs->Receive(sh));
  ASSERT_FALSE(c.hs->Receive(nst));
  ASSERT_FALSE(c.hs->ReceiveChangeCipherSpec());
  ASSERT_FALSE(c.hs->Receive(Finished("server finished", Cat({h.raw, sh, nst}))));
  EXPECT_EQ(c.config->sessions->Get("example.test")->ticket, Bytes(120, 0xee));
}

}  // namespace
}  // namespace torvane::tls::resume12_test
