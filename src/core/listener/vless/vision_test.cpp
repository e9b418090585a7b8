// The Vision flow end to end, our client adapter to our server (no packaged peer speaks it):
// over TLS and over REALITY; inner TLS 1.3 switching both directions to the raw connection and
// the server's relay then splicing; inner TLS 1.2, TLS_AES_128_CCM_8_SHA256 and plain HTTP
// ending with padding-end; curl through a mixed port against openssl s_server; a client or a
// server speaking first; hostile frames against both ends.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <future>

#include "core/adapter/outbound/vless.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/copy.h"
#include "core/common/net/readfull.h"
#include "core/common/net/relay.h"
#include "core/common/net/socket.h"
#include "core/common/utils/uuid.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/vless/vless.h"
#include "core/transport/vless/server.h"
#include "core/transport/vless/vision/vision.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/pem.h"
#include "testing/proxy/adapter_tunnel.h"
#include "testing/proxy/clients.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/udp_echo.h"

namespace torvane::listener::vless::vision_flow::vision_test {
namespace {

using torvane::testing::Bytes;
using torvane::testing::Text;
namespace outbound = adapter::outbound;
namespace vl = transport::vless;
namespace vision = transport::vless::vision;

// Shared by the server's user, the client option and the hand-built frames, so a frame made with
// the default id passes the UUID check and a test can spoil one thing at a time.
constexpr const char* kVisionUUID = "2b7c1d9e-4f3a-4c2b-8e1d-0a9b8c7d6e5f";

const tls::testpki::Issued& Leaf() { return tls::testpki::SharedLeaf(); }

// An empty suite list leaves the config's own default suites in place.
std::shared_ptr<const tls::ServerConfig> OriginConfig(std::vector<uint16_t> suites = {}) {
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->chain = {torvane::testing::CertDer(Leaf().cert)};
  cfg->key = torvane::testing::PrivateKeyOf(Leaf().key);
  if (!suites.empty()) cfg->cipher_suites = std::move(suites);
  return cfg;
}

// Verification is off, so the test certificate needs no installed root. TLSExchange uses the same
// config for the outer TLS connection to the server.
std::shared_ptr<const tls::ClientConfig> InnerClientConfig() {
  auto cfg = std::make_shared<tls::ClientConfig>();
  cfg->server_name = "localhost";
  cfg->insecure_skip_verify = true;
  return cfg;
}

// An origin of the engine's TLS 1.3 server that echoes what it reads.
void ServeTLSEcho(net::ConnPtr raw) {
  // Bounds the whole exchange, handshake included, so a stalled test cannot hold this handler for
  // ever.
  raw->SetDeadline(After(seconds(60)));
  auto c = tls::Server(Background(), raw, OriginConfig());
  if (!c.ok()) {
    raw->Close();
    return;
  }
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = (*c)->Read(buf);
    // Bytes are echoed before the error is looked at, because one read may deliver both.
    if (r.n > 0 && (*c)->Write(std::span(buf.data(), r.n)).err) break;
    if (r.err) break;
  }
  (*c)->CloseWrite();
  (*c)->Close();
}

// Port 0 lets the system choose a free port, which PortOf reads back once the listener is up.
// OverReality starts from these settings too and clears the certificate and key.
config::VlessServer TLSSettings() {
  config::VlessServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"vision", kVisionUUID, std::string(vl::kFlowVision)}};
  s.Certificate = Leaf().cert;
  s.PrivateKey = Leaf().key;
  return s;
}

uint16_t PortOf(const ListenerPtr& l) { return l->AddrList().front().AddrPort().Port(); }

// The flow must match the one set for the user in TLSSettings. UDP is switched on for the packet
// cases in OverTLS.
outbound::VlessOption VisionOption(uint16_t port) {
  auto o = torvane::testing::LoopbackVless("vision-client", port, kVisionUUID, true);
  o.Flow = std::string(vl::kFlowVision);
  o.UDP = true;
  return o;
}

// A failure is recorded here and null is returned, so callers assert on the pointer before they
// use it.
std::shared_ptr<outbound::Vless> MakeClient(const outbound::VlessOption& o) {
  auto c = outbound::NewVless(o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

constant::MetadataPtr Target(const std::string& hostport,
                             constant::NetWork network = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  // SetRemoteAddress returns an Error, which converts to false on success.
  EXPECT_FALSE(m->SetRemoteAddress(hostport));
  return m;
}

// Walks from the outermost connection down through Upstream() and returns the first Vision layer,
// or null when the chain ends without one. The tests use it to read the flow's state from outside.
std::shared_ptr<vision::Conn> FindVision(net::ConnPtr c) {
  for (; c; c = c->Upstream())
    if (auto v = std::dynamic_pointer_cast<vision::Conn>(c)) return v;
  return nullptr;
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Writes data in pieces while reading the echo back; true when it came back whole and equal.
bool EchoesBack(net::Conn& c, const std::vector<uint8_t>& data) {
  // The writer needs its own thread: the peer echoes while it reads, so writing everything before
  // reading could fill the buffers in both directions and block both ends.
  auto sent = std::async(std::launch::async, [&] {
    for (size_t at = 0; at < data.size(); at += 60000) {
      // The last piece is whatever remains: 8 MiB is 8388608 bytes, which makes 139 pieces of
      // 60000 and one of 48608.
      const size_t n = std::min<size_t>(60000, data.size() - at);
      if (c.Write(std::span(data.data() + at, n)).err) return false;
    }
    return true;
  });
  std::vector<uint8_t> got(data.size());
  const bool read_ok = !net::ReadFull(c, got).err;
  // sent.get() stands first so that the writer is joined and its result taken even when the read
  // failed.
  return sent.get() && read_ok && got == data;
}

// A snapshot taken on construction by the member initializers, so declaring "const Counts before"
// records the counters at that point. Client and server run in this one process and both add to
// them, hence tests compare differences and declare the snapshot before dialing.
struct Counts {
  uint64_t writes = vision::DirectWriteCount();
  uint64_t reads = vision::DirectReadCount();
  uint64_t splices = net::SpliceCopyCount();
};

// Inner TLS 1.3 goes direct both ways and 8 MiB travel each way intact; the server's relay
// then moves bytes with splice. Plain inner traffic ends padding instead and is intact too.
TEST(VisionFlow, OverTLS) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server tls_echo(ServeTLSEcho);
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto l = New(TLSSettings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto client = MakeClient(VisionOption(PortOf(*l)));
  ASSERT_TRUE(client);

  {
    SCOPED_TRACE("inner TLS 1.3");
    const Counts before;
    auto c = client->DialContext(Background(), Target(tls_echo.Address()));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    // Taken from the dialed connection, since the inner TLS client is then laid on top of it. The
    // pointer keeps the layer reachable for the checks after the transfer.
    auto v = FindVision(*c);
    ASSERT_TRUE(v);
    (*c)->SetDeadline(After(seconds(60)));
    auto inner = tls::Client(Background(), *c, InnerClientConfig());
    ASSERT_TRUE(inner.ok()) << inner.error().Text();
    // 0x0304 is the protocol number of TLS 1.3; with an older version the direct switch checked
    // below would not be expected.
    EXPECT_EQ((*inner)->State().version, 0x0304);
    EXPECT_TRUE(EchoesBack(**inner, RandomBytes(8 << 20)));
    // These two flags describe the client's side alone; the counters further down also cover the
    // server's.
    EXPECT_TRUE(v->WriteDirect());
    EXPECT_TRUE(v->ReadDirect());
    // The flow's filter learns the suite by watching the inner handshake pass through, so it must
    // agree with what the inner client negotiated.
    EXPECT_EQ(v->Filter().cipher, (*inner)->State().cipher_suite);
    (*inner)->Close();
    (*c)->Close();
    EXPECT_GE(vision::DirectWriteCount() - before.writes, 2u);  // client and server
    EXPECT_GE(vision::DirectReadCount() - before.reads, 2u);
    // One spliced copy is enough here; the check does not ask for both directions.
    EXPECT_GE(net::SpliceCopyCount() - before.splices, 1u);
  }
  {
    SCOPED_TRACE("plain inner traffic");
    const Counts before;
    auto c = client->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto v = FindVision(*c);
    ASSERT_TRUE(v);
    (*c)->SetDeadline(After(seconds(60)));
    // Random bytes sent without an inner handshake give the filter no TLS 1.3 session to act on.
    EXPECT_TRUE(EchoesBack(**c, RandomBytes(4 << 20)));
    // Framing has ended in both directions, yet neither went direct: the layer stays in place and
    // passes the bytes on unframed.
    EXPECT_FALSE(v->WriteFramed());
    EXPECT_FALSE(v->ReadFramed());
    EXPECT_FALSE(v->WriteDirect() || v->ReadDirect());
    (*c)->Close();
    // Equality, not a lower bound: a switch at either end would have raised the counter.
    EXPECT_EQ(vision::DirectWriteCount(), before.writes);
    EXPECT_EQ(vision::DirectReadCount(), before.reads);
  }
  {
    SCOPED_TRACE("the server speaks first");
    torvane::testing::Server banner([](net::ConnPtr c) {
      c->Write(Bytes("220 hello\r\n"));
      uint8_t b[4];
      if (!net::ReadFull(*c, b).err) c->Write(b);
      c->Close();
    });
    auto c = client->DialContext(Background(), Target(banner.Address()));
    ASSERT_TRUE(c.ok());
    // The request is still unsent after the dial and goes out with the first write. A client
    // waiting for a banner has nothing to write, so the empty write below releases the request;
    // without it both sides would wait.
    EXPECT_EQ((*c)->NeedHandshake(), std::optional<bool>(true));
    ASSERT_FALSE((*c)->Write({}).err);  // what the tunnel does for such a connection
    EXPECT_EQ((*c)->NeedHandshake(), std::optional<bool>(false));
    (*c)->SetDeadline(After(seconds(10)));
    // Exactly the banner's length, nine characters plus CR and LF. ReadFull waits for a full
    // buffer, and the banner server sends nothing more until it has four bytes, so a larger array
    // would stall until the deadline.
    uint8_t line[11];
    ASSERT_FALSE(net::ReadFull(**c, line).err);
    EXPECT_EQ(Text(line), "220 hello\r\n");
    // Four bytes, to match the banner server's read; their return shows that the connection still
    // works both ways after the empty write.
    ASSERT_FALSE((*c)->Write(Bytes("QUIT")).err);
    uint8_t back[4];
    ASSERT_FALSE(net::ReadFull(**c, back).err);
    EXPECT_EQ(Text(back), "QUIT");
    (*c)->Close();
  }
  {
    SCOPED_TRACE("UDP under the flow goes as XUDP");
    torvane::testing::UdpEcho udp;
    auto pc = client->ListenPacketContext(Background(),
                                          Target(udp.Address().String(), constant::NetWork::UDP));
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    (*pc)->SetReadDeadline(After(seconds(10)));
    std::vector<uint8_t> buf(2000);
    // The second datagram shows that the association stays usable after the first answer.
    for (const char* text : {"one", "two"}) {
      ASSERT_FALSE((*pc)->WriteTo(Bytes(text), net::Addr::UDP(udp.Address())).err);
      net::Addr from;
      auto r = (*pc)->ReadFrom(buf, from);
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(Text(std::span(buf.data(), r.n)), text);
      // The answer must carry the echo server's address as its source, not that of the proxy
      // server.
      EXPECT_EQ(from.AddrPort(), udp.Address());
    }
    (*pc)->Close();
  }
  {
    SCOPED_TRACE("plain UDP requests are refused under the flow");
    outbound::VlessOption o = VisionOption(PortOf(*l));
    // Selects a packet encoding other than XUDP. The refusal comes from ListenPacketContext
    // itself, so nothing has to listen on port 53.
    o.PacketEncoding = "packetaddr";
    auto packet_addr = MakeClient(o);
    ASSERT_TRUE(packet_addr);
    auto pc = packet_addr->ListenPacketContext(Background(),
                                               Target("127.0.0.1:53", constant::NetWork::UDP));
    ASSERT_FALSE(pc.ok());
    EXPECT_EQ(pc.error().Text(), "xtls-rprx-vision flow does not support UDP");
  }
  (*l)->Close();
}

// REALITY in place of the certificate, REALITY on the adapter ("reality-opts" with a browser
// hello), and the flow over it going direct.
TEST(VisionFlow, OverReality) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server tls_echo(ServeTLSEcho);
  config::VlessServer s = TLSSettings();
  // With the certificate and key cleared, the server has REALITY alone to secure the connection.
  s.Certificate.clear();
  s.PrivateKey.clear();
  std::string public_key;
  {
    // A new key pair for each run: the private half goes to the server's settings, the public half
    // to the client's options.
    EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    ASSERT_NE(p, nullptr);
    uint8_t priv[32], pub[32];
    // In and out parameter: it gives the buffer size and receives the length written. Both raw
    // X25519 keys are 32 bytes, so the value still fits the second call.
    size_t n = 32;
    EVP_PKEY_get_raw_private_key(p, priv, &n);
    EVP_PKEY_get_raw_public_key(p, pub, &n);
    EVP_PKEY_free(p);
    // Turns a key into unpadded URL-safe base64. 32 bytes encode to 44 characters ending in one
    // "=", so cutting at the "=" leaves 43, and the 64-byte buffer has room for the terminating
    // zero.
    auto url = [](const uint8_t* k) {
      unsigned char b64[64] = {0};
      EVP_EncodeBlock(b64, k, 32);
      std::string t = reinterpret_cast<char*>(b64);
      for (char& ch : t) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
      t.erase(t.find('='));
      return t;
    };
    s.RealityConfig.PrivateKey = url(priv);
    public_key = url(pub);
  }
  // The same TLS echo server is both the REALITY destination and, further down, the target of the
  // proxied connection.
  s.RealityConfig.Dest = tls_echo.Address();
  s.RealityConfig.ShortID = {"0a1b"};
  s.RealityConfig.ServerNames = {"localhost"};
  auto l = New(s, tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();

  auto o = VisionOption(PortOf(*l));
  // Verification is on here, so the dial cannot owe its success to skipping it.
  o.SkipCertVerify = false;
  o.ClientFingerprint = "chrome";
  // The short-id has to be one of those in the server's ShortID list, and the public key has to
  // belong to the private key set above.
  auto node = yaml::Parse("{public-key: " + public_key + ", short-id: 0a1b}");
  ASSERT_TRUE(node.ok());
  o.RealityOpts = *node;
  auto client = MakeClient(o);
  ASSERT_TRUE(client);
  const Counts before;
  auto c = client->DialContext(Background(), Target(tls_echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  (*c)->SetDeadline(After(seconds(60)));
  auto inner = tls::Client(Background(), *c, InnerClientConfig());
  ASSERT_TRUE(inner.ok()) << inner.error().Text();
  EXPECT_TRUE(EchoesBack(**inner, RandomBytes(4 << 20)));
  (*inner)->Close();
  (*c)->Close();
  EXPECT_GE(vision::DirectWriteCount() - before.writes, 2u);
  EXPECT_GE(vision::DirectReadCount() - before.reads, 2u);
  // The tunnel's record carries the user's configured name, which shows that the request was
  // matched to the user behind the UUID.
  auto records = tunnel->WaitRecords(1);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().InUser, "vision");

  // REALITY without a browser hello is refused before anything is sent.
  o.ClientFingerprint = "";
  // The client is still created without a fingerprint; the refusal appears at the dial.
  auto plain = MakeClient(o);
  ASSERT_TRUE(plain);
  auto refused = plain->DialContext(Background(), Target(tls_echo.Address()));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("please set a client-fingerprint"), std::string::npos)
      << refused.error().Text();
  (*l)->Close();
}

// curl through a mixed port whose tunnel uses the adapter, against openssl s_server: TLS 1.3
// goes direct; TLS 1.2 and TLS_AES_128_CCM_8_SHA256 end with padding-end; the download is
// intact in every case. Plain HTTP from an in-process server ends padding as well.
TEST(VisionFlow, CurlThroughMixedPort) {
  if (!torvane::testing::HaveProgram("curl") || !torvane::testing::HaveProgram("openssl"))
    TORVANE_SKIP_WITHOUT_PEER() << "curl or openssl is not installed";
  auto direct = std::make_shared<torvane::testing::DirectTunnel>();
  // Traffic runs from curl over SOCKS5 to the mixed port, through the adapter to this server, and
  // from its direct tunnel to the origin.
  auto l = New(TLSSettings(), direct);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto client = MakeClient(VisionOption(PortOf(*l)));
  ASSERT_TRUE(client);
  // curl connects to the mixed port from loopback, so that range is allowed before the port opens.
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  auto mixed = mixed::New("127.0.0.1:0", std::make_shared<torvane::testing::AdapterTunnel>(client));
  ASSERT_TRUE(mixed.ok()) << mixed.error().Text();
  const std::string proxy = (*mixed)->Address();

  // The direct field decides the counter check: true requires both counters to rise, false
  // requires both to stay exactly as they were.
  struct Case {
    const char* name;
    std::vector<std::string> server_flags;
    std::string curl_flags;
    bool direct;
  };
  for (const Case& c : {
           Case{"tls 1.3", {"-tls1_3"}, "--tlsv1.3", true},
           Case{"tls 1.2", {"-tls1_2"}, "--tls-max 1.2", false},
           Case{"ccm 8",
                {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_8_SHA256"},
                "--tls13-ciphers TLS_AES_128_CCM_8_SHA256",
                false},
       }) {
    SCOPED_TRACE(c.name);
    // A new openssl process for each case, because its protocol and suite flags are fixed at
    // start.
    torvane::testing::Peer peer("openssl");
    const std::vector<uint8_t> body = RandomBytes(3 << 20);
    const std::string file = peer.Dir().Write("big.bin", std::string(body.begin(), body.end()));
    const std::string cert = peer.Dir().Write("cert.pem", Leaf().cert);
    const std::string key = peer.Dir().Write("key.pem", Leaf().key);
    ASSERT_TRUE(peer.Start([&](uint16_t port) {
      // s_server with -WWW serves files relative to its working directory, hence the cd. The exec
      // replaces the shell, so the process started for the peer becomes openssl itself.
      std::string cmd =
          "cd " + peer.Dir().Path() +
          " && exec openssl s_server -quiet -WWW -accept 127.0.0.1:" + std::to_string(port) +
          " -cert " + cert + " -key " + key;
      for (const auto& f : c.server_flags) cmd += " " + f;
      return std::vector<std::string>{"sh", "-c", cmd};
    })) << peer.Output();
    const Counts before;
    // Hashing standard input on both sides makes the two outputs comparable as whole strings,
    // since no file name appears in either.
    const std::string want = torvane::testing::RunOutput("sha256sum < " + file);
    // With --socks5-hostname curl sends the name "localhost" to the proxy unresolved, and -k makes
    // it accept the test certificate.
    const std::string got = torvane::testing::RunOutput(
        "curl -sSk --max-time 60 " + c.curl_flags + " --socks5-hostname " + proxy +
        " https://localhost:" + std::to_string(peer.Port()) + "/big.bin | sha256sum");
    EXPECT_EQ(got, want);
    if (c.direct) {
      // The download goes direct for sure; the upload only once curl writes a record of its
      // own after the handshake (its request may ride with its Finished).
      EXPECT_GE(vision::DirectWriteCount() - before.writes, 1u);
      EXPECT_GE(vision::DirectReadCount() - before.reads, 1u);
    } else {
      // The flow must not go direct under these suites and versions, so even a single switch at
      // either end fails the case.
      EXPECT_EQ(vision::DirectWriteCount(), before.writes);
      EXPECT_EQ(vision::DirectReadCount(), before.reads);
    }
    // HasFailure covers the whole test so far, so once one case has failed, the later ones print
    // their peer's output as well.
    if (HasFailure()) ADD_FAILURE() << peer.Output();
  }
  {
    SCOPED_TRACE("plain http");
    // Content-Length 11 is the length of "from-vision"; the two must change together.
    torvane::testing::Server http([](net::ConnPtr conn) {
      uint8_t buf[4096];
      conn->Read(buf);
      conn->Write(
          Bytes("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
                "from-vision"));
      conn->Close();
    });
    const Counts before;
    auto out = torvane::testing::Run("curl -sS --max-time 10 --socks5-hostname " + proxy +
                                     " http://" + http.Address() + "/");
    EXPECT_EQ(out.out, "from-vision");
    EXPECT_EQ(vision::DirectWriteCount(), before.writes);
  }
  (*mixed)->Close();
  (*l)->Close();
}

// What a raw client of the server gets for the bytes it sends over TLS and then half-closes:
// what it reads until the server closes, and whether the server closed (not a time-out).
std::pair<std::string, bool> TLSExchange(uint16_t port, const std::string& bytes) {
  // Speaks TLS to the server without the client adapter, so that a test controls every byte after
  // the handshake. The half-close below tells the server that no more will come, so it sees a
  // short frame as cut and does not wait for the rest.
  auto raw = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(raw.ok());
  if (!raw.ok()) return {"", false};
  (*raw)->SetDeadline(After(seconds(10)));
  auto c = tls::Client(Background(), *raw, InnerClientConfig());
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return {"", false};
  (*c)->Write(Bytes(bytes));
  (*c)->CloseWrite();
  std::string got;
  uint8_t b[4096];
  for (;;) {
    auto r = (*c)->Read(b);
    // Appended before the error check, since the last read may carry bytes along with the error.
    got += Text(std::span(b, r.n));
    if (r.err) {
      (*c)->Close();
      // An error other than a time-out counts as closed by the server. A time-out means the
      // connection was still open when the 10 seconds ran out.
      return {got, !r.err.Timeout()};
    }
  }
}

// Builds a valid request header with the real UUID and the flow, then appends the frames
// untouched. The user is therefore accepted and a case fails on its frames or its command. The
// command chooses between a UDP and a stream destination, and the frames travel in the same write
// as the header.
std::string VisionRequest(uint8_t command, const std::string& hostport, std::string frames) {
  auto split = net::SplitHostPort(hostport);
  auto dst = vl::DstAddr::FromHost(split->first, static_cast<uint16_t>(std::stoi(split->second)),
                                   command == vl::kCommandUDP);
  auto id = utils::UUIDMap(kVisionUUID).bytes;
  auto r = vl::EncodeRequest(id, vl::Addons{std::string(vl::kFlowVision), ""}, *dst, {});
  return std::string(r->begin(), r->end()) + frames;
}

// A frame header is the optional 16-byte UUID, one command byte, then content and padding lengths
// as 16-bit big-endian numbers: 21 bytes with the UUID, 5 without. A content length of 60000 is
// written as EA 60. Nothing ties the lengths to what the caller appends, which lets a test
// announce more than it sends.
std::string FrameHeader(bool uuid, uint8_t command, uint16_t content, uint16_t padding,
                        std::array<uint8_t, 16> id = utils::UUIDMap(kVisionUUID).bytes) {
  std::string h;
  if (uuid) h.assign(id.begin(), id.end());
  h += static_cast<char>(command);
  h += static_cast<char>(content >> 8);
  h += static_cast<char>(content);
  h += static_cast<char>(padding >> 8);
  h += static_cast<char>(padding);
  return h;
}

// Hostile frames against the server: another UUID, an unknown command, a frame cut short, a
// UDP request under the flow. Each connection is closed and nothing reaches the origin; a good
// frame afterwards is still served.
TEST(VisionFlow, HostileFramesAgainstServer) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  // Atomic because the origin's handler runs outside the test's thread. It is declared before the
  // server whose handler refers to it, so it is destroyed after that server.
  std::atomic<int> origin_bytes{0};
  torvane::testing::Server origin([&](net::ConnPtr c) {
    uint8_t b[4096];
    for (;;) {
      auto r = c->Read(b);
      origin_bytes += static_cast<int>(r.n);
      if (r.n > 0) c->Write(std::span(b, r.n));
      if (r.err) break;
    }
    c->Close();
  });
  auto l = New(TLSSettings(), tunnel);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  std::array<uint8_t, 16> other = utils::UUIDMap(kVisionUUID).bytes;
  // One flipped bit in the first byte: still 16 bytes, but no longer the user's UUID.
  other[0] ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first argument of VisionRequest is the request's command, the second one of FrameHeader
  // the frame's. In "command 255 after a frame" an empty frame with 3 bytes of padding comes
  // first, so the bad one follows without a UUID, which only the first frame carries. "header cut"
  // keeps 12 of 21 bytes and so ends inside the UUID.
  for (const Case& c : {
           Case{"other uuid",
                VisionRequest(1, origin.Address(), FrameHeader(true, 0, 4, 0, other) + "ping")},
           Case{"command 3", VisionRequest(1, origin.Address(), FrameHeader(true, 3, 0, 0))},
           Case{"command 255 after a frame",
                VisionRequest(1, origin.Address(),
                              FrameHeader(true, 0, 0, 3) + std::string(3, '\0') +
                                  FrameHeader(false, 255, 0, 0))},
           Case{"udp under the flow",
                VisionRequest(2, "127.0.0.1:53", FrameHeader(true, 0, 2, 0) + "hi")},
           Case{"header cut",
                VisionRequest(1, origin.Address(), FrameHeader(true, 0, 9, 0).substr(0, 12))},
       }) {
    SCOPED_TRACE(c.name);
    auto [got, closed] = TLSExchange(PortOf(*l), c.bytes);
    // The server must close without sending a single byte, so the other end learns nothing about
    // the reason.
    EXPECT_EQ(got, "");
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(origin_bytes.load(), 0);
  // Content longer than what follows: the bytes that came are relayed, then the cut ends it.
  auto [got, closed] = TLSExchange(
      PortOf(*l), VisionRequest(1, origin.Address(), FrameHeader(true, 0, 60000, 0) + "abc"));
  EXPECT_TRUE(closed);
  // "abc" is all that follows the announced 60000 bytes, so the origin can receive three at most;
  // fewer is accepted too.
  EXPECT_LE(origin_bytes.load(), 3);
  (*l)->Close();
}

// Hostile frames against the client: a server that answers with another UUID or an unknown
// command fails the client's read with the flow's texts.
TEST(VisionFlow, HostileFramesAgainstClient) {
  struct Case {
    std::string frame;
    std::string error;
  };
  std::array<uint8_t, 16> other = utils::UUIDMap(kVisionUUID).bytes;
  // Changes the last byte, where the server test changes the first, so the two tests cover both
  // ends of the comparison. The expected text is built from these same bytes.
  other[15] ^= 0xFF;
  // The last case announces 65535 bytes but sends one, so the close that follows falls inside the
  // frame and reads as an unexpected EOF.
  for (const Case& c : {
           Case{FrameHeader(true, 0, 0, 0, other),
                "XTLS Vision server responded unknown UUID: " + utils::UUID{other}.String()},
           Case{FrameHeader(true, 5, 0, 0), "XTLS Vision read unknown command: 5"},
           Case{FrameHeader(true, 0, 65535, 0) + "x", "unexpected EOF"},
       }) {
    SCOPED_TRACE(c.error);
    torvane::testing::Server fake([&](net::ConnPtr raw) {
      raw->SetDeadline(After(seconds(10)));
      auto t = tls::Server(Background(), raw, OriginConfig());
      if (!t.ok()) return;
      // The request is consumed first, as a real server would do. The reply then opens with two
      // zero bytes, the VLESS response version and an empty addons length; the string is given its
      // length of 2 because a plain literal would end at the first zero.
      auto req = vl::ReadRequest(**t);
      if (!req.ok()) return;
      (*t)->Write(Bytes(std::string("\0\0", 2) + c.frame));
      (*t)->CloseWrite();
      // Reads on until the client closes. Closing a TCP socket with unread input can reset the
      // connection, and the client might then lose the reply it is to judge.
      uint8_t b[4096];
      while (!(*t)->Read(b).err) {
      }
      (*t)->Close();
    });
    auto split = net::SplitHostPort(fake.Address());
    auto client = MakeClient(VisionOption(static_cast<uint16_t>(std::stoi(split->second))));
    ASSERT_TRUE(client);
    // This target is never contacted: the fake server reads the request and dials nothing.
    auto conn = client->DialContext(Background(), Target("127.0.0.1:9"));
    // The dial succeeds even against a hostile server, because the reply is examined when the
    // client reads.
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    (*conn)->SetDeadline(After(seconds(10)));
    // The fake server answers once it has a request, and the request leaves with this first write.
    ASSERT_FALSE((*conn)->Write(Bytes("hello")).err);
    uint8_t b[100];
    Error err;
    // A read may succeed before the failing one, for example by delivering the "x" of the cut
    // frame. The limit of five keeps a client that never fails from looping on.
    for (int i = 0; i < 5 && !err; ++i) err = (*conn)->Read(b).err;
    ASSERT_TRUE(err);
    // Searched as a part of the text, so words added around it by outer layers do not matter.
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    (*conn)->Close();
  }
}

}  // namespace
}  // namespace torvane::listener::vless::vision_flow::vision_test
