#include "testing/nginx.h"

#include "core/common/encoding/format.h"

namespace torvane::testing {

std::string NginxListenLine(const Peer& peer, uint16_t port, NginxListen how,
                            const std::string& cert_pem, const std::string& key_pem) {
  switch (how) {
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

std::vector<std::string> NginxCommand(const Peer& peer, std::string_view server,
                                      int worker_connections) {
  const std::string p = peer.Dir().Path();
  const std::string conf = Format(
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
      "error_log %s/error.log info;\nevents { worker_connections %d; }\n"
      "http {\n access_log off;\n client_body_temp_path %s/body;\n proxy_temp_path %s/proxy;\n"
      " fastcgi_temp_path %s/fastcgi;\n uwsgi_temp_path %s/uwsgi;\n scgi_temp_path %s/scgi;\n"
      " server {\n %s }\n}\n",
      p, p, worker_connections, p, p, p, p, p, std::string(server));
  const std::string file = peer.Dir().Write("nginx.conf", conf);
  return {"nginx", "-p", p, "-e", p + "/error.log", "-c", file};
}

}  // namespace torvane::testing
