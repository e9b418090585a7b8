// v2ray's WebSocket clients and servers beside ours where the end of a stream matters: v2ray's
// client downloads through each of our WebSocket servers (whole, checked by hash, and small
// pages), and our clients' half-closed echoes through v2ray's WebSocket inbounds come back
// whole. A raw end of the TCP stream under the framing is, to v2ray, an abnormal closure after
// which it drops data it holds; a close frame sent while it still sends ends its whole stream.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/adapter/outbound/trojan.h"
#include "core/adapter/outbound/vless.h"
#include "core/adapter/outbound/vmess.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/copy.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/httpfront/echo_front_test.h"
#include "core/listener/listener.h"
#include "core/listener/trojan/trojan.h"
#include "core/listener/vless/vless.h"
#include "core/listener/vmess/vmess.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/peer.h"
#include "testing/proxy/clients.h"
#include "testing/proxy/target.h"
#include "testing/server.h"

namespace torvane::listener::httpfront::v2ray_websocket_test {
namespace {

using torvane::testing::Bytes;
namespace outbound = adapter::outbound;

constexpr const char* kUUID = "3d6f0e2a-8b1c-4d7e-9f0a-1b2c3d4e5f60";
constexpr const char* kPassword = "ws-trojan-pass";
// One mebibyte is the unit in which the big download is made, sent and hashed. kBig has to stay a
// multiple of it, since the loops run kBig / kBlock times while the origin announces kBig as its
// Content-Length; a remainder would be announced but not sent.
constexpr size_t kBlock = 1 << 20;
constexpr size_t kBig = 100 * kBlock;  // 104,857,600 bytes
constexpr size_t kSmallPages = 5;

// A peer missing from this machine skips the test, and fails it under CI.
#define REQUIRE_PROGRAM(name)                                                       \
  do {                                                                              \
    if (!torvane::testing::HaveProgram(name)) {                                     \
      const char* ci = std::getenv("CI");                                           \
      if (ci && std::string_view(ci) == "true") FAIL() << name " is not installed"; \
      GTEST_SKIP() << name " is not installed";                                     \
    }                                                                               \
  } while (0)

// The certificate is issued on the first call and kept for the life of the process, so our TLS
// servers and v2ray's inbounds present the same one and the returned reference stays valid.
const tls::testpki::Issued& Leaf() {
  static const auto leaf = tls::testpki::SharedPki().Leaf(tls::testpki::KeyType::ECDSA256);
  return leaf;
}

// One of our servers, started: its port and how to close it.
struct Started {
  uint16_t port = 0;
  // Holds its own copy of the listener handle, so the listener can be closed through this struct
  // alone.
  std::function<Error()> close;
};
// Works for each listener kind because it uses just AddrList and Close. An error from New is
// passed on unchanged, so the caller checks once, after Start.
template <typename L>
Result<Started> Start(Result<L> made) {
  if (!made.ok()) return made.error();
  L l = *made;
  return Started{l->AddrList().front().AddrPort().Port(), [l] { return l->Close(); }};
}

// Block i of the big download: a pattern of its own, its number in front.
std::vector<uint8_t> Block(size_t i) {
  std::vector<uint8_t> b(kBlock);
  // The seed depends on the block number and wraps modulo 2^32, so the blocks differ and a lost,
  // repeated or swapped one changes the hash. The same i gives the same bytes each time, which
  // lets the origin and BigSha256 make the data independently.
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 7;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23 because the low bits of such a generator repeat after very short
    // periods.
    c = static_cast<uint8_t>(x >> 16);
  }
  // The number is stored lowest byte first over the first eight pattern bytes: block 99 starts
  // with 0x63 and seven zero bytes.
  for (size_t k = 0; k < 8; ++k) b[k] = static_cast<uint8_t>(i >> (8 * k));
  return b;
}

std::string Hex(const unsigned char* d, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // High half first, so the byte 0xa5 becomes "a5".
  for (unsigned i = 0; i < n; ++i) out += {digits[d[i] >> 4], digits[d[i] & 15]};
  return out;
}

// Hashes the blocks in the order in which ServeOrigin sends them, one at a time, so the 100 MiB
// are never in memory together. A change to the order or the number of blocks there has to be made
// here too.
std::string BigSha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (size_t i = 0; i < kBig / kBlock; ++i) {
    auto b = Block(i);
    EVP_DigestUpdate(ctx, b.data(), b.size());
  }
  unsigned char d[32];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, d, &n);
  EVP_MD_CTX_free(ctx);
  return Hex(d, n);
}

// The size and SHA-256 of a file.
std::pair<size_t, std::string> FileSha256(const std::string& path) {
  // If the file cannot be opened, the loop below does not run and the result is size 0 with the
  // hash of empty input, which fails the caller's size check.
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(kBlock);
  size_t size = 0;
  // A last piece shorter than the buffer makes read report failure although it delivered bytes;
  // the gcount test still lets that piece be hashed. The read after it delivers nothing and ends
  // the loop.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
    size += static_cast<size_t>(in.gcount());
  }
  unsigned char d[32];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, d, &n);
  EVP_MD_CTX_free(ctx);
  return {size, Hex(d, n)};
}

std::string SmallPage(size_t i) {
  // Page 3 is "small page 3" and 900 dots, 912 bytes in all; the number shows when an answer
  // belongs to another request.
  return "small page " + std::to_string(i) + std::string(900, '.');
}

// An HTTP origin that ends the stream right behind its answer's last byte: "/big" is the big
// download, "/small/N" small page N.
void ServeOrigin(net::ConnPtr c) {
  const std::string head = torvane::testing::ReadUntil(*c, "\r\n\r\n");
  // Searching backwards from position 0 can match just at the start, so this is a prefix test. The
  // space after "/big" makes the path match whole.
  const bool big = head.rfind("GET /big ", 0) == 0;
  std::string page;
  // Parsing starts behind the fixed prefix and stops at the first character that is not a digit:
  // "GET /small/3 HTTP/1.1" gives 3.
  if (!big) page = SmallPage(std::strtoul(head.c_str() + std::strlen("GET /small/"), nullptr, 10));
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big ? kBig : page.size()) +
      "\r\nConnection: close\r\n\r\n" + page;
  // For a small page this single write holds header and body. For the big download page is empty,
  // so just the header goes out here and the blocks follow.
  bool ok = !c->Write(Bytes(answer)).err;
  for (size_t i = 0; ok && big && i < kBig / kBlock; ++i) ok = !c->Write(Block(i)).err;
  // Closing with no pause after the last write is what the test relies on: the end of the stream
  // follows directly behind the data, so a server that passes the end on too early loses bytes.
  c->Close();
}

// The two functions of an entry have to agree on user, path and TLS, because make configures our
// side and outbound describes the same server to v2ray as a JSON object.
struct OurServer {
  std::string name;
  std::function<Result<Started>(constant::TunnelPtr)> make;
  std::function<std::string(uint16_t port)> outbound;  // v2ray's outbound to it
};

// Returns one JSON member without a comma or outer braces, for the caller to place inside an
// outbound. The first piece closes wsSettings but leaves streamSettings open, so the TLS members
// can be added before the final brace closes it.
std::string WsStream(const std::string& path, bool tls) {
  return R"("streamSettings":{"network":"ws","wsSettings":{"path":")" + path + R"("})" +
         (tls ? R"(,"security":"tls","tlsSettings":{"serverName":"localhost","allowInsecure":true})"
              : "") +
         "}";
}

std::vector<OurServer> OurServers() {
  // Each outer call fixes tls and returns the function that is stored in the table. The inner
  // lambda captures tls by value because it runs after the outer call has returned.
  auto vless = [](bool tls) {
    return [tls](constant::TunnelPtr t) {
      auto s = echo_front_test::Serving<config::VlessServer>({{"vless-user", kUUID, ""}}, "/vl");
      if (tls) {
        s = echo_front_test::WithLeaf(s, Leaf());
      } else {
        // VLESS does no encryption of its own, so the entry without a certificate sets this flag;
        // the plain VMess entry, whose protocol encrypts, does not.
        s.AllowInsecure = true;
      }
      return Start(vless::New(s, std::move(t)));
    };
  };
  auto vless_out = [](bool tls) {
    return [tls](uint16_t port) {
      return R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
             std::to_string(port) + R"(,"users":[{"id":")" + kUUID +
             R"(","encryption":"none"}]}]},)" + WsStream("/vl", tls) + "}";
    };
  };
  return {
      {"VLESS over ws", vless(false), vless_out(false)},
      {"VLESS over ws and TLS", vless(true), vless_out(true)},
      {"Trojan over ws and TLS",
       [](constant::TunnelPtr t) {
         return Start(
             trojan::New(echo_front_test::WithLeaf(echo_front_test::Serving<config::TrojanServer>(
                                                       {{"trojan-user", kPassword}}, "/tj"),
                                                   Leaf()),
                         std::move(t)));
       },
       [](uint16_t port) {
         return R"({"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                std::to_string(port) + R"(,"password":")" + kPassword + R"("}]},)" +
                WsStream("/tj", true) + "}";
       }},
      {"VMess over ws",
       [](constant::TunnelPtr t) {
         return Start(vmess::New(
             echo_front_test::Serving<config::VmessServer>({{"vmess-user", kUUID, 0}}, "/vm"),
             std::move(t)));
       },
       [](uint16_t port) {
         return R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                std::to_string(port) + R"(,"users":[{"id":")" + kUUID +
                R"(","alterId":0,"security":"aes-128-gcm"}]}]},)" + WsStream("/vm", false) + "}";
       }},
  };
}

// curl through v2ray's SOCKS inbound, its outbound to each of our WebSocket servers, to an
// origin that closes right behind its answer: the big download arrives whole (size and hash),
// and so does every small page.
TEST(V2rayWebsocket, ClientDownloadsWholeThroughOurServers) {
  // The macro leaves by FAIL or GTEST_SKIP, which return from the enclosing function, so it has to
  // stand in the test body itself, before anything is started.
  REQUIRE_PROGRAM("v2ray");
  REQUIRE_PROGRAM("curl");
  static const std::string want = BigSha256();
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server origin(ServeOrigin);
  for (const OurServer& s : OurServers()) {
    SCOPED_TRACE(s.name);
    auto l = s.make(tunnel);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    torvane::testing::Peer peer("v2ray");
    // The listen port is known only inside this callback, so the configuration is written here and
    // the command line that uses it is returned.
    ASSERT_TRUE(peer.Start([&](uint16_t port) {
      const std::string config = peer.Dir().Write(
          "config.json",
          R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
              std::to_string(port) +
              R"(,"protocol":"socks","settings":{"udp":false}}],"outbounds":[)" +
              s.outbound(l->port) + "]}");
      return std::vector<std::string>{"v2ray", "-config", config};
    })) << peer.Output();
    // The time limit turns a stream whose end never arrives into a curl error instead of a hanging
    // test.
    const std::string curl =
        "curl -sS --max-time 120 --socks5-hostname 127.0.0.1:" + std::to_string(peer.Port()) +
        " http://" + origin.Address();
    // The body goes to a file, so what Run returns is just curl's error text, merged in by 2>&1.
    const std::string file = peer.Dir() / "big";
    auto big = torvane::testing::Run(curl + "/big -o " + file + " 2>&1");
    // curl also exits with an error when the body is shorter than the announced Content-Length.
    // The size and hash below then show whether bytes were lost or changed.
    EXPECT_EQ(big.status, 0) << big.out;
    auto [size, sha] = FileSha256(file);
    EXPECT_EQ(size, kBig);
    EXPECT_EQ(sha, want);
    std::remove(file.c_str());
    for (size_t i = 0; i < kSmallPages; ++i) {
      // Standard error is not merged here, because the output is compared with the page byte for
      // byte.
      auto page = torvane::testing::Run(curl + "/small/" + std::to_string(i));
      EXPECT_EQ(page.status, 0);
      EXPECT_EQ(page.out, SmallPage(i));
    }
    l->close();
    // The output has to be taken inside the loop, while this peer still exists. HasFailure covers
    // the whole test, so after one failing server the later ones print their output too.
    if (HasFailure()) ADD_FAILURE() << peer.Output();
  }
}

// One v2ray inbound with the client of ours that fits it. The tls flag shapes v2ray's
// configuration, while the client factory gets its own setting, so both have to be changed
// together.
struct V2rayInbound {
  std::string name;
  std::string inbound;  // protocol and settings
  bool tls;
  std::function<Result<std::shared_ptr<constant::ProxyAdapter>>(uint16_t port)> client;
  bool h2 = false;  // its HTTP/2 carrier ("http", over TLS) in place of WebSocket
};

std::vector<V2rayInbound> V2rayInbounds() {
  const std::string vless = R"("protocol":"vless","settings":{"clients":[{"id":")" +
                            std::string(kUUID) + R"("}],"decryption":"none"})";
  const std::string vmess = R"("protocol":"vmess","settings":{"clients":[{"id":")" +
                            std::string(kUUID) + R"(","alterId":0}]})";
  auto vless_client = [](bool tls, bool h2 = false) {
    return [tls, h2](uint16_t port) -> Result<std::shared_ptr<constant::ProxyAdapter>> {
      auto o = torvane::testing::LoopbackVless("vless-ws", port, kUUID, tls);
      o.Network = h2 ? "h2" : "ws";
      o.WSOpts.Path = "/ws";
      // Host and path have to equal the httpSettings that the test writes for the HTTP/2 inbound.
      if (h2) o.HTTP2Opts = *yaml::Parse("{host: [localhost], path: /h2}");
      auto c = outbound::NewVless(o);
      if (!c.ok()) return c.error();
      return std::shared_ptr<constant::ProxyAdapter>(*c);
    };
  };
  auto vmess_client = [](bool tls) {
    return [tls](uint16_t port) -> Result<std::shared_ptr<constant::ProxyAdapter>> {
      auto o = torvane::testing::LoopbackVmess("vmess-ws", port, kUUID, tls);
      o.Network = "ws";
      o.WSOpts.Path = "/ws";
      auto c = outbound::NewVmess(o);
      if (!c.ok()) return c.error();
      return std::shared_ptr<constant::ProxyAdapter>(*c);
    };
  };
  return {
      {"VLESS over ws", vless, false, vless_client(false)},
      {"VLESS over ws and TLS", vless, true, vless_client(true)},
      {"Trojan over ws and TLS",
       R"("protocol":"trojan","settings":{"clients":[{"password":")" + std::string(kPassword) +
           R"("}]})",
       true,
       [](uint16_t port) -> Result<std::shared_ptr<constant::ProxyAdapter>> {
         auto o = torvane::testing::LoopbackTrojan("trojan-ws", port, kPassword);
         o.Network = "ws";
         o.WSOpts.Path = "/ws";
         auto c = outbound::NewTrojan(o);
         if (!c.ok()) return c.error();
         return std::shared_ptr<constant::ProxyAdapter>(*c);
       }},
      {"VMess over ws", vmess, false, vmess_client(false)},
      {"VMess over ws and TLS", vmess, true, vmess_client(true)},
      {"VLESS over HTTP/2 and TLS", vless, true, vless_client(true, true), true},
  };
}

// Writes n bytes through client to the echo, ends the sending at once (the way the relay ends a
// direction), and reads to the end: every byte comes back, then a clean end.
void ExpectHalfClosedEcho(constant::ProxyAdapter& client, const std::string& echo, size_t n) {
  SCOPED_TRACE(std::to_string(n) + " bytes");
  auto c = client.DialContext(Background(), torvane::testing::Target(echo));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  net::ConnPtr conn = *c;
  std::vector<uint8_t> data(n);
  // The pattern depends on n as well as on the position: for n = 5 the bytes are 5, 36, 67, 98 and
  // 129.
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 31 + n);
  // Sending runs on its own thread because the echo answers while data is still going out. If
  // nobody read meanwhile, the buffers in both directions could fill and block each other.
  // CloseWrite follows the last byte directly, so the end of sending can overtake the echo still
  // on its way back.
  auto sent = std::async(std::launch::async, [&] {
    auto w = conn->Write(data);
    return w.err ? w.err : net::CloseWrite(conn);
  });
  conn->SetReadDeadline(After(std::chrono::seconds(30)));
  std::vector<uint8_t> got;
  uint8_t buf[16384];
  Error end;
  while (!end) {
    auto r = conn->Read(buf);
    // The bytes are kept before the error is looked at, so data delivered together with the end of
    // the stream counts.
    got.insert(got.end(), buf, buf + r.n);
    end = r.err;
  }
  // Waits for the writer, which uses data and conn by reference, and reports a failed write or a
  // failed CloseWrite.
  EXPECT_FALSE(sent.get());
  EXPECT_EQ(got.size(), n);
  EXPECT_TRUE(got == data);
  // Having all the bytes is not enough: a timeout or an abnormal closure ends the loop too, but
  // with another error than EOF.
  EXPECT_TRUE(Is(end, errors::EOF_)) << end.Text();
  conn->Close();
}

// Our clients' half-closed echoes through v2ray's WebSocket inbounds (and its direct outbound),
// with and without TLS, and through its HTTP/2 one: a few bytes and a quarter mebibyte, the
// cases side by side.
TEST(V2rayWebsocket, OurHalfClosedEchoThroughItsInbounds) {
  REQUIRE_PROGRAM("v2ray");
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  const auto inbounds = V2rayInbounds();
  // Peers and clients are filled in the order of inbounds, so index i means the same case in all
  // three. The peers live on the heap, so references to them survive growth of the vector, and
  // they keep running until the test ends.
  std::vector<std::unique_ptr<torvane::testing::Peer>> peers;
  std::vector<std::shared_ptr<constant::ProxyAdapter>> clients;
  for (const V2rayInbound& in : inbounds) {
    auto& peer = *peers.emplace_back(std::make_unique<torvane::testing::Peer>("v2ray"));
    // v2ray reads certificate and key by file name, so both are written to the peer's directory
    // before its configuration names them.
    const std::string cert = peer.Dir().Write("cert.pem", Leaf().cert);
    const std::string key = peer.Dir().Write("key.pem", Leaf().key);
    ASSERT_TRUE(peer.Start([&](uint16_t port) {
      const std::string stream =
          std::string(
              in.h2
                  ? R"("streamSettings":{"network":"http","httpSettings":{"path":"/h2","host":["localhost"]})"
                  : R"("streamSettings":{"network":"ws","wsSettings":{"path":"/ws"})") +
          (in.tls ? R"(,"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
                        cert + R"(","keyFile":")" + key + R"("}]})"
                  : std::string()) +
          "}";
      const std::string config = peer.Dir().Write(
          "config.json",
          R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
              std::to_string(port) + "," + in.inbound + "," + stream +
              R"(}],"outbounds":[{"protocol":"freedom"}]})");
      return std::vector<std::string>{"v2ray", "-config", config};
    })) << in.name
        << ": " << peer.Output();
    auto client = in.client(peer.Port());
    ASSERT_TRUE(client.ok()) << in.name << ": " << client.error().Text();
    clients.push_back(*client);
  }
  // The second round uses the same clients again, so it also covers adapters that have already
  // carried and ended streams. Each round runs six inbounds with two sizes, twelve echoes at once.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<void>> runs;
    for (size_t i = 0; i < inbounds.size(); ++i)
      for (size_t n : {size_t{5}, size_t{256 * 1024}})
        runs.push_back(std::async(std::launch::async, [&, i, n] {
          // Traces belong to the thread that sets them, so the name is set inside the task. The
          // loop variables i and n are captured by value because they change before the task may
          // run.
          SCOPED_TRACE(inbounds[i].name);
          ExpectHalfClosedEcho(*clients[i], echo.Address(), n);
        }));
    // All runs of a round finish before the next starts, and before the objects they use by
    // reference go away.
    for (auto& r : runs) r.get();
  }
  if (HasFailure())
    for (size_t i = 0; i < peers.size(); ++i)
      ADD_FAILURE() << inbounds[i].name << ": " << peers[i]->Output();
}

}  // namespace
}  // namespace torvane::listener::httpfront::v2ray_websocket_test
