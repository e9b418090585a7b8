// Brutal pacing: once the two ends of a session have exchanged their rates, each sends at the
// smaller of its own sending rate and the peer's receiving rate. Shown by the time the bytes of
// a stream take to arrive, against a generous lower bound (pacing cannot be beaten; an unpaced
// loopback session moves these bytes in milliseconds).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/transport/mux/client.h"
#include "core/transport/mux/paced.h"
#include "core/transport/mux/service.h"

namespace torvane::transport::mux::brutal_test {
namespace {

using ConnPair = std::pair<net::ConnPtr, net::ConnPtr>;
using Clock = std::chrono::steady_clock;

ConnPair TcpPair() {
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  if (!ln.ok()) return {};
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  auto dialed = net::Dial(Background(), "tcp", (*ln)->Address().String());
  auto acc = accepted.get();
  (*ln)->Close();
  if (!dialed.ok() || !acc.ok()) return {};
  return {*dialed, *acc};
}

constexpr size_t kBytes = 2 << 20;
constexpr uint64_t kMB = 1000 * 1000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
// The least time n bytes can take at rate: the first piece (64 KiB at most) leaves at once.
double Least(size_t n, uint64_t rate) {
  return 0.8 * static_cast<double>(n - 64 * 1024) / static_cast<double>(rate);
}

TEST(Brutal, EachDirectionHeldToTheAgreedRate) {
  struct Case {
    const char* name;
    BrutalSettings client, server;
    uint64_t up, down;  // the rates expected: 0 for unpaced
  } cases[] = {
      // Up: min(4, 100) MB/s; down: min(8, 3) MB/s.
      {"both ends", {true, 4 * kMB, 3 * kMB}, {true, 8 * kMB, 100 * kMB}, 4 * kMB, 3 * kMB},
      // A server without Brutal refuses the exchange: nothing is paced.
      {"server without", {true, 4 * kMB, 3 * kMB}, {false, 0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [x, y] = TcpPair();
    ASSERT_TRUE(x);
    auto uploaded = std::make_shared<std::promise<Clock::time_point>>();
    std::thread server([y = y, uploaded, opts = ServiceOptions{.Brutal = c.server}] {
      ServiceHandler h;
      h.Stream = [uploaded](net::ConnPtr s, const socks5::Addr& dest) {
        std::thread([s, uploaded, up = dest.String() == "up.test:1"] {
          std::vector<uint8_t> buf(kBytes);
          if (up) {
            const bool ok = !net::ReadFull(*s, buf).err;
            uploaded->set_value(ok ? Clock::now() : Clock::time_point{});
          } else {
            s->Write(buf);
          }
          s->Close();
        }).detach();
      };
      h.Packet = [](net::PacketConnPtr p, const socks5::Addr&) { p->Close(); };
      ServeSession(y, opts, h);
    });
    ClientOptions o;
    o.Proto = Protocol::Smux;
    o.Brutal = c.client;
    o.Dial = [x = x](const ContextPtr&) -> Result<net::ConnPtr> { return x; };
    auto client = Client::New(o);

    auto up = client->DialStream(Background(), socks5::ParseAddr("up.test:1"));
    ASSERT_TRUE(up.ok()) << up.error().Text();
    const auto start = Clock::now();
    ASSERT_FALSE((*up)->Write(std::vector<uint8_t>(kBytes, 'u')).err);
    auto f = uploaded->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const double up_s = Seconds(f.get() - start);

    auto down = client->DialStream(Background(), socks5::ParseAddr("down.test:1"));
    ASSERT_TRUE(down.ok()) << down.error().Text();
    ASSERT_FALSE((*down)->Write({}).err);  // the request
    (*down)->SetReadDeadline(After(seconds(20)));
    std::vector<uint8_t> got(kBytes);
    uint8_t first = 0;
    ASSERT_FALSE(net::ReadFull(**down, std::span(&first, 1)).err);
    const auto began = Clock::now();
    ASSERT_FALSE(net::ReadFull(**down, std::span(got).subspan(1)).err);
    const double down_s = Seconds(Clock::now() - began);

    if (c.up) EXPECT_GE(up_s, Least(kBytes, c.up)) << "sent faster than the agreed rate";
    if (c.down) EXPECT_GE(down_s, Least(kBytes, c.down)) << "received faster than agreed";
    std::printf("[ %s ] up %.3f s, down %.3f s for %zu bytes each way\n", c.name, up_s, down_s,
                kBytes);
    (*up)->Close();
    (*down)->Close();
    client->Reset();
    server.join();
  }
}

// A slow pace: a write deadline and Close end a write that waits for its turn.
TEST(Brutal, PacedWriteEndsOnDeadlineAndClose) {
  auto [x, y] = TcpPair();
  ASSERT_TRUE(x);
  auto paced = std::make_shared<PacedConn>(x, 10 * 1024);  // 1 KiB pieces, 100 ms each
  paced->SetWriteDeadline(After(std::chrono::milliseconds(300)));
  auto r = paced->Write(std::vector<uint8_t>(100 * 1024, 'p'));
  EXPECT_TRUE(r.err.Timeout()) << r.err.Text();
  EXPECT_LT(r.n, 10u * 1024);
  paced->SetWriteDeadline(kNoDeadline);
  auto blocked = std::async(std::launch::async,
                            [&] { return paced->Write(std::vector<uint8_t>(100 * 1024, 'q')); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  paced->Close();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(blocked.get().err);
  y->Close();
}

}  // namespace
}  // namespace torvane::transport::mux::brutal_test
