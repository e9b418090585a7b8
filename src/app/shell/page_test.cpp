/*
 * Checks the path, header and navigation rules of the page code, mostly through tables of inputs
 * and expected answers. The folder tests build real files and links in a temporary directory,
 * because the outcome depends on what the disk resolves to. The embedded page is tested against
 * the table built into the program, and the remaining tests are plain string checks. Each test
 * sets up its own data, so they can run in any order.
 */
#include "app/shell/page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace torvane::app::shell::page_test {
namespace {

// The temporary stream closes at the end of the statement, so the text is on disk before the
// caller goes on.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Only regular files inside the page folder are served; every way out is refused.
TEST(AssetPath, ServesThePageFolderOnly) {
  testing::TempDir dir("page");
  std::string root = dir.Path() + "/page";
  mkdir(root.c_str(), 0755);
  mkdir((root + "/css").c_str(), 0755);
  Write(root + "/index.html", "<p>");
  Write(root + "/css/a b.css", "p{}");
  // This file lies beside the page folder, not in it, and is the target that the escaping paths
  // below try to reach.
  Write(dir.Path() + "/secret.txt", "secret");
  ASSERT_EQ(symlink((dir.Path() + "/secret.txt").c_str(), (root + "/link.txt").c_str()), 0);
  // Links to the parent of the root, so "/up/secret.txt" contains no ".." and can only be caught
  // by resolving the real path.
  ASSERT_EQ(symlink(dir.Path().c_str(), (root + "/up").c_str()), 0);
  // A relative target is resolved from the link's own folder, so this leads to the index.html next
  // to it.
  ASSERT_EQ(symlink("index.html", (root + "/inner.html").c_str()), 0);
  // Results come back fully resolved, so the expected prefix must be resolved too in case the
  // temporary directory is itself reached through a link.
  std::string real_root;
  {
    char buf[4096];
    ASSERT_NE(realpath(root.c_str(), buf), nullptr);
    real_root = buf;
  }
  struct Case {
    const char* path;
    const char* served;  // nullptr: refused
  } cases[] = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/css/a%20b.css", "/css/a b.css"},
      {"/./css//a%20b.css", "/css/a b.css"},
      {"/inner.html", "/index.html"},  // a link that stays inside
      {"/css/", nullptr},              // no index there
      {"/css", nullptr},               // a folder is not a file
      {"/../secret.txt", nullptr},
      {"/%2e%2e/secret.txt", nullptr},
      {"/css/..%2f..%2fsecret.txt", nullptr},
      {"/css/%2E%2E/%2E%2E/secret.txt", nullptr},
      {"/..%5csecret.txt", nullptr},
      {"/index.html%00.png", nullptr},
      {"/link.txt", nullptr},       // a link that leads out
      {"/up/secret.txt", nullptr},  // through a linked folder
      {"/missing.js", nullptr},
      {"/%zz", nullptr},
      {"/%2", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ResolveAssetPath(root, c.path);
    if (c.served) {
      // An assertion that stops the test is needed here, because the next line reads the value.
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Text();
      EXPECT_EQ(*r, real_root + c.served) << c.path;
    } else {
      EXPECT_FALSE(r.ok()) << c.path << " served " << *r;
    }
  }
  // A root that does not exist gives an error even for "/".
  EXPECT_FALSE(ResolveAssetPath(dir.Path() + "/none", "/").ok());
}

// Without --page: beside the executable first, then the installed folder, then the built one;
// none of them: the carried page.
TEST(AssetPath, DefaultPageFolder) {
  testing::TempDir dir("pages");
  std::string bin = dir.Path() + "/bin", built = dir.Path() + "/built";
  // mkdir makes one level at a time, so parents are listed before their children. The folders all
  // exist from the start, which shows that an index.html is what counts, not the folder.
  for (const std::string& d : {bin, built, dir.Path() + "/share", dir.Path() + "/share/tarnwell",
                               dir.Path() + "/share/tarnwell/page", bin + "/page"})
    mkdir(d.c_str(), 0755);
  EXPECT_EQ(DefaultPageDir(bin, built), "");  // nothing anywhere
  // The index files are added from the last choice to the first, so each new one has to win while
  // the later choices still hold theirs.
  Write(built + "/index.html", "<p>");
  EXPECT_EQ(DefaultPageDir(bin, built), built);
  // An empty `built` is skipped, even though the built folder now has its index.
  EXPECT_EQ(DefaultPageDir(bin, ""), "");
  Write(dir.Path() + "/share/tarnwell/page/index.html", "<p>");
  // The ".." stays in the returned path; nothing normalises it.
  EXPECT_EQ(DefaultPageDir(bin, built), bin + "/../share/tarnwell/page");
  Write(bin + "/page/index.html", "<p>");
  EXPECT_EQ(DefaultPageDir(bin, built), bin + "/page");
}

// The page the executable carries, by the same path rules as a folder.
TEST(AssetPath, CarriedPage) {
  const EmbeddedFile* index = ResolveEmbeddedAsset("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(std::string(index->path), "index.html");
  // The data comes with a size, so the string is built from both instead of relying on a
  // terminator.
  const std::string html(reinterpret_cast<const char*>(index->data), index->size);
  EXPECT_NE(html.find("<html"), std::string::npos);
  // Comparing pointers shows that both paths reach the same table entry, not merely equal content.
  EXPECT_EQ(ResolveEmbeddedAsset("/index.html"), index);
  // "%69" decodes to 6 * 16 + 9 = 105, the letter i, and the "." part is dropped.
  EXPECT_EQ(ResolveEmbeddedAsset("/./%69ndex.html"), index);
  for (std::string_view bad : {"/../index.html", "/nope.js", "/index.html%00", "/a\\b", "/%zz"})
    EXPECT_EQ(ResolveEmbeddedAsset(bad), nullptr) << bad;
  // Every file the page names is carried with it.
  for (size_t at = html.find("./"); at != std::string::npos; at = html.find("./", at + 2)) {
    size_t end = html.find('"', at);
    ASSERT_NE(end, std::string::npos);
    // Starting one past the dot keeps the slash, so a reference "./app.js" is looked up as
    // "/app.js"; the closing quote ends it.
    std::string ref = html.substr(at + 1, end - at - 1);
    EXPECT_NE(ResolveEmbeddedAsset(ref), nullptr) << ref;
  }
}

TEST(AssetPath, CacheHeadersAndTypes) {
  EXPECT_EQ(CacheControlFor("/"), "no-cache");
  // Only "/" itself is revalidated; naming the same file directly, or passing an empty path, gets
  // the long lifetime.
  EXPECT_EQ(CacheControlFor("/index.html"), "max-age=31536000, immutable");
  EXPECT_EQ(CacheControlFor(""), "max-age=31536000, immutable");
  EXPECT_EQ(MimeTypeFor("/a/index.HTML"), "text/html");
  EXPECT_EQ(MimeTypeFor("/a/app.js"), "text/javascript");
  // The only dot is in the folder name, so there is no extension to look up.
  EXPECT_EQ(MimeTypeFor("/a.b/noext"), "application/octet-stream");
}

TEST(Navigation, OnlyTheAppOriginStays) {
  // The cases near the app origin each break one part of it: a longer host, a user part, a port,
  // another host, a missing "//". Mixed case covers the lowering of scheme and host, and the last
  // two have no colon at all.
  struct Case {
    const char* uri;
    Navigation verdict;
  } cases[] = {
      {"tarnwell://app/", Navigation::kAllow},
      {"tarnwell://app/index.html?x=1#y", Navigation::kAllow},
      {"TARNWELL://APP/a", Navigation::kAllow},
      {"tarnwell://app", Navigation::kAllow},
      {"about:blank", Navigation::kAllow},
      {"tarnwell://app.evil/", Navigation::kDrop},
      {"tarnwell://app@evil/", Navigation::kDrop},
      {"tarnwell://app:80/", Navigation::kDrop},
      {"tarnwell://other/", Navigation::kDrop},
      {"tarnwell:app/", Navigation::kDrop},
      {"http://example.com/", Navigation::kOpenInBrowser},
      {"HTTPS://example.com/tarnwell://app/", Navigation::kOpenInBrowser},
      {"mailto:a@b", Navigation::kOpenInBrowser},
      {"file:///etc/passwd", Navigation::kDrop},
      {"javascript:alert(1)", Navigation::kDrop},
      {"data:text/html,<p>", Navigation::kDrop},
      {"about:srcdoc", Navigation::kDrop},
      {"ftp://x/", Navigation::kDrop},
      {"", Navigation::kDrop},
      {"no-scheme", Navigation::kDrop},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgeNavigation(c.uri), c.verdict) << c.uri;
}

}  // namespace
}  // namespace torvane::app::shell::page_test
