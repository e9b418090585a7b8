/*
 * Serves held bytes first and the inner connection after them; Read and ReadCached advance the
 * same position, so a byte leaves through just one of them.
 */
#include "core/common/net/cached_conn.h"

#include <algorithm>
#include <cstring>

namespace torvane::net {

CachedConn::CachedConn(ConnPtr inner, std::vector<uint8_t> data)
    : PassThroughWrapper(std::move(inner)), data_(std::move(data)) {}

IoResult CachedConn::Read(std::span<uint8_t> p) {
  if (pos_ < data_.size()) {
    size_t n = std::min(p.size(), data_.size() - pos_);
    if (n) std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    // Frees the drained storage. Size and position both become 0, which still counts as used up
    // for later reads and for ReaderReplaceable.
    if (pos_ >= data_.size()) {
      data_.clear();
      data_.shrink_to_fit();
      pos_ = 0;
    }
    // A short count is returned rather than topped up from the inner connection, which might
    // block.
    return {n, Error()};
  }
  return inner_->Read(p);
}

std::vector<uint8_t> CachedConn::ReadCached() {
  std::vector<uint8_t> out;
  if (pos_ < data_.size()) {
    if (pos_ == 0) {
      out.swap(data_);
    } else {
      // Part was already read: with 3 bytes held and pos_ at 2, only the last one is handed out.
      out.assign(data_.begin() + pos_, data_.end());
      data_.clear();
    }
  }
  pos_ = 0;
  return out;
}

std::shared_ptr<CachedConn> NewCachedConn(ConnPtr conn, std::vector<uint8_t> data) {
  return std::make_shared<CachedConn>(std::move(conn), std::move(data));
}

}  // namespace torvane::net
