// The classic and packed Sudoku codecs: wire shapes, round trips in every layout, split and
// padded input, recording, and the connection conformance suite.
#include "core/transport/sudoku/codec.h"

#include <gtest/gtest.h>

#include "core/common/net/conntest/conntest.h"
#include "core/transport/sudoku/mem_conn_test_util.h"
#include "testing/bytes.h"
#include "testing/conn.h"

namespace torvane::transport::sudoku {
namespace {

using torvane::testing::Pattern;

TablePtr MakeTable(const char* mode, const char* pattern = "", const char* key = "codec-key") {
  auto t = NewTableWithCustom(key, mode, pattern);
  EXPECT_TRUE(t.ok()) << t.error().Text();
  return *t;
}

// Reads to the end of the stream in reads of at most `buf` bytes; the bytes and the last error.
std::pair<std::vector<uint8_t>, Error> Drain(net::Conn& c, size_t buf) {
  std::vector<uint8_t> out, tmp(buf);
  for (;;) {
    auto r = c.Read(tmp);
    out.insert(out.end(), tmp.begin(), tmp.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) return {out, r.err};
  }
}

TEST(SudokuClassic, WireSizeFollowsPadding) {
  auto table = MakeTable("prefer_entropy");
  const auto data = Pattern(1000);
  {
    auto mem = std::make_shared<MemConn>();
    Conn c(mem, table, 0, 0, false);
    ASSERT_EQ(c.Write(data).n, data.size());
    ASSERT_EQ(mem->written.size(), 4 * data.size());
    for (uint8_t b : mem->written) ASSERT_TRUE(table->Layout().hint_table[b]);
  }
  {
    auto mem = std::make_shared<MemConn>();
    Conn c(mem, table, 100, 100, false);
    ASSERT_EQ(c.Write(data).n, data.size());
    EXPECT_EQ(mem->written.size(), 9 * data.size() + 1);
  }
  SudokuRand rng(7);
  EXPECT_EQ(PickPaddingThreshold(rng, 100, 100), uint64_t{1} << 32);
  EXPECT_EQ(PickPaddingThreshold(rng, -5, -9), 0u);
  EXPECT_EQ(PickPaddingThreshold(rng, 50, 20), uint64_t{1} << 31);  // max raised to min
  for (int i = 0; i < 100; i++) {
    uint64_t t = PickPaddingThreshold(rng, 10, 20);
    EXPECT_GE(t, 10 * (uint64_t{1} << 31) / 50);
    EXPECT_LT(t, 20 * (uint64_t{1} << 31) / 50);
  }
}

// Both codecs, every layout, sizes around the packed prefix and the 3-byte blocks, padding
// from none to full, input split into small chunks, reader buffers of 1 byte and 64 KiB.
TEST(SudokuCodec, RoundTripsInEveryLayout) {
  struct Layout {
    const char* mode;
    const char* pattern;
  };
  const Layout layouts[] = {
      {"prefer_ascii", ""}, {"prefer_entropy", ""}, {"prefer_entropy", "vvpxvxpv"}};
  const size_t sizes[] = {1, 2, 3, 13, 14, 15, 100000};
  const std::pair<int, int> paddings[] = {{0, 0}, {10, 40}, {100, 100}};
  for (const auto& l : layouts) {
    auto table = MakeTable(l.mode, l.pattern);
    for (bool packed : {false, true}) {
      for (size_t size : sizes) {
        for (auto [lo, hi] : paddings) {
          for (size_t buf : {size_t{1}, size_t{65536}}) {
            if (size == 100000 && buf == 1 && lo != 10) continue;  // one slow case is enough
            SCOPED_TRACE(::testing::Message()
                         << l.mode << " " << l.pattern << " packed " << packed << " size " << size
                         << " padding " << lo << "-" << hi << " buf " << buf);
            const auto data = Pattern(size);
            auto wire = std::make_shared<MemConn>();
            std::unique_ptr<net::Conn> writer, reader;
            auto in = std::make_shared<MemConn>();
            if (packed) {
              writer = std::make_unique<PackedConn>(wire, table, lo, hi);
              reader = std::make_unique<PackedConn>(in, table, 0, 0);
            } else {
              writer = std::make_unique<Conn>(wire, table, lo, hi, false);
              reader = std::make_unique<Conn>(in, table, 0, 0, false);
            }
            // Two writes, so that a stream of several write units is read back.
            const size_t half = size / 2;
            ASSERT_EQ(writer->Write(std::span(data).first(half)).n, half);
            ASSERT_EQ(writer->Write(std::span(data).subspan(half)).n, size - half);
            if (packed && l.pattern[0] == 0 && std::string(l.mode) == "prefer_ascii") {
              for (uint8_t b : wire->written) ASSERT_TRUE((b >= 0x20 && b < 0x7F) || b == 0x0A);
            }
            in->Feed(wire->written, 7);
            auto [got, err] = Drain(*reader, buf);
            EXPECT_TRUE(Is(err, errors::EOF_)) << err.Text();
            ASSERT_EQ(got, data);
          }
        }
      }
    }
  }
}

// Sets the codecs' vector level for one scope and puts the widest back after.
struct VectorLevelScope {
  explicit VectorLevelScope(VectorLevel l) { LimitCodecVectorLevel(l); }
  ~VectorLevelScope() { LimitCodecVectorLevel(VectorLevel::kAVX2); }
};
constexpr VectorLevel kLevels[] = {VectorLevel::kPortable, VectorLevel::kSSSE3, VectorLevel::kAVX2};

// The classifiers of both codecs in every layout, on every path, against the byte tables: every
// byte value at every offset of a step, padding left out, in place; the built-in layouts take
// the nibble rule, and a class table that fits no rule still classifies right.
TEST(SudokuCodec, VectorClassifiersMatchTheTables) {
  std::vector<std::pair<std::string, ByteClassifier>> classifiers;
  for (auto [mode, pattern] :
       {std::pair{"prefer_ascii", ""}, std::pair{"prefer_entropy", ""},
        std::pair{"prefer_entropy", "vvpxvxpv"}, std::pair{"prefer_entropy", "xppvvvvx"}}) {
    auto table = MakeTable(mode, pattern);
    const ByteLayout& l = table->Layout();
    classifiers.emplace_back(std::string(mode) + pattern + " hints",
                             ByteClassifier::Make(table->HintOfByte(), l.hint_mask, l.hint_value));
    std::array<uint8_t, 256> packed{};
    for (int b = 0; b < 256; b++)
      packed[b] = l.hint_table[b] ? l.decode_group[b] : b == l.pad_marker ? 64 : 0xFF;
    classifiers.emplace_back(std::string(mode) + pattern + " packed",
                             ByteClassifier::Make(packed, l.hint_mask, l.hint_value));
  }
  for (const auto& [name, c] : classifiers) EXPECT_TRUE(c.nibbles) << name;
  std::array<uint8_t, 256> odd{};
  for (int b = 0; b < 256; b++) odd[b] = b % 3 == 0 ? 0xFF : static_cast<uint8_t>(b * 37 % 64);
  classifiers.emplace_back("no rule", ByteClassifier::Make(odd, 0, 0));
  EXPECT_FALSE(classifiers.back().second.nibbles);

  std::vector<uint8_t> input = Pattern(4099);
  for (size_t i = 0; i < 512; i++) input[i] = static_cast<uint8_t>(i);  // every value, twice
  for (const auto& [name, c] : classifiers) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{31}, size_t{33},
                     size_t{511}, input.size()}) {
      std::vector<uint8_t> want;
      for (size_t j = 0; j < n; j++)
        if (c.cls[input[j]] != 0xFF) want.push_back(c.cls[input[j]]);
      for (VectorLevel level : kLevels) {
        SCOPED_TRACE(::testing::Message() << name << " n " << n << " level " << int(level));
        VectorLevelScope scope(level);
        std::vector<uint8_t> buf(input.begin(), input.begin() + static_cast<ptrdiff_t>(n));
        const size_t m = ClassifyBytes(c, buf.data(), n, buf.data());
        ASSERT_EQ(std::vector(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(m)), want);
      }
    }
  }
}

TEST(SudokuClassic, PendingBytesComeBeforeTheConnection) {
  auto table = MakeTable("prefer_ascii");
  auto wire = std::make_shared<MemConn>();
  Conn w(wire, table, 30, 30, false);
  const auto data = Pattern(10);
  w.Write(data);
  auto in = std::make_shared<MemConn>();
  in->chunks.push_back(wire->written);  // one raw read holds all ten groups
  Conn r(in, table, 0, 0, false);
  uint8_t one;
  ASSERT_EQ(r.Read({&one, 1}).n, 1u);
  EXPECT_EQ(one, data[0]);
  EXPECT_TRUE(in->chunks.empty());  // the rest was decoded into the pending buffer
  uint8_t rest[32];
  auto got = r.Read(rest);
  ASSERT_EQ(got.n, 9u);
  EXPECT_TRUE(std::equal(rest, rest + 9, data.begin() + 1));
}

TEST(SudokuClassic, AnotherKeyMissesTheMap) {
  auto a = MakeTable("prefer_entropy", "", "key-one");
  auto b = MakeTable("prefer_entropy", "", "key-two");
  auto wire = std::make_shared<MemConn>();
  Conn w(wire, a, 0, 0, false);
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
  w.Write(all);
  auto in = std::make_shared<MemConn>();
  in->chunks.push_back(wire->written);
  Conn r(in, b, 0, 0, false);
  auto [got, err] = Drain(r, 4096);
  EXPECT_TRUE(err == ErrMapMiss) << err.Text();
  EXPECT_EQ(err.Text(), "INVALID_SUDOKU_MAP_MISS");
}

TEST(SudokuClassic, RecordingKeepsEveryRawByte) {
  auto table = MakeTable("prefer_entropy");
  auto wire = std::make_shared<MemConn>();
  Conn w(wire, table, 50, 50, false);
  const auto data = Pattern(300);
  w.Write(data);
  const auto& raw = wire->written;
  const size_t head = 100;  // bytes a listener had sniffed ahead
  auto in = std::make_shared<MemConn>();
  in->Feed(std::vector<uint8_t>(raw.begin() + head, raw.end()), 50);
  Conn r(in, table, 0, 0, true, std::vector<uint8_t>(raw.begin(), raw.begin() + head));
  uint8_t buf[5];
  ASSERT_GT(r.Read(buf).n, 0u);
  auto rec = r.GetBufferedAndRecorded();
  // What the first read fetched (at most 5 * 5 + 64 bytes of the head) and the unread head.
  EXPECT_EQ(rec, std::vector<uint8_t>(raw.begin(), raw.begin() + head));
  auto [rest, err] = Drain(r, 7);
  rec = r.GetBufferedAndRecorded();
  EXPECT_EQ(rec, raw);
  r.StopRecording();
  EXPECT_TRUE(r.GetBufferedAndRecorded().empty());
}

TEST(SudokuPacked, OneByteWriteShape) {
  auto table = MakeTable("prefer_ascii");
  const auto& layout = table->Layout();
  for (int round = 0; round < 50; round++) {
    auto wire = std::make_shared<MemConn>();
    PackedConn w(wire, table, 0, 0);
    uint8_t b = 0xA7;
    w.Write({&b, 1});
    const auto& out = wire->written;
    // 1 or 2 paddings, group, (padding), group, marker.
    ASSERT_GE(out.size(), 4u);
    ASSERT_LE(out.size(), 6u);
    EXPECT_EQ(out.back(), layout.pad_marker);
    std::vector<uint8_t> groups;
    for (size_t i = 0; i + 1 < out.size(); i++) {
      if (layout.group_valid[out[i]])
        groups.push_back(layout.decode_group[out[i]]);
      else
        EXPECT_NE(out[i], layout.pad_marker);  // padding never cuts a group short
    }
    ASSERT_EQ(groups, (std::vector<uint8_t>{0xA7 >> 2, (0xA7 & 3) << 4}));
    auto in = std::make_shared<MemConn>();
    in->chunks.push_back(out);
    PackedConn r(in, table, 0, 0);
    auto [got, err] = Drain(r, 16);
    EXPECT_EQ(got, std::vector<uint8_t>{0xA7});
  }
}

TEST(SudokuPacked, EndInsideAGroupDropsTheHeldBits) {
  auto table = MakeTable("prefer_entropy");
  auto in = std::make_shared<MemConn>();
  const auto& l = table->Layout();
  // 0x12 0x34 as groups, then half of the next byte's bits, then the end of the stream.
  in->chunks.push_back({l.encode_group[0x12 >> 2], l.encode_group[(0x12 & 3) << 4 | 0x34 >> 4],
                        l.encode_group[(0x34 & 15) << 2]});
  PackedConn r(in, table, 0, 0);
  auto [got, err] = Drain(r, 16);
  EXPECT_EQ(got, (std::vector<uint8_t>{0x12, 0x34}));
  EXPECT_TRUE(Is(err, errors::EOF_));
}

// The packed wire against its rules applied one byte at a time: each 6 bits of data are the
// group byte of their value, a write ending inside a group closes it with zero bits and the pad
// marker, and padding (pool bytes, never the marker) may stand anywhere else. The writer's groups
// and markers are exactly the rules' own, whatever the padding; a wire made by the rules with
// padding strewn at random reads back as the data, in reads of any size.
TEST(SudokuPacked, WireFollowsTheBytewiseRules) {
  auto table = MakeTable("prefer_entropy", "vvpxvxpv");
  const ByteLayout& l = table->Layout();
  auto rules = [&](std::span<const uint8_t> data) {
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int held = 0;
    for (uint8_t b : data) {
      bits = bits << 8 | b;
      for (held += 8; held >= 6;) {
        held -= 6;
        out.push_back(l.encode_group[(bits >> held) & 63]);
      }
    }
    if (held > 0) {
      out.push_back(l.encode_group[(bits << (6 - held)) & 63]);
      out.push_back(l.pad_marker);
    }
    return out;
  };
  std::vector<uint8_t> pool;
  for (uint8_t b : table->PaddingPool())
    if (b != l.pad_marker) pool.push_back(b);
  ASSERT_FALSE(pool.empty());
  uint32_t x = 99991;
  auto draw = [&x](size_t n) {
    x = x * 1664525u + 1013904223u;
    return static_cast<uint32_t>((x >> 8) % n);
  };
  const size_t sizes[] = {1,  5,  6,  7,  8,  12, 13, 14,   15,   16,
                          17, 20, 21, 22, 23, 29, 47, 4096, 65537};
  for (size_t size : sizes) {
    for (auto [lo, hi] : {std::pair{0, 0}, std::pair{10, 40}, std::pair{100, 100}}) {
      SCOPED_TRACE(::testing::Message() << "size " << size << " padding " << lo << "-" << hi);
      const auto data = Pattern(size);
      // Written in two pieces: each write is closed on its own.
      auto wire = std::make_shared<MemConn>();
      PackedConn w(wire, table, lo, hi);
      const size_t half = size / 3;
      ASSERT_EQ(w.Write(std::span(data).first(half)).n, half);
      ASSERT_EQ(w.Write(std::span(data).subspan(half)).n, size - half);
      std::vector<uint8_t> want = rules(std::span(data).first(half)), kept;
      for (uint8_t b : rules(std::span(data).subspan(half))) want.push_back(b);
      for (uint8_t b : wire->written)
        if (l.hint_table[b] || b == l.pad_marker) kept.push_back(b);
      ASSERT_EQ(kept, want);
      // The rules' wire with padding at random, read back.
      std::vector<uint8_t> strewn;
      for (uint8_t b : want) {
        for (int pads = 0; pads < 3 && draw(100) < static_cast<uint32_t>(lo); pads++)
          strewn.push_back(pool[draw(pool.size())]);
        strewn.push_back(b);
      }
      for (size_t buf : {size_t{1}, size_t{7}, size_t{65536}}) {
        if (buf == 1 && size > 4096) continue;
        for (VectorLevel level : kLevels) {
          VectorLevelScope scope(level);
          auto in = std::make_shared<MemConn>();
          in->Feed(strewn, 1 + draw(9000));
          PackedConn r(in, table, 0, 0);
          auto [got, err] = Drain(r, buf);
          EXPECT_TRUE(Is(err, errors::EOF_)) << err.Text();
          ASSERT_EQ(got, data) << "buf " << buf << " level " << int(level);
        }
      }
    }
  }
}

// The wide padded packer against the one-group-at-a-time form: the same draws give the same
// bytes, for every threshold from never to always and pools of one byte to many (more than 64
// take the narrow form), on each vector level.
TEST(SudokuPacked, WidePaddedPackingMatchesTheNarrow) {
  auto table = MakeTable("prefer_entropy", "vvpxvxpv");
  const auto& enc = table->Layout().encode_group;
  // Any bytes will do as the pool here: the packer only picks among them.
  std::vector<uint8_t> pool(200);
  for (size_t i = 0; i < pool.size(); i++) pool[i] = static_cast<uint8_t>(i * 7 + 1);
  const auto data = Pattern(3 * 41);
  for (uint64_t threshold : {uint64_t{1} << 16, uint64_t{1} << 30, uint64_t{3} << 31,
                             (uint64_t{1} << 32) - (uint64_t{1} << 16), uint64_t{1} << 32}) {
    for (size_t pool_size : {1, 3, 17, 64, 65, 200}) {
      for (size_t blocks : {1, 3, 4, 5, 8, 12, 16, 41}) {
        for (VectorLevel level : {VectorLevel::kSSSE3, VectorLevel::kAVX2}) {
          VectorLevelScope scope(level);
          SCOPED_TRACE(::testing::Message() << "threshold " << threshold << " pool " << pool_size
                                            << " blocks " << blocks << " level " << int(level));
          std::vector<uint8_t> narrow(8 * blocks + 16), wide(8 * blocks + 16);
          SudokuRand r1(77 + blocks), r2(77 + blocks);
          PaddingDraws d1(r1, threshold, static_cast<uint32_t>(pool_size));
          PaddingDraws d2(r2, threshold, static_cast<uint32_t>(pool_size));
          ASSERT_TRUE(d1.Pads());
          const uint8_t* e1 = PackPaddedBlocks(narrow.data(), data.data(), blocks, enc.data(),
                                               pool.data(), d1, false);
          const uint8_t* e2 =
              PackPaddedBlocks(wide.data(), data.data(), blocks, enc.data(), pool.data(), d2, true);
          const size_t n1 = static_cast<size_t>(e1 - narrow.data());
          ASSERT_EQ(n1, static_cast<size_t>(e2 - wide.data()));
          ASSERT_GE(n1, 4 * blocks);
          if (threshold == uint64_t{1} << 32) ASSERT_EQ(n1, 8 * blocks);
          EXPECT_EQ(std::vector(narrow.begin(), narrow.begin() + static_cast<ptrdiff_t>(n1)),
                    std::vector(wide.begin(), wide.begin() + static_cast<ptrdiff_t>(n1)));
          EXPECT_EQ(d1.Next(), d2.Next());  // both took the same draws
        }
      }
    }
  }
}

// The wide classic encoder against the one-byte form: the same draws give the same wire, for
// thresholds from never to always, in every layout, for lengths around its 4-byte step; each
// level's decoder reads it back.
TEST(SudokuClassic, WidePaddedEncodingMatchesTheNarrow) {
  const auto data = Pattern(203);
  for (auto [mode, pattern] : {std::pair{"prefer_ascii", ""}, std::pair{"prefer_entropy", ""},
                               std::pair{"prefer_entropy", "xppvvvvx"}}) {
    auto table = MakeTable(mode, pattern);
    for (uint64_t threshold : {uint64_t{1} << 16, uint64_t{1} << 30, uint64_t{3} << 31,
                               (uint64_t{1} << 32) - (uint64_t{1} << 16), uint64_t{1} << 32}) {
      for (size_t n : {1, 3, 4, 5, 8, 17, 203}) {
        SCOPED_TRACE(::testing::Message()
                     << mode << pattern << " threshold " << threshold << " n " << n);
        std::vector<std::vector<uint8_t>> wires;
        std::vector<uint64_t> after;
        for (VectorLevel level : kLevels) {
          VectorLevelScope scope(level);
          SudokuRand rng(1234 + n);
          std::vector<uint8_t> buf;
          const size_t len =
              EncodeSudokuPayload(buf, *table, rng, threshold, std::span(data).first(n));
          wires.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(len));
          after.push_back(rng.Uint64());
          // And it reads back on this level's path.
          auto in = std::make_shared<MemConn>();
          in->Feed(wires.back(), 5);
          Conn r(in, table, 0, 0, false);
          EXPECT_EQ(Drain(r, 64).first,
                    std::vector(data.begin(), data.begin() + static_cast<ptrdiff_t>(n)));
        }
        ASSERT_GE(wires[0].size(), 4 * n);
        if (threshold == uint64_t{1} << 32) ASSERT_EQ(wires[0].size(), 9 * n + 1);
        for (size_t i = 1; i < wires.size(); i++) {
          EXPECT_EQ(wires[i], wires[0]);
          EXPECT_EQ(after[i], after[0]);  // the same draws taken
        }
      }
    }
  }
}

TEST(SudokuDownlink, ServerWriters) {
  auto table = MakeTable("up_ascii_down_entropy");
  auto down = table->OppositeDirection();
  const auto data = Pattern(5000);
  for (bool pure : {true, false}) {
    auto wire = std::make_shared<MemConn>();
    auto d = NewServerDownlinkWriter(wire, down, 5, 15, pure);
    EXPECT_EQ(d.closers.size(), pure ? 0u : 1u);
    ASSERT_EQ(d.write(data).n, data.size());
    for (auto& c : d.closers) ASSERT_FALSE(c());
    auto in = std::make_shared<MemConn>();
    in->Feed(wire->written, 4096);
    std::unique_ptr<net::Conn> r;
    if (pure)
      r = std::make_unique<Conn>(in, down, 0, 0, false);
    else
      r = std::make_unique<PackedConn>(in, down, 0, 0);
    EXPECT_EQ(Drain(*r, 1000).first, data);
  }
}

net::conntest::ConnPair CodecPair(bool packed) {
  auto [a, b] = testing::TcpPair();
  if (!a || !b) return {};
  auto table = MakeTable("prefer_entropy");
  if (packed)
    return {std::make_shared<PackedConn>(a, table, 10, 30),
            std::make_shared<PackedConn>(b, table, 10, 30)};
  return {std::make_shared<Conn>(a, table, 10, 30, false),
          std::make_shared<Conn>(b, table, 10, 30, false)};
}

// The classic codec sends each byte as four with padding between, so loopback's socket buffers
// hold well under 4 MiB of its bytes; the suite's default of 16 MiB only made its large writes
// take minutes in the sanitizer build on a loaded machine.
CONN_CONFORMANCE(SudokuClassicOverTcp,
                 {.make = [] { return CodecPair(false); }, .buffered_at_most = 4 << 20});
CONN_CONFORMANCE(SudokuPackedOverTcp, {.make = [] { return CodecPair(true); }});

}  // namespace
}  // namespace torvane::transport::sudoku
