/*
 * Checks the in-memory table against good and bad pairs, and that the accept-all authenticator
 * takes a pair and lists nobody.
 */
#include "core/common/auth/auth.h"

#include <gtest/gtest.h>

namespace torvane::auth::auth_test {
namespace {

TEST(Authenticator, InMemoryTable) {
  EXPECT_EQ(NewAuthenticator({}), nullptr);
  // The repeated name keeps its last password but its first place, so Users() gives two names for
  // three entries.
  auto a = NewAuthenticator({{"alice", "s3cret"}, {"bob", ""}, {"alice", "newer"}});
  ASSERT_NE(a, nullptr);
  const struct {
    std::string_view user, pass;
    bool ok;
  } cases[] = {
      {"alice", "newer", true},  {"alice", "s3cret", false},
      {"alice", "newe", false},  {"alice", "newerr", false},
      {"Alice", "newer", false}, {"bob", "", true},
      {"carol", "", false},      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(a->Verify(c.user, c.pass), c.ok) << c.user << ":" << c.pass;
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"alice", "bob"}));
}

TEST(Authenticator, AcceptAll) {
  EXPECT_TRUE(AlwaysValid()->Verify("anyone", "anything"));
  EXPECT_TRUE(AlwaysValid()->Users().empty());
}

}  // namespace
}  // namespace torvane::auth::auth_test
