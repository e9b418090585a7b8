/*
 * Runs the Shadowsocks server on loopback and checks it from the client's side. A typical test
 * builds settings, opens a listener on a reserved port, sends bytes through a client to an echo
 * server and closes the listener. The servers hand their traffic to a DirectTunnel, whose records
 * show what got past decryption: the user, the inbound name and the network. Several refusal tests
 * therefore compare the number of records before and after. The later tests put outside programs
 * in the client's place and skip when those are not installed. The clock offset and the server
 * made from config text are process-wide, so the tests that set them also undo them.
 */
#include "core/listener/shadowsocks/shadowsocks.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <string>

#include "core/adapter/outbound/shadowsocks.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/listener.h"
#include "core/ntp/ntp.h"
#include "core/transport/shadowsocks/method.h"
#include "core/transport/shadowsocks/ss2022.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/proxy/echo_through.h"
#include "testing/proxy/target.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/udp_echo.h"
#include "testing/wait.h"

namespace torvane::listener::shadowsocks::shadowsocks_test {
namespace {

using torvane::testing::Bytes;
namespace outbound = adapter::outbound;

// UDP is on here, so a server from these settings opens two sockets on one port; a test that needs
// TCP or KCP alone has to clear Udp. The default password is the one Client and SsLocal also use,
// so all three have to change together.
config::ShadowsocksServer Settings(std::string cipher, std::string password = "server-pass") {
  config::ShadowsocksServer s;
  s.Enable = true;
  // One port for TCP and UDP, as a client expects.
  s.Listen = "127.0.0.1:" + std::to_string(torvane::testing::ReservePort());
  s.Cipher = std::move(cipher);
  s.Password = std::move(password);
  s.Udp = true;
  return s;
}

// A server on its settings' port; when another test binary's UDP socket holds the port number
// that was reserved for TCP (ReservePort keeps only TCP binds away), a fresh port is taken.
template <class T>
auto Serve(config::ShadowsocksServer s, const T& tunnel) {
  auto l = New(s, tunnel);
  // One first try and at most five more, and only for this error text. Another refusal, such as an
  // unknown cipher, goes back to the caller at once with its message intact.
  for (int i = 0;
       i < 5 && !l.ok() && l.error().Text().find("address already in use") != std::string::npos;
       ++i) {
    // Only this function's copy of the settings gets the new address. After a retry the caller's
    // Listen is out of date, which is why the tests ask the listener for its port.
    s.Listen = "127.0.0.1:" + std::to_string(torvane::testing::ReservePort());
    l = New(s, tunnel);
  }
  return l;
}

using torvane::testing::Target;

// AddrList puts the TCP sockets first, so this is normally the TCP port. With the KCP tunnel there
// are no TCP sockets, and the first address is the KCP socket's.
uint16_t PortOf(const ListenerPtr& l) { return l->AddrList().front().AddrPort().Port(); }

// ss-local on 127.0.0.1:local for the server at 127.0.0.1:port with the tests' password.
std::vector<std::string> SsLocal(uint16_t port, uint16_t local, const std::string& method) {
  // No UDP switch is passed, so ss-local relays TCP alone and the tests that use it say nothing
  // about datagrams.
  return {"ss-local",
          "-s",
          "127.0.0.1",
          "-p",
          std::to_string(port),
          "-l",
          std::to_string(local),
          "-b",
          "127.0.0.1",
          "-k",
          "server-pass",
          "-m",
          method};
}

std::shared_ptr<outbound::ShadowSocks> Client(uint16_t port, std::string cipher,
                                              std::string password = "server-pass",
                                              bool uot = false, int uot_version = 0) {
  outbound::ShadowSocksOption o;
  o.Name = "ss-client";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = std::move(cipher);
  o.Password = std::move(password);
  o.UDP = true;
  // With uot false the client sends real datagrams to the server's UDP socket. With it true they
  // travel inside an encrypted TCP stream; the callers that turn it on name version 1 or 2.
  o.UDPOverTCP = uot;
  o.UDPOverTCPVersion = uot_version;
  auto c = outbound::NewShadowSocks(o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

// The default of 70000 bytes is more than a 16-bit length can express (65535), so the payload
// can't cross in one length-prefixed chunk and the chunking on both sides is exercised.
void ExpectTcpEcho(outbound::ShadowSocks& client, const torvane::testing::Server& echo,
                   size_t size = 70000) {
  torvane::testing::ExpectTcpEchoThrough(client, echo.Address(), size, 13);
}

void ExpectUdpEcho(outbound::ShadowSocks& client, const torvane::testing::UdpEcho& udp) {
  // Three datagrams for each call. The record totals in the relay test count on this number, so
  // adding a size here changes the sums there.
  torvane::testing::ExpectUdpEchoThrough(client, udp,
                                         torvane::testing::Datagrams({10, 1200, 3000}));
}

TEST(ShadowsocksServer, SettingsText) {
  config::ShadowsocksServer s = Settings("aes-128-gcm", "p<&>");
  s.Listen = "127.0.0.1:8388";
  EXPECT_EQ(
      s.String(),
      R"({"Enable":true,"Listen":"127.0.0.1:8388","Password":"p\u003c\u0026\u003e","Cipher":"aes-128-gcm","Udp":true,)"
      R"("mux-option":{"brutal":{"enabled":false}},)"
      R"("shadow-tls":{"Enable":false,"Version":0,"Password":"","Users":null,"Handshake":{"Dest":"","Proxy":""},)"
      R"("HandshakeForServerName":{},"StrictMode":false,"WildcardSNI":""},)"
      R"("kcp-tun":{"enable":false,"key":"","crypt":"","mode":"","conn":0,"autoexpire":0,"scavengettl":0,"mtu":0,)"
      R"("ratelimit":0,"sndwnd":0,"rcvwnd":0,"datashard":0,"parityshard":0,"dscp":0,"nocomp":false,)"
      R"("acknodelay":false,"nodelay":0,"interval":0,"resend":0,"nc":0,"sockbuf":0,"smuxver":0,"smuxbuf":0,)"
      R"("framesize":0,"streambuf":0,"keepalive":0},"simple-obfs":{"Enable":false,"Mode":""}})");
  // The list is optional: unset it prints as null, as in the text above, while set but empty it
  // prints as []. Emplacing it without adding a user gives the second case.
  s.ShadowTLS.Users.emplace();
  // Padding is left out of the text while it is false, so the first text has only "brutal" under
  // "mux-option"; once true it appears in front of it.
  s.MuxOption.Padding = true;
  auto text = s.String();
  EXPECT_NE(text.find(R"("Users":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("mux-option":{"padding":true,)"), std::string::npos);
}

TEST(ShadowsocksServer, ConstructionRefusals) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  EXPECT_EQ(New(Settings("foo"), tunnel).error().Text(), "cipher not supported");
  auto obfs = Settings("aes-128-gcm");
  obfs.SimpleObfs.Enable = true;  // with an empty mode
  EXPECT_EQ(New(obfs, tunnel).error().Text(), "unsupported simple obfs mode: ");

  // A failure after the first address closes its sockets: the port can be taken again at once.
  auto probe = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(probe.ok());
  // The probe stays open to the end of the test, so this address is certain to be in use when the
  // server asks for it.
  const std::string taken = (*probe)->Address().String();
  auto first = New(Settings("aes-128-gcm"), tunnel);
  ASSERT_TRUE(first.ok());
  // Opening a server and closing it again is how the test finds a port that was free for both TCP
  // and UDP a moment ago.
  const std::string free_addr = (*first)->AddrList().front().String();
  (*first)->Close();
  auto s = Settings("aes-128-gcm");
  // The order matters: the free address is opened first, and the failure comes at the second.
  // Reversed, nothing would be open yet when the error arose, and the clean-up would go untested.
  s.Listen = free_addr + "," + taken;
  EXPECT_FALSE(New(s, tunnel).ok());
  s.Listen = free_addr;
  // New is called directly here. The Serve helper would answer "address already in use" by moving
  // to another port, and so hide a socket that the failed attempt had left open.
  auto again = New(s, tunnel);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)->AddrList().size(), 2u);  // TCP, then UDP
  EXPECT_EQ((*again)->AddrList()[1].Network(), "udp");
  (*again)->Close();
}

// Our client to our server, TCP and UDP (native and over TCP), for every method both ends have.
TEST(ShadowsocksServer, OurClientToOurServer) {
  // One tunnel serves all the servers of this test, so the check at the end covers the relays and
  // sessions of every method at once.
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  torvane::testing::UdpEcho udp;
  // The list crosses both lookups: the names down to rabbit128-poly1305 belong to the method
  // service, and the last six, from aes-128-cfb on, are stream ciphers from the core registry.
  for (std::string method : {"none",
                             "aes-128-gcm",
                             "aes-192-gcm",
                             "aes-256-gcm",
                             "aes-128-ccm",
                             "aes-256-ccm",
                             "chacha20-ietf-poly1305",
                             "xchacha20-ietf-poly1305",
                             "chacha8-ietf-poly1305",
                             "xchacha8-ietf-poly1305",
                             "aes-128-gcm-siv",
                             "aes-256-gcm-siv",
                             "aegis-128l",
                             "aegis-256",
                             "aez-384",
                             "deoxys-ii-256-128",
                             "lea-128-gcm",
                             "lea-192-gcm",
                             "lea-256-gcm",
                             "ascon128",
                             "ascon128a",
                             "rabbit128-poly1305",
                             "aes-128-cfb",
                             "aes-256-ctr",
                             "rc4-md5",
                             "chacha20-ietf",
                             "xchacha20",
                             "chacha20"}) {
    SCOPED_TRACE(method);
    auto l = Serve(Settings(method), tunnel);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    auto client = Client(PortOf(*l), method);
    ExpectTcpEcho(*client, echo);
    ExpectUdpEcho(*client, udp);
    // The same server takes both versions with nothing set on its side; only the client is told
    // which one to speak.
    for (int version : {1, 2}) {
      SCOPED_TRACE(version);
      ExpectUdpEcho(*Client(PortOf(*l), method, "server-pass", true, version), udp);
    }
    (*l)->Close();
  }
  // The 2022 methods: streams, their datagrams, and UDP over the stream.
  for (std::string method :
       {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
        "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm"}) {
    SCOPED_TRACE(method);
    // These methods take a base64 key of the exact size, not a passphrase. A name with "128" in it
    // gets 24 characters, which is 16 bytes; the others get 44 characters, which is 32 bytes. So
    // 2022-blake3-aes-128-ccm uses the short key and 2022-blake3-chacha8-poly1305 the long one.
    const std::string key = method.find("128") != std::string::npos
                                ? "AAECAwQFBgcICQoLDA0ODw=="
                                : "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    auto l = Serve(Settings(method, key), tunnel);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    ExpectTcpEcho(*Client(PortOf(*l), method, key), echo);
    for (int version : {1, 2}) ExpectUdpEcho(*Client(PortOf(*l), method, key, true, version), udp);
    ExpectUdpEcho(*Client(PortOf(*l), method, key), udp);
    (*l)->Close();
  }
  EXPECT_FALSE(New(Settings("2022-blake3-aes-128-gcm", ""), tunnel).ok());

  // The servers above were made without additions, so their records carry the default inbound
  // name.
  auto records = tunnel->WaitRecords(1);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().InName, "DEFAULT-SHADOWSOCKS");
  EXPECT_EQ(records.front().Type, constant::Type::SHADOWSOCKS);

  // Every relay and session the servers handed to the tunnel ends once the clients are gone.
  std::weak_ptr<torvane::testing::DirectTunnel> alive = tunnel;
  // This drops the test's own reference. The listeners and clients were local to the loops and are
  // gone, so a count that stays above zero points to a relay or session still running. Those end
  // on their own threads, hence the wait instead of an immediate check.
  tunnel.reset();
  torvane::testing::Eventually([&] { return alive.expired(); });
  EXPECT_TRUE(alive.expired()) << "the tunnel is still held " << alive.use_count() << " times";
}

// A 2022 server with two users: each client names its user by its identity header, over TCP,
// native UDP and UDP over TCP, and the tunnel sees the user; a stranger gets nothing.
TEST(ShadowsocksServer, UsersOfA2022Server) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  torvane::testing::UdpEcho udp;
  const std::string server_key = "AAECAwQFBgcICQoLDA0ODw==";
  const std::pair<std::string, std::string> users[] = {{"alice", "EBJSZrSGTqdAATqaPW2sKy=="},
                                                       {"bob", "ICEiIyQlJicoKSorLC0uLw=="}};
  auto s = Settings("2022-blake3-aes-128-gcm", server_key);
  for (const auto& [name, key] : users) s.Users.push_back({name, key});
  EXPECT_NE(s.String().find(R"("users":[{"Name":"alice","Password":"EBESExQVFhcYGRobHB0eHw=="},)"),
            std::string::npos);
  auto l = Serve(s, tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  for (const auto& [name, key] : users) {
    SCOPED_TRACE(name);
    // The client's password is a chain joined by colons: the server's key first, the user's own
    // key last. The identity header is made with the first and tells the server which user key to
    // open the rest with.
    const std::string password = server_key + ":" + key;
    ExpectTcpEcho(*Client(PortOf(*l), s.Cipher, password), echo);
    ExpectUdpEcho(*Client(PortOf(*l), s.Cipher, password), udp);
    ExpectUdpEcho(*Client(PortOf(*l), s.Cipher, password, true, 2), udp);
  }
  std::map<std::string, std::set<constant::NetWork>> seen;
  // Six is a floor, one for each of the three echoes of the two users; the call gives back all
  // records so far. The echoes above have finished, so their records are already in.
  for (const auto& m : tunnel->WaitRecords(6)) seen[m.InUser].insert(m.NetWork);
  for (const auto& [name, key] : users)
    EXPECT_EQ(seen[name].size(), 2u) << name << " over TCP and UDP";
  // Looked up by the empty name: a record without a user would mean that traffic went on before
  // its sender was known.
  EXPECT_EQ(seen.count(""), 0u);
  // The total so far, taken before the strangers arrive, is the mark that the check after them is
  // held against.
  const size_t before = tunnel->WaitRecords(6).size();

  // A stranger (and a client without an identity header) dials, but its stream gets nothing.
  for (std::string password : {server_key + ":MDEyMzQ1Njc4OTo7PD0+Pw==", users[0].second}) {
    auto c =
        Client(PortOf(*l), s.Cipher, password)->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(c.ok());
    (*c)->Write(Bytes("hello"));
    (*c)->SetReadDeadline(After(seconds(5)));
    uint8_t b[16];
    // An error of either kind will do here, a close or the deadline. That the request did not go
    // on is shown by the record count after the loop.
    EXPECT_TRUE((*c)->Read(b).err);
    (*c)->Close();
  }
  EXPECT_EQ(tunnel->WaitRecords(before).size(), before);

  // Hundreds of clients sending noise at once are all closed, and a user is still served.
  std::vector<net::ConnPtr> noisy;
  // The connections are all opened and written to before the first one is read, so the server
  // holds them at the same time. The cast wraps at 256: connection 256 sends zeros like connection
  // 0, and 299 sends the byte 43.
  for (int i = 0; i < 300; ++i) {
    auto c = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(PortOf(*l)));
    ASSERT_TRUE(c.ok());
    std::vector<uint8_t> noise(64, static_cast<uint8_t>(i));
    (*c)->Write(noise);
    noisy.push_back(*c);
  }
  for (auto& c : noisy) {
    c->SetReadDeadline(After(seconds(10)));
    uint8_t b[16];
    auto r = c->Read(b);
    // A timeout does not count, so the server itself has to end each connection within the ten
    // seconds.
    EXPECT_TRUE(r.err && !r.err.Timeout());
    c->Close();
  }
  ExpectTcpEcho(*Client(PortOf(*l), s.Cipher, server_key + ":" + users[1].second), echo, 1000);
  (*l)->Close();

  // The identity header exists only in the 2022 AES methods, so a user list with another method is
  // refused when the server is built, before a socket could take clients it can't tell apart.
  auto plain = Settings("aes-128-gcm");
  plain.Users.push_back({"alice", users[0].second});
  EXPECT_EQ(New(plain, tunnel).error().Text(),
            "shadowsocks: users need a 2022 AES method, not aes-128-gcm");
}

// The 2022 timestamps are the corrected clock's on both ends: with the clock an hour ahead of
// the system's, our client is served and a client on the system clock is refused.
TEST(ShadowsocksServer, TimestampsOnTheCorrectedClock) {
  // The offset applies to the whole process. A destructor puts it back even when an ASSERT leaves
  // the test early, and being declared first it runs last, after the server and clients of this
  // test are gone.
  struct ResetOffset {
    ~ResetOffset() { ntp::SetOffset({}); }
  } reset;
  ntp::SetOffset(std::chrono::hours(1));
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  const std::string key = "AAECAwQFBgcICQoLDA0ODw==";
  auto l = Serve(Settings("2022-blake3-aes-128-gcm", key), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  ExpectTcpEcho(*Client(PortOf(*l), "2022-blake3-aes-128-gcm", key), echo, 1000);

  // Built straight from the transport, without the outbound adapter, so that its timestamps come
  // from the system clock and are an hour behind what the server compares them with.
  auto system_clock = *transport::shadowsocks::ss2022::New("2022-blake3-aes-128-gcm", key);
  auto c = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(PortOf(*l)));
  ASSERT_TRUE(c.ok());
  auto s = system_clock->StreamConn(*c);
  // The write succeeds whatever the server thinks of the request, since it only puts bytes on the
  // socket. The refusal shows up at the read below.
  ASSERT_FALSE(s->Write(transport::socks5::ParseAddr(echo.Address()).bytes()).err);
  s->SetReadDeadline(After(seconds(5)));
  uint8_t b[16];
  auto r = s->Read(b);
  EXPECT_TRUE(r.err && !r.err.Timeout()) << "a stale request was served";
  s->Close();
  (*l)->Close();
}

// The "users" list of a "shadowsocks" entry: its users reach the server; a user without a key
// fails to decode.
TEST(ShadowsocksServer, UsersOfTheListenerKind) {
  // The port is written into the entry's text, so there is no retry on another one as in Serve.
  // UDP is switched off there as well, which leaves only the TCP bind that ReservePort protects.
  const int port = torvane::testing::ReservePort();
  auto entry = [&](const std::string& users) {
    return *yaml::Parse(
        "type: shadowsocks\nname: ss-users\nlisten: 127.0.0.1\nport: " + std::to_string(port) +
        "\nudp: false\ncipher: 2022-blake3-aes-128-gcm\n"
        "password: AAECAwQFBgcICQoLDA0ODw==\nusers:\n" +
        users);
  };
  // Refused while the entry is decoded, before Listen is called, so no socket is opened for it.
  EXPECT_FALSE(ParseListener(entry("  - {username: alice}\n")).ok());
  auto l = ParseListener(entry("  - {username: alice, password: EBJSZrSGTqdAATqaPW2sKy==}\n"));
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  // Listen returns an Error that converts to true on failure, so false is the good outcome.
  ASSERT_FALSE((*l)->Listen(tunnel));
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  ExpectTcpEcho(*Client(static_cast<uint16_t>(port), "2022-blake3-aes-128-gcm",
                        "AAECAwQFBgcICQoLDA0ODw==:EBJSZrSGTqdAATqaPW2sKy=="),
                echo, 1000);
  auto records = tunnel->WaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].InUser, "alice");
  // The entry's own name reaches the tunnel, in place of the default that New uses when it is
  // given no additions.
  EXPECT_EQ(records[0].InName, "ss-users");
  (*l)->Close();
}

// A client with two identity keys through a relay (a "shadowsocks" entry with "destinations")
// to the server of its user, over TCP, native UDP and UDP over TCP. The relay hands the stream
// and datagrams on unopened; a stranger, a replayed request and a cut header stop there.
TEST(ShadowsocksServer, RelayThroughAnIntermediateServer) {
  // Three keys, one for each step: the relay's own, the one of the server behind it, and the
  // user's. The second appears twice below, as the last server's password and as the password of
  // the relay's destination, and it has to be equal in both places for the client to be passed on.
  const std::string relay_key = "AAECAwQFBgcICQoLDA0ODw==", hop_key = "QEFCQ0RFRkdISUpLTE1OTw==",
                    alice = "EBJSZrSGTqdAATqaPW2sKy==";
  const std::string method = "2022-blake3-aes-128-gcm";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  torvane::testing::UdpEcho udp;
  auto us = Settings(method, hop_key);
  us.Users.push_back({"alice", alice});
  auto last = Serve(us, tunnel);
  ASSERT_TRUE(last.ok()) << last.error().Text();
  const uint16_t last_port = PortOf(*last);

  const int port = torvane::testing::ReservePort();
  auto entry = [&](const std::string& destinations) {
    return *yaml::Parse(
        "type: shadowsocks\nname: ss-relay\nlisten: 127.0.0.1\nport: " + std::to_string(port) +
        "\ncipher: " + method + "\npassword: " + relay_key + "\ndestinations:\n" + destinations);
  };
  // A destination without port and password does not decode, just like a user without a key.
  EXPECT_FALSE(ParseListener(entry("  - {name: onward, server: 127.0.0.1}\n")).ok());
  auto relay = ParseListener(entry("  - {name: onward, server: 127.0.0.1, port: " +
                                   std::to_string(last_port) + ", password: " + hop_key + "}\n"));
  ASSERT_TRUE(relay.ok()) << relay.error().Text();
  // The relay gets the same tunnel as the last server, so a single list holds the records of both
  // hops and the inbound name tells them apart.
  ASSERT_FALSE((*relay)->Listen(tunnel));

  // The keys stand in the order in which the hops use them. The relay opens the first identity
  // header with its own key, finds the destination by the second key and takes that header off;
  // the last server does the same with the next header and finds alice.
  const std::string password = relay_key + ":" + hop_key + ":" + alice;
  const auto relay_port = static_cast<uint16_t>(port);
  ExpectTcpEcho(*Client(relay_port, method, password), echo);
  ExpectUdpEcho(*Client(relay_port, method, password), udp);
  ExpectUdpEcho(*Client(relay_port, method, password, true, 2), udp);
  // The tunnel sees every datagram: the relay's TCP 2 and UDP 3, the last server's TCP 1 and
  // UDP 6.
  const auto records = tunnel->WaitRecords(12);
  // The total of 12 is made up of 5 at the relay (2 streams, one of them carrying UDP, and 3
  // datagrams) and 7 at the last server (1 stream and 2 times 3 datagrams). UDP over TCP is plain
  // TCP to the relay, and turns into datagrams only where the stream is opened.
  std::set<constant::NetWork> relayed, served;
  for (const auto& m : records) {
    if (m.InName == "ss-relay") {
      relayed.insert(m.NetWork);
      // The relay can't read the real target, which is sealed for the server behind it, so its
      // records name that server and no user. The echo address is first seen one hop later.
      EXPECT_EQ(m.RemoteAddress(), "127.0.0.1:" + std::to_string(last_port));
      EXPECT_TRUE(m.InUser.empty());
    } else {
      served.insert(m.NetWork);
      EXPECT_EQ(m.InUser, "alice");
    }
  }
  EXPECT_EQ(relayed.size(), 2u);
  EXPECT_EQ(served.size(), 2u);
  const size_t before = records.size();

  // A request as it goes over the wire, to send again.
  auto client = *transport::shadowsocks::ss2022::New(method, password);
  // A listener of the test's own catches the request, so neither server has seen its salt when it
  // is first sent for real. The dial completes before Accept is called because the kernel queues
  // the connection, so one thread is enough.
  auto pipe_ln = *net::Listen("tcp", "127.0.0.1:0");
  auto pipe_in = net::Dial(Background(), "tcp", pipe_ln->Address().String());
  auto pipe_out = pipe_ln->Accept();
  ASSERT_TRUE(pipe_in.ok() && pipe_out.ok());
  const auto echo_addr = transport::socks5::ParseAddr(echo.Address());
  std::vector<uint8_t> first(echo_addr.bytes().begin(), echo_addr.bytes().end());
  // One byte of payload after the address gives the echo server something to send back; without it
  // the first exchange could not tell an answer from a refusal.
  first.push_back('!');
  ASSERT_FALSE(client->StreamConn(*pipe_in)->Write(first).err);
  (*pipe_in)->Close();
  // Reading to the end works because the sending side was closed just above.
  const std::string wire = torvane::testing::ReadAll(**pipe_out);
  (*pipe_out)->Close();
  pipe_ln->Close();
  // With a 16-byte key the salt takes the first 16 bytes and the first identity header the next
  // 16. A request longer than 32 can therefore be cut in the middle of that header.
  ASSERT_GT(wire.size(), 32u);

  // Sends bytes to the relay (then ends the sending side when told) and reads what comes back.
  auto exchange = [&](std::string_view bytes, bool end = false) {
    auto c = torvane::testing::Connect(relay_port);
    EXPECT_TRUE(c);
    if (!c) return std::string();
    c->Write(Bytes(bytes));
    if (end) c->CloseWrite();
    c->SetReadDeadline(After(seconds(10)));
    uint8_t b[256];
    auto r = c->Read(b);
    EXPECT_FALSE(r.err.Timeout()) << "the relay neither answered nor closed";
    c->Close();
    return std::string(reinterpret_cast<const char*>(b), r.n);
  };
  EXPECT_FALSE(exchange(wire).empty()) << "the first time, the user's server answers";
  // One stream leaves two records, one at each hop. Waiting for both also makes sure that the
  // relay has taken in the salt before the same bytes are sent again.
  ASSERT_EQ(tunnel->WaitRecords(before + 2).size(), before + 2);
  EXPECT_TRUE(exchange(wire).empty()) << "a replayed request went on";
  // 24 bytes are the 16 of the salt and half of the identity header. The sending side is ended, as
  // the relay would otherwise have reason to wait for the other 8.
  EXPECT_TRUE(exchange(wire.substr(0, 24), true).empty()) << "a cut identity header went on";
  // The relay's key is right here, but the middle one belongs to none of its destinations, so the
  // header opens and leads nowhere.
  auto stranger = Client(relay_port, method, relay_key + ":MDEyMzQ1Njc4OTo7PD0+Pw==:" + alice)
                      ->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(stranger.ok());
  (*stranger)->Write(Bytes("hello"));
  (*stranger)->SetReadDeadline(After(seconds(10)));
  uint8_t b[16];
  auto r = (*stranger)->Read(b);
  EXPECT_TRUE(r.err && !r.err.Timeout());
  (*stranger)->Close();
  // Still the two records of the genuine request: the replay, the cut header and the stranger
  // added none at either hop.
  EXPECT_EQ(tunnel->WaitRecords(before + 2).size(), before + 2);

  auto plain = Settings("aes-128-gcm");
  plain.Destinations.push_back({"onward", "127.0.0.1", last_port, hop_key});
  EXPECT_EQ(New(plain, tunnel).error().Text(),
            "shadowsocks: relay destinations need a 2022 AES method, not aes-128-gcm");
  auto twice = Settings(method, relay_key);
  // The name alone makes the two equal; address, port and key all differ. The ports are not
  // dialled, because New fails first.
  twice.Destinations = {{"onward", "127.0.0.1", 1, hop_key}, {"onward", "::1", 2, alice}};
  EXPECT_EQ(New(twice, tunnel).error().Text(),
            "shadowsocks: destination \"onward\" is listed twice");
  EXPECT_NE(twice.String().find(
                R"("destinations":[{"Name":"onward","Server":"127.0.0.1","Port":1,"Password":)"),
            std::string::npos)
      << twice.String();
  (*relay)->Close();
  (*last)->Close();
}

// A wrong password, a replayed stream and garbage: closed, and nothing reaches the tunnel.
TEST(ShadowsocksServer, RefusesWrongKeysReplaysAndGarbage) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto l = Serve(Settings("aes-256-gcm"), tunnel);
  ASSERT_TRUE(l.ok());
  const uint16_t port = PortOf(*l);

  auto wrong = Client(port, "aes-256-gcm", "not-the-password");
  auto c = wrong->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok());
  (*c)->Write(Bytes("hello"));
  uint8_t b[16];
  (*c)->SetReadDeadline(After(seconds(5)));
  EXPECT_TRUE((*c)->Read(b).err);

  // Record what a genuine client sends, then play it again.
  auto relay = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(relay.ok());
  // The recorder sits between a genuine client and the server. It runs on a second thread because
  // the client's dial and write happen on this one. It holds on to the client's bytes, passes them
  // to the server in one piece, hands the answer back and returns what it recorded.
  auto recorded = std::async(std::launch::async, [&] {
    auto a = (*relay)->Accept();
    // Everything the client sends in its first moments: salt, request and data.
    std::vector<uint8_t> bytes;
    (*a)->SetReadDeadline(After(std::chrono::milliseconds(300)));
    // The client keeps its stream open, so it is the 300 ms deadline that normally ends the loop.
    // Bytes are stored before the error is looked at, so that a read which returns both loses
    // nothing.
    for (;;) {
      uint8_t piece[4096];
      auto r = (*a)->Read(piece);
      bytes.insert(bytes.end(), piece, piece + r.n);
      if (r.err) break;
    }
    auto up = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
    (*up)->Write(bytes);
    uint8_t answer[256];
    (*up)->SetReadDeadline(After(seconds(5)));
    auto got = (*up)->Read(answer);
    EXPECT_GT(got.n, 0u);  // the genuine stream is served
    (*a)->Write(std::span(answer, got.n));
    (*a)->Close();
    (*up)->Close();
    return bytes;
  });
  // This client is pointed at the recorder's port, not the server's. The bytes pass through
  // unchanged, so the server can open them as if they had come straight from it.
  auto genuine = Client((*relay)->Address().AddrPort().Port(), "aes-256-gcm");
  auto g = genuine->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(g.ok());
  (*g)->Write(Bytes("once"));
  // Waiting here sets the order: the server has answered the genuine stream and knows its salt
  // before the copy is sent. Sent earlier, the copy would be the first to arrive and would be
  // served.
  auto bytes = recorded.get();
  ASSERT_FALSE(bytes.empty());
  // Taken after the genuine stream was answered, so its record is included and the replay and the
  // garbage must leave the number as it is.
  const size_t before = tunnel->WaitRecords(1).size();
  auto replay = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(replay.ok());
  (*replay)->Write(bytes);
  (*replay)->SetReadDeadline(After(seconds(5)));
  auto r = (*replay)->Read(b);
  EXPECT_TRUE(r.err && !r.err.Timeout()) << "the replay was not refused";

  // Garbage: no tunnel record, the connection is closed.
  auto junk = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  std::vector<uint8_t> noise(200, 0x5a);
  (*junk)->Write(noise);
  (*junk)->SetReadDeadline(After(seconds(5)));
  r = (*junk)->Read(b);
  EXPECT_TRUE(r.err && !r.err.Timeout());
  // A record that should not come can't be waited for, so a short pause gives a late one time to
  // show up before the count.
  runtime::SleepFor(std::chrono::milliseconds(100));
  EXPECT_EQ(tunnel->WaitRecords(0).size(), before);
  (*l)->Close();
}

TEST(ShadowsocksServer, ParseSSURL) {
  // An @ ends the user part of a URL, so one inside the password has to be written %40; pa%40ss
  // comes back as pa@ss. The host part goes through as a whole, with its comma and the bracketed
  // IPv6 address.
  auto p = ParseSSURL("ss://aes-128-gcm:pa%40ss@127.0.0.1:8388,[::1]:8389");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(std::get<0>(*p), "127.0.0.1:8388,[::1]:8389");
  EXPECT_EQ(std::get<1>(*p), "aes-128-gcm");
  EXPECT_EQ(std::get<2>(*p), "pa@ss");
  // The user part may be missing: the text still parses, and the method comes back empty.
  auto bare = ParseSSURL("ss://127.0.0.1:8388");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(std::get<1>(*bare), "");
  EXPECT_FALSE(ParseSSURL("ss://m:p@host-without-port").ok());
  // The letters zz are not hex digits, so the escape can't be decoded and the whole text is
  // refused.
  EXPECT_FALSE(ParseSSURL("ss://m:p%zz@127.0.0.1:1").ok());
}

TEST(ShadowsocksServer, ReCreateFromConfigText) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  const uint16_t port = torvane::testing::ReservePort();
  const std::string text = "ss://aes-128-gcm:top-secret@127.0.0.1:" + std::to_string(port);
  // The server made here belongs to the process and not to the test: no handle comes back, and the
  // later calls find it by themselves.
  ReCreateShadowSocks(text, tunnel);
  EXPECT_EQ(ShadowSocksConfigText(), text);
  ExpectTcpEcho(*Client(port, "aes-128-gcm", "top-secret"), echo, 1000);
  ReCreateShadowSocks(text, tunnel);  // same settings: kept
  ExpectTcpEcho(*Client(port, "aes-128-gcm", "top-secret"), echo, 1000);
  // An empty text takes the server down and starts none in its place. This also leaves nothing
  // running for the tests that follow, and the refused dial below shows that the port was let go.
  ReCreateShadowSocks("", tunnel);
  EXPECT_EQ(ShadowSocksConfigText(), "");
  EXPECT_FALSE(net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port)).ok());
}

// ss-local (shadowsocks-libev) as the client of our server: its SOCKS5 port, then our server.
TEST(ShadowsocksServer, FromSsLocal) {
  if (!torvane::testing::HaveProgram("ss-local"))
    TORVANE_SKIP_WITHOUT_PEER() << "ss-local is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  for (std::string method :
       {"aes-256-gcm", "chacha20-ietf-poly1305", "AES-256-CFB", "aes-128-ctr"}) {
    SCOPED_TRACE(method);
    auto l = Serve(Settings(method), tunnel);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    // The server is given the name as listed, AES-256-CFB included, and ss-local its lower-case
    // form. The two still meet, because the server's cipher registry compares names without regard
    // to case.
    std::string lower = method;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    torvane::testing::Peer peer("ss-local");
    ASSERT_TRUE(peer.Start([&](uint16_t local) { return SsLocal(PortOf(*l), local, lower); }))
        << peer.Output();
    torvane::testing::ExpectEchoViaSocks5(peer.Port(), echo.Address(), 50000, 'L');
    (*l)->Close();
  }
}

// v2ray's shadowsocks outbound as the client of our server (its SOCKS inbound in front).
TEST(ShadowsocksServer, FromV2rayOutbound) {
  if (!torvane::testing::HaveProgram("v2ray"))
    TORVANE_SKIP_WITHOUT_PEER() << "v2ray is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  for (std::string method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    auto l = Serve(Settings(method), tunnel);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    // v2ray knows this method by a shorter name; the server keeps the one with "ietf" in it. The
    // other two names are the same on both sides.
    const std::string v2method = method == "chacha20-ietf-poly1305" ? "chacha20-poly1305" : method;
    torvane::testing::Peer peer("v2ray");
    ASSERT_TRUE(peer.Start([&](uint16_t port) {
      const std::string config = peer.Dir().Write(
          "config.json",
          R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
              std::to_string(port) +
              R"(,"protocol":"socks","settings":{"udp":false}}],"outbounds":[{"protocol":"shadowsocks","settings":)"
              R"({"servers":[{"address":"127.0.0.1","port":)" +
              std::to_string(PortOf(*l)) + R"(,"method":")" + v2method +
              R"(","password":"server-pass"}]}}]})");
      return std::vector<std::string>{"v2ray", "-config", config};
    })) << peer.Output();
    torvane::testing::ExpectEchoViaSocks5(peer.Port(), echo.Address(), 80000, 'V');
    (*l)->Close();
    // The echo check only records a failure and lets the test run on, so v2ray's log is added
    // here, while the peer that holds it still exists.
    if (HasFailure()) ADD_FAILURE() << peer.Output();
  }
}

// ss-local through obfs-local to our server's simple-obfs front, in both modes.
TEST(ShadowsocksServer, SimpleObfsFrontFromObfsLocal) {
  if (!torvane::testing::HaveProgram("ss-local") || !torvane::testing::HaveProgram("obfs-local"))
    TORVANE_SKIP_WITHOUT_PEER() << "ss-local or obfs-local is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  for (std::string mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    auto settings = Settings("aes-256-gcm");
    // Enable and Mode, in that order. The mode must be the one obfs-local is started with, so both
    // come from the loop variable.
    settings.SimpleObfs = {true, mode};
    auto l = Serve(settings, tunnel);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    torvane::testing::Peer obfs("obfs-local");
    ASSERT_TRUE(obfs.Start([&](uint16_t local) {
      return std::vector<std::string>{"obfs-local",
                                      "-s",
                                      "127.0.0.1",
                                      "-p",
                                      std::to_string(PortOf(*l)),
                                      "-l",
                                      std::to_string(local),
                                      "-b",
                                      "127.0.0.1",
                                      "--obfs",
                                      mode,
                                      "--obfs-host",
                                      "cdn.example.com"};
    })) << obfs.Output();
    torvane::testing::Peer ss("ss-local");
    ASSERT_TRUE(ss.Start([&](uint16_t local) {
      return SsLocal(obfs.Port(), local, "aes-256-gcm");
    })) << ss.Output();
    for (int i = 0; i < 3; ++i) {
      torvane::testing::ExpectEchoViaSocks5(ss.Port(), echo.Address(), 60000, 'O');
    }
    (*l)->Close();
  }
}

// The KCP tunnel front: only packet sockets are opened; our "ss" adapter with its kcptun
// plug-in, and ss-local through Debian's kcptun client, reach the echo server through it.
TEST(ShadowsocksServer, KcpTunnelFront) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto settings = Settings("aes-128-gcm");
  // With native UDP off, the one socket left is the KCP tunnel's. The checks below rely on this
  // when they expect a single address on the network "udp".
  settings.Udp = false;
  settings.KcpTun.Enable = true;
  settings.KcpTun.Config.Key = "front key";
  settings.KcpTun.Config.Crypt = "twofish";
  settings.KcpTun.Config.SmuxVer = 2;
  auto l = Serve(settings, tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  ASSERT_EQ((*l)->AddrList().size(), 1u);
  EXPECT_EQ((*l)->AddrList()[0].Network(), "udp");
  const uint16_t port = PortOf(*l);

  outbound::ShadowSocksOption o;
  o.Name = "ss-kcp";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = "aes-128-gcm";
  o.Password = "server-pass";
  o.Plugin = "kcptun";
  // The key, crypt and smuxver must equal the server's settings above, or the two ends can't read
  // each other. The number of connections is the client's own affair and has no match on the
  // server.
  o.PluginOpts = *yaml::Parse("key: front key\ncrypt: twofish\nsmuxver: 2\nconn: 2\n");
  auto client = outbound::NewShadowSocks(o);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  for (int i = 0; i < 3; ++i) ExpectTcpEcho(**client, echo, 300000);

  // The part with our own client needs no outside program and has already run here. The listener
  // is closed first because the skip leaves the test.
  if (!torvane::testing::HaveProgram("ss-local") ||
      !torvane::testing::HaveProgram("kcptun-client")) {
    (*l)->Close();
    TORVANE_SKIP_WITHOUT_PEER() << "ss-local or kcptun-client is not installed";
  }
  torvane::testing::Peer kcp("kcptun-client");
  ASSERT_TRUE(kcp.Start([&](uint16_t local) {
    return std::vector<std::string>{"kcptun-client",
                                    "-l",
                                    "127.0.0.1:" + std::to_string(local),
                                    "-r",
                                    "127.0.0.1:" + std::to_string(port),
                                    "--key",
                                    "front key",
                                    "--crypt",
                                    "twofish",
                                    "--smuxver",
                                    "2",
                                    "--quiet"};
  })) << kcp.Output();
  torvane::testing::Peer ss("ss-local");
  // ss-local's server is the kcptun client's TCP port, so the Shadowsocks stream enters the KCP
  // tunnel there and is decrypted only behind the front.
  ASSERT_TRUE(ss.Start([&](uint16_t local) { return SsLocal(kcp.Port(), local, "aes-128-gcm"); }))
      << ss.Output();
  for (int i = 0; i < 3; ++i) {
    auto c = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(ss.Port()));
    ASSERT_TRUE(c.ok());
    (*c)->SetDeadline(After(seconds(20)));
    auto target = transport::socks5::ParseAddr(echo.Address());
    ASSERT_TRUE(
        transport::socks5::ClientHandshake(**c, target, transport::socks5::kCmdConnect, nullptr)
            .ok());
    std::string text(200000, 'K');
    // Writing happens on a second thread while this one reads. If all 200000 bytes were written
    // before the first read, the echo coming back could fill the buffers along the way and leave
    // both directions stuck.
    auto sent = std::async(std::launch::async, [&] { return (*c)->Write(Bytes(text)).err; });
    std::vector<uint8_t> got(text.size());
    EXPECT_FALSE(net::ReadFull(**c, got).err) << kcp.Output();
    // Collecting the result also joins the writer, which uses the connection by reference and so
    // has to be done before the close.
    EXPECT_FALSE(sent.get());
    EXPECT_EQ(torvane::testing::Text(got), text);
    (*c)->Close();
  }
  (*l)->Close();
}

// The ShadowTLS front of the server with our shadow-tls plug-in, every version, an openssl
// s_server playing the real site (TLS 1.2 only for version 1), reached through the tunnel.
// Version 3 also meets a site that takes P-256 alone, which answers the browser hello with a
// HelloRetryRequest first.
TEST(ShadowsocksServer, ShadowTLSFront) {
  if (!torvane::testing::HaveProgram("openssl"))
    TORVANE_SKIP_WITHOUT_PEER() << "openssl is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  const auto& leaf = tls::testpki::SharedLeaf();
  struct Run {
    int version;
    bool retry;
  };
  for (const Run run : {Run{3, false}, Run{3, true}, Run{2, false}, Run{1, false}}) {
    const int version = run.version;
    SCOPED_TRACE(std::to_string(version) + (run.retry ? " with a retry" : ""));
    torvane::testing::Peer site("shadowtls-site");
    const std::string cert = site.Dir().Write("cert.pem", leaf.cert);
    const std::string key = site.Dir().Write("key.pem", leaf.key);
    // Each run gets its own site, because the version and the retry case change the arguments of
    // openssl. The server under test learns its port through Handshake.Dest below.
    ASSERT_TRUE(site.Start([&](uint16_t port) {
      std::vector<std::string> argv{
          "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
          "-cert",   cert,       "-key",    key,
          "-www",    "-quiet"};
      if (version == 1) argv.push_back("-tls1_2");
      if (run.retry) argv.insert(argv.end(), {"-tls1_3", "-groups", "P-256"});
      return argv;
    })) << site.Output();
    auto settings = Settings("aes-128-gcm");
    settings.Udp = false;
    settings.ShadowTLS.Enable = true;
    settings.ShadowTLS.Version = version;
    settings.ShadowTLS.Password = "front password";
    // The list is optional and starts unset, so it has to exist before a user can be added to it.
    settings.ShadowTLS.Users.emplace();
    settings.ShadowTLS.Users->push_back({"alice", "alice's password"});
    settings.ShadowTLS.Handshake.Dest = "127.0.0.1:" + std::to_string(site.Port());
    settings.ShadowTLS.StrictMode = true;
    auto l = Serve(settings, tunnel);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    for (const std::string password : {"front password", "alice's password"}) {
      // The user's password is tried with version 3 alone. Versions 1 and 2 run once, with the
      // front password, although alice is listed in their settings too.
      if (version != 3 && password != "front password") continue;
      outbound::ShadowSocksOption o;
      o.Name = "ss-shadowtls";
      o.Server = "127.0.0.1";
      o.Port = PortOf(*l);
      o.Cipher = "aes-128-gcm";
      o.Password = "server-pass";
      o.Plugin = "shadow-tls";
      o.ClientFingerprint = "chrome";
      // The certificate comes from the tests' own authority, so the client is told not to verify
      // it. The password is in double quotes because one of the two contains a space and an
      // apostrophe.
      o.PluginOpts = *yaml::Parse("host: localhost\nskip-cert-verify: true\nversion: " +
                                  std::to_string(version) + "\npassword: \"" + password + "\"\n");
      auto client = outbound::NewShadowSocks(o);
      ASSERT_TRUE(client.ok()) << client.error().Text();
      for (int i = 0; i < 2; ++i) ExpectTcpEcho(**client, echo, 300000);
    }
    (*l)->Close();
  }
  // No handshake server is set here. New reports that itself, with the empty address in quotes, so
  // the mistake shows at start-up and not when the first client connects.
  auto bad = Settings("aes-128-gcm");
  bad.ShadowTLS.Enable = true;
  bad.ShadowTLS.Version = 3;
  bad.ShadowTLS.Password = "p";
  EXPECT_EQ(New(bad, tunnel).error().Text(), R"(shadow-tls: bad handshake server "")");
}

}  // namespace
}  // namespace torvane::listener::shadowsocks::shadowsocks_test
