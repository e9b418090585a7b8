#include "core/listener/tun/monitor.h"

#include "core/common/runtime/runtime.h"
#include "core/common/runtime/task.h"

namespace torvane::listener::tun {

Result<std::string> DefaultRouteInterface(const std::string& skip) {
  auto links = platform::ListLinks();
  if (!links.ok()) return links.error();
  auto name_of = [&](int index) -> std::string {
    for (const auto& l : *links)
      if (l.Index == index) return l.Name;
    return "";
  };
  auto routes = platform::ListRoutes4();
  if (!routes.ok()) return routes.error();
  const platform::Route4* best = nullptr;
  for (const auto& r : *routes) {
    if (r.PrefixLen != 0 || r.Index == 0) continue;
    std::string name = name_of(r.Index);
    if (name.empty() || name == skip) continue;
    if (!best || r.Metric < best->Metric) best = &r;
  }
  return best ? name_of(best->Index) : std::string();
}

Result<std::shared_ptr<NetworkMonitor>> NetworkMonitor::Start(std::string tun_name,
                                                              Duration debounce) {
  std::shared_ptr<NetworkMonitor> m(new NetworkMonitor(std::move(tun_name), debounce));
  // The watch's requests go to the namespace it was opened in, whichever thread makes them.
  auto watch = platform::WatchRoutes();
  if (!watch.ok())
    return Error::Wrap("start NetworkUpdateMonitor: " + watch.error().Text(), watch.error());
  m->watch_ = std::move(*watch);
  Result<std::string> current = std::string();
  m->watch_->InWatchedNamespace([&] { current = DefaultRouteInterface(m->tun_); });
  if (!current.ok()) {
    m->watch_->Close();
    return Error::Wrap("start DefaultInterfaceMonitor: " + current.error().Text(), current.error());
  }
  m->default_ = *current;
  m->running_.Add();
  if (Error e = TryStartTask("tun-monitor", [m] { m->Run(); })) {
    m->running_.Done();
    m->watch_->Close();
    return Error::Wrap("start NetworkUpdateMonitor: " + e.Text(), e);
  }
  return m;
}

NetworkMonitor::~NetworkMonitor() {
  if (watch_) watch_->Close();
}

void NetworkMonitor::OnNetworkUpdate(NetworkCallback cb) {
  std::lock_guard lk(mu_);
  network_cbs_.push_back(std::move(cb));
}

void NetworkMonitor::OnDefaultInterface(DefaultCallback cb) {
  std::lock_guard lk(mu_);
  default_cbs_.push_back(std::move(cb));
}

std::string NetworkMonitor::DefaultInterface() const {
  std::lock_guard lk(mu_);
  return default_;
}

void NetworkMonitor::Run() {
  for (;;) {
    Error e = watch_->Next();
    {
      // A burst of events (a link coming up brings its addresses and routes) is one change.
      std::unique_lock lk(mu_);
      if (e || closed_) break;
      cv_.wait_until(lk, After(debounce_), [&] { return closed_; });
      if (closed_) break;
    }
    // On the blocking pool, so that no worker waits on the kernel's answer.
    Result<std::string> current = std::string();
    runtime::RunBlockingVoid(
        [&] { watch_->InWatchedNamespace([&] { current = DefaultRouteInterface(tun_); }); });
    std::vector<NetworkCallback> network;
    std::vector<DefaultCallback> defaults;
    std::optional<std::string> changed;
    {
      std::lock_guard lk(mu_);
      if (closed_) break;
      network = network_cbs_;
      if (current.ok() && *current != default_) {
        default_ = *current;
        changed = *current;
        defaults = default_cbs_;
      }
    }
    for (const auto& cb : network) cb();
    for (const auto& cb : defaults)
      cb(changed->empty() ? std::nullopt : std::optional<std::string>(*changed));
  }
  running_.Done();
}

Error NetworkMonitor::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  cv_.notify_all();
  Error e = watch_ ? watch_->Close() : Error();
  running_.Wait();
  return e;
}

}  // namespace torvane::listener::tun
