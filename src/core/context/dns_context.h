#pragma once
// The context record of one DNS request served by the core's DNS server.
#include <memory>
#include <mutex>
#include <string>

#include "core/common/runtime/context.h"
#include "core/common/utils/uuid.h"

namespace torvane::context {

// The context of one DNS request: deadline, cancellation and values are the parent's; the DNS
// handlers record how the answer was produced ("raw", "fakeip", "host").
class DNSContext final : public Context {
 public:
  DNSContext(ContextPtr parent, utils::UUID id) : parent_(std::move(parent)), id_(id) {}

  std::optional<TimePoint> Deadline() const override { return parent_->Deadline(); }
  const std::shared_ptr<Signal>& Done() const override { return parent_->Done(); }
  Error Err() const override { return parent_->Err(); }
  std::any Value(const void* key) const override { return parent_->Value(key); }

  const utils::UUID& ID() const { return id_; }
  void SetType(std::string type) {
    std::lock_guard lock(mu_);
    tp_ = std::move(type);
  }
  std::string Type() const {
    std::lock_guard lock(mu_);
    return tp_;
  }

 private:
  ContextPtr parent_;
  utils::UUID id_;
  mutable std::mutex mu_;
  std::string tp_;
};
using DNSContextPtr = std::shared_ptr<DNSContext>;

}  // namespace torvane::context
