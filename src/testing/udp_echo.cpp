/*
 * Binds a socket and answers on it from a thread that runs until a read fails.
 */
#include "testing/udp_echo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/common/net/socket.h"

namespace torvane::testing {

UdpEcho::UdpEcho(std::string prefix, const std::string& address) : prefix_(std::move(prefix)) {
  auto pc = net::ListenPacket("udp", address);
  if (!pc.ok()) {
    std::fprintf(stderr, "udp echo on %s: %s\n", address.c_str(), pc.error().Text().c_str());
    std::abort();
  }
  pc_ = *pc;
  thread_ = std::thread([this] {
    uint8_t buf[65536];
    const size_t skip = std::min(prefix_.size(), sizeof buf);
    // Written once, as datagrams are read in behind it: with "re:", 5 bytes received send 8.
    std::copy_n(prefix_.begin(), skip, buf);
    for (;;) {
      net::Addr from;
      auto r = pc_->ReadFrom(std::span(buf + skip, sizeof buf - skip), from);
      if (r.err) return;
      // Counted before the reply, so a client holding its answer finds it counted.
      received_.fetch_add(1);
      pc_->WriteTo(std::span(buf, skip + r.n), from);
    }
  });
}

UdpEcho::~UdpEcho() {
  // Closing makes the read fail, the loop's only exit; joining first would hang.
  pc_->Close();
  thread_.join();
}

}  // namespace torvane::testing
