/*
 * Converts two cache records to MessagePack maps and back, working directly on byte strings.
 * Encoding appends to one output string: a map head with a fixed entry count, then key and value
 * pairs through the Put helpers, which pick a head by length or time range. Decoding runs through
 * ReadRecord, which moves one Reader cursor over the input and asks a per-record callback to take
 * the value of a key it knows. Unknown values go to Reader::Skip, so the cursor must stand exactly
 * at a value's first byte whenever a callback declines a key. Failures travel up as Error results
 * and the partly filled record is dropped.
 */
#include "core/component/cachefile/record.h"

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/common/encoding/format.h"

namespace torvane::component::cachefile {
namespace {

const Error kErrTruncated = Error::Sentinel("msgpack: unexpected end of data");
const Error kErrTooDeep = Error::Sentinel("msgpack: value nested too deeply");
// Skip starts at depth 0 and refuses depth 33, so 32 one-element arrays around a number pass and
// 33 fail. The limit bounds the recursion that input can cause.
constexpr int kMaxDepth = 32;

Error InvalidCode(uint8_t code, std::string_view decoding) {
  return Error::New(Format("msgpack: invalid code=%x decoding %s", code, decoding));
}

// ---- writing ----

void PutBE(std::string& out, uint64_t v, int bytes) {
  // Most significant byte first: 0x0100 in two bytes gives 01 00. Bits above the given width are
  // dropped, so the caller picks a width that holds the value.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A length in the shortest of three forms, whose codes follow each other: code8 with one byte,
// then two, then four.
void PutLength(std::string& out, size_t n, uint8_t code8) {
  // The form serves both as the offset from code8 and as the power of two of the width. A text of
  // 256 bytes has form 1: code 0xD9 + 1 = 0xDA, then 1 << 1 = 2 length bytes, 01 00.
  const int form = n <= 0xFF ? 0 : n <= 0xFFFF ? 1 : 2;
  out.push_back(static_cast<char>(code8 + form));
  PutBE(out, n, 1 << form);
}

void PutStr(std::string& out, std::string_view s) {
  // Lengths up to 31 fit in the low five bits of the code itself: 31 gives 0xBF, while 32 needs D9
  // 20.
  if (s.size() < 32) {
    out.push_back(static_cast<char>(0xA0 | s.size()));
  } else {
    PutLength(out, s.size(), 0xD9);
  }
  out.append(s);
}

// Binary values have no form with the length inside the code, so even an empty one takes two
// bytes, C4 00.
void PutBin(std::string& out, std::string_view b) {
  PutLength(out, b.size(), 0xC4);
  out.append(b);
}

// The timestamp extension in its shortest form: 32 bits of seconds when there are no
// nanoseconds and the seconds fit, 34 bits of seconds with 30 of nanoseconds when the seconds
// fit in 34 bits, else 32 bits of nanoseconds and 64 signed bits of seconds.
void PutTime(std::string& out, WallTime t) {
  using namespace std::chrono;
  int64_t ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1000000000;
  int64_t nsec = ns_total % 1000000000;
  // Division rounds toward zero, but the wire wants nanoseconds from 0 to 999999999. Five
  // nanoseconds after second -1 is -999999995 in total, which divides into 0 and -999999995;
  // borrowing a second gives -1 and 5.
  if (nsec < 0) {
    nsec += 1000000000;
    secs -= 1;
  }
  // Seconds before 1970 turn into huge unsigned values, so they fail the 34-bit test below and
  // take the 12-byte form.
  uint64_t usecs = static_cast<uint64_t>(secs);
  if (usecs >> 34 == 0) {
    // Nanoseconds stay below 2^30, so they fit above the 34 bits of seconds without loss.
    uint64_t data = (static_cast<uint64_t>(nsec) << 34) | usecs;
    // One test covers both conditions: the upper half is zero just when there are no nanoseconds
    // and the seconds fit in 32 bits. Second 2^32 sets bit 32 and so takes eight bytes even
    // without nanoseconds.
    if ((data & 0xFFFFFFFF00000000ULL) == 0) {
      out.push_back(static_cast<char>(0xD6));
      out.push_back(static_cast<char>(0xFF));
      PutBE(out, data, 4);
    } else {
      out.push_back(static_cast<char>(0xD7));
      out.push_back(static_cast<char>(0xFF));
      PutBE(out, data, 8);
    }
    return;
  }
  out.push_back(static_cast<char>(0xC7));
  out.push_back(static_cast<char>(12));
  out.push_back(static_cast<char>(0xFF));
  PutBE(out, static_cast<uint64_t>(nsec), 4);
  PutBE(out, usecs, 8);
}

// ---- reading ----

class Reader {
 public:
  // Keeps pointers into the caller's bytes and copies nothing, so those bytes must outlive the
  // reader and the views that Take and StrOrBin return.
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }

  Result<uint8_t> Peek() const {
    if (p_ == end_) return kErrTruncated;
    return *p_;
  }

  // The length is checked before the cursor moves, so a failed read consumes nothing. The result
  // holds at most eight bytes.
  Result<uint64_t> BE(int bytes) {
    if (Remaining() < static_cast<size_t>(bytes)) return kErrTruncated;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | *p_++;
    return v;
  }

  Result<std::string_view> Take(uint64_t n) {
    // Compares the full 64-bit length before the pointer moves, so a huge claimed length fails
    // here and never forms a pointer past the end.
    if (Remaining() < n) return kErrTruncated;
    std::string_view s(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
    p_ += n;
    return s;
  }

  // A nil; true when one was consumed.
  bool Nil() {
    if (p_ != end_ && *p_ == 0xC0) {
      ++p_;
      return true;
    }
    return false;
  }

  // The entry count of a map header.
  Result<uint64_t> MapHeader(std::string_view decoding) {
    auto c = BE(1);
    if (!c.ok()) return c.error();
    // The short form has its count in the low four bits: 0x83 means three entries, that is three
    // keys and three values.
    if ((*c & 0xF0) == 0x80) return *c & 0x0F;
    if (*c == 0xDE) return BE(2);
    if (*c == 0xDF) return BE(4);
    return InvalidCode(static_cast<uint8_t>(*c), decoding);
  }

  // A text or binary value (nil gives the empty text).
  Result<std::string_view> StrOrBin(std::string_view decoding) {
    auto c = BE(1);
    if (!c.ok()) return c.error();
    uint64_t code = *c;
    if (code == 0xC0) return std::string_view{};
    if ((code & 0xE0) == 0xA0) return Take(code & 0x1F);
    int len_bytes = 0;
    switch (code) {
      case 0xD9:
      case 0xC4: len_bytes = 1; break;
      case 0xDA:
      case 0xC5: len_bytes = 2; break;
      case 0xDB:
      case 0xC6: len_bytes = 4; break;
      default: return InvalidCode(static_cast<uint8_t>(code), decoding);
    }
    auto n = BE(len_bytes);
    if (!n.ok()) return n.error();
    return Take(*n);
  }

  // The timestamp extension (nil gives the zero time). Times beyond what the clock holds are
  // clamped to its ends.
  Result<WallTime> Time() {
    if (Nil()) return WallTime{};
    auto c = BE(1);
    if (!c.ok()) return c.error();
    uint64_t len = 0;
    switch (*c) {
      case 0xD6: len = 4; break;
      case 0xD7: len = 8; break;
      // The two codes above imply their length, while this one states it in the next byte. The
      // type byte follows in all three cases.
      case 0xC7: {
        auto n = BE(1);
        if (!n.ok()) return n.error();
        len = *n;
        break;
      }
      default: return InvalidCode(static_cast<uint8_t>(*c), "time");
    }
    auto type = BE(1);
    if (!type.ok()) return type.error();
    if (*type != 0xFF)
      return Error::New(
          Format("msgpack: invalid ext type %d decoding time", static_cast<int8_t>(*type)));
    int64_t secs = 0;
    int64_t nsec = 0;
    if (len == 4) {
      auto v = BE(4);
      if (!v.ok()) return v.error();
      secs = static_cast<int64_t>(*v);
    } else if (len == 8) {
      auto v = BE(8);
      if (!v.ok()) return v.error();
      // Undoes the packing in PutTime: the top 30 bits are nanoseconds, the low 34 are seconds.
      nsec = static_cast<int64_t>(*v >> 34);
      secs = static_cast<int64_t>(*v & 0x3FFFFFFFFULL);
    } else if (len == 12) {
      auto n = BE(4);
      if (!n.ok()) return n.error();
      auto s = BE(8);
      if (!s.ok()) return s.error();
      nsec = static_cast<int64_t>(*n);
      // The cast back to signed restores seconds before 1970.
      secs = static_cast<int64_t>(*s);
    } else {
      return Error::New(Format("msgpack: invalid time ext length %d", len));
    }
    return ToWallTime(secs, nsec);
  }

  // Skips one value of any kind.
  Error Skip(int depth = 0) {
    if (depth > kMaxDepth) return kErrTooDeep;
    auto c = BE(1);
    if (!c.ok()) return c.error();
    uint64_t code = *c;
    // These values are complete in their code byte: small integers, nil, false and true.
    if (code <= 0x7F || code >= 0xE0 || code == 0xC0 || code == 0xC2 || code == 0xC3) return {};
    if ((code & 0xE0) == 0xA0) return Take(code & 0x1F).error();
    if ((code & 0xF0) == 0x90) return SkipN(code & 0x0F, depth);
    // An entry is a key and a value, so 0x82 skips four values.
    if ((code & 0xF0) == 0x80) return SkipN(2 * (code & 0x0F), depth);
    // The extra byte is an extension's type, which its stated length leaves out.
    auto skip_sized = [&](int len_bytes, uint64_t extra) -> Error {
      auto n = BE(len_bytes);
      if (!n.ok()) return n.error();
      return Take(*n + extra).error();
    };
    switch (code) {
      case 0xC4:
      case 0xD9: return skip_sized(1, 0);
      case 0xC5:
      case 0xDA: return skip_sized(2, 0);
      case 0xC6:
      case 0xDB: return skip_sized(4, 0);
      case 0xC7: return skip_sized(1, 1);
      case 0xC8: return skip_sized(2, 1);
      case 0xC9: return skip_sized(4, 1);
      case 0xCC:
      case 0xD0: return Take(1).error();
      case 0xCD:
      case 0xD1: return Take(2).error();
      case 0xCA:
      case 0xCE:
      case 0xD2: return Take(4).error();
      case 0xCB:
      case 0xCF:
      case 0xD3: return Take(8).error();
      // Fixed-size extensions: one type byte plus 1, 2, 4, 8 or 16 bytes of data.
      case 0xD4: return Take(2).error();
      case 0xD5: return Take(3).error();
      case 0xD6: return Take(5).error();
      case 0xD7: return Take(9).error();
      case 0xD8: return Take(17).error();
      case 0xDC: {
        auto n = BE(2);
        if (!n.ok()) return n.error();
        return SkipN(*n, depth);
      }
      case 0xDD: {
        auto n = BE(4);
        if (!n.ok()) return n.error();
        return SkipN(*n, depth);
      }
      case 0xDE: {
        auto n = BE(2);
        if (!n.ok()) return n.error();
        return SkipN(2 * *n, depth);
      }
      case 0xDF: {
        auto n = BE(4);
        if (!n.ok()) return n.error();
        return SkipN(2 * *n, depth);
      }
      default: return InvalidCode(static_cast<uint8_t>(code), "value");
    }
  }

 private:
  // Recurses with Skip. Siblings share one depth, so the depth limit restricts nesting and not the
  // number of elements.
  Error SkipN(uint64_t n, int depth) {
    // Every value takes at least one byte: a count beyond the rest is a truncated value.
    if (n > Remaining()) return kErrTruncated;
    for (uint64_t i = 0; i < n; ++i)
      if (Error err = Skip(depth + 1)) return err;
    return {};
  }

  static WallTime ToWallTime(int64_t secs, int64_t nsec) {
    using namespace std::chrono;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // Nanoseconds since the epoch, saturated.
    int64_t ns;
    // The sign of the seconds picks the end to clamp to: second 2^34 - 1 exceeds 64 bits of
    // nanoseconds and becomes the latest time.
    if (__builtin_mul_overflow(secs, int64_t{1000000000}, &ns) ||
        __builtin_add_overflow(ns, nsec, &ns))
      ns = secs < 0 ? kMin : kMax;
    auto d = duration_cast<system_clock::duration>(nanoseconds(ns));
    return WallTime(d);
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

// Decodes a record map of bytes, handing each known key to `field(reader, record, key)`;
// unknown keys are skipped. A nil in place of the map is the zero record.
template <typename Record, typename Field>
Result<Record> ReadRecord(std::string_view bytes, std::string_view decoding, Field field) {
  Reader r(bytes);
  Record rec;
  if (r.Nil()) return rec;
  auto n = r.MapHeader(decoding);
  if (!n.ok()) return n.error();
  // Refuses an impossible count before the loop starts, since an entry needs at least one byte.
  if (*n > r.Remaining()) return kErrTruncated;
  for (uint64_t i = 0; i < *n; ++i) {
    auto key = r.StrOrBin("map key");
    if (!key.ok()) return key.error();
    // The callback returns true after consuming the value, or false with the reader untouched,
    // because Skip then starts at that value. A repeated known key overwrites the earlier value,
    // and a missing one leaves the member's default.
    Result<bool> handled = field(r, rec, *key);
    if (!handled.ok()) return handled.error();
    if (!*handled)
      if (Error err = r.Skip()) return err;
  }
  return rec;
}

// The field readers of ReadRecord: a text (or bytes) and a timestamp into their member.
Result<bool> ReadText(Reader& r, std::string_view decoding, std::string& out) {
  auto s = r.StrOrBin(decoding);
  if (!s.ok()) return s.error();
  // Copies the text, so the record does not depend on the input bytes.
  out = std::string(*s);
  return true;
}

Result<bool> ReadTime(Reader& r, WallTime& out) {
  auto t = r.Time();
  if (!t.ok()) return t.error();
  out = *t;
  return true;
}

}  // namespace

std::string EncodeEtagWithHash(const EtagWithHash& record) {
  std::string out;
  out.reserve(48 + record.ETag.size());
  // A map head for three entries; the count must match the pairs written below, so a new field
  // changes both.
  out.push_back(static_cast<char>(0x83));
  PutStr(out, "Hash");
  // The named vector keeps the digest bytes alive while PutBin reads them through a view.
  std::vector<uint8_t> hash = record.Hash.Bytes();
  PutBin(out, std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
  PutStr(out, "ETag");
  PutStr(out, record.ETag);
  PutStr(out, "Time");
  PutTime(out, record.Time);
  return out;
}

Result<EtagWithHash> DecodeEtagWithHash(std::string_view bytes) {
  return ReadRecord<EtagWithHash>(
      bytes, "EtagWithHash",
      [](Reader& r, EtagWithHash& rec, std::string_view key) -> Result<bool> {
        if (key == "Hash") {
          auto b = r.StrOrBin("Hash");
          if (!b.ok()) return b.error();
          auto data = std::span(reinterpret_cast<const uint8_t*>(b->data()), b->size());
          // A digest of a wrong length, such as 15 bytes, ends the whole decoding with this error.
          if (Error e = rec.Hash.UnmarshalBinary(data)) return e;
          return true;
        }
        if (key == "ETag") return ReadText(r, "ETag", rec.ETag);
        if (key == "Time") return ReadTime(r, rec.Time);
        return false;
      });
}

std::string EncodeStorageData(const StorageData& record) {
  std::string out;
  out.reserve(32 + record.Data.size());
  // A map head for two entries, to be kept in step with the pairs below.
  out.push_back(static_cast<char>(0x82));
  PutStr(out, "Data");
  // Written as binary because the payload may be arbitrary bytes: "abc" becomes C4 03 61 62 63.
  PutBin(out, record.Data);
  PutStr(out, "Time");
  PutTime(out, record.Time);
  return out;
}

Result<StorageData> DecodeStorageData(std::string_view bytes) {
  return ReadRecord<StorageData>(
      bytes, "StorageData", [](Reader& r, StorageData& rec, std::string_view key) -> Result<bool> {
        if (key == "Data") return ReadText(r, "Data", rec.Data);
        if (key == "Time") return ReadTime(r, rec.Time);
        // Declining the key makes ReadRecord skip its value, so records with additional fields
        // still decode.
        return false;
      });
}

}  // namespace torvane::component::cachefile
