#pragma once
// nginx as a test peer: a private prefix in the peer's scratch folder, in the foreground and as
// one process, on the port the peer was given.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/peer.h"

namespace torvane::testing {

enum class NginxListen { TLS, H2C, HTTP1 };

// The listen line of a server on 127.0.0.1:port: with TLS (and HTTP/2 by ALPN) from the
// certificate and key given as PEM (written to the peer's folder), in the clear with HTTP/2 by
// prior knowledge, or plain HTTP/1.1.
std::string NginxListenLine(const Peer& peer, uint16_t port, NginxListen how,
                            const std::string& cert_pem, const std::string& key_pem);

// The command line of nginx whose configuration has one HTTP server made of `server` (its
// listen line, TLS settings and locations); its logs and temporary files stay in the folder.
std::vector<std::string> NginxCommand(const Peer& peer, std::string_view server,
                                      int worker_connections = 1024);

// nginx and its stream module are installed.
bool HaveNginxStream();
// The command line of nginx at layer 4 on 127.0.0.1:port: ssl_preread sends a TLS connection
// whose hello names `name` to 127.0.0.1:named_port and every other one to
// 127.0.0.1:other_port.
std::vector<std::string> NginxPrereadCommand(const Peer& peer, uint16_t port, std::string_view name,
                                             uint16_t named_port, uint16_t other_port);

}  // namespace torvane::testing
