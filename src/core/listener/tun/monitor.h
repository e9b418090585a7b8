#pragma once
// The network monitors of a TUN listener, on one netlink socket and one task: every burst of
// link, address or route events (gathered for a short debounce) tells the network-change
// subscribers, then the default interface of each family (the link of the main table's 0.0.0.0/0
// or ::/0 route of least metric, never the adapter) is read again and, for each family whose one
// changed, the default-interface subscribers are told the new one (or that there is none).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/time.h"
#include "platform/api/netif.h"

namespace torvane::listener::tun {

// The link of the main table's default route of least metric (IPv4 0.0.0.0/0, or IPv6 ::/0 with
// v6) that is not skip; "" for none.
Result<std::string> DefaultRouteInterface(const std::string& skip, bool v6 = false);

class NetworkMonitor : public std::enable_shared_from_this<NetworkMonitor> {
 public:
  using NetworkCallback = std::function<void()>;
  // The new default interface of a family, or nullopt when it was lost; once for both families
  // when they changed to the same one at once.
  using DefaultCallback = std::function<void(const std::optional<std::string>&)>;

  // The adapter tun_name is never the default interface. Errors: "start NetworkUpdateMonitor:
  // ..." (no netlink socket), "start DefaultInterfaceMonitor: ..." (the routes unreadable).
  static Result<std::shared_ptr<NetworkMonitor>> Start(std::string tun_name,
                                                       Duration debounce = milliseconds(200));
  ~NetworkMonitor();

  // cb runs on the blocking pool with the kernel requests of netif.h answered by the watched
  // namespace; it may block on the kernel but must not wait for a task.
  void OnNetworkUpdate(NetworkCallback cb);
  void OnDefaultInterface(DefaultCallback cb);
  // The current default interface of the family; "" for none.
  std::string DefaultInterface(bool v6 = false) const;
  // Ends the task and waits for it; no callback runs after Close returns.
  Error Close();

 private:
  NetworkMonitor(std::string tun, Duration debounce) : tun_(std::move(tun)), debounce_(debounce) {}
  void Run();

  const std::string tun_;
  const Duration debounce_;
  std::unique_ptr<platform::RouteWatch> watch_;
  mutable std::mutex mu_;
  CondVar cv_;
  bool closed_ = false;
  std::string default_;   // IPv4
  std::string default6_;  // IPv6
  std::vector<NetworkCallback> network_cbs_;
  std::vector<DefaultCallback> default_cbs_;
  WaitGroup running_;
};
using NetworkMonitorPtr = std::shared_ptr<NetworkMonitor>;

}  // namespace torvane::listener::tun
