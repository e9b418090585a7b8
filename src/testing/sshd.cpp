/*
 * Makes key pairs with ssh-keygen and prepares a peer to run a real sshd from files in its scratch
 * folder. The constructor writes the host keys, account files and sshd_config there and asks the
 * peer for the overlays. Command then builds the argument list for a given port, and the host key
 * and log readers go back to the same folder.
 */
#include "testing/sshd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "testing/command.h"

namespace torvane::testing {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

bool CanRunSshd() {
  return CanIsolateAsRoot() && ::access(kSshd, X_OK) == 0 && HaveProgram("ssh-keygen");
}

SshKeyPair MakeSshKey(const TempDir& dir, const std::string& name, const std::string& type,
                      const std::string& format, const std::string& passphrase) {
  SshKeyPair k;
  k.path = dir / name;
  std::string cmd = "ssh-keygen -q -t " + type + (type == "rsa" ? " -b 2048" : "") + " -N '" +
                    passphrase + "' -C " + name + " -f " + k.path;
  if (!format.empty()) cmd += " -m " + format;
  // Old files go first, since ssh-keygen asks before overwriting and would find no answer on
  // /dev/null.
  Run("rm -f " + k.path + " " + k.path + ".pub; " + cmd + " </dev/null >/dev/null 2>&1");
  k.private_key = Slurp(k.path);
  k.public_line = Trim(Slurp(k.path + ".pub"));
  return k;
}

Sshd::Sshd(Peer& peer, std::vector<SshdAccount> accounts,
           const std::vector<std::string>& authorized, std::string extra)
    : peer_(peer) {
  const TempDir& dir = peer.Dir();
  for (const char* type : {"ed25519", "rsa", "ecdsa"})
    MakeSshKey(dir, std::string("host_") + type, type);
  std::string keys;
  for (const auto& line : authorized) keys += line + "\n";
  dir.Write("authorized_keys", keys);
  // Starting from the system's own text keeps its existing accounts known once the copies are
  // mounted over it.
  std::string passwd = Slurp("/etc/passwd"), shadow = Slurp("/etc/shadow");
  for (const auto& a : accounts) {
    // The x sends the password lookup to the shadow line, and 0:0 gives the account root's ids.
    passwd += a.user + ":x:0:0::" + dir.Path() + ":/bin/sh\n";
    shadow += ShadowLine(a.user, a.password);
  }
  peer.Overlay(dir.Write("passwd", passwd), "/etc/passwd");
  peer.Overlay(dir.Write("shadow", shadow), "/etc/shadow");
  // A private /run with the privilege-separation folder sshd wants.
  ::mkdir((dir / "run").c_str(), 0755);
  ::mkdir((dir / "run/sshd").c_str(), 0755);
  peer.Overlay(dir / "run", "/run");
  peer.OverlayKeepingUsers();
  // sshd keeps the first value it reads for most keywords, so `extra` can add settings but seldom
  // replace one written before it.
  config_ = dir.Write(
      "sshd_config",
      "ListenAddress 127.0.0.1\n"
      "HostKey " + (dir / "host_ed25519") + "\nHostKey " + (dir / "host_rsa") +
          "\nHostKey " + (dir / "host_ecdsa") + "\nPidFile " + (dir / "sshd.pid") +
          "\nAuthorizedKeysFile " + (dir / "authorized_keys") +
          "\nStrictModes no\nPermitRootLogin yes\nPasswordAuthentication yes\n"
          "KbdInteractiveAuthentication no\nUsePAM no\nAllowTcpForwarding yes\nPermitTTY no\n"
          "UseDNS no\nLogLevel DEBUG\nMaxStartups 100\nMaxSessions 100\n" +
          extra + "\n");
}

Peer::Command Sshd::Command(std::vector<std::string> options) const {
  // The lambda holds `this`, so the Sshd and its peer must outlive it. With -D sshd stays in the
  // foreground instead of detaching from the process that was started; -o options win over the
  // config file.
  return [this, options](uint16_t port) {
    std::vector<std::string> argv{kSshd, "-D",           "-f", config_,
                                  "-p",  std::to_string(port), "-E", peer_.Dir() / "sshd.log"};
    for (const auto& o : options) argv.insert(argv.end(), {"-o", o});
    return argv;
  };
}

std::string Sshd::HostKey(std::string_view type) const {
  return Trim(peer_.Dir().Read("host_" + std::string(type) + ".pub"));
}

std::string Sshd::HostKeyBase64(std::string_view type) const {
  // A line "ssh-ed25519 AAAA host_ed25519" splits at the blanks, which leaves "AAAA" in b64.
  std::istringstream in(HostKey(type));
  std::string kind, b64;
  in >> kind >> b64;
  return b64;
}

std::string Sshd::Log() const { return peer_.Dir().Read("sshd.log"); }

}  // namespace torvane::testing
