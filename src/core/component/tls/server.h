#pragma once
// The message-level TLS server handshake: a ClientHello in, the server's flight out, the
// client's Finished (and certificate, when asked) in. TLS 1.3 with the hybrid X25519MLKEM768,
// X25519, P-256 and P-384 (a HelloRetryRequest when the client sent no share the server takes);
// TLS 1.2 with ECDHE and an AEAD for clients that stop at 1.2 (server_tls12.cpp).
// Resumption with the server's own session tickets: TLS 1.3 (no early data), and TLS 1.2
// (RFC 5077 tickets; no session-id cache).
#include <functional>
#include <memory>

#include "core/component/tls/handshake.h"
#include "core/component/tls/ticket.h"

namespace torvane::tls {

// The client-certificate policy: ask or not, require one or not, check it against
// client_roots or not.
enum class ClientAuth { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };
inline bool RequiresClientCertificate(ClientAuth a) {
  return a == ClientAuth::RequireAny || a == ClientAuth::RequireAndVerify;
}
inline bool VerifiesClientCertificate(ClientAuth a) {
  return a == ClientAuth::VerifyIfGiven || a == ClientAuth::RequireAndVerify;
}

struct ServerConfig {
  std::vector<Bytes> chain;              // DER, leaf first
  std::shared_ptr<EVP_PKEY> key;         // the leaf's key
  std::vector<std::string> next_protos;  // ALPN, preferred first; empty: ALPN not answered
  std::vector<uint16_t> cipher_suites = {suite::kAES128GCMSHA256, suite::kAES256GCMSHA384,
                                         suite::kChaCha20Poly1305SHA256};
  std::vector<uint16_t> groups = {group::kX25519MLKEM768, group::kX25519, group::kP256,
                                  group::kP384};
  ClientAuth client_auth = ClientAuth::None;
  std::shared_ptr<const RootStore>
      client_roots;  // VerifyIfGiven, RequireAndVerify: the chain is checked
  // Runs once the client proved its certificate's key (after CertificateVerify), with its
  // chain, leaf first; an error refuses the client with access_denied (a key not enrolled).
  std::function<Error(const std::vector<X509Ptr>& chain)> authorize_client;
  std::function<WallTime()> clock;  // wall time (the corrected clock); nullptr: the system's
  // Signs with this scheme even when the client does not list it (REALITY's Ed25519 proof).
  std::optional<uint16_t> force_scheme;
  // Sees the first ClientHello (its bytes and its fields) and may change this handshake's
  // settings: REALITY answers an authenticated client with a certificate of its own.
  std::function<void(ByteView raw_hello, const ClientHelloMsg& hello, ServerConfig& handshake)>
      on_client_hello;
  // Encrypted Client Hello: the current keys, asked for each hello (nullptr: no ECH). A hello
  // that none of them opens is answered as it stands, with the keys' retry configs.
  std::function<std::shared_ptr<const std::vector<ech::ServerKey>>()> ech_keys;
  // Session tickets: issued after each full handshake and taken back for the same server name
  // (TLS 1.3: the same suite hash; TLS 1.2: the same suite, and only with the extended master
  // secret) (nullptr: every handshake is a full one). A server that asks for client
  // certificates neither issues nor takes them, so that each client proves its key again.
  std::shared_ptr<const TicketSealer> session_tickets;
  Duration ticket_lifetime = hours(24 * 7);
  // QUIC mode: the local transport parameters (nullopt: TLS over records). The client must send
  // its own and agree on an ALPN protocol; TLS 1.3 only, no KeyUpdate messages.
  std::optional<Bytes> quic_transport_parameters;
  // QUIC 0-RTT: tickets allow early data, and a resumed hello's early data is taken when it
  // uses our own ticket with the same ALPN, the ticket's age matches, the hello is not a replay
  // (early_data_replays) and quic_accept_early (given the parameters sealed in the ticket)
  // finds no limit lowered since.
  bool early_data = false;
  std::shared_ptr<ReplayGuard> early_data_replays;
  std::function<bool(ByteView remembered_parameters)> quic_accept_early;
};

class ServerHandshake final : public Handshake {
 public:
  explicit ServerHandshake(std::shared_ptr<const ServerConfig> config);
  ~ServerHandshake() override;

  Error Start() override { return Error(); }  // waits for the ClientHello
  Error Receive(ByteView message) override;
  std::vector<Action> TakeActions() override { return std::exchange(actions_, {}); }
  Error ReceiveChangeCipherSpec() override;
  bool ExpectsChangeCipherSpec() const override { return phase_ == Phase::Wait12ChangeCipherSpec; }
  bool Done() const override { return phase_ == Phase::Connected; }
  AlertCode FailAlert() const override { return alert_; }
  const ConnectionState& State() const override { return cs_; }
  bool IsClient() const override { return false; }
  Error UpdateKeys(bool request_peer_update) override;
  Result<Bytes> ExportKeyingMaterial(std::string_view label, std::optional<ByteView> context,
                                     size_t length) const override;

 private:
  enum class Phase {
    WaitClientHello,
    WaitRetriedHello,
    WaitCertificate,
    WaitCertificateVerify,
    WaitFinished,
    Wait12Certificate,
    Wait12KeyExchange,
    Wait12CertificateVerify,
    Wait12ChangeCipherSpec,
    Wait12Finished,
    Connected,
    Failed
  };
  Error Fail(AlertCode a, std::string text);
  Error OnClientHello(ByteView msg, ByteView body);
  // ALPN for both versions: the first of the server's protocols that the client offers, into
  // cs_.alpn (empty when either side names none); no overlap fails the handshake.
  Error ChooseALPN(const ClientHelloMsg& ch);
  // ECH: opens the outer hello's payload; on success ech_inner_ holds the inner hello.
  Error OpenECH(ByteView body, const ClientHelloMsg& outer, bool retried);
  Error OnCertificate(ByteView msg, ByteView body);
  Error OnCertificateVerify(ByteView msg, ByteView body);
  Error OnFinished(ByteView msg, ByteView body);
  // The identity to resume with (its index and PSK), nullopt for a full handshake; an error
  // for a ticket of ours whose binder is wrong.
  struct ChosenPSK {
    uint16_t index = 0;
    Bytes psk, binder;
    TicketState state;
    uint32_t obfuscated_age = 0;
  };
  Result<std::optional<ChosenPSK>> ChoosePSK(ByteView msg, const ClientHelloMsg& ch, bool retried);
  // Whether this hello's early data is taken (QUIC 0-RTT).
  bool AcceptEarlyData(const ClientHelloMsg& ch, const ChosenPSK& psk, bool retried);
  bool Quic() const { return config_->quic_transport_parameters.has_value(); }
  void SendTicket();
  void Send(HandshakeType t, ByteView body, Level level);
  // TLS 1.2
  Error OnClientHello12(ByteView msg, const ClientHelloMsg& ch);
  Error Receive12(uint8_t type, ByteView msg, ByteView body);
  void Send12(HandshakeType t, ByteView body);
  void SendServerHello12(const ClientHelloMsg& ch, ByteView session_id, bool secure_reneg,
                         bool ticket_ext);
  void DeriveKeys12();  // the key block from master_secret_ and the randoms
  // The state of a ticket of ours in the hello that this hello may resume, nullopt for none.
  std::optional<TicketState> TicketToResume12(const ClientHelloMsg& ch) const;
  void Emit(Action::Kind k, Level l, Bytes data = {}) {
    actions_.push_back(Action{k, l, std::move(data), suite_});
  }

  std::shared_ptr<const ServerConfig> config_;
  Phase phase_ = Phase::WaitClientHello;
  AlertCode alert_ = AlertCode::InternalError;
  ConnectionState cs_;
  std::vector<Action> actions_;
  const CipherSuite* suite_ = nullptr;
  Transcript transcript_;
  Bytes first_hello_hash_prefix_;  // after a retry: message_hash of the first hello and the request
  uint16_t retry_group_ = 0;
  bool sent_ccs_ = false;
  Bytes handshake_secret_, master_secret_;
  Bytes client_hs_secret_, server_hs_secret_, client_ap_secret_, server_ap_secret_,
      exporter_secret_;
  std::vector<X509Ptr> client_chain_;
  // ECH
  bool ech_offered_ = false;                  // the first hello carried an outer extension
  std::optional<hpke::Context> ech_context_;  // set when the server took the inner hello
  ech::ClientExtension ech_first_;            // its suite and config id (views not kept)
  Bytes ech_inner_;                           // the inner hello being answered
  Bytes ech_retry_configs_;
  std::vector<uint16_t> client_schemes_;
  // Resumption
  bool psk_dhe_offered_ = false;  // the answered hello allows psk_dhe_ke: tickets are sent
  // TLS 1.2
  Bytes messages12_, client_random_, server_random_, client_key12_, server_key12_;
  std::optional<KeyShare> ecdhe12_;
  bool ems_ = false;
  bool issue_ticket12_ = false;  // a full handshake that ends with a NewSessionTicket
  bool resumed12_ = false;       // the short handshake from a ticket
};

}  // namespace torvane::tls
