#pragma once
// Small records that adapters, groups and the statistics share: the chain of proxies a
// connection passed through, what an adapter reports about itself, and delay measurements.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace torvane {
using Json = nlohmann::ordered_json;
}  // namespace torvane

namespace torvane::constant {

// Proxy names, innermost first: element 0 carried the traffic, each wrapping group appends its
// name, so the last element is what the rule chose.
class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // "" when empty, the only name for one, else "<last>[<first>]" (chosen group, carrier).
  std::string String() const;
  // The proxy that carried the traffic (element 0), or "".
  std::string Last() const;
};

// What an adapter reports about itself.
struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;  // the network interface it is bound to
  int64_t RoutingMark = 0;
  std::string ProviderName;  // the provider the proxy came from
  std::string DialerProxy;   // the proxy it dials through
};

// One delay measurement.
struct DelayHistory {
  std::chrono::system_clock::time_point Time;  // "time"
  uint16_t Delay = 0;                          // "delay", milliseconds
  Json ToJson() const;
};

// The state of a proxy for one test address.
struct ProxyState {
  bool Alive = false;                 // "alive"
  std::vector<DelayHistory> History;  // "history"
  Json ToJson() const;
};

}  // namespace torvane::constant
