/*
 * Runs the client pool against a Snell version 4 server in the same process and judges reuse by
 * two counts: how often the factory dialled, and how many server connections ended. A request must
 * be read through to end of stream before Close, because only then does the pool take the
 * connection back. A test that stops early or waits too long therefore shows up as a second dial
 * and an ended server loop.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/transport/snell/snell.h"
#include "testing/bytes.h"
#include "testing/server.h"
#include "testing/wait.h"

namespace torvane::transport::snell::pool_test {
namespace {

using torvane::testing::Bytes;

const std::string kPsk = "pool-psk";

// Serves reused requests: each header gets the reply byte, `answer` and the end marker, then
// the client's marker is awaited. Counts connections and the ones that ended.
struct ReuseServer {
  explicit ReuseServer(size_t answer_size = 4, bool end_marker = true)
      : answer(answer_size, 'r'),
        end(end_marker),
        server([this](net::ConnPtr c) { Serve(std::move(c)); }) {}

  void Serve(net::ConnPtr c) {
    ++accepted;
    auto s = ServerStreamConn(c, Bytes(kPsk), 4);
    for (;;) {
      // The longest request is 3 + 1 + 255 + 2 = 261 bytes, so one read takes a whole header.
      uint8_t header[300];
      auto r = s->Read(header);
      if (r.err) break;
      std::vector<uint8_t> out{0};
      out.insert(out.end(), answer.begin(), answer.end());
      if (s->Write(out).err) break;
      if (end && s->WriteMarker()) break;
      r = s->Read(header);
      // Anything but the client's marker, including the end of the stream, finishes this
      // connection and is counted in ended.
      if (!Is(r.err, ErrZeroChunk())) break;
    }
    ++ended;
    c->Close();
  }

  std::string answer;
  bool end;
  std::atomic<int> accepted{0}, ended{0};
  // Declared last, so it is built after the fields Serve uses and destroyed before them.
  torvane::testing::Server server;
};

// The factory keeps dials by reference, so the counter must outlive the pool; the address is
// copied.
std::shared_ptr<Pool> PoolFor(ReuseServer& s, std::atomic<int>& dials,
                              Duration age = kPoolMaxAge) {
  const std::string addr = s.server.Address();
  return NewPool(
      [addr, &dials](const ContextPtr& ctx) -> Result<SnellPtr> {
        ++dials;
        auto c = net::Dial(ctx, "tcp", addr);
        if (!c.ok()) return c.error();
        return ClientStreamConn(*c, Bytes(kPsk), 4);
      },
      age);
}

// One request on a pooled connection, read to its end.
void Request(const net::ConnPtr& c, size_t answer) {
  auto& pc = static_cast<PoolConn&>(*c);
  ASSERT_FALSE(WriteHeaderWithReuse(pc.Conn(), "h.test", 80, 4, true));
  // The first read consumes the reply byte, so only answer bytes land here.
  std::vector<uint8_t> got(answer);
  ASSERT_FALSE(net::ReadFull(*c, got).err);
  // One more read is needed to meet the server's marker; without it Close would close the
  // connection instead of pooling it.
  uint8_t more[1];
  EXPECT_TRUE(Is(c->Read(more).err, errors::EOF_));
}

TEST(SnellPool, KeepsTenIdleAndReusesThem) {
  ReuseServer server;
  std::atomic<int> dials{0};
  auto pool = PoolFor(server, dials);
  std::vector<net::ConnPtr> conns;
  // All eleven stay held in conns, so no Get finds an idle connection and the factory runs 11
  // times.
  for (int i = 0; i < 11; ++i) {
    auto c = pool->Get();
    ASSERT_TRUE(c.ok());
    Request(*c, 4);
    conns.push_back(*c);
  }
  for (auto& c : conns) EXPECT_FALSE(c->Close());
  // The destructors call Close again, which does nothing the second time.
  conns.clear();
  // The eleventh went past a full pool: closed.
  EXPECT_TRUE(torvane::testing::Eventually([&] { return server.ended == 1; }));
  for (int i = 0; i < 10; ++i) {
    auto c = pool->Get();
    ASSERT_TRUE(c.ok());
    Request(*c, 4);
    conns.push_back(*c);
  }
  // The ten later requests dialled nothing: the count is still the 11 of the first loop.
  EXPECT_EQ(dials.load(), 11);
  EXPECT_EQ(server.accepted.load(), 11);
}

TEST(SnellPool, OldConnectionsAreNotHandedOut) {
  ReuseServer server;
  std::atomic<int> dials{0};
  auto pool = PoolFor(server, dials, std::chrono::milliseconds(300));
  auto c = pool->Get();
  ASSERT_TRUE(c.ok());
  Request(*c, 4);
  (*c)->Close();
  // 500 ms idle is past the 300 ms limit, so the next Get closes this connection and dials a
  // second one.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto next = pool->Get();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(dials.load(), 2);
  EXPECT_TRUE(torvane::testing::Eventually([&] { return server.ended == 1; }));
  Request(*next, 4);
}

// A connection closed before the server's end of the download is not reused: its remaining
// bytes would be read as the next request's reply.
TEST(SnellPool, ClosedMidDownloadIsNotReused) {
  ReuseServer server(200000);
  std::atomic<int> dials{0};
  auto pool = PoolFor(server, dials);
  auto c = pool->Get();
  ASSERT_TRUE(c.ok());
  auto& pc = static_cast<PoolConn&>(**c);
  ASSERT_FALSE(WriteHeaderWithReuse(pc.Conn(), "h.test", 80, 4, true));
  // Reading 1000 of 200000 bytes leaves the marker unread.
  std::vector<uint8_t> part(1000);
  ASSERT_FALSE(net::ReadFull(**c, part).err);
  (*c)->Close();
  EXPECT_TRUE(torvane::testing::Eventually([&] { return server.ended == 1; }));
  auto next = pool->Get();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(dials.load(), 2);
  Request(*next, 200000);
}

}  // namespace
}  // namespace torvane::transport::snell::pool_test
