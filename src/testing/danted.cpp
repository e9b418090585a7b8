#include "testing/danted.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace torvane::testing {

Peer::Command Danted(Peer& peer, const std::string& user, const std::string& password) {
  const TempDir& dir = peer.Dir();
  if (!user.empty()) {
    std::ifstream system_passwd("/etc/passwd");
    std::string passwd(std::istreambuf_iterator<char>(system_passwd), {});
    peer.Overlay(dir.Write("passwd", passwd + user + ":x:0:0::/nonexistent:/usr/sbin/nologin\n"),
                 "/etc/passwd");
    peer.Overlay(dir.Write("shadow", ShadowLine(user, password)), "/etc/shadow");
  }
  return [&dir, with_user = !user.empty()](uint16_t port) {
    std::string conf = "logoutput: " + (dir / "danted.log") +
                       "\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                       "\nexternal: 127.0.0.1\nsocksmethod: " + (with_user ? "username" : "none") +
                       "\nclientmethod: none\n";
    // As root on the host danted drops to nobody; in the namespace only root is mapped.
    if (geteuid() == 0 && !with_user) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
    conf +=
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        // Sessions are logged, so that a test can tell that traffic went through the relay.
        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate\n"
        "  log: connect disconnect }\n"
        "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
    return std::vector<std::string>{
        "danted", "-f", dir.Write("danted.conf", conf), "-p", dir / "danted.pid", "-N", "1"};
  };
}

}  // namespace torvane::testing
