/*
 * Turns traffic patterns from base64 text into protobuf bytes and then into a TrafficPattern, does
 * the reverse, checks the values and applies them to outgoing data. Decoding runs ReadFields with
 * one callback per message, and nested messages run it again on their own bytes. It checks only
 * the wire form, so ValidateTrafficPattern has to accept a pattern before a Shaper is built from
 * it, because Shaper uses the lengths without checking them again. A Shaper reads the pattern once
 * in its constructor and then draws paddings and nonce bytes from one shared generator.
 */
#include "core/transport/mieru/pattern.h"

#include <sodium.h>

#include <algorithm>

#include "core/common/encoding/format.h"

namespace torvane::transport::mieru {

namespace {

// A protobuf reader over one message.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool Done() const { return pos_ >= b_.size(); }
  // Reads seven bits per byte, lowest group first, until a byte without the top bit: 0xAC 0x02
  // gives 44 + (2 << 7) = 300. It gives up when the input ends early or the tenth byte still asks
  // for more.
  std::optional<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= b_.size()) return std::nullopt;
      const uint8_t c = b_[pos_++];
      v |= uint64_t{c & 0x7fu} << shift;
      if (!(c & 0x80)) return v;
    }
    return std::nullopt;
  }
  // The result is a view into the input, so whoever keeps the bytes has to copy them.
  std::optional<std::span<const uint8_t>> Bytes() {
    auto n = Varint();
    // The length is compared with what is left, not added to pos_, since a huge 64-bit length
    // could wrap the sum. pos_ never passes the end, so the subtraction cannot wrap.
    if (!n || *n > b_.size() - pos_) return std::nullopt;
    auto out = b_.subspan(pos_, static_cast<size_t>(*n));
    pos_ += static_cast<size_t>(*n);
    return out;
  }
  bool Skip(int wire) {
    switch (wire) {
      case 0: return Varint().has_value();
      case 1:
        if (b_.size() - pos_ < 8) return false;
        pos_ += 8;
        return true;
      case 2: return Bytes().has_value();
      case 5:
        if (b_.size() - pos_ < 4) return false;
        pos_ += 4;
        return true;
      default: return false;  // groups are not part of this message
    }
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

const Error kTruncated = Error::Sentinel("traffic pattern: malformed protobuf message");

// Reads the fields of one message, handing each (number, wire type, reader) to field; false
// when field read it (it returns an error to stop).
template <class F>
Error ReadFields(std::span<const uint8_t> b, F&& field) {
  Reader r(b);
  while (!r.Done()) {
    auto tag = r.Varint();
    // The low three bits are the wire type and the rest is the field number: 0x1A is field 3 with
    // type 2. Zero is no valid field number, and the upper bound keeps the cast to 32 bits
    // lossless.
    if (!tag || (*tag >> 3) == 0 || (*tag >> 3) > UINT32_MAX) return kTruncated;
    const uint32_t number = static_cast<uint32_t>(*tag >> 3);
    const int wire = static_cast<int>(*tag & 7);
    bool taken = false;
    // A callback that sets taken must consume the whole value, or its remains would be read as the
    // next tag. One that leaves taken false must not move the reader, as Skip then steps over the
    // value.
    if (Error e = field(number, wire, r, taken)) return e;
    if (!taken && !r.Skip(wire)) return kTruncated;
  }
  return Error();
}

Error WireMismatch(uint32_t number) {
  return Errorf("traffic pattern: field %d has the wrong wire type", number);
}

// int32 fields travel as varints of their 64-bit sign extension; the low 32 bits are the value.
Error ReadInt32(Reader& r, std::optional<int32_t>& out) {
  auto v = r.Varint();
  if (!v) return kTruncated;
  out = static_cast<int32_t>(static_cast<uint32_t>(*v));
  return Error();
}
Error ReadBool(Reader& r, std::optional<bool>& out) {
  auto v = r.Varint();
  if (!v) return kTruncated;
  out = *v != 0;
  return Error();
}

void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low seven bits and the OR marks that more follow: 300 gives 0xAC, then
    // 0x02.
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}
void PutInt32(std::vector<uint8_t>& out, uint32_t number, int32_t v) {
  PutVarint(out, number << 3);
  // Widening through int64_t repeats the sign bit, so -1 takes ten bytes and ReadInt32 gets it
  // back from the low half.
  PutVarint(out, static_cast<uint64_t>(static_cast<int64_t>(v)));
}
void PutBool(std::vector<uint8_t>& out, uint32_t number, bool v) {
  PutVarint(out, number << 3);
  out.push_back(v ? 1 : 0);
}
void PutBytes(std::vector<uint8_t>& out, uint32_t number, std::span<const uint8_t> b) {
  PutVarint(out, number << 3 | 2);
  PutVarint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// An empty string gives an empty vector, not nullopt, so callers have to check the length
// themselves. With no end pointer passed, sodium_hex2bin fails if a non-hex character stops it
// early.
std::optional<std::vector<uint8_t>> Unhex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  if (s.empty()) return std::vector<uint8_t>{};
  std::vector<uint8_t> out(s.size() / 2);
  size_t n = 0;
  if (sodium_hex2bin(out.data(), out.size(), s.data(), s.size(), nullptr, &n, nullptr) != 0 ||
      n != out.size())
    return std::nullopt;
  return out;
}

}  // namespace

Result<TrafficPattern> DecodeTrafficPatternMessage(std::span<const uint8_t> b) {
  TrafficPattern p;
  Error err = ReadFields(b, [&](uint32_t number, int wire, Reader& r, bool& taken) -> Error {
    if (number > 4) return Error();
    taken = true;
    // The type is checked before anything is read: fields 1 and 2 are varints, 3 and 4 are
    // length-prefixed messages.
    if ((number <= 2 && wire != 0) || (number > 2 && wire != 2)) return WireMismatch(number);
    if (number == 1) return ReadInt32(r, p.Seed);
    if (number == 2) return ReadBool(r, p.UnlockAll);
    auto sub = r.Bytes();
    if (!sub) return kTruncated;
    if (number == 3) {
      // A repeated submessage merges into the earlier one: later scalars overwrite, and fields it
      // lacks keep their values.
      if (!p.TcpFragment) p.TcpFragment.emplace();
      auto& f = *p.TcpFragment;
      return ReadFields(*sub, [&](uint32_t n, int w, Reader& rr, bool& t) -> Error {
        if (n > 2) return Error();
        t = true;
        if (w != 0) return WireMismatch(n);
        return n == 1 ? ReadBool(rr, f.Enable) : ReadInt32(rr, f.MaxSleepMs);
      });
    }
    if (!p.Nonce) p.Nonce.emplace();
    auto& np = *p.Nonce;
    return ReadFields(*sub, [&](uint32_t n, int w, Reader& rr, bool& t) -> Error {
      if (n > 5) return Error();
      t = true;
      if ((n <= 4 && w != 0) || (n == 5 && w != 2)) return WireMismatch(n);
      switch (n) {
        case 1: return ReadInt32(rr, np.Type);
        case 2: return ReadBool(rr, np.ApplyToAllUDPPacket);
        case 3: return ReadInt32(rr, np.MinLen);
        case 4: return ReadInt32(rr, np.MaxLen);
        default: {
          auto s = rr.Bytes();
          if (!s) return kTruncated;
          // The strings are copied because the span points into the caller's buffer, which in
          // DecodeTrafficPattern is a local vector.
          np.CustomHexStrings.emplace_back(s->begin(), s->end());
          return Error();
        }
      }
    });
  });
  if (err) return err;
  return p;
}

// Writes just the fields that are set, so an explicit zero or false survives a round trip and
// stays distinct from an absent field.
std::vector<uint8_t> EncodeTrafficPatternMessage(const TrafficPattern& p) {
  std::vector<uint8_t> out;
  if (p.Seed) PutInt32(out, 1, *p.Seed);
  if (p.UnlockAll) PutBool(out, 2, *p.UnlockAll);
  if (p.TcpFragment) {
    // A submessage is built apart because its length goes before its bytes. An empty one is still
    // written, with length zero, so its presence is kept.
    std::vector<uint8_t> sub;
    if (p.TcpFragment->Enable) PutBool(sub, 1, *p.TcpFragment->Enable);
    if (p.TcpFragment->MaxSleepMs) PutInt32(sub, 2, *p.TcpFragment->MaxSleepMs);
    PutBytes(out, 3, sub);
  }
  if (p.Nonce) {
    std::vector<uint8_t> sub;
    const auto& n = *p.Nonce;
    if (n.Type) PutInt32(sub, 1, *n.Type);
    if (n.ApplyToAllUDPPacket) PutBool(sub, 2, *n.ApplyToAllUDPPacket);
    if (n.MinLen) PutInt32(sub, 3, *n.MinLen);
    if (n.MaxLen) PutInt32(sub, 4, *n.MaxLen);
    for (const auto& s : n.CustomHexStrings)
      PutBytes(sub, 5, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    PutBytes(out, 4, sub);
  }
  return out;
}

Result<TrafficPattern> DecodeTrafficPattern(std::string_view text) {
  // Four characters hold at most three bytes; the extra three cover the rounding down.
  std::vector<uint8_t> raw(text.size() / 4 * 3 + 3);
  size_t n = 0;
  if (sodium_base642bin(raw.data(), raw.size(), text.data(), text.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return Error::New("illegal base64 data");
  raw.resize(n);
  return DecodeTrafficPatternMessage(raw);
}

std::string EncodeTrafficPattern(const TrafficPattern& p) {
  const auto raw = EncodeTrafficPatternMessage(p);
  // The encoded length includes a terminating zero that sodium writes: two bytes need 5 characters
  // here and leave 4 after the resize.
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

Error ValidateTrafficPattern(const TrafficPattern& p) {
  if (p.TcpFragment && p.TcpFragment->MaxSleepMs) {
    const int32_t v = *p.TcpFragment->MaxSleepMs;
    if (v < 0 || v > kMaxFragmentSleepMs)
      return Errorf("tcpFragment maxSleepMs %d is out of range [0, %d]", v, kMaxFragmentSleepMs);
  }
  if (!p.Nonce) return Error();
  const auto& n = *p.Nonce;
  const int32_t type = n.Type.value_or(0);
  if (type < 0 || type > 3) return Errorf("nonce type %d is unknown", type);
  // Absent lengths count as zero, so minLen 4 without maxLen fails the order check below, while
  // leaving out both passes and means the full length in ShapeNonce.
  const int32_t min_len = n.MinLen.value_or(0), max_len = n.MaxLen.value_or(0);
  if (min_len < 0 || min_len > kMaxNoncePatternLen)
    return Errorf("nonce minLen %d is out of range [0, %d]", min_len, kMaxNoncePatternLen);
  if (max_len < 0 || max_len > kMaxNoncePatternLen)
    return Errorf("nonce maxLen %d is out of range [0, %d]", max_len, kMaxNoncePatternLen);
  if (min_len > max_len)
    return Errorf("nonce minLen %d is greater than maxLen %d", min_len, max_len);
  if (type != static_cast<int32_t>(NonceType::kFixed)) {
    if (!n.CustomHexStrings.empty())
      return Error::New("nonce customHexStrings are only allowed with NONCE_TYPE_FIXED");
    return Error();
  }
  if (n.CustomHexStrings.empty())
    return Error::New("nonce type NONCE_TYPE_FIXED needs at least one custom hex string");
  for (const auto& s : n.CustomHexStrings) {
    auto b = Unhex(s);
    if (!b) return Errorf("nonce custom hex string %q is not valid hex", s);
    // Twelve bytes are 24 hex digits. The limit keeps the copy in ShapeNonce inside the nonce and
    // clear of the hint in bytes 20 to 23.
    if (b->empty() || b->size() > static_cast<size_t>(kMaxNoncePatternLen))
      return Errorf("nonce custom hex string %q must hold 1 to %d bytes", s, kMaxNoncePatternLen);
  }
  return Error();
}

// Without a pattern the defaults stay: paddings up to 255 bytes, no cutting and untouched nonces.
Shaper::Shaper(const std::optional<TrafficPattern>& p) : rng_(std::random_device{}()) {
  if (!p) return;
  if (p->Seed) {
    // The seed fixes the shape (the padding range) the same on every run; the paddings
    // themselves stay random.
    std::mt19937 shape(static_cast<uint32_t>(*p->Seed));
    // This is the upper bound for Padding, and at most 255 so that each draw fits in a uint8_t.
    max_padding_ = std::uniform_int_distribution<int>(16, 255)(shape);
  }
  if (p->TcpFragment && p->TcpFragment->Enable.value_or(false)) {
    fragment_ = true;
    max_sleep_ms_ = p->TcpFragment->MaxSleepMs.value_or(0);
  }
  // Type 0 leaves nonce_ empty, which makes ShapeNonce return at once and keeps nonces random.
  if (p->Nonce && p->Nonce->Type.value_or(0) != 0) {
    nonce_ = p->Nonce;
    // The hex is decoded once here, so shaping a nonce needs no parsing. Strings that do not
    // decode are left out.
    for (const auto& s : p->Nonce->CustomHexStrings)
      if (auto b = Unhex(s)) fixed_.push_back(std::move(*b));
  }
}

uint8_t Shaper::Padding() {
  return static_cast<uint8_t>(std::uniform_int_distribution<int>(0, max_padding_)(rng_));
}

// Changes bytes that the user hint is computed from, so SetUserHint has to run after this for
// HasUserHint to match.
void Shaper::ShapeNonce(Nonce& nonce, bool first, bool udp) {
  if (!nonce_) return;
  // Later nonces are shaped only on UDP and only if the pattern asks for it.
  if (!first && !(udp && nonce_->ApplyToAllUDPPacket.value_or(false))) return;
  const auto type = static_cast<NonceType>(nonce_->Type.value_or(0));
  if (type == NonceType::kFixed) {
    if (fixed_.empty()) return;
    const auto& f = fixed_[std::uniform_int_distribution<size_t>(0, fixed_.size() - 1)(rng_)];
    std::copy(f.begin(), f.end(), nonce.begin());
    return;
  }
  int min_len = nonce_->MinLen.value_or(0), max_len = nonce_->MaxLen.value_or(0);
  // A maxLen of zero stands for the full 12 bytes and overrides minLen too. Otherwise the
  // distribution needs min_len <= max_len, which validation ensures.
  if (max_len == 0) min_len = max_len = kMaxNoncePatternLen;
  const int len = std::uniform_int_distribution<int>(min_len, max_len)(rng_);
  static constexpr std::string_view kSubset =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < len; ++i) {
    uint8_t& b = nonce[static_cast<size_t>(i)];
    // Each byte is mapped from its own random value. With 200, printable gives 0x20 + 10 = '*' and
    // the subset gives index 14, 'O'; printable results run from 0x20 to 0x7E.
    b = type == NonceType::kPrintable ? static_cast<uint8_t>(0x20 + b % 95)
                                      : static_cast<uint8_t>(kSubset[b % kSubset.size()]);
  }
}

}  // namespace torvane::transport::mieru
