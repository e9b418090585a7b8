#pragma once
// A stream over fuzzer input for the protocol fuzzers: reads hand out the input in pieces
// whose sizes come from the input itself, so short reads are exercised; writes are dropped.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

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

// The same over a copy of the input (after an optional prefix, such as a protocol preface), for
// harnesses whose session tasks may outlive the fuzzer's buffer, and may read it from several
// tasks at once; writes are dropped.
class OwnedInputConn final : public net::Conn {
 public:
  OwnedInputConn(const uint8_t* data, size_t size, uint8_t chunk_seed, std::string_view prefix = {})
      : bytes_(Join(prefix, data, size)), in_(bytes_.data(), bytes_.size(), chunk_seed) {}

  net::IoResult Read(std::span<uint8_t> p) override {
    std::lock_guard lk(mu_);
    return in_.Read(p);
  }
  net::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), Error()}; }
  Error Close() override { return Error(); }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  static std::vector<uint8_t> Join(std::string_view prefix, const uint8_t* data, size_t size) {
    std::vector<uint8_t> b(prefix.begin(), prefix.end());
    b.insert(b.end(), data, data + size);
    return b;
  }
  std::mutex mu_;
  std::vector<uint8_t> bytes_;
  InputConn in_;
};

}  // namespace torvane::fuzzing
