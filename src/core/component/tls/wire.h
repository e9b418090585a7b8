#pragma once
// Bounded readers and writers of the TLS wire format: big-endian integers and length-prefixed
// vectors. A reader never allocates: it hands out views into the input, and a length prefix
// that runs past the input fails the read instead of being trusted.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace torvane::tls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class WireReader {
 public:
  WireReader() = default;
  explicit WireReader(ByteView in) : in_(in) {}

  bool Empty() const { return pos_ >= in_.size(); }
  size_t Left() const { return in_.size() - pos_; }
  // True once any read ran past the input; every later read fails too.
  bool Failed() const { return failed_; }
  // The unread rest.
  ByteView Rest() const { return in_.subspan(pos_); }

  bool U8(uint8_t& v) { return UInt(1, v); }
  bool U16(uint16_t& v) { return UInt(2, v); }
  bool U24(uint32_t& v) { return UInt(3, v); }
  bool U32(uint32_t& v) { return UInt(4, v); }
  bool Take(size_t n, ByteView& out) {
    if (failed_ || Left() < n) return Fail();
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool Skip(size_t n) {
    ByteView v;
    return Take(n, v);
  }
  // A vector with a prefix of `prefix_bytes` (1, 2 or 3) bytes, as a reader of its own.
  bool Prefixed(int prefix_bytes, WireReader& out) {
    ByteView v;
    if (!PrefixedBytes(prefix_bytes, v)) return false;
    out = WireReader(v);
    return true;
  }
  bool PrefixedBytes(int prefix_bytes, ByteView& out) {
    uint32_t n = 0;
    if (!UInt(prefix_bytes, n)) return false;
    return Take(n, out);
  }

 private:
  template <typename T>
  bool UInt(int n, T& v) {
    if (failed_ || Left() < static_cast<size_t>(n)) return Fail();
    uint64_t x = 0;
    for (int i = 0; i < n; ++i) x = x << 8 | in_[pos_ + i];
    pos_ += n;
    v = static_cast<T>(x);
    return true;
  }
  bool Fail() {
    failed_ = true;
    return false;
  }

  ByteView in_;
  size_t pos_ = 0;
  bool failed_ = false;
};

class WireWriter {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { UInt(v, 2); }
  void U24(uint32_t v) { UInt(v, 3); }
  void U32(uint32_t v) { UInt(v, 4); }
  void Append(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Append(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

  // Opens a vector with a prefix of `prefix_bytes` bytes; Close(mark) fills the prefix in.
  size_t Open(int prefix_bytes) {
    size_t mark = out_.size();
    out_.insert(out_.end(), static_cast<size_t>(prefix_bytes), 0);
    marks_.push_back(prefix_bytes);
    return mark;
  }
  void Close(size_t mark) {
    int n = marks_.back();
    marks_.pop_back();
    size_t len = out_.size() - mark - static_cast<size_t>(n);
    for (int i = n - 1; i >= 0; --i, len >>= 8)
      out_[mark + static_cast<size_t>(i)] = static_cast<uint8_t>(len);
  }
  // A whole vector with its prefix.
  void Prefixed(int prefix_bytes, ByteView b) {
    size_t m = Open(prefix_bytes);
    Append(b);
    Close(m);
  }

  size_t Size() const { return out_.size(); }
  Bytes& Buffer() { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  void UInt(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  Bytes out_;
  std::vector<int> marks_;
};

}  // namespace torvane::tls
