#pragma once
// Bases for the hand-made connections of tests: a test writes the reads and writes it needs, and
// the rest answers as a connection without addresses or deadlines would (Close does nothing and
// succeeds; a class overrides what it watches).
#include "core/common/net/conn.h"
#include "core/common/runtime/time.h"

namespace torvane::testing {

class StubConn : public net::Conn {
 public:
  Error Close() override { return Error(); }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
};

class StubPacketConn : public net::PacketConn {
 public:
  Error Close() override { return Error(); }
  net::Addr LocalAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
};

}  // namespace torvane::testing
