#include "core/common/net/copy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "core/common/net/socket.h"
#include "core/common/net/write_size.h"
#include "core/common/pool/pool.h"
#include "core/common/runtime/runtime.h"

namespace torvane::net {

const Error ErrNoProgress = Error::Sentinel("multiple Read calls return no data or error");

namespace {

// A copy reads into 64 KiB (the pool's largest class) while bytes keep coming: fewer system
// calls per byte, and a layer that frames what it writes gets a whole batch of frames at once. A
// copy that waits for its source holds no buffer when the source is a plain socket or a layer that
// reads straight from one (it waits for readiness first, WaitReadable) and a small one otherwise,
// so that idle relays stay cheap: two directions of a few thousand idle tunnels would otherwise pin
// 64 KiB each.
constexpr size_t kCopyBufferSize = 64 * 1024;
constexpr size_t kSmallCopyBufferSize = 4 * 1024;
// One splice moves at most what the pipe holds.
constexpr int kPipeSize = 256 * 1024;
constexpr int kMaxEmptyReads = 100;

std::atomic<uint64_t> splice_copies{0};
std::atomic<int64_t> buffer_bytes_held{0};

// The buffer of one copy, counted in buffer_bytes_held while it holds storage.
class CopyBuffer {
 public:
  ~CopyBuffer() { Drop(); }
  // Room for exactly n bytes (n is a pool size class).
  std::span<uint8_t> Room(size_t n) {
    if (buf_.capacity() != n) {
      Drop();
      buf_ = pool::Get(static_cast<int64_t>(n));
      buffer_bytes_held.fetch_add(static_cast<int64_t>(buf_.capacity()), std::memory_order_relaxed);
    }
    return buf_.room().first(n);
  }
  void Drop() {
    if (buf_.capacity() == 0) return;
    buffer_bytes_held.fetch_sub(static_cast<int64_t>(buf_.capacity()), std::memory_order_relaxed);
    buf_.Reset();
  }

 private:
  pool::Buffer buf_;
};

// What a copy has moved, told on to the counting layers it stepped past.
struct Progress {
  int64_t total = 0;
  std::vector<ConnPtr> read_counters, write_counters;
  void Add(int64_t n) {
    total += n;
    if (n <= 0) return;
    for (const ConnPtr& c : read_counters) c->CountRead(n);
    for (const ConnPtr& c : write_counters) c->CountWrite(n);
  }
};

struct Pipe {
  int r = -1;
  int w = -1;
  explicit operator bool() const { return r >= 0; }
};

// Pipes for splice(). A copy holds one only while bytes are on their way through it; while it
// waits for the source, the (empty) pipe goes back here, so idle relays hold no descriptors.
// One shard per worker (and one for plain threads), so copies on different cores do not meet
// on a lock; a pipe taken on one worker may come back to another's shard.
class PipePool {
 public:
  PipePool() : shards_(runtime::WorkerCount() + 1) {}

  Pipe Take() {
    Shard& sh = Mine();
    {
      std::lock_guard lock(sh.mu);
      if (!sh.idle.empty()) {
        Pipe p = sh.idle.back();
        sh.idle.pop_back();
        return p;
      }
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {};
    ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);  // a smaller pipe still works
    return {fds[0], fds[1]};
  }
  // Only empty pipes come back.
  void Give(Pipe p) {
    Shard& sh = Mine();
    {
      std::lock_guard lock(sh.mu);
      if (sh.idle.size() < kMaxIdlePerShard) {
        sh.idle.push_back(p);
        return;
      }
    }
    Destroy(p);
  }
  static void Destroy(Pipe p) {
    ::close(p.r);
    ::close(p.w);
  }

 private:
  static constexpr size_t kMaxIdlePerShard = 16;
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<Pipe> idle;
  };
  Shard& Mine() {
    int w = runtime::CurrentWorker();
    return shards_[w >= 0 ? static_cast<size_t>(w) : shards_.size() - 1];
  }
  std::vector<Shard> shards_;
};

PipePool& Pipes() {
  static PipePool* pool = new PipePool;  // lives until exit; copies may run during shutdown
  return *pool;
}

// Holds a pipe for the scope; a pipe that may still hold bytes is destroyed, not pooled.
class PipeHold {
 public:
  ~PipeHold() { Put(); }
  Pipe& get() { return p_; }
  bool Take() {
    if (!p_) p_ = Pipes().Take();
    return bool(p_);
  }
  void Put() {
    if (!p_) return;
    if (dirty_)
      PipePool::Destroy(p_);
    else
      Pipes().Give(p_);
    p_ = {};
    dirty_ = false;
  }
  void SetDirty(bool d) { dirty_ = d; }

 private:
  Pipe p_;
  bool dirty_ = false;
};

enum class SpliceOutcome { kDone, kUnsupported };

// Moves bytes src -> dst with splice(). kUnsupported (only before any byte moved) asks the
// caller to copy through a buffer instead.
SpliceOutcome SpliceCopy(StreamSocket& dst, StreamSocket& src, Progress& prog, Error& err) {
  SocketCore& in = src.Core();
  SocketCore& out = dst.Core();
  NetFD::Use use_in(in.fd());
  if (!use_in) {
    err = in.OpErr("read", errors::NetClosing);
    return SpliceOutcome::kDone;
  }
  NetFD::Use use_out(out.fd());
  if (!use_out) {
    err = out.OpErr("write", errors::NetClosing);
    return SpliceOutcome::kDone;
  }
  const int infd = in.fd().Sysfd();
  const int outfd = out.fd().Sysfd();
  PipeHold pipe;
  bool counted = false;
  for (;;) {
    if (Error e = in.fd().Check(NetFD::kRead)) {
      err = in.OpErr("read", e);
      return SpliceOutcome::kDone;
    }
    if (!pipe.Take()) {
      if (prog.total == 0) return SpliceOutcome::kUnsupported;
      err = in.OpErr("read", ErrnoError(errno));
      return SpliceOutcome::kDone;
    }
    ssize_t n = ::splice(infd, nullptr, pipe.get().w, nullptr, kPipeSize,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) return SpliceOutcome::kDone;  // end of stream
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) {
        pipe.Put();  // empty: let others use it while this copy waits
        if (Error w = in.fd().Wait(NetFD::kRead)) {
          err = in.OpErr("read", w);
          return SpliceOutcome::kDone;
        }
        continue;
      }
      if ((e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) && prog.total == 0)
        return SpliceOutcome::kUnsupported;
      err = in.OpErr("read", ErrnoError(e));
      return SpliceOutcome::kDone;
    }
    if (!counted) {
      splice_copies.fetch_add(1, std::memory_order_relaxed);
      counted = true;
    }
    pipe.SetDirty(true);
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      if (Error e = out.fd().Check(NetFD::kWrite)) {
        err = out.OpErr("write", e);
        return SpliceOutcome::kDone;
      }
      ssize_t m =
          ::splice(pipe.get().r, nullptr, outfd, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        left -= static_cast<size_t>(m);
        prog.Add(m);
        continue;
      }
      int e = m < 0 ? errno : EPIPE;
      if (e == EINTR) continue;
      if (e == EAGAIN) {
        if (Error w = out.fd().Wait(NetFD::kWrite)) {
          err = out.OpErr("write", w);
          return SpliceOutcome::kDone;
        }
        continue;
      }
      err = out.OpErr("write", ErrnoError(e));
      return SpliceOutcome::kDone;
    }
    pipe.SetDirty(false);
  }
}

// Writes all of p to w; false (with err set) when the write fails or comes up short.
bool WriteAll(Conn& w, std::span<const uint8_t> p, Progress& prog, Error& err) {
  IoResult r = w.Write(p);
  prog.Add(static_cast<int64_t>(r.n));
  if (r.err) {
    err = r.err;
    return false;
  }
  if (r.n != p.size()) {
    err = errors::ShortWrite;
    return false;
  }
  return true;
}

// How much a copy reads at once while bytes keep coming: the large buffer, or less where the
// writer asks for less per write.
size_t LargeReadSize(const Conn& dst) {
  const auto* hint = dynamic_cast<const WriteSizeHint*>(&dst);
  const size_t n = hint ? hint->PreferredWriteSize() : 0;
  return n == 0 || n > kCopyBufferSize ? kCopyBufferSize : n;
}

// Copies from a plain socket to any writer. Reads as StreamSocket::Read does, but gives the
// buffer back before it waits for the socket, so a copy waiting for its source holds none.
void SocketCopy(Conn& dst, StreamSocket& src, Progress& prog, Error& err) {
  SocketCore& in = src.Core();
  NetFD& fd = in.fd();
  NetFD::Use use(fd);
  if (!use) {
    err = in.OpErr("read", errors::NetClosing);
    return;
  }
  CopyBuffer buf;
  const size_t want = LargeReadSize(dst);
  for (;;) {
    if (Error e = fd.Check(NetFD::kRead)) {
      err = in.OpErr("read", e);
      return;
    }
    std::span<uint8_t> room = buf.Room(kCopyBufferSize).first(want);
    ssize_t n = ::recv(fd.Sysfd(), room.data(), room.size(), 0);
    if (n > 0) {
      if (!WriteAll(dst, room.first(static_cast<size_t>(n)), prog, err)) return;
      continue;
    }
    if (n == 0) return;  // end of stream
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      buf.Drop();
      if (Error w = fd.Wait(NetFD::kRead)) {
        err = in.OpErr("read", w);
        return;
      }
      continue;
    }
    err = in.OpErr("read", ErrnoError(e));
    return;
  }
}

}  // namespace

uint64_t SpliceCopyCount() { return splice_copies.load(std::memory_order_relaxed); }

int64_t CopyBufferBytesHeld() { return buffer_bytes_held.load(std::memory_order_relaxed); }

Result<int64_t> Copy(const ConnPtr& dst, const ConnPtr& src, int64_t* written) {
  Progress prog;
  Error err;
  auto finish = [&]() -> Result<int64_t> {
    if (written) *written = prog.total;
    if (err) return err;
    return prog.total;
  };

  ConnPtr w = dst;
  ConnPtr r = src;
  CopyBuffer buf;
  for (;;) {
    // Step inward while the layer may be bypassed; a layer that only counts is told what
    // moved instead of seeing it.
    while (w->WriterReplaceable() || w->CountsOnly()) {
      ConnPtr up = w->Upstream();
      if (!up) break;
      if (!w->WriterReplaceable()) prog.write_counters.push_back(w);
      w = std::move(up);
    }

    // Hand on what each layer holds, then step inward likewise.
    for (;;) {
      for (std::vector<uint8_t> cached = r->ReadCached(); !cached.empty();
           cached = r->ReadCached()) {
        if (!WriteAll(*w, cached, prog, err)) return finish();
      }
      if (!r->ReaderReplaceable() && !r->CountsOnly()) break;
      ConnPtr up = r->Upstream();
      if (!up) break;
      if (!r->ReaderReplaceable()) prog.read_counters.push_back(r);
      r = std::move(up);
    }

    auto* in = dynamic_cast<StreamSocket*>(r.get());
    auto* out = dynamic_cast<StreamSocket*>(w.get());
    if (in && out) {
      if (SpliceCopy(*out, *in, prog, err) == SpliceOutcome::kDone) return finish();
    }

    // A layer that may become replaceable later (an early connection waiting for its response)
    // is checked again after each read, so the copy can step inward once it is.
    const bool recheck = r->ReaderPossiblyReplaceable();
    // Likewise a writer that may step aside later (a flow that goes direct).
    const bool recheck_w = w->WriterPossiblyReplaceable();
    if (in && !recheck && !recheck_w) {
      buf.Drop();
      SocketCopy(*w, *in, prog, err);
      return finish();
    }
    // A reader that cannot be waited on without reading: a read of at least the small buffer's
    // size means bytes keep coming and the next read takes the large buffer; a shorter one means
    // the source has run dry, and the next read, which may wait, takes the small buffer.
    const size_t large = LargeReadSize(*w);
    size_t want = kSmallCopyBufferSize;
    int empty_reads = 0;
    bool can_wait = true;  // the reader may wait for its next bytes without a buffer
    // The last read did not fill its buffer: the source has run dry and may stay quiet. (After
    // a read that filled it the next one reads at once, holding the buffer should it wait.)
    bool dry = true;
    for (;;) {
      if (dry && can_wait) {
        // Wait for the source holding no buffer, where the reader can. An error here (a
        // deadline, a close) is left to the read, which reports it.
        buf.Drop();
        if (Is(r->WaitReadable(), errors::Unsupported)) can_wait = false;
      }
      std::span<uint8_t> room =
          want == kSmallCopyBufferSize ? buf.Room(want) : buf.Room(kCopyBufferSize).first(want);
      IoResult rr = r->Read(room);
      dry = rr.n < room.size();
      if (rr.n > 0) {
        empty_reads = 0;
        if (!WriteAll(*w, room.first(rr.n), prog, err)) return finish();
      }
      if (rr.n >= kSmallCopyBufferSize)
        want = large;
      else if (rr.n > 0)
        want = kSmallCopyBufferSize;
      if (rr.err) {
        if (!Is(rr.err, errors::EOF_)) err = rr.err;
        return finish();
      }
      if (rr.n == 0 && ++empty_reads >= kMaxEmptyReads) {
        err = ErrNoProgress;
        return finish();
      }
      if (recheck && r->ReaderReplaceable() && r->Upstream()) break;  // step inward
      if (recheck_w && w->WriterReplaceable() && w->Upstream()) break;
    }
  }
}

Error CloseWrite(const ConnPtr& c) {
  for (ConnPtr cur = c; cur; cur = cur->Upstream()) {
    if (cur->CanCloseWrite()) return cur->CloseWrite();
  }
  return c ? c->Close() : Error();
}

}  // namespace torvane::net
