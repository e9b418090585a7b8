#pragma once
// The reliable control channel: numbered, acknowledged messages over a packet transport that may
// lose, repeat or reorder packets, and the byte stream over them that TLS runs on.
//
// Each key id (0 to 7) is a reliable sequence of its own: message ids count from 0 in both
// directions, and a server's soft reset for a key id that is not in use starts that key's
// sequence afresh (renegotiation). The session ids are the channel's: ours fixed at creation,
// the server's learnt from its first packet; packets of any other session, acknowledgements for
// another session than ours, and packets that fail to decode or authenticate are dropped and
// change nothing.
//
// `Run` is the one reader of the transport for the channel's whole life. It files every message
// in order per key (those up to 63 ahead wait for the gaps), acknowledges repeats and
// out-of-order messages at once and in-order ones once a reader has taken them (so a sender's
// window never outruns the reader), and, with retransmission on (UDP), sends unacknowledged
// messages again after 2 s, doubling up to 8 s. Retransmissions repeat the last acknowledgements
// sent, so that a lost acknowledgement of the server's first message does not stall its
// stateless reset exchange. A sender waits while 6 of its messages of one key are unacknowledged.
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"
#include "core/transport/openvpn/packet.h"
#include "core/transport/openvpn/packet_io.h"

namespace torvane::transport::openvpn {

class ControlChannel : public std::enable_shared_from_this<ControlChannel> {
 public:
  // Payload bytes of one control message at most: certificate flights are cut to this, so that
  // no control packet exceeds what a server takes (about 1,600 bytes with tls-crypt).
  static constexpr size_t kMaxMessagePayload = 1250;
  static constexpr size_t kSendWindow = 6;
  static constexpr uint32_t kRecvAhead = 64;

  ControlChannel(PacketIOPtr io, TLSCryptPtr crypt, SessionID local);

  // Reads and files packets until the transport fails or ctx ends; readers then get the
  // transport's error. Runs the retransmission timers on a task of its own meanwhile.
  void Run(const ContextPtr& ctx);
  // Unacknowledged messages are sent again on their timers from now on (UDP).
  void SetRetransmit(bool on);

  // One reliable message on a key; its message id.
  Result<uint32_t> Send(const ContextPtr& ctx, Opcode op, ByteView payload, uint8_t key = 0);
  Error SendReset(const ContextPtr& ctx);
  // The acknowledgements due on a key, if any.
  Error SendAck(const ContextPtr& ctx, uint8_t key = 0);
  // The last acknowledgements of a key again (with any that are due): the peer may not have
  // got them, and it only finishes a key once all its messages are acknowledged.
  Error ResendAcks(const ContextPtr& ctx, uint8_t key);
  // The next message of a key in message-id order (its acknowledgement is then due).
  Result<ControlPacket> Read(const ContextPtr& ctx, uint8_t key = 0);
  // Every unacknowledged message of every key again, now.
  Error RetransmitPending(const ContextPtr& ctx);
  size_t PendingMessages(uint8_t key = 0) const;
  // A key id the server started with a soft reset, in order of their arrival.
  Result<uint8_t> WaitNewKey(const ContextPtr& ctx);
  bool HasNewKey() const;

  const SessionID& LocalSessionID() const { return local_; }
  SessionID RemoteSessionID() const;
  void SetRemoteSessionID(const SessionID& s);
  net::Addr LocalAddr() const { return io_->LocalAddr(); }
  net::Addr RemoteAddr() const { return io_->RemoteAddr(); }

  // The byte stream of one key.
  friend class ControlConn;

 private:
  struct Pending {
    ControlPacket packet;
    TimePoint due;
    Duration timeout;
  };
  struct Key {
    bool live = false;
    uint32_t send_message = 0, recv_message = 0;
    std::vector<uint32_t> ack_pending;
    std::deque<uint32_t> recent_acks;
    std::map<uint32_t, Pending> pending;
    std::map<uint32_t, ControlPacket> recv_pending;
    std::set<uint32_t> acked_ahead;       // filed ahead of a gap, acknowledged then
    std::deque<ControlPacket> delivered;  // in order, not yet read
  };
  // What a key's readers and writers hold on to: the key's state changes generation when a
  // renegotiation reuses or retires its id, which ends them.
  uint64_t Generation(uint8_t key) const {
    std::lock_guard lk(mu_);
    return generations_[key & 7];
  }
  // Who is waiting, for how long: a context, a connection's own deadline and closed flag.
  struct Wait {
    const ContextPtr* ctx = nullptr;
    const TimePoint* deadline = nullptr;  // under mu_
    const bool* closed = nullptr;         // under mu_
    std::optional<uint64_t> generation;   // the key's, when the waiter belongs to one
    uint8_t key = 0;
  };

  void Process(const ControlPacket& p, std::vector<uint8_t>& acks_due);
  void StartKey(uint8_t key);
  // Under mu_: the acknowledgements to send on key, moved to its recent list.
  std::vector<uint32_t> TakeAcks(Key& k);
  // Waits under lk until ready(); the error of what ended the wait otherwise.
  template <typename Ready>
  Error WaitLocked(std::unique_lock<std::mutex>& lk, const Wait& w, Ready ready);
  Error Write(const ContextPtr& ctx, const ControlPacket& p);
  Result<uint32_t> SendWith(const ContextPtr& ctx, const Wait& w, Opcode op, ByteView payload,
                            uint8_t key);
  Result<ControlPacket> ReadWith(const Wait& w, uint8_t key);
  Error Retransmit(const ContextPtr& ctx, bool all);
  // Sends unacknowledged messages again when their timers run out, until the reader ends.
  void RetransmitLoop(const ContextPtr& ctx);
  TimePoint NextDue() const;  // under mu_

  PacketIOPtr io_;
  TLSCryptPtr crypt_;
  const SessionID local_;
  // The time field of every tls-crypt packet id: the start of the sequence, fixed (a peer
  // refuses a packet whose time is behind that of one it already took).
  const uint32_t net_time_;

  mutable std::mutex mu_;
  CondVar cv_;
  SessionID remote_{};
  uint32_t send_packet_id_ = 0;
  bool retransmit_ = false;
  std::array<Key, 8> keys_;
  std::array<uint64_t, 8> generations_{};
  std::vector<uint8_t> live_order_;  // oldest first
  std::deque<uint8_t> new_keys_;
  Error ended_;
};
using ControlChannelPtr = std::shared_ptr<ControlChannel>;

// The TLS byte stream of one key of a channel: a write becomes P_CONTROL_V1 messages of at most
// kMaxMessagePayload bytes; reads return their payloads in order. Close ends this stream only
// (the session closes the transport). No half-close.
class ControlConn final : public net::Conn {
 public:
  ControlConn(ControlChannelPtr channel, uint8_t key = 0);
  ~ControlConn() override;

  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  net::Addr LocalAddr() const override { return channel_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return channel_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

 private:
  ControlChannelPtr channel_;
  const uint8_t key_;
  // Under the channel's lock.
  Bytes read_buf_;
  size_t read_off_ = 0;
  bool closed_ = false;
  TimePoint read_deadline_ = kNoDeadline, write_deadline_ = kNoDeadline;
  const uint64_t generation_;
  Mutex write_mu_;  // a write's messages stay together
};

}  // namespace torvane::transport::openvpn
