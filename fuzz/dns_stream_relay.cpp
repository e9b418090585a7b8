// The DNS stream relay (the "dns" outbound's TCP side) over arbitrary bytes from a client: the
// length framing, oversize announcements and whatever messages follow, answered by a service
// over a fixed-answer upstream, so that no byte leaves the process.
#include <cstdint>

#include "core/dns/resolver.h"
#include "core/dns/service.h"
#include "fuzz_conn.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool installed = [] {
    dns::Config c;
    c.Main = {dns::NameServer{"rcode", "success"}};
    dns::SetService(dns::NewService(dns::NewResolver(c), true, nullptr));
    return true;
  }();
  (void)installed;
  fuzzing::InputConn conn(data + 1, size - 1, data[0]);
  (void)dns::RelayDnsConn(Background(), conn, Duration::zero());
  return 0;
}
