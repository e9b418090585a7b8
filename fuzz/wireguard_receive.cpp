// The WireGuard device's receive path over arbitrary datagrams, with fixed keys: every message
// kind, to a device with a session of its own (so that transport messages reach a keypair), and
// to an AmneziaWG-shaped device (prefixes, header ranges). The first byte picks the target.
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "core/transport/wireguard/device.h"

using namespace torvane;
using namespace torvane::transport::wireguard;

namespace {

class NullTun final : public Tun {
 public:
  net::IoResult Read(std::span<uint8_t>) override { return {0, errors::NetClosing}; }
  Error Write(std::span<const uint8_t>) override { return {}; }
  Error Close() override { return {}; }
  uint32_t MTU() const override { return 1420; }
};

// Keeps what the device sends, for the handshake pumped below.
class Capture final : public Bind {
 public:
  Result<size_t> Receive(std::span<uint8_t>, net::AddrPort&) override { return errors::NetClosing; }
  Error Send(std::span<uint8_t> p, const net::AddrPort&) override {
    std::lock_guard lk(mu);
    if (sent.size() < 64) sent.emplace_back(p.begin(), p.end());
    return {};
  }
  Error Close() override { return {}; }
  std::vector<std::vector<uint8_t>> Take() {
    std::lock_guard lk(mu);
    std::vector<std::vector<uint8_t>> out(sent.begin(), sent.end());
    sent.clear();
    return out;
  }
  std::mutex mu;
  std::deque<std::vector<uint8_t>> sent;
};

Key Fixed(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

std::string Hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : k) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

struct Setup {
  std::shared_ptr<Capture> ib = std::make_shared<Capture>(), rb = std::make_shared<Capture>(),
                           ab = std::make_shared<Capture>();
  DevicePtr initiator, responder, amnezia;
  net::AddrPort from = *net::AddrPort::Parse("192.0.2.7:40000");

  static DevicePtr Make(std::shared_ptr<Capture> b, bool amnezia) {
    DeviceOptions o;
    o.Tun = std::make_shared<NullTun>();
    o.Bind = b;
    o.Amnezia = amnezia;
    return *Device::New(o);
  }
  Setup() {
    initiator = Make(ib, false);
    responder = Make(rb, false);
    amnezia = Make(ab, true);
    const Key ik = Fixed(1), rk = Fixed(2);
    initiator->IpcSet("private_key=" + Hex(ik) + "\npublic_key=" + Hex(PublicKeyOf(rk)) +
                      "\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n");
    responder->IpcSet("private_key=" + Hex(rk) + "\npublic_key=" + Hex(PublicKeyOf(ik)) +
                      "\npreshared_key=" + Hex(Fixed(3)) + "\nallowed_ip=10.0.0.2/32\n");
    initiator->IpcSet("public_key=" + Hex(PublicKeyOf(rk)) + "\npreshared_key=" + Hex(Fixed(3)) +
                      "\n");
    amnezia->IpcSet("private_key=" + Hex(rk) +
                    "\njc=2\njmin=10\njmax=20\ns1=15\ns2=20\ns3=7\ns4=9\n"
                    "h1=100-200\nh2=300\nh3=400-401\nh4=1000-2000\npublic_key=" +
                    Hex(PublicKeyOf(ik)) + "\nallowed_ip=10.0.0.2/32\n");
    // A session between the two: initiation, response, the initiator's keep-alive.
    std::vector<uint8_t> ping(28, 0);
    ping[0] = 0x45;
    ping[3] = 28;
    ping[12] = 10, ping[15] = 2, ping[16] = 10, ping[19] = 1;
    initiator->SendPacket(ping);
    for (int round = 0; round < 3; ++round) {
      for (auto& m : ib->Take()) responder->ReceiveDatagram(m, from);
      for (auto& m : rb->Take())
        initiator->ReceiveDatagram(m, *net::AddrPort::Parse("192.0.2.1:51820"));
    }
    for (auto& m : ib->Take()) transport_.push_back(m);
  }
  std::vector<std::vector<uint8_t>> transport_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* s = new Setup();
  if (size < 1) return 0;
  std::vector<uint8_t> d(data + 1, data + size);
  switch (data[0] % 4) {
    case 0: s->responder->ReceiveDatagram(d, s->from); break;
    case 1: s->initiator->ReceiveDatagram(d, s->from); break;
    case 2:
      // A transport message to the session: its real type and receiver, then the fuzz bytes
      // (counter, ciphertext, tag).
      if (!s->transport_.empty()) {
        std::vector<uint8_t> m(s->transport_[0].begin(), s->transport_[0].begin() + 8);
        m.insert(m.end(), d.begin(), d.end());
        s->responder->ReceiveDatagram(m, s->from);
      }
      break;
    case 3: s->amnezia->ReceiveDatagram(d, s->from); break;
  }
  s->ib->Take();
  s->rb->Take();
  s->ab->Take();
  return 0;
}
