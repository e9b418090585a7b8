#include "core/component/tunstack/reassembly.h"

#include <algorithm>
#include <iterator>

namespace torvane::tunstack {

namespace {

constexpr uint8_t kFragmentHeader = 44;
constexpr size_t kMaxIPv4Packet = 65535;   // the total length field's reach
constexpr size_t kMaxIPv6Payload = 65535;  // the payload length field's reach
// What holding a piece costs beyond its bytes (its map node and buffer), counted against the
// byte bound so that a flood of tiny pieces cannot hold many times the bound.
constexpr size_t kPieceOverhead = 64;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutBe16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The offset of the fragment header and of the next-header byte that names it, stepping over
// the extension headers before it; nullopt when the chain does not lead there within the packet.
std::optional<std::pair<size_t, size_t>> FindFragmentHeader(std::span<const uint8_t> b,
                                                            size_t length) {
  size_t next_at = 6, off = kIPv6HeaderLen;
  for (int hops = 0; hops < 8; ++hops) {
    if (off + 8 > length) return std::nullopt;
    uint8_t next = b[next_at];
    if (next == kFragmentHeader) return std::pair{off, next_at};
    if (next != 0 && next != 43 && next != 60) return std::nullopt;
    size_t len = (static_cast<size_t>(b[off + 1]) + 1) * 8;
    next_at = off;
    off += len;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Reassembler::Piece> Reassembler::Describe4(std::span<const uint8_t> b,
                                                         const Packet& p) {
  const size_t ihl = p.TransportOffset;
  if (ihl < kIPv4HeaderLen || ihl > p.Length) return std::nullopt;
  Piece f;
  f.key.version = 4;
  std::copy_n(b.data() + 12, 4, f.key.src.begin());
  std::copy_n(b.data() + 16, 4, f.key.dst.begin());
  f.key.id = Be16(b.data() + 4);
  f.key.proto = b[9];
  const uint16_t word = Be16(b.data() + 6);
  f.offset = static_cast<size_t>(word & 0x1fff) * 8;
  f.more = word & 0x2000;
  f.head = f.keep = ihl;
  f.len = p.Length - ihl;
  return f;
}

std::optional<Reassembler::Piece> Reassembler::Describe6(std::span<const uint8_t> b,
                                                         const Packet& p) {
  auto at = FindFragmentHeader(b, p.Length);
  if (!at) return std::nullopt;
  const auto [frag, next_at] = *at;
  const uint8_t* fh = b.data() + frag;
  Piece f;
  f.key.version = 6;
  std::copy_n(b.data() + 8, 16, f.key.src.begin());
  std::copy_n(b.data() + 24, 16, f.key.dst.begin());
  f.key.id = static_cast<uint32_t>(fh[4]) << 24 | static_cast<uint32_t>(fh[5]) << 16 |
             static_cast<uint32_t>(fh[6]) << 8 | fh[7];
  const uint16_t word = Be16(fh + 2);
  f.offset = static_cast<size_t>(word & 0xfff8);
  f.more = word & 1;
  f.keep = frag;
  f.head = frag + 8;
  f.next_at = next_at;
  f.next = fh[0];
  f.len = p.Length - f.head;
  return f;
}

// The datagram's headers made whole again: IPv4 with its total length, no fragment bits (DF
// kept) and a fresh header checksum; IPv6 with the fragment header's next header and its
// payload length.
std::vector<uint8_t> Reassembler::Finish(uint8_t version, std::vector<uint8_t> out, size_t next_at,
                                         uint8_t next) {
  if (version == 4) {
    const size_t ihl = static_cast<size_t>(out[0] & 0x0f) * 4;
    PutBe16(out.data() + 2, out.size());
    PutBe16(out.data() + 6, Be16(out.data() + 6) & 0x4000);
    out[10] = out[11] = 0;
    PutBe16(out.data() + 10, Checksum({out.data(), ihl}));
    return out;
  }
  out[next_at] = next;
  PutBe16(out.data() + 4, out.size() - kIPv6HeaderLen);
  return out;
}

void Reassembler::Drop(std::map<Key, Datagram>::iterator it) {
  held_ -= it->second.bytes;
  d_.erase(it);
}

std::optional<std::vector<uint8_t>> Reassembler::Add(std::span<const uint8_t> b, const Packet& p,
                                                     TimePoint now) {
  for (auto it = d_.begin(); it != d_.end();)
    if (now - it->second.first > l_.Timeout) {
      auto gone = it++;
      Drop(gone);
    } else {
      ++it;
    }
  if (!p.Fragment || p.Length > b.size()) return std::nullopt;
  std::optional<Piece> got;
  if (p.Version == 4)
    got = Describe4(b, p);
  else if (p.Version == 6)
    got = Describe6(b, p);
  if (!got) return std::nullopt;
  const Piece& f = *got;
  const uint8_t version = p.Version;
  // What the whole datagram's length field must reach with this piece in it (later IPv4
  // pieces may carry fewer options than the first, so the least header counts here).
  const size_t reach =
      version == 4 ? kIPv4HeaderLen + f.offset + f.len : f.keep - kIPv6HeaderLen + f.offset + f.len;
  const size_t limit = version == 4 ? kMaxIPv4Packet : kMaxIPv6Payload;
  if ((f.more && (f.len == 0 || f.len % 8 != 0)) || reach > limit) return std::nullopt;

  auto piece_of = [&] {
    return std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(f.head),
                                b.begin() + static_cast<std::ptrdiff_t>(p.Length));
  };
  // An atomic IPv6 fragment (one piece, no more) stands alone (RFC 6946).
  if (f.offset == 0 && !f.more) {
    std::vector<uint8_t> out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(f.keep));
    auto rest = piece_of();
    out.insert(out.end(), rest.begin(), rest.end());
    return Finish(version, std::move(out), f.next_at, f.next);
  }

  auto it = d_.find(f.key);
  if (it == d_.end()) {
    while (!d_.empty() && d_.size() >= l_.MaxDatagrams) {
      auto oldest = std::min_element(d_.begin(), d_.end(), [](const auto& a, const auto& c) {
        return a.second.first < c.second.first;
      });
      Drop(oldest);
    }
    it = d_.emplace(f.key, Datagram{}).first;
    it->second.first = now;
  }
  Datagram& d = it->second;
  const size_t end = f.offset + f.len;
  // Pieces may not overlap; the end, once known, is final and nothing lies past it.
  bool bad = (!f.more && d.end && d.end != end) || (d.end && end > d.end);
  if (!f.more)
    for (const auto& [o, piece] : d.pieces) bad |= o + piece.size() > end;
  if (auto after = d.pieces.lower_bound(f.offset); after != d.pieces.end())
    bad |= after->first < end;
  if (auto before = d.pieces.lower_bound(f.offset); before != d.pieces.begin())
    bad |= std::prev(before)->first + std::prev(before)->second.size() > f.offset;
  if (bad) {
    Drop(it);
    return std::nullopt;
  }
  size_t cost = f.len + kPieceOverhead + (f.offset == 0 ? f.keep : 0);
  if (cost > l_.MaxBytes) {
    Drop(it);
    return std::nullopt;
  }
  // Room is made by dropping the oldest other datagrams.
  while (held_ + cost > l_.MaxBytes) {
    auto oldest = d_.end();
    for (auto j = d_.begin(); j != d_.end(); ++j)
      if (j != it && (oldest == d_.end() || j->second.first < oldest->second.first)) oldest = j;
    if (oldest == d_.end()) {
      Drop(it);
      return std::nullopt;
    }
    Drop(oldest);
  }
  if (f.offset == 0) {
    d.head.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(f.keep));
    d.next_at = f.next_at;
    d.next = f.next;
  }
  if (!f.more) d.end = end;
  d.pieces.emplace(f.offset, piece_of());
  d.bytes += cost;
  held_ += cost;

  if (!d.end || d.head.empty()) return std::nullopt;
  size_t covered = 0;
  for (const auto& [o, piece] : d.pieces) {
    if (o != covered) return std::nullopt;
    covered += piece.size();
  }
  if (covered != d.end) return std::nullopt;
  const size_t whole =
      version == 4 ? d.head.size() + d.end : d.head.size() - kIPv6HeaderLen + d.end;
  if (whole > limit) {
    Drop(it);
    return std::nullopt;
  }
  std::vector<uint8_t> out = std::move(d.head);
  out.reserve(out.size() + d.end);
  for (const auto& [o, piece] : d.pieces) out.insert(out.end(), piece.begin(), piece.end());
  const size_t next_at = d.next_at;
  const uint8_t next = d.next;
  Drop(it);
  return Finish(version, std::move(out), next_at, next);
}

}  // namespace torvane::tunstack
