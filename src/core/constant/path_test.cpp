/*
 * Checks how a path record picks its home folder, judges which paths are allowed and finds its
 * data files, then checks the lexical path helpers on their own. The fixture builds a fresh folder
 * tree for each test, and Make feeds the record a map in place of the real environment variables,
 * so results do not depend on the user's settings. Tests that need files or links create them in
 * that tree before asking the record, because the answers depend on what is on disk.
 */
#include "core/constant/path.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace torvane::constant::path_test {
namespace {

// A scratch folder with a user home inside it, removed afterwards.
class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.Path();
    user_home_ = root_ + "/user";
    home_ = user_home_ + "/.config/vostrel";
    // Makes home_ but not root_/cwd, so the default folder exists with a user home and is missing
    // without one. HomeFolderChoice relies on both states.
    ASSERT_EQ(std::system(("mkdir -p '" + home_ + "' '" + root_ + "/outside'").c_str()), 0);
  }

  PathRecord Make(std::map<std::string, std::string> vars, bool with_home = true) {
    PathRecord::Environment env;
    env.getenv = [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    // Left unset, user_home keeps its default error and the record falls back to working_dir.
    if (with_home) env.user_home = user_home_;
    env.working_dir = root_ + "/cwd";
    return PathRecord::FromEnvironment(env);
  }

  static void Touch(const std::string& path) { std::ofstream(path) << "x"; }

  testing::TempDir scratch_{"path-test"};
  std::string root_, user_home_, home_;
};

TEST_F(PathTest, HomeFolderChoice) {
  EXPECT_EQ(Make({}).HomeDir(), home_);
  EXPECT_EQ(Make({}).Config(), "config.yaml");
  // An existing default folder wins over XDG_CONFIG_HOME.
  EXPECT_EQ(Make({{"XDG_CONFIG_HOME", "/xdg"}}).HomeDir(), home_);
  // Without a user home, the working folder stands in; XDG_CONFIG_HOME applies when the default
  // folder is missing, even when it is empty.
  EXPECT_EQ(Make({}, false).HomeDir(), root_ + "/cwd/.config/vostrel");
  EXPECT_EQ(Make({{"XDG_CONFIG_HOME", "/xdg"}}, false).HomeDir(), "/xdg/vostrel");
  // A relative folder is made absolute: paths made from it must not change with the working
  // folder, nor be joined to the folder twice.
  EXPECT_EQ(Make({{"XDG_CONFIG_HOME", ""}}, false).HomeDir(), root_ + "/cwd/vostrel");
  // A relative value gains the working folder in front: cfg becomes root_/cwd/cfg/vostrel.
  EXPECT_EQ(Make({{"XDG_CONFIG_HOME", "cfg"}}, false).HomeDir(), root_ + "/cwd/cfg/vostrel");
}

TEST_F(PathTest, RelativeHomeFolderIsMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(std::system(("mkdir -p '" + root_ + "/homes/rel'").c_str()), 0);
  // The working folder belongs to the whole process, so it is put back before the comparisons.
  // Checking afterwards also shows that the stored path no longer depends on it.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  auto p = Make({});
  p.SetHomeDir("homes/rel");
  p.SetHomeDir(p.HomeDir());  // idempotent
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(p.HomeDir(), root_ + "/homes/rel");
  // GeoSite already returns an absolute path, which Resolve must leave alone; with a relative home
  // folder the two would be joined twice.
  EXPECT_EQ(p.Resolve(p.GeoSite()), root_ + "/homes/rel/GeoSite.dat");
}

TEST_F(PathTest, SafePathsFromEnvironment) {
  // Splitting at the colons gives five pieces; spaces around a piece are trimmed and the three
  // blank ones dropped, which leaves two roots.
  auto p = Make({{"SAFE_PATHS", " /srv/a : /srv/b ::  :"}});
  EXPECT_EQ(p.SafePaths(), (std::vector<std::string>{home_, "/srv/a", "/srv/b"}));
  EXPECT_EQ(p.ErrNotSafePath("/etc/passwd").Text(),
            "path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed paths: [" +
                home_ + " /srv/a /srv/b]");
  EXPECT_TRUE(Is(p.ErrNotSafePath("x"), ErrNotSafePathKind));
}

TEST_F(PathTest, SkipSafePathCheck) {
  // Text that is not a recognised boolean, such as "yes" or the empty text, leaves the path check
  // on.
  const std::pair<std::string, bool> cases[] = {{"true", true},   {"1", true},    {"T", true},
                                                {"False", false}, {"yes", false}, {"", false}};
  for (const auto& [value, skip] : cases) {
    auto p = Make({{"SKIP_SAFE_PATH_CHECK", value}});
    EXPECT_EQ(p.IsSafePath("/etc/passwd"), skip) << value;
  }
}

TEST_F(PathTest, SafePathRule) {
  Touch(home_ + "/config.yaml");
  Touch(root_ + "/outside/secret");
  ASSERT_EQ(::mkdir((home_ + "/rules").c_str(), 0755), 0);
  // Two links lead out of the home folder, one to a folder and one to a file, and a third stays
  // inside. Comparing the path text alone would accept all three.
  ASSERT_EQ(::symlink((root_ + "/outside").c_str(), (home_ + "/out-dir").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/outside/secret").c_str(), (home_ + "/out-file").c_str()), 0);
  ASSERT_EQ(::symlink((home_ + "/rules").c_str(), (home_ + "/in-dir").c_str()), 0);
  ASSERT_EQ(::mkdir((root_ + "/extra").c_str(), 0755), 0);
  auto p = Make({{"SAFE_PATHS", root_ + "/extra"}});

  // Relative entries start at home_, which lies three levels below root_, so
  // "../../../outside/secret" reaches root_/outside/secret. For "out-dir/missing" the existing
  // part is resolved to root_/outside first, so the missing last name does not make it allowed.
  const std::pair<std::string, bool> cases[] = {
      {home_, true},  // the root itself
      {home_ + "/", true},
      {"config.yaml", true},  // relative: resolved against the home folder
      {home_ + "/config.yaml", true},
      {home_ + "/rules/not-yet-there.yaml", true},  // missing files may be created later
      {home_ + "/new-dir/new-file", true},
      {home_ + "/rules/../config.yaml", true},
      {"../vostrel2/x", false},  // a sibling sharing the name's prefix
      {home_ + "2/x", false},
      {home_ + "/../vostrel/config.yaml", true},
      {home_ + "/../outside/secret", false},  // climbing out
      {"../../../outside/secret", false},
      {"/etc/passwd", false},
      {root_ + "/extra/file", true},  // a root of SAFE_PATHS
      {root_ + "/extra", true},
      {home_ + "/out-dir/secret", false},  // links that lead out
      {home_ + "/out-dir", false},
      {home_ + "/out-file", false},
      {home_ + "/out-dir/missing", false},
      {home_ + "/in-dir/a.yaml", true},  // a link that stays inside
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(p.IsSafePath(path), safe) << path;
}

TEST_F(PathTest, ResolveAndJoins) {
  auto p = Make({});
  // An absolute path comes back untouched, double slash included, while a joined one is cleaned:
  // "a/../b.yaml" folds to "b.yaml".
  EXPECT_EQ(p.Resolve("/abs//x"), "/abs//x");
  EXPECT_EQ(p.Resolve("a/../b.yaml"), home_ + "/b.yaml");
  EXPECT_EQ(p.Cache(), home_ + "/cache.db");
  EXPECT_EQ(p.GetAssetLocation("ui/index.html"), home_ + "/ui/index.html");
  EXPECT_EQ(p.GetPathByHash("rules", "abc"), home_ + "/rules/900150983cd24fb0d6963f7d28e17f72");
  p.SetHomeDir("/other");
  p.SetConfig("/other/config.yaml");
  EXPECT_EQ(p.HomeDir(), "/other");
  EXPECT_EQ(p.Config(), "/other/config.yaml");
}

TEST_F(PathTest, DataFilesAnyCase) {
  auto p = Make({});
  // Nothing is on disk yet, so each lookup answers with its fallback name inside the home folder.
  EXPECT_EQ(p.MMDB(), home_ + "/geoip.selvanedb");
  EXPECT_EQ(p.ASN(), home_ + "/ASN.mmdb");

  Touch(home_ + "/country.MMDB");
  EXPECT_EQ(p.MMDB(), home_ + "/country.MMDB");
  // The name found by MMDB is the one GeoIPFileName reports.
  EXPECT_EQ(p.GeoIPFileName(), "country.MMDB");

  // Three candidates now exist. In byte order "C" (0x43) comes before "c" (0x63) and "g", so the
  // choice does not hang on the order in which the folder is listed. This needs a file system that
  // tells letter case apart.
  Touch(home_ + "/Country.mmdb");
  Touch(home_ + "/geoip.db");
  EXPECT_EQ(p.MMDB(), home_ + "/Country.mmdb");  // upper case sorts first

  Touch(home_ + "/asn.MMDB");
  EXPECT_EQ(p.ASN(), home_ + "/asn.MMDB");
  ::unlink((home_ + "/asn.MMDB").c_str());
  EXPECT_EQ(p.ASN(), home_ + "/asn.MMDB");  // the case found last time
  EXPECT_EQ(p.ASNFileName(), "asn.MMDB");

  ASSERT_EQ(::mkdir((home_ + "/GeoSite.dat").c_str(), 0755), 0);  // folders do not count
  Touch(home_ + "/geosite.DAT");
  EXPECT_EQ(p.GeoSite(), home_ + "/geosite.DAT");
  EXPECT_EQ(p.BundleJWN(), home_ + "/BundleJWN.7z");

  // A folder that cannot be listed gives the empty text, unlike a readable folder without a match,
  // which gives the fallback name.
  p.SetHomeDir(root_ + "/missing");
  EXPECT_EQ(p.GeoIP(), "");
}

// Rel compares whole elements, not characters: "/a/b" is a textual prefix of "/a/bc", yet the
// answer is "../bc".
TEST(PathUtil, RelAndIsLocal) {
  struct Case {
    std::string_view base, target, rel;
  } cases[] = {
      {"/a/b", "/a/b", "."},    {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/a/c", "../c"}, {"/a/b/c", "/a", "../.."},
      {"/", "/x", "x"},         {"a", "a/b", "b"},
      {".", "x", "x"},          {"/a/b", "/a/bc", "../bc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pathutil::Rel(c.base, c.target).value(), c.rel) << c.base << " " << c.target;
  // No relative path joins an absolute and a relative one, and leaving ".." for "a" would need the
  // name of the current folder.
  EXPECT_FALSE(pathutil::Rel("/a", "b").ok());
  EXPECT_FALSE(pathutil::Rel("..", "a").ok());
  EXPECT_TRUE(pathutil::IsLocal("."));
  EXPECT_TRUE(pathutil::IsLocal("a/../b"));
  EXPECT_FALSE(pathutil::IsLocal(""));
  EXPECT_FALSE(pathutil::IsLocal("/a"));
  EXPECT_FALSE(pathutil::IsLocal("a/../../b"));
  // The "." is dropped and ".." removes "b", leaving "a/c". At the root ".." has nowhere to go and
  // vanishes, but leading ones in a relative path must stay.
  EXPECT_EQ(pathutil::Clean("a//b/./../c/"), "a/c");
  EXPECT_EQ(pathutil::Clean("/../x"), "/x");
  EXPECT_EQ(pathutil::Clean("../../x"), "../../x");
}

}  // namespace
}  // namespace torvane::constant::path_test
