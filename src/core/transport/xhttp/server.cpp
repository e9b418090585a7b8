/*
 * Turns HTTP requests into connections for a handler. ServeHTTP1 and ServeHTTP2 wrap a request in
 * an Exchange and pass it to Serve, which checks host, path and padding and then picks a role by
 * method, session id, sequence number and mode. A session's uploads go into its UploadQueue, and
 * the session's GET joins that queue with its own response into one connection. Without a session,
 * a single request's body and response form the connection. Serve blocks while its stream lives,
 * because the Exchange it works on ends with the call.
 */
#include "core/transport/xhttp/server.h"

#include <charconv>
#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/deadline_conn.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"
#include "core/common/runtime/timer.h"
#include "core/transport/xhttp/h1.h"

namespace torvane::transport::xhttp {

namespace {

const Error kReaderExists = Error::Sentinel("uploadQueue.reader already exists");
const Error kQueueTooLarge = Error::Sentinel("packet queue is too large");
const Error kTooMuchBuffered = Error::Sentinel("too many buffered uploads");

// All packet payloads one handler holds (stored, or waiting for room) stay under this: an
// upload that could pass it is answered 503 before its body is read.
constexpr int64_t kMaxBufferedBytes = int64_t{256} << 20;

}  // namespace

// ---- UploadQueue ----

Error UploadQueue::Push(Packet p) {
  // A queue takes numbered packets until a Reader is pushed; after that every push is refused, so
  // the Reader is the last source of bytes.
  std::unique_lock lk(mu_);
  if (closed_) return errors::ClosedPipe;
  if (reader_) return kReaderExists;
  if (p.Reader) {
    reader_ = std::move(p.Reader);
    lk.unlock();
    pushed_.notify_all();
    return Error();
  }
  // A number already delivered would be stored for ever: it is taken and dropped.
  if (p.Seq < next_seq_) return Error();
  // A pusher waiting for room holds its payload too: it counts from here on.
  const auto size = static_cast<int64_t>(p.Payload.size());
  // The loop below waits only while more than max_packets_ are stored: with a maximum of 2, a
  // third packet is still stored and a fourth waits. That extra packet lets Read tell a full queue
  // with a gap from one that is merely waiting.
  if (budget_) budget_->fetch_add(size);
  while (packets_.size() > max_packets_ && !closed_) popped_.wait(lk);
  if (closed_) {
    if (budget_) budget_->fetch_sub(size);
    return errors::ClosedPipe;
  }
  // A repeated number replaces the stored payload. Both sizes are in the budget at this point, so
  // the old one comes off: 100 bytes replaced by 40 go from 140 to 40.
  auto [it, fresh] = packets_.try_emplace(p.Seq);
  if (!fresh && budget_) budget_->fetch_sub(static_cast<int64_t>(it->second.size()));
  it->second = std::move(p.Payload);
  lk.unlock();
  pushed_.notify_all();
  return Error();
}

// Serves the rest of buf_ first, then the packet numbered next_seq_, then the pushed Reader, and
// only then reports the end, a gap or a timeout. Packets may arrive in any order: with 1 and 2
// stored, nothing is delivered until 0 comes.
net::IoResult UploadQueue::Read(std::span<uint8_t> b) {
  std::unique_lock lk(mu_);
  while (off_ >= buf_.size()) {
    auto it = packets_.find(next_seq_);
    if (it != packets_.end()) {
      // The budget covers packets_ and waiting pushers only; a payload moved into buf_ no longer
      // counts.
      if (budget_) budget_->fetch_sub(static_cast<int64_t>(it->second.size()));
      buf_ = std::move(it->second);
      off_ = 0;
      packets_.erase(it);
      ++next_seq_;
      popped_.notify_all();
      // An empty payload leaves off_ equal to buf_.size(), so the loop moves on to the next number
      // instead of returning a read of zero bytes.
      continue;
    }
    // The lock is dropped before this read, which may block, so that Close and SetReadDeadline can
    // still reach the Reader. The local copy keeps it alive meanwhile.
    if (reader_) {
      ReadCloserPtr r = reader_;
      lk.unlock();
      return r->Read(b);
    }
    if (closed_) return {0, errors::EOF_};
    // The next number is missing and pushers are already held back by the full queue, so waiting
    // could last for ever; the stream fails instead.
    if (packets_.size() > max_packets_) return {0, kQueueTooLarge};
    if (deadline_ != kNoDeadline && Now() >= deadline_) return {0, errors::Timeout};
    if (deadline_ == kNoDeadline)
      pushed_.wait(lk);
    else
      pushed_.wait_until(lk, deadline_);
  }
  // A payload larger than b is handed out in pieces: 10 bytes read through a 4-byte span come as
  // 4, 4 and 2.
  size_t n = std::min(b.size(), buf_.size() - off_);
  std::memcpy(b.data(), buf_.data() + off_, n);
  off_ += n;
  if (off_ >= buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  return {n, Error()};
}

// The deadline is kept for waits in Read and also passed to a Reader already present. The wake-up
// makes a waiting Read go round its loop and take up the new time.
void UploadQueue::SetReadDeadline(TimePoint t) {
  ReadCloserPtr r;
  {
    std::lock_guard lk(mu_);
    deadline_ = t;
    r = reader_;
  }
  if (r) r->SetReadDeadline(t);
  pushed_.notify_all();
}

// May be called repeatedly; the stored payloads leave the budget only the first time. Pushers
// waiting for room are not in packets_, so each takes its own size back when it wakes. The Reader
// is closed after the lock is released.
Error UploadQueue::Close() {
  ReadCloserPtr r;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      if (budget_)
        for (auto& [seq, payload] : packets_)
          budget_->fetch_sub(static_cast<int64_t>(payload.size()));
      packets_.clear();
    }
    r = reader_;
  }
  pushed_.notify_all();
  popped_.notify_all();
  return r ? r->Close() : Error();
}

size_t UploadQueue::Stored() const {
  std::lock_guard lk(mu_);
  return packets_.size();
}

namespace {

// Gives a connection the queue as its reading side, so that closing that side also closes the
// queue and wakes its waiting pushers.
class QueueReader final : public ReadCloser {
 public:
  explicit QueueReader(UploadQueuePtr q) : q_(std::move(q)) {}
  net::IoResult Read(std::span<uint8_t> p) override { return q_->Read(p); }
  Error Close() override { return q_->Close(); }
  Error SetReadDeadline(TimePoint t) override {
    q_->SetReadDeadline(t);
    return Error();
  }

 private:
  UploadQueuePtr q_;
};

// One exchange seen as a stream's writing side (and, for stream-one and stream-up, its request
// body as the reading side).
class ServerConn final : public WriteCloser, public ReadCloser {
 public:
  ServerConn(Exchange& ex, ReadCloserPtr body) : ex_(ex), body_(std::move(body)) {}
  net::IoResult Write(std::span<const uint8_t> p) override {
    // The lock is held across the write, so Close waits for a write in progress, and a later write
    // fails before it touches ex_.
    std::lock_guard lk(mu_);
    if (closed_) return {0, errors::ClosedPipe};
    return ex_.Write(p);
  }
  net::IoResult Read(std::span<uint8_t> p) override {
    if (!body_) return {0, errors::EOF_};
    return body_->Read(p);
  }
  Error Close() override {
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        closed_ = true;
        done_.Fire();
      }
    }
    return body_ ? body_->Close() : Error();
  }
  Error SetReadDeadline(TimePoint t) override {
    return body_ ? body_->SetReadDeadline(t) : Error();
  }
  Error SetWriteDeadline(TimePoint t) override {
    std::lock_guard lk(mu_);
    if (closed_) return Error();
    return ex_.SetWriteDeadline(t);
  }
  Signal& Done() { return done_; }

 private:
  // A local of ServeHTTP1 or ServeHTTP2, while this object is shared with other tasks. Close has
  // to come before that call returns; after it neither Write nor SetWriteDeadline uses the
  // reference.
  Exchange& ex_;
  ReadCloserPtr body_;
  std::mutex mu_;
  bool closed_ = false;
  Signal done_;
};

// The uploads of one session id. connected fires when the GET arrives, and from then on the reaper
// leaves the session alone.
struct Session {
  UploadQueuePtr queue;
  Signal connected;
};

// Compares hosts without regard to case or port: "Example.com:8443" equals "example.com", and
// "[::1]:443" is cut to "::1". A name with several colons and no bracket is taken as a bare IPv6
// address and keeps them all.
bool EqualHost(std::string a, std::string b) {
  auto cut = [](std::string& s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!s.empty() && s.front() == '[') {
      size_t close = s.find(']');
      if (close != std::string::npos && close + 1 < s.size() && s[close + 1] == ':') {
        s = s.substr(1, close - 1);
      }
      return;
    }
    size_t colon = s.rfind(':');
    if (colon != std::string::npos && s.find(':') == colon) s.resize(colon);
  };
  cut(a);
  cut(b);
  return a == b;
}

// Decodes the URL-safe alphabet without padding; '=' is an error. Each character adds 6 bits and a
// byte leaves once 8 are there: "QUI" is 16, 20, 8, which gives 65 and 66 ("AB") with 2 bits left
// over and dropped.
Result<std::string> DecodeBase64URL(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One character beyond a group of four holds only 6 bits, too few for a byte, so no encoder
  // produces such a length.
  if (in.size() % 4 == 1) return Error::New("illegal base64 data");
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) return Error::New("illegal base64 data");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

// What outlives a single request, shared with timers, tasks and close hooks. mu guards sessions
// and pending, and pending equals the number of sessions in the map whose connected has not fired.
struct ServerHandler::State {
  Config config;
  std::string prefix;
  ConnHandler handler;
  Range x_padding_bytes, sc_max_each_post_bytes, sc_stream_up_server_secs, sc_max_buffered_posts;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions;
  size_t pending = 0;  // sessions still waiting for their download
  std::atomic<int64_t> buffered{0};
  std::atomic<int64_t> session_wait_ns{std::chrono::nanoseconds(kSessionWait).count()};

  // With which given, the entry goes only if it is still that very session, so a late reaper or
  // close hook can't remove a newer session under the same id. Closing the queue ends its readers
  // and frees its budget.
  void DeleteSession(const std::string& id, const std::shared_ptr<Session>& which) {
    std::lock_guard lk(mu);
    auto it = sessions.find(id);
    if (it == sessions.end() || (which && it->second != which)) return;
    if (!it->second->connected.Fired() && pending > 0) --pending;
    it->second->queue->Close();
    sessions.erase(it);
  }

  // The session of id, created when absent; none when too many wait for their download.
  std::shared_ptr<Session> Upsert(const std::string& id, const std::shared_ptr<State>& self) {
    std::lock_guard lk(mu);
    auto it = sessions.find(id);
    if (it != sessions.end()) return it->second;
    if (pending >= kMaxPendingSessions) return nullptr;
    auto s = std::make_shared<Session>();
    s->queue = std::make_shared<UploadQueue>(static_cast<size_t>(sc_max_buffered_posts.Max));
    // The queues of all sessions add to this one counter through a pointer, so the State has to
    // outlive their use of it.
    s->queue->SetBudget(&buffered);
    sessions.emplace(id, s);
    ++pending;
    // The timer holds weak references, so it keeps neither the handler's state nor a finished
    // session alive. When the GET has not come by then, the session is removed in a task of its
    // own, not in the timer callback.
    std::weak_ptr<State> weak = self;
    std::weak_ptr<Session> ws = s;
    AfterFunc(std::chrono::nanoseconds(session_wait_ns.load()), [weak, ws, id] {
      auto st = weak.lock();
      auto sess = ws.lock();
      if (!st || !sess || sess->connected.Fired()) return;
      StartTask("xhttp-reaper", [st, sess, id] { st->DeleteSession(id, sess); });
    });
    return s;
  }

  // The check keeps a second GET of the same session from lowering pending twice.
  void MarkConnected(Session& s) {
    std::lock_guard lk(mu);
    if (!s.connected.Fired()) {
      s.connected.Fire();
      if (pending > 0) --pending;
    }
  }
};

// Each range is resolved once here, and the first invalid setting fails the whole construction, so
// Serve can use the values without checking them again.
Result<std::shared_ptr<ServerHandler>> ServerHandler::New(const Config& config,
                                                          ConnHandler handler) {
  auto s = std::make_shared<State>();
  s->config = config;
  s->prefix = config.NormalizedPath();
  s->handler = std::move(handler);
  auto a = config.GetNormalizedXPaddingBytes();
  if (!a.ok()) return a.error();
  auto b = config.GetNormalizedScMaxEachPostBytes();
  if (!b.ok()) return b.error();
  auto c = config.GetNormalizedScStreamUpServerSecs();
  if (!c.ok()) return c.error();
  auto d = config.GetNormalizedScMaxBufferedPosts();
  if (!d.ok()) return d.error();
  if (Error e = CheckUplinkDataPlacement(config)) return e;
  s->x_padding_bytes = *a;
  s->sc_max_each_post_bytes = *b;
  s->sc_stream_up_server_secs = *c;
  s->sc_max_buffered_posts = *d;
  return std::shared_ptr<ServerHandler>(new ServerHandler(std::move(s)));
}

// The map is swapped out under the lock and the queues are closed outside it. Close hooks that run
// later hold the State themselves and find no entry.
ServerHandler::~ServerHandler() {
  std::map<std::string, std::shared_ptr<Session>, std::less<>> all;
  {
    std::lock_guard lk(s_->mu);
    all.swap(s_->sessions);
  }
  for (auto& [id, sess] : all) sess->queue->Close();
}

const std::string& ServerHandler::Prefix() const { return s_->prefix; }

// A plain prefix comparison; a path shorter than the prefix doesn't match.
bool ServerHandler::Owns(std::string_view path) const {
  return path.substr(0, s_->prefix.size()) == s_->prefix;
}

size_t ServerHandler::Sessions() const {
  std::lock_guard lk(s_->mu);
  return s_->sessions.size();
}

// Affects only sessions created afterwards, since a timer already started keeps its time.
void ServerHandler::SetSessionWait(Duration d) {
  s_->session_wait_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void ServerHandler::Serve(Exchange& ex) {
  State& st = *s_;
  const Config& cfg = st.config;
  const ServerRequest& req = ex.Request();
  auto not_found = [&] { ex.Reply(404, "404 page not found\n"); };
  if (!cfg.Host.empty() && !EqualHost(req.host, cfg.Host)) return not_found();
  if (!Owns(req.path)) return not_found();

  WriteResponseHeader(cfg, ex.ResponseHeader(), req);
  XPaddingConfig pad;
  pad.Length = st.x_padding_bytes.Rand();
  if (cfg.XPaddingObfsMode) {
    pad.Placement = {cfg.XPaddingPlacement, cfg.XPaddingKey, cfg.XPaddingHeader, ""};
    pad.Method = cfg.XPaddingMethod;
  } else {
    pad.Placement = {"header", "", "X-Padding", ""};
    pad.Method = "repeat-x";
  }
  ApplyXPaddingToResponse(ex.ResponseHeader(), pad);
  // Answered before the padding check, so a preflight request needs no padding and creates no
  // session.
  if (req.method == "OPTIONS") return ex.Reply(200, "");

  auto [padding, where] = ExtractXPaddingFromRequest(cfg, req, cfg.XPaddingObfsMode);
  // Comes before Upsert, so a request with wrong padding takes no place among the pending
  // sessions.
  if (!IsPaddingValid(padding, st.x_padding_bytes.Min, st.x_padding_bytes.Max, cfg.XPaddingMethod,
                      &cfg))
    return ex.Reply(400, "invalid xpadding\n");

  const Meta meta = ExtractMetaFromRequest(cfg, req, st.prefix);
  std::shared_ptr<Session> session;
  if (!meta.session_id.empty()) {
    session = st.Upsert(meta.session_id, s_);
    if (!session) return ex.Reply(503, "too many pending sessions\n");
  }
  const std::string mode = cfg.NormalizedMode();
  const bool get = req.method == "GET";
  const bool has_session = !meta.session_id.empty(), has_seq = !meta.seq.empty();

  // Sends the head of an open-ended response. X-Accel-Buffering asks nginx not to hold the bytes
  // back, and no-store keeps caches out. After an error the callers only clean up and send no
  // reply of their own.
  auto streaming_reply = [&](bool sse) -> Error {
    auto& h = ex.ResponseHeader();
    h.Set("X-Accel-Buffering", "no");
    h.Set("Cache-Control", "no-store");
    if (sse && !cfg.NoSSEHeader) h.Set("Content-Type", "text/event-stream");
    return ex.StartStream(200);
  };
  // Runs the handler in a task of its own while Serve goes on to wait. The task captures copies of
  // the handler and the connection because it may still run after Serve has returned.
  auto start_conn = [&](const WriteCloserPtr& w, ReadCloserPtr r, std::function<void()> on_close) {
    auto c = std::make_shared<SplitConn>(w, std::move(r), std::move(on_close));
    c->Addr().SetRemoteAddr(ex.RemoteAddr());
    c->Addr().SetLocalAddr(ex.LocalAddr());
    net::ConnPtr conn = c;
    ConnHandler handler = st.handler;
    StartTask("xhttp-conn", [handler, conn] { handler(conn); });
    return conn;
  };
  auto wait = [&](ServerConn& sc) {
    // Returns when the stream's writing side is closed or the client is seen to be gone. Until
    // then the exchange must stay alive.
    std::shared_ptr<Signal> gone = ex.Gone();
    Select().Done(sc.Done()).Done(gone).Run();
  };

  if (!get && has_session && !has_seq && (mode == "auto" || mode == "stream-up")) {
    // The upload half of stream-up.
    auto body = ex.Body();
    // Pushed before the response starts, so that a refused push can still be answered with 409.
    // Over HTTP/1.1 a reader that gets to the body this early waits in DeferredBody until the
    // connection is taken over.
    auto sc = std::make_shared<ServerConn>(ex, body);
    if (Error e = session->queue->Push(Packet{0, {}, sc})) return ex.Reply(409, e.Text() + "\n");
    if (streaming_reply(true)) {
      sc->Close();
      return;
    }
    const bool keepalive =
        !req.header.Get("Referer").empty() && st.sc_stream_up_server_secs.Max > 0;
    if (keepalive) {
      // Padding written into the upload's reply now and then keeps intermediaries from closing
      // an upload that gets no bytes back. The chain ends at the first failed write.
      auto state = s_;
      // The function refers to itself weakly, since a strong reference would be a cycle that never
      // frees it. The running task or the pending timer owns it, so it goes away once a round sets
      // no new timer.
      auto tick = std::make_shared<std::function<void()>>();
      std::weak_ptr<std::function<void()>> wtick = tick;
      std::weak_ptr<ServerConn> weak = sc;
      *tick = [state, weak, wtick] {
        auto c = weak.lock();
        auto self = wtick.lock();
        if (!c || !self) return;
        std::string x(static_cast<size_t>(state->x_padding_bytes.Rand()), 'X');
        if (c->Write({reinterpret_cast<const uint8_t*>(x.data()), x.size()}).err) return;
        ::torvane::AfterFunc(std::chrono::seconds(state->sc_stream_up_server_secs.Rand()),
                             [self] { StartTask("xhttp-keepalive", [self] { (*self)(); }); });
      };
      StartTask("xhttp-keepalive", [tick] { (*tick)(); });
    }
    // The session's side ends this too: closing the queue closes sc, which fires Done.
    wait(*sc);
    sc->Close();
    return;
  }

  if (!get && has_session && has_seq && (mode == "auto" || mode == "packet-up")) {
    const std::string placement =
        cfg.UplinkDataPlacement.empty() ? "body" : cfg.UplinkDataPlacement;
    const std::string& key = cfg.UplinkDataKey;
    const int64_t limit = st.sc_max_each_post_bytes.Max;
    std::string header_part, cookie_part, body_part;
    // The payload is split over headers numbered from 0, such as key-0 and key-1, up to the first
    // missing or empty one. Stopping past twice the limit loses nothing, as that much is refused
    // anyway: with a limit of 300, 602 characters decode to 451 bytes.
    if (placement == "auto" || placement == "header") {
      std::string joined;
      for (size_t i = 0;; ++i) {
        std::string v = req.header.Get(Format("%s-%d", key, i));
        if (v.empty()) break;
        joined += v;
        if (static_cast<int64_t>(joined.size()) > limit * 2) break;
      }
      auto d = DecodeBase64URL(joined);
      if (!d.ok()) return ex.Reply(400, "invalid base64 in header's payload\n");
      header_part = std::move(*d);
    }
    if (placement == "auto" || placement == "cookie") {
      std::string joined;
      // As for headers, but the names use an underscore, and only an absent cookie ends the run;
      // an empty one is passed over.
      for (size_t i = 0;; ++i) {
        const std::string name = Format("%s_%d", key, i);
        if (!req.HasCookie(name)) break;
        joined += req.Cookie(name);
        if (static_cast<int64_t>(joined.size()) > limit * 2) break;
      }
      auto d = DecodeBase64URL(joined);
      if (!d.ok()) return ex.Reply(400, "invalid base64 in cookies' payload\n");
      cookie_part = std::move(*d);
    }
    if (placement == "auto" || placement == "body") {
      // An unknown length is -1 and passes here; ReadBody still bounds what is read. In the budget
      // test below, held > 0 lets an upload in when nothing is buffered, even if the limit alone
      // exceeds the budget.
      if (ex.ContentLength() > limit) return ex.Reply(413, "body too large\n");
      // The budget of all buffered payloads is taken before the body is read.
      if (const int64_t held = st.buffered.load(); held > 0 && held + limit > kMaxBufferedBytes)
        return ex.Reply(503, kTooMuchBuffered.Text() + "\n");
      bool over = false;
      auto b = ex.ReadBody(static_cast<size_t>(limit), over);
      if (!b.ok()) return ex.Reply(400, "failed to read body\n");
      if (over) return ex.Reply(413, "body too large\n");
      body_part = std::move(*b);
    }
    std::string payload;
    if (placement == "auto")
      payload = header_part + cookie_part + body_part;
    else if (placement == "header")
      payload = std::move(header_part);
    else if (placement == "cookie")
      payload = std::move(cookie_part);
    else if (placement == "body")
      payload = std::move(body_part);
    // Each part can fit while the sum doesn't: with a limit of 300, 200 bytes in headers and 200
    // in the body are refused here.
    if (static_cast<int64_t>(payload.size()) > limit) return ex.Reply(413, "body too large\n");
    uint64_t seq = 0;
    {
      const std::string& t = meta.seq;
      // The whole text must be a decimal number that fits 64 bits: "12a" stops before the end, and
      // 18446744073709551616 is out of range.
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), seq);
      if (t.empty() || ec != std::errc() || p != t.data() + t.size() || t[0] == '+' || t[0] == '-')
        return ex.Reply(400, "invalid xhttp seq\n");
    }
    const bool empty = payload.empty();
    // Blocks while the queue is full, so the 200 is held back and slows the sender down. A number
    // already delivered also succeeds, which makes repeating a post harmless.
    if (Error e = session->queue->Push(Packet{seq, std::move(payload), nullptr}))
      return ex.Reply(500, e.Text() + "\n");
    if (empty) ex.ResponseHeader().Set("Cache-Control", "no-store");
    return ex.Reply(200, "");
  }

  if (get && has_session && !has_seq &&
      (mode == "auto" || mode == "packet-up" || mode == "stream-up")) {
    // Done before the response starts, so the reaper can't take the session away while the head is
    // being written.
    st.MarkConnected(*session);
    if (streaming_reply(true)) {
      st.DeleteSession(meta.session_id, session);
      return;
    }
    auto sc = std::make_shared<ServerConn>(ex, nullptr);
    auto state = s_;
    const std::string id = meta.session_id;
    std::weak_ptr<Session> weak = session;
    // Writes go to this response and reads come from the queue. The hook holds the session weakly
    // and removes it from the map when the connection closes.
    net::ConnPtr conn =
        start_conn(sc, std::make_shared<QueueReader>(session->queue), [state, id, weak] {
          if (auto s = weak.lock()) state->DeleteSession(id, s);
        });
    // Also reached when the client has gone while the handler still runs; closing the connection
    // then ends the handler's reads and writes before ex is destroyed.
    wait(*sc);
    conn->Close();
    return;
  }
  // A GET has no upload of its own, so without a session it can't become the single-request stream
  // below.
  if (get) return not_found();

  if (!has_session && !has_seq && (mode == "auto" || mode == "stream-up" || mode == "stream-one")) {
    if (streaming_reply(false)) return;
    // The same object is both sides of the connection: the request body is read and the response
    // written through one exchange.
    auto sc = std::make_shared<ServerConn>(ex, ex.Body());
    net::ConnPtr conn = start_conn(sc, sc, nullptr);
    wait(*sc);
    conn->Close();
    return;
  }
  return not_found();
}

// ---- HTTP/2 ----

namespace {

// Reads and writes an HTTP/2 stream it doesn't own; the stream has to outlive it. The request head
// is copied once, with the query split from the path: "/x/1?a=b" gives "/x/1" and "a=b".
class H2Exchange final : public Exchange {
 public:
  explicit H2Exchange(http2::ServerStream& s) : s_(s) {
    const auto& head = s.Request();
    req_.method = head.method;
    const size_t q = head.path.find('?');
    req_.path = head.path.substr(0, q);
    if (q != std::string::npos) req_.raw_query = head.path.substr(q + 1);
    req_.host = head.authority;
    for (const auto& [k, v] : head.fields) {
      if (k == "host") {
        // The :authority value wins; a host field only fills in when that is empty, and it never
        // shows up among the headers.
        if (req_.host.empty()) req_.host = v;
        continue;
      }
      req_.header.Add(k, v);
    }
    req_.remote_addr = s.RemoteAddr().String();
  }
  const ServerRequest& Request() const override { return req_; }
  httpserver::Headers& ResponseHeader() override { return out_; }
  void Reply(int status, std::string_view text) override {
    if (!text.empty()) {
      out_.Set("Content-Type", "text/plain; charset=utf-8");
      out_.Set("X-Content-Type-Options", "nosniff");
    }
    out_.Set("Content-Length", std::to_string(text.size()));
    if (s_.Respond(status, Fields())) return;
    if (!text.empty())
      s_.ResponseBody()->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    s_.ResponseBody()->CloseWrite();
  }
  Result<std::string> ReadBody(size_t limit, bool& over) override {
    std::string out;
    uint8_t buf[16 * 1024];
    over = false;
    for (;;) {
      net::IoResult r = s_.RequestBody()->Read(buf);
      out.append(reinterpret_cast<const char*>(buf), r.n);
      // Checked after each read, so a body of exactly limit bytes passes, and at most one buffer
      // of 16 KiB is held beyond it. The bytes are appended before the error is looked at, as a
      // read may bring both.
      if (out.size() > limit) {
        over = true;
        return out;
      }
      if (Is(r.err, errors::EOF_)) return out;
      if (r.err) return r.err;
    }
  }
  int64_t ContentLength() const override {
    std::string v = req_.header.Get("Content-Length");
    int64_t n = -1;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return v.empty() || ec != std::errc() ? -1 : n;
  }
  Error StartStream(int status) override { return s_.Respond(status, Fields()); }
  net::IoResult Write(std::span<const uint8_t> p) override { return s_.ResponseBody()->Write(p); }
  Error SetWriteDeadline(TimePoint t) override {
    s_.ResponseBody()->SetWriteDeadline(t);
    return Error();
  }
  ReadCloserPtr Body() override { return std::make_shared<BodyReadCloser>(s_.RequestBody()); }
  std::shared_ptr<Signal> Gone() override { return Signal::Never(); }
  net::Addr RemoteAddr() const override { return s_.RemoteAddr(); }
  net::Addr LocalAddr() const override { return s_.LocalAddr(); }

 private:
  // HTTP/2 requires field names in lower case, and a header with several values becomes one field
  // for each.
  http2::Fields Fields() const {
    http2::Fields f;
    for (const auto& [k, values] : out_.All()) {
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const auto& v : values) f.emplace_back(lower, v);
    }
    return f;
  }
  http2::ServerStream& s_;
  ServerRequest req_;
  httpserver::Headers out_;
};

// ---- HTTP/1.1 ----

// The request body of a taken-over connection, which exists only once the reply has started.
class DeferredBody final : public ReadCloser {
 public:
  // Only the first call counts. A deadline or Close that came before the body existed is applied
  // to it here, before waiting readers are let through.
  void Set(ReadCloserPtr inner) {
    {
      std::lock_guard lk(mu_);
      if (ready_.Fired()) return;
      inner_ = std::move(inner);
      if (inner_ && deadline_ != kNoDeadline) inner_->SetReadDeadline(deadline_);
      if (inner_ && closed_) inner_->Close();
    }
    ready_.Fire();
  }
  net::IoResult Read(std::span<uint8_t> p) override {
    TimePoint deadline;
    {
      std::lock_guard lk(mu_);
      deadline = deadline_;
    }
    if (!ready_.WaitUntil(deadline)) return {0, errors::Timeout};
    ReadCloserPtr r;
    {
      std::lock_guard lk(mu_);
      r = inner_;
    }
    // Set was given no body, as happens when the exchange ends without having started a stream.
    if (!r) return {0, errors::EOF_};
    return r->Read(p);
  }
  Error Close() override {
    ReadCloserPtr r;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      r = inner_;
    }
    return r ? r->Close() : Error();
  }
  Error SetReadDeadline(TimePoint t) override {
    ReadCloserPtr r;
    {
      std::lock_guard lk(mu_);
      deadline_ = t;
      r = inner_;
    }
    return r ? r->SetReadDeadline(t) : Error();
  }

 private:
  Signal ready_;
  std::mutex mu_;
  ReadCloserPtr inner_;
  bool closed_ = false;
  TimePoint deadline_ = kNoDeadline;
};

// Replies through the ResponseWriter until StartStream takes the connection over; from then on it
// writes chunks to the connection itself, and the destructor ends the response.
class H1Exchange final : public Exchange {
 public:
  H1Exchange(httpserver::Request& r, httpserver::ResponseWriter& w) : r_(r), w_(w) {
    req_.method = r.method;
    req_.path = r.path;
    req_.raw_query = r.raw_query;
    req_.host = r.host;
    req_.header = r.header;
    req_.remote_addr = r.remote_addr.String();
  }
  ~H1Exchange() override {
    // Releases readers still waiting for a body when the stream never started; after a successful
    // start it does nothing.
    deferred_->Set(nullptr);
    if (!conn_) return;
    {
      std::lock_guard lk(write_mu_);
      // Set under write_mu_, so no chunk can follow the last one. After a failed write part of a
      // chunk may be on the wire, so the closing chunk is left out then.
      finished_ = true;
      if (!write_failed_)
        conn_->Write(
            {reinterpret_cast<const uint8_t*>(h1::kLastChunk.data()), h1::kLastChunk.size()});
    }
    // The connection was taken over: it carries nothing after this reply.
    conn_->Close();
    // Must follow the close, which makes the watching task's Read fail; only then does that task
    // fire gone_.
    if (gone_task_) gone_->Wait();
  }
  const ServerRequest& Request() const override { return req_; }
  httpserver::Headers& ResponseHeader() override { return w_.Header(); }
  void Reply(int status, std::string_view text) override {
    if (text.empty()) {
      w_.WriteHeader(status);
      return;
    }
    httpserver::WritePlain(w_, status, text);
  }
  Result<std::string> ReadBody(size_t limit, bool& over) override {
    auto b = r_.ReadBody(limit);
    if (!b.ok()) return b.error();
    over = b->over_limit;
    return b->data;
  }
  int64_t ContentLength() const override {
    std::string v = req_.header.Get("Content-Length");
    int64_t n = -1;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return v.empty() || ec != std::errc() ? -1 : n;
  }
  Error StartStream(int status) override {
    // Checked before Hijack, while a plain 400 can still be sent through the ResponseWriter.
    auto framing = h1::FramingOf(req_.header, false);
    if (!framing.ok()) {
      Reply(400, "bad request body\n");
      return framing.error();
    }
    auto h = w_.Hijack();
    if (!h.ok()) return h.error();
    conn_ = h->conn;
    // The accept loop's deadline bounded the request head; the stream sets its own.
    conn_->SetDeadline(kNoDeadline);
    auto src = std::make_shared<h1::Source>();
    src->conn = conn_;
    // Bytes the HTTP server read past the request head are the start of the body and would be lost
    // without this.
    src->buffered.assign(h->buffered.begin(), h->buffered.end());
    body_ = std::make_shared<h1::BodyReader>(src, framing->first, framing->second);
    deferred_->Set(body_);
    std::string head = Format("HTTP/1.1 %d %s\r\n", status, httpserver::StatusText(status));
    httpserver::Headers out = w_.Header();
    // The response has no known length, so it is chunked to match Write and the last chunk in the
    // destructor; "close" matches the destructor closing the connection.
    out.Set("Transfer-Encoding", "chunked");
    out.Set("Connection", "close");
    h1::AppendHeaders(head, out);
    head += "\r\n";
    if (auto r = conn_->Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()}); r.err)
      return r.err;
    // With a body still to come, such a task would take bytes away from BodyReader, so it starts
    // only when there is none. What it reads is thrown away.
    if (body_->Done()) {
      // No body: the connection's end tells that the client went away.
      gone_task_ = true;
      StartTask("xhttp-client-watch", [src, gone = gone_] {
        uint8_t buf[512];
        while (!src->conn->Read(buf).err) {
        }
        gone->Fire();
      });
    }
    return Error();
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    // Nothing is sent for an empty write, because a chunk of size zero would end the response.
    if (p.empty()) return {};
    std::string chunk = h1::Chunk(p);
    std::lock_guard lk(write_mu_);
    if (finished_) return {0, errors::ClosedPipe};
    auto r = conn_->Write({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()});
    if (r.err) {
      write_failed_ = true;
      return {0, r.err};
    }
    // Counts the caller's bytes without the framing: "hello" goes out as 10 bytes, with its size
    // line and line ends, but 5 is returned.
    return {p.size(), Error()};
  }
  Error SetWriteDeadline(TimePoint t) override {
    return conn_ ? conn_->SetWriteDeadline(t) : Error();
  }
  ReadCloserPtr Body() override { return deferred_; }
  std::shared_ptr<Signal> Gone() override { return gone_; }
  net::Addr RemoteAddr() const override { return r_.remote_addr; }
  net::Addr LocalAddr() const override { return r_.local_addr; }

 private:
  httpserver::Request& r_;
  httpserver::ResponseWriter& w_;
  ServerRequest req_;
  net::ConnPtr conn_;
  std::shared_ptr<h1::BodyReader> body_;
  std::shared_ptr<DeferredBody> deferred_ = std::make_shared<DeferredBody>();
  std::shared_ptr<Signal> gone_ = std::make_shared<Signal>();
  bool gone_task_ = false;
  std::mutex write_mu_;
  bool finished_ = false;
  bool write_failed_ = false;
};

}  // namespace

void ServerHandler::ServeHTTP2(http2::ServerStream& stream) {
  H2Exchange ex(stream);
  Serve(ex);
}

void ServerHandler::ServeHTTP1(httpserver::Request& req, httpserver::ResponseWriter& w) {
  // Its destructor ends the response and closes a taken-over connection, so this happens as soon
  // as Serve returns, on every path.
  H1Exchange ex(req, w);
  Serve(ex);
}

}  // namespace torvane::transport::xhttp
