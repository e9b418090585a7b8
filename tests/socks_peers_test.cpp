// The SOCKS codecs against real peers on loopback: curl as a client of a small SOCKS server
// built on the server handshakes and Relay, and danted as the server of the SOCKS5 client
// handshake with user name and password.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/common/auth/auth.h"
#include "core/common/net/bufconn.h"
#include "core/common/net/readfull.h"
#include "core/common/net/relay.h"
#include "core/common/net/socket.h"
#include "core/transport/socks4/socks4.h"
#include "core/transport/socks5/socks5.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/danted.h"
#include "testing/peer.h"
#include "testing/server.h"
#include "testing/skip.h"

namespace torvane {
namespace {

using net::ConnPtr;

constexpr std::string_view kBody = "hello through socks";

using testing::Bytes;
using testing::ReadAll;
using testing::Server;

// Answers every request with kBody.
void ServeHTTP(ConnPtr c) {
  std::string req;
  uint8_t buf[1024];
  while (req.find("\r\n\r\n") == std::string::npos) {
    net::IoResult r = c->Read(buf);
    req.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) +
                     "\r\nConnection: close\r\n\r\n" + std::string(kBody);
  c->Write(Bytes(resp));
  c->Close();
}

// A SOCKS4/4a/5 server: tells the version by the first byte, runs the handshake, dials the
// destination and relays.
std::function<void(ConnPtr)> SocksServer(const auth::Authenticator* users) {
  return [users](ConnPtr raw) {
    auto conn = net::NewBufferedConn(raw);
    auto first = conn->Peek(1);
    if (first.err) {
      conn->Close();
      return;
    }
    std::string dest;
    if (first.bytes[0] == 4) {
      auto r = transport::socks4::ServerHandshake(*conn, users);
      if (r.err) {
        conn->Close();
        return;
      }
      dest = r.addr;
    } else {
      auto r = transport::socks5::ServerHandshake(*conn, users);
      if (r.err || r.command != transport::socks5::kCmdConnect) {
        conn->Close();
        return;
      }
      dest = r.addr.String();
    }
    auto up = net::Dial(Background(), "tcp", dest);
    if (!up.ok()) {
      conn->Close();
      return;
    }
    net::Relay(conn, *up);
  };
}

using CurlResult = testing::CommandResult;

CurlResult Curl(const std::string& args) {
  return testing::Run(
      "env -u ALL_PROXY -u all_proxy -u http_proxy -u HTTP_PROXY -u NO_PROXY -u no_proxy "
      "curl -s --max-time 10 " +
      args);
}

class CurlThroughSocks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("curl")) TORVANE_SKIP_WITHOUT_PEER() << "curl is not installed";
  }
};

TEST_F(CurlThroughSocks, EveryVersionReachesTheHTTPServer) {
  Server http(ServeHTTP);
  Server socks(SocksServer(nullptr));
  const std::string proxy = "127.0.0.1:" + std::to_string(socks.Port());
  const std::string by_name = " http://localhost:" + std::to_string(http.Port()) + "/";
  const std::string by_ip = " http://127.0.0.1:" + std::to_string(http.Port()) + "/";
  struct Case {
    const char* name;
    std::string args;
  };
  const Case cases[] = {
      {"socks5 with remote name resolution", "--socks5-hostname " + proxy + by_name},
      {"socks5 with an address", "--socks5 " + proxy + by_ip},
      {"socks4", "--socks4 " + proxy + by_ip},
      {"socks4a", "--socks4a " + proxy + by_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlResult r = Curl(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBody);
  }
}

TEST_F(CurlThroughSocks, UserAndPassword) {
  auto users = auth::NewAuthenticator({{"user", "pass"}});
  Server http(ServeHTTP);
  Server socks(SocksServer(users.get()));
  const std::string target = " http://127.0.0.1:" + std::to_string(http.Port()) + "/";
  const std::string at = "@127.0.0.1:" + std::to_string(socks.Port());
  CurlResult ok = Curl("--socks5 user:pass" + at + target);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, kBody);
  CurlResult bad = Curl("--socks5 user:wrong" + at + target);
  EXPECT_NE(bad.status, 0);
  EXPECT_EQ(bad.out, "");
  // Without credentials curl offers no method the server can take: it is told 0xFF.
  CurlResult none = Curl("--socks5 127.0.0.1:" + std::to_string(socks.Port()) + target);
  EXPECT_EQ(none.status, 97) << none.out;  // CURLE_PROXY: "No authentication method was acceptable"
  EXPECT_EQ(none.out, "");
}

// danted's "username" method checks system accounts: the test account lives in a passwd and a
// shadow file of the peer's own, mounted over the system's inside a user and mount namespace
// that only danted sees, so nothing is added to the host and nothing is left behind.
class DantedPeer : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "tvsockstest";
  static constexpr const char* kPass = "Pa55-word";

  void SetUp() override {
    if (!testing::HaveProgram("danted")) TORVANE_SKIP_WITHOUT_PEER() << "danted is not installed";
    if (!testing::CanIsolate()) GTEST_SKIP() << "no user namespaces here (unshare -Urm fails)";
    ASSERT_TRUE(peer_.Start(testing::Danted(peer_, kUser, kPass)))
        << "danted did not start: " << peer_.Output("danted.log");
  }

  Result<ConnPtr> DialDanted() {
    return net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(peer_.Port()));
  }

  testing::Peer peer_{"danted-socks"};
};

TEST_F(DantedPeer, ClientHandshakeWithUserAndPassword) {
  Server http(ServeHTTP);
  auto c = DialDanted();
  ASSERT_TRUE(c.ok());
  (*c)->SetDeadline(After(seconds(10)));
  transport::socks5::User user{kUser, kPass};
  auto dest = transport::socks5::ParseAddr("127.0.0.1:" + std::to_string(http.Port()));
  auto bound = transport::socks5::ClientHandshake(**c, dest, transport::socks5::kCmdConnect, &user);
  ASSERT_TRUE(bound.ok()) << bound.error().Text();
  EXPECT_EQ(bound->Type(), transport::socks5::kAtypIPv4);
  ASSERT_FALSE((*c)->Write(Bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")).err);
  std::string resp = ReadAll(**c);
  EXPECT_NE(resp.find(kBody), std::string::npos) << resp;
  (*c)->Close();
}

TEST_F(DantedPeer, WrongPasswordIsRejected) {
  auto c = DialDanted();
  ASSERT_TRUE(c.ok());
  (*c)->SetDeadline(After(seconds(10)));
  transport::socks5::User user{kUser, "not-the-password"};
  auto bound = transport::socks5::ClientHandshake(**c, transport::socks5::ParseAddr("127.0.0.1:9"),
                                                  transport::socks5::kCmdConnect, &user);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().Text(), "rejected username/password");
  (*c)->Close();
}

}  // namespace
}  // namespace torvane
