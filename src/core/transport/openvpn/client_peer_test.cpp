// The session against Debian's openvpn 2.6 as the server, each in a network namespace the test
// makes beside its own, joined by a veth: the handshake over UDP and TCP with each data cipher,
// tls-crypt, certificate and password logins, and the server's refusals; the data path is an
// ICMP echo to the server's tunnel address, answered by its kernel. openvpn's own client joins
// the same servers with the same settings, to tell a fault of the set-up from one of ours. The
// adapter's traffic through the user-space stack is the business of the adapter's test
// (adapter/outbound/openvpn_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/common/encoding/format.h"
#include "core/component/dialer/dialer.h"
#include "core/transport/openvpn/client.h"
#include "testing/command.h"
#include "testing/netns.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace torvane::transport::openvpn::client_peer_test {
namespace {

const bool kOwnNetns = torvane::testing::EnterOwnNetns();

using torvane::testing::Peer;
using torvane::testing::Proto;
using torvane::testing::TempDir;
using torvane::testing::VethNetns;

// Why the peer cannot run here; empty when it can. Under CI a missing peer fails the test.
std::string Unavailable() {
  if (!kOwnNetns) return "needs a network namespace of its own (root)";
  for (const char* p : {"openvpn", "openssl", "ip"})
    if (!torvane::testing::HaveProgram(p)) return std::string("missing ") + p;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  return {};
}

#define REQUIRE_PEER()                                    \
  do {                                                    \
    if (std::string why = Unavailable(); !why.empty()) {  \
      const char* ci = std::getenv("CI");                 \
      if (ci && std::string(ci) == "true") FAIL() << why; \
      GTEST_SKIP() << why;                                \
    }                                                     \
  } while (0)

// The certificates of every test, made once.
const TempDir& PKI() {
  static TempDir* dir = [] {
    auto* d = new TempDir("openvpn-pki");
    auto r = torvane::testing::Run(std::string(TORVANE_SOURCE_DIR "/tests/openvpn_pki.sh ") +
                                   d->Path() + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return d;
  }();
  return *dir;
}

std::string File(const std::string& name) { return PKI().Read(name); }

struct Server {
  bool tcp = false;
  bool tls_crypt = true;
  std::string ciphers = "AES-128-GCM:AES-256-GCM:CHACHA20-POLY1305:AES-256-CBC:AES-128-CBC";
  std::string auth = "SHA256";
  std::string cert = "server";
  bool password = false;    // auth-user-pass-verify with alice/secret
  bool client_cert = true;  // without: verify-client-cert none
  std::string extra;
};

// The server's port in its namespace, which holds nothing else.
constexpr int kPort = 1194;

// An openvpn server in a namespace of its own.
struct ServerPeer {
  VethNetns ns;
  Peer peer{"openvpn"};
  std::string Output() const { return peer.Output(); }
};

bool Logged(const Peer& p, std::string_view line) {
  return p.Output().find(line) != std::string::npos;
}

// Starts openvpn with the settings; false with its output when it did not come up.
bool Start(ServerPeer& server, const Server& s) {
  EXPECT_TRUE(server.ns.Ok()) << server.ns.Error();
  if (!server.ns.Ok()) return false;
  Peer& peer = server.peer;
  const TempDir& pki = PKI();
  std::string check = peer.Dir().Write("check.sh",
                                       "#!/bin/sh\n{ read -r user; read -r pass; } < \"$1\"\n"
                                       "[ \"$user\" = alice ] && [ \"$pass\" = secret ]\n");
  ::chmod(check.c_str(), 0755);
  std::string conf = Format(
      "dev tun\nproto %s\nlocal %s\nport %d\ntopology subnet\n"
      "server 10.8.0.0 255.255.255.0\nca %s\ncert %s\nkey %s\ndh none\n"
      "data-ciphers %s\nauth %s\ndisable-dco\nverb 3\nkeepalive 10 60\n"
      "push \"route 10.9.0.0 255.255.255.0\"\npush \"dhcp-option DNS 10.8.0.1\"\n%s%s%s",
      s.tcp ? "tcp-server" : "udp", server.ns.Address(), kPort, pki / "ca.pem",
      pki / (s.cert + ".pem"), pki / (s.cert + ".key"), s.ciphers, s.auth,
      s.tls_crypt ? "tls-crypt " + (pki / "tc.key") + "\n" : std::string(),
      s.password ? "script-security 2\nauth-user-pass-verify " + check +
                       " via-file\nusername-as-common-name\n" +
                       (s.client_cert ? "" : "verify-client-cert none\n")
                 : std::string(),
      s.extra);
  return peer.StartUntil(
      server.ns.Exec({"openvpn", "--config", peer.Dir().Write("server.conf", conf)}),
      [&] { return Logged(peer, "Initialization Sequence Completed"); });
}

ClientConfig Settings(const ServerPeer& server, const Server& s) {
  ClientConfig c;
  c.RemoteHost = server.ns.Address();
  c.RemotePort = kPort;
  c.Proto = s.tcp ? "tcp" : "udp";
  c.CA = File("ca.pem");
  if (s.client_cert) {
    c.Cert = File("client.pem");
    c.Key = File("client.key");
  }
  if (s.password) {
    c.Username = "alice";
    c.Password = "secret";
  }
  if (s.tls_crypt) c.TLSCrypt = File("tc.key");
  return c;
}

// openvpn's own client against the same server with the same settings (certificate files by
// stem; empty: none): true once it completes its initialisation, with its log in `log`. It
// leaves this namespace's addresses and routes alone.
bool OwnClientJoins(const ServerPeer& server, const Server& s, const std::string& cipher,
                    const std::string& client_cert, std::string& log) {
  const TempDir& pki = PKI();
  Peer client("openvpn-client");
  std::vector<std::string> argv = {"openvpn",
                                   "--client",
                                   "--dev",
                                   "tun",
                                   "--proto",
                                   s.tcp ? "tcp-client" : "udp",
                                   "--remote",
                                   server.ns.Address(),
                                   std::to_string(kPort),
                                   "--nobind",
                                   "--ca",
                                   pki / "ca.pem",
                                   "--data-ciphers",
                                   cipher,
                                   "--auth",
                                   s.auth,
                                   "--disable-dco",
                                   "--route-noexec",
                                   "--ifconfig-noexec",
                                   "--verb",
                                   "3"};
  if (!client_cert.empty())
    argv.insert(argv.end(),
                {"--cert", pki / (client_cert + ".pem"), "--key", pki / (client_cert + ".key")});
  if (s.tls_crypt) argv.insert(argv.end(), {"--tls-crypt", pki / "tc.key"});
  if (s.password)
    argv.insert(argv.end(), {"--auth-user-pass", client.Dir().Write("login", "alice\nsecret\n")});
  const bool up = client.StartUntil(
      argv, [&] { return Logged(client, "Initialization Sequence Completed"); }, seconds(60));
  log = client.Output();
  return up;
}

// A packet transport to the server: a UDP socket or a TCP connection.
Result<PacketIOPtr> Transport(const ClientConfig& c) {
  auto server = *net::AddrPort::Parse(c.RemoteAddress());
  if (c.TCP()) {
    auto conn = dialer::DialContext(Background(), "tcp", c.RemoteAddress());
    if (!conn.ok()) return conn.error();
    return NewTCPPacketIO(*conn);
  }
  auto pc = dialer::ListenPacket(Background(), "udp", "", server);
  if (!pc.ok()) return pc.error();
  return NewDatagramPacketIO(*pc, server);
}

Result<ClientPtr> Connect(ClientConfig c, Duration limit = seconds(30),
                          std::function<PacketIOPtr(PacketIOPtr)> wrap = nullptr) {
  if (Error e = c.Prepare()) return e;
  auto io = Transport(c);
  if (!io.ok()) return io.error();
  auto client = Client::New(std::make_shared<ClientConfig>(std::move(c)), wrap ? wrap(*io) : *io);
  if (!client.ok()) return client.error();
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  auto push = (*client)->Handshake(ctx);
  cancel();
  if (!push.ok()) {
    (*client)->Close();
    return push.error();
  }
  return *client;
}

uint16_t Checksum(ByteView b) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  if (b.size() % 2) sum += uint32_t(b.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMP echo request from 10.8.0.2 to 10.8.0.1 with `size` bytes of data.
Bytes EchoRequest(uint16_t seq, size_t size = 56) {
  Bytes p(28 + size, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  const uint8_t src[] = {10, 8, 0, 2}, dst[] = {10, 8, 0, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  uint16_t c = Checksum(ByteView(p).first(20));
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  p[20] = 8;
  p[24] = 0x12;
  p[25] = 0x34;
  p[26] = static_cast<uint8_t>(seq >> 8);
  p[27] = static_cast<uint8_t>(seq);
  for (size_t i = 0; i < size; ++i) p[28 + i] = static_cast<uint8_t>('a' + i % 26);
  c = Checksum(ByteView(p).subspan(20));
  p[22] = static_cast<uint8_t>(c >> 8);
  p[23] = static_cast<uint8_t>(c);
  return p;
}

// Sends an echo request and waits for its reply; the error when none came.
Error Ping(Client& c, uint16_t seq, size_t size = 56, Duration limit = seconds(10)) {
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  if (Error e = c.WriteIPPacket(ctx, EchoRequest(seq, size))) {
    cancel();
    return e;
  }
  for (;;) {
    pool::Buffer storage;
    auto p = c.ReadIPPacket(ctx, storage);
    if (!p.ok()) {
      cancel();
      return p.error();
    }
    if (p->size() >= 28 && (*p)[9] == 1 && (*p)[20] == 0 && (*p)[26] == (seq >> 8) &&
        (*p)[27] == (seq & 0xff) && p->size() == 28 + size) {
      cancel();
      return {};
    }
  }
}

TEST(OpenVPNPeer, CiphersOverUDPAndTCP) {
  REQUIRE_PEER();
  struct Case {
    const char* cipher;
    const char* auth;
    bool tcp;
    bool tls_crypt;
  } cases[] = {
      {"AES-128-GCM", "SHA256", false, true},        {"AES-256-GCM", "SHA256", true, true},
      {"CHACHA20-POLY1305", "SHA256", false, false}, {"AES-256-CBC", "SHA256", true, false},
      {"AES-128-CBC", "SHA1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        Format("%s %s %s tls-crypt %t", c.cipher, c.auth, c.tcp ? "tcp" : "udp", c.tls_crypt));
    ServerPeer peer;
    Server s;
    s.tcp = c.tcp;
    s.tls_crypt = c.tls_crypt;
    s.auth = c.auth;
    ASSERT_TRUE(Start(peer, s)) << peer.Output();
    ClientConfig cfg = Settings(peer, s);
    cfg.Cipher = c.cipher;
    cfg.Auth = c.auth;
    auto client = Connect(cfg);
    ASSERT_TRUE(client.ok()) << client.error().Text() << "\n" << peer.Output();
    const PushReply& push = (*client)->Pushed();
    EXPECT_EQ(Format("%v", push.Prefixes), "[10.8.0.2/24]");
    EXPECT_EQ(Format("%v", push.Routes), "[10.9.0.0/24]");
    EXPECT_EQ(Format("%v", push.DNS), "[10.8.0.1]");
    EXPECT_NE(push.PeerID, 0xFFFFFFu);
    for (uint16_t seq = 1; seq <= 3; ++seq) EXPECT_FALSE(Ping(**client, seq, 56 + seq * 400));
    EXPECT_FALSE((*client)->WritePing(Background()));
    (*client)->Close();
    std::string log;
    EXPECT_TRUE(OwnClientJoins(peer, s, c.cipher, "client", log)) << log;
  }
}

TEST(OpenVPNPeer, Logins) {
  REQUIRE_PEER();
  TempDir scratch("openvpn-logins");
  struct Case {
    const char* name;
    std::string server_cert;
    std::string client_cert;  // file stem; empty: none
    bool password;
    std::string extra;
  } cases[] = {
      {"ec chain, tls 1.2", "server-ec", "client-ec", false, "tls-version-max 1.2\n"},
      {"rsa, tls 1.3", "server", "client", false, ""},
      {"password only", "server", "", true, ""},
      {"certificate and password", "server-ec", "client", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerPeer peer;
    Server s;
    s.cert = c.server_cert;
    s.password = c.password;
    s.client_cert = !c.client_cert.empty();
    s.extra = c.extra;
    ASSERT_TRUE(Start(peer, s)) << peer.Output();
    ClientConfig cfg = Settings(peer, s);
    if (!c.client_cert.empty()) {
      cfg.Cert = File(c.client_cert + ".pem");
      cfg.Key = File(c.client_cert + ".key");
    }
    auto client = Connect(cfg);
    ASSERT_TRUE(client.ok()) << client.error().Text() << "\n" << peer.Output();
    EXPECT_FALSE(Ping(**client, 7));
    (*client)->Close();
    std::string log;
    EXPECT_TRUE(OwnClientJoins(peer, s, "AES-256-GCM", c.client_cert, log)) << log;
  }
}

TEST(OpenVPNPeer, Refusals) {
  REQUIRE_PEER();
  {
    // A wrong password and a cipher outside data-ciphers end at once with the server's text.
    ServerPeer peer;
    Server s;
    s.password = true;
    s.ciphers = "AES-256-GCM";
    ASSERT_TRUE(Start(peer, s)) << peer.Output();
    ClientConfig wrong = Settings(peer, s);
    wrong.Cipher = "AES-256-GCM";
    wrong.Password = "nope";
    TimePoint start = Now();
    auto r = Connect(wrong);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Text().starts_with("openvpn server refused the session: AUTH_FAILED"))
        << r.error().Text();
    EXPECT_LT(Now() - start, seconds(5));
    ClientConfig cipher = Settings(peer, s);
    cipher.Cipher = "CHACHA20-POLY1305";
    start = Now();
    r = Connect(cipher);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Text().starts_with("openvpn server refused the session: AUTH_FAILED"))
        << r.error().Text();
    EXPECT_LT(Now() - start, seconds(5));
  }
  // A server of another CA, and one whose certificate is for client authentication only.
  for (const char* cert : {"other-server", "clientauth-server"}) {
    ServerPeer peer;
    Server s;
    s.cert = cert;
    ASSERT_TRUE(Start(peer, s)) << peer.Output();
    auto r = Connect(Settings(peer, s));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Text().starts_with("openvpn tls handshake: x509: ")) << r.error().Text();
  }
  {
    // A wrong tls-crypt key: the server never answers; the hard reset goes out every second.
    ServerPeer peer;
    Server s;
    ASSERT_TRUE(Start(peer, s)) << peer.Output();
    ClientConfig c = Settings(peer, s);
    c.TLSCrypt = File("wrong-tc.key");
    auto r = Connect(c, seconds(4));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Text().starts_with("read hard reset response after 3 retransmits: ") ||
                r.error().Text().starts_with("read hard reset response after 4 retransmits: "))
        << r.error().Text();
  }
}

// A transport that loses a share of the packets both ways.
class Lossy final : public PacketIO {
 public:
  Lossy(PacketIOPtr io, double loss) : io_(std::move(io)), loss_(loss) {}
  Error Close() override { return io_->Close(); }
  net::Addr LocalAddr() const override { return io_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return io_->RemoteAddr(); }
  Result<pool::Buffer> ReadPacket(const ContextPtr& ctx) override {
    for (;;) {
      auto p = io_->ReadPacket(ctx);
      if (!p.ok() || !Lose()) return p;
    }
  }
  Error WritePacket(const ContextPtr& ctx, ByteView packet) override {
    return Lose() ? Error() : io_->WritePacket(ctx, packet);
  }

 private:
  bool Lose() {
    std::lock_guard lk(mu_);
    return std::uniform_real_distribution<>(0, 1)(rng_) < loss_;
  }
  PacketIOPtr io_;
  double loss_;
  std::mutex mu_;
  std::mt19937 rng_{12345};
};

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A fifth of the datagrams lost each way, and the server renegotiating every 4 s: the handshake
// and three renegotiations come through in one session (the server never restarts its client
// instance), and pings keep being answered across every key change.
TEST(OpenVPNPeer, HandshakeThroughLossAndRenegotiation) {
  REQUIRE_PEER();
  ServerPeer peer;
  Server s;
  s.extra = "reneg-sec 4\n";
  ASSERT_TRUE(Start(peer, s)) << peer.Output();
  auto client = Connect(Settings(peer, s), seconds(90),
                        [](PacketIOPtr io) { return std::make_shared<Lossy>(io, 0.2); });
  ASSERT_TRUE(client.ok()) << client.error().Text() << "\n" << peer.Output();
  // Until the server logs its fourth finished TLS handshake (generous: each one under this loss
  // takes several retransmission rounds, longer on a loaded machine).
  const TimePoint end = After(seconds(150));
  int answered = 0;
  size_t handshakes = 0;
  std::vector<int> answered_at;  // pings answered by the time each handshake was seen
  for (uint16_t seq = 1; Now() < end && handshakes < 4; ++seq) {
    if (!Ping(**client, seq, 56, seconds(2))) ++answered;
    const size_t seen = Count(peer.Output(), "Control Channel: TLS");
    for (; handshakes < seen; ++handshakes) answered_at.push_back(answered);
  }
  ASSERT_GE(handshakes, 4u) << peer.Output();
  // Pings come through after the last renegotiation too (each one may be lost: a few tries).
  bool answered_after = false;
  for (uint16_t seq = 60000; !answered_after && seq < 60010; ++seq)
    answered_after = !Ping(**client, seq, 56, seconds(3));
  const std::string log = peer.Output();
  EXPECT_TRUE(answered_after) << log;
  EXPECT_GT(answered, answered_at[1]) << log;
  // One session all along: no key negotiation failed, the client instance never restarted.
  EXPECT_EQ(Count(log, "Peer Connection Initiated"), 1u) << log;
  EXPECT_EQ(Count(log, "TLS key negotiation failed"), 0u) << log;
  EXPECT_EQ(Count(log, "client-instance restarting"), 0u) << log;
  (*client)->Close();
}

}  // namespace
}  // namespace torvane::transport::openvpn::client_peer_test
