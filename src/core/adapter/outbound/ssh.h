#pragma once
// The SSH adapter ("ssh"): TCP streams through an SSH server, each a forwarding channel
// ("direct-tcpip") of one SSH connection that the adapter shares, made on the first dial and
// made again on the next dial once it ended. No UDP. The server's host key must be pinned
// ("host-key", authorized-keys lines); the user logs in with a private key, a password, or
// both in that order.
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/common/runtime/sync.h"
#include "core/transport/ssh/client.h"

namespace torvane::adapter::outbound {

struct SshOption : ServerOption {
  BasicOption Basic;
  std::string Name;
  std::string UserName;
  std::string Password;
  // The key itself when the text holds "PRIVATE KEY", else the path of its file (relative to
  // the home folder; it must lie there or under SAFE_PATHS).
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;
  static const structure::RecordInfo& Fields();
};

class Ssh;
Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option);

class Ssh final : public Base {
 public:
  Ssh(BaseOption base, SshOption option, std::shared_ptr<transport::ssh::ClientConfig> config);

  Result<constant::ConnPtr> DialContext(const ContextPtr& ctx,
                                        const constant::MetadataPtr& metadata) override;
  // Closes the SSH connection, if any, and forgets the private key.
  Error Close() override;

  // The keep-alive timing of the connections made from now on (tests shorten it).
  void SetKeepAlive(Duration interval, Duration timeout);
  // The current SSH connection, if any (for tests and diagnostics).
  transport::ssh::ClientPtr Current();

 private:
  // The shared connection, made when there is none.
  Result<transport::ssh::ClientPtr> Connect(const ContextPtr& ctx);

  SshOption option_;
  std::shared_ptr<transport::ssh::ClientConfig> config_;
  Mutex c_mutex_;  // guards client_; held across the dial and the handshake of a new one
  transport::ssh::ClientPtr client_;
  bool closed_ = false;
};

// Builds the adapter: reads the private key (a file must lie under the home folder or
// SAFE_PATHS: ErrNotSafePath otherwise), parses the pinned host keys ("parse host key :%s")
// and draws the client version text it presents.
Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option);

// The "ssh" proxy kind.
ProxyKind SshKind();

}  // namespace torvane::adapter::outbound
