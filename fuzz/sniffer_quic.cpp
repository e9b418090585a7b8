// The QUIC sniffer over a sequence of client datagrams of one session. The input is split into
// datagrams by two-byte big-endian length prefixes.
#include <cstdint>
#include <memory>
#include <span>

#include "core/component/sniffer/quic.h"
#include "core/constant/metadata.h"

using namespace torvane;

namespace {

class NullSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  Error DoSniff(constant::Metadata&) override { return Error(); }
  void Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override {}
  net::IP RestoreReadFrom(const net::IP& ip) override { return ip; }
  void Send(constant::PacketAdapterPtr) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sender = std::make_shared<sniffer::QuicPacketSender>(
      std::make_shared<NullSender>(), [](constant::Metadata&, const std::string&) {});
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 2 && !sender->Ended()) {
    const size_t n = std::min<size_t>((size_t{in[0]} << 8) | in[1], in.size() - 2);
    sender->Inspect(in.subspan(2, n));
    in = in.subspan(2 + n);
  }
  (void)sender->Found();
  sender->Close();
  return 0;
}
