#pragma once
// One UDP session of a Hysteria2 connection, as a packet connection: ReadFrom gives each
// reassembled packet with its address (the destination on the server, the source on the
// client), WriteTo sends a packet to or from an address as datagrams of at most the session's
// MTU, fragmented under one packet id when it is larger.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/common/net/conn.h"
#include "core/common/runtime/sync.h"
#include "core/transport/hysteria2/protocol.h"

namespace torvane::transport::hysteria2 {

class UDPSession final : public net::PacketConn {
 public:
  // Sends one datagram; a DatagramTooLargeDetail error makes the session fragment smaller.
  using SendFunc = std::function<Error(ByteView datagram)>;
  // Called once, when the session closes.
  using CloseFunc = std::function<void(uint32_t session_id)>;

  // idle: with a positive value, a read fails with errors::Timeout once the session saw no
  // packet either way for that long.
  UDPSession(uint32_t id, size_t mtu, SendFunc send, CloseFunc on_close, net::Addr local,
             Duration idle = Duration::zero());
  ~UDPSession() override;

  uint32_t ID() const { return id_; }
  // A message of this session from the peer (fragments are put together here). Dropped when
  // the queue is full or the session closed.
  void Push(UDPMessage m);
  // Ends the session from the connection's side: reads fail with err.
  void Fail(Error err);

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override;
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override;
  Error Close() override;
  net::Addr LocalAddr() const override { return local_; }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  static constexpr size_t kQueueLimit = 256;

 private:
  const uint32_t id_;
  const SendFunc send_;
  const net::Addr local_;
  const Duration idle_;
  CloseFunc on_close_;

  std::mutex mu_;
  CondVar cv_;
  std::deque<UDPMessage> queue_;
  Defragger defrag_;
  Error err_;
  TimePoint read_deadline_ = kNoDeadline;
  TimePoint last_active_;
  size_t mtu_;
  uint16_t next_packet_id_ = 1;
  bool closed_ = false;
};

// The address of a message as a packet connection reports it: an IP and port when the text is
// one, else the text alone.
net::Addr MessageAddr(const std::string& address);

}  // namespace torvane::transport::hysteria2
