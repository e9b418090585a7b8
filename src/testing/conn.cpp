/*
 * Blocking helpers over net::Conn for tests. The readers collect chunks until their condition
 * holds or a read reports an error, and return what they have without passing the error on, so
 * callers judge by the text.
 */
#include "testing/conn.h"

#include <future>
#include <span>

#include "core/common/net/socket.h"
#include "core/common/runtime/context.h"

namespace torvane::testing {

std::string ReadAll(net::Conn& c, Duration limit) {
  c.SetReadDeadline(Now() + limit);
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = c.Read(buf);
    // Appended before the error is checked, so bytes that arrive together with an error are kept.
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) return out;
  }
}

std::string ReadUntil(net::Conn& c, std::string_view until) {
  std::string out;
  uint8_t buf[2048];
  while (out.find(until) == std::string::npos) {
    auto r = c.Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  // May hold bytes beyond the sought text, since whole chunks are appended.
  return out;
}

std::string ReadUntil(net::Conn& c, std::string_view what, std::string& pending, Duration limit) {
  c.SetReadDeadline(Now() + limit);
  uint8_t buf[4096];
  while (pending.find(what) == std::string::npos) {
    auto r = c.Read(buf);
    pending.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  size_t at = pending.find(what);
  // With "ab\r\ncd" pending and "\r\n" sought, returns "ab\r\n" and leaves "cd"; when nothing
  // matches, everything is handed out and pending ends up empty.
  std::string out = at == std::string::npos ? pending : pending.substr(0, at + what.size());
  pending.erase(0, out.size());
  return out;
}

net::ConnPtr Connect(uint16_t port) {
  auto c = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  return c.ok() ? *c : nullptr;
}

std::pair<net::ConnPtr, net::ConnPtr> TcpPair() {
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  if (!ln.ok()) return {};
  // Accept blocks, so it waits on its own thread while this one dials.
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  auto dialed = net::Dial(Background(), "tcp", (*ln)->Address().String());
  auto acc = accepted.get();
  (*ln)->Close();
  if (!dialed.ok() || !acc.ok()) return {};
  return {*dialed, *acc};
}

std::string RoundTrip(net::Conn& c, const std::string& text) {
  if (c.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).err)
    return "write failed";
  std::string got;
  uint8_t buf[256];
  while (got.size() < text.size()) {
    auto r = c.Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  return got;
}

}  // namespace torvane::testing
