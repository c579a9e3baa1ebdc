// The wire end to end: a real test server process, real sockets, the C++ client.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include <sys/stat.h>

#include "platform/remoting/endpoint.h"
#include "tests/platform/remoting/wire_fixture.h"

namespace remoting::testing {
namespace {

using namespace com;

// Bounds are low/high pairs, one pair per dimension, and values fill the array by flat index. For
// example, {1,2,-1,1} is 2 rows of 3, so it takes six values.
Variant ArrayOf(std::initializer_list<int32_t> Bounds, TVarType Type, std::vector<Variant> Values) {
  Variant A = VarArrayCreate(Bounds, Type);
  for (size_t I = 0; I < Values.size(); ++I) VarArrayPutFlat(A, Values[I], static_cast<int64_t>(I));
  return A;
}

// Covers each scalar type at its extremes, a NaN, negative zero, non-ASCII text and an embedded
// zero byte. It also covers nil interfaces, typed arrays with nonzero or negative lower bounds,
// nested variant arrays, and empty arrays, where bounds {0,-1} give zero elements.
std::vector<std::pair<std::string, Variant>> EveryVariantType() {
  std::vector<std::pair<std::string, Variant>> Cases = {
      {"empty", Variant()},
      {"null", Variant::Null()},
      {"int8", Variant(int8_t{-128})},
      {"uint8", Variant(uint8_t{255})},
      {"int16", Variant(int16_t{-32768})},
      {"uint16", Variant(uint16_t{65535})},
      {"int32", Variant(std::numeric_limits<int32_t>::min())},
      {"uint32", Variant(std::numeric_limits<uint32_t>::max())},
      {"int64", Variant(std::numeric_limits<int64_t>::min())},
      {"uint64", Variant(std::numeric_limits<uint64_t>::max())},
      {"single", Variant(1.25f)},
      {"single nan", Variant(std::numeric_limits<float>::quiet_NaN())},
      {"double", Variant(-0.0)},
      {"double max", Variant(std::numeric_limits<double>::max())},
      {"currency", Variant(TCurrency{-922337203685477580})},
      {"date", Variant::FromDate(45000.75)},
      {"string", Variant("ÄRGER über Straße")},
      {"empty string", Variant("")},
      {"string with zero byte", Variant(std::string("a\0b", 3))},
      {"true", Variant(true)},
      {"false", Variant(false)},
      {"error", Variant::FromError(MakeHResult(0x80004005))},
      {"nil dispatch", Variant(static_cast<IDispatch*>(nullptr))},
      {"nil unknown", Variant::FromUnknown(nullptr)},
      {"byte array", VarByteArrayOf(std::vector<uint8_t>{0, 1, 2, 254, 255})},
      {"empty byte array", VarByteArrayOf(std::vector<uint8_t>{})},
      {"int16 array, two dimensions", ArrayOf({1, 2, -1, 1}, varSmallint, {int16_t{1}, int16_t{2}, int16_t{3}, int16_t{4}, int16_t{-5}, int16_t{6}})},
      {"int8 array", ArrayOf({5, 6}, varShortInt, {int8_t{-1}, int8_t{1}})},
      {"uint16 array", ArrayOf({0, 1}, varWord, {uint16_t{1}, uint16_t{65535}})},
      {"int32 array", ArrayOf({0, 1}, varInteger, {int32_t{-7}, int32_t{7}})},
      {"uint32 array", ArrayOf({0, 0}, varLongWord, {uint32_t{4000000000u}})},
      {"int64 array", ArrayOf({0, 1}, varInt64, {int64_t{-1}, std::numeric_limits<int64_t>::max()})},
      {"uint64 array", ArrayOf({0, 0}, varUInt64, {std::numeric_limits<uint64_t>::max()})},
      {"single array", ArrayOf({0, 1}, varSingle, {1.5f, -2.5f})},
      {"double array", ArrayOf({-2, -1}, varDouble, {3.25, 1e-300})},
      {"currency array", ArrayOf({0, 0}, varCurrency, {TCurrency{12345}})},
      {"date array", ArrayOf({0, 0}, varDate, {Variant::FromDate(1.5)})},
      {"boolean array", ArrayOf({0, 2}, varBoolean, {true, false, true})},
      {"error array", ArrayOf({0, 0}, varError, {Variant::FromError(E_FAIL)})},
      {"string array", ArrayOf({0, 2}, varOleStr, {"a", "", "ü"})},
      {"variant array", VarArrayOf({Variant(int16_t{1}), Variant::Null(), Variant("x"),
                                    VarArrayOf({Variant(uint8_t{2}), Variant()}), VarByteArrayOf(std::vector<uint8_t>{9})})},
      {"empty variant array", VarArrayCreate({0, -1}, varVariant)},
      {"three dimensions", ArrayOf({0, 1, 0, 1, 0, 1}, varDouble, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0})},
  };
  return Cases;
}

TEST_F(WireTest, EveryVariantTypeRoundTripsUnchanged) {
  auto C = Connect();
  TComPtr<IDispatch> Obj = C->CreateInstance(CLSID_TestInstance);
  // Each value goes to the server through Echo and back; SCOPED_TRACE names the case in any
  // failure.
  for (const auto& [Name, Value] : EveryVariantType()) {
    SCOPED_TRACE(Name);
    Variant Back = Call(Obj.Get(), "Echo", {Value});
    EXPECT_TRUE(VarIdentical(Value, Back)) << VarToDebugText(Value) << " came back as " << VarToDebugText(Back);
  }
  // Typed results keep their type: a 16-bit integer is a 16-bit integer.
  Variant Small = Call(Obj.Get(), "Small", {Variant(int16_t{-3})});
  // Small is declared on the server with int16 parameter and result, so the answer arrives as
  // varSmallint rather than a wider integer.
  EXPECT_EQ(Small.VarType(), varSmallint);
  EXPECT_EQ(Small.AsSmallint(), -3);
}

// Creates the instance by ProgID and resolves "Small" to its id, then invokes by that id alone.
// The second half writes and reads a property on a child that came back over the wire.
TEST_F(WireTest, CallsByDispatchIdAndPropertiesWork) {
  auto C = Connect();
  TComPtr<IDispatch> Obj = C->CreateInstance(kTestProgID);
  std::string Names[] = {"Small"};
  TDispID Id = DISPID_UNKNOWN;
  ASSERT_EQ(Obj->GetIDsOfNames(Names, &Id), S_OK);
  EXPECT_EQ(Id, 3);
  Variant Args[] = {Variant(int16_t{9})};
  Variant Result;
  ASSERT_EQ(Obj->Invoke(Id, DISPATCH_METHOD, Args, &Result, nullptr), S_OK);
  EXPECT_TRUE(VarIdentical(Result, Variant(int16_t{9})));

  Variant Child = Call(Obj.Get(), "NewChild", {"first"});
  std::vector<Variant> Put{Variant("renamed")};
  InvokeByName(Child.AsDispatch().Get(), "Name", DISPATCH_PROPERTYPUT, Put);
  std::vector<Variant> None;
  EXPECT_EQ(InvokeByName(Child.AsDispatch().Get(), "Name", DISPATCH_PROPERTYGET, None).AsString(), "renamed");
}

TEST_F(WireTest, OutArgumentsComeBack) {
  auto C = Connect();
  TComPtr<IDispatch> Obj = C->CreateInstance(CLSID_TestInstance);
  // Args is passed by reference, so the Remainder the server writes comes back into Args[2]. 7 / 2
  // gives a quotient of 3 and a remainder of 1.
  std::vector<Variant> Args{Variant(7.0), Variant(2.0), Variant()};
  Variant Q = InvokeByName(Obj.Get(), "Divide", DISPATCH_METHOD, Args);
  EXPECT_EQ(Q.AsDouble(), 3.0);
  EXPECT_EQ(Args[2].AsDouble(), 1.0);
}

// An explicit code passes through unchanged, and a codeless exception becomes E_UNEXPECTED. An
// unknown member gives DISP_E_UNKNOWNNAME, and a string for an int16 gives DISP_E_TYPEMISMATCH. An
// empty Text skips the message check.
TEST_F(WireTest, ErrorsKeepTheirCodeAndText) {
  auto C = Connect();
  TComPtr<IDispatch> Obj = C->CreateInstance(CLSID_TestInstance);
  struct TCase {
    const char* Name;
    std::vector<Variant> Args;
    HRESULT Code;
    std::string Text;
  } Cases[] = {
      {"Fail", {Variant(int32_t(0x80040155)), Variant("Interface not registered here")}, MakeHResult(0x80040155),
       "Interface not registered here"},
      {"FailPlain", {Variant("Plain failure")}, E_UNEXPECTED, "Plain failure"},
      {"NoSuchMember", {}, DISP_E_UNKNOWNNAME, ""},
      {"Small", {Variant("not a number")}, DISP_E_TYPEMISMATCH, ""},
  };
  for (TCase& T : Cases) {
    SCOPED_TRACE(T.Name);
    try {
      InvokeByName(Obj.Get(), T.Name, DISPATCH_METHOD, T.Args);
      ADD_FAILURE() << "no error";
    } catch (const EOleException& E) {
      EXPECT_EQ(E.ErrorCode(), T.Code);
      if (!T.Text.empty()) {
        EXPECT_EQ(E.Message(), T.Text);
      }
    }
  }
  // An unknown ProgID is rejected as CO_E_CLASSSTRING before any instance exists.
  try {
    C->CreateInstance("No.SuchClass");
    ADD_FAILURE() << "created an unknown class";
  } catch (const EOleException& E) {
    EXPECT_EQ(E.ErrorCode(), CO_E_CLASSSTRING);
  }
}

TEST_F(WireTest, ObjectReferencesInResultsAndArguments) {
  auto C = Connect();
  TComPtr<IDispatch> Monitor = C->CreateInstance(CLSID_TestInstance);
  // The suite shares one server, so counts are taken relative to a baseline. The monitor is a
  // separate instance that is only read, never changed.
  const int ChildrenBefore = StatsOf(Monitor.Get()).LiveChildren;
  {
    TComPtr<IDispatch> Obj = C->CreateInstance(CLSID_TestInstance);
    Variant Child = Call(Obj.Get(), "NewChild", {"kid"});
    ASSERT_EQ(Child.VarType(), varDispatch);
    // A child runs on the thread of the instance that created it.
    EXPECT_EQ(Call(Child.AsDispatch().Get(), "ThreadID").AsInteger(), Call(Obj.Get(), "ThreadID").AsInteger());
    // A reference handed back to the server is the object itself there.
    EXPECT_EQ(Call(Obj.Get(), "ChildName", {Child}).AsString(), "kid");

    Variant List = Call(Obj.Get(), "Children");
    ASSERT_EQ(VarArrayElementCount(List), 3);
    Variant First = VarArrayGet(List, {0});
    EXPECT_EQ(VarArrayGet(List, {1}).AsString(), "text");
    std::vector<Variant> None;
    EXPECT_EQ(InvokeByName(First.AsDispatch().Get(), "Name", DISPATCH_PROPERTYGET, None).AsString(), "first");
    // NewChild made one child and Children made one more; both copies in the array refer to the
    // same child.
    EXPECT_EQ(StatsOf(Monitor.Get()).LiveChildren, ChildrenBefore + 2);
  }
  // Every reference released: the children are gone on the server.
  EXPECT_TRUE(Eventually([&] { return StatsOf(Monitor.Get()).LiveChildren == ChildrenBefore; }));
}

// The two connections are made concurrently from separate threads. Each client's instance must
// report a different server thread.
TEST_F(WireTest, InstancesOfTwoClientsRunOnTheirOwnThreads) {
  auto Create = [] {
    auto C = Connect();
    TComPtr<IDispatch> Obj = C->CreateInstance(CLSID_TestInstance);
    return std::make_pair(C, Obj);
  };
  auto A = std::async(std::launch::async, Create);
  auto B = std::async(std::launch::async, Create);
  auto [CA, ObjA] = A.get();
  auto [CB, ObjB] = B.get();
  EXPECT_NE(Call(ObjA.Get(), "ThreadID").AsInteger(), Call(ObjB.Get(), "ThreadID").AsInteger());
}

TEST_F(WireTest, CallsToOneInstanceAreSerializedAndToTwoOverlap) {
  auto C = Connect();
  TComPtr<IDispatch> A = C->CreateInstance(CLSID_TestInstance);
  TComPtr<IDispatch> B = C->CreateInstance(CLSID_TestInstance);
  auto Hold = [](IDispatch* Obj) {
    Variant Span = Call(Obj, "Hold", {Variant(int32_t{400})});
    return std::make_pair(VarArrayGet(Span, {0}).AsInt64(), VarArrayGet(Span, {1}).AsInt64());
  };
  // Two spans [a,b) and [c,d) overlap exactly when a < d and c < b.
  auto Overlap = [](std::pair<int64_t, int64_t> X, std::pair<int64_t, int64_t> Y) {
    return X.first < Y.second && Y.first < X.second;
  };
  // Two calls to one instance, sent together over one connection.
  auto S1 = std::async(std::launch::async, Hold, A.Get());
  auto S2 = std::async(std::launch::async, Hold, A.Get());
  // Each Hold lasts 400 ms. Calls to one instance must not overlap, because they run one at a time
  // on its thread.
  EXPECT_FALSE(Overlap(S1.get(), S2.get()));
  // One call to each of two instances.
  auto T1 = std::async(std::launch::async, Hold, A.Get());
  auto T2 = std::async(std::launch::async, Hold, B.Get());
  // Instances on different threads run their calls at the same time, so the spans must intersect.
  EXPECT_TRUE(Overlap(T1.get(), T2.get()));
}

TEST_F(WireTest, ReleasingTheOnlyReferenceDestroysTheInstanceOnItsThread) {
  auto C = Connect();
  TComPtr<IDispatch> Monitor = C->CreateInstance(CLSID_TestInstance);
  TServerStats Before = StatsOf(Monitor.Get());
  TComPtr<IDispatch> Obj = C->CreateInstance(CLSID_TestInstance);
  EXPECT_EQ(StatsOf(Monitor.Get()).Live, Before.Live + 1);
  // Drops the only client reference, and the release reaches the server asynchronously, hence
  // Eventually.
  Obj.Reset();
  EXPECT_TRUE(Eventually([&] {
    TServerStats S = StatsOf(Monitor.Get());
    return S.Live == Before.Live && S.DestroyedOwn == Before.DestroyedOwn + 1;
  }));
  // The destruction must have happened on the instance's own thread, never elsewhere.
  EXPECT_EQ(StatsOf(Monitor.Get()).DestroyedElsewhere, Before.DestroyedElsewhere);
}

TEST_F(WireTest, QuitMessageDisconnectsTheClient) {
  auto C = Connect();
  TComPtr<IDispatch> Obj = C->CreateInstance(CLSID_TestInstance);
  // Ends the message loop of this instance's thread on the server.
  Call(Obj.Get(), "Quit");
  try {
    Call(Obj.Get(), "Nothing");
    ADD_FAILURE() << "the call after the quit message succeeded";
  } catch (const EOleException& E) {
    EXPECT_EQ(static_cast<uint32_t>(E.ErrorCode()), 0x80010108u);
    EXPECT_EQ(E.Message(), "The object invoked has disconnected from its clients.");
  }
}

// Covers three ways a session can end: an explicit Close, a killed client process, and a client
// gone silent. Each must release the instances it held.
TEST_F(WireTest, EndOfASessionReleasesItsInstances) {
  auto Observer = Connect();
  TComPtr<IDispatch> Monitor = Observer->CreateInstance(CLSID_TestInstance);
  const int Live = StatsOf(Monitor.Get()).Live;

  // The client closes its connection while holding references.
  {
    auto C = Connect();
    TComPtr<IDispatch> Obj = C->CreateInstance(CLSID_TestInstance);
    EXPECT_EQ(StatsOf(Monitor.Get()).Live, Live + 1);
    C->Close();
  }
  EXPECT_TRUE(Eventually([&] { return StatsOf(Monitor.Get()).Live == Live; }));

  // The client process is killed.
  TChildProcess Client;
  // The helper client creates two instances and prints READY once it holds them.
  ASSERT_TRUE(Client.Start(REMOTING_TEST_CLIENT, {std::to_string(Port), "2"}));
  ASSERT_EQ(Client.ReadLine(), "READY");
  EXPECT_EQ(StatsOf(Monitor.Get()).Live, Live + 2);
  Client.Kill(SIGKILL);
  EXPECT_TRUE(Eventually([&] { return StatsOf(Monitor.Get()).Live == Live; }));

  // The client sends nothing any more: the server's keep-alive limit ends the session.
  auto Silent = Connect(std::chrono::milliseconds(0));
  TComPtr<IDispatch> Obj = Silent->CreateInstance(CLSID_TestInstance);
  EXPECT_TRUE(Eventually([&] { return StatsOf(Monitor.Get()).Live == Live; }));
  try {
    Call(Obj.Get(), "Nothing");
    ADD_FAILURE() << "a call on an ended session succeeded";
  } catch (const EOleException& E) {
    // The instance was released with its session, so the client reports the call as disconnected.
    EXPECT_EQ(E.ErrorCode(), RPC_E_DISCONNECTED);
  }
  EXPECT_FALSE(Silent->Connected());
}

TEST_F(WireTest, LargeByteArraysPass) {
  auto C = Connect();
  TComPtr<IDispatch> Obj = C->CreateInstance(CLSID_TestInstance);
  // Large requests need a logged-in session.
  ASSERT_TRUE(Call(Obj.Get(), "Login").AsBoolean());
  // 48 MiB is 50331648 bytes. The last byte is (50331647 * 31 + 7) mod 256 = 232, computed the
  // same way the server fills it.
  const int32_t Size = 48 * 1024 * 1024;
  Variant Bytes = Call(Obj.Get(), "Bytes", {Variant(Size)});
  ASSERT_TRUE(VarIsByteArray(Bytes));
  std::span<const uint8_t> View = VarByteArrayView(Bytes);
  ASSERT_EQ(View.size(), static_cast<size_t>(Size));
  EXPECT_EQ(View[Size - 1], static_cast<uint8_t>((Size - 1) * 31 + 7));
  // Sends the whole array back, making a large request that is allowed because this session has
  // logged in.
  Variant Back = Call(Obj.Get(), "Echo", {Bytes});
  EXPECT_TRUE(VarIdentical(Bytes, Back));
}

TEST_F(WireTest, LocalActivationUsesTheLocalSocket) {
  TTempDir Local;
  const std::string Socket = Local.File("wire/test.sock");
  TChildProcess Other;
  // The socket's directory does not exist yet; the server creates it and registers "unix:" plus
  // the path.
  ASSERT_NE(StartServer(Other, {"--local-socket", Socket, "--register-endpoint"}), 0);
  const std::optional<std::string> Endpoint = RegisteredEndpoint(CLSID_TestInstance);
  ASSERT_TRUE(Endpoint.has_value());
  EXPECT_EQ(*Endpoint, "unix:" + Socket);
  // The created directory must be closed to everyone but the owner (mode 0700).
  struct stat St{};
  ASSERT_EQ(::stat(Local.File("wire").c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0700u);
  TConnectOptions O;
  O.Host = *Endpoint;
  // The registered endpoint string is used as the host, so the client connects over the unix
  // socket.
  auto C = TConnection::Connect(O);
  TComPtr<IDispatch> Obj = C->CreateInstance(CLSID_TestInstance);
  EXPECT_EQ(Call(Obj.Get(), "Small", {Variant(int16_t{3})}).AsInteger(), 3);
}

TEST_F(WireTest, ALocalSocketDirectoryOthersCanEnterIsRefused) {
  TTempDir Local;
  ASSERT_EQ(::mkdir(Local.File("open").c_str(), 0755), 0);
  ::chmod(Local.File("open").c_str(), 0755);
  TChildProcess Other;
  ASSERT_TRUE(Other.Start(REMOTING_TEST_SERVER, {"--local-socket", Local.File("open/test.sock")}, true));
  std::string Said;
  // Gathers the server's output until it ends, then expects the refusal text and exit code 2.
  for (std::string Line; !(Line = Other.ReadLine()).empty();) Said += Line;
  EXPECT_NE(Said.find("closed to others"), std::string::npos) << Said;
  EXPECT_EQ(WEXITSTATUS(Other.Wait()), 2);
}

TEST_F(WireTest, ConnectingWhereNothingListensFails) {
  TChildProcess Other;
  // A server is started only to obtain a port that was just in use, then killed, so that nothing
  // listens there.
  int Free = StartServer(Other, {});
  ASSERT_NE(Free, 0);
  Other.Kill(SIGKILL);
  TConnectOptions O;
  O.Port = Free;
  O.ConnectTimeout = std::chrono::milliseconds(500);
  // With nothing listening, Connect throws ERemotingError within its 500 ms timeout instead of
  // hanging.
  EXPECT_THROW(TConnection::Connect(O), ERemotingError);
}

}  // namespace
}  // namespace remoting::testing
