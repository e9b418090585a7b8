// The DNS server's request path over arbitrary bytes from a client: one datagram through the
// fake-IP chain (first byte even) or the TCP framing with several messages (first byte odd).
// Bit 1 of the first byte picks the service: a fake-ip one, or a redir-host one that remembers
// the addresses of the answers it serves. Names under "lan" are skipped by the fake-IP filter and
// sent, by a nameserver policy, to a small upstream on a loopback socket of this process; the
// answers for a set of them (addresses, aliases, no such name, large sets, one-second TTLs) are
// cached before the first input, so the read loop's packed cached answers are fuzzed too. Every
// other name gets a fixed answer. A datagram the read loop answers straight on the wire must get
// the very bytes that the full road (ServeLocal, truncation, packing) gives it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/dns/enhancer.h"
#include "core/dns/fakeip/pool.h"
#include "core/dns/resolver.h"
#include "core/dns/service.h"
#include "core/dns/wire.h"
#include "core/listener/dnsserver/server.h"
#include "fuzz_conn.h"

using namespace torvane;

namespace {

class Lan final : public constant::DomainMatcher {
 public:
  bool MatchDomain(std::string_view d) const override {
    return d.ends_with(".lan") || d.ends_with(".LAN") || d == "lan";
  }
};

// The answer of the loopback upstream: by the first label of the name and the type.
dns::Message UpstreamAnswer(const dns::Message& req) {
  dns::Message m = req.Copy();
  dns::MakeReply(m, req);
  m.SetRecursionAvailable(true);
  auto q = req.FirstQuestion();
  if (!q) return m;
  const std::string& name = q->name;
  std::string first = name.substr(0, name.find('.'));
  for (char& c : first)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string ttl = first == "short" ? "1" : "3600";
  auto add = [&](dns::Section s, const std::string& rest) {
    (void)m.AddRecord(s, name + " " + ttl + " IN " + rest);
  };
  if (first == "nx") {
    m.SetRcode(dns::kRcodeNameError);
    (void)m.AddRecord(dns::Section::Authority,
                      "lan. 60 IN SOA ns.lan. host.lan. 1 3600 600 86400 60");
    return m;
  }
  if (first == "cn" && q->type != dns::kTypeCNAME) {
    add(dns::Section::Answer, "CNAME x.c.lan.");
    if (q->type == dns::kTypeA)
      (void)m.AddRecord(dns::Section::Answer, "x.c.lan. 600 IN A 93.184.216.40");
    return m;
  }
  const int copies = first == "big" ? 40 : 1;
  for (int i = 0; i < copies; ++i) {
    const std::string n = std::to_string(i + 1);
    switch (q->type) {
      case dns::kTypeA:
        add(dns::Section::Answer, "A 93.184.216." + n);
        add(dns::Section::Answer, "A 10.0.0." + n);
        break;
      case dns::kTypeAAAA:
        add(dns::Section::Answer, "AAAA 2606:4700::" + n);
        add(dns::Section::Answer, "AAAA fd00::" + n);
        break;
      case dns::kTypeTXT:
        add(dns::Section::Answer, "TXT \"v=fuzz " + std::string(60, 'x') + n + "\"");
        break;
      case dns::kTypeMX: add(dns::Section::Answer, "MX 10 mail" + n + ".lan."); break;
      case dns::kTypeCNAME: add(dns::Section::Answer, "CNAME other" + n + ".lan."); break;
      default: break;
    }
  }
  (void)m.AddRecord(dns::Section::Authority, "lan. 3600 IN NS ns.lan.");
  (void)m.AddRecord(dns::Section::Additional, "ns.lan. 3600 IN A 10.0.0.53");
  return m;
}

// Binds a loopback UDP socket and answers it on a thread of its own for the process's life.
uint16_t StartUpstream() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    abort();
  std::thread([fd] {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof(from);
      const ssize_t n =
          ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      auto req = dns::Message::Parse(std::span<const uint8_t>(buf.data(), size_t(n)));
      if (!req.ok()) continue;
      auto packed = UpstreamAnswer(*req).Pack();
      if (!packed.ok()) continue;
      (void)::sendto(fd, packed->data(), packed->size(), 0, reinterpret_cast<sockaddr*>(&from),
                     flen);
    }
  }).detach();
  return ntohs(a.sin_port);
}

struct Services {
  dns::ServicePtr fake, redir;
};

Services MakeServices() {
  const uint16_t port = StartUpstream();
  dns::Config c;
  c.Main = {dns::NameServer{"rcode", "success"}};
  dns::NameServer up;
  up.Net = "udp";
  up.Addr = "127.0.0.1:" + std::to_string(port);
  c.NameServerPolicy = {dns::Policy{"", std::make_shared<Lan>(), {up}}};
  const dns::Resolvers rs = dns::NewResolver(c);
  auto skip = std::make_shared<fakeip::Skipper>();
  skip->Host.push_back(std::make_shared<Lan>());
  // A small range, so that the fuzzer wraps it around.
  auto pool4 = fakeip::Pool::New(net::Prefix::Parse("198.18.0.0/29").value(), 4).value();
  auto pool6 = fakeip::Pool::New(net::Prefix::Parse("fc00::/125").value(), 4).value();
  auto fake = std::make_shared<const dns::Enhancer>(true, constant::DNSMode::DNSFakeIP, pool4,
                                                    pool6, skip, 1, true);
  auto redir = std::make_shared<const dns::Enhancer>(true, constant::DNSMode::DNSMapping, nullptr,
                                                     nullptr, nullptr, 1, true);
  dns::HostsFunc hosts = [](std::string_view h) -> std::optional<resolver::IPList> {
    if (h == "h.test") return resolver::IPList{net::IP::Parse("10.0.0.1").value()};
    return std::nullopt;
  };
  Services s{dns::NewService(rs, true, hosts, fake), dns::NewService(rs, true, hosts, redir)};
  // The cache before the first input: every seeded name and type asked once.
  for (const char* name :
       {"a.c.lan", "short.c.lan", "cn.c.lan", "nx.c.lan", "big.c.lan", "Mixed.C.lan", "x.c.lan"})
    for (uint16_t type : {dns::kTypeA, dns::kTypeAAAA, dns::kTypeTXT, dns::kTypeMX, dns::kTypeHTTPS,
                          dns::kTypeCNAME}) {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(2));
      (void)s.redir->ServeMsg(ctx, dns::Message::NewQuery(name, type, 1));
      cancel();
    }
  // The cached road must be there, or the target would fuzz without it.
  const auto probe = dns::Message::NewQuery("a.c.lan", dns::kTypeA, 7).Pack().value();
  dns::wire::Query q;
  std::vector<uint8_t> out(4096);
  if (!dns::wire::ParseQuery(probe, q) || s.fake->ServeWire(q, out) == 0 ||
      s.redir->ServeWire(q, out) == 0)
    abort();
  return s;
}

// Whether the wire answer, when there is one, is the full road's.
bool SameAsFullRoad(const dns::ServicePtr& service, std::span<const uint8_t> datagram,
                    const dns::wire::Query& q) {
  std::vector<uint8_t> fast(4096);
  const size_t n = service->ServeWire(q, fast);
  if (n == 0) return true;
  fast.resize(n);
  auto req = dns::Message::Parse(datagram);
  if (!req.ok()) abort();  // the light reader took what the full one refuses
  auto full = service->ServeLocal(*req);
  if (!full) return false;
  full->Truncate(req->HasOpt() ? std::max<size_t>(req->UdpSize(), dns::kMinUdpSize)
                               : dns::kMinUdpSize);
  auto packed = full->Pack();
  return packed.ok() && *packed == fast;
}

// The wire answer against the full road's for one datagram. A cached answer's TTLs are lowered
// by the seconds gone and an entry may expire between the two, so a difference is asked again
// once before it counts.
void CompareRoads(const dns::ServicePtr& service, std::span<const uint8_t> datagram) {
  dns::wire::Query q;
  if (!dns::wire::ParseQuery(datagram, q)) return;
  if (!SameAsFullRoad(service, datagram, q) && !SameAsFullRoad(service, datagram, q)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Never destroyed: resolver tasks and the upstream thread may still use it at exit.
  static const Services& services = *new Services(MakeServices());
  const dns::ServicePtr& service = data[0] & 2 ? services.redir : services.fake;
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
