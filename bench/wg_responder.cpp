// Our WireGuard device as a server on a TUN adapter, for bench/wireguard.sh's pairs of ours
// (AmneziaWG has no other server on this machine):
//   bench_wg_responder TUN-NAME PORT CONFIG-FILE [amnezia]
// The adapter gets MTU 1420 and no addresses (the script gives them); the device listens on
// UDP PORT and reads its configuration text (private_key, AmneziaWG keys, peers) from
// CONFIG-FILE. Runs until SIGTERM or SIGINT.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/common/net/addr.h"
#include "core/transport/wireguard/bind.h"
#include "core/transport/wireguard/device.h"
#include "platform/api/netif.h"
#include "stop_signals.h"

namespace {

namespace wg = torvane::transport::wireguard;

class AdapterTun final : public wg::Tun {
 public:
  explicit AdapterTun(torvane::platform::TunDevicePtr t) : t_(std::move(t)) {}
  torvane::net::IoResult Read(std::span<uint8_t> p) override { return t_->Read(p); }
  torvane::Error Write(std::span<const uint8_t> packet) override { return t_->Write(packet).err; }
  torvane::Error Close() override { return t_->Close(); }
  uint32_t MTU() const override { return 1420; }

 private:
  torvane::platform::TunDevicePtr t_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s TUN-NAME PORT CONFIG-FILE [amnezia]\n", argv[0]);
    return 2;
  }
  bench::StopSignals stop;

  auto tun = torvane::platform::CreateTun(argv[1], 1420);
  if (!tun.ok()) {
    std::fprintf(stderr, "tun: %s\n", tun.error().Text().c_str());
    return 1;
  }
  auto bind =
      wg::UDPBind::Listen(*torvane::net::AddrPort::Parse(std::string("0.0.0.0:") + argv[2]));
  if (!bind.ok()) {
    std::fprintf(stderr, "bind: %s\n", bind.error().Text().c_str());
    return 1;
  }
  wg::DeviceOptions o;
  o.Tun = std::make_shared<AdapterTun>(*tun);
  o.Bind = *bind;
  o.Amnezia = argc > 4 && std::string(argv[4]) == "amnezia";
  o.Log.Error = [](const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); };
  auto device = wg::Device::New(o);
  if (!device.ok()) {
    std::fprintf(stderr, "device: %s\n", device.error().Text().c_str());
    return 1;
  }
  std::ifstream in(argv[3]);
  std::stringstream text;
  text << in.rdbuf();
  if (torvane::Error e = (*device)->IpcSet(text.str())) {
    std::fprintf(stderr, "configuration: %s\n", e.Text().c_str());
    return 1;
  }
  if (torvane::Error e = (*device)->Up()) {
    std::fprintf(stderr, "up: %s\n", e.Text().c_str());
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  stop.Wait();
  (*device)->Close();
  return 0;
}
