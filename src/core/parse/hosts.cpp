// The hosts section: fixed answers for names, with the built-in "localhost", the "lan" value
// and the alias-cycle check.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <set>

#include "core/common/encoding/format.h"
#include "core/common/utils/strings.h"
#include "core/log/log.h"
#include "core/parse/config.h"

namespace torvane::config {

Result<HostValue> NewHostValue(const std::vector<std::string>& values) {
  if (values.empty()) return Error::New("value is empty");
  HostValue v;
  if (values.size() == 1) {
    if (auto ip = net::IP::Parse(values[0]); ip.ok()) {
      v.IPs.push_back(ip->Unmap());
      return v;
    }
    std::string_view name = values[0];
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.find('.') == std::string_view::npos) return Error::New("invalid domain");
    v.IsDomain = true;
    v.Domain = std::string(name);
    return v;
  }
  for (const std::string& text : values) {
    auto ip = net::IP::Parse(text);
    if (!ip.ok()) return ip.error();
    v.IPs.push_back(ip->Unmap());
  }
  return v;
}

namespace {

// The machine's own addresses: every interface address that is neither loopback nor link-local
// unicast, in the order the system lists them.
Result<std::vector<std::string>> LanAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error::FromErrno(errno);
  std::vector<std::string> out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    net::IP ip;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      ip = net::IP::FromBytes(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      ip = net::IP::FromBytes(std::span<const uint8_t>(sin6->sin6_addr.s6_addr, 16));
    } else {
      continue;
    }
    if (!ip.IsValid() || ip.IsLoopback() || ip.IsLinkLocalUnicast()) continue;
    out.push_back(ip.String());
  }
  ::freeifaddrs(list);
  return out;
}

// A value as the file wrote it: a text as itself, a list in brackets, items space-separated.
std::string Written(const yaml::Node& value) {
  if (!value.IsSequence()) return Describe(value);
  std::string out = "[";
  for (size_t i = 0; i < value.size(); ++i) out += (i ? " " : "") + Describe(value[i]);
  return out + "]";
}

// Follows aliases from target through the tree; a walk that reaches key or revisits a name is a
// cycle.
bool AliasCycle(const HostsTree& tree, const std::string& key, const std::string& target) {
  std::set<std::string> seen;
  std::string name = target;
  while (true) {
    const auto* node = tree.Search(name);
    if (node == nullptr || !node->Data().IsDomain) return false;
    const std::string& next = node->Data().Domain;
    if (next == key) return true;
    if (!seen.insert(next).second) return true;
    name = next;
  }
}

}  // namespace

Result<std::shared_ptr<HostsTree>> ParseHosts(const RawConfig& raw) {
  auto tree = std::make_shared<HostsTree>();
  if (Error err = tree->Insert("localhost", HostValue{false, {net::IP::V4(127, 0, 0, 1)}, ""}))
    log::Errorln("insert localhost to host error: %s", err.Text());
  for (const auto& [key, value] : raw.Hosts) {
    auto texts = utils::ToStringSlice(value);
    if (!texts.ok()) return texts.error();
    if (texts->size() == 1 && (*texts)[0] == "lan") {
      auto lan = LanAddresses();
      if (lan.ok()) {
        *texts = std::move(*lan);
      } else {
        log::Errorln("insert lan to host error: %s", lan.error().Text());
      }
    }
    auto host = NewHostValue(*texts);
    if (!host.ok()) return Errorf("%s is not a valid value", CutForError(Written(value)));
    if (host->IsDomain && AliasCycle(*tree, key, host->Domain))
      return Errorf("%s, there is a cycle in domain name mapping", CutForError(key));
    // A key the tree refuses as a pattern is skipped.
    (void)tree->Insert(key, std::move(*host));
  }
  tree->Optimize();
  return tree;
}

}  // namespace torvane::config
