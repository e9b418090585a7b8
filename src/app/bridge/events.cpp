/*
 * Keeps the shell's event listeners in one list, in the order they were registered, behind a
 * mutex. Registering and removing edit the list under the lock, while delivery gathers the
 * matching listeners under it and calls them after releasing it, so a listener can call back into
 * the object without deadlock.
 */
#include "app/bridge/events.h"

#include <algorithm>

namespace torvane::app::bridge {

uint64_t Events::On(std::string name, Listener listener) {
  std::lock_guard lock(mu_);
  uint64_t id = next_++;
  entries_.push_back({id, std::move(name), std::make_shared<Listener>(std::move(listener))});
  return id;
}

void Events::Off(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

void Events::OffAll(std::string_view name) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [name](const Entry& e) { return e.name == name; });
}

void Events::Deliver(std::string_view name, const Json& values) {
  // Sharing ownership keeps a listener alive if it is removed during the round; it still gets this
  // event, while one added meanwhile waits for the next.
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
      if (e.name == name) targets.push_back(e.fn);
  }
  for (const auto& fn : targets) (*fn)(values);
}

size_t Events::ListenerCount(std::string_view name) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                           [name](const Entry& e) { return e.name == name; }));
}

}  // namespace torvane::app::bridge
