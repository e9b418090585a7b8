#pragma once
// What the proxy and group routes share with the per-proxy routes inside a proxy provider: the
// request-scoped keys under which a name middleware hands on what it found, the proxy-name
// middleware, the two per-proxy handlers and the combined proxy view.
#include <any>
#include <string>
#include <string_view>

#include "core/common/http/server/http.h"
#include "core/constant/adapters.h"
#include "core/constant/provider/provider.h"
#include "core/tunnel/tunnel.h"

namespace torvane::hub::route {

// A key of a value attached to a request's context; compared by address.
struct ContextKey {
  std::string_view text;
  // "vostrel context key " followed by the text.
  std::string String() const;
};

extern const ContextKey kCtxKeyProxyName;     // "proxy name": the decoded name parameter
extern const ContextKey kCtxKeyProviderName;  // "provider name"
extern const ContextKey kCtxKeyProxy;         // "proxy": the constant::ProxyPtr found
extern const ContextKey kCtxKeyProvider;      // "provider": the provider found

// Attaches value under key to the request's context.
void Attach(httpserver::Request& req, const ContextKey& key, std::any value);
// The value attached under key, or a default T when there is none (or of another type).
template <typename T>
T Attached(const httpserver::Request& req, const ContextKey& key) {
  std::any v = req.ctx->Value(&key);
  if (const T* p = std::any_cast<T>(&v)) return *p;
  return T();
}

// The tunnel whose tables the routes read.
tunnel::TunnelPtr RouteTunnel();

// Every entry of the proxy table, then every proxy of every provider under its name (a provider
// proxy hides a table entry of the same name).
tunnel::ProxyMap ProxiesWithProviders();

// Takes the path parameter "name", percent-decoded, as the proxy name.
void ParseProxyName(httpserver::Request& req, httpserver::ResponseWriter& w,
                    const httpserver::Handler& next);

// GET of one proxy: its JSON form.
void GetProxy(httpserver::Request& req, httpserver::ResponseWriter& w);
// The delay test of one proxy: "url", "timeout" (16-bit milliseconds) and "expected".
void GetProxyDelay(httpserver::Request& req, httpserver::ResponseWriter& w);

// Remembers the selection of a group in the cache file for the next start (the cache file
// writes nothing while the configuration does not store selections); "choice not saved: ..."
// when the write failed (a full disk), which the routes answer with 500.
Error SaveSelected(std::string_view group, std::string_view selected);
// Why a choice made now would be lost at the next start (choices are kept, but the cache file
// is not open, for example because the home folder could not be created); none when it is kept.
// The routes that change a choice refuse it then rather than answer that it was made.
Error SelectionNotKept();

// A decimal integer as the control API reads numbers from queries: an optional sign and
// digits, within a signed integer of `bits` bits; none for anything else.
std::optional<int64_t> ParseDecimal(std::string_view text, int bits);

}  // namespace torvane::hub::route
