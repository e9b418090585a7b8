/*
 * Supplies Encrypted Client Hello material to both ends of a TLS handshake. On the client side,
 * ClientHandle gets a list, either the stored bytes or the answer of a lookup, and moves it into
 * the TLS configuration. On the server side, LoadECHKey tries its text as PEM, then as a path, and
 * installs a callback that shares ownership of a KeySource. The callback takes a snapshot under
 * the mutex, so a reload through Replace shows in the next call while snapshots already handed out
 * stay intact.
 */
#include "core/component/ech/keys.h"

#include <fstream>
#include <sstream>

#include "core/common/encoding/format.h"
#include "core/component/resource/watcher.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace torvane::ech {

std::shared_ptr<const Config> Config::Fixed(Bytes list) {
  auto c = std::make_shared<Config>();
  c->fixed_ = std::move(list);
  return c;
}

std::shared_ptr<const Config> Config::FromLookup(Lookup lookup, std::string query_name) {
  auto c = std::make_shared<Config>();
  c->lookup_ = std::move(lookup);
  c->query_name_ = std::move(query_name);
  return c;
}

Result<Bytes> Config::GetEncryptedClientHelloConfigList(const ContextPtr& ctx,
                                                        std::string_view server_name) const {
  if (!lookup_) return fixed_;
  // The name is passed as a view of query_name_ or of the caller's string, so a lookup that needs
  // it after returning must copy it.
  return lookup_(ctx, query_name_.empty() ? server_name : std::string_view(query_name_));
}

Error Config::ClientHandle(const ContextPtr& ctx, tls::ClientConfig& config) const {
  auto list = GetEncryptedClientHelloConfigList(ctx, config.server_name);
  if (!list.ok()) return Errorf("resolve ECH config error: %w", list.error());
  config.ech_config_list = std::move(*list);
  return Error();
}

Result<Bytes> DecodeConfigOption(std::string_view text) {
  // Standard alphabet, padded to a multiple of four.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto fail = [](size_t at) {
    return Errorf("base64 decode ech config string failed: illegal base64 data at input byte %d",
                  int(at));
  };
  Bytes out;
  size_t i = 0;
  // Whole groups of four give up to three bytes. "QUI=" has the values 16, 20, 8 and one pad, so n
  // is 0x414200 and the bytes 0x41 and 0x42 are kept.
  for (; i + 4 <= text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once a '=' was seen only another '=' may follow: "QQ=A" fails at byte 3.
      if (pad > 0 || (v[k] = value(c)) < 0) return fail(i + static_cast<size_t>(k));
    }
    const uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  // One to three characters are left over here: "QUI" fails at byte 0, since no group was
  // consumed. Empty text passes and gives no bytes.
  if (i != text.size()) return fail(i);
  return out;
}

// Defined here so that the header needs no FileWatcher. The constructor and destructor of
// KeySource must stay in this file too, as unique_ptr needs the complete type to destroy it.
struct KeySource::Watcher {
  std::unique_ptr<component::resource::FileWatcher> file;
};

KeySource::KeySource(std::vector<ServerKey> keys)
    : keys_(std::make_shared<const std::vector<ServerKey>>(std::move(keys))) {}
KeySource::~KeySource() {
  if (watcher_ && watcher_->file) watcher_->file->Close();
}

std::shared_ptr<const std::vector<ServerKey>> KeySource::Keys() const {
  std::lock_guard lk(mu_);
  return keys_;
}

void KeySource::Replace(std::vector<ServerKey> keys) {
  // The new vector is built before the lock is taken, so the mutex covers only the pointer change.
  auto next = std::make_shared<const std::vector<ServerKey>>(std::move(keys));
  std::lock_guard lk(mu_);
  keys_ = std::move(next);
}

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error::New("open " + path + ": no such file or directory");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

void KeySource::Watch(const std::string& path) {
  // The watcher's task holds the source weakly: a source that is gone is not reloaded.
  auto w = std::make_unique<Watcher>();
  // Capturing a shared pointer instead would let the callback keep its own source alive, and the
  // destructor that closes the watcher might not run.
  std::weak_ptr<KeySource> weak = weak_from_this();
  w->file = std::make_unique<component::resource::FileWatcher>(path, [weak, path] {
    auto self = weak.lock();
    if (!self) return;
    auto text = ReadFile(path);
    if (!text.ok()) return;
    auto keys = ParseServerKeys(*text);
    if (!keys.ok()) {
      log::Warnln("[TLS] ECH keys reload from %s failed, the current keys stay: %s", path,
                  keys.error());
      return;
    }
    self->Replace(std::move(*keys));
    log::Infoln("[TLS] ECH keys reloaded from %s", path);
  });
  if (w->file->Start()) return;  // no watcher: the keys stay as loaded
  // Stored only after a successful start. A callback that already runs does not touch watcher_; it
  // changes the keys through Replace, under mu_.
  watcher_ = std::move(w);
}

Result<std::vector<ServerKey>> ParseServerKeys(std::string_view pem) {
  auto keys = ParseECHKeysPEM(pem);
  if (!keys.ok()) return keys.error();
  // Must come before the conversion, which reads the marked keys.
  for (auto& k : *keys) k.SendAsRetry = true;
  auto server = ServerKeysFrom(*keys);
  if (!server.ok()) return Errorf("parse ECH keys: %w", server.error());
  return server;
}

Error LoadECHKey(std::string_view text, tls::ServerConfig& config) {
  if (text.empty()) return Error();
  // PEM goes first, so text that parses as keys is not tried as a path. The error is kept because
  // the final message reports both attempts.
  auto inline_keys = ParseServerKeys(text);
  if (inline_keys.ok()) {
    auto source = std::make_shared<KeySource>(std::move(*inline_keys));
    config.ech_keys = [source] { return source->Keys(); };
    return Error();
  }
  const auto& paths = constant::Path();
  const std::string path = paths.Resolve(text);
  Result<std::vector<ServerKey>> from_file = Error::New("not read");
  // The check comes before the read, so a refused path is not opened.
  if (!paths.AllowUnsafePath() && !paths.IsSafePath(path)) {
    from_file = paths.ErrNotSafePath(path);
  } else {
    auto body = ReadFile(path);
    from_file = body.ok() ? ParseServerKeys(*body) : Result<std::vector<ServerKey>>(body.error());
  }
  if (!from_file.ok())
    return Errorf("parse ECH keys failed, maybe format error:%s, or path error: %s",
                  inline_keys.error().Text(), from_file.error().Text());
  auto source = std::make_shared<KeySource>(std::move(*from_file));
  // Needs the shared_ptr made above, since Watch calls weak_from_this.
  source->Watch(path);
  config.ech_keys = [source] { return source->Keys(); };
  return Error();
}

}  // namespace torvane::ech
