/*
 * Checks decryption, armour detection and identity parsing, mostly on files made by the installed
 * age and age-keygen programs. The fixture makes three key files for each test, encrypts a
 * patterned plain text through the command line and hands back the armoured result, which the
 * tests then decrypt whole, damaged or with other keys. The last two tests need neither program
 * and use fixed strings.
 */
#include "core/component/age/age.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/command.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace torvane::age::age_test {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

std::span<const uint8_t> B(const std::string& s) {
  // The span only borrows the string; a temporary passed in lives just until the end of the full
  // expression.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Files made by Debian's age and age-keygen.
class AgeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveProgram("age") || !testing::HaveProgram("age-keygen"))
      TORVANE_SKIP_WITHOUT_PEER() << "age missing";
    // "/" binds tighter than "+", so dir_ is first joined with the file name and redirection, and
    // the command is put in front.
    ASSERT_EQ(testing::Run("age-keygen -o " + dir_ / "k1.txt 2>/dev/null").status, 0);
    ASSERT_EQ(testing::Run("age-keygen -o " + dir_ / "k2.txt 2>/dev/null").status, 0);
    ASSERT_EQ(testing::Run("age-keygen -o " + dir_ / "k3.txt 2>/dev/null").status, 0);
    k1_ = ReadFile(dir_ / "k1.txt");
    k2_ = ReadFile(dir_ / "k2.txt");
    k3_ = ReadFile(dir_ / "k3.txt");
  }
  std::string Recipient(const std::string& key) {
    return testing::RunOutput("age-keygen -y " + dir_ / key).substr(0, 62);
  }
  // Encrypts a plain file of n bytes for the recipients; the armoured text.
  std::string Encrypt(size_t n, const std::vector<std::string>& keys, std::string& plain) {
    plain.clear();
    // Gives 7, 138, 13 and so on; as 131 is odd, 256 bytes in a row hold every byte value, zero
    // and newline included.
    for (size_t i = 0; i < n; ++i) plain += static_cast<char>((i * 131 + 7) & 0xff);
    // The unnamed stream closes at the end of this statement, so the data is on file before age
    // reads it.
    std::ofstream(dir_ / "plain", std::ios::binary) << plain;
    std::string cmd = "age -a";
    for (const auto& k : keys) cmd += " -r " + Recipient(k);
    cmd += " -o " + dir_ / "out.age " + dir_ / "plain";
    // ASSERT_EQ needs a function returning void, so a failure here is recorded and the test goes
    // on.
    EXPECT_EQ(testing::Run(cmd).status, 0) << cmd;
    return ReadFile(dir_ / "out.age");
  }
  testing::TempDir dir_{"age"};
  std::string k1_, k2_, k3_;
};

TEST_F(AgeFiles, DecryptsByteForByteAcrossChunkEdges) {
  // age seals the payload in chunks of 65536 bytes: these sizes give an empty one, a full one, one
  // byte over, and 16 full ones.
  for (size_t n : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{1} << 20}) {
    std::string plain;
    const std::string armored = Encrypt(n, {"k1.txt"}, plain);
    auto out = DecryptBytes(B(armored), {k1_});
    ASSERT_TRUE(out.ok()) << n << ": " << out.error().Text();
    EXPECT_EQ(std::string(out->begin(), out->end()), plain) << n;
  }
}

TEST_F(AgeFiles, TwoRecipientsAndWrongKeys) {
  std::string plain;
  const std::string armored = Encrypt(1000, {"k1.txt", "k2.txt"}, plain);
  for (const auto* k : {&k1_, &k2_}) {
    auto out = DecryptBytes(B(armored), {*k});
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(std::string(out->begin(), out->end()), plain);
  }
  // One text holding the wrong key and the right one.
  auto both = DecryptBytes(B(armored), {k3_ + "\n" + k2_});
  EXPECT_TRUE(both.ok());
  auto wrong = DecryptBytes(B(armored), {k3_});
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(Is(wrong.error(), ErrNoIdentityMatch));
  EXPECT_TRUE(Is(DecryptBytes(B(armored), {}).error(), ErrNoIdentities));
  EXPECT_FALSE(DecryptBytes(B(armored), {"AGE-SECRET-KEY-1NOTAKEY"}).ok());
}

TEST_F(AgeFiles, DamagedDataFailsWhole) {
  std::string plain;
  // 70000 bytes make two chunks (65536 + 4464), so damage near the end must also hold back the
  // intact first chunk.
  const std::string armored = Encrypt(70000, {"k1.txt"}, plain);
  ASSERT_TRUE(DecryptBytes(B(armored), {k1_}).ok());
  // A flipped character at several places: header, MAC line, payload start, end.
  const size_t body_start = armored.find('\n') + 1;
  for (size_t at : {body_start + 5, body_start + 200, armored.size() / 2, armored.size() - 40}) {
    std::string bad = armored;
    // An 'A' becomes 'B' and all else becomes 'A', so the character changes whatever it was.
    bad[at] = bad[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(DecryptBytes(B(bad), {k1_}).ok()) << at;
  }
  // Cut files: whole lines removed from the end, and a cut inside a line.
  const size_t footer = armored.rfind("-----END");
  // footer - 1 is the newline ending the last body line; searching back from footer - 2 finds the
  // one before it, so exactly that line goes.
  std::string cut =
      armored.substr(0, armored.rfind('\n', footer - 2) + 1) + "-----END AGE ENCRYPTED FILE-----\n";
  EXPECT_FALSE(DecryptBytes(B(cut), {k1_}).ok());
  EXPECT_FALSE(DecryptBytes(B(armored.substr(0, armored.size() / 2)), {k1_}).ok());
  // Garbage after the footer.
  EXPECT_FALSE(DecryptBytes(B(armored + "extra"), {k1_}).ok());
  // White space around the armour is fine.
  EXPECT_TRUE(DecryptBytes(B(armored + "\n\n"), {k1_}).ok());
}

TEST(Age, PlainTextComesBackUnchanged) {
  const std::string yaml = "mixed-port: 7890\n";
  auto out = DecryptBytes(B(yaml), {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(std::string(out->begin(), out->end()), yaml);
  EXPECT_FALSE(IsArmored(B(std::string(kArmorHeader.substr(0, 20)))));
  // With a full header the text no longer counts as plain, so it must fail instead of coming back
  // unchanged.
  EXPECT_FALSE(
      DecryptBytes(B(std::string(kArmorHeader) + "\n-----END AGE ENCRYPTED FILE-----\n"), {}).ok());
}

TEST(Age, IdentityParsing) {
  EXPECT_FALSE(ParseX25519Identity("AGE-SECRET-KEY-1QQQQ").ok());
  EXPECT_FALSE(ParseX25519Identity("not a key").ok());
}

}  // namespace
}  // namespace torvane::age::age_test
