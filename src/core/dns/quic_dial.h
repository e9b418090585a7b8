#pragma once
// The QUIC settings the DNS upstreams (DNS over QUIC, DNS over HTTP/3) share.
#include <memory>
#include <mutex>

#include "core/transport/quic/config.h"

namespace torvane::dns {

// The QUIC settings of an upstream: keep-alive every 20 s and a token store for one server with
// at most 10 tokens. Reset swaps in a new, empty token store (after "0-RTT rejected").
class UpstreamQuicConfig {
 public:
  UpstreamQuicConfig();
  transport::quic::Config Get() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  transport::quic::Config config_;
};

}  // namespace torvane::dns
