// KCP packets as a session's engine takes them, snappy blocks, and the snappy framing reader
// over an input stream: nothing read may exceed what the input or the windows allow.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/transport/kcp/arq.h"
#include "core/transport/kcp/snappy.h"
#include "fuzz_conn.h"

namespace kcp = torvane::transport::kcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::span<const uint8_t> in(data + 2, size - 2);

  // The engine: the input cut into packets at lengths chosen by the first byte.
  kcp::Arq arq(static_cast<uint32_t>(in.size() >= 4 ? in[0] | in[1] << 8 | in[2] << 16 |
                                                          static_cast<uint32_t>(in[3]) << 24
                                                    : 0),
               [](std::span<const uint8_t> p) {
                 if (p.size() > 1400) std::abort();
               });
  arq.SetStream(true);
  arq.SetWindows(32, 128);
  const size_t cut = 24 + data[0] * 8;
  size_t total = 0;
  for (size_t off = 0; off < in.size(); off += cut) {
    arq.Input(in.subspan(off, std::min(cut, in.size() - off)), static_cast<uint32_t>(off));
    arq.Flush(static_cast<uint32_t>(off) + 10);
    uint8_t buf[2048];
    while (size_t n = arq.Recv(buf)) total += n;
  }
  if (total > in.size() || arq.Readable() > in.size()) std::abort();

  std::vector<uint8_t> out;
  if (kcp::SnappyDecode(in, 65536, out) && out.size() > 65536) std::abort();

  auto conn = std::make_shared<torvane::fuzzing::InputConn>(in.data(), in.size(), data[1]);
  kcp::CompStream cs(conn);
  std::vector<uint8_t> buf(1 + data[1] * 32);
  for (int i = 0; i < 1024; ++i) {
    auto r = cs.Read(buf);
    if (r.n > buf.size()) std::abort();
    if (r.err) break;
  }
  return 0;
}
