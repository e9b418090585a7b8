#pragma once
// `RefConn` keeps an owner object (a client session, an adapter) alive for as long as the
// connection is used: the wrapper holds a shared reference to it for its whole life.
#include <memory>

#include "core/common/net/wrapper.h"

namespace torvane::net {

class RefConn final : public PassThroughWrapper {
 public:
  RefConn(ConnPtr conn, std::shared_ptr<const void> ref)
      : PassThroughWrapper(std::move(conn)), ref_(std::move(ref)) {}
  const std::shared_ptr<const void>& Ref() const { return ref_; }
  // Reads go straight to the connection below.
  Error WaitReadable() override { return inner_->WaitReadable(); }

 private:
  std::shared_ptr<const void> ref_;
};

inline ConnPtr NewRefConn(ConnPtr conn, std::shared_ptr<const void> ref) {
  return std::make_shared<RefConn>(std::move(conn), std::move(ref));
}

}  // namespace torvane::net
