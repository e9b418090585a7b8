// The list of proxy kinds: a kind is added by its folder and one line here.
#include "core/adapter/kinds.h"

#include "core/adapter/outbound/anytls.h"
#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/dns.h"
#include "core/adapter/outbound/gost_relay.h"
#include "core/adapter/outbound/http.h"
#include "core/adapter/outbound/hysteria.h"
#include "core/adapter/outbound/hysteria2.h"
#include "core/adapter/outbound/masque.h"
#include "core/adapter/outbound/mieru.h"
#include "core/adapter/outbound/openvpn.h"
#include "core/adapter/outbound/reject.h"
#include "core/adapter/outbound/shadowsocks.h"
#include "core/adapter/outbound/shadowsocksr.h"
#include "core/adapter/outbound/snell.h"
#include "core/adapter/outbound/socks5.h"
#include "core/adapter/outbound/ssh.h"
#include "core/adapter/outbound/sudoku.h"
#include "core/adapter/outbound/tailscale.h"
#include "core/adapter/outbound/trojan.h"
#include "core/adapter/outbound/trusttunnel.h"
#include "core/adapter/outbound/tuic.h"
#include "core/adapter/outbound/vless.h"
#include "core/adapter/outbound/vmess.h"
#include "core/adapter/outbound/wireguard.h"

namespace torvane::adapter {

// Callers share one list by reference and get it read-only, so nothing has to be copied to walk
// the kinds. The reference stays good after the call because the vector has static storage.
const std::vector<outbound::ProxyKind>& ProxyKinds() {
  // The vector is built on the first call, not at program start, so it does not depend on the
  // initialization order of globals in other source files. The language makes concurrent first
  // callers wait until it is complete. Brace initialization copies each entry, so ProxyKind has to
  // stay copyable.
  static const std::vector<outbound::ProxyKind> kinds{
      outbound::ShadowSocksKind(),  outbound::Socks5Kind(),    outbound::HttpKind(),
      outbound::DirectKind(),       outbound::RejectKind(),    outbound::DnsKind(),
      outbound::TrojanKind(),       outbound::VmessKind(),     outbound::VlessKind(),
      outbound::ShadowSocksRKind(), outbound::OpenVPNKind(),   outbound::SshKind(),
      outbound::GostRelayKind(),    outbound::SnellKind(),     outbound::MieruKind(),
      outbound::AnyTLSKind(),       outbound::WireGuardKind(), outbound::TuicKind(),
      outbound::Hysteria2Kind(),    outbound::HysteriaKind(),  outbound::SudokuKind(),
      outbound::TrustTunnelKind(),  outbound::MasqueKind(),    outbound::TailscaleKind(),
  };
  // Nothing changes the vector after its construction, so readers on several threads need no lock.
  return kinds;
}

}  // namespace torvane::adapter
