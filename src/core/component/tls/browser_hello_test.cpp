// Our "chrome" and "firefox" hellos beside the hellos of the real browsers, field by field. The
// browsers' hellos are captured by scripts/capture-browser-hellos (headless chromium and
// firefox-esr against a loopback recorder) into testdata/*.hello; ours are the records our client
// sends to a loopback recorder. Every field either matches or is one of the expected differences
// in the table below, with both sides written out, so a browser upgrade or a shape change shows
// here as a failing row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/common/net/socket.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/constants.h"
#include "core/component/tls/wire.h"

namespace torvane::tls::browser_hello_test {
namespace {

// GREASE values have two equal bytes that end in the digit a. 0x1a1a passes both tests; 0x1a2a
// passes the first and fails the second, as its bytes differ.
bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

std::string Hex4(uint16_t v) {
  // GREASE values are picked at random, so they all become the same letter and two hellos can be
  // compared as text.
  if (IsGrease(v)) return "G";
  char b[8];
  snprintf(b, sizeof b, "%04x", v);
  return b;
}

std::string ToHex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// An empty string gives empty bytes, not nullopt; an odd length or a character that is no hex
// digit gives nullopt.
std::optional<Bytes> FromHex(const std::string& s) {
  if (s.size() % 2) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < s.size(); i += 2) {
    // The digit test comes first because stoi throws on a character it cannot convert.
    int hi = std::isxdigit(s[i]) ? std::stoi(s.substr(i, 1), nullptr, 16) : -1;
    int lo = std::isxdigit(s[i + 1]) ? std::stoi(s.substr(i + 1, 1), nullptr, 16) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// The comma depends on the text so far being non-empty, so the first part gets none in front.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// Keeps the order of the wire, since the order of preference is part of a browser's shape.
std::string List(const std::vector<uint16_t>& v) {
  std::vector<std::string> parts;
  for (uint16_t x : v) parts.push_back(Hex4(x));
  return Join(parts);
}

// One capture file as Load reads it: the first two "# " lines fill label and version, the hex
// lines the records.
struct HelloRecords {
  std::string label;  // "chromium", "firefox-esr", "ours"
  std::string version;
  Bytes records;
};

// The fields of one hello as text, by field name.
using Fields = std::map<std::string, std::string>;

// Takes the reader by value, so the caller's own reader does not move.
std::vector<uint16_t> U16s(WireReader r) {
  std::vector<uint16_t> out;
  uint16_t v;
  while (r.U16(v)) out.push_back(v);
  return out;
}

// Joins the record bodies into one handshake message, walks it as a ClientHello and writes each
// compared part as text. Random contents such as keys are reduced to their sizes, so that what
// remains depends on the shape. On malformed input it records a test failure and returns the
// fields found so far.
Fields Dissect(const Bytes& records, bool shuffled) {
  Fields f;
  WireReader rec(records);
  // A hello may be split over several records, so their bodies are joined before the message is
  // parsed.
  Bytes hs;
  size_t count = 0;
  uint16_t record_version = 0;
  while (!rec.Empty()) {
    uint8_t type;
    uint16_t v;
    ByteView body;
    // Content type 22 is a handshake record; the two-byte length that follows the version frames
    // the body.
    if (!rec.U8(type) || !rec.U16(v) || !rec.PrefixedBytes(2, body) || type != 22) {
      ADD_FAILURE() << "not a handshake record";
      return f;
    }
    record_version = v;
    ++count;
    hs.insert(hs.end(), body.begin(), body.end());
  }
  WireReader m(hs), b, suites, exts;
  uint8_t type;
  uint16_t legacy;
  ByteView random, sid, comp;
  // Message type 1 is ClientHello, with a three-byte length. The last test refuses bytes left over
  // after the extensions.
  if (!m.U8(type) || type != 1 || !m.Prefixed(3, b) || !b.U16(legacy) || !b.Take(32, random) ||
      !b.PrefixedBytes(1, sid) || !b.Prefixed(2, suites) || !b.PrefixedBytes(1, comp) ||
      !b.Prefixed(2, exts) || !b.Empty()) {
    ADD_FAILURE() << "malformed ClientHello";
    return f;
  }
  f["suites"] = List(U16s(suites));
  f["legacy version, session id, compression"] =
      Hex4(legacy) + ", " + std::to_string(sid.size()) + " bytes, " + std::to_string(comp.size());

  std::vector<uint16_t> order;
  std::vector<std::string> grease_places;
  size_t ech_payload = 0;
  // Set beforehand so that a hello without the extension still has the field and can differ from
  // one that pads.
  f["padding"] = "none";
  uint16_t t;
  ByteView d;
  while (exts.U16(t) && exts.PrefixedBytes(2, d)) {
    order.push_back(t);
    WireReader x(d), in;
    // The type is already in order, so places count from 1: a GREASE extension at the very front
    // reads "extension 1 (0 bytes)".
    if (IsGrease(t))
      grease_places.push_back("extension " + std::to_string(order.size()) + " (" +
                              std::to_string(d.size()) + " bytes)");
    // These extensions have their contents compared; the others count through their type in the
    // set and the order, and GREASE ones also through their size.
    switch (t) {
      case ext::kSupportedGroups:
        if (x.Prefixed(2, in)) f["groups"] = List(U16s(in));
        break;
      case ext::kSignatureAlgorithms:
        if (x.Prefixed(2, in)) f["signature schemes"] = List(U16s(in));
        break;
      case ext::kDelegatedCredentials:
        if (x.Prefixed(2, in)) f["delegated credentials"] = List(U16s(in));
        break;
      case ext::kSupportedVersions:
        if (x.Prefixed(1, in)) f["versions"] = List(U16s(in));
        break;
      case ext::kCompressCertificate: {
        ByteView a;
        std::vector<std::string> algs;
        // Algorithm ids are two bytes wide and the low byte is printed, so 00 02 becomes "2".
        if (x.PrefixedBytes(1, a))
          for (size_t i = 0; i + 1 < a.size(); i += 2) algs.push_back(std::to_string(a[i + 1]));
        f["certificate compression"] = Join(algs);
        break;
      }
      case ext::kKeyShare: {
        std::vector<std::string> shares;
        uint16_t g;
        ByteView k;
        // Key bytes differ in each hello, so a share is written as group and length: an X25519
        // share reads "001d:32".
        if (x.Prefixed(2, in))
          while (in.U16(g) && in.PrefixedBytes(2, k))
            shares.push_back(Hex4(g) + ":" + std::to_string(k.size()));
        f["key shares"] = Join(shares);
        break;
      }
      case ext::kALPN:
      case ext::kApplicationSettings:
      case ext::kApplicationSettingsNew: {
        std::vector<std::string> protos;
        ByteView a;
        if (x.Prefixed(2, in))
          while (in.PrefixedBytes(1, a)) protos.emplace_back(a.begin(), a.end());
        // The code point is part of the ALPS name, so a hello with the old code and one with the
        // new differ in two fields instead of seeming equal.
        f[t == ext::kALPN ? "ALPN" : "ALPS " + Hex4(t)] = Join(protos);
        break;
      }
      case ext::kPSKModes: {
        ByteView a;
        if (x.PrefixedBytes(1, a)) f["psk modes"] = ToHex(a);
        break;
      }
      case ext::kRecordSizeLimit: f["record size limit"] = ToHex(d); break;
      case ext::kPadding: f["padding"] = std::to_string(d.size()) + " bytes"; break;
      case ext::kEncryptedClientHello: {
        uint8_t kind, id;
        uint16_t kdf, aead;
        ByteView enc, payload;
        // The config id is read to get to the fields behind it and is left out of the text.
        if (x.U8(kind) && x.U16(kdf) && x.U16(aead) && x.U8(id) && x.PrefixedBytes(2, enc) &&
            x.PrefixedBytes(2, payload)) {
          f["ECH"] = "type " + std::to_string(kind) + ", kdf " + Hex4(kdf) + ", aead " +
                     Hex4(aead) + ", enc " + std::to_string(enc.size());
          // The payload length varies between hellos, so it is kept apart here and subtracted from
          // the hello size at the end.
          ech_payload = payload.size();
        }
        break;
      }
      default: break;
    }
  }
  // The indexing creates an empty entry for a list the hello did not carry, so these five names
  // exist in the result either way.
  for (const char* field : {"suites", "groups", "key shares", "signature schemes", "versions"}) {
    // Hex4 writes hex digits in lower case, so a capital G can come from a GREASE value alone.
    if (f[field].find('G') != std::string::npos) grease_places.push_back(field);
  }
  f["GREASE"] = grease_places.empty() ? "none" : Join(grease_places);

  std::vector<std::string> set;
  for (uint16_t e : order) set.push_back(Hex4(e));
  // Sorting is by text, where digits come before capitals and capitals before small letters. That
  // is why the expected sets read "44cd,G,G,ca34", with GREASE in the middle.
  std::sort(set.begin(), set.end());
  f["extension set"] = Join(set);
  // The middle of a shuffled order is new in each hello, so one fixed sentence stands for it. If
  // either end is not GREASE, the full list is printed and the comparison fails with the order in
  // view.
  if (shuffled) {
    // A shuffling browser fixes only the GREASE extensions at both ends.
    f["extension order"] = order.size() >= 2 && IsGrease(order.front()) && IsGrease(order.back())
                               ? "GREASE first and last, the rest shuffled"
                               : List(order);
  } else {
    f["extension order"] = List(order);
  }
  // The hello size includes the four-byte handshake header but no record headers.
  f["record sizes"] = std::to_string(count) + " record(s), version " + Hex4(record_version) +
                      "; hello " + std::to_string(hs.size() - ech_payload) +
                      " bytes besides the ECH payload";
  return f;
}

HelloRecords Load(const std::string& file) {
  auto path = std::filesystem::path(TORVANE_TLS_TESTDATA) / file;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  HelloRecords h;
  std::string line, hex;
  while (std::getline(in, line)) {
    // The first such line goes to label because it is still empty; each later one overwrites
    // version.
    if (line.rfind("# ", 0) == 0) {
      (h.label.empty() ? h.label : h.version) = line.substr(2);
      continue;
    }
    hex += line;
  }
  // The lines are joined before decoding, so a line break may fall between the two digits of a
  // byte.
  auto bytes = FromHex(hex);
  EXPECT_TRUE(bytes) << path;
  // On bad hex the records stay empty, and the caller's ASSERT ends the test there.
  if (bytes) h.records = *bytes;
  return h;
}

// The records our client sends for a fingerprint name to www.example.com (the recorder takes
// the hello and closes).
Bytes Ours(const std::string& fingerprint) {
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  Bytes got;
  // The thread writes got by reference, so got may be read only after the join below.
  std::thread recorder([&] {
    auto c = ln->Accept();
    if (!c.ok()) return;
    (*c)->SetDeadline(After(seconds(10)));
    Bytes buf(65536);
    size_t have = 0;
    // Read whole records until the handshake message they carry is complete.
    for (;;) {
      auto r = (*c)->Read(std::span<uint8_t>(buf).subspan(have));
      // Bytes that arrive together with an error are still counted, but the loop then ends without
      // looking at them.
      have += r.n;
      if (r.err || have == buf.size()) break;
      // Each round scans the buffer again from the start. need stays at its maximum until the
      // first record is whole, so hs cannot reach it too early.
      size_t pos = 0, hs = 0, need = SIZE_MAX;
      while (pos + 5 <= have) {
        // Bytes 3 and 4 of the record header hold the body length: 02 00 gives 512.
        size_t n = (size_t(buf[pos + 3]) << 8) | buf[pos + 4];
        if (pos + 5 + n > have) break;
        // The first record starts with the handshake header: a type byte at pos + 5, then three
        // length bytes. For 00 02 00 need becomes 4 + 512 = 516.
        if (hs == 0 && n >= 4)
          need = 4 + ((size_t(buf[pos + 6]) << 16) | (size_t(buf[pos + 7]) << 8) | buf[pos + 8]);
        hs += n;
        pos += 5 + n;
      }
      if (hs >= need) {
        // pos stands at the end of the last whole record, so a partial one behind it is not
        // copied.
        got.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
        break;
      }
    }
    (*c)->Close();
  });
  auto raw = *net::Dial(Background(), "tcp", ln->Address().String());
  auto cfg = std::make_shared<ClientConfig>();
  cfg->server_name = "www.example.com";
  cfg->hello = HelloLayoutFor(GetFingerprint(fingerprint).first);
  EXPECT_FALSE(Client(Background(), raw, cfg).ok());  // the recorder never answers
  // Closing our end first lets a recorder still waiting in Read finish, so the join does not have
  // to wait for its ten-second deadline.
  raw->Close();
  recorder.join();
  ln->Close();
  return got;
}

// An expected difference: the browser's text and ours for one field, and why they differ.
struct Difference {
  // Has to be spelled exactly as Dissect writes the field name, since the test looks rows up by
  // this text.
  const char* field;
  const char* browser;
  // An empty text stands for a field that side does not have, as with certificate compression in
  // the Firefox table.
  const char* ours;
  const char* reason;
};

struct BrowserCase {
  const char* file;
  const char* fingerprint;
  // Tells Dissect to reduce the extension order to its GREASE ends, for a browser that permutes
  // its extensions.
  bool shuffled;
  std::vector<Difference> differences;
};

// The table is static, so the pointers the test keeps to its rows stay valid.
const std::vector<BrowserCase>& Cases() {
  static const std::vector<BrowserCase> cases = {
      {"chromium.hello",
       "chrome",
       true,
       {
           {"extension set",
            "0000,0005,000a,000b,000d,0010,0012,0017,001b,0023,002b,002d,0033,"
            "44cd,G,G,ca34,fe0d,ff01",
            "0000,0005,000a,000b,000d,0010,0012,0017,001b,0023,002b,002d,0033,44cd,G,G,fe0d,"
            "ff01",
            "Chromium after 133 sends 0xca34 (trust anchor identifiers); the shape is Chrome 133"},
           {"signature schemes", "G,0904,0905,0906,0403,0804,0401,0503,0805,0501,0806,0601",
            "0403,0804,0401,0503,0805,0501,0806,0601",
            "Chromium after 133 puts a GREASE scheme and ML-DSA-44/65/87 in front"},
           {"GREASE",
            "extension 1 (0 bytes),extension 19 (1 bytes),suites,groups,key shares,"
            "signature schemes,versions",
            "extension 1 (0 bytes),extension 18 (1 bytes),suites,groups,key shares,versions",
            "the GREASE scheme (after 133); the last extension's place follows the extra 0xca34"},
           {"record sizes", "1 record(s), version 0301; hello 1774 bytes besides the ECH payload",
            "1 record(s), version 0301; hello 1576 bytes besides the ECH payload",
            "198 bytes: 0xca34 (4 + 186) and the three ML-DSA schemes plus GREASE (8); the "
            "ECH GREASE payload is 208 bytes in Chromium 156, 144 or 160 in ours"},
       }},
      {"firefox-esr.hello",
       "firefox",
       false,
       {
           {"suites",
            "1301,1303,1302,c02b,c02f,cca9,cca8,c02c,c030,c00a,c013,c014,009c,009d,"
            "002f,0035",
            "1301,1303,1302,c02b,c02f,cca9,cca8,c02c,c030,c00a,c009,c013,c014,009c,009d,002f,"
            "0035",
            "Firefox after 120 no longer offers ECDHE-ECDSA-AES128-SHA (c009)"},
           {"extension set",
            "0000,0005,000a,000b,000d,0010,0012,0017,001b,001c,0022,0023,002b,002d,0033,fe0d,ff01",
            "0000,0005,000a,000b,000d,0010,0017,001c,0022,0023,002b,002d,0033,fe0d,ff01",
            "Firefox after 120 adds signed_certificate_timestamp (0x12) and compress_certificate "
            "(0x1b)"},
           {"extension order",
            "0000,0017,ff01,000a,000b,0023,0010,0005,0022,0012,0033,002b,000d,002d,001c,001b,fe0d",
            "0000,0017,ff01,000a,000b,0023,0010,0005,0022,0033,002b,000d,002d,001c,fe0d",
            "the two added extensions sit after delegated_credentials and record_size_limit"},
           {"groups", "11ec,001d,0017,0018,0019,0100,0101", "001d,0017,0018,0019,0100,0101",
            "Firefox after 120 offers X25519MLKEM768 first"},
           {"key shares", "11ec:1216,001d:32,0017:65", "001d:32,0017:65",
            "Firefox after 120 sends an X25519MLKEM768 share first"},
           {"certificate compression", "1,2,3", "",
            "Firefox after 120 accepts zlib, brotli and zstd certificates (extension added)"},
           {"ECH", "type 0, kdf 0001, aead 0003, enc 32", "type 0, kdf 0001, aead 0001, enc 32",
            "Firefox's ECH GREASE names ChaCha20-Poly1305, ours AES-128-GCM"},
           {"record sizes", "1 record(s), version 0301; hello 1654 bytes besides the ECH payload",
            "1 record(s), version 0301; hello 419 bytes besides the ECH payload",
            "1235 bytes: the hybrid group and share (2 + 4 + 1216), SCT (4), certificate "
            "compression (4 + 7), one suite fewer (-2); the ECH GREASE payload is 239 bytes in "
            "Firefox ESR 153, 144 or 160 in ours"},
       }},
  };
  return cases;
}

TEST(BrowserHellos, OurShapesMatchTheCapturedBrowsersExceptTheListedDifferences) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.file);
    HelloRecords browser = Load(c.file);
    // Without both hellos each field would fail, so the test stops here.
    ASSERT_FALSE(browser.records.empty());
    Bytes ours = Ours(c.fingerprint);
    ASSERT_FALSE(ours.empty());
    Fields theirs = Dissect(browser.records, c.shuffled);
    Fields mine = Dissect(ours, c.shuffled);
    std::map<std::string, const Difference*> expected;
    for (const auto& d : c.differences) expected[d.field] = &d;
    // The names of both sides are merged, so a field that one side lacks is compared as an empty
    // text instead of being passed over.
    std::set<std::string> names;
    for (const auto& [k, v] : theirs) names.insert(k);
    for (const auto& [k, v] : mine) names.insert(k);
    // A field missing on both sides would drop out of the loop below unseen, so the main ones are
    // asked for by name.
    for (const auto& name : {"suites", "extension set", "extension order", "groups", "key shares",
                             "signature schemes", "ALPN", "GREASE", "padding", "record sizes"})
      EXPECT_TRUE(names.count(name) || expected.count(name)) << name;
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      auto it = expected.find(name);
      if (it == expected.end()) {
        EXPECT_EQ(theirs[name], mine[name]) << browser.version;
        continue;
      }
      // Both sides are held to their written texts, so a listed difference that disappears fails
      // just as a new one does.
      EXPECT_EQ(theirs[name], it->second->browser) << browser.version;
      EXPECT_EQ(mine[name], it->second->ours);
    }
  }
}

// The dissection itself: a shuffled shape keeps only its GREASE ends, and two of our hellos of
// one shape agree in every field (so a difference above is the browser's, not chance).
TEST(BrowserHellos, OurHelloFieldsAreStableAcrossHellos) {
  for (const char* name : {"chrome", "firefox"}) {
    SCOPED_TRACE(name);
    bool shuffled = std::string(name) == "chrome";
    // Each call to Ours makes its own connection and hello, so the two differ in their random
    // parts and should agree in what Dissect keeps.
    Fields a = Dissect(Ours(name), shuffled), b = Dissect(Ours(name), shuffled);
    EXPECT_EQ(a, b);
    if (shuffled) EXPECT_EQ(a["extension order"], "GREASE first and last, the rest shuffled");
  }
}

}  // namespace
}  // namespace torvane::tls::browser_hello_test
