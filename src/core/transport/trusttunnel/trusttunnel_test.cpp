// TrustTunnel elements and the client against the service (no packaged peer speaks the
// protocol): Basic values, the address field, both datagram framings (byte layouts, bad lengths,
// a payload larger than the reader's buffer), echo frames; then client and service over the
// engine's TLS with HTTP/2: streams to an echo target, datagrams, health checks, refusals, the
// pool's growth rule and a stream closed before its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/common/http2/session.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/server.h"
#include "core/component/tls/testpki_test.h"
#include "core/component/tls/tls_client.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/trusttunnel/client.h"
#include "core/transport/trusttunnel/frames.h"
#include "core/transport/trusttunnel/protocol.h"
#include "core/transport/trusttunnel/service.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/go_peer.h"
#include "testing/nginx.h"
#include "testing/peer.h"
#include "testing/pem.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::transport::trusttunnel::trusttunnel_test {
namespace {

using namespace std::chrono_literals;
using torvane::testing::Bytes;

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(TrustTunnelProtocol, BasicAuth) {
  struct Case {
    std::string value;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {BuildAuth("alice", "pw"), std::pair<std::string, std::string>{"alice", "pw"}},
      {"bAsIc " + BuildAuth("a", "b:c").substr(6), std::pair<std::string, std::string>{"a", "b:c"}},
      {"Basic " + BuildAuth("", "").substr(6), std::pair<std::string, std::string>{"", ""}},
      {"BasicYTpi", std::nullopt},     // no blank
      {"Basic ", std::nullopt},        // nothing behind it
      {"Basic YWJj", std::nullopt},    // "abc": no colon
      {"Basic YTpi=", std::nullopt},   // bad padding
      {"Basic YTpiYw", std::nullopt},  // unpadded
      {"Bearer YTpi", std::nullopt},
      {"Basic YT!i", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ParseBasicAuth(c.value);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->user, c.want->first);
      EXPECT_EQ(got->password, c.want->second);
    }
  }
  EXPECT_EQ(BuildAuth("user", "pass"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(UserAgent(StreamKind::TCP), "linux vostrel/1.10.0");
  EXPECT_EQ(UserAgent(StreamKind::UDP), "linux _udp2");
  EXPECT_EQ(UserAgent(StreamKind::ICMP), "linux _icmp");
  EXPECT_EQ(UserAgent(StreamKind::HealthCheck), "linux");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
}

TEST(TrustTunnelProtocol, AddressField) {
  auto v4 = BuildPaddingIP(net::IP::V4(1, 2, 3, 4));
  EXPECT_EQ(Hex(std::string(v4.begin(), v4.end())), "00000000000000000000000001020304");
  EXPECT_EQ(Parse16BytesIP(v4).String(), "1.2.3.4");
  std::array<uint8_t, 16> zero{};
  EXPECT_EQ(Parse16BytesIP(zero).String(), "0.0.0.0");
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  EXPECT_EQ(Parse16BytesIP(one).String(), "::1");
  auto mapped = BuildPaddingIP(*net::IP::Parse("::ffff:1.2.3.4"));
  EXPECT_TRUE(Parse16BytesIP(mapped).Is6());
  auto v6 = *net::IP::Parse("2001:db8::5");
  EXPECT_EQ(Parse16BytesIP(BuildPaddingIP(v6)), v6);
}

TEST(TrustTunnelFrames, Layouts) {
  const std::string payload = "0123456789";
  auto c = EncodeClientDatagram(net::Addr::UDP({net::IP::V4(1, 2, 3, 4), 53}), Bytes(payload));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Hex(c->substr(0, 48)), "00000036" + std::string(36, '0') + "000000000000000000000000" +
                                       "01020304" + "0035" + "07" + Hex("vostrel"));
  EXPECT_EQ(c->substr(48), payload);
  auto s = EncodeServerDatagram(net::Addr::UDP({net::IP::V4(8, 8, 4, 4), 53}), Bytes(payload));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(Hex(s->substr(0, 40)),
            "0000002e" + std::string(24, '0') + "08080404" + "0035" + std::string(36, '0'));
  EXPECT_EQ(s->substr(40), payload);
  EXPECT_EQ(EncodeClientDatagram(net::Addr("udp", "example.com:53"), Bytes(payload)).error(),
            ErrOnlySupportIP);

  PingRequest rq{0x1234, net::IP::V4(10, 0, 0, 1), 7, 64, 56};
  auto rqb = EncodePingRequest(rq);
  EXPECT_EQ(Hex(std::string(rqb.begin(), rqb.end())),
            "1234" + std::string(24, '0') + "0a000001" + "0007" + "40" + "0038");
  auto back = DecodePingRequest(rqb);
  EXPECT_EQ(back.id, 0x1234);
  EXPECT_EQ(back.destination.String(), "10.0.0.1");
  EXPECT_EQ(back.seq, 7);
  EXPECT_EQ(back.ttl, 64);
  EXPECT_EQ(back.data_size, 56);
  PingReply rp{9, *net::IP::Parse("2001:db8::1"), 0, 0, 3};
  auto rpb = EncodePingReply(rp);
  auto rp2 = DecodePingReply(rpb);
  EXPECT_EQ(rp2.source, rp.source);
  EXPECT_EQ(rp2.seq, 3);
  EXPECT_EQ(rp2.id, 9);
}

// Frames written on one end of a pipe and read on the other, with both framings.
TEST(TrustTunnelFrames, ReadingKeepsStep) {
  auto [pa, pb] = net::deadline::Pipe();
  net::ConnPtr a = pa, b = pb;
  auto client = std::make_shared<DatagramConn>(a, DatagramConn::Side::Client);
  auto server = std::make_shared<DatagramConn>(b, DatagramConn::Side::Server);
  const net::Addr dest = net::Addr::UDP({net::IP::V4(9, 9, 9, 9), 5353});
  std::thread w([&] {
    client->WriteTo(Bytes(std::string(100, 'x')), dest);  // larger than the reader's buffer
    client->WriteTo(Bytes("small"), dest);
  });
  uint8_t buf[16];
  net::Addr from;
  EXPECT_EQ(server->ReadFrom(buf, from).err, errors::ShortBuffer);
  auto r = server->ReadFrom(buf, from);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "small");
  EXPECT_EQ(from.String(), "9.9.9.9:5353");
  w.join();

  // Replies toward the client.
  std::thread w2([&] { server->WriteTo(Bytes("answer"), dest); });
  r = client->ReadFrom(buf, from);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "answer");
  EXPECT_EQ(from.String(), "9.9.9.9:5353");
  w2.join();

  // Bad lengths: 35 toward the client, less than 37 + name toward the server.
  std::thread w3([&] {
    std::string bad(40, '\0');
    bad[3] = 35;
    b->Write(Bytes(bad));
    std::string bad2(48, '\0');
    bad2[3] = 40;  // name length 7 needs at least 44
    bad2[40] = 7;
    a->Write(Bytes(bad2));
  });
  EXPECT_EQ(client->ReadFrom(buf, from).err.Text(), "invalid udp length: 35");
  EXPECT_EQ(server->ReadFrom(buf, from).err.Text(), "invalid udp length: 40");
  w3.join();
  a->Close();
  b->Close();
}

// --- client and service over TLS ---

const tls::testpki::Issued& Leaf() { return tls::testpki::SharedLeaf(); }

std::shared_ptr<const tls::ServerConfig> ServerTLS(std::vector<std::string> alpn) {
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->chain = {torvane::testing::CertDer(Leaf().cert)};
  cfg->key = torvane::testing::PrivateKeyOf(Leaf().key);
  cfg->next_protos = std::move(alpn);
  return cfg;
}

// Dials the target itself and relays; datagrams are echoed with the source they went to.
class EchoHandler final : public Handler {
 public:
  Error NewConnection(const ContextPtr&, net::ConnPtr conn, const Metadata& m) override {
    {
      std::lock_guard lk(mu_);
      last_ = m;
      ++conns_;
    }
    uint8_t buf[16384];
    for (;;) {
      auto r = conn->Read(buf);
      if (r.n > 0 && conn->Write(std::span(buf, r.n)).err) break;
      if (r.err) break;
    }
    return Error();
  }
  Error NewPacketConnection(const ContextPtr&, net::PacketConnPtr pc, const Metadata& m) override {
    {
      std::lock_guard lk(mu_);
      last_ = m;
    }
    uint8_t buf[2048];
    for (;;) {
      net::Addr to;
      auto r = pc->ReadFrom(buf, to);
      if (r.err) break;
      if (pc->WriteTo(std::span(buf, r.n), to).err) break;
    }
    return Error();
  }
  Metadata Last() {
    std::lock_guard lk(mu_);
    return last_;
  }
  int Conns() {
    std::lock_guard lk(mu_);
    return conns_;
  }

 private:
  std::mutex mu_;
  Metadata last_;
  int conns_ = 0;
};

// A client of alice's to the service at addr (its test certificate taken on trust).
ClientOptions ClientOptionsTo(const std::string& addr, std::string password = "secret") {
  ClientOptions o;
  o.Dial = [addr](const ContextPtr& ctx) { return net::Dial(ctx, "tcp", addr); };
  o.Server = addr;
  o.Username = "alice";
  o.Password = std::move(password);
  o.TLS = std::make_shared<tls::TLSClientOptions>();
  o.TLS->ServerName = "localhost";
  o.TLS->InsecureSkipVerify = true;
  return o;
}

struct Fixture {
  explicit Fixture(std::vector<std::string> alpn = {"h2", "http/1.1"})
      : handler(std::make_shared<EchoHandler>()),
        service(std::make_shared<Service>(
            ServiceOptions{Background(), UserMap{{"alice", "secret"}}, handler, nullptr})),
        server([svc = service, cfg = ServerTLS(std::move(alpn))](net::ConnPtr raw) {
          raw->SetDeadline(After(30s));
          auto t = tls::Server(Background(), raw, cfg);
          if (!t.ok()) return;
          raw->SetDeadline(kNoDeadline);
          svc->ServeConn(*t);
        }) {}
  ~Fixture() { service->Close(); }

  ClientOptions Options(std::string password = "secret") const {
    return ClientOptionsTo(server.Address(), std::move(password));
  }

  std::shared_ptr<EchoHandler> handler;
  std::shared_ptr<Service> service;
  torvane::testing::Server server;
};

void ExpectEcho(net::Conn& c, const std::string& text) {
  ASSERT_FALSE(c.Write(Bytes(text)).err);
  std::string got(text.size(), '\0');
  auto r = net::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(got, text);
}

TEST(TrustTunnelClient, StreamsDatagramsAndChecks) {
  Fixture f;
  auto opts = f.Options();
  opts.HealthCheck = true;
  opts.HealthCheckInterval = 200ms;
  auto client = Client::New(Background(), opts);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  EXPECT_EQ(opts.TLS->NextProtos, std::vector<std::string>{"h2"});  // changed in place

  auto c = (*client)->Dial("127.0.0.1:8080");
  ExpectEcho(*c, "hello over trusttunnel");
  EXPECT_EQ((*client)->Count(), 1);
  EXPECT_EQ(f.handler->Last().DestinationIP.String(), "127.0.0.1");
  EXPECT_EQ(f.handler->Last().DestinationPort, 8080);
  EXPECT_EQ(f.handler->Last().User, "alice");
  EXPECT_EQ(c->RemoteAddr().String(), f.server.Address());

  // A domain target and a second stream on the same connection.
  auto d = (*client)->Dial("example.com:443");
  ExpectEcho(*d, std::string(300000, 'z'));
  EXPECT_EQ(f.handler->Last().DestinationHost, "example.com");
  c->Close();
  d->Close();
  EXPECT_EQ((*client)->Count(), 0);

  auto pc = (*client)->ListenPacket();
  const net::Addr dest = net::Addr::UDP({net::IP::V4(1, 1, 1, 1), 53});
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(pc->WriteTo(Bytes("query" + std::to_string(i)), dest).err);
    uint8_t buf[64];
    net::Addr from;
    auto r = pc->ReadFrom(buf, from);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "query" + std::to_string(i));
    EXPECT_EQ(from.String(), "1.1.1.1:53");
  }
  EXPECT_EQ(f.handler->Last().DestinationIP.String(), "1.1.1.1");
  pc->Close();

  EXPECT_FALSE((*client)->HealthCheck(Background()));
  EXPECT_TRUE(torvane::testing::Eventually([&] { return (*client)->HealthChecks() >= 3; }, 30s));
  (*client)->Close();
  // Close ends the health-check task: no check starts afterwards.
  const size_t after = (*client)->HealthChecks();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ((*client)->HealthChecks(), after);
}

TEST(TrustTunnelClient, RefusalsShowAtTheFirstRead) {
  Fixture f;
  auto bad = Client::New(Background(), f.Options("wrong"));
  ASSERT_TRUE(bad.ok());
  auto c = (*bad)->Dial("127.0.0.1:1");
  uint8_t b[8];
  EXPECT_EQ(c->Read(b).err.Text(), "unexpected status code: 407");
  EXPECT_EQ(c->Write(Bytes("x")).err.Text(), "unexpected status code: 407");
  EXPECT_EQ((*bad)->HealthCheck(Background()).Text(), "unexpected status code: 407");

  // A bad target.
  auto good = Client::New(Background(), f.Options());
  auto t = (*good)->Dial("no-port");
  EXPECT_EQ(t->Read(b).err.Text(), "unexpected status code: 400");

  // Nobody listens.
  ClientOptions o = f.Options();
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  const std::string dead = (*ln)->Address().String();
  (*ln)->Close();
  o.Dial = [dead](const ContextPtr& ctx) { return net::Dial(ctx, "tcp", dead); };
  auto gone = Client::New(Background(), o);
  auto g = (*gone)->Dial("127.0.0.1:80");
  EXPECT_TRUE(g->Read(b).err);
  EXPECT_TRUE(g->Write(Bytes("x")).err);

  // ALPN lists.
  ClientOptions h1 = f.Options();
  h1.TLS->NextProtos = {"http/1.1"};
  EXPECT_EQ(Client::New(Background(), h1).error().Text(), "require alpn h2");
  h1.TLS->NextProtos = {"http/1.1", "h2"};
  EXPECT_TRUE(Client::New(Background(), h1).ok());
  h1.QUIC = true;
  EXPECT_EQ(Client::New(Background(), h1).error().Text(), "require alpn h3");
}

// A server that never answers: a stream closed before its answer wakes its reader with the
// closed-connection error; an unanswered CONNECT gives up after the response time.
TEST(TrustTunnelClient, UnansweredStreams) {
  Signal release;
  torvane::testing::Server silent([&](net::ConnPtr raw) {
    auto t = tls::Server(Background(), raw, ServerTLS({"h2"}));
    if (!t.ok()) return;
    http2::ServeConn(*t, [&](http2::ServerStream&) { release.WaitFor(60s); });
  });
  ClientOptions o;
  const std::string addr = silent.Address();
  o.Dial = [addr](const ContextPtr& ctx) { return net::Dial(ctx, "tcp", addr); };
  o.TLS = std::make_shared<tls::TLSClientOptions>();
  o.TLS->InsecureSkipVerify = true;
  o.ResponseTimeout = 300ms;
  auto client = Client::New(Background(), o);
  ASSERT_TRUE(client.ok());
  auto c = (*client)->Dial("127.0.0.1:9");
  uint8_t b[8];
  auto r = c->Read(b);
  EXPECT_EQ(r.err, errors::DeadlineExceeded) << r.err.Text();

  o.ResponseTimeout = 60s;
  auto client2 = Client::New(Background(), o);
  auto c2 = (*client2)->Dial("127.0.0.1:9");
  auto reading = std::async(std::launch::async, [&] { return c2->Read(b).err; });
  std::this_thread::sleep_for(100ms);
  c2->Close();
  EXPECT_EQ(reading.get(), errors::NetClosing);
  release.Fire();
  (*client)->Close();
  (*client2)->Close();
}

// Options of an HTTP/3 client for the server at `to`, dialling from a fresh loopback socket.
ClientOptions QuicClientOptions(const net::Addr& to, std::string password = "secret") {
  ClientOptions o;
  o.QUIC = true;
  o.Username = "alice";
  o.Password = std::move(password);
  o.TLS = std::make_shared<tls::TLSClientOptions>();
  o.TLS->ServerName = "localhost";
  o.TLS->InsecureSkipVerify = true;
  o.DialQUIC = [to](const ContextPtr& ctx, const transport::quic::Config& config,
                    const tls::TLSClientConfigPtr& t) -> Result<transport::quic::ConnectionPtr> {
    auto qc = tls::QUICClientConfig(ctx, t);
    if (!qc.ok()) return qc.error();
    auto pc = net::ListenPacket("udp", "127.0.0.1:0");
    if (!pc.ok()) return pc.error();
    return transport::quic::Dial(ctx, *pc, to, *qc, config, true);
  };
  return o;
}

// The HTTP/3 form: our client to our service over the QUIC stack on loopback.
struct QuicFixture {
  QuicFixture()
      : handler(std::make_shared<EchoHandler>()),
        service(std::make_shared<Service>(
            ServiceOptions{Background(), UserMap{{"alice", "secret"}}, handler, nullptr})) {
    auto pc = net::ListenPacket("udp", "127.0.0.1:0");
    auto ln = transport::quic::Listen(*pc, ServerTLS({"h3"}), ServerQUICConfig(), true);
    addr = (*ln)->Addr();
    EXPECT_FALSE(service->ServeQUIC(*ln));
  }
  ~QuicFixture() { service->Close(); }
  ClientOptions Options(std::string password = "secret") const {
    return QuicClientOptions(addr, std::move(password));
  }
  std::shared_ptr<EchoHandler> handler;
  std::shared_ptr<Service> service;
  net::Addr addr;
};

TEST(TrustTunnelClient, OverHTTP3) {
  QuicFixture f;
  auto opts = f.Options();
  auto client = Client::New(Background(), opts);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  EXPECT_EQ(opts.TLS->NextProtos, std::vector<std::string>{"h3"});
  auto c = (*client)->Dial("127.0.0.1:8080");
  ExpectEcho(*c, "hello over http/3");
  auto d = (*client)->Dial("example.com:443");
  ExpectEcho(*d, std::string(500000, 'q'));
  EXPECT_EQ(f.handler->Last().DestinationHost, "example.com");
  c->Close();
  d->Close();

  auto pc = (*client)->ListenPacket();
  const net::Addr dest = net::Addr::UDP({net::IP::V4(9, 9, 9, 9), 53});
  ASSERT_FALSE(pc->WriteTo(Bytes("over h3"), dest).err);
  uint8_t buf[64];
  net::Addr from;
  auto r = pc->ReadFrom(buf, from);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "over h3");
  EXPECT_EQ(from.String(), "9.9.9.9:53");
  pc->Close();
  EXPECT_FALSE((*client)->HealthCheck(Background()));
  EXPECT_EQ(f.service->HealthChecks(), 1u);

  auto bad = Client::New(Background(), f.Options("wrong"));
  auto w = (*bad)->Dial("127.0.0.1:1");
  EXPECT_EQ(w->Read(buf).err.Text(), "unexpected status code: 407");
  (*bad)->Close();
  (*client)->Close();
}

// Keeps every connection the listener hands out, for the test to look at.
class RecordingListener final : public transport::quic::Listener {
 public:
  explicit RecordingListener(transport::quic::ListenerPtr inner) : inner_(std::move(inner)) {}
  Result<transport::quic::ConnectionPtr> Accept(const ContextPtr& ctx) override {
    auto c = inner_->Accept(ctx);
    if (c.ok()) {
      std::lock_guard lk(mu_);
      conns_.push_back(*c);
    }
    return c;
  }
  Error Close() override { return inner_->Close(); }
  net::Addr Addr() const override { return inner_->Addr(); }
  std::vector<transport::quic::ConnectionPtr> Conns() {
    std::lock_guard lk(mu_);
    return conns_;
  }

 private:
  transport::quic::ListenerPtr inner_;
  std::mutex mu_;
  std::vector<transport::quic::ConnectionPtr> conns_;
};

// The controller named on each side is the one its QUIC connection runs. The windows tell them
// apart over a short exchange on loopback: the BBRs start at cwnd (4) datagrams, CUBIC and Reno
// by name at 32 whatever cwnd says, and no name (or an unknown one) keeps the stack's own Reno
// at 10.
TEST(TrustTunnelClient, CongestionControllerOnBothSides) {
  constexpr int64_t kPacket = 1252;
  enum class Window { BBR, ThirtyTwo, StackDefault };
  struct Case {
    std::string name;
    Window want;
  };
  for (const Case& c : std::vector<Case>{{"bbr", Window::BBR},
                                         {"bbr_selvane_v1", Window::BBR},
                                         {"new_reno", Window::ThirtyTwo},
                                         {"cubic", Window::ThirtyTwo},
                                         {"", Window::StackDefault},
                                         {"no-such", Window::StackDefault}}) {
    SCOPED_TRACE(c.name);
    auto handler = std::make_shared<EchoHandler>();
    ServiceOptions so{Background(), UserMap{{"alice", "secret"}}, handler, nullptr};
    so.QUICCongestionControl = c.name;
    so.QUICCwnd = 4;
    so.QUICBBRProfile = "standard";
    auto service = std::make_shared<Service>(so);
    auto pc = net::ListenPacket("udp", "127.0.0.1:0");
    ASSERT_TRUE(pc.ok());
    auto ln = transport::quic::Listen(*pc, ServerTLS({"h3"}), ServerQUICConfig(), true);
    ASSERT_TRUE(ln.ok()) << ln.error().Text();
    auto recording = std::make_shared<RecordingListener>(*ln);
    ASSERT_FALSE(service->ServeQUIC(recording));

    ClientOptions o = QuicClientOptions(recording->Addr());
    o.QUICCongestionControl = c.name;
    o.QUICCwnd = 4;
    o.QUICBBRProfile = "standard";
    auto dialed = std::make_shared<std::vector<transport::quic::ConnectionPtr>>();
    o.DialQUIC = [dial = o.DialQUIC, dialed](const ContextPtr& ctx,
                                             const transport::quic::Config& config,
                                             const tls::TLSClientConfigPtr& t) {
      auto q = dial(ctx, config, t);
      if (q.ok()) dialed->push_back(*q);
      return q;
    };
    auto client = Client::New(Background(), o);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto s = (*client)->Dial("127.0.0.1:7");
    ExpectEcho(*s, "which controller");
    ASSERT_EQ(dialed->size(), 1u);
    auto accepted = recording->Conns();
    ASSERT_EQ(accepted.size(), 1u);
    for (const auto& conn : {dialed->front(), accepted.front()}) {
      const int64_t window = conn->Stats().congestion_window;
      switch (c.want) {
        case Window::BBR: EXPECT_LT(window, 10 * kPacket); break;
        case Window::ThirtyTwo: EXPECT_GE(window, 32 * kPacket); break;
        case Window::StackDefault:
          EXPECT_GE(window, 10 * kPacket);
          EXPECT_LT(window, 32 * kPacket);
          break;
      }
    }
    s->Close();
    (*client)->Close();
    service->Close();
  }
}

// Echo frames both ways: the client's ListenICMP to a service given an echo handler that answers
// every request as a reply from its destination; without a handler the stream is refused (501).
class ReplyingICMP final : public ICMPHandler {
 public:
  void NewICMPConnection(const ContextPtr&, std::shared_ptr<IcmpConn> conn,
                         const Metadata&) override {
    for (;;) {
      auto req = conn->ReadPingRequest();
      if (!req.ok()) return;
      if (conn->WritePingResponse({req->id, req->destination, 0, 0, req->seq})) return;
    }
  }
};

TEST(TrustTunnelClient, EchoFrames) {
  Fixture f;
  auto client = Client::New(Background(), f.Options());
  auto refused = (*client)->ListenICMP();
  EXPECT_EQ(refused->ReadPing().error().Text(), "unexpected status code: 501");

  auto handler = std::make_shared<EchoHandler>();
  auto service = std::make_shared<Service>(ServiceOptions{
      Background(), UserMap{{"alice", "secret"}}, handler, std::make_shared<ReplyingICMP>()});
  torvane::testing::Server server([service](net::ConnPtr raw) {
    auto t = tls::Server(Background(), raw, ServerTLS({"h2"}));
    if (t.ok()) service->ServeConn(*t);
  });
  ClientOptions o = f.Options();
  const std::string addr = server.Address();
  o.Dial = [addr](const ContextPtr& ctx) { return net::Dial(ctx, "tcp", addr); };
  auto pinger = Client::New(Background(), o);
  auto icmp = (*pinger)->ListenICMP();
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    ASSERT_FALSE(icmp->WritePing({0x4242, *net::IP::Parse("2001:db8::7"), seq, 64, 56}));
    auto reply = icmp->ReadPing();
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
    EXPECT_EQ(reply->id, 0x4242);
    EXPECT_EQ(reply->seq, seq);
    EXPECT_EQ(reply->source.String(), "2001:db8::7");
  }
  EXPECT_EQ(icmp->WritePing({1, net::IP(), 1, 64, 0}), ErrOnlySupportIP);
  icmp->Close();
  (*pinger)->Close();
  (*client)->Close();
  service->Close();
}

TEST(TrustTunnelPool, GrowthRule) {
  Fixture f;
  struct Case {
    int64_t max_conns, min_streams, max_streams;
    int streams;
    size_t want_clients;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 5, 1},   // defaults 8 and 5: one client takes five streams
      {0, 0, 0, 6, 2},   // the sixth starts a second client
      {0, 0, 0, 60, 8},  // never more than eight
      {0, 3, 0, 3, 3},   // no defaults: every stream without an idle client makes one
      {3, 0, 0, 5, 3},   // a busy client is shared only once three exist
      {0, 0, 2, 4, 2},   // up to two streams each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_conns << "/" << c.min_streams << "/" << c.max_streams
                                      << " x" << c.streams);
    auto o = f.Options();
    o.MaxConnections = c.max_conns;
    o.MinStreams = c.min_streams;
    o.MaxStreams = c.max_streams;
    auto pool = PoolClient::New(Background(), o);
    ASSERT_TRUE(pool.ok());
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < c.streams; ++i) open.push_back(*(*pool)->Dial("127.0.0.1:1"));
    EXPECT_EQ((*pool)->Clients().size(), c.want_clients);
    // The least busy client takes the next stream; the earlier one on a tie.
    for (auto& s : open) s->Close();
    auto first = (*pool)->GetClient();
    EXPECT_EQ(*first, (*pool)->Clients().front());
    (*pool)->Close();
  }

  // Busy clients at counts 2 and 1: the one with 1 takes the next stream.
  auto o = f.Options();
  o.MaxConnections = 8;
  o.MinStreams = 5;
  auto pool = PoolClient::New(Background(), o);
  ASSERT_TRUE(pool.ok());
  std::vector<net::ConnPtr> open;
  for (int i = 0; i < 6; ++i) open.push_back(*(*pool)->Dial("127.0.0.1:1"));
  auto clients = (*pool)->Clients();
  ASSERT_EQ(clients.size(), 2u);
  for (int i = 0; i < 3; ++i) open[i]->Close();
  EXPECT_EQ(clients[0]->Count(), 2);
  EXPECT_EQ(clients[1]->Count(), 1);
  EXPECT_EQ(*(*pool)->GetClient(), clients[1]);
  for (auto& s : open) s->Close();
  (*pool)->Close();
}

// --- third-party HTTP stacks that must not carry TrustTunnel ---

ClientOptions H2ClientOptionsTo(uint16_t port) {
  return ClientOptionsTo("127.0.0.1:" + std::to_string(port));
}

// nginx's HTTP module refuses CONNECT, while it serves a GET on the same port over HTTP/2: 400 to
// our client's HTTP/2 stream, 400 or 405 over HTTP/1.1. So nginx fronts TrustTunnel at
// layer 4 only (its stream module, in listener/trusttunnel's test).
// Echoes until the stream ends, then waits for the gate before it counts the end in itself:
// owned by the service alone, so it lives only as long as the service does.
class GatedHandler final : public Handler {
 public:
  GatedHandler(std::shared_future<void> gate, std::shared_ptr<std::atomic<int>> done)
      : gate_(std::move(gate)), done_(std::move(done)) {}
  Error NewConnection(const ContextPtr&, net::ConnPtr conn, const Metadata&) override {
    uint8_t buf[4096];
    for (;;) {
      auto r = conn->Read(buf);
      if (r.n > 0 && conn->Write(std::span(buf, r.n)).err) break;
      if (r.err) break;
    }
    gate_.wait();
    ends_ += 1;  // a member: freed memory if the service went while this ran
    done_->store(ends_);
    return Error();
  }
  Error NewPacketConnection(const ContextPtr&, net::PacketConnPtr, const Metadata&) override {
    return Error();
  }

 private:
  std::shared_future<void> gate_;
  std::shared_ptr<std::atomic<int>> done_;
  int ends_ = 0;
};

// Closing and letting go of the service while a stream's handler still runs: the handler keeps
// the service (and what it was made with) until it returns, and the service goes after it.
TEST(TrustTunnelService, AHandlerOutlivingTheServiceKeepsIt) {
  std::promise<void> open;
  auto done = std::make_shared<std::atomic<int>>(0);
  auto service = std::make_shared<Service>(
      ServiceOptions{Background(), UserMap{{"alice", "secret"}},
                     std::make_shared<GatedHandler>(open.get_future().share(), done), nullptr});
  std::weak_ptr<Service> weak = service;
  torvane::testing::Server server([weak, cfg = ServerTLS({"h2"})](net::ConnPtr raw) {
    raw->SetDeadline(After(30s));
    auto t = tls::Server(Background(), raw, cfg);
    if (!t.ok()) return;
    raw->SetDeadline(kNoDeadline);
    if (auto svc = weak.lock()) svc->ServeConn(*t);
  });
  auto client = Client::New(Background(), ClientOptionsTo(server.Address()));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto c = (*client)->Dial("127.0.0.1:8080");
  ExpectEcho(*c, "the handler runs");

  // The connection ends; the handler is held at its gate after the stream ended.
  service->Close();
  service.reset();
  // Without the hold the service would be gone by now (its connection's task has ended).
  (void)torvane::testing::Eventually([&] { return weak.expired(); }, 2s);
  open.set_value();
  EXPECT_TRUE(torvane::testing::Eventually([&] { return done->load() == 1; }, 30s));
  EXPECT_TRUE(torvane::testing::Eventually([&] { return weak.expired(); }, 30s));
  c->Close();
  (*client)->Close();
}

TEST(TrustTunnelThirdParty, NginxHttpModuleRefusesConnect) {
  if (!torvane::testing::HaveProgram("nginx") || !torvane::testing::HaveProgram("curl"))
    TORVANE_SKIP_WITHOUT_PEER() << "nginx or curl is not installed";
  torvane::testing::Peer nginx("tt-nginx-http");
  ASSERT_TRUE(nginx.Start([&](uint16_t port) {
    return torvane::testing::NginxCommand(
        nginx, torvane::testing::NginxListenLine(nginx, port, torvane::testing::NginxListen::TLS,
                                                 Leaf().cert, Leaf().key) +
                   " location / { return 200 \"site\\n\"; }\n");
  })) << nginx.Output("error.log");
  const std::string base = "https://127.0.0.1:" + std::to_string(nginx.Port());
  EXPECT_EQ(torvane::testing::RunOutput("curl -sS -k --http2 --max-time 30 -w ' %{http_version}' " +
                                        base + "/"),
            "site\n 2");

  auto client = Client::New(Background(), H2ClientOptionsTo(nginx.Port()));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto c = (*client)->Dial("example.com:443");
  uint8_t b[8];
  EXPECT_EQ(c->Read(b).err.Text(), "unexpected status code: 400") << nginx.Output("error.log");
  EXPECT_EQ((*client)->HealthCheck(Background()).Text(), "unexpected status code: 400");
  (*client)->Close();

  // HTTP/1.1: curl's CONNECT names its target in authority form, which nginx's request-line
  // parser refuses (400); a CONNECT it can parse reaches the method check (405).
  EXPECT_EQ(torvane::testing::RunOutput(
                "curl -sS --max-time 30 -o /dev/null -w '%{http_connect}' --proxytunnel "
                "--proxy-insecure --proxy " +
                base + " --proxy-user alice:secret http://example.com/ 2>/dev/null"),
            "400");
  auto raw = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(nginx.Port()));
  ASSERT_TRUE(raw.ok()) << raw.error().Text();
  tls::TLSClientOptions o;
  o.ServerName = "localhost";
  o.InsecureSkipVerify = true;
  o.NextProtos = {"http/1.1"};
  auto t = tls::TLSClientHandshake(Background(), *raw, *tls::NewTLSClientConfig(o));
  ASSERT_TRUE(t.ok()) << t.error().Text();
  ASSERT_FALSE((*t)->Write(Bytes("CONNECT / HTTP/1.1\r\nHost: example.com:443\r\n"
                                 "Proxy-Authorization: " +
                                 BuildAuth("alice", "secret") + "\r\n\r\n"))
                   .err);
  (*t)->SetReadDeadline(After(30s));
  uint8_t head[64];
  auto r = net::ReadFull(**t, std::span(head, 24));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 24), "HTTP/1.1 405 Not Allowed");
  (*t)->Close();
  EXPECT_TRUE(torvane::testing::Eventually(
      [&] {
        return nginx.Output("error.log").find("client sent CONNECT method") != std::string::npos;
      },
      30s));
}

// nghttpx's HTTP/2 proxy mode with an h2 backend refuses a backend whose TLS does not choose h2
// by ALPN: the same service offering only http/1.1 gets no stream, one offering h2 carries it.
TEST(TrustTunnelThirdParty, NghttpxRefusesABackendWithoutH2) {
  if (!torvane::testing::HaveProgram("nghttpx"))
    TORVANE_SKIP_WITHOUT_PEER() << "nghttpx (nghttp2-proxy) is not installed";
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "backend offers h2" : "backend offers http/1.1 only");
    Fixture f(h2 ? std::vector<std::string>{"h2", "http/1.1"}
                 : std::vector<std::string>{"http/1.1"});
    torvane::testing::Peer nghttpx("tt-nghttpx");
    const std::string cert = nghttpx.Dir().Write("cert.pem", Leaf().cert);
    const std::string key = nghttpx.Dir().Write("key.pem", Leaf().key);
    const std::string backend = f.server.Address();
    const std::string backend_port = backend.substr(backend.rfind(':') + 1);
    ASSERT_TRUE(nghttpx.Start([&](uint16_t port) {
      return std::vector<std::string>{"nghttpx",
                                      "--conf=/dev/null",
                                      "-s",
                                      "--workers=1",
                                      "--insecure",
                                      "--no-ocsp",
                                      "--frontend=127.0.0.1," + std::to_string(port),
                                      "--backend=127.0.0.1," + backend_port + ";;proto=h2;tls",
                                      "--errorlog-file=" + nghttpx.Dir() / "error.log",
                                      key,
                                      cert};
    })) << nghttpx.Output("error.log");
    auto client = Client::New(Background(), H2ClientOptionsTo(nghttpx.Port()));
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto c = (*client)->Dial("127.0.0.1:8080");
    if (h2) {
      ExpectEcho(*c, "through nghttpx");
      EXPECT_EQ(f.handler->Conns(), 1);
    } else {
      uint8_t b[8];
      EXPECT_EQ(c->Read(b).err.Text(), "unexpected status code: 502");
      EXPECT_EQ(f.handler->Conns(), 0);
      // nghttpx counts the handshake without h2 as a failed backend connection.
      EXPECT_TRUE(torvane::testing::Eventually(
          [&] {
            return nghttpx.Output("error.log").find("Could not connect") != std::string::npos;
          },
          30s))
          << nghttpx.Output("error.log");
    }
    c->Close();
    (*client)->Close();
  }
}

// --- quic-go's http3 (Debian's package, built offline) speaking classic CONNECT both ways ---
// Its request parser refuses a CONNECT that carries :path or :scheme, and its writer sends
// only :method and :authority for one, so each side proves the other's classic form.

constexpr const char* kQuicGoSource = R"go(// Classic CONNECT over quic-go's http3, both ways.
//
//	peer server LISTEN CERT KEY USER PASSWORD LOG
//	peer client SERVER USER PASSWORD TARGET
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"encoding/base64"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"sync"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

func basic(user, password string) string {
	return "Basic " + base64.StdEncoding.EncodeToString([]byte(user+":"+password))
}

func serve(args []string) {
	want := basic(args[3], args[4])
	log, err := os.Create(args[5])
	if err != nil {
		panic(err)
	}
	var mu sync.Mutex
	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		auth := r.Header.Get("Proxy-Authorization") == want
		mu.Lock()
		fmt.Fprintf(log, "%s %s auth=%v ua=%q\n", r.Method, r.Host, auth, r.Header.Get("User-Agent"))
		log.Sync()
		mu.Unlock()
		if !auth {
			w.WriteHeader(http.StatusProxyAuthRequired)
			return
		}
		if r.Method != http.MethodConnect {
			w.WriteHeader(http.StatusMethodNotAllowed)
			return
		}
		w.WriteHeader(http.StatusOK)
		w.(http.Flusher).Flush()
		if r.Host == "_check" {
			return
		}
		buf := make([]byte, 32768)
		for {
			n, err := r.Body.Read(buf)
			if n > 0 {
				if _, werr := w.Write(buf[:n]); werr != nil {
					return
				}
				w.(http.Flusher).Flush()
			}
			if err != nil {
				return
			}
		}
	})
	s := &http3.Server{Addr: args[0], Handler: handler}
	fmt.Println(s.ListenAndServeTLS(args[1], args[2]))
}

// connect opens a CONNECT stream whose request body is a pipe; the answer's status, and the
// pipe and response body when it is 200.
func connect(rt *http3.RoundTripper, target, auth string) (int, *io.PipeWriter, io.ReadCloser, error) {
	pr, pw := io.Pipe()
	req := &http.Request{
		Method: http.MethodConnect,
		URL:    &url.URL{Scheme: "https", Host: target},
		Host:   target,
		Header: http.Header{"Proxy-Authorization": {auth}},
		Body:   pr,
	}
	resp, err := rt.RoundTrip(req)
	if err != nil {
		pw.Close()
		return 0, nil, nil, err
	}
	return resp.StatusCode, pw, resp.Body, nil
}

func client(args []string) {
	server := args[0]
	rt := &http3.RoundTripper{
		TLSClientConfig: &tls.Config{InsecureSkipVerify: true},
		Dial: func(ctx context.Context, _ string, t *tls.Config, c *quic.Config) (quic.EarlyConnection, error) {
			return quic.DialAddrEarlyContext(ctx, server, t, c)
		},
	}
	defer rt.Close()
	good := basic(args[1], args[2])

	status, pw, body, err := connect(rt, args[3], good)
	if err != nil {
		fmt.Println("error", err)
		return
	}
	fmt.Println("status", status)
	// 2 MiB written in pieces while the echo is read back: both directions stream at once.
	data := make([]byte, 2<<20)
	for i := range data {
		data[i] = byte(i*7 + i>>9)
	}
	go func() {
		for off := 0; off < len(data); off += 50000 {
			end := off + 50000
			if end > len(data) {
				end = len(data)
			}
			if _, err := pw.Write(data[off:end]); err != nil {
				return
			}
		}
	}()
	got := make([]byte, len(data))
	if _, err := io.ReadFull(body, got); err != nil {
		fmt.Println("echo error", err)
	} else {
		fmt.Println("echo", bytes.Equal(got, data))
	}
	pw.Close()
	body.Close()

	for _, c := range []struct{ target, auth string }{
		{"_check", good}, {args[3], basic(args[1], "wrong")}, {"_icmp", good},
	} {
		status, pw, body, err := connect(rt, c.target, c.auth)
		if err != nil {
			fmt.Println(c.target, "error", err)
			continue
		}
		fmt.Println(c.target, status)
		pw.Close()
		body.Close()
	}
}

func main() {
	if os.Args[1] == "server" {
		serve(os.Args[2:])
	} else {
		client(os.Args[2:])
	}
}
)go";

// The peer program, built once per test run; empty when Go or Debian's quic-go is missing.
const std::string& QuicGoPeer() {
  static torvane::testing::TempDir dir("tt-quic-go");
  static const std::string bin = torvane::testing::BuildGoPeer(dir, "tt-quic-go", kQuicGoSource);
  return bin;
}

// Our HTTP/3 client to quic-go's server, which checks Proxy-Authorization and echoes the body.
TEST(TrustTunnelQuicGo, OurClientToItsServer) {
  const std::string& bin = QuicGoPeer();
  if (bin.empty()) TORVANE_SKIP_WITHOUT_PEER() << "go or Debian's quic-go is missing";
  torvane::testing::Peer peer("tt-quic-go-server");
  const std::string d = peer.Dir().Path();
  peer.Dir().Write("cert.pem", Leaf().cert);
  peer.Dir().Write("key.pem", Leaf().key);
  ASSERT_TRUE(peer.Start(
      [&](uint16_t port) {
        return std::vector<std::string>{bin,
                                        "server",
                                        "127.0.0.1:" + std::to_string(port),
                                        d + "/cert.pem",
                                        d + "/key.pem",
                                        "alice",
                                        "secret",
                                        d + "/requests.log"};
      },
      torvane::testing::Proto::UDP))
      << peer.Output();
  const net::Addr to =
      net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(peer.Port())));

  auto client = Client::New(Background(), QuicClientOptions(to));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto c = (*client)->Dial("127.0.0.1:8080");
  ExpectEcho(*c, "hello quic-go");
  ExpectEcho(*c, std::string(400000, 'g'));
  c->Close();
  EXPECT_FALSE((*client)->HealthCheck(Background())) << peer.Dir().Read("requests.log");

  auto bad = Client::New(Background(), QuicClientOptions(to, "wrong"));
  ASSERT_TRUE(bad.ok());
  auto w = (*bad)->Dial("example.com:443");
  uint8_t b[8];
  EXPECT_EQ(w->Read(b).err.Text(), "unexpected status code: 407");

  const std::string log = peer.Dir().Read("requests.log");
  EXPECT_NE(log.find("CONNECT 127.0.0.1:8080 auth=true ua=\"linux vostrel/1.10.0\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("CONNECT _check auth=true ua=\"linux\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT example.com:443 auth=false"), std::string::npos) << log;
  (*bad)->Close();
  (*client)->Close();
}

// quic-go's client, its request body a pipe, to our HTTP/3 service: 2 MiB echoed while it is
// still being written, then a health check, a wrong password and "_icmp" without an echo handler.
TEST(TrustTunnelQuicGo, ItsClientToOurService) {
  const std::string& bin = QuicGoPeer();
  if (bin.empty()) TORVANE_SKIP_WITHOUT_PEER() << "go or Debian's quic-go is missing";
  QuicFixture f;
  auto out = torvane::testing::Run("timeout 120 " + bin + " client " + f.addr.String() +
                                   " alice secret 127.0.0.1:8080 2>&1");
  EXPECT_EQ(out.out, "status 200\necho true\n_check 200\n127.0.0.1:8080 407\n_icmp 501\n");
  EXPECT_EQ(f.service->HealthChecks(), 1u);
  EXPECT_EQ(f.handler->Last().User, "alice");
  EXPECT_EQ(f.handler->Last().DestinationPort, 8080);
}

}  // namespace
}  // namespace torvane::transport::trusttunnel::trusttunnel_test
