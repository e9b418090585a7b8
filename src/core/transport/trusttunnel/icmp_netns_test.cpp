// Echo requests end to end, in network namespaces: our client's ListenICMP to our service over
// HTTP/2 and HTTP/3, the service handing each request to an echo handler that sends it with a
// ping socket (as the TUN side does), toward an address that lives only in a second namespace
// reached over a veth pair; the replies come back with their identifier and sequence.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/common/encoding/format.h"
#include "core/common/net/socket.h"
#include "core/component/tls/server.h"
#include "core/component/tls/testpki_test.h"
#include "core/component/tls/tls_client.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/trusttunnel/client.h"
#include "core/transport/trusttunnel/service.h"
#include "testing/command.h"
#include "testing/netns.h"
#include "testing/peer.h"
#include "testing/pem.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::transport::trusttunnel::icmp_netns_test {
namespace {

namespace t = torvane::testing;
using namespace std::chrono_literals;

const bool kOwnNetns = t::EnterOwnNetns();

std::string Unavailable() {
  if (!kOwnNetns) return "needs a network namespace of its own (root)";
  for (const char* p : {"ip", "nsenter", "sleep"})
    if (!t::HaveProgram(p)) return std::string("missing ") + p;
  return {};
}

// The far side: a second namespace (held by a sleeping child) joined to ours by a veth pair,
// 192.168.213.1 here and 192.168.213.2 there; its kernel answers echo requests.
class FarNamespace {
 public:
  FarNamespace() {
    veth_ = Format("ttp%d", ::getpid() % 100000);
    holder_ = ::fork();
    if (holder_ == 0) {
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
      ::execlp("sleep", "sleep", "3600", static_cast<char*>(nullptr));
      ::_exit(1);
    }
    EXPECT_TRUE(t::Eventually(
        [&] {
          return t::RunOutput(Format("readlink /proc/%d/ns/net", holder_)) !=
                 t::RunOutput("readlink /proc/self/ns/net");
        },
        30s));
    Sh(
        Format("ip link add %sa type veth peer name %sb netns %d && "
               "ip addr add 192.168.213.1/24 dev %sa && ip link set %sa up",
               veth_, veth_, holder_, veth_, veth_));
    Sh(
        Format("nsenter -t %d -n sh -c 'ip link set lo up && "
               "ip addr add 192.168.213.2/24 dev %sb && ip link set %sb up'",
               holder_, veth_, veth_));
  }
  ~FarNamespace() {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
    t::Run(Format("ip link del %sa 2>/dev/null", veth_));
  }
  static void Sh(const std::string& cmd) {
    auto r = t::Run(cmd + " 2>&1");
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  }

 private:
  pid_t holder_ = -1;
  std::string veth_;
};

// Sends every request of the stream with an unprivileged ping socket and writes each reply
// back. The kernel puts the socket's own identifier into what it sends, so replies are matched
// by sequence number and given the identifier of their request again.
class PingSocketHandler final : public ICMPHandler {
 public:
  void NewICMPConnection(const ContextPtr&, std::shared_ptr<IcmpConn> conn,
                         const Metadata&) override {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
      failures_++;
      return;
    }
    std::mutex mu;
    std::map<uint16_t, uint16_t> ids;  // sequence to the request's identifier
    std::atomic<bool> done{false};
    std::thread replies([&] {
      uint8_t buf[2048];
      while (!done.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 8) continue;
        const uint16_t seq = static_cast<uint16_t>(buf[6] << 8 | buf[7]);
        uint16_t id = 0;
        {
          std::lock_guard lk(mu);
          auto it = ids.find(seq);
          if (it == ids.end()) continue;
          id = it->second;
        }
        const net::IP source =
            net::IP::V4(std::span<const uint8_t, 4>(reinterpret_cast<uint8_t*>(&from.sin_addr), 4));
        PingReply r{id, source, buf[0], buf[1], seq};
        if (conn->WritePingResponse(r)) break;
      }
    });
    for (;;) {
      auto req = conn->ReadPingRequest();
      if (!req.ok()) break;
      if (!req->destination.Is4()) continue;
      std::vector<uint8_t> msg(8 + req->data_size, 0x5a);
      msg[0] = ICMP_ECHO;
      msg[1] = 0;
      msg[2] = msg[3] = 0;  // the kernel fills in the checksum and the identifier
      msg[4] = static_cast<uint8_t>(req->id >> 8);
      msg[5] = static_cast<uint8_t>(req->id);
      msg[6] = static_cast<uint8_t>(req->seq >> 8);
      msg[7] = static_cast<uint8_t>(req->seq);
      if (req->ttl != 0) {
        int ttl = req->ttl;
        ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
      }
      {
        std::lock_guard lk(mu);
        ids[req->seq] = req->id;
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      const auto b = req->destination.As4();
      std::memcpy(&to.sin_addr, b.data(), 4);
      if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        failures_++;
      else
        sent_++;
    }
    done = true;
    replies.join();
    ::close(fd);
  }
  int Sent() const { return sent_.load(); }
  int Failures() const { return failures_.load(); }

 private:
  std::atomic<int> sent_{0}, failures_{0};
};

const tls::testpki::Issued& Leaf() { return tls::testpki::SharedLeaf(); }

std::shared_ptr<const tls::ServerConfig> ServerTLS(std::vector<std::string> alpn) {
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->chain = {t::CertDer(Leaf().cert)};
  cfg->key = t::PrivateKeyOf(Leaf().key);
  cfg->next_protos = std::move(alpn);
  return cfg;
}

// Pings 192.168.213.2 three times through the client and checks each reply.
void ExpectPings(Client& client, uint16_t id) {
  auto icmp = client.ListenICMP();
  icmp->Stream()->SetReadDeadline(After(30s));
  const net::IP far = net::IP::V4(192, 168, 213, 2);
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    ASSERT_FALSE(icmp->WritePing({id, far, seq, 64, 56}));
    auto reply = icmp->ReadPing();
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
    EXPECT_EQ(reply->id, id);
    EXPECT_EQ(reply->seq, seq);
    EXPECT_EQ(reply->source, far);
    EXPECT_EQ(reply->type, ICMP_ECHOREPLY);
  }
  icmp->Close();
}

TEST(TrustTunnelICMP, PingsReachASecondNamespace) {
  if (std::string why = Unavailable(); !why.empty()) TORVANE_SKIP_WITHOUT_PEER() << why;
  // Ping sockets are for the groups of this range, none in a new namespace.
  std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
  FarNamespace far;
  auto icmp = std::make_shared<PingSocketHandler>();
  auto service = std::make_shared<Service>(
      ServiceOptions{Background(), UserMap{{"alice", "secret"}}, nullptr, icmp});
  ClientOptions base;
  base.Username = "alice";
  base.Password = "secret";

  // HTTP/2 over TLS.
  t::Server h2([service, cfg = ServerTLS({"h2"})](net::ConnPtr raw) {
    auto s = tls::Server(Background(), raw, cfg);
    if (s.ok()) service->ServeConn(*s);
  });
  ClientOptions o2 = base;
  const std::string addr = h2.Address();
  o2.Dial = [addr](const ContextPtr& ctx) { return net::Dial(ctx, "tcp", addr); };
  o2.TLS = std::make_shared<tls::TLSClientOptions>();
  o2.TLS->InsecureSkipVerify = true;
  auto c2 = Client::New(Background(), o2);
  ASSERT_TRUE(c2.ok()) << c2.error().Text();
  ExpectPings(**c2, 0x1d2e);
  (*c2)->Close();

  // HTTP/3 over QUIC.
  auto pc = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc.ok());
  auto ln = transport::quic::Listen(*pc, ServerTLS({"h3"}), ServerQUICConfig(), true);
  ASSERT_TRUE(ln.ok()) << ln.error().Text();
  const net::Addr to = (*ln)->Addr();
  ASSERT_FALSE(service->ServeQUIC(*ln));
  ClientOptions o3 = base;
  o3.QUIC = true;
  o3.TLS = std::make_shared<tls::TLSClientOptions>();
  o3.TLS->ServerName = "localhost";
  o3.TLS->InsecureSkipVerify = true;
  o3.DialQUIC = [to](const ContextPtr& ctx, const transport::quic::Config& config,
                     const tls::TLSClientConfigPtr& tc) -> Result<transport::quic::ConnectionPtr> {
    auto qc = tls::QUICClientConfig(ctx, tc);
    if (!qc.ok()) return qc.error();
    auto p = net::ListenPacket("udp", "127.0.0.1:0");
    if (!p.ok()) return p.error();
    return transport::quic::Dial(ctx, *p, to, *qc, config, true);
  };
  auto c3 = Client::New(Background(), o3);
  ASSERT_TRUE(c3.ok()) << c3.error().Text();
  ExpectPings(**c3, 0x3f40);
  (*c3)->Close();

  EXPECT_EQ(icmp->Failures(), 0);
  EXPECT_EQ(icmp->Sent(), 6);
  service->Close();
}

}  // namespace
}  // namespace torvane::transport::trusttunnel::icmp_netns_test
