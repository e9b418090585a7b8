#pragma once
// The base of stream wrappers: every operation goes to the inner connection unchanged, and the
// capability protocol reports the inner connection as the layer below. A wrapper overrides only
// what it changes.
#include <memory>
#include <utility>

#include "core/common/net/conn.h"

namespace torvane::net {

class ConnWrapper : public Conn {
 public:
  explicit ConnWrapper(ConnPtr inner) : inner_(std::move(inner)) {}

  IoResult Read(std::span<uint8_t> p) override { return inner_->Read(p); }
  IoResult Write(std::span<const uint8_t> p) override { return inner_->Write(p); }
  Error Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

  ConnPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  // Writes pass straight through, so a handshake the layer below still owes is still owed.
  std::optional<bool> NeedHandshake() const override { return inner_->NeedHandshake(); }

  const ConnPtr& Inner() const { return inner_; }

 protected:
  ConnPtr inner_;
};

}  // namespace torvane::net
