// What a mieru client sends a server, as the server reads it: the first byte picks TCP (even) or
// UDP (odd) and, with its next bit, whether the rest is sealed by the harness under the user's
// current key (so that the reader gets past authentication) or handed over raw. Sealed input is
// a run of records: 32 bytes of metadata, then as many raw padding and payload bytes as the
// metadata declares (the payload sealed, the paddings as they are).
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/common/runtime/task.h"
#include "core/transport/mieru/server.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace mt = transport::mieru;

namespace {

class IdleListener final : public net::Listener {
 public:
  Result<net::ConnPtr> Accept() override {
    closed_->Wait();
    return errors::NetClosing;
  }
  Error Close() override {
    closed_->Fire();
    return Error();
  }
  net::Addr Address() const override { return {}; }

 private:
  std::shared_ptr<Signal> closed_ = std::make_shared<Signal>();
};

class IdlePacketConn final : public net::PacketConn {
 public:
  net::IoResult ReadFrom(std::span<uint8_t>, net::Addr&) override {
    closed_->Wait();
    return {0, errors::NetClosing};
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override {
    return {p.size(), Error()};
  }
  Error Close() override {
    closed_->Fire();
    return Error();
  }
  net::Addr LocalAddr() const override { return net::Addr::UDP({net::IP::V4(127, 0, 0, 1), 9}); }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  std::shared_ptr<Signal> closed_ = std::make_shared<Signal>();
};

struct Cursor {
  const uint8_t* p;
  size_t n;
  size_t Take(size_t want, std::vector<uint8_t>& out) {
    const size_t k = std::min(want, n);
    out.insert(out.end(), p, p + k);
    p += k;
    n -= k;
    return k;
  }
};

// One record: metadata, paddings and payload as the metadata says.
bool Record(Cursor& in, const mt::Key& key, mt::Nonce& nonce, bool udp, std::vector<uint8_t>& out) {
  if (in.n < mt::kMetadataSize) return false;
  std::vector<uint8_t> meta;
  in.Take(mt::kMetadataSize, meta);
  const bool data_form = mt::IsDataForm(meta[0]);
  const size_t payload = data_form ? (meta[22] << 8 | meta[23]) : (meta[15] << 8 | meta[16]);
  const size_t prefix = data_form ? meta[21] : 0;
  const size_t suffix = data_form ? meta[24] : meta[17];
  size_t at = out.size();
  out.resize(at + mt::kSealedMetadataSize);
  mt::Seal(key, nonce, meta, out.data() + at);
  mt::NextNonce(nonce);
  in.Take(prefix, out);
  if (payload) {
    std::vector<uint8_t> plain;
    in.Take(std::min<size_t>(payload, 70000), plain);
    at = out.size();
    out.resize(at + plain.size() + mt::kTagSize);
    mt::Seal(key, nonce, plain, out.data() + at);
    if (!udp) mt::NextNonce(nonce);
  }
  in.Take(suffix, out);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool udp = data[0] & 1, sealed = data[0] & 2;
  const uint8_t chunks = data[1];
  Cursor in{data + 2, size - 2};

  mt::ServerConfig c;
  c.Bindings = {{udp ? mt::TransportProtocol::kUDP : mt::TransportProtocol::kTCP, 9, ""}};
  c.Users = {{"fuzz", "pw"}, {"other", "pw2"}};
  c.UserHintIsMandatory = data[0] & 4;
  c.Listen = [](const ContextPtr&, std::string_view, std::string_view) {
    return Result<net::ListenerPtr>(std::make_shared<IdleListener>());
  };
  auto pc = std::make_shared<IdlePacketConn>();
  c.ListenPacket = [pc](const ContextPtr&, std::string_view, std::string_view) {
    return Result<net::PacketConnPtr>(pc);
  };
  auto server = std::make_shared<mt::Server>();
  if (server->Store(c) || server->Start()) return 0;

  const mt::Key key =
      mt::KeysAround(mt::HashPassword("fuzz", "pw"), mt::UnixSeconds(mt::SystemNow()))[0];
  const net::Addr from = net::Addr::UDP({net::IP::V4(127, 0, 0, 2), 4000});
  if (!udp) {
    std::vector<uint8_t> stream;
    if (sealed) {
      mt::Nonce nonce = mt::NewNonce("fuzz");
      stream.assign(nonce.begin(), nonce.end());
      while (Record(in, key, nonce, false, stream)) {
      }
    } else {
      in.Take(in.n, stream);
    }
    server->ServeTcp(
        std::make_shared<fuzzing::OwnedInputConn>(stream.data(), stream.size(), chunks));
  } else {
    while (in.n) {
      std::vector<uint8_t> packet;
      if (sealed) {
        mt::Nonce nonce = mt::NewNonce("fuzz");
        packet.assign(nonce.begin(), nonce.end());
        if (!Record(in, key, nonce, true, packet)) break;
      } else {
        const size_t n = std::min<size_t>(in.n, 1 + in.p[0] * 8u);
        in.Take(n, packet);
      }
      server->ServeDatagram(pc, from, packet);
    }
  }
  WaitTasksIdle(After(milliseconds(200)));
  server->Stop();
  WaitTasksIdle(After(milliseconds(200)));
  return 0;
}
