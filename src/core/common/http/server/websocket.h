#pragma once
// The server side of WebSocket (RFC 6455) over a request taken from the HTTP server: the
// handshake with its checks and failure replies, unmasked server frames, and the reading of
// masked client frames with ping and close handling.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/http/server/http.h"
#include "core/common/runtime/sync.h"

namespace torvane::httpserver {

enum class WsOpcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10
};

// The header of one unfragmented, unmasked server frame carrying length payload bytes.
std::vector<uint8_t> EncodeWsFrameHeader(WsOpcode opcode, uint64_t length);

class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  // The largest client message ReadMessage accepts.
  static constexpr size_t kMaxClientMessage = 1 << 20;

  WebSocket(net::ConnPtr conn, std::vector<uint8_t> buffered);

  // One frame: the header in one write and the payload in a second. Safe from several tasks.
  Error WriteMessage(WsOpcode opcode, std::span<const uint8_t> payload);
  Error WriteText(std::string_view text) {
    return WriteMessage(WsOpcode::kText,
                        {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }

  struct Message {
    WsOpcode opcode = WsOpcode::kText;
    std::string data;
  };
  // The next text or binary message of the client (fragments joined). Pings are answered
  // with pongs and pongs ignored; a close frame is answered with a close frame and ends the
  // reading with errors::EOF_. Unmasked or malformed frames fail with a close of status 1002,
  // oversized messages with 1009.
  Result<Message> ReadMessage();

  // Reads and drops client messages on a task of its own; the signal fires when the client
  // closed, sent something malformed or the connection failed.
  std::shared_ptr<Signal> WatchClient();

  Error Close() { return conn_->Close(); }
  const net::ConnPtr& Conn() const { return conn_; }

 private:
  Error ReadFull(uint8_t* dst, size_t n);
  void SendClose(uint16_t code);

  net::ConnPtr conn_;
  Mutex write_mu_;  // held across socket writes: parks a waiting fiber
  std::vector<uint8_t> buffered_;
  size_t buffered_pos_ = 0;
  bool close_sent_ = false;  // under write_mu_
};

// The handshake. The request must be a GET of HTTP/1.1 or later with a Host, "Upgrade"
// "websocket" (any case), a "Connection" that asks for an upgrade, a 24-character
// "Sec-WebSocket-Key" and "Sec-WebSocket-Version" 13. A failed check is answered with its
// status and "handshake error: ..." as plain text (426 with "Sec-WebSocket-Version: 13" for a
// wrong version) and returned as the error. On success the connection is taken from the
// server, its deadlines cleared, and the 101 reply written.
Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(Request& req, ResponseWriter& w);

}  // namespace torvane::httpserver
