#pragma once
// A scripted stream for codec tests: reads come from a fixed input (end of stream after it),
// writes are recorded, and the local address is whatever the test sets.
#include <algorithm>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "testing/stub_conn.h"

namespace torvane::testing {

class ScriptConn final : public torvane::testing::StubConn {
 public:
  explicit ScriptConn(std::vector<uint8_t> input, net::Addr local = {})
      : in_(std::move(input)), local_(std::move(local)) {}

  net::IoResult Read(std::span<uint8_t> p) override {
    if (pos_ >= in_.size()) return {0, errors::EOF_};
    size_t n = std::min(p.size(), in_.size() - pos_);
    std::copy_n(in_.begin() + pos_, n, p.begin());
    pos_ += n;
    return {n, Error()};
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    out.insert(out.end(), p.begin(), p.end());
    ++writes;
    return {p.size(), Error()};
  }
  net::Addr LocalAddr() const override { return local_; }

  size_t consumed() const { return pos_; }
  std::vector<uint8_t> out;
  int writes = 0;

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  net::Addr local_;
};

// Concatenates byte groups and texts into one byte list.
struct Bytes {
  std::vector<uint8_t> v;
  Bytes() = default;
  Bytes(std::initializer_list<uint8_t> b) : v(b) {}
  Bytes& operator+=(const Bytes& o) {
    v.insert(v.end(), o.v.begin(), o.v.end());
    return *this;
  }
  static Bytes Text(std::string_view s) {
    Bytes b;
    b.v.assign(s.begin(), s.end());
    return b;
  }
};
inline Bytes operator+(Bytes a, const Bytes& b) { return a += b; }

}  // namespace torvane::testing
