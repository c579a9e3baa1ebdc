/*
 * Tests the file-backed registry store in a per-test temporary file. It covers case-insensitive
 * lookup of keys and value names with names stored as written, refusal to touch an unparsable
 * file, and updates that leave the file unchanged when they fail. It also covers writes that never
 * go through whatever sits at the temporary name, concurrent Update calls that lose no increment,
 * and the default file name following the environment.
 */
#include "platform/com/registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/platform/com/registry_fixture.h"

namespace com {
namespace {

using RegistryStoreTest = testing::TRegistryFixture;

// Returns the file's full text, so tests can compare exact contents before and after an operation.
std::string ReadAll(const std::string& FileName) {
  std::ifstream In(FileName);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

TEST_F(RegistryStoreTest, KeysAndValuesPersistAndIgnoreLetterCase) {
  TRegistryStore Store = TRegistryStore::Default();
  EXPECT_EQ(Store.FileName(), FFile);
  EXPECT_FALSE(Store.KeyExists("CLSID"));
  Store.WriteString("CLSID\\{ABC}\\ProgID", "", "Corvane.Corvane");
  Store.WriteString("CLSID\\{ABC}", "ThreadingModel", "Apartment");

  TRegistryStore Again(FFile);
  EXPECT_TRUE(Again.KeyExists("clsid\\{abc}"));
  EXPECT_EQ(Again.ReadString("CLSID\\{abc}\\progid", ""), "Corvane.Corvane");
  EXPECT_EQ(Again.ReadString("CLSID\\{ABC}", "threadingmodel"), "Apartment");
  EXPECT_EQ(Again.ReadString("CLSID\\{ABC}", "Missing"), std::nullopt);
  // Names keep the case they were written with.
  EXPECT_NE(ReadAll(FFile).find("\"ThreadingModel\""), std::string::npos);

  // Deleting a key removes its subkeys but keeps the parent, and deleting it again returns false.
  EXPECT_TRUE(Again.DeleteKey("CLSID\\{ABC}"));
  EXPECT_FALSE(Store.KeyExists("CLSID\\{ABC}\\ProgID"));
  EXPECT_TRUE(Store.KeyExists("CLSID"));
  EXPECT_FALSE(Store.DeleteKey("CLSID\\{ABC}"));
}

TEST_F(RegistryStoreTest, AFileThatCannotBeParsedIsNeverOverwritten) {
  {
    std::ofstream Out(FFile);
    Out << "{ not json";
  }
  TRegistryStore Store(FFile);
  // Reading and writing both throw rather than treating the file as empty, so the bad content
  // stays byte for byte.
  EXPECT_THROW(Store.KeyExists("CLSID"), ERegistryException);
  EXPECT_THROW(Store.WriteString("CLSID", "", "x"), ERegistryException);
  EXPECT_EQ(ReadAll(FFile), "{ not json");
}

TEST_F(RegistryStoreTest, AFailedChangeLeavesTheFileAsItWas) {
  TRegistryStore Store(FFile);
  Store.WriteString("A", "", "1");
  std::string Before = ReadAll(FFile);
  // A callback that throws discards its partial change, and no temporary file is left behind.
  EXPECT_THROW(Store.Update([](TRegistryKey& Root) {
    Root.CreateKey("B");
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(ReadAll(FFile), Before);
  EXPECT_FALSE(std::filesystem::exists(FFile + ".tmp"));
}

// Whatever stands under the temporary file's name (a link planted to another
// file, or the leftover of a process that stopped while writing), a change
// writes only the store's own file.
TEST_F(RegistryStoreTest, AChangeNeverWritesThroughWhatStandsUnderTheTemporaryName) {
  const std::string Temp = FFile + ".tmp";
  const std::string Victim = FDir + "/victim";
  const struct {
    const char* Trace;
    bool Link;
  } Cases[] = {{"a link to another file", true}, {"a leftover temporary file", false}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Trace);
    { std::ofstream(Victim) << "keep me"; }
    if (C.Link)
      std::filesystem::create_symlink(Victim, Temp);
    else
      std::ofstream(Temp) << "{ half written";
    TRegistryStore Store(FFile);
    Store.WriteString("A", "", C.Trace);
    EXPECT_EQ(ReadAll(Victim), "keep me");
    EXPECT_EQ(Store.ReadString("A", ""), C.Trace);
    // symlink_status makes a dangling link count as existing, so this checks that nothing at all
    // is left under the temporary name.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Temp)));
  }
}

// Four threads each make 25 read-increment-write updates through separate store objects. A final
// value of 100 shows each update saw the one before it.
TEST_F(RegistryStoreTest, ConcurrentReadModifyWriteLosesNoUpdate) {
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T)
    Threads.emplace_back([&] {
      TRegistryStore Store(FFile);  // each with its own lock descriptor
      for (int I = 0; I < kRounds; ++I)
        Store.Update([](TRegistryKey& Root) {
          TRegistryKey& K = Root.CreateKey("Counter");
          int N = std::stoi(K.ReadString("").value_or("0"));
          K.WriteString("", std::to_string(N + 1));
        });
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(TRegistryStore(FFile).ReadString("Counter", ""), std::to_string(kThreads * kRounds));
}

TEST_F(RegistryStoreTest, DefaultPathFollowsTheEnvironment) {
  unsetenv("CORVANE_REGISTRY");
  const char* OldConfig = getenv("XDG_CONFIG_HOME");
  // The old value is copied before setenv, since setenv may invalidate the pointer getenv
  // returned.
  std::string Saved = OldConfig ? OldConfig : "";
  setenv("XDG_CONFIG_HOME", FDir.c_str(), 1);
  EXPECT_EQ(TRegistryStore::DefaultFileName(), FDir + "/corvane/registry.json");
  // The override variable is unset, so the path is built from XDG_CONFIG_HOME, and writing creates
  // the missing folder.
  TRegistryStore::Default().WriteString("K", "", "v");  // creates the folder
  EXPECT_TRUE(std::filesystem::exists(FDir + "/corvane/registry.json"));
  if (OldConfig)
    setenv("XDG_CONFIG_HOME", Saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace com
