#pragma once
// Client hello shapes: the browser hellos that outbound TLS can look like, as data, and the
// configuration names ("client-fingerprint") that select them.
//
// A shape lists the cipher suites, the extensions in their order, the groups and the groups
// that get a key share, signature schemes, versions, ALPN, certificate compression, ALPS,
// padding and GREASE. The GREASE marker (kGrease) stands for a fresh GREASE value per hello.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::tls {

inline constexpr uint16_t kGrease = 0x0a0a;  // placeholder for a per-hello GREASE value

struct HelloLayout {
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> extensions;  // order as sent (before shuffling)
  // Shuffle the extensions per hello, keeping GREASE, padding and pre_shared_key in place.
  bool shuffle_extensions = false;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> key_share_groups;  // a GREASE entry gets the one-byte share of browsers
  std::vector<uint16_t> signature_algorithms;
  std::vector<uint16_t> versions;          // supported_versions, highest first
  std::vector<std::string> alpn;           // empty: the extension carries the caller's list
  std::vector<uint16_t> cert_compression;  // 1 zlib, 2 brotli, 3 zstd
  std::vector<std::string> alps;           // ALPS protocols
  std::vector<uint16_t> delegated_credentials;
  uint16_t record_size_limit = 0x4001;
  std::vector<uint8_t> psk_modes = {1};  // psk_dhe_ke
  // BoringSSL's rule: pad a hello of 256 to 511 bytes to 512 (padding extension when listed).
  bool boring_padding = true;
  // Behind ECH, the inner hello names the extensions it shares with the outer one instead of
  // repeating them (ech_outer_extensions).
  bool ech_compress_inner = false;
  // A random legacy session id (the middlebox compatibility mode); QUIC sends none.
  bool compat_session_id = true;
};

// The plain hello of the engine: what a standard TLS client sends (no GREASE, no mimicry).
HelloLayout PlainHello();
// Chrome 106's hello with its extensions in a fixed order (padding, ALPS, an X25519 share
// beside GREASE): the default shape of the Restls client.
HelloLayout Chrome106Hello();
// The plain hello for QUIC: TLS 1.3 alone, no legacy session id, early_data and
// quic_transport_parameters (sent when the handshake is in QUIC mode).
HelloLayout QuicHello();

// The value that selects a hello shape: a client name and a version, with a seed for the
// randomized shape. An empty client name means no profile.
struct ClientHelloProfile {
  std::string client;
  std::string version;
  std::optional<uint64_t> seed;
  bool Empty() const { return client.empty(); }
};

// The profile of a configured client-fingerprint name and whether one was found. An empty
// name and "none" find none, silently; "random" is one browser picked once per process; an
// unknown name logs "wrong clientFingerprint:NAME".
std::pair<ClientHelloProfile, bool> GetFingerprint(std::string_view name);

// The hello shape of a profile (the plain hello for an empty one).
HelloLayout HelloLayoutFor(const ClientHelloProfile& profile);

// For WebSocket carriers: the hello's ALPN list becomes exactly ["http/1.1"]; a shape without
// the ALPN extension gets one at the end of its list.
Error BuildWebsocketHandshakeState(HelloLayout& layout);
// For servers that must not see the hybrid post-quantum share: the group 0x11EC leaves the
// supported groups and the key shares; the rest keeps its order.
Error BuildRemovedX25519MLKEM768HandshakeState(HelloLayout& layout);
// For clients that must stop at TLS 1.2: TLS 1.3 leaves the supported versions and its suites
// leave the list; the rest keeps its order (GREASE included).
void CapAtTLS12(HelloLayout& layout);

// The configuration names of the table, in table order.
const std::vector<std::string>& FingerprintNames();

}  // namespace torvane::tls
