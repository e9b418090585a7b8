// The Hysteria (wire version 3) server of our tests as a process, for bench/hysteria.sh (no
// packaged peer speaks the protocol):
//   bench_hysteria_server PORT CERT-FILE KEY-FILE PASSWORD [RATE-BPS]
// Listens on UDP 127.0.0.1:PORT with ALPN "hysteria"; with RATE-BPS (bytes/s) it sends under
// the fixed-rate sender at the client's receive rate capped by that rate, else under the QUIC
// stack's own controller. Prints "listening" once up; runs until SIGTERM or SIGINT.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/listener/config/auth_server.h"
#include "core/listener/local/tls.h"
#include "core/transport/hysteria/wire_peer.h"
#include "core/transport/quic/endpoint.h"
#include "stop_signals.h"

namespace quic = torvane::transport::quic;
namespace wire = torvane::transport::hysteria::wire_peer;

namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT CERT-FILE KEY-FILE PASSWORD [RATE-BPS]\n", argv[0]);
    return 2;
  }
  bench::StopSignals stop;

  torvane::listener::config::AuthServer a;
  a.Certificate = ReadFile(argv[2]);  // as PEM text: the core's path rules are not the bench's
  a.PrivateKey = ReadFile(argv[3]);
  a.NextProtos = {"hysteria"};
  auto tls = torvane::listener::local::BuildQuicServerConfig(a);
  if (!tls.ok()) {
    std::fprintf(stderr, "tls: %s\n", tls.error().Text().c_str());
    return 1;
  }
  auto pc = torvane::net::ListenPacket("udp", std::string("127.0.0.1:") + argv[1]);
  if (!pc.ok()) {
    std::fprintf(stderr, "listen: %s\n", pc.error().Text().c_str());
    return 1;
  }
  // The windows the deployed server grants (15 MiB a stream, 64 MiB a connection).
  quic::Config cfg;
  cfg.EnableDatagrams = true;
  cfg.InitialStreamReceiveWindow = cfg.MaxStreamReceiveWindow = 15728640;
  cfg.InitialConnectionReceiveWindow = cfg.MaxConnectionReceiveWindow = 67108864;
  auto ln = quic::Listen(*pc, *tls, cfg);
  if (!ln.ok()) {
    std::fprintf(stderr, "quic: %s\n", ln.error().Text().c_str());
    return 1;
  }
  wire::Options o;
  o.password.assign(argv[4], argv[4] + std::string(argv[4]).size());
  if (argc > 5) o.max_send_bps = std::strtoull(argv[5], nullptr, 10);
  std::thread loop([&] {
    for (;;) {
      auto c = (*ln)->Accept(torvane::Background());
      if (!c.ok()) return;
      (void)torvane::TryStartTask("wire-conn", [c = *c, o] { wire::Serve(c, o); });
    }
  });
  std::printf("listening\n");
  std::fflush(stdout);
  stop.Wait();
  (*ln)->Close();
  loop.join();
  return 0;
}
