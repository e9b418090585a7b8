#pragma once
// A connection in memory for the Sudoku tests: writes are kept, reads serve queued chunks and
// then the end of the stream.
#include <algorithm>
#include <deque>
#include <vector>

#include "core/common/net/conn.h"

namespace torvane::transport::sudoku {

using net::IoResult;

class MemConn final : public net::Conn {
 public:
  std::vector<uint8_t> written;
  std::deque<std::vector<uint8_t>> chunks;

  IoResult Read(std::span<uint8_t> p) override {
    if (chunks.empty()) return {0, errors::EOF_};
    auto& c = chunks.front();
    size_t n = std::min(p.size(), c.size());
    std::copy_n(c.begin(), n, p.begin());
    c.erase(c.begin(), c.begin() + static_cast<ptrdiff_t>(n));
    if (c.empty()) chunks.pop_front();
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> p) override {
    written.insert(written.end(), p.begin(), p.end());
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }

  // Queues bytes in chunks of `size`.
  void Feed(const std::vector<uint8_t>& b, size_t size) {
    for (size_t i = 0; i < b.size(); i += size)
      chunks.emplace_back(b.begin() + static_cast<ptrdiff_t>(i),
                          b.begin() + static_cast<ptrdiff_t>(std::min(b.size(), i + size)));
  }
};

}  // namespace torvane::transport::sudoku
