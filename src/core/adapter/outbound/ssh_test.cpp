// The SSH adapter against Debian's sshd: curl through the mixed port with keys in each form (as
// text and as a file under the home folder) and with passwords, the host-key pins, the shared
// connection and its replacement, the keep-alive, refusals, a server that never speaks, and a
// connection through danted as the dialer proxy.
#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/adapter/outbound/socks5.h"
#include "core/adapter/outbound/ssh.h"
#include "core/common/encoding/format.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/constant/path.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/mixed/mixed.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/danted.h"
#include "testing/echo.h"
#include "testing/proxy/adapter_tunnel.h"
#include "testing/proxy/echo_through.h"
#include "testing/proxy/target.h"
#include "testing/require.h"
#include "testing/server.h"
#include "testing/sshd.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::adapter::outbound::ssh_test {
namespace {

namespace t = torvane::testing;

constexpr const char* kUser = "tvsshuser";
constexpr const char* kPass = "Ssh-Adapt3r-pass";
constexpr const char* kDenied = "tvsshdenied";  // may open channels to 127.0.0.1:9 only
constexpr const char* kPhrase = "ed-key-phrase";

// The processes below pid (sshd's per-connection children).
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> out{pid};
  for (size_t i = 0; i < out.size(); ++i) {
    DIR* d = ::opendir("/proc");
    while (dirent* e = d ? ::readdir(d) : nullptr) {
      const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      // atoi gives 0 for names that are not numbers, such as "self" or "meminfo", which leaves the
      // process folders.
      if (p <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The command name stands in parentheses and may itself hold spaces or ")", so parsing
      // starts after the last one. For "812 (sshd) S 790 ..." the rest is "S 790 ...", giving
      // state S and parent 790.
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == out[i]) out.push_back(p);
    }
    if (d) ::closedir(d);
  }
  // The first entry is pid itself, which must survive when the caller signals the result.
  out.erase(out.begin());
  return out;
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa". An empty text gives 0 for the log lines sought here.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An HTTP server that answers every request with body and closes.
std::function<void(net::ConnPtr)> ServeBody(std::string body) {
  return [body](net::ConnPtr c) {
    // Reads up to the blank line that ends the request head, so the answer is not sent before the
    // request has come.
    t::ReadUntil(*c, "\r\n\r\n");
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
    c->Write(t::Bytes(answer));
    c->Close();
  };
}

class SshAdapter : public ::testing::Test {
 protected:
  // One sshd and its keys serve all tests of the suite, so its log also holds the logins of
  // earlier tests. Tests that read the log therefore compare with a count or length taken
  // beforehand.
  struct Shared {
    t::Peer peer{"sshd-adapter"};
    t::SshKeyPair ed, rsa_pem, ecdsa, pkcs8;
    std::unique_ptr<t::Sshd> sshd;
    bool up = false;
  };

  static void SetUpTestSuite() {
    // s_ stays null when sshd cannot run; SetUp tests for that before anything else uses it.
    if (!t::CanRunSshd()) return;
    s_ = new Shared;
    const t::TempDir& dir = s_->peer.Dir();
    // Only this key is encrypted with a passphrase, so the matching form in the test below is the
    // one that must supply it.
    s_->ed = t::MakeSshKey(dir, "id_ed25519", "ed25519", "", kPhrase);
    s_->rsa_pem = t::MakeSshKey(dir, "id_rsa_pem", "rsa", "PEM");
    s_->ecdsa = t::MakeSshKey(dir, "id_ecdsa", "ecdsa");
    s_->pkcs8 = t::MakeSshKey(dir, "id_rsa_pkcs8", "rsa", "PKCS8");
    // The keys must exist before this, because their public lines go into the server's setup. The
    // Match block limits kDenied to one destination while its login still works.
    s_->sshd = std::make_unique<t::Sshd>(
        s_->peer, std::vector<t::SshdAccount>{{kUser, kPass}, {kDenied, kPass}},
        std::vector<std::string>{s_->ed.public_line, s_->rsa_pem.public_line, s_->ecdsa.public_line,
                                 s_->pkcs8.public_line},
        std::string("Match User ") + kDenied + "\n  PermitOpen 127.0.0.1:9\n");
    s_->up = s_->peer.Start(s_->sshd->Command());
  }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }

  void SetUp() override {
    TORVANE_REQUIRE_PEER(t::CanRunSshd(), "sshd needs openssh-server and root");
    ASSERT_TRUE(s_ && s_->up) << (s_ ? s_->peer.Output("sshd.log") : "");
    // curl reaches the mixed port from loopback, which this range covers.
    adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
    // The home folder is global state, so the old one is kept for TearDown and each test gets an
    // empty temporary one.
    saved_home_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.Path());
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early; saved_home_ is then still empty and the home
    // folder was never changed.
    if (!saved_home_.empty()) constant::Path().SetHomeDir(saved_home_);
  }

  // The common base of the tests: it pins the server's real ed25519 key but sets neither password
  // nor private key, so each test adds the login it is about.
  static SshOption Option(const std::string& user = kUser) {
    SshOption o;
    o.Name = "ssh-node";
    o.Server = "127.0.0.1";
    o.Port = s_->peer.Port();
    o.UserName = user;
    o.HostKey = {s_->sshd->HostKey("ed25519")};
    return o;
  }
  static std::shared_ptr<Ssh> Make(const SshOption& o) {
    auto s = NewSsh(o);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    // EXPECT_TRUE does not leave the function, so a failed build is reported and comes back as
    // null for the caller to check.
    return s.ok() ? *s : nullptr;
  }
  static std::string Log() { return s_->sshd->Log(); }

  // curl through a mixed port whose connections all go through adapter; the body it got.
  static std::string CurlThrough(const std::shared_ptr<Ssh>& adapter, const std::string& body) {
    t::Server web(ServeBody(body));
    auto mixed = listener::mixed::New("127.0.0.1:0", std::make_shared<t::AdapterTunnel>(adapter));
    EXPECT_TRUE(mixed.ok());
    if (!mixed.ok()) return "";
    // 2>&1 puts curl's own error text into the result, so a failed transfer shows up as a body
    // that does not match. The socks5h scheme leaves name lookup to the proxy, and -m 20 ends a
    // stuck transfer after 20 seconds.
    auto r = t::Run("curl -sS -m 20 -x socks5h://" + (*mixed)->Address() + " http://" +
                    web.Address() + "/ 2>&1");
    (*mixed)->Close();
    return r.out;
  }

  static Shared* s_;
  t::TempDir home_{"ssh-home"};
  std::string saved_home_;
};
SshAdapter::Shared* SshAdapter::s_ = nullptr;

TEST_F(SshAdapter, CurlWithKeysInEachForm) {
  struct Form {
    const t::SshKeyPair* key;
    const char* passphrase;
  };
  const Form forms[] = {{&s_->ed, kPhrase}, {&s_->rsa_pem, ""}, {&s_->ecdsa, ""}, {&s_->pkcs8, ""}};
  const std::string body(100000, 'k');
  ::mkdir((home_ / "keys").c_str(), 0700);
  for (const auto& f : forms) {
    // Four keys in two forms make eight adapters, each with a connection of its own.
    for (bool as_path : {false, true}) {
      SCOPED_TRACE(f.key->path + (as_path ? " as a path" : " as text"));
      SshOption o = Option();
      o.PrivateKeyPassphrase = f.passphrase;
      if (as_path) {
        // Keeps what follows the last slash, so a path ending in "/id_ecdsa" gives "id_ecdsa".
        const std::string name = f.key->path.substr(f.key->path.rfind('/') + 1);
        home_.Write("keys/" + name, f.key->private_key);
        o.PrivateKey = "keys/" + name;  // relative to the home folder
      } else {
        o.PrivateKey = f.key->private_key;
      }
      auto s = Make(o);
      ASSERT_TRUE(s);
      const std::string got = CurlThrough(s, body);
      // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not two bodies
      // of 100000 bytes.
      EXPECT_TRUE(got == body) << got.size() << " bytes came";
      EXPECT_FALSE(s->Close());
    }
  }
  // A key file outside the home folder and SAFE_PATHS is refused before anything is read.
  SshOption o = Option();
  // The same key was accepted as text and from the home folder, so its location is the only thing
  // left to refuse.
  o.PrivateKey = s_->ecdsa.path;
  auto refused = NewSsh(o);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), constant::ErrNotSafePathKind));
  // rfind with position 0 can match only at the start, so this checks a prefix and allows more
  // text after the path.
  EXPECT_EQ(refused.error().Text().rfind(
                "path is not subpath of home directory or SAFE_PATHS: " + s_->ecdsa.path, 0),
            0u)
      << refused.error().Text();
}

TEST_F(SshAdapter, PasswordAloneAndAfterTheKey) {
  t::Server echo(t::ServeEcho);
  SshOption o = Option();
  o.Password = kPass;
  auto s = Make(o);
  ASSERT_TRUE(s);
  t::ExpectTcpEchoThrough(*s, echo.Address(), 50000, 3);
  s->Close();

  // A key the server does not know, then the password: both are tried, the key first.
  const size_t before = Log().size();
  auto stranger = t::MakeSshKey(home_, "stranger", "ed25519");
  o.PrivateKey = stranger.private_key;
  auto both = Make(o);
  ASSERT_TRUE(both);
  t::ExpectTcpEchoThrough(*both, echo.Address(), 1000, 5);
  both->Close();
  const std::string log = Log().substr(before);
  const size_t key_at = log.find("method publickey"), pass_at = log.find("method password");
  EXPECT_NE(key_at, std::string::npos) << log;
  EXPECT_NE(pass_at, std::string::npos) << log;
  EXPECT_LT(key_at, pass_at);
  EXPECT_NE(log.find("Accepted password for " + std::string(kUser)), std::string::npos);
  // The adapter draws major version 7 or 8 at random, so either one is right.
  EXPECT_TRUE(log.find("remote software version OpenSSH_7.") != std::string::npos ||
              log.find("remote software version OpenSSH_8.") != std::string::npos)
      << log;

  // With the key gone the wrong password is the only method left. The error must say that the
  // login failed without showing the password.
  o.PrivateKey.clear();
  o.Password = "not-the-password";
  auto wrong = Make(o);
  auto c = wrong->DialContext(Background(), t::Target(echo.Address()));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Text().find("unable to authenticate"), std::string::npos) << c.error().Text();
  EXPECT_EQ(c.error().Text().find("not-the-password"), std::string::npos);
}

TEST_F(SshAdapter, HostKeyPins) {
  t::Server echo(t::ServeEcho);
  SshOption o = Option();
  o.PrivateKey = s_->ecdsa.private_key;
  // The line ssh-keyscan prints, pasted as it is.
  const std::string scanned = t::RunOutput(
      "ssh-keyscan -t ed25519 -p " + std::to_string(s_->peer.Port()) + " 127.0.0.1 2>/dev/null");
  ASSERT_NE(scanned.find("ssh-ed25519 "), std::string::npos) << scanned;
  o.HostKey = {scanned.substr(0, scanned.find('\n'))};
  auto s = Make(o);
  ASSERT_TRUE(s);
  t::ExpectTcpEchoThrough(*s, echo.Address(), 1000, 1);
  s->Close();

  // Building the adapter without pins succeeds; the dial is what fails, and its error carries the
  // key the server sent, in a form that can be pinned.
  o.HostKey.clear();
  auto unpinned = Make(o)->DialContext(Background(), t::Target(echo.Address()));
  ASSERT_FALSE(unpinned.ok());
  EXPECT_EQ(unpinned.error().Text(),
            "host key mismatch, server send :ssh-ed25519 " + s_->sshd->HostKeyBase64("ed25519"));

  o.HostKey = {s_->sshd->HostKey("ed25519")};
  // Asking for an RSA signature makes the server present its RSA key, which is not the pinned one.
  // The key type in the error is "ssh-rsa" although the algorithm asked for is rsa-sha2-512.
  o.HostKeyAlgorithms = {"rsa-sha2-512"};
  auto rsa = Make(o)->DialContext(Background(), t::Target(echo.Address()));
  ASSERT_FALSE(rsa.ok());
  EXPECT_EQ(rsa.error().Text(),
            "host key mismatch, server send :ssh-rsa " + s_->sshd->HostKeyBase64("rsa"));

  // "-" is not in the standard base64 alphabet, so the line holds no key and NewSsh fails without
  // a dial.
  o.HostKey = {"ssh-ed25519 AAAA-not-base64"};
  auto bad = NewSsh(o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "parse host key :ssh: no public key found");
}

TEST_F(SshAdapter, OneSharedConnectionMadeAgainWhenItEnds) {
  t::Server echo(t::ServeEcho);
  SshOption o = Option();
  o.PrivateKey = s_->ecdsa.private_key;
  auto s = Make(o);
  // Earlier tests log in as the same user, so the checks below count from this number.
  const size_t logins = Count(Log(), "Accepted publickey for " + std::string(kUser));
  std::vector<std::future<void>> dials;
  for (int i = 0; i < 20; ++i)
    dials.push_back(std::async(std::launch::async, [&, i] {
      t::ExpectTcpEchoThrough(*s, echo.Address(), 20000 + i, static_cast<uint8_t>(i));
    }));
  for (auto& d : dials) d.get();
  // Twenty dials at once add a single login: the first holds the adapter's mutex through the
  // handshake and the others find its client.
  EXPECT_EQ(Count(Log(), "Accepted publickey for " + std::string(kUser)), logins + 1);
  auto first = s->Current();
  ASSERT_TRUE(first);

  // sshd's processes for this connection are killed: the next dial makes a new connection.
  for (pid_t p : Descendants(s_->peer.Pid())) ::kill(p, SIGKILL);
  ASSERT_TRUE(first->Done()->WaitFor(seconds(10)));
  // Done fires before the watch task has cleared the client, so this second wait is needed; a dial
  // in between could still be handed the ended connection.
  ASSERT_TRUE(t::Eventually([&] { return s->Current() == nullptr; }, seconds(10)));
  t::ExpectTcpEchoThrough(*s, echo.Address(), 1000, 9);
  // first still owns the old client, so a new one cannot have the same address and the comparison
  // is reliable.
  EXPECT_NE(s->Current(), first);
  EXPECT_EQ(Count(Log(), "Accepted publickey for " + std::string(kUser)), logins + 2);
  s->Close();
}

TEST_F(SshAdapter, KeepAliveEndsAConnectionTheServerStoppedOn) {
  t::Server echo(t::ServeEcho);
  SshOption o = Option();
  o.PrivateKey = s_->ecdsa.private_key;
  auto s = Make(o);
  // Must come before the first dial, because a connection uses the configuration that was current
  // when it was made.
  s->SetKeepAlive(milliseconds(300), seconds(2));
  t::ExpectTcpEchoThrough(*s, echo.Address(), 1000, 1);
  auto client = s->Current();
  ASSERT_TRUE(client);
  const auto stopped = Descendants(s_->peer.Pid());
  // A stopped process keeps its sockets open, so no end of stream arrives and only the missing
  // answers can reveal the failure.
  for (pid_t p : stopped) ::kill(p, SIGSTOP);
  const TimePoint start = Now();
  const bool ended = client->Done()->WaitFor(seconds(20));
  // Resumes the same processes before any assertion that could leave the test, as they would
  // otherwise stay frozen.
  for (pid_t p : stopped) ::kill(p, SIGCONT);
  ASSERT_TRUE(ended);
  EXPECT_LT(Now() - start, seconds(10));
  EXPECT_EQ(client->Err().Text(), "ssh: the server sent nothing for 2s");
  ASSERT_TRUE(t::Eventually([&] { return s->Current() == nullptr; }, seconds(10)));
  t::ExpectTcpEchoThrough(*s, echo.Address(), 1000, 2);
  s->Close();
  // The defaults: a keep-alive every 15 s, a silence of 45 s ends the connection.
  transport::ssh::ClientConfig defaults;
  EXPECT_EQ(defaults.keep_alive_interval, seconds(15));
  EXPECT_EQ(defaults.keep_alive_timeout, seconds(45));
}

TEST_F(SshAdapter, RefusedChannelAndSilentServer) {
  t::Server echo(t::ServeEcho);
  SshOption o = Option(kDenied);
  o.Password = kPass;
  auto s = Make(o);
  auto c = s->DialContext(Background(), t::Target(echo.Address()));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(),
            "ssh: channel open refused: administratively prohibited (open failed)");
  s->Close();

  // A server that accepts and says nothing: the dial ends at its context's deadline.
  t::Server mute([](net::ConnPtr conn) { t::ReadAll(*conn); });
  o.Port = mute.Port();
  auto quiet = Make(o);
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(500));
  const TimePoint start = Now();
  auto d = quiet->DialContext(ctx, t::Target(echo.Address()));
  cancel();
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(Is(d.error(), errors::DeadlineExceeded)) << d.error().Text();
  EXPECT_LT(Now() - start, seconds(5));
  // client_ is stored only after a complete handshake, so a dial that timed out leaves nothing
  // behind.
  EXPECT_EQ(quiet->Current(), nullptr);
}

TEST_F(SshAdapter, ThroughDantedAsDialerProxy) {
  TORVANE_REQUIRE_PEER(t::HaveProgram("danted"), "danted is not installed");
  t::Peer danted("danted-ssh");
  ASSERT_TRUE(danted.Start(t::Danted(danted))) << danted.Output("danted.log");
  Socks5Option so;
  so.Name = "danted";
  so.Server = "127.0.0.1";
  so.Port = danted.Port();
  auto socks = NewSocks5(so);
  ASSERT_TRUE(socks.ok());
  SshOption o = Option();
  o.PrivateKey = s_->ecdsa.private_key;
  // Must be set before Make, since the adapter's constructor builds its dialer from these options.
  o.Basic.DialerForAPI = proxydialer::New(*socks, false);
  auto s = Make(o);
  t::Server echo(t::ServeEcho);
  t::ExpectTcpEchoThrough(*s, echo.Address(), 300000, 7);
  EXPECT_EQ(CurlThrough(s, "via danted"), "via danted");
  // The SSH connection runs through danted: it ends with danted.
  auto client = s->Current();
  ASSERT_TRUE(client);
  danted.Stop();
  EXPECT_TRUE(client->Done()->WaitFor(seconds(10)));
  s->Close();
}

}  // namespace
}  // namespace torvane::adapter::outbound::ssh_test
