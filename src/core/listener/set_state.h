#pragma once
// What a listener set holds; for the files of the listener set only (listener.cpp and the
// re-creation files beside it).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/config/tun_record.h"
#include "core/constant/listener.h"
#include "core/constant/tunnel.h"
#include "core/listener/set.h"
#include "core/listener/shadowsocks/shadowsocks.h"
#include "core/listener/top_level_server.h"
#include "core/listener/tuic/tuic.h"
#include "core/listener/tun/tun.h"
#include "core/listener/vmess/vmess.h"

namespace torvane::listener {

namespace members {

// A running port listener as the set keeps it; published whole so that GetPorts reads it
// without the kind's lock.
struct Running {
  std::string raw;
  std::function<std::string()> address;
  std::function<Error()> close;
};
using RunningPtr = std::shared_ptr<const Running>;

// One port-based kind: its lock and its TCP and UDP members.
struct Kind {
  std::mutex mu;
  std::atomic<RunningPtr> tcp;
  std::atomic<RunningPtr> udp;

  void CloseAll() {
    if (auto t = tcp.exchange(nullptr)) t->close();
    if (auto u = udp.exchange(nullptr)) u->close();
  }
};

struct ForwardKey {
  std::string addr, target, proxy;
  auto operator<=>(const ForwardKey&) const = default;
};

struct Ports {
  std::atomic<bool> allow_lan{false};
  std::mutex bind_mu;
  std::string bind = "*";
  Kind http, socks, mixed, redir, tproxy;
  std::mutex tunnels_mu;
  std::map<ForwardKey, RunningPtr> tcp_forwards, udp_forwards;
  std::mutex inbound_mu;
  std::map<std::string, constant::InboundListenerPtr> inbounds;
};

// The TUN record of a core that never applied one: everything zero, nothing enabled.
::torvane::config::TunRecord ZeroTun();

struct Tun {
  std::mutex mu;
  ::torvane::config::TunRecord last = ZeroTun();
  tun::ListenerPtr running;
};

}  // namespace members

struct ListenerSet {
  ListenerSet() = default;
  ListenerSet(const ListenerSet&) = delete;
  ListenerSet& operator=(const ListenerSet&) = delete;
  ~ListenerSet();  // closes what still runs
  void Close();    // see CloseListenerSet

  members::Ports ports;
  members::Tun tun;
  TopLevelServer<shadowsocks::Listener> shadowsocks;
  TopLevelServer<vmess::Listener> vmess;
  TopLevelServer<tuic::Listener> tuic;
  std::atomic<constant::TunnelPtr> inner;  // what in-process connections enter
};

// The running core's set; it lives while that core does.
inline ListenerSet& CurrentSet() { return *ListenerSetSlot().Get(); }

}  // namespace torvane::listener
