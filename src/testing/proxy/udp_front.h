#pragma once
// For tests: a loopback UDP port whose datagrams go through one packet session of a client
// adapter to a fixed target, and whose replies come back to the sender (dig through an
// adapter). One client at a time; the session is opened by the first datagram.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/net/socket.h"
#include "core/common/runtime/context.h"
#include "core/constant/adapters.h"
#include "testing/proxy/target.h"

namespace torvane::testing {

class UdpFront {
 public:
  UdpFront(std::shared_ptr<constant::ProxyConnector> adapter, net::AddrPort target)
      : adapter_(std::move(adapter)), target_(target) {
    auto pc = net::ListenPacket("udp", "127.0.0.1:0");
    EXPECT_TRUE(pc.ok());
    if (!pc.ok()) return;
    local_ = *pc;
    thread_ = std::thread([this] { Serve(); });
  }
  ~UdpFront() {
    if (local_) local_->Close();
    {
      std::lock_guard lk(mu_);
      if (session_) session_->Close();
    }
    if (thread_.joinable()) thread_.join();
    if (replies_.joinable()) replies_.join();
  }
  UdpFront(const UdpFront&) = delete;
  UdpFront& operator=(const UdpFront&) = delete;

  uint16_t Port() const { return local_->LocalAddr().AddrPort().Port(); }

 private:
  void Serve() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      net::Addr from;
      auto r = local_->ReadFrom(buf, from);
      if (r.err) return;
      std::unique_lock lk(mu_);
      if (!session_) {
        auto pc = adapter_->ListenPacketContext(
            Background(), Target(target_.String(), constant::NetWork::UDP));
        if (!pc.ok()) {
          ADD_FAILURE() << "packet session: " << pc.error().Text();
          return;
        }
        session_ = *pc;
        client_ = from;
        replies_ = std::thread([this] { Replies(); });
      }
      auto s = session_;
      lk.unlock();
      s->WriteTo(std::span(buf).first(r.n), net::Addr::UDP(target_));
    }
  }
  void Replies() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      net::Addr from;
      auto r = session_->ReadFrom(buf, from);
      if (r.err) return;
      local_->WriteTo(std::span(buf).first(r.n), client_);
    }
  }

  std::shared_ptr<constant::ProxyConnector> adapter_;
  net::AddrPort target_;
  net::PacketConnPtr local_;
  std::mutex mu_;
  constant::PacketConnPtr session_;
  net::Addr client_;
  std::thread thread_, replies_;
};

}  // namespace torvane::testing
