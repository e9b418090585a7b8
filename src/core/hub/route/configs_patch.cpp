/*
 * Turns the JSON body of a configuration patch into typed optional fields without touching the
 * running core. Small readers each handle one JSON type and share a rule: a missing or null key
 * leaves its field unset, a wrong type is an error naming the key. The "tun" and "tuic-server"
 * objects are instead merged over the settings the caller passes in, giving complete records.
 * DecodeConfigPatch runs all of this in turn and stops at the first error, so the caller gets a
 * whole patch or none.
 */
#include "core/hub/route/configs_patch.h"

#include <set>

#include "core/common/encoding/format.h"
#include "core/common/encoding/json.h"
#include "core/common/encoding/structure/unmarshal.h"
#include "core/common/encoding/yaml/json.h"
#include "core/common/net/hostname.h"
#include "core/config/raw_config.h"

namespace torvane::hub::route {

namespace {

using structure::Kind;

Error BadValue(std::string_view key) { return Errorf("invalid value of %q", key); }

// The value of a present, non-null key; nullptr otherwise.
const Json* Present(const Json& obj, std::string_view key) {
  // Treating null like a missing key lets a client send null for "leave this alone".
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error ReadInt(const Json& obj, std::string_view key, std::optional<int64_t>& out) {
  const Json* v = Present(obj, key);
  if (!v) return {};
  // Values above INT64_MAX are stored as unsigned and would turn negative in the conversion below,
  // so 9223372036854775808 is refused. So is 80.0, which JSON parsing keeps as a floating-point
  // number.
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX))
    return BadValue(key);
  out = v->get<int64_t>();
  return {};
}

Error ReadBool(const Json& obj, std::string_view key, std::optional<bool>& out) {
  const Json* v = Present(obj, key);
  if (!v) return {};
  // No conversion is tried: 1 and "true" are both refused.
  if (!v->is_boolean()) return BadValue(key);
  out = v->get<bool>();
  return {};
}

Error ReadText(const Json& obj, std::string_view key, std::optional<std::string>& out) {
  const Json* v = Present(obj, key);
  if (!v) return {};
  if (!v->is_string()) return BadValue(key);
  // An empty string still counts as given, so it sets the field and does not read as absent.
  out = v->get<std::string>();
  return {};
}

Error ReadPrefixes(const Json& obj, std::string_view key,
                   std::optional<std::vector<net::Prefix>>& out) {
  const Json* v = Present(obj, key);
  if (!v) return {};
  if (!v->is_array()) return BadValue(key);
  // Collected aside and moved out only once each item has parsed, so one bad prefix leaves out
  // unset. An empty array gives a set but empty list, which differs from a missing key: the caller
  // then applies the empty list.
  std::vector<net::Prefix> list;
  for (const Json& item : *v) {
    if (!item.is_string()) return BadValue(key);
    auto p = net::Prefix::Parse(item.get<std::string>());
    if (!p.ok()) return BadValue(key);
    list.push_back(*p);
  }
  out = std::move(list);
  return {};
}

// A text read by an enumeration's own parser (which ignores case).
template <typename T, typename Parse>
Error ReadEnum(const Json& obj, std::string_view key, std::optional<T>& out, Parse parse) {
  // Reads the text through ReadText first, so absence and wrong types follow the same rule as
  // plain strings.
  std::optional<std::string> text;
  if (Error e = ReadText(obj, key, text)) return e;
  if (!text) return {};
  T value;
  // The parser's result counts as true on failure; value is read only after it has succeeded.
  if (parse(value, *text)) return BadValue(key);
  out = value;
  return {};
}

// The JSON type a field of the typed record takes; the typed reader then converts and checks
// ranges and the texts of self-reading types.
bool JsonFits(const Json& v, const structure::TypeOps& ops) {
  switch (ops.kind) {
    case Kind::Bool: return v.is_boolean();
    case Kind::Int:
    case Kind::Uint: return v.is_number_integer();
    case Kind::Float: return v.is_number();
    case Kind::String:
    case Kind::Text: return v.is_string();
    case Kind::List:
      // Null is accepted as "absent" for a whole key, but inside a list or map it has no such
      // meaning and is refused.
      if (!v.is_array()) return false;
      for (const Json& item : v)
        if (item.is_null() || !JsonFits(item, *ops.element())) return false;
      return true;
    case Kind::Map:
      if (!v.is_object()) return false;
      for (const auto& [k, item] : v.items())
        if (item.is_null() || !JsonFits(item, *ops.element())) return false;
      return true;
    // Kinds not named above pass here and are left to the typed reader.
    default: return true;
  }
}

std::string_view KeyOf(const structure::FieldDesc& f) {
  std::string_view tag = f.Tag("yaml");
  // A tag may carry options after a comma: "mtu,omitempty" gives "mtu". Without a comma, find
  // returns npos and the whole tag is kept.
  return tag.substr(0, tag.find(','));
}

// The TUN settings the body may change; the others ("inet4-address", the source and destination
// port exclusions, "disable-icmp-forwarding") keep their values.
const std::set<std::string, std::less<>>& TunSchemaKeys() {
  // The transparent comparator lets count take the string_view from KeyOf without building a
  // string.
  static const std::set<std::string, std::less<>> keys{"enable",
                                                       "device",
                                                       "stack",
                                                       "dns-hijack",
                                                       "auto-route",
                                                       "auto-detect-interface",
                                                       "mtu",
                                                       "gso",
                                                       "gso-max-size",
                                                       "inet6-address",
                                                       "iproute2-table-index",
                                                       "iproute2-rule-index",
                                                       "auto-redirect",
                                                       "auto-redirect-input-mark",
                                                       "auto-redirect-output-mark",
                                                       "auto-redirect-iproute2-fallback-rule-index",
                                                       "loopback-address",
                                                       "strict-route",
                                                       "route-address",
                                                       "route-address-set",
                                                       "route-exclude-address",
                                                       "route-exclude-address-set",
                                                       "include-interface",
                                                       "exclude-interface",
                                                       "include-uid",
                                                       "include-uid-range",
                                                       "exclude-uid",
                                                       "exclude-uid-range",
                                                       "include-android-user",
                                                       "include-package",
                                                       "exclude-package",
                                                       "include-mac-address",
                                                       "exclude-mac-address",
                                                       "endpoint-independent-nat",
                                                       "udp-timeout",
                                                       "file-descriptor",
                                                       "inet4-route-address",
                                                       "inet6-route-address",
                                                       "inet4-route-exclude-address",
                                                       "inet6-route-exclude-address",
                                                       "recvmsgx",
                                                       "sendmsgx"};
  return keys;
}

// Copies the permitted keys into an overlay and reads that over base.Raw. base is this function's
// own copy, so a failure part way does not reach the caller's settings. For example {"mtu": 1400}
// becomes an overlay of mtu 1400 and enable false, and the other settings stay as base had them.
Result<config::TunRecord> MergeTun(const Json& tun, config::TunRecord base) {
  if (!tun.is_object()) return BadValue("tun");
  Json overlay = Json::object();
  for (const structure::FieldDesc& f : config::RawTun::Fields().fields) {
    std::string_view key = KeyOf(f);
    // Walks the record's fields, not the body's keys, so keys that are unknown or not permitted
    // are passed over without an error.
    if (!TunSchemaKeys().count(key)) continue;
    const Json* v = Present(tun, key);
    if (!v) continue;
    // The prefix tells a bad sub-key apart from a top-level one, as in "tun.mtu".
    if (!JsonFits(*v, *f.ops())) return BadValue(Format("tun.%s", key));
    overlay[std::string(key)] = *v;
  }
  // "enable" is not optional: a "tun" object without it switches TUN off.
  if (!overlay.contains("enable")) overlay["enable"] = false;
  // Converts the overlay to the form the typed reader takes; range errors and malformed texts come
  // out here, after the type check has passed.
  if (Error e = structure::Unmarshal(yaml::FromJson(overlay), base.Raw)) return e;
  return base;
}

// Overwrites the given keys in its own copy of the current settings and returns the full record.
// The three lambdas wrap the readers so that a missing key keeps the value from base.
Result<config::TuicServer> MergeTuic(const Json& tuic, config::TuicServer base) {
  if (!tuic.is_object()) return BadValue("tuic-server");
  auto text = [&](std::string_view key, std::string& field) -> Error {
    std::optional<std::string> v;
    if (Error e = ReadText(tuic, key, v)) return e;
    if (v) field = std::move(*v);
    return {};
  };
  auto number = [&](std::string_view key, int64_t& field) -> Error {
    std::optional<int64_t> v;
    if (Error e = ReadInt(tuic, key, v)) return e;
    if (v) field = *v;
    return {};
  };
  // Replaces the whole list and never appends: ["b"] over a stored ["a"] gives ["b"], and []
  // empties it.
  auto texts = [&](std::string_view key, std::vector<std::string>& field) -> Error {
    const Json* v = Present(tuic, key);
    if (!v) return {};
    if (!v->is_array()) return BadValue(key);
    std::vector<std::string> list;
    for (const Json& item : *v) {
      if (!item.is_string()) return BadValue(key);
      list.push_back(item.get<std::string>());
    }
    field = std::move(list);
    return {};
  };
  std::optional<bool> enable;
  if (Error e = ReadBool(tuic, "enable", enable)) return e;
  // Unlike the other keys, a missing "enable" does not keep the old value: any "tuic-server"
  // object without it switches the server off.
  base.Enable = enable.value_or(false);
  if (Error e = text("listen", base.Listen)) return e;
  if (Error e = texts("token", base.Token)) return e;
  if (const Json* users = Present(tuic, "users")) {
    if (!users->is_object()) return BadValue("users");
    // Built anew and not merged into base.Users, so users the body does not name are dropped.
    std::map<std::string, std::string> m;
    for (const auto& [name, pass] : users->items()) {
      if (!pass.is_string()) return BadValue("users");
      m[name] = pass.get<std::string>();
    }
    base.Users = std::move(m);
  }
  if (Error e = text("certificate", base.Certificate)) return e;
  if (Error e = text("private-key", base.PrivateKey)) return e;
  if (Error e = text("congestion-controller", base.CongestionController)) return e;
  if (Error e = number("max-idle-time", base.MaxIdleTime)) return e;
  if (Error e = number("authentication-timeout", base.AuthenticationTimeout)) return e;
  if (Error e = texts("alpn", base.ALPN)) return e;
  if (Error e = number("max-udp-relay-packet-size", base.MaxUdpRelayPacketSize)) return e;
  if (Error e = number("cwnd", base.CWND)) return e;
  if (Error e = text("bbr-profile", base.BBRProfile)) return e;
  return base;
}

}  // namespace

// Decodes the body into a patch in which only the given keys are set, apart from "tun" and
// "tuic-server", which are complete once given. Keys it does not look up are ignored.
Result<ConfigPatch> DecodeConfigPatch(std::string_view body, const config::TunRecord& tun_base,
                                      const config::TuicServer& tuic_base) {
  auto doc = ParseJson(body);
  if (!doc.ok()) return doc.error();
  const Json& j = *doc;
  if (!j.is_object()) return Error::New("body is not a JSON object");
  ConfigPatch p;
  // Each pair is copied, but it holds a pointer into p, so reading through field fills the patch
  // itself.
  for (auto [key, field] : {std::pair{"port", &p.Port},
                            {"socks-port", &p.SocksPort},
                            {"redir-port", &p.RedirPort},
                            {"tproxy-port", &p.TProxyPort},
                            {"mixed-port", &p.MixedPort}}) {
    if (Error e = ReadInt(j, key, *field)) return e;
    // 0 closes the listener; a value outside 0-65535 would lose it.
    if (*field && !net::IsValidPort(**field, true)) return BadValue(key);
  }
  // A null "tun" counts as absent and leaves TUN as it is, whereas an empty object goes through
  // MergeTun and switches it off.
  if (const Json* tun = Present(j, "tun")) {
    auto merged = MergeTun(*tun, tun_base);
    if (!merged.ok()) return merged.error();
    p.Tun = std::move(*merged);
  }
  if (const Json* tuic = Present(j, "tuic-server")) {
    auto merged = MergeTuic(*tuic, tuic_base);
    if (!merged.ok()) return merged.error();
    p.Tuic = std::move(*merged);
  }
  // Takes the two tunnel keys below: they must still be strings or null, but their values go
  // nowhere.
  std::optional<std::string> ignored;
  for (auto [key, field] : {std::pair{"ss-config", &p.ShadowSocksConfig},
                            {"vmess-config", &p.VmessConfig},
                            {"tcptun-config", &ignored},
                            {"udptun-config", &ignored},
                            {"bind-address", &p.BindAddress},
                            {"interface-name", &p.Interface}}) {
    if (Error e = ReadText(j, key, *field)) return e;
  }
  for (auto [key, field] : {std::pair{"allow-lan", &p.AllowLan},
                            {"ipv6", &p.IPv6},
                            {"sniffing", &p.Sniffing},
                            {"tcp-concurrent", &p.TCPConcurrent}}) {
    if (Error e = ReadBool(j, key, *field)) return e;
  }
  for (auto [key, field] : {std::pair{"skip-auth-prefixes", &p.SkipAuthPrefixes},
                            {"lan-allowed-ips", &p.LanAllowedIPs},
                            {"lan-disallowed-ips", &p.LanDisAllowedIPs}}) {
    if (Error e = ReadPrefixes(j, key, *field)) return e;
  }
  // The lambdas give the enumerations' differently named parsers the one shape ReadEnum calls: a
  // target, a text, and a result that is true on failure.
  if (Error e = ReadEnum(j, "mode", p.Mode, [](tunnel::TunnelMode& m, const std::string& t) {
        return m.UnmarshalText(t);
      }))
    return e;
  if (Error e = ReadEnum(j, "log-level", p.LogLevel,
                         [](log::LogLevel& l, const std::string& t) { return l.UnmarshalText(t); }))
    return e;
  if (Error e =
          ReadEnum(j, "find-process-mode", p.FindProcessMode,
                   [](process::FindProcessMode& m, const std::string& t) { return m.Set(t); }))
    return e;
  return p;
}

}  // namespace torvane::hub::route
