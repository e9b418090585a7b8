#include "core/transport/websocket/websocket_server.h"

#include "core/common/encoding/format.h"
#include "core/common/net/bufconn.h"
#include "core/common/net/cached_conn.h"
#include "core/common/net/deadline_conn.h"
#include "core/common/net/websocket.h"
#include "core/transport/websocket/websocket.h"

namespace torvane::transport::websocket {

namespace {

// The value of one character of the URL alphabet, or -1.
int UrlDigit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

bool IsV2rayHttpUpdate(const httpserver::Request& r) {
  return r.header.Get("Upgrade") == "websocket" && !r.header.Has("Sec-WebSocket-Key");
}

std::optional<std::vector<uint8_t>> DecodeEarlyData(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  size_t bits = 0, digits = 0;
  for (char c : text) {
    if (c == '=') continue;  // padding of either form is dropped
    const int v = UrlDigit(c == '+' ? '-' : c == '/' ? '_' : c);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    ++digits;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // One digit alone cannot make a byte.
  if (digits % 4 == 1) return std::nullopt;
  return out;
}

Result<net::ConnPtr> StreamUpgradedWebsocketConn(httpserver::ResponseWriter& w,
                                                 const httpserver::Request& r,
                                                 std::string_view path_early_data) {
  const bool plain = IsV2rayHttpUpdate(r);
  // The answer is written on the taken-over connection, so the server adds nothing to it.
  auto taken = w.Hijack();
  if (!taken.ok()) return Errorf("hijack failed: %w", taken.error());
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n";
  if (!plain)
    head +=
        "Sec-Websocket-Accept: " + net::GetWebSocketSecAccept(r.header.Get("Sec-WebSocket-Key")) +
        "\r\n";
  head += "\r\n";
  net::ConnPtr stream = taken->conn;
  if (auto wr = stream->Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
      wr.err) {
    stream->Close();
    return Errorf("flush response: %w", wr.err);
  }
  // What the server read past the request head is the start of the stream.
  if (!taken->buffered.empty()) stream = net::NewCachedConn(stream, std::move(taken->buffered));
  if (!plain)
    stream =
        net::NewDeadlineConn(std::make_shared<WebsocketConn>(net::NewBufferedConn(stream), true));
  // Early data was sent before anything else of the stream: it is read first.
  std::string text = r.header.Get("Sec-WebSocket-Protocol");
  if (text.empty()) text = path_early_data;
  if (auto early = DecodeEarlyData(text); early && !early->empty())
    stream = net::NewCachedConn(stream, std::move(*early));
  return stream;
}

}  // namespace torvane::transport::websocket
