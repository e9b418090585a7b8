// What a ShadowsocksR client reads from a server: through each obfuscation (the HTTP answer's
// header, random_head's answer, the TLS ticket reply and its records) after the client's first
// write, and each protocol's stream frames (`Decode`, fed in pieces) and datagrams
// (`DecodePacket`) after the client's own first frame. Decoding never hands out more than it
// was given, and a packet's data lies inside the packet.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/transport/ssr/obfs/obfs.h"
#include "core/transport/ssr/protocol/protocol.h"
#include "fuzz_conn.h"

namespace obfs = torvane::transport::ssr::obfs;
namespace protocol = torvane::transport::ssr::protocol;

namespace {

constexpr std::string_view kObfs[] = {
    "plain",       "http_simple",        "http_post",
    "random_head", "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"};
constexpr std::string_view kProtocols[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                                           "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};

const std::vector<uint8_t> kKey(16, 0x42);

int64_t FixedTime() { return 1700000000; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t mode = data[0] % 3, pick = data[1] % 6;
  uint8_t seed = data[2];
  data += 3;
  size -= 3;
  if (mode == 0) {
    obfs::Base base{"server.example", 443, kKey, 16, "", FixedTime};
    auto picked = obfs::PickObfs(kObfs[pick], base);
    if (!picked.ok()) std::abort();
    auto in = std::make_shared<torvane::fuzzing::InputConn>(data, size, seed);
    auto c = picked->obfs->StreamConn(in);
    const uint8_t first[] = {3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0, 80};
    c->Write(first);
    std::vector<uint8_t> buf(1 + seed * 64u);
    for (int i = 0; i < 1024; ++i) {
      auto r = c->Read(buf);
      if (r.n > buf.size()) std::abort();
      if (r.err) break;
    }
    return 0;
  }
  protocol::Base base{kKey, 0, "1234:fuzz-key", FixedTime};
  auto p = protocol::PickProtocol(kProtocols[pick], base);
  if (!p.ok()) std::abort();
  protocol::Bytes out;
  const uint8_t first[] = {1, 127, 0, 0, 1, 0, 80, 'h', 'i'};
  if (mode == 1) {
    if ((*p)->Encode(out, first)) return 0;
    protocol::Bytes decoded, undecoded;
    size_t at = 0, total = 0;
    while (at < size) {
      const size_t n =
          std::min<size_t>(size - at, 1 + (seed = static_cast<uint8_t>(seed * 33 + 7)));
      undecoded.insert(undecoded.end(), data + at, data + at + n);
      at += n;
      const size_t before = decoded.size();
      if ((*p)->Decode(decoded, undecoded)) break;
      total += decoded.size() - before;
      if (total > at) std::abort();
    }
    return 0;
  }
  if ((*p)->EncodePacket(out, first)) return 0;
  std::vector<uint8_t> packet(data, data + size);
  auto d = (*p)->DecodePacket(packet);
  if (d.ok() && !d->empty() &&
      (d->data() < packet.data() || d->data() + d->size() > packet.data() + packet.size()))
    std::abort();
  return 0;
}
