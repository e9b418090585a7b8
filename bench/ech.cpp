// Encrypted Client Hello's cost: full TLS 1.3 handshakes per second by the engine's client with
// and without ECH, against BoringSSL's server (bssl-tool server -loop with a key from bssl-tool
// generate-ech) and against the engine's own server holding the same key, in one run. Figures
// only; compare the pairs of the same run (each server answers one connection at a time).
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "core/common/net/socket.h"
#include "core/component/ech/keys.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/server.h"

using namespace torvane;

namespace {

// Times full client handshakes, with and without ECH, against two servers that share one
// certificate and one ECH key: bssl-tool in a child process and the engine's own server on a
// thread. The fixture creates the key files, starts both servers and is built once, before any
// benchmark runs, so none of that is timed. All four benchmarks go through one handshake loop that
// differs only in address and ECH flag. The child, the thread and the temporary directory live
// until main takes them down in a fixed order after the last benchmark.
tls::Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return tls::Bytes(std::istreambuf_iterator<char>(f), {});
}

// Wraps DER bytes in a PEM block through a memory BIO. The pointer from BIO_get_mem_data refers to
// the BIO's own buffer, so the text is copied out before BIO_free.
std::string Pem(const char* name, const tls::Bytes& der) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio(b, name, "", der.data(), static_cast<long>(der.size()));
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// The key material and the bssl server, made once.
struct Fixture {
  std::string dir;
  tls::Bytes config_list;
  // Process id of the shell that keeps bssl-tool running, and also the id of its process group,
  // which main signals.
  pid_t bssl = -1;
  int bssl_port = 0;
  net::ListenerPtr ours;
  std::thread ours_loop;

  Fixture() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/ech-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    // The steps are joined with &&, so a failure in any of them makes the whole command return
    // nonzero. The config list is for the clients; the single config and the private key are for
    // the servers.
    std::string cmd = "cd " + dir +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-subj /CN=secret.test -addext subjectAltName=DNS:secret.test,DNS:public.test"
                      " -keyout key.pem -out cert.pem -days 2 2>/dev/null"
                      " && bssl-tool generate-ech -out-ech-config-list ech.list -out-ech-config "
                      "ech.config -out-private-key ech.key -public-name public.test -config-id 7 "
                      "-max-name-length 32 >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      fprintf(stderr, "ech bench: openssl and bssl-tool (android-boringssl) are needed\n");
      std::exit(77);
    }
    config_list = ReadFile(dir + "/ech.list");

    // Gives a port from 20000 to 39999; process 45123 gets 25123. It is computed before the fork
    // so that parent and child agree on it.
    bssl_port = 20000 + getpid() % 20000;
    // The fork happens before ours_loop is started, so the child is not copied from a process in
    // which that thread could be holding a lock.
    bssl = fork();
    if (bssl == 0) {
      chdir(dir.c_str());
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      // bssl's server ends at the first failed handshake (the readiness probe below is one):
      // the loop starts it again.
      setpgid(0, 0);
      const std::string line = "while :; do bssl-tool server -accept " + std::to_string(bssl_port) +
                               " -key key.pem -cert cert.pem -ech-key ech.key -ech-config "
                               "ech.config -loop -min-version tls1.3; done";
      execlp("sh", "sh", "-c", line.c_str(), nullptr);
      // Reached only if exec fails. _exit leaves without running the exit handlers and stdio
      // flushing inherited from the parent.
      _exit(127);
    }
    // Both parent and child set the group, so it exists whichever of them runs first.
    setpgid(bssl, bssl);
    // Waits for the server by dialing until one connection succeeds, at most 100 tries with 50 ms
    // between them.
    for (int i = 0; i < 100 && !net::Dial(Background(), "tcp", Bssl()).ok(); ++i) usleep(50000);

    // Our server with the same certificate and ECH key, one handshake at a time like bssl's.
    auto sc = std::make_shared<tls::ServerConfig>();
    {
      BIO* b = BIO_new_file((dir + "/cert.pem").c_str(), "r");
      X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
      BIO_free(b);
      unsigned char* der = nullptr;
      // With a null output pointer i2d_X509 allocates the buffer itself, so it is copied into the
      // chain and then released with OPENSSL_free.
      int n = i2d_X509(x, &der);
      sc->chain = {tls::Bytes(der, der + n)};
      OPENSSL_free(der);
      X509_free(x);
      b = BIO_new_file((dir + "/key.pem").c_str(), "r");
      sc->key = std::shared_ptr<EVP_PKEY>(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr),
                                          EVP_PKEY_free);
      BIO_free(b);
    }
    // The PEM body is the private key followed by the config, each behind a two-byte length. It
    // takes the single config, not the config list.
    tls::WireWriter body;
    body.Prefixed(2, ReadFile(dir + "/ech.key"));
    body.Prefixed(2, ReadFile(dir + "/ech.config"));
    // Writes the key into the server configuration, so it has to run before the configuration is
    // shared with the thread as const.
    if (Error e = ech::LoadECHKey(Pem("ECH KEYS", body.Buffer()), *sc)) {
      fprintf(stderr, "ech bench: %s\n", e.Text().c_str());
      std::exit(1);
    }
    // Port 0 lets the kernel choose a free port; Ours() reads the real one back from the listener.
    ours = *net::Listen("tcp", "127.0.0.1:0");
    ours_loop = std::thread([this, sc = std::shared_ptr<const tls::ServerConfig>(sc)] {
      for (;;) {
        auto c = ours->Accept();
        // Closing the listener in main makes Accept fail, which is how this thread ends.
        if (!c.ok()) return;
        auto t = tls::Server(Background(), *c, sc);
        if (t.ok())
          (*t)->Close();
        else
          (*c)->Close();
      }
    });
  }
  std::string Bssl() const { return "127.0.0.1:" + std::to_string(bssl_port); }
  std::string Ours() const { return ours->Address().String(); }
};

Fixture& F() {
  // Allocated and never deleted, so no destructor runs at exit; main does the teardown explicitly.
  static Fixture* f = new Fixture();
  return *f;
}

std::shared_ptr<const tls::ClientConfig> ClientConfig(bool ech) {
  auto c = std::make_shared<tls::ClientConfig>();
  c->server_name = "secret.test";
  // The certificate is self-signed, so verification against trusted roots would fail.
  c->insecure_skip_verify = true;
  if (ech) c->ech_config_list = F().config_list;
  return c;
}

void Handshakes(benchmark::State& state, const std::string& address, bool ech) {
  auto config = ClientConfig(ech);
  for (auto _ : state) {
    // Each iteration covers the TCP connect, the handshake and the close, not the handshake alone.
    auto raw = net::Dial(Background(), "tcp", address);
    if (!raw.ok()) {
      state.SkipWithError(raw.error().Text().c_str());
      break;
    }
    auto c = tls::Client(Background(), *raw, config);
    // Comparing with ech catches a handshake that completed without ECH being accepted, which
    // would otherwise be counted as an ECH one.
    if (!c.ok() || (*c)->State().ech_accepted != ech) {
      state.SkipWithError(c.ok() ? "ECH not as asked" : c.error().Text().c_str());
      (*raw)->Close();
      break;
    }
    (*c)->Close();
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BsslServerPlain(benchmark::State& s) { Handshakes(s, F().Bssl(), false); }
void BM_BsslServerECH(benchmark::State& s) { Handshakes(s, F().Bssl(), true); }
void BM_OurServerPlain(benchmark::State& s) { Handshakes(s, F().Ours(), false); }
void BM_OurServerECH(benchmark::State& s) { Handshakes(s, F().Ours(), true); }

}  // namespace

// Wall time is used because the server's share of the work is done in another process or thread,
// outside the CPU time of the benchmark thread.
BENCHMARK(BM_BsslServerPlain)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BsslServerECH)->UseRealTime()->MinTime(2);
BENCHMARK(BM_OurServerPlain)->UseRealTime()->MinTime(2);
BENCHMARK(BM_OurServerECH)->UseRealTime()->MinTime(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  F();
  benchmark::RunSpecifiedBenchmarks();
  // The negative id signals the whole group, so both the restarting shell and the running server
  // receive it.
  kill(-F().bssl, SIGTERM);
  waitpid(F().bssl, nullptr, 0);
  // Must precede the join, because the thread would otherwise stay blocked in Accept.
  F().ours->Close();
  F().ours_loop.join();
  std::system(("rm -rf " + F().dir).c_str());
  return 0;
}
