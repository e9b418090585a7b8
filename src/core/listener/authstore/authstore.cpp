/*
 * Keeps the authenticator that listeners ask for. One kind of store swaps its pointer atomically,
 * so a reader on another thread gets the old value or the new one whole, without a lock; the other
 * stays empty. The default slot is given a factory that makes a store with no authenticator.
 */
#include "core/listener/authstore/authstore.h"

#include <atomic>

namespace torvane::listener::authstore {

namespace {

class Store final : public AuthStore {
 public:
  explicit Store(torvane::auth::AuthenticatorPtr a) : a_(std::move(a)) {}
  torvane::auth::AuthenticatorPtr Authenticator() const override { return a_.load(); }
  void SetAuthenticator(torvane::auth::AuthenticatorPtr a) override { a_.store(std::move(a)); }

 private:
  std::atomic<torvane::auth::AuthenticatorPtr> a_;
};

class NilStore final : public AuthStore {
 public:
  torvane::auth::AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(torvane::auth::AuthenticatorPtr) override {}
};

}  // namespace

AuthStorePtr NewAuthStore(torvane::auth::AuthenticatorPtr authenticator) {
  return std::make_shared<Store>(std::move(authenticator));
}

utils::CurrentSlot<AuthStore>& DefaultSlot() {
  // Never destroyed: listeners still running at exit may ask for their users.
  static auto* slot = new utils::CurrentSlot<AuthStore>([] { return NewAuthStore(nullptr); });
  return *slot;
}

AuthStorePtr Default() { return DefaultSlot().Get(); }

const AuthStorePtr& Nil() {
  // Allocated on the first call and never destroyed, so the returned reference stays valid during
  // static destruction at exit.
  static const AuthStorePtr* store = new AuthStorePtr(std::make_shared<NilStore>());
  return *store;
}

}  // namespace torvane::listener::authstore
