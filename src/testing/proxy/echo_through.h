#pragma once
// For tests of a client adapter against a server: a stream and datagrams through the adapter
// to the loopback echo servers of the test-support library come back whole.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/context.h"
#include "core/constant/adapters.h"
#include "core/transport/socks5/socks5.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/proxy/target.h"
#include "testing/server.h"
#include "testing/udp_echo.h"

namespace torvane::testing {

// A stream through `client` to the echo server at `address`: n bytes (byte i is i * step)
// written while they are read back within `limit`; the stream is closed after.
inline void ExpectTcpEchoThrough(constant::ProxyConnector& client, std::string_view address,
                                 size_t n, uint8_t step,
                                 Duration limit = std::chrono::seconds(10)) {
  auto c = client.DialContext(Background(), Target(address));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * step);
  auto sent = std::async(std::launch::async, [&] { return (*c)->Write(data).err; });
  std::vector<uint8_t> got(n);
  (*c)->SetReadDeadline(After(limit));
  EXPECT_FALSE(net::ReadFull(**c, got).err);
  EXPECT_FALSE(sent.get());
  EXPECT_TRUE(got == data);
  (*c)->Close();
}

// One packet session through `client` toward the UDP echo: each text, sent in turn, comes back
// (from the echo's own address when `check_from`) within `limit` all told. The session is
// returned open for more checks; null (with the failure recorded) when a step failed.
inline net::PacketConnPtr UdpEchoThrough(constant::ProxyConnector& client, const UdpEcho& udp,
                                         const std::vector<std::string>& texts,
                                         bool check_from = true,
                                         Duration limit = std::chrono::seconds(5)) {
  auto pc = client.ListenPacketContext(Background(),
                                       Target(udp.Address().String(), constant::NetWork::UDP));
  if (!pc.ok()) {
    ADD_FAILURE() << pc.error().Text();
    return nullptr;
  }
  (*pc)->SetReadDeadline(After(limit));
  std::vector<uint8_t> buf(4096);
  for (const std::string& text : texts) {
    if (auto w = (*pc)->WriteTo(Bytes(text), net::Addr::UDP(udp.Address())); w.err) {
      ADD_FAILURE() << w.err.Text() << " writing a datagram of " << text.size();
      return nullptr;
    }
    net::Addr from;
    auto r = (*pc)->ReadFrom(buf, from);
    if (r.err) {
      ADD_FAILURE() << r.err.Text() << " for a datagram of " << text.size();
      return nullptr;
    }
    EXPECT_EQ(Text(std::span(buf.data(), r.n)), text);
    if (check_from) EXPECT_EQ(from.AddrPort(), udp.Address());
  }
  return *pc;
}

// The same, closing the session after.
inline void ExpectUdpEchoThrough(constant::ProxyConnector& client, const UdpEcho& udp,
                                 const std::vector<std::string>& texts, bool check_from = true,
                                 Duration limit = std::chrono::seconds(5)) {
  if (auto pc = UdpEchoThrough(client, udp, texts, check_from, limit)) pc->Close();
}

// Texts of n bytes each, the letter 'a' + n % 26 repeated, for the sizes given.
inline std::vector<std::string> Datagrams(std::initializer_list<size_t> sizes) {
  std::vector<std::string> out;
  for (size_t n : sizes) out.emplace_back(n, static_cast<char>('a' + n % 26));
  return out;
}

// A GET through `client` to a local HTTP server that answers 70,000 bytes and closes, read to
// the end as curl would: the status line and the whole body arrive.
inline void ExpectHttpFetchThrough(constant::ProxyConnector& client) {
  const std::string body(70000, 'h');
  Server http([&](net::ConnPtr c) {
    ReadUntil(*c, "\r\n\r\n");
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
    c->Write(Bytes(answer));
    c->Close();
  });
  auto c = client.DialContext(Background(), Target(http.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->Write(Bytes("GET / HTTP/1.1\r\nHost: local\r\n\r\n")).err);
  const std::string got = ReadAll(**c);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, body.size());
  (*c)->Close();
}

// A stream through `client`, whose credential the server refuses, to the echo server at
// `address`: what it writes gets nothing back; within 5 s the stream ends with no bytes and an
// error other than the time-out.
inline void ExpectRefusedThrough(constant::ProxyConnector& client, std::string_view address) {
  auto c = client.DialContext(Background(), Target(address));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  (*c)->Write(Bytes("hello"));
  uint8_t b[16];
  (*c)->SetReadDeadline(After(std::chrono::seconds(5)));
  auto r = (*c)->Read(b);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err && !r.err.Timeout()) << r.err.Text();
}

// Through a local SOCKS5 port (a peer's client side) to the echo server at `address`: n bytes
// of `fill` come back whole within `limit`; the stream is closed after.
inline void ExpectEchoViaSocks5(uint16_t socks_port, std::string_view address, size_t n, char fill,
                                Duration limit = std::chrono::seconds(10)) {
  auto c = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(socks_port));
  ASSERT_TRUE(c.ok());
  (*c)->SetDeadline(After(limit));
  auto target = transport::socks5::ParseAddr(std::string(address));
  ASSERT_TRUE(
      transport::socks5::ClientHandshake(**c, target, transport::socks5::kCmdConnect, nullptr)
          .ok());
  std::string text(n, fill);
  auto sent = std::async(std::launch::async, [&] { return (*c)->Write(Bytes(text)).err; });
  std::vector<uint8_t> got(text.size());
  EXPECT_FALSE(net::ReadFull(**c, got).err);
  EXPECT_FALSE(sent.get());
  EXPECT_EQ(Text(got), text);
  (*c)->Close();
}

}  // namespace torvane::testing
