#pragma once
// Segmentation offload on the adapter: the virtio_net_hdr in front of every packet of an
// adapter opened with offload, read with every field checked against the packet behind it
// (any program of the machine writes what the kernel hands over); the super-packets it
// describes split into plain packets for the stacks that take nothing else; partial checksums
// completed, or kept partial (the pseudo-header sum) across a rewrite of the addresses.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/component/tunstack/packet.h"

namespace torvane::tunstack {

inline constexpr size_t kVirtioHeaderLen = 10;
// The largest header an adapter given by descriptor may frame with (the fields read are the
// first 10 bytes; the rest is written as zeros).
inline constexpr size_t kMaxVirtioHeaderLen = 32;

inline constexpr uint8_t kVirtioNeedsCsum = 0x01;
inline constexpr uint8_t kVirtioDataValid = 0x02;
inline constexpr uint8_t kGSONone = 0;
inline constexpr uint8_t kGSOTCPv4 = 1;
inline constexpr uint8_t kGSOTCPv6 = 4;
inline constexpr uint8_t kGSOUDPL4 = 5;
inline constexpr uint8_t kGSOECN = 0x80;  // a TCP super-packet with ECN set

// The header as the kernel writes it (little-endian, the host's order on the machines this
// runs on).
struct VirtioHeader {
  uint8_t Flags = 0;
  uint8_t GSOType = kGSONone;
  uint16_t HdrLen = 0;                     // bytes of headers (IP and transport), a hint
  uint16_t GSOSize = 0;                    // payload bytes of each segment
  uint16_t CsumStart = 0, CsumOffset = 0;  // the checksum sums from CsumStart, is stored at +Offset

  bool NeedsCsum() const { return Flags & kVirtioNeedsCsum; }
  uint8_t Kind() const { return static_cast<uint8_t>(GSOType & ~kGSOECN); }
  bool Segmented() const { return Kind() != kGSONone; }
};

// The header in front of a frame; nullopt when the frame is shorter than one.
std::optional<VirtioHeader> ReadVirtioHeader(std::span<const uint8_t> frame);
void PutVirtioHeader(const VirtioHeader& h, std::span<uint8_t, kVirtioHeaderLen> out);

// Whether the header fits the parsed packet p: a known segmentation kind matching the packet's
// family and transport, a segment size, a checksum range inside the packet (at the transport's
// own checksum for TCP and UDP), neither on a fragment. why says what does not fit.
bool CheckVirtioHeader(const VirtioHeader& h, const Packet& p, std::string_view* why = nullptr);

// Completes a partial checksum in place (b holds p; h checked): the sum from CsumStart to the
// end of the packet, the pseudo-header sum already in the field.
void CompleteChecksum(std::span<uint8_t> b, const Packet& p, const VirtioHeader& h);

// After p's addresses were rewritten (Rewrite), gives its partial TCP or UDP checksum the
// pseudo-header sum of the new addresses again, as the kernel expects of a packet it finishes.
void RefreshPartialChecksum(std::span<uint8_t> b, const Packet& p);

// Splits the super-packet p (in b; h checked and Segmented) into packets of at most GSOSize
// payload bytes, each given to out in a buffer of its own (scratch, reused): IP lengths, IPv4
// identifiers counting up from the first and IPv4 header checksums, TCP sequence numbers, FIN
// and PSH only on the last segment and CWR only on the first, UDP lengths, and full transport
// checksums. A super-packet of one segment comes out whole, its checksum completed.
void SplitSegments(std::span<const uint8_t> b, const Packet& p, const VirtioHeader& h,
                   std::vector<uint8_t>& scratch,
                   const std::function<void(std::span<uint8_t>)>& out);

}  // namespace torvane::tunstack
