// The host's state, initialisation and the start with the application's overrides.
#include "host/glue.h"
#include "host/glue_internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "core/adapter/outboundgroup/fallback.h"
#include "core/adapter/outboundgroup/selector.h"
#include "core/adapter/outboundgroup/urltest.h"
#include "core/common/encoding/format.h"
#include "core/common/net/socket.h"
#include "core/component/cachefile/cachefile.h"
#include "core/constant/path.h"
#include "core/httpclient/http.h"
#include "core/hub/core.h"
#include "core/hub/executor/executor.h"
#include "core/hub/route/server.h"
#include "core/listener/inbound/admission.h"
#include "core/listener/listener.h"
#include "core/log/log.h"
#include "core/tunnel/tunnel.h"

namespace torvane::host {

// Heap cells that are never destroyed: the forwarding tasks may still read them while the
// process runs its static destructors.
atomic::TypedValue<LogCallbackHolderPtr>& LogCallback =
    *new atomic::TypedValue<LogCallbackHolderPtr>();
atomic::TypedValue<TrafficCallbackHolderPtr>& TrafficCallback =
    *new atomic::TypedValue<TrafficCallbackHolderPtr>();
std::atomic<int32_t> CallbacksPaused{0};
std::atomic<bool> TunWanted{false};
std::atomic<bool> IPv6Enabled{false};
// This list and the strings below are plain objects that a start reads, so they must not be
// changed while one is running.
std::vector<std::string> SuperRuleList;
std::string SecretOverride;
std::string TunRouteExclusions;
std::string ExternalUIFolder;

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  // Text made only of white space ends here; below this line both searches are sure to find a
  // character.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// The port of "host:port" (the last piece after ':'), when it is a decimal integer.
std::optional<int64_t> LastPiecePort(std::string_view address) {
  // Searching from the right copes with colons in the host: "[::1]:9090" gives 9090. Text without
  // a colon is taken whole, so "9090" gives 9090 too. "host:" and "host:80x" give nothing, because
  // the piece must be non-empty and read to its end.
  size_t colon = address.rfind(':');
  std::string_view piece = colon == std::string_view::npos ? address : address.substr(colon + 1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return n;
}

bool InCheckedRange(int64_t port) { return port >= kMinCheckedPort && port <= kMaxCheckedPort; }

// Ports this process's own built-in listeners hold. The executor re-creates the HTTP and SOCKS
// listeners before the mixed one and keeps an unchanged mixed listener, so a start that asks for
// one of these ports gets it; treating it as busy would move the core to a random port on every
// restart.
bool HeldByOwnListener(int64_t port) {
  listener::Ports p = listener::GetPorts();
  // The test for a positive port keeps a request for port 0 from matching a listener whose port is
  // reported as 0.
  return port > 0 && (p.MixedPort == port || p.Port == port || p.SocksPort == port);
}

// The port of the running control API: re-creating the API closes it before listening again.
bool HeldByOwnController(int64_t port) {
  net::Addr a = hub::route::PlainServerAddress();
  return port > 0 && a.AddrPort().IsValid() && a.AddrPort().Port() == port;
}

bool ControllerUsable(std::string_view controller) {
  if (controller.empty()) return false;
  auto port = LastPiecePort(controller);
  // This must come before the bind test in IsAddrValid, which would fail on the port that the
  // running API itself still holds. Only the port is compared here, not the host.
  if (port && InCheckedRange(*port) && HeldByOwnController(*port)) return true;
  return IsAddrValid(controller);
}

}  // namespace

// Picks the mixed port in this order: the argument, the text's mixed port, its HTTP port, its
// SOCKS port, the default. With no argument and no mixed port, Port 7890 and SocksPort 7891 become
// MixedPort 7890, Port 0 and SocksPort 7891.
void ApplyMixedPort(config::RawConfig& raw, uint32_t mixedPort) {
  if (mixedPort != 0) {
    raw.MixedPort = mixedPort;
  } else if (raw.MixedPort == 0) {
    if (raw.Port > 0) {
      raw.MixedPort = raw.Port;
      raw.Port = 0;
    } else if (raw.SocksPort > 0) {
      raw.MixedPort = raw.SocksPort;
      raw.SocksPort = 0;
    } else {
      raw.MixedPort = kDefaultMixedPort;
    }
  } else {
    return;  // the text's own mixed port: the three ports stay as written
  }
  // Two listeners cannot share one port, so a separate port equal to the chosen mixed port is
  // switched off. For example, an argument of 7890 over a text with Port 7890 leaves only the
  // mixed listener there.
  if (raw.Port == raw.MixedPort) raw.Port = 0;
  if (raw.SocksPort == raw.MixedPort) raw.SocksPort = 0;
}

namespace {

// Drops the text's own UI settings; the folder chosen by the host is applied at the end of a start
// by ApplyExternalUIFolder.
void ClearExternalUI(config::RawConfig& raw) {
  raw.ExternalUI.clear();
  raw.ExternalUIURL.clear();
  raw.ExternalUIName.clear();
}

void AppendSuperRules(config::RawConfig& raw) {
  // The host's rules go to the end, so those written in the text keep their places in front.
  raw.SuperRules.insert(raw.SuperRules.end(), SuperRuleList.begin(), SuperRuleList.end());
}

// A prefix with its host bits cleared, or the full-length prefix of a single address.
std::optional<net::Prefix> ParseEntryAsPrefix(std::string_view piece) {
  if (auto p = net::Prefix::Parse(piece); p.ok()) return p->Masked();
  if (auto ip = net::IP::Parse(piece); ip.ok()) {
    net::IP bare = ip->WithZone("");
    return net::Prefix(bare, bare.BitLen());
  }
  return std::nullopt;
}

std::vector<net::Prefix> MergeUniquePrefixes(const std::vector<net::Prefix>& existing,
                                             const std::vector<net::Prefix>& found) {
  std::vector<net::Prefix> out;
  std::set<std::string> seen;
  for (const auto* list : {&existing, &found}) {
    for (const net::Prefix& p : *list) {
      net::Prefix m = p.Masked();
      if (seen.insert(m.String()).second) out.push_back(m);
    }
  }
  return out;
}

std::vector<std::string> MergeUniqueStrings(const std::vector<std::string>& existing,
                                            const std::vector<std::string>& found) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&existing, &found}) {
    for (const std::string& s : *list) {
      std::string t(Trim(s));
      // The set takes a copy of the text, and only then is it moved to the result; the existing
      // entries are trimmed and stripped of blanks and repeats as well.
      if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace

hub::Core& HostCore() {
  // Never destroyed: relay tasks may still run while the process ends.
  static hub::Core* core = new hub::Core();
  return *core;
}

void InitTorvaneCore(std::string_view homeDir) {
  adapter::inbound::RaiseDescriptorLimit();
  auto& paths = constant::Path();
  paths.SetHomeDir(std::string(homeDir));
  // The file name held at this moment: after an earlier initialisation that is a whole path.
  std::string_view held = paths.Config();
  // "/data/config.yaml" gives "config.yaml", and a name without a slash is kept whole. The name is
  // copied into its own string because SetConfig below replaces the path it was cut from.
  std::string name(
      held.substr(held.rfind('/') == std::string_view::npos ? 0 : held.rfind('/') + 1));
  paths.SetConfig(constant::pathutil::Join({paths.HomeDir(), name}));
  (void)MakeHomeDir();
}

Error MakeHomeDir() {
  const std::string home = constant::Path().HomeDir();
  // With no home folder set there is nothing to create, and that counts as success.
  if (home.empty()) return {};
  // Each missing component in turn, so that parents get the same private mode.
  for (size_t slash = home.find('/', 1);; slash = home.find('/', slash + 1)) {
    // The search starts at index 1 to skip the leading slash, so "/data/app" yields "/data" and
    // then "/data/app". On the last round slash is npos, which makes substr return the whole path,
    // and the loop ends below.
    std::string part = home.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      Error err = OpError("mkdir", "", part, ErrnoError(errno));
      log::Errorln("can't create home folder %s: %s (group choices and storage will not be saved)",
                   home, err);
      return err;
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  // mkdir also reports EEXIST when the name belongs to a regular file, so success is confirmed
  // only once the path proves to be a directory.
  if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Error err = OpError("mkdir", "", home, ErrnoError(ENOTDIR));
    log::Errorln("can't create home folder %s: %s (group choices and storage will not be saved)",
                 home, err);
    return err;
  }
  return {};
}

Result<std::string> ReadConfig(const std::string& path) {
  struct stat st {};
  // The stat call gives a missing file and a directory their own clear errors, since a stream may
  // open a directory and fail only on reading. Other stat failures are left for the open below to
  // report.
  const bool known = ::stat(path.c_str(), &st) == 0;
  if (!known && errno == ENOENT) return OpError("stat", "", path, ErrnoError(ENOENT));
  if (known && S_ISDIR(st.st_mode)) return OpError("read", "", path, ErrnoError(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) return OpError("open", "", path, ErrnoError(errno ? errno : EACCES));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return OpError("read", "", path, ErrnoError(EIO));
  // Inserting an empty buffer merely sets the fail bit on the string stream, so an empty file is
  // recognised by its empty text.
  if (text.str().empty()) return Errorf("Configuration file %s is empty", path);
  return text.str();
}

Result<std::string> ReadCurrentConfigContent() {
  const auto& paths = constant::Path();
  return ReadConfig(paths.Resolve(paths.Config()));
}

Result<config::RawConfig> ParseRawConfigContent(std::string_view text) {
  // Text of nothing but white space is refused here, before the parser sees it.
  if (Trim(text).empty()) return Error::New("config content is empty");
  return config::UnmarshalRawConfig(text);
}

// Tests a port by really listening on it, first on all addresses and then on loopback, and closing
// each socket again. The answer holds for that moment only, as nothing reserves the port
// afterwards.
bool CheckPortAvailable(int port) {
  if (!InCheckedRange(port)) return false;
  auto all = net::Listen("tcp", Format(":%d", port));
  if (!all.ok()) {
    log::Warnln("check port fail 0.0.0.0:%d", port);
    return false;
  }
  (void)(*all)->Close();
  // The first socket has to be closed by now, or it could itself make this second bind fail.
  auto local = net::Listen("tcp", Format("127.0.0.1:%d", port));
  if (!local.ok()) {
    log::Warnln("check port fail 127.0.0.1:%d", port);
    return false;
  }
  (void)(*local)->Close();
  log::Infoln("check port %d success", port);
  return true;
}

bool CheckListenAvailable(std::string_view host, int port) {
  if (!InCheckedRange(port)) return false;
  // These spellings all mean every address, so they get the double test; any other host is tried
  // only on the address it names.
  if (host.empty() || host == "*" || host == "0.0.0.0" || host == "::")
    return CheckPortAvailable(port);
  // JoinHostPort puts brackets round an IPv6 host, so "::1" and 9090 become "[::1]:9090".
  std::string address = net::JoinHostPort(host, std::to_string(port));
  auto l = net::Listen("tcp", address);
  if (!l.ok()) {
    log::Warnln("check port fail %s", address);
    return false;
  }
  (void)(*l)->Close();
  log::Infoln("check port %d success", port);
  return true;
}

bool IsAddrValid(std::string_view address) {
  if (address.empty()) return false;
  auto port = LastPiecePort(address);
  if (!port || !InCheckedRange(*port)) return false;
  auto split = net::SplitHostPort(address);
  // If the address cannot be split, the host is passed as empty and the port is tested on all
  // addresses. The cast loses nothing, since the range check has already passed.
  return CheckListenAvailable(split.ok() ? std::string_view(split->first) : std::string_view(),
                              static_cast<int>(*port));
}

Result<int> PickFreePort() {
  // Port 0 asks the system to choose an unused port. The socket is closed before returning so that
  // the caller can listen there, which should happen soon because the number is not reserved.
  auto l = net::Listen("tcp", "127.0.0.1:0");
  if (!l.ok()) return l.error();
  int port = (*l)->Address().AddrPort().Port();
  (void)(*l)->Close();
  return port;
}

// Overwrites the TUN settings listed here whatever the text says, but is gentler with DNS: name
// servers given in the text stay, and an enhanced mode other than normal is kept.
void ApplyTunConfig(config::RawConfig& raw) {
  config::RawTun& tun = raw.Tun;
  tun.Enable = true;
  tun.Device = std::string(kTunDevice);
  tun.Stack = constant::TUNStack::TunMixed;
  tun.AutoRoute = true;
  tun.AutoDetectInterface = true;
  tun.StrictRoute = true;
  tun.DNSHijack = {"any:53", "tcp://any:53"};
  tun.MTU = 9000;
  config::RawDNS& dns = raw.DNS;
  dns.Enable = true;
  if (dns.EnhancedMode == constant::DNSMode::DNSNormal)
    dns.EnhancedMode = constant::DNSMode::DNSFakeIP;
  dns.FakeIPRange = std::string(kTunFakeIPRange);
  // The fallback servers are written as IP addresses, so reaching them needs no earlier name
  // lookup.
  if (dns.NameServer.empty()) dns.NameServer = {"https://1.1.1.1/dns-query", "tls://8.8.8.8:853"};
  if (dns.DefaultNameserver.empty()) dns.DefaultNameserver = {"1.1.1.1", "8.8.8.8"};
}

Error ApplyTunRouteExclusions(config::RawConfig& raw) {
  std::vector<net::Prefix> prefixes;
  std::vector<std::string> domains, invalid;
  std::string_view rest = TunRouteExclusions;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view piece = Trim(rest.substr(0, comma));
    if (!piece.empty()) {
      if (auto p = ParseEntryAsPrefix(piece)) {
        prefixes.push_back(*p);
      } else if (piece.find('.') != std::string_view::npos) {
        domains.emplace_back(piece);
      } else {
        invalid.emplace_back(piece);
      }
    }
    // Without a comma the piece above was the whole remainder, so the work is done. An empty
    // setting passes through once as a blank piece and changes nothing.
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (!invalid.empty()) {
    std::string joined;
    for (const auto& s : invalid) joined += (joined.empty() ? "" : ", ") + s;
    return Errorf("invalid TUN route exclude entries: %s", joined);
  }
  if (!prefixes.empty())
    raw.Tun.RouteExcludeAddress = MergeUniquePrefixes(raw.Tun.RouteExcludeAddress, prefixes);
  // Routes can exclude only addresses, so domain names go to the fake-IP filter instead.
  if (!domains.empty()) raw.DNS.FakeIPFilter = MergeUniqueStrings(raw.DNS.FakeIPFilter, domains);
  return {};
}

namespace detail {

void RecreateController(const config::Config& cfg) {
  hub::route::Config api;
  api.Addr = cfg.Controller->ExternalController;
  api.Secret = cfg.Controller->Secret;
  // The HTTPS server, when the configuration names an address for it, with the certificate,
  // client-certificate policy and ECH key of its "tls" section.
  api.TLSAddr = cfg.Controller->ExternalControllerTLS;
  // Without a "tls" section these fields keep the defaults of the API's configuration type.
  if (cfg.TLS) {
    api.Certificate = cfg.TLS->Certificate;
    api.PrivateKey = cfg.TLS->PrivateKey;
    api.ClientAuthType = cfg.TLS->ClientAuthType;
    api.ClientAuthCert = cfg.TLS->ClientAuthCert;
    api.EchKey = cfg.TLS->EchKey;
  }
  hub::route::ReCreateServer(api);
}

// Maps group names to the member chosen in each, read from the running tunnel's table. Selectors
// give their selected member and the other two kinds their fixed one; an empty name means no
// choice and is left out. Before the first configuration there may be no table, and the result is
// empty.
Selections CurrentSelections() {
  namespace group = adapter::outboundgroup;
  Selections chosen;
  auto table = tunnel::Default()->ProxyTable();
  if (!table) return chosen;
  for (const auto& [name, proxy] : table->proxies) {
    if (!proxy) continue;
    auto adapter = proxy->Adapter();
    std::string member;
    if (auto s = std::dynamic_pointer_cast<group::Selector>(adapter)) {
      member = s->Selected();
    } else if (auto u = std::dynamic_pointer_cast<group::URLTestGroup>(adapter)) {
      member = u->Fixed();
    } else if (auto f = std::dynamic_pointer_cast<group::Fallback>(adapter)) {
      member = f->Fixed();
    }
    if (!member.empty()) chosen.emplace(name, std::move(member));
  }
  return chosen;
}

// Applies choices saved by CurrentSelections to the table in force now, so it has to run after the
// new configuration is applied. Groups that have vanished or can no longer be selected from are
// passed over.
void RestoreSelections(const Selections& chosen) {
  namespace group = adapter::outboundgroup;
  if (chosen.empty()) return;
  auto table = tunnel::Default()->ProxyTable();
  if (!table) return;
  for (const auto& [name, member] : chosen) {
    auto it = table->proxies.find(name);
    if (it == table->proxies.end() || !it->second) continue;
    auto adapter = it->second->Adapter();
    auto g = std::dynamic_pointer_cast<group::ProxyGroup>(adapter);
    auto selectable = std::dynamic_pointer_cast<group::SelectAble>(adapter);
    if (!g || !selectable) continue;
    bool present = false;
    // The new configuration may have dropped the member from this group, so its name is looked up
    // before it is forced.
    for (const auto& p : g->Proxies()) present = present || (p && p->Name() == member);
    if (!present) continue;
    selectable->ForceSet(member);
    // Written only while the cache file keeps selections (a no-op otherwise).
    (void)component::cachefile::Cache().SetSelected(name, member);
  }
}

// The address is discarded, so a control API that has not come up does not make the start fail.
void WaitController() { (void)hub::route::PlainServerAddress(seconds(5)); }

void ApplyExternalUIFolder() {
  if (!ExternalUIFolder.empty()) hub::route::SetUIPath(constant::Path().Resolve(ExternalUIFolder));
}

}  // namespace detail

// Starts or restarts the core from an already parsed text. The host's settings are laid over raw
// first, then addresses are checked, and only after that is the running core touched. An error
// returned before or during parsing therefore leaves the controller and the tunnel's groups as
// they were.
Result<config::Config> ParseDefaultConfigThenStartWithRaw(config::RawConfig raw,
                                                          bool checkAddresses, bool allowLan,
                                                          bool ipv6, uint32_t mixedPort,
                                                          std::string_view controller) {
  // Runs first because the address check below needs the final mixed port.
  ApplyMixedPort(raw, mixedPort);
  if (!SecretOverride.empty()) raw.Secret = SecretOverride;
  ClearExternalUI(raw);
  raw.Profile.StoreSelected = true;
  IPv6Enabled = ipv6;
  raw.IPv6 = ipv6;
  // The argument replaces the text's controller even when it is empty. With checkAddresses set, an
  // empty one then leads to a free loopback port.
  raw.ExternalController = std::string(controller);
  if (checkAddresses) {
    if (!ControllerUsable(controller)) {
      auto port = PickFreePort();
      if (!port.ok()) return port.error();
      raw.ExternalController = Format("127.0.0.1:%d", *port);
    }
    // The allowLan argument counts only when addresses are checked; otherwise the value in the
    // text stands.
    raw.AllowLan = allowLan;
    // Builds the address from the bind address and LAN setting, so that the test below uses the
    // host this configuration asks for.
    const std::string listen =
        listener::GenAddr(raw.BindAddress, static_cast<int>(raw.MixedPort), raw.AllowLan);
    auto split = net::SplitHostPort(listen);
    if (!HeldByOwnListener(raw.MixedPort) &&
        !CheckListenAvailable(split.ok() ? std::string_view(split->first) : std::string_view(),
                              static_cast<int>(raw.MixedPort))) {
      // If no free port can be found, the requested one stays and the start goes on, whereas the
      // same failure for the controller above ends it.
      if (auto port = PickFreePort(); port.ok()) raw.MixedPort = *port;
    }
  }
  if (TunWanted) {
    ApplyTunConfig(raw);
    if (Error e = ApplyTunRouteExclusions(raw)) return e;
  }
  AppendSuperRules(raw);

  // Geo rules of the first configuration fetch a missing database while it is read, before
  // any tunnel exists: downloads then go direct.
  component::http::Install();
  auto cfg = [&]() -> Result<config::Config> {
    // One lock covers parsing, the switch and the restored choices, so another holder of this
    // mutex cannot come in between.
    std::lock_guard lock(config::ConfigMutex());
    auto parsed = config::ParseRawConfig(std::move(raw));
    if (!parsed.ok()) return parsed.error();
    // A restart or resume keeps what the user chose in the running core's groups: the cache
    // file may lack a choice made while it did not keep selections.
    const detail::Selections chosen = detail::CurrentSelections();
    // The order matters: choices are read above while the old groups still exist, ApplyConfig
    // brings in the new ones, and RestoreSelections then looks them up by name.
    detail::RecreateController(*parsed);
    hub::executor::ApplyConfig(*parsed, true);
    detail::RestoreSelections(chosen);
    return parsed;
  }();
  if (!cfg.ok()) return cfg.error();
  // Waiting happens after the lock is released, so it does not hold up others who need the
  // configuration mutex.
  detail::WaitController();
  detail::ApplyExternalUIFolder();
  return cfg;
}

Result<config::Config> ParseDefaultConfigThenStart(std::string_view config, bool checkAddresses,
                                                   bool allowLan, bool ipv6, uint32_t mixedPort,
                                                   std::string_view controller) {
  auto raw = ParseRawConfigContent(config);
  if (!raw.ok()) return raw.error();
  return ParseDefaultConfigThenStartWithRaw(std::move(*raw), checkAddresses, allowLan, ipv6,
                                            mixedPort, controller);
}

std::string RunWithConfigData(std::string_view config, bool checkAddresses, bool allowLan,
                              bool ipv6, uint32_t mixedPort, std::string_view controller) {
  auto cfg =
      ParseDefaultConfigThenStart(config, checkAddresses, allowLan, ipv6, mixedPort, controller);
  // Callers tell success by comparing with kSuccess; any other text is the error message. The
  // parsed configuration itself is dropped here.
  return cfg.ok() ? std::string(kSuccess) : cfg.error().Text();
}

}  // namespace torvane::host
