#include "core/component/cachefile/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/utils/hash.h"

namespace torvane::component::cachefile::record_test {
namespace {

using namespace std::literals;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

WallTime At(int64_t secs, int64_t nsec = 0) { return WallTime(seconds(secs) + nanoseconds(nsec)); }

TEST(Record, EtagWireForm) {
  EtagWithHash rec{utils::MakeHash(std::string_view("abc")), "\"v1\"", At(1700000000)};
  // {"Hash": bin(16), "ETag": "\"v1\"", "Time": timestamp 32}
  EXPECT_EQ(Hex(EncodeEtagWithHash(rec)),
            "83a448617368c410900150983cd24fb0d6963f7d28e17f72"
            "a445546167a422763122"
            "a454696d65d6ff6553f100");
}

TEST(Record, TimestampFormsRoundTrip) {
  // The shortest form for each time: 4 bytes (seconds only), 8 bytes (34-bit seconds with
  // nanoseconds), 12 bytes (before 1970; after 2514 too, beyond what the clock holds).
  struct Case {
    WallTime time;
    std::string ext_head;  // the bytes that introduce the extension
  } cases[] = {
      {At(0), "d6ff"},
      {At(1700000000), "d6ff"},
      {At(1700000000, 123456789), "d7ff"},
      {At(int64_t{1} << 33, 999999999), "d7ff"},
      {At(-1, 5), "c70cff"},
      {At(-5000000000), "c70cff"},
  };
  for (const Case& c : cases) {
    StorageData rec{"payload", c.time};
    std::string wire = EncodeStorageData(rec);
    EXPECT_NE(Hex(wire).find("a454696d65" + c.ext_head), std::string::npos) << Hex(wire);
    auto back = DecodeStorageData(wire);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, rec);
  }
}

TEST(Record, LengthFormsRoundTrip) {
  // Each length in its shortest form: texts (ETag) from the one-byte head on, bytes (Data) from
  // the 8-bit form on, both up to the 32-bit form.
  struct Case {
    size_t len;
    std::string text_head, bytes_head;
  } cases[] = {
      {31, "bf", "c41f"},        {32, "d920", "c420"},        {255, "d9ff", "c4ff"},
      {256, "da0100", "c50100"}, {65535, "daffff", "c5ffff"}, {65536, "db00010000", "c600010000"},
  };
  for (const Case& c : cases) {
    const std::string body(c.len, 'v');
    EtagWithHash etag{utils::MakeHash(std::string_view("abc")), body, At(1)};
    std::string wire = Hex(EncodeEtagWithHash(etag));
    EXPECT_NE(wire.find("a445546167" + c.text_head + "7676"), std::string::npos) << c.len;
    auto etag_back = DecodeEtagWithHash(EncodeEtagWithHash(etag));
    ASSERT_TRUE(etag_back.ok()) << c.len;
    EXPECT_EQ(*etag_back, etag);

    StorageData data{body, At(1)};
    wire = Hex(EncodeStorageData(data));
    EXPECT_EQ(wire.rfind("82a444617461" + c.bytes_head + "7676", 0), 0u) << c.len;
    auto data_back = DecodeStorageData(EncodeStorageData(data));
    ASSERT_TRUE(data_back.ok()) << c.len;
    EXPECT_EQ(*data_back, data);
  }
}

TEST(Record, HashMustBeSixteenBytes) {
  for (size_t len : {0, 15, 17}) {
    std::string wire = "\x83\xa4Hash";
    wire += "\xc4";
    wire.push_back(static_cast<char>(len));
    wire += std::string(len, 'h');
    wire +=
        "\xa4"
        "ETag"
        "\xa1x"
        "\xa4Time"
        "\xc0";
    auto rec = DecodeEtagWithHash(wire);
    ASSERT_FALSE(rec.ok()) << len;
    EXPECT_EQ(rec.error().Text(), "invalid hash length");
    EXPECT_TRUE(Is(rec.error(), utils::ErrInvalidHashLength));
  }
}

TEST(Record, LenientReading) {
  // Fields in another order, an unknown field of nested values, text in place of bytes, nil
  // for the time; a nil record is the zero record.
  std::string wire = Unhex(
      "83a454696d65c0a4657874728292c3cb3ff0000000000000a178d7ff0000000000000000ffa444617461a361626"
      "3");
  auto rec = DecodeStorageData(wire);
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ(rec->Data, "abc");
  EXPECT_EQ(rec->Time, WallTime{});
  auto zero = DecodeEtagWithHash(std::string("\xc0", 1));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, EtagWithHash{});
}

TEST(Record, BrokenInputFailsWithoutOverreading) {
  std::string wire =
      EncodeEtagWithHash({utils::MakeHash(std::string_view("x")), "tag", At(1700000000, 42)});
  // Every strict prefix is truncated; the decoder must notice (and ASan checks the bounds).
  for (size_t n = 0; n < wire.size(); ++n) {
    std::string cut = wire.substr(0, n);
    EXPECT_FALSE(DecodeEtagWithHash(cut).ok()) << n;
  }
  const std::string_view broken[] = {
      "\x92\x01\x02"sv,  // an array, not a map
      "\x81\xa4"
      "Data"
      "\x01"sv,                                          // a number for bytes
      "\x81\xa4Time\xd6\x05\x00\x00\x00\x00"sv,          // another extension type
      "\x81\xa4Time\xc7\x05\xff\x00\x00\x00\x00\x00"sv,  // a timestamp of 5 bytes
      "\xdf\x80\x00\x00\x00"sv,                          // a map that claims 2^31 entries
      "\x81\xa1x\xdd\xff\xff\xff\xff"sv,                 // an unknown field claiming a huge array
  };
  for (std::string_view b : broken) EXPECT_FALSE(DecodeStorageData(b).ok()) << Hex(b);
  // Deep nesting inside an unknown field is refused, not recursed into without end.
  std::string deep = "\x81\xa1x" + std::string(10000, '\x91') + "\x01";
  EXPECT_FALSE(DecodeStorageData(deep).ok());
}

}  // namespace
}  // namespace torvane::component::cachefile::record_test
