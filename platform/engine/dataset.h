// The dataset base: fields, field and index definitions, data links, states,
// navigation over a record cache, bookmarks, locate and editing.
//
// A descendant supplies the records (FetchRecord reads the next one from its
// source) and writes changes (InternalPost, InternalDelete). The base keeps
// fetched records in a compact cache so that it can move back and forth;
// with UniDirectional set it keeps only the current record, which is read in
// place without allocating per row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/com/variant.h"
#include "platform/engine/types.h"
#include "platform/vcl/classes.h"

namespace engine {

class TDataSet;
class TDataSource;
class TDataLink;
class TDataSetUpdateObject;

enum TUpdateStatus : int { usUnmodified = 0, usModified, usInserted, usDeleted };

using TDataSetNotifyEvent = std::function<void(TDataSet* DataSet)>;
using TFieldNotifyEvent = std::function<void(class TField* Sender)>;
// An opaque position of a record in a dataset; empty for none.
using TBookmark = std::string;

// ---------------------------------------------------------------------------
// Field and index definitions

class TFieldDef {
 public:
  std::string Name;
  TFieldType DataType = ftUnknown;
  int Size = 0;
  int Precision = 0;
  bool Required = false;
  bool ReadOnly = false;
  bool InternalCalcField = false;
  bool InKey = false;
  bool Hidden = false;  // carried in the record (a row id) but no field is made for it
  int FieldNo = 0;  // 1-based position in the record source
  std::string Origin;
};

class TFieldDefs {
 public:
  explicit TFieldDefs(TDataSet* DataSet) : FDataSet(DataSet) {}
  int Count() const { return static_cast<int>(FItems.size()); }
  TFieldDef* Items(int Index) const;
  TFieldDef* Add(const std::string& Name, TFieldType DataType, int Size = 0, bool Required = false);
  void Clear() { FItems.clear(); FUpdated = false; }
  int IndexOf(std::string_view Name) const;
  // Raises "Field '%s' not found".
  TFieldDef* Find(std::string_view Name) const;
  // Reads the definitions from the dataset's source without opening it.
  void Update();
  bool Updated() const { return FUpdated; }
  void SetUpdated(bool Value) { FUpdated = Value; }
  void Assign(const TFieldDefs& Source);

 private:
  TDataSet* FDataSet;
  std::vector<std::unique_ptr<TFieldDef>> FItems;
  bool FUpdated = false;
};

class TIndexDef {
 public:
  std::string Name;
  std::string Fields;      // field names joined by ";"
  std::string Expression;
  TIndexOptions Options = 0;
  std::string Source;
  std::string DescFields;
  std::string CaseInsFields;
};

class TIndexDefs {
 public:
  explicit TIndexDefs(TDataSet* DataSet) : FDataSet(DataSet) {}
  int Count() const { return static_cast<int>(FItems.size()); }
  TIndexDef* Items(int Index) const;
  TIndexDef* Add(const std::string& Name, const std::string& Fields, TIndexOptions Options);
  void Clear() { FItems.clear(); FUpdated = false; }
  int IndexOf(std::string_view Name) const;
  // Raises "Index '%s' not found".
  TIndexDef* Find(std::string_view Name) const;
  // The first index whose fields begin with Fields (letter case ignored), or nullptr.
  TIndexDef* GetIndexForFields(std::string_view Fields, bool CaseInsensitive) const;
  void Update();
  bool Updated() const { return FUpdated; }
  void SetUpdated(bool Value) { FUpdated = Value; }
  void Assign(const TIndexDefs& Source);

 private:
  TDataSet* FDataSet;
  std::vector<std::unique_ptr<TIndexDef>> FItems;
  bool FUpdated = false;
};

// ---------------------------------------------------------------------------
// Fields

class TField : public vcl::TComponent {
  VCL_DECLARE_CLASS(TField)
 public:
  explicit TField(vcl::TComponent* Owner);
  ~TField() override;

  TDataSet* DataSet() const { return FDataSet; }
  void SetDataSet(TDataSet* Value);

  const std::string& FieldName() const { return FFieldName; }
  void SetFieldName(const std::string& Value);
  std::string FieldNameProp() const { return FFieldName; }
  void SetFieldNameProp(const std::string& Value) { SetFieldName(Value); }
  const std::string& DisplayLabel() const { return FDisplayLabel.empty() ? FFieldName : FDisplayLabel; }
  void SetDisplayLabel(const std::string& Value) { FDisplayLabel = Value; }
  TFieldType DataType() const { return FDataType; }
  void SetDataType(TFieldType Value) { FDataType = Value; }
  int Size() const { return FSize; }
  void SetSize(int Value) { FSize = Value; }
  int Precision() const { return FPrecision; }
  void SetPrecision(int Value) { FPrecision = Value; }
  // Bytes the value takes in a record buffer of the platform.
  int DataSize() const;
  TFieldKind FieldKind() const { return FFieldKind; }
  void SetFieldKind(TFieldKind Value) { FFieldKind = Value; }
  bool Calculated() const { return FFieldKind == fkCalculated || FFieldKind == fkInternalCalc; }
  bool Lookup() const { return FFieldKind == fkLookup; }
  // 1-based position in the record source; 0 for calculated and lookup fields.
  int FieldNo() const { return FFieldNo; }
  // Position among the dataset's fields.
  int Index() const;
  bool Required() const { return FRequired; }
  void SetRequired(bool Value) { FRequired = Value; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  bool Visible() const { return FVisible; }
  void SetVisible(bool Value) { FVisible = Value; }
  const std::string& Origin() const { return FOrigin; }
  void SetOrigin(const std::string& Value) { FOrigin = Value; }
  TProviderFlags ProviderFlags() const { return FProviderFlags; }
  void SetProviderFlags(TProviderFlags Value) { FProviderFlags = Value; }
  bool IsBlob() const { return IsBlobType(FDataType); }
  bool CanModify() const;

  // Lookup fields: the value of LookupResultField in LookupDataSet's record
  // whose LookupKeyFields equal this dataset's KeyFields.
  TDataSet* LookupDataSet() const { return FLookupDataSet; }
  void SetLookupDataSet(TDataSet* Value) { FLookupDataSet = Value; }
  std::string KeyFields, LookupKeyFields, LookupResultField;

  bool IsNull() const;
  void Clear();
  std::string AsString() const;
  void SetAsString(const std::string& Value);
  int32_t AsInteger() const;
  void SetAsInteger(int32_t Value);
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t Value);
  double AsFloat() const;
  void SetAsFloat(double Value);
  double AsCurrency() const { return AsFloat(); }
  void SetAsCurrency(double Value) { SetAsFloat(Value); }
  bool AsBoolean() const;
  void SetAsBoolean(bool Value);
  // Days since 1899-12-30, fraction = time of day.
  double AsDateTime() const;
  void SetAsDateTime(double Value);

  // The value as a variant: Null for null, else of the field type's kind.
  com::Variant Value() const;
  void SetValue(const com::Variant& Value);
  // The value before the current edit (the current value outside one).
  com::Variant OldValue() const;
  // The value the current edit assigned; Unassigned when it assigned none.
  com::Variant NewValue() const;
  com::Variant CurValue() const { return Value(); }

  // The value in the dataset's current state, in its stored form.
  const TDBValue& DBValue() const;
  void SetDBValue(const TDBValue& Value);
  // The value before the current edit (the current value outside an edit).
  const TDBValue& OldDBValue() const;
  // Whether the current edit assigned this field.
  bool Modified() const;

  TFieldNotifyEvent OnChange;
  TFieldNotifyEvent OnValidate;

 protected:
  void Notification(vcl::TComponent* Component, vcl::TOperationKind Operation) override;

 private:
  friend class TDataSet;
  void CheckTypeFor(const char* TypeName) const;

  TDataSet* FDataSet = nullptr;
  std::string FFieldName;
  std::string FDisplayLabel;
  TFieldType FDataType = ftUnknown;
  int FSize = 0;
  int FPrecision = 0;
  TFieldKind FFieldKind = fkData;
  int FFieldNo = 0;
  int FCalcSlot = -1;  // slot in the dataset's calculated values
  bool FRequired = false;
  bool FReadOnly = false;
  bool FVisible = true;
  bool FDefaultField = false;  // made by the dataset at open, freed at close
  std::string FOrigin;
  TProviderFlags FProviderFlags = pfInUpdate | pfInWhere;
  TDataSet* FLookupDataSet = nullptr;
};

// ---------------------------------------------------------------------------
// Data sources and data links

class TDataSource : public vcl::TComponent {
  VCL_DECLARE_CLASS(TDataSource)
 public:
  explicit TDataSource(vcl::TComponent* Owner);
  ~TDataSource() override;
  TDataSet* DataSet() const { return FDataSet; }
  void SetDataSet(TDataSet* Value);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value);
  TDataSetState State() const;
  int LinkCount() const { return static_cast<int>(FLinks.size()); }

  std::function<void(TDataSource* Sender, TField* Field)> OnDataChange;
  std::function<void(TDataSource* Sender)> OnStateChange;

 protected:
  void Notification(vcl::TComponent* Component, vcl::TOperationKind Operation) override;

 private:
  friend class TDataSet;
  friend class TDataLink;
  void DataEvent(TDataEvent Event, intptr_t Info);

  TDataSet* FDataSet = nullptr;
  bool FEnabled = true;
  std::vector<TDataLink*> FLinks;
};

class TDataLink {
 public:
  TDataLink() = default;
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;
  virtual ~TDataLink();

  TDataSource* DataSource() const { return FDataSource; }
  void SetDataSource(TDataSource* Value);
  TDataSet* DataSet() const;
  bool Active() const { return FActive; }
  // Records this link wants to see at once; the dataset keeps the largest
  // count of all its links and reloads its buffers when that changes.
  int BufferCount() const { return FBufferCount; }
  void SetBufferCount(int Value);
  int ActiveRecord() const { return 0; }

 protected:
  friend class TDataSource;
  friend class TDataSet;
  virtual void DataEvent(TDataEvent Event, intptr_t Info);
  virtual void ActiveChanged() {}
  virtual void RecordChanged(TField*) {}
  virtual void DataSetChanged() {}
  virtual void DataSetScrolled(int) {}
  virtual void LayoutChanged() {}
  virtual void EditingChanged() {}
  virtual void UpdateData() {}
  virtual void CheckBrowseMode() {}
  virtual void FocusControl(TField*) {}

 private:
  void UpdateActive();
  TDataSource* FDataSource = nullptr;
  int FBufferCount = 1;
  bool FActive = false;
};

// ---------------------------------------------------------------------------
// The dataset

class TDataSet : public vcl::TComponent {
  VCL_DECLARE_CLASS(TDataSet)
 public:
  explicit TDataSet(vcl::TComponent* Owner);
  ~TDataSet() override;

  bool Active() const { return FActive; }
  void SetActive(bool Value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return FState; }

  void First();
  void Next();
  void Prior();
  void Last();
  int MoveBy(int Distance);
  bool Eof() const { return FEof; }
  bool Bof() const { return FBof; }
  bool IsEmpty() const { return FBof && FEof; }
  // 1-based number of the current record; 0 when there is none.
  int RecNo() const;
  void SetRecNo(int Value);
  // Records of the dataset: fetches every record first. In unidirectional
  // mode, the records read so far.
  int RecordCount();
  // Reads every remaining record from the source into the cache.
  void FetchAll();
  bool UniDirectional() const { return FUniDirectional; }
  void SetUniDirectional(bool Value);

  TBookmark GetBookmark() const;
  void GotoBookmark(const TBookmark& Bookmark);
  bool BookmarkValid(const TBookmark& Bookmark) const;
  int CompareBookmarks(const TBookmark& A, const TBookmark& B) const;
  void FreeBookmark(TBookmark&) {}
  TBookmark Bookmark() const { return GetBookmark(); }

  // Finds the first record whose KeyFields ("A" or "A;B") equal Values (one
  // per field, in order). Exact and case-sensitive unless Options say
  // otherwise. Found: the dataset moves there; not found: it stays.
  bool Locate(const std::string& KeyFields, const std::vector<TDBValue>& Values,
              TLocateOptions Options = 0);
  // The values of ResultFields in the record that Locate would find, without
  // moving; empty when none.
  std::vector<TDBValue> Lookup(const std::string& KeyFields, const std::vector<TDBValue>& Values,
                               const std::string& ResultFields);
  // The variant forms: one value, or an array of values for several fields.
  bool Locate(const std::string& KeyFields, const com::Variant& KeyValues,
              TLocateOptions Options = 0);
  com::Variant Lookup(const std::string& KeyFields, const com::Variant& KeyValues,
                      const std::string& ResultFields);
  // Values of fields named in a ";" list: one value, or an array for several.
  com::Variant FieldValues(const std::string& FieldNames) const;
  void SetFieldValues(const std::string& FieldNames, const com::Variant& Values);
  // Appends / inserts a record with the values of the data fields in order
  // (Empty elements leave a field as it is) and posts it.
  void AppendRecord(const std::vector<com::Variant>& Values);
  void InsertRecord(const std::vector<com::Variant>& Values);

  TFieldDefs* FieldDefs() { return &FFieldDefs; }
  TIndexDefs* IndexDefs() { return &FIndexDefs; }
  int FieldCount() const { return static_cast<int>(FFields.size()); }
  TField* Fields(int Index) const;
  TField* FindField(std::string_view FieldName) const;
  // Raises "Field '%s' not found".
  TField* FieldByName(std::string_view FieldName) const;
  TField* FieldByNumber(int FieldNo) const;
  void GetFieldNames(vcl::TStrings& List) const;
  // The fields named in a ";" list, in that order (raises for an unknown name).
  std::vector<TField*> GetFieldList(const std::string& FieldNames) const;
  bool DefaultFields() const { return FDefaultFields; }

  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return FDisableCount > 0; }
  int BufferCount() const { return FBufferCount; }

  // Editing.
  virtual bool CanModify() const { return !FReadOnly; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  bool Modified() const { return FModified; }
  TUpdateMode UpdateMode() const { return FUpdateMode; }
  void SetUpdateMode(TUpdateMode Value) { FUpdateMode = Value; }
  void Edit();
  void Insert();
  void Append();
  void Post();
  void Cancel();
  void Delete();
  void CheckBrowseMode();
  void UpdateRecord();
  // Reads the records again from the source, staying on the record with the
  // same key (or the same record number when there is no key).
  void Refresh();

  // Cached updates: Post and Delete keep the change in the dataset until
  // ApplyUpdates writes them (through the update object when there is one).
  bool CachedUpdates() const { return FCachedUpdates; }
  void SetCachedUpdates(bool Value);
  bool UpdatesPending() const { return !FChangeOrder.empty(); }
  TUpdateStatus UpdateStatus() const;
  // Applies every cached change in the order the records were first changed.
  // The changes stay cached, whether the apply succeeds or an error passes
  // on, until CommitUpdates: the caller applies inside a transaction, rolls
  // it back on an error and may apply again, and after its commit calls
  // CommitUpdates.
  void ApplyUpdates();
  // Forgets the cached changes (they are in the database now).
  void CommitUpdates();
  void CancelUpdates();
  TDataSetUpdateObject* UpdateObject() const { return FUpdateObject; }
  void SetUpdateObject(TDataSetUpdateObject* Value);
  // Sets the value of Field as seen in State (dsOldValue, dsNewValue, ...).
  virtual void SetStateFieldValue(TDataSetState State, TField* Field, const com::Variant& Value);

  // The data event step: tells the data sources (and their links).
  virtual void DataEvent(TDataEvent Event, intptr_t Info);

  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeScroll, AfterScroll,
      BeforeInsert, AfterInsert, BeforeEdit, AfterEdit, BeforePost, AfterPost, BeforeCancel,
      AfterCancel, BeforeDelete, AfterDelete, OnNewRecord, OnCalcFields;

 protected:
  // Makes the record source ready and fills FieldDefs (FieldNo = column).
  virtual void InternalOpen() = 0;
  virtual void InternalClose() {}
  // Reads the next record of the source into Row (one value per field
  // definition); false at the end.
  virtual bool FetchRecord(TDBValue* Row) = 0;
  // Reads the field definitions without opening (FieldDefs.Update).
  virtual void InternalInitFieldDefs() {}
  virtual void InternalInitIndexDefs() {}
  // Writes the current record (state dsEdit or dsInsert) to the source;
  // OldRow holds the values before the edit. May change Row (values the
  // source assigned).
  virtual void InternalPost(bool Inserting, const std::vector<TDBValue>& OldRow,
                            std::vector<TDBValue>& Row, const std::vector<bool>& Assigned);
  virtual void InternalDelete(const std::vector<TDBValue>& Row);
  // Applies one cached change without an update object.
  virtual void InternalApply(TUpdateKind Kind, const std::vector<TDBValue>& OldRow,
                             std::vector<TDBValue>& Row, const std::vector<bool>& Assigned);
  // Runs the source again from its start (Refresh).
  virtual void InternalRefresh() {}
  void CheckActive() const;
  void CheckInactive() const;
  void SetState(TDataSetState Value);
  // Closes without the before/after events (used when a source goes away).
  void CloseQuietly();

 private:
  friend class TField;
  friend class TFieldDefs;
  friend class TIndexDefs;
  friend class TDataSource;
  friend class TDataLink;

  // Record cache: each record is encoded into one arena.
  struct TRecInfo {
    uint64_t Offset;
    uint32_t Id;
  };
  struct TChange {
    TUpdateStatus Status = usUnmodified;
    uint64_t OldOffset = 0;       // the record before its first change
    uint64_t DeletedOffset = 0;   // usDeleted: the record as it was deleted
    size_t DeletedPos = 0;        // usDeleted: where it was in the cache
    std::vector<bool> Assigned;   // fields changed since the record was read
  };

  void DoOpen();
  void DoClose();
  void CreateFields();
  void BindFields();
  void DestroyDefaultFields();
  void AddField(TField* Field);
  void RemoveField(TField* Field);
  // Reads the next record into the cache; MakeCurrent makes it the current row.
  bool FetchNextRecord(bool MakeCurrent = true);
  // Reads every remaining record into the cache without touching the current
  // row, so that the source holds nothing open before a write.
  void FetchRemaining();
  void LoadRecord(size_t Index);
  void EncodeRow(const std::vector<TDBValue>& Row, uint64_t& Offset);
  void DecodeRow(uint64_t Offset, std::vector<TDBValue>& Row) const;
  void CalculateFields();
  void Scrolled();
  void CheckCanModify() const;
  const TDBValue& FieldValue(const TField* Field) const;
  TDBValue& FieldSlot(const TField* Field);
  void SetFieldValue(TField* Field, TDBValue Value);
  void SetRecordValues(const std::vector<com::Variant>& Values);
  std::vector<TDBValue> KeyValuesOf(const std::vector<TField*>& Keys, const com::Variant& V) const;
  bool RecordMatches(const std::vector<TField*>& Keys, const std::vector<TDBValue>& Values,
                     TLocateOptions Options);
  size_t FindRecIndexOfId(uint32_t Id) const;
  void UpdateBufferCount();
  void AddDataSource(TDataSource* Source);
  void RemoveDataSource(TDataSource* Source);
  static void Fire(const TDataSetNotifyEvent& Event, TDataSet* DataSet) {
    if (Event) Event(DataSet);
  }

  bool FActive = false;
  bool FOpening = false;
  TDataSetState FState = dsInactive;
  bool FBof = true;
  bool FEof = true;
  bool FFetchedAll = false;
  bool FUniDirectional = false;
  bool FReadOnly = false;
  bool FModified = false;
  bool FDefaultFields = false;
  TUpdateMode FUpdateMode = upWhereAll;
  int FDisableCount = 0;
  bool FEventsPending = false;
  int FBufferCount = 1;

  TFieldDefs FFieldDefs;
  TIndexDefs FIndexDefs;
  std::vector<TField*> FFields;
  std::vector<TField*> FCalcFields;  // calculated and lookup fields
  std::vector<TDataSource*> FDataSources;

  // The current record: one value per field definition, then the values of
  // calculated fields; FOldRow is the record before the current edit.
  std::vector<TDBValue> FRow;
  std::vector<TDBValue> FCalc;
  std::vector<TDBValue> FOldRow;
  std::vector<bool> FAssigned;  // per field definition, during an edit
  std::vector<TDBValue> FScratch;

  // Encoded records live in blocks; an offset is the block's index in the
  // high 32 bits and the position in the block in the low ones. A changed
  // record is encoded anew, leaving its old copy behind: once the bytes
  // written reach twice what was alive at the last count, the copies still
  // reachable (from FRecs and FChanges) are moved into fresh blocks and the
  // old blocks freed. This happens only between operations, when no offset
  // is held anywhere else.
  std::vector<std::unique_ptr<char[]>> FBlocks;
  size_t FBlockUsed = 0;
  size_t FBlockSize = 0;  // size of the last block
  size_t FStoreBytes = 0;     // bytes written since the store was last cleared or compacted
  size_t FStoreLimit = 0;     // FStoreBytes that starts the next count
  void ClearRecordStore();
  size_t EncodedSize(uint64_t Offset) const;
  void CompactRecordStore();
  std::vector<TRecInfo> FRecs;
  uint32_t FNextId = 1;
  int64_t FRecIndex = -1;   // index into FRecs of the current record
  int64_t FUniRecNo = 0;    // unidirectional: records read so far
  int64_t FInsertIndex = -1;
  bool FInsertAtEnd = false;

  bool FCachedUpdates = false;
  bool FApplying = false;  // fields read old values from FOldRow while applying
  std::unordered_map<uint32_t, TChange> FChanges;
  std::vector<uint32_t> FChangeOrder;
  TDataSetUpdateObject* FUpdateObject = nullptr;
};

// An update object writes the cached changes of its dataset: Apply is called
// for each changed record with the dataset on that record, its fields showing
// the new values and their OldValue the values before the change.
class TDataSetUpdateObject : public vcl::TComponent {
  VCL_DECLARE_CLASS(TDataSetUpdateObject)
 public:
  explicit TDataSetUpdateObject(vcl::TComponent* Owner) : vcl::TComponent(Owner) {}
  ~TDataSetUpdateObject() override;
  TDataSet* DataSet() const { return FDataSet; }
  // Links both ways: the dataset's UpdateObject becomes this object.
  void SetDataSet(TDataSet* Value);
  virtual void Apply(TUpdateKind UpdateKind) = 0;

 private:
  friend class TDataSet;
  TDataSet* FDataSet = nullptr;
};

}  // namespace engine
