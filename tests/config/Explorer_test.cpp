/*
 * Tests how explorer nodes form a tree and how views rooted at a node are told of changes. A view
 * attached to a node gets ExplorerNotify calls carrying the changed node, a code and the node
 * kinds concerned. TRecordingView writes each call, tagged with its view's name, to one log shared
 * by all views, so a test can check the order of calls across several views. TCountingNode counts
 * its child-creation hooks and logs its text when destroyed. Nodes made through the fixture are
 * owned by its Owner component, while tests that need a node gone delete it themselves.
 */
#include "config/Explorer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace config;

// One logged ExplorerNotify call. The defaulted == lets whole logs be compared with EXPECT_EQ.
struct TNotice {
  std::string View;
  TExplorerNodes* Node;
  int Code;
  TExplorerNodeKinds Kinds;
  bool operator==(const TNotice&) const = default;
};

// Lets gtest print a notice when a log comparison fails. The node is shown as its address.
std::ostream& operator<<(std::ostream& Out, const TNotice& N) {
  return Out << "{" << N.View << ", " << static_cast<const void*>(N.Node) << ", " << N.Code
             << ", " << int(N.Kinds) << "}";
}

// A view that writes every notification to a shared log.
class TRecordingView : public TCustomExplorerSource {
 public:
  TRecordingView(std::string Name, std::vector<TNotice>& Log)
      : TCustomExplorerSource(nullptr), FName(std::move(Name)), FLog(Log) {}

 protected:
  // Adds the view's name so that calls from several views can be told apart in the one log.
  void ExplorerNotify(TExplorerNodes* Node, int Code, TExplorerNodeKinds Kinds) override {
    FLog.push_back({FName, Node, Code, Kinds});
  }

 private:
  std::string FName;
  // A reference, so the vector it refers to must outlive the view.
  std::vector<TNotice>& FLog;
};

// A node that counts its hooks and records its destruction.
class TCountingNode : public TExplorerInterfaceNode {
 public:
  TCountingNode(vcl::TComponent* Owner, std::vector<std::string>* Log = nullptr)
      : TExplorerInterfaceNode(Owner), FLog(Log) {}
  // Reads Text() while the derived part still exists, so the log records the order in which nodes
  // were destroyed.
  ~TCountingNode() override {
    if (FLog) FLog->push_back(Text());
  }
  int ChildrenCreated = 0;
  int ChildrenChangedCalls = 0;

 protected:
  void CreateChildren() override { ++ChildrenCreated; }
  void ChildrenChanged() override { ++ChildrenChangedCalls; }

 private:
  std::vector<std::string>* FLog;
};

class ExplorerTest : public ::testing::Test {
 protected:
  // The node is owned by the fixture's Owner and gets a parent only when one is given.
  TExplorerInterfaceNode* Node(TExplorerNodes* Parent, const std::string& Text) {
    auto* N = new TExplorerInterfaceNode(&Owner);
    N->SetText(Text);
    if (Parent) N->SetParent(Parent);
    return N;
  }
  // Clears the log after attaching, so the root notice that attaching sends is left out of later
  // expectations.
  void Attach(TRecordingView& View, TExplorerNodes* Root) {
    View.SetExplorerRoot(Root);
    Log.clear();
  }

  std::vector<TNotice> Log;  // outlives the nodes
  vcl::TComponent Owner{nullptr};
};

// A fresh node is enabled and visible, has every image index at -1, has Kind 0, and allows no
// action. A separator node reports Kind 2.
TEST_F(ExplorerTest, NewNodeState) {
  TExplorerInterfaceNode N(nullptr);
  EXPECT_EQ(N.State(), nsEnabled | nsVisible);
  EXPECT_EQ(N.ImageIndex(), -1);
  EXPECT_EQ(N.OverlayIndex(), -1);
  EXPECT_EQ(N.SelectedIndex(), -1);
  EXPECT_EQ(N.StateIndex(), -1);
  EXPECT_EQ(N.Text(), "");
  EXPECT_EQ(N.Tag(), 0);
  EXPECT_FALSE(N.HasSubItems());
  EXPECT_EQ(N.Kind(), 0);
  EXPECT_TRUE(N.IsStreamed());
  EXPECT_FALSE(N.CanCopy() || N.CanCut() || N.CanDelete() || N.CanDrag() || N.CanEdit() ||
               N.CanDrop({}) || N.CanPaste({}));
  TExplorerSeparatorNode S(nullptr);
  EXPECT_EQ(S.Kind(), 2);
}

TEST_F(ExplorerTest, AttachAndDetachSendTheRootNotice) {
  TExplorerNode Root(nullptr);
  TRecordingView View("v", Log);
  View.SetExplorerRoot(&Root);
  EXPECT_EQ(View.ExplorerRoot(), &Root);
  EXPECT_EQ(Root.ViewCount(), 1);
  // Attaching the same view again, by either call, neither adds a second entry nor logs another
  // notice. This is why the log holds just two entries.
  View.SetExplorerRoot(&Root);
  Root.AttachView(&View);
  EXPECT_EQ(Root.ViewCount(), 1);
  View.SetExplorerRoot(nullptr);
  EXPECT_EQ(View.ExplorerRoot(), nullptr);
  EXPECT_EQ(Log, (std::vector<TNotice>{{"v", &Root, -2, kAllNodeKinds},
                                       {"v", nullptr, -2, kAllNodeKinds}}));
}

// Updates nest: the inner EndUpdate sends nothing, and the text, image and sub-item changes are
// merged into one -3 notice when the outer EndUpdate runs.
TEST_F(ExplorerTest, ChangesInsideAnUpdateAreReportedOnceAtTheOutermostEnd) {
  TExplorerInterfaceNode* N = Node(nullptr, "n");
  TRecordingView View("v", Log);
  Attach(View, N);
  N->BeginUpdate();
  N->SetText("renamed");
  N->BeginUpdate();
  N->SetImageIndex(3);
  N->EndUpdate();
  N->SubItems()->Add("column");
  EXPECT_TRUE(Log.empty());
  N->EndUpdate();
  EXPECT_EQ(Log, (std::vector<TNotice>{{"v", N, -3, 1}}));

  Log.clear();
  // Both values equal the ones already set, so nothing is reported.
  N->SetText("renamed");
  N->SetImageIndex(3);
  EXPECT_TRUE(Log.empty()) << "setting a property to its value does nothing";
  N->SetOverlayIndex(1);
  N->SetStateIndex(2);
  N->SetSelectedIndex(4);
  EXPECT_EQ(Log.size(), 3u) << "changes outside an update are reported at once";
}

// The change goes first to both views rooted at the grandchild, in the order they attached, then
// to the child's view, then to the root's view. Every notice names the grandchild.
TEST_F(ExplorerTest, NotificationsGoFromTheNodeUpToTheRoot) {
  TExplorerInterfaceNode* Root = Node(nullptr, "root");
  TExplorerInterfaceNode* Child = Node(Root, "child");
  TExplorerInterfaceNode* Grandchild = Node(Child, "grandchild");
  TRecordingView RootView("root", Log), ChildView("child", Log), First("grand1", Log),
      Second("grand2", Log);
  RootView.SetExplorerRoot(Root);
  ChildView.SetExplorerRoot(Child);
  First.SetExplorerRoot(Grandchild);
  Second.SetExplorerRoot(Grandchild);
  Log.clear();

  Grandchild->SetText("changed");
  EXPECT_EQ(Log, (std::vector<TNotice>{{"grand1", Grandchild, -3, 1},
                                       {"grand2", Grandchild, -3, 1},
                                       {"child", Grandchild, -3, 1},
                                       {"root", Grandchild, -3, 1}}));
}

TEST_F(ExplorerTest, ChildListChangesReportTheKindsConcerned) {
  TExplorerInterfaceNode* Root = Node(nullptr, "root");
  TRecordingView View("v", Log);
  Attach(View, Root);

  // Each insertion is reported to the parent, with the inserted node's kind: 1 for the interface
  // node and 4 for the separator.
  TExplorerInterfaceNode* A = Node(Root, "a");
  auto* Separator = new TExplorerSeparatorNode(&Owner);
  Separator->SetParent(Root);
  EXPECT_EQ(Log, (std::vector<TNotice>{{"v", Root, -4, 1}, {"v", Root, -4, 4}}));

  Log.clear();
  // Inside a child update, the insertion and both moves are held back. EndChildUpdate sends one
  // notice with kinds 5, which is 1 and 4 combined.
  Root->BeginChildUpdate();
  TExplorerInterfaceNode* B = Node(Root, "b");
  Separator->SetIndex(0);
  A->SetIndex(2);
  EXPECT_TRUE(Log.empty());
  Root->EndChildUpdate();
  EXPECT_EQ(Log, (std::vector<TNotice>{{"v", Root, -4, 5}}));

  Log.clear();
  B->SetVisible(false);
  EXPECT_EQ(Log, (std::vector<TNotice>{{"v", Root, -4, 1}}))
      << "visibility is a change of the parent's list, not of the node";

  Log.clear();
  // Disabling a node changes its state but sends no notice.
  B->SetEnabled(false);
  EXPECT_TRUE(Log.empty());
  EXPECT_FALSE(B->Enabled());

  Log.clear();
  // The separator's destructor still reports its kind 4 to the parent.
  delete Separator;
  EXPECT_EQ(Log, (std::vector<TNotice>{{"v", Root, -4, 4}}))
      << "a destroyed separator still reports its own kind";
}

TEST_F(ExplorerTest, SortReportsOnlyWhenTheOrderChanges) {
  TExplorerInterfaceNode* Root = Node(nullptr, "root");
  for (const char* T : {"a", "b", "c"}) Node(Root, T);
  TRecordingView View("v", Log);
  Attach(View, Root);
  // Returns the sign of the text comparison. Negating it reverses the order, so a, b, c becomes c,
  // b, a.
  auto ByText = [](TItem* A, TItem* B) { return A->ItemText().compare(B->ItemText()); };
  // The children are already in ascending order, so this sort sends nothing.
  Root->Sort(ByText);
  EXPECT_TRUE(Log.empty());
  Root->Sort([&](TItem* A, TItem* B) { return -ByText(A, B); });
  EXPECT_EQ(Log, (std::vector<TNotice>{{"v", Root, -4, 1}}));
  EXPECT_EQ(Root->Items(0)->ItemText(), "c");
}

TEST_F(ExplorerTest, CheckingARadioItemUnchecksItsRadioSiblingsOnly) {
  TExplorerInterfaceNode* Root = Node(nullptr, "root");
  TExplorerInterfaceNode* R1 = Node(Root, "r1");
  TExplorerInterfaceNode* R2 = Node(Root, "r2");
  TExplorerInterfaceNode* Plain = Node(Root, "plain");
  R1->SetRadioItem(true);
  R2->SetRadioItem(true);
  std::vector<std::string> Checks;
  for (TExplorerInterfaceNode* N : {R1, R2, Plain})
    N->OnCheck = [&](TExplorerInterfaceNode* Sender) {
      Checks.push_back(Sender->Text() + (Sender->Checked() ? "+" : "-"));
    };
  // Only radio items uncheck one another. Plain is not a radio item, so it stays checked when R1
  // and R2 are checked.
  Plain->SetChecked(true);
  R1->SetChecked(true);
  // Checking R2 unchecks R1 without calling R1's OnCheck, which is why the log has no "r1-" entry.
  R2->SetChecked(true);
  EXPECT_FALSE(R1->Checked());
  EXPECT_TRUE(R2->Checked());
  EXPECT_TRUE(Plain->Checked());
  EXPECT_EQ(Checks, (std::vector<std::string>{"plain+", "r1+", "r2+"}))
      << "unchecking a radio item runs no check handler";

  Plain->SetChecked(false);
  EXPECT_EQ(Checks.back(), "plain-");

  R1->SetChecked(true);
  // R2 is checked while it is not a radio item, so R1 stays checked until R2 becomes a radio item
  // again.
  R2->SetRadioItem(false);
  R2->SetChecked(true);
  R2->SetRadioItem(true);
  EXPECT_FALSE(R1->Checked()) << "becoming a checked radio item unchecks the others too";
}

TEST_F(ExplorerTest, CheckedChangeIsOneNotification) {
  TExplorerInterfaceNode* N = Node(nullptr, "n");
  TRecordingView View("v", Log);
  Attach(View, N);
  // The handler changes the image during the check, yet only one -3 notice is sent, so the check
  // and the handler's change are reported together.
  N->OnCheck = [](TExplorerInterfaceNode* Sender) { Sender->SetImageIndex(7); };
  N->SetChecked(true);
  EXPECT_EQ(Log, (std::vector<TNotice>{{"v", N, -3, 1}}));
  EXPECT_EQ(N->ImageIndex(), 7);
}

TEST_F(ExplorerTest, DestructionIsSilentInTheSubtreeAndDestroysLastChildFirst) {
  std::vector<std::string> Destroyed;
  TExplorerInterfaceNode* Root = Node(nullptr, "root");
  auto* Branch = new TCountingNode(&Owner, &Destroyed);
  Branch->SetText("branch");
  Branch->SetParent(Root);
  for (const char* T : {"one", "two", "three"}) {
    auto* Leaf = new TCountingNode(&Owner, &Destroyed);
    Leaf->SetText(T);
    Leaf->SetParent(Branch);
  }
  TRecordingView RootView("root", Log), BranchView("branch", Log), LeafView("leaf", Log);
  RootView.SetExplorerRoot(Root);
  BranchView.SetExplorerRoot(Branch);
  // Items(0) is the leaf "one".
  LeafView.SetExplorerRoot(static_cast<TExplorerNodes*>(Branch->Items(0)));
  // A list entry that a view keeps for the node goes with it.
  std::vector<std::string> EntryLog;
  struct TEntry : vcl::TObject {
    explicit TEntry(std::vector<std::string>& L) : Log(L) {}
    ~TEntry() override { Log.push_back("entry"); }
    std::vector<std::string>& Log;
  };
  // The entry object passed here is destroyed together with the node, which is what EntryLog
  // checks.
  Branch->AddViewReference({&BranchView, new TEntry(EntryLog), 1});
  Log.clear();

  // The branch logs itself first and then its children last to first. Views rooted inside the
  // subtree only get a detach notice, and the root view gets one list notice for the branch
  // leaving.
  delete Branch;
  EXPECT_EQ(Destroyed, (std::vector<std::string>{"branch", "three", "two", "one"}));
  EXPECT_EQ(EntryLog, (std::vector<std::string>{"entry"}));
  EXPECT_EQ(Root->Count(), 0);
  EXPECT_EQ(BranchView.ExplorerRoot(), nullptr);
  EXPECT_EQ(LeafView.ExplorerRoot(), nullptr);
  EXPECT_EQ(Log, (std::vector<TNotice>{{"branch", nullptr, -2, kAllNodeKinds},
                                       {"leaf", nullptr, -2, kAllNodeKinds},
                                       {"root", Root, -4, 1}}));
}

TEST_F(ExplorerTest, DestroyedViewsMenusAndImageListsAreForgotten) {
  TExplorerInterfaceNode* N = Node(nullptr, "n");
  auto* View = new TRecordingView("v", Log);
  View->SetExplorerRoot(N);
  // Deleting a view detaches it from the node it was rooted at.
  delete View;
  EXPECT_EQ(N->ViewCount(), 0);

  TRecordingView Watcher("w", Log);
  Attach(Watcher, N);
  auto* Menu = new vcl::TComponent(nullptr);
  auto* Images = new vcl::TComponent(nullptr);
  // Assigning a popup menu sends nothing, while each of the three image lists below sends one
  // notice.
  N->SetPopupMenu(Menu);
  EXPECT_TRUE(Log.empty()) << "a popup menu is not part of the display";
  N->SetLargeImages(Images);
  N->SetSmallImages(Images);
  N->SetStateImages(Images);
  EXPECT_EQ(Log.size(), 3u);
  // Deleting an assigned component clears every reference the node holds to it.
  delete Menu;
  delete Images;
  EXPECT_EQ(N->PopupMenu(), nullptr);
  EXPECT_EQ(N->LargeImages(), nullptr);
  EXPECT_EQ(N->SmallImages(), nullptr);
  EXPECT_EQ(N->StateImages(), nullptr);
}

TEST_F(ExplorerTest, ChildrenAreCreatedOnceUntilCleared) {
  TCountingNode N(nullptr);
  TRecordingView View("v", Log);
  Attach(View, &N);
  // The second call does nothing, because the nsChildrenCreated state is still set.
  N.CreateChildrenOnce();
  N.CreateChildrenOnce();
  EXPECT_EQ(N.ChildrenCreated, 1);
  EXPECT_TRUE(N.State() & nsChildrenCreated);
  Node(&N, "child");
  Log.clear();
  N.ChildrenChangedCalls = 0;
  // Clear empties the list, resets nsChildrenCreated, sends a list notice and then a node notice,
  // and calls ChildrenChanged once.
  N.Clear();
  EXPECT_EQ(N.Count(), 0);
  EXPECT_FALSE(N.State() & nsChildrenCreated);
  EXPECT_EQ(Log, (std::vector<TNotice>{{"v", &N, -4, 1}, {"v", &N, -3, 1}}));
  EXPECT_EQ(N.ChildrenChangedCalls, 1);
  // With the state reset, CreateChildren runs again.
  N.CreateChildrenOnce();
  EXPECT_EQ(N.ChildrenCreated, 2);
}

TEST_F(ExplorerTest, ActionsFollowFlagsAndHandlers) {
  TExplorerInterfaceNode* Root = Node(nullptr, "root");
  TExplorerInterfaceNode* N = Node(Root, "n");
  N->SetEnableCopy(true);
  N->SetEnableDelete(true);
  EXPECT_TRUE(N->CanCopy());
  // Copying and deletion are both enabled, so cutting is allowed until OnCanCut sets Allow to
  // false.
  EXPECT_TRUE(N->CanCut());
  N->OnCanCut = [](TExplorerInterfaceNode*, bool& Allow) { Allow = false; };
  EXPECT_FALSE(N->CanCut());
  EXPECT_TRUE(N->CanDelete());
  N->SetEnableDrop(true);
  EXPECT_FALSE(N->CanDrop({Root})) << "the node accepts no dropped nodes";

  N->OnEdit = [](TExplorerInterfaceNode*, std::string& Text) { Text += "!"; };
  // The text goes through OnEdit before it is stored.
  N->Edit("edited");
  EXPECT_EQ(N->Text(), "edited!");

  bool Deleted = false;
  N->OnDelete = [&](TExplorerInterfaceNode*) { Deleted = true; };
  // With an OnDelete handler set, Delete only calls the handler and the node stays in its parent.
  N->Delete();
  EXPECT_TRUE(Deleted);
  EXPECT_EQ(Root->Count(), 1);
  N->OnDelete = nullptr;
  N->Delete();
  EXPECT_EQ(Root->Count(), 0) << "without a handler the node is destroyed";
}

TEST_F(ExplorerTest, RenameCarriesTheTextAlongWhileTheyAreEqual) {
  TExplorerInterfaceNode* N = Node(nullptr, "");
  // The text equals the old name, here both empty, so it follows the new name. Once the text
  // differs, as with "Other", renaming leaves it alone.
  N->SetName("First");
  EXPECT_EQ(N->Text(), "First");
  N->SetText("Other");
  N->SetName("Second");
  EXPECT_EQ(N->Text(), "Other");
}

TEST_F(ExplorerTest, SubItemsAreMadeOnFirstUseAndTheirChangesAreNodeChanges) {
  TExplorerInterfaceNode* N = Node(nullptr, "n");
  TRecordingView View("v", Log);
  Attach(View, N);
  EXPECT_FALSE(N->HasSubItems());
  // SubItems() creates the list on first use without sending a notice. SetSubItems copies the
  // lines into it and does notify.
  EXPECT_EQ(N->SubItems()->Count(), 0);
  EXPECT_TRUE(N->HasSubItems());
  EXPECT_TRUE(Log.empty());
  vcl::TStringList Lines;
  Lines.Add("a");
  Lines.Add("b");
  N->SetSubItems(Lines);
  EXPECT_EQ(N->SubItems()->CommaText(), "a,b");
  EXPECT_FALSE(Log.empty());
}

}  // namespace
