#pragma once
// Node delay measurement for the shell: by name from the configuration file, from a text, or
// from the running core, and the measurement itself (tries with a 100 ms pause, a time-out per
// measurement, a second measurement of a node slower than one second). Measuring switches the
// core's unified delay on until the executor next applies a configuration.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/constant/adapters.h"

namespace torvane::host {

// One measurable node of a configuration.
struct ProxyDelayTarget {
  std::string NodeName;
  constant::ProxyPtr Proxy;
};

// The pause between two tries, and the delay above which a node is measured twice.
inline constexpr Duration kDelayRetryPause = milliseconds(100);
inline constexpr uint16_t kSecondMeasurementAbove = 1000;

// The node from the configuration file ("read vostrel config failed: %w" when it cannot be read).
Result<uint16_t> MeasureProxyDelay(std::string_view name, std::string_view url, int timeout,
                                   int tries);
// The node from a configuration text ("config content is empty" for a blank one).
Result<uint16_t> MeasureProxyDelayWithConfig(std::string_view config, std::string_view name,
                                             std::string_view url, int timeout, int tries);
// The node from the running core's proxies and the current members of its groups.
Result<uint16_t> MeasureRuntimeProxyDelay(std::string_view name, std::string_view url, int timeout,
                                          int tries);
// Measures node: at most `tries` tries (1 when tries <= 0), each measurement limited to
// `timeout` milliseconds; the first success ends it, else the last try's (or ctx's) error.
Result<uint16_t> MeasureProxyDelayWithProxyContext(const ContextPtr& ctx,
                                                   const constant::ProxyPtr& node,
                                                   std::string_view url, int timeout, int tries);
// The nodes of "proxies" and of the "proxy-providers" (except "default"), first of each name
// kept; "no valid proxies found in config; load errors: %s" or "no proxies found in config"
// when none is left.
Result<std::vector<ProxyDelayTarget>> LoadConfigProxies(std::string_view config);

}  // namespace torvane::host
