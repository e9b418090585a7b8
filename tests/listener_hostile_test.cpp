// Hostile requests through the mixed port and the core's own tunnel, with rules that send
// "localhost" to REJECT and the rest DIRECT to local origins: names that the rules and the
// resolver would read differently, ports outside 1-65535, and an absolute request target whose
// Host field names another server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/reject.h"
#include "core/adapter/proxy.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/timer.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/mixed/mixed.h"
#include "core/rules/parser.h"
#include "core/tunnel/tunnel.h"
#include "testing/wait.h"

namespace torvane {
namespace {

using namespace std::literals;
using Bytes = std::vector<uint8_t>;

bool WaitFor(const std::function<bool()>& done) { return torvane::testing::Eventually(done); }

// An HTTP origin that answers every request with its own port and the Host field it was sent,
// and counts the connections it accepted.
class Origin {
 public:
  Origin() : listener_(*net::Listen("tcp", "127.0.0.1:0")) {
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c.ok()) return;
        ++accepted_;
        Serve(**c);
      }
    });
  }
  ~Origin() {
    listener_->Close();
    thread_.join();
  }
  uint16_t Port() const { return listener_->Address().AddrPort().Port(); }
  int Accepted() const { return accepted_.load(); }

 private:
  void Serve(net::Conn& c) {
    c.SetReadDeadline(After(5s));
    std::string head;
    uint8_t buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto r = c.Read(buf);
      if (r.err && r.n == 0) break;
      head.append(reinterpret_cast<char*>(buf), r.n);
    }
    std::string host;
    if (size_t at = head.find("\r\nHost: "); at != std::string::npos)
      host = head.substr(at + 8, head.find("\r\n", at + 8) - at - 8);
    std::string body = "origin=" + std::to_string(Port()) + " host=" + host;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
    c.Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
    c.Close();
  }

  net::ListenerPtr listener_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter::inbound::SetAllowedIPs(
        {*net::Prefix::Parse("0.0.0.0/0"), *net::Prefix::Parse("::/0")});
    tunnel_ = std::make_shared<tunnel::Tunnel>();
    tunnel::ProxyMap proxies;
    proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    proxies["REJECT"] = adapter::NewProxy(adapter::outbound::NewReject());
    tunnel_->UpdateProxies(proxies, {});
    tunnel_->UpdateRules(
        {},
        {*rules::ParseRuleLine("DOMAIN,localhost,REJECT"), *rules::ParseRuleLine("MATCH,DIRECT")},
        nullptr, {});
    tunnel_->OnRunning();
    auto l = listener::mixed::New("127.0.0.1:0", tunnel_);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    mixed_ = *l;
  }
  void TearDown() override {
    if (mixed_) mixed_->Close();
  }

  // Sends request on a new connection to the mixed port and gives what comes back until the
  // listener closes it (or 5 s pass).
  std::string Exchange(const Bytes& request) {
    auto c = net::Dial(Background(), "tcp", mixed_->Address());
    if (!c.ok()) return "dial failed";
    (*c)->Write(request);
    (*c)->SetReadDeadline(After(5s));
    std::string out;
    uint8_t buf[4096];
    for (;;) {
      auto r = (*c)->Read(buf);
      out.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
      // A granted SOCKS request with nothing behind it keeps the tunnel open: stop after the
      // whole reply.
      if ((request[0] == 4 && out.size() >= 8) || (request[0] == 5 && out.size() >= 12)) break;
    }
    (*c)->Close();
    return out;
  }
  static Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
  static Bytes Socks5Connect(std::string_view host, uint16_t port) {
    Bytes b = {5, 1, 0, 5, 1, 0, 3, static_cast<uint8_t>(host.size())};
    b.insert(b.end(), host.begin(), host.end());
    b.push_back(static_cast<uint8_t>(port >> 8));
    b.push_back(static_cast<uint8_t>(port));
    return b;
  }
  static Bytes Socks4aConnect(std::string_view host, uint16_t port) {
    Bytes b = {4, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0, 0, 0, 1, 0};
    b.insert(b.end(), host.begin(), host.end());
    b.push_back(0);
    return b;
  }

  std::shared_ptr<tunnel::Tunnel> tunnel_;
  listener::mixed::ListenerPtr mixed_;
};

// "localhost\0.example" once matched MATCH,DIRECT as a whole while the resolver dialled
// localhost, past DOMAIN,localhost,REJECT.
TEST_F(HostileInputTest, NamesThatReadersSplitDifferentlyNeverReachTheOrigin) {
  Origin origin;
  const uint16_t port = origin.Port();
  const std::string p = std::to_string(port);
  struct Case {
    const char* name;
    Bytes request;
    std::string reply_start;
  };
  const std::string socks5_refused = "\x05\x00\x05\x01"s;
  const Case cases[] = {
      {"socks5 NUL after localhost", Socks5Connect("localhost\0.example"sv, port), socks5_refused},
      {"socks5 NUL inside an address", Socks5Connect("127.0.0\0.1x"sv, port), socks5_refused},
      {"socks5 line break", Socks5Connect("localhost\r\n.example"sv, port), socks5_refused},
      {"socks5 empty label", Socks5Connect(".localhost", port), socks5_refused},
      {"socks4a control byte", Socks4aConnect("localhost\x01.example", port), "\x00\x5b"s},
      {"socks4a blank", Socks4aConnect("localhost .example", port), "\x00\x5b"s},
      {"http connect empty label",
       Text("CONNECT ..localhost:" + p + " HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 400 "},
      {"http absolute target with an empty label",
       Text("GET http://a..localhost:" + p + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n"),
       "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    std::string got = Exchange(c.request);
    EXPECT_EQ(got.substr(0, c.reply_start.size()), c.reply_start) << c.name;
  }
  // The rule itself holds for the plain name, and the origin is reachable by its address.
  EXPECT_EQ(Exchange(Socks5Connect("localhost", port)).substr(0, 4), "\x05\x00\x05\x00"s);
  EXPECT_EQ(origin.Accepted(), 0);
  std::string direct = Exchange(Socks5Connect("127.0.0.1", port));
  EXPECT_EQ(direct.substr(0, 4), "\x05\x00\x05\x00"s);
  EXPECT_TRUE(WaitFor([&] { return origin.Accepted() == 1; }));
}

// Port 0 and ports above 65535 are refused at once, never cut down to 16 bits and dialled.
TEST_F(HostileInputTest, PortsOutOfRangeAreRefused) {
  Origin origin;
  const std::string low =
      std::to_string(origin.Port() + 65536);  // would be cut to the origin's port
  for (const std::string& authority :
       {"127.0.0.1:0"s, "127.0.0.1:65536"s, "127.0.0.1:" + low, "localhost:70000"s}) {
    EXPECT_EQ(Exchange(Text("CONNECT " + authority + " HTTP/1.1\r\nHost: x\r\n\r\n")).substr(0, 13),
              "HTTP/1.1 400 ")
        << authority;
    EXPECT_EQ(
        Exchange(Text("GET http://" + authority + "/ HTTP/1.1\r\nHost: x\r\n\r\n")).substr(0, 13),
        "HTTP/1.1 400 ")
        << authority;
  }
  EXPECT_EQ(Exchange(Socks5Connect("127.0.0.1", 0)).substr(0, 4), "\x05\x00\x05\x01"s);
  EXPECT_EQ(Exchange(Socks4aConnect("127.0.0.1", 0)).substr(0, 2), "\x00\x5b"s);
  EXPECT_EQ(origin.Accepted(), 0);
}

// The absolute request target names the server; the Host field sent on is rewritten to it.
TEST_F(HostileInputTest, AbsoluteTargetWinsOverHost) {
  Origin target, other;
  const std::string t = "127.0.0.1:" + std::to_string(target.Port());
  const std::string o = "127.0.0.1:" + std::to_string(other.Port());
  std::string got = Exchange(
      Text("GET http://" + t + "/x HTTP/1.1\r\nHost: " + o + "\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(got.find("\r\n\r\norigin=" + std::to_string(target.Port()) + " host=" + t),
            std::string::npos)
      << got;
  EXPECT_EQ(other.Accepted(), 0);
}

// A client that offers no method the listener can use is told 0xFF and closed.
TEST_F(HostileInputTest, NoAcceptableSocks5Method) {
  EXPECT_EQ(Exchange({5, 1, 0x80}), "\x05\xff"s);
  EXPECT_EQ(Exchange({5, 0}), "\x05\xff"s);
}

}  // namespace
}  // namespace torvane
