#include "core/adapter/parser.h"

#include <map>
#include <string_view>

#include "core/adapter/outbound/auto_close.h"
#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/http.h"
#include "core/adapter/outbound/reject.h"
#include "core/adapter/outbound/socks5.h"
#include "core/adapter/proxy.h"
#include "core/common/format.h"
#include "core/common/structure/decoder.h"

namespace torvane::adapter {

namespace {

using outbound::ProxyAdapterPtr;

const structure::Decoder& ProxyDecoder() {
  static const structure::Decoder d({"proxy", true, structure::DashKeyRewriter});
  return d;
}

// The keys of "smux" that this build reads.
struct MuxOption {
  bool Enabled = false;
  static const structure::RecordInfo& Fields() {
    static const structure::RecordInfo info{
        structure::Field<&MuxOption::Enabled>("Enabled", R"(proxy:"enabled,omitempty")"),
    };
    return info;
  }
};

template <class T>
Result<ProxyAdapterPtr> AsAdapter(Result<std::shared_ptr<T>> r) {
  if (!r.ok()) return r.error();
  return ProxyAdapterPtr(std::move(*r));
}
template <class T>
Result<ProxyAdapterPtr> AsAdapter(std::shared_ptr<T> a) {
  return ProxyAdapterPtr(std::move(a));
}

using Builder = Result<ProxyAdapterPtr> (*)(const yaml::Node& mapping, const ProxyOption& options);

// Decodes the mapping into the kind's option record, which starts empty except for the fields
// the caller supplies, and builds the adapter from it.
template <class Option, auto Constructor>
Result<ProxyAdapterPtr> Build(const yaml::Node& mapping, const ProxyOption& options) {
  Option o;
  o.Basic.DialerForAPI = options.DialerForAPI;
  o.Basic.TunnelForAPI = options.TunnelForAPI;
  o.Basic.ProviderName = options.ProviderName;
  if (Error e = ProxyDecoder().Decode(mapping, &o)) return e;
  return AsAdapter(Constructor(o));
}

// The proxy types; a type is added here once its adapter exists.
const std::map<std::string_view, Builder>& Registry() {
  static const std::map<std::string_view, Builder> registry{
      {"socks5", &Build<outbound::Socks5Option, &outbound::NewSocks5>},
      {"http", &Build<outbound::HttpOption, &outbound::NewHttp>},
      {"direct", &Build<outbound::DirectOption, &outbound::NewDirectWithOption>},
      // A plain reject adapter with the decoded name only.
      {"reject", &Build<outbound::RejectOption, &outbound::NewRejectWithOption>},
  };
  return registry;
}

}  // namespace

ProxyOptionFunc WithTunnelForAPI(proxydialer::TunnelLinkPtr link) {
  return [link = std::move(link)](ProxyOption& o) { o.TunnelForAPI = link; };
}

ProxyOptionFunc WithProviderName(std::string name) {
  return [name = std::move(name)](ProxyOption& o) { o.ProviderName = name; };
}

Result<constant::ProxyPtr> ParseProxy(const yaml::Node& mapping, const std::vector<ProxyOptionFunc>& options) {
  const yaml::Node* type = mapping.Find("type");
  if (type == nullptr || !type->IsString()) return Error::New("missing type");

  ProxyOption popt;
  for (const auto& fn : options) fn(popt);

  const auto& registry = Registry();
  auto it = registry.find(type->Text());
  if (it == registry.end()) return Errorf("unsupport proxy type: %s", type->Text());

  auto adapter = it->second(mapping, popt);
  if (!adapter.ok()) return adapter.error();

  if (const yaml::Node* smux = mapping.Find("smux"); smux != nullptr && smux->IsMapping()) {
    MuxOption mux;
    if (Error e = ProxyDecoder().Decode(*smux, &mux)) return e;
    if (mux.Enabled) {
      (*adapter)->Close();
      return Error::New("smux: stream multiplexing is not available yet");
    }
  }

  auto wrapped = std::make_shared<outbound::AutoCloseProxyAdapter>(std::move(*adapter));
  return constant::ProxyPtr(NewProxy(std::move(wrapped)));
}

}  // namespace torvane::adapter
