#pragma once
// Read-deadline emulation for connections whose carrier cannot interrupt a read (streams inside
// HTTP requests, WebSocket and gRPC streams, protocol-server streams). While a read deadline is
// set, the inner read runs in a background task and the caller waits for its result or the
// deadline; a result that arrives after the deadline waits in a one-slot store for the next
// read, so a deadline never loses data. Without a deadline, reads go straight to the inner
// connection and nothing is started or copied.
//
// Only the read deadline is emulated: SetDeadline and SetWriteDeadline go to the inner
// connection unchanged. When a deadline is set while a direct read runs (the emulation cannot
// interrupt it), the wrapper passes every later deadline to the inner connection for good.
#include <memory>

#include "core/common/net/wrapper.h"

namespace torvane::net::deadline {

namespace detail {
struct ReadSlot;
}

class Conn final : public PassThroughWrapper {
 public:
  explicit Conn(ConnPtr inner);
  ~Conn() override;

  IoResult Read(std::span<uint8_t> p) override;
  Error SetReadDeadline(TimePoint t) override;
  bool ReaderReplaceable() const override;
  // Reads alone are emulated here: the end of our sending is the inner connection's.
  bool CanCloseWrite() const override { return inner_->CanCloseWrite(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }

 private:
  std::shared_ptr<detail::ReadSlot> slot_;
};

std::shared_ptr<Conn> NewConn(ConnPtr conn);
// Whether conn is an emulating wrapper of this package.
bool IsConn(const net::Conn* conn);

}  // namespace torvane::net::deadline
