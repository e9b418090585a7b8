#include "core/transport/snell/snell.h"

namespace torvane::transport::snell {

Pool::Pool(Factory factory, Duration max_age) {
  using P = objpool::Pool<SnellPtr>;
  pool_ = objpool::New<SnellPtr>(
      std::move(factory),
      {P::WithSize(kPoolSize),
       P::WithAge(std::chrono::duration_cast<std::chrono::milliseconds>(max_age).count()),
       P::WithEvict([](SnellPtr s) {
         if (s) s->Close();
       })});
}

Result<net::ConnPtr> Pool::GetContext(const ContextPtr& ctx) {
  auto s = pool_->GetContext(ctx);
  if (!s.ok()) return s.error();
  return net::ConnPtr(std::make_shared<PoolConn>(std::move(*s), shared_from_this()));
}

void Pool::Put(SnellPtr snell) {
  if (HalfClose(*snell)) {
    snell->Close();
    return;
  }
  pool_->Put(std::move(snell));
}

void Pool::Keep(SnellPtr snell) { pool_->Put(std::move(snell)); }

std::shared_ptr<Pool> NewPool(Pool::Factory factory, Duration max_age) {
  return std::make_shared<Pool>(std::move(factory), max_age);
}

PoolConn::~PoolConn() { Close(); }

net::IoResult PoolConn::Read(std::span<uint8_t> p) {
  if (released_.load()) return {0, errors::NetClosing};
  // Past the server's end of this request the stream holds the next request's bytes.
  if (ended_.load()) return {0, errors::EOF_};
  auto r = snell_->Read(p);
  if (r.err && Is(r.err, ErrZeroChunk())) {
    ended_.store(true);
    r.err = errors::EOF_;
  }
  return r;
}

net::IoResult PoolConn::Write(std::span<const uint8_t> p) {
  if (released_.load()) return {0, errors::NetClosing};
  if (p.empty()) return {};
  return snell_->Stream()->Write(p);
}

Error PoolConn::CloseWrite() {
  std::call_once(close_write_once_, [&] { close_write_err_ = snell_->WriteMarker(); });
  return close_write_err_;
}

Error PoolConn::Close() {
  std::call_once(close_once_, [&] {
    if (Error e = CloseWrite()) {
      snell_->Close();
      close_err_ = e;
      return;
    }
    // Only a connection whose reader met the server's end of this request starts the next one
    // clean: anything else still has bytes of this request on their way, and is closed.
    if (!ended_.load()) {
      snell_->Close();
      return;
    }
    snell_->SetReadDeadline(kNoDeadline);
    snell_->ResetReply();
    // From here the connection serves the next request: this one no longer touches it.
    released_.store(true);
    pool_->Keep(snell_);
  });
  return close_err_;
}

}  // namespace torvane::transport::snell
