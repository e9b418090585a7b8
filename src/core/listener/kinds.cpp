// The list of "listeners" kinds: a kind is added by its folder and one line here.
#include "core/listener/kinds.h"

#include "core/listener/kind/local.h"
#include "core/listener/kind/mieru.h"
#include "core/listener/kind/protocols.h"
#include "core/listener/kind/shadowsocks.h"
#include "core/listener/kind/tun.h"

namespace torvane::listener {

const std::vector<kind::ListenerKind>& ListenerKinds() {
  static const std::vector<kind::ListenerKind> kinds{
      kind::HTTPKind(),           kind::SocksKind(),  kind::MixedKind(),
      kind::RedirKind(),          kind::TProxyKind(), kind::ShadowSocksKind(),
      kind::TrojanKind(),         kind::VmessKind(),  kind::VlessKind(),
      kind::TunnelKind(),         kind::TunKind(),    kind::SnellKind(),
      kind::MieruKind(),          kind::AnyTLSKind(), kind::TuicKind(),
      kind::Hysteria2Kind(),      kind::SudokuKind(), kind::TrustTunnelKind(),
      kind::Hysteria2RealmKind(),
  };
  return kinds;
}

}  // namespace torvane::listener
