#include "core/transport/openvpn/packet_io.h"

#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/transport/openvpn/wire.h"

namespace torvane::transport::openvpn {

const Error ErrEmptyTCPPacket = Error::Sentinel("empty openvpn tcp packet");

Error ContextIOError(const ContextPtr& ctx, const Error& err) {
  if (err && err.Timeout() && ctx->Err()) return ctx->Err();
  return err;
}

namespace {

class DatagramPacketIO final : public PacketIO {
 public:
  DatagramPacketIO(net::PacketConnPtr pc, net::AddrPort server)
      : pc_(std::move(pc)), server_(std::move(server)), scratch_(pool::Get(65536)) {}

  Error Close() override { return pc_->Close(); }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return net::Addr::UDP(server_); }

  Result<pool::Buffer> ReadPacket(const ContextPtr& ctx) override {
    if (Error e = read_deadline_.Apply(ctx, [&](TimePoint t) { return pc_->SetReadDeadline(t); }))
      return e;
    for (;;) {
      net::Addr from;
      net::IoResult r = pc_->ReadFrom(scratch_.span(), from);
      if (r.err) return ContextIOError(ctx, r.err);
      // Only the server speaks on this socket; anything else is dropped unread.
      const net::AddrPort& src = from.AddrPort();
      if (src.Port() != server_.Port() || src.Addr().Unmap() != server_.Addr().Unmap()) continue;
      pool::Buffer b = pool::Get(static_cast<int64_t>(r.n));
      if (r.n) std::memcpy(b.data(), scratch_.data(), r.n);
      return b;
    }
  }

  Error WritePacket(const ContextPtr& ctx, ByteView packet) override {
    if (Error e =
            write_deadline_.Apply(ctx, [&](TimePoint t) { return pc_->SetWriteDeadline(t); }))
      return e;
    net::IoResult r = pc_->WriteTo(packet, net::Addr::UDP(server_));
    return ContextIOError(ctx, r.err);
  }

 private:
  net::PacketConnPtr pc_;
  net::AddrPort server_;
  pool::Buffer scratch_;  // the one reader's
  DeadlineCache read_deadline_, write_deadline_;
};

class StreamPacketIO final : public PacketIO {
 public:
  explicit StreamPacketIO(net::ConnPtr conn) : conn_(std::move(conn)) {}

  Error Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

  Result<pool::Buffer> ReadPacket(const ContextPtr& ctx) override {
    if (Error e =
            read_deadline_.Apply(ctx, [&](TimePoint t) { return conn_->SetReadDeadline(t); }))
      return e;
    uint8_t len[2];
    net::IoResult r = net::ReadFull(*conn_, len);
    if (r.err) return ContextIOError(ctx, r.n ? errors::UnexpectedEOF : r.err);
    const size_t n = GetU16(len);
    if (n == 0) return ErrEmptyTCPPacket;
    pool::Buffer b = pool::Get(static_cast<int64_t>(n));
    r = net::ReadFull(*conn_, b.span());
    if (r.err) return ContextIOError(ctx, Is(r.err, errors::EOF_) ? errors::UnexpectedEOF : r.err);
    return b;
  }

  Error WritePacket(const ContextPtr& ctx, ByteView packet) override {
    if (packet.size() > 65535) return Errorf("openvpn tcp packet too large: %d", packet.size());
    pool::Buffer b = pool::Get(static_cast<int64_t>(packet.size() + 2));
    b[0] = static_cast<uint8_t>(packet.size() >> 8);
    b[1] = static_cast<uint8_t>(packet.size());
    if (!packet.empty()) std::memcpy(b.data() + 2, packet.data(), packet.size());
    // One frame leaves whole before the next writer's, under that writer's deadline.
    std::lock_guard lk(write_mu_);
    if (Error e =
            write_deadline_.Apply(ctx, [&](TimePoint t) { return conn_->SetWriteDeadline(t); }))
      return e;
    net::IoResult r = conn_->Write(b.span());
    return ContextIOError(ctx, r.err);
  }

 private:
  net::ConnPtr conn_;
  Mutex write_mu_;
  DeadlineCache read_deadline_, write_deadline_;
};

}  // namespace

PacketIOPtr NewDatagramPacketIO(net::PacketConnPtr pc, net::AddrPort server) {
  return std::make_shared<DatagramPacketIO>(std::move(pc), std::move(server));
}

PacketIOPtr NewTCPPacketIO(net::ConnPtr conn) {
  return std::make_shared<StreamPacketIO>(std::move(conn));
}

}  // namespace torvane::transport::openvpn
