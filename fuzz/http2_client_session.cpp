// The HTTP/2 client connection against a fuzzed server: the input (after one byte that sizes
// the reads) is what the server sends once the client's preface and first request went out.
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/common/http2/client_session.h"
#include "core/common/runtime/signal.h"
#include "fuzz_conn.h"

using namespace torvane;

namespace {

// Hands out the input only after the client wrote its request, so that the server's frames
// meet an open stream.
class ServerConn final : public net::Conn {
 public:
  // The bytes are copied: the reading task may outlive the fuzzer's input.
  ServerConn(const uint8_t* data, size_t size, uint8_t seed)
      : bytes_(data, data + size), in_(bytes_.data(), bytes_.size(), seed) {}
  net::IoResult Read(std::span<uint8_t> p) override {
    requested_.WaitFor(std::chrono::seconds(1));
    if (closed_) return {0, errors::NetClosing};
    return in_.Read(p);
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    if (++writes_ >= 2) requested_.Fire();
    return {p.size(), Error()};
  }
  Error Close() override {
    closed_ = true;
    requested_.Fire();
    return Error();
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  std::vector<uint8_t> bytes_;
  fuzzing::InputConn in_;
  std::atomic<int> writes_{0};
  std::atomic<bool> closed_{false};
  Signal requested_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto conn = std::make_shared<ServerConn>(data + 1, size - 1, data[0]);
  auto s = http2::NewClientSession(conn);
  if (!s.ok()) return 0;
  http2::Request req;
  req.authority = "dns.test";
  req.path = "/dns-query?dns=AAABAAABAAAAAAAAAWEEdGVzdAAAAQAB";
  req.headers = {{"accept", "application/dns-message"}};
  req.max_body = 65535;
  req.deadline = After(std::chrono::seconds(2));
  (void)(*s)->RoundTrip(req);
  (*s)->Close();
  return 0;
}
