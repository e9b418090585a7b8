#pragma once
// The body of a VMess stream, one direction at a time. With chunk streaming each chunk is a
// 2-byte size (masked with the SHAKE128 stream of the body IV under chunk masking, or itself
// sealed under authenticated length) followed by the sealed payload and, under global padding,
// up to 63 random bytes; a chunk whose payload is empty ends the direction. Without chunk
// streaming the body is the bare payload. The legacy security ("aes-128-cfb") carries each
// payload behind its FNV-1a checksum inside an AES-128-CFB stream.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/common/net/conn.h"
#include "core/transport/vmess/vmess_crypto.h"

namespace torvane::transport::vmess {

enum class Security : uint8_t {
  Legacy = 1,  // aes-128-cfb
  Auto = 2,
  Aes128Gcm = 3,
  Chacha20Poly1305 = 4,
  None = 5,
  Zero = 6,
};

// Request option bits.
inline constexpr uint8_t kOptionChunkStream = 0x01;
inline constexpr uint8_t kOptionChunkMasking = 0x04;
inline constexpr uint8_t kOptionGlobalPadding = 0x08;
inline constexpr uint8_t kOptionAuthenticatedLength = 0x10;

extern const Error ErrInvalidChunk;  // "vmess: invalid chunk"
extern const Error ErrChunkAuth;     // "vmess: chunk authentication failed"

struct BodyKeys {
  Bytes16 key{};
  Bytes16 iv{};
};

// The sealing state both directions share: the payload AEAD with its counter, the size AEAD
// under authenticated length, and the mask stream.
class ChunkState {
 public:
  ChunkState(Security security, uint8_t options, const BodyKeys& keys);
  bool Chunked() const { return (options_ & kOptionChunkStream) != 0; }
  size_t Overhead() const;
  size_t SizeBytes() const { return size_aead_ ? 2 + Aead::kOverhead : 2; }

 protected:
  Security security_;
  uint8_t options_;
  BodyKeys keys_;
  std::unique_ptr<Aead> aead_, size_aead_;
  uint16_t count_ = 0, size_count_ = 0;
  std::optional<ShakeStream> shake_;
  uint8_t nonce_[12] = {};
  const uint8_t* Nonce(uint16_t& counter);
  uint16_t NextPadding();
};

class BodyWriter : public ChunkState {
 public:
  BodyWriter(Security security, uint8_t options, const BodyKeys& keys);
  // The largest payload of one chunk.
  static constexpr size_t kMaxPayload = 16 * 1024;
  // Appends the encoding of payload (at most kMaxPayload bytes when chunked; an empty payload
  // is the end marker) to out.
  Error Append(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
  // Runs bytes that go before the body through its AES-128-CFB stream, when it has one (the
  // legacy response header and the body share that stream).
  void EncryptPrefix(std::span<uint8_t> bytes) {
    if (cfb_) cfb_->Apply(bytes.data(), bytes.size());
  }
  bool HasCfb() const { return cfb_ != nullptr; }

 private:
  std::unique_ptr<CfbStream> cfb_;
};

// Bytes of a connection read ahead into a buffer; what is handed out passes through the
// AES-128-CFB stream while one is set.
class Source {
 public:
  explicit Source(net::Conn& conn) : conn_(conn) {}
  // The next n bytes, valid until the next call; errors::EOF_ when the stream ends cleanly
  // before the first of them, errors::UnexpectedEOF inside.
  Result<std::span<uint8_t>> Take(size_t n);
  // Up to max bytes that are there, reading once when none are.
  Result<std::span<uint8_t>> TakeSome(size_t max);
  // The next n bytes when they are buffered already, without reading; else nothing.
  std::optional<std::span<uint8_t>> TakeBuffered(size_t n);
  void SetCfb(std::unique_ptr<CfbStream> cfb) { cfb_ = std::move(cfb); }
  std::unique_ptr<CfbStream> ReleaseCfb() { return std::move(cfb_); }

 private:
  Error Fill(size_t n);
  std::span<uint8_t> Hand(size_t n);
  net::Conn& conn_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
  size_t final_ = 0;  // bytes before this offset are handed out as they are
  std::unique_ptr<CfbStream> cfb_;
};

class BodyReader : public ChunkState {
 public:
  BodyReader(Security security, uint8_t options, const BodyKeys& keys);
  // The next chunk's payload from source (valid until the next call; possibly empty without
  // the end), or errors::EOF_ at the end marker or a clean end of the stream. Unchunked bodies
  // hand out what is there, up to max bytes.
  Result<std::span<uint8_t>> Next(Source& source, size_t max = BodyWriter::kMaxPayload);
  // The next chunk's payload when the source holds all of it already (without reading), else
  // nothing; a failure in what it holds is returned as Next would.
  std::optional<Result<std::span<uint8_t>>> NextBuffered(Source& source);

 private:
  // buffered_only: take nothing that would need a read (the result is then nullopt).
  std::optional<Result<std::span<uint8_t>>> NextChunk(Source& source, size_t max,
                                                      bool buffered_only);
  bool ended_ = false;
  bool have_size_ = false;  // the current chunk's size is read, its body not yet
  size_t size_ = 0, padding_ = 0;
  Error failed_;  // the first failure, which every later call returns
};

}  // namespace torvane::transport::vmess
