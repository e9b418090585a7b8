#include "core/transport/hysteria2/realm.h"

#include <openssl/rand.h>

#include <atomic>
#include <mutex>

#include "core/common/http2/session.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"
#include "core/log/log.h"
#include "core/transport/hysteria2/salamander.h"

namespace torvane::transport::hysteria2 {

namespace {

// How long one exchange with the service may take (a connect waits up to 10 s there).
constexpr Duration kRealmRequestTimeout = std::chrono::seconds(20);
constexpr size_t kRealmMaxReply = 64 * 1024;
constexpr size_t kRealmMaxLine = 64 * 1024;

struct URL {
  bool tls = false;
  std::string host;
  std::string address;  // host:port
  std::string prefix;   // path without a trailing "/"
};

// Splits the server URL at the first "/" after the scheme. For https, "host/base/" gives the
// address "host:443" and the prefix "/base"; request paths start with "/", so the trailing slash
// is removed to avoid doubling it.
Result<URL> ParseURL(const std::string& text) {
  URL u;
  std::string rest;
  if (text.rfind("http://", 0) == 0) {
    rest = text.substr(7);
  } else if (text.rfind("https://", 0) == 0) {
    u.tls = true;
    rest = text.substr(8);
  } else {
    const size_t colon = text.find("://");
    return Errorf("realm: unsupported server-url scheme: %s",
                  colon == std::string::npos ? text : text.substr(0, colon));
  }
  const size_t slash = rest.find('/');
  // Without a slash, find returns npos and substr takes the whole rest, leaving the prefix empty.
  std::string hostport = rest.substr(0, slash);
  if (slash != std::string::npos) u.prefix = rest.substr(slash);
  while (!u.prefix.empty() && u.prefix.back() == '/') u.prefix.pop_back();
  if (hostport.empty()) return Error::New("realm: server-url has no host");
  if (auto split = net::SplitHostPort(hostport); split.ok()) {
    u.host = split->first;
    u.address = hostport;
  } else {
    // No port could be split off, so the whole text is the host. Brackets around an IPv6 literal
    // are removed, because host is also the default TLS server name and is joined with the default
    // port below.
    u.host = hostport;
    if (u.host.size() > 2 && u.host.front() == '[' && u.host.back() == ']')
      u.host = u.host.substr(1, u.host.size() - 2);
    u.address = net::JoinHostPort(u.host, u.tls ? "443" : "80");
  }
  return u;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("realm: no random bytes");
  return Hex(b.data(), b.size());
}

// A buffered reader over a connection for the reply of one request.
class Reader {
 public:
  explicit Reader(net::Conn& c) : c_(c) {}
  // Appends what one read yields. Bytes that arrive together with an error still count as success,
  // so the caller can consume them first; a read with neither bytes nor an error is reported as
  // EOF to keep callers from looping forever.
  Error Fill() {
    uint8_t tmp[16 * 1024];
    auto r = c_.Read(tmp);
    buf_.append(reinterpret_cast<const char*>(tmp), r.n);
    if (r.n > 0) return Error();
    return r.err ? r.err : Error::New("EOF");
  }
  // Returns the next line without its LF or CRLF. Bytes after the newline stay in buf_ for the
  // next call, so head lines, chunks and body can be read in turn from one Reader.
  Result<std::string> Line() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Checked when no newline has been found, so the buffer can pass the limit by at most one 16
      // KiB read.
      if (buf_.size() > kRealmMaxLine) return Error::New("realm: reply line too long");
      if (Error e = Fill()) return e;
    }
  }
  // Blocks until n bytes are buffered and fails if the connection ends earlier. It sets no limit
  // of its own; callers bound n first.
  Result<std::string> Take(size_t n) {
    while (buf_.size() < n)
      if (Error e = Fill()) return e;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // Reads until the connection ends or the buffer passes the limit. This serves a body with no
  // stated length, whose end is marked by the close.
  std::string TakeAll() {
    while (buf_.size() <= kRealmMaxReply && !Fill()) {
    }
    return std::move(buf_);
  }
  // The next piece of a chunked body; empty at its end.
  Result<std::string> Chunk() {
    auto size_line = Line();
    if (!size_line.ok()) return size_line.error();
    size_t n = 0;
    try {
      // The size is hexadecimal, and stoul stops at the first character that is not a digit, so
      // "1a;name=x" reads as 26 and a chunk extension is ignored. A line without a leading number
      // throws and becomes an error.
      n = std::stoul(*size_line, nullptr, 16);
    } catch (...) {
      return Error::New("realm: bad chunk size");
    }
    if (n > kRealmMaxReply) return Error::New("realm: chunk too large");
    auto data = Take(n);
    if (!data.ok()) return data.error();
    // Consumes the line break after the chunk's data; otherwise the next call would read it as an
    // empty size line.
    if (auto crlf = Line(); !crlf.ok()) return crlf.error();
    return *data;
  }

 private:
  net::Conn& c_;
  std::string buf_;
};

struct Head {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // Compares names without regard to case and returns the first match. A missing header and an
  // empty one both give an empty string.
  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    return "";
  }
  bool Chunked() const {
    std::string te = Get("Transfer-Encoding");
    for (char& c : te) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return te.find("chunked") != std::string::npos;
  }
};

// Reads the status line and headers up to the blank line, leaving the body in the Reader. Interim
// replies such as 100 are skipped by looping to the next status line; 101 is returned because no
// further HTTP head follows it.
Result<Head> ReadHead(Reader& r) {
  Head h;
  for (;;) {
    auto status = r.Line();
    if (!status.ok()) return status.error();
    // "HTTP/1.1 200" is 12 characters long with the code at offset 9, so this length check makes
    // the atoi below start inside the line.
    if (status->rfind("HTTP/1.", 0) != 0 || status->size() < 12)
      return Errorf("realm: malformed reply %q", *status);
    h.status = std::atoi(status->c_str() + 9);
    h.headers.clear();
    for (size_t total = 0;;) {
      auto line = r.Line();
      if (!line.ok()) return line.error();
      if (line->empty()) break;
      // The limit covers the sum of the header lines, as Line bounds just a single one.
      total += line->size();
      if (total > kRealmMaxReply) return Error::New("realm: reply head too large");
      const size_t colon = line->find(':');
      if (colon == std::string::npos) continue;
      std::string v = line->substr(colon + 1);
      // For a value of blanks alone, find_first_not_of gives npos and the erase empties the
      // string.
      v.erase(0, v.find_first_not_of(" \t"));
      h.headers.emplace_back(line->substr(0, colon), v);
    }
    if (h.status >= 200 || h.status == 101) return h;
  }
}

// The connection of one request, TLS included; h2 when the service chose HTTP/2 by ALPN.
struct Opened {
  net::ConnPtr conn;
  bool h2 = false;
};

// Opens the connection for one request, bounded by ctx.
Result<Opened> Open(const ContextPtr& ctx, const RealmConfig& config, const URL& u) {
  if (!config.Dial) return Error::New("realm: no dialer");
  auto c = config.Dial(ctx, u.address);
  if (!c.ok()) return c.error();
  // Plain HTTP has no ALPN to choose by, so it goes on as HTTP/1.1.
  if (!u.tls) return Opened{*c, false};
  if (!config.TLS) return Error::New("realm: https without TLS settings");
  auto t = tls::TLSClientHandshake(ctx, *c, config.TLS,
                                   config.TLSServerName.empty() ? u.host : config.TLSServerName);
  if (!t.ok()) {
    (*c)->Close();
    return t.error();
  }
  const std::string p = tls::NegotiatedProtocol(**t);
  // An empty protocol means that none was negotiated and is treated as HTTP/1.1. Any other choice
  // is refused here, before a request is written in a format the service would not expect.
  if (!p.empty() && p != "http/1.1" && p != "h2") {
    (*t)->Close();
    return Errorf("realm: the service chose %s, which this client does not speak", p);
  }
  return Opened{*t, p == "h2"};
}

// Sends one HTTP/1.1 request on c.
Error SendRequest(net::Conn& c, const URL& u, std::string_view method, const std::string& path,
                  const std::string& bearer, const std::optional<Json>& body, bool keep_open) {
  std::string text = body ? DumpJson(*body) : std::string();
  std::string req = std::string(method) + " " + u.prefix + path + " HTTP/1.1\r\nHost: " + u.host +
                    "\r\nUser-Agent: torvane-realm\r\n";
  if (!bearer.empty()) req += "Authorization: Bearer " + bearer + "\r\n";
  if (body) req += "Content-Type: application/json\r\n";
  // A POST without a body still states a length of 0, so the service need not wait for one. A
  // heartbeat that found no addresses is such a request.
  if (body || method == "POST") req += "Content-Length: " + std::to_string(text.size()) + "\r\n";
  // The event stream leaves this header out because its reply is meant to go on. For other
  // requests, the close also marks the end of a body without a length.
  if (!keep_open) req += "Connection: close\r\n";
  req += "\r\n" + text;
  return c.Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())).err;
}

// One request over HTTP/2 on a connection of its own (the session owns conn): the stream,
// answered (its head read), and the session that carries it.
struct H2Exchange {
  http2::ClientConnectionPtr session;
  http2::ClientStreamPtr stream;
  int status = 0;
};

Result<H2Exchange> SendRequestH2(const ContextPtr& ctx, net::ConnPtr conn, const URL& u,
                                 std::string_view method, const std::string& path,
                                 const std::string& bearer, const std::optional<Json>& body) {
  // The session takes over the connection, so the failure paths below close the session instead of
  // conn.
  auto session = http2::NewClientConnection(std::move(conn));
  if (!session.ok()) return session.error();
  http2::RequestHead head;
  head.method = std::string(method);
  head.authority = u.address;
  head.path = u.prefix + path;
  head.fields.emplace_back("user-agent", "torvane-realm");
  if (!bearer.empty()) head.fields.emplace_back("authorization", "Bearer " + bearer);
  std::shared_ptr<http2::Body> out;
  if (body || method == "POST") {
    const std::string text = body ? DumpJson(*body) : std::string();
    if (body) head.fields.emplace_back("content-type", "application/json");
    head.fields.emplace_back("content-length", std::to_string(text.size()));
    // The body is written in full before the stream is opened, when nothing is reading from it
    // yet, so its capacity is set to hold the entire text.
    out = std::make_shared<http2::Body>(text.size() + 1);
    (void)out->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    out->CloseWrite();
  }
  H2Exchange ex;
  ex.session = *session;
  auto stream = ex.session->Open(head, out);
  if (!stream.ok()) {
    ex.session->Close();
    return stream.error();
  }
  ex.stream = *stream;
  // Waits for the response head alone. The caller reads the body from the stream and must then
  // close the session.
  auto res = ex.stream->WaitResponse(ctx);
  if (!res.ok()) {
    ex.session->Close();
    return res.error();
  }
  ex.status = res->status;
  return ex;
}

// ctx's end closes conn, so that a blocked read returns.
struct CloseOnDone {
  // Cancels the pending callback in the destructor, so a context that ends after the guard's scope
  // no longer closes the connection. The callback holds its own reference to the connection.
  std::function<bool()> stop;
  CloseOnDone(const ContextPtr& ctx, const net::ConnPtr& c)
      : stop(AfterFunc(ctx, [c] { c->Close(); })) {}
  ~CloseOnDone() { stop(); }
};

std::vector<std::string> Texts(const std::vector<net::AddrPort>& a) {
  std::vector<std::string> out;
  for (const auto& x : a) out.push_back(x.String());
  return out;
}

// Entries that are not strings or do not parse are skipped, so one bad entry does not discard the
// others. Callers treat an empty result as no usable peer.
std::vector<net::AddrPort> ParseAddresses(const Json& j) {
  std::vector<net::AddrPort> out;
  if (!j.is_array()) return out;
  for (const auto& e : j)
    if (e.is_string())
      if (auto ap = net::AddrPort::Parse(e.get<std::string>()); ap.ok()) out.push_back(*ap);
  return out;
}

// Prefers the service's own JSON "message" and falls back to the code, for example "status 404",
// when the body is not an object with such a string.
std::string ErrorText(const RealmReply& r) {
  auto j = ParseJson(r.body);
  if (j.ok() && j->is_object() && j->contains("message") && (*j)["message"].is_string())
    return (*j)["message"].get<std::string>();
  return "status " + std::to_string(r.status);
}

}  // namespace

// Checks the settings without any network traffic. The URL is parsed here so that a bad scheme or
// missing host is reported before a request is attempted.
Error CheckRealmConfig(const RealmConfig& config) {
  if (config.ServerURL.empty()) return Error::New("realm: server-url is required");
  if (auto u = ParseURL(config.ServerURL); !u.ok()) return u.error();
  if (config.RealmID.empty()) return Error::New("realm: realm-id is required");
  if (config.STUNServers.empty()) return Error::New("realm: stun-servers is required");
  return Error();
}

// Runs one complete exchange and returns whatever status the service gave; an error means that the
// exchange itself failed. Callers must therefore test the status too.
Result<RealmReply> RealmRequest(const ContextPtr& parent, const RealmConfig& config,
                                std::string_view method, const std::string& path,
                                const std::string& bearer, const std::optional<Json>& body) {
  auto [ctx, cancel] = WithTimeout(parent, kRealmRequestTimeout);
  // Releases the timeout on every return path. It is declared before the guard and so destroyed
  // after it: the guard's callback is stopped first, and this cancel does not set it off.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  auto u = ParseURL(config.ServerURL);
  if (!u.ok()) return u.error();
  auto opened = Open(ctx, config, *u);
  if (!opened.ok()) return opened.error();
  net::ConnPtr c = opened->conn;
  CloseOnDone guard(ctx, c);
  if (opened->h2) {
    auto ex = SendRequestH2(ctx, c, *u, method, path, bearer, body);
    if (!ex.ok()) return ex.error();
    RealmReply reply;
    reply.status = ex->status;
    uint8_t buf[16 * 1024];
    for (;;) {
      net::IoResult r = ex->stream->ResponseBody()->Read(buf);
      // The bytes are appended before the error is examined, because a read may deliver the last
      // piece together with EOF.
      reply.body.append(reinterpret_cast<const char*>(buf), r.n);
      if (reply.body.size() > kRealmMaxReply) {
        ex->session->Close();
        return Error::New("realm: reply too large");
      }
      if (Is(r.err, errors::EOF_)) break;
      if (r.err) {
        ex->session->Close();
        return r.err;
      }
    }
    ex->session->Close();
    return reply;
  }
  if (Error e = SendRequest(*c, *u, method, path, bearer, body, false)) {
    c->Close();
    return e;
  }
  Reader r(*c);
  auto head = ReadHead(r);
  if (!head.ok()) {
    c->Close();
    return head.error();
  }
  RealmReply reply;
  reply.status = head->status;
  // Chunked framing is tested before Content-Length, as HTTP/1.1 gives it precedence when both are
  // present.
  if (head->Chunked()) {
    for (;;) {
      auto piece = r.Chunk();
      if (!piece.ok()) {
        c->Close();
        return piece.error();
      }
      // A zero-size chunk gives an empty piece, which is the end of the body.
      if (piece->empty()) break;
      reply.body += *piece;
      if (reply.body.size() > kRealmMaxReply) break;
    }
  } else if (std::string cl = head->Get("Content-Length"); !cl.empty()) {
    const size_t n = std::strtoul(cl.c_str(), nullptr, 10);
    // Tested before Take, which would otherwise buffer as much as the header claims.
    if (n > kRealmMaxReply) {
      c->Close();
      return Error::New("realm: reply too large");
    }
    auto b = r.Take(n);
    if (!b.ok()) {
      c->Close();
      return b.error();
    }
    reply.body = *b;
  } else if (reply.status != 204) {
    reply.body = r.TakeAll();
  }
  c->Close();
  return reply;
}

// Parses an event stream incrementally: line_, kind_ and data_ persist between calls, so an event
// may be split anywhere across pieces. The lines "event: punch" and "data: {}" followed by a blank
// line call on_event("punch", "{}"). False means a line or an event's data grew past the limit,
// and the caller should give up the stream.
bool EventStreamReader::Feed(
    std::string_view bytes,
    const std::function<void(const std::string& kind, const std::string& data)>& on_event) {
  for (char ch : bytes) {
    if (ch != '\n') {
      if (line_.size() >= kRealmMaxLine) return false;
      line_ += ch;
      continue;
    }
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.empty()) {
      // A blank line ends the event. Blank lines with neither kind nor data before them are
      // ignored, and data without a kind is reported as "message".
      if (has_data_ || !kind_.empty()) on_event(kind_.empty() ? "message" : kind_, data_);
      kind_.clear();
      data_.clear();
      has_data_ = false;
      continue;
    }
    // A line without a colon is a field name with an empty value. A line that starts with a colon
    // gives an empty field name, matches nothing below and is thereby skipped as a comment.
    std::string field = line_, value;
    if (const size_t colon = line_.find(':'); colon != std::string::npos) {
      field = line_.substr(0, colon);
      value = line_.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    }
    line_.clear();
    if (field == "event") {
      kind_ = value;
    } else if (field == "data") {
      // Several data lines of one event are joined with newlines. has_data_ is used instead of
      // testing data_, so that an empty first data line still counts.
      if (has_data_) data_ += '\n';
      if (data_.size() + value.size() > kRealmMaxLine) return false;
      data_ += value;
      has_data_ = true;
    }
  }
  return true;
}

// Yields at most one address per configured server and skips those that cannot be split or
// resolved. The result can be empty, which callers must handle.
std::vector<net::AddrPort> ResolveStunServers(const ContextPtr& ctx, const RealmConfig& config,
                                              bool want_v6) {
  std::vector<net::AddrPort> out;
  for (const std::string& s : config.STUNServers) {
    auto split = net::SplitHostPort(StunServerAddress(s));
    if (!split.ok()) continue;
    const uint16_t port = static_cast<uint16_t>(std::atoi(split->second.c_str()));
    // A literal address needs no resolver and is taken whatever its family.
    if (auto ip = net::IP::Parse(split->first); ip.ok()) {
      out.emplace_back(ip->Unmap(), port);
      continue;
    }
    if (!config.Resolve) continue;
    auto ips = config.Resolve(ctx, split->first);
    if (!ips.ok()) {
      log::Warnln("[Hysteria2] realm: resolve STUN server %s: %v", split->first, ips.error());
      continue;
    }
    const net::IP* pick = nullptr;
    for (const auto& ip : *ips)
      if (ip.Unmap().Is6() == want_v6) {
        pick = &ip;
        break;
      }
    // With no address of the wanted family, the first one is used, so the server is still listed.
    if (!pick && !ips->empty()) pick = &ips->front();
    if (pick) out.emplace_back(pick->Unmap(), port);
  }
  return out;
}

void SendPunches(net::PacketConn& pc, const std::vector<net::AddrPort>& to,
                 const std::string& obfs) {
  Salamander s(obfs);
  for (const auto& addr : to) {
    for (int i = 0; i < 3; ++i) {
      uint8_t len_byte = 0;
      RAND_bytes(&len_byte, 1);
      // Gives 16 to 63 bytes: a random byte of 200 adds 200 % 48 = 8, for 24 in all. The output
      // buffer below is larger by the salt.
      std::vector<uint8_t> payload(16 + len_byte % 48);
      RAND_bytes(payload.data(), static_cast<int>(payload.size()));
      std::vector<uint8_t> out(payload.size() + Salamander::kSaltLen);
      s.Obfuscate(payload, out);
      (void)pc.WriteTo(out, net::Addr::UDP(addr));
    }
  }
}

// --- the server's registration ---

struct RealmRegistration::State : std::enable_shared_from_this<State> {
  RealmConfig config;
  std::shared_ptr<StunDemuxConn> sock;
  // Lives until Close cancels it. RunOnce derives a shorter context from it for each registration,
  // so one session can end without stopping the retries.
  ContextPtr ctx;
  CancelFunc cancel;
  // Guards session and addresses, which the heartbeat and punch tasks use concurrently. It is held
  // just to copy or swap them, not during network calls.
  std::mutex mu;
  std::string session;
  std::vector<std::string> addresses;
  // Atomic so that Registered can read it without taking mu.
  std::atomic<bool> registered{false};
  Signal ended;

  std::string Path(const std::string& tail = {}) const { return "/v1/" + config.RealmID + tail; }

  // Asks the STUN servers in turn through the shared socket, so the addresses found belong to the
  // port that will receive the traffic. Each query has a 3 s timeout, so three silent servers can
  // hold the caller for about 9 s. Repeated answers are dropped, and an empty list means that none
  // answered.
  std::vector<std::string> Discover() {
    const bool v6 = sock->LocalAddr().AddrPort().Addr().Unmap().Is6();
    std::vector<std::string> found;
    for (const auto& server : ResolveStunServers(ctx, config, v6)) {
      auto a = sock->Query(server, std::chrono::seconds(3));
      if (!a.ok()) {
        log::Debugln("[Hysteria2] realm: %v", a.error());
        continue;
      }
      const std::string t = a->String();
      if (std::find(found.begin(), found.end(), t) == found.end()) found.push_back(t);
    }
    return found;
  }

  // One registration's life: register, hold the event stream and heartbeat until either fails.
  void RunOnce() {
    auto addrs = Discover();
    if (addrs.empty()) {
      log::Warnln("[Hysteria2] realm %s: no STUN server answered", config.RealmID);
      return;
    }
    Json body;
    body["addresses"] = addrs;
    auto reply = RealmRequest(ctx, config, "POST", Path(), config.Token, body);
    if (!reply.ok()) {
      log::Warnln("[Hysteria2] realm %s: register: %v", config.RealmID, reply.error());
      return;
    }
    if (reply->status != 200) {
      log::Warnln("[Hysteria2] realm %s: register: %s", config.RealmID, ErrorText(*reply));
      return;
    }
    auto j = ParseJson(reply->body);
    if (!j.ok() || !j->is_object() || !(*j)["session_id"].is_string()) {
      log::Warnln("[Hysteria2] realm %s: register: malformed answer", config.RealmID);
      return;
    }
    {
      std::lock_guard lk(mu);
      session = (*j)["session_id"].get<std::string>();
      addresses = addrs;
    }
    registered = true;
    log::Infoln("[Hysteria2] realm %s registered at %s with %s", config.RealmID, config.ServerURL,
                Join(addrs));

    // A separate context lets this registration end its event task while ctx goes on for the next
    // attempt.
    auto [life, end_life] = WithCancel(ctx);
    auto self = shared_from_this();
    Signal events_done;
    Error started = TryStartTask("hysteria2-realm-events", [self, life = life, &events_done] {
      self->Events(life);
      events_done.Fire();
    });
    // If the task could not start, nothing else would fire the signal and the Wait below would
    // block. Firing it here also ends the loop, so registration is tried again after the retry
    // interval.
    if (started) events_done.Fire();
    for (;;) {
      int which = Select()
                      .Done(life->Done())
                      .Done(events_done)
                      .Until(After(config.HeartbeatInterval))
                      .Run();
      // Just the timeout means a heartbeat is due. The other two outcomes are a cancelled
      // registration or an ended event stream, and without the stream no punch request could
      // arrive.
      if (which != Select::kTimedOut) break;
      if (!Heartbeat()) break;
    }
    // The order matters: ending life closes the event connection and so unblocks its read, then
    // the wait lets the task finish. The task holds a reference to events_done on this stack, so
    // returning before it fires would leave that reference dangling.
    end_life();
    events_done.Wait();
    Deregister();
  }

  bool Heartbeat() {
    std::string token;
    {
      std::lock_guard lk(mu);
      token = session;
    }
    auto fresh = Discover();
    // When discovery finds nothing, the heartbeat is sent without a body, and the addresses stored
    // from earlier are kept.
    std::optional<Json> body;
    if (!fresh.empty()) {
      Json b;
      b["addresses"] = fresh;
      body = b;
    }
    auto reply = RealmRequest(ctx, config, "POST", Path("/heartbeat"), token, body);
    if (!reply.ok()) {
      log::Warnln("[Hysteria2] realm %s: heartbeat: %v", config.RealmID, reply.error());
      return true;  // a passing failure: the next one may reach the service in time
    }
    if (reply->status != 200) {
      log::Warnln("[Hysteria2] realm %s: heartbeat: %s", config.RealmID, ErrorText(*reply));
      return false;  // the session is gone: register again
    }
    if (!fresh.empty()) {
      std::lock_guard lk(mu);
      addresses = fresh;
    }
    return true;
  }

  void Deregister() {
    std::string token;
    {
      std::lock_guard lk(mu);
      // Taking the token out under the lock leaves the session empty, so a second call sends no
      // request.
      token.swap(session);
    }
    registered = false;
    if (token.empty()) return;
    // Uses a fresh context because ctx may already be cancelled by Close, which would stop the
    // DELETE before it was sent. The 5 s limit fits within the 10 s that Close waits.
    auto [c, cancel_c] = WithTimeout(Background(), std::chrono::seconds(5));
    (void)RealmRequest(c, config, "DELETE", Path(), token, std::nullopt);
    cancel_c();
  }

  // Holds the event stream until it ends, fails, or life is cancelled. It returns nothing: RunOnce
  // learns of the end through events_done and then registers anew.
  void Events(const ContextPtr& life) {
    std::string token;
    {
      std::lock_guard lk(mu);
      token = session;
    }
    auto u = ParseURL(config.ServerURL);
    if (!u.ok()) return;
    auto opened = Open(life, config, *u);
    if (!opened.ok()) {
      log::Warnln("[Hysteria2] realm %s: events: %v", config.RealmID, opened.error());
      return;
    }
    net::ConnPtr c = opened->conn;
    // The stream has no timeout of its own, so closing the connection when life ends is what frees
    // a blocked read.
    CloseOnDone guard(life, c);
    // The event stream's bytes: HTTP/2 body pieces, or HTTP/1.1 chunks (or bytes) after the head.
    std::function<Result<std::string>()> next;
    std::optional<H2Exchange> h2;
    std::optional<Reader> r;
    std::optional<Head> head;
    if (opened->h2) {
      auto ex = SendRequestH2(life, c, *u, "GET", Path("/events"), token, std::nullopt);
      if (!ex.ok() || ex->status != 200) {
        log::Warnln("[Hysteria2] realm %s: events: %s", config.RealmID,
                    ex.ok() ? "status " + std::to_string(ex->status) : ex.error().Text());
        if (ex.ok()) ex->session->Close();
        c->Close();
        return;
      }
      h2 = std::move(*ex);
      // This and the HTTP/1.1 variant below capture the locals by reference, which holds because
      // next is called only within this function.
      next = [&]() -> Result<std::string> {
        uint8_t buf[16 * 1024];
        net::IoResult got = h2->stream->ResponseBody()->Read(buf);
        if (got.n) return std::string(reinterpret_cast<const char*>(buf), got.n);
        return got.err ? got.err : Error::New("EOF");
      };
    } else {
      Error sent = SendRequest(*c, *u, "GET", Path("/events"), token, std::nullopt, true);
      r.emplace(*c);
      // A failed send is turned into a failed head, so one branch below logs and closes for both
      // cases.
      auto h = sent ? Result<Head>(sent) : ReadHead(*r);
      if (!h.ok() || h->status != 200) {
        log::Warnln("[Hysteria2] realm %s: events: %s", config.RealmID,
                    h.ok() ? "status " + std::to_string(h->status) : h.error().Text());
        c->Close();
        return;
      }
      head = std::move(*h);
      // An unchunked stream is taken byte by byte because Take waits for the full count; asking
      // for more could hold back a finished event until later bytes arrive. Fill still reads from
      // the connection in larger blocks.
      next = [&]() { return head->Chunked() ? r->Chunk() : r->Take(1); };
    }
    EventStreamReader events;
    auto self = shared_from_this();
    auto on_event = [&](const std::string& kind, const std::string& data) {
      if (kind != "punch") return;
      auto j = ParseJson(data);
      if (!j.ok() || !j->is_object()) return;
      auto peers = ParseAddresses((*j)["addresses"]);
      // The nonce names the client's request in the answer and obfs keys the punch packets, so an
      // event lacking either, or without a usable peer, is dropped.
      if (!(*j)["nonce"].is_string() || !(*j)["obfs"].is_string() || peers.empty()) return;
      std::string nonce = (*j)["nonce"].get<std::string>();
      std::string obfs = (*j)["obfs"].get<std::string>();
      (void)TryStartTask("hysteria2-realm-punch",
                         [self, peers, nonce, obfs] { self->AnswerPunch(peers, nonce, obfs); });
    };
    for (;;) {
      auto piece = next();
      // An empty piece is the final chunk of a chunked reply, so it ends the stream just as an
      // error does.
      if (!piece.ok() || piece->empty()) break;
      if (!events.Feed(*piece, on_event)) break;
    }
    if (h2) h2->session->Close();
    c->Close();
  }

  void AnswerPunch(const std::vector<net::AddrPort>& peers, const std::string& nonce,
                   const std::string& obfs) {
    // Punches go out before the slower discovery and request, so that the path towards the client
    // begins to open early.
    SendPunches(*sock->Inner(), peers, obfs);
    auto fresh = Discover();
    std::string token;
    {
      std::lock_guard lk(mu);
      token = session;
      // Falls back to the last addresses given to the service when the new discovery finds none.
      if (fresh.empty()) fresh = addresses;
    }
    Json body;
    body["addresses"] = fresh;
    auto reply = RealmRequest(ctx, config, "POST", Path("/connects/" + nonce), token, body);
    if (!reply.ok() || reply->status != 204)
      log::Debugln("[Hysteria2] realm %s: connect response: %s", config.RealmID,
                   reply.ok() ? ErrorText(*reply) : reply.error().Text());
    // The client's first packets may still be on their way: punch on for a little while.
    for (int i = 0; i < 5 && !ctx->Err(); ++i) {
      SendPunches(*sock->Inner(), peers, obfs);
      Select().Done(ctx->Done()).Until(After(std::chrono::milliseconds(200))).Run();
    }
  }

  static std::string Join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  }
};

RealmRegistration::RealmRegistration(RealmConfig config, std::shared_ptr<StunDemuxConn> sock)
    : s_(std::make_shared<State>()) {
  s_->config = std::move(config);
  s_->sock = std::move(sock);
  auto [ctx, cancel] = WithCancel(Background());
  s_->ctx = ctx;
  s_->cancel = cancel;
}

RealmRegistration::~RealmRegistration() { Close(); }

void RealmRegistration::Start() {
  // The task holds State by its own reference, so it can outlive the RealmRegistration object if
  // Close stops waiting first.
  auto s = s_;
  if (TryStartTask("hysteria2-realm", [s] {
        while (!s->ctx->Err()) {
          s->RunOnce();
          // The pause follows every attempt, whether it failed at once or ended after a long
          // session, which keeps a refusing service from being called in a tight loop. Close
          // interrupts it through ctx.
          Select().Done(s->ctx->Done()).Until(After(s->config.RetryInterval)).Run();
        }
        s->ended.Fire();
      }))
    s_->ended.Fire();
}

// Cancelling ends the running session, whose task then deregisters and fires ended. The wait is
// bounded, so a stuck exchange cannot hold the caller for more than 10 s.
void RealmRegistration::Close() {
  if (!s_->cancel) return;
  s_->cancel();
  s_->ended.WaitFor(std::chrono::seconds(10));
}

bool RealmRegistration::Registered() const { return s_->registered; }

// --- the client's connect ---

Result<net::AddrPort> RealmConnect(const ContextPtr& ctx, const RealmConfig& config,
                                   net::PacketConn& pc) {
  // The socket's own family decides which STUN addresses are preferred and which peer address is
  // returned.
  const bool v6 = pc.LocalAddr().AddrPort().Addr().Unmap().Is6();
  auto servers = ResolveStunServers(ctx, config, v6);
  if (servers.empty()) return Error::New("realm: no STUN server could be resolved");
  // Discovery runs on pc itself, the socket that later sends the punches, because a NAT mapping
  // belongs to the local port it was made from.
  auto mine = StunDiscover(pc, servers, std::chrono::seconds(3));
  if (!mine.ok()) return mine.error();
  // Both values are new for each connect: 16 bytes give a nonce of 32 hex characters, and 32 bytes
  // give an obfs key of 64. The server gets them in its punch event and uses the same key for its
  // packets.
  const std::string nonce = RandomHex(16);
  const std::string obfs = RandomHex(32);
  Json body;
  body["addresses"] = Texts(*mine);
  body["nonce"] = nonce;
  body["obfs"] = obfs;
  auto reply =
      RealmRequest(ctx, config, "POST", "/v1/" + config.RealmID + "/connect", config.Token, body);
  if (!reply.ok()) return Errorf("realm: connect: %w", reply.error());
  if (reply->status != 200) return Errorf("realm: connect: %s", ErrorText(*reply));
  auto j = ParseJson(reply->body);
  if (!j.ok() || !j->is_object()) return Error::New("realm: connect: malformed answer");
  auto peers = ParseAddresses((*j)["addresses"]);
  if (peers.empty()) return Error::New("realm: connect: no server address");
  // Punches go to all the addresses, though just one is returned, since it is not yet known which
  // can be reached.
  SendPunches(pc, peers, obfs);
  // Takes the first address of the socket's family, or the first of all if none matches. The
  // result is a candidate: no reply from it has been awaited here.
  for (const auto& p : peers)
    if (p.Addr().Unmap().Is6() == v6) return p;
  return peers.front();
}

}  // namespace torvane::transport::hysteria2
