#pragma once
// The one function through which the core downloads remote resources (rule sets, proxy lists,
// geo databases): HTTP/1.1 over a connection that enters the core's own tunnel, so downloads
// obey the rules and may name a proxy. Only when the tunnel cannot take the connection at all
// (not set up yet) does it dial directly; a named proxy that fails fails the download.
//
// Redirects are followed up to 10 times; credentials (the URL's user information, an
// Authorization or Cookie header) are never sent to another host than the first. Errors show
// the URL without its user information or query.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/utils/current.h"
#include "core/component/resource/vehicle.h"

namespace torvane::component::http {

using resource::Header;
using resource::Response;
using resource::ResponsePtr;

inline constexpr int kMaxRedirects = 10;

// "stopped after 10 redirects"
extern const Error ErrTooManyRedirects;

// The User-Agent of requests that bring none (the general setting "global-ua"), one core's (see
// hub::Core): the functions act on the running core's; a process without a core gets one made at
// first use.
struct UserAgent;  // http.cpp
std::shared_ptr<UserAgent> NewUserAgent();
utils::CurrentSlot<UserAgent>& UserAgentSlot();
std::string GlobalUA();
void SetGlobalUA(std::string ua);

// The TLS configuration of downloads that pin no certificate and verify it (the most of them),
// built once per core (see hub::Core) and kept with the sessions it resumes: the downloads of one
// core neither use nor replace the sessions of another. A process without a core gets one made at
// first use.
struct PlainTLS;  // http.cpp
std::shared_ptr<PlainTLS> NewPlainTLS();
utils::CurrentSlot<PlainTLS>& PlainTLSSlot();

using DialFunc =
    std::function<Result<net::ConnPtr>(const ContextPtr& ctx, std::string_view address)>;

struct TLSOptions {
  std::string Fingerprint;  // pinned SHA-256 of the server certificate, hexadecimal
  bool InsecureSkipVerify = false;
};

struct Options {
  std::string SpecialProxy;  // the proxy or group the tunnel must use; "" for the rules
  DialFunc Dialer;           // replaces the tunnel route when set
  TLSOptions TLS;
};

// Canonical form of a header name: "content-type" → "Content-Type".
std::string CanonicalHeaderKey(std::string_view key);

// Performs the request; the caller reads the body from the response and drops it to close the
// connection. The context governs the whole exchange, body included.
Result<ResponsePtr> HttpRequest(const ContextPtr& ctx, std::string_view url,
                                std::string_view method, const Header& header,
                                std::optional<std::string> body = std::nullopt,
                                const Options& options = {});

// Installs HttpRequest as the requester of the resource fetchers (idempotent).
void Install();

}  // namespace torvane::component::http
