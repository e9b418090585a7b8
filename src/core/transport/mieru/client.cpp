/*
 * Dials streams to a server over a pool of shared underlays, each carrying one or more sessions
 * over TCP or UDP. Store sets the config, Start checks it and opens the gate, and no connection is
 * made until DialContext asks PickUnderlay for an underlay with room, which falls back to
 * NewUnderlay. A SOCKS5-style request then goes through the new session, its reply read either at
 * once or on the first Read. The config, running flag and pool are shared under mu_, while
 * create_mu_ lets one dial at a time build an underlay.
 */
#include "core/transport/mieru/client.h"

#include <charconv>
#include <random>

#include "core/common/encoding/format.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/task.h"

namespace torvane::transport::mieru {

namespace {

const Error kNotRunning = Error::Sentinel("mieru client is not running");

// A stream whose server reply has not been read yet (the no-wait handshake): the first read
// takes it off the front. A reply that is not a success ends the stream with its error. A read
// deadline that passes while the reply is awaited fails that read only: the reply is taken by
// a later read (a reply cut by the deadline then fails as malformed, never as data).
class PendingReplyConn final : public net::Conn {
 public:
  explicit PendingReplyConn(net::ConnPtr inner) : inner_(std::move(inner)) {}
  net::IoResult Read(std::span<uint8_t> p) override {
    {
      // Held across the whole ReadReply, so concurrent first readers wait and just one of them
      // consumes the reply. The later inner_->Read runs without it.
      std::lock_guard lk(mu_);
      if (!replied_) {
        if (Error e = ReadReply(*inner_)) {
          if (e.Timeout()) return {0, e};
          // A stream that ends before its reply becomes UnexpectedEOF, because a plain EOF would
          // look to the caller like a normal end of data. The error is kept in err_, so every
          // later Read returns it too.
          err_ = e == errors::EOF_ ? errors::UnexpectedEOF : e;
          inner_->Close();
        }
        replied_ = true;
      }
      if (err_) return {0, err_};
    }
    return inner_->Read(p);
  }
  // The forwarding calls do not take mu_: a Read may hold it for as long as the reply takes, and
  // locking here would stop another thread from closing the stream or changing its deadline
  // meanwhile.
  net::IoResult Write(std::span<const uint8_t> p) override { return inner_->Write(p); }
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  std::shared_ptr<net::Conn> Upstream() const override { return inner_; }
  bool WriterReplaceable() const override { return true; }

 private:
  net::ConnPtr inner_;
  Mutex mu_;
  bool replied_ = false;
  Error err_;
};

// Reads the client's UDP flow: packets from the server, opened with the keys of this side's
// clock, replays refused.
void ReadPackets(std::shared_ptr<UdpUnderlay> u, net::PacketConnPtr pc, net::AddrPort server,
                 Hash hashed, WallClock clock) {
  std::vector<uint8_t> buf(65536);
  ReplayFilter replay;
  // No real minute equals this value, so the first packet from the server always derives the keys.
  int64_t keys_time = INT64_MIN;
  std::array<Key, 3> keys{};
  for (int burst = 0;; ++burst) {
    // Counts skipped packets too, since continue still runs ++burst, so a flood from other
    // addresses also yields to other tasks.
    if (burst == kUdpReadBurst) {
      burst = 0;
      runtime::Yield();
    }
    net::Addr from;
    auto r = pc->ReadFrom(buf, from);
    if (r.err) {
      u->Close(r.err);
      return;
    }
    // Unmap makes an IPv4 address and its IPv4-mapped IPv6 form compare equal, as a dual-stack
    // socket may report either. Anything from another address or port is dropped before any key
    // work.
    if (from.AddrPort().Addr().Unmap() != server.Addr().Unmap() ||
        from.AddrPort().Port() != server.Port())
      continue;
    const int64_t now = UnixSeconds(clock());
    // Keys are derived again only when the minute changes: times 60 to 119 all give 1 and share a
    // set, and 120 gives 2 and replaces it.
    if (now / 60 != keys_time) {
      keys = KeysAround(hashed, now);
      keys_time = now / 60;
    }
    std::span<const uint8_t> packet(buf.data(), r.n);
    for (const Key& k : keys) {
      auto opened = OpenPacket(k, packet);
      if (!opened) continue;
      Nonce n;
      std::copy_n(packet.begin(), kNonceSize, n.begin());
      // As on the server, only what is not data or an ack is recorded.
      if (IsDataForm(opened->m.type) || replay.Admit(n)) u->Receive(opened->m, opened->payload);
      break;
    }
    if (u->Closed()) return;
  }
}

}  // namespace

// Splits at the first dash and needs both sides to be whole numbers: "2000-2010" gives 2000 and
// 2010, while "2000-" and "2000x-2010" fail, the latter because parsing stops before the dash. The
// outputs may be partly written on failure, so use them only after true.
bool ParsePortRange(std::string_view text, int& begin, int& end) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  auto a = text.substr(0, dash), b = text.substr(dash + 1);
  auto ra = std::from_chars(a.data(), a.data() + a.size(), begin);
  auto rb = std::from_chars(b.data(), b.data() + b.size(), end);
  return !a.empty() && !b.empty() && ra.ec == std::errc() && ra.ptr == a.data() + a.size() &&
         rb.ec == std::errc() && rb.ptr == b.data() + b.size();
}

Client::~Client() { Stop(); }

Error Client::Store(ClientConfig config) {
  std::lock_guard lk(mu_);
  // Refusing here keeps the config fixed while running, so what Start checked still holds in
  // NewUnderlay.
  if (running_) return Error::New("mieru client is running: stop it before storing a config");
  config_ = std::move(config);
  return Error();
}

Result<ClientConfig> Client::Load() const {
  std::lock_guard lk(mu_);
  if (!config_) return Error::New("mieru client config is not stored");
  return *config_;
}

bool Client::IsRunning() const {
  std::lock_guard lk(mu_);
  return running_;
}

Error Client::Start() {
  std::lock_guard lk(mu_);
  if (running_) return Error::New("mieru client is already running");
  if (!config_) return Error::New("mieru client config is not stored");
  const auto& p = config_->Profile;
  if (p.User.empty() || p.Password.empty()) return Error::New("mieru client: user is not set");
  if (p.IPAddress.empty() && p.DomainName.empty())
    return Error::New("mieru client: server address is not set");
  // Parsed only to validate the range; NewUnderlay parses it again to pick a port.
  int b = 0, e = 0;
  if (p.Port == 0 && !ParsePortRange(p.PortRange, b, e))
    return Error::New("mieru client: server port is not set");
  if (!config_->Dialer) return Error::New("mieru client: no dialer");
  if (p.Protocol == TransportProtocol::kUDP && !config_->PacketDialer)
    return Error::New("mieru client: no packet dialer");
  running_ = true;
  return Error();
}

Error Client::Stop() {
  std::vector<UnderlayPtr> pool;
  {
    std::lock_guard lk(mu_);
    running_ = false;
    // The pool is emptied under the lock but closed after it is released, so no underlay's Close
    // runs with mu_ held. A second Stop finds nothing to close, and the config stays for another
    // Start.
    pool.swap(pool_);
  }
  for (auto& u : pool) u->Close(Error::New("mieru client stopped"));
  return Error();
}

size_t Client::Underlays() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& u : pool_)
    if (!u->Closed()) ++n;
  return n;
}

Result<UnderlayPtr> Client::NewUnderlay(const ContextPtr& ctx) {
  ClientConfig c;
  {
    std::lock_guard lk(mu_);
    if (!running_ || !config_) return kNotRunning;
    // Works on a copy so that name lookup and dialing, which can be slow, run without mu_.
    c = *config_;
  }
  const auto& p = c.Profile;
  net::IP ip;
  if (!p.IPAddress.empty()) {
    auto parsed = net::IP::Parse(p.IPAddress);
    if (!parsed.ok()) return Errorf("mieru client: invalid server IP %s", p.IPAddress);
    ip = *parsed;
  } else {
    if (!c.Resolver) return Error::New("mieru client: no resolver for the server name");
    auto r = c.Resolver(ctx, "ip", p.DomainName);
    if (!r.ok()) return r.error();
    ip = *r;
  }
  int port = p.Port;
  // A fixed port wins over the range; otherwise each new underlay draws its own port, both ends
  // included.
  if (port == 0) {
    int b = 0, e = 0;
    ParsePortRange(p.PortRange, b, e);
    std::random_device rd;
    port = std::uniform_int_distribution<int>(b, e)(rd);
  }
  const net::AddrPort server(ip, static_cast<uint16_t>(port));
  UnderlaySettings s;
  s.server = false;
  s.user = p.User;
  s.hashed = HashPassword(p.User, p.Password);
  s.clock = c.Clock ? c.Clock : WallClock(SystemNow);
  s.pattern = p.Pattern;
  s.single_session =
      p.Multiplexing.value_or(MultiplexingLevel::kDefault) == MultiplexingLevel::kOff;
  if (p.Protocol == TransportProtocol::kTCP) {
    auto conn = c.Dialer(ctx, "tcp", server.String());
    if (!conn.ok()) return conn.error();
    // Must come before the next statement, which moves s away.
    const Key key = DeriveKey(s.hashed, TimeSalt(UnixSeconds(s.clock())));
    auto u = std::make_shared<TcpUnderlay>(std::move(s), *conn, key);
    if (Error e = u->Start()) {
      (*conn)->Close();
      return e;
    }
    return UnderlayPtr(u);
  }
  auto pc = c.PacketDialer(ctx, "udp", "", server.String());
  if (!pc.ok()) return pc.error();
  net::PacketConnPtr conn = *pc;
  GrowSocketBuffers(*conn);
  const net::Addr to = net::Addr::UDP(server);
  auto send = [conn, to](std::span<const uint8_t> b) { return conn->WriteTo(b, to).err; };
  // Passed without a move, because the reader task below still needs s.hashed and s.clock.
  auto u = std::make_shared<UdpUnderlay>(s, send, conn->LocalAddr(), to);
  // A reader waiting in ReadFrom does not notice a closed underlay by itself, so the underlay is
  // given the means to close the socket.
  u->SetCloser([conn] { conn->Close(); });
  if (Error e = u->Start()) {
    conn->Close();
    return e;
  }
  // The task holds its own references to the underlay and socket, keeping both alive until
  // ReadPackets returns, even after the pool drops them.
  if (Error e =
          TryStartTask("mieru-udp-read", [u, conn, server, hashed = s.hashed, clock = s.clock] {
            ReadPackets(u, conn, server, hashed, clock);
          })) {
    u->Close(e);
    return e;
  }
  return UnderlayPtr(u);
}

Result<UnderlayPtr> Client::PickUnderlay(const ContextPtr& ctx) {
  size_t limit = 0;
  // Drops closed underlays, then returns the least loaded one below the limit, or null. With a
  // limit of 4 and loads 4, 2 and 3 it picks the second; with all at 4 it returns null and a new
  // one is dialed. It locks mu_ itself, so callers must not hold it, and it also sets limit for
  // the code below.
  auto pick = [&]() -> UnderlayPtr {
    std::lock_guard lk(mu_);
    limit = SessionsPerUnderlay(
        config_ ? config_->Profile.Multiplexing.value_or(MultiplexingLevel::kDefault)
                : MultiplexingLevel::kDefault);
    std::erase_if(pool_, [](const UnderlayPtr& u) { return u->Closed(); });
    if (limit == 1) return nullptr;
    UnderlayPtr best;
    size_t fewest = SIZE_MAX;
    for (const auto& u : pool_) {
      const size_t n = u->Sessions();
      if (n < limit && n < fewest) {
        best = u;
        fewest = n;
      }
    }
    return best;
  };
  {
    std::lock_guard lk(mu_);
    if (!running_) return kNotRunning;
  }
  if (auto u = pick()) return u;
  std::lock_guard cl(create_mu_);
  if (auto u = pick()) return u;  // made by the dial that held the lock before
  auto u = NewUnderlay(ctx);
  if (!u.ok()) return u.error();
  if (limit > 1) {
    std::lock_guard lk(mu_);
    // Stop may have run during the dial and already emptied the pool; adding the underlay now
    // would leave it open in a stopped client.
    if (!running_) {
      (*u)->Close(kNotRunning);
      return kNotRunning;
    }
    pool_.push_back(*u);
  }
  return u;
}

Result<net::ConnPtr> Client::DialContext(const ContextPtr& ctx, const NetAddrSpec& dst) {
  HandshakeMode mode;
  {
    std::lock_guard lk(mu_);
    if (!running_ || !config_) return kNotRunning;
    mode = config_->Profile.Handshake.value_or(HandshakeMode::kDefault);
  }
  const socks5::Addr addr = dst.SocksAddr();
  if (addr.empty()) return Errorf("mieru: invalid destination %s", dst.String());
  const uint8_t command = dst.network == "udp" ? socks5::kCmdUDPAssociate : socks5::kCmdConnect;
  const auto request = EncodeRequest(command, addr);
  auto u = PickUnderlay(ctx);
  if (!u.ok()) return u.error();
  if (mode == HandshakeMode::kNoWait) {
    // The request travels with the session opening and no reply is awaited, so a refusal by the
    // server surfaces at the caller's first Read, not here.
    auto st = (*u)->OpenSession(ctx, request, false);
    if (!st.ok()) return st.error();
    return net::ConnPtr(std::make_shared<PendingReplyConn>(*st));
  }
  auto st = (*u)->OpenSession(ctx, {}, true);
  if (!st.ok()) return st.error();
  net::ConnPtr conn = *st;
  if (auto r = conn->Write(request); r.err) {
    conn->Close();
    return r.err;
  }
  if (auto d = ctx->Deadline()) conn->SetReadDeadline(*d);
  Error err = ReadReply(*conn);
  // Cleared before the result is checked, since the dial's deadline must not fail reads the caller
  // makes later.
  conn->SetReadDeadline(kNoDeadline);
  if (err) {
    conn->Close();
    return err;
  }
  return conn;
}

}  // namespace torvane::transport::mieru
