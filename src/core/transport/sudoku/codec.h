#pragma once
// The Sudoku codecs over a stream connection.
//
// `Conn`, the classic codec: every byte written goes out as one hint group of its table (four
// wire bytes in a random order) with random padding between; reads skip padding and look each
// completed group up. It carries the uplink, and the downlink when the pure downlink is chosen.
// On a server it can record every raw byte it reads, so that a peer that fails the handshake can
// be handed, byte for byte, to a fallback.
//
// `PackedConn`, the packed downlink: data cut into 6-bit groups, one wire byte each, so four
// wire bytes carry three data bytes; a write that ends inside a group closes it with the
// layout's pad marker, which the reader takes as "drop the held bits".
//
// Closing, addresses and deadlines go to the connection beneath.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/common/net/wrapper.h"
#include "core/transport/sudoku/table.h"

namespace torvane::transport::sudoku {

using net::IoResult;

// "INVALID_SUDOKU_MAP_MISS": a group of no grid of the table (another key or table type).
extern const Error ErrMapMiss;

// The per-connection generator (xorshift64*), seeded from the system's random source.
class SudokuRand {
 public:
  SudokuRand();  // seeded from the system's random source
  explicit SudokuRand(uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  uint64_t Uint64() {
    have_cached_ = false;
    return Step();
  }
  uint32_t Uint32() {
    if (have_cached_) {
      have_cached_ = false;
      return cached_;
    }
    uint64_t x = Step();
    cached_ = static_cast<uint32_t>(x);
    have_cached_ = true;
    return static_cast<uint32_t>(x >> 32);
  }
  // Uniform in [0, n); 0 when n < 2.
  uint32_t Intn(uint32_t n) {
    return n < 2 ? 0 : static_cast<uint32_t>((static_cast<uint64_t>(n) * Uint32()) >> 32);
  }

 private:
  uint64_t Step() {
    uint64_t x = state_;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    state_ = x;
    return x * 0x2545F4914F6CDD1Dull;
  }
  uint64_t state_;
  uint32_t cached_ = 0;
  bool have_cached_ = false;
};

// The random choices of one write, drawn from a stream seeded by one step of the connection's
// generator: a Weyl sequence mixed by one wide multiplication, whose state advances by an
// addition, so the draws of a write do not wait on each other the way the connection's
// xorshift chain does. A padding slot takes 32 bits: the upper 16 decide (against the threshold
// cut to 16 bits; 2^32, always, stays always), the lower 16 pick the byte of the pool. Slots are
// written without a branch: the byte always goes out at the cursor, and the cursor moves only
// when the slot pads.
class PaddingDraws {
 public:
  PaddingDraws(SudokuRand& rng, uint64_t threshold, uint32_t pool)
      : state_(rng.Uint64()),
        t16_(threshold >= (uint64_t{1} << 32) ? 0x10000u
                                              : static_cast<uint32_t>((threshold + 0x8000) >> 16)),
        pool_(pool) {}
  uint64_t Next() {
    state_ += 0xA0761D6478BD642Full;
    const unsigned __int128 m =
        static_cast<unsigned __int128>(state_) * (state_ ^ 0xE7037ED1A0B428DBull);
    return static_cast<uint64_t>(m >> 64) ^ static_cast<uint64_t>(m);
  }
  bool Pads() const { return t16_ != 0; }
  // A slot pads when its upper 16 bits are below this.
  uint32_t Threshold16() const { return t16_; }
  uint32_t PoolSize() const { return pool_; }
  // One padding slot from 32 random bits: writes a pool byte at out and returns the cursor
  // after the slot.
  uint8_t* Slot(uint8_t* out, uint32_t r, const uint8_t* pool) const {
    *out = pool[((r & 0xFFFF) * pool_) >> 16];
    return out + ((r >> 16) < t16_);
  }

 private:
  uint64_t state_;
  uint32_t t16_;
  uint32_t pool_;
};

// The connection's padding probability in units of 2^-32, uniform between the two percentages
// (clamped to 0..100, max raised to min); 100 % is exactly 2^32.
uint64_t PickPaddingThreshold(SudokuRand& rng, int min_percent, int max_percent);

// Writes the classic encoding of p at the start of buf, which grows when it is too short (and
// never shrinks, so that a buffer used again is not cleared again); returns its length.
size_t EncodeSudokuPayload(std::vector<uint8_t>& buf, const Table& table, SudokuRand& rng,
                           uint64_t threshold, std::span<const uint8_t> p);

// Packs `blocks` whole 3-byte blocks of p at out, each group of 6 bits after a padding slot of d
// (two slots a draw, in order), and returns the cursor after them. Wide packs sixteen groups a
// step where the processor has byte shuffles and the pool has at most 64 bytes, with the same
// bytes for the same draws; it may write up to 16 bytes past the returned cursor.
uint8_t* PackPaddedBlocks(uint8_t* out, const uint8_t* p, size_t blocks, const uint8_t* enc,
                          const uint8_t* pool, PaddingDraws& d, bool wide);

// The class of every wire byte (a data byte's value, or 0xFF for padding to leave out), and,
// where the layout allows, the same as a rule that vector code applies to 16 or 32 bytes a step:
// a byte is data when (b & mask) == value, its class then the OR of one entry per nibble, except
// for at most two bytes given outright (such as the ASCII layout's line feed and pad marker).
struct ByteClassifier {
  static constexpr uint8_t kSkip = 0xFF;
  // A classifier of these classes for bytes b with (b & mask) == value.
  static ByteClassifier Make(const std::array<uint8_t, 256>& classes, uint8_t mask, uint8_t value);

  std::array<uint8_t, 256> cls{};
  bool nibbles = false;  // the rule below gives every byte's class
  uint8_t mask = 0, value = 0;
  alignas(16) std::array<uint8_t, 16> hi{};
  alignas(16) std::array<uint8_t, 16> lo{};
  int exceptions = 0;
  std::array<uint8_t, 2> ex_byte{}, ex_class{};
};

// The widest vector code the codecs run: what the processor has, lowered by a limit that tests
// set to take every path on one machine.
enum class VectorLevel { kPortable, kSSSE3, kAVX2 };
VectorLevel CodecVectorLevel();
void LimitCodecVectorLevel(VectorLevel most);

// Writes the classes of src[0, n) at dst, padding left out, and returns how many it wrote; dst
// may be src or up to a few bytes before it (the writes never pass the bytes being read).
size_t ClassifyBytes(const ByteClassifier& c, const uint8_t* src, size_t n, uint8_t* dst);

// Decoded bytes that did not fit the caller's buffer.
class PendingBuffer {
 public:
  PendingBuffer() { data_.reserve(4096); }
  bool Empty() const { return off_ == data_.size(); }
  size_t Take(std::span<uint8_t> p);
  void Append(std::span<const uint8_t> b);
  // Room for n more bytes at the end, to be filled in place; Drop(k) gives back the last k.
  uint8_t* Extend(size_t n);
  void Drop(size_t n) { data_.resize(data_.size() - n); }

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

class Conn final : public net::ConnWrapper {
 public:
  // ahead: bytes already read from inner (a sniffed head), served before inner is read.
  Conn(net::ConnPtr inner, TablePtr table, int padding_min, int padding_max, bool record,
       std::vector<uint8_t> ahead = {});

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  bool CanCloseWrite() const override { return inner_->CanCloseWrite(); }
  // The inner connection's half close where it has one; else nothing to do.
  Error CloseWrite() override;

  void StopRecording();
  // The recorded raw bytes followed by those read ahead and not yet decoded (which stay).
  std::vector<uint8_t> GetBufferedAndRecorded();

 private:
  size_t ReadRawLimited(size_t limit, Error& err);

  TablePtr table_;
  ByteClassifier hints_;
  std::vector<uint8_t> ahead_;
  size_t ahead_off_ = 0;
  std::mutex record_mu_;
  std::atomic<bool> recording_{false};
  std::vector<uint8_t> recorder_;
  std::vector<uint8_t> raw_;
  PendingBuffer pending_;
  uint8_t hint_buf_[4] = {};
  int hint_count_ = 0;
  Error read_err_;  // met after bytes were delivered; returned by the next read

  std::mutex write_mu_;
  std::vector<uint8_t> write_buf_;
  SudokuRand rng_;
  uint64_t threshold_;
};

class PackedConn final : public net::ConnWrapper {
 public:
  PackedConn(net::ConnPtr inner, TablePtr table, int padding_min, int padding_max);

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  // Sends what the bit buffer still holds (normally nothing) and maybe one padding byte.
  Error Flush();
  bool CanCloseWrite() const override { return inner_->CanCloseWrite(); }
  Error CloseWrite() override;

 private:
  // Each writes at out and returns the cursor after what it wrote.
  uint8_t* Group(uint8_t* out, uint8_t g, PaddingDraws& d);
  uint8_t* PadByte(uint8_t* out) {
    *out = pad_pool_[rng_.Intn(static_cast<uint32_t>(pad_pool_.size()))];
    return out + 1;
  }
  uint8_t* PackByte(uint8_t* out, uint8_t b, PaddingDraws& d);
  uint8_t* CloseGroup(uint8_t* out, PaddingDraws& d);
  // The write buffer with room for n bytes.
  uint8_t* Reserve(size_t n);

  // A wire byte's class: its group's 6 bits (0..63), or one of these.
  static constexpr uint8_t kMarker = 64, kNoGroup = 65, kSkip = 255;

  TablePtr table_;
  std::vector<uint8_t> raw_;
  ByteClassifier class_;
  PendingBuffer pending_;
  uint64_t read_bits_ = 0;
  int read_bit_count_ = 0;
  Error read_err_;

  std::mutex write_mu_;
  std::vector<uint8_t> write_buf_;
  uint64_t bits_ = 0;
  int bit_count_ = 0;
  SudokuRand rng_;
  uint64_t threshold_;
  uint8_t pad_marker_;
  std::vector<uint8_t> pad_pool_;
};

// A write-only classic encoder, the server's pure downlink (writes are serialised).
class DownlinkWriter {
 public:
  DownlinkWriter(net::ConnPtr conn, TablePtr table, int padding_min, int padding_max);
  IoResult Write(std::span<const uint8_t> p);

 private:
  std::mutex mu_;
  net::ConnPtr conn_;
  TablePtr table_;
  SudokuRand rng_;
  uint64_t threshold_;
  std::vector<uint8_t> buf_;
};

// The server's downlink: a classic writer when pure, else a packed connection whose Flush is
// the one closer, to run before the connection closes.
struct ServerDownlink {
  std::function<IoResult(std::span<const uint8_t>)> write;
  std::vector<std::function<Error()>> closers;
};
ServerDownlink NewServerDownlinkWriter(net::ConnPtr conn, TablePtr table, int padding_min,
                                       int padding_max, bool pure);

// Writes all of b, retrying partial writes; a write that takes nothing fails with "short write".
Error WriteFull(net::Conn& conn, std::span<const uint8_t> b);

}  // namespace torvane::transport::sudoku
