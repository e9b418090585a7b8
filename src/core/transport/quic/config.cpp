/*
 * Lays the process-wide GSO and ECN switches over a Config, and keeps the token store. Put and Pop
 * change tokens_ and order_ together under mu_, so that each stored key stands in order_ once.
 */
#include "core/transport/quic/config.h"

#include <algorithm>
#include <atomic>

namespace torvane::transport::quic {

namespace {
std::atomic<bool> g_disable_gso{false}, g_disable_ecn{true};
}  // namespace

void SetProcessSwitches(bool disable_gso, bool disable_ecn) {
  g_disable_gso.store(disable_gso);
  g_disable_ecn.store(disable_ecn);
}

Config WithProcessSwitches(Config config) {
  // Each switch overrides one way only: GSO on or ECN off leaves the config's own value.
  if (g_disable_gso.load()) config.DisableGSO = true;
  if (!g_disable_ecn.load()) config.DisableECN = false;
  return config;
}

void TokenStore::Put(const std::string& key, Bytes token) {
  std::lock_guard lk(mu_);
  auto it = tokens_.find(key);
  if (it == tokens_.end()) {
    // Evicts the key added earliest; a later Put for a known key does not renew its place.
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
