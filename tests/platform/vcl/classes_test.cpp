/*
 * Exercises the run-time class metadata and the component model. TSample registers one property of
 * each kind, plus an operation slot, through the class builder. The tests then look up, read and
 * copy those properties through the metadata alone, create components by class name, and replace
 * an operation for a single class. They also check ownership, naming rules, destruction order and
 * notifications. TSample records every notification it receives in Notices, and several tests
 * compare that list with an expected sequence.
 */
#include "platform/vcl/classes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vcl {
namespace {

// Shared by the Color and Colors properties. Names map to ordinals by position, so clBlue is 2, as
// the IndexOf check expects.
const TEnumTypeInfo ColorType{"TColor", {"clRed", "clGreen", "clBlue"}};

// A component with one property of every kind, and a recorder of notices.
class TSample : public TComponent {
  VCL_DECLARE_CLASS(TSample)
 public:
  // The list starts with content, so Lines has something to overwrite when the copy test assigns
  // into it.
  explicit TSample(TComponent* Owner) : TComponent(Owner) { FLines.SetText("a\nb"); }
  int32_t Count() const { return FCount; }
  void SetCount(int32_t V) { FCount = V; }
  bool Active() const { return FActive; }
  void SetActive(bool V) { FActive = V; }
  int Color() const { return FColor; }
  void SetColor(int V) { FColor = V; }
  uint32_t Colors() const { return FColors; }
  void SetColors(uint32_t V) { FColors = V; }
  const std::string& Caption() const { return FCaption; }
  void SetCaption(const std::string& V) { FCaption = V; }
  // Lines is registered with only this getter. Callers change the embedded list in place and never
  // replace it, which is why the getter hands out a mutable pointer.
  TStrings* Lines() const { return const_cast<TStringList*>(&FLines); }
  TSample* Buddy() const { return FBuddy; }
  // Registering through FreeNotification makes V call Notification on this component when V is
  // destroyed. That is what clears FBuddy.
  void SetBuddy(TSample* V) {
    FBuddy = V;
    if (V) V->FreeNotification(this);
  }
  // Constant and without a setter. It is registered as read-only and as never stored.
  int32_t Secret() const { return 9; }

  std::vector<std::string> Notices;

 protected:
  void Notification(TComponent* C, TOperationKind Op) override {
    TComponent::Notification(C, Op);
    // An unnamed component yields only the sign. This gives the bare "+" that the owned-component
    // test expects.
    Notices.push_back((Op == TOperationKind::opInsert ? "+" : "-") + C->Name());
    // Clearing the pointer on removal keeps Buddy from dangling once the buddy is destroyed.
    if (Op == TOperationKind::opRemove && C == FBuddy) FBuddy = nullptr;
  }

 private:
  int32_t FCount = 0;
  bool FActive = true;
  int FColor = 0;
  uint32_t FColors = 0;
  std::string FCaption;
  TStringList FLines;
  TSample* FBuddy = nullptr;
};

// Adds no properties of its own. It shows that metadata is inherited and that ReplaceOperation
// affects only the exact class.
class TSampleChild : public TSample {
  VCL_DECLARE_CLASS(TSampleChild)
 public:
  using TSample::TSample;
};

using TStepFn = int(const TObject&);
// The two step functions return different values, so a test can tell which slot entry ran.
int BaseStep(const TObject&) { return 1; }
int ReplacedStep(const TObject&) { return 2; }

// Properties are listed in this order, after the inherited Name and Tag that come from TComponent.
VCL_DEFINE_CLASS(TSample, TComponent, [](TClassBuilder<TSample>& B) {
  B.Integer("Count", &TSample::Count, &TSample::SetCount).WithDefault(0);
  B.Boolean("Active", &TSample::Active, &TSample::SetActive).WithDefault(1);
  B.Enumeration("Color", ColorType, &TSample::Color, &TSample::SetColor).WithDefault(0);
  B.Set("Colors", ColorType, &TSample::Colors, &TSample::SetColors).WithDefault(0b101);
  B.String("Caption", &TSample::Caption, &TSample::SetCaption);
  B.Strings("Lines", &TSample::Lines);
  B.Reference("Buddy", &TSample::Buddy, &TSample::SetBuddy);
  // The null setter makes it read-only, and StoredWhen returning false makes it never stored. The
  // copy loop therefore skips it on both counts.
  B.Integer("Secret", &TSample::Secret, nullptr).StoredWhen([](const TObject&) { return false; });
  // The operation table holds untyped function pointers. Callers cast back to TStepFn when
  // invoking a slot.
  B.Operation("Step", reinterpret_cast<TOperation>(&BaseStep));
})
VCL_DEFINE_CLASS(TSampleChild, TSample)

TEST(ClassInfo, DescribesPropertiesInDeclaredOrderAfterTheAncestors) {
  const TClassInfo& C = TSampleChild::StaticClass();
  std::vector<std::string> Names;
  for (const TPropInfo* P : C.Properties()) Names.push_back(P->Name);
  EXPECT_EQ(Names, (std::vector<std::string>{"Name", "Tag", "Count", "Active", "Color", "Colors",
                                             "Caption", "Lines", "Buddy", "Secret"}));
  // Property lookup ignores case and returns nullptr for an unknown name rather than throwing.
  EXPECT_EQ(C.FindProperty("MAXCONNECTIONS"), nullptr);
  ASSERT_NE(C.FindProperty("cOuNt"), nullptr);
  EXPECT_EQ(C.FindProperty("cOuNt")->Name, "Count");
  // For an unnamed component, Name reports that it is not stored, so the copy loop leaves it out.
  EXPECT_FALSE(C.FindProperty("Name")->IsStored(TSample(nullptr)));
  EXPECT_FALSE(C.FindProperty("Secret")->IsWritable());
  // Lines counts as writable even without a setter, because its content can be assigned.
  EXPECT_TRUE(C.FindProperty("Lines")->IsWritable());
  // Boolean properties point at the single shared BooleanType enumeration rather than a type of
  // their own.
  EXPECT_EQ(C.FindProperty("Active")->EnumType, &TEnumTypeInfo::BooleanType());
  EXPECT_EQ(ColorType.IndexOf("CLBLUE"), 2);
  EXPECT_TRUE(C.InheritsFrom(&TComponent::StaticClass()));
  EXPECT_FALSE(TComponent::StaticClass().InheritsFrom(&C));
}

TEST(ClassInfo, PropertyAccessorsRoundTripEveryKind) {
  TSample A(nullptr), B(nullptr);
  A.SetCount(-129);
  A.SetActive(false);
  A.SetColor(2);
  A.SetColors(0b011);
  A.SetCaption("Sales");
  A.Lines()->SetText("x\ny\nz");
  A.SetTag(7);
  // Copy every stored, writable value through the metadata alone.
  for (const TPropInfo* P : A.ClassType()->Properties()) {
    // On A this skips Secret (not writable) and Name (not stored while A is unnamed).
    if (!P->IsWritable() || !P->IsStored(A)) continue;
    switch (P->Kind) {
      case TTypeKind::tkInteger:
      case TTypeKind::tkEnumeration:
      case TTypeKind::tkSet:
        P->SetOrd(B, P->GetOrd(A));
        break;
      case TTypeKind::tkString:
        P->SetStr(B, P->GetStr(A));
        break;
      // An object property with a setter is reassigned (Buddy, null here). Lines has no setter, so
      // its content is copied into B's existing list with Assign, and B keeps its own list.
      case TTypeKind::tkClass:
        if (P->SetObj)
          P->SetObj(B, P->GetObj(A));
        else
          static_cast<TStrings*>(P->GetObj(B))->Assign(*static_cast<TStrings*>(P->GetObj(A)));
        break;
      // Operations carry no per-object value, so there is nothing to copy.
      case TTypeKind::tkMethod:
        break;
    }
  }
  EXPECT_EQ(B.Count(), -129);
  EXPECT_FALSE(B.Active());
  EXPECT_EQ(B.Color(), 2);
  EXPECT_EQ(B.Colors(), 0b011u);
  EXPECT_EQ(B.Caption(), "Sales");
  // Text ends every line with a line break, so the three lines read back with a trailing newline.
  EXPECT_EQ(B.Lines()->Text(), "x\ny\nz\n");
  EXPECT_EQ(B.Tag(), 7);
  // The list exposes itself under the extra property name "strings".
  EXPECT_EQ(A.Lines()->ExtraProperty("strings"), A.Lines());
}

TEST(ClassInfo, FactoryByNameCreatesOwnedComponents) {
  TComponent Owner(nullptr);
  // Class lookup by name ignores case.
  TClass C = FindClass("tsamplechild");
  ASSERT_EQ(C, &TSampleChild::StaticClass());
  TComponent* Made = C->Create(&Owner);
  EXPECT_EQ(Made->ClassName(), "TSampleChild");
  EXPECT_EQ(Made->Owner(), &Owner);
  EXPECT_TRUE(Made->Is<TSample>());
  // An abstract class has no factory function, so Create is empty.
  EXPECT_FALSE(TStrings::StaticClass().Create);  // abstract
}

TEST(ClassInfo, ReplacingAnOperationAffectsOnlyThatExactClass) {
  const TClassInfo& Base = TSample::StaticClass();
  const TClassInfo& Child = TSampleChild::StaticClass();
  // The slot number is inherited: Child reports the same slot as Base.
  int Slot = Base.SlotOf("Step");
  ASSERT_GT(Slot, 0);
  EXPECT_EQ(Child.SlotOf("Step"), Slot);
  TSample A(nullptr);
  TSampleChild B(nullptr);
  // Only Base's table changes, so the child B still runs BaseStep. The previous entry is returned,
  // which lets the test restore it.
  TOperation Previous = Base.ReplaceOperation(Slot, reinterpret_cast<TOperation>(&ReplacedStep));
  EXPECT_EQ(A.Operation<TStepFn>(Slot)(A), 2);
  EXPECT_EQ(B.Operation<TStepFn>(Slot)(B), 1);
  EXPECT_EQ(Base.ReplaceOperation(Slot, Previous), reinterpret_cast<TOperation>(&ReplacedStep));
  EXPECT_EQ(A.Operation<TStepFn>(Slot)(A), 1);
  // An index past the table yields nullptr rather than throwing.
  EXPECT_EQ(Base.OperationAt(Base.SlotCount() + 1), nullptr);
}

// ---------------------------------------------------------------------------

struct TDestroyLog : TComponent {
  TDestroyLog(TComponent* Owner, std::string N, std::vector<std::string>& L)
      : TComponent(Owner), Log(L) {
    SetName(N);
  }
  // Logging the name in the destructor makes the order of destruction visible.
  ~TDestroyLog() override { Log.push_back(Name()); }
  std::vector<std::string>& Log;
};

TEST(Component, OwnerDestroysOwnedComponentsLastFirst) {
  std::vector<std::string> Log;
  {
    auto* Owner = new TDestroyLog(nullptr, "Owner", Log);
    new TDestroyLog(Owner, "A", Log);
    auto* B = new TDestroyLog(Owner, "B", Log);
    new TDestroyLog(B, "B1", Log);
    new TDestroyLog(Owner, "C", Log);
    EXPECT_EQ(Owner->ComponentCount(), 3);
    // ComponentIndex is the zero-based position in the owner's list, so B, inserted second, is at
    // 1.
    EXPECT_EQ(B->ComponentIndex(), 1);
    // The lookup by name ignores case.
    EXPECT_EQ(Owner->FindComponent("b"), B);
    delete Owner;
  }
  // The derived destructor logs "Owner" before the base destructor frees the owned components.
  // Those go last-inserted first: C, then B (which logs itself before its base frees B1), then A.
  EXPECT_EQ(Log, (std::vector<std::string>{"Owner", "C", "B", "B1", "A"}));
}

TEST(Component, DestroyingAComponentLeavesItsOwner) {
  TComponent Owner(nullptr);
  auto* A = new TComponent(&Owner);
  new TComponent(&Owner);
  // Deleting an owned component takes it out of the owner's list, so the owner will not delete it
  // a second time.
  delete A;
  EXPECT_EQ(Owner.ComponentCount(), 1);
}

TEST(Component, NamesFollowTheIdentifierRuleAndAreUniquePerOwner) {
  TComponent Owner(nullptr);
  TComponent A(&Owner), B(&Owner);
  A.SetName("edLogin");
  struct Case {
    std::string Name, Error;
  } Cases[] = {
      {"1abc", "''1abc'' is not a valid component name"},
      {"ed Login", "''ed Login'' is not a valid component name"},
      {"EDLOGIN", "A component named EDLOGIN already exists"},
  };
  // Each rejected name throws EComponentError with the quoted name in its message and leaves B's
  // name empty.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    try {
      B.SetName(C.Name);
      ADD_FAILURE() << "accepted";
    } catch (const EComponentError& E) {
      EXPECT_EQ(std::string(E.what()), C.Error);
    }
    EXPECT_EQ(B.Name(), "");
  }
  // The uniqueness check skips the component itself.
  A.SetName("EDLOGIN");  // a component may change the case of its own name
  B.SetName("");
  // Empty names are exempt from the uniqueness check.
  TComponent C(&Owner);  // several empty names are fine
  EXPECT_EQ(C.Name(), "");
  // A component that carries a taken name cannot join the owner.
  TComponent Orphan(nullptr);
  Orphan.SetName("edlogin");
  // Insertion applies the same case-insensitive uniqueness rule as SetName.
  EXPECT_THROW(Owner.InsertComponent(&Orphan), EComponentError);
}
TEST(Component, DestructionNoticesReachEveryInterestedComponentOnce) {
  TSample Watcher(nullptr);
  auto* Watched = new TSample(nullptr);
  Watched->SetName("Watched");
  Watcher.SetBuddy(Watched);
  // Drops the notices collected during setup, so only the destruction notice remains to be
  // checked.
  Watcher.Notices.clear();
  delete Watched;
  EXPECT_EQ(Watcher.Buddy(), nullptr);
  EXPECT_EQ(Watcher.Notices, std::vector<std::string>{"-Watched"});

  // The watcher goes first: the watched component no longer refers to it.
  auto* Second = new TSample(nullptr);
  {
    TSample ShortLived(nullptr);
    // Second now holds a free-notification link back to ShortLived, and ShortLived's destruction
    // must withdraw that link.
    ShortLived.SetBuddy(Second);
  }
  delete Second;  // must not notify the destroyed watcher
}

TEST(Component, OwnedComponentsHearOfInsertionsAndRemovals) {
  TComponent Owner(nullptr);
  auto* Listener = new TSample(&Owner);
  auto* Other = new TComponent(&Owner);
  Other->SetName("Other");
  // Removing Other from the owner notifies the owned Listener without destroying Other. That
  // leaves Other unowned, so the test deletes it itself.
  Owner.RemoveComponent(Other);
  // The listener's own insertion happens while it is being constructed, so
  // only the notices about Other reach its override.
  EXPECT_EQ(Listener->Notices, (std::vector<std::string>{"+", "-Other"}));
  delete Other;
}

TEST(Component, LoadingStateEndsWithTheLoadedStep) {
  TComponent C(nullptr);
  // Loading state lasts until Loaded runs.
  C.SetLoading();
  EXPECT_TRUE(C.IsLoading());
  C.Loaded();
  EXPECT_FALSE(C.IsLoading());
}

TEST(List, IndexErrorsNameTheIndex) {
  TList L;
  L.Add(nullptr);
  try {
    // The error message includes the requested index.
    L.Get(3);
    ADD_FAILURE();
  } catch (const EListError& E) {
    EXPECT_STREQ(E.what(), "List index out of bounds (3)");
  }
  EXPECT_THROW(L.Insert(-1, nullptr), EListError);
  int X = 0;
  L.Add(&X);
  // Remove returns the index the item had: 1 here, because the null pointer occupies 0. When the
  // item is absent it returns -1.
  EXPECT_EQ(L.Remove(&X), 1);
  EXPECT_EQ(L.Remove(&X), -1);
}

}  // namespace
}  // namespace vcl
