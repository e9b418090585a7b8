// Chromium loads a page and 32 MiB from our HTTP/3 server (QUIC forced for the origin, the test
// key's SPKI trusted): the page fetches the blob, hashes it with WebCrypto and reports the hash
// and the protocol the browser used to /report. An image of the page (/wait) is answered only
// once the report came, so the page's load, after which --dump-dom ends the browser, waits for
// it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>
#include <mutex>

#include "core/common/runtime/signal.h"
#include "core/transport/http3/conn.h"
#include "core/transport/quic/fixture_test.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace torvane::transport::http3::chromium_test {
namespace {

namespace fixture = quic::fixture;

// 32 << 20 is 33,554,432 bytes, and that decimal number is what the expected report line carries
// as the length the browser saw.
constexpr size_t kBlob = 32 << 20;

// Fills the blob from a fixed seed, so each run serves the same bytes and the hash can be computed
// on both ends. The multiplication wraps modulo 2^32, and each byte comes from bits 16 to 23
// because the low bits of such a generator repeat after short periods.
Bytes Blob() {
  Bytes b(kBlob);
  uint32_t x = 12345;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// Gives two lower-case digits per byte, high half first, so 0x0a becomes "0a". The page pads its
// digits in the same way, and the two strings are compared as text.
std::string Sha256Hex(ByteView b) {
  uint8_t md[32];
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t c : md) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

// The order of the words after 'done' must match the string the test expects at its end. A script
// error is reported too, as 'failed ...', so the parked image is released in that case as well.
constexpr const char* kPage = R"html(<!doctype html><title>waiting</title><script>
(async () => {
  try {
    const r = await fetch('/blob');
    const buf = await r.arrayBuffer();
    const d = new Uint8Array(await crypto.subtle.digest('SHA-256', buf));
    const hex = Array.from(d, b => b.toString(16).padStart(2, '0')).join('');
    const e = performance.getEntriesByName(location.origin + '/blob')[0];
    const page = performance.getEntriesByType('navigation')[0];
    report('done ' + page.nextHopProtocol + ' ' + e.nextHopProtocol + ' ' + buf.byteLength +
           ' ' + hex);
  } catch (err) {
    report('failed ' + err);
  }
})();
function report(text) { fetch('/report?' + encodeURIComponent(text)); }
</script><img src="/wait">)html";

// Undoes encodeURIComponent: "a%20b" becomes "a b". An escape needs two characters after the
// percent sign, so a "%2" at the very end is copied as it stands.
std::string Unescape(std::string_view q) {
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '%' && i + 2 < q.size()) {
      out += static_cast<char>(std::stoi(std::string(q.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += q[i];
    }
  }
  return out;
}

TEST(Http3Chromium, LoadsAPageAnd32MiB) {
  if (!torvane::testing::HaveProgram("chromium") || !torvane::testing::HaveProgram("openssl"))
    TORVANE_SKIP_WITHOUT_PEER() << "chromium or openssl is not installed";
  const auto leaf = fixture::Pki().Leaf(tls::testpki::KeyType::ECDSA256, "DNS:quic.test");
  auto tls = std::make_shared<tls::ServerConfig>();
  tls->chain = {torvane::testing::CertDer(leaf.cert)};
  tls->key = torvane::testing::PrivateKeyOf(leaf.key);
  tls->next_protos = {"h3"};
  const Bytes blob = Blob();
  // The handlers run on the runtime's workers: /wait parks on a signal, it never blocks one.
  Signal reported;
  std::mutex mu;
  std::string report = "no report";
  auto server = std::make_shared<Server>([&](http2::ServerStream& st) {
    const auto& req = st.Request();
    if (req.path.rfind("/report?", 0) == 0) {
      {
        // The first report is kept. The handler threads and the test's own thread share the
        // string, hence the lock.
        std::lock_guard lk(mu);
        if (!reported.Fired()) report = Unescape(req.path.substr(8));
      }
      reported.Fire();
      st.Respond(204, {});
      return;
    }
    if (req.path == "/wait") {
      // This wait is shorter than the 120 seconds given to the browser, so a page that never
      // reports still finishes loading. The 404 is enough, since a failed image also lets the load
      // event come.
      reported.WaitFor(seconds(90));
      st.Respond(404, {});
      return;
    }
    if (req.path == "/blob") {
      st.Respond(200, {{"content-type", "application/octet-stream"},
                       {"content-length", std::to_string(blob.size())}});
      st.ResponseBody()->Write(blob);
      return;
    }
    if (req.path != "/") {
      st.Respond(404, {});
      return;
    }
    const std::string page = kPage;
    st.Respond(200,
               {{"content-type", "text/html"}, {"content-length", std::to_string(page.size())}});
    st.ResponseBody()->Write({reinterpret_cast<const uint8_t*>(page.data()), page.size()});
  });
  auto pc = fixture::Udp();
  const uint16_t port = pc->LocalAddr().AddrPort().Port();
  quic::Config cfg;
  cfg.MaxIdleTimeout = seconds(60);
  auto ln = quic::Listen(pc, tls, cfg, true);
  ASSERT_TRUE(ln.ok()) << ln.error().Text();
  auto done = std::async(std::launch::async, [&] { server->Serve(*ln); });

  torvane::testing::TempDir dir("chromium-h3");
  const std::string cert = dir.Write("cert.pem", leaf.cert);
  // Base64 of the SHA-256 over the DER public key. The -w0 keeps it on one line, because it is
  // pasted into the browser's command line.
  const std::string spki =
      torvane::testing::Run("openssl x509 -in " + cert +
                            " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst "
                            "-sha256 -binary | base64 -w0")
          .out;
  ASSERT_FALSE(spki.empty());
  auto r = torvane::testing::Run(
      "timeout 120 chromium --headless --no-sandbox --disable-gpu --user-data-dir=" +
      (dir / "profile") + " --enable-quic --origin-to-force-quic-on=quic.test:443" +
      " '--host-resolver-rules=MAP quic.test:443 127.0.0.1:" + std::to_string(port) + "'" +
      " --ignore-certificate-errors-spki-list=" + spki + " --dump-dom https://quic.test/ 2>&1");
  // Releases a /wait handler that is still parked because the browser ended without a report.
  // Closing the server then makes Serve return, which the wait on done needs.
  reported.Fire();
  server->Close();
  done.wait();
  std::lock_guard lk(mu);
  EXPECT_EQ(report, "done h3 h3 " + std::to_string(kBlob) + " " + Sha256Hex(blob))
      << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
}

}  // namespace
}  // namespace torvane::transport::http3::chromium_test
