#pragma once
// One HTTP/2 request as a byte stream: reads take what the peer sends on the stream, writes go
// out as the stream's DATA frames (each at once). The server's end of an extended CONNECT
// tunnel (a WebSocket over HTTP/2) and of any other request whose bodies carry a stream.
#include <atomic>
#include <memory>

#include "core/common/http2/body.h"
#include "core/common/net/conn.h"

namespace torvane::http2 {

class StreamConn final : public net::Conn {
 public:
  // in: the body the peer fills; out: the body sent to the peer.
  StreamConn(std::shared_ptr<Body> in, std::shared_ptr<Body> out, net::Addr local,
             net::Addr remote);

  // The end of the peer's body is errors::EOF_; after Close, errors::NetClosing.
  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  // Ends our side after what was written (END_STREAM) and drops what the peer still sends;
  // blocked reads and writes return.
  Error Close() override;
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

 private:
  const std::shared_ptr<Body> in_, out_;
  const net::Addr local_, remote_;
  std::atomic<bool> closed_{false};
};

}  // namespace torvane::http2
