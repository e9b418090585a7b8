#pragma once
// `EarlyConn` lets a client write before the server's handshake response has been read: the
// response is read and checked on the first read. Writes never wait for it.
#include <atomic>
#include <functional>
#include <mutex>

#include "core/common/net/wrapper.h"
#include "core/common/runtime/sync.h"

namespace torvane::net {

class EarlyConn final : public PassThroughWrapper {
 public:
  EarlyConn(ConnPtr inner, std::function<Error()> response);

  // Runs the response function exactly once (concurrent callers wait for it) and returns its
  // stored result on every call.
  Error Response();
  // True when the response was read and accepted.
  bool Success() const { return success_.load(std::memory_order_acquire); }

  IoResult Read(std::span<uint8_t> p) override;
  bool ReaderReplaceable() const override { return Success(); }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }

 private:
  std::function<Error()> res_func_;
  Once res_once_;  // the response read may wait: callers behind it park
  Error res_err_;
  std::atomic<bool> success_{false};
};

std::shared_ptr<EarlyConn> NewEarlyConn(ConnPtr conn, std::function<Error()> response);

}  // namespace torvane::net
