/*
 * Every read first passes through the stored handshake result, so a failed response makes each
 * later read return that same error without reaching the inner connection's Read.
 */
#include "core/common/net/early_conn.h"

namespace torvane::net {

EarlyConn::EarlyConn(ConnPtr inner, std::function<Error()> response)
    : PassThroughWrapper(std::move(inner)), res_func_(std::move(response)) {}

Error EarlyConn::Response() {
  res_once_.Do([this] {
    res_err_ = res_func_ ? res_func_() : Error();
    // Drops whatever the function captured, since it cannot run again.
    res_func_ = nullptr;
    success_.store(!res_err_, std::memory_order_release);
  });
  return res_err_;
}

IoResult EarlyConn::Read(std::span<uint8_t> p) {
  if (Error e = Response()) return {0, e};
  return inner_->Read(p);
}

std::shared_ptr<EarlyConn> NewEarlyConn(ConnPtr conn, std::function<Error()> response) {
  return std::make_shared<EarlyConn>(std::move(conn), std::move(response));
}

}  // namespace torvane::net
