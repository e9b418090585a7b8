// The TLS 1.2 half of the client: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, for
// servers that answer a hello offering both versions with TLS 1.2. Every other TLS 1.2 suite
// is refused by name. With a session cache, a full handshake that used the extended master
// secret is kept (with the server's ticket, or the session id it gave) and offered again; a
// server that takes it answers with the abbreviated handshake.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>

#include "core/component/tls/handshake.h"

namespace torvane::tls {

namespace {

std::string Hex16(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "0x%04x", v);
  return buf;
}

}  // namespace

Error ClientHandshake::OnServerHello12(ByteView msg, const ServerHello& sh) {
  if (ech_) {
    // ECH needs TLS 1.3: a server that picks 1.2 has not read the inner hello.
    if (config_->on_ech_rejected) config_->on_ech_rejected({});
    return Fail(AlertCode::ECHRequired, "tls: server rejected ECH");
  }
  const HelloLayout& layout = config_->hello;
  if (sh.legacy_version != kVersionTLS12 || !Offered(layout.versions, kVersionTLS12))
    return Fail(AlertCode::ProtocolVersion,
                Errorf("tls: server selected unsupported protocol version %x", sh.legacy_version));
  if (Offered(layout.versions, kVersionTLS13)) {
    // A TLS 1.3 server that answers 1.2 to a 1.3 hello marks its random (RFC 8446 4.1.3).
    static constexpr uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
    ByteView tail = sh.random.subspan(24);
    if (std::equal(tail.begin(), tail.end(), kDowngrade12))
      return Fail(
          AlertCode::IllegalParameter,
          "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox");
  }
  if (!Offered(hello_.cipher_suites, sh.cipher_suite) || sh.compression != 0)
    return Fail(AlertCode::IllegalParameter, "tls: server chose an unconfigured cipher suite");
  suite_ = TLS12Suite(sh.cipher_suite);
  if (!suite_)
    return Fail(
        AlertCode::HandshakeFailure,
        "tls: server chose TLS 1.2 cipher suite " + Hex16(sh.cipher_suite) +
            ", which is not spoken here (TLS 1.2 needs ECDHE with AES-GCM or ChaCha20-Poly1305)");
  for (const auto& e : sh.extensions) {
    switch (e.type) {
      case ext::kRenegotiationInfo:
        if (e.data.size() != 1 || e.data[0] != 0)
          return Fail(AlertCode::HandshakeFailure,
                      "tls: initial handshake had non-empty renegotiation extension");
        break;
      case ext::kExtendedMasterSecret: ems_ = true; break;
      case ext::kSessionTicket:
        if (!e.data.empty()) return Fail(AlertCode::DecodeError, "tls: malformed ServerHello");
        ticket_promised12_ = true;
        break;
      case ext::kALPN: {
        WireReader x(e.data), list;
        ByteView proto;
        if (!x.Prefixed(2, list) || !list.PrefixedBytes(1, proto) || !list.Empty() || !x.Empty())
          return Fail(AlertCode::DecodeError, "tls: malformed ServerHello");
        cs_.alpn.assign(proto.begin(), proto.end());
        break;
      }
      default: break;
    }
    if (!hello_.Find(e.type))
      return Fail(AlertCode::UnsupportedExtension,
                  "tls: server sent an unexpected ServerHello extension");
  }
  if (!cs_.alpn.empty()) {
    bool ok = false;
    if (const HelloExtension* a = hello_.Find(ext::kALPN)) {
      WireReader r(a->data), list;
      ByteView proto;
      r.Prefixed(2, list);
      while (list.PrefixedBytes(1, proto))
        ok |= std::string(proto.begin(), proto.end()) == cs_.alpn;
    }
    if (!ok)
      return Fail(AlertCode::IllegalParameter, "tls: server selected unadvertised ALPN protocol");
  }
  server_random_.assign(sh.random.begin(), sh.random.end());
  cs_.version = kVersionTLS12;
  cs_.cipher_suite = suite_->id;
  Add12(hello_.raw);
  Add12(msg);
  server_session_id12_.assign(sh.session_id.begin(), sh.session_id.end());
  // The server resumes the offered session by echoing the hello's session id; then its
  // change_cipher_spec and Finished follow at once (after a new ticket, when it promised one).
  if (offered12_ && !sh.session_id.empty() && Equal(sh.session_id, hello_.session_id)) {
    if (suite_->id != offered12_->suite)
      return Fail(AlertCode::IllegalParameter,
                  "tls: server resumed a session with a different cipher suite");
    if (!ems_)
      return Fail(AlertCode::HandshakeFailure,
                  "tls: server resumed a session without the extended master secret");
    resumed12_ = true;
    cs_.resumed = true;
    cs_.peer_certificates = offered12_->peer_certificates;
    master_secret_ = offered12_->master_secret;
    Bytes server_key;
    KeyBlock12(client_key12_, server_key);
    server_hs_secret_ = std::move(server_key);
    state_ = Phase::Wait12ChangeCipherSpec;
    return Error();
  }
  state_ = Phase::Wait12Certificate;
  return Error();
}

void ClientHandshake::KeyBlock12(Bytes& client_key, Bytes& server_key) const {
  const size_t iv_len = suite_->chacha ? 12 : 4;
  Bytes server_client(server_random_.begin(), server_random_.end());
  server_client.insert(server_client.end(), hello_.random.begin(), hello_.random.end());
  Bytes block = PRF12(suite_->hash, master_secret_, "key expansion", server_client,
                      2 * suite_->key_len + 2 * iv_len);
  auto part = [&](size_t off, size_t n) {
    return Bytes(block.begin() + static_cast<ptrdiff_t>(off),
                 block.begin() + static_cast<ptrdiff_t>(off + n));
  };
  client_key = part(0, suite_->key_len);
  server_key = part(suite_->key_len, suite_->key_len);
  Bytes client_iv = part(2 * suite_->key_len, iv_len),
        server_iv = part(2 * suite_->key_len + iv_len, iv_len);
  client_key.insert(client_key.end(), client_iv.begin(), client_iv.end());
  server_key.insert(server_key.end(), server_iv.begin(), server_iv.end());
}

namespace {
// A ticket longer than this is read and dropped: it would have to go back in every hello.
constexpr size_t kMaxTicket12 = 8 * 1024;
}  // namespace

Error ClientHandshake::OnNewSessionTicket12(ByteView body) {
  WireReader r(body);
  uint32_t hint = 0;
  ByteView ticket;
  if (!r.U32(hint) || !r.PrefixedBytes(2, ticket) || !r.Empty())
    return Fail(AlertCode::DecodeError, "tls: malformed NewSessionTicket");
  // No hint: a day; never longer than a week, as for TLS 1.3 tickets.
  constexpr uint32_t kDay = 24 * 3600, kWeek = 7 * kDay;
  const uint32_t lifetime = hint == 0 ? kDay : std::min(hint, kWeek);
  if (!ticket.empty() && ticket.size() <= kMaxTicket12)
    new_ticket12_.emplace(Bytes(ticket.begin(), ticket.end()), std::chrono::seconds(lifetime));
  return Error();
}

void ClientHandshake::StoreSession12() {
  // Only sessions with the extended master secret are resumed: without it a resumption can be
  // steered onto another server's session.
  if (!config_->sessions || !ems_) return;
  Session s;
  if (resumed12_) {
    if (!new_ticket12_) return;  // the one kept goes on serving
    s = *offered12_;
  } else {
    s.version = kVersionTLS12;
    s.suite = suite_->id;
    s.master_secret = master_secret_;
    s.peer_certificates = cs_.peer_certificates;
    s.alpn = cs_.alpn;
    s.session_id = server_session_id12_;
    s.lifetime = std::chrono::hours(24);
    StampSession(s);
  }
  s.received = WallNow(config_->clock);
  if (new_ticket12_) {
    s.ticket = new_ticket12_->first;
    s.lifetime = new_ticket12_->second;
  }
  if (s.ticket.empty() && s.session_id.empty()) return;  // nothing to offer it by
  config_->sessions->Put(config_->server_name, std::move(s));
}

void ClientHandshake::SendResumedFinished12() {
  Emit(Action::Kind::ChangeCipherSpec, Level::Initial);
  Emit(Action::Kind::WriteKey12, Level::Application, client_key12_);
  Bytes verify =
      PRF12(suite_->hash, master_secret_, "client finished", Digest(suite_->hash, messages12_), 12);
  Bytes m = MakeMessage(static_cast<uint8_t>(HandshakeType::Finished), verify);
  Add12(m);
  Emit(Action::Kind::Send, Level::Initial, std::move(m));
}

Error ClientHandshake::Receive12(uint8_t type, ByteView msg, ByteView body) {
  auto unexpected = [&] {
    return Fail(AlertCode::UnexpectedMessage,
                Errorf("tls: unexpected handshake message of type %d", int(type)));
  };
  switch (state_) {
    case Phase::Wait12Certificate: {
      if (type != static_cast<uint8_t>(HandshakeType::Certificate)) return unexpected();
      WireReader r(body), list;
      if (!r.Prefixed(3, list) || !r.Empty())
        return Fail(AlertCode::DecodeError, "tls: malformed Certificate");
      std::vector<X509Ptr> chain;
      while (!list.Empty()) {
        ByteView der;
        if (!list.PrefixedBytes(3, der) || der.empty())
          return Fail(AlertCode::DecodeError, "tls: malformed Certificate");
        X509Ptr c = ParseX509(der);
        if (!c)
          return Fail(AlertCode::BadCertificate, "tls: failed to parse certificate from server");
        cs_.peer_certificates.emplace_back(der.begin(), der.end());
        chain.push_back(std::move(c));
      }
      if (chain.empty())
        return Fail(AlertCode::DecodeError, "tls: received empty certificates message");
      if (Error e = VerifyServerChain(chain)) return e;
      Add12(msg);
      state_ = Phase::Wait12KeyExchange;
      return Error();
    }
    case Phase::Wait12KeyExchange:
      if (type == 22) {  // CertificateStatus (OCSP) after a status_request: taken as it is
        Add12(msg);
        return Error();
      }
      if (type != static_cast<uint8_t>(HandshakeType::ServerKeyExchange)) return unexpected();
      if (Error e = OnServerKeyExchange12(body)) return e;
      Add12(msg);
      state_ = Phase::Wait12HelloDone;
      return Error();
    case Phase::Wait12HelloDone:
      if (type == static_cast<uint8_t>(HandshakeType::CertificateRequest) && !cert_requested_) {
        WireReader r(body);
        ByteView types, cas;
        WireReader algs;
        if (!r.PrefixedBytes(1, types) || types.empty() || !r.Prefixed(2, algs) ||
            !r.PrefixedBytes(2, cas) || !r.Empty() || algs.Left() % 2 != 0)
          return Fail(AlertCode::DecodeError, "tls: malformed CertificateRequest");
        uint16_t v;
        while (algs.U16(v)) cert_request_schemes_.push_back(v);
        cert_requested_ = true;
        Add12(msg);
        return Error();
      }
      if (type != static_cast<uint8_t>(HandshakeType::ServerHelloDone)) return unexpected();
      if (!body.empty()) return Fail(AlertCode::DecodeError, "tls: malformed ServerHelloDone");
      Add12(msg);
      return SendClientFlight12();
    case Phase::Wait12ChangeCipherSpec:
      // The ticket the ServerHello promised comes before the server's change_cipher_spec.
      if (type != static_cast<uint8_t>(HandshakeType::NewSessionTicket) || !ticket_promised12_ ||
          new_ticket12_)
        return unexpected();
      if (Error e = OnNewSessionTicket12(body)) return e;
      Add12(msg);
      return Error();
    case Phase::Wait12Finished: {
      if (type != static_cast<uint8_t>(HandshakeType::Finished)) return unexpected();
      Bytes expected = PRF12(suite_->hash, master_secret_, "server finished",
                             Digest(suite_->hash, messages12_), 12);
      if (!Equal(expected, body))
        return Fail(AlertCode::DecryptError, "tls: server's Finished message was incorrect");
      Add12(msg);
      if (resumed12_) SendResumedFinished12();
      state_ = Phase::Connected;
      StoreSession12();
      return Error();
    }
    default: return unexpected();
  }
}

Error ClientHandshake::OnServerKeyExchange12(ByteView body) {
  WireReader r(body);
  uint8_t curve_type = 0;
  uint16_t group = 0, scheme = 0;
  ByteView pub, signature;
  if (!r.U8(curve_type) || !r.U16(group) || !r.PrefixedBytes(1, pub) || pub.empty())
    return Fail(AlertCode::DecodeError, "tls: malformed ServerKeyExchange");
  const size_t params_len = body.size() - r.Left();
  if (!r.U16(scheme) || !r.PrefixedBytes(2, signature) || !r.Empty())
    return Fail(AlertCode::DecodeError, "tls: malformed ServerKeyExchange");
  if (curve_type != 3)
    return Fail(AlertCode::HandshakeFailure, "tls: server selected unsupported curve type");
  if (!Offered(config_->hello.groups, group) || !KeyShare::Supported(group) ||
      group == group::kFFDHE2048 || group == group::kFFDHE3072)
    return Fail(AlertCode::IllegalParameter, "tls: server selected unsupported curve");
  if (!Offered(config_->hello.signature_algorithms, scheme))
    return Fail(AlertCode::IllegalParameter,
                "tls: certificate used with invalid signature algorithm");
  Bytes signed_data = hello_.random;
  signed_data.insert(signed_data.end(), server_random_.begin(), server_random_.end());
  signed_data.insert(signed_data.end(), body.begin(),
                     body.begin() + static_cast<ptrdiff_t>(params_len));
  EVP_PKEY* key = X509_get0_pubkey(peer_chain_.front().get());
  if (!key || !VerifySignature(key, scheme, signed_data, signature))
    return Fail(AlertCode::DecryptError, "tls: invalid signature by the server certificate");
  // The suite names the certificate's key type.
  const bool ecdsa_suite = suite_->id == suite::kECDHEECDSAAES128GCMSHA256 ||
                           suite_->id == suite::kECDHEECDSAAES256GCMSHA384 ||
                           suite_->id == suite::kECDHEECDSAChaCha20;
  const int type = EVP_PKEY_get_base_id(key);
  if (ecdsa_suite ? (type != EVP_PKEY_EC && type != EVP_PKEY_ED25519) : type != EVP_PKEY_RSA)
    return Fail(AlertCode::IllegalParameter,
                "tls: server's certificate does not match the chosen cipher suite");
  // A key made with the hello (ecdhe12_group) serves when the server took its group.
  if (!ecdhe12_ || ecdhe12_->Group() != group) {
    auto k = KeyShare::Generate(group);
    if (!k) return Fail(AlertCode::InternalError, "tls: cannot generate a key share");
    ecdhe12_ = std::move(*k);
  }
  server_ecdhe_public_.assign(pub.begin(), pub.end());
  cs_.group = group;
  return Error();
}

Error ClientHandshake::SendClientFlight12() {
  auto send = [&](HandshakeType t, ByteView body) {
    Bytes m = MakeMessage(static_cast<uint8_t>(t), body);
    Add12(m);
    Emit(Action::Kind::Send, Level::Initial, std::move(m));
  };
  std::optional<uint16_t> scheme;
  const bool have =
      config_->certificate && !config_->certificate->chain.empty() && config_->certificate->key;
  if (cert_requested_) {
    if (have) scheme = PickScheme(config_->certificate->key.get(), cert_request_schemes_, true);
    WireWriter w;
    size_t list = w.Open(3);
    if (scheme)
      for (const auto& der : config_->certificate->chain) w.Prefixed(3, der);
    w.Close(list);
    send(HandshakeType::Certificate, w.Buffer());
  }
  auto shared = ecdhe12_->Agree(server_ecdhe_public_);
  if (!shared.ok()) return Fail(AlertCode::IllegalParameter, shared.error());
  {
    WireWriter w;
    w.Prefixed(1, ecdhe12_->Public());
    send(HandshakeType::ClientKeyExchange, w.Buffer());
  }
  Bytes randoms = hello_.random;
  randoms.insert(randoms.end(), server_random_.begin(), server_random_.end());
  if (ems_)
    master_secret_ = PRF12(suite_->hash, *shared, "extended master secret",
                           Digest(suite_->hash, messages12_), 48);
  else
    master_secret_ = PRF12(suite_->hash, *shared, "master secret", randoms, 48);
  if (scheme) {
    auto sig = Sign(config_->certificate->key.get(), *scheme, messages12_);
    if (!sig.ok()) return Fail(AlertCode::InternalError, sig.error());
    WireWriter v;
    v.U16(*scheme);
    v.Prefixed(2, *sig);
    send(HandshakeType::CertificateVerify, v.Buffer());
  }
  Bytes client_key, server_key;
  KeyBlock12(client_key, server_key);
  server_hs_secret_ =
      std::move(server_key);  // installed when the server's change_cipher_spec arrives
  Emit(Action::Kind::ChangeCipherSpec, Level::Initial);
  Emit(Action::Kind::WriteKey12, Level::Application, std::move(client_key));
  Bytes verify =
      PRF12(suite_->hash, master_secret_, "client finished", Digest(suite_->hash, messages12_), 12);
  send(HandshakeType::Finished, verify);
  state_ = Phase::Wait12ChangeCipherSpec;
  return Error();
}

Error ClientHandshake::ReceiveChangeCipherSpec() {
  if (state_ != Phase::Wait12ChangeCipherSpec)
    return Error();  // TLS 1.3 compatibility record: ignored
  Emit(Action::Kind::ReadKey12, Level::Application, server_hs_secret_);
  state_ = Phase::Wait12Finished;
  return Error();
}

}  // namespace torvane::tls
