/*
 * Carries byte streams as prefixed messages inside HTTP/2 bodies and unwraps them again, for both
 * ends. On the client, Client picks a Transport, whose Dial makes a Conn and starts a task that
 * runs Init, and through it RoundTrip, on the shared HTTP/2 connection. On the server, the handler
 * builds the same Conn with the two bodies swapped and initialises it before handing it on. A Conn
 * can write from the start, while reads wait until Init has published the body to read from. State
 * that several tasks see sits under mu_, and the blocking calls on the bodies are made without it.
 */
#include "core/transport/gun/gun.h"

#include <algorithm>
#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/runtime/task.h"

namespace torvane::transport::gun {

const Error ErrInvalidLength = Error::Sentinel("invalid length");
const char kDefaultUserAgent[] = "grpc-go/1.36.0";

namespace {

// The largest message one write sends; longer writes go as several (real gRPC peers refuse
// messages over 4 MiB by default).
constexpr size_t kMaxMessage = 1 << 20;

bool Passed(TimePoint deadline) { return deadline != kNoDeadline && Now() >= deadline; }

// Each byte carries 7 bits, and zero still takes one byte. For 300 the loop runs once (300 >> 7 is
// 2), giving 2.
size_t VarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A varint at the start of p: the value and its length; 0 when p ends inside it; ErrInvalidLength
// when it is too long.
Result<std::pair<uint64_t, size_t>> ParseVarint(std::span<const uint8_t> p) {
  uint64_t v = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    // The tenth byte starts at bit 63, so only 0 or 1 fits in 64 bits; a larger byte also covers a
    // set continuation bit.
    if (i == 9 && p[i] > 1) return ErrInvalidLength;
    v |= static_cast<uint64_t>(p[i] & 0x7f) << (7 * i);
    if (!(p[i] & 0x80)) return std::pair<uint64_t, size_t>{v, i + 1};
    if (i == 9) return ErrInvalidLength;
  }
  return std::pair<uint64_t, size_t>{0, 0};
}

}  // namespace

std::string ServiceNameToPath(std::string_view name) {
  if (name.empty()) name = "GunService";
  if (name.front() == '/') return std::string(name);
  return "/" + std::string(name) + "/Tun";
}

// Fills the room from its end, so that the prefix touches the data behind it whatever the varint's
// length. For n = 300, V is 2 and M is 303, so the 8 bytes are 00 00 00 01 2F 0A AC 02, and in a
// 16-byte room they start at offset 8.
size_t PutPrefix(std::span<uint8_t> room, uint64_t n) {
  const size_t v = VarintLen(n);
  const size_t len = 6 + v;
  uint8_t* p = room.data() + room.size() - len;
  // M has only four bytes on the wire, so 1 + v + n must fit 32 bits. Conn's writes keep to that
  // by capping n at kMaxMessage.
  const auto m = static_cast<uint32_t>(1 + v + n);
  p[0] = 0x00;
  p[1] = static_cast<uint8_t>(m >> 24);
  p[2] = static_cast<uint8_t>(m >> 16);
  p[3] = static_cast<uint8_t>(m >> 8);
  p[4] = static_cast<uint8_t>(m);
  p[5] = 0x0A;
  for (size_t i = 0; i < v; ++i) {
    p[6 + i] = static_cast<uint8_t>((n & 0x7f) | (i + 1 < v ? 0x80 : 0));
    n >>= 7;
  }
  return len;
}

std::vector<uint8_t> EncodeMessage(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(kFrontHeadroom + data.size());
  const size_t len = PutPrefix(std::span(out).first(kFrontHeadroom), data.size());
  std::copy(data.begin(), data.end(), out.begin() + kFrontHeadroom);
  // Drops the unused front of the headroom. For 5 bytes of data the prefix is 7 long, so 9 of the
  // 21 bytes go and 12 remain.
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kFrontHeadroom - len));
  return out;
}

Result<uint64_t> ReadUVarint(const std::function<Result<uint8_t>()>& next_byte) {
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) {
    auto b = next_byte();
    if (!b.ok()) return b.error();
    if (i == 9 && *b > 1) return ErrInvalidLength;
    v |= static_cast<uint64_t>(*b & 0x7f) << (7 * i);
    if (!(*b & 0x80)) return v;
  }
  return ErrInvalidLength;
}

// --- Conn ---

Conn::Conn(std::shared_ptr<http2::Body> writer, InitFunc init, std::function<void()> on_close,
           bool server)
    : writer_(std::move(writer)),
      init_(std::move(init)),
      on_close_(std::move(on_close)),
      server_(server) {}

// Close does its work once, so a Conn dropped without it still ends its upload and runs on_close_.
Conn::~Conn() { Close(); }

// The first caller runs init_, and later callers wait for its result. init_ runs without mu_
// because RoundTrip calls SetAddrs, which locks mu_, and because Close and the deadline setters
// must get through while the call is being made.
Error Conn::Init() {
  {
    std::unique_lock lk(mu_);
    if (init_started_) {
      cv_.wait(lk, [&] { return init_done_; });
      return init_err_;
    }
    init_started_ = true;
    cv_.notify_all();
  }
  Result<Opened> opened = init_(*this);
  // Writers waiting on the upload are released before anyone can see the failure, so that no
  // write after it is taken into a pipe nobody reads; they report the failure.
  if (!opened.ok()) writer_->CloseWrite();
  // Filled under mu_ but run after it is released, so that the callback never runs with the lock
  // held.
  std::function<void()> late;
  Error err;
  {
    std::lock_guard lk(mu_);
    if (!opened.ok()) {
      init_err_ = opened.error();
    } else if (closed_) {
      // Closed while the call was being made: the body is let go of at once.
      init_err_ = errors::NetClosing;
      late = opened->finish;
      if (!late) late = [b = opened->body] { b->Fail(errors::NetClosing); };
    } else {
      reader_ = opened->body;
      finish_ = opened->finish;
      // Hands over a deadline that was set before there was a body to set it on.
      reader_->SetReadDeadline(read_deadline_);
    }
    init_done_ = true;
    err = init_err_;
    cv_.notify_all();
  }
  if (late) late();
  // Drops what the function captured. On the client that is a strong reference to the Transport,
  // which would otherwise last as long as the Conn.
  init_ = nullptr;
  return err;
}

void Conn::WaitInitStarted() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return init_started_; });
}

// Collects bytes in stage_ until a whole prefix is there; the data's size comes from the varint
// alone. Bytes read past the prefix stay in stage_ for Read. With 16 bytes staged and 5 bytes of
// data announced, 7 are erased and 9 stay: the 5 of data and 4 of the next prefix.
Result<bool> Conn::NextMessage(http2::Body& body) {
  for (;;) {
    if (stage_.size() >= 6) {
      auto v = ParseVarint(std::span(stage_).subspan(6));
      if (!v.ok()) return ErrInvalidLength;
      if (v->second > 0) {
        remain_ = v->first;
        stage_.erase(stage_.begin(), stage_.begin() + static_cast<std::ptrdiff_t>(6 + v->second));
        return true;
      }
    }
    uint8_t tmp[kFrontHeadroom];
    const size_t want = kFrontHeadroom - std::min(stage_.size(), kFrontHeadroom);
    if (want == 0) return ErrInvalidLength;
    net::IoResult r = body.Read(std::span(tmp, want));
    stage_.insert(stage_.end(), tmp, tmp + r.n);
    // Bytes that arrive together with an error are parsed before any error is reported.
    if (r.n > 0) continue;
    // The end of the body, also inside a prefix, is the end of the stream.
    if (Is(r.err, errors::EOF_)) return false;
    return r.err;
  }
}

net::IoResult Conn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  std::shared_ptr<http2::Body> body;
  bool run_init = false;
  {
    std::lock_guard lk(mu_);
    run_init = !init_started_;
  }
  // Init blocks without looking at the read deadline, so this path is only for a Conn whose
  // initialisation nobody has begun.
  if (run_init) Init();
  {
    std::unique_lock lk(mu_);
    // Close and SetReadDeadline both notify cv_, so each wake-up checks closed_ and the current
    // deadline afresh.
    while (!init_done_) {
      if (closed_) return {0, errors::NetClosing};
      if (Passed(read_deadline_)) return {0, errors::Timeout};
      cv_.wait_until(lk, read_deadline_);
    }
    if (init_err_) return {0, init_err_};
    body = reader_;
  }
  std::lock_guard rl(read_mu_);
  // After a bad length the start of the next message is unknown, so each later read fails the same
  // way.
  if (read_err_) return {0, read_err_};
  auto wrap = [&](Error e) {
    if (!server_ || Is(e, errors::EOF_) || e.Timeout() || Is(e, errors::NetClosing)) return e;
    return Error::Wrap("h2: " + e.Text(), e);
  };
  for (;;) {
    if (remain_ > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(p.size(), remain_));
      if (!stage_.empty()) {
        const size_t n = std::min(want, stage_.size());
        std::memcpy(p.data(), stage_.data(), n);
        stage_.erase(stage_.begin(), stage_.begin() + static_cast<std::ptrdiff_t>(n));
        // The rest of the message as far as it is there, without waiting.
        const size_t more = n < want ? body->TryRead(p.subspan(n, want - n)).n : 0;
        remain_ -= n + more;
        return {n + more, {}};
      }
      // Capped at remain_, so a read never runs into the next prefix. With 100000 bytes left and a
      // buffer of 65536, a full read leaves 34464 for the next call.
      net::IoResult r = body->Read(p.first(want));
      remain_ -= r.n;
      if (r.err) r.err = wrap(r.err);
      return r;
    }
    // An empty message leaves remain_ at 0, so the loop goes on to the next prefix instead of
    // returning a read of 0 bytes.
    Result<bool> more = NextMessage(*body);
    if (!more.ok()) {
      if (Is(more.error(), ErrInvalidLength)) read_err_ = ErrInvalidLength;
      return {0, wrap(more.error())};
    }
    if (!*more) return {0, errors::EOF_};
  }
}

// On success the result is n, the caller's data without the prefix; a message that fails counts as
// 0 bytes.
net::IoResult Conn::WriteMessage(std::span<const uint8_t> whole, size_t n,
                                 std::span<const uint8_t> payload) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return {0, errors::NetClosing};
    if (init_done_ && init_err_) return {0, init_err_};
  }
  // The body's write may block, so it is held under write_mu_ and not mu_, which Close needs in
  // order to end the upload.
  std::unique_lock wl(write_mu_);
  net::IoResult w = payload.empty() ? writer_->Write(whole) : writer_->Write(whole, payload);
  wl.unlock();
  if (!w.err) return {n, {}};
  // A closed pipe can mean that Close ran or that the initialisation failed. Init closes the pipe
  // before it records its error, so the writer calls Init here to wait for that error; if the
  // initialisation succeeded, the pipe's own error is returned.
  if (Is(w.err, errors::ClosedPipe)) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {0, errors::NetClosing};
    }
    if (Error e = Init()) return {0, e};
  }
  return {0, w.err};
}

// Sends at least one message, even for an empty p (00 00 00 00 02 0A 00). 2.5 MiB goes out as
// messages of 1, 1 and 0.5 MiB, and since the write lock is taken per message, another writer's
// message may come between them. On failure only the messages sent whole are counted.
net::IoResult Conn::Write(std::span<const uint8_t> p) {
  size_t done = 0;
  do {
    // The prefix and the caller's bytes go to the body apart: no copy into a message buffer.
    const size_t n = std::min(p.size() - done, kMaxMessage);
    uint8_t prefix[kFrontHeadroom];
    const size_t len = PutPrefix(prefix, n);
    net::IoResult w =
        WriteMessage(std::span(prefix).subspan(kFrontHeadroom - len), n, p.subspan(done, n));
    if (w.err) return {done, w.err};
    done += n;
  } while (done < p.size());
  return {done, {}};
}

net::IoResult Conn::WriteBuffer(std::span<uint8_t> frame) {
  // frame must hold at least kFrontHeadroom bytes, or this subtraction wraps around.
  const size_t n = frame.size() - kFrontHeadroom;
  if (n > kMaxMessage) return Write(frame.subspan(kFrontHeadroom));
  const size_t len = PutPrefix(frame.first(kFrontHeadroom), n);
  return WriteMessage(frame.subspan(kFrontHeadroom - len), n);
}

// Takes what it needs under mu_ and calls out after releasing it. If Init is still running,
// finish_ and reader_ are empty here; Init then finds closed_ set and lets go of the body itself.
Error Conn::Close() {
  std::function<void()> finish;
  std::shared_ptr<http2::Body> reader;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    finish = std::move(finish_);
    reader = reader_;
    cv_.notify_all();
  }
  writer_->CloseWrite();
  if (finish)
    finish();
  else if (reader)
    reader->Fail(errors::NetClosing);
  if (on_close_) on_close_();
  return {};
}

// closed_ stays false, so reads go on.
Error Conn::CloseWrite() {
  writer_->CloseWrite();
  return {};
}

net::Addr Conn::LocalAddr() const {
  std::lock_guard lk(mu_);
  return local_;
}

net::Addr Conn::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return remote_;
}

void Conn::SetAddrs(net::Addr local, net::Addr remote) {
  std::lock_guard lk(mu_);
  local_ = std::move(local);
  remote_ = std::move(remote);
}

Error Conn::SetDeadline(TimePoint t) {
  SetReadDeadline(t);
  return SetWriteDeadline(t);
}

// Kept for Init when there is no body yet, passed on when there is one, and announced to a Read
// still waiting for the initialisation.
Error Conn::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  read_deadline_ = t;
  if (reader_) reader_->SetReadDeadline(t);
  cv_.notify_all();
  return {};
}

Error Conn::SetWriteDeadline(TimePoint t) {
  writer_->SetWriteDeadline(t);
  return {};
}

std::shared_ptr<http2::Body> Conn::Reader() const {
  std::lock_guard lk(mu_);
  return reader_;
}

// --- Transport ---

Transport::Transport(DialFunc dial, tls::TLSClientConfigPtr tls, Config config, bool reality)
    : dial_(std::move(dial)),
      tls_(std::move(tls)),
      config_(std::move(config)),
      reality_(reality),
      path_(ServiceNameToPath(config_.ServiceName)) {
  // Every dial and every wait for a response hangs on this context, so cancelling it in Close ends
  // them all.
  std::tie(ctx_, cancel_) = WithCancel(Background());
}

std::shared_ptr<Transport> Transport::New(DialFunc dial, tls::TLSClientConfigPtr tls, Config config,
                                          bool reality) {
  std::shared_ptr<Transport> t(
      new Transport(std::move(dial), std::move(tls), std::move(config), reality));
  // Weak, so that the Transport does not keep itself alive; Dial turns it into a strong reference
  // for the call.
  t->self_ = t;
  return t;
}

Transport::~Transport() { Close(); }

Error Transport::Close() {
  std::call_once(close_once_, [&] {
    // Cancelled before conn_mu_ is taken, because Connection holds that lock while it dials. It
    // also makes later calls to Connection fail instead of dialling again.
    cancel_();
    http2::ClientConnectionPtr c;
    {
      std::lock_guard lk(conn_mu_);
      c = std::move(conn_);
    }
    if (c) c->Close();
  });
  return {};
}

// The lock is held through the dial, so streams opened together wait for one connection instead of
// each dialling their own.
Result<http2::ClientConnectionPtr> Transport::Connection() {
  std::lock_guard lk(conn_mu_);
  if (conn_ && !conn_->Broken()) return conn_;
  if (Error e = ctx_->Err()) return e;
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(5));
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  auto raw = dial_(ctx, "tcp", config_.Host);
  if (!raw.ok()) return raw.error();
  net::ConnPtr conn = *raw;
  if (tls_) {
    auto t = tls::TLSClientHandshake(ctx, conn, tls_);
    if (!t.ok()) {
      conn->Close();
      return t.error();
    }
    if (!reality_) {
      const std::string proto = tls::NegotiatedProtocol(**t);
      if (proto != "h2") {
        (*t)->Close();
        return Errorf("http2: unexpected ALPN protocol %s, want %s", proto, "h2");
      }
    }
    conn = *t;
  }
  http2::DuplexOptions o;
  o.idle_ping = std::chrono::seconds(std::max(config_.PingInterval, 0));
  auto c = http2::NewClientConnection(conn, o);
  if (!c.ok()) return c.error();
  conn_ = *c;
  return conn_;
}

Result<Conn::Opened> Transport::RoundTrip(Conn& conn, const std::shared_ptr<http2::Body>& body) {
  http2::RequestHead head;
  head.method = "POST";
  head.scheme = "https";
  head.authority = config_.Host;
  head.path = path_;
  head.fields = {{"content-type", "application/grpc"},
                 {"user-agent", config_.UserAgent.empty() ? kDefaultUserAgent : config_.UserAgent},
                 // Real gRPC servers refuse a call without it.
                 {"te", "trailers"}};
  Result<http2::ClientStreamPtr> stream = Error();
  http2::ClientConnectionPtr c;
  // A second attempt is made only when Open failed and the connection is broken; Connection then
  // dials a new one. A failure on a working connection, or while waiting for the response, is
  // returned as it is.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = Connection();
    if (!got.ok()) return got.error();
    c = *got;
    stream = c->Open(head, body);
    if (stream.ok() || !c->Broken()) break;  // a connection that just broke is dialled again
  }
  if (!stream.ok()) return stream.error();
  conn.SetAddrs(c->LocalAddr(), c->RemoteAddr());
  http2::ClientStreamPtr st = *stream;
  auto res = st->WaitResponse(ctx_);
  if (!res.ok()) return res.error();
  // The captured stream stays alive until the Conn finishes it on Close.
  return Conn::Opened{st->ResponseBody(), [st] { st->Finish(); }};
}

Result<net::ConnPtr> Transport::Dial() {
  auto self = self_.lock();
  auto body = std::make_shared<http2::Body>();
  count_.fetch_add(1);
  // The Conn keeps its on_close_ for life, so a strong reference there would hold the Transport
  // for as long.
  std::weak_ptr<Transport> weak = self;
  auto conn = std::make_shared<Conn>(
      body, [self, body](Conn& c) { return self->RoundTrip(c, body); },
      [weak] {
        if (auto t = weak.lock()) t->count_.fetch_sub(1);
      });
  // The task keeps the Conn alive only while the call is made.
  if (Error e = TryStartTask("gun round trip", [conn] { conn->Init(); })) {
    // Also takes this stream off count_ again, through on_close_.
    conn->Close();
    return e;
  }
  // Once the task has begun the initialisation, the first Read waits for it under its deadline
  // instead of running the call itself.
  conn->WaitInitStarted();
  return net::ConnPtr(conn);
}

// --- Client ---

Client::Client(Maker maker, int max_connections, int min_streams, int max_streams)
    : maker_(std::move(maker)),
      max_connections_(max_connections),
      min_streams_(min_streams),
      max_streams_(max_streams) {
  if (max_connections_ == 0 && min_streams_ == 0 && max_streams_ == 0) max_connections_ = 1;
}

Client::~Client() { Close(); }

// Starts from the least busy transport and uses it at once if it is idle. With max_connections 4
// and min_streams 8, loads of 3 and 9 reuse the first, while 8 and 9 add a third. With
// max_connections 0 and max_streams 16, a new one is added once the least busy carries 16; with
// max_streams 0 as well, whenever none is idle.
TransportPtr Client::Pick() {
  std::lock_guard lk(mu_);
  TransportPtr best;
  for (const auto& t : transports_)
    if (!best || t->Count() < best->Count()) best = t;
  auto grow = [&] {
    TransportPtr t = maker_();
    transports_.push_back(t);
    return t;
  };
  if (!best) return grow();
  const int64_t count = best->Count();
  if (count == 0) return best;
  if (max_connections_ > 0) {
    if (static_cast<int64_t>(transports_.size()) >= max_connections_ || count < min_streams_)
      return best;
    return grow();
  }
  if (max_streams_ > 0 && count < max_streams_) return best;
  return grow();
}

Result<net::ConnPtr> Client::Dial() { return Pick()->Dial(); }

Error Client::Close() {
  std::vector<TransportPtr> all;
  {
    std::lock_guard lk(mu_);
    // Emptied under the lock but closed outside it, so Pick is not held up by the closing.
    all.swap(transports_);
  }
  std::vector<Error> errs;
  for (auto& t : all) errs.push_back(t->Close());
  return Error::Join(std::move(errs));
}

size_t Client::Transports() const {
  std::lock_guard lk(mu_);
  return transports_.size();
}

// --- server ---

http2::ServerHandler NewServerHandler(std::string service_name, ConnHandler handler,
                                      FallbackHandler fallback) {
  std::string path = !service_name.empty() && service_name.front() == '/'
                         ? service_name
                         : "/" + service_name + "/Tun";
  return [path = std::move(path), handler = std::move(handler),
          fallback = std::move(fallback)](http2::ServerStream& s) {
    const http2::RequestHead& req = s.Request();
    // rfind from position 0 tests the beginning only, so "application/grpc+proto" matches too.
    if (req.path != path || req.method != "POST" ||
        http2::FieldValue(req.fields, "content-type").rfind("application/grpc", 0) != 0) {
      if (fallback) {
        fallback(s);
        return;
      }
      if (s.Respond(404, {{"content-type", "text/plain; charset=utf-8"}})) return;
      static constexpr std::string_view kNotFound = "404 page not found\n";
      s.ResponseBody()->Write(
          {reinterpret_cast<const uint8_t*>(kNotFound.data()), kNotFound.size()});
      return;
    }
    if (s.Respond(200, {{"content-type", "application/grpc"}, {"te", "trailers"}})) return;
    // A real gRPC client reads the call's status from the trailers.
    s.SetTrailers({{"grpc-status", "0"}});
    std::shared_ptr<http2::Body> in = s.RequestBody();
    auto conn = std::make_shared<Conn>(
        s.ResponseBody(),
        [in](Conn&) {
          return Result<Conn::Opened>(Conn::Opened{in, nullptr});
        },
        nullptr, true);
    conn->SetAddrs(s.LocalAddr(), s.RemoteAddr());
    // The function only hands back the request body, so this finishes at once and the handler's
    // first read need not wait for it.
    conn->Init();
    handler(conn);
    // Nothing more reaches the finished response.
    conn->Close();
  };
}

}  // namespace torvane::transport::gun
