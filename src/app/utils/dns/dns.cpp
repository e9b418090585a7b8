#include "app/utils/dns/dns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/common/encoding/format.h"
#include "core/common/encoding/json.h"
#include "core/common/net/addr.h"
#include "platform/api/netif.h"
#include "sslvpn/utils/vpnc/resolved.h"

namespace torvane::app::dns {
namespace {

namespace resolved = sslvpn::vpnc::resolved;

// The first line of a resolv.conf we wrote; a file without it is someone else's by now.
constexpr std::string_view kMarker = "# written by tarnwell while its DNS is on";

std::mutex g_mu;  // over the paths, and one SetDNS or ResetDNS at a time
Paths g_paths;

std::string ResolvedState(const Paths& p) { return p.state_dir + "/resolved.json"; }
std::string ResolvBackup(const Paths& p) { return p.state_dir + "/resolv.conf.backup"; }

bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// In place: a resolv.conf that is a bind mount or a link's target stays what it is.
Error WriteInPlace(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return ErrnoError(errno);
  out << text;
  out.flush();
  return out ? Error() : ErrnoError(errno);
}

// A state file: written beside its name and renamed over it, so it is whole or absent.
Error WriteState(const Paths& p, const std::string& path, const std::string& text) {
  if (p.state_dir.empty()) return Error::New("no folder for the saved DNS settings");
  if (::mkdir(p.state_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Errorf("%s: %w", p.state_dir, ErrnoError(errno));
  const std::string tmp = path + ".tmp";
  if (Error e = WriteInPlace(tmp, text)) return Errorf("%s: %w", tmp, e);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = ErrnoError(errno);
    std::remove(tmp.c_str());
    return Errorf("%s: %w", path, e);
  }
  return {};
}

std::string BootId() {
  std::string id;
  ReadWhole("/proc/sys/kernel/random/boot_id", &id);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// The links whose DNS is set: every link but loopback, which resolved refuses.
Result<std::vector<platform::Link>> TargetLinks() {
  auto links = platform::ListLinks();
  if (!links.ok()) return links.error();
  std::vector<platform::Link> out;
  for (auto& l : *links)
    if (!l.Loopback) out.push_back(std::move(l));
  return out;
}

Json SettingsJson(const resolved::LinkSettings& s) {
  Json domains = Json::array();
  for (const auto& [name, routing] : s.domains) domains.push_back(Json::array({name, routing}));
  return Json{{"servers", s.servers}, {"domains", domains}};
}

// The saved record of the links' servers, when it is of this boot; else an empty one.
Json LoadResolvedRecord(const std::string& state) {
  std::string text;
  if (ReadWhole(state, &text)) {
    auto record = ParseJson(text);
    if (record.ok() && record->is_object() && record->value("boot", "") == BootId() &&
        record->contains("links") && (*record)["links"].is_object())
      return std::move(*record);
  }
  return Json{{"boot", BootId()}, {"links", Json::object()}};
}

Error SetThroughResolved(const Paths& p, const std::string& address) {
  auto links = TargetLinks();
  if (!links.ok()) return links.error();
  // The links' servers as they were, saved before the first change; a later SetDNS keeps that
  // record and adds the links that appeared since.
  const std::string state = ResolvedState(p);
  Json record = LoadResolvedRecord(state);
  Json& saved = record["links"];
  bool grown = !Exists(state);
  for (const auto& l : *links)
    if (!saved.contains(std::to_string(l.Index))) grown = true;
  if (grown) {
    auto current = resolved::ReadLinks();
    if (!current.ok()) return current.error();
    for (const auto& l : *links) {
      const std::string key = std::to_string(l.Index);
      if (saved.contains(key)) continue;
      auto at = current->find(l.Index);
      saved[key] = SettingsJson(at == current->end() ? resolved::LinkSettings{} : at->second);
    }
    if (Error e = WriteState(p, state, DumpJson(record))) return e;
  }
  Error first;
  for (const auto& l : *links) {
    Error e = resolved::SetLinkDNS(l.Index, {address});
    if (e && !first) first = Errorf("set dns on interface %d to %s: %w", l.Index, address, e);
  }
  return first;
}

Error SetThroughResolvConf(const Paths& p, const std::string& address) {
  const std::string backup = ResolvBackup(p);
  if (!Exists(backup)) {  // an existing copy is the original: keep it
    std::string original;
    if (!ReadWhole(p.resolv_conf, &original))
      return Errorf("set dns: read %s: %w", p.resolv_conf, ErrnoError(errno));
    if (Error e = WriteState(p, backup, original)) return Errorf("set dns: keep a copy: %w", e);
  }
  std::string text = std::string(kMarker) + "; the kept copy comes back when it is off\n";
  text += "nameserver " + address + "\n";
  if (Error e = WriteInPlace(p.resolv_conf, text))
    return Errorf("set dns: write %s: %w", p.resolv_conf, e);
  return {};
}

Error ResetResolved(const Paths& p) {
  const std::string state = ResolvedState(p);
  std::string text;
  if (!ReadWhole(state, &text)) return {};
  auto record = ParseJson(text);
  if (!record.ok() || !record->is_object() || record->value("boot", "") != BootId() ||
      !record->contains("links") || !(*record)["links"].is_object()) {
    std::remove(state.c_str());  // unreadable, or of another boot: nothing in it applies now
    return {};
  }
  auto links = platform::ListLinks();
  if (!links.ok()) return links.error();
  std::map<int, bool> present;
  for (const auto& l : *links) present[l.Index] = true;
  Error first;
  for (const auto& [key, value] : (*record)["links"].items()) {
    int index = 0;
    try {
      index = std::stoi(key);
    } catch (...) {
      continue;
    }
    if (!present.count(index)) continue;  // gone with its settings
    std::vector<std::string> servers;
    if (value.contains("servers") && value["servers"].is_array())
      for (const auto& s : value["servers"])
        if (s.is_string()) servers.push_back(s.get<std::string>());
    Error e = resolved::SetLinkDNS(index, servers);
    if (e && !first) first = Errorf("reset dns on interface %d: %w", index, e);
  }
  if (!first) std::remove(state.c_str());
  return first;
}

Error ResetResolvConf(const Paths& p) {
  const std::string backup = ResolvBackup(p);
  std::string saved;
  if (!ReadWhole(backup, &saved)) return {};
  std::string current, tunnel;
  if (ReadWhole(p.resolv_conf, &current) && current.rfind(kMarker, 0) == 0) {
    if (Error e = WriteInPlace(p.resolv_conf, saved))
      return Errorf("reset dns: restore %s: %w", p.resolv_conf, e);
  } else if (!p.tunnel_backup.empty() && ReadWhole(p.tunnel_backup, &tunnel) &&
             tunnel.rfind(kMarker, 0) == 0) {
    // The SSL VPN's servers are on top of ours: its disconnect is to bring back the original.
    if (Error e = WriteInPlace(p.tunnel_backup, saved))
      return Errorf("reset dns: restore %s: %w", p.tunnel_backup, e);
  }
  // Otherwise someone rewrote the file since (a network manager): theirs is newer and stays.
  std::remove(backup.c_str());
  return {};
}

}  // namespace

void SetPaths(Paths paths) {
  std::lock_guard lock(g_mu);
  g_paths = std::move(paths);
}

Paths CurrentPaths() {
  std::lock_guard lock(g_mu);
  return g_paths;
}

Error SetDNS(const std::string& address, uint16_t port) {
  if (port != 53) return Error::New("set dns: non 53 port not supported on this platform");
  auto ip = net::IP::Parse(address);
  if (ip.ok() && !ip->Zone().empty())
    ip = Error::New("an address with a zone is not a DNS server address");
  if (!ip.ok()) return Errorf("set dns: invalid address %q: %w", address, ip.error());
  const std::string server = ip->Unmap().String();
  std::lock_guard lock(g_mu);
  const Paths p = g_paths;
  if (resolved::Available()) return SetThroughResolved(p, server);
  return SetThroughResolvConf(p, server);
}

Error ResetDNS() {
  std::lock_guard lock(g_mu);
  const Paths p = g_paths;
  if (p.state_dir.empty()) return {};
  Error first;
  if (Exists(ResolvedState(p))) {
    // A resolved that stopped took the settings we gave it along: nothing is left to undo.
    if (resolved::Available())
      first = ResetResolved(p);
    else
      std::remove(ResolvedState(p).c_str());
  }
  if (Error e = ResetResolvConf(p); e && !first) first = e;
  return first;
}

}  // namespace torvane::app::dns
