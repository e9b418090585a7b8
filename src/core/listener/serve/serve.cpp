/*
 * Runs the accept loop of stream listeners and the read loop of packet listeners, each in a task
 * of its own. The listener object and its task share one State, so the loop's data stays valid
 * whichever ends first. Close sets the closed flag, closes the socket to release a blocked loop,
 * and waits on LoopExit until the loop has ended.
 */
#include "core/listener/serve/serve.h"

#include <atomic>

#include "core/common/runtime/task.h"
#include "core/listener/inbound/admission.h"
#include "core/listener/serve/loop_exit.h"
#include "core/log/log.h"

namespace torvane::listener::serve {

struct StreamListener::State {
  net::ListenerPtr ln;
  std::string raw;
  std::string conn_task;
  OnAccept on_accept;
  StreamHooks hooks;
  std::atomic<bool> closed{false};
  LoopExit exit;
};

struct PacketListener::State {
  net::PacketConnPtr pc;
  std::string raw;
  ReadOne read_one;
  std::atomic<bool> closed{false};
  LoopExit exit;
};

namespace {

void AcceptLoop(const std::shared_ptr<StreamListener::State>& s) {
  auto closed = [&s] { return s->closed.load(); };
  for (;;) {
    // The hook may block here until a connection can be admitted; false from it ends the loop. It
    // gets the closed flag as a function so that it can stop waiting once Close has begun.
    if (s->hooks.admit && !s->hooks.admit(closed)) return s->exit.Done();
    auto accepted = s->ln->Accept();
    if (!accepted.ok()) {
      // Out of descriptors an admit hook has paused the loop already; it goes on once some
      // are free.
      if (s->closed.load()) return s->exit.Done();
      continue;
    }
    net::ConnPtr conn = std::move(accepted).value();
    // The callback gets a copy of the pointer, so conn can still be logged and closed below if the
    // task fails to start. An empty result means there is no task to start, and the loop leaves
    // the connection to the callback.
    std::function<void()> work = s->on_accept(conn);
    if (!work) continue;
    // The loop goes on when the task cannot start: one connection is lost, not the listener.
    if (Error started = TryStartTask(s->conn_task, std::move(work))) {
      log::Warnln("[%s] connection from %s closed: %s", s->conn_task, conn->RemoteAddr().String(),
                  started);
      conn->Close();
    }
  }
}

}  // namespace

std::shared_ptr<StreamListener> StreamListener::StartWithHooks(net::ListenerPtr ln, std::string raw,
                                                               std::string accept_task,
                                                               std::string conn_task,
                                                               OnAccept on_accept,
                                                               StreamHooks hooks) {
  auto s = std::make_shared<State>();
  s->ln = std::move(ln);
  s->raw = std::move(raw);
  s->conn_task = std::move(conn_task);
  s->on_accept = std::move(on_accept);
  s->hooks = std::move(hooks);
  StartTask(accept_task, [s] { AcceptLoop(s); });
  return std::make_shared<StreamListener>(s);
}

StreamHooks AdmissionHooks() {
  StreamHooks hooks;
  hooks.admit = [](const std::function<bool()>& closed) {
    return adapter::inbound::WaitForAdmission(closed);
  };
  hooks.wake = [] { adapter::inbound::WakeAdmissionWaiters(); };
  return hooks;
}

std::shared_ptr<StreamListener> StreamListener::Start(net::ListenerPtr ln, std::string raw,
                                                      std::string accept_task,
                                                      std::string conn_task, Serve serve) {
  // Each connection holds its admission until its task ends.
  auto on_accept = [serve = std::move(serve)](net::ConnPtr conn) -> std::function<void()> {
    // Admission is taken in the accept loop, before the task starts. The ticket is in a shared_ptr
    // because std::function needs a copyable callable, and its copies must share one admission.
    auto ticket = std::make_shared<adapter::inbound::AdmissionTicket>(
        adapter::inbound::Admit(conn->SystemFd()));
    return [serve, conn = std::move(conn), ticket]() mutable { serve(std::move(conn)); };
  };
  return StartWithHooks(std::move(ln), std::move(raw), std::move(accept_task), std::move(conn_task),
                        std::move(on_accept), AdmissionHooks());
}

const std::string& StreamListener::RawAddress() const { return s_->raw; }
net::Addr StreamListener::Addr() const { return s_->ln->Address(); }
std::string StreamListener::Address() const { return Addr().String(); }

// The flag is set before the wake, or a woken waiter could find the listener still open and wait
// again. Only the accept loop is waited for; connection tasks already started go on. Calling this
// from on_accept would block forever, since that runs in the loop itself.
Error StreamListener::Close() {
  s_->closed.store(true);
  if (s_->hooks.wake) s_->hooks.wake();
  Error e = s_->ln->Close();
  s_->exit.Wait();
  return e;
}

std::shared_ptr<PacketListener> PacketListener::Start(net::PacketConnPtr pc, std::string raw,
                                                      std::string task, ReadOne read_one) {
  auto s = std::make_shared<State>();
  s->pc = std::move(pc);
  s->raw = std::move(raw);
  s->read_one = std::move(read_one);
  StartTask(task, [s] {
    for (;;) {
      // A failed read ends the loop only after Close has set the flag; while the listener is open,
      // the loop reads again.
      if (!s->read_one() && s->closed.load()) return s->exit.Done();
    }
  });
  return std::make_shared<PacketListener>(s);
}

const std::string& PacketListener::RawAddress() const { return s_->raw; }
std::string PacketListener::Address() const { return s_->pc->LocalAddr().String(); }

Error PacketListener::Close() {
  s_->closed.store(true);
  Error e = s_->pc->Close();
  s_->exit.Wait();
  return e;
}

}  // namespace torvane::listener::serve
