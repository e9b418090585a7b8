// The traffic, memory and log streams.
#include <ctime>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"
#include "core/common/runtime/timer.h"
#include "core/hub/route/common.h"
#include "core/hub/route/routes.h"
#include "core/hub/route/stream.h"
#include "core/log/log.h"

namespace torvane::hub::route {

namespace {

// Sends one message from make() every period until the client goes or a send fails; the first
// message comes after one period.
void TickStream(StreamOut& out, Duration period, const std::function<std::string()>& make) {
  Ticker ticker = Ticker::WithChannel(period);
  while (true) {
    bool gone = false;
    // Waiting on the tick and on Gone together lets a departure end the loop in the middle of a
    // period instead of at the next send.
    Select().Recv(ticker.C()).Done(out.Gone(), [&] { gone = true; }).Run();
    if (gone) return;
    // An Error that tests true means the send failed, so the loop ends; make() is not called again
    // after that.
    if (out.Send(make())) return;
  }
}

// localtime_r fills a local struct, so log streams running at the same time do not share
// localtime's static one. "HH:MM:SS" needs 9 bytes with its terminator and fits in the 16.
std::string LocalClock() {
  char buf[16];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// An empty name counts as "info". The match is exact: "INFO" or "warn" gives nullopt, which /logs
// answers with a bad request.
std::optional<log::LogLevel> ParseStreamLevel(std::string_view name) {
  if (name.empty() || name == "info") return log::LogLevel(log::LogLevel::INFO);
  if (name == "debug") return log::LogLevel(log::LogLevel::DEBUG);
  if (name == "warning") return log::LogLevel(log::LogLevel::WARNING);
  if (name == "error") return log::LogLevel(log::LogLevel::ERROR);
  if (name == "silent") return log::LogLevel(log::LogLevel::SILENT);
  return std::nullopt;
}

}  // namespace

void RegisterStreamRoutes(httpserver::Router& r, const Services& services) {
  // The handlers run after this function has returned, so they capture the statistics pointer by
  // value, not the services reference. Where it is null they report zeros.
  auto stats = services.statistics;
  r.Get("/traffic", [stats](httpserver::Request& req, httpserver::ResponseWriter& w) {
    auto out = StreamOut::Open(req, w);
    if (!out.ok()) return;
    std::string buf;
    TickStream(*out, seconds(1), [&] {
      TrafficNow t = stats ? stats->Traffic() : TrafficNow{};
      Json j = Json::object();
      j["up"] = t.up;
      j["down"] = t.down;
      j["upTotal"] = t.up_total;
      j["downTotal"] = t.down_total;
      buf = DumpJson(j);
      // The newline separates messages in the plain reply, where they follow one another in one
      // body; text frames carry it too.
      buf += '\n';
      return buf;
    });
  });

  r.Get("/memory", [stats](httpserver::Request& req, httpserver::ResponseWriter& w) {
    auto out = StreamOut::Open(req, w);
    if (!out.ok()) return;
    // Declared in the handler and captured by reference, so the flag lasts across ticks and each
    // new client gets its own zero reading.
    bool first = true;
    std::string buf;
    TickStream(*out, seconds(1), [&] {
      uint64_t inuse = stats ? stats->Memory() : 0;
      if (first) inuse = 0;  // the first reading is reported as 0
      first = false;
      Json j = Json::object();
      j["inuse"] = inuse;
      j["oslimit"] = uint64_t{0};
      buf = DumpJson(j);
      buf += '\n';
      return buf;
    });
  });

  r.Get("/logs", [](httpserver::Request& req, httpserver::ResponseWriter& w) {
    // The level is checked before Open, while an ordinary error reply is still possible.
    auto level = ParseStreamLevel(req.Query("level"));
    if (!level) return RenderError(w, httpserver::kStatusBadRequest, kErrBadRequest);
    bool structured = req.Query("format") == "structured";
    auto out = StreamOut::Open(req, w);
    if (!out.ok()) return;
    auto sub = log::Subscribe();
    if (!sub.ok()) return;
    auto queue = std::make_shared<Chan<log::Event>>(1024);
    // The task takes events from the subscription without waiting for the client. It holds its own
    // references to both ends, and closing the queue when Recv yields nothing ends the loop below.
    StartTask("log-stream-forward", [sub = *sub, queue] {
      while (auto ev = sub->Recv()) queue->TrySend(std::move(*ev));  // a full queue drops
      queue->Close();
    });
    std::string buf;
    while (true) {
      std::optional<log::Event> ev;
      bool closed = false, gone = false;
      Select()
          .Recv(*queue,
                [&](std::optional<log::Event> e) {
                  if (e)
                    ev = std::move(e);
                  else
                    closed = true;
                })
          .Done(out->Gone(), [&] { gone = true; })
          .Run();
      if (gone || closed) break;
      // ev is set here: with gone and closed both false, the receive branch ran with an event.
      if (ev->LogLevel < *level) continue;
      Json j = Json::object();
      if (structured) {
        std::string lv(ev->Type());
        if (lv == "warning") lv = "warn";
        j["time"] = LocalClock();
        j["level"] = lv;
        j["message"] = ev->Payload;
        j["fields"] = Json::array();
      } else {
        j["type"] = std::string(ev->Type());
        j["payload"] = ev->Payload;
      }
      buf = DumpJson(j);
      buf += '\n';
      // Leave by break, not return, so that the subscription is given up below.
      if (out->Send(buf)) break;
    }
    log::UnSubscribe(*sub);
  });
}

}  // namespace torvane::hub::route
