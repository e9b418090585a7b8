#pragma once
// Checking that a connection echoes: for tests of carriers, fronts and servers whose far end
// sends back what it reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/net/readfull.h"
#include "core/common/runtime/time.h"
#include "testing/bytes.h"

namespace torvane::testing {

// Writes data while reading it back within limit; the write must succeed and what came back
// must be the same bytes. The read deadline is cleared afterwards.
inline void ExpectEcho(net::Conn& c, const std::vector<uint8_t>& data,
                       Duration limit = std::chrono::seconds(10)) {
  auto sent = std::async(std::launch::async, [&] { return c.Write(data).err; });
  std::vector<uint8_t> got(data.size());
  c.SetReadDeadline(After(limit));
  auto r = net::ReadFull(c, got);
  EXPECT_FALSE(r.err) << r.err.Text();
  Error w = sent.get();
  EXPECT_FALSE(w) << w.Text();
  EXPECT_TRUE(got == data);
  c.SetReadDeadline(kNoDeadline);
}

// The same with n bytes, byte i being i * step.
inline void ExpectEcho(net::Conn& c, size_t n, uint8_t step,
                       Duration limit = std::chrono::seconds(10)) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * step);
  ExpectEcho(c, data, limit);
}

// Writes n bytes of Pattern while reading them back, in parallel; both deadlines are set
// `limit` away and left so, bounding what the test reads next.
inline void ExpectPatternEcho(net::Conn& c, size_t n, uint32_t seed,
                              Duration limit = std::chrono::seconds(60)) {
  const auto data = Pattern(n, seed);
  c.SetDeadline(After(limit));
  auto writer = std::async(std::launch::async, [&] { return c.Write(data).err; });
  std::vector<uint8_t> got(n);
  Error read = net::ReadFull(c, got).err;
  EXPECT_FALSE(writer.get());
  ASSERT_FALSE(read) << read.Text();
  EXPECT_TRUE(got == data);
}

// For a connection whose far end turned the tunnel down (a failed handshake that the dial did
// not wait for): after a write, the read fails within limit, and not by its deadline. Closes c.
inline void ExpectNoEcho(net::Conn& c, Duration limit = std::chrono::seconds(10)) {
  c.Write(std::vector<uint8_t>(16, 'e'));
  c.SetReadDeadline(After(limit));
  uint8_t b[16];
  auto r = net::ReadFull(c, b);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.err.Timeout());
  c.Close();
}

// Writes `text` and reads as many bytes back within `limit`: they must be the same text. The
// limit only bounds an echo that hangs: a mebibyte through a Python front on a loaded machine
// has taken six seconds.
inline void ExpectTextEcho(net::Conn& c, std::string_view text,
                           Duration limit = std::chrono::seconds(30)) {
  ASSERT_FALSE(c.Write(Bytes(text)).err);
  std::vector<uint8_t> buf(text.size());
  c.SetReadDeadline(After(limit));
  auto r = net::ReadFull(c, buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Text(buf), text);
}

}  // namespace torvane::testing
