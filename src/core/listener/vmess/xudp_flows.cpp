#include "core/listener/vmess/xudp_flows.h"

#include <algorithm>

#include "core/common/runtime/signal.h"
#include "core/common/runtime/sync.h"
#include "core/transport/vmessmux/mux.h"

namespace torvane::listener::vmess {

// One flow across the sub-streams that carry it in turn. Reads and writes go to the current
// carrier; when it breaks (any failure but the client's own end of the flow), reads wait for the
// next one for the resume window and then report the failure.
class ResumableFlow final : public net::PacketConn {
 public:
  ResumableFlow(net::PacketConnPtr first, Duration window)
      : window_(window), current_{std::move(first), std::make_shared<Signal>()} {}

  // Makes pc the carrier; the returned signal fires once pc is no longer served (replaced,
  // broken or the flow ended). None when the flow has ended already.
  std::shared_ptr<Signal> Attach(net::PacketConnPtr pc) {
    Carrier old;
    std::shared_ptr<Signal> done;
    {
      std::lock_guard lk(mu_);
      if (closed_ || given_up_) return nullptr;
      old = current_;
      current_ = {std::move(pc), std::make_shared<Signal>()};
      done = current_.done;
      ++generation_;
      if (read_deadline_ != kNoDeadline) current_.pc->SetReadDeadline(read_deadline_);
      if (write_deadline_ != kNoDeadline) current_.pc->SetWriteDeadline(write_deadline_);
      cv_.notify_all();
    }
    // The older sub-stream ends: its reader finds the flow moved on.
    old.pc->Close();
    old.done->Fire();
    return done;
  }

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    for (;;) {
      Carrier c;
      uint64_t gen = 0;
      {
        std::lock_guard lk(mu_);
        if (closed_) return {0, errors::NetClosing};
        c = current_;
        gen = generation_;
      }
      net::IoResult r = c.pc->ReadFrom(p, from);
      if (!r.err || Is(r.err, errors::ShortBuffer) || r.err.Timeout()) return r;
      std::unique_lock lk(mu_);
      if (generation_ != gen) continue;
      if (closed_) return {0, errors::NetClosing};
      // The client ended the flow itself: nothing comes back for it.
      if (Is(r.err, errors::EOF_)) {
        given_up_ = true;
        lk.unlock();
        c.done->Fire();
        return r;
      }
      lk.unlock();
      c.done->Fire();
      lk.lock();
      const TimePoint give_up = After(window_);
      while (generation_ == gen && !closed_) {
        // The zero time is no deadline.
        const TimePoint until =
            read_deadline_ == kNoDeadline ? give_up : std::min(give_up, read_deadline_);
        if (Now() >= until) break;
        cv_.wait_until(lk, until);
      }
      if (closed_) return {0, errors::NetClosing};
      if (generation_ != gen) continue;
      if (read_deadline_ != kNoDeadline && Now() >= read_deadline_) return {0, errors::Timeout};
      given_up_ = true;
      return r;
    }
  }

  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    for (int attempt = 0;; ++attempt) {
      Carrier c;
      uint64_t gen = 0;
      {
        std::lock_guard lk(mu_);
        if (closed_) return {0, errors::NetClosing};
        c = current_;
        gen = generation_;
      }
      net::IoResult r = c.pc->WriteTo(p, to);
      if (!r.err || Is(r.err, transport::vmessmux::ErrBadFrame)) return r;
      std::lock_guard lk(mu_);
      if (closed_ || given_up_) return r;
      // A carrier replaced meanwhile: the answer goes to the new one.
      if (generation_ != gen && attempt == 0) continue;
      // The carrier broke and the flow waits for the client to come back: this answer is lost,
      // as datagrams are on any path, but the flow stays (a failed write would make the tunnel
      // drop its socket, which the flow keeps for the client's return).
      return {p.size(), Error()};
    }
  }

  Error Close() override {
    Carrier c;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      c = current_;
      cv_.notify_all();
    }
    c.pc->Close();
    c.done->Fire();
    return {};
  }

  net::Addr LocalAddr() const override {
    std::lock_guard lk(mu_);
    return current_.pc->LocalAddr();
  }
  Error SetDeadline(TimePoint t) override {
    SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(mu_);
    read_deadline_ = t;
    cv_.notify_all();
    return current_.pc->SetReadDeadline(t);
  }
  Error SetWriteDeadline(TimePoint t) override {
    std::lock_guard lk(mu_);
    write_deadline_ = t;
    return current_.pc->SetWriteDeadline(t);
  }

 private:
  struct Carrier {
    net::PacketConnPtr pc;
    std::shared_ptr<Signal> done;
  };

  const Duration window_;
  mutable std::mutex mu_;
  CondVar cv_;
  Carrier current_;
  uint64_t generation_ = 0;
  bool closed_ = false;
  bool given_up_ = false;  // the flow ends: no carrier may join it any more
  TimePoint read_deadline_ = kNoDeadline;
  TimePoint write_deadline_ = kNoDeadline;
};

XudpFlows& XudpFlows::Process() {
  static XudpFlows* flows = new XudpFlows();
  return *flows;
}

void XudpFlows::SetResumeWindow(Duration d) {
  std::lock_guard lk(mu_);
  window_ = d;
}

size_t XudpFlows::OpenFlows(std::string_view key_prefix) {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& [key, flow] : flows_)
    if (!flow.expired() && std::string_view(key).substr(0, key_prefix.size()) == key_prefix) ++n;
  return n;
}

void XudpFlows::Serve(const std::string& key, net::PacketConnPtr pc,
                      const std::function<void(net::PacketConnPtr flow)>& serve) {
  std::shared_ptr<ResumableFlow> flow;
  Duration window;
  {
    std::lock_guard lk(mu_);
    if (auto it = flows_.find(key); it != flows_.end()) flow = it->second.lock();
    window = window_;
  }
  if (flow) {
    if (std::shared_ptr<Signal> done = flow->Attach(pc)) {
      done->Wait();
      return;
    }
  }
  flow = std::make_shared<ResumableFlow>(std::move(pc), window);
  {
    std::lock_guard lk(mu_);
    flows_[key] = flow;
  }
  serve(flow);
  {
    std::lock_guard lk(mu_);
    if (auto it = flows_.find(key); it != flows_.end()) {
      auto live = it->second.lock();
      if (!live || live == flow) flows_.erase(it);
    }
  }
  flow->Close();
}

}  // namespace torvane::listener::vmess
