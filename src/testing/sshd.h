#pragma once
// sshd, the SSH server the tests use as a real peer, on loopback with its own host keys and
// accounts, and the key pairs ssh-keygen makes.
#include <string>
#include <string_view>
#include <vector>

#include "testing/peer.h"

namespace torvane::testing {

// Whether sshd can run here as the tests run it (root, for its own mount namespace).
bool CanRunSshd();

// A key pair made by ssh-keygen in dir: type "ed25519", "rsa" or "ecdsa"; format "" (the
// OpenSSH form), "PEM" or "PKCS8"; an empty passphrase leaves the key unencrypted.
struct SshKeyPair {
  std::string path;         // the private key file
  std::string private_key;  // its text
  std::string public_line;  // "TYPE BASE64 COMMENT"
};
SshKeyPair MakeSshKey(const TempDir& dir, const std::string& name, const std::string& type,
                      const std::string& format = "", const std::string& passphrase = "");

struct SshdAccount {
  std::string user, password;
};

// Prepares `peer` to run sshd on 127.0.0.1 with host keys of its own (ed25519, RSA and ECDSA),
// the authorized keys given (one line each) for every account, TCP forwarding, password
// logins and LogLevel DEBUG into "sshd.log" of the peer's folder. The accounts exist only in
// sshd's own mount namespace (a passwd and a shadow file of the peer's mounted over the
// system's; they map to root there, as sshd runs), so the host's accounts are never touched.
// `extra` is appended to sshd_config; `options` go on the command line ("-o" pairs).
class Sshd {
 public:
  Sshd(Peer& peer, std::vector<SshdAccount> accounts, const std::vector<std::string>& authorized,
       std::string extra = "");
  Peer::Command Command(std::vector<std::string> options = {}) const;
  // The public host key line ("ssh-ed25519 AAAA... comment") of "ed25519", "rsa" or "ecdsa".
  std::string HostKey(std::string_view type) const;
  // The base64 of that key.
  std::string HostKeyBase64(std::string_view type) const;
  std::string Log() const;

 private:
  Peer& peer_;
  std::string config_;
};

}  // namespace torvane::testing
