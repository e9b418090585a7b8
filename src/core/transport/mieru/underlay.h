#pragma once
// The underlays of mieru: one TCP connection or one UDP flow between a client and a server, each
// carrying many sessions (streams). Sessions are the streams of the multiplexing layer
// (`mux::Stream`); the underlay is their owner, turning their writes into sealed segments and the
// peer's segments back into their bytes.
//
// TCP: each direction sends its nonce once, before its first segment, and counts it up by one for
// every sealed part after; segments arrive in order, so sequence numbers are only written.
//
// UDP: every packet has a fresh nonce and holds one segment. Sessions number their segments
// (open, data and close) and the receiver acknowledges them (data segments carry the
// acknowledgement of the other direction, ack segments carry it alone): the next sequence number
// wanted and the window of segments it takes beyond it. The sender keeps what is unacknowledged,
// sends again after a timeout that doubles with every try, or at once on the third repeated
// acknowledgement and, until the loss is repaired, on every acknowledgement that moves only part
// of the way. A window shut with nothing in flight is probed with the next segment, so that a
// lost window update cannot hold the flow. A session ends when a segment was tried kMaxTries
// times and the peer has said nothing of the session for kPeerSilent. A session whose side was
// closed lingers until its last segments are acknowledged.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/pool/pool.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/sync.h"
#include "core/transport/mieru/pattern.h"
#include "core/transport/mieru/protocol.h"
#include "core/transport/mux/stream.h"

namespace torvane::transport::mieru {

inline constexpr size_t kTcpMaxPayload = 16 * 1024;
// The most a stream's write hands the TCP underlay at once: a run of segments of at most
// kTcpMaxPayload bytes each, sealed and written together.
inline constexpr size_t kTcpMaxRun = 4 * kTcpMaxPayload;
inline constexpr size_t kUdpMaxPayload = 1200;
inline constexpr size_t kUdpWindow = 96;       // segments in flight per session
inline constexpr size_t kRecvLimit = 4 << 20;  // bytes a session buffers for its reader
inline constexpr int kMaxTries = 12;
inline constexpr Duration kPeerSilent = std::chrono::seconds(30);
// What the UDP sockets of the underlays buffer, so that a burst of the peer waits in the socket
// instead of being dropped (forced where the process may, else up to the system's cap).
inline constexpr int kUdpSocketBuffer = 4 << 20;
// Datagrams a reader of a UDP socket handles before the other tasks of its worker get a turn
// (while datagrams keep coming, its reads never park).
inline constexpr int kUdpReadBurst = 64;

// Random bytes for paddings: a ChaCha20 keystream under a random key of its own, so that a segment
// costs no system call for them. Not shared between tasks.
class PaddingSource {
 public:
  PaddingSource();
  void Fill(uint8_t* p, size_t n);

 private:
  std::array<uint8_t, 32> key_;
  uint64_t counter_ = 0;
};

// What both ends of an underlay need.
struct UnderlaySettings {
  bool server = false;
  std::string user;
  Hash hashed{};  // the client's hashed password, for the keys of its clock
  WallClock clock = SystemNow;
  std::optional<TrafficPattern> pattern;
  // The underlay carries one session and ends with it (multiplexing off).
  bool single_session = false;
};

class Underlay : public mux::StreamOwner, public std::enable_shared_from_this<Underlay> {
 public:
  using OnSession = std::function<void(mux::StreamPtr)>;
  explicit Underlay(UnderlaySettings settings);
  ~Underlay() override = default;

  // Client side: opens a session. early goes inside the open request (the no-wait handshake);
  // with wait the call returns once the server answered (or ctx ends).
  Result<mux::StreamPtr> OpenSession(const ContextPtr& ctx, std::span<const uint8_t> early,
                                     bool wait);
  // Server side: called with every session a client opens.
  void SetOnSession(OnSession fn);
  size_t Sessions() const;
  bool Closed() const;
  // Ends the underlay and every session on it with err.
  virtual void Close(const Error& err);
  const std::shared_ptr<Signal>& Done() const { return done_; }
  const std::string& User() const { return settings_.user; }
  // Runs once when the underlay ends (closes what it reads from).
  void SetCloser(std::function<void()> fn) { closer_ = std::move(fn); }

  // mux::StreamOwner
  Error SendData(uint32_t id, std::span<const uint8_t> p, const mux::WriteGate& gate) override;
  void WakeWriters() override;
  Error SendFin(uint32_t id) override;
  void StreamClosed(uint32_t id, bool fin_sent, size_t dropped) override;
  void Consumed(uint32_t id, size_t n) override;
  size_t MaxFrame() const override;

 protected:
  struct Out {
    Metadata m;
    std::vector<uint8_t> payload;
    TimePoint sent;
    int tries = 0;
  };
  struct In {
    Metadata m;
    std::vector<uint8_t> payload;
  };
  struct Session {
    std::weak_ptr<mux::Stream> stream;
    bool opened = false;      // client: the server answered the open request
    bool local_fin = false;   // this side sent its close request
    bool remote_fin = false;  // the peer sent its close request
    bool gone = false;        // the stream was closed; the session lingers for its acks (UDP)
    TimePoint gone_at;
    // UDP
    uint32_t next_seq = 0;
    std::map<uint32_t, Out> unacked;
    uint32_t peer_unack = 0;
    uint32_t peer_window = kUdpWindow;
    uint32_t recv_next = 0;
    std::map<uint32_t, In> reorder;
    bool ack_due = false;
    int since_ack = 0;
    int dup_acks = 0;
    uint32_t advertised = kUdpWindow;
    TimePoint heard = Now();  // the peer's last acknowledgement of the session
    // A loss being repaired: every acknowledgement below recover sends the next hole again.
    bool recovering = false;
    uint32_t recover = 0;
    bool resend_front = false;  // the first unacknowledged segment goes out again now
  };
  struct Resend {
    Metadata m;
    std::vector<uint8_t> payload;
  };

  bool udp() const { return udp_; }
  Direction Sends() const { return settings_.server ? kServerSends : kClientSends; }
  uint32_t NowMinutes() const { return UnixMinutes(settings_.clock()); }
  // Seals and sends one segment now.
  virtual Error Transmit(const Metadata& m, std::span<const uint8_t> payload) = 0;
  // A segment of the peer in order (TCP) or after reordering (UDP).
  void HandleSegment(const Metadata& m, std::span<const uint8_t> payload);
  // Hands the peer's bytes to a session's stream, waiting while its buffer is full (TCP).
  void DeliverData(uint32_t id, std::span<const uint8_t> payload);
  void DeliverData(uint32_t id, std::span<const std::span<const uint8_t>> payload);
  // UDP: one packet of the peer, opened.
  void HandlePacket(const Metadata& m, std::span<const uint8_t> payload);
  // UDP: the timer's work, every few milliseconds.
  void Tick();
  Error SendSequenced(uint32_t id, uint8_t type, std::span<const uint8_t> payload,
                      const mux::WriteGate* gate);
  Metadata NewMetadata(uint8_t type, uint32_t id, uint16_t payload_len);
  void FillAck(Session& s, Metadata& m);
  void ProcessAck(Session& s, uint32_t unack, uint16_t window);
  // One more try of o, its acknowledgement of the other direction made current.
  Resend Retry(Session& s, Out& o, TimePoint now);
  // Sends the segment ProcessAck asked to send again; lk is released while it goes out.
  void ResendFront(uint32_t id, std::unique_lock<std::mutex>& lk);
  void SendAck(uint32_t id, Session& s, std::unique_lock<std::mutex>& lk);
  void DeliverInOrder(uint32_t id, Session& s, std::unique_lock<std::mutex>& lk);
  mux::StreamPtr NewSessionLocked(uint32_t id);
  void ForgetLocked(uint32_t id);

  UnderlaySettings settings_;
  bool udp_ = false;
  Shaper shaper_;  // under write_mu_
  Mutex write_mu_;

  mutable std::mutex mu_;
  CondVar cv_;  // sessions opened, acknowledgements, consumed bytes, closing
  std::map<uint32_t, Session> sessions_;
  std::deque<uint32_t> ended_;  // recently ended session ids (UDP), so late segments open none
  std::set<uint32_t> ended_set_;
  bool closed_ = false;
  Error err_;
  OnSession on_session_;
  std::shared_ptr<Signal> done_ = std::make_shared<Signal>();
  TimePoint last_recv_ = Now();
  bool opened_any_ = false;
  std::atomic<int> room_waiters_{0};  // changed under mu_: DeliverData calls waiting for room
  std::function<void()> closer_;
};
using UnderlayPtr = std::shared_ptr<Underlay>;

// A TCP underlay over conn with its key. The server builds it after reading the client's first
// metadata (first, with the receive nonce counted past it); the client with neither.
class TcpUnderlay final : public Underlay {
 public:
  TcpUnderlay(UnderlaySettings settings, net::ConnPtr conn, const Key& key,
              std::optional<Nonce> recv_nonce = std::nullopt,
              std::optional<Metadata> first = std::nullopt);
  // Starts the reader task.
  Error Start();
  void Close(const Error& err) override;
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  Error Transmit(const Metadata& m, std::span<const uint8_t> payload) override;
  void ReadLoop();
  // The next segment; payload points into the read buffer, valid until the next call.
  Error ReadSegment(Metadata& m, std::span<uint8_t>& payload, bool have_metadata);
  // Makes at least n bytes ready at the read position with as few reads as the peer allows.
  Error Fill(size_t n);
  Error WriteShaped(std::span<const uint8_t> b);
  // Hands the data segments gathered in pending_ to their session.
  void FlushDeliveries();

  net::ConnPtr conn_;
  Key key_;
  Nonce send_nonce_;
  bool sent_nonce_ = false;     // under write_mu_
  bool first_written_ = false;  // under write_mu_: the first write (shaped) went out
  PaddingSource padding_;       // under write_mu_
  std::optional<Nonce> recv_nonce_;
  std::optional<Metadata> first_;
  // Received bytes of the reader task: [rpos_, rend_) not yet parsed. Taken from the pool when
  // bytes arrive, given back when drained, so that a quiet underlay holds no buffer.
  pool::Buffer rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  // Data segments of one session in rbuf_ not yet delivered (the reader task's).
  std::vector<std::span<const uint8_t>> pending_;
  uint32_t pending_id_ = 0;
};

// Seals one UDP packet: nonce, metadata, paddings and payload.
std::vector<uint8_t> SealPacket(const Key& key, Nonce nonce, const Metadata& m,
                                std::span<const uint8_t> payload, Shaper& shaper);
// Opens one UDP packet with key; nullopt when it is not one sealed with key.
struct OpenedPacket {
  Metadata m;
  std::vector<uint8_t> payload;
};
std::optional<OpenedPacket> OpenPacket(const Key& key, std::span<const uint8_t> packet);

// A UDP underlay: send writes one packet to the peer; the owner feeds it the peer's packets.
class UdpUnderlay final : public Underlay {
 public:
  using Send = std::function<Error(std::span<const uint8_t>)>;
  UdpUnderlay(UnderlaySettings settings, Send send, net::Addr local, net::Addr remote);
  // Starts the timer task.
  Error Start();
  // The key that sealed the peer's last packet, used for what this side sends (the server), or
  // the keys of this side's clock (the client, which sets none).
  void SetKey(const Key& key);
  // A packet of the peer, already opened.
  void Receive(const Metadata& m, std::span<const uint8_t> payload) { HandlePacket(m, payload); }
  TimePoint LastReceived() const;
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }

 private:
  Error Transmit(const Metadata& m, std::span<const uint8_t> payload) override;

  Send send_;
  net::Addr local_, remote_;
  std::optional<Key> key_;        // under write_mu_
  int64_t key_time_ = INT64_MIN;  // the rounded time of the client's cached key
  Key clock_key_{};
  bool first_packet_ = true;
};

// Gives a UDP socket kUdpSocketBuffer both ways (nothing when it is not a system socket).
void GrowSocketBuffers(const net::PacketConn& conn);

// Seen nonces of the last minutes: a segment whose nonce came before is a replay.
class ReplayFilter {
 public:
  // False when the nonce was seen within the last two rotation periods (it is recorded
  // otherwise).
  bool Admit(const Nonce& nonce);

 private:
  std::mutex mu_;
  std::set<Nonce> current_, previous_;
  TimePoint rotated_ = Now();
};

}  // namespace torvane::transport::mieru
