/*
 * Encodes and decodes the stream and datagram messages declared in the header. Stream messages are
 * built from varint-prefixed strings: the encoders append them to a byte vector, and the readers
 * pull them from a connection without taking a byte beyond the message, so the payload that
 * follows stays unread. UDP messages are encoded, cut to a datagram size and parsed as whole
 * buffers. Defragger then joins parsed fragments, keeping the state of one unfinished packet
 * between calls.
 */
#include "core/transport/hysteria2/protocol.h"

#include <openssl/rand.h>

#include "core/common/net/readfull.h"
#include "core/transport/quic/wire.h"

namespace torvane::transport::hysteria2 {

namespace wire = transport::quic;

namespace {

uint32_t RandomU32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// The top two bits of the first byte give the total length as a power of two, and the other six
// begin the value. The bytes 0x44 0x01 give a length of 2, then 4 << 8 | 1 = 0x401.
Result<uint64_t> ReadVarint(net::Conn& conn) {
  uint8_t b[8];
  if (auto r = net::ReadFull(conn, std::span(b, 1)); r.err) return r.err;
  const size_t len = size_t{1} << (b[0] >> 6);
  if (len > 1) {
    if (auto r = net::ReadFull(conn, std::span(b + 1, len - 1)); r.err) return r.err;
  }
  uint64_t v = b[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = v << 8 | b[i];
  return v;
}

// A varint length (at most limit) and that many bytes.
Result<std::string> ReadPrefixed(net::Conn& conn, uint64_t limit, std::string_view what) {
  auto n = ReadVarint(conn);
  if (!n.ok()) return n.error();
  // The bound is checked before the string is allocated, so a peer's length cannot make it reserve
  // more than limit bytes.
  if (*n > limit) return Errorf("hysteria2: %s length %d exceeds %d", what, *n, limit);
  std::string out(static_cast<size_t>(*n), '\0');
  if (!out.empty()) {
    auto r = net::ReadFull(conn, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
    if (r.err) return r.err;
  }
  return out;
}

void AppendPrefixed(Bytes& b, std::string_view s) {
  wire::AppendVarint(b, s.size());
  b.insert(b.end(), s.begin(), s.end());
}

}  // namespace

uint64_t ParseRate(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    // Leaves room for any next digit: v is at most 1844674407370955160 here, so v * 10 + 9 still
    // fits in 64 bits. Longer numbers read as 0 instead of wrapping.
    if (v > (UINT64_MAX - 9) / 10) return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string RandomPadding(size_t min, size_t max) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // With 64 and 512 the length is 64 plus 0 to 447, so 511 is the longest. The test against min
  // also avoids a modulo by zero when the bounds are equal.
  const size_t n = max > min ? min + RandomU32() % (max - min) : min;
  std::string out(n, 'a');
  for (auto& c : out) c = kAlphabet[RandomU32() % kAlphabet.size()];
  return out;
}

Bytes EncodeTCPRequest(std::string_view address) {
  Bytes b;
  wire::AppendVarint(b, kFrameTypeTCPRequest);
  AppendPrefixed(b, address);
  AppendPrefixed(b, RandomPadding(64, 512));
  return b;
}

Result<std::string> ReadTCPRequest(net::Conn& conn) {
  auto address = ReadPrefixed(conn, kMaxAddressLength, "address");
  if (!address.ok()) return address.error();
  if (address->empty()) return Error::New("hysteria2: empty address");
  // The padding is read and dropped so that conn stands at the first payload byte when the address
  // is returned.
  auto padding = ReadPrefixed(conn, kMaxPaddingLength, "padding");
  if (!padding.ok()) return padding.error();
  return address;
}

Bytes EncodeTCPResponse(bool ok, std::string_view message) {
  Bytes b;
  b.push_back(ok ? kTCPStatusOK : kTCPStatusError);
  // The message is cut to the same bound that ReadTCPResponse enforces; a longer one would be
  // refused there.
  AppendPrefixed(b, message.substr(0, kMaxMessageLength));
  AppendPrefixed(b, RandomPadding(64, 512));
  return b;
}

Result<TCPResponse> ReadTCPResponse(net::Conn& conn) {
  uint8_t status = 0;
  if (auto r = net::ReadFull(conn, std::span(&status, 1)); r.err) return r.err;
  auto message = ReadPrefixed(conn, kMaxMessageLength, "message");
  if (!message.ok()) return message.error();
  auto padding = ReadPrefixed(conn, kMaxPaddingLength, "padding");
  if (!padding.ok()) return padding.error();
  // A status other than kTCPStatusOK counts as a refusal, not as a malformed answer.
  return TCPResponse{status == kTCPStatusOK, std::move(*message)};
}

// Must match the layout of EncodeUDPMessage, since FragmentUDPMessage computes its room from it. A
// 10-byte address gives 8 + 1 + 10 = 19.
size_t UDPMessage::HeaderSize() const {
  return 4 + 2 + 1 + 1 + wire::VarintLen(address.size()) + address.size();
}

Bytes EncodeUDPMessage(const UDPMessage& m) {
  Bytes b;
  b.reserve(m.HeaderSize() + m.data.size());
  wire::AppendFixed(b, 4, m.session_id);
  wire::AppendFixed(b, 2, m.packet_id);
  b.push_back(m.frag_id);
  b.push_back(m.frag_count);
  AppendPrefixed(b, m.address);
  b.insert(b.end(), m.data.begin(), m.data.end());
  return b;
}

Result<UDPMessage> ParseUDPMessage(ByteView in) {
  wire::Reader r(in);
  UDPMessage m;
  ByteView address;
  if (!r.U32(m.session_id) || !r.U16(m.packet_id) || !r.U8(m.frag_id) || !r.U8(m.frag_count) ||
      !r.Prefixed(address))
    return Error::New("hysteria2: short UDP message");
  if (address.empty() || address.size() > kMaxAddressLength)
    return Error::New("hysteria2: invalid UDP message address");
  // Guarantees frag_id < frag_count in parsed messages. Empty data is accepted.
  if (m.frag_count == 0 || m.frag_id >= m.frag_count)
    return Error::New("hysteria2: invalid UDP message fragment");
  m.address.assign(address.begin(), address.end());
  ByteView rest = r.Rest();
  m.data.assign(rest.begin(), rest.end());
  return m;
}

Result<std::vector<UDPMessage>> FragmentUDPMessage(const UDPMessage& m, size_t max_size) {
  const size_t header = m.HeaderSize();
  if (header + m.data.size() <= max_size) return std::vector<UDPMessage>{m};
  if (max_size <= header) return Error::New("hysteria2: no room for UDP data in a datagram");
  const size_t room = max_size - header;
  // Rounds up. With max_size 1200, a 19-byte header and 3000 bytes of data, room is 1181 and count
  // is 3, carrying 1181, 1181 and 638 bytes.
  const size_t count = (m.data.size() + room - 1) / room;
  if (count > 255) return Error::New("hysteria2: UDP packet too large to fragment");
  std::vector<UDPMessage> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    UDPMessage f;
    f.session_id = m.session_id;
    f.packet_id = m.packet_id;
    f.frag_id = static_cast<uint8_t>(i);
    f.frag_count = static_cast<uint8_t>(count);
    f.address = m.address;
    const size_t start = i * room;
    const size_t end = std::min(m.data.size(), start + room);
    f.data.assign(m.data.begin() + static_cast<ptrdiff_t>(start),
                  m.data.begin() + static_cast<ptrdiff_t>(end));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  if (m.frag_count <= 1) return m;
  if (m.frag_id >= m.frag_count) return std::nullopt;
  // A changed fragment count also starts afresh, so frags_ has exactly frag_count slots and the
  // index below stays in range.
  if (frags_.empty() || m.packet_id != packet_id_ || m.frag_count != frags_.size()) {
    packet_id_ = m.packet_id;
    frags_.assign(m.frag_count, std::nullopt);
    count_ = 0;
    size_ = 0;
  }
  auto& slot = frags_[m.frag_id];
  if (slot) return std::nullopt;  // a repeated fragment
  // The size is added before the move, which leaves m.data unspecified.
  size_ += m.data.size();
  slot = std::move(m);
  if (++count_ < frags_.size()) return std::nullopt;
  // Fragments may arrive in any order, but they are joined by index. Fragment 0 supplies the
  // address and ids of the whole packet.
  UDPMessage whole = std::move(*frags_[0]);
  whole.data.reserve(size_);
  for (size_t i = 1; i < frags_.size(); ++i)
    whole.data.insert(whole.data.end(), frags_[i]->data.begin(), frags_[i]->data.end());
  whole.frag_id = 0;
  whole.frag_count = 1;
  // An empty frags_ means no packet is in progress, so the next fragment starts a new set even if
  // it has the same packet id.
  frags_.clear();
  count_ = 0;
  size_ = 0;
  return whole;
}

}  // namespace torvane::transport::hysteria2
