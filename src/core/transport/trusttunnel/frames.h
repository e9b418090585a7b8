#pragma once
// The framings of the two stream kinds that carry more than bytes: datagrams on a "_udp2"
// stream, each with its own addresses, so that one stream serves one UDP association toward
// many destinations; echo requests and replies on an "_icmp" stream as fixed frames. All
// numbers are big-endian and every address is the 16-byte field of protocol.h.
//
// Both sides work over any stream connection (an HTTP/2 or HTTP/3 stream, or an HTTP/1.1
// connection after its CONNECT). A frame goes out in one write under the stream's write lock,
// so writers of one stream cannot split each other's frames; reads take the stream's read lock,
// so one frame is read whole. A payload longer than the reader's buffer is skipped to the end of
// its frame before the short-buffer error, so the next frame is read in step.
#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "core/common/net/conn.h"
#include "core/common/runtime/sync.h"

namespace torvane::transport::trusttunnel {

// Client to server: length (4), source address and port (18, zero), destination IP (16) and
// port (2), application name length n (1), the name, the payload.
inline constexpr size_t kClientHeaderFixed = 41;
// Server to client: length (4), source IP (16) and port (2), destination (18, zero), payload.
inline constexpr size_t kServerHeaderSize = 40;
// Room a caller may leave in front of a payload for the header: 41 + 255 and 40.
inline constexpr size_t kClientFrontHeadroom = 296;
inline constexpr size_t kServerFrontHeadroom = 40;
inline constexpr size_t kPingRequestSize = 23;
inline constexpr size_t kPingReplySize = 22;

// "only support IP": a datagram address that is no IP.
extern const Error ErrOnlySupportIP;

// The frames as bytes (header and payload), for the writers and for tests.
Result<std::string> EncodeClientDatagram(const net::Addr& destination,
                                         std::span<const uint8_t> payload);
Result<std::string> EncodeServerDatagram(const net::Addr& source, std::span<const uint8_t> payload);

// Datagrams over one stream. Client: WriteTo frames toward the server, ReadFrom gives the
// datagram's source. Server: WriteTo frames toward the client (the address is the source), and
// ReadFrom gives the datagram's destination.
class DatagramConn final : public net::PacketConn {
 public:
  enum class Side { Client, Server };
  DatagramConn(net::ConnPtr stream, Side side) : stream_(std::move(stream)), side_(side) {}

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override;
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override;
  Error Close() override { return stream_->Close(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  net::Addr RemoteAddr() const { return stream_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }
  size_t FrontHeadroom() const {
    return side_ == Side::Client ? kClientFrontHeadroom : kServerFrontHeadroom;
  }
  const net::ConnPtr& Stream() const { return stream_; }

 private:
  net::IoResult ReadPayload(std::span<uint8_t> p, uint64_t n);
  const net::ConnPtr stream_;
  const Side side_;
  Mutex read_mu_, write_mu_;  // held across the stream's waits
};

struct PingRequest {
  uint16_t id = 0;
  net::IP destination;
  uint16_t seq = 0;
  uint8_t ttl = 0;
  uint16_t data_size = 0;
};
struct PingReply {
  uint16_t id = 0;
  net::IP source;
  uint8_t type = 0;
  uint8_t code = 0;
  uint16_t seq = 0;
};
std::array<uint8_t, kPingRequestSize> EncodePingRequest(const PingRequest& r);
PingRequest DecodePingRequest(std::span<const uint8_t, kPingRequestSize> b);
std::array<uint8_t, kPingReplySize> EncodePingReply(const PingReply& r);
PingReply DecodePingReply(std::span<const uint8_t, kPingReplySize> b);

// Echo frames over one stream: the client writes requests and reads replies, the server the
// other way round. Addresses must be IP addresses.
class IcmpConn {
 public:
  explicit IcmpConn(net::ConnPtr stream) : stream_(std::move(stream)) {}
  Error WritePing(const PingRequest& r);
  Result<PingReply> ReadPing();
  Result<PingRequest> ReadPingRequest();
  Error WritePingResponse(const PingReply& r);
  Error Close() { return stream_->Close(); }
  const net::ConnPtr& Stream() const { return stream_; }

 private:
  const net::ConnPtr stream_;
  Mutex read_mu_, write_mu_;  // held across the stream's waits
};

}  // namespace torvane::transport::trusttunnel
