// The QUIC stack beside quic-go's pair on loopback, in one run: 1 GiB uploaded on one stream
// and on 16, 1200-byte datagrams, 1,000 handshakes full and resumed, and a 256 MiB HTTP/3 GET.
// Each case runs once on our client and server (both in this process) and once in a quic-go
// program that holds both of its ends (built offline from Debian's Go sources when the bench
// starts); the CPU time is the process's own in both. Figures only: see bench/README.md.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/testpki_test.h"
#include "core/component/tls/ticket.h"
#include "core/transport/http3/conn.h"
#include "core/transport/quic/endpoint.h"
#include "testing/pem.h"

using namespace torvane;
namespace quic = transport::quic;
namespace http3 = transport::http3;

namespace {

// Measures paired cases, one function driving this stack in the process and one starting the Go
// program for the same workload. The BM_Ours functions put a client against OurSink or an HTTP/3
// server and take wall and CPU time around the work; the BM_QuicGo functions read the elapsed time
// from the program's output and the CPU time from its exit record. Both hand their numbers to the
// benchmark library as manual time, mostly through Report(), so the registrations at the end must
// keep UseManualTime. GoPair() builds the program at its first use, and if that fails the Go cases
// are skipped.
constexpr size_t kGiB = size_t(1) << 30;
constexpr size_t kGet = 256 << 20;
constexpr int kDatagrams = 100000;
constexpr int kHandshakes = 1000;

// The Go half, held as source and written out by GoPair(). In stream mode each writer sends its
// share, closes its side and then reads until the server's close, so the time covers delivery as
// well. For resumed handshakes one connection fills the session cache, and the clock is restarted
// before the counted ones. Results go to standard output as name=value lines, which GoRun::Field()
// picks out, so the names printed here and those asked for below must agree.
constexpr const char* kGoPair =
    R"go(// quic-go's client and server in one process on loopback, for the QUIC benchmark: the same
// cases the bench runs on our stack, timed here; the bench reads this process's CPU time.
//
//	pair streams N TOTAL        TOTAL bytes uploaded over N streams of one connection
//	pair datagrams COUNT SIZE   COUNT datagrams of SIZE bytes; how many arrived
//	pair handshakes COUNT RESUMED
//	pair h3get SIZE             one HTTP/3 GET of SIZE bytes
//
// It prints "seconds=S" (and "arrived=N" for datagrams).
package main

import (
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"fmt"
	"io"
	"math/big"
	"net/http"
	"os"
	"strconv"
	"sync"
	"sync/atomic"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

func serverTLS(alpn string) *tls.Config {
	key, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	tmpl := &x509.Certificate{SerialNumber: big.NewInt(1), Subject: pkix.Name{CommonName: "localhost"},
		DNSNames: []string{"localhost"}, NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(time.Hour)}
	der, _ := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	return &tls.Config{Certificates: []tls.Certificate{{Certificate: [][]byte{der}, PrivateKey: key}},
		NextProtos: []string{alpn}}
}

func config() *quic.Config {
	return &quic.Config{EnableDatagrams: true, MaxIncomingStreams: 1000,
		InitialStreamReceiveWindow: 15 << 20, MaxStreamReceiveWindow: 15 << 20,
		InitialConnectionReceiveWindow: 64 << 20, MaxConnectionReceiveWindow: 64 << 20}
}

func clientTLS(alpn string, cache tls.ClientSessionCache) *tls.Config {
	return &tls.Config{InsecureSkipVerify: true, ServerName: "localhost", NextProtos: []string{alpn},
		ClientSessionCache: cache}
}

func main() {
	mode := os.Args[1]
	a, _ := strconv.Atoi(os.Args[2])
	b := 0
	if len(os.Args) > 3 {
		b, _ = strconv.Atoi(os.Args[3])
	}
	if mode == "h3get" {
		h3get(a)
		return
	}
	ln, err := quic.ListenAddr("127.0.0.1:0", serverTLS("bench"), config())
	if err != nil {
		panic(err)
	}
	var arrived int64
	go func() {
		for {
			c, err := ln.Accept(context.Background())
			if err != nil {
				return
			}
			go func() {
				for {
					if _, err := c.ReceiveMessage(); err != nil {
						return
					}
					atomic.AddInt64(&arrived, 1)
				}
			}()
			go func() {
				for {
					s, err := c.AcceptStream(context.Background())
					if err != nil {
						return
					}
					go func() { io.Copy(io.Discard, s); s.Close() }()
				}
			}()
		}
	}()
	addr := ln.Addr().String()
	cache := tls.NewLRUClientSessionCache(10)
	start := time.Now()
	switch mode {
	case "streams":
		c, err := quic.DialAddr(addr, clientTLS("bench", nil), config())
		if err != nil {
			panic(err)
		}
		var wg sync.WaitGroup
		chunk := make([]byte, 64<<10)
		for i := 0; i < a; i++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				s, _ := c.OpenStreamSync(context.Background())
				for left := b / a; left > 0; left -= len(chunk) {
					n := len(chunk)
					if left < n {
						n = left
					}
					s.Write(chunk[:n])
				}
				s.Close()
				io.Copy(io.Discard, s) // the server's FIN: everything arrived
			}()
		}
		wg.Wait()
		c.CloseWithError(0, "")
	case "datagrams":
		c, err := quic.DialAddr(addr, clientTLS("bench", nil), config())
		if err != nil {
			panic(err)
		}
		p := make([]byte, b)
		for i := 0; i < a; i++ {
			c.SendMessage(p)
		}
		time.Sleep(200 * time.Millisecond)
		c.CloseWithError(0, "")
		fmt.Printf("arrived=%d\n", atomic.LoadInt64(&arrived))
	case "handshakes":
		if b == 1 {
			c, err := quic.DialAddr(addr, clientTLS("bench", cache), config())
			if err != nil {
				panic(err)
			}
			c.CloseWithError(0, "")
			start = time.Now()
		}
		for i := 0; i < a; i++ {
			conf := clientTLS("bench", nil)
			if b == 1 {
				conf = clientTLS("bench", cache)
			}
			c, err := quic.DialAddr(addr, conf, config())
			if err != nil {
				panic(err)
			}
			c.CloseWithError(0, "")
		}
	}
	fmt.Printf("seconds=%f\n", time.Since(start).Seconds())
}

func h3get(size int) {
	body := make([]byte, 1<<20)
	srv := &http3.Server{TLSConfig: serverTLS("h3"), QuicConfig: config(),
		Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			for left := size; left > 0; left -= len(body) {
				n := len(body)
				if left < n {
					n = left
				}
				w.Write(body[:n])
			}
		})}
	ln, err := quic.ListenAddrEarly("127.0.0.1:0", srv.TLSConfig, config())
	if err != nil {
		panic(err)
	}
	go srv.ServeListener(ln)
	rt := &http3.RoundTripper{TLSClientConfig: clientTLS("h3", nil), QuicConfig: config()}
	start := time.Now()
	res, err := (&http.Client{Transport: rt}).Get("https://" + ln.Addr().String() + "/")
	if err != nil {
		panic(err)
	}
	n, _ := io.Copy(io.Discard, res.Body)
	fmt.Printf("seconds=%f\nbytes=%d\n", time.Since(start).Seconds(), n)
}
)go";

// Adds user and system time. For example, 2.5 s of user and 1.25 s of system time give 3.75.
double CpuSeconds(const rusage& ru) {
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Covers all threads of the process, hence client and server together. Callers take the difference
// of two readings to leave out earlier work.
double SelfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return CpuSeconds(ru);
}

// The quic-go pair, built once (empty when Go or Debian's quic-go is missing).
const std::string& GoPair() {
  static const std::string bin = [] {
    const std::string dir =
        std::filesystem::temp_directory_path() / ("bench-quic-go-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the source is completely written
    // before the compiler reads it.
    std::ofstream(dir + "/pair.go") << kGoPair;
    // Module mode is off so that imports are resolved from the system's Go source tree, and
    // GOPROXY=off rules out downloads. The compiler's messages are discarded; only the exit status
    // decides.
    const std::string cmd = "cd " + dir +
                            " && GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= GOPROXY=off "
                            "go build -o pair pair.go >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? dir + "/pair" : std::string();
  }();
  return bin;
}

// Runs the pair with args; its output and CPU seconds (its rusage).
struct GoRun {
  std::string out;
  double cpu = 0;
  bool ok = false;
  // Finds the name wherever it stands in the output and reads the number behind the equals sign;
  // the newline ends it. A missing name gives -1. In "arrived=99000" followed by a line
  // "seconds=0.81", asking for seconds gives 0.81.
  double Field(const std::string& name) const {
    const size_t at = out.find(name + "=");
    return at == std::string::npos ? -1 : std::stod(out.substr(at + name.size() + 1));
  }
};

GoRun RunGo(const std::vector<std::string>& args) {
  GoRun r;
  int fds[2];
  // Calling GoPair() here finishes the build before the fork, so the child only looks up the ready
  // path. An r returned at this point has ok still false.
  if (GoPair().empty() || pipe(fds) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's standard output becomes the pipe, which is how the program's figures reach the
    // parent.
    dup2(fds[1], 1);
    close(fds[0]);
    std::vector<char*> argv{const_cast<char*>(GoPair().c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit leaves without flushing output buffers copied from the
    // parent, which would otherwise be printed twice.
    _exit(127);
  }
  // The parent must give up its own write end, or the read loop below would never see the end of
  // the output.
  close(fds[1]);
  char buf[4096];
  // The output is drained before the wait, since a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  rusage ru{};
  // wait4 gives the usage of this one child, so the time spent by the Go compiler in GoPair()
  // stays out of the figure.
  wait4(pid, &status, 0, &ru);
  r.cpu = CpuSeconds(ru);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// The certificate is issued at the first call and shared by all servers in the run, so issuing it
// is not repeated for each case.
const tls::testpki::Issued& Leaf() {
  static const tls::testpki::PKI* pki = new tls::testpki::PKI();
  static const tls::testpki::Issued* leaf =
      new tls::testpki::Issued(pki->Leaf(tls::testpki::KeyType::ECDSA256));
  return *leaf;
}

std::shared_ptr<tls::ServerConfig> ServerTls(const char* alpn) {
  auto c = std::make_shared<tls::ServerConfig>();
  c->chain = {torvane::testing::CertDer(Leaf().cert)};
  c->key = torvane::testing::PrivateKeyOf(Leaf().key);
  c->next_protos = {alpn};
  // Gives the server a ticket sealer, which the resumed handshakes depend on. Every call makes a
  // new one, so servers do not share it.
  c->session_tickets = std::make_shared<tls::TicketSealer>();
  return c;
}

// Leaves the session cache unset, so connections made with this alone do full handshakes;
// BM_OursHandshakes adds a cache for the resumed case. Skipping verification means that the test
// authority need not be installed as a root.
std::shared_ptr<tls::ClientConfig> ClientTls(const char* alpn) {
  auto c = std::make_shared<tls::ClientConfig>();
  c->server_name = "localhost";
  c->insecure_skip_verify = true;
  c->next_protos = {alpn};
  return c;
}

// The same windows as the quic-go pair's.
quic::Config Settings() {
  quic::Config c;
  c.EnableDatagrams = true;
  c.MaxIncomingStreams = 1000;
  // 15 MiB for a stream and 64 MiB for a connection. The initial and the maximum values are equal,
  // so the windows start at full size and have no room to grow during a run. Change them together
  // with config() in the Go source, or the two sides are no longer comparable.
  c.InitialStreamReceiveWindow = c.MaxStreamReceiveWindow = 15 << 20;
  c.InitialConnectionReceiveWindow = c.MaxConnectionReceiveWindow = 64 << 20;
  return c;
}

// Each connection gets a new UDP socket on a port the kernel picks, so the handshake cases include
// the cost of opening one. Failures of the socket and of the dial both come back in the Result.
Result<quic::ConnectionPtr> DialTo(const net::Addr& to, std::shared_ptr<tls::ClientConfig> tls) {
  auto pc = net::ListenPacket("udp", "127.0.0.1:0");
  if (!pc.ok()) return pc.error();
  return quic::Dial(Background(), *pc, to, std::move(tls), Settings());
}

// Our server: every stream read to its end and closed, datagrams counted.
struct OurSink {
  // One task accepts connections. Each connection gets a task that counts datagrams and one that
  // accepts streams, and each stream a reader of its own, so 16 streams are drained side by side.
  // The loops end when the listener or the connection fails, so closing the listener in the
  // destructor is what stops the accept task.
  OurSink() {
    auto pc = *net::ListenPacket("udp", "127.0.0.1:0");
    addr = pc->LocalAddr();
    ln = *quic::Listen(pc, ServerTls("bench"), Settings());
    StartTask("bench-quic-accept", [this, l = ln] {
      for (;;) {
        auto c = l->Accept(Background());
        if (!c.ok()) return;
        StartTask("bench-quic-datagrams", [this, c = *c] {
          while (c->ReceiveDatagram(c->Context()).ok()) ++arrived;
        });
        StartTask("bench-quic-conn", [c = *c] {
          for (;;) {
            auto s = c->AcceptStream(c->Context());
            if (!s.ok()) return;
            StartTask("bench-quic-stream", [s = *s] {
              std::vector<uint8_t> buf(64 << 10);
              while (!s->Read(buf).err) {
              }
              // Closing after the last byte was read gives the client its end of stream, which the
              // writers in BM_OursStreams wait for as proof of delivery.
              s->Close();
            });
          }
        });
      }
    });
  }
  ~OurSink() { ln->Close(); }
  net::Addr addr;
  quic::ListenerPtr ln;
  std::atomic<int64_t> arrived{0};
};

// The rate is in decimal megabytes, while the CPU cost is scaled to a binary GiB. For 1 GiB in 2 s
// with 3 s of CPU time it reports about 537 MB/s and 3 s per GiB; a 256 MiB transfer using 1 s of
// CPU counts as 4.
void Report(benchmark::State& state, double seconds, double cpu, double bytes) {
  state.SetIterationTime(seconds);
  state.counters["MB_per_s"] = bytes / seconds / 1e6;
  state.counters["cpu_s_per_GiB"] = cpu / (bytes / kGiB);
}

void BM_OursStreams(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  OurSink sink;
  // Connecting happens before the clock starts, so the figures leave out the handshake.
  auto conn = DialTo(sink.addr, ClientTls("bench"));
  if (!conn.ok()) return state.SkipWithError(conn.error().Text().c_str());
  for (auto _ : state) {
    const double cpu0 = SelfCpu();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    for (int i = 0; i < n; ++i) {
      writers.emplace_back([&] {
        auto s = (*conn)->OpenStreamSync(Background());
        if (!s.ok()) return;
        static const std::vector<uint8_t> chunk(64 << 10, 'x');
        // Divides the total evenly: with 16 streams each sends 64 MiB in 1024 chunks. Both
        // registered stream counts divide 1 GiB without a remainder; another count could send
        // slightly less than Report() is told.
        for (size_t left = kGiB / n; left > 0;) {
          const size_t k = std::min(left, chunk.size());
          if ((*s)->Write({chunk.data(), k}).err) return;
          left -= k;
        }
        (*s)->CloseWrite();
        uint8_t b[16];
        // Waits for the server to close the stream, so the time ends when the data has been read
        // at the far side and not when it was merely queued.
        while (!(*s)->Read(b).err) {
        }
      });
    }
    for (auto& w : writers) w.join();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Report(state, secs, SelfCpu() - cpu0, static_cast<double>(kGiB));
  }
  (*conn)->CloseWithError(0, "");
}

void BM_QuicGoStreams(benchmark::State& state) {
  for (auto _ : state) {
    auto r = RunGo({"streams", std::to_string(state.range(0)), std::to_string(kGiB)});
    if (!r.ok) return state.SkipWithError("the quic-go pair did not run (go, quic-go missing?)");
    // The seconds come from the program's own clock, while the CPU time spans its whole life,
    // including start-up and the handshake.
    Report(state, r.Field("seconds"), r.cpu, static_cast<double>(kGiB));
  }
}

void BM_OursDatagrams(benchmark::State& state) {
  OurSink sink;
  auto conn = DialTo(sink.addr, ClientTls("bench"));
  if (!conn.ok()) return state.SkipWithError(conn.error().Text().c_str());
  const std::vector<uint8_t> payload(1200, 'd');
  for (auto _ : state) {
    const double cpu0 = SelfCpu();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kDatagrams; ++i) (*conn)->SendDatagram(payload);
    // The clock stops after the last send. The CPU reading is taken after the pause below, so it
    // also includes the work of receiving.
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last ones land
    // The rate counts the payload handed over, 120,000,000 bytes. QUIC does not resend lost
    // datagrams, so the arrived counter has to be read beside it.
    Report(state, secs, SelfCpu() - cpu0, 1200.0 * kDatagrams);
    state.counters["arrived"] = static_cast<double>(sink.arrived.load());
  }
  (*conn)->CloseWithError(0, "");
}

void BM_QuicGoDatagrams(benchmark::State& state) {
  for (auto _ : state) {
    auto r = RunGo({"datagrams", std::to_string(kDatagrams), "1200"});
    if (!r.ok) return state.SkipWithError("the quic-go pair did not run");
    Report(state, r.Field("seconds"), r.cpu, 1200.0 * kDatagrams);
    state.counters["arrived"] = r.Field("arrived");
  }
}

void BM_OursHandshakes(benchmark::State& state) {
  const bool resumed = state.range(0) == 1;
  OurSink sink;
  auto tls = ClientTls("bench");
  if (resumed) {
    // The cache lives in the one client configuration that all dials share. The extra connection
    // is made before the timing so that its session can be resumed by the counted ones.
    tls->sessions = std::make_shared<tls::SessionCache>();
    if (auto c = DialTo(sink.addr, tls); c.ok()) (*c)->CloseWithError(0, "");
  }
  for (auto _ : state) {
    const double cpu0 = SelfCpu();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kHandshakes; ++i) {
      auto c = DialTo(sink.addr, tls);
      if (!c.ok()) return state.SkipWithError(c.error().Text().c_str());
      (*c)->CloseWithError(0, "");
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    state.counters["handshakes_per_s"] = kHandshakes / secs;
    // CPU seconds times 1000 give milliseconds, divided by the 1000 handshakes: 2.5 s in total is
    // 2.5 ms each, for client and server together.
    state.counters["cpu_ms_each"] = (SelfCpu() - cpu0) * 1000 / kHandshakes;
  }
}

void BM_QuicGoHandshakes(benchmark::State& state) {
  for (auto _ : state) {
    // The benchmark argument is passed on as the program's RESUMED value, so 0 and 1 mean the same
    // on both sides.
    auto r = RunGo({"handshakes", std::to_string(kHandshakes), std::to_string(state.range(0))});
    if (!r.ok) return state.SkipWithError("the quic-go pair did not run");
    const double secs = r.Field("seconds");
    state.SetIterationTime(secs);
    state.counters["handshakes_per_s"] = kHandshakes / secs;
    state.counters["cpu_ms_each"] = r.cpu * 1000 / kHandshakes;
  }
}

void BM_OursH3Get(benchmark::State& state) {
  auto server = std::make_shared<http3::Server>([](http2::ServerStream& st) {
    st.Respond(200, {{"content-length", std::to_string(kGet)}});
    static const std::vector<uint8_t> chunk(1 << 20, 'g');
    // The size is exactly 256 chunks of 1 MiB. left is unsigned, so a size that is no multiple
    // would wrap past zero and the loop would go on sending.
    for (size_t left = kGet; left > 0; left -= chunk.size())
      if (st.ResponseBody()->Write(chunk).err) return;
  });
  auto pc = *net::ListenPacket("udp", "127.0.0.1:0");
  const net::Addr addr = pc->LocalAddr();
  auto ln = *quic::Listen(pc, ServerTls("h3"), Settings(), true);
  // Serving gets a thread of its own because the client side runs in the benchmark thread.
  std::thread serve([&] { server->Serve(ln); });
  // The dial callback ignores the name it is given and connects to the captured loopback address,
  // with a new socket for every connection.
  http3::RoundTripper rt([addr](const ContextPtr& ctx, const std::string&) {
    auto c = net::ListenPacket("udp", "127.0.0.1:0");
    if (!c.ok()) return Result<quic::ConnectionPtr>(c.error());
    return quic::Dial(ctx, *c, addr, ClientTls("h3"), Settings());
  });
  for (auto _ : state) {
    const double cpu0 = SelfCpu();
    const auto t0 = std::chrono::steady_clock::now();
    http2::RequestHead h;
    h.authority = "localhost:" + std::to_string(addr.AddrPort().Port());
    h.path = "/";
    auto st = rt.Open(Background(), h, nullptr);
    if (!st.ok()) return state.SkipWithError(st.error().Text().c_str());
    auto res = (*st)->WaitResponse(Background());
    if (!res.ok()) return state.SkipWithError(res.error().Text().c_str());
    std::vector<uint8_t> buf(1 << 16);
    size_t got = 0;
    for (;;) {
      auto r = (*st)->ResponseBody()->Read(buf);
      got += r.n;
      if (r.err) break;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Uses the bytes really read, so a body cut short does not count as a full 256 MiB.
    Report(state, secs, SelfCpu() - cpu0, static_cast<double>(got));
  }
  // The client goes first, then the server; closing the server has to come before the join,
  // because that is what lets Serve() return.
  rt.Close();
  server->Close();
  serve.join();
}

void BM_QuicGoH3Get(benchmark::State& state) {
  for (auto _ : state) {
    auto r = RunGo({"h3get", std::to_string(kGet)});
    if (!r.ok) return state.SkipWithError("the quic-go pair did not run");
    Report(state, r.Field("seconds"), r.cpu, r.Field("bytes"));
  }
}

}  // namespace

// One iteration already moves the full gigabyte, so the count is fixed at 1 and the library does
// not repeat it to reach a minimum time. Manual time makes it use the seconds set in the loop, the
// only way to report a time measured inside the Go process.
BENCHMARK(BM_OursStreams)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicGoStreams)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursDatagrams)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicGoDatagrams)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// Argument 0 runs full handshakes and 1 resumed ones.
BENCHMARK(BM_OursHandshakes)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicGoHandshakes)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursH3Get)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicGoH3Get)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
