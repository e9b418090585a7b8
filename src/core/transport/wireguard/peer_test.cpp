// The adapter against Debian's wireguard-go, set up with wg, in a server network namespace
// this test makes (the kernel here has no wireguard module), reached over a veth pair from the
// test's own namespace, where the core runs: curl through a mixed port to HTTP on the tunnel
// addresses (IPv4 and IPv6, with and without a pre-shared key), a UDP echo, names resolved
// through dnsmasq inside the tunnel, reserved bytes through a relay of the test, a server back
// with another key, and the construction texts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include "core/adapter/outbound/wireguard.h"
#include "core/common/encoding/format.h"
#include "core/common/net/socket.h"
#include "core/component/dialer/dialer.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/dnsmasq_test.h"
#include "core/dns/resolver.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/mixed/mixed.h"
#include "core/transport/wireguard/crypto.h"
#include "core/transport/wireguard/device.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/netns.h"
#include "testing/peer.h"
#include "testing/proxy/adapter_tunnel.h"
#include "testing/proxy/target.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::transport::wireguard::peer_test {
namespace {

namespace t = torvane::testing;
using adapter::outbound::NewWireGuard;
using adapter::outbound::WireGuardOption;

const bool kOwnNetns = t::EnterOwnNetns();

std::string Unavailable() {
  if (!kOwnNetns) return "needs a network namespace of its own (root)";
  for (const char* p : {"wireguard-go", "wg", "dnsmasq", "curl", "python3", "nsenter", "ip"})
    if (!t::HaveProgram(p)) return std::string("missing ") + p;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  return {};
}

// A missing peer skips the test, and fails it under CI.
#define REQUIRE_PEER()                                                                     \
  do {                                                                                     \
    if (std::string why = Unavailable(); !why.empty()) TORVANE_SKIP_WITHOUT_PEER() << why; \
  } while (0)

std::string B64(const Key& k) {
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, k.data(), static_cast<int>(k.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

struct KeyPair {
  Key priv = NewPrivateKey();
  Key pub = PublicKeyOf(priv);
};

constexpr uint16_t kWgPort = 51820;

// Where a server sits: its veth subnet 192.168.(190+site).0/24 (the client end .1, the server
// end .2), and the tunnel subnet its addresses come from, 10.(66+tunnel).0.0/24 and
// fd(66+tunnel)::/64 (the server .1 and ::1). The client's tunnel addresses are always
// 10.66.0.2 and fd66::2.
struct Site {
  int site = 0;
  int tunnel = 0;
  std::string ClientVeth() const { return Format("192.168.%d.1", 190 + site); }
  std::string ServerVeth() const { return Format("192.168.%d.2", 190 + site); }
  std::string Tunnel4() const { return Format("10.%d.0.1", 66 + tunnel); }
  std::string Tunnel6() const { return Format("fd%d::1", 66 + tunnel); }
};

// The server's namespace with wireguard-go, an HTTP server, a UDP echo and dnsmasq on its
// tunnel addresses; who.txt says which site answered.
class Server {
 public:
  explicit Server(Site site = {}) : site_(site), dir_("wg-server") {
    static std::atomic<int> serial{0};
    const int n = serial++;
    iface_ = Format("wgt%d%d", ::getpid() % 100000, n);
    veth_ = Format("wgv%d", n);
    holder_ = ::fork();
    if (holder_ == 0) {
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
      ::execlp("sleep", "sleep", "3600", static_cast<char*>(nullptr));
      ::_exit(1);
    }
    // Wait until the holder is in its own namespace.
    EXPECT_TRUE(t::Eventually([&] {
      return t::RunOutput(Format("readlink /proc/%d/ns/net", holder_)) !=
             t::RunOutput("readlink /proc/self/ns/net");
    }));
    Sh(
        Format("ip link add %sc type veth peer name %ss netns %d && ip addr add %s/24 dev %sc && "
               "ip link set %sc up",
               veth_, veth_, holder_, site_.ClientVeth(), veth_, veth_));
    In(Format("ip link set lo up && ip addr add %s/24 dev %ss && ip link set %ss up",
              site_.ServerVeth(), veth_, veth_));
    dir_.Write("hello.txt", "hello through the tunnel\n");
    dir_.Write("who.txt", Format("site %d\n", site_.site));
    dir_.Write("big.bin", std::string(300000, 'w'));
  }
  ~Server() {
    for (pid_t p : pids_) ::kill(p, SIGTERM);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
    t::Run(Format("ip link del %sc 2>/dev/null", veth_));
  }

  const Site& site() const { return site_; }
  std::string Endpoint() const { return Format("%s:%d", site_.ServerVeth(), kWgPort); }
  void Sh(const std::string& cmd) {
    auto r = t::Run(cmd + " 2>&1");
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  }
  // In the server's namespace.
  void In(const std::string& cmd) { Sh(Format("nsenter -t %d -n sh -c '%s'", holder_, cmd)); }
  // A program in the server's namespace, in the background until the server ends.
  void Spawn(const std::string& cmd, const std::string& log) {
    auto r = t::Run(Format("cd %s && nsenter -t %d -n %s > %s 2>&1 & echo $!", dir_.Path(), holder_,
                           cmd, dir_ / log));
    pids_.push_back(static_cast<pid_t>(std::atoi(r.out.c_str())));
  }
  std::string Log(const std::string& name) { return dir_.Read(name); }
  std::string Write(const std::string& name, const std::string& content) {
    return dir_.Write(name, content);
  }

  // wireguard-go with the server key, the client's key as its one peer.
  void StartWireGuard(const KeyPair& server, const Key& client_pub, const std::string& psk = "") {
    Spawn("env WG_PROCESS_FOREGROUND=1 wireguard-go -f " + iface_, "wireguard-go.log");
    ASSERT_TRUE(t::Eventually([&] {
      return t::Run(Format("nsenter -t %d -n ip link show %s >/dev/null 2>&1", holder_, iface_))
                     .status == 0 &&
             t::Run(Format("nsenter -t %d -n wg show %s >/dev/null 2>&1", holder_, iface_))
                     .status == 0;
    })) << Log("wireguard-go.log");
    SetKey(server);
    std::string peer =
        Format("wg set %s peer %s allowed-ips 10.66.0.2/32,fd66::2/128", iface_, B64(client_pub));
    if (!psk.empty()) peer += " preshared-key " + dir_.Write("psk", psk + "\n");
    In(peer);
    // The client's addresses route into the tunnel also where they are outside its subnet.
    In(
        Format("ip addr add %s/24 dev %s && ip -6 addr add %s/64 nodad dev %s && "
               "ip link set %s mtu 1420 up && ip route replace 10.66.0.2/32 dev %s && "
               "ip -6 route replace fd66::2/128 dev %s",
               site_.Tunnel4(), iface_, site_.Tunnel6(), iface_, iface_, iface_, iface_));
  }
  void SetKey(const KeyPair& k) {
    In(Format("wg set %s private-key %s listen-port %d", iface_,
              dir_.Write("key", B64(k.priv) + "\n"), kWgPort));
  }
  void StartServices() {
    Spawn("python3 -m http.server --bind :: 8080", "http.log");
    Spawn(std::string("python3 -c \"") +
              "import socket,threading\n"
              "def serve(fam, addr):\n"
              "  s = socket.socket(fam, socket.SOCK_DGRAM)\n"
              "  s.bind((addr, 7))\n"
              "  while True:\n"
              "    d, a = s.recvfrom(65535)\n"
              "    s.sendto(d, a)\n"
              "threading.Thread(target=serve, args=(socket.AF_INET6, '" +
              site_.Tunnel6() +
              "')).start()\n"
              "serve(socket.AF_INET, '" +
              site_.Tunnel4() + "')\n\"",
          "echo.log");
    Spawn(Format("dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts "
                 "--pid-file=%s --listen-address=%s --bind-interfaces "
                 "--address=/web.test/%s --address=/web.test/%s --user=root",
                 dir_ / "dnsmasq.pid", site_.Tunnel4(), site_.Tunnel4(), site_.Tunnel6()),
          "dnsmasq.log");
    ASSERT_TRUE(t::Eventually([&] {
      return t::Run(Format("nsenter -t %d -n sh -c 'ss -ltn | grep -q :8080 && ss -lun | grep -q "
                           "%s:53 && ss -lun | grep -q %s:7'",
                           holder_, site_.Tunnel4(), site_.Tunnel4()))
                 .status == 0;
    })) << Log("http.log")
        << Log("dnsmasq.log");
  }
  std::string Show(const std::string& what = "") {
    return t::RunOutput(Format("nsenter -t %d -n wg show %s %s", holder_, iface_, what));
  }
  // Bytes wireguard-go received from its one peer.
  uint64_t Received() {
    std::string line = Show("transfer");  // "<key>\t<rx>\t<tx>"
    auto tab = line.find('\t');
    return tab == std::string::npos ? 0 : std::strtoull(line.c_str() + tab + 1, nullptr, 10);
  }

 private:
  Site site_;
  t::TempDir dir_;
  std::string iface_, veth_;
  pid_t holder_ = -1;
  std::vector<pid_t> pids_;
};

WireGuardOption Option(const KeyPair& client, const Key& server_pub, const std::string& server,
                       int port = kWgPort) {
  WireGuardOption o;
  o.Name = "wg-test";
  o.Server = server;
  o.Port = port;
  o.PrivateKey = B64(client.priv);
  o.PublicKey = B64(server_pub);
  o.IP = "10.66.0.2";
  o.IPv6 = "fd66::2";
  o.UDP = true;
  return o;
}

// curl through a mixed port whose connections all go through the adapter.
t::CommandResult Curl(const std::shared_ptr<constant::ProxyConnector>& adapter,
                      const std::string& url, int limit = 30) {
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  auto mixed =
      listener::mixed::New("127.0.0.1:0", std::make_shared<t::AdapterTunnel>(adapter, true));
  EXPECT_TRUE(mixed.ok());
  if (!mixed.ok()) return {};
  auto r = t::Run(
      Format("curl -sS -g -m %d -x socks5h://%s '%s' 2>&1", limit, (*mixed)->Address(), url));
  (*mixed)->Close();
  return r;
}

// GET path over one connection through the adapter: the body, or what failed.
std::string Fetch(adapter::outbound::WireGuard& a, const std::string& hostport,
                  const std::string& path, Duration limit = seconds(20)) {
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  auto c = a.DialContext(ctx, t::Target(hostport));
  cancel();
  if (!c.ok()) return "dial: " + c.error().Text();
  const std::string get = "GET " + path + " HTTP/1.0\r\n\r\n";
  if (Error e =
          (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(get.data()), get.size())).err)
    return "write: " + e.Text();
  (*c)->SetReadDeadline(After(limit));
  std::string reply;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto rr = (*c)->Read(buf);
    reply.append(buf.begin(), buf.begin() + static_cast<long>(rr.n));
    if (rr.err) break;
  }
  (*c)->Close();
  auto body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "reply: " + reply : reply.substr(body + 4);
}

TEST(WireGuardPeer, CurlOverIPv4AndIPv6WithAndWithoutPresharedKey) {
  REQUIRE_PEER();
  for (bool with_psk : {false, true}) {
    SCOPED_TRACE(with_psk ? "pre-shared key" : "no pre-shared key");
    KeyPair server, client;
    const std::string psk = with_psk ? B64(NewPrivateKey()) : "";
    Server s;
    ASSERT_NO_FATAL_FAILURE(s.StartWireGuard(server, client.pub, psk));
    ASSERT_NO_FATAL_FAILURE(s.StartServices());
    WireGuardOption o = Option(client, server.pub, s.site().ServerVeth());
    o.PreSharedKey = psk;
    auto a = NewWireGuard(o);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    {
      auto [ctx, cancel] = WithTimeout(Background(), seconds(20));
      auto c = (*a)->DialContext(ctx, t::Target("10.66.0.1:8080"));
      cancel();
      ASSERT_TRUE(c.ok()) << c.error().Text() << "\n" << s.Log("wireguard-go.log");
      const std::string get = "GET /hello.txt HTTP/1.0\r\n\r\n";
      ASSERT_FALSE(
          (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(get.data()), get.size())).err);
      (*c)->SetReadDeadline(After(seconds(20)));
      std::string reply;
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto rr = (*c)->Read(buf);
        reply.append(buf.begin(), buf.begin() + static_cast<long>(rr.n));
        if (rr.err) break;
      }
      EXPECT_NE(reply.find("hello through the tunnel"), std::string::npos) << reply;
      (*c)->Close();
    }
    auto r = Curl(*a, "http://10.66.0.1:8080/hello.txt");
    EXPECT_EQ(r.out, "hello through the tunnel\n") << s.Log("wireguard-go.log");
    r = Curl(*a, "http://[fd66::1]:8080/hello.txt");
    EXPECT_EQ(r.out, "hello through the tunnel\n");
    r = Curl(*a, "http://10.66.0.1:8080/big.bin");
    EXPECT_EQ(r.out.size(), 300000u);
    // The server saw the handshake and the bytes.
    EXPECT_NE(s.Show().find("latest handshake"), std::string::npos) << s.Show();
    (*a)->Close();
  }
}

// Name servers bound to an adapter dial through it, as the tunnel's dialer does in the core.
class AdapterDialer final : public constant::Dialer {
 public:
  explicit AdapterDialer(constant::ProxyAdapterPtr a) : a_(std::move(a)) {}
  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view,
                                   std::string_view address) override {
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

TEST(WireGuardPeer, UdpEchoAndNamesThroughTheTunnel) {
  REQUIRE_PEER();
  // Name servers without an adapter are dialled directly (asking the factory again would
  // recurse); the factory goes when the test ends, so later tests dial as the core does.
  dns::SetDialerFactory([](resolver::ResolverPtr r, constant::ProxyAdapterPtr adapter,
                           const std::string&) -> constant::DialerPtr {
    if (adapter) return std::make_shared<AdapterDialer>(adapter);
    return std::make_shared<dialer::Dialer>(dialer::NewDialer({dialer::WithResolver(r)}));
  });
  struct ResetFactory {
    ~ResetFactory() { dns::SetDialerFactory({}); }
  } reset_factory;
  KeyPair server, client;
  Server s;
  ASSERT_NO_FATAL_FAILURE(s.StartWireGuard(server, client.pub));
  ASSERT_NO_FATAL_FAILURE(s.StartServices());
  WireGuardOption o = Option(client, server.pub, s.site().ServerVeth());
  o.RemoteDNSResolve = true;
  o.Dns = {"tcp://10.66.0.1"};
  o.PersistentKeepalive = 25;
  auto a = NewWireGuard(o);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  for (const char* dst : {"10.66.0.1:7", "[fd66::1]:7"}) {
    SCOPED_TRACE(dst);
    auto pc = (*a)->ListenPacketContext(Background(), t::Target(dst, constant::NetWork::UDP));
    ASSERT_TRUE(pc.ok()) << pc.error().Text();
    (*pc)->SetReadDeadline(After(seconds(20)));
    auto to = *net::AddrPort::Parse(dst);
    for (const std::string& text : std::vector<std::string>{"one", "two", std::string(1300, 'u')}) {
      ASSERT_FALSE(
          (*pc)
              ->WriteTo(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                        net::Addr::UDP(to))
              .err);
      std::vector<uint8_t> buf(4096);
      net::Addr from;
      auto r = (*pc)->ReadFrom(buf, from);
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(r.n)), text);
    }
    (*pc)->Close();
  }
  // web.test is known only to dnsmasq inside the tunnel.
  auto r = Curl(*a, "http://web.test:8080/hello.txt");
  EXPECT_EQ(r.out, "hello through the tunnel\n") << s.Log("dnsmasq.log");
  // The persistent keep-alive is in the configuration the device got.
  EXPECT_NE((*a)->IpcGet().find("persistent_keepalive_interval=25"), std::string::npos);
  (*a)->Close();
}

// A UDP relay between the client and the server that checks the client's reserved bytes,
// zeroes them for wireguard-go and writes them again into the replies.
class ReservedRelay {
 public:
  ReservedRelay(std::array<uint8_t, 3> reserved, const std::string& local, net::AddrPort server)
      : reserved_(reserved), server_(server) {
    front_ = *net::ListenUDP("udp", *net::AddrPort::Parse(local + ":0"));
    back_ = *net::ListenUDP("udp", *net::AddrPort::Parse(local + ":0"));
    up_ = std::thread([this] {
      std::vector<uint8_t> b(65536);
      for (;;) {
        net::AddrPort from;
        auto r = front_->ReadFromAddrPort(b, from);
        if (r.err) return;
        client_ = from;
        if (r.n > 3) {
          if (b[1] == reserved_[0] && b[2] == reserved_[1] && b[3] == reserved_[2]) {
            ++marked_;
          } else {
            ++unmarked_;
          }
          b[1] = b[2] = b[3] = 0;
        }
        back_->WriteToAddrPort(std::span(b).first(r.n), server_);
      }
    });
    down_ = std::thread([this] {
      std::vector<uint8_t> b(65536);
      for (;;) {
        net::AddrPort from;
        auto r = back_->ReadFromAddrPort(b, from);
        if (r.err) return;
        if (r.n > 3) std::copy(reserved_.begin(), reserved_.end(), b.begin() + 1);
        front_->WriteToAddrPort(std::span(b).first(r.n), client_);
      }
    });
  }
  ~ReservedRelay() {
    front_->Close();
    back_->Close();
    up_.join();
    down_.join();
  }
  uint16_t Port() const { return front_->LocalAddr().AddrPort().Port(); }
  int marked() const { return marked_; }
  int unmarked() const { return unmarked_; }

 private:
  std::array<uint8_t, 3> reserved_;
  net::AddrPort server_, client_;
  std::shared_ptr<net::UDPConn> front_, back_;
  std::atomic<int> marked_{0}, unmarked_{0};
  std::thread up_, down_;
};

TEST(WireGuardPeer, ReservedBytesThroughARelay) {
  REQUIRE_PEER();
  KeyPair server, client;
  Server s;
  ASSERT_NO_FATAL_FAILURE(s.StartWireGuard(server, client.pub));
  ASSERT_NO_FATAL_FAILURE(s.StartServices());
  ReservedRelay relay({0x0b, 0xad, 0x17}, s.site().ClientVeth(),
                      *net::AddrPort::Parse(s.Endpoint()));
  WireGuardOption o = Option(client, server.pub, s.site().ClientVeth(), relay.Port());
  o.Reserved = {0x0b, 0xad, 0x17};
  auto a = NewWireGuard(o);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto r = Curl(*a, "http://10.66.0.1:8080/hello.txt");
  EXPECT_EQ(r.out, "hello through the tunnel\n");
  EXPECT_GT(relay.marked(), 2);
  EXPECT_EQ(relay.unmarked(), 0);
  (*a)->Close();
}

TEST(WireGuardPeer, ServerBackWithAnotherKey) {
  REQUIRE_PEER();
  KeyPair server, other, client;
  Server s;
  ASSERT_NO_FATAL_FAILURE(s.StartWireGuard(other, client.pub));
  ASSERT_NO_FATAL_FAILURE(s.StartServices());
  auto a = NewWireGuard(Option(client, server.pub, s.site().ServerVeth()));
  ASSERT_TRUE(a.ok()) << a.error().Text();
  {
    auto [ctx, cancel] = WithTimeout(Background(), seconds(3));
    auto c = (*a)->DialContext(ctx, t::Target("10.66.0.1:8080"));
    cancel();
    EXPECT_FALSE(c.ok());
  }
  // The server takes the key the client expects: the handshake, sent again every 5 s, gets
  // through.
  s.SetKey(server);
  auto [ctx, cancel] = WithTimeout(Background(), seconds(30));
  auto c = (*a)->DialContext(ctx, t::Target("10.66.0.1:8080"));
  cancel();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  (*c)->Close();
  EXPECT_EQ(Curl(*a, "http://10.66.0.1:8080/hello.txt").out, "hello through the tunnel\n");
  (*a)->Close();
}

TEST(WireGuardPeer, TwoServersWithSplitAllowedIPs) {
  REQUIRE_PEER();
  KeyPair ka, kb, client;
  Server a({.site = 0, .tunnel = 0}), b({.site = 1, .tunnel = 1});
  for (auto [s, k] : {std::pair{&a, &ka}, std::pair{&b, &kb}}) {
    ASSERT_NO_FATAL_FAILURE(s->StartWireGuard(*k, client.pub));
    ASSERT_NO_FATAL_FAILURE(s->StartServices());
  }
  WireGuardOption o = Option(client, ka.pub, "");
  o.PublicKey.clear();
  o.Peers.resize(2);
  o.Peers[0].Server = a.site().ServerVeth();
  o.Peers[0].Port = kWgPort;
  o.Peers[0].PublicKey = B64(ka.pub);
  o.Peers[0].AllowedIPs = {"10.66.0.0/24", "fd66::/64"};
  o.Peers[1].Server = b.site().ServerVeth();
  o.Peers[1].Port = kWgPort;
  o.Peers[1].PublicKey = B64(kb.pub);
  o.Peers[1].AllowedIPs = {"10.67.0.0/24", "fd67::/64"};
  auto w = NewWireGuard(o);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  // Each destination goes to the server whose allowed IPs hold it, over one unconnected socket.
  EXPECT_EQ(Fetch(**w, "10.66.0.1:8080", "/who.txt"), "site 0\n") << a.Log("wireguard-go.log");
  EXPECT_EQ(Fetch(**w, "10.67.0.1:8080", "/who.txt"), "site 1\n") << b.Log("wireguard-go.log");
  EXPECT_EQ(Fetch(**w, "[fd67::1]:8080", "/who.txt"), "site 1\n");
  EXPECT_EQ(Fetch(**w, "[fd66::1]:8080", "/who.txt"), "site 0\n");
  // UDP takes the same split.
  auto pc =
      (*w)->ListenPacketContext(Background(), t::Target("10.67.0.1:7", constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  (*pc)->SetReadDeadline(After(seconds(20)));
  const std::string text = "split";
  ASSERT_FALSE((*pc)
                   ->WriteTo(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                             net::Addr::UDP(*net::AddrPort::Parse("10.67.0.1:7")))
                   .err);
  std::vector<uint8_t> buf(512);
  net::Addr from;
  auto r = (*pc)->ReadFrom(buf, from);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(r.n)), text);
  (*pc)->Close();
  // A destination that no peer's allowed IPs hold goes nowhere.
  EXPECT_TRUE(Fetch(**w, "10.99.0.1:8080", "/who.txt", seconds(2)).starts_with("dial: "));
  EXPECT_NE(a.Show().find("latest handshake"), std::string::npos) << a.Show();
  EXPECT_NE(b.Show().find("latest handshake"), std::string::npos) << b.Show();
  (*w)->Close();
}

TEST(WireGuardPeer, RefreshMovesNewDialsToASecondServer) {
  REQUIRE_PEER();
  // Two servers with the same keys and tunnel addresses; the name wg.test points at the first
  // in a dnsmasq of the test's namespace, whose hosts file SIGHUP re-reads.
  KeyPair server, client;
  Server a({.site = 0, .tunnel = 0}), b({.site = 1, .tunnel = 0});
  for (Server* s : {&a, &b}) {
    ASSERT_NO_FATAL_FAILURE(s->StartWireGuard(server, client.pub));
    ASSERT_NO_FATAL_FAILURE(s->StartServices());
  }
  t::Peer dnsmasq("wg-dnsmasq");
  const std::string hosts = dnsmasq.Dir().Write("hosts", a.site().ServerVeth() + " wg.test\n");
  ASSERT_TRUE(dnsmasq.Start(dns::testing::Dnsmasq(dnsmasq, {"--addn-hosts=" + hosts}, 0)))
      << dnsmasq.Output();
  dns::Config c;
  c.Main = {dns::NameServer{"udp", "127.0.0.1:" + std::to_string(dnsmasq.Port())}};
  const auto saved = resolver::ProxyServerHostResolver();
  resolver::SetProxyServerHostResolver(dns::NewResolver(c).Main);
  WireGuardOption o = Option(client, server.pub, "wg.test");
  o.RefreshServerIPInterval = 5;
  auto w = NewWireGuard(o);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ(Fetch(**w, "10.66.0.1:8080", "/who.txt"), "site 0\n") << a.Log("wireguard-go.log");
  dnsmasq.Dir().Write("hosts", b.site().ServerVeth() + " wg.test\n");
  ASSERT_EQ(::kill(dnsmasq.Pid(), SIGHUP), 0);
  // Once the interval has passed, a dial looks the name up again and moves the tunnel.
  std::string got;
  const TimePoint end = After(seconds(60));
  while ((got = Fetch(**w, "10.66.0.1:8080", "/who.txt", seconds(10))) != "site 1\n" && Now() < end)
    std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(got, "site 1\n") << b.Log("wireguard-go.log");
  EXPECT_EQ(Fetch(**w, "10.66.0.1:8080", "/hello.txt"), "hello through the tunnel\n");
  EXPECT_NE(b.Show().find("latest handshake"), std::string::npos) << b.Show();
  (*w)->Close();
  resolver::SetProxyServerHostResolver(saved);
}

// The real clock run `factor` times faster: the device's timers and key ages see minutes pass
// within seconds. wireguard-go's clock cannot be sped up (its limits are constants), so the
// rekeys here are ours, at our REKEY_AFTER_TIME, answered by the real peer, and our keys reach
// REJECT_AFTER_TIME long before its do.
class FastClock final : public DeviceClock {
 public:
  explicit FastClock(int factor) : factor_(factor) {}
  TimePoint Now() override { return start_ + (torvane::Now() - start_) * factor_; }
  std::chrono::system_clock::time_point Wall() override { return std::chrono::system_clock::now(); }
  bool TicksItself() const override { return true; }

 private:
  const int factor_;
  const TimePoint start_ = torvane::Now();
};

// An upload of 32 MiB arrives whole, by hash: wireguard-go drops part of each burst at its
// socket, and the user-space stack's sender repairs those holes from the server's SACK blocks.
TEST(WireGuardPeer, UploadArrivesWhole) {
  REQUIRE_PEER();
  KeyPair server, client;
  Server s;
  constexpr size_t kSize = 32 << 20;
  const std::string sink = s.Write("sink.py",
                                   "import hashlib, socket, sys\n"
                                   "s = socket.socket()\n"
                                   "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                   "s.bind((sys.argv[1], 9000))\n"
                                   "s.listen(4)\n"
                                   "while True:\n"
                                   "    c, _ = s.accept()\n"
                                   "    h, n = hashlib.sha256(), int(sys.argv[2])\n"
                                   "    while n > 0:\n"
                                   "        d = c.recv(min(n, 1 << 20))\n"
                                   "        if not d:\n"
                                   "            break\n"
                                   "        h.update(d)\n"
                                   "        n -= len(d)\n"
                                   "    c.sendall(h.hexdigest().encode())\n"
                                   "    c.close()\n");
  ASSERT_NO_FATAL_FAILURE(s.StartWireGuard(server, client.pub));
  s.Spawn(Format("python3 %s %s %d", sink, s.site().Tunnel4(), kSize), "sink.log");
  auto a = NewWireGuard(Option(client, server.pub, s.site().ServerVeth()));
  ASSERT_TRUE(a.ok()) << a.error().Text();
  std::vector<uint8_t> body(kSize);
  uint64_t x = 50;
  for (size_t i = 0; i < kSize; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    body[i] = static_cast<uint8_t>(x >> 56);
  }
  std::vector<uint8_t> digest(32);
  EVP_Digest(body.data(), body.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  // The sink may still be starting.
  const auto target = t::Target(Format("%s:9000", s.site().Tunnel4()));
  std::optional<decltype((*a)->DialContext(Background(), target))> c;
  ASSERT_TRUE(t::Eventually([&] {
    auto [ctx, cancel] = WithTimeout(Background(), seconds(10));
    c.emplace((*a)->DialContext(ctx, target));
    cancel();
    return c->ok();
  })) << c->error().Text()
      << "\n"
      << s.Log("sink.log");
  auto& conn = **c;
  conn->SetDeadline(After(seconds(300)));
  const TimePoint start = Now();
  auto w = conn->Write(body);
  ASSERT_FALSE(w.err) << w.err.Text() << " after " << w.n << " bytes";
  std::string answer;
  std::vector<uint8_t> buf(128);
  for (;;) {
    auto r = conn->Read(buf);
    answer.append(buf.begin(), buf.begin() + static_cast<long>(r.n));
    if (r.err) break;
  }
  EXPECT_EQ(answer, t::Hex(digest)) << s.Log("sink.log");
  std::cout << "32 MiB up in " << std::chrono::duration_cast<milliseconds>(Now() - start).count()
            << " ms" << std::endl;
  conn->Close();
  (*a)->Close();
}

TEST(WireGuardPeer, TransferOutlivesRekeyAfterTimeAndKeepAlivesReachTheServer) {
  REQUIRE_PEER();
  KeyPair server, client;
  Server s;
  // 20 MiB read at 512 KiB/s: at least 40 s, 400 s on the device's clock, which rekeys every
  // 120 s of it and drops a session at 180 s.
  constexpr size_t kSize = 20 << 20;
  std::string big(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) big[i] = static_cast<char>(i % 251);
  s.Write("stream.bin", big);
  ASSERT_NO_FATAL_FAILURE(s.StartWireGuard(server, client.pub));
  ASSERT_NO_FATAL_FAILURE(s.StartServices());
  WireGuardOption o = Option(client, server.pub, s.site().ServerVeth());
  o.PersistentKeepalive = 25;  // 2.5 s of real time
  o.DeviceClock = std::make_shared<FastClock>(10);
  auto w = NewWireGuard(o);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  auto [ctx, cancel] = WithTimeout(Background(), seconds(20));
  auto c = (*w)->DialContext(ctx, t::Target("10.66.0.1:8080"));
  cancel();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  const std::string get = "GET /stream.bin HTTP/1.0\r\n\r\n";
  ASSERT_FALSE(
      (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(get.data()), get.size())).err);
  // The handshakes the device completed, told apart by their times.
  std::set<std::string> handshakes;
  auto note_handshake = [&] {
    std::string conf = (*w)->IpcGet();
    auto at = conf.find("last_handshake_time_sec=");
    if (at != std::string::npos) handshakes.insert(conf.substr(at, conf.find('\n', at) - at));
  };
  std::string body;
  std::vector<uint8_t> buf(65536);
  const TimePoint start = Now();
  for (;;) {
    (*c)->SetReadDeadline(After(seconds(30)));
    auto rr = (*c)->Read(buf);
    body.append(buf.begin(), buf.begin() + static_cast<long>(rr.n));
    if (rr.err) {
      EXPECT_TRUE(Is(rr.err, errors::EOF_)) << rr.err.Text();
      break;
    }
    note_handshake();
    const auto due = start + milliseconds(body.size() * 1000 / (512 << 10));
    if (Now() < due) std::this_thread::sleep_for(due - Now());  // pacing, not waiting
  }
  (*c)->Close();
  auto at = body.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(body.size() - at - 4, kSize);
  EXPECT_TRUE(body.compare(at + 4, kSize, big) == 0) << "the stream came back changed";
  // The first handshake and at least two rekeys while the stream went on.
  EXPECT_GE(handshakes.size(), 3u) << s.Log("wireguard-go.log");
  // Idle now: the persistent keep-alives go on reaching the server (a few more receive counts
  // than the connection's close can explain).
  uint64_t last = s.Received();
  int grew = 0;
  ASSERT_TRUE(t::Eventually(
      [&] {
        const uint64_t now = s.Received();
        if (now > last) ++grew;
        last = now;
        std::this_thread::sleep_for(milliseconds(200));
        return grew >= 6;
      },
      seconds(60)))
      << s.Show();
  (*w)->Close();
}

TEST(WireGuardAdapter, ConstructionTexts) {
  KeyPair k;
  auto base = [&] {
    WireGuardOption o;
    o.Name = "wg";
    o.Server = "192.0.2.1";
    o.Port = 51820;
    o.PrivateKey = B64(k.priv);
    o.PublicKey = B64(k.pub);
    o.IP = "10.0.0.2";
    return o;
  };
  struct Case {
    const char* name;
    std::function<void(WireGuardOption&)> edit;
    std::string error;
  } cases[] = {
      {"no address", [](auto& o) { o.IP.clear(); }, "missing local address"},
      {"bad ip", [](auto& o) { o.IP = "10.0.0.300"; }, "ip address parse error: "},
      {"bad ipv6", [](auto& o) { o.IPv6 = "fd00::g"; }, "ipv6 address parse error: "},
      {"reserved of two",
       [](auto& o) {
         o.Reserved = {1, 2};
       },
       "invalid reserved value, required 3 bytes, got 2"},
      {"private key", [](auto& o) { o.PrivateKey = "%%%"; }, "decode private key: "},
      {"public key", [](auto& o) { o.PublicKey = "%%%"; }, "decode peer public key: "},
      {"psk", [](auto& o) { o.PreSharedKey = "%%%"; }, "decode pre shared key: "},
      {"peer public key",
       [&](auto& o) {
         o.Peers.resize(2);
         o.Peers[0].PublicKey = B64(k.pub);
         o.Peers[0].AllowedIPs = {"10.0.0.0/8"};
         o.Peers[1].PublicKey = "%%%";
       },
       "decode public key for peer 1: "},
      {"peer psk",
       [&](auto& o) {
         o.Peers.resize(1);
         o.Peers[0].PublicKey = B64(k.pub);
         o.Peers[0].PreSharedKey = "%";
       },
       "decode pre shared key for peer 0: "},
      {"peer without allowed ips",
       [&](auto& o) {
         o.Peers.resize(1);
         o.Peers[0].PublicKey = B64(k.pub);
       },
       "missing allowed_ips for peer 0"},
      {"peer reserved",
       [&](auto& o) {
         o.Peers.resize(1);
         o.Peers[0].PublicKey = B64(k.pub);
         o.Peers[0].AllowedIPs = {"0.0.0.0/0"};
         o.Peers[0].Reserved = {1, 2, 3, 4};
       },
       "invalid reserved value for peer 0, required 3 bytes, got 4"},
      {"dns",
       [](auto& o) {
         o.RemoteDNSResolve = true;
         o.Dns = {"bogus://x"};
       },
       "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireGuardOption o = base();
    c.edit(o);
    auto a = NewWireGuard(o);
    ASSERT_FALSE(a.ok());
    if (c.error == "?") continue;  // the name-server parser's own text
    if (c.error.back() == ' ') {
      EXPECT_TRUE(a.error().Text().starts_with(c.error)) << a.error().Text();
    } else {
      EXPECT_EQ(a.error().Text(), c.error);
    }
  }
}

TEST(WireGuardAdapter, FirstDialFailures) {
  KeyPair k, server;
  WireGuardOption o;
  o.Name = "wg";
  o.PrivateKey = B64(k.priv);
  o.IP = "10.0.0.2";
  o.Peers.resize(1);
  o.Peers[0].Server = "192.0.2.1";
  o.Peers[0].Port = 51820;
  o.Peers[0].PublicKey = B64(server.pub);
  o.Peers[0].AllowedIPs = {"10.0.0.0/33"};
  // A value the device refuses: remembered, every later dial fails alike.
  auto a = NewWireGuard(o);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  {
    auto text = (*a)->GenIpcConf(Background(), false);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("allowed_ip=10.0.0.0/33\n"), std::string::npos) << *text;
  }
  auto first = (*a)->DialContext(Background(), t::Target("10.0.0.1:80"));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Text(), "setup wireguard: IpcSet line 4: invalid value for allowed_ip");
  auto second = (*a)->DialContext(Background(), t::Target("10.0.0.1:80"));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().SameAs(first.error()));
  (*a)->Close();
  // A server name that does not resolve: not remembered, the next dial resolves again.
  o.Peers[0].AllowedIPs = {"10.0.0.0/8"};
  o.Peers[0].Server = "no-such-server.invalid";
  auto b = NewWireGuard(o);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), seconds(10));
    auto c = (*b)->DialContext(ctx, t::Target("10.0.0.1:80"));
    cancel();
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().Text().starts_with("resolve endpoint domain for peer 0: "))
        << c.error().Text();
  }
  (*b)->Close();
}

TEST(WireGuardAdapter, ConfigurationTexts) {
  KeyPair k, p1, p2;
  auto hex = [](const Key& key) {
    std::string s;
    for (uint8_t b : key) s += Format("%02x", b);
    return s;
  };
  {
    // One implicit peer, IPv6 only, AmneziaWG keys: the lines in their order.
    WireGuardOption o;
    o.Name = "wg";
    o.Server = "192.0.2.1";
    o.Port = 51820;
    o.PrivateKey = B64(k.priv);
    o.PublicKey = B64(p1.pub);
    o.IPv6 = "fd00::2";
    o.PersistentKeepalive = 15;
    o.AmneziaWGOption_.emplace();
    o.AmneziaWGOption_->JC = 3;
    o.AmneziaWGOption_->H1 = "1234";
    auto a = NewWireGuard(o);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    auto text = (*a)->GenIpcConf(Background(), false);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "private_key=" + hex(k.priv) + "\njc=3\nh1=1234\npublic_key=" + hex(p1.pub) +
                         "\nendpoint=192.0.2.1:51820\nallowed_ip=::/0\n"
                         "persistent_keepalive_interval=15\n");
    // Unchanged: the update text is empty.
    auto update = (*a)->GenIpcConf(Background(), true);
    ASSERT_TRUE(update.ok());
    EXPECT_EQ(*update, "");
    (*a)->Close();
  }
  {
    // Two peers: each with its endpoint, keys and allowed IPs; update-only leaves both out.
    WireGuardOption o;
    o.Name = "wg";
    o.PrivateKey = B64(k.priv);
    o.IP = "10.0.0.2/24";
    o.Peers.resize(2);
    o.Peers[0].Server = "192.0.2.1";
    o.Peers[0].Port = 1;
    o.Peers[0].PublicKey = B64(p1.pub);
    o.Peers[0].PreSharedKey = B64(p2.priv);
    o.Peers[0].AllowedIPs = {"10.1.0.0/16", "10.2.0.0/16"};
    o.Peers[1].Server = "2001:db8::1";
    o.Peers[1].Port = 2;
    o.Peers[1].PublicKey = B64(p2.pub);
    o.Peers[1].AllowedIPs = {"0.0.0.0/0"};
    auto a = NewWireGuard(o);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    EXPECT_EQ((*a)->Addr(), ":0");
    auto text = (*a)->GenIpcConf(Background(), false);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "private_key=" + hex(k.priv) + "\npublic_key=" + hex(p1.pub) +
                         "\nendpoint=192.0.2.1:1\npreshared_key=" + hex(p2.priv) +
                         "\nallowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.0/16\npublic_key=" +
                         hex(p2.pub) + "\nendpoint=[2001:db8::1]:2\nallowed_ip=0.0.0.0/0\n");
    EXPECT_EQ(*(*a)->GenIpcConf(Background(), true), "");
    (*a)->Close();
  }
}

}  // namespace
}  // namespace torvane::transport::wireguard::peer_test
