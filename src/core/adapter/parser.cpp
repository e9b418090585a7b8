/*
 * Builds a proxy from a configuration entry in stages: the type and port are checked, the caller's
 * options are applied, the builder found in the registry makes the adapter, and multiplexing and
 * the outer wrappers go around it. A stage that fails returns its error at once, and from the
 * moment the adapter exists it is closed first. The registry is filled from ProxyKinds() on first
 * use and also decides which known kinds count as not built.
 */
#include "core/adapter/parser.h"

#include <map>
#include <string_view>

#include "core/adapter/kinds.h"
#include "core/adapter/outbound/auto_close.h"
#include "core/adapter/outbound/mux.h"
#include "core/adapter/proxy.h"
#include "core/common/encoding/format.h"
#include "core/common/encoding/structure/decoder.h"
#include "core/common/net/hostname.h"

namespace torvane::adapter {

namespace {

// The kinds by "type" word.
const std::map<std::string_view, outbound::KindBuilder>& Registry() {
  // A function-local static is initialised once, even when several threads make the first call.
  // With duplicate type words, emplace keeps the first builder.
  static const std::map<std::string_view, outbound::KindBuilder> registry = [] {
    std::map<std::string_view, outbound::KindBuilder> m;
    for (const outbound::ProxyKind& kind : ProxyKinds()) m.emplace(kind.Type, kind.Build);
    return m;
  }();
  return registry;
}

// Every "type" word of the system's proxy kinds, built here or not.
constexpr std::string_view kAllKinds[] = {
    "ss",     "ssr",    "socks5",   "http",      "vmess",      "vless",
    "snell",  "trojan", "hysteria", "hysteria2", "wireguard",  "tuic",
    "direct", "dns",    "reject",   "ssh",       "mieru",      "anytls",
    "sudoku", "masque", "openvpn",  "tailscale", "gost-relay", "trusttunnel",
};

}  // namespace

bool IsKindNotBuilt(std::string_view type) {
  // Built kinds are also listed in kAllKinds, so this test has to come before the loop.
  if (Registry().count(type)) return false;
  for (std::string_view kind : kAllKinds)
    if (kind == type) return true;
  return false;
}

ProxyOptionFunc WithTunnelForAPI(proxydialer::TunnelLinkPtr link) {
  return [link = std::move(link)](ProxyOption& o) { o.TunnelForAPI = link; };
}

ProxyOptionFunc WithProviderName(std::string name) {
  // The name is copied into the options rather than moved, so one function can be applied to many
  // entries.
  return [name = std::move(name)](ProxyOption& o) { o.ProviderName = name; };
}

Result<constant::ProxyPtr> ParseProxy(const yaml::Node& mapping,
                                      const std::vector<ProxyOptionFunc>& options) {
  const yaml::Node* type = mapping.Find("type");
  if (type == nullptr || !type->IsString()) return Error::New("missing type");

  // A port outside 1-65535 would be dialled as another one (70000 as 4464, 65536 as 0).
  // Other texts are the option decoder's to refuse.
  if (const yaml::Node* port = mapping.Find("port"); port != nullptr && port->IsScalar()) {
    const std::string& text = port->Text();
    // Quoted digits count as a number too, so '70000' is refused like 70000, while "big" is left
    // to the decoder.
    bool number = port->IsInteger() || (port->IsString() && !text.empty() &&
                                        text.find_first_not_of("0123456789") == std::string::npos);
    // Port 0 stands for "the hopping list only" where an entry gives "ports" (Hysteria2).
    const bool hopping = mapping.Find("ports") != nullptr && (text == "0");
    if (number && !hopping &&
        !(port->IsInt() ? net::IsValidPort(port->AsInt()) : net::IsValidPortText(text)))
      return Errorf("yaml: line %d: invalid port %s (1-65535)", port->mark().line, text);
  }

  ProxyOption popt;
  // Functions run in the given order; a later one overwrites what an earlier one set in the same
  // field.
  for (const auto& fn : options) fn(popt);

  const auto& registry = Registry();
  auto it = registry.find(type->Text());
  if (it == registry.end()) return Errorf("unsupport proxy type: %s", type->Text());

  auto adapter = it->second(mapping, popt);
  if (!adapter.ok()) return adapter.error();

  // A "smux" value that is not a mapping is ignored rather than refused.
  if (const yaml::Node* smux = mapping.Find("smux"); smux != nullptr && smux->IsMapping()) {
    outbound::MuxAdapterOption mux;
    // Decoding comes before the Enabled test, so bad settings are reported even for a disabled
    // multiplexer. The auto-close wrapper does not exist yet, hence the explicit Close on failure.
    if (Error e = outbound::ProxyDecoder().Decode(*smux, &mux)) {
      (*adapter)->Close();
      return e;
    }
    if (mux.Enabled) {
      // The adapter is passed without being moved, which leaves it usable for Close if the
      // multiplexer cannot be made.
      auto wrapped = outbound::NewMuxAdapter(mux, *adapter);
      if (!wrapped.ok()) {
        (*adapter)->Close();
        return wrapped.error();
      }
      *adapter = *wrapped;
    }
  }

  // Goes on last, so that it encloses the multiplexer as well when there is one.
  auto wrapped = std::make_shared<outbound::AutoCloseProxyAdapter>(std::move(*adapter));
  return constant::ProxyPtr(NewProxy(std::move(wrapped)));
}

}  // namespace torvane::adapter
