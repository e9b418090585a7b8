#pragma once
// The bases of stream wrappers. Both forward every operation to the inner connection unchanged
// and report it as the layer below (Upstream); a wrapper overrides only what it changes.
//
// `ConnWrapper` is the base of a layer that transforms bytes (framing, ciphers, disguises,
// handshakes): a copy reads and writes through it, never around it, unless the layer says a
// direction passes through by overriding ReaderReplaceable / WriterReplaceable.
// `PassThroughWrapper` is the base of a layer that only looks or holds (a reference kept alive,
// a callback on close, bytes peeked ahead until they are handed on): both directions are
// replaceable, so a copy steps past it to the layer below (and two sockets there still splice).
// It overrides a direction's flag while that direction must still go through it.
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
  // Writes end up below, so a handshake the layer below still owes is still owed.
  std::optional<bool> NeedHandshake() const override { return inner_->NeedHandshake(); }

  const ConnPtr& Inner() const { return inner_; }

 protected:
  ConnPtr inner_;
};

class PassThroughWrapper : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

}  // namespace torvane::net
