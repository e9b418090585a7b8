#pragma once
// IPv4 and IPv6 datagrams put back together from the fragments read from the adapter, in bounded
// memory: at most MaxDatagrams in progress and MaxBytes held across them (each piece counted
// with its bookkeeping; the oldest is dropped to make room), each dropped when it is not complete
// within Timeout of its first fragment. A fragment that overlaps another of its datagram drops the
// datagram (RFC 5722; IPv4 alike), as do a fragment past 65,535 bytes, a piece other than the last
// whose length is not a multiple of 8, and a second last piece that disagrees on the end. One
// reader at a time (the adapter's).
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/common/runtime/time.h"
#include "core/component/tunstack/packet.h"

namespace torvane::tunstack {

class Reassembler {
 public:
  struct Limits {
    size_t MaxDatagrams = 64;
    size_t MaxBytes = 4 << 20;
    Duration Timeout = std::chrono::seconds(60);
  };
  Reassembler() : Reassembler(Limits{}) {}
  explicit Reassembler(Limits l) : l_(l) {}

  // b holds the IP packet p, which Parse found to be a fragment. The whole datagram (an IPv4
  // packet without fragment bits, an IPv6 one without its fragment header) once its last
  // missing piece has come; nullopt while pieces are missing or when the fragment was refused.
  std::optional<std::vector<uint8_t>> Add(std::span<const uint8_t> b, const Packet& p,
                                          TimePoint now);
  size_t Pending() const { return d_.size(); }
  size_t HeldBytes() const { return held_; }

 private:
  struct Key {
    uint8_t version;
    std::array<uint8_t, 16> src, dst;
    uint32_t id;
    uint8_t proto;  // IPv4 only (RFC 791 keys on it too)
    auto operator<=>(const Key&) const = default;
  };
  // Where one fragment's parts lie in its packet.
  struct Piece {
    Key key{};
    size_t head = 0;     // bytes before the fragmentable part (with the fragment header)
    size_t keep = 0;     // of those, the bytes the whole datagram keeps
    size_t next_at = 0;  // IPv6: offset of the next-header byte naming the fragment header
    uint8_t next = 0;    // IPv6: the fragmentable part's first header
    size_t offset = 0, len = 0;
    bool more = false;
  };
  struct Datagram {
    TimePoint first;
    std::vector<uint8_t> head;  // the unfragmentable part, from the piece at offset 0
    size_t next_at = 0;
    uint8_t next = 0;
    size_t end = 0;                                 // known once the last piece came
    std::map<size_t, std::vector<uint8_t>> pieces;  // by offset
    size_t bytes = 0;
  };
  static std::optional<Piece> Describe4(std::span<const uint8_t> b, const Packet& p);
  static std::optional<Piece> Describe6(std::span<const uint8_t> b, const Packet& p);
  static std::vector<uint8_t> Finish(uint8_t version, std::vector<uint8_t> out, size_t next_at,
                                     uint8_t next);
  void Drop(std::map<Key, Datagram>::iterator it);

  Limits l_;
  std::map<Key, Datagram> d_;
  size_t held_ = 0;
};

}  // namespace torvane::tunstack
