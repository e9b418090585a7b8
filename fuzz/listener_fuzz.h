#pragma once
// For the listener fuzzers: a client connection over an owned copy of the input (tasks may
// still read it after the fuzz call returns), a tunnel that checks and closes what it is handed,
// and a wait until every connection task has ended.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/net/hostname.h"
#include "core/common/runtime/task.h"
#include "core/constant/tunnel.h"
#include "core/log/log.h"

namespace torvane::fuzzing {

class OwnedInputConn final : public net::Conn {
 public:
  OwnedInputConn(const uint8_t* data, size_t size, uint8_t seed)
      : data_(data, data + size), seed_(seed) {}
  net::IoResult Read(std::span<uint8_t> p) override {
    std::lock_guard lk(mu_);
    if (closed_) return {0, errors::NetClosing};
    if (pos_ >= data_.size()) return {0, errors::EOF_};
    size_t chunk = 1 + (seed_ = static_cast<uint8_t>(seed_ * 33 + 7)) % 64;
    size_t n = std::min({p.size(), data_.size() - pos_, chunk});
    std::copy_n(data_.begin() + pos_, n, p.begin());
    pos_ += n;
    return {n, Error()};
  }
  net::IoResult Write(std::span<const uint8_t> p) override { return {p.size(), Error()}; }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return Error();
  }
  net::Addr LocalAddr() const override { return net::Addr::TCP({net::IP::V4(127, 0, 0, 1), 7890}); }
  net::Addr RemoteAddr() const override {
    return net::Addr::TCP({net::IP::V4(127, 0, 0, 1), 40000});
  }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  std::mutex mu_;
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  uint8_t seed_;
  bool closed_ = false;
};

// What every listener hands on: a name that every reader sees alike (no NUL, control byte,
// blank or empty label), and a connection never aimed at port 0.
inline void AssertAcceptedDestination(const constant::Metadata& m) {
  if (!m.Host.empty() && !net::IsValidHostName(m.Host)) std::abort();
  if (!m.SniffHost.empty() && !net::IsValidHostName(m.SniffHost)) std::abort();
  if (m.NetWork == constant::NetWork::TCP && m.Valid() && m.DstPort == 0) std::abort();
}

class ClosingTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    AssertAcceptedDestination(*m);
    conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    AssertAcceptedDestination(*m);
    packet->Drop();
  }
  constant::NatTable& NatTable() override { std::abort(); }
};

// The tasks that run for good once logging has started.
inline size_t TaskBaseline() {
  static const size_t baseline = [] {
    log::SetLevel(log::LogLevel::SILENT);
    log::Debugln("fuzz");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return GetTaskStats().running;
  }();
  return baseline;
}

inline void WaitConnectionTasks() {
  size_t baseline = TaskBaseline();
  while (GetTaskStats().running > baseline) std::this_thread::yield();
}

}  // namespace torvane::fuzzing
