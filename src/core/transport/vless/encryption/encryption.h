#pragma once
// The VLESS encryption layer "mlkem768x25519plus": a handshake over a chain of static X25519 and
// ML-KEM-768 keys (full, with fresh ML-KEM-768 and X25519 exchanges and a session ticket, or
// resumed with that ticket and the first data), disguised by padding sent in timed fragments,
// after which every byte travels in records shaped like TLS 1.3 application data:
//
//   record: 17 03 03 | length L (2, sealed part: plaintext + 16) | AEAD(plaintext), AD = header
//
// Keys derive from the connection's united key (PFS key || NFS key) with BLAKE3 in
// key-derivation mode; nonces are 96-bit big-endian counters, and a direction re-keys from the
// record sealed with the last counter value. In the masking mode "random" an `XorConn` under
// the records hides every record header behind an AES-256-CTR key stream.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/net/copy.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/timer.h"
#include "core/transport/vless/vision/vision.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace torvane::transport::vless::encryption {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr size_t kMaxPlaintext = 8192;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kMinRecord = 17;
inline constexpr size_t kMaxRecord = 17000;

// An AEAD cipher (AES-256-GCM or ChaCha20-Poly1305) with a 96-bit big-endian nonce counter.
class AEAD {
 public:
  AEAD(std::span<const uint8_t, 32> key, bool aes);
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  // Seals plaintext into out (plaintext.size() + 16 bytes; out may be where plaintext is).
  // Without an explicit nonce the counter is incremented first and its new value is the nonce.
  void Seal(uint8_t* out, const uint8_t* nonce, ByteView plaintext, ByteView aad);
  // Opens ciphertext||tag into out (ciphertext.size() - 16 bytes; may be in place). False on a
  // failed check (or a ciphertext shorter than the tag); the counter moves either way.
  bool Open(uint8_t* out, const uint8_t* nonce, ByteView ciphertext, ByteView aad);
  // True while the counter stands at twelve 0xFF bytes.
  bool NonceAtMax() const;
  bool UsesAES() const { return aes_; }

  std::array<uint8_t, 12> Nonce{};

 private:
  void Increment();
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  bool aes_;
};

// An AES-256-CTR key stream.
class CTR {
 public:
  CTR(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> iv);
  ~CTR();
  CTR(const CTR&) = delete;
  CTR& operator=(const CTR&) = delete;
  // XORs n bytes in place with the next n key-stream bytes.
  void XorKeyStream(uint8_t* data, size_t n);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// The AEAD keyed by BLAKE3 derive-key(context, key), 32 bytes.
std::unique_ptr<AEAD> NewAEAD(ByteView context, ByteView key, bool aes);
// The AES-256-CTR stream keyed by BLAKE3 derive-key("VLESS", key) starting at the block iv.
std::unique_ptr<CTR> NewCTR(ByteView key, std::span<const uint8_t, 16> iv);

// "new handshake needed": a resumed connection whose ticket the server no longer holds.
extern const Error ErrNewHandshakeNeeded;

struct Header {
  size_t length = 0;  // L when the first three bytes are 17 03 03, even when it is out of range
  Error err;          // "invalid header: [a b c d e]"
};
Header DecodeHeader(std::span<const uint8_t, 5> header);

// Whether the processor has AES and carry-less multiplication instructions (the client picks
// AES-256-GCM then, else ChaCha20-Poly1305; the server follows by trial).
bool HasAESGCMHardware();

// Masks the record headers of a record stream in both directions (mode "random").
class XorConn final : public net::Conn {
 public:
  XorConn(net::ConnPtr conn, std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peer_ctr,
          size_t out_skip, size_t in_skip);

  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  // Masks b in place and writes it in one write.
  net::IoResult WriteMasked(std::span<uint8_t> b);
  Error Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override { return net::CloseWrite(conn_); }
  std::shared_ptr<net::Conn> Upstream() const override { return conn_; }

  // A 0-RTT client learns the receiving stream from the server random.
  void SetPeerCTR(std::unique_ptr<CTR> peer_ctr) { in_.ctr = std::move(peer_ctr); }

 private:
  struct Direction {
    std::unique_ptr<CTR> ctr;
    size_t skip = 0;
    std::array<uint8_t, 5> header{};
    size_t header_len = 0;
  };
  // Walks b: skipped bytes pass, header bytes are XORed with the stream (outbound: collected
  // before masking; inbound: after unmasking) and each complete header sets the next skip.
  static bool Walk(Direction& d, std::span<uint8_t> b, bool inbound);

  net::ConnPtr conn_;
  Direction out_, in_;  // CTR and PeerCTR with their skips and partial headers
};

class ClientInstance;

// The record connection the handshakes return. One reader and one writer may use it at once.
// It is an outer layer the Vision flow can look through: the decrypted bytes not handed out
// yet, nothing undecrypted (records are read whole), and the connection beneath.
class CommonConn final : public net::Conn, public vision::OuterLayer {
 public:
  explicit CommonConn(net::ConnPtr conn, bool use_aes) : conn_(std::move(conn)), UseAES(use_aes) {}

  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override { return net::CloseWrite(conn_); }

  std::vector<uint8_t> TakeDecrypted() override;
  std::vector<uint8_t> TakeUndecrypted() override { return {}; }
  net::ConnPtr RawConn() const override { return conn_; }

  // The connection beneath (an XorConn in mode "random"); set by the handshakes.
  net::ConnPtr conn_;
  bool UseAES;
  std::shared_ptr<ClientInstance> Client;  // 0-RTT client until the first valid record
  Bytes UnitedKey;
  std::optional<Bytes> PreWrite;
  std::unique_ptr<AEAD> Aead;
  std::unique_ptr<AEAD> PeerAead;
  std::optional<size_t> PeerPadding;

 private:
  Mutex read_mu_, write_mu_;
  Bytes raw_input_;  // one received record; never holds data between calls
  Bytes input_;      // decrypted bytes that did not fit the caller's buffer
  size_t input_pos_ = 0;
};

// A probability in percent and two bounds of a padding length or gap.
struct PaddingPart {
  int64_t P = 0, A = 0, B = 0;
};
struct Padding {
  std::vector<PaddingPart> Lens, Gaps;
};
// "" gives no parts (the defaults apply when drawing).
Result<Padding> ParsePadding(std::string_view text);
struct PaddingDraw {
  size_t length = 0;             // the sum of lens
  std::vector<size_t> lens;      // one per length part
  std::vector<int64_t> gaps_ms;  // one per gap part
};
PaddingDraw CreatPadding(const Padding& padding);
// a when a == b, else uniform in [min(a, b), max(a, b)).
int64_t RandBetween(int64_t a, int64_t b);

enum class KeyKind { X25519, MLKEM768 };

// One hop of the chain as the client knows it.
struct ClientHop {
  KeyKind kind;
  Bytes public_bytes;  // 32 or 1184
  std::array<uint8_t, 32> hash;
};
// One hop of the chain as the server knows it.
struct ServerHop {
  KeyKind kind;
  Bytes secret;        // X25519 private key, or the ML-KEM-768 decapsulation key
  Bytes public_bytes;  // 32 or 1184
  std::array<uint8_t, 32> hash;
};

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  Error Init(const std::vector<Bytes>& nfs_pkeys, int xor_mode, int64_t seconds,
             std::string_view padding);
  Result<std::shared_ptr<CommonConn>> Handshake(const net::ConnPtr& conn);

  std::vector<ClientHop> Hops;
  // AES-256-GCM when the processor has it, else ChaCha20-Poly1305.
  bool PreferAES = HasAESGCMHardware();
  size_t RelaysLength = 0;
  int XorMode = 0;
  int64_t Seconds = 0;
  Padding Pad;

  // The stored ticket, usable while now is before Expire.
  mutable std::shared_mutex RWLock;
  TimePoint Expire{};
  Bytes PfsKey;
  Bytes Ticket;
};

struct ServerSession {
  Bytes PfsKey;
  std::mutex mu;
  std::set<std::array<uint8_t, 32>> NfsKeys;
  // Adds the key; false when it was there already.
  bool Insert(const std::array<uint8_t, 32>& nfs_key);
};

class ServerInstance : public std::enable_shared_from_this<ServerInstance> {
 public:
  ~ServerInstance();
  Error Init(const std::vector<Bytes>& nfs_skeys, int xor_mode, int64_t seconds_from,
             int64_t seconds_to, std::string_view padding);
  Result<std::shared_ptr<CommonConn>> Handshake(const net::ConnPtr& conn);
  // Ends ticket issuing's clean-up task.
  void Close();
  // One clean-up pass for the minute m (Unix time in minutes); the task runs it every 60 s.
  void CleanUp(int64_t minute);

  std::vector<ServerHop> Hops;
  size_t RelaysLength = 0;
  int XorMode = 0;
  int64_t SecondsFrom = 0, SecondsTo = 0;
  Padding Pad;

  mutable std::shared_mutex RWLock;
  bool Closed = false;
  std::map<int64_t, std::array<uint8_t, 16>> Lasts;
  std::deque<std::array<uint8_t, 16>> Tickets;
  std::map<std::array<uint8_t, 16>, std::shared_ptr<ServerSession>> Sessions;

 private:
  void Schedule();
  Timer cleanup_;
};

// The "encryption" option of a VLESS node: none for "" and "none".
Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view option);
// The "decryption" option of a VLESS server: none for "" and "none".
Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view option);

// Server handshakes completed since start, full and resumed (diagnostics and tests).
uint64_t FullHandshakeCount();
uint64_t ResumedHandshakeCount();

// URL-safe base64 without padding; nullopt when the text is not that.
std::optional<Bytes> DecodeRawURLBase64(std::string_view text);

}  // namespace torvane::transport::vless::encryption
