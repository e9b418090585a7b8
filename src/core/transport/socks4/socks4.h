#pragma once
// The server side of SOCKS version 4 and its 4a extension (a host name after the user id when
// the destination is 0.0.0.x with x > 0). Only CONNECT is served.
#include <cstdint>
#include <string>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"

namespace torvane::auth {
class Authenticator;
}

namespace torvane::transport::socks4 {

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;

inline constexpr uint8_t kRequestGranted = 90;
inline constexpr uint8_t kRequestRejected = 93;
inline constexpr uint8_t kRequestFailed = 91;  // "request rejected or failed"

// The longest user id or host name; one more non-zero byte fails the request.
inline constexpr size_t kMaxFieldLen = 256;

extern const Error ErrVersionMismatched;        // "version code mismatched"
extern const Error ErrCommandNotSupported;      // "command not supported"
extern const Error ErrDataTooLong;              // "readUntilNull: data too long"
extern const Error ErrInvalidPort;              // "invalid port 0"
extern const Error ErrRequestIdentdMismatched;  // "request rejected because the client program and
                                                // identd report different user-ids"

struct ServerHandshakeResult {
  std::string addr;  // "host:port"
  uint8_t command = 0;
  std::string user;
  Error err;
};

// Reads the request, checks the user id with the authenticator (with an empty password) when
// one is given, and writes the 8-byte reply. Version errors, other commands and oversized
// fields get no reply. A SOCKS4a name that fails net::CheckHostName, or port 0, is answered
// 91 "request rejected or failed" and given as the error.
ServerHandshakeResult ServerHandshake(net::Conn& rw, const auth::Authenticator* authenticator);

}  // namespace torvane::transport::socks4
