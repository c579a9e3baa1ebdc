// Configuration nodes with display state (text, column texts, image indexes,
// flags) and change notifications to the views attached to them.
//
// Notification codes sent to views: -2 the view's root was set or cleared,
// -3 a node's own display state changed, -4 a node's list of children
// changed. A notification goes to the views of the node, then to those of its
// parent, and so on up to the root. Changes inside an update bracket
// (BeginUpdate / BeginChildUpdate) are reported once, when the outermost
// bracket closes; from the first step of its destruction on a node reports
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/qzTools.h"
#include "platform/vcl/classes.h"

namespace config {

class TExplorerNodes;
class TExplorerInterfaceNode;

inline constexpr int kViewRootChanged = -2;
inline constexpr int kNodeChanged = -3;
inline constexpr int kChildrenChanged = -4;

// A set of node kinds: bit k stands for kind k (0 folder, 1 node, 2 separator).
using TExplorerNodeKinds = uint8_t;
inline constexpr TExplorerNodeKinds kAllNodeKinds = 0x07;
constexpr TExplorerNodeKinds NodeKindSet(int Kind) {
  return Kind >= 0 && Kind <= 2 ? static_cast<TExplorerNodeKinds>(1u << Kind) : 0;
}

// State flags of a node.
enum TExplorerNodeStateFlag : uint32_t {
  nsChangePending = 1u << 0,  // Changed while an update was open
  nsChildChanged0 = 1u << 1,  // pending child changes of kind 0, 1, 2
  nsChildChanged1 = 1u << 2,
  nsChildChanged2 = 1u << 3,
  nsChecked = 1u << 4,
  nsEnabled = 1u << 5,  // when clear, views ignore double-clicks and check toggles
  nsInHook = 1u << 6,   // while the ChildrenChanged hook runs
  nsRadioItem = 1u << 7,
  nsVisible = 1u << 8,
  nsChildrenCreated = 1u << 9,  // set by CreateChildrenOnce
};
inline constexpr uint32_t nsChildChangedAll = nsChildChanged0 | nsChildChanged1 | nsChildChanged2;

// A view of a node tree: the base of the node sources that list views bind to.
// It has at most one root node and receives the root's notifications and
// those of the root's descendants.
class TCustomExplorerSource : public vcl::TComponent {
  VCL_DECLARE_CLASS(TCustomExplorerSource)
 public:
  explicit TCustomExplorerSource(vcl::TComponent* Owner);
  // Leaves its root without being notified; a descendant that wants the
  // notice of -2 sets the root to none in its own destructor.
  ~TCustomExplorerSource() override;

  TExplorerNodes* ExplorerRoot() const { return FExplorerRoot; }
  // Detaches from the old root and attaches to Value, each of which sends
  // this view the root notification (-2).
  void SetExplorerRoot(TExplorerNodes* Value);

 protected:
  friend class TExplorerNodes;
  // Node is the node the notice is about (none for a cleared root), Kinds the
  // node kinds it concerns.
  virtual void ExplorerNotify(TExplorerNodes* Node, int Code, TExplorerNodeKinds Kinds) = 0;

 private:
  TExplorerNodes* FExplorerRoot = nullptr;
};

// A record by which a view notes that it displays a node: the view's link,
// its list entry for the node (destroyed with the node), and a marker.
struct TExplorerViewReference {
  void* Link = nullptr;
  vcl::TObject* Entry = nullptr;
  uint8_t Marker = 0;
};

class TExplorerNodes : public TItemList {
  VCL_DECLARE_CLASS(TExplorerNodes)
 public:
  explicit TExplorerNodes(vcl::TComponent* Owner);
  ~TExplorerNodes() override;

  // Update brackets of the node's own display state (see EndUpdate).
  using TItem::Changed;
  // Marks the display state changed; reported at once outside an update,
  // otherwise at the outermost EndUpdate.
  void Changed();
  void EndUpdate() override;

  // Child-change brackets: changes of the child list are reported once (-4)
  // when the outermost bracket closes.
  void BeginChildUpdate();
  void EndChildUpdate();
  int32_t ChildUpdateCount() const { return FChildUpdateCount; }
  // Notes a change among the children of kind Kind (0, 1 or 2).
  void NoteChildChange(int Kind);

  // Calls the views of this node, in order of attachment, then those of each
  // ancestor up to the root.
  void NotifyViews(TExplorerNodes* Node, int Code, TExplorerNodeKinds Kinds);
  void AttachView(TCustomExplorerSource* View);
  void DetachView(TCustomExplorerSource* View);
  int ViewCount() const { return static_cast<int>(FViews.size()); }
  TCustomExplorerSource* Views(int Index) const;

  // Called by a view before it shows the node's children: the CreateChildren
  // hook runs once in the node's life (again after Clear).
  void CreateChildrenOnce();

  virtual int Kind() const { return 0; }
  virtual bool IsTransient() const { return false; }
  virtual bool IsStreamed() const { return !IsTransient(); }

  // Display state.
  uint32_t State() const { return FState; }
  bool Checked() const { return (FState & nsChecked) != 0; }
  void SetChecked(bool Value);
  bool Enabled() const { return (FState & nsEnabled) != 0; }
  void SetEnabled(bool Value);
  bool RadioItem() const { return (FState & nsRadioItem) != 0; }
  void SetRadioItem(bool Value);
  bool Visible() const { return (FState & nsVisible) != 0; }
  void SetVisible(bool Value);
  int32_t ImageIndex() const { return FImageIndex; }
  void SetImageIndex(int32_t Value);
  int32_t OverlayIndex() const { return FOverlayIndex; }
  void SetOverlayIndex(int32_t Value);
  int32_t SelectedIndex() const { return FSelectedIndex; }
  void SetSelectedIndex(int32_t Value);
  int32_t StateIndex() const { return FStateIndex; }
  void SetStateIndex(int32_t Value);
  const std::string& Text() const { return FText; }
  void SetText(const std::string& Value);
  // Created on first access; every change of its lines is a change of the node.
  vcl::TStrings* SubItems() const;
  bool HasSubItems() const { return FSubItems != nullptr; }
  // Replaces the lines of SubItems.
  void SetSubItems(const vcl::TStrings& Value);
  // A menu component, cleared when it is destroyed.
  vcl::TComponent* PopupMenu() const { return FPopupMenu; }
  void SetPopupMenu(vcl::TComponent* Value);

  // View references (used by the list view binding).
  void AddViewReference(const TExplorerViewReference& Reference);
  // Removes the reference to Entry without destroying it.
  void RemoveViewReference(const vcl::TObject* Entry);
  int ViewReferenceCount() const { return static_cast<int>(FViewReferences.size()); }
  const TExplorerViewReference& ViewReferences(int Index) const;

  std::string ItemText() const override { return FText; }
  void Clear() override;
  void ItemChanged(TItem* Item, int Code) override;
  void Sort(const TItemCompare& Compare) override;
  void GetChildren(const TGetChildProc& Proc, vcl::TComponent* Root) override;
  void Loaded() override;
  void SetName(const std::string& NewName) override;

 protected:
  // Hooks without effect in this system.
  virtual void StateChanged() {}
  virtual void ChildrenChanged() {}
  virtual void CreateChildren() {}
  // Runs the check handler of a node that publishes one.
  virtual void DoCheck() {}

  void Notification(vcl::TComponent* Component, vcl::TOperationKind Operation) override;

 private:
  // The kind of a child for child-change notices. A child that is being
  // destroyed reports the kind it had while it was whole.
  static int ChildKind(TItem* Item);
  void MarkSubtreeDestroying();
  void ApplyRadioExclusivity();

  uint32_t FState = nsEnabled | nsVisible;
  int32_t FChildUpdateCount = 0;
  int32_t FImageIndex = -1;
  int32_t FOverlayIndex = -1;
  int32_t FSelectedIndex = -1;
  int32_t FStateIndex = -1;
  int FKnownKind = 0;
  std::string FText;
  mutable std::unique_ptr<vcl::TStringList> FSubItems;
  vcl::TComponent* FPopupMenu = nullptr;
  std::vector<TCustomExplorerSource*> FViews;
  std::vector<TExplorerViewReference> FViewReferences;
};

// The plain node class.
class TExplorerNode : public TExplorerNodes {
  VCL_DECLARE_CLASS(TExplorerNode)
 public:
  using TExplorerNodes::TExplorerNodes;
};

// A node that publishes its display state and offers actions to views.
class TExplorerInterfaceNode : public TExplorerNode {
  VCL_DECLARE_CLASS(TExplorerInterfaceNode)
 public:
  using TNodeList = std::vector<TExplorerNodes*>;
  using TNodeEvent = std::function<void(TExplorerInterfaceNode* Sender)>;
  // Handler of a "can" question: may change Allow.
  using TCanEvent = std::function<void(TExplorerInterfaceNode* Sender, bool& Allow)>;
  using TCanNodesEvent =
      std::function<void(TExplorerInterfaceNode* Sender, const TNodeList& Nodes, bool& Allow)>;
  using TNodesEvent = std::function<void(TExplorerInterfaceNode* Sender, const TNodeList& Nodes)>;
  using TEditEvent = std::function<void(TExplorerInterfaceNode* Sender, std::string& NewText)>;

  explicit TExplorerInterfaceNode(vcl::TComponent* Owner);

  bool EnableCopy() const { return FEnableCopy; }
  void SetEnableCopy(bool Value) { FEnableCopy = Value; }
  bool EnableDelete() const { return FEnableDelete; }
  void SetEnableDelete(bool Value) { FEnableDelete = Value; }
  bool EnableDrag() const { return FEnableDrag; }
  void SetEnableDrag(bool Value) { FEnableDrag = Value; }
  bool EnableDrop() const { return FEnableDrop; }
  void SetEnableDrop(bool Value) { FEnableDrop = Value; }
  bool EnableEdit() const { return FEnableEdit; }
  void SetEnableEdit(bool Value) { FEnableEdit = Value; }
  bool EnablePaste() const { return FEnablePaste; }
  void SetEnablePaste(bool Value) { FEnablePaste = Value; }

  // Image list components; each is cleared when it is destroyed, and setting
  // one is a change of the node.
  vcl::TComponent* LargeImages() const { return FLargeImages; }
  void SetLargeImages(vcl::TComponent* Value) { SetImages(FLargeImages, Value); }
  vcl::TComponent* SmallImages() const { return FSmallImages; }
  void SetSmallImages(vcl::TComponent* Value) { SetImages(FSmallImages, Value); }
  vcl::TComponent* StateImages() const { return FStateImages; }
  void SetStateImages(vcl::TComponent* Value) { SetImages(FStateImages, Value); }

  // Actions offered to views: each answer starts from the node's flag and
  // passes through the matching handler when one is assigned.
  bool CanCopy();
  bool CanCut();
  bool CanDelete();
  bool CanDrag();
  bool CanEdit();
  bool CanDrop(const TNodeList& Nodes);
  bool CanPaste(const TNodeList& Nodes);
  // Runs OnDelete, or destroys the node when none is assigned (the node must
  // not be used afterwards in that case).
  void Delete();
  // Runs OnEdit, then sets Text to the (possibly changed) edited text.
  void Edit(std::string NewText);

  TCanEvent OnCanCopy;
  TCanEvent OnCanCut;
  TCanEvent OnCanDelete;
  TCanEvent OnCanDrag;
  TCanNodesEvent OnCanDrop;
  TCanNodesEvent OnCanPaste;
  TNodeEvent OnCheck;
  TNodesEvent OnCopy;
  TNodeEvent OnDelete;
  TEditEvent OnEdit;
  TCanEvent OnEditing;
  TNodesEvent OnPaste;
  // Not published.
  TNodesEvent OnDragDrop;

 protected:
  // Whether the node takes the given nodes as dropped or pasted children;
  // nodes of this system take none.
  virtual bool AcceptsNodes(const TNodeList& Nodes) const;
  void DoCheck() override;
  void Notification(vcl::TComponent* Component, vcl::TOperationKind Operation) override;

 private:
  void SetImages(vcl::TComponent*& Field, vcl::TComponent* Value);

  bool FEnableCopy = false;
  bool FEnableDelete = false;
  bool FEnableDrag = false;
  bool FEnableDrop = false;
  bool FEnableEdit = false;
  bool FEnablePaste = false;
  vcl::TComponent* FLargeImages = nullptr;
  vcl::TComponent* FSmallImages = nullptr;
  vcl::TComponent* FStateImages = nullptr;
};

// A separator line in a list: a node of kind 2.
class TExplorerSeparatorNode : public TExplorerInterfaceNode {
  VCL_DECLARE_CLASS(TExplorerSeparatorNode)
 public:
  using TExplorerInterfaceNode::TExplorerInterfaceNode;
  int Kind() const override { return 2; }
};

}  // namespace config
