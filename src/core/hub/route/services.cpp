/*
 * Keeps the dashboard's documents in a map guarded by one mutex. A write checks both size limits
 * before it takes the lock, so a refused value leaves the document already stored under that key
 * as it was.
 */
#include "core/hub/route/services.h"

#include "core/common/encoding/format.h"
#include "core/hub/route/statistics.h"
#include "core/log/log.h"
#include "core/tunnel/statistic/manager.h"

namespace torvane::hub::route {

std::optional<std::string> MemoryStorage::GetStorage(std::string_view key) {
  std::lock_guard lk(mu_);
  auto it = docs_.find(key);
  if (it == docs_.end()) return std::nullopt;
  return it->second;
}

Error MemoryStorage::SetStorage(std::string_view key, std::string value) {
  // The limit is inclusive and counts bytes: a 64-byte key is stored, a 65-byte one refused.
  if (key.size() > kMaxKey) {
    log::Warnln("[Storage] key %s is longer than %d bytes, not stored", CutForError(key), kMaxKey);
    return Errorf("key exceeds %d bytes", kMaxKey);
  }
  if (value.size() > kMaxValue) {
    log::Warnln("[Storage] value of key %s is larger than %d bytes, not stored", std::string(key),
                kMaxValue);
    return Errorf("payload exceeds %d bytes", kMaxValue);
  }
  std::lock_guard lk(mu_);
  docs_[std::string(key)] = std::move(value);
  return {};
}

void MemoryStorage::DeleteStorage(std::string_view key) {
  std::lock_guard lk(mu_);
  // Erased through the iterator, since the map's transparent comparator gives find, but not erase,
  // a string_view lookup before C++23.
  if (auto it = docs_.find(key); it != docs_.end()) docs_.erase(it);
}

}  // namespace torvane::hub::route
