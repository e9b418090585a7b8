// VLESS with the Vision flow over the engine's TLS, ours to ours, beside the same inner HTTPS
// download without a proxy, in one run: an origin of the engine's TLS 1.3 server sends 2 GiB
// to a client of the engine's TLS client, directly (PlainTLS) or through our VLESS adapter and
// our VLESS server with a direct tunnel (Vision: both directions go to the raw sockets once the
// inner session is up, and the server's relay splices). Then 10,000 connections, each a full
// inner handshake and 1 KiB back, over 8 client threads. Figures only; nothing is asserted.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/adapter/outbound/vless.h"
#include "core/common/net/copy.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/conn.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/vless/vless.h"

using namespace torvane;

namespace {

constexpr int64_t kDownload = 2LL << 30;
constexpr int kConnections = 10000;
constexpr int kThreads = 8;
constexpr const char* kUser = "5a0c9d2e-6b1f-4e3a-9c8d-7b6a5f4e3d2c";

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Keys {
  std::string cert, key;
  Keys() {
    char tmpl[] = "/tmp/vision-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string cmd = "cd " + dir +
                            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                            "-nodes -subj /CN=localhost -keyout key.pem -out cert.pem -days 2 "
                            "2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    cert = ReadText(dir + "/cert.pem");
    key = ReadText(dir + "/key.pem");
    std::system(("rm -rf " + dir).c_str());
  }
};

const Keys& TheKeys() {
  static const Keys k;
  return k;
}

std::shared_ptr<const tls::ServerConfig> OriginConfig() {
  static const auto cfg = [] {
    auto c = std::make_shared<tls::ServerConfig>();
    BIO* b = BIO_new_mem_buf(TheKeys().cert.data(), static_cast<int>(TheKeys().cert.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    c->chain = {tls::Bytes(der, der + n)};
    OPENSSL_free(der);
    X509_free(x);
    b = BIO_new_mem_buf(TheKeys().key.data(), static_cast<int>(TheKeys().key.size()));
    c->key.reset(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(b);
    return std::shared_ptr<const tls::ServerConfig>(c);
  }();
  return cfg;
}

// The origin: after the handshake it reads an 8-byte length and sends that many bytes.
class Origin {
 public:
  Origin() {
    ln_ = *net::Listen("tcp4", "127.0.0.1:0");
    thread_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c.ok()) return;
        std::thread([raw = *c] { Serve(raw); }).detach();
      }
    });
  }
  ~Origin() {
    ln_->Close();
    thread_.join();
  }
  std::string Address() const { return ln_->Address().String(); }

 private:
  static void Serve(const net::ConnPtr& raw) {
    auto t = tls::Server(Background(), raw, OriginConfig());
    if (!t.ok()) {
      raw->Close();
      return;
    }
    uint8_t len[8];
    if (!net::ReadFull(**t, len).err) {
      int64_t want = 0;
      for (uint8_t b : len) want = want << 8 | b;
      std::vector<uint8_t> buf(256 << 10, 0x5A);
      while (want > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(want, buf.size()));
        if ((*t)->Write(std::span(buf.data(), n)).err) break;
        want -= static_cast<int64_t>(n);
      }
    }
    (*t)->Close();
  }
  net::ListenerPtr ln_;
  std::thread thread_;
};

Origin& TheOrigin() {
  static Origin* o = new Origin;
  return *o;
}

// Our VLESS server with a Vision user over TLS, relaying straight to the origin.
uint16_t VlessPort() {
  static const uint16_t port = [] {
    listener::config::VlessServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.Users = {{"bench", kUser, "xtls-rprx-vision"}};
    s.Certificate = TheKeys().cert;
    s.PrivateKey = TheKeys().key;
    static auto l = listener::vless::New(s, std::make_shared<testing::DirectTunnel>());
    if (!l.ok()) std::abort();
    return (*l)->AddrList().front().AddrPort().Port();
  }();
  return port;
}

std::shared_ptr<adapter::outbound::Vless> VisionClient() {
  static const auto client = [] {
    adapter::outbound::VlessOption o;
    o.Name = "bench";
    o.Server = "127.0.0.1";
    o.Port = VlessPort();
    o.UUID = kUser;
    o.Flow = "xtls-rprx-vision";
    o.TLS = true;
    o.SkipCertVerify = true;
    o.ServerName = "localhost";
    auto v = adapter::outbound::NewVless(o);
    if (!v.ok()) std::abort();
    return *v;
  }();
  return client;
}

// The stream the inner TLS runs on: a socket to the origin, or a Vision stream through VLESS.
net::ConnPtr Carrier(bool vision) {
  if (!vision) {
    auto c = net::Dial(Background(), "tcp4", TheOrigin().Address());
    return c.ok() ? *c : nullptr;
  }
  auto m = std::make_shared<constant::Metadata>();
  if (m->SetRemoteAddress(TheOrigin().Address())) return nullptr;
  auto c = VisionClient()->DialContext(Background(), m);
  return c.ok() ? net::ConnPtr(*c) : nullptr;
}

// One inner session: handshake, ask for n bytes, read them all. The bytes read.
int64_t Fetch(bool vision, int64_t n) {
  auto carrier = Carrier(vision);
  if (!carrier) return -1;
  static const auto cfg = [] {
    auto c = std::make_shared<tls::ClientConfig>();
    c->server_name = "localhost";
    c->insecure_skip_verify = true;
    return std::shared_ptr<const tls::ClientConfig>(c);
  }();
  auto t = tls::Client(Background(), carrier, cfg);
  if (!t.ok()) {
    carrier->Close();
    return -1;
  }
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  if ((*t)->Write(len).err) return -1;
  std::vector<uint8_t> buf(256 << 10);
  int64_t got = 0;
  while (got < n) {
    auto r = (*t)->Read(buf);
    got += static_cast<int64_t>(r.n);
    if (r.err) break;
  }
  (*t)->Close();
  carrier->Close();
  return got;
}

void Download(benchmark::State& state, bool vision) {
  const uint64_t splices = net::SpliceCopyCount();
  for (auto _ : state) {
    if (Fetch(vision, kDownload) != kDownload) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(state.iterations() * kDownload);
  state.counters["splice_copies"] = static_cast<double>(net::SpliceCopyCount() - splices);
}

void Connections(benchmark::State& state, bool vision) {
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kConnections / kThreads; ++i)
          if (Fetch(vision, 1024) != 1024) ++failed;
      });
    for (auto& th : threads) th.join();
    if (failed) state.SkipWithError("failed connections");
  }
  state.counters["conn_per_s"] = benchmark::Counter(
      static_cast<double>(kConnections) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_DownloadPlainTLS(benchmark::State& s) { Download(s, false); }
void BM_DownloadVision(benchmark::State& s) { Download(s, true); }
void BM_ConnectionsPlainTLS(benchmark::State& s) { Connections(s, false); }
void BM_ConnectionsVision(benchmark::State& s) { Connections(s, true); }

BENCHMARK(BM_DownloadPlainTLS)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadVision)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectionsPlainTLS)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectionsVision)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
