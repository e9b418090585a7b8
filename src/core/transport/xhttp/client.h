#pragma once
// The XHTTP client: one proxied stream as HTTP requests to an XHTTP server, handed to the caller
// as an ordinary stream connection.
//
//   stream-one  one request (the upload method, "POST" by default): its body is the upload,
//               its reply body the download; any 2xx status
//   stream-up   a download GET and one upload request under a fresh session id
//   packet-up   a download GET and numbered upload requests, one at a time, each a batch of
//               what was written within the posting interval
//
// HTTP transports come from a maker by ALPN: HTTP/2 with prior knowledge (h2 over TLS, or h2c
// in the clear), HTTP/1.1 (plain or TLS) and HTTP/3 ("h3" alone, over a QUIC dial). With reuse
// settings, transports are shared by a ReuseManager.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/http2/body.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"
#include "core/transport/quic/connection.h"
#include "core/transport/xhttp/config.h"
#include "core/transport/xhttp/stream.h"

namespace torvane::transport::xhttp {

struct Response {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  ReadCloserPtr body;
};

// An HTTP transport: sends one request, returns once the response head is there. body, when
// given, is the streamed request body (read until its writer closes it); otherwise req.body is
// sent when req.has_body. The client trace of ctx (httputils) hears of the connection obtained.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(const ContextPtr& ctx, const ClientRequest& req,
                                     std::shared_ptr<http2::Body> body) = 0;
  // Ends every request and closes every connection; later requests fail.
  virtual void Close() = 0;
  // Closes the connections kept for later requests (HTTP/1.1 keep-alive); requests in flight
  // go on.
  virtual void CloseIdleConnections() {}
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;
using TransportMaker = std::function<RoundTripperPtr()>;

using DialRawFunc = std::function<Result<net::ConnPtr>(const ContextPtr& ctx)>;
// Secures a connection (or returns it unchanged without TLS); h2 tells whether it will carry
// HTTP/2.
using WrapTLSFunc =
    std::function<Result<net::ConnPtr>(const ContextPtr& ctx, net::ConnPtr conn, bool h2)>;

// A QUIC connection to the server (TLS with ALPN "h3") with the transport's QUIC settings, for
// HTTP/3.
using DialQuicFunc =
    std::function<Result<quic::ConnectionPtr>(const ContextPtr& ctx, const quic::Config& config)>;

// Time limits of a transport; zero: none.
struct TransportLimits {
  // A connection kept for later requests that has carried none this long is closed (HTTP/1.1:
  // an idle kept-alive connection; HTTP/2: the connection once its last stream ended).
  Duration idle_conn{};
  // A request whose response head has not come this long after it was sent fails with
  // ResponseHeaderTimeout (a timeout error); its connection goes (HTTP/1.1) or its stream is
  // reset (HTTP/2). A request with a streamed body is not timed: its answer may wait on it.
  Duration response_header{};
};
// "timeout awaiting response headers" (timeout trait).
extern const Error ResponseHeaderTimeout;

// The transport for an ALPN list: exactly "http/1.1" gives HTTP/1.1, exactly "h3" HTTP/3 over
// dial_quic (without one, every request fails with "xhttp HTTP/3 requires TLS"), anything else
// HTTP/2 with prior knowledge. keep_alive: the HTTP/2 ping period (0: 45 s, negative: none), or
// for HTTP/3 the QUIC keep-alive (0: 10 s, negative: none; the server may open no streams, idle
// timeout 300 s). HTTP/1.1 keeps at most max_idle connections for later requests; HTTP/2 grants
// the server h2_connection_window bytes unread on its connection (0: the session's default).
// limits apply to HTTP/1.1 and HTTP/2 (not HTTP/3).
RoundTripperPtr NewTransport(DialRawFunc dial, WrapTLSFunc wrap, std::vector<std::string> alpn,
                             Duration keep_alive, DialQuicFunc dial_quic = nullptr,
                             size_t max_idle = 16, uint32_t h2_connection_window = 0,
                             TransportLimits limits = {});

// Shares transports among connections within the limits of the reuse settings.
class ReuseManager {
 public:
  struct Entry;
  // nullptr without reuse settings.
  static Result<std::shared_ptr<ReuseManager>> New(const ReuseConfig* reuse, TransportMaker maker);
  ~ReuseManager();
  // A transport for one connection; closing it releases the use.
  RoundTripperPtr GetTransport();
  void Close();
  size_t Entries() const;

 private:
  ReuseManager() = default;
  int64_t max_concurrency_ = 0, max_connections_ = 0;
  EntryRanges ranges_;
  TransportMaker maker_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;
};
using ReuseManagerPtr = std::shared_ptr<ReuseManager>;

class Client {
 public:
  // "xhttp mode %s is not implemented yet" for a mode outside the three; the normalisers'
  // errors; "invalid uplink-data-placement: %s"; "xhttp: download manager requires download
  // transport maker".
  static Result<std::shared_ptr<Client>> New(const Config& config, TransportMaker make,
                                             TransportMaker make_download, bool reality);
  ~Client();
  // The dial's context bounds the dial only.
  Result<net::ConnPtr> Dial(const ContextPtr& ctx);
  // Ends every request of every connection and closes the reuse managers.
  Error Close();
  const std::string& Mode() const { return mode_; }

 private:
  Client() = default;
  RoundTripperPtr UploadTransport();
  RoundTripperPtr DownloadTransport(const RoundTripperPtr& upload);
  Result<net::ConnPtr> DialStreamOne(const ContextPtr& ctx);
  Result<net::ConnPtr> DialStreamUp(const ContextPtr& ctx);
  Result<net::ConnPtr> DialPacketUp(const ContextPtr& ctx);

  ContextPtr ctx_;
  CancelFunc cancel_;
  std::string mode_;
  Config cfg_;
  Range sc_max_each_post_bytes_, sc_min_posts_interval_ms_;
  TransportMaker make_, make_download_;
  ReuseManagerPtr upload_manager_, download_manager_;
};
using ClientPtr = std::shared_ptr<Client>;

// 16 random bytes as 32 lower-case hex digits.
std::string NewSessionID();

}  // namespace torvane::transport::xhttp
