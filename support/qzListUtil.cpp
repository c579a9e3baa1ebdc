/*
 * Implements lazy pointer lists over a vcl::TList held in a unique_ptr, created on first insertion
 * and reset when a deletion empties it. TClassList, the cursor stack and ListDestroyObjects build
 * on these lists. TClassList owns its TClassItem objects through such a list. Ordered adds place
 * descendants after their ancestors, so an inherited lookup scanning from the end finds the
 * nearest registered ancestor. The cursor stack stores previous cursor numbers as pointer values.
 * The slot routines forward to the class's operation table.
 */
#include "support/qzListUtil.h"

#include "platform/vcl/messages.h"

namespace support {

// ---------------------------------------------------------------------------
// Lazy lists

void* ListAdd(TLazyList& List, void* Item) {
  if (!List) List = std::make_unique<vcl::TList>();
  List->Add(Item);
  return Item;
}

void ListInsert(TLazyList& List, int Index, void* Item) {
  if (!List) {
    // Without a list only index 0 is valid; the error is raised before any list is created, so no
    // empty list is left behind.
    if (Index != 0) vcl::ListIndexError(Index);
    List = std::make_unique<vcl::TList>();
  }
  List->Insert(Index, Item);
}

int ListCount(const TLazyList& List) { return List ? List->Count() : 0; }

int ListIndexOf(const TLazyList& List, const void* Item) {
  return List ? List->IndexOf(Item) : -1;
}

void* ListItem(const TLazyList& List, int Index) {
  if (!List) vcl::ListIndexError(Index);
  return List->Get(Index);
}

void* ListDelete(TLazyList& List, int Index) {
  // ListItem validates the index, and raises when there is no list, before anything is deleted.
  void* Item = ListItem(List, Index);
  List->Delete(Index);
  // Resetting restores the no-list state that ListCount and ListPop test for.
  if (List->Count() == 0) List.reset();
  return Item;
}

void* ListRemove(TLazyList& List, const void* Item) {
  int Index = ListIndexOf(List, Item);
  return Index >= 0 ? ListDelete(List, Index) : nullptr;
}

void* ListPop(TLazyList& List) {
  // The last index is Count - 1; without a list there is nothing to pop.
  return List ? ListDelete(List, List->Count() - 1) : nullptr;
}

void ListSort(TLazyList& List, const TListCompare& Compare) {
  if (List) List->Sort(Compare);
}

void ListFree(TLazyList& List) { List.reset(); }

// Each object is popped before it is deleted, so its destructor never finds itself still in the
// list.
void ListDestroyObjects(TLazyList& List) {
  while (ListCount(List) > 0) delete static_cast<vcl::TObject*>(ListPop(List));
}

void ListClear(TLazyList& List) {
  ListDestroyObjects(List);
  ListFree(List);
}

// ---------------------------------------------------------------------------
// Small routines

int32_t Max(int32_t A, int32_t B) { return A > B ? A : B; }

void AppendDelimited(std::string& Text, const std::string& Item, const std::string& Delimiter) {
  if (!Text.empty()) Text += Delimiter;
  Text += Item;
}

bool InheritsFromClass(vcl::TClass Class, vcl::TClass Ancestor) {
  // A null Class yields false rather than a call through null.
  return Class && Class->InheritsFrom(Ancestor);
}

bool IsMainThread() { return vcl::IsMainThread(); }

void ForEachComponent(vcl::TComponent* Owner, vcl::TClass Class, const TComponentProc& Proc,
                      bool Recursive, void* Data) {
  for (int I = 0; I < Owner->ComponentCount(); ++I) {
    vcl::TComponent* C = Owner->Components(I);
    // Proc runs for the component before its own children are walked, and the walk descends
    // whether or not the component matched.
    if (C->InheritsFrom(Class)) Proc(C, Data);
    if (Recursive) ForEachComponent(C, Class, Proc, Recursive, Data);
  }
}

// ---------------------------------------------------------------------------
// Wait cursor

namespace {
// Cursor numbers pushed by the main thread, stored in the pointers.
TLazyList& CursorStack() {
  static TLazyList Stack;
  return Stack;
}
}  // namespace

void PushCursor(int Cursor) {
  if (!IsMainThread()) return;
  // The cursor in force is saved as a pointer-sized integer, then replaced.
  ListAdd(CursorStack(), reinterpret_cast<void*>(static_cast<intptr_t>(vcl::Screen().Cursor())));
  vcl::Screen().SetCursor(Cursor);
}

void PopCursor() {
  if (!IsMainThread()) return;
  // An empty stack pops none, which is the default cursor 0.
  vcl::Screen().SetCursor(static_cast<int>(reinterpret_cast<intptr_t>(ListPop(CursorStack()))));
}

// ---------------------------------------------------------------------------
// TClassList

TClassList::~TClassList() {
  while (Count() > 0) Delete(Count() - 1);
}

int TClassList::IndexOf(vcl::TClass Class, bool Inherited) const {
  if (!Inherited) {
    for (int I = 0; I < Count(); ++I)
      if (Items(I)->Class() == Class) return I;
    return -1;
  }
  // With ordered adds, the first hit from the end is the most specific registered ancestor. For
  // entries [A, B] where B descends from A, a class C descending from B matches B at index 1.
  for (int I = Count() - 1; I >= 0; --I)
    if (InheritsFromClass(Class, Items(I)->Class())) return I;
  return -1;
}

TClassItem* TClassList::Add(vcl::TClass Class, intptr_t Value, bool Ordered,
                            const std::string& Name) {
  // The unique_ptr frees the item if the insert throws; release hands ownership to the list only
  // after the insert succeeds.
  auto Item = std::make_unique<TClassItem>(Class, Value, Name);
  if (!Ordered) {
    ListAdd(FList, Item.get());
  } else {
    // For entries [A, B] where B descends from A, adding C that descends from A but not from B:
    // the scan passes B, stops at A (index 0), and inserts C at 1, before B.
    int Index = Count() - 1;
    while (Index >= 0 && !InheritsFromClass(Class, Items(Index)->Class())) --Index;
    ListInsert(FList, Index + 1, Item.get());
  }
  return Item.release();
}

void TClassList::Register(vcl::TClass Class, intptr_t Value, bool Ordered,
                          const std::string& Name) {
  // The lookup is exact, so a descendant of a registered class still gets its own entry.
  if (IndexOf(Class, false) < 0) Add(Class, Value, Ordered, Name);
}

// ListDelete returns the removed item, which the list owned, so it is destroyed here.
void TClassList::Delete(int Index) { delete static_cast<TClassItem*>(ListDelete(FList, Index)); }

// ---------------------------------------------------------------------------
// Operation replacement

int VirtualSlotOf(vcl::TClass Class, vcl::TOperation Operation) {
  // Slots run from 1 to SlotCount inclusive, and 0 is returned when Operation is in none of them.
  for (int Slot = 1; Slot <= Class->SlotCount(); ++Slot)
    if (Class->OperationAt(Slot) == Operation) return Slot;
  return 0;
}

vcl::TOperation VirtualOperationAt(vcl::TClass Class, int Slot) {
  return Class->OperationAt(Slot);
}

vcl::TOperation ReplaceVirtualOperation(vcl::TClass Class, int Slot,
                                        vcl::TOperation NewOperation) {
  return Class->ReplaceOperation(Slot, NewOperation);
}

}  // namespace support
