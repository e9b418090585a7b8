#pragma once
// Test fixtures of the OpenVPN tests: hexadecimal helpers and an in-memory packet transport
// pair that may lose packets on purpose.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/runtime/chan.h"
#include "core/common/utils/hash.h"
#include "core/transport/openvpn/packet_io.h"

namespace torvane::transport::openvpn::testing {

inline Bytes Hex(std::string_view text) { return *utils::DecodeHex(text); }

inline std::string ToHex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One end of a packet pipe: what it writes the other end reads. `drop` (when set) decides for
// each written packet whether it is lost.
class PipeIO final : public PacketIO {
 public:
  using Queue = Chan<pool::Buffer>;
  PipeIO(std::shared_ptr<Queue> in, std::shared_ptr<Queue> out) : in_(std::move(in)), out_(std::move(out)) {}

  Error Close() override {
    in_->Close();
    out_->Close();
    return {};
  }
  net::Addr LocalAddr() const override { return net::Addr("pipe", "local"); }
  net::Addr RemoteAddr() const override { return net::Addr("pipe", "remote"); }
  Result<pool::Buffer> ReadPacket(const ContextPtr& ctx) override {
    ChanStatus st;
    auto p = in_->Recv(ctx, &st);
    if (p) return std::move(*p);
    if (st == ChanStatus::kCanceled) return ctx->Err();
    return errors::NetClosing;
  }
  Error WritePacket(const ContextPtr&, ByteView packet) override {
    ++written;
    if (drop && drop(packet)) return {};
    if (!out_->TrySend(pool::Buffer::CopyOf(packet))) return errors::NetClosing;
    return {};
  }

  std::function<bool(ByteView)> drop;
  std::atomic<int> written{0};

 private:
  std::shared_ptr<Queue> in_, out_;
};

inline std::pair<std::shared_ptr<PipeIO>, std::shared_ptr<PipeIO>> PipePair() {
  auto a = std::make_shared<PipeIO::Queue>(4096), b = std::make_shared<PipeIO::Queue>(4096);
  return {std::make_shared<PipeIO>(a, b), std::make_shared<PipeIO>(b, a)};
}

}  // namespace torvane::transport::openvpn::testing
