#pragma once
// The handler of one mieru request, as the mieru server accepted it: the 10-byte success reply
// whatever the command, then a CONNECT becomes one tunnel connection (its inbound name the mieru
// user's, before the caller's additions) and a UDP ASSOCIATE a stream of tunnel packets read
// from the session's datagram frames. Other commands get the reply and nothing more.
#include <memory>
#include <string>

#include "core/common/net/conn.h"
#include "core/constant/packet.h"
#include "core/constant/tunnel.h"
#include "core/listener/inbound/addition.h"
#include "core/transport/mieru/request.h"

namespace torvane::listener::mieru {

// Serves one request in the caller's task. The stream is left open when the UDP loop ends (its
// owner, the mieru server, closes it). The UDP loop ends at the end of the stream, on a
// datagram that is not a SOCKS5 UDP request, and after three identical read errors in a row.
void Handle(net::ConnPtr stream, const std::string& user, constant::TunnelPtr tunnel,
            const transport::mieru::ParsedRequest& request,
            const adapter::inbound::Additions& additions);

// One datagram of a UDP association: replies go back through the session as frames.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(net::ConnPtr stream, net::Addr from, std::vector<uint8_t> datagram, size_t offset,
         size_t length)
      : stream_(std::move(stream)),
        from_(std::move(from)),
        datagram_(std::move(datagram)),
        offset_(offset),
        length_(length) {}
  std::span<const uint8_t> Data() const override {
    return std::span<const uint8_t>(datagram_).subspan(offset_, length_);
  }
  net::IoResult WriteBack(std::span<const uint8_t> b, const net::Addr& addr) override;
  void Drop() override {
    datagram_.clear();
    datagram_.shrink_to_fit();
    length_ = offset_ = 0;
  }
  net::Addr LocalAddr() const override { return from_; }
  net::Addr InAddr() const override { return stream_->LocalAddr(); }

 private:
  net::ConnPtr stream_;
  net::Addr from_;
  std::vector<uint8_t> datagram_;
  size_t offset_, length_;
};

}  // namespace torvane::listener::mieru
