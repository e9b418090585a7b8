// The DNS server's request path over arbitrary bytes from a client: one datagram through the
// fake-IP chain (first byte even) or the TCP framing with several messages (first byte odd),
// answered by a fake-ip service over a fixed-answer upstream, so that no byte leaves the process.
// A datagram the read loop answers straight on the wire must get the very bytes that the full
// road (ServeLocal, truncation, packing) gives it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/component/fakeip/pool.h"
#include "core/dns/enhancer.h"
#include "core/dns/resolver.h"
#include "core/dns/service.h"
#include "core/dns/wire.h"
#include "core/listener/dnsserver/server.h"
#include "fuzz_conn.h"

using namespace torvane;

namespace {

class Lan final : public constant::DomainMatcher {
 public:
  bool MatchDomain(std::string_view d) const override { return d.ends_with(".lan"); }
};

dns::ServicePtr MakeService() {
  dns::Config c;
  c.Main = {dns::NameServer{"rcode", "success"}};
  auto skip = std::make_shared<fakeip::Skipper>();
  skip->Host.push_back(std::make_shared<Lan>());
  // A small range, so that the fuzzer wraps it around.
  auto pool4 = fakeip::Pool::New(net::Prefix::Parse("198.18.0.0/29").value(), 4).value();
  auto pool6 = fakeip::Pool::New(net::Prefix::Parse("fc00::/125").value(), 4).value();
  auto e = std::make_shared<const dns::Enhancer>(true, constant::DNSMode::DNSFakeIP, pool4, pool6,
                                                 skip, 1, true);
  dns::HostsFunc hosts = [](std::string_view h) -> std::optional<resolver::IPList> {
    if (h == "h.test") return resolver::IPList{net::IP::Parse("10.0.0.1").value()};
    return std::nullopt;
  };
  return dns::NewService(dns::NewResolver(c), true, hosts, e);
}

// The wire answer against the full road's for one datagram.
void CompareRoads(const dns::ServicePtr& service, std::span<const uint8_t> datagram) {
  dns::wire::Query q;
  if (!dns::wire::ParseQuery(datagram, q)) return;
  std::vector<uint8_t> fast(4096);
  const size_t n = service->ServeWire(q, fast);
  if (n == 0) return;
  fast.resize(n);
  auto req = dns::Message::Parse(datagram);
  if (!req.ok()) abort();  // the light reader took what the full one refuses
  auto full = service->ServeLocal(*req);
  if (!full) abort();
  full->Truncate(req->HasOpt() ? std::max<size_t>(req->UdpSize(), dns::kMinUdpSize)
                               : dns::kMinUdpSize);
  auto packed = full->Pack();
  if (!packed.ok() || *packed != fast) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const dns::ServicePtr service = MakeService();
  if ((data[0] & 1) == 0) {
    CompareRoads(service, std::span<const uint8_t>(data + 1, size - 1));
    (void)listener::dnsserver::ServeDNS(service, std::span<const uint8_t>(data + 1, size - 1),
                                        data[0] & 0x80 ? 0 : 512);
    return 0;
  }
  fuzzing::InputConn conn(data + 1, size - 1, data[0] >> 1);
  listener::dnsserver::ServeStream(service, conn);
  return 0;
}
