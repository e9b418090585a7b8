// The connection's life: its setup, the TLS handshake over CRYPTO, transport parameters, the
// operations of Connection, timers and closing. Receiving is conn_recv.cpp, sending
// conn_send.cpp, loss recovery recovery.cpp, streams stream.cpp.
#include <algorithm>

#include "core/component/tls/constants.h"
#include "core/log/log.h"
#include "core/transport/quic/conn_impl.h"
#include "core/transport/quic/new_reno.h"
#include "core/transport/quic/stream_handle.h"

namespace torvane::transport::quic::detail {

namespace {

// The most CRYPTO bytes held ahead of the handshake's reading at one level.
constexpr uint64_t kMaxCryptoAhead = 64 * 1024;
// Bounds the 24-bit length field of a message, which could otherwise claim up to 16 MB. FeedCrypto
// checks it as soon as the header is there, before it collects the body.
constexpr size_t kMaxHandshakeMessage = 64 * 1024;
// SendDatagram waits for room once this many datagrams are queued, so a fast sender blocks instead
// of growing the queue without bound.
constexpr size_t kMaxDatagramQueue = 256;

// Early and Application both land in kApp, because 0-RTT and 1-RTT packets share one packet number
// space.
SpaceId SpaceOf(tls::Level l) {
  switch (l) {
    case tls::Level::Initial: return kInitial;
    case tls::Level::Handshake: return kHandshake;
    default: return kApp;
  }
}

Bytes RandomCid(size_t n = kCidLen) {
  Bytes b(n);
  tls::RandomBytes(b);
  return b;
}

// The space a handshake message may arrive in.
bool MessageInSpace(uint8_t type, SpaceId space) {
  using T = tls::HandshakeType;
  // A type that is not listed falls to the default and fits no space. FeedCrypto then closes the
  // connection before TLS sees the message.
  switch (static_cast<T>(type)) {
    case T::ClientHello:
    case T::ServerHello: return space == kInitial;
    case T::EncryptedExtensions:
    case T::Certificate:
    case T::CertificateRequest:
    case T::CertificateVerify:
    case T::CompressedCertificate:
    case T::Finished: return space == kHandshake;
    case T::NewSessionTicket: return space == kApp;
    default: return false;
  }
}

// Whether the server's parameters now are at least those it gave with a ticket (0-RTT may only
// rely on limits that still hold).
bool ZeroRttCompatible(ByteView remembered, const TransportParameters& now) {
  // The flag says that a server wrote these parameters. If the remembered ones do not decode, the
  // result is false and 0-RTT is refused, while the handshake itself can still go on.
  auto old = TransportParameters::Decode(remembered, true);
  return old && now.initial_max_data >= old->initial_max_data &&
         now.initial_max_stream_data_bidi_local >= old->initial_max_stream_data_bidi_local &&
         now.initial_max_stream_data_bidi_remote >= old->initial_max_stream_data_bidi_remote &&
         now.initial_max_stream_data_uni >= old->initial_max_stream_data_uni &&
         now.initial_max_streams_bidi >= old->initial_max_streams_bidi &&
         now.initial_max_streams_uni >= old->initial_max_streams_uni &&
         now.active_connection_id_limit >= old->active_connection_id_limit &&
         now.max_datagram_frame_size >= old->max_datagram_frame_size;
}

}  // namespace

// Prepares everything that needs no TLS: sizes, limits, connection IDs and the Initial keys. The
// TLS handshake is created in Start, which encodes the limits set here into the transport
// parameters.
ConnectionImpl::ConnectionImpl(std::shared_ptr<EndpointLink> ep, Setup setup)
    : ep_(std::move(ep)), setup_(std::move(setup)) {
  auto [ctx, cancel] = WithCancelCause(Background());
  ctx_ = std::move(ctx);
  cancel_ctx_ = std::move(cancel);
  const Config& c = setup_.config;
  // QUIC needs a path that carries 1200-byte datagrams, so a smaller configured size is raised to
  // that. The upper bound for path MTU probing is not allowed below the starting size: 1400 with a
  // maximum of 1300 gives 1400 for both, and no probing.
  max_datagram_ = std::max<size_t>(1200, c.InitialPacketSize);
  mtu_low_ = max_datagram_;
  mtu_high_ = std::max<size_t>(max_datagram_, c.MaxPacketSize);
  cc_ = std::make_unique<NewReno>(static_cast<int64_t>(max_datagram_));
  if (!setup_.config.DisableECN) ecn_ = Ecn::kTesting;
  cc_->SetRTTStatsProvider(&rtt_);
  peer_addr_ = setup_.remote;
  scid_ = RandomCid();
  // Our first ID has sequence number 0, as the peer's first one has in peer_cids_ below.
  local_cids_[0] = scid_;
  idle_timeout_ = c.MaxIdleTimeout;
  recv_window_ = c.InitialConnectionReceiveWindow;
  recv_max_data_ = recv_window_;
  // A stream ID has 62 bits, two of which give the type, so a count cannot pass 2^60. A negative
  // setting becomes 0, which lets the peer open none.
  max_remote_bidi_ =
      static_cast<uint64_t>(std::clamp<int64_t>(c.MaxIncomingStreams, 0, int64_t{1} << 60));
  max_remote_uni_ =
      static_cast<uint64_t>(std::clamp<int64_t>(c.MaxIncomingUniStreams, 0, int64_t{1} << 60));
  InitialSecrets secrets;
  if (setup_.client) {
    // The client makes up the server's first ID. Both ends derive the Initial keys from it, and
    // original_dcid_ keeps it so that the server's transport parameters can be checked against it
    // later.
    dcid_ = RandomCid();
    original_dcid_ = dcid_;
    // The limit on bytes sent to an unproven address binds only servers, so a client starts out
    // validated.
    validated_ = true;
    if (c.Tokens && !setup_.token_key.empty()) {
      if (auto t = c.Tokens->Pop(setup_.token_key)) token_ = std::move(*t);
    }
    secrets = DeriveInitialSecrets(kVersion1, dcid_);
    // Each side writes with its own secret and reads with the other's. The server branch below has
    // the two swapped.
    spaces_[kInitial].write = PacketKeys::FromSecret(InitialSuite(), secrets.client);
    spaces_[kInitial].read = PacketKeys::FromSecret(InitialSuite(), secrets.server);
  } else {
    dcid_ = setup_.client_scid;
    original_dcid_ = setup_.original_dcid;
    retry_scid_ = setup_.retry_scid;
    validated_ = setup_.validated;
    // The keys come from the ID the client's packet was addressed to. original_dcid_ is held
    // separately, because after a Retry the two differ and the transport parameters must carry the
    // earlier one.
    secrets = DeriveInitialSecrets(kVersion1, setup_.client_dcid);
    spaces_[kInitial].write = PacketKeys::FromSecret(InitialSuite(), secrets.server);
    spaces_[kInitial].read = PacketKeys::FromSecret(InitialSuite(), secrets.client);
  }
  peer_cids_[0] = PeerCid{dcid_, std::nullopt};
  stats_.max_datagram_size = max_datagram_;
}

ConnectionImpl::~ConnectionImpl() = default;

// Runs what was queued under the lock, with the lock released. Enter with lk held; it is held
// again on return. True means that it was let go in between, so the caller must check its
// conditions again. The loop picks up work queued meanwhile.
bool ConnectionImpl::RunDeferred(std::unique_lock<std::mutex>& lk) {
  if (!HasDeferred()) return false;
  std::vector<std::function<void()>> d;
  std::vector<std::pair<std::shared_ptr<StreamState>, bool>> wake;
  while (HasDeferred()) {
    // The queues are taken and the flags cleared while still locked, so whatever is queued during
    // the callbacks belongs to the next round and is not lost.
    d.swap(deferred_);
    wake.swap(wake_);
    const bool schedule = schedule_pending_, now = send_now_;
    schedule_pending_ = send_now_ = false;
    for (auto& [s, write] : wake) {
      (write ? s->write_wake_queued : s->read_wake_queued) = false;
      // Publishes how far a reader can get before it is woken: with 1000 bytes read and 200 in
      // order behind them, recv_visible becomes 1200. recv_mu is taken inside mu_ here and in
      // CloseLocked; the opposite order elsewhere could deadlock.
      if (!write) {
        std::lock_guard rl(s->recv_mu);
        s->recv_visible = s->recv.ReadOffset() + s->recv.Readable();
      }
    }
    // The callbacks go to the endpoint, to signals and to context cancellation, which may come
    // back into this connection and take mu_.
    lk.unlock();
    for (auto& f : d) f();
    // The waiters queued themselves on the variables before they let the lock go: a wake-up
    // after it finds them, or they see what changed before they wait.
    for (auto& [s, write] : wake) (write ? s->write_cv : s->read_cv).notify_all();
    if (schedule) {
      // Sent from this task when the endpoint is free to send; the driver otherwise.
      if (auto c = weak_from_this().lock(); c && !(now && ep_->SendNow(c))) ep_->Schedule(c);
    }
    // Emptied before the next swap, which would otherwise put work that has already run back into
    // the queues. It happens unlocked, since dropping a callback may release the last reference to
    // what it holds.
    d.clear();
    wake.clear();
    lk.lock();
  }
  return true;
}

// Needs mu_ held. The flag merges wake-ups: ten packets for one stream before the next RunDeferred
// wake its reader once. RunDeferred clears the flag before it notifies.
void ConnectionImpl::QueueWake(const std::shared_ptr<StreamState>& s, bool write) {
  bool& queued = write ? s->write_wake_queued : s->read_wake_queued;
  if (queued) return;
  queued = true;
  wake_.emplace_back(s, write);
}

// Encodes our limits as the peer will hold us to them, so it must run after the constructor has
// set the windows and stream counts. Start calls it once, for either role.
Bytes ConnectionImpl::LocalParameters() const {
  const Config& c = setup_.config;
  TransportParameters p;
  // Only a server may send these three. The client compares the two IDs with what it saw on the
  // wire, in ApplyPeerParameters.
  if (!setup_.client) {
    p.original_destination_connection_id = original_dcid_;
    if (!retry_scid_.empty()) p.retry_source_connection_id = retry_scid_;
    const auto token = ep_->ResetToken(scid_);
    p.stateless_reset_token = token;
  }
  p.max_idle_timeout_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(c.MaxIdleTimeout).count());
  p.initial_max_data = recv_max_data_;
  p.initial_max_stream_data_bidi_local = c.InitialStreamReceiveWindow;
  p.initial_max_stream_data_bidi_remote = c.InitialStreamReceiveWindow;
  p.initial_max_stream_data_uni = c.InitialStreamReceiveWindow;
  p.initial_max_streams_bidi = max_remote_bidi_;
  p.initial_max_streams_uni = max_remote_uni_;
  p.disable_active_migration = c.DisablePathMigration;
  p.active_connection_id_limit = kActiveCids;
  p.initial_source_connection_id = scid_;
  if (c.EnableDatagrams) p.max_datagram_frame_size = c.MaxDatagramFrameSize;
  return p.Encode();
}

// Creates the TLS handshake and handles its first actions, which for a client includes queuing the
// ClientHello. A failure does not return early: the timer and the scheduling below still run, so
// that a pending close can go out.
Error ConnectionImpl::Start() {
  std::unique_lock lk(mu_);
  Error err;
  if (setup_.client) {
    // A copy, because the transport parameters and early data written into it belong to this
    // connection alone, while the caller's configuration may serve many.
    auto cfg = std::make_shared<tls::ClientConfig>(*setup_.client_tls);
    cfg->hello = tls::QuicHello();
    cfg->quic_transport_parameters = LocalParameters();
    cfg->early_data = setup_.early;
    tls_ = std::make_unique<tls::ClientHandshake>(std::move(cfg));
  } else {
    auto cfg = std::make_shared<tls::ServerConfig>(*setup_.server_tls);
    const Bytes params = LocalParameters();
    cfg->quic_transport_parameters = params;
    cfg->early_data = setup_.config.Allow0RTT;
    cfg->early_data_replays = setup_.replays;
    // Our own parameters are decoded back so that they can be compared field by field with those
    // remembered in a ticket. The callback holds them by value, as it outlives this block.
    if (auto now = TransportParameters::Decode(params, true)) {
      cfg->quic_accept_early = [now = *now](ByteView remembered) {
        return ZeroRttCompatible(remembered, now);
      };
    }
    tls_ = std::make_unique<tls::ServerHandshake>(std::move(cfg));
  }
  if (Error e = tls_->Start()) {
    // QUIC carries a TLS alert as a connection error: the alert number is added to the base of the
    // crypto error range.
    Fail(kCryptoError + static_cast<uint64_t>(tls_->FailAlert()), e.Text());
    err = close_err_;
  } else if (Error e2 = ProcessTlsActions()) {
    err = e2;
  } else if (early_offered_) {
    InstallEarlyLimits();
  }
  ResetIdleTimer(Now());
  MarkDirty();
  ScheduleLocked();
  RunDeferred(lk);
  return err;
}

void ConnectionImpl::InstallEarlyLimits() {
  // The server's parameters from the ticket let streams open at once; the ones of this
  // handshake replace them when they arrive.
  const Bytes& remembered = tls_->State().early_quic_transport_parameters;
  // early_offered_ stays set only if the remembered limits could be installed. params_applied_ is
  // left alone, so ProcessTlsActions still applies the parameters of this handshake.
  if (remembered.empty() || ApplyPeerParameters(remembered, true)) early_offered_ = false;
}

// Turns CRYPTO frames, which may arrive out of order or twice, into whole TLS messages.
// crypto_recv puts the bytes in order, crypto_msg gathers them until a message is complete, and
// each message goes to TLS with its actions handled before the next one.
Error ConnectionImpl::FeedCrypto(SpaceId space, uint64_t offset, ByteView data) {
  Space& s = spaces_[space];
  // The limit is counted from what has been read, not from zero: with 10000 bytes read, data may
  // end at 75536 and no further. A long handshake passes as long as its gaps get filled.
  if (offset + data.size() > s.crypto_recv.ReadOffset() + kMaxCryptoAhead ||
      !s.crypto_recv.Push(offset, data)) {
    Fail(kCryptoBufferExceeded, "too much CRYPTO data ahead");
    return close_err_;
  }
  uint8_t tmp[4096];
  while (size_t n = s.crypto_recv.Read(tmp)) s.crypto_msg.insert(s.crypto_msg.end(), tmp, tmp + n);
  // The header is one byte of type and three of length, the highest first. The bytes 01 00 02 00
  // announce a body of 512, so 516 bytes make up the message.
  while (s.crypto_msg.size() >= 4) {
    const size_t len =
        size_t{s.crypto_msg[1]} << 16 | size_t{s.crypto_msg[2]} << 8 | s.crypto_msg[3];
    if (len > kMaxHandshakeMessage) {
      Fail(kCryptoBufferExceeded, "handshake message too long");
      return close_err_;
    }
    // The part that has arrived stays in crypto_msg, and a later call goes on from there.
    if (s.crypto_msg.size() < 4 + len) break;
    if (!MessageInSpace(s.crypto_msg[0], space)) {
      Fail(kProtocolViolation, "handshake message at the wrong encryption level", frame::kCrypto);
      return close_err_;
    }
    // Copied out and removed before TLS sees it, so the buffer already starts at the next message
    // whichever way this one ends.
    const Bytes msg(s.crypto_msg.begin(), s.crypto_msg.begin() + static_cast<ptrdiff_t>(4 + len));
    s.crypto_msg.erase(s.crypto_msg.begin(),
                       s.crypto_msg.begin() + static_cast<ptrdiff_t>(4 + len));
    if (Error e = tls_->Receive(msg)) {
      // The first reason for closing is kept. If the connection is already closing, the alert is
      // not reported over it.
      if (phase_ < Phase::Closing)
        Fail(kCryptoError + static_cast<uint64_t>(tls_->FailAlert()), e.Text());
      return close_err_ ? close_err_ : e;
    }
    if (Error e = ProcessTlsActions()) return e;
    if (phase_ >= Phase::Closing) return close_err_;
  }
  return Error();
}

// Carries out what TLS asked for since the last call: bytes to send and keys to install. It then
// applies the peer's parameters once they are known and finishes the handshake once TLS is done.
Error ConnectionImpl::ProcessTlsActions() {
  for (tls::Action& a : tls_->TakeActions()) {
    switch (a.kind) {
      case tls::Action::Kind::Send:
        spaces_[SpaceOf(a.level)].crypto_send.Write(a.data);
        MarkDirty();
        break;
      case tls::Action::Kind::ReadSecret:
        if (a.level == tls::Level::Early) {
          // 0-RTT keys are held apart from those in spaces_[kApp], since both kinds of packet
          // belong to that space and their keys can exist side by side.
          zero_rtt_read_ = PacketKeys::FromSecret(*a.suite, a.data);
        } else if (a.level == tls::Level::Application) {
          spaces_[kApp].read = PacketKeys::FromSecret(*a.suite, a.data);
          // The next generation is derived ahead of time, so that it is at hand when the peer
          // updates its keys.
          app_read_next_ = spaces_[kApp].read->Next();
        } else if (a.level == tls::Level::Handshake) {
          spaces_[kHandshake].read = PacketKeys::FromSecret(*a.suite, a.data);
        }
        break;
      case tls::Action::Kind::WriteSecret:
        if (a.level == tls::Level::Early) {
          zero_rtt_write_ = PacketKeys::FromSecret(*a.suite, a.data);
          early_offered_ = true;
        } else if (a.level == tls::Level::Application) {
          spaces_[kApp].write = PacketKeys::FromSecret(*a.suite, a.data);
        } else if (a.level == tls::Level::Handshake) {
          spaces_[kHandshake].write = PacketKeys::FromSecret(*a.suite, a.data);
        }
        // Data may have been waiting for just these keys.
        MarkDirty();
        break;
      default: break;  // change_cipher_spec does not exist in QUIC
    }
  }
  // Applied once, as soon as TLS has read them, which is before the handshake is done. HelloRead
  // reports this flag.
  if (!params_applied_) {
    const Bytes& raw = tls_->State().peer_quic_transport_parameters;
    if (!raw.empty()) {
      if (Error e = ApplyPeerParameters(raw, false)) return e;
      params_applied_ = true;
    }
  }
  // Comes after the parameters, because the handling of refused early data reads the limits of
  // this handshake from peer_params_.
  if (tls_->Done() && !handshake_complete_) OnHandshakeComplete(Now());
  return Error();
}

// Installs the peer's limits, either those remembered for 0-RTT (early) or those of this
// handshake. The connection IDs are compared only for the latter, as remembered ones belong to an
// earlier connection.
Error ConnectionImpl::ApplyPeerParameters(ByteView raw, bool early) {
  std::string why;
  auto tp = TransportParameters::Decode(raw, setup_.client, &why);
  if (!tp) {
    Fail(kTransportParameterError, why);
    return close_err_;
  }
  if (!early) {
    if (setup_.client) {
      // The IDs travelled in packet headers outside the TLS transcript. Comparing them with the
      // values inside the handshake shows whether they were changed on the way. A Retry ID must be
      // there exactly when a Retry was received.
      if (*tp->original_destination_connection_id != original_dcid_)
        why = "original_destination_connection_id mismatch";
      else if (*tp->initial_source_connection_id != dcid_)
        why = "initial_source_connection_id mismatch";
      else if (got_retry_ != tp->retry_source_connection_id.has_value() ||
               (got_retry_ && *tp->retry_source_connection_id != retry_scid_))
        why = "retry_source_connection_id mismatch";
    } else if (*tp->initial_source_connection_id != setup_.client_scid) {
      why = "initial_source_connection_id mismatch";
    }
    if (!why.empty()) {
      Fail(kTransportParameterError, why);
      return close_err_;
    }
  }
  peer_params_ = *tp;
  // These limits only rise here, so streams and data sent under remembered limits stay within
  // them. Lowering them after a refusal is left to GoOnAfterRefusedEarlyData.
  send_max_data_ = std::max(send_max_data_, tp->initial_max_data);
  peer_max_bidi_ = std::max(peer_max_bidi_, tp->initial_max_streams_bidi);
  peer_max_uni_ = std::max(peer_max_uni_, tp->initial_max_streams_uni);
  // Streams opened before these parameters arrived still have the old limit or none.
  for (auto& [id, s] : streams_) {
    if (!s->has_send) continue;
    const bool bidi = (id & 2) == 0;
    // The names are from the peer's side: a stream that we opened is remote to it, so its
    // bidi_remote limit governs what we send there. Bit 1 of the ID marks a one-way stream: 4 is
    // two-way, 6 is one-way.
    const uint64_t limit = !bidi      ? tp->initial_max_stream_data_uni
                           : s->local ? tp->initial_max_stream_data_bidi_remote
                                      : tp->initial_max_stream_data_bidi_local;
    s->send_max = std::max(s->send_max, limit);
  }
  rtt_.SetMaxAckDelay(milliseconds(tp->max_ack_delay_ms));
  const Duration peer_idle = milliseconds(tp->max_idle_timeout_ms);
  // The shorter timeout wins, and zero on either side means that side sets none: ours at 30 s and
  // the peer's at 10 s give 10 s.
  if (tp->max_idle_timeout_ms && (idle_timeout_ == Duration::zero() || peer_idle < idle_timeout_))
    idle_timeout_ = peer_idle;
  peer_max_datagram_ = tp->max_datagram_frame_size;
  mtu_high_ = std::min<size_t>(mtu_high_, tp->max_udp_payload_size);
  if (max_datagram_ > mtu_high_) max_datagram_ = std::max<size_t>(1200, mtu_high_);
  if (setup_.client && tp->stateless_reset_token)
    peer_cids_[peer_cid_seq_].reset_token = *tp->stateless_reset_token;
  // Calls to Open that wait for stream credit check again under the new limits.
  open_cv_.notify_all();
  MarkDirty();
  return Error();
}

void ConnectionImpl::OnHandshakeComplete(TimePoint now) {
  handshake_complete_ = true;
  if (phase_ == Phase::Handshake) phase_ = Phase::Established;
  const tls::ConnectionState& st = tls_->State();
  if (setup_.client && early_offered_ && !st.early_data_accepted && !GoOnAfterRefusedEarlyData()) {
    // What went in 0-RTT is lost; the caller redials.
    CloseLocked(ErrZeroRTTRejected, true, kNoError, false, "0-RTT rejected");
    return;
  }
  // From here on, data goes out under the 1-RTT keys. EarlyReady stays true because
  // handshake_complete_ is set.
  zero_rtt_write_.reset();
  if (!setup_.client) {
    // A server's handshake is confirmed as soon as it is complete. A client has to hear so from
    // the server, which is what the pending HANDSHAKE_DONE is for.
    handshake_confirmed_ = true;
    handshake_done_pending_ = true;
    // A token for the client's next connection: its address, validated now.
    Bytes payload{2};
    // The token holds the leading byte, the time in seconds as 8 bytes, then the length of the IP
    // address and the address itself. The port is not included.
    AppendFixed(
        payload, 8,
        static_cast<uint64_t>(
            std::chrono::duration_cast<seconds>(tls::WallNow().time_since_epoch()).count()));
    const Bytes ip = IpBytes(peer_addr_);
    AppendVarint(payload, ip.size());
    payload.insert(payload.end(), ip.begin(), ip.end());
    QueueControl(ControlFrame{frame::kNewToken, 0, 0, 0, ep_->SealToken(payload)});
    OnHandshakeConfirmed();
  }
  IssueCids();
  ResetIdleTimer(now);
  // Fired from RunDeferred without mu_, because a callback on a signal may need that lock, as the
  // one in WaitFor does.
  deferred_.push_back([sig = handshake_signal_] { sig->Fire(); });
  // The callback owns a reference, so the connection lives until the endpoint has been told.
  auto self = shared_from_this();
  deferred_.push_back([ep = ep_, self] { ep->HandshakeDone(self); });
  MarkDirty();
}

bool ConnectionImpl::GoOnAfterRefusedEarlyData() {
  // Something sent in 0-RTT is gone: only the caller knows whether it may be sent again.
  if (zero_rtt_sent_ || sent_data_ > 0) return false;
  // Nothing went: the connection goes on in 1-RTT under the limits of this handshake, not
  // those remembered with the ticket (they may be larger than what the server gives now).
  const TransportParameters& tp = peer_params_;
  // The counter is the index of the next stream, and so the number opened: with five opened, a
  // limit of 5 passes and a limit of 4 does not.
  if (next_local_bidi_ > tp.initial_max_streams_bidi ||
      next_local_uni_ > tp.initial_max_streams_uni)
    return false;  // streams opened that the server does not let us have
  // Plain assignments rather than maxima, since the new limits may be lower than the remembered
  // ones. That is possible only because nothing has been sent under the old ones.
  send_max_data_ = tp.initial_max_data;
  peer_max_bidi_ = tp.initial_max_streams_bidi;
  peer_max_uni_ = tp.initial_max_streams_uni;
  for (auto& [id, s] : streams_) {
    if (!s->has_send || !s->local) continue;
    s->send_max =
        (id & 2) != 0 ? tp.initial_max_stream_data_uni : tp.initial_max_stream_data_bidi_remote;
  }
  // Datagrams queued under the remembered limit that the server no longer takes.
  const size_t max = peer_max_datagram_ ? MaxDatagramPayload() : 0;
  std::erase_if(datagrams_out_, [max](const Bytes& d) { return d.size() > max; });
  return true;
}

// The handshake keys are dropped, as both ends now have 1-RTT keys. Path MTU probing starts from
// here, its first probe due at once, if there is a larger size to try.
void ConnectionImpl::OnHandshakeConfirmed() {
  handshake_confirmed_ = true;
  DiscardSpace(kHandshake);
  // Only our own IDs route from here: the client's first destination ID is done.
  if (!setup_.client && !setup_.client_dcid.empty() && setup_.client_dcid != scid_) {
    deferred_.push_back([ep = ep_, cid = setup_.client_dcid] { ep->RemoveCid(cid); });
  }
  if (!setup_.config.DisablePathMTUDiscovery && mtu_high_ > max_datagram_) mtu_next_probe_ = Now();
}

bool ConnectionImpl::HandshakeCompleted() const {
  std::lock_guard lk(mu_);
  return handshake_complete_;
}

bool ConnectionImpl::EarlyReady() const {
  std::lock_guard lk(mu_);
  // Also true once the connection is closing, so that nobody goes on waiting for keys that will
  // not come.
  return zero_rtt_write_ != nullptr || handshake_complete_ || phase_ >= Phase::Closing;
}

bool ConnectionImpl::HelloRead() const {
  std::lock_guard lk(mu_);
  return params_applied_;
}

std::vector<Bytes> ConnectionImpl::LocalCids() const {
  std::lock_guard lk(mu_);
  std::vector<Bytes> out;
  for (const auto& [seq, cid] : local_cids_) out.push_back(cid);
  return out;
}

// --- closing ---

void ConnectionImpl::CloseLocked(Error err, bool send_close, uint64_t code, bool application,
                                 std::string reason, uint64_t frame_type) {
  // The first close wins: later calls change neither the error nor the code. The test relies on
  // the order of the phases, with Closing, Draining and Closed last.
  if (phase_ >= Phase::Closing) return;
  close_err_ = err;
  // Closing still has a close frame to send, while Draining stays silent.
  phase_ = send_close ? Phase::Closing : Phase::Draining;
  if (send_close) {
    close_pending_ = true;
    close_code_ = code;
    close_app_ = application;
    close_reason_ = std::move(reason);
    close_frame_type_ = frame_type;
  }
  // The closing period is three probe timeouts: 300 ms for a timeout of 100 ms.
  close_deadline_ = Now() + 3 * Pto(true);
  // Nothing is sent or kept for the application any more.
  for (auto& [id, s] : streams_) {
    s->send.Drop();
    std::lock_guard rl(s->recv_mu);
    s->recv.Discard(s->recv.ReadOffset());
    s->conn_ended = true;
  }
  send_queue_.clear();
  datagrams_out_.clear();
  control_.clear();
  WakeAll();
  // Queued for RunDeferred, since cancelling and firing run other code that may take mu_. Whoever
  // calls CloseLocked must therefore run RunDeferred before it is done.
  deferred_.push_back([cancel = cancel_ctx_, err, sig = handshake_signal_] {
    cancel(err);
    sig->Fire();
  });
  ScheduleLocked();
}

// Notifies directly instead of going through QueueWake. CloseLocked has already set phase_ and
// conn_ended, so those who wake up find the reason to stop.
void ConnectionImpl::WakeAll() {
  for (auto& [id, s] : streams_) {
    s->read_cv.notify_all();
    s->write_cv.notify_all();
  }
  for (CondVar& cv : accept_cv_) cv.notify_all();
  open_cv_.notify_all();
  datagram_in_cv_.notify_all();
  datagram_room_cv_.notify_all();
}

// Ends the connection without a close frame and without a closing period. If it was closing
// already, the earlier error stays and only the phase moves on.
void ConnectionImpl::Abort(const Error& why) {
  std::unique_lock lk(mu_);
  if (phase_ < Phase::Closing) CloseLocked(why, false, 0, false, "");
  phase_ = Phase::Closed;
  RunDeferred(lk);
}

Error ConnectionImpl::CloseWithError(uint64_t code, std::string_view reason) {
  std::unique_lock lk(mu_);
  CloseLocked(ApplicationError(code, std::string(reason), false), true, code, true,
              std::string(reason));
  RunDeferred(lk);
  return Error();
}

Error ConnectionImpl::Err() const {
  std::lock_guard lk(mu_);
  return close_err_;
}

bool ConnectionImpl::Finished() const {
  std::lock_guard lk(mu_);
  if (phase_ == Phase::Closed) return true;
  if (phase_ < Phase::Closing) return false;
  // A client's endpoint serves this one connection: it goes once the close has been sent.
  if (setup_.client) return !close_pending_;
  return Now() >= close_deadline_;
}

// --- operations ---

template <typename Pred>
Error ConnectionImpl::WaitFor(std::unique_lock<std::mutex>& lk, CondVar& cv, const ContextPtr& ctx,
                              Pred pred) {
  // Shared with the callback, so the flag still exists if the callback is running while this call
  // leaves.
  auto fired = std::make_shared<bool>(false);
  Signal::Subscription sub;
  if (ctx) {
    // Registered without our lock held: a context that has ended runs the callback at once.
    lk.unlock();
    auto self = shared_from_this();
    sub = ctx->Done()->OnFire([self, fired, &cv] {
      {
        // Set under mu_, or it could change between the test of the flag below and the wait, and
        // the wake-up would be lost.
        std::lock_guard g(self->mu_);
        *fired = true;
      }
      cv.notify_all();
    });
    lk.lock();
  }
  Error err;
  // The condition is tested before closing and before the context, so something already available
  // is still delivered. ReceiveDatagram can thus hand out datagrams that arrived before the close.
  while (!pred()) {
    if (phase_ >= Phase::Closing) {
      err = close_err_;
      break;
    }
    if (*fired) {
      err = ctx->Err();
      break;
    }
    // Work queued by this call, such as a send, must go out before it sleeps. The lock was
    // released meanwhile, so the conditions are tested again.
    if (RunDeferred(lk)) continue;
    cv.wait(lk);
  }
  if (ctx) {
    lk.unlock();
    ctx->Done()->Unsubscribe(sub);
    lk.lock();
  }
  return err;
}

Result<StreamPtr> ConnectionImpl::Open(bool bidi, bool wait, const ContextPtr& ctx) {
  std::unique_lock lk(mu_);
  if (phase_ >= Phase::Closing) return close_err_;
  // A reference, so that the room check and the increment below work on the same counter. Two-way
  // and one-way streams are counted separately.
  uint64_t& next = bidi ? next_local_bidi_ : next_local_uni_;
  auto room = [&] { return next < (bidi ? peer_max_bidi_ : peer_max_uni_); };
  if (!room()) {
    if (!wait) return ErrTooManyOpenStreams;
    if (Error e = WaitFor(lk, open_cv_, ctx, room)) return e;
  }
  // The index sits above two type bits: bit 1 for one-way, bit 0 for opened by the server. A
  // client's third two-way stream is 2 << 2 = 8, and a server's first one-way stream is 3.
  const uint64_t id = (next << 2) | (bidi ? 0u : 2u) | (setup_.client ? 0u : 1u);
  ++next;
  auto s = NewStream(id, true);
  return StreamPtr(std::make_shared<StreamHandle>(shared_from_this(), std::move(s)));
}

Result<StreamPtr> ConnectionImpl::Accept(bool bidi, const ContextPtr& ctx) {
  std::unique_lock lk(mu_);
  // Streams are handed out in the order of their IDs, and next < opened means that the peer has
  // opened one not yet accepted. The low bit is the reverse of the one in Open: a client accepts
  // 1, 5, 9 as two-way streams.
  uint64_t& next = bidi ? accept_next_bidi_ : accept_next_uni_;
  const uint64_t& opened = bidi ? next_remote_bidi_ : next_remote_uni_;
  if (Error e = WaitFor(lk, accept_cv_[bidi ? 0 : 1], ctx, [&] { return next < opened; })) return e;
  const uint64_t id = (next << 2) | (bidi ? 0u : 2u) | (setup_.client ? 1u : 0u);
  ++next;
  auto it = streams_.find(id);
  // An index can count as opened without having an entry in streams_; its state is then made here.
  std::shared_ptr<StreamState> s = it != streams_.end() ? it->second : NewStream(id, false);
  s->accepted = true;
  return StreamPtr(std::make_shared<StreamHandle>(shared_from_this(), std::move(s)));
}

// Needs mu_ held. The result follows dcid_ and max_datagram_, so it can change during the
// connection. With an 8-byte ID and a 16-byte tag the overhead is 32, which leaves 1168 of 1200
// bytes.
size_t ConnectionImpl::MaxDatagramPayload() const {
  // One short-header packet: first byte, the peer's ID, a 4-byte packet number, the tag, and
  // the frame's type and length.
  const size_t overhead = 1 + dcid_.size() + 4 + kAeadTagLen + 1 + 2;
  const size_t by_packet = max_datagram_ > overhead ? max_datagram_ - overhead : 0;
  // The peer's limit covers the whole frame, so its type byte and 2-byte length come off. A limit
  // of 3 or less gives 0 instead of wrapping around.
  const size_t by_peer = peer_max_datagram_ > 3 ? static_cast<size_t>(peer_max_datagram_) - 3 : 0;
  return std::min(by_packet, by_peer);
}

Error ConnectionImpl::SendDatagram(std::span<const uint8_t> payload) {
  std::unique_lock lk(mu_);
  if (phase_ >= Phase::Closing) return close_err_;
  if (!setup_.config.EnableDatagrams || peer_max_datagram_ == 0) return ErrDatagramsDisabled;
  const size_t max = MaxDatagramPayload();
  // Checked before waiting for room, so that an oversized datagram fails at once.
  if (payload.size() > max) return DatagramTooLarge(max);
  // No context is passed, so only room in the queue or the end of the connection ends this wait.
  if (Error e = WaitFor(lk, datagram_room_cv_, nullptr,
                        [&] { return datagrams_out_.size() < kMaxDatagramQueue; }))
    return e;
  datagrams_out_.emplace_back(payload.begin(), payload.end());
  MarkDirty();
  // Wake the driver now: a datagram must not wait for the connection's next timer or packet.
  // The driver, not this call: what many calls queue meanwhile leaves in one batch.
  ScheduleLocked(false);
  RunDeferred(lk);
  return Error();
}

Result<Bytes> ConnectionImpl::ReceiveDatagram(const ContextPtr& ctx) {
  std::unique_lock lk(mu_);
  if (!setup_.config.EnableDatagrams) return ErrDatagramsDisabled;
  if (Error e = WaitFor(lk, datagram_in_cv_, ctx, [&] { return !datagrams_in_.empty(); })) return e;
  Bytes d = std::move(datagrams_in_.front());
  datagrams_in_.pop_front();
  return d;
}

ConnectionState ConnectionImpl::State() const {
  std::lock_guard lk(mu_);
  ConnectionState out;
  // TLS exists only once Start has run; before that the state is empty.
  if (!tls_) return out;
  const tls::ConnectionState& st = tls_->State();
  out.alpn = st.alpn;
  out.server_name = st.server_name;
  out.cipher_suite = st.cipher_suite;
  out.resumed = st.resumed;
  out.used_0rtt = st.early_data_accepted;
  out.ech_accepted = st.ech_accepted;
  out.handshake_complete = handshake_complete_;
  out.peer_certificates = st.peer_certificates;
  return out;
}

Result<Bytes> ConnectionImpl::ExportKeyingMaterial(std::string_view label,
                                                   std::optional<std::span<const uint8_t>> context,
                                                   size_t length) const {
  std::lock_guard lk(mu_);
  if (!tls_) return Error::New("quic: no handshake");
  return tls_->ExportKeyingMaterial(label, context, length);
}

net::Addr ConnectionImpl::LocalAddr() const { return ep_->LocalAddr(); }

net::Addr ConnectionImpl::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return peer_addr_;
}

ConnectionStats ConnectionImpl::Stats() const {
  std::lock_guard lk(mu_);
  // Starts from the stored counters and fills in the values that are held elsewhere at the moment
  // of the call.
  ConnectionStats s = stats_;
  s.smoothed_rtt = rtt_.SmoothedRTT();
  s.min_rtt = rtt_.MinRTT();
  s.congestion_window = cc_->GetCongestionWindow();
  s.max_datagram_size = max_datagram_;
  s.key_updates = key_updates_;
  // ECN marks are counted for each packet number space, so the totals are sums over the spaces.
  // Index 0 is ECT(0), 1 is ECT(1) and 2 is CE.
  for (const Space& sp : spaces_) {
    s.ecn_ect0_received += sp.ecn_received[0];
    s.ecn_ect1_received += sp.ecn_received[1];
    s.ecn_ce_received += sp.ecn_received[2];
    s.ecn_ect0_acked += sp.ecn_peer[0];
    s.ecn_ce_acked += sp.ecn_peer[2];
  }
  s.ecn_capable = ecn_ == Ecn::kCapable;
  s.ecn_failed = ecn_ == Ecn::kFailed;
  return s;
}

void ConnectionImpl::SetCongestionControl(std::unique_ptr<congestion::CongestionControl> cc) {
  if (!cc) return;
  std::lock_guard lk(mu_);
  // The new controller gets the RTT source and the current datagram size before it takes over, so
  // its first decision rests on this connection's values. A null controller leaves the present one
  // in place.
  cc->SetRTTStatsProvider(&rtt_);
  cc->SetMaxDatagramSize(static_cast<int64_t>(max_datagram_));
  cc_ = std::move(cc);
  // Refreshed together with cc_, or it would point into the controller just destroyed. It is null
  // when the new one lacks the extended interface.
  cc_ex_ = dynamic_cast<congestion::CongestionControlEx*>(cc_.get());
}

// False means that an update is not possible yet and nothing has changed; the caller may try again
// later.
bool ConnectionImpl::UpdateKeys() {
  std::unique_lock lk(mu_);
  const bool ok = InitiateKeyUpdate();
  if (ok) ScheduleLocked();
  RunDeferred(lk);
  return ok;
}

bool ConnectionImpl::InitiateKeyUpdate() {
  // One update at a time: the peer must have answered the last one, and acknowledged a packet
  // of the current phase.
  if (!handshake_confirmed_ || !spaces_[kApp].write || read_phase_ != write_phase_ ||
      !write_phase_acked_)
    return false;
  // Only the write side moves. read_phase_ now differs from write_phase_, which blocks another
  // update in the test above until the peer has followed.
  spaces_[kApp].write = spaces_[kApp].write->Next();
  write_phase_ = !write_phase_;
  // The first packet number sealed with the new keys. Packets below it belong to the previous
  // phase.
  write_phase_first_pn_ = spaces_[kApp].next_pn;
  write_phase_acked_ = false;
  sealed_with_key_ = 0;
  ++key_updates_;
  // Something the peer acknowledges in the new phase, so that the next update may follow
  // also when we send nothing but ACKs.
  keepalive_pending_ = true;
  MarkDirty();
  return true;
}

// Only notes the request; RunDeferred carries it out after the lock is released. An earlier wish
// to send at once survives a later call without it, because the flags are combined.
void ConnectionImpl::ScheduleLocked(bool now) {
  schedule_pending_ = true;
  send_now_ |= now;
}

// --- timers ---

Duration ConnectionImpl::Pto(bool app) const {
  // Doubles for each probe timeout in a row: a count of 3 gives eight times the base. The cap of
  // 16 keeps the factor at 65536 at most, so the shift cannot overflow.
  return rtt_.PTO(app && handshake_confirmed_) * (1 << std::min(pto_count_, 16));
}

void ConnectionImpl::ResetIdleTimer(TimePoint now) {
  // Until the handshake is complete its own timeout applies. Zero or less turns the timer off,
  // which an empty TimePoint stands for here and in the other deadlines.
  const Duration d = handshake_complete_ ? idle_timeout_ : setup_.config.HandshakeIdleTimeout;
  if (d <= Duration::zero()) {
    idle_deadline_ = TimePoint{};
    return;
  }
  // Never shorter than three probe timeouts, so that a slow path does not look idle.
  idle_deadline_ = now + std::max(d, 3 * Pto(true));
}

TimePoint ConnectionImpl::NextTimer() const {
  std::lock_guard lk(mu_);
  TimePoint t{};
  auto take = [&](TimePoint x) {
    // Keeps the earliest deadline and passes over those that are not set, which would otherwise
    // look like the earliest of all.
    if (x != TimePoint{} && (t == TimePoint{} || x < t)) t = x;
  };
  if (phase_ == Phase::Closed) return t;
  take(idle_deadline_);
  if (phase_ >= Phase::Closing) {
    take(close_deadline_);
    return t;
  }
  take(LossTimer());
  for (const Space& s : spaces_)
    if (!s.discarded && s.unacked_eliciting > 0) take(s.ack_deadline);
  take(pacing_at_);
  take(prev_read_discard_);
  take(challenge_deadline_);
  take(mtu_next_probe_);
  if (handshake_complete_ && setup_.config.KeepAlivePeriod > Duration::zero())
    take(last_keepalive_base_ + KeepAliveInterval());
  return t;
}

Duration ConnectionImpl::KeepAliveInterval() const {
  Duration d = setup_.config.KeepAlivePeriod;
  // At most half the idle timeout, so that a keep-alive has time to arrive before the connection
  // counts as idle: a period of 45 s with a timeout of 30 s becomes 15 s.
  if (idle_timeout_ > Duration::zero()) d = std::min(d, idle_timeout_ / 2);
  return d;
}

// Needs mu_ held, unlike NextTimer, which takes it itself. The end of the connection is handled
// first, so that no loss or path work is done for one that is over.
void ConnectionImpl::RunTimers(TimePoint now) {
  if (phase_ == Phase::Closed) return;
  if (idle_deadline_ != TimePoint{} && now >= idle_deadline_ && phase_ < Phase::Closing) {
    // An idle connection ends silently: no close frame is sent, and the phase goes straight to
    // Closed without a closing period.
    CloseLocked(handshake_complete_ ? ErrIdleTimeout : ErrHandshakeTimeout, false, 0, false, "");
    phase_ = Phase::Closed;
    return;
  }
  if (phase_ >= Phase::Closing) {
    if (now >= close_deadline_) phase_ = Phase::Closed;
    return;
  }
  for (Space& s : spaces_)
    if (!s.discarded && s.unacked_eliciting > 0 && s.ack_deadline != TimePoint{} &&
        now >= s.ack_deadline)
      s.ack_now = true;
  const TimePoint lt = LossTimer();
  if (lt != TimePoint{} && now >= lt) OnLossTimer(now);
  // Clearing the deadline is all there is to do here, and it keeps NextTimer from returning a
  // moment that has passed.
  if (pacing_at_ != TimePoint{} && now >= pacing_at_) pacing_at_ = TimePoint{};
  if (prev_read_discard_ != TimePoint{} && now >= prev_read_discard_) {
    // The previous read keys were kept for packets that arrive late from before a key update. That
    // time is over.
    app_read_prev_.reset();
    prev_read_discard_ = TimePoint{};
  }
  if (challenge_deadline_ != TimePoint{} && now >= challenge_deadline_) {
    path_challenge_.reset();
    challenge_deadline_ = TimePoint{};
    if (!validated_ && AmplificationRoom() < 64 && last_validated_.AddrPort().IsValid() &&
        last_validated_.AddrPort() != peer_addr_.AddrPort()) {
      // The new path did not answer and has no room left for another challenge: a peer that
      // has nothing in flight would never speak again, so go back to the address it last proved
      // (its next packet from the new one starts the migration over).
      peer_addr_ = last_validated_;
      validated_ = true;
      MarkDirty();
    } else if (!validated_) {
      // The new path did not answer (the challenge or its answer was lost): ask again, or the
      // path stays limited by amplification for good and a sender waiting on it stalls.
      std::array<uint8_t, 8> challenge;
      // Fresh random bytes, so that the answer has to match this challenge and not the one that
      // ran out.
      tls::RandomBytes(challenge);
      path_challenge_ = challenge;
      challenge_addr_ = peer_addr_;
      // Sets the deadline again, so the question is repeated until the path answers, the address
      // falls back, or the connection ends.
      challenge_deadline_ = now + 3 * Pto(true);
      MarkDirty();
    }
  }
  if (handshake_complete_ && setup_.config.KeepAlivePeriod > Duration::zero() &&
      now >= last_keepalive_base_ + KeepAliveInterval()) {
    // Only a flag; the packet is built when the connection next sends. Moving the base puts the
    // next keep-alive a full interval away.
    keepalive_pending_ = true;
    last_keepalive_base_ = now;
  }
}

}  // namespace torvane::transport::quic::detail
