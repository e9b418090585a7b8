/*
 * Turns one KCP conversation over a packet socket into a byte stream with deadlines. Outgoing data
 * goes through the engine, optional error-correction shards and the cipher into a pending list,
 * which is sent after the lock is released; incoming datagrams are opened, fed to the engine and
 * wake waiting readers and writers. A client session reads its own socket in a task, a server
 * session is fed through Input, and both run a flush task. Close waits for these tasks, so it must
 * not be called from one of them.
 */
#include "core/transport/kcp/session.h"

#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/common/runtime/task.h"

namespace torvane::transport::kcp {

namespace {

constexpr size_t kCryptHeader = 20;  // nonce (16) and checksum (4)
constexpr size_t kMaxDatagram = 65536;

// Unmap makes an IPv4 address equal to its IPv4-mapped IPv6 form, which a dual-stack socket may
// report for the same peer.
bool SameEndpoint(const net::Addr& a, const net::Addr& b) {
  const auto& x = a.AddrPort();
  const auto& y = b.AddrPort();
  return x.Port() == y.Port() && x.Addr().Unmap() == y.Addr().Unmap();
}

uint32_t Crc(std::span<const uint8_t> p) {
  return static_cast<uint32_t>(crc32(0, p.data(), static_cast<uInt>(p.size())));
}

}  // namespace

// An empty result means the datagram is to be dropped. Otherwise, without a cipher or with a
// non-AEAD one, the result points into d and lasts no longer than that buffer.
std::span<const uint8_t> OpenDatagram(const BlockCryptPtr& crypt, std::span<uint8_t> d) {
  if (!crypt) return d;
  if (crypt->Aead()) {
    std::span<const uint8_t> body;
    return crypt->Open(d, body) ? body : std::span<const uint8_t>();
  }
  if (d.size() < kCryptHeader) return {};
  crypt->Decrypt(d);
  // The checksum is stored low byte first and covers everything after the 20-byte header, so a
  // 60-byte datagram yields 40 bytes. Exactly 20 bytes yield an empty body, which callers treat
  // like a failure.
  const uint32_t c = static_cast<uint32_t>(d[16]) | static_cast<uint32_t>(d[17]) << 8 |
                     static_cast<uint32_t>(d[18]) << 16 | static_cast<uint32_t>(d[19]) << 24;
  d = d.subspan(kCryptHeader);
  if (Crc(d) != c) return {};
  return d;
}

Duration Pacer::Reserve(size_t n, TimePoint now) {
  if (rate_ <= 0) return Duration{0};
  // Idle time earns no credit, so a pause is not followed by a burst.
  if (next_ < now) next_ = now;
  const Duration wait = next_ - now;
  // next_ is when the link is free again. At 1000000 bytes per second, 1350 bytes take 1.35 ms:
  // the first datagram waits nothing, one right behind it 1.35 ms.
  next_ += std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(n) * 1e9 / static_cast<double>(rate_))));
  return wait;
}

// The state shared by a Session and its tasks. Each task holds it by shared_ptr but does not hold
// the Session, so a running task does not stop the Session from being destroyed.
struct Session::Core : std::enable_shared_from_this<Core> {
  net::PacketConnPtr pc;
  net::Addr remote;
  SessionOptions opt;
  size_t header = 0;
  TimePoint start = Now();

  Mutex write_mu;  // one Write at a time, so that writes never interleave
  std::mutex mu;   // guards everything below
  CondVar cv;
  Arq arq;
  std::vector<std::vector<uint8_t>> pending;  // datagrams to send once mu is released
  std::optional<FecEncoder> fec_out;
  std::optional<FecDecoder> fec_in;
  bool owns_pc = true;             // false: a server's shared socket, read by its listener
  std::function<void()> on_close;  // a server session leaves its listener
  bool closed = false;
  bool closing = false;  // a Close is under way
  Error failure;         // the socket failed or the link died
  Pacer pacer{0};        // the rate limit of what is sent
  TimePoint read_deadline = kNoDeadline, write_deadline = kNoDeadline;
  WaitGroup tasks;

  // The engine calls back into this object, so a Core must stay at one address. Frame runs inside
  // Flush, with mu held.
  explicit Core(uint32_t conv) : arq(conv, [this](std::span<const uint8_t> p) { Frame(p); }) {}

  uint32_t Ms() const {
    // Milliseconds since the start, cut to 32 bits; the count wraps after about 49.7 days.
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Now() - start).count());
  }

  // Wraps one engine packet into a datagram, or a group's data and parity shards (under mu).
  void Frame(std::span<const uint8_t> p) {
    if (fec_out)
      fec_out->Encode(p, [this](std::span<const uint8_t> f) { Seal(f); });
    else
      Seal(p);
  }

  void Seal(std::span<const uint8_t> body) {
    if (opt.crypt && opt.crypt->Aead()) {
      auto d = opt.crypt->Seal(body);
      // An empty result is not queued; to the engine that is the same as a packet lost on the way.
      if (!d.empty()) pending.push_back(std::move(d));
      return;
    }
    const size_t off = opt.crypt ? kCryptHeader : 0;
    std::vector<uint8_t> d(off + body.size());
    std::memcpy(d.data() + off, body.data(), body.size());
    if (opt.crypt) {
      // The random bytes lead the plaintext and are encrypted with it; the receiver drops them
      // unread.
      RAND_bytes(d.data(), 16);
      // The checksum is taken before encryption, so a receiver with another key finds a mismatch
      // after decrypting.
      const uint32_t c = Crc(std::span(d).subspan(kCryptHeader));
      for (int i = 0; i < 4; ++i) d[16 + i] = static_cast<uint8_t>(c >> (8 * i));
      opt.crypt->Encrypt(d);
    }
    pending.push_back(std::move(d));
  }

  // Sends what was framed; called without mu.
  void SendPending(std::vector<std::vector<uint8_t>>& out) {
    for (auto& d : out) {
      if (pacer.Limited()) {
        // Waits out the rate limit. A Close under way sends its last transmission at once;
        // once closed, what is left is dropped.
        std::unique_lock lock(mu);
        const TimePoint now = Now();
        // The reservation is made under mu, so writers, the flush task and Deliver share one rate.
        const TimePoint at = now + pacer.Reserve(d.size(), now);
        cv.wait_until(lock, at, [this] { return closed || closing; });
        if (closed) break;
      }
      if (auto r = pc->WriteTo(d, remote); r.err) {
        std::lock_guard lock(mu);
        // The first failure is kept. The rest of the batch is dropped, and the wake-up lets
        // blocked calls return the error.
        if (!closed && !failure) failure = r.err;
        cv.notify_all();
        break;
      }
    }
    out.clear();
  }

  // Call with mu held; the batch then belongs to the caller, who sends it after unlocking.
  std::vector<std::vector<uint8_t>> TakePending() {
    std::vector<std::vector<uint8_t>> out;
    out.swap(pending);
    return out;
  }

  // Feeds an opened datagram to the engine (under mu); false when nothing in it was ours.
  bool Take(std::span<const uint8_t> body) {
    if (!fec_in) return body.size() >= kOverhead && arq.Input(body, Ms());
    bool any = false;
    fec_in->Input(body, [&](std::span<const uint8_t> p) {
      // Input stands before "|| any" because one datagram can yield several packets; the other way
      // round, every packet after the first accepted one would be skipped.
      if (p.size() >= kOverhead) any = arq.Input(p, Ms()) || any;
    });
    return any;
  }

  // Takes one opened datagram and sends what it prompted.
  void Deliver(std::span<const uint8_t> body) {
    std::vector<std::vector<uint8_t>> out;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      if (!Take(body)) return;
      // With ack_nodelay this flush happens now and not at the next round of FlushLoop.
      if (opt.ack_nodelay) arq.Flush(Ms(), true);
      out = TakePending();
      // Readers may have new data, and writers may have room again after an acknowledgement.
      cv.notify_all();
    }
    SendPending(out);
  }

  void ReadLoop() {
    std::vector<uint8_t> buf(kMaxDatagram);
    for (;;) {
      net::Addr from;
      auto r = pc->ReadFrom(buf, from);
      if (r.err) {
        std::lock_guard lock(mu);
        // Close sets closed before it closes the socket, so the read error this causes is not
        // recorded as a failure.
        if (!closed && !failure) failure = r.err;
        cv.notify_all();
        return;
      }
      // Datagrams from other senders are dropped before any deciphering.
      if (!SameEndpoint(from, remote)) continue;
      auto p = OpenDatagram(opt.crypt, std::span(buf).first(r.n));
      if (p.empty()) continue;
      Deliver(p);
      {
        std::lock_guard lock(mu);
        if (closed) return;
      }
    }
  }

  void FlushLoop() {
    const auto interval = std::chrono::milliseconds(arq.Interval());
    std::unique_lock lock(mu);
    while (!closed) {
      // The condition variable is shared and the wait has no predicate, so a notification from
      // Deliver, for example, brings the flush forward. The interval is only the upper limit of
      // the wait.
      cv.wait_for(lock, interval);
      if (closed) break;
      arq.Flush(Ms());
      // A dead link is recorded once. The loop goes on until Close, while Read and Write report
      // the failure.
      if (arq.Dead() && !failure) {
        failure = Error::New("kcp: the peer stopped acknowledging");
        cv.notify_all();
      }
      auto out = TakePending();
      // Sending may wait for the rate limit and takes mu itself, so it must be released here.
      lock.unlock();
      SendPending(out);
      lock.lock();
    }
  }
};

Result<std::shared_ptr<Session>> Session::Build(net::PacketConnPtr pc, net::Addr remote,
                                                const SessionOptions& options, bool owns_pc,
                                                std::function<void()> on_close) {
  auto core = std::make_shared<Core>(options.conv);
  core->pc = std::move(pc);
  core->remote = std::move(remote);
  core->opt = options;
  core->pacer = Pacer(options.rate_limit);
  core->owns_pc = owns_pc;
  core->on_close = std::move(on_close);
  // Ownership decides the clean-up: a client's socket is closed on failure, a server's shared one
  // stays open for its other sessions.
  auto fail = [&](Error e) -> Result<std::shared_ptr<Session>> {
    if (owns_pc) core->pc->Close();
    return e;
  };
  const bool fec = options.data_shards > 0 && options.parity_shards > 0;
  if (fec) {
    auto rs = ReedSolomon::New(options.data_shards, options.parity_shards);
    if (!rs.ok()) return fail(rs.error());
    core->fec_out.emplace(*rs);
    core->fec_in.emplace(*rs, options.fec_counters, options.verify_parity);
  }
  // The configured MTU is that of the whole datagram, so the engine gets what the cipher and shard
  // headers leave.
  core->header = (options.crypt ? options.crypt->Overhead() : 0) + (fec ? kFecHeader + 2 : 0);
  if (options.mtu <= 0 || static_cast<size_t>(options.mtu) > kMaxDatagram ||
      !core->arq.SetMtu(static_cast<uint32_t>(options.mtu) - static_cast<uint32_t>(core->header)))
    return fail(Errorf("kcp: mtu %d is out of range", options.mtu));
  // In stream mode the engine may join small writes; message boundaries are not kept.
  core->arq.SetStream(true);
  core->arq.SetNoDelay(options.nodelay, options.interval, options.resend, options.nc);
  // Negative windows become 0 and do not wrap to a huge unsigned number.
  core->arq.SetWindows(static_cast<uint32_t>(std::max(options.snd_wnd, 0)),
                       static_cast<uint32_t>(std::max(options.rcv_wnd, 0)));
  // Counted before the tasks start, so that neither a quick Done nor a Wait can come ahead of the
  // Add.
  core->tasks.Add(owns_pc ? 2 : 1);
  auto reader = [core] {
    core->ReadLoop();
    core->tasks.Done();
  };
  auto flusher = [core] {
    core->FlushLoop();
    core->tasks.Done();
  };
  if (owns_pc) {
    if (Error e = TryStartTask("kcp-read", reader)) {
      // Neither task is running yet, so both counts are taken back.
      core->tasks.Add(-2);
      return fail(e);
    }
  }
  if (Error e = TryStartTask("kcp-flush", flusher)) {
    // The flush task never ran, so its count is returned here. A client's reader may already be
    // running: closing the socket ends its read, and Wait lets it finish.
    core->tasks.Done();
    {
      std::lock_guard lock(core->mu);
      core->closed = true;
    }
    if (owns_pc) core->pc->Close();
    core->tasks.Wait();
    return e;
  }
  return std::shared_ptr<Session>(new Session(core));
}

Result<std::shared_ptr<Session>> Session::New(net::PacketConnPtr pc, net::Addr remote,
                                              const SessionOptions& options) {
  return Build(std::move(pc), std::move(remote), options, true, nullptr);
}

Result<std::shared_ptr<Session>> Session::Accepted(net::PacketConnPtr pc, net::Addr remote,
                                                   const SessionOptions& options,
                                                   std::function<void()> on_close) {
  return Build(std::move(pc), std::move(remote), options, false, std::move(on_close));
}

// The body must already be deciphered, as Server::Front::Input does before it looks up the
// session.
void Session::Input(std::span<const uint8_t> body) { core_->Deliver(body); }

// Close waits for the tasks, unless an earlier call has already begun closing.
Session::~Session() { Close(); }

net::IoResult Session::Read(std::span<uint8_t> p) {
  Core& c = *core_;
  std::unique_lock lock(c.mu);
  for (;;) {
    if (c.closed) return {0, errors::NetClosing};
    if (p.empty()) return {};
    // Received data comes before the failure and the deadline, so bytes that arrived ahead of
    // either can still be read.
    if (c.arq.Readable() > 0) {
      const size_t n = c.arq.Recv(p);
      return {n, Error()};
    }
    if (c.failure) return {0, c.failure};
    const TimePoint d = c.read_deadline;
    if (d != kNoDeadline && Now() >= d) return {0, errors::Timeout};
    // A wake-up may be meant for a writer or the flush task, so the loop tests everything again.
    if (d == kNoDeadline)
      c.cv.wait(lock);
    else
      c.cv.wait_until(lock, d);
  }
}

net::IoResult Session::Write(std::span<const uint8_t> p) {
  Core& c = *core_;
  size_t done = 0;
  std::lock_guard whole(c.write_mu);
  std::unique_lock lock(c.mu);
  // An empty write enters the loop once, so that a closed or failed session or a passed deadline
  // is still reported.
  while (done < p.size() || p.empty()) {
    if (c.closed) return {done, errors::NetClosing};
    if (c.failure) return {done, c.failure};
    const TimePoint d = c.write_deadline;
    if (d != kNoDeadline && Now() >= d) return {done, errors::Timeout};
    if (p.empty()) return {};
    // Back-pressure: with a send window of 128 the writer waits once 256 segments are queued,
    // until acknowledgements make room.
    if (c.arq.WaitSnd() >= 2 * static_cast<size_t>(c.arq.SendWindow())) {
      if (d == kNoDeadline)
        c.cv.wait(lock);
      else
        c.cv.wait_until(lock, d);
      continue;
    }
    // Large writes go in 64 KiB pieces, with the state checked between them: 150000 bytes become
    // 65536, 65536 and 18928. After an error the count tells how much the engine had taken.
    const size_t n = std::min<size_t>(p.size() - done, 64 * 1024);
    c.arq.Send(p.subspan(done, n));
    done += n;
    // Flushed at once, so new data need not wait for the next round of FlushLoop.
    c.arq.Flush(c.Ms());
    auto out = c.TakePending();
    lock.unlock();
    c.SendPending(out);
    lock.lock();
  }
  return {done, Error()};
}

Error Session::Close() {
  Core& c = *core_;
  std::vector<std::vector<uint8_t>> out;
  {
    std::lock_guard lock(c.mu);
    // A second call returns at once, perhaps before the first has finished.
    if (c.closed || c.closing) return Error();
    c.closing = true;
    // What is queued gets one last transmission (the stream's closing frame, typically).
    if (!c.failure) c.arq.Flush(c.Ms());
    out = c.TakePending();
  }
  // This must come before closed is set, because SendPending drops rate-limited datagrams once it
  // is.
  c.SendPending(out);
  {
    std::lock_guard lock(c.mu);
    c.closed = true;
    c.cv.notify_all();
  }
  // Closing the socket releases a reader blocked in ReadFrom; without that the Wait below would
  // hang.
  if (c.owns_pc) c.pc->Close();
  c.tasks.Wait();
  // Called last and without mu: the server's callback asks Ended, which takes mu and must now
  // return true.
  if (c.on_close) c.on_close();
  return Error();
}

// No lock is needed, since the options do not change once Build has set them.
uint32_t Session::Conv() const { return core_->opt.conv; }

bool Session::Ended() const {
  std::lock_guard lock(core_->mu);
  // A failed session counts as ended before anyone closes it, even if received data is still
  // unread.
  return core_->closed || static_cast<bool>(core_->failure);
}

net::Addr Session::LocalAddr() const { return core_->pc->LocalAddr(); }
net::Addr Session::RemoteAddr() const { return core_->remote; }

Error Session::SetDeadline(TimePoint t) {
  std::lock_guard lock(core_->mu);
  core_->read_deadline = core_->write_deadline = t;
  // Waiting calls hold the old deadline, so they are woken to read the new one. A time already
  // past makes them return a timeout, unless a Read finds data.
  core_->cv.notify_all();
  return Error();
}
Error Session::SetReadDeadline(TimePoint t) {
  std::lock_guard lock(core_->mu);
  core_->read_deadline = t;
  core_->cv.notify_all();
  return Error();
}
Error Session::SetWriteDeadline(TimePoint t) {
  std::lock_guard lock(core_->mu);
  core_->write_deadline = t;
  core_->cv.notify_all();
  return Error();
}

}  // namespace torvane::transport::kcp
