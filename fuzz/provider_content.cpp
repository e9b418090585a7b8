// Downloaded provider content: the content parser (YAML with a "proxies" list, share links,
// age-armoured text, selection by type and name patterns, the override with name rewriting) must
// never crash, whatever the bytes. The first byte picks the selection settings and whether an
// age key is set.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/adapter/provider/proxies_parser.h"

namespace {

using torvane::adapter::provider::NewProxiesParser;
using torvane::adapter::provider::OverrideProxyNameSchema;
using torvane::adapter::provider::ProxiesParser;
using torvane::adapter::provider::ProxiesParserOption;
using torvane::adapter::provider::Regexp;

ProxiesParser Make(int variant) {
  ProxiesParserOption o{.ProviderName = "fuzz"};
  if (variant & 1) o.Filter = "HK`US``(?i)jp";
  if (variant & 2) o.ExcludeFilter = "expire|流量";
  if (variant & 4) o.ExcludeType = "vmess|SS";
  if (variant & 8) {
    o.Override.AdditionalPrefix = "[p] ";
    o.Override.UDP = true;
    OverrideProxyNameSchema rename;
    rename.Pattern = *Regexp::Compile("(\\w+)\\s*(\\d*)");
    rename.Target = "$2$1${1}";
    o.Override.ProxyName.push_back(rename);
  }
  if (variant & 16) o.DialerProxy = "relay";
  // A throwaway identity made for this target; armoured seeds are encrypted to it.
  if (variant & 32)
    o.AgeSecretKey = "AGE-SECRET-KEY-1S2AATLHYLGZL5G4DM3ZYNYXGUKQ7NRNZCAJUTHYX5U8WHQZZX7WSDKVPLY";
  return *NewProxiesParser(o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static ProxiesParser parsers[64] = {};
  const int variant = data[0] & 63;
  if (!parsers[variant]) parsers[variant] = Make(variant);
  auto proxies = parsers[variant](std::span<const uint8_t>(data + 1, size - 1));
  if (proxies.ok())
    for (const auto& p : *proxies) (void)p->Name();
  return 0;
}
