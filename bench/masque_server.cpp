// A CONNECT-IP service over HTTP/3 for bench/hysteria.sh's MASQUE row (no packaged peer serves
// it): the tunnel's packets go into a TUN adapter and back, as a deployed service forwards them.
//   bench_masque_server TUN-NAME PORT KEYS-FILE
// The adapter gets 10.9.0.1/24, a route to the clients' 172.16.0.0/24 and route_localnet (so
// that a client reaches the host's loopback origin through the tunnel; run it in a network
// namespace of its own). The service listens on UDP 127.0.0.1:PORT with a fresh ECDSA key,
// demands a client certificate of a fresh enrolled key, and writes both keys for the client to
// KEYS-FILE ("private-key: ..." and "public-key: ..." lines). Runs until SIGTERM or SIGINT.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/server.h"
#include "core/transport/http3/conn.h"
#include "core/transport/http3/datagram.h"
#include "core/transport/masque/cert.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/quic/wire.h"
#include "platform/api/netif.h"
#include "stop_signals.h"

namespace {

using namespace torvane;
namespace http3 = transport::http3;
namespace quic = transport::quic;
using ByteView = std::span<const uint8_t>;
using Bytes = std::vector<uint8_t>;

std::string Base64Der(EVP_PKEY* k, bool pub) {
  const int len = pub ? i2d_PUBKEY(k, nullptr) : i2d_PrivateKey(k, nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(len));
  uint8_t* p = der.data();
  pub ? i2d_PUBKEY(k, &p) : i2d_PrivateKey(k, &p);
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), len)));
  return out;
}

std::mutex mu;
std::function<void(ByteView)> sink;  // to the newest tunnel

void Serve(http2::ServerStream& s, const http3::ServerConnPtr& conn, platform::TunDevice& tun) {
  const auto& req = s.Request();
  if (req.method != "CONNECT" || req.protocol != "cf-connect-ip") {
    s.Respond(400, {});
    return;
  }
  s.Respond(200, {{"capsule-protocol", "?1"}});
  auto* h3 = dynamic_cast<http3::ServerStream*>(&s);
  {
    std::lock_guard lk(mu);
    sink = [h3](ByteView p) {
      Bytes d{0};
      d.insert(d.end(), p.begin(), p.end());
      h3->SendDatagram(d);
    };
  }
  // The session lasts as long as the client's request stream.
  auto [ctx, cancel] = WithCancel(conn->Quic()->Context());
  std::shared_ptr<http2::Body> body = s.RequestBody();
  StartTask("masque-bench capsules", [body, cancel = CancelFunc(cancel)] {
    Bytes buf(65536);
    while (!body->Read(buf).err) {
    }
    cancel();
  });
  for (;;) {
    auto d = conn->ReceiveDatagram(ctx);
    if (!d.ok()) break;
    quic::Reader r(d->payload);
    uint64_t context = 0;
    if (d->stream_id != h3->StreamID() || !r.Varint(context) || context != 0) continue;
    tun.Write(r.Rest());
  }
  cancel();
  std::lock_guard lk(mu);
  sink = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s TUN-NAME PORT KEYS-FILE\n", argv[0]);
    return 2;
  }
  bench::StopSignals stop;

  auto made = platform::CreateTun(argv[1], 1500);
  if (!made.ok()) {
    std::fprintf(stderr, "tun: %s\n", made.error().Text().c_str());
    return 1;
  }
  platform::TunDevicePtr tun = *made;
  const int idx = tun->Index();
  platform::Route4 route;
  route.Dst = "172.16.0.0";
  route.PrefixLen = 24;
  route.Index = idx;
  if (platform::AddAddr(idx, "10.9.0.1", 24) || platform::SetLinkUp(idx) ||
      platform::AddRoute4(route)) {
    std::fprintf(stderr, "tun: addresses or route refused\n");
    return 1;
  }
  std::ofstream(std::string("/proc/sys/net/ipv4/conf/") + argv[1] + "/route_localnet") << "1";

  std::shared_ptr<EVP_PKEY> server_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::shared_ptr<EVP_PKEY> enrolled(EVP_EC_gen("P-256"), EVP_PKEY_free);
  auto cert = transport::masque::GenerateCert(server_key);
  if (!cert.ok()) {
    std::fprintf(stderr, "certificate: %s\n", cert.error().Text().c_str());
    return 1;
  }
  auto tls = std::make_shared<tls::ServerConfig>();
  tls->chain = *cert;
  tls->key = server_key;
  tls->next_protos = {"h3"};
  tls->client_auth = tls::ClientAuth::RequireAny;
  tls->authorize_client = [enrolled](const std::vector<tls::X509Ptr>& chain) -> Error {
    if (EVP_PKEY_eq(X509_get0_pubkey(chain.front().get()), enrolled.get()) == 1) return {};
    return Error::New("key not enrolled");
  };
  std::ofstream(argv[3]) << "private-key: " << Base64Der(enrolled.get(), false) << "\n"
                         << "public-key: " << Base64Der(server_key.get(), true) << "\n";

  auto pc = net::ListenPacket("udp", std::string("127.0.0.1:") + argv[2]);
  if (!pc.ok()) {
    std::fprintf(stderr, "listen: %s\n", pc.error().Text().c_str());
    return 1;
  }
  quic::Config qc;
  qc.EnableDatagrams = true;
  qc.InitialPacketSize = 1452;
  auto ln = quic::Listen(*pc, tls, qc, false);
  if (!ln.ok()) {
    std::fprintf(stderr, "quic: %s\n", ln.error().Text().c_str());
    return 1;
  }
  // The adapter's packets back into the newest tunnel, from a task (datagrams go out from one).
  StartTask("masque-bench tun", [tun] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      net::IoResult r = tun->Read(buf);
      if (r.err) return;
      std::function<void(ByteView)> to;
      {
        std::lock_guard lk(mu);
        to = sink;
      }
      if (to) to(ByteView(buf.data(), r.n));
    }
  });
  std::thread loop([&] {
    for (;;) {
      auto c = (*ln)->Accept(Background());
      if (!c.ok()) return;
      StartTask("masque-bench conn", [conn = *c, tun] {
        auto holder = std::make_shared<std::weak_ptr<http3::ServerConn>>();
        http3::Options o;
        o.settings.h3Datagram = true;
        o.settings.enableConnectProtocol = true;
        http3::ServeConn(
            conn,
            [holder, tun](http2::ServerStream& s) {
              if (auto sc = holder->lock()) Serve(s, sc, *tun);
            },
            o, [holder](const http3::ServerConnPtr& sc) { *holder = sc; });
      });
    }
  });
  std::printf("listening\n");
  std::fflush(stdout);
  stop.Wait();
  (*ln)->Close();
  tun->Close();
  loop.join();
  return 0;
}
