// OpenVPN control packets as a server (or anyone on the path) may send them: decoded plain and
// under tls-crypt with a fixed key (what decodes encodes again to the same packet), and the
// reliable control channel fed the input cut into packets (ordering, acknowledgements, soft
// resets of every key), whose readers then take what was filed.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/transport/openvpn/control.h"
#include "core/transport/openvpn/packet.h"

namespace ovpn = torvane::transport::openvpn;
using torvane::Result;

namespace {

// A transport that yields the given packets, then ends; writes go nowhere.
class Packets final : public ovpn::PacketIO {
 public:
  explicit Packets(std::vector<std::vector<uint8_t>> packets) : packets_(std::move(packets)) {}
  torvane::Error Close() override { return {}; }
  torvane::net::Addr LocalAddr() const override { return {}; }
  torvane::net::Addr RemoteAddr() const override { return {}; }
  Result<torvane::pool::Buffer> ReadPacket(const torvane::ContextPtr&) override {
    if (next_ >= packets_.size()) return torvane::errors::NetClosing;
    return torvane::pool::Buffer::CopyOf(packets_[next_++]);
  }
  torvane::Error WritePacket(const torvane::ContextPtr&, ovpn::ByteView) override { return {}; }

 private:
  std::vector<std::vector<uint8_t>> packets_;
  size_t next_ = 0;
};

const ovpn::TLSCrypt& Crypt() {
  static const ovpn::TLSCryptPtr crypt = [] {
    std::vector<uint8_t> key(256);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
    return *ovpn::TLSCrypt::New(key, true);
  }();
  return *crypt;
}

void Check(const ovpn::TLSCrypt* crypt, ovpn::ByteView packet) {
  auto d = ovpn::DecodeControlPacket(crypt, packet);
  if (!d.ok()) return;
  const ovpn::ControlPacket& p = d->Packet;
  if (p.AckIDs.size() > 255 || p.Payload.size() > packet.size()) std::abort();
  // What decoded encodes again, and decodes to the same packet.
  auto again = ovpn::Encode(p, crypt, d->PacketID, d->NetTime);
  if (!again.ok()) std::abort();
  auto back = ovpn::DecodeControlPacket(crypt, *again);
  if (!back.ok() || back->Packet.Opcode != p.Opcode || back->Packet.KeyID != p.KeyID ||
      back->Packet.AckIDs != p.AckIDs || back->Packet.Payload != p.Payload ||
      back->Packet.MessageID != p.MessageID)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ovpn::ByteView in(data + 1, size - 1);
  Check(nullptr, in);
  Check(&Crypt(), in);

  // The channel: packets cut at lengths the first byte picks, sessions taken from the input.
  std::vector<std::vector<uint8_t>> packets;
  const size_t cut = 14 + data[0] % 64;
  for (size_t off = 0; off < in.size(); off += cut)
    packets.emplace_back(in.begin() + static_cast<ptrdiff_t>(off),
                         in.begin() + static_cast<ptrdiff_t>(std::min(off + cut, in.size())));
  auto channel =
      std::make_shared<ovpn::ControlChannel>(std::make_shared<Packets>(std::move(packets)), nullptr,
                                             ovpn::SessionID{1, 2, 3, 4, 5, 6, 7, 8});
  channel->Run(torvane::Background());
  size_t taken = 0;
  for (uint8_t key = 0; key < 8; ++key)
    for (;;) {
      auto m = channel->Read(torvane::Background(), key);
      if (!m.ok()) break;
      if (++taken > in.size()) std::abort();  // more messages than packets could carry
    }
  return 0;
}
