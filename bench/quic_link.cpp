// One QUIC upload over a real path, for bench/quic_controllers.sh (two namespaces, a veth and the
// impairment relay between them): the client installs the named congestion controller on its
// connection and writes on one stream until the server answers; the server counts the stream's
// bytes for SECS seconds from the first one and answers with the count. Figures only.
//
//   bench_quic_link server PORT SECS      listens on 127.0.0.1:PORT (the relay's target)
//   bench_quic_link client HOST:PORT CONTROLLER [PROFILE]
//
// CONTROLLER is a name of the stack's table (cubic, new_reno, bbr_selvane_v1, bbr), "brutal:MBIT"
// for the fixed-rate sender, or "default" for the stack's own. The client prints
// "goodput_mbit=G bytes=N seconds=S sent=P lost=L".
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/testpki_test.h"
#include "core/transport/quic/congestion/brutal.h"
#include "core/transport/quic/controller.h"
#include "core/transport/quic/endpoint.h"
#include "testing/pem.h"

using namespace torvane;
namespace quic = transport::quic;

namespace {

quic::Config Settings() {
  quic::Config c;
  c.InitialStreamReceiveWindow = c.MaxStreamReceiveWindow = 15 << 20;
  c.InitialConnectionReceiveWindow = c.MaxConnectionReceiveWindow = 64 << 20;
  c.MaxIdleTimeout = std::chrono::seconds(60);
  return c;
}

int Server(uint16_t port, double secs) {
  static const tls::testpki::PKI pki;
  const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);
  auto t = std::make_shared<tls::ServerConfig>();
  t->chain = {torvane::testing::CertDer(leaf.cert)};
  t->key = torvane::testing::PrivateKeyOf(leaf.key);
  t->next_protos = {"bench"};
  auto pc = net::ListenPacket("udp", "127.0.0.1:" + std::to_string(port));
  if (!pc.ok()) {
    fprintf(stderr, "listen: %s\n", pc.error().Text().c_str());
    return 1;
  }
  auto ln = quic::Listen(*pc, t, Settings());
  if (!ln.ok()) {
    fprintf(stderr, "listen: %s\n", ln.error().Text().c_str());
    return 1;
  }
  printf("listening\n");
  fflush(stdout);
  for (;;) {
    auto c = (*ln)->Accept(Background());
    if (!c.ok()) return 1;
    StartTask("link-conn", [c = *c, secs] {
      auto s = c->AcceptStream(c->Context());
      if (!s.ok()) return;
      std::vector<uint8_t> buf(64 << 10);
      uint64_t count = 0;
      auto r = (*s)->Read(buf);
      if (r.err) return;
      const auto start = std::chrono::steady_clock::now();
      const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(secs));
      count += r.n;
      (*s)->SetReadDeadline(After(end - std::chrono::steady_clock::now()));
      for (;;) {
        r = (*s)->Read(buf);
        count += r.n;
        if (r.err) break;
      }
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const std::string answer = std::to_string(count) + " " + std::to_string(took) + "\n";
      (*s)->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
      // The client closes the connection once it has the answer.
      c->Context()->Done()->WaitFor(std::chrono::seconds(30));
      c->CloseWithError(0, "");
    });
  }
}

int Client(const std::string& to, const std::string& controller, const std::string& profile) {
  auto ap = net::AddrPort::Parse(to);
  if (!ap.ok()) {
    fprintf(stderr, "bad address %s\n", to.c_str());
    return 2;
  }
  auto t = std::make_shared<tls::ClientConfig>();
  t->server_name = "localhost";
  t->insecure_skip_verify = true;
  t->next_protos = {"bench"};
  auto pc = net::ListenPacket("udp", "0.0.0.0:0");
  if (!pc.ok()) return 1;
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  auto conn = quic::Dial(ctx, *pc, net::Addr::UDP(*ap), t, Settings());
  cancel();
  if (!conn.ok()) {
    fprintf(stderr, "dial: %s\n", conn.error().Text().c_str());
    return 1;
  }
  if (controller.rfind("brutal:", 0) == 0) {
    const double mbit = std::atof(controller.c_str() + 7);
    (*conn)->SetCongestionControl(quic::congestion::NewBrutalSender(
        static_cast<quic::congestion::ByteCount>(mbit * 1e6 / 8)));
  } else if (controller != "default") {
    quic::SetCongestionController(**conn, controller, 0, profile);
  }
  auto s = (*conn)->OpenStreamSync(Background());
  if (!s.ok()) return 1;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::vector<uint8_t> chunk(64 << 10, 'x');
    while (!stop && !(*s)->Write(chunk).err) {
    }
  });
  std::string answer;
  (*s)->SetReadDeadline(After(std::chrono::minutes(5)));
  uint8_t b[256];
  while (answer.find('\n') == std::string::npos) {
    auto r = (*s)->Read(b);
    answer.append(reinterpret_cast<char*>(b), r.n);
    if (r.err) break;
  }
  stop = true;
  const quic::ConnectionStats st = (*conn)->Stats();
  (*conn)->CloseWithError(0, "");
  writer.join();
  unsigned long long bytes = 0;
  double secs = 0;
  if (std::sscanf(answer.c_str(), "%llu %lf", &bytes, &secs) != 2 || secs <= 0) {
    fprintf(stderr, "no answer from the server\n");
    return 1;
  }
  printf("goodput_mbit=%.2f bytes=%llu seconds=%.2f sent=%llu lost=%llu\n",
         static_cast<double>(bytes) * 8 / secs / 1e6, bytes, secs,
         static_cast<unsigned long long>(st.packets_sent),
         static_cast<unsigned long long>(st.packets_lost));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "server" && argc == 4)
    return Server(static_cast<uint16_t>(std::atoi(argv[2])), std::atof(argv[3]));
  if (mode == "client" && (argc == 4 || argc == 5))
    return Client(argv[2], argv[3], argc == 5 ? argv[4] : "");
  fprintf(stderr,
          "usage: bench_quic_link server PORT SECS | client HOST:PORT CONTROLLER [PROFILE]\n");
  return 2;
}
