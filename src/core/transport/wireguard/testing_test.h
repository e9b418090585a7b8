/*
 * Gives tests both ends of a device's tunnel. Packets put in with Inject come out of Read, and
 * those passed to Write come out of Got, through two separate queues. Time in FakeClock moves only
 * through Advance, and Udp4 builds packets whose IPv4 header checksum comes from Sum.
 */
#pragma once
// For the device's tests: a tunnel made of two queues, a clock the test moves, and IP packets.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/common/runtime/chan.h"
#include "core/transport/wireguard/device.h"

namespace torvane::transport::wireguard::testing {

// What the device writes arrives in Got; what the test puts into Inject the device reads.
class QueueTun final : public Tun {
 public:
  explicit QueueTun(uint32_t mtu = 1420) : mtu_(mtu) {}
  net::IoResult Read(std::span<uint8_t> p) override {
    // A receive that yields no value is reported as zero bytes with NetClosing.
    auto v = in_.Recv();
    if (!v) return {0, errors::NetClosing};
    // A packet longer than the caller's buffer is cut, and the rest is lost: 1500 bytes read into
    // 1420 return 1420.
    size_t n = std::min(p.size(), v->size());
    std::copy(v->begin(), v->begin() + static_cast<long>(n), p.begin());
    return {n, {}};
  }
  Error Write(std::span<const uint8_t> packet) override {
    out_.TrySend(std::vector<uint8_t>(packet.begin(), packet.end()));
    return {};
  }
  Error Close() override {
    in_.Close();
    out_.Close();
    return {};
  }
  uint32_t MTU() const override { return mtu_; }

  void Inject(std::vector<uint8_t> p) { in_.Send(std::move(p)); }
  // The next packet the device wrote, within limit; empty when none came.
  std::vector<uint8_t> Got(Duration limit = seconds(10)) {
    auto v = out_.RecvUntil(After(limit));
    return v ? *v : std::vector<uint8_t>();
  }

 private:
  uint32_t mtu_;
  Chan<std::vector<uint8_t>> in_{256}, out_{256};
};

class FakeClock final : public DeviceClock {
 public:
  TimePoint Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point Wall() override {
    std::lock_guard lk(mu_);
    return wall_;
  }
  void Advance(Duration d) {
    // Both times move under one lock, so no reader sees one half of a step.
    std::lock_guard lk(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  std::mutex mu_;
  TimePoint now_ = torvane::Now();
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
};

// One's complement sum of big-endian words, an odd last byte counting as a high byte. Carries fold
// back in: 0xffff + 0x0002 = 0x10001 becomes 0x0002, and the inverted result is 0xfffd.
inline uint16_t Sum(const uint8_t* b, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(b[i]) << 8 | b[i + 1];
  if (n % 2) s += uint32_t(b[n - 1]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// An IPv4 UDP packet from src to dst with the payload.
inline std::vector<uint8_t> Udp4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                                 const std::vector<uint8_t>& payload) {
  // 20 bytes of IPv4 header plus 8 of UDP. The UDP checksum at 26 and 27 stays zero, which over
  // IPv4 means none was computed.
  std::vector<uint8_t> p(28 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // Must follow the other header fields and run while bytes 10 and 11 are still zero, since the
  // sum covers them too.
  uint16_t c = Sum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  // Ports in network order: 0x3039 is 12345 and 0x303a is 12346.
  p[20] = 0x30;
  p[21] = 0x39;
  p[22] = 0x30;
  p[23] = 0x3a;
  p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

inline std::string HexKey(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : k) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

}  // namespace torvane::transport::wireguard::testing
