#pragma once
// UDP flows of multiplexed sessions that carry a global id outlive the connection that carried
// them: when a client's connection breaks and it opens the flow again on a new one with the same
// id (the same local source), the new sub-stream takes over the flow that is still open, so the
// tunnel keeps its outbound socket, its address and its NAT state, and answers go to the new
// sub-stream. A newer sub-stream with the same id takes over at once, the older one ends.
//
// Only flows of the same listener and the same authenticated user resume one another: the id is
// a hash of the client's source address, which anyone could compute.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/common/net/conn.h"
#include "core/common/runtime/time.h"

namespace torvane::listener::vmess {

class ResumableFlow;

class XudpFlows {
 public:
  // How long a flow whose sub-stream broke waits for another one (30 s; tests shorten it).
  static constexpr Duration kResumeWindow = std::chrono::seconds(30);

  static XudpFlows& Process();

  // Serves the sub-stream pc of the flow named key. When a flow of that key is open, pc becomes
  // its carrier and this returns once pc was replaced, broke or the flow ended. Otherwise a new
  // flow starts on pc and serve runs it (in this call) with the flow as its packet connection;
  // the flow ends when serve returns.
  void Serve(const std::string& key, net::PacketConnPtr pc,
             const std::function<void(net::PacketConnPtr flow)>& serve);

  void SetResumeWindow(Duration d);
  // Open flows whose key begins with key_prefix.
  size_t OpenFlows(std::string_view key_prefix = {});

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<ResumableFlow>> flows_;
  Duration window_ = kResumeWindow;
};

}  // namespace torvane::listener::vmess
