/*
 * Runs the client side of a TLS 1.3 handshake as a state machine that does no I/O itself. Start
 * builds the first hello, Receive then takes one whole handshake message at a time and dispatches
 * it on state_, and what must happen on the wire is queued as actions that the caller drains with
 * TakeActions. The order of those actions matters, since a secret applies to what follows it.
 * hello_, transcript_, suite_ and the secrets are shared between the steps, so a message is hashed
 * at an exact point in its handler. A server that picks TLS 1.2 moves the handshake to the
 * Receive12 path, and an error leaves it failed for good.
 */
#include "core/component/tls/handshake.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "core/common/net/addr.h"

namespace torvane::tls {

namespace {

// 1 << 20 is 1,048,576 bytes. The limit goes to DecompressCertificate, so a small compressed
// message cannot grow without bound in memory.
constexpr size_t kMaxCertificateMessage = 1 << 20;  // an inflated certificate message at most

}  // namespace

// The caller passes a finished transcript hash, not the messages themselves. The output is as long
// as the suite's hash, for example 32 bytes with SHA-256, which lets the result serve directly as
// the secret of a next step.
Bytes DeriveSecret(const CipherSuite& s, ByteView secret, std::string_view label,
                   ByteView transcript_hash) {
  return HkdfExpandLabel(s.hash, secret, label, transcript_hash, s.hash_len);
}

// The hash of zero bytes, which the key schedule uses as context where no messages are involved:
// the "derived" steps, the binder key and the exporter.
Bytes EmptyHash(const CipherSuite& s) { return Digest(s.hash, {}); }

// The MAC key is expanded from the base secret rather than being that secret. The same
// construction serves the server's Finished, the client's Finished and the PSK binder; they differ
// in the base secret and in the transcript hash passed in.
Bytes FinishedMac(const CipherSuite& s, ByteView base_secret, ByteView transcript_hash) {
  Bytes key = HkdfExpandLabel(s.hash, base_secret, "finished", {}, s.hash_len);
  return Hmac(s.hash, key, transcript_hash);
}

// The content a TLS 1.3 CertificateVerify signs.
Bytes SignedContent(bool server, ByteView transcript_hash) {
  // 64 spaces, the 33 characters of the context string, a zero byte and the transcript hash: 130
  // bytes with a 32-byte hash. The context string differs by side, so a signature by one side
  // cannot stand in for the other's.
  Bytes c(64, 0x20);
  std::string_view ctx =
      server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
  c.insert(c.end(), ctx.begin(), ctx.end());
  c.push_back(0);
  c.insert(c.end(), transcript_hash.begin(), transcript_hash.end());
  return c;
}

bool Offered(const std::vector<uint16_t>& list, uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

namespace {

// The time certificates are checked at: the configured clock, else the engine's default (the
// corrected clock when the host installed one); none means the system's.
std::optional<time_t> VerifyTimeOf(const ClientConfig& c) {
  if (c.clock) return UnixSeconds(c.clock());
  return DefaultVerifyTime();
}

// Converts as UTC. A missing or unreadable time gives 0, and a leaf_not_after of 0 makes
// SessionStillTrusted refuse the session, since the present is later than that.
time_t AsnTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return timegm(&tm);
}

}  // namespace

// Decides whether a cached session may be offered without seeing the certificate again. A resumed
// handshake brings no chain, so the result of the earlier check, stamped on the session, has to
// hold under the present configuration.
bool ClientHandshake::SessionStillTrusted(const Session& s) const {
  if (config_->insecure_skip_verify) return true;
  if (!s.verified_roots) return false;  // made while checks were skipped
  const std::shared_ptr<const RootStore> roots = config_->roots ? config_->roots : DefaultRoots();
  // This compares the identity of the root store, not its contents. A session made under one store
  // is dropped once another store object is in use, even if both hold the same certificates.
  if (s.verified_roots != roots) return false;
  const std::optional<time_t> at = VerifyTimeOf(*config_);
  const time_t now = at ? *at : std::time(nullptr);
  // Both ends count as valid. A session therefore stops being usable when the leaf certificate
  // expires, even if the ticket's own lifetime runs longer.
  return now >= s.leaf_not_before && now <= s.leaf_not_after;
}

// Copies the outcome of this connection's chain check to a session about to be cached. When checks
// were skipped verified_roots_ is null, and SessionStillTrusted later refuses such a session for a
// configuration that does verify.
void ClientHandshake::StampSession(Session& s) const {
  s.verified_roots = verified_roots_;
  s.leaf_not_before = leaf_not_before_;
  s.leaf_not_after = leaf_not_after_;
}

// Checks the chain and, on success, takes it over: chain is moved into peer_chain_, where
// OnCertificateVerify finds the leaf's key. The roots and the leaf's validity times are remembered
// for StampSession. The verify_peer callback runs after the chain check, and also when
// insecure_skip_verify turns that check off.
Error ClientHandshake::VerifyServerChain(std::vector<X509Ptr>& chain) {
  if (!config_->insecure_skip_verify) {
    const std::shared_ptr<const RootStore> roots = config_->roots ? config_->roots : DefaultRoots();
    std::optional<time_t> at = VerifyTimeOf(*config_);
    // A server that turned ECH down proves itself for the public name of the config.
    const std::string public_name(
        ech_rejected_ ? std::string(ech_->config.PublicName.begin(), ech_->config.PublicName.end())
                      : std::string());
    const std::string& name = ech_rejected_ ? public_name : config_->server_name;
    if (Error e = VerifyChain(chain, *roots, name, at)) {
      // The alert is chosen from the wording of the error, so the phrases "expired" and "unknown
      // authority" in VerifyChain's messages are part of its contract. Rewording them would turn
      // the specific alerts into BadCertificate.
      const std::string& t = e.Text();
      AlertCode a = t.find("expired") != std::string::npos ? AlertCode::CertificateExpired
                    : t.find("unknown authority") != std::string::npos ? AlertCode::UnknownCA
                                                                       : AlertCode::BadCertificate;
      return Fail(a, Errorf("tls: failed to verify certificate: %w", e));
    }
    verified_roots_ = roots;
    if (!chain.empty()) {
      leaf_not_before_ = AsnTime(X509_get0_notBefore(chain.front().get()));
      leaf_not_after_ = AsnTime(X509_get0_notAfter(chain.front().get()));
    }
  }
  if (config_->verify_peer) {
    if (Error e = config_->verify_peer(chain)) return Fail(AlertCode::BadCertificate, e);
  }
  peer_chain_ = std::move(chain);
  return Error();
}

void SessionCache::Put(const std::string& key, Session s) {
  std::lock_guard lk(mu_);
  // Room is made only when a new name would push the map past 1024 entries; replacing the session
  // of a known name evicts nothing. The entry dropped is the first in the container's order, not
  // the least recently used.
  if (sessions_.size() >= 1024 && !sessions_.count(key)) sessions_.erase(sessions_.begin());
  sessions_[key] = std::move(s);
}

// Hands out a copy made under the lock, and the entry stays in the cache. The caller can keep or
// change its copy while other connections replace the entry.
std::optional<Session> SessionCache::Get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

ClientHandshake::ClientHandshake(std::shared_ptr<const ClientConfig> config)
    : config_(std::move(config)) {
  cs_.server_name = config_->server_name;
}
ClientHandshake::~ClientHandshake() = default;

// Returns the error it was given, so that a handler can record the alert, stop the state machine
// and leave in one statement. Actions already queued are kept, which the ECH rejection in
// OnFinished relies on.
Error ClientHandshake::Fail(AlertCode a, Error e) {
  state_ = Phase::Failed;
  alert_ = a;
  return e;
}

// Tags the action with suite_ as it is at this moment, which is null until the server has chosen.
// That is why the early data secret in BuildHello queues its action by hand with the ticket's
// suite.
void ClientHandshake::Emit(Action::Kind k, Level l, Bytes data) {
  actions_.push_back(Action{k, l, std::move(data), suite_});
}

// Moves the queue out and leaves it empty, so an action is delivered once. The caller must carry
// the actions out in their order, because sends and key changes are interleaved.
std::vector<Action> ClientHandshake::TakeActions() { return std::exchange(actions_, {}); }

// Generates the key shares, checks that configuration and hello shape fit together, picks an ECH
// config if a list is given, and queues the first hello. These checks come before BuildHello so
// that a bad combination fails with nothing sent. A second call fails the handshake.
Error ClientHandshake::Start() {
  if (state_ != Phase::Idle)
    return Fail(AlertCode::InternalError, "tls: handshake already started");
  const HelloLayout& layout = config_->hello;
  for (uint16_t g : layout.key_share_groups) {
    // GREASE entries and groups the engine cannot compute get no KeyShare here. They are not an
    // error as long as one usable share remains, which the check after the loop ensures.
    if (g == kGrease || !KeyShare::Supported(g)) continue;
    auto k = KeyShare::Generate(g);
    if (!k) return Fail(AlertCode::InternalError, "tls: cannot generate a key share");
    shares_.push_back(std::move(*k));
  }
  if (shares_.empty())
    return Fail(AlertCode::InternalError, "tls: the hello offers no key share the engine computes");
  if (Quic()) {
    // QUIC has no TLS 1.2 form, so a shape that still lists that version is refused, as is one
    // without the extension that carries the transport parameters.
    if (!Offered(layout.extensions, ext::kQuicTransportParameters) ||
        Offered(layout.versions, kVersionTLS12))
      return Fail(AlertCode::InternalError,
                  "tls: QUIC needs a hello of TLS 1.3 alone with quic_transport_parameters");
    if (config_->next_protos.empty())
      return Fail(AlertCode::InternalError, "tls: QUIC needs an application protocol (ALPN)");
  }
  if (!config_->ech_config_list.empty()) {
    if (!Offered(layout.versions, kVersionTLS13))
      return Fail(AlertCode::InternalError, "tls: ECH needs a hello that offers TLS 1.3");
    auto choice = ech::ChooseConfig(config_->ech_config_list);
    if (!choice.ok()) return Fail(AlertCode::InternalError, choice.error());
    ech_ = std::move(*choice);
  }
  if (Error e = BuildHello(false)) return e;
  state_ = Phase::WaitServerHello;
  return Error();
}

// Builds and queues a ClientHello, either the first or the one that answers a HelloRetryRequest.
// It gathers the parameters, picks a cached session to offer, builds the message, fills in the PSK
// binder last and queues the bytes. With ECH it builds an inner and an outer hello. On a retry the
// GREASE values, extension order, random and session id are taken from the first hello, because
// the second may differ from it only in a few defined places.
Error ClientHandshake::BuildHello(bool retry) {
  const HelloLayout& layout = config_->hello;
  HelloParams p;
  if (!retry) {
    PrepareHello(layout, p);
  } else {
    p.grease = hello_grease_;
    p.order = hello_order_;
    // After ECH was turned down, hello_ is the outer hello and outer_ the inner one.
    p.random = ech_ && ech_rejected_ ? outer_.random : hello_.random;
    p.session_id = hello_.session_id;
    // OnHelloRetry has already replaced the shares if the server named a group, so the front one
    // is then the share it asked for.
    p.retry_group = shares_.front().Group();
    p.cookie = cookie_;
  }
  hello_grease_ = p.grease;
  hello_order_ = p.order;
  const bool ip = net::IP::Parse(config_->server_name).ok();
  if (!ip && !config_->disable_sni) p.server_name = config_->server_name;
  p.alpn = layout.alpn.empty() ? config_->next_protos : layout.alpn;
  p.shares = &shares_;
  if (Quic()) p.quic_transport_parameters = &*config_->quic_transport_parameters;
  // Resumption: the newest ticket for this name, when the shape carries pre_shared_key and
  // (after a retry) the ticket's hash is the chosen suite's.
  const CipherSuite* psk_suite = nullptr;
  // The inner hello of ECH offers TLS 1.3 alone, so TLS 1.2 sessions are not considered with ECH.
  // They are looked up for the first hello only.
  if (config_->sessions && !retry && !ech_) {
    // A TLS 1.2 session goes back as its ticket (with a fresh session id, which the server
    // echoes when it takes the ticket) or, without one, as the session id the server gave.
    std::optional<Session> cached = config_->sessions->Get(config_->server_name);
    const WallTime now = WallNow(config_->clock);
    if (cached && cached->version == kVersionTLS12 && SessionStillTrusted(*cached) &&
        Offered(layout.versions, kVersionTLS12) && Offered(layout.cipher_suites, cached->suite) &&
        now <= cached->received + cached->lifetime) {
      if (!cached->ticket.empty() && Offered(p.order, ext::kSessionTicket)) {
        ticket12_ = cached->ticket;
        offered12_ = std::move(cached);
      } else if (!cached->session_id.empty()) {
        p.session_id = cached->session_id;
        offered12_ = std::move(cached);
      }
    }
  }
  // ticket12_ is a member, so a hello sent after a retry carries the same ticket although the
  // lookup above was skipped.
  p.session_ticket = ticket12_;
  if (config_->sessions && Offered(p.order, ext::kPreSharedKey)) {
    if (!retry) {
      offered_session_ = config_->sessions->Get(config_->server_name);
      // The cache keeps one session per server name, whichever version made it. A TLS 1.2 entry
      // has to be dropped here, as it holds no PSK that a TLS 1.3 binder could use.
      if (offered_session_ &&
          (offered_session_->version != kVersionTLS13 || !SessionStillTrusted(*offered_session_)))
        offered_session_.reset();
    }
    if (offered_session_) {
      const WallTime now = WallNow(config_->clock);
      psk_suite = TLS13Suite(offered_session_->suite);
      // An expired ticket is not offered. After a retry the suite is already fixed, and a PSK
      // belongs to one hash: a ticket from a SHA-256 suite cannot go on once the server has picked
      // a SHA-384 one.
      if (!psk_suite || now > offered_session_->received + offered_session_->lifetime ||
          (retry && psk_suite->hash != suite_->hash)) {
        psk_suite = nullptr;
        if (!retry) offered_session_.reset();
      }
    }
    if (psk_suite) {
      // A wall clock set back must not make the age negative.
      auto age = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          WallNow(config_->clock) - offered_session_->received)
                                          .count());
      // The age is sent masked: milliseconds since receipt plus the ticket's age_add, modulo 2^32.
      // With an age of 5000 and an age_add of 4294967000 the sum wraps to 4704.
      p.psk_identity = std::make_pair(offered_session_->ticket,
                                      static_cast<uint32_t>(age) + offered_session_->age_add);
      p.psk_binder_length = psk_suite->hash_len;
    }
  }
  // The binder: a Finished-style MAC over the hello up to the binders list (behind ECH the
  // inner hello's, which carries the ticket).
  auto bind = [&](ClientHelloBuild& hello) {
    // The binders list is the tail of the message: 2 bytes of list length, 1 byte of binder length
    // and the binder, 35 bytes in all for a 32-byte hash. This works only while pre_shared_key is
    // the last extension, and the hello must already have its final size, since its length fields
    // are hashed too.
    const size_t binders_len = 2 + 1 + psk_suite->hash_len;
    ByteView truncated(hello.raw.data(), hello.raw.size() - binders_len);
    Bytes early = HkdfExtract(psk_suite->hash, {}, offered_session_->psk);
    Bytes binder_key = DeriveSecret(*psk_suite, early, "res binder", EmptyHash(*psk_suite));
    Bytes th;
    if (retry) {
      // After a retry the binder covers the first hello's message_hash and the HelloRetryRequest
      // as well, so the prefix is hashed ahead of the truncated hello.
      Transcript t(psk_suite->hash);
      t.Add(transcript_prefix_);
      t.Add(truncated);
      th = t.Sum();
    } else {
      th = Digest(psk_suite->hash, truncated);
    }
    Bytes binder = FinishedMac(*psk_suite, binder_key, th);
    std::copy(binder.begin(), binder.end(),
              hello.raw.end() - static_cast<ptrdiff_t>(binder.size()));
    // The binder is written twice: into the raw bytes that are sent, and into the extension's data
    // so that the parsed form agrees with them.
    HelloExtension* e = hello.Find(ext::kPreSharedKey);
    std::copy(binder.begin(), binder.end(), e->data.end() - static_cast<ptrdiff_t>(binder.size()));
    // Kept for OnServerHello, which starts the key schedule from it when the server takes the
    // ticket.
    early_secret_ = early;
  };
  if (!psk_suite) offered_session_.reset();
  // QUIC 0-RTT: with a ticket that allows early data for an ALPN protocol we still offer; never
  // in the hello that answers a HelloRetryRequest.
  p.early_data = !retry && psk_suite && Quic() && config_->early_data &&
                 offered_session_->max_early_data == 0xffffffff &&
                 std::find(config_->next_protos.begin(), config_->next_protos.end(),
                           offered_session_->alpn) != config_->next_protos.end();
  // Must run after bind: it reads early_secret_, which bind sets, and hashes the hello with its
  // real binder. It also runs after the hello is queued, so the caller sends the hello before it
  // installs the early write key.
  auto early_secret = [&] {
    if (!p.early_data) return;
    Bytes secret =
        DeriveSecret(*psk_suite, early_secret_, "c e traffic", Digest(psk_suite->hash, hello_.raw));
    actions_.push_back(
        Action{Action::Kind::WriteSecret, Level::Early, std::move(secret), psk_suite});
    cs_.early_data_offered = true;
    cs_.early_quic_transport_parameters = offered_session_->quic_transport_parameters;
  };
  if (ech_) {
    static const Bytes kMarker = ech::InnerExtension();
    p.ech_extension = &kMarker;
    // The inner hello offers TLS 1.3 alone (GREASE kept); the encoding pads it.
    HelloLayout inner_layout = layout;
    inner_layout.boring_padding = false;
    // With TLS 1.2 and its suites gone the inner hello cannot be answered with an older version.
    // The outer hello keeps the full layout, as it is the one an observer compares with the shape.
    std::erase_if(inner_layout.versions,
                  [](uint16_t v) { return v != kGrease && v < kVersionTLS13; });
    std::erase_if(inner_layout.cipher_suites,
                  [](uint16_t c) { return c != kGrease && !TLS13Suite(c); });
    hello_ = BuildClientHello(inner_layout, p);
    if (psk_suite) bind(hello_);
    if (Error e = BuildOuterHello(p, retry)) return e;
    // BuildOuterHello needs hello_ to be the inner hello. Once ECH was turned down the rest of the
    // handshake needs hello_ to be the outer one, so the pair is swapped back after the build.
    if (ech_rejected_) std::swap(hello_, outer_);
    Emit(Action::Kind::Send, Level::Initial, ech_rejected_ ? hello_.raw : outer_.raw);
    early_secret();
    return Error();
  }
  hello_ = BuildClientHello(layout, p);
  if (config_->ecdhe12_group && !retry) {
    ecdhe12_ = KeyShare::Generate(*config_->ecdhe12_group);
    if (!ecdhe12_) return Fail(AlertCode::InternalError, "tls: cannot generate a key share");
    hello_.ecdhe12 = &*ecdhe12_;
  }
  // The callback may change the message, so it has to run before the binder is computed: the
  // binder covers nearly all the bytes, and a later change would make it invalid.
  if (config_->patch_hello && !retry) {
    if (Error e = config_->patch_hello(hello_)) return Fail(AlertCode::InternalError, e);
  }
  if (psk_suite) bind(hello_);
  Emit(Action::Kind::Send, Level::Initial, hello_.raw);
  early_secret();
  return Error();
}

// Builds outer_, the hello an observer sees, with the encrypted inner hello inside. It starts from
// the inner hello's parameters and replaces the name, the random and the PSK. It expects hello_ to
// hold the finished inner hello, binder included, because those bytes are what gets sealed.
Error ClientHandshake::BuildOuterHello(const HelloParams& inner_params, bool retry) {
  HelloParams p = inner_params;
  p.server_name.assign(ech_->config.PublicName.begin(), ech_->config.PublicName.end());
  if (!retry) {
    outer_random_.resize(32);
    RandomBytes(outer_random_);
    // The HPKE context is made for the first hello and kept. The second hello after a retry is
    // sealed with the same context, which is why it needs no new encapsulated key.
    auto sender = hpke::SetupBaseS(ech_->aead, ech_->config.PublicKey, ech::Info(ech_->config));
    if (!sender.ok()) return Fail(AlertCode::InternalError, sender.error());
    ech_enc_ = std::move(sender->enc);
    ech_context_ = std::move(sender->context);
  }
  p.random = outer_random_;
  // The ticket stays inside: the outer hello offers a random identity and binder of the same
  // sizes, so that an observer cannot tell the two hellos apart by the extension.
  if (p.psk_identity) {
    // The random identity is kept so that a retried hello repeats it, as a real ticket would be
    // repeated. It is made anew only if the size no longer matches the inner ticket's.
    if (!grease_psk_ || grease_psk_->first.size() != p.psk_identity->first.size()) {
      Bytes id(p.psk_identity->first.size());
      RandomBytes(id);
      uint8_t age[4];
      RandomBytes(age);
      grease_psk_.emplace(std::move(id), uint32_t{age[0]} << 24 | uint32_t{age[1]} << 16 |
                                             uint32_t{age[2]} << 8 | age[3]);
    }
    p.psk_identity = grease_psk_;
  }
  constexpr size_t kTag = 16;  // every HPKE AEAD here
  // Drops the 4-byte handshake header (type and length), which is not part of the encoded inner
  // hello. The same 4 bytes are left out of the associated data below.
  Bytes inner_body(hello_.raw.begin() + 4, hello_.raw.end());
  if (config_->hello.ech_compress_inner) {
    // The outer hello's extensions other than ECH and padding do not depend on the payload's
    // length: a first build with a stand-in payload shows what the inner hello can refer to.
    const Bytes stand_in = ech::OuterExtension(*ech_, retry ? ByteView() : ByteView(ech_enc_),
                                               inner_body.size() + kTag);
    p.ech_extension = &stand_in;
    inner_body = ech::CompressInner(hello_, BuildClientHello(config_->hello, p));
  }
  const Bytes encoded =
      ech::EncodeInner(inner_body, inner_params.server_name.size(), ech_->config.MaxNameLength);
  // Sealing adds a 16-byte tag, so 224 encoded bytes need 240 in the extension. The length has to
  // be known before the outer hello is built, since that hello is authenticated by the seal.
  const size_t payload_length = encoded.size() + kTag;
  // The second hello after a HelloRetryRequest keeps suite and config id and sends no key.
  const Bytes data =
      ech::OuterExtension(*ech_, retry ? ByteView() : ByteView(ech_enc_), payload_length);
  p.ech_extension = &data;
  outer_ = BuildClientHello(config_->hello, p);
  if (p.psk_identity) {
    HelloExtension* psk = outer_.Find(ext::kPreSharedKey);
    if (!psk || psk->data.size() < p.psk_binder_length)
      return Fail(AlertCode::InternalError, "tls: cannot build the outer hello's PSK");
    // The random binder must be in place, and the message serialized again, before sealing: the
    // outer bytes are the associated data, and a change after that point would make the server's
    // decryption fail.
    RandomBytes(std::span(psk->data).last(p.psk_binder_length));
    outer_.Serialize();
  }
  // The outer hello is authenticated with filler still in the payload's place, and the real
  // payload then overwrites exactly those bytes. The sizes are checked because a different length
  // would shift the fields the seal has covered.
  const Bytes sealed = ech_context_->Seal(ByteView(outer_.raw).subspan(4), encoded);
  HelloExtension* e = outer_.Find(ext::kEncryptedClientHello);
  if (encoded.empty() || !e || sealed.size() != payload_length || e->data.size() < payload_length)
    return Fail(AlertCode::InternalError, "tls: cannot seal the inner hello");
  std::copy(sealed.begin(), sealed.end(), e->data.end() - static_cast<ptrdiff_t>(payload_length));
  outer_.Serialize();
  return Error();
}

// Makes hello_ the outer hello, the one the server really read, so that the transcript and the
// extension checks can go on using hello_. The inner one moves to outer_. It must run once per
// handshake, as a second swap would undo the first.
void ClientHandshake::RejectECH() {
  ech_rejected_ = true;
  std::swap(hello_, outer_);
}

// Takes one complete handshake message, header included, and hands it to the handler of the
// current phase. The handlers move state_ forward, so the switch is what enforces message order: a
// type that does not belong to the phase fails with UnexpectedMessage.
Error ClientHandshake::Receive(ByteView message) {
  uint8_t type = 0;
  ByteView body;
  // Returns a plain error instead of calling Fail, so the alert recorded for the first failure is
  // not overwritten.
  if (state_ == Phase::Failed) return Error::New("tls: handshake already failed");
  if (!SplitMessage(message, type, body))
    return Fail(AlertCode::DecodeError, "tls: malformed handshake message");
  auto unexpected = [&] {
    return Fail(AlertCode::UnexpectedMessage,
                Errorf("tls: unexpected handshake message of type %d", int(type)));
  };
  switch (state_) {
    case Phase::WaitServerHello: {
      if (type != static_cast<uint8_t>(HandshakeType::ServerHello)) return unexpected();
      auto sh = ParseServerHello(body);
      if (!sh.ok()) return Fail(AlertCode::DecodeError, sh.error());
      if (sh->retry) return OnHelloRetry(message, *sh);
      return OnServerHello(message, *sh);
    }
    case Phase::WaitEncryptedExtensions:
      if (type != static_cast<uint8_t>(HandshakeType::EncryptedExtensions)) return unexpected();
      return OnEncryptedExtensions(message, body);
    case Phase::WaitCertificate:
      // The request is optional and leaves the phase unchanged, so cert_requested_ is what stops a
      // second one. It is accepted only ahead of the certificate.
      if (type == static_cast<uint8_t>(HandshakeType::CertificateRequest) && !cert_requested_)
        return OnCertificateRequest(message, body);
      if (type == static_cast<uint8_t>(HandshakeType::Certificate))
        return OnCertificate(message, body, false);
      if (type == static_cast<uint8_t>(HandshakeType::CompressedCertificate) &&
          !config_->hello.cert_compression.empty() &&
          Offered(hello_order_, ext::kCompressCertificate))
        return OnCertificate(message, body, true);
      return unexpected();
    case Phase::WaitCertificateVerify:
      if (type != static_cast<uint8_t>(HandshakeType::CertificateVerify)) return unexpected();
      return OnCertificateVerify(message, body);
    case Phase::WaitFinished:
      if (type != static_cast<uint8_t>(HandshakeType::Finished)) return unexpected();
      return OnFinished(message, body);
    case Phase::Connected: return OnPostHandshake(message);
    case Phase::Wait12Certificate:
    case Phase::Wait12KeyExchange:
    case Phase::Wait12HelloDone:
    case Phase::Wait12ChangeCipherSpec:
    case Phase::Wait12Finished: return Receive12(type, message, body);
    default: return unexpected();
  }
}

// Answers a HelloRetryRequest: checks it, fixes the suite, makes a new key share if a group is
// named, settles whether ECH was taken so far, and sends a second hello. state_ stays at
// WaitServerHello, and retried_ allows this once.
Error ClientHandshake::OnHelloRetry(ByteView msg, const ServerHello& sh) {
  if (retried_)
    return Fail(AlertCode::UnexpectedMessage, "tls: server sent two HelloRetryRequest messages");
  retried_ = true;
  cs_.did_hello_retry = true;
  if (sh.supported_version != kVersionTLS13)
    return Fail(AlertCode::IllegalParameter,
                "tls: server sent an incorrect HelloRetryRequest version");
  if (!Equal(sh.session_id, hello_.session_id))
    return Fail(AlertCode::IllegalParameter, "tls: server did not echo the legacy session ID");
  // The suite is settled from here on: OnServerHello refuses a ServerHello that names another one,
  // since the transcript prefix is already hashed with this hash.
  suite_ = TLS13Suite(sh.cipher_suite);
  if (!suite_ || !Offered(hello_.cipher_suites, sh.cipher_suite) || sh.compression != 0)
    return Fail(AlertCode::IllegalParameter, "tls: server chose an unconfigured cipher suite");
  for (const auto& e : sh.extensions)
    if (e.type != ext::kSupportedVersions && e.type != ext::kKeyShare && e.type != ext::kCookie &&
        (e.type != ext::kEncryptedClientHello || !ech_))
      return Fail(AlertCode::UnsupportedExtension,
                  "tls: server sent an unexpected HelloRetryRequest extension");
  if (!sh.key_share_group && sh.cookie.empty())
    return Fail(AlertCode::IllegalParameter,
                "tls: server sent an unnecessary HelloRetryRequest message");
  if (sh.key_share_group) {
    const uint16_t g = *sh.key_share_group;
    bool have = false;
    // A group whose share was already sent gives the server no reason to ask again, so naming one
    // is an error. The group must also be one that the hello listed.
    for (const auto& s : shares_) have |= s.Group() == g;
    if (have || !Offered(config_->hello.groups, g) || !KeyShare::Supported(g))
      return Fail(AlertCode::IllegalParameter, "tls: server selected unsupported group");
    auto k = KeyShare::Generate(g);
    if (!k) return Fail(AlertCode::InternalError, "tls: cannot generate a key share");
    shares_.clear();
    shares_.push_back(std::move(*k));
  }
  if (ech_) {
    // The server confirms that it took the inner hello in the extension's 8 bytes.
    bool accepted = false;
    if (const Extension* x = FindExtension(sh.extensions, ext::kEncryptedClientHello)) {
      if (x->data.size() != ech::kConfirmationLength)
        return Fail(AlertCode::DecodeError, "tls: malformed ECH confirmation");
      Bytes zeroed(msg.begin(), msg.end());
      // The extension's data is a view into msg, so the pointer difference is its offset in the
      // message. The confirmation is computed over the message with those 8 bytes set to zero,
      // hence the edited copy.
      const auto at = x->data.data() - msg.data();
      std::fill(zeroed.begin() + at, zeroed.begin() + at + ech::kConfirmationLength, 0);
      WireWriter mh;
      mh.U8(static_cast<uint8_t>(HandshakeType::MessageHash));
      mh.Prefixed(3, Digest(suite_->hash, hello_.raw));
      mh.Append(zeroed);
      const Bytes th = Digest(suite_->hash, mh.Buffer());
      accepted = Equal(ech::Confirmation(suite_->hash, hello_.random, th, true), x->data);
    }
    // This has to be settled before the hash of the first hello is taken below. On rejection
    // RejectECH swaps the hellos, and the hash must be of the one the server is using.
    if (accepted)
      ech_hrr_accepted_ = true;
    else
      RejectECH();
  }
  cookie_.assign(sh.cookie.begin(), sh.cookie.end());
  // The transcript restarts from a message_hash of the first hello.
  Bytes h = Digest(suite_->hash, hello_.raw);
  WireWriter w;
  w.U8(static_cast<uint8_t>(HandshakeType::MessageHash));
  w.Prefixed(3, h);
  w.Append(msg);
  transcript_prefix_ = w.Take();
  return BuildHello(true);
}

// Checks the server's choices, settles ECH, agrees on the shared secret and derives the handshake
// traffic secrets. Only the read secret is queued; the client's waits for SendClientFlight, once
// the server has proved itself.
Error ClientHandshake::OnServerHello(ByteView msg, const ServerHello& sh) {
  if (!sh.supported_version) {
    // A server that answers without supported_versions picked TLS 1.2 or older.
    if (retried_)
      return Fail(AlertCode::IllegalParameter,
                  "tls: server selected TLS 1.2 after a HelloRetryRequest");
    return OnServerHello12(msg, sh);
  }
  if (*sh.supported_version != kVersionTLS13)
    return Fail(
        AlertCode::IllegalParameter,
        Errorf("tls: server selected unsupported protocol version %x", *sh.supported_version));
  if (!Equal(sh.session_id, hello_.session_id))
    return Fail(AlertCode::IllegalParameter, "tls: server did not echo the legacy session ID");
  const CipherSuite* s = TLS13Suite(sh.cipher_suite);
  if (!s || !Offered(hello_.cipher_suites, sh.cipher_suite) || sh.compression != 0 ||
      (suite_ && suite_ != s))
    return Fail(AlertCode::IllegalParameter, "tls: server chose an unconfigured cipher suite");
  suite_ = s;
  for (const auto& e : sh.extensions)
    if (e.type != ext::kSupportedVersions && e.type != ext::kKeyShare &&
        e.type != ext::kPreSharedKey)
      return Fail(AlertCode::UnsupportedExtension,
                  "tls: server sent an unexpected ServerHello extension");
  if (!sh.key_share_group)
    return Fail(AlertCode::MissingExtension, "tls: server did not send a key share");
  if (ech_ && !ech_rejected_) {
    // Acceptance: the last 8 bytes of the random confirm the transcript of the inner hello.
    constexpr size_t kAt = 4 + 2 + 24;
    Transcript t(suite_->hash);
    if (retried_) t.Add(transcript_prefix_);
    t.Add(hello_.raw);
    Bytes zeroed(msg.begin(), msg.end());
    // The offset is 30: 4 header bytes, 2 version bytes and the first 24 of the 32 random bytes.
    // Bytes 30 to 37 hold the server's confirmation, which was computed with them set to zero.
    std::fill(zeroed.begin() + kAt, zeroed.begin() + kAt + ech::kConfirmationLength, 0);
    t.Add(zeroed);
    const bool accepted = Equal(ech::Confirmation(suite_->hash, hello_.random, t.Sum(), false),
                                sh.random.subspan(24));
    if (accepted) {
      cs_.ech_accepted = true;
    } else {
      if (ech_hrr_accepted_)
        return Fail(AlertCode::IllegalParameter,
                    "tls: ECH accepted in the HelloRetryRequest but not in the ServerHello");
      // Comes before the transcript is started, so that the hello added below is the outer one,
      // which the server answered.
      RejectECH();
    }
  }
  const KeyShare* mine = nullptr;
  for (const auto& k : shares_)
    if (k.Group() == *sh.key_share_group) mine = &k;
  if (!mine) return Fail(AlertCode::IllegalParameter, "tls: server selected unsupported group");
  auto shared = mine->Agree(sh.key_share);
  if (!shared.ok()) return Fail(AlertCode::IllegalParameter, shared.error());
  cs_.group = mine->Group();

  if (sh.psk_identity) {
    // After a turned-down ECH the server read the outer hello, whose identity is random.
    const CipherSuite* ps =
        offered_session_ && !ech_rejected_ ? TLS13Suite(offered_session_->suite) : nullptr;
    // The hello offers a single ticket, so index 0 is the one valid choice. The hash must match as
    // well, because the early secret was computed with the ticket's hash.
    if (!ps || *sh.psk_identity != 0 || ps->hash != suite_->hash)
      return Fail(AlertCode::IllegalParameter, "tls: server selected an invalid PSK");
    cs_.resumed = true;
    cs_.alpn = offered_session_->alpn;
    // The resumed connection's chain check is the session's own: tickets it receives inherit it.
    verified_roots_ = offered_session_->verified_roots;
    leaf_not_before_ = offered_session_->leaf_not_before;
    leaf_not_after_ = offered_session_->leaf_not_after;
  } else {
    // Without a PSK the schedule starts from zeros of the hash's length. This also replaces the
    // early secret that bind left behind when a ticket was offered and the server declined it.
    early_secret_ = HkdfExtract(suite_->hash, {}, Bytes(suite_->hash_len, 0));
  }
  transcript_ = Transcript(suite_->hash);
  if (retried_) transcript_.Add(transcript_prefix_);
  transcript_.Add(hello_.raw);
  transcript_.Add(msg);
  Bytes derived = DeriveSecret(*suite_, early_secret_, "derived", EmptyHash(*suite_));
  handshake_secret_ = HkdfExtract(suite_->hash, derived, *shared);
  // The hash covers the messages up to and including ServerHello. Both handshake secrets come from
  // this one value, so it is taken before anything else is added.
  const Bytes th = transcript_.Sum();
  client_hs_secret_ = DeriveSecret(*suite_, handshake_secret_, "c hs traffic", th);
  server_hs_secret_ = DeriveSecret(*suite_, handshake_secret_, "s hs traffic", th);
  cs_.version = kVersionTLS13;
  cs_.cipher_suite = suite_->id;
  Emit(Action::Kind::ReadSecret, Level::Handshake, server_hs_secret_);
  state_ = Phase::WaitEncryptedExtensions;
  return Error();
}

// Checks the server's answers to the hello's extensions and stores the results in cs_. A resumed
// handshake goes straight to Finished, as the PSK takes the place of the certificate messages.
Error ClientHandshake::OnEncryptedExtensions(ByteView msg, ByteView body) {
  auto ee = ParseEncryptedExtensions(body);
  if (!ee.ok()) return Fail(AlertCode::DecodeError, ee.error());
  for (const auto& e : ee->extensions) {
    // Only what the hello offered may come back (and never a ServerHello-only extension).
    const bool allowed =
        e.type == ext::kServerName || e.type == ext::kSupportedGroups ||
        (e.type == ext::kQuicTransportParameters && Quic()) ||
        (e.type == ext::kEarlyData && cs_.early_data_offered && cs_.resumed && !retried_) ||
        (e.type == ext::kEncryptedClientHello && hello_.Find(e.type) && (!ech_ || ech_rejected_)) ||
        ((e.type == ext::kALPN || e.type == ext::kRecordSizeLimit ||
          e.type == ext::kApplicationSettings || e.type == ext::kApplicationSettingsNew) &&
         hello_.Find(e.type));
    if (!allowed)
      return Fail(AlertCode::UnsupportedExtension, "tls: server sent an unexpected extension");
  }
  if (ee->alpn) {
    bool ok = false;
    // The list is read back from the extension in the hello rather than from the configuration, so
    // the check follows what was sent even if the layout or patch_hello changed it. After an ECH
    // rejection that is the outer hello.
    if (const HelloExtension* a = hello_.Find(ext::kALPN)) {
      WireReader r(a->data), list;
      ByteView proto;
      r.Prefixed(2, list);
      while (list.PrefixedBytes(1, proto))
        ok |= std::string(proto.begin(), proto.end()) == *ee->alpn;
    }
    if (!ok)
      return Fail(AlertCode::IllegalParameter, "tls: server selected unadvertised ALPN protocol");
    if (cs_.resumed && !cs_.alpn.empty() && cs_.alpn != *ee->alpn) cs_.alpn = *ee->alpn;
    cs_.alpn = *ee->alpn;
  } else if (Quic()) {
    return Fail(AlertCode::NoApplicationProtocol, "tls: server did not select an ALPN protocol");
  } else if (!cs_.resumed) {
    cs_.alpn.clear();
  }
  if (Quic()) {
    const Extension* tp = FindExtension(ee->extensions, ext::kQuicTransportParameters);
    if (!tp)
      return Fail(AlertCode::MissingExtension,
                  "tls: server did not send QUIC transport parameters");
    cs_.peer_quic_transport_parameters.assign(tp->data.begin(), tp->data.end());
    if (const Extension* ed = FindExtension(ee->extensions, ext::kEarlyData)) {
      // The list of allowed extensions lets early_data through only on a resumed handshake that
      // offered it, so offered_session_ is set here. A different protocol would mean that the
      // early data was written for the wrong one.
      if (!ed->data.empty() || cs_.alpn != offered_session_->alpn)
        return Fail(AlertCode::IllegalParameter, "tls: server accepted early data it may not take");
      cs_.early_data_accepted = true;
    }
  }
  if (ech_rejected_) {
    if (const Extension* x = FindExtension(ee->extensions, ext::kEncryptedClientHello)) {
      auto list = ech::ParseECHConfigList(x->data);
      if (!list.ok()) return Fail(AlertCode::DecodeError, list.error());
      // Only parsed to be sure that the list is well formed, then kept as raw bytes. OnFinished
      // passes it on after the server's Finished has been verified, and not before.
      ech_retry_configs_.assign(x->data.begin(), x->data.end());
    }
  }
  if (ee->record_size_limit) {
    // 64 is the smallest limit the extension permits; a smaller value is refused rather than
    // raised.
    if (*ee->record_size_limit < 64)
      return Fail(AlertCode::IllegalParameter, "tls: invalid record size limit");
    cs_.peer_record_size_limit = *ee->record_size_limit;
  }
  for (uint16_t t : {ext::kApplicationSettings, ext::kApplicationSettingsNew})
    if (FindExtension(ee->extensions, t)) {
      alps_accepted_ = true;
      alps_codepoint_ = t;
    }
  transcript_.Add(msg);
  state_ = cs_.resumed ? Phase::WaitFinished : Phase::WaitCertificate;
  return Error();
}

Error ClientHandshake::OnCertificateRequest(ByteView msg, ByteView body) {
  auto cr = ParseCertificateRequest(body);
  if (!cr.ok()) return Fail(AlertCode::DecodeError, cr.error());
  if (!cr->context.empty())
    return Fail(AlertCode::IllegalParameter,
                "tls: CertificateRequest with a context during the handshake");
  cert_requested_ = true;
  cert_request_schemes_ = cr->signature_schemes;
  transcript_.Add(msg);
  return Error();
}

// Parses the server's chain, from a compressed message if compressed is set, and has
// VerifyServerChain judge it. This shows only that the chain is acceptable; OnCertificateVerify
// then shows that the server holds the key.
Error ClientHandshake::OnCertificate(ByteView msg, ByteView body, bool compressed) {
  Bytes inflated;
  if (compressed) {
    auto cc = ParseCompressedCertificate(body);
    if (!cc.ok()) return Fail(AlertCode::DecodeError, cc.error());
    if (!Offered(config_->hello.cert_compression, cc->algorithm))
      return Fail(AlertCode::IllegalParameter,
                  "tls: server used an unoffered certificate compression");
    auto d = DecompressCertificate(*cc, kMaxCertificateMessage);
    if (!d.ok()) return Fail(AlertCode::BadCertificate, d.error());
    inflated = std::move(*d);
    cs_.certificate_compression = cc->algorithm;
    // body now points into inflated, so that buffer has to live until the parsed entries are no
    // longer used.
    body = inflated;
  }
  auto cm = ParseCertificateMsg(body);
  if (!cm.ok()) return Fail(AlertCode::DecodeError, cm.error());
  if (!cm->context.empty())
    return Fail(AlertCode::IllegalParameter, "tls: server Certificate with a request context");
  if (cm->entries.empty())
    return Fail(AlertCode::DecodeError, "tls: received empty certificates message");
  std::vector<X509Ptr> chain;
  for (const auto& e : cm->entries) {
    for (const auto& x : e.extensions)
      if (x.type != ext::kStatusRequest && x.type != ext::kSCT)
        return Fail(AlertCode::UnsupportedExtension,
                    "tls: server sent an unexpected certificate extension");
    X509Ptr c = ParseX509(e.der);
    if (!c) return Fail(AlertCode::BadCertificate, "tls: failed to parse certificate from server");
    cs_.peer_certificates.emplace_back(e.der.begin(), e.der.end());
    chain.push_back(std::move(c));
  }
  if (Error e = VerifyServerChain(chain)) return e;
  // The message is hashed as it was received, in compressed form if it came that way. Hashing the
  // inflated copy would make the later signature and Finished checks fail.
  transcript_.Add(msg);
  state_ = Phase::WaitCertificateVerify;
  return Error();
}

// Verifies the server's signature over the transcript up to and including its Certificate. The
// message itself is added afterwards, because a signature cannot cover itself.
Error ClientHandshake::OnCertificateVerify(ByteView msg, ByteView body) {
  auto cv = ParseCertificateVerify(body);
  if (!cv.ok()) return Fail(AlertCode::DecodeError, cv.error());
  if (!TLS13SignatureScheme(cv->scheme) ||
      (!Offered(config_->hello.signature_algorithms, cv->scheme) &&
       !Offered(config_->also_accept_schemes, cv->scheme)))
    return Fail(AlertCode::IllegalParameter,
                "tls: certificate used with invalid signature algorithm");
  EVP_PKEY* key = X509_get0_pubkey(peer_chain_.front().get());
  if (!key)
    return Fail(AlertCode::BadCertificate, "tls: unsupported public key in the server certificate");
  const Bytes content = SignedContent(true, transcript_.Sum());
  bool ok = VerifySignature(key, cv->scheme, content, cv->signature);
  // In TLS 1.3 an ECDSA scheme fixes the curve along with the hash. For an EC key the scheme must
  // therefore suit the key itself, even if the signature verifies.
  if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC)
    ok = PickScheme(key, {cv->scheme}).has_value();
  if (!ok) return Fail(AlertCode::DecryptError, "tls: invalid signature by the server certificate");
  transcript_.Add(msg);
  state_ = Phase::WaitFinished;
  return Error();
}

// Checks the server's Finished, derives the application secrets and sends the client's last
// messages. The expected MAC is taken before msg joins the transcript; the application and
// exporter secrets are taken after it but before the client's own messages.
Error ClientHandshake::OnFinished(ByteView msg, ByteView body) {
  const Bytes expected = FinishedMac(*suite_, server_hs_secret_, transcript_.Sum());
  if (!Equal(expected, body))
    return Fail(AlertCode::DecryptError, "tls: invalid server finished hash");
  if (ech_rejected_) {
    // The server proved itself for the public name: the ech_required alert goes out under the
    // handshake keys, and the caller learns the retry configs.
    Emit(Action::Kind::ChangeCipherSpec, Level::Initial);
    // These actions are queued before Fail, so they remain available through TakeActions although
    // Receive returns an error. The caller needs the key to encrypt the alert.
    Emit(Action::Kind::WriteSecret, Level::Handshake, client_hs_secret_);
    if (config_->on_ech_rejected) config_->on_ech_rejected(ech_retry_configs_);
    return Fail(AlertCode::ECHRequired, "tls: server rejected ECH");
  }
  transcript_.Add(msg);
  const Bytes th = transcript_.Sum();
  Bytes derived = DeriveSecret(*suite_, handshake_secret_, "derived", EmptyHash(*suite_));
  master_secret_ = HkdfExtract(suite_->hash, derived, Bytes(suite_->hash_len, 0));
  client_ap_secret_ = DeriveSecret(*suite_, master_secret_, "c ap traffic", th);
  server_ap_secret_ = DeriveSecret(*suite_, master_secret_, "s ap traffic", th);
  exporter_secret_ = DeriveSecret(*suite_, master_secret_, "exp master", th);
  Emit(Action::Kind::ReadSecret, Level::Application, server_ap_secret_);
  if (Error e = SendClientFlight()) return e;
  // Unlike the secrets above, this one covers the client's Finished too, so it can only be derived
  // after SendClientFlight.
  resumption_secret_ = DeriveSecret(*suite_, master_secret_, "res master", transcript_.Sum());
  // Queued after the client's messages, which still go out under the handshake key. Installing it
  // earlier would encrypt the Finished with the wrong key.
  Emit(Action::Kind::WriteSecret, Level::Application, client_ap_secret_);
  state_ = Phase::Connected;
  return Error();
}

// Queues the client's closing messages in their required order: settings if ALPS was accepted, a
// certificate if one was asked for, then Finished. The send helper adds a message to the
// transcript as it queues it, so the signature and the MAC cover what went before them.
Error ClientHandshake::SendClientFlight() {
  // Middlebox compatibility: a change_cipher_spec record ahead of the first encrypted one.
  if (!Quic()) Emit(Action::Kind::ChangeCipherSpec, Level::Initial);
  Emit(Action::Kind::WriteSecret, Level::Handshake, client_hs_secret_);
  auto send = [&](HandshakeType t, ByteView body) {
    Bytes m = MakeMessage(static_cast<uint8_t>(t), body);
    transcript_.Add(m);
    Emit(Action::Kind::Send, Level::Handshake, std::move(m));
  };
  if (alps_accepted_) {
    // ALPS: the client's settings for the chosen protocol (none of our own).
    WireWriter w;
    // The body comes to 6 bytes: an extensions length of 4, the 2-byte code point the server used,
    // and a zero length for the empty settings.
    size_t exts = w.Open(2);
    w.U16(alps_codepoint_);
    w.U16(0);
    w.Close(exts);
    send(HandshakeType::EncryptedExtensions, w.Buffer());
  }
  if (cert_requested_) {
    WireWriter w;
    w.U8(0);  // empty request context
    size_t list = w.Open(3);
    const bool have =
        config_->certificate && !config_->certificate->chain.empty() && config_->certificate->key;
    std::optional<uint16_t> scheme;
    if (have) scheme = PickScheme(config_->certificate->key.get(), cert_request_schemes_);
    // With no certificate, or no scheme that both the key and the server support, the list stays
    // empty. The Certificate message is still sent, since the server asked for one, but without a
    // CertificateVerify.
    if (have && scheme) {
      for (const auto& der : config_->certificate->chain) {
        w.Prefixed(3, der);
        w.U16(0);
      }
    }
    w.Close(list);
    send(HandshakeType::Certificate, w.Buffer());
    if (have && scheme) {
      auto s =
          Sign(config_->certificate->key.get(), *scheme, SignedContent(false, transcript_.Sum()));
      if (!s.ok()) return Fail(AlertCode::InternalError, s.error());
      WireWriter v;
      v.U16(*scheme);
      v.Prefixed(2, *s);
      send(HandshakeType::CertificateVerify, v.Buffer());
    }
  }
  // The argument is evaluated before send adds the message, so the MAC covers the transcript
  // without the Finished itself.
  send(HandshakeType::Finished, FinishedMac(*suite_, client_hs_secret_, transcript_.Sum()));
  return Error();
}

// Goes one way: the next secret follows from the present one, but an old secret cannot be computed
// from a newer one. Reading and writing directions are stepped separately.
Bytes ClientHandshake::TrafficSecretUpdate(const Bytes& secret) const {
  return HkdfExpandLabel(suite_->hash, secret, "traffic upd", {}, suite_->hash_len);
}

// Handles messages that arrive once connected: session tickets and, outside QUIC, key updates.
// Nothing is added to the transcript here, so the resumption secret stays the same for all tickets
// of the connection.
Error ClientHandshake::OnPostHandshake(ByteView msg) {
  uint8_t type = 0;
  ByteView body;
  SplitMessage(msg, type, body);
  if (cs_.version == kVersionTLS12) {
    // A HelloRequest asks for renegotiation, which is not done here; it is ignored as the
    // RFC allows. Nothing else may follow a TLS 1.2 handshake.
    if (type == 0 && body.empty()) return Error();
    return Fail(AlertCode::UnexpectedMessage,
                Errorf("tls: received unexpected handshake message of type %d", int(type)));
  }
  if (type == static_cast<uint8_t>(HandshakeType::NewSessionTicket)) {
    auto t = ParseNewSessionTicket(body);
    if (!t.ok()) return Fail(AlertCode::DecodeError, t.error());
    // The limit is seven days, 604800 seconds. A longer lifetime is an error, while a lifetime of
    // zero is valid and means that the ticket is not stored.
    if (t->lifetime > 7 * 24 * 3600)
      return Fail(AlertCode::IllegalParameter,
                  "tls: received a session ticket with invalid lifetime");
    uint32_t max_early = 0;
    if (const Extension* ed = FindExtension(t->extensions, ext::kEarlyData)) {
      WireReader r(ed->data);
      if (!r.U32(max_early) || !r.Empty())
        return Fail(AlertCode::DecodeError, "tls: malformed early_data in a session ticket");
      if (Quic() && max_early != 0xffffffff)
        return Fail(AlertCode::IllegalParameter,
                    "tls: invalid max_early_data_size in a QUIC session ticket");
    }
    if (config_->sessions && t->lifetime > 0) {
      Session s;
      s.max_early_data = max_early;
      s.quic_transport_parameters = cs_.peer_quic_transport_parameters;
      s.suite = suite_->id;
      // The nonce makes the PSK differ between tickets, although they share one resumption secret.
      s.psk = HkdfExpandLabel(suite_->hash, resumption_secret_, "resumption", t->nonce,
                              suite_->hash_len);
      s.ticket.assign(t->ticket.begin(), t->ticket.end());
      s.age_add = t->age_add;
      s.received = WallNow(config_->clock);
      s.lifetime = std::chrono::seconds(t->lifetime);
      s.alpn = cs_.alpn;
      StampSession(s);
      // A later ticket for the same name replaces the earlier one, so the next connection offers
      // the newest.
      config_->sessions->Put(config_->server_name, std::move(s));
    }
    return Error();
  }
  if (type == static_cast<uint8_t>(HandshakeType::KeyUpdate) && !Quic()) {
    WireReader r(body);
    uint8_t req = 0;
    if (!r.U8(req) || !r.Empty() || req > 1)
      return Fail(AlertCode::IllegalParameter, "tls: invalid KeyUpdate");
    server_ap_secret_ = TrafficSecretUpdate(server_ap_secret_);
    Emit(Action::Kind::ReadSecret, Level::Application, server_ap_secret_);
    // A value of 1 asks for an update in return. The answer is sent with false, otherwise two
    // peers would go on asking each other without end.
    if (req == 1) return UpdateKeys(false);
    return Error();
  }
  return Fail(AlertCode::UnexpectedMessage,
              Errorf("tls: received unexpected handshake message of type %d", int(type)));
}

// Renews the key this side writes with, and on request asks the peer to do the same. Errors here
// are returned without Fail, so a call at the wrong time leaves the connection usable.
Error ClientHandshake::UpdateKeys(bool request_peer_update) {
  if (state_ != Phase::Connected)
    return Error::New("tls: KeyUpdate before the handshake completed");
  if (Quic()) return Error::New("tls: QUIC updates its keys without KeyUpdate");
  if (cs_.version != kVersionTLS13) return Error::New("tls: KeyUpdate needs TLS 1.3");
  const uint8_t req = request_peer_update ? 1 : 0;
  // The KeyUpdate itself goes out under the old key, and the new write secret is queued behind it.
  // The peer switches on reading the message, so reversing the two would leave it unable to
  // decrypt.
  Emit(Action::Kind::Send, Level::Application,
       MakeMessage(static_cast<uint8_t>(HandshakeType::KeyUpdate), ByteView(&req, 1)));
  client_ap_secret_ = TrafficSecretUpdate(client_ap_secret_);
  Emit(Action::Kind::WriteSecret, Level::Application, client_ap_secret_);
  return Error();
}

Result<Bytes> ClientHandshake::ExportKeyingMaterial(std::string_view label,
                                                    std::optional<ByteView> context,
                                                    size_t length) const {
  if (state_ != Phase::Connected)
    return Error::New(
        "tls: ExportKeyingMaterial is unavailable when the handshake has not completed");
  return ExportKeyingMaterialFrom(
      {cs_.version, ems_, suite_, master_secret_, hello_.random, server_random_, exporter_secret_},
      label, context, length);
}

// Derives keying material from a finished handshake's values, without needing the handshake
// object. For TLS 1.2 a missing context and an empty one give different results, because the empty
// one still adds two length bytes; for TLS 1.3 they give the same.
Result<Bytes> ExportKeyingMaterialFrom(const ExportInputs& in, std::string_view label,
                                       std::optional<ByteView> context, size_t length) {
  if (in.version == kVersionTLS12) {
    if (!in.ems)
      return Error::New(
          "tls: ExportKeyingMaterial is unavailable when neither TLS 1.3 nor Extended Master "
          "Secret are negotiated");
    // PRF(master, label, client_random + server_random [+ context length + context]).
    Bytes seed(in.client_random.begin(), in.client_random.end());
    seed.insert(seed.end(), in.server_random.begin(), in.server_random.end());
    if (context) {
      if (context->size() >= 1 << 16)
        return Error::New("tls: ExportKeyingMaterial context too long");
      // The length goes in as two bytes, high byte first: a context of 300 bytes gives 1 and 44.
      // The check above keeps it below 65536, so no bits are lost.
      seed.push_back(static_cast<uint8_t>(context->size() >> 8));
      seed.push_back(static_cast<uint8_t>(context->size()));
      seed.insert(seed.end(), context->begin(), context->end());
    }
    return PRF12(in.suite->hash, in.master_secret, label, seed, length);
  }
  // TLS 1.3 derives in two steps: the label gives a secret of its own, and the context's hash is
  // mixed in at the second. The context can therefore have any length here.
  Bytes secret = DeriveSecret(*in.suite, in.exporter_secret, label, EmptyHash(*in.suite));
  return HkdfExpandLabel(in.suite->hash, secret, "exporter",
                         Digest(in.suite->hash, context.value_or(ByteView())), length);
}

}  // namespace torvane::tls
