// The TLS engine's client beside OpenSSL's (libssl) against one openssl s_server on loopback, in
// one run: full TLS 1.3 handshakes per second, and bulk download of a 32 MiB file (s_server -WWW).
// Figures only; compare the pairs of the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/common/net/socket.h"
#include "core/component/tls/conn.h"

using namespace torvane;

namespace {

constexpr size_t kFileSize = 32 << 20;

// Owns the s_server child process and the scratch directory with its certificate, key and download
// file.
struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string dir;
  // Returns only once the server takes connections, so a benchmark can dial straight away; a
  // failed set-up or a server that never listens aborts the process.
  Server() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tls-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    // The steps are chained with &&, so one failure makes the whole command fail and the check
    // below catches it. The file is named blob because kRequest asks for /blob.
    std::string cmd = "cd " + dir +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-subj /CN=localhost"
                      " -keyout key.pem -out cert.pem -days 2 2>/dev/null && head -c " +
                      std::to_string(kFileSize) + " /dev/zero > blob";
    if (std::system(cmd.c_str()) != 0) std::abort();
    // Derived from the process id, within 20000 to 39999: pid 45123 gives 25123. Runs side by side
    // thus tend to get different ports.
    port = 20000 + getpid() % 20000;
    pid = fork();
    if (pid == 0) {
      // -WWW serves files relative to the working directory, and the certificate and key are given
      // by bare names too.
      chdir(dir.c_str());
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      std::string accept = "127.0.0.1:" + std::to_string(port);
      execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", "cert.pem",
             "-key", "key.pem", "-tls1_3", "-WWW", "-quiet", nullptr);
      // Reached only when exec fails. _exit ends the child without running the exit handlers or
      // flushing the stdio buffers it got from the parent.
      _exit(127);
    }
    // Up to 100 tries with 50 ms between them, so about five seconds before giving up.
    for (int i = 0; i < 100; ++i) {  // until it listens
      if (net::Dial(Background(), "tcp", Address()).ok()) return;
      usleep(50000);
    }
    std::abort();
  }
  ~Server() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::system(("rm -rf " + dir).c_str());
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

// Started by the first call and shared from then on, so both clients are measured against the same
// server process.
Server& TheServer() {
  static Server* s = new Server();
  return *s;
}

std::shared_ptr<const tls::ClientConfig> EngineConfig() {
  static auto c = [] {
    auto c = std::make_shared<tls::ClientConfig>();
    c->server_name = "localhost";
    // The certificate is self-signed and would not verify. libssl's client carries on as well,
    // since its default mode is SSL_VERIFY_NONE.
    c->insecure_skip_verify = true;
    return std::shared_ptr<const tls::ClientConfig>(c);
  }();
  return c;
}

SSL_CTX* OpenSSLContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    // No session is cached here and none is set on a new SSL, so each connection does a full
    // handshake.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    return c;
  }();
  return ctx;
}

// Returns a connected blocking socket that the caller must close. TCP_NODELAY keeps small
// handshake messages from waiting for earlier ones to be acknowledged.
int RawSocket() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(TheServer().port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
  return fd;
}

const std::string kRequest = "GET /blob HTTP/1.0\r\n\r\n";

void BM_EngineHandshake(benchmark::State& state) {
  // Called before the loop so that generating the certificate and starting the server stay out of
  // the timing.
  TheServer();
  for (auto _ : state) {
    auto raw = net::Dial(Background(), "tcp", TheServer().Address());
    auto c = tls::Client(Background(), *raw, EngineConfig());
    if (!c.ok())
      state.SkipWithError(c.error().Text().c_str());
    else
      (*c)->Close();
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OpenSSLHandshake(benchmark::State& state) {
  TheServer();
  for (auto _ : state) {
    int fd = RawSocket();
    SSL* ssl = SSL_new(OpenSSLContext());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
    // A single call sends close_notify and does not wait for the server's.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
    close(fd);
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EngineBulk(benchmark::State& state) {
  TheServer();
  std::vector<uint8_t> buf(64 * 1024);
  for (auto _ : state) {
    auto raw = net::Dial(Background(), "tcp", TheServer().Address());
    auto c = tls::Client(Background(), *raw, EngineConfig());
    if (!c.ok()) {
      // Leaves before the failed result is dereferenced below.
      state.SkipWithError(c.error().Text().c_str());
      break;
    }
    (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(kRequest.data()), kRequest.size()));
    size_t total = 0;
    for (;;) {
      auto r = (*c)->Read(buf);
      // Added before the error is looked at, so bytes that arrive together with the end of the
      // stream still count.
      total += r.n;
      if (r.err) break;
    }
    (*c)->Close();
    // Any error ends the read loop, a normal end included, so the size tells a full download from
    // a broken one. The response header is counted too, hence "less than" and not "not equal".
    if (total < kFileSize) state.SkipWithError("short download");
    // SetBytesProcessed overwrites the earlier value, so each iteration adds its bytes to the sum
    // so far.
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(total));
  }
}

void BM_OpenSSLBulk(benchmark::State& state) {
  TheServer();
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    int fd = RawSocket();
    SSL* ssl = SSL_new(OpenSSLContext());
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
    SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size()));
    size_t total = 0;
    // SSL_read gives 0 when the connection ends and a negative value on error; both stop the loop
    // and leave the verdict to the size check.
    for (int n; (n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0;)
      total += static_cast<size_t>(n);
    SSL_free(ssl);
    close(fd);
    if (total < kFileSize) state.SkipWithError("short download");
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(total));
  }
}

}  // namespace

// Wall-clock time, because much of each iteration is spent waiting for the server process, which
// the client's CPU time would not show.
BENCHMARK(BM_EngineHandshake)->UseRealTime()->MinTime(2);
BENCHMARK(BM_OpenSSLHandshake)->UseRealTime()->MinTime(2);
BENCHMARK(BM_EngineBulk)->UseRealTime()->MinTime(3);
BENCHMARK(BM_OpenSSLBulk)->UseRealTime()->MinTime(3);
BENCHMARK_MAIN();
