/*
 * Speaks the client side of a proxy protocol over a carrier connection. A stream's first write
 * builds one buffer from the request header and payload, and its first read consumes the response
 * header; two atomic flags record these steps, after which bytes go straight to the carrier.
 * Packet sessions put a two-byte length before each payload and keep a length already read when
 * the caller's buffer is too small. Addresses are checked when a stream is made and again when the
 * header is built.
 */
#include "core/transport/vless/vless.h"

#include <algorithm>
#include <mutex>

#include "core/common/net/addr.h"
#include "core/common/net/copy.h"
#include "core/common/net/readfull.h"
#include "core/transport/vless/vision/vision.h"

namespace torvane::transport::vless {

const Error ErrResponseVersion = Error::Sentinel("unexpected response version");
const Error ErrShortBuffer = Error::Sentinel("short buffer");
const Error ErrAddonsTooLong = Error::Sentinel("vless: addons longer than 255 bytes");
const Error ErrBadAddress = Error::Sentinel("vless: invalid destination address");
const Error ErrPacketTooLong = Error::Sentinel("vless: packet longer than 65535 bytes");

namespace {

// Emits seven bits per byte, lowest group first, with the top bit set on every byte but the last.
// For example, 300 becomes 0xAC 0x02.
void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// A varint at data[pos], advancing pos; nullopt when truncated or longer than ten bytes.
std::optional<uint64_t> GetVarint(std::span<const uint8_t> data, size_t& pos) {
  uint64_t v = 0;
  // Shifts run from 0 to 63, which gives the ten-byte limit; in the tenth byte, bits that would
  // land above bit 63 drop out.
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos >= data.size()) return std::nullopt;
    const uint8_t b = data[pos++];
    v |= uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) return v;
  }
  return std::nullopt;
}

void PutBytesField(std::vector<uint8_t>& out, uint8_t number, std::string_view value) {
  if (value.empty()) return;
  // The key holds the field number above a three-bit wire type, 2 for length-delimited data, so
  // fields 1 and 2 get 0x0A and 0x12. One byte is enough only for numbers up to 15.
  out.push_back(static_cast<uint8_t>(number << 3 | 2));
  PutVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

Result<std::vector<uint8_t>> EncodeAddons(const Addons& addons) {
  std::vector<uint8_t> out;
  PutBytesField(out, 1, addons.Flow);
  PutBytesField(out, 2, addons.Seed);
  // The limit applies to the encoded size, keys and lengths included. The 16-character Vision flow
  // with no seed takes 18 bytes.
  if (out.size() > 255) return ErrAddonsTooLong;
  return out;
}

Result<Addons> DecodeAddons(std::span<const uint8_t> data) {
  static const Error bad = Error::Sentinel("vless: malformed addons");
  Addons a;
  size_t pos = 0;
  // Each pass consumes at least the key byte, so the loop ends, and pos never passes data.size(),
  // so the subtractions below cannot wrap. When a field is repeated, the last value wins.
  while (pos < data.size()) {
    auto key = GetVarint(data, pos);
    if (!key) return bad;
    const uint64_t number = *key >> 3;
    switch (*key & 7) {
      case 0:
        if (!GetVarint(data, pos)) return bad;
        break;
      case 1:
        if (data.size() - pos < 8) return bad;
        pos += 8;
        break;
      case 5:
        if (data.size() - pos < 4) return bad;
        pos += 4;
        break;
      case 2: {
        auto len = GetVarint(data, pos);
        // Comparing with the bytes left, rather than adding the length to pos, keeps a huge length
        // from overflowing.
        if (!len || *len > data.size() - pos) return bad;
        std::string value(reinterpret_cast<const char*>(data.data() + pos), *len);
        pos += *len;
        if (number == 1) a.Flow = std::move(value);
        if (number == 2) a.Seed = std::move(value);
        break;
      }
      default: return bad;
    }
  }
  return a;
}

Result<DstAddr> DstAddr::FromHost(std::string_view host, uint16_t port, bool udp) {
  DstAddr d;
  d.UDP = udp;
  d.Port = port;
  auto ip = net::IP::Parse(host);
  // An IPv4 address mapped into IPv6 is also sent in the four-byte form.
  if (ip.ok() && (ip->Is4() || ip->Is4In6())) {
    d.AddrType = kAtypIPv4;
    auto b = ip->As4();
    d.Addr.assign(b.begin(), b.end());
  } else if (ip.ok()) {
    d.AddrType = kAtypIPv6;
    auto b = ip->Bytes();
    d.Addr.assign(b.begin(), b.end());
  } else {
    // The length must fit the single byte stored in front of the name: "example.com" gives 11
    // followed by 11 bytes.
    if (host.size() > 255) return ErrBadAddress;
    d.AddrType = kAtypDomain;
    d.Addr.push_back(static_cast<uint8_t>(host.size()));
    d.Addr.insert(d.Addr.end(), host.begin(), host.end());
  }
  return d;
}

bool WellFormed(const DstAddr& dst) {
  // A multiplexed request writes no address, so its address fields are not examined.
  if (dst.Mux) return true;
  switch (dst.AddrType) {
    case kAtypIPv4: return dst.Addr.size() == 4;
    case kAtypIPv6: return dst.Addr.size() == 16;
    case kAtypDomain: return !dst.Addr.empty() && dst.Addr[0] == dst.Addr.size() - 1;
    default: return false;
  }
}

namespace {

// The header and payload into one pooled buffer.
Result<pool::Buffer> BuildRequest(std::span<const uint8_t, 16> uuid,
                                  const std::optional<Addons>& addons, const DstAddr& dst,
                                  std::span<const uint8_t> payload) {
  if (!WellFormed(dst)) return ErrBadAddress;
  std::vector<uint8_t> encoded;
  if (addons) {
    auto e = EncodeAddons(*addons);
    if (!e.ok()) return e.error();
    encoded = std::move(*e);
  }
  // Mux takes precedence over UDP when both are set.
  const uint8_t command = dst.Mux ? kCommandMux : dst.UDP ? kCommandUDP : kCommandTCP;
  // The 19 fixed bytes are version, UUID, addons length and command; the 3 are port and address
  // type. An IPv4 request without addons thus has a 26-byte header. This sum must match the writes
  // below exactly, since they do no bounds checks.
  const size_t head = 19 + encoded.size() + (dst.Mux ? 0 : 3 + dst.Addr.size());
  pool::Buffer buf = pool::Get(static_cast<int64_t>(head + payload.size()));
  uint8_t* p = buf.data();
  *p++ = kVersion;
  p = std::copy(uuid.begin(), uuid.end(), p);
  *p++ = static_cast<uint8_t>(encoded.size());
  p = std::copy(encoded.begin(), encoded.end(), p);
  *p++ = command;
  if (!dst.Mux) {
    *p++ = static_cast<uint8_t>(dst.Port >> 8);
    *p++ = static_cast<uint8_t>(dst.Port);
    *p++ = dst.AddrType;
    p = std::copy(dst.Addr.begin(), dst.Addr.end(), p);
  }
  std::copy(payload.begin(), payload.end(), p);
  return buf;
}

}  // namespace

Result<std::vector<uint8_t>> EncodeRequest(std::span<const uint8_t, 16> uuid,
                                           const std::optional<Addons>& addons, const DstAddr& dst,
                                           std::span<const uint8_t> payload) {
  auto b = BuildRequest(uuid, addons, dst, payload);
  if (!b.ok()) return b.error();
  return std::vector<uint8_t>(b->begin(), b->end());
}

Error ReadResponse(net::Conn& r) {
  uint8_t head[2];
  if (auto h = net::ReadFull(r, head); h.err) return h.err;
  if (head[0] != kVersion) return ErrResponseVersion;
  // Sized for the largest value of the one-byte length, so the span below always fits.
  uint8_t skip[255];
  if (auto s = net::ReadFull(r, std::span(skip, head[1])); s.err) return s.err;
  return Error();
}

net::IoResult Conn::Read(std::span<uint8_t> p) {
  if (!received_.load()) {
    if (Error e = ReadResponse(*carrier_)) return {0, e};
    // Set only once the whole header is consumed, because ReaderReplaceable reports this flag and
    // a reader that bypassed this layer earlier would take header bytes for payload.
    received_.store(true);
  }
  return carrier_->Read(p);
}

net::IoResult Conn::Write(std::span<const uint8_t> p) {
  if (sent_.load()) return carrier_->Write(p);
  auto req = BuildRequest(uuid_, addons_, dst_, p);
  if (!req.ok()) return {0, req.error()};
  auto r = carrier_->Write(req->span());
  if (r.err) return {0, r.err};
  sent_.store(true);
  // Counts payload only: 10 bytes behind a 26-byte header put 36 on the carrier and return 10.
  return {p.size(), Error()};
}

Error Conn::CloseWrite() {
  // With nothing sent yet, an empty write still goes through BuildRequest and sends the bare
  // header. If that fails, the carrier's write side is not closed.
  if (!sent_.load())
    if (auto r = Write({}); r.err) return r.err;
  return net::CloseWrite(carrier_);
}

// Call with read_mu_ held. Taking the kept length clears it, so a caller that does not read the
// payload must store it again.
Result<size_t> PacketConn::NextLength() {
  if (pending_) {
    const size_t n = *pending_;
    pending_.reset();
    return n;
  }
  uint8_t b[2];
  if (auto r = net::ReadFull(*stream_, b); r.err) return r.err;
  return size_t{b[0]} << 8 | b[1];
}

net::IoResult PacketConn::ReadFrom(std::span<uint8_t> p, net::Addr& from) {
  std::lock_guard lock(read_mu_);
  auto n = NextLength();
  if (!n.ok()) return {0, n.error()};
  // With a 1500-byte packet and a 512-byte buffer, 1500 is kept and no payload is consumed; the
  // next call skips the prefix read and starts at the payload.
  if (*n > p.size()) {
    // The packet stays whole in the stream; its length is kept for the next call.
    pending_ = *n;
    return {0, ErrShortBuffer};
  }
  auto r = net::ReadFull(*stream_, p.first(*n));
  from = remote_;
  return {r.n, r.err};
}

Result<Packet> PacketConn::WaitReadFrom() {
  std::lock_guard lock(read_mu_);
  auto n = NextLength();
  if (!n.ok()) return n.error();
  Packet packet;
  packet.from = remote_;
  // A zero-length packet is a valid result, returned with empty data and without asking the pool
  // for a buffer.
  if (*n == 0) return packet;
  packet.data = pool::Get(static_cast<int64_t>(*n));
  if (auto r = net::ReadFull(*stream_, packet.data.span()); r.err) return r.err;
  return packet;
}

net::IoResult PacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr&) {
  if (p.size() > 0xFFFF) return {0, ErrPacketTooLong};
  pool::Buffer buf = pool::Get(static_cast<int64_t>(2 + p.size()));
  buf[0] = static_cast<uint8_t>(p.size() >> 8);
  buf[1] = static_cast<uint8_t>(p.size());
  std::copy(p.begin(), p.end(), buf.data() + 2);
  auto r = stream_->Write(buf.span());
  // Takes the two prefix bytes off a partial count: 10 bytes written means 8 of payload, and 2 or
  // fewer means none.
  if (r.err) return {r.n > 2 ? r.n - 2 : 0, r.err};
  return {p.size(), Error()};
}

Result<net::ConnPtr> Client::StreamConn(const net::ConnPtr& carrier, const DstAddr& dst) const {
  // Refuses a bad address here, before a stream exists, instead of at its first write.
  if (!WellFormed(dst)) return ErrBadAddress;
  auto conn = std::make_shared<Conn>(carrier, uuid_, addons_, dst);
  if (!addons_ || addons_->Flow != kFlowVision) return net::ConnPtr(conn);
  // The flow looks for the outer TLS layer beneath the codec, in the carrier.
  auto flow = vision::NewConn(conn, carrier, uuid_);
  if (!flow.ok()) return flow.error();
  return net::ConnPtr(*flow);
}

}  // namespace torvane::transport::vless
