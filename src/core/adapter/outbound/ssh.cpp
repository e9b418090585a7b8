/*
 * Turns the parsed options into an SSH client configuration and carries TCP dials over one SSH
 * connection. NewSsh settles keys, pins and version text up front, so errors in them surface
 * before a dial; DialContext then gets the client from Connect and opens a channel on it. c_mutex_
 * covers client_, config_ and closed_, and Connect holds it through dial and handshake, so
 * simultaneous first dials wait and share the result. A watch task clears client_ when its
 * connection ends, and closed_ stops Connect from making another.
 */
#include "core/adapter/outbound/ssh.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>

#include "core/adapter/outbound/conn.h"
#include "core/common/encoding/format.h"
#include "core/common/net/conn_helpers.h"
#include "core/common/runtime/task.h"
#include "core/constant/path.h"

namespace torvane::adapter::outbound {

namespace ssh = transport::ssh;

const structure::RecordInfo& SshOption::Fields() {
  using S = SshOption;
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
      EmbedBase<S, ServerOption>("ServerOption"),
      Field<&S::UserName>("UserName", R"(proxy:"username")"),
      Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
      Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
      Field<&S::PrivateKeyPassphrase>("PrivateKeyPassphrase",
                                      R"(proxy:"private-key-passphrase,omitempty")"),
      Field<&S::HostKey>("HostKey", R"(proxy:"host-key,omitempty")"),
      Field<&S::HostKeyAlgorithms>("HostKeyAlgorithms", R"(proxy:"host-key-algorithms,omitempty")"),
  };
  return info;
}

namespace {

// "SSH-2.0-OpenSSH_" and a version drawn once per adapter: 7.0 to 7.9 or 8.0 to 8.8.
std::string ClientVersion() {
  std::random_device rd;
  std::mt19937 gen(rd());
  const int major = std::uniform_int_distribution<int>(7, 8)(gen);
  const int minor = std::uniform_int_distribution<int>(0, major == 7 ? 9 : 8)(gen);
  return "SSH-2.0-OpenSSH_" + std::to_string(major) + "." + std::to_string(minor);
}

Result<std::string> ReadKeyFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errorf("open %s: %s", path, ErrnoError(errno).Text());
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return Errorf("read %s: %s", path, ErrnoError(errno).Text());
  return text;
}

}  // namespace

Ssh::Ssh(BaseOption base, SshOption option, std::shared_ptr<ssh::ClientConfig> config)
    : Base(std::move(base)), option_(std::move(option)), config_(std::move(config)) {
  // Read from option_, since the parameter has been moved from by now.
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option) {
  const std::string addr = option.Address();
  auto config = std::make_shared<ssh::ClientConfig>();
  config->user = option.UserName;
  config->host_key_algorithms = option.HostKeyAlgorithms;
  if (!option.PrivateKey.empty()) {
    std::string text = option.PrivateKey;
    // An inline key shows itself by its header, such as "BEGIN OPENSSH PRIVATE KEY"; a value such
    // as "keys/id_rsa" lacks these words and is resolved as a path.
    if (text.find("PRIVATE KEY") == std::string::npos) {
      const std::string path = constant::Path().Resolve(text);
      if (!constant::Path().IsSafePath(path)) return constant::Path().ErrNotSafePath(path);
      auto read = ReadKeyFile(path);
      if (!read.ok()) return read.error();
      text = std::move(*read);
    }
    auto key = ssh::PrivateKey::Parse(text, option.PrivateKeyPassphrase);
    std::fill(text.begin(), text.end(), '\0');
    if (!key.ok()) return key.error();
    config->key = *key;
  }
  config->password = option.Password;
  for (const auto& line : option.HostKey) {
    // One line that does not parse fails the whole adapter, while an empty list passes here and
    // makes the dial fail instead.
    auto key = ssh::ParseAuthorizedKey(line);
    if (!key.ok()) return Errorf("parse host key :%s", key.error().Text());
    config->host_keys.push_back(std::move(*key));
  }
  config->version = ClientVersion();
  BaseOption b = NewBaseOption(option.Basic, option.Name, addr, constant::AdapterType::Ssh, false);
  return std::make_shared<Ssh>(std::move(b), option, std::move(config));
}

void Ssh::SetKeepAlive(Duration interval, Duration timeout) {
  std::lock_guard lk(c_mutex_);
  // A running client may still hold the old object, so a changed copy replaces it and only later
  // connections get the new timing.
  auto copy = std::make_shared<ssh::ClientConfig>(*config_);
  copy->keep_alive_interval = interval;
  copy->keep_alive_timeout = timeout;
  config_ = std::move(copy);
}

ssh::ClientPtr Ssh::Current() {
  std::lock_guard lk(c_mutex_);
  return client_;
}

Result<ssh::ClientPtr> Ssh::Connect(const ContextPtr& ctx) {
  std::lock_guard lk(c_mutex_);
  if (client_) return client_;
  if (closed_) return Error::New("ssh: the adapter is closed");
  auto conn = dialer_->DialContext(ctx, "tcp", opt_.Addr);
  if (!conn.ok()) return conn.error();
  auto finish = net::SetupContextForConn(ctx, *conn);
  auto client = ssh::Client::Connect(*conn, config_);
  Error err = client.ok() ? Error() : client.error();
  // finish can set err even after a good handshake, so err is tested afterwards and a client that
  // did connect is closed too.
  finish(&err);
  if (err) {
    if (client.ok()) (*client)->Close();
    (*conn)->Close();
    return err;
  }
  client_ = *client;
  // Once this connection ends, the next dial makes a new one.
  std::weak_ptr<Base> weak = shared_from_this();
  // The task holds the adapter weakly, so waiting on a long connection does not keep the adapter
  // alive. If the connection ends at once, the task still blocks on c_mutex_ until Connect
  // returns.
  Error started = TryStartTask("ssh-watch", [weak, c = client_] {
    c->Done()->Wait();
    auto self = std::static_pointer_cast<Ssh>(weak.lock());
    if (!self) return;
    std::lock_guard lk(self->c_mutex_);
    if (self->client_ == c) self->client_.reset();
  });
  // Without a watcher nothing would clear client_ at its end and later dials would be handed the
  // dead client, so the connection is given up.
  if (started) {
    client_->Close();
    client_.reset();
    return started;
  }
  return client_;
}

Result<constant::ConnPtr> Ssh::DialContext(const ContextPtr& ctx,
                                           const constant::MetadataPtr& metadata) {
  auto client = Connect(ctx);
  if (!client.ok()) return client.error();
  // A host name is passed on unresolved, which leaves the lookup to the SSH server; the IP serves
  // only when there is no name.
  const std::string host = !metadata->Host.empty() ? metadata->Host : metadata->DstIP.String();
  return Tracked((*client)->DialTCP(ctx, host, metadata->DstPort));
}

Error Ssh::Close() {
  // Waits for a dial in progress, as Connect holds the same mutex. client_ stays set here, and the
  // watch task clears it.
  std::lock_guard lk(c_mutex_);
  closed_ = true;
  if (config_->key) config_->key->Wipe();
  if (client_) return client_->Close();
  return Error();
}

ProxyKind SshKind() { return DecodedKind<SshOption, &NewSsh>("ssh"); }

}  // namespace torvane::adapter::outbound
