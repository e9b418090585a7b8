/*
 * Checks the option decoder, and the encoder that reverses it, on small records declared between
 * the tests. Most tests turn a short YAML text into a Node, decode it into a fresh record through
 * one of two shared decoders, and then compare the fields, the re-encoded value or the exact error
 * text. Each record describes itself in a static Fields() list, whose order also shows up in the
 * error messages and the encoded output. Several records carry both proxy and group tags, so the
 * same type can be decoded under different settings.
 */
#include "core/common/encoding/structure/decoder.h"

#include <gtest/gtest.h>

#include <map>

#include "core/common/encoding/structure/net_codecs.h"
#include "core/common/encoding/structure/unmarshal.h"
#include "core/common/encoding/yaml/json.h"
#include "core/common/encoding/yaml/yaml.h"

namespace torvane::structure::decoder_test {
namespace {

// A parse failure is recorded without stopping the test, since the fatal gtest assertions cannot
// be used in a function that returns a value. The caller then goes on with a default Node, which
// decodes like an empty mapping.
Node Yaml(std::string_view text) {
  auto r = yaml::Parse(text);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : Node();
}

// A value in YAML flow form, texts quoted where they would read as another type.
std::string Flow(const Node& n) {
  // The quoting lets the table tell types apart: the text 7 prints as "7" in quotes, the number 7
  // without them.
  switch (n.type()) {
    case yaml::Type::String:
      return yaml::ResolvePlain(n.Text()).IsString() && !n.Text().empty() ? n.Text()
                                                                          : "\"" + n.Text() + "\"";
    case yaml::Type::Sequence: {
      std::string out = "[";
      for (size_t i = 0; i < n.size(); ++i) out += (i ? ", " : "") + Flow(n[i]);
      return out + "]";
    }
    case yaml::Type::Mapping: {
      std::string out = "{";
      for (size_t i = 0; i < n.size(); ++i)
        out += (i ? ", " : "") + Flow(n.KeyAt(i)) + ": " + Flow(n.ValueAt(i));
      return out + "}";
    }
    default: return n.Text();
  }
}

// The settings are the tag key, lenient types and the key rewriter, in that order. The static
// local is built on first use and can be shared because decoding does not change it.
const Decoder& ProxyDecoder() {
  static const Decoder d({"proxy", true, DashKeyRewriter});
  return d;
}
// Differs from ProxyDecoder in its tag key and in having no rewriter, which is what the key
// matching test relies on.
const Decoder& GroupDecoder() {
  static const Decoder d({"group", true, nullptr});
  return d;
}

// One field of every kind, all optional.
struct Scalars {
  int64_t I = 0;
  int8_t I8 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  double F = 0;
  float F32 = 0;
  std::string S;
  bool B = false;
  std::vector<std::string> List;
  std::vector<uint8_t> Bytes;
  std::map<std::string, std::string> M;
  std::optional<int> Opt;
  Node Any;
  net::Prefix Prefix;
  static const RecordInfo& Fields() {
    using S_ = Scalars;
    // With omitempty on each tag a case can supply a single key; otherwise the other 13 fields
    // would be reported as unset.
    static const RecordInfo info{
        Field<&S_::I>("I", R"(proxy:"i,omitempty")"),
        Field<&S_::I8>("I8", R"(proxy:"i8,omitempty")"),
        Field<&S_::U8>("U8", R"(proxy:"u8,omitempty")"),
        Field<&S_::U16>("U16", R"(proxy:"u16,omitempty")"),
        Field<&S_::F>("F", R"(proxy:"f,omitempty")"),
        Field<&S_::F32>("F32", R"(proxy:"f32,omitempty")"),
        Field<&S_::S>("S", R"(proxy:"s,omitempty")"),
        Field<&S_::B>("B", R"(proxy:"b,omitempty")"),
        Field<&S_::List>("List", R"(proxy:"list,omitempty")"),
        Field<&S_::Bytes>("Bytes", R"(proxy:"bytes,omitempty")"),
        Field<&S_::M>("M", R"(proxy:"m,omitempty")"),
        Field<&S_::Opt>("Opt", R"(proxy:"opt,omitempty")"),
        Field<&S_::Any>("Any", R"(proxy:"any,omitempty")"),
        Field<&S_::Prefix>("Prefix", R"(proxy:"prefix,omitempty")"),
    };
    return info;
  }
};

TEST(Decoder, ConversionsTable) {
  struct Case {
    std::string input;  // one key of Scalars in YAML
    // For an error case this is the start of the message, not necessarily all of it.
    std::string want;   // the field re-encoded as YAML flow text, or the error text
    bool error = false;
  };
  // Some expected values come from rounding or grouping. 18446744073709551615 has no exact double,
  // so it reads back as 2^64, ending in 616. The text AQI has three characters, not a multiple of
  // four, and its incomplete group starts at byte 0.
  const Case cases[] = {
      // Integers from texts with base prefixes and underscores, and from numbers.
      {"i: '0x1F'", "31"},
      {"i: '010'", "8"},
      {"i: '1_000'", "1000"},
      {"i: '-0b11'", "-3"},
      {"i: 0x1F", "31"},
      {"i: 2.9", "2"},
      {"i: -2.9", "-2"},
      {"i: 'abc'", "cannot parse 'i' as int: invalid syntax: \"abc\"", true},
      {"i: '2.5'", "cannot parse 'i' as int: invalid syntax: \"2.5\"", true},
      {"i: [1]", "'i' expected type 'int64', got unconvertible type 'slice'", true},
      {"i: true", "'i' expected type 'int64', got unconvertible type 'bool'", true},
      // A number that does not fit its field fails as the same text does; it never wraps.
      {"u8: '300'", "cannot parse 'u8' as int: value \"300\" out of range", true},
      {"u8: 300", "cannot parse 'u8' as int: value \"300\" out of range", true},
      {"u16: 65979", "cannot parse 'u16' as int: value \"65979\" out of range", true},
      {"u16: -1", "cannot parse 'u16' as int: value \"-1\" out of range", true},
      {"u16: 1e10", "cannot parse 'u16' as int: value \"1e10\" out of range", true},
      {"i8: -129", "cannot parse 'i8' as int: value \"-129\" out of range", true},
      {"i8: -128", "-128"},
      {"u16: 443.0", "443"},
      {"u16: '0xFFFF'", "65535"},
      {"u16: '+1'", "cannot parse 'u16' as int: invalid syntax: \"+1\"", true},
      // Floating numbers.
      {"f: '2.5'", "2.5"},
      {"f: 3", "3"},
      {"f: 18446744073709551615", "18446744073709551616"},
      {"f32: 1e39", "cannot parse 'f32' as int: value \"1e39\" out of range", true},
      {"f32: 0.5", "0.5"},
      {"f: 'x'", "cannot parse 'f' as int: invalid syntax: \"x\"", true},
      // Texts from numbers, never from booleans or collections.
      {"s: 1.5", "\"1.5E+00\""},
      {"s: 100.0", "\"1E+02\""},
      {"s: 0.25", "\"2.5E-01\""},
      {"s: 7", "\"7\""},
      {"s: -7", "\"-7\""},
      {"s: true", "'s' expected type 'string', got unconvertible type 'bool'", true},
      {"s: {a: 1}", "'s' expected type 'string', got unconvertible type 'map'", true},
      // Booleans from booleans and integers only.
      {"b: 1", "true"},
      {"b: 0", "<absent>"},  // false, left out as empty
      {"b: 'true'", "'b' expected type 'bool', got unconvertible type 'string'", true},
      {"b: 1.0", "'b' expected type 'bool', got unconvertible type 'float64'", true},
      // Lists: never from a scalar; null items are zero items; byte lists from base64.
      {"list: text", "'list' is not a slice", true},
      {"list: [a, null, b]", "[a, \"\", b]"},
      {"list: [a, [b]]", "'list[1]' expected type 'string', got unconvertible type 'slice'", true},
      {"bytes: AQI=", "[1, 2]"},
      {"bytes: [1, 2, 255]", "[1, 2, 255]"},
      {"bytes: AQI", "try decode 'bytes' by base64 error: illegal base64 data at input byte 0",
       true},
      // Maps: null values are refused by name.
      {"m: {k: v, n: 1}", "{k: v, n: \"1\"}"},
      {"m: {k: null}", "filed m[k] invalid", true},
      {"m: [a]", "'m' expected a map, got 'slice'", true},
      // Optional values are allocated; dynamic values are kept as they are.
      {"opt: 5", "5"},
      {"opt: '0x10'", "16"},
      {"any: [1, {a: b}]", "[1, {a: b}]"},
      // Types that read themselves from text.
      {"prefix: 10.0.0.0/8", "10.0.0.0/8"},
      {"prefix: 10.1", "cannot parse 'prefix' as Prefix: ", true},
  };
  for (const auto& c : cases) {
    Node src = Yaml(c.input);
    Scalars rec;
    Error err = ProxyDecoder().Decode(src, &rec);
    if (c.error) {
      EXPECT_TRUE(err) << c.input;
      // Only the first want.size() characters are compared, so the prefix case can stop before the
      // wording of the address parser.
      EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want) << c.input;
      continue;
    }
    ASSERT_FALSE(err) << c.input << ": " << err.Text();
    // Encoding the record again turns each field type into a Node, so one text comparison serves
    // integers, lists, maps and prefixes alike. The lookup below works because each input key is
    // spelled exactly like its tag.
    Node enc = Encode(rec, "proxy");
    std::string key = src.KeyAt(0).Text();
    if (c.want == "<absent>") {
      EXPECT_EQ(enc.Find(key), nullptr) << c.input;
      continue;
    }
    ASSERT_NE(enc.Find(key), nullptr) << c.input;
    EXPECT_EQ(Flow(*enc.Find(key)), c.want) << c.input;
  }
}

TEST(Decoder, StrictTypesWithoutLenientSetting) {
  // Without lenient types the text '5' no longer feeds an integer, and a null list item is refused
  // instead of giving an empty text.
  Decoder strict({"proxy", false, nullptr});
  Scalars rec;
  EXPECT_EQ(strict.Decode(Yaml("i: '5'"), &rec).Text(),
            "'i' expected type 'int64', got unconvertible type 'string'");
  EXPECT_EQ(strict.Decode(Yaml("list: [a, null]"), &rec).Text(), "'list[1]' can not be null");
  // The number lies above the int64 range, so it arrives as an unsigned node, and DecodeFloat
  // takes those without asking for lenient types.
  EXPECT_FALSE(strict.Decode(Yaml("f: 18446744073709551615"), &rec))
      << "unsigned into float always converts";
}

// Server and Port lack omitempty and are therefore required, which lets the tests see how errors
// inside a nested record are named.
struct WsOpts {
  std::string Path;
  std::string Server;
  uint16_t Port = 0;
  static const RecordInfo& Fields() {
    static const RecordInfo info{
        Field<&WsOpts::Path>("Path", R"(proxy:"path,omitempty" group:"path,omitempty")"),
        Field<&WsOpts::Server>("Server", R"(proxy:"server" group:"server")"),
        Field<&WsOpts::Port>("Port", R"(proxy:"port" group:"port")"),
    };
    return info;
  }
};

struct BasicOption {
  std::string Interface;
  static const RecordInfo& Fields() {
    static const RecordInfo info{
        Field<&BasicOption::Interface>(
            "Interface", R"(proxy:"interface-name,omitempty" group:"interface-name,omitempty")"),
    };
    return info;
  }
};

// The non-empty defaults let the tests tell a field that was left alone from one that was
// overwritten, as with Internal, Fixed, Alpn and Headers.
struct ProxyOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  uint16_t Port = 0;
  bool SkipCertVerify = false;
  std::string Internal = "kept";
  std::string Fixed = "fixed";
  std::optional<WsOpts> Ws;
  std::vector<std::string> Alpn = {"h2", "http/1.1"};
  std::map<std::string, std::string> Headers = {{"Host", "default"}};
  static const RecordInfo& Fields() {
    using S = ProxyOption;
    // Although the embedded record is listed first, the decoder handles the record's own fields
    // before those of a flattened one, so Interface is matched last.
    static const RecordInfo info{
        Embed<&S::Basic>("Basic"),
        Field<&S::Name>("Name", R"(proxy:"name,omitempty" group:"name,omitempty")"),
        Field<&S::Server>("Server", R"(proxy:"server" group:"server")"),
        Field<&S::Port>("Port", R"(proxy:"port" group:"port")"),
        Field<&S::SkipCertVerify>(
            "SkipCertVerify",
            R"(proxy:"skip-cert-verify,omitempty" group:"skip-cert-verify,omitempty")"),
        Field<&S::Internal>("Internal", R"(proxy:"-" group:"-")"),
        ReadOnly<&S::Fixed>("Fixed", R"(proxy:"fixed,omitempty" group:"fixed,omitempty")"),
        Field<&S::Ws>("Ws", R"(proxy:"ws-opts,omitempty" group:"ws-opts,omitempty")"),
        Field<&S::Alpn>("Alpn", R"(proxy:"alpn,omitempty" group:"alpn,omitempty")"),
        Field<&S::Headers>("Headers", R"(proxy:"headers,omitempty" group:"headers,omitempty")"),
    };
    return info;
  }
};

TEST(Decoder, KeyMatching) {
  ProxyOption p;
  // Interface_Name is first rewritten to Interface-Name and then folded to interface-name. The key
  // named unknown causes no error, since this record has no catch-all field and leftover keys are
  // dropped.
  ASSERT_FALSE(ProxyDecoder().Decode(
      Yaml("server: a\nPort: 1\nskip_cert_verify: true\nInterface_Name: eth0\nunknown: 1\n"), &p));
  EXPECT_EQ(p.Port, 1) << "case-insensitive second pass";
  EXPECT_TRUE(p.SkipCertVerify) << "the proxy rewriter reads _ as -";
  EXPECT_EQ(p.Basic.Interface, "eth0") << "embedded fields are the record's own";

  ProxyOption g;
  ASSERT_FALSE(GroupDecoder().Decode(Yaml("server: a\nPort: 1\nskip_cert_verify: true\n"), &g));
  EXPECT_EQ(g.Port, 1);
  EXPECT_FALSE(g.SkipCertVerify) << "the group decoder has no rewriter";

  ProxyOption both;
  // Port comes first in the source, yet port is used, because the exact search covers all entries
  // before the relaxed one starts.
  ASSERT_FALSE(ProxyDecoder().Decode(Yaml("server: a\nPort: 2\nport: 1\n"), &both));
  EXPECT_EQ(both.Port, 1) << "the exact key wins";

  // The Kelvin sign folds to k, and both the capital and the final sigma fold to the ordinary
  // small sigma. Accents are kept, so o and ö stay different.
  EXPECT_EQ(FoldCase("Interface-NAME ÄÖÜ ΣΑΣ \u212A"), FoldCase("interface-name äöü σας k"));
  EXPECT_NE(FoldCase("port"), FoldCase("pört"));

  ProxyOption excluded;
  // A field whose tag key is "-" is skipped before any lookup, so neither its declared name nor a
  // literal "-" key reaches it.
  ASSERT_FALSE(ProxyDecoder().Decode(
      Yaml("server: a\nport: 1\nInternal: x\n'-': y\nfixed: changed\n"), &excluded));
  EXPECT_EQ(excluded.Internal, "kept") << "a field keyed \"-\" is never filled";
  EXPECT_EQ(excluded.Fixed, "fixed") << "a read-only field is matched but not written";
}

TEST(Decoder, RequiredFieldsNullsAndMessageOrder) {
  ProxyOption p;
  // The empty quotes are the name of the root record. The missing keys are sorted, so port
  // precedes server although the record declares them the other way round.
  EXPECT_EQ(ProxyDecoder().Decode(Yaml("name: x\n"), &p).Text(),
            "'' has unset fields: port, server");
  // The record still holds the name from the call before, but whether a key is missing is judged
  // from the source, so reusing it does not change the result.
  EXPECT_EQ(ProxyDecoder().Decode(Node(), &p).Text(), "'' has unset fields: port, server");
  EXPECT_EQ(ProxyDecoder().Decode(Yaml("server: a\nport: 1\nws-opts: {path: /}\n"), &p).Text(),
            "'ws-opts' has unset fields: port, server");

  ProxyOption n;
  n.Name = "before";
  // The null for server satisfies the requirement without writing anything, just as the null for
  // name leaves "before" in place.
  ASSERT_FALSE(ProxyDecoder().Decode(Yaml("server: ~\nport: 1\nname: null\n"), &n))
      << "a null value counts as present";
  EXPECT_EQ(n.Name, "before");

  ProxyOption bad;
  EXPECT_EQ(ProxyDecoder()
                .Decode(Yaml("server: [x]\nport: 70000\nws-opts: {server: s, port: 1}\n"), &bad)
                .Text(),
            "'server' expected type 'string', got unconvertible type 'slice',"
            "cannot parse 'port' as int: value \"70000\" out of range")
      << "field messages in field order, joined by ','";
  // name is reported before server because the fields are walked in declaration order, not in the
  // order of the source. The unset keys follow at the end.
  EXPECT_EQ(ProxyDecoder().Decode(Yaml("server: [x]\nname: [y]\n"), &bad).Text(),
            "'name' expected type 'string', got unconvertible type 'slice',"
            "'server' expected type 'string', got unconvertible type 'slice',"
            "'' has unset fields: port");
  EXPECT_EQ(ProxyDecoder()
                .Decode(Yaml("server: a\nport: 1\nws-opts: {server: s, port: x}\n"), &bad)
                .Text(),
            "cannot parse 'ws-opts.port' as int: invalid syntax: \"x\"");

  // The pointer needs a type, because Decode deduces the record type from it and a bare nullptr
  // would not compile.
  ProxyOption* none = nullptr;
  EXPECT_EQ(ProxyDecoder().Decode(Yaml("server: a"), none).Text(),
            "decode must recive a ptr struct");
}

TEST(Decoder, DefaultsOfListsAndMaps) {
  ProxyOption kept;
  // An empty mapping has nothing to merge, so the default header survives, and the absent alpn key
  // leaves its list untouched.
  ASSERT_FALSE(ProxyDecoder().Decode(Yaml("server: a\nport: 1\nheaders: {}\n"), &kept));
  EXPECT_EQ(kept.Headers.size(), 1u);
  EXPECT_EQ(kept.Alpn.size(), 2u);

  ProxyOption merged;
  ASSERT_FALSE(
      ProxyDecoder().Decode(Yaml("server: a\nport: 1\nheaders: {X: y}\nalpn: [h3]\n"), &merged));
  EXPECT_EQ(merged.Headers.size(), 2u) << "map entries are merged into the defaults";
  EXPECT_EQ(merged.Alpn, std::vector<std::string>{"h3"}) << "a list replaces the default";

  ProxyOption failed;
  // The second item is a list and cannot become a text. The good item h3 before it must not show
  // up in the record either, so both default items have to remain.
  EXPECT_TRUE(ProxyDecoder().Decode(Yaml("server: a\nport: 1\nalpn: [h3, [x]]\n"), &failed));
  EXPECT_EQ(failed.Alpn.size(), 2u) << "a failed list keeps its previous content";
}

// The tags make the same fields behave differently by tag key: Rest is a catch-all under proxy,
// while squash on the integer counts under obfs alone.
struct Flattened {
  std::optional<BasicOption> Ref;
  std::string Name;
  std::map<std::string, Node> Rest;
  int Squashed = 0;
  static const RecordInfo& Fields() {
    using S = Flattened;
    static const RecordInfo info{
        Embed<&S::Ref>("Ref", R"(proxy:"ref,omitempty")"),
        Field<&S::Name>("Name", R"(proxy:"name")"),
        Field<&S::Squashed>("Squashed", R"(proxy:"squashed,omitempty" obfs:",squash")"),
        Field<&S::Rest>("Rest", R"(proxy:",remain")"),
    };
    return info;
  }
};

TEST(Decoder, EmbeddedReferencesAndCatchAll) {
  // With Ref empty there is no record to flatten into, so the key ref is looked up and its mapping
  // creates the value. name and ref are then consumed, which leaves other as the single entry of
  // Rest.
  Flattened unset;
  ASSERT_FALSE(
      ProxyDecoder().Decode(Yaml("name: n\nref: {interface-name: x}\nother: 1\n"), &unset));
  ASSERT_TRUE(unset.Ref.has_value()) << "an empty embedded reference is an ordinary field";
  EXPECT_EQ(unset.Ref->Interface, "x");
  EXPECT_EQ(unset.Rest.size(), 1u);
  EXPECT_EQ(unset.Rest.at("other").AsInt(), 1) << "remain receives the keys nobody consumed";

  Flattened set;
  // Once Ref holds a value, its fields are matched at the top level, so interface-name is read
  // without an enclosing ref key.
  set.Ref.emplace();
  ASSERT_FALSE(ProxyDecoder().Decode(Yaml("name: n\ninterface-name: y\n"), &set));
  EXPECT_EQ(set.Ref->Interface, "y") << "a set embedded reference is flattened";
  EXPECT_TRUE(set.Rest.empty());

  Flattened squash;
  // No field but Squashed has an obfs tag, so name still matches Name by folding, and Rest becomes
  // an ordinary required field. The squash problem is found while the fields are collected and
  // therefore comes before the unset keys.
  Decoder obfs({"obfs", true, nullptr});
  // Untagged fields go by their declared names and are required.
  EXPECT_EQ(obfs.Decode(Yaml("name: n"), &squash).Text(),
            "Squashed: unsupported type for squash: int,'' has unset fields: Ref, Rest");
}

TEST(Decoder, JsonAndYamlSourcesDecodeAlike) {
  auto j = yaml::ParseJson(
      R"({"server": "a", "port": 443, "alpn": ["h2"], "ws-opts": {"server": "b", "port": "0x50"}})");
  ASSERT_TRUE(j.ok());
  ProxyOption from_json, from_yaml;
  ASSERT_FALSE(ProxyDecoder().Decode(*j, &from_json));
  ASSERT_FALSE(ProxyDecoder().Decode(
      Yaml("server: a\nport: 443\nalpn: [h2]\nws-opts: {server: b, port: '0x50'}\n"), &from_yaml));
  // The records are compared through their encoded form, which covers the nested options too. The
  // quoted 0x50 becomes 80 in both.
  EXPECT_EQ(Encode(from_json, "proxy"), Encode(from_yaml, "proxy"));
  EXPECT_EQ(from_json.Ws->Port, 80);
}

TEST(Decoder, EncodeUsesTagNamesAndLeavesOutEmptyOptionalFields) {
  ProxyOption p;
  p.Server = "s";
  p.Port = 1;
  // The default header has to go, or Encode would write it. A read-only field such as Fixed is
  // still written, while Internal is left out by its "-" key.
  p.Headers.clear();
  Node n = Encode(p, "proxy");
  EXPECT_EQ(yaml::Emit(n), "server: s\nport: 1\nfixed: fixed\nalpn:\n  - h2\n  - http/1.1\n");
}

}  // namespace
}  // namespace torvane::structure::decoder_test
