// The TLS engine's record path beside libssl's, in one run: one connection pair on loopback
// (the engine's client and server; libssl's client and server), the client writing 256 MiB in
// writes of 16 KiB, 256 KiB or 1 MiB and the server reading it in 32 KiB reads, as a relay
// does. Per MiB moved: heap allocations (every malloc, calloc and realloc of the process, both
// ends and libcrypto included), heap bytes asked for, and minor page faults; with the rate and
// the CPU seconds per GiB. Figures only; compare the pairs of the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "core/common/net/socket.h"
#include "core/component/tls/conn.h"

extern "C" {
// glibc's own entry points to its allocator. The replacements below must call these, since calling
// malloc from malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
// Constant-initialized, so they are ready for allocations made before any dynamic initializer has
// run.
std::atomic<uint64_t> g_allocs{0}, g_alloc_bytes{0};
}  // namespace

// Every heap allocation of the process is counted on its way to glibc.
extern "C" void* malloc(size_t n) {
  // Relaxed is enough: these are plain tallies that order no other memory, and they should add
  // little to each allocation.
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_alloc_bytes.fetch_add(n, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_alloc_bytes.fetch_add(n * m, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
// Counts as one allocation of the full new size, even if the block grows in place: going from 1024
// to 2048 bytes adds 2048.
extern "C" void* realloc(void* p, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_alloc_bytes.fetch_add(n, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void free(void* p) { __libc_free(p); }

using namespace torvane;

namespace {

// A multiple of each write size, so the writer sends exactly this much (16384, 1024 or 256
// writes). Any surplus would stay in the connection and be read by the next iteration.
constexpr size_t kTotal = 256 << 20;
constexpr size_t kReadSize = 32 * 1024;

// A self-signed P-256 pair on disk, made once by TheCert and loaded by both servers, so the two
// handshakes use the same key type.
struct Cert {
  std::string dir, cert, key;
  Cert() {
    char tmpl[] = "/tmp/tls-records-XXXXXX";
    dir = mkdtemp(tmpl);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-subj /CN=localhost -days 2 -keyout " +
        key + " -out " + cert + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
};

const Cert& TheCert() {
  static Cert* c = new Cert();
  return *c;
}

// Converts the PEM files to what the engine's configuration takes: the certificate as DER bytes
// and the key as an EVP_PKEY.
std::shared_ptr<const tls::ServerConfig> EngineServerConfig() {
  static auto cfg = [] {
    auto c = std::make_shared<tls::ServerConfig>();
    FILE* f = fopen(TheCert().cert.c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself and returns its length; the caller has
    // to release it with OPENSSL_free.
    int n = i2d_X509(x, &der);
    c->chain = {tls::Bytes(der, der + n)};
    OPENSSL_free(der);
    X509_free(x);
    f = fopen(TheCert().key.c_str(), "r");
    // The pointer takes over the key and releases it with EVP_PKEY_free.
    c->key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
    fclose(f);
    return std::shared_ptr<const tls::ServerConfig>(c);
  }();
  return cfg;
}

std::shared_ptr<const tls::ClientConfig> EngineClientConfig() {
  static auto cfg = [] {
    auto c = std::make_shared<tls::ClientConfig>();
    c->server_name = "localhost";
    c->insecure_skip_verify = true;
    return std::shared_ptr<const tls::ClientConfig>(c);
  }();
  return cfg;
}

// What one run moved and what it cost.
struct Costs {
  uint64_t allocs = 0, alloc_bytes = 0;
  long faults = 0;
  double cpu = 0;
  // Running totals since the process started; only the difference between two snapshots means
  // anything.
  static Costs Now() {
    Costs c;
    c.allocs = g_allocs.load();
    c.alloc_bytes = g_alloc_bytes.load();
    rusage u{};
    // RUSAGE_SELF covers all threads of the process, so the sending and the receiving end are both
    // in the figures.
    getrusage(RUSAGE_SELF, &u);
    c.faults = u.ru_minflt;
    // User and system time together: 1.5 s and 0.75 s give 1 + 1250000 / 1e6 = 2.25.
    c.cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
            static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    return c;
  }
};

// Divides the difference of two snapshots by the payload received. Four iterations move 1024 MiB,
// so 4096 allocations make 4 per MiB, and 2 CPU seconds make 2 per GiB.
void Report(benchmark::State& state, const Costs& a, const Costs& b, size_t moved) {
  const double mib = static_cast<double>(moved) / (1 << 20);
  state.counters["allocs_per_MiB"] = static_cast<double>(b.allocs - a.allocs) / mib;
  state.counters["alloc_KiB_per_MiB"] =
      static_cast<double>(b.alloc_bytes - a.alloc_bytes) / 1024 / mib;
  state.counters["faults_per_MiB"] = static_cast<double>(b.faults - a.faults) / mib;
  state.counters["cpu_s_per_GiB"] = (b.cpu - a.cpu) / (mib / 1024);
  state.SetBytesProcessed(static_cast<int64_t>(moved));
}

void BM_EngineRecords(benchmark::State& state) {
  const size_t write_size = static_cast<size_t>(state.range(0));
  // Port 0 lets the kernel pick a free port; the client dials the address read back from the
  // listener.
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  // Accept and the server's handshake run on another thread, because each side blocks until the
  // other answers and one thread could not do both.
  auto accepted = std::async(std::launch::async, [&] {
    auto a = (*ln)->Accept();
    return tls::Server(Background(), *a, EngineServerConfig());
  });
  auto raw = net::Dial(Background(), "tcp", (*ln)->Address().String());
  auto c = tls::Client(Background(), *raw, EngineClientConfig());
  auto s = accepted.get();
  if (!c.ok() || !s.ok()) {
    state.SkipWithError("handshake failed");
    return;
  }
  // Connection and buffers are made before the first snapshot, so their allocations and the
  // handshake's are not counted.
  std::vector<uint8_t> out(write_size, 0x5a), in(kReadSize);
  size_t moved = 0;
  Costs before = Costs::Now();
  for (auto _ : state) {
    // Writing needs its own thread: 256 MiB does not fit in the socket buffers, so a lone thread
    // would block before it came to read. Starting the thread is part of each iteration's cost.
    std::thread writer([&] {
      for (size_t sent = 0; sent < kTotal; sent += write_size) (*c)->Write(out);
    });
    size_t got = 0;
    while (got < kTotal) {
      auto r = (*s)->Read(in);
      if (r.err) break;
      got += r.n;
    }
    writer.join();
    moved += got;
  }
  // The second snapshot is taken before Report's body runs, so neither filling in the counters nor
  // closing the connections is counted.
  Report(state, before, Costs::Now(), moved);
  (*c)->Close();
  (*s)->Close();
}

void BM_OpenSSLRecords(benchmark::State& state) {
  const size_t write_size = static_cast<size_t>(state.range(0));
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(sctx, TheCert().cert.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(sctx, TheCert().key.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION);
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(cctx, TLS1_3_VERSION);
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(lfd, 1);
  socklen_t alen = sizeof(a);
  // The bind was to port 0, so the port the kernel chose has to be read back before connecting.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
  int cfd = socket(AF_INET, SOCK_STREAM, 0);
  // Completes through the listen backlog before accept is called, so the TCP connection, unlike
  // the TLS handshake, needs no second thread.
  connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  int sfd = accept(lfd, nullptr, nullptr);
  close(lfd);
  int one = 1;
  setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SSL* c = SSL_new(cctx);
  SSL* s = SSL_new(sctx);
  SSL_set_fd(c, cfd);
  SSL_set_fd(s, sfd);
  auto server_hs = std::async(std::launch::async, [&] { return SSL_accept(s); });
  const bool ok = SSL_connect(c) == 1;
  // get() stands first so that the server's handshake is waited for even when the client's has
  // failed.
  if (server_hs.get() != 1 || !ok) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::vector<uint8_t> out(write_size, 0x5a), in(kReadSize);
  size_t moved = 0;
  Costs before = Costs::Now();
  for (auto _ : state) {
    // Only the writer uses c while it runs and only this thread uses s; one SSL object must not be
    // used by two threads at once.
    std::thread writer([&] {
      for (size_t sent = 0; sent < kTotal; sent += write_size)
        SSL_write(c, out.data(), static_cast<int>(out.size()));
    });
    size_t got = 0;
    while (got < kTotal) {
      // Returns data from one record at most, so up to 16 KiB a call even though the buffer holds
      // 32 KiB.
      int n = SSL_read(s, in.data(), static_cast<int>(in.size()));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    writer.join();
    moved += got;
  }
  Report(state, before, Costs::Now(), moved);
  // The descriptors are still open after SSL_free and are closed separately.
  SSL_free(c);
  SSL_free(s);
  close(cfd);
  close(sfd);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
}

}  // namespace

// A fixed four iterations, 1 GiB in all, gives both libraries the same amount of work at each
// write size; keep the two registrations alike. Wall-clock time is used because two threads share
// the work.
BENCHMARK(BM_EngineRecords)
    ->Arg(16 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->UseRealTime()
    ->Iterations(4);
BENCHMARK(BM_OpenSSLRecords)
    ->Arg(16 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->UseRealTime()
    ->Iterations(4);
BENCHMARK_MAIN();
