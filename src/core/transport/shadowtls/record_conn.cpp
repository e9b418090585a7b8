#include "core/transport/shadowtls/record_conn.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace torvane::transport::shadowtls {

RecordConn::RecordConn(std::shared_ptr<RecordReader> reader, Bytes first)
    : reader_(std::move(reader)), raw_(reader_->Conn()), first_(std::move(first)) {
  pending_ = first_;
}

void RecordConn::EndReads() {
  reads_ended_.store(true);
  raw_->SetReadDeadline(Now() - std::chrono::seconds(1));  // wakes a waiting read
}

net::IoResult RecordConn::Read(std::span<uint8_t> p) {
  std::lock_guard lk(read_mu_);
  if (reads_ended_.load()) return {0, errors::NetClosing};
  if (p.empty()) return {};
  size_t filled = 0;
  for (;;) {
    if (!pending_.empty()) {
      const size_t n = std::min(p.size() - filled, pending_.size());
      std::memcpy(p.data() + filled, pending_.data(), n);
      pending_ = pending_.subspan(n);
      filled += n;
      if (filled == p.size()) break;
    }
    if (read_err_) break;
    if (!first_.empty()) {
      first_ = Bytes();  // handed out; records follow
      pending_ = {};
    }
    // The first record may be waited for; after it, only records already here are taken.
    ByteView data;
    if (Error e = NextData(data, filled == 0)) {
      if (reads_ended_.load()) e = errors::NetClosing;
      // A deadline leaves the record being read where it was; anything else ends the stream
      // (after the data handed out before it).
      if (!e.Timeout()) read_err_ = e;
      if (filled == 0) return {0, e};
      break;
    }
    if (data.empty()) break;
    pending_ = data;
  }
  if (filled == 0) return {0, read_err_};
  return {filled, Error()};
}

Error RecordConn::WaitReadable() {
  {
    std::lock_guard lk(read_mu_);
    if (!pending_.empty() || read_err_ || reader_->Holding()) return Error();
  }
  return raw_->WaitReadable();
}

}  // namespace torvane::transport::shadowtls
