#pragma once
// QUIC packet headers (RFC 9000 section 17): the parse of the invariant and version-1 headers
// of each packet in a datagram, header protection removed and applied in place, the packet
// number, and the unprotected packets: Version Negotiation and Retry. Every parse reads
// outside input and checks each length against what is there.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/transport/quic/protection.h"
#include "core/transport/quic/wire.h"

namespace torvane::transport::quic {

inline constexpr size_t kMaxCidLen = 20;
inline constexpr size_t kMinInitialDatagram = 1200;

enum class PacketType : uint8_t { Initial, ZeroRTT, Handshake, Retry, VersionNegotiation, OneRTT };

// A packet's header as far as it can be read before its protection is removed.
struct Header {
  PacketType type = PacketType::OneRTT;
  uint8_t first = 0;
  uint32_t version = 0;
  ByteView dcid, scid;
  ByteView token;          // Initial and Retry (Retry: everything before the tag)
  size_t pn_offset = 0;    // where the protected packet number starts
  size_t packet_len = 0;   // this packet's bytes in the datagram (coalesced packets follow)
  ByteView versions;       // Version Negotiation: the listed versions, 4 bytes each
  ByteView retry_tag;      // Retry: the integrity tag
};

// Reads the header of the packet at the start of `datagram`; short headers carry a destination
// connection ID of short_dcid_len bytes. False for anything malformed (the caller drops the
// rest of the datagram). Unknown versions parse as far as the invariants go (type OneRTT is
// never reported for them; the version tells).
bool ParseHeader(ByteView datagram, size_t short_dcid_len, Header& h);

// Only the destination connection ID (for routing): long headers carry their length, short
// ones have short_dcid_len bytes.
bool PeekDestinationCid(ByteView datagram, size_t short_dcid_len, ByteView& dcid);

// Removes header protection of the packet at `packet` (packet_len bytes, pn at pn_offset) in
// place and decodes its packet number against the largest received so far. False when the
// packet is too short to sample.
bool RemoveHeaderProtection(uint8_t* packet, size_t packet_len, size_t pn_offset, PacketKeys& keys,
                            uint64_t largest_received, uint64_t& pn, size_t& pn_len);
// Applies header protection to a sealed packet in place.
void ApplyHeaderProtection(uint8_t* packet, size_t pn_offset, size_t pn_len, PacketKeys& keys);

// A long header up to and including the packet number. The Length field is written in two
// bytes (packets here are far shorter than 16383 bytes) and filled in by FinishLongHeader.
struct LongHeaderLayout {
  size_t length_offset = 0;
  size_t pn_offset = 0;
  size_t pn_len = 0;
};
bool WriteLongHeader(Writer& w, PacketType type, uint32_t version, ByteView dcid, ByteView scid,
                     ByteView token, uint64_t pn, size_t pn_len, LongHeaderLayout& out);
// The Length field: the packet number, payload and tag after it.
void FinishLongHeader(uint8_t* packet, const LongHeaderLayout& l, size_t payload_len);
bool WriteShortHeader(Writer& w, ByteView dcid, bool key_phase, bool spin, uint64_t pn,
                      size_t pn_len, size_t& pn_offset);

// A Version Negotiation packet answering a client's packet.
Bytes BuildVersionNegotiation(ByteView client_scid, ByteView client_dcid,
                              const std::vector<uint32_t>& versions);
// A Retry packet with its integrity tag.
Bytes BuildRetry(ByteView client_scid, ByteView new_scid, ByteView original_dcid, ByteView token);
// Whether a parsed Retry's tag is right for the original destination connection ID.
bool RetryValid(ByteView datagram, const Header& h, ByteView original_dcid);

}  // namespace torvane::transport::quic
