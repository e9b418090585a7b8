#pragma once
// REALITY over the engine. The client hides an authentication token in the ClientHello's
// session id; a REALITY server that knows the key answers with a temporary Ed25519 certificate
// whose signature field is an HMAC only the key's holders can make. Any other server is a real
// site: the handshake completes, the call fails with "REALITY authentication failed", and a
// background task ends the visit like a browser (one HTTP/2 GET with a padding cookie).
#include <array>
#include <optional>

#include "core/common/runtime/context.h"
#include "core/component/tls/conn.h"

namespace torvane::tls {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};  // the server's X25519 public key
  std::array<uint8_t, 8> ShortID{};     // zero-padded at the end
  bool SupportX25519MLKEM768 = false;
};

// The client handshake over conn. clock is the corrected clock (the system clock when empty);
// roots are the web roots a real site is checked against (the system's when empty).
// conn is not closed on error; after an authentication failure the fallback task closes it.
Result<std::shared_ptr<Conn>> GetRealityConn(const ContextPtr& ctx, const net::ConnPtr& conn,
                                             const std::string& server_name,
                                             const RealityConfig& config,
                                             const ClientHelloProfile& profile,
                                             std::function<WallTime()> clock = nullptr,
                                             std::shared_ptr<const RootStore> roots = nullptr);

// --- the server's side of the token ---

// What a REALITY server reads from a hello: the derived key and the sealed plaintext (version,
// time, short id), or nullopt when the session id does not open under the server's key.
struct RealityToken {
  Bytes auth_key;                    // 32 bytes
  std::array<uint8_t, 3> version{};  // the client's version
  uint64_t unix_time = 0;
  std::array<uint8_t, 8> short_id{};
};
std::optional<RealityToken> OpenRealityToken(ByteView raw_hello, const ClientHelloMsg& hello,
                                             std::span<const uint8_t, 32> server_private_key);

// A temporary Ed25519 certificate for the name whose signature field carries the proof
// HMAC-SHA512(auth_key, public key): the DER and its key. The server signs its handshake with
// it under Ed25519 whatever the client lists (ServerConfig::force_scheme).
std::pair<Bytes, std::shared_ptr<EVP_PKEY>> RealityCertificate(ByteView auth_key,
                                                               const std::string& name);

}  // namespace torvane::tls
