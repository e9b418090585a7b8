/*
 * Keeps a process-wide map from proxy name to DNS client behind a reader-writer lock. An upstream
 * holds only its name and looks it up again on every Exchange, while each registration carries a
 * unique id that its removal function compares before erasing.
 */
#include "core/dns/tailscale_client.h"

#include <atomic>
#include <map>
#include <shared_mutex>

#include "core/common/encoding/format.h"

namespace torvane::dns {

namespace {

struct Entry {
  uint64_t id = 0;
  ClientPtr client;
};

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Entry> entries;
  std::atomic<uint64_t> next{0};
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // outlives every proxy's unregistering at exit
  return *r;
}

class TailscaleClient final : public Client {
 public:
  explicit TailscaleClient(std::string name) : name_(std::move(name)) {}
  std::string Address() const override { return "tailscale://" + name_; }
  Result<Message> Exchange(const ContextPtr& ctx, const Message& query) override {
    // The pointer is copied out under the shared lock and used after its release, so a slow
    // exchange holds up no registration and a concurrent removal cannot destroy the client in
    // mid-query.
    ClientPtr c;
    {
      Registry& r = TheRegistry();
      std::shared_lock lk(r.mu);
      if (auto it = r.entries.find(name_); it != r.entries.end()) c = it->second.client;
    }
    if (!c) return Errorf("proxy %q does not provide Tailscale DNS", name_);
    return c->Exchange(ctx, query);
  }

 private:
  std::string name_;
};

}  // namespace

std::function<void()> RegisterTailscaleDnsClient(const std::string& name, ClientPtr client) {
  Registry& r = TheRegistry();
  const uint64_t id = r.next.fetch_add(1) + 1;
  {
    std::unique_lock lk(r.mu);
    r.entries[name] = Entry{id, std::move(client)};
  }
  return [name, id] {
    Registry& reg = TheRegistry();
    std::unique_lock lk(reg.mu);
    // With registrations 1 and 2 of one name, id 2 is stored, so the function holding id 1 erases
    // nothing.
    if (auto it = reg.entries.find(name); it != reg.entries.end() && it->second.id == id)
      reg.entries.erase(it);
  };
}

ClientPtr NewTailscaleClient(std::string name) {
  return std::make_shared<TailscaleClient>(std::move(name));
}

}  // namespace torvane::dns
