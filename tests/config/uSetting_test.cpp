/*
 * Tests the settings tree: a TSettings root holds a TUserSettings branch of TUser nodes, and each
 * user holds TAlias nodes. User names must be unique within a branch and database names within a
 * user, ignoring case. These names are checked on rename, on insertion and after a stream is read.
 * Passwords are stored as salted hashes, and copies are independent of their source. The fixture
 * lowers the hash cost in SetUp and restores the saved cost in TearDown, so each test sees a fresh
 * root whose branch is cached in Users.
 */
#include "config/uSetting.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/qzStream.h"

namespace {

using namespace config;
using vcl::TThreadPriority;

// Hashing at libsodium's lowest cost keeps the tests quick; the cost is
// recorded in each hash, so verification does not depend on it.
class SettingsTest : public ::testing::Test {
 protected:
  // The cost is saved before it is lowered so that TearDown restores it. CreateEmptySettings gives
  // a root with one child, the branch; a bare root has none, and GetUserSettings on it fails (see
  // the test of an empty root).
  void SetUp() override {
    Saved = PasswordHashCost();
    SetPasswordHashCost(MinimumPasswordHashCost());
    Root.reset(CreateEmptySettings(nullptr));
    Users = GetUserSettings(*Root);
  }
  void TearDown() override { SetPasswordHashCost(Saved); }

  // The name is set before the parent on purpose, because inserting checks the final name. If the
  // name is a duplicate, SetParent throws and the node stays outside the branch.
  TUser* AddUser(const std::string& Name) {
    auto* User = new TUser(Root.get());
    User->SetUserName(Name);
    User->SetParent(Users);
    return User;
  }
  // Same order as AddUser: the name is set first so that inserting into User checks it against
  // that user's aliases.
  TAlias* AddAlias(TUser* User, const std::string& Name) {
    auto* Alias = new TAlias(Root.get());
    Alias->SetDatabaseName(Name);
    Alias->SetParent(User);
    return Alias;
  }

  // Returns the message of a thrown vcl::Exception, or "no error" so that an expected message
  // fails readably when nothing throws; other exception types propagate.
  template <class F>
  static std::string ErrorOf(F&& Action) {
    try {
      Action();
    } catch (const vcl::Exception& E) {
      return E.Message();
    }
    return "no error";
  }

  // The hash cost in effect before SetUp, restored in TearDown.
  TPasswordHashCost Saved{};
  std::unique_ptr<TSettings> Root;
  TUserSettings* Users = nullptr;
};

TEST_F(SettingsTest, NewNodesStartWithTheirDefaultsAndThePlaceholderName) {
  TUser User(nullptr);
  EXPECT_EQ(User.UserName(), "Unknown");
  EXPECT_EQ(User.Password(), "");
  EXPECT_EQ(User.MaxConnections(), -1);
  EXPECT_EQ(User.MemorySize(), 0);
  EXPECT_EQ(User.Priority(), TThreadPriority::tpNormal);
  EXPECT_EQ(User.TimeoutSession(), 0);

  TAlias Alias(nullptr);
  EXPECT_EQ(Alias.DatabaseName(), "Unknown");
  EXPECT_TRUE(Alias.SessionNameAuto());
  EXPECT_EQ(Alias.Options(), 31);
  EXPECT_FALSE(Alias.HandleShared());
  EXPECT_EQ(Alias.Params()->Count(), 0);
  // SubItems holds the session, alias and driver names in that order; setting the alias name
  // writes index 1, so the texts join as "Shared,ORDERS,SQLITE".
  ASSERT_EQ(Alias.SubItems()->Count(), 3);
  EXPECT_EQ(Alias.SessionName() + Alias.AliasName() + Alias.DriverName(), "");

  Alias.SetAliasName("ORDERS");
  EXPECT_EQ(Alias.SubItems()->Get(1), "ORDERS");
  Alias.SetDriverName("SQLITE");
  Alias.SetSessionName("Shared");
  EXPECT_EQ(Alias.SubItems()->CommaText(), "Shared,ORDERS,SQLITE");

  EXPECT_EQ(GetUserSettings(*Root)->TimeoutLogin(), 0);
  EXPECT_EQ(Root->Count(), 1);
  EXPECT_EQ(Users->UserCount(), 0);
}

TEST_F(SettingsTest, UserNamesAreUniqueIgnoringCase) {
  TUser* Clerk = AddUser("CLERK");
  TUser* Boss = AddUser("Boss");
  EXPECT_EQ(Users->FindUser("clerk"), Clerk);
  EXPECT_EQ(Users->FindUser("nobody"), nullptr);

  // The lookup matches the node itself, so a case-only rename is allowed.
  Clerk->SetUserName("Clerk");  // only the case changes: the match is the node itself
  EXPECT_EQ(Clerk->UserName(), "Clerk");

  // A rejected rename leaves the old name in place.
  EXPECT_EQ(ErrorOf([&] { Boss->SetUserName("CLERK"); }), "Duplicate user name 'CLERK'");
  EXPECT_EQ(Boss->UserName(), "Boss");

  // A user outside a branch takes any name.
  TUser Loose(nullptr);
  Loose.SetUserName("clerk");
  EXPECT_EQ(Loose.UserName(), "clerk");
}

// Names are found by their folded text: the lookup follows every rename,
// departure and move, and texts that are not UTF-8 compare by their bytes.
TEST_F(SettingsTest, TheNameCheckFollowsRenamesDeparturesAndMoves) {
  TUser* Clerk = AddUser("CLERK");
  TUser* Anger = AddUser("ÄRGER");
  const std::string Broken = "X\xC3(";  // a lead byte without its continuation
  TUser* Odd = AddUser(Broken);

  Clerk->SetUserName("Manager");
  EXPECT_EQ(Users->FindUser("clerk"), nullptr);
  EXPECT_EQ(Users->FindUser("MANAGER"), Clerk);
  EXPECT_NO_THROW(AddUser("clerk"));  // the old name is free again
  EXPECT_EQ(Users->FindUser("ärger"), Anger);
  // "x" folds to "X", while the broken bytes must match exactly; "X\xC3)" differs in its last byte
  // and is not found.
  EXPECT_EQ(Users->FindUser("x\xC3("), Odd);
  EXPECT_EQ(Users->FindUser("X\xC3)"), nullptr);
  EXPECT_EQ(ErrorOf([&] { AddUser("x\xC3("); }), "Duplicate user name 'x\xC3('");

  // Deleting the node removes it from the branch, which frees its folded name.
  delete Anger;
  EXPECT_EQ(Users->FindUser("ÄRGER"), nullptr);
  EXPECT_NO_THROW(AddUser("ärger"));

  std::unique_ptr<TSettings> Other(CreateEmptySettings(nullptr));
  TUserSettings* OtherUsers = GetUserSettings(*Other);
  // Moving the user to another tree moves its name with it; renames then count only in the new
  // branch.
  Clerk->SetParent(OtherUsers);
  EXPECT_EQ(Users->FindUser("manager"), nullptr);
  EXPECT_EQ(OtherUsers->FindUser("manager"), Clerk);
  Clerk->SetUserName("Boss");
  EXPECT_EQ(OtherUsers->FindUser("boss"), Clerk);
  EXPECT_EQ(Users->FindUser("boss"), nullptr);
  Clerk->SetParent(Users);
  EXPECT_EQ(Users->FindUser("BOSS"), Clerk);
  EXPECT_EQ(OtherUsers->FindUser("boss"), nullptr);

  // Texts written directly bypass the check; the earlier of two matches is found.
  TUser* Second = AddUser("Second");
  // Now two users fold to "boss"; FindUser returns whichever comes first, so moving Clerk to the
  // last index makes Second the match.
  Second->SetText("boss");
  EXPECT_EQ(Users->FindUser("Boss"), Clerk);
  Clerk->SetIndex(Users->UserCount() - 1);
  EXPECT_EQ(Users->FindUser("Boss"), Second);
}

TEST_F(SettingsTest, InsertingASecondPlaceholderUserFailsAndLeavesItOutside) {
  // The placeholder is a real name for the check: a new user still carrying the default "Unknown"
  // collides on insert.
  AddUser("Unknown");
  auto* Second = new TUser(Root.get());
  EXPECT_EQ(ErrorOf([&] { Second->SetParent(Users); }), "Duplicate user name 'Unknown'");
  EXPECT_EQ(Second->Parent(), nullptr);
  EXPECT_EQ(Users->UserCount(), 1);
}

TEST_F(SettingsTest, DatabaseNamesAreUniquePerUserOnly) {
  TUser* Clerk = AddUser("CLERK");
  TUser* Boss = AddUser("BOSS");
  AddAlias(Clerk, "SALES");
  TAlias* Other = AddAlias(Boss, "SALES");
  EXPECT_EQ(Other->User(), Boss);
  // The lookup ignores case and finds the first alias.
  EXPECT_EQ(Clerk->FindAlias("sales"), Clerk->Aliases(0));

  TAlias* Orders = AddAlias(Clerk, "ORDERS");
  EXPECT_EQ(ErrorOf([&] { Orders->SetDatabaseName("sales"); }),
            "Duplicate database name 'sales' for user 'CLERK'");
  EXPECT_EQ(Orders->DatabaseName(), "ORDERS");

  auto* Third = new TAlias(Root.get());
  Third->SetText("Sales");  // writing Text directly bypasses the check...
  EXPECT_EQ(ErrorOf([&] { Third->SetParent(Clerk); }),  // ...but inserting does not
            "Duplicate database name 'Sales' for user 'CLERK'");
  EXPECT_EQ(Third->Parent(), nullptr);
}

// Every rejected SetParent leaves the counts unchanged.
TEST_F(SettingsTest, EachLevelOfTheTreeHoldsOnlyItsOwnKind) {
  TUser* Clerk = AddUser("CLERK");
  auto* Alias = new TAlias(Root.get());
  auto* User = new TUser(Root.get());
  auto* Branch = new TUserSettings(Root.get());
  EXPECT_EQ(ErrorOf([&] { Alias->SetParent(Users); }), "A TAlias cannot be placed in a TUserSettings");
  EXPECT_EQ(ErrorOf([&] { User->SetParent(Clerk); }), "A TUser cannot be placed in a TUser");
  EXPECT_EQ(ErrorOf([&] { User->SetParent(Root.get()); }), "A TUser cannot be placed in a TSettings");
  EXPECT_EQ(ErrorOf([&] { Branch->SetParent(Clerk); }), "A TUserSettings cannot be placed in a TUser");
  EXPECT_EQ(ErrorOf([&] { Branch->SetParent(Alias); }), "A TUserSettings cannot be placed in a TAlias");
  EXPECT_EQ(Clerk->AliasCount(), 0);
  EXPECT_EQ(Root->Count(), 1);
}

TEST_F(SettingsTest, GetUserSettingsOfAnEmptyRootFails) {
  TSettings Bare(nullptr);
  // The bare root has no child at index 0.
  EXPECT_EQ(ErrorOf([&] { GetUserSettings(Bare); }), "List index out of bounds (0)");
}

TEST_F(SettingsTest, PasswordsAreKeptAsHashesAndComparedExactly) {
  TUser* Clerk = AddUser("CLERK");
  // With no password stored, only the empty input is accepted.
  EXPECT_TRUE(Clerk->CheckPassword(""));  // no password yet
  EXPECT_FALSE(Clerk->CheckPassword("x"));

  Clerk->SetPassword("Secret");
  EXPECT_TRUE(IsPasswordHash(Clerk->Password()));
  EXPECT_EQ(Clerk->Password().find("Secret"), std::string::npos);
  EXPECT_TRUE(Clerk->CheckPassword("Secret"));
  EXPECT_FALSE(Clerk->CheckPassword("secret"));
  EXPECT_FALSE(Clerk->CheckPassword("Secret "));
  EXPECT_FALSE(Clerk->CheckPassword(""));
  // HashStoredPassword returns false when there is nothing plain to convert.
  EXPECT_FALSE(Clerk->HashStoredPassword());  // already a hash

  const std::string First = Clerk->Password();
  Clerk->SetPassword("Secret");
  EXPECT_NE(Clerk->Password(), First);  // a new salt each time

  // Setting an empty password stores an empty text rather than a hash of the empty string.
  Clerk->SetPassword("");
  EXPECT_EQ(Clerk->Password(), "");
}

TEST_F(SettingsTest, APlainStoredPasswordIsAcceptedUntilItIsHashed) {
  TUser* Clerk = AddUser("CLERK");
  // SetStoredPassword writes the text as it is, without hashing, and CheckPassword compares it
  // exactly.
  Clerk->SetStoredPassword("Plain");
  EXPECT_FALSE(IsPasswordHash(Clerk->Password()));
  EXPECT_TRUE(Clerk->CheckPassword("Plain"));
  EXPECT_FALSE(Clerk->CheckPassword("plain"));

  // Returns true when it replaced the plain text with a hash.
  EXPECT_TRUE(Clerk->HashStoredPassword());
  EXPECT_TRUE(IsPasswordHash(Clerk->Password()));
  EXPECT_TRUE(Clerk->CheckPassword("Plain"));
  EXPECT_FALSE(Clerk->CheckPassword("plain"));

  // A damaged hash lets nobody in.
  Clerk->SetStoredPassword("$argon2id$v=19$m=8,t=1,p=1$broken");
  // The stored text is not accepted as a plain password either.
  EXPECT_FALSE(Clerk->CheckPassword(""));
  EXPECT_FALSE(Clerk->CheckPassword("$argon2id$v=19$m=8,t=1,p=1$broken"));
}

// ---------------------------------------------------------------------------
// Reading and copying trees

// A stream of TSettings > TUserSettings > the given users, each with the
// given aliases (written by hand, so that it may hold duplicates).
std::string StreamOfUsers(const std::vector<std::pair<std::string, std::vector<std::string>>>& Spec) {
  // A single length byte prefixes each string, so names are limited to 255 bytes.
  auto Short = [](const std::string& S) { return std::string(1, static_cast<char>(S.size())) + S; };
  // A property is its name, a type byte, then the value.
  auto Text = [&](const std::string& S) { return Short("Text") + '\x06' + Short(S); };
  // After the "TPF0" signature, each object is its class name, an empty object name (a zero length
  // byte), its properties closed by a zero byte, then its children closed by a zero byte.
  std::string Out = "TPF0" + Short("TSettings") + '\0' + '\0' + Short("TUserSettings") + '\0' + '\0';
  for (const auto& [User, Aliases] : Spec) {
    // The user's object name is empty and its Text property is written; the zero ends its
    // properties, and its aliases follow as children.
    Out += Short("TUser") + '\0' + Text(User) + '\0';
    // An alias has no children, hence the two zeros after its property.
    for (const std::string& Alias : Aliases) Out += Short("TAlias") + '\0' + Text(Alias) + '\0' + '\0';
    Out += '\0';
  }
  // The two zeros close the branch's children and then the root's children.
  return Out + '\0' + '\0';
}

std::unique_ptr<TSettings> Read(const std::string& Bytes) {
  // The root starts empty; the stream supplies the branch and everything below it.
  auto Root = std::make_unique<TSettings>(nullptr);
  TMemoryStream Stream(Bytes);
  ReadStream(Stream, *Root);
  return Root;
}

// While reading, a node exists with the default name before its Text arrives. In the first case,
// the second user is "Unknown" for a moment beside the stored "Unknown", and that must not fail.
// So duplicates are judged only once the names are read.
TEST_F(SettingsTest, StoredNamesAreCheckedOnceTheyAreRead) {
  struct Case {
    const char* Trace;
    std::vector<std::pair<std::string, std::vector<std::string>>> Spec;
    std::string Error;  // empty: the stream loads
  } Cases[] = {
      {"a user named Unknown before another", {{"Unknown", {}}, {"CLERK", {}}}, ""},
      {"an alias named unknown before another", {{"CLERK", {"unknown", "SALES"}}}, ""},
      {"same alias name for two users", {{"CLERK", {"SALES"}}, {"BOSS", {"SALES"}}}, ""},
      {"users differing in case", {{"CLERK", {}}, {"clerk", {}}}, "Duplicate user name 'clerk'"},
      {"a duplicate after others", {{"A", {}}, {"B", {}}, {"a", {}}}, "Duplicate user name 'a'"},
      {"two placeholder users", {{"Unknown", {}}, {"UNKNOWN", {}}}, "Duplicate user name 'UNKNOWN'"},
      {"duplicate aliases", {{"CLERK", {"SALES", "Sales"}}},
       "Duplicate database name 'Sales' for user 'CLERK'"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Trace);
    const std::string Bytes = StreamOfUsers(C.Spec);
    if (C.Error.empty()) {
      std::unique_ptr<TSettings> Tree = Read(Bytes);
      TUserSettings* Branch = GetUserSettings(*Tree);
      ASSERT_EQ(Branch->UserCount(), static_cast<int32_t>(C.Spec.size()));
      for (size_t I = 0; I < C.Spec.size(); ++I) {
        EXPECT_EQ(Branch->Users(I)->UserName(), C.Spec[I].first);
        ASSERT_EQ(Branch->Users(I)->AliasCount(), static_cast<int32_t>(C.Spec[I].second.size()));
      }
      // A copy reads the same names the same way.
      std::unique_ptr<TSettings> Copy(CopyComponentAs(*Tree, nullptr));
      EXPECT_EQ(GetUserSettings(*Copy)->UserCount(), Branch->UserCount());
    } else {
      EXPECT_EQ(ErrorOf([&] { Read(Bytes); }), C.Error);
    }
  }
}

TEST_F(SettingsTest, AUserCopyIsIndependentOfTheConfiguration) {
  TUser* Clerk = AddUser("CLERK");
  Clerk->SetPassword("old");
  Clerk->SetMaxConnections(2);
  TAlias* Sales = AddAlias(Clerk, "SALES");
  Sales->SetAliasName("ORDERS");
  Sales->Params()->Add("PATH=/data/sales.db");

  // The copy carries the hash, the counts, the alias and its parameters, so later changes to the
  // source do not reach it.
  std::unique_ptr<TUser> Copy(CopyComponentAs(*Clerk, nullptr));
  Clerk->SetPassword("new");
  Sales->SetAliasName("OTHER");
  Sales->Params()->Clear();

  EXPECT_EQ(Copy->UserName(), "CLERK");
  EXPECT_TRUE(Copy->CheckPassword("old"));
  EXPECT_FALSE(Copy->CheckPassword("new"));
  EXPECT_EQ(Copy->MaxConnections(), 2);
  ASSERT_EQ(Copy->AliasCount(), 1);
  EXPECT_EQ(Copy->Aliases(0)->AliasName(), "ORDERS");
  EXPECT_EQ(Copy->Aliases(0)->Params()->Text(), "PATH=/data/sales.db\n");
}

TEST_F(SettingsTest, AnEmptyNameComesBackAsThePlaceholder) {
  TUser* Clerk = AddUser("CLERK");
  // An empty name is stored, but it is read back as the default "Unknown".
  AddAlias(Clerk, "SALES")->SetDatabaseName("");
  Clerk->SetUserName("");
  std::unique_ptr<TSettings> Copy(CopyComponentAs(*Root, nullptr));
  TUser* User = GetUserSettings(*Copy)->Users(0);
  EXPECT_EQ(User->UserName(), "Unknown");
  EXPECT_EQ(User->Aliases(0)->DatabaseName(), "Unknown");
}

// The hook is a plain function pointer with no context, so it counts into a global.
int HookCalls = 0;
void CountingHook() { ++HookCalls; }

TEST(ActivityChanged, CallsTheHookOnlyWhenOneIsInstalled) {
  HookCalls = 0;
  NotifyActivityChanged();
  ActivityChangedHook = &CountingHook;
  NotifyActivityChanged();
  NotifyActivityChanged();
  ActivityChangedHook = nullptr;
  NotifyActivityChanged();
  // Only the two calls made while the hook was installed count; with a null hook,
  // NotifyActivityChanged does nothing.
  EXPECT_EQ(HookCalls, 2);
}

}  // namespace
