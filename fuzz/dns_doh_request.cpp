// The DNS-over-HTTPS handler's inputs: the "dns" parameter (URL-safe base64 without padding,
// first byte even) or a POST body (first byte odd), relayed through a fake-ip service over a
// fixed-answer upstream with the handler's 2048-byte reply limit.
#include <cstdint>
#include <string_view>

#include "core/dns/enhancer.h"
#include "core/dns/fakeip/pool.h"
#include "core/dns/resolver.h"
#include "core/dns/service.h"
#include "core/hub/route/routes.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool installed = [] {
    dns::Config c;
    c.Main = {dns::NameServer{"rcode", "success"}};
    auto pool = fakeip::Pool::New(net::Prefix::Parse("198.18.0.0/29").value(), 4).value();
    auto e = std::make_shared<const dns::Enhancer>(false, constant::DNSMode::DNSFakeIP, pool,
                                                   nullptr, nullptr, 1, false);
    dns::SetService(dns::NewService(dns::NewResolver(c), false, nullptr, e));
    return true;
  }();
  (void)installed;
  std::string msg;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    auto d = hub::route::DecodeRawURLBase64(in);
    if (!d.ok()) return 0;
    msg = std::move(*d);
  } else {
    msg.assign(in.substr(0, 65535));
  }
  (void)dns::RelayDnsPacket(
      Background(),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), 2048);
  return 0;
}
