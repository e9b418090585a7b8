/*
 * Moves control messages between a packet transport and callers that block. Run decodes packets
 * and Process files them under mu_, while senders, readers and the retransmission task sleep on
 * the one condition variable cv_ and look at the shared state again at each wake-up. Packets are
 * built under mu_ but encoded and written after it is released, so a slow transport does not hold
 * up the other tasks. When the reader ends it sets ended_, which fails later waits and stops the
 * retransmission task. ControlConn keeps its flags, deadlines and read buffer under the same lock,
 * so one notification reaches its waiters too.
 */
#include "core/transport/openvpn/control.h"

#include <algorithm>
#include <ctime>

#include "core/common/encoding/format.h"
#include "core/common/runtime/task.h"

namespace torvane::transport::openvpn {

namespace {

constexpr Duration kFirstTimeout = seconds(2);
constexpr Duration kMaxTimeout = seconds(8);
// Acknowledgements in one packet at most (what a server reads in one).
constexpr size_t kAcksPerPacket = 8;
// Messages filed and not read yet, at most; past that the sender's window is broken and
// further messages are dropped unacknowledged.
constexpr size_t kMaxDelivered = 256;

// Keeps ids unique: a message repeated several times before its acknowledgement goes out takes one
// of the eight places, not several.
void AppendAck(std::vector<uint32_t>& list, uint32_t id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// A context that ends at t (none: the background).
std::pair<ContextPtr, CancelFunc> ContextUntil(TimePoint t) {
  // The empty cancel function lets callers call it without asking which case they got.
  if (t == kNoDeadline) return {Background(), [] {}};
  return WithDeadline(Background(), t);
}

}  // namespace

ControlChannel::ControlChannel(PacketIOPtr io, TLSCryptPtr crypt, SessionID local)
    : io_(std::move(io)),
      crypt_(std::move(crypt)),
      local_(local),
      net_time_(static_cast<uint32_t>(std::time(nullptr))) {
  keys_[0].live = true;
  // Retransmit and NextDue walk this list, so a key missing from it would never have its messages
  // sent again.
  live_order_.push_back(0);
}

SessionID ControlChannel::RemoteSessionID() const {
  std::lock_guard lk(mu_);
  return remote_;
}

void ControlChannel::SetRemoteSessionID(const SessionID& s) {
  std::lock_guard lk(mu_);
  remote_ = s;
}

void ControlChannel::SetRetransmit(bool on) {
  std::lock_guard lk(mu_);
  // The retransmission task may be asleep without a deadline; the wake-up makes it work out the
  // next due time. Messages whose time passed while this was off go out at once.
  retransmit_ = on;
  cv_.notify_all();
}

size_t ControlChannel::PendingMessages(uint8_t key) const {
  std::lock_guard lk(mu_);
  return keys_[key & 7].pending.size();
}

template <typename Ready>
Error ControlChannel::WaitLocked(std::unique_lock<std::mutex>& lk, const Wait& w, Ready ready) {
  // Declared before the guard below, so it still exists when the guard's destructor unregisters
  // the callback on whichever return is taken.
  std::function<bool()> stop;
  struct Unregister {
    std::function<bool()>& stop;
    ~Unregister() {
      if (stop) stop();
    }
  } unregister{stop};
  for (;;) {
    // Tested first, so messages already filed can still be taken after the reader has ended or a
    // deadline has passed.
    if (ready()) return {};
    if (w.closed && *w.closed) return errors::NetClosing;
    if (w.generation && *w.generation != generations_[w.key & 7]) return errors::NetClosing;
    if (ended_) return ended_;
    if (w.ctx && (*w.ctx)->Err()) return (*w.ctx)->Err();
    TimePoint until = kNoDeadline;
    // Read through the pointer in each round: a deadline moved during the wait counts from the
    // next wake-up.
    if (w.deadline && *w.deadline != kNoDeadline) {
      if (Now() >= *w.deadline) return errors::Timeout;
      until = *w.deadline;
    }
    if (w.ctx) {
      if (auto d = (*w.ctx)->Deadline(); d && (until == kNoDeadline || *d < until)) until = *d;
      // A cancellation without a deadline wakes the wait too.
      if (!stop) {
        std::weak_ptr<ControlChannel> self = weak_from_this();
        stop = AfterFunc(*w.ctx, [self] {
          if (auto s = self.lock()) {
            // Taking the lock keeps the notification from falling between the waiter's check of
            // the context and its sleep, where it would be lost.
            std::lock_guard l(s->mu_);
            s->cv_.notify_all();
          }
        });
      }
    }
    cv_.wait_until(lk, until);
  }
}

// With ten ids due, eight are taken and two stay for the next packet. The ids taken also enter
// recent_acks, which holds the last eight distinct ones for repeating.
std::vector<uint32_t> ControlChannel::TakeAcks(Key& k) {
  const size_t n = std::min(k.ack_pending.size(), kAcksPerPacket);
  std::vector<uint32_t> acks(k.ack_pending.begin(),
                             k.ack_pending.begin() + static_cast<ptrdiff_t>(n));
  k.ack_pending.erase(k.ack_pending.begin(), k.ack_pending.begin() + static_cast<ptrdiff_t>(n));
  for (uint32_t id : acks) {
    if (std::find(k.recent_acks.begin(), k.recent_acks.end(), id) != k.recent_acks.end()) continue;
    k.recent_acks.push_back(id);
    if (k.recent_acks.size() > kAcksPerPacket) k.recent_acks.pop_front();
  }
  return acks;
}

Error ControlChannel::Write(const ContextPtr& ctx, const ControlPacket& p) {
  uint32_t packet_id;
  {
    std::lock_guard lk(mu_);
    // One counter for all keys and for acknowledgements as well; the first packet gets 1. A
    // retransmission passes here too and so gets a new packet id under its old message id.
    packet_id = ++send_packet_id_;
  }
  auto bytes = Encode(p, crypt_.get(), packet_id, net_time_);
  if (!bytes.ok()) return bytes.error();
  return io_->WritePacket(ctx, *bytes);
}

Result<uint32_t> ControlChannel::SendWith(const ContextPtr& ctx, const Wait& w, Opcode op,
                                          ByteView payload, uint8_t key) {
  // Without a message id the peer could never acknowledge it, and it would hold a place in the
  // send window for good.
  if (!HasMessageID(op)) return Errorf("opcode %s cannot carry a reliable message", OpcodeName(op));
  key &= 7;
  ControlPacket p;
  {
    std::unique_lock lk(mu_);
    Key& k = keys_[key];
    if (Error e = WaitLocked(lk, w, [&] { return k.pending.size() < kSendWindow; })) return e;
    p.Opcode = op;
    p.KeyID = key;
    p.LocalSession = local_;
    p.AckIDs = TakeAcks(k);
    p.AckRemoteSession = remote_;
    p.MessageID = k.send_message++;
    p.Payload.assign(payload.begin(), payload.end());
    // Filed before the write, so that an acknowledgement arriving at once finds an entry to erase.
    // The entry owns a copy of the payload, since the caller's buffer may be gone by the time of a
    // retransmission.
    k.pending[p.MessageID] = Pending{p, Now() + kFirstTimeout, kFirstTimeout};
    cv_.notify_all();  // the reader's retransmission timer
  }
  if (Error e = Write(ctx, p)) return e;
  return p.MessageID;
}

Result<uint32_t> ControlChannel::Send(const ContextPtr& ctx, Opcode op, ByteView payload,
                                      uint8_t key) {
  return SendWith(ctx, Wait{&ctx}, op, payload, key);
}

Error ControlChannel::SendReset(const ContextPtr& ctx) {
  auto r = Send(ctx, Opcode::HardResetClientV2, {});
  return r.ok() ? Error() : r.error();
}

// Loops until nothing is due: ten ids go out as a packet of eight and one of two.
Error ControlChannel::SendAck(const ContextPtr& ctx, uint8_t key) {
  key &= 7;
  for (;;) {
    ControlPacket p;
    {
      std::lock_guard lk(mu_);
      Key& k = keys_[key];
      if (k.ack_pending.empty()) return {};
      p.Opcode = Opcode::AckV1;
      p.KeyID = key;
      p.LocalSession = local_;
      p.AckIDs = TakeAcks(k);
      p.AckRemoteSession = remote_;
    }
    if (Error e = Write(ctx, p)) return e;
  }
}

Error ControlChannel::ResendAcks(const ContextPtr& ctx, uint8_t key) {
  key &= 7;
  ControlPacket p;
  {
    std::lock_guard lk(mu_);
    Key& k = keys_[key];
    if (!k.live) return {};
    p.AckIDs = TakeAcks(k);
    // TakeAcks has just put the due ids in this list as well; AppendAck keeps them from appearing
    // twice.
    for (uint32_t id : k.recent_acks)
      if (p.AckIDs.size() < kAcksPerPacket) AppendAck(p.AckIDs, id);
    if (p.AckIDs.empty()) return {};
    p.Opcode = Opcode::AckV1;
    p.KeyID = key;
    p.LocalSession = local_;
    p.AckRemoteSession = remote_;
  }
  return Write(ctx, p);
}

Result<ControlPacket> ControlChannel::ReadWith(const Wait& w, uint8_t key) {
  key &= 7;
  std::unique_lock lk(mu_);
  Key& k = keys_[key];
  if (Error e = WaitLocked(lk, w, [&] { return !k.delivered.empty(); })) return e;
  // Taking the message frees its place in the queue and makes its acknowledgement due, but sends
  // nothing: the next packet on this key or a SendAck carries it.
  ControlPacket p = std::move(k.delivered.front());
  k.delivered.pop_front();
  // One that came ahead of a gap was acknowledged on arrival.
  if (!k.acked_ahead.erase(p.MessageID)) AppendAck(k.ack_pending, p.MessageID);
  return p;
}

Result<ControlPacket> ControlChannel::Read(const ContextPtr& ctx, uint8_t key) {
  return ReadWith(Wait{&ctx}, key);
}

Result<uint8_t> ControlChannel::WaitNewKey(const ContextPtr& ctx) {
  std::unique_lock lk(mu_);
  if (Error e = WaitLocked(lk, Wait{&ctx}, [&] { return !new_keys_.empty(); })) return e;
  uint8_t k = new_keys_.front();
  new_keys_.pop_front();
  return k;
}

bool ControlChannel::HasNewKey() const {
  std::lock_guard lk(mu_);
  return !new_keys_.empty();
}

// Called under mu_. The generation goes up before the state is replaced, so a ControlConn from an
// earlier use of this id fails with NetClosing instead of reading the new sequence.
void ControlChannel::StartKey(uint8_t key) {
  ++generations_[key];
  keys_[key] = Key{};
  keys_[key].live = true;
  std::erase(live_order_, key);
  live_order_.push_back(key);
  // The current key, the one before it (its data still opens) and one being negotiated.
  while (live_order_.size() > 3) {
    // With 0, 1 and 2 live, starting 3 retires 0: its streams end and its unacknowledged messages
    // are dropped.
    ++generations_[live_order_.front()];
    keys_[live_order_.front()] = Key{};
    live_order_.erase(live_order_.begin());
  }
  new_keys_.push_back(key);
  cv_.notify_all();
}

// Keys that need an acknowledgement at once are returned in acks_due, because SendAck takes mu_,
// which is held here.
void ControlChannel::Process(const ControlPacket& p, std::vector<uint8_t>& acks_due) {
  std::lock_guard lk(mu_);
  if (IsZero(remote_)) {
    if (p.LocalSession == local_ || IsZero(p.LocalSession)) return;  // a reflection of ours
    remote_ = p.LocalSession;
  } else if (p.LocalSession != remote_) {
    return;  // another session's
  }
  const uint8_t key = p.KeyID & 7;
  // A repeated soft reset finds the key live and is handled below as an ordinary repeat, so it
  // does not wipe a negotiation under way.
  if (p.Opcode == Opcode::SoftResetV1 && !keys_[key].live) StartKey(key);
  Key& k = keys_[key];
  if (!k.live) return;
  if (!p.AckIDs.empty() && p.AckRemoteSession == local_) {
    // Erasing an id that is not pending does nothing; a freed place lets a sender waiting on the
    // window go on.
    for (uint32_t id : p.AckIDs) k.pending.erase(id);
    cv_.notify_all();
  }
  if (!HasMessageID(p.Opcode)) return;
  const uint32_t id = p.MessageID;
  // With 5 expected: 4 is a repeat, 5 is delivered, 6 to 68 are stored, and 69 is dropped because
  // 69 - 5 reaches 64.
  if (id < k.recv_message) {
    AppendAck(k.ack_pending, id);  // a repeat: acknowledged again
  } else if (id - k.recv_message >= kRecvAhead) {
    return;  // too far ahead: the sender resends it once the gap is filled
  } else if (id > k.recv_message) {
    k.recv_pending.emplace(id, p);
    k.acked_ahead.insert(id);
    AppendAck(k.ack_pending, id);
  } else {
    if (k.delivered.size() >= kMaxDelivered) return;
    k.delivered.push_back(p);
    ++k.recv_message;
    // If 1 and 2 are stored when 0 arrives, all three are delivered in order and 3 is expected
    // next.
    for (auto it = k.recv_pending.find(k.recv_message); it != k.recv_pending.end();
         it = k.recv_pending.find(k.recv_message)) {
      k.delivered.push_back(std::move(it->second));
      k.recv_pending.erase(it);
      ++k.recv_message;
    }
    // Acknowledged once a reader takes it (ReadWith): acknowledging it now would let the
    // sender's window run ahead of a slow reader until the queue is full and messages drop.
    cv_.notify_all();
    return;
  }
  acks_due.push_back(key);
}

TimePoint ControlChannel::NextDue() const {
  TimePoint next = kNoDeadline;
  for (uint8_t key : live_order_)
    for (const auto& [id, pe] : keys_[key].pending)
      if (next == kNoDeadline || pe.due < next) next = pe.due;
  return next;
}

// With `all`, everything pending goes now and keeps its timeout; otherwise only messages past
// their time go, and their timeout doubles: 2, 4, 8, then 8 s again.
Error ControlChannel::Retransmit(const ContextPtr& ctx, bool all) {
  std::vector<ControlPacket> copies;
  {
    std::lock_guard lk(mu_);
    const TimePoint now = Now();
    for (uint8_t key : live_order_) {
      Key& k = keys_[key];
      const bool due = std::any_of(k.pending.begin(), k.pending.end(),
                                   [&](const auto& e) { return all || e.second.due <= now; });
      if (!due) continue;
      // The acknowledgements due, and the last ones sent again (one of them may have been lost).
      std::vector<uint32_t> acks = TakeAcks(k);
      for (uint32_t id : k.recent_acks)
        if (acks.size() < kAcksPerPacket) AppendAck(acks, id);
      for (auto& [id, pe] : k.pending) {
        if (!all && pe.due > now) continue;
        if (!all) pe.timeout = std::min(pe.timeout * 2, kMaxTimeout);
        pe.due = now + pe.timeout;
        // The stored packet keeps the acknowledgements of its first sending; the copy carries
        // current ones, and the server's session id, which may have been learnt since.
        ControlPacket c = pe.packet;
        c.AckIDs = acks;
        c.AckRemoteSession = remote_;
        copies.push_back(std::move(c));
      }
    }
  }
  for (const ControlPacket& c : copies)
    if (Error e = Write(ctx, c)) return e;
  return {};
}

Error ControlChannel::RetransmitPending(const ContextPtr& ctx) { return Retransmit(ctx, true); }

void ControlChannel::Run(const ContextPtr& ctx) {
  std::weak_ptr<ControlChannel> weak = weak_from_this();
  if (Error e = TryStartTask("openvpn retransmit", [weak, ctx] {
        if (auto self = weak.lock()) self->RetransmitLoop(ctx);
      })) {
    std::lock_guard lk(mu_);
    // Without the timer task the reader does not start; waiters get this error instead of sleeping
    // on.
    ended_ = e;
    cv_.notify_all();
    return;
  }
  for (;;) {
    auto packet = io_->ReadPacket(ctx);
    if (!packet.ok()) {
      std::lock_guard lk(mu_);
      ended_ = packet.error();
      cv_.notify_all();
      return;
    }
    auto d = DecodeControlPacket(crypt_.get(), packet->span());
    if (!d.ok()) continue;  // malformed or forged: changes nothing
    std::vector<uint8_t> acks_due;
    Process(d->Packet, acks_due);
    // A failed send is not reported: the peer will repeat the message, and the repeat is
    // acknowledged again.
    for (uint8_t key : acks_due) SendAck(ctx, key);
  }
}

void ControlChannel::RetransmitLoop(const ContextPtr& ctx) {
  std::unique_lock lk(mu_);
  while (!ended_) {
    const TimePoint due = retransmit_ ? NextDue() : kNoDeadline;
    if (due != kNoDeadline && Now() >= due) {
      // Retransmit takes mu_ itself. The state may change meanwhile, so the loop starts over with
      // ended_ and the due time.
      lk.unlock();
      Retransmit(ctx, false);
      lk.lock();
      continue;
    }
    // Woken by a new message, the switch, or the end of the reader.
    cv_.wait_until(lk, due);
  }
}

// The generation is taken here, so a stream for a renegotiated key must be created after its soft
// reset has been filed.
ControlConn::ControlConn(ControlChannelPtr channel, uint8_t key)
    : channel_(std::move(channel)), key_(key & 7), generation_(channel_->Generation(key_)) {}

ControlConn::~ControlConn() { Close(); }

net::IoResult ControlConn::Read(std::span<uint8_t> p) {
  {
    std::lock_guard lk(channel_->mu_);
    if (closed_) return {0, errors::NetClosing};
    // Leftover bytes of the last message go first; an empty span returns 0 without waiting.
    if (read_off_ < read_buf_.size() || p.empty()) {
      size_t n = std::min(p.size(), read_buf_.size() - read_off_);
      std::copy_n(read_buf_.begin() + static_cast<ptrdiff_t>(read_off_), n, p.begin());
      read_off_ += n;
      return {n, {}};
    }
  }
  for (;;) {
    auto m = channel_->ReadWith(
        ControlChannel::Wait{nullptr, &read_deadline_, &closed_, generation_, key_}, key_);
    if (!m.ok()) return {0, m.error()};
    TimePoint wd;
    {
      std::lock_guard lk(channel_->mu_);
      // Sending the acknowledgement is a write, so it runs under the write deadline even inside a
      // read.
      wd = write_deadline_;
    }
    auto [ctx, cancel] = ContextUntil(wd);
    Error e = channel_->SendAck(ctx, key_);
    cancel();
    if (e) return {0, e};
    // Acknowledged but not part of the stream, such as the soft reset that opens a key. An empty
    // payload is skipped too, since it would give a read of 0 bytes.
    if (m->Opcode != Opcode::ControlV1 || m->Payload.empty()) continue;
    const size_t n = std::min(p.size(), m->Payload.size());
    std::copy_n(m->Payload.begin(), n, p.begin());
    std::lock_guard lk(channel_->mu_);
    read_buf_ = std::move(m->Payload);
    read_off_ = n;
    return {n, {}};
  }
}

net::IoResult ControlConn::Write(std::span<const uint8_t> p) {
  // A lock apart from the channel's, which SendWith gives up while it waits for the window;
  // another write could otherwise slip its messages in between.
  std::lock_guard w(write_mu_);
  size_t done = 0;
  while (done < p.size()) {
    TimePoint wd;
    {
      std::lock_guard lk(channel_->mu_);
      if (closed_) return {done, errors::NetClosing};
      wd = write_deadline_;
    }
    // Checked here because SendWith tests for room in the window first and would send despite a
    // deadline already past.
    if (wd != kNoDeadline && Now() >= wd) return {done, errors::Timeout};
    // 3000 bytes go out as 1250, 1250 and 500. On an error the caller gets the count of bytes in
    // the messages sent before it.
    const size_t n = std::min(p.size() - done, ControlChannel::kMaxMessagePayload);
    auto [ctx, cancel] = ContextUntil(wd);
    auto r = channel_->SendWith(
        ctx, ControlChannel::Wait{nullptr, &write_deadline_, &closed_, generation_, key_},
        Opcode::ControlV1, p.subspan(done, n), key_);
    cancel();
    if (!r.ok()) return {done, r.error()};
    done += n;
  }
  return {done, {}};
}

Error ControlConn::Close() {
  std::lock_guard lk(channel_->mu_);
  // Sends nothing to the peer and may be repeated; the wake-up makes blocked reads and writes see
  // the flag.
  closed_ = true;
  channel_->cv_.notify_all();
  return {};
}

Error ControlConn::SetDeadline(TimePoint t) {
  std::lock_guard lk(channel_->mu_);
  read_deadline_ = write_deadline_ = t;
  // Waiters sleep until the old deadline, so they must be woken to take up the new one, above all
  // an earlier one.
  channel_->cv_.notify_all();
  return {};
}

Error ControlConn::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(channel_->mu_);
  read_deadline_ = t;
  channel_->cv_.notify_all();
  return {};
}

Error ControlConn::SetWriteDeadline(TimePoint t) {
  std::lock_guard lk(channel_->mu_);
  write_deadline_ = t;
  channel_->cv_.notify_all();
  return {};
}

}  // namespace torvane::transport::openvpn
