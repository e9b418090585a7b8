#include "core/transport/quic/endpoint.h"

#include <algorithm>
#include <queue>
#include <set>
#include <unordered_map>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/constants.h"
#include "core/log/log.h"
#include "core/transport/quic/conn_impl.h"
#include "core/transport/quic/udp_batch.h"

namespace torvane::transport::quic {

namespace {

using detail::ConnectionImpl;
using detail::OutDatagram;

constexpr size_t kReadBuffer = 65536;
constexpr size_t kDriveBatch = 64;
constexpr int kSendNowRounds = 4;  // batches a reader or writer sends before the driver takes over
constexpr int kReadBurst = 64;     // datagrams read between two turns of the worker's other tasks
constexpr size_t kSendQueueServed = 64;  // queued connections one holder of the send lock serves
constexpr size_t kAcceptQueue = 1024;
constexpr uint8_t kRetryToken = 1, kNewToken = 2;
constexpr Duration kRetryTokenLife = seconds(10);
constexpr Duration kNewTokenLife = hours(24);
// Stateless resets: a bucket of this many, refilled at this rate per second.
constexpr double kResetBurst = 100, kResetRate = 100;

std::string Key(ByteView b) { return std::string(b.begin(), b.end()); }

struct TimerEntry {
  TimePoint when;
  std::weak_ptr<ConnectionImpl> conn;
  uint64_t gen = 0;
  bool operator>(const TimerEntry& o) const { return when > o.when; }
};

struct TokenInfo {
  uint8_t kind = 0;
  Bytes odcid, retry_scid;
};

class Endpoint final : public detail::EndpointLink,
                       public Listener,
                       public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(net::PacketConnPtr pc, Config config, bool server, bool early)
      : pc_(std::move(pc)), config_(std::move(config)), server_(server), early_(early) {
    reset_key_ = config_.StatelessResetKey;
    if (reset_key_.empty()) {
      reset_key_.resize(32);
      tls::RandomBytes(reset_key_);
    }
    token_key_.resize(32);
    tls::RandomBytes(token_key_);
    if (server_) replays_ = std::make_shared<tls::ReplayGuard>();
    batch_ = detail::UdpBatch::Open(pc_, {!config_.DisableGSO, !config_.DisableECN});
  }

  void SetServerTls(std::shared_ptr<const tls::ServerConfig> t) { server_tls_ = std::move(t); }
  void SetSingle(std::shared_ptr<ConnectionImpl> c) {
    std::lock_guard lk(mu_);
    single_ = std::move(c);
  }
  const std::shared_ptr<tls::ReplayGuard>& Replays() const { return replays_; }

  void StartTasks() {
    auto self = shared_from_this();
    tasks_.Add(2);
    StartTask("quic-read", [self] {
      self->ReadLoop();
      self->tasks_.Done();
    });
    StartTask("quic-drive", [self] {
      self->DriveLoop();
      self->tasks_.Done();
    });
  }

  // Ends the endpoint: connections end (their closes are sent first), the socket closes and the
  // tasks finish before this returns.
  void Shutdown() {
    {
      std::lock_guard lk(mu_);
      if (shutdown_) return;
      shutdown_ = true;
      accept_cv_.notify_all();
      cv_.notify_all();
    }
    tasks_.Wait();
  }

  // --- EndpointLink ---
  void Schedule(const std::shared_ptr<ConnectionImpl>& c) override {
    std::lock_guard lk(mu_);
    if (closed_ || c->scheduled) return;
    c->scheduled = true;
    ready_.push_back(c);
    cv_.notify_one();
  }
  // A connection that has more, or is finished, goes to the driver.
  bool SendNow(const std::shared_ptr<ConnectionImpl>& c) override {
    {
      std::lock_guard lk(mu_);
      if (closed_ || shutdown_) return false;
      if (!c->send_queued) {
        c->send_queued = true;
        send_queue_.push_back(c);
      }
    }
    SendQueued();
    return true;
  }
  void AddCid(ByteView cid, const std::shared_ptr<ConnectionImpl>& c) override {
    std::lock_guard lk(mu_);
    if (!closed_) cids_[Key(cid)] = c;
  }
  void RemoveCid(ByteView cid) override {
    std::lock_guard lk(mu_);
    cids_.erase(Key(cid));
  }
  std::array<uint8_t, 16> ResetToken(ByteView cid) const override {
    return StatelessResetToken(reset_key_, cid);
  }
  Bytes SealToken(ByteView payload) const override {
    Bytes nonce(12);
    tls::RandomBytes(nonce);
    auto cipher = tls::RecordCipher::FromKey(*tls::TLS13Suite(tls::suite::kAES256GCMSHA384),
                                             token_key_, nonce, false);
    Bytes out = nonce;
    const Bytes sealed = cipher->Seal({}, payload);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
  }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  void HandshakeDone(const std::shared_ptr<ConnectionImpl>& c) override {
    std::lock_guard lk(mu_);
    if (c->handshaking) {
      c->handshaking = false;
      --handshaking_;
    }
    if (server_ && !early_) PushAccept(c);
  }

  // --- Listener ---
  Result<ConnectionPtr> Accept(const ContextPtr& ctx) override {
    std::unique_lock lk(mu_);
    auto fired = std::make_shared<bool>(false);
    lk.unlock();
    auto self = shared_from_this();
    auto sub = ctx->Done()->OnFire([self, fired] {
      {
        std::lock_guard g(self->mu_);
        *fired = true;
      }
      self->accept_cv_.notify_all();
    });
    lk.lock();
    Result<ConnectionPtr> out = ErrServerClosed;
    for (;;) {
      if (!accept_q_.empty()) {
        out = ConnectionPtr(std::move(accept_q_.front()));
        accept_q_.pop_front();
        break;
      }
      if (closed_ || shutdown_) break;
      if (*fired) {
        out = ctx->Err();
        break;
      }
      accept_cv_.wait(lk);
    }
    lk.unlock();
    ctx->Done()->Unsubscribe(sub);
    return out;
  }
  Error Close() override {
    std::vector<std::shared_ptr<ConnectionImpl>> all;
    {
      std::lock_guard lk(mu_);
      all.assign(conns_.begin(), conns_.end());
    }
    for (auto& c : all) c->CloseWithError(0, "");
    Shutdown();
    return Error();
  }
  net::Addr Addr() const override { return pc_->LocalAddr(); }

 private:
  void PushAccept(const std::shared_ptr<ConnectionImpl>& c) {
    if (c->accepted) return;
    c->accepted = true;
    if (accept_q_.size() >= kAcceptQueue) {
      // Nobody takes connections this fast: the newest is turned away.
      StartTask("quic-refuse", [c] { c->CloseWithError(0, "server busy"); });
      return;
    }
    accept_q_.push_back(c);
    accept_cv_.notify_one();
  }

  // Sends for the queued connections unless another task holds the send lock: that one takes
  // the queue when it is done with its own connection, so a caller that finds the lock taken
  // (a stream writer while the reader sends what acknowledgements let go) leaves its connection
  // there instead of waking the driver for it. The lock is looked at again after it is let go:
  // a connection queued by a caller that found it taken just before is not left behind.
  void SendQueued() {
    for (;;) {
      std::unique_lock sl(send_mu_, std::try_to_lock);
      if (!sl) return;
      DrainSendQueue(send_out_);
      sl.unlock();
      std::lock_guard lk(mu_);
      if (send_queue_.empty()) return;
    }
  }

  // Under send_mu_: a few batches in a row for each queued connection, as the driver does, so
  // that what the acknowledgements let go is sent at once rather than handed to the driver (a
  // wake-up of another worker) after every batch. The one holding the lock serves at most
  // kSendQueueServed connections; the rest go to the driver.
  void DrainSendQueue(std::vector<OutDatagram>& out) {
    for (size_t served = 0;; ++served) {
      std::shared_ptr<ConnectionImpl> c;
      {
        std::lock_guard lk(mu_);
        if (send_queue_.empty()) return;
        c = std::move(send_queue_.front());
        send_queue_.pop_front();
        c->send_queued = false;
        if (closed_ || shutdown_) continue;
      }
      bool more = served >= kSendQueueServed;
      if (!more) {
        for (int round = 0; round < kSendNowRounds; ++round) {
          more = c->Drive(Now(), out, kDriveBatch);
          Send(out);
          if (!more) break;
        }
      }
      if (more || c->Finished()) Schedule(c);
      ArmTimer(c, c->NextTimer());
    }
  }

  void ArmTimer(const std::shared_ptr<ConnectionImpl>& c, TimePoint t) {
    if (t == TimePoint{}) return;
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (c->armed != TimePoint{} && c->armed <= t) return;  // an earlier timer is set already
    c->armed = t;
    ++c->timer_gen;
    const bool earliest = timers_.empty() || t < timers_.top().when;
    timers_.push(TimerEntry{t, c, c->timer_gen});
    if (earliest) cv_.notify_one();
  }

  void Remove(const std::shared_ptr<ConnectionImpl>& c) {
    std::lock_guard lk(mu_);
    for (const Bytes& cid : c->LocalCids()) {
      auto it = cids_.find(Key(cid));
      if (it != cids_.end() && it->second == c) cids_.erase(it);
    }
    auto it = cids_.find(Key(c->ClientDcid()));
    if (it != cids_.end() && it->second == c) cids_.erase(it);
    if (c->handshaking) {
      c->handshaking = false;
      --handshaking_;
    }
    conns_.erase(c);
    if (single_ == c) closed_ = true;
  }

  void ReadLoop() {
    pool::Buffer buf;
    if (!batch_) buf = pool::Get(kReadBuffer);
    int errs = 0;
    int burst = 0;
    for (;;) {
      net::Addr from;
      Error err;
      if (batch_) {
        // Every datagram queued on the socket (up to a batch) in one call; consecutive ones for
        // one connection go to it together, under one take of its lock.
        TimePoint now{};  // of the batch's arrival, not of the wait before it
        err = batch_->Receive(
            [&](uint8_t* data, size_t n, const net::Addr& sender, uint8_t ecn) {
              if (now == TimePoint{}) now = Now();
              ++burst;
              if (n > 0) HandleDatagram(data, n, sender, now, ecn);
            },
            [&] { FlushRun(now); });
      } else {
        net::IoResult r = pc_->ReadFrom(buf.room(), from);
        err = r.err;
        ++burst;
        if (!err && r.n > 0) {
          const TimePoint now = Now();
          HandleDatagram(buf.data(), r.n, from, now, 0);
          FlushRun(now);
        }
      }
      {
        std::lock_guard lk(mu_);
        if (closed_) break;
      }
      if (err) {
        if (Is(err, errors::NetClosing)) break;
        // A socket that keeps failing is not read in a tight loop.
        runtime::SleepFor(
            std::min<Duration>(milliseconds(1) * (1 << std::min(errs, 10)), seconds(1)));
        ++errs;
        continue;
      }
      errs = 0;
      // While datagrams keep coming the read never parks: the other tasks of this worker (the
      // streams' readers and writers among them) get their turn every so often.
      if (burst >= kReadBurst) {
        burst = 0;
        runtime::Yield();
      }
    }
    run_.clear();
    run_conn_.reset();
  }

  // Hands the datagrams gathered for one connection to it.
  void FlushRun(TimePoint now) {
    if (!run_conn_) return;
    std::shared_ptr<ConnectionImpl> c = std::move(run_conn_);
    run_conn_.reset();
    const bool send = c->ReceiveBatch(run_, now);
    run_.clear();
    bool unoffered;  // an early listener's connection not handed out yet
    {
      std::lock_guard lk(mu_);
      unoffered = server_ && early_ && !c->accepted;
    }
    if (unoffered) OfferEarly(c);
    // What the batch calls for (its acknowledgement, the data its acknowledgements let go) is
    // sent from here, with no hand-off to the driver, unless the driver is sending now.
    if (send && !SendNow(c)) Schedule(c);
    ArmTimer(c, c->NextTimer());
  }

  void HandleDatagram(uint8_t* data, size_t n, const net::Addr& from, TimePoint now, uint8_t ecn) {
    const ByteView dg(data, n);
    std::shared_ptr<ConnectionImpl> c;
    {
      std::lock_guard lk(mu_);
      if (single_) {
        c = single_;
      } else {
        ByteView dcid;
        if (PeekDestinationCid(dg, detail::kCidLen, dcid)) {
          auto it = cids_.find(Key(dcid));
          if (it != cids_.end()) c = it->second;
        }
      }
    }
    if (c) {
      if (c != run_conn_) {
        FlushRun(now);
        run_conn_ = std::move(c);
      }
      run_.push_back(detail::InDatagram{data, n, from, ecn});
      return;
    }
    // A new connection may be one the run's datagrams lead to (or end): they go first.
    FlushRun(now);
    if (server_) HandleNew(data, n, from, now, ecn);
  }

  bool RequireValidation(const net::Addr& from) const {
    if (config_.RequireAddressValidationFn) return config_.RequireAddressValidationFn(from);
    return config_.RequireAddressValidation;
  }

  std::optional<TokenInfo> OpenToken(ByteView token, const net::Addr& from) const {
    if (token.size() < 12 + 16 + 9) return std::nullopt;
    auto cipher = tls::RecordCipher::FromKey(*tls::TLS13Suite(tls::suite::kAES256GCMSHA384),
                                             token_key_, token.first(12), false);
    Bytes plain;
    if (!cipher->Open({}, token.subspan(12), plain)) return std::nullopt;
    Reader r(plain);
    TokenInfo t;
    uint64_t issued;
    ByteView ip, odcid, rscid;
    if (!r.U8(t.kind) || !r.Fixed(8, issued) || !r.Prefixed(ip)) return std::nullopt;
    const Bytes want = detail::IpBytes(from);
    if (!std::equal(ip.begin(), ip.end(), want.begin(), want.end())) return std::nullopt;
    const auto now = std::chrono::duration_cast<seconds>(tls::WallNow().time_since_epoch()).count();
    const int64_t age = now - static_cast<int64_t>(issued);
    const Duration life = t.kind == kRetryToken ? kRetryTokenLife : kNewTokenLife;
    if (age < -1 || seconds(age) > life) return std::nullopt;
    if (t.kind == kRetryToken) {
      uint16_t port;
      if (!r.U16(port) || port != from.AddrPort().Port() || !r.Prefixed(odcid) ||
          !r.Prefixed(rscid))
        return std::nullopt;
      t.odcid.assign(odcid.begin(), odcid.end());
      t.retry_scid.assign(rscid.begin(), rscid.end());
    } else if (t.kind != kNewToken) {
      return std::nullopt;
    }
    return t;
  }

  Bytes TokenPayload(uint8_t kind, const net::Addr& from) const {
    Bytes p{kind};
    AppendFixed(
        p, 8,
        static_cast<uint64_t>(
            std::chrono::duration_cast<seconds>(tls::WallNow().time_since_epoch()).count()));
    const Bytes ip = detail::IpBytes(from);
    AppendVarint(p, ip.size());
    p.insert(p.end(), ip.begin(), ip.end());
    return p;
  }

  void SendRaw(ByteView b, const net::Addr& to) { (void)pc_->WriteTo(b, to); }

  void SendStatelessReset(ByteView dcid, size_t incoming, const net::Addr& to) {
    // Smaller than what came, so that two endpoints cannot keep resetting each other.
    if (incoming <= 21) return;
    {
      std::lock_guard lk(mu_);
      const TimePoint now = Now();
      reset_budget_ = std::min(
          kResetBurst,
          reset_budget_ + kResetRate * std::chrono::duration<double>(now - reset_at_).count());
      reset_at_ = now;
      if (reset_budget_ < 1) return;
      reset_budget_ -= 1;
    }
    const size_t len = std::min<size_t>(incoming - 1, 43);
    Bytes b(len);
    tls::RandomBytes(b);
    b[0] = static_cast<uint8_t>(0x40 | (b[0] & 0x3f));
    const auto token = ResetToken(dcid);
    std::copy(token.begin(), token.end(), b.end() - 16);
    SendRaw(b, to);
  }

  void HandleNew(uint8_t* data, size_t n, const net::Addr& from, TimePoint now, uint8_t ecn) {
    const ByteView dg(data, n);
    Header h;
    if (!ParseHeader(dg, detail::kCidLen, h)) return;
    if (h.type == PacketType::OneRTT) {
      SendStatelessReset(h.dcid, n, from);
      return;
    }
    if (h.type == PacketType::VersionNegotiation) return;
    if (h.version != kVersion1) {
      if (n >= kMinInitialDatagram)
        SendRaw(BuildVersionNegotiation(h.scid, h.dcid, {kVersion1}), from);
      return;
    }
    // Only a full-size Initial opens a connection (RFC 9000 section 14.1).
    if (h.type != PacketType::Initial || n < kMinInitialDatagram || h.dcid.size() < 8) return;
    bool validated = false;
    Bytes odcid(h.dcid.begin(), h.dcid.end()), retry_scid;
    if (!h.token.empty()) {
      if (auto t = OpenToken(h.token, from)) {
        if (t->kind == kRetryToken) {
          if (t->retry_scid != Bytes(h.dcid.begin(), h.dcid.end())) return;
          odcid = t->odcid;
          retry_scid = t->retry_scid;
        }
        validated = true;
      }
    }
    if (!validated && RequireValidation(from)) {
      Bytes scid(detail::kCidLen);
      tls::RandomBytes(scid);
      Bytes payload = TokenPayload(kRetryToken, from);
      AppendFixed(payload, 2, from.AddrPort().Port());
      AppendVarint(payload, odcid.size());
      payload.insert(payload.end(), odcid.begin(), odcid.end());
      AppendVarint(payload, scid.size());
      payload.insert(payload.end(), scid.begin(), scid.end());
      SendRaw(BuildRetry(h.scid, scid, h.dcid, SealToken(payload)), from);
      return;
    }
    detail::Setup st;
    st.client = false;
    st.config = config_;
    st.remote = from;
    st.server_tls = server_tls_;
    st.client_scid.assign(h.scid.begin(), h.scid.end());
    st.client_dcid.assign(h.dcid.begin(), h.dcid.end());
    st.original_dcid = odcid;
    st.retry_scid = retry_scid;
    st.validated = validated;
    st.replays = replays_;
    std::shared_ptr<ConnectionImpl> c;
    {
      std::lock_guard lk(mu_);
      if (closed_ || shutdown_ || handshaking_ >= config_.MaxHandshakes ||
          conns_.size() >= config_.MaxConnections)
        return;
      c = std::make_shared<ConnectionImpl>(shared_from_this(), std::move(st));
      conns_.insert(c);
      c->handshaking = true;
      ++handshaking_;
      cids_[Key(h.dcid)] = c;
      for (const Bytes& cid : c->LocalCids()) cids_[Key(cid)] = c;
    }
    if (c->Start()) {
      Remove(c);
      return;
    }
    c->Receive(data, n, from, now, ecn);
    if (early_) OfferEarly(c);
    ArmTimer(c, c->NextTimer());
  }

  // An early listener hands a connection out once its hello was read, not with the first
  // datagram: before that its streams cannot open (the client's limits are not known yet).
  void OfferEarly(const std::shared_ptr<ConnectionImpl>& c) {
    if (c->Err() || !c->HelloRead()) return;
    std::lock_guard lk(mu_);
    PushAccept(c);
  }

  void Send(std::vector<OutDatagram>& out) {
    if (batch_ && !out.empty()) {
      (void)batch_->Send(out);
      out.clear();
      return;
    }
    for (OutDatagram& d : out)
      (void)pc_->WriteTo(std::span<const uint8_t>(d.buf.data(), d.len), d.to);
    out.clear();
  }

  void DriveLoop() {
    std::vector<OutDatagram> out;
    std::unique_lock lk(mu_);
    while (!closed_) {
      if (shutdown_) {
        // One last round: every connection sends its close, then the endpoint ends.
        std::vector<std::shared_ptr<ConnectionImpl>> all(conns_.begin(), conns_.end());
        if (single_) all.push_back(single_);
        lk.unlock();
        for (auto& c : all) {
          c->Abort(ErrServerClosed);
        }
        lk.lock();
        closed_ = true;
        break;
      }
      const TimePoint now = Now();
      while (!timers_.empty() && timers_.top().when <= now) {
        TimerEntry t = timers_.top();
        timers_.pop();
        auto c = t.conn.lock();
        if (!c || t.gen != c->timer_gen) continue;
        c->armed = TimePoint{};
        if (!c->scheduled) {
          c->scheduled = true;
          ready_.push_back(c);
        }
      }
      if (ready_.empty()) {
        cv_.wait_until(lk, timers_.empty() ? kNoDeadline : timers_.top().when);
        continue;
      }
      std::deque<std::shared_ptr<ConnectionImpl>> batch;
      batch.swap(ready_);
      for (auto& c : batch) c->scheduled = false;
      lk.unlock();
      for (auto& c : batch) {
        bool more = false;
        {
          // One sender at a time: the reader also sends what its batches call for.
          std::lock_guard sl(send_mu_);
          for (int round = 0; round < 8; ++round) {
            more = c->Drive(Now(), out, kDriveBatch);
            Send(out);
            if (!more) break;
          }
        }
        // What callers queued while the driver held the lock.
        SendQueued();
        if (c->Finished()) {
          Remove(c);
        } else {
          if (more) Schedule(c);
          ArmTimer(c, c->NextTimer());
        }
      }
      // A driver that always finds work never parks either.
      runtime::Yield();
      lk.lock();
    }
    // Dropping our references lets connections the application no longer holds go.
    auto conns = std::move(conns_);
    auto single = std::move(single_);
    cids_.clear();
    ready_.clear();
    send_queue_.clear();
    timers_ = {};
    accept_q_.clear();
    accept_cv_.notify_all();
    lk.unlock();
    if (single) single->Abort(ErrServerClosed);
    for (auto& c : conns) c->Abort(ErrServerClosed);
    pc_->Close();
  }

  net::PacketConnPtr pc_;
  Config config_;
  std::unique_ptr<detail::UdpBatch> batch_;  // batched I/O on a system socket
  const bool server_, early_;
  std::shared_ptr<const tls::ServerConfig> server_tls_;
  std::shared_ptr<tls::ReplayGuard> replays_;
  Bytes reset_key_, token_key_;

  mutable std::mutex mu_;
  bool closed_ = false, shutdown_ = false;
  std::unordered_map<std::string, std::shared_ptr<ConnectionImpl>> cids_;
  std::set<std::shared_ptr<ConnectionImpl>> conns_;
  std::shared_ptr<ConnectionImpl> single_;
  std::deque<std::shared_ptr<ConnectionImpl>> ready_;
  // Connections whose callers asked for a send while another task held send_mu_.
  std::deque<std::shared_ptr<ConnectionImpl>> send_queue_;
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers_;
  CondVar cv_, accept_cv_;
  std::deque<std::shared_ptr<ConnectionImpl>> accept_q_;
  size_t handshaking_ = 0;
  // The reader's run: datagrams of one batch for one connection, handed over together.
  std::vector<detail::InDatagram> run_;
  std::shared_ptr<ConnectionImpl> run_conn_;
  // Held while a task drives a connection and sends what it built (the driver, the reader after
  // a batch, an application call that gave the connection something to send), so that
  // datagrams leave in the order they were numbered. A task's mutex: a wrapped socket's write
  // may wait.
  Mutex send_mu_;
  std::vector<OutDatagram> send_out_;  // guarded by send_mu_, outside the driver
  double reset_budget_ = kResetBurst;
  TimePoint reset_at_ = Now();
  WaitGroup tasks_;
};

}  // namespace

Result<ConnectionPtr> Dial(const ContextPtr& ctx, net::PacketConnPtr pc, const net::Addr& remote,
                           std::shared_ptr<const tls::ClientConfig> tls, const Config& config,
                           bool early) {
  const Config effective = WithProcessSwitches(config);
  auto ep = std::make_shared<Endpoint>(pc, effective, false, false);
  detail::Setup st;
  st.client = true;
  st.config = effective;
  st.remote = remote;
  st.client_tls = tls;
  st.token_key = tls->server_name + "|" + remote.String();
  st.early = early;
  auto c = std::make_shared<ConnectionImpl>(ep, std::move(st));
  ep->SetSingle(c);
  try {
    ep->StartTasks();
  } catch (const std::exception& e) {
    pc->Close();
    return Error::New(e.what());
  }
  if (Error e = c->Start()) {
    ep->Shutdown();
    return e;
  }
  if (!(early && c->EarlyReady())) {
    Select sel;
    sel.Done(c->HandshakeComplete());
    sel.Done(ctx->Done());
    sel.Run();
    if (!c->HandshakeCompleted() || c->Err()) {
      Error err = c->Err();
      if (!err) {
        err = ctx->Err();
        c->CloseWithError(0, "");
      }
      ep->Shutdown();
      return err;
    }
  }
  return ConnectionPtr(c);
}

Result<ListenerPtr> Listen(net::PacketConnPtr pc, std::shared_ptr<const tls::ServerConfig> tls,
                           const Config& config, bool early) {
  if (!tls) return Error::New("quic: a listener needs a TLS configuration");
  auto ep = std::make_shared<Endpoint>(std::move(pc), WithProcessSwitches(config), true, early);
  ep->SetServerTls(std::move(tls));
  try {
    ep->StartTasks();
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  return ListenerPtr(ep);
}

}  // namespace torvane::transport::quic
