#pragma once
// The UDP side shared by clients and server handlers: sending one packet in a relay mode (as a
// datagram, fragmented in version 5 when it does not fit, or on a unidirectional stream), and
// the bounded queue a client's association reads whole packets from.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>

#include "core/common/net/addr.h"
#include "core/common/runtime/sync.h"
#include "core/transport/quic/connection.h"
#include "core/transport/tuic/address.h"
#include "core/transport/tuic/types.h"

namespace torvane::transport::tuic {

// Sends payload to addr in association assoc_id. Version 4 in Native mode refuses a payload
// over max_size (the too-large datagram error carrying it); version 5 refuses one over 65535
// and in Native mode splits one over max_size, or over what the connection reports it can send,
// into fragments. Both versions refuse a payload over 65535 bytes, which no length field holds.
net::IoResult SendPacket(quic::Connection& conn, int version, UdpRelayMode mode, uint32_t assoc_id,
                         std::span<const uint8_t> payload, const net::Addr& addr, long max_size);

// Whole packets of one association waiting for its reader. A slow reader loses packets beyond
// the queue's capacity, as a UDP socket's buffer would.
class PacketQueue {
 public:
  struct Item {
    Bytes data;
    net::Addr from;
  };
  static constexpr size_t kCapacity = 1024;

  // False when the packet was dropped (queue full or closed).
  bool Push(Item item);
  // The next packet; errors::Timeout at the read deadline, errors::NetClosing once closed.
  Result<Item> Pop();
  void SetDeadline(TimePoint t);
  void Close();

 private:
  std::mutex mu_;
  CondVar cv_;
  std::deque<Item> q_;
  bool closed_ = false;
  TimePoint deadline_ = kNoDeadline;
};

}  // namespace torvane::transport::tuic
