#pragma once
// `BufferedReader`: a read buffer over a stream connection (peek, discard, single bytes, push
// back of the last byte, and appending bytes behind those buffered).
// `BufferedConn`: a connection read through such a buffer, so that a listener or the tunnel can
// look at the first bytes without consuming them. Once the buffer is drained through
// `ReadCached` the reader is dropped for good and reads go straight to the inner connection,
// which lets a copier bypass the wrapper.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/common/net/wrapper.h"

namespace torvane::net {

extern const Error ErrBufferFull;         // "bufio: buffer full"
extern const Error ErrNegativeCount;      // "bufio: negative count"
extern const Error ErrInvalidUnreadByte;  // "bufio: invalid use of UnreadByte"

inline constexpr size_t kDefaultBufferedReaderSize = 4096;

class BufferedReader {
 public:
  explicit BufferedReader(ConnPtr src, size_t size = kDefaultBufferedReaderSize);

  struct PeekResult {
    std::span<const uint8_t> bytes;  // valid until the next call on this reader
    Error err;
  };
  // The next n bytes without consuming them; fewer with an error at end of stream, or with
  // ErrBufferFull when n exceeds the buffer.
  PeekResult Peek(size_t n);
  // Skips n bytes, reading as needed; the count skipped and the error that stopped it.
  IoResult Discard(size_t n);
  IoResult Read(std::span<uint8_t> p);
  Result<uint8_t> ReadByte();
  Error UnreadByte();
  size_t Buffered() const { return w_ - r_; }
  size_t Size() const { return buf_.size(); }
  // Appends p behind the buffered bytes, moving them to the front when that makes room. False
  // when the buffer cannot take p; nothing changes then.
  bool AppendData(std::span<const uint8_t> p);
  // Takes all buffered bytes out (a copy); empty when none.
  std::vector<uint8_t> TakeBuffered();

  // Read and write positions, for tests and diagnostics.
  size_t ReadPos() const { return r_; }
  size_t WritePos() const { return w_; }

 private:
  // One read from the source into the free room behind w_ (moving data to the front first).
  void Fill();
  Error ReadErr();

  ConnPtr src_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
  Error err_;
  int last_byte_ = -1;
};
using BufferedReaderPtr = std::shared_ptr<BufferedReader>;

class BufferedConn final : public PassThroughWrapper {
 public:
  BufferedConn(ConnPtr inner, BufferedReaderPtr reader, bool peeked);

  const BufferedReaderPtr& Reader() const { return r_; }
  BufferedReader::PeekResult Peek(size_t n);
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }
  // These need the reader; after ReadCached dropped it they fail with errors::Unsupported.
  IoResult Discard(size_t n);
  Result<uint8_t> ReadByte();
  Error UnreadByte();
  size_t Buffered() const { return r_ ? r_->Buffered() : 0; }
  bool AppendData(std::span<const uint8_t> p) { return r_ && r_->AppendData(p); }

  IoResult Read(std::span<uint8_t> p) override;
  std::vector<uint8_t> ReadCached() override;
  bool ReaderReplaceable() const override { return !r_ || r_->Buffered() == 0; }

 private:
  BufferedReaderPtr r_;
  bool peeked_;
};
using BufferedConnPtr = std::shared_ptr<BufferedConn>;

// conn itself when it already is a BufferedConn; otherwise a new one with a 4096-byte reader.
BufferedConnPtr NewBufferedConn(ConnPtr conn);
// conn over the given reader, which may already hold bytes read from conn. conn unchanged when
// the reader is absent or empty, or when conn already reads through it.
ConnPtr WarpConnWithBioReader(ConnPtr conn, BufferedReaderPtr reader);

}  // namespace torvane::net
