/*
 * Answers HTTP requests with ordinary web content, taken from a folder or from an upstream web
 * server. NewMasquerade chooses by the URL's scheme and returns a handler that holds its own copy
 * of the settings, so requests share no changing state. For a folder, ServeFile has ResolveFile
 * map the request path to a real file under the root and then streams it. For an upstream, Proxy
 * collects the request body, sends the request as HTTP/1.1 over a connection from the tunnel, and
 * CopyBody removes the response's framing. Failures before the response head become error
 * statuses; later ones just cut the body short.
 */
#include "core/listener/hysteria2/masquerade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <climits>
#include <cstdlib>

#include "core/common/encoding/format.h"
#include "core/common/http/utils/response_head.h"
#include "core/common/runtime/runtime.h"
#include "core/constant/path.h"
#include "core/listener/inner/inner.h"
#include "core/listener/local/tls.h"

namespace torvane::listener::hysteria2 {

namespace {

// The largest request body the reverse proxy holds before it sends it on.
constexpr size_t kMaxProxyBody = 16 << 20;

// Decodes once and gives no value for a cut-off or non-hex escape. "/%61uth" becomes "/auth"
// through 6 << 4 | 1 = 0x61. A "+" stays as it is, and %00 yields a real NUL that the caller has
// to refuse.
std::optional<std::string> PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    int a = hex(in[i + 1]), b = hex(in[i + 2]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a << 4 | b);
    i += 2;
  }
  return out;
}

// Follows links and removes dot segments; a path that does not exist gives no value, so missing
// files drop out here. realpath needs a buffer of PATH_MAX bytes.
std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::string_view ContentType(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
  };
  // The length test keeps the subtraction from wrapping on short paths. The match is
  // case-sensitive, so ".PNG" gets the generic type.
  for (const auto& [ext, type] : kTypes)
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  return "application/octet-stream";
}

void ServeFile(const std::string& root, http2::ServerStream& s) {
  const auto& req = s.Request();
  // Checked before the path is looked at, so a POST gets 405 whether or not the file exists.
  if (req.method != "GET" && req.method != "HEAD") {
    s.Respond(405, {{"allow", "GET, HEAD"}});
    return;
  }
  auto file = ResolveFile(root, req.path);
  if (!file) {
    s.Respond(404, {{"content-type", "text/plain; charset=utf-8"}});
    // 19 is the length of the text with its newline and without the closing NUL.
    s.ResponseBody()->Write(
        std::span(reinterpret_cast<const uint8_t*>("404 page not found\n"), 19));
    return;
  }
  int fd = runtime::RunBlocking([&] { return open(file->c_str(), O_RDONLY | O_CLOEXEC); });
  // The open descriptor is examined again because the file may have been replaced since
  // ResolveFile checked its path.
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    s.Respond(404, {});
    return;
  }
  s.Respond(200, {{"content-type", std::string(ContentType(*file))},
                  {"content-length", std::to_string(st.st_size)}});
  if (req.method == "GET") {
    // HEAD gets the same headers but no body. The loop ends at the end of the file, on a read
    // error, or when the client no longer takes data.
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      ssize_t n = runtime::RunBlocking([&] { return read(fd, buf.data(), buf.size()); });
      if (n <= 0) break;
      if (s.ResponseBody()->Write(std::span(buf.data(), static_cast<size_t>(n))).err) break;
    }
  }
  close(fd);
}

// Expects lower-case names. Host and Content-Length are listed because Proxy writes its own in the
// request; for responses it lets Content-Length back through.
bool HopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer",
      "upgrade",    "host",       "content-length"};
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a plain char may hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads a body to its end from c after `pending`, in the framing the head names, and writes it
// to out. Returns false when the upstream broke off.
bool CopyBody(net::Conn& c, std::vector<uint8_t> pending, const httputils::ResponseHead& head,
              http2::Body& out) {
  size_t pos = 0;
  // Reads from the connection only once the buffered bytes are used up. That replaces the buffer,
  // so a span from take is valid only until the next fill.
  auto fill = [&]() -> bool {
    if (pos < pending.size()) return true;
    pending.assign(16384, 0);
    pos = 0;
    auto r = c.Read(pending);
    pending.resize(r.n);
    return r.n > 0;
  };
  auto take = [&](size_t want) -> std::span<const uint8_t> {
    size_t n = std::min(want, pending.size() - pos);
    std::span<const uint8_t> v(pending.data() + pos, n);
    pos += n;
    return v;
  };
  // Chunked framing is looked at first and wins over a Content-Length.
  const std::string te = Lower(head.Get("transfer-encoding"));
  if (te.find("chunked") != std::string::npos) {
    for (;;) {
      std::string line;
      for (;;) {
        if (!fill()) return false;
        char ch = static_cast<char>(take(1)[0]);
        if (ch == '\n') break;
        // Bounds the size line, so an upstream that sends no newline cannot make it grow without
        // end.
        if (line.size() > 1024) return false;
        line += ch;
      }
      size_t size = 0;
      try {
        // Parsing stops at the first character that is not hex, which skips the CR and any chunk
        // extension: "1a;x=1" gives 26.
        size = std::stoul(line, nullptr, 16);
      } catch (...) {
        return false;
      }
      if (size == 0) return true;  // trailers are dropped
      size_t left = size + 2;      // the data and its CR LF
      while (left > 0) {
        if (!fill()) return false;
        auto v = take(left);
        // Writes the data but not the closing CR LF, even when a read splits them. For "hello",
        // left starts at 7; a read of 6 bytes writes min(6, 5) = 5 and leaves 1, and the LF is
        // then dropped with data at 0.
        const size_t data = left > 2 ? std::min(v.size(), left - 2) : 0;
        if (data && out.Write(v.first(data)).err) return false;
        left -= v.size();
      }
    }
  }
  const std::string cl = head.Get("content-length");
  if (!cl.empty()) {
    uint64_t left = std::strtoull(cl.c_str(), nullptr, 10);
    while (left > 0) {
      if (!fill()) return false;
      auto v = take(static_cast<size_t>(std::min<uint64_t>(left, SIZE_MAX)));
      if (out.Write(v).err) return false;
      left -= v.size();
    }
    return true;
  }
  // With neither framing, the body runs until the connection ends, which works because Proxy asks
  // the upstream to close.
  while (fill()) {
    auto v = take(pending.size() - pos);
    if (out.Write(v).err) return false;
  }
  return true;
}

// The path and query stay percent-encoded as configured, since they go into the request line
// unchanged. The host serves as the TLS server name and as the Host header when the request names
// none.
struct Upstream {
  constant::TunnelPtr tunnel;
  bool https = false;
  std::string host;  // without port
  std::string address;
  std::string base_path;
  std::string query;
};

void Proxy(const Upstream& u, http2::ServerStream& s) {
  const auto& req = s.Request();
  // The request's own path and query after the upstream's base path, the queries joined.
  std::string path = req.path, query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  // Trailing slashes are removed so the join gives a single one. With "/base?k=v" configured, a
  // request for "/auth?x=1" goes out as "/base/auth?k=v&x=1".
  std::string base = u.base_path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string target = base + (path.empty() || path[0] != '/' ? "/" : "") + path;
  std::string joined = u.query;
  if (!query.empty()) joined += (joined.empty() ? "" : "&") + query;
  if (!joined.empty()) target += "?" + joined;

  // The body is held in full because its length must be written in the head before it is sent.
  std::vector<uint8_t> body;
  {
    uint8_t buf[16384];
    for (;;) {
      auto r = s.RequestBody()->Read(buf);
      // The bytes are kept before the error is checked, since the final read may return data
      // together with the end of the stream.
      body.insert(body.end(), buf, buf + r.n);
      if (body.size() > kMaxProxyBody) {
        s.Respond(413, {});
        return;
      }
      if (r.err) break;
    }
  }
  auto conn = inner::HandleTcp(u.tunnel, u.address, "");
  if (!conn.ok()) {
    s.Respond(502, {});
    return;
  }
  net::ConnPtr c = *conn;
  if (u.https) {
    auto t = local::ClientHandshake(c, u.host, std::chrono::seconds(10));
    if (!t.ok()) {
      c->Close();
      s.Respond(502, {});
      return;
    }
    // From here on, reads and writes go through the TLS connection.
    c = *t;
  }
  std::string head = req.method + " " + target +
                     " HTTP/1.1\r\nHost: " + (req.authority.empty() ? u.host : req.authority) +
                     "\r\n";
  for (const auto& [name, value] : req.fields)
    if (!HopByHop(name)) head += name + ": " + value + "\r\n";
  // Methods that usually carry a body state a length of 0 when it is empty, so the upstream does
  // not have to guess.
  if (!body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (c->Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size())).err ||
      (!body.empty() && c->Write(body).err)) {
    c->Close();
    s.Respond(502, {});
    return;
  }
  httputils::ResponseReader reader(*c);
  // The minute covers the response head alone; the deadline is lifted before the body, so a long
  // download is not cut off.
  c->SetReadDeadline(After(std::chrono::seconds(60)));
  auto resp = reader.Read();
  if (!resp.ok()) {
    c->Close();
    s.Respond(502, {});
    return;
  }
  c->SetReadDeadline(kNoDeadline);
  http2::Fields fields;
  for (const auto& [name, value] : resp->headers) {
    std::string n = Lower(name);
    // Content-Length still fits the body passed on, but Transfer-Encoding would not, because
    // CopyBody removes the chunks.
    if (!HopByHop(n) || n == "content-length") fields.emplace_back(n, value);
  }
  s.Respond(resp->status, fields);
  // These responses have no body even if their headers state a length. The reader may already hold
  // bytes from after the head, so they are handed over first.
  if (req.method != "HEAD" && resp->status != 204 && resp->status != 304)
    CopyBody(*c, reader.TakeBuffered(), *resp, *s.ResponseBody());
  c->Close();
}

}  // namespace

std::optional<std::string> ResolveFile(const std::string& root, std::string_view request_path) {
  if (auto q = request_path.find('?'); q != std::string_view::npos)
    request_path = request_path.substr(0, q);
  // Decoding comes before splitting, so an encoded ".." or "/" is treated like a plain one. A NUL
  // is refused because the C calls below would end the path there.
  auto decoded = PercentDecode(request_path);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  std::string rel;
  size_t start = 0;
  const std::string& p = *decoded;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view seg(p.data() + start, end - start);
    if (seg == "..") return std::nullopt;
    // Empty and "." segments vanish: "//a/./b" becomes "/a/b", and "/" leaves rel empty, which
    // means the root itself.
    if (!seg.empty() && seg != ".") {
      rel += '/';
      rel += seg;
    }
    start = end + 1;
  }
  auto real_root = RealPath(root);
  if (!real_root) return std::nullopt;
  auto inside = [&](const std::string& path) -> std::optional<std::string> {
    auto real = RealPath(path);
    if (!real) return std::nullopt;
    // Links are already resolved, so this compares real locations. The added slash keeps a root of
    // "/srv/site" from admitting "/srv/site2/x".
    if (*real != *real_root && real->rfind(*real_root + "/", 0) != 0) return std::nullopt;
    return real;
  };
  auto real = inside(*real_root + rel);
  if (!real) return std::nullopt;
  struct stat st {};
  if (stat(real->c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    // The index goes through the same check, as it may itself be a link that leaves the root.
    real = inside(*real + "/index.html");
    if (!real || stat(real->c_str(), &st) != 0) return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return real;
}

// Text without a scheme also parses as a reference; its scheme is then empty and it ends at the
// last error. A missing folder is not noticed here, only per request, where it gives 404.
Result<http2::ServerHandler> NewMasquerade(const std::string& text, constant::TunnelPtr tunnel) {
  auto url = boost::urls::parse_uri_reference(text);
  if (!url.has_value()) return Errorf("parse masquerade URL: %s", url.error().message());
  std::string scheme = Lower(std::string(url->scheme()));
  if (scheme == "file") {
    const auto& paths = constant::Path();
    std::string root = paths.Resolve(std::string(url->path()));
    // The root is checked like every other path the configuration names: a folder outside
    // the home folder and SAFE_PATHS is refused.
    if (!paths.AllowUnsafePath() && !paths.IsSafePath(root)) return paths.ErrNotSafePath(root);
    return http2::ServerHandler([root](http2::ServerStream& s) { ServeFile(root, s); });
  }
  if (scheme == "http" || scheme == "https") {
    Upstream u;
    u.tunnel = std::move(tunnel);
    u.https = scheme == "https";
    u.host = std::string(url->host());
    // Without a port in the URL, the scheme's usual one is used.
    std::string port = url->has_port() ? std::string(url->port()) : (u.https ? "443" : "80");
    u.address = net::JoinHostPort(u.host, port);
    u.base_path = std::string(url->encoded_path());
    u.query = std::string(url->encoded_query());
    return http2::ServerHandler([u](http2::ServerStream& s) { Proxy(u, s); });
  }
  return Error::New("unknown masquerade URL scheme: " + scheme);
}

}  // namespace torvane::listener::hysteria2
