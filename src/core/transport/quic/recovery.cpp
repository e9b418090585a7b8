// Loss recovery (RFC 9002): sent packets per number space, acknowledgements with RTT samples,
// loss by packet and time threshold, the probe timeout with its backoff and anti-deadlock
// probes, persistent congestion, and the congestion controller's events in the order
// congestion/README.md gives. Only ack-eliciting packets are kept (ACK-only ones count for
// nothing), so a connection that only acknowledges keeps no records.
#include <algorithm>

#include "core/transport/quic/conn_impl.h"

namespace torvane::transport::quic::detail {

namespace {

constexpr uint64_t kPacketThreshold = 3;

std::deque<SentPacket>::iterator FindSent(std::deque<SentPacket>& sent, uint64_t pn) {
  return std::lower_bound(sent.begin(), sent.end(), pn,
                          [](const SentPacket& p, uint64_t n) { return p.pn < n; });
}

}  // namespace

void ConnectionImpl::OnPacketSent(SpaceId space, SentPacket p, TimePoint now) {
  Space& s = spaces_[space];
  ++stats_.packets_sent;
  last_packet_sent_ = now;
  p.ecn_marked = EcnMark() != 0;
  const int64_t prior = bytes_in_flight_;
  cc_->OnPacketSent(now, prior, static_cast<int64_t>(p.pn), p.size, p.ack_eliciting);
  if (!p.ack_eliciting) return;
  p.in_flight = true;
  bytes_in_flight_ += p.size;
  s.last_ack_eliciting_sent = now;
  ++s.ack_eliciting_in_flight;
  if (!ack_eliciting_since_receive_) {
    // The first ack-eliciting packet after a receipt restarts the idle timer.
    ack_eliciting_since_receive_ = true;
    ResetIdleTimer(now);
  }
  s.sent.push_back(std::move(p));
}

bool ConnectionImpl::PeerCompletedAddressValidation() const {
  // A server counts the client as validated; a client knows the server has its address once
  // a Handshake packet of it was acknowledged or the handshake is confirmed.
  return !setup_.client || handshake_confirmed_ || spaces_[kHandshake].largest_acked != kNoPacket;
}

Error ConnectionImpl::OnAck(SpaceId space, const Frame& f, TimePoint now) {
  Space& s = spaces_[space];
  const uint64_t largest = f.ranges.front().largest;
  if (largest >= s.next_pn) {
    Fail(kProtocolViolation, "ACK of a packet never sent", f.type);
    return close_err_;
  }
  std::vector<SentPacket*> newly;
  for (auto r = f.ranges.rbegin(); r != f.ranges.rend(); ++r) {
    for (auto it = FindSent(s.sent, r->smallest); it != s.sent.end() && it->pn <= r->largest; ++it)
      if (!it->done) newly.push_back(&*it);
  }
  if (s.largest_acked == kNoPacket || largest > s.largest_acked) s.largest_acked = largest;
  if (newly.empty()) return Error();
  const int64_t prior = bytes_in_flight_;
  SentPacket* top = newly.back();
  if (top->pn == largest) {
    // The largest acknowledged is new and ack-eliciting (only those are kept): an RTT sample.
    const Duration ack_delay =
        space == kApp ? microseconds(f.ack_delay << peer_params_.ack_delay_exponent) : Duration{};
    rtt_.UpdateRTT(now - top->time, ack_delay, handshake_confirmed_);
    cc_->MaybeExitSlowStart();
  }
  std::vector<congestion::AckedPacketInfo> acked;
  acked.reserve(newly.size());
  uint64_t marked = 0;
  for (SentPacket* p : newly) {
    if (p->ecn_marked) ++marked;
    p->done = true;
    bytes_in_flight_ -= p->size;
    --s.ack_eliciting_in_flight;
    if (!p->mtu_probe) acked.push_back({static_cast<int64_t>(p->pn), p->size, now});
    if (space == kApp && p->pn >= write_phase_first_pn_) write_phase_acked_ = true;
    OnAckedPacket(space, *p);
  }
  std::vector<congestion::LostPacketInfo> lost;
  DetectLost(space, now, lost);
  for (const auto& l : lost) cc_->OnCongestionEvent(l.packetNumber, l.bytesLost, prior);
  for (const auto& a : acked) cc_->OnPacketAcked(a.packetNumber, a.bytesAcked, prior, now);
  if (cc_ex_) cc_ex_->OnCongestionEventEx(prior, now, acked, lost);
  OnAckEcn(space, f, marked, top->pn, prior);
  while (!s.sent.empty() && s.sent.front().done) s.sent.pop_front();
  if (PeerCompletedAddressValidation()) pto_count_ = 0;
  MarkDirty();
  return Error();
}

void ConnectionImpl::OnAckedPacket(SpaceId space, SentPacket& p) {
  if (p.mtu_probe) {
    // The probe's size made it through: it is the path's size now.
    mtu_low_ = p.size;
    mtu_probe_size_ = 0;
    if (p.size > max_datagram_) {
      max_datagram_ = p.size;
      cc_->SetMaxDatagramSize(static_cast<int64_t>(max_datagram_));
    }
    mtu_next_probe_ = Now();
  }
  for (const SentFrame& f : p.frames) {
    switch (f.kind) {
      case SentFrame::kStream: {
        auto it = streams_.find(f.id);
        if (it == streams_.end()) break;
        const std::shared_ptr<StreamState> st = it->second;
        st->send.Acked(f.offset, f.len);
        if (f.fin) st->fin_acked_frame = true;
        if (st->fin_acked_frame && st->fin_sent && st->send.AllAcked()) st->fin_acked = true;
        if (st->send.Unacked() <= kStreamSendBuffer / 2 || st->fin_acked) QueueWake(st, true);
        MaybeRemoveStream(st);
        break;
      }
      case SentFrame::kCrypto: spaces_[space].crypto_send.Acked(f.offset, f.len); break;
      case SentFrame::kControl:
        if (f.control->type == frame::kResetStream) {
          auto it = streams_.find(f.control->a);
          if (it != streams_.end()) {
            const std::shared_ptr<StreamState> st = it->second;
            st->reset_acked = true;
            MaybeRemoveStream(st);
          }
        }
        break;
      case SentFrame::kAck: spaces_[space].received.ForgetBelow(f.offset); break;
      default: break;
    }
  }
}

void ConnectionImpl::Requeue(SpaceId space, const SentPacket& p) {
  for (const SentFrame& f : p.frames) {
    switch (f.kind) {
      case SentFrame::kStream: {
        auto it = streams_.find(f.id);
        if (it == streams_.end() || it->second->reset_code) break;
        const std::shared_ptr<StreamState> st = it->second;
        st->send.Lost(f.offset, f.len);
        if (f.fin && !st->fin_acked) st->fin_sent = false;
        QueueStream(st);
        break;
      }
      case SentFrame::kCrypto:
        spaces_[space].crypto_send.Lost(f.offset, f.len);
        MarkDirty();
        break;
      case SentFrame::kControl: {
        const ControlFrame& c = *f.control;
        bool again = false;
        switch (c.type) {
          case frame::kResetStream: {
            auto it = streams_.find(c.a);
            again = it != streams_.end() && !it->second->reset_acked;
            break;
          }
          case frame::kStopSending: again = streams_.count(c.a) > 0; break;
          case frame::kNewConnectionId: again = local_cids_.count(c.a) > 0; break;
          case frame::kRetireConnectionId:
          case frame::kNewToken: again = true; break;
          default: break;  // path probes and blocked signals are not resent
        }
        if (again) QueueControl(c);
        break;
      }
      case SentFrame::kMaxData:
        max_data_pending_ = true;
        MarkDirty();
        break;
      case SentFrame::kMaxStreamData: {
        auto it = streams_.find(f.id);
        if (it != streams_.end() && !it->second->max_data_pending) {
          it->second->max_data_pending = true;
          window_updates_.push_back(f.id);
          MarkDirty();
        }
        break;
      }
      case SentFrame::kMaxStreams:
        max_streams_pending_[f.id] = true;
        MarkDirty();
        break;
      case SentFrame::kHandshakeDone:
        handshake_done_pending_ = true;
        MarkDirty();
        break;
      default: break;  // ACK, PING and DATAGRAM are not resent
    }
  }
}

void ConnectionImpl::OnAckEcn(SpaceId space, const Frame& f, uint64_t marked, uint64_t largest_pn,
                              int64_t prior) {
  if (ecn_ == Ecn::kOff || ecn_ == Ecn::kFailed) return;
  Space& s = spaces_[space];
  if (f.type != frame::kAckEcn) {
    // Marked packets acknowledged without counts: the path or the peer clears the marks.
    if (marked > 0) ecn_ = Ecn::kFailed;
    return;
  }
  const auto& c = f.ecn;  // ECT(0), ECT(1), CE
  if (c[0] < s.ecn_peer[0] || c[1] < s.ecn_peer[1] || c[2] < s.ecn_peer[2] ||
      c[1] > s.ecn_peer[1] ||  // we never send ECT(1)
      (c[0] - s.ecn_peer[0]) + (c[2] - s.ecn_peer[2]) < marked) {
    ecn_ = Ecn::kFailed;
    return;
  }
  const bool ce = c[2] > s.ecn_peer[2];
  s.ecn_peer = c;
  if (marked > 0) ecn_ = Ecn::kCapable;
  // A rise of CE is a congestion event, as a loss of the largest packet acknowledged would be
  // (once per recovery period, as the controller counts it by packet number).
  if (ce) cc_->OnCongestionEvent(static_cast<int64_t>(largest_pn), 0, prior);
}

void ConnectionImpl::OnLostPacket(SpaceId space, SentPacket& p) {
  // Every marked packet of the test lost and none acknowledged: the marks may be what drops
  // them, so they stop.
  if (p.ecn_marked && ecn_ == Ecn::kTesting && ++ecn_test_lost_ >= 10) ecn_ = Ecn::kFailed;
  if (p.mtu_probe) {
    // A probe that did not arrive is not congestion: the path is smaller than it.
    mtu_high_ = std::min<size_t>(mtu_high_, p.size - 1);
    mtu_probe_size_ = 0;
    mtu_next_probe_ = Now();
  }
  Requeue(space, p);
}

void ConnectionImpl::DetectLost(SpaceId space, TimePoint now,
                                std::vector<congestion::LostPacketInfo>& lost) {
  Space& s = spaces_[space];
  s.loss_time = TimePoint{};
  if (s.largest_acked == kNoPacket) return;
  const Duration loss_delay = rtt_.LossDelay();
  const TimePoint lost_send_time = now - loss_delay;
  // Persistent congestion: ack-eliciting packets lost one after another over a long span.
  TimePoint run_first{}, run_last{};
  bool run_open = false, persistent = false;
  const Duration persistent_span =
      (rtt_.SmoothedRTT() + std::max(4 * rtt_.MeanDeviation(), congestion::RTTStats::kGranularity) +
       rtt_.MaxAckDelay()) *
      3;
  for (SentPacket& p : s.sent) {
    if (p.pn > s.largest_acked) break;
    if (p.done) {
      run_open = false;
      continue;
    }
    if (p.time <= lost_send_time || s.largest_acked >= p.pn + kPacketThreshold) {
      p.done = true;
      bytes_in_flight_ -= p.size;
      --s.ack_eliciting_in_flight;
      ++stats_.packets_lost;
      if (!p.mtu_probe) {
        lost.push_back({static_cast<int64_t>(p.pn), p.size});
        if (!run_open) {
          run_first = p.time;
          run_open = true;
        }
        run_last = p.time;
        if (rtt_.HasMeasurement() && run_last - run_first > persistent_span) persistent = true;
      }
      OnLostPacket(space, p);
    } else {
      const TimePoint t = p.time + loss_delay;
      if (s.loss_time == TimePoint{} || t < s.loss_time) s.loss_time = t;
    }
  }
  if (persistent) cc_->OnRetransmissionTimeout(true);
}

std::pair<TimePoint, int> ConnectionImpl::PtoTimeAndSpace() const {
  Duration d = rtt_.SmoothedOrInitialRTT() +
               std::max(4 * rtt_.MeanDeviation(), congestion::RTTStats::kGranularity);
  d *= (1 << std::min(pto_count_, 16));
  bool any = false;
  for (const Space& s : spaces_) any |= !s.discarded && s.ack_eliciting_in_flight > 0;
  if (!any) {
    // Nothing in flight and the server may still be waiting for our address: probe anyway.
    return {last_packet_sent_ + d, spaces_[kHandshake].write ? kHandshake : kInitial};
  }
  TimePoint best{};
  int best_space = kInitial;
  for (int i = kInitial; i <= kApp; ++i) {
    const Space& s = spaces_[i];
    if (s.discarded || s.ack_eliciting_in_flight == 0) continue;
    Duration di = d;
    if (i == kApp) {
      if (!handshake_confirmed_) break;
      di += rtt_.MaxAckDelay() * (1 << std::min(pto_count_, 16));
    }
    const TimePoint t = s.last_ack_eliciting_sent + di;
    if (best == TimePoint{} || t < best) {
      best = t;
      best_space = i;
    }
  }
  return {best, best_space};
}

TimePoint ConnectionImpl::LossTimer() const {
  TimePoint t{};
  for (const Space& s : spaces_)
    if (!s.discarded && s.loss_time != TimePoint{} && (t == TimePoint{} || s.loss_time < t))
      t = s.loss_time;
  if (t != TimePoint{}) return t;
  if (!validated_ && !setup_.client && AmplificationRoom() < 64)
    return TimePoint{};  // blocked by the amplification limit: the client must speak first
  bool any = false;
  for (const Space& s : spaces_) any |= !s.discarded && s.ack_eliciting_in_flight > 0;
  if (!any && PeerCompletedAddressValidation()) return TimePoint{};
  return PtoTimeAndSpace().first;
}

void ConnectionImpl::OnLossTimer(TimePoint now) {
  int loss_space = -1;
  TimePoint lt{};
  for (int i = kInitial; i <= kApp; ++i) {
    const Space& s = spaces_[i];
    if (!s.discarded && s.loss_time != TimePoint{} && (lt == TimePoint{} || s.loss_time < lt)) {
      lt = s.loss_time;
      loss_space = i;
    }
  }
  if (loss_space >= 0) {
    const int64_t prior = bytes_in_flight_;
    std::vector<congestion::LostPacketInfo> lost;
    DetectLost(static_cast<SpaceId>(loss_space), now, lost);
    for (const auto& l : lost) cc_->OnCongestionEvent(l.packetNumber, l.bytesLost, prior);
    if (cc_ex_ && !lost.empty()) cc_ex_->OnCongestionEventEx(prior, now, {}, lost);
    Space& s = spaces_[loss_space];
    while (!s.sent.empty() && s.sent.front().done) s.sent.pop_front();
    MarkDirty();
    return;
  }
  // Probe timeout: send ack-eliciting packets whatever the window, with the oldest data again.
  const auto [t, space] = PtoTimeAndSpace();
  (void)t;
  Space& s = spaces_[space];
  if (space != kApp) {
    s.crypto_send.ResendAll();
    s.probes = 1;
  } else {
    int n = 0;
    for (const SentPacket& p : s.sent) {
      if (p.done) continue;
      Requeue(kApp, p);
      if (++n == 2) break;
    }
    s.probes = 2;
  }
  // Before the handshake, the client's Initial and Handshake go together.
  if (setup_.client && !handshake_confirmed_ && space == kHandshake &&
      !spaces_[kInitial].discarded) {
    spaces_[kInitial].crypto_send.ResendAll();
    spaces_[kInitial].probes = 1;
  }
  ++pto_count_;
  MarkDirty();
}

void ConnectionImpl::DiscardSpace(SpaceId id) {
  Space& s = spaces_[id];
  if (s.discarded) return;
  for (const SentPacket& p : s.sent)
    if (!p.done) bytes_in_flight_ -= p.size;
  s.sent.clear();
  s.read.reset();
  s.write.reset();
  s.ack_eliciting_in_flight = 0;
  s.loss_time = TimePoint{};
  s.crypto_send.Drop();
  s.crypto_recv.Discard(s.crypto_recv.ReadOffset());
  s.crypto_msg.clear();
  s.unacked_eliciting = 0;
  s.ack_now = false;
  s.ack_deadline = TimePoint{};
  s.probes = 0;
  s.discarded = true;
  pto_count_ = 0;
}

}  // namespace torvane::transport::quic::detail
