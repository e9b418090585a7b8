#pragma once
// Handshake messages: the ClientHello builder, and parsers of the server's messages. The parsers
// read outside input: every length is checked against what is there, and the results are views
// into the message (nothing is allocated by an announced length).
#include <optional>
#include <string>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/wire.h"

namespace torvane::tls {

class KeyShare;

struct Extension {
  uint16_t type = 0;
  ByteView data;
};

// An extension block (without its outer length): false when malformed or an extension repeats.
bool ParseExtensions(ByteView block, std::vector<Extension>& out);
const Extension* FindExtension(const std::vector<Extension>& exts, uint16_t type);

// One handshake message split into type and body; false unless the length is exact.
bool SplitMessage(ByteView message, uint8_t& type, ByteView& body);
Bytes MakeMessage(uint8_t type, ByteView body);

struct ServerHello {
  uint16_t legacy_version = 0;
  ByteView random, session_id;
  uint16_t cipher_suite = 0;
  uint8_t compression = 0;
  std::vector<Extension> extensions;
  bool retry = false;  // a HelloRetryRequest
  std::optional<uint16_t> supported_version;
  std::optional<uint16_t> key_share_group;
  ByteView key_share;  // empty in a HelloRetryRequest
  std::optional<uint16_t> psk_identity;
  ByteView cookie;
};
Result<ServerHello> ParseServerHello(ByteView body);

struct CertificateEntry {
  ByteView der;
  std::vector<Extension> extensions;
};
struct CertificateMsg {
  ByteView context;
  std::vector<CertificateEntry> entries;
};
Result<CertificateMsg> ParseCertificateMsg(ByteView body);

struct CompressedCertificateMsg {
  uint16_t algorithm = 0;
  uint32_t uncompressed_length = 0;
  ByteView data;
};
Result<CompressedCertificateMsg> ParseCompressedCertificate(ByteView body);
// Inflates a compressed certificate message body; the announced length is only accepted up to
// `limit`, and the output must have exactly that length.
Result<Bytes> DecompressCertificate(const CompressedCertificateMsg& m, size_t limit);

struct CertificateVerifyMsg {
  uint16_t scheme = 0;
  ByteView signature;
};
Result<CertificateVerifyMsg> ParseCertificateVerify(ByteView body);

struct CertificateRequestMsg {
  ByteView context;
  std::vector<Extension> extensions;
  std::vector<uint16_t> signature_schemes;
};
Result<CertificateRequestMsg> ParseCertificateRequest(ByteView body);

struct NewSessionTicketMsg {
  uint32_t lifetime = 0;
  uint32_t age_add = 0;
  ByteView nonce, ticket;
  std::vector<Extension> extensions;
};
Result<NewSessionTicketMsg> ParseNewSessionTicket(ByteView body);

// The fields of EncryptedExtensions the client acts on.
struct EncryptedExtensionsMsg {
  std::vector<Extension> extensions;
  std::optional<std::string> alpn;
  std::optional<uint16_t> record_size_limit;
};
Result<EncryptedExtensionsMsg> ParseEncryptedExtensions(ByteView body);

// A ClientHello as a server reads it: the fields and the decoded extensions the server acts on.
struct ClientHelloMsg {
  uint16_t legacy_version = 0;
  ByteView random, session_id;
  std::vector<uint16_t> cipher_suites;
  ByteView compression_methods;
  std::vector<Extension> extensions;
  std::string server_name;
  std::vector<uint16_t> supported_versions, groups, signature_algorithms;
  std::vector<std::pair<uint16_t, ByteView>> key_shares;
  std::vector<std::string> alpn;
  ByteView cookie;
  bool offers_psk = false;
};
Result<ClientHelloMsg> ParseClientHello(ByteView body);

// Lists of 16-bit values with a 2-byte length (signature schemes, groups ...).
bool ParseU16List(ByteView data, std::vector<uint16_t>& out);

// A ClientHello as built: its fields, its extensions in order, and its bytes (handshake header
// included). A caller may rewrite `raw` in place (REALITY writes its session id at offset 39).
struct HelloExtension {
  uint16_t type = 0;
  Bytes data;
};
struct ClientHelloBuild {
  Bytes random;      // 32 bytes
  Bytes session_id;  // 32 bytes
  std::vector<uint16_t> cipher_suites;
  std::vector<HelloExtension> extensions;
  Bytes raw;
  const std::vector<KeyShare>* key_shares =
      nullptr;  // the client's shares, for callers that need them
  // The TLS 1.2 ECDHE key made with the hello (ClientConfig::ecdhe12_group), or nullptr.
  const KeyShare* ecdhe12 = nullptr;
  static constexpr size_t kSessionIdOffset = 39;
  // Rewrites raw from the fields.
  void Serialize();
  // Replaces the 32-byte session id in the fields and in raw alike (a caller that signs the
  // hello, such as a disguise that authenticates by it).
  Error SetSessionId(ByteView id);
  HelloExtension* Find(uint16_t type);
};

// Inputs of one hello from a shape: the per-hello GREASE values and extension order are fixed
// at the first hello so that a retry (after HelloRetryRequest) keeps them.
struct HelloParams {
  std::string server_name;  // empty: no server_name extension
  std::vector<std::string> alpn;
  std::vector<uint16_t> grease;  // 6 values: suite, group, ext1, ext2, version, ech
  std::vector<uint16_t> order;   // the extension order after shuffling
  const std::vector<KeyShare>* shares = nullptr;
  std::optional<uint16_t> retry_group;  // after HRR: the one share to send
  ByteView cookie;
  // pre_shared_key: identity and obfuscated age; binders are filled in by the caller.
  std::optional<std::pair<Bytes, uint32_t>> psk_identity;
  size_t psk_binder_length = 0;
  Bytes random, session_id;
  // session_ticket: a TLS 1.2 ticket to resume with (empty: the extension stays empty).
  Bytes session_ticket;
  // The encrypted_client_hello extension's data in place of ECH GREASE (added at the end when
  // the shape does not list the extension).
  const Bytes* ech_extension = nullptr;
  // QUIC: the transport parameters (nullptr: none), and whether early_data is offered.
  const Bytes* quic_transport_parameters = nullptr;
  bool early_data = false;
};

// Fixes GREASE values and the extension order for a shape.
void PrepareHello(const HelloLayout& layout, HelloParams& p);
// Builds the hello; the pre_shared_key binder (when offered) is zero-filled.
ClientHelloBuild BuildClientHello(const HelloLayout& layout, const HelloParams& p);

}  // namespace torvane::tls
