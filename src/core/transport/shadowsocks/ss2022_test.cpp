// The 2022 identity headers (a client with several keys, a server with several users) and the
// extended-nonce ChaCha8 AEAD of the ChaCha8 method's datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>

#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/transport/shadowsocks/core.h"
#include "core/transport/shadowsocks/primitives.h"
#include "core/transport/shadowsocks/ss2022.h"
#include "core/transport/shadowsocks/ss2022_vectors_test.h"
#include "core/transport/socks5/socks5.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/stub_conn.h"

namespace torvane::transport::shadowsocks::identity_test::ss2022_test {
namespace {

namespace socks5 = transport::socks5;

using torvane::testing::Unhex;

using torvane::testing::TcpPair;

// Reads come from a fixed script; writes are recorded.
using Script = torvane::testing::BytesConn;

constexpr const char* kServerKey = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kAlice = "EBESExQVFhcYGRobHB0eHw==";
constexpr const char* kBob = "ICEiIyQlJicoKSorLC0uLw==";
constexpr const char* kMallory = "MDEyMzQ1Njc4OTo7PD0+Pw==";

core::CipherPtr Server(const char* method = "2022-blake3-aes-128-gcm") {
  auto s = ss2022::NewServer(method, kServerKey, {{"alice", kAlice}, {"bob", kBob}});
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? *s : nullptr;
}
core::CipherPtr Client(const std::string& password) {
  auto c = ss2022::New("2022-blake3-aes-128-gcm", password);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

// The client's request (target and data) as the server reads it from a script of the
// client's bytes: the target's text or the error, and what the server wrote back.
struct Read {
  std::string target;
  Error err;
  std::string user;
  size_t answered = 0;
};
Read ServerReads(const core::CipherPtr& server, std::vector<uint8_t> wire) {
  auto script = std::make_shared<Script>(std::move(wire));
  auto conn = server->ServerStreamConn(script, std::make_shared<shadowaead::SaltFilter>());
  auto target = socks5::ReadAddr0(*conn);
  Read r;
  if (target.ok())
    r.target = target->String();
  else
    r.err = target.error();
  r.user = dynamic_cast<const ss2022::StreamUser&>(*conn).User();
  r.answered = script->written.size();
  return r;
}
std::vector<uint8_t> Request(const core::CipherPtr& client, std::string_view target) {
  auto script = std::make_shared<Script>();
  auto addr = socks5::ParseAddr(target);
  EXPECT_FALSE(client->StreamConn(script)->Write(addr.bytes()).err);
  return script->written;
}

// Two users over real sockets both ways, each named by its identity header; a stranger, a
// client without the header and a request under the wrong server key get no answer.
TEST(Shadowsocks2022Identity, StreamsOfSeveralUsers) {
  auto server = Server();
  for (const auto& [name, key] : {std::pair{"alice", kAlice}, std::pair{"bob", kBob}}) {
    SCOPED_TRACE(name);
    auto [x, y] = TcpPair();
    ASSERT_TRUE(x);
    auto c = Client(std::string(kServerKey) + ":" + key)->StreamConn(x);
    auto s = server->ServerStreamConn(y, nullptr);
    auto target = socks5::ParseAddr("example.com:443");
    std::vector<uint8_t> first(target.bytes().begin(), target.bytes().end());
    first.push_back('!');
    ASSERT_FALSE(c->Write(first).err);
    auto got = socks5::ReadAddr0(*s);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->String(), "example.com:443");
    EXPECT_EQ(dynamic_cast<const ss2022::StreamUser&>(*s).User(), name);
    std::vector<uint8_t> big(100000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    auto sent = std::async(std::launch::async, [&] { return s->Write(big).err; });
    std::vector<uint8_t> back(big.size());
    EXPECT_FALSE(net::ReadFull(*c, back).err);
    EXPECT_FALSE(sent.get());
    EXPECT_TRUE(back == big);
    x->Close();
    y->Close();
  }

  struct Case {
    std::string password;  // of the client
    Error want;
  } cases[] = {
      {std::string(kServerKey) + ":" + kMallory, ss2022::ErrUnknownUser},
      {kAlice, ErrAuthFailed},  // no identity header: the fixed header is read as one
      {std::string(kBob) + ":" + kAlice, ErrAuthFailed},  // sealed for another server key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    Read r = ServerReads(server, Request(Client(c.password), "1.2.3.4:80"));
    if (!Is(r.err, c.want) && !Is(c.want, ErrAuthFailed)) ADD_FAILURE() << r.err.Text();
    EXPECT_TRUE(r.err) << "accepted as " << r.target;
    EXPECT_TRUE(r.user.empty());
    EXPECT_EQ(r.answered, 0u);
  }
  // Without users the server reads no identity header.
  auto single = *ss2022::NewServer("2022-blake3-aes-128-gcm", kAlice, {});
  EXPECT_EQ(ServerReads(single, Request(Client(kAlice), "1.2.3.4:80")).target, "1.2.3.4:80");
}

// Requests built by an independent implementation from the published construction.
TEST(Shadowsocks2022Identity, ReferenceRequestsAndDatagrams) {
  for (const auto& v : vectors::kIdentityRequests) {
    SCOPED_TRACE(v.method);
    auto server =
        ss2022::NewServer(v.method, v.ipsk, {{"carol", v.upsk}}, [t = v.timestamp] { return t; });
    ASSERT_TRUE(server.ok()) << server.error().Text();
    auto script = std::make_shared<Script>(Unhex(v.wire));
    auto conn = (*server)->ServerStreamConn(script, nullptr);
    auto target = socks5::ReadAddr0(*conn);
    ASSERT_TRUE(target.ok()) << target.error().Text();
    EXPECT_EQ(target->String(), "example.com:443");
    uint8_t hello[5];
    ASSERT_FALSE(net::ReadFull(*conn, hello).err);
    EXPECT_EQ(testing::Text(hello), "hello");
    EXPECT_EQ(dynamic_cast<const ss2022::StreamUser&>(*conn).User(), "carol");
  }
  auto lo = net::AddrPort(net::IP::V4(127, 0, 0, 1), 0);
  for (const auto& v : vectors::kIdentityDatagrams) {
    SCOPED_TRACE(v.method);
    auto server =
        ss2022::NewServer(v.method, v.ipsk, {{"carol", v.upsk}}, [t = v.timestamp] { return t; });
    ASSERT_TRUE(server.ok()) << server.error().Text();
    auto ss = *net::ListenUDP("udp", lo), cs = *net::ListenUDP("udp", lo);
    ss->SetReadDeadline(After(seconds(5)));
    auto pc = (*server)->ServerPacketConn(net::packet::NewEnhancePacketConn(ss));
    auto wire = Unhex(v.wire);
    cs->WriteToAddrPort(wire, ss->LocalAddr().AddrPort());
    auto got = pc->WaitReadFrom();
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(socks5::SplitAddr(got.data.span()).String(), "10.0.0.1:53");
    EXPECT_EQ(got.data.span().back(), 'q');
    EXPECT_EQ(dynamic_cast<const ss2022::PacketUsers&>(*pc).UserOf(got.addr), "carol");
    ss->Close();
    cs->Close();
  }
}

// A client on a path of two servers sends two identity headers; the first names the second
// server's key to the first server (which, holding it as a user's key, accepts the header and
// then cannot open the rest, sealed for the user).
TEST(Shadowsocks2022Identity, TwoHopPath) {
  constexpr const char* kHop = "QEFCQ0RFRkdISUpLTE1OTw==";
  auto client = Client(std::string(kServerKey) + ":" + kHop + ":" + kAlice);
  auto wire = Request(client, "1.2.3.4:80");
  auto first = *ss2022::NewServer("2022-blake3-aes-128-gcm", kServerKey, {{"hop", kHop}});
  EXPECT_TRUE(Is(ServerReads(first, wire).err, ErrAuthFailed));
  EXPECT_TRUE(Is(ServerReads(Server(), wire).err, ss2022::ErrUnknownUser));
}

// Datagrams of two users: each named, each answered under its own key; a stranger's dropped.
TEST(Shadowsocks2022Identity, DatagramsOfSeveralUsers) {
  auto lo = net::AddrPort(net::IP::V4(127, 0, 0, 1), 0);
  auto ss = *net::ListenUDP("udp", lo);
  ss->SetReadDeadline(After(seconds(5)));
  auto server = Server()->ServerPacketConn(net::packet::NewEnhancePacketConn(ss));
  auto& users = dynamic_cast<const ss2022::PacketUsers&>(*server);
  auto target = socks5::ParseAddr("10.0.0.1:53");
  std::vector<uint8_t> out(target.bytes().begin(), target.bytes().end());
  out.push_back('q');
  for (const auto& [name, key] : {std::pair{"alice", kAlice}, std::pair{"bob", kBob}}) {
    SCOPED_TRACE(name);
    auto cs = *net::ListenUDP("udp", lo);
    cs->SetReadDeadline(After(seconds(5)));
    auto client = Client(std::string(kServerKey) + ":" + key)
                      ->PacketConn(net::packet::NewEnhancePacketConn(cs));
    ASSERT_FALSE(client->WriteTo(out, ss->LocalAddr()).err);
    auto got = server->WaitReadFrom();
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.data.span().back(), 'q');
    EXPECT_EQ(users.UserOf(got.addr), name);
    std::vector<uint8_t> answer(target.bytes().begin(), target.bytes().end());
    answer.push_back('a');
    ASSERT_FALSE(server->WriteTo(answer, got.addr).err);
    auto back = client->WaitReadFrom();
    ASSERT_FALSE(back.err) << back.err.Text();
    EXPECT_EQ(back.data.span().back(), 'a');
    // Another user's key does not open this user's answer.
    ASSERT_FALSE(server->WriteTo(answer, got.addr).err);
    uint8_t raw[2048];
    net::AddrPort from;
    auto r = cs->ReadFromAddrPort(raw, from);
    ASSERT_FALSE(r.err);
    auto other =
        Client(std::string(kServerKey) + ":" + (name == std::string("alice") ? kBob : kAlice))
            ->PacketConn(net::packet::NewEnhancePacketConn(*net::ListenUDP("udp", lo)));
    auto loop = *net::ListenUDP("udp", lo);
    loop->WriteToAddrPort(std::span(raw, r.n), other->LocalAddr().AddrPort());
    other->SetReadDeadline(After(seconds(5)));
    EXPECT_TRUE(other->WaitReadFrom().err);
    other->Close();
    loop->Close();
    cs->Close();
  }
  auto cs = *net::ListenUDP("udp", lo);
  auto stranger = Client(std::string(kServerKey) + ":" + kMallory)
                      ->PacketConn(net::packet::NewEnhancePacketConn(cs));
  ASSERT_FALSE(stranger->WriteTo(out, ss->LocalAddr()).err);
  EXPECT_TRUE(Is(server->WaitReadFrom().err, ss2022::ErrUnknownUser));
  cs->Close();
  ss->Close();
}

TEST(Shadowsocks2022Identity, ConstructionRefusals) {
  const std::string k32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  struct Case {
    bool server;
    std::string method, password;
    std::vector<ss2022::User> users;
    std::string want;  // a part of the error text
  } cases[] = {
      {false, "2022-blake3-chacha20-poly1305", k32 + ":" + k32, {}, "carries no identity headers"},
      {false, "2022-blake3-chacha8-poly1305", k32 + ":" + k32, {}, "carries no identity headers"},
      {false, "2022-blake3-aes-128-gcm", std::string(kServerKey) + ":", {}, "missing key"},
      {false, "2022-blake3-aes-128-gcm", std::string(kServerKey) + ":" + k32, {}, "bad key length"},
      {true, "2022-blake3-chacha20-poly1305", k32, {{"a", k32}}, "carries no identity headers"},
      {true,
       "2022-blake3-aes-128-gcm",
       std::string(kServerKey) + ":" + kAlice,
       {},
       "a server takes one key"},
      {true,
       "2022-blake3-aes-128-gcm",
       kServerKey,
       {{"a", kAlice}, {"b", kAlice}},
       "users \"a\" and \"b\" have the same key"},
      {true, "2022-blake3-aes-128-gcm", kServerKey, {{"a", "nope"}}, "user \"a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.password);
    auto r = c.server ? ss2022::NewServer(c.method, c.password, c.users)
                      : ss2022::New(c.method, c.password);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
  EXPECT_TRUE(ss2022::New("2022-blake3-aes-256-ccm", k32 + ":" + k32 + ":" + k32).ok());
}

constexpr const char* kHop = "QEFCQ0RFRkdISUpLTE1OTw==";  // the second server's identity key

// A relay holding the first identity key and the second server as its destination.
core::CipherPtr Relay() {
  auto r = ss2022::NewServer("2022-blake3-aes-128-gcm", kServerKey, {}, {{"onward", kHop}});
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : nullptr;
}

Result<ss2022::RoutedStream> RouteScript(const core::CipherPtr& server, std::vector<uint8_t> wire,
                                         const shadowaead::SaltFilterPtr& filter) {
  auto script = std::make_shared<Script>(std::move(wire));
  return dynamic_cast<const ss2022::StreamRouter&>(*server).Route(script, filter);
}

std::vector<uint8_t> ReadAll(net::Conn& c) {
  std::vector<uint8_t> out;
  uint8_t b[4096];
  for (;;) {
    auto r = c.Read(b);
    out.insert(out.end(), b, b + r.n);
    if (r.err) return out;
  }
}

// A client with two identity keys: the relay reads the first identity header, names the
// destination and hands on the salt and the rest of the stream, which the second server (with
// the user) serves as if it had been sent to it.
TEST(Shadowsocks2022Relay, StreamsThroughARelay) {
  auto relay = Relay();
  auto last = *ss2022::NewServer("2022-blake3-aes-128-gcm", kHop, {{"alice", kAlice}});
  auto wire = Request(Client(std::string(kServerKey) + ":" + kHop + ":" + kAlice), "1.2.3.4:80");
  auto routed = RouteScript(relay, wire, std::make_shared<shadowaead::SaltFilter>());
  ASSERT_TRUE(routed.ok()) << routed.error().Text();
  EXPECT_EQ(routed->destination, "onward");
  auto forwarded = ReadAll(*routed->conn);
  std::vector<uint8_t> want(wire.begin(), wire.begin() + 16);  // the salt
  want.insert(want.end(), wire.begin() + 32, wire.end());      // less the first header
  EXPECT_EQ(forwarded, want);
  Read r = ServerReads(last, forwarded);
  EXPECT_EQ(r.target, "1.2.3.4:80") << r.err.Text();
  EXPECT_EQ(r.user, "alice");

  // The relay also serves its own users; a server without users routes nothing.
  auto both = *ss2022::NewServer("2022-blake3-aes-128-gcm", kServerKey, {{"bob", kBob}},
                                 {{"onward", kHop}});
  auto own =
      RouteScript(both, Request(Client(std::string(kServerKey) + ":" + kBob), "[::1]:53"), nullptr);
  ASSERT_TRUE(own.ok()) << own.error().Text();
  EXPECT_TRUE(own->destination.empty());
  auto target = socks5::ReadAddr0(*own->conn);
  ASSERT_TRUE(target.ok()) << target.error().Text();
  EXPECT_EQ(target->String(), "[::1]:53");
  EXPECT_EQ(dynamic_cast<const ss2022::StreamUser&>(*own->conn).User(), "bob");
  auto single = *ss2022::NewServer("2022-blake3-aes-128-gcm", kAlice, {});
  auto plain = RouteScript(single, Request(Client(kAlice), "1.2.3.4:80"), nullptr);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->destination.empty());
  EXPECT_EQ(socks5::ReadAddr0(*plain->conn)->String(), "1.2.3.4:80");

  // Hostile streams: the relay refuses each before anything goes on.
  auto filter = std::make_shared<shadowaead::SaltFilter>();
  EXPECT_TRUE(RouteScript(relay, wire, filter).ok());
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    Error want;
  } cases[] = {
      {"replayed salt", wire, shadowaead::ErrRepeatedSalt},
      {"unknown destination",
       Request(Client(std::string(kServerKey) + ":" + kMallory + ":" + kAlice), "1.2.3.4:80"),
       ss2022::ErrUnknownUser},
      {"header under another key",
       Request(Client(std::string(kBob) + ":" + kHop + ":" + kAlice), "1.2.3.4:80"),
       ss2022::ErrUnknownUser},
      {"no identity header", Request(Client(kAlice), "1.2.3.4:80"), ss2022::ErrUnknownUser},
      {"cut in the identity header",
       Request(Client(std::string(kServerKey) + ":" + kHop + ":" + kAlice), "1.2.3.4:80"),
       errors::UnexpectedEOF},
      {"cut in the salt", std::vector<uint8_t>(wire.begin(), wire.begin() + 10),
       errors::UnexpectedEOF},
  };
  cases[4].wire.resize(16 + 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RouteScript(relay, c.wire, filter);
    ASSERT_FALSE(got.ok()) << "routed to " << got->destination;
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().Text();
  }
  // A stream for a destination cannot be read as a request.
  EXPECT_TRUE(Is(ServerReads(relay, wire).err, ss2022::ErrForRelay));

  struct Bad {
    std::vector<ss2022::User> users;
    std::vector<ss2022::Destination> destinations;
    std::string want;
  } bad[] = {
      {{{"alice", kAlice}}, {{"onward", kAlice}}, "\"alice\" and destination \"onward\""},
      {{}, {{"", kHop}}, "needs a name"},
      {{}, {{"onward", "short"}}, "destination \"onward\""},
  };
  for (const Bad& b : bad) {
    auto r = ss2022::NewServer("2022-blake3-aes-128-gcm", kServerKey, b.users, b.destinations);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(b.want), std::string::npos) << r.error().Text();
  }
  EXPECT_FALSE(ss2022::NewServer("2022-blake3-chacha20-poly1305",
                                 "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", {},
                                 {{"onward", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})
                   .ok());
}

// Datagrams through a relay: the relay takes off its identity header, seals the separate header
// again for the next server and hands the datagram on; the last server opens it for the user
// and its answer, passed back as it came, opens at the client. Replays, strangers and short
// datagrams stop at the relay.
TEST(Shadowsocks2022Relay, DatagramsThroughARelay) {
  auto lo = net::AddrPort(net::IP::V4(127, 0, 0, 1), 0);
  auto rs = *net::ListenUDP("udp", lo), us = *net::ListenUDP("udp", lo),
       cs = *net::ListenUDP("udp", lo), hop = *net::ListenUDP("udp", lo);
  for (auto* s : {&rs, &us, &cs, &hop}) (*s)->SetReadDeadline(After(seconds(5)));
  auto relay = Relay()->ServerPacketConn(net::packet::NewEnhancePacketConn(rs));
  auto& router = dynamic_cast<ss2022::PacketRouter&>(*relay);
  auto last = (*ss2022::NewServer("2022-blake3-aes-128-gcm", kHop, {{"alice", kAlice}}))
                  ->ServerPacketConn(net::packet::NewEnhancePacketConn(us));
  auto client = Client(std::string(kServerKey) + ":" + kHop + ":" + kAlice)
                    ->PacketConn(net::packet::NewEnhancePacketConn(cs));
  auto target = socks5::ParseAddr("10.0.0.1:53");
  std::vector<uint8_t> out(target.bytes().begin(), target.bytes().end());
  out.push_back('q');

  ASSERT_FALSE(client->WriteTo(out, hop->LocalAddr()).err);  // caught on its way, for replays
  uint8_t raw[2048];
  net::AddrPort from;
  auto caught = hop->ReadFromAddrPort(raw, from);
  ASSERT_FALSE(caught.err);
  const std::vector<uint8_t> datagram(raw, raw + caught.n);
  hop->WriteToAddrPort(datagram, rs->LocalAddr().AddrPort());
  auto routed = router.WaitReadRouted();
  ASSERT_FALSE(routed.read.err) << routed.read.err.Text();
  EXPECT_EQ(routed.destination, "onward");
  EXPECT_EQ(routed.read.data.size(), datagram.size() - 16);
  hop->WriteToAddrPort(routed.read.data.span(), us->LocalAddr().AddrPort());
  auto got = last->WaitReadFrom();
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.data.span().back(), 'q');
  EXPECT_EQ(dynamic_cast<const ss2022::PacketUsers&>(*last).UserOf(got.addr), "alice");
  std::vector<uint8_t> answer(target.bytes().begin(), target.bytes().end());
  answer.push_back('a');
  ASSERT_FALSE(last->WriteTo(answer, got.addr).err);
  auto back = hop->ReadFromAddrPort(raw, from);
  ASSERT_FALSE(back.err);
  rs->WriteToAddrPort(std::span(raw, back.n), cs->LocalAddr().AddrPort());
  auto answered = client->WaitReadFrom();
  ASSERT_FALSE(answered.err) << answered.err.Text();
  EXPECT_EQ(answered.data.span().back(), 'a');

  auto stranger = Client(std::string(kServerKey) + ":" + kMallory + ":" + kAlice)
                      ->PacketConn(net::packet::NewEnhancePacketConn(*net::ListenUDP("udp", lo)));
  struct Case {
    const char* name;
    std::function<void()> send;
    Error want;
  } cases[] = {
      {"replayed datagram", [&] { hop->WriteToAddrPort(datagram, rs->LocalAddr().AddrPort()); },
       shadowaead::ErrRepeatedSalt},
      {"unknown destination", [&] { stranger->WriteTo(out, rs->LocalAddr()); },
       ss2022::ErrUnknownUser},
      {"short datagram",
       [&] { hop->WriteToAddrPort(std::span(datagram).first(40), rs->LocalAddr().AddrPort()); },
       shadowaead::ErrPacketTooShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    auto r = router.WaitReadRouted();
    EXPECT_TRUE(Is(r.read.err, c.want)) << r.read.err.Text();
    EXPECT_TRUE(r.destination.empty());
  }
  // Read without routing, a datagram for a destination is an error, not a request.
  ASSERT_FALSE(client->WriteTo(out, rs->LocalAddr()).err);
  EXPECT_TRUE(Is(relay->WaitReadFrom().err, ss2022::ErrForRelay));
  stranger->Close();
  for (auto* s : {&rs, &us, &cs, &hop}) (*s)->Close();
}

TEST(Shadowsocks2022Identity, XChaCha8AgainstReferenceVectors) {
  for (const auto& v : vectors::kHChaCha8) {
    auto key = Unhex(v.key), nonce = Unhex(v.nonce);
    uint8_t sub[32];
    HChaCha8(sub, key.data(), nonce.data());
    EXPECT_EQ(Unhex(v.subkey), std::vector<uint8_t>(sub, sub + 32)) << v.key;
  }
  for (const auto& v : vectors::kXChaCha8Seals) {
    auto key = Unhex(v.key), nonce = Unhex(v.nonce), buf = Unhex(v.plaintext);
    const size_t n = buf.size();
    buf.resize(n + 16);
    auto aead = NewAead(AeadKind::XChaCha8Poly1305, key);
    aead->Seal(nonce.data(), buf.data(), n);
    EXPECT_EQ(buf, Unhex(v.sealed));
    EXPECT_FALSE(aead->Open(nonce.data(), buf.data(), buf.size()));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), Unhex(v.plaintext));
    buf[0] ^= 1;
    EXPECT_TRUE(Is(aead->Open(nonce.data(), buf.data(), buf.size()), ErrAuthFailed));
  }
}

}  // namespace
}  // namespace torvane::transport::shadowsocks::identity_test::ss2022_test
