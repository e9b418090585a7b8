// GET, DELETE /connections and DELETE /connections/{id}.
#include <malloc.h>

#include "core/common/runtime/timer.h"
#include "core/hub/route/common.h"
#include "core/hub/route/routes.h"
#include "core/hub/route/stream.h"

namespace torvane::hub::route {

namespace {

Json EmptySnapshot() {
  Json j = Json::object();
  j["downloadTotal"] = 0;
  j["uploadTotal"] = 0;
  j["connections"] = nullptr;
  j["memory"] = 0;
  return j;
}

// A positive decimal number of milliseconds, at most a day.
std::optional<int64_t> ParseInterval(std::string_view text) {
  if (text.empty()) return 1000;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 86'400'000) return std::nullopt;
  }
  if (v <= 0) return std::nullopt;
  return v;
}

// A listing of thousands of connections is built from many small blocks (one tree node per
// field, about 1.7 KiB per connection) and freed at once. The allocator keeps such space inside
// the arena of the worker that built it once a longer-lived block lands above it, so each
// worker that ever served a large listing would hold one listing's worth for good (the steps
// in resident memory that a soak with thousands of idle tunnels showed). Handing the free pages
// back after a large listing keeps the core's memory where its connections put it.
constexpr size_t kTrimAfterListing = 1000;

size_t Listed(const Json& snapshot) {
  auto it = snapshot.find("connections");
  return it != snapshot.end() && it->is_array() ? it->size() : 0;
}

void AfterLargeListing(size_t listed) {
  if (listed >= kTrimAfterListing) ::malloc_trim(0);
}

}  // namespace

void RegisterConnectionRoutes(httpserver::Router& api, const Services& services) {
  auto stats = services.statistics;
  auto snapshot = [stats] { return stats ? stats->Snapshot() : EmptySnapshot(); };
  httpserver::Router r = api.Route("/connections");

  r.Get("/", [snapshot](httpserver::Request& req, httpserver::ResponseWriter& w) {
    if (!IsWebSocketRequest(req)) {
      size_t listed = 0;
      {
        Json j = snapshot();
        listed = Listed(j);
        httpserver::WriteJson(w, httpserver::kStatusOK, j);
      }
      AfterLargeListing(listed);
      return;
    }
    auto interval = ParseInterval(req.Query("interval"));
    if (!interval) return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);
    auto out = StreamOut::Open(req, w);
    if (!out.ok()) return;
    std::string buf;
    auto send = [&] {
      size_t listed = 0;
      {
        Json j = snapshot();
        listed = Listed(j);
        buf = DumpJson(j);
      }
      buf += '\n';
      Error sent = out->Send(buf);
      if (listed >= kTrimAfterListing) {
        std::string().swap(buf);  // the text of a large listing goes too
        AfterLargeListing(listed);
      }
      return sent;
    };
    if (send()) return;
    Ticker ticker = Ticker::WithChannel(milliseconds(*interval));
    while (true) {
      bool gone = false;
      Select().Recv(ticker.C()).Done(out->Gone(), [&] { gone = true; }).Run();
      if (gone || send()) return;
    }
  });

  r.Delete("/", [stats](httpserver::Request&, httpserver::ResponseWriter& w) {
    if (stats) stats->CloseAll();
    RenderNoContent(w);
  });

  r.Delete("/{id}", [stats](httpserver::Request& req, httpserver::ResponseWriter& w) {
    if (stats) stats->Close(req.Param("id"));
    RenderNoContent(w);
  });
}

}  // namespace torvane::hub::route
