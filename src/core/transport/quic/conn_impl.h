#pragma once
// Inside a QUIC connection: the state one connection keeps (number spaces with their keys,
// sent packets and acknowledgements, CRYPTO streams, streams, flow control, connection IDs,
// the path) and the three ways into it: the endpoint's reader hands it datagrams (Receive),
// the endpoint's driver asks it for datagrams to send and runs its timers (Drive), and the
// application calls the operations of Connection and Stream. One mutex guards everything; no
// call waits or does I/O while holding it, except the waits of application calls on the
// connection's condition variables, which release it.
#include <boost/container/small_vector.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/pool/pool.h"
#include "core/common/runtime/sync.h"
#include "core/component/tls/handshake.h"
#include "core/component/tls/server.h"
#include "core/transport/quic/buffers.h"
#include "core/transport/quic/connection.h"
#include "core/transport/quic/errors.h"
#include "core/transport/quic/frames.h"
#include "core/transport/quic/packet.h"
#include "core/transport/quic/transport_params.h"

namespace torvane::transport::quic::detail {

class ConnectionImpl;

// What a connection needs of its endpoint (endpoint.cpp implements it).
class EndpointLink {
 public:
  virtual ~EndpointLink() = default;
  // Asks the driver to call Drive soon.
  virtual void Schedule(const std::shared_ptr<ConnectionImpl>& c) = 0;
  // Drives c and sends what it built from the caller's task, when no other task is sending on
  // the endpoint; false (nothing done) otherwise. What is left goes to the driver.
  virtual bool SendNow(const std::shared_ptr<ConnectionImpl>& c) = 0;
  // Routes packets for our connection ID to c (or stops routing it).
  virtual void AddCid(ByteView cid, const std::shared_ptr<ConnectionImpl>& c) = 0;
  virtual void RemoveCid(ByteView cid) = 0;
  virtual std::array<uint8_t, 16> ResetToken(ByteView cid) const = 0;
  virtual Bytes SealToken(ByteView payload) const = 0;
  virtual net::Addr LocalAddr() const = 0;
  // The connection's handshake completed (server: hand it to Accept).
  virtual void HandshakeDone(const std::shared_ptr<ConnectionImpl>& c) = 0;
};

enum SpaceId : int { kInitial = 0, kHandshake = 1, kApp = 2 };

inline constexpr size_t kCidLen = 8;

// The bytes of an address's IP (IPv4 as 4 bytes), as address-validation tokens bind it.
inline Bytes IpBytes(const net::Addr& a) {
  const net::IP ip = a.AddrPort().Addr().Unmap();
  const auto b = ip.Bytes();
  return Bytes(b.begin(), b.end());
}
// Connection IDs we keep issued to the peer (and take from it).
inline constexpr uint64_t kActiveCids = 4;

struct ControlFrame {
  uint64_t type = 0;
  uint64_t a = 0, b = 0, c = 0;
  Bytes data;
};

// What a sent packet carried, for acknowledgement and loss.
struct SentFrame {
  enum Kind : uint8_t {
    kStream,
    kCrypto,
    kControl,
    kMaxData,
    kMaxStreamData,
    kMaxStreams,
    kAck,
    kDatagram,
    kPing,
    kHandshakeDone
  };
  Kind kind = kPing;
  bool fin = false;
  uint64_t id = 0, offset = 0, len = 0;
  std::shared_ptr<const ControlFrame> control;
};
// Most packets carry an acknowledgement and one or two stream frames: those stay in the record,
// with no allocation per packet sent.
using SentFrames = boost::container::small_vector<SentFrame, 3>;

struct SentPacket {
  uint64_t pn = 0;
  TimePoint time{};
  uint32_t size = 0;
  bool ack_eliciting = false;
  bool in_flight = false;
  bool done = false;  // acknowledged or declared lost
  bool mtu_probe = false;
  bool ecn_marked = false;  // sent with ECT(0)
  SentFrames frames;
};

struct Space {
  std::unique_ptr<PacketKeys> read;
  // Shared: a packet protected after the lock was let go holds the keys it was built for, which
  // a key update may replace meanwhile.
  std::shared_ptr<PacketKeys> write;
  uint64_t next_pn = 0;
  std::deque<SentPacket> sent;  // by packet number, contiguous
  uint64_t largest_acked = kNoPacket;
  TimePoint loss_time{};
  TimePoint last_ack_eliciting_sent{};
  uint64_t ack_eliciting_in_flight = 0;
  ReceivedPackets received;
  TimePoint largest_received_time{};
  int unacked_eliciting = 0;  // ack-eliciting packets received since our last ACK
  bool ack_now = false;
  TimePoint ack_deadline{};
  SendBuffer crypto_send;
  RecvBuffer crypto_recv;
  Bytes crypto_msg;  // CRYPTO bytes read in order, up to a whole handshake message
  int probes = 0;    // ack-eliciting packets owed after a probe timeout
  bool discarded = false;
  // ECN: the packets we received marked ECT(0), ECT(1) and CE (reported in our ACK_ECN), and
  // the peer's counts of ours in its last ACK_ECN.
  std::array<uint64_t, 3> ecn_received{}, ecn_peer{};
};

struct StreamState {
  uint64_t id = 0;
  bool local = false;
  bool has_send = false, has_recv = false;
  // Sending
  SendBuffer send;
  uint64_t send_max = 0;  // the peer's limit
  bool fin_queued = false, fin_sent = false, fin_acked = false;
  bool fin_acked_frame = false;        // the frame with the FIN was acknowledged
  std::optional<uint64_t> reset_code;  // we reset (RESET_STREAM)
  bool reset_acked = false;
  std::optional<uint64_t> peer_stop_code;  // the peer asked us to stop (STOP_SENDING)
  uint64_t blocked_at = 0;                 // limit of the last STREAM_DATA_BLOCKED
  bool queued = false;                     // in the send queue
  // Receiving. `recv_mu` is the receive side's own lock, taken after the connection's: the
  // reader copies out of `recv` holding only it while the packet reader works on the
  // connection. `recv` is used only under it; `closed`, `stop_code`, `peer_reset_code`,
  // `final_size` and `read_deadline` are written holding both locks, so the reader's checks may
  // read them under either.
  std::mutex recv_mu;
  RecvBuffer recv;
  // The read offset at which the stream's limit is due to be raised, and whether the
  // connection has ended (both under recv_mu).
  uint64_t recv_update_at = 0;
  bool conn_ended = false;
  // The end of the bytes handed to the reader (under recv_mu): moved on when the reader is
  // woken, once the batch that brought them is in, so that a reader that keeps reading takes
  // a batch's bytes at once rather than each packet's as the packet reader adds them.
  uint64_t recv_visible = 0;
  uint64_t recv_max = 0;  // our limit
  uint64_t recv_window = 0;
  uint64_t recv_highest = 0;
  TimePoint window_epoch{};
  std::optional<uint64_t> final_size;
  std::optional<uint64_t> peer_reset_code;  // the peer reset (RESET_STREAM)
  std::optional<uint64_t> stop_code;        // we stopped reading (STOP_SENDING)
  bool max_data_pending = false;
  bool eof_read = false;
  // The application's side
  bool closed = false;        // Close was called
  bool write_closed = false;  // CloseWrite or Close
  TimePoint read_deadline{}, write_deadline{};
  CondVar read_cv, write_cv;
  bool removed = false;
  bool accepted = false;  // a stream the peer opened was handed to Accept
  // A wake-up of the reader or writer waits for the connection's lock to be let go.
  bool read_wake_queued = false, write_wake_queued = false;
};

// Takes a lock that is only ever held for a short copy: some turns of spinning before the
// thread sleeps on it. A sleep and its wake-up cost more than the holder takes to let go,
// and, on a busy machine, the woken thread waits for a core.
inline void LockShort(std::unique_lock<std::mutex>& lk) {
  for (int i = 0; i < 500; ++i) {
    if (lk.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lk.lock();
}

// What a stream's writer may have buffered and not yet acknowledged before Write blocks. A
// blocked writer is woken once acknowledgements took the buffer down to half of it, not at
// every acknowledgement.
inline constexpr uint64_t kStreamSendBuffer = 4 * 1024 * 1024;

// A datagram handed to a connection: its bytes (decrypted in place), sender and ECN codepoint.
struct InDatagram {
  uint8_t* data = nullptr;
  size_t len = 0;
  net::Addr from;
  uint8_t ecn = 0;
  // A 1-RTT packet opened before the connection's lock was taken (its header protection off,
  // its payload decrypted in place, or the attempt failed), with its packet number.
  enum class Open : uint8_t { kNo, kDone, kFailed } open = Open::kNo;
  size_t pn_len = 0;
  uint64_t pn = 0;
};

struct OutDatagram {
  pool::Buffer buf;
  size_t len = 0;
  net::Addr to;
  uint8_t ecn = 0;  // the ECN codepoint to send it with
};

struct PeerCid {
  Bytes cid;
  std::optional<std::array<uint8_t, 16>> reset_token;
};

// The settings of one side of a connection, as the endpoint makes it.
struct Setup {
  bool client = true;
  Config config;
  net::Addr remote;
  std::shared_ptr<const tls::ClientConfig> client_tls;
  std::shared_ptr<const tls::ServerConfig> server_tls;
  // Client: the token of the Initial (NEW_TOKEN), and where to keep new ones.
  std::string token_key;
  // Server: the client's IDs, the original destination ID (before a Retry), the Retry's
  // source ID, and whether the address is validated already.
  Bytes client_scid, client_dcid, original_dcid, retry_scid;
  bool validated = false;
  // Client: offer 0-RTT. Server: the listener's replay guard for 0-RTT.
  bool early = false;
  std::shared_ptr<tls::ReplayGuard> replays;
};

class ConnectionImpl final : public Connection,
                             public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(std::shared_ptr<EndpointLink> ep, Setup setup);
  ~ConnectionImpl() override;

  // Starts the handshake (client: queues the ClientHello); an error fails the connection.
  Error Start();

  // --- the endpoint's side ---
  // One datagram from `from` (decrypted in place), with the ECN codepoint it arrived with.
  void Receive(uint8_t* data, size_t len, const net::Addr& from, TimePoint now, uint8_t ecn = 0);
  // Datagrams that arrived together, under one take of the lock: the streams they filled are
  // woken once for all of them. True when the connection has something to send now (an
  // acknowledgement, a close, frames): the caller drives it or schedules it.
  bool ReceiveBatch(std::span<InDatagram> in, TimePoint now);
  // Runs due timers and appends datagrams to send; true when more waits (call again). Callers
  // drive one connection at a time (the endpoint's send lock): the 1-RTT packets of a pass are
  // built and recorded under the connection's lock and protected after it was let go, so the
  // datagrams leave in the order of their packet numbers only when passes do not overlap.
  bool Drive(TimePoint now, std::vector<OutDatagram>& out, size_t max_datagrams);
  TimePoint NextTimer() const;
  // Nothing more to do: the endpoint forgets the connection.
  bool Finished() const;
  // Whether a packet is a stateless reset for this connection (its tail is a token we hold).
  bool IsStatelessReset(ByteView datagram);
  // The endpoint is going away: end at once.
  void Abort(const Error& why);
  // The IDs the endpoint routes to this connection.
  std::vector<Bytes> LocalCids() const;
  bool HandshakeCompleted() const;
  bool EarlyReady() const;
  // A server connection has read the client's hello (and its transport parameters): its
  // streams can open. A hello that spans two Initials is not read after the first.
  bool HelloRead() const;
  const Bytes& ClientDcid() const { return setup_.client_dcid; }

  // Endpoint bookkeeping, guarded by the endpoint's mutex.
  bool scheduled = false;
  bool send_queued = false;
  TimePoint armed{};
  uint64_t timer_gen = 0;
  bool accepted = false;
  bool handshaking = false;

  // --- Connection ---
  Result<StreamPtr> OpenStream() override { return Open(true, false, nullptr); }
  Result<StreamPtr> OpenStreamSync(const ContextPtr& ctx) override { return Open(true, true, ctx); }
  Result<StreamPtr> OpenUniStream() override { return Open(false, false, nullptr); }
  Result<StreamPtr> OpenUniStreamSync(const ContextPtr& ctx) override {
    return Open(false, true, ctx);
  }
  Result<StreamPtr> AcceptStream(const ContextPtr& ctx) override { return Accept(true, ctx); }
  Result<StreamPtr> AcceptUniStream(const ContextPtr& ctx) override { return Accept(false, ctx); }
  Error SendDatagram(std::span<const uint8_t> payload) override;
  Result<Bytes> ReceiveDatagram(const ContextPtr& ctx) override;
  Error CloseWithError(uint64_t code, std::string_view reason) override;
  const std::shared_ptr<Signal>& HandshakeComplete() const override { return handshake_signal_; }
  ContextPtr Context() const override { return ctx_; }
  Error Err() const override;
  ConnectionState State() const override;
  Result<Bytes> ExportKeyingMaterial(std::string_view label,
                                     std::optional<std::span<const uint8_t>> context,
                                     size_t length) const override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  ConnectionStats Stats() const override;
  const Config& Settings() const override { return setup_.config; }
  void SetCongestionControl(std::unique_ptr<congestion::CongestionControl> cc) override;
  bool UpdateKeys() override;

  // --- streams (StreamHandle calls these) ---
  net::IoResult StreamRead(const std::shared_ptr<StreamState>& s, std::span<uint8_t> p);
  net::IoResult StreamWrite(const std::shared_ptr<StreamState>& s, std::span<const uint8_t> p);
  Error StreamCloseWrite(const std::shared_ptr<StreamState>& s);
  Error StreamClose(const std::shared_ptr<StreamState>& s);
  void StreamCancelWrite(const std::shared_ptr<StreamState>& s, uint64_t code);
  void StreamCancelRead(const std::shared_ptr<StreamState>& s, uint64_t code);
  Error StreamSetDeadline(const std::shared_ptr<StreamState>& s, TimePoint t, bool read,
                          bool write);

 private:
  enum class Phase { Handshake, Established, Closing, Draining, Closed };
  struct Built;
  // Writes n stream bytes at the writer: left in the send buffer for the seal of the packet
  // being built (building_), copied otherwise.
  void PutStreamBytes(const SendBuffer& send, uint64_t off, size_t n, Writer& w);
  Built* building_ = nullptr;
  // The 1-RTT packets of this pass that are recorded and wait for their protection, which
  // Drive applies once the lock is let go, with what they read held until then: the send
  // buffers' blocks their stream bytes are in (an acknowledgement or a reset may let go of
  // them meanwhile) and their keys (a key update may replace them). Only the caller of Drive
  // touches these (one at a time).
  struct Unsealed {
    std::vector<Built> packets;
    std::vector<std::shared_ptr<uint8_t[]>> blocks;
    std::vector<std::shared_ptr<PacketKeys>> keys;
  };
  Unsealed unsealed_;
  bool defer_seal_ = false;  // set by Drive while it builds

  // Runs what had to wait for the lock to be let go (signals, the endpoint, the wake-ups of
  // stream readers and writers); true when it did.
  bool RunDeferred(std::unique_lock<std::mutex>& lk);
  bool HasDeferred() const { return !deferred_.empty() || schedule_pending_ || !wake_.empty(); }
  // Wakes a stream's reader (or writer) once the lock is let go, once however often asked.
  void QueueWake(const std::shared_ptr<StreamState>& s, bool write);
  void ReceiveLocked(uint8_t* data, size_t len, const net::Addr& from, TimePoint now, uint8_t ecn);

  // Handshake
  Error FeedCrypto(SpaceId space, uint64_t offset, ByteView data);
  Error ProcessTlsActions();
  Error ApplyPeerParameters(ByteView raw, bool early);
  void OnHandshakeComplete(TimePoint now);
  void OnHandshakeConfirmed();
  Bytes LocalParameters() const;
  void InstallEarlyLimits();
  // Client, early data refused: whether the connection can go on in 1-RTT (nothing was sent in
  // 0-RTT); if so, the limits of this handshake replace the remembered ones.
  bool GoOnAfterRefusedEarlyData();
  bool InitiateKeyUpdate();
  bool KeyUpdateDue() const;

  // Receiving
  size_t ReceivePacket(uint8_t* p, size_t len, bool first, const net::Addr& from, TimePoint now,
                       bool& stop);
  Error ProcessFrames(SpaceId space, PacketType type, ByteView payload, TimePoint now,
                      const net::Addr& from, bool& eliciting, bool& probing_only);
  Error OnAck(SpaceId space, const Frame& f, TimePoint now);
  Error OnStream(const Frame& f);
  Error OnResetStream(const Frame& f);
  Error OnStopSending(const Frame& f);
  Error OnMaxStreamData(const Frame& f);
  Error OnNewConnectionId(const Frame& f);
  Error OnRetireConnectionId(const Frame& f);
  void OnPeerClose(const Frame& f);
  void OnRetry(const Header& h, ByteView datagram);
  void OnVersionNegotiation(const Header& h);
  PacketKeys* OneRttReadKeys(bool phase, uint64_t pn, bool& next);
  void MaybeMigrate(const net::Addr& from, uint64_t pn, bool probing_only, TimePoint now);
  bool StatelessResetLocked(ByteView datagram) const;
  // The stream a frame names (made when the peer opens it); nullptr when it is done with.
  Result<std::shared_ptr<StreamState>> StreamForFrame(uint64_t id);
  std::shared_ptr<StreamState> NewStream(uint64_t id, bool local);

  // Recovery
  void OnPacketSent(SpaceId space, SentPacket p, TimePoint now);
  void DetectLost(SpaceId space, TimePoint now, std::vector<congestion::LostPacketInfo>& lost);
  void OnLostPacket(SpaceId space, SentPacket& p);
  void OnAckedPacket(SpaceId space, SentPacket& p);
  // Queues what a packet carried to be sent again.
  void Requeue(SpaceId space, const SentPacket& p);
  void OnLossTimer(TimePoint now);
  TimePoint LossTimer() const;
  std::pair<TimePoint, int> PtoTimeAndSpace() const;
  void DiscardSpace(SpaceId space);
  // ECN validation (RFC 9000 section 13.4.2) on an ACK that newly acknowledged `marked`
  // packets sent with ECT(0); a rise of the CE count is a congestion event.
  void OnAckEcn(SpaceId space, const Frame& f, uint64_t marked, uint64_t largest_pn, int64_t prior);
  // The codepoint our packets go with now.
  uint8_t EcnMark() const { return ecn_ == Ecn::kTesting || ecn_ == Ecn::kCapable ? 2 : 0; }
  bool PeerCompletedAddressValidation() const;

  // Sending
  bool BuildDatagram(TimePoint now, OutDatagram& d);
  bool BuildPacket(SpaceId space, uint8_t* base, size_t start, size_t room, TimePoint now,
                   std::optional<Built>& slot);
  void Seal(uint8_t* base, Built& b, size_t pad, TimePoint now);
  // Seal in two steps: the packet's padding, length and record (under the lock), then its
  // protection (which reads nothing else of the connection).
  void Finish(uint8_t* pkt, Built& b, size_t pad, TimePoint now);
  static void Protect(uint8_t* pkt, Built& b);
  bool BuildProbeDatagram(TimePoint now, OutDatagram& d, size_t size);
  void BuildCloseDatagram(OutDatagram& d);
  bool HasDataToSend(SpaceId space, bool zero_rtt) const;
  bool CongestionAllows(TimePoint now);
  void WriteCrypto(Space& s, Writer& w, SentFrames& frames);
  bool WriteAppFrames(Writer& w, SentFrames& frames, bool zero_rtt, TimePoint now);
  bool WriteStreamFrames(Writer& w, SentFrames& frames);
  size_t MaxPacketSize() const;
  size_t AmplificationRoom() const;
  size_t MaxDatagramPayload() const;
  void QueueControl(ControlFrame f);
  void QueueStream(const std::shared_ptr<StreamState>& s);
  void MaybeUpdateConnectionWindow(TimePoint now);
  void MaybeUpdateStreamWindow(StreamState& s, TimePoint now);
  // A read of n bytes that crossed one of the thresholds (or ended the stream) with only
  // recv_mu held: the connection's lock taken for the credit and the stream's end.
  void ReadDone(const std::shared_ptr<StreamState>& s, std::unique_lock<std::mutex>& lk);
  std::optional<net::IoResult> ReadAside(const std::shared_ptr<StreamState>& s,
                                         std::span<uint8_t> p);
  void IssueCids();

  // Streams
  void Abandon(StreamState& s);
  void ResetStreamLocked(StreamState& s, uint64_t code);
  void MaybeRemoveStream(const std::shared_ptr<StreamState>& s);

  // Closing and timers
  void CloseLocked(Error err, bool send_close, uint64_t code, bool application, std::string reason,
                   uint64_t frame_type = 0);
  void Fail(uint64_t code, std::string reason, uint64_t frame_type = 0) {
    CloseLocked(TransportError(code, reason, false, frame_type), true, code, false, reason,
                frame_type);
  }
  void WakeAll();
  // Asks for a Drive once the lock is let go: from the caller's task when the endpoint is free
  // to send (`now`), or by the driver, which gathers what many calls queued (datagrams) into
  // batches.
  void ScheduleLocked(bool now = true);
  void RunTimers(TimePoint now);
  Duration KeepAliveInterval() const;
  Result<StreamPtr> Open(bool bidi, bool wait, const ContextPtr& ctx);
  Result<StreamPtr> Accept(bool bidi, const ContextPtr& ctx);
  // Waits on cv until pred holds; the connection's end or ctx's end first gives their error.
  template <typename Pred>
  Error WaitFor(std::unique_lock<std::mutex>& lk, CondVar& cv, const ContextPtr& ctx, Pred pred);
  Duration Pto(bool app) const;
  void ResetIdleTimer(TimePoint now);
  bool IsLocalStream(uint64_t id) const { return (id & 1) == (setup_.client ? 0u : 1u); }
  void MarkDirty() { dirty_ = true; }

  const std::shared_ptr<EndpointLink> ep_;
  Setup setup_;
  mutable std::mutex mu_;
  Phase phase_ = Phase::Handshake;
  Error close_err_;
  bool close_pending_ = false;  // a CONNECTION_CLOSE waits to be sent
  uint64_t close_code_ = 0, close_frame_type_ = 0;
  bool close_app_ = false;
  std::string close_reason_;
  TimePoint close_deadline_{};
  TimePoint last_close_sent_{};
  bool dirty_ = false;  // something new to send
  std::vector<std::function<void()>> deferred_;
  bool schedule_pending_ = false;  // a Drive is to be asked for
  bool send_now_ = false;          // ... from the task that lets the lock go, when it can
  std::vector<std::pair<std::shared_ptr<StreamState>, bool>> wake_;  // stream, writer

  std::shared_ptr<Signal> handshake_signal_ = std::make_shared<Signal>();
  ContextPtr ctx_;
  std::function<void(Error)> cancel_ctx_;

  // TLS
  std::unique_ptr<tls::Handshake> tls_;
  std::shared_ptr<tls::SessionCache> session_cache_;
  bool handshake_complete_ = false, handshake_confirmed_ = false;
  bool params_applied_ = false;
  TransportParameters peer_params_;
  bool early_offered_ = false;
  bool zero_rtt_sent_ = false;  // client: a 0-RTT packet left
  std::unique_ptr<PacketKeys> zero_rtt_write_, zero_rtt_read_;

  // Spaces and 1-RTT keys
  std::array<Space, 3> spaces_;
  std::unique_ptr<PacketKeys> app_read_prev_, app_read_next_;
  bool read_phase_ = false, write_phase_ = false;
  // Whether the reading task may open 1-RTT packets of the current key phase before it takes
  // the lock: the handshake is confirmed and the connection open. Written by that task alone
  // (under the lock, at the end of each batch), as are the read keys, the key phase and the
  // largest packet number received once the handshake is confirmed.
  bool open_unlocked_ = false;
  // The first packet of the datagram being received, when opened so (ReceiveLocked sets it).
  const InDatagram* opened_ = nullptr;
  void OpenUnlocked(InDatagram& d);
  uint64_t read_phase_first_pn_ = 0;
  uint64_t write_phase_first_pn_ = 0;
  bool write_phase_acked_ = false;
  TimePoint prev_read_discard_{};
  uint64_t sealed_with_key_ = 0, failed_opens_ = 0;
  uint64_t key_updates_ = 0;

  // Connection IDs
  Bytes dcid_;           // the peer's ID we send to
  Bytes scid_;           // our first ID
  Bytes original_dcid_;  // client: the first DCID; server: from the client or the token
  Bytes retry_scid_;     // client: the Retry's source ID
  Bytes token_;          // client: the Initial's token
  bool got_server_initial_ = false, got_retry_ = false;
  std::map<uint64_t, Bytes> local_cids_;  // sequence -> our ID
  uint64_t next_local_cid_seq_ = 1;
  std::map<uint64_t, PeerCid> peer_cids_;  // sequence -> the peer's IDs
  uint64_t peer_cid_seq_ = 0;              // the one in use
  uint64_t peer_retire_prior_to_ = 0;

  // Path
  net::Addr peer_addr_;
  bool validated_ = false;
  uint64_t bytes_received_ = 0, bytes_sent_ = 0;  // before validation (amplification)
  size_t datagram_len_ = 0;                       // the datagram being received
  std::optional<std::array<uint8_t, 8>> path_challenge_;
  net::Addr challenge_addr_;
  TimePoint challenge_deadline_{};
  bool challenge_sent_ = false;
  TimePoint challenge_resend_{};
  std::deque<std::pair<net::Addr, std::array<uint8_t, 8>>> path_responses_;
  // Peer addresses validated earlier on this connection: a peer that returns to one (port
  // hopping cycles through a few) is not held to the amplification limit again.
  std::array<net::AddrPort, 4> validated_addrs_{};
  size_t validated_next_ = 0;
  // The validated address the peer last left: the path falls back to it when the new one does
  // not answer its challenge in time.
  net::Addr last_validated_;
  // Set while a datagram carries a path challenge or response: such datagrams are padded to
  // the minimum size, which proves the path's size and gives the validating side room to send.
  bool path_frame_in_datagram_ = false;

  // ECN: off by configuration; marking while testing the path, and on once the peer's counts
  // proved it; failed (no more marks) when the counts were missing or wrong or every marked
  // packet of the test was lost.
  enum class Ecn { kOff, kTesting, kCapable, kFailed };
  Ecn ecn_ = Ecn::kOff;
  uint64_t ecn_test_lost_ = 0;
  uint8_t datagram_ecn_ = 0;  // of the datagram being received

  // Recovery and congestion
  congestion::RTTStats rtt_;
  std::unique_ptr<congestion::CongestionControl> cc_;
  congestion::CongestionControlEx* cc_ex_ = nullptr;
  int64_t bytes_in_flight_ = 0;
  int pto_count_ = 0;
  TimePoint pacing_at_{};
  size_t max_datagram_ = 1252;
  // Path MTU discovery
  size_t mtu_probe_size_ = 0;  // in flight
  size_t mtu_low_ = 0, mtu_high_ = 0;
  TimePoint mtu_next_probe_{};

  // Idle
  Duration idle_timeout_{};
  TimePoint idle_deadline_{};
  TimePoint last_packet_sent_{};
  TimePoint last_keepalive_base_{};
  TimePoint last_sent_eliciting_{};
  bool ack_eliciting_since_receive_ = false;
  bool keepalive_pending_ = false;

  // Streams and flow control
  std::map<uint64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> send_queue_;
  std::deque<uint64_t> window_updates_;  // streams whose MAX_STREAM_DATA waits
  std::vector<std::shared_ptr<StreamState>> blocked_on_connection_;
  uint64_t accept_next_bidi_ = 0, accept_next_uni_ = 0;  // next index the peer opened to hand out
  uint64_t next_local_bidi_ = 0, next_local_uni_ = 0;    // next stream index we open
  uint64_t peer_max_bidi_ = 0, peer_max_uni_ = 0;        // how many the peer lets us open
  uint64_t next_remote_bidi_ = 0, next_remote_uni_ = 0;  // next index the peer may open
  uint64_t max_remote_bidi_ = 0, max_remote_uni_ = 0;    // our limits
  uint64_t closed_remote_bidi_ = 0, closed_remote_uni_ = 0;
  bool max_streams_pending_[2] = {false, false};  // bidi, uni
  uint64_t send_max_data_ = 0, sent_data_ = 0, data_blocked_at_ = 0;
  uint64_t recv_max_data_ = 0, recv_window_ = 0, recv_highest_total_ = 0, recv_consumed_ = 0;
  // Bytes that readers took without the connection's lock, not yet in recv_consumed_, and
  // what they may take before the connection's limit is due to be raised (below zero: due).
  std::atomic<uint64_t> read_unfolded_{0};
  std::atomic<int64_t> read_budget_{0};
  TimePoint conn_window_epoch_{};
  bool max_data_pending_ = false;
  std::deque<ControlFrame> control_;
  bool handshake_done_pending_ = false;
  // Bidirectional and unidirectional accepts wait apart: a new stream wakes only its kind's
  // acceptor (a server that accepts both would wake, and move, two tasks per stream).
  // Likewise a datagram's reader and a sender waiting for room in the queue: a sent datagram
  // must not wake the reader.
  CondVar accept_cv_[2], open_cv_, datagram_in_cv_, datagram_room_cv_;

  // Datagrams
  uint64_t peer_max_datagram_ = 0;
  std::deque<Bytes> datagrams_out_, datagrams_in_;

  ConnectionStats stats_;
};

// A packet being built: where it sits in its datagram, its header's layout and keys, its record,
// and the stream bytes its seal reads from their send buffers.
struct ConnectionImpl::Built {
  SpaceId space = kInitial;
  size_t start = 0;
  size_t header_len = 0;
  size_t payload_len = 0;
  size_t pn_offset = 0;
  size_t pn_len = 0;
  bool long_header = false;
  LongHeaderLayout layout;
  uint64_t pn = 0;
  PacketKeys* keys = nullptr;
  SentPacket rec;
  // Stream bytes left in their send buffers until the seal (positions from the packet's start);
  // beyond kMaxPieces they are copied in.
  static constexpr size_t kMaxPieces = 8;
  std::array<PayloadPiece, kMaxPieces> pieces;
  size_t piece_count = 0;
  // A packet protected after the lock was let go: its datagram's place in the pass's output.
  size_t out_index = 0;
};

}  // namespace torvane::transport::quic::detail
