// The libraries placed beside the program and the embedded default: each
// library's registration entry points, and the DEMO alias on the sample
// database.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/com/guid.h"
#include "platform/com/registry.h"
#include "platform/engine/engine.h"
#include "platform/stdvcl/StdVCL_TLB.h"
#include "remote/QZI0_TLB.h"
#include "tests/platform/com/registry_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using TRegisterProc = com::HRESULT (*)();

// Resolves Name against the directory that holds CORVANE_EXE, so the libraries and the config are
// found beside the built program whatever the working directory is.
std::string BesideProgram(const std::string& Name) {
  return (fs::path(CORVANE_EXE).parent_path() / Name).string();
}

class InterfaceLibraryTest : public com::testing::TRegistryFixture {};

TEST_F(InterfaceLibraryTest, RegisterAndUnregisterTheirTypeLibraries) {
  const struct {
    const char* File;
    com::GUID LibID;
    std::vector<com::GUID> Interfaces;
  } Cases[] = {
      {"libSTDVCL32.so", stdvcl::LIBID_StdVCL, {stdvcl::IStrings::InterfaceID}},
      {"libQZI0.so", LIBID_QZI0, {IqzRemoteDataModule::InterfaceID, IDatabase::InterfaceID}},
  };
  com::TRegistryStore Store(FFile);
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.File);
    const std::string Path = BesideProgram(C.File);
    // RTLD_NOW resolves every symbol at load, so a missing one fails here with a dlerror()
    // message. RTLD_NODELETE keeps the code mapped after dlclose, and RTLD_LOCAL keeps this
    // library's symbols out of the lookup for libraries loaded later.
    void* Lib = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(Lib, nullptr) << dlerror();
    auto Register = reinterpret_cast<TRegisterProc>(dlsym(Lib, "DllRegisterServer"));
    auto Unregister = reinterpret_cast<TRegisterProc>(dlsym(Lib, "DllUnregisterServer"));
    ASSERT_NE(Register, nullptr);
    ASSERT_NE(Unregister, nullptr);

    // Key for version 1.0 of the library's type library: TypeLib\, then the LIBID as a string,
    // then \1.0.
    const std::string LibKey = "TypeLib\\" + com::GUIDToString(C.LibID) + "\\1.0";
    EXPECT_EQ(Register(), com::S_OK);
    // Loaded after Register so that the tree shows what the library wrote to the fixture's file.
    const com::TRegistryKey Root = Store.Load();
    ASSERT_NE(Root.FindKey(LibKey), nullptr);
    // Compared with the canonical path, so the library must store its resolved location and not
    // the path string it was opened by.
    EXPECT_EQ(Root.FindKey(LibKey)->ReadString("Path"), fs::canonical(Path).string());
    for (const com::GUID& IID : C.Interfaces)
      EXPECT_TRUE(Store.KeyExists("Interface\\" + com::GUIDToString(IID)));

    // Unregistering must remove the library key and each interface key that registering added.
    EXPECT_EQ(Unregister(), com::S_OK);
    EXPECT_FALSE(Store.KeyExists(LibKey));
    for (const com::GUID& IID : C.Interfaces)
      EXPECT_FALSE(Store.KeyExists("Interface\\" + com::GUIDToString(IID)));
    dlclose(Lib);
  }
}

TEST_F(InterfaceLibraryTest, ReportAStoreTheyCannotWriteAsAFailure) {
  { std::ofstream(FFile) << "not a registry"; }
  // The store file now holds text that is not a registry, so registering cannot update it and must
  // report E_FAIL.
  void* Lib = dlopen(BesideProgram("libQZI0.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(Lib, nullptr) << dlerror();
  auto Register = reinterpret_cast<TRegisterProc>(dlsym(Lib, "DllRegisterServer"));
  ASSERT_NE(Register, nullptr);
  EXPECT_EQ(Register(), com::E_FAIL);
  dlclose(Lib);
}

TEST(EmbeddedDefaultTest, AliasDemoServesTheSampleSalesDatabase) {
  // The engine looks for its config in the program's directory. ReloadConfig makes the new home
  // take effect before the alias is looked up.
  engine::SetEngineHome(fs::path(CORVANE_EXE).parent_path().string());
  engine::ReloadConfig();
  engine::TAliasDef Alias;
  ASSERT_TRUE(engine::FindPersistentAlias("DEMO", Alias));
  EXPECT_EQ(Alias.Driver, "SQLITE");
  std::string Path;
  // If several PATH parameters exist, the last one wins. With none, Path stays empty and the
  // exists check below fails.
  for (const auto& [Name, Value] : Alias.Params)
    if (Name == "PATH") Path = Value;
  ASSERT_TRUE(fs::exists(Path)) << Path;

  sqlite3* Db = nullptr;
  // Opened read-only, so a missing file fails here instead of being created.
  ASSERT_EQ(sqlite3_open_v2(Path.c_str(), &Db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  int Total = 0;
  for (const char* Table : {"customers", "products", "orders", "order_lines"}) {
    SCOPED_TRACE(Table);
    sqlite3_stmt* Stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(Db, (std::string("SELECT count(*) FROM ") + Table).c_str(), -1, &Stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(Stmt), SQLITE_ROW);
    const int Rows = sqlite3_column_int(Stmt, 0);
    EXPECT_GT(Rows, 0);
    Total += Rows;
    // Each statement is finalized before the next query, so none is left open when sqlite3_close
    // runs at the end.
    sqlite3_finalize(Stmt);
  }
  // Every table must have rows, and together they must reach at least 200.
  EXPECT_GE(Total, 200);
  sqlite3_close(Db);
  // Clears the engine home so that later tests do not read this directory's config.
  engine::SetEngineHome("");
}

}  // namespace
}  // namespace corvane
