#pragma once
// The sender of one UDP session and the write-back holder of its replies.
//
// A session's datagrams wait in the sender's queue (128 of them; more are dropped) until the
// session's outbound packet connection is dialled; `Process` then sends them one by one. The
// sender remembers, per session, which address each client destination was actually sent to,
// so that replies can be given the source address the client expects (a fake-IP address, say,
// rather than the real one behind it).
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/context.h"
#include "core/constant/adapters.h"
#include "core/constant/metadata.h"
#include "core/constant/packet.h"

namespace torvane::tunnel {

// Datagrams one session holds while its outbound is dialled or busy.
inline constexpr size_t kSessionQueueSize = 128;
// Address mappings one session keeps, of each direction.
inline constexpr size_t kSessionMappings = 1024;

class PacketSender final : public constant::PacketSender {
 public:
  // The reverse lookups of the tunnel (fake-IP and mapping records, hosts aliases), run on a
  // copy of each datagram's metadata that has no address mapping yet.
  using PreHandle = std::function<Error(constant::Metadata&)>;

  // idleTimeout: the read deadline set on the outbound after every datagram sent.
  PacketSender(PreHandle preHandle, Duration idleTimeout);
  ~PacketSender() override;

  void AddMapping(const constant::Metadata& origin, const constant::Metadata& target) override;
  // Ends the session's sender: Process returns and every queued datagram is dropped.
  void Close() override;
  // The plain sender has nothing to sniff.
  Error DoSniff(constant::Metadata&) override { return Error(); }
  // Sends queued datagrams through pc until Close; each one becomes wb's reply path.
  void Process(constant::PacketConnPtr pc, constant::WriteBackProxyPtr wb) override;
  net::IP RestoreReadFrom(const net::IP& ip) override;
  // Queues a datagram without waiting; drops it when the queue is full or the sender closed.
  void Send(constant::PacketAdapterPtr packet) override;

 private:
  void ProcessPacket(constant::PacketConn& pc, const constant::PacketAdapterPtr& packet);
  // The target of a datagram from the mappings, else resolved through the outbound (and
  // remembered); invalid when the datagram must be given up.
  net::AddrPort Target(constant::PacketConn& pc, const constant::Metadata& m);

  PreHandle preHandle_;
  Duration idleTimeout_;
  TimePoint extended_{};  // the read deadline last set on the outbound (Process's task only)
  ContextPtr ctx_;
  CancelFunc cancel_;
  Chan<constant::PacketAdapterPtr> ch_{kSessionQueueSize};
  std::shared_mutex mappingMutex_;
  std::unordered_map<std::string, net::IP> originToTarget_;
  std::unordered_map<net::IP, net::IP> targetToOrigin_;
};

// The reply path of a session: the newest datagram's write-back, replaced as datagrams arrive.
class WriteBackProxy final : public constant::WriteBackProxy {
 public:
  explicit WriteBackProxy(constant::PacketWriteBackPtr wb) : wb_(std::move(wb)) {}
  net::IoResult WriteBack(std::span<const uint8_t> b, const net::Addr& addr) override;
  void UpdateWriteBack(constant::PacketWriteBackPtr wb) override;

 private:
  std::mutex mu_;  // guards only the reference; the write itself runs unlocked
  constant::PacketWriteBackPtr wb_;
};

constant::WriteBackProxyPtr NewWriteBackProxy(constant::PacketWriteBackPtr wb);

// Sends a datagram's payload to target and extends the outbound's read deadline by
// idleTimeout; "udp addr invalid" without a target. With extended (the deadline this sender set
// on pc last) the deadline moves only once it is due to end within idleTimeout, and then a
// little further (a tenth of idleTimeout, at most a second): every change of the deadline wakes
// the session's reply task, which a busy session must not do for each datagram.
Error HandleUDPToRemote(const constant::UDPPacket& packet, constant::PacketConn& pc,
                        const net::AddrPort& target, Duration idleTimeout,
                        TimePoint* extended = nullptr);

}  // namespace torvane::tunnel
