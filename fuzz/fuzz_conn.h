#pragma once
// A stream over fuzzer input for the protocol fuzzers: reads hand out the input in pieces
// whose sizes come from the input itself, so short reads are exercised; writes are dropped.
#include <algorithm>
#include <cstdint>
#include <span>

#include "core/common/net/conn.h"

namespace torvane::fuzzing {

class InputConn final : public net::Conn {
 public:
  InputConn(const uint8_t* data, size_t size, uint8_t chunk_seed)
      : data_(data), size_(size), seed_(chunk_seed) {}

  net::IoResult Read(std::span<uint8_t> p) override {
    if (pos_ >= size_) return {0, errors::EOF_};
    size_t chunk = 1 + (seed_ = static_cast<uint8_t>(seed_ * 33 + 7)) % 16;
    size_t n = std::min({p.size(), size_ - pos_, chunk});
    std::copy_n(data_ + pos_, n, p.begin());
    pos_ += n;
    return {n, Error()};
  }
  net::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), Error()}; }
  Error Close() override { return Error(); }
  net::Addr LocalAddr() const override { return net::Addr::TCP({net::IP::V4(127, 0, 0, 1), 1080}); }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint8_t seed_;
};

}  // namespace torvane::fuzzing
