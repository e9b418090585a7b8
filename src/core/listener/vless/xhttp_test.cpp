// The XHTTP carrier between our VLESS adapter and our VLESS server: every mode over TLS (h2 and
// HTTP/1.1 by ALPN) and in the clear (h2c and HTTP/1.1), with reuse, with the download sent to
// a second address, and behind nginx as a reverse proxy.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/vless.h"
#include "core/common/encoding/format.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/http/server/server.h"
#include "core/common/net/readfull.h"
#include "core/common/net/relay.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/vless/vless.h"
#include "core/transport/http3/conn.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/xhttp/server.h"
#include "testing/command.h"
#include "testing/echo.h"
#include "testing/nginx.h"
#include "testing/peer.h"
#include "testing/pem.h"
#include "testing/proxy/adapter_tunnel.h"
#include "testing/proxy/target.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/tasks_at_exit.h"

namespace torvane::listener::vless::xhttp_test {
namespace {

namespace outbound = adapter::outbound;

// The server's one user and every client node carry this same id, so changing it here keeps both
// ends in step.
constexpr const char* kUUID = "5e1f0a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b";

const tls::testpki::PKI& Pki() { return tls::testpki::SharedPki(); }

using torvane::testing::Target;

// Sends n patterned bytes and expects them back within limit. The pattern i * 13 alone would
// repeat every 256 bytes; adding i / 97 stretches the repeat to 12416 bytes, so a block that is
// lost, doubled or moved is far more likely to show up. At i = 97 the sum is 1261 + 1 = 1262,
// stored as 238.
void ExpectEcho(constant::Conn& c, size_t n = 300000, Duration limit = std::chrono::seconds(20)) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 97);
  torvane::testing::ExpectEcho(c, data, limit);
}

// Port 0 lets the system pick a free port, so callers must read the real one from AddrList after
// New. The path /xh has to match the path in the client's xhttp-opts; a test that needs another
// path changes the returned config before starting the listener.
config::VlessServer Server(bool tls, std::string listen = "127.0.0.1:0") {
  config::VlessServer s;
  s.Enable = true;
  s.Listen = std::move(listen);
  s.Users = {{"x-user", kUUID, ""}};
  tls::testpki::SharedLeafOrClear(s, tls);
  s.XHTTPConfig.Path = "/xh";
  return s;
}

// Builds the adapter from a YAML node, so the option names and their decoding are exercised along
// with the carrier. A failure is recorded as a test failure and comes back as nullptr, which is
// why callers assert on the result before dialing.
std::shared_ptr<outbound::Vless> Client(uint16_t port, bool tls, const std::string& alpn,
                                        const std::string& xhttp_opts) {
  // The alpn fragment brings its own trailing comma: "http/1.1" becomes "alpn: [http/1.1]," while
  // an empty string leaves the key out altogether. The xhttp_opts text is pasted in as a YAML flow
  // map and must be complete with its braces.
  auto node = yaml::Parse(
      Format("{name: x, type: vless, server: 127.0.0.1, port: %d, uuid: %s, tls: %t, "
             "skip-cert-verify: true, servername: localhost, network: xhttp, %s xhttp-opts: %s}",
             port, kUUID, tls, alpn.empty() ? "" : "alpn: [" + alpn + "],", xhttp_opts));
  EXPECT_TRUE(node.ok());
  outbound::VlessOption o;
  // Decode returns an error value, so false means success.
  EXPECT_FALSE(outbound::ProxyDecoder().Decode(*node, &o));
  auto c = outbound::NewVless(o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

TEST(VlessXhttp, EveryModeOverTlsAndInTheClear) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  // Runs across both servers, because they share one tunnel that keeps all its records. Each mode
  // adds 3, so a server ends 18 higher (2 ALPN choices, 3 modes, 3 connections) and the whole test
  // at 36.
  size_t records = 0;
  for (bool tls : {true, false}) {
    auto server = New(Server(tls), tunnel);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    const uint16_t port = (*server)->AddrList().front().AddrPort().Port();
    for (const char* alpn : {"", "http/1.1"}) {
      for (const char* mode : {"stream-one", "stream-up", "packet-up"}) {
        SCOPED_TRACE(Format("%s %s %s", tls ? "tls" : "clear", *alpn ? alpn : "h2", mode));
        auto client = Client(port, tls, alpn, Format("{path: /xh, mode: %s}", mode));
        ASSERT_TRUE(client);
        std::vector<constant::ConnPtr> open;
        // All three connections are opened before any data flows, so the sessions have to live
        // side by side on one client and not be mixed up.
        for (int i = 0; i < 3; ++i) {
          auto c = client->DialContext(Background(), Target(echo.Address()));
          ASSERT_TRUE(c.ok()) << c.error().Text();
          open.push_back(*c);
        }
        for (auto& c : open) ExpectEcho(*c);
        for (auto& c : open) c->Close();
        records += open.size();
        auto seen = tunnel->WaitRecords(records);
        // The exact count catches a carrier that hands the VLESS server one stream twice as well
        // as one that never arrives.
        ASSERT_EQ(seen.size(), records);
        // The name comes from the server's user list, so this shows that the id sent through the
        // carrier was matched to its user.
        EXPECT_EQ(seen.back().InUser, "x-user");
        EXPECT_FALSE(client->Close());
      }
    }
    (*server)->Close();
  }
}

// `alpn: [h3]`: the adapter's XHTTP client over HTTP/3 (QUIC through its dialer) to our XHTTP
// handler served by our HTTP/3 server, the VLESS server behind it; every mode, a large transfer
// each way compared by hash (whole buffers).
TEST(VlessXhttp, EveryModeOverHttp3) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  // The VLESS server runs without TLS here because encryption ends in the QUIC layer in front of
  // it. Connections reach it through HandleConn below, not through its own TCP listener.
  auto vless = New(Server(false), tunnel);
  ASSERT_TRUE(vless.ok()) << vless.error().Text();
  transport::xhttp::Config xc;
  xc.Path = "/xh";
  // Each carrier connection the handler assembles is moved into the VLESS server. The lambda holds
  // its own copy of the listener pointer.
  auto handler = transport::xhttp::ServerHandler::New(
      xc, [l = *vless](net::ConnPtr c) { l->HandleConn(std::move(c)); });
  ASSERT_TRUE(handler.ok());
  static const auto leaf = Pki().Leaf(tls::testpki::KeyType::ECDSA256);
  auto stls = std::make_shared<tls::ServerConfig>();
  stls->chain = {torvane::testing::CertDer(leaf.cert)};
  stls->key = torvane::testing::PrivateKeyOf(leaf.key);
  // QUIC settles the application protocol during the TLS handshake, so this must agree with the
  // client's alpn of h3.
  stls->next_protos = {"h3"};
  // The UDP socket is bound first so that its port is known before the client's configuration is
  // written.
  auto pc = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc.ok());
  const uint16_t port = (*pc)->LocalAddr().AddrPort().Port();
  auto ln = transport::quic::Listen(*pc, stls, {}, true);
  ASSERT_TRUE(ln.ok());
  auto h3 = std::make_shared<transport::http3::Server>(
      [x = *handler](http2::ServerStream& s) { x->ServeHTTP2(s); });
  // Serve occupies its thread until the server is closed, and the lambda refers to h3 and ln by
  // reference, so both must outlive it. The wait at the end of the test ensures that.
  auto serving = std::async(std::launch::async, [&] { h3->Serve(*ln); });
  // 256 MiB under CI and 64 MiB elsewhere. Only stream-one moves the full size; the other two
  // modes move an eighth, 32 MiB or 8 MiB.
  const size_t size = torvane::testing::UnderCI() ? 256 << 20 : 64 << 20;
  for (const char* mode : {"stream-one", "stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    auto client = Client(port, true, "h3", Format("{path: /xh, mode: %s}", mode));
    ASSERT_TRUE(client);
    auto c = client->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ExpectEcho(**c, std::strcmp(mode, "stream-one") == 0 ? size : size / 8,
               std::chrono::seconds(240));
    (*c)->Close();
    EXPECT_FALSE(client->Close());
  }
  // Without TLS, and with REALITY, the HTTP/3 dial refuses.
  auto plain = Client(port, false, "h3", "{path: /xh}");
  // Building the client succeeds even without TLS; the refusal comes only from the dial.
  ASSERT_TRUE(plain);
  auto refused = plain->DialContext(Background(), Target(echo.Address()));
  ASSERT_FALSE(refused.ok());
  // Matching the text tells this refusal apart from a dial that failed for some other reason, such
  // as a timeout.
  EXPECT_NE(refused.error().Text().find("xhttp HTTP/3 requires TLS"), std::string::npos)
      << refused.error().Text();
  // Close has to come before the wait, since it is what makes Serve return.
  h3->Close();
  serving.wait();
  (*vless)->Close();
}

// Connections sharing one HTTP/2 connection under reuse settings, and the download half sent to
// the server's second address by download-settings.
TEST(VlessXhttp, ReuseAndDownloadSettings) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto server = New(Server(true, "127.0.0.1:0,127.0.0.2:0"), tunnel);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  const uint16_t port = (*server)->AddrList()[0].AddrPort().Port();
  const uint16_t second = (*server)->AddrList()[1].AddrPort().Port();
  struct Case {
    const char* what;
    std::string opts;
  };
  for (const Case& c : std::vector<Case>{
           {"reuse", "{path: /xh, mode: stream-one, reuse-settings: {max-connections: '1'}}"},
           {"stream-up download elsewhere",
            Format("{path: /xh, mode: stream-up, download-settings: {server: 127.0.0.2, port: %d}}",
                   second)},
           {"packet-up download elsewhere, both reused",
            Format("{path: /xh, mode: packet-up, reuse-settings: {}, download-settings: "
                   "{server: 127.0.0.2, port: %d, reuse-settings: {max-concurrency: '2'}}}",
                   second)},
       }) {
    SCOPED_TRACE(c.what);
    auto client = Client(port, true, "", c.opts);
    ASSERT_TRUE(client);
    std::vector<constant::ConnPtr> open;
    // Four connections stay open together, more than the limits of 1 and 2 set in the reuse cases,
    // so reuse is tried while earlier streams are still live.
    for (int i = 0; i < 4; ++i) {
      auto conn = client->DialContext(Background(), Target(echo.Address()));
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      open.push_back(*conn);
    }
    for (auto& conn : open) ExpectEcho(*conn, 100000);
    for (auto& conn : open) conn->Close();
    EXPECT_FALSE(client->Close());
  }
  (*server)->Close();
}

// The server's answers as curl sees them over TLS with HTTP/2 and with HTTP/1.1.
TEST(VlessXhttp, StatusesByCurl) {
  if (!torvane::testing::HaveProgram("curl"))
    TORVANE_SKIP_WITHOUT_PEER() << "curl is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto s = Server(true);
  // A small limit lets an ordinary system file, /etc/services, serve as the body that is too
  // large, while the one-byte body "x" still fits.
  s.XHTTPConfig.ScMaxEachPostBytes = "1000";
  auto server = New(s, tunnel);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  const std::string base =
      Format("https://localhost:%d", (*server)->AddrList().front().AddrPort().Port());
  // The path is the configured prefix followed by a session id; the packet cases append a sequence
  // number as a further segment, such as /0.
  const std::string sid = "/xh/0123456789abcdef0123456789abcdef";
  // The padding travels as a query parameter inside the Referer header. The first case leaves it
  // out and expects 400; the pre-flight case also leaves it out yet expects 200.
  const std::string pad =
      " -H 'Referer: https://localhost/xh/?x_padding=" + std::string(300, 'X') + "'";
  // The args go into a shell command line, hence the quotes inside pad. An empty body means that
  // the reply must have none.
  struct Case {
    const char* what;
    std::string args;
    std::string body;  // what the reply body holds
    int status;
  };
  const std::vector<Case> cases = {
      {"no padding", base + sid, "invalid xpadding\n", 400},
      {"pre-flight", "-X OPTIONS -i " + base + "/xh/", "access-control-allow-origin: *", 200},
      {"outside the path", pad + " " + base + "/elsewhere", "404 page not found\n", 404},
      {"body too large", pad + " --data-binary @/etc/services " + base + sid + "/0",
       "body too large\n", 413},
      {"bad sequence", pad + " --data-binary x " + base + sid + "/x1", "invalid xhttp seq\n", 400},
      {"packet taken", pad + " --data-binary x " + base + sid + "/0", "", 200},
  };
  for (const char* version : {"--http2", "--http1.1"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(version) + " " + c.what);
      auto run = [&] {
        return torvane::testing::Run(
            "curl -s -k --resolve localhost:" +
            std::to_string((*server)->AddrList().front().AddrPort().Port()) + ":127.0.0.1 " +
            version + " -w '\n%{http_code}' " + c.args);
      };
      // curl prints 000 as the status when it got no response. With the repeats below, the
      // large-body case gets at most four tries; every other case gets one.
      auto r = run();
      // The refusal of a large body is answered while curl may still be sending it; the stream
      // is then reset after the answer, which curl sometimes reports as no answer at all. The
      // answer must still come, so such a try is repeated.
      for (int i = 0; i < 3 && c.status == 413 && r.out.ends_with("\n000"); ++i) r = run();
      // Searching from the end finds the newline added by -w, so a newline that belongs to the
      // reply body stays in the body.
      const size_t nl = r.out.rfind('\n');
      ASSERT_NE(nl, std::string::npos) << r.out;
      EXPECT_EQ(r.out.substr(nl + 1), std::to_string(c.status));
      std::string body = r.out.substr(0, nl);
      // Header names arrive in lower case over HTTP/2 but may have capitals over HTTP/1.1, and the
      // pre-flight case searches the headers printed by -i. The cast to unsigned char is needed
      // because tolower is undefined for negative values.
      for (auto& ch : body) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Three kinds of check: an empty body, a lower-cased search for a 200 reply that may hold
      // headers too, and an exact comparison with the original bytes for refusals.
      if (c.body.empty())
        EXPECT_EQ(body, "");
      else if (c.status == 200)
        EXPECT_NE(body.find(c.body), std::string::npos) << body;
      else
        EXPECT_EQ(r.out.substr(0, nl), c.body);
    }
  }
  (*server)->Close();
}

// curl through a mixed port whose tunnel uses the adapter, in each mode over TLS (h2 and
// HTTP/1.1): a 4 MiB download from an HTTP server arrives whole.
TEST(VlessXhttp, CurlThroughMixedPort) {
  if (!torvane::testing::HaveProgram("curl"))
    TORVANE_SKIP_WITHOUT_PEER() << "curl is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto server = New(Server(true), tunnel);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  const uint16_t port = (*server)->AddrList().front().AddrPort().Port();
  const std::string big(4 << 20, 'z');
  httpserver::Server web(
      [&](httpserver::Request&, httpserver::ResponseWriter& w) { w.Write(big); });
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  const std::string url = "http://" + (*ln)->Address().String() + "/big";
  std::thread serving([&] { web.Serve(*ln); });
  // curl connects to the mixed port from a loopback address, which falls inside this prefix.
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  for (const char* alpn : {"", "http/1.1"}) {
    for (const char* mode : {"stream-one", "stream-up", "packet-up"}) {
      SCOPED_TRACE(Format("%s %s", *alpn ? alpn : "h2", mode));
      auto client = Client(port, true, alpn, Format("{path: /xh, mode: %s}", mode));
      ASSERT_TRUE(client);
      // The mixed port is bound to one client through its tunnel, so each mode gets a new port and
      // both are closed before the next mode.
      auto mixed =
          mixed::New("127.0.0.1:0", std::make_shared<torvane::testing::AdapterTunnel>(client));
      ASSERT_TRUE(mixed.ok()) << mixed.error().Text();
      // Both proxy protocols are spoken to the same address, so the mixed port has to tell them
      // apart by itself.
      for (const std::string proxy : {"http://", "socks5h://"}) {
        // The body is thrown away, leaving only the status and byte count on standard output: "200
        // 4194304" for the 4 MiB reply.
        auto r = torvane::testing::Run("curl -s -m 30 -x " + proxy + (*mixed)->Address() +
                                       " -o /dev/null -w '%{http_code} %{size_download}' " + url);
        EXPECT_EQ(r.out, "200 " + std::to_string(big.size())) << proxy;
      }
      (*mixed)->Close();
      EXPECT_FALSE(client->Close());
    }
  }
  // Closing the web server ends Serve, which lets the join return; a std::thread destroyed while
  // still joinable would end the program.
  web.Close();
  serving.join();
  (*server)->Close();
}

using Front = torvane::testing::NginxListen;

// nginx before our server in the clear: an HTTP/2 route by grpc_pass and an HTTP/1.1 route by
// proxy_pass without buffering, nginx itself serving TLS (h2 and HTTP/1.1) or h2c.
std::vector<std::string> NginxCommand(const torvane::testing::Peer& peer, uint16_t port,
                                      Front front, uint16_t to) {
  static const auto leaf = Pki().Leaf(tls::testpki::KeyType::ECDSA256);
  // A body size of 0 switches off nginx's limit, whose 1 MB default would cut off long uploads.
  // The 300 s timeouts replace the 60 s default for quiet streams. HTTP/1.1 with an empty
  // Connection header stops nginx from asking our server to close after each request. Both
  // locations get the same port, but a case uses only the one that matches its server's path.
  return torvane::testing::NginxCommand(
      peer, torvane::testing::NginxListenLine(peer, port, front, leaf.cert, leaf.key) +
                Format(" location /g/ { grpc_pass grpc://127.0.0.1:%d; client_max_body_size 0;"
                       " grpc_read_timeout 300s; grpc_send_timeout 300s; grpc_buffer_size 64k; }\n"
                       " location /h/ { proxy_pass http://127.0.0.1:%d; proxy_http_version 1.1;"
                       " proxy_buffering off; proxy_request_buffering off; client_max_body_size 0;"
                       " proxy_set_header Connection \"\"; proxy_read_timeout 300s; }\n",
                       to, to));
}

// What passes through nginx as it is deployed. grpc_pass speaks HTTP/2 to our server; proxy_pass
// HTTP/1.1 (without buffering either way). A stream whose upload is one long request body
// (stream-one, stream-up) needs nginx to pass the body on as it comes: grpc_pass does,
// proxy_pass does with request buffering off.
TEST(VlessXhttp, ThroughNginx) {
  if (!torvane::testing::HaveProgram("nginx"))
    TORVANE_SKIP_WITHOUT_PEER() << "nginx is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  // Neither location rewrites the path, so the server must be configured with the very prefix
  // nginx routes on. Both servers feed the same tunnel, which lets one running count cover them.
  auto make = [&](const std::string& path) {
    auto s = Server(false);
    s.XHTTPConfig.Path = path;
    auto l = New(s, tunnel);
    EXPECT_TRUE(l.ok()) << l.error().Text();
    return *l;
  };
  auto grpc_side = make("/g/");
  auto http_side = make("/h/");
  struct Case {
    const char* what;
    Front front;
    // This also picks the HTTP version without TLS: the HTTP1 front is paired with "http/1.1", and
    // the H2C front with an empty value, which means HTTP/2.
    const char* alpn;  // of our client to nginx
    const char* route;
    const char* mode;
  };
  const std::vector<Case> cases = {
      {"TLS h2, grpc_pass, stream-one", Front::TLS, "", "/g/", "stream-one"},
      {"TLS h2, grpc_pass, stream-up", Front::TLS, "", "/g/", "stream-up"},
      {"TLS h2, grpc_pass, packet-up", Front::TLS, "", "/g/", "packet-up"},
      {"TLS h2, proxy_pass, stream-one", Front::TLS, "", "/h/", "stream-one"},
      {"TLS h2, proxy_pass, stream-up", Front::TLS, "", "/h/", "stream-up"},
      {"TLS h2, proxy_pass, packet-up", Front::TLS, "", "/h/", "packet-up"},
      {"TLS http/1.1, proxy_pass, stream-up", Front::TLS, "http/1.1", "/h/", "stream-up"},
      {"TLS http/1.1, proxy_pass, packet-up", Front::TLS, "http/1.1", "/h/", "packet-up"},
      {"h2c, grpc_pass, stream-one", Front::H2C, "", "/g/", "stream-one"},
      {"clear http/1.1, proxy_pass, packet-up", Front::HTTP1, "http/1.1", "/h/", "packet-up"},
  };
  size_t records = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    torvane::testing::Peer nginx("nginx");
    // The port of the server whose path equals the route; nginx must be started with it, so it is
    // worked out first.
    const uint16_t to = (std::string(c.route) == "/g/" ? grpc_side : http_side)
                            ->AddrList()
                            .front()
                            .AddrPort()
                            .Port();
    // Start supplies the port to the callback, which writes it into nginx's configuration; the
    // client below reads the same port back from nginx.Port().
    ASSERT_TRUE(nginx.Start([&](uint16_t port) { return NginxCommand(nginx, port, c.front, to); }))
        << nginx.Output("error.log");
    // TLS depends only on the front, since nginx ends it and speaks to our server in the clear.
    auto client = Client(nginx.Port(), c.front == Front::TLS, c.alpn,
                         Format("{path: %s, mode: %s}", c.route, c.mode));
    ASSERT_TRUE(client);
    std::vector<constant::ConnPtr> open;
    for (int i = 0; i < 2; ++i) {
      auto conn = client->DialContext(Background(), Target(echo.Address()));
      ASSERT_TRUE(conn.ok()) << conn.error().Text() << "\n" << nginx.Output("error.log");
      open.push_back(*conn);
    }
    for (auto& conn : open) ExpectEcho(*conn, 200000);
    for (auto& conn : open) conn->Close();
    // Two connections for each of the ten cases, so the last case expects 20 records in total.
    records += open.size();
    auto seen = tunnel->WaitRecords(records);
    ASSERT_EQ(seen.size(), records) << nginx.Output("error.log");
    EXPECT_FALSE(client->Close());
  }
  // The servers outlive every nginx instance, because each case starts its own nginx and reuses
  // these two.
  grpc_side->Close();
  http_side->Close();
}

}  // namespace
}  // namespace torvane::listener::vless::xhttp_test
