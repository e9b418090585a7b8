#include "core/transport/anytls/session.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/common/pool/pool.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/stack_trace.h"
#include "core/common/runtime/task.h"
#include "core/constant/version.h"
#include "core/log/log.h"
#include "core/transport/anytls/util.h"

namespace torvane::transport::anytls {

namespace {

std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

uint8_t ClampVersion(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }

std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Hex(std::span<const uint8_t> b) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::vector<uint8_t> Frame(uint8_t cmd, uint32_t id, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(kHeaderSize + payload.size());
  PutHeader(out.data(), cmd, id, static_cast<uint16_t>(payload.size()));
  if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  return out;
}

Error WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  net::IoResult r = c.Write(b);
  if (!r.err && r.n < b.size()) return errors::ShortWrite;
  return r.err;
}

// What the receive loop received in pool buffers: 4 KiB until the session carries a frame longer
// than that or a read fills the buffer, 64 KiB from then on.
constexpr size_t kRecvSmall = 4096;
constexpr size_t kRecvLarge = pool::kMaxClassSize;
// The most data, and the most frames, a run of data frames hands to its stream at once (a peer
// that sends one-byte frames makes runs of many parts).
constexpr size_t kBatchBytes = 256 * 1024;
constexpr size_t kBatchParts = 256;

// The data of consecutive data frames for one stream, as parts of the receive buffers (the
// buffers they lie in are held until the run was handed over).
struct Batch {
  std::shared_ptr<net::deadline::PipeWriter> to;
  std::vector<std::span<const uint8_t>> parts;
  std::vector<pool::Buffer> held;  // earlier receive buffers the parts lie in
  bool uses_current = false;       // parts lie in the receiver's current buffer
  size_t bytes = 0;
  void Clear() {
    to.reset();
    parts.clear();
    held.clear();
    uses_current = false;
    bytes = 0;
  }
};

// The receive side of a session: the connection read into a buffer, frames taken from it. A
// data frame's payload goes to its stream from the buffer it arrived in, without a copy.
class Receiver {
 public:
  explicit Receiver(net::Conn& conn) : conn_(conn) {}
  size_t Buffered() const { return end_ - pos_; }
  const uint8_t* Data() const { return buf_.data() + pos_; }
  void Consume(size_t n) { pos_ += n; }

  // One read of the connection (what has arrived, at least a byte) behind what is buffered. A
  // buffer the batch's parts lie in is not moved: a new one takes what was not consumed.
  Error Fill(Batch& batch) {
    const size_t size = large_ ? kRecvLarge : kRecvSmall;
    if (buf_.size() < size || buf_.size() - end_ < size / 4) {
      const size_t have = end_ - pos_;
      if (batch.uses_current || buf_.size() < size) {
        pool::Buffer next = pool::Get(static_cast<int64_t>(size));
        if (have) std::memcpy(next.data(), buf_.data() + pos_, have);
        if (batch.uses_current) batch.held.push_back(std::move(buf_));
        batch.uses_current = false;
        buf_ = std::move(next);
      } else if (have) {
        std::memmove(buf_.data(), buf_.data() + pos_, have);
      }
      pos_ = 0;
      end_ = have;
    }
    const size_t room = buf_.size() - end_;
    net::IoResult r = conn_.Read(std::span<uint8_t>(buf_.data() + end_, room));
    end_ += r.n;
    if (r.n == room) large_ = true;
    if (r.n == 0) return r.err ? r.err : errors::EOF_;
    return Error();
  }

  // The next n bytes as parts of the batch, read as they arrive.
  Error TakeParts(size_t n, Batch& batch) {
    return Take(n, batch, [&](const uint8_t* p, size_t k) {
      batch.parts.emplace_back(p, k);
      batch.uses_current = true;
      batch.bytes += k;
    });
  }

  // The next n bytes copied to out (dropped when out is null).
  Error CopyOut(uint8_t* out, size_t n, Batch& batch) {
    return Take(n, batch, [&](const uint8_t* p, size_t k) {
      if (!out) return;
      std::memcpy(out, p, k);
      out += k;
    });
  }

 private:
  // The next n bytes, given to use a buffered piece at a time as they arrive.
  template <typename Use>
  Error Take(size_t n, Batch& batch, Use use) {
    if (n > kRecvSmall) large_ = true;
    while (n > 0) {
      if (Buffered() == 0) {
        if (Error e = Fill(batch)) return e;
        continue;
      }
      const size_t k = std::min(n, Buffered());
      use(Data(), k);
      pos_ += k;
      n -= k;
    }
    return Error();
  }

  net::Conn& conn_;
  pool::Buffer buf_;
  size_t pos_ = 0, end_ = 0;
  bool large_ = false;
};

}  // namespace

void PutHeader(uint8_t* out, uint8_t cmd, uint32_t id, uint16_t length) {
  out[0] = cmd;
  out[1] = static_cast<uint8_t>(id >> 24);
  out[2] = static_cast<uint8_t>(id >> 16);
  out[3] = static_cast<uint8_t>(id >> 8);
  out[4] = static_cast<uint8_t>(id);
  out[5] = static_cast<uint8_t>(length >> 8);
  out[6] = static_cast<uint8_t>(length);
}

// ---------------------------------------------------------------- Stream

Stream::Stream(uint32_t id, std::shared_ptr<Session> sess) : id_(id), sess_(std::move(sess)) {
  auto [r, w] = net::deadline::HalfPipe();
  pipe_r_ = std::move(r);
  pipe_w_ = std::move(w);
}

Stream::~Stream() = default;

net::IoResult Stream::Read(std::span<uint8_t> p) {
  net::IoResult r = pipe_r_->Read(p);
  if (r.n == 0 && r.err && dead_.load()) {
    std::lock_guard lk(mu_);
    r.err = die_err_;
  }
  return r;
}

net::IoResult Stream::Write(std::span<const uint8_t> p) {
  size_t done = 0;
  do {
    {
      std::lock_guard lk(mu_);
      if (write_deadline_ != kNoDeadline && Now() >= write_deadline_)
        return {done, errors::Timeout};
      if (dead_.load()) return {done, die_err_};
    }
    // The length field holds 65535: a longer write goes out as several data frames.
    const size_t n = std::min(p.size() - done, kDataChunk);
    auto w = sess_->WriteDataFrame(id_, p.subspan(done, n));
    if (!w.ok()) return {done, w.error()};
    done += n;
  } while (done < p.size());
  return {done, Error()};
}

Error Stream::Close() { return CloseWithError(errors::ClosedPipe); }

net::Addr Stream::LocalAddr() const { return sess_->Conn()->LocalAddr(); }
net::Addr Stream::RemoteAddr() const { return sess_->Conn()->RemoteAddr(); }

Error Stream::SetDeadline(TimePoint t) {
  SetWriteDeadline(t);
  return SetReadDeadline(t);
}
Error Stream::SetReadDeadline(TimePoint t) { return pipe_r_->SetReadDeadline(t); }
Error Stream::SetWriteDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  write_deadline_ = t;
  return Error();
}

Error Stream::HandshakeSuccess() {
  if (reported_.exchange(true)) return Error();
  if (sess_->PeerVersion() < 2) return Error();
  return sess_->WriteControlFrame(kCmdSYNACK, id_, {}).error();
}

Error Stream::HandshakeFailure(const Error& err) {
  if (reported_.exchange(true)) return Error();
  if (!err || sess_->PeerVersion() < 2) return Error();
  return sess_->WriteControlFrame(kCmdSYNACK, id_, AsBytes(err.Text())).error();
}

bool Stream::Die(Error err) {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    if (dead_.load()) return false;
    die_err_ = std::move(err);
    dead_.store(true);
    hook = std::move(die_hook_);
    die_hook_ = nullptr;
  }
  // Wakes a blocked reader and a delivery of the receive loop.
  pipe_r_->Close();
  if (hook) hook();
  return true;
}

Error Stream::CloseWithError(Error err) {
  if (!Die(std::move(err))) {
    std::lock_guard lk(mu_);
    return die_err_;
  }
  return sess_->StreamClosed(id_);
}

void Stream::CloseLocally() { Die(errors::NetClosing); }

void Stream::SetDieHook(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  die_hook_ = std::move(hook);
}

// ---------------------------------------------------------------- Session

Session::Session(net::ConnPtr conn, PaddingCellPtr padding, bool client, StreamHandler handler)
    : conn_(std::move(conn)),
      padding_(std::move(padding)),
      is_client_(client),
      on_new_stream_(std::move(handler)),
      send_padding_(client) {}

Session::~Session() = default;

SessionPtr Session::NewClient(net::ConnPtr conn, PaddingCellPtr padding) {
  return SessionPtr(new Session(std::move(conn), std::move(padding), true, nullptr));
}

SessionPtr Session::NewServer(net::ConnPtr conn, PaddingCellPtr padding,
                              StreamHandler on_new_stream) {
  return SessionPtr(
      new Session(std::move(conn), std::move(padding), false, std::move(on_new_stream)));
}

void Session::SetDieHook(std::function<void()> hook) {
  std::lock_guard lk(hook_mu_);
  die_hook_ = std::move(hook);
}

void Session::Run() {
  if (!is_client_) {
    RecvLoop();
    return;
  }
  auto f = padding_->Load();
  StringMap settings{{"v", "2"},
                     {"client", "vostrel/" + std::string(constant::CoreVersion)},
                     {"padding-md5", f ? f->Md5 : std::string()}};
  {
    std::lock_guard lk(conn_mu_);
    buffering_ = true;
  }
  (void)WriteControlFrame(kCmdSettings, 0, AsBytes(ToBytes(settings)));
  auto self = shared_from_this();
  if (Error e = TryStartTask("anytls-recv", [self] { self->RecvLoop(); })) Close();
}

Result<StreamPtr> Session::OpenStream() {
  if (IsClosed()) return errors::ClosedPipe;
  const uint32_t id = ++stream_id_;
  auto stream = std::make_shared<Stream>(id, shared_from_this());
  if (id >= 2 && peer_version_.load() >= 2) {
    std::weak_ptr<Session> weak = weak_from_this();
    std::lock_guard lk(syn_mu_);
    if (syn_done_) syn_done_();
    syn_done_ = NewDeadlineWatcher(kSynAckTimeout, [weak] {
      if (auto s = weak.lock()) s->Close();
    });
  }
  // Registered before its open frame goes out, so that an answer that comes back at once finds
  // the stream.
  {
    std::lock_guard lk(streams_mu_);
    if (IsClosed()) return errors::ClosedPipe;
    streams_[id] = stream;
  }
  auto w = WriteControlFrame(kCmdSYN, id, {});
  if (!w.ok()) {
    std::lock_guard lk(streams_mu_);
    streams_.erase(id);
    return w.error();
  }
  {
    std::lock_guard lk(conn_mu_);
    buffering_ = false;
  }
  if (IsClosed()) return errors::ClosedPipe;
  return stream;
}

Error Session::Close() {
  if (closed_.exchange(true)) return errors::ClosedPipe;
  std::function<void()> hook;
  {
    std::lock_guard lk(hook_mu_);
    hook = std::move(die_hook_);
    die_hook_ = nullptr;
  }
  if (hook) hook();
  CancelSynWatchdog();
  std::map<uint32_t, StreamPtr> streams;
  {
    std::lock_guard lk(streams_mu_);
    streams.swap(streams_);
  }
  for (auto& [id, s] : streams) s->CloseLocally();
  return conn_->Close();
}

void Session::CancelSynWatchdog() {
  std::function<void()> done;
  {
    std::lock_guard lk(syn_mu_);
    done = std::move(syn_done_);
    syn_done_ = nullptr;
  }
  if (done) done();
}

Result<size_t> Session::WriteDataFrame(uint32_t id, std::span<const uint8_t> data) {
  if (data.size() > kMaxPayload) return Error::New("anytls: data frame longer than 65535 bytes");
  // From the pool for this frame only: a data write allocates nothing.
  pool::Buffer frame = pool::Get(static_cast<int64_t>(kHeaderSize + data.size()));
  PutHeader(frame.data(), kCmdPSH, id, static_cast<uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(frame.data() + kHeaderSize, data.data(), data.size());
  std::lock_guard lk(conn_mu_);
  auto w = WriteConnLocked(std::span<const uint8_t>(frame.data(), kHeaderSize + data.size()));
  if (!w.ok()) return w.error();
  return data.size();
}

Result<size_t> Session::WriteControlFrame(uint8_t cmd, uint32_t id,
                                          std::span<const uint8_t> payload) {
  auto frame = Frame(cmd, id, payload.subspan(0, std::min(payload.size(), kMaxPayload)));
  Result<size_t> w = size_t{0};
  {
    std::lock_guard lk(conn_mu_);
    conn_->SetWriteDeadline(After(kControlWriteTimeout));
    w = WriteConnLocked(frame);
    if (w.ok()) conn_->SetWriteDeadline(kNoDeadline);
  }
  if (!w.ok()) {
    Close();
    return w.error();
  }
  return w;
}

Result<size_t> Session::WriteConnLocked(std::span<const uint8_t> b) {
  if (buffering_) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    return b.size();
  }
  std::vector<uint8_t> joined;
  std::span<const uint8_t> out = b;
  if (!buffer_.empty()) {
    joined.swap(buffer_);
    joined.insert(joined.end(), b.begin(), b.end());
    out = joined;
  }
  if (send_padding_) {
    auto w = WriteShapedLocked(out);
    if (!w.ok()) return w.error();
    return b.size();
  }
  if (Error e = WriteAll(*conn_, out)) return e;
  return b.size();
}

Result<size_t> Session::WriteShapedLocked(std::span<const uint8_t> b) {
  const uint32_t index = ++pkt_counter_;
  auto f = padding_->Load();
  if (!f || index >= f->Stop) {
    send_padding_ = false;
    if (Error e = WriteAll(*conn_, b)) return e;
    return b.size();
  }
  std::span<const uint8_t> rest = b;
  for (int size : f->GenerateRecordPayloadSizes(index)) {
    if (size == kCheckMark) {
      if (rest.empty()) break;
      continue;
    }
    const size_t s = static_cast<size_t>(size);
    if (s < rest.size()) {
      if (Error e = WriteAll(*conn_, rest.subspan(0, s))) return e;
      rest = rest.subspan(s);
    } else if (!rest.empty()) {
      // The record of exactly s bytes: the rest and a waste frame behind it, when one fits.
      const int64_t pad = static_cast<int64_t>(s) - static_cast<int64_t>(rest.size()) -
                          static_cast<int64_t>(kHeaderSize);
      if (pad > 0) {
        std::vector<uint8_t> rec(rest.begin(), rest.end());
        rec.resize(s, 0);
        PutHeader(rec.data() + rest.size(), kCmdWaste, 0, static_cast<uint16_t>(pad));
        if (Error e = WriteAll(*conn_, rec)) return e;
      } else {
        if (Error e = WriteAll(*conn_, rest)) return e;
      }
      rest = {};
    } else {
      std::vector<uint8_t> rec(kHeaderSize + s, 0);
      PutHeader(rec.data(), kCmdWaste, 0, static_cast<uint16_t>(s));
      if (Error e = WriteAll(*conn_, rec)) return e;
    }
  }
  if (!rest.empty()) {
    if (Error e = WriteAll(*conn_, rest)) return e;
  }
  return b.size();
}

Error Session::StreamClosed(uint32_t id) {
  if (IsClosed()) return errors::ClosedPipe;
  {
    std::lock_guard lk(streams_mu_);
    streams_.erase(id);
  }
  // A session whose connection is stuck in another write (a peer that does not read) must not
  // hold the closing task: the close frame then follows from a task of its own.
  if (conn_mu_.try_lock()) {
    conn_mu_.unlock();
    return WriteControlFrame(kCmdFIN, id, {}).error();
  }
  auto self = shared_from_this();
  return TryStartTask("anytls-fin", [self, id] { (void)self->WriteControlFrame(kCmdFIN, id, {}); });
}

void Session::RecvLoop() {
  try {
    RecvLoopBody();
  } catch (const std::exception& e) {
    log::Errorln("[BUG] %v %s", e.what(), StackTrace());
  }
  Close();
}

Error Session::RecvLoopBody() {
  Receiver in(*conn_);
  // Data frames for one stream that follow one another and have arrived go to it in one
  // hand-off: the stream's reader is woken once for the run, not once a frame.
  Batch batch;
  auto deliver = [&] {
    // Waits until the stream's reader took it all, or the stream closed. This loop waits right
    // after waking the reader, so the reader runs next on this worker (where the connection is
    // watched) instead of on an idle worker woken for it, and the loop, woken by the reader's
    // take, follows it here: a busy stream's data stay on one core, as a plain relay's do.
    if (batch.to) {
      runtime::WaitsNext();
      (void)batch.to->WriteParts(batch.parts);
    }
    batch.Clear();
  };
  std::vector<uint8_t> payload;
  auto read_payload = [&](size_t n) -> Error {
    payload.resize(n);
    return in.CopyOut(payload.data(), n, batch);
  };
  for (;;) {
    if (IsClosed()) return errors::ClosedPipe;
    if (in.Buffered() < kHeaderSize) {
      // Nothing more has arrived whole: the stream gets its run before the loop waits.
      deliver();
      while (in.Buffered() < kHeaderSize)
        if (Error e = in.Fill(batch)) return e;
    }
    uint8_t hdr[kHeaderSize];
    std::memcpy(hdr, in.Data(), kHeaderSize);
    in.Consume(kHeaderSize);
    const uint8_t cmd = hdr[0];
    const uint32_t id =
        uint32_t(hdr[1]) << 24 | uint32_t(hdr[2]) << 16 | uint32_t(hdr[3]) << 8 | uint32_t(hdr[4]);
    const size_t length = size_t(hdr[5]) << 8 | size_t(hdr[6]);
    if (cmd == kCmdPSH) {
      if (length == 0) continue;
      std::shared_ptr<net::deadline::PipeWriter> to;
      {
        std::lock_guard lk(streams_mu_);
        if (auto it = streams_.find(id); it != streams_.end()) to = it->second->pipe_w_;
      }
      if (batch.to && batch.to != to) deliver();
      if (!to) {
        if (Error e = in.CopyOut(nullptr, length, batch)) return e;
        continue;
      }
      batch.to = std::move(to);
      const size_t whole = batch.parts.size();
      if (Error e = in.TakeParts(length, batch)) {
        // The frames before this one arrived whole: they are the stream's.
        batch.parts.resize(whole);
        deliver();
        return e;
      }
      if (batch.bytes >= kBatchBytes || batch.parts.size() >= kBatchParts) deliver();
      continue;
    }
    // Every other frame acts after the data before it has reached its stream.
    deliver();
    switch (cmd) {
      case kCmdSYN: {
        // No payload belongs here; one that comes is skipped to stay in step.
        if (Error e = read_payload(length)) return e;
        if (!is_client_ && !received_settings_) {
          (void)WriteControlFrame(kCmdAlert, 0, AsBytes("client did not send its settings"));
          return Error::New("anytls: client did not send its settings");
        }
        StreamPtr s;
        {
          std::lock_guard lk(streams_mu_);
          if (IsClosed()) return errors::ClosedPipe;
          if (streams_.count(id)) break;
          s = std::make_shared<Stream>(id, shared_from_this());
          streams_[id] = s;
        }
        StreamHandler h = on_new_stream_;
        Error started = TryStartTask("anytls-stream", [s, h] {
          if (h)
            h(s);
          else
            s->CloseWithError(errors::ClosedPipe);
        });
        if (started) s->CloseWithError(errors::ClosedPipe);
        break;
      }
      case kCmdFIN: {
        if (Error e = read_payload(length)) return e;
        StreamPtr s;
        {
          std::lock_guard lk(streams_mu_);
          if (auto it = streams_.find(id); it != streams_.end()) {
            s = std::move(it->second);
            streams_.erase(it);
          }
        }
        if (s) s->CloseLocally();
        break;
      }
      case kCmdSettings: {
        if (Error e = read_payload(length)) return e;
        if (!is_client_ && length > 0) {
          StringMap m = StringMapFromBytes(AsText(payload));
          auto f = padding_->Load();
          if (f) {
            auto md5 = m.find("padding-md5");
            if (md5 == m.end() || md5->second != f->Md5) {
              auto w = WriteControlFrame(kCmdUpdatePaddingScheme, 0, AsBytes(f->RawScheme));
              if (!w.ok()) return w.error();
            }
          }
          if (auto v = m.find("v"); v != m.end()) {
            if (auto n = ParseDecimal(v->second); n && *n >= 2) {
              peer_version_.store(ClampVersion(*n));
              auto w =
                  WriteControlFrame(kCmdServerSettings, 0, AsBytes(ToBytes(StringMap{{"v", "2"}})));
              if (!w.ok()) return w.error();
            }
          }
        }
        received_settings_ = true;
        break;
      }
      case kCmdAlert: {
        if (length == 0) break;
        if (Error e = read_payload(length)) return e;
        if (is_client_) log::Errorln("[Alert from server] %s", AsText(payload));
        return Error::New("anytls: alert");
      }
      case kCmdUpdatePaddingScheme: {
        if (Error e = read_payload(length)) return e;
        if (is_client_ && length > 0) {
          std::string raw(AsText(payload));
          unsigned char md[16];
          unsigned int n = 0;
          EVP_Digest(raw.data(), raw.size(), md, &n, EVP_md5(), nullptr);
          std::string hex = Hex(std::span<const uint8_t>(md, n));
          if (UpdatePaddingScheme(std::move(raw), *padding_))
            log::Debugln("[Update padding succeed] %s", hex);
          else
            log::Warnln("[Update padding failed] %s", hex);
        }
        break;
      }
      case kCmdSYNACK: {
        CancelSynWatchdog();
        if (Error e = read_payload(length)) return e;
        if (length == 0) break;
        StreamPtr s;
        {
          std::lock_guard lk(streams_mu_);
          if (auto it = streams_.find(id); it != streams_.end()) s = it->second;
        }
        if (s) s->CloseWithError(Errorf("remote: %s", AsText(payload)));
        break;
      }
      case kCmdHeartRequest: {
        if (Error e = read_payload(length)) return e;
        auto w = WriteControlFrame(kCmdHeartResponse, id, {});
        if (!w.ok()) return w.error();
        break;
      }
      case kCmdServerSettings: {
        if (Error e = read_payload(length)) return e;
        if (is_client_ && length > 0) {
          StringMap m = StringMapFromBytes(AsText(payload));
          if (auto v = m.find("v"); v != m.end())
            if (auto n = ParseDecimal(v->second)) peer_version_.store(ClampVersion(*n));
        }
        break;
      }
      default:
        // Waste, heartbeat responses and commands this side does not know: their payload is
        // read and dropped, so the next header is found where it is.
        if (Error e = read_payload(length)) return e;
        break;
    }
  }
}

}  // namespace torvane::transport::anytls
