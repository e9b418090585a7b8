// The QUIC sniffer over a sequence of client datagrams of one session. The input's first byte
// picks the form of the rest, which two-byte big-endian length prefixes split into chunks:
// even, each chunk is a datagram as received; odd, each chunk is the plaintext of an Initial
// packet that is sealed here first, so that the frame walk and the CRYPTO reassembly behind the
// decryption are reached too.
#include <cstdint>
#include <memory>
#include <span>

#include "core/constant/metadata.h"
#include "core/sniffer/initial_test_util.h"
#include "core/sniffer/quic.h"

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
  if (size < 1) return 0;
  const bool seal = data[0] & 1;
  static const sniffer::initials::Bytes dcid = sniffer::initials::Hex("0123456789abcdef");
  auto sender = std::make_shared<sniffer::QuicPacketSender>(
      std::make_shared<NullSender>(), [](constant::Metadata&, const std::string&) {});
  std::span<const uint8_t> in(data + 1, size - 1);
  for (uint32_t pn = 0; in.size() >= 2 && !sender->Ended(); ++pn) {
    const size_t n = std::min<size_t>((size_t{in[0]} << 8) | in[1], in.size() - 2);
    const auto chunk = in.subspan(2, n);
    if (seal) {
      const auto version = pn % 2 ? sniffer::initials::kDraft29 : sniffer::initials::kV1;
      sender->Inspect(sniffer::initials::SealInitial(
          version, dcid, pn, sniffer::initials::Bytes(chunk.begin(), chunk.end()), 64));
    } else {
      sender->Inspect(chunk);
    }
    in = in.subspan(2 + n);
  }
  (void)sender->Found();
  sender->Close();
  return 0;
}
