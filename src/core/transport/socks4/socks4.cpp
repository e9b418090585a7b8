/*
 * Serves one SOCKS4 or 4a request on a connection, from the first byte to the reply. The fixed 8
 * bytes come first, then the user id, then a host name when the address asks for one; they are
 * read in that wire order and nothing past them is consumed. Failures up to that point return
 * without a reply, while later refusals are answered and also returned as the error.
 */
#include "core/transport/socks4/socks4.h"

#include <array>

#include "core/common/auth/auth.h"
#include "core/common/net/addr.h"
#include "core/common/net/hostname.h"
#include "core/common/net/readfull.h"

namespace torvane::transport::socks4 {

const Error ErrVersionMismatched = Error::Sentinel("version code mismatched");
const Error ErrCommandNotSupported = Error::Sentinel("command not supported");
const Error ErrInvalidPort = Error::Sentinel("invalid port 0");
const Error ErrDataTooLong = Error::Sentinel("readUntilNull: data too long");
const Error ErrRequestIdentdMismatched = Error::Sentinel(
    "request rejected because the client program and identd report different user-ids");

namespace {

// A zero-terminated field, read one byte at a time so nothing after the zero is consumed.
Result<std::string> ReadUntilNull(net::Conn& r) {
  std::string out;
  for (;;) {
    uint8_t c;
    net::IoResult res = net::ReadFull(r, {&c, 1});
    if (res.err) return res.err;
    if (c == 0) return out;
    // The zero is tested first, so 256 bytes followed by a zero still pass; only a 257th non-zero
    // byte fails.
    if (out.size() >= kMaxFieldLen) return ErrDataTooLong;
    out.push_back(static_cast<char>(c));
  }
}

// 0.0.0.1 to 0.0.0.255 announce a host name after the user id.
bool IsSocks4aAddress(const uint8_t* ip) {
  return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0;
}

}  // namespace

ServerHandshakeResult ServerHandshake(net::Conn& rw, const auth::Authenticator* authenticator) {
  ServerHandshakeResult out;
  std::array<uint8_t, 8> req;
  if (net::IoResult r = net::ReadFull(rw, req); r.err) {
    out.err = r.err;
    return out;
  }
  if (req[0] != 4) {
    out.err = ErrVersionMismatched;
    return out;
  }
  // Stored before the check, so the caller also sees a command that is refused.
  out.command = req[1];
  if (req[1] != kCmdConnect) {
    out.err = ErrCommandNotSupported;
    return out;
  }

  auto user = ReadUntilNull(rw);
  if (!user.ok()) {
    out.err = user.error();
    return out;
  }
  out.user = std::move(*user);

  std::string host;
  if (IsSocks4aAddress(&req[4])) {
    auto name = ReadUntilNull(rw);
    if (!name.ok()) {
      out.err = name.error();
      return out;
    }
    host = std::move(*name);
  }
  // An empty 4a name falls back to the numeric form, such as 0.0.0.7.
  bool named = !host.empty();
  if (!named) host = net::IP::V4(std::span<const uint8_t, 4>(&req[4], 4)).String();
  // Big-endian: the bytes 0x01 0xbb give 256 + 187 = 443.
  unsigned port = (unsigned{req[2]} << 8) | req[3];
  out.addr = net::JoinHostPort(host, std::to_string(port));

  // A name that readers would split differently, or port 0, is never dialled.
  Error refused;
  if (named) refused = net::CheckHostName(host);
  if (!refused && port == 0) refused = ErrInvalidPort;
  // A refused destination short-circuits here, so the authenticator is not asked about it.
  bool granted = !refused && (authenticator == nullptr || authenticator->Verify(out.user, ""));
  // The reply echoes the request's port and address bytes.
  std::array<uint8_t, 8> reply = req;
  reply[0] = 0;
  reply[1] = refused ? kRequestFailed : granted ? kRequestGranted : kRequestRejected;
  Error werr = rw.Write(reply).err;
  // A failed write is reported only for a granted request; otherwise the reason for the refusal
  // takes precedence.
  out.err = refused ? refused : granted ? werr : ErrRequestIdentdMismatched;
  return out;
}

}  // namespace torvane::transport::socks4
