#pragma once
// For tests: a requester that answers downloads from a queue of canned answers.
#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/component/resource/vehicle.h"

namespace torvane::component::resource::fakes {

// A canned HTTP answer.
struct Canned {
  int status = 200;
  std::string status_line = "200 OK";
  std::string body;
  Header header;
};

class CannedResponse final : public Response {
 public:
  explicit CannedResponse(std::string body) : body_(std::move(body)) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    const size_t n = std::min(out.size(), body_.size() - off_);
    std::copy_n(body_.data() + off_, n, out.data());
    off_ += n;
    return n;
  }

 private:
  std::string body_;
  size_t off_ = 0;
};

// Installs a requester that answers from a queue (the last answer repeats) and records requests.
struct FakeServer {
  std::mutex mu;
  std::deque<Canned> answers;
  std::vector<Header> requests;
  std::vector<std::string> proxies;
  FakeServer() {
    SetRequester([this](const ContextPtr&, std::string_view, std::string_view, const Header& h,
                        std::string_view proxy) -> Result<ResponsePtr> {
      std::lock_guard lk(mu);
      requests.push_back(h);
      proxies.emplace_back(proxy);
      if (answers.empty()) return Error::New("connection refused");
      Canned c = answers.size() > 1 ? answers.front() : answers.back();
      if (answers.size() > 1) answers.pop_front();
      auto r = std::make_unique<CannedResponse>(c.body);
      r->status = c.status;
      r->status_line = c.status_line;
      r->header = c.header;
      return ResponsePtr(std::move(r));
    });
  }
  ~FakeServer() { SetRequester(nullptr); }
  void Push(Canned c) {
    std::lock_guard lk(mu);
    answers.push_back(std::move(c));
  }
  // From now on every request gets c.
  void Always(Canned c) {
    std::lock_guard lk(mu);
    answers.assign(1, std::move(c));
  }
};

}  // namespace torvane::component::resource::fakes
