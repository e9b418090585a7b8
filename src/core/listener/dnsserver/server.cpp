#include "core/listener/dnsserver/server.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/adapter/inbound/listen.h"
#include "core/common/net/readfull.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/common/sockopt/reuse.h"
#include "core/listener/serve/serve.h"
#include "core/log/log.h"

namespace torvane::listener::dnsserver {

namespace {

// A datagram waiting for a worker.
struct Job {
  std::vector<uint8_t> query;
  net::Addr from;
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
  serve::PacketListenerPtr udp;
  serve::StreamListenerPtr tcp;
};

std::atomic<int64_t> g_idle_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kTcpIdle).count()};

Duration TcpIdle() { return std::chrono::milliseconds(g_idle_ms.load()); }

std::mutex g_mu;  // serialises ReCreateServer and guards g_server
std::unique_ptr<Server> g_server;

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

// Answers a datagram on the read loop itself when the service can answer it without waiting
// (see Service::ServeLocal): no copy, no hand-off to a worker. A datagram that does not parse or
// is a response is dropped here too. False: a worker must answer it.
bool AnswerHere(const std::shared_ptr<Shared>& shared, net::PacketConn& pc,
                std::span<const uint8_t> query, const net::Addr& from) {
  auto req = dns::Message::Parse(query);
  if (!req.ok() || req->Response()) return true;
  dns::ServicePtr service = shared->Service();
  if (!service) return false;
  auto answer = service->ServeLocal(*req);
  if (!answer) return false;
  answer->Truncate(UdpLimit(*req));
  auto packed = answer->Pack();
  if (packed.ok()) (void)pc.WriteTo(*packed, from);
  return true;
}

// How long a UDP worker waits for the next datagram before it ends.
constexpr Duration kWorkerIdle = std::chrono::seconds(5);

void UdpWorker(const std::shared_ptr<Shared>& shared, const net::PacketConnPtr& pc) {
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
    ServeUdp(shared, pc, job.query, job.from);
  }
}

serve::PacketListenerPtr StartUdp(const std::string& address, std::shared_ptr<Shared> shared) {
  auto pc = adapter::inbound::ListenPacketContext(Background(), "udp", address);
  if (!pc.ok()) {
    log::Errorln("Start DNS server(UDP) error: %s", pc.error());
    return nullptr;
  }
  if (Error e = sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: %s", e);
  log::Infoln("DNS server(UDP) listening at: %s", (*pc)->LocalAddr().String());
  net::PacketConnPtr socket = *pc;
  // The read loop reuses one buffer; the queue holds a copy of just each datagram.
  auto buf = std::make_shared<std::vector<uint8_t>>(dns::kMaxMessageSize);
  auto read_one = [socket, shared, buf]() -> bool {
    net::Addr from;
    auto r = socket->ReadFrom(*buf, from);
    if (r.err) return false;
    if (r.n < 12) return true;  // not even a header
    const std::span<const uint8_t> query(buf->data(), r.n);
    if (AnswerHere(shared, *socket, query, from)) return true;
    std::unique_lock lk(shared->qmu);
    // Every worker busy and as many datagrams already waiting: this one is dropped.
    if (shared->queue.size() >= kMaxUdpWorkers) return true;
    shared->queue.push_back(Job{
        std::vector<uint8_t>(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(r.n)), from});
    if (shared->idle > 0) {
      shared->qcv.notify_one();
      return true;
    }
    if (shared->workers >= kMaxUdpWorkers) return true;
    ++shared->workers;
    lk.unlock();
    if (TryStartTask("dns udp", [shared, socket] { UdpWorker(shared, socket); })) {
      std::lock_guard relk(shared->qmu);
      --shared->workers;
    }
    return true;
  };
  return serve::PacketListener::Start(socket, address, "dns udp read", std::move(read_one));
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

void StopLocked() {
  if (!g_server) return;
  if (g_server->tcp) g_server->tcp->Close();
  if (g_server->udp) g_server->udp->Close();
  {
    // Idle workers end now; busy ones after their answer (which then fails on the closed socket).
    std::lock_guard lk(g_server->shared->qmu);
    g_server->shared->closed = true;
    g_server->shared->queue.clear();
    g_server->shared->qcv.notify_all();
  }
  g_server.reset();
}

}  // namespace

void ReCreateServer(std::string_view address, dns::ServicePtr service) {
  std::lock_guard lk(g_mu);
  if (g_server && service && g_server->address == address) {
    std::lock_guard slk(g_server->shared->mu);
    g_server->shared->service = std::move(service);
    return;
  }
  StopLocked();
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
  g_server = std::move(s);
}

void SetTcpIdle(Duration d) {
  g_idle_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

BoundAddresses Bound() {
  std::lock_guard lk(g_mu);
  BoundAddresses b;
  if (!g_server) return b;
  if (g_server->udp) b.udp = g_server->udp->Address();
  if (g_server->tcp) b.tcp = g_server->tcp->Address();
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
