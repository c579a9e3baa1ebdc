/*
 * Keeps a dataset whose records come from a data packet that is read one row per fetch, with a
 * TRecMeta (status, record number, blank-state slot, log index) in FMeta for each fetched record,
 * in the same order as the base's records. Load turns the packet header into field definitions and
 * opens the dataset, and FetchRecord then appends one meta per row it reads. InternalPost and
 * InternalDelete add or update TLogEntry items in FLog while LogChanges is on. Delta replays FLog
 * as a delta packet, MergeChangeLog drops it, and CancelUpdates rebuilds a data packet from the
 * original values and loads it again. The edit marks of the record being edited live in
 * FEditBlanks from DataEvent until the post.
 */
#include "platform/packet/clientds.h"

#include <algorithm>
#include <limits>

#include "platform/engine/dbconsts.h"
#include "platform/engine/internal/variant_value.h"
#include "platform/packet/dbclient_consts.h"

namespace packet {

using engine::TDBValue;
using engine::TField;

VCL_DEFINE_CLASS(TClientDataSet, engine::TDataSet, [](vcl::TClassBuilder<TClientDataSet>& B) {
  // Publishes LogChanges as a streamed boolean property; its default of on matches the initial
  // value of FLogChanges.
  B.Boolean("LogChanges", &TClientDataSet::LogChanges, &TClientDataSet::SetLogChanges).WithDefault(1);
})

// ---------------------------------------------------------------------------
// Values

com::Variant DBValueToVariant(const TDBValue& V, engine::TFieldType Type) {
  return engine::internal::DBValueToVariant(V, Type);
}

TDBValue VariantToDBValue(const com::Variant& V) { return engine::internal::VariantToDBValue(V); }

std::vector<TPacketField> PacketFieldsOf(engine::TDataSet& DataSet) {
  engine::TFieldDefs& Defs = *DataSet.FieldDefs();
  std::vector<TPacketField> Out;
  Out.reserve(static_cast<size_t>(Defs.Count()));
  for (int I = 0; I < Defs.Count(); ++I) {
    const engine::TFieldDef* D = Defs.Items(I);
    TPacketField F;
    F.Name = D->Name;
    F.DataType = D->DataType;
    F.Size = D->Size;
    // Precision is copied only for BCD fields; other types keep the descriptor's default.
    if (D->DataType == engine::ftBCD) F.Precision = D->Precision;
    // The blob kind sits in Attributes above BlobKindShift; the required, read-only and hidden
    // bits are ORed in further down.
    F.Attributes = static_cast<uint32_t>(BlobKindOf(D->DataType)) << BlobKindShift;
    // These flags apply when there is no live field: every field takes part in updates and WHERE
    // clauses, and key fields also in the key.
    uint32_t Flags = engine::pfInUpdate | engine::pfInWhere | (D->InKey ? engine::pfInKey : 0u);
    bool Required = D->Required, ReadOnly = D->ReadOnly, Hidden = false;
    // Only an open dataset with a field of this name overrides the definition's flags, required
    // and read-only settings, so a closed dataset never marks a field hidden.
    if (const TField* Fld = DataSet.Active() ? DataSet.FindField(D->Name) : nullptr) {
      Flags = Fld->ProviderFlags();
      Required = Fld->Required();
      ReadOnly = Fld->ReadOnly();
      Hidden = (Flags & engine::pfHidden) != 0;
    }
    // Bits outside PacketProviderFlagsMask are dropped; the hidden state travels as the faHidden
    // attribute.
    F.ProviderFlags = Flags & PacketProviderFlagsMask;
    if (Required) F.Attributes |= faRequired;
    if (ReadOnly) F.Attributes |= faReadOnly;
    if (Hidden) F.Attributes |= faHidden;
    Out.push_back(std::move(F));
  }
  return Out;
}

// ---------------------------------------------------------------------------
// TClientDataSet

TClientDataSet::TClientDataSet(vcl::TComponent* Owner) : engine::TDataSet(Owner) {}

TClientDataSet::~TClientDataSet() { CloseQuietly(); }

// Depends only on ReadOnly, which is why SetStateFieldValue lifts ReadOnly for a moment to write
// in place.
bool TClientDataSet::CanModify() const { return !ReadOnly(); }

void TClientDataSet::SetData(const com::Variant& Packet) {
  // Closing first releases the previous packet, reader and record metadata.
  Close();
  // A clear variant leaves the dataset closed, with no field definitions, descriptors or packet
  // properties.
  if (com::VarIsClear(Packet)) {
    FieldDefs()->Clear();
    FDescriptors.clear();
    FProps = {};
    return;
  }
  PacketBytes(Packet);  // raises for a variant that is not a packet
  Load(Packet);
}

void TClientDataSet::LoadFromBytes(std::span<const uint8_t> Bytes) {
  Close();
  // Wrapping the bytes in a byte-array variant lets Load keep them alive in FPacket, like any
  // other packet.
  Load(com::VarByteArrayOf(Bytes.data(), Bytes.size()));
}

void TClientDataSet::Load(com::Variant Packet) {
  // The reader parses the header when it is constructed, so a bad header raises before any field
  // definition is cleared.
  auto Reader = std::make_unique<TPacketReader>(PacketBytes(Packet));
  const TPacketHeader& H = Reader->Header();
  engine::TFieldDefs& Defs = *FieldDefs();
  Defs.Clear();
  for (const TPacketField& F : H.Fields) {
    // Defines one field for each packet descriptor, in packet order; the key flag comes from
    // pfInKey in the descriptor.
    engine::TFieldDef* D = Defs.Add(F.Name, F.DataType, F.Size, F.Required());
    D->ReadOnly = F.ReadOnly();
    D->Precision = F.Precision;
    D->InKey = (F.ProviderFlags & engine::pfInKey) != 0;
  }
  FDescriptors = H.Fields;
  FProps = H.Props;
  // FPacket keeps the bytes alive and unchanged for as long as the reader fetches rows from them.
  FPacket = std::move(Packet);
  FReader = std::move(Reader);
  // If Open fails, the reader and packet are released so that no half-read packet stays behind,
  // and the exception propagates.
  try {
    Open();
  } catch (...) {
    FReader.reset();
    FPacket.Clear();
    throw;
  }
  // Runs after Open because the fields that the descriptors act on exist only once the dataset is
  // open.
  ApplyDescriptors();
}

void TClientDataSet::ApplyDescriptors() {
  for (const TPacketField& D : FDescriptors) {
    TField* F = FindField(D.Name);
    // A descriptor with no matching field is skipped.
    if (!F) continue;
    // A hidden field keeps pfHidden in its provider flags, so PacketFieldsOf writes it out again
    // as faHidden; it is also made invisible.
    F->SetProviderFlags((D.ProviderFlags & PacketProviderFlagsMask) | (D.Hidden() ? engine::pfHidden : 0u));
    F->SetVisible(!D.Hidden());
  }
}

void TClientDataSet::CreateDataSet() {
  CheckInactive();
  if (FieldDefs()->Count() == 0) throw vcl::EDatabaseError(consts::SNoFieldDefs);
  FDescriptors.clear();
  FProps = {};
  // With no reader, FetchRecord returns false at once, so the dataset opens with no records.
  FReader.reset();
  FPacket.Clear();
  Open();
}

void TClientDataSet::InternalOpen() {
  FMeta.clear();
  FBlanks.clear();
  FLog.clear();
  // Numbering restarts at 1, and FetchRecord moves FNextRecNo past every number it reads.
  FNextRecNo = 1;
  FLoadedRows = 0;
  FInInsert = false;
  FPendingInsert = false;
  // One scratch blank state per field definition, reused by the reader for every row.
  FRowBlanks.assign(DefCount(), bsValue);
  // FMeta grows by the rows actually read, not by the count the packet claims.
}

void TClientDataSet::InternalClose() {
  FReader.reset();
  FPacket.Clear();
  FMeta.clear();
  // Gives back FMeta's capacity, which can be large after a big packet.
  FMeta.shrink_to_fit();
  FBlanks.clear();
  FLog.clear();
  // The value-row overrides are cleared so that none points at a row installed before the close.
  FOldRowOverride = FNewRowOverride = nullptr;
  FNewBlanksOverride = nullptr;
}

bool TClientDataSet::FetchRecord(TDBValue* Row) {
  // Once the reader is gone (end reached, read failed, or the dataset was created empty), no more
  // records come.
  if (!FReader) return false;
  TRowInfo Info;
  bool Got;
  // A read error drops the reader and packet so that later fetches report end of data, and then
  // rethrows.
  try {
    Got = FReader->NextRow(Info, Row, FRowBlanks.data());
  } catch (...) {
    FReader.reset();
    FPacket.Clear();
    throw;
  }
  // At the end of the packet its bytes are released; every row now lives in the base's record
  // cache.
  if (!Got) {
    FReader.reset();
    FPacket.Clear();
    return false;
  }
  ++FLoadedRows;
  TRecMeta M;
  M.Status = Info.Status;
  // A row without a record number gets its 1-based load position: the third row loaded with RecNo
  // 0 becomes 3.
  M.RecNo = Info.RecNo != 0 ? Info.RecNo : static_cast<int32_t>(FLoadedRows);
  // Rows numbered 9 and then 5 leave FNextRecNo at 10, so an insert never reuses a loaded number.
  if (M.RecNo >= FNextRecNo) FNextRecNo = int64_t{M.RecNo} + 1;
  // A slot is stored only for a row with at least one not-changed field; every other row keeps
  // BlankSlot -1 and reads as a value in every field.
  for (TBlankState B : FRowBlanks) {
    if (B == bsNotChanged) {
      M.BlankSlot = static_cast<int32_t>(FBlanks.size());
      FBlanks.push_back(FRowBlanks);
      break;
    }
  }
  FMeta.push_back(M);
  return true;
}

int64_t TClientDataSet::CurrentIndex() const {
  const int N = RecNo();
  // RecNo is 1-based (3 gives index 2); 0, or a position past the fetched metadata, gives -1.
  return N > 0 && static_cast<size_t>(N) <= FMeta.size() ? N - 1 : -1;
}

const TClientDataSet::TRecMeta* TClientDataSet::CurrentMeta() const {
  const int64_t I = CurrentIndex();
  return I < 0 ? nullptr : &FMeta[static_cast<size_t>(I)];
}

std::vector<TBlankState> TClientDataSet::BlanksOf(const TRecMeta& Meta) const {
  // A record without a slot reads as a value in every field.
  if (Meta.BlankSlot >= 0) return FBlanks[static_cast<size_t>(Meta.BlankSlot)];
  return std::vector<TBlankState>(DefCount(), bsValue);
}

void TClientDataSet::StoreBlanks(TRecMeta& Meta, const std::vector<TBlankState>& Blanks) {
  // Only a row that contains bsNotChanged needs a slot.
  const bool Any = std::find(Blanks.begin(), Blanks.end(), bsNotChanged) != Blanks.end();
  if (!Any) {
    Meta.BlankSlot = -1;  // the slot stays unused; slots are few
    return;
  }
  // A record that already has a slot overwrites it in place; otherwise a new slot is appended.
  if (Meta.BlankSlot < 0) {
    Meta.BlankSlot = static_cast<int32_t>(FBlanks.size());
    FBlanks.push_back(Blanks);
  } else {
    FBlanks[static_cast<size_t>(Meta.BlankSlot)] = Blanks;
  }
}

int TClientDataSet::FieldSlotOf(const TField* Field) const {
  // Maps a field of this dataset to its 0-based definition slot (FieldNo 1 gives slot 0); null, a
  // field of another dataset, or FieldNo 0 or less gives -1.
  return Field && Field->DataSet() == this && Field->FieldNo() > 0 ? Field->FieldNo() - 1 : -1;
}

// The blank states of a record being posted: the edit marks, replaced by a
// value or null for every field assigned during the edit.
std::vector<TBlankState> TClientDataSet::PostedBlanks(const std::vector<TDBValue>& Row,
                                                     const std::vector<bool>& Assigned) const {
  std::vector<TBlankState> Out = FEditBlanks;
  // The edit marks may be shorter than the row; the missing slots count as values.
  Out.resize(Row.size(), bsValue);
  for (size_t I = 0; I < Row.size(); ++I) {
    const bool WasAssigned = I < Assigned.size() && Assigned[I];
    // A field stays bsNotChanged only if it was marked so and not assigned; every other field is
    // derived from its posted value. Marks {NotChanged, NotChanged} with field 1 assigned null
    // give {Null, NotChanged}.
    if (WasAssigned || Out[I] != bsNotChanged) Out[I] = Row[I].IsNull() ? bsNull : bsValue;
  }
  return Out;
}

void TClientDataSet::DataEvent(engine::TDataEvent Event, intptr_t Info) {
  if (Event == engine::deUpdateState) {
    const engine::TDataSetState S = State();
    // FInInsert makes repeated state notifications during one insert set up the marks only once.
    if (S == engine::dsInsert && !FInInsert) {
      FInInsert = true;
      // A new record's fields are unassigned until set: the delta leaves
      // them out of the insert, so that the table's defaults apply.
      FEditBlanks.assign(DefCount(), bsNotChanged);
      // Runs after the marks are reset, so descendants can change them field by field.
      InitRecord();
    } else if (S == engine::dsEdit) {
      const TRecMeta* M = CurrentMeta();
      // An edit starts from the record's stored blank states, so a not-changed field that is left
      // alone stays not changed.
      FEditBlanks = M ? BlanksOf(*M) : std::vector<TBlankState>(DefCount(), bsValue);
    } else if (S != engine::dsInsert) {
      FInInsert = false;
      if (FPendingInsert && S == engine::dsBrowse) {
        // The base has just placed the posted record at the current position.
        FPendingInsert = false;
        // RecNo 0 gives -1, which is clamped to 0; the clamp keeps FMeta in the same order as the
        // base's records.
        const int64_t At = std::clamp<int64_t>(RecNo() - 1, 0, static_cast<int64_t>(FMeta.size()));
        FMeta.insert(FMeta.begin() + At, FPendingMeta);
      }
    }
  }
  engine::TDataSet::DataEvent(Event, Info);
}

void TClientDataSet::InternalPost(bool Inserting, const std::vector<TDBValue>& OldRow,
                                  std::vector<TDBValue>& Row, const std::vector<bool>& Assigned) {
  const std::vector<TBlankState> Blanks = PostedBlanks(Row, Assigned);
  if (Inserting) {
    // Checked before a number is taken, so a refused insert leaves FNextRecNo as it was.
    if (FNextRecNo > std::numeric_limits<int32_t>::max())
      throw vcl::EDatabaseError(consts::SNoRecordNumberLeft);
    TRecMeta M;
    // Without logging, an inserted record counts as unmodified and gets no log entry.
    M.Status = FLogChanges ? usInserted : usUnmodified;
    M.RecNo = static_cast<int32_t>(FNextRecNo++);
    StoreBlanks(M, Blanks);
    if (FLogChanges) {
      TLogEntry E;
      E.Kind = usInserted;
      E.RecNo = M.RecNo;
      E.Current = Row;
      E.CurrentBlanks = Blanks;
      M.LogIndex = static_cast<int32_t>(FLog.size());
      FLog.push_back(std::move(E));
    }
    // The meta is held back because the base places the record afterwards; DataEvent inserts
    // FPendingMeta at that position on the return to browse.
    FPendingMeta = M;
    FPendingInsert = true;
    return;
  }
  const int64_t I = CurrentIndex();
  if (I < 0) return;
  TRecMeta& M = FMeta[static_cast<size_t>(I)];
  const std::vector<TBlankState> Before = BlanksOf(M);
  if (FLogChanges) {
    // Only the first logged edit of a record creates an entry holding its loaded values and
    // blanks. Later edits, and edits of an inserted record, overwrite only Current, so the entry
    // keeps its kind and Original.
    if (M.LogIndex < 0) {
      TLogEntry E;
      E.Kind = usModified;
      E.RecNo = M.RecNo;
      E.OriginalStatus = M.Status;
      E.Original = OldRow;
      E.OriginalBlanks = Before;
      M.LogIndex = static_cast<int32_t>(FLog.size());
      FLog.push_back(std::move(E));
      M.Status = usModified;
    }
    TLogEntry& E = FLog[static_cast<size_t>(M.LogIndex)];
    E.Current = Row;
    E.CurrentBlanks = Blanks;
  }
  // Blank states are stored whether or not logging is on.
  StoreBlanks(M, Blanks);
}

void TClientDataSet::InternalDelete(const std::vector<TDBValue>& Row) {
  const int64_t I = CurrentIndex();
  if (I < 0) return;
  // Copied before the erase, which would invalidate a reference into FMeta.
  TRecMeta M = FMeta[static_cast<size_t>(I)];
  FMeta.erase(FMeta.begin() + I);
  // Without logging, a delete leaves no trace.
  if (!FLogChanges) return;
  if (M.LogIndex >= 0) {
    TLogEntry& E = FLog[static_cast<size_t>(M.LogIndex)];
    if (E.Kind == usInserted) {
      E.Kind = usUnmodified;  // inserted and deleted again: nothing to send
      E.Current.clear();
      return;
    }
    // A modified record becomes a delete of the original values that its entry already holds.
    E.Kind = usDeleted;
    E.Current.clear();
    E.CurrentBlanks.clear();
    return;
  }
  // An unlogged record gets a new delete entry with its loaded values and stored blanks; it needs
  // no LogIndex because its meta is gone.
  TLogEntry E;
  E.Kind = usDeleted;
  E.RecNo = M.RecNo;
  E.OriginalStatus = M.Status;
  E.Original = Row;
  E.OriginalBlanks = BlanksOf(M);
  FLog.push_back(std::move(E));
}

int TClientDataSet::ChangeCount() const {
  int N = 0;
  // Entries dropped by an insert followed by a delete stay in FLog as usUnmodified and are not
  // counted.
  for (const TLogEntry& E : FLog)
    if (E.Kind != usUnmodified) ++N;
  return N;
}

TUpdateStatus TClientDataSet::UpdateStatus() const {
  // The new record has no meta until it is posted, so insert state reports inserted directly.
  if (State() == engine::dsInsert) return usInserted;
  const TRecMeta* M = CurrentMeta();
  return M ? M->Status : usUnmodified;
}

int32_t TClientDataSet::PacketRecNo() const {
  const TRecMeta* M = CurrentMeta();
  // Gives 0 during an insert, because the number is assigned only at the post.
  return M && State() != engine::dsInsert ? M->RecNo : 0;
}

TBlankState TClientDataSet::FieldBlank(const TField* Field) const {
  const int Slot = FieldSlotOf(Field);
  if (Slot < 0) return bsValue;
  // While editing, an assigned field reads from its value and an unassigned one keeps its
  // not-changed mark.
  if (State() == engine::dsEdit || State() == engine::dsInsert) {
    if (Field->Modified()) return Field->IsNull() ? bsNull : bsValue;
    if (static_cast<size_t>(Slot) < FEditBlanks.size() && FEditBlanks[static_cast<size_t>(Slot)] == bsNotChanged)
      return bsNotChanged;
    return Field->IsNull() ? bsNull : bsValue;
  }
  const TRecMeta* M = CurrentMeta();
  if (M && M->BlankSlot >= 0) {
    // In browse state only the not-changed mark comes from storage; null versus value is read from
    // the field itself.
    const TBlankState B = FBlanks[static_cast<size_t>(M->BlankSlot)][static_cast<size_t>(Slot)];
    if (B == bsNotChanged) return B;
  }
  return Field->IsNull() ? bsNull : bsValue;
}

void TClientDataSet::SetFieldBlank(const TField* Field, TBlankState Blank) {
  const int Slot = FieldSlotOf(Field);
  if (Slot >= 0) SetFieldBlank(Slot + 1, Blank);
}

void TClientDataSet::SetFieldBlank(int FieldNo, TBlankState Blank) {
  const int Slot = FieldNo - 1;
  // Field numbers outside 1 to the definition count are ignored.
  if (Slot < 0 || static_cast<size_t>(Slot) >= DefCount()) return;
  if (State() != engine::dsEdit && State() != engine::dsInsert)
    throw vcl::EDatabaseError(engine::consts::SNotEditing);
  // The marks are padded so that any slot can be set even if FEditBlanks was never filled.
  FEditBlanks.resize(DefCount(), bsValue);
  FEditBlanks[static_cast<size_t>(Slot)] = Blank;
}

com::Variant TClientDataSet::CurValue(const TField* Field) const {
  return DBValueToVariant(Field->DBValue(), Field->DataType());
}

com::Variant TClientDataSet::OldValue(const TField* Field) const {
  const int Slot = FieldSlotOf(Field);
  if (Slot < 0) return CurValue(Field);
  // Installed value rows take precedence over the dataset's own state.
  if (FOldRowOverride) return DBValueToVariant((*FOldRowOverride)[static_cast<size_t>(Slot)], Field->DataType());
  if (State() == engine::dsEdit) return DBValueToVariant(Field->OldDBValue(), Field->DataType());
  const TRecMeta* M = CurrentMeta();
  if (M && M->LogIndex >= 0) {
    const TLogEntry& E = FLog[static_cast<size_t>(M->LogIndex)];
    // Only a modified entry yields Original; an inserted or unlogged record reports its current
    // value.
    if (E.Kind == usModified) return DBValueToVariant(E.Original[static_cast<size_t>(Slot)], Field->DataType());
  }
  return CurValue(Field);
}

com::Variant TClientDataSet::NewValue(const TField* Field) const {
  const int Slot = FieldSlotOf(Field);
  if (Slot < 0) return CurValue(Field);
  if (FNewRowOverride) {
    // An Empty variant stands for not changed.
    if (FNewBlanksOverride && (*FNewBlanksOverride)[static_cast<size_t>(Slot)] == bsNotChanged) return {};
    return DBValueToVariant((*FNewRowOverride)[static_cast<size_t>(Slot)], Field->DataType());
  }
  if (FieldBlank(Field) == bsNotChanged) return {};
  return CurValue(Field);
}

void TClientDataSet::SetStateFieldValue(engine::TDataSetState S, TField* Field, const com::Variant& Value) {
  const int Slot = FieldSlotOf(Field);
  // Only new-value writes to a data field in browse state are handled here; everything else goes
  // to the base.
  if (S != engine::dsNewValue || Slot < 0 || State() != engine::dsBrowse) {
    engine::TDataSet::SetStateFieldValue(S, Field, Value);
    return;
  }
  // With value rows installed, the write goes into the new row, and the blank state follows the
  // value.
  if (FNewRowOverride) {
    const TDBValue V = VariantToDBValue(Value);
    (*FNewRowOverride)[static_cast<size_t>(Slot)] = V;
    if (FNewBlanksOverride) (*FNewBlanksOverride)[static_cast<size_t>(Slot)] = V.IsNull() ? bsNull : bsValue;
    return;
  }
  // The record is changed in place by an edit and post with read-only and logging switched off, so
  // the change is neither refused nor logged; both settings are restored on success and on
  // failure.
  const bool WasReadOnly = ReadOnly(), WasLogging = FLogChanges;
  SetReadOnly(false);
  FLogChanges = false;
  try {
    Edit();
    Field->SetValue(Value);
    Post();
  } catch (...) {
    Cancel();
    SetReadOnly(WasReadOnly);
    FLogChanges = WasLogging;
    throw;
  }
  SetReadOnly(WasReadOnly);
  FLogChanges = WasLogging;
}

void TClientDataSet::SetValueRows(const std::vector<TDBValue>* Old, std::vector<TDBValue>* New,
                                  std::vector<TBlankState>* NewBlanks) {
  FOldRowOverride = Old;
  FNewRowOverride = New;
  FNewBlanksOverride = NewBlanks;
}

void TClientDataSet::GetCurrentRow(std::vector<TDBValue>& Values, std::vector<TBlankState>& Blanks) const {
  const size_t N = DefCount();
  Values.assign(N, TDBValue());
  // A slot that no field covers stays a default value with bsNull.
  Blanks.assign(N, bsNull);
  for (int I = 0; I < FieldCount(); ++I) {
    const TField* F = Fields(I);
    const int Slot = FieldSlotOf(F);
    if (Slot < 0) continue;
    Values[static_cast<size_t>(Slot)] = F->DBValue();
    Blanks[static_cast<size_t>(Slot)] = FieldBlank(F);
  }
}

void TClientDataSet::WritePacket(TPacketWriter& W, bool) {
  std::vector<TDBValue> Values;
  std::vector<TBlankState> Blanks;
  // The walk moves the cursor, so the position is saved and restored, and bound controls are
  // disabled for the duration.
  const engine::TBookmark Saved = GetBookmark();
  DisableControls();
  try {
    First();
    while (!Eof()) {
      GetCurrentRow(Values, Blanks);
      const TRecMeta* M = CurrentMeta();
      // A record without meta is written as unmodified with number 0.
      W.AddRow({M ? M->Status : usUnmodified, M ? M->RecNo : 0}, Values.data(), Blanks.data());
      Next();
    }
    if (!Saved.empty() && BookmarkValid(Saved)) GotoBookmark(Saved);
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
}

com::Variant TClientDataSet::Data() {
  if (!Active()) return com::Null();
  CheckBrowseMode();
  TPacketWriter W(pkData, PacketFieldsOf(*this));
  WritePacket(W, false);
  return W.FinishVariant();
}

com::Variant TClientDataSet::Delta() {
  if (!Active()) return com::Null();
  CheckBrowseMode();
  TPacketWriter W(pkDelta, PacketFieldsOf(*this));
  for (const TLogEntry& E : FLog) {
    switch (E.Kind) {
      case usModified: {
        // A modification goes out as two rows: the loaded values marked unmodified, then the
        // current values.
        W.AddRow({usUnmodified, E.RecNo}, E.Original.data(), E.OriginalBlanks.data());
        std::vector<TBlankState> Changed = E.CurrentBlanks;
        for (size_t I = 0; I < Changed.size(); ++I) {
          // A field with the same kind, value and blank state on both rows is sent as not changed.
          // Original {1,'a'} and current {1,'b'} give {NotChanged, Value}.
          const bool Same = E.Current[I].Kind == E.Original[I].Kind && E.Current[I] == E.Original[I] &&
                            E.CurrentBlanks[I] == E.OriginalBlanks[I];
          if (Same) Changed[I] = bsNotChanged;
        }
        W.AddRow({usModified, E.RecNo}, E.Current.data(), Changed.data());
        break;
      }
      case usInserted:
        W.AddRow({usInserted, E.RecNo}, E.Current.data(), E.CurrentBlanks.data());
        break;
      case usDeleted:
        W.AddRow({usDeleted, E.RecNo}, E.Original.data(), E.OriginalBlanks.data());
        break;
      // Dropped entries (inserted, then deleted) are not written.
      default:
        break;
    }
  }
  return W.FinishVariant();
}

void TClientDataSet::MergeChangeLog() {
  // A record with a log entry becomes unmodified, and this includes inserted records.
  for (TRecMeta& M : FMeta) {
    if (M.LogIndex >= 0) {
      M.Status = usUnmodified;
      M.LogIndex = -1;
    }
  }
  FLog.clear();
}

void TClientDataSet::CancelUpdates() {
  if (!Active()) return;
  // Cancel drops any pending edit, and FetchAll reads every row, so the rebuilt packet covers all
  // records.
  Cancel();
  FetchAll();
  // Rebuild the loaded state as a packet and load it again: records that
  // were not inserted keep their order; deleted ones return among them by
  // record number.
  struct TRow {
    TRowInfo Info;
    std::vector<TDBValue> Values;
    std::vector<TBlankState> Blanks;
  };
  std::vector<TRow> Rows;
  std::vector<TDBValue> Values;
  std::vector<TBlankState> Blanks;
  DisableControls();
  try {
    First();
    while (!Eof()) {
      const TRecMeta* M = CurrentMeta();
      // A modified record goes back to its original values and status; a record whose entry is an
      // insert is left out.
      if (M && M->LogIndex >= 0) {
        const TLogEntry& E = FLog[static_cast<size_t>(M->LogIndex)];
        if (E.Kind == usModified) Rows.push_back({{E.OriginalStatus, E.RecNo}, E.Original, E.OriginalBlanks});
      } else {
        GetCurrentRow(Values, Blanks);
        Rows.push_back({{M ? M->Status : usUnmodified, M ? M->RecNo : 0}, Values, Blanks});
      }
      Next();
    }
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
  for (const TLogEntry& E : FLog) {
    if (E.Kind != usDeleted) continue;
    // A deleted record goes before the first row with a higher number: deleting 3 from 1,2,3,4
    // puts it back between 2 and 4.
    auto At = std::find_if(Rows.begin(), Rows.end(), [&](const TRow& R) { return R.Info.RecNo > E.RecNo; });
    Rows.insert(At, TRow{{E.OriginalStatus, E.RecNo}, E.Original, E.OriginalBlanks});
  }
  TPacketWriter W(pkData, PacketFieldsOf(*this));
  // The properties of the last loaded packet carry over.
  W.Props() = FProps;
  for (const TRow& R : Rows) W.AddRow(R.Info, R.Values.data(), R.Blanks.data());
  const com::Variant Packet = W.FinishVariant();
  // Closing clears FLog and FMeta, and Load reopens on the rebuilt packet with an empty change
  // log.
  Close();
  Load(Packet);
}

}  // namespace packet
