/*
 * Runs SetupTunnel against a scripted gateway over a loopback connection, with an in-memory
 * adapter in place of a system one. Each test builds a FakeTunnelGateway first and then a Fixture
 * that dials it, so at scope end the Fixture disconnects the client before the gateway is
 * destroyed. Packets put into the adapter's outgoing channel reach the script as frames, and
 * packets the script frames come out of incoming. Teardown after a successful set-up runs beside
 * the test, so its effects are polled for with a limit.
 */
#include "sslvpn/vpn/tunnel.h"

#include <gtest/gtest.h>

#include <future>

#include "core/common/runtime/chan.h"
#include "sslvpn/base/log.h"
#include "sslvpn/rpc/rpc.h"
#include "sslvpn/vpn/cstp.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/server.h"
#include "testing/wait.h"

namespace torvane::sslvpn::vpn::tunnel_test {
namespace {

using testing::Bytes;

// An adapter in memory: the test injects the packets that "applications" send and reads what
// the tunnel writes.
class FakeTun final : public platform::TunDevice {
 public:
  net::IoResult Read(std::span<uint8_t> p) override {
    // Blocks until the test queues a packet or Close closes the channel; an empty result becomes
    // NetClosing, which releases a reader waiting here.
    auto v = outgoing.Recv();
    if (!v) return {0, errors::NetClosing};
    // A packet longer than the caller's buffer is cut to fit and the rest is lost.
    size_t n = std::min(p.size(), v->size());
    std::copy_n(v->begin(), n, p.begin());
    return {n, {}};
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    // The result of TrySend is ignored and the full size reported, so the tunnel sees a successful
    // write even when the test does not drain the queue.
    incoming.TrySend(std::vector<uint8_t>(p.begin(), p.end()));
    return {p.size(), {}};
  }
  Error Close() override {
    closed = true;
    outgoing.Close();
    return {};
  }
  const std::string& Name() const override { return name; }
  int Index() const override { return 0; }

  std::string name = "KesTun";
  Chan<std::vector<uint8_t>> outgoing{64};
  Chan<std::vector<uint8_t>> incoming{64};
  std::atomic<bool> closed{false};
};

// A gateway that answers CONNECT with head and then runs script on the connection.
class FakeTunnelGateway {
 public:
  using Script = std::function<void(net::Conn&, std::string& pending)>;
  // server_ is declared last, so the head, script and mutex its handler uses exist before it
  // starts and outlive it.
  FakeTunnelGateway(std::string head, Script script)
      : head_(std::move(head)),
        script_(std::move(script)),
        server_([this](net::ConnPtr c) { Serve(std::move(c)); }) {}
  std::string Host() const { return server_.Address(); }
  std::string Request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void Serve(net::ConnPtr c) {
    std::string pending;
    std::string req = testing::ReadUntil(*c, "\r\n\r\n", pending, std::chrono::seconds(5));
    {
      std::lock_guard lock(mu_);
      // Stored before the reply goes out, so once SetupTunnel has returned success, Request()
      // gives the whole request head.
      request_ = req;
    }
    c->Write(Bytes(head_));
    // Whatever was read past the request's blank line is still in pending, so the script must read
    // through pending first or lose those bytes.
    if (script_) script_(*c, pending);
  }
  std::string head_;
  Script script_;
  std::mutex mu_;
  std::string request_;
  testing::Server server_;
};

struct Fixture {
  Client c;
  std::shared_ptr<FakeTun> tun = std::make_shared<FakeTun>();

  explicit Fixture(const std::string& host) {
    base::Setup();
    c.configure_system = false;
    // Captures this, so the Fixture must stay where it was built. asked_mtu keeps the raw value
    // the tunnel passed, while the device falls back to the default for zero or less.
    c.create_tun = [this](const std::string& name, int mtu) -> Result<tun::NativeTunPtr> {
      tun->name = name;
      asked_mtu = mtu;
      return std::make_shared<tun::NativeTun>(tun, mtu <= 0 ? tun::kDefaultMTU : mtu);
    };
    c.gateway.profile.Host = host;
    c.gateway.profile.HostWithPort = host;
    c.gateway.conn =
        testing::Connect(static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1))));
    c.gateway.reader = std::make_shared<auth::BufferedReader>(c.gateway.conn);
    c.gateway.read_timeout = std::chrono::seconds(3);
    c.sess.SessionToken = "TOKEN";
    c.local.Ip4 = "192.168.1.5";
  }
  ~Fixture() { rpc::DisConnect(c); }
  // Stays -1 when the tunnel never asked for an adapter.
  int asked_mtu = -1;
};

// Puts the 8-byte header before a payload, with the length big-endian in bytes 4 and 5 and the
// type in byte 6. A 3000-byte payload (0x0bb8) gives 0x0b 0xb8 and 3008 bytes in all.
std::string Frame(uint8_t type, std::string_view payload) {
  std::string f = {'S',
                   'T',
                   'F',
                   1,
                   static_cast<char>(payload.size() >> 8),
                   static_cast<char>(payload.size() & 0xff),
                   static_cast<char>(type),
                   0};
  return f + std::string(payload);
}

// Returns exactly n bytes, or fewer when a read brings nothing. The 5 s deadline is renewed before
// each read, so it limits a silence and not the whole call; surplus bytes stay in pending.
std::string ReadN(net::Conn& c, std::string& pending, size_t n) {
  while (pending.size() < n) {
    uint8_t buf[4096];
    c.SetReadDeadline(After(std::chrono::seconds(5)));
    auto r = c.Read(buf);
    if (r.n == 0) break;
    pending.append(reinterpret_cast<char*>(buf), r.n);
  }
  std::string out = pending.substr(0, n);
  pending.erase(0, std::min(n, pending.size()));
  return out;
}

const std::string kOkHead =
    "HTTP/1.1 200 CONNECTED\r\nX-CSTP-Address: 10.77.0.9\r\nX-CSTP-Netmask: 255.255.255.0\r\n"
    "X-CSTP-MTU: 1300\r\nX-CSTP-DPD: 30\r\n\r\n";

// A refusal must surface the status line's code and reason in the error, and leave neither a
// connection nor a session behind.
TEST(Tunnel, RefusedTunnelGivesTheStatus) {
  FakeTunnelGateway gw("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", nullptr);
  Fixture f(gw.Host());
  EXPECT_EQ(SetupTunnel(f.c).Text(), "tunnel negotiation failed 503 Service Unavailable");
  EXPECT_EQ(f.c.gateway.conn, nullptr);
  EXPECT_EQ(f.c.sess.CurrentConnSession(), nullptr);
}

TEST(Tunnel, FramesBothWays) {
  std::promise<std::vector<std::string>> seen;
  std::string packet60(60, 'p');
  // 0x45 is the first byte of an IPv4 header without options: version 4, five 32-bit words.
  packet60[0] = 0x45;
  FakeTunnelGateway gw(kOkHead, [&](net::Conn& c, std::string& pending) {
    std::vector<std::string> got;
    // A DPD request, a frame too long for a packet buffer, a disconnect frame, then a packet:
    // only the packet reaches the adapter and the tunnel stays up.
    std::string oversized = Frame(0, std::string(3000, 'x'));
    c.Write(Bytes(Frame(3, "") + oversized + Frame(5, "") + Frame(0, "hello-packet")));
    got.push_back(ReadN(c, pending, 8));   // the DPD answer
    got.push_back(ReadN(c, pending, 68));  // the adapter's 60-byte packet
    seen.set_value(got);
    // Far more than will arrive, so the script stays in this call and keeps its connection open
    // while the test makes its checks.
    ReadN(c, pending, 1 << 20);  // until the client goes away
  });
  Fixture f(gw.Host());
  ASSERT_FALSE(SetupTunnel(f.c));
  EXPECT_EQ(f.asked_mtu, 1300);
  auto req = gw.Request();
  EXPECT_EQ(req.rfind("CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(req.find("Cookie: webvpn=TOKEN\r\n"), std::string::npos);
  EXPECT_NE(req.find("X-CSTP-Local-VPNAddress-IP4: 192.168.1.5\r\n"), std::string::npos);
  EXPECT_NE(req.find("X-DTLS-Master-Secret: fefd"), std::string::npos);

  auto delivered = f.tun->incoming.RecvUntil(After(std::chrono::seconds(20)));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(testing::Text(*delivered), "hello-packet");
  // Sent only after the gateway's packet was delivered. The DPD request came earlier in the same
  // stream, and the script takes the first 8 bytes it reads as the answer to it.
  f.tun->outgoing.Send(std::vector<uint8_t>(packet60.begin(), packet60.end()));

  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto got = fut.get();
  // The explicit length is needed because the header holds zero bytes; without it the string would
  // end after four characters.
  EXPECT_EQ(got[0], std::string("STF\x01\x00\x00\x04\x00", 8));
  ASSERT_EQ(got[1].size(), 68u);
  // The length field is 0x003c, which is 60, and type 0 marks a data packet.
  EXPECT_EQ(got[1].substr(0, 8), std::string("STF\x01\x00\x3c\x00\x00", 8));
  EXPECT_EQ(got[1].substr(8), packet60);
  auto cs = f.c.sess.CurrentConnSession();
  ASSERT_NE(cs, nullptr);
  // The four frames add up to 8 + 3008 + 8 + 20 = 3044 bytes, so passing 3000 proves that the
  // dropped oversized frame was counted too.
  EXPECT_GT(cs->Stat->BytesReceived.load(), 3000u);
  // The gateway can read a frame before the writer has counted it.
  EXPECT_TRUE(testing::Eventually([&] { return cs->Stat->BytesSent.load() == 8u + 68u; }))
      << cs->Stat->BytesSent.load();
}

TEST(Tunnel, GatewayClosingEndsEverything) {
  // The close follows a complete reply head, so set-up itself succeeds and the loss is met by the
  // running tunnel.
  FakeTunnelGateway gw(kOkHead, [](net::Conn& c, std::string&) { c.Close(); });
  Fixture f(gw.Host());
  ASSERT_FALSE(SetupTunnel(f.c));
  EXPECT_TRUE(testing::Eventually([&] { return f.c.sess.CurrentConnSession() == nullptr; },
                                  std::chrono::seconds(5)));
  EXPECT_TRUE(testing::Eventually([&] { return f.tun->closed.load(); }, std::chrono::seconds(5)));
}

TEST(Tunnel, HostileReplyHeadFailsCleanly) {
  // In turn: a header value of 70000 bytes, a header line without a colon, and a first line that
  // is no HTTP status line. Each gets its own gateway and client, so no state carries over.
  for (std::string head :
       {std::string("HTTP/1.1 200 OK\r\nX-CSTP-Address: ") + std::string(70000, 'a') + "\r\n\r\n",
        std::string("HTTP/1.1 200 OK\r\nBad Header Line\r\n\r\n"),
        std::string("garbage\r\n\r\n")}) {
    FakeTunnelGateway gw(head, nullptr);
    Fixture f(gw.Host());
    EXPECT_TRUE(SetupTunnel(f.c)) << head.substr(0, 40);
    EXPECT_EQ(f.c.sess.CurrentConnSession(), nullptr);
    EXPECT_EQ(f.c.gateway.conn, nullptr);
  }
}

}  // namespace
}  // namespace torvane::sslvpn::vpn::tunnel_test
