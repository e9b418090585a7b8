// WebSocket over HTTP/2 at the servers' front: extended CONNECT with ":protocol" "websocket" on
// the WebSocket path, in the clear and over TLS, early data, a Trojan server behind it, and
// hostile extended CONNECT requests (wrong protocol, a front that never allowed them, streams
// past the limit).
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <future>
#include <map>

#include "core/common/http2/session.h"
#include "core/common/http2/stream_conn.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/testpki_test.h"
#include "core/component/tls/tls_client.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/httpfront/echo_front_test.h"
#include "core/listener/httpfront/httpfront.h"
#include "core/listener/trojan/trojan.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/trojan/trojan.h"
#include "core/transport/websocket/websocket.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/echo.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/tasks_at_exit.h"
#include "testing/temp_dir.h"

namespace torvane::listener::httpfront::h2_websocket_test {
namespace {

using echo_front_test::Serving;
using echo_front_test::WithLeaf;

using torvane::testing::Bytes;

using echo_front_test::EchoFront;
using echo_front_test::ExpectEcho;
using echo_front_test::Leaf;
using echo_front_test::Listening;

// TCP to port, then TLS with the given ALPN offer when alpn is not empty; the negotiated
// protocol goes to *chosen.
Result<net::ConnPtr> Dial(uint16_t port, const std::vector<std::string>& alpn,
                          std::string* chosen = nullptr) {
  // With an empty alpn list the plain TCP connection goes back as it is, and so does a failed
  // dial; *chosen is left untouched in both cases.
  auto tcp = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  if (!tcp.ok() || alpn.empty()) return tcp;
  tls::TLSClientOptions o;
  o.ServerName = "localhost";
  // Verification is off, so the front's test certificate need not chain to a root that this client
  // trusts.
  o.InsecureSkipVerify = true;
  o.NextProtos = alpn;
  auto cfg = tls::NewTLSClientConfig(o);
  if (!cfg.ok()) return cfg.error();
  auto c = tls::TLSClientHandshake(Background(), *tcp, *cfg);
  if (c.ok() && chosen) *chosen = tls::NegotiatedProtocol(**c);
  return c;
}

// The client's end of an extended CONNECT: the stream's bodies, owning the connection.
class TunnelEnd final : public net::Conn {
 public:
  // Reads come from the response body and writes go into up, the request body. The parameters are
  // moved from in the first initialisers, so conn_ is built from the members stream_ and session_
  // instead.
  TunnelEnd(http2::ClientConnectionPtr session, http2::ClientStreamPtr stream,
            std::shared_ptr<http2::Body> up)
      : session_(std::move(session)),
        stream_(std::move(stream)),
        conn_(stream_->ResponseBody(), std::move(up), session_->LocalAddr(),
              session_->RemoteAddr()) {}
  // Close() reaches just conn_. The HTTP/2 session is closed here, when the last reference to this
  // object goes, so whoever holds the WebSocket on top also keeps the session open.
  ~TunnelEnd() override { session_->Close(); }
  net::IoResult Read(std::span<uint8_t> p) override { return conn_.Read(p); }
  net::IoResult Write(std::span<const uint8_t> p) override { return conn_.Write(p); }
  Error Close() override { return conn_.Close(); }
  net::Addr LocalAddr() const override { return conn_.LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_.RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_.SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_.SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_.SetWriteDeadline(t); }

 private:
  // The order of these members matters: conn_ is built from stream_ and session_, so it comes
  // after them, and it is destroyed first, while both still exist.
  http2::ClientConnectionPtr session_;
  http2::ClientStreamPtr stream_;
  http2::StreamConn conn_;
};

// ws stays null for any status other than 200, so a caller checks status before it dereferences
// ws.
struct Opened {
  int status = 0;
  net::ConnPtr ws;  // the client side of the WebSocket on a 200
};

// Sends one extended CONNECT on conn and waits for the answer.
Result<Opened> OpenWebsocket(net::ConnPtr conn, const std::string& path,
                             const std::string& protocol = "websocket",
                             const std::string& early = "") {
  // Each call wraps its connection in a new session and opens a single stream on it, so a test
  // dials again for every request it wants to make.
  auto session = http2::NewClientConnection(std::move(conn));
  if (!session.ok()) return session.error();
  http2::RequestHead head;
  head.method = "CONNECT";
  head.authority = "front.test";
  head.path = path;
  head.protocol = protocol;
  // WebSocket over HTTP/2 has no Sec-WebSocket-Key and Accept exchange, so the version is the one
  // handshake field sent here, plus early data when there is some.
  head.fields = {{"sec-websocket-version", "13"}};
  if (!early.empty()) head.fields.emplace_back("sec-websocket-protocol", early);
  // The body is shared: the session sends whatever is put into it, and after a 200 TunnelEnd
  // writes the WebSocket frames into the same object. It is left open, so the request does not end
  // with its head.
  auto up = std::make_shared<http2::Body>();
  auto stream = (*session)->Open(head, up);
  if (!stream.ok()) return stream.error();
  // Ten seconds bound the wait, so a front that gives no answer fails the test instead of hanging
  // it. The context is cancelled before the result is looked at, which covers the error return
  // below as well.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  auto res = (*stream)->WaitResponse(ctx);
  cancel();
  if (!res.ok()) {
    (*session)->Close();
    // A stream reset by the front comes out here as an error rather than as a status;
    // RefusedRequests relies on that for its cases with status 0.
    return res.error();
  }
  // A 200 hands the session to TunnelEnd, which closes it when it is destroyed. Any other status
  // leaves the session without such an owner, so it is closed at once. The false given to
  // WebsocketConn marks the client's end; ServeWebsocketOverH2 passes true for the server's.
  Opened out{res->status, nullptr};
  if (res->status == 200)
    out.ws = std::make_shared<transport::websocket::WebsocketConn>(
        std::make_shared<TunnelEnd>(*session, *stream, up), false);
  else
    (*session)->Close();
  return out;
}

// Reads n bytes under a deadline of ten seconds and then clears it, so that later reads on the
// same connection are not cut short. A short read is reported with EXPECT, since ASSERT cannot be
// used in a function that returns a value; the bytes that did not arrive stay zero in the result.
std::string ReadExactly(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  c.SetReadDeadline(After(std::chrono::seconds(10)));
  auto r = net::ReadFull(c, {reinterpret_cast<uint8_t*>(out.data()), n});
  EXPECT_FALSE(r.err) << r.err.Text();
  c.SetReadDeadline(kNoDeadline);
  return out;
}

TEST(H2Websocket, EchoOnEveryFront) {
  struct Case {
    const char* name;
    bool tls;
    std::string ws, grpc;
    std::string path;
  };
  // The query in "/ws?ed=2048" is cut off before the path is matched, so it has to reach the same
  // route as "/ws". A pattern that ends in '/' takes every path below it, which is why
  // "/tunnel/a/b" matches "/tunnel/".
  const std::vector<Case> cases = {
      {"ws only, clear", false, "/ws", "", "/ws"},
      {"ws only, tls", true, "/ws", "", "/ws?ed=2048"},
      {"ws and grpc, clear", false, "/ws", "GunService", "/ws"},
      {"ws and grpc, tls", true, "/ws", "GunService", "/ws"},
      {"subtree", true, "/tunnel/", "", "/tunnel/a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoFront front(c.tls, c.ws, c.grpc);
    std::string chosen;
    auto conn = Dial(front.Port(),
                     c.tls ? std::vector<std::string>{"h2"} : std::vector<std::string>{}, &chosen);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    // In the clear there is no ALPN to check: the front recognises HTTP/2 by the client's preface
    // alone.
    if (c.tls) EXPECT_EQ(chosen, "h2");
    auto opened = OpenWebsocket(*conn, c.path);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    ASSERT_EQ(opened->status, 200);
    ExpectEcho(*opened->ws);
    // A second exchange on the same WebSocket, this time of size 1, shows that the tunnel outlives
    // the first one.
    ExpectEcho(*opened->ws, 1);
    EXPECT_FALSE(opened->ws->Close());
  }
}

TEST(H2Websocket, EarlyDataInHeaderOrPath) {
  EchoFront front(false, "/ws");
  struct Case {
    const char* name;
    std::string path, header;
  };
  // "hello early" in the URL alphabet without padding, and in the standard one with it.
  const std::vector<Case> cases = {
      {"header, url alphabet", "/ws", "aGVsbG8gZWFybHk"},
      {"header, standard alphabet", "/ws", "aGVsbG8gZWFybHk="},
      {"path", "/wsaGVsbG8gZWFybHk", ""},
  };
  // "hello early" has 11 bytes, three groups of 3 and a rest of 2, so its base64 form is 15
  // characters plus one '='. In the path case those 15 characters follow "/ws" directly, and
  // EarlyDataInPath splits them off again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial(front.Port(), {});
    ASSERT_TRUE(conn.ok());
    auto opened = OpenWebsocket(*conn, c.path, "websocket", c.header);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    ASSERT_EQ(opened->status, 200);
    // Nothing has been written to the WebSocket yet, so these 11 bytes can only be the echo of
    // what came with the request head.
    EXPECT_EQ(ReadExactly(*opened->ws, 11), "hello early");
    // Ordinary frames have to work after the early bytes, with none of those bytes repeated or
    // lost in between.
    ExpectEcho(*opened->ws, 1000);
    opened->ws->Close();
  }
}

TEST(H2Websocket, Http11ClientsKeepUpgrading) {
  // A client that offers both protocols to a WebSocket-only front gets HTTP/1.1, as before.
  EchoFront front(true, "/ws");
  std::string chosen;
  auto conn = Dial(front.Port(), {"h2", "http/1.1"}, &chosen);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // The client names "h2" first and still gets "http/1.1", because Front::NextProtos puts
  // "http/1.1" first for a front that has just a WebSocket path.
  EXPECT_EQ(chosen, "http/1.1");
  transport::websocket::WebsocketConfig cfg;
  cfg.Host = "localhost";
  cfg.Port = std::to_string(front.Port());
  cfg.Path = "/ws";
  // The upgrade runs on the TLS connection dialled above, so it uses the protocol negotiated
  // there.
  auto ws = transport::websocket::StreamWebsocketConn(Background(), *conn, cfg);
  ASSERT_TRUE(ws.ok()) << ws.error().Text();
  ExpectEcho(**ws);
  (*ws)->Close();
}

TEST(H2Websocket, RefusedRequests) {
  EchoFront ws_front(false, "/ws");
  EchoFront grpc_front(false, "", "GunService");
  struct Case {
    const char* name;
    uint16_t port;
    std::string path, protocol;
    int status;  // 0: the stream is reset
  };
  // The protocol is checked before the path, hence 501 for "chat" although "/ws" is a good path.
  // "%zz" is not a valid escape, so unescaping fails and the request ends as a 404, like an
  // unknown path.
  const std::vector<Case> cases = {
      {"another protocol", ws_front.Port(), "/ws", "chat", 501},
      {"another path", ws_front.Port(), "/other", "websocket", 404},
      {"a bad escape in the path", ws_front.Port(), "/ws%zz", "websocket", 404},
      // The gRPC-only front never allowed extended CONNECT: the request is malformed.
      {"a front without the setting", grpc_front.Port(), "/ws", "websocket", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial(c.port, {});
    ASSERT_TRUE(conn.ok());
    auto opened = OpenWebsocket(*conn, c.path, c.protocol);
    // Here the failure must be a reset of the stream. The text is checked too, so that a lost
    // connection or a timeout does not pass for the expected refusal.
    if (c.status == 0) {
      ASSERT_FALSE(opened.ok());
      EXPECT_NE(opened.error().Text().find("stream reset"), std::string::npos)
          << opened.error().Text();
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(opened->status, c.status);
  }
  // The front still serves a good request afterwards.
  auto conn = Dial(ws_front.Port(), {});
  ASSERT_TRUE(conn.ok());
  auto opened = OpenWebsocket(*conn, "/ws");
  ASSERT_TRUE(opened.ok() && opened->status == 200);
  ExpectEcho(*opened->ws, 1000);
  opened->ws->Close();
}

// A client that ignores the server's stream limit: it sends its settings and 150 extended
// CONNECT requests at once, before it has read anything. The front serves 100 and refuses the
// rest; the connection itself stays usable.
TEST(H2Websocket, StreamsPastTheLimitAreRefused) {
  EchoFront front(false, "/ws");
  auto conn = torvane::testing::Connect(front.Port());
  ASSERT_TRUE(conn);
  // The callbacks fill this through the user pointer given to the session: the :status of each
  // answered stream and the error code of each closed one, both by stream id. It has to outlive
  // the session s.
  struct State {
    std::map<int32_t, int> status;
    std::map<int32_t, uint32_t> closed;
  } st;
  nghttp2_session_callbacks* cb = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&cb), 0);
  nghttp2_session_callbacks_set_on_header_callback(
      cb,
      [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
         const uint8_t* value, size_t valuelen, uint8_t, void* user) -> int {
        // The callback runs once for every header field, and the other fields are of no interest
        // here. The value is not a C string, so it is copied by its length before it is parsed.
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
          static_cast<State*>(user)->status[f->hd.stream_id] =
              std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cb, [](nghttp2_session*, int32_t id, uint32_t code, void* user) -> int {
        static_cast<State*>(user)->closed[id] = code;
        return 0;
      });
  // The library would hold back requests past 100 until the server's settings arrive.
  nghttp2_option* opt = nullptr;
  ASSERT_EQ(nghttp2_option_new(&opt), 0);
  // 1000 lies well above the 150 requests, so the library lets them all out. The value holds until
  // the server's own limit arrives, which is why everything is flushed before the first read.
  nghttp2_option_set_peer_max_concurrent_streams(opt, 1000);
  nghttp2_session* s = nullptr;
  ASSERT_EQ(nghttp2_session_client_new2(&s, cb, &st, opt), 0);
  // The session has taken over the options and copied the callbacks by now, so both objects can be
  // freed while it is still in use.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0);
  // nghttp2_nv wants pointers to non-const bytes, hence the casts. Without a no-copy flag the
  // library copies names and values and does not write through these pointers.
  auto nv = [](const char* n, const char* v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v)), strlen(n), strlen(v),
                      NGHTTP2_NV_FLAG_NONE};
  };
  // An extended CONNECT carries :scheme and :path, which a plain CONNECT must leave out.
  const nghttp2_nv head[] = {nv(":method", "CONNECT"), nv(":scheme", "http"),
                             nv(":authority", "front.test"), nv(":path", "/ws"),
                             nv(":protocol", "websocket")};
  constexpr int kStreams = 150;
  nghttp2_data_provider open_body{};
  open_body.read_callback = [](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                               nghttp2_data_source*, void*) -> ssize_t {
    // The callback is not resumed later, so no request body ends and each accepted stream goes on
    // holding its place under the server's limit.
    return NGHTTP2_ERR_DEFERRED;  // the tunnels stay open
  };
  // Submitting only queues the requests. Client streams have odd ids, so these 150 run from 1 to
  // 299.
  for (int i = 0; i < kStreams; ++i)
    ASSERT_GT(nghttp2_submit_request(s, nullptr, head, std::size(head), &open_body, nullptr), 0);
  // Writes out all that the session has queued. The data pointer is valid only until the next call
  // into the session, so each piece is written at once; zero (nothing left) and a negative error
  // both end the loop.
  auto flush = [&] {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(s, &data);
      if (n <= 0) return;
      ASSERT_FALSE(conn->Write({data, static_cast<size_t>(n)}).err);
    }
  };
  flush();
  // Counts a stream as served when it got a 200 and is still open, and as refused when it was
  // closed with REFUSED_STREAM. A stream closed for another reason is in neither count, so the sum
  // stays below 150 and the final check fails.
  auto answered = [&] {
    int ok = 0, refused = 0;
    for (auto& [id, code] : st.closed)
      if (code == NGHTTP2_REFUSED_STREAM) ++refused;
    for (auto& [id, status] : st.status)
      if (status == 200 && st.closed.count(id) == 0) ++ok;
    return std::pair(ok, refused);
  };
  // The deadline is one point in time for the whole loop, not renewed by each read, so a front
  // that leaves streams unanswered stops the test after 20 seconds.
  conn->SetReadDeadline(After(std::chrono::seconds(20)));
  while (answered().first + answered().second < kStreams) {
    uint8_t buf[16384];
    net::IoResult r = conn->Read(buf);
    // A read can return bytes together with an error, so the bytes are processed before r.err ends
    // the loop. The flush that follows sends what the library queued in reply, such as the
    // acknowledgement of the server's settings.
    if (r.n > 0) ASSERT_GE(nghttp2_session_mem_recv(s, buf, r.n), 0);
    flush();
    if (r.err) break;
  }
  // The split must be exact: 100 open tunnels and 50 refusals. Serving more would mean that the
  // limit is not enforced, serving fewer that good streams were lost.
  EXPECT_EQ(answered(), std::pair(100, kStreams - 100));
  nghttp2_session_del(s);
  conn->Close();
}

// python3-h2 as the client: it waits for the front's settings to allow extended CONNECT, opens
// the WebSocket on the path, sends masked binary messages and a ping, and reads the echo, the
// pong and, after its close frame, the front's close frame. It prints OK when all matched.
constexpr const char* kH2Client = R"PY(
import os, socket, ssl, struct, sys
import h2.config, h2.connection, h2.events, h2.settings
port, path, tls = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "tls"
s = socket.create_connection(("127.0.0.1", port), timeout=20)
if tls:
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    s = ctx.wrap_socket(s, server_hostname="localhost")
    assert s.selected_alpn_protocol() == "h2", s.selected_alpn_protocol()
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
c.initiate_connection()
s.sendall(c.data_to_send())
got, status, ended = bytearray(), None, False
def pump():
    global status, ended
    data = s.recv(65536)
    if not data:
        sys.exit("connection closed")
    events = c.receive_data(data)
    for e in events:
        if isinstance(e, h2.events.ResponseReceived):
            status = dict(e.headers)[b":status"]
        elif isinstance(e, h2.events.DataReceived):
            got.extend(e.data)
            c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        elif isinstance(e, h2.events.StreamEnded):
            ended = True
    s.sendall(c.data_to_send())
    return events
allowed = None
while allowed is None:
    for e in pump():
        if isinstance(e, h2.events.RemoteSettingsChanged):
            v = e.changed_settings.get(h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL)
            allowed = bool(v and v.new_value == 1)
if not allowed:
    sys.exit("extended CONNECT not allowed")
sid = c.get_next_available_stream_id()
c.send_headers(sid, [(":method", "CONNECT"), (":protocol", "websocket"),
                     (":scheme", "https" if tls else "http"), (":path", path),
                     (":authority", "localhost"), ("sec-websocket-version", "13")])
s.sendall(c.data_to_send())
while status is None:
    pump()
if status != b"200":
    sys.exit("status %s" % status)
def frame(opcode, payload):
    key, n = os.urandom(4), len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))
def parse(buf):
    out, i = [], 0
    while i + 2 <= len(buf):
        op, n, j = buf[i] & 0x0F, buf[i + 1] & 0x7F, i + 2
        if n == 126:
            n, j = struct.unpack(">H", buf[j:j + 2])[0], j + 2
        elif n == 127:
            n, j = struct.unpack(">Q", buf[j:j + 8])[0], j + 8
        if j + n > len(buf):
            break
        out.append((op, bytes(buf[j:j + n])))
        i = j + n
    return out
def send(data):
    # WebSocket frames do not follow HTTP/2 frame bounds: a message spans DATA frames.
    for i in range(0, len(data), 16384):
        c.send_data(sid, data[i:i + 16384])
    s.sendall(c.data_to_send())
msgs = [b"hello", bytes(range(256)) * 2, b"z" * 40000]
send(b"".join(frame(2, m) for m in msgs) + frame(9, b"are you there"))
want = b"".join(msgs)
def data_of(frames):
    return b"".join(p for op, p in frames if op in (0, 1, 2))
while len(data_of(parse(got))) < len(want) or not any(op == 10 for op, _ in parse(got)):
    pump()
frames = parse(got)
assert data_of(frames) == want, "echo mismatch"
assert (10, b"are you there") in frames, "no pong"
send(frame(8, struct.pack(">H", 1000)))
while not any(op == 8 for op, _ in parse(got)) and not ended:
    pump()
close = [p for op, p in parse(got) if op == 8]
assert close and close[0][:2] == struct.pack(">H", 1000), "no close 1000"
print("OK")
)PY";

TEST(H2Websocket, FromPythonH2) {
  // The command fails when either the interpreter or the module is missing, and both cases skip
  // the test.
  if (std::system("/usr/bin/python3 -c 'import h2' 2>/dev/null") != 0)
    TORVANE_SKIP_WITHOUT_PEER() << "python3-h2 is not installed";
  torvane::testing::TempDir dir;
  const std::string script = dir.Write("client.py", kH2Client);
  struct Case {
    bool tls;
    std::string grpc;
  };
  // The front is tried in the clear, over TLS, and over TLS with a gRPC service beside the
  // WebSocket path, where the request has to pass the gRPC handler first.
  for (const Case& c : {Case{false, ""}, Case{true, ""}, Case{true, "GunService"}}) {
    SCOPED_TRACE(std::string(c.tls ? "tls" : "clear") + (c.grpc.empty() ? "" : " beside grpc"));
    EchoFront front(c.tls, "/ws", c.grpc);
    // Error output is merged into the output, so an assertion or exit message of the script shows
    // up in the failed comparison below. Comparing the whole output with "OK\n" also makes a check
    // of the exit code unnecessary.
    auto r =
        torvane::testing::Run("/usr/bin/python3 " + script + " " + std::to_string(front.Port()) +
                              " /ws " + (c.tls ? "tls" : "clear") + " 2>&1");
    EXPECT_EQ(r.out, "OK\n");
  }
}

// Our Trojan server with a WebSocket path, reached over TLS by a WebSocket over HTTP/2 that
// carries the Trojan header: the stream reaches its target with the user's name.
TEST(H2Websocket, TrojanServerBehindIt) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  // The server knows a single user, alice, and "/tj" as its WebSocket path. The tunnel is shared
  // with the test, which reads from it afterwards what the server passed on.
  auto server = trojan::New(
      WithLeaf(Serving<config::TrojanServer>({{"alice", "alice-pass"}}, "/tj")), tunnel);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto conn = Dial((*server)->AddrList().front().AddrPort().Port(), {"h2"});
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto opened = OpenWebsocket(*conn, "/tj");
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  ASSERT_EQ(opened->status, 200);
  // The Trojan header travels inside the WebSocket as its first data: a key derived from the
  // password, the TCP command and the echo server's address as the target.
  ASSERT_FALSE(transport::trojan::WriteHeader(*opened->ws, transport::trojan::Key("alice-pass"),
                                              transport::trojan::kCommandTCP,
                                              transport::socks5::ParseAddr(echo.Address())));
  // An echo can come back only if the server accepted the header and connected the stream to the
  // target named in it.
  ExpectEcho(*opened->ws);
  opened->ws->Close();
  auto records = tunnel->WaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  // The client sent just the key, so the name in the record shows that the server traced the key
  // back to its user.
  EXPECT_EQ(records.front().InUser, "alice");
  EXPECT_FALSE((*server)->Close());
}

}  // namespace
}  // namespace torvane::listener::httpfront::h2_websocket_test
