/*
 * Turns logind's signals for shutdown and for the end of our session into Notify calls. A detached
 * thread opens the bus, subscribes, takes a delay lock, finds the session and reports the outcome
 * through a promise to the waiting starter; after that it dispatches signals. The callbacks run on
 * that same thread, so the Watch they share needs no mutex.
 */
#include "app/utils/shutdown/logind.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "app/utils/shutdown/shutdown.h"

namespace torvane::app::shutdown::detail {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// r is a negative errno, as sd-bus returns it; the bus's own message is preferred when there is
// one.
Error BusError(const char* what, int r, const sd_bus_error* e = nullptr) {
  std::string text = std::string(what) + ": ";
  text += (e && e->message) ? e->message : std::strerror(-r);
  return Error::New(text);
}

struct Watch {
  sd_bus* bus = nullptr;
  int inhibitor = -1;        // the delay lock's descriptor; closing it releases the lock
  std::string session_path;  // our login session, "" when we are in none
};

// Takes the delay inhibitor: logind waits (up to its InhibitDelayMaxSec) until we close it.
Error TakeInhibitor(Watch& w) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(w.bus, kService, kPath, kManager, "Inhibit", &err, &reply, "ssss",
                             "shutdown", "Tarnwell", "Restoring the system proxy and DNS", "delay");
  if (r < 0) {
    // Built before the free below, since the text is copied out of err.
    Error e = BusError("logind inhibit", r, &err);
    sd_bus_error_free(&err);
    return e;
  }
  int fd = -1;
  r = sd_bus_message_read(reply, "h", &fd);
  // The descriptor read belongs to the reply and closes with it, so a duplicate is made before the
  // unref. Close-on-exec keeps it out of programs started later, whose open copy would go on
  // holding the lock.
  if (r >= 0) w.inhibitor = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  sd_bus_message_unref(reply);
  if (r < 0 || w.inhibitor < 0) return BusError("logind inhibit", r < 0 ? r : -errno);
  return Error();
}

void Release(Watch& w) {
  if (w.inhibitor >= 0) close(w.inhibitor);
  // Makes a second call harmless and marks the lock as not held, which OnPrepareForShutdown checks
  // before taking it again.
  w.inhibitor = -1;
}

int OnPrepareForShutdown(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& w = *static_cast<Watch*>(userdata);
  int starting = 0;
  if (sd_bus_message_read(m, "b", &starting) < 0) return 0;
  if (starting) {
    // Notify comes before the release: once the descriptor is closed, logind no longer waits for
    // us.
    Notify("shutdown");
    Release(w);
  } else if (w.inhibitor < 0) {
    TakeInhibitor(w);  // the shutdown was cancelled: hold the lock for the next one
  }
  return 0;
}

int OnSessionRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& w = *static_cast<Watch*>(userdata);
  const char* id = nullptr;
  const char* path = nullptr;
  if (sd_bus_message_read(m, "so", &id, &path) < 0 || !path) return 0;
  // The signal comes for any session that ends, so only one with our path counts.
  if (!w.session_path.empty() && w.session_path == path) {
    Notify("logoff");
    Release(w);
  }
  return 0;
}

// Our session's object path, "" when the process is in no login session.
std::string SessionPath(sd_bus* bus) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string out;
  int r = sd_bus_call_method(bus, kService, kPath, kManager, "GetSessionByPID", &err, &reply, "u",
                             static_cast<uint32_t>(getpid()));
  // A failed call is not reported: the path stays empty and Setup leaves out the session watch.
  if (r >= 0) {
    const char* path = nullptr;
    if (sd_bus_message_read(reply, "o", &path) >= 0 && path) out = path;
    sd_bus_message_unref(reply);
  }
  sd_bus_error_free(&err);
  return out;
}

Error Setup(Watch& w) {
  int r = sd_bus_open_system(&w.bus);
  if (r < 0) return BusError("system bus", r);
  // Subscribed before the lock is taken, so a shutdown that begins in between is still seen. No
  // slot is asked for, so the match lasts as long as the connection, and w must live as long.
  r = sd_bus_match_signal(w.bus, nullptr, kService, kPath, kManager, "PrepareForShutdown",
                          OnPrepareForShutdown, &w);
  if (r < 0) return BusError("logind signal", r);
  if (Error e = TakeInhibitor(w)) return e;
  w.session_path = SessionPath(w.bus);
  if (!w.session_path.empty()) {
    r = sd_bus_match_signal(w.bus, nullptr, kService, kPath, kManager, "SessionRemoved",
                            OnSessionRemoved, &w);
    if (r < 0) return BusError("logind signal", r);
  }
  return Error();
}

void Serve(Watch* w) {
  for (;;) {
    int r = sd_bus_process(w->bus, nullptr);
    if (r < 0) break;
    // Something was handled and more may be queued: the queue is drained before the thread sleeps,
    // without a timeout.
    if (r > 0) continue;
    if (sd_bus_wait(w->bus, UINT64_MAX) < 0) break;
  }
}

}  // namespace

Error StartLogindWatch() {
  std::promise<Error> started;
  auto result = started.get_future();
  // The bus connection belongs to the thread that uses it, so it is made there.
  std::thread([started = std::move(started)]() mutable {
    auto* w = new Watch();  // lives as long as the process watches
    if (Error e = Setup(*w)) {
      // Setup can fail after the lock was taken, when the second subscription is refused, so it is
      // released here; the bus may still be null if opening it failed.
      Release(*w);
      if (w->bus) sd_bus_flush_close_unref(w->bus);
      delete w;
      started.set_value(e);
      return;
    }
    // Reported before Serve, which does not return while the watch works; the starter would
    // otherwise stay blocked.
    started.set_value(Error());
    Serve(w);
  }).detach();
  // Waits for Setup to finish, so the caller learns of a failure directly.
  return result.get();
}

}  // namespace torvane::app::shutdown::detail
