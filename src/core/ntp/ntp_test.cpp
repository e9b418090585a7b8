/*
 * Runs the SNTP exchange and the clock service against servers on loopback: an in-process UDP
 * responder whose replies a test can spoil, and real chronyd processes, one of them running ahead
 * under faketime. Exchange tests mostly go through one helper that opens a socket, queries once
 * and closes it. Service tests start the service, poll the shared offset until it moves, then stop
 * the service with an empty server name. The last test runs its own binary again as a child, and
 * an environment variable selects the child's half of the body.
 */
#include "core/ntp/ntp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/component/dialer/dialer.h"
#include "core/ntp/ntp/sntp.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::ntp::ntp_test {
namespace {

using namespace std::chrono_literals;

// A tiny NTP responder on a loopback port: answers every request with its clock moved by skew,
// and with the header fields a test chooses (a well-behaved server by default).
class Responder {
 public:
  // The defaults form a reply that ParseReply accepts, so a test that changes one field exercises
  // one check.
  struct Reply {
    int leap = 0, mode = 4, stratum = 2;
    bool echo_origin = true;
    bool also_send_forgery = false;  // a bad reply first, then the good one
  };
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket is
  // bound before the constructor returns, so a request sent at once waits in its queue even if the
  // thread has not yet run.
  Responder(std::chrono::nanoseconds skew, Reply reply) : skew_(skew), reply_(reply) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The 100 ms receive timeout brings Serve back to its stop_ check, which keeps the
    // destructor's join short when no request arrives.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread is joined before the descriptor is closed, since Serve could otherwise use a closed
  // or reused descriptor.
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  int Requests() const { return requests_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Covers the receive timeout (-1) as well as datagrams too short to hold a request.
      if (n < 48) continue;
      ++requests_;
      // One reading serves as both receive and transmit time. With a request sent at 0, read at 1
      // ms and answered by 2 ms, a 30 s skew gives ((30.001 - 0) + (30.001 - 0.002)) / 2 = 30 s.
      const auto now = std::chrono::system_clock::now() + skew_;
      auto put = [](uint8_t* p, uint64_t v) {
        for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
      };
      uint8_t out[48] = {};
      // The forgery has a valid header, so only the origin check can reject it. If it were
      // accepted, the offset would be about 3630 s instead of 30 s.
      if (reply_.also_send_forgery) {
        out[0] = (0 << 6) | (4 << 3) | 4;
        out[1] = 1;
        put(out + 24, 12345);  // a guessed origin
        put(out + 32, sntp::ToNtp(now + 3600s));
        put(out + 40, sntp::ToNtp(now + 3600s));
        ::sendto(fd_, out, 48, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      out[0] = static_cast<uint8_t>((reply_.leap << 6) | (4 << 3) | reply_.mode);
      out[1] = static_cast<uint8_t>(reply_.stratum);
      // The client's transmit time, bytes 40 to 47, becomes the reply's origin, bytes 24 to 31.
      // Left out, the origin stays zero and cannot match.
      if (reply_.echo_origin) std::copy(buf + 40, buf + 48, out + 24);
      put(out + 32, sntp::ToNtp(now));
      put(out + 40, sntp::ToNtp(now));
      ::sendto(fd_, out, 48, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::chrono::nanoseconds skew_;
  Reply reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Query skips replies it refuses and keeps reading, so against a server that sends only bad ones
// this takes the whole timeout.
Result<sntp::Response> QueryOnce(uint16_t port, Duration timeout = 2s) {
  const net::AddrPort server(*net::IP::Parse("127.0.0.1"), port);
  auto pc = dialer::ListenPacket(Background(), "udp", "", server);
  if (!pc.ok()) return pc.error();
  auto r = sntp::Query(Background(), **pc, server, timeout);
  (*pc)->Close();
  return r;
}

// A caller whose context ends together with the exchange's own limit frees the connection as
// soon as the call returns; the cancellation that fires at that moment must not reach it.
TEST(SNTP, ACancellationAtTheEndLeavesTheFreedConnectionAlone) {
  // Bound but never read, so no reply comes and the time limit ends each query.
  int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const net::AddrPort server(*net::IP::Parse("127.0.0.1"), ntohs(a.sin_port));
  // Both limits are 5 ms, so the context's callback and the end of Query compete; many rounds give
  // the overlap a chance to occur.
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), 5ms);
    auto pc = dialer::ListenPacket(Background(), "udp", "", server);
    ASSERT_TRUE(pc.ok());
    EXPECT_FALSE(sntp::Query(ctx, **pc, server, 5ms).ok());
    (*pc)->Close();
    cancel();
  }
  close(silent);
}

TEST(SNTP, MeasuresTheOffsetAndIgnoresForgedReplies) {
  Responder good(30s, {.also_send_forgery = true});
  auto r = QueryOnce(good.Port());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_NEAR(std::chrono::duration<double>(r->offset).count(), 30.0, 0.5);
}

TEST(SNTP, RepliesThatDoNotCheckOutAreRefused) {
  // Each entry breaks one rule: the mode, the stratum below and above 1 to 15, the leap indicator,
  // and the echoed origin.
  const Responder::Reply bad[] = {
      {.mode = 3}, {.stratum = 0}, {.stratum = 16}, {.leap = 3}, {.echo_origin = false},
  };
  for (const auto& b : bad) {
    Responder srv(0s, b);
    auto r = QueryOnce(srv.Port(), 300ms);
    EXPECT_FALSE(r.ok()) << b.mode << " " << b.stratum << " " << b.leap;
  }
}

// Both conversions round down, so a trip may lose a nanosecond: 1 ns becomes fraction 4, which
// converts back to 0 ns.
TEST(SNTP, TimestampsRoundTrip) {
  const auto t = std::chrono::system_clock::now();
  const auto back = sntp::FromNtp(sntp::ToNtp(t));
  EXPECT_LT(std::chrono::abs(back - t), 1us);
  EXPECT_FALSE(sntp::ParseReply(std::vector<uint8_t>(47), 0, t, t).ok());
}

TEST(NTPService, CorrectsTheClockWritesOnceAndResetsOnStop) {
  Responder srv(30s, {});
  std::atomic<int> writes{0};
  // Never the real clock: the setter fails as it would without the right to set the time.
  SetSystemClockSetter([&](SystemTime) {
    ++writes;
    return Error::New("operation not permitted");
  });
  // The interval is in minutes, so the single expected write belongs to the first exchange.
  ReCreateNTPService("127.0.0.1:" + std::to_string(srv.Port()), 30, "", nullptr, true);
  ASSERT_TRUE(testing::Eventually([] { return Offset() > 25s; }));
  EXPECT_NEAR(std::chrono::duration<double>(Now() - std::chrono::system_clock::now()).count(), 30.0,
              1.0);
  EXPECT_EQ(writes.load(), 1);
  ReCreateNTPService("", 0, "", nullptr, false);
  EXPECT_FALSE(Running());
  EXPECT_EQ(Offset(), 0ns);
  EXPECT_LT(std::chrono::abs(Now() - std::chrono::system_clock::now()), 100ms);
  // The setter refers to the local counter, so it is removed here, after the service that could
  // call it has stopped.
  SetSystemClockSetter(nullptr);
}

// chronyd serving its own clock on a loopback port (-x: it never touches the system clock),
// under faketime when ahead is not zero.
bool StartChrony(testing::Peer& peer, int ahead_seconds) {
  const std::string dir = peer.Dir().Path();
  return peer.Start(
      [dir, ahead_seconds](uint16_t port) {
        // "local stratum 8" makes chronyd answer as a synchronised server without any upstream,
        // within the range ParseReply accepts. No command port and a pidfile in the peer's own
        // directory let two instances run side by side.
        std::ofstream(dir + "/chrony.conf")
            << "port " << port << "\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\n"
            << "cmdport 0\npidfile " << dir << "/chronyd.pid\n";
        std::vector<std::string> argv;
        // For 30 the command begins "faketime -f +30s chronyd"; a negative number brings its own
        // sign.
        if (ahead_seconds != 0)
          argv = {"faketime", "-f",
                  (ahead_seconds > 0 ? "+" : "") + std::to_string(ahead_seconds) + "s"};
        for (const char* a : {"chronyd", "-x", "-d", "-f"}) argv.emplace_back(a);
        argv.push_back(dir + "/chrony.conf");
        return argv;
      },
      testing::Proto::UDP);
}

TEST(SNTPChrony, OffsetAgainstChronydAndOneAheadOfUs) {
  if (!testing::HaveProgram("chronyd") || !testing::HaveProgram("faketime"))
    TORVANE_SKIP_WITHOUT_PEER() << "chronyd or faketime missing";
  testing::Peer level("chronyd");
  ASSERT_TRUE(StartChrony(level, 0)) << level.Output();
  // Short queries repeat until chronyd has started answering; the offset is then measured by a
  // separate query.
  auto r = testing::Eventually([&] { return QueryOnce(level.Port(), 500ms).ok(); });
  ASSERT_TRUE(r) << level.Output();
  auto same = QueryOnce(level.Port());
  ASSERT_TRUE(same.ok()) << same.error().Text();
  EXPECT_LT(std::chrono::abs(same->offset), 200ms);

  testing::Peer ahead("chronyd-ahead");
  ASSERT_TRUE(StartChrony(ahead, 30)) << ahead.Output();
  ASSERT_TRUE(testing::Eventually([&] { return QueryOnce(ahead.Port(), 500ms).ok(); }));
  auto off = QueryOnce(ahead.Port());
  ASSERT_TRUE(off.ok()) << off.error().Text();
  EXPECT_NEAR(std::chrono::duration<double>(off->offset).count(), 30.0, 1.0);
}

// The service with the real clock setter, in a child of this test that runs without the right to
// set the time (setpriv drops CAP_SYS_TIME from its bounding set): the write fails and is
// logged once, and the corrected clock still follows the server.
TEST(NTPServiceChrony, WriteToSystemWithoutTheRightLogsOnce) {
  if (const char* port = std::getenv("TORVANE_NTP_CHILD_PORT")) {
    std::ifstream status("/proc/self/status");
    std::string line;
    // Starts with all bits set, so an unreadable status file or a missing CapEff line fails the
    // check below instead of passing it.
    uint64_t eff = ~0ull;
    while (std::getline(status, line))
      if (line.rfind("CapEff:", 0) == 0) eff = std::stoull(line.substr(7), nullptr, 16);
    // CAP_SYS_TIME is capability 25: never go on holding it.
    ASSERT_EQ(eff & (1ull << 25), 0u) << "the child still may set the clock";
    ReCreateNTPService(std::string("127.0.0.1:") + port, 30, "", nullptr, true);
    ASSERT_TRUE(testing::Eventually([] { return Offset() > 25s; }));
    ReCreateNTPService("", 0, "", nullptr, false);
    return;
  }
  if (!testing::HaveProgram("chronyd") || !testing::HaveProgram("faketime") ||
      !testing::HaveProgram("setpriv"))
    TORVANE_SKIP_WITHOUT_PEER() << "chronyd, faketime or setpriv missing";
  if (geteuid() != 0) GTEST_SKIP() << "dropping a capability from the bounding set needs root";
  testing::Peer ahead("chronyd-ahead");
  ASSERT_TRUE(StartChrony(ahead, 30)) << ahead.Output();
  ASSERT_TRUE(testing::Eventually([&] { return QueryOnce(ahead.Port(), 500ms).ok(); }));
  // The parent's pid is written into the path because /proc/self/exe would name setpriv by the
  // time it is resolved. The filter limits the child to this test, and 2>&1 brings its log into
  // the captured output.
  const auto child = testing::Run(
      "TORVANE_NTP_CHILD_PORT=" + std::to_string(ahead.Port()) +
      " setpriv --bounding-set=-sys_time --inh-caps=-sys_time /proc/" + std::to_string(getpid()) +
      "/exe --gtest_filter=NTPServiceChrony.WriteToSystemWithoutTheRightLogsOnce 2>&1");
  EXPECT_EQ(child.status, 0) << child.out;
  EXPECT_NE(child.out.find("NTP service start, sync system time is true"), std::string::npos)
      << child.out;
  EXPECT_NE(child.out.find("System clock is behind NTP time by"), std::string::npos) << child.out;
  // Counts every occurrence; stepping one past each match keeps the search from finding it again.
  size_t writes = 0;
  for (size_t at = 0; (at = child.out.find("Write time to system: ", at)) != std::string::npos;
       ++at)
    ++writes;
  EXPECT_EQ(writes, 1u) << child.out;
  EXPECT_EQ(child.out.find("Sync system time success"), std::string::npos) << child.out;
}

}  // namespace
}  // namespace torvane::ntp::ntp_test
