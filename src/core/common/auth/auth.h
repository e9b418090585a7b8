#pragma once
// The credential check that the SOCKS and HTTP listeners hand to their protocol codecs.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::auth {

struct AuthUser {
  std::string User;
  std::string Pass;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // True when the pair is accepted.
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
  // The known user names.
  virtual std::vector<std::string> Users() const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// An in-memory table of the configured users: a pair is accepted only when the user is known
// and the password matches byte for byte. nullptr for an empty list (no authentication).
// A user listed twice keeps the last password.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

// Accepts every pair and lists no users; the SOCKS5 server uses it when a client offers only
// user-name-and-password authentication and the listener has no users.
const AuthenticatorPtr& AlwaysValid();

}  // namespace torvane::auth
