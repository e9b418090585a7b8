// Port hopping as it is deployed: the server listens on one UDP port and an iptables DNAT rule
// sends UDP 20000-20010 to it; the "hysteria2" and "hysteria" adapters, told the whole range and
// a short hop interval, keep one download going while the counters of the range show that
// several of its ports carried the traffic. Runs in the test process's own network namespace,
// so the rules never reach the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "core/adapter/outbound/hysteria.h"
#include "core/adapter/outbound/hysteria2.h"
#include "core/common/net/relay.h"
#include "core/common/net/socket.h"
#include "core/transport/hysteria/wire_server_test.h"
#include "core/transport/hysteria2/server.h"
#include "core/transport/quic/fixture_test.h"
#include "testing/command.h"
#include "testing/netns.h"
#include "testing/peer.h"
#include "testing/proxy/target.h"
#include "testing/server.h"
#include "testing/skip.h"

namespace torvane::adapter::outbound {
namespace {

const bool kOwnNetns = torvane::testing::EnterOwnNetns();

namespace hy2 = transport::hysteria2;
namespace fixture = transport::quic::fixture;
using torvane::testing::Target;

constexpr uint16_t kFirstPort = 20000;
constexpr uint16_t kLastPort = 20010;

uint8_t PatternAt(uint64_t off) { return static_cast<uint8_t>((off * 7) ^ (off >> 11)); }

// An origin that sends the pattern until its client goes away.
void ServePattern(net::ConnPtr c) {
  std::vector<uint8_t> chunk(64 * 1024);
  for (uint64_t off = 0;; off += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = PatternAt(off + i);
    if (c->Write(chunk).err) break;
  }
  c->Close();
}

bool Sh(const std::string& cmd) {
  auto r = torvane::testing::Run(cmd + " 2>&1");
  EXPECT_EQ(r.status, 0) << cmd << ": " << r.out;
  return r.status == 0;
}

// The rules of a deployment (the range to the one port) and, in front of it, a counting rule
// per port of the range.
bool InstallRules(uint16_t server_port) {
  if (!Sh("iptables -t nat -F OUTPUT") || !Sh("iptables -t mangle -F OUTPUT")) return false;
  if (!Sh("iptables -t nat -A OUTPUT -p udp -d 127.0.0.1 --dport " + std::to_string(kFirstPort) +
          ":" + std::to_string(kLastPort) +
          " -j DNAT --to-destination 127.0.0.1:" + std::to_string(server_port)))
    return false;
  for (uint16_t p = kFirstPort; p <= kLastPort; ++p)
    if (!Sh("iptables -t mangle -A OUTPUT -p udp -d 127.0.0.1 --dport " + std::to_string(p)))
      return false;
  return true;
}

// Takes the rules away again when a test ends, pass or fail.
struct RulesCleanup {
  ~RulesCleanup() {
    torvane::testing::Run("iptables -t nat -F OUTPUT 2>&1");
    torvane::testing::Run("iptables -t mangle -F OUTPUT 2>&1");
  }
};

// Packets counted per port of the range, and the DNAT rule's packets (one per new flow: the
// first packet from each fresh socket to each port).
struct Counters {
  std::map<uint16_t, uint64_t> per_port;
  uint64_t dnat = 0;
  size_t PortsHit() const {
    size_t n = 0;
    for (const auto& [p, pkts] : per_port) n += pkts > 0;
    return n;
  }
};

Counters ReadCounters() {
  Counters c;
  std::istringstream mangle(
      torvane::testing::RunOutput("iptables -t mangle -L OUTPUT -v -x -n 2>&1"));
  for (std::string line; std::getline(mangle, line);) {
    auto at = line.find("dpt:");
    if (at == std::string::npos) continue;
    uint64_t pkts = 0;
    std::istringstream(line) >> pkts;
    c.per_port[static_cast<uint16_t>(std::stoi(line.substr(at + 4)))] = pkts;
  }
  std::istringstream nat(torvane::testing::RunOutput("iptables -t nat -L OUTPUT -v -x -n 2>&1"));
  for (std::string line; std::getline(nat, line);)
    if (line.find("DNAT") != std::string::npos) std::istringstream(line) >> c.dnat;
  return c;
}

// Reads the pattern through conn until at least three ports of the range carried packets, at a
// modest pace so that the download spans several hops; every byte is checked.
void DownloadAcrossHops(net::Conn& conn) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  auto next_look = std::chrono::steady_clock::now();
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t off = 0;
  Counters seen;
  while (std::chrono::steady_clock::now() < deadline) {
    // A hop that lost the connection stalls here; a generous limit tells it from load.
    conn.SetReadDeadline(After(std::chrono::seconds(30)));
    auto r = conn.Read(buf);
    for (size_t i = 0; i < r.n; ++i)
      if (buf[i] != PatternAt(off + i)) {
        FAIL() << "the download is corrupt at byte " << off + i;
      }
    off += r.n;
    ASSERT_FALSE(r.err) << "the download stopped after " << off << " bytes, ports hit "
                        << seen.PortsHit() << ": " << r.err.Text();
    if (std::chrono::steady_clock::now() >= next_look) {
      seen = ReadCounters();
      if (seen.PortsHit() >= 3) break;
      next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      // Pacing only: the transfer is to outlast hops, not to measure anything.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_GE(seen.PortsHit(), 3u) << "after " << off << " bytes";
  EXPECT_GE(seen.dnat, 3u);
  EXPECT_GT(off, 0u);
  // The connection still carries data after the hops.
  conn.SetReadDeadline(After(std::chrono::seconds(30)));
  auto r = conn.Read(buf);
  EXPECT_FALSE(r.err) << r.err.Text();
  for (size_t i = 0; i < r.n; ++i) ASSERT_EQ(buf[i], PatternAt(off + i));
}

#define REQUIRE_NETNS_AND_IPTABLES()                                                              \
  do {                                                                                            \
    if (!kOwnNetns) TORVANE_SKIP_WITHOUT_PEER() << "needs a network namespace of its own (root)"; \
    if (!torvane::testing::HaveProgram("iptables"))                                               \
      TORVANE_SKIP_WITHOUT_PEER() << "iptables is not installed";                                 \
  } while (0)

TEST(HysteriaPortHopping, Hysteria2DownloadAcrossADnatRange) {
  REQUIRE_NETNS_AND_IPTABLES();
  torvane::testing::Server origin(ServePattern);
  hy2::ServerConfig sc;
  sc.TLS = fixture::ServerTls({"h3"});
  sc.Authenticate = [](std::string_view pw) -> std::optional<std::string> {
    if (pw == "hop-pass") return "hopper";
    return std::nullopt;
  };
  sc.HandleTCP = [](const std::string&, net::ConnPtr s, const std::string& address,
                    const net::Addr&) {
    auto t = net::Dial(Background(), "tcp", address);
    if (!t.ok()) {
      s->Close();
      return;
    }
    (void)net::Relay(s, *t);
  };
  hy2::Service svc(sc);
  auto pc = fixture::Udp();
  const uint16_t server_port = pc->LocalAddr().AddrPort().Port();
  ASSERT_FALSE(svc.Start(pc));
  RulesCleanup cleanup;
  ASSERT_TRUE(InstallRules(server_port));

  Hysteria2Option o;
  o.Name = "hy2-hop";
  o.Server = "127.0.0.1";
  o.Ports = std::to_string(kFirstPort) + "-" + std::to_string(kLastPort);
  o.HopInterval = "5";  // the shortest the adapter takes
  o.Password = "hop-pass";
  o.SNI = "localhost";
  o.SkipCertVerify = true;
  auto a = NewHysteria2(o);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto conn = (*a)->DialContext(Background(), Target(origin.Address()));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  DownloadAcrossHops(**conn);
  (*conn)->Close();
  (*a)->Close();
  svc.Close();
}

TEST(HysteriaPortHopping, HysteriaDownloadAcrossADnatRange) {
  REQUIRE_NETNS_AND_IPTABLES();
  torvane::testing::Server origin(ServePattern);
  transport::hysteria::testing_wire::WireServer server;
  RulesCleanup cleanup;
  ASSERT_TRUE(InstallRules(server.addr.AddrPort().Port()));

  HysteriaOption o;
  o.Name = "hy-hop";
  o.Server = "127.0.0.1";
  o.Port = kFirstPort;
  o.Ports = std::to_string(kFirstPort) + "-" + std::to_string(kLastPort);
  o.HopInterval = 2;
  o.Up = "100";
  o.Down = "200 Mbps";
  o.AuthString = "secret";
  o.SkipCertVerify = true;
  auto a = NewHysteria(o);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto conn = (*a)->DialContext(Background(), Target(origin.Address()));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  DownloadAcrossHops(**conn);
  (*conn)->Close();
  (*a)->Close();
}

}  // namespace
}  // namespace torvane::adapter::outbound
