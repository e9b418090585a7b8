/*
 * Logs in to a VPN gateway by exchanging XML documents over HTTP on a TLS connection. InitAuth
 * comes first: it connects, sends the init document and copies what the reply says about the login
 * form into the profile. CompleteAuth then puts a session token into the session, either the one a
 * client certificate already earned or the one PasswordAuth obtains. Both exchanges go through
 * TplPost, and the Gateway carries the connection, its reader, the profile and any cookie from one
 * step to the next.
 */
#include "sslvpn/auth/auth.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>

#include "core/common/encoding/format.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/conn.h"
#include "sslvpn/auth/cert.h"
#include "sslvpn/base/host.h"
#include "sslvpn/base/log.h"

namespace torvane::sslvpn::auth {

using proto::EscapeXML;

// Only the fields that describe this machine are filled here; InitAuth adds the version, the MAC
// address and the gateway's values.
Profile NewProfile() {
  Profile p;
  const auto& h = base::Host();
  p.ComputerName = h.ComputerName;
  p.DeviceType = h.DeviceType;
  p.PlatformVersion = h.PlatformVersion;
  p.UniqueId = h.UniqueId;
  return p;
}

// A colon anywhere counts as a port being present, so gw becomes gw:443 and gw:8443 stays as it
// is.
std::string HostWithPort(const std::string& host) {
  return host.find(':') == std::string::npos ? host + ":443" : host;
}

namespace {

// Cuts at the last colon, or takes what is between the brackets: [a:b]:443 gives a:b. Without a
// colon the whole text is the host.
std::string HostOnly(const std::string& host_with_port) {
  if (!host_with_port.empty() && host_with_port.front() == '[') {
    auto close = host_with_port.find(']');
    return host_with_port.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return host_with_port.substr(0, host_with_port.rfind(':'));
}

// HOST:PORT with the host name looked up as IPv4 (an address stays as it is).
Result<std::string> ResolveIPv4(const std::string& host_with_port) {
  std::string host = HostOnly(host_with_port);
  std::string port = host_with_port.substr(host_with_port.rfind(':') + 1);
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return host_with_port;
  // getaddrinfo blocks, so it is handed to RunBlocking. The lambda captures locals by reference
  // and its result is this function's result, so it must finish before RunBlocking returns.
  return runtime::RunBlocking([&]() -> Result<std::string> {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res)
      return Error::New(Format("lookup %s: %s", host, std::string(gai_strerror(rc))));
    char text[INET_ADDRSTRLEN];
    // The hints ask for IPv4 only, which makes the cast valid. The first result is used, and it is
    // copied to text before the list is freed.
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return std::string(text) + ":" + port;
  });
}

// The platform word of this build, first letter upper-case.
constexpr const char* kPlatform = "Linux_amd64";

}  // namespace

// The returned function reads the certificate files on every handshake, so a changed file is
// picked up by the next connection, and a file that cannot be loaded fails before any TLS traffic.
TlsHandshake CoreTlsHandshake() {
  return [](const ContextPtr& ctx, const net::ConnPtr& raw,
            const TlsParams& params) -> Result<net::ConnPtr> {
    auto config = std::make_shared<tls::ClientConfig>();
    config->server_name = params.ServerName;
    config->insecure_skip_verify = params.InsecureSkipVerify;
    if (!params.CAFile.empty()) {
      auto roots = LoadRootsWith(params.CAFile);
      if (!roots.ok()) return roots.error();
      config->roots = *roots;
    }
    if (!params.CertFile.empty()) {
      auto cc = LoadClientCertificate(params.CertFile, params.KeyFile, params.KeyPassword);
      if (!cc.ok()) return cc.error();
      config->certificate = std::move(*cc);
    }
    auto c = tls::Client(ctx, raw, std::move(config));
    if (!c.ok()) return c.error();
    return net::ConnPtr(*c);
  };
}

// Drops the reader with the connection, as it was built on that connection. Calling this again
// does nothing more, and a later WriteRequest returns NetClosing.
void Gateway::CloseConn() {
  if (conn) conn->Close();
  conn.reset();
  reader.reset();
}

session::Headers CommonHeaders() {
  const auto& s = base::Settings();
  return {{"User-Agent", s.AgentName + " " + kPlatform + " " + s.AgentVersion},
          {"Content-Type", "application/xml"}};
}

// Every profile value goes through EscapeXML, since a password with < or & would otherwise break
// the document.
std::string RequestDocument(RequestKind kind, const Profile& p) {
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  d += "<config-auth client=\"vpn\" type=\"";
  d += kind == RequestKind::kInit ? "init" : "auth-reply";
  d += "\" aggregate-auth-version=\"2\">\n";
  d += "    <version who=\"vpn\">" + EscapeXML(p.AppVersion) + "</version>\n";
  d += "    <device-id computer-name=\"" + EscapeXML(p.ComputerName) + "\" device-type=\"" +
       EscapeXML(p.DeviceType) + "\" platform-version=\"" + EscapeXML(p.PlatformVersion) +
       "\" unique-id=\"" + EscapeXML(p.UniqueId) + "\"></device-id>\n";
  // The opaque values return to the gateway what its first reply contained, so InitAuth must have
  // run before this kind is built.
  if (kind == RequestKind::kAuthReply) {
    d += "    <opaque is-for=\"sg\">\n";
    d += "        <tunnel-group>" + EscapeXML(p.TunnelGroup) + "</tunnel-group>\n";
    d += "        <group-alias>" + EscapeXML(p.GroupAlias) + "</group-alias>\n";
    d += "        <config-hash>" + EscapeXML(p.ConfigHash) + "</config-hash>\n";
    d += "    </opaque>\n";
    d += "    <mac-address-list>\n";
    d += "        <mac-address public-interface=\"true\">" + EscapeXML(p.MacAddress) +
         "</mac-address>\n";
    d += "    </mac-address-list>\n";
    d += "    <auth>\n";
    d += "        <username>" + EscapeXML(p.Username) + "</username>\n";
    d += "        <password>" + EscapeXML(p.Password) + "</password>\n";
    d += "    </auth>\n";
    d += "    <group-select>" + EscapeXML(p.Group) + "</group-select>\n";
  }
  d += "</config-auth>";
  return d;
}

// Builds the whole request in one buffer before writing, so a refused header means that nothing
// has been sent.
Error WriteRequest(Gateway& g, std::string_view method, std::string_view target,
                   const session::Headers& headers, std::string_view body) {
  if (!g.conn) return errors::NetClosing;
  std::string req;
  req.reserve(512 + body.size());
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  req.append("Host: ").append(g.profile.HostWithPort).append("\r\n");
  for (const auto& [k, v] : headers) {
    // A value from outside (a cookie, a local address) may not start a header of its own.
    if (v.find_first_of("\r\n") != std::string::npos)
      return Error::New(Format("invalid header value for %s", k));
    req.append(k).append(": ").append(v).append("\r\n");
  }
  // A POST without a body still states a length of 0, so the gateway knows that no body follows.
  if (!body.empty() || method == "POST")
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  req.append("\r\n").append(body);
  size_t done = 0;
  while (done < req.size()) {
    auto r =
        g.conn->Write({reinterpret_cast<const uint8_t*>(req.data()) + done, req.size() - done});
    // A write may take only part of the data; the loop continues from the first unsent byte.
    done += r.n;
    if (r.err) return r.err;
    // No progress and no error would otherwise loop forever.
    if (r.n == 0) return errors::ShortWrite;
  }
  return {};
}

// Sends one document and decodes the answer into reply, which is left untouched on failure. A
// failed write, a failed read or a status other than 200 closes the connection; a body that does
// not decode leaves it open.
Error TplPost(Gateway& g, RequestKind kind, const std::string& path, proto::DTD& reply) {
  std::string target = path.empty() ? "/" : path;
  if (!g.profile.SecretKey.empty()) target += "?" + g.profile.SecretKey;
  auto headers = CommonHeaders();
  headers.emplace_back("X-Transcend-Version", "1");
  headers.emplace_back("X-Aggregate-Auth", "1");
  if (Error e = WriteRequest(g, "POST", target, headers, RequestDocument(kind, g.profile))) {
    g.CloseConn();
    return e;
  }
  g.conn->SetReadDeadline(After(g.read_timeout));
  auto resp = ReadResponse(*g.reader, false);
  // Cleared on success too, because the connection is used again and an old deadline would fail a
  // later read.
  if (g.conn) g.conn->SetReadDeadline(kNoDeadline);
  if (!resp.ok()) {
    g.CloseConn();
    return resp.error();
  }
  if (resp->Status != 200) {
    g.CloseConn();
    return Error::New(Format("auth error %s", resp->StatusText));
  }
  auto doc = proto::DecodeDTD(resp->Body);
  if (!doc.ok()) return doc.error();
  reply = std::move(*doc);
  // A completed login may carry its token in a cookie instead of the document. It is kept in the
  // Gateway, where the login steps prefer it over a token from the document.
  if (reply.Type == "complete" && reply.SessionToken.empty()) {
    std::string cookie = WebvpnCookie(resp->Headers);
    if (!cookie.empty()) g.webvpn_cookie = cookie;
  }
  return {};
}

Error InitAuth(Gateway& g, const base::LocalInterface& local) {
  // Clears what an earlier attempt left, so that an old cookie or token cannot end up in the new
  // session.
  g.webvpn_cookie.clear();
  g.init_complete = false;
  g.init_token.clear();
  g.CloseConn();
  // One timeout covers both the dial and the TLS handshake. Each way out calls cancel, and the
  // request that follows relies on read_timeout for its answer.
  auto [ctx, cancel] = WithTimeout(Background(), g.connect_timeout);
  auto target = ResolveIPv4(g.profile.HostWithPort);
  if (!target.ok()) {
    cancel();
    return target.error();
  }
  auto raw = net::Dial(ctx, "tcp4", *target);
  if (!raw.ok()) {
    cancel();
    return raw.error();
  }
  // The server name is the configured host, not the looked-up address, because a certificate is
  // normally issued for the name.
  TlsParams params{HostOnly(g.profile.HostWithPort),
                   base::Settings().InsecureSkipVerify,
                   g.profile.CertFile,
                   g.profile.KeyFile,
                   g.profile.CAFile,
                   g.profile.KeyPassword};
  // On failure the raw connection has to be closed here: g.conn is not set yet, so CloseConn would
  // not reach it.
  auto tls = g.tls(ctx, *raw, params);
  cancel();
  if (!tls.ok()) {
    (*raw)->Close();
    return tls.error();
  }
  g.conn = *tls;
  g.reader = std::make_shared<BufferedReader>(g.conn);
  // Set before TplPost, which writes both into the init document.
  g.profile.AppVersion = base::Settings().AgentVersion;
  g.profile.MacAddress = local.Mac;

  proto::DTD reply;
  if (Error e = TplPost(g, RequestKind::kInit, "", reply)) {
    // In TLS 1.3 a gateway that refuses the client certificate does so after our side of the
    // handshake is done: the first reply never comes. Say what probably happened.
    const bool dropped =
        ErrnoOf(e) == ECONNRESET || Is(e, errors::EOF_) || Is(e, errors::UnexpectedEOF);
    if (!g.profile.CertFile.empty() && dropped)
      return Error::Wrap(
          Format(
              "the gateway closed the connection, it may have refused the client certificate: %s",
              e.Text()),
          e);
    return e;
  }
  // These values feed the auth-reply document and its target path; without a form action the reply
  // goes to the root.
  g.profile.AuthPath = reply.Auth.Form.Action.empty() ? "/" : reply.Auth.Form.Action;
  g.profile.TunnelGroup = reply.Opaque.TunnelGroup;
  g.profile.GroupAlias = reply.Opaque.GroupAlias;
  g.profile.ConfigHash = reply.Opaque.ConfigHash;
  if (!g.profile.CertFile.empty() && reply.Type == "complete") {
    // The certificate was enough: there is no form to answer.
    g.init_complete = true;
    g.init_token = reply.SessionToken;
    return {};
  }
  const auto& groups = reply.Auth.Form.Groups;
  // A gateway that lists no groups accepts whatever is configured. Otherwise the group must match
  // an entry exactly, and the error lists the choices separated by spaces.
  if (!groups.empty() && std::find(groups.begin(), groups.end(), g.profile.Group) == groups.end()) {
    std::string joined;
    for (const auto& x : groups) joined += (joined.empty() ? "" : " ") + x;
    return Error::New(Format("available user groups are: %s", joined));
  }
  return {};
}

Error PasswordAuth(Gateway& g, session::Session& sess) {
  proto::DTD reply;
  if (Error e = TplPost(g, RequestKind::kAuthReply, g.profile.AuthPath, reply)) return e;
  // A gateway that asks for the user name and then for the password answers the first reply
  // with another request and no error: the same reply once more completes the login.
  if (reply.Type == "auth-request" && reply.Auth.Error.Value.empty()) {
    reply = proto::DTD{};
    if (Error e = TplPost(g, RequestKind::kAuthReply, g.profile.AuthPath, reply)) return e;
  }
  // Still being asked to log in means that the login failed, and the gateway's own words become
  // the error.
  if (reply.Type == "auth-request") {
    std::string text = reply.Auth.Error.Value;
    if (text.empty()) return Error::New(reply.Auth.Message);
    // The gateway may send its text as a template: "Login failed for %s" gets Param1 in place of
    // the first %s, and text without one stays as it is.
    if (auto at = text.find("%s"); at != std::string::npos)
      text.replace(at, 2, reply.Auth.Error.Param1);
    return Error::New(text);
  }
  sess.SessionToken = reply.SessionToken;
  // A cookie seen in any reply since InitAuth wins over the token in the document.
  if (!g.webvpn_cookie.empty()) sess.SessionToken = g.webvpn_cookie;
  return {};
}

// Needs a successful InitAuth on the same Gateway, whose init_complete decides whether a password
// exchange takes place.
Error CompleteAuth(Gateway& g, session::Session& sess) {
  if (!g.init_complete) return PasswordAuth(g, sess);
  std::string token = g.webvpn_cookie.empty() ? g.init_token : g.webvpn_cookie;
  // The stored token is given out once; a second call without a cookie ends in the error below.
  g.init_token.clear();
  // Without a token the tunnel request could only be refused; say why here instead.
  if (token.empty()) return Error::New("the gateway completed the login without a session token");
  sess.SessionToken = std::move(token);
  return {};
}

}  // namespace torvane::sslvpn::auth
