/*
 * Exercises the framing, stream order, settings, GOAWAY, datagram and capsule code through byte
 * buffers alone, with no connection. The reader tests encode one stream and feed it in pieces of
 * several sizes, expecting the same result however the bytes are split. The refusal tests compare
 * the code that H3ErrorCode finds in the returned error, so they do not depend on the message
 * text.
 */
#include "core/transport/http3/frames.h"

#include <gtest/gtest.h>

#include "core/transport/http3/datagram.h"
#include "core/transport/http3/errors.h"
#include "core/transport/http3/settings.h"

namespace torvane::transport::http3::frames_test {
namespace {

// What a FrameReader produced over a whole stream: collected frames in order, the payload of all
// DATA frames joined together, and how many DATA frames came to their end.
struct Seen {
  std::vector<std::pair<uint64_t, Bytes>> frames;
  Bytes data;
  int dataEnds = 0;
};

// Feeds `in` in pieces of `chunk` bytes; the first error, if any.
Error FeedAll(FrameReader& r, ByteView in, size_t chunk, Seen& seen) {
  while (!in.empty()) {
    ByteView piece = in.first(std::min(chunk, in.size()));
    // One Feed call may use only part of the piece, so the rest is offered again until nothing is
    // left. This relies on Feed making progress whenever it succeeds.
    while (!piece.empty()) {
      FrameReader::Event ev;
      auto n = r.Feed(piece, ev);
      if (!n.ok()) return n.error();
      piece = piece.subspan(*n);
      if (ev.kind == FrameReader::Kind::kRecord) {
        // The value is a view, so its bytes are copied to outlast the event and the piece.
        seen.frames.push_back({ev.type, Bytes(ev.value.begin(), ev.value.end())});
      } else if (ev.kind == FrameReader::Kind::kPiece) {
        seen.data.insert(seen.data.end(), ev.value.begin(), ev.value.end());
        // The flag adds one for the last piece of a DATA frame, so the count shows frames even
        // though their payloads are joined.
        seen.dataEnds += ev.end;
      }
    }
    in = in.subspan(std::min(chunk, in.size()));
  }
  return {};
}

TEST(FrameReader, FramesInAnyPiecesUnknownTypesSkipped) {
  Settings s;
  s.enableConnectProtocol = true;
  Bytes stream = EncodeSettingsFrame(s);
  Bytes grease(5000, 0xaa);
  // The 5000 bytes are well over the reader's limit of 1024, which shows that skipping is decided
  // before the length is checked.
  AppendFrame(stream, GreaseValue(7), grease);  // skipped, however long
  AppendFrame(stream, 0x1234567, {});           // unknown, empty
  Bytes body(70000, 0x5a);
  AppendFrame(stream, kFrameData, body);  // DATA is never collected: any length
  // An empty DATA frame adds no payload but must still report its end, which makes the expected
  // dataEnds 2.
  AppendFrame(stream, kFrameData, {});
  Bytes headers = {1, 2, 3};
  AppendFrame(stream, kFrameHeaders, headers);
  Bytes goaway = EncodeGoaway(8);
  stream.insert(stream.end(), goaway.begin(), goaway.end());
  // Pieces of one byte split every multi-byte header and payload; the last size offers the entire
  // stream at once.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader r(1024);
    Seen seen;
    ASSERT_FALSE(FeedAll(r, stream, chunk, seen));
    EXPECT_TRUE(r.AtFrameBoundary());
    // SETTINGS, HEADERS and GOAWAY are collected; the two unknown frames leave no trace, and DATA
    // goes to `data` instead.
    ASSERT_EQ(seen.frames.size(), 3u);
    EXPECT_EQ(seen.frames[0].first, kFrameSettings);
    EXPECT_EQ(seen.frames[1], (std::pair<uint64_t, Bytes>{kFrameHeaders, headers}));
    EXPECT_EQ(seen.frames[2].first, kFrameGoaway);
    EXPECT_EQ(*ParseGoaway(seen.frames[2].second), 8u);
    EXPECT_EQ(seen.data, body);
    EXPECT_EQ(seen.dataEnds, 2);
  }
}

TEST(FrameReader, RefusesOversizedAndHTTP2Frames) {
  struct Case {
    uint64_t type, length;
    uint64_t code;
  };
  // Only headers are fed, so each refusal has to come from the type and length before any payload
  // arrives. The length 1025 is one past the limit of 1024, and 2^40 shows that a huge length is
  // refused without its payload being awaited.
  for (const Case& c : {Case{kFrameHeaders, 1025, kH3ExcessiveLoad},
                        Case{kFrameSettings, uint64_t{1} << 40, kH3ExcessiveLoad},
                        Case{0x02, 0, kH3FrameUnexpected}, Case{0x06, 8, kH3FrameUnexpected},
                        Case{0x08, 4, kH3FrameUnexpected}, Case{0x09, 0, kH3FrameUnexpected}}) {
    SCOPED_TRACE(c.type);
    Bytes in;
    AppendFrameHeader(in, c.type, c.length);
    FrameReader r(1024);
    Seen seen;
    Error e = FeedAll(r, in, 1, seen);
    EXPECT_EQ(H3ErrorCode(e), c.code) << e.Text();
  }
  // A stream that ends inside a frame is not at a boundary.
  FrameReader r;
  Bytes in;
  AppendFrameHeader(in, kFrameHeaders, 10);
  // One of the ten promised payload bytes: no error yet, but the frame is still open.
  in.push_back(1);
  Seen seen;
  ASSERT_FALSE(FeedAll(r, in, 3, seen));
  EXPECT_FALSE(r.AtFrameBoundary());
}

TEST(StreamRules, ControlAndRequestStreams) {
  struct Case {
    bool control;
    std::vector<std::pair<uint64_t, bool>> frames;  // type, interim
    uint64_t code;                                  // of the last frame; 0: all fine
  };
  // Each case is a sequence in which only the last frame may fail. The long request case runs
  // through an interim response, the final HEADERS, two DATA frames and trailers; the last case
  // shows that an unknown type between HEADERS and DATA does not disturb the order.
  for (const Case& c : {
           Case{true, {{kFrameSettings, false}, {kFrameGoaway, false}, {0x21, false}}, 0},
           Case{true, {{kFrameGoaway, false}}, kH3MissingSettings},
           Case{true, {{kFrameSettings, false}, {kFrameSettings, false}}, kH3FrameUnexpected},
           Case{true, {{kFrameSettings, false}, {kFrameData, false}}, kH3FrameUnexpected},
           Case{true, {{kFrameSettings, false}, {kFrameHeaders, false}}, kH3FrameUnexpected},
           Case{false,
                {{kFrameHeaders, true},
                 {kFrameHeaders, false},
                 {kFrameData, false},
                 {kFrameData, false},
                 {kFrameHeaders, false}},
                0},
           Case{false, {{kFrameData, false}}, kH3FrameUnexpected},
           Case{false,
                {{kFrameHeaders, false}, {kFrameHeaders, false}, {kFrameData, false}},
                kH3FrameUnexpected},
           Case{false, {{kFrameHeaders, false}, {kFrameSettings, false}}, kH3FrameUnexpected},
           Case{false, {{kFrameHeaders, false}, {kFrameGoaway, false}}, kH3FrameUnexpected},
           Case{false, {{kFramePushPromise, false}}, kH3IdError},
           Case{false, {{kFrameHeaders, false}, {0x99, false}, {kFrameData, false}}, 0},
       }) {
    // Both objects are fresh for each case, so no state carries over; `control` selects the one
    // that is driven.
    ControlStreamRules control;
    RequestStreamRules request;
    Error last;
    for (size_t i = 0; i < c.frames.size(); i++) {
      last = c.control ? control.OnFrame(c.frames[i].first)
                       : request.OnFrame(c.frames[i].first, c.frames[i].second);
      // Earlier frames must pass, otherwise the expected code could come from the wrong frame.
      if (i + 1 < c.frames.size()) ASSERT_FALSE(last) << i << " " << last.Text();
    }
    // Success carries no detail, so H3ErrorCode gives 0 and matches the cases marked as fine.
    EXPECT_EQ(H3ErrorCode(last), c.code) << last.Text();
  }
}

TEST(Settings, RoundTripAndRefusals) {
  Settings s;
  s.enableConnectProtocol = true;
  s.h3Datagram = true;
  s.maxFieldSectionSize = 16384;
  // The list holds a repeated ID and an ID that also has its own field, each with a conflicting
  // value, so the checks below can tell which one won. Neither 0x276 nor 0xffd277 has the grease
  // form, so both can survive parsing.
  s.extra = {{0x276, 1}, {0x276, 2}, {kSettingH3Datagram, 0}, {0xffd277, 1}};
  Bytes frame = EncodeSettingsFrame(s);
  FrameHeader h;
  ASSERT_EQ(ParseFrameHeader(frame, h), Parse::kOk);
  EXPECT_EQ(h.type, kFrameSettings);
  // ParseSettings takes the payload alone, so the frame's type and length are cut off first.
  auto back = ParseSettings(ByteView(frame).subspan(h.headerLength));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->qpackMaxTableCapacity, 0u);
  EXPECT_TRUE(back->enableConnectProtocol);
  EXPECT_TRUE(back->h3Datagram);
  EXPECT_EQ(back->maxFieldSectionSize, 16384u);
  // The first of a repeated extra setting stays; one of ours among the extras is dropped.
  EXPECT_EQ(back->extra, (std::vector<std::pair<uint64_t, uint64_t>>{{0x276, 1}, {0xffd277, 1}}));
  EXPECT_EQ(back->Extra(0x276), 1u);
  EXPECT_FALSE(back->Extra(0x277));

  struct Bad {
    Bytes payload;
    uint64_t code;
  };
  // Bytes below 0x40 are varints of one byte, so these payloads read as pairs of identifier and
  // value. A lone 0x40 announces a varint of two bytes and stops after the first, so it is a frame
  // error, not a settings error.
  for (const Bad& b : {Bad{{0x02, 0x00}, kH3SettingsError},              // HTTP/2's ENABLE_PUSH
                       Bad{{0x05, 0x01}, kH3SettingsError},              // and MAX_FRAME_SIZE
                       Bad{{0x08, 0x01, 0x08, 0x01}, kH3SettingsError},  // twice
                       Bad{{0x08, 0x02}, kH3SettingsError}, Bad{{0x33, 0x05}, kH3SettingsError},
                       Bad{{0x01}, kH3FrameError},  // a setting without value
                       Bad{{0x40}, kH3FrameError}}) {
    auto r = ParseSettings(b.payload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(H3ErrorCode(r.error()), b.code) << r.error().Text();
  }
  // Grease settings are dropped; an empty SETTINGS is fine.
  Bytes grease;
  // GreaseValue(3) is 0x1f * 3 + 0x21 = 126.
  quic::AppendVarint(grease, GreaseValue(3));
  quic::AppendVarint(grease, 77);
  EXPECT_TRUE(ParseSettings(grease)->extra.empty());
  EXPECT_TRUE(ParseSettings({}).ok());
}

TEST(Goaway, ParseAndCheck) {
  EXPECT_EQ(H3ErrorCode(ParseGoaway({}).error()), kH3FrameError);
  // A complete ID of 4 followed by one stray byte.
  EXPECT_EQ(H3ErrorCode(ParseGoaway(Bytes{0x04, 0x00}).error()), kH3FrameError);
  EXPECT_FALSE(CheckServerGoaway(8, std::nullopt));
  // The ID may fall from 8 to 4; the next check shows that it may not rise from 8 to 12.
  EXPECT_FALSE(CheckServerGoaway(4, 8));
  EXPECT_EQ(H3ErrorCode(CheckServerGoaway(12, 8)), kH3IdError);
  EXPECT_EQ(H3ErrorCode(CheckServerGoaway(2, std::nullopt)), kH3IdError);
}

TEST(HTTPDatagram, QuarterStreamIDs) {
  Bytes payload = {9, 8, 7};
  // The stream ID is sent divided by 4, so 400 travels as 100. That is above 63, the most a varint
  // of one byte can hold, so the prefix takes two bytes, the first carrying the length mark 0x40.
  Bytes d = EncodeHTTPDatagram(400, payload);
  EXPECT_EQ(d[0], 0x40);  // 100 in two bytes
  EXPECT_EQ(d[1], 100);
  auto back = ParseHTTPDatagram(d);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->streamId, 400u);
  EXPECT_EQ(Bytes(back->payload.begin(), back->payload.end()), payload);
  EXPECT_EQ(H3ErrorCode(ParseHTTPDatagram({}).error()), kH3DatagramError);
  Bytes huge;
  // Read as a quarter stream ID, this is a valid varint, but four times it would exceed the
  // largest stream ID.
  quic::AppendVarint(huge, quic::kMaxVarint);
  EXPECT_EQ(H3ErrorCode(ParseHTTPDatagram(huge).error()), kH3DatagramError);
}

TEST(CapsuleReader, SplitsLimitsAndSkips) {
  Bytes stream;
  Bytes dgram(100, 1), big(5000, 2), addr = {1, 2, 3, 4};
  AppendCapsule(stream, kCapsuleDatagram, dgram);
  // The capsules after this one prove that the skip ends at exactly the right byte.
  AppendCapsule(stream, 0x01, big);  // over the limit, not a datagram: skipped
  AppendCapsule(stream, 0x02, addr);
  AppendCapsule(stream, kCapsuleDatagram, {});
  for (size_t chunk : {size_t{1}, size_t{13}, stream.size()}) {
    CapsuleReader r(1024);
    std::vector<std::pair<uint64_t, Bytes>> got;
    for (ByteView in(stream); !in.empty();) {
      ByteView piece = in.first(std::min(chunk, in.size()));
      in = in.subspan(piece.size());
      // As with frames, Feed may stop partway through a piece, for instance where a capsule ends,
      // so the remainder is fed again.
      while (!piece.empty()) {
        CapsuleReader::Event ev;
        auto n = r.Feed(piece, ev);
        ASSERT_TRUE(n.ok());
        piece = piece.subspan(*n);
        if (ev.kind == RecordReader::Kind::kRecord) {
          got.push_back({ev.type, Bytes(ev.value.begin(), ev.value.end())});
        }
      }
    }
    EXPECT_TRUE(r.AtBoundary());
    // Capsules keep their order, and the empty DATAGRAM capsule is still reported, with an empty
    // value.
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, Bytes>>{
                       {kCapsuleDatagram, dgram}, {0x02, addr}, {kCapsuleDatagram, {}}}));
  }
  CapsuleReader r(1024);
  Bytes tooBig;
  quic::AppendVarint(tooBig, kCapsuleDatagram);
  // One byte over the limit; the header alone is enough for the refusal.
  quic::AppendVarint(tooBig, 1025);
  CapsuleReader::Event ev;
  EXPECT_EQ(H3ErrorCode(r.Feed(tooBig, ev).error()), kH3DatagramError);
}

}  // namespace
}  // namespace torvane::transport::http3::frames_test
