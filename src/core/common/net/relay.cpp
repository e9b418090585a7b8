#include "core/common/net/relay.h"

#include "core/common/net/copy.h"
#include "core/common/signal.h"
#include "core/common/task.h"

namespace torvane::net {

namespace {

// Copies src to dst and ends dst's write side the way the copy ended.
void CopyHalf(const ConnPtr& dst, const ConnPtr& src) {
  if (Copy(dst, src).ok()) {
    CloseWrite(dst);
  } else {
    dst->Close();
  }
}

}  // namespace

void Relay(const ConnPtr& left, const ConnPtr& right) {
  auto done = std::make_shared<Signal>();
  Go("relay", [left, right, done] {
    CopyHalf(left, right);
    done->Fire();
  });
  CopyHalf(right, left);
  done->Wait();
  left->Close();
  right->Close();
}

}  // namespace torvane::net
