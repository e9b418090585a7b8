/*
 * Encodes one UDP payload for either protocol version and hands it to the QUIC connection, and
 * queues received packets for a reader. SendPacket checks the size, converts the address, builds
 * the packet and then sends it as a datagram, as fragments or on a unidirectional stream.
 * PacketQueue passes items from Push to a blocking Pop under one mutex, and SetDeadline and Close
 * wake waiting readers so that they look at the new state.
 */
#include "core/transport/tuic/packet_conn.h"

#include <openssl/rand.h>

#include "core/transport/quic/errors.h"
#include "core/transport/tuic/v4.h"
#include "core/transport/tuic/v5.h"

namespace torvane::transport::tuic {

net::IoResult SendPacket(quic::Connection& conn, int version, UdpRelayMode mode, uint32_t assoc_id,
                         std::span<const uint8_t> payload, const net::Addr& addr, long max_size) {
  // A negative max_size switches this limit off. The version 4 packet has no fragment fields, so
  // an oversized payload can only be refused.
  if (version == 4 && mode == UdpRelayMode::kNative && max_size >= 0 &&
      payload.size() > static_cast<size_t>(max_size))
    return {0, quic::DatagramTooLarge(static_cast<size_t>(max_size))};
  if (payload.size() > 0xFFFF) return {0, quic::DatagramTooLarge(0xFFFF)};
  auto a = NewAddressNetAddr(addr);
  if (!a) return {0, a.error()};
  Bytes buf;
  if (version == 4) {
    v4::AppendPacket(buf,
                     v4::Packet{assoc_id, std::move(*a), Bytes(payload.begin(), payload.end())});
    if (mode == UdpRelayMode::kNative) {
      if (Error e = conn.SendDatagram(buf)) return {0, e};
      return {payload.size(), {}};
    }
  } else {
    v5::Packet p;
    p.assoc_id = static_cast<uint16_t>(assoc_id);
    uint8_t r[2];
    // The receiver joins fragments by packet id, so one id is drawn per payload and shared by its
    // fragments.
    RAND_bytes(r, 2);
    p.pkt_id = static_cast<uint16_t>(r[0] << 8 | r[1]);
    p.addr = std::move(*a);
    p.data.assign(payload.begin(), payload.end());
    if (mode == UdpRelayMode::kNative) {
      Error e;
      if (max_size >= 0 && payload.size() > static_cast<size_t>(max_size)) {
        e = v5::FragWriteNative(conn, p, max_size, static_cast<size_t>(std::max(0L, max_size)));
      } else {
        v5::AppendPacket(buf, p);
        e = conn.SendDatagram(buf);
      }
      // Reached from either send above. With a reported limit of 1197 the size is 1197 - 29 =
      // 1168; the signed casts let a limit below 29 become negative instead of wrapping to a huge
      // size.
      if (auto* tl = DetailOf<quic::DatagramTooLargeDetail>(e)) {
        // What fits one datagram now, less the largest header, is the fragment size.
        long size =
            static_cast<long>(tl->max_payload) - static_cast<long>(v5::kMaxPacketHeaderSize);
        e = v5::FragWriteNative(conn, p, size, tl->max_payload);
      }
      if (e) return {0, e};
      return {payload.size(), {}};
    }
    v5::AppendPacket(buf, p);
  }
  // Packets of both versions arrive here when the mode is not Native. The result counts payload
  // bytes, not the encoded length.
  if (Error e = SendUni(conn, buf)) return {0, e};
  return {payload.size(), {}};
}

bool PacketQueue::Push(Item item) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= kCapacity) return false;
    q_.push_back(std::move(item));
  }
  cv_.notify_one();
  return true;
}

Result<PacketQueue::Item> PacketQueue::Pop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Queued packets come before the deadline check, so a reader still gets what has arrived after
    // its deadline passed. The loop repeats all checks after each wake, since another reader may
    // have taken the item.
    if (!q_.empty()) {
      Item it = std::move(q_.front());
      q_.pop_front();
      return it;
    }
    if (closed_) return errors::NetClosing;
    if (deadline_ != kNoDeadline && Now() >= deadline_) return errors::Timeout;
    if (deadline_ == kNoDeadline) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, deadline_);
    }
  }
}

void PacketQueue::SetDeadline(TimePoint t) {
  {
    std::lock_guard lock(mu_);
    deadline_ = t;
  }
  // Every waiter sleeps until the old deadline, so all must wake to pick up the new one.
  cv_.notify_all();
}

void PacketQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Pop looks at the queue first; clearing it makes a closed queue report NetClosing at once.
    q_.clear();
  }
  cv_.notify_all();
}

}  // namespace torvane::transport::tuic
