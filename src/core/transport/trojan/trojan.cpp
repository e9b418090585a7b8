/*
 * Builds and parses the Trojan request header and its UDP packets on top of a stream. Writers
 * assemble a header or packet in one buffer and hand it over in a single write. Readers come in
 * two forms: one fills a caller's buffer and reports what is left of the packet, the other returns
 * a whole packet in a pooled buffer. The packet connection uses the first form and keeps the
 * leftover count and source address between calls, under its read lock.
 */
#include "core/transport/trojan/trojan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "core/common/net/readfull.h"

namespace torvane::transport::trojan {

const Error ErrReadAddr = Error::Sentinel("read addr error");
const Error ErrParseAddr = Error::Sentinel("parse addr error");
const Error ErrReadLength = Error::Sentinel("read length error");
const Error ErrPacketInvalid = Error::Sentinel("packet invalid");
const Error ErrReadCRLF = Error::Sentinel("read crlf error");
const Error ErrReadPacket = Error::Sentinel("read packet error");
const Error ErrBadAddress = Error::Sentinel("trojan: invalid destination address");

namespace {

constexpr uint8_t kCRLF[2] = {'\r', '\n'};

// Whether addr holds exactly one well-formed SOCKS address.
bool WellFormed(const socks5::Addr& addr) {
  // The length computed from the encoding must equal the stored size, so truncated addresses and
  // trailing bytes are both refused.
  return !addr.empty() && socks5::AddrLen(addr.bytes()) == addr.size();
}

// The UDP address of a packet's SOCKS address: IPv4 and IPv6 only.
net::Addr PacketAddr(std::span<const uint8_t> addr) {
  // The type byte is tested before conversion; a domain name yields an invalid address, which the
  // readers report as ErrParseAddr.
  if (addr.empty() || (addr[0] != socks5::kAtypIPv4 && addr[0] != socks5::kAtypIPv6)) return {};
  return socks5::Addr::FromBytes(addr).UDPAddr();
}

// Reads the length and the CR LF of a packet whose address was read.
Result<size_t> ReadLength(net::Conn& r, const Error& length_err, const Error& crlf_err) {
  uint8_t b[2];
  if (net::ReadFull(r, b).err) return length_err;
  const size_t n = size_t{b[0]} << 8 | b[1];
  // The limit is checked before CR LF is read, so an oversized length leaves those two bytes in
  // the stream. The bytes 0x20 0x00 give 8192, the largest length accepted.
  if (n > kMaxPacketLength) return ErrPacketInvalid;
  uint8_t crlf[2];
  if (net::ReadFull(r, crlf).err) return crlf_err;
  return n;
}

}  // namespace

std::string Key(std::string_view password) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(kKeyLength);
  // Each byte gives two digits, high half first, so 0xd6 becomes "d6" and the 28 bytes of SHA-224
  // become 56 characters.
  for (unsigned int i = 0; i < len; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 0xF]);
  }
  return key;
}

Error WriteHeader(net::Conn& w, std::string_view key, uint8_t command, const socks5::Addr& addr) {
  if (!WellFormed(addr)) return ErrBadAddress;
  // Key, CR LF, command, address, CR LF: with a 56-character key and a 7-byte IPv4 address this is
  // 56 + 2 + 1 + 7 + 2 = 68 bytes.
  pool::Buffer buf = pool::Get(static_cast<int64_t>(key.size() + 2 + 1 + addr.size() + 2));
  uint8_t* p = buf.data();
  p = std::copy(key.begin(), key.end(), p);
  p = std::copy(std::begin(kCRLF), std::end(kCRLF), p);
  *p++ = command;
  p = std::copy(addr.bytes().begin(), addr.bytes().end(), p);
  std::copy(std::begin(kCRLF), std::end(kCRLF), p);
  auto r = w.Write(buf.span());
  return r.err;
}

// Neither splits the payload nor checks the address, unlike WritePacket. Only the low 16 bits of
// the size are written, so the caller has to keep to the length limit.
void AppendPacket(std::vector<uint8_t>& out, const socks5::Addr& addr,
                  std::span<const uint8_t> payload) {
  out.insert(out.end(), addr.bytes().begin(), addr.bytes().end());
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), std::begin(kCRLF), std::end(kCRLF));
  out.insert(out.end(), payload.begin(), payload.end());
}

net::IoResult WritePacket(net::Conn& w, const socks5::Addr& addr,
                          std::span<const uint8_t> payload) {
  if (!WellFormed(addr)) return {0, ErrBadAddress};
  // Sized for the largest piece and reused for each one; the 4 covers the length and CR LF.
  pool::Buffer buf =
      pool::Get(static_cast<int64_t>(addr.size() + 4 + std::min(payload.size(), kMaxPacketLength)));
  size_t sent = 0;
  // The body runs before the test, so an empty payload still goes out as one packet of length 0.
  do {
    // A payload of 20000 bytes is cut into 8192, 8192 and 3616.
    auto piece = payload.subspan(sent, std::min(payload.size() - sent, kMaxPacketLength));
    uint8_t* p = std::copy(addr.bytes().begin(), addr.bytes().end(), buf.data());
    *p++ = static_cast<uint8_t>(piece.size() >> 8);
    *p++ = static_cast<uint8_t>(piece.size());
    p = std::copy(std::begin(kCRLF), std::end(kCRLF), p);
    p = std::copy(piece.begin(), piece.end(), p);
    auto r = w.Write({buf.data(), static_cast<size_t>(p - buf.data())});
    // sent counts payload of earlier packets only; the failed piece is left out.
    if (r.err) return {sent, r.err};
    sent += piece.size();
  } while (sent < payload.size());
  return {payload.size(), Error()};
}

namespace {

// A packet's address into addr_room (at least socks5::kMaxAddrLen bytes), then as much of its
// payload as buf holds.
ReadPacketResult ReadPacketInto(net::Conn& r, std::span<uint8_t> addr_room,
                                std::span<uint8_t> buf) {
  ReadPacketResult out;
  auto addr = socks5::ReadAddr(r, addr_room);
  if (addr.err) {
    out.err = ErrReadAddr;
    return out;
  }
  // Converted before the payload is read: ReadPacket passes the same buffer for address and
  // payload, so the read below may overwrite the address bytes.
  out.from = PacketAddr(addr.addr);
  if (!out.from.IsValid()) {
    out.err = ErrParseAddr;
    return out;
  }
  auto length = ReadLength(r, ErrReadLength, ErrReadCRLF);
  if (!length.ok()) {
    out.err = length.error();
    return out;
  }
  const size_t want = std::min(*length, buf.size());
  if (net::ReadFull(r, buf.first(want)).err) {
    out.err = ErrReadPacket;
    return out;
  }
  // A 3000-byte packet read into 1000 bytes gives n = 1000 and remain = 2000, and the caller must
  // take those 2000 bytes before the next address.
  out.n = want;
  out.remain = *length - want;
  return out;
}

}  // namespace

ReadPacketResult ReadPacket(net::Conn& r, std::span<uint8_t> buf) {
  return ReadPacketInto(r, buf, buf);
}

Result<Packet> WaitReadPacket(net::Conn& r) {
  auto addr = socks5::ReadAddr0(r);
  if (!addr.ok()) return addr.error();
  Packet packet;
  packet.from = PacketAddr(addr->bytes());
  if (!packet.from.IsValid()) return ErrParseAddr;
  // Length and CR LF are fetched together, and read errors are passed on as they are instead of
  // being mapped to the packet errors.
  uint8_t head[4];
  if (auto h = net::ReadFull(r, head); h.err) return h.err;
  const size_t n = size_t{head[0]} << 8 | head[1];
  if (n > kMaxPacketLength) return ErrPacketInvalid;
  if (n == 0) return packet;
  packet.data = pool::Get(static_cast<int64_t>(pool::kPacketSize));
  if (auto p = net::ReadFull(r, packet.data.span().first(n)); p.err) return p.err;
  // The buffer is taken at a fixed size, so it is cut down to the payload actually read.
  packet.data.resize(n);
  return packet;
}

net::IoResult PacketConn::ReadFrom(std::span<uint8_t> p, net::Addr& from) {
  std::lock_guard lock(read_mu_);
  if (remain_ > 0) {
    // Capped at the leftover so that the read cannot run into the next packet's address.
    auto r = stream_->Read(p.first(std::min(remain_, p.size())));
    // Bytes that arrive together with an error are delivered as a success; the error is returned
    // only when there are none.
    if (r.err && r.n == 0) return {0, r.err};
    remain_ -= r.n;
    from = raddr_;
    if (remain_ == 0) raddr_ = {};
    return {r.n, Error()};
  }
  // The address goes into a room of its own, so that a buffer shorter than the longest
  // address still takes payload.
  std::array<uint8_t, socks5::kMaxAddrLen> addr;
  auto r = ReadPacketInto(*stream_, addr, p);
  if (r.err) return {0, r.err};
  if (r.remain > 0) {
    // Kept for the following calls, which return the rest of this packet with the same source.
    remain_ = r.remain;
    raddr_ = r.from;
  }
  from = r.from;
  return {r.n, Error()};
}

net::IoResult PacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& to) {
  socks5::Addr addr = socks5::ParseAddrToSocksAddr(to);
  if (addr.empty()) return {0, ErrBadAddress};
  return WritePacket(*stream_, addr, p);
}

Result<Packet> PacketConn::WaitReadFrom() {
  std::lock_guard lock(read_mu_);
  // Starts at a packet's address and does not consult remain_, which is why a packet partly taken
  // by ReadFrom must not precede it.
  return WaitReadPacket(*stream_);
}

}  // namespace torvane::transport::trojan
