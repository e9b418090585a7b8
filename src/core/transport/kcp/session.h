#pragma once
// A KCP session as a stream connection: the reliable engine (arq.h) over a packet socket, each
// packet optionally framed for forward error correction and ciphered (crypt.h). Two tasks
// serve it: one reads datagrams, one flushes at the engine's interval.
//
// Datagrams from any address other than the session's peer are dropped, as are packets whose
// checksum does not match after deciphering. Writes wait while twice the send window of
// segments is queued, so a peer that stops acknowledging stops the writer instead of growing
// memory; reads hold at most the receive window. KCP has no end of stream: the protocol
// above (smux) ends its streams; Close ends the session for both directions.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/sync.h"
#include "core/transport/kcp/arq.h"
#include "core/transport/kcp/crypt.h"
#include "core/transport/kcp/fec.h"

namespace torvane::transport::kcp {

struct SessionOptions {
  uint32_t conv = 0;
  BlockCryptPtr crypt;  // nullptr: no cipher header
  int data_shards = 0;  // forward error correction framing when both counts are positive
  int parity_shards = 0;
  int mtu = 1350;  // the largest datagram
  int nodelay = 0, interval = 30, resend = 2, nc = 1;
  int snd_wnd = 128, rcv_wnd = 512;
  bool ack_nodelay = false;
  int rate_limit = 0;  // bytes per second of datagrams sent; 0 or less: no limit
  std::shared_ptr<FecCounters> fec_counters;  // optional
  bool verify_parity = false;                 // compare received parity with our own code
};

// Spaces datagrams so that the bytes sent stay within a rate: each datagram is booked at the
// time the earlier ones leave free, and the caller waits until then. Idle time earns no credit,
// so a burst never exceeds the rate. Not thread-safe.
class Pacer {
 public:
  explicit Pacer(int64_t bytes_per_second) : rate_(bytes_per_second) {}
  bool Limited() const { return rate_ > 0; }
  // How long to wait, from now, before sending n bytes; the bytes are booked.
  Duration Reserve(size_t n, TimePoint now);

 private:
  int64_t rate_;
  TimePoint next_{};
};

// The engine packet (or error-correction frame) inside a datagram: deciphered in place and its
// checksum checked; empty when the datagram is not a sound one of this cipher.
std::span<const uint8_t> OpenDatagram(const BlockCryptPtr& crypt, std::span<uint8_t> d);

class Session final : public net::Conn {
 public:
  // A session to remote over pc; the session owns pc and closes it. Fails on options it cannot
  // serve (an MTU too small for the headers).
  static Result<std::shared_ptr<Session>> New(net::PacketConnPtr pc, net::Addr remote,
                                              const SessionOptions& options);
  // A server's session over the listener's shared socket: no read task (the listener hands
  // each datagram to Input), pc is left open, and on_close runs once the session has closed.
  static Result<std::shared_ptr<Session>> Accepted(net::PacketConnPtr pc, net::Addr remote,
                                                   const SessionOptions& options,
                                                   std::function<void()> on_close);
  ~Session() override;

  // One datagram already opened by OpenDatagram.
  void Input(std::span<const uint8_t> body);

  net::IoResult Read(std::span<uint8_t> p) override;
  // One write is on the session at a time, so whole writes never interleave.
  net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  uint32_t Conv() const;
  // Whether the session has ended: closed, its socket failed, or the peer stopped answering.
  bool Ended() const;

  struct Core;

 private:
  static Result<std::shared_ptr<Session>> Build(net::PacketConnPtr pc, net::Addr remote,
                                                const SessionOptions& options, bool owns_pc,
                                                std::function<void()> on_close);
  explicit Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace torvane::transport::kcp
