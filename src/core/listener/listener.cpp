/*
 * Brings the running listeners of the current ListenerSet in line with the wanted settings. The
 * ReCreate functions handle one port-based kind each, while PatchInboundListeners and PatchTunnel
 * compare whole lists with what runs. They share one pattern: keep what matches, close what does
 * not, then start the new, because the new listener may need a port the old one holds. Start
 * failures are logged and not returned to the caller. A kind or table is locked for its whole
 * update, so two updates of it cannot interleave.
 */
#include "core/listener/listener.h"

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/common/encoding/format.h"
#include "core/listener/forward/forward.h"
#include "core/listener/http/http.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/redir/redir.h"
#include "core/listener/set_state.h"
#include "core/listener/socks/socks.h"
#include "core/listener/tproxy/tproxy.h"
#include "core/log/log.h"

namespace torvane::listener {

namespace {

using members::ForwardKey;
using members::Kind;
using members::RunningPtr;

template <class L>
RunningPtr Keep(std::shared_ptr<L> l) {
  // Hides the listener's type behind two callbacks. Both hold the shared pointer, so the listener
  // lives at least as long as this record. The raw address is stored as text for Prepare to
  // compare, while the actual address is asked for on each call.
  return std::make_shared<const members::Running>(members::Running{
      std::string(l->RawAddress()), [l] { return l->Address(); }, [l] { return l->Close(); }});
}

members::Ports& S() { return CurrentSet().ports; }

int PortOf(const RunningPtr& r) {
  if (!r) return 0;
  auto split = net::SplitHostPort(r->address());
  if (!split.ok()) return 0;
  int port = 0;
  const std::string& p = split->second;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  return ec == std::errc() && ptr == p.data() + p.size() ? port : 0;
}

// Steps 1 to 4 of every port-based re-creation: the address, keeping, closing. Empty when the
// kind keeps what runs or wants nothing.
std::optional<std::string> Prepare(Kind& k, int port, bool pair) {
  std::string addr;
  {
    // Guards the bind text, which is a string; allow_lan is atomic and needs no lock.
    std::lock_guard lk(S().bind_mu);
    addr = GenAddr(S().bind, port, S().allow_lan.load());
  }
  RunningPtr t = k.tcp.load();
  RunningPtr u = k.udp.load();
  // Same text means keep what runs. For a pair the UDP half must match too, so a missing half
  // restarts both; otherwise only the TCP half decides.
  if (t && t->raw == addr && (!pair || (u && u->raw == addr))) return std::nullopt;
  k.CloseAll();
  if (PortIsZero(addr)) return std::nullopt;
  return addr;
}

}  // namespace

std::shared_ptr<ListenerSet> NewListenerSet() { return std::make_shared<ListenerSet>(); }

utils::CurrentSlot<ListenerSet>& ListenerSetSlot() {
  // Never destroyed: the executor's shutdown may run while the process ends.
  static auto* slot = new utils::CurrentSlot<ListenerSet>(NewListenerSet);
  return *slot;
}

ListenerSet::~ListenerSet() { Close(); }

void CloseListenerSet(ListenerSet& set) { set.Close(); }

// The tables are emptied under their locks but closed after the locks are released, so no table
// mutex is held while a listener shuts down. A repeated call finds those tables empty.
void ListenerSet::Close() {
  for (members::Kind* k : {&ports.http, &ports.socks, &ports.mixed, &ports.redir, &ports.tproxy})
    k->CloseAll();
  std::map<ForwardKey, RunningPtr> tcp_forwards, udp_forwards;
  {
    std::lock_guard lk(ports.tunnels_mu);
    tcp_forwards.swap(ports.tcp_forwards);
    udp_forwards.swap(ports.udp_forwards);
  }
  for (auto* forwards : {&tcp_forwards, &udp_forwards})
    for (auto& [key, running] : *forwards) running->close();
  std::map<std::string, constant::InboundListenerPtr> inbounds;
  {
    std::lock_guard lk(ports.inbound_mu);
    inbounds.swap(ports.inbounds);
  }
  for (auto& [name, l] : inbounds) l->Close();
  tun::ListenerPtr running;
  {
    std::lock_guard lk(tun.mu);
    // Moving the pointer out leaves the slot empty, so whoever takes the lock next sees no running
    // adapter.
    running = std::move(tun.running);
  }
  if (running) {
    if (Error e = running->Close()) log::Warnln("[TUN] close %s: %s", running->Name(), e.Text());
  }
  shadowsocks.Close();
  vmess.Close();
  tuic.Close();
}

// Only stores the flag. A running listener keeps its address until its ReCreate function is next
// called, when Prepare builds the new text and sees the difference. The same goes for the bind
// address.
void SetAllowLan(bool allow) { S().allow_lan.store(allow); }
bool AllowLan() { return S().allow_lan.load(); }
void SetBindAddress(std::string host) {
  std::lock_guard lk(S().bind_mu);
  S().bind = std::move(host);
}
std::string BindAddress() {
  std::lock_guard lk(S().bind_mu);
  return S().bind;
}

std::string GenAddr(std::string_view bind, int port, bool allow_lan) {
  if (!allow_lan) return Format("127.0.0.1:%d", port);
  if (bind == "*") return Format(":%d", port);
  return Format("%s:%d", bind, port);
}

// An address that cannot be split counts as zero, so Prepare starts nothing on it.
bool PortIsZero(std::string_view addr) {
  auto split = net::SplitHostPort(addr);
  if (!split.ok()) return true;
  return split->second.empty() || split->second == "0";
}

void ReCreateHTTP(int port, const constant::TunnelPtr& tunnel) {
  Kind& k = S().http;
  // Held from the comparison to the store, so two calls cannot both decide to start.
  std::lock_guard lk(k.mu);
  auto addr = Prepare(k, port, false);
  if (!addr) return;
  auto l = http::New(*addr, tunnel);
  if (!l.ok()) {
    log::Errorln("Start HTTP server error: %s", CutForError(l.error().Text()));
    // Prepare has already closed the old listener, so after a failed start the kind is left with
    // nothing running.
    return;
  }
  k.tcp.store(Keep(*l));
  log::Infoln("HTTP proxy listening at: %s", (*l)->Address());
}

namespace {
// The SOCKS and mixed pairs: the TCP listener, then the SOCKS UDP listener on the same text; a
// failed UDP start takes the TCP listener down again.
template <class StartTCP>
void ReCreatePair(Kind& k, int port, const constant::TunnelPtr& tunnel, StartTCP start_tcp,
                  std::string_view ok_format, std::string_view fail_format) {
  std::lock_guard lk(k.mu);
  auto addr = Prepare(k, port, true);
  if (!addr) return;
  auto l = start_tcp(*addr);
  if (!l.ok()) {
    log::Errorln(fail_format, CutForError(l.error().Text()));
    return;
  }
  auto u = socks::NewUDP(*addr, tunnel);
  if (!u.ok()) {
    (*l)->Close();
    log::Errorln(fail_format, CutForError(u.error().Text()));
    return;
  }
  // Stored only once both halves run, so every failure path above leaves the kind as empty as
  // Prepare left it.
  k.tcp.store(Keep(*l));
  k.udp.store(Keep(*u));
  log::Infoln(ok_format, (*l)->Address());
}

// The log texts of a transparent listener pair.
struct TransparentTexts {
  std::string_view start_failed, udp_failed, listening;
};

// A transparent TCP listener (redirected or TPROXY) on port with the TPROXY UDP listener
// beside it; the UDP one failing is only warned about.
template <class StartTCP>
void ReCreateTransparent(Kind& k, int port, const constant::TunnelPtr& tunnel, StartTCP start_tcp,
                         const TransparentTexts& texts) {
  std::lock_guard lk(k.mu);
  auto addr = Prepare(k, port, false);
  if (!addr) return;
  auto l = start_tcp(*addr);
  if (!l.ok()) {
    log::Errorln(texts.start_failed, CutForError(l.error().Text()));
    return;
  }
  // Stored before the UDP half is tried, because the TCP listener stays whatever comes of that.
  k.tcp.store(Keep(*l));
  auto u = tproxy::NewUDP(*addr, tunnel);
  if (!u.ok()) {
    log::Warnln(texts.udp_failed, CutForError(u.error().Text()));
  } else {
    k.udp.store(Keep(*u));
  }
  log::Infoln(texts.listening, (*l)->Address());
}
}  // namespace

void ReCreateSocks(int port, const constant::TunnelPtr& tunnel) {
  ReCreatePair(
      S().socks, port, tunnel, [&](const std::string& a) { return socks::New(a, tunnel); },
      "SOCKS proxy listening at: %s", "Start SOCKS server error: %s");
}

void ReCreateMixed(int port, const constant::TunnelPtr& tunnel) {
  ReCreatePair(
      S().mixed, port, tunnel, [&](const std::string& a) { return mixed::New(a, tunnel); },
      "Mixed(http+socks) proxy listening at: %s", "Start Mixed(http+socks) server error: %s");
}

void ReCreateRedir(int port, const constant::TunnelPtr& tunnel) {
  ReCreateTransparent(S().redir, port, tunnel,
                      [&](const std::string& a) { return redir::New(a, tunnel); },
                      {"Start Redir server error: %s", "Failed to start Redir UDP Listener: %s",
                       "Redirect proxy listening at: %s"});
}

void ReCreateTProxy(int port, const constant::TunnelPtr& tunnel) {
  ReCreateTransparent(S().tproxy, port, tunnel,
                      [&](const std::string& a) { return tproxy::New(a, tunnel); },
                      {"Start TProxy server error: %s", "Failed to start TProxy UDP Listener: %s",
                       "TProxy server listening at: %s"});
}

// Works in three passes: close changed entries, close dropped ones, then start. With the closes
// done before the first start, a port can move from one entry to another within a single call.
void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                           const constant::TunnelPtr& tunnel, bool drop_old) {
  std::lock_guard lk(S().inbound_mu);
  auto& running = S().inbounds;
  std::vector<std::pair<std::string, constant::InboundListenerPtr>> to_start;
  for (const auto& [name, l] : listeners) {
    auto it = running.find(name);
    if (it != running.end()) {
      // The running object stays in place with its connections, and the newly built one is not
      // started.
      if (it->second->Config()->Equal(*l->Config())) continue;
      it->second->Close();
      running.erase(it);
    }
    to_start.emplace_back(name, l);
  }
  // When false, running entries that the new map does not name are left alone.
  if (drop_old) {
    for (auto it = running.begin(); it != running.end();) {
      if (listeners.count(it->first)) {
        ++it;
        continue;
      }
      it->second->Close();
      it = running.erase(it);
    }
  }
  for (auto& [name, l] : to_start) {
    if (Error e = l->Listen(tunnel)) {
      log::Errorln("Listener %s listen err: %s", CutForError(name), CutForError(e.Text()));
      // What it had started before the failure must not linger without an owner.
      l->Close();
      continue;
    }
    // Added only after a successful start. A name that failed is therefore missing from the table
    // and is tried again on the next call that lists it.
    running[name] = l;
  }
}

std::map<std::string, constant::InboundListenerPtr> InboundListeners() {
  std::lock_guard lk(S().inbound_mu);
  // Returns a copy of the map, so the caller can walk it without the lock; the listeners
  // themselves are shared with the set.
  return S().inbounds;
}

void PatchTunnel(const std::vector<::torvane::config::Tunnel>& tunnels,
                 const constant::TunnelPtr& tunnel) {
  std::lock_guard lk(S().tunnels_mu);
  struct Identity {
    std::string network;
    ForwardKey key;
    bool operator==(const Identity& o) const { return network == o.network && key == o.key; }
  };
  std::vector<Identity> wanted;
  for (const ::torvane::config::Tunnel& t : tunnels) {
    // Flattens the list to one item per network: a tunnel with [tcp, udp] becomes two items with
    // the same key, which are kept, closed and started independently.
    for (const std::string& n : t.Network) wanted.push_back({n, {t.Address, t.Target, t.Proxy}});
  }
  auto is_wanted = [&](const std::string& network, const ForwardKey& key) {
    for (const Identity& w : wanted) {
      // Any network other than "tcp" is treated as UDP, matching the choice made in the start
      // loop.
      if ((w.network == "tcp") == (network == "tcp") && w.key == key) return true;
    }
    return false;
  };
  std::set<std::pair<bool, ForwardKey>> old;  // (tcp, key)
  // Closes the forwards of one network that are no longer wanted, noting every old one.
  auto drop_unwanted = [&](auto& table, bool tcp) {
    for (auto it = table.begin(); it != table.end();) {
      // Noted before the check, so forwards closed just below are in the set as well. That does no
      // harm: they are unwanted, so the start loop has no item for them.
      old.insert({tcp, it->first});
      if (!is_wanted(tcp ? "tcp" : "udp", it->first)) {
        it->second->close();
        it = table.erase(it);
      } else {
        ++it;
      }
    }
  };
  drop_unwanted(S().tcp_forwards, true);
  drop_unwanted(S().udp_forwards, false);
  for (const Identity& w : wanted) {
    bool tcp = w.network == "tcp";
    // Was running before and is wanted, so it was kept above and must not be started again.
    if (old.count({tcp, w.key})) continue;
    const ForwardKey& k = w.key;
    // The started listener joins its table, or the failure is logged.
    auto keep = [&](auto started, auto& table) {
      // One failed forward is logged and left out of its table; the loop goes on with the others.
      if (!started.ok()) {
        log::Errorln("Start tunnel %s error: %s", CutForError(k.target),
                     CutForError(started.error().Text()));
        return;
      }
      table[k] = Keep(*started);
      log::Infoln("Tunnel(%s/%s) proxy %s listening at: %s", tcp ? "tcp" : "udp", k.target, k.proxy,
                  (*started)->Address());
    };
    if (tcp) {
      keep(forward::New(k.addr, k.target, k.proxy, tunnel), S().tcp_forwards);
    } else {
      keep(forward::NewUDP(k.addr, k.target, k.proxy, tunnel), S().udp_forwards);
    }
  }
}

Json Ports::ToJson() const {
  Json j;
  j["port"] = Port;
  j["socks-port"] = SocksPort;
  j["redir-port"] = RedirPort;
  j["tproxy-port"] = TProxyPort;
  j["mixed-port"] = MixedPort;
  j["ss-config"] = ShadowSocksConfig;
  j["vmess-config"] = VmessConfig;
  return j;
}

// Reports the ports of the TCP halves as the listeners give them, not the configured numbers, so a
// kind that failed to start shows 0.
Ports GetPorts() {
  Ports p;
  p.Port = PortOf(S().http.tcp.load());
  p.SocksPort = PortOf(S().socks.tcp.load());
  p.RedirPort = PortOf(S().redir.tcp.load());
  p.TProxyPort = PortOf(S().tproxy.tcp.load());
  p.MixedPort = PortOf(S().mixed.tcp.load());
  p.ShadowSocksConfig = ShadowSocksConfigText();
  p.VmessConfig = VmessConfigText();
  return p;
}

// Calls CloseTun alone; the port-based kinds, forwards and named inbounds are closed by
// ListenerSet::Close.
void Cleanup() { CloseTun(); }

}  // namespace torvane::listener
