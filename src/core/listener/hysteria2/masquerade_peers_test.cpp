// The masquerade before real HTTP/3 clients: headless chromium, forced onto QUIC for the
// server's origin, loads the file page and the proxied site over HTTP/3; quic-go's http3 client
// (the Debian package, built offline) gets the file page, 404 from a server without masquerade
// and 502 when the proxied upstream is https with a certificate that does not verify.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <fstream>

#include "core/component/tls/testpki_test.h"
#include "core/constant/path.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/hysteria2/hysteria2.h"
#include "core/listener/inner/inner.h"
#include "testing/command.h"
#include "testing/go_peer.h"
#include "testing/peer.h"
#include "testing/require.h"
#include "testing/temp_dir.h"

namespace torvane::listener::hysteria2 {
namespace {

constexpr const char* kClientSource =
    R"go(// GET over HTTP/3 with quic-go's http3 client; prints the status and the body.
package main

import (
	"crypto/tls"
	"fmt"
	"io"
	"net/http"
	"os"
	"time"

	"github.com/lucas-clemente/quic-go/http3"
)

func main() {
	rt := &http3.RoundTripper{TLSClientConfig: &tls.Config{InsecureSkipVerify: true}}
	defer rt.Close()
	client := &http.Client{Transport: rt, Timeout: 60 * time.Second}
	res, err := client.Get(os.Args[1])
	if err != nil {
		fmt.Println("ERR", err)
		os.Exit(1)
	}
	b, _ := io.ReadAll(res.Body)
	res.Body.Close()
	fmt.Printf("%d %s", res.StatusCode, b)
}
)go";

const std::string& GoClient() {
  static auto* dir = new torvane::testing::TempDir("quic-go-h3-get");
  static const std::string bin = torvane::testing::BuildGoPeer(*dir, "h3get", kClientSource);
  return bin;
}

const tls::testpki::Issued& Leaf() { return tls::testpki::SharedLeaf(); }

// The base64 SHA-256 of the leaf's public key, as chromium's
// --ignore-certificate-errors-spki-list takes it.
std::string SpkiHash(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!x) return "";
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  uint8_t md[32];
  unsigned len = 0;
  EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  X509_free(x);
  unsigned char out[64] = {};
  EVP_EncodeBlock(out, md, 32);
  return reinterpret_cast<char*>(out);
}

config::Hysteria2Server Settings(std::string masquerade) {
  config::Hysteria2Server s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"alice", "alice-pass"}};
  s.Certificate = Leaf().cert;
  s.PrivateKey = Leaf().key;
  s.Masquerade = std::move(masquerade);
  return s;
}

std::string Origin(const ListenerPtr& l) {
  return "127.0.0.1:" + std::to_string(l->AddrList().front().AddrPort().Port());
}

std::string GoGet(const std::string& url) {
  return torvane::testing::Run(GoClient() + " " + url + " 2>&1").out;
}

// headless chromium forced onto QUIC for the origin: the page's DOM once it holds want, or the
// last attempt's DOM and messages. A browser that did not come up within its time (a loaded
// machine) is started again, with a fresh profile each time.
std::string Chromium(const std::string& origin, const std::string& path, const std::string& want) {
  std::string last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    torvane::testing::TempDir profile("hy2-chromium");
    auto r = torvane::testing::Run(
        "timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run "
        "--disable-dev-shm-usage --user-data-dir=" +
        profile.Path() + " --enable-quic --origin-to-force-quic-on=" + origin +
        " --ignore-certificate-errors-spki-list=" + SpkiHash(Leaf().cert) + " --dump-dom https://" +
        origin + path + " 2>" + profile.Path() + "/stderr");
    if (r.out.find(want) != std::string::npos) return r.out;
    std::ifstream err(profile.Path() + "/stderr");
    std::string messages(std::istreambuf_iterator<char>(err), {});
    last = r.out + "\n(status " + std::to_string(r.status) + ") " +
           messages.substr(messages.size() > 2000 ? messages.size() - 2000 : 0);
  }
  return last;
}

TEST(Hysteria2Masquerade, ChromiumOverHttp3) {
  TORVANE_REQUIRE_PROGRAMS("chromium");
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  inner::New(tunnel);
  torvane::testing::TempDir site("hy2-chromium-site");
  std::ofstream(site / "index.html") << "<html><body><h1>masquerade file page</h1></body></html>";
  const std::string saved = constant::Path().HomeDir();
  constant::Path().SetHomeDir(site.Path());
  auto files = New(Settings("file://" + site.Path()), tunnel);
  constant::Path().SetHomeDir(saved);
  ASSERT_TRUE(files.ok()) << files.error().Text();
  const std::string page = Chromium(Origin(*files), "/", "<h1>masquerade file page</h1>");
  EXPECT_NE(page.find("<h1>masquerade file page</h1>"), std::string::npos) << page;

  // The proxied site: Python's HTTP server with the page under /base.
  TORVANE_REQUIRE_PROGRAMS("python3");
  torvane::testing::Peer origin("hy2-proxied-site");
  ::mkdir((origin.Dir() / "base").c_str(), 0755);
  std::ofstream(origin.Dir() / "base/page.html") << "<html><body><p>proxied site</p></body></html>";
  ASSERT_TRUE(origin.Start([&](uint16_t port) {
    return std::vector<std::string>{"python3", "-m",        "http.server", std::to_string(port),
                                    "--bind",  "127.0.0.1", "--directory", origin.Dir().Path()};
  })) << origin.Output();
  auto proxied =
      New(Settings("http://127.0.0.1:" + std::to_string(origin.Port()) + "/base"), tunnel);
  ASSERT_TRUE(proxied.ok()) << proxied.error().Text();
  const std::string site_page = Chromium(Origin(*proxied), "/page.html?x=1", "<p>proxied site</p>");
  EXPECT_NE(site_page.find("<p>proxied site</p>"), std::string::npos) << site_page;
  (*files)->Close();
  (*proxied)->Close();
}

TEST(Hysteria2Masquerade, QuicGoClient) {
  TORVANE_REQUIRE_PEER(!GoClient().empty(), "quic-go's http3 package (golang) is missing");
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  inner::New(tunnel);
  // Without masquerade: 404.
  auto bare = New(Settings(""), tunnel);
  ASSERT_TRUE(bare.ok()) << bare.error().Text();
  EXPECT_EQ(GoGet("https://" + Origin(*bare) + "/anything").substr(0, 4), "404 ");

  // A file page.
  torvane::testing::TempDir site("hy2-quicgo-site");
  std::ofstream(site / "index.html") << "quic-go sees the page";
  const std::string saved = constant::Path().HomeDir();
  constant::Path().SetHomeDir(site.Path());
  auto files = New(Settings("file://" + site.Path()), tunnel);
  constant::Path().SetHomeDir(saved);
  ASSERT_TRUE(files.ok()) << files.error().Text();
  EXPECT_EQ(GoGet("https://" + Origin(*files) + "/index.html"), "200 quic-go sees the page");

  // An https upstream whose certificate no system authority signed: 502.
  TORVANE_REQUIRE_PROGRAMS("openssl");
  torvane::testing::Peer tls_site("openssl-site");
  const std::string cert = tls_site.Dir().Write("cert.pem", Leaf().cert);
  const std::string key = tls_site.Dir().Write("key.pem", Leaf().key);
  ASSERT_TRUE(tls_site.Start([&](uint16_t port) {
    return std::vector<std::string>{
        "openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(port),
        "-cert",   cert,       "-key",   key};
  })) << tls_site.Output();
  auto unverifiable = New(Settings("https://127.0.0.1:" + std::to_string(tls_site.Port())), tunnel);
  ASSERT_TRUE(unverifiable.ok()) << unverifiable.error().Text();
  EXPECT_EQ(GoGet("https://" + Origin(*unverifiable) + "/"), "502 ");
  (*bare)->Close();
  (*files)->Close();
  (*unverifiable)->Close();
}

}  // namespace
}  // namespace torvane::listener::hysteria2
