/*
 * Runs the login exchange against a scripted gateway on a local connection and checks both what
 * the client makes of the replies and the text it posted. NewGateway builds the client side with a
 * handshake that hands back the raw connection, so requests arrive as plain HTTP that FakeGateway
 * can split and record. InitAuth has to come first in each exchange, since it connects and learns
 * the form path and tunnel group; PasswordAuth or CompleteAuth then goes on with the same Gateway.
 * The request list is shared between the serving side and the test, hence its mutex.
 */
#include "sslvpn/auth/auth.h"

#include <gtest/gtest.h>

#include <mutex>

#include "sslvpn/base/log.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/server.h"

namespace torvane::sslvpn::auth::auth_test {
namespace {

using testing::Bytes;

// A gateway without TLS (the TLS seam hands the raw connection on) that answers each request
// with the next scripted reply and keeps what it was sent.
class FakeGateway {
 public:
  explicit FakeGateway(std::vector<std::string> replies)
      : replies_(std::move(replies)), server_([this](net::ConnPtr c) { Serve(std::move(c)); }) {}

  std::string Host() const { return server_.Address(); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool ClosedByClient() const { return closed_.load(); }

 private:
  // Request i gets replies_[i]. A request beyond the end of the script is still recorded but not
  // answered, so an empty script makes a gateway that stays silent.
  void Serve(net::ConnPtr c) {
    // Holds bytes received past the current header, which are the start of the body; what the body
    // does not use is kept for the next request.
    std::string pending;
    for (size_t i = 0;; ++i) {
      std::string head = testing::ReadUntil(*c, "\r\n\r\n", pending, std::chrono::seconds(5));
      if (head.empty()) break;
      size_t len = 0;
      // The name, colon and space are 16 characters, so at + 16 is the first digit, and stoul
      // stops at the line end. A request without the header counts as having no body.
      if (auto at = head.find("Content-Length: "); at != std::string::npos)
        len = std::stoul(head.substr(at + 16));
      while (pending.size() < len) {
        uint8_t buf[4096];
        auto r = c->Read(buf);
        if (r.n == 0) break;
        pending.append(reinterpret_cast<char*>(buf), r.n);
      }
      {
        // Recorded before the reply is written: once the client has acted on a reply, Requests()
        // is sure to contain the request it answers.
        std::lock_guard lock(mu_);
        requests_.push_back(head + pending.substr(0, len));
      }
      pending.erase(0, len);
      if (i >= replies_.size()) break;
      c->Write(Bytes(replies_[i]));
    }
    // Waits with the connection still open after the last exchange; returning at once could end it
    // while the client is still using it.
    uint8_t b;
    if (c->Read({&b, 1}).n == 0) closed_ = true;
  }

  std::vector<std::string> replies_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<bool> closed_{false};
  // Declared last because members are built in this order: the handler uses the script, the mutex
  // and the request list, which must exist before the server can call it.
  testing::Server server_;
};

// The length is taken from the body, so a case can change the document freely. Lines in extra sit
// among the headers, and each must bring its own line ending.
std::string Reply(const std::string& body, const std::string& status = "200 OK",
                  const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Doc(const std::string& type, const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config-auth client=\"vpn\" type=\"" + type +
         "\" aggregate-auth-version=\"2\">" + inner + "</config-auth>";
}

// The client has to carry three things from this reply into its next post: the tunnel group, the
// config hash and the form's action as the request path.
const std::string kInitReply = Reply(Doc(
    "auth-request",
    "<opaque is-for=\"sg\"><tunnel-group>tg</tunnel-group><config-hash>42</config-hash></opaque>"
    "<auth id=\"main\"><message>Please enter your username.</message>"
    "<form method=\"post\" action=\"/auth\"><input type=\"text\" "
    "name=\"username\"/></form></auth>"));
// Asks again without an error element, which is the one situation in which PasswordAuth posts its
// document a second time.
const std::string kAskPassword = Reply(Doc("auth-request",
                                           "<auth id=\"passwd\"><message>Please enter your "
                                           "password.</message><form action=\"/auth\"/></auth>"));
// The token is only in a cookie here, not in the document. The webvpncontext cookie comes first
// and shares the prefix, so a lookup by prefix alone would yield "x" instead of TOKEN123.
const std::string kComplete =
    Reply(Doc("complete", "<auth id=\"success\"><banner>hi</banner></auth>"), "200 OK",
          "Set-Cookie: webvpncontext=x; Secure\r\nSet-Cookie: webvpn=TOKEN123; Secure\r\n");

Gateway NewGateway(const std::string& host, const std::string& user, const std::string& password,
                   const std::string& group = "") {
  base::Setup();
  Gateway g;
  g.profile = NewProfile();
  g.profile.Host = host;
  // Filled by hand, as NewProfile knows only the machine's facts. The fake's address already names
  // its port and so stays as it is.
  g.profile.HostWithPort = HostWithPort(host);
  g.profile.Username = user;
  g.profile.Password = password;
  g.profile.Group = group;
  g.tls = [](const ContextPtr&, const net::ConnPtr& raw, const TlsParams&) -> Result<net::ConnPtr> {
    return raw;
  };
  // Shorter than the default of 30 seconds, so a missing reply fails a test quickly.
  g.read_timeout = std::chrono::seconds(3);
  return g;
}

TEST(Auth, PasswordLoginInTwoStepsTakesTheWebvpnCookie) {
  FakeGateway gw({kInitReply, kAskPassword, kComplete});
  Gateway g = NewGateway(gw.Host(), "bob", "p&ss<word");
  ASSERT_FALSE(
      InitAuth(g, base::LocalInterface{"eth0", "10.0.0.2", "aa:bb:cc:dd:ee:ff", "10.0.0.1"}));
  EXPECT_EQ(g.profile.AuthPath, "/auth");
  EXPECT_EQ(g.profile.TunnelGroup, "tg");
  session::Session sess;
  ASSERT_FALSE(PasswordAuth(g, sess));
  EXPECT_EQ(sess.SessionToken, "TOKEN123");

  auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // rfind with position 0 can match only at the very start, so this checks how the request begins.
  EXPECT_EQ(reqs[0].rfind("POST / HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(reqs[0].find("User-Agent: AnyConnect Linux_amd64 4.10.07062\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("X-Aggregate-Auth: 1\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("type=\"init\""), std::string::npos);
  // The first post must not carry credentials: the auth element belongs to the reply document
  // alone.
  EXPECT_EQ(reqs[0].find("<auth>"), std::string::npos);
  EXPECT_EQ(reqs[1].rfind("POST /auth HTTP/1.1\r\n", 0), 0u);
  // The password "p&ss<word" holds two characters that would break the XML, so it must travel as
  // "p&amp;ss&lt;word".
  EXPECT_NE(reqs[1].find("        <password>p&amp;ss&lt;word</password>\n"), std::string::npos);
  EXPECT_NE(reqs[1].find("<config-hash>42</config-hash>"), std::string::npos);
  EXPECT_NE(reqs[1].find("<mac-address public-interface=\"true\">aa:bb:cc:dd:ee:ff</mac-address>"),
            std::string::npos);
  // The second post repeats the same document, so it has to match the first one from its
  // beginning.
  EXPECT_EQ(reqs[2], reqs[1].substr(0, reqs[2].size()));
  g.CloseConn();
}

// Each case scripts a refusal and expects its exact text. With no group chosen, the offered ones
// are listed; "%s" in a gateway error is filled from param1, giving "Login failed for bob"; a
// second request for the password ends the login with the gateway's own message. The two size
// cases send a declared length of 99999999 without any body, and a header of over 70000 bytes, so
// the limits have to act on the length and on the header as it comes in.
TEST(Auth, GatewayRefusalsAndGroups) {
  struct Case {
    std::vector<std::string> replies;
    std::string group;
    std::string want;
  } cases[] = {
      {{Reply(Doc("auth-request",
                  "<auth><form action=\"\"><select name=\"g\"><option>a</option>"
                  "<option>b</option></select></form></auth>"))},
       "",
       "available user groups are: a b"},
      {{kInitReply,
        Reply(Doc("auth-request",
                  "<auth><error id=\"e\" param1=\"bob\">Login failed for %s</error></auth>"))},
       "",
       "Login failed for bob"},
      {{kInitReply, kAskPassword, kAskPassword}, "", "Please enter your password."},
      {{kInitReply, Reply("", "401 Unauthorized")}, "", "auth error 401 Unauthorized"},
      {{Reply("<html>nope</html>")}, "", "expected element type <config-auth> but have <html>"},
      {{"HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n"}, "", "gateway reply body too large"},
      {{"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"},
       "",
       "gateway reply header too large"},
      {{"HTTP/1.1 abc\r\n\r\n"}, "", "malformed HTTP response: bad status"},
  };
  for (const auto& c : cases) {
    FakeGateway gw(c.replies);
    Gateway g = NewGateway(gw.Host(), "bob", "secret", c.group);
    Error e = InitAuth(g, {});
    session::Session sess;
    // Some cases fail in InitAuth and others only here, so the second step runs only after a good
    // first one; either way no token may be stored.
    if (!e) e = PasswordAuth(g, sess);
    EXPECT_EQ(e.Text(), c.want);
    EXPECT_TRUE(sess.SessionToken.empty());
    g.CloseConn();
  }
}

// The number of posts tells the paths apart: one means the init reply settled the login, two or
// three mean that auth-reply documents followed. The same complete reply without a token is an
// error with a certificate, but without one the client simply goes on to the password step.
TEST(Auth, CertificateLoginEndsAtACompleteInitReply) {
  const std::string complete_no_token =
      Reply(Doc("complete", "<auth id=\"success\"><title>SSL VPN Service</title></auth>"));
  const std::string complete_with_token =
      Reply(Doc("complete", "<session-token>ST9</session-token><auth id=\"success\"/>"));
  struct Case {
    std::string name;
    bool certificate;
    std::vector<std::string> replies;
    size_t posts;  // requests the gateway saw
    std::string token, error;
  } cases[] = {
      {"cookie of the init reply", true, {kComplete}, 1, "TOKEN123", ""},
      {"token of the init reply", true, {complete_with_token}, 1, "ST9", ""},
      {"no token at all",
       true,
       {complete_no_token},
       1,
       "",
       "the gateway completed the login without a session token"},
      // A gateway that wants a password beside the certificate gets the usual exchange.
      {"password asked as well", true, {kInitReply, kAskPassword, kComplete}, 3, "TOKEN123", ""},
      // Without a certificate the exchange goes on as it always does.
      {"password login", false, {complete_no_token, kComplete}, 2, "TOKEN123", ""},
  };
  for (const auto& c : cases) {
    FakeGateway gw(c.replies);
    Gateway g = NewGateway(gw.Host(), "", "");
    // Only has to be non-empty to select certificate login; the replaced handshake never opens the
    // path.
    if (c.certificate) g.profile.CertFile = "/the/seam/ignores/it.pem";
    TlsParams seen;
    g.tls = [&seen](const ContextPtr&, const net::ConnPtr& raw,
                    const TlsParams& p) -> Result<net::ConnPtr> {
      // Keeps the parameters for the check below that the profile's certificate path reaches the
      // TLS layer unchanged.
      seen = p;
      return raw;
    };
    session::Session sess;
    Error e = InitAuth(g, {});
    if (!e) e = CompleteAuth(g, sess);
    EXPECT_EQ(e.Text(), c.error) << c.name;
    EXPECT_EQ(sess.SessionToken, c.token) << c.name;
    EXPECT_EQ(seen.CertFile, g.profile.CertFile) << c.name;
    g.CloseConn();
    EXPECT_EQ(gw.Requests().size(), c.posts) << c.name;
  }
}

// The 300 ms limit replaces the helper's 3 seconds. The error must report itself as a timeout, and
// the connection must already be dropped, so no CloseConn follows.
TEST(Auth, SilentGatewayHitsTheReadDeadline) {
  FakeGateway gw({});  // reads the request, never answers
  Gateway g = NewGateway(gw.Host(), "bob", "secret");
  g.read_timeout = std::chrono::milliseconds(300);
  Error e = InitAuth(g, {});
  EXPECT_TRUE(e.Timeout()) << e.Text();
  EXPECT_EQ(g.conn, nullptr);
}

// A form without an action leaves the path at "/". The secret key shows up in the request target
// "/?k=1" but not in AuthPath, so it is added per request and not stored with the path.
TEST(Auth, HostWithPortAndSecretKey) {
  EXPECT_EQ(HostWithPort("vpn.example"), "vpn.example:443");
  EXPECT_EQ(HostWithPort("vpn.example:8443"), "vpn.example:8443");
  FakeGateway gw({Reply(Doc("auth-request", "<auth><form/></auth>"))});
  Gateway g = NewGateway(gw.Host(), "bob", "secret");
  g.profile.SecretKey = "k=1";
  ASSERT_FALSE(InitAuth(g, {}));
  EXPECT_EQ(g.profile.AuthPath, "/");
  EXPECT_EQ(gw.Requests().at(0).rfind("POST /?k=1 HTTP/1.1\r\n", 0), 0u);
  g.CloseConn();
}

}  // namespace
}  // namespace torvane::sslvpn::auth::auth_test
