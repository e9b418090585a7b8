#include "core/transport/quic/config.h"

#include <algorithm>

namespace torvane::transport::quic {

void TokenStore::Put(const std::string& key, Bytes token) {
  std::lock_guard lk(mu_);
  auto it = tokens_.find(key);
  if (it == tokens_.end()) {
    if (tokens_.size() >= max_servers_ && !order_.empty()) {
      tokens_.erase(order_.front());
      order_.pop_front();
    }
    it = tokens_.emplace(key, std::deque<Bytes>{}).first;
    order_.push_back(key);
  }
  it->second.push_front(std::move(token));
  if (it->second.size() > per_server_) it->second.pop_back();
}

std::optional<Bytes> TokenStore::Pop(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = tokens_.find(key);
  if (it == tokens_.end() || it->second.empty()) return std::nullopt;
  Bytes t = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) {
    tokens_.erase(it);
    order_.erase(std::find(order_.begin(), order_.end(), key));
  }
  return t;
}

}  // namespace torvane::transport::quic
