// Our Sudoku adapter to our Sudoku server (no packaged peer speaks the protocol): curl through a
// mixed port with bodies checked by hash over TCP and multiplexed sessions, pure and packed
// downlinks, padding 0 and 100, several tables with hints; dig through UDP over the stream; and
// the fallback that a probe meets: a web page unchanged, random bytes replayed exactly.
#include "core/listener/sudoku/sudoku.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "core/adapter/outbound/sudoku.h"
#include "core/common/encoding/format.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/copy.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/component/tls/certs.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/listener.h"
#include "core/listener/mixed/mixed.h"
#include "core/transport/sudoku/httpmask/auth.h"
#include "core/transport/sudoku/protocol.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/dnsmasq.h"
#include "testing/nginx.h"
#include "testing/peer.h"
#include "testing/proxy/adapter_tunnel.h"
#include "testing/proxy/target.h"
#include "testing/require.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::listener::sudoku::sudoku_test {
namespace {

namespace outbound = adapter::outbound;
namespace t = torvane::testing;

// Lower-case hex with two digits per byte, 64 characters in all, the form that sha256sum prints,
// so the two can be compared as text.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += Format("%02x", md[i]);
  return out;
}

// One setup for both ends. ServerSettings and Client read the same record, so that key, method,
// padding and tables agree, and a test names only the fields that differ from these defaults.
struct Shape {
  const char* name;
  // 8 MiB, which is 8388608 bytes.
  size_t body = 8u << 20;
  const char* multiplex = "off";
  bool pure = true;
  std::optional<int> pad_min, pad_max;
  const char* table_type = "";
  std::vector<std::string> custom_tables;
  bool http_mask = true;
  const char* method = "";
  const char* mask_mode = "";
  const char* path_root = "";
  bool mask_tls = false;
  const char* server_mask_mode = nullptr;  // the client's mode when null
};

// Port 0 lets the system pick a free port, which PortOf reads back. The key must stay the same as
// the one in Client.
SudokuServer ServerSettings(const Shape& s) {
  SudokuServer c;
  c.Listen = "127.0.0.1:0";
  c.Key = "sudoku-e2e-key";
  c.AEADMethod = s.method;
  c.PaddingMin = s.pad_min;
  c.PaddingMax = s.pad_max;
  c.TableType = s.table_type;
  c.EnablePureDownlink = s.pure;
  c.CustomTables = s.custom_tables;
  c.DisableHTTPMask = !s.http_mask;
  // The two ends differ in mode only when a setup asks for it, as the "auto" client against a
  // "poll" server does.
  c.HTTPMaskMode = s.server_mask_mode ? s.server_mask_mode : s.mask_mode;
  c.PathRoot = s.path_root;
  return c;
}

// Returns null, with the failure already recorded in the test, when the adapter refuses the
// options.
std::shared_ptr<outbound::Sudoku> Client(const Shape& s, uint16_t port) {
  outbound::SudokuOption o;
  o.Name = "sudoku-client";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Key = "sudoku-e2e-key";
  o.AEADMethod = s.method;
  o.PaddingMin = s.pad_min;
  o.PaddingMax = s.pad_max;
  o.TableType = s.table_type;
  o.EnablePureDownlink = s.pure;
  o.CustomTables = s.custom_tables;
  // The client's switch is positive and the server's is negative, so ServerSettings negates the
  // same field.
  o.HTTPMask = s.http_mask;
  o.HTTPMaskMultiplex = s.multiplex;
  o.HTTPMaskMode = s.mask_mode;
  o.PathRoot = s.path_root;
  o.HTTPMaskTLS = s.mask_tls;
  auto c = outbound::NewSudoku(o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

// Enough for these tests, since ServerSettings gives a single listen address.
uint16_t PortOf(const ListenerPtr& l) { return l->AddrList().front().AddrPort().Port(); }

// The download runs from curl to the mixed port, through our client and server, and out by
// DirectTunnel to the web server. Each setup gets its own web server, client, server and mixed
// port, so that nothing carries over between setups except the tunnel object.
TEST(SudokuServer, CurlByHashThroughEverySetup) {
  TORVANE_REQUIRE_PEER(t::HaveProgram("curl") && t::HaveProgram("sha256sum"),
                       "curl and sha256sum are needed");
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  // Fields that a row leaves out keep the defaults of Shape, so a row shows just what it varies.
  const Shape setups[] = {
      {.name = "tcp packed 256 MiB", .body = 256u << 20, .pure = false},
      {.name = "multiplex on pure", .multiplex = "on"},
      {.name = "multiplex on packed", .multiplex = "on", .pure = false},
      {.name = "padding 0", .pad_min = 0, .pad_max = 0},
      {.name = "padding 100", .body = 2u << 20, .pad_min = 100, .pad_max = 100},
      {.name = "no legacy head, aes", .http_mask = false, .method = "aes-128-gcm"},
      {.name = "method none", .method = "none"},
      {.name = "ascii up, entropy down", .pure = false, .table_type = "up_ascii_down_entropy"},
      {.name = "custom tables with hints", .custom_tables = {"xppvvvvx", "vxpvxvvp"}},
      {.name = "stream tunnel", .body = 4u << 20, .mask_mode = "stream", .path_root = "edge"},
      {.name = "stream tunnel multiplex",
       .body = 2u << 20,
       .multiplex = "on",
       .pure = false,
       .mask_mode = "stream"},
      {.name = "poll tunnel", .body = 2u << 20, .mask_mode = "poll", .path_root = "edge"},
      // One shared tunnel client; the hello inside each tunnel.
      {.name = "poll tunnel multiplex auto",
       .body = 2u << 20,
       .multiplex = "auto",
       .mask_mode = "poll",
       .path_root = "edge"},
      {.name = "ws tunnel", .body = 8u << 20, .pure = false, .mask_mode = "ws"},
      {.name = "auto tunnel to a poll server",
       .body = 1u << 20,
       .mask_mode = "auto",
       .server_mask_mode = "poll"},
      {.name = "ws tunnel multiplex", .body = 2u << 20, .multiplex = "on", .mask_mode = "ws"},
  };
  auto tunnel = std::make_shared<t::DirectTunnel>();
  for (const auto& s : setups) {
    // Puts the setup's name in each failure message of this pass.
    SCOPED_TRACE(s.name);
    std::string body(s.body, '\0');
    // The seed is fixed, so a failing body can be produced again, and it is not zero, because this
    // xorshift would stay at zero for ever.
    uint32_t x = 2463534242u;
    for (auto& c : body) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      // Keeps the low 8 bits of each 32-bit state.
      c = static_cast<char>(x);
    }
    const std::string want = Sha256Hex(body);
    // The handler takes body by reference. That holds because web is declared after body in the
    // same pass and so is destroyed before it.
    t::Server web([&](net::ConnPtr c) {
      // Reads up to the blank line that ends the request head before answering.
      t::ReadUntil(*c, "\r\n\r\n");
      // The length lets curl tell a complete body from one cut short.
      c->Write(t::Bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n"));
      c->Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
      c->Close();
    });
    auto server = New(ServerSettings(s), tunnel);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    auto client = Client(s, PortOf(*server));
    auto mixed = mixed::New("127.0.0.1:0", std::make_shared<t::AdapterTunnel>(client));
    ASSERT_TRUE(mixed.ok());
    // The second download meets a client and a server that have already carried one, so state kept
    // between connections is tried as well.
    for (int round = 0; round < 2; round++) {
      // The shell reports the status of cut and not of curl, so a failed or short download shows
      // up as a different hash. The cut drops the file name column that sha256sum adds.
      auto r = t::Run("curl -s -m 600 -x socks5h://" + (*mixed)->Address() + " http://" +
                      web.Address() + "/ | sha256sum | cut -d' ' -f1");
      EXPECT_EQ(r.out, want + "\n");
    }
    (*mixed)->Close();
    client->Close();
    (*server)->Close();
  }
}

// A question goes from dig to a local UDP socket, from there by the relay thread into the client's
// packet connection, over the Sudoku stream to the server, and on to dnsmasq. The answer takes the
// same way back.
TEST(SudokuServer, DigThroughUDPOverTheStream) {
  TORVANE_REQUIRE_PEER(t::HaveProgram("dnsmasq") && t::HaveProgram("dig"),
                       "dnsmasq and dig are needed");
  t::Peer dnsmasq("dnsmasq");
  ASSERT_TRUE(dnsmasq.Start([](uint16_t port) {
    // The name has a fixed address in dnsmasq, which is the answer expected from dig below.
    return torvane::testing::DnsmasqCommand(port, "through.sudoku.test", "10.20.30.47");
  })) << dnsmasq.Output();
  const Shape s{.name = "uot"};
  auto tunnel = std::make_shared<t::DirectTunnel>();
  auto server = New(ServerSettings(s), tunnel);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto client = Client(s, PortOf(*server));
  auto dns = "127.0.0.1:" + std::to_string(dnsmasq.Port());
  auto pc = client->ListenPacketContext(Background(), t::Target(dns, constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  auto local = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(local.ok());
  // Carries exactly one question and one answer, which is why dig is told to try only once. The
  // read limits of 20 s are longer than dig's 15 s and also make sure that the thread ends, so
  // that join returns.
  std::thread relay([&] {
    std::vector<uint8_t> buf(4096);
    (*local)->SetReadDeadline(After(std::chrono::seconds(20)));
    // Filled by ReadFrom with dig's address, to which the answer has to go back.
    net::Addr asker;
    auto q = (*local)->ReadFrom(buf, asker);
    // The datagram names dnsmasq as its target, and the server turns that address into the
    // packet's destination.
    if (q.err || (*pc)->WriteTo({buf.data(), q.n}, net::Addr::UDP(*net::AddrPort::Parse(dns))).err)
      return;
    (*pc)->SetReadDeadline(After(std::chrono::seconds(20)));
    net::Addr from;
    auto a = (*pc)->ReadFrom(buf, from);
    if (!a.err) (*local)->WriteTo({buf.data(), a.n}, asker);
  });
  // With +short, dig prints just the address and a newline, so the whole output can be compared.
  EXPECT_EQ(t::RunOutput("dig +short +time=15 +tries=1 @127.0.0.1 -p " +
                         std::to_string((*local)->LocalAddr().AddrPort().Port()) +
                         " through.sudoku.test A"),
            "10.20.30.47\n");
  // The thread uses both sockets by reference, so it has to end before they are closed.
  relay.join();
  (*local)->Close();
  (*pc)->Close();
  client->Close();
  (*server)->Close();
}

// Two kinds of probe, each against its own listener: an HTTP request that must get the fallback's
// page, and raw bytes that must arrive at the fallback unaltered.
TEST(SudokuServer, ProbesMeetTheFallback) {
  TORVANE_REQUIRE_PEER(t::HaveProgram("curl"), "curl is needed");
  const std::string page = "<html><body>an ordinary page</body></html>\n";
  t::Server web([&](net::ConnPtr c) {
    t::ReadUntil(*c, "\r\n\r\n");
    c->Write(t::Bytes("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                      std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page));
    c->Close();
  });
  auto tunnel = std::make_shared<t::DirectTunnel>();
  SudokuServer settings = ServerSettings(Shape{.name = "fallback"});
  // Shorter than the default of 5 s, so that a handshake waiting for more input gives up sooner.
  settings.HandshakeTimeoutSecond = 2;
  // The spaces check that New trims the address before it is dialled.
  settings.Fallback = " " + web.Address() + " ";
  auto server = New(settings, tunnel);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  const std::string port = std::to_string(PortOf(*server));
  // A plain GET is no Sudoku handshake, so this page can only come from the fallback.
  EXPECT_EQ(t::RunOutput("curl -s -m 30 http://127.0.0.1:" + port + "/index.html"), page);
  (*server)->Close();

  // Random bytes reach a recording fallback exactly, in order.
  std::vector<uint8_t> junk(20000);
  // A linear congruential generator with a fixed seed, wrapping at 32 bits. The shift takes bits
  // 16 to 23, as the low bits repeat after a short period. The first state is 1873839200, which
  // gives the byte 176.
  uint32_t x = 99;
  for (auto& b : junk) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  // Guards got, which the recorder's handler fills while the test reads it.
  std::mutex mu;
  std::vector<uint8_t> got;
  t::Server recorder([&](net::ConnPtr c) {
    // 20000 bytes do not fit in one read of 4096, so the handler has to append several pieces in
    // order.
    uint8_t buf[4096];
    c->SetReadDeadline(After(std::chrono::seconds(20)));
    for (;;) {
      auto r = c->Read(buf);
      std::lock_guard lock(mu);
      // Appends before looking at the error, so bytes that arrive together with an error still
      // count.
      got.insert(got.end(), buf, buf + r.n);
      if (r.err || got.size() >= junk.size()) break;
    }
    c->Close();
  });
  settings.Fallback = recorder.Address();
  auto second = New(settings, tunnel);
  ASSERT_TRUE(second.ok());
  auto conn = t::Connect(PortOf(*second));
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Write(junk).err);
  // The bytes travel through the server and its relay, so the test waits for the full count before
  // it compares.
  ASSERT_TRUE(t::Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() >= junk.size();
  }));
  {
    std::lock_guard lock(mu);
    // Comparing the whole vectors also catches surplus bytes from the last read, which the count
    // alone would let through.
    EXPECT_EQ(got, junk);
  }
  conn->Close();
  (*second)->Close();
}

// Checks the texts of refused settings and the padding rule on both ends. A setting is mended
// after each refusal, so that the next check is the one that answers.
TEST(SudokuServer, SettingsAndRefusals) {
  auto tunnel = std::make_shared<t::DirectTunnel>();
  SudokuServer s = ServerSettings(Shape{.name = "refusals"});
  s.Key = "";
  // The key is checked first, before the table type.
  EXPECT_EQ(New(s, tunnel).error().Text(), "sudoku inbound requires key");
  s.Key = "k";
  s.TableType = "sideways";
  // The error comes out of New unchanged, as the settings are built before anything listens.
  EXPECT_EQ(New(s, tunnel).error().Text(),
            "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or "
            "up_entropy_down_ascii");
  s.TableType = "";
  s.PaddingMin = 50;
  s.PaddingMax.reset();
  auto c = BuildProtocolConfig(s);
  // Only the minimum of 50 is set, so the maximum rises from its default of 30 to 50.
  EXPECT_EQ(c->padding_max, 50);
  s.PaddingMin.reset();
  s.PaddingMax = 5;
  // Only the maximum of 5 is set, so the minimum falls from its default of 10 to 5.
  EXPECT_EQ(BuildProtocolConfig(s)->padding_min, 5);
  s.CustomTables = {"xppvvvvx"};
  EXPECT_EQ(BuildProtocolConfig(s)->tables.size(), 2u);  // the plain entropy table beside it

  // The adapter checks server, port and key in that order, and each is supplied after its refusal
  // has been seen.
  outbound::SudokuOption o;
  o.Name = "x";
  EXPECT_EQ(outbound::NewSudoku(o).error().Text(), "server is required");
  o.Server = "127.0.0.1";
  EXPECT_EQ(outbound::NewSudoku(o).error().Text(), "invalid port: 0");
  o.Port = 1;
  EXPECT_EQ(outbound::NewSudoku(o).error().Text(), "key is required");
  o.Key = "k";
  o.PaddingMax = 5;
  auto a = outbound::NewSudoku(o);
  ASSERT_TRUE(a.ok());
  // The client follows the same rule as the server: a lone maximum of 5 pulls the minimum down to
  // 5.
  EXPECT_EQ((*a)->BaseConfig().padding_min, 5);
  // Bad settings fail every dial, with the checks' texts.
  o.PaddingMin = 60;
  o.PaddingMax = 40;
  auto bad = outbound::NewSudoku(o);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ((*bad)->DialContext(Background(), t::Target("1.2.3.4:80")).error().Text(),
            "padding-max (40) must be >= padding-min (60)");
  // A tunnel mode against a closed port fails the dial with the connect error.
  o.PaddingMin.reset();
  o.HTTPMaskMode = "poll";
  auto tunnel_mode = outbound::NewSudoku(o);
  ASSERT_TRUE(tunnel_mode.ok());
  // Only the start is compared, since the rest of the text is the connect error itself.
  EXPECT_TRUE((*tunnel_mode)
                  ->DialContext(Background(), t::Target("1.2.3.4:80"))
                  .error()
                  .Text()
                  .starts_with("127.0.0.1:1 connect error: "));
}

// A stream-mode listener's front: a tunnel request of another mode is refused with the plain
// 404, a signed "/session" request gets its session token; with a fallback, the page request and
// the refused tunnel request both reach the web server unchanged.
TEST(SudokuServer, HTTPMaskFrontAnswersCurl) {
  TORVANE_REQUIRE_PEER(t::HaveProgram("curl"), "curl is needed");
  auto tunnel = std::make_shared<t::DirectTunnel>();
  SudokuServer settings = ServerSettings(Shape{.name = "front"});
  // A mode other than legacy, with the mask enabled, makes New build the HTTP front.
  settings.HTTPMaskMode = "stream";
  auto server = New(settings, tunnel);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  const std::string base = "http://127.0.0.1:" + std::to_string(PortOf(*server));
  // The -i option prints the head too, so the reply is checked byte for byte; the length of 9 is
  // that of "not found".
  EXPECT_EQ(t::RunOutput("curl -s -i -m 60 -H 'X-Sudoku-Tunnel: poll' " + base + "/session"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\nnot found");
  // Uses the seed that New derives from the same key for its front, so that the server accepts
  // tokens made here.
  auto auth =
      transport::sudoku::httpmask::TunnelAuth::New(transport::sudoku::ServerAEADSeed(settings.Key));
  // The token is made for this mode, method and path at the present time, so the request below has
  // to be a GET of /session.
  const std::string bearer =
      auth->Token("stream", "GET", "/session", transport::sudoku::httpmask::UnixNow());
  // Without the tunnel header: the token alone tells the mode.
  const std::string answer =
      t::RunOutput("curl -s -m 60 -H 'Authorization: Bearer " + bearer + "' " + base + "/session");
  EXPECT_TRUE(answer.starts_with("token=")) << answer;
  // "token=" takes 6 characters, which leaves 22 for the session token.
  EXPECT_EQ(answer.size(), 28u);
  // A token for another path is foreign: its last character changed (to one it is not).
  const char other = bearer[31] == 'B' ? 'C' : 'B';
  // The token goes in the query here instead of the Authorization header. The single quotes keep
  // the shell from treating the question mark as a pattern.
  EXPECT_EQ(t::RunOutput("curl -s -m 60 -H 'X-Sudoku-Tunnel: stream' '" + base +
                         "/session?auth=" + bearer.substr(0, 31) + other + "'"),
            "not found");
  (*server)->Close();

  const std::string page = "<html><body>an ordinary page</body></html>\n";
  // Atomic because the web server's handlers raise it while the test reads it.
  std::atomic<int> served{0};
  t::Server web([&](net::ConnPtr c) {
    t::ReadUntil(*c, "\r\n\r\n");
    served++;
    c->Write(t::Bytes("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                      std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page));
    c->Close();
  });
  // Setting a fallback makes the front hand refused requests back instead of answering with its
  // own 404.
  settings.Fallback = web.Address();
  auto fronted = New(settings, tunnel);
  ASSERT_TRUE(fronted.ok());
  const std::string fbase = "http://127.0.0.1:" + std::to_string(PortOf(*fronted));
  EXPECT_EQ(t::RunOutput("curl -s -m 60 " + fbase + "/index.html"), page);
  // The same request that got the 404 above; now the web server's page comes back.
  EXPECT_EQ(t::RunOutput("curl -s -m 60 -H 'X-Sudoku-Tunnel: poll' " + fbase + "/session"), page);
  // A count of 2 shows that both replies came from the web server and neither from the front.
  EXPECT_EQ(served.load(), 2);
  (*fronted)->Close();
}

// Hundreds of hostile clients at once (silent, garbage, a cut head): each is closed within the
// handshake time-out, and a real client is served meanwhile.
TEST(SudokuServer, HostileCrowdIsClosedAndARealClientServed) {
  auto tunnel = std::make_shared<t::DirectTunnel>();
  SudokuServer settings = ServerSettings(Shape{.name = "crowd"});
  // Bounds how long the server waits for the hostile clients; the loop at the end relies on it.
  settings.HandshakeTimeoutSecond = 2;
  auto server = New(settings, tunnel);
  ASSERT_TRUE(server.ok());
  const uint16_t port = PortOf(*server);
  std::vector<net::ConnPtr> crowd;
  // The remainder by 3 gives 100 clients of each kind; those with remainder 0 send nothing at all.
  for (int i = 0; i < 300; i++) {
    auto c = t::Connect(port);
    ASSERT_TRUE(c);
    if (i % 3 == 1) {
      // The lengths run from 1001 bytes for client 1 to 1298 for client 298, so no two junk
      // clients send the same amount.
      std::vector<uint8_t> junk(1000 + i);
      for (size_t k = 0; k < junk.size(); k++) junk[k] = static_cast<uint8_t>(k * 7 + i);
      c->Write(junk);
    } else if (i % 3 == 2) {
      // The blank line that would end the head is missing, so the server is left with an
      // incomplete request.
      c->Write(t::Bytes("POST /upload HTTP/1.1\r\nHost: x\r\n"));
    }
    // Holding the connection keeps our side open, so that a close seen later must be the server's
    // doing.
    crowd.push_back(c);
  }
  t::Server echo(t::ServeEcho);
  // Dials only after the whole crowd has connected.
  auto client = Client(Shape{.name = "real"}, port);
  auto conn = client->DialContext(Background(), t::Target(echo.Address()));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  ASSERT_FALSE((*conn)->Write(t::Bytes("still here")).err);
  // "still here" is 10 bytes long, so ReadFull returns once the echo is complete.
  uint8_t back[10];
  ASSERT_FALSE(net::ReadFull(**conn, back).err);
  (*conn)->Close();
  for (auto& c : crowd) {
    // Far above the 2 s handshake limit, so running into this deadline means that the server left
    // the client open. It is set once per client and so covers all the reads below.
    c->SetReadDeadline(After(std::chrono::seconds(30)));
    uint8_t b[256];
    Error err;
    // Reads and discards whatever the server sends until the connection ends.
    while (!(err = c->Read(b).err)) {
    }
    // An end of stream and a reset both count as closed; only a time-out is a failure.
    EXPECT_FALSE(err.Timeout()) << "a hostile client was not closed";
    c->Close();
  }
  client->Close();
  (*server)->Close();
}

// The "sudoku" kind of the "listeners" list: the key check, the httpmask block, and a server
// started from it that our adapter reaches.
TEST(SudokuServer, ListenerKind) {
  // Builds one entry of the list from inline YAML, as a configuration would hold it.
  auto parse = [](std::string text) { return ParseListener(*yaml::Parse(text)); };
  // The port is out of range as well, but the missing key is what gets reported.
  EXPECT_EQ(parse("{type: sudoku, name: s, listen: 127.0.0.1, port: 99999}").error().Text(),
            "sudoku inbound requires key");
  auto l = parse(
      "{type: sudoku, name: s, listen: 127.0.0.1, port: 0, key: sudoku-e2e-key, "
      "disable-http-mask: true, httpmask: {mode: legacy}, padding-min: 0, padding-max: 0}");
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto tunnel = std::make_shared<t::DirectTunnel>();
  // Listen returns an error value, which is false when it succeeded.
  ASSERT_FALSE((*l)->Listen(tunnel));
  const std::string address = (*l)->Address();
  // The entry asked for port 0, so the real one is read from the address: the digits after the
  // last colon.
  const auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  t::Server echo(t::ServeEcho);
  // The padding of 0 at both bounds repeats the listener's settings above.
  auto client = Client(Shape{.name = "kind", .pad_min = 0, .pad_max = 0}, port);
  auto conn = client->DialContext(Background(), t::Target(echo.Address()));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  ASSERT_FALSE((*conn)->Write(t::Bytes("ping")).err);
  uint8_t back[4];
  ASSERT_FALSE(net::ReadFull(**conn, back).err);
  EXPECT_EQ(std::string(back, back + 4), "ping");
  (*conn)->Close();
  client->Close();
  EXPECT_FALSE((*l)->Close());
}

// nginx as deployed in front of a tunnel-mode server: TLS with h2 and http/1.1 to the client,
// proxy_pass over HTTP/1.1 with buffering off to our server in the clear, under a path root, the
// Upgrade headers passed on. Our client reaches the web server through it in the stream, poll
// and ws modes, the body checked by hash; with multiplex "auto" the tunnels share the
// client's one HTTP/2 connection.
TEST(SudokuServer, TunnelModesThroughNginx) {
  TORVANE_REQUIRE_PEER(
      t::HaveProgram("nginx") && t::HaveProgram("curl") && t::HaveProgram("sha256sum"),
      "nginx, curl and sha256sum are needed");
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  // A certificate authority made for this test and a server certificate signed by it, which nginx
  // presents to the client.
  static const tls::testpki::PKI pki;
  static const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);
  auto roots = tls::RootStore::FromPEM(pki.CAPem());
  ASSERT_TRUE(roots.ok());
  // The roots are process-wide, and the client needs this authority to accept nginx. The lambda
  // keeps its own copy, and the end of the test clears the setting again.
  tls::SetDefaultRoots([r = *roots] { return r; });

  std::string body(3u << 20, '\0');
  // The same generator as in the curl test with another non-zero seed, for a body of 3 MiB.
  uint32_t x = 362436069u;
  for (auto& c : body) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  const std::string want = Sha256Hex(body);
  t::Server web([&](net::ConnPtr c) {
    t::ReadUntil(*c, "\r\n\r\n");
    c->Write(t::Bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n"));
    c->Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    c->Close();
  });
  auto tunnel = std::make_shared<t::DirectTunnel>();
  struct Case {
    const char* mode;
    const char* multiplex;
  } cases[] = {
      {"stream", "off"}, {"poll", "off"}, {"ws", "off"}, {"stream", "auto"}, {"poll", "auto"}};
  for (const Case& c : cases) {
    const char* mode = c.mode;
    SCOPED_TRACE(std::string(mode) + " multiplex " + c.multiplex);
    Shape shape{.name = mode,
                .multiplex = c.multiplex,
                .pure = false,
                .mask_mode = mode,
                .path_root = "edge"};
    // Starts before nginx because its port goes into the nginx configuration.
    auto server = New(ServerSettings(shape), tunnel);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    const uint16_t backend = PortOf(*server);
    t::Peer nginx("nginx");
    ASSERT_TRUE(nginx.Start([&](uint16_t port) {
      // The location /edge/ matches the path root "edge" that both ends use. As proxy_pass names
      // no path of its own, nginx forwards the request path with /edge/ still in it, which is what
      // the server expects.
      return t::NginxCommand(
          nginx, t::NginxListenLine(nginx, port, t::NginxListen::TLS, leaf.cert, leaf.key) +
                     Format("location /edge/ { proxy_pass http://127.0.0.1:%d;\n"
                            " proxy_http_version 1.1; proxy_buffering off;\n"
                            " proxy_request_buffering off; client_max_body_size 2m;\n"
                            " proxy_read_timeout 300s; proxy_send_timeout 300s;\n"
                            " proxy_set_header Upgrade $http_upgrade;\n"
                            " proxy_set_header Connection $http_connection; }\n",
                            backend));
    })) << nginx.Output("error.log");
    // The client's connections to nginx, counted on the way.
    std::atomic<int> conns{0};
    const std::string front = "127.0.0.1:" + std::to_string(nginx.Port());
    // A plain TCP relay that the client dials in place of nginx. It passes the bytes on untouched,
    // so TLS still runs between the client and nginx.
    t::Server counter([&](net::ConnPtr down) {
      conns++;
      auto up = net::Dial(Background(), "tcp", front);
      if (!up.ok()) return;
      // One direction runs in this thread and the other in the handler. Whichever ends first
      // closes both connections, which makes the other copy return.
      std::thread back([&, u = *up] {
        (void)net::Copy(u, down);  // either end's close ends it
        u->Close();
        down->Close();
      });
      (void)net::Copy(down, *up);
      down->Close();
      (*up)->Close();
      // The thread refers to down, which belongs to this handler, so the handler must not return
      // before it.
      back.join();
    });
    // Set only now because TLS concerns the client alone: it ends at nginx, and the server behind
    // it listens in the clear.
    shape.mask_tls = true;
    auto client = Client(shape, static_cast<uint16_t>(std::stoi(counter.Address().substr(10))));
    auto mixed = mixed::New("127.0.0.1:0", std::make_shared<t::AdapterTunnel>(client));
    ASSERT_TRUE(mixed.ok());
    // Two downloads are also what the connection counts below depend on.
    for (int round = 0; round < 2; round++) {
      auto r = t::Run("curl -s -m 300 -x socks5h://" + (*mixed)->Address() + " http://" +
                      web.Address() + "/ | sha256sum | cut -d' ' -f1");
      EXPECT_EQ(r.out, want + "\n") << nginx.Output("error.log");
    }
    if (std::string_view(c.multiplex) == "auto") {
      // Both tunnels ran as streams of the one HTTP/2 connection of the shared client.
      EXPECT_EQ(conns.load(), 1);
      // Tunnels whose readers stall hold their streams' windows, more than the HTTP/2
      // session's default connection window in all; a download beside them still goes on.
      std::vector<net::ConnPtr> stalled;
      // Each of the six asks for the 3 MiB body and then reads none of it.
      for (int i = 0; i < 6; i++) {
        auto s = client->DialContext(Background(), t::Target(web.Address()));
        ASSERT_TRUE(s.ok()) << s.error().Text();
        ASSERT_FALSE((*s)->Write(t::Bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).err);
        stalled.push_back(*s);
      }
      // Gives the bodies time to arrive and fill the windows before the next download starts.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // The 60 s limit turns a blocked download into a wrong hash instead of a long wait.
      auto r = t::Run("curl -s -m 60 -x socks5h://" + (*mixed)->Address() + " http://" +
                      web.Address() + "/ | sha256sum | cut -d' ' -f1");
      EXPECT_EQ(r.out, want + "\n");
      for (auto& s : stalled) s->Close();
    } else {
      // Without multiplexing the two downloads cannot share a connection, so there are at least
      // two; a mode may well open more.
      EXPECT_GE(conns.load(), 2);
    }
    (*mixed)->Close();
    client->Close();
    (*server)->Close();
  }
  // Takes the test authority out again, so that tests running later in this process do not trust
  // it.
  tls::SetDefaultRoots(nullptr);
}

}  // namespace
}  // namespace torvane::listener::sudoku::sudoku_test
