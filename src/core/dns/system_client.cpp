/*
 * Answers DNS queries through the nameservers listed in resolv.conf. A query takes the current
 * clients from a table keyed by server address, and taking them re-reads the file first when the
 * last good reading is too old. The re-read adds new servers, ages those no longer listed, and
 * leaves the table alone if the file cannot be opened. The query then goes to the whole list as
 * one batch.
 */
#include "core/dns/system_client.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/resolver.h"
#include "core/log/log.h"

namespace torvane::dns {
namespace {

constexpr auto kReread = std::chrono::minutes(5);
constexpr uint32_t kDropAfter = 12;
// A resolv.conf is a few lines; a larger file is read only this far.
constexpr size_t kMaxResolvConf = 64 * 1024;

std::mutex g_path_mu;
std::string g_path = "/etc/resolv.conf";

std::string ResolvConfPath() {
  std::lock_guard lk(g_path_mu);
  return g_path;
}

class SystemClient final : public Client {
 public:
  // Goes through Clients as a query does, so merely asking for the text can re-read the file.
  std::string Address() const override {
    auto clients = Clients();
    std::string list;
    for (const auto& c : clients.first) list += (list.empty() ? "" : ",") + c->Address();
    return Format("system%s(%s)", "", list);
  }

  Result<Message> Exchange(const ContextPtr& ctx, const Message& query) override {
    auto [clients, err] = Clients();
    if (clients.empty() && err) return err;
    return BatchExchange(ctx, clients, query);
  }

 private:
  struct Entry {
    // Re-reads in a row that did not list the server; only entries at 0 are asked.
    uint32_t missing = 0;
    ClientPtr client;
  };

  std::pair<std::vector<ClientPtr>, Error> Clients() const {
    std::lock_guard lk(mu_);
    if (!read_once_ || Now() - last_flush_ > kReread) Reread();
    std::vector<ClientPtr> out;
    // A server put on the blacklist after it joined the table is passed over too: asking the
    // address of a running adapter would bring the query back to this resolver.
    for (const auto& [addr, e] : table_)
      if (e.missing == 0 && !resolver::IsSystemDnsBlacklisted({addr})) out.push_back(e.client);
    // A failed reading is reported only when no client is left; otherwise the servers already
    // known go on answering.
    return {out, out.empty() ? err_ : Error()};
  }

  void Reread() const {
    read_once_ = true;
    auto servers = SystemNameservers();
    if (!servers.ok()) {
      err_ = servers.error();
      return;
    }
    log::Debugln("[DNS] system dns update to %v", *servers);
    for (const auto& s : *servers) {
      // A known server keeps its client, even one that was missing for a few readings and came
      // back.
      if (table_.count(s) || resolver::IsSystemDnsBlacklisted({s})) continue;
      NameServer ns{"udp", net::JoinHostPort(s, "53")};
      table_[s] = Entry{0, Transform({ns}, nullptr).front()};
    }
    bool available = false;
    for (auto it = table_.begin(); it != table_.end();) {
      if (std::find(servers->begin(), servers->end(), it->first) != servers->end()) {
        it->second.missing = 0;
        // The count is tested before it grows: 13 misses bring it to 13, and the 14th in a row
        // finds 13 > 12 and erases the entry.
        available = true;
      } else if (it->second.missing > kDropAfter) {
        it = table_.erase(it);
        continue;
      } else {
        ++it->second.missing;
      }
      ++it;
    }
    // With no table entry listed, the old time stays, so a re-read that was due is still due at
    // the next call.
    if (available) last_flush_ = Now();
  }

  mutable Mutex mu_;  // held across the re-read, which waits for the file
  mutable std::map<std::string, Entry> table_;
  mutable TimePoint last_flush_{};
  mutable bool read_once_ = false;
  mutable Error err_;
};

}  // namespace

std::vector<std::string> ParseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    if (!net::IP::Parse(value).ok()) continue;
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
  }
  return out;
}

void SetResolvConfPath(std::string path) {
  std::lock_guard lk(g_path_mu);
  g_path = std::move(path);
}

Result<std::vector<std::string>> SystemNameservers() {
  const std::string path = ResolvConfPath();
  return runtime::RunBlocking([&]() -> Result<std::vector<std::string>> {
    std::ifstream f(path, std::ios::binary);
    if (!f) return Errorf("open %s: %v", path, ErrnoError(errno));
    std::string text(kMaxResolvConf, '\0');
    f.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer ends the read early; gcount cuts off the unused zero bytes.
    text.resize(static_cast<size_t>(f.gcount()));
    return ParseResolvConf(text);
  });
}

ClientPtr NewSystemClient() { return std::make_shared<SystemClient>(); }

}  // namespace torvane::dns
