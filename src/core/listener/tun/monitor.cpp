#include "core/listener/tun/monitor.h"

#include "core/common/runtime/runtime.h"
#include "core/common/runtime/task.h"

namespace torvane::listener::tun {

namespace {

template <typename R>
Result<std::string> LeastMetricDefault(const std::vector<platform::Link>& links,
                                       const std::vector<R>& routes, const std::string& skip) {
  auto name_of = [&](int index) -> std::string {
    for (const auto& l : links)
      if (l.Index == index) return l.Name;
    return "";
  };
  const R* best = nullptr;
  std::string best_name;
  for (const auto& r : routes) {
    int index = r.Index ? r.Index : r.FirstHop;
    if (r.PrefixLen != 0 || index == 0) continue;
    std::string name = name_of(index);
    if (name.empty() || name == skip) continue;
    if (!best || r.Metric < best->Metric) best = &r, best_name = std::move(name);
  }
  return best_name;
}

// Both families' default interfaces, read in one go.
struct Defaults {
  std::string v4, v6;
};

// The IPv4 routes must be readable; a kernel without IPv6 just has no IPv6 default.
Result<Defaults> ReadDefaults(const std::string& skip) {
  auto v4 = DefaultRouteInterface(skip, false);
  if (!v4.ok()) return v4.error();
  auto v6 = DefaultRouteInterface(skip, true);
  return Defaults{*v4, v6.ok() ? *v6 : std::string()};
}

}  // namespace

Result<std::string> DefaultRouteInterface(const std::string& skip, bool v6) {
  auto links = platform::ListLinks();
  if (!links.ok()) return links.error();
  if (v6) {
    auto routes = platform::ListRoutes6();
    if (!routes.ok()) return routes.error();
    return LeastMetricDefault(*links, *routes, skip);
  }
  auto routes = platform::ListRoutes4();
  if (!routes.ok()) return routes.error();
  return LeastMetricDefault(*links, *routes, skip);
}

Result<std::shared_ptr<NetworkMonitor>> NetworkMonitor::Start(std::string tun_name,
                                                              Duration debounce) {
  std::shared_ptr<NetworkMonitor> m(new NetworkMonitor(std::move(tun_name), debounce));
  // The watch's requests go to the namespace it was opened in, whichever thread makes them.
  auto watch = platform::WatchRoutes();
  if (!watch.ok())
    return Error::Wrap("start NetworkUpdateMonitor: " + watch.error().Text(), watch.error());
  m->watch_ = std::move(*watch);
  Result<Defaults> current = Defaults();
  m->watch_->InWatchedNamespace([&] { current = ReadDefaults(m->tun_); });
  if (!current.ok()) {
    m->watch_->Close();
    return Error::Wrap("start DefaultInterfaceMonitor: " + current.error().Text(), current.error());
  }
  m->default_ = current->v4;
  m->default6_ = current->v6;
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

std::string NetworkMonitor::DefaultInterface(bool v6) const {
  std::lock_guard lk(mu_);
  return v6 ? default6_ : default_;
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
    Result<Defaults> current = Defaults();
    runtime::RunBlockingVoid(
        [&] { watch_->InWatchedNamespace([&] { current = ReadDefaults(tun_); }); });
    std::vector<NetworkCallback> network;
    std::vector<DefaultCallback> defaults;
    std::vector<std::string> changes;  // "" for a lost one
    {
      std::lock_guard lk(mu_);
      if (closed_) break;
      network = network_cbs_;
      if (current.ok()) {
        if (current->v4 != default_) changes.push_back(current->v4);
        // Both families moving to the same link at once is one change.
        if (current->v6 != default6_ && (changes.empty() || changes[0] != current->v6))
          changes.push_back(current->v6);
        default_ = current->v4;
        default6_ = current->v6;
        if (!changes.empty()) defaults = default_cbs_;
      }
    }
    // The subscribers may ask the kernel about (and change) the watched namespace.
    if (!network.empty())
      runtime::RunBlockingVoid([&] {
        watch_->InWatchedNamespace([&] {
          for (const auto& cb : network) cb();
        });
      });
    for (const auto& changed : changes)
      for (const auto& cb : defaults)
        cb(changed.empty() ? std::nullopt : std::optional<std::string>(changed));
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
