#pragma once
// The SSL VPN client as the desktop shell and the `lantrel` command use it: connect, disconnect,
// the connected state, the log callback, once-a-second traffic rates and an HTTP round-trip test.
// One connect or disconnect at a time (the caller's lock); the rest may be called from anywhere.
#include <cstdint>
#include <functional>
#include <string>

#include "core/common/runtime/error.h"
#include "core/common/runtime/time.h"
#include "sslvpn/base/log.h"

namespace torvane::sslvpn {

// Certificate login: the page's record of "CertFile", "KeyFile" and "CAFile" (paths). A
// CertFile presents that client certificate, and a gateway that accepts it completes the login
// at once; CAFile alone adds a trusted CA for the gateway to a password login.
struct CertLogin {
  std::string CertFile;
  std::string KeyFile;  // empty: the key is in CertFile
  std::string CAFile;   // empty: the system roots alone
  // The passphrase of an encrypted key; it is never logged, and not kept after the connect.
  std::string KeyPassword;
};

// Authenticates to the gateway and brings the tunnel up; on failure nothing is left behind and
// the error is the step's own text.
Error ConnectAnyConnect(const std::string& host, const std::string& user,
                        const std::string& password, const std::string& group,
                        const CertLogin& cert = {});
void DisconnectAnyConnect();
bool IsConnected();
void SetLogCallback(base::LogCallback cb);

using TrafficCallback = std::function<void(int64_t up, int64_t down)>;
// Calls cb with 0, 0 at once, then every second with the smoothed rates (bytes per second) until
// stopped or until the tunnel is gone, which it reports as 0, 0 before ending. While a reporter
// runs a second start changes nothing.
void StartTrafficReporter(TrafficCallback cb);
void StopTrafficReporter();

struct TrafficState {
  uint64_t last_sent = 0;
  uint64_t last_received = 0;
  TimePoint last_time{};
  double up = 0;
  double down = 0;
};
struct TrafficSample {
  int64_t up = 0;
  int64_t down = 0;
  bool ok = false;
};
// One sample of the current tunnel's counters into state.
TrafficSample SampleTraffic(TrafficState* state, TimePoint now);
// The same from explicit counter values (the sampler's arithmetic).
TrafficSample SampleCounters(TrafficState& state, uint64_t sent, uint64_t received, TimePoint now);

// The round-trip time in milliseconds of a second HEAD request for url on a connection the
// first opened, over attempts 100 ms apart (attempts <= 0: no count limit; never beyond 15
// minutes). The error of a non-200 reply is its status text.
Result<int64_t> MeasureSpeed(const std::string& url, int64_t timeout_ms, int attempts);

}  // namespace torvane::sslvpn
