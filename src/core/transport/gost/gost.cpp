#include "core/transport/gost/gost.h"

#include <algorithm>
#include <mutex>

#include "core/common/net/readfull.h"

namespace torvane::transport::gost {

namespace {

void PutHeader(std::vector<uint8_t>& b, uint8_t cmd, size_t len, uint32_t sid) {
  b.insert(b.end(), {kSmuxVersion, cmd, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                     static_cast<uint8_t>(sid), static_cast<uint8_t>(sid >> 8),
                     static_cast<uint8_t>(sid >> 16), static_cast<uint8_t>(sid >> 24)});
}

}  // namespace

Result<net::ConnPtr> NewGostWebsocket(const ContextPtr& ctx, const net::ConnPtr& conn,
                                      const Option& option,
                                      const tls::TLSClientConfigPtr& tls_config) {
  Option o = option;
  o.Mux = false;
  o.V2rayHttpUpgrade = false;
  o.V2rayHttpUpgradeFastOpen = false;
  auto ws = v2rayplugin::NewV2rayObfs(ctx, conn, o, tls_config);
  if (!ws.ok() || !option.Mux) return ws;
  auto s = SmuxStream::Open(*ws);
  if (!s.ok()) return s.error();
  return net::ConnPtr(*s);
}

Result<std::shared_ptr<SmuxStream>> SmuxStream::Open(net::ConnPtr carrier) {
  auto s = std::make_shared<SmuxStream>(std::move(carrier));
  std::vector<uint8_t> syn;
  PutHeader(syn, kSmuxSYN, 0, kStreamID);
  if (auto r = s->conn_->Write(syn); r.err) return r.err;
  return s;
}

net::IoResult SmuxStream::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  std::vector<uint8_t> buf;
  buf.reserve(p.size() + (p.size() / kSmuxMaxFrame + 1) * 8);
  for (size_t off = 0; off < p.size();) {
    const size_t n = std::min(kSmuxMaxFrame, p.size() - off);
    PutHeader(buf, kSmuxPSH, n, kStreamID);
    buf.insert(buf.end(), p.begin() + static_cast<ptrdiff_t>(off),
               p.begin() + static_cast<ptrdiff_t>(off + n));
    off += n;
  }
  std::lock_guard lock(write_mu_);
  auto r = conn_->Write(buf);
  if (r.err) return {0, r.err};
  return {p.size(), Error()};
}

net::IoResult SmuxStream::Read(std::span<uint8_t> p) {
  std::lock_guard lock(read_mu_);
  if (p.empty()) return {};
  while (remain_ == 0) {
    if (ended_) return {0, errors::EOF_};
    if (read_err_) return {0, read_err_};
    uint8_t h[8];
    if (auto r = net::ReadFull(*conn_, h); r.err) return {0, r.err};
    const size_t len = static_cast<size_t>(h[2]) | static_cast<size_t>(h[3]) << 8;
    const uint32_t sid = static_cast<uint32_t>(h[4]) | static_cast<uint32_t>(h[5]) << 8 |
                         static_cast<uint32_t>(h[6]) << 16 | static_cast<uint32_t>(h[7]) << 24;
    if (h[0] != kSmuxVersion || h[1] > kSmuxNOP) {
      read_err_ = Error::New("smux: invalid protocol");
      continue;
    }
    if (h[1] == kSmuxPSH && sid == kStreamID) {
      remain_ = len;
      continue;
    }
    // Other commands carry no payload of ours; a frame of another stream is dropped whole.
    uint8_t skip[512];
    for (size_t left = len; left > 0;) {
      const size_t n = std::min(left, sizeof skip);
      if (auto r = net::ReadFull(*conn_, std::span(skip, n)); r.err) return {0, r.err};
      left -= n;
    }
    if (h[1] == kSmuxFIN && sid == kStreamID) ended_ = true;
  }
  auto r = conn_->Read(p.first(std::min(p.size(), remain_)));
  remain_ -= r.n;
  if (remain_ > 0 && Is(r.err, errors::EOF_)) r.err = errors::UnexpectedEOF;
  return r;
}

Error SmuxStream::Close() {
  {
    std::unique_lock lock(write_mu_, std::try_to_lock);
    if (lock.owns_lock()) {
      std::vector<uint8_t> fin;
      PutHeader(fin, kSmuxFIN, 0, kStreamID);
      conn_->SetWriteDeadline(After(seconds(1)));
      conn_->Write(fin);
    }
  }
  return conn_->Close();
}

}  // namespace torvane::transport::gost
