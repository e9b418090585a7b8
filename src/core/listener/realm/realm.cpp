/*
 * Serves an HTTP rendezvous API: a server registers its addresses under a realm name, and clients
 * ask under that name for addresses to reach it. Registering returns a random session id, which is
 * the bearer token of the server's later calls; registering and connecting need the configured
 * token. A connect request queues a "punch" event that the session's event stream writes out, then
 * waits for addresses posted back under the same nonce. Request handlers and a sweeper task share
 * the session maps under one mutex, and a session lives only while heartbeats renew it.
 */
#include "core/listener/realm/realm.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>

#include "core/common/encoding/format.h"
#include "core/common/http/server/json_reply.h"
#include "core/common/http/server/router.h"
#include "core/common/http/server/server.h"
#include "core/common/http2/handler.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/tls_client.h"
#include "core/listener/config/protocol_servers.h"
#include "core/listener/inbound/listen.h"
#include "core/listener/local/tls.h"
#include "core/listener/protocol/server.h"
#include "core/log/log.h"

namespace torvane::listener::realm {

namespace hs = httpserver;
namespace inbound = adapter::inbound;

namespace {

// One server-sent event: kind becomes the "event:" line and data the JSON of the "data:" line.
struct Event {
  std::string kind;
  Json data;
};

using Addresses = std::vector<std::string>;

// One registration. Requests keep a shared pointer to it while they work, so it can outlive its
// removal from the maps; closed and done tell them that it is over. The fields addresses, expires,
// closed and pending change under Service::mu, while id, realm and client_ip stay as Register set
// them.
struct Session {
  std::string id;
  std::string realm;
  Addresses addresses;
  TimePoint expires;
  // Filled with TrySend, so a full queue refuses an event instead of making the sender wait.
  // Events sent while no stream is open stay here for the next one.
  Chan<Event> events{kEventQueue};
  // Fired by RemoveLocked; it wakes both the event streams and the connect requests waiting on
  // this session.
  std::shared_ptr<Signal> done = std::make_shared<Signal>();
  bool closed = false;
  // The key this session was counted under in ip_counts. Removal must lower that same entry, even
  // when later requests come from another address.
  std::string client_ip;
  // Connect attempts still waiting for the server's addresses, by nonce.
  std::map<std::string, std::shared_ptr<Chan<Addresses>>> pending;
};
using SessionPtr = std::shared_ptr<Session>;

// Writes the high half of each byte first: 0x3f becomes "3f".
std::string ToHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Sixteen random bytes give 32 hex characters. A failing generator throws, so no session ever gets
// a predictable id.
std::string RandToken() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("realm: no random bytes");
  return ToHex(b, sizeof b);
}

// Equal texts, compared in time that does not depend on where they differ.
bool SameToken(const std::string& a, const std::string& b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both buffers.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a non-ASCII char can be.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The canonical text of an IP address, an IPv4 address mapped into IPv6 written as IPv4.
std::optional<std::string> CanonicalIP(std::string_view text) {
  // When the text splits into host and port only the host is parsed; otherwise the whole text is
  // tried, so a bare address works too.
  std::string host(text);
  if (auto split = net::SplitHostPort(text); split.ok()) host = split->first;
  auto ip = net::IP::Parse(host);
  if (!ip.ok()) return std::nullopt;
  // Both spellings of one IPv4 address must give the same text, or a client would be counted under
  // two entries of ip_counts.
  return ip->Unmap().String();
}

void WriteErr(hs::ResponseWriter& w, int status, std::string_view code, std::string_view msg) {
  Json j;
  j["error"] = code;
  j["message"] = msg;
  hs::WriteJson(w, status, j);
}

// The request body decoded into what the API reads; keys are matched without regard to case,
// unknown keys are ignored and only the first JSON value counts.
struct Body {
  std::optional<Addresses> addresses;  // nullopt: absent or null
  std::string nonce, obfs;
};

// kEmpty is kept apart from kInvalid for Heartbeat, which takes an empty body as a plain renewal;
// the other callers refuse everything but kOk.
enum class BodyResult { kOk, kEmpty, kInvalid };

// Fills out key by key, so after kInvalid it may already hold the values of earlier keys and must
// not be used.
BodyResult DecodeBody(hs::Request& req, Body& out) {
  auto body = req.ReadBody(kMaxBody);
  // A body over the limit is refused as a whole, never parsed from its truncated start.
  if (!body.ok() || body->over_limit) return BodyResult::kInvalid;
  std::string_view text = body->data;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return BodyResult::kEmpty;
  nlohmann::json j;
  try {
    // The stream operator stops after one value, whereas nlohmann::json::parse on the text would
    // throw at anything following it. So "{} x" decodes as an empty object.
    std::istringstream in{std::string(text)};
    in >> j;
  } catch (const std::exception&) {
    return BodyResult::kInvalid;
  }
  // A bare null counts as an object without keys. Register then fails in ValidateAddresses with
  // "at least one address required", not with "invalid json".
  if (j.is_null()) return BodyResult::kOk;
  if (!j.is_object()) return BodyResult::kInvalid;
  // The object iterates in byte order of its keys, so of two keys that differ only in case the
  // later one wins: "Addresses" is read first and "addresses" then overrides it.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string key = Lower(it.key());
    const auto& v = it.value();
    if (key == "addresses") {
      if (v.is_null()) {
        out.addresses.reset();
        continue;
      }
      if (!v.is_array()) return BodyResult::kInvalid;
      Addresses list;
      for (const auto& e : v) {
        if (!e.is_string()) return BodyResult::kInvalid;
        list.push_back(e.get<std::string>());
      }
      // Assigned only once every element has proved to be a string. An empty array gives a set but
      // empty list, which ValidateAddresses refuses, unlike a missing key, which Heartbeat
      // accepts.
      out.addresses = std::move(list);
    } else if (key == "nonce" || key == "obfs") {
      // A null leaves the text empty, and ValidateHex then refuses it by its length where the
      // field is required.
      std::string s;
      if (v.is_string())
        s = v.get<std::string>();
      else if (!v.is_null())
        return BodyResult::kInvalid;
      (key == "nonce" ? out.nonce : out.obfs) = std::move(s);
    }
  }
  return BodyResult::kOk;
}

std::optional<std::string> ValidateAddresses(const std::optional<Addresses>& list) {
  if (!list || list->empty()) return "at least one address required";
  if (list->size() > kMaxAddresses) return Format("too many addresses (max %d)", kMaxAddresses);
  for (const auto& a : *list)
    if (!net::AddrPort::Parse(a).ok()) return "invalid address: " + a;
  return std::nullopt;
}

// len counts characters, not bytes: a nonce of 32 characters stands for 16 bytes.
std::optional<std::string> ValidateHex(std::string_view name, const std::string& v, size_t len) {
  if (v.size() != len) return Format("%s must be %d hex characters", name, len);
  for (char c : v)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return Format("%s must be valid hex", name);
  return std::nullopt;
}

// Starts from an explicit array so that an empty list is still written as [].
Json AddressesJson(const Addresses& a) {
  Json arr = Json::array();
  for (const auto& s : a) arr.push_back(s);
  return arr;
}

}  // namespace

// The state behind all the routes. An open session is in realms by name, in sessions by id, and
// counted once in ip_counts; Register makes the three changes together and RemoveLocked undoes
// them together. Handlers let go of mu before they write a reply or wait.
class Service : public std::enable_shared_from_this<Service> {
 public:
  // Guards the three maps and the changing fields of each session. It is not recursive: ByToken,
  // Remove, RemoveExpired and SendEvent take it themselves and must be called without it.
  std::mutex mu;
  std::map<std::string, SessionPtr> realms;
  std::map<std::string, SessionPtr> sessions;
  // Sessions held per client address. An entry is erased when it reaches zero, so the map does not
  // keep every address ever seen.
  std::map<std::string, int64_t> ip_counts;
  // Read without mu, like pattern, so both must be set before the first request and left alone
  // after it.
  ServiceOptions opts;
  std::unique_ptr<RE2> pattern;

  // An expired session counts as absent even before the sweeper has removed it. The session
  // returned can still be closed by another request once mu is released, so callers that change it
  // check closed again under the lock.
  SessionPtr ByToken(const std::string& token) {
    std::lock_guard lk(mu);
    auto it = sessions.find(token);
    if (it == sessions.end()) return nullptr;
    const SessionPtr& s = it->second;
    if (s->closed || Now() > s->expires) return nullptr;
    return s;
  }

  // Under mu.
  void RemoveLocked(const SessionPtr& s) {
    // Makes removal repeatable: a deregistration and the sweeper may both hold the same session,
    // and the second call changes nothing.
    if (s->closed) return;
    s->closed = true;
    s->done->Fire();
    // The name is freed only if it still belongs to this very session.
    if (auto it = realms.find(s->realm); it != realms.end() && it->second == s) realms.erase(it);
    if (auto it = sessions.find(s->id); it != sessions.end()) {
      // Lowered in the same branch that erases the session, so each session is subtracted once: a
      // count of 2 becomes 1 and stays, a count of 1 becomes 0 and its entry goes.
      if (auto c = ip_counts.find(s->client_ip); c != ip_counts.end() && --c->second <= 0)
        ip_counts.erase(c);
      sessions.erase(it);
    }
    // Closing a channel wakes the Connect request waiting on it with nullopt, which it answers
    // with a 404.
    for (auto& [nonce, q] : s->pending) q->Close();
    s->pending.clear();
  }

  void Remove(const SessionPtr& s) {
    std::lock_guard lk(mu);
    RemoveLocked(s);
  }

  // Checks the expiry again because Sweep releases mu between collecting and removing. A heartbeat
  // in that gap moves expires past now, and the session is kept.
  bool RemoveExpired(const SessionPtr& s, TimePoint now) {
    std::lock_guard lk(mu);
    if (s->closed || !(now > s->expires)) return false;
    RemoveLocked(s);
    return true;
  }

  // Does not wait, since mu is held: false means that the session is closed or its queue is full,
  // and the event is dropped.
  bool SendEvent(const SessionPtr& s, std::string kind, Json data) {
    std::lock_guard lk(mu);
    if (s->closed) return false;
    return s->events.TrySend(Event{std::move(kind), std::move(data)});
  }

  // Takes the first entry of the configured header, so "a , b" yields "a". When the header is
  // unset, missing or does not hold an IP address, the peer address of the connection is used.
  // Register counts its per-address limit under the result.
  std::string ClientIP(const hs::Request& req) const {
    if (!opts.proxy_header.empty()) {
      std::string v = req.header.Get(opts.proxy_header);
      if (!v.empty()) {
        v = v.substr(0, v.find(','));
        const size_t b = v.find_first_not_of(" \t");
        const size_t e = v.find_last_not_of(" \t");
        // substr throws for a start beyond the end, so a value of blanks only must be caught here;
        // it becomes empty and the peer address is used.
        v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
        if (auto ip = CanonicalIP(v)) return *ip;
      }
    }
    const std::string peer = req.remote_addr.String();
    if (auto ip = CanonicalIP(peer)) return *ip;
    if (auto split = net::SplitHostPort(peer); split.ok()) return split->first;
    return peer;
  }

  // The prefix is matched with its exact case. Anything else gives an empty text, which matches no
  // session id and which RealmTokenOK never accepts either.
  static std::string Bearer(const hs::Request& req) {
    const std::string v = req.header.Get("Authorization");
    if (v.size() < 7 || v.compare(0, 7, "Bearer ") != 0) return "";
    return v.substr(7);
  }

  // Without a configured token, registering and connecting are refused rather than open to
  // everyone.
  bool RealmTokenOK(const hs::Request& req) const {
    return !opts.token.empty() && SameToken(opts.token, Bearer(req));
  }

  // The realm name of the path, or nullopt after a 400.
  std::optional<std::string> RealmID(hs::Request& req, hs::ResponseWriter& w) const {
    // The name is unescaped before it is matched and looked up, so "a%62" and "ab" mean the same
    // realm.
    auto id = hs::PathUnescape(req.Param("id"));
    // PartialMatch is satisfied by a match anywhere in the name; a pattern that should bind the
    // whole name needs its own ^ and $.
    if (!id.ok() || !RE2::PartialMatch(*id, *pattern)) {
      WriteErr(w, 400, "bad_request", "invalid realm name");
      return std::nullopt;
    }
    return *id;
  }

  // A valid token used under another realm's path gives nullptr just like an unknown token, so the
  // caller's 401 does not tell them apart.
  SessionPtr SessionFor(const hs::Request& req, const std::string& realm) {
    SessionPtr s = ByToken(Bearer(req));
    if (!s || s->realm != realm) return nullptr;
    return s;
  }

  // Creates a session for a free name. The name check, both limits and the insertion happen under
  // one hold of mu; otherwise two requests could both find the name free or both take the last
  // place.
  void Register(hs::Request& req, hs::ResponseWriter& w) {
    auto realm = RealmID(req, w);
    if (!realm) return;
    const std::string ip = ClientIP(req);
    if (!RealmTokenOK(req)) {
      log::Debugln("[RealmServer] register unauthorized realm=%s remote=%s", *realm, ip);
      return WriteErr(w, 401, "invalid_token", "invalid realm token");
    }
    Body body;
    if (DecodeBody(req, body) != BodyResult::kOk)
      return WriteErr(w, 400, "bad_request", "invalid json");
    if (auto bad = ValidateAddresses(body.addresses)) return WriteErr(w, 400, "bad_request", *bad);
    std::unique_lock lk(mu);
    // An expired session still holds its name until Sweep removes it, so a registration in between
    // gets the 409.
    if (realms.count(*realm)) {
      lk.unlock();
      log::Debugln("[RealmServer] register conflict realm=%s remote=%s", *realm, ip);
      return WriteErr(w, 409, "realm_taken", "realm already registered");
    }
    // A limit of zero or less means no limit.
    if (opts.max_realms > 0 && static_cast<int64_t>(realms.size()) >= opts.max_realms) {
      lk.unlock();
      log::Debugln("[RealmServer] register rejected (global limit) realm=%s remote=%s", *realm, ip);
      return WriteErr(w, 429, "realm_limit_reached", "global realm limit reached");
    }
    if (opts.max_realms_per_ip > 0) {
      auto c = ip_counts.find(ip);
      // With a limit of 2, an address that already holds two sessions is refused its third.
      if (c != ip_counts.end() && c->second >= opts.max_realms_per_ip) {
        lk.unlock();
        log::Debugln("[RealmServer] register rejected (per-ip limit) realm=%s remote=%s", *realm,
                     ip);
        return WriteErr(w, 429, "ip_limit_reached", "per-ip realm limit reached");
      }
    }
    auto s = std::make_shared<Session>();
    s->id = RandToken();
    s->realm = *realm;
    s->addresses = *body.addresses;
    s->expires = After(std::chrono::seconds(kSessionTTLSeconds));
    s->client_ip = ip;
    realms[s->realm] = s;
    sessions[s->id] = s;
    ++ip_counts[ip];
    lk.unlock();
    log::Debugln("[RealmServer] registered realm=%s remote=%s addresses=%d", *realm, ip,
                 s->addresses.size());
    Json j;
    j["session_id"] = s->id;
    j["ttl"] = kSessionTTLSeconds;
    hs::WriteJson(w, 200, j);
  }

  // Needs the session's own token, not the realm token. Removal also ends the session's event
  // streams and the connect requests waiting on it.
  void Deregister(hs::Request& req, hs::ResponseWriter& w) {
    auto realm = RealmID(req, w);
    if (!realm) return;
    const std::string ip = ClientIP(req);
    SessionPtr s = SessionFor(req, *realm);
    if (!s) {
      log::Debugln("[RealmServer] deregister unauthorized realm=%s remote=%s", *realm, ip);
      return WriteErr(w, 401, "invalid_token", "invalid session token");
    }
    Remove(s);
    log::Debugln("[RealmServer] deregistered realm=%s remote=%s", *realm, ip);
    w.WriteHeader(204);
  }

  // Renews the session for a full lifetime and, when the body carries addresses, replaces the
  // stored ones; without them the stored ones stay.
  void Heartbeat(hs::Request& req, hs::ResponseWriter& w) {
    auto realm = RealmID(req, w);
    if (!realm) return;
    const std::string ip = ClientIP(req);
    SessionPtr s = SessionFor(req, *realm);
    if (!s) {
      log::Debugln("[RealmServer] heartbeat unauthorized realm=%s remote=%s", *realm, ip);
      return WriteErr(w, 401, "invalid_token", "invalid session token");
    }
    Body body;
    if (DecodeBody(req, body) == BodyResult::kInvalid)
      return WriteErr(w, 400, "bad_request", "invalid json");
    if (body.addresses)
      if (auto bad = ValidateAddresses(body.addresses))
        return WriteErr(w, 400, "bad_request", *bad);
    {
      std::unique_lock lk(mu);
      // The session may have been removed since SessionFor found it. Renewing it would not put it
      // back into the maps, so the caller has to learn that it is gone.
      if (s->closed) {
        lk.unlock();
        log::Debugln("[RealmServer] heartbeat on closed session realm=%s remote=%s", *realm, ip);
        return WriteErr(w, 401, "invalid_token", "invalid session token");
      }
      s->expires = After(std::chrono::seconds(kSessionTTLSeconds));
      if (body.addresses) s->addresses = *body.addresses;
    }
    log::Debugln("[RealmServer] heartbeat realm=%s remote=%s addresses_updated=%v", *realm, ip,
                 body.addresses.has_value());
    Json ack;
    ack["ttl"] = kSessionTTLSeconds;
    // The acknowledgement also travels down the event stream. If it is dropped the renewal still
    // stands and the request still gets its 200.
    if (!SendEvent(s, "heartbeat_ack", ack))
      log::Debugln("[RealmServer] heartbeat ack dropped realm=%s remote=%s", *realm, ip);
    Json j;
    j["ttl"] = kSessionTTLSeconds;
    hs::WriteJson(w, 200, j);
  }

  // Streams the session's queue until the client leaves or the session is removed. Receiving takes
  // an event out of the queue, so two streams on one session would divide the events between them.
  void Events(hs::Request& req, hs::ResponseWriter& w) {
    auto realm = RealmID(req, w);
    if (!realm) return;
    const std::string ip = ClientIP(req);
    SessionPtr s = SessionFor(req, *realm);
    if (!s) {
      log::Debugln("[RealmServer] events unauthorized realm=%s remote=%s", *realm, ip);
      return WriteErr(w, 401, "invalid_token", "invalid session token");
    }
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Cache-Control", "no-cache");
    w.Header().Set("Connection", "keep-alive");
    w.WriteHeader(200);
    // Sends the headers at once, so the client knows the stream is open before the first event
    // arrives.
    if (w.Flush()) return;
    std::shared_ptr<Signal> gone = w.ClientGone();
    log::Debugln("[RealmServer] event stream opened realm=%s remote=%s", *realm, ip);
    for (;;) {
      std::optional<Event> ev;
      int which = Select()
                      .Recv(s->events, [&](std::optional<Event> e) { ev = std::move(e); })
                      .Done(s->done)
                      .Done(gone)
                      .Run();
      // Select returns the position of the case that fired: 0 for the queue, 1 for done, 2 for
      // gone. Write errors are ignored here because the loop ends through the last two.
      if (which == 0 && ev) {
        (void)w.Write("event: " + ev->kind + "\ndata: " + DumpJson(ev->data) + "\n\n");
        (void)w.Flush();
        continue;
      }
      if (which == 2)
        log::Debugln("[RealmServer] event stream ended by client realm=%s remote=%s", *realm, ip);
      else
        log::Debugln("[RealmServer] event stream ended by removal realm=%s remote=%s", *realm, ip);
      return;
    }
  }

  // Passes the client's addresses to the registered server and holds the request until fresh
  // server addresses arrive, the wait runs out, the session is removed or the client leaves.
  void Connect(hs::Request& req, hs::ResponseWriter& w) {
    auto realm = RealmID(req, w);
    if (!realm) return;
    const std::string ip = ClientIP(req);
    if (!RealmTokenOK(req)) {
      log::Debugln("[RealmServer] connect unauthorized realm=%s remote=%s", *realm, ip);
      return WriteErr(w, 401, "invalid_token", "invalid realm token");
    }
    Body body;
    if (DecodeBody(req, body) != BodyResult::kOk)
      return WriteErr(w, 400, "bad_request", "invalid json");
    if (auto bad = ValidateAddresses(body.addresses)) return WriteErr(w, 400, "bad_request", *bad);
    if (auto bad = ValidateHex("nonce", body.nonce, 32))
      return WriteErr(w, 400, "bad_request", *bad);
    if (auto bad = ValidateHex("obfs", body.obfs, 64)) return WriteErr(w, 400, "bad_request", *bad);

    SessionPtr s;
    // Copied under mu because a heartbeat may replace the session's list while this request waits.
    Addresses snapshot;
    std::shared_ptr<Chan<Addresses>> attempt;
    {
      std::unique_lock lk(mu);
      auto it = realms.find(*realm);
      if (it == realms.end() || it->second->closed || Now() > it->second->expires) {
        lk.unlock();
        log::Debugln("[RealmServer] connect realm not found realm=%s remote=%s", *realm, ip);
        return WriteErr(w, 404, "realm_not_found", "realm not registered");
      }
      s = it->second;
      snapshot = s->addresses;
      // A nonce already in use is refused too: a second entry would replace the first one's
      // channel, and the first request would never see its answer.
      if (s->closed || s->pending.size() >= kMaxPending || s->pending.count(body.nonce)) {
        lk.unlock();
        log::Debugln("[RealmServer] connect refused (pending attempts) realm=%s remote=%s", *realm,
                     ip);
        return WriteErr(w, 503, "rate_limited", "too many in-flight connect attempts");
      }
      // Room for one list lets ConnectResponse deliver without blocking, even before this request
      // has reached its Select.
      attempt = std::make_shared<Chan<Addresses>>(1);
      // Entered before the punch event is sent, so that even an immediate answer finds its nonce.
      s->pending[body.nonce] = attempt;
    }
    // The attempt's entry goes when this request ends, whatever the outcome.
    struct Cancel {
      // A plain pointer is enough, as the wrapper made in NewHandler holds the service for the
      // whole call.
      Service* svc;
      SessionPtr s;
      std::string nonce;
      std::shared_ptr<Chan<Addresses>> attempt;
      // Takes mu, so no path out of Connect may still hold it once this object exists.
      ~Cancel() {
        std::lock_guard lk(svc->mu);
        auto it = s->pending.find(nonce);
        // Compares the channel as well as the nonce: after ConnectResponse has erased the entry,
        // another request may have entered the same nonce, and its entry must stay.
        if (it != s->pending.end() && it->second == attempt) s->pending.erase(it);
      }
    } cancel{this, s, body.nonce, attempt};

    Json punch;
    punch["addresses"] = AddressesJson(*body.addresses);
    punch["nonce"] = body.nonce;
    punch["obfs"] = body.obfs;
    if (!SendEvent(s, "punch", punch)) {
      log::Debugln("[RealmServer] connect refused (event buffer full) realm=%s remote=%s", *realm,
                   ip);
      return WriteErr(w, 503, "rate_limited", "server event buffer full");
    }
    log::Debugln(
        "[RealmServer] connect passed to server realm=%s remote=%s client_addrs=%d "
        "server_addrs=%d",
        *realm, ip, body.addresses->size(), snapshot.size());

    std::shared_ptr<Signal> gone = w.ClientGone();
    std::optional<Addresses> fresh;
    bool closed = false;
    int which = Select()
                    .Recv(*attempt,
                          [&](std::optional<Addresses> a) {
                            if (a)
                              fresh = std::move(a);
                            else
                              closed = true;
                          })
                    .Done(s->done)
                    .Done(gone)
                    .Until(After(opts.connect_wait))
                    .Run();
    if (which == 2) return;  // the client went away: no answer
    // RemoveLocked fires done and closes the channel, so either case can win the Select; both mean
    // the realm is gone.
    if (which == 1 || closed) {
      log::Debugln("[RealmServer] connect cancelled by removal realm=%s remote=%s", *realm, ip);
      return WriteErr(w, 404, "realm_not_found", "realm not registered");
    }
    // Running out of time is not an error: the client then gets a 200 with the addresses the
    // server had stored when the attempt began.
    Addresses chosen = snapshot;
    if (which == Select::kTimedOut) {
      log::Debugln("[RealmServer] connect answered after wait realm=%s remote=%s", *realm, ip);
    } else if (fresh && !fresh->empty()) {
      log::Debugln("[RealmServer] connect answered with fresh addresses realm=%s remote=%s n=%d",
                   *realm, ip, fresh->size());
      chosen = std::move(*fresh);
    }
    Json j;
    j["addresses"] = AddressesJson(chosen);
    j["nonce"] = body.nonce;
    j["obfs"] = body.obfs;
    hs::WriteJson(w, 200, j);
  }

  // The server's answer to a punch event, sent with its session token and the nonce in the path.
  // The nonce must have the same letter case as in the event, since it is looked up as text.
  void ConnectResponse(hs::Request& req, hs::ResponseWriter& w) {
    auto realm = RealmID(req, w);
    if (!realm) return;
    const std::string ip = ClientIP(req);
    const std::string nonce = req.Param("nonce");
    if (auto bad = ValidateHex("nonce", nonce, 32)) return WriteErr(w, 400, "bad_request", *bad);
    SessionPtr s = SessionFor(req, *realm);
    if (!s) {
      log::Debugln("[RealmServer] connect-response unauthorized realm=%s remote=%s", *realm, ip);
      return WriteErr(w, 401, "invalid_token", "invalid session token");
    }
    Body body;
    if (DecodeBody(req, body) != BodyResult::kOk)
      return WriteErr(w, 400, "bad_request", "invalid json");
    if (auto bad = ValidateAddresses(body.addresses)) return WriteErr(w, 400, "bad_request", *bad);
    bool delivered = false;
    {
      std::lock_guard lk(mu);
      auto it = s->pending.find(nonce);
      if (!s->closed && it != s->pending.end()) {
        auto q = it->second;
        // Erased before sending, so an attempt takes one answer and a second post for the same
        // nonce gets the 404.
        s->pending.erase(it);
        delivered = q->TrySend(Addresses(*body.addresses));
      }
    }
    if (!delivered) {
      log::Debugln("[RealmServer] connect response without attempt realm=%s remote=%s nonce=%s",
                   *realm, ip, nonce);
      return WriteErr(w, 404, "attempt_not_found", "no pending attempt for nonce");
    }
    log::Debugln("[RealmServer] connect response delivered realm=%s remote=%s addresses=%d", *realm,
                 ip, body.addresses->size());
    w.WriteHeader(204);
  }
};

Result<std::shared_ptr<Service>> NewService(const ServiceOptions& options) {
  auto svc = std::make_shared<Service>();
  svc->opts = options;
  RE2::Options o;
  // The pattern's error is returned to the caller below, so RE2 need not log it as well.
  o.set_log_errors(false);
  svc->pattern = std::make_unique<RE2>(options.pattern, o);
  if (!svc->pattern->ok())
    return Errorf("invalid realm name pattern %q: %v", options.pattern, svc->pattern->error());
  return svc;
}

// Builds the routes around a weak pointer, so the handler does not keep the service alive. Each
// call locks it for its own length; once the service is gone a call does nothing.
httpserver::Handler NewHandler(const std::shared_ptr<Service>& service) {
  hs::Router r;
  std::weak_ptr<Service> weak = service;
  auto bind = [weak](void (Service::*fn)(hs::Request&, hs::ResponseWriter&)) {
    return [weak, fn](hs::Request& req, hs::ResponseWriter& w) {
      if (auto s = weak.lock()) ((*s).*fn)(req, w);
    };
  };
  auto not_allowed = [](hs::Request&, hs::ResponseWriter& w) {
    WriteErr(w, 405, "bad_request", "method not allowed");
  };
  // Each path has a route for its method and a "*" route beside it, so that a wrong method gets
  // 405 instead of the 404 of the catch-all.
  r.Post("/v1/{id}", bind(&Service::Register));
  r.Delete("/v1/{id}", bind(&Service::Deregister));
  r.Handle("*", "/v1/{id}", not_allowed);
  r.Get("/v1/{id}/events", bind(&Service::Events));
  r.Handle("*", "/v1/{id}/events", not_allowed);
  r.Post("/v1/{id}/heartbeat", bind(&Service::Heartbeat));
  r.Handle("*", "/v1/{id}/heartbeat", not_allowed);
  r.Post("/v1/{id}/connect", bind(&Service::Connect));
  r.Handle("*", "/v1/{id}/connect", not_allowed);
  r.Post("/v1/{id}/connects/{nonce}", bind(&Service::ConnectResponse));
  r.Handle("*", "/v1/{id}/connects/{nonce}", not_allowed);
  r.Handle("*", "/*", [](hs::Request&, hs::ResponseWriter& w) {
    WriteErr(w, 404, "not_found", "unknown path");
  });
  return r.AsHandler();
}

// Collects first and removes afterwards, because RemoveLocked erases from the map walked here, and
// RemoveExpired takes mu itself. Both steps use the same now.
void Sweep(Service& service) {
  std::vector<SessionPtr> expired;
  TimePoint now;
  {
    std::lock_guard lk(service.mu);
    now = Now();
    for (const auto& [id, s] : service.sessions)
      if (s->expires < now) expired.push_back(s);
  }
  for (const auto& s : expired)
    if (service.RemoveExpired(s, now))
      log::Debugln("[RealmServer] expired session removed realm=%s", s->realm);
}

// Includes sessions that have expired but have not been swept yet.
size_t SessionCount(Service& service) {
  std::lock_guard lk(service.mu);
  return service.sessions.size();
}

struct Listener::State {
  std::shared_ptr<Service> service;  // the handler and the sweeper hold it weakly
  local::ServerTLSPtr tls;           // none: plain HTTP
  hs::Handler handler;               // over HTTP/2; the server's own over HTTP/1.1
  std::unique_ptr<hs::Server> server;
  // Stops the sweeper. It stays empty until New has opened the sockets, which is why CloseKind
  // tests it.
  CancelFunc cancel;
};

Listener::Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
Listener::~Listener() { Close(); }

Error Listener::CloseKind() {
  if (s_->cancel) s_->cancel();
  return Error();
}

// Runs one connection to its end: the TLS handshake if configured, then HTTP/2 when "h2" was
// negotiated and the HTTP/1.1 server otherwise. Both use the same handler and body limit.
void Listener::Serve(net::ConnPtr conn) const {
  net::ConnPtr served = conn;
  if (s_->tls) {
    auto t = s_->tls->Handshake(conn);
    if (!t.ok()) {
      conn->Close();
      return;
    }
    served = *t;
  }
  if (tls::NegotiatedProtocol(*served) == "h2") {
    http2::HandlerOptions ho;
    ho.max_body_bytes = kMaxBody;
    http2::ServeHandler(served, s_->handler, ho);
  } else {
    s_->server->ServeConn(served);
  }
  served->Close();
}

// Checks the settings first, then opens the sockets, and starts the sweeper last, so a failure on
// the way leaves no task running. The tunnel and additions are unnamed because the API answers
// requests itself.
Result<ListenerPtr> New(const config::Hysteria2RealmServer& settings, constant::TunnelPtr,
                        adapter::inbound::Additions) {
  ServiceOptions o;
  o.token = settings.Token;
  o.max_realms = settings.MaxRealms;
  o.max_realms_per_ip = settings.MaxRealmsPerIP;
  o.proxy_header = settings.TrustedProxyHeader;
  o.pattern = settings.RealmNamePattern;
  auto svc = NewService(o);
  if (!svc.ok()) return svc.error();

  config::AuthServer a = config::TLSSettings(settings, settings.Listen);
  // The API is served over HTTP/2 and HTTP/1.1: of the record's protocols those are offered, in
  // its order.
  a.NextProtos.clear();
  for (const std::string& p : settings.ALPN)
    if (p == "h2" || p == "http/1.1") a.NextProtos.push_back(p);
  auto s = std::make_shared<Listener::State>();
  s->service = *svc;
  // Either setting alone already asks for TLS, so half a pair goes to BuildServerTLS instead of
  // quietly giving plain HTTP.
  if (!settings.Certificate.empty() || !settings.PrivateKey.empty()) {
    auto t = local::BuildServerTLS(a);
    if (!t.ok()) return t.error();
    s->tls = *t;
  }
  hs::ServerOptions so;
  so.header_timeout = std::chrono::seconds(10);
  so.max_body_bytes = kMaxBody;
  s->handler = NewHandler(*svc);
  s->server = std::make_unique<hs::Server>(s->handler, so);

  auto l = std::make_shared<Listener>(s);
  l->Init(settings.String());
  if (Error e = l->ListenPlain("realm", protocol::SplitList(settings.Listen))) return e;

  auto [ctx, cancel] = WithCancel(Background());
  s->cancel = cancel;
  std::weak_ptr<Service> weak = *svc;
  // Sweeps about once a second. Select returns 0 when the context is cancelled, which ends the
  // task without waiting out the second; the service is locked only for one pass, so the task also
  // ends once its owner has released it.
  StartTask("realm-sweeper", [ctx = ctx, weak] {
    for (;;) {
      if (Select().Done(ctx->Done()).Until(After(std::chrono::seconds(1))).Run() == 0) return;
      auto svc = weak.lock();
      if (!svc) return;
      Sweep(*svc);
    }
  });
  return l;
}

}  // namespace torvane::listener::realm
