/*
 * Fills a NetAddr from either end of an HTTP connection: a server passes the request's remote text
 * and context, while a client sends its requests with a context whose trace writes both addresses
 * once a connection is obtained. Each context value is looked up by the address of a key variable
 * and checked for its type.
 */
#include "core/common/http/utils/httputils.h"

#include <charconv>

namespace torvane::httputils {

// The keys are the addresses of these two objects, which differ although both hold zero.
const char kLocalAddrContextKey = 0;
const char kClientTraceContextKey = 0;

void SetAddrFromRequest(NetAddr& addr, std::string_view remote_addr,
                        const ContextPtr& request_ctx) {
  if (!remote_addr.empty()) {
    if (auto hp = net::SplitHostPort(remote_addr); hp.ok()) {
      const auto& [host, port_text] = *hp;
      net::IP ip;
      if (auto parsed = net::IP::Parse(host); parsed.ok()) ip = parsed->Unmap();
      unsigned port = 0;
      auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      // The whole text must be a number up to 65535: "80x" stops before the end and "70000" fits
      // unsigned but not a port, so both give 0.
      if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port > 0xffff)
        port = 0;
      addr.SetRemoteAddr(net::Addr::TCP({ip, static_cast<uint16_t>(port)}));
    }
  }
  ContextPtr ctx = request_ctx ? request_ctx : Background();
  std::any local = ctx->Value(&kLocalAddrContextKey);
  if (const auto* a = std::any_cast<net::Addr>(&local)) addr.SetLocalAddr(*a);
}

ContextPtr NewAddrContext(NetAddr& addr, const ContextPtr& ctx) {
  auto trace = std::make_shared<const ClientTrace>(
      ClientTrace{[a = &addr](const net::Addr& local, const net::Addr& remote) {
        a->SetLocalAddr(local);
        a->SetRemoteAddr(remote);
      }});
  return WithValue(ctx, &kClientTraceContextKey,
                   std::shared_ptr<const ClientTrace>(std::move(trace)));
}

std::shared_ptr<const ClientTrace> ClientTraceFrom(const ContextPtr& ctx) {
  if (!ctx) return nullptr;
  std::any v = ctx->Value(&kClientTraceContextKey);
  if (const auto* t = std::any_cast<std::shared_ptr<const ClientTrace>>(&v)) return *t;
  return nullptr;
}

}  // namespace torvane::httputils
