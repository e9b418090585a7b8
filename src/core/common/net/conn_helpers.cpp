/*
 * Finds a pending handshake through a chain of wrappers, and closes a connection whose context
 * ends during one.
 */
#include "core/common/net/conn_helpers.h"

#include "core/common/runtime/signal.h"

namespace torvane::net {

bool NeedHandshake(const ConnPtr& conn) {
  // The outermost layer with an answer decides, even when that answer is false.
  for (ConnPtr c = conn; c; c = c->Upstream())
    if (auto need = c->NeedHandshake()) return *need;
  return false;
}

FinishFunc SetupContextForConn(const ContextPtr& ctx, const ConnPtr& conn) {
  auto stopped = std::make_shared<Signal>();
  auto stop = AfterFunc(ctx, [conn, stopped] {
    conn->Close();
    stopped->Fire();
  });
  return [ctx, stop = std::move(stop), stopped](Error* err) {
    if (stop()) return;  // the close never started: nothing changed
    // The close has already started, perhaps on another thread; waiting ensures it has finished
    // before the caller goes on.
    stopped->Wait();
    if (Error cerr = ctx->Err(); cerr && err) *err = cerr;
  };
}

}  // namespace torvane::net
