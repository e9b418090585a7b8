#pragma once
// Authentication stores: where the HTTP, SOCKS and mixed listeners find the users that may
// connect. A store hands out its current authenticator as one value; a listener that finds
// none lets every client in without credentials.
#include <memory>

#include "core/common/auth/auth.h"
#include "core/common/utils/current.h"

namespace torvane::listener::authstore {

class AuthStore {
 public:
  virtual ~AuthStore() = default;
  // The current authenticator; nullptr for none.
  virtual torvane::auth::AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(torvane::auth::AuthenticatorPtr authenticator) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

// A store of its own holding authenticator.
AuthStorePtr NewAuthStore(torvane::auth::AuthenticatorPtr authenticator);

// The running core's store of the configured users (see hub::Core); the executor replaces its
// authenticator with every applied configuration. A process without a core gets one store.
AuthStorePtr Default();
// Where a core installs its store.
utils::CurrentSlot<AuthStore>& DefaultSlot();
// The store that never has an authenticator (SetAuthenticator is ignored).
const AuthStorePtr& Nil();

}  // namespace torvane::listener::authstore
