/*
 * Stores per-packet state so that a packet number turns into a ring offset by subtracting the
 * first number. Emplace appends at the back and fills gaps, while both removal calls finish by
 * trimming absent slots from the front. That trimming keeps the front slot present whenever the
 * ring holds anything, which the lookups and the empty test rely on.
 */
#pragma once
// Entries indexed by consecutive packet numbers in a ring: numbers skipped on the way hold
// absent slots, and removal from the front is cheap, so per-packet state stays one window long
// without a map.
#include <cstdint>
#include <functional>

#include "core/transport/quic/congestion/congestion.h"
#include "core/transport/quic/congestion/v2/ring_buffer.h"

namespace torvane::transport::quic::congestion::v2 {

template <typename T>
class PacketNumberIndexedQueue {
 public:
  explicit PacketNumberIndexedQueue(size_t slots = 256) { entries_.Init(slots); }

  // False for the invalid number or one not beyond the last.
  bool Emplace(PacketNumber number, T entry) {
    if (number == kInvalidPacketNumber) return false;
    // A count of zero also means that the ring has no slots left, so numbering can restart
    // anywhere.
    if (IsEmpty()) {
      entries_.PushBack({true, std::move(entry)});
      numberOfPresentEntries_ = 1;
      firstPacket_ = number;
      return true;
    }
    if (number <= LastPacket()) return false;
    // Each skipped number costs a slot, so a jump from 7 to 10 pushes two absent ones first.
    for (PacketNumber skipped = LastPacket() + 1; skipped < number; skipped++) {
      entries_.PushBack({false, T{}});
    }
    entries_.PushBack({true, std::move(entry)});
    numberOfPresentEntries_++;
    return true;
  }

  // The pointer refers into the ring: a later Emplace may grow the storage and a removal may clear
  // the slot, so it should not be held across either.
  T* GetEntry(PacketNumber number) {
    if (number == kInvalidPacketNumber || IsEmpty() || number < firstPacket_) return nullptr;
    auto offset = static_cast<uint64_t>(number - firstPacket_);
    if (offset >= entries_.Len()) return nullptr;
    EntryWrapper& w = entries_.Offset(offset);
    return w.present ? &w.entry : nullptr;
  }

  bool Remove(PacketNumber number, const std::function<void(const T&)>& visit = nullptr) {
    T* entry = GetEntry(number);
    if (entry == nullptr) return false;
    // The visitor runs while the entry is still present and counted, so it must not change the
    // queue.
    if (visit) visit(*entry);
    // An entry removed from the middle keeps its slot until the front reaches it, so later offsets
    // stay valid.
    entries_.Offset(static_cast<size_t>(number - firstPacket_)).present = false;
    numberOfPresentEntries_--;
    if (number == firstPacket_) CleanUpFront();
    return true;
  }

  // Drops every slot below `number`.
  void RemoveUpTo(PacketNumber number) {
    while (!entries_.Empty() && firstPacket_ != kInvalidPacketNumber && firstPacket_ < number) {
      // Absent slots were not counted, so only present ones lower the count.
      if (entries_.PopFront().present) numberOfPresentEntries_--;
      firstPacket_++;
    }
    CleanUpFront();
  }

  bool IsEmpty() const { return numberOfPresentEntries_ == 0; }
  int64_t NumberOfPresentEntries() const { return numberOfPresentEntries_; }
  size_t EntrySlotsUsed() const { return entries_.Len(); }
  PacketNumber FirstPacket() const { return firstPacket_; }
  PacketNumber LastPacket() const {
    if (IsEmpty()) return kInvalidPacketNumber;
    // Counts absent slots at the back too: with 7 and 8 stored, removing 8 leaves the last number
    // at 8, and 8 cannot be added again.
    return firstPacket_ + static_cast<PacketNumber>(EntrySlotsUsed()) - 1;
  }

 private:
  struct EntryWrapper {
    bool present = false;
    T entry{};
  };

  void CleanUpFront() {
    while (!entries_.Empty() && !entries_.Front().present) {
      entries_.PopFront();
      firstPacket_++;
    }
    // Without this reset an emptied queue would still report a first packet.
    if (entries_.Empty()) firstPacket_ = kInvalidPacketNumber;
  }

  RingBuffer<EntryWrapper> entries_;
  int64_t numberOfPresentEntries_ = 0;
  PacketNumber firstPacket_ = kInvalidPacketNumber;
};

}  // namespace torvane::transport::quic::congestion::v2
