// Stream reads beside the packet reader, our client against our server on loopback: every
// byte once and in order whatever the reader's buffer size, and a waiting reader let go by
// each way its stream or connection ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/transport/quic/errors.h"
#include "core/transport/quic/fixture_test.h"

namespace torvane::transport::quic::stream_test {
namespace {

using fixture::Pair;
using fixture::Server;

// A stream the client opened and the server accepted (it learns of it with the first byte).
std::pair<StreamPtr, StreamPtr> Streams(const ConnectionPtr& client, const ConnectionPtr& server,
                                        uint8_t hello) {
  auto st = client->OpenStream();
  if (!st.ok() || (*st)->Write(std::span(&hello, 1)).err) return {};
  auto [ctx, cancel] = WithTimeout(Background(), seconds(10));
  auto peer = server->AcceptStream(ctx);
  cancel();
  uint8_t got = 0;
  if (!peer.ok() || (*peer)->Read(std::span(&got, 1)).n != 1 || got != hello) return {};
  return {*st, *peer};
}

// Readers take bytes while the packet reader adds more: every byte arrives once and in order,
// whatever the reader's buffer size (smaller than a packet, a few packets, more than a window
// grows by), on several streams of one connection at once.
TEST(QuicStreamRead, ReadersOfEverySizeGetEachByteInOrderWhileDataArrives) {
  constexpr int kStreams = 4;
  constexpr size_t kBytes = 1024 * 1024;
  static constexpr size_t kSizes[] = {1, 7, 1000, 1500, 16385, 70000, 300000};
  auto pattern = [](int stream, size_t i) {
    return static_cast<uint8_t>((i * 151 + i / 1000 + stream * 11) & 0xff);
  };
  Server s;
  auto [client, server] = Pair(s);
  ASSERT_TRUE(client && server);
  std::vector<std::thread> writers;
  std::vector<std::future<std::string>> readers;
  for (int k = 0; k < kStreams; ++k) {
    auto [st, peer] = Streams(client, server, static_cast<uint8_t>(k));
    ASSERT_TRUE(st && peer);
    writers.emplace_back([w = peer, stream = k, &pattern] {
      std::vector<uint8_t> data(kBytes);
      for (size_t i = 0; i < kBytes; ++i) data[i] = pattern(stream, i);
      for (size_t off = 0; off < kBytes; off += 50000)
        if (w->Write(std::span(data).subspan(off, std::min<size_t>(50000, kBytes - off))).err)
          return;
      w->Close();
    });
    readers.push_back(std::async(std::launch::async, [r = st, k] {
      r->SetReadDeadline(After(seconds(60)));
      std::string out;
      std::vector<uint8_t> buf(300000);
      for (size_t turn = k;; ++turn) {
        auto got = r->Read(std::span(buf).first(kSizes[turn % std::size(kSizes)]));
        out.append(reinterpret_cast<char*>(buf.data()), got.n);
        if (got.err) return Is(got.err, errors::EOF_) ? out : out + "<" + got.err.Text() + ">";
      }
    }));
  }
  for (auto& w : writers) w.join();
  for (int k = 0; k < kStreams; ++k) {
    const std::string got = readers[k].get();
    ASSERT_EQ(got.size(), kBytes) << "stream " << k << ": " << got.substr(kBytes);
    size_t bad = kBytes;
    for (size_t i = 0; i < kBytes && bad == kBytes; ++i)
      if (static_cast<uint8_t>(got[i]) != pattern(k, i)) bad = i;
    EXPECT_EQ(bad, kBytes) << "stream " << k << " differs at " << bad;
  }
}

// A reader waiting for bytes is let go by every way its stream or connection can end, with
// that way's error. The event may also come before the read starts: the answer is the same.
TEST(QuicStreamRead, AWaitingReaderEndsWithTheWayItsStreamEnded) {
  enum class End { kFin, kPeerReset, kCancelRead, kClose, kDeadline, kPeerClosesConnection };
  struct Case {
    const char* name;
    End end;
  };
  for (const Case& c : {Case{"fin", End::kFin}, Case{"peer reset", End::kPeerReset},
                        Case{"cancel read", End::kCancelRead}, Case{"close", End::kClose},
                        Case{"deadline", End::kDeadline},
                        Case{"peer closes the connection", End::kPeerClosesConnection}}) {
    SCOPED_TRACE(c.name);
    Server s;
    auto [client, server] = Pair(s);
    ASSERT_TRUE(client && server);
    auto [st, peer] = Streams(client, server, 1);
    ASSERT_TRUE(st && peer);
    // Some bytes first, read whole, so that the wait comes after reads that took bytes.
    const std::string first(3000, 'a');
    ASSERT_FALSE(
        peer->Write(std::span(reinterpret_cast<const uint8_t*>(first.data()), first.size())).err);
    std::string read;
    uint8_t buf[1024];
    while (read.size() < first.size()) {
      auto r = st->Read(buf);
      ASSERT_FALSE(r.err) << r.err.Text();
      read.append(reinterpret_cast<char*>(buf), r.n);
    }
    ASSERT_EQ(read, first);
    auto reader = std::async(std::launch::async, [r = st] {
      uint8_t b[4096];
      return r->Read(b);
    });
    std::this_thread::sleep_for(milliseconds(50));  // mostly waiting by now; either is fine
    switch (c.end) {
      case End::kFin: peer->CloseWrite(); break;
      case End::kPeerReset: peer->CancelWrite(0x17); break;
      case End::kCancelRead: st->CancelRead(0x18); break;
      case End::kClose: st->Close(); break;
      case End::kDeadline: st->SetReadDeadline(After(milliseconds(10))); break;
      case End::kPeerClosesConnection: server->CloseWithError(0x19, "done"); break;
    }
    const bool ended = reader.wait_for(seconds(30)) == std::future_status::ready;
    if (!ended) st->Close();  // lets the reader go, so that the failure is reported
    ASSERT_TRUE(ended);
    const net::IoResult r = reader.get();
    EXPECT_EQ(r.n, 0u);
    switch (c.end) {
      case End::kFin: EXPECT_TRUE(Is(r.err, errors::EOF_)) << r.err.Text(); break;
      case End::kPeerReset:
      case End::kCancelRead: {
        const auto* d = DetailOf<StreamErrorDetail>(r.err);
        ASSERT_TRUE(d) << r.err.Text();
        EXPECT_EQ(d->code, c.end == End::kPeerReset ? 0x17u : 0x18u);
        EXPECT_EQ(d->remote, c.end == End::kPeerReset);
        break;
      }
      case End::kClose: EXPECT_TRUE(Is(r.err, errors::NetClosing)) << r.err.Text(); break;
      case End::kDeadline: EXPECT_TRUE(r.err.Timeout()) << r.err.Text(); break;
      case End::kPeerClosesConnection: {
        const auto* d = DetailOf<ApplicationErrorDetail>(r.err);
        ASSERT_TRUE(d) << r.err.Text();
        EXPECT_EQ(d->code, 0x19u);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace torvane::transport::quic::stream_test
