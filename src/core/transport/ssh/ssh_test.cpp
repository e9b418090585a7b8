// The SSH client against Debian's sshd: every cipher, MAC, key exchange and host-key algorithm
// it offers, re-keying started by either side in the middle of a transfer, many channels at
// once, and the connection conformance suite on its channels; the key readers against
// ssh-keygen's files.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/common/net/conntest/conntest.h"
#include "core/common/net/socket.h"
#include "core/transport/ssh/client.h"
#include "testing/echo.h"
#include "testing/require.h"
#include "testing/server.h"
#include "testing/sshd.h"

namespace torvane::transport::ssh::ssh_test {
namespace {

using torvane::testing::Peer;
using torvane::testing::Sshd;

constexpr const char* kUser = "tvsshclient";

TEST(SshKeys, AuthorizedKeyLines) {
  torvane::testing::TempDir dir("ssh-keys");
  const auto ed = torvane::testing::MakeSshKey(dir, "ed", "ed25519");
  const auto ec = torvane::testing::MakeSshKey(dir, "ec", "ecdsa");
  ASSERT_FALSE(ed.public_line.empty());
  const std::string ed_b64 = ed.public_line.substr(12, ed.public_line.rfind(' ') - 12);
  struct Case {
    std::string line;
    std::string type;  // empty: refused
  };
  const Case cases[] = {
      {ed.public_line, "ssh-ed25519"},
      {ec.public_line, "ecdsa-sha2-nistp256"},
      {"ssh-ed25519 " + ed_b64, "ssh-ed25519"},
      {"  ssh-ed25519\t" + ed_b64 + "  a comment with blanks\r\n", "ssh-ed25519"},
      // ssh-keyscan's known_hosts form, and authorized-keys options (quoted blanks too).
      {"127.0.0.1 " + ed.public_line, "ssh-ed25519"},
      {"[127.0.0.1]:2222 ssh-ed25519 " + ed_b64, "ssh-ed25519"},
      {"no-pty,command=\"echo a b\" " + ed.public_line, "ssh-ed25519"},
      {"", ""},
      {"# a comment", ""},
      {"ssh-ed25519", ""},
      {"ssh-ed25519 not*base64", ""},
      {"ssh-rsa " + ed_b64, ""},  // the blob names another type
      {"ssh-ed25519 " + ed_b64.substr(0, 20), ""},
      {"command=\"unterminated " + ed.public_line, ""},
      {"ssh-dss AAAAB3NzaC1kc3M=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto k = ParseAuthorizedKey(c.line);
    if (c.type.empty()) {
      ASSERT_FALSE(k.ok());
      EXPECT_EQ(k.error().Text(), "ssh: no public key found");
    } else {
      ASSERT_TRUE(k.ok()) << k.error().Text();
      EXPECT_EQ(k->type, c.type);
    }
  }
  EXPECT_EQ(ParseAuthorizedKey(ed.public_line)->Base64(), ed_b64);
}

TEST(SshKeys, PrivateKeyForms) {
  torvane::testing::TempDir dir("ssh-keys");
  struct Case {
    const char* type;
    const char* format;
    const char* passphrase;
    const char* public_type;
  };
  const Case cases[] = {
      {"ed25519", "", "", "ssh-ed25519"},
      {"ed25519", "", "ed-pass", "ssh-ed25519"},
      {"rsa", "PEM", "", "ssh-rsa"},
      {"rsa", "PKCS8", "", "ssh-rsa"},
      {"rsa", "", "rsa-pass", "ssh-rsa"},
      {"ecdsa", "", "", "ecdsa-sha2-nistp256"},
      {"ecdsa", "PEM", "ec-pass", "ecdsa-sha2-nistp256"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.format + " " + c.passphrase);
    auto pair = torvane::testing::MakeSshKey(dir, "k" + std::to_string(n++), c.type, c.format,
                                             c.passphrase);
    auto key = PrivateKey::Parse(pair.private_key, c.passphrase);
    ASSERT_TRUE(key.ok()) << key.error().Text();
    EXPECT_EQ((*key)->Public().type, c.public_type);
    EXPECT_EQ(ParseAuthorizedKey(pair.public_line)->blob, (*key)->Public().blob);
    auto sig = (*key)->Sign((*key)->Algorithm({"rsa-sha2-512"}, true), Bytes{1, 2, 3});
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(VerifySignature((*key)->Public(), (*key)->Algorithm({"rsa-sha2-512"}, true), *sig,
                                Bytes{1, 2, 3}));
    (*key)->Wipe();
    EXPECT_FALSE((*key)->Sign("ssh-ed25519", Bytes{1}).ok());
    if (*c.passphrase) {
      auto none = PrivateKey::Parse(pair.private_key, "");
      ASSERT_FALSE(none.ok());
      EXPECT_EQ(none.error().Text(), "ssh: the private key is protected by a passphrase");
      auto wrong = PrivateKey::Parse(pair.private_key, "wrong");
      ASSERT_FALSE(wrong.ok());
      EXPECT_EQ(wrong.error().Text(), "ssh: cannot decrypt the private key: wrong passphrase");
      EXPECT_EQ(wrong.error().Text().find(c.passphrase), std::string::npos);
    }
  }
  auto junk =
      PrivateKey::Parse("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "");
  EXPECT_FALSE(junk.ok());
}

// One sshd with a test account that logs in with a key; each test connects its own client.
class SshServer {
 public:
  explicit SshServer(std::vector<std::string> options = {}, std::string extra = "")
      : key_(torvane::testing::MakeSshKey(peer_.Dir(), "user_key", "ed25519")),
        sshd_(peer_, {{kUser, "unused-Passw0rd"}}, {key_.public_line}, std::move(extra)) {
    up_ = peer_.Start(sshd_.Command(std::move(options)));
  }
  bool Up() const { return up_; }
  // sshd again with other command-line settings (its keys stay).
  bool Restart(std::vector<std::string> options) {
    return up_ = peer_.Start(sshd_.Command(std::move(options)));
  }
  std::string Log() const { return sshd_.Log() + peer_.Output(); }

  std::shared_ptr<ClientConfig> Config() const {
    auto c = std::make_shared<ClientConfig>();
    c->user = kUser;
    c->key = *PrivateKey::Parse(key_.private_key, "");
    for (const char* t : {"ed25519", "rsa", "ecdsa"})
      c->host_keys.push_back(*ParseAuthorizedKey(sshd_.HostKey(t)));
    return c;
  }
  Result<ClientPtr> Connect(std::shared_ptr<const ClientConfig> config) const {
    auto conn = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(peer_.Port()));
    if (!conn.ok()) return conn.error();
    auto c = Client::Connect(*conn, std::move(config));
    if (!c.ok()) (*conn)->Close();
    return c;
  }

 private:
  Peer peer_{"sshd-client"};
  torvane::testing::SshKeyPair key_;
  Sshd sshd_;
  bool up_ = false;
};

#define REQUIRE_SSHD()                                 \
  TORVANE_REQUIRE_PEER(torvane::testing::CanRunSshd(), \
                       "sshd needs openssh-server and root (its mount namespace)")

TEST(SshClient, EveryAlgorithmAgainstSshd) {
  REQUIRE_SSHD();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  struct Case {
    std::vector<std::string> server;  // sshd -o settings
    std::vector<std::string> host_key_algorithms;
  };
  const Case cases[] = {
      {{"Ciphers=aes128-gcm@openssh.com"}, {}},
      {{"Ciphers=aes256-gcm@openssh.com"}, {}},
      {{"Ciphers=chacha20-poly1305@openssh.com"}, {}},
      {{"Ciphers=aes128-ctr", "MACs=hmac-sha2-256-etm@openssh.com"}, {}},
      {{"Ciphers=aes192-ctr", "MACs=hmac-sha2-512-etm@openssh.com"}, {}},
      {{"Ciphers=aes256-ctr", "MACs=hmac-sha2-256"}, {}},
      {{"Ciphers=aes128-ctr", "MACs=hmac-sha2-512"}, {}},
      {{"KexAlgorithms=curve25519-sha256@libssh.org"}, {}},
      {{"KexAlgorithms=ecdh-sha2-nistp256"}, {}},
      {{"KexAlgorithms=ecdh-sha2-nistp384"}, {}},
      {{"KexAlgorithms=ecdh-sha2-nistp521"}, {}},
      {{}, {"rsa-sha2-512"}},
      {{}, {"rsa-sha2-256"}},
      {{}, {"ecdsa-sha2-nistp256"}},
  };
  SshServer server;
  for (const auto& c : cases) {
    std::string name;
    for (const auto& s : c.server) name += s + " ";
    for (const auto& s : c.host_key_algorithms) name += s;
    SCOPED_TRACE(name);
    ASSERT_TRUE(server.Restart(c.server)) << server.Log();
    auto config = server.Config();
    config->host_key_algorithms = c.host_key_algorithms;
    auto client = server.Connect(config);
    ASSERT_TRUE(client.ok()) << client.error().Text() << "\n" << server.Log();
    auto ch = (*client)->DialTCP(Background(), "127.0.0.1", echo.Port());
    ASSERT_TRUE(ch.ok()) << ch.error().Text();
    torvane::testing::ExpectEcho(**ch, 300000, 7);
    (*ch)->Close();
    (*client)->Close();
  }
}

TEST(SshClient, RekeyingEitherSideDuringTransfers) {
  REQUIRE_SSHD();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  // sshd asks for new keys every 256 KiB; our side every 512 KiB as well.
  SshServer server({"RekeyLimit=256K"});
  ASSERT_TRUE(server.Up()) << server.Log();
  auto config = server.Config();
  config->rekey_bytes = 512 * 1024;
  auto client = server.Connect(config);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  std::vector<std::thread> streams;
  for (int i = 0; i < 4; ++i) {
    streams.emplace_back([&, i] {
      auto ch = (*client)->DialTCP(Background(), "127.0.0.1", echo.Port());
      ASSERT_TRUE(ch.ok()) << ch.error().Text();
      torvane::testing::ExpectEcho(**ch, 4 << 20, static_cast<uint8_t>(3 + i));
      (*ch)->Close();
    });
  }
  for (auto& t : streams) t.join();
  EXPECT_FALSE((*client)->Err()) << (*client)->Err().Text();
  const std::string log = server.Log();
  EXPECT_NE(log.find("rekeying"), std::string::npos) << "sshd never re-keyed";
  (*client)->Close();
}

TEST(SshClient, HundredChannelsAtOnce) {
  REQUIRE_SSHD();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  SshServer server;
  ASSERT_TRUE(server.Up()) << server.Log();
  auto client = server.Connect(server.Config());
  ASSERT_TRUE(client.ok()) << client.error().Text();
  std::vector<std::future<void>> all;
  for (int i = 0; i < 100; ++i) {
    all.push_back(std::async(std::launch::async, [&, i] {
      auto ch = (*client)->DialTCP(Background(), "127.0.0.1", echo.Port());
      ASSERT_TRUE(ch.ok()) << ch.error().Text();
      torvane::testing::ExpectEcho(**ch, 64 * 1024 + i, static_cast<uint8_t>(i));
      (*ch)->Close();
    }));
  }
  for (auto& f : all) f.get();
  torvane::testing::ExpectEcho(**(*client)->DialTCP(Background(), "127.0.0.1", echo.Port()), 10, 1);
  (*client)->Close();
  EXPECT_TRUE((*client)->Done()->WaitFor(std::chrono::seconds(5)));
}

TEST(SshClient, HostKeyPinAndVersionLine) {
  REQUIRE_SSHD();
  SshServer server;
  ASSERT_TRUE(server.Up()) << server.Log();
  auto config = server.Config();
  config->version = "SSH-2.0-OpenSSH_7.4";
  config->host_keys.erase(config->host_keys.begin());  // the ed25519 key is not pinned
  config->host_key_algorithms = {"ssh-ed25519"};
  auto refused = server.Connect(config);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text().rfind("host key mismatch, server send :ssh-ed25519 ", 0), 0u)
      << refused.error().Text();
  EXPECT_NE(server.Log().find("remote software version OpenSSH_7.4"), std::string::npos);
  // With only the RSA and ECDSA keys pinned, the default offer asks for those first.
  config->host_key_algorithms.clear();
  auto c = server.Connect(config);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  (*c)->Close();
}

// The conformance suite on channels through one sshd: our channel, and the connection sshd
// made to a local listener on our behalf.
net::conntest::ConnPair ChannelPair() {
  struct Shared {
    SshServer server;
    ClientPtr client;
    net::ListenerPtr ln;
  };
  static Shared* shared = [] {
    auto* s = new Shared;
    if (!s->server.Up()) return s;
    auto c = s->server.Connect(s->server.Config());
    if (c.ok()) s->client = *c;
    s->ln = *net::Listen("tcp", "127.0.0.1:0");
    return s;
  }();
  if (!shared->client) return {};
  auto accepted = std::async(std::launch::async, [&] { return shared->ln->Accept(); });
  auto ch =
      shared->client->DialTCP(Background(), "127.0.0.1", shared->ln->Address().AddrPort().Port());
  if (!ch.ok()) {
    // Nothing will reach the listener through the channel: one dial of our own ends the accept,
    // so a failed channel fails its case instead of waiting for ever.
    ADD_FAILURE() << "channel: " << ch.error().Text();
    if (auto poke = net::Dial(Background(), "tcp", shared->ln->Address().String()); poke.ok())
      (*poke)->Close();
  }
  auto other = accepted.get();
  if (!ch.ok() || !other.ok()) return {};
  return {*ch, *other};
}

CONN_CONFORMANCE(SshChannel, {.make = ChannelPair,
                              .buffered_at_most = 32 << 20,
                              .unavailable = []() -> std::string {
                                // Under CI a missing sshd fails the cases instead.
                                return torvane::testing::CanRunSshd() || torvane::testing::UnderCI()
                                           ? ""
                                           : "sshd cannot run here";
                              }});

}  // namespace
}  // namespace torvane::transport::ssh::ssh_test
