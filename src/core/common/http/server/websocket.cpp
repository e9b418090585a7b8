/*
 * Turns an HTTP/1.1 request into a WebSocket and then exchanges framed messages over the
 * connection it takes over. UpgradeWebSocket checks the request, takes the connection from the
 * ResponseWriter, writes the 101 reply itself and hands connection and leftover bytes to a
 * WebSocket. ReadMessage pulls bytes through ReadFull, joins fragments into one message and
 * answers pings and closes on the way through WriteMessage. Reading and writing may thus overlap
 * across tasks: writes share a mutex, while the read position has no lock.
 */
#include "core/common/http/server/websocket.h"

#include <algorithm>
#include <cstring>

#include "core/common/net/websocket.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"

namespace torvane::httpserver {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 0x7F can be as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text serves twice, as the reply body for the client and as the error returned to the caller.
Error HandshakeFailure(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(status);
  w.Write(text);
  return Error::New(std::string(text));
}

const Error ErrProtocol = Error::Sentinel("websocket: protocol error");
const Error ErrTooBig = Error::Sentinel("websocket: message too big");

}  // namespace

// 0x80 marks the frame as final, so a message goes out unfragmented; the mask bit stays clear, as
// server frames are unmasked. Length 125 fits in the second byte, 300 becomes 126, 0x01, 0x2C, and
// 65536 becomes 127 plus eight bytes, high byte first.
std::vector<uint8_t> EncodeWsFrameHeader(WsOpcode opcode, uint64_t length) {
  std::vector<uint8_t> h;
  h.push_back(static_cast<uint8_t>(0x80 | static_cast<uint8_t>(opcode)));
  if (length <= 125) {
    h.push_back(static_cast<uint8_t>(length));
  } else if (length <= 0xFFFF) {
    h.push_back(126);
    h.push_back(static_cast<uint8_t>(length >> 8));
    h.push_back(static_cast<uint8_t>(length));
  } else {
    h.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<uint8_t>(length >> shift));
  }
  return h;
}

WebSocket::WebSocket(net::ConnPtr conn, std::vector<uint8_t> buffered)
    : conn_(std::move(conn)), buffered_(std::move(buffered)) {}

Error WebSocket::WriteMessage(WsOpcode opcode, std::span<const uint8_t> payload) {
  // Held across both writes, so a pong sent by the reading task cannot land between another
  // message's header and payload.
  std::lock_guard lk(write_mu_);
  if (close_sent_) return errors::NetClosing;
  // Set before the write, so nothing follows a close frame, even a failed one; a second close gets
  // NetClosing.
  if (opcode == WsOpcode::kClose) close_sent_ = true;
  std::vector<uint8_t> head = EncodeWsFrameHeader(opcode, payload.size());
  if (auto r = conn_->Write(head); r.err) return r.err;
  if (payload.empty()) return {};
  return conn_->Write(payload).err;
}

Error WebSocket::ReadFull(uint8_t* dst, size_t n) {
  while (n > 0) {
    if (buffered_pos_ < buffered_.size()) {
      size_t k = std::min(n, buffered_.size() - buffered_pos_);
      std::memcpy(dst, buffered_.data() + buffered_pos_, k);
      buffered_pos_ += k;
      dst += k;
      n -= k;
      continue;
    }
    auto r = conn_->Read({dst, n});
    dst += r.n;
    n -= r.n;
    // A read may deliver bytes together with an error; the error counts only if the request is
    // still short.
    if (n > 0 && r.err) return r.err;
  }
  return {};
}

void WebSocket::SendClose(uint16_t code) {
  uint8_t body[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  WriteMessage(WsOpcode::kClose, body);
}

Result<WebSocket::Message> WebSocket::ReadMessage() {
  Message msg;
  bool in_message = false;
  while (true) {
    uint8_t h[2];
    if (Error e = ReadFull(h, 2)) return e;
    bool fin = h[0] & 0x80;
    auto opcode = static_cast<WsOpcode>(h[0] & 0x0F);
    bool masked = h[1] & 0x80;
    uint64_t len = h[1] & 0x7F;
    bool control = static_cast<uint8_t>(opcode) >= 8;
    bool known = opcode == WsOpcode::kContinuation || opcode == WsOpcode::kText ||
                 opcode == WsOpcode::kBinary || opcode == WsOpcode::kClose ||
                 opcode == WsOpcode::kPing || opcode == WsOpcode::kPong;
    // Refuses reserved bits, unmasked client frames, unknown opcodes, fragmented or long control
    // frames, a continuation with nothing to continue, and a new data frame inside an unfinished
    // message.
    if ((h[0] & 0x70) || !masked || !known || (control && (!fin || len > 125)) ||
        (opcode == WsOpcode::kContinuation && !in_message) ||
        (!control && opcode != WsOpcode::kContinuation && in_message)) {
      SendClose(1002);
      return ErrProtocol;
    }
    if (len == 126 || len == 127) {
      uint8_t ext[8];
      size_t k = len == 126 ? 2 : 8;
      if (Error e = ReadFull(ext, k)) return e;
      // The extended length replaces the marker, high byte first: 0x01, 0x2C gives 300.
      len = 0;
      for (size_t i = 0; i < k; ++i) len = (len << 8) | ext[i];
    }
    uint8_t key_bytes[4];
    if (Error e = ReadFull(key_bytes, 4)) return e;
    uint32_t key =
        key_bytes[0] | (key_bytes[1] << 8) | (key_bytes[2] << 16) | (uint32_t(key_bytes[3]) << 24);
    if (!control && msg.data.size() + len > kMaxClientMessage) {
      SendClose(1009);
      return ErrTooBig;
    }
    std::vector<uint8_t> payload(len);
    if (Error e = ReadFull(payload.data(), payload.size())) return e;
    net::MaskWebSocket(key, payload);
    // Control frames may arrive between fragments, so msg and in_message stay untouched here.
    if (opcode == WsOpcode::kPing) {
      WriteMessage(WsOpcode::kPong, payload);
      continue;
    }
    if (opcode == WsOpcode::kPong) continue;
    if (opcode == WsOpcode::kClose) {
      // Echoes the client's code, 0x03 0xE8 being 1000; a payload too short for a code is answered
      // with 1000.
      SendClose(payload.size() >= 2 ? static_cast<uint16_t>(payload[0] << 8 | payload[1]) : 1000);
      return errors::EOF_;
    }
    // Continuation frames carry no type of their own, so the first frame's opcode is kept.
    if (!in_message) msg.opcode = opcode;
    in_message = true;
    msg.data.append(payload.begin(), payload.end());
    if (fin) return msg;
  }
}

// Messages read here are discarded, so nothing else may call ReadMessage meanwhile; pings still
// get their pongs.
std::shared_ptr<Signal> WebSocket::WatchClient() {
  auto gone = std::make_shared<Signal>();
  // The task shares the socket object, so the owner may drop it first; closing the
  // connection ends the task.
  StartTask("ws-client-watch", [self = shared_from_this(), gone] {
    while (self->ReadMessage().ok()) {
    }
    gone->Fire();
  });
  return gone;
}

Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(Request& req, ResponseWriter& w) {
  if (req.method != "GET")
    return HandshakeFailure(w, 405, "handshake error: bad HTTP request method");
  if (req.version < 11)
    return HandshakeFailure(w, 505, "handshake error: bad HTTP protocol version");
  if (req.host.empty()) return HandshakeFailure(w, 400, "handshake error: bad Host header");
  if (Lower(req.header.Get("Upgrade")) != "websocket") {
    return HandshakeFailure(w, 400, "handshake error: bad Upgrade header");
  }
  std::string connection = req.header.Get("Connection");
  // The header may be a list such as "keep-alive, Upgrade", hence the search.
  if (connection != "Upgrade" && Lower(connection).find("upgrade") == std::string::npos) {
    return HandshakeFailure(w, 400, "handshake error: bad Connection header");
  }
  std::string key = req.header.Get("Sec-WebSocket-Key");
  if (key.size() != 24)
    return HandshakeFailure(w, 400, "handshake error: bad Sec-WebSocket-Key header");
  if (req.header.Get("Sec-WebSocket-Version") != "13") {
    int status = 400;
    if (req.header.Has("Sec-WebSocket-Version")) {
      status = 426;
      w.Header().Set("Sec-WebSocket-Version", "13");
    }
    return HandshakeFailure(w, status, "handshake error: bad Sec-WebSocket-Version header");
  }
  // Comes after the request checks, because w refuses writes once the connection is taken.
  auto taken = w.Hijack();
  if (!taken.ok()) return HandshakeFailure(w, 500, taken.error().Text());
  taken->conn->SetDeadline(kNoDeadline);
  Headers h;
  h.Set("Upgrade", "websocket");
  h.Set("Connection", "Upgrade");
  h.Set("Sec-WebSocket-Accept", net::GetWebSocketSecAccept(key));
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& [name, values] : h.All()) head += name + ": " + values.front() + "\r\n";
  head += "\r\n";
  if (auto r = taken->conn->Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
      r.err) {
    return r.err;
  }
  // Frames sent right behind the handshake may already sit in buffered; ReadFull consumes them
  // first.
  return std::make_shared<WebSocket>(taken->conn, std::move(taken->buffered));
}

}  // namespace torvane::httpserver
