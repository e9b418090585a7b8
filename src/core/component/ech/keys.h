#pragma once
// ECH material of the core's TLS endpoints: the client's configuration list (fixed, or looked
// up at each handshake) and the server's keys (inline "ECH KEYS" PEM, or a file that is
// reloaded when it changes).
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/component/tls/handshake.h"
#include "core/component/tls/server.h"

namespace torvane::ech {

// The client side of one outbound with ECH on: where its ECHConfigList comes from.
class Config {
 public:
  using Lookup = std::function<Result<Bytes>(const ContextPtr& ctx, std::string_view name)>;
  // A list that never changes.
  static std::shared_ptr<const Config> Fixed(Bytes list);
  // A list looked up at each handshake for query_name, or for the handshake's server name when
  // query_name is empty.
  static std::shared_ptr<const Config> FromLookup(Lookup lookup, std::string query_name);

  Result<Bytes> GetEncryptedClientHelloConfigList(const ContextPtr& ctx,
                                                  std::string_view server_name) const;

  // Puts the list into a client configuration; a lookup failure is
  // "resolve ECH config error: %w".
  Error ClientHandle(const ContextPtr& ctx, tls::ClientConfig& config) const;

 private:
  Bytes fixed_;
  Lookup lookup_;
  std::string query_name_;
};
using ConfigPtr = std::shared_ptr<const Config>;

// Decodes the "config" option: standard Base64 with padding;
// "base64 decode ech config string failed: %v" on failure.
Result<Bytes> DecodeConfigOption(std::string_view text);

// The keys a server offers, swapped whole when a watched file changes.
class KeySource : public std::enable_shared_from_this<KeySource> {
 public:
  explicit KeySource(std::vector<ServerKey> keys);
  ~KeySource();
  std::shared_ptr<const std::vector<ServerKey>> Keys() const;
  void Replace(std::vector<ServerKey> keys);
  // Watches path (the source must be owned by a shared_ptr); a change that reads and parses
  // replaces the keys, anything else keeps them.
  void Watch(const std::string& path);

 private:
  struct Watcher;
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<ServerKey>> keys_;
  std::unique_ptr<Watcher> watcher_;
};

// The keys of "ECH KEYS" PEM text (retry configs on).
Result<std::vector<ServerKey>> ParseServerKeys(std::string_view pem);

// Installs the keys of text (inline "ECH KEYS" PEM, or a path under the allowed roots whose
// file is then watched) on a server configuration; an empty text does nothing. Failure:
// "parse ECH keys failed, maybe format error:%s, or path error: %s".
Error LoadECHKey(std::string_view text, tls::ServerConfig& config);

}  // namespace torvane::ech
