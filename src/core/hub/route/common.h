#pragma once
// Reply conventions shared by the route groups: the error reply {"message": ...}, the fixed
// errors, 204 for changes without a body, and the decoding of name parameters.
#include <string>
#include <string_view>

#include "core/common/http/server/http.h"
#include "core/common/http/server/json_reply.h"
#include "core/common/http/server/router.h"

namespace torvane::hub::route {

// The error reply of the JSON routes.
struct HTTPError {
  std::string Message;  // "message"
};
HTTPError NewError(std::string text);

inline const std::string_view kErrUnauthorized = "Unauthorized";
inline const std::string_view kErrBadRequest = "Body invalid";
inline const std::string_view kErrNotFound = "Resource not found";
inline const std::string_view kErrRequestTimeout = "Timeout";

void RenderError(httpserver::ResponseWriter& w, int status, const HTTPError& err);
inline void RenderError(httpserver::ResponseWriter& w, int status, std::string_view text) {
  RenderError(w, status, NewError(std::string(text)));
}
void RenderNoContent(httpserver::ResponseWriter& w);

// The path parameter, percent-decoded as a path segment; the raw text when decoding fails.
std::string GetEscapeParam(const httpserver::Request& req, std::string_view name);

// True when the request asks for a WebSocket stream: "Upgrade" exactly "websocket".
bool IsWebSocketRequest(const httpserver::Request& req);

}  // namespace torvane::hub::route
