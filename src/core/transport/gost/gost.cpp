/*
 * Builds a WebSocket connection and, when asked, opens a single smux stream on it. The stream is
 * returned in a wrapper that holds the session, so the caller handles one connection and closing
 * it takes the session down too.
 */
#include "core/transport/gost/gost.h"

#include "core/common/net/wrapper.h"

namespace torvane::transport::gost {

namespace mux = transport::mux;

namespace {

// The session's one stream; its end is the session's end.
class OneStream final : public net::PassThroughWrapper {
 public:
  OneStream(net::ConnPtr stream, mux::SessionPtr session)
      : PassThroughWrapper(std::move(stream)), session_(std::move(session)) {}
  // A connection dropped without Close still ends its session.
  ~OneStream() override { session_->Close(); }
  Error Close() override {
    // The stream closes while its session still stands, and its error is the one returned.
    Error e = inner_->Close();
    session_->Close();
    return e;
  }

 private:
  mux::SessionPtr session_;
};

}  // namespace

mux::SmuxConfig SmuxSettings() {
  mux::SmuxConfig c;
  c.keep_alive = false;
  c.keep_alive_interval = std::chrono::seconds(10);
  c.keep_alive_timeout = std::chrono::seconds(30);
  c.max_frame = 32768;
  c.receive_buffer = 4194304;
  c.stream_buffer = 65536;
  return c;
}

Result<net::ConnPtr> OpenSmuxStream(net::ConnPtr carrier, const mux::SmuxConfig& config) {
  auto session = mux::NewSmuxSession(std::move(carrier), true, 1, config);
  if (!session.ok()) return session.error();
  auto stream = (*session)->Open(Background());
  if (!stream.ok()) {
    (*session)->Close();
    return stream.error();
  }
  return net::ConnPtr(std::make_shared<OneStream>(std::move(*stream), std::move(*session)));
}

Result<net::ConnPtr> NewGostWebsocket(const ContextPtr& ctx, const net::ConnPtr& conn,
                                      const Option& option,
                                      const tls::TLSClientConfigPtr& tls_config) {
  // Mux is cleared on the copy only, so the WebSocket layer is not asked for multiplexing while
  // the caller's option still decides about smux below.
  Option o = option;
  o.Mux = false;
  o.V2rayHttpUpgrade = false;
  o.V2rayHttpUpgradeFastOpen = false;
  auto ws = v2rayplugin::NewV2rayObfs(ctx, conn, o, tls_config);
  if (!ws.ok() || !option.Mux) return ws;
  return OpenSmuxStream(*ws, SmuxSettings());
}

}  // namespace torvane::transport::gost
