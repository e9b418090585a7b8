// The Tailscale adapter against the coordination stand-in of component/tailnet and a
// wireguard-go node ("alpha") in a network namespace this test makes, reached over a veth
// pair: alpha has 100.64.0.200 and fd7a:115c:a1e0::200, advertises 10.77.0.0/24 (10.77.0.1 on
// its loopback) and offers itself as an exit node (203.0.113.7 on its loopback stands for the
// internet); it serves HTTP on port 8080 and a UDP echo on port 7.
#include "core/adapter/outbound/tailscale.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/common/encoding/format.h"
#include "core/component/tailnet/node.h"
#include "core/component/tailnet/standin_test.h"
#include "core/constant/path.h"
#include "core/dns/nameserver.h"
#include "core/dns/resolver.h"
#include "core/log/log.h"
#include "core/transport/wireguard/crypto.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/netns.h"
#include "testing/peer.h"
#include "testing/proxy/target.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::adapter::outbound::tailscale_test {
namespace {

namespace t = torvane::testing;
namespace wg = transport::wireguard;
using tailnet::testing::StandIn;

// Evaluated during static initialisation, before main runs a test. On Linux a new thread takes the
// network namespace of the thread that creates it, so the threads the tests start later share this
// one.
const bool kOwnNetns = t::EnterOwnNetns();

// Returns the first thing that is missing, or an empty string when the peer tests can run.
std::string Unavailable() {
  if (!kOwnNetns) return "needs a network namespace of its own (root)";
  for (const char* p : {"wireguard-go", "wg", "python3", "nsenter", "ip"})
    if (!t::HaveProgram(p)) return std::string("missing ") + p;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  return {};
}

// The do/while makes the macro a single statement that takes a semicolon. The construction test
// does not use it, as it needs no peer.
#define REQUIRE_PEER()                                                                     \
  do {                                                                                     \
    if (std::string why = Unavailable(); !why.empty()) TORVANE_SKIP_WITHOUT_PEER() << why; \
  } while (0)

// A 32-byte key encodes to 44 characters, and EVP_EncodeBlock adds a zero byte, so 45 of the 64
// bytes are used. The returned length leaves the zero out.
std::string B64(const wg::Key& k) {
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, k.data(), static_cast<int>(k.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// The order of the members matters: they are initialised as declared, and pub is computed from
// priv.
struct KeyPair {
  wg::Key priv = wg::NewPrivateKey();
  wg::Key pub = wg::PublicKeyOf(priv);
};

constexpr uint16_t kWgPort = 41641;
const std::string kAlpha4 = "100.64.0.200";
const std::string kAlpha6 = "fd7a:115c:a1e0::200";

// The core's home folder for one test, with the node's key already in "tailscale", so that
// alpha knows the node's public key before the node starts.
class Home {
 public:
  Home() : dir_("ts-home") {
    // The old home is kept for the destructor. Tests declare Home first, so it is destroyed last,
    // after the adapter that uses the folder.
    saved_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(dir_.Path());
    ::mkdir((dir_ / "tailscale").c_str(), 0700);
    // Option leaves StateDir empty, which NewTailscale turns into "tailscale", so the node finds
    // this key. node_ is already initialised here, since members are built before the constructor
    // body.
    dir_.Write("tailscale/node.key", B64(node_.priv) + "\n");
  }
  ~Home() {
    if (!saved_.empty()) constant::Path().SetHomeDir(saved_);
  }
  const KeyPair& Node() const { return node_; }

 private:
  t::TempDir dir_;
  std::string saved_;
  KeyPair node_;
};

// alpha: wireguard-go with its key and the node as its peer, its services, in a namespace.
class Alpha {
 public:
  explicit Alpha(const wg::Key& node_pub) : dir_("ts-alpha") {
    static std::atomic<int> serial{0};
    const int n = serial++;
    // The network namespace does not separate the file system, where wireguard-go keeps a control
    // socket named after the interface, so the name carries the process ID. Process 123456 with
    // serial 0 gives "tsn234560", within Linux's limit of 15 characters.
    iface_ = Format("tsn%d%d", ::getpid() % 100000, n);
    veth_ = Format("tsv%d", n);
    // The child exists only to hold the new namespace open; the other commands enter it by this
    // process ID, which exec does not change.
    holder_ = ::fork();
    if (holder_ == 0) {
      // _exit skips the exit handlers and buffers copied from the test process.
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
      ::execlp("sleep", "sleep", "3600", static_cast<char*>(nullptr));
      ::_exit(1);
    }
    // fork returns before the child has its own namespace. Going on too early would create the
    // veth peer in the test's namespace, because holder_ would still point there.
    EXPECT_TRUE(t::Eventually([&] {
      return t::RunOutput(Format("readlink /proc/%d/ns/net", holder_)) !=
             t::RunOutput("readlink /proc/self/ns/net");
    }));
    // The pair is made in one step with its "s" end already in alpha's namespace; the "c" end
    // stays here as 192.168.211.1.
    Sh(
        Format("ip link add %sc type veth peer name %ss netns %d && ip addr add 192.168.211.1/24 "
               "dev %sc && ip link set %sc up",
               veth_, veth_, holder_, veth_, veth_));
    In(
        Format("ip link set lo up && ip addr add 192.168.211.2/24 dev %ss && ip link set %ss up "
               "&& ip addr add 10.77.0.1/32 dev lo && ip addr add 203.0.113.7/32 dev lo",
               veth_, veth_));
    dir_.Write("hello.txt", "hello from alpha\n");
    // Kept in the foreground so that it stays a job Spawn can record instead of detaching.
    Spawn("env WG_PROCESS_FOREGROUND=1 wireguard-go -f " + iface_, "wireguard-go.log");
    // wg can configure the interface only once wireguard-go has created it, so wait until "wg
    // show" succeeds.
    EXPECT_TRUE(t::Eventually([&] {
      return t::Run(Format("nsenter -t %d -n wg show %s >/dev/null 2>&1", holder_, iface_))
                 .status == 0;
    })) << Log("wireguard-go.log");
    In(
        Format("wg set %s private-key %s listen-port %d peer %s allowed-ips "
               "100.64.0.2/32,fd7a:115c:a1e0::2/128",
               iface_, dir_.Write("key", B64(key_.priv) + "\n"), kWgPort, B64(node_pub)));
    // nodad skips duplicate address detection, so the IPv6 address can be bound at once by the
    // echo service below. An MTU of 1280 is the least IPv6 allows.
    In(
        Format("ip addr add %s/32 dev %s && ip -6 addr add %s/128 nodad dev %s && "
               "ip link set %s mtu 1280 up && ip route add 100.64.0.0/24 dev %s && "
               "ip -6 route add fd7a:115c:a1e0::/64 dev %s",
               kAlpha4, iface_, kAlpha6, iface_, iface_, iface_, iface_));
    // Bound to the IPv6 wildcard, where http.server also accepts IPv4, so one server answers on
    // all of alpha's addresses. It serves the folder holding hello.txt, as Spawn changes into it.
    Spawn("python3 -m http.server --bind :: 8080", "http.log");
    // One socket per family, each bound to its exact address, so an echo comes back from the
    // address the datagram was sent to. The tests check that source.
    Spawn(std::string("python3 -c \"") +
              "import socket,threading\n"
              "def serve(fam, addr):\n"
              "  s = socket.socket(fam, socket.SOCK_DGRAM)\n"
              "  s.bind((addr, 7))\n"
              "  while True:\n"
              "    d, a = s.recvfrom(65535)\n"
              "    s.sendto(d, a)\n"
              "threading.Thread(target=serve, args=(socket.AF_INET6, '" +
              kAlpha6 + "')).start()\nserve(socket.AF_INET, '" + kAlpha4 + "')\n\"",
          "echo.log");
    EXPECT_TRUE(t::Eventually([&] {
      return t::Run(Format("nsenter -t %d -n sh -c 'ss -ltn | grep -q :8080 && ss -lun | "
                           "grep -q %s:7'",
                           holder_, kAlpha4))
                 .status == 0;
    })) << Log("http.log")
        << Log("echo.log");
  }
  ~Alpha() {
    for (pid_t p : pids_) ::kill(p, SIGTERM);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
    // Errors are discarded because the pair may already have gone with alpha's namespace.
    t::Run(Format("ip link del %sc 2>/dev/null", veth_));
  }

  // alpha as the stand-in's map lists it.
  tailnet::control::MapPeer Peer() const {
    tailnet::control::MapPeer p;
    p.Name = "alpha";
    p.Key = B64(key_.pub);
    // The underlay address on the veth pair, where the node sends its encrypted datagrams; the
    // addresses below exist only inside the tunnel.
    p.Endpoint = Format("192.168.211.2:%d", kWgPort);
    p.Addresses = {*net::Prefix::Parse(kAlpha4 + "/32"), *net::Prefix::Parse(kAlpha6 + "/128")};
    // Reached only by a node that accepts routes, which is why the first peer test sets
    // AcceptRoutes.
    p.Routes = {*net::Prefix::Parse("10.77.0.0/24")};
    p.ExitNode = true;
    return p;
  }
  std::string Log(const std::string& name) { return dir_.Read(name); }

 private:
  // A failing command is reported with its output and the set-up goes on, so later failures may
  // follow from the first one logged.
  void Sh(const std::string& cmd) {
    auto r = t::Run(cmd + " 2>&1");
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  }
  // The inner shell makes every part of an "&&" chain run in alpha's namespace. cmd is wrapped in
  // single quotes and so must not contain any.
  void In(const std::string& cmd) { Sh(Format("nsenter -t %d -n sh -c '%s'", holder_, cmd)); }
  // The command's output goes to the log file, so what Run returns is the process ID printed by
  // echo.
  void Spawn(const std::string& cmd, const std::string& log) {
    auto r = t::Run(Format("cd %s && nsenter -t %d -n %s > %s 2>&1 & echo $!", dir_.Path(), holder_,
                           cmd, dir_ / log));
    pids_.push_back(static_cast<pid_t>(std::atoi(r.out.c_str())));
  }

  t::TempDir dir_;
  KeyPair key_;
  std::string iface_, veth_;
  pid_t holder_ = -1;
  std::vector<pid_t> pids_;
};

TailscaleOption Option(const StandIn& standin, const std::string& authKey = "tskey-test") {
  TailscaleOption o;
  o.Name = "ts-test";
  o.Hostname = "core";
  o.AuthKey = authKey;
  o.ControlURL = standin.URL();
  o.UDP = true;
  return o;
}

// GET /hello.txt from hostport through the adapter: the body, or what failed.
std::string Fetch(Tailscale& a, const std::string& hostport, const ContextPtr& ctx = nullptr) {
  ContextPtr c = ctx;
  // Does nothing by default, so a context passed in by the caller is left alone by the cancel()
  // below.
  CancelFunc cancel = [] {};
  if (!c) std::tie(c, cancel) = WithTimeout(Background(), seconds(30));
  auto conn = a.DialContext(c, t::Target(hostport));
  // Called as soon as the dial returns: the connection has to outlive the context it was dialed
  // with, and is limited by its deadline from here on.
  cancel();
  if (!conn.ok()) return "dial: " + conn.error().Text();
  (*conn)->SetDeadline(After(seconds(30)));
  // With HTTP/1.0 the server closes after its reply, so the loop below reads to the end of the
  // stream without a length.
  if ((*conn)->Write(t::Bytes("GET /hello.txt HTTP/1.0\r\n\r\n")).err) return "write failed";
  std::string reply;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = (*conn)->Read(buf);
    // Appended before the error is looked at, as the last read may bring both data and the end of
    // the stream.
    reply.append(buf.begin(), buf.begin() + static_cast<long>(r.n));
    if (r.err) break;
  }
  (*conn)->Close();
  // The body starts 4 characters on, past the blank line. A reply without one is returned whole
  // behind "reply: ", so a failed comparison shows it.
  auto body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "reply: " + reply : reply.substr(body + 4);
}

// Warnings of the adapter, collected while it lives.
class Warnings {
 public:
  // Subscribes on construction, so it must exist before the adapter that is to warn.
  Warnings() : sub_(*log::Subscribe()) {}
  ~Warnings() { log::UnSubscribe(sub_); }
  // Waits for a warning that starts with prefix; the line, or "".
  std::string WaitFor(const std::string& prefix) {
    // The 60 seconds start anew with each event received, and events that do not match are
    // dropped.
    while (auto ev = sub_->RecvUntil(After(seconds(60))))
      if (ev->LogLevel == log::LogLevel::WARNING && ev->Payload.starts_with(prefix))
        return ev->Payload;
    return {};
  }

 private:
  log::Subscription sub_;
};

TEST(TailscaleAdapter, ConstructionAndCloseBeforeUse) {
  Home home;
  StandIn standin;
  TailscaleOption o = Option(standin);
  // Refused by the safe-path check, before any adapter exists.
  o.StateDir = "/etc/ts-outside-home";
  auto refused = NewTailscale(o);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), constant::ErrNotSafePathKind)) << refused.error().Text();

  auto a = NewTailscale(Option(standin));
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ((*a)->Addr(), standin.URL());
  ASSERT_FALSE((*a)->Close());
  EXPECT_EQ(Fetch(**a, kAlpha4 + ":8080"), "dial: tailscale outbound closed");
  EXPECT_EQ(standin.Registrations(), 0);

  TailscaleOption none = Option(standin);
  // Construction accepts an empty control URL and uses "tailscale" as the address; the error
  // appears only when the first dial starts the node.
  none.ControlURL.clear();
  auto b = NewTailscale(none);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->Addr(), "tailscale");
  EXPECT_EQ(Fetch(**b, kAlpha4 + ":8080"),
            "dial: tailnet: no coordination service: control-url is empty");
  (*b)->Close();

  // The preferences asked for at start.
  TailscaleOption p;
  EXPECT_FALSE(BuildTailscaleMaskedPrefs(p));
  p.AcceptRoutes = true;
  p.ExitNode = "auto:any";
  p.ExitNodeAllowLanAccess = true;
  auto m = BuildTailscaleMaskedPrefs(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->RouteAll, true);
  EXPECT_EQ(m->AutoExitNode, "any");
  EXPECT_EQ(m->ExitNodeAllowLANAccess, true);
  EXPECT_FALSE(TailscaleExitNodeNeedsStatus(p));
  // Cases decided from the node's status; the bare "auto:" is among them because nothing follows
  // the prefix.
  for (const char* byStatus : {"alpha", "100.64.0.200", "auto:"}) {
    p.ExitNode = byStatus;
    EXPECT_TRUE(TailscaleExitNodeNeedsStatus(p)) << byStatus;
    // AcceptRoutes is still set from above, so the result holds a value and can be dereferenced,
    // while LAN access waits to be sent with the exit node.
    EXPECT_FALSE(BuildTailscaleMaskedPrefs(p)->ExitNodeAllowLANAccess) << byStatus;
  }
}

TEST(TailscaleAdapter, JoinsAndCarriesTcpUdpAndDns) {
  REQUIRE_PEER();
  Home home;
  // Alpha needs the node's public key now, before the adapter exists; Home made it in advance.
  Alpha alpha(home.Node().pub);
  StandIn standin;
  standin.AddPeer(alpha.Peer());
  TailscaleOption o = Option(standin);
  o.AcceptRoutes = true;
  o.ExitNode = "auto:any";
  auto a = NewTailscale(o);
  ASSERT_TRUE(a.ok()) << a.error().Text();

  // Many first uses at once: one start, all carried.
  std::vector<std::string> bodies(8);
  std::vector<std::thread> firsts;
  // Each thread writes its own element and all are joined before the results are read, so no lock
  // is needed.
  for (size_t i = 0; i < bodies.size(); ++i)
    firsts.emplace_back([&, i] { bodies[i] = Fetch(**a, kAlpha4 + ":8080"); });
  for (auto& th : firsts) th.join();
  for (const std::string& b : bodies)
    EXPECT_EQ(b, "hello from alpha\n") << alpha.Log("wireguard-go.log");
  // Eight dials shared one start, so the node registered once.
  EXPECT_EQ(standin.Registrations(), 1);
  ASSERT_EQ(standin.Nodes().size(), 1u);
  // Shows that the host info hook was in place before the node registered.
  EXPECT_EQ(standin.Nodes()[0].app, "vostrel 1.10.0");
  EXPECT_EQ(standin.Nodes()[0].hostname, "core");

  EXPECT_EQ(Fetch(**a, "[" + kAlpha6 + "]:8080"), "hello from alpha\n");
  EXPECT_EQ(Fetch(**a, "10.77.0.1:8080"), "hello from alpha\n");      // the advertised subnet
  EXPECT_EQ(Fetch(**a, "203.0.113.7:8080"), "hello from alpha\n");    // through the exit node
  EXPECT_EQ(Fetch(**a, "alpha.ts.test:8080"), "hello from alpha\n");  // the node's DNS

  // UDP to alpha's IPv6 address leaves from the node's.
  auto pc = (*a)->ListenPacketContext(Background(),
                                      t::Target("[" + kAlpha6 + "]:7", constant::NetWork::UDP));
  ASSERT_TRUE(pc.ok()) << pc.error().Text();
  // Proves that the local address follows the destination's family; it is also the IPv6 address
  // alpha allows for this peer.
  EXPECT_EQ((*pc)->LocalAddr().AddrPort().Addr().String(), StandIn::Addr6(2));
  const net::Addr to = net::Addr::UDP(*net::AddrPort::Parse("[" + kAlpha6 + "]:7"));
  ASSERT_FALSE((*pc)->WriteTo(t::Bytes("echo over six"), to).err);
  (*pc)->SetReadDeadline(After(seconds(30)));
  std::vector<uint8_t> buf(256);
  net::Addr from;
  auto got = (*pc)->ReadFrom(buf, from);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(got.n)), "echo over six");
  EXPECT_EQ(from.AddrPort().Addr().String(), kAlpha6);
  (*pc)->Close();

  // "tailscale://NAME" name servers reach the node's DNS.
  auto servers = dns::ParseNameServer({"tailscale://ts-test", "ts://nobody"}, false, false);
  ASSERT_TRUE(servers.ok()) << servers.error().Text();
  auto clients = dns::Transform(*servers, nullptr);
  ASSERT_EQ(clients.size(), 2u);
  // Type 1 asks for an A record, and the ID 9 must come back in the answer although the node's DNS
  // is asked without it.
  auto answer = clients[0]->Exchange(Background(), dns::Message::NewQuery("alpha.ts.test.", 1, 9));
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer->Id(), 9);
  auto ips = answer->AnswerAddresses();
  ASSERT_EQ(ips.size(), 1u);
  EXPECT_EQ(ips[0].String(), kAlpha4);
  auto nobody = clients[1]->Exchange(Background(), dns::Message::NewQuery("alpha.ts.test.", 1));
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().Text(), "proxy \"nobody\" does not provide Tailscale DNS");
  // 65534 has no type name, so ExchangeDNS refuses it before asking the node.
  auto odd = clients[0]->Exchange(Background(), dns::Message::NewQuery("alpha.ts.test.", 65534));
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().Text(), "unsupported query type: 65534");
  (*a)->Close();
}

TEST(TailscaleAdapter, WaitsForApprovalThenTakesTheExitNodeByName) {
  REQUIRE_PEER();
  Home home;
  Alpha alpha(home.Node().pub);
  StandIn standin;
  standin.AddPeer(alpha.Peer());
  // No auth key, so the node registers and then waits for Approve.
  TailscaleOption o = Option(standin, "");
  o.ExitNode = "alpha";
  auto a = NewTailscale(o);
  ASSERT_TRUE(a.ok()) << a.error().Text();

  // A dial whose context ends while the node waits for login gives up with it.
  {
    auto [ctx, cancelFn] = WithCancel(Background());
    CancelFunc cancel = cancelFn;
    // Cancels only after the registration is seen, so the dial is caught waiting on a node that
    // has already started.
    std::thread canceller([&] {
      EXPECT_TRUE(t::Eventually([&] { return standin.Registrations() == 1; }));
      cancel();
    });
    // Giving up ends this dial alone: the node was started under the adapter's context and the
    // next dial uses it.
    EXPECT_EQ(Fetch(**a, kAlpha4 + ":8080", ctx), "dial: context canceled");
    canceller.join();
  }
  std::string waited;
  // Runs in its own thread because it blocks until the approval given by the next statement.
  std::thread dial([&] { waited = Fetch(**a, kAlpha4 + ":8080"); });
  standin.Approve("core");
  dial.join();
  EXPECT_EQ(waited, "hello from alpha\n");
  // The exit node by name is applied once the node runs.
  EXPECT_TRUE(t::Eventually([&] {
    // Polled because the watch task applies the exit node on its own, and a dial may succeed
    // before that is done.
    auto st = (*a)->Server()->Client().StatusFull(Background());
    return st.ok() && !st->Peers.empty() && st->Peers[0].ExitNode;
  }));
  EXPECT_EQ(Fetch(**a, "203.0.113.7:8080"), "hello from alpha\n");
  (*a)->Close();
}

TEST(TailscaleAdapter, UnknownExitNodeIsLoggedAndDialsGoOn) {
  REQUIRE_PEER();
  Home home;
  Alpha alpha(home.Node().pub);
  StandIn standin;
  standin.AddPeer(alpha.Peer());
  // Made before the adapter, so the warning cannot be missed.
  Warnings warnings;
  TailscaleOption o = Option(standin);
  o.ExitNode = "nosuch";
  auto a = NewTailscale(o);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(Fetch(**a, kAlpha4 + ":8080"), "hello from alpha\n");
  EXPECT_EQ(warnings.WaitFor("[Tailscale](ts-test)"),
            "[Tailscale](ts-test) set exit node failed: no node found for exit node \"nosuch\"");
  // A second dial after the warning shows that the failed exit node choice did not disturb the
  // running node.
  EXPECT_EQ(Fetch(**a, kAlpha4 + ":8080"), "hello from alpha\n");
  (*a)->Close();
}

}  // namespace
}  // namespace torvane::adapter::outbound::tailscale_test
