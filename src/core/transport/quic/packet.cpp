/*
 * Reads and writes QUIC packet headers around the cipher work that PacketKeys does. On receipt,
 * parsing yields pn_offset and packet_len, which removing header protection needs before the
 * payload can be opened. On sending, a long header is written with its length blank, the length is
 * filled in before sealing because the header is authenticated, and header protection goes on
 * last, since its mask is sampled from ciphertext. Version Negotiation and Retry packets are built
 * whole and skip those steps.
 */
#include "core/transport/quic/packet.h"

#include <openssl/crypto.h>

#include "core/component/tls/crypto.h"

namespace torvane::transport::quic {

namespace {

// The type sits in bits 4 and 5: 0xe1 shifts to 0x0e, masks to 2 and gives Handshake. LongTypeBits
// is the inverse.
PacketType LongType(uint8_t first) {
  switch ((first >> 4) & 0x03) {
    case 0: return PacketType::Initial;
    case 1: return PacketType::ZeroRTT;
    case 2: return PacketType::Handshake;
    default: return PacketType::Retry;
  }
}

uint8_t LongTypeBits(PacketType t) {
  switch (t) {
    case PacketType::Initial: return 0;
    case PacketType::ZeroRTT: return 1;
    case PacketType::Handshake: return 2;
    default: return 3;
  }
}

}  // namespace

bool PeekDestinationCid(ByteView datagram, size_t short_dcid_len, ByteView& dcid) {
  Reader r(datagram);
  uint8_t first;
  if (!r.U8(first)) return false;
  if (first & 0x80) {
    uint32_t version;
    uint8_t len;
    // The version is read only to step over it, so routing also works for versions that
    // ParseHeader does not know.
    return r.U32(version) && r.U8(len) && r.Take(len, dcid);
  }
  return r.Take(short_dcid_len, dcid);
}

bool ParseHeader(ByteView datagram, size_t short_dcid_len, Header& h) {
  // Clears what an earlier packet left behind. The views set below point into the datagram, which
  // must outlive them.
  h = Header{};
  Reader r(datagram);
  if (!r.U8(h.first)) return false;
  if (!(h.first & 0x80)) {
    // Short header: fixed bit, then the destination ID of our own length.
    if (!(h.first & 0x40) || !r.Take(short_dcid_len, h.dcid)) return false;
    h.type = PacketType::OneRTT;
    h.pn_offset = r.Pos();
    h.packet_len = datagram.size();
    return h.packet_len >= h.pn_offset + 4 + kHeaderSampleLen;
  }
  uint8_t dlen, slen;
  if (!r.U32(h.version) || !r.U8(dlen) || !r.Take(dlen, h.dcid) || !r.U8(slen) ||
      !r.Take(slen, h.scid))
    return false;
  if (h.version == 0) {
    h.type = PacketType::VersionNegotiation;
    h.versions = r.Rest();
    h.packet_len = datagram.size();
    return !h.versions.empty() && h.versions.size() % 4 == 0;
  }
  if (h.version != kVersion1) {
    // Another version: only its invariants are known (the caller answers or drops it).
    h.type = PacketType::Initial;
    h.packet_len = datagram.size();
    return true;
  }
  // Checked only now because the ID limit and the fixed bit are version 1 rules; the branches
  // above accept IDs of up to 255 bytes.
  if (dlen > kMaxCidLen || slen > kMaxCidLen || !(h.first & 0x40)) return false;
  h.type = LongType(h.first);
  if (h.type == PacketType::Retry) {
    if (r.Left() < 16) return false;
    h.token = r.Rest().first(r.Left() - 16);
    h.retry_tag = r.Rest().last(16);
    h.packet_len = datagram.size();
    return true;
  }
  if (h.type == PacketType::Initial && !r.Prefixed(h.token)) return false;
  uint64_t length;
  // Bounding the length by the bytes left keeps the sum below from overflowing and the packet
  // inside the datagram.
  if (!r.Varint(length) || length > r.Left()) return false;
  h.pn_offset = r.Pos();
  h.packet_len = h.pn_offset + static_cast<size_t>(length);
  // The sample begins four bytes past the start of the packet number.
  return h.packet_len >= h.pn_offset + 4 + kHeaderSampleLen;
}

bool RemoveHeaderProtection(uint8_t* packet, size_t packet_len, size_t pn_offset, PacketKeys& keys,
                            uint64_t largest_received, uint64_t& pn, size_t& pn_len) {
  if (packet_len < pn_offset + 4 + kHeaderSampleLen) return false;
  uint8_t mask[5];
  keys.HeaderMask(packet + pn_offset + 4, mask);
  // The first byte must be unmasked before its low two bits can give the packet number length.
  // Long headers hide four bits and short ones five; the form bit 0x80 is never masked, so the
  // same test works when protecting.
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  pn_len = (packet[0] & 0x03) + 1;
  uint64_t truncated = 0;
  for (size_t i = 0; i < pn_len; ++i) {
    packet[pn_offset + i] ^= mask[1 + i];
    truncated = truncated << 8 | packet[pn_offset + i];
  }
  pn = DecodePacketNumber(largest_received, truncated, pn_len);
  return true;
}

// The sample starts at pn_offset + 4 whatever pn_len is, so at least 4 + kHeaderSampleLen bytes
// must follow pn_offset. pn_len must match what the first byte encodes, as the receiver learns it
// from there.
void ApplyHeaderProtection(uint8_t* packet, size_t pn_offset, size_t pn_len, PacketKeys& keys) {
  uint8_t mask[5];
  keys.HeaderMask(packet + pn_offset + 4, mask);
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  for (size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
}

bool WriteLongHeader(Writer& w, PacketType type, uint32_t version, ByteView dcid, ByteView scid,
                     ByteView token, uint64_t pn, size_t pn_len, LongHeaderLayout& out) {
  // pn_len must be 1 to 4. A Handshake packet with a 2-byte number gives 0xc0 | 0x20 | 0x01 =
  // 0xe1.
  const uint8_t first =
      static_cast<uint8_t>(0xc0 | (LongTypeBits(type) << 4) | static_cast<uint8_t>(pn_len - 1));
  w.U8(first);
  w.U32(version);
  w.U8(static_cast<uint8_t>(dcid.size()));
  w.Append(dcid);
  w.U8(static_cast<uint8_t>(scid.size()));
  w.Append(scid);
  if (type == PacketType::Initial) {
    w.Varint(token.size());
    w.Append(token);
  }
  out.length_offset = w.Len();
  // Reserving a fixed two bytes means that filling in the length later does not move the packet
  // number.
  w.VarintN(0, 2);
  out.pn_offset = w.Len();
  out.pn_len = pn_len;
  w.Fixed(pn_len, pn);
  return w.ok();
}

void FinishLongHeader(uint8_t* packet, const LongHeaderLayout& l, size_t payload_len) {
  // A 2-byte number, 100 bytes of payload and a 16-byte tag give 118, written as 0x40 0x76.
  const size_t length = l.pn_len + payload_len + kAeadTagLen;
  Writer w(std::span<uint8_t>(packet + l.length_offset, 2));
  w.VarintN(length, 2);
}

bool WriteShortHeader(Writer& w, ByteView dcid, bool key_phase, bool spin, uint64_t pn,
                      size_t pn_len, size_t& pn_offset) {
  w.U8(static_cast<uint8_t>(0x40 | (spin ? 0x20 : 0) | (key_phase ? 0x04 : 0) | (pn_len - 1)));
  w.Append(dcid);
  pn_offset = w.Len();
  w.Fixed(pn_len, pn);
  return w.ok();
}

Bytes BuildVersionNegotiation(ByteView client_scid, ByteView client_dcid,
                              const std::vector<uint32_t>& versions) {
  Bytes out;
  uint8_t first = 0;
  tls::RandomBytes(std::span(&first, 1));
  out.push_back(0x80 | first);
  AppendFixed(out, 4, 0);
  // The client's source ID goes first, as the destination of the answer; its destination ID comes
  // back as the source.
  out.push_back(static_cast<uint8_t>(client_scid.size()));
  out.insert(out.end(), client_scid.begin(), client_scid.end());
  out.push_back(static_cast<uint8_t>(client_dcid.size()));
  out.insert(out.end(), client_dcid.begin(), client_dcid.end());
  for (uint32_t v : versions) AppendFixed(out, 4, v);
  // A reserved version (RFC 9000 section 15) keeps clients from assuming the list is fixed.
  uint8_t g[4];
  tls::RandomBytes(g);
  // Random 0x12345678 becomes 0x10305070 after the mask and 0x1a3a5a7a after the OR.
  AppendFixed(out, 4, ((uint32_t{g[0]} << 24 | uint32_t{g[1]} << 16 | uint32_t{g[2]} << 8 | g[3]) &
                       0xf0f0f0f0) |
                          0x0a0a0a0a);
  return out;
}

Bytes BuildRetry(ByteView client_scid, ByteView new_scid, ByteView original_dcid, ByteView token) {
  Bytes out;
  uint8_t unused = 0;
  tls::RandomBytes(std::span(&unused, 1));
  out.push_back(static_cast<uint8_t>(0xf0 | (unused & 0x0f)));
  AppendFixed(out, 4, kVersion1);
  out.push_back(static_cast<uint8_t>(client_scid.size()));
  out.insert(out.end(), client_scid.begin(), client_scid.end());
  out.push_back(static_cast<uint8_t>(new_scid.size()));
  out.insert(out.end(), new_scid.begin(), new_scid.end());
  out.insert(out.end(), token.begin(), token.end());
  // Computed last, since the tag covers the whole packet before it. original_dcid enters the tag
  // but is not written to the packet.
  const auto tag = RetryIntegrityTag(original_dcid, out);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

bool RetryValid(ByteView datagram, const Header& h, ByteView original_dcid) {
  if (h.type != PacketType::Retry || h.retry_tag.size() != 16) return false;
  // The size test above guarantees 16 bytes to drop, provided h was parsed from this same
  // datagram.
  const ByteView without = datagram.first(datagram.size() - 16);
  const auto tag = RetryIntegrityTag(original_dcid, without);
  return CRYPTO_memcmp(tag.data(), h.retry_tag.data(), 16) == 0;
}

}  // namespace torvane::transport::quic
