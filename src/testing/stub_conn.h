#pragma once
// Bases for the hand-made connections of tests: a test writes the reads and writes it needs, and
// the rest answers as a connection without addresses or deadlines would (Close does nothing and
// succeeds; a class overrides what it watches).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/time.h"

namespace torvane::testing {

class StubConn : public net::Conn {
 public:
  Error Close() override { return Error(); }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
};

// Reads hand out the given bytes in order and then the end of the stream; writes are taken whole
// and kept in `written`.
class BytesConn final : public StubConn {
 public:
  explicit BytesConn(std::vector<uint8_t> b = {}) : b_(std::move(b)) {}
  net::IoResult Read(std::span<uint8_t> p) override {
    if (pos_ >= b_.size()) return {0, errors::EOF_};
    const size_t n = std::min(p.size(), b_.size() - pos_);
    std::copy_n(b_.begin() + static_cast<ptrdiff_t>(pos_), n, p.begin());
    pos_ += n;
    return {n, Error()};
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    written.insert(written.end(), p.begin(), p.end());
    return {p.size(), Error()};
  }
  std::vector<uint8_t> written;

 private:
  std::vector<uint8_t> b_;
  size_t pos_ = 0;
};

class StubPacketConn : public net::PacketConn {
 public:
  Error Close() override { return Error(); }
  net::Addr LocalAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
};

}  // namespace torvane::testing
