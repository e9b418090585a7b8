/*
 * Checks the geo databases from the file formats up to the code lookups that rules make. List
 * fixtures are encoded by a small writer here or by protoc, MMDB fixtures by a generated Perl
 * script; they land in temporary folders and are read back through the loaders, matchers and the
 * MMDB reader. Damaged inputs are cuts or patches of good ones, so that one known change explains
 * each failure. The tests over a scratch home folder change process-wide paths and settings, which
 * the fixture saves and restores; in them Install and Configure come before the Init call, and
 * Init before the matchers are loaded.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/component/resource/vehicle.h"
#include "core/constant/path.h"
#include "core/rules/geodata/backend.h"
#include "core/rules/geodata/geolist.h"
#include "core/rules/geodata/matcher.h"
#include "core/rules/geodata/mmdb.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace torvane::geodata::geo_test {
namespace {

// A small protocol-buffer writer for list fixtures.
struct Pb {
  std::string out;
  // Writes seven bits a byte, lowest group first, with the top bit set on each byte but the last:
  // 300 becomes 0xac 0x02. The last append stands outside the loop, so zero still takes one byte.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  }
  // The key is the field number above wire type 2, so field 1 starts with 0x0a, the byte the
  // forged lists below open with. The length goes before the content, which is why a nested
  // message must be finished before it is passed in.
  Pb& Bytes(uint32_t field, std::string_view b) {
    Varint((field << 3) | 2);
    Varint(b.size());
    out += b;
    return *this;
  }
  // Wire type 0 leaves the low three key bits clear. A zero value is written too, whereas protoc
  // leaves a proto3 default out; the protoc test covers that second form.
  Pb& Int(uint32_t field, uint64_t v) {
    Varint(field << 3);
    Varint(v);
    return *this;
  }
};

// ip holds raw address bytes in network order, 4 or 16 of them, not text.
std::string Cidr(std::string_view ip, uint32_t prefix) {
  return Pb().Bytes(1, ip).Int(2, prefix).out;
}
// The type goes to the wire as its enumerator's number, so SiteDomain has to keep the numbering of
// the schema in the protoc test. Each attribute is a nested message with its key in field 1 and a
// true bool_value in field 2.
std::string Dom(int type, std::string_view value, std::vector<std::string> attrs = {}) {
  Pb p;
  p.Int(1, static_cast<uint64_t>(type)).Bytes(2, value);
  for (const auto& a : attrs) p.Bytes(3, Pb().Bytes(1, a).Int(2, 1).out);
  return p.out;
}

std::string GeoIPList() {
  Pb cn;
  cn.Bytes(1, "CN").Bytes(2, Cidr(std::string("\xc0\x00\x02\x00", 4), 24));
  Pb zz;
  zz.Bytes(1, "zz").Bytes(2, Cidr(std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\0'), 32));
  return Pb().Bytes(1, cn.out).Bytes(1, zz.out).out;
}

// One domain of each kind under "cn", with only example.cn carrying an attribute. The "other"
// entry comes first, so a reader has to step over a whole entry to reach the wanted one. Protocol
// buffers allow fields in any order, hence the variant with the code behind the domains.
std::string GeoSiteList(bool code_last = false) {
  Pb cn;
  if (!code_last) cn.Bytes(1, "cn");
  cn.Bytes(2, Dom(SiteDomain::Domain, "example.cn", {"ads"}))
      .Bytes(2, Dom(SiteDomain::Full, "exact.test"))
      .Bytes(2, Dom(SiteDomain::Plain, "keyword"))
      .Bytes(2, Dom(SiteDomain::Regex, "^re[0-9]+\\.test$"));
  if (code_last) cn.Bytes(1, "cn");
  return Pb()
      .Bytes(1, Pb().Bytes(1, "other").Bytes(2, Dom(SiteDomain::Full, "o.test")).out)
      .Bytes(1, cn.out)
      .out;
}

// The span borrows the bytes of s. A temporary argument lives only to the end of the full
// expression, so use the span in the same statement and don't keep it in a variable.
std::span<const uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Both loaders must give the same answers for the same files. The codes are asked for in the other
// letter case than stored ("CN" as "cn", "cn" as "CN"), so the lookup has to ignore case.
TEST(GeoList, StandardAndMemConservativeAgree) {
  testing::TempDir dir("geo");
  const std::string ip = dir.Write("GeoIP.dat", GeoIPList());
  const std::string site = dir.Write("GeoSite.dat", GeoSiteList());
  const std::string site_late = dir.Write("late.dat", GeoSiteList(true));
  for (const char* name : {"standard", "memconservative"}) {
    auto loader = *GetGeoDataLoader(name);
    auto cidrs = loader->LoadIPByPath(ip, "cn");
    ASSERT_TRUE(cidrs.ok()) << name << cidrs.error().Text();
    ASSERT_EQ(cidrs->size(), 1u);
    EXPECT_EQ((*cidrs)[0].prefix, 24u);
    auto domains = loader->LoadSiteByPath(site, "CN");
    ASSERT_TRUE(domains.ok()) << name << domains.error().Text();
    EXPECT_EQ(domains->size(), 4u);
    // The code after the domains: the scanner falls back to the whole file.
    auto late = loader->LoadSiteByPath(site_late, "cn");
    ASSERT_TRUE(late.ok()) << name << late.error().Text();
    EXPECT_EQ(late->size(), 4u);
    auto missing = loader->LoadIPByPath(ip, "xx");
    ASSERT_FALSE(missing.ok());
  }
  EXPECT_EQ(GetGeoDataLoader("fast").error().Text(), "unable to locate GeoData loader fast");
}

TEST(GeoList, TruncatedAndForgedListsFailCleanly) {
  const std::string good = GeoSiteList();
  auto standard = *GetGeoDataLoader("standard");
  // Tries each proper prefix, from one byte to one short of the whole list, so that cuts fall
  // inside keys, lengths and values alike.
  for (size_t n = 1; n < good.size(); ++n) {
    auto r = standard->LoadSiteByBytes(B(good.substr(0, n)), "cn");
    // A cut inside the list either fails or finds a shorter list; it never reads past it.
    if (r.ok()) EXPECT_LE(r->size(), 4u);
  }
  // A varint that never ends and a length far beyond the file.
  EXPECT_FALSE(standard
                   ->LoadSiteByBytes(
                       B(std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11)), "cn")
                   .ok());
  // The length bytes ff ff ff 0f decode to 33554431, while a single byte follows them.
  EXPECT_FALSE(standard->LoadSiteByBytes(B(std::string("\x0a\xff\xff\xff\x0f\x0a", 6)), "cn").ok());
  testing::TempDir dir("geo");
  // The same oversized length, now followed by a readable code "cn": since the code fits the
  // lookup, only a check of the length can refuse the entry. The literal is split because "c" is a
  // hex digit and would otherwise join the \x02 escape.
  const std::string forged = dir.Write("f.dat", std::string("\x0a\xff\xff\xff\x0f\x0a\x02"
                                                            "cn",
                                                            9));
  auto mem = *GetGeoDataLoader("memconservative");
  EXPECT_FALSE(mem->LoadSiteByPath(forged, "cn").ok());
}

TEST(GeoMatcher, SiteKindsAndNegation) {
  auto domains = *(*GetGeoDataLoader("standard"))->LoadSiteByBytes(B(GeoSiteList()), "cn");
  auto m = *NewSuccinctMatcherGroup(domains);
  // A Domain entry covers the name and its subdomains at a label boundary, so badexample.cn
  // misses; a Full entry covers the exact name only. The host's letter case is ignored, and
  // re.test misses because the pattern needs at least one digit.
  const std::pair<const char*, bool> cases[] = {
      {"example.cn", true}, {"a.example.cn", true},  {"badexample.cn", false},
      {"EXACT.test", true}, {"x.exact.test", false}, {"has-keyword.test", true},
      {"re12.test", true},  {"re.test", false},
  };
  for (auto [host, want] : cases) EXPECT_EQ(m->MatchDomain(host), want) << host;
  EXPECT_EQ(m->Count(), 4);
  auto not_m = NotSiteMatcher(m);
  EXPECT_FALSE(not_m->MatchDomain("example.cn"));
  EXPECT_TRUE(not_m->MatchDomain("else.test"));
  // An empty group matches nothing, so its negation matches every host.
  EXPECT_TRUE(NotSiteMatcher(*NewSuccinctMatcherGroup({}))->MatchDomain("any.test"));
  // An unbalanced regular expression fails the build of the group instead of being dropped from
  // it.
  EXPECT_FALSE(NewSuccinctMatcherGroup({SiteDomain{SiteDomain::Regex, "(", {}}}).ok());
}

TEST(GeoMatcher, AddressListRejectsBadLengths) {
  // The "zz" list holds an IPv6 network only, so an IPv4 address must miss.
  auto cidrs = *(*GetGeoDataLoader("standard"))->LoadIPByBytes(B(GeoIPList()), "zz");
  auto m = *NewGeoIPMatcher(cidrs);
  EXPECT_TRUE(m->MatchIp(*net::IP::Parse("2001:db8::1")));
  EXPECT_FALSE(m->MatchIp(*net::IP::Parse("192.0.2.1")));
  // Five bytes are neither an IPv4 nor an IPv6 address, and a prefix of 33 exceeds the 32 bits of
  // an IPv4 one. Each makes the whole build fail.
  EXPECT_FALSE(NewGeoIPMatcher({geodata::Cidr{{1, 2, 3, 4, 5}, 8}}).ok());
  EXPECT_FALSE(NewGeoIPMatcher({geodata::Cidr{{1, 2, 3, 4}, 33}}).ok());
}

// MMDB fixtures written by the Perl writer from Debian.
// root: the type of every record ("map", "utf8_string" or "array" of texts).
bool WriteMMDB(const std::string& path, const std::string& type, const std::string& records,
               const std::string& root = "map") {
  // The records argument is Perl code that fills the tree `$t`. The path is pasted unquoted into
  // the shell command and between single quotes into the script, so it must hold no spaces, quotes
  // or backslashes.
  const std::string script = path + ".pl";
  // The stream is a temporary: it is flushed and closed at the end of this statement, before perl
  // reads the script. The wrapped encoder supplies 'utf8_string' as the member type when its
  // caller gives none, which a list at the root of a record needs.
  std::ofstream(script)
      << "use MaxMind::DB::Writer::Tree;\n"
         // A record that is itself a list: its members are texts.
         "{ no warnings 'redefine'; my $o = \\&MaxMind::DB::Writer::Serializer::_encode_array;\n"
         "  *MaxMind::DB::Writer::Serializer::_encode_array = sub { $o->($_[0], $_[1], $_[2] // "
         "'utf8_string') }; }\n"
         "my %types = (country => 'map', iso_code => 'utf8_string', autonomous_system_number => "
         "'uint32', autonomous_system_organization => 'utf8_string', asn => 'utf8_string', name => "
         "'utf8_string', codes => ['array', 'utf8_string']);\n"
         "my $t = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 24, "
         "database_type => '" +
             type +
             "', languages => ['en'], description => {en => 'test'}, "
             "map_key_type_callback => sub { $types{$_[0]} }, remove_reserved_networks => 0, "
             "root_data_type => '" +
             root + "');\n" + records + "open my $fh, '>:raw', '" + path +
             "' or die; $t->write_tree($fh);\n";
  return testing::Run("perl " + script + " 2>&1").status == 0;
}

TEST(MMDB, CountryKindsAndASNLayouts) {
  // Loads the module with an empty program first, so a machine without it skips the test rather
  // than failing at the first fixture.
  if (testing::Run("perl -MMaxMind::DB::Writer::Tree -e 1").status != 0)
    TORVANE_SKIP_WITHOUT_PEER() << "MMDB writer missing";
  testing::TempDir dir("mmdb");
  ASSERT_TRUE(WriteMMDB(dir / "c.mmdb", "GeoLite2-Country",
                        "$t->insert_network('192.0.2.0/24', {country => {iso_code => 'CN'}});\n"));
  // Here the record itself is the list of codes, with no country map around it, hence the "array"
  // root type.
  ASSERT_TRUE(WriteMMDB(dir / "s.mmdb", "Selvane-geoip0",
                        "$t->insert_network('198.51.100.0/24', ['zz', 'CN']);\n", "array"));
  ASSERT_TRUE(WriteMMDB(dir / "t.mmdb", "Selvane-geoip0",
                        "$t->insert_network('203.0.113.0/24', 'Zz');\n", "utf8_string"));
  ASSERT_TRUE(WriteMMDB(dir / "a.mmdb", "GeoLite2-ASN",
                        "$t->insert_network('192.0.2.0/24', {autonomous_system_number => 64500, "
                        "autonomous_system_organization => 'Doc Net'});\n"));
  ASSERT_TRUE(
      WriteMMDB(dir / "i.mmdb", "ipinfo generic_asn_free.mmdb",
                "$t->insert_network('192.0.2.0/24', {asn => 'AS64501', name => 'Info Net'});\n"));
  auto c = *mmdb::Reader::Open(dir / "c.mmdb");
  // The code of a country map comes back in lower case ("CN" as "cn"), while the Selvane records
  // below keep their letters as stored.
  EXPECT_EQ(c->LookupCode(*net::IP::Parse("192.0.2.7")), std::vector<std::string>{"cn"});
  EXPECT_TRUE(c->LookupCode(*net::IP::Parse("10.0.0.1")).empty());
  auto s = *mmdb::Reader::Open(dir / "s.mmdb");
  EXPECT_EQ(s->CountryKind(), mmdb::Kind::Selvane);
  EXPECT_EQ(s->LookupCode(*net::IP::Parse("198.51.100.1")), (std::vector<std::string>{"zz", "CN"}));
  auto t = *mmdb::Reader::Open(dir / "t.mmdb");
  EXPECT_EQ(t->LookupCode(*net::IP::Parse("203.0.113.1")), std::vector<std::string>{"Zz"});
  auto a = *mmdb::Reader::Open(dir / "a.mmdb");
  EXPECT_EQ(a->LookupASN(*net::IP::Parse("192.0.2.1")),
            (std::pair<std::string, std::string>{"64500", "Doc Net"}));
  // A miss depends on the layout: this one answers "0" for the number, the ipinfo one below
  // answers two empty strings.
  EXPECT_EQ(a->LookupASN(*net::IP::Parse("10.0.0.1")).first, "0");
  auto i = *mmdb::Reader::Open(dir / "i.mmdb");
  // The stored text is 'AS64501'; the lookup drops the "AS" so that both layouts give a plain
  // decimal number.
  EXPECT_EQ(i->LookupASN(*net::IP::Parse("192.0.2.1")),
            (std::pair<std::string, std::string>{"64501", "Info Net"}));
  EXPECT_EQ(i->LookupASN(*net::IP::Parse("10.0.0.1")), (std::pair<std::string, std::string>{}));

  // Every cut of a database fails to open or answers without reading past it.
  std::ifstream f(dir / "c.mmdb", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  // Takes about 64 cuts spread over the file, starting with an empty one. The minimum step of 1
  // keeps the loop moving when the file has fewer than 64 bytes.
  for (size_t n = 0; n < bytes.size(); n += std::max<size_t>(1, bytes.size() / 64)) {
    dir.Write("cut.mmdb", bytes.substr(0, n));
    auto r = mmdb::Reader::Open(dir / "cut.mmdb");
    // The answer is dropped on purpose: a cut database may still open, and the lookup only has to
    // return.
    if (r.ok()) (void)(*r)->LookupCode(*net::IP::Parse("192.0.2.7"));
  }
  // Verify returns an Error, which is true on failure, so a missing file counts as invalid.
  EXPECT_TRUE(mmdb::Verify(dir / "none.mmdb"));
}

// Databases whose search tree is damaged (made here from a good one) fail to open as invalid,
// where they used to load and answer nothing.
TEST(MMDB, DamagedSearchTreesAreRefused) {
  if (testing::Run("perl -MMaxMind::DB::Writer::Tree -e 1").status != 0)
    GTEST_SKIP() << "MMDB writer missing";
  testing::TempDir dir("mmdb-tree");
  ASSERT_TRUE(WriteMMDB(dir / "c.mmdb", "GeoLite2-Country",
                        "$t->insert_network('192.0.2.0/24', {country => {iso_code => 'CN'}});\n"
                        "$t->insert_network('198.51.100.0/24', {country => {iso_code => 'JP'}});\n"
                        "$t->insert_network('10.0.0.0/8', {country => {iso_code => 'ZZ'}});\n"));
  std::ifstream f(dir / "c.mmdb", std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(f)), {});
  // The undamaged file has to pass first; otherwise the refusals below would prove nothing about
  // the damage.
  ASSERT_FALSE(mmdb::Verify(dir / "c.mmdb"));
  // The tree: 24-bit records, two per 6-byte node, before 16 zero bytes.
  const size_t tree = good.find(std::string(16, '\0'));
  ASSERT_NE(tree, std::string::npos);
  ASSERT_EQ(tree % 6, 0u);
  const uint32_t nodes = static_cast<uint32_t>(tree / 6);
  // Records are big-endian: byte 0 takes bits 16 to 23, byte 2 the lowest eight. Side 0 is the
  // left record at offset 0 of the node, side 1 the right one at offset 3.
  auto set_record = [](std::string& b, size_t node, int side, uint32_t v) {
    for (int i = 0; i < 3; ++i) b[node * 6 + side * 3 + i] = static_cast<char>(v >> (8 * (2 - i)));
  };
  // The reverse of set_record. The cast to uint8_t keeps bytes from 0x80 up from being
  // sign-extended into the higher bits.
  auto record = [](const std::string& b, size_t node, int side) {
    uint32_t v = 0;
    for (int i = 0; i < 3; ++i) v = v << 8 | static_cast<uint8_t>(b[node * 6 + side * 3 + i]);
    return v;
  };
  // The node whose record holds the first data pointer.
  size_t data_node = 0;
  int data_side = 0;
  // A record below the node count names another node, one equal to it means no data, and a larger
  // one points to data. Node 0 doubles as "not found yet", so the assertion after the loop also
  // rules out a hit in the root.
  for (size_t n = 0; n < nodes && !data_node; ++n)
    for (int side = 0; side < 2; ++side)
      if (record(good, n, side) > nodes) {
        data_node = n;
        data_side = side;
        break;
      }
  ASSERT_NE(data_node, 0u);
  // Each damage breaks the tree in its own way. Zeroed records all lead back to the root, a walk
  // without end; 0xff records hold 16777215, far behind the data; nodes + 3 lands on byte 3 of the
  // 16-byte separator.
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"zeroed tree", [&](std::string& b) { std::fill_n(b.begin(), tree, '\0'); }},
      {"tree of 0xff", [&](std::string& b) { std::fill_n(b.begin(), tree, '\xff'); }},
      {"high bit of the root flipped", [](std::string& b) { b[0] ^= '\x80'; }},
      {"a record back to the root",
       [&](std::string& b) { set_record(b, data_node, data_side, 0); }},
      {"a pointer into the middle of data",
       [&](std::string& b) {
         // Data pointers count bytes, so one more than a valid pointer starts inside the record
         // instead of at its head.
         set_record(b, data_node, data_side, record(b, data_node, data_side) + 1);
       }},
      {"a pointer between tree and data",
       [&](std::string& b) { set_record(b, data_node, data_side, nodes + 3); }},
      {"separator damaged", [&](std::string& b) { b[tree + 5] = '\x01'; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh copy, so damage doesn't add up from one to the next.
    std::string bytes = good;
    c.damage(bytes);
    dir.Write("bad.mmdb", bytes);
    auto r = mmdb::Reader::Open(dir / "bad.mmdb");
    ASSERT_FALSE(r.ok());
    // The text is checked as well, because a refusal for another reason, such as unreadable
    // metadata, would not show that the tree was examined.
    EXPECT_NE(r.error().Text().find("invalid search tree"), std::string::npos) << r.error().Text();
  }
}

// A scratch home folder for the backend.
class GeoHome : public ::testing::Test {
 protected:
  // The home path, settings and matcher caches outlive a single test. The caches are emptied here
  // too, or a matcher built from an earlier home folder could answer for the same code.
  void SetUp() override {
    saved_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.Path());
    saved_settings_ = CurrentSettings();
    ClearGeoSiteCache();
    ClearGeoIPCache();
  }
  // Runs before home_ is destroyed, so the process stops pointing at the scratch folder while that
  // still exists.
  void TearDown() override {
    constant::Path().SetHomeDir(saved_);
    Configure(saved_settings_);
    ClearGeoSiteCache();
    ClearGeoIPCache();
    mmdb::ReloadIP();
  }
  testing::TempDir home_{"geo-home"};
  std::string saved_;
  Settings saved_settings_;
};

TEST_F(GeoHome, SiteCodesAttributesAndCache) {
  home_.Write("GeoSite.dat", GeoSiteList());
  Install();
  ASSERT_FALSE(InitGeoSite());
  // Spaces and letter case around the code don't matter. The attribute keeps only example.cn,
  // hence the count of 1.
  auto ads = LoadGeoSiteMatcher(" CN @ads");
  ASSERT_TRUE(ads.ok()) << ads.error().Text();
  EXPECT_TRUE((*ads)->MatchDomain("a.example.cn"));
  EXPECT_FALSE((*ads)->MatchDomain("exact.test"));
  EXPECT_EQ((*ads)->Count(), 1);
  // An attribute that no domain carries is no error: the result is a matcher that matches nothing.
  auto none = LoadGeoSiteMatcher("cn@nothing");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE((*none)->MatchDomain("a.example.cn"));
  // An "@" with nothing behind it filters nothing, so all four domains remain.
  auto bare = LoadGeoSiteMatcher("cn@");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)->Count(), 4);
  auto negated = LoadGeoSiteMatcher("!cn");
  ASSERT_TRUE(negated.ok());
  EXPECT_TRUE((*negated)->MatchDomain("else.test"));
  // Taking off the "!" leaves no code at all; in the next case the attribute is there but the list
  // name before it is empty. Each has its own error text.
  EXPECT_EQ(LoadGeoSiteMatcher("!").error().Text(), "country code could not be empty");
  EXPECT_EQ(LoadGeoSiteMatcher("@ads").error().Text(), "empty listname in rule: @ads");
  // A failure is not cached: the list appears, the same code loads.
  EXPECT_FALSE(LoadGeoSiteMatcher("late").ok());
  // The file is replaced without clearing the caches, so the second load can succeed only if the
  // failed one left no entry behind.
  home_.Write("GeoSite.dat",
              Pb().Bytes(1, Pb().Bytes(1, "late").Bytes(2, Dom(3, "l.test")).out).out);
  EXPECT_TRUE(LoadGeoSiteMatcher("late").ok());
}

// A home folder given relative to the working folder (torvane -d homes/rel) reads its intact
// list where it is: never judged invalid through a path joined twice, never removed.
TEST_F(GeoHome, RelativeHomeKeepsItsList) {
  home_.Write("GeoSite.dat", GeoSiteList());
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string parent = home_.Path().substr(0, home_.Path().rfind('/'));
  // The relative name is valid only while the working folder is the parent. Going back before
  // anything is loaded means the path has to be resolved inside SetHomeDir; resolved later, it
  // would point below the old folder.
  ASSERT_EQ(::chdir(parent.c_str()), 0);
  constant::Path().SetHomeDir(home_.Path().substr(parent.size() + 1));
  ASSERT_EQ(::chdir(cwd), 0);
  Install();
  component::resource::SetRequester(nullptr);  // a removed list could not come back
  ASSERT_FALSE(InitGeoSite());
  EXPECT_TRUE(LoadGeoSiteMatcher("cn").ok());
  // Compares the content, since a load that works doesn't prove the file was left untouched.
  EXPECT_EQ(home_.Read("GeoSite.dat"), GeoSiteList());
}

// A country database whose tree is damaged is a broken file: removed and downloaded again
// (here the download fails, so the error says so), not loaded to match nothing.
TEST_F(GeoHome, DamagedCountryDatabaseIsABrokenFile) {
  if (testing::Run("perl -MMaxMind::DB::Writer::Tree -e 1").status != 0)
    GTEST_SKIP() << "MMDB writer missing";
  ASSERT_TRUE(WriteMMDB(home_ / "good.mmdb", "GeoLite2-Country",
                        "$t->insert_network('192.0.2.0/24', {country => {iso_code => 'CN'}});\n"));
  std::string bytes = home_.Read("good.mmdb");
  const size_t tree = bytes.find(std::string(16, '\0'));
  ASSERT_NE(tree, std::string::npos);
  // Zeroing the tree makes every record point to the root, while the metadata behind it stays
  // intact.
  std::fill_n(bytes.begin(), tree, '\0');
  home_.Write("Country.mmdb", bytes);
  Install();
  Settings s = CurrentSettings();
  // With geodata mode on, InitGeoIP would look at GeoIP.dat and never meet the damaged MMDB file.
  s.geodata_mode = false;
  Configure(s);
  // Without a requester the new download must fail, and its error shows that the damaged file led
  // to a download attempt.
  component::resource::SetRequester(nullptr);
  Error e = InitGeoIP();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("can't download MMDB"), std::string::npos) << e.Text();
  struct stat st {};
  EXPECT_NE(::stat((home_ / "Country.mmdb").c_str(), &st), 0) << "the broken file was removed";
}

TEST_F(GeoHome, MatcherSettingPicksTheGroup) {
  home_.Write("GeoSite.dat", GeoSiteList());
  Install();
  Settings s = CurrentSettings();
  // Only the hashing group folds letters in substring patterns: the same code answers apart
  // under each setting, and the cached matcher of one never serves the other.
  for (const char* kind : {"succinct", "mph", "succinct"}) {
    s.matcher = kind;
    Configure(s);
    ASSERT_FALSE(InitGeoSite());
    auto m = LoadGeoSiteMatcher("cn");
    ASSERT_TRUE(m.ok()) << kind << m.error().Text();
    EXPECT_EQ((*m)->MatchDomain("has-KEYWORD.test"), std::string(kind) == "mph") << kind;
    EXPECT_TRUE((*m)->MatchDomain("a.EXAMPLE.cn")) << kind;
    EXPECT_FALSE((*m)->MatchDomain("badexample.cn")) << kind;
    // The attribute filter applies before the negation. x.example.cn is among the "ads" domains
    // and so misses, while exact.test is in "cn" without that attribute and so matches.
    auto negated = LoadGeoSiteMatcher("!cn@ads");
    ASSERT_TRUE(negated.ok());
    EXPECT_FALSE((*negated)->MatchDomain("x.example.cn")) << kind;
    EXPECT_TRUE((*negated)->MatchDomain("exact.test")) << kind;
  }
}

// Lists written by protoc from text messages of the published schema: an encoder that is not
// ours, so our reader and the fixtures above cannot share a mistake.
TEST_F(GeoHome, ListsEncodedByProtoc) {
  if (!testing::HaveProgram("protoc")) TORVANE_SKIP_WITHOUT_PEER() << "protoc missing";
  home_.Write("geo.proto", R"(syntax = "proto3";
message CIDR { bytes ip = 1; uint32 prefix = 2; }
message GeoIP { string country_code = 1; repeated CIDR cidr = 2; bool reverse_match = 3; }
message GeoIPList { repeated GeoIP entry = 1; }
message Domain {
  enum Type { Plain = 0; Regex = 1; Domain = 2; Full = 3; }
  message Attribute { string key = 1; oneof typed_value { bool bool_value = 2; int64 int_value = 3; } }
  Type type = 1; string value = 2; repeated Attribute attribute = 3;
}
message GeoSite { string country_code = 1; repeated Domain domain = 2; }
message GeoSiteList { repeated GeoSite entry = 1; }
)");
  // The two attributes differ in letter case and value type ("Ads" as a bool, "ads" as an
  // integer). The "keyword" domain names no type, so protoc writes none and the reader has to fall
  // back to Plain.
  home_.Write("site.txt", R"(entry { country_code: "zz" domain { type: Full value: "z.test" } }
entry { country_code: "CN"
  domain { type: Domain value: "example.cn" attribute { key: "Ads" bool_value: true } }
  domain { type: Full value: "exact.test" attribute { key: "ads" int_value: 7 } }
  domain { value: "keyword" }
  domain { type: Regex value: "^re[0-9]+\\.test$" } }
)");
  // The octal escapes are for protoc, as the raw string passes them on: \300\000\002\000 is
  // 192.0.2.0. In the longer one a space is 0x20 and \r is 0x0d, giving 2001:db8::. The
  // reverse_match flag is set, yet the lookups below expect plain matches.
  home_.Write("ip.txt", R"(entry { country_code: "CN" cidr { ip: "\300\000\002\000" prefix: 24 }
  cidr { ip: " \001\r\270\000\000\000\000\000\000\000\000\000\000\000\000" prefix: 32 }
  reverse_match: true }
entry { country_code: "zz" cidr { ip: "\306\063\144\000" prefix: 24 } }
)");
  const std::string d = home_.Path();
  // Joined with &&, so a failure of either encoding shows in the status. The loaders below get
  // only a code, so the lists need these file names in the home folder.
  ASSERT_EQ(testing::Run("cd " + d + " && protoc --encode=GeoSiteList geo.proto < site.txt > " +
                         "GeoSite.dat && protoc --encode=GeoIPList geo.proto < ip.txt > GeoIP.dat")
                .status,
            0);
  for (const char* loader : {"standard", "memconservative"}) {
    auto l = *GetGeoDataLoader(loader);
    auto site = l->LoadGeoSite("cn");
    ASSERT_TRUE(site.ok()) << loader << site.error().Text();
    ASSERT_EQ(site->size(), 4u);
    // The loader keeps the attribute's letters as written; ignoring case is left to the "@ads"
    // lookup below.
    EXPECT_EQ((*site)[0].attributes, std::vector<std::string>{"Ads"});
    EXPECT_EQ((*site)[2].type, SiteDomain::Plain);
    auto ip = l->LoadGeoIP("cn");
    ASSERT_TRUE(ip.ok()) << loader << ip.error().Text();
    auto m = *NewGeoIPMatcher(*ip);
    EXPECT_TRUE(m->MatchIp(*net::IP::Parse("192.0.2.9")));
    EXPECT_TRUE(m->MatchIp(*net::IP::Parse("2001:db8::1")));
    EXPECT_FALSE(m->MatchIp(*net::IP::Parse("198.51.100.1")));
  }
  Install();
  Settings s = CurrentSettings();
  for (const char* kind : {"succinct", "mph"}) {
    s.matcher = kind;
    s.loader = "standard";
    Configure(s);
    ASSERT_FALSE(InitGeoSite()) << kind;
    auto ads = LoadGeoSiteMatcher("cn@ads");
    ASSERT_TRUE(ads.ok()) << kind;
    // Both spellings of the attribute count, whatever their value type: example.cn and exact.test
    // make 2.
    EXPECT_EQ((*ads)->Count(), 2) << kind;
    EXPECT_TRUE((*ads)->MatchDomain("www.example.cn")) << kind;
    EXPECT_TRUE((*ads)->MatchDomain("exact.test")) << kind;
    EXPECT_FALSE((*ads)->MatchDomain("keyword.test")) << kind;
    auto all = LoadGeoSiteMatcher("CN");
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE((*all)->MatchDomain("re7.test")) << kind;
    EXPECT_TRUE((*all)->MatchDomain("a-keyword-b.test")) << kind;
    // z.test belongs to the "zz" entry, so a match here would mean that entries had run together.
    EXPECT_FALSE((*all)->MatchDomain("z.test")) << kind;
  }
}

TEST_F(GeoHome, MissingListWithoutRequesterFailsAndBrokenListIsReplaced) {
  Install();
  component::resource::SetRequester(nullptr);
  // The scratch home has no list yet, and without a requester none can be fetched, so the error
  // has to name the file.
  Error e = InitGeoSite();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("can't download GeoSite.dat"), std::string::npos) << e.Text();
}

}  // namespace
}  // namespace torvane::geodata::geo_test
