#pragma once
// Gateway authentication: the aggregate-authentication exchange of "config-auth" documents posted
// over HTTPS on one TLS connection. It yields the session token for the tunnel request and leaves
// the connection and its buffered reader open for it.
#include <functional>
#include <memory>
#include <string>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "sslvpn/auth/reader.h"
#include "sslvpn/base/local_interface.h"
#include "sslvpn/proto/dtd.h"
#include "sslvpn/session/session.h"

namespace torvane::sslvpn::auth {

struct Profile {
  std::string Host;  // host name or address, with or without ":port"
  std::string Username;
  std::string Password;
  std::string Group;
  std::string SecretKey;  // appended to every authentication URL after "?" when not empty
  bool Initialized = false;
  std::string AppVersion;
  std::string HostWithPort;
  std::string Scheme = "https://";
  std::string AuthPath;
  std::string MacAddress;
  std::string TunnelGroup;
  std::string GroupAlias;
  std::string ConfigHash;
  std::string ComputerName;
  std::string DeviceType;
  std::string PlatformVersion;
  std::string UniqueId;
  // Certificate login: a client certificate (PEM) and its key, presented in the TLS handshake;
  // empty: password login. CAFile, when set, is trusted for the gateway beside the system roots.
  std::string CertFile;
  std::string KeyFile;  // empty: the key is in CertFile
  std::string CAFile;
  std::string KeyPassword;  // opens an encrypted key; cleared once the connect is over
};

// A profile with the machine's facts (host name, OS name and build, machine identifier) filled in.
Profile NewProfile();

// Host and ":443" when Host names no port.
std::string HostWithPort(const std::string& host);

// What the TLS layer is asked for. Kept apart from any TLS library so that the engine under the
// gateway connection can be swapped.
struct TlsParams {
  std::string ServerName;  // checked against the certificate, also sent as SNI
  bool InsecureSkipVerify = false;
  std::string CertFile;     // client certificate to present (empty: none)
  std::string KeyFile;      // its key (empty: in CertFile)
  std::string CAFile;       // trusted beside the system roots (empty: the system roots alone)
  std::string KeyPassword;  // the passphrase of an encrypted key (empty: none)
};
using TlsHandshake = std::function<Result<net::ConnPtr>(const ContextPtr&, const net::ConnPtr& raw,
                                                        const TlsParams&)>;
// The core's client TLS (system roots, host name check), with the client certificate and the
// extra CA of the parameters.
TlsHandshake CoreTlsHandshake();

// The gateway connection and what authentication keeps between its requests.
struct Gateway {
  Profile profile;
  net::ConnPtr conn;
  std::shared_ptr<BufferedReader> reader;
  std::string webvpn_cookie;  // from a "complete" reply without a session token
  // With a client certificate the gateway may complete the login in its "init" reply.
  bool init_complete = false;
  std::string init_token;
  TlsHandshake tls = CoreTlsHandshake();
  Duration connect_timeout = std::chrono::seconds(6);  // TCP connect and TLS handshake together
  Duration read_timeout = std::chrono::seconds(30);    // each reply

  // Closes and forgets the connection.
  void CloseConn();
};

enum class RequestKind { kInit = 0, kAuthReply = 1 };

// The request document of the kind, built from the profile with every value escaped.
std::string RequestDocument(RequestKind kind, const Profile& p);

// The headers every request of the client carries: User-Agent and Content-Type.
session::Headers CommonHeaders();

// Writes one request (method, path) with the headers and body on the gateway connection.
Error WriteRequest(Gateway& g, std::string_view method, std::string_view target,
                   const session::Headers& headers, std::string_view body);

// Posts the document of the kind to path and decodes a 200 reply into reply. Any other status
// closes the connection and fails with "auth error STATUS".
Error TplPost(Gateway& g, RequestKind kind, const std::string& path, proto::DTD& reply);

// Connects (IPv4, TLS) and posts the "init" document. With a client certificate an "init" reply
// of type "complete" ends the exchange (init_complete).
Error InitAuth(Gateway& g, const base::LocalInterface& local);
// Posts the "auth-reply" document (once more when the gateway asks again without an error) and
// stores the session token in sess.
Error PasswordAuth(Gateway& g, session::Session& sess);
// What follows InitAuth: the token of a login the "init" reply completed, else PasswordAuth.
Error CompleteAuth(Gateway& g, session::Session& sess);

}  // namespace torvane::sslvpn::auth
