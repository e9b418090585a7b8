/*
 * Opens a TCP tunnel through an upstream HTTP proxy with one CONNECT exchange. DialContext has
 * DialStream make the socket and passes it to StreamConnContext, which adds TLS if configured and
 * then runs ShakeHandContext; a caller with its own connection enters at StreamConnContext. The
 * TLS settings are built once in NewHttp and reused by each dial. After a 200 the connection is a
 * plain byte stream, so bytes read past the response head are put back in front of it.
 */
#include "core/adapter/outbound/http.h"

#include <openssl/evp.h>

#include <utility>
#include <vector>

#include "core/adapter/outbound/conn.h"
#include "core/common/encoding/format.h"
#include "core/common/http/utils/response_head.h"
#include "core/common/net/cached_conn.h"
#include "core/common/net/conn_helpers.h"

namespace torvane::adapter::outbound {

const Error ErrHTTPNeedAuth = Error::Sentinel("HTTP need auth");
const Error ErrHTTPMethodNotAllowed = Error::Sentinel("CONNECT method not allowed by proxy");

namespace {

std::string Base64(std::string_view s) {
  // Each started group of 3 bytes gives 4 characters: 3 bytes need 4, 4 bytes need 8.
  // EVP_EncodeBlock also writes a zero byte after them, which lands on the string's own
  // terminator.
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A header value on one line: line breaks become blanks, as HTTP writers do.
std::string OneLine(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// A target that could break out of the request line or the Host header is refused.
bool ValidTarget(std::string_view t) {
  // The bytes are taken as unsigned, so those from 0x80 up pass; as signed chars they would be
  // negative and count as blanks.
  for (unsigned char c : t)
    if (c <= ' ' || c == 0x7F) return false;
  return !t.empty();
}

// The header set: a later assignment replaces an earlier one of exactly the same name; the
// lines go out in the order the names were first assigned.
class HeaderSet {
 public:
  // Names are compared with case, so "host" does not replace "Host" but adds a second line.
  void Set(const std::string& name, std::string value) {
    for (auto& [k, v] : entries_)
      if (k == name) {
        v = std::move(value);
        return;
      }
    entries_.emplace_back(name, std::move(value));
  }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace

const structure::RecordInfo& HttpOption::Fields() {
  using S = HttpOption;
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
      EmbedBase<S, ServerOption>("ServerOption"),
      EmbedBase<S, AuthOption>("AuthOption"),
      EmbedBase<S, TLSOption>("TLSOption"),
      Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
      Field<&S::Headers>("Headers", R"(proxy:"headers,omitempty")"),
  };
  return info;
}

Http::Http(BaseOption base, HttpOption option, TLSClientConfigPtr tls)
    : Base(std::move(base)),
      user_(option.UserName),
      pass_(option.Password),
      tls_(std::move(tls)),
      option_(std::move(option)) {
  // Built from option_, because the parameter has been moved from by now.
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option) {
  auto tls = option.NewClientConfig(option.SNI.empty() ? option.Server : option.SNI);
  if (!tls.ok()) return tls.error();
  BaseOption b = NewBaseOption(option.Basic, option.Name, option.Address(),
                               constant::AdapterType::Http, false);
  return std::make_shared<Http>(std::move(b), option, std::move(*tls));
}

Result<constant::ConnPtr> Http::DialContext(const ContextPtr& ctx,
                                            const constant::MetadataPtr& metadata) {
  return DialStream(ctx, metadata,
                    [this](const ContextPtr& c, const net::ConnPtr& conn,
                           const constant::Metadata& m) { return StreamConnContext(c, conn, m); });
}

Result<net::ConnPtr> Http::StreamConnContext(const ContextPtr& ctx, const net::ConnPtr& conn,
                                             const constant::Metadata& metadata) {
  net::ConnPtr c = conn;
  if (tls_) {
    auto t = TLSClientHandshake(ctx, conn, tls_);
    if (!t.ok()) return Errorf("%s connect error: %w", opt_.Addr, t.error());
    c = *t;
  }
  return ShakeHandContext(ctx, c, metadata);
}

Result<net::ConnPtr> Http::ShakeHandContext(const ContextPtr& ctx, const net::ConnPtr& conn,
                                            const constant::Metadata& metadata) {
  const std::string target = metadata.RemoteAddress();
  if (!ValidTarget(target)) return Error::New("http: invalid Host header");

  HeaderSet headers;
  headers.Set("User-Agent", std::string(httputils::kHTTPClientUserAgent));
  headers.Set("Proxy-Connection", "Keep-Alive");
  headers.Set("Host", target);
  for (const auto& [k, v] : option_.Headers) headers.Set(k, v);
  // Needs both a user and a password. Being set after the configured headers, it replaces a
  // Proxy-Authorization given there, whereas those headers can replace the three defaults above.
  if (!user_.empty() && !pass_.empty())
    headers.Set("Proxy-Authorization", "Basic " + Base64(user_ + ":" + pass_));

  std::string request = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers.entries()) request += OneLine(k) + ": " + OneLine(v) + "\r\n";
  request += "\r\n";

  // finish has to run once the exchange is over, on failure as well. It receives err by address
  // and may change it, so err is tested only afterwards.
  auto finish = net::SetupContextForConn(ctx, conn);
  Error err;
  Result<httputils::ResponseHead> head = Error::New("no response");
  std::vector<uint8_t> rest;
  auto w = conn->Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  if (w.err) {
    err = w.err;
  } else {
    httputils::ResponseReader reader(*conn);
    head = reader.Read();
    if (!head.ok()) err = head.error();
    // The reader may have taken more than the head from the connection; those bytes already belong
    // to the tunnel.
    rest = reader.TakeBuffered();
  }
  finish(&err);
  if (err) return err;

  const int code = head->status;
  // Only 200 opens the tunnel; another 2xx status such as 204 ends in the last error below.
  if (code == 200) {
    if (rest.empty()) return conn;
    return net::ConnPtr(net::NewCachedConn(conn, std::move(rest)));
  }
  if (code == 407) return ErrHTTPNeedAuth;
  if (code == 405) return ErrHTTPMethodNotAllowed;
  // From 500 up the error is the proxy's own status text; a 403, for instance, gives "can not
  // connect remote err code: 403".
  if (code >= 500) return Error::New(head->status_text);
  return Errorf("can not connect remote err code: %d", code);
}

ProxyKind HttpKind() { return DecodedKind<HttpOption, &NewHttp>("http"); }

}  // namespace torvane::adapter::outbound
