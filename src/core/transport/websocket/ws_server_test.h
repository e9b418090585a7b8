#pragma once
// The server's end of a WebSocket upgrade for the carrier tests: answers one opening request on
// a raw stream and hands back the server side of the framing, with early data (from
// Sec-WebSocket-Protocol, either Base64 alphabet, padded or not) in front of its first reads.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/common/net/bufconn.h"
#include "core/common/net/cached_conn.h"
#include "core/common/net/websocket.h"
#include "core/transport/websocket/websocket.h"

namespace torvane::transport::websocket::testing {

inline std::string HeaderValue(const std::string& head, std::string name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  const size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  const size_t start = head.find_first_not_of(' ', at + 3 + name.size());
  return head.substr(start, head.find("\r\n", start) - start);
}

inline std::vector<uint8_t> DecodeEarlyData(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  const size_t unpadded = text.size();
  while (text.size() % 4) text.push_back('=');
  std::vector<uint8_t> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(unpadded * 3 / 4);
  return out;
}

// Answers the upgrade read from c; the request head goes to *head when given.
inline net::ConnPtr AcceptUpgrade(const net::ConnPtr& c, std::string* head = nullptr) {
  auto buffered = net::NewBufferedConn(c);
  std::string request;
  uint8_t b;
  while (request.size() < 4 || request.compare(request.size() - 4, 4, "\r\n\r\n") != 0) {
    if (buffered->Read(std::span(&b, 1)).n == 0) return nullptr;
    request.push_back(static_cast<char>(b));
  }
  if (head) *head = request;
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      net::GetWebSocketSecAccept(HeaderValue(request, "Sec-WebSocket-Key")) + "\r\n\r\n";
  if (buffered->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()}).err)
    return nullptr;
  net::ConnPtr ws = std::make_shared<WebsocketConn>(buffered, true);
  auto early = DecodeEarlyData(HeaderValue(request, "Sec-WebSocket-Protocol"));
  if (!early.empty()) ws = net::NewCachedConn(ws, std::move(early));
  return ws;
}

}  // namespace torvane::transport::websocket::testing
