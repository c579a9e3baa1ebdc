/*
 * Loads the client library with dlopen, finds its DllRegisterServer and DllUnregisterServer entry
 * points, and checks against the fixture's registry file that registering adds the type-library
 * and IProvider interface keys with the library's path, and that unregistering removes both keys
 * again.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/com/registry.h"
#include "platform/packet/iprovider.h"
#include "tests/platform/com/registry_fixture.h"

namespace packet {
namespace {

using TRegisterProc = com::HRESULT (*)();

class DBClientLibraryTest : public com::testing::TRegistryFixture {};

TEST_F(DBClientLibraryTest, RegistersItsTypeLibraryWithIProvider) {
  // RTLD_NODELETE keeps the library mapped after the dlclose at the end; RTLD_LOCAL keeps its
  // symbols out of lookups made for libraries loaded later.
  void* Lib = dlopen(DBCLIENT_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(Lib, nullptr) << dlerror();
  auto Register = reinterpret_cast<TRegisterProc>(dlsym(Lib, "DllRegisterServer"));
  auto Unregister = reinterpret_cast<TRegisterProc>(dlsym(Lib, "DllUnregisterServer"));
  ASSERT_NE(Register, nullptr);
  ASSERT_NE(Unregister, nullptr);
  // Nothing else leaks out of the library's hidden symbols.
  EXPECT_EQ(dlsym(Lib, "_ZN6packet12_GLOBAL__N_15QuoteNameESt17basic_string_viewIcSt11char_traitsIcEE"), nullptr);

  const std::string LibKey = "TypeLib\\" + com::GUIDToString(LIBID_DBClient) + "\\1.0";
  const std::string IntfKey = "Interface\\" + com::GUIDToString(IProvider::InterfaceID);
  com::TRegistryStore Store(FFile);
  EXPECT_EQ(Register(), com::S_OK);
  EXPECT_TRUE(Store.KeyExists(LibKey));
  EXPECT_TRUE(Store.KeyExists(IntfKey));
  const com::TRegistryKey Root = Store.Load();
  // The type-library key's Path value must name the shared object, checked here by its file name
  // only.
  const auto Path = Root.FindKey(LibKey)->ReadString("Path");
  ASSERT_TRUE(Path.has_value());
  EXPECT_NE(Path->find("libDBClient.so"), std::string::npos);

  EXPECT_EQ(Unregister(), com::S_OK);
  EXPECT_FALSE(Store.KeyExists(LibKey));
  EXPECT_FALSE(Store.KeyExists(IntfKey));
  dlclose(Lib);
}

}  // namespace
}  // namespace packet
