#pragma once
// The TLS record layer: framing, protection with the traffic keys of each direction, and the
// reassembly of handshake messages from records. It is fed bytes and hands out records; it
// never reads or writes a socket. Limits follow RFC 8446: a protected record holds at most
// 2^14 + 256 bytes, a plaintext at most 2^14; a record past them is record_overflow.
#include <deque>
#include <memory>
#include <optional>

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
  // The bytes fed and not yet taken as records.
  size_t Buffered() const { return in_.size() - in_pos_; }
  ByteView BufferedBytes() const { return ByteView(in_).subspan(in_pos_); }
  // Hands out the bytes not yet taken as records, and forgets them.
  Bytes TakeBuffered() {
    Bytes out(in_.begin() + static_cast<ptrdiff_t>(in_pos_), in_.end());
    in_.clear();
    in_pos_ = 0;
    return out;
  }

  struct Record {
    ContentType type;
    Bytes data;  // the plaintext
  };
  // The next complete record (decrypted when a read key is set); nullopt when more bytes are
  // needed; an error when the record is malformed, too long or fails to authenticate.
  Result<std::optional<Record>> Next(RecordError& fail);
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

 private:
  Bytes in_;
  size_t in_pos_ = 0;
  Bytes hs_buf_;
  std::unique_ptr<RecordCipher> read_, write_;
  uint16_t peer_limit_ = 0;
};

}  // namespace torvane::tls
