// The SOCKS codecs against real peers on loopback: curl as a client of a small SOCKS server
// built on the server handshakes and Relay, and danted as the server of the SOCKS5 client
// handshake with user name and password.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/net/bufconn.h"
#include "core/common/net/readfull.h"
#include "core/common/net/relay.h"
#include "core/common/net/socket.h"
#include "core/component/auth/auth.h"
#include "core/transport/socks4/socks4.h"
#include "core/transport/socks5/socks5.h"

extern char** environ;

namespace torvane {
namespace {

using net::ConnPtr;

constexpr std::string_view kBody = "hello through socks";

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReadAll(net::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    net::IoResult r = c.Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) return out;
  }
}

bool HaveProgram(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a listener's accept loop on a thread and each connection on a thread of its own; Stop
// closes the listener and joins them all.
class Server {
 public:
  explicit Server(std::function<void(ConnPtr)> serve) : serve_(std::move(serve)) {
    auto ln = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(ln.ok()) << ln.error().Text();
    ln_ = *ln;
    loop_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c.ok()) return;
        std::lock_guard lk(mu_);
        conns_.emplace_back([this, c = *c] { serve_(c); });
      }
    });
  }
  ~Server() {
    ln_->Close();
    loop_.join();
    std::lock_guard lk(mu_);
    for (auto& t : conns_) t.join();
  }
  uint16_t Port() const { return ln_->Address().AddrPort().Port(); }

 private:
  std::function<void(ConnPtr)> serve_;
  net::ListenerPtr ln_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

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

struct CurlResult {
  int status = -1;
  std::string out;
};

CurlResult Curl(const std::string& args) {
  std::string cmd = "env -u ALL_PROXY -u all_proxy -u http_proxy -u HTTP_PROXY -u NO_PROXY -u no_proxy "
                    "curl -s --max-time 10 " + args;
  CurlResult res;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return res;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) res.out.append(buf, n);
  int st = pclose(p);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

class CurlThroughSocks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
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

// danted with the "username" method checks system accounts, so the test makes a throwaway one.
class DantedPeer : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "tvsockstest";
  static constexpr const char* kPass = "Pa55-word";

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create the system user danted checks";
    if (!HaveProgram("danted") || !HaveProgram("useradd") || !HaveProgram("chpasswd"))
      GTEST_SKIP() << "danted, useradd or chpasswd is not installed";
    std::system((std::string("userdel ") + kUser + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(std::system((std::string("useradd -M -s /usr/sbin/nologin ") + kUser).c_str()), 0);
    made_user_ = true;
    ASSERT_EQ(std::system((std::string("echo '") + kUser + ":" + kPass + "' | chpasswd").c_str()), 0);

    // A free port: bind port 0, note it, and let danted take it.
    auto probe = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(probe.ok());
    port_ = (*probe)->Address().AddrPort().Port();
    (*probe)->Close();

    dir_ = "/tmp/torvane-danted-" + std::to_string(getpid());
    std::system(("mkdir -p " + dir_).c_str());
    std::ofstream conf(dir_ + "/danted.conf");
    conf << "logoutput: " << dir_ << "/danted.log\n"
         << "internal: 127.0.0.1 port = " << port_ << "\n"
         << "external: 127.0.0.1\n"
         << "socksmethod: username\n"
         << "clientmethod: none\n"
         << "user.privileged: root\n"
         << "user.unprivileged: nobody\n"
         << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    conf.close();
    std::string conf_path = dir_ + "/danted.conf";
    std::string pid_path = dir_ + "/danted.pid";
    const char* argv[] = {"danted", "-f", conf_path.c_str(), "-p", pid_path.c_str(), "-N", "1", nullptr};
    ASSERT_EQ(posix_spawnp(&pid_, "danted", nullptr, nullptr, const_cast<char**>(argv), environ), 0);

    // Wait until it listens.
    for (int i = 0; i < 200; ++i) {
      auto c = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port_));
      if (c.ok()) {
        (*c)->Close();
        return;
      }
      std::this_thread::sleep_for(milliseconds(25));
    }
    FAIL() << "danted did not start listening";
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (made_user_) std::system((std::string("userdel ") + kUser + " >/dev/null 2>&1").c_str());
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  Result<ConnPtr> DialDanted() { return net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port_)); }

  pid_t pid_ = -1;
  bool made_user_ = false;
  uint16_t port_ = 0;
  std::string dir_;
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
