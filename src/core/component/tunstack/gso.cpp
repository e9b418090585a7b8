/*
 * Turns the ten bytes in front of a frame into a VirtioHeader and back, and acts on what that
 * header asks of the packet behind it. CheckVirtioHeader is the gate: it compares the header with
 * the parsed Packet, and CompleteChecksum and SplitSegments then index the buffer by those fields
 * without testing them again. SplitSegments copies the headers in front of each slice of payload
 * and patches only the fields that differ. RefreshPartialChecksum goes the other way and puts an
 * unfinished sum back. Virtio fields are little-endian, packet fields big-endian, hence the two
 * sets of load and store helpers.
 */
#include "core/component/tunstack/gso.h"

#include <algorithm>
#include <cstring>

namespace torvane::tunstack {

namespace {

uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Store32(uint8_t* p, uint32_t v) {
  Store16(p, static_cast<uint16_t>(v >> 16));
  Store16(p + 2, static_cast<uint16_t>(v));
}

// Folds carries back in and leaves the result uncomplemented. One pass may carry again: 0x1ffff
// gives 0x10000, then 1.
uint16_t FoldSum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Returns false so that a check can refuse in one statement. The view is kept as it is, so reason
// must outlive the call; the callers pass literals.
bool Refuse(std::string_view* why, std::string_view reason) {
  if (why) *why = reason;
  return false;
}

// Where the transport's checksum lies from its header: TCP 16, UDP 6.
std::optional<uint16_t> ChecksumField(uint8_t proto) {
  if (proto == kProtoTCP) return 16;
  if (proto == kProtoUDP) return 6;
  return std::nullopt;
}

constexpr uint8_t kTCPPsh = 0x08;
constexpr uint8_t kTCPCwr = 0x80;

}  // namespace

std::optional<VirtioHeader> ReadVirtioHeader(std::span<const uint8_t> f) {
  if (f.size() < kVirtioHeaderLen) return std::nullopt;
  VirtioHeader h;
  h.Flags = f[0];
  h.GSOType = f[1];
  h.HdrLen = LoadLe16(&f[2]);
  h.GSOSize = LoadLe16(&f[4]);
  h.CsumStart = LoadLe16(&f[6]);
  h.CsumOffset = LoadLe16(&f[8]);
  return h;
}

void PutVirtioHeader(const VirtioHeader& h, std::span<uint8_t, kVirtioHeaderLen> out) {
  out[0] = h.Flags;
  out[1] = h.GSOType;
  StoreLe16(&out[2], h.HdrLen);
  StoreLe16(&out[4], h.GSOSize);
  StoreLe16(&out[6], h.CsumStart);
  StoreLe16(&out[8], h.CsumOffset);
}

bool CheckVirtioHeader(const VirtioHeader& h, const Packet& p, std::string_view* why) {
  // HdrLen is only bounded here; the split takes its header size from the parsed packet.
  if (h.HdrLen > p.Length) return Refuse(why, "virtio header length past the packet");
  switch (h.Kind()) {
    case kGSONone:
      if (h.GSOType & kGSOECN) return Refuse(why, "virtio ECN without segmentation");
      break;
    case kGSOTCPv4:
    case kGSOTCPv6:
      if (p.Proto != kProtoTCP || p.Version != (h.Kind() == kGSOTCPv4 ? 4 : 6))
        return Refuse(why, "virtio segmentation kind does not match the packet");
      break;
    case kGSOUDPL4:
      if (p.Proto != kProtoUDP || (h.GSOType & kGSOECN))
        return Refuse(why, "virtio segmentation kind does not match the packet");
      break;
    default: return Refuse(why, "unknown virtio segmentation kind");
  }
  if (h.Segmented()) {
    if (h.GSOSize == 0) return Refuse(why, "virtio segment size 0");
    // The kernel finishes the checksums of what it segments: a super-packet carries a partial one.
    if (!h.NeedsCsum()) return Refuse(why, "virtio segmentation without a partial checksum");
  }
  if (h.NeedsCsum()) {
    if (p.Fragment) return Refuse(why, "virtio checksum on a fragment");
    // Added as size_t, so two large 16-bit fields cannot wrap round to a small offset.
    size_t at = static_cast<size_t>(h.CsumStart) + h.CsumOffset;
    if (h.CsumStart > p.Length || at + 2 > p.Length)
      return Refuse(why, "virtio checksum past the packet");
    // Protocols other than TCP and UDP have no known field, so for them the range check above is
    // all that applies.
    if (auto field = ChecksumField(p.Proto);
        field && (h.CsumStart != p.TransportOffset || h.CsumOffset != *field))
      return Refuse(why, "virtio checksum not at the transport's");
  } else if (p.Fragment && h.Segmented()) {
    return Refuse(why, "virtio segmentation of a fragment");
  }
  return true;
}

void CompleteChecksum(std::span<uint8_t> b, const Packet& p, const VirtioHeader& h) {
  // The range includes the checksum field itself, so the pseudo-header sum stored there is added
  // in without being computed again.
  auto from = b.subspan(h.CsumStart, p.Length - h.CsumStart);
  uint16_t c = Checksum(from);
  // A UDP checksum that comes out 0 is sent as all ones (0 means none).
  if (p.Proto == kProtoUDP && c == 0) c = 0xffff;
  Store16(b.data() + h.CsumStart + h.CsumOffset, c);
}

// The sum is taken from p.Src and p.Dst, so p must be parsed after the rewrite, not before it.
void RefreshPartialChecksum(std::span<uint8_t> b, const Packet& p) {
  auto field = ChecksumField(p.Proto);
  if (!field) return;
  size_t len = p.Length - p.TransportOffset;
  Store16(b.data() + p.TransportOffset + *field,
          FoldSum(PseudoHeaderSum(p.Src, p.Dst, p.Proto, len)));
}

void SplitSegments(std::span<const uint8_t> b, const Packet& p, const VirtioHeader& h,
                   std::vector<uint8_t>& scratch,
                   const std::function<void(std::span<uint8_t>)>& out) {
  const bool tcp = p.Proto == kProtoTCP;
  const size_t headers = p.PayloadOffset;  // IP, its extensions and the transport header
  const size_t payload = p.PayloadLength;
  const size_t mss = h.GSOSize;
  const uint8_t* t0 = b.data() + p.TransportOffset;
  // Sequence number and identifier are read once from the super-packet; each segment's own is an
  // offset from these.
  const uint32_t seq0 = tcp ? Load32(t0 + 4) : 0;
  const uint16_t id0 = p.Version == 4 ? Load16(b.data() + 4) : 0;
  const auto field = *ChecksumField(p.Proto);
  size_t done = 0;
  uint16_t index = 0;
  // Runs at least once, so an empty payload still yields one packet. Beyond that, progress depends
  // on a nonzero GSOSize, which CheckVirtioHeader ensures. With 10000 bytes and 1448 per segment,
  // six full segments carry 8688 and a seventh carries 1312.
  do {
    size_t n = std::min(mss, payload - done);
    bool first = done == 0, last = done + n >= payload;
    scratch.resize(headers + n);
    uint8_t* s = scratch.data();
    std::memcpy(s, b.data(), headers);
    if (n) std::memcpy(s + headers, b.data() + headers + done, n);
    size_t total = headers + n;
    if (p.Version == 4) {
      Store16(s + 2, static_cast<uint16_t>(total));
      Store16(s + 4, static_cast<uint16_t>(id0 + index));
      // The copied header still holds the super-packet's checksum, which must be zero while the
      // new one is summed.
      Store16(s + 10, 0);
      Store16(s + 10, Checksum({s, p.TransportOffset}));
    } else {
      // The IPv6 length leaves out the fixed header but counts extension headers.
      Store16(s + 4, static_cast<uint16_t>(total - kIPv6HeaderLen));
    }
    uint8_t* t = s + p.TransportOffset;
    if (tcp) {
      // Unsigned 32-bit addition wraps as TCP sequence numbers do.
      Store32(t + 4, seq0 + static_cast<uint32_t>(done));
      if (!last) t[13] = static_cast<uint8_t>(t[13] & ~(kTCPFin | kTCPPsh));
      if (!first) t[13] = static_cast<uint8_t>(t[13] & ~kTCPCwr);
    } else {
      Store16(t + 4, static_cast<uint16_t>(kUDPHeaderLen + n));
    }
    // The offsets hold for every segment because the headers are copied whole; only the lengths
    // change, so that the checksum covers this segment alone.
    Packet q = p;
    q.Length = total;
    q.PayloadLength = n;
    Store16(t + field, 0);
    uint16_t c = TransportChecksum(scratch, q);
    if (!tcp && c == 0) c = 0xffff;
    Store16(t + field, c);
    // The span is good only during the call: the next round overwrites scratch.
    out(std::span<uint8_t>(scratch.data(), total));
    done += n;
    ++index;
  } while (done < payload);
}

}  // namespace torvane::tunstack
