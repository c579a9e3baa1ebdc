/*
 * These tests exercise the file helpers: executable-relative paths under an optional
 * home-directory override, private temp files, rename and delete that raise EFileOperation on
 * failure, backups, a log that many threads can append to, the system version text, RaiseUnless
 * and RaiseWarning, and conversion between string lists and variant arrays. The fixture makes a
 * fresh directory for each test and resets the home directory afterwards, so no test inherits
 * another's files or override.
 */
#include "support/qzFileUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so the text comes back byte for byte; a file that cannot be opened yields
// an empty string.
std::string ReadAll(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

void WriteAll(const std::string& Name, const std::string& Text) {
  // The unnamed stream is flushed and closed at the end of this statement, so the text is on disk
  // before the next line reads it.
  std::ofstream(Name, std::ios::binary) << Text;
}

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X characters in place, so the template must be a writable array.
    char T[] = "/tmp/corvane-fileutil-XXXXXX";
    ASSERT_NE(mkdtemp(T), nullptr);
    // The trailing slash lets tests append names directly and compare with ExtractFilePath, whose
    // result ends in a separator.
    Dir = std::string(T) + "/";
  }
  void TearDown() override {
    // Clears the override so later tests do not inherit a home directory that points into a
    // removed folder.
    SetHomeDirectory("");
    fs::remove_all(Dir);
  }
  std::string Dir;
};

TEST_F(FileUtilTest, PathBesideExecutableUsesTheHomeDirectoryForBareNames) {
  EXPECT_EQ(ExecutablePath(), fs::canonical("/proc/self/exe").string());
  // A bare name resolves beside the executable, while an absolute path or one with a directory
  // part passes through unchanged.
  EXPECT_EQ(PathBesideExecutable("Corvane.dat"), vcl::ExtractFilePath(ExecutablePath()) + "Corvane.dat");
  EXPECT_EQ(PathBesideExecutable("/etc/Corvane.dat"), "/etc/Corvane.dat");
  EXPECT_EQ(PathBesideExecutable("sub/Corvane.dat"), "sub/Corvane.dat");
  // The home directory is given without a trailing slash, and the next line shows that a separator
  // is still inserted.
  SetHomeDirectory(Dir.substr(0, Dir.size() - 1));
  EXPECT_EQ(PathBesideExecutable("Corvane.dat"), Dir + "Corvane.dat");
  // The log name comes from the executable's name with a .log extension, placed in the home
  // directory.
  EXPECT_EQ(LogFileName(), Dir + "qzFileUtil_test.log");
}

TEST_F(FileUtilTest, MakeTempFileCreatesANewPrivateFileWithThePrefix) {
  std::string A = MakeTempFile(Dir), B = MakeTempFile(Dir);
  EXPECT_NE(A, B);
  EXPECT_EQ(vcl::ExtractFilePath(A), Dir);
  EXPECT_EQ(vcl::ExtractFileName(A).rfind("tmp", 0), 0u);
  struct stat St;
  ASSERT_EQ(stat(A.c_str(), &St), 0);
  EXPECT_EQ(St.st_size, 0);
  // Masking keeps only the permission bits; 0600 means only the owner can read and write.
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  // A directory that does not exist raises instead of returning a name.
  EXPECT_THROW(MakeTempFile(Dir + "missing/"), EFileOperation);
}

TEST_F(FileUtilTest, RenameNeverReplacesAnExistingFile) {
  WriteAll(Dir + "a", "old");
  WriteAll(Dir + "b", "keep");
  try {
    // The target exists, so the call must throw; ADD_FAILURE records it if it does not, and both
    // files must keep their contents.
    RenameFileChecked(Dir + "a", Dir + "b");
    ADD_FAILURE();
  } catch (const EFileOperation& E) {
    EXPECT_EQ(std::string(E.what()), "Unable to rename '" + Dir + "a' to '" + Dir + "b'");
  }
  EXPECT_EQ(ReadAll(Dir + "a"), "old");
  EXPECT_EQ(ReadAll(Dir + "b"), "keep");
  RenameFileChecked(Dir + "a", Dir + "c");
  EXPECT_FALSE(vcl::FileExists(Dir + "a"));
  EXPECT_EQ(ReadAll(Dir + "c"), "old");
  try {
    // The file was renamed away above, so deleting it fails.
    DeleteFileChecked(Dir + "a");
    ADD_FAILURE();
  } catch (const EFileOperation& E) {
    EXPECT_EQ(std::string(E.what()), "Unable to delete '" + Dir + "a'");
  }
}

TEST_F(FileUtilTest, BackupFileReplacesAnOldBackupAndIgnoresAMissingFile) {
  // Backing up a missing file creates nothing, not even an empty backup.
  BackupFile(Dir + "Corvane.dat");
  EXPECT_TRUE(fs::is_empty(Dir));
  WriteAll(Dir + "Corvane.dat", "first");
  BackupFile(Dir + "Corvane.dat");
  EXPECT_EQ(ReadAll(Dir + "Corvane.bak"), "first");
  WriteAll(Dir + "Corvane.dat", "second");
  BackupFile(Dir + "Corvane.dat");
  EXPECT_EQ(ReadAll(Dir + "Corvane.bak"), "second");
  // The backup moves the file rather than copying it.
  EXPECT_FALSE(vcl::FileExists(Dir + "Corvane.dat"));
}

TEST_F(FileUtilTest, WriteLogAppendsWholeLinesFromManyThreads) {
  SetHomeDirectory(Dir);
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([T] {
      // Four threads with fifty lines each give 200 lines; any interleaving within a line would
      // break the match or the count.
      for (int I = 0; I < 50; ++I) WriteLog(vcl::Format("Unhandled exception: thread %d line %d", T, I));
    });
  for (auto& T : Threads) T.join();
  std::ifstream In(LogFileName());
  std::regex Line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d Unhandled exception: thread \d line \d+)");
  int Count = 0;
  for (std::string L; std::getline(In, L); ++Count) EXPECT_TRUE(std::regex_match(L, Line)) << L;
  EXPECT_EQ(Count, 200);
  struct stat St;
  ASSERT_EQ(stat(LogFileName().c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
}

TEST_F(FileUtilTest, WriteLogIntoAnUnwritablePlaceReturnsQuietly) {
  // The directory does not exist, so WriteLog must neither throw nor create the file.
  SetHomeDirectory(Dir + "no/such/dir");
  WriteLog("lost");
  EXPECT_FALSE(vcl::FileExists(LogFileName()));
}

TEST(VersionText, NamesTheSystemItsKernelAndDistribution) {
  std::string T = WindowsVersionText();
  // Expects the system name, a dotted kernel version whose second part has at least two digits,
  // and a parenthesised distribution text.
  EXPECT_TRUE(std::regex_match(T, std::regex(R"(Linux \d+\.\d\d+ \(.*\))"))) << T;
}

TEST(RaiseUnless, RaisesTheGivenKindOnlyWhenTheConditionFails) {
  RaiseUnless<vcl::EInvalidOp>(true, "never");
  try {
    RaiseUnless<vcl::EInvalidOp>(false, "Invalid user name or password");
    ADD_FAILURE();
  } catch (const vcl::EInvalidOp& E) {
    EXPECT_STREQ(E.what(), "Invalid user name or password");
  }
  EXPECT_THROW(RaiseWarning("careful"), EWarningMessage);
  // The same warning is caught as EMessage, so EWarningMessage derives from it.
  EXPECT_THROW(RaiseWarning("careful"), EMessage);
}

TEST(NameArrays, StringsTravelAsAZeroBasedArrayAndNoLinesAsNull) {
  vcl::TStringList L;
  // An empty list converts to Null, not to an empty array.
  EXPECT_TRUE(com::VarIsNull(VarArrayFromStrings(L)));
  L.SetText("SALES\nORDERS");
  com::Variant A = VarArrayFromStrings(L);
  ASSERT_TRUE(com::VarIsArray(A));
  EXPECT_EQ(com::VarArrayDimCount(A), 1);
  EXPECT_EQ(com::VarArrayLowBound(A, 1), 0);
  EXPECT_EQ(com::VarArrayHighBound(A, 1), 1);
  EXPECT_EQ(com::VarArrayGet(A, {1}).AsString(), "ORDERS");

  vcl::TStringList Back;
  // The stale entry checks that StringsFromVarArray clears the destination before filling it.
  Back.Add("stale");
  StringsFromVarArray(A, Back);
  EXPECT_TRUE(Back.Equals(L));
  // Other bounds and element types: each element as text, in index order.
  com::Variant Ints = com::VarArrayCreate({5, 7}, com::varInteger);
  com::VarArrayPut(Ints, com::Variant(42), {6});
  StringsFromVarArray(Ints, Back);
  EXPECT_EQ(Back.CommaText(), "0,42,0");
  // Null, a scalar and a two-dimensional array each leave the destination empty.
  for (const com::Variant& Other : {com::Null(), com::Variant(5), com::VarArrayCreate({0, 1, 0, 1}, com::varVariant)}) {
    StringsFromVarArray(Other, Back);
    EXPECT_EQ(Back.Count(), 0);
  }
}

}  // namespace
}  // namespace corvane
