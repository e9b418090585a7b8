// The XHTTP server's request handling against a fuzzed client: the first byte picks where the
// settings put the session id, the sequence number, the padding and the packet payload, and
// whether the requests come over HTTP/1.1 or HTTP/2; the second sizes the reads; the rest is
// what the client sends (after the HTTP/2 preface, for HTTP/2). Streams that the handler
// assembles are read to their end and echoed a little.
#include <cstdint>
#include <vector>

#include "core/common/http/server/server.h"
#include "core/common/http2/session.h"
#include "core/transport/xhttp/server.h"
#include "fuzz_conn.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[0];
  static const char* const kPlaces[] = {"path", "query", "cookie", "header"};
  static const char* const kData[] = {"body", "auto", "header", "cookie"};
  transport::xhttp::Config cfg;
  cfg.Path = "/x/";
  cfg.SessionPlacement = kPlaces[pick & 3];
  cfg.SeqPlacement = kPlaces[(pick >> 2) & 3];
  cfg.UplinkDataPlacement = kData[(pick >> 4) & 3];
  cfg.UplinkDataKey = "d";
  cfg.ScMaxEachPostBytes = "4096";
  cfg.ScMaxBufferedPosts = "4";
  cfg.XPaddingBytes = "1-64";
  if (pick & 0x40) {
    cfg.XPaddingObfsMode = true;
    cfg.XPaddingKey = "p";
    cfg.XPaddingHeader = "X-P";
    cfg.XPaddingPlacement = kPlaces[(pick >> 2) & 3];
    cfg.XPaddingMethod = "tokenish";
  }
  auto handler = transport::xhttp::ServerHandler::New(cfg, [](net::ConnPtr c) {
    uint8_t buf[512];
    for (int i = 0; i < 64; ++i) {
      auto r = c->Read(buf);
      if (r.err || c->Write(std::span(buf, r.n)).err) break;
    }
    c->Close();
  });
  if (!handler.ok()) return 0;
  auto h = *handler;
  h->SetSessionWait(std::chrono::milliseconds(1));
  auto conn = std::make_shared<fuzzing::OwnedInputConn>(data + 2, size - 2, data[1]);
  if (pick & 0x80) {
    const std::string_view preface = http2::kClientPreface;
    http2::ServeConn(conn, [h](http2::ServerStream& s) { h->ServeHTTP2(s); }, {},
                     {reinterpret_cast<const uint8_t*>(preface.data()), preface.size()});
  } else {
    httpserver::Server server(
        [h](httpserver::Request& r, httpserver::ResponseWriter& w) { h->ServeHTTP1(r, w); });
    server.ServeConn(conn);
  }
  return 0;
}
