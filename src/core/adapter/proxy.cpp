/*
 * Wraps an outbound adapter with health state and measures its delay by sending HEAD requests
 * through it. URLTest parses the URL, dials through the adapter, adds TLS for https, sends one or
 * two requests and hands every outcome to Record. Record keeps two views: one for the proxy as a
 * whole and one per test URL, which the query methods and MarshalJSON read. A delay of 0 in a
 * history marks a failed test, so measured delays are kept at 1 or more.
 */
#include "core/adapter/proxy.h"

#include <algorithm>
#include <cctype>

#include "core/adapter/outbound/tls_client.h"
#include "core/common/encoding/format.h"
#include "core/common/encoding/json.h"
#include "core/common/http/utils/response_head.h"
#include "core/common/net/conn_helpers.h"
#include "core/log/log.h"

namespace torvane::adapter {

namespace {

// Applies to each HEAD separately, so a test with two requests may spend this limit twice, on top
// of dialling and the TLS handshake. Dialling is bounded only by the caller's context.
constexpr Duration kRequestTimeout = seconds(30);
constexpr Duration kTLSHandshakeTimeout = seconds(10);

// The parts of an absolute URL that a test needs.
struct TestUrl {
  std::string scheme;          // lower case
  std::string authority_host;  // host[:port] as written (the Host header)
  std::string host;            // without brackets
  std::string port;            // "" when none is written
  std::string request_uri;     // path and query, "/" at least
};

Result<TestUrl> ParseTestUrl(std::string_view url) {
  auto fail = [&](std::string_view why) { return Errorf("parse %q: %s", url, why); };
  TestUrl u;
  std::string_view rest = url;
  size_t colon = rest.find(':');
  size_t delim = rest.find_first_of("/?#");
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim)) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty()) return fail("missing protocol scheme");
    bool valid =
        std::isalpha(static_cast<unsigned char>(scheme[0])) &&
        std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    if (!valid) return fail("first path segment in URL cannot contain colon");
    for (char c : scheme)
      u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    // User information is cut at the last "@", so a password that contains one does not leak into
    // the host. It is dropped altogether and never sent.
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    u.authority_host = std::string(authority);
    std::string_view host = authority, port;
    // An IPv6 host holds colons of its own, so the brackets decide where it ends: "[::1]:8080"
    // gives host "::1" and port "8080", while authority_host keeps the brackets for the Host
    // header.
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return Errorf("parse %q: invalid port %q after host", url, after);
        port = after.substr(1);
      }
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return Errorf("parse %q: invalid port %q after host", url, Format(":%s", port));
    u.host = std::string(host);
    u.port = std::string(port);
  }
  // The fragment is never sent to a server. What remains is made to start with a slash: "" becomes
  // "/" and "?q=1" becomes "/?q=1".
  rest = rest.substr(0, rest.find('#'));
  u.request_uri = rest.empty() || rest[0] != '/' ? "/" + std::string(rest) : std::string(rest);
  return u;
}

Result<constant::MetadataPtr> MetadataOf(std::string_view url, const TestUrl& u) {
  std::string port = u.port;
  // The scheme matters only when no port is written. With an explicit port any scheme passes here,
  // and URLTest then talks plain HTTP unless the scheme is https.
  if (port.empty()) {
    if (u.scheme == "http")
      port = "80";
    else if (u.scheme == "https")
      port = "443";
    else
      return Errorf("%s scheme not Support", url);
  }
  auto m = std::make_shared<constant::Metadata>();
  if (Error e = m->SetRemoteAddress(net::JoinHostPort(u.host, port))) return e;
  return m;
}

// The TLS settings of https tests: the trusted roots, HTTP/1.1; made once, as loading the roots
// costs more than a test.
Result<outbound::TLSClientConfigPtr> TestTLSConfig() {
  // The static holds the whole Result, so a failure to build the settings is also kept and
  // returned to every later https test until the process ends.
  static const Result<outbound::TLSClientConfigPtr> config = outbound::NewTLSClientConfig(
      {.ServerName = {}, .InsecureSkipVerify = false, .NextProtos = {"http/1.1"}});
  return config;
}

// One HEAD request on the test connection under the client's time limit.
Result<httputils::ResponseHead> SendHead(const ContextPtr& ctx, const net::ConnPtr& conn,
                                         httputils::ResponseReader& reader, std::string_view url,
                                         const std::string& request) {
  auto [rctx, cancel] = WithTimeout(ctx, kRequestTimeout);
  auto finish = net::SetupContextForConn(rctx, conn);
  // The outcome is decided by err after finish has run, not by head alone: finish gets its address
  // and may set it, in which case a response that was read still counts as failed. Keep finish
  // ahead of cancel, as the connection was set up with rctx.
  Error err;
  Result<httputils::ResponseHead> head = err;
  auto w = conn->Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  if (w.err) {
    err = w.err;
  } else {
    head = reader.Read();
    if (!head.ok()) err = head.error();
  }
  finish(&err);
  cancel();
  if (err) return Errorf("Head %q: %w", url, err);
  return head;
}

// Whether the server keeps the connection open after this response: HTTP/1.1 unless it says
// "Connection: close", HTTP/1.0 only when it says "keep-alive".
bool KeepsConnection(const httputils::ResponseHead& head) {
  // "close" is looked for first and wins when both words are present.
  std::string connection = head.Get("Connection");
  for (char& c : connection) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (connection.find("close") != std::string::npos) return false;
  if (head.proto == "HTTP/1.0") return connection.find("keep-alive") != std::string::npos;
  return true;
}

}  // namespace

// The lower bound keeps a very fast answer apart from a failure: 0.4 ms counts as 1, since 0 in a
// history means the test failed. The upper bound stops the 16-bit value from wrapping: 70 seconds
// gives 65535 and not 4464.
uint16_t SaturatedDelay(Duration elapsed) {
  auto ms = std::chrono::duration_cast<milliseconds>(elapsed).count();
  return static_cast<uint16_t>(std::clamp<int64_t>(ms, 1, 65535));
}

struct UnifiedDelaySwitch {
  std::atomic<bool> on{false};
};

std::shared_ptr<UnifiedDelaySwitch> NewUnifiedDelaySwitch() {
  return std::make_shared<UnifiedDelaySwitch>();
}

utils::CurrentSlot<UnifiedDelaySwitch>& UnifiedDelaySlot() {
  // Never destroyed: a URL test may still run while the process ends.
  static auto* slot = new utils::CurrentSlot<UnifiedDelaySwitch>(NewUnifiedDelaySwitch);
  return *slot;
}

// Relaxed order is enough, as the flag announces no other data.
void SetUnifiedDelay(bool on) { UnifiedDelaySlot().Get()->on.store(on, std::memory_order_relaxed); }
bool UnifiedDelay() { return UnifiedDelaySlot().Get()->on.load(std::memory_order_relaxed); }

Result<constant::MetadataPtr> UrlToMetadata(std::string_view url) {
  auto u = ParseTestUrl(url);
  if (!u.ok()) return u.error();
  return MetadataOf(url, *u);
}

Proxy::Proxy(constant::ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter) {
  return std::make_shared<Proxy>(std::move(adapter));
}

// Null means the URL has not been recorded yet; callers choose their own fallback for that.
Proxy::UrlStatePtr Proxy::StateOf(std::string_view url) const {
  auto [state, found] = extra_.Load(std::string(url));
  return found ? state : nullptr;
}

// A URL without tests of its own falls back to the state of the proxy as a whole, which the latest
// test against any URL has set.
bool Proxy::AliveForTestUrl(std::string_view url) const {
  if (auto s = StateOf(url)) return s->alive.load();
  return alive_.load();
}

std::vector<constant::DelayHistory> Proxy::DelayHistoryForTestUrl(std::string_view url) const {
  if (auto s = StateOf(url)) return s->history.Copy();
  return {};
}

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  extra_.Range([&](const std::string& url, const UrlStatePtr& s) {
    out[url] = constant::ProxyState{s->alive.load(), s->history.Copy()};
    return true;
  });
  return out;
}

// A 0 in the history is turned into kUnknownDelay so that a caller picking the lowest delay does
// not prefer a failed proxy.
uint16_t Proxy::LastDelayForTestUrl(std::string_view url) const {
  auto s = StateOf(url);
  if (!s || !s->alive.load()) return kUnknownDelay;
  uint16_t delay = s->history.Last().Delay;
  return delay == 0 ? kUnknownDelay : delay;
}

// The two views judge differently. An answer with status 404 where 200 is expected, after 120 ms,
// leaves the proxy alive with 120 in the overall history, but marks the URL as not alive and
// stores 0 for it. Each history gets the new entry first and then drops one when it exceeds
// kHistoryLength.
void Proxy::Record(const std::string& url, bool ok, bool satisfied, uint16_t delay) {
  const auto now = std::chrono::system_clock::now();
  alive_.store(ok);
  history_.Put(constant::DelayHistory{now, ok ? delay : uint16_t{0}});
  if (history_.Len() > static_cast<int64_t>(kHistoryLength)) history_.Pop();

  // Looking up and creating in one call lets concurrent first tests of a URL share one state
  // instead of replacing each other's.
  auto [state, loaded] = extra_.LoadOrStoreFn(url, [] { return std::make_shared<UrlState>(); });
  const bool good = ok && satisfied;
  state->alive.store(good);
  state->history.Put(constant::DelayHistory{now, good ? delay : uint16_t{0}});
  if (state->history.Len() > static_cast<int64_t>(kHistoryLength)) state->history.Pop();
}

Result<uint16_t> Proxy::URLTest(const ContextPtr& ctx, std::string_view url_view,
                                const utils::IntRanges<uint16_t>& expected) {
  // Read once at the start, so a switch flipped during the test does not affect it.
  const bool unified = UnifiedDelay();
  const std::string url(url_view);
  bool satisfied = false;
  uint16_t delay = 0;
  // The work sits in a lambda so that each early return still reaches Record below; returning from
  // URLTest directly would leave the old state standing after a failure.
  Error err = [&]() -> Error {
    auto u = ParseTestUrl(url);
    if (!u.ok()) return u.error();
    auto m = MetadataOf(url, *u);
    if (!m.ok()) return m.error();

    // The clock starts before dialling, so the plain delay covers the dial, the TLS handshake and
    // the first request.
    TimePoint start = Now();
    auto dialed = adapter_->DialContext(ctx, *m);
    if (!dialed.ok()) return dialed.error();
    net::ConnPtr conn = *dialed;
    // Holds a reference to the variable, not a copy of the pointer: once the handshake has
    // replaced conn, the TLS connection is the one that gets closed.
    struct Closer {
      net::ConnPtr& c;
      ~Closer() { c->Close(); }
    } closer{conn};

    if (u->scheme == "https") {
      auto config = TestTLSConfig();
      if (!config.ok()) return config.error();
      auto [hctx, cancel] = WithTimeout(ctx, kTLSHandshakeTimeout);
      auto tls = outbound::TLSClientHandshake(hctx, conn, *config, u->host);
      cancel();
      if (!tls.ok()) return Errorf("Head %q: %w", url, tls.error());
      conn = *tls;
    }

    const std::string request =
        "HEAD " + u->request_uri + " HTTP/1.1\r\nHost: " + u->authority_host +
        "\r\nUser-Agent: " + std::string(httputils::kHTTPClientUserAgent) + "\r\n\r\n";
    // Must be created after the TLS step, because it binds to the connection conn points to now.
    // Both requests use the same reader, so bytes it may already have taken in stay available for
    // the second answer.
    httputils::ResponseReader reader(*conn);
    auto head = SendHead(ctx, conn, reader, url, request);
    if (!head.ok()) return head.error();

    // A server that closes after its answer (HTTP/1.0, "Connection: close") cannot answer a
    // second request on the connection: the first answer's time stands.
    if (unified && KeepsConnection(*head)) {
      // The second request runs on an open connection, so its time leaves out the dial and
      // handshake. Head and start are replaced together, which keeps the checked status and the
      // measured time on the same request. If it fails, the test itself does not; a message is
      // logged for http URLs only.
      TimePoint second_start = Now();
      auto second = SendHead(ctx, conn, reader, url, request);
      if (second.ok()) {
        head = std::move(second);
        start = second_start;
      } else if (url.starts_with("http://")) {
        log::Errorln("%s failed to get the second response from %s: %v", adapter_->Name(), url,
                     second.error());
        log::Warnln(
            "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure "
            "better "
            "reliability. Due to some proxy providers hijacking test addresses and not being "
            "compatible with "
            "repeated HEAD requests, using HTTP may result in failed tests.");
      }
    }

    satisfied = expected.Check(static_cast<uint16_t>(head->status));
    delay = SaturatedDelay(Now() - start);
    return Error();
  }();
  // Runs for every outcome, so a URL that cannot be parsed also marks the proxy as not alive. An
  // unexpected status affects only the record: the caller still gets the delay and no error.
  Record(url, !err, satisfied, delay);
  if (err) return err;
  return delay;
}

Json Proxy::MarshalJSON() const {
  Json inner = adapter_->MarshalJSON();
  // The adapter's fields go in first, so those set below replace any of the same name. The sorted
  // map also settles the output order: keys are copied to the result alphabetically, whatever
  // order they were set in. An adapter result that is not an object adds nothing.
  std::map<std::string, Json> fields;
  if (inner.is_object())
    for (auto it = inner.begin(); it != inner.end(); ++it) fields[it.key()] = it.value();

  Json history = Json::array();
  for (const auto& h : DelayHistory()) history.push_back(h.ToJson());
  Json extra = Json::object();
  for (const auto& [url, state] : ExtraDelayHistories()) extra[url] = state.ToJson();
  const constant::ProxyInfo info = ProxyInfo();

  fields["history"] = std::move(history);
  fields["extra"] = std::move(extra);
  fields["alive"] = alive_.load();
  fields["name"] = Name();
  fields["udp"] = SupportUDP();
  fields["uot"] = SupportUOT();
  fields["xudp"] = info.XUDP;
  fields["tfo"] = info.TFO;
  fields["mptcp"] = info.MPTCP;
  fields["smux"] = info.SMUX;
  fields["interface"] = info.Interface;
  fields["routing-mark"] = info.RoutingMark;
  fields["provider-name"] = info.ProviderName;
  fields["dialer-proxy"] = info.DialerProxy;

  Json out = Json::object();
  for (auto& [k, v] : fields) out[k] = std::move(v);
  return out;
}

}  // namespace torvane::adapter
