#include "core/transport/websocket/websocket_server.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/common/http/server/server.h"
#include "core/common/net/readfull.h"
#include "core/common/net/websocket.h"
#include "core/transport/websocket/websocket.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/peer.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::transport::websocket::websocket_server_test {
namespace {

using torvane::testing::Bytes;
using torvane::testing::Text;

// The carrier's server end on a loopback port: every request is upgraded and what the stream
// reads is echoed back; the request heads are kept.
struct EchoServer {
  EchoServer()
      : http([this](httpserver::Request& req, httpserver::ResponseWriter& w) {
          {
            std::lock_guard lock(mu);
            heads.push_back(req.target);
          }
          // Under /ws a longer path carries early data behind it.
          std::string rest = req.path.rfind("/ws", 0) == 0 ? req.path.substr(3) : "";
          auto ws = StreamUpgradedWebsocketConn(w, req, rest);
          if (!ws.ok()) return;
          uint8_t buf[8192];
          for (;;) {
            auto r = (*ws)->Read(buf);
            if (r.n && (*ws)->Write(std::span(buf, r.n)).err) break;
            if (r.err) break;
          }
          (*ws)->Close();
        }),
        tcp([this](net::ConnPtr c) { http.ServeConn(c); }) {}
  std::mutex mu;
  std::vector<std::string> heads;
  httpserver::Server http;
  torvane::testing::Server tcp;  // closes its connections first
};

WebsocketConfig Config(uint16_t port, std::string path) {
  WebsocketConfig c;
  c.Host = "127.0.0.1";
  c.Port = std::to_string(port);
  c.Path = std::move(path);
  return c;
}

std::string ReadN(net::Conn& c, size_t n) {
  std::vector<uint8_t> buf(n);
  c.SetReadDeadline(After(std::chrono::seconds(10)));
  auto r = net::ReadFull(c, buf);
  EXPECT_FALSE(r.err) << r.err.Text();
  return Text(std::span(buf.data(), r.n));
}

TEST(WebsocketServer, PlainUpgradeIsTheCaseSensitiveKeylessForm) {
  struct {
    std::vector<std::pair<std::string, std::string>> headers;
    bool plain;
  } cases[] = {
      {{{"Upgrade", "websocket"}}, true},
      {{{"Upgrade", "WebSocket"}}, false},
      {{{"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}, false},
      {{{"Upgrade", "websocket"}, {"sec-websocket-key", ""}}, false},
      {{}, false},
  };
  for (const auto& tc : cases) {
    httpserver::Request r;
    for (const auto& [k, v] : tc.headers) r.header.Add(k, v);
    EXPECT_EQ(IsV2rayHttpUpdate(r), tc.plain) << (tc.headers.empty() ? "" : tc.headers[0].second);
  }
}

TEST(WebsocketServer, EarlyDataInEitherAlphabet) {
  // "early?>" holds bytes whose Base64 differs between the two alphabets.
  const std::string want = "early?>~";
  struct {
    std::string text;
    std::optional<std::string> got;
  } cases[] = {
      {"ZWFybHk/Pn4=", want},                                  // standard, padded
      {"ZWFybHk_Pn4", want},                                   // URL alphabet, unpadded
      {"ZWFybHk_Pn4=", want},                                  // URL alphabet, padded
      {"ZWFybHk/Pn4", want},                                   // standard, unpadded
      {"", std::string()},           {"ZWFyb", std::nullopt},  // a lone final digit
      {"ZWFy bHk", std::nullopt},                              // a blank
      {"ZWFy\r\nbHk", std::nullopt},                           // line breaks are not Base64 here
      {"ZW*y", std::nullopt},
  };
  for (const auto& tc : cases) {
    auto got = DecodeEarlyData(tc.text);
    ASSERT_EQ(got.has_value(), tc.got.has_value()) << tc.text;
    if (got) EXPECT_EQ(Text(*got), *tc.got) << tc.text;
  }
}

// Our client to our server: plain, early data in the header (a first write longer than the
// limit), early data in the path, and the HTTP-upgrade variant with and without fast open.
TEST(WebsocketServer, OurClientToOurServer) {
  EchoServer s;
  struct {
    std::string name;
    std::string path;
    int max_early = 0;  // with no header name: the early data goes into the path
    bool plain = false, fast = false;
  } cases[] = {
      {"framed", "/ws"},
      {"early data in the header", "/ws?ed=2048"},
      {"early data in the path", "/ws", 16},
      {"HTTP upgrade", "/up", 0, true},
      {"HTTP upgrade, fast open", "/up", 0, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = Config(s.tcp.Port(), tc.path);
    cfg.MaxEarlyData = tc.max_early;
    cfg.V2rayHttpUpgrade = tc.plain;
    cfg.V2rayHttpUpgradeFastOpen = tc.fast;
    auto c = StreamWebsocketConn(Background(), torvane::testing::Connect(s.tcp.Port()), cfg);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    std::string first(3000, 'f');
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 26);
    auto w = (*c)->Write(Bytes(first));
    ASSERT_FALSE(w.err) << w.err.Text();
    EXPECT_EQ(w.n, first.size());
    EXPECT_EQ(ReadN(**c, first.size()), first);
    std::string big(1 << 20, 'b');
    auto writer = std::async(std::launch::async, [&] { return (*c)->Write(Bytes(big)).err; });
    EXPECT_EQ(ReadN(**c, big.size()), big);
    EXPECT_FALSE(writer.get());
    (*c)->Close();
  }
  std::lock_guard lock(s.mu);
  ASSERT_EQ(s.heads.size(), 5u);
  EXPECT_EQ(s.heads[1], "/ws");  // "ed" is taken out of the query
  EXPECT_EQ(s.heads[2].substr(0, 3), "/ws");
  EXPECT_GT(s.heads[2].size(), 3u);  // the early data follows the path directly
}

// Early data put ahead of bytes the server read behind the request head: the stream keeps
// its order, and the keyless form gets no accept header.
TEST(WebsocketServer, EarlyDataComesBeforeBufferedBytes) {
  EchoServer s;
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "HTTP upgrade" : "WebSocket");
    auto c = torvane::testing::Connect(s.tcp.Port());
    std::string request =
        "GET /x HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Protocol: Zmlyc3Q7\r\n";
    if (!plain) request += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    request += "\r\n";
    // Bytes right behind the head, in the same write.
    std::vector<uint8_t> then{'t', 'h', 'e', 'n'};
    if (!plain) {
      std::vector<uint8_t> frame{0x82, 0x84, 1, 2, 3, 4};
      for (size_t i = 0; i < then.size(); ++i) frame.push_back(then[i] ^ (i % 4 + 1));
      then = frame;
    }
    std::vector<uint8_t> out(request.begin(), request.end());
    out.insert(out.end(), then.begin(), then.end());
    ASSERT_FALSE(c->Write(out).err);
    std::string pending;
    std::string head = torvane::testing::ReadUntil(*c, "\r\n\r\n", pending);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 101");
    EXPECT_EQ(head.find("Sec-Websocket-Accept") != std::string::npos, !plain) << head;
    if (!plain)
      EXPECT_NE(head.find(net::GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ==")),
                std::string::npos);
    std::string echoed = pending;
    c->SetReadDeadline(After(std::chrono::seconds(5)));
    while (echoed.size() < (plain ? 10u : 14u)) {
      uint8_t buf[64];
      auto r = c->Read(buf);
      if (r.n == 0) break;
      echoed.append(reinterpret_cast<char*>(buf), r.n);
    }
    // The echo of "first;" then "then", in frames on the WebSocket form.
    if (plain) {
      EXPECT_EQ(echoed, "first;then");
    } else {
      EXPECT_NE(echoed.find("first;"), std::string::npos);
      EXPECT_LT(echoed.find("first;"), echoed.find("then"));
    }
    c->Close();
  }
}

// A hostile client: unmasked frames, oversized control frames and an absurd announced length
// end the stream with a close 1002 (or simply wait for bytes that never come); nothing is
// allocated by an announced length.
TEST(WebsocketServer, HostileFrames) {
  EchoServer s;
  auto masked = [](uint8_t first, uint8_t len_code, std::vector<uint8_t> ext) {
    std::vector<uint8_t> f{first, static_cast<uint8_t>(0x80 | len_code)};
    f.insert(f.end(), ext.begin(), ext.end());
    f.insert(f.end(), {0, 0, 0, 0});
    return f;
  };
  struct {
    std::string name;
    std::vector<uint8_t> frame;
    std::string close;  // the close status sent back, "" for none
  } cases[] = {
      {"unmasked binary frame", {0x82, 0x03, 'a', 'b', 'c'}, "\x03\xea"},
      {"unmasked ping", {0x89, 0x00}, "\x03\xea"},
      {"ping of 126 bytes", masked(0x89, 126, {0, 126}), "\x03\xea"},
      {"reserved bits", masked(0xB2, 1, {}), "\x03\xea"},
      {"2^63 announced", masked(0x82, 127, {0x80, 0, 0, 0, 0, 0, 0, 0}), "\x03\xea"},
      {"2^62 announced, 3 bytes sent", masked(0x82, 127, {0x40, 0, 0, 0, 0, 0, 0, 0}), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = torvane::testing::Connect(s.tcp.Port());
    ASSERT_FALSE(c->Write(Bytes("GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"))
                     .err);
    std::string pending;
    torvane::testing::ReadUntil(*c, "\r\n\r\n", pending);
    std::vector<uint8_t> frame = tc.frame;
    if (tc.name.find("3 bytes") != std::string::npos) frame.insert(frame.end(), {'x', 'y', 'z'});
    ASSERT_FALSE(c->Write(frame).err);
    if (tc.close.empty()) {
      // The server reads the bytes as they come: the echo of the three, then nothing more.
      std::string got = pending;
      c->SetReadDeadline(After(std::chrono::seconds(5)));
      while (got.size() < 5) {
        uint8_t buf[16];
        auto r = c->Read(buf);
        if (r.n == 0) break;
        got.append(reinterpret_cast<char*>(buf), r.n);
      }
      EXPECT_EQ(got, std::string("\x82\x03xyz"));
    } else {
      std::string answer = pending + torvane::testing::ReadAll(*c);
      ASSERT_GE(answer.size(), 4u);
      EXPECT_EQ(static_cast<uint8_t>(answer[0]), 0x88);
      EXPECT_EQ(answer.substr(2, 2), tc.close);
    }
    c->Close();
  }
}

// python3-websockets as the client of the raw server: binary and text messages, fragments, an
// empty message, a ping, a large message, early data in the subprotocol header, and the close
// handshake (our answer carries the client's code).
constexpr const char* kPythonClient = R"PY(
import asyncio, os, sys, websockets

async def exchange(ws, send, want_len):
    await ws.send(send)
    got = b""
    while len(got) < want_len:
        m = await asyncio.wait_for(ws.recv(), 10)
        got += m if isinstance(m, bytes) else m.encode()
    return got

async def main():
    url = "ws://127.0.0.1:%s/ws" % sys.argv[1]
    async with websockets.connect(url, max_size=None, compression=None, ping_interval=None) as ws:
        print("binary", await exchange(ws, b"hello", 5) == b"hello")
        print("text", await exchange(ws, "text msg", 8) == b"text msg")
        print("fragments", await exchange(ws, [b"frag1 ", b"frag2 ", b"frag3"], 17) == b"frag1 frag2 frag3")
        await ws.send(b"")
        print("after empty", await exchange(ws, b"after", 5) == b"after")
        waiter = await ws.ping(b"are you there")
        await asyncio.wait_for(waiter, 5)
        print("pong", True)
        big = os.urandom(3 << 20)
        print("large", await exchange(ws, big, len(big)) == big)
        await ws.close(4000, "done")
        print("close code", ws.close_code)
    # The standard alphabet with padding, as a header of its own.
    async with websockets.connect(url, extra_headers={"Sec-WebSocket-Protocol": "ZWFybHkgYnl0ZXM="},
                                  compression=None) as ws:
        got = await asyncio.wait_for(ws.recv(), 10)
        print("early", got == b"early bytes")
        print("after early", await exchange(ws, b"more", 4) == b"more")

asyncio.run(main())
)PY";

TEST(WebsocketServer, PythonWebsocketsClient) {
  if (!torvane::testing::HaveProgram("/usr/bin/python3") ||
      std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
    TORVANE_SKIP_WITHOUT_PEER() << "python3-websockets is not installed";
  EchoServer s;
  torvane::testing::TempDir dir;
  const std::string script = dir.Write("client.py", kPythonClient);
  const std::string out = dir.Path() + "/out";
  const std::string cmd = "timeout 60 /usr/bin/python3 " + script + " " +
                          std::to_string(s.tcp.Port()) + " >" + out + " 2>&1";
  auto ran = std::async(std::launch::async, [&] { return std::system(cmd.c_str()); });
  EXPECT_EQ(ran.get(), 0);
  const std::string text = dir.Read("out");
  for (const char* line :
       {"binary True", "text True", "fragments True", "after empty True", "pong True", "large True",
        "close code 4000", "early True", "after early True"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

}  // namespace
}  // namespace torvane::transport::websocket::websocket_server_test
