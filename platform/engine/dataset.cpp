/*
 * Implements field and index definitions, fields, data sources with their links, and a dataset
 * that caches fetched rows. Rows arrive through FetchRecord into FRow. Unless the dataset is
 * unidirectional, each row is encoded into append-only memory blocks and listed in FRecs as an id
 * and an offset; navigation decodes a cached row back into FRow. Editing works on FRow, with
 * FOldRow holding the old values and FAssigned marking the fields that were set; Post writes a new
 * encoding. With cached updates each changed record id gets a TChange, kept in FChangeOrder order,
 * which ApplyUpdates replays and CommitUpdates or CancelUpdates discard or undo. Events travel
 * from the dataset to its data sources and on to their links, and are held back while controls are
 * disabled.
 */
#include "platform/engine/dataset.h"

#include <algorithm>
#include <cstring>

#include "platform/engine/dbconsts.h"
#include "platform/engine/errors.h"
#include "platform/engine/internal/convert.h"
#include "platform/engine/internal/variant_value.h"

namespace engine {

VCL_DEFINE_CLASS(TField, vcl::TComponent, [](vcl::TClassBuilder<TField>& B) {
  B.String("FieldName", &TField::FieldNameProp, &TField::SetFieldNameProp);
  B.Boolean("Required", &TField::Required, &TField::SetRequired).WithDefault(0);
  B.Boolean("ReadOnly", &TField::ReadOnly, &TField::SetReadOnly).WithDefault(0);
  B.Boolean("Visible", &TField::Visible, &TField::SetVisible).WithDefault(1);
})
VCL_DEFINE_CLASS(TDataSource, vcl::TComponent)
VCL_DEFINE_CLASS(TDataSet, vcl::TComponent)
VCL_DEFINE_CLASS(TDataSetUpdateObject, vcl::TComponent)

namespace {
// A single null value lives for the whole program, so it can be returned by reference when a field
// has no value to show.
const TDBValue kNullValue;
}  // namespace

// ---------------------------------------------------------------------------
// TFieldDefs / TIndexDefs

TFieldDef* TFieldDefs::Items(int Index) const {
  // An out-of-range index goes to ListIndexError instead of reading past the vector.
  if (Index < 0 || Index >= Count()) vcl::ListIndexError(Index);
  return FItems[static_cast<size_t>(Index)].get();
}

TFieldDef* TFieldDefs::Add(const std::string& Name, TFieldType DataType, int Size, bool Required) {
  auto D = std::make_unique<TFieldDef>();
  D->Name = Name;
  D->DataType = DataType;
  D->Size = Size;
  D->Required = Required;
  // FieldNo is the 1-based position at the time of adding, so a definition's number matches its
  // index plus one.
  D->FieldNo = Count() + 1;
  FItems.push_back(std::move(D));
  return FItems.back().get();
}

int TFieldDefs::IndexOf(std::string_view Name) const {
  for (int I = 0; I < Count(); ++I)
    if (vcl::SameText(FItems[static_cast<size_t>(I)]->Name, Name)) return I;
  return -1;
}

TFieldDef* TFieldDefs::Find(std::string_view Name) const {
  const int I = IndexOf(Name);
  // Find raises for an unknown name, whereas IndexOf returns -1.
  if (I < 0) DatabaseError(vcl::Format(consts::SFieldNotFound, Name));
  return Items(I);
}

void TFieldDefs::Update() {
  // Definitions are reloaded from the source only while the dataset is closed; when it is open the
  // existing list is just marked updated.
  if (FDataSet && !FDataSet->Active()) FDataSet->InternalInitFieldDefs();
  FUpdated = true;
}

void TFieldDefs::Assign(const TFieldDefs& Source) {
  if (&Source == this) return;
  FItems.clear();
  // Each definition is copied, so the two lists never share objects.
  for (const auto& D : Source.FItems) FItems.push_back(std::make_unique<TFieldDef>(*D));
  FUpdated = Source.FUpdated;
}

TIndexDef* TIndexDefs::Items(int Index) const {
  if (Index < 0 || Index >= Count()) vcl::ListIndexError(Index);
  return FItems[static_cast<size_t>(Index)].get();
}

TIndexDef* TIndexDefs::Add(const std::string& Name, const std::string& Fields, TIndexOptions Options) {
  auto D = std::make_unique<TIndexDef>();
  D->Name = Name;
  // For an expression index the text is kept as Expression and Fields stays empty.
  if (Options & ixExpression) D->Expression = Fields;
  else D->Fields = Fields;
  D->Options = Options;
  FItems.push_back(std::move(D));
  return FItems.back().get();
}

int TIndexDefs::IndexOf(std::string_view Name) const {
  for (int I = 0; I < Count(); ++I)
    if (vcl::SameText(FItems[static_cast<size_t>(I)]->Name, Name)) return I;
  return -1;
}

TIndexDef* TIndexDefs::Find(std::string_view Name) const {
  const int I = IndexOf(Name);
  if (I < 0) DatabaseError(vcl::Format(consts::SIndexNotFound, Name));
  return Items(I);
}

TIndexDef* TIndexDefs::GetIndexForFields(std::string_view Fields, bool CaseInsensitive) const {
  // An index matches when its field list begins with the wanted list at a field boundary, with the
  // same case sensitivity. Example: wanted "name" matches "NAME;CITY" because Have[4] is ';', but
  // not "NAMES". Expression indexes are skipped, and the first match in list order wins.
  const std::string Wanted = vcl::UpperCaseAscii(Fields);
  for (const auto& D : FItems) {
    if (D->Options & ixExpression) continue;
    if (CaseInsensitive != ((D->Options & ixCaseInsensitive) != 0)) continue;
    const std::string Have = vcl::UpperCaseAscii(D->Fields);
    if (Have.rfind(Wanted, 0) == 0 && (Have.size() == Wanted.size() || Have[Wanted.size()] == ';'))
      return D.get();
  }
  return nullptr;
}

void TIndexDefs::Update() {
  if (FDataSet) FDataSet->InternalInitIndexDefs();
  FUpdated = true;
}

void TIndexDefs::Assign(const TIndexDefs& Source) {
  if (&Source == this) return;
  FItems.clear();
  for (const auto& D : Source.FItems) FItems.push_back(std::make_unique<TIndexDef>(*D));
  FUpdated = Source.FUpdated;
}

// ---------------------------------------------------------------------------
// TField

TField::TField(vcl::TComponent* Owner) : vcl::TComponent(Owner) {}

TField::~TField() {
  // Freeing a field removes it from its dataset's field and calculated lists.
  if (FDataSet) FDataSet->RemoveField(this);
}

void TField::SetDataSet(TDataSet* Value) {
  if (Value == FDataSet) return;
  if (FDataSet) {
    // Both the old and the new dataset must be closed. The field's dataset pointer is set by
    // AddField and cleared by RemoveField.
    FDataSet->CheckInactive();
    FDataSet->RemoveField(this);
  }
  if (Value) {
    Value->CheckInactive();
    Value->AddField(this);
  }
}

void TField::SetFieldName(const std::string& Value) {
  if (FDataSet) FDataSet->CheckInactive();
  FFieldName = Value;
}

int TField::Index() const {
  if (!FDataSet) return -1;
  auto& L = FDataSet->FFields;
  auto It = std::find(L.begin(), L.end(), this);
  // Returns the position in the dataset's field list, or -1 when the field is not attached.
  return It == L.end() ? -1 : static_cast<int>(It - L.begin());
}

int TField::DataSize() const {
  switch (FDataType) {
    // Example: a string of size 20 takes 21 bytes, a wide string of size 20 takes 42, and var
    // bytes of size 10 take 12. Kinds not listed take 0.
    case ftString: case ftFixedChar: return FSize + 1;
    case ftWideString: return (FSize + 1) * 2;
    case ftSmallint: case ftWord: case ftBoolean: return 2;
    case ftInteger: case ftAutoInc: case ftDate: case ftTime: return 4;
    case ftFloat: case ftCurrency: case ftDateTime: case ftLargeint: return 8;
    case ftBCD: return 34;
    case ftBytes: return FSize;
    case ftVarBytes: return FSize + 2;
    default: return 0;
  }
}

bool TField::CanModify() const {
  // Lookup and calculated fields are never writable, whatever the dataset allows.
  if (FReadOnly || FFieldKind == fkLookup || Calculated()) return false;
  return FDataSet && FDataSet->CanModify();
}

void TField::Notification(vcl::TComponent* Component, vcl::TOperationKind Operation) {
  vcl::TComponent::Notification(Component, Operation);
  // Clearing the pointer when the lookup dataset is freed stops CalculateFields from reaching it.
  if (Operation == vcl::TOperationKind::opRemove && Component == FLookupDataSet)
    FLookupDataSet = nullptr;
}

const TDBValue& TField::DBValue() const {
  if (!FDataSet) return kNullValue;
  return FDataSet->FieldValue(this);
}

const TDBValue& TField::OldDBValue() const {
  // Calculated fields (FieldNo 0) have no old copy, so their current value is returned. Example:
  // FieldNo 3 reads FOldRow[2], but only while editing, inserting or applying.
  if (!FDataSet || FFieldNo <= 0) return DBValue();
  const TDataSet& D = *FDataSet;
  if ((D.FState == dsEdit || D.FState == dsInsert || D.FApplying) &&
      static_cast<size_t>(FFieldNo - 1) < D.FOldRow.size())
    return D.FOldRow[static_cast<size_t>(FFieldNo - 1)];
  return DBValue();
}

bool TField::Modified() const {
  if (!FDataSet || FFieldNo <= 0) return false;
  const auto& A = FDataSet->FAssigned;
  // The field counts as modified only if SetFieldValue marked its slot since the edit began.
  return static_cast<size_t>(FFieldNo - 1) < A.size() && A[static_cast<size_t>(FFieldNo - 1)];
}

void TField::SetDBValue(const TDBValue& Value) {
  if (!FDataSet) DatabaseError(consts::SDataSetClosed);
  // The value is converted to the field's type before it is stored. SetValue and SetAsString turn
  // an EConvertError from here into a database error that names the field.
  FDataSet->SetFieldValue(this, internal::ConvertForType(Value, FDataType));
}

com::Variant TField::Value() const { return internal::DBValueToVariant(DBValue(), FDataType); }

void TField::SetValue(const com::Variant& Value) {
  try {
    SetDBValue(internal::VariantToDBValue(Value));
  } catch (const vcl::EConvertError&) {
    DatabaseError(vcl::Format(consts::SInvalidFieldValue, com::VarToStr(Value), FFieldName));
  }
}

com::Variant TField::OldValue() const {
  return internal::DBValueToVariant(OldDBValue(), FDataType);
}

com::Variant TField::NewValue() const {
  if (FDataSet && (FDataSet->FState == dsEdit || FDataSet->FState == dsInsert || FDataSet->FApplying) &&
      !Modified())
    return com::Unassigned();
  return Value();
}

bool TField::IsNull() const { return DBValue().IsNull(); }

void TField::Clear() { SetDBValue(TDBValue()); }

std::string TField::AsString() const { return internal::ValueToString(DBValue(), FDataType); }
// A value that does not fit 32 bits is refused rather than cut: a cut value
// would be a different number.
int32_t TField::AsInteger() const {
  const int64_t Value = internal::ValueToInt64(DBValue());
  if (Value < INT32_MIN || Value > INT32_MAX)
    throw vcl::EConvertError(vcl::Format(consts::SInvalidInteger, std::to_string(Value)));
  return static_cast<int32_t>(Value);
}
int64_t TField::AsLargeInt() const { return internal::ValueToInt64(DBValue()); }
double TField::AsFloat() const { return internal::ValueToFloat(DBValue()); }
bool TField::AsBoolean() const { return internal::ValueToBool(DBValue()); }
double TField::AsDateTime() const { return internal::ValueToDateTime(DBValue()); }

void TField::SetAsString(const std::string& Value) {
  if (FDataSet && (FDataType == ftString || FDataType == ftFixedChar || FDataType == ftWideString ||
                   FDataType == ftMemo || FDataType == ftFmtMemo)) {
    TDBValue V;
    V.SetText(Value);
    FDataSet->SetFieldValue(this, std::move(V));
    return;
  }
  TDBValue V;
  // An empty text is null for every kind but the character kinds.
  if (!Value.empty() || FDataType == ftString || FDataType == ftFixedChar ||
      FDataType == ftWideString || FDataType == ftMemo || FDataType == ftFmtMemo)
    V.SetText(Value);
  try {
    SetDBValue(V);
  } catch (const vcl::EConvertError&) {
    DatabaseError(vcl::Format(consts::SInvalidFieldValue, Value, FFieldName));
  }
}
void TField::SetAsInteger(int32_t Value) {
  TDBValue V;
  V.SetInteger(Value);
  SetDBValue(V);
}
void TField::SetAsLargeInt(int64_t Value) {
  TDBValue V;
  V.SetInteger(Value);
  SetDBValue(V);
}
void TField::SetAsFloat(double Value) {
  TDBValue V;
  V.SetFloat(Value);
  SetDBValue(V);
}
void TField::SetAsBoolean(bool Value) {
  TDBValue V;
  // Booleans are stored as the integers 1 and 0.
  V.SetInteger(Value ? 1 : 0);
  SetDBValue(V);
}
void TField::SetAsDateTime(double Value) {
  TDBValue V;
  V.SetFloat(Value);
  if (FDataType == ftString || FDataType == ftFixedChar || FDataType == ftWideString)
    V.SetText(internal::DateTimeToISO(Value, ftDateTime));
  SetDBValue(V);
}

// ---------------------------------------------------------------------------
// TDataSource and TDataLink

TDataSource::TDataSource(vcl::TComponent* Owner) : vcl::TComponent(Owner) {}

TDataSource::~TDataSource() {
  // The loop runs over a copy because SetDataSource erases each link from FLinks.
  for (TDataLink* L : std::vector<TDataLink*>(FLinks)) L->SetDataSource(nullptr);
  SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TDataSet* Value) {
  if (Value == FDataSet) return;
  if (FDataSet) {
    FDataSet->RemoveDataSource(this);
    // Free notification is registered in both directions, so whichever of the two is freed first
    // clears the other's pointer.
    RemoveFreeNotification(FDataSet);
  }
  FDataSet = Value;
  if (FDataSet) {
    FDataSet->AddDataSource(this);
    FreeNotification(FDataSet);
  }
  // Links re-check whether they are active against the new dataset, and the dataset recomputes its
  // buffer count from the links.
  for (TDataLink* L : FLinks) L->UpdateActive();
  if (FDataSet) FDataSet->UpdateBufferCount();
}

void TDataSource::SetEnabled(bool Value) {
  FEnabled = Value;
  for (TDataLink* L : FLinks) L->UpdateActive();
}

TDataSetState TDataSource::State() const {
  // A disabled source reports dsInactive, so its links turn inactive too.
  return FDataSet && FEnabled ? FDataSet->State() : dsInactive;
}

void TDataSource::Notification(vcl::TComponent* Component, vcl::TOperationKind Operation) {
  vcl::TComponent::Notification(Component, Operation);
  if (Operation == vcl::TOperationKind::opRemove && Component == FDataSet) {
    FDataSet = nullptr;
    for (TDataLink* L : FLinks) L->UpdateActive();
  }
}

void TDataSource::DataEvent(TDataEvent Event, intptr_t Info) {
  // A disabled source drops every event; nothing is queued for when it is enabled again.
  if (!FEnabled) return;
  if (Event == deUpdateState) {
    // On a state change, links update their active flag before OnStateChange runs and before they
    // receive the event.
    for (TDataLink* L : std::vector<TDataLink*>(FLinks)) L->UpdateActive();
    if (OnStateChange) OnStateChange(this);
  }
  for (TDataLink* L : std::vector<TDataLink*>(FLinks)) L->DataEvent(Event, Info);
  if ((Event == deFieldChange || Event == deRecordChange || Event == deDataSetChange ||
       Event == deDataSetScroll || Event == deLayoutChange) && OnDataChange)
    OnDataChange(this, Event == deFieldChange ? reinterpret_cast<TField*>(Info) : nullptr);
}

TDataLink::~TDataLink() { SetDataSource(nullptr); }

void TDataLink::SetDataSource(TDataSource* Value) {
  if (Value == FDataSource) return;
  if (FDataSource) {
    auto& L = FDataSource->FLinks;
    L.erase(std::remove(L.begin(), L.end(), this), L.end());
    // The buffer count is recomputed on both the old and the new dataset, because it is the
    // largest BufferCount among the links.
    if (FDataSource->FDataSet) FDataSource->FDataSet->UpdateBufferCount();
  }
  FDataSource = Value;
  if (FDataSource) {
    FDataSource->FLinks.push_back(this);
    if (FDataSource->FDataSet) FDataSource->FDataSet->UpdateBufferCount();
  }
  UpdateActive();
}

TDataSet* TDataLink::DataSet() const { return FDataSource ? FDataSource->DataSet() : nullptr; }

void TDataLink::SetBufferCount(int Value) {
  // Counts below 1 are raised to 1, so a link always asks for at least one buffer.
  if (Value < 1) Value = 1;
  if (Value == FBufferCount) return;
  FBufferCount = Value;
  if (TDataSet* D = DataSet()) D->UpdateBufferCount();
}

void TDataLink::UpdateActive() {
  const bool Now = FDataSource && FDataSource->State() != dsInactive;
  // ActiveChanged runs only on a transition, not on every state event.
  if (Now == FActive) return;
  FActive = Now;
  ActiveChanged();
}

void TDataLink::DataEvent(TDataEvent Event, intptr_t Info) {
  switch (Event) {
    case deFieldChange:
    case deRecordChange:
      RecordChanged(Event == deFieldChange ? reinterpret_cast<TField*>(Info) : nullptr);
      break;
    case deDataSetChange: DataSetChanged(); break;
    case deDataSetScroll: DataSetScrolled(static_cast<int>(Info)); break;
    case deLayoutChange: LayoutChanged(); break;
    case deUpdateRecord: UpdateData(); break;
    case deUpdateState: EditingChanged(); break;
    case deCheckBrowseMode: CheckBrowseMode(); break;
    case deFocusControl: FocusControl(reinterpret_cast<TField*>(Info)); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------
// TDataSet

TDataSet::TDataSet(vcl::TComponent* Owner)
    : vcl::TComponent(Owner), FFieldDefs(this), FIndexDefs(this) {}

TDataSet::~TDataSet() {
  try {
    // Errors from closing are dropped. CloseQuietly skips the BeforeClose and AfterClose events.
    CloseQuietly();
  } catch (...) {
    // Destruction goes on whatever the source says.
  }
  for (TDataSource* S : std::vector<TDataSource*>(FDataSources)) S->SetDataSet(nullptr);
  SetUpdateObject(nullptr);
  for (TField* F : std::vector<TField*>(FFields)) {
    F->FDataSet = nullptr;
    // Fields made by CreateFields are deleted here; others only lose their dataset pointer and are
    // not deleted.
    if (F->FDefaultField) delete F;
  }
  FFields.clear();
}

void TDataSet::CheckActive() const {
  if (!FActive) DatabaseError(consts::SDataSetClosed);
}

void TDataSet::CheckInactive() const {
  if (FActive) DatabaseError(consts::SDataSetOpen);
}

void TDataSet::SetState(TDataSetState Value) {
  if (Value == FState) return;
  FState = Value;
  // deUpdateState is sent only when the state actually changes.
  DataEvent(deUpdateState, 0);
}

void TDataSet::SetActive(bool Value) {
  // FOpening makes a SetActive call made while DoOpen runs return without effect.
  if (Value == FActive || FOpening) return;
  if (Value) {
    Fire(BeforeOpen, this);
    DoOpen();
    Fire(AfterOpen, this);
  } else {
    Fire(BeforeClose, this);
    DoClose();
    Fire(AfterClose, this);
  }
}

void TDataSet::CloseQuietly() {
  if (FActive) DoClose();
}

void TDataSet::DoOpen() {
  FOpening = true;
  try {
    // If opening fails, close errors are dropped, default fields are freed and the original
    // exception is rethrown, leaving FActive false.
    InternalOpen();
    FFieldDefs.SetUpdated(true);
    if (FFields.empty()) CreateFields();
    BindFields();
  } catch (...) {
    FOpening = false;
    try {
      InternalClose();
    } catch (...) {
    }
    DestroyDefaultFields();
    throw;
  }
  FOpening = false;
  FActive = true;
  // FRow is sized to the field definitions and FCalc to the calculated fields bound by BindFields.
  FRow.assign(static_cast<size_t>(FFieldDefs.Count()), TDBValue());
  FCalc.assign(FCalcFields.size(), TDBValue());
  ClearRecordStore();
  FRecs.clear();
  FRecIndex = -1;
  FUniRecNo = 0;
  FFetchedAll = false;
  FBof = true;
  FEof = false;
  FState = dsBrowse;
  // A unidirectional dataset keeps FRecIndex at -1 and counts rows in FUniRecNo instead. An empty
  // result leaves both FBof and FEof set.
  if (FetchNextRecord()) {
    if (!FUniDirectional) FRecIndex = 0;
    FUniRecNo = 1;
    CalculateFields();
  } else {
    FEof = true;
  }
  // FState was set directly above, so the state change is announced here.
  DataEvent(deUpdateState, 0);
}

void TDataSet::DoClose() {
  // A pending edit or insert is dropped without being posted.
  if (FState == dsEdit || FState == dsInsert) FState = dsBrowse;
  try {
    InternalClose();
  } catch (...) {
    // Even when the source fails to close, the dataset ends inactive and without default fields.
    FActive = false;
    FState = dsInactive;
    DestroyDefaultFields();
    throw;
  }
  FActive = false;
  FChanges.clear();
  FChangeOrder.clear();
  FRow.clear();
  FCalc.clear();
  FOldRow.clear();
  ClearRecordStore();
  FRecs.clear();
  // Clearing the list alone keeps its capacity; shrinking it returns the memory.
  FRecs.shrink_to_fit();
  FRecIndex = -1;
  FBof = FEof = true;
  DestroyDefaultFields();
  FState = dsInactive;
  DataEvent(deUpdateState, 0);
}

void TDataSet::CreateFields() {
  for (int I = 0; I < FFieldDefs.Count(); ++I) {
    const TFieldDef* D = FFieldDefs.Items(I);
    if (D->Hidden) continue;
    // Each field gets this dataset as component owner and is flagged as a default field, so
    // DestroyDefaultFields and the destructor delete it.
    auto* F = new TField(this);
    F->FFieldName = D->Name;
    F->FDataType = D->DataType;
    F->FSize = D->Size;
    F->FPrecision = D->Precision;
    F->FRequired = D->Required;
    F->FReadOnly = D->ReadOnly;
    F->FOrigin = D->Origin;
    F->FFieldKind = D->InternalCalcField ? fkInternalCalc : fkData;
    if (D->InKey) F->FProviderFlags |= pfInKey;
    F->FDefaultField = true;
    AddField(F);
  }
  FDefaultFields = true;
}

void TDataSet::BindFields() {
  FCalcFields.clear();
  for (TField* F : FFields) {
    // Data fields, and internal-calc fields made here, map to a definition by name; all others get
    // a slot in FCalc. Example: fields ID (data), Total (calculated), Name (data) with definitions
    // ID, Name give ID FieldNo 1, Name FieldNo 2 and Total slot 0.
    if (F->FFieldKind == fkData || (F->FFieldKind == fkInternalCalc && F->FDefaultField)) {
      const int I = FFieldDefs.IndexOf(F->FFieldName);
      // A persistent field whose name is not among the definitions makes the open fail.
      if (I < 0) DatabaseError(vcl::Format(consts::SFieldNotFound, F->FFieldName));
      const TFieldDef* D = FFieldDefs.Items(I);
      F->FFieldNo = I + 1;
      F->FCalcSlot = -1;
      if (!F->FDefaultField) {
        // A persistent field takes type, size, origin and key flag from its definition only where
        // it has none of its own.
        if (F->FDataType == ftUnknown) F->FDataType = D->DataType;
        if (F->FSize == 0) F->FSize = D->Size;
        if (F->FOrigin.empty()) F->FOrigin = D->Origin;
        if (D->InKey) F->FProviderFlags |= pfInKey;
      }
    } else {
      F->FFieldNo = 0;
      F->FCalcSlot = static_cast<int>(FCalcFields.size());
      FCalcFields.push_back(F);
    }
  }
}

void TDataSet::DestroyDefaultFields() {
  if (!FDefaultFields) return;
  // The loop runs over a copy because RemoveField edits FFields.
  for (TField* F : std::vector<TField*>(FFields)) {
    if (F->FDefaultField) {
      RemoveField(F);
      F->FDataSet = nullptr;
      delete F;
    }
  }
  FDefaultFields = false;
  // Persistent calculated fields are listed again by the next BindFields.
  FCalcFields.clear();
}

void TDataSet::AddField(TField* Field) {
  FFields.push_back(Field);
  Field->FDataSet = this;
}

void TDataSet::RemoveField(TField* Field) {
  FFields.erase(std::remove(FFields.begin(), FFields.end(), Field), FFields.end());
  // A field is removed from both lists, so no calculated slot keeps pointing at it.
  FCalcFields.erase(std::remove(FCalcFields.begin(), FCalcFields.end(), Field), FCalcFields.end());
  Field->FDataSet = nullptr;
}

TField* TDataSet::Fields(int Index) const {
  if (Index < 0 || Index >= FieldCount()) vcl::ListIndexError(Index);
  return FFields[static_cast<size_t>(Index)];
}

TField* TDataSet::FindField(std::string_view FieldName) const {
  for (TField* F : FFields)
    if (vcl::SameText(F->FFieldName, FieldName)) return F;
  return nullptr;
}

TField* TDataSet::FieldByName(std::string_view FieldName) const {
  TField* F = FindField(FieldName);
  if (!F) DatabaseError(vcl::Format(consts::SFieldNotFound, FieldName));
  return F;
}

TField* TDataSet::FieldByNumber(int FieldNo) const {
  for (TField* F : FFields)
    if (F->FFieldNo == FieldNo) return F;
  return nullptr;
}

void TDataSet::GetFieldNames(vcl::TStrings& List) const {
  List.BeginUpdate();
  List.Clear();
  // When no fields exist, the definitions' names are listed instead.
  if (!FFields.empty()) {
    for (TField* F : FFields) List.Add(F->FFieldName);
  } else {
    for (int I = 0; I < FFieldDefs.Count(); ++I) List.Add(FFieldDefs.Items(I)->Name);
  }
  List.EndUpdate();
}

std::vector<TField*> TDataSet::GetFieldList(const std::string& FieldNames) const {
  std::vector<TField*> Result;
  // An unknown name raises through FieldByName, so the list never contains null.
  for (const std::string& N : SplitFieldNames(FieldNames)) Result.push_back(FieldByName(N));
  return Result;
}

// --- record cache

namespace {
// 4 MiB, the size of a normal record-store block.
constexpr size_t kBlock = size_t(4) << 20;  // bytes of a record store block
}  // namespace

void TDataSet::EncodeRow(const std::vector<TDBValue>& Row, uint64_t& Offset) {
  // Each value takes one kind byte, then 8 bytes for an integer or float, or a 4-byte length and
  // the bytes for text or a blob. Example: [Int 5, Text "abc", Null] needs 1+8 + 1+4+3 + 1 = 18
  // bytes.
  size_t Need = 0;
  for (const TDBValue& V : Row) {
    Need += 1;
    if (V.Kind == TDBValue::vkInteger || V.Kind == TDBValue::vkFloat) Need += 8;
    else if (V.Kind == TDBValue::vkText || V.Kind == TDBValue::vkBlob) Need += 4 + V.Text.size();
  }
  // A row that does not fit starts a new block of max(kBlock, Need) bytes, so a row over 4 MiB
  // gets a block of its own. The old block's tail stays unused.
  if (FBlocks.empty() || FBlockUsed + Need > FBlockSize) {
    FBlockSize = std::max(kBlock, Need);
    FBlocks.push_back(std::make_unique<char[]>(FBlockSize));
    FBlockUsed = 0;
  }
  // The block index goes in the high 32 bits and the byte offset in the low 32. Example: byte 100
  // of the third block is (2 << 32) | 100.
  Offset = (static_cast<uint64_t>(FBlocks.size() - 1) << 32) | FBlockUsed;
  char* P = FBlocks.back().get() + FBlockUsed;
  FBlockUsed += Need;
  // FStoreBytes counts every encoding written, including ones later replaced, so compaction can
  // compare it with the bytes still in use.
  FStoreBytes += Need;
  for (const TDBValue& V : Row) {
    *P++ = static_cast<char>(V.Kind);
    switch (V.Kind) {
      case TDBValue::vkInteger: std::memcpy(P, &V.Int, 8); P += 8; break;
      case TDBValue::vkFloat: std::memcpy(P, &V.Float, 8); P += 8; break;
      case TDBValue::vkText:
      case TDBValue::vkBlob: {
        const uint32_t N = static_cast<uint32_t>(V.Text.size());
        std::memcpy(P, &N, 4);
        P += 4;
        if (N) std::memcpy(P, V.Text.data(), N);
        P += N;
        break;
      }
      default: break;
    }
  }
}

void TDataSet::ClearRecordStore() {
  FBlocks.clear();
  FBlockUsed = 0;
  FBlockSize = 0;
  FStoreBytes = 0;
  // The first compaction check comes once 8 MiB have been written.
  FStoreLimit = 2 * kBlock;
}

size_t TDataSet::EncodedSize(uint64_t Offset) const {
  const char* Start = FBlocks[static_cast<size_t>(Offset >> 32)].get() + (Offset & 0xFFFFFFFFu);
  const char* P = Start;
  // The walk assumes every stored row has as many values as FRow.
  for (size_t I = 0; I < FRow.size(); ++I) {
    const auto Kind = static_cast<TDBValue::TKind>(*P++);
    if (Kind == TDBValue::vkInteger || Kind == TDBValue::vkFloat) {
      P += 8;
    } else if (Kind == TDBValue::vkText || Kind == TDBValue::vkBlob) {
      uint32_t N;
      std::memcpy(&N, P, 4);
      P += 4 + N;
    }
  }
  return static_cast<size_t>(P - Start);
}

void TDataSet::CompactRecordStore() {
  // Nothing is done until the bytes written reach FStoreLimit.
  if (FStoreBytes < FStoreLimit) return;
  // Every offset still in use, once each: a record and the copies its cached
  // change keeps (the record before the change, the record as deleted).
  std::vector<uint64_t*> Refs;
  Refs.reserve(FRecs.size() + FChanges.size());
  for (TRecInfo& R : FRecs) Refs.push_back(&R.Offset);
  for (auto& [Id, C] : FChanges) {
    // An inserted record has no earlier copy, so its OldOffset is not kept.
    if (C.Status != usInserted) Refs.push_back(&C.OldOffset);
    if (C.Status == usDeleted) Refs.push_back(&C.DeletedOffset);
  }
  std::unordered_map<uint64_t, uint64_t> Moved;
  Moved.reserve(Refs.size());
  size_t Live = 0;
  for (uint64_t* R : Refs)
    if (Moved.emplace(*R, 0).second) Live += EncodedSize(*R);
  // Example: 8 MiB written with 5 MiB live is not worth moving, and the next check waits until 13
  // MiB. With 3 MiB live the data is copied and the limit becomes 8 MiB.
  if (2 * Live > FStoreBytes) {
    // Mostly alive: not worth moving; count again after as many bytes more.
    FStoreLimit = FStoreBytes + std::max(Live, kBlock);
    return;
  }
  std::vector<std::unique_ptr<char[]>> Blocks;
  size_t Used = 0;
  size_t Size = 0;
  // Each distinct live encoding is copied once into fresh blocks, using the same packing rule as
  // EncodeRow.
  for (auto& [Old, New] : Moved) {
    const size_t N = EncodedSize(Old);
    if (Blocks.empty() || Used + N > Size) {
      Size = std::max(kBlock, N);
      Blocks.push_back(std::make_unique<char[]>(Size));
      Used = 0;
    }
    std::memcpy(Blocks.back().get() + Used,
                FBlocks[static_cast<size_t>(Old >> 32)].get() + (Old & 0xFFFFFFFFu), N);
    New = (static_cast<uint64_t>(Blocks.size() - 1) << 32) | Used;
    Used += N;
  }
  // Every reference is rewritten to the new offset of its copy.
  for (uint64_t* R : Refs) *R = Moved.at(*R);
  FBlocks = std::move(Blocks);
  // Later encodings go on filling the last new block.
  FBlockSize = Size;
  FBlockUsed = Used;
  FStoreBytes = Live;
  FStoreLimit = 2 * std::max(Live, kBlock);
}

void TDataSet::DecodeRow(uint64_t Offset, std::vector<TDBValue>& Row) const {
  const char* P = FBlocks[static_cast<size_t>(Offset >> 32)].get() + (Offset & 0xFFFFFFFFu);
  // Only as many values as Row already holds are read, so the caller sizes Row first.
  for (TDBValue& V : Row) {
    V.Kind = static_cast<TDBValue::TKind>(*P++);
    switch (V.Kind) {
      case TDBValue::vkInteger: std::memcpy(&V.Int, P, 8); P += 8; break;
      case TDBValue::vkFloat: std::memcpy(&V.Float, P, 8); P += 8; break;
      case TDBValue::vkText:
      case TDBValue::vkBlob: {
        uint32_t N;
        std::memcpy(&N, P, 4);
        P += 4;
        V.Text.assign(P, N);
        P += N;
        break;
      }
      default: break;
    }
  }
}

void TDataSet::FetchRemaining() {
  if (FUniDirectional) return;
  // Passing false caches each row without changing the current record.
  while (FetchNextRecord(false)) {
  }
}

bool TDataSet::FetchNextRecord(bool MakeCurrent) {
  // After the first failed fetch, later calls return false without calling FetchRecord again.
  if (FFetchedAll) return false;
  if (FUniDirectional) {
    // A unidirectional dataset reads straight into FRow; nothing is cached, so the previous record
    // is gone.
    if (!FetchRecord(FRow.data())) {
      FFetchedAll = true;
      return false;
    }
    return true;
  }
  // Fetches into a scratch row, so that the current record stays as it is.
  FScratch.resize(FRow.size());
  if (!FetchRecord(FScratch.data())) {
    FFetchedAll = true;
    return false;
  }
  // Ids come from FNextId in fetch order and never repeat while the dataset stays open.
  TRecInfo Info{0, FNextId++};
  EncodeRow(FScratch, Info.Offset);
  FRecs.push_back(Info);
  // The fetched row becomes FRow, but FRecIndex is not moved; callers set it.
  if (MakeCurrent) FRow.swap(FScratch);
  return true;
}

void TDataSet::LoadRecord(size_t Index) {
  FRecIndex = static_cast<int64_t>(Index);
  DecodeRow(FRecs[Index].Offset, FRow);
  CalculateFields();
}

void TDataSet::FetchAll() {
  CheckActive();
  if (FUniDirectional) {
    while (!FFetchedAll && FetchNextRecord()) ++FUniRecNo;
    FEof = true;
    return;
  }
  const int64_t Keep = FRecIndex;
  while (FetchNextRecord()) {
  }
  // Each fetch replaced FRow, so the record that was current before is decoded again.
  if (Keep >= 0 && !FRecs.empty()) LoadRecord(static_cast<size_t>(Keep));
}

void TDataSet::CalculateFields() {
  if (FCalcFields.empty()) return;
  // Calculated slots start each record as null.
  for (TDBValue& V : FCalc) V.SetNull();
  for (TField* F : FCalcFields) {
    if (F->FFieldKind != fkLookup || !F->FLookupDataSet || !F->FLookupDataSet->Active()) continue;
    std::vector<TDBValue> Keys;
    // This dataset's KeyFields values are looked up in the lookup dataset's LookupKeyFields, and
    // the first result value fills the slot.
    for (TField* K : GetFieldList(F->KeyFields)) Keys.push_back(K->DBValue());
    std::vector<TDBValue> Found =
        F->FLookupDataSet->Lookup(F->LookupKeyFields, Keys, F->LookupResultField);
    if (!Found.empty()) FCalc[static_cast<size_t>(F->FCalcSlot)] = Found[0];
  }
  if (OnCalcFields) {
    const TDataSetState Saved = FState;
    // While OnCalcFields runs, the state is dsCalcFields, so SetFieldValue accepts calculated
    // slots and refuses data fields. The previous state comes back even if the handler raises.
    FState = dsCalcFields;
    try {
      OnCalcFields(this);
    } catch (...) {
      FState = Saved;
      throw;
    }
    FState = Saved;
  }
}

void TDataSet::Scrolled() {
  // The scroll event goes out only when data sources are attached; AfterScroll runs either way.
  if (!FDataSources.empty()) DataEvent(deDataSetScroll, 0);
  Fire(AfterScroll, this);
}

// --- navigation

void TDataSet::First() {
  // CheckBrowseMode posts or cancels a pending edit before any move.
  CheckBrowseMode();
  Fire(BeforeScroll, this);
  if (FUniDirectional) {
    // Once past the first record a unidirectional dataset cannot go back, because rows already
    // read are not cached.
    if (FUniRecNo > 1 || (FEof && FUniRecNo > 0 && FFetchedAll && FUniRecNo > 1))
      DatabaseError(consts::SDataSetUnidirectional);
    FBof = true;
  } else {
    if (!FRecs.empty()) {
      LoadRecord(0);
      FEof = false;
    } else if (FetchNextRecord()) {
      FRecIndex = 0;
      FEof = false;
      CalculateFields();
    }
    FBof = true;
  }
  Scrolled();
}

void TDataSet::Next() {
  CheckBrowseMode();
  // At the end Next returns without any scroll event.
  if (FEof) return;
  if (BeforeScroll) BeforeScroll(this);
  if (FUniDirectional) {
    if (FetchNextRecord()) {
      ++FUniRecNo;
      FBof = false;
      CalculateFields();
    } else {
      FEof = true;
    }
  } else if (FRecIndex + 1 < static_cast<int64_t>(FRecs.size())) {
    LoadRecord(static_cast<size_t>(FRecIndex + 1));
    FBof = false;
  } else if (FetchNextRecord()) {
    FRecIndex = static_cast<int64_t>(FRecs.size()) - 1;
    FBof = false;
    CalculateFields();
  } else {
    // Running past the last row keeps that row current and sets FEof; Scrolled still fires.
    FEof = true;
  }
  Scrolled();
}

void TDataSet::Prior() {
  CheckBrowseMode();
  // Going backwards always raises on a unidirectional dataset.
  if (FUniDirectional) DatabaseError(consts::SDataSetUnidirectional);
  if (FBof) return;
  Fire(BeforeScroll, this);
  if (FRecIndex > 0) {
    LoadRecord(static_cast<size_t>(FRecIndex - 1));
    FEof = false;
  } else {
    // Already on the first record, Prior only sets FBof.
    FBof = true;
  }
  Scrolled();
}

void TDataSet::Last() {
  CheckBrowseMode();
  Fire(BeforeScroll, this);
  if (FUniDirectional) {
    while (FetchNextRecord()) ++FUniRecNo;
    if (FUniRecNo > 0) CalculateFields();
    FEof = true;
  } else {
    // Every remaining row is fetched before the last one is loaded.
    while (FetchNextRecord()) {
    }
    if (!FRecs.empty()) {
      LoadRecord(FRecs.size() - 1);
      FBof = false;
    }
    FEof = true;
  }
  Scrolled();
}

int TDataSet::MoveBy(int Distance) {
  int Moved = 0;
  // Only moves that land on a record are counted. Example: on record 1 of 3, MoveBy(5) reaches
  // record 3, then Eof, and returns 2.
  while (Distance > 0 && !FEof) {
    Next();
    if (!FEof) ++Moved;
    --Distance;
  }
  while (Distance < 0 && !FBof) {
    Prior();
    if (!FBof) --Moved;
    ++Distance;
  }
  return Moved;
}

int TDataSet::RecNo() const {
  if (!FActive) return 0;
  // While inserting, the new record has no number yet.
  if (FState == dsInsert) return 0;
  if (FUniDirectional) return static_cast<int>(FUniRecNo);
  return FRecIndex < 0 ? 0 : static_cast<int>(FRecIndex + 1);
}

void TDataSet::SetRecNo(int Value) {
  CheckActive();
  CheckBrowseMode();
  if (FUniDirectional) {
    // A unidirectional dataset can only move forward, one Next at a time.
    if (Value < FUniRecNo) DatabaseError(consts::SDataSetUnidirectional);
    while (FUniRecNo < Value && !FEof) Next();
    return;
  }
  // Values below 1 go to the first record, and values past the end land on the last. Example:
  // SetRecNo(15) with 10 rows loads index 9.
  if (Value < 1) Value = 1;
  while (static_cast<int64_t>(FRecs.size()) < Value && FetchNextRecord()) {
  }
  if (FRecs.empty()) return;
  Fire(BeforeScroll, this);
  LoadRecord(std::min(static_cast<size_t>(Value), FRecs.size()) - 1);
  // Both flags are cleared even when the first or last record was reached.
  FBof = FEof = false;
  Scrolled();
}

int TDataSet::RecordCount() {
  CheckActive();
  // For a unidirectional dataset this is the number of rows read so far, not the total.
  if (FUniDirectional) return static_cast<int>(FUniRecNo);
  const int64_t Keep = FRecIndex;
  bool Fetched = false;
  while (FetchNextRecord()) Fetched = true;
  // Only a fetch that moved FRow needs the current record loaded again, and only in browse mode so
  // an edit buffer is not overwritten.
  if (Fetched && Keep >= 0 && FState == dsBrowse) LoadRecord(static_cast<size_t>(Keep));
  return static_cast<int>(FRecs.size());
}

void TDataSet::SetUniDirectional(bool Value) {
  CheckInactive();
  FUniDirectional = Value;
}

// --- bookmarks

TBookmark TDataSet::GetBookmark() const {
  if (!FActive || FUniDirectional || FRecIndex < 0 || IsEmpty()) return TBookmark();
  // The bookmark is the 4 bytes of the record id, so it stays valid when records before it are
  // inserted or deleted.
  const uint32_t Id = FRecs[static_cast<size_t>(FRecIndex)].Id;
  return TBookmark(reinterpret_cast<const char*>(&Id), sizeof Id);
}

size_t TDataSet::FindRecIndexOfId(uint32_t Id) const {
  // Ids grow in fetch order; inserted records break the order, so search.
  for (size_t I = 0; I < FRecs.size(); ++I)
    if (FRecs[I].Id == Id) return I;
  // SIZE_MAX means the id is not cached: the record was deleted or has not been fetched yet.
  return SIZE_MAX;
}

bool TDataSet::BookmarkValid(const TBookmark& Bookmark) const {
  if (!FActive || Bookmark.size() != sizeof(uint32_t)) return false;
  uint32_t Id;
  std::memcpy(&Id, Bookmark.data(), sizeof Id);
  // A bookmark for a deleted or unfetched record is invalid.
  return FindRecIndexOfId(Id) != SIZE_MAX;
}

void TDataSet::GotoBookmark(const TBookmark& Bookmark) {
  CheckActive();
  CheckBrowseMode();
  if (Bookmark.size() != sizeof(uint32_t)) DatabaseError(consts::SInvalidBookmark);
  uint32_t Id;
  std::memcpy(&Id, Bookmark.data(), sizeof Id);
  const size_t I = FindRecIndexOfId(Id);
  if (I == SIZE_MAX) DatabaseError(consts::SInvalidBookmark);
  Fire(BeforeScroll, this);
  LoadRecord(I);
  FBof = FEof = false;
  Scrolled();
}

int TDataSet::CompareBookmarks(const TBookmark& A, const TBookmark& B) const {
  // Empty bookmarks sort before any other; other bookmarks compare by current position in the
  // cache.
  if (A.empty() && B.empty()) return 0;
  if (A.empty()) return -1;
  if (B.empty()) return 1;
  uint32_t IA, IB;
  std::memcpy(&IA, A.data(), sizeof IA);
  std::memcpy(&IB, B.data(), sizeof IB);
  const size_t PA = FindRecIndexOfId(IA), PB = FindRecIndexOfId(IB);
  return PA < PB ? -1 : PA > PB ? 1 : 0;
}

// --- locate

bool TDataSet::RecordMatches(const std::vector<TField*>& Keys, const std::vector<TDBValue>& Values,
                             TLocateOptions Options) {
  // Keys are compared against the current FRow, so the record under test must be loaded first.
  for (size_t I = 0; I < Keys.size(); ++I) {
    if (!internal::ValuesMatch(Keys[I]->DBValue(), Values[I], (Options & loCaseInsensitive) != 0,
                               (Options & loPartialKey) != 0))
      return false;
  }
  return true;
}

bool TDataSet::Locate(const std::string& KeyFields, const std::vector<TDBValue>& Values,
                      TLocateOptions Options) {
  CheckActive();
  CheckBrowseMode();
  const std::vector<TField*> Keys = GetFieldList(KeyFields);
  // An empty key list finds nothing; a count mismatch raises.
  if (Keys.empty()) return false;
  if (Keys.size() != Values.size())
    DatabaseError(vcl::Format(consts::SLocateValueCount, static_cast<int>(Keys.size())));
  std::vector<TDBValue> Wanted;
  for (size_t I = 0; I < Keys.size(); ++I) {
    // Text keys compare as text; other keys take the field's own type.
    const bool TextKey = Keys[I]->DataType() == ftString || Keys[I]->DataType() == ftFixedChar ||
                         Keys[I]->DataType() == ftWideString || Keys[I]->DataType() == ftMemo;
    try {
      Wanted.push_back(TextKey || Values[I].IsNull()
                           ? Values[I]
                           : internal::ConvertForType(Values[I], Keys[I]->DataType()));
    } catch (const vcl::EConvertError&) {
      // A value that cannot be converted to the field's type makes the search return false instead
      // of raising.
      return false;  // a value the field cannot hold is in no record
    }
  }
  if (FUniDirectional) {
    // A unidirectional search reads forward from the current record, and the rows it passes are
    // consumed.
    if (FEof) return false;
    for (;;) {
      if (!IsEmpty() && RecordMatches(Keys, Wanted, Options)) {
        Scrolled();
        return true;
      }
      if (!FetchNextRecord()) {
        FEof = true;
        return false;
      }
      ++FUniRecNo;
      CalculateFields();
    }
  }
  if (IsEmpty()) return false;
  const int64_t Keep = FRecIndex;
  for (size_t I = 0;; ++I) {
    if (I >= FRecs.size()) {
      if (!FetchNextRecord()) break;
      CalculateFields();
    } else {
      LoadRecord(I);
    }
    if (RecordMatches(Keys, Wanted, Options)) {
      FRecIndex = static_cast<int64_t>(I);
      FBof = FEof = false;
      // BeforeScroll fires after the record has already changed.
      Fire(BeforeScroll, this);
      Scrolled();
      return true;
    }
  }
  // When nothing matches, the record that was current before comes back.
  if (Keep >= 0) LoadRecord(static_cast<size_t>(Keep));
  return false;
}

std::vector<TDBValue> TDataSet::Lookup(const std::string& KeyFields,
                                       const std::vector<TDBValue>& Values,
                                       const std::string& ResultFields) {
  CheckActive();
  if (FUniDirectional) DatabaseError(consts::SDataSetUnidirectional);
  const std::vector<TField*> Result = GetFieldList(ResultFields);
  const int64_t Keep = FRecIndex;
  const bool KeepBof = FBof, KeepEof = FEof;
  std::vector<TDBValue> Out;
  // Scroll events are taken away and controls are disabled, so the search does not notify anyone.
  // Both are restored on every path, and Locate's CheckBrowseMode can still post a pending edit.
  TDataSetNotifyEvent SavedBefore = std::move(BeforeScroll), SavedAfter = std::move(AfterScroll);
  BeforeScroll = nullptr;
  AfterScroll = nullptr;
  ++FDisableCount;
  try {
    if (Locate(KeyFields, Values, 0))
      for (TField* F : Result) Out.push_back(F->DBValue());
  } catch (...) {
    --FDisableCount;
    BeforeScroll = std::move(SavedBefore);
    AfterScroll = std::move(SavedAfter);
    throw;
  }
  --FDisableCount;
  BeforeScroll = std::move(SavedBefore);
  AfterScroll = std::move(SavedAfter);
  // The position and the Bof and Eof flags are restored, so Lookup leaves the dataset where it
  // was. The result is empty when nothing was found.
  if (Keep >= 0 && static_cast<size_t>(Keep) < FRecs.size()) LoadRecord(static_cast<size_t>(Keep));
  FBof = KeepBof;
  FEof = KeepEof;
  return Out;
}

std::vector<TDBValue> TDataSet::KeyValuesOf(const std::vector<TField*>& Keys,
                                            const com::Variant& V) const {
  std::vector<TDBValue> Values;
  // A single key takes the whole variant as one value; a byte array is always one value, never a
  // list. Example: keys "ID;Name" with [5, "x"] give two values.
  if (Keys.size() == 1 && !(V.IsArray() && !com::VarIsByteArray(V))) {
    Values.push_back(internal::VariantToDBValue(V));
    return Values;
  }
  if (!V.IsArray() || com::VarIsByteArray(V)) {
    Values.push_back(internal::VariantToDBValue(V));
    return Values;
  }
  const int64_t N = com::VarArrayElementCount(V);
  for (int64_t I = 0; I < N; ++I) Values.push_back(internal::VariantToDBValue(com::VarArrayGetFlat(V, I)));
  return Values;
}

bool TDataSet::Locate(const std::string& KeyFields, const com::Variant& KeyValues,
                      TLocateOptions Options) {
  const std::vector<TField*> Keys = GetFieldList(KeyFields);
  return Locate(KeyFields, KeyValuesOf(Keys, KeyValues), Options);
}

com::Variant TDataSet::Lookup(const std::string& KeyFields, const com::Variant& KeyValues,
                              const std::string& ResultFields) {
  const std::vector<TField*> Keys = GetFieldList(KeyFields);
  const std::vector<TField*> Result = GetFieldList(ResultFields);
  const std::vector<TDBValue> Found = Lookup(KeyFields, KeyValuesOf(Keys, KeyValues), ResultFields);
  // Not found gives Null, one result field gives a scalar, and more than one give an array.
  if (Found.empty()) return com::Variant::Null();
  if (Result.size() == 1) return internal::DBValueToVariant(Found[0], Result[0]->DataType());
  std::vector<com::Variant> Values;
  for (size_t I = 0; I < Found.size(); ++I)
    Values.push_back(internal::DBValueToVariant(Found[I], Result[I]->DataType()));
  return com::VarArrayOf(Values);
}

com::Variant TDataSet::FieldValues(const std::string& FieldNames) const {
  const std::vector<TField*> Fields = GetFieldList(FieldNames);
  // One field gives its value directly; several give a variant array in field-list order.
  if (Fields.size() == 1) return Fields[0]->Value();
  std::vector<com::Variant> Values;
  for (TField* F : Fields) Values.push_back(F->Value());
  return com::VarArrayOf(Values);
}

void TDataSet::SetFieldValues(const std::string& FieldNames, const com::Variant& Values) {
  const std::vector<TField*> Fields = GetFieldList(FieldNames);
  if (Fields.size() == 1) {
    Fields[0]->SetValue(Values);
    return;
  }
  for (size_t I = 0; I < Fields.size(); ++I)
    Fields[I]->SetValue(com::VarArrayGetFlat(Values, static_cast<int64_t>(I)));
}

void TDataSet::SetRecordValues(const std::vector<com::Variant>& Values) {
  size_t I = 0;
  for (TField* F : FFields) {
    // Values map to data fields in order, skipping other kinds. Empty variants and fields that
    // cannot be modified are passed over, and extra values are ignored.
    if (F->FFieldKind != fkData) continue;
    if (I >= Values.size()) break;
    const com::Variant& V = Values[I++];
    if (!V.IsEmpty() && F->CanModify()) F->SetValue(V);
  }
}

void TDataSet::AppendRecord(const std::vector<com::Variant>& Values) {
  Append();
  try {
    SetRecordValues(Values);
    Post();
  } catch (...) {
    // A failed fill or post cancels the new record before the error goes on.
    Cancel();
    throw;
  }
}

void TDataSet::InsertRecord(const std::vector<com::Variant>& Values) {
  Insert();
  try {
    SetRecordValues(Values);
    Post();
  } catch (...) {
    Cancel();
    throw;
  }
}

// --- controls and links

void TDataSet::DisableControls() { ++FDisableCount; }

void TDataSet::EnableControls() {
  // Unmatched EnableControls calls are ignored. When the count reaches zero, one deDataSetChange
  // stands in for all events that were held back.
  if (FDisableCount == 0) return;
  if (--FDisableCount == 0 && FEventsPending) {
    FEventsPending = false;
    DataEvent(deDataSetChange, 0);
  }
}

void TDataSet::DataEvent(TDataEvent Event, intptr_t Info) {
  // While disabled, deUpdateState and deUpdateRecord still go out so that state and pending edits
  // stay in step. deCheckBrowseMode is dropped without marking anything pending.
  if (FDisableCount > 0) {
    if (Event != deUpdateState && Event != deCheckBrowseMode && Event != deUpdateRecord)
      FEventsPending = true;
    if (Event != deUpdateState && Event != deUpdateRecord) return;
  }
  // The loop runs over a copy, so handlers may attach or detach sources.
  for (TDataSource* S : std::vector<TDataSource*>(FDataSources)) S->DataEvent(Event, Info);
}

void TDataSet::AddDataSource(TDataSource* Source) {
  FDataSources.push_back(Source);
  FreeNotification(Source);
}

void TDataSet::RemoveDataSource(TDataSource* Source) {
  FDataSources.erase(std::remove(FDataSources.begin(), FDataSources.end(), Source),
                     FDataSources.end());
  UpdateBufferCount();
}

void TDataSet::UpdateBufferCount() {
  // The buffer count is the largest BufferCount among all links of all sources, and at least 1.
  int Count = 1;
  for (TDataSource* S : FDataSources)
    for (TDataLink* L : S->FLinks) Count = std::max(Count, L->BufferCount());
  if (Count == FBufferCount) return;
  FBufferCount = Count;
  // The buffers are reloaded from the current record.
  if (FActive && FState == dsBrowse && !FUniDirectional && FRecIndex >= 0 &&
      static_cast<size_t>(FRecIndex) < FRecs.size()) {
    LoadRecord(static_cast<size_t>(FRecIndex));
    DataEvent(deDataSetChange, 0);
  }
}

// --- field values

const TDBValue& TDataSet::FieldValue(const TField* Field) const {
  // A closed dataset yields null, except while inserting.
  if (!FActive && FState != dsInsert) return kNullValue;
  if (Field->FFieldNo > 0) {
    const size_t I = static_cast<size_t>(Field->FFieldNo - 1);
    if (FState == dsOldValue && I < FOldRow.size()) return FOldRow[I];
    // Browsing an empty dataset yields null rather than whatever FRow still holds.
    if (IsEmpty() && FState == dsBrowse) return kNullValue;
    return I < FRow.size() ? FRow[I] : kNullValue;
  }
  if (Field->FCalcSlot >= 0 && static_cast<size_t>(Field->FCalcSlot) < FCalc.size())
    return FCalc[static_cast<size_t>(Field->FCalcSlot)];
  return kNullValue;
}

TDBValue& TDataSet::FieldSlot(const TField* Field) {
  // No range checks are made: the field must have been bound by BindFields for the current open.
  if (Field->FFieldNo > 0) return FRow[static_cast<size_t>(Field->FFieldNo - 1)];
  return FCalc[static_cast<size_t>(Field->FCalcSlot)];
}

void TDataSet::SetFieldValue(TField* Field, TDBValue Value) {
  // Calculation states write only calculated slots, and skip OnValidate, OnChange and events.
  if (FState == dsCalcFields || FState == dsInternalCalc) {
    if (Field->FFieldNo > 0 && Field->FFieldKind == fkData)
      DatabaseError(vcl::Format(consts::SFieldReadOnly, Field->FFieldName));
    FieldSlot(Field) = std::move(Value);
    return;
  }
  if (FState != dsEdit && FState != dsInsert && FState != dsSetKey && FState != dsNewValue &&
      FState != dsOldValue)
    DatabaseError(consts::SNotEditing);
  if (Field->FReadOnly || Field->Lookup())
    DatabaseError(vcl::Format(consts::SFieldReadOnly, Field->FFieldName));
  // OnValidate runs before the value is stored, so raising in it refuses the value.
  if (Field->OnValidate) Field->OnValidate(Field);
  // Outside an edit (a state set for one value, from browse mode) the old row
  // and the assigned marks may not exist yet: they are made to the record's size.
  if (FState == dsOldValue) {
    if (Field->FFieldNo > 0) {
      if (FOldRow.size() < FRow.size()) FOldRow.resize(FRow.size());
      FOldRow[static_cast<size_t>(Field->FFieldNo - 1)] = Value;
    }
    return;
  }
  // The value is stored, the field is marked as assigned and the record as modified; then OnChange
  // runs and links get deFieldChange with the field pointer.
  FieldSlot(Field) = std::move(Value);
  if (Field->FFieldNo > 0) {
    if (FAssigned.size() < FRow.size()) FAssigned.resize(FRow.size(), false);
    FAssigned[static_cast<size_t>(Field->FFieldNo - 1)] = true;
  }
  FModified = true;
  if (Field->OnChange) Field->OnChange(Field);
  DataEvent(deFieldChange, reinterpret_cast<intptr_t>(Field));
}

void TDataSet::SetStateFieldValue(TDataSetState State, TField* Field, const com::Variant& Value) {
  const TDataSetState Saved = FState;
  // FState is switched directly, so the temporary state sends no deUpdateState. The previous state
  // returns even on error.
  FState = State;
  try {
    Field->SetValue(Value);
  } catch (...) {
    FState = Saved;
    throw;
  }
  FState = Saved;
}

// --- editing

void TDataSet::CheckCanModify() const {
  if (!CanModify()) DatabaseError(consts::SDataSetReadOnly);
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  // Links finish their own editing first; then UpdateRecord lets them write their control values
  // into fields.
  DataEvent(deCheckBrowseMode, 0);
  if (FState == dsEdit || FState == dsInsert) {
    UpdateRecord();
    // An edit that changed nothing is cancelled rather than posted.
    if (FModified) Post();
    else Cancel();
  }
}

void TDataSet::UpdateRecord() {
  if (FState != dsEdit && FState != dsInsert && FState != dsSetKey)
    DatabaseError(consts::SNotEditing);
  DataEvent(deUpdateRecord, 0);
}

void TDataSet::Edit() {
  if (FState == dsEdit || FState == dsInsert) return;
  CheckBrowseMode();
  CheckCanModify();
  // Editing an empty dataset appends a new record instead.
  if (IsEmpty()) {
    Append();
    return;
  }
  Fire(BeforeEdit, this);
  // The snapshot backs Cancel, OldValue and the old row handed to InternalPost.
  FOldRow = FRow;
  FAssigned.assign(FRow.size(), false);
  FModified = false;
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  Fire(AfterEdit, this);
}

void TDataSet::Insert() {
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeInsert, this);
  Fire(BeforeScroll, this);
  FInsertAtEnd = false;
  // The new record will go at the current position; FRecIndex keeps pointing at the record that
  // was current, so Cancel can reload it.
  FInsertIndex = FRecIndex < 0 ? 0 : FRecIndex;
  if (FEof && FRecIndex >= 0 && FRecs.empty()) FInsertIndex = 0;
  FOldRow = FRow;
  for (TDBValue& V : FRow) V.SetNull();
  for (TDBValue& V : FCalc) V.SetNull();
  FAssigned.assign(FRow.size(), false);
  FModified = false;
  SetState(dsInsert);
  // FOldRow ends as a row of nulls with the record's size.
  for (TDBValue& V : FOldRow) V.SetNull();
  Fire(OnNewRecord, this);
  // Values set by OnNewRecord do not count as changes, so CheckBrowseMode cancels a record that
  // holds nothing else.
  FModified = false;
  DataEvent(deDataSetChange, 0);
  Fire(AfterInsert, this);
  Scrolled();
}

void TDataSet::Append() {
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeInsert, this);
  Fire(BeforeScroll, this);
  if (!FUniDirectional) {
    // Every row is fetched first, so the new record goes after the true last row.
    while (FetchNextRecord()) {
    }
  }
  FInsertAtEnd = true;
  FInsertIndex = static_cast<int64_t>(FRecs.size());
  FOldRow.assign(FRow.size(), TDBValue());
  for (TDBValue& V : FRow) V.SetNull();
  for (TDBValue& V : FCalc) V.SetNull();
  FAssigned.assign(FRow.size(), false);
  FModified = false;
  SetState(dsInsert);
  Fire(OnNewRecord, this);
  FModified = false;
  DataEvent(deDataSetChange, 0);
  Fire(AfterInsert, this);
  Scrolled();
}

void TDataSet::Post() {
  // UpdateRecord runs first, so values still held in controls reach the fields before the checks.
  UpdateRecord();
  if (FState != dsEdit && FState != dsInsert) DatabaseError(consts::SNotEditing);
  Fire(BeforePost, this);
  for (TField* F : FFields) {
    // Null, writable data fields that are required raise. An auto-increment field is exempt while
    // inserting.
    if (F->FRequired && F->FFieldKind == fkData && !F->FReadOnly && F->IsNull() &&
        !(FState == dsInsert && F->FDataType == ftAutoInc))
      DatabaseError(vcl::Format(consts::SFieldRequired, F->DisplayLabel()));
  }
  const bool Inserting = FState == dsInsert;
  if (!FCachedUpdates) {
    // Without cached updates every remaining row is cached before the write goes to InternalPost.
    // The base InternalPost raises read-only.
    FetchRemaining();
    InternalPost(Inserting, FOldRow, FRow, FAssigned);
  }
  if (!FUniDirectional) {
    uint64_t Before = 0;
    if (Inserting) {
      TRecInfo Info{0, FNextId++};
      EncodeRow(FRow, Info.Offset);
      // The insert index is clamped to the cache size.
      const size_t At = std::min(static_cast<size_t>(std::max<int64_t>(FInsertIndex, 0)), FRecs.size());
      FRecs.insert(FRecs.begin() + static_cast<ptrdiff_t>(At), Info);
      FRecIndex = static_cast<int64_t>(At);
    } else if (FRecIndex >= 0) {
      // The previous encoding is kept in Before so a cached change can refer to it.
      Before = FRecs[static_cast<size_t>(FRecIndex)].Offset;
      EncodeRow(FRow, FRecs[static_cast<size_t>(FRecIndex)].Offset);
    }
    if (FCachedUpdates && FRecIndex >= 0) {
      const uint32_t Id = FRecs[static_cast<size_t>(FRecIndex)].Id;
      auto [It, New] = FChanges.try_emplace(Id);
      TChange& C = It->second;
      // Only the first post of a record sets its status and old copy; later posts only add
      // assigned marks. Example: posting field 2 and then field 4 marks both, while OldOffset
      // stays the encoding from before the first edit.
      if (New) {
        FChangeOrder.push_back(Id);
        C.Status = Inserting ? usInserted : usModified;
        C.OldOffset = Before;
        C.Assigned.assign(FRow.size(), false);
      }
      for (size_t I = 0; I < FAssigned.size() && I < C.Assigned.size(); ++I)
        if (FAssigned[I]) C.Assigned[I] = true;
    }
  }
  // Replaced encodings make the store grow, so each post may compact it.
  CompactRecordStore();
  FModified = false;
  FBof = FEof = false;
  SetState(dsBrowse);
  CalculateFields();
  DataEvent(deDataSetChange, 0);
  Fire(AfterPost, this);
}

void TDataSet::Cancel() {
  if (FState != dsEdit && FState != dsInsert) return;
  Fire(BeforeCancel, this);
  const bool Inserting = FState == dsInsert;
  // FState is set directly, so the state change is sent explicitly below.
  FState = dsBrowse;
  if (Inserting) {
    // A cancelled insert reloads the record that was current before it.
    if (!FUniDirectional && FRecIndex >= 0 && static_cast<size_t>(FRecIndex) < FRecs.size())
      LoadRecord(static_cast<size_t>(FRecIndex));
    else
      FRow = FOldRow;
  } else {
    FRow = FOldRow;
    CalculateFields();
  }
  FModified = false;
  DataEvent(deUpdateState, 0);
  DataEvent(deDataSetChange, 0);
  Fire(AfterCancel, this);
}

void TDataSet::Delete() {
  CheckActive();
  // Deleting during an insert just cancels the new record.
  if (FState == dsInsert) {
    Cancel();
    return;
  }
  if (IsEmpty()) DatabaseError(consts::SDataSetClosed);
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeDelete, this);
  Fire(BeforeScroll, this);
  if (!FCachedUpdates) {
    // Without cached updates, every remaining row is cached and then the current row goes to
    // InternalDelete.
    FetchRemaining();
    InternalDelete(FRow);
  }
  if (!FUniDirectional && FRecIndex >= 0) {
    if (FCachedUpdates) {
      const TRecInfo& Rec = FRecs[static_cast<size_t>(FRecIndex)];
      auto [It, New] = FChanges.try_emplace(Rec.Id);
      TChange& C = It->second;
      // The first change of a record becomes a deletion with both offsets set to its current copy.
      // DeletedPos is where CancelUpdates puts it back.
      if (New) {
        FChangeOrder.push_back(Rec.Id);
        C.OldOffset = Rec.Offset;
        C.Assigned.assign(FRow.size(), false);
        C.Status = usDeleted;
        C.DeletedOffset = Rec.Offset;
        C.DeletedPos = static_cast<size_t>(FRecIndex);
      } else if (C.Status == usInserted) {
        FChanges.erase(It);
        FChangeOrder.erase(std::remove(FChangeOrder.begin(), FChangeOrder.end(), Rec.Id),
                           FChangeOrder.end());
      } else {
        // A modified record that is deleted keeps its original old copy.
        C.Status = usDeleted;
        C.DeletedOffset = Rec.Offset;
        C.DeletedPos = static_cast<size_t>(FRecIndex);
      }
    }
    FRecs.erase(FRecs.begin() + FRecIndex);
    if (FRecs.empty() && FetchNextRecord()) FRecIndex = 0;
    if (FRecs.empty()) {
      FRecIndex = -1;
      FBof = FEof = true;
      for (TDBValue& V : FRow) V.SetNull();
    } else {
      // After the last cached row is deleted, the next row is fetched if there is one; otherwise
      // the new last row becomes current.
      if (static_cast<size_t>(FRecIndex) >= FRecs.size()) {
        if (!FetchNextRecord()) FRecIndex = static_cast<int64_t>(FRecs.size()) - 1;
      }
      LoadRecord(static_cast<size_t>(FRecIndex));
      FBof = FEof = false;
    }
    CompactRecordStore();
  }
  DataEvent(deDataSetChange, 0);
  Fire(AfterDelete, this);
  Scrolled();
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  if (FUniDirectional) DatabaseError(consts::SDataSetUnidirectional);
  // Where to come back to: the key of the current record, else its number.
  std::vector<TField*> Keys;
  // Fields with the key flag mark the record to come back to after the refresh.
  for (TField* F : FFields)
    if ((F->FProviderFlags & pfInKey) && F->FFieldNo > 0) Keys.push_back(F);
  std::vector<TDBValue> KeyValues;
  for (TField* F : Keys) KeyValues.push_back(F->DBValue());
  const int64_t Keep = FRecIndex;
  const bool WasEmpty = IsEmpty();
  InternalRefresh();
  // Cached changes are discarded along with the cache.
  FChanges.clear();
  FChangeOrder.clear();
  ClearRecordStore();
  FRecs.clear();
  FFetchedAll = false;
  FRecIndex = -1;
  FBof = true;
  FEof = false;
  if (FetchNextRecord()) {
    FRecIndex = 0;
    CalculateFields();
  } else {
    FEof = true;
  }
  if (!WasEmpty && !IsEmpty()) {
    bool Found = false;
    if (!Keys.empty()) {
      for (size_t I = 0;; ++I) {
        if (I >= FRecs.size() && !FetchNextRecord()) break;
        // Rows are decoded for comparison only; LoadRecord and calculation run just for the match.
        if (I < FRecs.size()) DecodeRow(FRecs[I].Offset, FRow);
        if (RecordMatches(Keys, KeyValues, 0)) {
          LoadRecord(I);
          Found = true;
          break;
        }
      }
    }
    if (!Found) {
      // Without keys, or with no match, the same record number is used, clamped to the rows now
      // present. Example: from record 5 with 3 rows left, record 3 becomes current.
      while (static_cast<int64_t>(FRecs.size()) <= Keep && FetchNextRecord()) {
      }
      LoadRecord(std::min(static_cast<size_t>(std::max<int64_t>(Keep, 0)), FRecs.size() - 1));
    }
    FBof = FRecIndex == 0;
    FEof = false;
  }
  DataEvent(deDataSetChange, 0);
}

void TDataSet::InternalPost(bool, const std::vector<TDBValue>&, std::vector<TDBValue>&,
                            const std::vector<bool>&) {
  // The base dataset cannot write; InternalPost, InternalApply and InternalDelete all raise
  // read-only.
  DatabaseError(consts::SDataSetReadOnly);
}

void TDataSet::InternalApply(TUpdateKind, const std::vector<TDBValue>&, std::vector<TDBValue>&,
                             const std::vector<bool>&) {
  DatabaseError(consts::SDataSetReadOnly);
}

// --- cached updates

void TDataSet::SetCachedUpdates(bool Value) {
  if (Value == FCachedUpdates) return;
  if (FActive) CheckBrowseMode();
  // Turning cached updates off undoes every cached change.
  if (!Value) CancelUpdates();
  FCachedUpdates = Value;
}

TUpdateStatus TDataSet::UpdateStatus() const {
  // A record being inserted always reports usInserted.
  if (FState == dsInsert) return usInserted;
  if (!FCachedUpdates || FRecIndex < 0 || static_cast<size_t>(FRecIndex) >= FRecs.size())
    return usUnmodified;
  auto It = FChanges.find(FRecs[static_cast<size_t>(FRecIndex)].Id);
  return It == FChanges.end() ? usUnmodified : It->second.Status;
}

void TDataSet::SetUpdateObject(TDataSetUpdateObject* Value) {
  if (Value == FUpdateObject) return;
  if (FUpdateObject) {
    FUpdateObject->FDataSet = nullptr;
    RemoveFreeNotification(FUpdateObject);
  }
  FUpdateObject = Value;
  if (Value) {
    // An update object serves one dataset at a time, so attaching it here detaches it from any
    // other.
    if (Value->FDataSet && Value->FDataSet != this) Value->FDataSet->SetUpdateObject(nullptr);
    Value->FDataSet = this;
    FreeNotification(Value);
  }
}

TDataSetUpdateObject::~TDataSetUpdateObject() {
  // A freed update object detaches itself from its dataset.
  if (FDataSet) FDataSet->SetUpdateObject(nullptr);
}

void TDataSetUpdateObject::SetDataSet(TDataSet* Value) {
  if (Value == FDataSet) return;
  if (FDataSet) FDataSet->SetUpdateObject(nullptr);
  // Both directions go through the dataset's setter, so the two pointers stay in step.
  if (Value) Value->SetUpdateObject(this);
}

void TDataSet::ApplyUpdates() {
  CheckActive();
  // Calling this without cached updates raises.
  if (!FCachedUpdates) DatabaseError(consts::SNoUpdateObject);
  CheckBrowseMode();
  // Every remaining row is fetched, so FindRecIndexOfId can find each changed record.
  FetchRemaining();
  const int64_t Keep = FRecIndex;
  auto Restore = [&] {
    FApplying = false;
    FOldRow.clear();
    if (Keep >= 0 && static_cast<size_t>(Keep) < FRecs.size()) LoadRecord(static_cast<size_t>(Keep));
  };
  size_t Done = 0;
  try {
    for (; Done < FChangeOrder.size(); ++Done) {
      const uint32_t Id = FChangeOrder[Done];
      TChange& C = FChanges.at(Id);
      // Changes are replayed in the order they were first made. FOldRow holds the old copy, or
      // nulls for an insert; FRow holds the record, or its deleted copy with FRecIndex -1.
      const size_t Pos = C.Status == usDeleted ? SIZE_MAX : FindRecIndexOfId(Id);
      FOldRow.assign(FRow.size(), TDBValue());
      if (C.Status != usInserted) DecodeRow(C.OldOffset, FOldRow);
      if (C.Status == usDeleted) {
        DecodeRow(C.DeletedOffset, FRow);
        FRecIndex = -1;
      } else {
        LoadRecord(Pos);
      }
      const TUpdateKind Kind =
          C.Status == usInserted ? ukInsert : C.Status == usDeleted ? ukDelete : ukModify;
      FAssigned = C.Assigned;
      // FApplying lets OldValue and NewValue see the old row and the assigned marks during the
      // apply.
      FApplying = true;
      if (FUpdateObject) {
        FUpdateObject->Apply(Kind);
      } else {
        InternalApply(Kind, FOldRow, FRow, C.Assigned);
        // Whatever InternalApply wrote back into an inserted row is encoded into the cache.
        if (Kind == ukInsert && Pos != SIZE_MAX) EncodeRow(FRow, FRecs[Pos].Offset);
      }
      FApplying = false;
    }
  } catch (...) {
    // Every change stays cached, those applied before the error too: the
    // caller rolls its transaction back and applies them all again.
    FAssigned.clear();
    Restore();
    throw;
  }
  // The changes stay cached until the caller's transaction has committed and
  // the caller says so with CommitUpdates.
  FAssigned.clear();
  Restore();
}

void TDataSet::CommitUpdates() {
  // Dropping the changes frees their old copies for the next compaction.
  FChanges.clear();
  FChangeOrder.clear();
  if (FActive && !FUniDirectional) CompactRecordStore();
}

void TDataSet::CancelUpdates() {
  if (FChangeOrder.empty()) return;
  if (FState == dsEdit || FState == dsInsert) Cancel();
  // Undoing in reverse keeps the stored positions valid. Example: rows r0..r3, delete r2 (pos 2),
  // then r3 (pos 2); undo puts r3 back at 2, then r2 at 2, restoring r0 r1 r2 r3.
  for (auto It = FChangeOrder.rbegin(); It != FChangeOrder.rend(); ++It) {
    const TChange& C = FChanges.at(*It);
    const size_t Pos = FindRecIndexOfId(*It);
    switch (C.Status) {
      case usInserted:
        if (Pos != SIZE_MAX) FRecs.erase(FRecs.begin() + static_cast<ptrdiff_t>(Pos));
        break;
      case usModified:
        if (Pos != SIZE_MAX) FRecs[Pos].Offset = C.OldOffset;
        break;
      case usDeleted:
        FRecs.insert(FRecs.begin() + static_cast<ptrdiff_t>(std::min(C.DeletedPos, FRecs.size())),
                     TRecInfo{C.OldOffset, *It});
        break;
      default:
        break;
    }
  }
  FChanges.clear();
  FChangeOrder.clear();
  CompactRecordStore();
  if (FRecs.empty()) {
    FRecIndex = -1;
    FBof = FEof = true;
  } else {
    // The current index is clamped into the restored cache.
    LoadRecord(std::min(static_cast<size_t>(std::max<int64_t>(FRecIndex, 0)), FRecs.size() - 1));
    FBof = FEof = false;
  }
  DataEvent(deDataSetChange, 0);
}

void TDataSet::InternalDelete(const std::vector<TDBValue>&) { DatabaseError(consts::SDataSetReadOnly); }

}  // namespace engine
