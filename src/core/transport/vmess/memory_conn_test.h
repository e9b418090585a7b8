#pragma once
// An in-memory connection for the VMess protocol tests: reads hand out a fixed byte string in
// small pieces (or pieces of a chosen size), with one read deadline that can be placed at any
// offset; writes are kept.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/common/net/conn.h"
#include "testing/stub_conn.h"

namespace torvane::transport::vmess::testing {

// Reads hand out a fixed byte string in small pieces; writes are kept.
class MemoryConn final : public torvane::testing::StubConn {
 public:
  explicit MemoryConn(std::vector<uint8_t> in = {}) : in_(std::move(in)) {}
  // The read that reaches offset `at` ends there with a timeout, once (a read deadline).
  void StallAt(size_t at) { stall_ = at; }
  // The most bytes one read hands out (7 unless set).
  void SetPiece(size_t n) { piece_ = n; }
  net::IoResult Read(std::span<uint8_t> p) override {
    if (pos_ == stall_) {
      stall_ = SIZE_MAX;
      return {0, errors::Timeout};
    }
    if (pos_ >= in_.size()) return {0, errors::EOF_};
    size_t n = std::min({p.size(), in_.size() - pos_, piece_});
    if (stall_ > pos_) n = std::min(n, stall_ - pos_);
    std::memcpy(p.data(), in_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    out.insert(out.end(), p.begin(), p.end());
    return {p.size(), Error()};
  }
  std::vector<uint8_t> out;

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  size_t stall_ = SIZE_MAX;
  size_t piece_ = 7;
};

}  // namespace torvane::transport::vmess::testing
