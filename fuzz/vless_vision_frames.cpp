// The Vision flow's framed reading as a client or server reads the peer's frames: the UUID
// check, the commands, content and padding of any length, the switch that drains the outer
// layer and then reads the raw connection; and the TLS filter and the write splitting over the
// same bytes. A read never hands out more than asked for, and the pieces of a split cover the
// input exactly.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/common/net/wrapper.h"
#include "core/transport/vless/vision/vision.h"
#include "fuzz_conn.h"

namespace vision = torvane::transport::vless::vision;
namespace net = torvane::net;

namespace {

// The framed stream, with outer-layer leftovers of its own and a raw connection beneath.
class Outer final : public net::PassThroughWrapper, public vision::OuterLayer {
 public:
  Outer(net::ConnPtr inner, net::ConnPtr raw, std::vector<uint8_t> dec, std::vector<uint8_t> undec)
      : PassThroughWrapper(std::move(inner)),
        raw_(std::move(raw)),
        dec_(std::move(dec)),
        undec_(std::move(undec)) {}
  bool ReaderReplaceable() const override { return false; }
  std::vector<uint8_t> TakeDecrypted() override { return std::exchange(dec_, {}); }
  std::vector<uint8_t> TakeUndecrypted() override { return std::exchange(undec_, {}); }
  net::ConnPtr RawConn() const override { return raw_; }

 private:
  net::ConnPtr raw_;
  std::vector<uint8_t> dec_, undec_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t frames = size - 4;
  // data[0]: the chunk seed; data[1]: the read buffer size; data[2], data[3]: how many bytes
  // of the tail are the outer layer's leftovers (decrypted, undecrypted).
  const size_t dec = std::min<size_t>(data[2], frames);
  const size_t undec = std::min<size_t>(data[3], frames - dec);
  const uint8_t* end = data + size;
  std::vector<uint8_t> d(end - dec - undec, end - undec), u(end - undec, end);
  auto framed =
      std::make_shared<torvane::fuzzing::InputConn>(data + 4, frames - dec - undec, data[0]);
  auto raw = std::make_shared<torvane::fuzzing::InputConn>(data + 4, frames, data[1]);
  auto outer = std::make_shared<Outer>(framed, raw, d, u);
  const std::array<uint8_t, 16> id{};
  auto conn = vision::NewConn(outer, outer, id);
  if (!conn.ok()) std::abort();
  std::vector<uint8_t> buf(1 + data[1] * 64);
  for (int i = 0; i < 256; ++i) {
    auto r = (*conn)->Read(buf);
    if (r.n > buf.size()) std::abort();
    if (r.err) break;
  }

  std::span<const uint8_t> all(data, size);
  vision::FilterState f;
  for (size_t at = 0; at < size; at += 1 + data[0]) f.Filter(all.subspan(at));
  if (f.enable_xtls && !vision::DirectEligible(f.cipher)) std::abort();
  size_t total = 0;
  auto pieces = vision::ReshapeBuffer(all);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i + 1 < pieces.size() && pieces[i].size() >= vision::kReshapeLimit) std::abort();
    total += pieces[i].size();
  }
  if (total != size) std::abort();
  return 0;
}
