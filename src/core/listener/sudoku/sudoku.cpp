/*
 * Turns settings into a listening Sudoku server and carries an accepted connection from its first
 * byte to the tunnel. New builds the protocol settings, the optional HTTP front and the shared
 * State, and only then opens the listen addresses. A connection passes the front if there is one,
 * then the handshake, then the session message, whose type picks one TCP target, a loop over
 * multiplexed streams or a loop over datagrams. Each stage may replace the connection object, so
 * later stages must use the newest one. Rejected clients can be relayed to the fallback, which is
 * dialled through the same tunnel.
 */
#include "core/listener/sudoku/sudoku.h"

#include "core/common/encoding/format.h"
#include "core/common/net/relay.h"
#include "core/common/runtime/task.h"
#include "core/common/utils/strings.h"
#include "core/listener/bridge/bridge.h"
#include "core/listener/inbound/listen.h"
#include "core/listener/inner/inner.h"
#include "core/listener/local/local.h"
#include "core/listener/protocol/server.h"
#include "core/listener/serve/serve.h"
#include "core/log/log.h"
#include "core/transport/sudoku/handshake.h"
#include "core/transport/sudoku/httpmask/server.h"
#include "core/transport/sudoku/mux.h"
#include "core/transport/sudoku/uot.h"

namespace torvane::listener::sudoku {

namespace sd = transport::sudoku;
namespace inbound = adapter::inbound;

// Shared by all connections of one listener. New fills it completely before listening starts, and
// ServeConn then only reads it, without a lock.
struct Listener::State {
  SudokuServer config;
  sd::ProtocolConfig proto;
  // Trimmed by New; empty means that there is no fallback.
  std::string fallback;
  // The HTTP tunnel front of the tunnel mask modes; none in legacy mode or without the mask.
  std::shared_ptr<sd::httpmask::TunnelServer> front;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
  bridge::ListenerHandlerPtr handler;
};

namespace {

using protocol::FromNetAddr;

// A "host:port" target as the bridge's address; none when it does not split into a host and a
// port number.
std::optional<bridge::Socksaddr> TargetAddr(const std::string& target) {
  auto split = net::SplitHostPort(target);
  if (!split.ok() || split->first.empty()) return std::nullopt;
  const std::string& port = split->second;
  // Checking for one to five digits first keeps std::stoi from throwing. Port 70000 passes here
  // and is refused by the range check below, while port 0 is accepted.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  int p = std::stoi(port);
  if (p > 65535) return std::nullopt;
  bridge::Socksaddr a;
  a.Port = static_cast<uint16_t>(p);
  // A literal address fills Addr, and any other host is kept as a name in Fqdn.
  if (auto ip = net::IP::Parse(split->first); ip.ok())
    a.Addr = ip->Unmap();
  else
    a.Fqdn = split->first;
  return a;
}

// Replays what a rejected client sent to the fallback (within 3 s), then relays the two.
void RelayToFallback(const std::vector<uint8_t>& recorded, const net::ConnPtr& client,
                     const net::ConnPtr& fallback) {
  if (!recorded.empty()) {
    fallback->SetWriteDeadline(After(std::chrono::seconds(3)));
    if (Error e = sd::WriteFull(*fallback, recorded)) {
      fallback->Close();
      client->Close();
      return;
    }
    // The limit is for the replay alone; left in place, it would cut off the relay's writes after
    // 3 s.
    fallback->SetWriteDeadline(kNoDeadline);
  }
  net::Relay(client, fallback);
}

// Hands each datagram to the tunnel until the stream ends or a read fails, then closes the
// session. One writer over the session's connection goes with them all, so that replies return on
// the same stream.
void ServeUoT(const Listener::State& s, const ContextPtr& ctx, const sd::ServerSession& sess,
              const bridge::Socksaddr& source) {
  auto writer = std::make_shared<sd::UoTPacketConn>(sess.conn);
  Error err;
  for (;;) {
    auto d = sd::ReadDatagram(*sess.conn);
    if (!d.ok()) {
      err = d.error();
      break;
    }
    auto dest = TargetAddr(d->address);
    if (!dest) {
      log::Debugln("[Sudoku][UoT] drop invalid target: %s", d->address);
      // Only this datagram is lost: it has been read whole, so the next read starts at the
      // following one.
      continue;
    }
    s.handler->NewPacket(ctx, source, std::move(d->payload), {"", source, *dest}, writer);
  }
  // End of stream is how a session normally ends and is not logged.
  if (!Is(err, errors::EOF_)) log::Debugln("[Sudoku][UoT] session closed: %v", err);
  sess.conn->Close();
}

void ServeConn(const std::shared_ptr<Listener::State>& s, net::ConnPtr conn) {
  // Taken before the front or the handshake replaces conn; it serves the log lines and the
  // tunnel's source address.
  const net::Addr remote = conn->RemoteAddr();
  const std::string from = remote.String();
  log::Debugln("[Sudoku] accepted %s", from);
  const sd::ProtocolConfig* proto = &s->proto;
  // Declared out here because proto may point to it, and it must live until the handshake below.
  sd::ProtocolConfig tunnel_proto;
  if (s->front) {
    auto h = s->front->HandleConn(conn);
    if (h.err) {
      log::Debugln("[Sudoku] http mask front failed from %s: %v", from, h.err);
      conn->Close();
      return;
    }
    switch (h.result) {
      case sd::httpmask::HandleResult::kDone: return;
      case sd::httpmask::HandleResult::kPassThrough:
        conn = h.conn;
        // A refused tunnel request goes to the fallback as it came (it is only handed back
        // when there is one).
        if (sd::httpmask::IsHTTPMaskRejected(*conn) && !s->fallback.empty()) {
          auto fb = inner::HandleTcp(s->tunnel, s->fallback, "");
          if (fb.ok())
            RelayToFallback({}, conn, *fb);
          else
            conn->Close();
          return;
        }
        break;
      case sd::httpmask::HandleResult::kStartTunnel:
        // Inside the tunnel there is no legacy head, and the handshake gets at least 15 s: it
        // waits on HTTP round trips.
        tunnel_proto = s->proto;
        tunnel_proto.disable_http_mask = true;
        // The default of 5 s becomes 15 s, and a configured 30 s stays 30 s.
        tunnel_proto.handshake_timeout_seconds =
            std::max(tunnel_proto.handshake_timeout_seconds, 15);
        proto = &tunnel_proto;
        conn = h.conn;
        break;
    }
  }
  // New gives this same shared replay protector to the front's early handshake, so both ways in
  // check against one record.
  auto hs = sd::ServerHandshake(conn, *proto, sd::ReplayProtector::Shared());
  if (!hs.ok()) {
    // Only a suspicious failure carries the recorded bytes that a replay needs. Other failures,
    // and a fallback that is unset or cannot be reached, end in the plain close below.
    if (const auto* rec = sd::Suspicious(hs.error())) {
      log::Warnln("[Sudoku] suspicious handshake from %s: %v", from, hs.error());
      if (!s->fallback.empty()) {
        auto fb = inner::HandleTcp(s->tunnel, s->fallback, "");
        if (fb.ok()) {
          RelayToFallback(rec->recorded, conn, *fb);
          return;
        }
      }
    } else {
      log::Debugln("[Sudoku] handshake failed from %s: %v", from, hs.error());
    }
    conn->Close();
    return;
  }
  // From here on the handshake's own connection is used and closed, in place of the accepted one.
  auto sess = sd::ReadServerSession(hs->conn, hs->meta);
  if (!sess.ok()) {
    log::Warnln("[Sudoku] read session failed from %s: %v", from, sess.error());
    hs->conn->Close();
    return;
  }
  ContextPtr ctx = bridge::WithAdditions(Background(), s->additions);
  const bridge::Socksaddr source = FromNetAddr(remote);
  switch (sess->type) {
    case sd::SessionType::kUoT: ServeUoT(*s, ctx, *sess, source); return;
    case sd::SessionType::kMultiplex: {
      auto mux = sd::MultiplexServer::Accept(sess->conn);
      if (!mux.ok()) {
        sess->conn->Close();
        return;
      }
      // One bad target closes just its stream; a failed accept ends the loop and closes the whole
      // session.
      for (;;) {
        auto st = (*mux)->AcceptTCP();
        if (!st.ok()) break;
        auto dest = TargetAddr(st->target);
        if (!dest) {
          st->conn->Close();
          continue;
        }
        auto handler = s->handler;
        net::ConnPtr stream = st->conn;
        bridge::InboundContext m{"", source, *dest};
        // The task captures copies because it may outlive this loop pass and even ServeConn. It
        // closes its stream when the tunnel is done; if no task could be started, the stream is
        // closed here.
        if (TryStartTask("sudoku stream", [handler, ctx, stream, m] {
              (void)handler->NewConnection(ctx, stream, m);
              stream->Close();
            }))
          stream->Close();
      }
      (*mux)->Close();
      return;
    }
    case sd::SessionType::kTCP: {
      auto dest = TargetAddr(sess->target);
      if (!dest) {
        log::Warnln("[Sudoku] invalid target from %s: %q", from, sess->target);
        sess->conn->Close();
        return;
      }
      (void)s->handler->NewConnection(ctx, sess->conn, {"", source, *dest});
      sess->conn->Close();
      return;
    }
  }
}

using protocol::SplitList;

}  // namespace

Result<sd::ProtocolConfig> BuildProtocolConfig(const SudokuServer& settings) {
  if (settings.Key.empty()) return Error::New("sudoku inbound requires key");
  auto table_type = sd::NormalizeTableType(settings.TableType);
  if (!table_type.ok()) return table_type.error();
  sd::ProtocolConfig c;
  c.key = settings.Key;
  c.aead_method = settings.AEADMethod.empty() ? "chacha20-poly1305" : settings.AEADMethod;
  c.padding_min = 10;
  c.padding_max = 30;
  // A single given bound moves the other only when the default would cross it. A minimum of 50
  // gives max(30, 50) = 50, and a maximum of 5 gives min(10, 5) = 5. When both are given they are
  // taken as they are, without an order check here.
  if (settings.PaddingMin && settings.PaddingMax) {
    c.padding_min = *settings.PaddingMin;
    c.padding_max = *settings.PaddingMax;
  } else if (settings.PaddingMin) {
    c.padding_min = *settings.PaddingMin;
    c.padding_max = std::max(30, c.padding_min);
  } else if (settings.PaddingMax) {
    c.padding_max = *settings.PaddingMax;
    c.padding_min = std::min(10, c.padding_max);
  }
  c.enable_pure_downlink = settings.EnablePureDownlink.value_or(true);
  c.handshake_timeout_seconds = settings.HandshakeTimeoutSecond.value_or(5);
  c.disable_http_mask = settings.DisableHTTPMask;
  c.http_mask_mode = settings.HTTPMaskMode;
  c.http_mask_path_root = std::string(utils::TrimSpace(settings.PathRoot));
  auto tables = sd::NewServerTablesWithCustomPatterns(sd::ServerAEADSeed(settings.Key), *table_type,
                                                      settings.CustomTable, settings.CustomTables);
  if (!tables.ok()) return tables.error();
  // A single table goes to table and several to tables, so a reader of the settings has to look at
  // both.
  if (tables->size() == 1)
    c.table = tables->front();
  else
    c.tables = *tables;
  return c;
}

Listener::Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
Listener::~Listener() = default;

void Listener::Serve(net::ConnPtr conn) const { ServeConn(s_, std::move(conn)); }

// The order matters: the front's early handshake is built from s->proto, and Init must run before
// the additions and the handler can be copied.
Result<ListenerPtr> New(const SudokuServer& settings, constant::TunnelPtr tunnel,
                        inbound::Additions additions) {
  auto proto = BuildProtocolConfig(settings);
  if (!proto.ok()) return proto.error();
  auto s = std::make_shared<Listener::State>();
  s->config = settings;
  s->proto = std::move(*proto);
  s->fallback = std::string(utils::TrimSpace(settings.Fallback));
  const std::string mask_mode = sd::httpmask::NormalizeTunnelMode(settings.HTTPMaskMode);
  if (!settings.DisableHTTPMask && mask_mode != "legacy") {
    sd::httpmask::TunnelServer::Options o;
    o.mode = mask_mode;
    o.path_root = s->proto.http_mask_path_root;
    o.auth_key = sd::ServerAEADSeed(settings.Key);
    // With no fallback the front answers a refused request itself instead of handing it back to
    // ServeConn.
    o.pass_through_on_reject = !s->fallback.empty();
    o.early = sd::NewHTTPMaskServerEarlyHandshake(s->proto, sd::ReplayProtector::Shared());
    s->front = sd::httpmask::TunnelServer::New(std::move(o));
  }
  s->tunnel = tunnel;
  auto l = std::make_shared<Listener>(s);
  // The settings have no text form: Config gives "".
  if (Error e =
          l->Init({}, {tunnel, constant::Type::SUDOKU, std::move(additions), "DEFAULT-SUDOKU", {}}))
    return e;
  // ServeConn sees only State, so what Init settled is copied there. This has to come before
  // ListenPlain, after which connections can arrive.
  s->additions = l->additions_;
  s->handler = l->handler_;
  if (Error e = l->ListenPlain("sudoku", SplitList(settings.Listen))) return e;
  return l;
}

}  // namespace torvane::listener::sudoku
