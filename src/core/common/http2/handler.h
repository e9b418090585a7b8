#pragma once
// A handler of the HTTP/1.1 server toolkit (core/common/http/server) served over HTTP/2, so that
// one router answers whichever version a client chose by ALPN (the control API, the rendezvous
// service). Each request stream becomes a Request and a ResponseWriter: a reply is sent whole
// with its length when the handler returns, or as a stream from the first Flush on; ClientGone
// fires when the stream closes (the client reset it or left); the request's context ends with
// the connection. Taking the connection over (Hijack, a WebSocket upgrade) is refused: clients
// open those as HTTP/1.1 connections of their own. The HTTP/1.1 connection fields of a reply
// ("Connection", "Keep-Alive", ...) are not sent.
#include <cstddef>

#include "core/common/http/server/http.h"
#include "core/common/http2/session.h"

namespace torvane::http2 {

struct HandlerOptions {
  size_t max_body_bytes = 8 * 1024 * 1024;  // what Request::BodyText accepts
  DuplexOptions duplex;
};

// Serves HTTP/2 on conn (its preface not read yet) with handler until the client leaves, the
// connection fails or stays idle; conn is closed then.
void ServeHandler(const net::ConnPtr& conn, const httpserver::Handler& handler,
                  const HandlerOptions& options = {});

}  // namespace torvane::http2
