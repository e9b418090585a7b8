/*
 * Dials a CONNECT-IP tunnel and carries packets over it, with one connection class per HTTP
 * version behind the same interface. ConnectTunnel builds an HTTP/3 client and lets DialH3 send
 * the request and start the capsule task; ConnectTunnelH2 dials TLS, sends its own request and
 * wraps the stream. Both parse the URI with ParseConnectIpURI and turn a rejected client
 * certificate into one login text. Writes run PrepareOutgoing on a copy of the packet, and reads
 * pass CheckIncoming before bytes reach the caller. A tunnel is handed out for status 200 alone,
 * although DialH3 itself accepts any 2xx.
 */
#include "core/transport/masque/tunnel.h"

#include <boost/url/parse.hpp>

#include <atomic>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/http/server/http.h"
#include "core/common/runtime/task.h"
#include "core/log/log.h"
#include "core/transport/http3/datagram.h"
#include "core/transport/masque/packet.h"
#include "core/transport/quic/errors.h"

namespace torvane::transport::masque {

const char kLoginFailed[] =
    "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare "
    "Access service";

namespace {

constexpr uint64_t kSettingMasque = 0x276;
constexpr uint64_t kAccessDenied = quic::kCryptoError + 49;  // TLS alert access_denied
constexpr size_t kReadChunk = 64 * 1024;

// The remote flag matters: the same code raised on this side would not be the service's answer. In
// TLS 1.3 a client can finish its handshake before the server has judged its certificate, so this
// error may surface in a later step of the dial.
bool ServiceRefusedLogin(const Error& e) {
  const auto* d = DetailOf<quic::TransportErrorDetail>(e);
  return d && d->remote && d->code == kAccessDenied;
}

// 201 gives "201 Created"; a status without a known text gives its digits alone.
std::string StatusLine(int status) {
  std::string_view text = httpserver::StatusText(status);
  return text.empty() ? std::to_string(status) : Format("%d %s", status, text);
}

// Callers report success after this, so one packet with a spent TTL does not look like a broken
// tunnel.
void DropUnproxiable(size_t n, const Error& why) {
  log::Debugln("dropping proxied packet (%d bytes) that can't be proxied: %s", n, why);
}

// The HTTP/3 form: packets in HTTP datagrams of the request stream; the stream's capsules are
// read (and skipped) by a task of their own, whose end (the server ended the stream) closes the
// tunnel.
class H3IpConn final : public IpConn, public std::enable_shared_from_this<H3IpConn> {
 public:
  // The stream ID is read from the member, not the parameter, which has been moved from by then;
  // this relies on stream_ being declared before id_. The context derives from the QUIC
  // connection's, so the end of the connection also ends a waiting ReadPacket.
  H3IpConn(http3::ClientConnectionPtr client, http2::ClientStreamPtr stream,
           std::shared_ptr<http2::Body> request)
      : client_(std::move(client)),
        stream_(std::move(stream)),
        request_(std::move(request)),
        id_(http3::ClientConnection::StreamID(*stream_)) {
    std::tie(ctx_, cancel_) = WithCancel(client_->Quic()->Context());
  }
  ~H3IpConn() override { Close(); }

  // Separate from the constructor because weak_from_this works only once a shared_ptr owns the
  // object. The task holds the body but only a weak reference to the tunnel, so a running task
  // does not keep an abandoned tunnel from being destroyed.
  Error StartCapsules() {
    std::weak_ptr<H3IpConn> weak = weak_from_this();
    std::shared_ptr<http2::Body> body = stream_->ResponseBody();
    return TryStartTask("connect-ip capsules", [weak, body] {
      http3::CapsuleReader reader;
      Bytes buf(kReadChunk);
      for (;;) {
        net::IoResult r = body->Read(buf);
        // Bytes that arrive together with an error are parsed before the error is acted on.
        ByteView in(buf.data(), r.n);
        while (!in.empty()) {
          http3::CapsuleReader::Event ev;
          auto used = reader.Feed(in, ev);
          if (!used.ok()) {
            // A malformed capsule is stored as the read error, so it takes the same path as the
            // end of the stream and closes the tunnel.
            r.err = used.error();
            break;
          }
          in = in.subspan(*used);
          if (ev.kind == http3::RecordReader::Kind::kRecord && ev.type != kCapsuleAddressAssign &&
              ev.type != kCapsuleRouteAdvertisement)
            log::Debugln("connect-ip: skipping capsule of type %d (%d bytes)", ev.type,
                         ev.value.size());
        }
        if (r.err) {
          if (auto self = weak.lock()) self->Close();
          return;
        }
      }
    });
  }

  net::IoResult ReadPacket(std::span<uint8_t> p) override {
    for (;;) {
      auto d = client_->ReceiveDatagram(ctx_);
      // Close sets closed_ before it cancels the context, so a reader woken by it reports
      // NetClosing and not the cancellation.
      if (!d.ok()) return {0, closed_ ? errors::NetClosing : d.error()};
      // Datagrams are received for the whole connection; one that belongs to another stream is
      // discarded here, not handed on.
      if (d->stream_id != id_) continue;
      std::optional<ByteView> packet = PacketOfDatagram(d->payload);
      if (!packet) continue;
      if (Error e = CheckIncoming(*packet)) {
        log::Debugln("dropping proxied packet: %s", e);
        continue;
      }
      const size_t n = std::min(p.size(), packet->size());
      std::copy_n(packet->data(), n, p.data());
      return {n, {}};
    }
  }

  // The work is done on a copy with the context ID in front, so the caller's packet keeps its
  // original TTL and BuildTooBig quotes it as the local stack sent it.
  Error WritePacket(std::span<const uint8_t> packet, std::vector<uint8_t>& icmp) override {
    icmp.clear();
    Bytes datagram;
    datagram.reserve(packet.size() + 1);
    // Context ID 0 is a varint of one byte, which is why a plain push_back is enough and why the
    // IP packet starts at offset 1.
    datagram.push_back(static_cast<uint8_t>(kContextIdPacket));
    datagram.insert(datagram.end(), packet.begin(), packet.end());
    if (Error e = PrepareOutgoing(std::span(datagram).subspan(1))) {
      DropUnproxiable(packet.size(), e);
      return {};
    }
    Error e = client_->SendDatagram(id_, datagram);
    if (!e) return {};
    if (const auto* big = DetailOf<quic::DatagramTooLargeDetail>(e)) {
      // The room of a datagram, less the stream's quarter ID and the context ID.
      const size_t overhead = quic::VarintLen(id_ / 4) + 1;
      // For stream 0 the quarter ID takes 1 byte, so the overhead is 2 and a limit of 1200 leaves
      // 1198 for the packet. A limit not above the overhead gives 0 instead of wrapping around.
      const size_t room = big->max_payload > overhead ? big->max_payload - overhead : 0;
      icmp = BuildTooBig(packet, room);
      return {};
    }
    return closed_ ? errors::NetClosing : e;
  }

  Error Close() override {
    // The exchange lets one call do the teardown; later ones, including the destructor's, return
    // at once. The HTTP/3 client is left open, as its owner closes it.
    if (closed_.exchange(true)) return {};
    cancel_();
    request_->Fail(errors::NetClosing);
    stream_->Cancel();
    return {};
  }

 private:
  const http3::ClientConnectionPtr client_;
  const http2::ClientStreamPtr stream_;
  const std::shared_ptr<http2::Body> request_;
  const uint64_t id_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};
};

// The HTTP/2 form: DATAGRAM capsules in the request and response bodies.
class H2IpConn final : public IpConn {
 public:
  H2IpConn(http2::ClientStreamPtr stream, std::shared_ptr<http2::Body> request)
      : stream_(std::move(stream)), request_(std::move(request)), in_(kReadChunk) {}
  ~H2IpConn() override { Close(); }

  // Parsing goes on where the last call stopped: one body read may bring several capsules, and the
  // unread rest stays between off_ and len_. Skipped capsules and bad packets keep the loop going,
  // so a call returns only with a packet or a failure.
  net::IoResult ReadPacket(std::span<uint8_t> p) override {
    std::lock_guard lk(read_mu_);
    const std::shared_ptr<http2::Body>& body = stream_->ResponseBody();
    for (;;) {
      while (off_ < len_) {
        http3::CapsuleReader::Event ev;
        auto used = reader_.Feed(ByteView(in_.data() + off_, len_ - off_), ev);
        if (!used.ok()) return Failed(used.error());
        off_ += *used;
        // Feed may use up input without completing a capsule; the reader keeps its state and the
        // loop feeds it more.
        if (ev.kind != http3::RecordReader::Kind::kRecord) continue;
        if (ev.type != http3::kCapsuleDatagram) {
          log::Debugln("connect-ip: skipping capsule of type %d (%d bytes)", ev.type,
                       ev.value.size());
          continue;
        }
        if (Error e = CheckIncoming(ev.value)) {
          log::Debugln("dropping proxied packet: %s", e);
          continue;
        }
        const size_t n = std::min(p.size(), ev.value.size());
        std::copy_n(ev.value.data(), n, p.data());
        return {n, {}};
      }
      off_ = len_ = 0;
      net::IoResult r = body->Read(in_);
      // When bytes come with the error they are parsed first, and the failure is left to the next
      // Read.
      if (r.err && r.n == 0) return Failed(r.err);
      len_ = r.n;
    }
  }

  // icmp stays empty in this form, since a capsule in a stream is not bound by the size of a
  // datagram.
  Error WritePacket(std::span<const uint8_t> packet, std::vector<uint8_t>& icmp) override {
    icmp.clear();
    Bytes copy(packet.begin(), packet.end());
    if (Error e = PrepareOutgoing(copy)) {
      DropUnproxiable(packet.size(), e);
      return {};
    }
    Bytes capsule;
    // Room for the capsule header: one byte for type 0 and at most eight for the length varint.
    capsule.reserve(copy.size() + 9);
    AppendDatagramCapsule(capsule, copy);
    // The lock covers the whole write, so capsules from two callers cannot mix in the stream.
    std::lock_guard lk(write_mu_);
    net::IoResult w = request_->Write(capsule);
    if (!w.err) return {};
    // After Close the write error is a mere consequence, so the recorded reason is returned in its
    // place.
    if (Error closed = CloseErr()) return closed;
    return Errorf("connect-ip: failed to send datagram capsule: %w", w.err);
  }

  Error Close() override {
    {
      std::lock_guard lk(mu_);
      // The first reason is kept; repeated calls run the rest again but do not change what later
      // writes report.
      if (!close_err_) close_err_ = errors::NetClosing;
    }
    request_->CloseWrite();
    stream_->ResponseBody()->Fail(errors::NetClosing);
    stream_->Cancel();
    return {};
  }

 private:
  Error CloseErr() {
    std::lock_guard lk(mu_);
    return close_err_;
  }
  // The reason is read before Close, because Close records NetClosing itself. A tunnel that fails
  // by itself therefore returns its real error here, while one closed earlier returns NetClosing.
  net::IoResult Failed(const Error& e) {
    Error before = CloseErr();
    Close();
    return {0, before ? before : e};
  }

  const http2::ClientStreamPtr stream_;
  const std::shared_ptr<http2::Body> request_;
  std::mutex mu_;
  Error close_err_;
  // read_mu_ covers reader_, in_, off_ and len_; write_mu_ covers a capsule's write. The close
  // reason has its own mu_, so Close does not wait for a reader or writer blocked in the body.
  std::mutex read_mu_, write_mu_;
  http3::CapsuleReader reader_;
  Bytes in_;
  size_t off_ = 0, len_ = 0;
};

}  // namespace

IpConnPtr NewH2IpConn(http2::ClientStreamPtr stream, std::shared_ptr<http2::Body> request) {
  return std::make_shared<H2IpConn>(std::move(stream), std::move(request));
}

Result<ConnectIpTarget> ParseConnectIpURI(const std::string& uri) {
  // A URI template (RFC 6570): any expression is a variable this client cannot fill (IP flow
  // forwarding names target and protocol).
  for (size_t i = 0; i < uri.size(); ++i) {
    // A closing brace seen here has no opening one before it, since the first opening brace ends
    // the loop below.
    if (uri[i] == '}') return Errorf("connect-ip: invalid URI template: %s", uri);
    if (uri[i] != '{') continue;
    const size_t end = uri.find('}', i);
    // Refuses a missing end, an empty "{}" and a nested brace such as "{a{b}". When there is no
    // second opening brace, find returns npos, which is not below end.
    if (end == std::string::npos || end == i + 1 || uri.find('{', i + 1) < end)
      return Errorf("connect-ip: invalid URI template: %s", uri);
    return Error::New("connect-ip: IP flow forwarding not supported");
  }
  auto u = boost::urls::parse_uri(uri);
  if (!u.has_value())
    return Errorf("connect-ip: failed to parse URI: %w", Error::New(u.error().message()));
  if (!u->has_authority() || u->host().empty())
    return Errorf("connect-ip: failed to parse URI: %w", Error::New("missing host"));
  ConnectIpTarget t;
  t.host = std::string(u->encoded_host_and_port());
  const std::string host = std::string(u->encoded_host_address());
  const std::string port = u->has_port() ? std::string(u->port()) : "443";
  // The host address comes without the brackets of an IPv6 literal, so they are put back to keep
  // its colons apart from the port's.
  t.authority =
      u->host_type() == boost::urls::host_type::ipv6 ? "[" + host + "]:" + port : host + ":" + port;
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

// The URI is parsed first, so a bad template is reported whatever the server supports. Failures up
// to the opened stream leave nothing to undo; after that, each error path cancels the stream. The
// client itself stays open for the caller to close.
Result<H3Dialed> DialH3(const ContextPtr& ctx, const http3::ClientConnectionPtr& client,
                        const std::string& uri, const http2::Fields& fields,
                        bool skip_extended_connect_check) {
  auto target = ParseConnectIpURI(uri);
  if (!target.ok()) return target.error();
  // NewClientConnection waited for the SETTINGS; the connection's end or ctx's is the cause.
  if (Error e = ctx->Err()) return e;
  if (Error e = client->Quic()->Err()) return e;
  if (!skip_extended_connect_check && !client->SupportsExtendedConnect())
    return Error::New("connect-ip: server didn't enable Extended CONNECT");
  if (!client->SupportsDatagrams()) return Error::New("connect-ip: server didn't enable datagrams");
  http2::RequestHead head;
  head.method = "CONNECT";
  head.protocol = "cf-connect-ip";
  head.scheme = "https";
  head.authority = target->host;
  head.path = target->path;
  head.fields.emplace_back(std::string(http3::kCapsuleProtocolField), "?1");
  for (const auto& f : fields) head.fields.push_back(f);
  auto body = std::make_shared<http2::Body>();
  // The body is passed in still empty and stays open: the routes are written to it next, and the
  // tunnel keeps it to hold the request side open.
  auto stream = client->Open(head, body);
  if (!stream.ok()) return Errorf("connect-ip: failed to open request stream: %w", stream.error());
  // The client's routes go first on the stream: everything may be sent through the tunnel.
  // A server that refuses may answer and stop reading the request before these are written
  // (the write then fails); its answer is still read, and a refusal is reported as such.
  const net::IoResult w = body->Write(FullRouteAdvertisement());
  auto resp = (*stream)->WaitResponse(ctx);
  if (!resp.ok()) {
    (*stream)->Cancel();
    // When both steps failed, the write error is reported, as it came first.
    if (w.err) return Errorf("connect-ip: failed to send request: %w", w.err);
    return Errorf("connect-ip: failed to read response: %w", resp.error());
  }
  if (resp->status < 200 || resp->status > 299) {
    (*stream)->Cancel();
    return Errorf("connect-ip: server responded with %d", resp->status);
  }
  if (w.err) {
    (*stream)->Cancel();
    // Another success than 200 is refused by its status line, as when the routes went out.
    if (resp->status != 200) return Error::New(StatusLine(resp->status));
    return Errorf("connect-ip: failed to send request: %w", w.err);
  }
  auto conn = std::make_shared<H3IpConn>(client, *stream, body);
  if (Error e = conn->StartCapsules()) {
    // Closes the stream and the request body, as the capsule task that would notice the server's
    // end is not running.
    conn->Close();
    return e;
  }
  return H3Dialed{conn, resp->status};
}

Result<H3Tunnel> ConnectTunnel(const ContextPtr& ctx, quic::ConnectionPtr conn,
                               const std::string& uri) {
  http3::Options o;
  o.settings.h3Datagram = true;
  o.settings.extra.emplace_back(kSettingMasque, 1);
  // The service takes extended CONNECT without announcing it.
  o.extended_connect_unannounced = true;
  // Shared by the two failing steps below, since a refused certificate may show up in either of
  // them.
  auto fail = [](const Error& e) -> Error {
    if (ServiceRefusedLogin(e)) return Error::New(kLoginFailed);
    return Errorf("failed to dial connect-ip: %v", e);
  };
  auto client = http3::NewClientConnection(ctx, std::move(conn), o);
  if (!client.ok()) return fail(client.error());
  // The extended CONNECT check is skipped here to match the option set above; datagram support is
  // still required.
  auto dialed = DialH3(ctx, *client, uri, {}, true);
  if (!dialed.ok()) {
    Error e = dialed.error();
    // A refusal that ended the connection meanwhile is the login failure, whatever step saw it.
    if (Error q = (*client)->Quic()->Err(); q && ServiceRefusedLogin(q)) e = q;
    (*client)->Close();
    return fail(e);
  }
  if (dialed->status != 200) {
    dialed->conn->Close();
    (*client)->Close();
    return Errorf("failed to dial connect-ip: %v", StatusLine(dialed->status));
  }
  return H3Tunnel{*client, dialed->conn};
}

Result<H2Tunnel> ConnectTunnelH2(const ContextPtr& ctx, const H2Transport& transport,
                                 const std::string& uri) {
  // The refusal is recognised by the error's text in this form, not by a typed detail as over
  // QUIC.
  auto login = [](const Error& e) {
    return e.Text().find("tls: access denied") != std::string::npos;
  };
  auto tls = transport.dial_tls(ctx);
  if (!tls.ok()) {
    if (login(tls.error())) return Error::New(kLoginFailed);
    return Errorf("connect-ip: failed to create client connection: %w", tls.error());
  }
  auto client = http2::NewClientConnection(*tls, transport.options);
  if (!client.ok())
    return Errorf("connect-ip: failed to create client connection: %w", client.error());
  // For failures once the HTTP/2 client exists: it closes the client and repeats the login test,
  // because the alert may arrive only after the TLS dial has succeeded.
  auto failed = [&](const Error& e) -> Error {
    (*client)->Close();
    if (login(e)) return Error::New(kLoginFailed);
    return Errorf("failed to dial connect-ip over HTTP/2: %w", e);
  };
  auto target = ParseConnectIpURI(uri);
  if (!target.ok()) return failed(target.error());
  http2::RequestHead head;
  head.method = "CONNECT";
  // This form sends host and port, with 443 filled in, where the HTTP/3 request uses the host as
  // the URI writes it.
  head.authority = target->authority;
  head.fields = {{"cf-connect-proto", "cf-connect-ip"}, {"pq-enabled", "false"}};
  auto body = std::make_shared<http2::Body>();
  auto stream = (*client)->Open(head, body);
  if (!stream.ok()) return failed(Errorf("connect-ip: failed to send request: %w", stream.error()));
  auto resp = (*stream)->WaitResponse(ctx);
  if (!resp.ok()) {
    // Fails the request body as well as cancelling the stream, since no tunnel object exists yet
    // whose Close would do it.
    body->Fail(errors::ClosedPipe);
    (*stream)->Cancel();
    return failed(Errorf("connect-ip: failed to send request: %w", resp.error()));
  }
  if (resp->status < 200 || resp->status > 299) {
    body->Fail(errors::ClosedPipe);
    (*stream)->Cancel();
    return failed(Errorf("connect-ip: server responded with %d", resp->status));
  }
  IpConnPtr conn = NewH2IpConn(*stream, body);
  // A 2xx other than 200 is refused with its status line, such as "201 Created", in the same words
  // as the HTTP/3 form.
  if (resp->status != 200) {
    conn->Close();
    (*client)->Close();
    return Errorf("failed to dial connect-ip: %v", StatusLine(resp->status));
  }
  return H2Tunnel{*client, conn};
}

}  // namespace torvane::transport::masque
