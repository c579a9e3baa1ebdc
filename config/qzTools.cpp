#include "config/qzTools.h"

#include <algorithm>

namespace config {

VCL_DEFINE_CLASS(TItem, vcl::TComponent)
VCL_DEFINE_CLASS(TItemList, TItem)

namespace {

// Whether every character of Text is a well-formed UTF-8 sequence of a code
// point below 0x110000, read as the text comparison reads it.
bool IsWholeUtf8(std::string_view Text) {
  for (size_t I = 0; I < Text.size();) {
    const unsigned char C = static_cast<unsigned char>(Text[I]);
    if (C < 0x80) {
      ++I;
      continue;
    }
    const size_t Len = (C & 0xE0) == 0xC0 ? 2 : (C & 0xF0) == 0xE0 ? 3 : (C & 0xF8) == 0xF0 ? 4 : 0;
    if (Len == 0 || I + Len > Text.size()) return false;
    uint32_t V = C & (0xFF >> (Len + 1));
    for (size_t K = 1; K < Len; ++K) {
      const unsigned char D = static_cast<unsigned char>(Text[I + K]);
      if ((D & 0xC0) != 0x80) return false;
      V = (V << 6) | (D & 0x3F);
    }
    if (V >= 0x110000) return false;
    I += Len;
  }
  return true;
}

// The key two texts share exactly when they are the same text ignoring
// letter case: each character folded as the comparison folds it (the lower
// case of its upper case). False for a text that is not UTF-8, which the
// comparison never finds equal to a UTF-8 text.
bool FoldedKey(std::string_view Text, std::string& Key) {
  if (!IsWholeUtf8(Text)) return false;
  Key = vcl::AnsiLowerCase(vcl::AnsiUpperCase(Text));
  return true;
}

}  // namespace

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

void TItem::ItemTextChanged() {
  if (!FParent) return;
  FParent->UnindexName(this);
  FParent->IndexName(this);
}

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
  TItem* First = nullptr;
  int32_t FirstIndex = -1;
  auto Consider = [&](TItem* Item) {
    if (!vcl::SameText(Item->ItemText(), Text)) return;
    if (!First) {
      First = Item;
      return;
    }
    // Several children match: the earliest in the list.
    if (FirstIndex < 0) FirstIndex = First->Index();
    const int32_t Index = Item->Index();
    if (Index < FirstIndex) {
      First = Item;
      FirstIndex = Index;
    }
  };
  std::string Key;
  if (FoldedKey(Text, Key)) {
    const auto [Begin, End] = FNameIndex.equal_range(Key);
    for (auto It = Begin; It != End; ++It) Consider(It->second);
  } else {
    for (TItem* Item : FUnkeyedNames) Consider(Item);
  }
  return First;
}

void TItemList::IndexName(TItem* Item) {
  Item->FNameKeyed = FoldedKey(Item->ItemText(), Item->FNameKey);
  if (Item->FNameKeyed)
    FNameIndex.emplace(Item->FNameKey, Item);
  else
    FUnkeyedNames.push_back(Item);
}

void TItemList::UnindexName(TItem* Item) {
  // Reads only the item's own record of its key: the item may be in its
  // destructor, past its ItemText override.
  if (Item->FNameKeyed) {
    const auto [Begin, End] = FNameIndex.equal_range(Item->FNameKey);
    for (auto It = Begin; It != End; ++It)
      if (It->second == Item) {
        FNameIndex.erase(It);
        break;
      }
  } else {
    auto It = std::find(FUnkeyedNames.rbegin(), FUnkeyedNames.rend(), Item);
    if (It != FUnkeyedNames.rend()) FUnkeyedNames.erase(std::next(It).base());
  }
  Item->FNameKey.clear();
  Item->FNameKeyed = false;
}

void TItemList::Clear() {
  // Each child leaves the list while it is destroyed.
  while (Count() > 0) delete Items(Count() - 1);
}

void TItemList::ItemChanged(TItem* Item, int Code) {
  if (FObserver) FObserver(Item, Code);
}

void TItemList::InsertItem(TItem* Item) {
  // An item is in its parent's list exactly while its Parent is set.
  if (Item->FParent == this) return;
  support::ListAdd(FItems, Item);
  Item->FParent = this;
  IndexName(Item);
  ItemChanged(Item, kItemListChanged);
}

void TItemList::RemoveItem(TItem* Item) {
  if (Item->FParent != this) return;
  int32_t Index = Count() - 1;
  while (Index >= 0 && Items(Index) != Item) --Index;
  if (Index < 0) return;
  support::ListDelete(FItems, Index);
  UnindexName(Item);
  Item->FParent = nullptr;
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
  // No destruction notice concerns the children: a child leaves the list in
  // its own destructor (TItem::~TItem), before its notices are sent.
  TItem::Notification(Component, Operation);
}

}  // namespace config
