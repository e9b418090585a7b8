#pragma once
// A UDP echo on a loopback port the OS picked: every datagram goes back to its sender, after an
// optional prefix, from a thread of its own; it counts what it received.
#include <atomic>
#include <string>
#include <thread>

#include "core/common/net/conn.h"

namespace torvane::testing {

class UdpEcho {
 public:
  explicit UdpEcho(std::string prefix = "", const std::string& address = "127.0.0.1:0");
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;

  net::Addr LocalAddr() const { return pc_->LocalAddr(); }
  net::AddrPort Address() const { return pc_->LocalAddr().AddrPort(); }
  int Received() const { return received_.load(); }

 private:
  std::string prefix_;
  net::PacketConnPtr pc_;
  std::thread thread_;
  std::atomic<int> received_{0};
};

}  // namespace torvane::testing
