#include "config/qzTools.h"

#include <algorithm>

namespace config {

VCL_DEFINE_CLASS(TItem, vcl::TComponent)
VCL_DEFINE_CLASS(TItemList, TItem)

// ---------------------------------------------------------------------------
// TItem

TItem::TItem(vcl::TComponent* Owner) : vcl::TComponent(Owner) {}

// Descendants leave their parent earlier, while their own kind is still known;
// this covers items that are no more than items.
TItem::~TItem() { SetParent(nullptr); }

void TItem::SetParent(TItemList* NewParent) {
  if (NewParent == FParent) return;
  if (FParent) FParent->RemoveItem(this);
  if (NewParent) NewParent->InsertItem(this);
}

int32_t TItem::Index() const {
  return FParent ? support::ListIndexOf(FParent->FItems, this) : -1;
}

void TItem::SetIndex(int32_t Value) {
  if (!FParent) return;
  const int32_t Current = Index();
  Value = std::clamp(Value, 0, FParent->Count() - 1);
  if (Value == Current) return;
  FParent->FItems->Move(Current, Value);
  Changed(kItemListChanged);
}

void TItem::Changed(int Code) {
  if (FParent) FParent->ItemChanged(this, Code);
}

std::string TItem::ItemText() const { return std::string(); }

vcl::TComponent* TItem::GetParentComponent() const { return FParent; }

void TItem::SetParentComponent(vcl::TComponent* Value) {
  if (auto* List = dynamic_cast<TItemList*>(Value)) SetParent(List);
}

// ---------------------------------------------------------------------------
// TItemList

TItemList::TItemList(vcl::TComponent* Owner) : TItem(Owner) {}

TItemList::~TItemList() { TItemList::Clear(); }

TItem* TItemList::Items(int32_t Index) const {
  return static_cast<TItem*>(support::ListItem(FItems, Index));
}

TItem* TItemList::FindItem(std::string_view Text) const {
  for (int32_t I = 0; I < Count(); ++I) {
    TItem* Item = Items(I);
    if (vcl::SameText(Item->ItemText(), Text)) return Item;
  }
  return nullptr;
}

void TItemList::Clear() {
  // Each child leaves the list while it is destroyed.
  while (Count() > 0) delete Items(Count() - 1);
}

void TItemList::ItemChanged(TItem* Item, int Code) {
  if (FObserver) FObserver(Item, Code);
}

void TItemList::InsertItem(TItem* Item) {
  if (support::ListIndexOf(FItems, Item) >= 0) return;
  Item->FreeNotification(this);
  support::ListAdd(FItems, Item);
  Item->FParent = this;
  ItemChanged(Item, kItemListChanged);
}

void TItemList::RemoveItem(TItem* Item) {
  if (support::ListRemove(FItems, Item) == nullptr) return;
  Item->FParent = nullptr;
  Item->RemoveFreeNotification(this);
  ItemChanged(Item, kItemListChanged);
}

void TItemList::Sort(const TItemCompare& Compare) {
  // A merge sort: a comparison that is not a consistent order gives some
  // order, never a read outside the list.
  support::ListSort(FItems, [&](void* A, void* B) {
    return Compare(static_cast<TItem*>(A), static_cast<TItem*>(B));
  });
}

void TItemList::BeginUpdate() { ++FUpdateCount; }

void TItemList::EndUpdate() { --FUpdateCount; }

void TItemList::GetChildren(const TGetChildProc& Proc, vcl::TComponent*) {
  for (int32_t I = 0; I < Count(); ++I) Proc(Items(I));
}

void TItemList::SetChildOrder(vcl::TComponent* Child, int Order) {
  for (int32_t I = 0; I < Count(); ++I)
    if (static_cast<vcl::TComponent*>(Items(I)) == Child) {
      Items(I)->SetIndex(Order);
      return;
    }
}

void TItemList::Notification(vcl::TComponent* Component, vcl::TOperationKind Operation) {
  TItem::Notification(Component, Operation);
  if (Operation != vcl::TOperationKind::opRemove) return;
  // Component may be half destroyed: it is only compared with the children.
  for (int32_t I = 0; I < Count(); ++I)
    if (static_cast<vcl::TComponent*>(Items(I)) == Component) {
      RemoveItem(Items(I));
      return;
    }
}

}  // namespace config
