/*
 * Carries a termination signal from the signal handler to a thread through a pipe, because
 * handlers may lock and allocate, which a signal handler must not do. Start arms the signals
 * before the logind watch, and Notify is where both sources meet. A handler must call neither
 * Register nor Notify: it runs under the shared lock and inside the once-call, so either would
 * block for good.
 */
#include "app/utils/shutdown/shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/utils/shutdown/logind.h"

namespace torvane::app::shutdown {

namespace {

std::shared_mutex g_handlers_mu;
std::vector<Handler> g_handlers;
std::once_flag g_notify_once;

std::once_flag g_start_once;
Error g_start_result;

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// Waits for SIGTERM or SIGINT, runs the handlers, then ends the program by that signal.
void SignalLoop() {
  unsigned char b = 0;
  for (;;) {
    ssize_t n = read(g_signal_pipe[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  // If another thread is already running the handlers, this waits for them, so the process does
  // not end halfway through.
  Notify("shutdown");
  const int sig = b;
  // With OnSignal still installed, raise would only write another byte to the pipe.
  signal(sig, SIG_DFL);
  raise(sig);
  _exit(128 + sig);
}

void WatchSignals() {
  // The pipe comes before the handlers, which write to it.
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::thread(SignalLoop).detach();
}

}  // namespace

Error Register(Handler handler) {
  if (!handler) return Error::New("shutdown handler is nil");
  std::unique_lock lk(g_handlers_mu);
  g_handlers.push_back(std::move(handler));
  return Error();
}

void Notify(std::string_view event) {
  std::call_once(g_notify_once, [event] {
    std::shared_lock lk(g_handlers_mu);
    for (const auto& h : g_handlers) h(event);
  });
}

Error Start() {
  std::call_once(g_start_once, [] {
    WatchSignals();
    g_start_result = detail::StartLogindWatch();
  });
  return g_start_result;
}

}  // namespace torvane::app::shutdown
