// HTTP/3 against quic-go's http3 package (Debian's, built offline in GOPATH mode), both
// directions: a GET and a 64 MiB POST echo checked by hash; against its server also an extended
// CONNECT echo and HTTP datagrams (with ENABLE_CONNECT_PROTOCOL and H3_DATAGRAM announced as
// its additional settings; its own switch announces the draft setting 0xffd277, which is not
// RFC 9297's, so datagrams stay off with it).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>

#include "core/transport/http3/conn.h"
#include "core/transport/quic/fixture_test.h"
#include "testing/go_peer.h"
#include "testing/peer.h"
#include "testing/skip.h"

namespace torvane::transport::http3::quicgo_test {
namespace {

namespace fixture = quic::fixture;

// The Go program, compiled at test time. Its log path is the last argument in both modes, and main
// opens it before choosing one. The handler flushes the response header and then each echoed
// chunk; otherwise a small tunnel message could sit in a buffer while our side waits for it. The
// listener wrapper starts one goroutine per accepted connection to return datagrams, which ends
// when receiving fails. The client logs a failure and returns normally, so its exit status does
// not tell whether a transfer was right; the log does.
constexpr const char* kSource =
    R"go(// An HTTP/3 peer on quic-go's http3 package for the stack's tests, as server or as client.
//
//	peer server LISTEN CERT KEY BUILTIN LOG
//	peer client ORIGIN CA LOG
//
// The server answers GET /n/N with N bytes of the pattern byte(i*7), echoes the body of a POST
// and of an extended CONNECT, and announces ENABLE_CONNECT_PROTOCOL (0x08) and H3_DATAGRAM
// (0x33) as additional settings; its own loop returns every QUIC datagram as it came (quarter
// stream ID and payload). With BUILTIN "true" it uses the package's datagram switch instead,
// which announces the draft setting 0xffd277. The client fetches GET /n/4194304 and posts 64 MiB,
// checking both by hash, and logs "ok ..." or "FAIL ..." lines.
package main

import (
	"bytes"
	"context"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"fmt"
	"io"
	"net/http"
	"os"
	"strconv"
	"strings"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

var logFile *os.File

func logf(format string, args ...interface{}) {
	fmt.Fprintf(logFile, format+"\n", args...)
	logFile.Sync()
}

func pattern(n int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(i * 7)
	}
	return b
}

type flushWriter struct{ w http.ResponseWriter }

func (f flushWriter) Write(p []byte) (int, error) {
	n, err := f.w.Write(p)
	f.w.(http.Flusher).Flush()
	return n, err
}

func handler(w http.ResponseWriter, r *http.Request) {
	switch {
	case r.Method == http.MethodGet && strings.HasPrefix(r.URL.Path, "/n/"):
		n, _ := strconv.Atoi(r.URL.Path[3:])
		w.Header().Set("content-length", strconv.Itoa(n))
		w.Write(pattern(n))
	case r.Method == http.MethodPost || r.Method == http.MethodConnect:
		w.Header().Set("x-proto", r.Proto)
		w.WriteHeader(200)
		w.(http.Flusher).Flush()
		io.Copy(flushWriter{w}, r.Body)
	default:
		w.WriteHeader(404)
	}
}

type echoListener struct{ quic.EarlyListener }

func (l echoListener) Accept(ctx context.Context) (quic.EarlyConnection, error) {
	c, err := l.EarlyListener.Accept(ctx)
	if err == nil {
		go func() {
			for {
				m, err := c.ReceiveMessage()
				if err != nil {
					return
				}
				c.SendMessage(m)
			}
		}()
	}
	return c, err
}

func runServer(listen, certFile, keyFile string, builtin bool) {
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		panic(err)
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"h3"}}
	srv := &http3.Server{Handler: http.HandlerFunc(handler)}
	if builtin {
		srv.EnableDatagrams = true
		srv.TLSConfig = tlsConf
		srv.Addr = listen
		fmt.Println(srv.ListenAndServe())
		return
	}
	srv.AdditionalSettings = map[uint64]uint64{0x08: 1, 0x33: 1}
	ln, err := quic.ListenAddrEarly(listen, tlsConf, &quic.Config{EnableDatagrams: true})
	if err != nil {
		panic(err)
	}
	fmt.Println(srv.ServeListener(echoListener{ln}))
}

func runClient(origin, caFile string) {
	pem, err := os.ReadFile(caFile)
	if err != nil {
		panic(err)
	}
	roots := x509.NewCertPool()
	roots.AppendCertsFromPEM(pem)
	rt := &http3.RoundTripper{TLSClientConfig: &tls.Config{RootCAs: roots, ServerName: "localhost"},
		QuicConfig: &quic.Config{MaxIdleTimeout: 60 * time.Second}}
	defer rt.Close()
	client := &http.Client{Transport: rt, Timeout: 150 * time.Second}

	want := pattern(4 << 20)
	res, err := client.Get(origin + "/n/4194304")
	if err != nil {
		logf("FAIL get: %v", err)
		return
	}
	got, err := io.ReadAll(res.Body)
	res.Body.Close()
	logf("%s get status=%d %d bytes", verdict(err == nil && res.StatusCode == 200 && bytes.Equal(got, want)), res.StatusCode, len(got))

	up := pattern(64 << 20)
	for i := 0; i < len(up); i += 4096 {
		up[i] ^= byte(i >> 12)
	}
	res, err = client.Post(origin+"/echo", "application/octet-stream", bytes.NewReader(up))
	if err != nil {
		logf("FAIL post: %v", err)
		return
	}
	h := sha256.New()
	n, err := io.Copy(h, res.Body)
	res.Body.Close()
	sum := sha256.Sum256(up)
	logf("%s post status=%d %d bytes", verdict(err == nil && res.StatusCode == 200 && bytes.Equal(h.Sum(nil), sum[:])), res.StatusCode, n)
	logf("done")
}

func verdict(ok bool) string {
	if ok {
		return "ok"
	}
	return "FAIL"
}

func main() {
	var err error
	logFile, err = os.OpenFile(os.Args[len(os.Args)-1], os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
	if err != nil {
		panic(err)
	}
	if os.Args[1] == "server" {
		runServer(os.Args[2], os.Args[3], os.Args[4], os.Args[5] == "true")
	} else {
		runClient(os.Args[2], os.Args[3])
	}
}
)go";

// Builds the peer on first use and shares it among the tests, as static initialisation runs once
// even with several threads. The directory object is never deleted, so its destructor cannot run
// while the binary is still wanted. An empty path means there is no peer to run.
const std::string& PeerBinary() {
  static torvane::testing::TempDir* dir = new torvane::testing::TempDir("quic-go-h3-peer");
  static const std::string bin = torvane::testing::BuildGoPeer(*dir, "quic-go-h3-peer", kSource);
  return bin;
}

// Expands to an if without braces, so use it as a statement of its own at the top of a test; an
// else placed after it would attach to this if.
#define REQUIRE_PEER()                                     \
  if (PeerBinary().empty())                                \
  TORVANE_SKIP_WITHOUT_PEER() << "go or Debian's quic-go " \
                                 "(golang-github-lucas-clemente-quic-go-dev) is missing"

// The peer's pattern: byte i is i*7.
Bytes Pattern(size_t n) {
  // Must match pattern() in the Go source byte for byte. The cast keeps the low eight bits: byte
  // 37 is 259, stored as 3. The sequence repeats every 256 bytes.
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

// Hex text, so that a failed comparison of large bodies prints two short strings instead of
// megabytes. Byte 0xa5 gives 'a' from its high four bits and '5' from its low four.
std::string Sha256(ByteView b) {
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

// Borrows the characters, so the text must outlive the view; the callers pass string literals.
ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A context that ends by its timeout alone: the cancel function is stored and not called here. The
// store and its mutex are allocated once and never destroyed, so they remain usable during exit,
// and the lock lets threads call this together.
ContextPtr Ctx(Duration d = seconds(60)) {
  static auto* mu = new std::mutex;
  static auto* keep = new std::vector<CancelFunc>;
  auto [ctx, cancel] = WithTimeout(Background(), d);
  std::lock_guard lk(*mu);
  keep->push_back(cancel);
  return ctx;
}

Result<Bytes> ReadAll(http2::Body& b) {
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    auto r = b.Read(buf);
    // Append before looking at the error, because a read may return its last bytes together with
    // the end of the stream.
    out.insert(out.end(), buf, buf + r.n);
    if (r.err) {
      // The end of the stream is the success case. With another error the bytes gathered so far
      // are dropped.
      if (Is(r.err, errors::EOF_)) return out;
      return r.err;
    }
  }
}

// Runs the Go server on a port chosen by the test harness. The certificate and key must be on disk
// before Start, since the program loads them first and panics without them. Tests check ok before
// using the port.
struct GoServer {
  explicit GoServer(bool builtin) : peer("quic-go-h3") {
    const std::string d = peer.Dir().Path();
    peer.Dir().Write("cert.pem", fixture::Leaf().cert);
    peer.Dir().Write("key.pem", fixture::Leaf().key);
    ok = peer.Start(
        [&](uint16_t port) {
          return std::vector<std::string>{
              PeerBinary(),    "server",       "127.0.0.1:" + std::to_string(port),
              d + "/cert.pem", d + "/key.pem", builtin ? "true" : "false",
              d + "/peer.log"};
        },
        torvane::testing::Proto::UDP);
  }
  std::string Authority() const { return "localhost:" + std::to_string(peer.Port()); }
  torvane::testing::Peer peer;
  bool ok = false;
};

std::shared_ptr<RoundTripper> Dialer() {
  Options o;
  o.settings.h3Datagram = true;
  return std::make_shared<RoundTripper>(
      [](const ContextPtr& ctx, const std::string& authority) -> Result<quic::ConnectionPtr> {
        const auto port = authority.substr(authority.rfind(':') + 1);
        quic::Config cfg;
        // HTTP datagrams need both layers: this switches them on in QUIC, and h3Datagram above
        // announces them in the HTTP/3 settings.
        cfg.EnableDatagrams = true;
        auto addr = net::Addr::UDP(
            net::AddrPort(net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(std::stoi(port))));
        return quic::Dial(ctx, fixture::Udp(), addr, fixture::ClientTls({"h3"}), cfg);
      },
      std::move(o));
}

// A streamed request whose body goes out while the response comes back; the response body.
Result<Bytes> Exchange(RoundTripper& rt, const http2::RequestHead& h, ByteView up,
                       http2::Fields* fields = nullptr) {
  auto body = std::make_shared<http2::Body>();
  auto st = rt.Open(Ctx(), h, body);
  if (!st.ok()) return st.error();
  auto res = (*st)->WaitResponse(Ctx());
  if (!res.ok()) return res.error();
  if (fields) *fields = res->fields;
  // Reading starts before the upload. The server echoes while it receives, so with nobody reading,
  // the flow-control windows would fill, its copy loop would stop, and the upload would stall
  // behind it.
  auto reader = std::async(std::launch::async, [&] { return ReadAll(*(*st)->ResponseBody()); });
  // Sends pieces of 256 KiB, the last one shorter if need be; 64 MiB makes 256 writes. An empty
  // body skips the loop and is just closed.
  for (size_t off = 0; off < up.size(); off += 256 * 1024)
    body->Write(up.subspan(off, std::min<size_t>(256 * 1024, up.size() - off)));
  // Ends the request body. The server's copy loop runs until it sees that end, so reader.get()
  // would wait for the echo's end without it.
  body->CloseWrite();
  return reader.get();
}

// Takes one connection through a plain download, a large echo and a tunnel with datagrams, so the
// later steps also show that the earlier ones left it usable.
TEST(Http3QuicGo, OurClientAgainstTheirServer) {
  REQUIRE_PEER();
  GoServer s(false);
  ASSERT_TRUE(s.ok) << s.peer.Output();
  auto rt = Dialer();
  auto conn = rt->Connection(Ctx(), s.Authority());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // Asked straight after connecting, so the peer's settings must already have been taken in when
  // Connection returns.
  EXPECT_TRUE((*conn)->SupportsExtendedConnect());
  EXPECT_TRUE((*conn)->SupportsDatagrams());

  http2::RequestHead get;
  get.authority = s.Authority();
  get.path = "/n/4194304";
  auto r = rt->RoundTrip(Ctx(), get, {}, 8 << 20);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Sha256(r->body), Sha256(Pattern(4 << 20)));

  http2::RequestHead post = get;
  post.method = "POST";
  post.path = "/echo";
  Bytes up = Pattern(64 << 20);
  // The plain pattern repeats, so swapped 4096-byte blocks would go unnoticed. This marks the
  // first byte of each block with its number modulo 256: at offset 4096 the pattern byte is 0 and
  // becomes 1. The Go client does the same to its upload.
  for (size_t i = 0; i < up.size(); i += 4096) up[i] ^= static_cast<uint8_t>(i >> 12);
  auto echoed = Exchange(*rt, post, up);
  ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
  EXPECT_EQ(echoed->size(), up.size());
  EXPECT_EQ(Sha256(*echoed), Sha256(up));

  // Extended CONNECT: the tunnel echoes, and HTTP datagrams of its stream come back by its
  // quarter stream ID.
  http2::RequestHead h;
  h.method = "CONNECT";
  h.authority = s.Authority();
  h.protocol = "connect-udp";
  h.path = "/tunnel";
  auto body = std::make_shared<http2::Body>();
  auto st = rt->Open(Ctx(), h, body);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  auto res = (*st)->WaitResponse(Ctx());
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  // The peer's handler copies the protocol it saw into x-proto, which proves that :protocol
  // arrived and was understood as an extended CONNECT.
  EXPECT_EQ(http2::FieldValue(res->fields, "x-proto"), "connect-udp");
  // The request body stays open here: the echo has to arrive while the tunnel is still in use, not
  // merely after it ends.
  body->Write(View("ping"));
  uint8_t buf[16];
  auto n = (*st)->ResponseBody()->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n.n), "ping");
  // Datagrams are addressed by this stream's ID divided by four, so stream 8 would travel as 2.
  // The peer returns the bytes untouched, and the ID must come back as it went out.
  const uint64_t id = ClientConnection::StreamID(**st);
  // Starts as an error so that the loop runs at least once. Datagrams may be lost, so each round
  // sends again and waits up to 300 ms, for at most 50 rounds or about 15 seconds.
  Result<Datagram> d = Error::New("none");
  for (int i = 0; i < 50 && !d.ok(); ++i) {
    ASSERT_FALSE((*conn)->SendDatagram(id, View("hello")));
    d = (*conn)->ReceiveDatagram(Ctx(milliseconds(300)));
  }
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->stream_id, id);
  EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), "hello");
  (*st)->Finish();
}

// Our side offers datagrams just as in the test above, so the peer's choice of setting is the only
// thing that can turn them off.
TEST(Http3QuicGo, TheirDraftDatagramSettingIsNotOurs) {
  REQUIRE_PEER();
  GoServer s(true);
  ASSERT_TRUE(s.ok) << s.peer.Output();
  auto rt = Dialer();
  auto conn = rt->Connection(Ctx(), s.Authority());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // Checked first: seeing the draft setting with value 1 proves that the peer's settings arrived,
  // so the two negative results below are not just a matter of missing settings.
  EXPECT_EQ((*conn)->PeerSettings().Extra(0xffd277), std::optional<uint64_t>(1));
  EXPECT_FALSE((*conn)->PeerSettings().h3Datagram);
  EXPECT_FALSE((*conn)->SupportsDatagrams());
}

// Our server: GET /n/N with the peer's pattern, POST echoed as it comes.
void Handler(http2::ServerStream& st) {
  const auto& req = st.Request();
  if (req.method == "GET" && req.path.rfind("/n/", 0) == 0) {
    // Skips the three characters of "/n/", so "/n/4194304" asks for 4194304 bytes.
    const size_t n = std::stoul(req.path.substr(3));
    st.Respond(200, {{"content-length", std::to_string(n)}});
    st.ResponseBody()->Write(Pattern(n));
    return;
  }
  if (req.method != "POST") {
    st.Respond(404, {});
    return;
  }
  st.Respond(200, {});
  uint8_t buf[65536];
  for (;;) {
    auto r = st.RequestBody()->Read(buf);
    // Bytes are echoed before the read error is considered, so data that arrives with the end of
    // the body is still returned. A failed write means that nobody takes the echo any more, and
    // the loop gives up.
    if (r.n && st.ResponseBody()->Write(std::span<const uint8_t>(buf, r.n)).err) return;
    if (r.err) return;
  }
}

TEST(Http3QuicGo, TheirClientAgainstOurServer) {
  REQUIRE_PEER();
  auto server = std::make_shared<Server>(Handler);
  auto pc = fixture::Udp();
  // The socket is already bound, so the port is known before the server starts and can be handed
  // to the client.
  const uint16_t port = pc->LocalAddr().AddrPort().Port();
  auto ln = quic::Listen(pc, fixture::ServerTls({"h3"}), {}, true);
  ASSERT_TRUE(ln.ok()) << ln.error().Text();
  // Serve occupies its thread until the server is closed, so it runs beside the client.
  auto done = std::async(std::launch::async, [&] { server->Serve(*ln); });
  torvane::testing::TempDir dir("quic-go-h3-client");
  const std::string ca = dir.Write("ca.pem", fixture::Pki().CAPem());
  auto r = torvane::testing::Run("timeout 180 " + PeerBinary() + " client https://127.0.0.1:" +
                                 std::to_string(port) + " " + ca + " " + (dir / "log") + " 2>&1");
  // Close has to come before the wait, since it is what makes Serve return.
  server->Close();
  done.wait();
  const std::string log = dir.Read("log");
  EXPECT_EQ(r.status, 0) << r.out;
  // The byte counts are the 4 MiB and 64 MiB of the two transfers. "ok" stands in the line only if
  // the client found the status and the content right as well.
  EXPECT_NE(log.find("ok get status=200 4194304 bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("ok post status=200 67108864 bytes"), std::string::npos) << log;
  // Written after both transfers, so it is absent if the client gave up at a failed request.
  EXPECT_NE(log.find("done"), std::string::npos) << log;
}

}  // namespace
}  // namespace torvane::transport::http3::quicgo_test
