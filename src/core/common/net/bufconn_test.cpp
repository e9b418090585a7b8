/*
 * Exercises the wrappers that keep bytes, a pending response or an owner in front of a connection,
 * and checks when a copier may step past them. Each test starts from an in-memory pipe, which
 * hands a write straight to the peer's read, so wherever bytes must flow one side runs on a helper
 * thread that is joined before the test ends. The expectations depend on order: a wrapper may call
 * its reader replaceable just when nothing it holds would be lost by reading the inner connection
 * directly.
 */
#include "core/common/net/bufconn.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/common/net/cached_conn.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/early_conn.h"
#include "core/common/net/ref_conn.h"
#include "testing/bytes.h"

namespace torvane::net::bufconn_test {
namespace {

using testing::Bytes;

// Writes s into one end of a pipe from a helper thread and closes it.
std::thread Feed(ConnPtr w, std::string s) {
  // The thread owns its copies of the pointer and the string, so neither depends on the caller's
  // scope. The caller must read the other end to its end and then join.
  return std::thread([w = std::move(w), s = std::move(s)] {
    w->Write(Bytes(s));
    w->Close();
  });
}

std::string ReadAll(Conn& c) {
  std::string out;
  uint8_t buf[64];
  for (;;) {
    IoResult r = c.Read(buf);
    // Appended before the error is looked at, since a read may return bytes together with an
    // error.
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) return out;
  }
}

TEST(BufferedConn, NeverStacksASecondWrapper) {
  auto [a, b] = deadline::Pipe();
  BufferedConnPtr bc = NewBufferedConn(a);
  EXPECT_EQ(NewBufferedConn(bc), bc);
  EXPECT_EQ(WarpConnWithBioReader(bc, bc->Reader()), bc);
  // An empty or absent reader leaves the connection as it is.
  EXPECT_EQ(WarpConnWithBioReader(a, nullptr), a);
  // This reader is present but has buffered nothing, so dropping it loses no bytes and no wrapper
  // is needed.
  EXPECT_EQ(WarpConnWithBioReader(a, std::make_shared<BufferedReader>(a)), a);
}

TEST(BufferedConn, PeekThenReadGivesPeekedBytesFirst) {
  auto [a, b] = deadline::Pipe();
  auto bc = NewBufferedConn(a);
  auto t = Feed(b, "hello");
  EXPECT_FALSE(bc->Peeked());
  auto pk = bc->Peek(1);
  ASSERT_FALSE(pk.err);
  ASSERT_EQ(pk.bytes.size(), 1u);
  EXPECT_EQ(pk.bytes[0], 'h');
  EXPECT_TRUE(bc->Peeked());
  // The 'h' now sits in the buffer; a copier reading the inner connection directly would miss it.
  EXPECT_FALSE(bc->ReaderReplaceable());
  EXPECT_EQ(ReadAll(*bc), "hello");
  // The flag records that a peek took place, not that peeked bytes remain, so it outlasts the
  // reads until ResetPeeked.
  EXPECT_TRUE(bc->Peeked());
  bc->ResetPeeked();
  EXPECT_FALSE(bc->Peeked());
  t.join();
}

TEST(BufferedConn, PeekPastEndOrBufferReportsWhy) {
  auto [a, b] = deadline::Pipe();
  auto bc = NewBufferedConn(a);
  auto t = Feed(b, "abc");
  // The stream ends after 3 of the 5 bytes, so Peek gives what there is along with the reason it
  // fell short.
  auto pk = bc->Peek(5);
  EXPECT_EQ(pk.bytes.size(), 3u);
  EXPECT_TRUE(Is(pk.err, errors::EOF_));
  // 5000 is more than the 4096-byte buffer can ever hold, and that reason is reported even though
  // the stream has already ended.
  pk = bc->Peek(5000);
  EXPECT_EQ(pk.bytes.size(), 3u);
  EXPECT_TRUE(Is(pk.err, ErrBufferFull));
  t.join();
}

TEST(BufferedConn, ReadCachedHandsOutOnceThenDropsTheReader) {
  auto [a, b] = deadline::Pipe();
  auto bc = NewBufferedConn(a);
  // Two writes keep "tail" out of the buffer: Peek(10) is satisfied by the first, and the second
  // waits until something reads again.
  std::thread t([b = b] {
    b->Write(Bytes("0123456789"));
    b->Write(Bytes("tail"));
    b->Close();
  });
  auto pk = bc->Peek(10);
  ASSERT_FALSE(pk.err);
  EXPECT_EQ(bc->Buffered(), 10u);
  auto cached = bc->ReadCached();
  EXPECT_EQ(std::string(cached.begin(), cached.end()), "0123456789");
  EXPECT_EQ(bc->Buffered(), 0u);
  EXPECT_TRUE(bc->ReaderReplaceable());
  EXPECT_NE(bc->Reader(), nullptr);
  // The first call emptied the reader but kept it; this one finds nothing buffered and lets the
  // reader go.
  EXPECT_TRUE(bc->ReadCached().empty());
  EXPECT_EQ(bc->Reader(), nullptr);
  EXPECT_TRUE(bc->ReaderReplaceable());
  EXPECT_EQ(bc->Upstream(), a);
  // With no reader left, these bytes come straight from the inner connection.
  EXPECT_EQ(ReadAll(*bc), "tail");
  // Reader operations fail cleanly once the reader is gone.
  EXPECT_TRUE(Is(bc->ReadByte().error(), errors::Unsupported));
  t.join();
}

TEST(BufferedConn, ReadByteAndUnreadByte) {
  auto [a, b] = deadline::Pipe();
  auto bc = NewBufferedConn(a);
  auto t = Feed(b, "xy");
  // No byte has been read yet, so there is none to put back.
  EXPECT_TRUE(Is(bc->UnreadByte(), ErrInvalidUnreadByte));
  EXPECT_EQ(*bc->ReadByte(), 'x');
  EXPECT_FALSE(bc->UnreadByte());
  // Just one step back is possible: the 'x' was already returned by the call before.
  EXPECT_TRUE(Is(bc->UnreadByte(), ErrInvalidUnreadByte));
  EXPECT_EQ(ReadAll(*bc), "xy");
  t.join();
}

TEST(BufferedReader, AppendDataMovesOrRefuses) {
  auto [a, b] = deadline::Pipe();
  auto r = std::make_shared<BufferedReader>(a);
  std::vector<uint8_t> fill(4094, 'f');
  ASSERT_TRUE(r->AppendData(fill));
  std::vector<uint8_t> five = {'1', '2', '3', '4', '5'};
  // Read position 0, write position 4094: 2 bytes free, nothing changes.
  EXPECT_FALSE(r->AppendData(five));
  EXPECT_EQ(r->ReadPos(), 0u);
  EXPECT_EQ(r->WritePos(), 4094u);

  // Read position 3, write position 4093: the 4090 unread bytes move to the front.
  auto r2 = std::make_shared<BufferedReader>(a);
  std::vector<uint8_t> fill2(4093);
  // Values count up modulo 256, so a move by the wrong distance shows in the checks below: index
  // 4089 must hold 4092 % 256 = 252.
  for (size_t i = 0; i < fill2.size(); ++i) fill2[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(r2->AppendData(fill2));
  ASSERT_EQ(r2->Discard(3).n, 3u);
  // Only 3 bytes are free behind the write position, but 4090 + 5 = 4095 fits once the unread
  // bytes have moved.
  EXPECT_TRUE(r2->AppendData(five));
  EXPECT_EQ(r2->ReadPos(), 0u);
  EXPECT_EQ(r2->WritePos(), 4095u);
  auto all = r2->TakeBuffered();
  ASSERT_EQ(all.size(), 4095u);
  EXPECT_EQ(all[0], 3);
  EXPECT_EQ(all[4089], static_cast<uint8_t>(4092));
  EXPECT_EQ(std::string(all.end() - 5, all.end()), "12345");
}

TEST(BufferedConn, AppendedBytesFollowTheBufferedOnes) {
  auto [a, b] = deadline::Pipe();
  auto bc = NewBufferedConn(a);
  std::thread t([b = b] {
    b->Write(Bytes("ab"));
    b->Close();
  });
  // Brings "ab" into the buffer first; appended to an empty buffer, "cd" would come out ahead of
  // it.
  ASSERT_FALSE(bc->Peek(2).err);
  EXPECT_TRUE(bc->AppendData(Bytes("cd")));
  EXPECT_EQ(ReadAll(*bc), "abcd");
  t.join();
}

TEST(CachedConn, HandsOutDataBeforeTheConnection) {
  auto [a, b] = deadline::Pipe();
  auto cc = NewCachedConn(a, {'a', 'b', 'c'});
  EXPECT_FALSE(cc->ReaderReplaceable());
  uint8_t buf[2];
  IoResult r = cc->Read(buf);
  EXPECT_EQ(r.n, 2u);
  EXPECT_FALSE(r.err);
  // One cached byte is left for a 2-byte buffer. The read returns it alone instead of going on to
  // the pipe, where nobody is writing yet and it would block.
  r = cc->Read(buf);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(buf[0], 'c');
  EXPECT_TRUE(cc->ReaderReplaceable());
  auto t = Feed(b, "z");
  EXPECT_EQ(ReadAll(*cc), "z");
  t.join();

  // The pipe's peer is closed by now, which doesn't matter here: ReadCached takes the held bytes
  // without reading the connection.
  auto cc2 = NewCachedConn(a, {'q', 'r'});
  auto held = cc2->ReadCached();
  EXPECT_EQ(std::string(held.begin(), held.end()), "qr");
  EXPECT_TRUE(cc2->ReadCached().empty());
  EXPECT_TRUE(cc2->ReaderReplaceable());
}

TEST(EarlyConn, FailedResponseFailsEveryReadButNotWrites) {
  auto [a, b] = deadline::Pipe();
  const Error refused = Error::New("handshake refused");
  int calls = 0;
  auto ec = NewEarlyConn(a, [&] {
    ++calls;
    return refused;
  });
  // Drains the peer so that the early write can complete; it runs until the connection is closed.
  std::thread reader([b = b] { ReadAll(*b); });
  EXPECT_FALSE(ec->Write(Bytes("early")).err);
  // The response hasn't been read yet, so the reader may still become replaceable later.
  EXPECT_TRUE(ec->ReaderPossiblyReplaceable());
  uint8_t buf[4];
  for (int i = 0; i < 3; ++i) {
    IoResult r = ec->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(Is(r.err, refused));
  }
  // Three failed reads but one call: the first failure is kept and returned again.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(ec->Success());
  EXPECT_FALSE(ec->ReaderReplaceable());
  // Must come before the join, because the draining thread returns only when its read fails.
  ec->Close();
  reader.join();
}

TEST(EarlyConn, ConcurrentResponseRunsOnce) {
  auto [a, b] = deadline::Pipe();
  std::atomic<int> calls{0};
  auto ec = NewEarlyConn(a, [&] {
    calls++;
    // Keeps the first call running long enough for the other threads to arrive while it is in
    // progress.
    std::this_thread::sleep_for(milliseconds(5));
    return Error();
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { EXPECT_FALSE(ec->Response()); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(ec->Success());
  EXPECT_TRUE(ec->ReaderReplaceable());
  // The answer is settled now, so "possibly" gives way to a plain yes.
  EXPECT_FALSE(ec->ReaderPossiblyReplaceable());
}

TEST(RefConn, KeepsTheOwnerAliveAsLongAsTheConnection) {
  auto [a, b] = deadline::Pipe();
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owner;
  // Moving the pointer in leaves the wrapper as the sole strong owner, so the weak pointer shows
  // exactly when it lets go.
  ConnPtr rc = NewRefConn(a, std::move(owner));
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(rc->Upstream(), a);
  EXPECT_TRUE(rc->ReaderReplaceable() && rc->WriterReplaceable());
  // The pipe end itself is still held by the test; it is the wrapper's end that frees the owner.
  rc.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace torvane::net::bufconn_test
