// TClientDataSet: an in-memory dataset over data packets, with a change log.
//
// It is a dataset like any other (engine::TDataSet): fields, navigation,
// locate and editing work as they do on an engine table. Its records come
// from a packet (SetData) or start empty (CreateDataSet); every post and
// delete is kept in the change log while LogChanges is on, and Delta gives
// the log as a delta packet. Each record carries its update status, its
// record number (the number that delta rows and error rows refer to) and
// per-field blank states (a value, null, or not changed).
//
// Loading reads the packet row by row as the dataset moves through it, into
// the dataset base's compact record cache, without allocating per value.
// Not synchronised: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/com/variant.h"
#include "platform/engine/dataset.h"
#include "platform/packet/export.h"
#include "platform/packet/packet.h"

namespace packet {

// Field values as automation variants, by the field's type: the engine's one
// conversion (engine::internal::DBValueToVariant), so that a field reads the
// same through a query and through a client dataset.
DBCLIENT_API com::Variant DBValueToVariant(const engine::TDBValue& Value, engine::TFieldType Type);
// The engine value of a variant; Empty and Null give null.
DBCLIENT_API engine::TDBValue VariantToDBValue(const com::Variant& Value);

// The packet descriptors of a dataset's data fields, in field-definition order.
DBCLIENT_API std::vector<TPacketField> PacketFieldsOf(engine::TDataSet& DataSet);

class DBCLIENT_API TClientDataSet : public engine::TDataSet {
  VCL_DECLARE_CLASS(TClientDataSet)
 public:
  explicit TClientDataSet(vcl::TComponent* Owner);
  ~TClientDataSet() override;

  // The current records as a data packet (Null when closed). Records keep
  // their update status and blank states; the change log itself is not in
  // it (see Delta).
  com::Variant Data();
  // Loads a packet and opens the dataset on it; Null closes it and drops
  // its records and field definitions. Raises EPacketError for a packet
  // that cannot be read (the dataset is then closed).
  void SetData(const com::Variant& Packet);
  // Loads packet bytes; the bytes are copied.
  void LoadFromBytes(std::span<const uint8_t> Bytes);
  // Opens an empty dataset on the current field definitions.
  void CreateDataSet();
  // The packet properties of the last packet loaded.
  const TPacketProps& PacketProps() const { return FProps; }

  // Change log.
  bool LogChanges() const { return FLogChanges; }
  void SetLogChanges(bool Value) { FLogChanges = Value; }
  // Changes in the log: one per changed, inserted or deleted record.
  int ChangeCount() const;
  // The log as a delta packet (Null when closed).
  com::Variant Delta();
  // Takes every logged change as the loaded state.
  void MergeChangeLog();
  // Undoes every logged change: edited records get their loaded values
  // back, deleted ones return, inserted ones go.
  void CancelUpdates();

  // The current record's update status (of the packet and the change log;
  // the dataset base's cached updates are not used), record number and
  // blank states.
  TUpdateStatus UpdateStatus() const;
  int32_t PacketRecNo() const;
  TBlankState FieldBlank(const engine::TField* Field) const;
  // Marks Field of the record being edited or inserted with a blank state;
  // an assignment to the field afterwards replaces the mark.
  void SetFieldBlank(const engine::TField* Field, TBlankState State);
  // The same by field number (1 to the number of field definitions).
  void SetFieldBlank(int FieldNo, TBlankState State);

  // Old, new and current values of the current record as variants. Old:
  // the value before the logged change (the current one when unchanged);
  // New: Empty when the field is marked not changed, else the current
  // value; Cur: the current value.
  com::Variant OldValue(const engine::TField* Field) const;
  com::Variant NewValue(const engine::TField* Field) const;
  com::Variant CurValue(const engine::TField* Field) const;
  // While set, OldValue and NewValue read these rows (one value and blank
  // state per field definition) instead: the resolver installs a delta
  // record's original row and changed row this way. Cleared by passing null.
  void SetValueRows(const std::vector<engine::TDBValue>* Old, std::vector<engine::TDBValue>* New,
                    std::vector<TBlankState>* NewBlanks);
  // The current record's values and blank states, one per field definition.
  void GetCurrentRow(std::vector<engine::TDBValue>& Values, std::vector<TBlankState>& Blanks) const;

  bool CanModify() const override;
  // The set-state-field-value step. In the new-value state it changes the
  // current record in place (also in a read-only dataset, without logging)
  // or, while value rows are installed, the new row; other states as the base.
  void SetStateFieldValue(engine::TDataSetState State, engine::TField* Field,
                          const com::Variant& Value) override;

 protected:
  void InternalOpen() override;
  void InternalClose() override;
  bool FetchRecord(engine::TDBValue* Row) override;
  void InternalPost(bool Inserting, const std::vector<engine::TDBValue>& OldRow,
                    std::vector<engine::TDBValue>& Row, const std::vector<bool>& Assigned) override;
  void InternalDelete(const std::vector<engine::TDBValue>& Row) override;
  void DataEvent(engine::TDataEvent Event, intptr_t Info) override;
  // The record-initialisation step: called when a new record enters the
  // insert state, after its values were cleared. Descendants mark blank states.
  virtual void InitRecord() {}

 private:
  struct TRecMeta {
    TUpdateStatus Status = usUnmodified;
    int32_t RecNo = 0;
    int32_t BlankSlot = -1;  // index into FBlanks when a field is not changed
    int32_t LogIndex = -1;   // index into FLog when the record changed
  };
  struct TLogEntry {
    TUpdateStatus Kind = usModified;  // modified, inserted or deleted; usUnmodified = dropped
    int32_t RecNo = 0;
    TUpdateStatus OriginalStatus = usUnmodified;
    std::vector<engine::TDBValue> Original;  // values when loaded (modified, deleted)
    std::vector<TBlankState> OriginalBlanks;
    std::vector<engine::TDBValue> Current;   // values now (modified, inserted)
    std::vector<TBlankState> CurrentBlanks;
  };

  void Load(com::Variant Packet);
  void ApplyDescriptors();
  int64_t CurrentIndex() const;
  const TRecMeta* CurrentMeta() const;
  std::vector<TBlankState> BlanksOf(const TRecMeta& Meta) const;
  void StoreBlanks(TRecMeta& Meta, const std::vector<TBlankState>& Blanks);
  std::vector<TBlankState> PostedBlanks(const std::vector<engine::TDBValue>& Row,
                                       const std::vector<bool>& Assigned) const;
  int FieldSlotOf(const engine::TField* Field) const;
  size_t DefCount() const { return static_cast<size_t>(const_cast<TClientDataSet*>(this)->FieldDefs()->Count()); }
  void WritePacket(TPacketWriter& W, bool WithLog);

  com::Variant FPacket;  // the packet being read, kept alive and unchanged
  std::unique_ptr<TPacketReader> FReader;
  TPacketProps FProps;
  std::vector<TPacketField> FDescriptors;
  std::vector<TBlankState> FRowBlanks;  // scratch for the reader

  std::vector<TRecMeta> FMeta;  // parallel to the base's records, in order
  std::vector<std::vector<TBlankState>> FBlanks;
  std::vector<TLogEntry> FLog;
  // The record number of the next insert; a packet carries 32-bit numbers,
  // so the one after INT32_MAX is refused, never wrapped.
  int64_t FNextRecNo = 1;
  int64_t FLoadedRows = 0;
  bool FLogChanges = true;

  // The record being edited or inserted.
  bool FInInsert = false;
  std::vector<TBlankState> FEditBlanks;
  bool FPendingInsert = false;
  TRecMeta FPendingMeta;

  const std::vector<engine::TDBValue>* FOldRowOverride = nullptr;
  std::vector<engine::TDBValue>* FNewRowOverride = nullptr;
  std::vector<TBlankState>* FNewBlanksOverride = nullptr;
};

}  // namespace packet
