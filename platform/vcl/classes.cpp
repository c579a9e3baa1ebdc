/*
 * Implements the class registry, property metadata checks, per-class operation tables, the default
 * assignment of TPersistent and the pointer list TList. Each TClassInfo enters itself by name in
 * one process-wide table when it is constructed, and FindClass reads that table under its mutex.
 * An operation table starts as a snapshot of the parent's entries and grows by name while its
 * class is defined.
 */
#include "platform/vcl/classes.h"

#include <algorithm>
#include <map>

#include "platform/vcl/syncobjs.h"

namespace vcl {

namespace {

constexpr const char* SListIndexError = "List index out of bounds (%d)";
constexpr const char* SAssignError = "Cannot assign a %s to a %s";

// Orders names ignoring ASCII letter case, so "TList" and "tlist" are one key of the class table.
struct TAsciiLess {
  bool operator()(const std::string& A, const std::string& B) const {
    return CompareTextAscii(A, B) < 0;
  }
};

// The registered classes by name.
struct TClassTable {
  TMutex Lock;
  std::map<std::string, TClass, TAsciiLess> ByName GUARDED_BY(Lock);
};

TClassTable& ClassTable() {
  // Allocated once and never deleted, so the table outlives any static object of other files that
  // still looks up classes.
  static auto* T = new TClassTable();
  return *T;
}

}  // namespace

// ---------------------------------------------------------------------------

int TEnumTypeInfo::IndexOf(std::string_view Identifier) const {
  for (size_t I = 0; I < Identifiers.size(); ++I)
    if (SameTextAscii(Identifiers[I], Identifier)) return static_cast<int>(I);
  return -1;
}

const TEnumTypeInfo& TEnumTypeInfo::BooleanType() {
  // IsBoolean compares addresses, so only this instance counts as Boolean, not a copy with the
  // same identifiers.
  static const TEnumTypeInfo B{"Boolean", {"False", "True"}};
  return B;
}

bool TPropInfo::IsWritable() const {
  switch (Kind) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkEnumeration:
    case TTypeKind::tkSet:
      return static_cast<bool>(SetOrd);
    case TTypeKind::tkString:
      return static_cast<bool>(SetStr);
    case TTypeKind::tkClass:
      // An owned string list is filled in place, which counts as writable.
      return static_cast<bool>(SetObj) ||
             (PropClass() && PropClass()->InheritsFrom(&TStrings::StaticClass()));
    case TTypeKind::tkMethod:
      // Event properties get a no-op SetObj from TClassBuilder::Event, so every event counts as
      // writable.
      return static_cast<bool>(SetObj);
  }
  return false;
}

bool TPropInfo::IsStored(const TObject& Instance) const {
  switch (Stored) {
    case TStoredRule::Always:
      return true;
    case TStoredRule::Never:
      return false;
    case TStoredRule::Condition:
      // A Condition rule without a condition function counts as not stored.
      return StoredCondition && StoredCondition(Instance);
  }
  return true;
}

// ---------------------------------------------------------------------------

TClassInfo::TClassInfo(std::string AName, TClass AParent) : Name(std::move(AName)), Parent(AParent) {
  if (Parent) {
    // Copies the parent's entries as they are now; a later ReplaceOperation on the parent does not
    // reach this class. Without a parent the table starts empty.
    FSlotNames = Parent->FSlotNames;
    FSlots.reset(new std::atomic<TOperation>[FSlotNames.size()]);
    for (size_t I = 0; I < FSlotNames.size(); ++I) FSlots[I].store(Parent->FSlots[I].load());
  }
  TClassTable& T = ClassTable();
  TMutexLock G(&T.Lock);
  // emplace keeps an existing entry, so of two classes with the same name (in any case) the first
  // one constructed is the one found.
  T.ByName.emplace(Name, this);
}

bool TClassInfo::InheritsFrom(TClass Ancestor) const {
  // The walk starts at the class itself, so a class inherits from itself.
  for (TClass C = this; C; C = C->Parent)
    if (C == Ancestor) return true;
  return false;
}

std::vector<const TPropInfo*> TClassInfo::Properties() const {
  std::vector<TClass> Chain;
  for (TClass C = this; C; C = C->Parent) Chain.push_back(C);
  std::vector<const TPropInfo*> R;
  // The chain runs from this class up to the root; walking it backwards puts TObject's properties
  // first, then TPersistent's, and so on down.
  for (auto It = Chain.rbegin(); It != Chain.rend(); ++It)
    for (const TPropInfo& P : (*It)->DeclaredProperties) R.push_back(&P);
  return R;
}

const TPropInfo* TClassInfo::FindProperty(std::string_view PropName) const {
  // Searching from this class upward lets a descendant's property hide an ancestor's of the same
  // name.
  for (TClass C = this; C; C = C->Parent)
    for (const TPropInfo& P : C->DeclaredProperties)
      if (SameTextAscii(P.Name, PropName)) return &P;
  return nullptr;
}

int TClassInfo::SlotOf(std::string_view OperationName) const {
  for (size_t I = 0; I < FSlotNames.size(); ++I)
    if (FSlotNames[I] == OperationName) return static_cast<int>(I) + 1;
  return 0;
}

TOperation TClassInfo::OperationAt(int Slot) const {
  // Slot 0 from a failed SlotOf, or any out-of-range slot, yields nullptr.
  if (Slot < 1 || Slot > SlotCount()) return nullptr;
  return FSlots[Slot - 1].load(std::memory_order_acquire);
}

TOperation TClassInfo::ReplaceOperation(int Slot, TOperation Operation) const {
  if (Slot < 1 || Slot > SlotCount()) return nullptr;
  // exchange hands back the previous entry atomically, so each of two concurrent replacements sees
  // a distinct predecessor.
  return FSlots[Slot - 1].exchange(Operation, std::memory_order_acq_rel);
}

void TClassInfo::DefineOperation(std::string OperationName, TOperation Operation) {
  if (int Slot = SlotOf(OperationName)) {
    FSlots[Slot - 1].store(Operation);
    return;
  }
  // A new name grows the table by one: with two inherited slots, the new operation gets slot 3.
  const size_t N = FSlotNames.size();
  std::unique_ptr<std::atomic<TOperation>[]> Slots(new std::atomic<TOperation>[N + 1]);
  for (size_t I = 0; I < N; ++I) Slots[I].store(FSlots[I].load());
  Slots[N].store(Operation);
  FSlots = std::move(Slots);
  FSlotNames.push_back(std::move(OperationName));
}

TClass FindClass(std::string_view Name) {
  TClassTable& T = ClassTable();
  TMutexLock G(&T.Lock);
  auto It = T.ByName.find(std::string(Name));
  return It == T.ByName.end() ? nullptr : It->second;
}

// ---------------------------------------------------------------------------

const TClassInfo& TObject::StaticClass() {
  // Defined by hand since TObject has no parent to pass to VCL_DEFINE_CLASS.
  static TClassInfo* Info = new TClassInfo("TObject", nullptr);
  return *Info;
}

VCL_DEFINE_CLASS(TPersistent, TObject)

void TPersistent::Assign(const TPersistent& Source) { Source.AssignTo(*this); }

void TPersistent::AssignTo(TPersistent& Dest) const {
  // Assign calls Source.AssignTo, so a kind that accepts no source ends here, e.g. "Cannot assign
  // a TStringList to a TComponent".
  throw EConvertError(Format(SAssignError, ClassName(), Dest.ClassName()));
}

TObject* TPersistent::ExtraProperty(std::string_view) { return nullptr; }

// ---------------------------------------------------------------------------

void ListIndexError(int Index) { throw EListError(Format(SListIndexError, Index)); }

VCL_DEFINE_CLASS(TList, TObject)

void* TList::Get(int Index) const {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  return FItems[Index];
}

void TList::Put(int Index, void* Item) {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  FItems[Index] = Item;
}

int TList::Add(void* Item) {
  FItems.push_back(Item);
  // The new item's index is the count before the push.
  return Count() - 1;
}

void TList::Insert(int Index, void* Item) {
  // Unlike Get and Put, Index == Count is accepted and appends.
  if (Index < 0 || Index > Count()) ListIndexError(Index);
  FItems.insert(FItems.begin() + Index, Item);
}

void TList::Delete(int Index) {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  FItems.erase(FItems.begin() + Index);
}

int TList::IndexOf(const void* Item) const {
  auto It = std::find(FItems.begin(), FItems.end(), Item);
  return It == FItems.end() ? -1 : static_cast<int>(It - FItems.begin());
}

// Removes only the first occurrence, compared by pointer value.
int TList::Remove(const void* Item) {
  int I = IndexOf(Item);
  if (I >= 0) Delete(I);
  return I;
}

void* TList::Extract(const void* Item) {
  int I = IndexOf(Item);
  // nullptr both when the item is absent and when a stored null item is extracted.
  if (I < 0) return nullptr;
  void* P = FItems[I];
  Delete(I);
  return P;
}

// From == To returns before any bounds check. For [a,b,c], Move(0,2) deletes a, giving [b,c], then
// inserts it at 2: [b,c,a].
void TList::Move(int From, int To) {
  if (From == To) return;
  void* Item = Get(From);
  Delete(From);
  Insert(To, Item);
}

void TList::Exchange(int A, int B) {
  // Both indices are checked before the swap, so a bad one leaves the list unchanged.
  if (A < 0 || A >= Count()) ListIndexError(A);
  if (B < 0 || B >= Count()) ListIndexError(B);
  std::swap(FItems[A], FItems[B]);
}

void TList::Sort(const std::function<int(void*, void*)>& Compare) {
  // Compare returns negative, zero or positive; the stable sort keeps items that compare as zero
  // in their current order.
  std::stable_sort(FItems.begin(), FItems.end(),
                   [&](void* A, void* B) { return Compare(A, B) < 0; });
}

}  // namespace vcl
