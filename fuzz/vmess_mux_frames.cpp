// Multiplexed-session frames as a serving end reads them: every frame read must hold at most
// what its lengths announced, and a frame that decodes must encode again to bytes that decode
// to the same frame.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/transport/vmessmux/mux.h"
#include "fuzz_conn.h"

namespace mux = torvane::transport::vmessmux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  torvane::fuzzing::InputConn conn(data + 1, size - 1, data[0]);
  mux::FrameReader reader(conn);
  for (int i = 0; i < 256; ++i) {
    auto f = reader.Next();
    if (!f.ok()) break;
    if (f->data.size() > 65535 || f->data.size() > size) std::abort();
    if (f->status == mux::Status::New && !f->target) std::abort();
    std::vector<uint8_t> again;
    if (mux::AppendFrame(again, *f)) continue;  // e.g. a name the encoder refuses
    torvane::fuzzing::InputConn back(again.data(), again.size(), 3);
    mux::FrameReader reread(back);
    auto g = reread.Next();
    if (!g.ok() || g->id != f->id || g->status != f->status || g->option != f->option ||
        g->data.size() != f->data.size())
      std::abort();
    if (f->status == mux::Status::New && g->target != f->target) std::abort();
  }
  return 0;
}
