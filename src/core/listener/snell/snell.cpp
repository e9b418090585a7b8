#include "core/listener/snell/snell.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/encoding/json.h"
#include "core/common/utils/strings.h"
#include "core/common/utils/uuid.h"
#include "core/constant/metadata.h"
#include "core/listener/inbound/listen.h"
#include "core/listener/inbound/metadata.h"
#include "core/listener/serve/packet.h"
#include "core/listener/serve/serve.h"
#include "core/transport/simple-obfs/obfs.h"

namespace torvane::listener::snell {

namespace inbound = adapter::inbound;
namespace sn = transport::snell;

std::string Config::String() const {
  Json j;
  j["Listen"] = Listen;
  j["Psk"] = Psk;
  j["Version"] = Version;
  j["UDP"] = UDP;
  j["ObfsMode"] = ObfsMode;
  j["ObfsHost"] = ObfsHost;
  return DumpJson(j);
}

namespace {

std::atomic<int64_t> g_request_timeout_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kRequestTimeout).count()};

constexpr size_t kReaderSize = 4096;
constexpr size_t kUDPBufferSize = 16383;
constexpr uint8_t kPong = 0x01;
constexpr uint8_t kEstablished = 0x00;
constexpr uint8_t kErrorRemoteEOF = 101;

const Error ErrHostEmpty = Error::Sentinel("snell connect host is empty");
const Error ErrUDPDisabled = Error::Sentinel("snell UDP is disabled");

// The end of a client's upload (the zero chunk, or the empty frame) or of its stream.
bool IsEnd(const Error& e) { return Is(e, sn::ErrZeroChunk()) || Is(e, errors::EOF_); }

// The buffered reader of one request: the header is read through it, and whatever it holds
// past the header is the start of the upload.
class RequestReader {
 public:
  explicit RequestReader(net::Conn& c) : c_(c) {}

  Error ReadFull(std::span<uint8_t> p) {
    size_t at = 0;
    while (at < p.size()) {
      if (beg_ == end_) {
        auto r = c_.Read(buf_);
        if (r.n == 0 && r.err) return Is(r.err, errors::EOF_) && at ? errors::UnexpectedEOF : r.err;
        beg_ = 0;
        end_ = r.n;
      }
      const size_t n = std::min(p.size() - at, end_ - beg_);
      std::memcpy(p.data() + at, buf_ + beg_, n);
      beg_ += n;
      at += n;
    }
    return Error();
  }
  Result<uint8_t> ReadByte() {
    uint8_t b = 0;
    if (Error e = ReadFull({&b, 1})) return e;
    return b;
  }
  // What the reader holds first, then one read of the stream (one frame or record).
  net::IoResult Read(std::span<uint8_t> p) {
    if (p.empty()) return {};
    if (beg_ == end_) return c_.Read(p);
    const size_t n = std::min(p.size(), end_ - beg_);
    std::memcpy(p.data(), buf_ + beg_, n);
    beg_ += n;
    return {n, Error()};
  }

 private:
  net::Conn& c_;
  uint8_t buf_[kReaderSize];
  size_t beg_ = 0, end_ = 0;
};

// The metadata of a request: the destination, then the source and inbound addresses of the
// accepted connection, the listener's additions and, when the client named itself, its user.
constant::MetadataPtr BuildMetadata(constant::NetWork network, const std::string& host,
                                    const net::IP& ip, uint16_t port, const net::Conn& conn,
                                    const Service& service, const std::string& client_id) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  m->Type = constant::Type::SNELL;
  m->DstPort = port;
  if (port == 0) {
    // Nothing is dialled at port 0: the record stays without a destination, which the tunnel
    // turns away.
  } else if (ip.IsValid()) {
    m->DstIP = ip.Unmap();
  } else if (auto parsed = net::IP::Parse(host); parsed.ok()) {
    m->DstIP = parsed->Unmap();
  } else if (inbound::AcceptedName(host)) {
    m->Host = host;
  }
  inbound::WithSrcAddr(conn.RemoteAddr())(*m);
  inbound::WithInAddr(conn.LocalAddr())(*m);
  inbound::ApplyAdditions(*m, service.additions);
  if (!client_id.empty()) m->InUser = client_id;
  return m;
}

// The stream of one connect request as the tunnel sees it. The first bytes back carry the
// established byte; closing (or half-closing) ends the download: the empty frame for a reusable
// connect, the connection's close for a plain one, and the "Remote EOF" error when the target
// sent nothing.
class TCPRequestConn final : public net::Conn {
 public:
  TCPRequestConn(sn::SnellPtr stream, RequestReader& reader, bool reuse)
      : stream_(std::move(stream)), reader_(reader), reuse_(reuse) {}

  net::IoResult Read(std::span<uint8_t> p) override {
    std::lock_guard lk(rmu_);
    // Past the client's end of upload nothing more is this request's: the next one's bytes stay
    // on the stream.
    if (upload_ended_.load()) return {0, errors::EOF_};
    auto r = reader_.Read(p);
    if (r.err && IsEnd(r.err)) {
      if (Is(r.err, sn::ErrZeroChunk())) upload_ended_.store(true);
      r.err = errors::EOF_;
    }
    return r;
  }

  net::IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(wmu_);
    if (closed_) return {0, errors::NetClosing};
    if (reply_written_) return stream_->Write(p);
    if (p.empty()) return {};
    pool::Buffer buf = pool::Get(static_cast<int64_t>(1 + p.size()));
    buf[0] = kEstablished;
    std::memcpy(buf.data() + 1, p.data(), p.size());
    auto r = stream_->Write(buf.span());
    if (r.err) return {0, r.err};
    reply_written_ = true;
    return {p.size(), Error()};
  }

  Error Close() override {
    std::lock_guard lk(wmu_);
    if (closed_) return close_err_;
    closed_ = true;
    if (reply_written_) {
      if (reuse_) {
        close_err_ = stream_->WriteMarker();
        download_ended_ = !close_err_;
      } else {
        close_err_ = stream_->Close();
      }
      return close_err_;
    }
    // Nothing came back from the target: the client learns it from the error reply.
    static const char kMessage[] = "Remote EOF";
    uint8_t reply[3 + sizeof kMessage - 1] = {sn::kReplyError, kErrorRemoteEOF,
                                              sizeof kMessage - 1};
    std::memcpy(reply + 3, kMessage, sizeof kMessage - 1);
    auto w = stream_->Write(reply);
    Error err = w.err;
    if (!reuse_) err = Error::Join({err, stream_->Close()});
    close_err_ = err;
    return close_err_;
  }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override { return Close(); }

  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return stream_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return stream_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }

  // The request ended on both sides: the client's end of upload was read and the empty frame
  // went out after the reply, so the next request starts on a clean stream.
  bool EndedCleanly() {
    std::lock_guard lk(wmu_);
    return download_ended_ && upload_ended_.load();
  }

 private:
  sn::SnellPtr stream_;
  RequestReader& reader_;
  const bool reuse_;
  std::mutex rmu_, wmu_;
  std::atomic<bool> upload_ended_{false};
  bool reply_written_ = false, closed_ = false, download_ended_ = false;
  Error close_err_;
};

// One datagram of a UDP request; answers go back on its stream under the stream's write lock.
class SnellPacket final : public serve::PooledPacket {
 public:
  SnellPacket(pool::Buffer buf, sn::SnellPtr stream, std::shared_ptr<std::mutex> write_mu,
              net::Addr local, net::Addr in, net::Addr dst)
      : PooledPacket(std::move(buf)),
        stream_(std::move(stream)),
        write_mu_(std::move(write_mu)),
        local_(std::move(local)),
        in_(std::move(in)),
        dst_(std::move(dst)) {}

  net::IoResult WriteBack(std::span<const uint8_t> b, const net::Addr& addr) override {
    std::lock_guard lk(*write_mu_);
    return sn::WritePacketResponse(*stream_, addr.IsValid() ? addr : dst_, b);
  }
  net::Addr LocalAddr() const override { return local_; }
  net::Addr InAddr() const override { return in_; }

 private:
  sn::SnellPtr stream_;
  std::shared_ptr<std::mutex> write_mu_;
  net::Addr local_, in_, dst_;
};

Error WriteByte(net::Conn& c, uint8_t b) {
  auto r = c.Write({&b, 1});
  return r.err;
}

// The UDP relay of one request: every further record or frame is one datagram.
Error ServeUDP(const sn::SnellPtr& stream, RequestReader& reader, const net::Conn& conn,
               const Service& service, const std::string& client_id) {
  if (Error e = WriteByte(*stream, kEstablished)) return e;
  // Every UDP request is a session of its own in the tunnel, named by a fresh identity.
  auto id = utils::NewUUIDV4();
  if (!id.ok()) return id.error();
  const net::Addr local(std::string(constant::Type(constant::Type::SNELL).String()), id->String(),
                        conn.RemoteAddr().AddrPort());
  auto write_mu = std::make_shared<std::mutex>();
  for (;;) {
    pool::Buffer buf = pool::Get(kUDPBufferSize);
    auto r = reader.Read(buf.span());
    if (r.err) {
      buf.Reset();
      return IsEnd(r.err) ? Error() : r.err;
    }
    auto req = sn::ParseUDPRequest(buf.span().first(r.n));
    if (!req.ok()) {
      buf.Reset();
      return req.error();
    }
    auto m = BuildMetadata(constant::NetWork::UDP, req->host, req->ip, req->port, conn, service,
                           client_id);
    net::Addr dst;
    if (m->DstIP.IsValid()) dst = net::Addr::UDP(net::AddrPort(m->DstIP, m->DstPort));
    pool::Buffer payload = pool::Buffer::CopyOf(req->payload);
    buf.Reset();
    auto packet = std::make_shared<SnellPacket>(std::move(payload), stream, write_mu, local,
                                                conn.LocalAddr(), std::move(dst));
    service.tunnel->HandleUDPPacket(std::move(packet), std::move(m));
  }
}

// One request; true when the connection carries the next one.
Result<bool> ServeRequest(const sn::SnellPtr& stream, const net::Conn& conn,
                          const Service& service) {
  RequestReader reader(*stream);
  auto version = reader.ReadByte();
  if (!version.ok()) return version.error();
  if (*version != 1)
    return Errorf("snell invalid protocol version: %d", static_cast<int>(*version));
  auto command = reader.ReadByte();
  if (!command.ok()) return command.error();
  if (*command == sn::kCommandPing) {
    if (Error e = WriteByte(*stream, kPong)) return e;
    return false;
  }
  auto id_len = reader.ReadByte();
  if (!id_len.ok()) return id_len.error();
  std::string client_id(*id_len, '\0');
  if (Error e = reader.ReadFull({reinterpret_cast<uint8_t*>(client_id.data()), client_id.size()}))
    return e;

  if (*command == sn::kCommandUDP) {
    if (!service.udp) return ErrUDPDisabled;
    stream->SetReadDeadline(kNoDeadline);
    if (Error e = ServeUDP(stream, reader, conn, service, client_id)) return e;
    return false;
  }
  if (*command != sn::kCommandConnect && *command != sn::kCommandConnectV2)
    return Errorf("snell unknown command: %d", static_cast<int>(*command));

  auto host_len = reader.ReadByte();
  if (!host_len.ok()) return host_len.error();
  if (*host_len == 0) return ErrHostEmpty;
  std::string host(*host_len, '\0');
  if (Error e = reader.ReadFull({reinterpret_cast<uint8_t*>(host.data()), host.size()})) return e;
  uint8_t port[2];
  if (Error e = reader.ReadFull(port)) return e;

  const bool reuse = *command == sn::kCommandConnectV2;
  auto m = BuildMetadata(constant::NetWork::TCP, host, {},
                         static_cast<uint16_t>(port[0] << 8 | port[1]), conn, service, client_id);
  stream->SetReadDeadline(kNoDeadline);
  auto request = std::make_shared<TCPRequestConn>(stream, reader, reuse);
  service.tunnel->HandleTCPConn(request, std::move(m));
  // The tunnel is done with the request; a reusable connect carries on only when both sides
  // met their ends (else bytes of this request would be read as the next one).
  return reuse && request->EndedCleanly();
}

std::vector<std::string> SplitListen(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view part = utils::TrimSpace(
        std::string_view(text).substr(start, comma == std::string::npos ? comma : comma - start));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

void SetRequestTimeout(Duration d) {
  g_request_timeout_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void ServeStream(const sn::SnellPtr& stream, const net::Conn& conn, const Service& service) {
  for (;;) {
    // A client that sends no request in time (the first one, or the next on an idle reused
    // connection) does not hold the connection and its task.
    stream->SetReadDeadline(After(std::chrono::nanoseconds(g_request_timeout_ns.load())));
    auto next = ServeRequest(stream, conn, service);
    if (!next.ok() || !*next) return;
  }
}

struct Listener::State {
  snell::Config config;
  Service service;
};

namespace {

void ServeConn(const Listener::State& s, const net::ConnPtr& conn) {
  net::ConnPtr c = conn;
  if (s.config.ObfsMode == "tls")
    c = transport::simpleobfs::NewTLSObfsServer(c);
  else if (s.config.ObfsMode == "http")
    c = transport::simpleobfs::NewHTTPObfsServer(c);
  const std::string& psk = s.config.Psk;
  auto stream =
      sn::ServerStreamConn(c, std::span(reinterpret_cast<const uint8_t*>(psk.data()), psk.size()),
                           static_cast<int>(s.config.Version));
  ServeStream(stream, *conn, s.service);
  stream->Close();
  conn->Close();
}

}  // namespace

Listener::Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
Listener::~Listener() = default;

void Listener::Serve(net::ConnPtr conn) const { ServeConn(*s_, conn); }

Result<ListenerPtr> New(const snell::Config& settings, constant::TunnelPtr tunnel,
                        inbound::Additions additions) {
  auto s = std::make_shared<Listener::State>();
  s->config = settings;
  if (s->config.Version == 0) s->config.Version = 4;
  if (s->config.Version != 4 && s->config.Version != 5)
    return Errorf("snell inbound version %d is not supported", s->config.Version);
  if (s->config.Psk.empty()) return Error::New("snell inbound requires psk");
  const std::string& mode = s->config.ObfsMode;
  if (!mode.empty() && mode != "http" && mode != "tls")
    return Errorf("snell inbound obfs mode error: %s", mode);
  s->service = {std::move(tunnel), std::move(additions), s->config.UDP};

  auto l = std::make_shared<Listener>(s);
  l->Init(s->config.String());
  if (Error e = l->ListenPlain("snell", SplitListen(s->config.Listen))) return e;
  return l;
}

}  // namespace torvane::listener::snell
