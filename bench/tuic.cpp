// TUIC beside a bare QUIC stream, ours to ours on loopback in one run: a 2 GiB download on one
// QUIC stream with nothing on it, the same download through a TUIC version 5 relay (client,
// server handler, the Connect command), 10,000 short connections both ways (a stream or a
// relayed connection each, a 2-byte answer), and UDP packets per second through TUIC datagrams.
// Figures only: see bench/README.md.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/testpki_test.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/quic/udp_batch.h"
#include "core/transport/tuic/client.h"
#include "core/transport/tuic/pool.h"
#include "core/transport/tuic/server.h"
#include "testing/pem.h"

using namespace torvane;
namespace quic = transport::quic;
namespace tuic = transport::tuic;

namespace {

// The cast comes before the shift because 2 << 30 is 2147483648, one more than a 32-bit int can
// hold.
constexpr size_t kDownload = size_t(2) << 30;
constexpr int kConnections = 10000;
constexpr size_t kShort = 2;  // the answer of a short connection

// The PKI and the leaf are built on the first call and never deleted, so later calls skip key
// generation and every config carries the same certificate. The config itself is new each time.
std::shared_ptr<tls::ServerConfig> ServerTls() {
  static const tls::testpki::PKI* pki = new tls::testpki::PKI();
  static const tls::testpki::Issued* leaf =
      new tls::testpki::Issued(pki->Leaf(tls::testpki::KeyType::ECDSA256));
  auto c = std::make_shared<tls::ServerConfig>();
  c->chain = {torvane::testing::CertDer(leaf->cert)};
  c->key = torvane::testing::PrivateKeyOf(leaf->key);
  c->next_protos = {"h3"};
  return c;
}

// The protocol list must share "h3" with ServerTls, because a QUIC handshake fails when ALPN finds
// no common protocol. Verification is off since nothing here gives the client the test PKI's root.
std::shared_ptr<tls::ClientConfig> ClientTls() {
  auto c = std::make_shared<tls::ClientConfig>();
  c->server_name = "localhost";
  c->insecure_skip_verify = true;
  c->next_protos = {"h3"};
  return c;
}

// Both ends use these settings. Each initial window equals its maximum, 15 MiB for a stream and 64
// MiB for a connection, so a download does not spend its start waiting for windows to grow.
// Datagrams must be on for the UDP benchmark.
quic::Config Settings() {
  quic::Config c;
  c.EnableDatagrams = true;
  c.InitialStreamReceiveWindow = c.MaxStreamReceiveWindow = 15 << 20;
  c.InitialConnectionReceiveWindow = c.MaxConnectionReceiveWindow = 64 << 20;
  return c;
}

// Each call binds a fresh loopback socket on a port the system picks, so no two connections dialed
// here share a client socket. A failed bind is returned as the dial's error.
Result<quic::ConnectionPtr> DialTo(const net::Addr& to) {
  auto pc = net::ListenPacket("udp", "127.0.0.1:0");
  if (!pc.ok()) return pc.error();
  return quic::Dial(Background(), *pc, to, ClientTls(), Settings());
}

// Sends n bytes from one shared 64 KiB block: 2 GiB takes 32768 writes, the short answer a single
// write of 2 bytes. A write error ends it silently, and only the reader's byte count shows the
// shortfall.
void WriteAll(net::Conn& c, size_t n) {
  static const std::vector<uint8_t> chunk(64 << 10, 'x');
  while (n > 0) {
    size_t k = std::min(n, chunk.size());
    if (c.Write({chunk.data(), k}).err) return;
    n -= k;
  }
}

// Reads until the connection reports an error, which is also how the end of the stream arrives, so
// the peer has to end its sending side for this to return. r.n is added before the error is
// checked, so bytes delivered together with the error still count.
size_t ReadAll(net::Conn& c) {
  std::vector<uint8_t> buf(64 << 10);
  size_t total = 0;
  for (;;) {
    auto r = c.Read(buf);
    total += r.n;
    if (r.err) return total;
  }
}

// Wall-clock figures of one iteration: MB/s and, for the short connections, connections/s.
// The batch counters when an iteration starts, for the datagrams per system call of its run.
struct BatchMark {
  // Running totals, useful only as the difference between two marks. The four loads are separate,
  // so a mark is not one atomic snapshot.
  uint64_t recv_calls, received, send_calls, sent;
  static BatchMark Now() {
    auto& c = quic::detail::Counters();
    return {c.recv_calls.load(), c.datagrams_received.load(), c.send_calls.load(),
            c.datagrams_sent.load()};
  }
};

// Takes the closing mark, then the elapsed time. The guards avoid dividing by zero calls. MB means
// 10^6 bytes: 2 GiB in 2 s gives about 1073.7 MB/s.
void Report(benchmark::State& state, std::chrono::steady_clock::time_point t0, size_t bytes, int n,
            const BatchMark& m) {
  const BatchMark e = BatchMark::Now();
  if (e.recv_calls > m.recv_calls)
    state.counters["dg_per_recv"] = static_cast<double>(e.received - m.received) /
                                    static_cast<double>(e.recv_calls - m.recv_calls);
  if (e.send_calls > m.send_calls)
    state.counters["dg_per_send"] =
        static_cast<double>(e.sent - m.sent) / static_cast<double>(e.send_calls - m.send_calls);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.SetIterationTime(secs);
  state.counters["MB_per_s"] = static_cast<double>(bytes) / secs / 1e6;
  if (n > 1) state.counters["conns_per_s"] = n / secs;
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_BareQuicStream(benchmark::State& state) {
  auto pc = *net::ListenPacket("udp", "127.0.0.1:0");
  auto addr = pc->LocalAddr();
  auto ln = *quic::Listen(pc, ServerTls(), Settings());
  StartTask("bench-bare-accept", [ln] {
    for (;;) {
      auto c = ln->Accept(Background());
      if (!c.ok()) return;
      StartTask("bench-bare-conn", [c = *c] {
        for (;;) {
          auto s = c->AcceptStream(c->Context());
          if (!s.ok()) return;
          StartTask("bench-bare-stream", [s = *s] {
            // The request byte selects the answer: 1 for the download, anything else for the short
            // one. It also makes the stream visible, since a QUIC peer learns of a stream only
            // when a frame for it arrives.
            uint8_t one;
            if (net::ReadFull(*s, {&one, 1}).err) return;
            WriteAll(*s, one == 1 ? kDownload : kShort);
            // Ends the sending side, which lets ReadAll on the client return.
            s->CloseWrite();
          });
        }
      });
    }
  });
  // One connection, dialed outside the timed part, carries every stream of the run.
  auto conn = *DialTo(addr);
  const bool shorts = state.range(0) == 1;
  for (auto _ : state) {
    const int n = shorts ? kConnections : 1;
    const BatchMark mark = BatchMark::Now();
    const auto t0 = std::chrono::steady_clock::now();
    size_t got = 0;
    // Strictly sequential: the next stream opens only after the previous answer has been read to
    // its end.
    for (int i = 0; i < n; ++i) {
      auto s = conn->OpenStreamSync(Background());
      if (!s.ok()) return state.SkipWithError(s.error().Text().c_str());
      uint8_t one = shorts ? 2 : 1;
      (*s)->Write({&one, 1});
      got += ReadAll(**s);
      (*s)->Close();
    }
    Report(state, t0, got, n, mark);
  }
  conn->CloseWithError(0, "");
  ln->Close();
}

struct TuicPair {
  TuicPair() {
    auto pc = *net::ListenPacket("udp", "127.0.0.1:0");
    addr = pc->LocalAddr();
    ln = *quic::Listen(pc, ServerTls(), Settings(), true);
    auto o = std::make_shared<tuic::ServerOption>();
    // The server's user table and the client options must agree on this UUID and on the password,
    // or authentication fails.
    uuid[0] = 7;
    o->users[uuid] = "bench";
    // Plays the destination itself instead of dialing one: "bench.test:81" gets the short answer,
    // any other port the download. The writing runs in its own task, so the handler returns at
    // once.
    o->handle_tcp = [](net::ConnPtr c, const transport::socks5::Addr& a, const std::string&) {
      const bool shorts = a.String().ends_with(":81");
      StartTask("bench-tuic-download", [c, shorts] {
        WriteAll(*c, shorts ? kShort : kDownload);
        c->CloseWrite();
      });
      return Error();
    };
    o->handle_udp = [this](const transport::socks5::Addr&, std::shared_ptr<tuic::ServerPacket>,
                           const std::string&) {
      packets++;
      return Error();
    };
    // The task holds its own references to the options and the listener, so it does not depend on
    // the pair for them.
    StartTask("bench-tuic-serve", [o, l = ln] { tuic::Serve(o, l); });
    auto co = std::make_shared<tuic::ClientOption>();
    co->version = 5;
    co->uuid = uuid;
    co->password = "bench";
    co->max_open_streams = 1000;
    co->max_udp_relay_packet_size = 1168;
    // A local copy lets both dial functions capture the address by value instead of capturing the
    // pair.
    net::Addr to = addr;
    client = tuic::NewClient(co, true, [to](const ContextPtr&) { return DialTo(to); });
    pool = std::make_shared<tuic::PoolClient>(co, [to](const ContextPtr&) { return DialTo(to); });
  }
  ~TuicPair() {
    client->Close();
    pool->Close();
    ln->Close();
  }
  net::Addr addr;
  quic::ListenerPtr ln;
  tuic::v5::Uuid uuid{};
  tuic::ClientPtr client;
  // What the adapter dials through: a client's stream count goes down some seconds after a
  // close, so a burst of short connections spreads over more than one QUIC connection.
  std::shared_ptr<tuic::PoolClient> pool;
  // Atomic because the server's handler increments it while the benchmark's thread reads it.
  std::atomic<uint64_t> packets{0};
};

// Port 80 asks the server for the download, 81 for the short answer.
constant::Metadata Dest(uint16_t port = 80) {
  constant::Metadata m;
  // Only a label: handle_tcp looks at the port and nothing resolves the name.
  m.Host = "bench.test";
  m.DstPort = port;
  return m;
}

void BM_TuicStream(benchmark::State& state) {
  TuicPair p;
  const bool shorts = state.range(0) == 1;
  for (auto _ : state) {
    const int n = shorts ? kConnections : 1;
    const BatchMark mark = BatchMark::Now();
    const auto t0 = std::chrono::steady_clock::now();
    size_t got = 0;
    for (int i = 0; i < n; ++i) {
      auto c = shorts ? p.pool->DialContext(Background(), Dest(81))
                      : p.client->DialContext(Background(), Dest(80));
      if (!c.ok()) return state.SkipWithError(c.error().Text().c_str());
      (*c)->CloseWrite();
      got += ReadAll(**c);
      (*c)->Close();
    }
    Report(state, t0, got, n, mark);
  }
  if (shorts) state.counters["quic_conns"] = static_cast<double>(p.pool->Clients(false));
}

void BM_TuicUdpNative(benchmark::State& state) {
  TuicPair p;
  auto pc = p.client->ListenPacket(Background(), Dest());
  if (!pc.ok()) {
    state.SkipWithError(pc.error().Text().c_str());
    return;
  }
  // 1000 bytes stays below the 1168 set as max_udp_relay_packet_size.
  std::vector<uint8_t> payload(1000, 'u');
  // An address reserved for documentation; handle_udp only counts packets, so nothing is forwarded
  // to it.
  net::Addr to = net::Addr::UDP(*net::AddrPort::Parse("192.0.2.1:53"));
  for (auto _ : state) (*pc)->WriteTo(payload, to);
  state.counters["sent_pps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Read right after the last send, so packets still on their way are not in this count.
  state.counters["arrived"] = static_cast<double>(p.packets.load());
  (*pc)->Close();
}

}  // namespace

// Arg 0: the 2 GiB download; 1: the 10,000 short connections.
BENCHMARK(BM_BareQuicStream)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Manual time makes the library use what Report passes to SetIterationTime, which leaves setup out
// of the result.
BENCHMARK(BM_TuicStream)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Wall time is also what the sent_pps rate is divided by.
BENCHMARK(BM_TuicUdpNative)->UseRealTime()->MinTime(2);

BENCHMARK_MAIN();
