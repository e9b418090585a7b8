#pragma once
// Cursor reading and appending for the binary set images (domain set, address-range set): big-
// endian integers and byte runs over a bounded buffer. A read that finds no bytes left gives
// errors::EOF_, one that finds some but not enough gives errors::UnexpectedEOF, as an exact read
// of a stream would; nothing is read past the buffer and no size is trusted before it is checked
// against the bytes present.
#include <cstdint>
#include <span>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::trie {

// "version is invalid" and "length is invalid": a bad version byte, and a count that is not
// positive or arrays that do not agree.
extern const Error ErrVersionInvalid;
extern const Error ErrLengthInvalid;

class ImageReader {
 public:
  explicit ImageReader(std::span<const uint8_t> data) : data_(data) {}

  size_t Remaining() const { return data_.size() - pos_; }
  size_t Consumed() const { return pos_; }

  // The error of one exact read of count * width bytes that do not all fit; none when they do.
  Error CheckRun(uint64_t count, uint64_t width) const {
    if (count <= Remaining() / width) return {};
    return Remaining() == 0 ? errors::EOF_ : errors::UnexpectedEOF;
  }
  // The same for `count` exact reads of `width` bytes each: the error that the first read that
  // does not fit would give.
  Error CheckEach(uint64_t count, uint64_t width) const {
    if (count <= Remaining() / width) return {};
    return Remaining() % width == 0 ? errors::EOF_ : errors::UnexpectedEOF;
  }

  Result<uint8_t> U8() {
    if (Error e = CheckRun(1, 1)) return e;
    return data_[pos_++];
  }
  Result<uint64_t> U64() {
    if (Error e = CheckRun(1, 8)) return e;
    return TakeU64();
  }
  Result<int64_t> I64() {
    auto v = U64();
    if (!v) return v.error();
    return static_cast<int64_t>(*v);
  }
  // The next n bytes; the caller has checked that they are present.
  std::span<const uint8_t> Take(size_t n) {
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  uint64_t TakeU64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += 8;
    return v;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

inline void AppendU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace torvane::trie
