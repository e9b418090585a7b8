#pragma once
// An SSH client connection over any `net::Conn` (a socket, or a stream through another
// proxy): the handshake with the host-key pin and the user's authentication, then TCP
// forwarding channels ("direct-tcpip"), each a `net::Conn` whose SSH window is its flow
// control. One reader task reads and opens packets and answers re-keying, one writer task seals
// and sends them in batches, one task sends keep-alives and ends a connection that stays silent.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/signal.h"
#include "core/transport/ssh/keys.h"

namespace torvane::transport::ssh {

struct ClientConfig {
  std::string user;
  PrivateKeyPtr key;     // public-key authentication when set (tried first)
  std::string password;  // password authentication when not empty
  // The server's host key must be one of these (wire forms compared byte for byte); with
  // none, no server is accepted.
  std::vector<PublicKey> host_keys;
  // Host-key algorithms offered, in order; empty: the defaults, those that verify the pinned
  // key types first.
  std::vector<std::string> host_key_algorithms;
  // The identification line sent, without the line end.
  std::string version = "SSH-2.0-OpenSSH_8.8";
  // A keep-alive request this often; a connection that sends nothing for keep_alive_timeout
  // ends.
  Duration keep_alive_interval = std::chrono::seconds(15);
  Duration keep_alive_timeout = std::chrono::seconds(45);
  // New keys after this many bytes either way.
  uint64_t rekey_bytes = uint64_t{1} << 30;
};

class Client {
 public:
  // Runs the handshake on conn: version exchange, key exchange with the host-key check, and
  // authentication. Errors name what failed ("host key mismatch, server send :TYPE BASE64"
  // when the key is not pinned); conn is left to the caller then.
  static Result<std::shared_ptr<Client>> Connect(net::ConnPtr conn,
                                                 std::shared_ptr<const ClientConfig> config);
  virtual ~Client() = default;

  // A TCP forwarding channel to host:port, under ctx (its end gives up waiting for the
  // server's answer; a channel the server opens later is closed at once).
  virtual Result<net::ConnPtr> DialTCP(const ContextPtr& ctx, const std::string& host,
                                       uint16_t port) = 0;
  // Fires once the connection has ended (closed here, by the server, a failure or silence).
  virtual const std::shared_ptr<Signal>& Done() const = 0;
  // Why it ended; no error while it lives.
  virtual Error Err() const = 0;
  // Ends the connection and every channel on it.
  virtual Error Close() = 0;
  virtual size_t NumChannels() const = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// The host-key algorithms a client offers by default with these pinned keys.
std::vector<std::string> DefaultHostKeyAlgorithms(const std::vector<PublicKey>& pinned);

}  // namespace torvane::transport::ssh
