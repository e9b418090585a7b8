#include "core/common/net/handle_listener.h"

#include <exception>
#include <mutex>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/stack_trace.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"

namespace torvane::net {

namespace {

// Runs fn, turning an escaping exception into a line for panic_log.
template <typename F>
void Guarded(const PanicLogFunc& panic_log, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (panic_log) panic_log(e.what(), StackTrace());
  } catch (...) {
    if (panic_log) panic_log("unknown failure", StackTrace());
  }
}

class HandleContextListener final : public Listener,
                                    public std::enable_shared_from_this<HandleContextListener> {
 public:
  HandleContextListener(const ContextPtr& ctx, ListenerPtr inner, HandshakeFunc handle,
                        PanicLogFunc panic_log)
      : inner_(std::move(inner)), handle_(std::move(handle)), panic_log_(std::move(panic_log)) {
    auto [c, cancel] = WithCancel(ctx);
    ctx_ = std::move(c);
    cancel_ = std::move(cancel);
  }

  Result<ConnPtr> Accept() override {
    once_.Do([this] {
      // The task holds the listener's state through a shared reference; it ends when the inner
      // listener fails, at the latest when Close closes it.
      auto self = shared_from_this();
      StartTask("handshake-accept", [self] { self->AcceptLoop(); });
    });
    if (auto c = conns_.Recv()) return std::move(*c);
    std::lock_guard lk(mu_);
    return err_;
  }

  Error Close() override {
    cancel_();
    once_.Do([this] { CloseQueue(errors::NetClosing); });
    Error err = inner_->Close();
    // Drain until the queue is closed, closing every connection still handed over.
    while (auto c = conns_.Recv()) {
      StartTask("handshake-close",
                [c = std::move(*c), log = panic_log_] { Guarded(log, [&] { c->Close(); }); });
    }
    return err;
  }

  Addr Address() const override { return inner_->Address(); }

 private:
  void CloseQueue(Error err) {
    {
      std::lock_guard lk(mu_);
      err_ = std::move(err);
    }
    conns_.Close();
  }

  void AcceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      Result<ConnPtr> c = inner_->Accept();
      if (!c.ok()) {
        CloseQueue(c.error());
        return;
      }
      ConnPtr accepted = std::move(*c);
      // Without a task for its handshake (no memory for a stack) the connection is closed.
      Error started = TryStartTask("handshake", [self, raw = accepted] {
        Guarded(self->panic_log_, [&] {
          Result<ConnPtr> conn = self->handle_(self->ctx_, raw);
          if (!conn.ok()) {
            raw->Close();
            return;
          }
          // Waits until Accept or the drain in Close takes it; after the queue closed, close it.
          if (!self->conns_.Send(*conn)) (*conn)->Close();
        });
      });
      if (started) accepted->Close();
    }
  }

  ListenerPtr inner_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  Chan<ConnPtr> conns_;  // unbuffered: a handshake waits until its connection is taken
  std::mutex mu_;
  Error err_;  // why the queue was closed
  Once once_;
  HandshakeFunc handle_;
  PanicLogFunc panic_log_;
};

}  // namespace

ListenerPtr NewHandleContextListener(const ContextPtr& ctx, ListenerPtr listener,
                                     HandshakeFunc handle, PanicLogFunc panic_log) {
  return std::make_shared<HandleContextListener>(ctx, std::move(listener), std::move(handle),
                                                 std::move(panic_log));
}

}  // namespace torvane::net
