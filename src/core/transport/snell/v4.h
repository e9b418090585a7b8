#pragma once
// The version 4 framing of Snell. Each direction starts with a 16-byte salt (its own AES-128-GCM
// key from the Argon2id subkey); every frame is a sealed 7-byte header (type 4, two reserved
// bytes, the padding length P and the payload length N), then P padding bytes interleaved at
// the even indexes with the sealed payload. Only a direction's first frame is padded; its
// bytes are random, or placed so that the share of one bits in padding and ciphertext lands in
// a band away from one half. The payload is cut by a schedule that keeps a direction's first
// frame, and every frame cut at 1421 bytes, at 1460 bytes on the wire. A header-only frame
// (N = 0, P = 0) is the end-of-request marker, read as the "zero chunk" error.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/time.h"
#include "core/transport/shadowsocks/primitives.h"
#include "core/transport/snell/snell.h"

namespace torvane::transport::snell {

extern const Error ErrV4FrameTooLarge;     // "snell v4 frame too large"
extern const Error ErrV4ZeroChunkPadding;  // "snell v4 zero chunk with padding"
extern const Error ErrV4InvalidHeader;     // "snell v4 invalid frame header"
extern const Error ErrV4InvalidBitCount;   // "snell v4 invalid padding bit count"

inline constexpr size_t kV4MaxLength = 16383;
inline constexpr size_t kV4SaltSize = 16;
inline constexpr size_t kV4HeaderSize = 7 + 16;

// P padding bytes with k of their 8·P bits set, placed at random.
Result<std::vector<uint8_t>> MakeV4BitCountPadding(size_t p, int64_t k);
// The padding of a first frame for its sealed payload: bit-count padding that moves the share
// of one bits into a band, or random bytes.
std::vector<uint8_t> MakeV4Padding(std::span<const uint8_t> sealed, size_t p);

class V4Conn final : public net::Conn, public PacketFrameWriter {
 public:
  V4Conn(net::ConnPtr carrier, std::span<const uint8_t> psk)
      : carrier_(std::move(carrier)), psk_(psk.begin(), psk.end()) {}

  // One frame's payload at most per read (each datagram of a UDP request is one frame), unless
  // merged reads are on; the end-of-request frame is ErrZeroChunk().
  net::IoResult Read(std::span<uint8_t> p) override;
  // With merged reads a read also takes the further data frames that are already received and
  // fit the caller's buffer, never past the end-of-request frame: for streams that carry
  // connect requests only (a relay then hands on up to a whole receive at once).
  void SetMergeReads(bool on) {
    std::lock_guard lock(rmu_);
    merge_reads_ = on;
  }
  // Cut into frames by the schedule; a zero-length write sends the end-of-request frame.
  net::IoResult Write(std::span<const uint8_t> p) override;
  // One frame, whatever the schedule says; "snell v4 frame too large" above 16383 bytes.
  net::IoResult WritePacketFrame(std::span<const uint8_t> packet) override;
  Error Close() override { return carrier_->Close(); }
  net::Addr LocalAddr() const override { return carrier_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return carrier_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return carrier_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return carrier_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return carrier_->SetWriteDeadline(t); }
  net::ConnPtr Upstream() const override { return carrier_; }

  // For tests: the padding of the first frame (drawn when the writer starts), and the clock
  // the schedule reads.
  void SetInitialPaddingForTest(uint16_t p) { test_padding_ = p; }
  void SetClockForTest(std::function<TimePoint()> now) { now_ = std::move(now); }

 private:
  struct Writer {
    shadowsocks::AeadPtr aead;
    uint8_t nonce[12] = {};
    uint8_t salt[kV4SaltSize] = {};
    bool salt_sent = false;
    uint16_t initial_padding = 0;
    uint16_t payload_limit = 0;
    TimePoint last_write{};
    bool wrote = false;
  };
  struct Reader {
    shadowsocks::AeadPtr aead;
    uint8_t nonce[12] = {};
    // Received bytes not yet taken: [beg, end) of buf; the frame being read in place.
    std::unique_ptr<uint8_t[]> buf;
    size_t beg = 0, end = 0;
    bool header_open = false;  // the current frame's header is opened
    size_t p = 0, n = 0;
    // Opened plaintext not yet handed out, inside buf.
    size_t plain_beg = 0, plain_end = 0;
    Error broken;
  };

  Error InitWriter();
  size_t NextPayloadLimit();
  // The wire size of the next frame with this payload and padding (the salt included while it
  // is unsent), and the frame sealed at `at`.
  size_t FrameSize(size_t n, size_t padding) const;
  void SealFrame(uint8_t* at, std::span<const uint8_t> payload, size_t padding);
  Error WriteFrame(std::span<const uint8_t> payload, size_t padding);
  Error WriteOut(std::span<const uint8_t> out);
  Error EnsureBytes(size_t want);
  Error ReadFrame();
  size_t MergeBuffered(std::span<uint8_t> p);

  net::ConnPtr carrier_;
  std::vector<uint8_t> psk_;
  // Fiber-aware: held across the carrier's write (frames of several writers do not mix) and read.
  Mutex wmu_, rmu_;
  Writer w_;
  Reader r_;
  bool merge_reads_ = false;
  int test_padding_ = -1;
  std::function<TimePoint()> now_;
};

}  // namespace torvane::transport::snell
