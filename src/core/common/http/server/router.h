#pragma once
// A router with path parameters and middleware. Patterns are matched segment by segment on
// the request's raw (percent-encoded) path: a literal segment matches itself, "{name}" any
// non-empty segment (kept raw, see Request::Param), and a final "*" the rest of the path
// (parameter "*"). When several routes match, the one with literal segments earliest wins, so
// "/p/{name}/healthcheck" beats "/p/{name}/{proxy}". A trailing slash is ignored.
//
// A path that no route matches gets a plain 404 "404 page not found"; a path that matches
// only with other methods gets 405 with an "Allow" header.
//
//   Router r;
//   r.Wrap(cors);                       // every request, before the lookup
//   Router api = r.Group();
//   api.Use(auth);                      // routes added to api (and its sub-routers) from here
//   api.Get("/", hello);
//   api.Route("/proxies/{name}", [](Router& p) { p.Use(findProxy); p.Get("/", getProxy); });
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/http/server/http.h"

namespace torvane::httpserver {

class Router {
 public:
  Router();

  // Middleware for every request of the whole router (this one and its relatives), run before
  // the route lookup, also for requests that match nothing (cross-origin preflights).
  void Wrap(Middleware m);
  // Middleware for the routes added through this router or its sub-routers after this call.
  void Use(Middleware m);

  // method "*" matches every method.
  void Handle(std::string_view method, std::string_view pattern, Handler h);
  void Get(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) { Handle("PUT", pattern, std::move(h)); }
  void Patch(std::string_view pattern, Handler h) { Handle("PATCH", pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) { Handle("DELETE", pattern, std::move(h)); }

  // The same prefix with a middleware list of its own (starting as a copy of this one's).
  Router Group() const;
  // A sub-router under prefix (which may hold parameters).
  Router Route(std::string_view prefix) const;
  void Route(std::string_view prefix, const std::function<void(Router&)>& fn) const;

  // Serves one request.
  void ServeHTTP(Request& req, ResponseWriter& w) const;
  // The router as a handler (it keeps the route table alive).
  Handler AsHandler() const;

 private:
  struct Table;
  Router(std::shared_ptr<Table> table, std::string prefix, std::vector<Middleware> mw);
  std::shared_ptr<Table> table_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

}  // namespace torvane::httpserver
