#include "core/component/tunstack/reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

namespace torvane::tunstack::reassembly_test {
namespace {

net::AddrPort AP(const char* s) { return *net::AddrPort::Parse(s); }

// A 3000-byte UDP datagram of either family and its fragments: data [off, off+len) of what
// follows the IP header. IPv6 pieces carry a fragment header (after a hop-by-hop header with
// extra); IPv4 ones the fragment bits, and with extra the first piece carries options.
struct Datagram {
  int family;
  std::vector<uint8_t> whole;
  explicit Datagram(int fam, uint8_t fill = 7, size_t size = 3000)
      : family(fam),
        whole(*BuildUDP(AP(fam == 6 ? "[fdfe:dcba:9876::1]:5000" : "198.18.0.1:5000"),
                        AP(fam == 6 ? "[2001:db8::1]:7" : "203.0.113.9:7"),
                        std::vector<uint8_t>(size, fill))) {
    if (fam == 4) {
      // As its pieces carry it: identifier 0x1234, no don't-fragment bit.
      whole[4] = 0x12, whole[5] = 0x34, whole[6] = 0;
      whole[10] = whole[11] = 0;
      uint16_t c = Checksum({whole.data(), kIPv4HeaderLen});
      whole[10] = static_cast<uint8_t>(c >> 8), whole[11] = static_cast<uint8_t>(c);
    }
  }
  size_t Header() const { return family == 6 ? kIPv6HeaderLen : kIPv4HeaderLen; }
  size_t Body() const { return whole.size() - Header(); }
  std::vector<uint8_t> Frag(size_t off, size_t len, bool more, uint32_t id = 0x1234,
                            bool extra = false) const {
    std::vector<uint8_t> b(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(Header()));
    if (family == 6) {
      if (extra) {
        b[6] = 0;
        b.insert(b.end(), {44, 0, 1, 4, 0, 0, 0, 0});
      } else {
        b[6] = 44;
      }
      uint16_t word = static_cast<uint16_t>(off | (more ? 1 : 0));
      b.insert(b.end(), {whole[6], 0, static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word),
                         static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                         static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
    } else {
      if (extra && off == 0) {
        b.insert(b.end(), {1, 1, 1, 0});  // no-operation options, then the end of the list
        b[0] = 0x46;
      }
      uint16_t word = static_cast<uint16_t>(off / 8) | (more ? 0x2000 : 0);
      b[4] = static_cast<uint8_t>(id >> 8), b[5] = static_cast<uint8_t>(id);
      b[6] = static_cast<uint8_t>(word >> 8), b[7] = static_cast<uint8_t>(word);
    }
    // Offsets past the datagram (for the bounds) carry some of its bytes all the same.
    auto from = whole.begin() + static_cast<std::ptrdiff_t>(Header() + std::min(off, Body() - len));
    b.insert(b.end(), from, from + static_cast<std::ptrdiff_t>(len));
    if (family == 6) {
      size_t plen = b.size() - kIPv6HeaderLen;
      b[4] = static_cast<uint8_t>(plen >> 8), b[5] = static_cast<uint8_t>(plen);
    } else {
      b[2] = static_cast<uint8_t>(b.size() >> 8), b[3] = static_cast<uint8_t>(b.size());
      b[10] = b[11] = 0;
      uint16_t c = Checksum({b.data(), static_cast<size_t>(b[0] & 0x0f) * 4});
      b[10] = static_cast<uint8_t>(c >> 8), b[11] = static_cast<uint8_t>(c);
    }
    return b;
  }
};

std::optional<std::vector<uint8_t>> Feed(Reassembler& r, const std::vector<uint8_t>& b,
                                         TimePoint at = TimePoint{}) {
  auto p = Parse(b);
  EXPECT_TRUE(p && p->Fragment);
  if (!p) return std::nullopt;
  return r.Add(b, *p, at);
}

class TunReassembly : public ::testing::TestWithParam<int> {};

TEST_P(TunReassembly, PiecesInAnyOrderGiveTheDatagram) {
  Datagram d(GetParam());
  const size_t n = d.Body();
  struct Case {
    const char* name;
    std::vector<std::tuple<size_t, size_t, bool>> pieces;  // offset, length, more
  };
  const Case cases[] = {
      {"in order", {{0, 1456, true}, {1456, n - 1456, false}}},
      {"last first", {{1456, n - 1456, false}, {0, 1456, true}}},
      {"three, middle last", {{0, 1000, true}, {2000, n - 2000, false}, {1000, 1000, true}}},
  };
  for (const auto& c : cases) {
    Reassembler r;
    std::optional<std::vector<uint8_t>> out;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      auto [off, len, more] = c.pieces[i];
      out = Feed(r, d.Frag(off, len, more));
      if (i + 1 < c.pieces.size()) EXPECT_FALSE(out) << c.name << " piece " << i;
    }
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, d.whole) << c.name;
    EXPECT_EQ(r.Pending(), 0u) << c.name;
    EXPECT_EQ(r.HeldBytes(), 0u) << c.name;
  }
  // A hop-by-hop header before the fragment header stays, naming UDP now; the IPv4 options of
  // the first piece stay with the header (their checksum made again).
  Reassembler r;
  EXPECT_FALSE(Feed(r, d.Frag(1456, n - 1456, false, 9, true)));
  auto out = Feed(r, d.Frag(0, 1456, true, 9, true));
  ASSERT_TRUE(out);
  auto p = Parse(*out);
  ASSERT_TRUE(p && !p->Fragment);
  EXPECT_EQ(p->Proto, kProtoUDP);
  EXPECT_EQ(p->PayloadLength, 3000u);
  EXPECT_EQ(p->TransportOffset, d.Header() + (d.family == 4 ? 4u : 8u));
  EXPECT_EQ(TransportChecksum(*out, *p), 0);
  if (d.family == 6) {
    // An atomic fragment (offset 0, no more) stands alone.
    out = Feed(r, d.Frag(0, n, false, 10));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, d.whole);
  } else {
    // The datagram's key holds its protocol: a piece of another protocol with the same
    // identifier belongs elsewhere.
    EXPECT_FALSE(Feed(r, d.Frag(0, 1456, true, 11)));
    auto other = d.Frag(1456, n - 1456, false, 11);
    other[9] = kProtoTCP;
    other[10] = other[11] = 0;
    uint16_t c = Checksum({other.data(), kIPv4HeaderLen});
    other[10] = static_cast<uint8_t>(c >> 8), other[11] = static_cast<uint8_t>(c);
    EXPECT_FALSE(Feed(r, other));
    EXPECT_EQ(r.Pending(), 2u);
  }
}

TEST_P(TunReassembly, BadPiecesDropTheDatagram) {
  Datagram d(GetParam());
  const size_t n = d.Body();
  struct Case {
    const char* name;
    std::vector<std::tuple<size_t, size_t, bool>> pieces;  // the last one is refused
  };
  const Case cases[] = {
      {"overlap", {{0, 1456, true}, {1448, n - 1448, false}}},
      {"exact duplicate", {{0, 1456, true}, {0, 1456, true}}},
      {"second end", {{1456, n - 1456, false}, {1456, 800, false}}},
      {"past the end", {{1456, 800, false}, {2256, 800, true}}},
      {"end before a piece", {{1456, 800, true}, {800, 400, false}}},
  };
  for (const auto& c : cases) {
    Reassembler r;
    for (const auto& [off, len, more] : c.pieces) EXPECT_FALSE(Feed(r, d.Frag(off, len, more)));
    EXPECT_EQ(r.Pending(), 0u) << c.name;
    EXPECT_EQ(r.HeldBytes(), 0u) << c.name;
    // What would have completed it before gives nothing now.
    EXPECT_FALSE(Feed(r, d.Frag(0, 1456, true))) << c.name;
  }
  Reassembler r;
  EXPECT_FALSE(Feed(r, d.Frag(0, 1001, true))) << "not a multiple of 8";
  EXPECT_EQ(r.Pending(), 0u);
  EXPECT_FALSE(Feed(r, d.Frag(65528, 16, false))) << "past 65,535 bytes";
  EXPECT_EQ(r.Pending(), 0u);
  if (d.family == 6) {
    // A truncated packet (fragment header cut) is refused by the parser already.
    auto cut = d.Frag(0, 1456, true);
    cut.resize(kIPv6HeaderLen + 4);
    cut[4] = 0, cut[5] = 4;
    EXPECT_FALSE(Parse(cut));
  }
}

TEST_P(TunReassembly, BoundedInCountBytesAndTime) {
  Datagram d(GetParam());
  const size_t n = d.Body();
  const TimePoint t0{};
  {
    Reassembler r({.MaxDatagrams = 2, .MaxBytes = 1 << 20, .Timeout = std::chrono::seconds(60)});
    for (uint32_t id : {1, 2, 3}) Feed(r, d.Frag(0, 1456, true, id), t0 + std::chrono::seconds(id));
    EXPECT_EQ(r.Pending(), 2u);
    EXPECT_FALSE(Feed(r, d.Frag(1456, n - 1456, false, 1), t0 + std::chrono::seconds(4)))
        << "the oldest made room";
    // Datagram 1's last piece started a new one and pushed out 2.
    EXPECT_TRUE(Feed(r, d.Frag(1456, n - 1456, false, 3), t0 + std::chrono::seconds(5)));
  }
  {
    Reassembler r({.MaxDatagrams = 64, .MaxBytes = 4000, .Timeout = std::chrono::seconds(60)});
    Feed(r, d.Frag(0, 1456, true, 1), t0);
    Feed(r, d.Frag(0, 1456, true, 2), t0 + std::chrono::seconds(1));
    Feed(r, d.Frag(0, 1456, true, 3), t0 + std::chrono::seconds(2));
    EXPECT_LE(r.HeldBytes(), 4000u);
    EXPECT_EQ(r.Pending(), 2u);
    EXPECT_TRUE(Feed(r, d.Frag(1456, n - 1456, false, 3), t0 + std::chrono::seconds(3)));
    EXPECT_LE(r.HeldBytes(), 4000u);
  }
  {
    // Tiny pieces count with their bookkeeping (64 bytes each): 56 pieces of 8 bytes fill 4 KiB,
    // and the next one, with no other datagram to drop, drops its own.
    Reassembler r({.MaxDatagrams = 64, .MaxBytes = 4096, .Timeout = std::chrono::seconds(60)});
    for (size_t i = 1; i <= 56; ++i) Feed(r, d.Frag(i * 8, 8, true, 77), t0);
    EXPECT_EQ(r.HeldBytes(), 56u * 72);
    Feed(r, d.Frag(57 * 8, 8, true, 77), t0);
    EXPECT_EQ(r.Pending(), 0u);
    EXPECT_EQ(r.HeldBytes(), 0u);
  }
  {
    Reassembler r;
    Feed(r, d.Frag(0, 1456, true), t0);
    EXPECT_FALSE(Feed(r, d.Frag(1456, n - 1456, false), t0 + std::chrono::seconds(61)))
        << "the first piece timed out";
    EXPECT_EQ(r.Pending(), 1u);
    EXPECT_TRUE(Feed(r, d.Frag(0, 1456, true), t0 + std::chrono::seconds(62)));
  }
}

INSTANTIATE_TEST_SUITE_P(Families, TunReassembly, ::testing::Values(4, 6),
                         [](const auto& info) { return "IPv" + std::to_string(info.param); });

}  // namespace
}  // namespace torvane::tunstack::reassembly_test
