#pragma once
// The Shadowsocks 2022 methods ("2022-blake3-..."): a base64 pre-shared key of the cipher's key
// size; per-session subkeys BLAKE3-derived from the key and a salt; a request header with the
// header type and a timestamp that must lie within 30 s of the receiver's clock, padding, and a
// response that names the request's salt. Servers refuse a salt they have seen.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/time.h"
#include "core/transport/shadowsocks/core.h"

namespace torvane::transport::shadowsocks::ss2022 {

extern const Error ErrBadTimestamp;    // "shadowsocks 2022: timestamp out of range"
extern const Error ErrBadHeaderType;   // "shadowsocks 2022: bad header type"
extern const Error ErrBadRequestSalt;  // "shadowsocks 2022: response for another request"
extern const Error ErrUnknownUser;     // "shadowsocks 2022: unknown user"
extern const Error ErrNoRequest;  // "shadowsocks 2022: the first write must start with the target"
// A stream or datagram whose identity header names a relay destination, read without routing.
extern const Error ErrForRelay;  // "shadowsocks 2022: traffic for a relay destination"

inline constexpr int64_t kMaxTimeDifference = 30;  // seconds
inline constexpr size_t kMaxPadding = 900;
inline constexpr size_t kMaxPayload = 0xFFFF;

bool IsMethod(std::string_view name);

// The client cipher of a 2022 method. The password is the base64 key, or for the AES methods a
// list "iPSK1:iPSK2:...:uPSK": the identity keys of the servers on the path, then the user's
// key; every stream and datagram then carries one identity header per identity key. clock
// gives the Unix time in seconds (the system clock when empty).
Result<core::CipherPtr> New(std::string_view method, std::string_view password,
                            std::function<int64_t()> clock = nullptr);

// A server's user: its name and its base64 key.
struct User {
  std::string name;
  std::string key;
};
// The server cipher: password is the server's own key. With users (AES methods only) every
// stream and datagram must name one of them by its identity header; the user's key then seals
// both directions. Without users, the one key serves everybody.
Result<core::CipherPtr> NewServer(std::string_view method, std::string_view password,
                                  const std::vector<User>& users,
                                  std::function<int64_t()> clock = nullptr);

// A relay destination of a server: traffic whose identity header names this key leaves the
// identity header behind and goes on, unopened, to the next server on the path. key is that
// server's identity key (or, for a server without users, its only key), in base64.
struct Destination {
  std::string name;
  std::string key;
};
// A server that also relays (AES methods only): every stream and datagram must carry an
// identity header, which names one of the users or one of the destinations.
Result<core::CipherPtr> NewServer(std::string_view method, std::string_view password,
                                  const std::vector<User>& users,
                                  const std::vector<Destination>& destinations,
                                  std::function<int64_t()> clock = nullptr);

// A server stream after its salt and identity header: conn reads the request (a user's or the
// server's own stream), or for a relay destination (named in destination) it hands out the
// salt again and then the rest of the stream as it came, so the next server reads the stream
// as if it had been sent to it. A salt seen before, an unknown identity and a stream that ends
// early are errors.
struct RoutedStream {
  net::ConnPtr conn;
  std::string destination;
};
class StreamRouter {
 public:
  virtual ~StreamRouter() = default;
  virtual Result<RoutedStream> Route(net::ConnPtr c,
                                     const shadowaead::SaltFilterPtr& filter) const = 0;
};

// A server datagram, opened or routed: for a relay destination, data is the datagram for the
// next server (its first identity header taken off, the separate header sealed again under
// the destination's key) and destination names it; replayed packet ids are refused either way.
struct RoutedDatagram {
  net::packet::WaitReadResult read;
  std::string destination;
};
class PacketRouter {
 public:
  virtual ~PacketRouter() = default;
  virtual RoutedDatagram WaitReadRouted() = 0;
};

// The user of a server stream, known once its request was read (empty without users).
class StreamUser {
 public:
  virtual ~StreamUser() = default;
  virtual std::string User() const = 0;
};
// The user of the last datagram from a client address (empty without users).
class PacketUsers {
 public:
  virtual ~PacketUsers() = default;
  virtual std::string UserOf(const net::Addr& client) const = 0;
};

}  // namespace torvane::transport::shadowsocks::ss2022
