#pragma once
// `CachedConn` hands out bytes that arrived ahead of the connection (early data carried in a
// handshake) before it reads the connection.
#include <vector>

#include "core/common/net/wrapper.h"

namespace torvane::net {

class CachedConn final : public PassThroughWrapper {
 public:
  CachedConn(ConnPtr inner, std::vector<uint8_t> data);

  IoResult Read(std::span<uint8_t> p) override;
  std::vector<uint8_t> ReadCached() override;
  bool ReaderReplaceable() const override { return pos_ >= data_.size(); }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

std::shared_ptr<CachedConn> NewCachedConn(ConnPtr conn, std::vector<uint8_t> data);

}  // namespace torvane::net
