#pragma once
// The HTTP/1.1 disguise: the first write leaves as the body of a plain HTTP request (method,
// path, Host and headers chosen from the settings), later writes go on unchanged; the first read
// skips an HTTP response head, whatever its status, and bytes behind it are the first bytes read.
// The head may take at most 64 KiB: a peer that sends more gets "http: response head too large"
// rather than an ever-growing buffer.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/conn.h"

namespace torvane::transport::httpdisguise {

struct HTTPConfig {
  std::string Method;                                       // empty: GET
  std::string Host;                                         // Host unless Headers has a "Host" list
  std::vector<std::string> Path;                            // one chosen per connection; empty: "/"
  std::map<std::string, std::vector<std::string>> Headers;  // one value chosen per name
};

// The User-Agent sent when the settings name none.
extern const char kDisguiseUserAgent[];

// The request the first write of n payload bytes sends ahead of them.
std::string BuildDisguiseRequest(const HTTPConfig& config, size_t n);

class HTTPConn final : public net::Conn {
 public:
  HTTPConn(net::ConnPtr stream, HTTPConfig config);

  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override { return stream_->Close(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return stream_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }
  bool CanCloseWrite() const override { return stream_->CanCloseWrite(); }
  Error CloseWrite() override { return stream_->CloseWrite(); }
  std::shared_ptr<net::Conn> Upstream() const override { return stream_; }
  std::optional<bool> NeedHandshake() const override { return !written_; }

 private:
  const net::ConnPtr stream_;
  const HTTPConfig config_;
  // Read side.
  bool head_read_ = false;
  std::vector<uint8_t> pending_;  // the head read so far, then the bytes behind it
  size_t pending_off_ = 0;
  // Write side.
  bool written_ = false;
};

net::ConnPtr StreamHTTPConn(const net::ConnPtr& conn, HTTPConfig config);

}  // namespace torvane::transport::httpdisguise
