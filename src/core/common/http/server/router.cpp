/*
 * Matches requests to handlers segment by segment. Routers made by Group and Route share one Table
 * but carry their own prefix and middleware list, which Handle builds into each handler it
 * registers. ServeHTTP runs the wrappers around Dispatch, which calls the best-ranked route or
 * answers 405 or 404. The table has no lock, so routes must be in place before other threads serve
 * requests.
 */
#include "core/common/http/server/router.h"

#include <algorithm>

namespace torvane::httpserver {

namespace {

// Drops one slash at each end, so "/p/a/" and "/p/a" give the same segments and "/" gives none.
// Inner double slashes leave an empty segment, and escapes stay encoded.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string JoinPattern(std::string_view prefix, std::string_view pattern) {
  std::string out(prefix);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (pattern.empty() || pattern.front() != '/') out += '/';
  out += pattern;
  return out;
}

// Builds from the inside out, so mw[0] runs first; a middleware that does not call next stops
// everything behind it.
Handler Chain(const std::vector<Middleware>& mw, size_t i, Handler h) {
  if (i == mw.size()) return h;
  Handler next = Chain(mw, i + 1, std::move(h));
  return [m = mw[i], next = std::move(next)](Request& req, ResponseWriter& w) { m(req, w, next); };
}

}  // namespace

struct Router::Table {
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;  // with its middleware
  };
  std::vector<Route> routes;
  std::vector<Middleware> wrappers;

  // Segment ranks of a match (literal 2, parameter 1, rest 0); empty when it does not match.
  static bool Match(const Route& r, const std::vector<std::string>& segs, Request* req,
                    std::vector<int>& rank) {
    rank.clear();
    size_t i = 0;
    for (; i < r.segments.size(); ++i) {
      const std::string& p = r.segments[i];
      if (p == "*" && i + 1 == r.segments.size()) {
        rank.push_back(0);
        if (req) {
          std::string rest;
          for (size_t j = i; j < segs.size(); ++j) rest += (j > i ? "/" : "") + segs[j];
          req->Params()["*"] = rest;
        }
        return true;
      }
      if (i >= segs.size()) return false;
      if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
        if (segs[i].empty()) return false;
        rank.push_back(1);
        if (req) req->Params()[p.substr(1, p.size() - 2)] = segs[i];
      } else if (p == segs[i]) {
        rank.push_back(2);
      } else {
        return false;
      }
    }
    return i == segs.size();
  }

  void Dispatch(Request& req, ResponseWriter& w) const {
    std::vector<std::string> segs = SplitPath(req.path);
    const Route* best = nullptr;
    std::vector<int> best_rank, rank;
    std::vector<std::string> allowed;
    for (const Route& r : routes) {
      if (!Match(r, segs, nullptr, rank)) continue;
      if (r.method != "*" && r.method != req.method) {
        if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end())
          allowed.push_back(r.method);
        continue;
      }
      // Ranks compare from the left: for "/p/a/healthcheck" the literal route's 2,1,2 beats 2,1,1
      // of "/p/{provider}/{name}". On a tie the route registered first stays.
      if (!best || rank > best_rank) {
        best = &r;
        best_rank = rank;
      }
    }
    if (!best) {
      if (!allowed.empty()) {
        std::string allow;
        for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
        w.Header().Set("Allow", allow);
        w.WriteHeader(405);
        return;
      }
      WritePlain(w, 404, "404 page not found\n");
      return;
    }
    // Matches the winner again, now with the request, so losing routes leave no parameters behind.
    Match(*best, segs, &req, rank);
    best->handler(req, w);
  }
};

Router::Router() : table_(std::make_shared<Table>()) {}

Router::Router(std::shared_ptr<Table> table, std::string prefix, std::vector<Middleware> mw)
    : table_(std::move(table)), prefix_(std::move(prefix)), middleware_(std::move(mw)) {}

void Router::Wrap(Middleware m) { table_->wrappers.push_back(std::move(m)); }
void Router::Use(Middleware m) { middleware_.push_back(std::move(m)); }

// The middleware list is fixed into the handler here, so a later Use affects only routes
// registered after it.
void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  table_->routes.push_back({std::string(method), SplitPath(JoinPattern(prefix_, pattern)),
                            Chain(middleware_, 0, std::move(h))});
}

Router Router::Group() const { return Router(table_, prefix_, middleware_); }

Router Router::Route(std::string_view prefix) const {
  return Router(table_, JoinPattern(prefix_, prefix), middleware_);
}

void Router::Route(std::string_view prefix, const std::function<void(Router&)>& fn) const {
  Router sub = Route(prefix);
  fn(sub);
}

void Router::ServeHTTP(Request& req, ResponseWriter& w) const {
  std::shared_ptr<const Table> table = table_;
  Handler dispatch = [table](Request& r, ResponseWriter& rw) { table->Dispatch(r, rw); };
  // Wrappers are chained anew for each request, so Wrap also covers routes registered before it,
  // and they run even when no route matches.
  Chain(table_->wrappers, 0, std::move(dispatch))(req, w);
}

Handler Router::AsHandler() const {
  // The copy shares the table and keeps it alive, so the handler may outlive this router.
  Router self = *this;
  return [self](Request& req, ResponseWriter& w) { self.ServeHTTP(req, w); };
}

}  // namespace torvane::httpserver
