#pragma once
// The ShadowsocksR obfuscations: the outermost layer of a ShadowsocksR stream, which dresses the
// encrypted stream as something else on the wire. "plain" leaves it as it is; "http_simple" and
// "http_post" send the first bytes as a %-encoded HTTP request and skip the answer's header;
// "random_head" sends a random head with an inverted CRC-32 and holds the data back until the
// server has answered; "tls1.2_ticket_auth" and "tls1.2_ticket_fastauth" (one object) look like
// a TLS 1.2 session resumption with HMAC-SHA1 tags and carry the data in application-data
// records. Nothing here encrypts: the stream cipher and the protocol above do.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/transport/ssr/tools/tools.h"

namespace torvane::transport::ssr::obfs {

// What the adapter hands the obfuscation.
struct Base {
  std::string Host;      // the server as configured (not the resolved address)
  int Port = 0;          // the server port
  std::vector<uint8_t> Key;  // the stream cipher's key (Kdf(password, 16) for the dummy cipher)
  int IVSize = 0;        // the stream cipher's IV size (0 for the dummy cipher)
  std::string Param;     // "obfs-param"
  tools::Clock Now = tools::SystemUnixTime;  // the unix time of the TLS hello
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  // A fresh per-connection wrapper; close, addresses and deadlines pass through to c.
  virtual net::ConnPtr StreamConn(net::ConnPtr c) = 0;
};
using ObfsPtr = std::shared_ptr<Obfs>;

struct Picked {
  ObfsPtr obfs;
  int overhead = 0;
};

// The obfuscation of that exact name built on base, with its overhead; "Obfs %s not supported"
// for a name not in the table.
Result<Picked> PickObfs(std::string_view name, const Base& base);

// The errors of the TLS ticket obfuscation's reads.
extern const Error ErrTLSTooShort;        // "tls1.2_ticket_auth too short data"
extern const Error ErrTLSHmacFailed;      // "tls1.2_ticket_auth hmac verifying failed"
extern const Error ErrTLSIncorrectMagic;  // "tls1.2_ticket_auth incorrect magic number"

// The most one read of a wrapper takes from the connection before it parses.
inline constexpr size_t kReadSize = 32768;

// The User-Agent lines of the HTTP obfuscations (250 rows).
std::span<const std::string_view> UserAgents();

// The TLS obfuscation's pieces, also for a server: the 10-byte tag of data under key || client
// id, and the ClientHello for host with a session ticket of ticket_len bytes.
std::array<uint8_t, 10> TicketTag(std::span<const uint8_t> key, std::span<const uint8_t> client_id,
                                  std::span<const uint8_t> data);
std::vector<uint8_t> ClientHello(std::span<const uint8_t> key, std::span<const uint8_t> client_id,
                                 std::string_view host, size_t ticket_len, int64_t unix_time);
// The server name the hello carries for a Param and a Host: Param when not empty, else Host;
// empty when that text ends in a digit; else one entry of the comma-separated list, at random.
std::string TicketHost(const std::string& param, const std::string& host);

}  // namespace torvane::transport::ssr::obfs
