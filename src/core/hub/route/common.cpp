/*
 * Writes the error and empty replies that route handlers share, and reads path parameters and the
 * upgrade header for them.
 */
#include "core/hub/route/common.h"

namespace torvane::hub::route {

HTTPError NewError(std::string text) { return HTTPError{std::move(text)}; }

void RenderError(httpserver::ResponseWriter& w, int status, const HTTPError& err) {
  Json body = Json::object();
  body["message"] = err.Message;
  httpserver::WriteJson(w, status, body);
}

void RenderNoContent(httpserver::ResponseWriter& w) { w.WriteHeader(httpserver::kStatusNoContent); }

std::string GetEscapeParam(const httpserver::Request& req, std::string_view name) {
  std::string raw = req.Param(name);
  auto decoded = httpserver::PathUnescape(raw);
  // A bad escape is not an error here: the caller gets the text as it was sent and looks that up.
  return decoded.ok() ? *decoded : raw;
}

bool IsWebSocketRequest(const httpserver::Request& req) {
  return req.header.Get("Upgrade") == "websocket";
}

}  // namespace torvane::hub::route
