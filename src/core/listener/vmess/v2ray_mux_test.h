#pragma once
// v2ray as the client of our VMess or VLESS server with its multiplexing on: several curls at
// once through its SOCKS inbound (TCP sub-streams), and dig through a UDP forward inbound to a
// dnsmasq (UDP sub-streams); everything on one or a few carrier connections.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/common/runtime/task.h"

#include "core/dns/dnsmasq_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/udp_echo.h"

namespace torvane::listener::testing_mux {

// Ends the tunnel's UDP sessions and waits (10 s at most) until no more tasks run than before
// the test, so that no session of it still runs when the process ends and its statics go.
inline void WaitTasksBackTo(size_t before,
                            const std::shared_ptr<torvane::testing::DirectTunnel>& tunnel) {
  tunnel->CloseSessions();
  const TimePoint until = After(std::chrono::seconds(10));
  while (GetTaskStats().running > before && Now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// outbound: v2ray's outbound object for our server, without its "mux" key (added here).
inline void ExpectV2rayMux(const std::string& outbound,
                           const std::shared_ptr<torvane::testing::DirectTunnel>& tunnel) {
  using torvane::testing::Peer;
  for (const char* tool : {"v2ray", "curl", "dig", "dnsmasq"})
    if (!torvane::testing::HaveProgram(tool))
      TORVANE_SKIP_WITHOUT_PEER() << tool << " is not installed";
  const std::string body(50000, 'm');
  torvane::testing::Server http([&](net::ConnPtr c) {
    torvane::testing::ReadUntil(*c, "\r\n\r\n");
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
    c->Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    c->Close();
  });
  // Up once its TCP listener is: dnsmasq binds that after the UDP socket, and exits when it fails.
  Peer dns("dnsmasq");
  ASSERT_TRUE(dns.Start(dns::testing::Dnsmasq(dns))) << dns.Output();
  const size_t before = tunnel->WaitRecords(0).size();
  const uint16_t udp_port = torvane::testing::UdpPort();
  Peer v2ray("v2ray");
  std::string with_mux = outbound;
  with_mux.insert(with_mux.rfind('}'), R"(,"mux":{"enabled":true,"concurrency":8})");
  ASSERT_TRUE(v2ray.Start([&](uint16_t port) {
    const std::string config = v2ray.Dir().Write(
        "config.json",
        R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
            std::to_string(port) +
            R"(,"protocol":"socks","settings":{"udp":false}},{"listen":"127.0.0.1","port":)" +
            std::to_string(udp_port) +
            R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
            std::to_string(dns.Port()) + R"(,"network":"udp"}}],"outbounds":[)" + with_mux + "]}");
    return std::vector<std::string>{"v2ray", "-config", config};
  })) << v2ray.Output();

  // Several fetches at once: sub-streams side by side on the session.
  std::vector<std::future<torvane::testing::CommandResult>> fetches;
  for (int i = 0; i < 6; ++i)
    fetches.push_back(std::async(std::launch::async, [&] {
      return torvane::testing::Run(
          "curl -sS --max-time 15 --socks5-hostname 127.0.0.1:" + std::to_string(v2ray.Port()) +
          " http://" + http.Address() + "/");
    }));
  for (auto& f : fetches) {
    auto r = f.get();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), body.size());
  }
  // Name lookups over UDP sub-streams, a few in a row.
  for (const char* name : {"a.test", "a.test"}) {
    auto out = torvane::testing::RunOutput("dig +short +time=3 +tries=3 @127.0.0.1 -p " +
                                           std::to_string(udp_port) + " " + name + " A");
    EXPECT_EQ(out, "1.2.3.4\n") << name;
  }
  auto records = tunnel->WaitRecords(before + 7);
  bool saw_udp = false;
  size_t tcp = 0;
  for (size_t i = before; i < records.size(); ++i) {
    saw_udp = saw_udp || records[i].NetWork == constant::NetWork::UDP;
    tcp += records[i].NetWork == constant::NetWork::TCP;
  }
  EXPECT_TRUE(saw_udp);
  EXPECT_GE(tcp, 6u);
  if (::testing::Test::HasFailure()) ADD_FAILURE() << v2ray.Output();
}

// Datagrams through one packet connection of an adapter to two echo servers (one by IPv6 when
// the machine has it), each answer reported from the server that sent it: the encodings that
// carry every datagram's own address.
inline void ExpectUdpToSeveralServers(const constant::PacketConnPtr& pc) {
  torvane::testing::UdpEcho one("one:"), two("two:");
  pc->SetReadDeadline(After(std::chrono::seconds(10)));
  for (int round = 0; round < 3; ++round) {
    for (auto* echo : {&one, &two}) {
      const std::string text = "round " + std::to_string(round) + std::string(round * 700, 'u');
      ASSERT_FALSE(
          pc->WriteTo(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                      net::Addr::UDP(echo->Address()))
              .err);
      uint8_t buf[4096];
      net::Addr from;
      auto r = pc->ReadFrom(buf, from);
      ASSERT_FALSE(r.err) << r.err.Text();
      const std::string want = (echo == &one ? "one:" : "two:") + text;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), want);
      EXPECT_EQ(from.AddrPort(), echo->Address());
    }
  }
  pc->Close();
}

}  // namespace torvane::listener::testing_mux
