// The VMess service as it reads a client: raw bytes from a stranger (auth id, AEAD lengths,
// the legacy table), the plain header decoder on its own, and a genuine AEAD or legacy header
// followed by the input as the request body, read to its end. Nothing may be handed out for a
// stranger, and a decoded destination never holds an empty name.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/transport/vmess/vmess_client.h"
#include "core/transport/vmess/vmess_server.h"
#include "fuzz_conn.h"

namespace vmess = torvane::transport::vmess;
using Clock = std::chrono::system_clock;

namespace {

const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'800'000'000));
constexpr const char* kId = "fuzz user";

class Recorder final : public torvane::net::Conn {
 public:
  torvane::net::IoResult Read(std::span<uint8_t>) override { return {0, torvane::errors::EOF_}; }
  torvane::net::IoResult Write(std::span<const uint8_t> p) override {
    out.insert(out.end(), p.begin(), p.end());
    return {p.size(), torvane::Error()};
  }
  torvane::Error Close() override { return {}; }
  torvane::net::Addr LocalAddr() const override { return {}; }
  torvane::net::Addr RemoteAddr() const override { return {}; }
  torvane::Error SetDeadline(torvane::TimePoint) override { return {}; }
  torvane::Error SetReadDeadline(torvane::TimePoint) override { return {}; }
  torvane::Error SetWriteDeadline(torvane::TimePoint) override { return {}; }
  std::vector<uint8_t> out;
};

std::vector<uint8_t> GenuineHeader(int alter_id, const char* security, bool udp) {
  vmess::ClientOptions o;
  o.now = [] { return kNow; };
  auto client = vmess::Client::New(kId, security, alter_id, o);
  auto raw = std::make_shared<Recorder>();
  if (udp)
    (void)(*client)->DialPacketConn(raw, {"192.0.2.1", 53});
  else
    (void)(*client)->DialConn(raw, {"example.com", 443});
  return raw->out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[1] % 4;
  if (mode == 0) {
    auto r = vmess::DecodeRequest(std::span(data + 2, size - 2));
    if (r.ok() && r->command != vmess::kCommandMux && r->destination.host.empty()) std::abort();
    return 0;
  }
  auto service = std::make_shared<vmess::Service>([] { return kNow; });
  const int alter = mode == 3 ? 2 : 0;
  if (service->UpdateUsers({"u"}, {kId}, {alter})) std::abort();
  std::vector<uint8_t> input;
  if (mode >= 2) {
    static const char* const kSecurities[] = {"aes-128-gcm", "chacha20-poly1305", "none",
                                              "aes-128-cfb", "zero"};
    input = GenuineHeader(alter, kSecurities[data[0] % 5], data[0] & 0x80);
  }
  input.insert(input.end(), data + 2, data + size);
  auto conn = std::make_shared<torvane::fuzzing::InputConn>(input.data(), input.size(), data[0]);
  auto accepted = service->Accept(conn);
  if (mode == 1) {
    if (accepted.ok()) std::abort();  // a stranger cannot forge an auth id
    return 0;
  }
  if (!accepted.ok()) return 0;
  std::vector<uint8_t> buf(1 + data[0] % 200);
  for (int i = 0; i < 256; ++i) {
    auto r = accepted->conn->Read(buf);
    if (r.n > buf.size()) std::abort();
    if (r.err) break;
  }
  return 0;
}
