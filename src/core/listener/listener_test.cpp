#include "core/listener/listener.h"

#include <gtest/gtest.h>

#include "core/common/encoding/yaml/yaml.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/forward/forward.h"
#include "core/listener/http_peers_test.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/inner/inner.h"
#include "core/log/log.h"

namespace torvane::listener::listener_test {
namespace {

// Collects the log lines published while it lives.
class LogLines {
 public:
  LogLines() : sub_(*log::Subscribe()) {}
  ~LogLines() { log::UnSubscribe(sub_); }
  // The lines so far that contain text (after a short grace for the dispatcher).
  int Count(std::string_view text) {
    log::Debugln("log-lines-marker");
    for (;;) {
      auto e = sub_->RecvUntil(Now() + std::chrono::seconds(2));
      if (!e) break;
      if (e->Payload == "log-lines-marker") break;
      lines_.push_back(e->Payload);
    }
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  log::Subscription sub_;
  std::vector<std::string> lines_;
};

TEST(ListenerSet, GenAddrAndPortIsZero) {
  EXPECT_EQ(GenAddr("192.168.1.2", 7890, false), "127.0.0.1:7890");
  EXPECT_EQ(GenAddr("*", 7890, true), ":7890");
  EXPECT_EQ(GenAddr("192.168.1.2", 7890, true), "192.168.1.2:7890");
  for (auto [addr, zero] :
       {std::pair{"127.0.0.1:0", true}, {"127.0.0.1:", true}, {"bad", true}, {":1", false}}) {
    EXPECT_EQ(PortIsZero(addr), zero) << addr;
  }
}

TEST(ListenerSet, ReCreateKeepsReplacesAndCloses) {
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("0.0.0.0/0")});
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  LogLines logs;
  uint16_t port = testing::ReservePort();
  ReCreateMixed(port, tunnel);
  ReCreateMixed(port, tunnel);  // unchanged: the same socket keeps running
  EXPECT_EQ(GetPorts().MixedPort, port);
  EXPECT_EQ(logs.Count("Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(port)),
            1);
  auto c = testing::Connect(port);
  ASSERT_TRUE(c);

  uint16_t other = testing::ReservePort();
  ReCreateMixed(other, tunnel);
  EXPECT_EQ(GetPorts().MixedPort, other);
  EXPECT_FALSE(testing::Connect(port));  // the old port is closed
  EXPECT_EQ(logs.Count("Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(other)),
            1);

  Json ports = GetPorts().ToJson();
  EXPECT_EQ(ports["mixed-port"], other);
  EXPECT_EQ(ports["port"], 0);
  EXPECT_EQ(ports["ss-config"], "");

  ReCreateMixed(0, tunnel);
  EXPECT_EQ(GetPorts().MixedPort, 0);
  EXPECT_FALSE(testing::Connect(other));

  // A taken port: the failure is logged once and the kind stays absent.
  auto holder = *net::Listen("tcp", "127.0.0.1:0");
  ReCreateHTTP(holder->Address().AddrPort().Port(), tunnel);
  EXPECT_EQ(logs.Count("Start HTTP server error: "), 1);
  EXPECT_EQ(GetPorts().Port, 0);
  holder->Close();
}

yaml::Node Entry(std::string_view text) { return *yaml::Parse(text); }

TEST(ListenerSet, ParseListenerErrors) {
  EXPECT_EQ(ParseListener(Entry("type: 5\nname: a\n")).error().Text(), "missing type");
  EXPECT_EQ(ParseListener(Entry("name: a\n")).error().Text(), "missing type");
  EXPECT_EQ(ParseListener(Entry("type: Mixed\nname: a\n")).error().Text(),
            "unsupport proxy type: Mixed");
  EXPECT_FALSE(ParseListener(Entry("type: mixed\nname: a\nlisten: example.com\n")).ok());
  auto l = ParseListener(Entry("type: mixed\nname: a\nport: 7892-7890\n"));
  ASSERT_TRUE(l.ok()) << l.error().Text();
  EXPECT_EQ((*l)->RawAddress(), "0.0.0.0:7890,0.0.0.0:7891,0.0.0.0:7892");
  EXPECT_EQ((*l)->Name(), "a");
}

TEST(ListenerSet, NamedListenersKeepAndRename) {
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  LogLines logs;
  uint16_t port = testing::ReservePort();
  std::string entry =
      "type: socks\nlisten: 127.0.0.1\nport: " + std::to_string(port) + "\nusers: []\nname: ";
  PatchInboundListeners({{"in", *ParseListener(Entry(entry + "in"))}}, tunnel, true);
  // A socks entry replaced by an equal one keeps running: one success line in all.
  PatchInboundListeners({{"in", *ParseListener(Entry(entry + "in"))}}, tunnel, true);
  EXPECT_EQ(logs.Count("SOCKS[in] proxy listening at: 127.0.0.1:" + std::to_string(port)), 1);
  // Renamed on the same port: the old one goes first, so the new one can bind.
  PatchInboundListeners({{"renamed", *ParseListener(Entry(entry + "renamed"))}}, tunnel, true);
  EXPECT_EQ(logs.Count("listen err"), 0);
  auto running = InboundListeners();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running.begin()->first, "renamed");
  EXPECT_TRUE(testing::Connect(port));
  PatchInboundListeners({}, tunnel, true);
  EXPECT_TRUE(InboundListeners().empty());
  EXPECT_FALSE(testing::Connect(port));
}

TEST(ListenerSet, Forwards) {
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  LogLines logs;
  testing::OriginServer origin([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nf");
  });
  uint16_t port = testing::ReservePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::string target = "127.0.0.1:" + std::to_string(origin.Port());
  PatchTunnel({{{"tcp", "udp"}, addr, target, ""}}, tunnel);
  EXPECT_EQ(logs.Count("Tunnel(tcp/" + target + ") proxy  listening at: " + addr), 1);
  EXPECT_EQ(logs.Count("Tunnel(udp/" + target + ") proxy  listening at: " + addr), 1);
  auto c = testing::Connect(port);
  c->Write(testing::Bytes("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(testing::ReadAll(*c).back(), 'f');
  // Changing only the proxy closes the old forward before the new one takes the address.
  PatchTunnel({{{"tcp"}, addr, target, "p/1"}}, tunnel);
  EXPECT_EQ(logs.Count("Start tunnel"), 0);
  c = testing::Connect(port);
  c->Write(testing::Bytes("GET / HTTP/1.1\r\n\r\n"));
  testing::ReadAll(*c);
  auto records = tunnel->WaitRecords(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Type, constant::Type::TUNNEL);
  EXPECT_EQ(records[0].SpecialProxy, "");
  EXPECT_EQ(records[1].SpecialProxy, "p/1");
  PatchTunnel({}, tunnel);
  EXPECT_FALSE(testing::Connect(port));
}

TEST(ListenerSet, ForwardAndInnerErrors) {
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  uint16_t port = testing::ReservePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto bad = forward::New(addr, "no-port", "", tunnel);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "invalid target address no-port");
  EXPECT_TRUE(net::Listen("tcp", addr).ok());  // the address was freed again

  EXPECT_EQ(inner::HandleTcp(nullptr, "a:1", "").error().Text(), "tunnel uninitialized");
  EXPECT_FALSE(inner::HandleTcp(tunnel, "no-port", "").ok());
  testing::OriginServer origin([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\ni");
  });
  auto c = inner::HandleTcp(tunnel, "127.0.0.1:" + std::to_string(origin.Port()), "DIRECT");
  ASSERT_TRUE(c.ok());
  (*c)->Write(testing::Bytes("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(testing::ReadAll(**c).back(), 'i');
  auto records = tunnel->WaitRecords(1);
  EXPECT_EQ(records[0].Type, constant::Type::INNER);
  EXPECT_EQ(records[0].Process, "vostrel");
  EXPECT_EQ(records[0].SpecialProxy, "DIRECT");
}

}  // namespace
}  // namespace torvane::listener::listener_test
