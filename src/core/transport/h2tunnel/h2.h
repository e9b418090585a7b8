#pragma once
// The HTTP/2 tunnel carrier: one streamed PUT on an HTTP/2 connection (prior knowledge, on a
// stream that is usually TLS with "h2"); its request body carries the upload and its response
// body the download. The connection preface and settings leave at creation; the request goes out
// once, with the first read or write (the other one waits for it and uses the same request).
#include <memory>
#include <string>
#include <vector>

#include "core/common/http2/session.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"

namespace torvane::transport::h2tunnel {

struct H2Config {
  std::vector<std::string> Hosts;  // authorities to choose from; must not be empty
  std::string Path;
};

// Creates the HTTP/2 connection on conn (cancelling ctx closes conn and fails the creation with
// ctx's error). An empty Hosts list fails before anything is sent. The tunnel owns conn once
// the connection is made (a failing creation closes it).
Result<net::ConnPtr> StreamH2Conn(const ContextPtr& ctx, const net::ConnPtr& conn, H2Config config);

class H2Conn final : public net::Conn {
 public:
  H2Conn(net::ConnPtr stream, http2::ClientConnectionPtr session, H2Config config);
  ~H2Conn() override;

  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  // Ends the request body and closes the connection below.
  Error Close() override;
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return stream_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;
  std::shared_ptr<net::Conn> Upstream() const override { return stream_; }

 private:
  // Sends the request and waits for the response head, once; its error for every caller.
  Error Open();

  const net::ConnPtr stream_;
  const http2::ClientConnectionPtr session_;
  const H2Config config_;
  const std::shared_ptr<http2::Body> upload_;
  ContextPtr ctx_;  // ends with Close, so that a waiting opening gives up
  CancelFunc cancel_;
  Once open_once_;
  Error open_err_;
  http2::ClientStreamPtr request_;
  std::shared_ptr<http2::Body> download_;
  std::mutex mu_;  // the deadlines below and download_ once set
  TimePoint read_deadline_ = kNoDeadline;
};

}  // namespace torvane::transport::h2tunnel
