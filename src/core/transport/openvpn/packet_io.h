#pragma once
// The packet transport under an OpenVPN session: one whole OpenVPN packet per read and write.
// Over UDP a packet is one datagram exchanged with the server's address (datagrams from any
// other sender are dropped); over TCP each packet is preceded by its length (2 bytes,
// big-endian). A context's deadline becomes the connection's deadline (set only when it
// changes); a timeout after the context ended reads as the context's error.
//
// One task reads at a time; any number may write (a stream's frames are written whole, one
// writer at a time).
#include <memory>
#include <mutex>
#include <span>

#include "core/common/net/conn.h"
#include "core/common/pool/pool.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"
#include "core/transport/openvpn/config.h"

namespace torvane::transport::openvpn {

class PacketIO {
 public:
  virtual ~PacketIO() = default;
  virtual Error Close() = 0;
  virtual net::Addr LocalAddr() const = 0;
  // The next whole packet, in a pooled buffer of its own.
  virtual Result<pool::Buffer> ReadPacket(const ContextPtr& ctx) = 0;
  // Whether the next ReadPacket returns at once, without waiting: a packet is in hand already
  // (a datagram waiting in the socket is taken now and kept for it). The reader's, between
  // reads.
  virtual bool ReadAhead() { return false; }
  virtual net::Addr RemoteAddr() const = 0;
  virtual Error WritePacket(const ContextPtr& ctx, ByteView packet) = 0;
  // The packets in order; over a stream their frames leave in one write.
  virtual Error WritePackets(const ContextPtr& ctx, std::span<const ByteView> packets) {
    for (ByteView p : packets) {
      if (Error e = WritePacket(ctx, p)) return e;
    }
    return {};
  }
};
using PacketIOPtr = std::shared_ptr<PacketIO>;

// One packet per datagram of pc, to and from server.
PacketIOPtr NewDatagramPacketIO(net::PacketConnPtr pc, net::AddrPort server);
// Length-prefixed packets over a stream.
PacketIOPtr NewTCPPacketIO(net::ConnPtr conn);

// "empty openvpn tcp packet"
extern const Error ErrEmptyTCPPacket;

// A connection deadline cache: the context's deadline is applied through set only when it
// differs from the one last applied.
class DeadlineCache {
 public:
  template <typename Set>
  Error Apply(const ContextPtr& ctx, Set&& set) {
    TimePoint want = ctx->Deadline().value_or(kNoDeadline);
    std::lock_guard lk(mu_);
    if (want == cached_) return {};
    if (Error e = set(want)) return e;
    cached_ = want;
    return {};
  }

 private:
  std::mutex mu_;
  TimePoint cached_ = kNoDeadline;
};

// The context's error in place of a timeout once the context has ended; err otherwise.
Error ContextIOError(const ContextPtr& ctx, const Error& err);

}  // namespace torvane::transport::openvpn
