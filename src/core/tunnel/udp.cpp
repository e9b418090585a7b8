// The UDP road of the tunnel. Datagrams from one local source address form one session: the
// first one creates the session's sender in the NAT table and starts the session task, which
// decides and dials the outbound exactly like a stream, wraps it in a tracker and then sends the
// session's queued datagrams; a reply task carries the outbound's answers back to the client.
//
//   listener --HandleUDPPacket--> worker queue (by key hash, 64, drop when full)
//     --> worker: admission, validity, FixMetadata, PreHandle check --> NAT GetOrCreate(key)
//         new session: task [DoSniff, PreHandle, ResolveMetadata, Retry(ListenPacketContext),
//                            LogMetadata, NewUDPTracker, reply task] then sender->Process
//     --> sender->Send (queue of 128, drop when full)
//   reply task: WaitReadFrom --> source restored (fake-IP / mapping) --> WriteBack
//     ends after the idle time, an outbound failure or a failed write-back: sender closed,
//     tracker closed (leaves the statistics manager).
//   the session ends when both tasks have: local sockets closed, NAT entry deleted. Until then
//   a datagram being sent may still count into the manager, so its owner waits for the table.
#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"
#include "core/common/utils/strings.h"
#include "core/log/log.h"
#include "core/tunnel/packet_sender.h"
#include "core/tunnel/retry.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/statistic/tracker.h"
#include "core/tunnel/tunnel.h"

namespace torvane::tunnel {

using constant::Metadata;
using constant::MetadataPtr;
using constant::PacketAdapterPtr;
using constant::PacketSenderPtr;

// The worker queues of one tunnel. Workers hold the queues and only a weak reference to the
// tunnel, so the tunnel may go away (even on a worker's own thread): its destructor closes the
// queues, and the workers drop what is left and end.
struct UDPWorkers {
  explicit UDPWorkers(size_t n) {
    queues.reserve(n);
    for (size_t i = 0; i < n; ++i)
      queues.push_back(std::make_unique<Chan<PacketAdapterPtr>>(kUDPWorkerQueueSize));
  }
  void Close() {
    for (auto& q : queues) q->Close();
  }
  std::vector<std::unique_ptr<Chan<PacketAdapterPtr>>> queues;
};

namespace {

// The processors this process may run on, but at least 4.
size_t WorkerCount() {
  size_t n = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
  return std::max<size_t>(n, 4);
}

// The source address of a reply, or the fallback when the outbound gave none that is usable.
net::AddrPort ReplySource(const net::Addr& from, const net::AddrPort& fallback) {
  const bool udp = from.Network().starts_with("udp");  // "udp", "udp4", "udp6"
  if (udp && from.AddrPort().IsValid()) return from.AddrPort();
  if (udp) {
    log::Warnln(
        "server return a empty UDP address, use fallback address %s instead, this may be caused by "
        "a wrongly "
        "implemented server",
        fallback.String());
  } else if (!from.IsValid()) {
    log::Warnln(
        "server return a <nil> address, use fallback address %s instead, this may be caused by a "
        "wrongly "
        "implemented server",
        fallback.String());
  } else {
    log::Warnln(
        "server return a %s address %s, not a UDP address, use fallback address %s instead, this "
        "may be caused "
        "by a wrongly implemented server",
        from.Network(), from.String(), fallback.String());
  }
  return fallback;
}

}  // namespace

Tunnel::~Tunnel() {
  if (udpWorkers_) udpWorkers_->Close();
}

void Tunnel::StartUDPWorkers() {
  auto workers = std::make_shared<UDPWorkers>(WorkerCount());
  for (size_t i = 0; i < workers->queues.size(); ++i) {
    StartTask("udp worker", [workers, i, tunnel = weak_from_this()] {
      while (std::optional<PacketAdapterPtr> p = workers->queues[i]->Recv()) {
        if (auto t = tunnel.lock()) {
          t->HandleUDPConn(*p);
        } else {
          (*p)->Drop();
        }
      }
    });
  }
  udpWorkers_ = std::move(workers);
}

void Tunnel::HandleUDPPacket(constant::UDPPacketPtr packet, MetadataPtr metadata) {
  std::call_once(udpOnce_, [this] { StartUDPWorkers(); });
  PacketAdapterPtr p = constant::NewPacketAdapter(std::move(packet), std::move(metadata));
  auto& queue = *udpWorkers_->queues[utils::MapHash(p->Key()) % udpWorkers_->queues.size()];
  if (!queue.TrySend(p)) p->Drop();
}

void Tunnel::HandleUDPConn(const PacketAdapterPtr& packet) {
  const MetadataPtr& m = packet->Metadata();
  if (!IsHandle(m->Type)) {
    packet->Drop();
    return;
  }
  if (!m->Valid()) {
    log::Warnln("[Metadata] not valid: %s", DescribeMetadata(*m));
    packet->Drop();
    return;
  }
  FixMetadata(*m);
  // Only a check: a datagram whose reverse lookup fails (a fake-IP address without its record)
  // cannot be sent anywhere. Without the DNS layer there is nothing to look up, and no copy.
  if (Dns()) {
    if (Error e = PreHandleMetadata(*m->Clone())) {
      log::Debugln("[Metadata PreHandle] error: %s", e);
      packet->Drop();
      return;
    }
  }

  const Duration idle = UDPTimeout();
  auto [sender, loaded] = nat_.GetOrCreate(packet->Key(), [&]() -> PacketSenderPtr {
    PacketSenderPtr s = std::make_shared<PacketSender>(
        [this](Metadata& md) { return PreHandleMetadata(md); }, idle);
    if (auto sniffing = sniffing_.Load();
        sniffing->enabled && sniffing->dispatcher && sniffing->dispatcher->Enable())
      s = sniffing->dispatcher->UDPSniff(packet, std::move(s));
    return s;
  });
  if (!loaded) {
    // The session task holds the tunnel: the sender's reverse lookups use it while it runs.
    StartTask("udp session", [self = shared_from_this(), packet, sender = sender] {
      self->RunUDPSession(packet, sender);
    });
  }
  sender->Send(packet);
}

void Tunnel::RunUDPSession(const PacketAdapterPtr& first, const PacketSenderPtr& sender) {
  Result<UDPSession> session = DialUDPSession(first, sender);
  if (!session.ok()) {
    sender->Close();
    nat_.Delete(first->Key());
    return;
  }
  sender->Process(session->conn, session->writeBack);
  // The reply task closed the sender, which ended Process; a datagram it was sending when that
  // happened has now been written and counted.
  if (session->ending->fetch_sub(1) == 1) EndUDPSession(first->Key());
}

void Tunnel::EndUDPSession(const std::string& key) {
  nat_.RangeForLocalConn(key, [&](std::string_view remote, const net::PacketConnPtr& local) {
    log::Debugln("Closing TProxy local conn... lAddr=%s rAddr=%s", key, remote);
    local->Close();
    return true;
  });
  nat_.Delete(key);
}

Result<Tunnel::UDPSession> Tunnel::DialUDPSession(const PacketAdapterPtr& first,
                                                  const PacketSenderPtr& sender) {
  const MetadataPtr& origin = first->Metadata();
  MetadataPtr m = origin->Clone();
  if (Error e = sender->DoSniff(*m)) {
    log::Warnln("[UDP] DoSniff error: %s", e);
    return e;
  }
  PreHandleMetadata(*m);  // checked by the worker already; a failure here changes nothing
  auto decision = ResolveMetadata(m);
  if (!decision.ok()) {
    log::Warnln("[UDP] Parse metadata failed: %s", decision.error());
    return decision.error();
  }
  const constant::ProxyPtr proxy = decision->proxy;
  const constant::RulePtr rule = decision->rule;
  const MetadataPtr dial = constant::Pure(m);

  auto [ctx, cancel] = WithTimeout(Background(), kDialTimeout);
  auto pc = Retry<constant::PacketConnPtr>(
      ctx, [&](const ContextPtr& c) { return proxy->ListenPacketContext(c, dial); },
      [&](const Error& err) { LogMetadataErr(*m, rule, proxy, err); });
  cancel();
  if (!pc.ok()) return pc.error();
  LogMetadata(*m, rule, **pc, decision->mode);

  constant::PacketConnPtr tracker = statistic::NewUDPTracker(*pc, manager_, m, rule, 0, 0, true);
  sender->AddMapping(*origin, *dial);
  const net::AddrPort fallback(dial->DstIP.Unmap(), dial->DstPort);
  constant::WriteBackProxyPtr writeBack = NewWriteBackProxy(first);
  // The session task and the reply task both use the tracker: whichever ends last lets the
  // session go.
  auto ending = std::make_shared<std::atomic<int>>(2);
  StartTask("udp reply", [self = shared_from_this(), writeBack, tracker, sender, key = first->Key(),
                          fallback, ending] {
    self->HandleUDPToLocal(writeBack, tracker, sender, key, fallback);
    if (ending->fetch_sub(1) == 1) self->EndUDPSession(key);
  });
  return UDPSession{std::move(tracker), std::move(writeBack), std::move(ending)};
}

void Tunnel::HandleUDPToLocal(const constant::WriteBackProxyPtr& writeBack,
                              const constant::PacketConnPtr& conn, const PacketSenderPtr& sender,
                              const std::string& key, const net::AddrPort& fallback) {
  const Duration idle = UDPTimeout();
  for (;;) {
    conn->SetReadDeadline(After(idle));
    net::packet::WaitReadResult r = conn->WaitReadFrom();
    if (r.err) break;
    const net::AddrPort from = ReplySource(r.addr, fallback);
    const net::IP source = sender->RestoreReadFrom(from.Addr().Unmap()).Unmap();
    net::IoResult w =
        writeBack->WriteBack(r.data.span(), net::Addr::UDP(net::AddrPort(source, from.Port())));
    r.data.Reset();
    if (w.err) break;
  }
  // Ends the session task's Process, and a write of it that waits on the outbound.
  sender->Close();
  conn->Close();
}

}  // namespace torvane::tunnel
