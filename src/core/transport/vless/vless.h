#pragma once
// The VLESS wire format, client side: the request header that rides in front of the first
// payload, the response header in front of the first payload read, and the two-byte length
// framing of UDP packets inside one stream.
//
//   request:  version 0 | UUID (16) | addons length A | addons (A) | command
//             | port (2, big-endian) | address type | address   (no port/address for command 3)
//   response: version 0 | addons length n | addons (n, skipped)
//   packet:   length L (2, big-endian) | L payload bytes
//
// The addons are a protocol-buffers message (field 1: flow, field 2: seed), encoded by hand.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/net/packet_over_stream.h"
#include "core/common/pool/pool.h"
#include "core/common/runtime/sync.h"

namespace torvane::transport::vless {

inline constexpr uint8_t kVersion = 0;
inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;

inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomain = 2;
inline constexpr uint8_t kAtypIPv6 = 3;

inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";

extern const Error ErrResponseVersion;  // "unexpected response version"
extern const Error ErrShortBuffer;      // "short buffer"
extern const Error ErrAddonsTooLong;    // "vless: addons longer than 255 bytes"
extern const Error ErrBadAddress;       // "vless: invalid destination address"
extern const Error ErrPacketTooLong;    // "vless: packet longer than 65535 bytes"

struct Addons {
  std::string Flow;
  std::string Seed;
};

// The protocol-buffers encoding: fields in number order, empty ones left out. Longer than 255
// bytes is refused (the length travels in one byte).
Result<std::vector<uint8_t>> EncodeAddons(const Addons& addons);
// The reverse, for the fields above; unknown fields are skipped, malformed input refused.
Result<Addons> DecodeAddons(std::span<const uint8_t> data);

// The destination of one request.
struct DstAddr {
  bool UDP = false;
  uint8_t AddrType = kAtypDomain;
  std::vector<uint8_t> Addr;  // 4 or 16 bytes, or a length byte and the name
  uint16_t Port = 0;
  bool Mux = false;  // a multiplexed session: no address on the wire

  // A destination from a host name (at most 255 bytes) or an IP literal.
  static Result<DstAddr> FromHost(std::string_view host, uint16_t port, bool udp);
};

// Whether the address bytes agree with the address type.
bool WellFormed(const DstAddr& dst);

// The whole request: header and payload, as the first write sends it.
Result<std::vector<uint8_t>> EncodeRequest(std::span<const uint8_t, 16> uuid,
                                           const std::optional<Addons>& addons, const DstAddr& dst,
                                           std::span<const uint8_t> payload);

// Reads and checks the response header, skipping its addons.
Error ReadResponse(net::Conn& r);

// A proxied stream: the request leaves with the first write, the response is read before the
// first read; after that bytes pass unchanged. One reader and one writer may run at once.
class Conn final : public net::Conn {
 public:
  Conn(net::ConnPtr carrier, std::array<uint8_t, 16> uuid, std::optional<Addons> addons,
       DstAddr dst)
      : carrier_(std::move(carrier)),
        uuid_(uuid),
        addons_(std::move(addons)),
        dst_(std::move(dst)) {}

  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override { return carrier_->Close(); }
  net::Addr LocalAddr() const override { return carrier_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return carrier_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return carrier_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return carrier_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return carrier_->SetWriteDeadline(t); }
  // Always offered, so that a copy that ends this stream sends the header that is due first;
  // the end itself is the carrier's (found below this layer).
  bool CanCloseWrite() const override { return true; }
  // The header goes out first when nothing was written yet.
  Error CloseWrite() override;

  std::shared_ptr<net::Conn> Upstream() const override { return carrier_; }
  bool ReaderReplaceable() const override { return received_.load(); }
  bool WriterReplaceable() const override { return sent_.load(); }
  std::optional<bool> NeedHandshake() const override { return !sent_.load(); }

 private:
  net::ConnPtr carrier_;
  std::array<uint8_t, 16> uuid_;
  std::optional<Addons> addons_;
  DstAddr dst_;
  std::atomic<bool> received_{false};
  std::atomic<bool> sent_{false};
};

// One whole packet: the payload in a pooled buffer (empty for a zero-length packet).
struct Packet {
  pool::Buffer data;
  net::Addr from;
};

// A UDP session over a stream opened with command 2: every packet belongs to the session's one
// destination, and every packet read is reported to come from it. A packet longer than the
// caller's buffer fails ReadFrom with "short buffer" and stays in the stream, whole, for the
// next call with a buffer that holds it. Reads are serialised; writes take no lock of their
// own (wrap the connection when several tasks write).
class PacketConn final : public net::PacketConnOverStream {
 public:
  PacketConn(net::ConnPtr stream, net::Addr remote)
      : PacketConnOverStream(std::move(stream)), remote_(std::move(remote)) {}

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override;
  // The destination argument is not sent: the session has one. Length and payload leave in
  // one write.
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override;
  Result<Packet> WaitReadFrom();

  const net::ConnPtr& Stream() const { return stream_; }

 private:
  // The length of the next packet: the one kept by a "short buffer" failure, else read now.
  Result<size_t> NextLength();

  net::Addr remote_;
  Mutex read_mu_;  // guards pending_; held across the stream read
  std::optional<size_t> pending_;
};

// One per node, shared read-only by all its connections.
class Client {
 public:
  Client(std::array<uint8_t, 16> uuid, std::optional<Addons> addons)
      : uuid_(uuid), addons_(std::move(addons)) {}

  // A `Conn` for the destination; with the flow "xtls-rprx-vision" in the addons, wrapped in
  // the Vision flow, which needs the engine's TLS 1.3 beneath (its errors are returned).
  Result<net::ConnPtr> StreamConn(const net::ConnPtr& carrier, const DstAddr& dst) const;
  std::shared_ptr<PacketConn> NewPacketConn(const net::ConnPtr& stream,
                                            const net::Addr& remote) const {
    return std::make_shared<PacketConn>(stream, remote);
  }
  const std::array<uint8_t, 16>& UUID() const { return uuid_; }

 private:
  std::array<uint8_t, 16> uuid_;
  std::optional<Addons> addons_;
};

}  // namespace torvane::transport::vless
