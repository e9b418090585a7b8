/*
 * Turns datagrams and echo messages into frames on a byte stream and back. Writers build the whole
 * frame in memory and then send it through WriteAll; readers fetch a fixed-size header or frame
 * with ReadFull and pick fields out by offset. For datagrams, the side chosen at construction
 * decides which layout is written, and the other layout is the one read. The encoders and the
 * offsets in the readers describe the same bytes, so they have to change together.
 */
#include "core/transport/trusttunnel/frames.h"

#include <cstring>
#include <vector>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/constant/version.h"
#include "core/transport/trusttunnel/protocol.h"

namespace torvane::transport::trusttunnel {

const Error ErrOnlySupportIP = Error::Sentinel("only support IP");

namespace {

// High byte first; the second cast keeps the low 8 bits, so 0x1234 goes out as 0x12, 0x34.
void Put16(std::string& out, uint16_t v) {
  out += char(v >> 8);
  out += char(v);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, uint16_t(v >> 16));
  Put16(out, uint16_t(v));
}
void PutIP(std::string& out, const net::IP& ip) {
  auto b = BuildPaddingIP(ip);
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The upper half is widened before the shift: a uint16_t would be promoted to int, and 0x8000 <<
// 16 does not fit in one.
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }
net::IP GetIP(const uint8_t* p) { return Parse16BytesIP(std::span<const uint8_t, 16>(p, 16)); }

// A short count without an error becomes ShortWrite, since a partly sent frame leaves the peer
// reading out of step.
Error WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  net::IoResult r = c.Write(b);
  if (!r.err && r.n != b.size()) return errors::ShortWrite;
  return r.err;
}

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<std::string> EncodeClientDatagram(const net::Addr& destination,
                                         std::span<const uint8_t> payload) {
  const net::AddrPort& ap = destination.AddrPort();
  if (!ap.IsValid()) return ErrOnlySupportIP;
  // The name's length travels in one byte, so the name is cut to 255.
  const std::string_view name = constant::CoreName.substr(0, 255);
  std::string out;
  out.reserve(kClientHeaderFixed + name.size() + payload.size());
  // The length leaves out its own 4 bytes: 37 is 18 + 16 + 2 + 1, the rest of the fixed header. A
  // 100-byte payload with a 5-byte name gives 142.
  Put32(out, uint32_t(payload.size() + name.size() + 37));
  out.append(18, '\0');
  PutIP(out, ap.Addr());
  Put16(out, ap.Port());
  out += char(name.size());
  out += name;
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

Result<std::string> EncodeServerDatagram(const net::Addr& source,
                                         std::span<const uint8_t> payload) {
  const net::AddrPort& ap = source.AddrPort();
  if (!ap.IsValid()) return ErrOnlySupportIP;
  std::string out;
  out.reserve(kServerHeaderSize + payload.size());
  // 36 is 16 + 2 + 18, the header after the length field, so a 100-byte payload gives 136 in a
  // 140-byte frame.
  Put32(out, uint32_t(payload.size() + 36));
  PutIP(out, ap.Addr());
  Put16(out, ap.Port());
  out.append(18, '\0');
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

net::IoResult DatagramConn::WriteTo(std::span<const uint8_t> p, const net::Addr& to) {
  // Encoding happens before the lock, so a bad address fails with nothing written and other
  // writers are not held up by the copy.
  auto frame = side_ == Side::Client ? EncodeClientDatagram(to, p) : EncodeServerDatagram(to, p);
  if (!frame.ok()) return {0, frame.error()};
  std::lock_guard lk(write_mu_);
  if (Error e = WriteAll(*stream_, AsBytes(*frame))) return {0, e};
  // Reports the payload's size, not the frame's, as a packet connection's caller expects.
  return {p.size(), Error()};
}

net::IoResult DatagramConn::ReadPayload(std::span<uint8_t> p, uint64_t n) {
  if (n <= p.size()) return net::ReadFull(*stream_, p.first(size_t(n)));
  // The payload does not fit: read past it, so that the next frame is read in step, then
  // report the short buffer.
  std::vector<uint8_t> sink(std::min<uint64_t>(n, 16384));
  // Skips in pieces of at most 16384 bytes: 40000 goes as 16384, 16384 and 7232. A stream error on
  // the way replaces the short-buffer error.
  while (n > 0) {
    size_t want = size_t(std::min<uint64_t>(n, sink.size()));
    net::IoResult r = net::ReadFull(*stream_, std::span(sink.data(), want));
    if (r.err) return {0, r.err};
    n -= want;
  }
  return {0, errors::ShortBuffer};
}

net::IoResult DatagramConn::ReadFrom(std::span<uint8_t> p, net::Addr& from) {
  std::lock_guard lk(read_mu_);
  if (side_ == Side::Client) {
    uint8_t h[kServerHeaderSize];
    if (net::IoResult r = net::ReadFull(*stream_, h); r.err) return {0, r.err};
    const uint32_t length = Get32(h);
    // Checked before the subtraction, which is unsigned: 35 - 36 would wrap to 4294967295.
    if (length < 36) return {0, Errorf("invalid udp length: %d", length)};
    net::IoResult r = ReadPayload(p, length - 36);
    if (r.err) return {0, r.err};
    // The IP follows the 4 length bytes and the port follows at 4 + 16 = 20. The caller's address
    // is left untouched when the read fails.
    from = net::Addr::UDP({GetIP(h + 4), Get16(h + 20)});
    return r;
  }
  uint8_t h[kClientHeaderFixed];
  if (net::IoResult r = net::ReadFull(*stream_, h); r.err) return {0, r.err};
  const uint32_t length = Get32(h);
  const size_t name_len = h[40];
  // A one-byte length cannot exceed 255, so the name fits. It is read just to reach the payload,
  // then dropped.
  uint8_t name[255];
  if (net::IoResult r = net::ReadFull(*stream_, std::span(name, name_len)); r.err)
    return {0, r.err};
  // Compared in 64 bits before subtracting. With length 142 and a 5-byte name, 100 payload bytes
  // remain.
  if (uint64_t(length) < name_len + 37) return {0, Errorf("invalid udp length: %d", length)};
  net::IoResult r = ReadPayload(p, uint64_t(length) - name_len - 37);
  if (r.err) return {0, r.err};
  // The destination sits after the length and the 18 source bytes, at 4 + 18 = 22, and its port at
  // 22 + 16 = 38.
  from = net::Addr::UDP({GetIP(h + 22), Get16(h + 38)});
  return r;
}

std::array<uint8_t, kPingRequestSize> EncodePingRequest(const PingRequest& r) {
  std::string s;
  Put16(s, r.id);
  PutIP(s, r.destination);
  Put16(s, r.seq);
  s += char(r.ttl);
  Put16(s, r.data_size);
  std::array<uint8_t, kPingRequestSize> out;
  // The copy needs exactly 23 bytes in the string: 2 + 16 + 2 + 1 + 2. A changed field means
  // changing the size constant and the decoder's offsets too.
  std::memcpy(out.data(), s.data(), out.size());
  return out;
}

PingRequest DecodePingRequest(std::span<const uint8_t, kPingRequestSize> b) {
  return {Get16(&b[0]), GetIP(&b[2]), Get16(&b[18]), b[20], Get16(&b[21])};
}

std::array<uint8_t, kPingReplySize> EncodePingReply(const PingReply& r) {
  std::string s;
  Put16(s, r.id);
  PutIP(s, r.source);
  s += char(r.type);
  s += char(r.code);
  Put16(s, r.seq);
  std::array<uint8_t, kPingReplySize> out;
  // Here the fields add up to 2 + 16 + 1 + 1 + 2 = 22; unlike in a request, the sequence number
  // comes last.
  std::memcpy(out.data(), s.data(), out.size());
  return out;
}

PingReply DecodePingReply(std::span<const uint8_t, kPingReplySize> b) {
  return {Get16(&b[0]), GetIP(&b[2]), b[18], b[19], Get16(&b[20])};
}

Error IcmpConn::WritePing(const PingRequest& r) {
  // Refused before the lock and the write, so an invalid address puts nothing on the stream.
  if (!r.destination.IsValid()) return ErrOnlySupportIP;
  auto f = EncodePingRequest(r);
  std::lock_guard lk(write_mu_);
  return WriteAll(*stream_, f);
}

Error IcmpConn::WritePingResponse(const PingReply& r) {
  if (!r.source.IsValid()) return ErrOnlySupportIP;
  auto f = EncodePingReply(r);
  std::lock_guard lk(write_mu_);
  return WriteAll(*stream_, f);
}

// Echo frames carry no length or marker, so a read has to start on a frame boundary; an error
// partway yields no reply.
Result<PingReply> IcmpConn::ReadPing() {
  std::array<uint8_t, kPingReplySize> b;
  std::lock_guard lk(read_mu_);
  if (net::IoResult r = net::ReadFull(*stream_, b); r.err) return r.err;
  return DecodePingReply(b);
}

Result<PingRequest> IcmpConn::ReadPingRequest() {
  std::array<uint8_t, kPingRequestSize> b;
  std::lock_guard lk(read_mu_);
  if (net::IoResult r = net::ReadFull(*stream_, b); r.err) return r.err;
  return DecodePingRequest(b);
}

}  // namespace torvane::transport::trusttunnel
