/*
 * Implements configuration nodes that keep their display state in a flag word and report changes
 * to the views attached to them. A change of a node's own state sets a pending flag inside a
 * BeginUpdate/EndUpdate bracket and is reported as -3 when the outermost bracket closes. A change
 * among its children sets a per-kind flag inside a child bracket and is reported once as -4 with
 * the set of kinds concerned. NotifyViews carries each notice from the node up through its
 * ancestors to every view attached along the way. Nodes and views are linked both ways through
 * FViews and FExplorerRoot, and destruction first marks the whole subtree so that nothing is
 * reported while it is torn down. Interface nodes add action questions answered from Enable flags
 * and handlers, and register their streamed properties.
 */
#include "config/Explorer.h"

#include <algorithm>

namespace config {

namespace {

// Runs Body inside BeginUpdate / EndUpdate of Node; the bracket closes on every path.
template <class F>
void WithUpdate(TItemList& Node, F&& Body) {
  Node.BeginUpdate();
  try {
    Body();
  } catch (...) {
    // Closes the bracket before rethrowing, so the count stays paired; a change already pending
    // may still be reported from here.
    Node.EndUpdate();
    throw;
  }
  Node.EndUpdate();
}

template <class F>
void WithChildUpdate(TExplorerNodes& Node, F&& Body) {
  // Same pairing for the child bracket, so a throwing Body cannot leave child notices held back
  // for good.
  Node.BeginChildUpdate();
  try {
    Body();
  } catch (...) {
    Node.EndChildUpdate();
    throw;
  }
  Node.EndChildUpdate();
}

// Kinds other than 0, 1 and 2 map to no flag, so a change noted for them sets nothing and is not
// reported.
uint32_t ChildChangedFlag(int Kind) {
  switch (Kind) {
    case 0: return nsChildChanged0;
    case 1: return nsChildChanged1;
    case 2: return nsChildChanged2;
    default: return 0;
  }
}

// The flag's question answered and passed through its handler.
bool Ask(TExplorerInterfaceNode* Node, bool Allow, const TExplorerInterfaceNode::TCanEvent& Handler) {
  // The handler sees Allow already set from the node's flag and may change it; without a handler
  // the flag is the answer.
  if (Handler) Handler(Node, Allow);
  return Allow;
}

}  // namespace

// ---------------------------------------------------------------------------
// TCustomExplorerSource

VCL_DEFINE_CLASS(TCustomExplorerSource, vcl::TComponent)

TCustomExplorerSource::TCustomExplorerSource(vcl::TComponent* Owner) : vcl::TComponent(Owner) {}

TCustomExplorerSource::~TCustomExplorerSource() {
  // Marked first so that the root does not call back into the parts of this
  // view that are already gone.
  Destroying();
  // Because the view is marked as destroying, DetachView removes it without sending it the -2
  // notice.
  if (FExplorerRoot) FExplorerRoot->DetachView(this);
}

void TCustomExplorerSource::SetExplorerRoot(TExplorerNodes* Value) {
  // Setting the current root again does nothing; otherwise the old root sends -2 with no node, and
  // the new one sends -2 naming itself.
  if (Value == FExplorerRoot) return;
  if (FExplorerRoot) FExplorerRoot->DetachView(this);
  if (Value) Value->AttachView(this);
}

// ---------------------------------------------------------------------------
// TExplorerNodes

VCL_DEFINE_CLASS(TExplorerNodes, TItemList)
VCL_DEFINE_CLASS(TExplorerNode, TExplorerNodes)

TExplorerNodes::TExplorerNodes(vcl::TComponent* Owner) : TItemList(Owner) {}

TExplorerNodes::~TExplorerNodes() {
  // Marks this node and every descendant first; EndUpdate and EndChildUpdate then report nothing
  // while views are detached and children cleared.
  MarkSubtreeDestroying();
  while (!FViews.empty()) DetachView(FViews.back());
  // The node owns these entries; each is taken out of the list before it is deleted, so the list
  // never holds an entry under destruction.
  while (!FViewReferences.empty()) {
    vcl::TObject* Entry = FViewReferences.back().Entry;
    FViewReferences.pop_back();
    delete Entry;
  }
  FSubItems.reset();
  Clear();
  SetParent(nullptr);
}

void TExplorerNodes::MarkSubtreeDestroying() {
  Destroying();
  for (int32_t I = 0; I < Count(); ++I) {
    TItem* Child = Items(I);
    if (auto* Node = dynamic_cast<TExplorerNodes*>(Child))
      Node->MarkSubtreeDestroying();
    else
      Child->Destroying();
  }
}

// Items that are not explorer nodes count as kind 0.
int TExplorerNodes::ChildKind(TItem* Item) {
  auto* Node = dynamic_cast<TExplorerNodes*>(Item);
  if (!Node) return 0;
  // Kind is cached while the node is whole: during destruction the virtual call would reach the
  // base version, so a separator (kind 2) would report 0.
  if (!Node->IsDestroying()) Node->FKnownKind = Node->Kind();
  return Node->FKnownKind;
}

void TExplorerNodes::Changed() {
  // Outside any update this bracket is the outermost one, so EndUpdate reports at once; inside
  // one, only the flag remains set.
  WithUpdate(*this, [&] { FState |= nsChangePending; });
}

void TExplorerNodes::EndUpdate() {
  TItemList::EndUpdate();
  // Reports only at the outermost close of a node that is not being destroyed and has a pending
  // change.
  if (FUpdateCount == 0 && (FState & nsChangePending) && !IsDestroying()) {
    // Cleared before the hook and the notice, so a Changed made by either starts a new report
    // instead of being absorbed.
    FState &= ~nsChangePending;
    StateChanged();
    // Kinds holds only this node's own kind, e.g. 0x04 for a separator.
    NotifyViews(this, kNodeChanged, NodeKindSet(Kind()));
  }
}

void TExplorerNodes::BeginChildUpdate() { ++FChildUpdateCount; }

void TExplorerNodes::EndChildUpdate() {
  --FChildUpdateCount;
  // Reports only at the outermost close, when the node is not being destroyed and some kind has a
  // pending change.
  if (FChildUpdateCount != 0 || IsDestroying() || !(FState & nsChildChangedAll)) return;
  TExplorerNodeKinds Kinds = 0;
  // Pending flags for kinds 0 and 2 give Kinds 0x05.
  for (int Kind = 0; Kind <= 2; ++Kind)
    if (FState & ChildChangedFlag(Kind)) Kinds |= NodeKindSet(Kind);
  // While the hook runs, Sort skips its own child bracket; otherwise its close at count zero would
  // run this method, and the hook, again.
  FState |= nsInHook;
  try {
    ChildrenChanged();
  } catch (...) {
    // The pending kinds are dropped if the hook throws, and no -4 is sent.
    FState &= ~(nsChildChangedAll | nsInHook);
    throw;
  }
  // Cleared before views are told, so child changes they make start a fresh report.
  FState &= ~(nsChildChangedAll | nsInHook);
  NotifyViews(this, kChildrenChanged, Kinds);
}

void TExplorerNodes::NoteChildChange(int Kind) {
  WithChildUpdate(*this, [&] { FState |= ChildChangedFlag(Kind); });
}

void TExplorerNodes::NotifyViews(TExplorerNodes* Node, int Code, TExplorerNodeKinds Kinds) {
  // Parents that are not explorer nodes are skipped, but the walk goes on past them to the root;
  // the view list is indexed afresh each step so a view can detach itself during its call.
  for (TItemList* List = this; List; List = List->Parent()) {
    auto* Nodes = dynamic_cast<TExplorerNodes*>(List);
    if (!Nodes) continue;
    // A view may detach itself while it is notified.
    for (size_t I = 0; I < Nodes->FViews.size(); ++I)
      Nodes->FViews[I]->ExplorerNotify(Node, Code, Kinds);
  }
}

void TExplorerNodes::AttachView(TCustomExplorerSource* View) {
  // A null view or one already attached is ignored.
  if (!View || std::find(FViews.begin(), FViews.end(), View) != FViews.end()) return;
  // A view has at most one root: it leaves the old one first, which sends it -2 with no node.
  if (View->FExplorerRoot && View->FExplorerRoot != this) View->FExplorerRoot->DetachView(View);
  FViews.push_back(View);
  View->FExplorerRoot = this;
  // Lets Notification drop the view when it is destroyed.
  View->FreeNotification(this);
  View->ExplorerNotify(this, kViewRootChanged, kAllNodeKinds);
}

void TExplorerNodes::DetachView(TCustomExplorerSource* View) {
  auto It = std::find(FViews.begin(), FViews.end(), View);
  if (It == FViews.end()) return;
  FViews.erase(It);
  View->FExplorerRoot = nullptr;
  // A view that is being destroyed is not called.
  if (!View->IsDestroying()) View->ExplorerNotify(nullptr, kViewRootChanged, kAllNodeKinds);
}

TCustomExplorerSource* TExplorerNodes::Views(int Index) const {
  // An index outside 0..ViewCount()-1 is passed to ListIndexError.
  if (Index < 0 || Index >= ViewCount()) vcl::ListIndexError(Index);
  return FViews[Index];
}

void TExplorerNodes::CreateChildrenOnce() {
  // The flag is set only after CreateChildren returns, so a throwing hook runs again on the next
  // call; children it adds are reported once as -4.
  if (FState & nsChildrenCreated) return;
  WithChildUpdate(*this, [&] {
    CreateChildren();
    FState |= nsChildrenCreated;
  });
}

// Checking an already checked node (or unchecking an unchecked one) does nothing.
void TExplorerNodes::SetChecked(bool Value) {
  if (Value == Checked()) return;
  WithUpdate(*this, [&] {
    FState ^= nsChecked;
    // OnCheck runs on checking and, for radio items, not on unchecking, so a sibling cleared by
    // exclusivity does not fire its handler.
    if (Value || !RadioItem()) DoCheck();
    Changed();
  });
  // Runs after the bracket has closed, so this node's -3 is reported before its siblings' changes.
  ApplyRadioExclusivity();
}

void TExplorerNodes::SetEnabled(bool Value) {
  if (Value == Enabled()) return;
  // Only the StateChanged hook runs; views get no notice.
  FState ^= nsEnabled;
  StateChanged();
}

void TExplorerNodes::SetRadioItem(bool Value) {
  if (Value == RadioItem()) return;
  FState ^= nsRadioItem;
  Changed();
  ApplyRadioExclusivity();
}

void TExplorerNodes::ApplyRadioExclusivity() {
  // Only a checked radio item under a parent clears others; each cleared sibling is then
  // unchecked, so its own call returns at once.
  if (!Checked() || !RadioItem() || !Parent()) return;
  TItemList* Siblings = Parent();
  for (int32_t I = 0; I < Siblings->Count(); ++I) {
    auto* Other = dynamic_cast<TExplorerNodes*>(Siblings->Items(I));
    // Siblings that are not radio items keep their check.
    if (Other && Other != this && Other->RadioItem()) Other->SetChecked(false);
  }
}

void TExplorerNodes::SetVisible(bool Value) {
  if (Value == Visible()) return;
  FState ^= nsVisible;
  // Visibility is reported to the parent as a child change of this node's kind (or an item change
  // under another list), not as a -3 of the node itself.
  if (auto* Nodes = dynamic_cast<TExplorerNodes*>(Parent()))
    Nodes->NoteChildChange(Kind());
  else if (Parent())
    Parent()->ItemChanged(this, kItemListChanged);
  else
    StateChanged();
}

namespace {
// Equal values do nothing; any other value is stored and reported through Changed.
void SetIndexValue(TExplorerNodes& Node, int32_t& Field, int32_t Value) {
  if (Field == Value) return;
  Field = Value;
  Node.Changed();
}
}  // namespace

void TExplorerNodes::SetImageIndex(int32_t Value) { SetIndexValue(*this, FImageIndex, Value); }
void TExplorerNodes::SetOverlayIndex(int32_t Value) { SetIndexValue(*this, FOverlayIndex, Value); }
void TExplorerNodes::SetSelectedIndex(int32_t Value) { SetIndexValue(*this, FSelectedIndex, Value); }
void TExplorerNodes::SetStateIndex(int32_t Value) { SetIndexValue(*this, FStateIndex, Value); }

void TExplorerNodes::SetText(const std::string& Value) {
  if (Value == FText) return;
  FText = Value;
  ItemTextChanged();
  Changed();
}

vcl::TStrings* TExplorerNodes::SubItems() const {
  // Created on first access, even from a const caller; until then HasSubItems is false and
  // streaming leaves the lines out.
  if (!FSubItems) {
    FSubItems = std::make_unique<vcl::TStringList>();
    auto* Self = const_cast<TExplorerNodes*>(this);
    // Every change of the lines becomes a Changed of this node.
    FSubItems->OnChange = [Self](vcl::TObject*) { Self->Changed(); };
  }
  return FSubItems.get();
}

void TExplorerNodes::SetSubItems(const vcl::TStrings& Value) { SubItems()->Assign(Value); }

void TExplorerNodes::SetPopupMenu(vcl::TComponent* Value) {
  if (Value == FPopupMenu) return;
  FPopupMenu = Value;
  if (Value) Value->FreeNotification(this);
}

void TExplorerNodes::AddViewReference(const TExplorerViewReference& Reference) {
  // Duplicates are not checked.
  FViewReferences.push_back(Reference);
}

void TExplorerNodes::RemoveViewReference(const vcl::TObject* Entry) {
  // Only the first reference to Entry is removed, and Entry itself is not deleted.
  auto It = std::find_if(FViewReferences.begin(), FViewReferences.end(),
                         [&](const TExplorerViewReference& R) { return R.Entry == Entry; });
  if (It != FViewReferences.end()) FViewReferences.erase(It);
}

const TExplorerViewReference& TExplorerNodes::ViewReferences(int Index) const {
  if (Index < 0 || Index >= ViewReferenceCount()) vcl::ListIndexError(Index);
  return FViewReferences[Index];
}

void TExplorerNodes::Clear() {
  // Read before clearing so the own change is reported only when children had been created.
  const bool WasCreated = (FState & nsChildrenCreated) != 0;
  // Removal of the children is reported once as -4.
  WithChildUpdate(*this, [&] { TItemList::Clear(); });
  // Cleared so that CreateChildrenOnce runs the hook again.
  FState &= ~nsChildrenCreated;
  if (WasCreated) Changed();
}

void TExplorerNodes::ItemChanged(TItem* Item, int Code) {
  TItemList::ItemChanged(Item, Code);
  // A list change of a child becomes a pending child change of that child's kind.
  if (Code == kItemListChanged) NoteChildChange(ChildKind(Item));
}

void TExplorerNodes::Sort(const TItemCompare& Compare) {
  // Inside the ChildrenChanged hook the list is sorted without notes or brackets.
  if (FState & nsInHook) {
    TItemList::Sort(Compare);
    return;
  }
  WithChildUpdate(*this, [&] {
    // Snapshot of the order: after the sort, each position whose item moved notes that item's
    // kind; swapping a folder and a separator notes kinds 0 and 2, reported once as Kinds 0x05.
    std::vector<TItem*> Before;
    for (int32_t I = 0; I < Count(); ++I) Before.push_back(Items(I));
    TItemList::Sort(Compare);
    for (int32_t I = 0; I < Count(); ++I)
      if (Items(I) != Before[I]) NoteChildChange(ChildKind(Items(I)));
  });
}

void TExplorerNodes::GetChildren(const TGetChildProc& Proc, vcl::TComponent*) {
  for (int32_t I = 0; I < Count(); ++I) {
    auto* Node = dynamic_cast<TExplorerNodes*>(Items(I));
    // Items that are not explorer nodes, and nodes that are streamed, are passed to Proc;
    // transient nodes are left out.
    if (!Node || Node->IsStreamed()) Proc(Items(I));
  }
}

void TExplorerNodes::Loaded() {
  TItemList::Loaded();
  // Runs the hook directly after loading; no notice is sent to views.
  ChildrenChanged();
}

void TExplorerNodes::SetName(const std::string& NewName) {
  // Read before the rename: Text follows the name only while it equals the old name, e.g. Name and
  // Text "Node1" renamed to "Orders" gives Text "Orders"; not while the parent is loading.
  const bool TextFollows = Name() == FText && !(Parent() && Parent()->IsLoading());
  TItemList::SetName(NewName);
  if (TextFollows) SetText(NewName);
}

void TExplorerNodes::Notification(vcl::TComponent* Component, vcl::TOperationKind Operation) {
  TItemList::Notification(Component, Operation);
  if (Operation != vcl::TOperationKind::opRemove) return;
  // A view that is being destroyed is only dropped: it cannot take calls any more.
  auto It = std::find_if(FViews.begin(), FViews.end(), [&](TCustomExplorerSource* View) {
    // Matched as a component so that only the pointer is compared.
    return static_cast<vcl::TComponent*>(View) == Component;
  });
  // The view is dropped without DetachView, which would call it.
  if (It != FViews.end()) {
    (*It)->FExplorerRoot = nullptr;
    FViews.erase(It);
  }
  if (Component == FPopupMenu) FPopupMenu = nullptr;
}

// ---------------------------------------------------------------------------
// TExplorerInterfaceNode

VCL_DEFINE_CLASS(
    TExplorerInterfaceNode, TExplorerNode, [](vcl::TClassBuilder<TExplorerInterfaceNode>& B) {
      using T = TExplorerInterfaceNode;
      // Defaults match the initial field values: flags clear, indexes -1, Visible set.
      B.Boolean("Checked", &T::Checked, &T::SetChecked).WithDefault(0);
      B.Boolean("EnableCopy", &T::EnableCopy, &T::SetEnableCopy).WithDefault(0);
      B.Boolean("EnableDelete", &T::EnableDelete, &T::SetEnableDelete).WithDefault(0);
      B.Boolean("EnableDrag", &T::EnableDrag, &T::SetEnableDrag).WithDefault(0);
      B.Boolean("EnableDrop", &T::EnableDrop, &T::SetEnableDrop).WithDefault(0);
      B.Boolean("EnableEdit", &T::EnableEdit, &T::SetEnableEdit).WithDefault(0);
      B.Boolean("EnablePaste", &T::EnablePaste, &T::SetEnablePaste).WithDefault(0);
      B.Integer("ImageIndex", &T::ImageIndex, &T::SetImageIndex).WithDefault(-1);
      // Index is not written to the stream.
      B.Integer("Index", &T::Index, &T::SetIndex).NotStored();
      B.Reference<vcl::TComponent>("LargeImages", &T::LargeImages, &T::SetLargeImages);
      B.Integer("OverlayIndex", &T::OverlayIndex, &T::SetOverlayIndex).WithDefault(-1);
      B.Reference<vcl::TComponent>("PopupMenu", &T::PopupMenu, &T::SetPopupMenu);
      B.Boolean("RadioItem", &T::RadioItem, &T::SetRadioItem).WithDefault(0);
      B.Integer("SelectedIndex", &T::SelectedIndex, &T::SetSelectedIndex).WithDefault(-1);
      B.Reference<vcl::TComponent>("SmallImages", &T::SmallImages, &T::SetSmallImages);
      B.Reference<vcl::TComponent>("StateImages", &T::StateImages, &T::SetStateImages);
      B.Integer("StateIndex", &T::StateIndex, &T::SetStateIndex).WithDefault(-1);
      // SubItems is written only once the list exists.
      B.Strings("SubItems", &T::SubItems).StoredWhen([](const vcl::TObject& O) {
        return static_cast<const T&>(O).HasSubItems();
      });
      B.String("Text", &T::Text, &T::SetText);
      B.Boolean("Visible", &T::Visible, &T::SetVisible).WithDefault(1);
      // Handlers carry no name on this platform: none is ever written, and
      // a stream can only leave them cleared.
      auto Handler = [&B](const char* Name, auto Field) {
        // Each handler is declared as a method property so the class info lists it.
        vcl::TPropInfo P;
        P.Name = Name;
        P.Kind = vcl::TTypeKind::tkMethod;
        // Reports whether the handler is assigned.
        P.IsAssigned = [Field](const vcl::TObject& O) {
          return static_cast<bool>(static_cast<const T&>(O).*Field);
        };
        // Setting from a stream does nothing, so a handler keeps its value.
        P.SetObj = [](vcl::TObject&, vcl::TObject*) {};
        B.Info().DeclaredProperties.push_back(std::move(P));
      };
      Handler("OnCanCopy", &T::OnCanCopy);
      Handler("OnCanCut", &T::OnCanCut);
      Handler("OnCanDelete", &T::OnCanDelete);
      Handler("OnCanDrag", &T::OnCanDrag);
      Handler("OnCanDrop", &T::OnCanDrop);
      Handler("OnCanPaste", &T::OnCanPaste);
      Handler("OnCheck", &T::OnCheck);
      Handler("OnCopy", &T::OnCopy);
      Handler("OnDelete", &T::OnDelete);
      Handler("OnEdit", &T::OnEdit);
      Handler("OnEditing", &T::OnEditing);
      Handler("OnPaste", &T::OnPaste);
    })

TExplorerInterfaceNode::TExplorerInterfaceNode(vcl::TComponent* Owner) : TExplorerNode(Owner) {}

bool TExplorerInterfaceNode::CanCopy() { return Ask(this, FEnableCopy, OnCanCopy); }
// Cut is governed by the delete flag, with its own handler.
bool TExplorerInterfaceNode::CanCut() { return Ask(this, FEnableDelete, OnCanCut); }
bool TExplorerInterfaceNode::CanDelete() { return Ask(this, FEnableDelete, OnCanDelete); }
bool TExplorerInterfaceNode::CanDrag() { return Ask(this, FEnableDrag, OnCanDrag); }
// Editing is asked through OnEditing; OnEdit runs in Edit.
bool TExplorerInterfaceNode::CanEdit() { return Ask(this, FEnableEdit, OnEditing); }

bool TExplorerInterfaceNode::CanDrop(const TNodeList& Nodes) {
  // The base AcceptsNodes returns false, so Allow starts false unless a subclass accepts; the
  // handler may still set it true.
  bool Allow = FEnableDrop && AcceptsNodes(Nodes);
  if (OnCanDrop) OnCanDrop(this, Nodes, Allow);
  return Allow;
}

bool TExplorerInterfaceNode::CanPaste(const TNodeList& Nodes) {
  bool Allow = FEnablePaste && AcceptsNodes(Nodes);
  if (OnCanPaste) OnCanPaste(this, Nodes, Allow);
  return Allow;
}

void TExplorerInterfaceNode::Delete() {
  // Without a handler the node deletes itself; the caller must not touch it afterwards.
  if (OnDelete)
    OnDelete(this);
  else
    delete this;
}

void TExplorerInterfaceNode::Edit(std::string NewText) {
  // The handler may change NewText; SetText then reports only when the result differs from the
  // current text.
  if (OnEdit) OnEdit(this, NewText);
  SetText(NewText);
}

bool TExplorerInterfaceNode::AcceptsNodes(const TNodeList&) const { return false; }

void TExplorerInterfaceNode::DoCheck() {
  if (OnCheck) OnCheck(this);
}

void TExplorerInterfaceNode::SetImages(vcl::TComponent*& Field, vcl::TComponent* Value) {
  if (Field == Value) return;
  Field = Value;
  // Registers for removal, so Notification clears the field when the component is destroyed.
  if (Value) Value->FreeNotification(this);
  Changed();
}

void TExplorerInterfaceNode::Notification(vcl::TComponent* Component,
                                          vcl::TOperationKind Operation) {
  TExplorerNode::Notification(Component, Operation);
  if (Operation != vcl::TOperationKind::opRemove) return;
  // Each slot is checked on its own, so a component used in several slots is cleared from all of
  // them.
  if (Component == FLargeImages) FLargeImages = nullptr;
  if (Component == FSmallImages) FSmallImages = nullptr;
  if (Component == FStateImages) FStateImages = nullptr;
}

VCL_DEFINE_CLASS(TExplorerSeparatorNode, TExplorerInterfaceNode)

}  // namespace config
