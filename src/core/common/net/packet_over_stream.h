#pragma once
// The base of a datagram socket carried on one stream, each datagram framed on it (UDP over
// TCP, a proxy protocol's UDP session): closing it, its deadlines and its local address are the
// stream's. A subclass frames the datagrams in ReadFrom and WriteTo.
#include <utility>

#include "core/common/net/conn.h"

namespace torvane::net {

class PacketConnOverStream : public PacketConn {
 public:
  Error Close() override { return stream_->Close(); }
  Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }

 protected:
  explicit PacketConnOverStream(ConnPtr stream) : stream_(std::move(stream)) {}

  ConnPtr stream_;
};

}  // namespace torvane::net
