#pragma once
// UDP inside a multiplexed-session stream as one flow of sub-stream 0 whose datagrams each name
// their address ("XUDP"): the first datagram opens the flow with its destination and an 8-byte
// global id (the same id for every flow of one local source, so that the server can keep one
// outbound socket per source), later ones are data frames with their own destination; the
// server's answers name where they came from.
#include <optional>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/net/packet_over_stream.h"
#include "core/common/runtime/sync.h"
#include "core/transport/vmessmux/mux.h"

namespace torvane::transport::xudp {

// The multiplexed session of VMess and VLESS (command 3) that XUDP rides on.
namespace mux = vmessmux;

// The global id of a flow from a local source: the 64-bit hash of its address text
// ("192.0.2.1:5353") laid out least significant byte first; all zero when the source has no
// valid IP or port 0.
mux::GlobalId GlobalIdOf(const net::IP& ip, uint16_t port, std::string_view address_text);

class PacketConn final : public net::PacketConnOverStream {
 public:
  // stream: a command-3 stream of the VMess or VLESS client; first: the flow's first
  // destination, which answers without an address are reported to come from.
  PacketConn(net::ConnPtr stream, net::Addr first, mux::GlobalId global_id);

  // One datagram; a longer one than p fails with "short buffer" and waits for a larger buffer.
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override;
  // One datagram (at most 65535 bytes) to `to` in one write of the stream.
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override;
  // Ends the flow on the server (an end frame, when the flow was opened and the stream takes it
  // within a second), then closes the stream. A stream that breaks without it leaves the server
  // waiting for the flow to come back on another connection.
  Error Close() override;
  std::shared_ptr<net::Conn> Stream() const { return stream_; }

 private:
  net::Addr first_;
  mux::GlobalId global_id_;
  Mutex write_mu_;
  bool opened_ = false;
  bool closed_ = false;  // under write_mu_
  Mutex read_mu_;
  mux::FrameReader reader_;
  std::optional<std::pair<std::vector<uint8_t>, net::Addr>> pending_;
  bool ended_ = false;
};

}  // namespace torvane::transport::xudp
