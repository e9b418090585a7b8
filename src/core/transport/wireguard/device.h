#pragma once
// A WireGuard device of our own: the Noise_IKpsk2 handshake (initiator and responder, mac1 and
// mac2, cookie replies under load), the current, previous and next keypairs of each peer, the
// protocol's timers, the RFC 6479 replay filter, cryptokey routing and roaming, and the data
// path between a tunnel (IP packets) and a bind (datagrams).
//
//   Tun::Read -> route by destination -> stage -> encrypt -> Bind::Send
//   Bind::Receive -> message kind -> handshake, cookie or decrypt -> source check -> Tun::Write
//
// It is configured with the cross-platform configuration text (IpcSet) and reports with the same
// form (IpcGet). That text holds the keys: it is never logged, and refusals name the key and the
// line, never the value. The timers run on a clock the tests may replace: with their own clock
// they call Tick themselves, with the real one a task ticks every 100 ms.
//
// AmneziaWG (Options::Amnezia) reshapes the messages on the wire (amnezia.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/sync.h"
#include "core/transport/wireguard/allowed_ips.h"
#include "core/transport/wireguard/amnezia.h"
#include "core/transport/wireguard/bind.h"
#include "core/transport/wireguard/crypto.h"

namespace torvane::transport::wireguard {

// The protocol's limits (the paper's constants).
inline constexpr Duration kRekeyAfterTime = seconds(120);
inline constexpr Duration kRejectAfterTime = seconds(180);
inline constexpr Duration kRekeyAttemptTime = seconds(90);
inline constexpr Duration kRekeyTimeout = seconds(5);
inline constexpr Duration kKeepaliveTimeout = seconds(10);
inline constexpr Duration kCookieSecretMaxAge = seconds(120);
inline constexpr Duration kCookieSecretLatency = seconds(5);
inline constexpr Duration kHandshakeInitiationRate = milliseconds(20);
inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);
inline constexpr int kMaxTimerHandshakes = 18;  // REKEY_ATTEMPT_TIME / REKEY_TIMEOUT
inline constexpr size_t kMaxStagedPackets = 128;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kMinTransportSize = kTransportHeaderSize + kTagSize;
enum MessageType : uint32_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4 };

// The tunnel side: IP packets.
class Tun {
 public:
  virtual ~Tun() = default;
  // The next packet the local stack sends; errors::NetClosing once closed.
  virtual net::IoResult Read(std::span<uint8_t> p) = 0;
  // Up to slots.size() packets: waits for the first, takes those already waiting; each length
  // into its slot's n, the count as the result. The default reads one.
  virtual Result<size_t> ReadBatch(std::span<Datagram> slots);
  virtual Error Write(std::span<const uint8_t> packet) = 0;
  // The same inside a batch: with more, the next packet of the batch follows at once, and the
  // tunnel may hold what the packet makes it do (acknowledge, wake a reader) until a packet
  // without more (an empty one only ends the batch). The default writes each.
  virtual Error WriteBatched(std::span<const uint8_t> packet, bool more) {
    return packet.empty() ? Error() : Write(packet);
  }
  // The end of a batch (packet may be empty), and what the local stack sent meanwhile for the
  // caller to send itself in place of waking the reader, when the tunnel can tell it all fits
  // slots: each length into its slot's n, the count as the result. The default ends the batch
  // and takes nothing.
  virtual Result<size_t> WriteLast(std::span<const uint8_t> packet, std::span<Datagram> slots) {
    (void)slots;
    if (Error e = WriteBatched(packet, false)) return e;
    return size_t(0);
  }
  virtual Error Close() = 0;
  virtual uint32_t MTU() const = 0;
};
using TunPtr = std::shared_ptr<Tun>;

class DeviceClock {
 public:
  virtual ~DeviceClock() = default;
  virtual TimePoint Now() = 0;
  virtual std::chrono::system_clock::time_point Wall() = 0;
  // Whether the device's own task runs the timers (every 100 ms of real time); a clock that a
  // test moves by hand says no, and the test calls Tick after each move.
  virtual bool TicksItself() const { return false; }
};

struct Logger {
  std::function<void(const std::string&)> Verbose;
  std::function<void(const std::string&)> Error;
};

struct DeviceOptions {
  TunPtr Tun;
  BindPtr Bind;
  Logger Log;
  int Workers = 0;  // accepted; one receive and one send task serve a device
  // Null: the real clock and a ticking task. A test's clock: the test calls Tick, unless the
  // clock ticks itself.
  std::shared_ptr<DeviceClock> Clock;
  bool Amnezia = false;
  // Handshake messages per second above which the device is under load (asks for cookies).
  int UnderLoadAfter = 128;
};

class Peer;
struct Keypair;

class Device : public std::enable_shared_from_this<Device> {
 public:
  static Result<std::shared_ptr<Device>> New(DeviceOptions options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies configuration text; the first refusal ends it (what came before stays applied).
  Error IpcSet(std::string_view text);
  std::string IpcGet();
  // Starts the tasks that move packets (and tick, with the real clock).
  Error Up();
  // Ends the tasks and closes the bind and the tunnel. Idempotent.
  void Close();

  // One datagram from the bind, as the receive task hands it on (tests and fuzzing call it).
  // more: another datagram of the same receive follows; held (when given) is set to whether a
  // packet went to the tunnel with more, so that the batch still needs its end.
  void ReceiveDatagram(std::span<uint8_t> datagram, const net::AddrPort& from, bool more = false,
                       bool* held = nullptr);
  // One packet from the tunnel.
  void SendPacket(std::span<const uint8_t> packet);
  // Packets read together from the tunnel: each peer's go out in one batch.
  void SendPackets(std::span<const Datagram> packets);
  // Runs the timers that are due.
  void Tick();

  const DeviceOptions& Options() const { return o_; }

 private:
  friend class Peer;
  struct Identity {
    Key priv{}, pub{};
    bool set = false;
    Key mac1_key{}, cookie_key{};  // of our own public key: checking mac1, sealing cookies
  };
  struct IndexEntry {
    std::weak_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null: the peer's handshake
  };

  explicit Device(DeviceOptions o);
  TimePoint Now() const;
  std::chrono::system_clock::time_point Wall() const;
  void LogVerbose(const std::string& s) const;
  void LogError(const std::string& s) const;

  Identity GetIdentity() const;
  std::shared_ptr<Peer> PeerOf(const Key& pub) const;
  std::vector<std::shared_ptr<Peer>> AllPeers() const;
  void RemovePeer(const std::shared_ptr<Peer>& p);
  Error SetPrivateKey(const Key& k, bool zero);

  uint32_t NewIndex(const std::shared_ptr<Peer>& peer, std::shared_ptr<Keypair> keypair);
  void DropIndex(uint32_t index);
  IndexEntry LookupIndex(uint32_t index) const;

  // Handshake messages.
  bool CheckMacs(std::span<uint8_t> msg, const net::AddrPort& from);
  bool UnderLoad();
  bool RateAllows(const net::IP& ip);
  Mac CookieFor(const net::AddrPort& from);
  void SendCookieReply(std::span<const uint8_t> msg, const net::AddrPort& from);
  void ConsumeInitiation(std::span<const uint8_t> msg, const net::AddrPort& from);
  void ConsumeResponse(std::span<const uint8_t> msg, const net::AddrPort& from);
  void ConsumeCookieReply(std::span<const uint8_t> msg);
  void ReceiveTransport(std::span<uint8_t> msg, const net::AddrPort& from, bool more, bool* held);

  // Sending.
  // Queues a packet for the peer its destination routes to; that peer, or null.
  std::shared_ptr<Peer> Stage(std::span<const uint8_t> packet);
  void SendHandshakeInitiation(const std::shared_ptr<Peer>& p, bool retry);
  void SendStaged(const std::shared_ptr<Peer>& p);
  void SendKeepalive(const std::shared_ptr<Peer>& p);
  Error SendMessage(Peer& p, std::span<uint8_t> msg, MessageType type);
  // A message's kind as written on the wire (AmneziaWG's header values).
  uint32_t HeaderValue(MessageType kind);
  // Out to an address, with AmneziaWG's prefix, signature packets and junk.
  Error SendRaw(std::span<uint8_t> msg, const net::AddrPort& to, MessageType kind);

  void TickPeer(const std::shared_ptr<Peer>& p, TimePoint now);

  DeviceOptions o_;
  mutable std::mutex id_mu_;
  Identity id_;
  uint16_t listen_port_ = 0;
  uint32_t fwmark_ = 0;
  AmneziaConfig amnezia_;  // under id_mu_

  mutable std::shared_mutex peers_mu_;  // peers_ and routes_
  std::map<Key, std::shared_ptr<Peer>> peers_;
  AllowedIPs routes_;

  mutable std::mutex index_mu_;
  std::unordered_map<uint32_t, IndexEntry> index_;

  std::mutex load_mu_;  // the load meter, the rate limiter and the cookie secret
  TimePoint load_window_{};
  int load_count_ = 0;
  TimePoint under_load_until_{};
  struct Bucket {
    double tokens = 0;
    TimePoint at{};
  };
  std::map<std::array<uint8_t, 16>, Bucket> buckets_;
  TimePoint buckets_swept_{};
  Key cookie_secret_{};
  TimePoint cookie_secret_at_{};

  std::atomic<uint32_t> signature_counter_{0};
  std::atomic<bool> up_{false}, closed_{false};
  WaitGroup tasks_;
  Signal closing_;
};
using DevicePtr = std::shared_ptr<Device>;

}  // namespace torvane::transport::wireguard
