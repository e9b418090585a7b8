#pragma once
// How a proxy kind plugs into proxy parsing: its "type" word and a builder from one entry of a
// proxy list. Each kind's folder defines its `ProxyKind` (with `DecodedKind` when the entry
// decodes into an option record); the list of kinds in adapter/kinds.cpp names each once.
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/adapter/outbound/base.h"
#include "core/common/encoding/structure/decoder.h"
#include "core/common/encoding/yaml/node.h"

namespace torvane::adapter::outbound {

// What the caller of proxy parsing hands to every adapter's common options.
struct KindOptions {
  constant::DialerPtr DialerForAPI;
  proxydialer::TunnelLinkPtr TunnelForAPI;
  std::string ProviderName;
};

using KindBuilder = Result<ProxyAdapterPtr> (*)(const yaml::Node& mapping,
                                                const KindOptions& options);

struct ProxyKind {
  std::string_view Type;  // the "type" word of the entry
  KindBuilder Build;
};

// The decoder of proxy entries: relaxed key matching, weak typing, dashes in keys.
const structure::Decoder& ProxyDecoder();

namespace detail {
template <class T>
Result<ProxyAdapterPtr> AsAdapter(Result<std::shared_ptr<T>> r) {
  if (!r.ok()) return r.error();
  return ProxyAdapterPtr(std::move(*r));
}
template <class T>
Result<ProxyAdapterPtr> AsAdapter(std::shared_ptr<T> a) {
  return ProxyAdapterPtr(std::move(a));
}

// Decodes the mapping into the kind's option record, which starts empty except for the fields
// the caller supplies, and builds the adapter from it.
template <class Option, auto Constructor>
Result<ProxyAdapterPtr> DecodeAndBuild(const yaml::Node& mapping, const KindOptions& options) {
  Option o;
  o.Basic.DialerForAPI = options.DialerForAPI;
  o.Basic.TunnelForAPI = options.TunnelForAPI;
  o.Basic.ProviderName = options.ProviderName;
  if (Error e = ProxyDecoder().Decode(mapping, &o)) return e;
  return AsAdapter(Constructor(o));
}
}  // namespace detail

// A kind whose entry decodes into Option (which holds a `BasicOption Basic`) and whose adapter
// Constructor makes from it (returning the adapter or a Result of it).
template <class Option, auto Constructor>
constexpr ProxyKind DecodedKind(std::string_view type) {
  return {type, &detail::DecodeAndBuild<Option, Constructor>};
}

}  // namespace torvane::adapter::outbound
