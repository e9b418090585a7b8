// Operations on a running core: re-apply, TUN switch, suspend, resume, super rules, verify and
// close-all.
#include <mutex>

#include "core/component/cachefile/cachefile.h"
#include "core/dns/enhancer.h"
#include "core/httpclient/http.h"
#include "core/hub/executor/executor.h"
#include "core/hub/executor/held.h"
#include "core/hub/route/server.h"
#include "core/listener/listener.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"
#include "host/glue.h"
#include "host/glue_internal.h"

namespace torvane::host {

namespace {

// Turns an Error into the text convention of these calls: kSuccess when there is none, otherwise
// the message itself.
std::string TextOf(const Error& e) { return e ? e.Text() : std::string(kSuccess); }

}  // namespace

// Reads the listener's own configuration, not TunWanted, which only records what was asked for.
bool CurrentTunEnabled() { return listener::GetTunConf().Raw.Enable; }

std::string TorvaneUpdateConfigData(std::string_view text) {
  auto raw = ParseRawConfigContent(text);
  if (!raw.ok()) return raw.error().Text();
  // The super rules are kept outside the configuration text, so they have to be added on each
  // parse, and before raw is moved into ParseRawConfig.
  raw->SuperRules.insert(raw->SuperRules.end(), SuperRuleList.begin(), SuperRuleList.end());
  // Held from parsing until the selections are back, so another holder of this mutex cannot apply
  // a configuration in between.
  std::lock_guard lock(config::ConfigMutex());
  auto cfg = config::ParseRawConfig(std::move(*raw));
  if (!cfg.ok()) return cfg.error().Text();
  cfg->General->IPv6 = IPv6Enabled;
  cfg->Controller->ExternalUI.clear();
  cfg->Controller->ExternalUIURL.clear();
  cfg->Controller->ExternalUIName.clear();
  // Must be read before ApplyConfig puts the new configuration in place; afterwards the choices
  // made on the running one are put back.
  const detail::Selections chosen = detail::CurrentSelections();
  hub::executor::ApplyConfig(*cfg, false);
  detail::RestoreSelections(chosen);
  detail::ApplyExternalUIFolder();
  return std::string(kSuccess);
}

std::string TorvaneSetTunEnabledWithConfigData(std::string_view text, bool enable,
                                               std::string_view controller) {
  TunWanted = enable;
  auto raw = ParseRawConfigContent(text);
  if (!raw.ok()) return raw.error().Text();
  // An empty override leaves the secret from the text in force.
  if (!SecretOverride.empty()) raw->Secret = SecretOverride;
  // Selections stay kept: a choice made while TUN runs must reach the cache file too, or the
  // next launch would bring back an older one.
  raw->Profile.StoreSelected = true;
  raw->IPv6 = IPv6Enabled;
  raw->ExternalUI.clear();
  raw->ExternalUIURL.clear();
  raw->ExternalUIName.clear();
  raw->ExternalController = std::string(controller);
  if (TunWanted) {
    ApplyTunConfig(*raw);
    // A failure here returns before anything is applied, so the running core keeps its present
    // configuration.
    if (Error e = ApplyTunRouteExclusions(*raw)) return e.Text();
  } else {
    raw->Tun.Enable = false;
  }
  raw->SuperRules.insert(raw->SuperRules.end(), SuperRuleList.begin(), SuperRuleList.end());
  {
    // The enclosing block ends the lock before WaitController, so others can take the mutex while
    // this call waits for the controller.
    std::lock_guard lock(config::ConfigMutex());
    auto cfg = config::ParseRawConfig(std::move(*raw));
    if (!cfg.ok()) return cfg.error().Text();
    const detail::Selections chosen = detail::CurrentSelections();
    detail::RecreateController(*cfg);
    hub::executor::ApplyConfig(*cfg, false);
    detail::RestoreSelections(chosen);
  }
  detail::WaitController();
  // ApplyConfig's outcome is not looked at here, so success is judged by the listener's state. If
  // TUN was asked for but is not enabled, TunWanted goes back to false and kTunFailedText is
  // returned, while the rest of the new configuration stays applied.
  if (enable && !CurrentTunEnabled()) {
    TunWanted = false;
    return std::string(kTunFailedText);
  }
  return std::string(kSuccess);
}

// Uses the current configuration's text; if that cannot be read, the call ends before TunWanted is
// touched.
std::string TorvaneSetTunEnabled(bool enable, std::string_view controller) {
  auto text = ReadCurrentConfigContent();
  if (!text.ok()) return text.error().Text();
  return TorvaneSetTunEnabledWithConfigData(*text, enable, controller);
}

// The order matters: the inbound listeners and the controller are dealt with first, then the
// fake-IP state is stored, and the cache file is closed last because that state is written to it.
void TorvaneSuspendCore() {
  constant::TunnelPtr tunnel = tunnel::Default();
  listener::ReCreateHTTP(0, tunnel);
  listener::ReCreateSocks(0, tunnel);
  listener::ReCreateMixed(0, tunnel);
  listener::ReCreateRedir(0, tunnel);
  listener::ReCreateTProxy(0, tunnel);
  hub::route::ReCreateServer(hub::route::Config{});
  (void)hub::route::PlainServerAddress(seconds(5));  // returns once the server has stopped
  auto& cache = component::cachefile::Cache();       // opened here if nothing opened it before
  // The fake-IP pools save their position while the file is still open.
  if (dns::EnhancerPtr e = dns::CurrentEnhancer()) e->StoreFakePoolState();
  // HasDB is asked first because the cache object can exist without an open database.
  if (cache.HasDB()) (void)cache.Close();
}

void TorvaneReopenCacheDB() {
  // Reopens "cache.db" (lock wait 1 s) only when it has no database; a failure leaves it closed.
  (void)component::cachefile::Cache().Reopen();
}

// Counterpart of TorvaneSuspendCore: the cache file closed there is reopened before the core
// starts, so that the start can use it.
std::string TorvaneResumeCoreWithConfigData(std::string_view text) {
  TorvaneReopenCacheDB();
  auto cfg = ParseDefaultConfigThenStart(text, false, false, IPv6Enabled, 0, "");
  return cfg.ok() ? std::string(kSuccess) : cfg.error().Text();
}

std::string TorvaneResumeCore() {
  auto text = ReadCurrentConfigContent();
  if (!text.ok()) return text.error().Text();
  return TorvaneResumeCoreWithConfigData(*text);
}

// Swaps only the super rules of the running tunnel: the ordinary rules, sub-rules and rule
// providers are handed back unchanged. The list is also kept in SuperRuleList, from which later
// configuration parses add it.
Error TorvaneSetSuperRules(const std::vector<std::string>& rules) {
  SuperRuleList = rules;
  std::lock_guard lock(config::ConfigMutex());
  const auto& tunnel = tunnel::Default();
  auto proxies = tunnel->ProxyTable();
  auto current = tunnel->Rules();
  // Parsing needs the live proxies and providers, since a rule may name either of them; both
  // tables are filled from what the tunnel holds now.
  config::RuleProviderTable ruleProviders(current->ruleProviders.begin(),
                                          current->ruleProviders.end());
  config::ProxyTable proxyTable(proxies->proxies.begin(), proxies->proxies.end());
  auto parsed =
      config::ParseRules(rules, proxyTable, ruleProviders, current->subRules, "super-rules");
  // Returning here leaves the tunnel with the rules it already had, since UpdateRules has not run
  // yet.
  if (!parsed.ok()) return parsed.error();
  tunnel->UpdateRules(std::move(*parsed), current->rules, current->subRules,
                      current->ruleProviders);
  return {};
}

// Parses the text together with the current super rules, as an update would, but applies nothing;
// the parsed result is dropped and only its error text is returned.
std::string VerifyTorvaneConfig(std::string_view text) {
  auto raw = config::UnmarshalRawConfig(text);
  if (!raw.ok()) return raw.error().Text();
  raw->SuperRules.insert(raw->SuperRules.end(), SuperRuleList.begin(), SuperRuleList.end());
  // Geo rules fetch a missing database while the configuration is read.
  component::http::Install();
  return TextOf(config::ParseRawConfig(std::move(*raw)).error());
}

void TorvaneCloseAllConnections() { tunnel::statistic::DefaultManager().CloseAll(); }

}  // namespace torvane::host
