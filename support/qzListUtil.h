// Lists that exist only while they hold something, a registry that maps
// classes to values with lookup by inheritance, iteration over owned
// components, the main-thread test, the wait-cursor stack, and the
// replacement of one overridable operation of a class for all its instances.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/vcl/classes.h"

namespace support {

// ---------------------------------------------------------------------------
// Lazy lists: a list of pointers that is none (empty pointer) while it holds
// nothing. The first addition creates it; a deletion that empties it destroys
// it again.

using TLazyList = std::unique_ptr<vcl::TList>;
using TListCompare = std::function<int(void*, void*)>;

void* ListAdd(TLazyList& List, void* Item);
// Index may equal the count (append); other positions out of range fail with
// "List index out of bounds (%d)".
void ListInsert(TLazyList& List, int Index, void* Item);
int ListCount(const TLazyList& List);
// Position of the first equal item; -1 when absent or without a list.
int ListIndexOf(const TLazyList& List, const void* Item);
// "List index out of bounds (%d)" without a list or for an index out of range.
void* ListItem(const TLazyList& List, int Index);
void* ListDelete(TLazyList& List, int Index);
// The removed item, or nullptr when Item is not in the list.
void* ListRemove(TLazyList& List, const void* Item);
// The last item, removed; nullptr without a list.
void* ListPop(TLazyList& List);
void ListSort(TLazyList& List, const TListCompare& Compare);
// Destroys the list, not its items.
void ListFree(TLazyList& List);
// The items must be objects: each is removed, then destroyed, the last first.
void ListDestroyObjects(TLazyList& List);
void ListClear(TLazyList& List);

// ---------------------------------------------------------------------------
// Small routines

int32_t Max(int32_t A, int32_t B);
// Appends Delimiter first unless Text is empty.
void AppendDelimited(std::string& Text, const std::string& Item, const std::string& Delimiter);
// True when Ancestor is Class or one of its ancestors.
bool InheritsFromClass(vcl::TClass Class, vcl::TClass Ancestor);
bool IsMainThread();

using TComponentProc = std::function<void(vcl::TComponent* Component, void* Data)>;
// Calls Proc for each component owned by Owner, in order, that is of Class or
// a descendant; with Recursive, descends into every owned component whatever
// its class. Proc must not destroy components of the walked subtree.
void ForEachComponent(vcl::TComponent* Owner, vcl::TClass Class, const TComponentProc& Proc,
                      bool Recursive, void* Data);

// ---------------------------------------------------------------------------
// Wait cursor. Both calls act only in the main thread; elsewhere they do
// nothing. Callers pop on every path (TCursorGuard).

void PushCursor(int Cursor);
// Restores the last pushed cursor; the default cursor when none is pushed.
void PopCursor();

class TCursorGuard {
 public:
  explicit TCursorGuard(int Cursor) { PushCursor(Cursor); }
  ~TCursorGuard() { PopCursor(); }
  TCursorGuard(const TCursorGuard&) = delete;
  TCursorGuard& operator=(const TCursorGuard&) = delete;
};

// ---------------------------------------------------------------------------
// Class registry

class TClassItem {
 public:
  TClassItem(vcl::TClass Class, intptr_t Value, std::string Name)
      : FClass(Class), FValue(Value), FName(std::move(Name)) {}
  vcl::TClass Class() const { return FClass; }
  // Pointer-sized: in this system it holds the address of a handler routine.
  intptr_t Value() const { return FValue; }
  const std::string& Name() const { return FName; }

 private:
  vcl::TClass FClass;
  intptr_t FValue;
  std::string FName;
};

// An ordered list of entries that it owns. Not thread-safe: registries are
// filled before other threads run.
class TClassList {
 public:
  TClassList() = default;
  ~TClassList();
  TClassList(const TClassList&) = delete;
  TClassList& operator=(const TClassList&) = delete;

  int Count() const { return ListCount(FList); }
  // "List index out of bounds (%d)" for an index out of range.
  TClassItem* Items(int Index) const { return static_cast<TClassItem*>(ListItem(FList, Index)); }
  // With Inherited false: the first entry for exactly Class. With Inherited
  // true: the entry nearest the end whose class is Class or an ancestor of it.
  // -1 when none.
  int IndexOf(vcl::TClass Class, bool Inherited) const;
  // With Ordered, the entry goes directly after the last entry of Class or an
  // ancestor (at the front when there is none), so that every class stands
  // behind its registered ancestors; otherwise it is appended.
  TClassItem* Add(vcl::TClass Class, intptr_t Value, bool Ordered, const std::string& Name);
  // The first registration of a class stays in force.
  void Register(vcl::TClass Class, intptr_t Value, bool Ordered, const std::string& Name);
  void Delete(int Index);

 private:
  TLazyList FList;
};

// ---------------------------------------------------------------------------
// Replacement of an overridable operation (a slot of the class's operation
// table). The replacement applies to every instance of exactly that class at
// once; callers do it while no other thread uses the class.

// 1-based slot holding Operation in Class's table; Operation must be one of its
// entries (0 otherwise, which callers must not pass on).
int VirtualSlotOf(vcl::TClass Class, vcl::TOperation Operation);
vcl::TOperation VirtualOperationAt(vcl::TClass Class, int Slot);
// Stores NewOperation in Slot and returns the previous entry. A slot outside
// the table cannot be written: nothing is stored and nullptr is returned.
vcl::TOperation ReplaceVirtualOperation(vcl::TClass Class, int Slot, vcl::TOperation NewOperation);

}  // namespace support
