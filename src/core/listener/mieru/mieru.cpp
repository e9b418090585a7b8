/*
 * Serves one mieru stream after its request has been parsed. A connect request becomes a TCP
 * connection for the tunnel, which then owns the stream. A UDP associate request keeps Handle in a
 * loop that unwraps framed SOCKS5 datagrams and passes each to the tunnel, and Packet::WriteBack
 * wraps the answers the same way onto the same stream.
 */
#include "core/listener/mieru/mieru.h"

#include "core/listener/inbound/metadata.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::listener::mieru {

namespace socks5 = transport::socks5;
namespace mt = transport::mieru;

namespace {

constexpr int kMaxSameErrors = 3;

bool EndOfStream(const Error& e) {
  return Is(e, errors::EOF_) || Is(e, errors::UnexpectedEOF) || Is(e, errors::ClosedPipe);
}

}  // namespace

net::IoResult Packet::WriteBack(std::span<const uint8_t> b, const net::Addr& addr) {
  auto dg = socks5::EncodeUDPPacket(socks5::ParseAddrToSocksAddr(addr), b);
  if (!dg.ok()) return {0, dg.error()};
  auto frame = mt::EncodeFrame(*dg);
  if (!frame.ok()) return {0, frame.error()};
  auto r = stream_->Write(*frame);
  if (r.err) return {0, r.err};
  // Reports the payload's size, not the larger framed size, so the caller sees its own byte count.
  return {b.size(), Error()};
}

void Handle(net::ConnPtr stream, const std::string& user, constant::TunnelPtr tunnel,
            const mt::ParsedRequest& request, const adapter::inbound::Additions& additions) {
  const auto reply = mt::SuccessReply();
  // Success is sent before the tunnel is involved, so it does not tell the client that the target
  // was reached.
  if (stream->Write(reply).err) {
    stream->Close();
    return;
  }
  if (request.command == socks5::kCmdConnect) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = constant::Type::MIERU;
    adapter::inbound::ParseSocksAddr(request.dst, *m);
    adapter::inbound::WithInName(user)(*m);
    adapter::inbound::WithSrcAddr(stream->RemoteAddr())(*m);
    adapter::inbound::WithInAddr(stream->LocalAddr())(*m);
    adapter::inbound::ApplyAdditions(*m, additions);
    tunnel->HandleTCPConn(std::move(stream), std::move(m));
    return;
  }
  if (request.command != socks5::kCmdUDPAssociate) return;
  const net::Addr from = stream->RemoteAddr();
  Error last;
  int same = 0;
  for (;;) {
    std::vector<uint8_t> frame;
    if (Error e = mt::ReadFrame(*stream, frame)) {
      if (EndOfStream(e)) return;
      // A frame that does not start or end right leaves the stream out of step.
      if (e.Text().rfind("mieru: bad datagram frame", 0) == 0) return;
      // Three equal errors in a row give 1, 2, 3 and end the loop; a different text starts again
      // at 1.
      same = last && e.Text() == last.Text() ? same + 1 : 1;
      last = e;
      if (same >= kMaxSameErrors) return;
      continue;
    }
    same = 0;
    auto pkt = socks5::DecodeUDPPacket(frame);
    if (pkt.err) return;
    // The payload points into frame, so its position is worked out before frame is moved into the
    // packet.
    const size_t offset = static_cast<size_t>(pkt.payload.data() - frame.data());
    const size_t length = pkt.payload.size();
    const socks5::Addr target = pkt.addr;
    auto p = std::make_shared<Packet>(stream, from, std::move(frame), offset, length);
    auto [packet, m] = adapter::inbound::NewPacket(target, p, constant::Type::MIERU, additions);
    tunnel->HandleUDPPacket(std::move(packet), std::move(m));
  }
}

}  // namespace torvane::listener::mieru
