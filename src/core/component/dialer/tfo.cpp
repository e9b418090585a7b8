/*
 * A connection object that exists before its socket does: the first successful write dials, sends
 * its bytes and publishes the real connection, which then serves the calls. Readers wait for the
 * signal the writer fires after publishing, or for the context to end by timeout or close.
 * dial_mu_ serialises dialing and mu_ guards only the pointer; where both are held, dial_mu_ is
 * taken first. A failed first write publishes nothing, so a later write dials again while the
 * context lasts.
 */
#include "core/component/dialer/tfo.h"

#include <atomic>
#include <mutex>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/signal.h"

namespace torvane::dialer {

namespace {

constexpr Duration kTFOTimeout = seconds(5);

class TfoConn final : public net::Conn {
 public:
  TfoConn(const ContextPtr& parent, SystemDialer d, std::string network, std::string address)
      : dialer_(std::move(d)), network_(std::move(network)), address_(std::move(address)) {
    dialer_.fastOpen = true;
    // The five seconds run from construction, not from the first write: a first write after six
    // seconds meets an expired context and gets a timeout from the dialer.
    std::tie(ctx_, cancel_) = WithTimeout(WithoutCancel(parent), kTFOTimeout);
  }
  ~TfoConn() override { cancel_(); }

  net::IoResult Write(std::span<const uint8_t> p) override {
    if (closed_.load()) return {0, errors::ClosedPipe};
    if (net::ConnPtr c = Current()) return c->Write(p);
    std::lock_guard<std::mutex> dial_lock(dial_mu_);  // one writer at a time dials
    // Another writer may have finished the dial while this one waited for the lock; without this
    // second look a new socket would replace the published one.
    if (net::ConnPtr c = Current()) return c->Write(p);
    auto conn = dialer_.DialContext(ctx_, network_, address_);
    if (!conn) return {0, conn.error()};
    net::IoResult r = (*conn)->Write(p);
    if (r.err) {
      (*conn)->Close();
      return r;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Close sets closed_ before it takes mu_ to read conn_. So either this check sees the flag,
      // or Close finds the published connection and closes it; a dial that races with Close leaves
      // no open socket behind.
      if (closed_.load()) {
        (*conn)->Close();
        return {0, errors::ClosedPipe};
      }
      conn_ = *conn;
    }
    dialed_->Fire();
    return r;
  }

  net::IoResult Read(std::span<uint8_t> p) override {
    if (closed_.load()) return {0, errors::ClosedPipe};
    net::ConnPtr c = Current();
    if (!c) {
      Select().Done(dialed_).Done(ctx_->Done()).Run();
      // Either event may have ended the wait, so the pointer is read afresh; if it is still null,
      // closed_ tells a close from a timeout.
      c = Current();
      if (!c) return {0, closed_.load() ? errors::ClosedPipe : errors::UnexpectedEOF};
    }
    return c->Read(p);
  }

  Error Close() override {
    closed_.store(true);
    cancel_();
    net::ConnPtr c = Current();
    if (c) return c->Close();
    return {};
  }

  net::Addr LocalAddr() const override {
    if (net::ConnPtr c = Current()) return c->LocalAddr();
    return net::Addr::TCP(net::AddrPort());
  }
  net::Addr RemoteAddr() const override {
    if (net::ConnPtr c = Current()) return c->RemoteAddr();
    return net::Addr::TCP(net::AddrPort());
  }
  Error SetDeadline(TimePoint t) override {
    if (net::ConnPtr c = Current()) {
      if (Error e = c->SetReadDeadline(t)) return e;
      return c->SetWriteDeadline(t);
    }
    return {};
  }
  Error SetReadDeadline(TimePoint t) override {
    if (net::ConnPtr c = Current()) return c->SetReadDeadline(t);
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    if (net::ConnPtr c = Current()) return c->SetWriteDeadline(t);
    return {};
  }

  std::shared_ptr<net::Conn> Upstream() const override { return Current(); }
  bool ReaderReplaceable() const override { return Current() != nullptr; }
  bool WriterReplaceable() const override { return Current() != nullptr; }
  std::optional<bool> NeedHandshake() const override { return Current() == nullptr; }
  bool CanCloseWrite() const override {
    net::ConnPtr c = Current();
    return c && c->CanCloseWrite();
  }
  Error CloseWrite() override {
    if (net::ConnPtr c = Current()) return c->CloseWrite();
    return errors::Unsupported;
  }
  int SystemFd() const override {
    net::ConnPtr c = Current();
    return c ? c->SystemFd() : -1;
  }
  bool WithSystemFd(const std::function<void(int)>& fn) const override {
    net::ConnPtr c = Current();
    return c && c->WithSystemFd(fn);
  }

 private:
  // Hands out a copy of the shared pointer, so callers do their I/O with mu_ released. The mutex
  // is not recursive: do not call this with mu_ held.
  net::ConnPtr Current() const {
    std::lock_guard<std::mutex> lock(mu_);
    return conn_;
  }

  SystemDialer dialer_;
  std::string network_;
  std::string address_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Signal> dialed_ = std::make_shared<Signal>();
  std::atomic<bool> closed_{false};
  std::mutex dial_mu_;
  mutable std::mutex mu_;
  net::ConnPtr conn_;
};

}  // namespace

net::ConnPtr DialTFO(const ContextPtr& ctx, const SystemDialer& d, std::string_view network,
                     std::string_view address) {
  return std::make_shared<TfoConn>(ctx, d, std::string(network), std::string(address));
}

}  // namespace torvane::dialer
