/*
 * Carries many independent sub-streams, byte streams and datagram flows alike, over one carrier
 * connection. Run reads frames and hands them to Dispatch, which fills the input queue of the
 * sub-stream each one names, while Writer drains one shared queue of encoded frames into the
 * carrier. StreamConn and PacketStream are the handles users hold: they read from their Stream's
 * input and send through Enqueue. One session mutex guards the stream table, the queues and the
 * byte counts. When reading ends, EndAll marks the session closed, Writer sends what is still
 * queued and exits, and then the carrier is closed.
 */
#include "core/transport/vmessmux/mux.h"

#include <cstring>

#include "core/common/encoding/bigendian.h"
#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"
#include "core/common/runtime/task.h"

namespace torvane::transport::vmessmux {

const Error ErrBadFrame = Error::Sentinel("mux: invalid frame");
const Error ErrStreamReset = Error::Sentinel("mux: sub-stream reset");
const Error ErrSessionEnded = Error::Sentinel("mux: session ended");
const Error ErrTooManyStreams = Error::Sentinel("mux: too many sub-streams");

namespace {

// The frames' lengths, ids and ports are big-endian.
using bigendian::GetU16;
using bigendian::PutU16;

constexpr uint8_t kAtypIPv4 = 1, kAtypName = 2, kAtypIPv6 = 3;

Error AppendTarget(std::vector<uint8_t>& out, const Target& t) {
  out.push_back(t.network);
  uint8_t port[2];
  PutU16(port, t.port);
  out.insert(out.end(), port, port + 2);
  if (auto ip = net::IP::Parse(t.host); ip.ok()) {
    const net::IP u = ip->Unmap();
    out.push_back(u.Is4() ? kAtypIPv4 : kAtypIPv6);
    auto b = u.Bytes();
    out.insert(out.end(), b.begin(), b.end());
    return Error();
  }
  if (t.host.empty() || t.host.size() > 255)
    return Errorf("%w: host name of %d bytes", ErrBadFrame, t.host.size());
  out.push_back(kAtypName);
  out.push_back(static_cast<uint8_t>(t.host.size()));
  out.insert(out.end(), t.host.begin(), t.host.end());
  return Error();
}

// A target at the front of p, advancing it.
Result<Target> TakeTarget(std::span<const uint8_t>& p) {
  // Network, two bytes of port and the address type: the fixed part that comes before any address.
  if (p.size() < 4) return Errorf("%w: short target", ErrBadFrame);
  Target t;
  t.network = p[0];
  if (t.network != kNetworkTCP && t.network != kNetworkUDP)
    return Errorf("%w: unknown network %d", ErrBadFrame, t.network);
  t.port = GetU16(p.data() + 1);
  const uint8_t atype = p[3];
  p = p.subspan(4);
  switch (atype) {
    case kAtypIPv4:
      if (p.size() < 4) return Errorf("%w: short address", ErrBadFrame);
      t.host = net::IP::V4(p[0], p[1], p[2], p[3]).String();
      p = p.subspan(4);
      return t;
    case kAtypIPv6: {
      if (p.size() < 16) return Errorf("%w: short address", ErrBadFrame);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), p.data(), 16);
      t.host = net::IP::V6(b).Unmap().String();
      p = p.subspan(16);
      return t;
    }
    case kAtypName: {
      // The first byte is the name's length and is checked against what is left: a length of 11
      // needs 12 bytes. An empty name is refused here just as AppendTarget refuses to write one.
      if (p.empty() || p[0] == 0 || p.size() < size_t(1) + p[0])
        return Errorf("%w: bad host name", ErrBadFrame);
      t.host.assign(p.begin() + 1, p.begin() + 1 + p[0]);
      p = p.subspan(size_t(1) + p[0]);
      return t;
    }
    default: return Errorf("%w: address type %d", ErrBadFrame, atype);
  }
}

net::Addr AddrOf(const Target& t) {
  if (auto ip = net::IP::Parse(t.host); ip.ok()) return net::Addr::UDP({ip->Unmap(), t.port});
  return net::Addr("udp", net::JoinHostPort(t.host, std::to_string(t.port)));
}

// Turns a destination into a target by its IP form if it has one, otherwise by splitting its
// host:port text. Returns nullopt when the text does not split, and WriteTo then falls back on the
// sub-stream's own target.
std::optional<Target> TargetOf(const net::Addr& a) {
  if (a.AddrPort().IsValid())
    return Target{kNetworkUDP, a.AddrPort().Addr().Unmap().String(), a.AddrPort().Port()};
  auto split = net::SplitHostPort(a.String());
  if (!split.ok()) return std::nullopt;
  const int port = std::atoi(split->second.c_str());
  // Checked before the narrowing cast, which would turn 70000 into 4464.
  if (port < 0 || port > 65535) return std::nullopt;
  return Target{kNetworkUDP, split->first, static_cast<uint16_t>(port)};
}

bool Passed(TimePoint deadline) { return deadline != kNoDeadline && Now() >= deadline; }

}  // namespace

// Layout: two bytes of metadata length, the metadata (id, status, option, perhaps a target and a
// global id), then, if the option has kOptionData, two bytes of data length and the data. A New
// frame to an IPv4 target with 10 data bytes has 4 + 8 = 12 bytes of metadata and takes 2 + 12 + 2
// + 10 = 26 in all. On error out is cut back to its old size, so frames already in it stay whole.
Error AppendFrame(std::vector<uint8_t>& out, const Frame& f) {
  const size_t at = out.size();
  // Room for the metadata length, which is known once the target has been written.
  out.resize(at + 2);
  uint8_t head[4];
  PutU16(head, f.id);
  head[2] = static_cast<uint8_t>(f.status);
  head[3] = f.option;
  out.insert(out.end(), head, head + 4);
  // A Keep frame names a target for datagrams alone, since each may go to a different address; a
  // byte stream's target is fixed by its New frame. DecodeMetadata applies the same rule.
  const bool with_target =
      f.target &&
      (f.status == Status::New || (f.status == Status::Keep && f.target->network == kNetworkUDP));
  if (with_target) {
    if (Error e = AppendTarget(out, *f.target)) {
      out.resize(at);
      return e;
    }
    if (f.global_id && f.status == Status::New && f.target->network == kNetworkUDP)
      out.insert(out.end(), f.global_id->begin(), f.global_id->end());
  }
  const size_t meta = out.size() - at - 2;
  if (meta > kMaxMetadata || f.data.size() > 65535) {
    out.resize(at);
    return ErrBadFrame;
  }
  PutU16(out.data() + at, static_cast<uint16_t>(meta));
  if (f.option & kOptionData) {
    uint8_t len[2];
    PutU16(len, static_cast<uint16_t>(f.data.size()));
    out.insert(out.end(), len, len + 2);
    out.insert(out.end(), f.data.begin(), f.data.end());
  }
  return Error();
}

// Decodes the metadata without its length prefix. The returned frame owns copies of all it takes
// from meta, so the caller may move or reuse the buffer afterwards.
Result<Frame> DecodeMetadata(std::span<const uint8_t> meta) {
  if (meta.size() < 4) return Errorf("%w: metadata of %d bytes", ErrBadFrame, meta.size());
  Frame f;
  f.id = GetU16(meta.data());
  const uint8_t status = meta[2];
  // Checked before the cast, so the switch in Dispatch, which has no default, sees nothing but 1
  // to 4.
  if (status < 1 || status > 4) return Errorf("%w: unknown status %d", ErrBadFrame, status);
  f.status = static_cast<Status>(status);
  f.option = meta[3];
  std::span<const uint8_t> rest = meta.subspan(4);
  if (f.status == Status::New) {
    auto t = TakeTarget(rest);
    if (!t.ok()) return t.error();
    f.target = *t;
    // TakeTarget has advanced rest past the target, so what remains can hold the global id. Fewer
    // than 8 bytes left over are ignored and the frame simply has no id.
    if (t->network == kNetworkUDP && rest.size() >= 8) {
      GlobalId g;
      std::memcpy(g.data(), rest.data(), 8);
      f.global_id = g;
    }
  } else if (f.status == Status::Keep && !rest.empty() && rest[0] == kNetworkUDP) {
    // A datagram that names its own address.
    auto t = TakeTarget(rest);
    if (!t.ok()) return t.error();
    f.target = *t;
  }
  return f;
}

// Makes at least n unread bytes available in [start_, end_), reading from the carrier as needed; n
// must not exceed the buffer's size. The unread bytes may be moved to the front, which invalidates
// pointers into the buffer, so callers compute theirs from start_ again after each call. On an
// error the bytes read so far are kept.
Error FrameReader::Fill(size_t n) {
  if (end_ - start_ >= n) return Error();
  if (start_ + n > buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < n) {
    auto r = conn_.Read(std::span(buf_).subspan(end_));
    end_ += r.n;
    // Tested before the error, so a read that delivers the last needed bytes along with an error
    // still counts as a success.
    if (end_ - start_ >= n) return Error();
    if (r.err) {
      // The carrier ending between frames is a plain EOF, which Run takes for a clean end; ending
      // with bytes left over means a frame was cut off.
      if (r.err == errors::EOF_ && end_ != start_) return errors::UnexpectedEOF;
      return r.err;
    }
  }
  return Error();
}

// Returns the next frame; its data is a view into the buffer and holds until the next call. start_
// moves on only when the whole frame is there, so after a timeout the next call parses the same
// frame again from its length, with the bytes already received still in place.
Result<Frame> FrameReader::Next() {
  if (Error e = Fill(2)) return e;
  const size_t meta = GetU16(buf_.data() + start_);
  if (meta > kMaxMetadata) return Errorf("%w: metadata of %d bytes", ErrBadFrame, meta);
  // Once the length is in, an end of the carrier always falls inside a frame, so it must not reach
  // Run as a clean EOF.
  auto need = [&](size_t n) -> Error {
    Error e = Fill(n);
    return e == errors::EOF_ ? errors::UnexpectedEOF : e;
  };
  if (Error e = need(2 + meta)) return e;
  auto f = DecodeMetadata(std::span(buf_.data() + start_ + 2, meta));
  if (!f.ok()) return f.error();
  size_t used = 2 + meta;
  if (f->option & kOptionData) {
    if (Error e = need(used + 2)) return e;
    const size_t len = GetU16(buf_.data() + start_ + used);
    used += 2;
    if (Error e = need(used + len)) return e;
    f->data = std::span<const uint8_t>(buf_.data() + start_ + used, len);
    used += len;
  }
  // The target and the data point into the buffer; the target was copied out already.
  start_ += used;
  return f;
}

// ---------------------------------------------------------------------------------------------
// Sub-streams.

class Stream {
 public:
  Stream(std::shared_ptr<Session> s, uint16_t id, Target target, bool packet)
      : session(std::move(s)), id(id), target(std::move(target)), packet(packet) {}
  struct Chunk {
    std::vector<uint8_t> data;
    // How much of data earlier reads have taken; only byte streams read a chunk in parts.
    size_t off = 0;
    // The datagram's own address, if its frame named one; without it the datagram counts as coming
    // from target.
    std::optional<Target> from;
  };
  // The table owns the sub-stream and this owns the session, a cycle that would keep both alive if
  // it were not cleared. A null session also tells DoClose that the id has been given up.
  std::shared_ptr<Session> session;  // cleared when the sub-stream is closed or reset
  const uint16_t id;
  const Target target;
  const bool packet;
  std::optional<GlobalId> global_id;
  std::atomic<bool> opened{false};  // the opening frame went out (or came in)

  // Guarded by the session's mutex.
  CondVar readable;
  std::deque<Chunk> in;
  // Unread bytes in the input queue. The session's held_ counts them too, so whoever adds or
  // removes input must adjust both and signal room_ when bytes go.
  size_t held = 0;
  bool remote_ended = false;  // the peer ended its sending
  Error read_err;             // a reset or the session's end
  // No more frames may be sent: our End was queued, or a reset from either side ended sending.
  bool end_sent = false;
  bool closed = false;
  TimePoint read_deadline = kNoDeadline, write_deadline = kNoDeadline;
};

namespace {

// Builds a frame of 6 bytes: the length, which is 4, then id, status and option. It has neither
// target nor data, so AppendFrame has nothing to refuse.
std::vector<uint8_t> EndFrame(uint16_t id, bool error) {
  std::vector<uint8_t> out;
  Frame f;
  f.id = id;
  f.status = Status::End;
  f.option = error ? kOptionError : 0;
  AppendFrame(out, f);
  return out;
}

}  // namespace

// The shared operations of both sub-stream kinds. Each keeps its session (and so the mutex
// that guards the sub-stream) alive for as long as it exists.
class StreamBase {
 public:
  // mu_ is bound to the session's mutex through owner_, so owner_ must stay declared before mu_.
  StreamBase(std::shared_ptr<Stream> s, std::shared_ptr<Session> owner)
      : s_(std::move(s)), owner_(std::move(owner)), mu_(owner_->mu_) {}

 protected:
  // Waits for data (under the lock); the error that ends reading instead.
  Error WaitData(std::unique_lock<std::mutex>& lk) {
    for (;;) {
      if (!s_->in.empty()) return Error();
      if (s_->closed) return errors::NetClosing;
      if (s_->read_err) return s_->read_err;
      if (s_->remote_ended) return errors::EOF_;
      const TimePoint dl = s_->read_deadline;
      if (Passed(dl)) return errors::Timeout;
      if (dl == kNoDeadline)
        s_->readable.wait(lk);
      else
        s_->readable.wait_until(lk, dl);
    }
  }

  // Bytes handed to the reader (under the lock): their room is free again.
  void Consumed(size_t n) {
    s_->held -= n;
    // Bounded because EndAll sets the session's count to zero while sub-streams may still have
    // bytes to be read.
    owner_->held_ -= std::min(owner_->held_, n);
    owner_->room_.notify_all();
  }

  // Queues one frame for the carrier, waiting for room in the queue.
  Error Send(const Frame& f) {
    std::vector<uint8_t> out;
    if (Error e = AppendFrame(out, f)) return e;
    {
      std::lock_guard lk(mu_);
      if (s_->closed) return errors::NetClosing;
      if (s_->end_sent) return s_->read_err ? s_->read_err : errors::ClosedPipe;
    }
    return Queue(std::move(out));
  }

  Error Queue(std::vector<uint8_t> frame) {
    // The plain pointer holds for the whole call, as Enqueue returns before s_ can go away. The
    // deadline is passed by address so that a change made during the wait takes effect.
    Stream* s = s_.get();
    return owner_->Enqueue(
        std::move(frame), [s] { return s->closed || s->end_sent; }, &s->write_deadline);
  }

  // Closes both directions and frees the id. Calling it again does nothing, so the destructors may
  // follow an explicit Close. If nothing was ever sent, the peer does not know the sub-stream and
  // gets no End frame.
  Error DoClose() {
    std::lock_guard lk(mu_);
    if (s_->closed) return Error();
    s_->closed = true;
    // Worked out before end_sent is set and session is cleared below, since it depends on both.
    const bool send_end = !s_->end_sent && s_->opened && s_->session;
    s_->end_sent = true;
    s_->readable.notify_all();
    owner_->queue_room_.notify_all();
    if (send_end) owner_->EnqueueNowLocked(EndFrame(s_->id, false));
    if (s_->session) {
      s_->session.reset();
      owner_->ForgetLocked(s_->id, s_.get());
    }
    // Still nonzero here only if the sub-stream had already left the table, with input buffered
    // after both sides ended; otherwise ForgetLocked has released the bytes.
    if (s_->held) {
      // Bytes nobody will read: their room is free again.
      owner_->held_ -= std::min(owner_->held_, s_->held);
      s_->held = 0;
      owner_->room_.notify_all();
    }
    s_->in.clear();
    return Error();
  }

  Error SetDeadlines(TimePoint t, bool read, bool write) {
    std::lock_guard lk(mu_);
    if (read) s_->read_deadline = t;
    if (write) s_->write_deadline = t;
    s_->readable.notify_all();
    owner_->queue_room_.notify_all();
    return Error();
  }

  std::shared_ptr<Stream> s_;
  std::shared_ptr<Session> owner_;
  std::mutex& mu_;
};

class StreamConn final : public net::Conn, StreamBase {
 public:
  StreamConn(std::shared_ptr<Stream> s, std::shared_ptr<Session> owner, net::Addr local,
             net::Addr remote)
      : StreamBase(std::move(s), std::move(owner)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}
  ~StreamConn() override { DoClose(); }

  // Fills p from as many chunks as are queued and does not wait for more once it has some. With
  // chunks of 5 and 10 bytes and room for 8, it takes the first whole and 3 bytes of the second,
  // leaves off at 3 and releases 8 bytes of buffer room.
  net::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    size_t n = 0;
    std::unique_lock lk(mu_);
    if (Error e = WaitData(lk)) return {0, e};
    while (n < p.size() && !s_->in.empty()) {
      auto& c = s_->in.front();
      const size_t k = std::min(p.size() - n, c.data.size() - c.off);
      std::memcpy(p.data() + n, c.data.data() + c.off, k);
      c.off += k;
      n += k;
      if (c.off == c.data.size()) s_->in.pop_front();
    }
    Consumed(n);
    return {n, Error()};
  }

  // Cuts p into frames of at most kMaxFrameData. The first frame of the sub-stream is sent as New
  // with the target, so opening costs no round trip; an empty p sends nothing and opens nothing.
  // On an error the count covers the frames that were queued before it.
  net::IoResult Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    while (done < p.size()) {
      const size_t n = std::min(kMaxFrameData, p.size() - done);
      Frame f;
      f.id = s_->id;
      f.option = kOptionData;
      f.data = p.subspan(done, n);
      f.status = Status::Keep;
      if (!s_->opened) {
        f.status = Status::New;
        f.target = s_->target;
      }
      if (Error e = Send(f)) return {done, e};
      // Set after the frame was accepted, so that if Send fails the next attempt is again a New
      // frame.
      s_->opened = true;
      done += n;
    }
    return {done, Error()};
  }

  Error Close() override { return DoClose(); }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override {
    {
      std::lock_guard lk(mu_);
      if (s_->closed) return errors::NetClosing;
      if (s_->end_sent) return Error();
    }
    if (!s_->opened) {
      // Nothing went out yet: the opening frame comes first.
      Frame f;
      f.id = s_->id;
      f.status = Status::New;
      f.target = s_->target;
      if (Error e = Send(f)) return e;
      s_->opened = true;
    }
    // Queued behind the data written earlier. end_sent is set afterwards because Queue gives up as
    // soon as it sees that flag, and the End frame itself would be refused.
    Error e = Queue(EndFrame(s_->id, false));
    std::lock_guard lk(mu_);
    s_->end_sent = true;
    return e;
  }
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override { return SetDeadlines(t, true, true); }
  Error SetReadDeadline(TimePoint t) override { return SetDeadlines(t, true, false); }
  Error SetWriteDeadline(TimePoint t) override { return SetDeadlines(t, false, true); }

 private:
  net::Addr local_, remote_;
};

class PacketStream final : public net::PacketConn, StreamBase {
 public:
  PacketStream(std::shared_ptr<Stream> s, std::shared_ptr<Session> owner, net::Addr local)
      : StreamBase(std::move(s), std::move(owner)), local_(std::move(local)) {}
  ~PacketStream() override { DoClose(); }

  // Hands over one whole datagram or none; a datagram is never split across calls.
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    std::unique_lock lk(mu_);
    if (Error e = WaitData(lk)) return {0, e};
    auto& c = s_->in.front();
    if (c.data.size() > p.size()) return {0, errors::ShortBuffer};  // kept for a larger buffer
    const size_t n = c.data.size();
    std::memcpy(p.data(), c.data.data(), n);
    // c refers into the queue, so the address must be taken before the pop.
    from = AddrOf(c.from ? *c.from : s_->target);
    s_->in.pop_front();
    Consumed(n);
    return {n, Error()};
  }

  // The frame always names a destination, so one sub-stream can send to many. The first datagram
  // opens it, and the New frame then carries that datagram's destination and the global id. The
  // size limit comes from the two-byte data length.
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    if (p.size() > 65535) return {0, ErrBadFrame};
    Frame f;
    f.id = s_->id;
    f.option = kOptionData;
    f.data = p;
    f.status = Status::Keep;
    std::optional<Target> t = TargetOf(to);
    if (!t) t = s_->target;
    t->network = kNetworkUDP;
    f.target = *t;
    if (!s_->opened) {
      f.status = Status::New;
      f.global_id = s_->global_id;
    }
    if (Error e = Send(f)) return {0, e};
    s_->opened = true;
    return {p.size(), Error()};
  }

  Error Close() override { return DoClose(); }
  net::Addr LocalAddr() const override { return local_; }
  Error SetDeadline(TimePoint t) override { return SetDeadlines(t, true, true); }
  Error SetReadDeadline(TimePoint t) override { return SetDeadlines(t, true, false); }
  Error SetWriteDeadline(TimePoint t) override { return SetDeadlines(t, false, true); }

 private:
  net::Addr local_;
};

// ---------------------------------------------------------------------------------------------
// The session.

Session::Session(net::ConnPtr carrier, Limits limits, bool client)
    : carrier_(std::move(carrier)), limits_(limits), client_(client) {}

Session::~Session() = default;

// Runs the accepting side on the caller's thread until the carrier ends, fails or stays idle. The
// order at the end matters: EndAll sets closed_, which lets Writer leave once the queue is empty,
// and the carrier may be closed only after that, or the last End frames would be lost.
Error Session::Serve(net::ConnPtr carrier, StreamHandler on_stream, PacketHandler on_packet,
                     Limits limits) {
  auto s = std::make_shared<Session>(std::move(carrier), limits, false);
  s->on_stream_ = std::move(on_stream);
  s->on_packet_ = std::move(on_packet);
  StartTask("mux writer", [s] { s->Writer(); });
  Error err = s->Run();
  s->EndAll(err ? err : ErrSessionEnded);
  // What is queued still goes out (the ends), unless the peer stopped reading.
  s->carrier_->SetWriteDeadline(After(std::chrono::seconds(5)));
  s->writer_exited_.Wait();
  s->carrier_->Close();
  return err;
}

// Returns at once and leaves reading to a task. Both tasks hold the session, so it lives until
// they finish even if the caller drops it.
SessionPtr Session::Client(net::ConnPtr carrier, Limits limits) {
  auto s = std::make_shared<Session>(std::move(carrier), limits, true);
  StartTask("mux writer", [s] { s->Writer(); });
  StartTask("mux reader", [s] {
    Error err = s->Run();
    s->EndAll(err ? err : ErrSessionEnded);
    s->writer_exited_.Wait();
    s->carrier_->Close();
  });
  return s;
}

std::shared_ptr<Stream> Session::Make(uint16_t id, const Target& target, bool packet) {
  auto st = std::make_shared<Stream>(shared_from_this(), id, target, packet);
  streams_[id] = st;
  return st;
}

// Reserves an id and sends nothing: the peer hears of the sub-stream with the first Write or
// CloseWrite. The id search skips 0 and ids in use, and it needs a free id to come to an end,
// which the check against max_streams is there to leave.
Result<net::ConnPtr> Session::Open(const Target& target) {
  std::lock_guard lk(mu_);
  if (closed_) return ended_ ? ended_ : ErrSessionEnded;
  if (streams_.size() >= limits_.max_streams) return ErrTooManyStreams;
  while (streams_.count(next_id_) || next_id_ == 0) ++next_id_;
  Target t = target;
  t.network = kNetworkTCP;
  auto st = Make(next_id_++, t, false);
  return net::ConnPtr(std::make_shared<StreamConn>(st, shared_from_this(), carrier_->LocalAddr(),
                                                   carrier_->RemoteAddr()));
}

Result<net::PacketConnPtr> Session::OpenPacket(const Target& target,
                                               std::optional<GlobalId> global_id) {
  std::lock_guard lk(mu_);
  if (closed_) return ended_ ? ended_ : ErrSessionEnded;
  if (streams_.size() >= limits_.max_streams) return ErrTooManyStreams;
  while (streams_.count(next_id_) || next_id_ == 0) ++next_id_;
  Target t = target;
  t.network = kNetworkUDP;
  auto st = Make(next_id_++, t, true);
  st->global_id = global_id;
  return net::PacketConnPtr(
      std::make_shared<PacketStream>(st, shared_from_this(), carrier_->LocalAddr()));
}

size_t Session::StreamCount() {
  std::lock_guard lk(mu_);
  return streams_.size();
}

void Session::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    queue_ready_.notify_all();
    room_.notify_all();
  }
  carrier_->Close();
}

// Waits until the queue is below its limit, then adds the frame whole. The queue may thus exceed
// the limit by one frame, but a frame larger than the limit can still get through. Each wake-up
// checks the session, stop and the deadline again; stop runs under the lock.
Error Session::Enqueue(std::vector<uint8_t> frame, const std::function<bool()>& stop,
                       const TimePoint* deadline) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_ || writer_done_) return ended_ ? ended_ : ErrSessionEnded;
    if (stop && stop()) return errors::NetClosing;
    const TimePoint dl = deadline ? *deadline : kNoDeadline;
    if (Passed(dl)) return errors::Timeout;
    if (queued_ < limits_.write_queue) break;
    if (dl == kNoDeadline)
      queue_room_.wait(lk);
    else
      queue_room_.wait_until(lk, dl);
  }
  queued_ += frame.size();
  queue_.push_back(std::move(frame));
  queue_ready_.notify_one();
  return Error();
}

void Session::EnqueueNowLocked(std::vector<uint8_t> frame) {
  // The ends and refusals never wait; a peer that sends without reading cannot grow the queue
  // past twice its size with them.
  if (closed_ || writer_done_ || queued_ > 2 * limits_.write_queue) return;
  queued_ += frame.size();
  queue_.push_back(std::move(frame));
  queue_ready_.notify_one();
}

void Session::Writer() {
  std::vector<uint8_t> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lk(mu_);
      // Closing does not end the loop while frames are queued: it breaks only on an empty queue.
      queue_ready_.wait(lk, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) break;
      // The size is tested before each frame is added, so a batch may pass 64 KiB by up to one
      // frame.
      while (!queue_.empty() && batch.size() < 64 * 1024) {
        batch.insert(batch.end(), queue_.front().begin(), queue_.front().end());
        queued_ -= queue_.front().size();
        queue_.pop_front();
      }
      queue_room_.notify_all();
    }
    // Written without the lock, so a slow carrier does not keep Dispatch or the readers from
    // working.
    auto r = carrier_->Write(batch);
    if (r.err) {
      {
        // The carrier is gone: a reader waiting for a slow sub-stream stops waiting too.
        std::lock_guard lk(mu_);
        if (!ended_) ended_ = r.err;
        closed_ = true;
        room_.notify_all();
      }
      // Makes a Read that Run is blocked in return, so the reading side ends as well.
      carrier_->Close();
      break;
    }
  }
  {
    std::lock_guard lk(mu_);
    // From here on nobody drains the queue, so Enqueue has to fail instead of waiting for room.
    writer_done_ = true;
    queue_.clear();
    queued_ = 0;
    queue_room_.notify_all();
  }
  writer_exited_.Fire();
}

// Takes a sub-stream out of the table and releases its buffered bytes. On the serving side the
// idle deadline starts again when the last one goes.
void Session::ForgetLocked(uint16_t id, const Stream* which) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.get() != which) return;  // the id has a new owner
  held_ -= std::min(held_, it->second->held);
  it->second->held = 0;
  it->second->in.clear();
  streams_.erase(it);
  room_.notify_all();
  if (streams_.empty() && !client_ && !closed_) carrier_->SetReadDeadline(After(limits_.idle));
}

void Session::EndAll(const Error& err) {
  std::map<uint16_t, std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lk(mu_);
    // The first cause is kept: after a failed write, the read error that follows from closing the
    // carrier does not replace it.
    if (!ended_) ended_ = err;
    closed_ = true;
    for (auto& [id, st] : streams_) {
      // A sub-stream the peer never ended loses what was still to come.
      if (!st->remote_ended) st->read_err = errors::UnexpectedEOF;
      st->session.reset();
      st->readable.notify_all();
    }
    // The map is declared outside the locked block, so the last references to the sub-streams are
    // dropped after the mutex is released.
    streams.swap(streams_);
    held_ = 0;
    queue_ready_.notify_all();
    queue_room_.notify_all();
    room_.notify_all();
  }
}

Error Session::Run() {
  FrameReader reader(*carrier_);
  // Only the accepting side gives up on an idle carrier. Dispatch lifts this deadline when a
  // sub-stream opens.
  if (!client_) carrier_->SetReadDeadline(After(limits_.idle));
  for (;;) {
    auto f = reader.Next();
    if (!f.ok()) {
      if (f.error() == errors::EOF_) return Error();
      if (f.error().Timeout()) {
        std::lock_guard lk(mu_);
        if (streams_.empty()) return Error();  // idle
        // Sub-streams are still open, so silence is no reason to stop. The reader kept any partial
        // frame, and reading goes on from there.
        carrier_->SetReadDeadline(kNoDeadline);
        continue;
      }
      return f.error();
    }
    if (Error e = Dispatch(*f)) return e;
  }
}

// Applies one frame from the peer. An error returned here ends the whole session, while trouble
// with a single sub-stream is answered with an End frame for its id. The shared pointer st keeps
// the sub-stream alive after it leaves the table.
Error Session::Dispatch(const Frame& f) {
  std::unique_lock lk(mu_);
  if (closed_) return ErrSessionEnded;
  auto it = streams_.find(f.id);
  std::shared_ptr<Stream> st = it == streams_.end() ? nullptr : it->second;
  // Empty data counts as none, so no chunk in an input queue is ever empty.
  const bool data = (f.option & kOptionData) != 0 && !f.data.empty();
  // Drops a sub-stream at once, buffered input included, and tells the peer with an error End
  // unless our sending had already ended.
  auto reset = [&](const std::shared_ptr<Stream>& s) {
    s->read_err = ErrStreamReset;
    held_ -= s->held;
    s->held = 0;
    s->in.clear();
    s->readable.notify_all();
    s->session.reset();
    streams_.erase(s->id);
    room_.notify_all();
    if (!s->end_sent) {
      s->end_sent = true;
      EnqueueNowLocked(EndFrame(s->id, true));
    }
  };
  auto refuse = [&](uint16_t id) { EnqueueNowLocked(EndFrame(id, true)); };
  switch (f.status) {
    case Status::KeepAlive: return Error();
    // An End for an unknown id gets no reply, so the two sides cannot keep answering each other's
    // End frames.
    case Status::End:
      if (st) {
        st->remote_ended = true;
        if (f.option & kOptionError) {
          // A reset: the peer takes nothing more either.
          st->read_err = ErrStreamReset;
          st->end_sent = true;
          // Wakes senders waiting for queue room, whose stop condition now sees end_sent.
          queue_room_.notify_all();
        }
        st->readable.notify_all();
        if (st->end_sent || st->closed) {
          // Both ends are done: the id is free again, what is buffered stays for the reader.
          st->session.reset();
          streams_.erase(it);
          if (streams_.empty() && !client_) carrier_->SetReadDeadline(After(limits_.idle));
        }
      }
      return Error();
    case Status::New: {
      if (st) {
        // The id is in use: both the old and the new sub-stream are refused.
        reset(st);
        return Error();
      }
      // The client side opens sub-streams itself and accepts none from the peer.
      if (client_ || streams_.size() >= limits_.max_streams) {
        refuse(f.id);
        return Error();
      }
      const bool packet = f.target->network == kNetworkUDP;
      st = Make(f.id, *f.target, packet);
      st->opened = true;
      st->global_id = f.global_id;
      carrier_->SetReadDeadline(kNoDeadline);
      break;
    }
    case Status::Keep:
      if (!st) {
        if (data) refuse(f.id);  // the peer is to stop sending for it
        return Error();
      }
      break;
  }

  // Data for st.
  if (data && !st->remote_ended) {
    const size_t n = f.data.size();
    if (st->packet) {
      // A datagram fits whole or is dropped, without waiting: with 1000 bytes held and a
      // packet_buffer of 1400, one of 500 is lost and one of 400 is kept.
      if (st->held + n <= limits_.packet_buffer && held_ + n <= limits_.session_buffer) {
        st->in.push_back({std::vector<uint8_t>(f.data.begin(), f.data.end()), 0,
                          f.status == Status::Keep ? f.target : std::nullopt});
        st->held += n;
        held_ += n;
        st->readable.notify_all();
      }
      // else: a datagram the reader has no room for is dropped.
    } else {
      // A byte stream must not lose data, so the reading of the whole carrier pauses here until
      // there is room, for at most slow_wait. The lock is released during the wait, so the
      // iterator it may be stale afterwards and only st is used.
      const TimePoint until = After(limits_.slow_wait);
      bool fits = room_.wait_until(lk, until, [&] {
        return closed_ || st->closed || st->read_err ||
               (st->held + n <= limits_.stream_buffer && held_ + n <= limits_.session_buffer);
      });
      if (closed_) return ErrSessionEnded;
      // Checked before fits, because a sub-stream closed during the wait has given up its id, and
      // reset erases by id and could hit a new owner.
      if (st->closed || st->read_err) {
        // Closed meanwhile: the bytes have no reader.
      } else if (!fits) {
        reset(st);  // too slow a reader: the session goes on without it
      } else {
        st->in.push_back({std::vector<uint8_t>(f.data.begin(), f.data.end()), 0, std::nullopt});
        st->held += n;
        held_ += n;
        st->readable.notify_all();
      }
    }
  }

  if (f.status == Status::New) {
    // Handed over outside the lock, in a task of its own.
    lk.unlock();
    auto self = shared_from_this();
    const Target target = st->target;
    if (st->packet) {
      auto pc = std::make_shared<PacketStream>(st, self, carrier_->LocalAddr());
      StartTask("mux packet stream", [self, pc, target, id = st->global_id] {
        if (self->on_packet_)
          self->on_packet_(pc, target, id);
        else
          pc->Close();
      });
    } else {
      auto c = std::make_shared<StreamConn>(st, shared_from_this(), carrier_->LocalAddr(),
                                            carrier_->RemoteAddr());
      StartTask("mux stream", [self, c, target] {
        if (self->on_stream_)
          self->on_stream_(c, target);
        else
          c->Close();
      });
    }
  }
  return Error();
}

}  // namespace torvane::transport::vmessmux
