#pragma once
// Named events between the page and the shell. Listeners registered here are the shell's side:
// they receive every event emitted on either side (from the page, or from the shell itself,
// which the log watchers need). Delivering to the page is the window's job (window.h).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/encoding/json.h"

namespace torvane::app::bridge {

class Events {
 public:
  // `values` is the event's payload: a JSON array (possibly empty).
  using Listener = std::function<void(const Json& values)>;

  // Registers a listener; the id removes just this listener.
  uint64_t On(std::string name, Listener listener);
  void Off(uint64_t id);
  // Removes every listener of the event.
  void OffAll(std::string_view name);
  // Calls each listener of the event in registration order, on the caller's task. A listener
  // may register or remove listeners (also itself) while it runs.
  void Deliver(std::string_view name, const Json& values);
  size_t ListenerCount(std::string_view name) const;

 private:
  struct Entry {
    uint64_t id;
    std::string name;
    std::shared_ptr<Listener> fn;
  };
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::vector<Entry> entries_;
};

}  // namespace torvane::app::bridge
