// The stream sniffers over a client's first bytes: the TLS ClientHello record parser and the
// HTTP Host parser (the first input byte picks which; the rest is what the client sent).
#include <cstdint>
#include <span>

#include "core/sniffer/base.h"
#include "core/sniffer/http.h"
#include "core/sniffer/tls.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = sniffer::SniffTLS(in);
      if (!r.ok()) (void)sniffer::NeedAtLeastLength(r.error());
      break;
    }
    case 1: (void)sniffer::ReadClientHello(in); break;
    default: (void)sniffer::SniffHTTP(in); break;
  }
  return 0;
}
