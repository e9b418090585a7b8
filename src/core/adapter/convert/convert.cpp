/*
 * Turns a subscription of share links into a list of YAML mappings for proxies. ConvertsV2Ray
 * removes a base64 wrapping if there is one and hands the text to a Converter line by line; Line
 * picks a method by the scheme, and that method parses the link and appends its mapping to the
 * output. A line that can't be read is dropped without stopping the rest, so the conversion fails
 * only when nothing was produced. The names seen so far are kept in the Converter for the whole
 * subscription, which makes the numbering of repeated names depend on the order of the lines. The
 * user agents and host names made here draw from a random generator of the calling thread.
 */
#include "core/adapter/convert/convert.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <random>

#include "core/adapter/convert/base64.h"
#include "core/adapter/convert/url.h"
#include "core/common/encoding/format.h"
#include "core/common/utils/uuid.h"
#include "core/log/log.h"
#include "core/transport/shadowsocks/core.h"
#include "core/transport/shadowsocks/ss2022.h"

namespace torvane::convert {

namespace {

using Node = yaml::Node;

Node S(std::string v) { return Node::String(std::move(v)); }
Node B(bool v) { return Node::Bool(v); }
Node I(int64_t v) { return Node::Int(v); }
Node List(std::vector<std::string> items) {
  std::vector<Node> nodes;
  for (auto& s : items) nodes.push_back(S(std::move(s)));
  return Node::Sequence(std::move(nodes));
}

// Empty items are kept: "h2,,h3" gives three items, and an empty text gives a list with one empty
// item, not an empty list.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const size_t c = s.find(',');
    out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) return out;
    s.remove_prefix(c + 1);
  }
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text pass through
// untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The boolean forms links use: 1, t, T, true, True, TRUE.
bool ParseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "True" || s == "TRUE";
}

// The whole text must be a decimal number that fits 64 bits. from_chars accepts a minus but no
// plus, so a leading plus is dropped first: "+5" gives 5, while "", "+" and "5x" give nothing.
std::optional<int64_t> Atoi(std::string_view s) {
  if (s.size() > 1 && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A generator per thread, seeded at its first use there, so drawing needs no lock.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}
// Gives an index from 0 to n - 1. n must not be 0, because n - 1 would wrap around to the largest
// size_t.
size_t Draw(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(Rng()); }

// Our own table of Chrome-family user agents: five platforms by fifty browser builds.
const std::vector<std::string>& UserAgents() {
  // Built once at the first call and then shared; the initialisation of a local static is
  // thread-safe. The major version runs from 65 to 114, and the other numbers grow with it: v = 2
  // gives "Chrome/67.0.3399.106".
  static const std::vector<std::string> table = [] {
    const char* platforms[] = {
        "Windows NT 10.0; Win64; x64", "Macintosh; Intel Mac OS X 10_15_7", "X11; Linux x86_64",
        "Linux; Android 13; Pixel 7",  "Linux; Android 12; SM-G991B",
    };
    std::vector<std::string> out;
    for (const char* p : platforms) {
      const bool mobile = std::string_view(p).find("Android") != std::string_view::npos;
      for (int v = 0; v < 50; ++v) {
        const int major = 65 + v;
        out.push_back(
            Format("Mozilla/5.0 (%s) AppleWebKit/537.36 (KHTML, like Gecko) "
                   "Chrome/%d.0.%d.%d %sSafari/537.36",
                   p, major, 3325 + v * 37, 100 + v * 3, mobile ? "Mobile " : ""));
      }
    }
    return out;
  }();
  return table;
}

constexpr std::string_view kHostSuffixes[] = {
    ".cloudfront.net", ".akamaized.net",  ".azureedge.net", ".fastly.net",      ".cdn77.org",
    ".b-cdn.net",      ".edgekey.net",    ".edgesuite.net", ".llnwd.net",       ".cloudflare.net",
    ".gcdn.co",        ".kxcdn.com",      ".footprint.net", ".hwcdn.net",       ".alicdn.com",
    ".myqcloud.com",   ".cdnetworks.net", ".azurefd.net",   ".edgecastcdn.net", ".stackpathdns.com",
};

// The line as a log may show it: scheme, host, port and remarks, no user info or query.
std::string RedactLink(const URL& u) {
  std::string out = u.scheme + "://" + u.host;
  if (u.has_fragment) out += "#" + u.fragment;
  return out;
}

// Tries to build the cipher with this password and keeps nothing but whether that worked. Methods
// of the 2022 family have a constructor of their own and must be told apart first. Shadowsocks()
// uses the answer to decide whether it read the user info in the right base64 form.
bool ValidShadowsocks(const std::string& method, const std::string& password) {
  if (transport::shadowsocks::ss2022::IsMethod(method))
    return transport::shadowsocks::ss2022::New(method, password).ok();
  return transport::shadowsocks::core::PickCipher(method, {}, password).ok();
}

// Cuts at the first colon, so a password may hold colons itself: "aes-128-gcm:a:b" gives
// "aes-128-gcm" and "a:b". Without a colon the whole text is the first part and the second is
// empty.
std::pair<std::string, std::string> CutColon(const std::string& s) {
  const size_t c = s.find(':');
  if (c == std::string::npos) return {s, ""};
  return {s.substr(0, c), s.substr(c + 1)};
}

// Copies a JSON value into a YAML node of the same kind, going down into arrays and objects, so
// the depth of the recursion is the nesting of the input. Whatever has no case of its own becomes
// null.
Node FromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return S(j.get<std::string>());
    case Json::value_t::boolean: return B(j.get<bool>());
    case Json::value_t::number_integer: return I(j.get<int64_t>());
    // The JSON library stores a parsed non-negative integer as unsigned. Those that fit a signed
    // 64-bit number become plain integers like the negative ones, and just the larger ones stay
    // unsigned.
    case Json::value_t::number_unsigned:
      return j.get<uint64_t>() > uint64_t(INT64_MAX) ? Node::Uint(j.get<uint64_t>())
                                                     : I(j.get<int64_t>());
    case Json::value_t::number_float: return Node::Float(j.get<double>());
    case Json::value_t::array: {
      std::vector<Node> items;
      for (const auto& e : j) items.push_back(FromJson(e));
      return Node::Sequence(std::move(items));
    }
    case Json::value_t::object: {
      Node m = Node::Mapping();
      for (const auto& [k, v] : j.items()) m.Set(k, FromJson(v));
      return m;
    }
    default: return Node::Null();
  }
}

// The pointer leads into obj and is valid only as long as obj is. A value that isn't an object
// gives nullptr, the same as a missing key, so callers can ask without checking the kind first; a
// key whose value is JSON null still gives a pointer.
const Json* Entry(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}
// A missing key, a value of another type and an empty string all count as absent, which lets
// callers leave the option out of the result.
std::optional<std::string> NonEmptyString(const Json& obj, std::string_view key) {
  const Json* e = Entry(obj, key);
  if (e == nullptr || !e->is_string() || e->get<std::string>().empty()) return std::nullopt;
  return e->get<std::string>();
}
// Reads through double, so a fraction is cut towards zero (7.9 gives 7, -7.9 gives -7) and an
// integer beyond 2^53 may lose its last digits.
std::optional<int64_t> Number(const Json& obj, std::string_view key) {
  const Json* e = Entry(obj, key);
  if (e == nullptr || !e->is_number()) return std::nullopt;
  const double d = e->get<double>();
  // Casting a double that doesn't fit int64_t is undefined behaviour. 9.2e18 lies just below the
  // limit of about 9.223e18, so what passes here can be cast.
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
  return static_cast<int64_t>(std::trunc(d));
}

// The options in the table may come as a number or as text, and both are stored as text: 16
// becomes "16", and a range such as "16-32" stays as written. The result is empty when nothing
// usable was found, and callers then leave the whole block out.
Node ReuseSettings(const Json& m) {
  Node out = Node::Mapping();
  const std::pair<const char*, const char*> texts[] = {
      {"maxConnections", "max-connections"},       {"maxConcurrency", "max-concurrency"},
      {"cMaxReuseTimes", "c-max-reuse-times"},     {"hMaxRequestTimes", "h-max-request-times"},
      {"hMaxReusableSecs", "h-max-reusable-secs"},
  };
  for (const auto& [from, to] : texts) {
    if (auto n = Number(m, from)) {
      out.Set(to, S(std::to_string(*n)));
    } else if (auto s = NonEmptyString(m, from)) {
      out.Set(to, S(*s));
    }
  }
  // Unlike the options above, this one is taken as a number only and stays a number.
  if (auto n = Number(m, "hKeepAlivePeriod")) out.Set("h-keep-alive-period", I(*n));
  return out;
}

// Translates the settings of a separate download connection into the option names of the
// configuration. A value is copied when it is there with the expected type; anything else is
// passed over without an error, so an empty mapping tells the caller that nothing was usable.
Node DownloadSettings(const Json& d) {
  Node out = Node::Mapping();
  if (auto s = NonEmptyString(d, "address")) out.Set("server", S(*s));
  if (auto n = Number(d, "port")) out.Set("port", I(*n));
  const Json* sec = Entry(d, "security");
  const std::string security = sec && sec->is_string() ? Lower(sec->get<std::string>()) : "";
  // The TLS settings are read for both kinds of security, the Reality block further down for
  // "reality" only. With any other value no TLS option is written, even if the settings are
  // present.
  if (security == "tls" || security == "reality") {
    out.Set("tls", B(true));
    if (const Json* t = Entry(d, "tlsSettings"); t && t->is_object()) {
      if (auto s = NonEmptyString(*t, "serverName")) out.Set("servername", S(*s));
      if (auto s = NonEmptyString(*t, "fingerprint")) out.Set("client-fingerprint", S(*s));
      if (const Json* a = Entry(*t, "alpn"); a && a->is_array()) {
        std::vector<std::string> alpn;
        for (const auto& e : *a)
          if (e.is_string()) alpn.push_back(e.get<std::string>());
        if (!alpn.empty()) out.Set("alpn", List(std::move(alpn)));
      }
      if (const Json* ai = Entry(*t, "allowInsecure"); ai && ai->is_boolean() && ai->get<bool>())
        out.Set("skip-cert-verify", B(true));
    }
    if (const Json* r = Entry(d, "realitySettings"); security == "reality" && r && r->is_object()) {
      Node reality = Node::Mapping();
      if (auto s = NonEmptyString(*r, "publicKey")) reality.Set("public-key", S(*s));
      if (auto s = NonEmptyString(*r, "shortId")) reality.Set("short-id", S(*s));
      if (reality.size() > 0) out.Set("reality-opts", std::move(reality));
    }
  }
  if (const Json* x = Entry(d, "xhttpSettings"); x && x->is_object()) {
    if (auto s = NonEmptyString(*x, "path")) out.Set("path", S(*s));
    if (auto s = NonEmptyString(*x, "host")) out.Set("host", S(*s));
    if (const Json* h = Entry(*x, "headers"); h && h->is_object() && !h->empty())
      out.Set("headers", FromJson(*h));
    // Here the connection reuse settings sit one level deeper, in "extra", while ParseXHTTPExtra
    // finds its own "xmux" directly in the object it gets.
    if (const Json* e = Entry(*x, "extra"); e && e->is_object()) {
      if (const Json* m = Entry(*e, "xmux"); m && m->is_object() && !m->empty()) {
        Node reuse = ReuseSettings(*m);
        if (reuse.size() > 0) out.Set("reuse-settings", std::move(reuse));
      }
    }
  }
  return out;
}

// The part of a VLESS link, or a VMess link in URL form, that both share.
Error HandleVShareLink(std::map<std::string, int>& names, const URL& u, const std::string& scheme,
                       Node& m) {
  const Query q = u.QueryValues();
  // The name is claimed before the host and port are checked. A link refused below has therefore
  // used it up, and the next link with the same name gets a suffix.
  m.Set("name", S(UniqueName(names, u.fragment)));
  // An error return leaves m partly filled, so the caller has to discard it.
  if (u.Hostname().empty()) return Error::New("url.Hostname() is empty");
  if (u.Port().empty()) return Error::New("url.Port() is empty");
  m.Set("type", S(scheme));
  m.Set("server", S(u.Hostname()));
  m.Set("port", S(u.Port()));
  m.Set("uuid", S(u.user.value_or("")));
  m.Set("udp", B(true));
  const std::string security = Lower(q.Get("security"));
  // The suffix test accepts "xtls" as well as "tls". The client and certificate fingerprints and
  // the ALPN list are read only inside this branch; the server name below is taken whatever the
  // security says.
  if (security.ends_with("tls") || security == "reality") {
    m.Set("tls", B(true));
    const std::string fp = q.Get("fp");
    m.Set("client-fingerprint", S(fp.empty() ? "chrome" : fp));
    if (!q.Get("alpn").empty()) m.Set("alpn", List(SplitComma(q.Get("alpn"))));
    if (!q.Get("pcs").empty()) m.Set("fingerprint", S(q.Get("pcs")));
  }
  if (!q.Get("sni").empty()) m.Set("servername", S(q.Get("sni")));
  // The presence of a public key decides about the Reality options, not the security value. The
  // short id is written even when the link has none, as an empty text.
  if (!q.Get("pbk").empty()) {
    Node reality = Node::Mapping();
    reality.Set("public-key", S(q.Get("pbk")));
    reality.Set("short-id", S(q.Get("sid")));
    m.Set("reality-opts", std::move(reality));
  }
  // "packet" picks packet addressing and "none" picks neither; any other value, and a missing one,
  // turns on xudp.
  const std::string packet = q.Get("packetEncoding");
  if (packet == "packet") {
    m.Set("packet-addr", B(true));
  } else if (packet != "none") {
    m.Set("xudp", B(true));
  }
  // Links and the configuration use "http" differently. TCP with an HTTP header becomes "http"
  // here, while the link's own "http" means HTTP/2 and becomes "h2". The else keeps the first
  // result from being renamed again. As a missing type counts as "tcp", headerType=http alone is
  // enough for "http".
  std::string network = Lower(q.Get("type"));
  if (network.empty()) network = "tcp";
  const std::string header_type = Lower(q.Get("headerType"));
  if (network == "tcp" && header_type == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  m.Set("network", S(network));
  if (network == "h2") {
    Node h2 = Node::Mapping();
    h2.Set("path", S(q.Get("path").empty() ? "/" : q.Get("path")));
    if (!q.Get("host").empty()) h2.Set("host", List({q.Get("host")}));
    m.Set("h2-opts", std::move(h2));
  } else if (network == "grpc") {
    Node grpc = Node::Mapping();
    grpc.Set("grpc-service-name", S(q.Get("serviceName")));
    m.Set("grpc-opts", std::move(grpc));
  } else if (network == "http") {
    Node http = Node::Mapping();
    // The path is a list for "http" but a single text for "h2" above. Both fall back to "/".
    http.Set("path", List({q.Get("path").empty() ? "/" : q.Get("path")}));
    if (!q.Get("method").empty()) http.Set("method", S(q.Get("method")));
    Node headers = Node::Mapping();
    if (!q.Get("host").empty()) headers.Set("Host", List({q.Get("host")}));
    http.Set("headers", std::move(headers));
    m.Set("http-opts", std::move(http));
  } else if (network == "xhttp") {
    Node x = Node::Mapping();
    for (const char* key : {"path", "host", "mode"})
      if (!q.Get(key).empty()) x.Set(key, S(q.Get(key)));
    // The parameter holds a JSON object as text. If it doesn't parse, or is another kind of value,
    // it is ignored and the link is kept with the options read so far.
    if (!q.Get("extra").empty()) {
      auto extra = ParseJson(q.Get("extra"));
      if (extra.ok() && extra->is_object()) ParseXHTTPExtra(*extra, x);
    }
    m.Set("xhttp-opts", std::move(x));
  } else if (network == "ws" || network == "httpupgrade") {
    Node ws = Node::Mapping();
    Node headers = Node::Mapping();
    // The user agent is drawn anew for this link. Host and path are written even when the link
    // lacks them, as empty texts.
    headers.Set("User-Agent", S(RandUserAgent()));
    headers.Set("Host", S(q.Get("host")));
    ws.Set("headers", std::move(headers));
    ws.Set("path", S(q.Get("path")));
    // A value that isn't a number rejects the whole link. For "ws" the number becomes the size of
    // the early data; for "httpupgrade" its presence just switches fast open on, and the size is
    // not used.
    if (const std::string ed = q.Get("ed"); !ed.empty()) {
      auto n = Atoi(ed);
      if (!n)
        return Errorf("bad WebSocket max early data size: %v", Format("invalid syntax: %q", ed));
      if (network == "ws") {
        ws.Set("max-early-data", I(*n));
        ws.Set("early-data-header-name", S("Sec-WebSocket-Protocol"));
      } else {
        ws.Set("v2ray-http-upgrade-fast-open", B(true));
      }
    }
    // Must come after the early data block, so that a header name given in the link replaces the
    // default set there.
    if (!q.Get("eh").empty()) ws.Set("early-data-header-name", S(q.Get("eh")));
    m.Set("ws-opts", std::move(ws));
  }
  return Error();
}

// The state of one conversion; use a fresh one for a subscription, or names and results of the
// previous one carry over. The methods for the schemes share a pattern: parse, return early if
// something essential is missing, fill a mapping and append it to out as the last step. An early
// return therefore leaves no partial entry in out, though its name may already be counted in
// names.
struct Converter {
  std::map<std::string, int> names;
  std::vector<Node> out;

  void Shadowsocks(const std::string& line) {
    auto parsed = ParseURL(line);
    if (!parsed.ok()) return;
    URL u = std::move(*parsed);
    // Read now because u may be replaced below by the decoded inner link, while the remark stands
    // outside the encoded part.
    const std::string name = UniqueName(names, u.fragment);
    // Without a port the host position is taken as base64 of "cipher:password@host:port". The
    // decoded text gets the scheme back in front so that the same URL parser can take it apart.
    if (u.Port().empty()) {
      auto inner = DecodeBase64(u.host, B64::Std, false);
      if (!inner) return;
      auto again = ParseURL("ss://" + *inner);
      if (!again.ok()) return;
      u = std::move(*again);
    }
    std::string cipher;
    std::string password;
    // A password in the URL means that cipher and password were written in plain form, and both
    // are used as they stand. Otherwise the user part is base64 of "cipher:password".
    if (u.password) {
      cipher = u.user.value_or("");
      password = *u.password;
    } else {
      const std::string user = u.user.value_or("");
      // Raw URL-safe is tried first, then padded standard. A text that decodes in neither form, or
      // has no colon after decoding, drops the link.
      auto decoded = DecodeBase64(user, B64::URL, false);
      if (!decoded) decoded = DecodeBase64(user, B64::Std, true);
      const std::string text = decoded.value_or("");
      if (text.find(':') == std::string::npos) return;
      std::tie(cipher, password) = CutColon(text);
      // Decoding can succeed and still give a pair that no cipher accepts. Such a user part is
      // read once more as raw standard base64.
      if (!ValidShadowsocks(cipher, password)) {
        std::tie(cipher, password) = CutColon(DecodeBase64(user, B64::Std, false).value_or(""));
      }
    }
    const Query q = u.QueryValues();
    Node m = Node::Mapping();
    m.Set("name", S(name));
    m.Set("type", S("ss"));
    m.Set("server", S(u.Hostname()));
    m.Set("port", S(u.Port()));
    m.Set("cipher", S(cipher));
    m.Set("password", S(password));
    m.Set("udp", B(true));
    if (q.Get("udp-over-tcp") == "true" || q.Get("uot") == "1") m.Set("udp-over-tcp", B(true));
    const std::string plugin = q.Get("plugin");
    // The plugin comes as "name;key=value;flag". Putting "pluginName=" in front and turning ";"
    // into "&" makes it a query: "obfs-local;obfs=http" is read as pluginName "obfs-local" and
    // obfs "http". A plugin text without any ";" carries no options and is passed over.
    if (plugin.find(';') != std::string::npos) {
      std::string text = plugin;
      for (char& c : text)
        if (c == ';') c = '&';
      const Query pq = Query::Parse("pluginName=" + text);
      const std::string plugin_name = pq.Get("pluginName");
      // Tested before the "obfs" branch. Mode and host fall back to the obfs spelling of the keys
      // when their own are empty.
      if (plugin_name.find("v2ray-plugin") != std::string::npos) {
        Node opts = Node::Mapping();
        opts.Set("mode", S(pq.Get("mode").empty() ? pq.Get("obfs") : pq.Get("mode")));
        opts.Set("host", S(pq.Get("host").empty() ? pq.Get("obfs-host") : pq.Get("host")));
        opts.Set("path", S(pq.Get("path")));
        // The flag stands without a value, which Get could not tell from a missing key, so the raw
        // plugin text is searched instead.
        opts.Set("tls", B(plugin.find("tls") != std::string::npos));
        m.Set("plugin", S("v2ray-plugin"));
        m.Set("plugin-opts", std::move(opts));
      } else if (plugin_name.find("obfs") != std::string::npos) {
        Node opts = Node::Mapping();
        opts.Set("mode", S(pq.Get("obfs")));
        opts.Set("host", S(pq.Get("obfs-host")));
        m.Set("plugin", S("obfs"));
        m.Set("plugin-opts", std::move(opts));
      }
    }
    out.push_back(std::move(m));
  }

  // The whole body is base64 of "server:port:protocol:cipher:obfs:password/?parameters", where the
  // password and the parameters read here are base64 once more. A text such as
  // "host:8388:origin:aes-256-cfb:plain:cHc/?" gives six fields, the last of which decodes to
  // "pw".
  void ShadowsocksR(std::string_view body) {
    auto decoded = TryDecodeBase64(body);
    if (!decoded.ok()) return;
    const std::string& text = *decoded;
    const size_t cut = text.find("/?");
    if (cut == std::string::npos) return;
    std::vector<std::string> fields;
    // A view into the decoded text, cut before "/?" so that the parameters can't add fields. The
    // count must be exactly six; a server with colons of its own, such as an IPv6 address, makes
    // more and drops the link.
    std::string_view head = std::string_view(text).substr(0, cut);
    for (;;) {
      const size_t c = head.find(':');
      fields.emplace_back(head.substr(0, c));
      if (c == std::string_view::npos) break;
      head.remove_prefix(c + 1);
    }
    if (fields.size() != 6) return;
    const std::string password = DecodeBase64(URLSafe(fields[5]), B64::URL, false).value_or("");
    // The values may use either base64 alphabet. Converting them before the query is parsed keeps
    // "+" from being read as a space and lets one URL-safe decode serve both.
    const std::string tail = URLSafe(text.substr(cut + 2));
    if (tail.find(';') != std::string::npos) return;
    const Query q = Query::Parse(tail);
    // A parameter that is missing and one that doesn't decode both give an empty text, so the
    // optional ones below are simply left out.
    auto raw = [&](const char* key) {
      return DecodeBase64(q.Get(key), B64::URL, false).value_or("");
    };
    Node m = Node::Mapping();
    m.Set("name", S(UniqueName(names, raw("remarks"))));
    m.Set("type", S("ssr"));
    m.Set("server", S(fields[0]));
    m.Set("port", S(fields[1]));
    m.Set("cipher", S(fields[3]));
    m.Set("password", S(password));
    m.Set("obfs", S(fields[4]));
    m.Set("protocol", S(fields[2]));
    m.Set("udp", B(true));
    if (auto v = raw("obfsparam"); !v.empty()) m.Set("obfs-param", S(v));
    if (auto v = raw("protoparam"); !v.empty()) m.Set("protocol-param", S(v));
    out.push_back(std::move(m));
  }

  // Handles VLESS links, and VMess links that VMess() found not to be base64. HandleVShareLink
  // fills the common part and what differs between the two is added afterwards.
  void VShare(const std::string& line, const std::string& scheme, bool vless) {
    auto parsed = ParseURL(line);
    if (!parsed.ok()) return;
    URL u = std::move(*parsed);
    if (vless) {
      // Some links carry the part after "://" in base64. An ordinary "host:port" is not changed by
      // this, because the colon is not in the base64 alphabet and the decode fails.
      if (auto host = TryDecodeBase64Bytes(u.host); host.ok()) u.host = *host;
    }
    Node m = Node::Mapping();
    if (Error e = HandleVShareLink(names, u, scheme, m)) {
      // The mapping is dropped here with a warning. The log gets the redacted form, since the line
      // itself contains the user id.
      log::Warnln("error:%s line:%s", e, RedactLink(u));
      return;
    }
    const Query q = u.QueryValues();
    if (vless) {
      if (!q.Get("flow").empty()) m.Set("flow", S(Lower(q.Get("flow"))));
      if (!q.Get("encryption").empty()) m.Set("encryption", S(q.Get("encryption")));
    } else {
      // The URL form read here supplies no alterId, so it is fixed at 0. The cipher starts as
      // "auto" and is replaced if the link names one.
      m.Set("alterId", I(0));
      m.Set("cipher", S("auto"));
      if (!q.Get("encryption").empty()) m.Set("cipher", S(q.Get("encryption")));
    }
    out.push_back(std::move(m));
  }

  // Two forms share this scheme: base64 of a JSON object, and a URL like that of VLESS. A URL
  // contains characters such as ":" and "@" that base64 doesn't allow, so a failed decode sends
  // the whole line to VShare.
  void VMess(const std::string& line, std::string_view body) {
    auto decoded = TryDecodeBase64Bytes(body);
    if (!decoded.ok()) return VShare(line, "vmess", false);
    auto values = ParseJson(*decoded);
    if (!values.ok() || !values->is_object()) return;
    const Json& v = *values;
    const Json* ps = Entry(v, "ps");
    // The name is required: an object without a "ps" string is dropped, though an empty string is
    // accepted.
    if (ps == nullptr || !ps->is_string()) return;
    // Copies the value with the type it has in the JSON, so a port written as 443 stays a number
    // and "443" stays text. A missing key gives an empty text.
    auto get = [&](const char* key) {
      const Json* e = Entry(v, key);
      return e ? FromJson(*e) : S("");
    };
    Node m = Node::Mapping();
    m.Set("name", S(UniqueName(names, ps->get<std::string>())));
    m.Set("type", S("vmess"));
    m.Set("server", get("add"));
    m.Set("port", get("port"));
    m.Set("uuid", get("id"));
    m.Set("alterId", Entry(v, "aid") ? get("aid") : I(0));
    m.Set("udp", B(true));
    m.Set("xudp", B(true));
    // Defaults first; the optional keys below overwrite them when they have a usable value.
    m.Set("tls", B(false));
    m.Set("skip-cert-verify", B(false));
    m.Set("cipher", S("auto"));
    if (auto scy = NonEmptyString(v, "scy")) m.Set("cipher", S(*scy));
    if (auto sni = NonEmptyString(v, "sni")) m.Set("servername", S(*sni));
    const Json* tls = Entry(v, "tls");
    // The ALPN list is read whenever "tls" is a string, even one that doesn't switch TLS on.
    if (tls && tls->is_string()) {
      if (Lower(tls->get<std::string>()).ends_with("tls")) m.Set("tls", B(true));
      if (const Json* alpn = Entry(v, "alpn"); alpn && alpn->is_string())
        m.Set("alpn", List(SplitComma(alpn->get<std::string>())));
    }
    const Json* net = Entry(v, "net");
    if (net && net->is_string()) {
      std::string network = Lower(net->get<std::string>());
      const Json* type = Entry(v, "type");
      // Here the header type alone makes the network "http", whatever "net" says, while the URL
      // form asks for TCP as well. As there, the link's own "http" otherwise becomes "h2".
      if (type && type->is_string() && type->get<std::string>() == "http") {
        network = "http";
      } else if (network == "http") {
        network = "h2";
      }
      m.Set("network", S(network));
      const auto host = NonEmptyString(v, "host");
      const auto path = NonEmptyString(v, "path");
      if (network == "h2") {
        Node h2 = Node::Mapping();
        h2.Set("path", S(path.value_or("/")));
        if (host) h2.Set("host", List({*host}));
        m.Set("h2-opts", std::move(h2));
      } else if (network == "http") {
        Node http = Node::Mapping();
        http.Set("path", List({path.value_or("/")}));
        Node headers = Node::Mapping();
        if (host) headers.Set("Host", List({*host}));
        http.Set("headers", std::move(headers));
        m.Set("http-opts", std::move(http));
      } else if (network == "grpc") {
        Node grpc = Node::Mapping();
        grpc.Set("grpc-service-name", get("path"));
        m.Set("grpc-opts", std::move(grpc));
      } else if (network == "ws" || network == "httpupgrade") {
        Node ws = Node::Mapping();
        Node headers = Node::Mapping();
        if (host) headers.Set("Host", S(*host));
        std::string ws_path = "/";
        if (path) {
          ws_path = *path;
          // The path may carry early data as "?ed=N"; it moves into options of its own.
          const size_t qm = path->find('?');
          const std::string_view rest =
              qm == std::string::npos ? std::string_view() : std::string_view(*path).substr(qm + 1);
          Query pq = Query::Parse(rest);
          // With the path "/ws?ed=2048&x=1" the size becomes 2048 and the path is rebuilt as
          // "/ws?x=1"; with "/ws?ed=2048" nothing is left after the removal, so the "?" goes too.
          // If ed is missing or not a number, the path stays as written. A path without "?" gives
          // an empty query and doesn't get in here, so qm is a real position when it is used to
          // cut.
          if (auto n = Atoi(pq.Get("ed")); n && !pq.Get("ed").empty()) {
            if (network == "ws") {
              ws.Set("max-early-data", I(*n));
              ws.Set("early-data-header-name", S("Sec-WebSocket-Protocol"));
            } else {
              ws.Set("v2ray-http-upgrade-fast-open", B(true));
            }
            pq.Del("ed");
            const std::string encoded = pq.Encode();
            ws_path = path->substr(0, qm) + (encoded.empty() ? "" : "?" + encoded);
          }
          // Comes after the early data options, so a header name in the path replaces the default
          // one.
          if (!pq.Get("eh").empty()) ws.Set("early-data-header-name", S(pq.Get("eh")));
        }
        ws.Set("headers", std::move(headers));
        ws.Set("path", S(ws_path));
        m.Set("ws-opts", std::move(ws));
      }
    }
    out.push_back(std::move(m));
  }

  void Trojan(const std::string& line) {
    auto u = ParseURL(line);
    if (!u.ok()) return;
    const Query q = u->QueryValues();
    Node m = Node::Mapping();
    m.Set("name", S(UniqueName(names, u->fragment)));
    m.Set("type", S("trojan"));
    m.Set("server", S(u->Hostname()));
    m.Set("port", S(u->Port()));
    // The password stands where a URL has its user name.
    m.Set("password", S(u->user.value_or("")));
    m.Set("udp", B(true));
    m.Set("skip-cert-verify", B(ParseBool(q.Get("allowInsecure"))));
    if (!q.Get("sni").empty()) m.Set("sni", S(q.Get("sni")));
    if (!q.Get("alpn").empty()) m.Set("alpn", List(SplitComma(q.Get("alpn"))));
    const std::string network = Lower(q.Get("type"));
    // Without a type no network is written at all, unlike the VLESS form, which writes "tcp". "ws"
    // and "grpc" get a block of options; any other name is passed on as it is.
    if (!network.empty()) m.Set("network", S(network));
    if (network == "ws") {
      Node ws = Node::Mapping();
      ws.Set("path", S(q.Get("path")));
      Node headers = Node::Mapping();
      headers.Set("User-Agent", S(RandUserAgent()));
      ws.Set("headers", std::move(headers));
      m.Set("ws-opts", std::move(ws));
    } else if (network == "grpc") {
      Node grpc = Node::Mapping();
      grpc.Set("grpc-service-name", S(q.Get("serviceName")));
      m.Set("grpc-opts", std::move(grpc));
    }
    // Written for every link that gets this far, with "chrome" when the link names none.
    m.Set("client-fingerprint", S(q.Get("fp").empty() ? "chrome" : q.Get("fp")));
    if (!q.Get("pcs").empty()) m.Set("fingerprint", S(q.Get("pcs")));
    out.push_back(std::move(m));
  }

  void Hysteria(const std::string& line) {
    auto u = ParseURL(line);
    if (!u.ok()) return;
    const Query q = u->QueryValues();
    Node m = Node::Mapping();
    m.Set("name", S(UniqueName(names, u->fragment)));
    m.Set("type", S("hysteria"));
    m.Set("server", S(u->Hostname()));
    m.Set("port", S(u->Port()));
    m.Set("sni", S(q.Get("peer")));
    m.Set("obfs", S(q.Get("obfs")));
    if (!q.Get("alpn").empty()) m.Set("alpn", List(SplitComma(q.Get("alpn"))));
    m.Set("auth_str", S(q.Get("auth")));
    m.Set("protocol", S(q.Get("protocol")));
    // Each rate has two spellings, and the one without the unit in its name wins. If both are
    // empty an empty text is written.
    m.Set("down", S(q.Get("down").empty() ? q.Get("downmbps") : q.Get("down")));
    m.Set("up", S(q.Get("up").empty() ? q.Get("upmbps") : q.Get("up")));
    m.Set("skip-cert-verify", B(ParseBool(q.Get("insecure"))));
    out.push_back(std::move(m));
  }

  void Hysteria2(const std::string& line) {
    auto u = ParseURL(line);
    if (!u.ok()) return;
    const Query q = u->QueryValues();
    Node m = Node::Mapping();
    m.Set("name", S(UniqueName(names, u->fragment)));
    m.Set("type", S("hysteria2"));
    m.Set("server", S(u->Hostname()));
    // The port may be left out here and is then 443; Hysteria() above has no such default.
    m.Set("port", S(u->Port().empty() ? "443" : u->Port()));
    m.Set("obfs", S(q.Get("obfs")));
    m.Set("obfs-password", S(q.Get("obfs-password")));
    m.Set("sni", S(q.Get("sni")));
    m.Set("skip-cert-verify", B(ParseBool(q.Get("insecure"))));
    if (!q.Get("alpn").empty()) m.Set("alpn", List(SplitComma(q.Get("alpn"))));
    // Takes the whole user info as the password, where Trojan takes the user part alone. The key
    // is left out if the link has none.
    if (const std::string auth = u->UserInfoText(); !auth.empty()) m.Set("password", S(auth));
    m.Set("fingerprint", S(q.Get("pinSHA256")));
    m.Set("down", S(q.Get("down")));
    m.Set("up", S(q.Get("up")));
    out.push_back(std::move(m));
  }

  void Tuic(const std::string& line) {
    auto u = ParseURL(line);
    if (!u.ok()) return;
    const Query q = u->QueryValues();
    Node m = Node::Mapping();
    m.Set("name", S(UniqueName(names, u->fragment)));
    m.Set("type", S("tuic"));
    m.Set("server", S(u->Hostname()));
    m.Set("port", S(u->Port()));
    m.Set("udp", B(true));
    // Whether the link has a password part tells its two forms apart: with one, the user part is a
    // UUID; without, it is the single token.
    if (u->password) {
      m.Set("uuid", S(u->user.value_or("")));
      m.Set("password", S(*u->password));
    } else {
      m.Set("token", S(u->user.value_or("")));
    }
    if (!q.Get("congestion_control").empty())
      m.Set("congestion-controller", S(q.Get("congestion_control")));
    if (!q.Get("alpn").empty()) m.Set("alpn", List(SplitComma(q.Get("alpn"))));
    if (!q.Get("sni").empty()) m.Set("sni", S(q.Get("sni")));
    // Only the exact value "1" counts here, not the other spellings that ParseBool takes.
    if (q.Get("disable_sni") == "1") m.Set("disable-sni", B(true));
    if (!q.Get("udp_relay_mode").empty()) m.Set("udp-relay-mode", S(q.Get("udp_relay_mode")));
    out.push_back(std::move(m));
  }

  void SocksOrHTTP(const std::string& line, const std::string& scheme) {
    auto u = ParseURL(line);
    if (!u.ok() || u->Hostname().empty() || u->Port().empty()) return;
    const std::string server = u->Hostname();
    const std::string port = u->Port();
    // A link without a remark is named "server:port".
    const std::string name = u->fragment.empty() ? server + ":" + port : u->fragment;
    std::string info = u->UserInfoText();
    // The user info may be base64 of "user:password". In plain form it contains a colon, which
    // fails the decode and leaves it as written. An empty one decodes to an empty text.
    if (auto decoded = TryDecodeBase64Bytes(info); decoded.ok()) info = *decoded;
    std::vector<std::string> fields;
    {
      std::string_view rest = info;
      // Adds a field before it looks for the end, so there is at least one even for empty user
      // info; fields[0] below relies on this.
      for (;;) {
        const size_t c = rest.find(':');
        fields.emplace_back(rest.substr(0, c));
        if (c == std::string_view::npos) break;
        rest.remove_prefix(c + 1);
      }
    }
    const bool https = scheme == "https";
    Node m = Node::Mapping();
    m.Set("name", S(UniqueName(names, name)));
    // The socks schemes all become "socks5". "http" and "https" share a type and differ in the TLS
    // options set below.
    m.Set("type", S(scheme.starts_with("socks") ? "socks5" : "http"));
    m.Set("server", S(server));
    m.Set("port", S(port));
    m.Set("username", S(fields[0]));
    m.Set("password", S(fields.size() == 2 ? fields[1] : ""));
    if (https) {
      // A TLS proxy's certificate is checked unless the link asks otherwise.
      const Query q = u->QueryValues();
      m.Set("skip-cert-verify", B(q.Get("insecure") == "1" || ParseBool(q.Get("allowInsecure"))));
      m.Set("tls", B(true));
    } else {
      m.Set("skip-cert-verify", B(true));
    }
    out.push_back(std::move(m));
  }

  void AnyTLS(const std::string& line) {
    auto u = ParseURL(line);
    if (!u.ok()) return;
    const std::string user = u->user.value_or("");
    // A link with a single credential uses it as both user name and password.
    const std::string password = u->password ? *u->password : user;
    if (u->Hostname().empty() || u->Port().empty()) return;
    const Query q = u->QueryValues();
    Node m = Node::Mapping();
    m.Set("name", S(UniqueName(
                      names, u->fragment.empty() ? u->Hostname() + ":" + u->Port() : u->fragment)));
    m.Set("type", S("anytls"));
    m.Set("server", S(u->Hostname()));
    m.Set("port", S(u->Port()));
    m.Set("username", S(user));
    m.Set("password", S(password));
    m.Set("sni", S(q.Get("sni")));
    m.Set("fingerprint", S(q.Get("hpkp")));
    m.Set("skip-cert-verify", B(q.Get("insecure") == "1"));
    m.Set("udp", B(true));
    out.push_back(std::move(m));
  }

  // The one method that can append several mappings for a single link, one for each pair of port
  // and protocol.
  void Mieru(const std::string& line) {
    auto u = ParseURL(line);
    if (!u.ok() || u->Hostname().empty()) return;
    const Query q = u->QueryValues();
    // The name is built from the remark, else the profile, else the server.
    std::string base = u->fragment;
    if (base.empty()) base = q.Get("profile");
    if (base.empty()) base = u->Hostname();
    const auto ports = q.All("port");
    const auto protocols = q.All("protocol");
    // Ports and protocols belong together by position, so unequal counts can't be paired and the
    // link is dropped. The ports 6666 and 7000-7010 with the protocols TCP and UDP give two
    // mappings: "base:6666/TCP" with a port and "base:7000-7010/UDP" with a port range.
    if (ports.empty() || ports.size() != protocols.size()) return;
    for (size_t i = 0; i < ports.size(); ++i) {
      const std::string name = UniqueName(names, Format("%s:%s/%s", base, ports[i], protocols[i]));
      Node m = Node::Mapping();
      m.Set("name", S(name));
      m.Set("type", S("mieru"));
      m.Set("server", S(u->Hostname()));
      m.Set("transport", S(protocols[i]));
      m.Set("udp", B(true));
      m.Set("username", S(u->user.value_or("")));
      m.Set("password", S(u->password.value_or("")));
      if (ports[i].find('-') != std::string::npos) {
        m.Set("port-range", S(ports[i]));
      } else {
        auto n = Atoi(ports[i]);
        // Skips this pair alone and goes on with the next. Its name has been claimed by then.
        if (!n) continue;
        m.Set("port", I(*n));
      }
      for (const char* key : {"multiplexing", "handshake-mode", "traffic-pattern"})
        if (!q.Get(key).empty()) m.Set(key, S(q.Get(key)));
      out.push_back(std::move(m));
    }
  }

  // Sends one line to the method for its scheme. The scheme is compared in lower case, but the
  // methods get the line as it was written, since user info and base64 depend on case. Blank
  // lines, lines without "://" and unknown schemes are passed over.
  void Line(std::string_view raw) {
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\r')) raw.remove_suffix(1);
    if (raw.empty()) return;
    const size_t sep = raw.find("://");
    if (sep == std::string_view::npos) return;
    const std::string scheme = Lower(raw.substr(0, sep));
    const std::string_view body = raw.substr(sep + 3);
    const std::string line(raw);
    if (scheme == "ss") return Shadowsocks(line);
    if (scheme == "ssr") return ShadowsocksR(body);
    if (scheme == "vmess") return VMess(line, body);
    if (scheme == "vless") return VShare(line, "vless", true);
    if (scheme == "trojan") return Trojan(line);
    if (scheme == "hysteria") return Hysteria(line);
    if (scheme == "hysteria2" || scheme == "hy2") return Hysteria2(line);
    if (scheme == "tuic") return Tuic(line);
    if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h" || scheme == "http" ||
        scheme == "https")
      return SocksOrHTTP(line, scheme);
    if (scheme == "anytls") return AnyTLS(line);
    if (scheme == "mierus") return Mieru(line);
  }
};

}  // namespace

// The first use of a name returns it unchanged and later ones get a counter of at least two
// digits: "JP", "JP", "JP" becomes "JP", "JP-01", "JP-02". An empty name is counted like any
// other, so its second use gives "-01". The same map must be passed for all the links that should
// differ.
std::string UniqueName(std::map<std::string, int>& names, const std::string& name) {
  auto it = names.find(name);
  if (it == names.end()) {
    names.emplace(name, 0);
    return name;
  }
  ++it->second;
  return Format("%s-%02d", name, it->second);
}

std::string RandUserAgent() {
  const auto& table = UserAgents();
  return table[Draw(table.size())];
}

// Keeps a user agent that the caller has set. An empty list or an empty first value counts as not
// set and is replaced by a single random one.
void SetUserAgent(std::map<std::string, std::vector<std::string>>& header) {
  auto it = header.find("User-Agent");
  if (it != header.end() && !it->second.empty() && !it->second.front().empty()) return;
  header["User-Agent"] = {RandUserAgent()};
}

// Makes a host name from a random UUID: its 16 bytes are written in URL-safe base64, lowered and
// freed of "-" and "_", and pieces of the result are joined in front of a random suffix. The loop
// starts again with a new UUID if none could be made or too few characters are left.
std::string RandHost() {
  for (;;) {
    auto id = utils::NewUUIDV4();
    if (!id.ok()) continue;
    static constexpr char kURLAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t b : id->bytes) {
      acc = (acc << 8) | b;
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        text.push_back(kURLAlphabet[(acc >> bits) & 63]);
      }
    }
    // 16 bytes are 128 bits: 21 symbols take 126 of them, and the last 2 are moved up by 4 to fill
    // a 22nd symbol.
    if (bits > 0) text.push_back(kURLAlphabet[(acc << (6 - bits)) & 63]);
    std::string clean;
    for (char c : Lower(text))
      if (c != '-' && c != '_') clean.push_back(c);
    // The pieces below need 8 characters: two are taken from position 6, and 8 from the end.
    // "abcdefghijklmnop" gives "abc---gh-ijklmnop".
    if (clean.size() < 8) continue;
    return clean.substr(0, 3) + "---" + clean.substr(6, 2) + "-" + clean.substr(clean.size() - 8) +
           std::string(kHostSuffixes[Draw(std::size(kHostSuffixes))]);
  }
}

// Adds the options to x and leaves the rest of it alone. A key that is missing or of the wrong
// type is skipped. noGRPCHeader is written only when true, whereas xPaddingObfsMode is written for
// false too.
void ParseXHTTPExtra(const Json& e, yaml::Node& x) {
  if (const Json* v = Entry(e, "noGRPCHeader"); v && v->is_boolean() && v->get<bool>())
    x.Set("no-grpc-header", B(true));
  if (auto s = NonEmptyString(e, "xPaddingBytes")) x.Set("x-padding-bytes", S(*s));
  if (const Json* v = Entry(e, "xPaddingObfsMode"); v && v->is_boolean())
    x.Set("x-padding-obfs-mode", B(v->get<bool>()));
  const std::pair<const char*, const char*> texts[] = {
      {"xPaddingKey", "x-padding-key"},
      {"xPaddingHeader", "x-padding-header"},
      {"xPaddingPlacement", "x-padding-placement"},
      {"xPaddingMethod", "x-padding-method"},
      {"uplinkHttpMethod", "uplink-http-method"},
      {"sessionPlacement", "session-placement"},
      {"sessionKey", "session-key"},
      {"seqPlacement", "seq-placement"},
      {"seqKey", "seq-key"},
      {"uplinkDataPlacement", "uplink-data-placement"},
      {"uplinkDataKey", "uplink-data-key"},
  };
  for (const auto& [from, to] : texts)
    if (auto s = NonEmptyString(e, from)) x.Set(to, S(*s));
  const std::pair<const char*, const char*> numbers[] = {
      {"uplinkChunkSize", "uplink-chunk-size"},
      {"scMaxEachPostBytes", "sc-max-each-post-bytes"},
      {"scMinPostsIntervalMs", "sc-min-posts-interval-ms"},
  };
  for (const auto& [from, to] : numbers)
    if (auto n = Number(e, from)) x.Set(to, I(*n));
  // Both nested blocks are added only if something in them could be used, so the result has no
  // empty mapping for them.
  if (const Json* m = Entry(e, "xmux"); m && m->is_object() && !m->empty()) {
    Node reuse = ReuseSettings(*m);
    if (reuse.size() > 0) x.Set("reuse-settings", std::move(reuse));
  }
  if (const Json* d = Entry(e, "downloadSettings"); d && d->is_object()) {
    Node download = DownloadSettings(*d);
    if (download.size() > 0) x.Set("download-settings", std::move(download));
  }
}

Result<std::vector<yaml::Node>> ConvertsV2Ray(std::string_view subscription) {
  std::string text;
  // A subscription may be one base64 text or plain lines. Plain links contain "://", and the colon
  // makes the decode fail, so they are taken as they are.
  if (auto unwrapped = TryDecodeBase64Bytes(subscription); unwrapped.ok()) {
    text = std::move(*unwrapped);
  } else {
    text = std::string(subscription);
  }
  Converter c;
  std::string_view rest = text;
  for (;;) {
    const size_t nl = rest.find('\n');
    // On the last line nl is npos and substr takes all that is left, so a final line without a
    // line feed is read too. Line() removes the carriage return of a CRLF ending.
    c.Line(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (c.out.empty()) return Error::New("convert v2ray subscribe error: format invalid");
  // The move is needed because a member of a local object, unlike the object itself, would be
  // copied on return.
  return std::move(c.out);
}

}  // namespace torvane::convert
