/*
 * Pairs a UDP packet with its metadata behind one interface, forwarding data, release and
 * write-back to the wrapped packet.
 */
#include "core/constant/packet.h"

#include <utility>

namespace torvane::constant {

namespace {

class PacketAdapterImpl final : public PacketAdapter {
 public:
  // The packet must not be null: its address is read here to build the key.
  PacketAdapterImpl(UDPPacketPtr packet, MetadataPtr metadata)
      : packet_(std::move(packet)),
        metadata_(std::move(metadata)),
        key_(packet_->LocalAddr().String()) {}

  std::span<const uint8_t> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  net::Addr LocalAddr() const override { return packet_->LocalAddr(); }
  net::IoResult WriteBack(std::span<const uint8_t> b, const net::Addr& addr) override {
    return packet_->WriteBack(b, addr);
  }
  const std::string& Key() const override { return key_; }
  const MetadataPtr& Metadata() const override { return metadata_; }

 private:
  // Must stay declared before key_, whose initialiser reads it; members are initialised in
  // declaration order.
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};

}  // namespace

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_shared<PacketAdapterImpl>(std::move(packet), std::move(metadata));
}

}  // namespace torvane::constant
