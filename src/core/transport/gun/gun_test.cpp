#include "core/transport/gun/gun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/component/tls/testpki_test.h"
#include "testing/bytes.h"
#include "testing/echo.h"
#include "testing/peer.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::transport::gun::gun_test {
namespace {

using torvane::testing::Bytes;

std::vector<uint8_t> Drain(http2::Body& body) {
  std::vector<uint8_t> out(1 << 16);
  auto t = body.TryRead(out);
  out.resize(t.n);
  return out;
}

std::vector<uint8_t> Hex(std::initializer_list<int> bytes) {
  std::vector<uint8_t> out;
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// A Conn whose read side is a body the test fills and whose write side the test drains.
struct Loose {
  std::shared_ptr<http2::Body> out = std::make_shared<http2::Body>();
  std::shared_ptr<http2::Body> in = std::make_shared<http2::Body>();
  std::shared_ptr<Conn> conn = std::make_shared<Conn>(
      out,
      [in = in](Conn&) {
        return Result<Conn::Opened>(Conn::Opened{in, nullptr});
      },
      nullptr);
};

TEST(GunPath, ServiceNames) {
  EXPECT_EQ(ServiceNameToPath(""), "/GunService/Tun");
  EXPECT_EQ(ServiceNameToPath("abc"), "/abc/Tun");
  EXPECT_EQ(ServiceNameToPath("/custom/path"), "/custom/path");
}

// The 300-byte and the empty write, byte for byte, by both write forms.
TEST(GunFrame, WritesByteForByte) {
  Loose l;
  const std::vector<uint8_t> data(300, 'x');
  ASSERT_EQ(l.conn->Write(data).n, 300u);
  std::vector<uint8_t> want = Hex({0x00, 0x00, 0x00, 0x01, 0x2F, 0x0A, 0xAC, 0x02});
  want.insert(want.end(), data.begin(), data.end());
  EXPECT_EQ(Drain(*l.out), want);

  std::vector<uint8_t> framed(kFrontHeadroom + data.size(), 'x');
  ASSERT_EQ(l.conn->WriteBuffer(framed).n, 300u);
  EXPECT_EQ(Drain(*l.out), want);

  auto w = l.conn->Write({});
  EXPECT_EQ(w.n, 0u);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(Drain(*l.out), Hex({0x00, 0x00, 0x00, 0x00, 0x02, 0x0A, 0x00}));
  EXPECT_EQ(EncodeMessage({}), Hex({0x00, 0x00, 0x00, 0x00, 0x02, 0x0A, 0x00}));
}

// Messages come out in pieces of the reader's size, never merged, and empty ones are skipped.
TEST(GunFrame, ReadsMessagesApart) {
  Loose l;
  for (std::string m : {"hello", "", "world!"}) l.in->Push(EncodeMessage(Bytes(m)));
  l.in->CloseWrite();
  std::vector<std::string> got;
  uint8_t buf[3];
  for (;;) {
    auto r = l.conn->Read(buf);
    if (r.err) {
      EXPECT_TRUE(Is(r.err, errors::EOF_)) << r.err.Text();
      break;
    }
    got.emplace_back(reinterpret_cast<char*>(buf), r.n);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"hel", "lo", "wor", "ld!"}));

  Loose big;
  for (std::string m : {"hello", "world!"}) big.in->Push(EncodeMessage(Bytes(m)));
  uint8_t large[64];
  EXPECT_EQ(big.conn->Read(large).n, 5u);
  EXPECT_EQ(big.conn->Read(large).n, 6u);
}

// What a hostile peer may send: overlong and truncated varints, a cut prefix, a prefix whose
// length field lies, and an announced length far beyond what follows (read as it comes, with
// nothing allocated for it).
TEST(GunFrame, HostileMessages) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    std::string data;  // what reads return before the end
    const char* end;   // the error text that ends the reading
  };
  std::vector<uint8_t> overlong = Hex({0, 0, 0, 0, 12, 0x0A});
  overlong.insert(overlong.end(), 10, 0xFF);
  overlong.push_back(0x01);
  std::vector<uint8_t> huge = Hex({0, 0, 0, 0, 7, 0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20});
  for (char c : std::string("abc")) huge.push_back(static_cast<uint8_t>(c));
  const std::vector<Case> cases = {
      {"overlong varint", overlong, "", "invalid length"},
      {"tenth varint byte over one",
       Hex({0, 0, 0, 0, 11, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), "",
       "invalid length"},
      {"varint cut by the end", Hex({0, 0, 0, 0, 3, 0x0A, 0x80}), "", "EOF"},
      {"prefix cut by the end", Hex({0, 0, 0}), "", "EOF"},
      {"length field lies", Hex({1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0x02, 'o', 'k'}), "ok", "EOF"},
      {"announced length beyond the data", huge, "abc", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loose l;
    l.in->Push(c.wire);
    l.in->CloseWrite();
    std::string got;
    uint8_t buf[32];
    Error end;
    for (;;) {
      auto r = l.conn->Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) {
        end = r.err;
        break;
      }
    }
    EXPECT_EQ(got, c.data);
    EXPECT_EQ(end.Text(), c.end);
    // A bad length stays: the stream cannot be resynchronised.
    if (std::string(c.end) == "invalid length") EXPECT_EQ(l.conn->Read(buf).err.Text(), c.end);
  }
}

TEST(GunFrame, ReadUVarint) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint64_t value;
    bool ok;
  } cases[] = {
      {Hex({0x00}), 0, true},
      {Hex({0xAC, 0x02}), 300, true},
      {Hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), UINT64_MAX, true},
      {Hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), 0, false},
      {Hex({0x80, 0x80}), 0, false},  // runs out
  };
  for (const auto& c : cases) {
    size_t i = 0;
    auto v = ReadUVarint([&]() -> Result<uint8_t> {
      if (i == c.bytes.size()) return errors::EOF_;
      return c.bytes[i++];
    });
    EXPECT_EQ(v.ok(), c.ok);
    if (c.ok && v.ok()) EXPECT_EQ(*v, c.value);
  }
}

// Our gRPC server handler on HTTP/2 in the clear, echoing every carried stream; other requests
// go to a fallback that answers 418.
class GunServer {
 public:
  explicit GunServer(std::string service = "GunService", bool with_fallback = true)
      : server_([this, service, with_fallback](net::ConnPtr c) {
          FallbackHandler fallback;
          if (with_fallback)
            fallback = [this](http2::ServerStream& s) {
              fallbacks++;
              s.Respond(418, {});
            };
          http2::ServeConn(c, NewServerHandler(service, handler, fallback));
        }) {}
  uint16_t Port() const { return server_.Port(); }
  std::atomic<int> fallbacks{0};
  ConnHandler handler = [](net::ConnPtr c) { torvane::testing::ServeEcho(std::move(c)); };

 private:
  torvane::testing::Server server_;
};

DialFunc DialTo(uint16_t port) {
  return [port](const ContextPtr& ctx, std::string_view, std::string_view) {
    return net::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
  };
}

void ExpectEcho(net::Conn& c, size_t n = 100000) { torvane::testing::ExpectEcho(c, n, 13); }

TEST(GunCarrier, OursToOursInTheClear) {
  GunServer server("/custom/path");
  Config cfg;
  cfg.ServiceName = "/custom/path";
  cfg.Host = "127.0.0.1";
  auto t = Transport::New(DialTo(server.Port()), nullptr, cfg);
  auto c = t->Dial();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ExpectEcho(**c);
  EXPECT_EQ((*c)->RemoteAddr().String(), "127.0.0.1:" + std::to_string(server.Port()));
  // Half close: the server's echo ends and so does the download.
  ASSERT_FALSE((*c)->CloseWrite());
  uint8_t b[8];
  EXPECT_TRUE(Is((*c)->Read(b).err, errors::EOF_));
  (*c)->Close();
  EXPECT_EQ(t->Count(), 0);
  EXPECT_EQ(server.fallbacks.load(), 0);
}

// The pool's selection: one connection for 0, 0, 0; with max-streams 2 a third stream opens a
// second connection; a closed stream makes its connection the preferred one again.
TEST(GunCarrier, PoolSelection) {
  GunServer server;
  Config cfg;
  cfg.Host = "127.0.0.1";
  std::vector<TransportPtr> made;
  std::mutex mu;
  auto maker = [&] {
    auto t = Transport::New(DialTo(server.Port()), nullptr, cfg);
    std::lock_guard lk(mu);
    made.push_back(t);
    return t;
  };
  {
    Client one(maker, 0, 0, 0);
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < 4; ++i) open.push_back(*one.Dial());
    EXPECT_EQ(one.Transports(), 1u);
    for (auto& c : open) ExpectEcho(*c, 1000);
    EXPECT_FALSE(one.Close());
    EXPECT_EQ(one.Transports(), 0u);
    // Usable again after Close.
    auto again = one.Dial();
    ASSERT_TRUE(again.ok());
    ExpectEcho(**again, 1000);
  }
  made.clear();
  Client pool(maker, 0, 0, 2);
  auto a = *pool.Dial(), b = *pool.Dial(), c = *pool.Dial();
  ASSERT_EQ(pool.Transports(), 2u);
  EXPECT_EQ(made[0]->Count(), 2);
  EXPECT_EQ(made[1]->Count(), 1);
  a->Close();
  EXPECT_EQ(made[0]->Count(), 1);
  auto d = *pool.Dial();  // a tie: the earlier connection
  EXPECT_EQ(made[0]->Count(), 2);
  for (auto& x : {b, c, d}) ExpectEcho(*x, 1000);
}

// Dial returns before anything is sent; a failing round trip shows on the first read and on a
// write after it.
TEST(GunCarrier, RoundTripFailureShowsOnReadAndWrite) {
  Config cfg;
  cfg.Host = "nowhere";
  auto refused = [](const ContextPtr&, std::string_view, std::string_view) -> Result<net::ConnPtr> {
    return Error::New("127.0.0.1:1 connect error: connection refused");
  };
  auto t = Transport::New(refused, nullptr, cfg);
  auto c = t->Dial();
  ASSERT_TRUE(c.ok());
  uint8_t b[4];
  EXPECT_EQ((*c)->Read(b).err.Text(), "127.0.0.1:1 connect error: connection refused");
  EXPECT_EQ((*c)->Write(Bytes("late")).err.Text(), "127.0.0.1:1 connect error: connection refused");
}

// Requests that are not calls (another path, method or content type) reach the fallback
// unchanged; without a fallback they get 404.
TEST(GunServerHandler, OtherRequestsGoToTheFallback) {
  GunServer with;
  GunServer without("GunService", false);
  struct Case {
    std::string method, path, type;
  };
  const std::vector<Case> cases = {{"POST", "/GunService/Tun/", "application/grpc"},
                                   {"GET", "/GunService/Tun", "application/grpc"},
                                   {"POST", "/GunService/Tun", "text/plain"},
                                   {"POST", "/Other/Tun", "application/grpc+proto"}};
  for (GunServer* s : {&with, &without}) {
    auto conn = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(s->Port()));
    ASSERT_TRUE(conn.ok());
    auto h2 = http2::NewClientConnection(*conn);
    ASSERT_TRUE(h2.ok());
    for (const auto& c : cases) {
      http2::RequestHead head;
      head.method = c.method;
      head.scheme = "http";
      head.authority = "x";
      head.path = c.path;
      head.fields = {{"content-type", c.type}};
      auto st = (*h2)->Open(head, nullptr);
      ASSERT_TRUE(st.ok());
      auto res = (*st)->WaitResponse(Background());
      ASSERT_TRUE(res.ok()) << res.error().Text();
      EXPECT_EQ(res->status, s == &with ? 418 : 404) << c.method << " " << c.path;
    }
    (*h2)->Close();
  }
  EXPECT_EQ(with.fallbacks.load(), 4);
}

// Once the server's connection handler has returned, the carried stream takes no more writes.
TEST(GunServerHandler, NoWritesAfterTheHandler) {
  GunServer server;
  std::promise<net::ConnPtr> kept;
  server.handler = [&](net::ConnPtr c) { kept.set_value(c); };
  Config cfg;
  cfg.Host = "127.0.0.1";
  auto t = Transport::New(DialTo(server.Port()), nullptr, cfg);
  auto c = *t->Dial();
  c->Write(Bytes("hi"));
  auto fut = kept.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  net::ConnPtr s = fut.get();
  // The call ends once the handler has returned; then the server's end takes no write.
  uint8_t b[8];
  c->SetReadDeadline(After(std::chrono::seconds(10)));
  EXPECT_TRUE(Is(c->Read(b).err, errors::EOF_));
  EXPECT_TRUE(s->Write(Bytes("too late")).err);
}

// A TLS server that settles on another protocol than h2 is refused with the ALPN text.
TEST(GunCarrier, AlpnOtherThanH2IsRefused) {
  if (!torvane::testing::HaveProgram("openssl")) TORVANE_SKIP_WITHOUT_PEER() << "openssl missing";
  static const tls::testpki::PKI pki;
  const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);
  torvane::testing::Peer peer("s_server");
  ASSERT_TRUE(peer.Start([&](uint16_t port) {
    return std::vector<std::string>{"openssl",
                                    "s_server",
                                    "-quiet",
                                    "-accept",
                                    std::to_string(port),
                                    "-cert",
                                    peer.Dir().Write("cert.pem", leaf.cert),
                                    "-key",
                                    peer.Dir().Write("key.pem", leaf.key),
                                    "-alpn",
                                    "http/1.1"};
  })) << peer.Output();
  tls::TLSClientOptions o;
  o.ServerName = "localhost";
  o.InsecureSkipVerify = true;
  o.NextProtos = {"h2", "http/1.1"};
  auto cfg = tls::NewTLSClientConfig(o);
  ASSERT_TRUE(cfg.ok());
  Config gc;
  gc.Host = "localhost";
  auto t = Transport::New(DialTo(peer.Port()), *cfg, gc);
  auto c = *t->Dial();
  uint8_t b[4];
  EXPECT_EQ(c->Read(b).err.Text(), "http2: unexpected ALPN protocol http/1.1, want h2");
}

// A gRPC echo server written with python3-grpcio: a bidirectional streaming method with a
// raw-bytes serializer, answering on /GunService/Tun and /custom/path. It checks that each
// message is one protobuf bytes field and echoes its data back in one.
constexpr const char* kGrpcServer = R"PY(
import sys, grpc
from concurrent import futures
port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7f; n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n: return bytes(out)
def hunk(data): return b"\x0a" + varint(len(data)) + data
def parse(msg):
    assert msg[0] == 0x0a, msg[:4]
    n, shift, i = 0, 0, 1
    while True:
        b = msg[i]; i += 1
        n |= (b & 0x7f) << shift; shift += 7
        if not b & 0x80: break
    assert len(msg) - i == n, (len(msg), i, n)
    return msg[i:]
def echo(requests, context):
    for r in requests:
        yield hunk(parse(r))
class Handler(grpc.GenericRpcHandler):
    def service(self, details):
        if details.method in ("/GunService/Tun", "/custom/path"):
            return grpc.stream_stream_rpc_method_handler(echo)
        return None
server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), handlers=[Handler()])
if cert == "-":
    server.add_insecure_port("127.0.0.1:%d" % port)
else:
    creds = grpc.ssl_server_credentials([(open(key, "rb").read(), open(cert, "rb").read())])
    server.add_secure_port("127.0.0.1:%d" % port, creds)
server.start()
server.wait_for_termination()
)PY";

bool HaveGrpcio() { return std::system("/usr/bin/python3 -c 'import grpc' 2>/dev/null") == 0; }

// Our client to python3-grpcio's server: over TLS (ALPN h2) and in the clear, at the default
// path and at a custom one.
TEST(GunCarrier, OurClientToPythonGrpc) {
  if (!HaveGrpcio()) TORVANE_SKIP_WITHOUT_PEER() << "python3-grpcio is not installed";
  static const tls::testpki::PKI pki;
  const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);
  for (bool secure : {false, true}) {
    torvane::testing::Peer peer("grpc-server");
    ASSERT_TRUE(peer.Start([&](uint16_t port) {
      return std::vector<std::string>{
          "/usr/bin/python3", peer.Dir().Write("server.py", kGrpcServer), std::to_string(port),
          secure ? peer.Dir().Write("cert.pem", leaf.cert) : "-",
          secure ? peer.Dir().Write("key.pem", leaf.key) : "-"};
    })) << peer.Output();
    tls::TLSClientConfigPtr tc;
    if (secure) {
      tls::TLSClientOptions o;
      o.ServerName = "localhost";
      o.InsecureSkipVerify = true;
      o.NextProtos = {"h2"};
      tc = *tls::NewTLSClientConfig(o);
    }
    for (std::string service : {"", "/custom/path"}) {
      SCOPED_TRACE(std::string(secure ? "tls " : "h2c ") + service);
      Config cfg;
      cfg.ServiceName = service;
      cfg.Host = "localhost";
      auto t = Transport::New(DialTo(peer.Port()), tc, cfg);
      auto c = *t->Dial();
      ExpectEcho(*c, 300000);
      // The empty message is passed over like any other.
      EXPECT_FALSE(c->Write({}).err);
      ExpectEcho(*c, 300);
      c->Close();
      t->Close();
    }
  }
}

}  // namespace
}  // namespace torvane::transport::gun::gun_test
