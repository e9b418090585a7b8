#pragma once
// The VMess client. A user id (UUID text, or any other text standing for its version-5 UUID in
// the nil namespace) and an alter-ID count make the account: with no alter IDs the request
// header is the AEAD form (an AES-128 sealed auth id of the time, sealed length and header
// under keys derived from the user's command key), with alter IDs the legacy form (HMAC-MD5 of
// the time with a random alter ID, the header in AES-128-CFB). The body security is one of
// "auto", "none", "zero", "aes-128-cfb", "aes-128-gcm" and "chacha20-poly1305"; the response
// header is checked before the first payload is handed out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/transport/vmess/vmess_body.h"

namespace torvane::transport::vmess {

extern const Error ErrUnsupportedSecurity;  // "vmess: unsupported security type"
extern const Error ErrBadResponse;          // "vmess: unexpected response header"

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;
// The destination a multiplexed-session request stands for.
inline constexpr std::string_view kMuxDestination = "v1.mux.cool";

// Where a request goes: an IP literal or a host name (at most 255 bytes), and a port.
struct Destination {
  std::string host;
  uint16_t port = 0;
};

struct ClientOptions {
  bool global_padding = false;
  bool authenticated_length = false;
  // The clock of the request timestamps.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

// The security "auto" stands for here: AES-128-GCM where the processor has AES instructions,
// else ChaCha20-Poly1305.
Security AutoSecurity();
// The security of a name (compared in lower case), or ErrUnsupportedSecurity with the name.
Result<Security> ParseSecurity(std::string_view name);

// The alter IDs of a user id, as the legacy header derives them.
std::vector<Bytes16> AlterIds(const Bytes16& id, int count);
// The command key of a user id: MD5 of the id and the protocol's fixed salt.
Bytes16 CmdKey(const Bytes16& id);

// The plain request header: version, body IV and key, response check byte, options, padding
// and security, command, port, address, padding, FNV-1a.
struct Request {
  uint8_t command = kCommandTCP;
  Destination destination;
  Security security = Security::Aes128Gcm;  // as sent (never Auto or Zero)
  uint8_t options = kOptionChunkStream;
  BodyKeys body;
  uint8_t response_check = 0;
};
Result<std::vector<uint8_t>> EncodeRequest(const Request& request);
// The AEAD form of a plain header at unix time `now`.
Result<std::vector<uint8_t>> SealAeadHeader(const Bytes16& cmd_key, std::span<const uint8_t> header,
                                            int64_t now);
// The response keys: SHA-256 (AEAD header) or MD5 (legacy header) of the request's, cut to 16.
BodyKeys ResponseKeys(const BodyKeys& request, bool aead);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(std::string_view user_id, std::string_view security,
                                             int alter_id, ClientOptions options = {});

  // A stream to destination over conn: the request header is written now (a), or with the
  // first write (b, the early form).
  Result<net::ConnPtr> DialConn(const net::ConnPtr& conn, const Destination& destination) const;
  Result<net::ConnPtr> DialEarlyConn(const net::ConnPtr& conn,
                                     const Destination& destination) const;
  // A UDP stream (command 2) to destination: each write is one datagram in one chunk and each
  // read hands out one whole datagram.
  Result<net::ConnPtr> DialPacketConn(const net::ConnPtr& conn,
                                      const Destination& destination) const;
  Result<net::ConnPtr> DialEarlyPacketConn(const net::ConnPtr& conn,
                                           const Destination& destination) const;

  // A multiplexed session (command 3, no destination): a byte stream whose framing the caller
  // speaks. With early set the header leaves with the first write.
  Result<net::ConnPtr> DialMuxConn(const net::ConnPtr& conn, bool early) const;

  Security security() const { return security_; }
  bool aead() const { return alter_ids_.empty(); }

 private:
  Client() = default;
  Result<net::ConnPtr> Dial(const net::ConnPtr& conn, const Destination& destination,
                            uint8_t command, bool early) const;
  Result<std::vector<uint8_t>> SealHeader(const Request& request) const;

  Bytes16 id_{};
  Bytes16 cmd_key_{};
  std::vector<Bytes16> alter_ids_;
  Security security_ = Security::Aes128Gcm;  // as configured (Zero kept, Auto resolved)
  ClientOptions options_;
};
using ClientPtr = std::shared_ptr<const Client>;

}  // namespace torvane::transport::vmess
