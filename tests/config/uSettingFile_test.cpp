/*
 * Tests reading and writing the settings file. Trees built in code are saved with SaveSettingsFile
 * and compared byte for byte with a fixed example stream or with WriteStream's output, then read
 * back with LoadSettingsFile or LoadStartupSettings. The fixture gives each test a private
 * temporary directory with the file and backup names, lowers the password hash cost while the test
 * runs, and undoes every change in TearDown. Other tests cover password hashing on load and save,
 * the 0600 mode of file and backup, failed saves that keep the file, the silent startup load, and
 * a process killed mid-save that must never leave a torn file.
 */
#include "config/uSettingFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "config/qzStream.h"
#include "support/qzFileUtil.h"

namespace {

using namespace config;
namespace fs = std::filesystem;
using vcl::TThreadPriority;
using namespace std::string_literals;

std::string ReadAll(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

void WriteAll(const std::string& Name, const std::string& Bytes) {
  std::ofstream(Name, std::ios::binary) << Bytes;
}

// Reads whitespace-separated hexadecimal pairs, each becoming one byte: "0A 00" yields the two
// bytes 10 and 0.
std::string FromHex(const std::string& Hex) {
  std::string Out;
  std::istringstream In(Hex);
  for (std::string Byte; In >> Byte;) Out += static_cast<char>(std::stoi(Byte, nullptr, 16));
  return Out;
}

// The worked example: user CLERK with one alias SALES, 255 bytes.
const std::string ExampleBytes = FromHex(
    "54 50 46 30"
    " 09 54 53 65 74 74 69 6E 67 73 00 00"
    " 0D 54 55 73 65 72 53 65 74 74 69 6E 67 73 00"
    " 0C 54 69 6D 65 6F 75 74 4C 6F 67 69 6E 02 3C 00"
    " 05 54 55 73 65 72 00"
    " 04 54 65 78 74 06 05 43 4C 45 52 4B"
    " 0E 4D 61 78 43 6F 6E 6E 65 63 74 69 6F 6E 73 02 02"
    " 0A 4D 65 6D 6F 72 79 53 69 7A 65 02 10"
    " 08 50 72 69 6F 72 69 74 79 07 08 74 70 48 69 67 68 65 72"
    " 0E 54 69 6D 65 6F 75 74 53 65 73 73 69 6F 6E 03 58 02 00"
    " 06 54 41 6C 69 61 73 00"
    " 10 53 75 62 49 74 65 6D 73 2E 53 74 72 69 6E 67 73 01 06 00 06 06 4F 52 44 45 52 53 06 00 00"
    " 04 54 65 78 74 06 05 53 41 4C 45 53"
    " 0F 53 65 73 73 69 6F 6E 4E 61 6D 65 41 75 74 6F 08"
    " 07 4F 70 74 69 6F 6E 73 0B"
    " 0E 61 6F 41 6C 69 61 73 4E 61 6D 65 47 65 74 08 61 6F 50 61 72 61 6D 73 00"
    " 0C 48 61 6E 64 6C 65 53 68 61 72 65 64 09 00"
    " 00 00 00 00");

// Each item is owned by the root component and placed in the tree by SetParent; the values set
// here are the ones the round-trip test expects back.
std::unique_ptr<TSettings> MakeExample() {
  std::unique_ptr<TSettings> Root(CreateEmptySettings(nullptr));
  TUserSettings* Users = GetUserSettings(*Root);
  Users->SetTimeoutLogin(60);
  auto* Clerk = new TUser(Root.get());
  Clerk->SetUserName("CLERK");
  Clerk->SetMaxConnections(2);
  Clerk->SetMemorySize(16);
  Clerk->SetPriority(TThreadPriority::tpHigher);
  Clerk->SetTimeoutSession(600);
  Clerk->SetParent(Users);
  auto* Sales = new TAlias(Root.get());
  Sales->SetDatabaseName("SALES");
  Sales->SetAliasName("ORDERS");
  Sales->SetSessionNameAuto(false);
  Sales->SetOptions(AliasOptionSet(aoAliasNameGet) | AliasOptionSet(aoParams));
  Sales->SetHandleShared(true);
  Sales->SetParent(Clerk);
  return Root;
}

// A tree of Count users, each with a (hashed) password and an alias.
std::unique_ptr<TSettings> MakeUsers(int Count, const std::string& Prefix) {
  // Every user gets an alias with one PATH parameter; only the first three get a password, set
  // through SetPassword.
  std::unique_ptr<TSettings> Root(CreateEmptySettings(nullptr));
  TUserSettings* Users = GetUserSettings(*Root);
  for (int I = 0; I < Count; ++I) {
    auto* User = new TUser(Root.get());
    User->SetUserName(Prefix + std::to_string(I));
    if (I < 3) User->SetPassword("pw" + std::to_string(I));
    User->SetParent(Users);
    auto* Alias = new TAlias(Root.get());
    Alias->SetDatabaseName("DB" + std::to_string(I));
    Alias->Params()->Add("PATH=/srv/data/db" + std::to_string(I) + ".sqlite");
    Alias->SetParent(User);
  }
  return Root;
}

// Runs Action in a child process in which every hard link fails with EPERM,
// as on a file system without hard links (vfat). The child's exit status:
// 0 when Action returned, 1 when it raised, 3 when the restriction could not
// be set up.
int RunWithoutHardLinks(const std::function<void()>& Action) {
  const pid_t Child = fork();
  // A failed fork returns -1, which no caller takes for success.
  if (Child < 0) return -1;
  if (Child == 0) {
#if defined(__x86_64__)
    // The architecture constant lets the filter confirm that syscall numbers belong to this
    // architecture; on any other architecture the child exits with 3.
    constexpr uint32_t Arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t Arch = AUDIT_ARCH_AARCH64;
#else
    _exit(3);
#endif
#ifdef __NR_link
    // Where a plain link call exists, both it and linkat are refused; otherwise only linkat is
    // refused, and the filter checks it twice.
    constexpr uint32_t LinkCall = __NR_link;
#else
    constexpr uint32_t LinkCall = __NR_linkat;
#endif
    // Calls from another architecture are allowed. For this one the syscall number is loaded, and
    // link or linkat jumps to the last statement, which fails the call with EPERM; every other
    // call is allowed.
    sock_filter Filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, LinkCall, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    sock_fprog Program{static_cast<unsigned short>(std::size(Filter)), Filter};
    // No-new-privileges has to be set first, or an unprivileged process may not install a seccomp
    // filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &Program) != 0)
      _exit(3);
    // A probe: the link has to fail with EPERM, proving the filter is active; any other result
    // means the restriction is not in place.
    if (link("/proc/self/exe", "/nonexistent-dir/x") == 0 || errno != EPERM) _exit(3);
    try {
      Action();
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
  // A child killed by a signal also yields -1.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// Writes the tree to memory in the same format as the file, so tests can compare a file with what
// the tree should give.
std::string StreamBytes(TSettings& Tree) {
  TMemoryStream Stream;
  WriteStream(Stream, Tree);
  return Stream.Bytes();
}

std::unique_ptr<TSettings> Load(const std::string& FileName) {
  // A fresh root without an owner, filled from the file; errors from LoadSettingsFile propagate to
  // the caller.
  auto Root = std::make_unique<TSettings>(nullptr);
  LoadSettingsFile(FileName, *Root);
  return Root;
}

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The minimum cost keeps the tests that hash passwords fast; TearDown restores the saved cost.
    SavedCost = PasswordHashCost();
    SetPasswordHashCost(MinimumPasswordHashCost());
    // mkdtemp replaces the XXXXXX in place, so T then holds the new directory's name.
    char T[] = "/tmp/corvane-settings-XXXXXX";
    ASSERT_NE(mkdtemp(T), nullptr);
    Dir = std::string(T) + "/";
    File = Dir + "Corvane.dat";
    Bak = Dir + "Corvane.bak";
  }
  void TearDown() override {
    // The immutable attribute is cleared first, or remove_all could not delete the backup.
    if (!Immutable.empty()) SetImmutable(Immutable, false);
    // Resets the home directory that a test may have set for LoadStartupSettings.
    corvane::SetHomeDirectory("");
    SetPasswordHashCost(SavedCost);
    fs::remove_all(Dir);
  }

  // The file's immutable attribute: a file that not even its owner may delete.
  static bool SetImmutable(const std::string& Name, bool On) {
    // Returns false when the file cannot be opened or either ioctl fails, which the caller takes
    // as a reason to skip.
    const int Fd = open(Name.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) return false;
    int Flags = 0;
    bool Done = ioctl(Fd, FS_IOC_GETFLAGS, &Flags) == 0;
    Flags = On ? (Flags | FS_IMMUTABLE_FL) : (Flags & ~FS_IMMUTABLE_FL);
    Done = Done && ioctl(Fd, FS_IOC_SETFLAGS, &Flags) == 0;
    close(Fd);
    return Done;
  }

  // rfind at position 0 is a prefix test, so this counts names that begin with tmp, the prefix the
  // save's temporary files carry, as its error messages show.
  int TemporaryFileCount() const {
    int N = 0;
    for (const auto& Entry : fs::directory_iterator(Dir))
      if (Entry.path().filename().string().rfind("tmp", 0) == 0) ++N;
    return N;
  }

  static unsigned Mode(const std::string& Name) {
    // A failed stat leaves St zeroed, so a missing file gives mode 0.
    struct stat St {};
    stat(Name.c_str(), &St);
    return St.st_mode & 0777;
  }

  template <class F>
  static std::string ErrorOf(F&& Action) {
    // Only vcl::Exception is caught; any other exception leaves the test.
    try {
      Action();
    } catch (const vcl::Exception& E) {
      return E.Message();
    }
    return "no error";
  }

  TPasswordHashCost SavedCost{};
  std::string Dir, File, Bak;
  std::string Immutable;
};

TEST_F(SettingsFileTest, TheWorkedExampleIsWrittenByteForByteAndReadBack) {
  std::unique_ptr<TSettings> Example = MakeExample();
  SaveSettingsFile(File, *Example);
  const std::string Bytes = ReadAll(File);
  // The length is checked first, so a size mismatch stops the test before any byte comparison.
  ASSERT_EQ(Bytes.size(), 255u);
  EXPECT_EQ(Bytes, ExampleBytes);

  std::unique_ptr<TSettings> Back = Load(File);
  TUserSettings* Users = GetUserSettings(*Back);
  EXPECT_EQ(Users->TimeoutLogin(), 60);
  ASSERT_EQ(Users->UserCount(), 1);
  TUser* Clerk = Users->Users(0);
  EXPECT_EQ(Clerk->UserName(), "CLERK");
  EXPECT_EQ(Clerk->Password(), "");
  EXPECT_EQ(Clerk->MaxConnections(), 2);
  EXPECT_EQ(Clerk->MemorySize(), 16);
  EXPECT_EQ(Clerk->Priority(), TThreadPriority::tpHigher);
  EXPECT_EQ(Clerk->TimeoutSession(), 600);
  ASSERT_EQ(Clerk->AliasCount(), 1);
  TAlias* Sales = Clerk->Aliases(0);
  EXPECT_EQ(Sales->DatabaseName(), "SALES");
  EXPECT_EQ(Sales->SessionName(), "");
  EXPECT_EQ(Sales->AliasName(), "ORDERS");
  EXPECT_EQ(Sales->DriverName(), "");
  EXPECT_FALSE(Sales->SessionNameAuto());
  EXPECT_EQ(Sales->Options(), AliasOptionSet(aoAliasNameGet) | AliasOptionSet(aoParams));
  EXPECT_EQ(Sales->Params()->Count(), 0);
  EXPECT_TRUE(Sales->HandleShared());
  // Writing the loaded tree again gives the same bytes, so the round trip loses nothing for this
  // example.
  EXPECT_EQ(StreamBytes(*Back), ExampleBytes);
}

TEST_F(SettingsFileTest, APasswordAddsItsHashBetweenTextAndMaxConnections) {
  std::unique_ptr<TSettings> Example = MakeExample();
  TUser* Clerk = GetUserSettings(*Example)->Users(0);
  Clerk->SetPassword("s3cret");
  const std::string Hash = Clerk->Password();
  // The expected bytes below carry the hash length in a single byte, so the hash has to stay under
  // 256 bytes.
  ASSERT_LT(Hash.size(), 256u);
  SaveSettingsFile(File, *Example);

  // The property name carries its length, 8 for Password, then a marker byte, the one-byte hash
  // length and the hash, all spliced into the example stream.
  const std::string Expected = ExampleBytes.substr(0, 66) + "\x08Password" + '\x06' +
                               static_cast<char>(Hash.size()) + Hash + ExampleBytes.substr(66);
  EXPECT_EQ(ReadAll(File), Expected);
  EXPECT_TRUE(GetUserSettings(*Load(File))->Users(0)->CheckPassword("s3cret"));
}

TEST_F(SettingsFileTest, APlainPasswordFromAnOlderFileIsAcceptedAndNeverSavedPlain) {
  std::unique_ptr<TSettings> Example = MakeExample();
  // SetStoredPassword stores the text as given, without hashing, which is how an older file held
  // passwords.
  GetUserSettings(*Example)->Users(0)->SetStoredPassword("plain");
  const std::string OldFile = StreamBytes(*Example);
  ASSERT_NE(OldFile.find("\x06\x05plain"), std::string::npos);
  WriteAll(File, OldFile);

  std::unique_ptr<TSettings> Loaded = Load(File);
  TUser* Clerk = GetUserSettings(*Loaded)->Users(0);
  EXPECT_TRUE(Clerk->CheckPassword("plain"));
  // The check against the stored plain text is case-sensitive.
  EXPECT_FALSE(Clerk->CheckPassword("Plain"));

  SaveSettingsFile(File, *Loaded);
  // Saving hashes the plain password in the tree too, not only in the written file.
  EXPECT_TRUE(IsPasswordHash(Clerk->Password()));
  const std::string NewFile = ReadAll(File);
  EXPECT_EQ(NewFile.find("plain"), std::string::npos);
  EXPECT_TRUE(GetUserSettings(*Load(File))->Users(0)->CheckPassword("plain"));
}

// Hashing costs a tenth of a second per password at the default cost: it
// happens when the file is read, while the tree is private, and never under
// the settings lock that logins take.
TEST_F(SettingsFileTest, PlainPasswordsAreHashedWhenTheFileIsReadWithoutTheSettingsLock) {
  std::unique_ptr<TSettings> Old = MakeUsers(5, "U");
  TUserSettings* OldUsers = GetUserSettings(*Old);
  // Users 0 to 2 get plain text in place of their hashes, and user 3 gets a fresh hash that
  // loading must leave untouched. User 4 has no password.
  for (int I = 0; I < 3; ++I) OldUsers->Users(I)->SetStoredPassword("plain" + std::to_string(I));
  OldUsers->Users(3)->SetPassword("hashed");
  const std::string KeptHash = OldUsers->Users(3)->Password();
  WriteAll(File, StreamBytes(*Old));
  ASSERT_NE(ReadAll(File).find("plain0"), std::string::npos);

  auto Check = [&](TSettings& Loaded) {
    TUserSettings* Users = GetUserSettings(Loaded);
    ASSERT_EQ(Users->UserCount(), 5);
    for (int I = 0; I < 3; ++I) {
      SCOPED_TRACE(I);
      EXPECT_TRUE(IsPasswordHash(Users->Users(I)->Password()));
      EXPECT_TRUE(Users->Users(I)->CheckPassword("plain" + std::to_string(I)));
    }
    EXPECT_EQ(Users->Users(3)->Password(), KeptHash);
    EXPECT_EQ(Users->Users(4)->Password(), "");
  };

  std::future<std::unique_ptr<TSettings>> Reading;
  {
    // While this guard holds the lock the read still has to finish; a read that took the lock
    // would wait out the 120 seconds and fail the assertion.
    TSettingsLockGuard Login;  // held by a login for the whole read
    Reading = std::async(std::launch::async, [&] { return Load(File); });
    ASSERT_EQ(Reading.wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << "the read waits for the settings lock";
  }
  // The result is taken after the guard's scope, once the lock is released.
  std::unique_ptr<TSettings> Loaded = Reading.get();
  {
    SCOPED_TRACE("LoadSettingsFile");
    Check(*Loaded);
  }

  // With the home directory set to Dir, LoadStartupSettings reads the same file that was just
  // loaded.
  corvane::SetHomeDirectory(Dir);
  vcl::TComponent Owner(nullptr);
  TSettings* Startup = LoadStartupSettings(&Owner);
  ASSERT_NE(Startup, nullptr);
  EXPECT_EQ(Startup->Owner(), &Owner);
  {
    SCOPED_TRACE("LoadStartupSettings");
    Check(*Startup);
  }
}

// The backup holds the file before the save, plain passwords of an older file
// included: it is readable by its owner only, whatever the mode of that file
// and whether or not the file system makes hard links.
TEST_F(SettingsFileTest, TheBackupIsReadableByItsOwnerOnlyWhateverTheFileWas) {
  std::unique_ptr<TSettings> Old = MakeExample();
  GetUserSettings(*Old)->Users(0)->SetStoredPassword("plain");
  const std::string OldBytes = StreamBytes(*Old);
  std::unique_ptr<TSettings> New = MakeUsers(3, "N");
  // Each case pairs a mode for the old file with whether hard links work; modes 0644 and 0604 let
  // others read it.
  const struct {
    const char* Trace;
    unsigned FileMode;
    bool HardLinks;
  } Cases[] = {
      {"a file written by hand, readable by all", 0644, true},
      {"a file system without hard links", 0600, false},
      {"both", 0604, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Trace);
    WriteAll(File, OldBytes);
    ASSERT_EQ(chmod(File.c_str(), C.FileMode), 0);
    // A stale backup has to be replaced by the file as it was before this save.
    WriteAll(Bak, "older");
    if (C.HardLinks) {
      SaveSettingsFile(File, *New);
    } else {
      const int Status = RunWithoutHardLinks([&] { SaveSettingsFile(File, *New); });
      // Skipping here also drops the remaining cases.
      if (Status == 3) GTEST_SKIP() << "hard links cannot be refused to a process here";
      // The save ran in the child, so the checks below see its results only through the files.
      ASSERT_EQ(Status, 0) << "the save failed";
    }
    EXPECT_EQ(ReadAll(File), StreamBytes(*New));
    // Whatever mode the old file had, the saved file and the backup both end up at 0600.
    EXPECT_EQ(Mode(File), 0600u);
    EXPECT_EQ(ReadAll(Bak), OldBytes);
    EXPECT_EQ(Mode(Bak), 0600u);
    EXPECT_EQ(TemporaryFileCount(), 0);
    fs::remove(Bak);
    fs::remove(File);
  }
}

TEST_F(SettingsFileTest, DefaultsAreLeftOutAndEmptyNamesReturnAsThePlaceholder) {
  std::unique_ptr<TSettings> Root(CreateEmptySettings(nullptr));
  auto* User = new TUser(Root.get());
  User->SetParent(GetUserSettings(*Root));
  User->SetUserName("");
  auto* Alias = new TAlias(Root.get());
  Alias->SetParent(User);
  Alias->SetDatabaseName("");
  // An empty option set, which is written out, unlike the full set.
  Alias->SetOptions(0);
  SaveSettingsFile(File, *Root);

  const std::string Bytes = ReadAll(File);
  const std::string UserPart = FromHex("05 54 55 73 65 72 00 00");  // no properties at all
  EXPECT_NE(Bytes.find(UserPart), std::string::npos);
  // Empty names are not written at all.
  EXPECT_EQ(Bytes.find("Text"), std::string::npos);
  EXPECT_NE(Bytes.find("\x07Options\x0B\x00"s), std::string::npos);

  std::unique_ptr<TSettings> Back = Load(File);
  TUser* Loaded = GetUserSettings(*Back)->Users(0);
  // An empty name comes back as Unknown, both for the user and for the alias's database name.
  EXPECT_EQ(Loaded->UserName(), "Unknown");
  EXPECT_EQ(Loaded->Aliases(0)->DatabaseName(), "Unknown");
  EXPECT_EQ(Loaded->Aliases(0)->Options(), 0);

  // The full option set is left out of the file, as a default value.
  Alias->SetOptions(kAllAliasOptions);
  SaveSettingsFile(File, *Root);
  EXPECT_EQ(ReadAll(File).find("Options"), std::string::npos);
}

TEST_F(SettingsFileTest, SavesReplaceTheFileAndKeepTheContentBeforeAsBackup) {
  std::unique_ptr<TSettings> First = MakeExample();
  SaveSettingsFile(File, *First);
  EXPECT_TRUE(vcl::FileExists(File));
  EXPECT_FALSE(vcl::FileExists(Bak));  // a new installation has no backup yet
  EXPECT_EQ(Mode(File), 0600u);

  std::unique_ptr<TSettings> Second = MakeUsers(3, "U");
  SaveSettingsFile(File, *Second);
  EXPECT_EQ(ReadAll(File), StreamBytes(*Second));
  // The second save moved the first content to the backup.
  EXPECT_EQ(ReadAll(Bak), ExampleBytes);
  EXPECT_EQ(Mode(File), 0600u);
  EXPECT_EQ(Mode(Bak), 0600u);

  // Saving the first tree again swaps the roles, so file and backup trade contents.
  SaveSettingsFile(File, *First);
  EXPECT_EQ(ReadAll(File), ExampleBytes);
  EXPECT_EQ(ReadAll(Bak), StreamBytes(*Second));
  EXPECT_EQ(TemporaryFileCount(), 0);
}

TEST_F(SettingsFileTest, TheStartUpLoadDropsEveryFailureSilently) {
  corvane::SetHomeDirectory(Dir);
  ASSERT_EQ(SettingsFilePath(), File);
  vcl::TComponent Owner(nullptr);

  EXPECT_EQ(LoadStartupSettings(&Owner), nullptr);  // first start: no file
  // A failed load creates nothing in the directory.
  EXPECT_TRUE(fs::is_empty(Dir));

  std::string Damaged = ExampleBytes;
  // Changing one byte near the start makes the file unreadable.
  Damaged[3] = '1';
  WriteAll(File, Damaged);
  EXPECT_EQ(LoadStartupSettings(&Owner), nullptr);
  EXPECT_EQ(ReadAll(File), Damaged);  // stays until the next save moves it away

  std::unique_ptr<TSettings> Duplicates = MakeUsers(2, "U");
  // u0 differs from U0 only in letter case, which the list's lookup ignores, so the two users
  // count as duplicates.
  GetUserSettings(*Duplicates)->Users(1)->SetText("u0");  // bypasses the name check
  struct Case {
    const char* Trace;
    std::string Bytes;
  } Broken[] = {
      {"duplicate users", StreamBytes(*Duplicates)},
      {"no users branch", FromHex("54 50 46 30 09 54 53 65 74 74 69 6E 67 73 00 00 00")},
      {"an unknown class", FromHex("54 50 46 30 09 54 53 65 74 74 69 6E 67 73 00 00"
                                   " 03 54 46 6F 00 00 00 00")},
  };
  for (const Case& C : Broken) {
    SCOPED_TRACE(C.Trace);
    WriteAll(File, C.Bytes);
    EXPECT_EQ(LoadStartupSettings(&Owner), nullptr);
  }
  // Every truncation, from 0 up to 254 bytes, has to be refused.
  for (size_t Length = 0; Length < ExampleBytes.size(); ++Length) {
    SCOPED_TRACE("cut to " + std::to_string(Length) + " bytes");
    WriteAll(File, ExampleBytes.substr(0, Length));
    EXPECT_EQ(LoadStartupSettings(&Owner), nullptr);
  }
  // No failed load leaves a component with Owner.
  EXPECT_EQ(Owner.ComponentCount(), 0);

  std::unique_ptr<TSettings> Damage = MakeUsers(1, "U");
  WriteAll(File, Damaged);
  // A save moves even an unreadable file into the backup and replaces it with a good one.
  SaveSettingsFile(File, *Damage);
  EXPECT_EQ(ReadAll(Bak), Damaged);

  TSettings* Loaded = LoadStartupSettings(&Owner);
  ASSERT_NE(Loaded, nullptr);
  EXPECT_EQ(Loaded->Owner(), &Owner);
  EXPECT_EQ(GetUserSettings(*Loaded)->Users(0)->UserName(), "U0");
}

TEST_F(SettingsFileTest, AFailedSaveKeepsTheFileAndRemovesTheTemporaryFile) {
  std::unique_ptr<TSettings> Old = MakeExample();
  std::unique_ptr<TSettings> New = MakeUsers(2, "N");
  SaveSettingsFile(File, *Old);

  {
    SCOPED_TRACE("the backup name is taken by a directory");
    // The save renames the current file to the backup name, so a directory there makes it fail
    // while the file stays unchanged.
    fs::create_directory(Bak);
    EXPECT_EQ(ErrorOf([&] { SaveSettingsFile(File, *New); }),
              "Unable to rename '" + File + "' to '" + Bak + "'");
    EXPECT_EQ(ReadAll(File), ExampleBytes);
    EXPECT_EQ(TemporaryFileCount(), 0);
    fs::remove(Bak);
  }
  {
    SCOPED_TRACE("no temporary file can be made");
    const std::string Elsewhere = Dir + "missing/Corvane.dat";
    // The target's directory does not exist, so no temporary file can be made beside it.
    EXPECT_THROW(SaveSettingsFile(Elsewhere, *New), corvane::EFileOperation);
    EXPECT_EQ(ReadAll(File), ExampleBytes);
  }
  {
    SCOPED_TRACE("the disk is full");
    struct rlimit Saved {};
    getrlimit(RLIMIT_FSIZE, &Saved);
    struct rlimit Small = Saved;
    // Limits any file this process writes to 100 bytes. SIGXFSZ is ignored, so the oversized write
    // fails with an error instead of ending the process.
    Small.rlim_cur = 100;
    auto* OldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0);
    const std::string Error = ErrorOf([&] { SaveSettingsFile(File, *New); });
    // The limit and the handler are restored before any check, so a failed expectation cannot
    // leave them in place.
    setrlimit(RLIMIT_FSIZE, &Saved);
    signal(SIGXFSZ, OldHandler);
    EXPECT_EQ(Error, "Stream write error");
    EXPECT_EQ(ReadAll(File), ExampleBytes);
    // No backup appears, so the file is moved aside only after the temporary file has been written
    // in full.
    EXPECT_FALSE(vcl::FileExists(Bak));
    EXPECT_EQ(TemporaryFileCount(), 0);
  }
  {
    SCOPED_TRACE("the configuration file's name is taken by a directory");
    const std::string Taken = Dir + "Taken.dat";
    fs::create_directory(Taken);
    const std::string Error = ErrorOf([&] { SaveSettingsFile(Taken, *New); });
    // The message names the temporary file, in the same directory with a name starting with tmp,
    // being renamed onto the target.
    EXPECT_EQ(Error.rfind("Unable to rename '" + Dir + "tmp", 0), 0u) << Error;
    EXPECT_NE(Error.find("' to '" + Taken + "'"), std::string::npos) << Error;
    EXPECT_TRUE(fs::is_directory(Taken));
    EXPECT_EQ(TemporaryFileCount(), 0);
  }
}

TEST_F(SettingsFileTest, AnUndeletableBackupFailsTheSaveAndKeepsTheFile) {
  std::unique_ptr<TSettings> Old = MakeExample();
  SaveSettingsFile(File, *Old);
  WriteAll(Bak, "older");
  chmod(Bak.c_str(), 0400);
  // A read-only file is deletable on this system; the immutable attribute
  // is what keeps a file from being deleted.
  if (!SetImmutable(Bak, true)) GTEST_SKIP() << "the file system or the user cannot make a file immutable";
  // Recorded so that TearDown clears the attribute before deleting the directory.
  Immutable = Bak;

  std::unique_ptr<TSettings> New = MakeUsers(2, "N");
  // The old backup has to be deleted before the file can take its name; when that fails, the save
  // stops and leaves both file and backup unchanged.
  EXPECT_EQ(ErrorOf([&] { SaveSettingsFile(File, *New); }), "Unable to delete '" + Bak + "'");
  EXPECT_EQ(ReadAll(File), ExampleBytes);
  EXPECT_EQ(ReadAll(Bak), "older");
  EXPECT_EQ(TemporaryFileCount(), 0);
}

// A child process saves two contents in turn and is killed at random moments;
// the file left behind is always one of the two, whole.
TEST_F(SettingsFileTest, AProcessKilledWhileSavingNeverLeavesATornFile) {
  // The second tree is large enough to be written in several pieces, which widens the window for a
  // kill mid-write.
  std::unique_ptr<TSettings> Trees[2] = {MakeUsers(40, "A"), MakeUsers(700, "B")};
  const std::string Contents[2] = {StreamBytes(*Trees[0]), StreamBytes(*Trees[1])};
  ASSERT_GT(Contents[1].size(), 64u * 1024);  // written in several pieces
  SaveSettingsFile(File, *Trees[0]);

  std::mt19937 Random(std::random_device{}());
  std::uniform_int_distribution<int> Delay(0, 25000);  // microseconds
  int Seen[2] = {0, 0};
  int Kills = 0;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // The loop makes at least 30 kills, then runs up to 4 seconds more until each content has been
  // seen at least five times.
  while (Kills < 30 || (std::chrono::steady_clock::now() < Deadline && (Seen[0] < 5 || Seen[1] < 5))) {
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      for (unsigned I = 1;; ++I) {
        try {
          SaveSettingsFile(File, *Trees[I % 2]);
        } catch (...) {
          _exit(2);
        }
      }
    }
    // A random delay of up to 25 ms lands the kill at different points of a save.
    usleep(Delay(Random));
    kill(Child, SIGKILL);
    int Status = 0;
    waitpid(Child, &Status, 0);
    ASSERT_TRUE(WIFSIGNALED(Status)) << "the saving process failed by itself";
    ++Kills;

    ASSERT_TRUE(vcl::FileExists(File)) << "no configuration file after " << Kills << " kills";
    const std::string Now = ReadAll(File);
    const int Which = Now == Contents[0] ? 0 : Now == Contents[1] ? 1 : -1;
    ASSERT_NE(Which, -1) << "a torn file of " << Now.size() << " bytes after " << Kills << " kills";
    ++Seen[Which];
    // The surviving file also has to load without error.
    EXPECT_NO_THROW(Load(File));
    // A backup, when one exists, has to be one of the two contents too, whole.
    if (vcl::FileExists(Bak)) {
      const std::string Backup = ReadAll(Bak);
      EXPECT_TRUE(Backup == Contents[0] || Backup == Contents[1]);
    }
  }
  // The counts go into the test report.
  RecordProperty("Kills", Kills);
  RecordProperty("FirstContentSeen", Seen[0]);
  RecordProperty("SecondContentSeen", Seen[1]);
}

}  // namespace
