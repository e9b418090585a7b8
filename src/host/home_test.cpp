/*
 * Checks how carried files reach a home folder, in two stages. The first test builds a small tree
 * in a temporary directory and runs InitializeHome on it repeatedly, changing the home folder
 * between runs to see what is filled in, kept or refused. The second, compiled only with
 * TORVANE_CARRIED_DIR, copies the tree made by the build and reads the result back through the
 * list loader, the geo backend, the rule parser and the mmdb reader. The backend works on
 * process-wide settings and a process-wide home path, so that test saves both before changing them
 * and puts them back afterwards.
 */
#include "host/home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "core/common/net/addr.h"
#include "core/constant/metadata.h"
#include "core/constant/path.h"
#include "core/rules/geodata/backend.h"
#include "core/rules/geodata/geodata.h"
#include "core/rules/geodata/geolist.h"
#include "core/rules/geodata/mmdb.h"
#include "core/rules/parser.h"
#include "testing/temp_dir.h"

namespace torvane::host::home_test {
namespace {

namespace fs = std::filesystem;

// Parent folders are made first because ofstream does not create them. The stream is a temporary
// that closes at the end of its statement, so the content can be read as soon as this returns; a
// file already there is overwritten.
void Put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also proves that the file exists.
std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Missing files are copied (0644, folders made on the way), existing ones are kept whatever
// they hold, a deleted one comes back at the next start, and a folder in a file's place fails
// by name.
TEST(CarriedData, FillsOnlyWhatIsMissing) {
  testing::TempDir dir("carried");
  Put(dir / "carried/.config/ASN.mmdb", "asn");
  Put(dir / "carried/.config/ruleset/gfw.yaml", "payload: [carried]\n");
  Put(dir / "carried/.config/ruleset/private.yaml", "payload: [private]\n");
  Put(dir / "carried/outside.txt", "not part of the tree");
  const std::string home = dir / "home/deep/core";
  // Placed before the first run, under the same relative path as a carried file but with other
  // content, so a copy that overwrote it would show.
  Put(home + "/ruleset/gfw.yaml", "payload: [mine]\n");

  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the copy
  // succeeded.
  ASSERT_FALSE(InitializeHome(home, dir / "carried"));
  EXPECT_EQ(Get(home + "/ASN.mmdb"), "asn");
  EXPECT_EQ(Get(home + "/ruleset/gfw.yaml"), "payload: [mine]\n");
  EXPECT_EQ(Get(home + "/ruleset/private.yaml"), "payload: [private]\n");
  EXPECT_FALSE(fs::exists(home + "/outside.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((home + "/ASN.mmdb").c_str(), &st), 0);
  // Only the permission bits are compared. The copy sets 0644 explicitly after writing, so the
  // umask of the test process does not affect the result.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Each copy is written under a temporary name and then linked to its final one; no temporary
  // name may be left anywhere in the tree once the run is over.
  for (const auto& e : fs::recursive_directory_iterator(home))
    EXPECT_EQ(e.path().string().find(".tmp-carried"), std::string::npos) << e.path();

  fs::remove(home + "/ASN.mmdb");
  // This file came from the first run and is edited afterwards, so the second run must treat a
  // file it once copied like any other existing file.
  Put(home + "/ruleset/private.yaml", "payload: [edited]\n");
  ASSERT_FALSE(InitializeHome(home, dir / "carried"));
  EXPECT_EQ(Get(home + "/ASN.mmdb"), "asn");
  EXPECT_EQ(Get(home + "/ruleset/private.yaml"), "payload: [edited]\n");

  fs::remove(home + "/ASN.mmdb");
  // With a folder under the file's name, lstat succeeds and reports a directory, so the copy fails
  // before it opens the source.
  fs::create_directories(home + "/ASN.mmdb");
  Error e = InitializeHome(home, dir / "carried");
  EXPECT_EQ(e.Text(), "target path is a directory: " + home + "/ASN.mmdb");

  // Nothing carried: the home folder is made and nothing else happens.
  const std::string bare = dir / "bare";
  EXPECT_FALSE(InitializeHome(bare, dir / "none"));
  EXPECT_TRUE(fs::is_directory(bare));
  EXPECT_TRUE(fs::is_empty(bare));
  // A home folder that cannot be made fails.
  Put(dir / "file", "x");
  // The parent of the wanted home is a regular file, so create_directories fails and the error
  // comes back before the carried tree is looked at.
  EXPECT_TRUE(InitializeHome(dir / "file/home", dir / "carried"));
}

#ifdef TORVANE_CARRIED_DIR
// The tree the build makes from data/: every file the home folder expects, and geo data that
// the core reads without a download (the updater's check of a list builds its "cn" entry).
TEST(CarriedData, TheBuiltTreeIsCompleteAndReadable) {
  const std::string carried = TORVANE_CARRIED_DIR;
  // GeoSite.dat serves as the sign that the tree was built; without it the test is skipped instead
  // of failing on each expected file.
  if (!fs::exists(carried + "/.config/GeoSite.dat")) GTEST_SKIP() << "no carried tree built";
  testing::TempDir home("carried-home");
  ASSERT_FALSE(InitializeHome(home.Path(), carried));
  for (const char* f :
       {"ASN.mmdb", "GeoSite.dat", "geoip.dat", "geoip.selvanedb", "ruleset/applications.yaml",
        "ruleset/cncidr.yaml", "ruleset/gfw.yaml", "ruleset/google.yaml", "ruleset/lancidr.yaml",
        "ruleset/private.yaml", "ruleset/telegramcidr.yaml", "ruleset/tld-not-cn.yaml"})
    EXPECT_TRUE(fs::is_regular_file(home / f)) << f;

  auto loader = *geodata::GetGeoDataLoader("standard");
  auto site = loader->LoadSiteByPath(home / "GeoSite.dat", "cn");
  ASSERT_TRUE(site.ok()) << site.error().Text();
  auto ip = loader->LoadIPByPath(home / "geoip.dat", "cn");
  ASSERT_TRUE(ip.ok()) << ip.error().Text();
  ASSERT_FALSE(ip->empty());
  // The sample range must be the first entry of the list, whether or not real country ranges
  // follow it.
  EXPECT_EQ((*ip)[0].ip, (std::vector<uint8_t>{198, 51, 100, 0}));
  EXPECT_EQ((*ip)[0].prefix, 24u);
#ifdef TORVANE_CARRIED_COUNTRIES
  // The real ranges follow the sample one; 8.8.8.0/24 lies in a block of the "us" list.
  EXPECT_GT(ip->size(), 100u);
  auto us = loader->LoadIPByPath(home / "geoip.dat", "us");
  ASSERT_TRUE(us.ok()) << us.error().Text();
  const uint32_t google = 0x08080808;
  bool covered = false;
  for (const auto& c : *us) {
    // Only IPv4 entries with a valid prefix can be compared with a 32-bit address; a prefix above
    // 32 would make the shift count below wrap around.
    if (c.ip.size() != 4 || c.prefix > 32) continue;
    const uint32_t net =
        uint32_t(c.ip[0]) << 24 | uint32_t(c.ip[1]) << 16 | uint32_t(c.ip[2]) << 8 | c.ip[3];
    // Prefix 24 gives a shift of 8 and the mask 0xFFFFFF00, so 0x08080808 becomes 0x08080800, the
    // value of the bytes 8, 8, 8, 0. Prefix 0 is handled apart because shifting a 32-bit value by
    // 32 is undefined.
    const uint32_t mask = c.prefix ? ~uint32_t(0) << (32 - c.prefix) : 0;
    covered = covered || (google & mask) == net;
  }
  EXPECT_TRUE(covered);
#else
  EXPECT_EQ(ip->size(), 1u);
#endif

  // Through the core's geo backend on that home folder: no download is needed.
  const std::string saved_home = constant::Path().HomeDir();
  const geodata::Settings saved = geodata::CurrentSettings();
  constant::Path().SetHomeDir(home.Path());
  geodata::Install();
  geodata::Settings s = saved;
  s.geosite_url = "http://127.0.0.1:1/unreachable";
  geodata::Configure(s);
  // Drops lists cached earlier in this process, so the lookups below have to use the home folder
  // just set.
  geodata::ClearGeoSiteCache();
  EXPECT_FALSE(geodata::InitGeoSite());
  struct Case {
    const char* code;
    const char* host;
    bool match;
  } cases[] = {{"zz", "www.example.com", true},
               {"zz", "example.com.evil", false},
               {"zz", "doc7.example", true},
               {"zz", "ads-sample.example.net", true},
               {"zz@ads", "ads-sample.test", true},
               {"zz@ads", "www.example.com", false},
               {"zz@documentation", "a.example.org", true},
               {"private", "localhost", true},
               {"private", "printer.local", true},
               {"private", "example.com", false},
               {"cn", "www.cn.example", true}};
  for (const auto& c : cases) {
    auto m = geodata::LoadGeoSiteMatcher(c.code);
    ASSERT_TRUE(m.ok()) << c.code << ": " << m.error().Text();
    EXPECT_EQ((*m)->MatchDomain(c.host), c.match) << c.code << " " << c.host;
  }
#ifdef TORVANE_CARRIED_COUNTRIES
  // The build machine's country data is carried: a GEOIP rule matches a public address
  // without a download.
  s.mmdb_url = "http://127.0.0.1:1/unreachable";
  geodata::Configure(s);
  EXPECT_FALSE(geodata::InitGeoIP());
  for (auto [line, ip, want] : {std::tuple{"GEOIP,US,DIRECT,no-resolve", "8.8.8.8", true},
                                std::tuple{"GEOIP,AU,DIRECT,no-resolve", "1.1.1.1", true},
                                std::tuple{"GEOIP,US,DIRECT,no-resolve", "1.1.1.1", false}}) {
    // The destination address is set directly in the metadata, so the rule is decided by the
    // country data alone. The last case uses an address from another country to show that the rule
    // can also refuse.
    auto rule = rules::ParseRuleLine(line);
    ASSERT_TRUE(rule.ok()) << rule.error().Text();
    constant::Metadata m;
    m.DstIP = *net::IP::Parse(ip);
    EXPECT_EQ((*rule)->Match(m, {}).matched, want) << line << " " << ip;
  }
#endif
  // Undoes the process-wide changes, and clears the cache again so that lists loaded from the
  // temporary home are not served later.
  geodata::Configure(saved);
  geodata::ClearGeoSiteCache();
  constant::Path().SetHomeDir(saved_home);

  auto country = geodata::mmdb::Reader::Open(home / "geoip.selvanedb");
  ASSERT_TRUE(country.ok()) << country.error().Text();
  EXPECT_EQ((*country)->LookupCode(*net::IP::Parse("10.1.2.3")),
            std::vector<std::string>{"private"});
  EXPECT_EQ((*country)->LookupCode(*net::IP::Parse("2001:db8::5")), std::vector<std::string>{"zz"});
  EXPECT_EQ((*country)->LookupCode(*net::IP::Parse("198.51.100.9")),
            std::vector<std::string>{"cn"});
#ifdef TORVANE_CARRIED_COUNTRIES
  EXPECT_EQ((*country)->LookupCode(*net::IP::Parse("8.8.8.8")), std::vector<std::string>{"us"});
#else
  EXPECT_TRUE((*country)->LookupCode(*net::IP::Parse("8.8.8.8")).empty());
#endif
  auto asn = geodata::mmdb::Reader::Open(home / "ASN.mmdb");
  ASSERT_TRUE(asn.ok()) << asn.error().Text();
  EXPECT_EQ((*asn)->LookupASN(*net::IP::Parse("192.0.2.1")),
            (std::pair<std::string, std::string>{"64496", "Documentation Network One"}));
}
#endif

}  // namespace
}  // namespace torvane::host::home_test
