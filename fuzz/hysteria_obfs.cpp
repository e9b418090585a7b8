// The Hysteria packet layers reading what a peer sends: byte 0 picks XPlus or the WeChat-video
// disguise over XPlus, the rest is one datagram. Reads must never fault, and what a layer writes
// must read back as itself.
#include <cstdint>
#include <deque>
#include <vector>

#include "core/transport/hysteria/obfs.h"

using namespace torvane;
namespace hy = transport::hysteria;

namespace {

// A socket that hands out queued datagrams and queues what is written.
class Loop final : public net::PacketConn {
 public:
  std::deque<std::vector<uint8_t>> q;
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    if (q.empty()) return {0, errors::EOF_};
    auto d = std::move(q.front());
    q.pop_front();
    const size_t n = std::min(p.size(), d.size());
    std::copy_n(d.begin(), n, p.begin());
    return {n, Error()};
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override {
    q.emplace_back(p.begin(), p.end());
    return {p.size(), Error()};
  }
  Error Close() override { return Error(); }
  net::Addr LocalAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto obfs = std::make_shared<hy::XPlusObfuscator>(std::vector<uint8_t>{'k'});
  auto loop = std::make_shared<Loop>();
  auto conn = data[0] % 2 ? hy::NewWeChatConn(loop, obfs) : hy::NewObfsConn(loop, obfs);
  std::span<const uint8_t> in(data + 1, size - 1);
  loop->q.emplace_back(in.begin(), in.end());
  std::vector<uint8_t> buf(65536);
  net::Addr from;
  (void)conn->ReadFrom(buf, from);
  if (in.empty() || in.size() > 60000) return 0;
  if (conn->WriteTo(in, from).err) __builtin_trap();
  auto r = conn->ReadFrom(buf, from);
  if (r.err || r.n != in.size() || !std::equal(in.begin(), in.end(), buf.begin())) __builtin_trap();
  return 0;
}
