/*
 * Creates the tunnel's adapter with its MTU forced into range, and closes the backend a single
 * time.
 */
#include "sslvpn/tun/tun.h"

#include "core/common/encoding/format.h"
#include "core/common/runtime/runtime.h"
#include "sslvpn/vpn/cstp.h"

namespace torvane::sslvpn::tun {

Error NativeTun::Close() {
  // Later calls skip the backend and return the first call's error, so the destructor can follow
  // an explicit Close.
  close_once_.Do([&] { close_err_ = backend_->Close(); });
  return close_err_;
}

Result<NativeTunPtr> CreateTUN(const std::string& name, int mtu) {
  if (mtu <= 0) mtu = kDefaultMTU;
  if (mtu > static_cast<int>(vpn::kMaxPacket)) mtu = static_cast<int>(vpn::kMaxPacket);
  auto dev = runtime::RunBlocking([&] { return platform::CreateTun(name, mtu); });
  if (!dev.ok()) return Errorf("Error creating interface: %w", dev.error());
  return std::make_shared<NativeTun>(*dev, mtu);
}

}  // namespace torvane::sslvpn::tun
