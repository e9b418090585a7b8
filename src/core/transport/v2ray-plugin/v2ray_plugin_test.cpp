/*
 * Checks the multiplex framing byte by byte against an in-memory carrier, and the gost smux stream
 * over a real loopback TCP connection. For the multiplex tests, small helpers build frames by
 * hand, the carrier plays them back and records each write, and a drain loop gathers what the
 * reader delivers up to its first error. Tests therefore compare three things: the bytes on the
 * wire, the sizes of single reads and the text of the final error.
 */
#include "core/transport/v2ray-plugin/v2ray_plugin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/transport/gost/gost.h"
#include "testing/stub_conn.h"

namespace torvane::transport::v2rayplugin::v2ray_plugin_test {
namespace {

// Reads hand out a fixed byte string, at most `chunk` bytes a read; writes are kept one by one.
class FeedConn final : public torvane::testing::StubConn {
 public:
  // With the default chunk a read is limited only by the caller's buffer and the input left.
  explicit FeedConn(std::vector<uint8_t> in, size_t chunk = SIZE_MAX)
      : in_(std::move(in)), chunk_(chunk) {}
  net::IoResult Read(std::span<uint8_t> p) override {
    // Used-up input reads as a clean EOF, so a case whose last frame is complete ends with "EOF"
    // even without an end frame.
    if (pos_ >= in_.size()) return {0, errors::EOF_};
    const size_t n = std::min({p.size(), in_.size() - pos_, chunk_});
    std::memcpy(p.data(), in_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), Error()};
  }
  Error Close() override {
    closed = true;
    return Error();
  }

  std::vector<std::vector<uint8_t>> writes;
  bool closed = false;

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  size_t chunk_;
};

// Builds one frame of stream 0. The data and its length field are added only for option 1:
// Frame(1, 1, "x", 12) is 2 + 12 + 2 + 1 = 17 bytes.
std::vector<uint8_t> Frame(uint8_t status, uint8_t option, std::string_view data = {},
                           size_t meta = 4) {
  std::vector<uint8_t> f = {
      static_cast<uint8_t>(meta >> 8), static_cast<uint8_t>(meta), 0, 0, status, option};
  // The six bytes above already hold the length field and four metadata bytes, so the default meta
  // adds nothing here.
  f.resize(2 + meta, 0xEE);  // extra metadata bytes
  if (option == 1) {
    f.push_back(static_cast<uint8_t>(data.size() >> 8));
    f.push_back(static_cast<uint8_t>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
  }
  return f;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Drains c until a read fails and returns what arrived. chunk must not be 0: Mux answers an empty
// buffer with no bytes and no error, and the loop would never end.
std::string ReadAll(net::Conn& c, size_t chunk, std::vector<size_t>* sizes = nullptr,
                    Error* end = nullptr) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    auto r = c.Read(buf);
    // Appended before the error check, so bytes delivered together with an error still count.
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (sizes && r.n) sizes->push_back(r.n);
    if (r.err) {
      if (end) *end = r.err;
      return out;
    }
  }
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(V2rayPluginMux, WritesOpenTheStreamOnceAndFrameEachWrite) {
  auto feed = std::make_shared<FeedConn>(std::vector<uint8_t>{});
  Mux m(feed);
  ASSERT_FALSE(m.Write(Bytes("hello")).err);
  ASSERT_FALSE(m.Write(Bytes("again")).err);
  ASSERT_EQ(feed->writes.size(), 2u);
  // The opening frame takes 14 bytes (00 0C and 12 of metadata). The data frame follows in the
  // same carrier write: 8 header bytes, then the 5 of "hello".
  const std::vector<uint8_t> first = {0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                                      0x01, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00,
                                      0x02, 0x01, 0x00, 0x05, 'h',  'e',  'l',  'l',  'o'};
  EXPECT_EQ(feed->writes[0], first);
  // 8 header bytes and 5 of data: the opening frame is not repeated.
  EXPECT_EQ(feed->writes[1].size(), 13u);

  // A write beyond the data-length field goes as several frames in one carrier write.
  std::string big(65535 + 10, 'x');
  auto r = m.Write(Bytes(big));
  EXPECT_EQ(r.n, big.size());
  ASSERT_EQ(feed->writes.size(), 3u);
  // Two frames, of 65535 and 10 data bytes, with an 8-byte header each.
  EXPECT_EQ(feed->writes[2].size(), big.size() + 16);
  // Feeds the written bytes to a second Mux, which shows that the reader joins what the writer
  // split.
  Mux reader(std::make_shared<FeedConn>(feed->writes[2]));
  EXPECT_EQ(ReadAll(reader, 70000), big);

  // Closing sends the end frame, then closes the carrier.
  m.Close();
  EXPECT_EQ(feed->writes.back(), (std::vector<uint8_t>{0, 4, 0, 0, 3, 0}));
  EXPECT_TRUE(feed->closed);
}

TEST(V2rayPluginMux, ReadsSkipNonDataFramesAndEndAtTheEndFrame) {
  // One input and what a reader with a buffer of the given size must see: the joined data, the
  // size of each non-empty read and the final error's text.
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    size_t buffer;
    std::string want;
    std::vector<size_t> sizes;
    std::string end;
  };
  const std::string hundred(100, 'h');
  // Sizes show that a read stops at a frame's end even with room left: "x" and "y" arrive as 1 and
  // 1, while 100 bytes through a 30-byte buffer arrive as 30, 30, 30 and 10. The 512 and 513 cases
  // sit on either side of the metadata limit. The last case announces 9 bytes but holds 2.
  std::vector<Case> cases = {
      {"keep-alive and empty keep frames are skipped",
       Join({Frame(4, 0), Frame(2, 0), Frame(4, 1, "ignored"), Frame(2, 1, "data")}),
       64,
       "data",
       {4},
       "EOF"},
      {"a large frame over a small buffer",
       Frame(2, 1, hundred),
       30,
       hundred,
       {30, 30, 30, 10},
       "EOF"},
      {"a new-stream frame's target is skipped",
       Join({Frame(1, 1, "x", 12), Frame(2, 1, "y")}),
       64,
       "xy",
       {1, 1},
       "EOF"},
      {"metadata of 512 bytes is accepted", Frame(2, 1, "ok", 512), 64, "ok", {2}, "EOF"},
      {"metadata of 513 bytes is refused", Frame(2, 1, "no", 513), 64, "", {}, "invalid metalen"},
      {"the end frame ends the stream",
       Join({Frame(2, 1, "a"), Frame(3, 0), Frame(2, 1, "b")}),
       64,
       "a",
       {1},
       "EOF"},
      {"data in the end frame comes first",
       Join({Frame(3, 1, "last"), Frame(2, 1, "b")}),
       64,
       "last",
       {4},
       "EOF"},
      {"a frame cut short",
       std::vector<uint8_t>{0, 4, 0, 0, 2, 1, 0, 9, 'a', 'b'},
       64,
       "ab",
       {2},
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mux m(std::make_shared<FeedConn>(c.in));
    std::vector<size_t> sizes;
    Error end;
    EXPECT_EQ(ReadAll(m, c.buffer, &sizes, &end), c.want);
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(end.Text(), c.end);
  }
}

// gost-plugin's one smux stream: the first stream id a client hands out, frames of at most
// 32768 bytes, and the whole session ends with the stream.
TEST(GostSmuxStream, FramesOneStream) {
  // Port 0 lets the system pick a free port, which the dial below reads back from the listener.
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  // Accept blocks, so it runs on its own thread while this one dials.
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  auto dialed = net::Dial(Background(), "tcp", (*ln)->Address().String());
  auto raw = accepted.get();
  ASSERT_TRUE(dialed.ok() && raw.ok());
  auto s = gost::OpenSmuxStream(*dialed, gost::SmuxSettings());
  ASSERT_TRUE(s.ok());
  std::string big(40000, 'g');
  ASSERT_EQ((*s)->Write(Bytes(big)).n, big.size());
  // 40000 bytes split into 32768 + 7232. With the 8-byte SYN and an 8-byte header before each
  // part, 40024 bytes are expected.
  std::vector<uint8_t> got(8 + 8 + 32768 + 8 + 7232);
  (*raw)->SetReadDeadline(After(seconds(5)));
  ASSERT_FALSE(net::ReadFull(**raw, got).err);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 8),
            (std::vector<uint8_t>{1, 0, 0, 0, 3, 0, 0, 0}));  // SYN of stream 3
  // smux integers are little-endian: 00 80 is 0x8000 = 32768, and 3 0 0 0 is stream 3.
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 8, got.begin() + 16),
            (std::vector<uint8_t>{1, 2, 0x00, 0x80, 3, 0, 0, 0}));  // 32768 bytes of data
  // The peer's data for the stream, and its end.
  const std::vector<uint8_t> in = {1,   2,   4, 0, 3, 0, 0, 0, 'm', 'i',
                                   'n', 'e', 1, 1, 0, 0, 3, 0, 0,   0};
  (*raw)->Write(in);
  Error end;
  EXPECT_EQ(ReadAll(**s, 16, nullptr, &end), "mine");
  EXPECT_EQ(end.Text(), "EOF");
  (*s)->Close();
  uint8_t b[64];
  for (;;) {  // the session's end reaches the carrier
    auto r = (*raw)->Read(b);
    if (r.err) {
      // The 5 s read deadline set above still applies, so a carrier left open would show up as a
      // timeout and fail here.
      EXPECT_FALSE(r.err.Timeout());
      break;
    }
  }
}

}  // namespace
}  // namespace torvane::transport::v2rayplugin::v2ray_plugin_test
