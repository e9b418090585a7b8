/*
 * Keeps the UDP sessions in one map under one mutex, with the per-remote sockets and creation
 * signals of a session nested in its entry. GetOrCreate has to come first for a source: the
 * methods that take a local key add no entry and answer false, null or nothing without one. The
 * public methods take the mutex themselves and it is not recursive, so they must not call one
 * another.
 */
#include "core/tunnel/nat_table.h"

#include <vector>

#include "core/common/runtime/signal.h"

namespace torvane::tunnel {

// The caller must hold mu_ and may use the pointer only until it unlocks, as another task can then
// remove the entry.
NatTable::Entry* NatTable::Find(std::string_view key) {
  auto it = mapping_.find(key);
  return it == mapping_.end() ? nullptr : &it->second;
}

bool NatTable::AddForLocalConn(std::string_view local, std::string_view remote,
                               net::PacketConnPtr conn) {
  std::lock_guard lock(mu_);
  Entry* e = Find(local);
  if (e == nullptr) return false;
  // The first socket for a remote stays: a second add returns false and does not replace it.
  return e->localConns.emplace(std::string(remote), std::move(conn)).second;
}

void NatTable::Delete(std::string_view key) {
  decltype(mapping_)::node_type gone;  // the session's sender goes away after the unlock
  std::lock_guard lock(mu_);
  if (auto it = mapping_.find(key); it != mapping_.end()) gone = mapping_.extract(it);
}

void NatTable::DeleteForLocalConn(std::string_view local, std::string_view remote) {
  std::lock_guard lock(mu_);
  if (Entry* e = Find(local))
    if (auto it = e->localConns.find(remote); it != e->localConns.end()) e->localConns.erase(it);
}

void NatTable::DeleteLockForLocalConn(std::string_view local, std::string_view key) {
  std::lock_guard lock(mu_);
  if (Entry* e = Find(local))
    if (auto it = e->locks.find(key); it != e->locks.end()) e->locks.erase(it);
}

net::PacketConnPtr NatTable::GetForLocalConn(std::string_view local, std::string_view remote) {
  std::lock_guard lock(mu_);
  Entry* e = Find(local);
  if (e == nullptr) return nullptr;
  auto it = e->localConns.find(remote);
  return it == e->localConns.end() ? nullptr : it->second;
}

std::pair<constant::PacketSenderPtr, bool> NatTable::GetOrCreate(
    std::string_view key, const std::function<constant::PacketSenderPtr()>& maker) {
  std::lock_guard lock(mu_);
  if (Entry* e = Find(key)) return {e->sender, true};
  Entry& e = mapping_[std::string(key)];
  e.sender = maker();
  return {e.sender, false};
}

std::pair<std::shared_ptr<Signal>, bool> NatTable::GetOrCreateLockForLocalConn(
    std::string_view local, std::string_view key) {
  std::lock_guard lock(mu_);
  Entry* e = Find(local);
  if (e == nullptr) return {nullptr, false};
  // Until the signal is deleted, the first caller for a key gets false and later ones get the same
  // signal with true, so one caller alone learns that it came first.
  if (auto it = e->locks.find(key); it != e->locks.end()) return {it->second, true};
  auto sig = std::make_shared<Signal>();
  e->locks.emplace(std::string(key), sig);
  return {sig, false};
}

bool NatTable::Contains(std::string_view key) {
  std::lock_guard lock(mu_);
  return Find(key) != nullptr;
}

size_t NatTable::Size() {
  std::lock_guard lock(mu_);
  return mapping_.size();
}

void NatTable::RangeForLocalConn(
    std::string_view local,
    const std::function<bool(std::string_view, const net::PacketConnPtr&)>& visit) {
  // Visiting a copy lets visit call back into the table without deadlock. The copied references
  // keep the sockets alive, though one may have left the table by the time it is visited.
  std::vector<std::pair<std::string, net::PacketConnPtr>> copy;
  {
    std::lock_guard lock(mu_);
    if (Entry* e = Find(local)) copy.assign(e->localConns.begin(), e->localConns.end());
  }
  for (const auto& [remote, conn] : copy)
    if (!visit(remote, conn)) return;
}

}  // namespace torvane::tunnel
