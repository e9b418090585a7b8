#pragma once
// What both ends of ShadowTLS share: whole TLS records read from a stream, the few fields of the
// hellos they look at, the running HMAC-SHA1 that tags records, and the framing of data records.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/net/conn.h"
#include "core/common/pool/pool.h"
#include "core/component/tls/wire.h"

namespace torvane::transport::shadowtls {

using tls::Bytes;
using tls::ByteView;

inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;
inline constexpr size_t kHeaderSize = 5;
// The longest record body read: a TLS 1.2 ciphertext may carry 2^14 + 2048 bytes.
inline constexpr size_t kMaxRecordBody = 16384 + 2048;
// The longest record body written: what TLS allows a protected record (2^14 + 256), so that a
// whole Shadowsocks chunk (16 KiB and its overhead) travels in one record.
inline constexpr size_t kMaxData = 16384 + 256;
inline constexpr size_t kTagSize = 4;    // version 3 tags
inline constexpr size_t kV2TagSize = 8;  // version 2's first client record
inline constexpr size_t kSessionIdSize = 32;
inline constexpr size_t kRandomSize = 32;

extern const Error ErrBadRecord;  // "shadow-tls: malformed TLS record"

// Reads whole records from a connection, keeping what it read past the last one. Bytes are
// received into a pool buffer taken when they arrive and given back once every record in it
// was handed out, so that a quiet connection holds none: 4 KiB until the connection carries a
// record longer than that or fills a read, 64 KiB (several records a read) from then on.
class RecordReader {
 public:
  explicit RecordReader(net::ConnPtr conn);
  // The next record, header included; valid until the next call. A record whose type or
  // version is not TLS, or whose body is over kMaxRecordBody, fails with ErrBadRecord (the
  // bytes stay readable through Consumed and TakeBuffered). With read false, only a record
  // already received whole is handed out; otherwise the view is empty and nothing is read.
  Result<ByteView> Next(bool read = true);
  // Every byte of the records handed out so far, while recording is on (for a relay that
  // falls back and must send them on).
  void Record(bool on) { record_ = on; }
  Bytes TakeRecorded() { return std::move(recorded_); }
  // The bytes read and not yet handed out as records, handed out once.
  Bytes TakeBuffered();
  // The buffer the records handed out so far lie in, given away: their views stay valid while
  // it lives. What was received and not handed out yet moves to a buffer of the reader's own.
  pool::Buffer TakeBuffer();
  // Puts bytes back in front of what is buffered.
  void Unread(ByteView b);
  // Whether received bytes wait to be handed out (a read then returns at once).
  bool Holding() const { return end_ > pos_; }
  const net::ConnPtr& Conn() const { return conn_; }
  // Called before a read of the connection that may wait: no whole record is buffered and the
  // connection is not known to have bytes queued (only a plain socket can tell; any other one
  // may always wait). A task that holds records back from another hands them over then, before
  // it sleeps.
  void SetBeforeWait(std::function<void()> fn) { before_wait_ = std::move(fn); }

 private:
  // Whether the system has bytes of the connection queued, so that a read returns at once.
  bool BytesQueued() const;

  net::ConnPtr conn_;
  const net::Conn* socket_ = nullptr;  // conn_ when a plain socket of this library
  std::function<void()> before_wait_;
  pool::Buffer buf_;
  size_t pos_ = 0, end_ = 0;
  bool large_ = false;  // the stream carries large records: the large buffer
  bool record_ = false;
  Bytes recorded_;
};

// The fields of a ClientHello record that the front acts on.
struct HelloInfo {
  std::string server_name;
  size_t session_id_offset = 0;  // in the record, when the session id has 32 bytes (else 0)
};
// Parses the first record of a connection as a ClientHello wholly inside it.
std::optional<HelloInfo> ParseClientHelloRecord(ByteView record);

// The ServerRandom of a ServerHello record, and whether it agrees on TLS 1.3. A
// HelloRetryRequest parses too, as retry: its random is a fixed constant, which keys nothing;
// the ServerRandom is the one of the ServerHello that answers the second ClientHello.
struct ServerHelloInfo {
  Bytes random;
  bool tls13 = false;
  bool retry = false;
};
std::optional<ServerHelloInfo> ParseServerHelloRecord(ByteView record);

// HMAC-SHA1 over a stream of updates; Digest reads the MAC so far without ending it. The
// state is libcrypto's SHA-1 (with the processor's SHA instructions where it has them) for the
// inner hash and the outer hash already fed its key block, so that a copy is a copy of bytes
// and a digest costs two more SHA-1 blocks, never a new key schedule.
class RunningHmac {
 public:
  explicit RunningHmac(std::string_view key);
  void Update(ByteView data);
  void Update(std::string_view data) {
    Update(ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // The first n bytes of the MAC of everything so far.
  Bytes Digest(size_t n = 20) const;
  // The same into out (n at most 20).
  void DigestTo(uint8_t* out, size_t n) const;
  // Whether body opens with the first kTagSize bytes of the MAC of this state fed the rest of
  // body; when it does, the state is fed the rest of body (not the tag).
  bool CheckTagged(ByteView body);

 private:
  // Two SHA_CTX, kept as bytes so that this header needs no deprecated declaration.
  static constexpr size_t kStateSize = 96;
  alignas(8) uint8_t inner_[kStateSize];
  alignas(8) uint8_t outer_[kStateSize];
};

// A running HMAC-SHA1(password) fed random || suffix first: version 3's MACs ("" for the
// handshake server's records, "C" and "S" for the data of each direction).
RunningHmac SeededMac(std::string_view password, ByteView random, std::string_view suffix);

// The version 3 session id: 28 random bytes, then the first 4 bytes of HMAC-SHA1(password) over
// the ClientHello message with those 4 bytes zero.
Bytes V3SessionId(std::string_view password, ByteView hello_message);
// Whether a ClientHello message (session id at the offset) carries that mark for password.
bool CheckV3SessionId(std::string_view password, ByteView hello_message, size_t session_id_offset);

// The record header of a record of type with a body of n bytes.
void PutHeader(uint8_t* out, uint8_t type, size_t n);
// An alert record: fatal bad_record_mac.
ByteView BadRecordMacAlert();

// SHA-256(password || server_random): the key the front XORs the handshake server's records
// with in version 3.
Bytes XorKey(std::string_view password, ByteView server_random);
// XORs data with the key repeated.
void XorWith(uint8_t* data, size_t n, ByteView key);

}  // namespace torvane::transport::shadowtls
