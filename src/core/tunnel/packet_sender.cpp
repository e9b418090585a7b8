/*
 * Carries the datagrams of one UDP session from its queue to the outbound and keeps what is needed
 * to route the replies. Send fills the queue from the listener's side, while Process empties it in
 * one task: it renews the reply path, finds the target, sends and drops each datagram in turn.
 * Target fills the two address maps that RestoreReadFrom later reads for replies, which is why
 * they have their own lock. Close cancels the context before closing the queue, which ends
 * Process.
 */
#include "core/tunnel/packet_sender.h"

#include <algorithm>

#include "core/common/encoding/format.h"
#include "core/log/log.h"
#include "core/tunnel/tunnel.h"

namespace torvane::tunnel {

using constant::Metadata;

PacketSender::PacketSender(PreHandle preHandle, Duration idleTimeout)
    : preHandle_(std::move(preHandle)), idleTimeout_(idleTimeout) {
  std::tie(ctx_, cancel_) = WithCancel(Background());
}

PacketSender::~PacketSender() { cancel_(); }

void PacketSender::Send(constant::PacketAdapterPtr packet) {
  if (ctx_->Done()->Fired() || !ch_.TrySend(packet)) packet->Drop();
}

void PacketSender::Close() {
  cancel_();
  ch_.Close();  // a Send racing with Close now fails and drops its datagram itself
  while (auto p = ch_.TryRecv()) (*p)->Drop();
}

void PacketSender::Process(constant::PacketConnPtr pc, constant::WriteBackProxyPtr wb) {
  for (;;) {
    std::optional<constant::PacketAdapterPtr> p = ch_.Recv(ctx_);
    if (!p) return;
    // Done before the send, so that a quick answer to this datagram already finds its write-back
    // in place.
    if (wb) wb->UpdateWriteBack(*p);
    ProcessPacket(*pc, *p);
  }
}

void PacketSender::ProcessPacket(constant::PacketConn& pc,
                                 const constant::PacketAdapterPtr& packet) {
  net::AddrPort target = Target(pc, *packet->Metadata());
  if (target.IsValid()) HandleUDPToRemote(*packet, pc, target, idleTimeout_, &extended_);
  // Reached after a successful send too: a datagram taken from the queue ends here whatever became
  // of it.
  packet->Drop();
}

net::AddrPort PacketSender::Target(constant::PacketConn& pc, const Metadata& m) {
  {
    std::shared_lock lock(mappingMutex_);
    if (auto it = originToTarget_.find(m.String());
        it != originToTarget_.end() && it->second.IsValid())
      return {it->second, m.DstPort};
  }
  // Works on a copy because m must keep the destination as the client gave it: AddMapping needs it
  // as the key and as the source to restore.
  constant::MetadataPtr copy = m.Clone();
  if (preHandle_) preHandle_(*copy);
  copy = constant::Pure(copy);
  if (!copy->Host.empty()) {
    if (Error e = pc.ResolveUDP(ctx_, *copy)) {
      log::Warnln("[UDP] Resolve Ip error: %s", e);
      return {};
    }
  }
  if (!copy->DstIP.IsValid()) {
    log::Warnln("[UDP] Destination ip not valid: %s", DescribeMetadata(*copy));
    return {};
  }
  AddMapping(m, *copy);
  return {copy->DstIP, copy->DstPort};
}

void PacketSender::AddMapping(const Metadata& origin, const Metadata& target) {
  std::unique_lock lock(mappingMutex_);
  // A session that keeps sending to new destinations must not grow without end: past the bound
  // a new destination is still sent to, it only looks its target up for every datagram and its
  // replies keep their real source.
  if (auto it = originToTarget_.find(origin.String()); it != originToTarget_.end()) {
    if (!it->second.IsValid()) it->second = target.DstIP;
  } else if (originToTarget_.size() < kSessionMappings) {
    originToTarget_.emplace(origin.String(), target.DstIP);
  }
  if (auto it = targetToOrigin_.find(target.DstIP); it != targetToOrigin_.end()) {
    if (!it->second.IsValid()) it->second = origin.DstIP;
  } else if (targetToOrigin_.size() < kSessionMappings) {
    targetToOrigin_.emplace(target.DstIP, origin.DstIP);
  }
}

net::IP PacketSender::RestoreReadFrom(const net::IP& ip) {
  std::shared_lock lock(mappingMutex_);
  if (auto it = targetToOrigin_.find(ip); it != targetToOrigin_.end() && it->second.IsValid())
    return it->second;
  return ip;
}

net::IoResult WriteBackProxy::WriteBack(std::span<const uint8_t> b, const net::Addr& addr) {
  constant::PacketWriteBackPtr wb;
  {
    std::lock_guard lock(mu_);
    // Copying the reference keeps this write-back alive for the write below even if a newer
    // datagram replaces it meanwhile.
    wb = wb_;
  }
  if (!wb) return {0, errors::NetClosing};
  return wb->WriteBack(b, addr);
}

void WriteBackProxy::UpdateWriteBack(constant::PacketWriteBackPtr wb) {
  std::lock_guard lock(mu_);
  wb_.swap(wb);  // the previous one is released with the argument, after the unlock
}

constant::WriteBackProxyPtr NewWriteBackProxy(constant::PacketWriteBackPtr wb) {
  return std::make_shared<WriteBackProxy>(std::move(wb));
}

Error HandleUDPToRemote(const constant::UDPPacket& packet, constant::PacketConn& pc,
                        const net::AddrPort& target, Duration idleTimeout, TimePoint* extended) {
  if (!target.IsValid()) return Errorf("udp addr invalid");
  net::IoResult r = pc.WriteTo(packet.Data(), net::Addr::UDP(target));
  if (r.err) return r.err;
  const TimePoint due = After(idleTimeout);
  if (!extended) {
    pc.SetReadDeadline(due);
    return Error();
  }
  // With a 60 s timeout the extra is 1 s, as a tenth would be 6 s. A datagram at 0 s sets the
  // deadline to 61 s; one at 0.5 s is due at 60.5 s and changes nothing; one at 1.5 s is due at
  // 61.5 s and moves it to 62.5 s.
  if (*extended < due) {
    *extended = due + std::min<Duration>(idleTimeout / 10, std::chrono::seconds(1));
    pc.SetReadDeadline(*extended);
  }
  return Error();
}

}  // namespace torvane::tunnel
