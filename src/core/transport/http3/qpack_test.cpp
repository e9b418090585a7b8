/*
 * Tests field compression and the mapping of message heads to fields, without any network. The
 * compression tests run an encoder against a decoder, then feed hand-written bytes to each to
 * check results and error codes. The header tests build field lists from heads, parse them back,
 * and try lists that each break one rule. An Error converts to true when it is set, so
 * EXPECT_FALSE on a call returning one means that the call succeeded.
 */
#include "core/transport/http3/qpack.h"

#include <gtest/gtest.h>

#include "core/transport/http3/errors.h"
#include "core/transport/http3/headers.h"

namespace torvane::transport::http3::qpack_test {
namespace {

// One encoder and one decoder serve all three streams, so the later rounds also show that earlier
// sections leave nothing behind that changes the result. The 3000-byte value makes the length too
// big for a single byte.
TEST(Qpack, RoundTripWithStaticTableAndLiterals) {
  QpackEncoder enc;
  QpackDecoder dec;
  Fields fields = {{":method", "GET"},
                   {":scheme", "https"},
                   {":authority", "www.example.com"},
                   {":path", "/index.html?q=1"},
                   {"user-agent", "tarnwell"},
                   {"x-long", std::string(3000, 'z')},
                   {"accept", "*/*"}};
  for (int64_t stream : {0, 4, 400}) {
    auto section = enc.Encode(stream, fields);
    ASSERT_TRUE(section.ok());
    // No dynamic table: the prefix is two zero bytes (required insert count and base).
    ASSERT_GE(section->size(), 2u);
    EXPECT_EQ((*section)[0], 0);
    EXPECT_EQ((*section)[1], 0);
    auto back = dec.Decode(stream, *section);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, fields);
  }
}

// Checks the decoder against bytes not made by our own encoder, since a round trip alone would
// miss a mistake that both sides share.
TEST(Qpack, DecodesPublishedEncodings) {
  QpackDecoder dec;
  struct Case {
    Bytes section;
    Fields fields;
  };
  for (const Case& c : {
           // RFC 9204 appendix B.1: a literal with a static name reference.
           Case{{0x00, 0x00, 0x51, 0x0b, 0x2f, 0x69, 0x6e, 0x64, 0x65, 0x78, 0x2e, 0x68, 0x74, 0x6d,
                 0x6c},
                {{":path", "/index.html"}}},
           // A Huffman-coded value (the code of RFC 7541 appendix C.4.1).
           Case{{0x00, 0x00, 0x50, 0x8c, 0xf1, 0xe3, 0xc2, 0xe5, 0xf2, 0x3a, 0x6b, 0xa0, 0xab, 0x90,
                 0xf4, 0xff},
                {{":authority", "www.example.com"}}},
           // Indexed static fields: :method GET (17), :status 200 (25).
           Case{{0x00, 0x00, 0xd1, 0xd9}, {{":method", "GET"}, {":status", "200"}}},
       }) {
    auto got = dec.Decode(0, c.section);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.fields);
  }
}

TEST(Qpack, RefusesWhatNeedsADynamicTableAndOversizedSections) {
  struct Case {
    Bytes section;
    uint64_t code;
  };
  for (const Case& c : {
           Case{{0x03, 0x81, 0x10}, kQpackDecompressionFailed},        // refers to inserted entries
           Case{{0x00, 0x00, 0x80}, kQpackDecompressionFailed},        // dynamic index, no table
           Case{{0x00, 0x00, 0xff, 0x7f}, kQpackDecompressionFailed},  // static index 126 + ...
           Case{{0x00, 0x00, 0x51, 0x0b, 0x2f}, kQpackDecompressionFailed},  // truncated
           Case{{0x00}, kQpackDecompressionFailed},
       }) {
    // A new decoder for each case, so that no failure can be carried over from the case before.
    QpackDecoder dec;
    auto got = dec.Decode(0, c.section);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(H3ErrorCode(got.error()), c.code) << got.error().Text();
  }
  QpackEncoder enc;
  Fields big = {{"x-a", std::string(600, 'a')}, {"x-b", std::string(600, 'b')}};
  // Each field counts 3 + 600 + 32 = 635. The first fits under 1000 and the second brings the sum
  // to 1270, so the limit is shown to cover the whole section, not single fields.
  QpackDecoder small(1000);
  auto got = small.Decode(0, *enc.Encode(0, big));
  EXPECT_EQ(H3ErrorCode(got.error()), kH3ExcessiveLoad);

  // The encoder stream may only set a capacity of 0.
  QpackDecoder dec;
  EXPECT_FALSE(dec.FeedEncoderStream(Bytes{0x20}));
  EXPECT_EQ(H3ErrorCode(dec.FeedEncoderStream(Bytes{0x3f, 0xbd, 0x01})), kQpackEncoderStreamError);
  // dec has just failed on its encoder stream, so the next instruction gets a decoder with no
  // error behind it.
  QpackDecoder dec2;
  // Insert with a static name reference (":authority" = "x").
  EXPECT_EQ(H3ErrorCode(dec2.FeedEncoderStream(Bytes{0xc0, 0x01, 'x'})), kQpackEncoderStreamError);
  // A stream cancellation on the decoder stream is fine; an acknowledgement of nothing is not.
  EXPECT_FALSE(enc.FeedDecoderStream(Bytes{0x44}));
  // Comes last because it puts enc's decoder stream into error; the accepted cancellation has to
  // be tried before it.
  EXPECT_EQ(H3ErrorCode(enc.FeedDecoderStream(Bytes{0x81})), kQpackDecoderStreamError);
}

TEST(Headers, RequestsInTheHTTP2Shapes) {
  http2::RequestHead get;
  get.authority = "example.com:443";
  get.path = "/a?b";
  // "connection" and "host" must both vanish from the output: the first is specific to a
  // connection, and the second would contradict :authority.
  get.fields = {{"accept", "*/*"}, {"connection", "close"}, {"host", "x"}};
  // Method and scheme were never set on this head, so the GET and https expected below are the
  // defaults of RequestHead.
  http2::Fields f = RequestFields(get);
  EXPECT_EQ(f, (http2::Fields{{":method", "GET"},
                              {":scheme", "https"},
                              {":authority", "example.com:443"},
                              {":path", "/a?b"},
                              {"accept", "*/*"}}));
  auto back = ParseRequestFields(f, false);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->path, "/a?b");
  EXPECT_EQ(back->fields, (http2::Fields{{"accept", "*/*"}}));

  http2::RequestHead connect;
  connect.method = "CONNECT";
  connect.authority = "10.0.0.1:22";
  // The default scheme must not show up for a plain CONNECT, which the parser would refuse if it
  // did.
  EXPECT_EQ(RequestFields(connect),
            (http2::Fields{{":method", "CONNECT"}, {":authority", "10.0.0.1:22"}}));
  EXPECT_TRUE(ParseRequestFields(RequestFields(connect), false).ok());

  // The same CONNECT with a protocol set takes the other branch: :scheme and :path are now sent,
  // and :protocol comes directly after :method.
  http2::RequestHead udp = connect;
  udp.protocol = "connect-udp";
  udp.path = "/.well-known/masque/udp/10.0.0.1/53/";
  http2::Fields uf = RequestFields(udp);
  EXPECT_EQ(uf[1], (std::pair<std::string, std::string>{":protocol", "connect-udp"}));
  // The same fields are refused or accepted by the extendedConnect flag alone, which stands for
  // our having announced the setting.
  EXPECT_FALSE(ParseRequestFields(uf, false).ok());
  auto ext = ParseRequestFields(uf, true);
  ASSERT_TRUE(ext.ok());
  EXPECT_EQ(ext->protocol, "connect-udp");

  // Host stands in for a missing :authority.
  auto hosted = ParseRequestFields(
      {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "h"}}, false);
  ASSERT_TRUE(hosted.ok());
  EXPECT_EQ(hosted->authority, "h");
}

TEST(Headers, MalformedMessages) {
  const http2::Fields base = {
      {":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};
  // Appends to a valid request made of pseudo-headers only. An extra ":method" therefore fails as
  // repeated, not as late; the case that puts "x" before ":path" covers lateness.
  auto with = [&](http2::Fields extra) {
    http2::Fields f = base;
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  for (const http2::Fields& f : {
           http2::Fields{{":scheme", "https"}, {":authority", "a"}, {":path", "/"}},
           http2::Fields{{":method", "GET"}, {":authority", "a"}, {":path", "/"}},
           http2::Fields{{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}},
           with({{":method", "POST"}}),
           with({{"Accept", "x"}}),
           with({{"accept", "a\r\nb"}}),
           with({{"transfer-encoding", "chunked"}}),
           with({{"te", "gzip"}}),
           with({{"x", "1"}, {":path", "/b"}}),
           with({{":status", "200"}}),
           with({{"host", "b"}}),
           with({{"bad name", "1"}}),
           http2::Fields{{":method", "CONNECT"}, {":authority", "a"}, {":path", "/"}},
           http2::Fields{{":method", "CONNECT"}},
           http2::Fields{{":method", "GET"}, {":scheme", "https"}, {":path", "/"}},
       }) {
    // Extended CONNECT is allowed here, so none of these refusals can come from that switch being
    // off.
    auto r = ParseRequestFields(f, true);
    ASSERT_FALSE(r.ok()) << f.size();
    EXPECT_EQ(H3ErrorCode(r.error()), kH3MessageError);
  }
  // The counterpart to the cases above: the base request with an allowed "te" parses, so the base
  // itself is not what made them fail.
  EXPECT_TRUE(ParseRequestFields(with({{"te", "trailers"}}), false).ok());

  auto ok = ParseResponseFields({{":status", "204"}, {"server", "x"}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 204);
  // In turn: no status, too short, 101, out of range, repeated, after a regular field, and a
  // connection-specific field.
  for (const http2::Fields& f :
       {http2::Fields{}, http2::Fields{{":status", "20"}}, http2::Fields{{":status", "101"}},
        http2::Fields{{":status", "600"}}, http2::Fields{{":status", "200"}, {":status", "200"}},
        http2::Fields{{"server", "x"}, {":status", "200"}},
        http2::Fields{{":status", "200"}, {"upgrade", "h2c"}}}) {
    EXPECT_FALSE(ParseResponseFields(f).ok());
  }
  EXPECT_EQ(ResponseFields(200, {{"content-type", "text/plain"}, {"keep-alive", "1"}}),
            (http2::Fields{{":status", "200"}, {"content-type", "text/plain"}}));
  EXPECT_FALSE(CheckTrailerFields({{"grpc-status", "0"}}));
  EXPECT_TRUE(CheckTrailerFields({{":status", "200"}}));
}

}  // namespace
}  // namespace torvane::transport::http3::qpack_test
