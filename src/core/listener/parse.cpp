// ParseListener and the table of "listeners" kinds.
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/encoding/structure/decoder.h"
#include "core/listener/kind/local.h"
#include "core/listener/listener.h"

namespace torvane::listener {

namespace {

struct Kinds {
  std::mutex mu;
  std::map<std::string, ListenerMaker> makers;
};

const structure::Decoder& InboundDecoder() {
  static const structure::Decoder d({"inbound", true, structure::DashKeyRewriter});
  return d;
}

// Decodes the entry over a record that already holds the kind's defaults.
template <class T, class Build>
ListenerMaker Kind(std::function<void(T&)> defaults, Build build) {
  return [defaults = std::move(defaults), build](const yaml::Node& m) -> Result<constant::InboundListenerPtr> {
    auto record = std::make_shared<T>();
    if (defaults) defaults(*record);
    if (Error e = InboundDecoder().Decode(m, record.get())) return e;
    return build(std::move(record));
  };
}

Kinds& K() {
  static Kinds* k = [] {
    auto* k = new Kinds();
    using namespace kind;
    k->makers["http"] = Kind<HTTPOption>(nullptr, NewHTTP);
    k->makers["socks"] = Kind<SocksOption>([](SocksOption& o) { o.UDP = true; }, NewSocks);
    k->makers["mixed"] = Kind<MixedOption>([](MixedOption& o) { o.UDP = true; }, NewMixed);
    k->makers["redir"] = Kind<RedirOption>(nullptr, NewRedir);
    k->makers["tproxy"] = Kind<TProxyOption>([](TProxyOption& o) { o.UDP = true; }, NewTProxy);
    return k;
  }();
  return *k;
}

}  // namespace

void RegisterListenerKind(std::string type, ListenerMaker maker) {
  std::lock_guard lk(K().mu);
  K().makers[std::move(type)] = std::move(maker);
}

Result<constant::InboundListenerPtr> ParseListener(const yaml::Node& mapping) {
  const yaml::Node* type = mapping.Find("type");
  if (!type || !type->IsString()) return Error::New("missing type");
  ListenerMaker maker;
  {
    std::lock_guard lk(K().mu);
    auto it = K().makers.find(type->Text());
    if (it == K().makers.end()) return Errorf("unsupport proxy type: %s", CutForError(type->Text()));
    maker = it->second;
  }
  return maker(mapping);
}

}  // namespace torvane::listener
