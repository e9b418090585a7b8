#pragma once
// What the Hysteria2 server shows a visitor that is not one of its clients (a failed
// authentication included): the files under a folder ("file:///srv/site"), or a site behind a
// reverse proxy ("https://example.com/base") reached through the tunnel.
#include <string>

#include "core/common/http2/session.h"
#include "core/constant/tunnel.h"

namespace torvane::listener::hysteria2 {

// Errors: "parse masquerade URL: %s", "unknown masquerade URL scheme: %s", and for a file root
// outside the home folder and SAFE_PATHS the safe-path error.
Result<http2::ServerHandler> NewMasquerade(const std::string& url, constant::TunnelPtr tunnel);

// The file under root that a request path names: percent-decoded, without query, no ".."
// segment, symbolic links resolved inside root, a regular file (a folder gives its index.html);
// nullopt otherwise.
std::optional<std::string> ResolveFile(const std::string& root, std::string_view request_path);

}  // namespace torvane::listener::hysteria2
