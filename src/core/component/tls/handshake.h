#pragma once
// The message-level (sans-I/O) TLS 1.3 client handshake. Handshake messages go in, and out
// come messages to send at an encryption level and traffic secrets to install; the record
// layer (or a QUIC transport) moves the bytes. Nothing here reads a socket or a clock except
// through the configuration.
//
//   ClientHandshake hs(config);
//   hs.Start();                  // queues the ClientHello
//   for each action in hs.TakeActions(): send / install secrets
//   hs.Receive(message) for every complete handshake message read, until hs.Done()
//
// After Done, Receive takes the post-handshake messages (NewSessionTicket, KeyUpdate).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/common/runtime/time.h"
#include "core/component/ech/ech.h"
#include "core/component/tls/certs.h"
#include "core/component/tls/clock.h"
#include "core/component/tls/constants.h"
#include "core/component/tls/crypto.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/messages.h"

namespace torvane::tls {

// Encryption levels; Early is 0-RTT, which only QUIC uses.
enum class Level { Initial, Handshake, Application, Early };

// A resumable session: TLS 1.3, from a NewSessionTicket (ticket and PSK); TLS 1.2, from a full
// handshake with the extended master secret (the master secret, with the server's ticket or,
// without one, the session id it gave).
struct Session {
  uint16_t version = kVersionTLS13;
  uint16_t suite = 0;
  Bytes psk;
  Bytes ticket;
  uint32_t age_add = 0;
  WallTime received{};
  Duration lifetime{};
  std::string alpn;
  // The ticket's max_early_data_size (0: no early data with it) and, for QUIC, the server's
  // transport parameters that early data must respect.
  uint32_t max_early_data = 0;
  Bytes quic_transport_parameters;
  // TLS 1.2
  Bytes master_secret;
  Bytes session_id;
  std::vector<Bytes> peer_certificates;  // DER, leaf first: what the resumed state shows
  // What the server's chain was checked against when the session was made: the trusted roots
  // (nullptr: the check was skipped) and the leaf's validity. A session is offered again only
  // while the same roots are trusted and the leaf is still valid, so that removing a root or a
  // certificate running out is not outlived by resumption.
  std::shared_ptr<const RootStore> verified_roots;
  time_t leaf_not_before = 0, leaf_not_after = 0;
};

// Tickets by server name, newest kept (one per name is what browsers reuse).
class SessionCache {
 public:
  void Put(const std::string& key, Session s);
  std::optional<Session> Get(const std::string& key);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Session> sessions_;
};

// What the client presents when the server asks for a certificate.
struct ClientCertificate {
  std::vector<Bytes> chain;  // DER, leaf first
  std::shared_ptr<EVP_PKEY> key;
};

struct ClientConfig {
  std::string server_name;  // SNI (not sent for an IP literal) and the name checked
  // The hello carries no server_name extension; the certificate is still checked against
  // server_name (a hello with ECH sends the public name outside and nothing inside).
  bool disable_sni = false;
  bool insecure_skip_verify = false;
  std::vector<std::string>
      next_protos;  // ALPN; a mimicked hello sends its own list when it has one
  HelloLayout hello = PlainHello();
  std::shared_ptr<const RootStore> roots;  // nullptr: the system roots
  std::function<WallTime()> clock;         // wall time (the corrected clock); nullptr: the system's
  // Runs after the chain check (or in its place when it is skipped) with the peer's chain,
  // leaf first; its error fails the handshake (pinning, REALITY).
  std::function<Error(const std::vector<X509Ptr>& chain)> verify_peer;
  std::optional<ClientCertificate> certificate;
  std::shared_ptr<SessionCache> sessions;  // nullptr: no resumption
  // Signature schemes taken in CertificateVerify although the hello does not list them
  // (REALITY's proof certificate is Ed25519 whatever the browser shape advertises).
  std::vector<uint16_t> also_accept_schemes;
  // Lets the caller rewrite the built hello before it is sent (REALITY seals its session id).
  std::function<Error(ClientHelloBuild&)> patch_hello;
  // TLS 1.2: the ECDHE key of this group is made with the hello (ClientHelloBuild::ecdhe12, so
  // that patch_hello can sign it) and goes into ClientKeyExchange when the server picks the
  // group; another group gets a fresh key.
  std::optional<uint16_t> ecdhe12_group;
  // Called with a protected server record (header included, as it came) that did not open
  // during the handshake: a record returned is opened in its place from the same state, so
  // that a front may alter one record in a way only its own clients undo (nullopt: the
  // failure stands).
  std::function<std::optional<Bytes>(ByteView record)> retry_record;
  // Encrypted Client Hello: the server's ECHConfigList (empty: none; a shape that lists the
  // extension then sends GREASE). The real hello travels sealed inside an outer hello that
  // names the config's public name; resumption is not offered with it.
  Bytes ech_config_list;
  // Called when the server answered the outer hello, with the retry configs it sent (empty when
  // none); the handshake then fails with "tls: server rejected ECH" once the server has proven
  // itself for the public name.
  std::function<void(ByteView retry_configs)> on_ech_rejected;
  // QUIC mode: the local transport parameters for quic_transport_parameters (nullopt: TLS over
  // records). In QUIC mode the hello is TLS 1.3 only, ALPN must be agreed, the server must
  // answer with its parameters, and KeyUpdate is QUIC's, not a message.
  std::optional<Bytes> quic_transport_parameters;
  // QUIC: offer 0-RTT with a cached ticket that allows it (its write secret is an action of
  // Start at Level::Early).
  bool early_data = false;
};

// What one handshake agreed.
struct ConnectionState {
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;
  std::string alpn;
  bool resumed = false;
  bool did_hello_retry = false;
  std::string server_name;
  std::vector<Bytes> peer_certificates;  // DER, leaf first
  uint16_t peer_record_size_limit = 0;   // 0: none announced
  uint16_t certificate_compression = 0;  // the algorithm of a compressed server certificate
  bool ech_accepted = false;             // the server took the encrypted inner hello
  // QUIC: the peer's transport parameters; 0-RTT offered (the client) and accepted; the server's
  // parameters remembered with the ticket that the client's early data used.
  Bytes peer_quic_transport_parameters;
  bool early_data_offered = false;
  bool early_data_accepted = false;
  Bytes early_quic_transport_parameters;
};

struct Action {
  enum class Kind {
    Send,              // data: a handshake message, to send at `level`
    ChangeCipherSpec,  // a compatibility change_cipher_spec record (nothing for QUIC)
    ReadSecret,        // install secret for reading at `level`
    WriteSecret,       // install secret for writing at `level`
    ReadKey12,         // TLS 1.2: install key || fixed IV for reading
    WriteKey12,        // TLS 1.2: install key || fixed IV for writing
  };
  Kind kind;
  Level level = Level::Initial;
  Bytes data;
  const CipherSuite* suite = nullptr;
};

// Whether v is in the list (cipher suites, groups, schemes, extension types).
bool Offered(const std::vector<uint16_t>& list, uint16_t v);

// The key schedule's pieces that both sides use.
Bytes DeriveSecret(const CipherSuite& s, ByteView secret, std::string_view label,
                   ByteView transcript_hash);
Bytes EmptyHash(const CipherSuite& s);
Bytes FinishedMac(const CipherSuite& s, ByteView base_secret, ByteView transcript_hash);
Bytes SignedContent(bool server, ByteView transcript_hash);

// Keying material exported from a completed handshake (RFC 5705 for TLS 1.2, where it needs
// the extended master secret; RFC 8446 section 7.5 for TLS 1.3).
struct ExportInputs {
  uint16_t version = 0;
  bool ems = false;
  const CipherSuite* suite = nullptr;
  ByteView master_secret;    // TLS 1.2
  ByteView client_random;    // TLS 1.2
  ByteView server_random;    // TLS 1.2
  ByteView exporter_secret;  // TLS 1.3
};
Result<Bytes> ExportKeyingMaterialFrom(const ExportInputs& in, std::string_view label,
                                       std::optional<ByteView> context, size_t length);

// One side of a handshake, as the record layer drives it.
class Handshake {
 public:
  virtual ~Handshake() = default;
  virtual Error Start() = 0;
  // One complete handshake message: type, 24-bit length and exactly that many bytes.
  virtual Error Receive(ByteView message) = 0;
  virtual std::vector<Action> TakeActions() = 0;
  // TLS 1.2: the peer's change_cipher_spec record arrived.
  virtual Error ReceiveChangeCipherSpec() = 0;
  // Whether a change_cipher_spec record is part of the protocol now (TLS 1.2, before Finished).
  virtual bool ExpectsChangeCipherSpec() const = 0;
  virtual bool Done() const = 0;
  // The alert to send after Start or Receive failed.
  virtual AlertCode FailAlert() const = 0;
  virtual const ConnectionState& State() const = 0;
  virtual bool IsClient() const = 0;
  // Queues a KeyUpdate and the new write secret (after Done).
  virtual Error UpdateKeys(bool request_peer_update) = 0;
  // RFC 8446 section 7.5, or RFC 5705 for TLS 1.2, where no context and an empty one differ
  // (after Done).
  virtual Result<Bytes> ExportKeyingMaterial(std::string_view label,
                                             std::optional<ByteView> context,
                                             size_t length) const = 0;
};

class ClientHandshake final : public Handshake {
 public:
  explicit ClientHandshake(std::shared_ptr<const ClientConfig> config);
  ~ClientHandshake() override;

  Error Start() override;
  Error Receive(ByteView message) override;
  std::vector<Action> TakeActions() override;
  Error ReceiveChangeCipherSpec() override;
  bool ExpectsChangeCipherSpec() const override { return state_ == Phase::Wait12ChangeCipherSpec; }
  bool Done() const override { return state_ == Phase::Connected; }
  AlertCode FailAlert() const override { return alert_; }
  const ConnectionState& State() const override { return cs_; }
  bool IsClient() const override { return true; }
  Error UpdateKeys(bool request_peer_update) override;
  Result<Bytes> ExportKeyingMaterial(std::string_view label, std::optional<ByteView> context,
                                     size_t length) const override;

 private:
  enum class Phase {
    Idle,
    WaitServerHello,
    WaitEncryptedExtensions,
    WaitCertificate,
    WaitCertificateVerify,
    WaitFinished,
    Wait12Certificate,
    Wait12KeyExchange,
    Wait12HelloDone,
    Wait12ChangeCipherSpec,
    Wait12Finished,
    Connected,
    Failed
  };

  Error Fail(AlertCode a, Error e);
  Error Fail(AlertCode a, std::string text) { return Fail(a, Error::New(std::move(text))); }
  Error BuildHello(bool retry);
  Error OnServerHello(ByteView msg, const ServerHello& sh);
  Error OnHelloRetry(ByteView msg, const ServerHello& sh);
  Error OnEncryptedExtensions(ByteView msg, ByteView body);
  Error OnCertificateRequest(ByteView msg, ByteView body);
  Error OnCertificate(ByteView msg, ByteView body, bool compressed);
  Error OnCertificateVerify(ByteView msg, ByteView body);
  Error OnFinished(ByteView msg, ByteView body);
  Error OnPostHandshake(ByteView msg);
  // TLS 1.2
  Error OnServerHello12(ByteView msg, const ServerHello& sh);
  Error Receive12(uint8_t type, ByteView msg, ByteView body);
  Error OnServerKeyExchange12(ByteView body);
  Error OnNewSessionTicket12(ByteView body);
  Error SendClientFlight12();
  // The key block of the master secret and both randoms: client and server key || fixed IV.
  void KeyBlock12(Bytes& client_key, Bytes& server_key) const;
  // Ends an abbreviated handshake after the server's Finished: change_cipher_spec and Finished.
  void SendResumedFinished12();
  // Keeps the session of a completed TLS 1.2 handshake for the next one.
  void StoreSession12();
  void Add12(ByteView msg) { messages12_.insert(messages12_.end(), msg.begin(), msg.end()); }
  Error SendClientFlight();
  bool Quic() const { return config_->quic_transport_parameters.has_value(); }
  // ECH: seals the inner hello (hello_) into the outer one (outer_).
  Error BuildOuterHello(const HelloParams& inner_params, bool retry);
  // ECH: the server answered the outer hello; the handshake goes on with it.
  void RejectECH();
  // The chain check (unless skipped) and the caller's check; keeps the chain on success.
  Error VerifyServerChain(std::vector<X509Ptr>& chain);
  // Whether a cached session may be offered: its chain was checked against the roots trusted now
  // and its leaf is valid at the verification time (always, when checks are skipped).
  bool SessionStillTrusted(const Session& s) const;
  // Stamps a session about to be cached with this connection's chain check.
  void StampSession(Session& s) const;
  void Emit(Action::Kind k, Level l, Bytes data = {});
  Bytes TrafficSecretUpdate(const Bytes& secret) const;

  std::shared_ptr<const ClientConfig> config_;
  Phase state_ = Phase::Idle;
  AlertCode alert_ = AlertCode::InternalError;
  ConnectionState cs_;
  std::vector<Action> actions_;

  ClientHelloBuild hello_;  // the hello as built (kept for a retry)
  std::vector<KeyShare> shares_;
  std::optional<Session> offered_session_;
  bool retried_ = false;
  const CipherSuite* suite_ = nullptr;
  Transcript transcript_;
  Bytes early_secret_, handshake_secret_, master_secret_;
  Bytes client_hs_secret_, server_hs_secret_;
  Bytes client_ap_secret_, server_ap_secret_;
  Bytes exporter_secret_, resumption_secret_;
  bool cert_requested_ = false;
  Bytes cert_request_context_;
  std::vector<uint16_t> cert_request_schemes_;
  std::vector<X509Ptr> peer_chain_;
  // The roots and leaf validity of this connection's chain check, kept with its sessions.
  std::shared_ptr<const RootStore> verified_roots_;
  time_t leaf_not_before_ = 0, leaf_not_after_ = 0;
  std::vector<uint16_t> hello_grease_, hello_order_;
  Bytes cookie_;
  Bytes
      transcript_prefix_;  // after a retry: message_hash of the first hello, and the retry request
  // TLS 1.2
  Bytes messages12_;  // every handshake message so far (signed whole by a client certificate)
  Bytes server_random_;
  bool ems_ = false;
  std::optional<KeyShare> ecdhe12_;
  Bytes server_ecdhe_public_;
  // TLS 1.2 resumption: the session offered (its ticket, or its id as the hello's session id),
  // whether the server took it, the server's session id and the ticket it sent.
  std::optional<Session> offered12_;
  Bytes ticket12_;
  bool resumed12_ = false;
  bool ticket_promised12_ = false;
  Bytes server_session_id12_;
  std::optional<std::pair<Bytes, Duration>> new_ticket12_;
  Bytes client_key12_;
  bool alps_accepted_ = false;
  uint16_t alps_codepoint_ = 0;
  // ECH
  std::optional<ech::ClientChoice> ech_;
  std::optional<hpke::Context> ech_context_;
  Bytes ech_enc_;
  ClientHelloBuild outer_;  // the hello on the wire while the inner one is hello_
  Bytes outer_random_;
  // The outer hello's stand-in for the inner hello's ticket: random, kept over a retry.
  std::optional<std::pair<Bytes, uint32_t>> grease_psk_;
  bool ech_rejected_ = false;
  bool ech_hrr_accepted_ = false;
  Bytes ech_retry_configs_;
};

}  // namespace torvane::tls
