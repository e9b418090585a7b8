// CONNECT-IP end to end: our CONNECT-IP fixture (a test-only server on our HTTP/3 and HTTP/2
// servers that demands the client certificate of an enrolled key) forwards the tunnel's packets
// into a TUN device of this test's own network namespace, where a web server and dnsmasq listen
// on 10.9.0.1. The "masque" adapter reaches them through its user-space stack in both forms:
// curl through a mixed port (names by dnsmasq through the tunnel), dig through a UDP front,
// concurrent first dials connecting once, a torn tunnel reconnecting; the tunnel functions'
// texts (403, another server key, an unenrolled client key, no extended CONNECT), the TTL rules
// on the wire and the capsules the fixture adds being skipped.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core/adapter/outbound/masque.h"
#include "core/adapter/parser.h"
#include "core/common/encoding/format.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/server.h"
#include "core/component/tunstack/packet.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/mixed/mixed.h"
#include "core/log/log.h"
#include "core/transport/http3/datagram.h"
#include "core/transport/masque/cert.h"
#include "core/transport/masque/packet.h"
#include "core/transport/masque/tunnel.h"
#include "core/transport/quic/endpoint.h"
#include "platform/api/netif.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/dnsmasq.h"
#include "testing/netns.h"
#include "testing/peer.h"
#include "testing/proxy/adapter_tunnel.h"
#include "testing/proxy/target.h"
#include "testing/proxy/udp_front.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::transport::masque::tunnel_test {
namespace {

namespace t = torvane::testing;
using adapter::outbound::Masque;
using adapter::outbound::MasqueOption;

// Evaluated during static initialization, before main runs a test. The result is kept so that
// Unavailable can turn a failure into a skip.
const bool kOwnNetns = t::EnterOwnNetns();

// The deleter goes with the pointer, so copies held by the fixture, the TLS settings and the
// options free the key once.
std::shared_ptr<EVP_PKEY> NewKey() {
  return std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// The buffer has one byte more than the text because EVP_EncodeBlock also writes a terminating
// NUL. 91 bytes of DER need 4 * 31 = 124 characters, so 125 are allocated and the resize drops the
// NUL.
std::string Base64(const std::vector<uint8_t>& der) {
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(),
                                static_cast<int>(der.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}
// i2d is called twice: with a null output it returns the length, then it writes the DER. The
// second call advances the pointer it is given, hence the separate p.
std::string PrivateKeyText(EVP_PKEY* k) {
  std::vector<uint8_t> der(static_cast<size_t>(i2d_PrivateKey(k, nullptr)));
  uint8_t* p = der.data();
  i2d_PrivateKey(k, &p);
  return Base64(der);
}
std::string PublicKeyText(EVP_PKEY* k) {
  std::vector<uint8_t> der(static_cast<size_t>(i2d_PUBKEY(k, nullptr)));
  uint8_t* p = der.data();
  i2d_PUBKEY(k, &p);
  return Base64(der);
}

constexpr uint64_t kUnknownCapsule = 0x2a1f;  // skipped by the client

// The CONNECT-IP service of the tests, one form per instance, over a TUN device "msq<n>" with
// 10.9.0.1/24 and a route to the clients' 172.16.0.0/24.
class Fixture {
 public:
  // h2 picks the server form. extended_connect matters to the HTTP/3 form alone, and a status
  // other than 200 makes the service refuse each well-formed request with it.
  struct Settings {
    bool h2 = false;
    bool extended_connect = true;
    int status = 200;
  };

  // Two unrelated keys: one identifies the service and is what clients pin, the other is the
  // single client key it lets in.
  explicit Fixture(Settings s) : s_(s), server_key_(NewKey()), enrolled_(NewKey()) {}
  ~Fixture() { Stop(); }

  bool Start() {
    // Counts across fixtures in the process, so that a test using several gets msq0, msq1 and so
    // on instead of a name clash.
    static std::atomic<int> next{0};
    const std::string name = "msq" + std::to_string(next++);
    auto tun = platform::CreateTun(name, 1500);
    EXPECT_TRUE(tun.ok()) << tun.error().Text();
    if (!tun.ok()) return false;
    tun_ = *tun;
    const int idx = tun_->Index();
    EXPECT_FALSE(platform::AddAddr(idx, "10.9.0.1", 24));
    EXPECT_FALSE(platform::SetLinkUp(idx));
    platform::Route4 r;
    // Without this route the kernel would have no way back to the tunnel clients' addresses, and
    // its replies would not reach ReadTun.
    r.Dst = "172.16.0.0";
    r.PrefixLen = 24;
    r.Index = idx;
    EXPECT_FALSE(platform::AddRoute4(r));
    // A task, as the service's own would be: the QUIC connection's datagrams are sent from it.
    reading_.Add();
    StartTask("connect-ip fixture tun", [this] {
      ReadTun();
      reading_.Done();
    });

    auto cert = GenerateCert(server_key_);
    EXPECT_TRUE(cert.ok());
    auto tls = std::make_shared<tls::ServerConfig>();
    tls->chain = *cert;
    tls->key = server_key_;
    tls->next_protos = {s_.h2 ? "h2" : "h3"};
    tls->client_auth = tls::ClientAuth::RequireAny;
    std::shared_ptr<EVP_PKEY> enrolled = enrolled_;
    // The decision rests on the public key of the leaf certificate alone, so the client may
    // present a self-made certificate as long as it carries the enrolled key.
    tls->authorize_client = [enrolled](const std::vector<tls::X509Ptr>& chain) -> Error {
      if (EVP_PKEY_eq(X509_get0_pubkey(chain.front().get()), enrolled.get()) == 1) return {};
      return Error::New("key not enrolled");
    };
    tls_ = tls;
    return s_.h2 ? StartH2() : StartH3();
  }

  // Runs once, whether called by a test or by the destructor. Closing the listeners makes the
  // accept thread return and closing the device ends ReadTun, so both closes come before the waits
  // for them.
  void Stop() {
    if (stopped_.exchange(true)) return;
    DropSessions();
    if (ln_) ln_->Close();
    if (quic_ln_) quic_ln_->Close();
    if (tun_) tun_->Close();
    if (tun_) reading_.Wait();
    if (accept_.joinable()) accept_.join();
    // Connection tasks use this object, so the counter is watched until they have left.
    t::Eventually([&] { return live_.load() == 0; });
  }

  uint16_t Port() const { return port_; }
  int Sessions() const { return sessions_.load(); }
  bool SawRoutes() const { return saw_routes_.load(); }
  std::shared_ptr<EVP_PKEY> ServerKey() const { return server_key_; }
  std::shared_ptr<EVP_PKEY> EnrolledKey() const { return enrolled_; }

  // Ends every tunnel (its connection) at once.
  void DropSessions() {
    // The callbacks are moved out under the lock and run after it is released, because sessions
    // that end as a result take the same mutex to clear the sink.
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lk(mu_);
      closers.swap(closers_);
      sink_ = nullptr;
    }
    for (auto& c : closers) c();
  }

  // The packets that came through the tunnel, oldest first.
  std::deque<std::vector<uint8_t>> Captured() {
    std::lock_guard lk(mu_);
    return captured_;
  }

 private:
  // The packet is recorded before it goes to the device, so tests can inspect it even if the
  // kernel drops it. The record holds the latest 512 packets.
  void FromClient(ByteView packet) {
    {
      std::lock_guard lk(mu_);
      captured_.emplace_back(packet.begin(), packet.end());
      if (captured_.size() > 512) captured_.pop_front();
    }
    tun_->Write(packet);
  }

  // Passes what the kernel sends into the device to the session that set the sink last. Packets
  // that arrive while no session is up are dropped. The loop ends when the device is closed.
  void ReadTun() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      net::IoResult r = tun_->Read(buf);
      if (r.err) return;
      std::function<void(ByteView)> sink;
      {
        std::lock_guard lk(mu_);
        // Copied so that the send itself runs without the lock, which FromClient needs for packets
        // going the other way.
        sink = sink_;
      }
      if (sink) sink(ByteView(buf.data(), r.n));
    }
  }

  // Returns true when the stream has been answered and the handler must stop. It runs before
  // sessions_ is raised, so refused requests do not count as tunnels.
  bool Refuse(http2::ServerStream& s) {
    if (s_.status == 200) return false;
    s.Respond(s_.status, {});
    return true;
  }

  // Listens on a free loopback UDP port and serves each QUIC connection in a task of its own. The
  // port is read from the socket because 0 was asked for.
  bool StartH3() {
    auto pc = net::ListenPacket("udp", "127.0.0.1:0");
    EXPECT_TRUE(pc.ok());
    port_ = (*pc)->LocalAddr().AddrPort().Port();
    quic::Config qc;
    qc.EnableDatagrams = true;
    qc.InitialPacketSize = 1452;
    auto ln = quic::Listen(*pc, tls_, qc, false);
    EXPECT_TRUE(ln.ok());
    if (!ln.ok()) return false;
    quic_ln_ = *ln;
    accept_ = std::thread([this] {
      for (;;) {
        auto c = quic_ln_->Accept(Background());
        if (!c.ok()) return;
        // Raised before the task starts, so that Stop cannot see zero while an accepted connection
        // is still waiting to be served.
        ++live_;
        StartTask("connect-ip fixture h3", [this, conn = *c] {
          // Weak: the handler lives inside the connection it reaches.
          auto holder = std::make_shared<std::weak_ptr<http3::ServerConn>>();
          http3::Options o;
          o.settings.h3Datagram = true;
          o.settings.enableConnectProtocol = s_.extended_connect;
          http3::ServeConn(
              conn,
              [this, holder](http2::ServerStream& s) {
                // The holder is filled by the callback below, which receives the server
                // connection; a stream whose connection is gone is not served.
                if (auto sc = holder->lock()) ServeH3(s, sc);
              },
              o,
              [this, holder](const http3::ServerConnPtr& sc) {
                *holder = sc;
                std::lock_guard lk(mu_);
                // A weak reference, so the list of closers does not keep finished connections
                // alive until the next DropSessions.
                closers_.push_back([weak = std::weak_ptr(sc)] {
                  if (auto c = weak.lock()) c->Close();
                });
              });
          --live_;
        });
      }
    });
    return true;
  }

  // Serves one tunnel: it checks the request, answers, sends a capsule the client does not know,
  // then forwards datagrams until the stream or connection ends. The request must have the form
  // DialH3 sends, otherwise the answer is 400.
  void ServeH3(http2::ServerStream& s, const http3::ServerConnPtr& conn) {
    const auto& req = s.Request();
    if (req.method != "CONNECT" || req.protocol != "cf-connect-ip" ||
        http2::FieldValue(req.fields, "capsule-protocol") != "?1") {
      s.Respond(400, {});
      return;
    }
    if (Refuse(s)) return;
    ++sessions_;
    s.Respond(200, {{"capsule-protocol", "?1"}});
    Bytes head;
    http3::AppendCapsule(head, kUnknownCapsule, Bytes(7, 0xee));
    s.ResponseBody()->Write(head);
    auto http3s = dynamic_cast<http3::ServerStream*>(&s);
    {
      std::lock_guard lk(mu_);
      sink_ = [http3s](ByteView p) {
        // The leading zero byte is the varint of context ID 0, which PacketOfDatagram looks for on
        // the client side.
        Bytes d{0};
        d.insert(d.end(), p.begin(), p.end());
        http3s->SendDatagram(d);
      };
    }
    // The client's capsules (its routes) until its stream ends, which ends the session.
    auto [ctx, stop] = WithCancel(conn->Quic()->Context());
    CancelFunc cancel = stop;
    std::shared_ptr<http2::Body> body = s.RequestBody();
    StartTask("connect-ip fixture capsules", [this, body, cancel] {
      http3::CapsuleReader reader;
      Bytes buf(65536);
      for (;;) {
        net::IoResult r = body->Read(buf);
        ByteView in(buf.data(), r.n);
        while (!in.empty()) {
          http3::CapsuleReader::Event ev;
          auto used = reader.Feed(in, ev);
          if (!used.ok()) break;
          in = in.subspan(*used);
          // 44 is the length of the client's full advertisement, 10 bytes for the IPv4 range and
          // 34 for the IPv6 one. The type and the length are compared, not the addresses.
          if (ev.kind == http3::RecordReader::Kind::kRecord &&
              ev.type == kCapsuleRouteAdvertisement && ev.value.size() == 44)
            saw_routes_ = true;
        }
        if (r.err) break;
      }
      cancel();
    });
    for (;;) {
      auto d = conn->ReceiveDatagram(ctx);
      if (!d.ok()) break;
      quic::Reader r(d->payload);
      uint64_t context = 0;
      // Datagrams for another stream or another context are passed over without ending the
      // session.
      if (d->stream_id != http3s->StreamID() || !r.Varint(context) || context != 0) continue;
      FromClient(r.Rest());
    }
    cancel();
    std::lock_guard lk(mu_);
    sink_ = nullptr;
  }

  // The TCP counterpart of StartH3. The TLS handshake runs inside the connection's task, so a slow
  // or refused client does not hold up the accept loop.
  bool StartH2() {
    auto ln = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(ln.ok());
    if (!ln.ok()) return false;
    ln_ = *ln;
    port_ = ln_->Address().AddrPort().Port();
    accept_ = std::thread([this] {
      for (;;) {
        auto raw = ln_->Accept();
        if (!raw.ok()) return;
        ++live_;
        StartTask("connect-ip fixture h2", [this, raw = *raw] {
          {
            std::lock_guard lk(mu_);
            // Registered before the handshake, so DropSessions can also end a connection that is
            // still negotiating. Closing the raw socket takes the TLS and HTTP/2 layers above it
            // down.
            closers_.push_back([raw] { raw->Close(); });
          }
          auto conn = tls::Server(Background(), raw, tls_);
          if (conn.ok()) {
            http2::ServeConn(*conn, [this](http2::ServerStream& s) { ServeH2(s); });
          } else {
            // After the alert, a graceful end: what the client sent meanwhile is read, so that
            // the kernel does not answer it with a reset that could overtake the alert.
            raw->CloseWrite();
            // Bounds the drain below, so a client that never closes its side cannot keep the task
            // alive.
            raw->SetReadDeadline(After(seconds(10)));
            Bytes sink(4096);
            while (!raw->Read(sink).err) {
            }
            raw->Close();
          }
          --live_;
        });
      }
    });
    return true;
  }

  // Serves one tunnel whose packets travel as capsules in both bodies. A request with a :protocol
  // value is answered with 400, as this form is a classic CONNECT marked by two header fields.
  void ServeH2(http2::ServerStream& s) {
    const auto& req = s.Request();
    if (req.method != "CONNECT" || !req.protocol.empty() ||
        http2::FieldValue(req.fields, "cf-connect-proto") != "cf-connect-ip" ||
        http2::FieldValue(req.fields, "pq-enabled") != "false") {
      s.Respond(400, {});
      return;
    }
    if (Refuse(s)) return;
    ++sessions_;
    s.Respond(200, {});
    auto out = s.ResponseBody();
    // Held through a shared pointer because the sink may be copied and run by the device reader;
    // it keeps each write in one piece.
    auto write_mu = std::make_shared<std::mutex>();
    Bytes head;
    http3::AppendCapsule(head, kCapsuleAddressAssign, Bytes{0, 4, 172, 16, 0, 2, 32});
    http3::AppendCapsule(head, kUnknownCapsule, Bytes(7, 0xee));
    out->Write(head);
    {
      std::lock_guard lk(mu_);
      sink_ = [out, write_mu](ByteView p) {
        // An unknown capsule before every datagram: the client skips them all.
        Bytes c;
        http3::AppendCapsule(c, kUnknownCapsule, Bytes(3, 0xee));
        AppendDatagramCapsule(c, p);
        std::lock_guard w(*write_mu);
        out->Write(c);
      };
    }
    http3::CapsuleReader reader;
    Bytes buf(65536);
    auto body = s.RequestBody();
    for (;;) {
      net::IoResult r = body->Read(buf);
      ByteView in(buf.data(), r.n);
      while (!in.empty()) {
        http3::CapsuleReader::Event ev;
        auto used = reader.Feed(in, ev);
        if (!used.ok()) return;
        in = in.subspan(*used);
        // Capsules of other types are ignored. A packet may be spread over several reads, in which
        // case the reader reports it once the last piece has arrived.
        if (ev.kind == http3::RecordReader::Kind::kRecord && ev.type == http3::kCapsuleDatagram)
          FromClient(ev.value);
      }
      if (r.err) break;
    }
    std::lock_guard lk(mu_);
    sink_ = nullptr;
  }

  const Settings s_;
  const std::shared_ptr<EVP_PKEY> server_key_, enrolled_;
  // Set by Start before the accept thread exists and not changed afterwards, so the connection
  // tasks read it without a lock.
  std::shared_ptr<const tls::ServerConfig> tls_;
  platform::TunDevicePtr tun_;
  WaitGroup reading_;
  std::thread accept_;
  net::ListenerPtr ln_;
  quic::ListenerPtr quic_ln_;
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  // sessions_ counts accepted tunnels and never goes down, which lets tests tell a reused tunnel
  // from a new one. live_ counts connections whose task has not finished.
  std::atomic<int> sessions_{0}, live_{0};
  std::atomic<bool> saw_routes_{false};
  // Guards sink_, closers_ and captured_, which the device reader, the connection tasks and the
  // test's own thread share.
  std::mutex mu_;
  std::function<void(ByteView)> sink_;
  std::vector<std::function<void()>> closers_;
  std::deque<std::vector<uint8_t>> captured_;
};

// Gives the reason these tests cannot run here, or an empty string when they can.
std::string Unavailable() {
  if (!kOwnNetns) return "needs a network namespace of its own (root)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  return {};
}
// A macro and not a function because GTEST_SKIP returns from the function it stands in, which has
// to be the test body.
#define REQUIRE_NETNS()                                                     \
  do {                                                                      \
    if (std::string why = Unavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// Settings that match the fixture: the client's enrolled private key and the service's public key
// to pin. Start must have run, since the port is read here. Network stays at its default for the
// HTTP/3 form.
MasqueOption Option(const Fixture& f, bool h2, const std::string& name) {
  MasqueOption o;
  o.Name = name;
  o.Server = "127.0.0.1";
  o.Port = f.Port();
  o.PrivateKey = PrivateKeyText(f.EnrolledKey().get());
  o.PublicKey = PublicKeyText(f.ServerKey().get());
  o.Ip = "172.16.0.2";
  o.URI = "https://masque.test/";
  o.SNI = "masque.test";
  o.UDP = true;
  if (h2) o.Network = "h2";
  return o;
}

// A failed construction is recorded and gives null, so callers that go on to use the adapter rely
// on valid options.
std::shared_ptr<Masque> Make(const MasqueOption& o) {
  auto a = adapter::outbound::NewMasque(o);
  EXPECT_TRUE(a.ok()) << a.error().Text();
  return a.ok() ? *a : nullptr;
}

// A web server on the tunnel's far side with a body of n patterned bytes.
std::unique_ptr<t::Server> Web(const std::string& body) {
  return std::make_unique<t::Server>(
      [body](net::ConnPtr c) {
        t::ReadUntil(*c, "\r\n\r\n");
        c->Write(t::Bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body));
        c->Close();
      },
      "10.9.0.1:0");
}

// Returns the body, or a text that says which step failed, so a test can compare a single string.
// A failed dial starts with "dial: "; a reply without a blank line is returned whole to show up in
// the failure.
std::string Fetch(Masque& a, const std::string& address) {
  auto c = a.DialContext(Background(), t::Target(address));
  if (!c.ok()) return "dial: " + c.error().Text();
  (*c)->SetDeadline(After(seconds(60)));
  if ((*c)->Write(t::Bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).err) return "write failed";
  std::string got = t::ReadAll(**c, seconds(60));
  (*c)->Close();
  const size_t head = got.find("\r\n\r\n");
  return head == std::string::npos ? got : got.substr(head + 4);
}

// Lower-case hex of two digits per byte, the form sha256sum prints.
std::string Sha256Hex(const std::string& s) {
  uint8_t d[32];
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), d);
  std::string out;
  for (uint8_t b : d) out += Format("%02x", b);
  return out;
}

// At least 1 MiB (1048576 bytes) of numbered lines. As the lines differ, a lost, repeated or
// swapped stretch changes the content and not just the length.
std::string Body() {
  std::string body;
  for (int i = 0; body.size() < (1 << 20); ++i) body += Format("line %d of the body\n", i);
  return body;
}

// The parameter is the HTTP version: false runs a test over HTTP/3, true over HTTP/2.
class MasqueTunnel : public ::testing::TestWithParam<bool> {};

// curl and dig through the adapter, one connect for concurrent first dials, and a reconnect
// after the service dropped the tunnel.
TEST_P(MasqueTunnel, CurlDigAndReconnect) {
  REQUIRE_NETNS();
  for (const char* p : {"curl", "dig", "dnsmasq"})
    if (!t::HaveProgram(p)) TORVANE_SKIP_WITHOUT_PEER() << p << " is not installed";
  const bool h2 = GetParam();
  Fixture f({.h2 = h2});
  ASSERT_TRUE(f.Start());
  const std::string body = Body();
  auto web = Web(body);
  t::Peer dnsmasq("dnsmasq");
  // Started after the fixture, because dnsmasq listens on the device's address.
  ASSERT_TRUE(dnsmasq.Start(
      [](uint16_t port) {
        return torvane::testing::DnsmasqCommand(port, "10.9.0.1", "web.masque.test", "10.9.0.1");
      },
      t::Proto::UDP))
      << dnsmasq.Output();

  MasqueOption o = Option(f, h2, h2 ? "masque-h2" : "masque-h3");
  o.RemoteDNSResolve = true;
  o.DNS = {"10.9.0.1:" + std::to_string(dnsmasq.Port())};
  auto a = Make(o);
  ASSERT_TRUE(a);
  {
    // Four fetches race for an adapter that has no tunnel yet. Each must get the full body, and
    // the session count must be 1: the first dials share one tunnel instead of opening four.
    std::vector<std::future<std::string>> dials;
    for (int i = 0; i < 4; ++i)
      dials.push_back(std::async(std::launch::async, [&] { return Fetch(*a, web->Address()); }));
    for (auto& d : dials) EXPECT_TRUE(d.get() == body);
    EXPECT_EQ(f.Sessions(), 1);
  }
  // The HTTP/2 form sends no route advertisement, so this is checked for HTTP/3 alone.
  if (!h2) EXPECT_TRUE(f.SawRoutes());

  // curl names the host; the adapter asks dnsmasq through the tunnel.
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  auto mixed = listener::mixed::New("127.0.0.1:0", std::make_shared<t::AdapterTunnel>(a, true));
  ASSERT_TRUE(mixed.ok());
  // --socks5-hostname leaves the name to the proxy, so curl makes no lookup of its own. Hashes are
  // compared to keep a megabyte out of the test's output, and cut removes the file name column
  // that sha256sum adds.
  EXPECT_EQ(t::RunOutput("curl -sS --max-time 60 --socks5-hostname " + (*mixed)->Address() +
                         " http://web.masque.test:" + std::to_string(web->Port()) +
                         "/ | sha256sum | cut -d' ' -f1"),
            Sha256Hex(body) + "\n");
  // dig's query rides a UDP socket of the stack.
  {
    t::UdpFront front(a, *net::AddrPort::Parse("10.9.0.1:" + std::to_string(dnsmasq.Port())));
    EXPECT_EQ(t::RunOutput("dig +short +time=20 +tries=1 @127.0.0.1 -p " +
                           std::to_string(front.Port()) + " web.masque.test A"),
              "10.9.0.1\n");
  }

  // The service drops the tunnel: the adapter notices, and the next dial connects anew.
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub.ok());
  f.DropSessions();
  bool noticed = false;
  const TimePoint until = After(seconds(60));
  // Other log lines are passed over until one names this adapter and its IP connection. If none
  // comes within 60 seconds the loop ends and the expectation below fails.
  while (auto ev = (*sub)->RecvUntil(until)) {
    if (ev->Payload.starts_with("[Masque](" + o.Name + ") ") &&
        ev->Payload.find("IP connection") != std::string::npos) {
      noticed = true;
      break;
    }
  }
  log::UnSubscribe(*sub);
  EXPECT_TRUE(noticed);
  EXPECT_TRUE(Fetch(*a, web->Address()) == body);
  // The second session shows that the fetch went through a new tunnel and not through remains of
  // the first.
  EXPECT_EQ(f.Sessions(), 2);
  (*mixed)->Close();
  // Closing is final, in contrast to a dropped tunnel: the following fetch must fail in the dial
  // itself.
  a->Close();
  EXPECT_TRUE(Fetch(*a, web->Address()).starts_with("dial: ")) << "a closed adapter dials no more";
}

// The texts of a refused tunnel.
TEST_P(MasqueTunnel, RefusalTexts) {
  REQUIRE_NETNS();
  const bool h2 = GetParam();
  {
    // A status outside 2xx is refused while the response is read, so the inner message names the
    // number, and each form adds its own prefix.
    Fixture f({.h2 = h2, .status = 403});
    ASSERT_TRUE(f.Start());
    auto a = Make(Option(f, h2, "refused"));
    auto c = a->DialContext(Background(), t::Target("10.9.0.1:80"));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text(),
              h2 ? "failed to dial connect-ip over HTTP/2: connect-ip: server responded with 403"
                 : "failed to dial connect-ip: connect-ip: server responded with 403");
  }
  {
    // 201 passes the 2xx check but is not 200, so it takes the later refusal that prints the
    // status line. Both forms give the same text there.
    Fixture f({.h2 = h2, .status = 201});
    ASSERT_TRUE(f.Start());
    auto a = Make(Option(f, h2, "created"));
    auto c = a->DialContext(Background(), t::Target("10.9.0.1:80"));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text(), "failed to dial connect-ip: 201 Created");
  }
  Fixture f({.h2 = h2});
  ASSERT_TRUE(f.Start());
  {
    // Nobody at the address: each dial fails on its own (the next one tries again).
    auto idle = net::ListenPacket("udp", "127.0.0.1:0");
    ASSERT_TRUE(idle.ok());
    // The socket stays open but is never read, so the QUIC dial gets no answer, while the TCP dial
    // finds no listener on that port number.
    MasqueOption o = Option(f, h2, "nobody");
    o.Port = (*idle)->LocalAddr().AddrPort().Port();  // no TCP listener there, and a silent UDP one
    auto a = Make(o);
    // The second round shows that a failed dial is not remembered as the adapter's final state.
    // Each round has its own 30 second limit, which ends the silent HTTP/3 attempt.
    for (int i = 0; i < 2; ++i) {
      auto [ctx, cancel] = WithTimeout(Background(), seconds(30));
      auto c = a->DialContext(ctx, t::Target("10.9.0.1:80"));
      cancel();
      ASSERT_FALSE(c.ok());
      // The text is compared for HTTP/2 alone; for HTTP/3 it is enough that the dial fails.
      if (h2)
        EXPECT_TRUE(
            c.error().Text().starts_with("connect-ip: failed to create client connection: "))
            << c.error().Text();
    }
    (*idle)->Close();
  }
  {
    // A server key other than the pinned one fails the handshake; skip-cert-verify lets it pass.
    MasqueOption o = Option(f, h2, "wrong-key");
    // A freshly made key that the service does not hold, so the pin cannot match.
    o.PublicKey = PublicKeyText(NewKey().get());
    auto a = Make(o);
    auto c = a->DialContext(Background(), t::Target("10.9.0.1:80"));
    ASSERT_FALSE(c.ok());
    EXPECT_NE(
        c.error().Text().find("remote endpoint has a different public key than what we trust"),
        std::string::npos)
        << c.error().Text();
    // The same wrong pin with checking turned off: the fetch must now go through, which shows that
    // the pin was the cause of the failure above.
    o.SkipCertVerify = true;
    auto skip = Make(o);
    auto web = Web("hello");
    EXPECT_EQ(Fetch(*skip, web->Address()), "hello");
  }
  {
    // A client key the service has not enrolled.
    MasqueOption o = Option(f, h2, "not-enrolled");
    // The pin is right but the client's own key is new, so the service rejects the certificate.
    // Both forms must report the same login text, however the alert reaches them.
    o.PrivateKey = PrivateKeyText(NewKey().get());
    auto a = Make(o);
    auto c = a->DialContext(Background(), t::Target("10.9.0.1:80"));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text(), kLoginFailed);
  }
}

// The tunnel functions on their own: TTL 64 leaves as 63 with a valid checksum, TTL 1 is dropped
// while the write succeeds.
TEST_P(MasqueTunnel, TTLOnTheWire) {
  REQUIRE_NETNS();
  const bool h2 = GetParam();
  Fixture f({.h2 = h2});
  ASSERT_TRUE(f.Start());
  auto tls = PrepareTlsConfig(f.EnrolledKey(), f.ServerKey(), "masque.test", false);
  ASSERT_TRUE(tls.ok());
  IpConnPtr conn;
  std::function<void()> closer;
  if (h2) {
    (*tls)->next_protos = {"h2"};
    H2Transport tr;
    const uint16_t port = f.Port();
    auto cfg = *tls;
    // Dials TCP and then runs the TLS handshake, because ConnectTunnelH2 expects a connection on
    // which HTTP/2 can start at once.
    tr.dial_tls = [port, cfg](const ContextPtr& ctx) -> Result<net::ConnPtr> {
      auto raw = net::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port));
      if (!raw.ok()) return raw.error();
      auto c = tls::Client(ctx, *raw, cfg);
      if (!c.ok()) return c.error();
      return net::ConnPtr(*c);
    };
    auto tunnel = ConnectTunnelH2(Background(), tr, "https://masque.test/");
    ASSERT_TRUE(tunnel.ok()) << tunnel.error().Text();
    conn = tunnel->conn;
    // Closing the tunnel does not close the HTTP client under it, so the client is kept here to be
    // closed at the end.
    closer = [c = tunnel->client] { c->Close(); };
  } else {
    auto pc = net::ListenPacket("udp", "127.0.0.1:0");
    ASSERT_TRUE(pc.ok());
    quic::Config qc;
    qc.EnableDatagrams = true;
    auto q = quic::Dial(
        Background(), *pc,
        net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(f.Port()))), *tls, qc);
    ASSERT_TRUE(q.ok()) << q.error().Text();
    auto tunnel = ConnectTunnel(Background(), *q, "https://masque.test/");
    ASSERT_TRUE(tunnel.ok()) << tunnel.error().Text();
    conn = tunnel->conn;
    closer = [c = tunnel->client] { c->Close(); };
  }
  // Two UDP packets to 10.9.0.1 (the TUN device answers nothing to them): TTL 1 then TTL 64,
  // told apart by their IP identification.
  auto packet = [](uint8_t ttl, uint8_t id) {
    auto p = tunstack::BuildUDP(*net::AddrPort::Parse("172.16.0.2:4000"),
                                *net::AddrPort::Parse("10.9.0.1:9"), t::Bytes("ttl"));
    std::vector<uint8_t> v = *p;
    // Byte 5 is the low half of the IP identification, byte 8 the TTL. Both changes make the
    // checksum stale, so it is taken again with its field set to zero first.
    v[5] = id;
    v[8] = ttl;
    v[10] = v[11] = 0;
    const uint16_t sum = tunstack::Checksum(std::span(v).first(20));
    v[10] = static_cast<uint8_t>(sum >> 8);
    v[11] = static_cast<uint8_t>(sum);
    return v;
  };
  std::vector<uint8_t> icmp;
  // The write reports success and no ICMP although the packet is dropped, since a spent TTL must
  // not look like a tunnel failure.
  EXPECT_FALSE(conn->WritePacket(packet(1, 0x71), icmp));
  EXPECT_TRUE(icmp.empty());
  EXPECT_FALSE(conn->WritePacket(packet(64, 0x72), icmp));
  std::vector<uint8_t> seen;
  // Polls because the packet reaches the fixture on another thread some time after WritePacket
  // returns.
  ASSERT_TRUE(t::Eventually(
      [&] {
        for (const auto& p : f.Captured())
          if (p.size() > 20 && p[5] == 0x72) seen = p;
        return !seen.empty();
      },
      seconds(60)));
  EXPECT_EQ(seen[8], 63);
  // A sum over a header that includes its own correct checksum comes out as 0, so this verifies
  // the value PrepareOutgoing wrote.
  EXPECT_EQ(tunstack::Checksum(std::span(seen).first(20)), 0);
  // Checked after the later packet has arrived, which gave the one written before it time to show
  // up.
  for (const auto& p : f.Captured()) EXPECT_NE(p[5], 0x71) << "the TTL-1 packet went out";
  {
    // An echo request to 10.9.0.1: the kernel's reply comes back through the tunnel.
    std::vector<uint8_t> echo(28, 0);
    echo[0] = 0x45;
    echo[3] = 28;
    echo[8] = 64;
    echo[9] = 1;
    const uint8_t src[] = {172, 16, 0, 2}, dst[] = {10, 9, 0, 1};
    std::copy(src, src + 4, echo.begin() + 12);
    std::copy(dst, dst + 4, echo.begin() + 16);
    // ICMP type 8 is an echo request; byte 25 is the low half of its identifier.
    echo[20] = 8;
    echo[25] = 7;
    // Two separate sums: the ICMP one covers bytes 20 to 27, the IP one the first 20 bytes. Each
    // is taken while its own field is still zero.
    uint16_t sum = tunstack::Checksum(std::span(echo).subspan(20));
    echo[22] = static_cast<uint8_t>(sum >> 8);
    echo[23] = static_cast<uint8_t>(sum);
    sum = tunstack::Checksum(std::span(echo).first(20));
    echo[10] = static_cast<uint8_t>(sum >> 8);
    echo[11] = static_cast<uint8_t>(sum);
    EXPECT_FALSE(conn->WritePacket(echo, icmp));
    std::vector<uint8_t> buf(2048);
    for (;;) {
      net::IoResult r = conn->ReadPacket(buf);
      ASSERT_FALSE(r.err) << r.err.Text();
      // Other packets may come first, so reading goes on until an ICMP packet (protocol 1) of type
      // 0, an echo reply, arrives.
      if (r.n >= 28 && buf[9] == 1 && buf[20] == 0) break;
    }
  }
  if (!h2) {
    // A packet over the datagram room comes back as ICMP "fragmentation needed".
    std::vector<uint8_t> big(3000, 0);
    auto p = packet(64, 0x73);
    std::copy(p.begin(), p.begin() + 20, big.begin());
    // 3000 is 11 * 256 + 184, so the length field holds 11 and 184. The copied header checksum no
    // longer fits, which does not matter as sending recomputes it.
    big[2] = 3000 >> 8;
    big[3] = 3000 & 0xff;
    EXPECT_FALSE(conn->WritePacket(big, icmp));
    // The answer has at least a 20-byte IP header and 8 bytes of ICMP, so bytes 20 and 21 are its
    // type and code: 3 and 4.
    ASSERT_GE(icmp.size(), 28u);
    EXPECT_EQ(icmp[20], 3);
    EXPECT_EQ(icmp[21], 4);
  }
  conn->Close();
  closer();
}

// Names the two runs HTTP3 and HTTP2 instead of by index.
INSTANTIATE_TEST_SUITE_P(Forms, MasqueTunnel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HTTP2" : "HTTP3"; });

// The HTTP/3 dial's own checks, and the node settings that are refused before any request.
TEST(MasqueTunnelH3, ExtendedConnectAndTemplates) {
  REQUIRE_NETNS();
  // Calls DialH3 directly with the check turned on, since ConnectTunnel always skips it and could
  // not show this error.
  Fixture f({.extended_connect = false});
  ASSERT_TRUE(f.Start());
  auto tls = PrepareTlsConfig(f.EnrolledKey(), f.ServerKey(), "masque.test", false);
  auto pc = net::ListenPacket("udp", "127.0.0.1:0");
  quic::Config qc;
  qc.EnableDatagrams = true;
  auto q = quic::Dial(
      Background(), *pc,
      net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(f.Port()))), *tls, qc);
  ASSERT_TRUE(q.ok()) << q.error().Text();
  http3::Options o;
  o.settings.h3Datagram = true;
  auto client = http3::NewClientConnection(Background(), *q, o);
  ASSERT_TRUE(client.ok());
  auto d = DialH3(Background(), *client, "https://masque.test/", {}, false);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(), "connect-ip: server didn't enable Extended CONNECT");
  // The same client serves again, because the first refusal came before a stream was opened. The
  // template error wins over the missing extended CONNECT, as the URI is parsed first.
  d = DialH3(Background(), *client, "https://masque.test/{target}/", {}, false);
  EXPECT_EQ(d.error().Text(), "connect-ip: IP flow forwarding not supported");
  (*client)->Close();

  MasqueOption node = Option(f, false, "node");
  // The adapter refuses the template when it is created, so no connection is needed to find the
  // mistake.
  node.URI = "https://masque.test/.well-known/masque/ip/{target}/{ipproto}/";
  EXPECT_EQ(adapter::outbound::NewMasque(node).error().Text(),
            "connect-ip: IP flow forwarding not supported");
}

// Nodes: the local addresses, the key checks and the keys without a built-in default.
TEST(MasqueNode, OptionsAndRefusals) {
  // The two keys come from different pairs, as in a real node: the client's own private key and
  // the service's public key.
  const std::string key = PrivateKeyText(NewKey().get()), pub = PublicKeyText(NewKey().get());
  // The network is written as "H2" in upper case, which the parser must accept as well.
  const std::string entry = "{type: masque, name: m, server: 127.0.0.1, port: 443, private-key: '" +
                            key + "', public-key: '" + pub +
                            "', ip: 172.16.0.2, uri: 'https://m.test/', sni: m.test, mtu: 1400, "
                            "network: H2, udp: true, congestion-controller: bbr}";
  auto parsed = adapter::ParseProxy(*yaml::Parse(entry));
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_EQ((*parsed)->Type(), constant::AdapterType::Masque);
  EXPECT_TRUE((*parsed)->SupportUDP());
  EXPECT_FALSE(adapter::ParseProxy(*yaml::Parse("{type: masque, name: m, server: 127.0.0.1, "
                                                "port: 443, ip: 172.16.0.2}"))
                   .ok())
      << "private-key and public-key are required";

  // A bare address becomes a single-host prefix, /32 or /128, and a given length such as /64 is
  // kept. When both families are set, IPv4 comes first.
  struct PrefixCase {
    const char *ip, *ipv6, *want;
  } prefixes[] = {
      {"172.16.0.2", "", "[172.16.0.2/32]"},
      {"", "fd00::2/64", "[fd00::2/64]"},
      {"172.16.0.2", "fd00::2", "[172.16.0.2/32 fd00::2/128]"},
      {"", "", "missing local address"},
      {"172.16.0.300", "", "ip address parse error: "},
      {"", "fd00::zz", "ipv6 address parse error: "},
  };
  for (const auto& c : prefixes) {
    MasqueOption o;
    o.Ip = c.ip;
    o.Ipv6 = c.ipv6;
    auto p = o.Prefixes();
    const std::string got = p.ok() ? Format("%v", *p) : p.error().Text();
    // Compared by its start, because the parse errors go on with details that the table leaves
    // out.
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }

  MasqueOption base;
  base.Name = "m";
  base.Server = "127.0.0.1";
  base.Port = 443;
  base.PrivateKey = key;
  base.PublicKey = pub;
  base.Ip = "172.16.0.2";
  base.URI = "https://m.test/";
  base.SNI = "m.test";
  // The unchanged options must work; otherwise the cases below could fail for a reason other than
  // the one each of them sets.
  EXPECT_TRUE(adapter::outbound::NewMasque(base).ok());
  // A well-formed public key of the wrong kind, to get past decoding and parsing and reach the
  // ECDSA check.
  std::shared_ptr<EVP_PKEY> rsa(EVP_RSA_gen(2048), EVP_PKEY_free);
  // Each case spoils one field. "%%%" is not base64 at all, while "AAAA" decodes to three zero
  // bytes that are not a key, so the two reach different errors. An MTU of 70000 does not fit in
  // 16 bits.
  struct Case {
    std::function<void(MasqueOption&)> change;
    const char* want;  // the start of the error
  } cases[] = {
      {[](auto& o) { o.PrivateKey = "%%%"; }, "failed to decode private key: illegal base64 data"},
      {[](auto& o) { o.PrivateKey = "AAAA"; }, "failed to parse private key: "},
      {[](auto& o) { o.PublicKey = "%%%"; }, "failed to decode public key: illegal base64 data"},
      {[](auto& o) { o.PublicKey = "AAAA"; }, "failed to parse public key: "},
      {[&](auto& o) { o.PublicKey = PublicKeyText(rsa.get()); },
       "failed to assert public key as ECDSA"},
      {[](auto& o) { o.URI.clear(); }, "missing uri"},
      {[](auto& o) { o.SNI.clear(); }, "missing sni"},
      {[](auto& o) { o.Ip.clear(); }, "missing local address"},
      {[](auto& o) { o.Ip = "x"; }, "ip address parse error: "},
      {[](auto& o) { o.MTU = 70000; }, "invalid masque mtu 70000"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one change does not carry over into the next.
    MasqueOption o = base;
    c.change(o);
    auto a = adapter::outbound::NewMasque(o);
    ASSERT_FALSE(a.ok()) << c.want;
    EXPECT_TRUE(a.error().Text().starts_with(c.want)) << a.error().Text();
  }
}

}  // namespace
}  // namespace torvane::transport::masque::tunnel_test
