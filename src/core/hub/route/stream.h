#pragma once
// The sending end of a control API stream: a WebSocket when the request asks for one, else a
// plain JSON reply flushed after every message. Either way the client side is watched, so a
// departed client ends the stream (and with it its subscription and socket).
#include <memory>
#include <string_view>

#include "core/common/http/server/http.h"
#include "core/common/http/server/websocket.h"
#include "core/common/runtime/signal.h"

namespace torvane::hub::route {

class StreamOut {
 public:
  // Upgrades or starts the plain reply; an upgrade failure has been answered and is returned.
  static Result<StreamOut> Open(httpserver::Request& req, httpserver::ResponseWriter& w);
  ~StreamOut();
  StreamOut(StreamOut&&) = default;

  // One message: a text frame, or the bytes written and flushed.
  Error Send(std::string_view message);
  // Fires when the client went away.
  const std::shared_ptr<Signal>& Gone() const { return gone_; }

 private:
  StreamOut() = default;
  std::shared_ptr<httpserver::WebSocket> ws_;
  httpserver::ResponseWriter* plain_ = nullptr;
  std::shared_ptr<Signal> gone_;
};

}  // namespace torvane::hub::route
