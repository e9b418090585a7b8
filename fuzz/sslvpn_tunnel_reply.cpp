// The gateway's reply to the tunnel request, its headers turned into a connection session (the
// Post-Auth-XML document included), and the CSTP frames that follow it on the same stream.
#include <cstdint>
#include <memory>

#include "fuzz_conn.h"
#include "sslvpn/auth/reader.h"
#include "sslvpn/session/session.h"
#include "sslvpn/vpn/cstp.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto conn = std::make_shared<fuzzing::InputConn>(data + 1, size - 1, data[0]);
  sslvpn::auth::BufferedReader reader(conn);
  auto reply = sslvpn::auth::ReadResponse(reader, true);
  if (!reply.ok()) return 0;
  sslvpn::session::Session sess;
  auto cs = sess.NewConnSession(reply->Headers, "192.0.2.1");
  auto p = sslvpn::proto::GetPayloadBuffer();
  for (int i = 0; i < 64; ++i) {
    auto fr = sslvpn::vpn::ReadFrame(reader, *p);
    if (fr.err) break;
    if (!fr.dropped && p->Type == sslvpn::vpn::kData)
      (void)cs->PayloadIn.TrySend(std::make_unique<sslvpn::proto::Payload>(*p));
  }
  sslvpn::proto::PutPayloadBuffer(std::move(p));
  cs->Close();
  return 0;
}
