// The "openvpn" adapter against Debian's openvpn 2.6 as the server. Each server runs in a network
// namespace the test makes, joined to the test's own by a veth; what listens on the server's
// tunnel address (HTTP, a TCP and a UDP echo, dnsmasq) and on an address behind a pushed route
// lives in that namespace too, and is reached through the adapter's user-space stack, by the
// adapter directly and by curl through a mixed port.
//   - One server (UDP, tls-crypt, net30 with an IPv6 prefix, comp-lzo, pushed DNS and route)
//     serves the cases in turn: a compressible download, an echo stream, curl to the tunnel
//     address, to the routed address, over IPv6 and by a name of the pushed DNS server, UDP
//     through a `tunnels` entry, concurrent first dials that make one session, an idle session
//     kept by pings, and the server stopped and resumed.
//   - Two servers that both give their client 10.8.0.2, each carrying curl at once.
//   - A fifth of the datagrams dropped each way by iptables: the handshake and 64 MiB.
//   - Renegotiations every 20 s under a 90 s transfer, in one session.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "core/adapter/outbound/openvpn.h"
#include "core/adapter/outbound/peers_test.h"
#include "core/adapter/proxy.h"
#include "core/common/encoding/format.h"
#include "core/common/net/bind_packet_conn.h"
#include "core/common/net/readfull.h"
#include "core/component/dialer/dialer.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/resolver.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/listener.h"
#include "core/listener/mixed/mixed.h"
#include "core/log/log.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"
#include "testing/command.h"
#include "testing/netns.h"
#include "testing/proxy/adapter_tunnel.h"
#include "testing/proxy/echo_through.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::adapter::outbound::openvpn_test {

namespace {

namespace t = torvane::adapter::testing;
using torvane::testing::Peer;
using torvane::testing::TempDir;
using torvane::testing::VethNetns;

const bool kOwnNetns = torvane::testing::EnterOwnNetns();

std::string Unavailable() {
  if (!kOwnNetns) return "needs a network namespace of its own (root)";
  for (const char* p : {"openvpn", "openssl", "dnsmasq", "curl", "iptables", "ip"})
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

// The certificates of every test, made once.
const TempDir& PKI() {
  static TempDir* dir = [] {
    auto* d = new TempDir("openvpn-adapter-pki");
    auto r = torvane::testing::Run(std::string(TORVANE_SOURCE_DIR "/tests/openvpn_pki.sh ") +
                                   d->Path() + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return d;
  }();
  return *dir;
}

// A SHA-256 fed piece by piece.
class Hash {
 public:
  Hash() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hash() { EVP_MD_CTX_free(ctx_); }
  void Add(std::span<const uint8_t> b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string Hex() {
    std::vector<uint8_t> out(32);
    EVP_DigestFinal_ex(ctx_, out.data(), nullptr);
    return torvane::testing::Hex(out);
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string HashOf(std::span<const uint8_t> b) {
  Hash h;
  h.Add(b);
  return h.Hex();
}

// An HTTP server that answers every GET with body.
std::function<void(net::ConnPtr)> ServeBody(const std::string& body) {
  return [&body](net::ConnPtr c) {
    t::ReadUntil(*c, "\r\n\r\n");
    c->Write(t::Bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body));
    c->Close();
  };
}

struct ServerSettings {
  std::string topology = "net30";
  bool ipv6 = true;
  bool lzo = true;
  bool tcp = false;
  bool tls_crypt = true;
  std::string auth = "SHA256";
  std::string cert = "server";  // file stem in the PKI
  bool password = false;        // auth-user-pass-verify with alice/secret
  bool client_cert = true;      // without: verify-client-cert none
  std::string extra;
};

// An openvpn server in a namespace of its own, and what listens on its tunnel address.
struct Fixture {
  // The server's port in its namespace, which holds nothing else.
  static constexpr int kPort = 1194;

  VethNetns ns;
  Peer server{"openvpn"};
  TempDir scratch{"openvpn-adapter"};
  ~Fixture() {
    const std::string pid = scratch.Read("dnsmasq.pid");
    if (int n = std::atoi(pid.c_str()); n > 0) ::kill(n, SIGTERM);
    server.Stop();
  }

  bool Start(const ServerSettings& s = {}) {
    EXPECT_TRUE(ns.Ok()) << ns.Error();
    if (!ns.Ok()) return false;
    const TempDir& pki = PKI();
    std::string login;
    if (s.password) {
      const std::string check =
          server.Dir().Write("check.sh",
                             "#!/bin/sh\n{ read -r user; read -r pass; } < \"$1\"\n"
                             "[ \"$user\" = alice ] && [ \"$pass\" = secret ]\n");
      ::chmod(check.c_str(), 0755);
      login = "script-security 2\nauth-user-pass-verify " + check +
              " via-file\nusername-as-common-name\n" +
              (s.client_cert ? "" : "verify-client-cert none\n");
    }
    std::string conf = Format(
        "dev tun\nproto %s\nlocal %s\nport %d\ntopology %s\nserver 10.8.0.0 255.255.255.0\n"
        "%sca %s\ncert %s\nkey %s\ndh none\n%s"
        "data-ciphers AES-256-GCM:CHACHA20-POLY1305:AES-128-GCM:AES-256-CBC:AES-128-CBC\n"
        "auth %s\ndisable-dco\nverb 3\nping 1\nping-restart 5\n%s%s"
        "push \"dhcp-option DNS 10.8.0.1\"\npush \"route 10.9.0.0 255.255.255.0\"\n%s",
        s.tcp ? "tcp-server" : "udp", ns.Address(), kPort, s.topology,
        s.ipv6 ? "server-ipv6 fd00:8::/64\n" : "", pki / "ca.pem", pki / (s.cert + ".pem"),
        pki / (s.cert + ".key"), s.tls_crypt ? "tls-crypt " + (pki / "tc.key") + "\n" : "", s.auth,
        s.lzo ? "comp-lzo yes\nallow-compression yes\n" : "", login, s.extra);
    const bool up = server.StartUntil(
        ns.Exec({"openvpn", "--config", server.Dir().Write("server.conf", conf)}), [&] {
          return server.Output().find("Initialization Sequence Completed") != std::string::npos;
        });
    EXPECT_TRUE(up) << server.Output();
    if (!up) return false;
    // The address behind the pushed route, on the server's loopback; dnsmasq on the tunnel
    // address, port 53 (where a pushed DNS server is asked), as a daemon of its own pid file.
    // dnsmasq returns once its socket is bound.
    auto r = ns.Shell(
        "ip addr add 10.9.0.1/32 dev lo && "
        "dnsmasq --no-resolv --no-hosts --bind-interfaces --listen-address=10.8.0.1 "
        "--port=53 --address=/tunnel.test/10.8.0.1 --log-queries --log-facility=" +
        (scratch / "dnsmasq.log") + " --pid-file=" + (scratch / "dnsmasq.pid"));
    EXPECT_EQ(r.status, 0) << r.out;
    return r.status == 0;
  }

  // A TCP server in the server's namespace.
  std::unique_ptr<torvane::testing::Server> Serve(torvane::testing::Server::Serve serve,
                                                  const std::string& address) {
    std::unique_ptr<torvane::testing::Server> s;
    EXPECT_TRUE(ns.Enter(
        [&] { s = std::make_unique<torvane::testing::Server>(std::move(serve), address); }));
    return s;
  }

  OpenVPNOption Option(const std::string& name) const {
    const TempDir& pki = PKI();
    OpenVPNOption o;
    o.Name = name;
    o.Server = ns.Address();
    o.Port = kPort;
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

// A GET from the HTTP server at address (or the host name instead of its IP) through the
// adapter: the body.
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

// Name servers bound to an adapter dial through it, as the tunnel's dialer does in the core;
// the others directly. In place for one test.
class AdapterDialer final : public constant::Dialer {
 public:
  explicit AdapterDialer(constant::ProxyAdapterPtr a) : a_(std::move(a)) {}
  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network,
                                   std::string_view address) override {
    if (network.starts_with("udp")) {
      auto remote = net::AddrPort::Parse(address);
      if (!remote.ok()) return remote.error();
      auto pc = ListenPacket(ctx, network, "", *remote);
      if (!pc.ok()) return pc.error();
      return net::ConnPtr(net::NewBindPacketConn(*pc, net::Addr::UDP(*remote)));
    }
    auto c = a_->DialContext(ctx, t::Target(address));
    if (!c.ok()) return c.error();
    return net::ConnPtr(*c);
  }
  Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx, std::string_view, std::string_view,
                                          const net::AddrPort& remote) override {
    auto pc = a_->ListenPacketContext(ctx, t::Target(remote.String(), constant::NetWork::UDP));
    if (!pc.ok()) return pc.error();
    return net::PacketConnPtr(*pc);
  }

 private:
  constant::ProxyAdapterPtr a_;
};

struct CoreSettings {
  CoreSettings() {
    dns::SetDialerFactory([](resolver::ResolverPtr r, constant::ProxyAdapterPtr adapter,
                             const std::string&) -> constant::DialerPtr {
      if (adapter) return std::make_shared<AdapterDialer>(adapter);
      return std::make_shared<dialer::Dialer>(dialer::NewDialer({dialer::WithResolver(r)}));
    });
    resolver::SetDisableIPv6(false);  // the core's "ipv6: true"
  }
  ~CoreSettings() {
    dns::SetDialerFactory({});
    resolver::SetDisableIPv6(ipv6_was_disabled_);
  }
  const bool ipv6_was_disabled_ = resolver::DisableIPv6();
};

// A mixed port on loopback whose connections go through the adapter.
Result<listener::mixed::ListenerPtr> Mixed(const std::shared_ptr<OpenVPN>& a) {
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  return listener::mixed::New("127.0.0.1:0", std::make_shared<t::AdapterTunnel>(a));
}

// curl through the mixed port (proxy is "socks5h://..." or "http://..."): the hash of what it
// saved, or its error.
std::string Curl(const TempDir& dir, const std::string& proxy, const std::string& url) {
  static std::atomic<int> n{0};
  const std::string name = "curl-" + std::to_string(++n);
  auto r = torvane::testing::Run("curl -sS -g --max-time 120 -x " + proxy + " -o " + (dir / name) +
                                 " '" + url + "' 2>&1");
  if (r.status != 0) return "curl: " + r.out;
  return HashOf(t::Bytes(dir.Read(name)));
}

TEST(OpenVPNAdapter, ThroughTheServersTunnel) {
  REQUIRE_PEER();
  CoreSettings core;
  Fixture f;
  ASSERT_TRUE(f.Start());
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub.ok());

  // A compressible body: the server sends it LZO-compressed, the adapter opens it.
  std::string body;
  for (int i = 0; body.size() < (1 << 20); ++i) body += Format("line %d of the body\n", i % 1000);
  const std::string routed(300000, 'r');
  auto http = f.Serve(ServeBody(body), "10.8.0.1:0");
  auto behind_route = f.Serve(ServeBody(routed), "10.9.0.1:0");
  auto http6 = f.Serve(ServeBody(body), "[fd00:8::1]:0");
  auto echo = f.Serve(t::ServeEcho, "10.8.0.1:0");
  std::unique_ptr<t::UdpEcho> udp;
  ASSERT_TRUE(f.ns.Enter([&] { udp = std::make_unique<t::UdpEcho>("", "10.8.0.1:0"); }));
  ASSERT_TRUE(http && behind_route && http6 && echo && udp);

  auto a = Make(f.Option("ovpn"));
  ASSERT_TRUE(a);
  {
    // Concurrent first dials make one session.
    std::vector<std::future<std::string>> dials;
    for (int i = 0; i < 4; ++i)
      dials.push_back(std::async(std::launch::async, [&] { return Fetch(*a, http->Address()); }));
    for (auto& d : dials) EXPECT_TRUE(d.get() == body);
    EXPECT_EQ(Count(f.server.Output(), "Peer Connection Initiated"), 1u) << f.server.Output();
  }
  // The net30 address (a /32) and the IPv6 prefix were pushed; the stream echoes whole.
  const std::string out = f.server.Output();
  EXPECT_NE(out.find("IPv4=10.8.0.6, IPv6=fd00:8::1000"), std::string::npos) << out;
  t::ExpectTcpEchoThrough(*a, echo->Address(), 1 << 20, 7, seconds(30));

  // curl through the mixed port: to the tunnel address, behind the pushed route, over the IPv6
  // prefix, and by a name the pushed DNS server knows (remote-dns-resolve, asked through the
  // tunnel), as a SOCKS and as an HTTP proxy.
  auto mixed = Mixed(a);
  ASSERT_TRUE(mixed.ok()) << mixed.error().Text();
  const std::string socks = "socks5h://" + (*mixed)->Address();
  const std::string hproxy = "http://" + (*mixed)->Address();
  const std::string port = std::to_string(http->Port());
  struct Case {
    std::string proxy, url, body;
  } cases[] = {
      {socks, "http://" + http->Address() + "/", body},
      {hproxy, "http://" + http->Address() + "/", body},
      {socks, "http://" + behind_route->Address() + "/", routed},
      {hproxy, "http://" + behind_route->Address() + "/", routed},
      {socks, "http://" + http6->Address() + "/", body},
      {socks, "http://tunnel.test:" + port + "/", body},
      {hproxy, "http://tunnel.test:" + port + "/", body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy + " " + c.url);
    EXPECT_EQ(Curl(f.scratch, c.proxy, c.url), HashOf(t::Bytes(c.body)))
        << f.scratch.Read("dnsmasq.log");
  }
  (*mixed)->Close();

  // UDP through the tunnel: by the adapter, and through a `tunnels` entry of network udp from a
  // loopback port to the echo server, whose proxy is the adapter, as the core starts one (port
  // 0: its start line names the port it took).
  t::ExpectUdpEchoThrough(*a, *udp, t::Datagrams({1, 500, 1300}), true, seconds(20));
  {
    auto manager = std::make_shared<tunnel::statistic::Manager>();
    auto dispatch = std::make_shared<tunnel::Tunnel>(manager);
    dispatch->UpdateProxies({{"ovpn", NewProxy(a)}}, {});
    dispatch->OnRunning();
    // Whatever fails below, the entry and its session end with this block.
    struct EndEntry {
      std::shared_ptr<tunnel::Tunnel> dispatch;
      ~EndEntry() {
        listener::PatchTunnel({}, dispatch);
        dispatch->Manager().CloseAll();
      }
    } end_entry{dispatch};
    auto lines = log::Subscribe();
    ASSERT_TRUE(lines.ok());
    const std::string target = udp->Address().String();
    listener::PatchTunnel({{{"udp"}, "127.0.0.1:0", target, "ovpn"}}, dispatch);
    const std::string started = "Tunnel(udp/" + target + ") proxy ovpn listening at: ";
    std::string address;
    while (auto ev = (*lines)->RecvUntil(Now() + seconds(20))) {
      if (ev->Payload.starts_with(started)) {
        address = ev->Payload.substr(started.size());
        break;
      }
      if (ev->Payload.starts_with("Start tunnel")) {
        ADD_FAILURE() << ev->Payload;
        break;
      }
    }
    log::UnSubscribe(*lines);
    auto forward = net::AddrPort::Parse(address);
    ASSERT_TRUE(forward.ok()) << "no start line of the tunnels entry";
    auto pc = net::ListenPacket("udp", "127.0.0.1:0");
    ASSERT_TRUE(pc.ok());
    (*pc)->SetReadDeadline(After(seconds(30)));
    std::vector<uint8_t> buf(2048);
    for (const std::string& d : t::Datagrams({3, 700, 1200})) {
      SCOPED_TRACE(d.size());
      ASSERT_FALSE((*pc)->WriteTo(t::Bytes(d), net::Addr::UDP(*forward)).err);
      net::Addr from;
      auto r = (*pc)->ReadFrom(buf, from);
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(from.AddrPort(), *forward);  // the reply comes from the entry's port
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)), d);
    }
    (*pc)->Close();
    // One session, by the entry's proxy.
    auto snapshot = manager->GetSnapshot();
    ASSERT_EQ(snapshot.Connections.size(), 1u);
    EXPECT_EQ(snapshot.Connections.at(0)->Chain, (constant::Chain{"ovpn"}));
  }

  // Idle past the server's ping-restart (5 s): the pings keep the one session.
  std::this_thread::sleep_for(seconds(7));
  EXPECT_TRUE(Fetch(*a, http->Address()) == body);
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
  EXPECT_TRUE(torvane::testing::Eventually([&] { return Fetch(*a, http->Address()) == body; },
                                           seconds(60)));
  EXPECT_TRUE(torvane::testing::Eventually(
      [&] { return Count(f.server.Output(), "Peer Connection Initiated") == 2; }, seconds(30)))
      << f.server.Output();
  log::UnSubscribe(*sub);
  a->Close();
}

// curl through a mixed port over each road and login: UDP and TCP with and without tls-crypt,
// each data cipher, RSA and EC certificates (a chain through an intermediate CA), TLS 1.3 and
// 1.2, password logins with and without a certificate; to the tunnel address and behind the
// pushed route.
TEST(OpenVPNAdapter, CurlOverEachRoadAndLogin) {
  REQUIRE_PEER();
  struct Case {
    const char* name;
    bool tcp, tls_crypt;
    const char* cipher;
    const char* auth;
    std::string server_cert, client_cert;  // client: empty for none
    bool password;
    std::string extra;
  } cases[] = {
      {"udp tls-crypt aes-128-gcm", false, true, "AES-128-GCM", "SHA256", "server", "client", false,
       ""},
      {"tcp tls-crypt aes-256-gcm", true, true, "AES-256-GCM", "SHA256", "server", "client", false,
       ""},
      {"udp chacha20-poly1305", false, false, "CHACHA20-POLY1305", "SHA256", "server", "client",
       false, ""},
      {"tcp aes-256-cbc sha256", true, false, "AES-256-CBC", "SHA256", "server", "client", false,
       ""},
      {"udp tls-crypt aes-128-cbc sha1", false, true, "AES-128-CBC", "SHA1", "server", "client",
       false, ""},
      {"ec chain, tls 1.2", false, true, "AES-256-GCM", "SHA256", "server-ec", "client-ec", false,
       "tls-version-max 1.2\n"},
      {"password only", true, true, "AES-256-GCM", "SHA256", "server", "", true, ""},
      {"certificate and password", false, true, "AES-256-GCM", "SHA256", "server-ec", "client",
       true, ""},
  };
  const std::string body(200000, 'b'), routed(100000, 'r');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings s;
    s.topology = "subnet";
    s.ipv6 = false;
    s.lzo = false;
    s.tcp = c.tcp;
    s.tls_crypt = c.tls_crypt;
    s.auth = c.auth;
    s.cert = c.server_cert;
    s.password = c.password;
    s.client_cert = !c.client_cert.empty();
    s.extra = c.extra;
    Fixture f;
    ASSERT_TRUE(f.Start(s));
    auto http = f.Serve(ServeBody(body), "10.8.0.1:0");
    auto behind_route = f.Serve(ServeBody(routed), "10.9.0.1:0");
    ASSERT_TRUE(http && behind_route);
    OpenVPNOption o = f.Option("road");
    o.Proto = c.tcp ? "tcp" : "udp";
    o.Cipher = c.cipher;
    o.Auth = c.auth;
    o.CompLZO = "";
    o.TLSCrypt = c.tls_crypt ? PKI().Read("tc.key") : "";
    o.Cert = c.client_cert.empty() ? "" : PKI().Read(c.client_cert + ".pem");
    o.Key = c.client_cert.empty() ? "" : PKI().Read(c.client_cert + ".key");
    if (c.password) {
      o.UserName = "alice";
      o.Password = "secret";
    }
    o.RemoteDNSResolve = false;
    auto a = Make(o);
    ASSERT_TRUE(a);
    auto mixed = Mixed(a);
    ASSERT_TRUE(mixed.ok()) << mixed.error().Text();
    EXPECT_EQ(
        Curl(f.scratch, "socks5h://" + (*mixed)->Address(), "http://" + http->Address() + "/"),
        HashOf(t::Bytes(body)))
        << f.server.Output();
    EXPECT_EQ(
        Curl(f.scratch, "http://" + (*mixed)->Address(), "http://" + behind_route->Address() + "/"),
        HashOf(t::Bytes(routed)));
    (*mixed)->Close();
    a->Close();
  }
}

// Typical servers give their first client 10.8.0.2: two adapters to two such servers hold that
// address in one stack each, and carry curl at once, each to its own server.
TEST(OpenVPNAdapter, TwoServersGivingTheSameAddress) {
  REQUIRE_PEER();
  ServerSettings s;
  s.topology = "subnet";
  s.ipv6 = false;
  Fixture one, two;
  ASSERT_TRUE(one.Start(s));
  ASSERT_TRUE(two.Start(s));
  const std::string first(400000, '1'), second(500000, '2');
  auto http_one = one.Serve(ServeBody(first), "10.8.0.1:0");
  auto http_two = two.Serve(ServeBody(second), "10.8.0.1:0");
  ASSERT_TRUE(http_one && http_two);
  auto a = Make(one.Option("one"));
  auto b = Make(two.Option("two"));
  ASSERT_TRUE(a && b);
  auto mixed_a = Mixed(a);
  auto mixed_b = Mixed(b);
  ASSERT_TRUE(mixed_a.ok() && mixed_b.ok());
  for (int round = 0; round < 2; ++round) {
    auto got_a = std::async(std::launch::async, [&] {
      return Curl(one.scratch, "socks5h://" + (*mixed_a)->Address(),
                  "http://" + http_one->Address() + "/");
    });
    auto got_b = std::async(std::launch::async, [&] {
      return Curl(two.scratch, "socks5h://" + (*mixed_b)->Address(),
                  "http://" + http_two->Address() + "/");
    });
    EXPECT_EQ(got_a.get(), HashOf(t::Bytes(first)));
    EXPECT_EQ(got_b.get(), HashOf(t::Bytes(second)));
  }
  for (Fixture* f : {&one, &two})
    EXPECT_NE(f->server.Output().find("IPv4=10.8.0.2"), std::string::npos) << f->server.Output();
  (*mixed_a)->Close();
  (*mixed_b)->Close();
  a->Close();
  b->Close();
}

// Random bytes of n (nothing for LZO to shrink).
std::string RandomBody(size_t n) {
  std::mt19937_64 rng(48);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// The server's datagrams dropped at random each way (iptables' statistic match in its
// namespace), both ways at the given share.
Error DropShare(const Fixture& f, const char* share) {
  const std::string port = std::to_string(Fixture::kPort);
  auto r = f.ns.Shell(Format(
      "iptables -F INPUT && iptables -F OUTPUT && "
      "iptables -A INPUT -p udp --dport %s -m statistic --mode random --probability %s -j DROP && "
      "iptables -A OUTPUT -p udp --sport %s -m statistic --mode random --probability %s -j DROP",
      port, share, port, share));
  if (r.status != 0) return Error::New("iptables: " + r.out);
  return {};
}

// A GET of the body at address over the session; the body's hash, or what went wrong.
std::string HashedGet(OpenVPN& a, const std::string& address, size_t want) {
  auto c = a.DialContext(Background(), t::Target(address));
  if (!c.ok()) return "dial: " + c.error().Text();
  (*c)->SetDeadline(After(seconds(900)));
  if ((*c)->Write(t::Bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).err) return "write failed";
  // The head, then the body hashed as it comes.
  std::string head;
  std::vector<uint8_t> buf(65536);
  Hash hash;
  size_t got = 0;
  Error end;
  for (;;) {
    auto rd = (*c)->Read(buf);
    std::span<const uint8_t> piece(buf.data(), rd.n);
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(piece.begin(), piece.end());
      const size_t at = head.find("\r\n\r\n");
      piece = at == std::string::npos ? std::span<const uint8_t>() : t::Bytes(head).subspan(at + 4);
    }
    hash.Add(piece);
    got += piece.size();
    if (rd.err) {
      end = rd.err;
      break;
    }
  }
  (*c)->Close();
  if (got != want) return Format("%d of %d bytes: %v", got, want, end);
  return hash.Hex();
}

// An upload of body over the session to a server that answers the hash of as many bytes; the
// answer, or what went wrong.
std::string HashedPut(OpenVPN& a, const std::string& address, const std::string& body) {
  auto c = a.DialContext(Background(), t::Target(address));
  if (!c.ok()) return "dial: " + c.error().Text();
  (*c)->SetDeadline(After(seconds(900)));
  const auto b = t::Bytes(body);
  for (size_t at = 0; at < b.size(); at += 1 << 20)
    if (auto w = (*c)->Write(b.subspan(at, std::min<size_t>(1 << 20, b.size() - at))); w.err)
      return Format("write at %d: %v", at + w.n, w.err);
  std::string answer(64, '\0');
  auto r = net::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(answer.data()), 64));
  (*c)->Close();
  if (r.err) return "read: " + r.err.Text();
  return answer;
}

// Reads n bytes and answers their SHA-256 in hex.
std::function<void(net::ConnPtr)> ServeHash(size_t n) {
  return [n](net::ConnPtr c) {
    Hash h;
    std::vector<uint8_t> buf(65536);
    for (size_t got = 0; got < n;) {
      auto r = c->Read(std::span(buf).first(std::min(buf.size(), n - got)));
      h.Add(std::span(buf.data(), r.n));
      got += r.n;
      if (r.err) break;
    }
    c->Write(t::Bytes(h.Hex()));
    c->Close();
  };
}

// A fifth of the server's datagrams dropped each way from the first hard reset on: the
// handshake completes, datagrams go both ways and 64 MiB arrive intact over TCP inside the
// tunnel each way (the user-space stack's selective acknowledgements let the server's TCP
// repair every hole of a window at once, and its own sender repairs from the server's).
TEST(OpenVPNAdapter, TransferThroughLoss) {
  REQUIRE_PEER();
  ServerSettings s;
  s.topology = "subnet";
  s.ipv6 = false;
  s.lzo = false;
  Fixture f;
  ASSERT_TRUE(f.Start(s));
  ASSERT_FALSE(DropShare(f, "0.2"));
  const std::string big = RandomBody(64 << 20);
  auto http = f.Serve(ServeBody(big), "10.8.0.1:0");
  auto sink = f.Serve(ServeHash(big.size()), "10.8.0.1:0");
  std::unique_ptr<t::UdpEcho> udp;
  ASSERT_TRUE(f.ns.Enter([&] { udp = std::make_unique<t::UdpEcho>("", "10.8.0.1:0"); }));
  ASSERT_TRUE(http && sink && udp);
  OpenVPNOption o = f.Option("lossy");
  o.CompLZO = "";
  o.PingRestart = 60;
  auto a = Make(o);
  ASSERT_TRUE(a);
  // Each handshake has 30 s; under this loss one may run out (the server's retransmissions
  // back off), and the next dial starts a new one.
  Result<constant::PacketConnPtr> pc = Error::New("no dial");
  int dials = 0;
  for (; dials < 5 && !pc.ok(); ++dials) {
    pc = a->ListenPacketContext(Background(),
                                t::Target(udp->Address().String(), constant::NetWork::UDP));
    if (!pc.ok()) std::cout << "dial " << dials + 1 << ": " << pc.error().Text() << std::endl;
  }
  ASSERT_TRUE(pc.ok()) << pc.error().Text() << "\n" << f.server.Output();
  std::cout << "session after " << dials << " dial(s)" << std::endl;
  // Three echoes back (each try lost with about a third's chance).
  int echoed = 0, tries = 0;
  std::vector<uint8_t> buf(2048);
  for (; echoed < 3 && tries < 100; ++tries) {
    const std::string d = "datagram " + std::to_string(tries);
    ASSERT_FALSE((*pc)->WriteTo(t::Bytes(d), net::Addr::UDP(udp->Address())).err);
    (*pc)->SetReadDeadline(After(seconds(2)));
    net::Addr from;
    for (;;) {
      auto r = (*pc)->ReadFrom(buf, from);
      if (r.err) break;
      if (std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)) == d) {
        ++echoed;
        break;
      }
    }
  }
  EXPECT_EQ(echoed, 3) << tries << " tries";
  (*pc)->Close();
  const TimePoint start = Now();
  EXPECT_EQ(HashedGet(*a, http->Address(), big.size()), HashOf(t::Bytes(big)));
  std::cout << "64 MiB down in " << std::chrono::duration_cast<milliseconds>(Now() - start).count()
            << " ms" << std::endl;
  const TimePoint up = Now();
  EXPECT_EQ(HashedPut(*a, sink->Address(), big), HashOf(t::Bytes(big)));
  std::cout << "64 MiB up in " << std::chrono::duration_cast<milliseconds>(Now() - up).count()
            << " ms; dropped by iptables:\n"
            << f.ns.Shell("iptables -L -v -n").out;
  a->Close();
}

// The server renegotiates every 20 s while a stream echoes for 90 s: every byte comes back, and
// the renegotiations finish in the one session.
TEST(OpenVPNAdapter, TransferThroughRenegotiations) {
  REQUIRE_PEER();
  ServerSettings s;
  s.topology = "subnet";
  s.ipv6 = false;
  // The session must outlast the renegotiations, not a loaded machine's pauses: both ends give
  // silence 60 s (the pings still go every second).
  s.extra = "reneg-sec 20\nping-restart 60\n";
  Fixture f;
  ASSERT_TRUE(f.Start(s));
  auto echo = f.Serve(t::ServeEcho, "10.8.0.1:0");
  ASSERT_TRUE(echo);
  OpenVPNOption o = f.Option("reneg");
  o.PingRestart = 60;
  auto a = Make(o);
  ASSERT_TRUE(a);
  auto c = a->DialContext(Background(), t::Target(echo->Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text() << "\n" << f.server.Output();
  const TimePoint end = After(seconds(90));
  std::vector<uint8_t> out(32768), in(32768);
  size_t echoed = 0;
  for (uint32_t round = 0; Now() < end; ++round) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(round * 31 + i);
    (*c)->SetDeadline(After(seconds(60)));
    ASSERT_FALSE((*c)->Write(out).err) << "round " << round << "\n" << f.server.Output();
    auto r = net::ReadFull(**c, in);
    ASSERT_FALSE(r.err) << r.err.Text() << " in round " << round << "\n" << f.server.Output();
    ASSERT_TRUE(in == out) << "round " << round;
    echoed += in.size();
  }
  (*c)->Close();
  const std::string log = f.server.Output();
  // The first key and at least two renegotiated ones (four by the clock; fewer on a slow
  // machine would still show the key changing under the stream).
  EXPECT_GE(Count(log, "Control Channel: TLS"), 3u) << log;
  EXPECT_EQ(Count(log, "Peer Connection Initiated"), 1u) << log;
  EXPECT_EQ(Count(log, "TLS key negotiation failed"), 0u) << log;
  EXPECT_GT(echoed, 0u);
  a->Close();
}

}  // namespace
}  // namespace torvane::adapter::outbound::openvpn_test
