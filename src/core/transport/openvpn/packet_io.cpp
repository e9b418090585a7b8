#include "core/transport/openvpn/packet_io.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/common/encoding/format.h"
#include "core/common/net/sockaddr.h"
#include "core/common/net/socket.h"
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
    if (ahead_) return *std::exchange(ahead_, std::nullopt);
    if (Error e = read_deadline_.Apply(ctx, [&](TimePoint t) { return pc_->SetReadDeadline(t); }))
      return e;
    for (;;) {
      net::Addr from;
      net::IoResult r = pc_->ReadFrom(scratch_.span(), from);
      if (r.err) return ContextIOError(ctx, r.err);
      if (auto b = FromServer(from.AddrPort(), r.n)) return std::move(*b);
    }
  }

  bool ReadAhead() override {
    if (ahead_) return true;
    if (!udp_) return false;
    net::NetFD& fd = udp_->Core().fd();
    net::NetFD::Use use(fd);
    if (!use) return false;
    for (;;) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd.Sysfd(), scratch_.data(), scratch_.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0 && errno == EINTR) continue;
      // Nothing waiting (or a failure, which the next blocking read reports).
      if (n < 0) return false;
      ahead_ = FromServer(net::FromSockAddr(reinterpret_cast<const sockaddr*>(&from), len),
                          static_cast<size_t>(n));
      if (ahead_) return true;
    }
  }

  Error WritePacket(const ContextPtr& ctx, ByteView packet) override {
    if (Error e = write_deadline_.Apply(ctx, [&](TimePoint t) { return pc_->SetWriteDeadline(t); }))
      return e;
    net::IoResult r = pc_->WriteTo(packet, net::Addr::UDP(server_));
    return ContextIOError(ctx, r.err);
  }

 private:
  // The first n bytes of scratch_ in a buffer of their own when src is the server: only the
  // server speaks on this socket; anything else is dropped unread.
  std::optional<pool::Buffer> FromServer(const net::AddrPort& src, size_t n) {
    if (src.Port() != server_.Port() || src.Addr().Unmap() != server_.Addr().Unmap())
      return std::nullopt;
    pool::Buffer b = pool::Get(static_cast<int64_t>(n));
    if (n) std::memcpy(b.data(), scratch_.data(), n);
    return b;
  }

  net::PacketConnPtr pc_;
  // The system socket under pc_, when it is one: read ahead without waiting.
  std::shared_ptr<net::UDPConn> udp_ = std::dynamic_pointer_cast<net::UDPConn>(pc_);
  net::AddrPort server_;
  pool::Buffer scratch_;  // the one reader's
  std::optional<pool::Buffer> ahead_;
  DeadlineCache read_deadline_, write_deadline_;
};

class StreamPacketIO final : public PacketIO {
 public:
  explicit StreamPacketIO(net::ConnPtr conn) : conn_(std::move(conn)) {}

  Error Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

  Result<pool::Buffer> ReadPacket(const ContextPtr& ctx) override {
    if (Error e = read_deadline_.Apply(ctx, [&](TimePoint t) { return conn_->SetReadDeadline(t); }))
      return e;
    for (;;) {
      if (auto b = Take()) return std::move(*b);
      if (Error e = Buffered() >= 2 && GetU16(&rbuf_[start_]) == 0 ? ErrEmptyTCPPacket : Error())
        return e;
      if (start_ && rbuf_.size() - end_ < kFrameMax) {
        // Room for a whole frame behind what is buffered.
        std::memmove(rbuf_.data(), rbuf_.data() + start_, Buffered());
        end_ -= start_;
        start_ = 0;
      }
      net::IoResult r = conn_->Read(std::span(rbuf_).subspan(end_));
      end_ += r.n;
      if (r.n || !r.err) continue;
      // A frame cut by the end of the stream; after a timeout the frame goes on at the next read.
      if (Buffered() && Is(r.err, errors::EOF_)) return errors::UnexpectedEOF;
      return ContextIOError(ctx, r.err);
    }
  }

  bool ReadAhead() override {
    return Buffered() >= 2 && Buffered() >= 2 + size_t(GetU16(&rbuf_[start_]));
  }

  Error WritePacket(const ContextPtr& ctx, ByteView packet) override {
    return WritePackets(ctx, std::span(&packet, 1));
  }

  Error WritePackets(const ContextPtr& ctx, std::span<const ByteView> packets) override {
    size_t total = 0;
    for (ByteView p : packets) {
      if (p.size() > 65535) return Errorf("openvpn tcp packet too large: %d", p.size());
      total += 2 + p.size();
    }
    if (total == 0) return {};
    pool::Buffer b = pool::Get(static_cast<int64_t>(total));
    uint8_t* at = b.data();
    for (ByteView p : packets) {
      at[0] = static_cast<uint8_t>(p.size() >> 8);
      at[1] = static_cast<uint8_t>(p.size());
      if (!p.empty()) std::memcpy(at + 2, p.data(), p.size());
      at += 2 + p.size();
    }
    // The frames leave whole before the next writer's, under that writer's deadline.
    std::lock_guard lk(write_mu_);
    if (Error e =
            write_deadline_.Apply(ctx, [&](TimePoint t) { return conn_->SetWriteDeadline(t); }))
      return e;
    net::IoResult r = conn_->Write(b.span());
    return ContextIOError(ctx, r.err);
  }

 private:
  // Frames are read as the stream gives them, several at once where they wait.
  static constexpr size_t kFrameMax = 2 + 65535;
  size_t Buffered() const { return end_ - start_; }
  // The next whole frame's packet out of the buffer, when there is one (not an empty one).
  std::optional<pool::Buffer> Take() {
    if (Buffered() < 2) return std::nullopt;
    const size_t n = GetU16(&rbuf_[start_]);
    if (n == 0 || Buffered() < 2 + n) return std::nullopt;
    pool::Buffer b = pool::Get(static_cast<int64_t>(n));
    std::memcpy(b.data(), rbuf_.data() + start_ + 2, n);
    start_ += 2 + n;
    if (start_ == end_) start_ = end_ = 0;
    return b;
  }

  net::ConnPtr conn_;
  std::vector<uint8_t> rbuf_ = std::vector<uint8_t>(2 * kFrameMax);  // the reader's
  size_t start_ = 0, end_ = 0;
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
