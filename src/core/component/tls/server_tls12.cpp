// The TLS 1.2 half of the server: ECDHE with AES-GCM or ChaCha20-Poly1305, extended master
// secret, client certificates; for clients whose highest version is 1.2. With session tickets
// configured, a full handshake that used the extended master secret ends with a ticket (RFC
// 5077), and a hello that brings one back gets the short handshake: the same suite, a new key
// block from the kept master secret and the new randoms, the server's Finished first.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/component/tls/server.h"

namespace torvane::tls {

namespace {

// Listed in order of preference: OnClientHello12 takes the first entry the client also offers, so
// a client that lists ChaCha20 before AES-256-GCM, without AES-128, still gets AES-256-GCM.
constexpr uint16_t kECDSASuites[] = {suite::kECDHEECDSAAES128GCMSHA256,
                                     suite::kECDHEECDSAAES256GCMSHA384, suite::kECDHEECDSAChaCha20};
constexpr uint16_t kRSASuites[] = {suite::kECDHERSAAES128GCMSHA256, suite::kECDHERSAAES256GCMSHA384,
                                   suite::kECDHERSAChaCha20};
// Sent in the CertificateRequest and checked again on CertificateVerify, so a client can sign only
// with a scheme it was told about.
constexpr uint16_t kSchemes12[] = {
    sig::kECDSAP256SHA256,  sig::kRSAPSSRSAESHA256, sig::kRSAPKCS1SHA256, sig::kECDSAP384SHA384,
    sig::kRSAPSSRSAESHA384, sig::kRSAPKCS1SHA384,   sig::kEd25519};

}  // namespace

// Frames the body, adds it to the transcript, then queues it. A Finished argument is computed
// before this runs, so its digest covers the messages before it and not itself.
void ServerHandshake::Send12(HandshakeType t, ByteView body) {
  Bytes m = MakeMessage(static_cast<uint8_t>(t), body);
  messages12_.insert(messages12_.end(), m.begin(), m.end());
  Emit(Action::Kind::Send, Level::Initial, std::move(m));
}

// Needs suite_, master_secret_ and both randoms to be set. Full and short handshakes share it;
// they differ only in where the master secret came from.
void ServerHandshake::DeriveKeys12() {
  // ChaCha20 takes its whole 12-byte nonce base from the key block. GCM takes a 4-byte salt, and
  // the other 8 nonce bytes travel with each record.
  const size_t iv_len = suite_->chacha ? 12 : 4;
  // The server random goes first here, the reverse of the order used for the master secret;
  // swapping it gives keys the client doesn't share.
  Bytes sc = server_random_;
  sc.insert(sc.end(), client_random_.begin(), client_random_.end());
  // The block is cut as client key, server key, client IV, server IV. With a 16-byte key and GCM
  // that is 2*16 + 2*4 = 40 bytes: keys at 0 and 16, IVs at 32 and 36.
  Bytes block =
      PRF12(suite_->hash, master_secret_, "key expansion", sc, 2 * suite_->key_len + 2 * iv_len);
  auto part = [&](size_t off, size_t n) {
    return Bytes(block.begin() + static_cast<ptrdiff_t>(off),
                 block.begin() + static_cast<ptrdiff_t>(off + n));
  };
  client_key12_ = part(0, suite_->key_len);
  server_key12_ = part(suite_->key_len, suite_->key_len);
  Bytes civ = part(2 * suite_->key_len, iv_len), siv = part(2 * suite_->key_len + iv_len, iv_len);
  // Each direction's secret is stored as key followed by IV, 16 + 4 = 20 bytes in the AES-128-GCM
  // case, and is handed on in that form by the ReadKey12 and WriteKey12 actions.
  client_key12_.insert(client_key12_.end(), civ.begin(), civ.end());
  server_key12_.insert(server_key12_.end(), siv.begin(), siv.end());
}

// Reads server_random_, suite_, ems_ and cs_.alpn, so all of them must be settled first.
// Extensions go out only in answer to something in the client's hello.
void ServerHandshake::SendServerHello12(const ClientHelloMsg& ch, ByteView session_id,
                                        bool secure_reneg, bool ticket_ext) {
  WireWriter sh;
  sh.U16(kVersionTLS12);
  sh.Append(server_random_);
  sh.Prefixed(1, session_id);
  sh.U16(suite_->id);
  sh.U8(0);
  size_t exts = sh.Open(2);
  if (secure_reneg) {
    sh.U16(ext::kRenegotiationInfo);
    // One byte of content, a zero length: on a first handshake there is no earlier Finished data
    // to repeat.
    sh.U16(1);
    sh.U8(0);
  }
  if (ems_) {
    sh.U16(ext::kExtendedMasterSecret);
    sh.U16(0);
  }
  // The empty extension promises a NewSessionTicket later in this handshake, so the flag has to
  // agree with issue_ticket12_.
  if (ticket_ext) {
    sh.U16(ext::kSessionTicket);
    sh.U16(0);
  }
  if (FindExtension(ch.extensions, ext::kECPointFormats)) {
    sh.U16(ext::kECPointFormats);
    sh.U16(2);
    sh.U8(1);
    sh.U8(0);
  }
  if (!cs_.alpn.empty()) {
    sh.U16(ext::kALPN);
    // Two nested lengths, the extension's and the protocol list's. For "h2" the name takes 3 bytes
    // with its own length byte, so the list length is 3 and the extension length 5.
    size_t e = sh.Open(2);
    size_t l = sh.Open(2);
    sh.Prefixed(1, ByteView(reinterpret_cast<const uint8_t*>(cs_.alpn.data()), cs_.alpn.size()));
    sh.Close(l);
    sh.Close(e);
  }
  sh.Close(exts);
  Send12(HandshakeType::ServerHello, sh.Buffer());
}

// Any reason not to resume gives nullopt rather than an error, and the caller goes on with a full
// handshake. Call it only when session_tickets is set, as it is used unchecked.
std::optional<TicketState> ServerHandshake::TicketToResume12(const ClientHelloMsg& ch) const {
  const Extension* e = FindExtension(ch.extensions, ext::kSessionTicket);
  // An empty extension means the client supports tickets but has none to present.
  if (!e || e->data.empty()) return std::nullopt;
  auto state = config_->session_tickets->Open(e->data);
  // TLS 1.3 tickets name a TLS 1.3 suite, so TLS12Suite tells the two apart.
  if (!state || !TLS12Suite(state->suite) || state->psk.size() != 48 ||
      !Offered(ch.cipher_suites, state->suite) || state->server_name != ch.server_name)
    return std::nullopt;
  const WallTime now = WallNow(config_->clock);
  // The start is inclusive and the end exclusive: a ticket exactly as old as its lifetime is
  // refused, and so is one issued in the future by this clock.
  if (now < state->issued || now >= state->issued + state->lifetime) return std::nullopt;
  return state;
}

// Settles what both handshakes share, then either resumes and waits for the client's
// ChangeCipherSpec, or sends the full flight up to ServerHelloDone. ALPN comes first because it
// can fail and ServerHello carries its result.
Error ServerHandshake::OnClientHello12(ByteView msg, const ClientHelloMsg& ch) {
  if (Error e = ChooseALPN(ch)) return e;
  ems_ = FindExtension(ch.extensions, ext::kExtendedMasterSecret) != nullptr;
  // A client can signal this with the extension or with a value in its suite list; either one gets
  // the extension in reply.
  const bool secure_reneg =
      FindExtension(ch.extensions, ext::kRenegotiationInfo) || Offered(ch.cipher_suites, 0x00ff);
  // Tickets only for sessions bound to their handshake by the extended master secret, and not
  // where each client must prove its certificate key again.
  const bool tickets = config_->session_tickets && config_->client_auth == ClientAuth::None &&
                       ems_ && FindExtension(ch.extensions, ext::kSessionTicket);
  cs_.version = kVersionTLS12;
  cs_.server_name = ch.server_name;
  client_random_.assign(ch.random.begin(), ch.random.end());
  server_random_.resize(32);
  RandomBytes(server_random_);
  // A server that speaks TLS 1.3 marks a 1.2 answer (RFC 8446 4.1.3).
  static constexpr uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
  // Overwrites the last 8 of the 32 random bytes, leaving 24 random. It must happen before the
  // random is sent, signed or used to derive keys.
  std::copy(kDowngrade12, kDowngrade12 + 8, server_random_.begin() + 24);
  // The transcript starts with the ClientHello, and must do so before the first Send12 appends to
  // it.
  messages12_.assign(msg.begin(), msg.end());

  if (std::optional<TicketState> state = tickets ? TicketToResume12(ch) : std::nullopt) {
    // The short handshake: the client's session id comes back, which tells it the ticket was
    // taken; ServerHello, then at once the change of keys and the server's Finished.
    suite_ = TLS12Suite(state->suite);
    cs_.cipher_suite = suite_->id;
    cs_.resumed = true;
    // The kept master secret stands in for the ECDHE result, so this path sends no certificate or
    // key exchange.
    master_secret_ = std::move(state->psk);
    resumed12_ = true;
    // No new ticket is announced on resumption, so resuming doesn't extend the life of the one the
    // client holds.
    SendServerHello12(ch, ch.session_id, secure_reneg, false);
    DeriveKeys12();
    Emit(Action::Kind::ChangeCipherSpec, Level::Initial);
    // The write key is queued between ChangeCipherSpec and Finished, because Finished is the first
    // message protected by it.
    Emit(Action::Kind::WriteKey12, Level::Application, server_key12_);
    Send12(HandshakeType::Finished, PRF12(suite_->hash, master_secret_, "server finished",
                                          Digest(suite_->hash, messages12_), 12));
    phase_ = Phase::Wait12ChangeCipherSpec;
    return Error();
  }
  issue_ticket12_ = tickets;

  // Any key that isn't RSA, Ed25519 included, uses the ECDSA suites.
  const int type = EVP_PKEY_get_base_id(config_->key.get());
  const bool rsa = type == EVP_PKEY_RSA;
  for (uint16_t id :
       rsa ? std::span<const uint16_t>(kRSASuites) : std::span<const uint16_t>(kECDSASuites))
    if (Offered(ch.cipher_suites, id)) {
      suite_ = TLS12Suite(id);
      break;
    }
  if (!suite_)
    return Fail(AlertCode::HandshakeFailure,
                "tls: no cipher suite supported by both client and server");
  // Suite, scheme and group are all settled before ServerHello is queued, so a failed negotiation
  // ends with an alert and no half-sent flight.
  auto scheme = PickScheme(config_->key.get(), ch.signature_algorithms, true);
  if (!scheme)
    return Fail(AlertCode::HandshakeFailure,
                "tls: client doesn't support the certificate's signature algorithm");
  uint16_t group = 0;
  // The server's order of groups decides. The hybrid group is passed over because it is defined
  // for TLS 1.3 only.
  for (uint16_t g : config_->groups)
    if (g != group::kX25519MLKEM768 && Offered(ch.groups, g) && KeyShare::Supported(g)) {
      group = g;
      break;
    }
  if (!group)
    return Fail(AlertCode::HandshakeFailure,
                "tls: no ECDHE curve supported by both client and server");
  cs_.cipher_suite = suite_->id;
  cs_.group = group;
  // A full handshake answers with an empty session id: echoing the client's would tell a client
  // that offered a session (or a ticket) that it was resumed.
  SendServerHello12(ch, {}, secure_reneg, issue_ticket12_);
  {
    WireWriter c;
    // The list has a 3-byte length, and so does each certificate in it: a single 500-byte
    // certificate gives a list length of 503.
    size_t l = c.Open(3);
    for (const auto& der : config_->chain) c.Prefixed(3, der);
    c.Close(l);
    Send12(HandshakeType::Certificate, c.Buffer());
  }
  // Kept in a member because the client's half arrives in a later call, where Receive12 completes
  // the agreement.
  ecdhe12_ = KeyShare::Generate(group);
  if (!ecdhe12_) return Fail(AlertCode::InternalError, "tls: cannot generate a key share");
  {
    WireWriter params;
    params.U8(3);  // named_curve
    params.U16(group);
    params.Prefixed(1, ecdhe12_->Public());
    // The signature covers both randoms as well as the parameters, which ties the key share to
    // this handshake. It is taken before the scheme and signature are appended to params.
    Bytes signed_data = client_random_;
    signed_data.insert(signed_data.end(), server_random_.begin(), server_random_.end());
    signed_data.insert(signed_data.end(), params.Buffer().begin(), params.Buffer().end());
    auto sig = Sign(config_->key.get(), *scheme, signed_data);
    if (!sig.ok()) return Fail(AlertCode::InternalError, sig.error().Text());
    params.U16(*scheme);
    params.Prefixed(2, *sig);
    Send12(HandshakeType::ServerKeyExchange, params.Buffer());
  }
  if (config_->client_auth != ClientAuth::None) {
    WireWriter cr;
    cr.Prefixed(1, Bytes{1, 64});  // rsa_sign, ecdsa_sign
    size_t l = cr.Open(2);
    for (uint16_t v : kSchemes12) cr.U16(v);
    cr.Close(l);
    cr.U16(0);  // no certificate authorities named
    Send12(HandshakeType::CertificateRequest, cr.Buffer());
  }
  Send12(HandshakeType::ServerHelloDone, {});
  phase_ = config_->client_auth != ClientAuth::None ? Phase::Wait12Certificate
                                                    : Phase::Wait12KeyExchange;
  return Error();
}

// Takes one message at a time: msg is the whole message as the transcript needs it, body its
// content. Each phase accepts a single type and adds msg where its own digest or signature check
// requires.
Error ServerHandshake::Receive12(uint8_t type, ByteView msg, ByteView body) {
  auto add = [&] { messages12_.insert(messages12_.end(), msg.begin(), msg.end()); };
  auto unexpected = [&] {
    return Fail(AlertCode::UnexpectedMessage,
                "tls: unexpected handshake message of type " + std::to_string(type));
  };
  switch (phase_) {
    case Phase::Wait12Certificate: {
      if (type != static_cast<uint8_t>(HandshakeType::Certificate)) return unexpected();
      WireReader r(body), list;
      if (!r.Prefixed(3, list) || !r.Empty())
        return Fail(AlertCode::DecodeError, "tls: malformed Certificate");
      while (!list.Empty()) {
        ByteView der;
        if (!list.PrefixedBytes(3, der) || der.empty())
          return Fail(AlertCode::DecodeError, "tls: malformed Certificate");
        X509Ptr c = ParseX509(der);
        if (!c) return Fail(AlertCode::BadCertificate, "tls: failed to parse client certificate");
        cs_.peer_certificates.emplace_back(der.begin(), der.end());
        client_chain_.push_back(std::move(c));
      }
      // An empty list is an error only where a certificate is required; otherwise the handshake
      // goes on without a client identity.
      if (client_chain_.empty() && RequiresClientCertificate(config_->client_auth))
        return Fail(AlertCode::HandshakeFailure, "tls: client didn't provide a certificate");
      // Configured roots replace the system's. In modes that don't verify, the chain is kept
      // unchecked, though the client must still prove it holds the key.
      if (!client_chain_.empty() && VerifiesClientCertificate(config_->client_auth)) {
        const auto roots = config_->client_roots ? config_->client_roots : RootStore::System();
        if (Error e = VerifyChain(client_chain_, *roots, "", std::nullopt, true))
          return Fail(AlertCode::BadCertificate, "tls: failed to verify certificate: " + e.Text());
      }
      add();
      phase_ = Phase::Wait12KeyExchange;
      return Error();
    }
    case Phase::Wait12KeyExchange: {
      if (type != static_cast<uint8_t>(HandshakeType::ClientKeyExchange)) return unexpected();
      WireReader r(body);
      ByteView pub;
      if (!r.PrefixedBytes(1, pub) || !r.Empty())
        return Fail(AlertCode::DecodeError, "tls: malformed ClientKeyExchange");
      auto shared = ecdhe12_->Agree(pub);
      if (!shared.ok()) return Fail(AlertCode::IllegalParameter, shared.error().Text());
      // Must come before the derivation: the extended master secret hashes the transcript up to
      // and including ClientKeyExchange.
      add();
      Bytes randoms = client_random_;
      randoms.insert(randoms.end(), server_random_.begin(), server_random_.end());
      master_secret_ = ems_ ? PRF12(suite_->hash, *shared, "extended master secret",
                                    Digest(suite_->hash, messages12_), 48)
                            : PRF12(suite_->hash, *shared, "master secret", randoms, 48);
      DeriveKeys12();
      // A client that sent no certificate has no key to prove, so CertificateVerify is skipped.
      phase_ =
          client_chain_.empty() ? Phase::Wait12ChangeCipherSpec : Phase::Wait12CertificateVerify;
      return Error();
    }
    case Phase::Wait12CertificateVerify: {
      if (type != static_cast<uint8_t>(HandshakeType::CertificateVerify)) return unexpected();
      auto cv = ParseCertificateVerify(body);
      if (!cv.ok()) return Fail(AlertCode::DecodeError, cv.error().Text());
      EVP_PKEY* key = X509_get0_pubkey(client_chain_.front().get());
      // The signature is over the raw messages up to ClientKeyExchange, so this message joins the
      // transcript only after the check.
      if (!key ||
          !Offered(std::vector<uint16_t>(std::begin(kSchemes12), std::end(kSchemes12)),
                   cv->scheme) ||
          !VerifySignature(key, cv->scheme, messages12_, cv->signature))
        return Fail(AlertCode::DecryptError, "tls: invalid signature by the client certificate");
      // Runs after the client has proved it holds the key, and isn't called for a client without a
      // certificate.
      if (config_->authorize_client) {
        if (Error e = config_->authorize_client(client_chain_))
          return Fail(AlertCode::AccessDenied, "tls: access denied: " + e.Text());
      }
      add();
      phase_ = Phase::Wait12ChangeCipherSpec;
      return Error();
    }
    case Phase::Wait12Finished: {
      if (type != static_cast<uint8_t>(HandshakeType::Finished)) return unexpected();
      // Covers the messages before this one; after a short handshake that includes the server's
      // own Finished.
      Bytes expected = PRF12(suite_->hash, master_secret_, "client finished",
                             Digest(suite_->hash, messages12_), 12);
      if (!Equal(expected, body))
        return Fail(AlertCode::DecryptError, "tls: client's Finished message is incorrect");
      // Added before the server's Finished is computed below, which has to cover the client's.
      add();
      if (resumed12_) {  // the server's Finished went first
        phase_ = Phase::Connected;
        return Error();
      }
      // The ticket goes out before ChangeCipherSpec, under the old write state, and is part of
      // what the server's Finished covers.
      if (issue_ticket12_) {
        TicketState state;
        state.suite = suite_->id;
        // The 48-byte master secret travels in psk, the length TicketToResume12 checks for.
        state.psk = master_secret_;
        state.server_name = cs_.server_name;
        state.alpn = cs_.alpn;
        state.issued = WallNow(config_->clock);
        state.lifetime = config_->ticket_lifetime;
        WireWriter t;
        t.U32(static_cast<uint32_t>(std::chrono::duration_cast<seconds>(state.lifetime).count()));
        t.Prefixed(2, config_->session_tickets->Seal(state));
        Send12(HandshakeType::NewSessionTicket, t.Buffer());
      }
      Emit(Action::Kind::ChangeCipherSpec, Level::Initial);
      Emit(Action::Kind::WriteKey12, Level::Application, server_key12_);
      Send12(HandshakeType::Finished, PRF12(suite_->hash, master_secret_, "server finished",
                                            Digest(suite_->hash, messages12_), 12));
      phase_ = Phase::Connected;
      return Error();
    }
    default: return unexpected();
  }
}

// The one way into Wait12Finished, so a client Finished is accepted only after the read key has
// changed. In other phases the record is ignored without error.
Error ServerHandshake::ReceiveChangeCipherSpec() {
  if (phase_ != Phase::Wait12ChangeCipherSpec) return Error();  // TLS 1.3 compatibility record
  Emit(Action::Kind::ReadKey12, Level::Application, client_key12_);
  phase_ = Phase::Wait12Finished;
  return Error();
}

}  // namespace torvane::tls
