// The tunable smux settings as they show on the wire: the largest frame sent, the keep-alive
// frame and time-out, each stream's window (version 2) and the session's shared buffer
// (version 1). One end is our session, the other a raw connection that reads and writes frames.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <random>

#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/transport/mux/session.h"
#include "testing/conn.h"
#include "testing/wait.h"

namespace torvane::transport::mux::smux_config_test {
namespace {

using torvane::testing::TcpPair;

struct Frame {
  uint8_t ver = 0, cmd = 0;
  uint32_t sid = 0;
  std::vector<uint8_t> body;
};

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The next frame from the raw end, or nothing when the carrier ended or the deadline passed.
std::optional<Frame> ReadFrame(net::Conn& raw) {
  uint8_t h[8];
  if (net::ReadFull(raw, h).err) return std::nullopt;
  Frame f{h[0], h[1], Le32(h + 4), {}};
  f.body.resize(static_cast<size_t>(h[2]) | static_cast<size_t>(h[3]) << 8);
  if (!f.body.empty() && net::ReadFull(raw, f.body).err) return std::nullopt;
  return f;
}

std::vector<uint8_t> Encode(uint8_t ver, uint8_t cmd, uint32_t sid, std::vector<uint8_t> body) {
  std::vector<uint8_t> f{ver,
                         cmd,
                         static_cast<uint8_t>(body.size()),
                         static_cast<uint8_t>(body.size() >> 8),
                         static_cast<uint8_t>(sid),
                         static_cast<uint8_t>(sid >> 8),
                         static_cast<uint8_t>(sid >> 16),
                         static_cast<uint8_t>(sid >> 24)};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  std::mt19937 g(seed);
  for (auto& x : b) x = static_cast<uint8_t>(g());
  return b;
}

// Closes both ends and waits until the session's tasks have let it go.
void EndSession(SessionPtr& session, net::ConnPtr& stream, net::Conn& raw) {
  stream->Close();
  session->Close();
  raw.Close();
  std::weak_ptr<Session> gone = session;
  session.reset();
  stream.reset();
  EXPECT_TRUE(testing::Eventually([&] { return gone.expired(); }));
}

constexpr uint8_t kSYN = 0, kPSH = 2, kNOP = 3, kUPD = 4;

TEST(SmuxConfig, RefusesSettingsNoSessionCanUse) {
  struct Case {
    const char* name;
    SmuxConfig config;
  };
  SmuxConfig big_frame, no_buffer, no_window, no_interval;
  big_frame.max_frame = 65536;
  no_buffer.receive_buffer = 0;
  no_window.stream_buffer = 0;
  no_interval.keep_alive_interval = Duration{0};
  for (const Case& c :
       {Case{"frame over 65535", big_frame}, Case{"no receive buffer", no_buffer},
        Case{"no stream window", no_window}, Case{"no keep-alive interval", no_interval}}) {
    SCOPED_TRACE(c.name);
    auto [ours, raw] = TcpPair();
    EXPECT_FALSE(NewSmuxSession(ours, true, 2, c.config).ok());
  }
}

// A client session sends data frames no larger than its largest frame, keep-alive frames at its
// interval, and announces its own stream window once half of it has been read.
TEST(SmuxConfig, ClientFramesFollowTheSettings) {
  auto [ours, raw] = TcpPair();
  SmuxConfig cfg;
  cfg.max_frame = 1000;
  cfg.stream_buffer = 8192;
  cfg.keep_alive_interval = std::chrono::milliseconds(50);
  auto made = NewSmuxSession(ours, true, 2, cfg);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  SessionPtr session = std::move(*made);
  auto opened = session->Open(Background());
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  net::ConnPtr stream = std::move(*opened);
  const auto data = RandomBytes(5000, 1);
  ASSERT_FALSE(stream->Write(data).err);

  raw->SetReadDeadline(After(std::chrono::seconds(10)));
  std::vector<uint8_t> got;
  uint32_t sid = 0;
  bool saw_nop = false;
  while (got.size() < data.size() || !saw_nop) {
    auto f = ReadFrame(*raw);
    ASSERT_TRUE(f) << "the session stopped before its data and a keep-alive";
    EXPECT_EQ(f->ver, 2);
    if (f->cmd == kSYN) sid = f->sid;
    if (f->cmd == kNOP) saw_nop = true;
    if (f->cmd == kPSH) {
      EXPECT_LE(f->body.size(), 1000u);
      got.insert(got.end(), f->body.begin(), f->body.end());
    }
  }
  EXPECT_EQ(got, data);

  // Half the window read: the update names the whole window of 8192.
  std::vector<uint8_t> half(4096, 'z');
  ASSERT_FALSE(raw->Write(Encode(2, kPSH, sid, half)).err);
  std::vector<uint8_t> back(half.size());
  stream->SetReadDeadline(After(std::chrono::seconds(10)));
  ASSERT_FALSE(net::ReadFull(*stream, back).err);
  for (;;) {
    auto f = ReadFrame(*raw);
    ASSERT_TRUE(f) << "no window update";
    if (f->cmd != kUPD) continue;
    ASSERT_EQ(f->body.size(), 8u);
    EXPECT_EQ(Le32(f->body.data()), 4096u);
    EXPECT_EQ(Le32(f->body.data() + 4), 8192u);
    break;
  }
  EndSession(session, stream, *raw);
}

// A peer that sends past the stream window ends the session; one that falls silent
// for the keep-alive time-out ends it too.
TEST(SmuxConfig, WindowAndSilenceEndTheSession) {
  struct Case {
    const char* name;
    bool overrun;
  };
  for (const Case& c : {Case{"past the window", true}, Case{"silent", false}}) {
    SCOPED_TRACE(c.name);
    auto [ours, raw] = TcpPair();
    SmuxConfig cfg;
    cfg.stream_buffer = 2048;
    cfg.keep_alive_interval = std::chrono::milliseconds(50);
    cfg.keep_alive_timeout = std::chrono::milliseconds(300);
    auto session = NewSmuxSession(ours, false, 0, cfg);
    ASSERT_TRUE(session.ok());
    if (c.overrun) {
      ASSERT_FALSE(raw->Write(Encode(2, kSYN, 3, {})).err);
      // Nothing reads the stream: 300,000 bytes pass the initial window of 256 KiB.
      for (int i = 0; i < 5; ++i)
        if (raw->Write(Encode(2, kPSH, 3, std::vector<uint8_t>(60000, 'o'))).err) break;
    }
    // The raw end reads until the session closes the carrier.
    raw->SetReadDeadline(After(std::chrono::seconds(10)));
    bool ended = false;
    for (;;) {
      uint8_t buf[512];
      auto r = raw->Read(buf);
      if (r.err) {
        ended = !r.err.Timeout();
        break;
      }
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(testing::Eventually([&] { return (*session)->IsClosed(); }));
  }
}

// Version 1 shares one buffer: a frame larger than the whole buffer is still taken once the
// buffer is empty, and the stream reads it.
TEST(SmuxConfig, VersionOneTakesAFrameLargerThanItsBuffer) {
  auto [ours, raw] = TcpPair();
  SmuxConfig cfg;
  cfg.receive_buffer = 1024;
  auto made = NewSmuxSession(ours, false, 0, cfg);
  ASSERT_TRUE(made.ok());
  SessionPtr session = std::move(*made);
  const auto big = RandomBytes(4000, 2);
  ASSERT_FALSE(raw->Write(Encode(1, kSYN, 3, {})).err);
  ASSERT_FALSE(raw->Write(Encode(1, kPSH, 3, big)).err);
  auto accepted = session->Accept();
  ASSERT_TRUE(accepted.ok());
  net::ConnPtr stream = std::move(*accepted);
  std::vector<uint8_t> got(big.size());
  stream->SetReadDeadline(After(std::chrono::seconds(10)));
  ASSERT_FALSE(net::ReadFull(*stream, got).err);
  EXPECT_EQ(got, big);
  EndSession(session, stream, *raw);
}

}  // namespace
}  // namespace torvane::transport::mux::smux_config_test
