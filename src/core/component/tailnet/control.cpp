/*
 * Encodes the node's requests, checks the service's replies, splits the service URL and carries
 * one exchange over a hand-written HTTP/1.1 POST. A reply body goes from Post to one of the two
 * parsers, which first pass it through Reply for the protocol check and then pull the fields out
 * with typed helpers. The helpers treat an absent or null field as its empty value but refuse a
 * wrong type, and one refused field refuses the whole reply. Nothing is kept between calls: Post
 * dials, uses and closes a connection of its own.
 */
#include "core/component/tailnet/control.h"

#include <algorithm>
#include <charconv>

#include "core/common/encoding/format.h"
#include "core/common/encoding/json.h"
#include "core/common/http/utils/response_head.h"
#include "core/common/net/conn_helpers.h"
#include "core/component/tls/tls_client.h"

namespace torvane::tailnet::control {

namespace {

Error NotOurs(std::string_view why) { return Errorf("not a tailnet reply: %s", why); }

// The reply object, once its protocol is ours.
Result<Json> Reply(std::string_view body) {
  auto j = ParseJson(body);
  if (!j.ok()) return NotOurs(j.error().Text());
  if (!j->is_object()) return NotOurs("not an object");
  // The protocol is checked before other fields are looked at, so JSON from an unrelated service
  // fails with this message and not with one about some field.
  auto p = j->find("protocol");
  if (p == j->end() || !p->is_string() || p->get<std::string>() != kProtocol)
    return NotOurs(Format("protocol is not %q", std::string(kProtocol)));
  return std::move(*j);
}

// The field's text: "" when absent, an error when it is there as something else.
Result<std::string> Text(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string()) return NotOurs(Format("%s is not a string", key));
  return it->get<std::string>();
}

Result<bool> Flag(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return false;
  if (!it->is_boolean()) return NotOurs(Format("%s is not a boolean", key));
  return it->get<bool>();
}

Result<std::vector<net::Prefix>> Prefixes(const Json& o, const char* key) {
  std::vector<net::Prefix> out;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return out;
  if (!it->is_array()) return NotOurs(Format("%s is not a list", key));
  // One bad entry refuses the whole list, so a caller does not get a shortened one.
  for (const Json& e : *it) {
    if (!e.is_string()) return NotOurs(Format("%s holds a non-string", key));
    auto p = net::Prefix::Parse(e.get<std::string>());
    if (!p.ok() || !p->IsValid())
      return NotOurs(Format("%s: bad prefix %q", key, e.get<std::string>()));
    out.push_back(*p);
  }
  return out;
}

// Stores the value of a Result or returns its error from the function the macro is used in, so it
// fits only functions whose return type can be made from an Error. The do-while makes it a single
// statement.
#define TRY_ASSIGN(dst, expr)        \
  do {                               \
    auto r_ = (expr);                \
    if (!r_.ok()) return r_.error(); \
    dst = std::move(*r_);            \
  } while (0)

}  // namespace

std::string EncodeRegister(const RegisterRequest& r) {
  nlohmann::json j = {
      {"node_key", r.NodeKey},
      {"auth_key", r.AuthKey},
      {"hostname", r.Hostname},
      {"ephemeral", r.Ephemeral},
      {"hostinfo", {{"app", r.Host.App}, {"os", r.Host.OS}, {"hostname", r.Host.Hostname}}},
  };
  return DumpJson(j, false);
}

std::string EncodeMapRequest(std::string_view nodeKey, uint64_t version, int waitSeconds) {
  nlohmann::json j = {
      {"node_key", std::string(nodeKey)}, {"version", version}, {"wait", waitSeconds}};
  return DumpJson(j, false);
}

Result<RegisterReply> ParseRegisterReply(std::string_view body) {
  auto j = Reply(body);
  if (!j.ok()) return j.error();
  RegisterReply r;
  TRY_ASSIGN(r.Authorized, Flag(*j, "authorized"));
  TRY_ASSIGN(r.AuthURL, Text(*j, "auth_url"));
  return r;
}

Result<MapReply> ParseMapReply(std::string_view body) {
  auto j = Reply(body);
  if (!j.ok()) return j.error();
  MapReply m;
  auto v = j->find("version");
  // Unlike the other top-level fields, version may not be absent: the poll loop sends it back to
  // say which map the node has. A negative number, a fraction or a string is refused too.
  if (v == j->end() || !v->is_number_unsigned()) return NotOurs("version is missing");
  m.Version = v->get<uint64_t>();
  TRY_ASSIGN(m.Authorized, Flag(*j, "authorized"));
  TRY_ASSIGN(m.AuthURL, Text(*j, "auth_url"));
  TRY_ASSIGN(m.Domain, Text(*j, "domain"));
  if (auto n = j->find("node"); n != j->end() && !n->is_null()) {
    if (!n->is_object()) return NotOurs("node is not an object");
    TRY_ASSIGN(m.Name, Text(*n, "name"));
    TRY_ASSIGN(m.Addresses, Prefixes(*n, "addresses"));
  }
  if (auto ps = j->find("peers"); ps != j->end() && !ps->is_null()) {
    if (!ps->is_array()) return NotOurs("peers is not a list");
    for (const Json& p : *ps) {
      if (!p.is_object()) return NotOurs("a peer is not an object");
      MapPeer mp;
      TRY_ASSIGN(mp.Name, Text(p, "name"));
      TRY_ASSIGN(mp.Key, Text(p, "key"));
      TRY_ASSIGN(mp.Endpoint, Text(p, "endpoint"));
      TRY_ASSIGN(mp.Addresses, Prefixes(p, "addresses"));
      TRY_ASSIGN(mp.Routes, Prefixes(p, "routes"));
      TRY_ASSIGN(mp.ExitNode, Flag(p, "exit_node"));
      // The key identifies a peer in the node's endpoint table and in the device, so a peer
      // without one refuses the map. Whether the key decodes is not checked here; the node skips
      // peers whose key does not.
      if (mp.Key.empty()) return NotOurs("a peer has no key");
      m.Peers.push_back(std::move(mp));
    }
  }
  return m;
}

// After the scheme, "ctl:8443/base/" gives Host "ctl", Port 8443 and Prefix "/base", while "ctl"
// alone gives the scheme's default port and an empty Prefix. An IPv6 host has to be in brackets,
// since without them the last colon is taken as the start of the port.
Result<ServiceURL> ParseServiceURL(std::string_view url) {
  ServiceURL u;
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    u.TLS = true;
    rest = url.substr(8);
  } else {
    return Errorf("control-url %q: the scheme must be http or https", std::string(url));
  }
  const size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.Prefix = std::string(rest.substr(slash));
  while (u.Prefix.ends_with('/')) u.Prefix.pop_back();
  // Prefix is copied unescaped into the request line, where a space or line break would end the
  // path or the line.
  if (u.Prefix.find_first_of("?# \r\n") != std::string::npos)
    return Errorf("control-url %q: a query or fragment is not allowed", std::string(url));
  std::string_view host = hostport, port;
  if (hostport.starts_with('[')) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos)
      return Errorf("control-url %q: bad host", std::string(url));
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Errorf("control-url %q: bad host", std::string(url));
      port = after.substr(1);
    }
  } else if (const size_t c = hostport.rfind(':'); c != std::string_view::npos) {
    host = hostport.substr(0, c);
    port = hostport.substr(c + 1);
  }
  if (host.empty() || host.find_first_of(" \r\n@") != std::string_view::npos)
    return Errorf("control-url %q: bad host", std::string(url));
  u.Host = std::string(host);
  u.Port = u.TLS ? 443 : 80;
  // An empty port, as in "ctl:", keeps the default. Otherwise the whole text has to be a number
  // from 1 to 65535; comparing p with the end refuses trailing characters such as "80x".
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535)
      return Errorf("control-url %q: bad port", std::string(url));
    u.Port = static_cast<uint16_t>(v);
  }
  return u;
}

Result<std::string> Post(const ContextPtr& ctx, const ServiceURL& url, std::string_view path,
                         const std::string& body, const DialHook& dial) {
  // ServiceURL holds an IPv6 host without brackets; the dial address and the Host header both need
  // them back.
  const std::string host =
      url.Host.find(':') != std::string::npos ? "[" + url.Host + "]" : url.Host;
  auto dialed = dial(ctx, "tcp", Format("%s:%d", host, url.Port));
  if (!dialed.ok()) return dialed.error();
  net::ConnPtr conn = *dialed;
  // Closer refers to the variable conn, not to a copy. Once TLS has replaced conn it closes the
  // TLS connection, and after a failed handshake it still closes the plain one.
  struct Closer {
    net::ConnPtr& c;
    ~Closer() {
      if (c) c->Close();
    }
  } closer{conn};
  if (url.TLS) {
    tls::TLSClientOptions o;
    o.ServerName = url.Host;
    // The request below is written as HTTP/1.1 text, so no other protocol is offered.
    o.NextProtos = {"http/1.1"};
    auto cfg = tls::NewTLSClientConfig(o);
    if (!cfg.ok()) return cfg.error();
    auto t = tls::TLSClientHandshake(ctx, conn, *cfg);
    if (!t.ok()) return t.error();
    conn = *t;
  }
  // The context's end closes the connection, which ends a waiting read.
  net::FinishFunc finish = net::SetupContextForConn(ctx, conn);
  Error err;
  std::string reply;
  // The exchange sits in a lambda so that its early returns all lead to finish below, which has to
  // run on success and failure alike.
  [&] {
    const std::string req =
        Format(
            "POST %s%s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n",
            url.Prefix, path, host, body.size()) +
        body;
    if (auto w = conn->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
        w.err) {
      err = w.err;
      return;
    }
    httputils::ResponseReader rd(*conn);
    auto head = rd.Read();
    if (!head.ok()) {
      err = head.error();
      return;
    }
    // Reading the head can take in the first bytes of the body as well; they have to come before
    // anything read from conn later.
    std::vector<uint8_t> got = rd.TakeBuffered();
    reply.assign(got.begin(), got.end());
    // The default of one byte over the limit lets the loop tell a reply of exactly 4194304 bytes
    // from a longer one. A larger Content-Length is cut to the same value, so reading stops soon
    // after the limit instead of following the announced size.
    size_t want = kMaxReply + 1;
    if (std::string cl = head->Get("Content-Length"); !cl.empty()) {
      size_t v = 0;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec != std::errc() || p != cl.data() + cl.size()) {
        err = Errorf("tailnet service: bad Content-Length %q", cl);
        return;
      }
      want = v;
    }
    if (want > kMaxReply) want = kMaxReply + 1;
    std::vector<uint8_t> buf(16384);
    while (reply.size() < want) {
      auto r = conn->Read(buf);
      // The bytes are kept before the error is looked at, as a read may deliver both.
      reply.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) {
        // Without a Content-Length the end of the stream ends the body. With one, an end before
        // want bytes means a truncated reply and is reported.
        if (Is(r.err, errors::EOF_) && head->Get("Content-Length").empty()) break;
        err = r.err;
        return;
      }
    }
    if (reply.size() > kMaxReply) {
      err = Errorf("tailnet service: reply longer than %d bytes", kMaxReply);
      return;
    }
    // Drops what was read past the announced Content-Length.
    reply.resize(std::min(reply.size(), want));
    if (head->status != 200) {
      // The service's own "error" text is used when the body is a JSON object with one; otherwise
      // the first 200 bytes stand in for it.
      std::string what = reply.substr(0, 200);
      if (auto j = ParseJson(reply); j.ok() && j->is_object())
        if (auto e = j->find("error"); e != j->end() && e->is_string())
          what = e->get<std::string>();
      err = Errorf("tailnet service: %s: %s", head->status_text, what);
    }
  }();
  finish(&err);
  if (err) return err;
  return reply;
}

}  // namespace torvane::tailnet::control
