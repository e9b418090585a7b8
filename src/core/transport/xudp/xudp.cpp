/*
 * Carries UDP datagrams over one ordered stream by wrapping each in a mux frame with id 0. Writes
 * turn the destination into a frame target, and reads turn a frame's target back into the source
 * address. The first successful write opens the flow, later ones continue it, and closing sends an
 * End frame if the flow was opened. Reads and writes take separate locks, so neither direction
 * waits for the other's lock.
 */
#include "core/transport/xudp/xudp.h"

#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"
#include "core/common/utils/strings.h"

namespace torvane::transport::xudp {

namespace {

net::Addr AddrOf(const mux::Target& t) {
  if (auto ip = net::IP::Parse(t.host); ip.ok()) return net::Addr::UDP({ip->Unmap(), t.port});
  return net::Addr("udp", net::JoinHostPort(t.host, std::to_string(t.port)));
}

std::optional<mux::Target> TargetOf(const net::Addr& a) {
  if (a.AddrPort().IsValid())
    return mux::Target{mux::kNetworkUDP, a.AddrPort().Addr().Unmap().String(), a.AddrPort().Port()};
  auto split = net::SplitHostPort(a.String());
  if (!split.ok()) return std::nullopt;
  const int port = std::atoi(split->second.c_str());
  if (port <= 0 || port > 65535) return std::nullopt;
  return mux::Target{mux::kNetworkUDP, split->first, static_cast<uint16_t>(port)};
}

}  // namespace

mux::GlobalId GlobalIdOf(const net::IP& ip, uint16_t port, std::string_view address_text) {
  mux::GlobalId id{};
  // An all-zero id is the result for port 0 or an invalid IP.
  if (port == 0 || !ip.IsValid()) return id;
  uint64_t h = utils::MapHash(address_text);
  // Lowest byte goes first: a hash of 0x0102030405060708 gives id[0] = 0x08 and id[7] = 0x01.
  for (size_t i = 0; i < 8; ++i, h >>= 8) id[i] = static_cast<uint8_t>(h);
  return id;
}

PacketConn::PacketConn(net::ConnPtr stream, net::Addr first, mux::GlobalId global_id)
    : PacketConnOverStream(std::move(stream)),
      first_(std::move(first)),
      global_id_(global_id),
      reader_(*stream_) {}

net::IoResult PacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& to) {
  if (p.size() > 65535) return {0, mux::ErrBadFrame};
  auto target = TargetOf(to);
  if (!target) return {0, Errorf("xudp: invalid destination %s", to.String())};
  std::lock_guard lk(write_mu_);
  if (closed_) return {0, errors::NetClosing};
  mux::Frame f;
  f.id = 0;
  f.status = opened_ ? mux::Status::Keep : mux::Status::New;
  f.option = mux::kOptionData;
  f.target = *target;
  if (!opened_) f.global_id = global_id_;
  f.data = p;
  std::vector<uint8_t> out;
  if (Error e = mux::AppendFrame(out, f)) return {0, e};
  auto r = stream_->Write(out);
  if (r.err) return {0, r.err};
  // Set only after the write succeeds, so a failed first write leaves the next one to send New and
  // the global id again.
  opened_ = true;
  return {p.size(), Error()};
}

Error PacketConn::Close() {
  // A writer blocked on the stream gives way within the second.
  stream_->SetWriteDeadline(After(std::chrono::seconds(1)));
  {
    // The deadline has to be set before this lock, since a blocked writer holds write_mu_ during
    // its stream write.
    std::lock_guard lk(write_mu_);
    if (opened_ && !closed_) {
      mux::Frame f;
      f.id = 0;
      f.status = mux::Status::End;
      std::vector<uint8_t> out;
      if (!mux::AppendFrame(out, f)) stream_->Write(out);
    }
    closed_ = true;
  }
  return stream_->Close();
}

net::IoResult PacketConn::ReadFrom(std::span<uint8_t> p, net::Addr& from) {
  std::lock_guard lk(read_mu_);
  for (;;) {
    if (pending_) {
      // The datagram stays pending, so the caller can retry with a larger buffer without losing
      // it.
      if (pending_->first.size() > p.size()) return {0, errors::ShortBuffer};
      const size_t n = pending_->first.size();
      std::memcpy(p.data(), pending_->first.data(), n);
      from = pending_->second;
      pending_.reset();
      return {n, Error()};
    }
    if (ended_) return {0, errors::EOF_};
    auto f = reader_.Next();
    if (!f.ok()) return {0, f.error()};
    if (f->id != 0) continue;  // not this flow's
    if (f->status == mux::Status::End) {
      // A reset is reported once; later calls return EOF.
      ended_ = true;
      if (f->option & mux::kOptionError) return {0, mux::ErrStreamReset};
      return {0, errors::EOF_};
    }
    if (f->status == mux::Status::KeepAlive || !(f->option & mux::kOptionData)) continue;
    // A frame without a target is attributed to the address given at construction.
    net::Addr src = f->target ? AddrOf(*f->target) : first_;
    if (f->data.size() > p.size()) {
      pending_.emplace(std::vector<uint8_t>(f->data.begin(), f->data.end()), std::move(src));
      return {0, errors::ShortBuffer};
    }
    std::memcpy(p.data(), f->data.data(), f->data.size());
    from = std::move(src);
    return {f->data.size(), Error()};
  }
}

}  // namespace torvane::transport::xudp
