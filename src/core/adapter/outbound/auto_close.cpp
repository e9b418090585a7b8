/*
 * Forwards dials to the wrapped adapter and ties each resulting connection that supports it to the
 * wrapper's lifetime. The references added here postpone the destructor, and with it Close, until
 * those connections are gone.
 */
#include "core/adapter/outbound/auto_close.h"

#include "core/adapter/outbound/conn.h"
#include "core/common/encoding/json.h"
#include "core/log/log.h"

namespace torvane::adapter::outbound {

namespace {
// A reference to the wrapper for a connection; none while the wrapper is being destroyed.
std::shared_ptr<const void> RefOf(AutoCloseProxyAdapter& a) {
  // Locking the weak pointer gives null when no shared owner is left, where shared_from_this would
  // throw.
  auto self = a.weak_from_this().lock();
  return self;
}
}  // namespace

Result<constant::ConnPtr> AutoCloseProxyAdapter::DialContext(
    const ContextPtr& ctx, const constant::MetadataPtr& metadata) {
  auto c = adapter_->DialContext(ctx, metadata);
  if (c.ok())
    if (auto* holder = dynamic_cast<AddRefConn*>(c->get()))
      if (auto ref = RefOf(*this)) holder->AddRef(std::move(ref));
  return c;
}

Result<constant::PacketConnPtr> AutoCloseProxyAdapter::ListenPacketContext(
    const ContextPtr& ctx, const constant::MetadataPtr& metadata) {
  auto c = adapter_->ListenPacketContext(ctx, metadata);
  if (c.ok())
    if (auto* holder = dynamic_cast<AddRefConn*>(c->get()))
      if (auto ref = RefOf(*this)) holder->AddRef(std::move(ref));
  return c;
}

Json AutoCloseProxyAdapter::MarshalJSON() const { return adapter_->MarshalJSON(); }

Error AutoCloseProxyAdapter::Close() {
  // A concurrent second caller blocks until the first close has finished, so close_err_ is already
  // written when it is read below.
  std::call_once(once_, [this] {
    log::Debugln("Closing outdated proxy [%s]", adapter_->Name());
    close_err_ = adapter_->Close();
  });
  return close_err_;
}

}  // namespace torvane::adapter::outbound
