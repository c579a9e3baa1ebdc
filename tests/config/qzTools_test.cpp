/*
 * Checks how TItemList keeps its children. An item joins or leaves a list through SetParent, which
 * appends it, keeps its index and reports the change to the list's observer with code -1.
 * Re-insertion, removal of a non-child and moves that change nothing stay silent. The fixture's
 * parent list records each report in Changes, and a separate component owns the children, so tests
 * can check both the parent link and the owner link.
 */
#include "config/qzTools.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using config::TItem;
using config::TItemList;

// An item list that matches by a text of its own and records its destruction.
class TTextList : public TItemList {
 public:
  // Log is optional; when given, the destructor appends Text to it, so a test can read the order
  // in which items were destroyed.
  TTextList(vcl::TComponent* Owner, std::string Text, std::vector<std::string>* Log = nullptr)
      : TItemList(Owner), FText(std::move(Text)), FLog(Log) {}
  // The body runs before the TItemList destructor, so a list's own text is logged ahead of its
  // children's. Deleting a branch with children one, two, three logs branch, three, two, one.
  ~TTextList() override {
    if (FLog) FLog->push_back(FText);
  }
  std::string ItemText() const override { return FText; }

 private:
  std::string FText;
  std::vector<std::string>* FLog;
};

// Refuses every item, as a validating InsertItem override does.
class TRefusingList : public TItemList {
 public:
  using TItemList::TItemList;
  // Throws before storing anything, so SetParent has to leave the item without a parent when the
  // insert fails.
  void InsertItem(TItem*) override { throw std::runtime_error("refused"); }
};

// One observer report; the defaulted equality lets EXPECT_EQ compare whole vectors of reports.
struct TChange {
  TItem* Item;
  int Code;
  bool operator==(const TChange&) const = default;
};

class ItemListTest : public ::testing::Test {
 protected:
  ItemListTest() {
    Parent.SetItemObserver([this](TItem* Item, int Code) { Changes.push_back({Item, Code}); });
  }
  // The child is owned by Owner and listed in Parent, so each call adds one {child, -1} report to
  // Changes.
  TTextList* AddChild(const std::string& Text) {
    auto* Child = new TTextList(&Owner, Text);
    Child->SetParent(&Parent);
    return Child;
  }
  // A snapshot of the children in index order, read through Count and Items.
  std::vector<TItem*> Children() const {
    std::vector<TItem*> R;
    for (int I = 0; I < Parent.Count(); ++I) R.push_back(Parent.Items(I));
    return R;
  }

  std::vector<TChange> Changes;  // outlives Parent, which reports while it is destroyed
  vcl::TComponent Owner{nullptr};
  TItemList Parent{nullptr};
};

TEST_F(ItemListTest, InsertAppendsOnceAndRemoveDetaches) {
  TTextList* A = AddChild("a");
  TTextList* B = AddChild("b");
  EXPECT_EQ(Children(), (std::vector<TItem*>{A, B}));
  EXPECT_EQ(A->Parent(), &Parent);
  EXPECT_EQ(B->Index(), 1);
  EXPECT_EQ(Changes, (std::vector<TChange>{{A, -1}, {B, -1}}));

  Changes.clear();
  // Inserting a child that is already listed, by either route, neither duplicates it nor reports.
  Parent.InsertItem(A);
  A->SetParent(&Parent);
  EXPECT_TRUE(Changes.empty()) << "inserting a child again changes nothing";
  EXPECT_EQ(Parent.Count(), 2);

  A->SetParent(nullptr);
  EXPECT_EQ(A->Parent(), nullptr);
  EXPECT_EQ(A->Index(), -1);
  EXPECT_EQ(Children(), (std::vector<TItem*>{B}));
  EXPECT_EQ(Changes, (std::vector<TChange>{{A, -1}}));
  Changes.clear();
  // Removing an item that is no longer a child is silent.
  Parent.RemoveItem(A);
  EXPECT_TRUE(Changes.empty());
}

TEST_F(ItemListTest, IndexIsClampedToTheList) {
  // From 0 to 99 clamps to the last index 2, and from 2 to -5 clamps to 0; the last two cases are
  // a no-op and a plain move.
  struct TCase {
    int From;
    int Value;
    int Expected;
  } Cases[] = {{0, 99, 2}, {2, -5, 0}, {1, 1, 1}, {0, 1, 1}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(::testing::Message() << Case.From << " -> " << Case.Value);
    Parent.Clear();
    std::vector<TItem*> Items = {AddChild("x"), AddChild("y"), AddChild("z")};
    Changes.clear();
    TItem* Moved = Items[Case.From];
    Moved->SetIndex(Case.Value);
    EXPECT_EQ(Moved->Index(), Case.Expected);
    EXPECT_EQ(Parent.Count(), 3);
    if (Case.From == Case.Expected) {
      EXPECT_TRUE(Changes.empty()) << "no move, no change";
    } else {
      EXPECT_EQ(Changes, (std::vector<TChange>{{Moved, -1}}));
      // The expected order is rebuilt by the same move: from 0 to 2 turns x, y, z into y, z, x.
      Items.erase(Items.begin() + Case.From);
      Items.insert(Items.begin() + Case.Expected, Moved);
      EXPECT_EQ(Children(), Items);
    }
  }
}

TEST_F(ItemListTest, ItemWithoutParentHasNoIndex) {
  TTextList Alone(nullptr, "alone");
  EXPECT_EQ(Alone.Index(), -1);
  // Without a parent there is no list to move in, so the call is ignored.
  Alone.SetIndex(3);
  EXPECT_EQ(Alone.Index(), -1);
  EXPECT_EQ(Alone.Parent(), nullptr);
}

TEST_F(ItemListTest, FindItemIgnoresLetterCaseInTheUsersLocale) {
  EXPECT_EQ(Parent.FindItem("clerk"), nullptr);
  TTextList* Clerk = AddChild("CLERK");
  AddChild("clerk");
  TTextList* Anger = AddChild("ÄRGER");
  EXPECT_EQ(Parent.FindItem("clerk"), Clerk) << "the earlier of two matches";
  EXPECT_EQ(Parent.FindItem("ärger"), Anger);
  EXPECT_EQ(Parent.FindItem("clerks"), nullptr);
}

TEST_F(ItemListTest, ItemsOutOfRangeFailWithTheIndex) {
  // The cases are an empty list, one past the last of two children, and a negative index.
  struct TCase {
    int Children;
    int Index;
  } Cases[] = {{0, 0}, {2, 2}, {2, -1}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Index);
    Parent.Clear();
    for (int I = 0; I < Case.Children; ++I) AddChild("c");
    try {
      Parent.Items(Case.Index);
      ADD_FAILURE() << "no error";
    } catch (const vcl::EListError& E) {
      EXPECT_EQ(E.Message(), vcl::Format("List index out of bounds (%d)", Case.Index));
    }
  }
}

TEST_F(ItemListTest, RefusedInsertLeavesTheItemWithoutParent) {
  TTextList* A = AddChild("a");
  TRefusingList Refusing(nullptr);
  EXPECT_THROW(A->SetParent(&Refusing), std::runtime_error);
  EXPECT_EQ(A->Parent(), nullptr);
  EXPECT_EQ(Parent.Count(), 0) << "it has already left its former parent";
  EXPECT_EQ(Refusing.Count(), 0);
}

TEST_F(ItemListTest, StreamHooksAttachToItemListsOnly) {
  TTextList A(nullptr, "a");
  vcl::TComponent NotAList(nullptr);
  // A component that is not an item list is ignored as a stream parent.
  A.SetParentComponent(&NotAList);
  EXPECT_FALSE(A.HasParent());
  A.SetParentComponent(&Parent);
  EXPECT_TRUE(A.HasParent());
  EXPECT_EQ(A.GetParentComponent(), &Parent);

  TTextList* B = AddChild("b");
  Parent.SetChildOrder(B, 0);
  EXPECT_EQ(B->Index(), 0);
  Parent.SetChildOrder(&NotAList, 0);  // not a child: nothing
  EXPECT_EQ(B->Index(), 0);
  A.SetParent(nullptr);
}

TEST_F(ItemListTest, DestructionLeavesTheParentAndDestroysChildrenLastFirst) {
  std::vector<std::string> Log;
  auto* Branch = new TTextList(nullptr, "branch", &Log);
  Branch->SetParent(&Parent);
  for (const char* Text : {"one", "two", "three"})
    (new TTextList(&Owner, Text, &Log))->SetParent(Branch);
  Changes.clear();
  delete Branch;
  EXPECT_EQ(Log, (std::vector<std::string>{"branch", "three", "two", "one"}));
  EXPECT_EQ(Parent.Count(), 0);
  // Only the branch leaving Parent is reported, not its children leaving the branch.
  EXPECT_EQ(Changes.size(), 1u);
  EXPECT_EQ(Owner.ComponentCount(), 0) << "the children left their owner too";

  // Destroyed by its owner rather than by its parent.
  TTextList* Owned = AddChild("owned");
  EXPECT_EQ(Parent.Count(), 1);
  delete Owned;
  EXPECT_EQ(Parent.Count(), 0);
}

TEST_F(ItemListTest, SortOrdersTheChildren) {
  AddChild("b");
  AddChild("c");
  AddChild("a");
  // The comparator returns a compare-style sign, negative, zero or positive, not a bool.
  Parent.Sort([](TItem* A, TItem* B) { return A->ItemText().compare(B->ItemText()); });
  std::string Order;
  for (TItem* Item : Children()) Order += Item->ItemText();
  EXPECT_EQ(Order, "abc");
}

}  // namespace
