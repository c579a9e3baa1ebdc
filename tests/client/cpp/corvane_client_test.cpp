// The C++ client library and the command-line client against the test server.
#include <gtest/gtest.h>

#include "client/cpp/corvane_client.h"
#include "platform/com/registry.h"
#include "tests/platform/remoting/wire_fixture.h"

namespace corvane::client {
namespace {

using namespace com;
using remoting::testing::CLSID_TestInstance;
using remoting::testing::kTestProgID;
using remoting::testing::TChildProcess;
using remoting::testing::TTempDir;

class ClientTest : public ::testing::Test {
 protected:
  // Each test gets its own registry file in its temp directory, so registrations made by one test
  // never reach another.
  void SetUp() override { setenv("CORVANE_REGISTRY", Dir.File("registry.json").c_str(), 1); }

  // Runs the test server with switches and returns its exit code.
  static int RunServer(const std::string& Switch) {
    // Returns -1 when the server cannot be started; otherwise returns the exit code taken from the
    // wait status.
    TChildProcess P;
    if (!P.Start(REMOTING_TEST_SERVER, {Switch})) return -1;
    return WEXITSTATUS(P.Wait());
  }

  TTempDir Dir;
};

TEST_F(ClientTest, RegistrationAndLocalActivation) {
  // The server accepts both the /RegServer and the -unregserver spellings of its switches, as the
  // two calls in this test show.
  ASSERT_EQ(RunServer("/RegServer"), 0);
  TRegistryStore Store = TRegistryStore::Default();
  const std::string Class = "CLSID\\" + GUIDToString(CLSID_TestInstance);
  // The class key must carry a threading model, a ProgID subkey, a LocalServer key and a TypeLib
  // key, and the ProgID must map back to the CLSID.
  EXPECT_EQ(Store.ReadString(Class, "ThreadingModel"), "Apartment");
  EXPECT_EQ(Store.ReadString(Class + "\\ProgID", ""), kTestProgID);
  EXPECT_EQ(Store.ReadString(std::string(kTestProgID) + "\\CLSID", ""), GUIDToString(CLSID_TestInstance));
  EXPECT_TRUE(Store.KeyExists(Class + "\\LocalServer"));
  EXPECT_TRUE(Store.KeyExists(Class + "\\TypeLib"));

  // Nothing listens: the registered server is started with -Embedding.
  TComPtr<IDispatch> First = CreateOleObject(kTestProgID);
  TDispatchProxy A(First);
  // The process ID identifies the server that this activation started. The second activation must
  // reach the same process.
  const int Pid = A.Call("ProcessID").AsInteger();
  // A 16-bit argument comes back as a small integer, so the variant type survives the round trip.
  EXPECT_EQ(A.Call("Small", int16_t{4}).VarType(), varSmallint);
  // The running server is found through its registered endpoint.
  TDispatchProxy B(CreateOleObject(kTestProgID));
  EXPECT_EQ(B.Call("ProcessID").AsInteger(), Pid);
  // Started by activation, it ends with its last object.
  A = TDispatchProxy();
  First.Reset();
  B = TDispatchProxy();
  EXPECT_TRUE(remoting::testing::Eventually([&] { return waitpid(Pid, nullptr, WNOHANG) == Pid; }));

  ASSERT_EQ(RunServer("-unregserver"), 0);
  EXPECT_FALSE(Store.KeyExists(Class));
  try {
    // After unregistering, the ProgID no longer resolves, so creation throws with
    // CO_E_CLASSSTRING.
    CreateOleObject(kTestProgID);
    ADD_FAILURE() << "an unregistered class was created";
  } catch (const EOleException& E) {
    EXPECT_EQ(E.ErrorCode(), CO_E_CLASSSTRING);
  }
}

TEST_F(ClientTest, RemoteObjectsAndTheDispatchProxy) {
  TChildProcess Server;
  // A port of 0 means the server did not start.
  const int Port = remoting::testing::StartServer(Server, {});
  ASSERT_NE(Port, 0);
  TDispatchProxy Obj(CreateRemoteObject("127.0.0.1:" + std::to_string(Port), CLSID_TestInstance));
  TDispatchProxy Child(Obj.Call("NewChild", "a").AsDispatch());
  Child.Set("Name", Variant("b"));
  EXPECT_EQ(Child.Get("Name").AsString(), "b");
  // The empty third variant is filled by the call. With 9 and 4, Divide returns 2.0 and writes 1.0
  // back into Args[2].
  std::vector<Variant> Args{Variant(9.0), Variant(4.0), Variant()};
  EXPECT_EQ(Obj.Invoke("Divide", DISPATCH_METHOD, Args).AsDouble(), 2.0);
  EXPECT_EQ(Args[2].AsDouble(), 1.0);
}

TEST_F(ClientTest, CommandLineClientPrintsResultsAndFaults) {
  TChildProcess Server;
  const int Port = remoting::testing::StartServer(Server, {});
  ASSERT_NE(Port, 0);
  struct TCase {
    std::vector<std::string> Args;
    int Exit;
    std::string Output;
  } Cases[] = {
      {{"Small", "i2:-7"}, 0, "-7"},
      {{"Echo", "ünïcode text"}, 0, "ünïcode text"},
      {{"Echo", "u8:18446744073709551615"}, 0, "18446744073709551615"},
      {{"Fail", "-2147220971", "Told to fail"}, 1, "Error 0x80040215: Told to fail"},
      {{"NoSuchMember"}, 1, "Error 0x80020006: Unknown name."},
  };
  // Each run passes --port, then the ProgID, then the member and its arguments. Prefixes such as
  // i2: and u8: give the argument a type, so the largest unsigned 64-bit value echoes back
  // unchanged. A fault prints a single error line and exits with 1.
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Args[0]);
    std::vector<std::string> Args{"--port", std::to_string(Port), kTestProgID};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    TChildProcess Cli;
    ASSERT_TRUE(Cli.Start(CORVANE_CLI, Args, true));
    EXPECT_EQ(Cli.ReadLine(), C.Output);
    EXPECT_EQ(WEXITSTATUS(Cli.Wait()), C.Exit);
  }
}

}  // namespace
}  // namespace corvane::client
