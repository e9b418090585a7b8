// The WireGuard device's configuration text (IpcSet) over arbitrary text, on a plain and an
// AmneziaWG device; whatever it takes must read back (IpcGet) and be taken again.
#include <cstdint>
#include <string>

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
class NullBind final : public Bind {
 public:
  Result<size_t> Receive(std::span<uint8_t>, net::AddrPort&) override { return errors::NetClosing; }
  Error Send(std::span<uint8_t>, const net::AddrPort&) override { return {}; }
  Error Close() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool amnezia : {false, true}) {
    DeviceOptions o;
    o.Tun = std::make_shared<NullTun>();
    o.Bind = std::make_shared<NullBind>();
    o.Amnezia = amnezia;
    auto d = *Device::New(o);
    if (!d->IpcSet(text)) {
      const std::string got = d->IpcGet();
      auto again = *Device::New(o);
      if (Error e = again->IpcSet(got)) {
        // What one device reports, another takes (the statistics lines are read-only).
        std::string kept;
        size_t pos = 0;
        while (pos < got.size()) {
          size_t end = got.find('\n', pos);
          std::string line = got.substr(pos, end - pos);
          pos = end + 1;
          if (line.starts_with("last_handshake") || line.starts_with("tx_bytes") ||
              line.starts_with("rx_bytes"))
            continue;
          kept += line + "\n";
        }
        if (again->IpcSet(kept)) __builtin_trap();
      }
    }
    d->Close();
  }
  return 0;
}
