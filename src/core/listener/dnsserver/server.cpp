#include "core/listener/dnsserver/server.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/common/net/readfull.h"
#include "core/common/net/sockaddr.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/common/sockopt/reuse.h"
#include "core/component/dialer/system.h"
#include "core/dns/wire.h"
#include "core/listener/inbound/listen.h"
#include "core/listener/serve/serve.h"
#include "core/log/log.h"

namespace torvane::listener::dnsserver {

namespace {

// A datagram waiting for a worker, with the socket it came in on (the answer leaves by it).
struct Job {
  std::vector<uint8_t> query;
  net::Addr from;
  net::PacketConnPtr socket;
};

// What the parts of a running server share: the service, swapped in place, and the UDP work
// queue. Workers are started as datagrams arrive, up to kMaxUdpWorkers, and stay for the next
// ones until they have been idle for a while; a datagram that finds the queue full is dropped.
struct Shared {
  std::mutex mu;
  dns::ServicePtr service;

  std::mutex qmu;
  CondVar qcv;
  std::deque<Job> queue;
  size_t workers = 0;
  size_t idle = 0;
  bool closed = false;

  dns::ServicePtr Service() {
    std::lock_guard lk(mu);
    return service;
  }
};

struct Server {
  std::string address;
  std::shared_ptr<Shared> shared;
  std::vector<serve::PacketListenerPtr> udp;
  serve::StreamListenerPtr tcp;
};

std::atomic<int64_t> g_idle_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kTcpIdle).count()};

Duration TcpIdle() { return std::chrono::milliseconds(g_idle_ms.load()); }

size_t UdpLimit(const dns::Message& req) {
  if (!req.HasOpt()) return dns::kMinUdpSize;
  return std::max<size_t>(req.UdpSize(), dns::kMinUdpSize);
}

Result<std::vector<uint8_t>> Answer(const dns::ServicePtr& service, const dns::Message& req,
                                    size_t max_size) {
  Result<dns::Message> answer = dns::ErrNeedQuestion;
  if (service) {
    auto [ctx, cancel] = WithTimeout(Background(), kServeBudget);
    answer = service->ServeMsg(ctx, req);
    cancel();
  } else {
    answer = resolver::ErrIPNotFound;
  }
  if (!answer.ok()) {
    dns::Message fail;
    dns::MakeReply(fail, req);
    fail.SetRcode(dns::kRcodeServerFailure);
    return fail.Pack();
  }
  if (max_size > 0) answer->Truncate(max_size);
  return answer->Pack();
}

void ServeUdp(const std::shared_ptr<Shared>& shared, const net::PacketConnPtr& pc,
              const std::vector<uint8_t>& query, const net::Addr& from) {
  auto req = dns::Message::Parse(query);
  if (!req.ok() || req->Response()) return;
  auto reply = Answer(shared->Service(), *req, UdpLimit(*req));
  if (reply.ok()) (void)pc->WriteTo(*reply, from);
}

// How long a UDP worker waits for the next datagram before it ends.
constexpr Duration kWorkerIdle = std::chrono::seconds(5);

void UdpWorker(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    Job job;
    {
      std::unique_lock lk(shared->qmu);
      while (shared->queue.empty() && !shared->closed) {
        ++shared->idle;
        const auto st = shared->qcv.wait_for(lk, kWorkerIdle);
        --shared->idle;
        if (st == std::cv_status::timeout && shared->queue.empty()) break;
      }
      if (shared->queue.empty()) {
        --shared->workers;
        return;
      }
      job = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    ServeUdp(shared, job.socket, job.query, job.from);
  }
}

// Hands a datagram to a worker: an idle one, or a new one while fewer than kMaxUdpWorkers run;
// with every worker busy and as many datagrams already waiting it is dropped.
void Enqueue(const std::shared_ptr<Shared>& shared, const net::PacketConnPtr& socket,
             std::span<const uint8_t> query, const net::Addr& from) {
  std::unique_lock lk(shared->qmu);
  if (shared->queue.size() >= kMaxUdpWorkers) return;
  shared->queue.push_back(Job{std::vector<uint8_t>(query.begin(), query.end()), from, socket});
  if (shared->idle > 0) {
    shared->qcv.notify_one();
    return;
  }
  if (shared->workers >= kMaxUdpWorkers) return;
  ++shared->workers;
  lk.unlock();
  if (TryStartTask("dns udp", [shared] { UdpWorker(shared); })) {
    std::lock_guard relk(shared->qmu);
    --shared->workers;
  }
}

// What one read loop keeps between batches: the datagrams of the last read, the answers made
// on the loop and the headers of both system calls. The input slots are as large as a datagram
// may be; their pages are touched only as far as datagrams fill them.
struct Batch {
  static constexpr size_t kOutSlot = 4096;  // fast answers; larger ones are packed apart
  std::unique_ptr<uint8_t[]> in{new uint8_t[kUdpBatch * dns::kMaxMessageSize]};
  std::unique_ptr<uint8_t[]> out{new uint8_t[kUdpBatch * kOutSlot]};
  std::array<sockaddr_storage, kUdpBatch> from{};
  std::array<iovec, kUdpBatch> in_iov{};
  std::array<mmsghdr, kUdpBatch> in_msg{};
  std::array<iovec, kUdpBatch> out_iov{};
  std::array<mmsghdr, kUdpBatch> out_msg{};
  std::array<std::vector<uint8_t>, kUdpBatch> packed;  // answers made by ServeLocal
  dns::wire::Query query;

  uint8_t* In(size_t i) { return in.get() + i * dns::kMaxMessageSize; }
  uint8_t* Out(size_t i) { return out.get() + i * kOutSlot; }
};

// Reads up to kUdpBatch datagrams at once; 0 and an error once the socket is closed (or fails).
Result<size_t> ReadBatch(net::NetFD& fd, Batch& b) {
  for (size_t i = 0; i < kUdpBatch; ++i) {
    b.in_iov[i] = iovec{b.In(i), dns::kMaxMessageSize};
    b.in_msg[i] = mmsghdr{};
    b.in_msg[i].msg_hdr.msg_name = &b.from[i];
    b.in_msg[i].msg_hdr.msg_namelen = sizeof b.from[i];
    b.in_msg[i].msg_hdr.msg_iov = &b.in_iov[i];
    b.in_msg[i].msg_hdr.msg_iovlen = 1;
  }
  net::NetFD::Use use(fd);
  if (!use) return errors::NetClosing;
  for (;;) {
    if (Error e = fd.Check(net::NetFD::kRead)) return e;
    const int n = ::recvmmsg(fd.Sysfd(), b.in_msg.data(), kUdpBatch, MSG_DONTWAIT, nullptr);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (Error e = fd.Wait(net::NetFD::kRead)) return e;
      continue;
    }
    return ErrnoError(errno);
  }
}

// Sends the answers queued in out_msg[0, count); a destination the system refuses is skipped.
void WriteBatch(net::NetFD& fd, Batch& b, size_t count) {
  net::NetFD::Use use(fd);
  if (!use) return;
  size_t done = 0;
  while (done < count) {
    if (fd.Check(net::NetFD::kWrite)) return;
    const int n = ::sendmmsg(fd.Sysfd(), b.out_msg.data() + done,
                             static_cast<unsigned>(count - done), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (fd.Wait(net::NetFD::kWrite)) return;
    } else {
      ++done;  // this datagram cannot go; the next ones may
    }
  }
}

// One batch on a read loop: each datagram is answered here when the service can answer it at
// once (straight on the wire, or through ServeLocal), dropped when it is no query, and handed to
// a worker otherwise; the answers made here leave in one system call.
bool ServeBatch(const std::shared_ptr<Shared>& shared, const std::shared_ptr<net::UDPConn>& socket,
                Batch& b) {
  net::NetFD& fd = socket->Core().fd();
  auto got = ReadBatch(fd, b);
  if (!got.ok()) return false;
  const dns::ServicePtr service = shared->Service();
  size_t answers = 0;
  auto queue = [&](size_t i, const uint8_t* data, size_t len) {
    b.out_iov[answers] = iovec{const_cast<uint8_t*>(data), len};
    b.out_msg[answers] = mmsghdr{};
    b.out_msg[answers].msg_hdr.msg_name = &b.from[i];
    b.out_msg[answers].msg_hdr.msg_namelen = b.in_msg[i].msg_hdr.msg_namelen;
    b.out_msg[answers].msg_hdr.msg_iov = &b.out_iov[answers];
    b.out_msg[answers].msg_hdr.msg_iovlen = 1;
    ++answers;
  };
  for (size_t i = 0; i < *got; ++i) {
    const size_t len = b.in_msg[i].msg_len;
    if (len < dns::wire::kHeaderSize || (b.in_msg[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
    const std::span<const uint8_t> query(b.In(i), len);
    if (service && dns::wire::ParseQuery(query, b.query)) {
      if (size_t n = service->ServeWire(b.query, std::span<uint8_t>(b.Out(i), Batch::kOutSlot))) {
        queue(i, b.Out(i), n);
        continue;
      }
    }
    auto req = dns::Message::Parse(query);
    if (!req.ok() || req->Response()) continue;
    if (service) {
      if (auto answer = service->ServeLocal(*req)) {
        answer->Truncate(UdpLimit(*req));
        auto packed = answer->Pack();
        if (packed.ok()) {
          b.packed[i] = std::move(*packed);
          queue(i, b.packed[i].data(), b.packed[i].size());
        }
        continue;
      }
    }
    const net::Addr from = net::Addr::UDP(net::FromSockAddr(
        reinterpret_cast<const sockaddr*>(&b.from[i]), b.in_msg[i].msg_hdr.msg_namelen));
    Enqueue(shared, socket, query, from);
  }
  if (answers > 0) WriteBatch(fd, b, answers);
  for (auto& p : b.packed) p.clear();
  return true;
}

// The listening sockets of the UDP part: the first on the address as given, the others on the
// address it got, all with SO_REUSEPORT so that the system spreads clients over them.
std::vector<std::shared_ptr<net::UDPConn>> ListenUdp(const std::string& address) {
  std::vector<std::shared_ptr<net::UDPConn>> out;
  auto resolved = adapter::inbound::PreResolve("udp", address);
  if (!resolved.ok()) {
    log::Errorln("Start DNS server(UDP) error: %s", resolved.error());
    return out;
  }
  dialer::ListenConfig lc;
  lc.control = [](std::string_view, std::string_view, int fd) -> Error {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return ErrnoError(errno);
    return {};
  };
  const size_t want = std::clamp<size_t>(runtime::WorkerCount(), 1, kMaxUdpSockets);
  std::string at = *resolved;
  for (size_t i = 0; i < want; ++i) {
    auto pc = lc.ListenPacket(Background(), "udp", at);
    auto udp = pc.ok() ? std::dynamic_pointer_cast<net::UDPConn>(*pc) : nullptr;
    if (!udp) {
      if (i == 0) {
        log::Errorln("Start DNS server(UDP) error: %s",
                     pc.ok() ? Error::New("not a UDP socket") : pc.error());
      }
      break;  // the sockets opened so far serve
    }
    if (Error e = sockopt::UDPReuseaddr(*udp)) log::Warnln("Failed to Reuse UDP Address: %s", e);
    if (i == 0) at = udp->LocalAddr().String();
    out.push_back(std::move(udp));
  }
  return out;
}

std::vector<serve::PacketListenerPtr> StartUdp(const std::string& address,
                                               std::shared_ptr<Shared> shared) {
  std::vector<serve::PacketListenerPtr> out;
  auto sockets = ListenUdp(address);
  if (sockets.empty()) return out;
  log::Infoln("DNS server(UDP) listening at: %s", sockets.front()->LocalAddr().String());
  for (auto& socket : sockets) {
    auto batch = std::make_shared<Batch>();
    auto read = [socket, shared, batch]() -> bool { return ServeBatch(shared, socket, *batch); };
    out.push_back(serve::PacketListener::Start(socket, address, "dns udp read", std::move(read)));
  }
  return out;
}

// Length-prefixed queries one after the other; the service is taken afresh for each, so that a
// swapped service answers on connections already open.
void ServeStreamWith(const std::function<dns::ServicePtr()>& service, net::Conn& conn) {
  std::vector<uint8_t> buf(dns::kMaxMessageSize);
  for (;;) {
    conn.SetReadDeadline(Now() + TcpIdle());
    uint8_t len[2];
    if (net::ReadFull(conn, len).err) break;
    const size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
    if (n < 12) break;
    if (net::ReadFull(conn, std::span<uint8_t>(buf.data(), n)).err) break;
    auto req = dns::Message::Parse(std::span<const uint8_t>(buf.data(), n));
    if (!req.ok() || req->Response()) break;
    auto reply = Answer(service(), *req, 0);
    if (!reply.ok()) break;
    std::vector<uint8_t> framed;
    framed.reserve(reply->size() + 2);
    framed.push_back(static_cast<uint8_t>(reply->size() >> 8));
    framed.push_back(static_cast<uint8_t>(reply->size()));
    framed.insert(framed.end(), reply->begin(), reply->end());
    conn.SetWriteDeadline(Now() + TcpIdle());
    if (conn.Write(framed).err) break;
  }
  conn.Close();
}

void ServeTcp(const std::shared_ptr<Shared>& shared, const net::ConnPtr& conn) {
  ServeStreamWith([&shared] { return shared->Service(); }, *conn);
}

serve::StreamListenerPtr StartTcp(const std::string& address, std::shared_ptr<Shared> shared) {
  auto ln = adapter::inbound::ListenContext(Background(), "tcp", address);
  if (!ln.ok()) {
    log::Errorln("Start DNS server(TCP) error: %s", ln.error());
    return nullptr;
  }
  log::Infoln("DNS server(TCP) listening at: %s", (*ln)->Address().String());
  return serve::StreamListener::Start(*ln, address, "dns tcp accept", "dns tcp",
                                      [shared](net::ConnPtr c) { ServeTcp(shared, std::move(c)); });
}

void StopLocked(std::unique_ptr<Server>& server) {
  if (!server) return;
  if (server->tcp) server->tcp->Close();
  for (auto& udp : server->udp) udp->Close();
  {
    // Idle workers end now; busy ones after their answer (which then fails on the closed socket).
    std::lock_guard lk(server->shared->qmu);
    server->shared->closed = true;
    server->shared->queue.clear();
    server->shared->qcv.notify_all();
  }
  server.reset();
}

}  // namespace

struct ServerState {
  ~ServerState() { StopLocked(server); }
  std::mutex mu;  // serialises ReCreateServer and guards server
  std::unique_ptr<Server> server;
};

std::shared_ptr<ServerState> NewServerState() { return std::make_shared<ServerState>(); }

utils::CurrentSlot<ServerState>& ServerSlot() {
  // Never destroyed: the executor's shutdown may run while the process ends.
  static auto* slot = new utils::CurrentSlot<ServerState>(NewServerState);
  return *slot;
}

void ReCreateServer(std::string_view address, dns::ServicePtr service) {
  const std::shared_ptr<ServerState> state = ServerSlot().Get();
  std::lock_guard lk(state->mu);
  std::unique_ptr<Server>& server = state->server;
  if (server && service && server->address == address) {
    std::lock_guard slk(server->shared->mu);
    server->shared->service = std::move(service);
    return;
  }
  StopLocked(server);
  if (address.empty() || !service) return;
  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) {
    log::Errorln("Start DNS server error: %s", hp.error());
    return;
  }
  if (hp->second.empty() || hp->second == "0") return;
  auto s = std::make_unique<Server>();
  s->address = std::string(address);
  s->shared = std::make_shared<Shared>();
  s->shared->service = std::move(service);
  s->udp = StartUdp(s->address, s->shared);
  s->tcp = StartTcp(s->address, s->shared);
  server = std::move(s);
}

void SetTcpIdle(Duration d) {
  g_idle_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

BoundAddresses Bound() {
  const std::shared_ptr<ServerState> state = ServerSlot().Get();
  std::lock_guard lk(state->mu);
  BoundAddresses b;
  const std::unique_ptr<Server>& server = state->server;
  if (!server) return b;
  if (!server->udp.empty()) b.udp = server->udp.front()->Address();
  if (server->tcp) b.tcp = server->tcp->Address();
  return b;
}

void ServeStream(const dns::ServicePtr& service, net::Conn& conn) {
  ServeStreamWith([&service] { return service; }, conn);
}

Result<std::vector<uint8_t>> ServeDNS(const dns::ServicePtr& service,
                                      std::span<const uint8_t> query, size_t max_size) {
  auto req = dns::Message::Parse(query);
  if (!req.ok()) return req.error();
  return Answer(service, *req, max_size);
}

}  // namespace torvane::listener::dnsserver
