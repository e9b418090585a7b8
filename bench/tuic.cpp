// TUIC beside a bare QUIC stream, ours to ours on loopback in one run: a download on one QUIC
// stream with nothing on it, the same download through a TUIC version 5 relay (client, server
// handler, the Connect command), and UDP packets per second through TUIC datagrams. Figures
// only: see bench/README.md.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/testpki_test.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/tuic/client.h"
#include "core/transport/tuic/server.h"
#include "testing/pem.h"

using namespace torvane;
namespace quic = transport::quic;
namespace tuic = transport::tuic;

namespace {

constexpr size_t kDownload = 256 << 20;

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

std::shared_ptr<tls::ClientConfig> ClientTls() {
  auto c = std::make_shared<tls::ClientConfig>();
  c->server_name = "localhost";
  c->insecure_skip_verify = true;
  c->next_protos = {"h3"};
  return c;
}

quic::Config Settings() {
  quic::Config c;
  c.EnableDatagrams = true;
  c.InitialStreamReceiveWindow = c.MaxStreamReceiveWindow = 15 << 20;
  c.InitialConnectionReceiveWindow = c.MaxConnectionReceiveWindow = 64 << 20;
  return c;
}

Result<quic::ConnectionPtr> DialTo(const net::Addr& to) {
  auto pc = net::ListenPacket("udp", "127.0.0.1:0");
  if (!pc.ok()) return pc.error();
  return quic::Dial(Background(), *pc, to, ClientTls(), Settings());
}

void WriteAll(net::Conn& c, size_t n) {
  static const std::vector<uint8_t> chunk(64 << 10, 'x');
  while (n > 0) {
    size_t k = std::min(n, chunk.size());
    if (c.Write({chunk.data(), k}).err) return;
    n -= k;
  }
}

size_t ReadAll(net::Conn& c) {
  std::vector<uint8_t> buf(64 << 10);
  size_t total = 0;
  for (;;) {
    auto r = c.Read(buf);
    total += r.n;
    if (r.err) return total;
  }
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
            uint8_t one;
            if (net::ReadFull(*s, {&one, 1}).err) return;
            WriteAll(*s, kDownload);
            s->CloseWrite();
          });
        }
      });
    }
  });
  auto conn = *DialTo(addr);
  for (auto _ : state) {
    auto s = *conn->OpenStream();
    uint8_t one = 1;
    s->Write({&one, 1});
    benchmark::DoNotOptimize(ReadAll(*s));
    s->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownload));
  conn->CloseWithError(0, "");
  ln->Close();
}

struct TuicPair {
  TuicPair() {
    auto pc = *net::ListenPacket("udp", "127.0.0.1:0");
    addr = pc->LocalAddr();
    ln = *quic::Listen(pc, ServerTls(), Settings(), true);
    auto o = std::make_shared<tuic::ServerOption>();
    uuid[0] = 7;
    o->users[uuid] = "bench";
    o->handle_tcp = [](net::ConnPtr c, const transport::socks5::Addr&, const std::string&) {
      StartTask("bench-tuic-download", [c] {
        WriteAll(*c, kDownload);
        c->CloseWrite();
      });
      return Error();
    };
    o->handle_udp = [this](const transport::socks5::Addr&, std::shared_ptr<tuic::ServerPacket>,
                           const std::string&) {
      packets++;
      return Error();
    };
    StartTask("bench-tuic-serve", [o, l = ln] { tuic::Serve(o, l); });
    auto co = std::make_shared<tuic::ClientOption>();
    co->version = 5;
    co->uuid = uuid;
    co->password = "bench";
    co->max_open_streams = 1000;
    co->max_udp_relay_packet_size = 1168;
    net::Addr to = addr;
    client = tuic::NewClient(co, true, [to](const ContextPtr&) { return DialTo(to); });
  }
  ~TuicPair() {
    client->Close();
    ln->Close();
  }
  net::Addr addr;
  quic::ListenerPtr ln;
  tuic::v5::Uuid uuid{};
  tuic::ClientPtr client;
  std::atomic<uint64_t> packets{0};
};

constant::Metadata Dest() {
  constant::Metadata m;
  m.Host = "bench.test";
  m.DstPort = 80;
  return m;
}

void BM_TuicStream(benchmark::State& state) {
  TuicPair p;
  for (auto _ : state) {
    auto c = p.client->DialContext(Background(), Dest());
    if (!c.ok()) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    (*c)->CloseWrite();
    benchmark::DoNotOptimize(ReadAll(**c));
    (*c)->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownload));
}

void BM_TuicUdpNative(benchmark::State& state) {
  TuicPair p;
  auto pc = p.client->ListenPacket(Background(), Dest());
  if (!pc.ok()) {
    state.SkipWithError(pc.error().Text().c_str());
    return;
  }
  std::vector<uint8_t> payload(1000, 'u');
  net::Addr to = net::Addr::UDP(*net::AddrPort::Parse("192.0.2.1:53"));
  for (auto _ : state) (*pc)->WriteTo(payload, to);
  state.counters["sent_pps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["arrived"] = static_cast<double>(p.packets.load());
  (*pc)->Close();
}

}  // namespace

BENCHMARK(BM_BareQuicStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_TuicStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_TuicUdpNative)->UseRealTime()->MinTime(2);

BENCHMARK_MAIN();
