/*
 * Sorts a newly accepted connection into a tunnel, an HTTP answer or a hand-back. HandleConn peeks
 * at four bytes, parses the request head, and takes the tunnel mode from a header or from the auth
 * value, then calls HandleWS or HandleSplit. In the split modes Authorize creates a session and
 * returns one pipe end as the tunnel, while later requests reach Push and Pull, which find the
 * other end by token. FullDuplex instead turns a single POST into the tunnel. The session map is
 * shared between these handlers and the reap timers and is guarded by mu_.
 */
#include "core/transport/sudoku/httpmask/server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/websocket.h"
#include "core/common/runtime/timer.h"
#include "core/common/utils/strings.h"
#include "core/transport/sudoku/bytes.h"
#include "core/transport/sudoku/codec.h"
#include "core/transport/sudoku/httpmask/legacy.h"
#include "core/transport/websocket/websocket.h"

namespace torvane::transport::sudoku::httpmask {

namespace {

// Set as one absolute deadline before the first read, so it bounds the four-byte peek and the
// whole head together; a client cannot stretch it by sending slowly.
constexpr Duration kIntakeTimeout = std::chrono::seconds(5);
constexpr size_t kMaxHeadBytes = 32768;
constexpr size_t kMaxUpload = 1 << 20;
constexpr size_t kBodyBufferSize = 32 << 10;
constexpr size_t kPullChunk = 32 << 10;
constexpr Duration kSessionWriteTimeout = std::chrono::seconds(30);
// An upload body that stops arriving for this long ends its request.
constexpr Duration kBodyIdleTimeout = std::chrono::seconds(30);
// Floor for re-arming the reap timer, so that a session a few microseconds short of its lifetime
// does not cause a burst of tiny timers.
constexpr Duration kMinReapDelay = std::chrono::milliseconds(50);

// The view borrows the vector's storage, so it must not outlive the vector or be used after the
// vector is resized.
std::string_view Text(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A code missing here gives an empty phrase, and WriteSimpleHTTPResponse would then send an empty
// body if it was given none.
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    default: return "";
  }
}

// Strips the whole run of trailing CR and LF characters, not just one pair, so a line ended by a
// bare LF is accepted as well.
std::string_view TrimCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool IsBasePath(std::string_view p) {
  return std::find(kPaths.begin(), kPaths.end(), p) != kPaths.end();
}

std::string UpperMethod(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The name must be given in lower case, because ReadHTTPHeader lowers the keys before storing
// them. A missing header and an empty one both give an empty string.
std::string HeaderValue(const HttpRequestHeader& h, const std::string& name) {
  auto it = h.headers.find(name);
  return it == h.headers.end() ? std::string() : it->second;
}

// The token of a request: the Authorization header, else the first "auth" query value.
std::string AuthValue(const HttpRequestHeader& h, const RequestURI& u) {
  std::string v = HeaderValue(h, "authorization");
  return v.empty() ? u.First("auth") : v;
}

// After an error head is empty, but consumed and buffered are still filled, which lets HandleConn
// replay the bytes of a request it could not parse.
struct HeadRead {
  std::optional<HttpRequestHeader> head;
  std::vector<uint8_t> consumed, buffered;
  Error err;
};

HeadRead ReadHTTPHeader(HeadReader& r) {
  HeadRead out;
  // Common exit of the parser. Draining the reader moves the bytes it had already fetched beyond
  // the last line into buffered, so they are not lost with the reader.
  auto finish = [&](Error e) {
    out.err = std::move(e);
    if (out.err) out.head.reset();
    out.buffered = r.Drain();
    return std::move(out);
  };
  HttpRequestHeader h;
  bool first = true;
  for (;;) {
    auto [line, err] = r.ReadLine();
    // Every byte read belongs to the replay, the line that crosses the limit included.
    out.consumed.insert(out.consumed.end(), line.begin(), line.end());
    if (err) return finish(err);
    if (out.consumed.size() > kMaxHeadBytes) return finish(Error::New("http header too large"));
    std::string_view l = TrimCRLF(Text(line));
    if (first) {
      first = false;
      size_t a = l.find(' ');
      // The npos case is tested first because npos + 1 wraps to 0 and would restart the search at
      // the beginning. For "GET /session HTTP/1.1", a is 3 and b is 12, so the target is the 8
      // characters from position 4.
      size_t b = a == std::string_view::npos ? a : l.find(' ', a + 1);
      if (b == std::string_view::npos) return finish(Error::New("invalid request line"));
      h.method = std::string(l.substr(0, a));
      h.target = std::string(l.substr(a + 1, b - a - 1));
      h.proto = std::string(l.substr(b + 1));
      continue;
    }
    if (l.empty()) {
      out.head = std::move(h);
      return finish(Error());
    }
    size_t colon = l.find(':');
    // A line without a colon is skipped rather than failing the request; its bytes are already in
    // consumed.
    if (colon == std::string_view::npos) continue;
    std::string name = AsciiLower(utils::TrimSpace(l.substr(0, colon)));
    if (name.empty() || h.headers.count(name)) continue;
    h.headers.emplace(std::move(name), std::string(utils::TrimSpace(l.substr(colon + 1))));
  }
}

// The body of a request: sized, chunked or to the end of the connection, read through a 32 KiB
// buffer. An upload's reads each wait at most 30 s; the full-duplex tunnel leaves its deadlines
// to the tunnel's user.
class BodyReader {
 public:
  enum class Kind { kSized, kChunked, kToEnd };
  BodyReader(net::ConnPtr c, Kind k, uint64_t size, bool idle_limit)
      : c_(std::move(c)), r_(*c_, kBodyBufferSize), kind_(k), left_(size), idle_(idle_limit) {}

  static Result<std::unique_ptr<BodyReader>> New(net::ConnPtr c, const HttpRequestHeader& h,
                                                 bool idle_limit) {
    // Chunked coding is tested before the length, so a request carrying both headers is read as
    // chunked. With neither header the body runs until the peer stops sending.
    if (AsciiLower(HeaderValue(h, "transfer-encoding")).find("chunked") != std::string::npos)
      return std::make_unique<BodyReader>(std::move(c), Kind::kChunked, 0, idle_limit);
    auto it = h.headers.find("content-length");
    if (it == h.headers.end())
      return std::make_unique<BodyReader>(std::move(c), Kind::kToEnd, 0, idle_limit);
    std::string_view v = utils::TrimSpace(it->second);
    uint64_t n = 0;
    // At most 18 digits are accepted, and the largest such number, 999999999999999999, fits in 64
    // bits. A longer value may wrap in the loop below, but its result is discarded because ok is
    // already false.
    bool ok = !v.empty() && v.size() <= 18;
    for (char ch : v) {
      if (ch < '0' || ch > '9') {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (!ok) return Error::New("invalid content-length");
    return std::make_unique<BodyReader>(std::move(c), Kind::kSized, n, idle_limit);
  }

  // Some bytes of the body; an empty result with errors::EOF_ at its end.
  IoResult Read(std::span<uint8_t> p) {
    if (p.empty()) return {};
    if (done_) return {0, errors::EOF_};
    // A zero here means that no chunk is open: either this is the first read or the previous chunk
    // was used up, so the next size line must be parsed first.
    if (kind_ == Kind::kChunked && left_ == 0) {
      if (Error e = NextChunk()) return {0, e};
      if (done_) return {0, errors::EOF_};
    }
    size_t want = p.size();
    if (kind_ != Kind::kToEnd) {
      if (left_ == 0) {
        done_ = true;
        return {0, errors::EOF_};
      }
      // Capped at what is left of the body or chunk, so that the framing behind it is not returned
      // as data.
      want = static_cast<size_t>(std::min<uint64_t>(want, left_));
    }
    Arm();
    auto [got, err] = r_.ReadSome(want);
    Disarm();
    if (!got.empty()) std::memcpy(p.data(), got.data(), got.size());
    if (kind_ != Kind::kToEnd) left_ -= got.size();
    // The line ending behind a chunk is consumed together with the chunk's last byte. For
    // "5\r\nhello\r\n", left_ goes from 5 to 0 and ChunkEnd takes the final "\r\n", leaving the
    // reader at the next size line. If that fails, the data is returned along with the error, so
    // callers must use the count before looking at the error.
    if (kind_ == Kind::kChunked && left_ == 0 && !got.empty()) {
      if (Error e = ChunkEnd()) return {got.size(), e};
    }
    if (err) {
      // An end of stream before the announced length is a truncated body. It is renamed because
      // ReadUpTo treats a plain EOF as success.
      if (Is(err, errors::EOF_) && kind_ != Kind::kToEnd) err = errors::UnexpectedEOF;
      if (Is(err, errors::EOF_)) done_ = true;
      return {got.size(), err};
    }
    return {got.size(), Error()};
  }

 private:
  // Renewed before each wait, so the limit is on silence and not on the whole body. Without the
  // idle limit the deadline is left alone: BodyConn sets deadlines on the same underlying
  // connection, and clearing them here would undo the tunnel user's setting.
  void Arm() {
    if (idle_) c_->SetReadDeadline(After(kBodyIdleTimeout));
  }
  void Disarm() {
    if (idle_) c_->SetReadDeadline(kNoDeadline);
  }
  std::pair<std::vector<uint8_t>, Error> Line() {
    Arm();
    auto r = r_.ReadLine();
    Disarm();
    // Chunk framing is still incomplete while a line is being read, so an end of stream here
    // cannot be the regular end of the body.
    if (r.second && Is(r.second, errors::EOF_)) r.second = errors::UnexpectedEOF;
    return r;
  }
  Error ChunkEnd() {
    auto [l, e] = Line();
    if (e) return e;
    if (!TrimCRLF(Text(l)).empty()) return Error::New("malformed chunked encoding");
    return Error();
  }
  Error NextChunk() {
    auto [l, e] = Line();
    if (e) return e;
    std::string_view s = TrimCRLF(Text(l));
    // Cuts off chunk extensions: "1a;x=y" leaves "1a", which is 26 bytes. Without a semicolon find
    // returns npos and the whole line is kept.
    s = utils::TrimSpace(s.substr(0, s.find(';')));
    // Fifteen hex digits are 60 bits, so the sum below cannot overflow.
    if (s.empty() || s.size() > 15) return Error::New("malformed chunked encoding");
    uint64_t n = 0;
    for (char ch : s) {
      int d = ch >= '0' && ch <= '9'   ? ch - '0'
              : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
              : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                       : -1;
      if (d < 0) return Error::New("malformed chunked encoding");
      n = n * 16 + static_cast<uint64_t>(d);
    }
    if (n == 0) {
      // Trailers through the empty line.
      for (;;) {
        auto [t, te] = Line();
        if (te) return te;
        if (TrimCRLF(Text(t)).empty()) break;
      }
      done_ = true;
      return Error();
    }
    left_ = n;
    return Error();
  }

  // Must stay declared before r_, which is constructed from *c_; members are initialised in
  // declaration order.
  net::ConnPtr c_;
  HeadReader r_;
  Kind kind_;
  // Bytes left of the whole body for kSized, or of the current chunk for kChunked; not used for
  // kToEnd.
  uint64_t left_;
  bool idle_;
  bool done_ = false;
};

// Reads the body up to limit bytes (limit + 1 tells that there were more).
Error ReadUpTo(BodyReader& r, size_t limit, std::string& out) {
  std::vector<uint8_t> buf(kBodyBufferSize);
  // Stops at the limit without checking whether the body has ended. A caller that must notice an
  // oversized body therefore passes one byte more than it allows and tests the resulting size.
  while (out.size() < limit) {
    size_t want = std::min(buf.size(), limit - out.size());
    auto [n, err] = r.Read(std::span(buf.data(), want));
    out.append(reinterpret_cast<const char*>(buf.data()), n);
    if (err) return Is(err, errors::EOF_) ? Error() : err;
  }
  return Error();
}

// "hello" becomes "5\r\nhello\r\n". Must not be called with empty data: the result would be
// "0\r\n\r\n", the marker that ends the whole response.
std::string ChunkOf(std::string_view data) {
  std::string out = Format("%x\r\n", data.size());
  out += data;
  out += "\r\n";
  return out;
}

// Carries no length, so whoever sends it must finish the body with "0\r\n\r\n"; Pull and
// BodyConn::Close both do.
constexpr std::string_view kStreamingHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Cache-Control: no-store\r\n"
    "Pragma: no-cache\r\n"
    "Connection: keep-alive\r\n"
    "X-Accel-Buffering: no\r\n"
    "\r\n";

// The tunnel connection of the full-duplex POST: reads are the request body, each write one
// chunk of the response.
class BodyConn final : public net::Conn {
 public:
  BodyConn(net::ConnPtr c, std::unique_ptr<BodyReader> r) : c_(std::move(c)), r_(std::move(r)) {}
  ~BodyConn() override { Close(); }
  IoResult Read(std::span<uint8_t> p) override {
    // Reads and writes have separate locks, so a read waiting for the client does not hold up
    // writes in the other direction.
    std::lock_guard lk(rmu_);
    return r_->Read(p);
  }
  IoResult Write(std::span<const uint8_t> p) override {
    // An empty write must not reach ChunkOf, because a zero-length chunk would end the response.
    if (p.empty()) return {};
    std::lock_guard lk(wmu_);
    if (closed_) return {0, errors::NetClosing};
    // Size line, data and line ending are written under the lock, so chunks of concurrent writers
    // cannot interleave. The count returned is that of the payload, without the framing.
    std::string chunk = ChunkOf({reinterpret_cast<const char*>(p.data()), p.size()});
    if (Error e = WriteFull(*c_, Bytes(chunk))) return {0, e};
    return {p.size(), Error()};
  }
  // Setting closed_ under wmu_ waits for a write in progress and turns later ones away, so the end
  // marker comes after all the data. A second call, such as the destructor's after an explicit
  // Close, does nothing. The read lock is not taken, so a blocked Read does not delay closing.
  Error Close() override {
    {
      std::lock_guard lk(wmu_);
      if (closed_) return Error();
      closed_ = true;
    }
    Error e = WriteFull(*c_, Bytes("0\r\n\r\n"));
    Error ce = c_->Close();
    return e ? e : ce;
  }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  net::ConnPtr c_;
  std::unique_ptr<BodyReader> r_;
  std::mutex rmu_, wmu_;
  bool closed_ = false;
};

// A tunnel end whose early handshake ran inside the tunnel, with the client's user hash.
class EarlyHandshakeConn final : public net::Conn, public EarlyHandshakeMeta {
 public:
  EarlyHandshakeConn(net::ConnPtr c, std::string hash) : c_(std::move(c)), hash_(std::move(hash)) {}
  IoResult Read(std::span<uint8_t> p) override { return c_->Read(p); }
  IoResult Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error Close() override { return c_->Close(); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }
  // Half-close support is forwarded too, so the wrapper does not hide it from code that asks
  // before calling CloseWrite.
  bool CanCloseWrite() const override { return c_->CanCloseWrite(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  std::string HTTPMaskEarlyHandshakeUserHash() const override { return hash_; }

 private:
  net::ConnPtr c_;
  std::string hash_;
};

}  // namespace

bool LooksLikeWebSocketUpgrade(const HttpRequestHeader& h) {
  if (AsciiLower(utils::TrimSpace(HeaderValue(h, "upgrade"))) != "websocket") return false;
  const std::string conn = HeaderValue(h, "connection");
  // A view into conn, which is why the header value is kept in a named local rather than a
  // temporary.
  std::string_view rest = conn;
  for (;;) {
    size_t comma = rest.find(',');
    // "keep-alive, Upgrade" gives the parts "keep-alive" and " Upgrade"; the second matches once
    // trimmed and lowered. An empty header is a single empty part and gives false.
    if (AsciiLower(utils::TrimSpace(rest.substr(0, comma))) == "upgrade") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

namespace {

// Errors after which Pull keeps the session in the map. A time-out leaves it open for the next
// download, the others mark its download side as finished, and an error outside this list makes
// Pull close it.
bool EndsPullQuietly(const Error& e) {
  return e.Timeout() || Is(e, errors::EOF_) || Is(e, errors::ClosedPipe) ||
         Is(e, errors::NetClosing);
}

}  // namespace

// " Poll " becomes "poll". With "legacy" no tunnel request matches in HandleConn, so those that
// name a mode are refused.
std::string NormalizeTunnelMode(std::string_view mode) {
  std::string m = AsciiLower(utils::TrimSpace(mode));
  if (m == "stream" || m == "poll" || m == "auto" || m == "ws") return m;
  return "legacy";
}

// Looks at the outermost object, so another wrapper around the connection hides the hash. No value
// means no early handshake, which differs from an empty hash.
std::optional<std::string> EarlyHandshakeUserHash(const net::Conn& c) {
  if (const auto* m = dynamic_cast<const EarlyHandshakeMeta*>(&c))
    return m->HTTPMaskEarlyHandshakeUserHash();
  return std::nullopt;
}

IoResult PreBufferedConn::Read(std::span<uint8_t> p) {
  if (off_ < buf_.size()) {
    // Returns what is buffered even when p has room for more, so a caller does not block on the
    // network while replayed bytes are available. Once all of them are handed out the buffer is
    // released, while recorded_ keeps its copy.
    size_t n = std::min(p.size(), buf_.size() - off_);
    std::memcpy(p.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == buf_.size()) {
      buf_.clear();
      buf_.shrink_to_fit();
      off_ = 0;
    }
    return {n, Error()};
  }
  return c_->Read(p);
}

bool IsHTTPMaskRejected(const net::Conn& c) {
  const auto* p = dynamic_cast<const PreBufferedConn*>(&c);
  return p && p->IsHTTPMaskRejected();
}

Error WriteSimpleHTTPResponse(net::Conn& w, int code, std::string_view body) {
  std::string_view b = body.empty() ? ReasonPhrase(code) : body;
  // Trimmed before the length is taken, so Content-Length agrees with the bytes appended below.
  b = TrimCRLF(b);
  std::string out = Format(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: "
      "close\r\n\r\n",
      code, ReasonPhrase(code), b.size());
  out += b;
  return WriteFull(w, Bytes(out));
}

// One request being routed: the connection, its head, the bytes the head reader consumed and
// those it held beyond the head.
struct TunnelServer::Request {
  net::ConnPtr conn;
  HttpRequestHeader head;
  // consumed ends with the empty line that closes the head; buffered is what came behind it, such
  // as the start of a body or the first WebSocket frames.
  std::vector<uint8_t> consumed, buffered;

  std::vector<uint8_t> Replay() const {
    std::vector<uint8_t> all = consumed;
    all.insert(all.end(), buffered.begin(), buffered.end());
    return all;
  }
};

std::shared_ptr<TunnelServer> TunnelServer::New(Options o) {
  auto s = std::make_shared<TunnelServer>();
  s->mode_ = NormalizeTunnelMode(o.mode);
  s->path_root_ = NormalizePathRoot(o.path_root);
  s->pass_through_ = o.pass_through_on_reject;
  s->auth_ = TunnelAuth::New(o.auth_key, o.skew_seconds);
  // Zero and negative durations both select the default.
  s->pull_read_timeout_ =
      o.pull_read_timeout > Duration::zero() ? o.pull_read_timeout : std::chrono::seconds(10);
  s->session_ttl_ = o.session_ttl > Duration::zero() ? o.session_ttl : std::chrono::seconds(120);
  s->early_ = std::move(o.early);
  return s;
}

// The timers hold weak references, so they do not keep the server alive, and one that fires after
// this finds nothing to do.
TunnelServer::~TunnelServer() {
  for (auto& [token, sess] : sessions_) sess.conn->Close();
}

size_t TunnelServer::SessionCount() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

TunnelServer::Handled TunnelServer::HandleConn(net::ConnPtr c) {
  if (!c) return {HandleResult::kDone, nullptr, Error::New("nil conn")};
  // Each return during intake clears this deadline again, because the next user of the connection
  // would otherwise inherit it and time out.
  c->SetReadDeadline(After(kIntakeTimeout));
  std::vector<uint8_t> first(4);
  size_t got = 0;
  while (got < 4) {
    auto r = c->Read(std::span(first.data() + got, 4 - got));
    got += r.n;
    // An early end is not a failure here: a peer that sent one to three bytes is passed on with
    // exactly those, the array being shrunk so that no zero padding is replayed. With no bytes at
    // all the error goes to the caller.
    if (r.err && got < 4) {
      c->SetReadDeadline(kNoDeadline);
      if (got == 0) return {HandleResult::kDone, nullptr, r.err};
      first.resize(got);
      return {HandleResult::kPassThrough, std::make_shared<PreBufferedConn>(c, first), Error()};
    }
  }
  if (!LooksLikeHTTPRequestStart(first)) {
    c->SetReadDeadline(kNoDeadline);
    return {HandleResult::kPassThrough, std::make_shared<PreBufferedConn>(c, first), Error()};
  }
  // Feeds the four peeked bytes back in, so the parser sees the request from its first character.
  PreBufferedConn replay(c, first);
  HeadReader reader(replay, 4096);
  HeadRead hr = ReadHTTPHeader(reader);
  c->SetReadDeadline(kNoDeadline);
  if (hr.err) {
    std::vector<uint8_t> all;
    // consumed normally begins with the peeked bytes, since the reader went through replay. They
    // are put in front when it is shorter than four bytes or starts differently.
    if (hr.consumed.size() < 4 || !std::equal(first.begin(), first.end(), hr.consumed.begin()))
      all = first;
    all.insert(all.end(), hr.consumed.begin(), hr.consumed.end());
    all.insert(all.end(), hr.buffered.begin(), hr.buffered.end());
    return {HandleResult::kPassThrough, std::make_shared<PreBufferedConn>(c, std::move(all)),
            Error()};
  }
  Request r{c, std::move(*hr.head), std::move(hr.consumed), std::move(hr.buffered)};
  std::string tunnel = AsciiLower(utils::TrimSpace(HeaderValue(r.head, "x-sudoku-tunnel")));
  // A request may leave out the mode header. The mode is then found by testing which one its auth
  // value verifies for, on one of the base paths below the path root.
  if (tunnel.empty() && auth_) {
    if (auto u = ParseRequestURI(r.head.target); u.ok()) {
      auto [path, matched] = StripPathRoot(path_root_, u->path);
      if (matched && IsBasePath(path)) {
        const std::string v = AuthValue(r.head, *u);
        const int64_t now = UnixNow();
        bool stream = auth_->VerifyValue(v, "stream", r.head.method, path, now);
        bool poll = auth_->VerifyValue(v, "poll", r.head.method, path, now);
        // Exactly one mode must verify. If both or neither do, the choice is open and the request
        // is passed on as ordinary traffic.
        if (stream != poll) tunnel = stream ? "stream" : "poll";
      }
    }
  }
  // Handed back without the rejected mark, unlike in Refuse: this was not recognised as a tunnel
  // request at all.
  if (tunnel.empty())
    return {HandleResult::kPassThrough, std::make_shared<PreBufferedConn>(c, r.Replay()), Error()};
  const bool stream_ok = tunnel == "stream" && (mode_ == "stream" || mode_ == "auto");
  const bool poll_ok = tunnel == "poll" && (mode_ == "poll" || mode_ == "auto");
  if (stream_ok || poll_ok) return HandleSplit(r, tunnel);
  if (tunnel == "ws" && (mode_ == "ws" || mode_ == "auto")) return HandleWS(r);
  // Reached for an unknown mode name and for one this server does not serve, such as "stream" when
  // mode_ is "poll".
  return Refuse(r, 404, "not found");
}

// Must be called before anything is written to the client or read beyond the head, because Replay
// covers just the bytes gathered by the head reader. With pass-through the connection stays open
// and belongs to the caller; otherwise it is answered and closed here.
TunnelServer::Handled TunnelServer::Refuse(Request& r, int code, std::string_view body) {
  if (pass_through_)
    return {HandleResult::kPassThrough, std::make_shared<PreBufferedConn>(r.conn, r.Replay(), true),
            Error()};
  WriteSimpleHTTPResponse(*r.conn, code, body);
  r.conn->Close();
  return {HandleResult::kDone, nullptr, Error()};
}

TunnelServer::Handled TunnelServer::HandleWS(Request& r) {
  auto u = ParseRequestURI(r.head.target);
  if (!u.ok()) return Refuse(r, 400, "bad request");
  auto [path, matched] = StripPathRoot(path_root_, u->path);
  if (!matched || path != "/ws") return Refuse(r, 404, "not found");
  if (UpperMethod(utils::TrimSpace(r.head.method)) != "GET") return Refuse(r, 400, "bad request");
  if (!LooksLikeWebSocketUpgrade(r.head)) return Refuse(r, 400, "bad request");
  // Checked before the early data is parsed, so prepare does not run for a request that fails
  // authentication. The path is the one with the root removed.
  if (!VerifyTunnelAuth(auth_, AuthValue(r.head, *u), "ws", r.head.method, path, UnixNow()))
    return Refuse(r, 404, "not found");
  auto early = ParseEarlyDataQuery(*u);
  if (!early.ok()) return Refuse(r, 400, "bad request");
  std::optional<PreparedServerEarlyHandshake> prepared;
  if (!early->empty() && early_ && early_->prepare) {
    auto p = early_->prepare(*early);
    if (!p.ok()) return Refuse(r, 404, "not found");
    prepared = std::move(*p);
  }
  const std::string key(utils::TrimSpace(HeaderValue(r.head, "sec-websocket-key")));
  // From here on failures are answered or closed directly and do not go through Refuse, even with
  // pass_through_ set.
  if (key.empty() ||
      AsciiLower(utils::TrimSpace(HeaderValue(r.head, "sec-websocket-version"))) != "13") {
    WriteSimpleHTTPResponse(*r.conn, 400, "bad request");
    r.conn->Close();
    return {HandleResult::kDone, nullptr, Error()};
  }
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      net::GetWebSocketSecAccept(key) + "\r\n";
  // The early answer has to go in before the empty line, since everything after it is read as
  // WebSocket frames.
  if (prepared && !prepared->response_payload.empty())
    answer += "X-Sudoku-Early: " + EncodeBase64(prepared->response_payload, true, false) + "\r\n";
  answer += "\r\n";
  if (WriteFull(*r.conn, Bytes(answer))) {
    r.conn->Close();
    return {HandleResult::kDone, nullptr, Error()};
  }
  // Replays buffered but not consumed: the head has been answered, whereas frames sent right
  // behind it are still unread.
  net::ConnPtr ws = std::make_shared<websocket::WebsocketConn>(
      std::make_shared<PreBufferedConn>(r.conn, r.buffered), true);
  if (prepared && prepared->wrap_conn) {
    auto wrapped = prepared->wrap_conn(ws);
    // The 101 answer is already out, so a failed wrap can no longer be reported over HTTP and the
    // connection is closed. A null result without an error means that ws is used as it is, still
    // carrying the user hash.
    if (!wrapped.ok()) {
      ws->Close();
      return {HandleResult::kDone, nullptr, Error()};
    }
    return {HandleResult::kStartTunnel,
            std::make_shared<EarlyHandshakeConn>(*wrapped ? *wrapped : ws, prepared->user_hash),
            Error()};
  }
  return {HandleResult::kStartTunnel, ws, Error()};
}

TunnelServer::Handled TunnelServer::HandleSplit(Request& r, std::string_view mode) {
  const bool poll = mode == "poll";
  auto u = ParseRequestURI(r.head.target);
  if (!u.ok()) return Refuse(r, 400, "bad request");
  auto [path, matched] = StripPathRoot(path_root_, u->path);
  if (!matched || !IsBasePath(path)) return Refuse(r, 404, "not found");
  // The auth value is verified for this particular mode, method and path, and before any session
  // is looked up.
  if (!VerifyTunnelAuth(auth_, AuthValue(r.head, *u), mode, r.head.method, path, UnixNow()))
    return Refuse(r, 404, "not found");
  const std::string token = u->First("token");
  const bool close_flag = u->First("close") == "1";
  const bool fin_flag = u->First("fin") == "1";
  const std::string method = UpperMethod(r.head.method);
  auto answer = [&](int code, std::string_view body) {
    WriteSimpleHTTPResponse(*r.conn, code, body);
    r.conn->Close();
    return Handled{HandleResult::kDone, nullptr, Error()};
  };
  if (method == "GET") {
    if (token.empty()) {
      if (path != "/session") return Refuse(r, 400, "bad request");
      auto early = ParseEarlyDataQuery(*u);
      if (!early.ok()) return Refuse(r, 400, "bad request");
      return Authorize(r, std::move(*early));
    }
    if (path != "/stream") return Refuse(r, 400, "bad request");
    // Push and Pull answer 403 to an unknown token themselves. With pass-through on, the check
    // comes first here, while the request can still be handed back.
    if (pass_through_ && !SessionHas(token)) return Refuse(r, 404, "not found");
    return Pull(r, token, poll);
  }
  if (method == "POST") {
    if (!token.empty() && path == "/api/v1/upload") {
      if (pass_through_ && !SessionHas(token)) return Refuse(r, 404, "not found");
      // Close is tested before fin, so it wins when both are set. Neither reads the request body,
      // and an unknown token is still answered 200 here.
      if (close_flag) {
        SessionClose(token);
        return answer(200, "");
      }
      if (fin_flag) {
        SessionCloseWrite(token);
        return answer(200, "");
      }
      return Push(r, token, poll);
    }
    // In stream mode a POST that is not an upload with a token is itself the tunnel; poll mode has
    // no such form.
    if (!poll) return FullDuplex(r);
    return Refuse(r, 400, "bad request");
  }
  return Refuse(r, 400, "bad request");
}

TunnelServer::Handled TunnelServer::Authorize(Request& r, std::vector<uint8_t> early) {
  auto done = [&](int code, std::string_view body) {
    WriteSimpleHTTPResponse(*r.conn, code, body);
    r.conn->Close();
    return Handled{HandleResult::kDone, nullptr, Error()};
  };
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return done(500, "internal error");
  const std::string token = EncodeBase64(raw, true, false);
  auto [tunnel_end, session_end] = net::deadline::PipeWithHalfClose();
  std::vector<uint8_t> response;
  if (!early.empty() && early_ && early_->prepare) {
    auto prepared = early_->prepare(early);
    if (!prepared.ok()) {
      // Neither pipe end has been handed to anyone yet, so both must be closed here.
      tunnel_end->Close();
      session_end->Close();
      if (pass_through_)
        return {HandleResult::kPassThrough,
                std::make_shared<PreBufferedConn>(r.conn, std::vector<uint8_t>{}, true), Error()};
      return done(404, "not found");
    }
    response = std::move(prepared->response_payload);
    if (prepared->wrap_conn) {
      auto wrapped = prepared->wrap_conn(tunnel_end);
      if (!wrapped.ok()) {
        tunnel_end->Close();
        session_end->Close();
        return done(500, "internal error");
      }
      // With a null result the plain pipe end stays the tunnel and reports no user hash.
      if (*wrapped)
        tunnel_end = std::make_shared<EarlyHandshakeConn>(std::move(*wrapped), prepared->user_hash);
    }
  }
  {
    // Registered before the token is sent, because the client may use it in a new request as soon
    // as it arrives.
    std::lock_guard lk(mu_);
    sessions_[token] = Session{session_end, Now()};
  }
  ReapLater(token, session_ttl_);
  std::string body = "token=" + token;
  if (!response.empty()) body += "\ned=" + EncodeBase64(response, true, false);
  std::string out = Format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: "
      "no-store\r\nPragma: no-cache\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
      body.size());
  out += body;
  (void)WriteFull(*r.conn, Bytes(out));
  // The request's connection ends here while the tunnel lives on in the pipe. If the token did not
  // reach the client, the unused session is removed by the reap timer.
  r.conn->Close();
  return {HandleResult::kStartTunnel, tunnel_end, Error()};
}

// Timers are not cancelled when a session ends; the callback finds the token gone and stops. With
// a lifetime of 120 s and the last use at 100 s, the timer firing at 120 s sees 20 s idle and
// re-arms for 100 s.
void TunnelServer::ReapLater(const std::string& token, Duration d) {
  std::weak_ptr<TunnelServer> weak = weak_from_this();
  AfterFunc(d, [weak, token] {
    auto s = weak.lock();
    if (!s) return;
    net::ConnPtr victim;
    Duration again{};
    {
      std::lock_guard lk(s->mu_);
      auto it = s->sessions_.find(token);
      if (it == s->sessions_.end()) return;
      Duration idle = Now() - it->second.last_active;
      if (idle >= s->session_ttl_) {
        // Taken out of the map under the lock but closed after it is released, so that closing
        // cannot block other sessions or re-enter the lock.
        victim = it->second.conn;
        s->sessions_.erase(it);
      } else {
        again = std::max<Duration>(s->session_ttl_ - idle, kMinReapDelay);
      }
    }
    if (victim)
      victim->Close();
    else
      s->ReapLater(token, again);
  });
}

// A lookup counts as use and restarts the idle time. The returned pointer stays valid even if the
// session is erased meanwhile.
net::ConnPtr TunnelServer::SessionGet(const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  it->second.last_active = Now();
  return it->second.conn;
}

// Does not refresh the idle time. The answer may be out of date once the lock is released, so Push
// and Pull look the session up again.
bool TunnelServer::SessionHas(const std::string& token) const {
  std::lock_guard lk(mu_);
  return sessions_.count(token) > 0;
}

// Closing twice is harmless: of two concurrent callers one finds the entry and the other returns.
void TunnelServer::SessionClose(const std::string& token) {
  net::ConnPtr c;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    c = it->second.conn;
    sessions_.erase(it);
  }
  c->Close();
}

// The session stays in the map, so the client can go on downloading after it has finished
// uploading.
void TunnelServer::SessionCloseWrite(const std::string& token) {
  net::ConnPtr c = SessionGet(token);
  if (!c) return;
  if (c->CanCloseWrite())
    c->CloseWrite();
  else
    c->Close();
}

TunnelServer::Handled TunnelServer::Push(Request& r, const std::string& token, bool poll) {
  auto answer = [&](int code, std::string_view body) {
    WriteSimpleHTTPResponse(*r.conn, code, body);
    r.conn->Close();
    return Handled{HandleResult::kDone, nullptr, Error()};
  };
  auto body = BodyReader::New(std::make_shared<PreBufferedConn>(r.conn, r.buffered), r.head, true);
  if (!body.ok()) return answer(400, "bad request");
  net::ConnPtr sess = SessionGet(token);
  if (!sess) return answer(403, "forbidden");
  std::string data;
  // The body is read completely before anything is delivered, so a broken upload puts no bytes
  // into the session. Stream mode reads one byte beyond the limit, so 1048577 bytes show up as too
  // large; in poll mode the limit counts the encoded text.
  if (Error e = ReadUpTo(**body, poll ? kMaxUpload : kMaxUpload + 1, data))
    return answer(400, "bad request");
  if (!poll && data.size() > kMaxUpload) return answer(413, "too large");
  // The write waits for the tunnel side to accept the data, at most 30 s. After a failure part of
  // it may already be through, so the byte stream cannot be resumed and the session is closed.
  auto deliver = [&](std::string_view bytes) {
    if (bytes.empty()) return true;
    sess->SetWriteDeadline(After(kSessionWriteTimeout));
    Error e = WriteFull(*sess, Bytes(bytes));
    sess->SetWriteDeadline(kNoDeadline);
    if (e) SessionClose(token);
    return !e;
  };
  if (!poll) {
    if (!deliver(data)) return answer(410, "gone");
    return answer(200, "");
  }
  std::string_view rest = data;
  // Each line is its own base64 unit: "YWJj\nZGVm" delivers "abc" and then "def". A last line
  // without a newline counts, and blank lines are skipped.
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = utils::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto decoded = DecodeBase64(line, false, true);
    // Lines before the bad one have already been delivered and are not taken back.
    if (!decoded.ok()) return answer(400, "bad request");
    if (!deliver(Text(*decoded))) return answer(410, "gone");
  }
  return answer(200, "");
}

TunnelServer::Handled TunnelServer::Pull(Request& r, const std::string& token, bool poll) {
  net::ConnPtr sess = SessionGet(token);
  bool done = false;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(token);
    done = it != sessions_.end() && it->second.download_done;
  }
  // 403 means that the token is unknown, 410 that the session exists but its download has ended.
  if (!sess || done) {
    WriteSimpleHTTPResponse(*r.conn, sess ? 410 : 403, sess ? "gone" : "forbidden");
    r.conn->Close();
    return {HandleResult::kDone, nullptr, Error()};
  }
  if (Error e = WriteFull(*r.conn, Bytes(kStreamingHead))) {
    r.conn->Close();
    return {HandleResult::kDone, nullptr, e};
  }
  std::vector<uint8_t> buf(kPullChunk);
  Error read_err;
  for (;;) {
    // Renewed before each read, so the time-out measures silence and a busy download can run for
    // longer.
    sess->SetReadDeadline(After(pull_read_timeout_));
    auto [n, err] = sess->Read(buf);
    // Data is sent before the error is examined, because one read may return both.
    if (n > 0) {
      // Each read becomes one line in poll mode, so the client can decode it without waiting for
      // later data.
      std::string payload = poll ? EncodeBase64(std::span(buf.data(), n), false, true) + "\n"
                                 : std::string(reinterpret_cast<const char*>(buf.data()), n);
      // A chunk that cannot reach the client ends the session: the bytes just taken from it
      // would be lost, and the client's next download could not tell.
      if (Error we = WriteFull(*r.conn, Bytes(ChunkOf(payload)))) {
        SessionClose(token);
        r.conn->Close();
        return {HandleResult::kDone, nullptr, Error()};
      }
    }
    if (err) {
      read_err = err;
      break;
    }
  }
  if (!EndsPullQuietly(read_err)) {
    SessionClose(token);
  } else if (!read_err.Timeout()) {
    std::lock_guard lk(mu_);
    // Looked up again, because the session may have been closed or reaped while this download was
    // waiting.
    if (auto it = sessions_.find(token); it != sessions_.end()) it->second.download_done = true;
  }
  std::string tail;
  // A poll that timed out gets one more chunk, "1\r\n\n\r\n", which holds just an empty line and
  // so carries no data.
  if (poll && read_err.Timeout()) tail = ChunkOf("\n");
  tail += "0\r\n\r\n";
  (void)WriteFull(*r.conn, Bytes(tail));
  r.conn->Close();
  return {HandleResult::kDone, nullptr, Error()};
}

// The response head goes out before the request body is examined, so both directions can run at
// once. A bad length can therefore no longer be answered with 400, and the connection is just
// closed.
TunnelServer::Handled TunnelServer::FullDuplex(Request& r) {
  if (Error e = WriteFull(*r.conn, Bytes(kStreamingHead))) {
    r.conn->Close();
    return {HandleResult::kDone, nullptr, e};
  }
  auto body = BodyReader::New(std::make_shared<PreBufferedConn>(r.conn, r.buffered), r.head, false);
  if (!body.ok()) {
    r.conn->Close();
    return {HandleResult::kDone, nullptr, body.error()};
  }
  // Writes go straight to the connection, while reads pass through the replay wrapper inside the
  // body reader, which returns the body bytes that came with the head first.
  return {HandleResult::kStartTunnel, std::make_shared<BodyConn>(r.conn, std::move(*body)),
          Error()};
}

}  // namespace torvane::transport::sudoku::httpmask
