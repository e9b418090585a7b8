#pragma once
// `AutoCloseProxyAdapter` closes the adapter it wraps once nothing uses it any more: it is held
// by the proxy object and by every connection made through it, and its destructor, which runs
// when the last of them lets go (after a reload replaced the proxy and its last connection
// ended), closes the adapter. An explicit Close does the same once and earlier.
#include <memory>
#include <mutex>

#include "core/adapter/outbound/base.h"

namespace torvane::adapter::outbound {

class AutoCloseProxyAdapter final : public ProxyAdapter,
                                    public constant::ProxyUnwrapper,
                                    public std::enable_shared_from_this<AutoCloseProxyAdapter> {
 public:
  explicit AutoCloseProxyAdapter(ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}
  ~AutoCloseProxyAdapter() override { Close(); }

  const ProxyAdapterPtr& Inner() const { return adapter_; }

  // Forward; a connection that can hold a reference keeps this wrapper alive.
  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  // Closes the wrapped adapter on the first call (logging "Closing outdated proxy [%s]") and
  // returns that result on every call.
  Error Close() override;

  std::string Addr() const override { return adapter_->Addr(); }
  bool IsL3Protocol(const constant::Metadata& m) const override {
    return adapter_->IsL3Protocol(m);
  }
  Json MarshalJSON() const override;
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
    return constant::Unwrap(*adapter_, m, touch);
  }
  std::vector<dialer::Option> DialOptions() const override { return adapter_->DialOptions(); }
  Error ResolveUDP(const ContextPtr& ctx, constant::Metadata& m) override {
    return adapter_->ResolveUDP(ctx, m);
  }

 private:
  ProxyAdapterPtr adapter_;
  std::once_flag once_;
  Error close_err_;
};

}  // namespace torvane::adapter::outbound
