/*
 * Feeds literal XML to DecodeDTD and compares the decoded fields, or the error, with what is
 * expected. Refusals with a named error are matched by identity through Is, a wrong root by its
 * exact text, and other malformed input only by the fact that it fails. The remaining tests call
 * EscapeXML and the host facts of base directly. No state is shared between the tests.
 */
#include "sslvpn/proto/dtd.h"

#include <gtest/gtest.h>

#include "sslvpn/base/host.h"

namespace torvane::sslvpn::proto::dtd_test {
namespace {

TEST(DecodeDTD, ReadsTheInitReply) {
  auto d = DecodeDTD(R"(<?xml version="1.0" encoding="UTF-8"?>
<config-auth client="vpn" type="auth-request" aggregate-auth-version="2">
  <opaque is-for="sg"><tunnel-group>tg</tunnel-group><group-alias>ga</group-alias>
    <config-hash>123</config-hash></opaque>
  <auth id="main"><message>Please enter your username.</message>
    <error id="e" param1="bob">Login failed for %s</error>
    <form method="post" action="/auth"><input type="text" name="username" label="Username:"/>
      <select name="group_list" label="GROUP:"><option>one</option><option>two &amp; more</option></select>
    </form></auth>
</config-auth>)");
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->Type, "auth-request");
  EXPECT_EQ(d->AggregateAuthVersion, "2");
  EXPECT_EQ(d->Opaque.TunnelGroup, "tg");
  EXPECT_EQ(d->Opaque.ConfigHash, "123");
  EXPECT_EQ(d->Auth.Message, "Please enter your username.");
  EXPECT_EQ(d->Auth.Error.Param1, "bob");
  EXPECT_EQ(d->Auth.Error.Value, "Login failed for %s");
  EXPECT_EQ(d->Auth.Form.Action, "/auth");
  EXPECT_EQ(d->Auth.Form.Groups, (std::vector<std::string>{"one", "two & more"}));
}

TEST(DecodeDTD, RefusesHostileDocuments) {
  // Entity b stands for ten references to a, so expanding it would give 10 x 10 = 100 characters;
  // the expected error shows that the declaration itself is refused.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE config-auth [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><config-auth><session-token>&b;</session-token></"
      "config-auth>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE config-auth SYSTEM \"http://127.0.0.1:9/x.dtd\">"
      "<config-auth type=\"complete\"/>";
  // The 100000 elements are never closed, so the text is malformed as well as deep; the check asks
  // only for a failure, not for which one.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  deep = "<config-auth>" + deep;
  // The filler alone is exactly kMaxDocumentBytes long, so the tags around it push the document
  // over the cap.
  std::string big =
      "<config-auth><banner>" + std::string(kMaxDocumentBytes, 'x') + "</banner></config-auth>";

  EXPECT_TRUE(Is(DecodeDTD(laughs).error(), ErrDocumentType));
  EXPECT_TRUE(Is(DecodeDTD(external).error(), ErrDocumentType));
  EXPECT_FALSE(DecodeDTD(deep).ok());
  EXPECT_TRUE(Is(DecodeDTD(big).error(), ErrDocumentTooLarge));
  EXPECT_FALSE(DecodeDTD("").ok());
  EXPECT_FALSE(DecodeDTD("<config-auth><unclosed></config-auth>").ok());
  EXPECT_EQ(DecodeDTD("<html><body>login</body></html>").error().Text(),
            "expected element type <config-auth> but have <html>");
}

TEST(EscapeXML, EscapesTheSpecialCharacters) {
  EXPECT_EQ(EscapeXML("p&ss<w>\"'\t\n"), "p&amp;ss&lt;w&gt;&#34;&#39;&#x9;&#xA;");
  EXPECT_EQ(EscapeXML("plain"), "plain");
}

TEST(HostFacts, OsReleaseNamePrefersThePrettyName) {
  EXPECT_EQ(base::OsReleaseName(
                "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  // Without PRETTY_NAME the plain NAME is used, here unquoted; text with neither key gives an
  // empty name.
  EXPECT_EQ(base::OsReleaseName("NAME=Fedora\n"), "Fedora");
  EXPECT_EQ(base::OsReleaseName("garbage"), "");
  EXPECT_FALSE(base::Host().DeviceType.empty());
  EXPECT_FALSE(base::Host().PlatformVersion.empty());
}

}  // namespace
}  // namespace torvane::sslvpn::proto::dtd_test
