// Component model: the object root with class information and declared
// properties, replaceable per-class operations, TComponent, TList, TStrings.
//
// Every class that takes part in the model declares itself with
// VCL_DECLARE_CLASS(T) in its body and VCL_DEFINE_CLASS(T, Parent, ...) in one
// .cpp file; the definition lists its declared (published) properties in
// order, after its ancestors'. The component stream, the settings classes and
// the stored layout of data modules all work from this list.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vcl/sysutils.h"

namespace vcl {

class TObject;
class TComponent;
class TStrings;
struct TClassInfo;
using TClass = const TClassInfo*;

// ---------------------------------------------------------------------------
// Property metadata

enum class TTypeKind {
  tkInteger,      // 32-bit signed
  tkEnumeration,  // ordinal into the identifiers of EnumType (Boolean too)
  tkSet,          // bit mask over the identifiers of EnumType (at most 32)
  tkString,
  tkClass,        // an object: a string list owned by the object, or a reference
  tkMethod,       // an event handler
};

struct TEnumTypeInfo {
  std::string Name;
  std::vector<std::string> Identifiers;  // in value order
  bool IsBoolean() const { return this == &BooleanType(); }
  // Index of an identifier ignoring ASCII letter case, or -1.
  int IndexOf(std::string_view Identifier) const;
  static const TEnumTypeInfo& BooleanType();  // "False", "True"
};

enum class TStoredRule { Always, Never, Condition };

struct TPropInfo {
  std::string Name;
  TTypeKind Kind = TTypeKind::tkInteger;
  const TEnumTypeInfo* EnumType = nullptr;  // tkEnumeration and tkSet
  // tkClass: the class of the value. Looked up on use, so that a class may
  // declare a reference to its own kind.
  TClass (*PropClassOf)() = nullptr;
  TClass PropClass() const { return PropClassOf ? PropClassOf() : nullptr; }

  // Ordinal kinds (integer, enumeration, Boolean as 0/1, set as bit mask).
  std::function<int32_t(const TObject&)> GetOrd;
  std::function<void(TObject&, int32_t)> SetOrd;
  // Strings.
  std::function<std::string(const TObject&)> GetStr;
  std::function<void(TObject&, const std::string&)> SetStr;
  // Objects: the value; SetObj is empty for an owned object (a string list is
  // filled in place, never replaced).
  std::function<TObject*(const TObject&)> GetObj;
  std::function<void(TObject&, TObject*)> SetObj;
  // Event handlers: whether one is set.
  std::function<bool(const TObject&)> IsAssigned;

  std::optional<int32_t> Default;  // ordinal kinds only
  TStoredRule Stored = TStoredRule::Always;
  std::function<bool(const TObject&)> StoredCondition;

  bool IsWritable() const;
  bool IsStored(const TObject& Instance) const;

  // Fluent settings used in class definitions.
  TPropInfo& WithDefault(int32_t Value) { Default = Value; return *this; }
  TPropInfo& NotStored() { Stored = TStoredRule::Never; return *this; }
  TPropInfo& StoredWhen(std::function<bool(const TObject&)> Condition) {
    Stored = TStoredRule::Condition;
    StoredCondition = std::move(Condition);
    return *this;
  }
};

// ---------------------------------------------------------------------------
// Class information

// A replaceable operation: a plain function pointer, type-erased. The class
// that declares the slot documents its signature.
using TOperation = void (*)();

struct TClassInfo {
  TClassInfo(std::string Name, TClass Parent);
  TClassInfo(const TClassInfo&) = delete;
  TClassInfo& operator=(const TClassInfo&) = delete;

  std::string Name;
  TClass Parent;
  // Creates an instance owned by Owner; empty for abstract classes and for
  // classes that are not components.
  std::function<TComponent*(TComponent* Owner)> Create;
  // Properties declared by this class alone, in declared order.
  std::vector<TPropInfo> DeclaredProperties;

  bool InheritsFrom(TClass Ancestor) const;
  // Ancestors' properties first, then this class's, in declared order.
  std::vector<const TPropInfo*> Properties() const;
  // Property by name ignoring ASCII letter case, searched in Properties().
  const TPropInfo* FindProperty(std::string_view PropName) const;

  // Replaceable operations. A class starts with a copy of its parent's table
  // and may add slots or override entries while it is defined; afterwards an
  // entry changes only through ReplaceOperation, and only for this exact class.
  int SlotCount() const { return static_cast<int>(FSlotNames.size()); }
  // 1-based slot of a named operation, or 0.
  int SlotOf(std::string_view OperationName) const;
  TOperation OperationAt(int Slot) const;
  // Stores Operation in Slot and returns the previous entry.
  TOperation ReplaceOperation(int Slot, TOperation Operation) const;
  // While defining: a new slot, or a new entry for an inherited one.
  void DefineOperation(std::string OperationName, TOperation Operation);

 private:
  std::vector<std::string> FSlotNames;
  std::unique_ptr<std::atomic<TOperation>[]> FSlots;
};

// A class by name (ignoring ASCII letter case) among all defined classes, or nullptr.
TClass FindClass(std::string_view Name);

namespace internal {
template <class C>
TClass StaticClassOf() {
  return &C::StaticClass();
}
}  // namespace internal

// Helper to declare properties of T with member accessors.
template <class T>
class TClassBuilder {
 public:
  explicit TClassBuilder(TClassInfo& Info) : FInfo(Info) {}

  TPropInfo& Integer(std::string Name, int32_t (T::*Get)() const, void (T::*Set)(int32_t)) {
    TPropInfo& P = Add(std::move(Name), TTypeKind::tkInteger);
    P.GetOrd = [Get](const TObject& O) { return (static_cast<const T&>(O).*Get)(); };
    if (Set) P.SetOrd = [Set](TObject& O, int32_t V) { (static_cast<T&>(O).*Set)(V); };
    return P;
  }
  TPropInfo& Boolean(std::string Name, bool (T::*Get)() const, void (T::*Set)(bool)) {
    TPropInfo& P = Add(std::move(Name), TTypeKind::tkEnumeration);
    P.EnumType = &TEnumTypeInfo::BooleanType();
    P.GetOrd = [Get](const TObject& O) { return (static_cast<const T&>(O).*Get)() ? 1 : 0; };
    if (Set) P.SetOrd = [Set](TObject& O, int32_t V) { (static_cast<T&>(O).*Set)(V != 0); };
    return P;
  }
  template <class E>
  TPropInfo& Enumeration(std::string Name, const TEnumTypeInfo& Type, E (T::*Get)() const,
                         void (T::*Set)(E)) {
    TPropInfo& P = Add(std::move(Name), TTypeKind::tkEnumeration);
    P.EnumType = &Type;
    P.GetOrd = [Get](const TObject& O) { return static_cast<int32_t>((static_cast<const T&>(O).*Get)()); };
    if (Set) P.SetOrd = [Set](TObject& O, int32_t V) { (static_cast<T&>(O).*Set)(static_cast<E>(V)); };
    return P;
  }
  // A set as a bit mask: bit i stands for identifier i of Element.
  TPropInfo& Set(std::string Name, const TEnumTypeInfo& Element, uint32_t (T::*Get)() const,
                 void (T::*SetFn)(uint32_t)) {
    TPropInfo& P = Add(std::move(Name), TTypeKind::tkSet);
    P.EnumType = &Element;
    P.GetOrd = [Get](const TObject& O) { return static_cast<int32_t>((static_cast<const T&>(O).*Get)()); };
    if (SetFn) P.SetOrd = [SetFn](TObject& O, int32_t V) { (static_cast<T&>(O).*SetFn)(static_cast<uint32_t>(V)); };
    return P;
  }
  TPropInfo& String(std::string Name, const std::string& (T::*Get)() const,
                    void (T::*Set)(const std::string&)) {
    TPropInfo& P = Add(std::move(Name), TTypeKind::tkString);
    P.GetStr = [Get](const TObject& O) { return (static_cast<const T&>(O).*Get)(); };
    if (Set) P.SetStr = [Set](TObject& O, const std::string& V) { (static_cast<T&>(O).*Set)(V); };
    return P;
  }
  TPropInfo& String(std::string Name, std::string (T::*Get)() const,
                    void (T::*Set)(const std::string&)) {
    TPropInfo& P = Add(std::move(Name), TTypeKind::tkString);
    P.GetStr = [Get](const TObject& O) { return (static_cast<const T&>(O).*Get)(); };
    if (Set) P.SetStr = [Set](TObject& O, const std::string& V) { (static_cast<T&>(O).*Set)(V); };
    return P;
  }
  // A string list that the object owns; it is filled in place.
  TPropInfo& Strings(std::string Name, TStrings* (T::*Get)() const);
  // A reference to another component (or nullptr).
  template <class C>
  TPropInfo& Reference(std::string Name, C* (T::*Get)() const, void (T::*SetFn)(C*)) {
    TPropInfo& P = Add(std::move(Name), TTypeKind::tkClass);
    P.PropClassOf = &internal::StaticClassOf<C>;
    P.GetObj = [Get](const TObject& O) -> TObject* { return (static_cast<const T&>(O).*Get)(); };
    if (SetFn) P.SetObj = [SetFn](TObject& O, TObject* V) { (static_cast<T&>(O).*SetFn)(static_cast<C*>(V)); };
    return P;
  }
  TPropInfo& Event(std::string Name, bool (T::*Assigned)() const) {
    TPropInfo& P = Add(std::move(Name), TTypeKind::tkMethod);
    P.IsAssigned = [Assigned](const TObject& O) { return (static_cast<const T&>(O).*Assigned)(); };
    P.SetObj = [](TObject&, TObject*) {};
    return P;
  }
  void Operation(std::string Name, TOperation Op) { FInfo.DefineOperation(std::move(Name), Op); }
  TClassInfo& Info() { return FInfo; }

 private:
  TPropInfo& Add(std::string Name, TTypeKind Kind) {
    FInfo.DeclaredProperties.push_back(TPropInfo{});
    TPropInfo& P = FInfo.DeclaredProperties.back();
    P.Name = std::move(Name);
    P.Kind = Kind;
    return P;
  }
  TClassInfo& FInfo;
};

// In the class body.
#define VCL_DECLARE_CLASS(T)                                                   \
 public:                                                                       \
  static const ::vcl::TClassInfo& StaticClass();                               \
  ::vcl::TClass ClassType() const override { return &T::StaticClass(); }      \
                                                                               \
 private:

// In one .cpp file. Describe is a callable taking TClassBuilder<T>& (may be
// omitted). Components with a constructor (TComponent* Owner) get a factory.
#define VCL_DEFINE_CLASS(T, Parent, ...)                                       \
  const ::vcl::TClassInfo& T::StaticClass() {                                  \
    static ::vcl::TClassInfo* Info = [] {                                      \
      auto* I = new ::vcl::TClassInfo(#T, &Parent::StaticClass());             \
      ::vcl::internal::SetFactory<T>(*I);                                      \
      ::vcl::TClassBuilder<T> B(*I);                                           \
      ::vcl::internal::Describe<T>(B, ##__VA_ARGS__);                          \
      return I;                                                                \
    }();                                                                       \
    return *Info;                                                              \
  }                                                                            \
  [[maybe_unused]] static const ::vcl::TClassInfo& T##_ClassInfoAtStart =      \
      T::StaticClass();

// ---------------------------------------------------------------------------
// TObject

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;

  static const TClassInfo& StaticClass();
  virtual TClass ClassType() const { return &StaticClass(); }
  const std::string& ClassName() const { return ClassType()->Name; }
  bool InheritsFrom(TClass Ancestor) const { return ClassType()->InheritsFrom(Ancestor); }
  template <class T>
  bool Is() const { return InheritsFrom(&T::StaticClass()); }

  // Looks up a replaceable operation of this object's exact class.
  template <class Fn>
  Fn* Operation(int Slot) const {
    return reinterpret_cast<Fn*>(ClassType()->OperationAt(Slot));
  }
};

// ---------------------------------------------------------------------------
// TPersistent: an object that can take the values of another of its kind.

class TPersistent : public TObject {
  VCL_DECLARE_CLASS(TPersistent)
 public:
  // Copies Source's values; raises EConvertError "Cannot assign a %s to a %s"
  // when the kinds do not fit.
  virtual void Assign(const TPersistent& Source);

  // Extra properties that the class answers itself when its stored form names
  // them (a string list answers "Strings"). Returns nullptr when unknown.
  virtual TObject* ExtraProperty(std::string_view Name);

 protected:
  virtual void AssignTo(TPersistent& Dest) const;
};

// ---------------------------------------------------------------------------
// TList: a list of untyped pointers.

class TList : public TObject {
  VCL_DECLARE_CLASS(TList)
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  void* Get(int Index) const;     // "List index out of bounds (%d)"
  void Put(int Index, void* Item);
  int Add(void* Item);
  void Insert(int Index, void* Item);
  void Delete(int Index);
  int IndexOf(const void* Item) const;
  int Remove(const void* Item);  // index removed from, or -1
  void* Extract(const void* Item);
  void Move(int From, int To);
  void Exchange(int A, int B);
  void Clear() { FItems.clear(); }
  void* First() const { return Get(0); }
  void* Last() const { return Get(Count() - 1); }
  void Sort(const std::function<int(void*, void*)>& Compare);
  std::vector<void*>& Items() { return FItems; }
  const std::vector<void*>& Items() const { return FItems; }

 private:
  std::vector<void*> FItems;
};

// "List index out of bounds (%d)"
[[noreturn]] void ListIndexError(int Index);

// ---------------------------------------------------------------------------
// Events

using TNotifyEvent = std::function<void(TObject* Sender)>;

// ---------------------------------------------------------------------------
// TStrings / TStringList

enum class TDuplicates { dupIgnore, dupAccept, dupError };

class TStrings : public TPersistent {
  VCL_DECLARE_CLASS(TStrings)
 public:
  virtual int Count() const = 0;
  virtual std::string Get(int Index) const = 0;
  virtual void Put(int Index, const std::string& S) = 0;
  virtual TObject* GetObject(int Index) const = 0;
  virtual void PutObject(int Index, TObject* Object) = 0;
  virtual void Insert(int Index, const std::string& S) = 0;
  virtual void Delete(int Index) = 0;
  virtual void Clear() = 0;

  std::string operator[](int Index) const { return Get(Index); }
  virtual int Add(const std::string& S);
  int AddObject(const std::string& S, TObject* Object);
  void InsertObject(int Index, const std::string& S, TObject* Object);
  void AddStrings(const TStrings& Other);
  void Append(const std::string& S) { Add(S); }
  virtual int IndexOf(std::string_view S) const;  // ignoring letter case (user's locale)
  int IndexOfObject(const TObject* Object) const;
  virtual void Move(int From, int To);
  virtual void Exchange(int A, int B);
  bool Equals(const TStrings& Other) const;

  // name=value lines. Names compare ignoring letter case.
  std::string Names(int Index) const;
  std::string ValueFromIndex(int Index) const;
  int IndexOfName(std::string_view Name) const;
  std::string Values(std::string_view Name) const;
  // An empty value removes the line, as the platform's string lists do.
  void SetValue(std::string_view Name, const std::string& Value);
  char NameValueSeparator() const { return '='; }

  // Lines joined with "\n" (each line followed by it); setting splits at CR, LF or CRLF.
  std::string Text() const;
  void SetText(std::string_view Text);
  // Comma-separated, quoting lines that hold spaces, commas or quotes.
  std::string CommaText() const;
  void SetCommaText(std::string_view Text);
  std::vector<std::string> ToVector() const;

  // Update brackets: change notification only when the outermost one ends.
  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  void Assign(const TPersistent& Source) override;
  TObject* ExtraProperty(std::string_view Name) override;  // "Strings" answers itself

 protected:
  virtual void SetUpdateState(bool /*Updating*/) {}

 private:
  int FUpdateCount = 0;
};

// An update bracket over a scope: BeginUpdate now, EndUpdate however the scope
// ends. A failure of EndUpdate's notification propagates, except while an
// error already does, which then stays the one that propagates.
class TStringsUpdate {
 public:
  explicit TStringsUpdate(TStrings& Strings) : FStrings(Strings) { FStrings.BeginUpdate(); }
  TStringsUpdate(const TStringsUpdate&) = delete;
  TStringsUpdate& operator=(const TStringsUpdate&) = delete;
  ~TStringsUpdate() noexcept(false);

 private:
  TStrings& FStrings;
  const int FUncaught = std::uncaught_exceptions();
};

class TStringList : public TStrings {
  VCL_DECLARE_CLASS(TStringList)
 public:
  TStringList() = default;
  ~TStringList() override;

  int Count() const override { return static_cast<int>(FList.size()); }
  std::string Get(int Index) const override;
  void Put(int Index, const std::string& S) override;
  TObject* GetObject(int Index) const override;
  void PutObject(int Index, TObject* Object) override;
  void Insert(int Index, const std::string& S) override;
  void Delete(int Index) override;
  void Clear() override;
  int Add(const std::string& S) override;
  int IndexOf(std::string_view S) const override;
  void Exchange(int A, int B) override;

  // Sorted lists keep their order on Add and find with binary search.
  bool Sorted() const { return FSorted; }
  void SetSorted(bool Value);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates Value) { FDuplicates = Value; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool Value);
  // The list destroys its objects when they are removed and when it is destroyed.
  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool Value) { FOwnsObjects = Value; }
  void Sort();
  void CustomSort(const std::function<int(TStringList&, int, int)>& Compare);
  bool Find(std::string_view S, int& Index) const;

  // Called before (OnChanging) and after (OnChange) each change outside update brackets.
  TNotifyEvent OnChange;
  TNotifyEvent OnChanging;

 protected:
  void SetUpdateState(bool Updating) override;
  virtual void Changed();
  virtual void Changing();

 private:
  struct TItem {
    std::string S;
    TObject* Object = nullptr;
  };
  int CompareStrings(std::string_view A, std::string_view B) const;
  void InsertItem(int Index, const std::string& S, TObject* Object);
  void CheckIndex(int Index) const;

  std::vector<TItem> FList;
  bool FSorted = false;
  bool FCaseSensitive = false;
  bool FOwnsObjects = false;
  TDuplicates FDuplicates = TDuplicates::dupIgnore;
};

// ---------------------------------------------------------------------------
// TComponent

enum class TOperationKind { opInsert, opRemove };

// Component state flags.
enum TComponentStateFlag : uint32_t {
  csLoading = 1u << 0,
  csReading = 1u << 1,
  csWriting = 1u << 2,
  csDestroying = 1u << 3,
  csDesigning = 1u << 4,
  csUpdating = 1u << 5,
};

class TComponent : public TPersistent {
  VCL_DECLARE_CLASS(TComponent)
 public:
  // Owner (may be nullptr) destroys this component at the latest with itself.
  explicit TComponent(TComponent* Owner);
  // Sends the destruction notices, destroys the owned components (the last
  // one first) and leaves the owner. A descendant whose own overrides must
  // still run while that happens calls Destroying() and DestroyComponents()
  // in its own destructor.
  ~TComponent() override;

  TComponent* Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int Index) const;
  int ComponentIndex() const;
  // An owned component by name, ignoring ASCII letter case; nullptr if none.
  TComponent* FindComponent(std::string_view Name) const;

  const std::string& Name() const { return FName; }
  // Raises EComponentError "''%s'' is not a valid component name" for a
  // non-identifier, and "A component named %s already exists" when a sibling
  // of the same owner already has the name. An empty name is always allowed.
  virtual void SetName(const std::string& NewName);
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }

  uint32_t ComponentState() const { return FComponentState; }
  bool IsLoading() const { return (FComponentState & csLoading) != 0; }
  bool IsDestroying() const { return (FComponentState & csDestroying) != 0; }

  // Ownership changes.
  void InsertComponent(TComponent* Component);
  void RemoveComponent(TComponent* Component);
  // Destroys the owned components, the last one first.
  void DestroyComponents();
  // Marks this component and every owned one as being destroyed.
  void Destroying();

  // Destruction notices: Component's Notification(this, opRemove) is called
  // when this component is destroyed. Both sides may ask; either side's
  // destruction ends the arrangement.
  void FreeNotification(TComponent* Component);
  void RemoveFreeNotification(TComponent* Component);

  // Loading state, set while the component is read from a stream.
  void SetLoading();  // sets csLoading and csReading
  // The loaded step: ends the loading state. Descendants that override it
  // call the inherited step.
  virtual void Loaded();

 protected:
  // Sent to a component when another one is inserted into or removed from its
  // owner, and as a destruction notice.
  virtual void Notification(TComponent* Component, TOperationKind Operation);
  // Checks a new name; raises the errors listed at SetName.
  virtual void ValidateRename(TComponent* Component, const std::string& CurName,
                              const std::string& NewName);
  void SetComponentState(uint32_t Flags) { FComponentState |= Flags; }
  void ClearComponentState(uint32_t Flags) { FComponentState &= ~Flags; }

 private:
  void Insert(TComponent* Component);
  void Remove(TComponent* Component);

  TComponent* FOwner = nullptr;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  std::string FName;
  int32_t FTag = 0;
  uint32_t FComponentState = 0;
};

// ---------------------------------------------------------------------------
// Implementation details of the class macros.

namespace internal {
template <class T>
void SetFactory(TClassInfo& Info) {
  if constexpr (std::is_base_of_v<TComponent, T> && !std::is_abstract_v<T> &&
                std::is_constructible_v<T, TComponent*>) {
    Info.Create = [](TComponent* Owner) -> TComponent* { return new T(Owner); };
  } else {
    (void)Info;
  }
}
template <class T>
void Describe(TClassBuilder<T>&) {}
template <class T, class F>
void Describe(TClassBuilder<T>& B, F&& Fn) {
  Fn(B);
}
}  // namespace internal

template <class T>
TPropInfo& TClassBuilder<T>::Strings(std::string Name, TStrings* (T::*Get)() const) {
  TPropInfo& P = Add(std::move(Name), TTypeKind::tkClass);
  P.PropClassOf = &internal::StaticClassOf<TStrings>;
  P.GetObj = [Get](const TObject& O) -> TObject* { return (static_cast<const T&>(O).*Get)(); };
  return P;
}

}  // namespace vcl
