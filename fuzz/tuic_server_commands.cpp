// TUIC commands as the server reads them, both versions: byte 0 picks the version (bit 0) and
// whether the connection authenticates first with the right secret (bit 1); the rest is a run
// of records (type byte, 2-byte length, bytes), each handed over as a datagram (type % 3 == 0),
// a unidirectional stream (1) or a bidirectional stream (2). Packets that reach the hand-off
// are answered, so the reply path (fragmented or not) runs on every accepted one.
#include <cstdint>
#include <memory>

#include "core/common/net/bufconn.h"
#include "core/transport/tuic/server.h"
#include "fuzz_conn.h"
#include "fuzz_tuic.h"

using namespace torvane;
namespace tuic = transport::tuic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int version = data[0] & 1 ? 5 : 4;
  auto conn = std::make_shared<fuzzing::NullQuicConn>();
  auto opt = std::make_shared<tuic::ServerOption>();
  opt->tokens = {tuic::v4::GenTKN("fuzz")};
  tuic::v5::Uuid uuid{};
  uuid[0] = 1;
  opt->users[uuid] = "fuzz";
  opt->max_udp_relay_packet_size = 1000;
  opt->handle_tcp = [](net::ConnPtr c, const transport::socks5::Addr&, const std::string&) {
    return Error();
  };
  opt->handle_udp = [](const transport::socks5::Addr& dest, std::shared_ptr<tuic::ServerPacket> p,
                       const std::string&) {
    p->WriteBack(p->Data(), dest.UDPAddr());
    return Error();
  };
  auto h = tuic::NewServerHandler(version, opt, conn);
  if (data[0] & 2) {
    tuic::Bytes auth;
    if (version == 4) {
      tuic::v4::AppendAuthenticate(auth, {tuic::v4::GenTKN("fuzz")});
    } else {
      tuic::v5::Token t;
      t.fill(0x5A);
      tuic::v5::AppendAuthenticate(auth, {uuid, t});
    }
    h->HandleUniStream(net::NewBufferedConn(
        std::make_shared<fuzzing::OwnedInputConn>(auth.data(), auth.size(), 3)));
    if (!h->AuthOk()) __builtin_trap();
  } else {
    // Undecided requests would wait for the decision: the time-out decides first.
    h->HandleTimeout();
  }
  size_t pos = 1;
  while (pos + 3 <= size) {
    const uint8_t kind = data[pos];
    size_t len = static_cast<size_t>(data[pos + 1] << 8 | data[pos + 2]);
    pos += 3;
    len = std::min(len, size - pos);
    const uint8_t* p = data + pos;
    pos += len;
    switch (kind % 3) {
      case 0: h->HandleMessage({p, len}); break;
      case 1:
        h->HandleUniStream(
            net::NewBufferedConn(std::make_shared<fuzzing::OwnedInputConn>(p, len, kind)));
        break;
      default:
        h->HandleStream(
            net::NewBufferedConn(std::make_shared<fuzzing::OwnedInputConn>(p, len, kind)));
        break;
    }
  }
  h->Abandon();
  return 0;
}
