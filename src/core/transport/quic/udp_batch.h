#pragma once
// Batched datagram I/O on a system UDP socket for the QUIC endpoint: sends go out as UDP GSO
// trains (one sendmsg carries up to 64 equal-sized segments, the kernel cuts them) gathered in
// one sendmmsg, and receives come in with recvmmsg, split again where the kernel coalesced them
// (UDP GRO). ECN marks travel as a control message per datagram both ways. A datagram codec
// over such a socket (CodedPacketConn) is applied here, datagram by datagram. A socket that is
// not a plain unconnected UDP socket (or a codec over one) gets no batch object: the endpoint
// then reads and writes one datagram at a time through the PacketConn.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/transport/quic/conn_impl.h"
#include "core/transport/quic/datagram_codec.h"

namespace torvane::transport::quic::detail {

// ECN codepoints (the low two bits of the TOS or traffic class byte).
inline constexpr uint8_t kEcnNotEct = 0, kEcnEct1 = 1, kEcnEct0 = 2, kEcnCe = 3;

// Process-wide counters, for tests and benchmarks.
struct BatchCounters {
  std::atomic<uint64_t> gso_trains{0};    // sendmsg messages that carried more than one segment
  std::atomic<uint64_t> gso_segments{0};  // datagrams sent inside those
  std::atomic<uint64_t> send_calls{0};    // sendmmsg/sendmsg system calls
  std::atomic<uint64_t> datagrams_sent{0};
  std::atomic<uint64_t> gso_fallbacks{0};  // sockets that turned GSO off after it failed
  std::atomic<uint64_t> recv_calls{0};     // recvmmsg calls that returned datagrams
  std::atomic<uint64_t> datagrams_received{0};
  std::atomic<uint64_t> gro_datagrams{0};  // datagrams that arrived coalesced with others
  std::atomic<uint64_t> ecn_marked_received{0};
};
BatchCounters& Counters();
// For tests: the GSO trains the open socket bound to `local` has sent (0 when none is open).
uint64_t GsoTrainsSentFrom(const net::Addr& local);

// For tests: the next GSO train any socket sends fails as the kernel fails it when the device
// cannot checksum segments (errno EIO), once per unit set.
void FailGsoForTesting(int times);

class UdpBatch {
 public:
  struct Options {
    bool gso = true;   // segmentation offload, where the kernel has it
    bool ecn = false;  // read the codepoint of received datagrams; marks are per datagram
  };
  // nullptr when pc is not an unconnected system UDP socket (or a codec over one).
  static std::unique_ptr<UdpBatch> Open(const net::PacketConnPtr& pc, Options opts);
  ~UdpBatch();

  // Sends the datagrams in order (one caller at a time: the endpoint's driver), consecutive ones of
  // one size to one address (the last one may be shorter) as one GSO train. A datagram the system
  // refuses is dropped, as the network drops it; the socket's end (closed) is returned.
  Error Send(std::span<OutDatagram> out);

  // One datagram: its bytes (valid during the call), sender and ECN codepoint.
  using Sink = std::function<void(uint8_t* data, size_t len, const net::Addr& from, uint8_t ecn)>;
  // Waits for datagrams, then hands every one that is queued (up to a batch) to sink, and calls
  // done once after the last of them (their bytes are still valid there).
  Error Receive(const Sink& sink, const std::function<void()>& done);

  bool GsoEnabled() const { return gso_; }
  bool GroEnabled() const { return gro_; }
  const net::Addr& Local() const { return local_; }
  uint64_t TrainsSent() const { return trains_.load(std::memory_order_relaxed); }

 private:
  UdpBatch(net::PacketConnPtr pc, std::shared_ptr<const DatagramCodec> codec, int family,
           Options opts);

  net::PacketConnPtr pc_;
  std::shared_ptr<const DatagramCodec> codec_;  // applied to every datagram; none: as they are
  int family_;
  Options opts_;
  bool gso_ = false, gro_ = false;
  net::Addr local_;
  std::atomic<uint64_t> trains_{0};
};

}  // namespace torvane::transport::quic::detail
