// ParseListener over the table of "listeners" kinds (the built-in list and registered ones).
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/listener/kinds.h"
#include "core/listener/listener.h"

namespace torvane::listener {

namespace {

struct Kinds {
  std::mutex mu;
  std::map<std::string, ListenerMaker> makers;
};

// The table is built on first use, with the built-in kinds entered before a registration can run.
// It is not freed, so it stays usable while other static objects are destroyed at exit.
Kinds& K() {
  static Kinds* k = [] {
    auto* k = new Kinds();
    for (const kind::ListenerKind& entry : ListenerKinds()) k->makers[entry.type] = entry.make;
    return k;
  }();
  return *k;
}

}  // namespace

// A type that is already in the table, built-in or not, gets the new maker.
void RegisterListenerKind(std::string type, ListenerMaker maker) {
  std::lock_guard lk(K().mu);
  K().makers[std::move(type)] = std::move(maker);
}

Result<constant::InboundListenerPtr> ParseListener(const yaml::Node& mapping) {
  const yaml::Node* type = mapping.Find("type");
  if (!type || !type->IsString()) return Error::New("missing type");
  ListenerMaker maker;
  {
    std::lock_guard lk(K().mu);
    auto it = K().makers.find(type->Text());
    if (it == K().makers.end())
      return Errorf("unsupport proxy type: %s", CutForError(type->Text()));
    // The maker is copied so that it can run after the lock is released. A maker that calls
    // ParseListener or RegisterListenerKind would otherwise block on the same mutex.
    maker = it->second;
  }
  return maker(mapping);
}

}  // namespace torvane::listener
