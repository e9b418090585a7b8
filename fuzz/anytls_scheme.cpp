// The AnyTLS padding scheme text as a server pushes it: parsed, its sizes drawn for every
// shaped packet, and a client session's writes shaped by it over a connection that takes
// everything. The key-value text round-trips.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/runtime/signal.h"
#include "core/transport/anytls/padding.h"
#include "core/transport/anytls/session.h"

using namespace torvane;
namespace at = transport::anytls;

namespace {

// Takes every write; reads wait until closed.
class Sink final : public net::Conn {
 public:
  net::IoResult Read(std::span<uint8_t>) override {
    closed_.Wait();
    return {0, errors::NetClosing};
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    written += p.size();
    return {p.size(), Error()};
  }
  Error Close() override {
    closed_.Fire();
    return Error();
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
  size_t written = 0;

 private:
  Signal closed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  at::StringMap m = at::StringMapFromBytes(text);
  (void)at::StringMapFromBytes(at::ToBytes(m));
  auto f = at::NewPaddingFactory(text);
  if (!f) return 0;
  for (uint32_t i = 0; i < std::min<uint32_t>(f->Stop, 12); ++i)
    for (int s : f->GenerateRecordPayloadSizes(i))
      if (s != at::kCheckMark && (s < 1 || s > 65535)) __builtin_trap();
  auto cell = std::make_shared<at::PaddingCell>();
  cell->Store(f);
  auto sink = std::make_shared<Sink>();
  auto session = at::Session::NewClient(sink, cell);
  session->Run();
  auto st = session->OpenStream();
  if (st.ok()) {
    std::vector<uint8_t> chunk(3000, 'x');
    for (int i = 0; i < 10; ++i)
      if ((*st)->Write(std::span(chunk).subspan(0, 1 + i * 300)).err) break;
  }
  session->Close();
  return 0;
}
