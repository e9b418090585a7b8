#pragma once
// The test host of the page: the application object on a loopback WebSocket, beside the page
// bundle, so a browser drives `App` as the window's binding does. Only the page it serves may
// connect: the socket needs the host's random token and the page's own origin.
#include <memory>
#include <string>
#include <string_view>

#include "core/common/encoding/json.h"
#include "core/common/runtime/error.h"

namespace torvane::app::bridge {
class App;
}

namespace torvane::app::driver {

class WsHost {
 public:
  // Serves `page_dir` and the socket "/bridge" on 127.0.0.1:`port` (0: a free port).
  static Result<std::shared_ptr<WsHost>> Start(bridge::App* app, const std::string& page_dir,
                                               int port);
  ~WsHost();

  // "http://127.0.0.1:PORT" (also the only origin the socket accepts).
  const std::string& Origin() const;
  // The page's address with the token in its fragment (never sent in an HTTP request).
  std::string PageUrl() const;
  const std::string& Token() const;

  // Sends an event to every connected page.
  void Broadcast(std::string_view name, const Json& values);
  void Close();

  struct State;

 private:
  explicit WsHost(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Whether `origin` and `token` admit a socket of the host with `want_origin` and `want_token`
// (exact origin; token compared in constant time).
bool AdmitSocket(std::string_view origin, std::string_view token, std::string_view want_origin,
                 std::string_view want_token);

}  // namespace torvane::app::driver
