#include "core/common/auth/auth.h"

#include <openssl/crypto.h>

#include <unordered_map>

namespace torvane::auth {

namespace {

class InMemoryAuthenticator final : public Authenticator {
 public:
  explicit InMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const AuthUser& u : users) {
      if (storage_.emplace(u.User, u.Pass).second) {
        names_.push_back(u.User);
      } else {
        storage_[u.User] = u.Pass;
      }
    }
  }

  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = storage_.find(std::string(user));
    if (it == storage_.end()) return false;
    const std::string& want = it->second;
    // Compare in constant time, so that timing does not reveal how much of a guess was right.
    return want.size() == pass.size() && CRYPTO_memcmp(want.data(), pass.data(), want.size()) == 0;
  }

  std::vector<std::string> Users() const override { return names_; }

 private:
  std::unordered_map<std::string, std::string> storage_;
  std::vector<std::string> names_;
};

class AcceptAll final : public Authenticator {
 public:
  bool Verify(std::string_view, std::string_view) const override { return true; }
  std::vector<std::string> Users() const override { return {}; }
};

}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<InMemoryAuthenticator>(users);
}

const AuthenticatorPtr& AlwaysValid() {
  // Leaked on purpose: tasks may still take it while static objects are destroyed at exit.
  static const auto* instance = new AuthenticatorPtr(std::make_shared<AcceptAll>());
  return *instance;
}

}  // namespace torvane::auth
