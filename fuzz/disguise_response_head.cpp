// The response head that the HTTP/1.1 disguise skips, over arbitrary bytes read in pieces of
// varying size: whatever the head holds, at most 64 KiB of it is kept.
#include <cstdint>

#include "core/transport/httpdisguise/http_conn.h"
#include "fuzz_conn.h"

using namespace torvane;

namespace {

class Borrowed final : public net::Conn {
 public:
  explicit Borrowed(net::Conn& c) : c_(c) {}
  net::IoResult Read(std::span<uint8_t> p) override { return c_.Read(p); }
  net::IoResult Write(std::span<const uint8_t> p) override { return c_.Write(p); }
  Error Close() override { return Error(); }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  net::Conn& c_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzzing::InputConn in(data + 1, size - 1, data[0]);
  transport::httpdisguise::HTTPConn conn(std::make_shared<Borrowed>(in), {"", "host.test", {}, {}});
  uint8_t buf[256];
  for (int i = 0; i < 1024; ++i)
    if (conn.Read(buf).err) break;
  return 0;
}
