/*
 * Turns a server block or a pair of backend ports into an nginx argv, writing the configuration it
 * reads into the peer's folder on the way. NginxCommand and NginxPrereadCommand each supply one
 * http or stream block to Command, which adds the process settings and writes nginx.conf. The text
 * from NginxListenLine belongs inside the server block passed to NginxCommand. Nothing is started
 * here: a Peer runs the returned argv.
 */
#include "testing/nginx.h"

#include <unistd.h>

#include "core/common/encoding/format.h"

namespace torvane::testing {

namespace {
constexpr const char* kStreamModule = "/usr/lib/nginx/modules/ngx_stream_module.so";
}  // namespace

std::string NginxListenLine(const Peer& peer, uint16_t port, NginxListen how,
                            const std::string& cert_pem, const std::string& key_pem) {
  switch (how) {
    // The file names are fixed, so TLS listen lines made for one peer all name the same
    // certificate and key.
    case NginxListen::TLS:
      return Format(
          "listen 127.0.0.1:%d ssl http2;\n ssl_certificate %s;\n"
          " ssl_certificate_key %s;\n",
          port, peer.Dir().Write("cert.pem", cert_pem), peer.Dir().Write("key.pem", key_pem));
    case NginxListen::H2C: return Format("listen 127.0.0.1:%d http2;\n", port);
    case NginxListen::HTTP1: break;
  }
  return Format("listen 127.0.0.1:%d;\n", port);
}

namespace {

// nginx in the foreground as one process with its prefix, pid file and error log in the peer's
// folder: `before` ahead of the main block (a module to load), then `body`, the configuration's
// http or stream block.
std::vector<std::string> Command(const Peer& peer, std::string_view before, std::string_view body,
                                 int worker_connections) {
  const std::string p = peer.Dir().Path();
  // With daemon off nginx stays the process the Peer forked; if it detached, the Peer would see
  // its child exit. `before` comes first because nginx refuses load_module after the events block.
  const std::string conf = Format(
      "%sdaemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
      "error_log %s/error.log info;\nevents { worker_connections %d; }\n%s",
      std::string(before), p, p, worker_connections, std::string(body));
  const std::string file = peer.Dir().Write("nginx.conf", conf);
  // -e covers messages logged before the configuration's own error_log is read.
  return {"nginx", "-p", p, "-e", p + "/error.log", "-c", file};
}

}  // namespace

std::vector<std::string> NginxCommand(const Peer& peer, std::string_view server,
                                      int worker_connections) {
  const std::string p = peer.Dir().Path();
  return Command(
      peer, "",
      Format(
          "http {\n access_log off;\n client_body_temp_path %s/body;\n proxy_temp_path %s/proxy;\n"
          " fastcgi_temp_path %s/fastcgi;\n uwsgi_temp_path %s/uwsgi;\n scgi_temp_path %s/scgi;\n"
          " server {\n %s }\n}\n",
          p, p, p, p, p, std::string(server)),
      worker_connections);
}

// Checks the same path that load_module is given below.
bool HaveNginxStream() { return HaveProgram("nginx") && access(kStreamModule, R_OK) == 0; }

std::vector<std::string> NginxPrereadCommand(const Peer& peer, uint16_t port, std::string_view name,
                                             uint16_t named_port, uint16_t other_port) {
  // With name a.test and ports 5001 and 5002, the map sends a.test to 5001; a hello without a
  // server name yields an empty variable and takes the default, 5002.
  return Command(peer, Format("load_module %s;\n", kStreamModule),
                 Format("stream {\n map $ssl_preread_server_name $up {\n  %s 127.0.0.1:%d;\n"
                        "  default 127.0.0.1:%d;\n }\n server {\n  listen 127.0.0.1:%d;\n"
                        "  ssl_preread on;\n  proxy_pass $up;\n }\n}\n",
                        std::string(name), named_port, other_port, port),
                 1024);
}

}  // namespace torvane::testing
