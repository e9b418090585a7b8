// A TCP request's stream at both ends (our client's, the service's answered stream) joins the
// connection conformance suite.
#include <future>

#include "core/common/net/conntest/conntest.h"
#include "core/transport/hysteria2/client.h"
#include "core/transport/hysteria2/server.h"
#include "core/transport/quic/fixture_test.h"

namespace torvane::transport::hysteria2 {
namespace {

namespace fixture = quic::fixture;

// One service and one client for the whole binary; each pair is a new stream.
struct Shared {
  std::mutex mu;
  std::shared_ptr<std::promise<net::ConnPtr>> next;
  std::unique_ptr<Service> svc;
  std::unique_ptr<Client> client;

  Shared() {
    ServerConfig c;
    c.TLS = fixture::ServerTls({"h3"});
    c.Authenticate = [](std::string_view) -> std::optional<std::string> { return "u"; };
    c.HandleTCP = [this](const std::string&, net::ConnPtr s, const std::string&, const net::Addr&) {
      s->Write({});  // sends the answer, so the client's dial returns
      std::lock_guard lk(mu);
      if (next) next->set_value(s);
      next.reset();
    };
    svc = std::make_unique<Service>(std::move(c));
    auto pc = fixture::Udp();
    const net::Addr addr = pc->LocalAddr();
    (void)svc->Start(pc);
    ClientConfig cc;
    cc.DialQuic = [addr](const ContextPtr& ctx, const quic::Config& qc) {
      return quic::Dial(ctx, fixture::Udp(), addr, fixture::ClientTls({"h3"}), qc);
    };
    client = std::make_unique<Client>(std::move(cc));
  }
};

net::conntest::ConnPair StreamPair() {
  static Shared* shared = new Shared();
  auto p = std::make_shared<std::promise<net::ConnPtr>>();
  auto fut = p->get_future();
  {
    std::lock_guard lk(shared->mu);
    shared->next = p;
  }
  auto c = shared->client->DialTCP(Background(), "pair:1");
  if (!c.ok()) return {};
  if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {};
  return {*c, fut.get()};
}

CONN_CONFORMANCE(Hysteria2Stream, {.make = StreamPair});

}  // namespace
}  // namespace torvane::transport::hysteria2
