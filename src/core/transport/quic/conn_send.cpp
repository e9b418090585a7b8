// Sending: datagrams of coalesced packets (Initial, Handshake, 0-RTT or 1-RTT), each built in
// place in a pooled buffer, padded where RFC 9000 asks (client Initials, server Initials that
// elicit), sealed and header-protected in place; frames chosen by priority (ACK, CRYPTO,
// control, flow-control credit, datagrams, streams round robin), within the congestion window,
// the pacer, the amplification limit and flow control. Also the close, path probes and path
// MTU probes.
#include <algorithm>
#include <array>
#include <cstring>

#include "core/transport/quic/conn_impl.h"

namespace torvane::transport::quic::detail {

namespace {

// The ACK ranges one frame carries.
constexpr size_t kAckRangesSent = 32;
// ACK delays are sent in units of 2^3 = 8 microseconds: BuildPacket shifts the measured delay
// right by this, and the peer scales it back up by the same exponent.
constexpr uint64_t kAckDelayExponent = 3;

// The frame is written to a scratch buffer first and copied only when it fits whole, so a false
// return leaves `out` as it was. Callers rely on this: they keep the frame queued and try it again
// in a later packet.
bool WriteControl(Writer& out, const ControlFrame& c) {
  uint8_t tmp[512];
  Writer w(tmp);
  w.Varint(c.type);
  switch (c.type) {
    case frame::kResetStream:
      w.Varint(c.a);
      w.Varint(c.b);
      w.Varint(c.c);
      break;
    case frame::kStopSending:
    case frame::kStreamDataBlocked:
      w.Varint(c.a);
      w.Varint(c.b);
      break;
    case frame::kNewConnectionId:
      w.Varint(c.a);
      w.Varint(c.b);
      // `data` holds the connection ID followed by its 16-byte reset token (see IssueCids), so the
      // length byte covers the ID alone: 24 bytes of data give a length of 8.
      w.U8(static_cast<uint8_t>(c.data.size() - 16));
      w.Append(c.data);
      break;
    case frame::kRetireConnectionId:
    case frame::kDataBlocked: w.Varint(c.a); break;
    case frame::kNewToken:
      w.Varint(c.data.size());
      w.Append(c.data);
      break;
    case frame::kPathChallenge:
    case frame::kPathResponse: w.Append(c.data); break;
    default: break;
  }
  if (!w.ok() || w.Len() > out.Left()) return false;
  return out.Append(ByteView(tmp, w.Len()));
}

}  // namespace

// Places `n` stream bytes at the writer's position. With no packet in `building_` they are copied;
// otherwise only pointers into the send buffer are recorded, and the gap they leave is filled when
// the packet is sealed. The caller must have checked that `n` bytes fit.
void ConnectionImpl::PutStreamBytes(const SendBuffer& send, uint64_t off, size_t n, Writer& w) {
  if (building_ == nullptr) {
    send.Read(off, n, w.Cursor());
  } else {
    // Counted from the start of the packet, header included; Finish later makes it relative to the
    // payload.
    size_t at = w.Len();
    send.Pieces(off, n, [&](const uint8_t* p, size_t k, const std::shared_ptr<uint8_t[]>& block) {
      Built& b = *building_;
      if (b.piece_count < Built::kMaxPieces) {
        b.pieces[b.piece_count++] = PayloadPiece{at, p, k};
        // Consecutive packets mostly read one block: it is held once.
        auto& held = unsealed_.blocks;
        // Only a deferred seal needs the block held: it reads the bytes after the lock is
        // released, when an acknowledgement could already have freed them from the send buffer.
        if (defer_seal_ && (held.empty() || held.back() != block)) held.push_back(block);
      } else {
        // The piece table is full, so the rest is copied into its place in the packet. The writer
        // has not moved yet, hence the distance from its current length.
        std::memcpy(w.Cursor() + (at - w.Len()), p, k);
      }
      at += k;
    });
  }
  // Both ways end here: the writer moves past the bytes whether they were copied or are still to
  // come.
  w.Skip(n);
}

// Until the peer's address is validated, at most three times the bytes received from it may be
// sent. With 1200 received and 2400 sent, 3600 - 2400 = 1200 remain. MaybeMigrate restarts both
// counters for a new address.
size_t ConnectionImpl::AmplificationRoom() const {
  if (validated_) return SIZE_MAX;
  const uint64_t allowed = 3 * bytes_received_;
  return allowed > bytes_sent_ ? static_cast<size_t>(allowed - bytes_sent_) : 0;
}

// Falls to 0 when the amplification limit is used up; BuildDatagram then builds nothing until more
// bytes arrive or the address is validated.
size_t ConnectionImpl::MaxPacketSize() const {
  return std::min(max_datagram_, AmplificationRoom());
}

void ConnectionImpl::QueueControl(ControlFrame f) {
  control_.push_back(std::move(f));
  MarkDirty();
}

// Tops up our connection IDs to the smaller of the peer's limit and our own. Runs again when the
// peer retires one, after that one was erased, so each retirement is answered with a replacement.
void ConnectionImpl::IssueCids() {
  const size_t want =
      static_cast<size_t>(std::min<uint64_t>(peer_params_.active_connection_id_limit, kActiveCids));
  while (local_cids_.size() < want) {
    // Sequence numbers only grow and are not reused: OnRetireConnectionId takes any number from
    // next_local_cid_seq_ up as one never issued.
    const uint64_t seq = next_local_cid_seq_++;
    Bytes cid(kCidLen);
    tls::RandomBytes(cid);
    local_cids_[seq] = cid;
    // Registration with the endpoint is left to RunDeferred. The closure holds the connection
    // weakly, so a queued registration does not keep it alive, and does nothing if it is gone by
    // then.
    deferred_.push_back([ep = ep_, cid, self = weak_from_this()] {
      if (auto c = self.lock()) ep->AddCid(cid, c);
    });
    const auto token = ep_->ResetToken(cid);
    Bytes data = cid;
    data.insert(data.end(), token.begin(), token.end());
    QueueControl(ControlFrame{frame::kNewConnectionId, seq, 0, 0, std::move(data)});
  }
}

// The congestion window is asked first, then the pacer. When only the pacer objects, the time it
// allows the next packet is left in pacing_at_; a time of zero or one already reached does not
// hold the packet back.
bool ConnectionImpl::CongestionAllows(TimePoint now) {
  if (!cc_->CanSend(bytes_in_flight_)) return false;
  if (!cc_->HasPacingBudget(now)) {
    const TimePoint t = cc_->TimeUntilSend(bytes_in_flight_);
    if (t != congestion::kZeroTime && t > now) {
      pacing_at_ = t;
      return false;
    }
  }
  return true;
}

// Tells whether a packet in this space would have something besides an ACK. It has to agree with
// what WriteAppFrames and WriteCrypto write: a source missing here would wait until something else
// caused a packet.
bool ConnectionImpl::HasDataToSend(SpaceId sp, bool zero_rtt) const {
  const Space& s = spaces_[sp];
  if (s.probes > 0) return true;
  if (!zero_rtt && (s.crypto_send.HasLost() || s.crypto_send.HasNew())) return true;
  if (sp != kApp) return false;
  if (!datagrams_out_.empty() || !send_queue_.empty()) return true;
  // Pending credit alone does not start a 0-RTT packet, though WriteAppFrames adds it to one sent
  // for streams or datagrams.
  if (zero_rtt) return false;
  return handshake_done_pending_ || !control_.empty() || max_data_pending_ ||
         !window_updates_.empty() || max_streams_pending_[0] || max_streams_pending_[1] ||
         keepalive_pending_ || (path_challenge_ && !challenge_sent_);
}

// Fills the packet with CRYPTO frames, lost ranges before new bytes, and records each one in
// `frames`. The bytes are copied here, unlike stream bytes, so the packet does not depend on the
// crypto buffer afterwards.
void ConnectionImpl::WriteCrypto(Space& s, Writer& w, SentFrames& frames) {
  while (w.Left() > 8) {
    uint64_t off, n;
    if (auto lost = s.crypto_send.NextLost(w.Left())) {
      off = lost->first;
      n = lost->second - lost->first;
    } else if (s.crypto_send.HasNew()) {
      off = s.crypto_send.SendOffset();
      n = s.crypto_send.WriteOffset() - off;
    } else {
      break;
    }
    // The header is sized for the untrimmed length. Trimming `n` below can only shorten its length
    // varint, so the frame still fits; a byte or so may stay unused.
    const size_t hdr = CryptoHeaderLen(off, static_cast<size_t>(n));
    if (hdr >= w.Left()) break;
    n = std::min<uint64_t>(n, w.Left() - hdr);
    WriteCryptoHeader(w, off, static_cast<size_t>(n));
    s.crypto_send.Read(off, static_cast<size_t>(n), w.Cursor());
    w.Skip(static_cast<size_t>(n));
    s.crypto_send.Sent(off, n);
    SentFrame f;
    f.kind = SentFrame::kCrypto;
    f.offset = off;
    f.len = n;
    frames.push_back(f);
  }
}

// One turn for each stream queued at the start: lost ranges, then new bytes, then perhaps the FIN.
// `rounds` is fixed beforehand, so streams put back during the loop do not extend it. Returns
// whether a STREAM frame was written.
bool ConnectionImpl::WriteStreamFrames(Writer& w, SentFrames& frames) {
  bool wrote = false;
  size_t rounds = send_queue_.size();
  while (rounds-- > 0 && w.Left() > 24 && !send_queue_.empty()) {
    std::shared_ptr<StreamState> s = std::move(send_queue_.front());
    send_queue_.pop_front();
    // Cleared as the stream leaves the queue, so that QueueStream below can put it back.
    s->queued = false;
    // A reset stream sends no more data, so its place in the queue is simply dropped.
    if (s->removed || s->reset_code) continue;
    // Lost bytes first: their credit was counted when they first went.
    while (w.Left() > 24) {
      auto lost = s->send.NextLost(w.Left());
      if (!lost) break;
      const uint64_t off = lost->first;
      uint64_t n = lost->second - off;
      const size_t hdr = StreamHeaderLen(s->id, off, static_cast<size_t>(n), true);
      if (hdr >= w.Left()) break;
      n = std::min<uint64_t>(n, w.Left() - hdr);
      WriteStreamHeader(w, s->id, off, static_cast<size_t>(n), false, true);
      PutStreamBytes(s->send, off, static_cast<size_t>(n), w);
      s->send.Sent(off, n);
      SentFrame f;
      f.kind = SentFrame::kStream;
      f.id = s->id;
      f.offset = off;
      f.len = n;
      frames.push_back(f);
      wrote = true;
    }
    // New bytes within both limits, and the FIN once everything went.
    const uint64_t off = s->send.SendOffset();
    // The smallest of three amounts decides. With 700 bytes sent, 1200 written and a stream limit
    // of 1000, 500 are available but credit allows 300; if the connection allows more than that, n
    // = 300.
    const uint64_t avail = s->send.WriteOffset() - off;
    const uint64_t stream_credit = s->send_max > off ? s->send_max - off : 0;
    const uint64_t conn_credit = send_max_data_ > sent_data_ ? send_max_data_ - sent_data_ : 0;
    uint64_t n = std::min({avail, stream_credit, conn_credit});
    const bool want_fin = s->fin_queued && !s->fin_sent;
    // New bytes wait while lost ranges remain. A frame without data is written only to carry the
    // FIN, and only when no unsent bytes are held back by credit.
    if ((n > 0 || (want_fin && avail == 0)) && !s->send.HasLost()) {
      const size_t hdr = StreamHeaderLen(s->id, off, static_cast<size_t>(n), true);
      if (hdr < w.Left()) {
        n = std::min<uint64_t>(n, w.Left() - hdr);
        // Decided after `n` was trimmed to the packet: the FIN goes only with the frame that
        // reaches the end of what was written.
        const bool fin = want_fin && off + n == s->send.WriteOffset();
        WriteStreamHeader(w, s->id, off, static_cast<size_t>(n), fin, true);
        PutStreamBytes(s->send, off, static_cast<size_t>(n), w);
        s->send.Sent(off, n);
        // Only first transmissions count against the connection's limit; the resent ranges above
        // leave this total alone.
        sent_data_ += n;
        if (fin) s->fin_sent = true;
        SentFrame f;
        f.kind = SentFrame::kStream;
        f.fin = fin;
        f.id = s->id;
        f.offset = off;
        f.len = n;
        frames.push_back(f);
        wrote = true;
      }
    }
    // Blocked by a limit: tell the peer once per limit; the stream waits for its credit.
    const uint64_t left = s->send.WriteOffset() - s->send.SendOffset();
    // blocked_at remembers the limit already reported, so the same limit is not reported twice.
    // The control queue was drained before the streams were reached, so the frame leaves in a
    // later packet.
    if (left > 0 && s->send_max <= s->send.SendOffset() && s->blocked_at != s->send_max) {
      s->blocked_at = s->send_max;
      QueueControl(ControlFrame{frame::kStreamDataBlocked, s->id, s->send_max});
    }
    if (left > 0 && sent_data_ >= send_max_data_) {
      if (data_blocked_at_ != send_max_data_) {
        data_blocked_at_ = send_max_data_;
        QueueControl(ControlFrame{frame::kDataBlocked, send_max_data_});
      }
      // Set aside rather than requeued, since another turn would send nothing. Drive queues these
      // streams again once MAX_DATA has raised the limit above sent_data_.
      blocked_on_connection_.push_back(s);
    }
    // A stream held only by its own limit is not put back; OnMaxStreamData queues it when credit
    // arrives. Requeueing it here would keep send_queue_ non-empty, and HasDataToSend true, with
    // nothing to write.
    const bool more =
        s->send.HasLost() ||
        (left > 0 && s->send_max > s->send.SendOffset() && sent_data_ < send_max_data_) ||
        (s->fin_queued && !s->fin_sent && left == 0);
    if (more) QueueStream(s);
  }
  return wrote;
}

// Writes the application space's frames in order of priority and returns whether any of them
// elicits an acknowledgement. A frame that does not fit keeps its queue entry or pending flag for
// a later packet. In 0-RTT, the control, path and CRYPTO parts are skipped.
bool ConnectionImpl::WriteAppFrames(Writer& w, SentFrames& frames, bool zero_rtt, TimePoint now) {
  bool el = false;
  auto note = [&](SentFrame::Kind k, uint64_t id = 0) {
    SentFrame f;
    f.kind = k;
    f.id = id;
    frames.push_back(f);
    el = true;
  };
  if (!zero_rtt) {
    if (handshake_done_pending_ && !setup_.client &&
        w.U8(static_cast<uint8_t>(frame::kHandshakeDone))) {
      handshake_done_pending_ = false;
      note(SentFrame::kHandshakeDone);
    }
    // The challenge is not recorded among the sent frames, so loss detection does not repeat it.
    // Drive does, by clearing challenge_sent_ when challenge_resend_ has passed.
    if (path_challenge_ && !challenge_sent_) {
      ControlFrame c{frame::kPathChallenge, 0, 0, 0,
                     Bytes(path_challenge_->begin(), path_challenge_->end())};
      if (WriteControl(w, c)) {
        challenge_sent_ = true;
        // Makes BuildDatagram pad the datagram, so that the probe also shows that the path carries
        // full-sized datagrams.
        path_frame_in_datagram_ = true;
        el = true;
      }
    }
    for (auto it = path_responses_.begin(); it != path_responses_.end();) {
      // A response belongs on the path its challenge came from; those for other addresses are left
      // for Drive, which sends each in its own datagram.
      if (it->first.AddrPort() != peer_addr_.AddrPort()) {
        ++it;
        continue;
      }
      ControlFrame c{frame::kPathResponse, 0, 0, 0, Bytes(it->second.begin(), it->second.end())};
      if (!WriteControl(w, c)) break;
      el = true;
      path_frame_in_datagram_ = true;
      it = path_responses_.erase(it);
    }
    while (!control_.empty()) {
      if (!WriteControl(w, control_.front())) break;
      SentFrame f;
      f.kind = SentFrame::kControl;
      // The frame moves into the sent record, which keeps its content after the queue entry is
      // popped.
      f.control = std::make_shared<const ControlFrame>(std::move(control_.front()));
      frames.push_back(std::move(f));
      control_.pop_front();
      el = true;
    }
  }
  if (max_data_pending_ && w.Varint(frame::kMaxData) && w.Varint(recv_max_data_)) {
    max_data_pending_ = false;
    note(SentFrame::kMaxData);
  }
  // More than 20 bytes left covers the largest frame, a one-byte type and two varints of up to 8
  // bytes each, so the writes below need no checks.
  while (!window_updates_.empty() && w.Left() > 20) {
    const uint64_t id = window_updates_.front();
    window_updates_.pop_front();
    auto it = streams_.find(id);
    // The stream may have gone, or its update may have been sent already, since its ID was queued.
    if (it == streams_.end() || !it->second->max_data_pending) continue;
    StreamState& s = *it->second;
    s.max_data_pending = false;
    // Once the final size is known or reading was stopped, the peer has no use for more credit on
    // this stream.
    if (s.final_size || s.stop_code) continue;
    w.Varint(frame::kMaxStreamData);
    w.Varint(id);
    w.Varint(s.recv_max);
    note(SentFrame::kMaxStreamData, id);
  }
  for (int uni = 0; uni < 2; ++uni) {
    if (!max_streams_pending_[uni] || w.Left() < 10) continue;
    max_streams_pending_[uni] = false;
    const uint64_t configured = static_cast<uint64_t>(std::clamp<int64_t>(
        uni ? setup_.config.MaxIncomingUniStreams : setup_.config.MaxIncomingStreams, 0,
        int64_t{1} << 60));
    uint64_t& max = uni ? max_remote_uni_ : max_remote_bidi_;
    // The limit is cumulative: streams closed so far plus the number allowed open at once. With
    // 100 configured and 7 closed, the peer may open 107 in total. The cap of 2^60 is the
    // protocol's largest stream count.
    const uint64_t want = std::min<uint64_t>(
        (uni ? closed_remote_uni_ : closed_remote_bidi_) + configured, uint64_t{1} << 60);
    // An advertised limit is not taken back, so a smaller result leaves `max` unchanged and the
    // old value is sent again.
    if (want > max) max = want;
    w.Varint(uni ? frame::kMaxStreamsUni : frame::kMaxStreamsBidi);
    w.Varint(max);
    note(SentFrame::kMaxStreams, static_cast<uint64_t>(uni));
  }
  if (!zero_rtt) WriteCrypto(spaces_[kApp], w, frames);
  if (!frames.empty() && frames.back().kind == SentFrame::kCrypto) el = true;
  while (!datagrams_out_.empty()) {
    const Bytes& d = datagrams_out_.front();
    // A datagram cannot be split over packets, so the front one waits for a packet with enough
    // room and the order is kept.
    if (1 + VarintLen(d.size()) + d.size() > w.Left()) break;
    w.Varint(frame::kDatagramLen);
    w.Varint(d.size());
    w.Append(d);
    datagrams_out_.pop_front();
    datagram_room_cv_.notify_all();
    note(SentFrame::kDatagram);
  }
  if (WriteStreamFrames(w, frames)) el = true;
  // A PING is needed only when nothing else here elicits an acknowledgement; any such frame keeps
  // the connection alive just as well.
  if (keepalive_pending_ && !el && w.U8(static_cast<uint8_t>(frame::kPing))) note(SentFrame::kPing);
  keepalive_pending_ = false;
  (void)now;
  return el;
}

// Builds into `slot` (in place: a packet's record is not moved about); false when there is
// nothing to send in this space.
bool ConnectionImpl::BuildPacket(SpaceId sp, uint8_t* base, size_t start, size_t room,
                                 TimePoint now, std::optional<Built>& slot) {
  Space& s = spaces_[sp];
  PacketType type = sp == kInitial     ? PacketType::Initial
                    : sp == kHandshake ? PacketType::Handshake
                                       : PacketType::OneRTT;
  PacketKeys* keys = s.write.get();
  bool zero_rtt = false;
  if (sp == kApp) {
    // A server uses its 1-RTT keys as soon as it has them, a client only once its handshake is
    // complete. Before that the client falls back to 0-RTT keys if there are any; otherwise this
    // space has nothing to send yet.
    if (keys && (handshake_complete_ || !setup_.client)) {
      type = PacketType::OneRTT;
    } else if (setup_.client && zero_rtt_write_) {
      keys = zero_rtt_write_.get();
      type = PacketType::ZeroRTT;
      zero_rtt = true;
    } else {
      return false;
    }
  }
  if (!keys || s.discarded) return false;
  // An ACK alone justifies a packet only when it is due, at once or by its deadline, and is not
  // held back by congestion control. 0-RTT packets cannot carry one.
  const bool ack = !zero_rtt && s.unacked_eliciting > 0 &&
                   (s.ack_now || (s.ack_deadline != TimePoint{} && now >= s.ack_deadline));
  // Probes go out even when the congestion window is full; otherwise a connection whose packets
  // were all lost could not find that out.
  const bool content = HasDataToSend(sp, zero_rtt) && (s.probes > 0 || CongestionAllows(now));
  if (!ack && !content) return false;
  if (room <= kAeadTagLen + 32) return false;

  Built& b = slot.emplace();
  b.space = sp;
  b.start = start;
  b.keys = keys;
  // Only read here. The number is taken at the end, once the packet is known to have content, so
  // an abandoned attempt leaves no gap.
  b.pn = s.next_pn;
  b.pn_len = PacketNumberLen(b.pn, s.largest_acked);
  uint8_t* out = base + start;
  // Room for the AEAD tag is kept out of the writer's reach, since sealing appends it after the
  // payload.
  Writer w(std::span<uint8_t>(out, room - kAeadTagLen));
  if (type == PacketType::OneRTT) {
    WriteShortHeader(w, dcid_, write_phase_, false, b.pn, b.pn_len, b.pn_offset);
  } else {
    b.long_header = true;
    const ByteView token =
        type == PacketType::Initial && setup_.client ? ByteView(token_) : ByteView();
    WriteLongHeader(w, type, kVersion1, dcid_, scid_, token, b.pn, b.pn_len, b.layout);
    b.pn_offset = b.layout.pn_offset;
  }
  if (!w.ok()) {
    slot.reset();
    return false;
  }
  b.header_len = w.Len();
  b.rec.pn = b.pn;
  b.rec.time = now;
  bool eliciting = false;
  // ACK first, also when it rides along with other frames.
  if (!zero_rtt && s.unacked_eliciting > 0 && (ack || content)) {
    const std::vector<AckRange> ranges = s.received.AckRanges(kAckRangesSent);
    // Microseconds since the largest packet arrived, cut to 0 if negative, in units of 8: 4000
    // microseconds are sent as 500. Initial and Handshake ACKs report no delay.
    const uint64_t delay =
        sp == kApp ? static_cast<uint64_t>(std::max<int64_t>(
                         0, std::chrono::duration_cast<microseconds>(now - s.largest_received_time)
                                .count())) >>
                         kAckDelayExponent
                   : 0;
    // Tried on a copy of the writer: if the ACK does not fit, `w` stays where it was, the next
    // frame overwrites the attempt, and the ACK state below remains due.
    Writer probe = w;
    const bool counts = s.ecn_received[0] || s.ecn_received[1] || s.ecn_received[2];
    if (!ranges.empty() &&
        WriteAck(probe, ranges, delay, kAckRangesSent, counts ? &s.ecn_received : nullptr)) {
      w = probe;
      SentFrame f;
      f.kind = SentFrame::kAck;
      f.offset = ranges.back().smallest;
      b.rec.frames.push_back(f);
      s.unacked_eliciting = 0;
      s.ack_now = false;
      s.ack_deadline = TimePoint{};
    }
  }
  if (content) {
    if (sp == kApp) {
      // The stream bytes stay where they are until Seal reads them: nothing changes the send
      // buffers between this packet's build and its seal (both under the lock, in one call).
      building_ = &b;
      eliciting = WriteAppFrames(w, b.rec.frames, zero_rtt, now);
      building_ = nullptr;
    } else {
      // An ACK may already be in the list, so only growth from here on shows that CRYPTO frames
      // were written.
      const size_t before = b.rec.frames.size();
      WriteCrypto(s, w, b.rec.frames);
      eliciting = b.rec.frames.size() > before;
    }
    // A probe has to draw an acknowledgement, so a PING stands in when there was nothing else to
    // send. The probe is counted as used only if the packet elicits.
    if (s.probes > 0 && !eliciting && w.U8(static_cast<uint8_t>(frame::kPing))) eliciting = true;
    if (s.probes > 0 && eliciting) --s.probes;
  }
  b.payload_len = w.Len() - b.header_len;
  if (b.payload_len == 0) {
    slot.reset();
    return false;
  }
  // The header sample needs four bytes from the packet number on.
  if (b.pn_len + b.payload_len < 4) {
    // A one-byte packet number with a one-byte PING gets 4 - 1 - 1 = 2 bytes of padding; zero
    // bytes are PADDING frames.
    const size_t pad = 4 - b.pn_len - b.payload_len;
    w.Zeros(pad);
    b.payload_len += pad;
  }
  ++s.next_pn;
  b.rec.ack_eliciting = eliciting;
  if (type == PacketType::OneRTT) ++sealed_with_key_;
  if (zero_rtt) zero_rtt_sent_ = true;
  return true;
}

// The part of sealing that touches connection state and so needs the lock. Padding comes first,
// because the long header's length and the recorded size include it. The record is moved into
// OnPacketSent, so `b.rec` must not be read afterwards.
void ConnectionImpl::Finish(uint8_t* pkt, Built& b, size_t pad, TimePoint now) {
  if (pad) {
    std::memset(pkt + b.header_len + b.payload_len, 0, pad);
    b.payload_len += pad;
  }
  if (b.long_header) FinishLongHeader(pkt, b.layout, b.payload_len);
  // PutStreamBytes measured from the packet's start; Seal takes offsets into the payload.
  for (size_t i = 0; i < b.piece_count; ++i) b.pieces[i].at -= b.header_len;
  b.rec.size = static_cast<uint32_t>(b.header_len + b.payload_len + kAeadTagLen);
  OnPacketSent(b.space, std::move(b.rec), now);
}

// Uses only the packet and what `b` points to, which lets Drive call it without the lock.
// Encryption comes first, because header protection takes its mask from a sample of the
// ciphertext.
void ConnectionImpl::Protect(uint8_t* pkt, Built& b) {
  b.keys->Seal(b.pn, ByteView(pkt, b.header_len), pkt + b.header_len, b.payload_len,
               std::span<const PayloadPiece>(b.pieces.data(), b.piece_count));
  ApplyHeaderProtection(pkt, b.pn_offset, b.pn_len, *b.keys);
}

void ConnectionImpl::Seal(uint8_t* base, Built& b, size_t pad, TimePoint now) {
  uint8_t* pkt = base + b.start;
  Finish(pkt, b, pad, now);
  Protect(pkt, b);
}

// Builds at most one packet per space into one datagram. A packet is sealed only when the next one
// exists or the loop ends, because padding goes into the last. False means nothing to send or too
// little room.
bool ConnectionImpl::BuildDatagram(TimePoint now, OutDatagram& d) {
  const size_t limit = MaxPacketSize();
  if (limit < 64) return false;
  d.buf = pool::Get(static_cast<int64_t>(std::max<size_t>(limit, kMinInitialDatagram)));
  uint8_t* base = d.buf.data();
  size_t len = 0;
  bool pad_to_min = false, sent_handshake = false;
  path_frame_in_datagram_ = false;
  // Two slots taken in turn: the packet being built and the one before it, sealed once the
  // next one is there (a long header's length is written then).
  std::array<std::optional<Built>, 2> slots;
  std::optional<Built>* pending = nullptr;
  for (SpaceId sp : {kInitial, kHandshake, kApp}) {
    if (limit - len <= kAeadTagLen + 32) break;
    std::optional<Built>& slot = pending == &slots[0] ? slots[1] : slots[0];
    if (!BuildPacket(sp, base, len, limit - len, now, slot)) continue;
    // Another packet follows, so this one takes no padding. Its slot is free again on the next
    // turn.
    if (pending) Seal(base, **pending, 0, now);
    // A client pads every datagram with an Initial; a server those whose Initial elicits.
    if (sp == kInitial && (setup_.client || slot->rec.ack_eliciting)) pad_to_min = true;
    if (sp == kHandshake) sent_handshake = true;
    len += slot->header_len + slot->payload_len + kAeadTagLen;
    pending = &slot;
  }
  if (!pending) return false;
  Built& last = **pending;
  if (path_frame_in_datagram_) pad_to_min = true;
  size_t pad = 0;
  // Padding is skipped when the limit, for instance the amplification limit, does not allow the
  // full size.
  if (pad_to_min && len < kMinInitialDatagram && limit >= kMinInitialDatagram)
    pad = kMinInitialDatagram - len;
  if (defer_seal_ && !last.long_header && last.keys == spaces_[kApp].write.get()) {
    // Recorded now, protected by Drive once the lock is let go; the blocks and keys it reads
    // are held until then.
    Finish(base + last.start, last, pad, now);
    auto& keys = unsealed_.keys;
    // The key update at the end of this function can replace the write keys while packets sealed
    // with the old ones still wait, so the pass holds each set of keys it used, once for a run of
    // packets.
    if (keys.empty() || keys.back() != spaces_[kApp].write) keys.push_back(spaces_[kApp].write);
    unsealed_.packets.push_back(std::move(last));
  } else {
    Seal(base, last, pad, now);
  }
  len += pad;
  d.len = len;
  d.to = peer_addr_;
  bytes_sent_ += len;
  stats_.bytes_sent += len;
  // A client is done with Initial keys once it sends a Handshake packet.
  if (setup_.client && sent_handshake) DiscardSpace(kInitial);
  // Checked after the packet is finished, so a new key phase starts with the next datagram.
  if (spaces_[kApp].write && KeyUpdateDue()) InitiateKeyUpdate();
  return true;
}

// Due at half the cipher's confidentiality limit, or earlier when KeyUpdateInterval is set; an
// interval of 0 leaves only the limit. The caller must have checked that write keys exist.
bool ConnectionImpl::KeyUpdateDue() const {
  const uint64_t every = setup_.config.KeyUpdateInterval;
  const uint64_t limit = spaces_[kApp].write->ConfidentialityLimit() / 2;
  return sealed_with_key_ >= (every ? std::min(every, limit) : limit);
}

bool ConnectionImpl::BuildProbeDatagram(TimePoint now, OutDatagram& d, size_t size) {
  // A 1-RTT packet of PING and padding, exactly `size` bytes.
  Space& s = spaces_[kApp];
  if (!s.write || size > mtu_high_) return false;
  d.buf = pool::Get(static_cast<int64_t>(size));
  Built b;
  b.space = kApp;
  b.keys = s.write.get();
  b.pn = s.next_pn;
  b.pn_len = PacketNumberLen(b.pn, s.largest_acked);
  Writer w(std::span<uint8_t>(d.buf.data(), size - kAeadTagLen));
  WriteShortHeader(w, dcid_, write_phase_, false, b.pn, b.pn_len, b.pn_offset);
  b.header_len = w.Len();
  w.U8(static_cast<uint8_t>(frame::kPing));
  // The writer ends a tag's length before `size`, so filling it makes header, payload and tag add
  // up to exactly `size`.
  w.Zeros(w.Left());
  b.payload_len = w.Len() - b.header_len;
  ++s.next_pn;
  ++sealed_with_key_;
  b.rec.pn = b.pn;
  b.rec.time = now;
  b.rec.ack_eliciting = true;
  // Marks the record as an MTU probe, so that its loss can be told apart from that of ordinary
  // packets.
  b.rec.mtu_probe = true;
  SentFrame f;
  f.kind = SentFrame::kPing;
  b.rec.frames.push_back(f);
  Seal(d.buf.data(), b, 0, now);
  d.len = size;
  d.to = peer_addr_;
  stats_.bytes_sent += size;
  return true;
}

// Puts a CONNECTION_CLOSE in each space that still has write keys, since the peer may not yet be
// able to read the later ones. These packets are not recorded as sent and so are not
// retransmitted; ReceivePacket asks for another close when the peer keeps sending. A length of 0
// means nothing could be built.
void ConnectionImpl::BuildCloseDatagram(OutDatagram& d) {
  d.buf = pool::Get(static_cast<int64_t>(std::max<size_t>(max_datagram_, kMinInitialDatagram)));
  uint8_t* base = d.buf.data();
  size_t len = 0;
  const size_t limit = std::min<size_t>(max_datagram_, std::max<size_t>(AmplificationRoom(), 0));
  bool initial = false;
  for (SpaceId sp : {kInitial, kHandshake, kApp}) {
    Space& s = spaces_[sp];
    PacketKeys* keys = s.write.get();
    PacketType type = sp == kInitial     ? PacketType::Initial
                      : sp == kHandshake ? PacketType::Handshake
                                         : PacketType::OneRTT;
    // A client without a completed handshake does not send 1-RTT packets, not even to close.
    if (sp == kApp && setup_.client && !handshake_complete_) keys = nullptr;
    if (!keys || s.discarded) continue;
    if (limit < len + 64) break;
    Built b;
    b.space = sp;
    b.start = len;
    b.keys = keys;
    b.pn = s.next_pn++;
    b.pn_len = PacketNumberLen(b.pn, s.largest_acked);
    Writer w(std::span<uint8_t>(base + len, limit - len - kAeadTagLen));
    if (type == PacketType::OneRTT) {
      WriteShortHeader(w, dcid_, write_phase_, false, b.pn, b.pn_len, b.pn_offset);
    } else {
      b.long_header = true;
      WriteLongHeader(w, type, kVersion1, dcid_, scid_,
                      type == PacketType::Initial && setup_.client ? ByteView(token_) : ByteView(),
                      b.pn, b.pn_len, b.layout);
      b.pn_offset = b.layout.pn_offset;
    }
    b.header_len = w.Len();
    // An application's close is not shown before the handshake keys protect it.
    if (close_app_ && sp != kApp)
      WriteConnectionClose(w, false, kApplicationError, 0, {});
    else
      WriteConnectionClose(w, close_app_, close_code_, close_frame_type_,
                           ByteView(reinterpret_cast<const uint8_t*>(close_reason_.data()),
                                    std::min<size_t>(close_reason_.size(), 256)));
    // Packets finished before this one still go: `len` has not moved past them yet.
    if (!w.ok()) break;
    b.payload_len = w.Len() - b.header_len;
    if (b.pn_len + b.payload_len < 4) {
      w.Zeros(4 - b.pn_len - b.payload_len);
      b.payload_len = w.Len() - b.header_len;
    }
    uint8_t* pkt = base + len;
    if (sp == kInitial) initial = true;
    size_t pad = 0;
    if (sp == kApp || (sp == kHandshake && (spaces_[kApp].write == nullptr ||
                                            (setup_.client && !handshake_complete_)))) {
      if (initial && setup_.client && len + b.header_len + b.payload_len + kAeadTagLen < 1200 &&
          limit >= 1200)
        pad = 1200 - (len + b.header_len + b.payload_len + kAeadTagLen);
    }
    if (pad) {
      std::memset(pkt + b.header_len + b.payload_len, 0, pad);
      b.payload_len += pad;
    }
    if (b.long_header) FinishLongHeader(pkt, b.layout, b.payload_len);
    keys->Seal(b.pn, ByteView(pkt, b.header_len), pkt + b.header_len, b.payload_len);
    ApplyHeaderProtection(pkt, b.pn_offset, b.pn_len, *keys);
    len += b.header_len + b.payload_len + kAeadTagLen;
  }
  d.len = len;
  d.to = peer_addr_;
}

// One sending pass: timers, then either the close or an MTU probe, the ordinary datagrams and path
// responses, all appended to `out`. Returns true when the pass stopped at max_datagrams, so the
// caller should drive again.
bool ConnectionImpl::Drive(TimePoint now, std::vector<OutDatagram>& out, size_t max_datagrams) {
  std::unique_lock lk(mu_);
  RunTimers(now);
  bool more = false;
  const size_t first_out = out.size();
  if (phase_ >= Phase::Closing) {
    // Only the Closing phase sends a close; a draining connection stays silent and just drops the
    // request.
    if (close_pending_ && phase_ == Phase::Closing) {
      OutDatagram d;
      BuildCloseDatagram(d);
      if (d.len > 0) out.push_back(std::move(d));
      last_close_sent_ = now;
    }
    close_pending_ = false;
  } else {
    if (!blocked_on_connection_.empty() && sent_data_ < send_max_data_) {
      for (auto& s : blocked_on_connection_) QueueStream(s);
      blocked_on_connection_.clear();
    }
    if (handshake_confirmed_ && mtu_probe_size_ == 0 && mtu_next_probe_ != TimePoint{} &&
        now >= mtu_next_probe_) {
      mtu_next_probe_ = TimePoint{};
      // A binary search for the path MTU with one probe outstanding at a time. Between 1200 and
      // 1452 the next probe is (1200 + 1452 + 1) / 2 = 1326 bytes; the search ends when the bounds
      // are less than 16 apart.
      if (mtu_high_ >= mtu_low_ + 16) {
        const size_t size = (mtu_low_ + mtu_high_ + 1) / 2;
        OutDatagram d;
        if (BuildProbeDatagram(now, d, size)) {
          mtu_probe_size_ = size;
          out.push_back(std::move(d));
        }
      }
    }
    if (path_challenge_ && challenge_sent_ && now >= challenge_resend_) {
      challenge_sent_ = false;  // again, until the path answers or the deadline passes
    }
    if (path_challenge_ && !challenge_sent_) challenge_resend_ = now + Pto(true);
    // Deferral covers only this loop; the MTU probe above and the path responses below are sealed
    // at once.
    defer_seal_ = true;
    while (out.size() < max_datagrams) {
      OutDatagram d;
      const size_t waiting = unsealed_.packets.size();
      if (!BuildDatagram(now, d)) break;
      // Not every datagram leaves a packet to protect later, so a grown list is the sign. The
      // index is that of the entry pushed next, and `out` must keep its order until Protect has
      // run.
      if (unsealed_.packets.size() > waiting) unsealed_.packets.back().out_index = out.size();
      out.push_back(std::move(d));
    }
    defer_seal_ = false;
    more = out.size() >= max_datagrams;
    // Responses to a probe from another address go there, in a datagram of their own.
    for (auto it = path_responses_.begin(); it != path_responses_.end() && spaces_[kApp].write;) {
      OutDatagram d;
      d.buf = pool::Get(kMinInitialDatagram);
      Built b;
      Space& s = spaces_[kApp];
      b.space = kApp;
      b.keys = s.write.get();
      b.pn = s.next_pn++;
      b.pn_len = PacketNumberLen(b.pn, s.largest_acked);
      Writer w(std::span<uint8_t>(d.buf.data(), kMinInitialDatagram - kAeadTagLen));
      WriteShortHeader(w, dcid_, write_phase_, false, b.pn, b.pn_len, b.pn_offset);
      b.header_len = w.Len();
      WriteControl(w, ControlFrame{frame::kPathResponse, 0, 0, 0,
                                   Bytes(it->second.begin(), it->second.end())});
      // Zeros fill the datagram to its full size, as for path frames sent to the current address.
      w.Zeros(w.Left());
      b.payload_len = w.Len() - b.header_len;
      b.rec.pn = b.pn;
      b.rec.time = now;
      b.rec.ack_eliciting = true;
      Seal(d.buf.data(), b, 0, now);
      d.len = kMinInitialDatagram;
      d.to = it->first;
      out.push_back(std::move(d));
      it = path_responses_.erase(it);
    }
  }
  // Every datagram of this pass goes with the codepoint its packets were recorded with.
  const uint8_t mark = EcnMark();
  // Entries the caller already had in `out` are left alone.
  for (size_t k = first_out; k < out.size(); ++k) out[k].ecn = mark;
  dirty_ = more;
  // Taken out first: what RunDeferred runs may send (and so drive) from this task.
  Unsealed unsealed;
  std::swap(unsealed, unsealed_);
  RunDeferred(lk);
  if (!unsealed.packets.empty()) {
    // The protection of this pass's 1-RTT packets, off the lock: the stream writers and the
    // reader (acknowledgements) go on meanwhile.
    lk.unlock();
    for (Built& b : unsealed.packets) Protect(out[b.out_index].buf.data() + b.start, b);
  }
  // The packets go first: they hold bare pointers into the blocks and keys that the other two
  // lists keep alive.
  unsealed.packets.clear();
  unsealed.blocks.clear();
  unsealed.keys.clear();
  std::swap(unsealed, unsealed_);  // its room serves the next pass
  return more;
}

}  // namespace torvane::transport::quic::detail
