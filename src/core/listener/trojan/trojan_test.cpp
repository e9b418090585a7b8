/*
 * Checks the Trojan server from its settings down to live traffic: which configurations New
 * refuses, how a request header is read, and what ordinary, hand-written and multiplexed clients
 * get back. The tests with a server start it on a free loopback port, find that port through
 * PortOf and send traffic through it to a local echo server. DirectTunnel keeps a record of what
 * reached it, so the records show which user was recognised. A refusal shows in two ways: a read
 * that ends with no bytes before its deadline, and a record count that does not grow.
 */
#include "core/listener/trojan/trojan.h"

#include <gtest/gtest.h>

#include <future>

#include "core/adapter/outbound/trojan.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/listener.h"
#include "core/listener/protocol/settings_cases_test.h"
#include "core/transport/mux/session.h"
#include "core/transport/trojan/trojan.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/echo.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/proxy/clients.h"
#include "testing/proxy/echo_through.h"
#include "testing/proxy/target.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/udp_echo.h"

namespace torvane::listener::trojan::trojan_test {
namespace {

using torvane::testing::Bytes;
namespace outbound = adapter::outbound;
namespace s5 = transport::socks5;

// Port 0 lets the kernel pick a free port, so tests do not clash over a fixed one. With tls false
// the server may run on plain TCP, which is why the cases about missing protection turn
// AllowInsecure off themselves.
config::TrojanServer Settings(bool tls = true) {
  config::TrojanServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"alice", "alice-pass"}, {"bob", "bob-pass"}};
  tls::testpki::SharedLeafOrClear(s, tls);
  return s;
}

uint16_t PortOf(const ListenerPtr& l) { return l->AddrList().front().AddrPort().Port(); }

using torvane::testing::Target;

std::shared_ptr<outbound::Trojan> Client(uint16_t port, std::string password) {
  auto o = torvane::testing::LoopbackTrojan("trojan-client", port, std::move(password));
  o.UDP = true;
  auto c = outbound::NewTrojan(o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

TEST(TrojanServer, ConstructionRefusalsAndText) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  using Case = protocol::SettingsCase<config::TrojanServer>;
  // The last field is the error to expect, empty where New must succeed. New checks the
  // Shadowsocks layer first, then the need for some protection, and listens last.
  const std::vector<Case> cases = {
      {"plain", [](auto& s) { s.AllowInsecure = false; },
       "disallow using Trojan without both certificates/reality/ss/allow-insecure config"},
      {"key without certificate",
       [](auto& s) {
         s.AllowInsecure = false;
         s.PrivateKey = "k";
       },
       "disallow using Trojan without both certificates/reality/ss/allow-insecure config"},
      {"allow-insecure", [](auto&) {}, ""},
      {"ss without password",
       [](auto& s) {
         // The empty password is found before the check for a secure transport, so the message
         // speaks of the password although AllowInsecure is off.
         s.AllowInsecure = false;
         s.TrojanSSOption.Enabled = true;
       },
       "empty password"},
      {"ss unknown method",
       [](auto& s) {
         s.TrojanSSOption = {true, "rot13", "p"};
       },
       "cipher not supported"},
      {"ss default method",
       [](auto& s) {
         // An empty method falls back to AES-128-GCM, and the Shadowsocks layer by itself is
         // enough to start without certificates.
         s.AllowInsecure = false;
         s.TrojanSSOption = {true, "", "p"};
       },
       ""},
      {"bad listen", [](auto& s) { s.Listen = "127.0.0.1:99999"; }, "?"},
  };
  protocol::ExpectSettingsCases(cases, Settings(false),
                                [&](const config::TrojanServer& s) { return New(s, tunnel); });
  config::TrojanServer s = Settings(false);
  auto j = ParseJson(s.String());
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["Users"][1]["Username"], "bob");
  EXPECT_EQ((*j)["AllowInsecure"], true);
  EXPECT_EQ((*j)["MuxOption"]["brutal"]["enabled"], false);
  EXPECT_EQ((*j)["TrojanSSOption"]["Enabled"], false);
  EXPECT_TRUE((*j).contains("RealityConfig"));
}

TEST(TrojanServer, KeysAndRequestReader) {
  KeyTable keys = BuildKeys({{"a", "same"}, {"b", "same"}, {"c", "other"}});
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[transport::trojan::Key("same")], "b");  // the later user wins

  auto header = [](std::string key, uint8_t cmd, std::string addr, bool crlf = true) {
    std::string h = key + "\r\n" + std::string(1, static_cast<char>(cmd));
    s5::Addr a = s5::ParseAddr(addr);
    h.append(a.bytes().begin(), a.bytes().end());
    if (crlf) h += "\r\n";
    return h;
  };
  const std::string good = transport::trojan::Key("other");
  struct Case {
    std::string bytes;
    bool ok;
  };
  // The short key has 40 of its 56 digits, so reading it hits the end of the stream and never gets
  // to the lookup. In the last case, 9 is not a SOCKS5 address type.
  const std::vector<Case> cases = {
      {header(good, 1, "example.com:443"), true},
      {header(good, 3, "1.2.3.4:53"), true},
      {header(good, 0x7f, "[::1]:80"), true},
      {header(good, 2, "1.2.3.4:53"), false},                  // unknown command
      {header(std::string(56, 'f'), 1, "1.2.3.4:53"), false},  // unknown key
      {header(good, 1, "1.2.3.4:53", false), false},           // no closing line end
      {good.substr(0, 40), false},                             // short key
      {good + "\r\n\x01\x09garbage", false},                   // bad address type
  };
  for (const auto& c : cases) {
    // A write to the pipe waits for its reader, so the header is sent from a second thread.
    // Closing after the write turns a header that is too short into an end of stream, not a hang.
    auto [a, b] = net::deadline::Pipe();
    std::thread w([&, b = b] {
      b->Write(Bytes(c.bytes));
      b->Close();
    });
    auto r = ReadRequest(*a, keys);
    a->Close();  // the writer may still be blocked on what was not read
    w.join();
    EXPECT_EQ(r.ok(), c.ok) << torvane::testing::Text(Bytes(c.bytes));
    if (r.ok()) EXPECT_EQ(r->user, "c");
  }
}

// Our adapter to our server over TLS: streams and datagrams, the user's name on the metadata;
// a wrong key and raw garbage get no byte back.
TEST(TrojanServer, OurClientToOurServer) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  torvane::testing::UdpEcho udp;
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  // Bob is the second user, so finding his name in the records shows that the key was looked up
  // and not just the first user taken.
  auto client = Client(PortOf(*l), "bob-pass");

  auto c = client->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  torvane::testing::ExpectEcho(**c, 200000, 7);
  (*c)->Close();

  auto pc = client->ListenPacketContext(Background(),
                                        Target(udp.Address().String(), constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  (*pc)->SetReadDeadline(After(seconds(5)));
  std::vector<uint8_t> buf(20000);
  // The sizes lie on both sides of 8192, the longest payload that comes back in one packet. The
  // fill letters are b, w, c and o, so leftovers of an earlier reply would not match.
  for (size_t n : {1, 1400, 8192, 12000}) {
    std::string text(n, static_cast<char>('a' + n % 26));
    ASSERT_FALSE((*pc)->WriteTo(Bytes(text), net::Addr::UDP(udp.Address())).err);
    std::string back;
    while (back.size() < n) {  // a reply over 8192 bytes comes back in two packets
      net::Addr from;
      auto r = (*pc)->ReadFrom(buf, from);
      ASSERT_FALSE(r.err) << r.err.Text() << " for " << n;
      back += torvane::testing::Text(std::span(buf.data(), r.n));
      EXPECT_EQ(from.AddrPort(), udp.Address());
    }
    EXPECT_EQ(back, text);
  }
  (*pc)->Close();

  auto records = tunnel->WaitRecords(2);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.front().InName, "DEFAULT-TROJAN");
  EXPECT_EQ(records.front().InUser, "bob");
  EXPECT_EQ(records.front().Type, constant::Type::TROJAN);
  const size_t before = records.size();

  auto wrong = Client(PortOf(*l), "not-the-password");
  torvane::testing::ExpectRefusedThrough(*wrong, echo.Address());
  EXPECT_EQ(tunnel->WaitRecords(0).size(), before);
  (*l)->Close();
}

// Command 0x7F: a multiplexed session (smux version 1) on one connection, each stream with its
// own command and target and no line end after it. Streams and datagrams run side by side; a
// session asked for inside the session closes that stream alone; a wrong key opens nothing.
TEST(TrojanServer, MultiplexedSession) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  torvane::testing::UdpEcho udp;
  auto l = New(Settings(false), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  const std::string addr = "127.0.0.1:" + std::to_string(PortOf(*l));
  // An empty key leaves out the key and its line end, which gives the shorter form used inside a
  // session.
  auto request = [](std::string_view key, uint8_t cmd, const std::string& target, bool crlf) {
    std::string h;
    if (!key.empty()) h = std::string(key) + "\r\n";
    h += static_cast<char>(cmd);
    s5::Addr a = s5::ParseAddr(target);
    h.append(a.bytes().begin(), a.bytes().end());
    if (crlf) h += "\r\n";
    return h;
  };
  // Sends the header on a fresh connection and then speaks smux over it as the client side. The
  // server does not answer the header, so a session returned here does not yet mean that the
  // password was accepted.
  auto open_session = [&](const std::string& password) -> transport::mux::SessionPtr {
    auto c = net::Dial(Background(), "tcp", addr);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return nullptr;
    // The target of the session's own request is read and not used.
    EXPECT_FALSE(
        (*c)->Write(Bytes(request(transport::trojan::Key(password), 0x7f, "0.0.0.0:0", true))).err);
    auto session = transport::mux::NewSmuxSession(*c, true, 1);
    EXPECT_TRUE(session.ok());
    return session.ok() ? *session : nullptr;
  };
  auto session = open_session("alice-pass");
  ASSERT_TRUE(session);

  // Several streams at once, each echoing its own bytes.
  std::vector<net::ConnPtr> streams;
  for (int i = 0; i < 5; ++i) {
    auto st = session->Open(Background());
    ASSERT_TRUE(st.ok()) << st.error().Text();
    ASSERT_FALSE((*st)->Write(Bytes(request("", 1, echo.Address(), false))).err);
    streams.push_back(*st);
  }
  std::vector<std::future<bool>> done;
  for (size_t i = 0; i < streams.size(); ++i) {
    done.push_back(std::async(std::launch::async, [&, i] {
      // Lengths run from 150000 to 154000 and the byte step from 3 to 7, so data that strayed into
      // another stream would differ from what was sent.
      std::vector<uint8_t> data(150000 + i * 1000);
      for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * (i + 3));
      // Writing runs beside reading, because the echo comes back while data is still going out;
      // writing it whole first could fill the buffers and stall both sides.
      auto sent = std::async(std::launch::async, [&] { return streams[i]->Write(data).err; });
      std::vector<uint8_t> got(data.size());
      streams[i]->SetReadDeadline(After(seconds(10)));
      bool ok = !net::ReadFull(*streams[i], got).err;
      return !sent.get() && ok && got == data;
    }));
  }
  for (auto& d : done) EXPECT_TRUE(d.get());

  // Two UDP associations on one session, each its own packet stream.
  for (int i = 0; i < 2; ++i) {
    auto st = session->Open(Background());
    ASSERT_TRUE(st.ok());
    // The server drops this target for a UDP command; the datagram below carries its own address.
    ASSERT_FALSE((*st)->Write(Bytes(request("", 3, udp.Address().String(), false))).err);
    transport::trojan::PacketConn pc(*st);
    pc.SetReadDeadline(After(seconds(5)));
    const std::string text = "datagram " + std::to_string(i);
    ASSERT_FALSE(pc.WriteTo(Bytes(text), net::Addr::UDP(udp.Address())).err);
    std::vector<uint8_t> buf(2048);
    net::Addr from;
    auto r = pc.ReadFrom(buf, from);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(torvane::testing::Text(std::span(buf.data(), r.n)), text);
    EXPECT_EQ(from.AddrPort(), udp.Address());
  }

  // A session inside the session: that stream is closed, the session goes on.
  auto nested = session->Open(Background());
  ASSERT_TRUE(nested.ok());
  ASSERT_FALSE((*nested)->Write(Bytes(request("", 0x7f, "0.0.0.0:0", false))).err);
  uint8_t b[8];
  (*nested)->SetReadDeadline(After(seconds(5)));
  auto r = (*nested)->Read(b);
  EXPECT_EQ(r.n, 0u);
  // A timeout would mean the stream was left open in silence, so it does not count as closed.
  EXPECT_TRUE(r.err && !r.err.Timeout());
  auto after = session->Open(Background());
  ASSERT_TRUE(after.ok());
  // The payload travels in the same write as the request, so a server that read past the target
  // would lose part of it.
  ASSERT_FALSE((*after)->Write(Bytes(request("", 1, echo.Address(), false) + "still")).err);
  (*after)->SetReadDeadline(After(seconds(5)));
  uint8_t still[5];
  EXPECT_FALSE(net::ReadFull(**after, still).err);
  EXPECT_EQ(torvane::testing::Text(still), "still");

  auto records = tunnel->WaitRecords(8);
  // 5 echo streams + 2 UDP associations + 1 stream after the nested request = 8; the nested
  // request itself adds none.
  ASSERT_EQ(records.size(), 8u);
  for (const auto& m : records) {
    EXPECT_EQ(m.InUser, "alice");
    EXPECT_EQ(m.Type, constant::Type::TROJAN);
  }
  for (auto& st : streams) st->Close();
  session->Close();

  // A wrong key: the session's carrier is closed and no stream reaches the tunnel.
  auto wrong = open_session("not-a-password");
  ASSERT_TRUE(wrong);
  auto st = wrong->Open(Background());
  // The server may have closed the connection before Open runs, so a failed Open is a valid
  // outcome too.
  if (st.ok()) {
    (*st)->Write(Bytes(request("", 1, echo.Address(), false) + "x"));
    (*st)->SetReadDeadline(After(seconds(5)));
    auto got = (*st)->Read(b);
    EXPECT_EQ(got.n, 0u);
    EXPECT_TRUE(got.err && !got.err.Timeout());
  }
  wrong->Close();
  EXPECT_EQ(tunnel->WaitRecords(0).size(), 8u);
  (*l)->Close();
}

// Plain TCP (allow-insecure): raw hostile clients. Many half-sent headers are all closed, none
// reaches the tunnel, and a good request after them is still served.
TEST(TrojanServer, HostileClientsOnPlainTCP) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto l = New(Settings(false), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  const std::string addr = "127.0.0.1:" + std::to_string(PortOf(*l));
  const std::string key = transport::trojan::Key("alice-pass");
  // The inputs fail at different points: the first 56 of the 300 letters match no key, command 5
  // is unknown, the name length 255 has no name after it, and the HTTP request has 27 bytes, fewer
  // than a key. Ending the write side lets the short ones fail at once, not at the handshake
  // deadline.
  for (std::string junk : {std::string(300, 'x'), key + "\r\n\x05", key + "\r\n\x01\x03\xff",
                           std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n")}) {
    auto c = net::Dial(Background(), "tcp", addr);
    ASSERT_TRUE(c.ok());
    (*c)->Write(Bytes(junk));
    (*c)->CloseWrite();
    uint8_t b[16];
    (*c)->SetReadDeadline(After(seconds(5)));
    auto r = (*c)->Read(b);
    EXPECT_EQ(r.n, 0u);
    // An end of stream and a reset both pass; a close with unread input, as after the 300 letters,
    // can show up as a reset.
    EXPECT_TRUE(r.err && !r.err.Timeout());
    (*c)->Close();
  }
  std::vector<net::ConnPtr> idle;
  // These clients stop after 10 of 56 key digits and stay open, so the server still has unfinished
  // key reads on its hands when the good client arrives.
  for (int i = 0; i < 50; ++i) {
    auto c = net::Dial(Background(), "tcp", addr);
    ASSERT_TRUE(c.ok());
    (*c)->Write(Bytes(key.substr(0, 10)));
    idle.push_back(*c);
  }
  auto c = net::Dial(Background(), "tcp", addr);
  ASSERT_TRUE(c.ok());
  std::string h = key + "\r\n\x01";
  s5::Addr target = s5::ParseAddr(echo.Address());
  h.append(target.bytes().begin(), target.bytes().end());
  h += "\r\nping";
  (*c)->Write(Bytes(h));
  uint8_t b[4];
  (*c)->SetReadDeadline(After(seconds(5)));
  EXPECT_FALSE(net::ReadFull(**c, b).err);
  EXPECT_EQ(torvane::testing::Text(b), "ping");
  auto records = tunnel->WaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().InUser, "alice");
  for (auto& i : idle) i->Close();
  (*c)->Close();
  (*l)->Close();
}

// Debian's trojan client (its SOCKS5 port) to our server; curl through it to an HTTP server.
TEST(TrojanServer, FromTrojanClient) {
  if (!torvane::testing::HaveProgram("trojan"))
    TORVANE_SKIP_WITHOUT_PEER() << "trojan is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto l = New(Settings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  torvane::testing::Peer peer("trojan");
  // The callback gets the port the client is to listen on and returns its command line.
  // Certificate checks are off in the client, since the server presents a test certificate.
  ASSERT_TRUE(peer.Start([&](uint16_t port) {
    const std::string config = peer.Dir().Write(
        "config.json", R"({"run_type":"client","local_addr":"127.0.0.1","local_port":)" +
                           std::to_string(port) + R"(,"remote_addr":"127.0.0.1","remote_port":)" +
                           std::to_string(PortOf(*l)) +
                           R"(,"password":["alice-pass"],"log_level":1,)"
                           R"("ssl":{"verify":false,"sni":"localhost"}})");
    return std::vector<std::string>{"trojan", "-c", config};
  })) << peer.Output();
  torvane::testing::ExpectEchoViaSocks5(peer.Port(), echo.Address(), 100000, 'T');

  if (torvane::testing::HaveProgram("curl")) {
    torvane::testing::Server http([](net::ConnPtr conn) {
      // One read is enough, as the reply does not depend on the request. Content-Length 11 is the
      // length of "from-trojan".
      uint8_t buf[4096];
      conn->Read(buf);
      conn->Write(
          Bytes("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
                "from-trojan"));
      conn->Close();
    });
    auto out = torvane::testing::Run(
        "curl -sS --max-time 10 --socks5-hostname 127.0.0.1:" + std::to_string(peer.Port()) +
        " http://" + http.Address() + "/");
    EXPECT_EQ(out.out, "from-trojan");
  }
  EXPECT_EQ(tunnel->WaitRecords(1).front().InUser, "alice");
  (*l)->Close();
  // The client's own output is added just for a failed run, where it helps to tell which side went
  // wrong.
  if (HasFailure()) ADD_FAILURE() << peer.Output();
}

}  // namespace
}  // namespace torvane::listener::trojan::trojan_test
