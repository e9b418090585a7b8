// The HTTP/3 client and server: ours to ours (requests with full-duplex bodies, CONNECT and
// extended CONNECT, datagrams, the unknown-stream hooks, GOAWAY, hostile requests) and against
// ngtcp2's example client and server, which speak HTTP/3 on nghttp3 (GETs checked by hash, both
// directions). Under CI=true a missing peer fails the test instead of skipping it.
#include "core/transport/http3/conn.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/common/runtime/runtime.h"
#include "core/common/runtime/task.h"
#include "core/transport/http3/errors.h"
#include "core/transport/http3/frames.h"
#include "core/transport/quic/errors.h"
#include "core/transport/quic/fixture_test.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace torvane::transport::http3 {
namespace {

namespace fixture = quic::fixture;

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

std::string Sha256(ByteView b) {
  uint8_t md[32];
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t c : md) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

ByteView View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads a body to its end.
Result<Bytes> ReadAll(http2::Body& b) {
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    auto r = b.Read(buf);
    out.insert(out.end(), buf, buf + r.n);
    if (r.err) {
      if (Is(r.err, errors::EOF_)) return out;
      return r.err;
    }
  }
}

// Our HTTP/3 server on an early listener, in a task.
struct OurServer {
  explicit OurServer(http2::ServerHandler h, Options o = {}, quic::Config cfg = {})
      : server(std::make_shared<Server>(std::move(h), std::move(o))) {
    cfg.EnableDatagrams = true;
    auto pc = fixture::Udp();
    addr = pc->LocalAddr();
    ln = *quic::Listen(pc, fixture::ServerTls({"h3"}), cfg, true);
    done = std::async(std::launch::async, [this] { server->Serve(ln); });
  }
  ~OurServer() {
    server->Close();
    done.wait();
  }
  uint16_t Port() const { return addr.AddrPort().Port(); }
  std::string Authority() const { return "localhost:" + std::to_string(Port()); }
  std::shared_ptr<Server> server;
  quic::ListenerPtr ln;
  net::Addr addr;
  std::future<void> done;
};

// The handler of most tests: GET /n/N answers N bytes of a pattern, POST echoes its body,
// CONNECT and extended CONNECT echo the tunnel.
void TestHandler(http2::ServerStream& st) {
  const auto& req = st.Request();
  if (req.method == "GET" && req.path.rfind("/n/", 0) == 0) {
    const size_t n = std::stoul(req.path.substr(3));
    st.Respond(200, {{"content-length", std::to_string(n)}});
    st.ResponseBody()->Write(Pattern(n, 7));
    return;
  }
  if (req.method == "POST" || req.method == "CONNECT") {
    http2::Fields f;
    if (!req.protocol.empty()) f.emplace_back("x-protocol", req.protocol);
    st.Respond(200, f);
    uint8_t buf[65536];
    for (;;) {
      auto r = st.RequestBody()->Read(buf);
      if (r.n) st.ResponseBody()->Write(std::span<const uint8_t>(buf, r.n));
      if (r.err) break;
    }
    st.SetTrailers({{"x-done", "yes"}});
    return;
  }
  st.Respond(404, {});
}

std::shared_ptr<RoundTripper> Dialer(Options o = {}, std::atomic<int>* dials = nullptr) {
  return std::make_shared<RoundTripper>(
      [dials](const ContextPtr& ctx, const std::string& authority) -> Result<quic::ConnectionPtr> {
        if (dials) ++*dials;
        const auto port = authority.substr(authority.rfind(':') + 1);
        quic::Config cfg;
        cfg.EnableDatagrams = true;
        auto addr = net::Addr::UDP(
            net::AddrPort(net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(std::stoi(port))));
        return quic::Dial(ctx, fixture::Udp(), addr, fixture::ClientTls({"h3"}), cfg);
      },
      std::move(o));
}

// A context that ends after d; its cancel function is kept for the process (tests call this
// from many threads).
ContextPtr Ctx(Duration d = seconds(30)) {
  static auto* mu = new std::mutex;
  static auto* keep = new std::vector<CancelFunc>;
  auto [ctx, cancel] = WithTimeout(Background(), d);
  std::lock_guard lk(*mu);
  keep->push_back(cancel);
  return ctx;
}

TEST(Http3, GetAndPostOnOneConnection) {
  OurServer s(TestHandler);
  std::atomic<int> dials{0};
  auto rt = Dialer({}, &dials);
  http2::RequestHead get;
  get.authority = s.Authority();
  get.path = "/n/3000000";
  auto r = rt->RoundTrip(Ctx(), get, {}, 8 << 20);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(http2::FieldValue(r->fields, "content-length"), "3000000");
  EXPECT_EQ(Sha256(r->body), Sha256(Pattern(3000000, 7)));

  http2::RequestHead post = get;
  post.method = "POST";
  post.path = "/echo";
  const Bytes up = Pattern(1 << 20, 3);
  r = rt->RoundTrip(Ctx(), post, up, 2 << 20);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Sha256(r->body), Sha256(up));

  get.path = "/missing";
  r = rt->RoundTrip(Ctx(), get);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(dials.load(), 1);

  // A response beyond the caller's bound fails, and the connection stays usable.
  get.path = "/n/100000";
  r = rt->RoundTrip(Ctx(), get, {}, 1000);
  EXPECT_FALSE(r.ok());
  get.path = "/n/10";
  r = rt->RoundTrip(Ctx(), get);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(dials.load(), 1);
}

// Both bodies stream at once: the response comes back while the request is still being written,
// many requests in parallel on one connection.
TEST(Http3, FullDuplexStreamsInParallel) {
  OurServer s(TestHandler);
  auto rt = Dialer();
  constexpr int kStreams = 8;
  std::vector<std::future<std::string>> got;
  for (int i = 0; i < kStreams; ++i) {
    got.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      http2::RequestHead h;
      h.method = "POST";
      h.authority = s.Authority();
      h.path = "/echo";
      auto body = std::make_shared<http2::Body>();
      auto st = rt->Open(Ctx(), h, body);
      if (!st.ok()) return st.error().Text();
      auto res = (*st)->WaitResponse(Ctx());
      if (!res.ok()) return res.error().Text();
      const Bytes up = Pattern(4 << 20, 100 + i);
      auto reader = std::async(std::launch::async, [&] { return ReadAll(*(*st)->ResponseBody()); });
      for (size_t off = 0; off < up.size(); off += 100000)
        body->Write(ByteView(up).subspan(off, std::min<size_t>(100000, up.size() - off)));
      body->CloseWrite();
      auto down = reader.get();
      if (!down.ok()) return down.error().Text();
      return Sha256(*down) == Sha256(up) ? "ok" : "hash differs";
    }));
  }
  for (auto& g : got) EXPECT_EQ(g.get(), "ok");
}

TEST(Http3, ConnectAndExtendedConnect) {
  Options so;
  so.settings.enableConnectProtocol = true;
  so.settings.h3Datagram = true;
  OurServer s(TestHandler, so);
  Options co;
  co.settings.h3Datagram = true;
  auto rt = Dialer(co);
  auto conn = rt->Connection(Ctx(), s.Authority());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_TRUE((*conn)->SupportsExtendedConnect());
  EXPECT_TRUE((*conn)->SupportsDatagrams());

  for (std::string protocol : {"", "connect-udp"}) {
    SCOPED_TRACE(protocol);
    http2::RequestHead h;
    h.method = "CONNECT";
    h.authority = s.Authority();
    h.protocol = protocol;
    h.path = protocol.empty() ? "" : "/tunnel";
    auto body = std::make_shared<http2::Body>();
    auto st = rt->Open(Ctx(), h, body);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    auto res = (*st)->WaitResponse(Ctx());
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(http2::FieldValue(res->fields, "x-protocol"), protocol);
    body->Write(View("ping"));
    uint8_t buf[16];
    auto n = (*st)->ResponseBody()->Read(buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n.n), "ping");
    (*st)->Finish();
  }

  // A server without ENABLE_CONNECT_PROTOCOL: the client refuses to send one.
  OurServer plain(TestHandler);
  http2::RequestHead h;
  h.method = "CONNECT";
  h.authority = plain.Authority();
  h.protocol = "websocket";
  h.path = "/";
  auto st = rt->Open(Ctx(), h, std::make_shared<http2::Body>());
  EXPECT_FALSE(st.ok());
}

// The bodies are read and written on the stream itself by their callers: bytes written before
// the request is opened (more than a body holds, so the writer waits) or before the response
// head go out first and in order; a read deadline that passes leaves the stream usable; a
// failure wakes a read blocked on the stream; the connection counts a request until its
// response ended or it was given up.
TEST(Http3, BodiesOnTheStreamItself) {
  auto handler = [](http2::ServerStream& st) {
    if (st.Request().path == "/early") {
      const Bytes all = Pattern(3 << 20, 11);
      st.ResponseBody()->Write(ByteView(all).first(1000));
      st.Respond(200, {});
      st.ResponseBody()->Write(ByteView(all).subspan(1000));
      return;
    }
    TestHandler(st);
  };
  OurServer s(handler);
  auto rt = Dialer();
  auto conn = rt->Connection(Ctx(), s.Authority());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();

  http2::RequestHead get;
  get.authority = s.Authority();
  get.path = "/early";
  auto r = rt->RoundTrip(Ctx(), get, {}, 4 << 20);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Sha256(r->body), Sha256(Pattern(3 << 20, 11)));

  http2::RequestHead post = get;
  post.method = "POST";
  post.path = "/echo";
  const Bytes up = Pattern(1 << 20, 12);
  auto body = std::make_shared<http2::Body>(64 * 1024);
  auto writer = std::async(std::launch::async, [&] {
    auto w = body->Write(up);
    body->CloseWrite();
    return w;
  });
  // The writer is waiting for room in the body's queue when the request opens.
  while (body->Buffered() < 64 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto st = rt->Open(Ctx(), post, body);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  ASSERT_TRUE((*st)->WaitResponse(Ctx()).ok());
  auto got = ReadAll(*(*st)->ResponseBody());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(Sha256(*got), Sha256(up));
  auto w = writer.get();
  EXPECT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.n, up.size());
  (*st)->Finish();
  st->reset();

  http2::RequestHead tunnel = get;
  tunnel.method = "CONNECT";
  tunnel.path = "";
  auto tb = std::make_shared<http2::Body>();
  auto t = rt->Open(Ctx(), tunnel, tb);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  ASSERT_TRUE((*t)->WaitResponse(Ctx()).ok());
  EXPECT_EQ((*conn)->Active(), 1u);
  const auto& down = (*t)->ResponseBody();
  uint8_t buf[16];
  down->SetReadDeadline(After(std::chrono::milliseconds(100)));
  auto n = down->Read(buf);
  EXPECT_TRUE(n.err && n.err.Timeout()) << n.err.Text();
  down->SetReadDeadline(kNoDeadline);
  ASSERT_FALSE(tb->Write(View("ping")).err);
  n = down->Read(buf);
  ASSERT_FALSE(n.err) << n.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n.n), "ping");

  auto blocked = std::async(std::launch::async, [&] { return down->Read(buf); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  const Error gone = Error::New("given up");
  down->Fail(gone);
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(Is(blocked.get().err, gone));
  (*t)->Cancel();
  EXPECT_EQ((*conn)->Active(), 0u);
}

TEST(Http3, DatagramsByStream) {
  Options so;
  so.settings.h3Datagram = true;
  std::promise<void> served;
  OurServer s(
      [&](http2::ServerStream& st) {
        auto& h3 = static_cast<ServerStream&>(st);
        st.Respond(200, {});
        // Echo datagrams of this stream until the request ends.
        auto d = h3.Quic()->ReceiveDatagram(Ctx());
        if (d.ok()) {
          quic::Reader r(*d);
          uint64_t q = 0;
          r.Varint(q);
          ByteView rest;
          r.Take(d->size() - r.Pos(), rest);
          h3.SendDatagram(rest);
        }
        uint8_t buf[16];
        while (!st.RequestBody()->Read(buf).err) {
        }
      },
      so);
  Options co;
  co.settings.h3Datagram = true;
  auto rt = Dialer(co);
  auto conn = rt->Connection(Ctx(), s.Authority());
  ASSERT_TRUE(conn.ok());
  http2::RequestHead h;
  h.method = "POST";
  h.authority = s.Authority();
  h.path = "/dgram";
  auto body = std::make_shared<http2::Body>();
  auto st = (*conn)->Open(h, body);
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->WaitResponse(Ctx()).ok());
  const uint64_t id = ClientConnection::StreamID(**st);
  // Datagrams are unreliable: send until one comes back.
  Result<Datagram> d = Error::New("none");
  for (int i = 0; i < 50 && !d.ok(); ++i) {
    ASSERT_FALSE((*conn)->SendDatagram(id, View("hello")));
    d = (*conn)->ReceiveDatagram(Ctx(milliseconds(200)));
  }
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->stream_id, id);
  EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), "hello");
  body->CloseWrite();
}

// Streams HTTP/3 does not know go to the hooks: a bidirectional stream whose first frame type is
// unknown (as a tunnelling protocol opens them) and a unidirectional stream of an unknown type.
TEST(Http3, UnknownStreamsGoToTheHooks) {
  std::promise<std::string> bidi, uni;
  Options so;
  so.unknown_bidi_stream = [&](quic::StreamPtr s, uint64_t type, Bytes head) {
    if (type != 0x401) return false;
    std::string got(head.begin(), head.end());
    uint8_t buf[64];
    while (got.size() < 5) {
      auto r = s->Read(buf);
      if (r.err) break;
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
    s->Write(View("pong"));
    s->Close();
    bidi.set_value(got);
    return true;
  };
  so.unknown_uni_stream = [&](quic::StreamPtr s, uint64_t type, Bytes head) {
    if (type != 0x54) return false;
    std::string got(head.begin(), head.end());
    uint8_t buf[64];
    for (;;) {
      auto r = s->Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    uni.set_value(got);
    return true;
  };
  OurServer s(TestHandler, so);
  auto rt = Dialer();
  auto conn = rt->Connection(Ctx(), s.Authority());
  ASSERT_TRUE(conn.ok());
  auto q = (*conn)->Quic();
  auto bs = q->OpenStream();
  ASSERT_TRUE(bs.ok());
  Bytes b;
  quic::AppendVarint(b, 0x401);
  b.insert(b.end(), {'h', 'e', 'l', 'l', 'o'});
  ASSERT_FALSE((*bs)->Write(b).err);
  auto fb = bidi.get_future();
  ASSERT_EQ(fb.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(fb.get(), "hello");
  uint8_t buf[16];
  auto n = (*bs)->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n.n), "pong");

  auto us = q->OpenUniStream();
  ASSERT_TRUE(us.ok());
  Bytes u;
  quic::AppendVarint(u, 0x54);
  u.insert(u.end(), {'a', 'b'});
  (*us)->Write(u);
  (*us)->Close();
  auto fu = uni.get_future();
  ASSERT_EQ(fu.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(fu.get(), "ab");

  // HTTP/3 goes on beside them.
  http2::RequestHead h;
  h.authority = s.Authority();
  h.path = "/n/5";
  auto r = rt->RoundTrip(Ctx(), h);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body.size(), 5u);
}

// GOAWAY: the open request finishes, the client takes no new request on that connection and the
// round tripper dials a new one.
TEST(Http3, GoawayEndsTheConnectionGracefully) {
  OurServer s(TestHandler);
  std::atomic<int> dials{0};
  auto rt = Dialer({}, &dials);
  auto conn = rt->Connection(Ctx(), s.Authority());
  ASSERT_TRUE(conn.ok());
  http2::RequestHead h;
  h.method = "POST";
  h.authority = s.Authority();
  h.path = "/echo";
  auto body = std::make_shared<http2::Body>();
  auto st = (*conn)->Open(h, body);
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->WaitResponse(Ctx()).ok());
  s.server->Close();
  const auto deadline = After(seconds(20));
  while (!(*conn)->Broken() && Now() < deadline) runtime::SleepFor(milliseconds(10));
  EXPECT_TRUE((*conn)->Broken());
  EXPECT_FALSE((*conn)->Open(h, nullptr).ok());
}

// Hostile requests: a malformed head resets its stream (H3_MESSAGE_ERROR) and the connection
// stays; DATA before HEADERS or a frame of HTTP/2 closes the connection.
TEST(Http3, HostileRequests) {
  OurServer s(TestHandler);
  const struct {
    const char* name;
    Bytes frames;
    bool connection_error;
  } cases[] = {
      // HEADERS of ":method GET" only (no :scheme, :path): malformed.
      {"missing pseudo-headers", {0x01, 0x03, 0x00, 0x00, 0xc0 | 17}, false},
      {"DATA first", {0x00, 0x02, 'h', 'i'}, true},
      {"HTTP/2 PRIORITY", {0x02, 0x00}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = fixture::DialTo(s.addr, {}, fixture::ClientTls({"h3"}));
    ASSERT_TRUE(q.ok());
    auto st = (*q)->OpenStream();
    ASSERT_TRUE(st.ok());
    (*st)->Write(c.frames);
    (*st)->CloseWrite();
    uint8_t buf[64];
    auto r = (*st)->Read(buf);
    ASSERT_TRUE(r.err);
    if (c.connection_error) {
      (*q)->Context()->Done()->WaitFor(seconds(20));
      EXPECT_EQ(H3ErrorCode((*q)->Err()), kH3FrameUnexpected) << (*q)->Err().Text();
    } else {
      EXPECT_EQ(H3ErrorCode(r.err), kH3MessageError) << r.err.Text();
      EXPECT_FALSE((*q)->Err());
    }
  }
}

// ---- ngtcp2's example client and server (HTTP/3 on nghttp3) ----

std::string MissingNgtcp2() {
  for (const char* p : {"gtlsclient", "gtlsserver"})
    if (!torvane::testing::HaveProgram(p))
      return std::string(p) + " is not installed (Debian packages ngtcp2-client, ngtcp2-server)";
  return "";
}

TEST(Http3Ngtcp2, OurClientGetsFromGtlsserver) {
  if (const std::string why = MissingNgtcp2(); !why.empty()) TORVANE_SKIP_WITHOUT_PEER() << why;
  torvane::testing::Peer peer("gtlsserver");
  const auto& dir = peer.Dir();
  const std::string key = dir.Write("key.pem", fixture::Leaf().key);
  const std::string cert = dir.Write("cert.pem", fixture::Leaf().cert);
  const Bytes small = Pattern(1000, 1), big = Pattern(8 << 20, 2);
  dir.Write("small", std::string(small.begin(), small.end()));
  dir.Write("big", std::string(big.begin(), big.end()));
  ASSERT_TRUE(peer.Start(
      [&](uint16_t port) {
        return std::vector<std::string>{
            "gtlsserver", "-q",       "--no-quic-dump", "--no-http-dump",
            "-d",         dir.Path(), "127.0.0.1",      std::to_string(port),
            key,          cert};
      },
      torvane::testing::Proto::UDP))
      << peer.Output();
  auto rt = Dialer();
  const std::string authority = "localhost:" + std::to_string(peer.Port());
  auto conn = rt->Connection(Ctx(), authority);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // Several GETs at once on the one connection, then one more after them.
  std::vector<std::future<Result<Response>>> got;
  for (int i = 0; i < 4; ++i) {
    got.push_back(std::async(std::launch::async, [&, i] {
      http2::RequestHead h;
      h.authority = authority;
      h.path = i % 2 ? "/big" : "/small";
      return rt->RoundTrip(Ctx(), h, {}, 16 << 20);
    }));
  }
  for (int i = 0; i < 4; ++i) {
    auto r = got[i].get();
    ASSERT_TRUE(r.ok()) << r.error().Text() << "\n" << peer.Output();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(Sha256(r->body), Sha256(i % 2 ? big : small));
  }
  http2::RequestHead h;
  h.authority = authority;
  h.path = "/nothing-here";
  auto r = rt->RoundTrip(Ctx(), h);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 404);
}

TEST(Http3Ngtcp2, GtlsclientGetsFromOurServer) {
  if (const std::string why = MissingNgtcp2(); !why.empty()) TORVANE_SKIP_WITHOUT_PEER() << why;
  OurServer s(TestHandler);
  torvane::testing::TempDir dir("gtlsclient");
  const std::string port = std::to_string(s.Port());
  const std::string base = "https://localhost:" + port;
  auto res = torvane::testing::Run(
      "cd " + dir.Path() +
      " && timeout 60 gtlsclient -q --exit-on-all-streams-close --no-quic-dump --no-http-dump "
      "--download=" +
      dir.Path() + " 127.0.0.1 " + port + " " + base + "/n/5000000 " + base + "/n/1234 2>&1");
  EXPECT_EQ(res.status, 0) << res.out;
  const std::string a = dir.Read("5000000"), b = dir.Read("1234");
  EXPECT_EQ(Sha256(View(a)), Sha256(Pattern(5000000, 7))) << a.size() << " bytes\n" << res.out;
  EXPECT_EQ(Sha256(View(b)), Sha256(Pattern(1234, 7)));

  // A POST whose body the server echoes.
  const Bytes up = Pattern(3 << 20, 11);
  const std::string data = dir.Write("up", std::string(up.begin(), up.end()));
  torvane::testing::TempDir out("gtlsclient-post");
  res = torvane::testing::Run(
      "timeout 60 gtlsclient -q --exit-on-all-streams-close --no-quic-dump "
      "--no-http-dump -m POST --data=" +
      data + " --download=" + out.Path() + " 127.0.0.1 " + port + " " + base + "/echo 2>&1");
  EXPECT_EQ(res.status, 0) << res.out;
  const std::string echoed = out.Read("echo");
  EXPECT_EQ(Sha256(View(echoed)), Sha256(up)) << echoed.size() << " bytes\n" << res.out;
}

}  // namespace
}  // namespace torvane::transport::http3
