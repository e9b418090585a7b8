/*
 * Exercises the XHTTP transport from its pieces up to whole connections: range parsing and request
 * metadata, the upload queue, the reuse manager, then client and server together over loopback
 * with HTTP/1.1, HTTP/2 and HTTP/3. Small helpers turn a client request into the server's view of
 * it, drain a queue, or send raw request bytes, so the server is also met without its own client.
 * Tests that depend on time shorten the waits and bound their polling. Error texts are compared
 * word for word, so a changed message in the transport needs the same change here.
 */
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <future>
#include <thread>

#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/transport/http3/conn.h"
#include "core/transport/quic/fixture_test.h"
#include "core/transport/xhttp/client.h"
#include "core/transport/xhttp/config.h"
#include "core/transport/xhttp/h1.h"
#include "core/transport/xhttp/harness_test.h"
#include "core/transport/xhttp/server.h"
#include "testing/bytes.h"
#include "testing/conn.h"

namespace torvane::transport::xhttp::xhttp_test {
namespace {

using torvane::testing::Bytes;
using torvane::testing::Text;

TEST(XhttpConfig, RangesAndNormalisers) {
  struct Case {
    std::string text, def;
    int64_t min, max;
    std::string error;
  };
  // An empty error marks a row that must parse. The empty text falls back to its default 20-80, a
  // single number gives equal bounds, and spaces around the numbers are accepted. "-5" splits into
  // an empty left part and 5, so the failure is reported for the empty text and not for a negative
  // number.
  for (const Case& c : std::vector<Case>{
           {"", "20-80", 20, 80, ""},
           {"  7 ", "", 7, 7, ""},
           {"3 - 9", "", 3, 9, ""},
           {"9-3", "", 0, 0, "invalid range: 9-3"},
           {"1-2-3", "", 0, 0, "invalid range: 1-2-3"},
           {"-5", "", 0, 0, "parsing \"\": invalid syntax"},
           {"x", "", 0, 0, "parsing \"x\": invalid syntax"},
       }) {
    SCOPED_TRACE(c.text);
    auto r = ParseRange(c.text, c.def);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->Min, c.min);
      EXPECT_EQ(r->Max, c.max);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }

  Config cfg;
  EXPECT_EQ(cfg.NormalizedPath(), "/");
  cfg.Path = "api";
  // A slash is added at each end where it is missing; a path that has both stays as it is.
  EXPECT_EQ(cfg.NormalizedPath(), "/api/");
  cfg.Path = "/api/";
  EXPECT_EQ(cfg.NormalizedPath(), "/api/");
  // With no mode configured the flag decides between packet-up and stream-one. A separate download
  // config rules out carrying both directions in one request, so the same flag then gives
  // stream-up.
  EXPECT_EQ(cfg.EffectiveMode(false), "packet-up");
  EXPECT_EQ(cfg.EffectiveMode(true), "stream-one");
  cfg.DownloadConfig = std::make_shared<Config>();
  EXPECT_EQ(cfg.EffectiveMode(true), "stream-up");

  cfg.ScMaxEachPostBytes = "0";
  EXPECT_EQ(cfg.GetNormalizedScMaxEachPostBytes().error().Text(),
            "invalid sc-max-each-post-bytes: must be greater than zero");
  // Zero is refused as the whole range but accepted as the lower bound, since 0-10 can still yield
  // a positive size.
  cfg.ScMaxEachPostBytes = "0-10";
  EXPECT_TRUE(cfg.GetNormalizedScMaxEachPostBytes().ok());
  cfg.XPaddingBytes = "9-3";
  auto bad = cfg.GetNormalizedXPaddingBytes();
  EXPECT_EQ(bad.error().Text(), "invalid x-padding-bytes: invalid range: 9-3");
  EXPECT_TRUE(bad.error().Unwrap());  // the range error stays attached

  Config chunk;
  chunk.UplinkDataPlacement = "header";
  // Without a configured size the range follows the placement: 3072 to 4096 for headers, with a
  // lower ceiling of 3072 for cookies.
  EXPECT_EQ(chunk.GetNormalizedUplinkChunkSize()->Min, 3072);
  EXPECT_EQ(chunk.GetNormalizedUplinkChunkSize()->Max, 4096);
  chunk.UplinkDataPlacement = "cookie";
  EXPECT_EQ(chunk.GetNormalizedUplinkChunkSize()->Max, 3072);
  chunk.UplinkChunkSize = "10-20";
  // Both bounds are raised to the floor of 64, so 10-20 becomes 64-64.
  EXPECT_EQ(chunk.GetNormalizedUplinkChunkSize()->Min, 64);
  EXPECT_EQ(chunk.GetNormalizedUplinkChunkSize()->Max, 64);

  Config keys;
  keys.SessionPlacement = "header";
  keys.SeqPlacement = "query";
  // With no key configured the default name follows the placement, header style for a header and
  // lower case with an underscore for a query.
  EXPECT_EQ(keys.GetNormalizedSessionKey(), "X-Session");
  EXPECT_EQ(keys.GetNormalizedSeqKey(), "x_seq");
  keys.UplinkDataPlacement = "sideways";
  EXPECT_EQ(CheckUplinkDataPlacement(keys).Text(), "invalid uplink-data-placement: sideways");
}

// The static Huffman code lengths against nghttp2's own HPACK encoder: a literal value is sent
// Huffman-coded exactly when that is shorter.
TEST(XhttpPadding, HuffmanLengthsMatchHpack) {
  nghttp2_hd_deflater* d = nullptr;
  ASSERT_EQ(nghttp2_hd_deflate_new(&d, 4096), 0);
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (char c : alphabet) {
    // 64 copies make the coded length a whole number of bytes for any code length: a 5-bit code
    // gives 64 * 5 / 8 = 40 bytes and an 8-bit code gives 64, where the encoder gains nothing. 64
    // also fits the one-byte length prefix that the sum below counts on.
    std::string value(64, c);
    // NO_INDEX keeps the field out of the encoder's dynamic table, so each round is written as a
    // full literal and does not depend on the rounds before it.
    nghttp2_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>("x")),
                  reinterpret_cast<uint8_t*>(value.data()), 1, value.size(),
                  NGHTTP2_NV_FLAG_NO_INDEX};
    uint8_t out[256];
    ssize_t n = nghttp2_hd_deflate_hd(d, out, sizeof out, &nv, 1);
    ASSERT_GT(n, 0);
    // One byte of representation, the name's length and the name, the value's length.
    EXPECT_EQ(static_cast<size_t>(n) - 3 - 1, std::min<size_t>(HuffmanLength(value), 64))
        << "character " << c;
  }
  nghttp2_hd_deflate_del(d);

  // The requested length counts Huffman-coded bytes, not characters, and the generator may miss it
  // by up to 2. The validity check is called with equal bounds, so it has to accept whatever the
  // generator misses by.
  for (int64_t n : {1, 20, 100, 1000}) {
    std::string p = GenerateTokenishPaddingBase62(n);
    const int64_t h = static_cast<int64_t>(HuffmanLength(p));
    EXPECT_LE(std::llabs(h - n), 2) << n;
    EXPECT_TRUE(IsPaddingValid(p, n, n, "tokenish"));
  }
  // An empty padding is refused even where the range starts at 0.
  EXPECT_FALSE(IsPaddingValid("", 0, 10, "repeat-x"));
  EXPECT_FALSE(IsPaddingValid("", 0, 10, "tokenish"));
  EXPECT_FALSE(IsPaddingValid(std::string(99, 'X'), 100, 1000, "repeat-x"));
  EXPECT_TRUE(IsPaddingValid(std::string(1000, 'X'), 100, 1000, "repeat-x"));
  EXPECT_EQ(GeneratePadding("repeat-x", 5), "XXXXX");
  EXPECT_EQ(GeneratePadding("tokenish", 0), "");
}

// Builds the server's view of a client request without a network. The target is cut at the first
// question mark, so "/p/?a=1" gives the path "/p/" and the raw query "a=1". Cookies are kept apart
// on the client side and are folded into one Cookie header here, only when there are some, so that
// a request without cookies has no such header.
ServerRequest AsServerRequest(const ClientRequest& c) {
  ServerRequest s;
  s.method = c.method;
  std::string target = c.Target();
  size_t q = target.find('?');
  s.path = target.substr(0, q);
  if (q != std::string::npos) s.raw_query = target.substr(q + 1);
  s.host = c.host;
  s.header = c.header;
  if (!c.cookies.empty()) s.header.Set("Cookie", c.CookieHeader());
  return s;
}

// Every placement of the session id and sequence number, and of the padding, read back as the
// server reads it.
TEST(XhttpConfig, MetadataAndPaddingRoundTrip) {
  // Four places for the session id, four for the sequence number and two padding modes make 32
  // combinations.
  for (const char* sp : {"path", "query", "cookie", "header"}) {
    for (const char* qp : {"path", "query", "cookie", "header"}) {
      for (bool obfs : {false, true}) {
        SCOPED_TRACE(std::string(sp) + "/" + qp + (obfs ? " obfs" : ""));
        Config cfg;
        cfg.Path = "/p";
        cfg.SessionPlacement = sp;
        cfg.SeqPlacement = qp;
        if (obfs) {
          cfg.XPaddingObfsMode = true;
          cfg.XPaddingKey = "pad";
          cfg.XPaddingHeader = "X-Pad";
          // The padding shares the place of the sequence number, so this also shows that the two
          // do not overwrite each other there.
          cfg.XPaddingPlacement = qp;  // one of the four
          cfg.XPaddingMethod = "tokenish";
        }
        ClientRequest req;
        req.method = "POST";
        req.host = "example.com";
        req.path = cfg.NormalizedPath();
        // An Error is true when it holds a failure, so ASSERT_FALSE on one means success, here and
        // in the other tests.
        ASSERT_FALSE(FillPacketRequest(cfg, req, "0123456789abcdef0123456789abcdef", "42", "hi"));
        // With both in the path the order is fixed: the id first, then the number.
        if (std::string(sp) == "path" && std::string(qp) == "path")
          EXPECT_EQ(req.path, "/p/0123456789abcdef0123456789abcdef/42");
        ServerRequest s = AsServerRequest(req);
        Meta m = ExtractMetaFromRequest(cfg, s, cfg.NormalizedPath());
        EXPECT_EQ(m.session_id, "0123456789abcdef0123456789abcdef");
        EXPECT_EQ(m.seq, "42");
        auto [padding, where] = ExtractXPaddingFromRequest(cfg, s, obfs);
        auto range = *cfg.GetNormalizedXPaddingBytes();
        // The one case left out is obfs mode with qp set to "path"; there only the id and the
        // number are checked.
        if (!obfs || std::string(qp) != "path")
          EXPECT_TRUE(IsPaddingValid(padding, range.Min, range.Max, cfg.XPaddingMethod))
              << where << ": " << padding.size();
      }
    }
  }
  // The default padding rides in a Referer holding the request's own URL.
  Config cfg;
  cfg.Path = "/p/";
  ClientRequest req;
  req.host = "h";
  req.path = "/p/";
  ASSERT_FALSE(FillStreamRequest(cfg, req, ""));
  const std::string ref = req.header.Get("Referer");
  // Searching backwards from position 0 is a test for the prefix. Only the beginning is compared
  // because the number of X may vary within the padding range.
  EXPECT_EQ(ref.rfind("https://h/p/?x_padding=XXX", 0), 0u) << ref;
  cfg.XPaddingBytes = "0";
  ASSERT_FALSE(FillStreamRequest(cfg, req, ""));
  // The same request is filled a second time, so the new Referer has to take the place of the
  // first. A size of zero keeps the key with an empty value instead of leaving the header out.
  EXPECT_EQ(req.header.Get("Referer"), "https://h/p/?x_padding=");

  // A 3-byte payload in headers under the key x: one header of 4 base64 characters.
  Config hdr;
  hdr.UplinkDataPlacement = "header";
  hdr.UplinkDataKey = "x";
  ClientRequest up;
  ASSERT_FALSE(FillPacketRequest(hdr, up, "s", "0", "abc"));
  EXPECT_EQ(up.header.Get("X-0"), "YWJj");
  EXPECT_FALSE(up.header.Has("X-1"));
  // The headers carry the whole payload, so nothing is left to send as a body.
  EXPECT_FALSE(up.has_body);

  // The cross-origin headers of a pre-flight request.
  Config cookie;
  cookie.UplinkDataPlacement = "cookie";
  ServerRequest options;
  options.method = "OPTIONS";
  httpserver::Headers out;
  WriteResponseHeader(cookie, out, options);
  // This request names no origin, which gives "*"; the server test below sends an Origin header
  // and gets that value back.
  EXPECT_EQ(out.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(out.Get("Access-Control-Allow-Methods"), "*");
  EXPECT_EQ(out.Get("Access-Control-Allow-Headers"), "*");
  EXPECT_EQ(out.Get("Access-Control-Allow-Credentials"), "true");
}

// Collects bytes until at least n have come or the queue reports an error; bytes returned together
// with an error are kept. A read can wait for a missing packet, so n must not be more than the
// test has made available, or the call would not return.
std::string ReadAll(UploadQueue& q, size_t n) {
  std::string out;
  uint8_t b[64];
  while (out.size() < n) {
    auto r = q.Read(b);
    out.append(reinterpret_cast<const char*>(b), r.n);
    if (r.err) break;
  }
  return out;
}

TEST(XhttpUploadQueue, OrderLimitsAndRefusals) {
  UploadQueue q(30);
  // Pushed in the order 2, 0, 1, 3 and read back by number: "a", then nothing for 1, then "cc" and
  // "dd", which makes "accdd".
  ASSERT_FALSE(q.Push({2, "cc", nullptr}));
  ASSERT_FALSE(q.Push({0, "a", nullptr}));
  ASSERT_FALSE(q.Push({1, "", nullptr}));  // an empty packet only advances the sequence
  ASSERT_FALSE(q.Push({3, "dd", nullptr}));
  EXPECT_EQ(ReadAll(q, 5), "accdd");
  // A number already delivered is taken and dropped: it neither stays nor counts.
  ASSERT_FALSE(q.Push({0, "again", nullptr}));
  EXPECT_EQ(q.Stored(), 0u);

  // 31 packets past a gap are held; a read that still misses the gap fails.
  for (uint64_t s = 5; s < 36; ++s) ASSERT_FALSE(q.Push({s, "x", nullptr}));
  // Push waits only while more than 30 packets are stored. Numbers 5 to 35 are 31 packets, and the
  // last of them found 30 stored, so it still went in.
  EXPECT_EQ(q.Stored(), 31u);
  uint8_t b[4];
  // Number 4 is missing and 31 is over the limit. Waiting could not help, as a push would wait for
  // room too, so the read reports the gap.
  EXPECT_EQ(q.Read(b).err.Text(), "packet queue is too large");
  // The 32nd waits for room until the queue closes.
  auto waiting = std::async(std::launch::async, [&] { return q.Push({100, "y", nullptr}); });
  // Still not finished after 100 ms is taken as blocked. The close below has to wake this push, or
  // get() would not return.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  q.Close();
  EXPECT_EQ(waiting.get().Text(), "io: read/write on closed pipe");
  EXPECT_EQ(q.Push({4, "z", nullptr}).Text(), "io: read/write on closed pipe");
  // The packets held behind the gap are not delivered after a close; the reader sees the end.
  EXPECT_TRUE(Is(q.Read(b).err, errors::EOF_));

  UploadQueue r(30);
  auto body = std::make_shared<http2::Body>();
  // A queue that has taken a stream refuses everything else: a second stream and a numbered packet
  // fail with the same error, and the first stream still reads normally afterwards.
  ASSERT_FALSE(r.Push({0, {}, std::make_shared<BodyReadCloser>(body)}));
  EXPECT_EQ(r.Push({0, {}, std::make_shared<BodyReadCloser>(body)}).Text(),
            "uploadQueue.reader already exists");
  EXPECT_EQ(r.Push({1, "p", nullptr}).Text(), "uploadQueue.reader already exists");
  body->Write(Bytes("stream"));
  body->CloseWrite();
  EXPECT_EQ(ReadAll(r, 6), "stream");
}

// A transport that only counts how often it is closed. The reuse test hands transports out and
// releases them without sending a request, so RoundTrip just fails.
class CountingTransport final : public RoundTripper {
 public:
  explicit CountingTransport(std::atomic<int>* closed) : closed_(closed) {}
  Result<Response> RoundTrip(const ContextPtr&, const ClientRequest&,
                             std::shared_ptr<http2::Body>) override {
    return Error::New("none");
  }
  void Close() override { closed_->fetch_add(1); }

 private:
  std::atomic<int>* closed_;
};

TEST(XhttpReuse, LimitsOfTheManager) {
  struct Case {
    const char* what;
    ReuseConfig reuse;
    // For each hand-out: the index of the transport it got (creation order); -1 releases the
    // oldest use still open.
    std::vector<int> steps;
    int closed_at_end;  // transports closed once every use is released
  };
  // The labels name the positions: max-concurrency first, then max-connections, c-max-reuse-times
  // and h-max-request-times, with 0 setting no limit. With max-concurrency 2 the third open use
  // needs a second transport. With c-max-reuse-times 1 a transport serves its first use and one
  // more. A transport that has used up such an allowance is closed once its uses are released, so
  // the last two rows end with one closed, while the others keep theirs for later.
  for (const Case& c : std::vector<Case>{
           {"defaults share one", {}, {0, 0, 0}, 0},
           {"max-connections 4", {"0", "4", "0", "0", "0"}, {0, 1, 2, 3, 0}, 0},
           {"max-concurrency 2", {"2", "0", "0", "0", "0"}, {0, 0, 1}, 0},
           {"c-max-reuse-times 1", {"0", "0", "1", "0", "0"}, {0, 0, 1}, 1},
           {"h-max-request-times 3", {"0", "0", "0", "3", "0"}, {0, 0, 0, 1}, 1},
       }) {
    SCOPED_TRACE(c.what);
    std::atomic<int> closed{0};
    std::vector<RoundTripperPtr> made;
    auto m = ReuseManager::New(&c.reuse, [&] {
      made.push_back(std::make_shared<CountingTransport>(&closed));
      return made.back();
    });
    ASSERT_TRUE(m.ok() && *m);
    std::vector<RoundTripperPtr> uses;
    for (int want : c.steps) {
      uses.push_back((*m)->GetTransport());
      // By this hand-out at least want + 1 transports must have been made. Together with the exact
      // total after the loop this catches one made too late as well as one too many.
      EXPECT_EQ(static_cast<int>(made.size()) - 1 >= want, true);
    }
    // Which transport each use got, by the number made when it was handed out.
    EXPECT_EQ(made.size(),
              static_cast<size_t>(*std::max_element(c.steps.begin(), c.steps.end()) + 1));
    for (auto& u : uses) u->Close();
    for (auto& u : uses) u->Close();  // a second close releases nothing more
    // Compared before the manager is closed, so the count covers only transports closed by the
    // release of their uses.
    EXPECT_EQ(closed.load(), c.closed_at_end);
    (*m)->Close();
  }
  // No reuse configuration gives no manager: the call succeeds and the result is a null pointer.
  auto none = ReuseManager::New(nullptr, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

// ---- end to end over loopback ----

struct Mode {
  const char* mode;
  bool h2;
};

// Test names may hold only letters, digits and underscores, so dashes are replaced: packet-up over
// HTTP/2 becomes packet_up_h2c.
std::string ModeName(const ::testing::TestParamInfo<Mode>& i) {
  std::string s = std::string(i.param.mode) + (i.param.h2 ? "_h2c" : "_http11");
  for (auto& c : s)
    if (c == '-') c = '_';
  return s;
}

class XhttpModes : public ::testing::TestWithParam<Mode> {};

// A stream in each mode over each HTTP version: 1 MiB up and back through an echo, in writes
// of every size, and the server's end sees the end of the upload once the client closes.
TEST_P(XhttpModes, EchoesAMebibyte) {
  Config scfg;
  scfg.Path = "/x";
  testing::Harness h(scfg, torvane::testing::ServeEcho);
  Config ccfg;
  ccfg.Mode = GetParam().mode;
  // packet-up splits the upload into many requests, so a short pause between them keeps the test
  // quick.
  ccfg.ScMinPostsIntervalMs = "1";
  auto client = h.NewClient(ccfg, GetParam().h2);
  ASSERT_TRUE(client);
  auto c = client->Dial(Background());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::vector<uint8_t> data(1 << 20);
  // i * 7 alone would repeat every 256 bytes. Adding i / 251 shifts the pattern as it goes on, so
  // blocks that are lost or swapped show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  // Writes from its own task because the echo comes back while the upload is still running.
  // Writing the whole mebibyte before the first read could stall both sides once the buffers
  // between them are full.
  auto writer = std::async(std::launch::async, [&] {
    size_t off = 0, step = 1;
    while (off < data.size()) {
      size_t n = std::min(step, data.size() - off);
      if ((*c)->Write(std::span(data).subspan(off, n)).err) return false;
      off += n;
      // The sizes run 1, 4, 13, 40 and so on up to 88573; the next would be 265720, past 200000,
      // so the row starts again at 1. Tiny and large writes thus alternate within one stream.
      step = step * 3 + 1;
      if (step > 200000) step = 1;
    }
    return true;
  });
  std::vector<uint8_t> got(data.size());
  (*c)->SetReadDeadline(After(std::chrono::seconds(20)));
  auto r = net::ReadFull(**c, got);
  // The count shows how far the stream got before it broke.
  ASSERT_FALSE(r.err) << "[" << r.err.Text() << "] after " << r.n;
  EXPECT_TRUE(writer.get());
  EXPECT_TRUE(got == data);
  EXPECT_TRUE((*c)->RemoteAddr().AddrPort().Port() == h.Port());
  (*c)->Close();
  client->Close();
}

INSTANTIATE_TEST_SUITE_P(All, XhttpModes,
                         ::testing::Values(Mode{"stream-one", true}, Mode{"stream-up", true},
                                           Mode{"packet-up", true}, Mode{"stream-one", false},
                                           Mode{"stream-up", false}, Mode{"packet-up", false}),
                         ModeName);

// Each mode over HTTP/3: our XHTTP handler served unchanged by our HTTP/3 server (on an early
// listener), the client's transport over a QUIC dial; 8 MiB up and back by hash.
TEST(XhttpOverHttp3, EachModeEchoes) {
  Config scfg;
  scfg.Path = "/x";
  auto handler = ServerHandler::New(scfg, torvane::testing::ServeEcho);
  ASSERT_TRUE(handler.ok());
  auto pc = quic::fixture::Udp();
  const net::Addr addr = pc->LocalAddr();
  auto ln = quic::Listen(pc, quic::fixture::ServerTls({"h3"}), {}, true);
  ASSERT_TRUE(ln.ok());
  // The HTTP/3 server hands over its requests as http2::ServerStream, so the HTTP/2 entry point
  // serves them. The callback holds its own shared pointer, which keeps the handler alive as long
  // as the server can call it.
  auto server =
      std::make_shared<http3::Server>([x = *handler](http2::ServerStream& s) { x->ServeHTTP2(s); });
  // Serve blocks while the server is open, so it runs in a task that is joined at the end of the
  // test.
  auto serving = std::async(std::launch::async, [&] { server->Serve(*ln); });
  // Atomic because the dial may be made from a task other than the test's.
  std::atomic<int> dials{0};
  DialQuicFunc dial_quic = [&](const ContextPtr& ctx,
                               const quic::Config& config) -> Result<quic::ConnectionPtr> {
    ++dials;
    EXPECT_EQ(config.MaxIncomingStreams, 0);
    return quic::Dial(ctx, quic::fixture::Udp(), addr, quic::fixture::ClientTls({"h3"}), config);
  };
  std::vector<uint8_t> data(8 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 509);
  for (const char* mode : {"stream-one", "stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    Config ccfg;
    ccfg.Mode = mode;
    ccfg.Path = "/x";
    ccfg.Host = "localhost";
    ccfg.ScMinPostsIntervalMs = "1";
    // Only "h3" is offered and connections come from dial_quic, so no raw dial function is passed.
    TransportMaker maker = [dial_quic] {
      return NewTransport(nullptr, nullptr, {"h3"}, Duration{}, dial_quic);
    };
    auto client = Client::New(ccfg, maker, nullptr, false);
    ASSERT_TRUE(client.ok());
    auto c = (*client)->Dial(Background());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto writer = std::async(std::launch::async, [&] {
      // 8 MiB is 8388608 bytes: 83 writes of 100000 and a last one of 88608, which the min cuts to
      // size.
      for (size_t off = 0; off < data.size(); off += 100000)
        if ((*c)->Write(std::span(data).subspan(off, std::min<size_t>(100000, data.size() - off)))
                .err)
          return false;
      return true;
    });
    std::vector<uint8_t> got(data.size());
    (*c)->SetReadDeadline(After(std::chrono::seconds(60)));
    auto r = net::ReadFull(**c, got);
    ASSERT_FALSE(r.err) << "[" << r.err.Text() << "] after " << r.n;
    EXPECT_TRUE(writer.get());
    EXPECT_TRUE(got == data);
    (*c)->Close();
    (*client)->Close();
  }
  // Each mode has a client of its own, so at least one dial per mode is due; a client may make
  // more.
  EXPECT_GE(dials.load(), 3);
  // Closing the server is what lets Serve return; waiting first would block for good.
  server->Close();
  serving.wait();
}

// Plain HTTP/1.1 requests at the server, as a hostile or confused client sends them; the status
// and text of each.
std::pair<int, std::string> Raw(uint16_t port, const std::string& request) {
  // A status of 0 means the dial failed, and -1 that no response head could be read, with the
  // error's text in place of the body. Neither is an HTTP status, so a failed exchange cannot pass
  // for an expected reply.
  auto c = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  if (!c.ok()) return {0, ""};
  (*c)->Write(Bytes(request));
  (*c)->SetReadDeadline(After(std::chrono::seconds(10)));
  auto src = std::make_shared<h1::Source>();
  src->conn = *c;
  auto head = h1::ReadResponseHead(*src);
  if (!head.ok()) return {-1, head.error().Text()};
  auto framing = h1::FramingOf(head->header, true);
  std::string body;
  // A declared length of 0 needs no read.
  if (framing.ok() && !(framing->first == h1::Framing::kLength && framing->second == 0)) {
    h1::BodyReader br(src, framing->first, framing->second);
    uint8_t b[4096];
    for (;;) {
      auto r = br.Read(b);
      body.append(reinterpret_cast<const char*>(b), r.n);
      // Stops at the end of the body, on an error, or once more than 4096 bytes have come, so an
      // endless reply cannot hold the test here.
      if (r.err || body.size() > 4096) break;
    }
  }
  (*c)->Close();
  return {head->status, body};
}

// Assembles one HTTP/1.1 request. The blank line follows extra directly, so extra must consist of
// complete header lines, each with its line end. A POST states its length even when that is 0,
// while a GET without a body states none.
std::string Req(const std::string& method, const std::string& target, const std::string& extra,
                const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra;
  if (!body.empty() || method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

TEST(XhttpServer, StatusesAndHostileRequests) {
  Config scfg;
  scfg.Path = "/x";
  scfg.Host = "x";
  scfg.ScMaxEachPostBytes = "1000";
  testing::Harness h(scfg);
  // The stream-up upload below never gets its download: its session goes after this wait.
  h.Handler().SetSessionWait(std::chrono::milliseconds(500));
  // 200 characters satisfy the server's padding check; the two in the short padding row do not.
  const std::string pad = "Referer: https://x/x/?x_padding=" + std::string(200, 'X') + "\r\n";
  const std::string sid = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string text;
  };
  // The served prefix is "/x/", so "/x" lies outside it. The host is compared without case or
  // port: "X:8443" passes and "y" does not. 18446744073709551616 is 2 to the power of 64, one past
  // the largest sequence number. The body declared as 5000 is never sent, so its 413 has to come
  // from the declared length alone. The chunked one declares nothing, and 7d0 is hexadecimal for
  // 2000, so passing the limit of 1000 shows only while the body is read.
  for (const Case& c : std::vector<Case>{
           {"no padding", Req("GET", "/x/" + sid, ""), 400, "invalid xpadding\n"},
           {"short padding", Req("GET", "/x/" + sid, "Referer: https://x/x/?x_padding=XX\r\n"), 400,
            "invalid xpadding\n"},
           {"outside the prefix", Req("GET", "/x", pad), 404, "404 page not found\n"},
           {"another host", "GET /x/a HTTP/1.1\r\nHost: y\r\nConnection: close\r\n" + pad + "\r\n",
            404, "404 page not found\n"},
           {"host by case and port",
            "OPTIONS /x/ HTTP/1.1\r\nHost: X:8443\r\nConnection: close\r\n\r\n", 200, ""},
           {"pre-flight without padding", Req("OPTIONS", "/x/", ""), 200, ""},
           {"GET with a sequence", Req("GET", "/x/" + sid + "/1", pad), 404,
            "404 page not found\n"},
           {"seq not a number", Req("POST", "/x/" + sid + "/1x", pad, "a"), 400,
            "invalid xhttp seq\n"},
           {"seq past 64 bits", Req("POST", "/x/" + sid + "/18446744073709551616", pad, "a"), 400,
            "invalid xhttp seq\n"},
           {"declared body too large",
            "POST /x/" + sid + "/0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + pad +
                "Content-Length: 5000\r\n\r\n",
            413, "body too large\n"},
           {"chunked body too large",
            "POST /x/" + sid + "/0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + pad +
                "Transfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'a') +
                "\r\n0\r\n\r\n",
            413, "body too large\n"},
       }) {
    SCOPED_TRACE(c.what);
    auto [status, text] = Raw(h.Port(), c.request);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(text, c.text);
  }
  // The pre-flight's cross-origin headers and response padding.
  {
    // Raw gives back no headers, so this exchange reads the response head itself.
    auto c = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(h.Port()));
    ASSERT_TRUE(c.ok());
    (*c)->Write(Bytes(Req("OPTIONS", "/x/", "Origin: https://a.example\r\n")));
    auto src = std::make_shared<h1::Source>();
    src->conn = *c;
    (*c)->SetReadDeadline(After(std::chrono::seconds(10)));
    auto head = h1::ReadResponseHead(*src);
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->header.Get("Access-Control-Allow-Origin"), "https://a.example");
    EXPECT_GE(head->header.Get("X-Padding").size(), 100u);
    (*c)->Close();
  }

  // A second stream-up upload of one session is refused while the first is open.
  auto first = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(h.Port()));
  ASSERT_TRUE(first.ok());
  (*first)->Write(Bytes("POST /x/" + sid + " HTTP/1.1\r\nHost: x\r\n" + pad +
                        "Transfer-Encoding: chunked\r\n\r\n"));
  auto src = std::make_shared<h1::Source>();
  src->conn = *first;
  (*first)->SetReadDeadline(After(std::chrono::seconds(10)));
  // Reading this reply before the second request is sent fixes the order: the session already
  // holds the first upload, whose chunked body is left without an end.
  auto head = h1::ReadResponseHead(*src);
  ASSERT_TRUE(head.ok()) << head.error().Text();
  EXPECT_EQ(head->status, 200);
  // Has to arrive within the 500 ms session wait, while the first upload's session still exists.
  // The refusal is the upload queue's own error, sent as the reply's text with status 409.
  auto second = Raw(h.Port(), "POST /x/" + sid + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                  pad + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(second.first, 409);
  EXPECT_EQ(second.second, "uploadQueue.reader already exists\n");
  (*first)->Close();
}

// With the payload placement "auto", header pieces come before cookie pieces and the body; an
// empty packet is answered "no-store" and only moves the sequence on.
TEST(XhttpServer, AutoPlacementOrderAndEmptyPackets) {
  Config scfg;
  scfg.Path = "/x";
  scfg.UplinkDataPlacement = "auto";
  scfg.UplinkDataKey = "d";
  testing::Harness h(scfg);
  const std::string pad = "Referer: https://x/x/?x_padding=" + std::string(200, 'X') + "\r\n";
  // The download is opened first, so the session has both directions from the start and does not
  // depend on the wait for a download.
  auto down = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(h.Port()));
  ASSERT_TRUE(down.ok());
  (*down)->Write(Bytes("GET /x/s HTTP/1.1\r\nHost: x\r\n" + pad + "\r\n"));
  // The GET alone is enough for the handler to produce the server's end of the stream; no upload
  // has been sent yet.
  auto server_end = h.Next();
  ASSERT_EQ(server_end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  net::ConnPtr s = server_end.get();
  // Sends one packet on a connection of its own and returns the reply's head, which is where the
  // status and the cache header are found.
  auto post = [&](int seq, const std::string& extra, const std::string& body) {
    auto c = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(h.Port()));
    EXPECT_TRUE(c.ok());
    (*c)->Write(Bytes("POST /x/s/" + std::to_string(seq) +
                      " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + pad + extra +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    auto src = std::make_shared<h1::Source>();
    src->conn = *c;
    (*c)->SetReadDeadline(After(std::chrono::seconds(10)));
    auto head = h1::ReadResponseHead(*src);
    (*c)->Close();
    return head.ok() ? *head : h1::ResponseHead{};
  };
  // Number 1 arrives before number 0. It holds no bytes but still has its place in the sequence,
  // and number 2 can only be delivered after it.
  auto first = post(1, "", "");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header.Get("Cache-Control"), "no-store");
  // The header pieces "QU" and "I" join to "QUI", base64 for "AB"; the cookie piece "Qw" is "C"
  // and the body adds "DE", so this packet yields "ABCDE". A piece can end in the middle of a
  // base64 group, so the header pieces have to be joined before they are decoded.
  EXPECT_EQ(post(0, "D-0: QU\r\nD-1: I\r\nCookie: d_0=Qw\r\n", "DE").status, 200);
  // "!!" is not base64, so the request is refused and must not use up number 2. If it did, the "F"
  // sent next under the same number would not get through.
  EXPECT_EQ(post(2, "D-0: !!\r\n", "").status, 400);
  EXPECT_EQ(post(2, "", "F").status, 200);
  uint8_t got[6];
  s->SetReadDeadline(After(std::chrono::seconds(10)));
  ASSERT_FALSE(net::ReadFull(*s, got).err);
  EXPECT_EQ(Text(got), "ABCDEF");
  s->Close();
  (*down)->Close();
}

// Thousands of sessions that never get their download, each with packets far ahead of what was
// delivered: the sessions go after their wait, and what they held is bounded meanwhile.
TEST(XhttpServer, HalfOpenSessionsAreBoundedAndReaped) {
  Config scfg;
  scfg.Path = "/x";
  scfg.ScMaxBufferedPosts = "2";
  testing::Harness h(scfg);
  h.Handler().SetSessionWait(std::chrono::milliseconds(300));
  const std::string pad = "Referer: https://x/x/?x_padding=" + std::string(200, 'X') + "\r\n";
  // One connection carries many requests.
  auto c = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(h.Port()));
  ASSERT_TRUE(c.ok());
  std::string batch;
  // Stays below kMaxPendingSessions, which is 4096, so each upload is due a 200 and none the 503
  // given past that cap.
  const int kSessions = 2000;
  for (int i = 0; i < kSessions; ++i)
    batch += "POST /x/s" + std::to_string(i) + "/" + std::to_string(1000000 + i) +
             " HTTP/1.1\r\nHost: x\r\n" + pad + "Content-Length: 3\r\n\r\nabc";
  // Sent from another task because the replies have to be read while the requests still go out;
  // otherwise both ends could stall on full buffers.
  auto sent = std::async(std::launch::async, [&] { return (*c)->Write(Bytes(batch)).err; });
  auto src = std::make_shared<h1::Source>();
  src->conn = *c;
  (*c)->SetReadDeadline(After(std::chrono::seconds(60)));
  // The requests were sent without waiting for answers, and the replies come back in the same
  // order. With no bodies between them the heads can be read one after another from the one
  // source.
  for (int i = 0; i < kSessions; ++i) {
    auto head = h1::ReadResponseHead(*src);
    ASSERT_TRUE(head.ok()) << i << ": " << head.error().Text();
    ASSERT_EQ(head->status, 200) << i;
    // Replies to packet uploads have no body.
    ASSERT_EQ(head->header.Get("Content-Length"), "0");
  }
  EXPECT_FALSE(sent.get());
  (*c)->Close();
  // The first sessions may already be gone after their 300 ms, so only an upper bound can be
  // checked here.
  EXPECT_LE(h.Handler().Sessions(), static_cast<size_t>(kSessions));
  // Every session is reaped once its wait is over.
  for (int i = 0; i < 100 && h.Handler().Sessions() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loop above polls up to 100 times, 100 ms apart, which leaves about 10 s for a wait of 300
  // ms.
  EXPECT_EQ(h.Handler().Sessions(), 0u);
}

TEST(XhttpClient, StatusErrorsAndSetup) {
  Config bad;
  // Mode names are matched with their case, so this one is unknown.
  bad.Mode = "Packet-Up";
  EXPECT_EQ(Client::New(bad, nullptr, nullptr, false).error().Text(),
            "xhttp mode Packet-Up is not implemented yet");
  Config reuse;
  reuse.ReuseSettings = ReuseConfig{};
  reuse.DownloadConfig = std::make_shared<Config>();
  // With reuse configured, the separate download side needs a manager of its own, and that one
  // needs a transport maker, which is passed as null here.
  EXPECT_EQ(Client::New(
                reuse, [] { return RoundTripperPtr(); }, nullptr, false)
                .error()
                .Text(),
            "xhttp: download manager requires download transport maker");
  // Creating an "h3" transport without a way to dial QUIC succeeds; the error comes with the first
  // request.
  auto h3 = NewTransport(nullptr, nullptr, {"h3"}, Duration{});
  EXPECT_EQ(h3->RoundTrip(Background(), ClientRequest{}, nullptr).error().Text(),
            "xhttp HTTP/3 requires TLS");

  // A server path the client does not use: the download is answered 404, and the first read
  // says so.
  Config scfg;
  scfg.Path = "/x";
  testing::Harness h(scfg, torvane::testing::ServeEcho);
  for (bool h2 : {true, false}) {
    for (const char* mode : {"stream-one", "stream-up", "packet-up"}) {
      SCOPED_TRACE(std::string(mode) + (h2 ? " h2" : " http/1.1"));
      Config ccfg;
      ccfg.Mode = mode;
      ccfg.Path = "/elsewhere";
      auto client = h.NewClient(ccfg, h2);
      auto c = client->Dial(Background());
      // The dial succeeds although the path is wrong: the reply's status is not awaited here and
      // reaches the caller through the read.
      ASSERT_TRUE(c.ok()) << c.error().Text();
      (*c)->Write(Bytes("hi"));
      uint8_t b[4];
      auto r = (*c)->Read(b);
      // In stream-one a single request carries both directions, so its message names no direction.
      // The other modes name the request that failed, as in "xhttp packet-up download bad status:
      // 404 Not Found".
      EXPECT_EQ(r.err.Text(), std::string("xhttp ") + mode +
                                  (std::string(mode) == "stream-one" ? "" : " download") +
                                  " bad status: 404 Not Found");
      (*c)->Close();
      client->Close();
    }
  }
  // A server that takes the download but refuses packet uploads: the first batch fails, and
  // every later write returns that failure.
  Config up_only;
  up_only.Path = "/x";
  // With its mode fixed to stream-up the server still accepts the download GET, which the two
  // modes have in common, but answers numbered uploads with 404.
  up_only.Mode = "stream-up";
  testing::Harness refusing(up_only, torvane::testing::ServeEcho);
  for (bool h2 : {true, false}) {
    SCOPED_TRACE(h2 ? "h2" : "http/1.1");
    Config ccfg;
    ccfg.Mode = "packet-up";
    ccfg.ScMinPostsIntervalMs = "1";
    auto client = refusing.NewClient(ccfg, h2);
    auto c = client->Dial(Background());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    Error last;
    // A write can return before its packet has been answered, so the failure shows only on a later
    // one. 200 tries with 5 ms between them allow about a second for it.
    for (int i = 0; i < 200 && !last; ++i) {
      last = (*c)->Write(Bytes("data")).err;
      if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(last.Text(), "xhttp packet-up bad status: 404 Not Found");
    EXPECT_EQ((*c)->Write(Bytes("more")).err.Text(), last.Text());
    (*c)->Close();
    client->Close();
  }

  // Nothing listens: the dial fails.
  Config none;
  none.Host = "127.0.0.1:1";
  DialRawFunc dial = [](const ContextPtr& ctx) { return net::Dial(ctx, "tcp", "127.0.0.1:1"); };
  auto client = Client::New(
      none, [dial] { return NewTransport(dial, nullptr, {}, Duration{}); }, nullptr, false);
  ASSERT_TRUE(client.ok());
  // Creating the client does not connect, so the refused connection is reported by Dial.
  EXPECT_FALSE((*client)->Dial(Background()).ok());
}

// The transport's time limits on both HTTP versions: a kept connection that carried nothing for
// the idle limit is closed (the server sees it end), and a request whose answer's head does not
// come in time fails with ResponseHeaderTimeout, well before its own context ends.
TEST(XHTTPTransport, IdleConnectionsCloseAndSilentAnswersTimeOut) {
  const Duration limit = std::chrono::milliseconds(300);
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "http/1.1");
    std::atomic<int> ended{0};
    auto answer = [](std::string_view path) { return path == "/ok"; };
    torvane::testing::Server server([&](net::ConnPtr c) {
      if (h2) {
        http2::DuplexOptions o;
        // Far longer than the client's 300 ms, so an early end of the connection is the client's
        // doing and not the server's.
        o.idle_timeout = std::chrono::seconds(120);
        http2::ServeConn(
            c,
            [&](http2::ServerStream& s) {
              if (!answer(s.Request().path)) {
                // Holding the handler here keeps the stream open without a response head until the
                // client gives up on it.
                s.Closed()->WaitFor(std::chrono::seconds(60));  // no answer
                return;
              }
              s.Respond(200, {{"content-length", "2"}});
              s.ResponseBody()->Write(Bytes("ok"));
              s.ResponseBody()->CloseWrite();
            },
            o);
      } else {
        std::string pending;
        for (;;) {
          std::string head =
              torvane::testing::ReadUntil(*c, "\r\n\r\n", pending, std::chrono::seconds(60));
          // An empty head leaves the loop, and this is how the client's closing of the connection
          // comes to be counted in ended.
          if (head.empty()) break;
          const size_t sp = head.find(' ');
          // Takes the second word of the request line. In "GET /ok HTTP/1.1" the spaces are at 3
          // and 7, so three characters from position 4 give "/ok".
          const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
          if (answer(path)) c->Write(Bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
        }
      }
      c->Close();
      ended++;
    });
    DialRawFunc dial = [&](const ContextPtr& ctx) {
      return net::Dial(ctx, "tcp", server.Address());
    };
    // The same 300 ms serves as the idle limit and as the limit for the response head.
    auto transport = NewTransport(dial, nullptr, {h2 ? "h2" : "http/1.1"}, Duration{}, nullptr, 16,
                                  0, TransportLimits{limit, limit});
    ClientRequest req;
    req.method = "GET";
    req.scheme = "http";
    req.host = server.Address();
    req.path = "/ok";
    const TimePoint start = Now();
    auto r = transport->RoundTrip(Background(), req, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    std::string got;
    // The body is read to its end and closed so that the connection is free again; only then can
    // it count as unused.
    for (uint8_t buf[64];;) {
      auto n = r->body->Read(buf);
      got.append(reinterpret_cast<const char*>(buf), n.n);
      if (n.err) break;
    }
    EXPECT_EQ(got, "ok");
    r->body->Close();
    // Kept for later requests, then closed once it stayed unused for the limit.
    for (TimePoint until = Now() + std::chrono::seconds(20); Now() < until && ended.load() == 0;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ended.load(), 1);
    // start was taken before the request, so a connection closed in less than the limit would fail
    // here.
    EXPECT_GE(Now() - start, limit);

    // The first connection has ended by now, so this request needs a new one, and the server
    // leaves it without an answer.
    req.path = "/silent";
    // 60 s is far beyond the 300 ms limit, so the context cannot be what ends the request. The
    // check of ctx->Err() below confirms that it was still running.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
    const TimePoint asked = Now();
    auto silent = transport->RoundTrip(ctx, req, nullptr);
    ASSERT_FALSE(silent.ok());
    EXPECT_TRUE(Is(silent.error(), ResponseHeaderTimeout)) << silent.error().Text();
    EXPECT_TRUE(silent.error().Timeout());
    EXPECT_EQ(silent.error().Text(), "timeout awaiting response headers");
    EXPECT_GE(Now() - asked, limit);
    // A loose bound that allows for a slow machine and still tells the header limit from the
    // context's 60 s.
    EXPECT_LT(Now() - asked, std::chrono::seconds(30));
    EXPECT_FALSE(ctx->Err());
    cancel();
    transport->Close();
  }
}

}  // namespace
}  // namespace torvane::transport::xhttp::xhttp_test
