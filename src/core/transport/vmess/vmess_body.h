#pragma once
// The body of a VMess stream, one direction at a time. With chunk streaming each chunk is a
// 2-byte size (masked with the SHAKE128 stream of the body IV under chunk masking, or itself
// sealed under authenticated length) followed by the sealed payload and, under global padding,
// up to 63 random bytes; a chunk whose payload is empty ends the direction. Without chunk
// streaming the body is the bare payload. The legacy security ("aes-128-cfb") carries each
// payload behind its FNV-1a checksum inside an AES-128-CFB stream.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/net/wrapper.h"
#include "core/common/net/write_size.h"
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
  // The most bytes the encoding of a payload of n bytes takes (padding included).
  size_t MaxEncoded(size_t n) const { return Chunked() ? SizeBytes() + n + Overhead() + 63 : n; }
  // The largest payload whose encoding, in chunks of kMaxPayload, never takes more than room
  // bytes (0 when not even one byte fits).
  size_t PayloadFitting(size_t room) const;
  // Encodes payload as Append does into out, which has room for MaxEncoded(payload.size())
  // bytes; the bytes written.
  Result<size_t> Encode(std::span<const uint8_t> payload, uint8_t* out);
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
  // A sealed payload that fits into `into` is opened there (the span returned points into it),
  // which spares the caller a copy; else it is opened where it lies in the source.
  Result<std::span<uint8_t>> Next(Source& source, size_t max = BodyWriter::kMaxPayload,
                                  std::span<uint8_t> into = {});
  // The next chunk's payload when the source holds all of it already (without reading), else
  // nothing; a failure in what it holds is returned as Next would. With fit_only a sealed
  // payload larger than `into` stays where it is, unopened, for a later call (nothing then).
  std::optional<Result<std::span<uint8_t>>> NextBuffered(Source& source,
                                                         std::span<uint8_t> into = {},
                                                         bool fit_only = false);

 private:
  // buffered_only: take nothing that would need a read (the result is then nullopt); fit_only:
  // leave a sealed payload that does not fit into `into` unopened (the result is then nullopt).
  std::optional<Result<std::span<uint8_t>>> NextChunk(Source& source, size_t max,
                                                      bool buffered_only, std::span<uint8_t> into,
                                                      bool fit_only = false);
  bool ended_ = false;
  bool have_size_ = false;  // the current chunk's size is read, its body not yet
  size_t size_ = 0, padding_ = 0;
  Error failed_;  // the first failure, which every later call returns
};

extern const Error ErrPacketTooLarge;  // "vmess: packet too large"

// One side of a VMess stream over inner, the same on the client and the server: the body
// writer of the side's own direction, the body reader of the other, and the header the side
// owes before its first body bytes (the client's request, the server's response), which leaves
// in one write with them. Reads hand out payloads; further chunks already buffered fill the
// rest of a read without another read below. In packet mode each write is one datagram in one
// chunk and each read hands out one whole datagram (one that does not fit is dropped).
class BodyConn : public net::ConnWrapper, public net::WriteSizeHint {
 public:
  BodyConn(net::ConnPtr inner, std::unique_ptr<Source> source, BodyWriter writer, BodyReader reader,
           std::vector<uint8_t> header, bool packet);

  net::IoResult Read(std::span<uint8_t> p) override;
  // An empty write sends the header when it is still owed.
  net::IoResult Write(std::span<const uint8_t> p) override;
  // A chunked body ends with its end marker whatever lies below; a bare one needs the layer below.
  bool CanCloseWrite() const override { return writer_.Chunked() || inner_->CanCloseWrite(); }
  // Sends the end marker (and the header when it is still owed), then half-closes below.
  Error CloseWrite() override;
  std::optional<bool> NeedHandshake() const override { return std::nullopt; }
  // The stream's payload whose chunks fill one write that suits the layer below (its own hint,
  // or one full-sized segment of a socket): a busy relay's batch then leaves in one write and
  // one segment, not a full one and a small one.
  size_t PreferredWriteSize() const override;

  // Sends the owed header alone.
  Error SendHeader();

 protected:
  // Runs before the first read hands anything out (the client checks the response header
  // here); a failure other than a deadline stays and every later read returns it.
  virtual Error BeforeRead() { return Error(); }
  bool HeaderOwed() const;
  Source& source() { return *source_; }

 private:
  // Writes body after the header while that is owed, in one write below. Called with write_mu_.
  Error Flush(std::span<const uint8_t> body);
  // Encodes the payloads of p (at most kWriteBatch bytes) into the batch and writes them.
  Error WriteBatch(std::span<const uint8_t> p);
  bool HeaderOwedLocked() const { return !header_.empty(); }

  std::unique_ptr<Source> source_;
  const bool packet_;
  BodyReader reader_;
  std::span<uint8_t> pending_;
  bool read_ready_ = false;
  Error read_error_;
  mutable std::mutex write_mu_;  // one writer at a time; the header goes first
  BodyWriter writer_;
  std::vector<uint8_t> header_;       // the header while it is still owed
  std::unique_ptr<uint8_t[]> batch_;  // the encoded chunks of one write below, made on first use
  bool write_closed_ = false;
};

}  // namespace torvane::transport::vmess
