/*
 * These tests cover the list helpers: a lazy list that exists only while it holds items and that
 * reads as absent when empty, small routines such as Max and IsMainThread, component iteration by
 * class, a nested wait-cursor stack that only the main thread can change, the TClassList registry
 * that maps classes to values, and the replacement of registered operations in a class's slot
 * table. The class hierarchy and its registered operations are defined once at namespace scope and
 * are shared by the registry, iteration and replacement tests. The cursor tests all share the
 * global screen cursor, and each one sets it before it starts.
 */
#include "support/qzListUtil.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/vcl/messages.h"

namespace {

using namespace support;

// ---------------------------------------------------------------------------
// Lazy lists

int A = 1, B = 2, C = 3;

// ListAdd returns the item it added, and the list handle converts to true only while the list
// exists.
TEST(LazyList, ExistsOnlyWhileItHoldsItems) {
  TLazyList L;
  EXPECT_EQ(ListCount(L), 0);
  EXPECT_EQ(ListAdd(L, &A), &A);
  ASSERT_TRUE(L);
  ListAdd(L, &B);
  // Inserting at index 0 puts C in front, giving C, A, B, so B sits at index 2.
  ListInsert(L, 0, &C);
  EXPECT_EQ(ListCount(L), 3);
  EXPECT_EQ(ListItem(L, 0), &C);
  EXPECT_EQ(ListIndexOf(L, &B), 2);
  EXPECT_EQ(ListDelete(L, 0), &C);
  EXPECT_EQ(ListRemove(L, &A), &A);
  EXPECT_TRUE(L);
  EXPECT_EQ(ListDelete(L, 0), &B);
  EXPECT_FALSE(L) << "deleting the only item leaves the reference at none";
  EXPECT_EQ(ListCount(L), 0);
}

// Every read on an absent list answers without creating one, while indexed access raises
// EListError.
TEST(LazyList, AbsentItemsAndMissingList) {
  TLazyList L;
  EXPECT_EQ(ListIndexOf(L, &A), -1);
  EXPECT_EQ(ListRemove(L, &A), nullptr);
  EXPECT_EQ(ListPop(L), nullptr);
  ListSort(L, [](void*, void*) { return 0; });
  EXPECT_FALSE(L);
  try {
    ListItem(L, 0);
    FAIL();
  } catch (const vcl::EListError& E) {
    // The error message includes the requested index.
    EXPECT_EQ(E.Message(), "List index out of bounds (0)");
  }
  EXPECT_THROW(ListDelete(L, 0), vcl::EListError);

  ListAdd(L, &A);
  EXPECT_EQ(ListRemove(L, &B), nullptr) << "removing an item that is not there changes nothing";
  EXPECT_EQ(ListCount(L), 1);
  try {
    ListItem(L, 5);
    FAIL();
  } catch (const vcl::EListError& E) {
    EXPECT_EQ(E.Message(), "List index out of bounds (5)");
  }
  EXPECT_THROW(ListItem(L, -1), vcl::EListError);
}

TEST(LazyList, PopReturnsInReverseOrderAndSortOrders) {
  TLazyList L;
  ListAdd(L, &B);
  ListAdd(L, &C);
  ListAdd(L, &A);
  // The comparator subtracts the pointed-to ints, giving a negative, zero or positive result, so
  // the sorted order is A, B, C (1, 2, 3).
  ListSort(L, [](void* X, void* Y) { return *static_cast<int*>(X) - *static_cast<int*>(Y); });
  EXPECT_EQ(ListItem(L, 0), &A);
  EXPECT_EQ(ListItem(L, 2), &C);
  // ListPop takes items from the end, and popping the last item leaves the list absent.
  EXPECT_EQ(ListPop(L), &C);
  EXPECT_EQ(ListPop(L), &B);
  EXPECT_EQ(ListPop(L), &A);
  EXPECT_FALSE(L);
}

// An object that records the order of destruction.
struct TRecorded : vcl::TObject {
  // Holds a reference to the log, so the log must outlive every recorded object.
  TRecorded(std::vector<int>& Log, int Id) : FLog(Log), FId(Id) {}
  ~TRecorded() override { FLog.push_back(FId); }
  std::vector<int>& FLog;
  int FId;
};

TEST(LazyList, DestroyObjectsDestroysTheLastFirstAndFreeKeepsItems) {
  std::vector<int> Log;
  TLazyList L;
  for (int I = 1; I <= 3; ++I) ListAdd(L, new TRecorded(Log, I));
  // ListClear destroys the objects from last to first, as the logged ids 3, 2, 1 show, and then
  // drops the list.
  ListClear(L);
  EXPECT_EQ(Log, (std::vector<int>{3, 2, 1}));
  EXPECT_FALSE(L);

  // Kept lives on the stack, so ListFree must release only the list and leave the item alone.
  TRecorded Kept(Log, 9);
  ListAdd(L, &Kept);
  ListFree(L);
  EXPECT_FALSE(L);
  EXPECT_EQ(Log.size(), 3u) << "ListFree destroys the list only";
}

// ---------------------------------------------------------------------------
// Small routines

TEST(SmallRoutines, MaxAndAppendDelimited) {
  EXPECT_EQ(Max(-3, 2), 2);
  EXPECT_EQ(Max(7, 7), 7);
  // The lowest 32-bit value checks that the comparison does not overflow.
  EXPECT_EQ(Max(INT32_MIN, -1), -1);
  std::string S;
  AppendDelimited(S, "a", ", ");
  EXPECT_EQ(S, "a") << "an empty text gets no delimiter";
  // The delimiter only goes between items, never before the first.
  AppendDelimited(S, "b", ", ");
  EXPECT_EQ(S, "a, b");
}

TEST(SmallRoutines, IsMainThreadOnlyInTheMainThread) {
  EXPECT_TRUE(IsMainThread());
  bool InWorker = true;
  // Joining before the check makes the worker's write visible to this thread.
  std::thread([&] { InWorker = IsMainThread(); }).join();
  EXPECT_FALSE(InWorker);
}

// ---------------------------------------------------------------------------
// Class hierarchy for the registry and operation tests.

void BaseStep() {}
// Each operation is a separate function, so its address shows which implementation a slot holds.
void DerivedStep() {}
void Replacement() {}

// The hierarchy runs TComponent, TBaseThing, TDerivedThing, TDeeperThing, with TOtherThing a
// sibling of TDerivedThing.
class TBaseThing : public vcl::TComponent {
  VCL_DECLARE_CLASS(TBaseThing)
 public:
  using TComponent::TComponent;
};
class TDerivedThing : public TBaseThing {
  VCL_DECLARE_CLASS(TDerivedThing)
 public:
  using TBaseThing::TBaseThing;
};
class TDeeperThing : public TDerivedThing {
  VCL_DECLARE_CLASS(TDeeperThing)
 public:
  using TDerivedThing::TDerivedThing;
};
class TOtherThing : public TBaseThing {
  VCL_DECLARE_CLASS(TOtherThing)
 public:
  using TBaseThing::TBaseThing;
};

// The base registers two operations that both point to BaseStep; the derived class rebinds Second
// to DerivedStep, and the deeper and other classes register none.
VCL_DEFINE_CLASS(TBaseThing, vcl::TComponent, [](vcl::TClassBuilder<TBaseThing>& B) {
  B.Operation("First", &BaseStep);
  B.Operation("Second", &BaseStep);
})
VCL_DEFINE_CLASS(TDerivedThing, TBaseThing, [](vcl::TClassBuilder<TDerivedThing>& B) {
  B.Operation("Second", &DerivedStep);
})
VCL_DEFINE_CLASS(TDeeperThing, TDerivedThing)
VCL_DEFINE_CLASS(TOtherThing, TBaseThing)

const vcl::TClass Base = &TBaseThing::StaticClass();
const vcl::TClass Derived = &TDerivedThing::StaticClass();
const vcl::TClass Deeper = &TDeeperThing::StaticClass();
const vcl::TClass Other = &TOtherThing::StaticClass();

TEST(SmallRoutines, InheritsFromClass) {
  EXPECT_TRUE(InheritsFromClass(Deeper, Base));
  // A class counts as inheriting from itself, but not from a sibling or a descendant.
  EXPECT_TRUE(InheritsFromClass(Base, Base));
  EXPECT_FALSE(InheritsFromClass(Base, Derived));
  EXPECT_FALSE(InheritsFromClass(Other, Derived));
}

TEST(SmallRoutines, ForEachComponentVisitsInOrderAndDescends) {
  vcl::TComponent Owner(nullptr);
  auto* First = new TDerivedThing(&Owner);
  // Plain is not a TBaseThing, so it is never reported, but its owned Inner is reached when the
  // search descends.
  auto* Plain = new vcl::TComponent(&Owner);
  auto* Inner = new TOtherThing(Plain);
  auto* Third = new TBaseThing(&Owner);
  auto* Nested = new TDeeperThing(First);

  std::vector<vcl::TComponent*> Seen;
  int Marker = 0;
  auto Collect = [&](vcl::TComponent* C, void* Data) {
    EXPECT_EQ(Data, &Marker);
    Seen.push_back(C);
  };
  // Without recursion only the owner's direct components that inherit from Base are visited, in
  // creation order.
  ForEachComponent(&Owner, Base, Collect, false, &Marker);
  EXPECT_EQ(Seen, (std::vector<vcl::TComponent*>{First, Third}));
  Seen.clear();
  // With recursion each component's owned components are visited right after it and before its
  // next sibling.
  ForEachComponent(&Owner, Base, Collect, true, &Marker);
  EXPECT_EQ(Seen, (std::vector<vcl::TComponent*>{First, Nested, Inner, Third}))
      << "recursion descends into owned components of any class";
}

// ---------------------------------------------------------------------------
// Wait cursor

TEST(WaitCursor, NestedPushesRestoreInReverseOrder) {
  // The cursor set before the first push is the one the last pop brings back.
  vcl::Screen().SetCursor(5);
  PushCursor(vcl::crHourGlass);
  PushCursor(vcl::crHourGlass);
  EXPECT_EQ(vcl::Screen().Cursor(), vcl::crHourGlass);
  PopCursor();
  EXPECT_EQ(vcl::Screen().Cursor(), vcl::crHourGlass);
  PopCursor();
  EXPECT_EQ(vcl::Screen().Cursor(), 5);

  // Each pop shows the cursor that was current before the matching push.
  PushCursor(vcl::crSQLWait);
  PushCursor(vcl::crDefault);
  PushCursor(vcl::crSQLWait);
  std::vector<int> Shown;
  for (int I = 0; I < 3; ++I) {
    PopCursor();
    Shown.push_back(vcl::Screen().Cursor());
  }
  EXPECT_EQ(Shown, (std::vector<int>{vcl::crDefault, vcl::crSQLWait, 5}));
}

TEST(WaitCursor, PopWithoutPushShowsTheDefaultCursor) {
  vcl::Screen().SetCursor(vcl::crHourGlass);
  // A pop with nothing pushed sets the default cursor.
  PopCursor();
  EXPECT_EQ(vcl::Screen().Cursor(), vcl::crDefault);
}

TEST(WaitCursor, WorkerThreadsChangeNothing) {
  vcl::Screen().SetCursor(3);
  // From a worker thread, pushes and pops are ignored, including the extra pop that would
  // otherwise reset the cursor to the default.
  std::thread([] {
    PushCursor(vcl::crHourGlass);
    PopCursor();
    PopCursor();
  }).join();
  EXPECT_EQ(vcl::Screen().Cursor(), 3);
  { TCursorGuard Guard(vcl::crSQLWait);
    EXPECT_EQ(vcl::Screen().Cursor(), vcl::crSQLWait);
  }
  EXPECT_EQ(vcl::Screen().Cursor(), 3);
}

// ---------------------------------------------------------------------------
// TClassList

TEST(ClassList, OrderedRegistrationFindsTheMostSpecificClass) {
  TClassList L;
  L.Register(Derived, 2, true, "derived");
  L.Register(Base, 1, true, "base");
  L.Register(Other, 4, true, "other");
  ASSERT_EQ(L.Count(), 3);
  // With ordering on, an ancestor is placed before its descendants whatever the order of
  // registration.
  EXPECT_EQ(L.Items(0)->Class(), Base) << "an ancestor goes to the front of its descendants";

  struct TCase {
    vcl::TClass Class;
    intptr_t Expected;
  } Cases[] = {{Base, 1}, {Derived, 2}, {Deeper, 2}, {Other, 4}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Class->Name);
    int I = L.IndexOf(Case.Class, true);
    ASSERT_GE(I, 0);
    EXPECT_EQ(L.Items(I)->Value(), Case.Expected);
  }
  // With the second argument false, only an entry for the class itself matches.
  EXPECT_EQ(L.IndexOf(Deeper, false), -1);
  // TComponent is an ancestor of every registered class, yet it has no entry of its own.
  EXPECT_EQ(L.IndexOf(&vcl::TComponent::StaticClass(), true), -1);
  EXPECT_EQ(L.Items(L.IndexOf(Other, false))->Name(), "other");
}

TEST(ClassList, FirstRegistrationStaysAndUnorderedAppends) {
  TClassList L;
  L.Register(Derived, 2, false, "");
  // A second registration of the same class keeps the first entry and its value.
  L.Register(Derived, 20, false, "");
  L.Register(Base, 1, false, "");
  ASSERT_EQ(L.Count(), 2);
  EXPECT_EQ(L.Items(0)->Value(), 2);
  // Both entries match Deeper, and in an unordered list the search returns the later one.
  EXPECT_EQ(L.IndexOf(Deeper, true), 1) << "unordered: the base entry nearest the end wins";
  L.Delete(1);
  L.Delete(0);
  EXPECT_EQ(L.Count(), 0);
  EXPECT_THROW(L.Items(0), vcl::EListError);
}

// ---------------------------------------------------------------------------
// Operation replacement

TEST(VirtualOperation, ReplaceAndRestoreForOneClassOnly) {
  // Slots follow the order of registration from 1, and the lookup returns the first slot holding
  // the pointer, so BaseStep, bound to both of Base's operations, reports slot 1.
  const int Slot = VirtualSlotOf(Derived, reinterpret_cast<vcl::TOperation>(&DerivedStep));
  EXPECT_EQ(Slot, 2);
  EXPECT_EQ(VirtualSlotOf(Base, reinterpret_cast<vcl::TOperation>(&BaseStep)), 1);

  TDerivedThing Instance(nullptr);
  // Returns the previous pointer so that the caller can restore it.
  vcl::TOperation Old =
      ReplaceVirtualOperation(Derived, Slot, reinterpret_cast<vcl::TOperation>(&Replacement));
  EXPECT_EQ(Old, reinterpret_cast<vcl::TOperation>(&DerivedStep));
  // An instance created before the replacement sees the new pointer, so instances read their
  // class's table at call time.
  EXPECT_EQ(Instance.Operation<void()>(Slot), &Replacement);
  // Replacing in Derived leaves Base's table untouched.
  EXPECT_EQ(VirtualOperationAt(Base, Slot), reinterpret_cast<vcl::TOperation>(&BaseStep));
  EXPECT_EQ(ReplaceVirtualOperation(Derived, Slot, Old),
            reinterpret_cast<vcl::TOperation>(&Replacement));
  EXPECT_EQ(VirtualOperationAt(Derived, Slot), reinterpret_cast<vcl::TOperation>(&DerivedStep));

  // A slot out of range returns null and changes nothing.
  EXPECT_EQ(ReplaceVirtualOperation(Derived, 99, reinterpret_cast<vcl::TOperation>(&Replacement)),
            nullptr);
  EXPECT_EQ(VirtualOperationAt(Derived, 99), nullptr);
}

}  // namespace
