// The base of the configuration node tree: an item with a parent link, and a
// list item with ordered children.
//
// Ownership and the parent link are independent: the owner only bounds an
// item's lifetime, the parent decides where it stands in the tree. An item is
// in its parent's child list exactly while its Parent is set. Trees are not
// thread-safe; one thread uses a tree at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/qzStream.h"
#include "platform/vcl/classes.h"
#include "support/qzListUtil.h"

namespace config {

class TItemList;

// Change code of an item's position or membership in its parent's list.
inline constexpr int kItemListChanged = -1;

class TItem : public vcl::TComponent, public IStreamParent {
  VCL_DECLARE_CLASS(TItem)
 public:
  explicit TItem(vcl::TComponent* Owner);
  ~TItem() override;

  TItemList* Parent() const { return FParent; }
  // Leaves the current parent, then joins NewParent at the end of its list.
  // When NewParent refuses the item (an InsertItem override raising), the
  // error passes on and the item stays without parent.
  void SetParent(TItemList* NewParent);

  // Position in the parent's child list, -1 without parent.
  int32_t Index() const;
  // Moves the item within its parent, Value clamped to the list; nothing
  // without parent or at the current position.
  void SetIndex(int32_t Value);

  // Passes a change to the parent (ItemChanged(this, Code)).
  virtual void Changed(int Code);
  // The text FindItem matches; empty for a bare item. A descendant whose
  // text changes while it has a parent calls ItemTextChanged.
  virtual std::string ItemText() const;

  vcl::TComponent* GetParentComponent() const override;
  bool HasParent() const override { return FParent != nullptr; }
  // Joins Value when it is an item list; other values are ignored.
  void SetParentComponent(vcl::TComponent* Value) override;

 protected:
  // Tells the parent that ItemText changed, so that FindItem finds the item
  // by its new text.
  void ItemTextChanged();

 private:
  friend class TItemList;
  TItemList* FParent = nullptr;
  // The parent's name index entry: the folded ItemText the item is filed
  // under, or none (FNameKeyed false) for a text that is not UTF-8.
  std::string FNameKey;
  bool FNameKeyed = false;
};

class TItemList : public TItem, public IStreamChildren {
  VCL_DECLARE_CLASS(TItemList)
 public:
  using TItemCompare = std::function<int(TItem* A, TItem* B)>;
  // Told of every change of a child, before the list reacts to it.
  using TItemObserver = std::function<void(TItem* Item, int Code)>;

  explicit TItemList(vcl::TComponent* Owner);
  ~TItemList() override;

  int32_t Count() const { return support::ListCount(FItems); }
  // "List index out of bounds (%d)" for Index outside 0 .. Count-1.
  TItem* Items(int32_t Index) const;
  // The first child whose ItemText equals Text ignoring letter case in the
  // user's locale; nullptr if none. Looked up by the folded text, so that it
  // costs the same for any number of children.
  TItem* FindItem(std::string_view Text) const;

  // Destroys the children, always the last one, until none remain.
  virtual void Clear();
  virtual void ItemChanged(TItem* Item, int Code);
  // Appends Item (nothing if it is a child already) and reports
  // ItemChanged(Item, -1).
  virtual void InsertItem(TItem* Item);
  // Removes Item (nothing if it is not a child) and reports ItemChanged(Item, -1).
  // Looks for it from the end of the list, where Clear removes.
  virtual void RemoveItem(TItem* Item);
  // Sorts the children in place by Compare (negative: A before B).
  virtual void Sort(const TItemCompare& Compare);
  virtual void BeginUpdate();
  virtual void EndUpdate();
  int32_t UpdateCount() const { return FUpdateCount; }

  void SetItemObserver(TItemObserver Observer) { FObserver = std::move(Observer); }

  void GetChildren(const TGetChildProc& Proc, vcl::TComponent* Root) override;
  void SetChildOrder(vcl::TComponent* Child, int Order) override;

 protected:
  void Notification(vcl::TComponent* Component, vcl::TOperationKind Operation) override;
  int32_t FUpdateCount = 0;

 private:
  friend class TItem;
  void IndexName(TItem* Item);
  void UnindexName(TItem* Item);

  support::TLazyList FItems;  // of TItem*; none while there are no children
  TItemObserver FObserver;
  // The children by folded ItemText, and those whose text is not UTF-8.
  std::unordered_multimap<std::string, TItem*> FNameIndex;
  std::vector<TItem*> FUnkeyedNames;
};

}  // namespace config
