#pragma once
// The Restls wire after the handshake: every record (type application_data) opens with a
// 12-byte auth header, then the data, then padding:
//
//   tag[8] = HMAC(ServerRandom || direction || counter || [first client record: its Finished
//            record] || the rest of the record)[0:8]
//   length[2], command[2], each XOR the first 4 bytes of HMAC(the first 32 payload bytes)
//   data[length] || padding          (the payload)
//
// HMAC is HMAC-SHA256 keyed by the password; direction is "client-to-server" or
// "server-to-client"; counter counts the records of a direction from 0, big-endian in 8 bytes.
// Also here: the mark of the handshake (the front XORs the first 16 bytes of the server's first
// record after its change_cipher_spec with HMAC(ServerRandom)) and the session ids that prove
// the password in the ClientHello.
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"
#include "core/component/tls/wire.h"

namespace torvane::transport::restls {

using tls::Bytes;
using tls::ByteView;

inline constexpr size_t kHeaderSize = 5;       // the TLS record header
inline constexpr size_t kAuthHeaderSize = 12;  // tag, length, command
inline constexpr size_t kTagSize = 8;
inline constexpr size_t kMaskedBytes = 32;  // the payload bytes the mask is taken over
inline constexpr size_t kMarkSize = 16;
// The longest record body written: what TLS allows a protected record.
inline constexpr size_t kMaxRecordBody = 16384 + 256;
inline constexpr size_t kMaxPayload = kMaxRecordBody - kAuthHeaderSize;

// Commands: the high byte says what, the low byte its argument.
inline constexpr uint16_t kCommandNone = 0;
inline constexpr uint16_t kCommandResponse = 0x0100;  // | n: answer with n records
inline uint16_t ResponseCommand(uint8_t n) { return n ? kCommandResponse | n : kCommandNone; }

extern const Error ErrBadRecordMac;  // "restls: bad record MAC"
extern const Error ErrBadRecord;     // "restls: malformed record"

// HMAC-SHA256 keyed by the password; the key is set up once and copied per use.
class Key {
 public:
  explicit Key(std::string_view password);
  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // One MAC over the parts in order.
  Bytes Mac(std::initializer_list<ByteView> parts) const;

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};
using KeyPtr = std::shared_ptr<const Key>;

// The ServerRandom of a record that opens with a ServerHello; nullopt for anything else,
// a HelloRetryRequest included (its random is a constant, no key for anything).
std::optional<Bytes> ServerRandomOf(ByteView record);

// The first 16 bytes of HMAC(ServerRandom): what the front XORs its first protected record with.
Bytes MarkOf(const Key& key, ByteView server_random);
// XORs the first kMarkSize bytes of a record's body (header included in record) with the mark.
Bytes Marked(ByteView record, ByteView mark);

// TLS 1.3 session id: HMAC(key-share entries || PSK identities)[0:16] || 16 random bytes.
Bytes SessionId13(const Key& key, ByteView key_share_entries, ByteView psk_identities);
// TLS 1.2 session id: HMAC(ECDHE public)[0:16] || HMAC(session ticket)[0:16].
Bytes SessionId12(const Key& key, ByteView ecdhe_public, ByteView session_ticket);

// The record codec of one direction.
class Sealer {
 public:
  Sealer(KeyPtr key, ByteView server_random, bool client);
  // Appends one record of data, padding bytes of random filling and the command; extra goes
  // into the tag after the counter (the client's Finished record, on its first record).
  void Seal(ByteView data, size_t padding, uint16_t command, Bytes& out, ByteView extra = {});
  // The same with the padding given.
  void Seal(ByteView data, ByteView padding, uint16_t command, Bytes& out, ByteView extra = {});

 private:
  KeyPtr key_;
  Bytes prefix_;  // ServerRandom || direction
  uint64_t counter_ = 0;
};

class Opener {
 public:
  Opener(KeyPtr key, ByteView server_random, bool client_sent);
  struct Opened {
    ByteView data;  // in the record
    uint16_t command = kCommandNone;
  };
  // The body of one record (after the 5-byte header). A tag that does not check is
  // ErrBadRecordMac and leaves the counter where it was, so that the record may be something
  // else (a ticket of the handshake); a length past the payload is ErrBadRecord.
  Result<Opened> Open(ByteView body, ByteView extra = {});

 private:
  KeyPtr key_;
  Bytes prefix_;
  uint64_t counter_ = 0;
};

}  // namespace torvane::transport::restls
