#include "core/adapter/outbound/trojan.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/adapter/outbound/peers_test.h"
#include "core/adapter/parser.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/readfull.h"
#include "core/component/tls/testpki_test.h"
#include "testing/command.h"
#include "testing/echo.h"
#include "testing/proxy/clients.h"
#include "testing/proxy/target.h"
#include "testing/skip.h"

namespace torvane::adapter::outbound::trojan_test {
namespace {

using testing::Bytes;

constexpr const char* kPassword = "trojan-test-pass";

TrojanOption Option(uint16_t port, std::string password = kPassword) {
  auto o = testing::LoopbackTrojan("trojan-node", port, std::move(password));
  o.UDP = true;
  return o;
}

using torvane::testing::Target;

void ExpectEcho(const constant::ConnPtr& c, std::string_view text) {
  testing::ExpectTextEcho(*c, text);
}

// Debian's trojan server on loopback with a fresh certificate; `fallback` is where it sends
// connections whose key it does not know.
struct TrojanServer {
  explicit TrojanServer(uint16_t fallback) {
    static const tls::testpki::PKI pki;
    const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);
    ok = peer.Start([&](uint16_t port) {
      const std::string cert = peer.Dir().Write("cert.pem", leaf.cert);
      const std::string key = peer.Dir().Write("key.pem", leaf.key);
      const std::string config = peer.Dir().Write(
          "config.json", R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" +
                             std::to_string(port) + R"(,"remote_addr":"127.0.0.1","remote_port":)" +
                             std::to_string(fallback) + R"(,"password":[")" + kPassword +
                             R"("],"log_level":1,"ssl":{"cert":")" + cert + R"(","key":")" + key +
                             R"(","alpn":["http/1.1"]}})");
      return std::vector<std::string>{"trojan", "-c", config};
    });
  }
  testing::Peer peer{"trojan"};
  bool ok = false;
};

TEST(TrojanAdapter, ConstructionTexts) {
  auto o = Option(443);
  o.SSOpts.Enabled = true;
  EXPECT_EQ(NewTrojan(o).error().Text(), "empty password");
  o.SSOpts.Password = "x";
  EXPECT_TRUE(NewTrojan(o).ok());  // AES-128-GCM when no method is named
  o.SSOpts = {false, "no-such-method", ""};
  EXPECT_TRUE(NewTrojan(o).ok());  // a layer that is off is not checked

  struct Case {
    std::string yaml;
    std::string error;  // empty: builds
  } cases[] = {
      {"network: grpc", ""},
      {"network: grpc, grpc-opts: {max-streams: x}",
       "cannot parse 'max-streams' as int: invalid syntax: \"x\""},
      {"reality-opts: {public-key: abc}", "invalid REALITY public key"},
      {"reality-opts: {public-key: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA, short-id: ab}", ""},
      {"ech-opts: {enable: true}", ""},
      {"ech-opts: {enable: true, config: AEX+/w==}", ""},
      {"ech-opts: {enable: true, config: 'AE#'}",
       "base64 decode ech config string failed: illegal base64 data at input byte 0"},
      {"ech-opts: {enable: false, config: 'AE#'}", ""},
      {"network: ws, ws-opts: {v2ray-http-upgrade: true, headers: {host: a.test}}", ""},
      {"ech-opts: {enable: false}, network: h2", ""},
      {"fingerprint: chrome",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser "
       "fingerprint, use `client-fingerprint`"},
      {"client-fingerprint: chrome, network: ws", ""},
  };
  for (const auto& tc : cases) {
    const std::string text =
        "{name: t, type: trojan, server: 127.0.0.1, port: 443, password: p, " + tc.yaml + "}";
    auto node = yaml::Parse(text);
    ASSERT_TRUE(node.ok()) << text;
    auto p = ParseProxy(*node);
    if (tc.error.empty()) {
      ASSERT_TRUE(p.ok()) << tc.yaml << ": " << p.error().Text();
      EXPECT_EQ((*p)->Type(), constant::AdapterType::Trojan);
      EXPECT_TRUE((*p)->SupportUOT());
    } else {
      ASSERT_FALSE(p.ok()) << tc.yaml;
      EXPECT_EQ(p.error().Text(), tc.error) << tc.yaml;
    }
  }
  auto missing = yaml::Parse("{name: t, type: trojan, server: 127.0.0.1, port: 443}");
  EXPECT_FALSE(ParseProxy(*missing).ok());
}

TEST(TrojanAdapter, DialFailureKeepsItsCause) {
  const uint16_t closed = testing::ReservePort();
  auto t = NewTrojan(Option(closed));
  ASSERT_TRUE(t.ok());
  auto c = (*t)->DialContext(Background(), Target("127.0.0.1:80"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text().rfind("127.0.0.1:" + std::to_string(closed) + " connect error: ", 0),
            0u)
      << c.error().Text();
}

// Debian's trojan server: streams to an echo and an HTTP server, datagrams to a UDP echo, and
// a wrong password that reaches neither.
TEST(TrojanAdapter, AgainstTrojanServer) {
  if (!testing::HaveProgram("trojan")) TORVANE_SKIP_WITHOUT_PEER() << "trojan is not installed";
  testing::Server echo(testing::ServeEcho);
  testing::Server http(testing::ServeStatus("204 No Content"));
  testing::Server fallback([](net::ConnPtr c) { c->Close(); });
  testing::UdpEcho udp;
  TrojanServer server(fallback.Port());
  ASSERT_TRUE(server.ok) << server.peer.Output();

  auto t = NewTrojan(Option(server.peer.Port()));
  ASSERT_TRUE(t.ok()) << t.error().Text();
  auto c = (*t)->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ExpectEcho(*c, "through trojan");
  ExpectEcho(*c, std::string(1 << 20, 't'));
  (*c)->Close();

  // A browser hello reaches the same server.
  auto o = Option(server.peer.Port());
  o.ClientFingerprint = "chrome";
  auto chrome = NewTrojan(o);
  ASSERT_TRUE(chrome.ok()) << chrome.error().Text();
  c = (*chrome)->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ExpectEcho(*c, "with a browser hello");
  (*c)->Close();

  // By name: the server resolves it.
  c = (*t)->DialContext(Background(), Target("localhost:" + std::to_string(http.Port())));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->Write(Bytes("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")).err);
  EXPECT_EQ(testing::ReadUntil(**c, "\r\n\r\n").substr(0, 24), "HTTP/1.1 204 No Content\r");
  (*c)->Close();

  auto pc = (*t)->ListenPacketContext(Background(),
                                      Target(udp.Address().String(), constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  (*pc)->SetReadDeadline(After(seconds(5)));
  std::vector<uint8_t> buf(65536);
  for (size_t n : {size_t{5}, size_t{1400}, size_t{8192}}) {
    std::string text(n, static_cast<char>('a' + n % 26));
    ASSERT_FALSE((*pc)->WriteTo(Bytes(text), net::Addr::UDP(udp.Address())).err);
    net::Addr from;
    auto r = (*pc)->ReadFrom(buf, from);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(testing::Text(std::span(buf.data(), r.n)), text);
    EXPECT_EQ(from.AddrPort(), udp.Address());
  }
  (*pc)->Close();

  // A wrong password: the server hands the stream to its fallback, which says nothing, and
  // the target never sees a connection.
  const int before = echo.Accepted();
  auto wrong = NewTrojan(Option(server.peer.Port(), "not-the-password"));
  c = (*wrong)->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  (*c)->Write(Bytes("hello?"));
  EXPECT_EQ(testing::ReadAll(**c, seconds(3)), "");
  (*c)->Close();
  EXPECT_EQ(echo.Accepted(), before);
  if (HasFailure()) ADD_FAILURE() << server.peer.Output();
}

// Many dials at once, and several tasks sending split datagrams on one session: every stream
// echoes its own bytes, every piece comes back whole.
TEST(TrojanAdapter, ConcurrentDialsAndDatagrams) {
  if (!testing::HaveProgram("trojan")) TORVANE_SKIP_WITHOUT_PEER() << "trojan is not installed";
  testing::Server echo(testing::ServeEcho);
  testing::Server fallback([](net::ConnPtr c) { c->Close(); });
  testing::UdpEcho udp;
  TrojanServer server(fallback.Port());
  ASSERT_TRUE(server.ok) << server.peer.Output();
  auto t = NewTrojan(Option(server.peer.Port()));
  ASSERT_TRUE(t.ok());

  std::vector<std::future<std::string>> dials;
  for (int i = 0; i < 32; ++i)
    dials.push_back(std::async(std::launch::async, [&, i] {
      auto c = (*t)->DialContext(Background(), Target(echo.Address()));
      if (!c.ok()) return c.error().Text();
      const std::string text = "stream " + std::to_string(i) + std::string(20000, 'x');
      (*c)->Write(Bytes(text));
      std::vector<uint8_t> buf(text.size());
      (*c)->SetReadDeadline(After(seconds(10)));
      auto r = net::ReadFull(**c, buf);
      (*c)->Close();
      return r.err ? r.err.Text() : testing::Text(buf) == text ? "ok" : "mixed up";
    }));
  for (auto& d : dials) EXPECT_EQ(d.get(), "ok");

  auto pc = (*t)->ListenPacketContext(Background(),
                                      Target(udp.Address().String(), constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  constexpr int kWriters = 4, kEach = 5;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      const std::string datagram(9000, static_cast<char>('a' + w));  // 8192 + 808 on the wire
      // Paced a little: the writers still overlap, but a loaded machine's UDP buffers on the
      // way to the echo and back do not overflow and drop whole datagrams.
      for (int i = 0; i < kEach; ++i) {
        (*pc)->WriteTo(Bytes(datagram), net::Addr::UDP(udp.Address()));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  (*pc)->SetReadDeadline(After(seconds(10)));
  std::vector<uint8_t> buf(65536);
  int full = 0, tails = 0;
  for (int i = 0; i < 2 * kWriters * kEach; ++i) {
    net::Addr from;
    auto r = (*pc)->ReadFrom(buf, from);
    if (r.err) break;  // the deadline: what did not come is counted below
    const std::string piece = testing::Text(std::span(buf.data(), r.n));
    EXPECT_EQ(piece, std::string(r.n, piece[0])) << "a piece holds one writer's bytes";
    full += r.n == 8192;
    tails += r.n == 808;
  }
  for (auto& w : writers) w.join();
  // Datagrams: the peer's own sockets may drop one or two on a loaded machine even paced (a CI
  // run lost one of 40 pieces); every piece that comes is whole and one writer's.
  EXPECT_GE(full, kWriters * kEach - 2);
  EXPECT_GE(tails, kWriters * kEach - 2);
  EXPECT_LE(full, kWriters * kEach);
  EXPECT_LE(tails, kWriters * kEach);
  (*pc)->Close();
}

// stunnel4 terminates our TLS and passes the plain bytes on to a recorder: the header is the
// key (56 lower-case hexadecimal digits), CR LF, the command, the target in SOCKS form and
// CR LF, byte for byte, with the first payload right behind it; a UDP session's header names
// command 3 and each datagram follows as address, length, CR LF and payload.
TEST(TrojanAdapter, HeaderBytesThroughStunnel) {
  if (!testing::HaveProgram("stunnel4")) TORVANE_SKIP_WITHOUT_PEER() << "stunnel4 is not installed";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // one entry per connection, all its bytes
  testing::Server recorder([&](net::ConnPtr c) {
    size_t slot;
    {
      std::lock_guard lk(mu);
      slot = seen.size();
      seen.emplace_back();
    }
    uint8_t buf[4096];
    for (;;) {
      auto r = c->Read(buf);
      if (r.n) {
        std::lock_guard lk(mu);
        seen[slot].append(reinterpret_cast<const char*>(buf), r.n);
        cv.notify_all();
      }
      if (r.err) break;
    }
    c->Close();
  });
  auto wait_bytes = [&](size_t slot, size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, seconds(10), [&] { return seen.size() > slot && seen[slot].size() >= n; });
    return seen.size() > slot ? seen[slot] : std::string();
  };
  static const tls::testpki::PKI pki;
  const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);
  testing::Peer stunnel("stunnel");
  ASSERT_TRUE(stunnel.Start([&](uint16_t port) {
    const std::string conf = stunnel.Dir().Write(
        "stunnel.conf",
        "foreground = yes\npid =\n[trojan]\naccept = 127.0.0.1:" + std::to_string(port) +
            "\nconnect = 127.0.0.1:" + std::to_string(recorder.Port()) +
            "\ncert = " + stunnel.Dir().Write("cert.pem", leaf.cert) +
            "\nkey = " + stunnel.Dir().Write("key.pem", leaf.key) + "\n");
    return std::vector<std::string>{"stunnel4", conf};
  })) << stunnel.Output();

  // SHA-224 of the password in lower-case hexadecimal, computed apart from the codec.
  auto out = testing::Run("printf %s '" + std::string(kPassword) + "' | sha224sum");
  const std::string want_key = out.out.substr(0, 56);
  ASSERT_EQ(want_key.size(), 56u) << out.out;

  auto t = NewTrojan(Option(stunnel.Port()));
  ASSERT_TRUE(t.ok()) << t.error().Text();
  struct Case {
    std::string target;
    std::string address;  // SOCKS form
  };
  const std::vector<Case> cases = {
      {"example.com:8443", std::string("\x03\x0b", 2) + "example.com" + std::string("\x20\xfb", 2)},
      {"10.1.2.3:80", std::string("\x01\x0a\x01\x02\x03\x00\x50", 7)},
      {"[2001:db8::1]:53", std::string("\x04\x20\x01\x0d\xb8", 5) + std::string(11, '\0') +
                               std::string("\x01\x00\x35", 3)},
  };
  size_t slot = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto conn = (*t)->DialContext(Background(), Target(c.target));
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    ASSERT_FALSE((*conn)->Write(Bytes("first bytes")).err);
    const std::string want = want_key + "\r\n\x01" + c.address + "\r\nfirst bytes";
    EXPECT_EQ(wait_bytes(slot, want.size()), want);
    (*conn)->Close();
    ++slot;
  }

  auto pc = (*t)->ListenPacketContext(Background(), Target("10.1.2.3:53", constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  ASSERT_FALSE(
      (*pc)->WriteTo(Bytes("query"), net::Addr::UDP(*net::AddrPort::Parse("10.9.8.7:5353"))).err);
  const std::string udp_header =
      want_key + "\r\n\x03" + std::string("\x01\x0a\x01\x02\x03\x00\x35", 7) + "\r\n";
  const std::string packet = std::string("\x01\x0a\x09\x08\x07\x14\xe9\x00\x05", 9) + "\r\nquery";
  EXPECT_EQ(wait_bytes(slot, udp_header.size() + packet.size()), udp_header + packet);
  (*pc)->Close();
  if (HasFailure()) ADD_FAILURE() << stunnel.Output();
}

// A WebSocket front for the trojan server written with python3-websockets: it terminates TLS
// (offering h2 before http/1.1, so an offer of h2 would show), reports what the client asked for
// and relays each message to trojan's TLS port and back.
constexpr const char* kWebsocketFront = R"PY(
import asyncio, base64, ssl, sys, websockets
cert, key, port, trojan = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server.load_cert_chain(cert, key)
server.set_alpn_protocols(["h2", "http/1.1"])
client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
client.check_hostname = False
client.verify_mode = ssl.CERT_NONE

async def handler(ws, path):
    tls = ws.transport.get_extra_info("ssl_object")
    print("request", path, ws.request_headers.get("Host"), tls.selected_alpn_protocol(),
          tls.version(), tls.server_hostname if hasattr(tls, "server_hostname") else "", flush=True)
    r, w = await asyncio.open_connection("127.0.0.1", trojan, ssl=client, server_hostname="localhost")
    early = ws.request_headers.get("Sec-WebSocket-Protocol")
    if early:
        w.write(base64.urlsafe_b64decode(early + "=" * (-len(early) % 4)))
    async def up():
        async for m in ws:
            w.write(m)
            await w.drain()
        w.close()
    async def down():
        while True:
            d = await r.read(65536)
            if not d:
                break
            await ws.send(d)
        await ws.close()
    await asyncio.gather(up(), down(), return_exceptions=True)

def sni(obj, name, ctx):
    print("sni", name, flush=True)
server.sni_callback = sni

async def main():
    async with websockets.serve(handler, "127.0.0.1", port, ssl=server, max_size=None,
                                compression=None, ping_interval=None):
        await asyncio.Future()

asyncio.run(main())
)PY";

// Ours over WebSocket to the python front, which relays to Debian's trojan server: streams
// and datagrams, with and without early data.
TEST(TrojanAdapter, OverWebSocketThroughAPythonFront) {
  if (!testing::HaveProgram("trojan")) TORVANE_SKIP_WITHOUT_PEER() << "trojan is not installed";
  if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
    TORVANE_SKIP_WITHOUT_PEER() << "python3-websockets is not installed";
  testing::Server echo(testing::ServeEcho);
  testing::Server fallback([](net::ConnPtr c) { c->Close(); });
  testing::UdpEcho udp;
  TrojanServer server(fallback.Port());
  ASSERT_TRUE(server.ok) << server.peer.Output();
  static const tls::testpki::PKI pki;
  const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);
  testing::Peer front("ws-front");
  ASSERT_TRUE(front.Start([&](uint16_t port) {
    return std::vector<std::string>{"/usr/bin/python3",
                                    front.Dir().Write("front.py", kWebsocketFront),
                                    front.Dir().Write("cert.pem", leaf.cert),
                                    front.Dir().Write("key.pem", leaf.key),
                                    std::to_string(port),
                                    std::to_string(server.peer.Port())};
  })) << front.Output();

  struct Case {
    std::string path;
    std::string hello;  // client-fingerprint
  };
  // Early data as large as the whole Trojan header: trojan's server parses the header from the
  // first bytes it reads, and the front passes early data and the first message on apart.
  const Case cases[] = {{"/tj", ""}, {"/tj?ed=2048", ""}, {"/tj", "chrome"}, {"/tj", "firefox"}};
  for (const auto& tc : cases) {
    const std::string& path = tc.path;
    SCOPED_TRACE(path + " " + tc.hello);
    auto o = Option(front.Port());
    o.Network = "ws";
    o.ClientFingerprint = tc.hello;
    o.WSOpts.Path = path;
    o.WSOpts.Headers = {{"host", "front.test"}};
    auto t = NewTrojan(o);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    auto c = (*t)->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ExpectEcho(*c, "through the websocket front");
    ExpectEcho(*c, std::string(1 << 20, 'w'));
    (*c)->Close();

    auto pc = (*t)->ListenPacketContext(Background(),
                                        Target(udp.Address().String(), constant::NetWork::UDP));
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    (*pc)->SetReadDeadline(After(seconds(5)));
    std::vector<uint8_t> buf(2048);
    ASSERT_FALSE((*pc)->WriteTo(Bytes("datagram over ws"), net::Addr::UDP(udp.Address())).err);
    net::Addr from;
    auto r = (*pc)->ReadFrom(buf, from);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(testing::Text(std::span(buf.data(), r.n)), "datagram over ws");
    (*pc)->Close();
  }
  // The Host header from ws-opts, the server name from sni, only http/1.1 offered, TLS 1.2 or
  // later.
  const std::string out = front.Output();
  EXPECT_NE(out.find("request /tj front.test http/1.1 TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(out.find("sni localhost"), std::string::npos) << out;
  EXPECT_EQ(out.find("h2"), std::string::npos) << out;
  if (HasFailure()) ADD_FAILURE() << server.peer.Output();
}

}  // namespace
}  // namespace torvane::adapter::outbound::trojan_test
