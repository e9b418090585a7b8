#include "core/transport/openvpn/client.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/runtime/task.h"
#include "core/common/utils/strings.h"
#include "core/component/tls/certs.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/tls_client.h"

namespace torvane::transport::openvpn {

const Error ErrNotReady = Error::Sentinel("openvpn data channel is not ready");

namespace {

constexpr Duration kHandshakeTimeout = seconds(30);
// A renegotiation gets as long as a server waits for one (its hand-window).
constexpr Duration kRenegotiationTimeout = seconds(60);
constexpr size_t kReadChunk = 4096;
// How often, and how long at most, a new key's last acknowledgements are sent again until the
// server's first data packet on that key shows it finished the key too.
constexpr Duration kAckRepeat = seconds(1);
constexpr Duration kAckRepeatFor = seconds(60);
// The largest server record: the fixed part and four strings of the longest length.
constexpr size_t kMaxServerRecord = 69 + 4 * (2 + 65535);
// Control messages after the key exchange (push replies) longer than this are refused.
constexpr size_t kMaxControlMessage = 256 * 1024;

// Time stamps count from an hour before the process started.
const TimePoint kBase = Now() - hours(1);
int64_t Stamp() { return (Now() - kBase).count(); }

// Bytes taken from a TLS read deadline: the context's, or none.
void ApplyReadDeadline(tls::Conn& tls, const ContextPtr& ctx) {
  if (auto d = ctx->Deadline()) tls.SetReadDeadline(*d);
}

// Whether a message of the server ends the session: its text, or empty.
bool EndsSession(std::string_view m) {
  return m.starts_with("AUTH_FAILED") || m.starts_with("RESTART") || m.starts_with("HALT");
}

}  // namespace

bool IsPingPacket(ByteView p) {
  return p.size() == kPingPayload.size() && std::equal(p.begin(), p.end(), kPingPayload.begin());
}

Client::Client(std::shared_ptr<const ClientConfig> config, std::shared_ptr<PacketMux> mux,
               ControlChannelPtr control)
    : config_(std::move(config)), mux_(std::move(mux)), control_(std::move(control)) {
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Client::~Client() { Close(); }

Result<ClientPtr> Client::New(std::shared_ptr<const ClientConfig> config, PacketIOPtr io) {
  if (!config) return Error::New("nil openvpn client config");
  if (!io) return Error::New("nil openvpn packet io");
  TLSCryptPtr crypt;
  if (!config->TLSCryptKey.empty()) {
    auto c = TLSCrypt::New(config->TLSCryptKey, true);
    if (!c.ok()) return c.error();
    crypt = std::move(*c);
  }
  auto session = NewSessionID();
  if (!session.ok()) return session.error();
  auto mux = std::make_shared<PacketMux>(std::move(io));
  auto control = std::make_shared<ControlChannel>(mux, std::move(crypt), *session);
  ClientPtr c(new Client(std::move(config), mux, control));
  ContextPtr ctx = c->ctx_;
  if (Error e = TryStartTask("openvpn packets", [mux, ctx] { mux->Run(ctx); })) {
    mux->Close();
    return e;
  }
  if (Error e = TryStartTask("openvpn control", [control, ctx] { control->Run(ctx); })) {
    mux->Close();
    return e;
  }
  c->MarkSend();
  c->MarkReceive();
  return c;
}

void Client::MarkSend() { last_send_.store(Stamp(), std::memory_order_relaxed); }
void Client::MarkReceive() { last_receive_.store(Stamp(), std::memory_order_relaxed); }
Duration Client::SinceSend() const {
  return Duration(Stamp() - last_send_.load(std::memory_order_relaxed));
}
Duration Client::SinceReceive() const {
  return Duration(Stamp() - last_receive_.load(std::memory_order_relaxed));
}

Error Client::WaitServerReset(const ContextPtr& ctx) {
  int retransmits = 0;
  const bool udp = !config_->TCP();
  for (;;) {
    Result<ControlPacket> m = Error();
    if (udp) {
      auto [c, cancel] = WithTimeout(ctx, seconds(1));
      m = control_->Read(c);
      cancel();
    } else {
      m = control_->Read(ctx);
    }
    if (!m.ok()) {
      if (udp && Is(m.error(), errors::DeadlineExceeded) && !ctx->Err()) {
        if (Error e = control_->RetransmitPending(ctx))
          return Errorf("retransmit hard reset: %w", e);
        ++retransmits;
        continue;
      }
      return Errorf("read hard reset response after %d retransmits: %w", retransmits, m.error());
    }
    if (m->Opcode == Opcode::HardResetServerV1)
      return Error::New("openvpn server replied with unsupported key method 1 reset");
    if (m->Opcode == Opcode::HardResetServerV2) return control_->SendAck(ctx);
  }
}

Result<std::shared_ptr<tls::ClientConfig>> Client::TLSConfig() const {
  auto roots = tls::RootStore::FromPEM(config_->CA);
  if (!roots.ok()) return Error::New("parse openvpn ca certificate");
  auto c = std::make_shared<tls::ClientConfig>();
  // The server is checked against the configured CA for server authentication; its name is
  // not compared with anything, and no server name is sent.
  c->insecure_skip_verify = true;
  c->verify_peer = [roots = *roots](const std::vector<tls::X509Ptr>& chain) -> Error {
    if (chain.empty()) return Error::New("openvpn server did not provide certificate");
    return tls::VerifyChain(chain, *roots, "", tls::DefaultVerifyTime());
  };
  if (!utils::TrimSpace(config_->Cert).empty() && !utils::TrimSpace(config_->Key).empty()) {
    auto cc = tls::LoadClientCertificate(config_->Cert, config_->Key);
    if (!cc.ok()) return Errorf("parse client certificate/key: %w", cc.error());
    c->certificate = std::move(*cc);
  }
  return c;
}

Result<KeyMethod2Record> Client::ReadServerKeyMethod(const ContextPtr& ctx, tls::Conn& tls,
                                                     Bytes& rest) {
  // One record per read: the server writes its key method record in one, and what follows
  // (its push reply) stays for the next reader.
  tls.SetOneRecordPerRead(true);
  Bytes buf;
  uint8_t chunk[kReadChunk];
  for (;;) {
    ApplyReadDeadline(tls, ctx);
    net::IoResult r = tls.Read(chunk);
    buf.insert(buf.end(), chunk, chunk + r.n);
    if (r.n) {
      size_t used = 0;
      auto rec = ParseServerKeyMethod2Record(buf, &used);
      if (rec.ok()) {
        tls.SetOneRecordPerRead(false);
        rest.assign(buf.begin() + static_cast<ptrdiff_t>(used), buf.end());
        return rec;
      }
      const std::string& text = rec.error().Text();
      const bool more = Is(rec.error(), ErrStringTruncated) ||
                        text.find("truncated") != std::string::npos ||
                        text == "key method 2 packet too short";
      if (!more) return rec.error();
      if (buf.size() > kMaxServerRecord) return Error::New("key method 2 server record too long");
    }
    if (r.err) return Errorf("read key method 2 server record: %w", r.err);
  }
}

Result<PushReply> Client::ReadPushReply(const ContextPtr& ctx, tls::Conn& tls, Bytes buf) {
  PushReply reply;
  uint8_t chunk[kReadChunk];
  for (;;) {
    // Whole messages only, each ended by a zero byte.
    for (auto nul = std::find(buf.begin(), buf.end(), 0); nul != buf.end();
         nul = std::find(buf.begin(), buf.end(), 0)) {
      std::string message(buf.begin(), nul);
      buf.erase(buf.begin(), nul + 1);
      if (EndsSession(message)) return Errorf("openvpn server refused the session: %s", message);
      if (!message.starts_with("PUSH_REPLY")) continue;  // INFO and the like
      bool continued = false;
      if (Error e = ParsePushOptions(message, reply, &continued)) return e;
      if (continued) continue;
      if (Error e = CheckPushReply(reply)) return e;
      return reply;
    }
    if (buf.size() > kMaxControlMessage) return Error::New("openvpn push reply too long");
    ApplyReadDeadline(tls, ctx);
    net::IoResult r = tls.Read(chunk);
    buf.insert(buf.end(), chunk, chunk + r.n);
    if (r.err) {
      if (!buf.empty() && ctx->Err()) return ctx->Err();
      return Errorf("read push reply: %w", r.err);
    }
  }
}

Result<Client::Exchange> Client::NegotiateKey(const ContextPtr& ctx, uint8_t key) {
  auto conn = std::make_shared<ControlConn>(control_, key);
  if (auto d = ctx->Deadline()) conn->SetDeadline(*d);
  auto tls = tls::Client(ctx, conn, tls_config_);
  if (!tls.ok()) return Errorf("openvpn tls handshake: %w", tls.error());
  const ClientConfig& c = *config_;
  auto record =
      NewClientKeyMethod2Record(InstallScriptOptionsString(c.Proto, c.Cipher, c.Auth, c.CompLZO),
                                InstallScriptPeerInfo(c.CompLZO, c.Cipher),
                                std::string(utils::TrimSpace(c.Username)), c.Password);
  if (!record.ok()) return record.error();
  Bytes wire = record->MarshalClient();
  net::IoResult w = (*tls)->Write(wire);
  OPENSSL_cleanse(wire.data(), wire.size());
  if (w.err) return Errorf("write key method 2 client record: %w", w.err);
  Exchange ex;
  ex.tls = *tls;
  auto server = ReadServerKeyMethod(ctx, **tls, ex.rest);
  if (!server.ok()) return server.error();
  KeySource2 sources{record->Sources.Client, server->Sources.Server};
  auto material = DeriveClientKeyMaterial(c.DataCipherKeyLength(), sources,
                                          control_->LocalSessionID(), control_->RemoteSessionID());
  OPENSSL_cleanse(&sources, sizeof sources);
  OPENSSL_cleanse(&record->Sources, sizeof record->Sources);
  if (!material.ok()) return Errorf("derive data channel keys: %w", material.error());
  ex.material = std::move(*material);
  return ex;
}

namespace {

void Cleanse(KeyMaterial& m) {
  for (Bytes* b : {&m.SendCipherKey, &m.SendHMACKey, &m.RecvCipherKey, &m.RecvHMACKey})
    OPENSSL_cleanse(b->data(), b->size());
}

}  // namespace

Result<PushReply> Client::Handshake(const ContextPtr& parent) {
  ContextPtr ctx = parent;
  CancelFunc release = [] {};
  if (!parent->Deadline()) std::tie(ctx, release) = WithTimeout(parent, kHandshakeTimeout);
  struct Release {
    CancelFunc& f;
    ~Release() { f(); }
  } releasing{release};

  if (Error e = control_->SendReset(ctx)) return Errorf("send hard reset: %w", e);
  if (Error e = WaitServerReset(ctx)) return e;
  // From here on every control message is resent until acknowledged (a datagram may be lost).
  if (!config_->TCP()) control_->SetRetransmit(true);
  auto tls_config = TLSConfig();
  if (!tls_config.ok()) return tls_config.error();
  tls_config_ = std::move(*tls_config);
  auto ex = NegotiateKey(ctx, 0);
  if (!ex.ok()) return ex.error();
  static constexpr char kPushRequest[] = "PUSH_REQUEST";  // with its zero byte
  net::IoResult w =
      ex->tls->Write(ByteView(reinterpret_cast<const uint8_t*>(kPushRequest), sizeof kPushRequest));
  if (w.err) {
    Cleanse(ex->material);
    return Errorf("write push request: %w", w.err);
  }
  auto push = ReadPushReply(ctx, *ex->tls, std::move(ex->rest));
  if (!push.ok()) {
    Cleanse(ex->material);
    return push.error();
  }
  auto dc = DataChannel::New(ex->material, config_->Cipher, config_->Auth, push->PeerID, 0);
  Cleanse(ex->material);
  if (!dc.ok()) return dc.error();
  push_ = *push;
  Install(std::move(*dc), ex->tls);
  ready_.store(true);
  auto self = shared_from_this();
  if (Error e = TryStartTask("openvpn renegotiation", [self] { self->Renegotiations(); })) return e;
  MarkSend();
  MarkReceive();
  return push_;
}

void Client::Install(DataChannelPtr dc, std::shared_ptr<tls::Conn> tls) {
  std::shared_ptr<tls::Conn> old;
  const int key = dc->KeyID();
  {
    std::lock_guard lk(mu_);
    const int previous = send_ ? send_->KeyID() : -1;
    for (int i = 0; i < 8; ++i)
      if (i != key && i != previous) recv_[i] = nullptr;
    recv_[key] = dc;
    send_ = std::move(dc);
    unconfirmed_.store(key);
    old = std::exchange(tls_, tls);
  }
  // The old key's stream ends without a word to the server (it retires that key itself).
  if (old) old->Raw()->Close();
  tls->SetDeadline(kNoDeadline);
  auto self = shared_from_this();
  if (Error e = TryStartTask("openvpn control messages", [self, tls] { self->WatchControl(tls); }))
    Fail(e);
  // The server finishes a key only once all its messages are acknowledged, and it resends an
  // unacknowledged one at ever longer intervals: a lost acknowledgement of its last message
  // could outlast its hand window. The acknowledgements go again until its data shows it has
  // the key.
  std::weak_ptr<Client> weak = self;
  if (Error e = TryStartTask("openvpn acknowledgements", [weak, key] {
        const TimePoint end = After(kAckRepeatFor);
        for (;;) {
          auto c = weak.lock();
          if (!c || c->unconfirmed_.load() != key || Now() >= end) return;
          ContextPtr ctx = c->ctx_;
          c->control_->ResendAcks(ctx, static_cast<uint8_t>(key));
          c.reset();
          if (ctx->Done()->WaitUntil(After(kAckRepeat))) return;
        }
      }))
    Fail(e);
}

void Client::WatchControl(std::shared_ptr<tls::Conn> tls) {
  Bytes buf;
  uint8_t chunk[kReadChunk];
  for (;;) {
    net::IoResult r = tls->Read(chunk);
    buf.insert(buf.end(), chunk, chunk + r.n);
    for (auto nul = std::find(buf.begin(), buf.end(), 0); nul != buf.end();
         nul = std::find(buf.begin(), buf.end(), 0)) {
      std::string message(buf.begin(), nul);
      buf.erase(buf.begin(), nul + 1);
      if (EndsSession(message)) {
        Fail(Errorf("openvpn server ended the session: %s", message));
        return;
      }
    }
    if (buf.size() > kMaxControlMessage) buf.clear();
    if (r.err) {
      // A retired key's stream or the session's end; anything else is the server's TLS failing.
      if (!Is(r.err, errors::NetClosing) && !ctx_->Err())
        Fail(Errorf("openvpn control channel: %w", r.err));
      return;
    }
  }
}

Error Client::Renegotiate(const ContextPtr& ctx, uint8_t key) {
  auto reset = control_->Read(ctx, key);
  if (!reset.ok()) return reset.error();
  if (reset->Opcode != Opcode::SoftResetV1)
    return Errorf("unexpected %s on key %d", OpcodeName(reset->Opcode), key);
  auto sent = control_->Send(ctx, Opcode::SoftResetV1, {}, key);
  if (!sent.ok()) return sent.error();
  auto ex = NegotiateKey(ctx, key);
  if (!ex.ok()) return ex.error();
  auto dc = DataChannel::New(ex->material, config_->Cipher, config_->Auth, push_.PeerID, key);
  Cleanse(ex->material);
  if (!dc.ok()) return dc.error();
  Install(std::move(*dc), ex->tls);
  return {};
}

void Client::Renegotiations() {
  for (;;) {
    auto key = control_->WaitNewKey(ctx_);
    if (!key.ok()) return;
    auto [ctx, cancel] = WithTimeout(ctx_, kRenegotiationTimeout);
    Error e = Renegotiate(ctx, *key);
    cancel();
    if (!e || ctx_->Err()) continue;
    // The server may have given up on that key and started another one.
    if (control_->HasNewKey()) continue;
    Fail(Errorf("openvpn renegotiation: %w", e));
    return;
  }
}

void Client::Fail(Error err) {
  {
    std::lock_guard lk(mu_);
    if (!failure_) failure_ = std::move(err);
  }
  cancel_();
  mux_->Close();
}

Error Client::Ended() const {
  std::lock_guard lk(mu_);
  if (failure_) return failure_;
  if (ctx_->Err()) return errors::NetClosing;
  return {};
}

Error Client::WriteDataPackets(const ContextPtr& ctx, std::span<const ByteView> payloads) {
  if (!ready_.load(std::memory_order_acquire)) return ErrNotReady;
  if (payloads.empty()) return {};
  if (Error e = write_sem_.Acquire(ctx)) return e;
  struct Turn {
    Semaphore& s;
    ~Turn() { s.Release(); }
  } turn{write_sem_};
  if (Error e = Ended()) return e;
  DataChannelPtr dc;
  {
    std::lock_guard lk(mu_);
    dc = send_;
  }
  if (sealed_.size() < std::min(payloads.size(), kMaxWriteBatch))
    sealed_.resize(std::min(payloads.size(), kMaxWriteBatch));
  std::array<ByteView, kMaxWriteBatch> wire;
  size_t sealed = 0;
  // Sealed in order, written together (over TCP one write), kMaxWriteBatch at a time.
  auto flush = [&]() -> Error {
    if (Error e = mux_->WritePackets(ctx, std::span(wire).first(sealed))) {
      if (Error f = Ended()) return f;
      return e;
    }
    sealed = 0;
    return {};
  };
  for (ByteView payload : payloads) {
    ByteView plain = payload;
    if (config_->LZO()) {
      // The comp-lzo marker of an uncompressed packet, on pings too (the server takes every
      // data packet through its decompression); nothing is ever compressed.
      frame_.resize(payload.size() + 1);
      frame_[0] = 0xFA;
      if (!payload.empty()) std::memcpy(frame_.data() + 1, payload.data(), payload.size());
      plain = frame_;
    }
    Bytes& out = sealed_[sealed];
    if (Error e = dc->Encrypt(plain, out)) {
      if (Is(e, ErrPacketIDExhausted)) Fail(e);
      if (sealed) flush();
      return e;
    }
    wire[sealed++] = out;
    if (sealed == wire.size()) {
      if (Error e = flush()) return e;
    }
  }
  if (sealed) {
    if (Error e = flush()) return e;
  }
  MarkSend();
  return {};
}

Error Client::WriteIPPacket(const ContextPtr& ctx, ByteView packet) {
  return WriteDataPackets(ctx, std::span(&packet, 1));
}

Error Client::WriteIPPackets(const ContextPtr& ctx, std::span<const ByteView> packets) {
  return WriteDataPackets(ctx, packets);
}

Error Client::WritePing(const ContextPtr& ctx) {
  const ByteView ping = kPingPayload;
  return WriteDataPackets(ctx, std::span(&ping, 1));
}

Result<std::optional<std::span<uint8_t>>> Client::OpenDataPacket(pool::Buffer& p,
                                                                 pool::Buffer& storage) {
  if (p.empty()) return std::nullopt;
  DataChannelPtr dc;
  {
    std::lock_guard lk(mu_);
    dc = recv_[KeyIDOf(p[0])];
  }
  if (!dc) return std::nullopt;  // a key that is gone (or never was)
  auto plain = dc->Decrypt(p.span());
  if (!plain.ok()) return std::nullopt;
  MarkReceive();
  if (int key = dc->KeyID(); unconfirmed_.load(std::memory_order_relaxed) == key)
    unconfirmed_.compare_exchange_strong(key, -1);
  if (IsPingPacket(*plain)) return std::nullopt;
  if (config_->LZO() && !plain->empty()) {
    auto expanded = LZODecompress(*plain);
    if (!expanded.ok()) return expanded.error();
    if (IsPingPacket(*expanded)) return std::nullopt;  // the server's pings come framed too
    storage = pool::Get(static_cast<int64_t>(expanded->size()));
    if (!expanded->empty()) std::memcpy(storage.data(), expanded->data(), expanded->size());
    return std::optional(storage.span());
  }
  const size_t off = static_cast<size_t>(plain->data() - p.data());
  const size_t len = plain->size();
  storage = std::move(p);
  return std::optional(storage.span().subspan(off, len));
}

Result<std::span<uint8_t>> Client::ReadIPPacket(const ContextPtr& ctx, pool::Buffer& storage) {
  if (!ready_.load(std::memory_order_acquire)) return ErrNotReady;
  for (;;) {
    if (Error e = Ended()) return e;
    auto p = mux_->ReadDataPacket(ctx);
    if (!p.ok()) {
      if (Error e = Ended()) return e;
      return p.error();
    }
    auto plain = OpenDataPacket(*p, storage);
    if (!plain.ok()) return plain.error();
    if (*plain) return **plain;
  }
}

Error Client::ServeIPPackets(const ContextPtr& ctx, const IPPacketFn& deliver,
                             bool* delivery_failed) {
  if (delivery_failed) *delivery_failed = false;
  if (!ready_.load(std::memory_order_acquire)) return ErrNotReady;
  if (Error e = Ended()) return e;
  // Set on the reading task, read here once ServeData has let the handler go.
  bool delivery = false;
  // A packet that does not deliver (a ping, one that does not open) ends a batch all the
  // same: the last one delivered said more, so the consumer hears that nothing follows.
  bool pending = false;
  Error e = mux_->ServeData(ctx, [&](pool::Buffer& p, bool more) -> Error {
    pool::Buffer storage;
    auto plain = OpenDataPacket(p, storage);
    if (!plain.ok()) return plain.error();
    std::span<uint8_t> packet;
    if (*plain) {
      packet = **plain;
    } else if (!pending || more) {
      return {};
    }
    pending = more;
    if (Error d = deliver(packet, more)) {
      delivery = true;
      return d;
    }
    return {};
  });
  if (delivery) {
    if (delivery_failed) *delivery_failed = true;
    return e;
  }
  if (Error f = Ended()) return f;
  return e;
}

Error Client::Close() {
  cancel_();
  mux_->Close();
  std::shared_ptr<tls::Conn> tls;
  {
    std::lock_guard lk(mu_);
    tls = tls_;
  }
  if (tls) tls->Raw()->Close();
  return {};
}

}  // namespace torvane::transport::openvpn
