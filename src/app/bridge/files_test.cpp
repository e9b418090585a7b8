/*
 * Exercises the page-facing file and archive methods at two levels: parsing helpers are called
 * directly with small inputs, while the methods are called by name through the App the fixture
 * builds. Most of those calls are compared as one string, "true:data" or "false:data", and the
 * scratch folder is then read to confirm what reached the disk. Paths in the calls are relative to
 * that folder, so a file made with Put is named the same way in the call. Tests built on
 * ArchiveTest make their archives with command-line tools and skip when a needed one is absent.
 * Within a test the order matters, since later calls work on files left by earlier ones.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/bridge/archive.h"
#include "app/bridge/fixture_test.h"
#include "app/bridge/paths.h"
#include "testing/command.h"
#include "testing/skip.h"

namespace torvane::app::bridge::files_test {
namespace {

using testutil::AppTest;
using testutil::J;

// Both ends of a parsed range are inclusive, so a whole file of 10 bytes is 0,9 and an empty file
// is 0,-1, whose length (end - start + 1) is zero.
TEST(ByteRange, Table) {
  // A suffix longer than the file is cut to the whole file ("-20" of 10 gives 0,9) and an end past
  // the file to its last byte ("2-100" gives 2,9). The open form "5-" on 3 bytes is accepted as
  // the empty range 5,2, while "12-15" on 10 bytes is an error.
  struct Case {
    const char* range;
    int64_t size;
    const char* want;  // "s,e" or the error text
  } cases[] = {
      {"", 10, "0,9"},
      {"", 0, "0,-1"},
      {"bytes=-2", 10, "8,9"},
      {"-20", 10, "0,9"},
      {" 2-100 ", 10, "2,9"},
      {"5-", 3, "5,2"},
      {"12-15", 10, "invalid range: start exceeds file size"},
      {"5-3", 10, "invalid range: start > end"},
      {"a-3", 10, "invalid range value"},
      {"-x", 10, "invalid range value"},
      {"7", 10, "invalid range format"},
      {"-", 10, "invalid range format"},
      {"0-1,3-4", 10, "invalid range value"},
      {"99999999999999999999-", 10, "invalid range value"},
      {"--1", 10, "invalid range value"},
  };
  for (const auto& c : cases) {
    auto r = ParseByteRange(c.range, c.size);
    // Success and failure are folded into one string, so a single column can hold either the pair
    // or the exact error text.
    std::string got =
        r ? std::to_string(r->first) + "," + std::to_string(r->second) : r.error().Text();
    EXPECT_EQ(got, c.want) << "range " << c.range;
  }
}

TEST(PagePath, JoinsRelativePathsAndCleans) {
  // Env() is shared state and is not restored here; the AppTest fixture calls InitEnv with its own
  // folder for each test, so it does not depend on this value.
  Env().BasePath = "/opt/tarnwell";
  EXPECT_EQ(ResolvePath("data/x.txt"), "/opt/tarnwell/data/x.txt");
  // Backslashes count as separators before ".." is resolved, so sub is dropped as a folder instead
  // of staying part of a file name.
  EXPECT_EQ(ResolvePath("data\\sub\\..\\x.txt"), "/opt/tarnwell/data/x.txt");
  // The base is a starting point and not a boundary: the two ".." climb the two levels of
  // /opt/tarnwell and leave /etc.
  EXPECT_EQ(ResolvePath("../../etc"), "/etc");
  EXPECT_EQ(ResolvePath("/var//log/./a"), "/var/log/a");
  EXPECT_EQ(ResolvePath(""), "/opt/tarnwell");
  // The base gets the same separator treatment as the path joined to it.
  Env().BasePath = "\\opt\\tarnwell";
  EXPECT_EQ(ResolvePath("data/x.txt"), "/opt/tarnwell/data/x.txt");
}

// Lengths 0 to 4 cover each padding case, and the last string holds a NUL and a 0xff byte; its
// explicit length keeps the NUL from ending it.
TEST(Base64, RoundTripAndStrictPadding) {
  for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                        std::string("abcd"), std::string("\0\xff\x10", 3)})
    EXPECT_EQ(*Base64Decode(Base64Encode(s)), s);
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  // Refused in turn: missing padding, data after the padding, and a lone character, whose 6 bits
  // cannot make a byte.
  EXPECT_FALSE(Base64Decode("YWI").ok());
  EXPECT_FALSE(Base64Decode("YW=I").ok());
  EXPECT_FALSE(Base64Decode("Y").ok());
  // The position in the message counts from zero: "!" is at index 1 of "Y!==".
  EXPECT_EQ(Base64Decode("Y!==").error().Text(), "illegal base64 data at input byte 1");
}

TEST(GB18030, DecodesAndFailsEmpty) {
  EXPECT_EQ(DecodeGB18030("\xc4\xe3\xba\xc3"), "\xe4\xbd\xa0\xe5\xa5\xbd");  // 你好
  EXPECT_EQ(DecodeGB18030("abc"), "abc");
  // A lead byte without its second byte makes the whole result empty, so a caller gets no partial
  // text.
  EXPECT_EQ(DecodeGB18030("\x81"), "");
}

TEST_F(AppTest, ReadAndWriteFileWithRangesAndModes) {
  Put("ten.bin", "0123456789");
  // Option names match in lower case too, but the value does not: "text" as a mode is refused
  // further down.
  EXPECT_EQ(Flag("ReadFile", "[\"ten.bin\", {\"mode\": \"Text\", \"range\": \"bytes=-2\"}]"),
            "true:89");
  EXPECT_EQ(Flag("ReadFile", "[\"ten.bin\", {\"Mode\": \"Text\", \"Range\": \"2-100\"}]"),
            "true:23456789");
  // The range selects raw bytes first and the encoding follows, so bytes "01" come back as "MDE=".
  EXPECT_EQ(Flag("ReadFile", "[\"ten.bin\", {\"Mode\": \"Binary\", \"Range\": \"0-1\"}]"),
            "true:MDE=");
  EXPECT_EQ(Flag("ReadFile", "[\"ten.bin\", {\"Mode\": \"Text\", \"Range\": \"12-15\"}]"),
            "false:invalid range: start exceeds file size");
  EXPECT_EQ(Flag("ReadFile", "[\"ten.bin\", {\"Mode\": \"text\"}]"),
            "false:Unsupported IO mode: text");
  Put("three", "abc");
  // "5-" on three bytes is an empty range, which succeeds with empty data even under a mode name
  // that a non-empty read would refuse.
  EXPECT_EQ(Flag("ReadFile", "[\"three\", {\"Mode\": \"nonsense\", \"Range\": \"5-\"}]"), "true:");
  Put("empty", "");
  EXPECT_EQ(Flag("ReadFile", "[\"empty\", {\"Mode\": \"Text\"}]"), "true:");
  // rfind with position 0 tests for a prefix; the rest of the message depends on the path and the
  // system's error text.
  EXPECT_EQ(Flag("ReadFile", "[\"missing\", {\"Mode\": \"Text\"}]").rfind("false:open ", 0), 0u);

  // A ranged write replaces bytes in place: 0 to 3 change, 4 to 9 stay, and the file keeps its 10
  // bytes.
  EXPECT_EQ(Flag("WriteFile", "[\"ten.bin\", \"abcd\", {\"Mode\": \"Text\", \"Range\": \"0-3\"}]"),
            "true:Success");
  EXPECT_EQ(dir_.Read("ten.bin"), "abcd456789");
  // The range 0-3 takes exactly four bytes, so two are refused instead of being written short.
  EXPECT_EQ(Flag("WriteFile", "[\"ten.bin\", \"ab\", {\"Mode\": \"Text\", \"Range\": \"0-3\"}]"),
            "false:data length does not match range length");
  // A ranged write cannot grow a file: with size 0, even start 0 is already past the last byte.
  EXPECT_EQ(Flag("WriteFile", "[\"empty\", \"abcd\", {\"Mode\": \"Text\", \"Range\": \"0-3\"}]"),
            "false:invalid range: start exceeds file size");
  EXPECT_EQ(Flag("WriteFile", "[\"new/dir/f\", \"x\", {\"Mode\": \"text\"}]"),
            "false:Unsupported IO mode: text");
  struct stat st;
  EXPECT_EQ(stat((dir_ / "new/dir").c_str(), &st), 0);  // the folder is made first
  // "AAEC" decodes to the bytes 0, 1, 2, hence the comparison with a string of explicit length.
  EXPECT_EQ(Flag("WriteFile", "[\"new/dir/f\", \"AAEC\", {\"Mode\": \"Binary\"}]"), "true:Success");
  EXPECT_EQ(dir_.Read("new/dir/f"), std::string("\0\1\2", 3));
  EXPECT_EQ(Flag("WriteFile", "[\"new/dir/f\", \"A!\", {\"Mode\": \"Binary\"}]")
                .rfind("false:illegal base64", 0),
            0u);
  // Bad base64 is refused before the file is touched, so the bytes of the previous write remain.
  EXPECT_EQ(dir_.Read("new/dir/f"), std::string("\0\1\2", 3));
}

TEST_F(AppTest, WholeFileWriteToAFullDiskKeepsTheOldContent) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string mnt = dir_ / "small";
  mkdir(mnt.c_str(), 0755);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "no tmpfs mount here";
  // Has to come after the mount, otherwise the file would lie in the folder hidden beneath the
  // tmpfs.
  Put("small/keep.txt", "old content");
  // 200 KiB cannot fit in the 64 KiB file system, so the write must run out of space.
  std::string big(200 * 1024, 'x');
  Json r =
      app_->Call("WriteFile", Json::array({"small/keep.txt", big, Json{{"Mode", "Text"}}})).value();
  EXPECT_FALSE(r["flag"].get<bool>());
  EXPECT_EQ(dir_.Read("small/keep.txt"), "old content");
  EXPECT_EQ(Flag("ReadDir", J("small")), "true:keep.txt,11,false");  // no temporary file left
  // MNT_DETACH takes the mount out of the tree at once, even if something on it is still busy.
  umount2(mnt.c_str(), MNT_DETACH);
}

TEST_F(AppTest, FileMethods) {
  Put("d/a.txt", "abc");
  mkdir((dir_ / "d/b").c_str(), 0755);
  // A folder's own size differs between file systems, so the expected value is taken from stat.
  struct stat st;
  stat((dir_ / "d/b").c_str(), &st);
  EXPECT_EQ(Flag("ReadDir", J("d")),
            "true:a.txt,3,false|b," + std::to_string(st.st_size) + ",true");
  EXPECT_EQ(Flag("ReadDir", J("d/b")), "true:");
  EXPECT_EQ(Flag("FileExists", J("d/a.txt")), "true:true");
  // A missing path is an answer and not a failure: the flag stays true and the data says false.
  EXPECT_EQ(Flag("FileExists", J("d/none")), "true:false");
  EXPECT_EQ(Flag("AbsolutePath", J("data/x.txt")), "true:" + dir_.Path() + "/data/x.txt");
  // Neither e nor e/f exists yet; copying and moving both make the folders of their target.
  EXPECT_EQ(Flag("CopyFile", "[\"d/a.txt\", \"e/f/copy.txt\"]"), "true:Success");
  EXPECT_EQ(dir_.Read("e/f/copy.txt"), "abc");
  EXPECT_EQ(Flag("MoveFile", "[\"e/f/copy.txt\", \"g/moved.txt\"]"), "true:Success");
  EXPECT_EQ(dir_.Read("g/moved.txt"), "abc");
  EXPECT_EQ(Flag("FileExists", J("e/f/copy.txt")), "true:false");
  EXPECT_EQ(Flag("MakeDir", J("h/i/j")), "true:Success");
  // Making a folder that already exists succeeds, so callers need not check first.
  EXPECT_EQ(Flag("MakeDir", J("h/i/j")), "true:Success");
  // Removal is recursive, as h still holds i/j, and removing something that never existed also
  // succeeds.
  EXPECT_EQ(Flag("RemoveFile", J("h")), "true:Success");
  EXPECT_EQ(Flag("FileExists", J("h")), "true:false");
  EXPECT_EQ(Flag("RemoveFile", J("never/was")), "true:Success");
  EXPECT_EQ(Flag("CopyFile", "[\"nope\", \"x\"]").rfind("false:open ", 0), 0u);
}

// The name is cleaned before it is judged: "sub/../ok.txt" stays inside and becomes "ok.txt",
// while "a/../../b" climbs above the root and is refused. Names that clean to the destination
// itself, and names with a drive letter, are refused as well.
TEST(ArchiveGuard, RefusesEscapes) {
  struct Case {
    const char* name;
    const char* want;  // "" refused
  } cases[] = {
      {"ok.txt", "ok.txt"},    {"sub/../ok.txt", "ok.txt"},
      {"a\\b.txt", "a/b.txt"}, {"../evil", ""},
      {"..\\evil", ""},        {"/abs", ""},
      {"\\abs", ""},           {"C:\\evil", ""},
      {"c:evil", ""},          {".", ""},
      {"a/../..", ""},         {"a/../../b", ""},
      {"./x/./y", "x/y"},      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = ArchiveEntryPath(c.name);
    EXPECT_EQ(r ? *r : "", c.want) << c.name;
  }
}

// Archives made by the real tools, holding every escape the guard must refuse.
class ArchiveTest : public AppTest {
 protected:
  int Sh(const std::string& cmd) {
    return torvane::testing::Run("cd " + dir_.Path() + " && " + cmd).status;
  }
  // lstat looks at the entry itself, so a link counts as existing even when its target does not.
  bool Exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
};

TEST_F(ArchiveTest, ZipEntriesOutsideTheDestinationAreSkipped) {
  if (Sh("command -v zip >/dev/null && command -v python3 >/dev/null") != 0)
    TORVANE_SKIP_WITHOUT_PEER() << "zip missing";
  // Names zip itself would never store are written with Python's zipfile.
  ASSERT_EQ(
      Sh("python3 -c \"import zipfile\n"
         "z=zipfile.ZipFile('evil.zip','w')\n"
         "for n in "
         "['../evil1','..\\\\evil2','/abs3','C:\\\\evil4','sub/../ok.txt','dir/','dir/in.txt']:\n"
         "  z.writestr(n,'x')\n"
         "i=zipfile.ZipInfo('suid.sh'); i.external_attr=(0o106755)<<16; z.writestr(i,'#!/bin/sh')\n"
         "z.close()\""),
      0);
  EXPECT_EQ(Flag("UnzipZIPFile", "[\"evil.zip\", \"out/x\"]"),
            "true:Success, 4 entries skipped: \"../evil1\" (outside the destination), "
            "\"../evil2\" (outside the destination), \"/abs3\" (outside the destination), "
            "\"C:/evil4\" (outside the destination)");
  // Written from the entry "sub/../ok.txt", which is not among the skipped ones because it
  // resolves inside the destination.
  EXPECT_EQ(dir_.Read("out/x/ok.txt"), "x");
  EXPECT_EQ(dir_.Read("out/x/dir/in.txt"), "x");
  // The destination is out/x, so "../evil1" would land in out; the next check covers one level
  // higher.
  EXPECT_FALSE(Exists(dir_ / "out/evil1"));
  EXPECT_FALSE(Exists(dir_ / "evil1"));
  EXPECT_FALSE(Exists("/abs3"));
  struct stat st;
  ASSERT_EQ(stat((dir_ / "out/x/suid.sh").c_str(), &st), 0);
  // The entry was stored with mode 06755; the mask 07000 picks the set-user-ID, set-group-ID and
  // sticky bits, none of which may survive.
  EXPECT_EQ(st.st_mode & 07000, 0u);
  // A plain zip and a 7z-made zip extract the same.
  Put("src/a.txt", "alpha");
  Put("src/deep/b.txt", "beta");
  ASSERT_EQ(Sh("cd src && zip -qr ../plain.zip ."), 0);
  EXPECT_EQ(Flag("UnzipZIPFile", "[\"plain.zip\", \"p\"]"), "true:Success");
  EXPECT_EQ(dir_.Read("p/deep/b.txt"), "beta");
  if (Sh("command -v 7z >/dev/null") == 0) {
    ASSERT_EQ(Sh("cd src && 7z a -tzip ../seven.zip . >/dev/null"), 0);
    EXPECT_EQ(Flag("UnzipZIPFile", "[\"seven.zip\", \"s\"]"), "true:Success");
    EXPECT_EQ(dir_.Read("s/deep/b.txt"), "beta");
  }
  EXPECT_EQ(Flag("UnzipZIPFile", "[\"src/a.txt\", \"q\"]").rfind("false:", 0), 0u);
  EXPECT_EQ(Flag("UnzipZIPFile", "[\"none.zip\", \"q\"]").rfind("false:open ", 0), 0u);
}

TEST_F(ArchiveTest, TarGzLinksAndLinkedFoldersCannotLeadOut) {
  if (Sh("command -v tar >/dev/null && command -v python3 >/dev/null") != 0)
    TORVANE_SKIP_WITHOUT_PEER();
  std::string outside = dir_ / "outside";
  // The folder must exist, or a followed link would have nowhere to write and the checks below
  // would pass for the wrong reason.
  mkdir(outside.c_str(), 0755);
  // A link entry to the outside folder, then a file through it; escapes of every kind; a
  // set-id file; made with Python's tarfile, which writes what it is told.
  ASSERT_EQ(Sh("python3 -c \"import tarfile,io\n"
               "t=tarfile.open('evil.tar.gz','w:gz')\n"
               "def add(n,data=b'x',mode=0o644,typ=tarfile.REGTYPE,link=''):\n"
               "  i=tarfile.TarInfo(n); i.size=len(data) if typ==tarfile.REGTYPE else 0; "
               "i.mode=mode; i.type=typ; i.linkname=link\n"
               "  t.addfile(i, io.BytesIO(data) if typ==tarfile.REGTYPE else None)\n"
               "add('link',typ=tarfile.SYMTYPE,link='" +
               outside +
               "')\n"
               "add('link/through.txt')\n"
               "add('hard',typ=tarfile.LNKTYPE,link='/etc/passwd')\n"
               "add('../evil'); add('..\\\\evil'); add('/abs'); add('C:\\\\evil')\n"
               "add('pre/linked/inner.txt')\n"
               "add('setid',mode=0o6755)\n"
               "add('ok/fine.txt',b'fine')\n"
               "t.close()\""),
            0);
  // The destination already holds a link that leads out.
  mkdir((dir_ / "dest").c_str(), 0755);
  mkdir((dir_ / "dest/pre").c_str(), 0755);
  // The name "pre/linked/inner.txt" looks harmless by itself; only the link already on disk leads
  // out, so it must be caught when folders are made.
  ASSERT_EQ(symlink(outside.c_str(), (dir_ / "dest/pre/linked").c_str()), 0);
  // The result names every entry that was not written, and why.
  EXPECT_EQ(Flag("UnzipTarGZFile", "[\"evil.tar.gz\", \"dest\"]"),
            "true:Success, 7 entries skipped: \"link\" (a link), \"hard\" (a link), "
            "\"../evil\" (outside the destination), "
            "\"..\\\\evil\" (outside the destination), \"/abs\" (outside the destination), "
            "\"C:\\\\evil\" (outside the destination), \"pre/linked/inner.txt\" (its folder "
            "cannot be made)");
  EXPECT_EQ(dir_.Read("dest/ok/fine.txt"), "fine");
  EXPECT_FALSE(Exists(outside + "/through.txt"));
  EXPECT_FALSE(Exists(outside + "/inner.txt"));
  EXPECT_FALSE(Exists(dir_ / "evil"));
  struct stat st;
  // The link entry was skipped, so "link/through.txt" got a real folder named link, and is
  // therefore not among the seven reported.
  ASSERT_EQ(lstat((dir_ / "dest/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "made as the folder of the entry below it, never a link";
  EXPECT_FALSE(Exists(dir_ / "dest/hard"));
  ASSERT_EQ(stat((dir_ / "dest/setid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
  // tar's own archives extract whole; a file that is not gzip fails with the header error.
  Put("tsrc/a/b.txt", "bee");
  // Archiving "." also stores an entry for the folder itself, which must not be reported as
  // skipped.
  ASSERT_EQ(Sh("tar -czf made.tar.gz -C tsrc ."), 0);
  EXPECT_EQ(Flag("UnzipTarGZFile", "[\"made.tar.gz\", \"m\"]"), "true:Success");
  EXPECT_EQ(dir_.Read("m/a/b.txt"), "bee");
  ASSERT_EQ(Sh("tar -cf plain.tar -C tsrc ."), 0);
  EXPECT_EQ(Flag("UnzipTarGZFile", "[\"plain.tar\", \"n\"]"), "false:gzip: invalid header");
}

TEST_F(ArchiveTest, GzipFiles) {
  if (Sh("command -v gzip >/dev/null") != 0) TORVANE_SKIP_WITHOUT_PEER();
  // Two gzip members in a row form one valid file, and both must be decoded.
  ASSERT_EQ(Sh("printf one | gzip > a.gz && printf two | gzip >> a.gz"), 0);
  EXPECT_EQ(Flag("UnzipGZFile", "[\"a.gz\", \"a.txt\"]"), "true:Success");
  EXPECT_EQ(dir_.Read("a.txt"), "onetwo");
  Put("not.gz", "plain text, not gzip");
  EXPECT_EQ(Flag("UnzipGZFile", "[\"not.gz\", \"b.txt\"]"), "false:gzip: invalid header");
  EXPECT_FALSE(Exists(dir_ / "b.txt")) << "a failed extraction leaves no output";
  Put("kept.txt", "old");
  EXPECT_EQ(Flag("UnzipGZFile", "[\"not.gz\", \"kept.txt\"]"), "false:gzip: invalid header");
  EXPECT_EQ(dir_.Read("kept.txt"), "old");
  // Unlike CopyFile, this method does not make the folder of its output.
  EXPECT_EQ(Flag("UnzipGZFile", "[\"a.gz\", \"nofolder/c.txt\"]").rfind("false:open ", 0), 0u);
}

// Extraction onto a full file system: the gzip output and the tar entry that did not fit are
// removed (their partial bytes are no file of the archive), the tar entry is reported.
TEST_F(ArchiveTest, OutOfSpaceLeavesNoPartialOutput) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (Sh("command -v gzip >/dev/null && command -v tar >/dev/null") != 0) GTEST_SKIP();
  const std::string mnt = dir_ / "small";
  mkdir(mnt.c_str(), 0755);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "no tmpfs mount here";
  // Random bytes do not compress, so about 1,000,000 bytes must be written against a limit of 256
  // KiB. The archives stay outside the tmpfs, and fine.txt is stored first so that it fits.
  ASSERT_EQ(Sh("head -c 1000000 /dev/urandom > big && gzip -c big > big.gz && printf fine > "
               "fine.txt && tar -czf two.tgz fine.txt big"),
            0);
  Put("small/big", "old");
  const std::string gz = Flag("UnzipGZFile", "[\"big.gz\", \"small/big\"]");
  EXPECT_EQ(gz.rfind("false:write ", 0), 0u) << gz;
  EXPECT_EQ(dir_.Read("small/big"), "old");
  // The listing shows only the old 3-byte file, so no temporary file is using up space for the tar
  // test that follows.
  EXPECT_EQ(Flag("ReadDir", J("small")), "true:big,3,false");
  std::string r = Flag("UnzipTarGZFile", "[\"two.tgz\", \"small/t\"]");
  EXPECT_EQ(r.rfind("true:Success, 1 entries skipped: \"big\" (write ", 0), 0u) << r;
  EXPECT_EQ(dir_.Read("small/t/fine.txt"), "fine");
  EXPECT_EQ(Flag("ReadDir", J("small/t")), "true:fine.txt,4,false");
  umount2(mnt.c_str(), MNT_DETACH);
}

TEST(ArchiveLimits, ExpansionIsBounded) {
  torvane::testing::TempDir dir("bomb");
  ASSERT_EQ(torvane::testing::Run("cd " + dir.Path() +
                                  " && head -c 1000000 /dev/zero > z && tar -czf z.tgz z && "
                                  "gzip -c z > z.gz")
                .status,
            0);
  // The limit counts expanded bytes: a million zeros pack into a tiny archive but exceed 100000
  // when unpacked.
  ExtractLimits small{100000};
  EXPECT_EQ(ExtractArchive(ArchiveKind::kTarGz, dir / "z.tgz", dir / "out", small).Text(),
            "archive expands past the size limit");
  EXPECT_EQ(GunzipFile(dir / "z.gz", dir / "z.out", small).Text(),
            "archive expands past the size limit");
  // The same archive passes under the default limits, which shows that the size limit caused the
  // refusals above.
  EXPECT_TRUE(ExtractArchive(ArchiveKind::kTarGz, dir / "z.tgz", dir / "out2").ok());
}

}  // namespace
}  // namespace torvane::app::bridge::files_test
