// The "openvpn" adapter against Debian's openvpn 2.6 as the server, in a network namespace of
// this test binary's own: the server's tunnel address 10.8.0.1 carries an HTTP server, a UDP
// echo and dnsmasq, reached through the adapter's user-space stack. One server (UDP, tls-crypt,
// net30 with an IPv6 prefix, comp-lzo, pushed DNS) serves the cases in turn: a compressible
// download and an echo stream, a name resolved by the pushed DNS server inside the tunnel, UDP
// through the tunnel, concurrent first dials that make one session, an idle session kept by
// pings, and the server stopped and resumed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "core/adapter/outbound/openvpn.h"
#include "core/adapter/outbound/peers_test.h"
#include "core/common/encoding/format.h"
#include "core/log/log.h"
#include "testing/command.h"
#include "testing/netns.h"
#include "testing/proxy/echo_through.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::adapter::outbound::openvpn_test {
namespace {

namespace t = torvane::adapter::testing;
using torvane::testing::Peer;
using torvane::testing::Proto;
using torvane::testing::TempDir;

const bool kOwnNetns = torvane::testing::EnterOwnNetns();

std::string Unavailable() {
  if (!kOwnNetns) return "needs a network namespace of its own (root)";
  for (const char* p : {"openvpn", "openssl", "dnsmasq"})
    if (!torvane::testing::HaveProgram(p)) return std::string("missing ") + p;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  return {};
}

// A missing peer skips the test, and fails it under CI.
#define REQUIRE_PEER()                                                                     \
  do {                                                                                     \
    if (std::string why = Unavailable(); !why.empty()) TORVANE_SKIP_WITHOUT_PEER() << why; \
  } while (0)

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The server and what listens on its tunnel address.
struct Fixture {
  TempDir pki{"openvpn-adapter-pki"};
  Peer server{"openvpn"};
  TempDir scratch{"openvpn-adapter-dns"};
  ~Fixture() {
    const std::string pid = scratch.Read("dnsmasq.pid");
    if (int n = std::atoi(pid.c_str()); n > 0) ::kill(n, SIGTERM);
  }

  bool Start() {
    auto r = torvane::testing::Run(std::string(TORVANE_SOURCE_DIR "/tests/openvpn_pki.sh ") +
                                   pki.Path() + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    if (r.status != 0) return false;
    const bool up = server.Start(
        [&](uint16_t port) {
          std::string conf = Format(
              "dev tun\nproto udp\nlocal 127.0.0.1\nport %d\ntopology net30\n"
              "server 10.8.0.0 255.255.255.0\nserver-ipv6 fd00:8::/64\nca %s\ncert %s\nkey %s\n"
              "dh none\ntls-crypt %s\ndata-ciphers AES-256-GCM:CHACHA20-POLY1305\n"
              "disable-dco\nverb 3\nping 1\nping-restart 5\ncomp-lzo yes\n"
              "allow-compression yes\npush \"dhcp-option DNS 10.8.0.1\"\n",
              port, pki / "ca.pem", pki / "server.pem", pki / "server.key", pki / "tc.key");
          return std::vector<std::string>{"openvpn", "--config",
                                          server.Dir().Write("server.conf", conf)};
        },
        Proto::UDP);
    EXPECT_TRUE(up) << server.Output();
    if (!up) return false;
    // dnsmasq on the tunnel address, port 53 (where a pushed DNS server is asked), as a daemon
    // of its own pid file, ended with the fixture.
    auto d = torvane::testing::Run(
        "dnsmasq --no-resolv --no-hosts --bind-interfaces --listen-address=10.8.0.1 --port=53 "
        "--address=/tunnel.test/10.8.0.1 --pid-file=" +
        (scratch / "dnsmasq.pid") + " 2>&1");
    EXPECT_EQ(d.status, 0) << d.out;
    return true;
  }

  OpenVPNOption Option(const std::string& name) const {
    OpenVPNOption o;
    o.Name = name;
    o.Server = "127.0.0.1";
    o.Port = server.Port();
    o.Proto = "udp";
    o.Cipher = "AES-256-GCM";
    o.Auth = "SHA256";
    o.CompLZO = "yes";
    o.CA = pki.Read("ca.pem");
    o.Cert = pki.Read("client.pem");
    o.Key = pki.Read("client.key");
    o.TLSCrypt = pki.Read("tc.key");
    o.Ping = 1;
    o.PingRestart = 3;
    o.RemoteDNSResolve = true;
    return o;
  }
};

std::shared_ptr<OpenVPN> Make(const OpenVPNOption& o) {
  auto a = NewOpenVPN(o);
  EXPECT_TRUE(a.ok()) << a.error().Text();
  return a.ok() ? *a : nullptr;
}

// A GET of a compressible body of n bytes from the HTTP server at address, through the adapter.
std::string Fetch(OpenVPN& a, const std::string& address, const std::string& host = "") {
  auto m = t::Target(address);
  if (!host.empty()) {
    m->Host = host;
    m->DstIP = {};
  }
  auto c = a.DialContext(Background(), m);
  if (!c.ok()) return "dial: " + c.error().Text();
  (*c)->SetDeadline(After(seconds(30)));
  if ((*c)->Write(t::Bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).err) return "write failed";
  std::string got = t::ReadAll(**c, seconds(30));
  (*c)->Close();
  const size_t head = got.find("\r\n\r\n");
  return head == std::string::npos ? got : got.substr(head + 4);
}

TEST(OpenVPNAdapter, ThroughTheServersTunnel) {
  REQUIRE_PEER();
  Fixture f;
  ASSERT_TRUE(f.Start());
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub.ok());

  // A compressible body: the server sends it LZO-compressed, the adapter opens it.
  std::string body;
  for (int i = 0; body.size() < (1 << 20); ++i) body += Format("line %d of the body\n", i % 1000);
  t::Server http(
      [&](net::ConnPtr c) {
        t::ReadUntil(*c, "\r\n\r\n");
        c->Write(t::Bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body));
        c->Close();
      },
      "10.8.0.1:0");
  t::Server echo(t::ServeEcho, "10.8.0.1:0");
  t::UdpEcho udp("", "10.8.0.1:0");

  auto a = Make(f.Option("ovpn"));
  ASSERT_TRUE(a);
  {
    // Concurrent first dials make one session.
    std::vector<std::future<std::string>> dials;
    for (int i = 0; i < 4; ++i)
      dials.push_back(std::async(std::launch::async, [&] { return Fetch(*a, http.Address()); }));
    for (auto& d : dials) EXPECT_TRUE(d.get() == body);
    EXPECT_EQ(Count(f.server.Output(), "Peer Connection Initiated"), 1u) << f.server.Output();
  }
  // The net30 address (a /32) and the IPv6 prefix were pushed; the stream echoes whole.
  const std::string out = f.server.Output();
  EXPECT_NE(out.find("IPv4=10.8.0.6, IPv6=fd00:8::1000"), std::string::npos) << out;
  t::ExpectTcpEchoThrough(*a, echo.Address(), 1 << 20, 7, seconds(30));
  // A name by the pushed DNS server, asked through the tunnel (remote-dns-resolve).
  EXPECT_TRUE(Fetch(*a, http.Address(), "tunnel.test") == body);
  // UDP through the tunnel.
  t::ExpectUdpEchoThrough(*a, udp, t::Datagrams({1, 500, 1300}), true, seconds(10));

  // Idle past the server's ping-restart (5 s): the pings keep the one session.
  std::this_thread::sleep_for(seconds(7));
  EXPECT_TRUE(Fetch(*a, http.Address()) == body);
  EXPECT_EQ(Count(f.server.Output(), "Peer Connection Initiated"), 1u) << f.server.Output();
  EXPECT_EQ(Count(f.server.Output(), "Inactivity timeout"), 0u) << f.server.Output();

  // The server stopped: the adapter gives up after its ping-restart (3 s), within two of them.
  ASSERT_EQ(::kill(f.server.Pid(), SIGSTOP), 0);
  const TimePoint stopped = Now();
  bool timed_out = false;
  while (auto ev = (*sub)->RecvUntil(stopped + seconds(20))) {
    if (ev->Payload.starts_with("[OpenVPN](ovpn) ping-restart timeout: ")) {
      timed_out = true;
      break;
    }
  }
  EXPECT_TRUE(timed_out);
  EXPECT_LT(Now() - stopped, seconds(10));
  ::kill(f.server.Pid(), SIGCONT);
  // The next dial makes a new session.
  EXPECT_TRUE(
      torvane::testing::Eventually([&] { return Fetch(*a, http.Address()) == body; }, seconds(60)));
  EXPECT_TRUE(torvane::testing::Eventually(
      [&] { return Count(f.server.Output(), "Peer Connection Initiated") == 2; }, seconds(30)))
      << f.server.Output();
  log::UnSubscribe(*sub);
  a->Close();
}

}  // namespace
}  // namespace torvane::adapter::outbound::openvpn_test
