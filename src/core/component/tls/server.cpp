/*
 * Runs the server's side of a TLS 1.3 handshake, for TCP or QUIC, as a state machine that queues
 * its answers as actions instead of writing them. Receive takes one whole handshake message,
 * checks its type against phase_ and passes it to a handler, which emits messages and traffic
 * secrets and sets the next phase. A client without TLS 1.3 is handed to the TLS 1.2 handlers. The
 * steps share transcript_, so a message has to be added exactly between the hashes that leave it
 * out and those that cover it. Once connected, it sends a ticket, updates keys and exports keying
 * material.
 */
#include "core/component/tls/server.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

namespace torvane::tls {

namespace {

// The HelloRetryRequest marker in the random field.
constexpr uint8_t kRetryRandom[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Serves both as the list sent in CertificateRequest and as the check in OnCertificateVerify, so a
// client is held to what it was offered.
const std::vector<uint16_t> kSchemes = {
    sig::kECDSAP256SHA256,  sig::kRSAPSSRSAESHA256, sig::kEd25519,        sig::kECDSAP384SHA384,
    sig::kRSAPSSRSAESHA384, sig::kRSAPSSRSAESHA512, sig::kECDSAP521SHA512};

}  // namespace

ServerHandshake::ServerHandshake(std::shared_ptr<const ServerConfig> config)
    : config_(std::move(config)) {}
ServerHandshake::~ServerHandshake() = default;

// Makes the failure final: Receive refuses further messages once phase_ is Failed. The alert is
// kept beside the error that is returned.
Error ServerHandshake::Fail(AlertCode a, std::string text) {
  phase_ = Phase::Failed;
  alert_ = a;
  return Error::New(std::move(text));
}

// The server's order decides: with h2, http/1.1 here and http/1.1, h2 from the client, h2 is
// taken. Over TCP an empty list on either side means no protocol and no error; QUIC must agree on
// one, so there an empty list fails.
Error ServerHandshake::ChooseALPN(const ClientHelloMsg& ch) {
  cs_.alpn.clear();
  if ((config_->next_protos.empty() || ch.alpn.empty()) && !Quic()) return Error();
  for (const auto& p : config_->next_protos)
    if (std::find(ch.alpn.begin(), ch.alpn.end(), p) != ch.alpn.end()) {
      cs_.alpn = p;
      return Error();
    }
  return Fail(AlertCode::NoApplicationProtocol,
              "tls: client requested unsupported application protocols");
}

// For messages that later hashes cover. Tickets and KeyUpdate go through Emit directly, because
// messages after the handshake don't belong in the transcript. The message is added before it is
// moved into the action.
void ServerHandshake::Send(HandshakeType t, ByteView body, Level level) {
  Bytes m = MakeMessage(static_cast<uint8_t>(t), body);
  transcript_.Add(m);
  Emit(Action::Kind::Send, level, std::move(m));
}

// message is a single handshake message with its 4-byte header, and body is the part behind it.
// Leaving the switch by break means the type doesn't fit the phase, and ends in
// unexpected_message.
Error ServerHandshake::Receive(ByteView message) {
  uint8_t type = 0;
  ByteView body;
  if (phase_ == Phase::Failed) return Error::New("tls: handshake already failed");
  if (!SplitMessage(message, type, body))
    return Fail(AlertCode::DecodeError, "tls: malformed handshake message");
  auto expect = [&](HandshakeType t) { return type == static_cast<uint8_t>(t); };
  switch (phase_) {
    case Phase::WaitClientHello:
    case Phase::WaitRetriedHello:
      if (!expect(HandshakeType::ClientHello)) break;
      return OnClientHello(message, body);
    case Phase::WaitCertificate:
      if (!expect(HandshakeType::Certificate)) break;
      return OnCertificate(message, body);
    case Phase::WaitCertificateVerify:
      if (!expect(HandshakeType::CertificateVerify)) break;
      return OnCertificateVerify(message, body);
    case Phase::WaitFinished:
      if (!expect(HandshakeType::Finished)) break;
      return OnFinished(message, body);
    case Phase::Wait12Certificate:
    case Phase::Wait12KeyExchange:
    case Phase::Wait12CertificateVerify:
    case Phase::Wait12Finished: return Receive12(type, message, body);
    case Phase::Connected:
      if (cs_.version == kVersionTLS12) break;  // no renegotiation
      // Over QUIC a KeyUpdate is not taken here and falls through to the unexpected message error.
      // The body must be one byte, 0 or 1.
      if (expect(HandshakeType::KeyUpdate) && !Quic()) {
        WireReader r(body);
        uint8_t req = 0;
        if (!r.U8(req) || !r.Empty() || req > 1)
          return Fail(AlertCode::IllegalParameter, "tls: invalid KeyUpdate");
        // The next secret is derived from the current one, which it replaces, so the client's
        // later records need the new key.
        client_ap_secret_ =
            HkdfExpandLabel(suite_->hash, client_ap_secret_, "traffic upd", {}, suite_->hash_len);
        Emit(Action::Kind::ReadSecret, Level::Application, client_ap_secret_);
        // The answer to a request is sent with the request flag off; otherwise two peers would go
        // on asking each other for updates.
        return req == 1 ? UpdateKeys(false) : Error();
      }
      break;
    default: break;
  }
  return Fail(AlertCode::UnexpectedMessage,
              "tls: unexpected handshake message of type " + std::to_string(type));
}

// Leaves its result in ech_inner_: a decrypted inner hello when it could be opened, or empty,
// without an error, when the outer hello is to be answered.
Error ServerHandshake::OpenECH(ByteView body, const ClientHelloMsg& outer, bool retried) {
  // Emptied first, so the inner hello of the first round can't be taken for that of the second.
  ech_inner_.clear();
  const Extension* x = FindExtension(outer.extensions, ext::kEncryptedClientHello);
  if (retried && !ech_context_) return Error();  // the outer hello was answered: it stays so
  if (!x) {
    if (retried)
      return Fail(AlertCode::MissingExtension,
                  "tls: client dropped encrypted_client_hello after a HelloRetryRequest");
    return Error();
  }
  auto e = ech::ParseClientExtension(x->data);
  if (!e.ok()) return Fail(AlertCode::DecodeError, e.error().Text());
  if (e->type != ech::kTypeOuter)
    return Fail(AlertCode::IllegalParameter,
                "tls: client sent an inner encrypted_client_hello in its outer hello");
  if (!retried) {
    // Set before any key is tried, as the EncryptedExtensions need to know that the client offered
    // it even when nothing could be opened.
    ech_offered_ = true;
    auto keys = config_->ech_keys();
    if (!keys) return Error();
    // Prepared before opening, because they are sent precisely when no key fits.
    ech_retry_configs_ = ech::RetryConfigs(*keys);
    auto opened = ech::Open(*keys, *e, body, outer);
    if (!opened.ok()) return Fail(AlertCode::IllegalParameter, opened.error().Text());
    if (!*opened) return Error();  // no key opens it: the outer hello is answered
    // The context is kept for a possible second hello, which brings no key of its own, and the
    // identifiers next to it are what that hello is compared with.
    ech_context_ = std::move((*opened)->context);
    ech_first_ = ech::ClientExtension{e->type, e->kdf, e->aead, e->config_id, {}, {}};
    ech_inner_ = std::move((*opened)->inner_message);
    return Error();
  }
  // The second hello after a HelloRetryRequest: same suite and config, no key, the next nonce.
  if (e->kdf != ech_first_.kdf || e->aead != ech_first_.aead ||
      e->config_id != ech_first_.config_id || !e->enc.empty())
    return Fail(AlertCode::IllegalParameter,
                "tls: client changed encrypted_client_hello after a HelloRetryRequest");
  // The associated data is the outer hello with the payload's own bytes zeroed, since the
  // ciphertext can't be part of what it authenticates.
  auto plain = ech_context_->Open(ech::ZeroedPayload(body, e->payload), e->payload);
  if (!plain) return Fail(AlertCode::DecryptError, "tls: cannot decrypt the second inner hello");
  auto inner = ech::DecodeInner(*plain, outer);
  if (!inner.ok()) return Fail(AlertCode::IllegalParameter, inner.error().Text());
  ech_inner_ = std::move(*inner);
  return Error();
}

// Settles version, suite, signature scheme, group, protocol and PSK in turn, then sends the
// server's whole flight. It handles the first hello and the one after a HelloRetryRequest; retried
// tells them apart and demands that the second keeps to what the first settled.
Error ServerHandshake::OnClientHello(ByteView msg, ByteView body) {
  const bool retried = phase_ == Phase::WaitRetriedHello;
  auto parsed = ParseClientHello(body);
  if (!parsed.ok()) return Fail(AlertCode::DecodeError, parsed.error().Text());
  if (!retried && config_->on_client_hello) {
    // The hook edits a copy, so its changes hold for this connection alone. It runs for the first
    // hello and not again, so a second one is judged by the same configuration.
    auto own = std::make_shared<ServerConfig>(*config_);
    own->on_client_hello = nullptr;
    config_->on_client_hello(msg, *parsed, *own);
    config_ = std::move(own);
  }
  if (config_->ech_keys) {
    if (Error e = OpenECH(body, *parsed, retried)) return e;
    if (!ech_inner_.empty()) {
      // From here on the inner hello is the one answered.
      msg = ech_inner_;
      // Skips the 4-byte message header. msg and body now point into ech_inner_, which therefore
      // must stay unchanged until this method returns.
      body = ByteView(ech_inner_).subspan(4);
      parsed = ParseClientHello(body);
      if (!parsed.ok()) return Fail(AlertCode::IllegalParameter, parsed.error().Text());
      const Extension* marker = FindExtension(parsed->extensions, ext::kEncryptedClientHello);
      auto m = marker ? ech::ParseClientExtension(marker->data)
                      : Result<ech::ClientExtension>(Error::New("missing"));
      // The inner hello must carry the inner form of the extension and offer TLS 1.3, so it can't
      // slip into the TLS 1.2 path below.
      if (!m.ok() || m->type != ech::kTypeInner ||
          !Offered(parsed->supported_versions, kVersionTLS13))
        return Fail(AlertCode::IllegalParameter, "tls: invalid inner ClientHello");
    }
  }
  const ClientHelloMsg& ch = *parsed;
  const bool ech_accepted = !ech_inner_.empty();
  const Extension* quic_params = FindExtension(ch.extensions, ext::kQuicTransportParameters);
  if (Quic()) {
    if (!Offered(ch.supported_versions, kVersionTLS13))
      return Fail(AlertCode::ProtocolVersion, "tls: QUIC client offered no TLS 1.3");
    if (!quic_params)
      return Fail(AlertCode::MissingExtension,
                  "tls: client did not send QUIC transport parameters");
    cs_.peer_quic_transport_parameters.assign(quic_params->data.begin(), quic_params->data.end());
  }
  // legacy_version counts just when supported_versions is absent. A client that lists only TLS 1.1
  // there is refused even if its legacy_version says 1.2. After a HelloRetryRequest the handshake
  // is bound to TLS 1.3, so falling back is an error.
  if (!Offered(ch.supported_versions, kVersionTLS13)) {
    // A client that stops at TLS 1.2 (no supported_versions, or 1.2 as its highest).
    const bool tls12 = ch.supported_versions.empty()
                           ? ch.legacy_version >= kVersionTLS12
                           : Offered(ch.supported_versions, kVersionTLS12);
    if (!tls12 || retried)
      return Fail(AlertCode::ProtocolVersion, "tls: client offered only unsupported versions");
    return OnClientHello12(msg, ch);
  }
  if (ch.compression_methods.size() != 1 || ch.compression_methods[0] != 0)
    return Fail(AlertCode::IllegalParameter,
                "tls: client offered compression methods other than none");
  const CipherSuite* s = nullptr;
  // The first suite in the server's order that the client offers. The list may also hold TLS 1.2
  // suites, which TLS13Suite filters out.
  for (uint16_t id : config_->cipher_suites)
    if (Offered(ch.cipher_suites, id) && TLS13Suite(id)) {
      s = TLS13Suite(id);
      break;
    }
  if (!s)
    return Fail(AlertCode::HandshakeFailure,
                "tls: no cipher suite supported by both client and server");
  // The HelloRetryRequest already named the suite, and the transcript was started with its hash.
  if (retried && s != suite_)
    return Fail(AlertCode::IllegalParameter, "tls: client changed its cipher suites after a retry");
  suite_ = s;
  if (!config_->key || config_->chain.empty())
    return Fail(AlertCode::InternalError, "tls: no certificate configured");
  auto scheme = config_->force_scheme ? config_->force_scheme
                                      : PickScheme(config_->key.get(), ch.signature_algorithms);
  if (!scheme)
    return Fail(AlertCode::HandshakeFailure,
                "tls: client doesn't support the certificate's signature algorithm");
  // The group: a client share the server takes, in the server's order; else ask for one.
  std::optional<std::pair<uint16_t, ByteView>> share;
  // Only shares that were actually sent count here. If the server prefers X25519 to P-256 and the
  // client sent a share for P-256 alone, P-256 is used, which saves a round trip.
  for (uint16_t g : config_->groups) {
    for (const auto& k : ch.key_shares)
      if (k.first == g && KeyShare::Supported(g)) share = k;
    if (share) break;
  }
  // The second hello must hold exactly one share, for the group that was asked for.
  if (retried && (!share || share->first != retry_group_ || ch.key_shares.size() != 1))
    return Fail(AlertCode::IllegalParameter,
                "tls: client sent invalid key share in second ClientHello");
  if (!share) {
    if (retried)
      return Fail(AlertCode::HandshakeFailure,
                  "tls: no ECDHE curve supported by both client and server");
    uint16_t g = 0;
    // Picks from the groups the client lists as supported, not from its shares, as none of those
    // was usable.
    for (uint16_t c : config_->groups)
      if (Offered(ch.groups, c) && KeyShare::Supported(c)) {
        g = c;
        break;
      }
    if (!g)
      return Fail(AlertCode::HandshakeFailure,
                  "tls: no ECDHE curve supported by both client and server");
    retry_group_ = g;
    // HelloRetryRequest: the transcript restarts from a message_hash of this hello.
    WireWriter w;
    w.U16(kVersionTLS12);
    // A HelloRetryRequest is a ServerHello in form; this fixed random is what tells the client the
    // difference.
    w.Append(ByteView(kRetryRandom, 32));
    w.Prefixed(1, ch.session_id);
    w.U16(suite_->id);
    w.U8(0);
    size_t exts = w.Open(2);
    w.U16(ext::kSupportedVersions);
    w.U16(2);
    w.U16(kVersionTLS13);
    w.U16(ext::kKeyShare);
    w.U16(2);
    w.U16(g);
    size_t confirmation_at = 0;
    if (ech_accepted) {
      w.U16(ext::kEncryptedClientHello);
      w.U16(ech::kConfirmationLength);
      confirmation_at = w.Size() + 4;  // past the message header
      w.Append(Bytes(ech::kConfirmationLength, 0));
    }
    w.Close(exts);
    Bytes hrr = MakeMessage(static_cast<uint8_t>(HandshakeType::ServerHello), w.Buffer());
    // The first hello is replaced by a message of type message_hash that holds its digest: with
    // SHA-256, a 4-byte header and 32 bytes. The second hello and the binders are hashed on top of
    // this.
    transcript_ = Transcript(suite_->hash);
    Bytes h = Digest(suite_->hash, msg);
    WireWriter mh;
    mh.U8(static_cast<uint8_t>(HandshakeType::MessageHash));
    mh.Prefixed(3, h);
    transcript_.Add(mh.Buffer());
    if (ech_accepted) {
      // The confirmation covers the transcript with its own 8 bytes zeroed.
      const Bytes c = ech::Confirmation(suite_->hash, ch.random, transcript_.SumWith(hrr), true);
      // The bytes are patched in before hrr is added and sent, so that the transcript and the
      // client see the same message.
      std::copy(c.begin(), c.end(), hrr.begin() + static_cast<ptrdiff_t>(confirmation_at));
    }
    transcript_.Add(hrr);
    Emit(Action::Kind::Send, Level::Initial, std::move(hrr));
    // A client that sends a session id wants the exchange to look like TLS 1.2, hence the
    // change_cipher_spec. sent_ccs_ keeps a second one from following the ServerHello.
    if (!ch.session_id.empty() && !Quic()) {
      Emit(Action::Kind::ChangeCipherSpec, Level::Initial);
      sent_ccs_ = true;
    }
    phase_ = Phase::WaitRetriedHello;
    return Error();
  }
  auto response = KeyShare::Respond(share->first, share->second);
  if (!response.ok()) return Fail(AlertCode::IllegalParameter, response.error().Text());
  // Must come before the early data decision, which compares the ticket's protocol with the one
  // chosen here.
  if (Error e = ChooseALPN(ch)) return e;
  // A resumed handshake asks for no certificate, so tickets are left out when client certificates
  // are in use.
  const bool tickets = config_->session_tickets && config_->client_auth == ClientAuth::None;
  psk_dhe_offered_ = false;
  if (const Extension* modes = FindExtension(ch.extensions, ext::kPSKModes)) {
    WireReader r(modes->data), list;
    uint8_t m = 0;
    // Mode 1 is a PSK together with a key exchange, the one kind of resumption done here. A
    // malformed list leaves the flag false, which leads to a full handshake.
    if (r.Prefixed(1, list) && r.Empty())
      while (list.U8(m)) psk_dhe_offered_ |= m == 1;
  }
  std::optional<ChosenPSK> psk;
  if (tickets && ch.offers_psk && psk_dhe_offered_) {
    // Has to run before this hello enters the transcript: after a retry the binder is checked over
    // the transcript so far plus the hello cut short.
    auto chosen = ChoosePSK(msg, ch, retried);
    if (!chosen.ok()) return Fail(AlertCode::DecryptError, chosen.error().Text());
    psk = std::move(*chosen);
  }
  cs_.resumed = psk.has_value();
  cs_.version = kVersionTLS13;
  cs_.cipher_suite = suite_->id;
  cs_.group = share->first;
  cs_.server_name = ch.server_name;
  cs_.did_hello_retry = retried;
  cs_.ech_accepted = ech_accepted;

  // After a retry the transcript already holds the message_hash and the HelloRetryRequest, and
  // must not start again.
  if (!retried) transcript_ = Transcript(suite_->hash);
  transcript_.Add(msg);
  WireWriter w;
  w.U16(kVersionTLS12);
  Bytes random(32);
  RandomBytes(random);
  w.Append(random);
  w.Prefixed(1, ch.session_id);
  w.U16(suite_->id);
  w.U8(0);
  size_t exts = w.Open(2);
  w.U16(ext::kSupportedVersions);
  w.U16(2);
  w.U16(kVersionTLS13);
  w.U16(ext::kKeyShare);
  size_t ks = w.Open(2);
  w.U16(share->first);
  w.Prefixed(2, response->share);
  w.Close(ks);
  if (psk) {
    w.U16(ext::kPreSharedKey);
    w.U16(2);
    w.U16(psk->index);
  }
  w.Close(exts);
  if (ech_accepted) {
    // The last 8 bytes of the random confirm that the inner hello was taken.
    constexpr size_t kAt = 2 + 24;
    // Offset 26 is 2 bytes of version and 24 of random. The bytes are zeroed for the hash and
    // filled in before Send, so the transcript gets the final message.
    std::fill(w.Buffer().begin() + kAt, w.Buffer().begin() + kAt + ech::kConfirmationLength, 0);
    const Bytes zeroed = MakeMessage(static_cast<uint8_t>(HandshakeType::ServerHello), w.Buffer());
    // ch was parsed from the inner hello by now, so this is the inner random, which the outer
    // hello doesn't show.
    const Bytes c = ech::Confirmation(suite_->hash, ch.random, transcript_.SumWith(zeroed), false);
    std::copy(c.begin(), c.end(), w.Buffer().begin() + kAt);
  }
  // The client's 0-RTT keys follow from the hello alone.
  const bool early = psk && AcceptEarlyData(ch, *psk, retried);
  cs_.early_data_accepted = early;
  // Without a PSK the key schedule starts from zero bytes as long as the hash.
  Bytes early_secret = HkdfExtract(suite_->hash, {}, psk ? psk->psk : Bytes(suite_->hash_len, 0));
  // The transcript ends with the client's hello at this point. Sending the ServerHello first would
  // change the hash, and with it the early secret.
  if (early)
    Emit(Action::Kind::ReadSecret, Level::Early,
         DeriveSecret(*suite_, early_secret, "c e traffic", transcript_.Sum()));
  Send(HandshakeType::ServerHello, w.Buffer(), Level::Initial);
  if (!ch.session_id.empty() && !sent_ccs_ && !Quic()) {
    Emit(Action::Kind::ChangeCipherSpec, Level::Initial);
    sent_ccs_ = true;
  }
  // The early secret, and with it any PSK, is mixed with the secret of the key exchange, so the
  // keys depend on both.
  handshake_secret_ =
      HkdfExtract(suite_->hash, DeriveSecret(*suite_, early_secret, "derived", EmptyHash(*suite_)),
                  response->secret);
  // Taken right after the ServerHello, because the handshake traffic secrets cover the two hellos
  // and nothing later.
  const Bytes th = transcript_.Sum();
  client_hs_secret_ = DeriveSecret(*suite_, handshake_secret_, "c hs traffic", th);
  server_hs_secret_ = DeriveSecret(*suite_, handshake_secret_, "s hs traffic", th);
  // Queued behind the ServerHello, which goes out at the initial level, and ahead of the messages
  // that need this key.
  Emit(Action::Kind::WriteSecret, Level::Handshake, server_hs_secret_);
  Emit(Action::Kind::ReadSecret, Level::Handshake, client_hs_secret_);

  {
    WireWriter ee;
    size_t l = ee.Open(2);
    // Gives a client whose encrypted hello couldn't be opened the configurations to try again
    // with.
    if (ech_offered_ && !ech_accepted && !ech_retry_configs_.empty()) {
      ee.U16(ext::kEncryptedClientHello);
      ee.Prefixed(2, ech_retry_configs_);
    }
    if (Quic()) {
      ee.U16(ext::kQuicTransportParameters);
      ee.Prefixed(2, *config_->quic_transport_parameters);
    }
    if (early) {
      ee.U16(ext::kEarlyData);
      ee.U16(0);
    }
    if (!cs_.alpn.empty()) {
      ee.U16(ext::kALPN);
      // Three nested lengths: for h2 the extension holds 5 bytes, in them a list of 3 bytes, in it
      // a name of 2.
      size_t e = ee.Open(2);
      size_t list = ee.Open(2);
      ee.Prefixed(1, ByteView(reinterpret_cast<const uint8_t*>(cs_.alpn.data()), cs_.alpn.size()));
      ee.Close(list);
      ee.Close(e);
    }
    ee.Close(l);
    Send(HandshakeType::EncryptedExtensions, ee.Buffer(), Level::Handshake);
  }
  if (psk) {
    // A resumed session was authenticated when its ticket was issued.
    Send(HandshakeType::Finished, FinishedMac(*suite_, server_hs_secret_, transcript_.Sum()),
         Level::Handshake);
    // The application secrets cover everything up to the server's Finished. The client's one is
    // only stored here; OnFinished emits it once the client's MAC has been checked.
    const Bytes th = transcript_.Sum();
    master_secret_ = HkdfExtract(
        suite_->hash, DeriveSecret(*suite_, handshake_secret_, "derived", EmptyHash(*suite_)),
        Bytes(suite_->hash_len, 0));
    client_ap_secret_ = DeriveSecret(*suite_, master_secret_, "c ap traffic", th);
    server_ap_secret_ = DeriveSecret(*suite_, master_secret_, "s ap traffic", th);
    exporter_secret_ = DeriveSecret(*suite_, master_secret_, "exp master", th);
    Emit(Action::Kind::WriteSecret, Level::Application, server_ap_secret_);
    phase_ = Phase::WaitFinished;
    return Error();
  }
  // The leading zero is an empty request context, and OnCertificate refuses a client answer with
  // any other.
  if (config_->client_auth != ClientAuth::None) {
    WireWriter cr;
    cr.U8(0);
    size_t l = cr.Open(2);
    cr.U16(ext::kSignatureAlgorithms);
    size_t e = cr.Open(2);
    size_t list = cr.Open(2);
    for (uint16_t v : kSchemes) cr.U16(v);
    cr.Close(list);
    cr.Close(e);
    cr.Close(l);
    Send(HandshakeType::CertificateRequest, cr.Buffer(), Level::Handshake);
  }
  {
    WireWriter c;
    c.U8(0);
    size_t list = c.Open(3);
    // The chain goes out in the order configured, and TLS wants the leaf first. Each certificate
    // is followed by an empty extension list.
    for (const auto& der : config_->chain) {
      c.Prefixed(3, der);
      c.U16(0);
    }
    c.Close(list);
    Send(HandshakeType::Certificate, c.Buffer(), Level::Handshake);
  }
  {
    // The signature covers the transcript up to and including the Certificate, so it has to be
    // made after that message is sent.
    auto sig = Sign(config_->key.get(), *scheme, SignedContent(true, transcript_.Sum()));
    if (!sig.ok()) return Fail(AlertCode::InternalError, sig.error().Text());
    WireWriter v;
    v.U16(*scheme);
    v.Prefixed(2, *sig);
    Send(HandshakeType::CertificateVerify, v.Buffer(), Level::Handshake);
  }
  Send(HandshakeType::Finished, FinishedMac(*suite_, server_hs_secret_, transcript_.Sum()),
       Level::Handshake);
  // The hash is taken again because the server's Finished has just been added.
  const Bytes th2 = transcript_.Sum();
  master_secret_ = HkdfExtract(
      suite_->hash, DeriveSecret(*suite_, handshake_secret_, "derived", EmptyHash(*suite_)),
      Bytes(suite_->hash_len, 0));
  client_ap_secret_ = DeriveSecret(*suite_, master_secret_, "c ap traffic", th2);
  server_ap_secret_ = DeriveSecret(*suite_, master_secret_, "s ap traffic", th2);
  exporter_secret_ = DeriveSecret(*suite_, master_secret_, "exp master", th2);
  Emit(Action::Kind::WriteSecret, Level::Application, server_ap_secret_);
  // The server's flight is complete; a client that was asked for a certificate must answer with
  // one, even an empty one, before its Finished.
  phase_ = config_->client_auth != ClientAuth::None ? Phase::WaitCertificate : Phase::WaitFinished;
  return Error();
}

// Reads the client's chain, leaf first, and verifies it when client_auth says so. In the other
// modes the client still has to prove that it holds the key, in CertificateVerify.
Error ServerHandshake::OnCertificate(ByteView msg, ByteView body) {
  auto cm = ParseCertificateMsg(body);
  if (!cm.ok()) return Fail(AlertCode::DecodeError, cm.error().Text());
  if (!cm->context.empty())
    return Fail(AlertCode::IllegalParameter, "tls: client Certificate with a request context");
  // Added before the empty case is handled, since the client's Finished covers an empty
  // Certificate too.
  transcript_.Add(msg);
  if (cm->entries.empty()) {
    if (RequiresClientCertificate(config_->client_auth))
      return Fail(AlertCode::CertificateRequired, "tls: client didn't provide a certificate");
    // Without a certificate there is nothing to sign with, so no CertificateVerify is expected.
    phase_ = Phase::WaitFinished;
    return Error();
  }
  for (const auto& e : cm->entries) {
    X509Ptr c = ParseX509(e.der);
    if (!c) return Fail(AlertCode::BadCertificate, "tls: failed to parse client certificate");
    cs_.peer_certificates.emplace_back(e.der.begin(), e.der.end());
    client_chain_.push_back(std::move(c));
  }
  if (VerifiesClientCertificate(config_->client_auth)) {
    const auto roots = config_->client_roots ? config_->client_roots : RootStore::System();
    std::optional<time_t> at;
    // A configured clock decides the time of the check; otherwise no time is passed.
    if (config_->clock) at = UnixSeconds(config_->clock());
    if (Error e = VerifyChain(client_chain_, *roots, "", at, true))
      return Fail(AlertCode::BadCertificate, "tls: failed to verify certificate: " + e.Text());
  }
  phase_ = Phase::WaitCertificateVerify;
  return Error();
}

// Checks the client's signature. This phase is entered only with at least one certificate stored,
// so the front of the chain exists.
Error ServerHandshake::OnCertificateVerify(ByteView msg, ByteView body) {
  auto cv = ParseCertificateVerify(body);
  if (!cv.ok()) return Fail(AlertCode::DecodeError, cv.error().Text());
  EVP_PKEY* key = X509_get0_pubkey(client_chain_.front().get());
  // The scheme must be one that was offered and must also suit the type of the client's key.
  if (!Offered(kSchemes, cv->scheme) || !key || !PickScheme(key, {cv->scheme}))
    return Fail(AlertCode::IllegalParameter,
                "tls: client certificate used with invalid signature algorithm");
  // Hashed before this message is added, as the signature covers what precedes it.
  if (!VerifySignature(key, cv->scheme, SignedContent(false, transcript_.Sum()), cv->signature))
    return Fail(AlertCode::DecryptError, "tls: invalid signature by the client certificate");
  if (config_->authorize_client) {
    // The hook is asked after the signature has been checked, so it decides about a client that
    // has proved it owns the certificate.
    if (Error e = config_->authorize_client(client_chain_))
      return Fail(AlertCode::AccessDenied, "tls: access denied: " + e.Text());
  }
  transcript_.Add(msg);
  phase_ = Phase::WaitFinished;
  return Error();
}

// The MAC covers everything before this message, so the message is added after the check. The
// ticket secret in turn covers it, so the ticket must come later still.
Error ServerHandshake::OnFinished(ByteView msg, ByteView body) {
  if (!Equal(FinishedMac(*suite_, client_hs_secret_, transcript_.Sum()), body))
    return Fail(AlertCode::DecryptError, "tls: invalid client finished hash");
  transcript_.Add(msg);
  Emit(Action::Kind::ReadSecret, Level::Application, client_ap_secret_);
  phase_ = Phase::Connected;
  // The same conditions under which a later hello may resume; a client that can't use a ticket
  // doesn't get one.
  if (config_->session_tickets && config_->client_auth == ClientAuth::None && psk_dhe_offered_)
    SendTicket();
  return Error();
}

// Decides whether 0-RTT data is taken. The replay guard is asked last, because it remembers the
// binder and shouldn't be spent on a hello refused for another reason.
bool ServerHandshake::AcceptEarlyData(const ClientHelloMsg& ch, const ChosenPSK& psk,
                                      bool retried) {
  // Early data keys come from the first PSK offered, hence index 0. 0xffffffff is the value
  // SendTicket stores when early data is allowed.
  if (!Quic() || !config_->early_data || retried || psk.index != 0 ||
      psk.state.max_early_data != 0xffffffff || psk.state.alpn != cs_.alpn ||
      !FindExtension(ch.extensions, ext::kEarlyData))
    return false;
  // The age the client counts must match ours within the replay window, so that a recorded
  // hello is either too old or still in the guard.
  const WallTime now = WallNow(config_->clock);
  // Undoes the masking modulo 2^32. With an age_add of 0xfffffff0 and an age of 100 ms the client
  // sends 84, and 84 - 0xfffffff0 wraps back to 100.
  const int64_t client_age = static_cast<uint32_t>(psk.obfuscated_age - psk.state.age_add);
  const int64_t our_age = std::chrono::duration_cast<milliseconds>(now - psk.state.issued).count();
  const int64_t window =
      config_->early_data_replays
          ? std::chrono::duration_cast<milliseconds>(config_->early_data_replays->Window()).count()
          : 0;
  // With a window of 10000 ms and a ticket 60000 ms old by our clock, client ages from 50000 to
  // 70000 pass. Without a replay guard nothing does.
  if (!config_->early_data_replays || client_age > our_age + window ||
      client_age + window < our_age)
    return false;
  // The application can compare the transport parameters stored in the ticket with its present
  // ones and turn early data down.
  if (config_->quic_accept_early &&
      !config_->quic_accept_early(psk.state.quic_transport_parameters))
    return false;
  return config_->early_data_replays->FirstUse(psk.binder, now);
}

// Has three outcomes: an error for a malformed extension or a wrong binder, an empty result when
// no ticket is usable, which leads to a full handshake, and otherwise the first usable one in the
// client's order.
Result<std::optional<ServerHandshake::ChosenPSK>> ServerHandshake::ChoosePSK(
    ByteView msg, const ClientHelloMsg& ch, bool retried) {
  const Extension& e = ch.extensions.back();  // pre_shared_key comes last
  WireReader r(e.data), ids, binders;
  if (!r.Prefixed(2, ids) || !r.Prefixed(2, binders) || !r.Empty() || ids.Empty() ||
      binders.Empty())
    return Error::New("tls: malformed pre_shared_key extension");
  // The binders are the last bytes of the hello; the binder MACs the hello before them.
  const size_t binders_length = 2 + binders.Left();
  if (msg.size() < binders_length) return Error::New("tls: malformed pre_shared_key extension");
  const ByteView truncated = msg.first(msg.size() - binders_length);
  const WallTime now = WallNow(config_->clock);
  for (uint16_t index = 0; !ids.Empty(); ++index) {
    ByteView identity, binder;
    uint32_t age = 0;
    // Identity and binder are read together even when the ticket is then skipped, which keeps the
    // two lists in step.
    if (!ids.PrefixedBytes(2, identity) || !ids.U32(age) || !binders.PrefixedBytes(1, binder))
      return Error::New("tls: malformed pre_shared_key extension");
    auto state = config_->session_tickets->Open(identity);
    // A ticket that can't be opened is no error; the next one is tried.
    if (!state) continue;
    const CipherSuite* ts = TLS13Suite(state->suite);
    // The hash has to match, not the suite: a ticket from AES-128-GCM also serves ChaCha20, as
    // both use SHA-256. The ticket is valid from the moment of issue up to, but not including, the
    // end of its lifetime.
    if (!ts || ts->hash != suite_->hash || state->server_name != ch.server_name ||
        now < state->issued || now >= state->issued + state->lifetime)
      continue;
    const Bytes early = HkdfExtract(suite_->hash, {}, state->psk);
    const Bytes binder_key = DeriveSecret(*suite_, early, "res binder", EmptyHash(*suite_));
    const Bytes th = retried ? transcript_.SumWith(truncated) : Digest(suite_->hash, truncated);
    // A wrong binder ends the handshake instead of moving on to the next identity.
    if (!Equal(FinishedMac(*suite_, binder_key, th), binder))
      return Error::New("tls: invalid PSK binder");
    ChosenPSK chosen;
    chosen.index = index;
    chosen.psk = state->psk;
    chosen.binder.assign(binder.begin(), binder.end());
    chosen.obfuscated_age = age;
    // Moved last, since the PSK is copied out of the state above.
    chosen.state = std::move(*state);
    return std::optional<ChosenPSK>(std::move(chosen));
  }
  return std::optional<ChosenPSK>();
}

// Packs what a later handshake needs into a sealed ticket, which ChoosePSK opens again.
void ServerHandshake::SendTicket() {
  // The transcript must already contain the client's Finished, as the client derives the same
  // secret from it.
  const Bytes resumption = DeriveSecret(*suite_, master_secret_, "res master", transcript_.Sum());
  const Bytes nonce{0};
  TicketState state;
  state.suite = suite_->id;
  // The nonce separates the PSKs of several tickets from one secret; with a single ticket sent per
  // handshake, one fixed value is enough.
  state.psk = HkdfExpandLabel(suite_->hash, resumption, "resumption", nonce, suite_->hash_len);
  state.server_name = cs_.server_name;
  state.alpn = cs_.alpn;
  uint8_t age[4];
  RandomBytes(age);
  // A random mask that the client adds to the ticket's age, so the age isn't readable on the wire.
  // AcceptEarlyData subtracts it again.
  state.age_add = uint32_t{age[0]} << 24 | uint32_t{age[1]} << 16 | uint32_t{age[2]} << 8 | age[3];
  state.issued = WallNow(config_->clock);
  state.lifetime = config_->ticket_lifetime;
  const bool early = Quic() && config_->early_data;
  if (early) {
    state.max_early_data = 0xffffffff;
    // Kept so that a later early data decision can compare them with the parameters then in force.
    state.quic_transport_parameters = *config_->quic_transport_parameters;
  }
  WireWriter w;
  w.U32(static_cast<uint32_t>(std::chrono::duration_cast<seconds>(state.lifetime).count()));
  w.U32(state.age_add);
  w.Prefixed(1, nonce);
  w.Prefixed(2, config_->session_tickets->Seal(state));
  size_t exts = w.Open(2);
  if (early) {
    w.U16(ext::kEarlyData);
    w.U16(4);
    w.U32(state.max_early_data);
  }
  w.Close(exts);
  Emit(Action::Kind::Send, Level::Application,
       MakeMessage(static_cast<uint8_t>(HandshakeType::NewSessionTicket), w.Buffer()));
}

// Replaces the server's sending key, on request of the caller or as the answer to the client.
// Misuse returns an error without Fail, so the connection goes on.
Error ServerHandshake::UpdateKeys(bool request_peer_update) {
  if (phase_ != Phase::Connected)
    return Error::New("tls: KeyUpdate before the handshake completed");
  if (Quic()) return Error::New("tls: QUIC updates its keys without KeyUpdate");
  if (cs_.version != kVersionTLS13) return Error::New("tls: KeyUpdate needs TLS 1.3");
  const uint8_t req = request_peer_update ? 1 : 0;
  // Queued before the new secret, because the KeyUpdate itself still has to be sealed with the old
  // key.
  Emit(Action::Kind::Send, Level::Application,
       MakeMessage(static_cast<uint8_t>(HandshakeType::KeyUpdate), ByteView(&req, 1)));
  server_ap_secret_ =
      HkdfExpandLabel(suite_->hash, server_ap_secret_, "traffic upd", {}, suite_->hash_len);
  Emit(Action::Kind::WriteSecret, Level::Application, server_ap_secret_);
  return Error();
}

Result<Bytes> ServerHandshake::ExportKeyingMaterial(std::string_view label,
                                                    std::optional<ByteView> context,
                                                    size_t length) const {
  // The exporter secret already exists when the server has sent its Finished, but it isn't handed
  // out until the client's Finished has been checked.
  if (phase_ != Phase::Connected)
    return Error::New(
        "tls: ExportKeyingMaterial is unavailable when the handshake has not completed");
  return ExportKeyingMaterialFrom(
      {cs_.version, ems_, suite_, master_secret_, client_random_, server_random_, exporter_secret_},
      label, context, length);
}

}  // namespace torvane::tls
