#include "core/transport/mieru/server.h"

#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/task.h"
#include "core/transport/mieru/client.h"

namespace torvane::transport::mieru {

namespace {

const Error kStopped = Error::Sentinel("mieru server is stopped");
constexpr int kMaxSameErrors = 3;

// Reads and drops what a connection sends until it ends or the deadline passes, so that a
// prober learns nothing from when the server gives up.
void Drain(net::Conn& c, TimePoint deadline) {
  c.SetReadDeadline(deadline);
  uint8_t buf[4096];
  while (!c.Read(buf).err) {
  }
  c.Close();
}

}  // namespace

Server::~Server() { Stop(); }

Error Server::Store(ServerConfig config) {
  std::lock_guard lk(mu_);
  if (running_) return Error::New("mieru server is running: stop it before storing a config");
  if (config.Users.empty()) return Error::New("mieru server: no users");
  if (config.Bindings.empty()) return Error::New("mieru server: no port bindings");
  for (const auto& b : config.Bindings) {
    int begin = 0, end = 0;
    if (b.Port == 0 && !ParsePortRange(b.PortRange, begin, end))
      return Errorf("mieru server: invalid port range %q", b.PortRange);
    if (b.Port == 0 && (begin < 1 || end > 65535 || begin > end))
      return Errorf("mieru server: invalid port range %q", b.PortRange);
  }
  users_.clear();
  for (const auto& u : config.Users) {
    if (u.Name.empty() || u.Password.empty())
      return Error::New("mieru server: a user without name or password");
    users_.push_back({u.Name, HashPassword(u.Name, u.Password)});
  }
  clock_ = config.Clock ? config.Clock : WallClock(SystemNow);
  idle_ = config.IdleTimeout;
  {
    std::lock_guard kl(keys_mu_);
    keys_minute_ = INT64_MIN;
  }
  config_ = std::move(config);
  return Error();
}

Result<ServerConfig> Server::Load() const {
  std::lock_guard lk(mu_);
  if (!config_) return Error::New("mieru server config is not stored");
  return *config_;
}

bool Server::IsRunning() const {
  std::lock_guard lk(mu_);
  return running_;
}

Error Server::Start() {
  ServerConfig c;
  {
    std::lock_guard lk(mu_);
    if (running_) return Error::New("mieru server is already running");
    if (!config_) return Error::New("mieru server config is not stored");
    c = *config_;
  }
  std::vector<net::ListenerPtr> listeners;
  std::vector<net::PacketConnPtr> packets;
  auto fail = [&](Error e) {
    for (auto& l : listeners) l->Close();
    for (auto& p : packets) p->Close();
    return e;
  };
  for (const auto& b : c.Bindings) {
    int begin = b.Port, end = b.Port;
    if (b.Port == 0) ParsePortRange(b.PortRange, begin, end);
    for (int port = begin; port <= end; ++port) {
      const std::string addr = net::JoinHostPort(c.ListenHost, std::to_string(port));
      if (b.Protocol == TransportProtocol::kTCP) {
        if (!c.Listen) return fail(Error::New("mieru server: no stream listener factory"));
        auto l = c.Listen(Background(), "tcp", addr);
        if (!l.ok()) return fail(l.error());
        listeners.push_back(*l);
      } else {
        if (!c.ListenPacket) return fail(Error::New("mieru server: no packet listener factory"));
        auto p = c.ListenPacket(Background(), "udp", addr);
        if (!p.ok()) return fail(p.error());
        GrowSocketBuffers(**p);
        packets.push_back(*p);
      }
    }
  }
  {
    std::lock_guard lk(mu_);
    running_ = true;
    listeners_ = listeners;
    packets_ = packets;
    accepted_ = std::make_shared<Chan<Accepted>>(64);
  }
  auto self = shared_from_this();
  for (auto& l : listeners)
    if (Error e = TryStartTask("mieru-accept", [self, l] { self->AcceptLoop(l); })) {
      Stop();
      return e;
    }
  for (auto& p : packets)
    if (Error e = TryStartTask("mieru-udp-server", [self, p] { self->PacketLoop(p); })) {
      Stop();
      return e;
    }
  return Error();
}

Error Server::Stop() {
  std::vector<net::ListenerPtr> listeners;
  std::vector<net::PacketConnPtr> packets;
  std::vector<std::weak_ptr<Underlay>> underlays;
  std::shared_ptr<Chan<Accepted>> accepted;
  {
    std::lock_guard lk(mu_);
    if (!running_) return Error();
    running_ = false;
    listeners.swap(listeners_);
    packets.swap(packets_);
    underlays.swap(underlays_);
    flows_.clear();
    accepted = accepted_;
  }
  Error err;
  for (auto& l : listeners)
    if (Error e = l->Close(); e && !err) err = e;
  for (auto& p : packets) p->Close();
  for (auto& w : underlays)
    if (auto u = w.lock()) u->Close(kStopped);
  if (accepted) {
    accepted->Close();
    while (auto a = accepted->TryRecv()) a->Conn->Close();
  }
  return err;
}

Result<Accepted> Server::Accept() {
  std::shared_ptr<Chan<Accepted>> ch;
  {
    std::lock_guard lk(mu_);
    if (!running_) return kStopped;
    ch = accepted_;
  }
  auto a = ch->Recv();
  if (!a) return kStopped;
  return std::move(*a);
}

std::vector<net::Addr> Server::Addresses() const {
  std::lock_guard lk(mu_);
  std::vector<net::Addr> out;
  for (const auto& l : listeners_) out.push_back(l->Address());
  for (const auto& p : packets_) out.push_back(p->LocalAddr());
  return out;
}

const std::array<Key, 3>& Server::KeysOf(size_t user, int64_t now) {
  if (now / 60 != keys_minute_) {
    keys_.clear();
    for (const auto& u : users_) keys_.push_back(KeysAround(u.hashed, now));
    keys_minute_ = now / 60;
  }
  return keys_[user];
}

std::vector<size_t> Server::Candidates(const Nonce& nonce) {
  std::vector<size_t> hinted, others;
  bool mandatory = false;
  {
    std::lock_guard lk(mu_);
    mandatory = config_ && config_->UserHintIsMandatory;
    for (size_t i = 0; i < users_.size(); ++i)
      (HasUserHint(nonce, users_[i].name) ? hinted : others).push_back(i);
  }
  if (!mandatory) hinted.insert(hinted.end(), others.begin(), others.end());
  return hinted;
}

std::optional<Server::Match> Server::Identify(const Nonce& nonce,
                                              std::span<const uint8_t, kSealedMetadataSize> sealed,
                                              Metadata* out) {
  const int64_t now = UnixSeconds(clock_());
  for (size_t user : Candidates(nonce)) {
    std::lock_guard kl(keys_mu_);
    if (user >= users_.size()) break;
    for (const Key& k : KeysOf(user, now)) {
      std::array<uint8_t, kMetadataSize> plain;
      if (!Open(k, nonce, sealed, plain.data())) continue;
      auto m = Metadata::Decode(plain);
      if (!m) return std::nullopt;
      if (out) *out = *m;
      return Match{user, k};
    }
  }
  return std::nullopt;
}

std::optional<Server::Match> Server::IdentifyPacket(std::span<const uint8_t> packet,
                                                    std::optional<OpenedPacket>* out) {
  if (packet.size() < kNonceSize + kSealedMetadataSize) return std::nullopt;
  Nonce nonce;
  std::memcpy(nonce.data(), packet.data(), kNonceSize);
  const int64_t now = UnixSeconds(clock_());
  for (size_t user : Candidates(nonce)) {
    std::lock_guard kl(keys_mu_);
    if (user >= users_.size()) break;
    for (const Key& k : KeysOf(user, now)) {
      auto opened = OpenPacket(k, packet);
      if (!opened) continue;
      if (out) *out = std::move(opened);
      return Match{user, k};
    }
  }
  return std::nullopt;
}

UnderlaySettings Server::SettingsFor(size_t user) const {
  std::lock_guard lk(mu_);
  UnderlaySettings s;
  s.server = true;
  s.user = users_[user].name;
  s.clock = clock_;
  if (config_) s.pattern = config_->Pattern;
  return s;
}

void Server::Track(const UnderlayPtr& u) {
  std::lock_guard lk(mu_);
  std::erase_if(underlays_, [](const std::weak_ptr<Underlay>& w) { return w.expired(); });
  underlays_.push_back(u);
}

void Server::OnSession(mux::StreamPtr st, std::string user) {
  std::weak_ptr<Server> weak = shared_from_this();
  Error e = TryStartTask("mieru-request", [weak, st, user = std::move(user)] {
    auto self = weak.lock();
    if (!self) {
      st->Close();
      return;
    }
    st->SetReadDeadline(After(self->idle_));
    auto req = ReadRequest(*st);
    st->SetReadDeadline(kNoDeadline);
    std::shared_ptr<Chan<Accepted>> ch;
    {
      std::lock_guard lk(self->mu_);
      if (self->running_) ch = self->accepted_;
    }
    if (!req.ok() || !ch || !ch->Send(Accepted{st, *req, user})) st->Close();
  });
  if (e) st->Close();
}

void Server::ServeTcp(net::ConnPtr conn) {
  const TimePoint deadline = After(idle_);
  conn->SetReadDeadline(deadline);
  uint8_t head[kNonceSize + kSealedMetadataSize];
  if (auto r = net::ReadFull(*conn, head); r.err) {
    conn->Close();
    return;
  }
  Nonce nonce;
  std::memcpy(nonce.data(), head, kNonceSize);
  Metadata m;
  auto match = Identify(
      nonce, std::span<const uint8_t, kSealedMetadataSize>(head + kNonceSize, kSealedMetadataSize),
      &m);
  if (!match || m.type != kOpenSessionRequest || !replay_.Admit(nonce)) {
    Drain(*conn, deadline);
    return;
  }
  conn->SetReadDeadline(kNoDeadline);
  NextNonce(nonce);
  auto settings = SettingsFor(match->user);
  const std::string user = settings.user;
  auto u = std::make_shared<TcpUnderlay>(std::move(settings), conn, match->key, nonce, m);
  std::weak_ptr<Server> weak = shared_from_this();
  u->SetOnSession([weak, user](mux::StreamPtr st) {
    if (auto self = weak.lock()) {
      self->OnSession(std::move(st), user);
    } else {
      st->Close();
    }
  });
  {
    std::lock_guard lk(mu_);
    if (!running_) {
      conn->Close();
      return;
    }
  }
  Track(u);
  if (u->Start()) u->Close(Error());
}

void Server::AcceptLoop(net::ListenerPtr l) {
  std::weak_ptr<Server> weak = shared_from_this();
  for (;;) {
    auto c = l->Accept();
    if (!c.ok()) {
      if (!IsRunning() || Is(c.error(), errors::NetClosing)) return;
      continue;
    }
    net::ConnPtr conn = *c;
    if (TryStartTask("mieru-tcp-serve", [weak, conn] {
          if (auto self = weak.lock()) {
            self->ServeTcp(conn);
          } else {
            conn->Close();
          }
        }))
      conn->Close();
  }
}

void Server::ServeDatagram(const net::PacketConnPtr& pc, const net::Addr& from,
                           std::span<const uint8_t> packet) {
  if (packet.size() < kNonceSize + kSealedMetadataSize) return;
  const auto key = std::make_pair(pc.get(), from.AddrPort());
  std::shared_ptr<UdpUnderlay> flow;
  std::optional<OpenedPacket> opened;
  std::optional<Match> match;
  {
    std::unique_lock lk(mu_);
    auto it = flows_.find(key);
    if (it != flows_.end() && !it->second.underlay->Closed()) {
      flow = it->second.underlay;
      const Key k = it->second.key;
      const size_t user = it->second.user;
      lk.unlock();
      // The key of the flow's last packet first: most packets open under it.
      if (auto o = OpenPacket(k, packet)) {
        opened = std::move(o);
        match = Match{user, k};
      }
    }
  }
  if (!match) match = IdentifyPacket(packet, &opened);
  if (!match || !opened) return;
  Nonce nonce;
  std::memcpy(nonce.data(), packet.data(), kNonceSize);
  // Data and acks are not recorded: their sequence numbers already refuse a repeat within the
  // flow, and no flow begins with one, while recording each would hold every nonce of minutes of
  // a fast download. What opens or closes a session is.
  if (!IsDataForm(opened->m.type) && !replay_.Admit(nonce)) return;
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
    flow.reset();
    auto it = flows_.find(key);
    if (it != flows_.end() && (it->second.underlay->Closed() || it->second.user != match->user)) {
      it->second.underlay->Close(Error());
      flows_.erase(it);
    } else if (it != flows_.end()) {
      flow = it->second.underlay;
    }
    // Only a session's first segment starts a flow.
    if (!flow && opened->m.type != kOpenSessionRequest) return;
  }
  if (!flow) {
    auto settings = SettingsFor(match->user);
    const std::string user = settings.user;
    auto send = [pc, from](std::span<const uint8_t> b) { return pc->WriteTo(b, from).err; };
    flow = std::make_shared<UdpUnderlay>(std::move(settings), send, pc->LocalAddr(), from);
    std::weak_ptr<Server> weak = shared_from_this();
    flow->SetOnSession([weak, user](mux::StreamPtr st) {
      if (auto self = weak.lock()) {
        self->OnSession(std::move(st), user);
      } else {
        st->Close();
      }
    });
    if (flow->Start()) return;
    std::lock_guard lk(mu_);
    if (!running_) {
      flow->Close(kStopped);
      return;
    }
    flows_[key] = Flow{flow, match->user, match->key};
    underlays_.push_back(flow);
  } else {
    std::lock_guard lk(mu_);
    auto it = flows_.find(key);
    if (it != flows_.end()) it->second.key = match->key;
  }
  flow->SetKey(match->key);
  flow->Receive(opened->m, opened->payload);
}

void Server::PacketLoop(net::PacketConnPtr pc) {
  std::vector<uint8_t> buf(65536);
  Error last;
  int same = 0;
  TimePoint swept = Now();
  for (int burst = 0;; ++burst) {
    if (burst == kUdpReadBurst) {
      burst = 0;
      runtime::Yield();
    }
    net::Addr from;
    auto r = pc->ReadFrom(buf, from);
    if (r.err) {
      if (!IsRunning() || Is(r.err, errors::NetClosing)) return;
      // The same error again and again is a socket that will not recover.
      same = last && r.err.Text() == last.Text() ? same + 1 : 1;
      last = r.err;
      if (same >= kMaxSameErrors) return;
      continue;
    }
    same = 0;
    ServeDatagram(pc, from, std::span<const uint8_t>(buf.data(), r.n));
    if (Now() - swept > seconds(5)) {
      swept = Now();
      std::vector<std::shared_ptr<UdpUnderlay>> idle;
      {
        std::lock_guard lk(mu_);
        for (auto it = flows_.begin(); it != flows_.end();) {
          auto& u = it->second.underlay;
          if (u->Closed() || (u->Sessions() == 0 && Now() - u->LastReceived() > idle_)) {
            idle.push_back(u);
            it = flows_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& u : idle) u->Close(Error());
    }
  }
}

}  // namespace torvane::transport::mieru
