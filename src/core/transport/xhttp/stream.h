#pragma once
// The stream pieces both ends of the carrier build connections from: a reading side and a
// writing side, each with its own close and deadline, joined into one net::Conn.
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "core/common/http/utils/httputils.h"
#include "core/common/http2/body.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/signal.h"

namespace torvane::transport::xhttp {

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual net::IoResult Read(std::span<uint8_t> p) = 0;
  virtual Error Close() = 0;
  // A passed deadline fails a waiting or later read with errors::Timeout; the zero time clears.
  virtual Error SetReadDeadline(TimePoint t) = 0;
};
using ReadCloserPtr = std::shared_ptr<ReadCloser>;

class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual net::IoResult Write(std::span<const uint8_t> p) = 0;
  virtual Error Close() = 0;
  // Ends the writing the protocol's way (the end of a request or reply body), leaving the
  // reading side of the stream as it is; a writer with nothing more to end closes.
  virtual Error CloseWrite() { return Close(); }
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};
using WriteCloserPtr = std::shared_ptr<WriteCloser>;

// The reading end of an HTTP/2 body.
class BodyReadCloser final : public ReadCloser {
 public:
  explicit BodyReadCloser(std::shared_ptr<http2::Body> body, std::function<void()> on_close = {})
      : body_(std::move(body)), on_close_(std::move(on_close)) {}
  net::IoResult Read(std::span<uint8_t> p) override { return body_->Read(p); }
  Error Close() override;
  Error SetReadDeadline(TimePoint t) override {
    body_->SetReadDeadline(t);
    return Error();
  }

 private:
  std::shared_ptr<http2::Body> body_;
  std::function<void()> on_close_;
  std::once_flag once_;
};

// The writing end of an HTTP/2 body (a pipe into a request or a reply).
class BodyWriteCloser final : public WriteCloser {
 public:
  explicit BodyWriteCloser(std::shared_ptr<http2::Body> body) : body_(std::move(body)) {}
  net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override {
    body_->CloseWrite();
    return Error();
  }
  Error SetWriteDeadline(TimePoint t) override {
    body_->SetWriteDeadline(t);
    return Error();
  }

 private:
  std::shared_ptr<http2::Body> body_;
};

// The read side that exists before the response does: reads wait for the outcome.
class WaitReadCloser final : public ReadCloser {
 public:
  // The response body arrived; closed at once when the reader was closed before.
  void Set(ReadCloserPtr body) { Setup(std::move(body), Error()); }
  void CloseWithError(Error err) { Setup(nullptr, std::move(err)); }
  net::IoResult Read(std::span<uint8_t> p) override;
  Error Close() override;
  Error SetReadDeadline(TimePoint t) override;

 private:
  void Setup(ReadCloserPtr body, Error err);
  Signal wait_;
  std::mutex mu_;
  bool set_ = false;
  ReadCloserPtr rc_;
  Error err_;
  TimePoint deadline_ = kNoDeadline;
};

// One carried stream: reads from reader, writes to writer; Close closes the writer, then the
// reader, then runs on_close; CloseWrite ends the writer alone. Safe for one reader and one writer
// at once, and Close from any task.
class SplitConn final : public net::Conn {
 public:
  SplitConn(WriteCloserPtr writer, ReadCloserPtr reader, std::function<void()> on_close)
      : writer_(std::move(writer)), reader_(std::move(reader)), on_close_(std::move(on_close)) {}
  ~SplitConn() override;

  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  // Ends the writer only: the download goes on after the upload has ended.
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override { return writer_->CloseWrite(); }
  net::Addr LocalAddr() const override { return addr_.LocalAddr(); }
  net::Addr RemoteAddr() const override { return addr_.RemoteAddr(); }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override { return reader_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return writer_->SetWriteDeadline(t); }

  httputils::NetAddr& Addr() { return addr_; }

 private:
  WriteCloserPtr writer_;
  ReadCloserPtr reader_;
  std::function<void()> on_close_;
  httputils::NetAddr addr_;
  std::once_flag once_;
  Error close_err_;
};

}  // namespace torvane::transport::xhttp
