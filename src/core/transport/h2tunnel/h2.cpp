/*
 * Carries a byte stream over one HTTP/2 request on a connection the caller supplies. StreamH2Conn
 * sets up the session and wraps it in an H2Conn, whose Read and Write both pass through Open
 * before touching their body. The upload body exists from construction, while the download body
 * appears only once the response head has arrived.
 */
#include "core/transport/h2tunnel/h2.h"

#include <random>

#include "core/common/net/conn_helpers.h"

namespace torvane::transport::h2tunnel {

Result<net::ConnPtr> StreamH2Conn(const ContextPtr& ctx, const net::ConnPtr& conn,
                                  H2Config config) {
  if (config.Hosts.empty()) return Error::New("h2: no host to send the tunnel request to");
  auto finish = net::SetupContextForConn(ctx, conn);
  auto session = http2::NewClientConnection(conn);
  Error err = session.ok() ? Error() : session.error();
  // May turn err into the context's error even though the session was made, hence the session
  // check below.
  finish(&err);
  if (err) {
    if (session.ok()) (*session)->Close();
    return err;
  }
  return net::ConnPtr(std::make_shared<H2Conn>(conn, *session, std::move(config)));
}

H2Conn::H2Conn(net::ConnPtr stream, http2::ClientConnectionPtr session, H2Config config)
    : stream_(std::move(stream)),
      session_(std::move(session)),
      config_(std::move(config)),
      upload_(std::make_shared<http2::Body>()) {
  std::tie(ctx_, cancel_) = WithCancel(Background());
}

H2Conn::~H2Conn() {
  cancel_();
  session_->Close();
}

// A failure is kept in open_err_, so later reads and writes get it without a retry. The response
// status is not examined.
Error H2Conn::Open() {
  open_once_.Do([&] {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    http2::RequestHead head;
    head.method = "PUT";
    head.scheme = "https";
    // Both bounds are inclusive: three hosts give indexes 0 to 2. An empty list would wrap the
    // upper bound, which StreamH2Conn rules out.
    head.authority =
        config_.Hosts[std::uniform_int_distribution<size_t>(0, config_.Hosts.size() - 1)(rng)];
    head.path = config_.Path.empty() ? "/" : config_.Path;
    head.fields = {{"accept-encoding", "identity"}};
    auto st = session_->Open(head, upload_);
    if (!st.ok()) {
      open_err_ = st.error();
      return;
    }
    auto res = (*st)->WaitResponse(ctx_);
    if (!res.ok()) {
      open_err_ = res.error();
      return;
    }
    // Under mu_, a concurrent SetReadDeadline either stored its value before this or finds
    // download_ set, so no deadline is lost.
    std::lock_guard lk(mu_);
    request_ = *st;
    download_ = request_->ResponseBody();
    download_->SetReadDeadline(read_deadline_);
  });
  return open_err_;
}

net::IoResult H2Conn::Read(std::span<uint8_t> p) {
  if (Error e = Open()) return {0, e};
  return download_->Read(p);
}

net::IoResult H2Conn::Write(std::span<const uint8_t> p) {
  if (Error e = Open()) return {0, e};
  return upload_->Write(p);
}

Error H2Conn::CloseWrite() {
  upload_->CloseWrite();
  return {};
}

Error H2Conn::Close() {
  upload_->CloseWrite();
  // Wakes an Open still waiting for the response.
  cancel_();
  session_->Close();
  return stream_->Close();
}

Error H2Conn::SetDeadline(TimePoint t) {
  SetReadDeadline(t);
  return SetWriteDeadline(t);
}

Error H2Conn::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  read_deadline_ = t;
  if (download_) download_->SetReadDeadline(t);
  return {};
}

Error H2Conn::SetWriteDeadline(TimePoint t) {
  upload_->SetWriteDeadline(t);
  return {};
}

}  // namespace torvane::transport::h2tunnel
