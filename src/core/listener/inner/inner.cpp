/*
 * Gives in-process callers a connection by making a pipe, handing one end to the tunnel in a task
 * of its own and returning the other. The tunnel, the proxy name and the address are checked
 * before the pipe is made, so a failed call leaves no task behind.
 */
#include "core/listener/inner/inner.h"

#include <atomic>

#include "core/common/encoding/format.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/runtime/task.h"
#include "core/constant/metadata.h"
#include "core/listener/set_state.h"

namespace torvane::listener::inner {

// Kept by the running core's listener set.
void New(constant::TunnelPtr tunnel) { CurrentSet().inner.store(std::move(tunnel)); }
// Null until New has stored a tunnel; HandleTcp answers a null one with an error.
constant::TunnelPtr Tunnel() { return CurrentSet().inner.load(); }

Result<net::ConnPtr> HandleTcp(const constant::TunnelPtr& tunnel, std::string_view address,
                               std::string_view proxy) {
  if (!tunnel) return Error::New("tunnel uninitialized");
  if (!proxy.empty() && !tunnel->HasProxy(proxy)) return Errorf("proxy %s not found", proxy);
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::INNER;
  m->DNSMode = constant::DNSMode::DNSNormal;
  m->Process = "vostrel";
  if (!proxy.empty()) m->SpecialProxy = std::string(proxy);
  if (Error e = m->SetRemoteAddress(address)) return e;
  auto [mine, theirs] = net::deadline::Pipe();
  // The task owns its pipe end and the record, and its copy of the tunnel pointer keeps the tunnel
  // alive while it serves. The lambda is mutable so that it can move both captures out.
  StartTask("inner", [tunnel, conn = std::move(theirs), m = std::move(m)]() mutable {
    tunnel->HandleTCPConn(std::move(conn), std::move(m));
  });
  return mine;
}

}  // namespace torvane::listener::inner
