#pragma once
// The Sudoku record layer: writes are cut into records len(2) | epoch(4) | seq(8) | sealed,
// sealed with AES-128-GCM or ChaCha20-Poly1305 under a key of the direction's base key and the
// epoch, with epoch|seq as nonce and as associated data. A reader accepts records only in the
// peer's order: the same epoch with the next sequence number, or a later epoch (at most 8
// ahead) with any. The sender moves to the next epoch (and a fresh random sequence) after every
// 32 MiB. `Rekey` restarts both directions under new base keys.
//
// The buffers a record passes through are kept for the connection and only grow; a record that
// fits the caller's buffer is read and opened in it. A relay writing into the connection is told
// to hand it one record's plaintext at a time (`net::WriteSizeHint`), not a record and a sliver.
//
// Also: the Ed25519 functions that turn a private key into the public point a server holds.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/wrapper.h"
#include "core/common/net/write_size.h"

namespace torvane::transport::sudoku {

using net::IoResult;

// The 14-byte label of the epoch keys (HMAC-SHA256 over label | method | epoch).
inline constexpr std::string_view kEpochKeyLabel = "sudoku-rec-key";
inline constexpr size_t kMaxRecordPlaintext = 65535 - 12 - 16;
inline constexpr int64_t kEpochBytes = 32 << 20;

class RecordAead;

class RecordConn final : public net::ConnWrapper, public net::WriteSizeHint {
 public:
  // method "aes-128-gcm", "chacha20-poly1305" (also for empty) or "none"; base keys of at
  // least 32 bytes unless "none".
  static Result<std::shared_ptr<RecordConn>> New(net::ConnPtr conn, std::string method,
                                                 std::span<const uint8_t> base_send,
                                                 std::span<const uint8_t> base_recv);
  ~RecordConn() override;

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  bool CanCloseWrite() const override { return inner_->CanCloseWrite(); }
  Error CloseWrite() override;
  size_t PreferredWriteSize() const override;

  // New base keys for both directions; bytes decrypted and not yet read are dropped.
  Error Rekey(std::span<const uint8_t> base_send, std::span<const uint8_t> base_recv);

  // For tests: the sender's epoch and next sequence number.
  uint32_t SendEpoch() const { return send_epoch_; }
  uint64_t SendSeq() const { return send_seq_; }

  explicit RecordConn(net::ConnPtr conn);

 private:
  Error Reset();
  Result<RecordAead*> AeadFor(bool send, uint32_t epoch);

  std::string method_;
  std::mutex write_mu_, read_mu_;
  std::vector<uint8_t> base_send_, base_recv_;
  std::unique_ptr<RecordAead> send_aead_, recv_aead_;
  uint32_t send_aead_epoch_ = 0, recv_aead_epoch_ = 0;
  uint32_t send_epoch_ = 0;
  uint64_t send_seq_ = 0;
  int64_t send_bytes_ = 0;
  uint32_t send_epoch_updates_ = 0;
  uint32_t recv_epoch_ = 0;
  uint64_t recv_seq_ = 0;
  bool recv_initialized_ = false;
  // Plaintext opened and not yet read: read_buf_[read_off_, read_len_).
  std::unique_ptr<uint8_t[]> read_buf_;
  size_t read_cap_ = 0, read_off_ = 0, read_len_ = 0;
  std::unique_ptr<uint8_t[]> frame_;
  size_t frame_cap_ = 0;
};
using RecordConnPtr = std::shared_ptr<RecordConn>;

// An Ed25519 point in its 32-byte encoding.
using Point = std::array<uint8_t, 32>;

// The public point of a hex private key: 32 bytes, a canonical scalar k (k x B); 64 bytes, two
// canonical scalars r | k ((r + k) x B).
Result<Point> RecoverPublicKey(std::string_view hex_key);
// The point's lowercase hex (64 characters).
std::string EncodePoint(const Point& p);
// The canonical encoding of 32 bytes that decode to a curve point under the lenient rules
// (a y of p or more is reduced, small-order points count); none when they are not a point.
std::optional<Point> DecodePointCanonical(std::span<const uint8_t> b);

}  // namespace torvane::transport::sudoku
