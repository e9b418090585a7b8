#include "core/transport/websocket/websocket.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/common/net/copy.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/transport/socks5/script_conn_test.h"
#include "core/transport/websocket/ws_server_test.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/peer.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::transport::websocket::websocket_test {
namespace {

using torvane::testing::Bytes;
using torvane::testing::ScriptConn;
using torvane::testing::Text;

using torvane::testing::TcpPair;

// A frame as a server sends it (unmasked).
std::vector<uint8_t> Frame(uint8_t first, std::string_view payload) {
  std::vector<uint8_t> out{first};
  if (payload.size() <= 125) {
    out.push_back(static_cast<uint8_t>(payload.size()));
  } else {
    out.push_back(126);
    out.push_back(static_cast<uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<uint8_t>(payload.size()));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct SentFrame {
  uint8_t first = 0;
  std::string payload;
};
// The client frames in bytes a client wrote (masked).
std::vector<SentFrame> ParseClientFrames(const std::vector<uint8_t>& b) {
  std::vector<SentFrame> out;
  size_t i = 0;
  while (i + 2 <= b.size()) {
    SentFrame f{b[i], {}};
    EXPECT_TRUE(b[i + 1] & 0x80) << "client frames are masked";
    uint64_t len = b[i + 1] & 0x7F;
    i += 2;
    if (len == 126) {
      len = uint64_t{b[i]} << 8 | b[i + 1];
      i += 2;
    } else if (len == 127) {
      len = 0;
      for (int k = 0; k < 8; ++k) len = len << 8 | b[i + k];
      i += 8;
    }
    const uint8_t* key = &b[i];
    i += 4;
    for (uint64_t k = 0; k < len; ++k)
      f.payload.push_back(static_cast<char>(b[i + k] ^ key[k % 4]));
    i += len;
    out.push_back(std::move(f));
  }
  return out;
}

TEST(Websocket, CanonicalHeaderKeys) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"host", "Host"},
               {"sec-websocket-protocol", "Sec-Websocket-Protocol"},
               {"X-FORWARDED-FOR", "X-Forwarded-For"},
               {"user-agent", "User-Agent"}};
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out);
}

TEST(Websocket, FrameHeadersGoIntoTheFrontRoom) {
  struct {
    size_t len;
    size_t header;  // with the mask
  } cases[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
  for (const auto& tc : cases) {
    auto out = std::make_shared<ScriptConn>(std::vector<uint8_t>{});
    WebsocketConn client(out, false);
    std::vector<uint8_t> frame(kFrontHeadroom + tc.len, 0);
    for (size_t i = 0; i < tc.len; ++i) frame[kFrontHeadroom + i] = static_cast<uint8_t>(i * 7);
    auto r = client.WriteBuffer(frame);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.n, tc.len);
    ASSERT_EQ(out->writes, 1);
    EXPECT_EQ(out->out.size(), tc.header + tc.len) << tc.len;
    EXPECT_EQ(out->out[0], 0x82);
    // The server's reader unmasks it to the original bytes.
    WebsocketConn server(std::make_shared<ScriptConn>(out->out), true);
    std::vector<uint8_t> got(tc.len);
    if (tc.len) {
      ASSERT_FALSE(net::ReadFull(server, got).err);
      for (size_t i = 0; i < tc.len; ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(i * 7));
    }
  }
  // The plain write masks a copy: the caller's bytes stay as they were.
  auto out = std::make_shared<ScriptConn>(std::vector<uint8_t>{});
  WebsocketConn client(out, false);
  std::string text = "unchanged";
  std::vector<uint8_t> bytes(text.begin(), text.end());
  ASSERT_FALSE(client.Write(bytes).err);
  EXPECT_EQ(Text(bytes), text);
  EXPECT_EQ(ParseClientFrames(out->out).at(0).payload, text);
  // A zero-length write sends nothing.
  ASSERT_FALSE(client.Write({}).err);
  EXPECT_EQ(out->writes, 1);
}

TEST(Websocket, ReadsAcrossControlFramesAndFragments) {
  auto in = Concat({Frame(0x02, "ab"),       // binary, not final
                    Frame(0x89, "p1"),       // ping between the fragments
                    Frame(0x80, "cd"),       // final continuation
                    Frame(0x82, ""),         // empty message: a read of 0 bytes
                    Frame(0x80, "stray"),    // continuation outside a message: dropped
                    Frame(0x8A, "unasked"),  // pong: ignored
                    Frame(0x81, "text"),     // text frames carry bytes too
                    Frame(0x88,
                          "\x0f\xa1"
                          "bye")});  // close 4001 "bye"
  auto stream = std::make_shared<ScriptConn>(in);
  WebsocketConn c(stream, false);
  std::string got;
  std::vector<uint8_t> buf(64);
  int zero_reads = 0;
  Error err;
  for (int i = 0; i < 20 && !err; ++i) {
    auto r = c.Read(buf);
    got.append(reinterpret_cast<char*>(buf.data()), r.n);
    if (r.n == 0 && !r.err) ++zero_reads;
    err = r.err;
  }
  EXPECT_EQ(got, "abcdtext");
  EXPECT_EQ(zero_reads, 1);
  EXPECT_EQ(err.Text(), "websocket: close 4001: bye");
  EXPECT_EQ(c.Read(buf).err.Text(), "websocket: close 4001: bye");
  auto sent = ParseClientFrames(stream->out);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, 0x8A);  // the pong, same payload
  EXPECT_EQ(sent[0].payload, "p1");
  EXPECT_EQ(sent[1].first, 0x88);  // the close answer carries the peer's code
  EXPECT_EQ(sent[1].payload, "\x0f\xa1");
  // Nothing goes out after the close frame, and Close sends no second one.
  EXPECT_TRUE(c.Write(Bytes("late")).err);
  c.Close();
  EXPECT_EQ(ParseClientFrames(stream->out).size(), 2u);
}

TEST(Websocket, HostileFrames) {
  std::vector<uint8_t> huge{0x82, 127, 0x40, 0, 0, 0, 0, 0, 0, 0, 'x'};  // 2^62 announced
  struct {
    const char* name;
    std::vector<uint8_t> in;
    std::string read;
    std::string err;
    std::string close_sent;  // the status code of the close frame we send
  } cases[] = {
      // A clean close ends the peer's side only: ours answers when it ends (below).
      {"normal close", Frame(0x88, "\x03\xe8"), "", "EOF", "-"},
      {"close without status", Frame(0x88, ""), "", "EOF", "-"},
      {"long control frame", Frame(0x89, std::string(126, 'p')), "",
       "websocket error: invalid control frame", "\x03\xea"},
      {"fragmented ping", Frame(0x09, "p"), "", "websocket error: invalid control frame",
       "\x03\xea"},
      {"reserved bits", Frame(0xC2, "x"), "", "websocket error: reserved bits set", "\x03\xea"},
      {"bad close code", Frame(0x88, "\x03\xed"), "", "websocket error: invalid close code 1005",
       "\x03\xea"},
      {"close reason not UTF-8", Frame(0x88, "\x03\xe8\xff"), "",
       "websocket error: invalid UTF-8 in close reason", "\x03\xea"},
      {"unknown opcode", Frame(0x83, "x"), "", "websocket error: unknown data opcode", "\x03\xea"},
      {"huge length, short stream", huge, "x", "unexpected EOF", "-"},
      {"cut header", {0x82}, "", "unexpected EOF", "-"},
  };
  for (const auto& tc : cases) {
    auto stream = std::make_shared<ScriptConn>(tc.in);
    WebsocketConn c(stream, false);
    std::string got;
    std::vector<uint8_t> buf(64);
    Error err;
    for (int i = 0; i < 5 && !err; ++i) {
      auto r = c.Read(buf);
      got.append(reinterpret_cast<char*>(buf.data()), r.n);
      err = r.err;
    }
    EXPECT_EQ(got, tc.read) << tc.name;
    EXPECT_EQ(err.Text(), tc.err) << tc.name;
    auto sent = ParseClientFrames(stream->out);
    if (tc.close_sent == "-") {
      EXPECT_TRUE(sent.empty()) << tc.name;
    } else {
      ASSERT_EQ(sent.size(), 1u) << tc.name;
      EXPECT_EQ(sent[0].first, 0x88) << tc.name;
      EXPECT_EQ(sent[0].payload.substr(0, 2), tc.close_sent) << tc.name;
    }
  }
}

// One frame as a client sent it, read off the raw stream and unmasked; first byte 0 when the
// stream ended or failed first.
SentFrame ReadClientFrame(net::Conn& raw) {
  uint8_t head[14];
  if (net::ReadFull(raw, std::span(head, 2)).err) return {};
  uint64_t len = head[1] & 0x7F;
  const size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (net::ReadFull(raw, std::span(head + 2, ext + 4)).err) return {};
  std::vector<uint8_t> frame(head, head + 2 + ext + 4);
  if (ext) {
    len = 0;
    for (size_t i = 0; i < ext; ++i) len = len << 8 | head[2 + i];
  }
  frame.resize(frame.size() + len);
  if (net::ReadFull(raw, std::span(frame).subspan(2 + ext + 4)).err) return {};
  return ParseClientFrames(frame).at(0);
}

// Ending our sending (as the relay does when one direction is done) sends the close frame after
// the last data frame, never a raw end of the stream under the framing, and only once the peer
// has sent nothing for a while: a peer that still sends keeps it waiting, and its data still
// reads. The peer's close then ends our reading.
TEST(Websocket, HalfCloseIsACloseFrameOnceThePeerIsQuiet) {
  auto [a, raw] = TcpPair();
  ASSERT_TRUE(a && raw);
  auto ws = std::make_shared<WebsocketConn>(a, false);
  ASSERT_FALSE(ws->Write(Bytes("last")).err);
  ASSERT_FALSE(net::CloseWrite(ws));
  EXPECT_EQ(ws->Write(Bytes("late")).err.Text(), "io: read/write on closed pipe");
  raw->SetReadDeadline(After(std::chrono::seconds(10)));
  EXPECT_EQ(ReadClientFrame(*raw).payload, "last");
  // The peer sends for longer than the quiet time, with gaps shorter than it.
  const auto gap = kQuietBeforeClose / 3;
  std::vector<uint8_t> buf(64);
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(raw->Write(Frame(0x82, "more")).err);
    auto r = ws->Read(buf);
    EXPECT_EQ(Text(std::span(buf.data(), r.n)), "more");
    // Nothing arrives from our side meanwhile.
    raw->SetReadDeadline(After(gap));
    uint8_t b;
    auto early = raw->Read(std::span(&b, 1));
    ASSERT_TRUE(early.err.Timeout()) << "sent while the peer was sending: " << early.err.Text();
  }
  const auto quiet_from = Now();
  raw->SetReadDeadline(After(std::chrono::seconds(20)));
  const SentFrame close = ReadClientFrame(*raw);
  EXPECT_EQ(close.first, 0x88);
  EXPECT_EQ(close.payload, "\x03\xe8");
  // The quiet time counts from the peer's last frame reaching us, a little before our last
  // read of it returned and well before the wait above ended: a tenth of a second of slack.
  EXPECT_GE(Now() - quiet_from, kQuietBeforeClose - gap - std::chrono::milliseconds(100));
  // The stream below is still open: nothing but the close frame came.
  raw->SetReadDeadline(After(std::chrono::milliseconds(300)));
  uint8_t b;
  EXPECT_TRUE(raw->Read(std::span(&b, 1)).err.Timeout());
  ASSERT_FALSE(raw->Write(Frame(0x82, "tail")).err);
  ASSERT_FALSE(raw->Write(Frame(0x88, "\x03\xe8")).err);
  ws->SetReadDeadline(After(std::chrono::seconds(5)));
  auto r = ws->Read(buf);
  EXPECT_EQ(Text(std::span(buf.data(), r.n)), "tail");
  EXPECT_TRUE(Is(ws->Read(buf).err, errors::EOF_));
  ws->Close();
  raw->Close();
}

// The peer's clean close ends its side only: our data still goes out after it, and our own end
// then sends the close frame at once (the peer has nothing more to send).
TEST(Websocket, PeerCloseEndsItsSideOnly) {
  auto [a, raw] = TcpPair();
  ASSERT_TRUE(a && raw);
  auto ws = std::make_shared<WebsocketConn>(a, false);
  ASSERT_FALSE(raw->Write(Concat({Frame(0x82, "bye"), Frame(0x88, "\x03\xe8")})).err);
  std::vector<uint8_t> buf(64);
  ws->SetReadDeadline(After(std::chrono::seconds(5)));
  auto r = ws->Read(buf);
  EXPECT_EQ(Text(std::span(buf.data(), r.n)), "bye");
  EXPECT_TRUE(Is(ws->Read(buf).err, errors::EOF_));
  const std::string answer(100000, 'a');
  ASSERT_FALSE(ws->Write(Bytes(answer)).err);
  const auto ended = Now();
  ASSERT_FALSE(net::CloseWrite(ws));
  raw->SetReadDeadline(After(std::chrono::seconds(10)));
  std::string got;
  SentFrame f;
  while ((f = ReadClientFrame(*raw)).first == 0x82) got += f.payload;
  EXPECT_EQ(got, answer);
  EXPECT_EQ(f.first, 0x88);
  EXPECT_EQ(f.payload, "\x03\xe8");
  EXPECT_LT(Now() - ended, kQuietBeforeClose);
  ws->Close();
  raw->Close();
}

// A loopback server that answers each upgrade with AcceptUpgrade, records the request head,
// and echoes what it reads.
struct EchoUpgradeServer {
  EchoUpgradeServer()
      : server([this](net::ConnPtr c) {
          std::string head;
          auto ws = testing::AcceptUpgrade(c, &head);
          {
            std::lock_guard lock(mu);
            heads.push_back(head);
          }
          if (!ws) return;
          uint8_t buf[4096];
          for (;;) {
            auto r = ws->Read(buf);
            if (r.n && ws->Write(std::span(buf, r.n)).err) break;
            if (r.err) break;
          }
          ws->Close();
        }) {}
  std::string Head(size_t i) {
    std::lock_guard lock(mu);
    return i < heads.size() ? heads[i] : "";
  }
  std::mutex mu;
  std::vector<std::string> heads;
  torvane::testing::Server server;
};

WebsocketConfig Config(uint16_t port, std::string path) {
  WebsocketConfig c;
  c.Host = "127.0.0.1";
  c.Port = std::to_string(port);
  c.Path = std::move(path);
  return c;
}

std::string RequestLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

TEST(Websocket, EarlyDataFromThePath) {
  EchoUpgradeServer srv;
  struct {
    std::string path;
    std::string header_name;
    int max = 0;
    bool early;  // the handshake waits for the first write
    std::string request_line;
    std::string protocol_header;
    std::string echoed;  // the test server takes early data from Sec-WebSocket-Protocol only
  } cases[] = {
      {"/ws?ed=2048", "", 0, true, "GET /ws HTTP/1.1", "aGVsbG8gd29ybGQ", "hello world"},
      {"/ws?ed=5", "", 0, true, "GET /ws HTTP/1.1", "aGVsbG8", "hello world"},
      {"/ws?ed=abc", "", 0, false, "GET /ws?ed=abc HTTP/1.1", "", "hello world"},
      {"/ws?ed=0", "", 0, false, "GET /ws HTTP/1.1", "", "hello world"},
      {"/ws?b=2&ed=8&a=1", "", 0, true, "GET /ws?a=1&b=2 HTTP/1.1", "aGVsbG8gd28", "hello world"},
      {"/ws", "", 5, true, "GET /wsaGVsbG8 HTTP/1.1", "", " world"},
      {"ws", "X-Early", 5, true, "GET /ws HTTP/1.1", "", " world"},
  };
  size_t n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto cfg = Config(srv.server.Port(), tc.path);
    cfg.MaxEarlyData = tc.max;
    cfg.EarlyDataHeaderName = tc.header_name;
    auto raw = torvane::testing::Connect(srv.server.Port());
    auto c = StreamWebsocketConn(Background(), raw, cfg);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_EQ((*c)->NeedHandshake().value_or(false), tc.early);
    auto w = (*c)->Write(Bytes("hello world"));
    ASSERT_FALSE(w.err) << w.err.Text();
    EXPECT_EQ(w.n, 11u);
    std::vector<uint8_t> buf(tc.echoed.size());
    (*c)->SetReadDeadline(After(std::chrono::seconds(5)));
    ASSERT_FALSE(net::ReadFull(**c, buf).err);
    EXPECT_EQ(Text(buf), tc.echoed);  // early part and rest, in order
    const std::string head = srv.Head(n++);
    EXPECT_EQ(RequestLine(head), tc.request_line);
    EXPECT_EQ(testing::HeaderValue(head, "Sec-WebSocket-Protocol"), tc.protocol_header);
    if (!tc.header_name.empty()) EXPECT_EQ(testing::HeaderValue(head, "X-Early"), "aGVsbG8");
    EXPECT_EQ(testing::HeaderValue(head, "Host"), "127.0.0.1");
    (*c)->Close();
  }
}

TEST(Websocket, EarlyDataConnectionBeforeTheFirstWrite) {
  auto [a, b] = TcpPair();
  auto cfg = Config(1, "/ws?ed=16");
  auto c = StreamWebsocketConn(Background(), a, cfg);
  ASSERT_TRUE(c.ok());
  // A deadline in the past ends a waiting read.
  (*c)->SetReadDeadline(After(std::chrono::milliseconds(-1)));
  std::vector<uint8_t> buf(8);
  EXPECT_TRUE(Is((*c)->Read(buf).err, errors::Timeout));
  (*c)->SetReadDeadline(kNoDeadline);
  // A read waits for the first write; Close wakes it with the closed-pipe error.
  auto reader = std::async(std::launch::async, [&] { return (*c)->Read(buf); });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  (*c)->Close();
  auto r = reader.get();
  EXPECT_EQ(r.err.Text(), "io: read/write on closed pipe");
  EXPECT_EQ((*c)->Write(Bytes("x")).err.Text(), "io: read/write on closed pipe");
  b->Close();
}

TEST(Websocket, HandshakeFailures) {
  auto answer = [](std::string reply) {
    return [reply](net::ConnPtr c) {
      torvane::testing::ReadUntil(*c, "\r\n\r\n");
      c->Write(Bytes(reply));
      torvane::testing::ReadAll(*c, std::chrono::milliseconds(200));
      c->Close();
    };
  };
  struct {
    const char* name;
    std::string reply;
    std::string err;  // empty: accepted
  } cases[] = {
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "unexpected status: 200 OK"},
      {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", "unexpected status: 403 Forbidden"},
      {"no upgrade header", "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n\r\n",
       "unexpected status: 101 Switching Protocols"},
      {"wrong accept",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: UPGRADE\r\nUpgrade: WebSocket\r\n"
       "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       "unexpected Sec-Websocket-Accept"},
      {"short accept",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Accept: abc\r\n\r\n",
       "unexpected Sec-Websocket-Accept length: 3"},
      {"garbage", "SSH-2.0-nope\r\n\r\n", "malformed HTTP response \"SSH-2.0-nope\""},
  };
  for (const auto& tc : cases) {
    torvane::testing::Server srv(answer(tc.reply));
    auto c = StreamWebsocketConn(Background(), torvane::testing::Connect(srv.Port()),
                                 Config(srv.Port(), "/"));
    ASSERT_FALSE(c.ok()) << tc.name;
    EXPECT_EQ(c.error().Text(), tc.err) << tc.name;
  }

  // A line break in a header value or the Host is refused before anything is sent.
  std::atomic<int> heard{0};
  torvane::testing::Server quiet([&](net::ConnPtr c) {
    heard += static_cast<int>(torvane::testing::ReadAll(*c, std::chrono::milliseconds(300)).size());
    c->Close();
  });
  for (auto bad : {std::pair<std::string, std::string>{"X-Test", "a\r\nInjected: yes"},
                   {"Host", "example.com\r\nInjected: yes"},
                   {"Bad Name", "v"}}) {
    auto cfg = Config(quiet.Port(), "/");
    cfg.Headers[bad.first] = {bad.second};
    auto raw = torvane::testing::Connect(quiet.Port());
    auto c = StreamWebsocketConn(Background(), raw, cfg);
    EXPECT_FALSE(c.ok()) << bad.first;
    raw->Close();
  }
  EXPECT_EQ(heard.load(), 0);
}

// The plain HTTP upgrade: no key, no framing after the 101 answer; with fast open the client
// writes at once and its first read checks the answer.
TEST(Websocket, HttpUpgradeVariant) {
  auto serve = [](std::string status) {
    return [status](net::ConnPtr c) {
      // With fast open the client's bytes may come in the same read as the request head.
      std::string pending;
      std::string head = torvane::testing::ReadUntil(*c, "\r\n\r\n", pending);
      const bool keyless = testing::HeaderValue(head, "Sec-WebSocket-Key").empty();
      c->Write(Bytes("HTTP/1.1 " + status +
                     "\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n" +
                     (keyless ? "keyless;" : "keyed;") + pending));
      uint8_t buf[256];
      for (;;) {
        auto r = c->Read(buf);
        if (r.n && c->Write(std::span(buf, r.n)).err) break;
        if (r.err) break;
      }
      c->Close();
    };
  };
  torvane::testing::Server ok(serve("101 Switching Protocols"));
  torvane::testing::Server refused(serve("403 Forbidden"));
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast);
    auto cfg = Config(ok.Port(), "/up");
    cfg.V2rayHttpUpgrade = true;
    cfg.V2rayHttpUpgradeFastOpen = fast;
    auto c = StreamWebsocketConn(Background(), torvane::testing::Connect(ok.Port()), cfg);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ASSERT_FALSE((*c)->Write(Bytes("raw bytes")).err);
    std::vector<uint8_t> buf(17);
    (*c)->SetReadDeadline(After(std::chrono::seconds(5)));
    ASSERT_FALSE(net::ReadFull(**c, buf).err);
    EXPECT_EQ(Text(buf), "keyless;raw bytes");  // unframed both ways
    (*c)->Close();

    cfg.Port = std::to_string(refused.Port());
    c = StreamWebsocketConn(Background(), torvane::testing::Connect(refused.Port()), cfg);
    if (!fast) {
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error().Text(), "unexpected status: 403 Forbidden");
      continue;
    }
    ASSERT_TRUE(c.ok());
    uint8_t one[1];
    EXPECT_EQ((*c)->Read(one).err.Text(), "unexpected status: 403 Forbidden");
    EXPECT_EQ((*c)->Read(one).err.Text(), "unexpected status: 403 Forbidden");
    (*c)->Close();
  }
}

// python3-websockets as the server: echo, ping, fragmented messages, close codes, early data.
constexpr const char* kPythonServer = R"PY(
import asyncio, base64, sys, websockets

async def handler(ws, path):
    if path.startswith("/echo"):
        ed = ws.request_headers.get("Sec-WebSocket-Protocol")
        if ed:
            await ws.send(b"early:" + base64.urlsafe_b64decode(ed + "=" * (-len(ed) % 4)) + b";")
        async for m in ws:
            await ws.send(m)
    elif path == "/ping":
        waiter = await ws.ping(b"are you there")
        await asyncio.wait_for(waiter, 5)
        await ws.send(b"pong seen")
        await ws.wait_closed()
    elif path == "/fragments":
        await ws.send([b"frag-one ", b"frag-two ", b"frag-three"])
        await ws.wait_closed()
    elif path.startswith("/close/"):
        await ws.close(int(path.split("/")[2]), "bye")
    elif path == "/watch":
        await ws.wait_closed()
        print("closed", ws.close_code, flush=True)

async def main():
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[1]), max_size=None,
                                compression=None, ping_interval=None):
        await asyncio.Future()

asyncio.run(main())
)PY";

bool HavePythonWebsockets() {
  return torvane::testing::HaveProgram("/usr/bin/python3") &&
         std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") == 0;
}

TEST(Websocket, AgainstPythonWebsockets) {
  if (!HavePythonWebsockets()) TORVANE_SKIP_WITHOUT_PEER() << "python3-websockets is not installed";
  torvane::testing::Peer peer("python-websockets");
  ASSERT_TRUE(peer.Start([&](uint16_t port) {
    return std::vector<std::string>{
        "/usr/bin/python3", peer.Dir().Write("server.py", kPythonServer), std::to_string(port)};
  })) << peer.Output();
  auto dial = [&](std::string path) {
    auto c = StreamWebsocketConn(Background(), torvane::testing::Connect(peer.Port()),
                                 Config(peer.Port(), std::move(path)));
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (c.ok()) (*c)->SetReadDeadline(After(std::chrono::seconds(10)));
    return c.ok() ? *c : nullptr;
  };
  auto read_n = [](net::Conn& c, size_t n) {
    std::vector<uint8_t> buf(n);
    auto r = net::ReadFull(c, buf);
    EXPECT_FALSE(r.err) << r.err.Text();
    return Text(std::span(buf.data(), r.n));
  };

  {  // echo: small, large and many writes
    auto c = dial("/echo");
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Write(Bytes("hello python")).err);
    EXPECT_EQ(read_n(*c, 12), "hello python");
    std::string big(3 << 20, 'w');
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
    auto writer = std::async(std::launch::async, [&] { return c->Write(Bytes(big)); });
    EXPECT_EQ(read_n(*c, big.size()), big);
    EXPECT_FALSE(writer.get().err);
    c->Close();
  }
  {  // early data in Sec-WebSocket-Protocol reaches the server with the handshake
    auto c = dial("/echo?ed=64");
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Write(Bytes("first bytes")).err);
    EXPECT_EQ(read_n(*c, 18), "early:first bytes;");
    ASSERT_FALSE(c->Write(Bytes("then more")).err);
    EXPECT_EQ(read_n(*c, 9), "then more");
    c->Close();
  }
  {  // a ping is answered while the read waits for data
    auto c = dial("/ping");
    ASSERT_TRUE(c);
    EXPECT_EQ(read_n(*c, 9), "pong seen");
    c->Close();
  }
  {  // a fragmented message reads as one stream of bytes
    auto c = dial("/fragments");
    ASSERT_TRUE(c);
    EXPECT_EQ(read_n(*c, 28), "frag-one frag-two frag-three");
    c->Close();
  }
  for (auto [code, want] : {std::pair<int, std::string>{1000, "EOF"},
                            {1001, "websocket: close 1001: bye"},
                            {4001, "websocket: close 4001: bye"}}) {
    auto c = dial("/close/" + std::to_string(code));
    ASSERT_TRUE(c);
    uint8_t buf[16];
    EXPECT_EQ(c->Read(buf).err.Text(), want) << code;
    c->Close();
  }
  {  // our close is status 1000
    auto c = dial("/watch");
    ASSERT_TRUE(c);
    c->Close();
    EXPECT_TRUE(torvane::testing::Eventually([&] {
      return peer.Output().find("closed 1000") != std::string::npos;
    })) << peer.Output();
  }
}

}  // namespace
}  // namespace torvane::transport::websocket::websocket_test
