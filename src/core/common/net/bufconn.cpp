/*
 * Buffers reads from a connection so that bytes can be inspected before they are consumed.
 * BufferedReader keeps unread bytes between r_ and w_ and holds back a source error until those
 * bytes are gone; BufferedConn reads through it while it has one, and directly from the inner
 * connection afterwards.
 */
#include "core/common/net/bufconn.h"

#include <algorithm>
#include <cstring>

namespace torvane::net {

const Error ErrBufferFull = Error::Sentinel("bufio: buffer full");
const Error ErrNegativeCount = Error::Sentinel("bufio: negative count");
const Error ErrInvalidUnreadByte = Error::Sentinel("bufio: invalid use of UnreadByte");

BufferedReader::BufferedReader(ConnPtr src, size_t size)
    : src_(std::move(src)), buf_(std::max<size_t>(size, 16)) {}

// Hands out the pending error once and clears it, so a later call tries the source again.
Error BufferedReader::ReadErr() {
  Error e = std::move(err_);
  err_ = Error();
  return e;
}

// Callers must leave room in the buffer: when it is full the loop never runs and UnexpectedEOF is
// recorded.
void BufferedReader::Fill() {
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  // A source that keeps returning nothing without an error would spin; give up after a while.
  for (int i = 0; i < 100 && w_ < buf_.size(); ++i) {
    IoResult res = src_->Read(std::span(buf_).subspan(w_));
    w_ += res.n;
    if (res.err) {
      err_ = res.err;
      return;
    }
    if (res.n > 0) return;
  }
  err_ = errors::UnexpectedEOF;
}

BufferedReader::PeekResult BufferedReader::Peek(size_t n) {
  // Filling may move the data, so the last byte can no longer be put back.
  last_byte_ = -1;
  while (w_ - r_ < n && w_ - r_ < buf_.size() && !err_) Fill();
  if (n > buf_.size()) return {std::span(buf_).subspan(r_, w_ - r_), ErrBufferFull};
  Error err;
  size_t avail = w_ - r_;
  if (avail < n) {
    n = avail;
    err = ReadErr();
    if (!err) err = ErrBufferFull;
  }
  return {std::span(buf_).subspan(r_, n), err};
}

IoResult BufferedReader::Discard(size_t n) {
  last_byte_ = -1;
  size_t remain = n;
  for (;;) {
    size_t skip = std::min(w_ - r_, remain);
    r_ += skip;
    remain -= skip;
    if (remain == 0) return {n, Error()};
    // Checked only after buffered bytes are skipped, so data that arrived with an error still
    // counts.
    if (err_) return {n - remain, ReadErr()};
    Fill();
  }
}

IoResult BufferedReader::Read(std::span<uint8_t> p) {
  // An empty read reports a pending error only when no bytes are waiting.
  if (p.empty()) return {0, Buffered() > 0 ? Error() : ReadErr()};
  if (r_ == w_) {
    if (err_) return {0, ReadErr()};
    if (p.size() >= buf_.size()) {
      // A large read goes straight into p rather than through the buffer.
      IoResult res = src_->Read(p);
      if (res.n > 0) last_byte_ = p[res.n - 1];
      return res;
    }
    r_ = w_ = 0;
    IoResult res = src_->Read(buf_);
    if (res.n == 0) return {0, res.err};
    w_ = res.n;
    // Kept for a later call, since this one still has bytes to deliver.
    err_ = res.err;
  }
  size_t n = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), buf_.data() + r_, n);
  r_ += n;
  last_byte_ = p[n - 1];
  return {n, Error()};
}

Result<uint8_t> BufferedReader::ReadByte() {
  last_byte_ = -1;
  while (r_ == w_) {
    if (err_) return ReadErr();
    Fill();
  }
  uint8_t c = buf_[r_++];
  last_byte_ = c;
  return c;
}

Error BufferedReader::UnreadByte() {
  // Data at the very front leaves no slot before it, as happens when AppendData has moved it
  // there.
  if (last_byte_ < 0 || (r_ == 0 && w_ > 0)) return ErrInvalidUnreadByte;
  if (r_ > 0) {
    --r_;
  } else {
    w_ = 1;  // r_ == w_ == 0: the buffer is empty, put the byte at the front
  }
  buf_[r_] = static_cast<uint8_t>(last_byte_);
  last_byte_ = -1;
  return Error();
}

// Counts the room on both sides. With 16 bytes, r_ at 4 and w_ at 14, two are free behind and four
// in front: five bytes fit after a move, seven are refused.
bool BufferedReader::AppendData(std::span<const uint8_t> p) {
  size_t size = buf_.size();
  if (size - w_ + r_ < p.size()) return false;
  if (size - w_ < p.size()) {
    if (r_ != 0) {
      std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
  }
  if (!p.empty()) std::memcpy(buf_.data() + w_, p.data(), p.size());
  w_ += p.size();
  return true;
}

std::vector<uint8_t> BufferedReader::TakeBuffered() {
  std::vector<uint8_t> out(buf_.begin() + r_, buf_.begin() + w_);
  r_ = w_;
  last_byte_ = -1;
  return out;
}

BufferedConn::BufferedConn(ConnPtr inner, BufferedReaderPtr reader, bool peeked)
    : PassThroughWrapper(std::move(inner)), r_(std::move(reader)), peeked_(peeked) {}

BufferedReader::PeekResult BufferedConn::Peek(size_t n) {
  peeked_ = true;
  if (!r_) return {{}, errors::Unsupported};
  return r_->Peek(n);
}

IoResult BufferedConn::Discard(size_t n) {
  if (!r_) return {0, errors::Unsupported};
  return r_->Discard(n);
}

Result<uint8_t> BufferedConn::ReadByte() {
  if (!r_) return errors::Unsupported;
  return r_->ReadByte();
}

Error BufferedConn::UnreadByte() {
  if (!r_) return errors::Unsupported;
  return r_->UnreadByte();
}

IoResult BufferedConn::Read(std::span<uint8_t> p) {
  if (r_) return r_->Read(p);
  return inner_->Read(p);
}

// A call that returns bytes keeps the reader; a call that finds none drops it.
std::vector<uint8_t> BufferedConn::ReadCached() {
  if (r_ && r_->Buffered() > 0) return r_->TakeBuffered();
  r_.reset();
  return {};
}

BufferedConnPtr NewBufferedConn(ConnPtr conn) {
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(conn)) return b;
  // The reader takes a copy of the pointer, because conn is moved into the wrapper next.
  auto reader = std::make_shared<BufferedReader>(conn);
  return std::make_shared<BufferedConn>(std::move(conn), std::move(reader), false);
}

ConnPtr WarpConnWithBioReader(ConnPtr conn, BufferedReaderPtr reader) {
  if (!reader || reader->Buffered() == 0) return conn;
  // Wrapping again over the same reader would only add a layer.
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(conn); b && b->Reader() == reader)
    return conn;
  return std::make_shared<BufferedConn>(std::move(conn), std::move(reader), true);
}

}  // namespace torvane::net
