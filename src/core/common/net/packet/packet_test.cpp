/*
 * Runs the packet wrappers, the bound connection and the deadline connection over an in-memory
 * datagram source. A test pushes datagrams into the source, reads them through the layer under
 * test, then checks what the source recorded: writes with their targets, overlapping writes and
 * the number of reads started.
 */
#include "core/common/net/packet/packet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "core/common/net/bind_packet_conn.h"
#include "core/common/net/deadline/packet_conn.h"
#include "testing/blocked.h"
#include "testing/wait.h"

namespace torvane::net::packet::packet_test {
namespace {

// An in-memory datagram source: ReadFrom blocks until a datagram is pushed or it is closed.
// WriteTo records the datagram and checks that writes never overlap.
class QueuePacketConn final : public PacketConn {
 public:
  // An err travels with its datagram and comes out of the same ReadFrom, so an empty d with an err
  // plays a read that fails but still names a sender.
  void Push(std::vector<uint8_t> d, Addr from, Error err = Error()) {
    std::lock_guard lk(mu_);
    q_.push_back({std::move(d), std::move(from), std::move(err)});
    cv_.notify_all();
  }
  IoResult ReadFrom(std::span<uint8_t> p, Addr& from) override {
    std::unique_lock lk(mu_);
    // Counted on entry, before the wait, so a read that is still blocked is included.
    ++reads;
    // Close does not discard the queue: datagrams pushed earlier are still delivered, and
    // NetClosing comes only once it is empty.
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return {0, errors::NetClosing};
    Item it = std::move(q_.front());
    q_.pop_front();
    // The item has left the queue by now, so bytes beyond p are lost: two bytes read into a
    // one-byte span give n = 1.
    size_t n = std::min(p.size(), it.d.size());
    std::copy(it.d.begin(), it.d.begin() + n, p.begin());
    from = it.from;
    return {n, it.err};
  }
  IoResult WriteTo(std::span<const uint8_t> p, const Addr& to) override {
    // exchange returns the old value, so true means another write is still between here and the
    // reset below. This happens before mu_ is taken, since under that lock writes could never be
    // seen to overlap; the yield widens the window.
    if (writing_.exchange(true)) overlapped = true;
    std::this_thread::yield();
    {
      std::lock_guard lk(mu_);
      written.emplace_back(std::vector<uint8_t>(p.begin(), p.end()), to);
    }
    writing_ = false;
    return {p.size(), Error()};
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return Error();
  }
  Addr LocalAddr() const override { return local; }
  // Deadlines are ignored here, so a timeout seen in a test comes from the layer above, and a read
  // in this source stays blocked until a Push or Close.
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

  Addr local;
  std::atomic<int> reads{0};
  std::atomic<bool> overlapped{false};
  // Appended under mu_ but read by the tests without it, so they look only after the writes have
  // returned or the writer threads are joined.
  std::vector<std::pair<std::vector<uint8_t>, Addr>> written;

 private:
  struct Item {
    std::vector<uint8_t> d;
    Addr from;
    Error err;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> q_;
  bool closed_ = false;
  std::atomic<bool> writing_{false};
};

const Addr kSender = Addr::UDP({IP::V4(10, 0, 0, 1), 53});

TEST(EnhancePacketConn, WrapsOnceAndReadsIntoAPooledPacketBuffer) {
  auto q = std::make_shared<QueuePacketConn>();
  EnhancePacketConnPtr e = NewEnhancePacketConn(q);
  EXPECT_EQ(NewEnhancePacketConn(e), e);
  EXPECT_EQ(e->Upstream(), q);

  q->Push({1, 2, 3}, kSender);
  WaitReadResult r = e->WaitReadFrom();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.data.size(), 3u);
  EXPECT_EQ(r.data.capacity(), pool::kPacketSize);
  EXPECT_EQ(r.data[2], 3);
  EXPECT_EQ(r.addr, kSender);
  r.data.Reset();  // released once; a second Reset is harmless
  r.data.Reset();
  EXPECT_TRUE(r.data.empty());

  // No bytes with an error: the buffer goes back at once and only the address and error come.
  const Error bad = Error::New("truncated");
  q->Push({}, kSender, bad);
  r = e->WaitReadFrom();
  EXPECT_TRUE(r.data.empty());
  // Zero capacity shows that the storage itself was given up, not just that the size was set to
  // zero.
  EXPECT_EQ(r.data.capacity(), 0u);
  EXPECT_TRUE(Is(r.err, bad));
  EXPECT_EQ(r.addr, kSender);
}

TEST(PacketWrappers, ConcurrentThreadSafeWritesNeverOverlap) {
  auto q = std::make_shared<QueuePacketConn>();
  auto ts = NewThreadSafePacketConn(q);
  EXPECT_FALSE(ts->WriterReplaceable());
  EXPECT_TRUE(ts->ReaderReplaceable());
  std::vector<std::thread> ws;
  for (int i = 0; i < 4; ++i)
    ws.emplace_back([&] {
      uint8_t b[8] = {};
      for (int k = 0; k < 200; ++k) ts->WriteTo(b, kSender);
    });
  for (auto& t : ws) t.join();
  EXPECT_FALSE(q->overlapped.load());
  // 4 threads times 200 writes: none was lost.
  EXPECT_EQ(q->written.size(), 800u);
}

TEST(PacketWrappers, RefPacketConnHoldsItsOwner) {
  auto owner = std::make_shared<std::string>("session");
  std::weak_ptr<std::string> watch = owner;
  // Moving owner in leaves the wrapper with the only strong reference, so watch expires exactly
  // when the wrapper goes.
  auto rc = NewRefPacketConn(std::make_shared<QueuePacketConn>(), std::move(owner));
  EXPECT_FALSE(watch.expired());
  rc.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(BindPacketConn, WritesGoToTheBoundAddress) {
  auto q = std::make_shared<QueuePacketConn>();
  const Addr remote = Addr::UDP({IP::V4(1, 1, 1, 1), 53});
  auto bc = NewBindPacketConn(q, remote);
  EXPECT_EQ(bc->LocalAddr().String(), "0.0.0.0:0");
  EXPECT_EQ(bc->RemoteAddr(), remote);
  uint8_t d[2] = {9, 8};
  EXPECT_EQ(bc->Write(d).n, 2u);
  ASSERT_EQ(q->written.size(), 1u);
  EXPECT_EQ(q->written[0].second, remote);
  q->Push({5, 6, 7}, kSender);
  uint8_t buf[8];
  EXPECT_EQ(bc->Read(buf).n, 3u);
  q->Push({4}, kSender);
  auto w = bc->WaitRead();
  ASSERT_EQ(w.data.size(), 1u);
  EXPECT_EQ(w.data[0], 4);
  // Changed after bc was built, to show that the local address is asked of the source on each call
  // and not remembered.
  q->local = Addr::UDP({IP::V4(127, 0, 0, 1), 4000});
  EXPECT_EQ(bc->LocalAddr().String(), "127.0.0.1:4000");
}

TEST(DeadlinePacketConn, ResultWaitsForAReaderOfItsOwnStyle) {
  auto q = std::make_shared<QueuePacketConn>();
  auto dc = deadline::NewNetPacketConn(q);
  // The queue is empty, so the first read can only end by this deadline.
  ASSERT_FALSE(dc->SetReadDeadline(After(milliseconds(20))));
  // A WaitReadFrom times out and leaves its background read running.
  EXPECT_TRUE(Is(dc->WaitReadFrom().err, errors::Timeout));
  // Completes the source read left behind by the timed-out call; the longer deadline then gives
  // both readers below time to wait.
  q->Push({1, 2, 3, 4}, kSender);
  dc->SetReadDeadline(After(seconds(5)));

  // A ReadFrom does not take the WaitReadFrom result: it waits until its deadline.
  std::atomic<bool> readfrom_done{false};
  std::atomic<pid_t> tid{0};
  IoResult rf;
  std::thread t([&] {
    tid = testing::ThreadId();
    uint8_t buf[8];
    Addr from;
    rf = dc->ReadFrom(buf, from);
    readfrom_done = true;
  });
  // A nonzero tid shows that the thread has started; the check after it lets the thread settle in
  // ReadFrom before readfrom_done is examined.
  EXPECT_TRUE(testing::Eventually([&] { return tid.load() != 0; }));
  EXPECT_TRUE(testing::WaitBlocked(tid));
  EXPECT_FALSE(readfrom_done.load());
  WaitReadResult w = dc->WaitReadFrom();
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.data.size(), 4u);
  EXPECT_EQ(w.addr, kSender);
  // Now the ReadFrom gets its own turn.
  q->Push({7}, kSender);
  t.join();
  EXPECT_EQ(rf.n, 1u);
  // One source read was begun by the timed-out WaitReadFrom and collected by the later one, and
  // the second served ReadFrom. A third would mean that the pending read had not been reused.
  EXPECT_EQ(q->reads.load(), 2);
  q->Close();
}

TEST(DeadlinePacketConn, NoDeadlineReadsDirectly) {
  auto q = std::make_shared<QueuePacketConn>();
  auto dc = deadline::NewNetPacketConn(q);
  EXPECT_TRUE(dc->ReaderReplaceable());
  q->Push({1, 2}, kSender);
  uint8_t buf[1];
  Addr from;
  IoResult r = dc->ReadFrom(buf, from);
  EXPECT_EQ(r.n, 1u);  // the rest of the datagram is cut, as with a socket
  EXPECT_EQ(from, kSender);
  // Already past when set. With the queue empty and the source deaf to deadlines, a read passed
  // straight down would never return.
  dc->SetReadDeadline(Now() - seconds(1));
  EXPECT_TRUE(Is(dc->ReadFrom(buf, from).err, errors::Timeout));
  // Once a deadline is set, reads have to stay on this layer, because going around it would lose
  // the timeout.
  EXPECT_FALSE(dc->ReaderReplaceable());
}

}  // namespace
}  // namespace torvane::net::packet::packet_test
