// ECN ours to ours: through a relay that marks some of the server's datagrams CE, the client
// counts the marks, the server's controller takes each rise of the CE count as a congestion
// event; a peer that does not count makes the sender stop marking.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "core/transport/quic/fixture_test.h"
#include "core/transport/quic/new_reno.h"
#include "core/transport/quic/udp_batch.h"

namespace torvane::transport::quic::ecn_test {
namespace {

// A UDP relay on loopback between one client and one server that passes each datagram's ECN
// codepoint on, and marks every `ce_every`-th ECT datagram of the server CE.
class MarkingRelay {
 public:
  MarkingRelay(uint16_t server_port, int ce_every) : ce_every_(ce_every) {
    front_ = Bind(front_port_);
    back_ = Bind(back_port_);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server_port);
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    loop_ = std::thread([this] { Run(); });
  }
  ~MarkingRelay() {
    stop_ = true;
    loop_.join();
    ::close(front_);
    ::close(back_);
  }
  net::Addr Addr() const {
    return net::Addr::UDP(net::AddrPort(net::IP::V4(127, 0, 0, 1), front_port_));
  }
  uint64_t Marked() const { return marked_; }

 private:
  static int Bind(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
    return fd;
  }
  // One datagram from fd: its length, sender and TOS byte; -1 when none.
  static ssize_t Recv(int fd, uint8_t* buf, size_t cap, sockaddr_in& from, int& tos) {
    iovec iov{buf, cap};
    alignas(cmsghdr) char ctl[64];
    msghdr h{};
    h.msg_name = &from;
    h.msg_namelen = sizeof from;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = ctl;
    h.msg_controllen = sizeof ctl;
    const ssize_t n = ::recvmsg(fd, &h, MSG_DONTWAIT);
    tos = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); n >= 0 && c; c = CMSG_NXTHDR(&h, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) tos = *CMSG_DATA(c);
    return n;
  }
  static void Send(int fd, const uint8_t* buf, size_t n, const sockaddr_in& to, int tos) {
    iovec iov{const_cast<uint8_t*>(buf), n};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr h{};
    h.msg_name = const_cast<sockaddr_in*>(&to);
    h.msg_namelen = sizeof to;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = ctl;
    h.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_TOS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &tos, sizeof tos);
    (void)::sendmsg(fd, &h, 0);
  }
  void Run() {
    std::vector<uint8_t> buf(65536);
    sockaddr_in client{};
    bool have_client = false;
    uint64_t from_server = 0;
    while (!stop_) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      sockaddr_in from{};
      int tos = 0;
      ssize_t n;
      while ((n = Recv(front_, buf.data(), buf.size(), from, tos)) >= 0) {
        client = from;
        have_client = true;
        Send(back_, buf.data(), static_cast<size_t>(n), server_, tos & 3);
      }
      while ((n = Recv(back_, buf.data(), buf.size(), from, tos)) >= 0) {
        if (!have_client) continue;
        int ecn = tos & 3;
        if (ecn != 0 && ++from_server % ce_every_ == 0) {
          ecn = detail::kEcnCe;
          ++marked_;
        }
        Send(front_, buf.data(), static_cast<size_t>(n), client, ecn);
      }
    }
  }

  const int ce_every_;
  uint16_t front_port_ = 0, back_port_ = 0;
  int front_ = -1, back_ = -1;
  sockaddr_in server_{};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> marked_{0};
  std::thread loop_;
};

// The stack's default controller, counting the congestion events that came without lost
// bytes (the CE rises).
class CountingReno final : public congestion::CongestionControl {
 public:
  using ByteCount = congestion::ByteCount;
  using PacketNumber = congestion::PacketNumber;
  explicit CountingReno(std::atomic<int>& ce) : ce_(ce) {}
  bool CanSend(ByteCount f) override { return r_.CanSend(f); }
  ByteCount GetCongestionWindow() override { return r_.GetCongestionWindow(); }
  bool HasPacingBudget(TimePoint now) override { return r_.HasPacingBudget(now); }
  bool InRecovery() override { return r_.InRecovery(); }
  bool InSlowStart() override { return r_.InSlowStart(); }
  void MaybeExitSlowStart() override { r_.MaybeExitSlowStart(); }
  void OnCongestionEvent(PacketNumber n, ByteCount lost, ByteCount prior) override {
    if (lost == 0) ++ce_;
    r_.OnCongestionEvent(n, lost, prior);
  }
  void OnPacketAcked(PacketNumber n, ByteCount b, ByteCount prior, TimePoint t) override {
    r_.OnPacketAcked(n, b, prior, t);
  }
  void OnPacketSent(TimePoint t, ByteCount f, PacketNumber n, ByteCount b, bool r) override {
    r_.OnPacketSent(t, f, n, b, r);
  }
  void OnRetransmissionTimeout(bool r) override { r_.OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(ByteCount s) override { r_.SetMaxDatagramSize(s); }
  void SetRTTStatsProvider(const congestion::RTTStats* s) override { r_.SetRTTStatsProvider(s); }
  TimePoint TimeUntilSend(ByteCount f) override { return r_.TimeUntilSend(f); }

 private:
  NewReno r_;
  std::atomic<int>& ce_;
};

// Sends n bytes from `from` on a new stream and reads them on `to`.
void Transfer(Connection& from, Connection& to, size_t n) {
  auto s = from.OpenStream();
  ASSERT_TRUE(s.ok());
  auto writer = std::async(std::launch::async, [&] {
    const Bytes chunk(64 << 10, 'z');
    for (size_t left = n; left > 0;) {
      const size_t k = std::min(left, chunk.size());
      if ((*s)->Write(std::span(chunk.data(), k)).err) return;
      left -= k;
    }
    (*s)->CloseWrite();
  });
  auto [ctx, cancel] = WithTimeout(Background(), seconds(60));
  auto peer = to.AcceptStream(ctx);
  cancel();
  ASSERT_TRUE(peer.ok()) << peer.error().Text();
  size_t got = 0;
  uint8_t buf[65536];
  for (;;) {
    auto r = (*peer)->Read(buf);
    got += r.n;
    if (r.err) break;
  }
  writer.wait();
  EXPECT_EQ(got, n);
}

TEST(QuicEcn, CeMarksAreCountedAndSlowTheSender) {
  Config on;
  on.DisableECN = false;
  fixture::Server s(on);
  MarkingRelay relay(s.addr.AddrPort().Port(), 10);
  auto c = fixture::DialTo(relay.Addr(), on, fixture::ClientTls(), false, seconds(30));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto [ctx, cancel] = WithTimeout(Background(), seconds(30));
  auto server = s.ln->Accept(ctx);
  cancel();
  ASSERT_TRUE(server.ok()) << server.error().Text();
  std::atomic<int> ce{0};
  (*server)->SetCongestionControl(std::make_unique<CountingReno>(ce));

  Transfer(**server, **c, 4 << 20);
  EXPECT_GT(relay.Marked(), 0u);
  const ConnectionStats cs = (*c)->Stats(), ss = (*server)->Stats();
  EXPECT_GT(cs.ecn_ce_received, 0u);
  EXPECT_GT(cs.ecn_ect0_received, 0u);
  EXPECT_GT(ss.ecn_ce_acked, 0u);
  EXPECT_TRUE(ss.ecn_capable);
  EXPECT_FALSE(ss.ecn_failed);
  EXPECT_GT(ce.load(), 0);
}

TEST(QuicEcn, MarksStopWhenThePeerDoesNotCount) {
  Config on;
  on.DisableECN = false;
  fixture::Server s;  // ECN off: it acknowledges without counts
  auto [client, server] = fixture::Pair(s, on);
  ASSERT_TRUE(client && server);
  Transfer(*client, *server, 1 << 20);
  const ConnectionStats cs = client->Stats();
  EXPECT_TRUE(cs.ecn_failed);
  EXPECT_FALSE(cs.ecn_capable);
  EXPECT_EQ(server->Stats().ecn_ect0_received, 0u);
}

// The executor's switches reach every endpoint opened afterwards: ECN on for connections whose
// settings leave it at its default, GSO off even where a connection leaves it on.
TEST(QuicEcn, ProcessSwitchesReachNewEndpoints) {
  struct Restore {
    ~Restore() { SetProcessSwitches(false, true); }
  } restore;
  const struct {
    bool disable_gso, disable_ecn, config_gso_off, want_gso_off, want_ecn_off;
  } cases[] = {
      {false, true, false, false, true},    // the defaults
      {true, true, false, true, true},      // quic-disable-gso: true
      {false, false, false, false, false},  // quic-disable-ecn: false
      {false, true, true, true, true},      // a connection's own DisableGSO stays
  };
  for (const auto& c : cases) {
    SetProcessSwitches(c.disable_gso, c.disable_ecn);
    Config cfg;
    cfg.DisableGSO = c.config_gso_off;
    const Config got = WithProcessSwitches(cfg);
    EXPECT_EQ(got.DisableGSO, c.want_gso_off);
    EXPECT_EQ(got.DisableECN, c.want_ecn_off);
  }
  SetProcessSwitches(false, false);
  fixture::Server s;  // default settings on both sides
  auto [client, server] = fixture::Pair(s);
  ASSERT_TRUE(client && server);
  Transfer(*client, *server, 256 << 10);
  EXPECT_GT(server->Stats().ecn_ect0_received, 0u);
  EXPECT_TRUE(client->Stats().ecn_capable);
}

}  // namespace
}  // namespace torvane::transport::quic::ecn_test
