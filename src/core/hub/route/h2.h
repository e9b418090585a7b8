#pragma once
// The control API's routes over HTTP/2, for a TLS client that chose "h2": every request stream
// becomes a Request and ResponseWriter for the same handler that serves HTTP/1.1. A reply is
// buffered and sent with its length when the handler returns, or streamed from its first Flush.
// Taking the connection over (a WebSocket upgrade) is refused on HTTP/2; clients open those as
// HTTP/1.1 connections of their own.
#include "core/common/http/server/http.h"
#include "core/common/net/conn.h"

namespace torvane::hub::route {

// Serves conn until the client leaves or the connection fails or idles; returns with conn closed.
void ServeHTTP2(const net::ConnPtr& conn, const httpserver::Handler& handler);

}  // namespace torvane::hub::route
