/*
 * Brings a tunnel up and moves its packets. SetupTunnel sends the CONNECT request, builds a
 * ConnSession from the reply, prepares adapter and routes, then starts the tasks. Packets read
 * from the adapter are queued for the DTLS or the TLS sender, and data from either channel meets
 * in PayloadIn on its way to the adapter. The tasks share the ConnSession, whose CloseChan tells
 * them to stop; two timers drive peer detection through its queues and flags.
 */
#include "sslvpn/vpn/tunnel.h"

#include <algorithm>

#include "core/common/encoding/format.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/task.h"
#include "sslvpn/base/log.h"
#include "sslvpn/utils/utils.h"
#include "sslvpn/utils/vpnc/vpnc.h"
#include "sslvpn/vpn/cstp.h"
#include "sslvpn/vpn/dtls.h"

namespace torvane::sslvpn::vpn {

using proto::GetPayloadBuffer;
using proto::PayloadPtr;
using proto::PutPayloadBuffer;
using session::ConnSession;
using session::ConnSessionPtr;

tun::NativeTunPtr Client::Tun() const {
  std::lock_guard lock(mu_);
  return tun_;
}

void Client::SetTun(tun::NativeTunPtr t) {
  std::lock_guard lock(mu_);
  tun_ = std::move(t);
}

void Client::Spawn(std::string_view name, std::function<void()> fn) {
  // Counted before the task starts, so a wait on tasks_ that begins right away already includes
  // it.
  tasks_->Add(1);
  StartTask(name, [wg = tasks_, fn = std::move(fn)] {
    fn();
    wg->Done();
  });
}

// Pins the task to the caller's worker, or to worker 0 when the caller is not on one, so a channel
// and the sender it starts share a worker. The function sits behind a shared pointer because the
// fallback still needs it after a failed SpawnPinned.
void Client::SpawnOnPacketPath(std::string_view name, std::function<void()> fn) {
  const int here = runtime::CurrentWorker();
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  tasks_->Add(1);
  if (runtime::SpawnPinned(here >= 0 ? static_cast<size_t>(here) : 0, name, [wg = tasks_, task] {
        (*task)();
        wg->Done();
      }))
    return;
  // Spawn does its own Add, so this one is taken back; otherwise the count would never reach zero
  // and the destructor would wait its full minute.
  tasks_->Done();
  Spawn(name, [task] { (*task)(); });  // no stack for it there: started as any task
}

// Some tasks hold a plain pointer to this Client, so destruction waits for them, for a minute at
// most. Nothing here closes the session; that has to happen first for the tasks to end early.
Client::~Client() { tasks_->WaitUntil(After(std::chrono::minutes(1))); }

Client& DefaultClient() {
  static Client* c = new Client();  // lives for the process; tasks may outlast main's statics
  return *c;
}

int DetectionSeconds(int dpd) { return dpd > 0 ? dpd : 30; }

// Probes go out 5 seconds ahead of the shorter detection time, but never more often than every 10
// seconds. With 30 for TLS and 20 for DTLS the result is 15; with 12 and 0 it is 10, since 0 for
// DTLS leaves the TLS value in force.
Duration DpdInterval(int tls_dpd, int dtls_dpd) {
  int detect = DetectionSeconds(tls_dpd);
  if (dtls_dpd != 0 && dtls_dpd < detect) detect = dtls_dpd;
  return std::chrono::seconds(std::max(detect - 5, 10));
}

// Besides building the headers this stores the master secret in c.sess, where the DTLS channel
// later reads it for the session it resumes. Another call replaces the secret, so the stored one
// must stay the one sent to the gateway.
session::Headers TunnelHeaders(Client& c) {
  auto secret = utils::MakeMasterSecret();
  c.sess.PreMasterSecret = secret.ok() ? *secret : std::vector<uint8_t>(48, 0);
  return {
      {"X-CSTP-VPNAddress-Type", "IPv4"},
      {"X-CSTP-MTU", "1399"},
      {"X-CSTP-Base-MTU", "1399"},
      {"Cookie", "webvpn=" + c.sess.SessionToken},
      {"X-CSTP-Local-VPNAddress-IP4", c.local.Ip4},
      {"X-DTLS-Master-Secret", utils::Hex(c.sess.PreMasterSecret)},
      {"X-DTLS12-CipherSuite",
       "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
       "ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256"},
  };
}

namespace {

// Waits for a buffer on q; none once the queue is closed or the session has closed.
PayloadPtr Take(Chan<PayloadPtr>& q, const ConnSession& cs) {
  if (cs.CloseChan->Fired()) return nullptr;
  auto v = q.Recv();
  // The session may close while Recv waits, so it is checked again; a buffer that arrived
  // meanwhile goes back to the pool.
  if (!v || cs.CloseChan->Fired()) {
    if (v) PutPayloadBuffer(std::move(*v));
    return nullptr;
  }
  return std::move(*v);
}

// Puts p on q, waiting for room; false (p returned to the pool) once q is closed.
bool Put(Chan<PayloadPtr>& q, PayloadPtr p) {
  if (q.Send(std::move(p))) return true;
  // Relies on Send leaving p with the caller when it refuses.
  PutPayloadBuffer(std::move(p));
  return false;
}

// One frame a write: the gateway takes each TLS record as exactly one frame, so frames batched
// into one record end the tunnel ("error parsing CSTP data" on ocserv).
void TlsSender(net::ConnPtr conn, ConnSessionPtr cs) {
  for (;;) {
    PayloadPtr p = Take(cs->PayloadOutTLS, *cs);
    if (!p) break;
    FramePayload(*p);
    size_t done = 0;
    Error err;
    // A write may take only part of the frame, so the loop resumes at done. A write of zero bytes
    // without an error becomes ShortWrite, or the loop would spin.
    while (done < p->Data.size() && !err) {
      auto r = conn->Write({p->Data.data() + done, p->Data.size() - done});
      done += r.n;
      err = r.err;
      if (!err && r.n == 0) err = errors::ShortWrite;
    }
    cs->Stat->BytesSent += done;
    PutPayloadBuffer(std::move(p));
    if (err) {
      base::Error("tls payloadOut to server error:", err);
      break;
    }
  }
  base::Info("tls payloadOut to server exit");
  // Sender and receiver both close the connection and the session when they leave, so neither
  // outlives the other for long.
  conn->Close();
  cs->Close();
}

void TlsChannel(Client* c, net::ConnPtr conn, std::shared_ptr<auth::BufferedReader> reader,
                ConnSessionPtr cs) {
  c->SpawnOnPacketPath("lantrel-tls-send", [conn, cs] { TlsSender(conn, cs); });
  const Duration deadline = std::chrono::seconds(DetectionSeconds(cs->TLSDpdTime) + 5);
  for (;;) {
    // The deadline moves only here, between frames, and only when ReadDeadTimer has raised the
    // flag. A read blocked on a silent gateway therefore keeps its old deadline and fails: with a
    // TLSDpdTime of 30, 35 seconds after the last renewal.
    if (cs->ResetTLSReadDead.exchange(false)) conn->SetReadDeadline(After(deadline));
    PayloadPtr p = GetPayloadBuffer();
    FrameRead fr = ReadFrame(*reader, *p);
    if (fr.err) {
      PutPayloadBuffer(std::move(p));
      base::Error("tls server to payloadIn error:", fr.err);
      break;
    }
    cs->Stat->BytesReceived += fr.bytes;
    if (fr.dropped) {
      base::Debug("tls frame longer than a packet buffer dropped, type", static_cast<int>(p->Type));
      PutPayloadBuffer(std::move(p));
      continue;
    }
    switch (p->Type) {
      case kData:
        if (p->Data.empty()) {  // no packet to hand the adapter
          PutPayloadBuffer(std::move(p));
          break;
        }
        // A plain break would leave only the switch, not the receive loop.
        if (!Put(cs->PayloadIn, std::move(p))) goto out;
        break;
      case kDpdReq:
        // The request's buffer is reused for the answer; any data in it is discarded when
        // FramePayload writes the bare header.
        p->Type = kDpdResp;
        if (!Put(cs->PayloadOutTLS, std::move(p))) goto out;
        break;
      case kDpdResp:
        base::Debug("tls receive DPD-RESP");
        PutPayloadBuffer(std::move(p));
        break;
      default:  // disconnect, keep-alive and unknown types change nothing
        PutPayloadBuffer(std::move(p));
    }
  }
out:
  base::Info("tls channel exit");
  conn->Close();
  cs->Close();
}

// Adds routes for the addresses in a DNS answer when its name equals a listed domain exactly; a
// name on both lists counts as an include.
void DynamicSplitRoutes(std::vector<uint8_t> packet, ConnSessionPtr cs) {
  auto dns = utils::ReadDnsAnswer(packet);
  if (!dns) return;
  auto listed = [&](const std::vector<std::string>& l) {
    return std::find(l.begin(), l.end(), dns->Name) != l.end();
  };
  auto learn = [&](session::ResolvedMap& m, void (*add)(const std::vector<std::string>&)) {
    if (m.Contains(dns->Name) || dns->AnswerCount == 0 || dns->A.empty()) return;
    // Answers are handled in separate tasks, so two for one name can both pass the check above.
    // StoreIfAbsent lets a single one add routes; later answers for that name add none.
    if (m.StoreIfAbsent(dns->Name, dns->A)) add(dns->A);
  };
  if (listed(cs->DynamicSplitIncludeDomains)) {
    learn(cs->DynamicSplitIncludeResolved, vpnc::DynamicAddIncludeRoutes);
  } else if (listed(cs->DynamicSplitExcludeDomains)) {
    learn(cs->DynamicSplitExcludeResolved, vpnc::DynamicAddExcludeRoutes);
  }
}

void TunToPayloadOut(tun::NativeTunPtr dev, ConnSessionPtr cs) {
  for (;;) {
    PayloadPtr p = GetPayloadBuffer();
    // Read fills at most the current size, so the buffer is opened to kMaxPacket first. That
    // leaves the 8 bytes FramePayload needs for its header.
    p->Data.resize(kMaxPacket);
    auto r = dev->Read(p->Data);
    if (r.err) {
      PutPayloadBuffer(std::move(p));
      base::Error("tun to payloadOut error:", r.err);
      break;
    }
    p->Data.resize(r.n);
    p->Type = kData;
    if (cs->DtlsConnected.load()) {
      // Refused once the DTLS channel has closed: this packet is lost, the next go over CSTP.
      Put(cs->PayloadOutDTLS, std::move(p));
      continue;
    }
    // Unlike the DTLS queue, this one has no fallback, so a refusal ends the task.
    if (!Put(cs->PayloadOutTLS, std::move(p))) break;
  }
  base::Info("tun to payloadOut exit");
  dev->Close();
}

void PayloadInToTun(Client* c, tun::NativeTunPtr dev, ConnSessionPtr cs) {
  for (;;) {
    PayloadPtr p = Take(cs->PayloadIn, *cs);
    if (!p) break;
    if (cs->DynamicSplitTunneling) {
      auto ports = utils::ResolvePacket(p->Data);
      // Source port 53 marks a DNS reply. It is parsed in its own task, from a copy, because the
      // buffer returns to the pool below and route changes should not hold up delivery.
      if (ports && ports->SrcPort == 53)
        c->Spawn("lantrel-split-dns", [copy = p->Data, cs] { DynamicSplitRoutes(copy, cs); });
    }
    auto r = dev->Write(p->Data);
    PutPayloadBuffer(std::move(p));
    if (r.err) {
      base::Error("payloadIn to tun error:", r.err);
      break;
    }
  }
  base::Info("payloadIn to tun exit");
  // Routes and DNS are put back before this task closes the adapter, and ResetOnce keeps that to
  // one time per session. With ActiveClose set, this task leaves the reset alone.
  if (!c->sess.ActiveClose.load() && c->configure_system)
    cs->ResetOnce.Do([&] { vpnc::ResetRoutes(*cs); });
  cs->Close();
  dev->Close();
}

void DpdTimer(ConnSessionPtr cs) {
  base::Debug("TLSDpdTime:", cs->TLSDpdTime, "TLSKeepaliveTime", cs->TLSKeepaliveTime,
              "DTLSDpdTime", cs->DTLSDpdTime, "DTLSKeepaliveTime", cs->DTLSKeepaliveTime);
  const Duration interval = DpdInterval(cs->TLSDpdTime, cs->DTLSDpdTime);
  // WaitFor doubles as the timer and the stop signal: it returns true once the session closes,
  // without sitting out the interval.
  while (!cs->CloseChan->WaitFor(interval)) {
    auto tls = std::make_unique<proto::Payload>();
    tls->Type = kDpdReq;
    // With the queue full the probe is skipped, so the timer never blocks behind queued packets.
    cs->PayloadOutTLS.TrySend(std::move(tls));
    if (cs->DtlsConnected.load()) {
      auto dtls = std::make_unique<proto::Payload>();
      dtls->Type = kDpdReq;
      cs->PayloadOutDTLS.TrySend(std::move(dtls));
    }
  }
  base::Info("dead peer detection timer exit");
}

// Lets the channels renew their read deadlines about every 4 seconds instead of at every packet.
// The last frame may come up to 4 seconds after a renewal, so a 35-second deadline can expire some
// 31 seconds after it.
void ReadDeadTimer(ConnSessionPtr cs) {
  while (!cs->CloseChan->WaitFor(std::chrono::seconds(4))) {
    cs->ResetTLSReadDead = true;
    cs->ResetDTLSReadDead = true;
  }
  base::Info("read dead timer exit");
}

Error SetupTun(Client& c, const ConnSessionPtr& cs) {
  cs->TunName = c.adapter_name;
  auto dev = c.create_tun(cs->TunName, cs->MTU);
  if (!dev.ok()) {
    base::Error("failed to creates a new tun interface");
    return dev.error();
  }
  base::Debug("tun device:", (*dev)->Name());
  c.SetTun(*dev);
  if (c.configure_system) {
    // Address and MTU are set before the packet tasks start. On failure no task owns the adapter
    // yet, so it is closed here, while the caller closes the connection and session.
    if (Error e = vpnc::ConfigInterface(*cs, (*dev)->Index(), (*dev)->MTU())) {
      (*dev)->Close();
      return e;
    }
  }
  tun::NativeTunPtr d = *dev;
  c.SpawnOnPacketPath("lantrel-tun-out", [d, cs] { TunToPayloadOut(d, cs); });
  c.SpawnOnPacketPath("lantrel-tun-in", [cp = &c, d, cs] { PayloadInToTun(cp, d, cs); });
  return {};
}

}  // namespace

// Needs an open gateway connection and a session token, which goes out as the cookie. It returns
// once the tasks are started, so DTLS may still be negotiating; each failure path closes the
// gateway connection.
Error SetupTunnel(Client& c) {
  auth::Gateway& g = c.gateway;
  auto headers = auth::CommonHeaders();
  for (auto& h : TunnelHeaders(c)) headers.push_back(std::move(h));
  if (Error e = auth::WriteRequest(g, "CONNECT", "/CSCOSSLC/tunnel", headers, {})) {
    g.CloseConn();
    return e;
  }
  g.conn->SetReadDeadline(After(g.read_timeout));
  auto reply = auth::ReadResponse(*g.reader, true);
  if (!reply.ok()) {
    g.CloseConn();
    return reply.error();
  }
  // The deadline was for the reply alone; left in place it would carry over into TlsChannel's
  // reads.
  g.conn->SetReadDeadline(kNoDeadline);
  if (reply->Status != 200) {
    g.CloseConn();
    return Error::New(Format("tunnel negotiation failed %s", reply->StatusText));
  }
  ConnSessionPtr cs = c.sess.NewConnSession(reply->Headers, c.local.Ip4);
  std::string remote = g.conn->RemoteAddr().String();
  // Drops the port by cutting at the first colon: "a.b.c.d:443" gives "a.b.c.d", the IPv4 text the
  // DTLS channel parses.
  cs->ServerAddress = remote.substr(0, remote.find(':'));
  cs->Hostname = g.profile.Host;
  if (Error e = SetupTun(c, cs)) {
    g.CloseConn();
    cs->Close();
    return e;
  }
  if (c.configure_system) {
    if (Error e = vpnc::SetRoutes(*cs)) {
      g.CloseConn();
      // The adapter tasks are already running by now; closing the session makes PayloadInToTun
      // leave its loop, which also closes the adapter.
      cs->Close();
      return e;
    }
  }
  base::Info("tls channel negotiation succeeded");
  c.SpawnOnPacketPath("lantrel-tls", [cp = &c, conn = g.conn, reader = g.reader, cs] {
    TlsChannel(cp, conn, reader, cs);
  });
  // Without a DTLS port in the session no channel is started, and packets stay on CSTP.
  if (!cs->DTLSPort.empty())
    c.SpawnOnPacketPath("lantrel-dtls", [cp = &c, cs] { DtlsChannel(*cp, cs); });
  c.Spawn("lantrel-dpd", [cs] { DpdTimer(cs); });
  c.Spawn("lantrel-read-dead", [cs] { ReadDeadTimer(cs); });
  return {};
}

}  // namespace torvane::sslvpn::vpn
