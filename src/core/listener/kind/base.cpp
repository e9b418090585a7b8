/*
 * Implements the shared part of the configurable inbound kinds. Base::New checks the listen IP and
 * the port list and keeps them parsed; Addresses later expands them into one bindable text per
 * port, and RawAddress joins those for display.
 */
#include "core/listener/kind/base.h"

#include "core/common/auth/auth.h"
#include "core/common/encoding/yaml/json.h"

#include <nlohmann/json.hpp>

namespace torvane::listener::kind {

const structure::Decoder& InboundDecoder() {
  static const structure::Decoder d({"inbound", true, structure::DashKeyRewriter});
  return d;
}

adapter::inbound::Additions BaseOption::Additions() const {
  return {adapter::inbound::WithInName(NameStr), adapter::inbound::WithSpecialRules(SpecialRules),
          adapter::inbound::WithSpecialProxy(SpecialProxy)};
}

authstore::AuthStorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return authstore::Default();
  if (users->empty()) return authstore::Nil();
  std::vector<torvane::auth::AuthUser> list;
  for (const AuthUser& u : *users) list.push_back({u.Username, u.Password});
  return authstore::NewAuthStore(torvane::auth::NewAuthenticator(list));
}

std::string SerialiseNode(const yaml::Node& n) { return yaml::ToJson(n).dump(); }

Result<Base> Base::New(BaseOption& opts) {
  if (opts.Listen.empty()) opts.Listen = "0.0.0.0";
  auto ip = net::IP::Parse(opts.Listen);
  if (!ip.ok()) return ip.error();
  auto ports = utils::NewUnsignedRanges<uint16_t>(opts.Port);
  if (!ports.ok()) return ports.error();
  Base b;
  b.config_ = &opts;
  b.name_ = opts.NameStr;
  b.listen_ = *ip;
  b.ports_ = *ports;
  return b;
}

std::vector<std::string> Base::Addresses() const {
  std::string host = listen_.String();
  auto one = [&](uint16_t p) { return net::JoinHostPort(host, std::to_string(p)); };
  std::vector<std::string> out;
  // Port 0 asks the system for a free port.
  if (ports_.empty()) {
    out.push_back(one(0));
    return out;
  }
  ports_.Range([&](uint16_t p) {
    out.push_back(one(p));
    return true;
  });
  return out;
}

std::string Base::RawAddress() const {
  std::string out;
  for (const std::string& a : Addresses()) {
    if (!out.empty()) out += ',';
    out += a;
  }
  return out;
}

}  // namespace torvane::listener::kind
