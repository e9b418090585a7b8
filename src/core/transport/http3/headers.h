#pragma once
// HTTP messages as HTTP/3 field sections (RFC 9114 section 4.3), in the shapes of the HTTP/2
// layer (`http2::RequestHead`, `http2::ResponseHead`, `http2::Fields`), so that a handler
// written for one serves the other. Parsing refuses malformed messages (H3_MESSAGE_ERROR):
// upper-case or pseudo-header names out of place, missing or repeated pseudo-headers,
// connection-specific fields, values with CR, LF or NUL.
#include "core/common/http2/session.h"
#include "core/transport/http3/frames.h"

namespace torvane::transport::http3 {

// The pseudo-header fields, then the head's fields (connection-specific ones left out). A
// CONNECT without a protocol carries only :method and :authority.
http2::Fields RequestFields(const http2::RequestHead& head);
// extendedConnect: we announced ENABLE_CONNECT_PROTOCOL, so ":protocol" is allowed.
Result<http2::RequestHead> ParseRequestFields(const http2::Fields& fields, bool extendedConnect);

http2::Fields ResponseFields(int status, const http2::Fields& fields);
Result<http2::ResponseHead> ParseResponseFields(const http2::Fields& fields);

// Trailers: regular fields only.
Error CheckTrailerFields(const http2::Fields& fields);

}  // namespace torvane::transport::http3
