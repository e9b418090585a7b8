#pragma once
// A table of changes to a server's settings and what starting the server with each gives: the
// construction tests of the protocol servers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace torvane::listener::protocol {

template <class S>
struct SettingsCase {
  const char* what;
  std::function<void(S&)> change;
  std::string error;  // empty: starts; "?": fails with any error
};

// Starts a server from base with each change applied (start(settings) gives a Result of the
// server): a case without an error must start, and is closed again; one with an error must fail
// with that text.
template <class S, class Start>
void ExpectSettingsCases(const std::vector<SettingsCase<S>>& cases, const S& base, Start start) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    S s = base;
    c.change(s);
    auto l = start(s);
    if (c.error.empty()) {
      ASSERT_TRUE(l.ok()) << l.error().Text();
      (*l)->Close();
    } else {
      ASSERT_FALSE(l.ok());
      if (c.error != "?") EXPECT_EQ(l.error().Text(), c.error);
    }
  }
}

}  // namespace torvane::listener::protocol
