/*
 * Speaks both sides of the SOCKS5 handshake and converts the protocol's addresses and UDP packets
 * to and from bytes. An Addr holds the wire form itself (type, address, big-endian port), so
 * handshakes and packets copy it unchanged, and AnnouncedLen is the shared rule for how long such
 * a form must be. The server side goes through greeting, optional password exchange, request and
 * reply in strict order, reusing one buffer for each stage; the client side mirrors it. Reply
 * codes become shared sentinel errors that can be recovered from a wrapped error.
 */
#include "core/transport/socks5/socks5.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/common/auth/auth.h"
#include "core/common/encoding/format.h"
#include "core/common/net/bufconn.h"
#include "core/common/net/hostname.h"
#include "core/common/net/readfull.h"

namespace torvane::transport::socks5 {

const Error ErrAuth = Error::Sentinel("auth failed");
const Error ErrVersion = Error::Sentinel("SOCKS version error");
const Error ErrNeedAuth = Error::Sentinel("SOCKS need auth");
const Error ErrRejected = Error::Sentinel("rejected username/password");
const Error ErrAddressInvalid = Error::Sentinel("address is invalid");
const Error ErrShortPacket = Error::Sentinel("insufficient length of packet");
const Error ErrReservedNotZero = Error::Sentinel("reserved fields should be zero");
const Error ErrFragmented = Error::Sentinel("discarding fragmented payload");
const Error ErrUDPHeader = Error::Sentinel("failed to read UDP header");
const Error ErrCredentialsTooLong = Error::Sentinel("username or password longer than 255 bytes");
const Error ErrNoAcceptableMethod = Error::Sentinel("no acceptable methods");

namespace {

// One sentinel per reply code, made on first use, so that equal codes compare equal.
struct SocksErrors {
  std::array<Error, 256> errs;
  SocksErrors() {
    // The index is the code itself, so any uint8_t finds an entry without a range check.
    for (int i = 0; i < 256; ++i) errs[i] = Error::Sentinel("SOCKS error: " + std::to_string(i));
  }
};
const SocksErrors& AllSocksErrors() {
  // A function-local static is built once, even with concurrent first calls, and the reference
  // stays valid for later callers.
  static const SocksErrors e;
  return e;
}

// The length that the address in b announces, from its first bytes: 0 when the type is unknown
// or the announced length cannot be read yet.
size_t AnnouncedLen(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  switch (b[0]) {
    case kAtypIPv4: return 1 + 4 + 2;
    case kAtypIPv6: return 1 + 16 + 2;
    // Type byte, length byte, name and two port bytes: an 11-byte name announces 11 + 4 = 15. With
    // only the type byte at hand the length is still unknown, hence 0.
    case kAtypDomainName: return b.size() < 2 ? 0 : size_t{b[1]} + 4;
    default: return 0;
  }
}

Error WriteAll(net::Conn& c, std::span<const uint8_t> p) { return c.Write(p).err; }

std::string PortText(const uint8_t* p) { return std::to_string((unsigned{p[0]} << 8) | p[1]); }

}  // namespace

Error SocksError(uint8_t code) { return AllSocksErrors().errs[code]; }

// Walks the chain of wrapped errors from the outside in. For a wrapper reading "SOCKS error: 5:
// refused" the number 5 is parsed, but the wrapper is not the sentinel itself, so the loop goes on
// to the error inside, which is. An unrelated error that merely has the same text is not accepted.
std::optional<uint8_t> SocksErrorCode(const Error& err) {
  static constexpr std::string_view kPrefix = "SOCKS error: ";
  for (Error e = err; e; e = e.Unwrap()) {
    std::string_view t = e.Text();
    if (t.substr(0, kPrefix.size()) != kPrefix) continue;
    unsigned code = 0;
    t.remove_prefix(kPrefix.size());
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), code);
    // The text only finds the candidate; the identity decides.
    if (ec == std::errc() && code < 256 && e.SameAs(AllSocksErrors().errs[code]))
      return static_cast<uint8_t>(code);
  }
  return std::nullopt;
}

// Copies the bytes without looking at their form; input above kMaxAddrLen gives an empty Addr.
// String and UDPAddr therefore compare the announced length with the held one before they index
// into the bytes.
Addr Addr::FromBytes(std::span<const uint8_t> b) {
  Addr a;
  if (b.size() > kMaxAddrLen) return a;
  std::copy(b.begin(), b.end(), a.buf_.begin());
  a.len_ = static_cast<uint16_t>(b.size());
  return a;
}

std::string Addr::String() const {
  // The announced length must match the held bytes; anything else prints as an empty pair.
  if (len_ == 0 || AnnouncedLen(bytes()) != len_) return ":";
  const uint8_t* p = buf_.data();
  std::string host;
  switch (p[0]) {
    case kAtypIPv4: host = net::IP::V4(std::span<const uint8_t, 4>(p + 1, 4)).String(); break;
    case kAtypDomainName: host.assign(reinterpret_cast<const char*>(p + 2), p[1]); break;
    case kAtypIPv6:
      // A mapped IPv4 address prints in its dotted form.
      host = net::IP::V6(std::span<const uint8_t, 16>(p + 1, 16)).Unmap().String();
      break;
  }
  // The port is the last two bytes for each address type, so it is found from the end.
  return net::JoinHostPort(host, PortText(p + len_ - 2));
}

// Gives an empty address for a domain name, since nothing is resolved here. Unlike String, it
// keeps a mapped IPv4 address in its IPv6 form.
net::Addr Addr::UDPAddr() const {
  if (len_ == 0 || AnnouncedLen(bytes()) != len_) return {};
  const uint8_t* p = buf_.data();
  uint16_t port = static_cast<uint16_t>((p[len_ - 2] << 8) | p[len_ - 1]);
  switch (p[0]) {
    case kAtypIPv4:
      return net::Addr::UDP({net::IP::V4(std::span<const uint8_t, 4>(p + 1, 4)), port});
    case kAtypIPv6:
      return net::Addr::UDP({net::IP::V6(std::span<const uint8_t, 16>(p + 1, 16)), port});
    default: return {};
  }
}

Result<uint8_t> ReadByte(net::Conn& r) {
  // A buffered connection serves the byte through its own ReadByte; other connections get a
  // one-byte read, so nothing after it is consumed.
  if (auto* b = dynamic_cast<net::BufferedConn*>(&r)) return b->ReadByte();
  uint8_t c;
  net::IoResult res = net::ReadFull(r, {&c, 1});
  if (res.err) return res.err;
  return c;
}

// Reads one address into the caller's buffer and returns a view of it, so the result is valid only
// while buf is kept and not overwritten. The size is checked before the first read, so a short
// buffer consumes nothing from the stream. After a failed read the view may cover bytes that never
// arrived: look at err first.
ReadAddrResult ReadAddr(net::Conn& r, std::span<uint8_t> buf) {
  if (buf.size() < kMaxAddrLen) return {{}, errors::ShortBuffer};
  net::IoResult res = net::ReadFull(r, buf.first(1));
  if (res.err) return {{}, res.err};
  size_t total;
  switch (buf[0]) {
    case kAtypIPv4: total = 7; break;
    case kAtypIPv6: total = 19; break;
    case kAtypDomainName: {
      res = net::ReadFull(r, buf.subspan(1, 1));
      if (res.err) return {buf.first(1), res.err};
      total = size_t{buf[1]} + 4;
      // The type and length bytes are already in, so total - 2 is the name plus its two port
      // bytes.
      res = net::ReadFull(r, buf.subspan(2, total - 2));
      return {buf.first(total), res.err};
    }
    default: return {{}, SocksError(kErrAddressNotSupported)};
  }
  res = net::ReadFull(r, buf.subspan(1, total - 1));
  return {buf.first(total), res.err};
}

// Like ReadAddr, but with its own buffer and an owned result, and with the leading bytes taken
// through ReadByte.
Result<Addr> ReadAddr0(net::Conn& r) {
  auto type = ReadByte(r);
  if (!type.ok()) return type.error();
  std::array<uint8_t, kMaxAddrLen> b;
  b[0] = *type;
  size_t total;
  // Counts the bytes already in b: 1 after the type, 2 once a name's length is read. The final
  // read starts there and fetches just the rest.
  size_t have = 1;
  switch (*type) {
    case kAtypIPv4: total = 7; break;
    case kAtypIPv6: total = 19; break;
    case kAtypDomainName: {
      auto n = ReadByte(r);
      if (!n.ok()) return n.error();
      b[1] = *n;
      have = 2;
      total = size_t{*n} + 4;
      break;
    }
    default: return SocksError(kErrAddressNotSupported);
  }
  net::IoResult res = net::ReadFull(r, std::span(b).subspan(have, total - have));
  if (res.err) return res.err;
  return Addr::FromBytes(std::span(b).first(total));
}

// Gives 0 for an unknown type as well as for an incomplete address, while bytes after a complete
// one are allowed. An IPv4 address needs 7 bytes, so 6 give 0 and 20 give 7.
size_t AddrLen(std::span<const uint8_t> b) {
  size_t need = AnnouncedLen(b);
  return need == 0 || b.size() < need ? 0 : need;
}

Addr SplitAddr(std::span<const uint8_t> b) {
  size_t n = AddrLen(b);
  return n ? Addr::FromBytes(b.first(n)) : Addr();
}

// Turns "host:port" into the wire form, with an empty Addr for text that does not fit it. A host
// that does not parse as an IP address is kept as a domain name and is not checked for valid
// characters here.
Addr ParseAddr(std::string_view text) {
  auto hp = net::SplitHostPort(text);
  if (!hp.ok()) return {};
  const auto& [host, port_text] = *hp;
  std::array<uint8_t, kMaxAddrLen> b;
  size_t n;
  if (auto ip = net::IP::Parse(host); ip.ok()) {
    net::IP a = ip->Unmap();
    if (a.Is4()) {
      b[0] = kAtypIPv4;
      auto v4 = a.As4();
      std::memcpy(&b[1], v4.data(), 4);
      n = 7;
    } else {
      b[0] = kAtypIPv6;
      auto v6 = a.As16();
      std::memcpy(&b[1], v6.data(), 16);
      n = 19;
    }
  } else {
    // The length is sent in one byte, so a longer name would be cut off by the cast below.
    if (host.size() > 255) return {};
    b[0] = kAtypDomainName;
    b[1] = static_cast<uint8_t>(host.size());
    std::memcpy(&b[2], host.data(), host.size());
    n = host.size() + 4;
  }
  unsigned port = 0;
  const char* first = port_text.data();
  const char* last = first + port_text.size();
  auto [ptr, ec] = std::from_chars(first, last, port);
  // The whole text has to be a number in range: "80x" stops before the end, and "65536" exceeds
  // 0xffff. Port 0 is accepted here.
  if (port_text.empty() || ec != std::errc() || ptr != last || port > 0xffff) return {};
  // High byte first: 443 becomes 0x01, 0xbb.
  b[n - 2] = static_cast<uint8_t>(port >> 8);
  b[n - 1] = static_cast<uint8_t>(port);
  return Addr::FromBytes(std::span(b).first(n));
}

namespace {

// Writes the IPv4 form for an IPv4 address, and for a mapped one only when unmap is set; the rest
// takes the 19-byte IPv6 form.
Addr FromIPPort(const net::IP& ip, uint16_t port, bool unmap) {
  std::array<uint8_t, 19> b{};
  size_t n;
  if (ip.Is4() || (unmap && ip.Is4In6())) {
    b[0] = kAtypIPv4;
    auto v4 = ip.As4();
    std::memcpy(&b[1], v4.data(), 4);
    n = 7;
  } else {
    b[0] = kAtypIPv6;
    if (ip.IsValid()) {
      auto v6 = ip.As16();
      std::memcpy(&b[1], v6.data(), 16);
    }  // an invalid address is all zero
    n = 19;
  }
  b[n - 2] = static_cast<uint8_t>(port >> 8);
  b[n - 1] = static_cast<uint8_t>(port);
  return Addr::FromBytes(std::span(b).first(n));
}

bool IsTCPOrUDP(const std::string& network) {
  return network == "tcp" || network == "tcp4" || network == "tcp6" || network == "udp" ||
         network == "udp4" || network == "udp6";
}

}  // namespace

// TCP and UDP addresses are converted from their numeric parts, with mapped IPv4 unmapped. Others
// go through their text form, so one that is not "host:port" gives an empty Addr, which callers
// have to check for.
Addr ParseAddrToSocksAddr(const net::Addr& a) {
  if (!a.IsValid()) return {};
  if (IsTCPOrUDP(a.Network()) && a.AddrPort().IsValid())
    return FromIPPort(a.AddrPort().Addr(), a.AddrPort().Port(), true);
  return ParseAddr(a.String());
}

// Keeps a mapped IPv4 address in the 19-byte form, unlike ParseAddrToSocksAddr.
Addr AddrFromStdAddrPort(const net::AddrPort& ap) {
  return FromIPPort(ap.Addr(), ap.Port(), false);
}

namespace {

bool Offers(std::span<const uint8_t> methods, uint8_t method) {
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

// Why nothing may dial a request destination: a name that readers would split differently, or
// port 0 for a connection. Empty when it may be dialled.
Error RefusedDestination(const Addr& addr, uint8_t command) {
  // The first byte is read without a length check, so addr must not be empty; the server passes an
  // address that ReadAddr has read in full.
  std::span<const uint8_t> b = addr.bytes();
  if (b[0] == kAtypDomainName) {
    // Trailing dots are dropped before the check, so "example.com." is judged as "example.com".
    // The address itself keeps them.
    std::string_view name(reinterpret_cast<const char*>(b.data() + 2), b[1]);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (Error e = net::CheckHostName(name)) return e;
  }
  // Only CONNECT needs a real port: a UDP ASSOCIATE client may send 0 while it does not know its
  // port yet.
  if (command == kCmdConnect && b[b.size() - 2] == 0 && b[b.size() - 1] == 0)
    return Error::New("invalid port 0");
  return Error();
}

}  // namespace

// Runs the server side up to and including the reply and fills the result as it goes. The user
// name is set before the password is verified, and the command and address before they are
// accepted, so their presence proves nothing: the caller must look at err.
ServerHandshakeResult ServerHandshake(
    net::Conn& rw, const auth::Authenticator* authenticator,
    const std::function<void(const ServerHandshakeResult&)>& before_reply) {
  ServerHandshakeResult out;
  std::array<uint8_t, kMaxAddrLen> buf;

  // Greeting: version (not examined) and the offered methods.
  if (auto r = net::ReadFull(rw, std::span(buf).first(2)); r.err) {
    out.err = r.err;
    return out;
  }
  size_t nmethods = buf[1];
  // The count is one byte, so at most 255 methods follow. With a count of 0 nothing is offered,
  // and the handshake ends at the method check below.
  if (auto r = net::ReadFull(rw, std::span(buf).first(nmethods)); r.err) {
    out.err = r.err;
    return out;
  }

  // The method is one the client offered: user name and password when an authenticator asks for
  // them, else no authentication. A client that offers only user name and password is served
  // even without an authenticator: every pair is accepted and the user name recorded. A client
  // that offers nothing usable is told so and closed.
  std::span<const uint8_t> offered = std::span(buf).first(nmethods);
  const bool user_pass = Offers(offered, kAuthUserPass);
  if (!authenticator && !Offers(offered, kAuthNone) && user_pass)
    authenticator = auth::AlwaysValid().get();
  // With an authenticator the client must have offered user name and password; without one it must
  // have offered no authentication. A client that offers only the latter is thus turned away when
  // an authenticator is set.
  if (authenticator ? !user_pass : !Offers(offered, kAuthNone)) {
    static constexpr uint8_t kNoAcceptable[] = {5, kAuthNoAcceptable};
    WriteAll(rw, kNoAcceptable);
    out.err = ErrNoAcceptableMethod;
    return out;
  }
  if (authenticator) {
    static constexpr uint8_t kAskUserPass[] = {5, kAuthUserPass};
    static constexpr uint8_t kAuthOK[] = {1, 0};
    static constexpr uint8_t kAuthFail[] = {1, 1};
    // The client sends its credentials only after it has learned the chosen method, so this write
    // must come before the next read.
    if (Error e = WriteAll(rw, kAskUserPass)) {
      out.err = e;
      return out;
    }
    if (auto r = net::ReadFull(rw, std::span(buf).first(2)); r.err) {
      out.err = r.err;
      return out;
    }
    // The sub-negotiation has its own version, 1; anything else is not this protocol.
    if (buf[0] != kUserPassVersion) {
      WriteAll(rw, kAuthFail);
      out.err = ErrVersion;
      return out;
    }
    size_t ulen = buf[1];
    // An empty user name is refused at once, before the password is read.
    if (ulen == 0) {
      WriteAll(rw, kAuthFail);
      out.err = ErrAuth;
      return out;
    }
    if (auto r = net::ReadFull(rw, std::span(buf).first(ulen)); r.err) {
      out.err = r.err;
      return out;
    }
    // Copied out now, because the password is read into the same buffer and overwrites the name.
    out.user.assign(reinterpret_cast<const char*>(buf.data()), ulen);
    auto plen = ReadByte(rw);
    if (!plen.ok()) {
      out.err = plen.error();
      return out;
    }
    if (*plen == 0) {
      WriteAll(rw, kAuthFail);
      out.err = ErrAuth;
      return out;
    }
    if (auto r = net::ReadFull(rw, std::span(buf).first(*plen)); r.err) {
      out.err = r.err;
      return out;
    }
    std::string_view password(reinterpret_cast<const char*>(buf.data()), *plen);
    if (!authenticator->Verify(out.user, password)) {
      WriteAll(rw, kAuthFail);
      out.err = ErrAuth;
      return out;
    }
    // The client waits for this status before it sends its request.
    if (Error e = WriteAll(rw, kAuthOK)) {
      out.err = e;
      return out;
    }
  } else {
    static constexpr uint8_t kNoAuth[] = {5, kAuthNone};
    if (Error e = WriteAll(rw, kNoAuth)) {
      out.err = e;
      return out;
    }
  }

  // Request: version (not examined), command, reserved (not examined), destination.
  if (auto r = net::ReadFull(rw, std::span(buf).first(3)); r.err) {
    out.err = r.err;
    return out;
  }
  // Saved before ReadAddr, which starts again at the front of buf and overwrites it.
  out.command = buf[1];
  ReadAddrResult dest = ReadAddr(rw, buf);
  if (dest.err) {
    out.err = dest.err;
    return out;
  }
  out.addr = Addr::FromBytes(dest.addr);
  // Other commands skip this check, as they end in the unsupported-command error below whatever
  // their destination.
  if (out.command == kCmdConnect || out.command == kCmdUDPAssociate) {
    if (Error why = RefusedDestination(out.addr, out.command)) {
      static constexpr uint8_t kGeneralFailure[] = {
          5, kErrGeneralFailure, 0, kAtypIPv4, 0, 0, 0, 0, 0, 0};
      WriteAll(rw, kGeneralFailure);
      // Wrapping the sentinel lets SocksErrorCode recover the reply code while the text also
      // carries the reason.
      out.err = Errorf("%w: %s", SocksError(kErrGeneralFailure), why);
      return out;
    }
  }

  switch (out.command) {
    case kCmdConnect:
    case kCmdUDPAssociate: {
      // The client is told to use the connection's own local address, also for UDP.
      Addr local = ParseAddrToSocksAddr(rw.LocalAddr());
      // A local address without an IP and port form cannot be put into the reply.
      if (local.empty()) {
        out.err = SocksError(kErrAddressNotSupported);
        return out;
      }
      // Version 5, status 0 for success and the reserved zero; the local address follows at offset
      // 3.
      std::array<uint8_t, 3 + kMaxAddrLen> reply{5, 0, 0};
      std::copy(local.bytes().begin(), local.bytes().end(), reply.begin() + 3);
      // Runs after the checks and before the client can see success, so what the callback sets up
      // is in place when the client starts to send. It also runs if the write that follows fails.
      if (before_reply) before_reply(out);
      out.err = WriteAll(rw, std::span(reply).first(3 + local.size()));
      return out;
    }
    // Nothing is written to the client in this case; only the caller learns of the error.
    default: out.err = SocksError(kErrCommandNotSupported); return out;
  }
}

// Runs the client side and returns the address that the server reports as bound. Errors leave the
// stream in the middle of the exchange, so the connection cannot be used for another attempt.
Result<Addr> ClientHandshake(net::Conn& rw, const Addr& addr, uint8_t command, const User* user) {
  // The length bytes cannot carry more; refuse before the server sees anything.
  if (user && (user->username.size() > 255 || user->password.size() > 255))
    return ErrCredentialsTooLong;

  std::array<uint8_t, 3 + kMaxAddrLen> buf;
  // Exactly one method is offered, chosen by whether credentials were given.
  const uint8_t greeting[] = {5, 1, user ? kAuthUserPass : kAuthNone};
  if (Error e = WriteAll(rw, greeting)) return e;
  if (auto r = net::ReadFull(rw, std::span(buf).first(2)); r.err) return r.err;
  if (buf[0] != 5) return ErrVersion;

  if (buf[1] == kAuthUserPass) {
    // The server picked a method that was not offered, and there are no credentials to send.
    if (!user) return ErrAuth;
    std::vector<uint8_t> req;
    // Three bytes besides the texts: the sub-negotiation version and the two lengths. User "u"
    // with password "pw" gives 1, 1, 'u', 2, 'p', 'w', which is 3 + 1 + 2 = 6 bytes.
    req.reserve(3 + user->username.size() + user->password.size());
    req.push_back(1);
    req.push_back(static_cast<uint8_t>(user->username.size()));
    req.insert(req.end(), user->username.begin(), user->username.end());
    req.push_back(static_cast<uint8_t>(user->password.size()));
    req.insert(req.end(), user->password.begin(), user->password.end());
    if (Error e = WriteAll(rw, req)) return e;
    if (auto r = net::ReadFull(rw, std::span(buf).first(2)); r.err) return r.err;
    // Only the status byte counts; the version byte before it is not examined.
    if (buf[1] != 0) return ErrRejected;
  } else if (buf[1] != kAuthNone) {
    // Also reached when the server answers that no offered method is acceptable.
    return ErrNeedAuth;
  }

  buf[0] = 5;
  buf[1] = command;
  buf[2] = 0;
  std::copy(addr.bytes().begin(), addr.bytes().end(), buf.begin() + 3);
  if (Error e = WriteAll(rw, std::span(buf).first(3 + addr.size()))) return e;

  // Version, reply status and reserved byte are not examined: the bound address is read and
  // given whatever the status says.
  if (auto r = net::ReadFull(rw, std::span(buf).first(3)); r.err) return r.err;
  // Reading the bound address in full leaves the stream exactly at the first byte of relayed data.
  ReadAddrResult bound = ReadAddr(rw, buf);
  if (bound.err) return bound.err;
  return Addr::FromBytes(bound.addr);
}

// Splits a datagram into destination and payload. The payload is a view into packet, so the caller
// must keep those bytes alive; the address is a copy.
UDPPacket DecodeUDPPacket(std::span<const uint8_t> packet) {
  UDPPacket out;
  // Three header bytes, the address type and one more byte, enough to read a name's length. Longer
  // packets that are still cut short are caught by AddrLen.
  if (packet.size() < 5) {
    out.err = ErrShortPacket;
    return out;
  }
  if (packet[0] != 0 || packet[1] != 0) {
    out.err = ErrReservedNotZero;
    return out;
  }
  // Fragments are not reassembled, so a packet with a non-zero fragment number is refused.
  if (packet[2] != 0) {
    out.err = ErrFragmented;
    return out;
  }
  size_t n = AddrLen(packet.subspan(3));
  if (n == 0) {
    out.err = ErrUDPHeader;
    return out;
  }
  out.addr = Addr::FromBytes(packet.subspan(3, n));
  // After an IPv4 destination the payload starts at 3 + 7 = 10. It may be empty.
  out.payload = packet.subspan(3 + n);
  return out;
}

// The inverse of DecodeUDPPacket: two reserved zeros, fragment number 0, address, payload. The
// result owns its bytes, and an empty address is refused because the receiver could not tell where
// the payload starts.
Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload) {
  if (addr.empty()) return ErrAddressInvalid;
  std::vector<uint8_t> out;
  out.reserve(3 + addr.size() + payload.size());
  out.insert(out.end(), {0, 0, 0});
  out.insert(out.end(), addr.bytes().begin(), addr.bytes().end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace torvane::transport::socks5
