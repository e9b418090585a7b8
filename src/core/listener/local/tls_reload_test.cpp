/*
 * Checks certificate reloading from the outside, with the openssl program as client. A pair is
 * written to a temporary home directory, BuildServerTLS loads and watches it, and a server thread
 * does handshakes while the test reads the subject it is shown. The files are then replaced, first
 * by a good pair and then by a bad key.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/common/net/socket.h"
#include "core/constant/path.h"
#include "core/listener/local/tls.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::listener::local::tls_reload_test {
namespace {

// A key pair given as files: a rewritten pair is served from the next handshake on, and a key
// that turns to garbage leaves the last good pair in service.
TEST(ServerTLS, KeyPairFilesReloadAndABadFileKeepsTheOldPair) {
  if (!testing::HaveProgram("openssl")) TORVANE_SKIP_WITHOUT_PEER() << "openssl missing";
  testing::TempDir home("tls-reload");
  const std::string saved = constant::Path().HomeDir();
  // The relative names below resolve against this process-wide setting, so it is put back at the
  // end for other tests.
  constant::Path().SetHomeDir(home.Path());
  const std::string h = home.Path();
  // The pair is generated under other names and renamed into place, so the watched names never
  // hold a half-written file.
  auto make = [&](const std::string& cn) {
    return testing::Run(
               "cd " + h +
               " && openssl req -x509 -newkey rsa:2048 -nodes -keyout new.key -out new.pem "
               "-days 1 -subj /CN=" +
               cn + " 2>/dev/null && mv new.key srv.key && mv new.pem srv.pem")
               .status == 0;
  };
  ASSERT_TRUE(make("first"));
  config::AuthServer s;
  s.Certificate = "srv.pem";
  s.PrivateKey = "srv.key";
  auto tls = BuildServerTLS(s);
  ASSERT_TRUE(tls.ok()) << tls.error().Text();

  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  net::ListenerPtr ln = *l;
  std::thread server([ln, t = *tls] {
    for (;;) {
      auto c = ln->Accept();
      if (!c.ok()) return;
      auto conn = t->Handshake(*c);
      if (conn.ok()) (*conn)->Close();
      (*c)->Close();
    }
  });
  const std::string port = std::to_string(ln->Address().AddrPort().Port());
  auto subject = [&] {
    return testing::RunOutput("openssl s_client -connect 127.0.0.1:" + port +
                              " </dev/null 2>/dev/null | openssl x509 -noout -subject 2>/dev/null");
  };
  EXPECT_NE(subject().find("first"), std::string::npos);
  ASSERT_TRUE(make("second"));
  // The change is noticed on the watcher's own time, so the subject is polled.
  EXPECT_TRUE(testing::Eventually([&] { return subject().find("second") != std::string::npos; }));
  home.Write("srv.key", "garbage\n");
  // Keeping the old pair gives no event to wait for, so a fixed pause lets the bad key be noticed
  // first.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_NE(subject().find("second"), std::string::npos);

  ln->Close();
  server.join();
  constant::Path().SetHomeDir(saved);
}

}  // namespace
}  // namespace torvane::listener::local::tls_reload_test
