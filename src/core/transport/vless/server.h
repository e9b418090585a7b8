#pragma once
// The VLESS wire format, server side: the request header as the server reads it, the stream
// that puts the two response bytes in front of the first bytes sent back, and the UDP session
// that carries two-byte-length packets inside that stream.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "core/common/net/conn.h"
#include "core/common/runtime/sync.h"
#include "core/transport/vless/vless.h"

namespace torvane::transport::vless {

// What a client asked for. For command 3 (a multiplexed session) dst.Mux is set and no address
// was read.
struct Request {
  std::array<uint8_t, 16> uuid{};
  Addons addons;
  uint8_t command = 0;
  DstAddr dst;
};

// Reads one request header, field by field, and nothing beyond it: the first payload stays in
// the connection. Fails with "unknown version: N" for a version other than 0, with the addons'
// decoding error, or with ErrBadAddress for an unknown address type or an empty name. The
// command is not judged here: any value other than 3 is followed by a port and an address.
Result<Request> ReadRequest(net::Conn& c);

// The host of a destination as text: the dotted or bracket-free IPv6 form, or the name.
std::string HostOf(const DstAddr& dst);

// The stream the server hands on for commands 1 and 3: the first write carries the response
// bytes 0, 0 in front of its data in one write to the connection below (also a first
// CloseWrite, so that the client reads a clean end); reads pass straight through.
class ServerConn final : public net::Conn {
 public:
  explicit ServerConn(net::ConnPtr inner) : inner_(std::move(inner)) {}

  net::IoResult Read(std::span<uint8_t> p) override { return inner_->Read(p); }
  net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  // Always offered, so that a copy that ends this stream sends the header that is due first;
  // the end itself is the carrier's (found below this layer).
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;
  Error WaitReadable() override { return inner_->WaitReadable(); }

  std::shared_ptr<net::Conn> Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return written_.load(std::memory_order_acquire); }
  bool ResponseWritten() const { return written_.load(std::memory_order_acquire); }

 private:
  net::ConnPtr inner_;
  Mutex first_mu_;  // held while the first write decides and sends
  std::atomic<bool> written_{false};
};

// The UDP session of a command-2 request: packets of a two-byte length and the payload, all
// for the request's one destination, which is also the reported source of every packet read.
// A packet longer than the caller's buffer is read past and dropped, as a socket drops a
// datagram too long for its buffer, so the stream never loses its framing. Reads and writes
// are each serialised.
class ServerPacketConn final : public net::PacketConn {
 public:
  ServerPacketConn(std::shared_ptr<ServerConn> stream, const DstAddr& dst);

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override;
  // The destination argument is ignored: the session has one. Length and payload leave in one
  // write; a payload over 65535 bytes is refused with ErrPacketTooLong.
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override;
  Error Close() override { return stream_->Close(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }
  const net::Addr& Destination() const { return dest_; }

 private:
  std::shared_ptr<ServerConn> stream_;
  net::Addr dest_;
  Mutex read_mu_;
  Mutex write_mu_;
};

}  // namespace torvane::transport::vless
