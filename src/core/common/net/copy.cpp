#include "core/common/net/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "core/common/net/socket.h"
#include "core/common/pool/pool.h"

namespace torvane::net {

const Error ErrNoProgress = Error::Sentinel("multiple Read calls return no data or error");

namespace {

constexpr size_t kCopyBufferSize = 32 * 1024;
// One splice moves at most what the pipe holds.
constexpr int kPipeSize = 256 * 1024;
constexpr int kMaxEmptyReads = 100;

std::atomic<uint64_t> splice_copies{0};

struct Pipe {
  int r = -1;
  int w = -1;
  explicit operator bool() const { return r >= 0; }
};

// Pipes for splice(). A copy holds one only while bytes are on their way through it; while it
// waits for the source, the (empty) pipe goes back here, so idle relays hold no descriptors.
class PipePool {
 public:
  Pipe Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Pipe p = idle_.back();
        idle_.pop_back();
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
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(p);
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
  static constexpr size_t kMaxIdle = 64;
  std::mutex mu_;
  std::vector<Pipe> idle_;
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
    if (dirty_) PipePool::Destroy(p_);
    else Pipes().Give(p_);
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
SpliceOutcome SpliceCopy(StreamSocket& dst, StreamSocket& src, int64_t& total, Error& err) {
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
      if (total == 0) return SpliceOutcome::kUnsupported;
      err = in.OpErr("read", ErrnoError(errno));
      return SpliceOutcome::kDone;
    }
    ssize_t n = ::splice(infd, nullptr, pipe.get().w, nullptr, kPipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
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
      if ((e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) && total == 0) return SpliceOutcome::kUnsupported;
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
      ssize_t m = ::splice(pipe.get().r, nullptr, outfd, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        left -= static_cast<size_t>(m);
        total += m;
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
bool WriteAll(Conn& w, std::span<const uint8_t> p, int64_t& total, Error& err) {
  IoResult r = w.Write(p);
  total += static_cast<int64_t>(r.n);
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

}  // namespace

uint64_t SpliceCopyCount() { return splice_copies.load(std::memory_order_relaxed); }

Result<int64_t> Copy(const ConnPtr& dst, const ConnPtr& src, int64_t* written) {
  int64_t total = 0;
  Error err;
  auto finish = [&]() -> Result<int64_t> {
    if (written) *written = total;
    if (err) return err;
    return total;
  };

  ConnPtr w = dst;
  while (w->WriterReplaceable()) {
    ConnPtr up = w->Upstream();
    if (!up) break;
    w = std::move(up);
  }

  ConnPtr r = src;
  pool::Buffer buf;
  for (;;) {
    // Hand on what each layer holds, then step inward while the layer may be bypassed.
    for (;;) {
      for (std::vector<uint8_t> cached = r->ReadCached(); !cached.empty(); cached = r->ReadCached()) {
        if (!WriteAll(*w, cached, total, err)) return finish();
      }
      if (!r->ReaderReplaceable()) break;
      ConnPtr up = r->Upstream();
      if (!up) break;
      r = std::move(up);
    }

    auto* in = dynamic_cast<StreamSocket*>(r.get());
    auto* out = dynamic_cast<StreamSocket*>(w.get());
    if (in && out) {
      if (SpliceCopy(*out, *in, total, err) == SpliceOutcome::kDone) return finish();
    }

    // A layer that may become replaceable later (an early connection waiting for its response)
    // is checked again after each read, so the copy can step inward once it is.
    const bool recheck = r->ReaderPossiblyReplaceable();
    if (buf.capacity() == 0) buf = pool::Get(kCopyBufferSize);
    int empty_reads = 0;
    for (;;) {
      IoResult rr = r->Read(buf.room().first(kCopyBufferSize));
      if (rr.n > 0) {
        empty_reads = 0;
        if (!WriteAll(*w, buf.room().first(rr.n), total, err)) return finish();
      }
      if (rr.err) {
        if (!Is(rr.err, errors::EOF_)) err = rr.err;
        return finish();
      }
      if (rr.n == 0 && ++empty_reads >= kMaxEmptyReads) {
        err = ErrNoProgress;
        return finish();
      }
      if (recheck && r->ReaderReplaceable() && r->Upstream()) break;  // step inward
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
