// The client connection loop of the HTTP proxy listener: reading requests, authentication,
// CONNECT, forwarding through the per-connection client, upgrades and the reply rules.
#include <boost/url/parse.hpp>

#include <condition_variable>

#include "core/common/net/bufconn.h"
#include "core/common/net/cached_conn.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/relay.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/listener/http/client.h"
#include "core/listener/http/http.h"
#include "core/listener/http/wire.h"
#include "core/listener/inbound/metadata.h"
#include "core/listener/local/local.h"
#include "core/log/log.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::listener::http {

namespace inbound = adapter::inbound;
using wire::bhttp::field;

namespace {

// The view borrows the field's storage, so it is valid only until that field is erased or
// overwritten.
std::string_view SV(boost::beast::string_view s) { return {s.data(), s.size()}; }

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so bytes above 0x7F go through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IEquals(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// Standard base64 with padding, strictly; nullopt on any fault.
std::optional<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding counts only in the last two places of the final group, and once one '=' is seen
      // any other character after it fails: "TQ==" decodes, "TQ=x" does not.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;
      v[k] = val(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, cut into three bytes. "TWFu" gives 19, 22, 5, 46, so n is
    // 0x4D616E and the output is "Man". Each pad character drops one byte from the end: "TQ=="
    // gives 0x4D0000 and only "M" is kept.
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

void RemoveProxyHeaders(wire::bhttp::fields& f) {
  f.erase("Proxy-Connection");
  f.erase(field::proxy_authenticate);
  f.erase(field::proxy_authorization);
}

// Strips the fields that concern one connection only, including those the sender names in
// Connection. Whoever needs Connection, Upgrade or Proxy-Connection must read them before this
// runs.
void RemoveHopByHopHeaders(wire::bhttp::fields& f) {
  RemoveProxyHeaders(f);
  f.erase(field::te);
  f.erase("Trailers");
  f.erase(field::transfer_encoding);
  f.erase(field::upgrade);
  auto it = f.find(field::connection);
  if (it == f.end()) return;
  // The value is copied because the erase on the next line frees the field it lives in, while the
  // loop still walks the names.
  std::string named(SV(it->value()));
  f.erase(field::connection);
  std::string_view rest = named;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view name = Trim(rest.substr(0, comma));
    if (!name.empty()) f.erase(boost::beast::string_view(name.data(), name.size()));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// A port of exactly "80" is dropped from a host, whatever the scheme.
std::string RemoveExtraHTTPHostPort(std::string_view host) {
  auto split = net::SplitHostPort(host);
  if (split.ok() && split->second == "80") {
    // The split takes the brackets off an IPv6 host, so they are put back: "[::1]:80" becomes
    // "[::1]". "name:80" becomes "name", while "name:8080" and a host without a port come back as
    // they were.
    const std::string& h = split->first;
    return h.find(':') != std::string::npos ? "[" + h + "]" : h;
  }
  return std::string(host);
}

// Looks for one token in a comma-separated field, ignoring case and blanks, so "keep-alive,
// Upgrade" contains "upgrade". Beast keeps fields of the same name side by side, which lets the
// walk stop at the first other name.
bool HasToken(const wire::bhttp::fields& f, field name, std::string_view token) {
  for (auto it = f.find(name); it != f.end() && it->name() == name; ++it) {
    std::string_view rest = SV(it->value());
    while (true) {
      size_t comma = rest.find(',');
      if (IEquals(Trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// True when host (with or without a port) names a destination the tunnel may take: an accepted
// name or an address, and a port of 1-65535 when one is given.
bool DialableHost(std::string_view host) {
  constant::Metadata m;
  inbound::ParseHTTPAddr(host, m);
  return m.Valid() && m.DstPort != 0;
}

// How a response body is framed on the way to the client.
enum class Framing { None, Length, Chunked, UntilClose };

struct Reply {
  wire::bhttp::response_header<> head;
  // None makes WriteReply stop after the head, even if a body source is set.
  Framing framing = Framing::None;
  bool close = false;  // the close mark of the response
  // Reads the next body bytes (errors::EOF_ at the end); absent for bodiless replies.
  std::function<net::IoResult(std::span<uint8_t>)> body;
};

// Builds a reply without a body. The zero Content-Length tells the client where it ends, so the
// connection can stay open after it. A 407 also has to name the scheme the client should use.
Reply LocalReply(unsigned code, unsigned version) {
  Reply r;
  r.head.version(version);
  r.head.result(code);
  r.head.reason(wire::bhttp::obsolete_reason(static_cast<wire::bhttp::status>(code)));
  r.head.set(field::content_length, "0");
  if (code == 407) r.head.set(field::proxy_authenticate, "Basic");
  return r;
}

Error WriteAll(net::Conn& c, std::string_view s) {
  return c.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}).err;
}

// Writes the reply and its body in its framing. Errors from the body source end the write
// with that error (the client then sees a cut response).
Error WriteReply(net::Conn& client, Reply& r) {
  // The field is set here because callers remove Transfer-Encoding from the upstream head; the
  // chunks sent below are made anew and do not mirror the upstream ones.
  if (r.framing == Framing::Chunked) r.head.set(field::transfer_encoding, "chunked");
  if (r.close) r.head.set(field::connection, "close");
  if (Error e = WriteAll(client, wire::ResponseHead(r.head))) return e;
  if (r.framing == Framing::None || !r.body) return Error();
  std::vector<uint8_t> buf(wire::kFirstCopyChunk);
  for (;;) {
    net::IoResult rd = r.body(buf);
    // One read may return bytes and an error together, so the bytes go out before the error is
    // examined.
    if (rd.n > 0) {
      if (r.framing == Framing::Chunked) {
        char size[24];
        // The chunk size is hexadecimal: a piece of 16384 bytes is announced as "4000".
        int len = std::snprintf(size, sizeof size, "%zx\r\n", rd.n);
        if (Error e = WriteAll(client, {size, static_cast<size_t>(len)})) return e;
      }
      if (Error e = client.Write({buf.data(), rd.n}).err) return e;
      if (r.framing == Framing::Chunked) {
        if (Error e = WriteAll(client, "\r\n")) return e;
      }
      // Growing may move the storage, so it waits until the piece has been written.
      wire::GrowCopyBuffer(buf, rd.n);
    }
    if (rd.err) {
      if (!Is(rd.err, errors::EOF_)) return rd.err;
      // The closing zero chunk is sent only at a proper end of the body. Sending it after another
      // error would make a truncated body look complete.
      if (r.framing == Framing::Chunked) return WriteAll(client, "0\r\n\r\n");
      return Error();
    }
  }
}

struct AuthOutcome {
  unsigned reply = 0;  // 0: accepted, else 407 or 403
  std::string user;
};

// Tells missing credentials (407, the client may try again with some) from wrong or undecodable
// ones (403). Without an authenticator every request is accepted, and a user name that decodes is
// still reported.
AuthOutcome Authenticate(const wire::bhttp::fields& f,
                         const torvane::auth::Authenticator* authenticator,
                         const std::string& remote) {
  std::string_view credentials;
  if (auto it = f.find(field::proxy_authorization); it != f.end()) {
    std::string_view v = SV(it->value());
    // The scheme is compared without regard to case, and the six characters include the blank
    // after it. Any other scheme leaves the credentials empty, as if none had been sent.
    if (v.size() >= 6 && IEquals(v.substr(0, 6), "Basic ")) credentials = v.substr(6);
  }
  if (credentials.empty() && authenticator) return {407, ""};
  std::string user, pass;
  bool decoded = false;
  if (auto text = DecodeBase64(credentials)) {
    size_t colon = text->find(':');
    if (colon != std::string::npos) {  // without a colon: "invalid login"
      // Only the first colon separates, so a password may contain more: "bob:a:b" is user "bob"
      // with password "a:b".
      user = text->substr(0, colon);
      pass = text->substr(colon + 1);
      decoded = true;
    }
  }
  if (!authenticator || (decoded && authenticator->Verify(user, pass))) {
    log::Debugln("Auth success from %s -> %s", remote, user);
    return {0, user};
  }
  log::Infoln("Auth failed from %s", remote);
  return {403, ""};
}

// One request head and the state of its body. The parser sits behind a pointer so that Connect can
// free it early; a reference obtained from Head() dangles after that.
struct Request {
  std::unique_ptr<wire::Parser<true>> parser;
  wire::bhttp::request_header<>& Head() { return parser->Message().base(); }
};

// Serves one client connection from its first request to its close or handover. Serve reads a head
// and passes it to ServeOne, which refuses it, tunnels it, upgrades it or forwards it, and whose
// result says whether another head may be read.
class ConnHandler {
 public:
  ConnHandler(net::ConnPtr conn, constant::TunnelPtr tunnel, const authstore::AuthStorePtr& store,
              const inbound::Additions& additions)
      : client_(net::NewBufferedConn(std::move(conn))),
        reader_(std::make_shared<wire::Reader>(client_)),
        tunnel_(std::move(tunnel)),
        additions_(std::make_shared<inbound::Additions>(additions)) {
    // Reserves the last slot for the user of the current request; ServeOne overwrites it through
    // back(), so nothing may be appended after it.
    additions_->push_back(inbound::Placeholder());
    authenticator_ = store ? store->Authenticator() : nullptr;
    trusted_ = authenticator_ == nullptr;
    std::tie(ctx_, cancel_) = WithCancel(Background());
    peek_ = std::make_shared<Mutex>();
    client_http_ = std::make_unique<Client>(tunnel_, client_, additions_);
    remote_ = client_->RemoteAddr().String();
  }

  // Cancelling the shared context comes first, then the idle upstream connections are dropped.
  ~ConnHandler() {
    cancel_();
    client_http_->CloseIdleConnections();
  }

  void Serve() {
    bool keep = true;
    bool first = true;
    while (keep) {
      Request req{std::make_unique<wire::Parser<true>>()};
      // Every request head must come within the handshake time: the accept loop set it for the
      // first; a kept-alive connection gets it again for each later head, counted from the end
      // of the previous reply, so that a client idling or trickling a head cannot hold it.
      if (!first) client_->SetReadDeadline(After(local::InboundHandshakeTimeout()));
      Error read_err;
      {
        // The watcher started after the previous request may still be reading the socket. Taking
        // its lock keeps two reads from running on one Reader, and bytes the watcher fetched are
        // then found in the buffer as the start of this head.
        std::lock_guard lk(*peek_);
        read_err = req.parser->ReadHeader(*reader_);
      }
      if (!read_err) {
        // A complete head ends the wait and its deadline.
        if (first) {
          client_->SetDeadline(kNoDeadline);
          first = false;
        } else {
          client_->SetReadDeadline(kNoDeadline);
        }
      }
      if (read_err) {
        if (read_err.Timeout())
          log::Debugln("[HTTP] request head from %s timed out: %s", remote_, read_err);
        // Only a client that sent a bad head gets an answer. After a timeout or a closed
        // connection the loop just ends.
        if (Is(read_err, wire::ErrMalformed) || Is(read_err, wire::ErrHeaderTooLarge)) {
          Reply bad = LocalReply(400, 11);
          bad.close = true;
          WriteReply(*client_, bad);
        }
        break;
      }
      keep = ServeOne(req);
    }
    // After a CONNECT the tunnel has the connection, so closing it here is limited to the other
    // endings.
    if (!handed_over_) client_->Close();
  }

 private:
  // Serves one request; false ends the loop (the connection was handed on, or must close).
  bool ServeOne(Request& req) {
    auto& h = req.Head();
    // Keep-alive must be asked for through Proxy-Connection; without that field the connection
    // closes after the reply. It is read now because the header clean-up below erases it.
    bool keep_alive = false;
    if (auto it = h.find("Proxy-Connection"); it != h.end())
      keep_alive = Lower(Trim(SV(it->value()))) == "keep-alive";

    AuthOutcome auth = Authenticate(h, authenticator_.get(), remote_);
    // Once a request has been accepted, later ones on the connection may omit credentials (407 is
    // passed over), but wrong credentials are refused each time.
    bool refused_on_trusted = trusted_ && auth.reply == 403;
    if (auth.reply == 0) trusted_ = true;
    // Set for each request, since the user can change between requests on one connection.
    additions_->back() = inbound::WithInUser(auth.user);

    if (!trusted_ || refused_on_trusted) {
      Reply r = LocalReply(auth.reply, h.version());
      // The request body, if any, is not read: the connection cannot carry another request.
      if (!req.parser->Done()) keep_alive = false;
      return Finish(r, keep_alive);
    }

    if (h.method() == wire::bhttp::verb::connect) return Connect(req);

    std::string target(SV(h.target()));
    std::string host;
    if (auto it = h.find(field::host); it != h.end()) host = std::string(SV(it->value()));
    std::string scheme, url_host, resource = "/";
    // Splits an absolute target into what the forwarder needs. An empty path becomes "/", so a
    // target with only the query x=1 after its host yields "/?x=1". If parsing fails, scheme and
    // url_host stay empty, and a plain request is answered with 400 below.
    if (auto url = boost::urls::parse_absolute_uri(target); url.has_value()) {
      scheme = Lower(std::string(url->scheme()));
      url_host = std::string(url->encoded_host_and_port());
      std::string path(url->encoded_path());
      resource = path.empty() ? "/" : path;
      if (url->has_query()) resource += "?" + std::string(url->encoded_query());
    }
    // An absolute target names the destination; a Host field that says otherwise is replaced.
    if (!url_host.empty()) host = url_host;

    // This test has to precede the hop-by-hop clean-up, which would erase both Connection and
    // Upgrade. The connection is not reused after an upgrade attempt, whatever its outcome.
    if (HasToken(h, field::connection, "upgrade")) {
      HandleUpgrade(req, host, resource);
      return false;
    }

    // Idle upstream connections were opened on behalf of the previous user, so they are dropped
    // before a request of another user is forwarded.
    if (auth.user != last_user_) {
      client_http_->CloseIdleConnections();
      last_user_ = auth.user;
    }
    RemoveHopByHopHeaders(h);
    host = RemoveExtraHTTPHostPort(host);

    if (scheme.empty() || url_host.empty() || !DialableHost(host)) {
      Reply r = LocalReply(400, h.version());
      RemoveHopByHopHeaders(r.head);
      if (!req.parser->Done()) keep_alive = false;
      return Finish(r, keep_alive);
    }

    h.set(field::host, host);
    bool expect_continue = false;
    if (auto it = h.find(field::expect); it != h.end())
      expect_continue = IEquals(Trim(SV(it->value())), "100-continue");

    OutgoingRequest out;
    out.scheme = scheme;
    out.host = host;
    out.head = &h;
    out.resource = resource;
    out.ctx = ctx_;
    if (!req.parser->Done()) {
      out.chunked = req.parser->Get().chunked();
      out.body = [this, &req, expect_continue, sent = false](std::span<uint8_t> p) mutable {
        // The interim reply goes out when the forwarder first asks for body bytes. A client that
        // waits for it would otherwise hold back its body, and sent keeps it from being repeated.
        if (expect_continue && !sent) {
          sent = true;
          WriteAll(*client_, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        return req.parser->ReadBody(*reader_, p);
      };
    }
    // Once the request is out, a background read watches for the client going away.
    out.on_body_sent = [this] { StartBackgroundRead(); };

    auto resp = client_http_->Do(out);
    if (!resp.ok()) {
      Reply r = LocalReply(502, h.version());
      RemoveHopByHopHeaders(r.head);
      // An unread rest of the request body would be parsed as the next request head, so the
      // connection is kept only if the body was consumed.
      return Finish(r, keep_alive && out.body_complete);
    }
    // The reply's body reads through this reference, so Finish must be done with it before Release
    // is called.
    Response& up = **resp;
    Reply r;
    r.head = std::move(up.head);
    r.close = up.close;
    RemoveHopByHopHeaders(r.head);
    // Chunked is tested first, then a known length, and a body with neither is ended by closing
    // the connection. A length of 0 means no body at all.
    if (up.framing_chunked) {
      r.framing = Framing::Chunked;
    } else if (up.content_length) {
      r.framing = *up.content_length > 0 ? Framing::Length : Framing::None;
    } else if (up.has_body) {
      r.framing = Framing::UntilClose;
    }
    r.body = [&up](std::span<uint8_t> p) { return up.ReadBody(p); };
    bool keep = Finish(r, keep_alive, up.content_length.value_or(0) > 0);
    up.Release(keep);
    if (!up.request_body_complete) return false;
    return keep;
  }

  // The close decision and the keep-alive fields, then the write. True to read another request.
  bool Finish(Reply& r, bool keep_alive, bool positive_length = false) {
    if (!keep_alive) {
      // A client that did not ask for keep-alive gets a close. Otherwise a positive length lifts
      // the upstream's close mark, because the client can tell where the body ends by counting.
      // The until-close case comes last so that it overrides both.
      r.close = true;
    } else if (positive_length) {
      r.close = false;
    }
    if (r.framing == Framing::UntilClose) r.close = true;
    if (!r.close) {
      r.head.set("Proxy-Connection", "keep-alive");
      r.head.set(field::connection, "keep-alive");
      r.head.set(field::keep_alive, "timeout=4");
    }
    if (WriteReply(*client_, r)) return false;
    return !r.close;
  }

  bool Connect(Request& req) {
    auto& h = req.Head();
    std::string authority(SV(h.target()));
    net::ConnPtr conn = client_;
    // A client may send its first tunnel bytes right behind the request head. They were read into
    // the buffer already, so a wrapper puts them in front of the socket's data; without it the
    // tunnel would miss them.
    if (!reader_->Buffered().empty()) conn = net::NewCachedConn(client_, reader_->TakeBuffered());
    auto [c, m] = inbound::NewHTTPS(authority, conn, *additions_);
    // A refused name or a port outside 1-65535 is answered here and never dialled.
    if (!m->Valid() || m->DstPort == 0) {
      log::Debugln("[HTTP] %s refused: CONNECT to an invalid host or port", remote_);
      Reply bad = LocalReply(400, h.version());
      bad.close = true;
      WriteReply(*client_, bad);
      return false;
    }
    char line[64];
    // The version is held as major times ten plus minor, so 11 prints as "HTTP/1.1".
    std::snprintf(line, sizeof line, "HTTP/%u.%u %03d %s\r\n\r\n", h.version() / 10,
                  h.version() % 10, 200, "Connection established");
    if (WriteAll(*client_, line)) return false;
    // Set only once the reply is written: if that write fails, Serve still closes the client.
    handed_over_ = true;
    // The tunnel keeps this task for the connection's whole life: let go of the request's parser
    // and the read buffer first, so that an idle tunnel does not hold them.
    req.parser.reset();
    reader_.reset();
    tunnel_->HandleTCPConn(std::move(c), std::move(m));
    return false;
  }

  // Sends the upgrade request through an in-process pipe whose far end the tunnel serves, then
  // relays raw bytes on a 101 or passes on an ordinary response. Connection and Upgrade are left
  // in the head, as the server needs them.
  void HandleUpgrade(Request& req, std::string host, const std::string& resource) {
    auto& h = req.Head();
    RemoveProxyHeaders(h);
    host = RemoveExtraHTTPHostPort(host);
    h.set(field::host, host);
    std::string address = host;
    // A host without a port gets port 80. Brackets are removed first because joining adds them
    // again: "[::1]" becomes "::1" and then "[::1]:80".
    if (!net::SplitHostPort(host).ok()) {
      std::string bare = host;
      if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
      address = net::JoinHostPort(bare, "80");
    }
    auto target = transport::socks5::ParseAddr(address);
    if (target.empty() || !DialableHost(address)) return;  // the loop closes the client
    auto pipe = net::deadline::Pipe();
    net::ConnPtr local = pipe.first;
    auto handed = inbound::NewHTTP(target, *client_, pipe.second, *additions_);
    // The tunnel needs its own task: this one goes on to write into the near end of the pipe, and
    // someone must be reading the far end meanwhile.
    StartTask("http upgrade", [tunnel = tunnel_, c = std::move(handed.first),
                               m = std::move(handed.second)]() mutable {
      tunnel->HandleTCPConn(std::move(c), std::move(m));
    });
    // Closing the near end is what tells the tunnel's side that the exchange is over, so every
    // return after the handoff goes through here.
    auto finish = [&] { local->Close(); };
    if (WriteAll(*local, wire::RequestHead(h, resource))) return finish();
    if (!req.parser->Done()) {
      std::vector<uint8_t> buf(wire::kFirstCopyChunk);
      for (;;) {
        auto rd = req.parser->ReadBody(*reader_, buf);
        if (rd.n > 0 && local->Write({buf.data(), rd.n}).err) return finish();
        wire::GrowCopyBuffer(buf, rd.n);
        if (rd.err) {
          if (!Is(rd.err, errors::EOF_)) return finish();
          break;
        }
      }
    }
    wire::Reader up_reader(local);
    wire::Parser<false> resp;
    // Must be set before the header is read; a HEAD response may state a length for a body that
    // does not follow.
    if (h.method() == wire::bhttp::verb::head) resp.SkipBody();
    if (resp.ReadHeader(up_reader)) return finish();
    Reply r;
    r.head = std::move(resp.Message().base());
    RemoveProxyHeaders(r.head);
    unsigned code = r.head.result_int();
    if (code == 101) {
      if (WriteAll(*client_, wire::ResponseHead(r.head))) return finish();
      net::ConnPtr up = local;
      // Bytes that arrived behind either head already belong to the new protocol, so both
      // directions start with what their reader still holds.
      if (!up_reader.Buffered().empty()) up = net::NewCachedConn(local, up_reader.TakeBuffered());
      net::ConnPtr down = client_;
      if (!reader_->Buffered().empty()) down = net::NewCachedConn(client_, reader_->TakeBuffered());
      net::Relay(up, down);
      return finish();
    }
    if (resp.Get().chunked()) {
      r.head.erase(field::transfer_encoding);
      r.framing = Framing::Chunked;
    } else if (resp.Get().content_length()) {
      r.framing = *resp.Get().content_length() > 0 ? Framing::Length : Framing::None;
    } else if (!resp.Done()) {
      // No close mark is needed here, since Serve closes the client once this returns.
      r.framing = Framing::UntilClose;
    }
    r.body = [&](std::span<uint8_t> p) { return resp.ReadBody(up_reader, p); };
    WriteReply(*client_, r);
    finish();
  }

  // Watches the client while a response is awaited. A read that fails cancels the context given to
  // the forwarder; one that brings bytes leaves them buffered for the next head. The task captures
  // shared pointers and not the handler, because it may outlive it.
  void StartBackgroundRead() {
    StartTask("http watch", [peek = peek_, reader = reader_, cancel = cancel_] {
      std::lock_guard lk(*peek);
      // Buffered bytes mean the client has already sent more, so there is no need to read.
      if (!reader->Buffered().empty()) return;
      if (reader->Fill(64 * 1024)) cancel();
    });
  }

  // Declared before reader_ and client_http_, which are built from it.
  net::BufferedConnPtr client_;
  std::shared_ptr<wire::Reader> reader_;
  constant::TunnelPtr tunnel_;
  std::shared_ptr<inbound::Additions> additions_;
  torvane::auth::AuthenticatorPtr authenticator_;
  // True from the start when no authenticator is set, otherwise from the first accepted request
  // on; it is not reset.
  bool trusted_ = false;
  std::string last_user_;
  // Shared by all requests of the connection and not renewed. The watcher cancels it only after a
  // read error, which also sticks in the Reader, so no further head is read.
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Mutex> peek_;  // held across a socket read
  std::unique_ptr<Client> client_http_;
  std::string remote_;
  bool handed_over_ = false;
};

}  // namespace

void HandleConn(net::ConnPtr conn, const constant::TunnelPtr& tunnel,
                const authstore::AuthStorePtr& store,
                const adapter::inbound::Additions& additions) {
  ConnHandler(std::move(conn), tunnel, store, additions).Serve();
}

Result<ListenerPtr> NewWithConfig(const config::AuthServer& settings, constant::TunnelPtr tunnel,
                                  adapter::inbound::Additions additions) {
  // Must be noted before the defaults are filled in, as the list is no longer empty afterwards.
  bool is_default = additions.empty();
  if (is_default) additions = local::DefaultAdditions("DEFAULT-HTTP");
  auto l = local::TCPListener::Start(
      "http", settings, is_default,
      [tunnel, additions](net::ConnPtr conn, authstore::AuthStorePtr store) {
        HandleConn(std::move(conn), tunnel, store, additions);
      });
  if (!l.ok()) return l.error();
  return std::make_shared<Listener>(std::move(l).value());
}

Result<ListenerPtr> New(std::string_view addr, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions) {
  return NewWithConfig(local::AddressSettings(addr), std::move(tunnel), std::move(additions));
}

}  // namespace torvane::listener::http
