// The VLESS encryption layer end to end, our adapter ("encryption") to our server
// ("decryption") on plain TCP (no packaged peer speaks it): curl through a mixed port in every
// masking mode, full and resumed handshakes, a chain of hops, Vision over the layer going
// direct under inner TLS 1.3, a restarted server whose tickets are gone, wrong keys, and
// hostile input, which is held and closed without an answer.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "core/adapter/outbound/vless.h"
#include "core/common/net/readfull.h"
#include "core/common/net/relay.h"
#include "core/common/net/socket.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/vless/vless.h"
#include "core/transport/vless/encryption/encryption.h"
#include "core/transport/vless/encryption/pair_test.h"
#include "core/transport/vless/vision/vision.h"
#include "core/transport/vless/vless.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/peer.h"
#include "testing/proxy/adapter_tunnel.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace torvane::listener::vless::encryption_flow::encryption_test {
namespace {

using torvane::testing::Bytes;
namespace outbound = adapter::outbound;
namespace vl = transport::vless;
namespace enc = transport::vless::encryption;
namespace vision = transport::vless::vision;

constexpr const char* kUser = "5d0c4e2a-8b1f-4a3e-9c7d-2e1f0a9b8c7d";

struct Keys {
  std::string client, server;  // the key parts of the two options, joined by "."
};

Keys Chain(const std::string& kinds) {
  Keys k;
  for (char c : kinds) {
    auto h = c == 'x' ? enc::testpair::X25519Keys() : enc::testpair::MlkemKeys();
    k.client += (k.client.empty() ? "" : ".") + h.client;
    k.server += (k.server.empty() ? "" : ".") + h.server;
  }
  return k;
}

config::VlessServer ServerSettings(const std::string& decryption, const std::string& flow,
                                   const std::string& listen = "127.0.0.1:0") {
  config::VlessServer s;
  s.Enable = true;
  s.Listen = listen;
  s.Users = {{"alice", kUser, flow}};
  s.Decryption = decryption;
  return s;
}

std::shared_ptr<outbound::Vless> Client(uint16_t port, const std::string& encryption,
                                        const std::string& flow) {
  outbound::VlessOption o;
  o.Name = "vless-encrypted";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = kUser;
  o.Flow = flow;
  o.Encryption = encryption;
  auto c = outbound::NewVless(o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

uint16_t PortOf(const ListenerPtr& l) { return l->AddrList().front().AddrPort().Port(); }

const tls::testpki::Issued& Leaf() { return tls::testpki::SharedLeaf(); }

// An HTTP origin answering every request with the body.
torvane::testing::Server HttpOrigin(std::string body) {
  return torvane::testing::Server([body](net::ConnPtr c) {
    torvane::testing::ReadUntil(*c, "\r\n\r\n");
    c->Write(Bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body));
    c->Close();
  });
}

std::string Curl(const std::string& proxy, const std::string& url, const std::string& flags = "") {
  return torvane::testing::RunOutput("curl -sS --max-time 30 " + flags + " --socks5-hostname " +
                                     proxy + " " + url + " | sha256sum");
}

std::string Sha256(const std::string& s) {
  torvane::testing::TempDir dir;
  return torvane::testing::RunOutput("sha256sum < " + dir.Write("b", s));
}

// Every masking mode, full and resumed, over chains of one to three hops, through a mixed
// port: a 1 MiB download arrives intact on each of three connections; with "0rtt" the later
// connections resume with the ticket.
TEST(VlessEncryption, CurlThroughMixedPort) {
  if (!torvane::testing::HaveProgram("curl"))
    TORVANE_SKIP_WITHOUT_PEER() << "curl is not installed";
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  std::string body(1 << 20, 0);
  RAND_bytes(reinterpret_cast<uint8_t*>(body.data()), static_cast<int>(body.size()));
  auto origin = HttpOrigin(body);
  const std::string want = Sha256(body);
  struct Case {
    std::string mode, tickets, chain;
  };
  for (const Case& c :
       {Case{"native", "0rtt", "m"}, Case{"xorpub", "0rtt", "xmx"}, Case{"random", "0rtt", "x"},
        Case{"random", "1rtt", "mx"}, Case{"native", "1rtt", "x"}}) {
    SCOPED_TRACE(c.mode + " " + c.tickets + " " + c.chain);
    auto keys = Chain(c.chain);
    auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
    auto l =
        New(ServerSettings("mlkem768x25519plus." + c.mode + ".600s." + keys.server, ""), tunnel);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    auto client = Client(PortOf(*l),
                         "mlkem768x25519plus." + c.mode + "." + c.tickets + "." + keys.client, "");
    ASSERT_TRUE(client);
    auto mixed =
        mixed::New("127.0.0.1:0", std::make_shared<torvane::testing::AdapterTunnel>(client, false));
    ASSERT_TRUE(mixed.ok());
    const uint64_t full = enc::FullHandshakeCount(), resumed = enc::ResumedHandshakeCount();
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(Curl((*mixed)->Address(), "http://" + origin.Address() + "/"), want);
    EXPECT_EQ(enc::FullHandshakeCount() - full, c.tickets == "0rtt" ? 1u : 3u);
    EXPECT_EQ(enc::ResumedHandshakeCount() - resumed, c.tickets == "0rtt" ? 2u : 0u);
    auto records = tunnel->WaitRecords(3);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records.back().InUser, "alice");
    (*mixed)->Close();
    (*l)->Close();
  }
}

// Vision over the encryption layer: inner TLS 1.3 from curl to openssl s_server switches both
// directions to the connection beneath the records; inner plain HTTP ends padding.
TEST(VlessEncryption, VisionOverTheLayer) {
  if (!torvane::testing::HaveProgram("curl") || !torvane::testing::HaveProgram("openssl"))
    TORVANE_SKIP_WITHOUT_PEER() << "curl or openssl is not installed";
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  for (const std::string mode : {"native", "random"}) {
    SCOPED_TRACE(mode);
    auto keys = Chain("x");
    auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
    auto l = New(ServerSettings("mlkem768x25519plus." + mode + ".600s." + keys.server,
                                std::string(vl::kFlowVision)),
                 tunnel);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    auto client = Client(PortOf(*l), "mlkem768x25519plus." + mode + ".0rtt." + keys.client,
                         std::string(vl::kFlowVision));
    ASSERT_TRUE(client);
    auto mixed =
        mixed::New("127.0.0.1:0", std::make_shared<torvane::testing::AdapterTunnel>(client, false));
    ASSERT_TRUE(mixed.ok());

    torvane::testing::Peer peer("openssl");
    std::string body(3 << 20, 0);
    RAND_bytes(reinterpret_cast<uint8_t*>(body.data()), static_cast<int>(body.size()));
    const std::string file = peer.Dir().Write("big.bin", body);
    const std::string cert = peer.Dir().Write("cert.pem", Leaf().cert);
    const std::string key = peer.Dir().Write("key.pem", Leaf().key);
    ASSERT_TRUE(peer.Start([&](uint16_t port) {
      return std::vector<std::string>{
          "sh", "-c",
          "cd " + peer.Dir().Path() +
              " && exec openssl s_server -quiet -WWW -tls1_3 -accept 127.0.0.1:" +
              std::to_string(port) + " -cert " + cert + " -key " + key};
    })) << peer.Output();
    const uint64_t writes = vision::DirectWriteCount(), reads = vision::DirectReadCount();
    for (int i = 0; i < 2; ++i)  // full, then resumed
      EXPECT_EQ(
          Curl((*mixed)->Address(), "https://localhost:" + std::to_string(peer.Port()) + "/big.bin",
               "-k --tlsv1.3"),
          Sha256(body));
    EXPECT_GE(vision::DirectWriteCount() - writes, 2u);
    EXPECT_GE(vision::DirectReadCount() - reads, 2u);

    auto origin = HttpOrigin("plain-inner");
    const uint64_t before = vision::DirectWriteCount();
    EXPECT_EQ(Curl((*mixed)->Address(), "http://" + origin.Address() + "/"), Sha256("plain-inner"));
    EXPECT_EQ(vision::DirectWriteCount(), before);
    (*mixed)->Close();
    (*l)->Close();
  }
}

// A server started again on the same port no longer holds the client's ticket: the resumed
// connection fails ("new handshake needed"), the ticket expires, and the next one runs the full
// handshake and is served.
TEST(VlessEncryption, RestartedServerForcesFullHandshake) {
  auto keys = Chain("x");
  const std::string decryption = "mlkem768x25519plus.random.600s." + keys.server;
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto l = New(ServerSettings(decryption, ""), tunnel);
  ASSERT_TRUE(l.ok());
  const uint16_t port = PortOf(*l);
  auto client = Client(port, "mlkem768x25519plus.random.0rtt." + keys.client, "");
  ASSERT_TRUE(client);
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto round = [&](bool expect_ok) {
    auto m = std::make_shared<constant::Metadata>();
    EXPECT_FALSE(m->SetRemoteAddress(echo.Address()));
    auto c = client->DialContext(Background(), m);
    ASSERT_TRUE(c.ok()) << c.error().Text();  // a resumed dial sends nothing before the data
    (*c)->SetDeadline(After(seconds(10)));
    ASSERT_FALSE((*c)->Write(Bytes("ping")).err);
    uint8_t buf[4];
    auto r = net::ReadFull(**c, buf);
    EXPECT_EQ(!r.err, expect_ok) << r.err.Text();
    if (expect_ok) EXPECT_EQ(torvane::testing::Text(buf), "ping");
    (*c)->Close();
  };
  round(true);  // full
  round(true);  // resumed
  (*l)->Close();
  auto again = New(ServerSettings(decryption, "", "127.0.0.1:" + std::to_string(port)), tunnel);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  const uint64_t full = enc::FullHandshakeCount();
  round(false);  // the stale ticket
  round(true);   // full again
  EXPECT_EQ(enc::FullHandshakeCount() - full, 1u);
  (*again)->Close();
}

// Wrong keys and hostile input: the dial fails, nothing reaches the tunnel, and a raw client
// gets no byte back and sees the connection closed.
TEST(VlessEncryption, WrongKeysAndHostileInput) {
  auto keys = Chain("x"), other = Chain("x");
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  auto l = New(ServerSettings("mlkem768x25519plus.native.0s." + keys.server, ""), tunnel);
  ASSERT_TRUE(l.ok());
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_FALSE(m->SetRemoteAddress(echo.Address()));
  for (const std::string& option : {"mlkem768x25519plus.native.1rtt." + other.client,
                                    "mlkem768x25519plus.xorpub.1rtt." + keys.client}) {
    auto client = Client(PortOf(*l), option, "");
    ASSERT_TRUE(client);
    auto c = client->DialContext(Background(), m);
    EXPECT_FALSE(c.ok());
    if (!c.ok()) EXPECT_NE(c.error().Text().find("connect error"), std::string::npos);
  }
  for (size_t n : {size_t{10}, size_t{3000}}) {
    std::string junk(n, 0);
    RAND_bytes(reinterpret_cast<uint8_t*>(junk.data()), static_cast<int>(n));
    auto c = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(PortOf(*l)));
    ASSERT_TRUE(c.ok());
    (*c)->Write(Bytes(junk));
    (*c)->CloseWrite();
    (*c)->SetReadDeadline(After(seconds(10)));
    uint8_t b[64];
    auto r = (*c)->Read(b);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err && !r.err.Timeout()) << r.err.Text();
    (*c)->Close();
  }
  EXPECT_TRUE(tunnel->WaitRecords(0).empty());
  (*l)->Close();
}

}  // namespace
}  // namespace torvane::listener::vless::encryption_flow::encryption_test
