/*
 * Turns a connection into a WebSocket or HTTP-upgrade carrier and, if asked, runs one framed
 * stream inside it. The TLS configuration is built separately and handed in when the carrier is
 * opened. From then on Mux writes prefix payload with frame headers, and reads strip them while
 * tracking how much of the current frame is left. The write side and the read side keep separate
 * state under separate locks, so neither waits for the other.
 */
#include "core/transport/v2ray-plugin/v2ray_plugin.h"

#include <algorithm>
#include <mutex>

#include "core/common/net/readfull.h"
#include "core/transport/websocket/websocket.h"

namespace torvane::transport::v2rayplugin {

namespace {

enum : uint8_t { kStatusNew = 1, kStatusKeep = 2, kStatusEnd = 3, kStatusKeepAlive = 4 };
enum : uint8_t { kOptionData = 1 };

// Big-endian, keeping only the low 16 bits of v, so callers must pass at most 65535.
void Put16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

}  // namespace

Result<tls::TLSClientConfigPtr> PluginTLSConfig(const Option& option) {
  if (!option.TLS) return tls::TLSClientConfigPtr();
  tls::TLSClientOptions t;
  t.ServerName = option.Host;
  // Names are compared in canonical form, so "host" counts as well. If several spellings are
  // present, the last non-empty one in map order wins.
  for (const auto& [k, v] : option.Headers)
    if (websocket::CanonicalHeaderKey(k) == "Host" && !v.empty()) t.ServerName = v;
  t.InsecureSkipVerify = option.SkipCertVerify;
  // The upgrade handshake exists in HTTP/1.1 only, so no other protocol may be negotiated.
  t.NextProtos = {"http/1.1"};
  t.Fingerprint = option.Fingerprint;
  t.Certificate = option.Certificate;
  t.PrivateKey = option.PrivateKey;
  t.ECH = option.ECH;
  return tls::NewTLSClientConfig(t);
}

Result<net::ConnPtr> NewV2rayObfs(const ContextPtr& ctx, const net::ConnPtr& conn,
                                  const Option& option, const tls::TLSClientConfigPtr& tls_config) {
  websocket::WebsocketConfig w;
  w.Host = option.Host;
  w.Port = option.Port;
  w.Path = option.Path;
  // Names that differ only in case fall under one canonical key, and their values are all kept in
  // that list.
  for (const auto& [k, v] : option.Headers)
    w.Headers[websocket::CanonicalHeaderKey(k)].push_back(v);
  w.V2rayHttpUpgrade = option.V2rayHttpUpgrade;
  w.V2rayHttpUpgradeFastOpen = option.V2rayHttpUpgradeFastOpen;
  if (option.TLS) {
    w.TLS = true;
    w.TLSConfig = tls_config;
  }
  auto ws = websocket::StreamWebsocketConn(ctx, conn, std::move(w));
  if (!ws.ok()) return ws.error();
  if (!option.Mux) return ws;
  return net::ConnPtr(std::make_shared<Mux>(*ws));
}

Mux::Mux(net::ConnPtr carrier) : conn_(std::move(carrier)) {
  // Metadata length, id, status new, option none, network TCP, port 0, IPv4 127.0.0.1.
  std::vector<uint8_t> meta = {id_[0], id_[1], kStatusNew, 0, 1, 0, 0, 1, 127, 0, 0, 1};
  Put16(pending_, meta.size());
  pending_.insert(pending_.end(), meta.begin(), meta.end());
}

net::IoResult Mux::Write(std::span<const uint8_t> p) {
  std::lock_guard lock(write_mu_);
  // Taking the opening frame here leaves pending_ empty, which is also how Close knows that the
  // stream was opened.
  std::vector<uint8_t> buf = std::move(pending_);
  pending_.clear();
  // An empty first write still sends the opening frame; a later empty one does nothing.
  if (p.empty() && buf.empty()) return {};
  // Eight bytes of overhead a frame: metadata length 2, metadata 4, data length 2. The frame count
  // is an upper bound, one too many when p is an exact multiple of 65535.
  buf.reserve(buf.size() + p.size() + (p.size() / kMaxFrameData + 1) * 8);
  for (size_t off = 0; off < p.size();) {
    const size_t n = std::min(kMaxFrameData, p.size() - off);
    Put16(buf, 4);
    buf.insert(buf.end(), {id_[0], id_[1], kStatusKeep, kOptionData});
    Put16(buf, n);
    buf.insert(buf.end(), p.begin() + static_cast<ptrdiff_t>(off),
               p.begin() + static_cast<ptrdiff_t>(off + n));
    off += n;
  }
  auto r = conn_->Write(buf);
  if (r.err) return {0, r.err};
  return {p.size(), Error()};
}

net::IoResult Mux::Read(std::span<uint8_t> p) {
  std::lock_guard lock(read_mu_);
  if (p.empty()) return {};
  // Reads frame headers until one announces data. A data length of 0 leaves remain_ at 0 and goes
  // round again.
  while (remain_ == 0) {
    if (ended_) return {0, errors::EOF_};
    if (ending_) {
      ended_ = true;
      return {0, errors::EOF_};
    }
    uint8_t head[6];
    if (auto r = net::ReadFull(*conn_, std::span(head, 2)); r.err) return {0, r.err};
    const size_t meta = static_cast<size_t>(head[0]) << 8 | head[1];
    // The two bounds protect the code below: at most 508 bytes go into skip, and meta - 4 cannot
    // wrap around.
    if (meta > kMaxMetaLen) return {0, Error::New("invalid metalen")};
    if (meta < 4) return {0, Error::New("invalid metalen")};
    if (auto r = net::ReadFull(*conn_, std::span(head + 2, 4)); r.err) return {0, r.err};
    // Metadata beyond id, status and option (a new-stream frame's target) is skipped.
    if (meta > 4) {
      uint8_t skip[kMaxMetaLen];
      if (auto r = net::ReadFull(*conn_, std::span(skip, meta - 4)); r.err) return {0, r.err};
    }
    const uint8_t status = head[4];
    const bool data = head[5] == kOptionData;
    // The peer's end frame ends this stream, after the data it may carry.
    if (status == kStatusEnd) ending_ = true;
    if (status == kStatusKeepAlive || !data) continue;
    uint8_t len[2];
    if (auto r = net::ReadFull(*conn_, len); r.err) return {0, r.err};
    remain_ = static_cast<size_t>(len[0]) << 8 | len[1];
  }
  // Capped at remain_, so a read never runs into the next frame's header.
  auto r = conn_->Read(p.first(std::min(p.size(), remain_)));
  remain_ -= r.n;
  // The carrier ended inside a frame: with 9 bytes announced and 2 received, 7 are still owed, so
  // this is no clean end.
  if (remain_ > 0 && Is(r.err, errors::EOF_)) r.err = errors::UnexpectedEOF;
  return r;
}

Error Mux::Close() {
  {
    // Only tries the lock: a Write stuck on the carrier holds it, and Close must not wait for
    // that. The end frame is then left out, and closing the carrier follows at once.
    std::unique_lock lock(write_mu_, std::try_to_lock);
    // Only a stream that was opened has an end to announce.
    if (lock.owns_lock() && pending_.empty()) {
      const uint8_t end[] = {0, 4, id_[0], id_[1], kStatusEnd, 0};
      conn_->SetWriteDeadline(After(seconds(1)));
      conn_->Write(end);
    }
  }
  return conn_->Close();
}

}  // namespace torvane::transport::v2rayplugin
