#pragma once
// The TLS record layer: framing, protection with the traffic keys of each direction, and the
// reassembly of handshake messages from records. It is fed bytes and hands out records; it
// never reads or writes a socket. Limits follow RFC 8446: a protected record holds at most
// 2^14 + 256 bytes, a plaintext at most 2^14; a record past them is record_overflow.
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "core/common/runtime/error.h"
#include "core/component/tls/constants.h"
#include "core/component/tls/crypto.h"

namespace torvane::tls {

inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kMaxCiphertext = 16384 + 256;
inline constexpr size_t kMaxHandshakeMessage = 256 * 1024;

// A failure of the record layer or the handshake with the alert to send for it.
struct RecordError {
  AlertCode alert = AlertCode::InternalError;
  Error err;
};

class RecordLayer {
 public:
  // --- reading ---
  void Feed(ByteView data);
  // Room at the end of the input for a read of at most max bytes straight into it (at least
  // one byte, however full); Commit tells how many were read. Nothing else may touch the
  // layer's input in between.
  std::span<uint8_t> ReadRoom(size_t max);
  void Commit(size_t n) { in_end_ += n; }
  // The bytes fed and not yet taken as records.
  size_t Buffered() const { return in_end_ - in_pos_; }
  ByteView BufferedBytes() const { return ByteView(in_.get() + in_pos_, Buffered()); }
  // Hands out the bytes not yet taken as records, and forgets them.
  Bytes TakeBuffered() {
    ByteView b = BufferedBytes();
    Bytes out(b.begin(), b.end());
    in_pos_ = in_end_ = 0;
    return out;
  }

  // The next complete record as it lies (header included), or empty while it is incomplete.
  ByteView PeekRecord() const;
  // Puts bytes back in front of what is buffered (a record to read again in another form).
  void Unread(ByteView data);

  struct Record {
    ContentType type;
    // The plaintext. It lies at the start of the room Next was given, or in the layer's input
    // buffer (records are opened in place there) valid until the next Feed, ReadRoom or Next.
    ByteView data;
  };
  // The next complete record (decrypted when a read key is set); nullopt when more bytes are
  // needed; an error when the record is malformed, too long or fails to authenticate. A
  // protected record whose opened form fits into `into` is opened there, whatever its type,
  // sparing the caller a copy (`into` may then hold garbage past the data, or all of it on a
  // failure).
  Result<std::optional<Record>> Next(RecordError& fail, std::span<uint8_t> into = {});
  void SetReadCipher(std::unique_ptr<RecordCipher> c) { read_ = std::move(c); }
  bool ReadProtected() const { return read_ != nullptr; }

  // Adds a handshake record's bytes and takes out the complete messages.
  Error AddHandshake(ByteView data, std::vector<Bytes>& messages, RecordError& fail);
  bool HandshakePending() const { return !hs_buf_.empty(); }

  // --- writing ---
  void SetWriteCipher(std::unique_ptr<RecordCipher> c) { write_ = std::move(c); }
  bool WriteProtected() const { return write_ != nullptr; }
  // The peer's record_size_limit (the most plaintext, content type included, per record).
  void SetPeerLimit(uint16_t limit) { peer_limit_ = limit; }
  // Appends records carrying data of the type to out, fragmenting as needed.
  void Seal(ContentType type, ByteView data, Bytes& out, uint16_t legacy_version = kVersionTLS12);
  // The bytes of the records that carry n bytes of data.
  size_t SealedSize(size_t n) const;
  // The most data whose records fit in room bytes (0 when not even one byte does).
  size_t DataFitting(size_t room) const;
  // Writes the records that carry data to out, which holds SealedSize(data.size()) bytes, each
  // sealed where it lies; returns the bytes written.
  size_t SealInto(ContentType type, ByteView data, uint8_t* out,
                  uint16_t legacy_version = kVersionTLS12);

 private:
  // The most plaintext per record, and the bytes each record adds around it.
  size_t MaxFragment() const;
  size_t Overhead() const;

  // The input: bytes fed at [in_pos_, in_end_) of in_cap_ (no zero-filling as it grows).
  std::unique_ptr<uint8_t[]> in_;
  size_t in_cap_ = 0, in_pos_ = 0, in_end_ = 0;
  Bytes hs_buf_;
  std::unique_ptr<RecordCipher> read_, write_;
  uint16_t peer_limit_ = 0;
};

}  // namespace torvane::tls
