/*
 * Keeps ownership trees of components: an owner holds the list of components it owns, checks that
 * their names are unique among siblings, and destroys them together with itself. Each component
 * also holds a two-way list of partners to tell when it is destroyed. Notification passes from an
 * owner down to every owned component, so each insertion and removal reaches the whole subtree.
 * Destruction runs in a fixed order: the subtree is marked destroying, then partners are told,
 * then owned components are deleted last-first, and finally the component leaves its owner.
 */
#include <algorithm>

#include "platform/vcl/classes.h"

namespace vcl {

namespace {
constexpr const char* SInvalidName = "''%s'' is not a valid component name";
constexpr const char* SDuplicateName = "A component named %s already exists";
}  // namespace

VCL_DEFINE_CLASS(TComponent, TPersistent,
                 [](TClassBuilder<TComponent>& B) {
                   B.String("Name", &TComponent::Name, nullptr).NotStored();
                   B.Integer("Tag", &TComponent::Tag, &TComponent::SetTag).WithDefault(0);
                 })

TComponent::TComponent(TComponent* Owner) {
  // Going through the owner sets FOwner, checks the name against the new siblings and announces
  // the insertion.
  if (Owner) Owner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Marks the whole subtree first, so each child's destructor finds its owner destroying and only
  // unlinks itself without notifying.
  Destroying();
  // Destruction notices: each interested component hears of it once.
  while (!FFreeNotifies.empty()) {
    // Both sides are unlinked before C is told, so the loop ends even if C's Notification changes
    // the lists.
    TComponent* C = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    auto& Back = C->FFreeNotifies;
    Back.erase(std::remove(Back.begin(), Back.end(), this), Back.end());
    C->Notification(this, TOperationKind::opRemove);
  }
  DestroyComponents();
  // An owner that is being destroyed tells its other components of no
  // removal, as DestroyComponents does not: they are being destroyed too.
  if (FOwner && FOwner->IsDestroying())
    FOwner->Remove(this);
  else if (FOwner)
    FOwner->RemoveComponent(this);
}

TComponent* TComponent::Components(int Index) const {
  if (Index < 0 || Index >= ComponentCount()) ListIndexError(Index);
  return FComponents[Index];
}

int TComponent::ComponentIndex() const {
  if (!FOwner) return -1;
  auto& L = FOwner->FComponents;
  auto It = std::find(L.begin(), L.end(), this);
  return It == L.end() ? -1 : static_cast<int>(It - L.begin());
}

TComponent* TComponent::FindComponent(std::string_view Name) const {
  // An empty name never matches, so unnamed components cannot be found; the match ignores ASCII
  // case.
  if (Name.empty()) return nullptr;
  for (TComponent* C : FComponents)
    if (SameTextAscii(C->FName, Name)) return C;
  return nullptr;
}

void TComponent::SetName(const std::string& NewName) {
  // Only an exact match returns early; a change of case still goes through validation.
  if (FName == NewName) return;
  if (!NewName.empty() && !IsValidIdent(NewName))
    throw EComponentError(Format(SInvalidName, NewName));
  if (FOwner)
    FOwner->ValidateRename(this, FName, NewName);
  else
    ValidateRename(nullptr, FName, NewName);
  FName = NewName;
}

void TComponent::ValidateRename(TComponent* Component, const std::string& CurName,
                                const std::string& NewName) {
  // Renaming "Button1" to "BUTTON1" skips the lookup; renaming it to "Edit1" while a sibling
  // "edit1" exists throws.
  if (Component && !NewName.empty() && !SameTextAscii(CurName, NewName)) {
    TComponent* Other = FindComponent(NewName);
    if (Other && Other != Component) throw EComponentError(Format(SDuplicateName, NewName));
  }
}

void TComponent::InsertComponent(TComponent* Component) {
  if (Component->FOwner) Component->FOwner->RemoveComponent(Component);
  // CurName is empty, so any non-empty name is looked up among the new siblings.
  ValidateRename(Component, std::string(), Component->FName);
  Insert(Component);
  // Components made while their owner is read from a stream are not
  // announced one by one: the owner's other components are being read too.
  if (!IsLoading()) Notification(Component, TOperationKind::opInsert);
}

void TComponent::RemoveComponent(TComponent* Component) {
  // The owner notifies its tree before removing, so the component itself, still listed, hears of
  // its own removal.
  Notification(Component, TOperationKind::opRemove);
  Remove(Component);
}

void TComponent::Insert(TComponent* Component) {
  FComponents.push_back(Component);
  Component->FOwner = this;
}

void TComponent::Remove(TComponent* Component) {
  // Components mostly leave from the end (the last made is destroyed first).
  auto It = std::find(FComponents.rbegin(), FComponents.rend(), Component);
  if (It != FComponents.rend()) FComponents.erase(std::next(It).base());
  // FOwner is cleared even when the component is not in the list.
  Component->FOwner = nullptr;
}

void TComponent::DestroyComponents() {
  while (!FComponents.empty()) {
    TComponent* C = FComponents.back();
    // Remove clears FOwner first, so the child's destructor does not touch this list again.
    Remove(C);
    delete C;
  }
}

void TComponent::Destroying() {
  // Stops repeated marking of a subtree that is already marked.
  if (IsDestroying()) return;
  FComponentState |= csDestroying;
  for (TComponent* C : FComponents) C->Destroying();
}

void TComponent::FreeNotification(TComponent* Component) {
  // Null and self are ignored, and each partner is added at most once on each side, so destruction
  // tells it once.
  if (!Component || Component == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), Component) == FFreeNotifies.end())
    FFreeNotifies.push_back(Component);
  auto& Back = Component->FFreeNotifies;
  if (std::find(Back.begin(), Back.end(), this) == Back.end()) Back.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* Component) {
  if (!Component) return;
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), Component),
                      FFreeNotifies.end());
  auto& Back = Component->FFreeNotifies;
  Back.erase(std::remove(Back.begin(), Back.end(), this), Back.end());
}

void TComponent::SetLoading() { FComponentState |= csLoading | csReading; }

void TComponent::Loaded() { FComponentState &= ~(csLoading | csReading); }

void TComponent::Notification(TComponent* Component, TOperationKind Operation) {
  // A removed component loses any free-notification link, so neither list keeps a pointer to it.
  if (Operation == TOperationKind::opRemove && Component) RemoveFreeNotification(Component);
  // Owned components hear of every insertion and removal in their owner.
  for (int I = ComponentCount() - 1; I >= 0; --I) {
    // A child's Notification may remove components; indexes past the shrunken count are skipped.
    if (I >= ComponentCount()) continue;
    FComponents[I]->Notification(Component, Operation);
  }
}

}  // namespace vcl
