// The local proxy ports end to end: one large download through the mixed port (SOCKS5 and HTTP
// CONNECT, DIRECT) against the same download without a proxy and through danted, and the
// connection set-up rate through the HTTP listener against danted. Run by mixed_port.sh, which
// prints the ratios.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/adapter/outbound/direct.h"
#include "core/adapter/proxy.h"
#include "core/common/net/socket.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/listener.h"
#include "core/log/log.h"
#include "core/transport/socks5/socks5.h"
#include "core/tunnel/tunnel.h"

// Holds the origin servers, the proxy under test and danted in one lazily built World, which the
// three benchmarks reach through W(). A benchmark asks Open() for a connection along a numbered
// path, then sends its own request over it and reads until the peer closes or the reply is
// complete. Open() hides the SOCKS5 or CONNECT exchange, so the same loop runs over a direct and a
// tunnelled connection. For the two forwarding paths it only connects, and the caller must write
// an absolute-URI request.
extern char** environ;

namespace {

using namespace torvane;
namespace s5 = transport::socks5;

// 268,435,456 bytes, exactly 1024 blocks of 256 KiB. The senders step by whole blocks, so a size
// that is no multiple of the block would overshoot and fail the exact count in BM_Download.
constexpr size_t kDownload = 256 << 20;
constexpr size_t kUpload = 256 << 20;

// Port 0 lets the kernel pick a free port. The listener is closed again so that the proxy listener
// or danted can bind the number.
uint16_t FreePort() {
  auto l = *net::Listen("tcp", "127.0.0.1:0");
  uint16_t p = l->Address().AddrPort().Port();
  l->Close();
  return p;
}

// Serves every connection on its own thread: reads one request line block, then answers.
class Server {
 public:
  // The socket listens before the accept thread starts, so Port() is valid at once and early
  // clients wait in the backlog. Both kinds of thread are detached and use this, so a Server must
  // outlive them. Connections run serve_ at the same time, so it must keep its state in locals.
  explicit Server(std::function<void(net::Conn&)> serve) : serve_(std::move(serve)) {
    ln_ = *net::Listen("tcp", "127.0.0.1:0");
    std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c.ok()) return;
        std::thread([this, c = *c] {
          serve_(*c);
          // The close is what ends the read loops of BM_Download and BM_ConnectionRate.
          c->Close();
        }).detach();
      }
    }).detach();
  }
  uint16_t Port() const { return ln_->Address().AddrPort().Port(); }

 private:
  std::function<void(net::Conn&)> serve_;
  net::ListenerPtr ln_;
};

// Returns after the blank line that ends a header, or quietly on a read error. Bytes that arrive
// behind the blank line in the same read are dropped, so it suits only exchanges where nothing
// follows until the caller goes on.
void ReadRequest(net::Conn& c) {
  std::string got;
  uint8_t buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto r = c.Read(buf);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) return;
  }
}

struct World {
  std::shared_ptr<tunnel::Tunnel> tunnel = std::make_shared<tunnel::Tunnel>();
  // Members are initialised in the order of declaration, so the ports are chosen and the three
  // servers listen before the constructor body sets up the proxy.
  uint16_t mixed = FreePort(), http = FreePort(), danted = FreePort();
  // Stays negative when danted could not be started; the benchmarks test for that and skip the
  // danted path.
  pid_t danted_pid = -1;
  Server source{[](net::Conn& c) {
    ReadRequest(c);
    std::vector<uint8_t> block(256 << 10, 'x');
    for (size_t sent = 0; sent < kDownload; sent += block.size()) {
      if (c.Write(block).err) return;
    }
  }};
  // Reads one request whose body is kUpload bytes long, then answers 200 with "ok".
  Server sink{[](net::Conn& c) {
    std::string got;
    std::vector<uint8_t> buf(256 << 10);
    size_t body = 0;
    for (;;) {
      auto r = c.Read(buf);
      // Only the start of the request is kept, enough to find the header, while body counts every
      // byte. This keeps 256 MiB from piling up in memory and from being searched again at each
      // read.
      if (got.size() < 8192) got.append(reinterpret_cast<char*>(buf.data()), r.n);
      body += r.n;
      if (r.err) return;
      if (size_t end = got.find("\r\n\r\n"); end != std::string::npos) {
        // With a 120-byte header, end is 116, so the upload is complete once body reaches 120 +
        // kUpload. The subtraction cannot wrap, because got never holds more bytes than body has
        // counted.
        if (body - (end + 4) >= kUpload) break;
      }
    }
    std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    c.Write({reinterpret_cast<const uint8_t*>(ok.data()), ok.size()});
  }};
  Server small{[](net::Conn& c) {
    ReadRequest(c);
    std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    c.Write({reinterpret_cast<const uint8_t*>(ok.data()), ok.size()});
  }};

  World() {
    log::SetLevel(log::LogLevel::WARNING);
    adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("0.0.0.0/0")});
    // The DIRECT proxy and the mode are in place before the two listeners open, so even the first
    // connection finds a configured tunnel.
    tunnel::ProxyMap proxies;
    proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    tunnel->UpdateProxies(proxies, {});
    tunnel->SetMode(tunnel::TunnelMode::Direct);
    tunnel->OnRunning();
    listener::ReCreateMixed(mixed, tunnel);
    listener::ReCreateHTTP(http, tunnel);
    StartDanted();
  }
  ~World() {
    if (danted_pid > 0) {
      kill(danted_pid, SIGTERM);
      waitpid(danted_pid, nullptr, 0);
    }
  }

  void StartDanted() {
    std::string dir = "/tmp/bench-danted-" + std::to_string(getpid());
    std::system(("mkdir -p " + dir).c_str());
    std::ofstream conf(dir + "/danted.conf");
    conf << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << danted
         << "\nexternal: 127.0.0.1\n"
         << "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: "
            "nobody\n"
         << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    // Flushes the configuration to disk before danted is started to read it.
    conf.close();
    std::string c = dir + "/danted.conf", p = dir + "/danted.pid";
    const char* argv[] = {"danted", "-f", c.c_str(), "-p", p.c_str(), nullptr};
    if (posix_spawnp(&danted_pid, "danted", nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      // After a failed spawn the pid variable has no specified value, so it is set back to the
      // mark for not running.
      danted_pid = -1;
      return;
    }
    // Waits until danted accepts a connection, with 200 tries 25 ms apart, or about five seconds
    // of sleep at most.
    for (int i = 0; i < 200; ++i) {
      if (net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(danted)).ok()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
};

// Built at the first call, which the benchmarks make before their timed loop, so the set-up is not
// measured. The object is never deleted, so the detached server threads can use it until the
// process ends.
World& W() {
  static World* w = new World();
  return *w;
}

// The values are the benchmark arguments and appear in the reported names, so a new path belongs
// at the end.
enum Path { kDirect, kSocks5Mixed, kConnectMixed, kSocks5Danted, kHTTPListener, kAbsoluteMixed };

// A connection to target through the path; the HTTP listener path gets the request itself.
net::ConnPtr Open(Path path, uint16_t target) {
  std::string to = "127.0.0.1:" + std::to_string(target);
  auto dial = [](uint16_t port) {
    return *net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  };
  switch (path) {
    case kDirect: return dial(target);
    case kSocks5Mixed:
    case kSocks5Danted: {
      auto c = dial(path == kSocks5Mixed ? W().mixed : W().danted);
      // A refused handshake gives a null connection, which BM_ConnectionRate and BM_Upload report
      // as a failed connect.
      if (!s5::ClientHandshake(*c, s5::ParseAddr(to), s5::kCmdConnect, nullptr).ok())
        return nullptr;
      return c;
    }
    case kConnectMixed: {
      auto c = dial(W().mixed);
      std::string req = "CONNECT " + to + " HTTP/1.1\r\nHost: " + to + "\r\n\r\n";
      c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
      // The status block must be consumed here, or the caller would take it for the target's data
      // and BM_Download would count too many bytes.
      ReadRequest(*c);  // the 200 status block
      return c;
    }
    case kHTTPListener: return dial(W().http);
    case kAbsoluteMixed: return dial(W().mixed);
  }
  return nullptr;
}

void BM_Download(benchmark::State& state) {
  Path path = static_cast<Path>(state.range(0));
  if (path == kSocks5Danted && W().danted_pid < 0) return state.SkipWithError("danted missing");
  std::vector<uint8_t> buf(256 << 10);
  for (auto _ : state) {
    auto c = Open(path, W().source.Port());
    std::string_view req = "GET / HTTP/1.1\r\n\r\n";
    c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    size_t got = 0;
    for (;;) {
      auto r = c->Read(buf);
      got += r.n;
      if (r.err) break;
    }
    c->Close();
    // The source sends no response header, so every byte read is payload and the total must match
    // exactly.
    if (got != kDownload) return state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownload));
}
// Real time is used because most of the work happens in other threads, and for danted in another
// process, which the benchmark thread's CPU time would miss.
BENCHMARK(BM_Download)
    ->ArgName("path")
    ->Arg(kDirect)
    ->Arg(kSocks5Mixed)
    ->Arg(kConnectMixed)
    ->Arg(kSocks5Danted)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

void BM_ConnectionRate(benchmark::State& state) {
  Path path = static_cast<Path>(state.range(0));
  if (path == kSocks5Danted && W().danted_pid < 0) return state.SkipWithError("danted missing");
  std::string to = "127.0.0.1:" + std::to_string(W().small.Port());
  // The HTTP listener learns the target from the absolute URI; on the other paths the connection
  // already leads to the target, so a plain path is enough.
  std::string req = path == kHTTPListener
                        ? "GET http://" + to + "/ HTTP/1.1\r\nHost: " + to + "\r\n\r\n"
                        : "GET / HTTP/1.1\r\nHost: " + to + "\r\n\r\n";
  uint8_t buf[4096];
  for (auto _ : state) {
    auto c = Open(path, W().small.Port());
    if (!c) return state.SkipWithError("connect failed");
    c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    for (;;) {
      auto r = c->Read(buf);
      if (r.err) break;
    }
    c->Close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// One 256 MiB request body per iteration: a POST through CONNECT or SOCKS5 (the tunnel carries
// the client's bytes), or as an absolute-URI request that the proxy itself forwards (path 4
// through the HTTP listener, 5 through the mixed port).
void BM_Upload(benchmark::State& state) {
  Path path = static_cast<Path>(state.range(0));
  std::string to = "127.0.0.1:" + std::to_string(W().sink.Port());
  bool absolute = path == kHTTPListener || path == kAbsoluteMixed;
  std::string head = std::string("POST ") + (absolute ? "http://" + to + "/" : "/") +
                     " HTTP/1.1\r\nHost: " + to + "\r\nContent-Length: " + std::to_string(kUpload) +
                     "\r\n\r\n";
  std::vector<uint8_t> block(256 << 10, 'u');
  uint8_t buf[4096];
  for (auto _ : state) {
    auto c = Open(path, W().sink.Port());
    if (!c) return state.SkipWithError("connect failed");
    c->Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
    for (size_t sent = 0; sent < kUpload; sent += block.size()) {
      if (c->Write(block).err) return state.SkipWithError("upload cut short");
    }
    std::string reply;
    for (;;) {
      auto r = c->Read(buf);
      reply.append(reinterpret_cast<char*>(buf), r.n);
      // Stops at the reply's body instead of waiting for the close, so a proxy that keeps the
      // client connection open does not stall the loop.
      if (r.err || reply.find("\r\n\r\nok") != std::string::npos) break;
    }
    c->Close();
    // The compared prefix is 12 characters long. An empty or shorter reply compares unequal too,
    // so a dropped connection counts as a failure.
    if (reply.compare(0, 12, "HTTP/1.1 200") != 0) return state.SkipWithError("no 200 reply");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUpload));
}
BENCHMARK(BM_Upload)
    ->ArgName("path")
    ->Arg(kDirect)
    ->Arg(kSocks5Mixed)
    ->Arg(kConnectMixed)
    ->Arg(kHTTPListener)
    ->Arg(kAbsoluteMixed)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

BENCHMARK(BM_ConnectionRate)
    ->ArgName("path")
    ->Arg(kDirect)
    ->Arg(kHTTPListener)
    ->Arg(kSocks5Danted)
    ->UseRealTime()
    ->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
