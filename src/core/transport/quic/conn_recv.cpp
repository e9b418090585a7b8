// Receiving: datagrams split into packets, protection removed (with 1-RTT key updates), packet
// numbers checked for duplicates, frames acted on with the checks of RFC 9000 (where each frame
// may appear, stream states, flow control, final sizes, limits), Retry and Version
// Negotiation, path changes and stateless resets.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/common/runtime/runtime.h"
#include "core/transport/quic/conn_impl.h"

namespace torvane::transport::quic::detail {

namespace {

// Unread datagrams held for the application: two receive batches' worth (a batch enters under
// one take of the lock, so the reader drains between batches, not within one).
constexpr size_t kMaxDatagramsIn = 256;
constexpr size_t kMaxPathResponses = 4;

bool SameAddr(const net::Addr& a, const net::Addr& b) { return a.AddrPort() == b.AddrPort(); }

}  // namespace

void ConnectionImpl::Receive(uint8_t* data, size_t len, const net::Addr& from, TimePoint now,
                             uint8_t ecn) {
  InDatagram d{data, len, from, ecn};
  if (ReceiveBatch(std::span<InDatagram>(&d, 1), now)) ep_->Schedule(shared_from_this());
}

// Before the lock: a datagram that is one 1-RTT packet of the current key phase is opened in
// place, so that decryption does not keep the stream readers and writers from the lock. Only
// the reading task calls this, and it alone changes what this reads (see open_unlocked_).
// Small datagrams (acknowledgements, a stateless reset whose token the header could overlap)
// take the ordinary path.
void ConnectionImpl::OpenUnlocked(InDatagram& d) {
  constexpr size_t kMinOpened = 128;
  uint8_t* p = d.data;
  if (d.len < kMinOpened || (p[0] & 0xc0) != 0x40) return;
  PacketKeys* keys = spaces_[kApp].read.get();
  if (keys == nullptr) return;
  const size_t pn_offset = 1 + kCidLen;
  uint64_t pn = 0;
  size_t pn_len = 0;
  if (!RemoveHeaderProtection(p, d.len, pn_offset, *keys, spaces_[kApp].received.Largest(), pn,
                              pn_len))
    return;
  if (((p[0] & 0x04) != 0) != read_phase_) {
    // Another key phase (a key update, a late packet of the previous keys): put the header
    // protection back and leave it to the ordinary path.
    ApplyHeaderProtection(p, pn_offset, pn_len, *keys);
    return;
  }
  const size_t header_len = pn_offset + pn_len;
  d.open = keys->Open(pn, ByteView(p, header_len), p + header_len, d.len - header_len)
               ? InDatagram::Open::kDone
               : InDatagram::Open::kFailed;
  d.pn = pn;
  d.pn_len = pn_len;
}

bool ConnectionImpl::ReceiveBatch(std::span<InDatagram> in, TimePoint now) {
  if (open_unlocked_)
    for (InDatagram& d : in) OpenUnlocked(d);
  std::unique_lock lk(mu_);
  for (InDatagram& d : in) {
    if (phase_ == Phase::Closed) break;
    opened_ = d.open == InDatagram::Open::kNo ? nullptr : &d;
    ReceiveLocked(d.data, d.len, d.from, now, d.ecn);
    opened_ = nullptr;
  }
  open_unlocked_ = handshake_confirmed_ && phase_ == Phase::Established && spaces_[kApp].read;
  bool ack = false;
  for (const Space& s : spaces_) ack |= s.ack_now;
  const bool send = dirty_ || ack || close_pending_;
  // The stream readers and writers this batch wakes run next on this worker, where the
  // connection's state is warm, when the reading task gives way (it waits for the socket or
  // takes its turn after a burst), instead of on another worker woken for them that would then
  // contend with this task for the connection's lock on every read.
  runtime::WaitsNext();
  RunDeferred(lk);
  return send;
}

void ConnectionImpl::ReceiveLocked(uint8_t* data, size_t len, const net::Addr& from, TimePoint now,
                                   uint8_t ecn) {
  datagram_ecn_ = ecn_ == Ecn::kOff ? 0 : ecn & 3;
  stats_.bytes_received += len;
  if (SameAddr(from, peer_addr_)) bytes_received_ += len;
  datagram_len_ = len;
  size_t off = 0;
  bool first = true;
  while (off < len && phase_ != Phase::Closed) {
    bool stop = false;
    const size_t used = ReceivePacket(data + off, len - off, first, from, now, stop);
    if (stop || used == 0) break;
    off += used;
    first = false;
  }
}

bool ConnectionImpl::StatelessResetLocked(ByteView datagram) const {
  if (datagram.size() < 21) return false;
  const uint8_t* tail = datagram.data() + datagram.size() - 16;
  for (const auto& [seq, c] : peer_cids_)
    if (c.reset_token && CRYPTO_memcmp(c.reset_token->data(), tail, 16) == 0) return true;
  return false;
}

bool ConnectionImpl::IsStatelessReset(ByteView datagram) {
  std::lock_guard lk(mu_);
  return StatelessResetLocked(datagram);
}

PacketKeys* ConnectionImpl::OneRttReadKeys(bool phase, uint64_t pn, bool& next) {
  next = false;
  if (phase == read_phase_) return spaces_[kApp].read.get();
  // The other phase: an older packet of the previous keys, or the peer's key update.
  if (app_read_prev_ && pn < read_phase_first_pn_) return app_read_prev_.get();
  next = true;
  return app_read_next_.get();
}

size_t ConnectionImpl::ReceivePacket(uint8_t* p, size_t len, bool first, const net::Addr& from,
                                     TimePoint now, bool& stop) {
  const ByteView datagram(p, len);
  Header h;
  if (!ParseHeader(datagram, kCidLen, h)) {
    stop = true;
    if (first && StatelessResetLocked(datagram)) {
      CloseLocked(ErrStatelessReset, false, 0, false, "");
      phase_ = Phase::Closed;
    }
    return 0;
  }
  if (phase_ == Phase::Draining) {
    stop = true;
    return 0;
  }
  if (phase_ == Phase::Closing) {
    // Answer with the close again, at most once per round trip.
    if (now - last_close_sent_ >= rtt_.SmoothedOrInitialRTT()) {
      close_pending_ = true;
      MarkDirty();
    }
    stop = true;
    return 0;
  }
  if (h.type == PacketType::VersionNegotiation) {
    if (setup_.client && first && !got_server_initial_ && !got_retry_) OnVersionNegotiation(h);
    stop = true;
    return 0;
  }
  if (h.type == PacketType::Retry) {
    if (setup_.client) OnRetry(h, datagram);
    stop = true;
    return 0;
  }
  if (h.type != PacketType::OneRTT && h.version != kVersion1) {
    stop = true;
    return 0;
  }
  // The packet must be for one of our IDs (a server also takes the client's first one).
  auto same = [&](const Bytes& cid) {
    return std::equal(cid.begin(), cid.end(), h.dcid.begin(), h.dcid.end());
  };
  bool ours = !setup_.client && same(setup_.client_dcid);
  for (auto it = local_cids_.begin(); !ours && it != local_cids_.end(); ++it)
    ours = same(it->second);
  if (!ours) {
    // A stateless reset carries a random connection ID: only its trailing token tells it.
    if (first && h.type == PacketType::OneRTT && StatelessResetLocked(datagram)) {
      CloseLocked(ErrStatelessReset, false, 0, false, "");
      phase_ = Phase::Closed;
    }
    stop = true;
    return 0;
  }

  SpaceId space = kApp;
  PacketKeys* keys = nullptr;
  switch (h.type) {
    case PacketType::Initial:
      space = kInitial;
      keys = spaces_[kInitial].read.get();
      break;
    case PacketType::Handshake:
      space = kHandshake;
      keys = spaces_[kHandshake].read.get();
      break;
    case PacketType::ZeroRTT:
      if (!setup_.client) keys = zero_rtt_read_.get();
      break;
    default: keys = spaces_[kApp].read.get(); break;
  }
  if (!keys) return h.packet_len;  // keys gone or not yet there: the peer sends again
  Space& s = spaces_[space];
  uint64_t pn = 0;
  size_t pn_len = 0;
  bool next_phase = false;
  // Opened before the lock with the keys of its phase (the current ones then; a key update
  // earlier in this batch made them the previous ones, which is what they are for it now).
  const bool opened = first && opened_ != nullptr && h.type == PacketType::OneRTT;
  if (opened) {
    pn = opened_->pn;
    pn_len = opened_->pn_len;
  } else {
    if (!RemoveHeaderProtection(p, h.packet_len, h.pn_offset, *keys, s.received.Largest(), pn,
                                pn_len)) {
      stop = true;
      return 0;
    }
    if (h.type == PacketType::OneRTT) {
      keys = OneRttReadKeys((p[0] & 0x04) != 0, pn, next_phase);
      if (!keys) return h.packet_len;
    }
  }
  const size_t header_len = h.pn_offset + pn_len;
  const size_t sealed_len = h.packet_len - header_len;
  if (opened ? opened_->open != InDatagram::Open::kDone
             : !keys->Open(pn, ByteView(p, header_len), p + header_len, sealed_len)) {
    if (++failed_opens_ > keys->IntegrityLimit()) {
      Fail(kAeadLimitReached, "too many packets failed authentication");
      stop = true;
      return 0;
    }
    if (first && h.type == PacketType::OneRTT && StatelessResetLocked(datagram)) {
      CloseLocked(ErrStatelessReset, false, 0, false, "");
      phase_ = Phase::Closed;
      stop = true;
      return 0;
    }
    return h.packet_len;
  }
  // Reserved header bits must be zero once protection is off.
  if ((h.type == PacketType::OneRTT ? (p[0] & 0x18) : (p[0] & 0x0c)) != 0) {
    Fail(kProtocolViolation, "reserved header bits set");
    stop = true;
    return 0;
  }
  if (s.received.Seen(pn)) return h.packet_len;
  if (next_phase) {
    // The peer moved to the next keys (or answered our update).
    app_read_prev_ = std::move(spaces_[kApp].read);
    spaces_[kApp].read = std::move(app_read_next_);
    app_read_next_ = spaces_[kApp].read->Next();
    read_phase_ = !read_phase_;
    read_phase_first_pn_ = pn;
    prev_read_discard_ = now + 3 * Pto(true);
    if (write_phase_ != read_phase_) {
      spaces_[kApp].write = spaces_[kApp].write->Next();
      write_phase_ = read_phase_;
      write_phase_first_pn_ = spaces_[kApp].next_pn;
      write_phase_acked_ = false;
      sealed_with_key_ = 0;
      ++key_updates_;
    }
  }
  if (h.type == PacketType::Initial && setup_.client && !got_server_initial_) {
    // The server's first Initial names the ID we send to from now on.
    got_server_initial_ = true;
    dcid_.assign(h.scid.begin(), h.scid.end());
    peer_cids_[0].cid = dcid_;
  }
  if (h.type == PacketType::Handshake && !setup_.client) {
    // A Handshake packet proves the client's address; the Initial keys are done.
    validated_ = true;
    DiscardSpace(kInitial);
  }
  bool eliciting = false, probing_only = true;
  if (ProcessFrames(space, h.type, ByteView(p + header_len, sealed_len - kAeadTagLen), now, from,
                    eliciting, probing_only)) {
    stop = true;
    return 0;
  }
  if (phase_ >= Phase::Closing) {
    stop = true;
    return 0;
  }
  if (spaces_[space].discarded) return h.packet_len;  // the frames ended this space
  s.received.Add(pn);
  if (pn == s.received.Largest()) s.largest_received_time = now;
  ++stats_.packets_received;
  if (datagram_ecn_ != 0) {
    // ECT(0) is counted first in the frame, then ECT(1), then CE (codepoints 2, 1, 3).
    ++s.ecn_received[datagram_ecn_ == 2 ? 0 : datagram_ecn_ == 1 ? 1 : 2];
    // A CE mark is acknowledged at once, so that the sender reacts within a round trip.
    if (datagram_ecn_ == 3 && eliciting) s.ack_now = true;
  }
  if (eliciting) {
    ++s.unacked_eliciting;
    // Handshake packets, every second packet and packets out of order are acknowledged at
    // once; others within max_ack_delay.
    if (space != kApp || s.unacked_eliciting >= 2 || pn != s.received.Largest())
      s.ack_now = true;
    else if (s.ack_deadline == TimePoint{})
      s.ack_deadline = now + milliseconds(25);
  }
  ack_eliciting_since_receive_ = false;
  ResetIdleTimer(now);
  if (h.type == PacketType::OneRTT) MaybeMigrate(from, pn, probing_only, now);
  return h.packet_len;
}

Error ConnectionImpl::ProcessFrames(SpaceId space, PacketType type, ByteView payload, TimePoint now,
                                    const net::Addr& from, bool& eliciting, bool& probing_only) {
  Reader r(payload);
  if (r.Empty()) {
    Fail(kProtocolViolation, "packet without frames");
    return close_err_;
  }
  Frame f;
  while (!r.Empty()) {
    if (!ParseFrame(r, f)) {
      Fail(kFrameEncodingError, "malformed frame");
      return close_err_;
    }
    using namespace frame;
    const uint64_t t = f.type;
    const bool handshake_allowed = t == kPadding || t == kPing || t == kAck || t == kAckEcn ||
                                   t == kCrypto || t == kConnectionClose;
    if ((space != kApp && !handshake_allowed) ||
        (type == PacketType::ZeroRTT &&
         (t == kAck || t == kAckEcn || t == kCrypto || t == kNewToken || t == kHandshakeDone ||
          t == kPathResponse || t == kRetireConnectionId))) {
      Fail(kProtocolViolation, "frame not allowed in this packet type", t);
      return close_err_;
    }
    if (AckEliciting(t)) eliciting = true;
    if (t != kPadding && t != kPathChallenge && t != kPathResponse && t != kNewConnectionId)
      probing_only = false;
    Error e;
    switch (t) {
      case kPadding:
      case kPing: break;
      case kAck:
      case kAckEcn: e = OnAck(space, f, now); break;
      case kCrypto: e = FeedCrypto(space, f.offset, f.data); break;
      case kResetStream: e = OnResetStream(f); break;
      case kStopSending: e = OnStopSending(f); break;
      case kNewToken:
        if (!setup_.client) {
          Fail(kProtocolViolation, "client sent NEW_TOKEN", t);
          return close_err_;
        }
        if (setup_.config.Tokens && !setup_.token_key.empty())
          setup_.config.Tokens->Put(setup_.token_key, Bytes(f.data.begin(), f.data.end()));
        break;
      case kStream: e = OnStream(f); break;
      case kMaxData:
        if (f.value > send_max_data_) {
          send_max_data_ = f.value;
          MarkDirty();
        }
        break;
      case kMaxStreamData: e = OnMaxStreamData(f); break;
      case kMaxStreamsBidi:
      case kMaxStreamsUni: {
        uint64_t& max = t == kMaxStreamsBidi ? peer_max_bidi_ : peer_max_uni_;
        if (f.value > max) {
          max = f.value;
          open_cv_.notify_all();
        }
        break;
      }
      case kDataBlocked:
      case kStreamDataBlocked:
      case kStreamsBlockedBidi:
      case kStreamsBlockedUni: break;
      case kNewConnectionId: e = OnNewConnectionId(f); break;
      case kRetireConnectionId: e = OnRetireConnectionId(f); break;
      case kPathChallenge:
        if (path_responses_.size() < kMaxPathResponses) {
          std::array<uint8_t, 8> d;
          std::memcpy(d.data(), f.data.data(), 8);
          path_responses_.emplace_back(from, d);
          MarkDirty();
        }
        break;
      case kPathResponse:
        if (path_challenge_ && std::equal(f.data.begin(), f.data.end(), path_challenge_->begin())) {
          path_challenge_.reset();
          challenge_deadline_ = TimePoint{};
          // The answer validates the path the challenge went out on, whichever path it came
          // back on (a client behind port hopping answers from its next address).
          if (SameAddr(challenge_addr_, peer_addr_)) validated_ = true;
          MarkDirty();
        }
        break;
      case kConnectionClose:
      case kConnectionCloseApp: OnPeerClose(f); return close_err_;
      case kHandshakeDone:
        if (!setup_.client) {
          Fail(kProtocolViolation, "client sent HANDSHAKE_DONE", t);
          return close_err_;
        }
        if (!handshake_confirmed_) OnHandshakeConfirmed();
        break;
      case kDatagram:
      case kDatagramLen:
        if (!setup_.config.EnableDatagrams || f.data.size() > setup_.config.MaxDatagramFrameSize) {
          Fail(kProtocolViolation, "unexpected DATAGRAM frame", t);
          return close_err_;
        }
        // A full queue drops the datagram: they are unreliable, and a reader that falls
        // behind must not make us hold more.
        if (datagrams_in_.size() < kMaxDatagramsIn) {
          datagrams_in_.emplace_back(f.data.begin(), f.data.end());
          datagram_in_cv_.notify_all();
        }
        break;
      default: break;
    }
    if (e) return e;
    if (phase_ >= Phase::Closing) return close_err_;
  }
  return Error();
}

Result<std::shared_ptr<StreamState>> ConnectionImpl::StreamForFrame(uint64_t id) {
  const bool bidi = (id & 2) == 0;
  const uint64_t index = id >> 2;
  if (IsLocalStream(id)) {
    if (index >= (bidi ? next_local_bidi_ : next_local_uni_)) {
      Fail(kStreamStateError, "frame for a stream we did not open");
      return close_err_;
    }
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  if (index >= (bidi ? max_remote_bidi_ : max_remote_uni_)) {
    Fail(kStreamLimitError, "peer opened too many streams");
    return close_err_;
  }
  uint64_t& next = bidi ? next_remote_bidi_ : next_remote_uni_;
  if (index < next) {
    // Opened before: here still, or done with. Streams the peer opened implicitly (below one
    // it used) are made when first named or accepted.
    auto it = streams_.find(id);
    if (it != streams_.end()) return it->second;
    if (index >= (bidi ? accept_next_bidi_ : accept_next_uni_)) return NewStream(id, false);
    return nullptr;
  }
  next = index + 1;
  accept_cv_[bidi ? 0 : 1].notify_all();
  return NewStream(id, false);
}

Error ConnectionImpl::OnStream(const Frame& f) {
  auto r = StreamForFrame(f.stream_id);
  if (!r.ok()) return r.error();
  const std::shared_ptr<StreamState>& s = *r;
  if (!s) return Error();
  if (!s->has_recv) {
    Fail(kStreamStateError, "STREAM frame on a send-only stream", frame::kStream);
    return close_err_;
  }
  const uint64_t end = f.offset + f.data.size();
  if ((s->final_size && (end > *s->final_size || (f.fin && end != *s->final_size))) ||
      (f.fin && end < s->recv_highest)) {
    Fail(kFinalSizeError, "data beyond the stream's final size", frame::kStream);
    return close_err_;
  }
  if (end > s->recv_max) {
    Fail(kFlowControlError, "stream data beyond the stream's limit", frame::kStream);
    return close_err_;
  }
  std::unique_lock rl(s->recv_mu, std::defer_lock);
  LockShort(rl);
  if (f.fin) s->final_size = end;
  if (end > s->recv_highest) {
    const uint64_t delta = end - s->recv_highest;
    recv_highest_total_ += delta;
    if (recv_highest_total_ > recv_max_data_) {
      rl.unlock();
      Fail(kFlowControlError, "stream data beyond the connection's limit", frame::kStream);
      return close_err_;
    }
    s->recv_highest = end;
    if (s->stop_code || s->peer_reset_code) {
      recv_consumed_ += delta;
      s->recv.Discard(end);
      rl.unlock();
      MaybeUpdateConnectionWindow(Now());
      rl.lock();
    }
  }
  if (s->stop_code || s->peer_reset_code) {
    rl.unlock();
    MaybeRemoveStream(s);
    return Error();
  }
  if (!s->recv.Push(f.offset, f.data)) {
    rl.unlock();
    Fail(kInternalError, "stream data in too many pieces", frame::kStream);
    return close_err_;
  }
  // A reader waits only for bytes at its offset or for the end.
  if (f.fin || s->recv.Readable() > 0) QueueWake(s, false);
  return Error();
}

Error ConnectionImpl::OnResetStream(const Frame& f) {
  auto r = StreamForFrame(f.stream_id);
  if (!r.ok()) return r.error();
  const std::shared_ptr<StreamState>& s = *r;
  if (!s) return Error();
  if (!s->has_recv) {
    Fail(kStreamStateError, "RESET_STREAM on a send-only stream", frame::kResetStream);
    return close_err_;
  }
  if (s->peer_reset_code) return Error();
  if (f.value < s->recv_highest || (s->final_size && *s->final_size != f.value)) {
    Fail(kFinalSizeError, "RESET_STREAM changes the final size", frame::kResetStream);
    return close_err_;
  }
  if (f.value > s->recv_max) {
    Fail(kFlowControlError, "RESET_STREAM beyond the stream's limit", frame::kResetStream);
    return close_err_;
  }
  recv_highest_total_ += f.value - s->recv_highest;
  if (recv_highest_total_ > recv_max_data_) {
    Fail(kFlowControlError, "RESET_STREAM beyond the connection's limit", frame::kResetStream);
    return close_err_;
  }
  s->recv_highest = f.value;
  {
    std::lock_guard rl(s->recv_mu);
    s->final_size = f.value;
    recv_consumed_ += f.value - s->recv.ReadOffset();
    s->recv.Discard(f.value);
    s->peer_reset_code = f.code;
  }
  MaybeUpdateConnectionWindow(Now());
  s->read_cv.notify_all();
  MaybeRemoveStream(s);
  return Error();
}

Error ConnectionImpl::OnStopSending(const Frame& f) {
  auto r = StreamForFrame(f.stream_id);
  if (!r.ok()) return r.error();
  const std::shared_ptr<StreamState>& s = *r;
  if (!s) return Error();
  if (!s->has_send) {
    Fail(kStreamStateError, "STOP_SENDING on a receive-only stream", frame::kStopSending);
    return close_err_;
  }
  if (!s->peer_stop_code) {
    s->peer_stop_code = f.code;
    ResetStreamLocked(*s, f.code);
  }
  return Error();
}

Error ConnectionImpl::OnMaxStreamData(const Frame& f) {
  auto r = StreamForFrame(f.stream_id);
  if (!r.ok()) return r.error();
  const std::shared_ptr<StreamState>& s = *r;
  if (!s) return Error();
  if (!s->has_send) {
    Fail(kStreamStateError, "MAX_STREAM_DATA on a receive-only stream", frame::kMaxStreamData);
    return close_err_;
  }
  if (f.value > s->send_max) {
    s->send_max = f.value;
    if (s->send.HasNew() || s->fin_queued) QueueStream(s);
  }
  return Error();
}

Error ConnectionImpl::OnNewConnectionId(const Frame& f) {
  if (dcid_.empty()) {
    Fail(kProtocolViolation, "NEW_CONNECTION_ID for a zero-length ID", frame::kNewConnectionId);
    return close_err_;
  }
  if (f.value < peer_retire_prior_to_) {
    QueueControl(ControlFrame{frame::kRetireConnectionId, f.value});
    return Error();
  }
  Bytes cid(f.data.begin(), f.data.end());
  auto it = peer_cids_.find(f.value);
  if (it != peer_cids_.end()) {
    if (it->second.cid != cid) {
      Fail(kProtocolViolation, "NEW_CONNECTION_ID changes a sequence number",
           frame::kNewConnectionId);
      return close_err_;
    }
  } else {
    peer_cids_[f.value] = PeerCid{std::move(cid), f.reset_token};
  }
  if (f.retire_prior_to > peer_retire_prior_to_) {
    peer_retire_prior_to_ = f.retire_prior_to;
    for (auto p = peer_cids_.begin(); p != peer_cids_.end() && p->first < f.retire_prior_to;) {
      QueueControl(ControlFrame{frame::kRetireConnectionId, p->first});
      p = peer_cids_.erase(p);
    }
    if (peer_cid_seq_ < f.retire_prior_to && !peer_cids_.empty()) {
      peer_cid_seq_ = peer_cids_.begin()->first;
      dcid_ = peer_cids_.begin()->second.cid;
    }
  }
  if (peer_cids_.size() > kActiveCids) {
    Fail(kConnectionIdLimitError, "too many connection IDs", frame::kNewConnectionId);
    return close_err_;
  }
  return Error();
}

Error ConnectionImpl::OnRetireConnectionId(const Frame& f) {
  if (f.value >= next_local_cid_seq_) {
    Fail(kProtocolViolation, "RETIRE_CONNECTION_ID for an ID never issued",
         frame::kRetireConnectionId);
    return close_err_;
  }
  auto it = local_cids_.find(f.value);
  if (it == local_cids_.end()) return Error();
  deferred_.push_back([ep = ep_, cid = it->second] { ep->RemoveCid(cid); });
  local_cids_.erase(it);
  IssueCids();
  return Error();
}

void ConnectionImpl::OnPeerClose(const Frame& f) {
  const std::string reason(f.data.begin(), f.data.end());
  Error e = f.type == frame::kConnectionCloseApp
                ? ApplicationError(f.code, reason, true)
                : TransportError(f.code, reason, true, f.frame_type);
  CloseLocked(std::move(e), false, 0, false, "");
}

void ConnectionImpl::OnRetry(const Header& h, ByteView datagram) {
  if (got_retry_ || got_server_initial_ || h.token.empty()) return;
  if (!RetryValid(datagram, h, original_dcid_)) return;
  if (Bytes(h.scid.begin(), h.scid.end()) == dcid_) return;
  got_retry_ = true;
  retry_scid_.assign(h.scid.begin(), h.scid.end());
  dcid_ = retry_scid_;
  peer_cids_[0].cid = dcid_;
  token_.assign(h.token.begin(), h.token.end());
  const InitialSecrets secrets = DeriveInitialSecrets(kVersion1, dcid_);
  Space& s = spaces_[kInitial];
  s.write = PacketKeys::FromSecret(InitialSuite(), secrets.client);
  s.read = PacketKeys::FromSecret(InitialSuite(), secrets.server);
  // Everything sent so far goes again, under the new keys and with the token.
  for (SpaceId id : {kInitial, kApp}) {
    for (SentPacket& p : spaces_[id].sent) {
      if (p.done) continue;
      if (p.in_flight) bytes_in_flight_ -= p.size;
      p.in_flight = false;
      OnLostPacket(id, p);
    }
    spaces_[id].sent.clear();
    spaces_[id].ack_eliciting_in_flight = 0;
    spaces_[id].loss_time = TimePoint{};
  }
  s.crypto_send.ResendAll();
  pto_count_ = 0;
  MarkDirty();
}

void ConnectionImpl::OnVersionNegotiation(const Header& h) {
  if (Bytes(h.dcid.begin(), h.dcid.end()) != scid_ ||
      Bytes(h.scid.begin(), h.scid.end()) != original_dcid_)
    return;
  Reader r(h.versions);
  uint32_t v;
  while (r.U32(v))
    if (v == kVersion1) return;  // a list with our own version is not an answer to us
  CloseLocked(ErrNoCompatibleVersion, false, 0, false, "");
  phase_ = Phase::Closed;
}

void ConnectionImpl::MaybeMigrate(const net::Addr& from, uint64_t pn, bool probing_only,
                                  TimePoint now) {
  if (SameAddr(from, peer_addr_) || probing_only || !handshake_confirmed_ ||
      pn != spaces_[kApp].received.Largest())
    return;
  // The peer moved (or a NAT rebound it): answer at the new address, which counts as
  // unvalidated (amplification limit) until it echoes our challenge, unless the peer proved
  // that address earlier on this connection.
  if (validated_) {
    last_validated_ = peer_addr_;
    const net::AddrPort old = peer_addr_.AddrPort();
    if (std::find(validated_addrs_.begin(), validated_addrs_.end(), old) ==
        validated_addrs_.end()) {
      validated_addrs_[validated_next_] = old;
      validated_next_ = (validated_next_ + 1) % validated_addrs_.size();
    }
  }
  const bool known = std::find(validated_addrs_.begin(), validated_addrs_.end(), from.AddrPort()) !=
                     validated_addrs_.end();
  peer_addr_ = from;
  validated_ = known;
  bytes_received_ = datagram_len_;  // this datagram came from there
  bytes_sent_ = 0;
  // A fresh ID toward the new path when the peer gave us one.
  for (auto it = peer_cids_.upper_bound(peer_cid_seq_); it != peer_cids_.end(); ++it) {
    QueueControl(ControlFrame{frame::kRetireConnectionId, peer_cid_seq_});
    peer_cids_.erase(peer_cid_seq_);
    peer_cid_seq_ = it->first;
    dcid_ = it->second.cid;
    break;
  }
  if (known) {
    path_challenge_.reset();
    challenge_deadline_ = TimePoint{};
    MarkDirty();
    return;
  }
  std::array<uint8_t, 8> challenge;
  tls::RandomBytes(challenge);
  path_challenge_ = challenge;
  challenge_addr_ = from;
  challenge_deadline_ = now + 3 * Pto(true);
  MarkDirty();
}

}  // namespace torvane::transport::quic::detail
