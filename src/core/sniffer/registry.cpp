/*
 * Turns a sniffer kind and its ports into a sniffer object: NewSniffer scans the kKinds table,
 * fills in the default port if none is given, and calls the matching Make instance.
 */
#include "core/sniffer/registry.h"

#include <array>

#include "core/sniffer/http.h"
#include "core/sniffer/quic.h"
#include "core/sniffer/tls.h"

namespace torvane::sniffer {

namespace {

using constant::sniffer::SnifferPtr;
using constant::sniffer::Type;

// Gives the sniffer classes a constructor of one signature, so that the table can hold it as a
// plain function pointer.
template <typename S>
SnifferPtr Make(utils::IntRanges<uint16_t> ports) {
  return std::make_shared<S>(std::move(ports));
}

struct Kind {
  int64_t type;
  uint16_t defaultPort;
  SnifferPtr (*make)(utils::IntRanges<uint16_t>);
};

constexpr std::array<Kind, 3> kKinds = {{
    {Type::TLS, 443, &Make<TLSSniffer>},
    {Type::HTTP, 80, &Make<HTTPSniffer>},
    {Type::QUIC, 443, &Make<QuicSniffer>},
}};

}  // namespace

Result<SnifferPtr> NewSniffer(Type kind, utils::IntRanges<uint16_t> ports) {
  for (const Kind& k : kKinds) {
    if (k.type != kind) continue;
    if (ports.empty()) ports.emplace_back(k.defaultPort, k.defaultPort);
    return k.make(std::move(ports));
  }
  return ErrUnsupported;
}

}  // namespace torvane::sniffer
