/*
 * Runs the WireGuard protocol between a tunnel and a bind. Packets from the tunnel are routed to a
 * peer, staged, sealed and sent; datagrams are told apart and authenticated, then advance a
 * handshake or end up in the tunnel. Each Peer keeps its handshake, keypairs and timers under its
 * mu, and a table maps the index in a message to a handshake or keypair. Without a usable session
 * SendStaged starts a handshake, and the packets wait for it. A peer's mu is taken before
 * index_mu_ or id_mu_, and is released before a message is sent.
 */
#include "core/transport/wireguard/device.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <vector>

#include "core/common/encoding/format.h"
#include "core/common/pool/pool.h"
#include "core/common/runtime/task.h"
#include "core/transport/wireguard/replay.h"

namespace torvane::transport::wireguard {

namespace {

// Both strings are hashed into the starting values of every handshake, so the two ends must agree
// on them byte for byte.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
// Hashed in front of a public key, these labels turn it into two separate keys, one for mac1 and
// one for cookie replies.
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
constexpr Duration kTickInterval = milliseconds(100);
constexpr size_t kReceiveBatch = 32;  // datagrams one receive may take
constexpr size_t kSendBatch = 32;     // packets one read from the tunnel may take
// Larger than any UDP payload, so a slot of this size holds whatever arrives.
constexpr size_t kMaxDatagram = 65536;
constexpr size_t kAnswerBatch = 32;  // packets the receive task may send after its batch

Bytes_ View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const Key& InitialChainKey() {
  static const Key k = Hash({View(kConstruction)});
  return k;
}
// Stops short of the responder's public key, which differs from peer to peer and is hashed in by
// each handshake.
const Key& InitialHash() {
  static const Key h = Hash({InitialChainKey(), View(kIdentifier)});
  return h;
}

// Written byte by byte, so the order is little-endian on any host and p needs no alignment: 1
// gives 01 00 00 00.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Between 0 and 333 ms, so that two peers that began together do not keep sending their
// initiations at the same moment.
Duration Jitter() { return milliseconds(RandomU32() % 334); }

// Randomness for AmneziaWG's shaping (header values, prefixes, junk lengths and bytes), which
// hides the look of the traffic and guards no secret: taken from the system 4 KiB at a time per
// thread rather than with a system call for every message. Each byte is handed out once.
void ShapingBytes(std::span<uint8_t> out) {
  // used starts at the pool's size, which means spent, so a thread's first call fills the pool. A
  // first request for 5000 bytes takes 4096, refills, and takes 904 more.
  thread_local std::array<uint8_t, 4096> pool;
  thread_local size_t used = pool.size();
  while (!out.empty()) {
    if (used == pool.size()) {
      RandomBytes(pool);
      used = 0;
    }
    const size_t n = std::min(out.size(), pool.size() - used);
    std::memcpy(out.data(), pool.data() + used, n);
    used += n;
    out = out.subspan(n);
  }
}

uint64_t ShapingU64() {
  uint64_t v;
  ShapingBytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

bool IsZero(const Key& k) {
  uint8_t any = 0;
  for (uint8_t b : k) any |= b;
  return any == 0;
}

// The clock a device gets when its options bring none. Because TicksItself is true, Up starts the
// timer task; under a clock that answers false, Tick has to be called from outside or no timer
// fires.
class RealClock final : public DeviceClock {
 public:
  TimePoint Now() override { return torvane::Now(); }
  std::chrono::system_clock::time_point Wall() override { return std::chrono::system_clock::now(); }
  bool TicksItself() const override { return true; }
};

std::string Hex(Bytes_ b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// out may be partly written when this fails, so callers parse into a local key and use it only on
// success. Capital letters are accepted, though Hex writes small ones.
bool ParseHexKey(std::string_view s, Key& out) {
  if (s.size() != 64) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Digits only, without sign or space, and out is left alone on failure. v is compared with max
// after each digit, so for the 16-bit and 32-bit types used here it never comes near 64 bits:
// 65536 against a maximum of 65535 fails at its last digit.
template <typename T>
bool ParseUint(std::string_view s, T max, T& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return false;
  }
  out = static_cast<T>(v);
  return true;
}

// The endpoint text of the configuration: "ip:port", an IPv6 address in brackets.
bool ParseEndpoint(std::string_view s, net::AddrPort& out) {
  auto ap = net::AddrPort::Parse(s);
  if (!ap.ok() || !ap->Addr().IsValid()) return false;
  // Unmapped, so that an IPv4 address written in IPv6 form equals its plain form when IpcSet
  // checks whether an endpoint moved.
  out = net::AddrPort(ap->Addr().Unmap(), ap->Port());
  return true;
}

}  // namespace

// One direction pair of transport keys and its counters.
struct Keypair {
  Keypair(const Key& send_key, const Key& recv_key, bool initiator, TimePoint created)
      : send(send_key, true), recv(recv_key, false), initiator(initiator), created(created) {}
  AeadKey send, recv;
  const bool initiator;
  const TimePoint created;
  // local_index is the one we chose, by which the peer's packets find this keypair; remote_index
  // is the peer's and goes into each packet we send.
  uint32_t local_index = 0, remote_index = 0;
  // The next nonce to use; fetch_add gives each value to one packet. Storing kRejectAfterMessages
  // here ends sending on the keypair while it can still receive.
  std::atomic<uint64_t> send_counter{0};
  std::mutex replay_mu;
  ReplayFilter replay;
};

// A handshake under way, guarded by the peer's mu. An initiator fills it in
// SendHandshakeInitiation and ConsumeResponse uses it up; a responder passes through it within
// ConsumeInitiation. It is cleared when the keypair is made, so the ephemeral private key does not
// outlive the handshake.
struct Handshake {
  enum State {
    kNone,
    kInitiationCreated,
    kInitiationConsumed,
    kResponseCreated,
    kResponseConsumed
  };
  State state = kNone;
  Key hash{}, chaining{}, local_ephemeral{}, remote_ephemeral{};
  uint32_t local_index = 0, remote_index = 0;
  // Forgets local_index without touching the index table, so the caller must first note the index
  // for dropping, unless a keypair has taken it over.
  void Clear() {
    Wipe(hash);
    Wipe(chaining);
    Wipe(local_ephemeral);
    Wipe(remote_ephemeral);
    state = kNone;
    local_index = remote_index = 0;
  }
};

// One remote party. current is the keypair we send on, previous still opens packets that were
// under way when the keys changed, and next is one we made as responder and may not send on until
// the initiator has used it. Tasks may hold a peer after its removal, which is why removed exists.
class Peer {
 public:
  explicit Peer(const Key& pub) : public_key(pub) {
    mac1_key = Hash({View(kLabelMac1), pub});
    cookie_key = Hash({View(kLabelCookie), pub});
  }
  const Key public_key;
  Key mac1_key{}, cookie_key{};  // of the peer's key: our mac1 to it, its cookie replies

  std::mutex mu;  // everything below
  Key psk{};
  Key static_static{};  // DH(our private key, its public key); zero when none
  Handshake hs;
  // The newest timestamp accepted. An initiation must carry a later one, so a recorded initiation
  // does not work a second time.
  Tai64n last_timestamp{};
  TimePoint last_initiation_consumed{};
  TimePoint last_sent_handshake{};
  // While false, last_sent_handshake is not looked at, so the next initiation passes the
  // kRekeyTimeout limit.
  bool sent_handshake = false;
  std::shared_ptr<Keypair> current, previous, next;
  net::AddrPort endpoint;
  uint16_t persistent_keepalive = 0;
  // Packets waiting for a session or an endpoint, oldest first; an empty buffer stands for a
  // keep-alive.
  std::deque<pool::Buffer> staged;
  // The timers: a deadline each, kNoDeadline when not armed.
  TimePoint retransmit_at{}, send_keepalive_at{}, new_handshake_at{}, zero_keys_at{},
      persistent_at{};
  // More data came while a keep-alive was already scheduled, so a second one follows the first.
  bool need_another_keepalive = false;
  // Keeps packets received late in a session's life from each asking for a new handshake; it is
  // reset when a new session is ready.
  bool sent_last_minute_handshake = false;
  int handshake_attempts = 0;
  // A cookie the peer gave us, and the mac1 of our last handshake message (the cookie's aad).
  Mac cookie{};
  TimePoint cookie_at{};
  bool has_cookie = false;
  Mac last_mac1{};
  bool has_last_mac1 = false;
  std::chrono::system_clock::time_point last_handshake{};
  // Atomic because they are added to without mu.
  std::atomic<uint64_t> rx_bytes{0}, tx_bytes{0};
  // Checked under mu before a peer gets new keys, so that a task still holding a removed peer
  // cannot bring it back to life.
  bool removed = false;

  // Forgets keys and handshake (under mu); the indexes to drop.
  std::vector<uint32_t> ZeroKeys() {
    std::vector<uint32_t> drop;
    for (auto* kp : {&current, &previous, &next})
      if (*kp) {
        drop.push_back((*kp)->local_index);
        kp->reset();
      }
    // A handshake without a keypair yet has an index of its own in the table.
    if (hs.local_index) drop.push_back(hs.local_index);
    hs.Clear();
    return drop;
  }
};

// Does one Read into the first slot, however many slots there are; with no slots it returns 0
// without reading.
Result<size_t> Tun::ReadBatch(std::span<Datagram> slots) {
  if (slots.empty()) return size_t(0);
  net::IoResult r = Read(slots[0].buf);
  if (r.err) return r.err;
  slots[0].n = r.n;
  return size_t(1);
}

// The device has to live in a shared_ptr, because Up calls shared_from_this for its tasks.
Result<std::shared_ptr<Device>> Device::New(DeviceOptions options) {
  if (!options.Tun) return Error::New("wireguard device: no tunnel");
  if (!options.Bind) return Error::New("wireguard device: no bind");
  return std::shared_ptr<Device>(new Device(std::move(options)));
}

Device::Device(DeviceOptions o) : o_(std::move(o)) {
  if (!o_.Clock) o_.Clock = std::make_shared<RealClock>();
}

// Running tasks hold a reference to the device, so letting go of the last outside one does not end
// a device that is up; Close must be called for that.
Device::~Device() { Close(); }

TimePoint Device::Now() const { return o_.Clock->Now(); }
std::chrono::system_clock::time_point Device::Wall() const { return o_.Clock->Wall(); }
void Device::LogVerbose(const std::string& s) const {
  if (o_.Log.Verbose) o_.Log.Verbose(s);
}
void Device::LogError(const std::string& s) const {
  if (o_.Log.Error) o_.Log.Error(s);
}

// A copy, so that one handshake step works with a private and public key that belong together even
// if IpcSet changes them meanwhile.
Device::Identity Device::GetIdentity() const {
  std::lock_guard lk(id_mu_);
  return id_;
}

std::shared_ptr<Peer> Device::PeerOf(const Key& pub) const {
  std::shared_lock lk(peers_mu_);
  auto it = peers_.find(pub);
  return it == peers_.end() ? nullptr : it->second;
}

// A snapshot, so callers can lock or remove each peer without holding peers_mu_ over the loop.
std::vector<std::shared_ptr<Peer>> Device::AllPeers() const {
  std::shared_lock lk(peers_mu_);
  std::vector<std::shared_ptr<Peer>> out;
  for (auto& [k, p] : peers_) out.push_back(p);
  return out;
}

// The routes hold plain pointers to peers, so they are cleared under the same lock as the map
// entry; a lookup then cannot find a peer the map has lost. The keys go afterwards under the
// peer's own lock, and their indexes once that is released.
void Device::RemovePeer(const std::shared_ptr<Peer>& p) {
  {
    std::unique_lock lk(peers_mu_);
    routes_.RemovePeer(p.get());
    peers_.erase(p->public_key);
  }
  std::vector<uint32_t> drop;
  {
    std::lock_guard lk(p->mu);
    p->removed = true;
    drop = p->ZeroKeys();
    p->staged.clear();
  }
  for (uint32_t i : drop) DropIndex(i);
}

Error Device::SetPrivateKey(const Key& k, bool zero) {
  Identity id;
  if (!zero) {
    id.priv = k;
    id.pub = PublicKeyOf(k);
    id.set = true;
    id.mac1_key = Hash({View(kLabelMac1), id.pub});
    id.cookie_key = Hash({View(kLabelCookie), id.pub});
  }
  {
    std::lock_guard lk(id_mu_);
    // Setting the same key again stops here; going on would end every session for nothing.
    if (id_.set == id.set && Equal(id_.priv, id.priv)) return {};
    id_ = id;
  }
  // A peer with our own public key goes; every other peer's static secret is made again, and
  // its sessions, made with the old key, end.
  if (id.set)
    if (auto self = PeerOf(id.pub)) RemovePeer(self);
  for (auto& p : AllPeers()) {
    std::vector<uint32_t> drop;
    {
      // Without a key of ours, or when the exchange fails, the static secret is zero, and the
      // IsZero tests then refuse handshakes with this peer in both directions.
      std::lock_guard lk(p->mu);
      if (!id.set || !SharedSecret(id.priv, p->public_key, p->static_static))
        p->static_static.fill(0);
      drop = p->ZeroKeys();
    }
    for (uint32_t i : drop) DropIndex(i);
  }
  return {};
}

// 0 means no index, so it is never handed out, and a value in use is drawn again. Drawing and
// entering happen under one lock, so two callers cannot get the same index. A null keypair marks
// the entry as a handshake's.
uint32_t Device::NewIndex(const std::shared_ptr<Peer>& peer, std::shared_ptr<Keypair> keypair) {
  std::lock_guard lk(index_mu_);
  for (;;) {
    uint32_t i = RandomU32();
    if (i == 0 || index_.count(i)) continue;
    index_[i] = IndexEntry{peer, std::move(keypair)};
    return i;
  }
}

void Device::DropIndex(uint32_t index) {
  if (!index) return;
  std::lock_guard lk(index_mu_);
  index_.erase(index);
}

// An unknown index gives an empty entry, whose peer.lock() is null. The copy shares ownership of
// the keypair, so a packet can still be opened while another task drops the index.
Device::IndexEntry Device::LookupIndex(uint32_t index) const {
  std::lock_guard lk(index_mu_);
  auto it = index_.find(index);
  return it == index_.end() ? IndexEntry{} : it->second;
}

// --- configuration ---

Error Device::IpcSet(std::string_view text) {
  std::shared_ptr<Peer> peer;  // the peer of the current section
  Key pending{};               // a new peer's key, made once a line other than update_only comes
  bool pending_new = false, skip = false;
  size_t line_no = 0;
  // Names the line and the key but not the value, which may be a private key.
  auto refuse = [&](std::string_view what, std::string_view key) {
    return Errorf("IpcSet line %d: %s %s", line_no, what, key);
  };
  // Makes the peer that a public_key line announced. If another call has added the same key
  // meanwhile, emplace keeps that peer and the new object is discarded.
  auto materialize = [&]() {
    if (!pending_new) return;
    pending_new = false;
    auto p = std::make_shared<Peer>(pending);
    Identity id = GetIdentity();
    if (id.set && !SharedSecret(id.priv, p->public_key, p->static_static)) p->static_static.fill(0);
    std::unique_lock lk(peers_mu_);
    auto [it, added] = peers_.emplace(pending, p);
    peer = it->second;
  };
  size_t pos = 0;
  // With <= a text without a final newline and one with it both end properly: "a=1" plus newline
  // gives the line a=1 and then an empty line, which is skipped.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return refuse("line without '=' after", Format("%d", line_no - 1));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      // The section that ends here may have held nothing but its public_key line; its peer is made
      // now.
      materialize();
      Key k{};
      if (!ParseHexKey(value, k)) return refuse("invalid value for", key);
      peer = PeerOf(k);
      skip = false;
      Identity id = GetIdentity();
      if (id.set && Equal(id.pub, k)) {
        // Our own key: the section is read and dropped.
        peer.reset();
        skip = true;
        continue;
      }
      if (!peer) {
        pending = k;
        pending_new = true;
      }
      continue;
    }
    // skip is tested too, because a section that is being dropped has no peer, and its lines must
    // not be taken for device keys.
    if (!peer && !pending_new && !skip) {
      // Device keys.
      Key k{};
      if (key == "private_key") {
        if (!ParseHexKey(value, k)) return refuse("invalid value for", key);
        if (Error e = SetPrivateKey(k, IsZero(k))) return e;
      } else if (key == "listen_port") {
        uint16_t port = 0;
        if (!ParseUint<uint16_t>(value, 65535, port)) return refuse("invalid value for", key);
        if (Error e = o_.Bind->SetListenPort(port))
          return Errorf("IpcSet line %d: listen_port: %w", line_no, e);
        std::lock_guard lk(id_mu_);
        listen_port_ = port;
      } else if (key == "fwmark") {
        uint32_t mark = 0;
        if (!ParseUint<uint32_t>(value, 0xffffffffu, mark)) return refuse("invalid value for", key);
        std::lock_guard lk(id_mu_);
        fwmark_ = mark;
      } else if (key == "replace_peers") {
        if (value != "true") return refuse("invalid value for", key);
        for (auto& p : AllPeers()) RemovePeer(p);
      } else {
        // The change is made on a copy, which replaces the configuration only when the key is
        // known and its value accepted, so a refused line leaves it untouched.
        Result<bool> known = Error();
        {
          std::lock_guard lk(id_mu_);
          AmneziaConfig next = amnezia_;
          known = o_.Amnezia ? SetAmneziaKey(next, key, value) : Result<bool>(false);
          if (known.ok() && *known) amnezia_ = std::move(next);
        }
        if (!known.ok()) return Errorf("IpcSet line %d: %w", line_no, known.error());
        if (!*known) return refuse("unknown device key", key);
      }
      continue;
    }
    // Has to come before the section's other settings: the first of those makes the peer, and
    // after that this line changes nothing.
    if (key == "update_only") {
      if (value != "true") return refuse("invalid value for", key);
      // Only a peer that exists is updated.
      if (pending_new) {
        pending_new = false;
        skip = true;
      }
      continue;
    }
    if (skip) continue;
    materialize();
    if (key == "remove") {
      if (value != "true") return refuse("invalid value for", key);
      RemovePeer(peer);
      peer.reset();
      // The rest of the section, up to the next public_key, is ignored, as there is no peer left
      // to apply it to.
      skip = true;
    } else if (key == "preshared_key") {
      Key k{};
      if (!ParseHexKey(value, k)) return refuse("invalid value for", key);
      std::lock_guard lk(peer->mu);
      peer->psk = k;
    } else if (key == "endpoint") {
      net::AddrPort ap;
      if (!ParseEndpoint(value, ap)) return refuse("invalid value for", key);
      bool moved;
      {
        std::lock_guard lk(peer->mu);
        // A first endpoint, the same one again, or a peer without a session does not count as a
        // move.
        moved = peer->endpoint.IsValid() && peer->endpoint != ap && peer->current;
        peer->endpoint = ap;
        if (moved) {
          // The server behind the new address may not know our session (a second server with
          // the same keys): the session stops sending, and a new handshake starts at once
          // rather than after the 15 s of silence that would otherwise tell.
          peer->current->send_counter.store(kRejectAfterMessages);
          // Otherwise an initiation sent less than kRekeyTimeout ago would hold the new one back.
          peer->sent_handshake = false;
        }
      }
      // Called after mu is released, because SendHandshakeInitiation locks it again and std::mutex
      // is not recursive.
      if (moved && up_.load()) SendHandshakeInitiation(peer, false);
    } else if (key == "persistent_keepalive_interval") {
      uint16_t secs = 0;
      if (!ParseUint<uint16_t>(value, 65535, secs)) return refuse("invalid value for", key);
      bool send_now;
      {
        std::lock_guard lk(peer->mu);
        send_now = secs && !peer->persistent_keepalive && peer->endpoint.IsValid();
        peer->persistent_keepalive = secs;
        if (!secs) peer->persistent_at = kNoDeadline;
      }
      // Switched on while up: the first keep-alive goes out at once.
      if (send_now && up_.load()) SendKeepalive(peer);
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return refuse("invalid value for", key);
      std::unique_lock lk(peers_mu_);
      routes_.RemovePeer(peer.get());
    } else if (key == "allowed_ip") {
      auto prefix = net::Prefix::Parse(value);
      if (!prefix.ok() || !prefix->IsValid()) return refuse("invalid value for", key);
      std::unique_lock lk(peers_mu_);
      routes_.Insert(*prefix, peer.get());
    } else if (key == "protocol_version") {
      if (value != "1") return refuse("invalid value for", key);
    } else {
      return refuse("unknown peer key", key);
    }
  }
  // The last section may have ended at its public_key line.
  materialize();
  if (o_.Amnezia) {
    // Checked after the last line, when all values of this text are in place. A failure is
    // reported, but the values stay set.
    std::lock_guard lk(id_mu_);
    if (Error e = amnezia_.Check()) return Errorf("IpcSet: %w", e);
  }
  return {};
}

// The result holds the private key and the preshared keys in plain hex, so it must be kept out of
// logs.
std::string Device::IpcGet() {
  std::string out;
  {
    std::lock_guard lk(id_mu_);
    if (id_.set) out += "private_key=" + Hex(id_.priv) + "\n";
    // The port the bind reports goes before the configured one, which may be 0 for a port the
    // system picks.
    if (listen_port_ || o_.Bind->ListenPort())
      out +=
          Format("listen_port=%d\n", o_.Bind->ListenPort() ? o_.Bind->ListenPort() : listen_port_);
    if (fwmark_) out += Format("fwmark=%d\n", fwmark_);
    if (o_.Amnezia) out += AmneziaIpcGet(amnezia_);
  }
  for (auto& p : AllPeers()) {
    // Collected before p->mu is taken, so peers_mu_ and a peer's lock are not held together.
    std::vector<net::Prefix> prefixes;
    {
      std::shared_lock lk(peers_mu_);
      prefixes = routes_.PrefixesOf(p.get());
    }
    std::lock_guard lk(p->mu);
    out += "public_key=" + Hex(p->public_key) + "\n";
    out += "preshared_key=" + Hex(p->psk) + "\n";
    out += "protocol_version=1\n";
    if (p->endpoint.IsValid()) out += "endpoint=" + p->endpoint.String() + "\n";
    const auto since = p->last_handshake.time_since_epoch();
    // 1.5 s since the epoch is written as sec=1 and nsec=500000000; a peer that never completed a
    // handshake shows 0 in both.
    const auto secs = std::chrono::duration_cast<seconds>(since);
    out += Format("last_handshake_time_sec=%d\n", secs.count());
    out += Format("last_handshake_time_nsec=%d\n",
                  std::chrono::duration_cast<nanoseconds>(since - secs).count());
    out += Format("tx_bytes=%d\n", p->tx_bytes.load());
    out += Format("rx_bytes=%d\n", p->rx_bytes.load());
    out += Format("persistent_keepalive_interval=%d\n", p->persistent_keepalive);
    for (const net::Prefix& pre : prefixes) out += "allowed_ip=" + pre.String() + "\n";
  }
  return out;
}

// --- tasks ---

Error Device::Up() {
  if (closed_.load()) return errors::NetClosing;
  // Only the first call starts the tasks; later ones return success at once.
  if (up_.exchange(true)) return {};
  auto self = shared_from_this();
  // Both tasks are counted before either starts, so a Close in between waits for both. A start
  // that fails must give its share back.
  tasks_.Add(2);
  if (Error e = TryStartTask("wireguard receive", [this, self] {
        // Slots as large as a datagram may be, left uninitialised: a page is touched only when
        // a datagram reaches it.
        std::unique_ptr<uint8_t[]> space(new uint8_t[kReceiveBatch * kMaxDatagram]);
        std::array<Datagram, kReceiveBatch> slots;
        for (size_t i = 0; i < kReceiveBatch; ++i)
          slots[i].buf = std::span(space.get() + i * kMaxDatagram, kMaxDatagram);
        // What the tunnel answers a batch with (acknowledgements; segments the window let go)
        // is sent from here when the tunnel hands it over, without waking the send task.
        const size_t mtu = o_.Tun->MTU();
        std::vector<uint8_t> answer_space(kAnswerBatch * mtu);
        std::array<Datagram, kAnswerBatch> answers;
        for (size_t i = 0; i < kAnswerBatch; ++i)
          answers[i].buf = std::span(answer_space).subspan(i * mtu, mtu);
        while (!closed_.load()) {
          auto n = o_.Bind->ReceiveBatch(slots);
          if (!n.ok()) {
            if (closed_.load() || Is(n.error(), errors::NetClosing)) break;
            LogError(Format("receive: %v", n.error()));
            // A bind that keeps failing is tried ten times a second rather than in a tight loop;
            // closing_ ends the pause early.
            closing_.WaitFor(milliseconds(100));
            continue;
          }
          // Each packet is handed to the tunnel with more = true, since a later datagram of the
          // batch may turn out to be no packet at all. held tells whether any was handed over; if
          // so, WriteLast below ends the batch.
          bool held = false;
          for (size_t i = 0; i < *n; ++i)
            ReceiveDatagram(slots[i].buf.first(slots[i].n), slots[i].from, true, &held);
          if (!held) continue;
          auto taken = o_.Tun->WriteLast({}, answers);
          if (!taken.ok()) {
            if (!Is(taken.error(), errors::NetClosing))
              LogError(Format("write to tunnel: %v", taken.error()));
            continue;
          }
          if (*taken) SendPackets(std::span(answers).first(*taken));
        }
        tasks_.Done();
      })) {
    tasks_.Done();
    tasks_.Done();
    return e;
  }
  if (Error e = TryStartTask("wireguard send", [this, self] {
        std::unique_ptr<uint8_t[]> space(new uint8_t[kSendBatch * kMaxDatagram]);
        std::array<Datagram, kSendBatch> slots;
        for (size_t i = 0; i < kSendBatch; ++i)
          slots[i].buf = std::span(space.get() + i * kMaxDatagram, kMaxDatagram);
        while (!closed_.load()) {
          auto n = o_.Tun->ReadBatch(slots);
          if (!n.ok()) {
            if (closed_.load() || Is(n.error(), errors::NetClosing)) break;
            LogError(Format("read from tunnel: %v", n.error()));
            closing_.WaitFor(milliseconds(100));
            continue;
          }
          // Stage copies each packet, so the slots can be filled again as soon as this returns.
          SendPackets(std::span(slots).first(*n));
        }
        tasks_.Done();
      })) {
    // Returns the send task's share only. The receive task is already running and returns its own
    // once Close has stopped it.
    tasks_.Done();
    Close();
    return e;
  }
  if (o_.Clock->TicksItself()) {
    tasks_.Add(1);
    if (Error e = TryStartTask("wireguard timers", [this, self] {
          while (!closing_.WaitFor(kTickInterval)) Tick();
          tasks_.Done();
        })) {
      tasks_.Done();
      Close();
      return e;
    }
  }
  // Peers with a persistent keep-alive say so at once.
  for (auto& p : AllPeers()) {
    bool send;
    {
      std::lock_guard lk(p->mu);
      send = p->persistent_keepalive && p->endpoint.IsValid();
    }
    if (send) SendKeepalive(p);
  }
  return {};
}

// Only the first caller does the work. closing_ wakes tasks that pause, and closing the bind and
// the tunnel releases those blocked in a receive or read, so both must come before the wait.
void Device::Close() {
  if (closed_.exchange(true)) return;
  closing_.Fire();
  o_.Bind->Close();
  o_.Tun->Close();
  // Bounded, so a task that is stuck delays Close by ten seconds at most.
  if (up_.load()) tasks_.WaitUntil(After(seconds(10)));
  for (auto& p : AllPeers()) {
    std::lock_guard lk(p->mu);
    // The indexes it returns are not needed, because the whole table is cleared below. This comes
    // after the wait, since a running task could still make new keys.
    p->ZeroKeys();
    p->staged.clear();
  }
  std::lock_guard lk(index_mu_);
  index_.clear();
}

// --- receiving ---

void Device::ReceiveDatagram(std::span<uint8_t> d, const net::AddrPort& from, bool more,
                             bool* held) {
  if (closed_.load()) return;
  MessageType kind;
  if (o_.Amnezia) {
    // Only the prefix lengths and header ranges, not the whole configuration, per datagram.
    struct {
      std::array<int, 4> S;
      std::array<HeaderRange, 4> H;
    } a;
    {
      std::lock_guard lk(id_mu_);
      a.S = amnezia_.S;
      a.H = amnezia_.H;
    }
    // Told apart by length and header range; the prefix goes.
    struct Shape {
      MessageType kind;
      size_t size;  // 0: a transport message, any length from kMinTransportSize
    } shapes[] = {{kInitiation, kInitiationSize},
                  {kResponse, kResponseSize},
                  {kCookieReply, kCookieReplySize},
                  {kTransport, 0}};
    bool found = false;
    // The first match wins, and the three fixed sizes are tried before transport, which takes any
    // length from its minimum up.
    for (const Shape& s : shapes) {
      // Message types count from 1, the arrays from 0. With S[0] = 20, an initiation of 148 bytes
      // has to arrive as 168 bytes with its header at offset 20.
      const size_t prefix = static_cast<size_t>(a.S[s.kind - 1]);
      const bool fits =
          s.size ? d.size() == prefix + s.size : d.size() >= prefix + kMinTransportSize;
      // fits is tested first, so the four header bytes read here lie inside the datagram.
      if (!fits || !a.H[s.kind - 1].Contains(GetU32(d.data() + prefix))) continue;
      d = d.subspan(prefix);
      kind = s.kind;
      found = true;
      break;
    }
    if (!found) return;
  } else {
    if (d.size() < 4) return;
    // The type byte and the three reserved bytes are read as one number, so reserved bytes that
    // are not zero make it too large and the datagram is dropped: 01 00 00 00 is an initiation, 01
    // 00 00 01 is nothing.
    const uint32_t t = GetU32(d.data());
    if (t < kInitiation || t > kTransport) return;
    kind = static_cast<MessageType>(t);
  }
  // Sizes are checked here, so the handlers can read at fixed offsets. Initiations and responses
  // pass the cheap MAC test before any X25519 work is spent on them.
  switch (kind) {
    case kInitiation:
      if (d.size() == kInitiationSize && CheckMacs(d, from)) ConsumeInitiation(d, from);
      return;
    case kResponse:
      if (d.size() == kResponseSize && CheckMacs(d, from)) ConsumeResponse(d, from);
      return;
    case kCookieReply:
      if (d.size() == kCookieReplySize) ConsumeCookieReply(d);
      return;
    case kTransport:
      if (d.size() >= kMinTransportSize) ReceiveTransport(d, from, more, held);
      return;
  }
}

// Counts calls in windows of one second. With UnderLoadAfter at 20, the 21st call in a window
// switches load on, and each further one moves its end to a second from then. CheckMacs calls this
// after mac1 has matched, so other traffic does not count.
bool Device::UnderLoad() {
  const TimePoint now = Now();
  std::lock_guard lk(load_mu_);
  if (now - load_window_ >= seconds(1)) {
    load_window_ = now;
    load_count_ = 0;
  }
  if (++load_count_ > o_.UnderLoadAfter) under_load_until_ = now + seconds(1);
  return now < under_load_until_;
}

bool Device::RateAllows(const net::IP& ip) {
  // 20 handshakes a second per source address, 5 at once.
  constexpr double kRate = 20, kBurst = 5;
  const TimePoint now = Now();
  std::lock_guard lk(load_mu_);
  // After more than a second a bucket would have gained over 20 tokens and be full at 5, so a
  // forgotten bucket behaves just like a new one. Sweeping once a second keeps the map small.
  if (now - buckets_swept_ > seconds(1)) {
    for (auto it = buckets_.begin(); it != buckets_.end();)
      it = now - it->second.at > seconds(1) ? buckets_.erase(it) : std::next(it);
    buckets_swept_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace(ip.As16());
  Bucket& b = it->second;
  if (fresh) {
    b.tokens = kBurst;
  } else {
    // Tokens come back with time: 0.5 left and 100 ms gone by give 0.5 + 2 = 2.5, and no pause
    // gives more than 5.
    b.tokens =
        std::min(kBurst, b.tokens + kRate * std::chrono::duration<double>(now - b.at).count());
  }
  // Moved on a refusal too; nothing is lost, as the fraction earned so far stays in tokens.
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// A cookie is computed from the sender's address and port under a secret of our own, so nothing is
// stored per sender, and a returned cookie shows that the sender can receive at that address.
// Cookies made with an earlier secret no longer match after a renewal.
Mac Device::CookieFor(const net::AddrPort& from) {
  const TimePoint now = Now();
  std::lock_guard lk(load_mu_);
  if (cookie_secret_at_ == TimePoint{} || now - cookie_secret_at_ >= kCookieSecretMaxAge) {
    RandomBytes(cookie_secret_);
    cookie_secret_at_ = now;
  }
  std::array<uint8_t, 18> src{};
  const auto ip = from.Addr().Unmap();
  auto b = ip.Bytes();
  std::memcpy(src.data(), b.data(), b.size());
  src[b.size()] = static_cast<uint8_t>(from.Port() >> 8);
  src[b.size() + 1] = static_cast<uint8_t>(from.Port());
  return KeyedMac(cookie_secret_, Bytes_(src.data(), b.size() + 2));
}

// True when a handshake message deserves the costly steps. mac1 covers all but the last 32 bytes
// and shows that the sender knows our public key; mac2 covers all but the last 16, mac1 included,
// and is looked at only under load.
bool Device::CheckMacs(std::span<uint8_t> msg, const net::AddrPort& from) {
  Identity id = GetIdentity();
  if (!id.set) return false;
  const size_t n = msg.size();
  Mac mac1 = KeyedMac(id.mac1_key, msg.first(n - 2 * kMacSize));
  if (!Equal(mac1, msg.subspan(n - 2 * kMacSize, kMacSize))) return false;
  if (!UnderLoad()) return true;
  Mac cookie = CookieFor(from);
  Mac mac2 = KeyedMac(cookie, msg.first(n - kMacSize));
  if (!Equal(mac2, msg.subspan(n - kMacSize))) {
    // The sender is given a cookie and has to send again; nothing of this message is kept.
    SendCookieReply(msg, from);
    return false;
  }
  // Counted only after mac2 has proved the address, so a made-up source cannot use up someone
  // else's tokens.
  return RateAllows(from.Addr().Unmap());
}

void Device::SendCookieReply(std::span<const uint8_t> msg, const net::AddrPort& from) {
  Identity id = GetIdentity();
  // Type at byte 0, receiver index at 4, nonce at 8, and from 32 the 16-byte cookie followed by
  // its tag.
  uint8_t reply[kCookieReplySize] = {};
  PutU32(reply, HeaderValue(kCookieReply));
  std::memcpy(reply + 4, msg.data() + 4, 4);  // the sender index of the message
  RandomBytes(std::span(reply + 8, kXNonceSize));
  Mac cookie = CookieFor(from);
  // The message's mac1 is the additional data, which ties the reply to that message:
  // ConsumeCookieReply opens it only with the same mac1.
  XSeal(id.cookie_key, std::span<const uint8_t, kXNonceSize>(reply + 8, kXNonceSize), cookie,
        msg.subspan(msg.size() - 2 * kMacSize, kMacSize), reply + 32);
  LogVerbose(Format("sending cookie reply to %s", from.String()));
  SendRaw(std::span(reply), from, kCookieReply);
}

void Device::ConsumeCookieReply(std::span<const uint8_t> msg) {
  IndexEntry e = LookupIndex(GetU32(msg.data() + 4));
  auto peer = e.peer.lock();
  // An index that already leads to a keypair belongs to a finished handshake, which has no use for
  // a cookie.
  if (!peer || e.keypair) return;
  std::lock_guard lk(peer->mu);
  if (!peer->has_last_mac1) return;
  // Opened into a local, so a reply that fails leaves an earlier cookie in place.
  Mac cookie;
  if (!XOpen(peer->cookie_key, std::span<const uint8_t, kXNonceSize>(msg.data() + 8, kXNonceSize),
             msg.subspan(32, kMacSize + kTagSize), peer->last_mac1, cookie.data()))
    return;
  peer->cookie = cookie;
  peer->cookie_at = Now();
  // Nothing is sent from here; the retransmit timer brings the next initiation, which then carries
  // mac2.
  peer->has_cookie = true;
  LogVerbose("received cookie reply: the next handshake carries mac2");
}

// The responder's side, from the first message to the response. c gathers key material and h
// hashes what was exchanged; both must go through the steps of SendHandshakeInitiation in the same
// order, or the Open calls fail. The peer is not changed until the timestamp has opened and passed
// its tests, so a forged message leaves no trace.
void Device::ConsumeInitiation(std::span<const uint8_t> msg, const net::AddrPort& from) {
  Identity id = GetIdentity();
  Key c = InitialChainKey();
  Key h = Hash({InitialHash(), id.pub});
  Key e_i;
  std::memcpy(e_i.data(), msg.data() + 8, kKeySize);
  Kdf(c, e_i, &c);
  h = Hash({h, e_i});
  Key dh, k;
  if (!SharedSecret(id.priv, e_i, dh)) return;
  Kdf(c, dh, &c, &k);
  Key s_i;
  // This yields the sender's public key. A counter of 0 is right each time, because k is derived
  // afresh for a single message.
  if (!Open(k, 0, msg.subspan(40, kKeySize + kTagSize), h, s_i.data())) return;
  h = Hash({h, msg.subspan(40, kKeySize + kTagSize)});
  auto peer = PeerOf(s_i);
  if (!peer) return;
  Tai64n ts;
  std::vector<uint32_t> drop;
  {
    std::lock_guard lk(peer->mu);
    if (IsZero(peer->static_static)) return;
    Kdf(c, peer->static_static, &c, &k);
    if (!Open(k, 0, msg.subspan(88, kTai64nSize + kTagSize), h, ts.data())) return;
    h = Hash({h, msg.subspan(88, kTai64nSize + kTagSize)});
    const TimePoint now = Now();
    // Replays and floods: an older timestamp, or initiations faster than the rate, are refused.
    if (std::memcmp(ts.data(), peer->last_timestamp.data(), kTai64nSize) <= 0) return;
    if (peer->last_initiation_consumed != TimePoint{} &&
        now - peer->last_initiation_consumed < kHandshakeInitiationRate)
      return;
    peer->last_timestamp = ts;
    peer->last_initiation_consumed = now;
    // A handshake of our own that was still waiting for its response gives way to the peer's.
    if (peer->hs.local_index) drop.push_back(peer->hs.local_index);
    peer->hs.Clear();
    peer->hs.state = Handshake::kInitiationConsumed;
    peer->hs.hash = h;
    peer->hs.chaining = c;
    peer->hs.remote_ephemeral = e_i;
    peer->hs.remote_index = GetU32(msg.data() + 4);
    // Without a fixed server the peer is followed to wherever it sends from. In connected mode its
    // address is taken only when none is set.
    if (!o_.Bind->Connected()) peer->endpoint = from;
    if (!peer->endpoint.IsValid()) peer->endpoint = from;
    // Timers: an authenticated packet came.
    peer->new_handshake_at = kNoDeadline;
    if (peer->persistent_keepalive) peer->persistent_at = now + seconds(peer->persistent_keepalive);
  }
  for (uint32_t i : drop) DropIndex(i);
  LogVerbose("received handshake initiation");

  // The response, and the responder's keypair (usable for sending once the initiator sent on it).
  uint8_t out[kResponseSize] = {};
  {
    std::lock_guard lk(peer->mu);
    // mu was free for a moment, so the peer may have been removed or its handshake replaced in
    // between.
    if (peer->hs.state != Handshake::kInitiationConsumed || peer->removed) return;
    Handshake& hs = peer->hs;
    hs.local_index = NewIndex(peer, nullptr);
    hs.local_ephemeral = NewPrivateKey();
    Key e_r = PublicKeyOf(hs.local_ephemeral);
    // The response holds its type at 0, our index at 4, the initiator's at 8, the ephemeral key at
    // 12, the tag at 44, mac1 at 60 and mac2 at 76.
    PutU32(out, HeaderValue(kResponse));
    PutU32(out + 4, hs.local_index);
    PutU32(out + 8, hs.remote_index);
    std::memcpy(out + 12, e_r.data(), kKeySize);
    Key cc = hs.chaining, hh = hs.hash;
    Kdf(cc, e_r, &cc);
    hh = Hash({hh, e_r});
    // Ephemeral with ephemeral, then our ephemeral with the initiator's static key.
    // ConsumeResponse mixes in the same two secrets, in this order, from its own side.
    Key d1, d2;
    if (!SharedSecret(hs.local_ephemeral, hs.remote_ephemeral, d1) ||
        !SharedSecret(hs.local_ephemeral, peer->public_key, d2))
      return;
    Kdf(cc, d1, &cc);
    Kdf(cc, d2, &cc);
    Key tau, kk;
    // Mixed in even when no preshared key is set, as 32 zero bytes, so both ends must hold the
    // same value.
    Kdf(cc, peer->psk, &cc, &tau, &kk);
    hh = Hash({hh, tau});
    // Nothing is encrypted; the tag alone shows the initiator that we derived the same keys.
    Seal(kk, 0, {}, hh, out + 44);
    hh = Hash({hh, Bytes_(out + 44, kTagSize)});
    Mac mac1 = KeyedMac(peer->mac1_key, Bytes_(out, kResponseSize - 2 * kMacSize));
    std::memcpy(out + 60, mac1.data(), kMacSize);
    peer->last_mac1 = mac1;
    peer->has_last_mac1 = true;
    // Given up somewhat before the peer's secret can expire, so a cookie does not go stale on its
    // way.
    if (peer->has_cookie && Now() - peer->cookie_at < kCookieSecretMaxAge - kCookieSecretLatency) {
      Mac mac2 = KeyedMac(peer->cookie, Bytes_(out, kResponseSize - kMacSize));
      std::memcpy(out + 76, mac2.data(), kMacSize);
    }
    // Transport keys: the responder receives on the first.
    Key recv_key, send_key;
    Kdf(cc, {}, &recv_key, &send_key);
    auto kp = std::make_shared<Keypair>(send_key, recv_key, false, Now());
    Wipe(recv_key);
    Wipe(send_key);
    kp->local_index = hs.local_index;
    kp->remote_index = hs.remote_index;
    {
      // The handshake's index now leads to the keypair, so the initiator's first transport packet
      // finds it.
      std::lock_guard ilk(index_mu_);
      index_[kp->local_index] = IndexEntry{peer, kp};
    }
    if (peer->next) drop.push_back(peer->next->local_index);
    if (peer->previous) drop.push_back(peer->previous->local_index);
    peer->previous.reset();
    // Only received on for now. ReceiveTransport makes it current when a packet opens with it,
    // which proves that the initiator has the keys; until then current goes on sending.
    peer->next = kp;
    hs.Clear();
    hs.state = Handshake::kNone;
    Wipe(cc);
    Wipe(hh);
    peer->zero_keys_at = Now() + kRejectAfterTime * 3;
  }
  drop.erase(std::remove(drop.begin(), drop.end(), 0u), drop.end());
  {
    std::lock_guard ilk(index_mu_);
    // The indexes of keypairs replaced above (not the one just made).
    for (uint32_t i : drop)
      if (auto it = index_.find(i); it != index_.end() && it->second.keypair) index_.erase(it);
  }
  SendMessage(*peer, std::span(out), kResponse);
}

void Device::ConsumeResponse(std::span<const uint8_t> msg, const net::AddrPort& from) {
  IndexEntry e = LookupIndex(GetU32(msg.data() + 8));
  auto peer = e.peer.lock();
  // Once a handshake has become a keypair, a repeated response ends here.
  if (!peer || e.keypair) return;
  Identity id = GetIdentity();
  std::vector<uint32_t> drop;
  {
    std::lock_guard lk(peer->mu);
    Handshake& hs = peer->hs;
    // The lookup was made without mu, so the handshake may have been replaced since; state and
    // index are compared again.
    if (hs.state != Handshake::kInitiationCreated || hs.local_index != GetU32(msg.data() + 8))
      return;
    Key e_r;
    std::memcpy(e_r.data(), msg.data() + 12, kKeySize);
    // Worked on as copies: a forged response that fails below leaves the handshake intact, still
    // waiting for the real one.
    Key c = hs.chaining, h = hs.hash;
    Kdf(c, e_r, &c);
    h = Hash({h, e_r});
    Key d1, d2;
    if (!SharedSecret(hs.local_ephemeral, e_r, d1) || !SharedSecret(id.priv, e_r, d2)) return;
    Kdf(c, d1, &c);
    Kdf(c, d2, &c);
    Key tau, k;
    Kdf(c, peer->psk, &c, &tau, &k);
    h = Hash({h, tau});
    // The sealed part is a bare tag, so Open writes no plaintext and only needs a pointer to pass
    // on.
    uint8_t nothing[1];
    if (!Open(k, 0, msg.subspan(44, kTagSize), h, nothing)) return;
    // Authenticated.
    Key send_key, recv_key;
    // The responder takes the same two outputs the other way round, so that one side's sending key
    // is the other's receiving key.
    Kdf(c, {}, &send_key, &recv_key);
    auto kp = std::make_shared<Keypair>(send_key, recv_key, true, Now());
    Wipe(send_key);
    Wipe(recv_key);
    Wipe(c);
    kp->local_index = hs.local_index;
    kp->remote_index = GetU32(msg.data() + 4);
    {
      std::lock_guard ilk(index_mu_);
      index_[kp->local_index] = IndexEntry{peer, kp};
    }
    if (peer->previous) drop.push_back(peer->previous->local_index);
    if (peer->next) {
      // A keypair of ours as responder that was never confirmed becomes the previous one.
      peer->previous = std::move(peer->next);
    } else {
      peer->previous = std::move(peer->current);
    }
    peer->current = kp;
    hs.Clear();
    const TimePoint now = Now();
    if (!o_.Bind->Connected() || !peer->endpoint.IsValid()) peer->endpoint = from;
    // Timers: the handshake completed, a session was derived, an authenticated packet came.
    peer->retransmit_at = kNoDeadline;
    peer->handshake_attempts = 0;
    peer->sent_last_minute_handshake = false;
    peer->last_handshake = Wall();
    // Unless a newer session moves this deadline, TickPeer wipes the peer's keys when it passes.
    peer->zero_keys_at = now + kRejectAfterTime * 3;
    peer->new_handshake_at = kNoDeadline;
    if (peer->persistent_keepalive) peer->persistent_at = now + seconds(peer->persistent_keepalive);
  }
  {
    std::lock_guard ilk(index_mu_);
    for (uint32_t i : drop) index_.erase(i);
  }
  LogVerbose("received handshake response: session ready");
  bool staged;
  {
    std::lock_guard lk(peer->mu);
    staged = !peer->staged.empty();
  }
  // The responder may send only once we did: a keep-alive when nothing waits.
  if (staged) {
    SendStaged(peer);
  } else {
    SendKeepalive(peer);
  }
}

// Opens a data packet, moves the peer's session and timers on, and writes the inner packet to the
// tunnel. Nothing about the peer changes before the packet has been authenticated and its counter
// accepted.
void Device::ReceiveTransport(std::span<uint8_t> msg, const net::AddrPort& from, bool more,
                              bool* held) {
  IndexEntry e = LookupIndex(GetU32(msg.data() + 4));
  auto peer = e.peer.lock();
  std::shared_ptr<Keypair> kp = e.keypair;
  if (!peer || !kp) return;
  const TimePoint now = Now();
  if (now - kp->created >= kRejectAfterTime) return;
  const uint64_t counter = GetU64(msg.data() + 8);
  std::span<uint8_t> sealed = msg.subspan(kTransportHeaderSize);
  pool::Buffer plain = pool::Get(static_cast<int64_t>(sealed.size()));
  if (!kp->recv.Open(counter, sealed, plain.data())) return;
  {
    // The counter enters the window only after the tag has matched; otherwise forged counters
    // could push the window forward and get real packets refused.
    std::lock_guard lk(kp->replay_mu);
    if (!kp->replay.Accept(counter, kRejectAfterMessages)) return;
  }
  plain.resize(sealed.size() - kTagSize);
  bool send_staged = false, rekey = false;
  {
    std::lock_guard lk(peer->mu);
    if (peer->removed) return;
    if (peer->next == kp) {
      // The initiator sent on the keypair it made with us: it becomes the current one.
      std::vector<uint32_t> drop;
      if (peer->previous) drop.push_back(peer->previous->local_index);
      peer->previous = std::move(peer->current);
      peer->current = std::move(peer->next);
      {
        std::lock_guard ilk(index_mu_);
        for (uint32_t i : drop) index_.erase(i);
      }
      peer->retransmit_at = kNoDeadline;
      peer->handshake_attempts = 0;
      peer->sent_last_minute_handshake = false;
      peer->last_handshake = Wall();
      // Packets that waited for a session can go out now, on the new keypair.
      send_staged = true;
    }
    if (!o_.Bind->Connected()) peer->endpoint = from;
    peer->new_handshake_at = kNoDeadline;
    if (peer->persistent_keepalive) peer->persistent_at = now + seconds(peer->persistent_keepalive);
    // Data arriving late in a session's life renews it even if we send nothing ourselves. With the
    // protocol's 180, 10 and 5 seconds this begins after 165. Only the initiator does so, which
    // keeps both ends from starting a handshake together.
    if (kp->initiator && peer->current == kp && !peer->sent_last_minute_handshake &&
        now - kp->created > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      peer->sent_last_minute_handshake = true;
      rekey = true;
    }
    // Data wants a sign of life in return. Unless something is sent to the peer before the
    // deadline, a keep-alive goes out then.
    if (!plain.empty()) {
      if (peer->send_keepalive_at == kNoDeadline) {
        peer->send_keepalive_at = now + kKeepaliveTimeout;
      } else {
        peer->need_another_keepalive = true;
      }
    }
  }
  // Counts header, tag and keep-alives, but not AmneziaWG's prefix, which was cut off earlier;
  // tx_bytes leaves the prefix out too.
  peer->rx_bytes.fetch_add(msg.size());
  if (send_staged) SendStaged(peer);
  if (rekey) SendHandshakeInitiation(peer, false);
  if (plain.empty()) return;  // a keep-alive

  // The packet's own length (the rest is padding) and its source, which must route to the
  // sender.
  std::span<const uint8_t> p = plain.span();
  // IPv4's length field includes its header and IPv6's does not, hence the 40: a field of 100
  // means 100 bytes in the first case and 140 in the second.
  size_t len;
  std::span<const uint8_t> src;
  if ((p[0] >> 4) == 4 && p.size() >= 20) {
    len = size_t(p[2]) << 8 | p[3];
    src = p.subspan(12, 4);
  } else if ((p[0] >> 4) == 6 && p.size() >= 40) {
    len = 40 + (size_t(p[4]) << 8 | p[5]);
    src = p.subspan(8, 16);
  } else {
    return;
  }
  // The length is the sender's claim, and one beyond the data received would read past its end. A
  // 60-byte packet padded to 64 is written as 60.
  if (len > p.size() || len < 20) return;
  {
    std::shared_lock lk(peers_mu_);
    // A peer may therefore only use source addresses that its allowed_ip entries route to it.
    if (routes_.Lookup(src) != peer.get()) return;
  }
  if (held) *held = more;
  if (Error err = o_.Tun->WriteBatched(p.first(len), more))
    if (!Is(err, errors::NetClosing)) LogError(Format("write to tunnel: %v", err));
}

// --- sending ---

uint32_t Device::HeaderValue(MessageType kind) {
  if (!o_.Amnezia) return kind;
  HeaderRange r;
  {
    std::lock_guard lk(id_mu_);
    r = amnezia_.H[kind - 1];
  }
  if (r.Hi <= r.Lo) return r.Lo;
  // Held in 64 bits because the full range has 2^32 values, which would wrap to 0 in 32 bits and
  // make the division invalid. Lo = 5 and Hi = 8 give a span of 4, so 5 to 8.
  const uint64_t span = uint64_t(r.Hi) - r.Lo + 1;
  return r.Lo + static_cast<uint32_t>(ShapingU64() % span);
}

// Adds AmneziaWG's shaping to handshake messages and cookie replies; transport packets get theirs
// in SendStaged. Only the result of the message itself is returned, and failures of the packets
// sent ahead of it are passed over.
Error Device::SendRaw(std::span<uint8_t> msg, const net::AddrPort& to, MessageType kind) {
  if (!o_.Amnezia) return o_.Bind->Send(msg, to);
  AmneziaConfig a;
  {
    std::lock_guard lk(id_mu_);
    a = amnezia_;
  }
  if (kind == kInitiation) {
    // The signature packets, then the junk train, then the initiation.
    const uint32_t secs = static_cast<uint32_t>(
        std::chrono::duration_cast<seconds>(Wall().time_since_epoch()).count());
    for (const SignaturePacket& sig : a.ISig) {
      if (sig.empty()) continue;
      std::vector<uint8_t> b = ExpandSignaturePacket(sig, signature_counter_.fetch_add(1), secs);
      if (!b.empty()) o_.Bind->Send(b, to);
    }
    for (int i = 0; i < a.Jc; ++i) {
      // The two limits may come in either order, and both are included: 40 and 70 give lengths
      // from 40 to 70.
      const int lo = std::min(a.Jmin, a.Jmax), hi = std::max(a.Jmin, a.Jmax);
      const size_t n = static_cast<size_t>(lo + (hi > lo ? ShapingU64() % (hi - lo + 1) : 0));
      if (!n) continue;
      std::vector<uint8_t> junk(n);
      ShapingBytes(junk);
      o_.Bind->Send(junk, to);
    }
  }
  // The receiver finds the message by skipping the same number of bytes, so both ends must be
  // configured alike.
  const size_t prefix = static_cast<size_t>(a.S[kind - 1]);
  if (!prefix) return o_.Bind->Send(msg, to);
  pool::Buffer b = pool::Get(static_cast<int64_t>(prefix + msg.size()));
  ShapingBytes(std::span(b.data(), prefix));
  std::memcpy(b.data() + prefix, msg.data(), msg.size());
  return o_.Bind->Send(b.span(), to);
}

Error Device::SendMessage(Peer& p, std::span<uint8_t> msg, MessageType kind) {
  net::AddrPort to;
  {
    std::lock_guard lk(p.mu);
    to = p.endpoint;
  }
  if (!to.IsValid()) return Error::New("no known endpoint for peer");
  // Timers: an authenticated packet goes out (cleared before it leaves, as for data).
  TimePoint keepalive_at;
  {
    std::lock_guard lk(p.mu);
    // Remembered so that a failed send can restore it, as the keep-alive is then still owed.
    keepalive_at = p.send_keepalive_at;
    p.send_keepalive_at = kNoDeadline;
  }
  Error e = SendRaw(msg, to, kind);
  if (e) {
    {
      std::lock_guard lk(p.mu);
      // Restored only if no one has set a new deadline in the meantime.
      if (p.send_keepalive_at == kNoDeadline) p.send_keepalive_at = keepalive_at;
    }
    if (!Is(e, errors::NetClosing)) LogError(Format("send to %s: %v", to.String(), e));
    return e;
  }
  p.tx_bytes.fetch_add(msg.size());
  std::lock_guard lk(p.mu);
  // A handshake message keeps the path open as well as a keep-alive does, so the interval starts
  // again from here.
  if (p.persistent_keepalive) p.persistent_at = Now() + seconds(p.persistent_keepalive);
  return {};
}

// Starts a handshake or repeats one. Several tasks may ask at the same time; the kRekeyTimeout
// test under mu lets one through and the others return. retry keeps the attempt count by which
// TickPeer gives up, and any other call sets it back to 0.
void Device::SendHandshakeInitiation(const std::shared_ptr<Peer>& peer, bool retry) {
  Identity id = GetIdentity();
  if (!id.set) return;
  // Type at 0, our index at 4, the ephemeral key at 8, our sealed static key at 40, the sealed
  // timestamp at 88, mac1 at 116 and mac2 at 132, which makes 148 bytes.
  uint8_t out[kInitiationSize] = {};
  std::vector<uint32_t> drop;
  {
    std::lock_guard lk(peer->mu);
    if (peer->removed) return;
    if (!retry) peer->handshake_attempts = 0;
    const TimePoint now = Now();
    if (peer->sent_handshake && now - peer->last_sent_handshake < kRekeyTimeout) return;
    if (IsZero(peer->static_static)) return;
    peer->last_sent_handshake = now;
    peer->sent_handshake = true;
    Handshake& hs = peer->hs;
    // An earlier initiation that was not answered is abandoned: a late response to it no longer
    // finds its index.
    if (hs.local_index) drop.push_back(hs.local_index);
    hs.Clear();
    Key c = InitialChainKey();
    Key h = Hash({InitialHash(), peer->public_key});
    hs.local_ephemeral = NewPrivateKey();
    Key e = PublicKeyOf(hs.local_ephemeral);
    Kdf(c, e, &c);
    h = Hash({h, e});
    Key dh, k;
    if (!SharedSecret(hs.local_ephemeral, peer->public_key, dh)) return;
    Kdf(c, dh, &c, &k);
    Seal(k, 0, id.pub, h, out + 40);
    h = Hash({h, Bytes_(out + 40, kKeySize + kTagSize)});
    // This secret was worked out when the key or the peer was set, which saves an X25519 operation
    // per handshake.
    Kdf(c, peer->static_static, &c, &k);
    Tai64n ts = Tai64nOf(Wall());
    Seal(k, 0, ts, h, out + 88);
    h = Hash({h, Bytes_(out + 88, kTai64nSize + kTagSize)});
    hs.local_index = NewIndex(peer, nullptr);
    hs.hash = h;
    hs.chaining = c;
    hs.state = Handshake::kInitiationCreated;
    PutU32(out, HeaderValue(kInitiation));
    PutU32(out + 4, hs.local_index);
    std::memcpy(out + 8, e.data(), kKeySize);
    // mac1 covers everything before it, so it is computed once all those bytes are in place; mac2
    // then covers mac1 too.
    Mac mac1 = KeyedMac(peer->mac1_key, Bytes_(out, kInitiationSize - 2 * kMacSize));
    std::memcpy(out + 116, mac1.data(), kMacSize);
    peer->last_mac1 = mac1;
    peer->has_last_mac1 = true;
    if (peer->has_cookie && now - peer->cookie_at < kCookieSecretMaxAge - kCookieSecretLatency) {
      Mac mac2 = KeyedMac(peer->cookie, Bytes_(out, kInitiationSize - kMacSize));
      std::memcpy(out + 132, mac2.data(), kMacSize);
    }
    // TickPeer sends again at this time unless a response disarms the timer.
    peer->retransmit_at = now + kRekeyTimeout + Jitter();
  }
  for (uint32_t i : drop) DropIndex(i);
  LogVerbose(retry ? "sending handshake initiation again" : "sending handshake initiation");
  SendMessage(*peer, std::span(out), kInitiation);
}

// Finds the peer by the packet's destination and queues a copy for it. Null means that nothing was
// queued: the packet is neither IPv4 nor IPv6, no peer is routed, or the device is closed.
std::shared_ptr<Peer> Device::Stage(std::span<const uint8_t> packet) {
  if (packet.empty() || closed_.load()) return nullptr;
  std::span<const uint8_t> dst;
  if ((packet[0] >> 4) == 4 && packet.size() >= 20) {
    dst = packet.subspan(16, 4);
  } else if ((packet[0] >> 4) == 6 && packet.size() >= 40) {
    dst = packet.subspan(24, 16);
  } else {
    return nullptr;
  }
  std::shared_ptr<Peer> peer;
  {
    std::shared_lock lk(peers_mu_);
    Peer* p = routes_.Lookup(dst);
    if (!p) return nullptr;
    // Turns the route's plain pointer into a shared one, which stays valid after peers_mu_ is
    // released.
    auto it = peers_.find(p->public_key);
    if (it == peers_.end()) return nullptr;
    peer = it->second;
  }
  std::lock_guard lk(peer->mu);
  // When the queue is full the oldest packet goes, so waiting for a session takes bounded memory.
  if (peer->staged.size() >= kMaxStagedPackets) peer->staged.pop_front();
  peer->staged.push_back(pool::Buffer::CopyOf(packet));
  return peer;
}

void Device::SendPacket(std::span<const uint8_t> packet) {
  if (auto peer = Stage(packet)) SendStaged(peer);
}

// Stages the whole batch before sending, so that packets to one peer can leave in a single
// SendBatch, and calls SendStaged once per peer.
void Device::SendPackets(std::span<const Datagram> packets) {
  std::vector<std::shared_ptr<Peer>> peers;
  for (const Datagram& d : packets)
    if (auto peer = Stage(d.buf.first(d.n)))
      if (std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(peer);
  for (const auto& peer : peers) SendStaged(peer);
}

// Adds an empty packet only when nothing is waiting, since any packet that goes out serves as a
// keep-alive.
void Device::SendKeepalive(const std::shared_ptr<Peer>& peer) {
  {
    std::lock_guard lk(peer->mu);
    if (peer->staged.empty()) peer->staged.emplace_back();
  }
  SendStaged(peer);
}

// Takes everything staged, seals and sends it, and goes round again until the queue is empty, no
// session is usable or a send fails. Two tasks may run this for one peer at once: the swap gives
// each its own packets, and send_counter gives each its own nonces.
void Device::SendStaged(const std::shared_ptr<Peer>& peer) {
  const uint32_t mtu = o_.Tun->MTU();
  for (;;) {
    std::shared_ptr<Keypair> kp;
    std::deque<pool::Buffer> batch;
    net::AddrPort to;
    TimePoint keepalive_at = kNoDeadline;
    const TimePoint now = Now();
    {
      std::lock_guard lk(peer->mu);
      if (peer->staged.empty()) return;
      if (!peer->endpoint.IsValid()) return;  // waits for an endpoint
      kp = peer->current;
      if (!kp || now - kp->created >= kRejectAfterTime ||
          kp->send_counter.load() >= kRejectAfterMessages) {
        kp.reset();
      } else {
        batch.swap(peer->staged);
        to = peer->endpoint;
        // Timers: data goes out; an authenticated packet goes out. Set before the packets
        // leave, so that what the peer sends back meanwhile (data that asks for a keep-alive,
        // an answer that stops the new-handshake timer) is not undone once they have left.
        const bool data = std::any_of(batch.begin(), batch.end(),
                                      [](const pool::Buffer& b) { return !b.empty(); });
        if (data && peer->new_handshake_at == kNoDeadline)
          peer->new_handshake_at = now + kKeepaliveTimeout + kRekeyTimeout + Jitter();
        keepalive_at = peer->send_keepalive_at;
        peer->send_keepalive_at = kNoDeadline;
      }
    }
    // The packets stay staged; ConsumeResponse or ReceiveTransport sends them once a session is
    // ready.
    if (!kp) {
      SendHandshakeInitiation(peer, false);
      return;
    }
    bool failed = false;
    // AmneziaWG's random prefix of transport messages.
    size_t prefix = 0;
    if (o_.Amnezia) {
      std::lock_guard lk(id_mu_);
      prefix = static_cast<size_t>(amnezia_.S[kTransport - 1]);
    }
    // Every message of the batch is sealed first, then all leave in one call of the bind.
    std::vector<pool::Buffer> sealed;
    sealed.reserve(batch.size());
    while (!batch.empty()) {
      pool::Buffer& packet = batch.front();
      const uint64_t counter = kp->send_counter.fetch_add(1);
      // A counter at the limit is not used. The packet stays in batch and returns to the queue
      // below, and the next round then finds the keypair spent and asks for a handshake.
      if (counter >= kRejectAfterMessages) break;
      // Rounded up to 16 bytes but not past the MTU: 60 becomes 64, while 1410 with an MTU of 1420
      // becomes 1420 instead of 1424. A keep-alive stays at 0.
      size_t padded = (packet.size() + 15) & ~size_t(15);
      if (packet.size() <= mtu && padded > mtu) padded = mtu;
      if (padded < packet.size()) padded = packet.size();
      pool::Buffer out =
          pool::Get(static_cast<int64_t>(prefix + kTransportHeaderSize + padded + kTagSize));
      if (prefix) ShapingBytes(std::span(out.data(), prefix));
      uint8_t* o = out.data() + prefix;
      PutU32(o, HeaderValue(kTransport));
      PutU32(o + 4, kp->remote_index);
      PutU64(o + 8, counter);
      if (!packet.empty()) std::memcpy(o + kTransportHeaderSize, packet.data(), packet.size());
      std::memset(o + kTransportHeaderSize + packet.size(), 0, padded - packet.size());
      // Sealed in place; the buffer was made with room for the tag behind the padded packet.
      if (!kp->send.Seal(counter, Bytes_(o + kTransportHeaderSize, padded),
                         o + kTransportHeaderSize)) {
        failed = true;
        break;
      }
      sealed.push_back(std::move(out));
      batch.pop_front();
    }
    if (!sealed.empty()) {
      std::vector<std::span<uint8_t>> msgs;
      msgs.reserve(sealed.size());
      size_t bytes = 0;
      for (pool::Buffer& b : sealed) {
        msgs.push_back(b.span());
        bytes += b.size() - prefix;
      }
      if (Error err = o_.Bind->SendBatch(msgs, to)) {
        if (!Is(err, errors::NetClosing)) LogError(Format("send to %s: %v", to.String(), err));
        failed = true;
      } else {
        peer->tx_bytes.fetch_add(bytes);
      }
    }
    bool rekey = false;
    {
      std::lock_guard lk(peer->mu);
      // Nothing left: a keep-alive still owed is owed again.
      if (failed && peer->send_keepalive_at == kNoDeadline) peer->send_keepalive_at = keepalive_at;
      if (peer->persistent_keepalive)
        peer->persistent_at = now + seconds(peer->persistent_keepalive);
      // Renewal begins while the old session still works, so packets keep flowing during the
      // handshake. Only the initiator starts it.
      if (kp->initiator &&
          (kp->send_counter.load() > kRekeyAfterMessages || now - kp->created > kRekeyAfterTime))
        rekey = true;
      // What did not go out waits for the next session.
      while (!failed && !batch.empty() && peer->staged.size() < kMaxStagedPackets) {
        // Taken from the back and put in front, which keeps the order ahead of packets staged
        // meanwhile: 3, 4 left over and 5 newly staged give 3, 4, 5.
        peer->staged.push_front(std::move(batch.back()));
        batch.pop_back();
      }
    }
    if (rekey) SendHandshakeInitiation(peer, false);
    // Stops here so that a bind that keeps failing is not tried in a tight loop.
    if (failed) return;
  }
}

// --- timers ---

void Device::Tick() {
  if (closed_.load()) return;
  const TimePoint now = Now();
  for (auto& p : AllPeers()) TickPeer(p, now);
}

// Decides under mu what is due and acts after releasing it, because the functions that send lock
// mu themselves.
void Device::TickPeer(const std::shared_ptr<Peer>& p, TimePoint now) {
  // Disarms a timer as it fires, so it fires once; whoever needs it again has to set it again.
  auto due = [now](TimePoint& t) {
    if (t == kNoDeadline || now < t) return false;
    t = kNoDeadline;
    return true;
  };
  bool retransmit = false, give_up = false, keepalive = false, new_handshake = false,
       persistent = false;
  int attempts = 0;
  std::vector<uint32_t> drop;
  {
    std::lock_guard lk(p->mu);
    if (due(p->retransmit_at)) {
      // The count starts at 0 and is raised with each repeat. With a maximum of 18 there are 19
      // repeats after the first message, and the next expiry gives up and logs 20 attempts.
      if (p->handshake_attempts > kMaxTimerHandshakes) {
        give_up = true;
        attempts = p->handshake_attempts;
        p->send_keepalive_at = kNoDeadline;
        // The waiting packets are dropped. A later packet from the tunnel starts afresh, as
        // SendStaged asks for a handshake with retry false.
        p->staged.clear();
        // A deadline already running is kept, so giving up does not prolong the life of old keys.
        if (p->zero_keys_at == kNoDeadline) p->zero_keys_at = now + kRejectAfterTime * 3;
      } else {
        attempts = ++p->handshake_attempts;
        retransmit = true;
      }
    }
    if (due(p->send_keepalive_at)) {
      keepalive = true;
      if (p->need_another_keepalive) {
        p->need_another_keepalive = false;
        p->send_keepalive_at = now + kKeepaliveTimeout;
      }
    }
    if (due(p->new_handshake_at)) new_handshake = true;
    if (due(p->zero_keys_at)) drop = p->ZeroKeys();
    if (due(p->persistent_at)) persistent = p->persistent_keepalive != 0;
  }
  for (uint32_t i : drop) DropIndex(i);
  if (!drop.empty()) LogVerbose("keys zeroed after a long time without a new handshake");
  if (give_up)
    LogVerbose(Format("handshake did not complete after %d attempts, giving up", attempts + 1));
  if (retransmit) {
    LogVerbose(Format("handshake did not complete after %d seconds, retrying (try %d)",
                      std::chrono::duration_cast<seconds>(kRekeyTimeout).count(), attempts + 1));
    SendHandshakeInitiation(p, true);
  }
  // This timer is armed when data goes out and disarmed by an authenticated packet from the peer,
  // so when it fires the peer has been silent since.
  if (new_handshake) {
    LogVerbose("retrying handshake because we stopped hearing back");
    SendHandshakeInitiation(p, false);
  }
  // One empty packet answers both timers; without a usable session SendStaged turns it into a
  // handshake.
  if (keepalive || persistent) SendKeepalive(p);
}

}  // namespace torvane::transport::wireguard
