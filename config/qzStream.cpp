/*
 * Turns a component tree into the tagged binary stream described in qzStream.h, and back. TWriter
 * walks a component, its stored properties and its IStreamChildren children, appending bytes to a
 * string buffer that it hands to the target stream in pieces. TReader reads the stream into an
 * existing root. It creates each child through the class registry and collects object references
 * as fixups until the whole stream is read. It then calls Loaded on every object it read. The
 * registry is a process-wide, case-insensitive name map guarded by a mutex, and CopyComponent
 * fills it from the source tree before reading its own memory copy back.
 */
#include "config/qzStream.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/vcl/syncobjs.h"

namespace config {

namespace {

constexpr char kSignature[4] = {'T', 'P', 'F', '0'};

// Value tags.
enum : uint8_t {
  // The tags are shared by writer and reader; 0 also ends property lists, child lists and string
  // lists, so a zero byte where a name length is expected means "no more".
  vaNull = 0,
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaString = 6,
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaSet = 11,
  vaLString = 12,
  vaNil = 13,
};

// Object prefix: 0xF0 + flags.
constexpr uint8_t kPrefixMask = 0xF0;
// Prefix flags sit in the low nibble; the reader refuses ffInherited and reads a child position
// after ffChildPos.
constexpr uint8_t ffInherited = 1;
constexpr uint8_t ffChildPos = 2;

// Long strings are read in pieces of this size, so that a length field larger
// than the rest of the stream allocates no more than one piece beyond it.
constexpr uint32_t kReadChunk = 64 * 1024;
// The writer hands its output to the target in pieces of about this size.
constexpr size_t kWriteChunk = 64 * 1024;

[[noreturn]] void ReadError(const char* Message) { throw vcl::EReadError(Message); }

// A class-typed property whose class derives from TStrings is written as a list of strings rather
// than as a component reference.
bool IsStringList(const vcl::TPropInfo& P) {
  return P.PropClass() && P.PropClass()->InheritsFrom(&vcl::TStrings::StaticClass());
}

// ---------------------------------------------------------------------------
// Class registry

struct TAsciiLess {
  // Ordering by ASCII text with case ignored makes "TButton" and "tbutton" the same registry key.
  bool operator()(const std::string& A, const std::string& B) const {
    return vcl::CompareTextAscii(A, B) < 0;
  }
};

// The registered classes by name, and the lock that guards them.
struct TClassRegistry {
  vcl::TMutex Lock;
  std::map<std::string, vcl::TClass, TAsciiLess> Classes GUARDED_BY(Lock);
};

// Allocated on first call and never deleted, so the registry outlives every caller.
TClassRegistry& Registry() {
  static auto* R = new TClassRegistry;
  return *R;
}

// ---------------------------------------------------------------------------
// Writer

class TWriter {
 public:
  TWriter(TStream& Stream, vcl::TComponent& Root) : FStream(Stream), FRoot(Root) {}

  // The signature goes into the buffer like any other bytes, so it reaches the stream with the
  // first flush.
  void WriteSignature() { FBuffer.append(kSignature, sizeof kSignature); }

  // Emits class name, name, the property list ended by vaNull, then the children ended by vaNull;
  // children recurse before their parent's closing zero, so nesting follows the tree.
  void WriteObject(vcl::TComponent& Instance) {
    WriteShortText(Instance.ClassName());
    WriteShortText(Instance.Name());
    for (const vcl::TPropInfo* P : Instance.ClassType()->Properties()) WriteProperty(Instance, *P);
    WriteByte(vaNull);
    if (auto* Children = dynamic_cast<IStreamChildren*>(&Instance))
      Children->GetChildren([this](vcl::TComponent* Child) { WriteObject(*Child); }, &FRoot);
    WriteByte(vaNull);
    // Flushing only between objects keeps memory to about one chunk plus the largest single
    // object; callers must still call Flush for the rest.
    if (FBuffer.size() >= kWriteChunk) Flush();
  }

  void Flush() {
    FStream.WriteBuffer(FBuffer.data(), static_cast<int64_t>(FBuffer.size()));
    FBuffer.clear();
  }

 private:
  void WriteByte(uint8_t B) { FBuffer.push_back(static_cast<char>(B)); }

  // Texts longer than 255 bytes are cut.
  void WriteShortText(std::string_view S) {
    // A 300-byte text becomes its first 255 bytes with length byte 255, since the length must fit
    // one byte.
    S = S.substr(0, 255);
    WriteByte(static_cast<uint8_t>(S.size()));
    FBuffer.append(S);
  }

  // Little-endian: V = 0x1234 with Bytes = 2 gives 0x34 then 0x12; for negative values the
  // truncated high bytes are sign bytes, which the reader restores by casting.
  void WriteLE(uint32_t V, int Bytes) {
    for (int I = 0; I < Bytes; ++I) WriteByte(static_cast<uint8_t>(V >> (8 * I)));
  }

  // Picks the smallest tag that holds V: 100 gives vaInt8 0x64, 200 gives vaInt16 0xC8 0x00, 70000
  // gives vaInt32 with four bytes.
  void WriteInteger(int32_t V) {
    if (V >= -128 && V <= 127) {
      WriteByte(vaInt8);
      WriteLE(static_cast<uint32_t>(V), 1);
    } else if (V >= -32768 && V <= 32767) {
      WriteByte(vaInt16);
      WriteLE(static_cast<uint32_t>(V), 2);
    } else {
      WriteByte(vaInt32);
      WriteLE(static_cast<uint32_t>(V), 4);
    }
  }

  // Boolean-like and nil identifiers get single-byte tags; the reader turns them back into
  // "False", "True" and "nil", matched without regard to case.
  void WriteIdent(std::string_view Ident) {
    if (vcl::SameTextAscii(Ident, "False")) {
      WriteByte(vaFalse);
    } else if (vcl::SameTextAscii(Ident, "True")) {
      WriteByte(vaTrue);
    } else if (vcl::SameTextAscii(Ident, "nil")) {
      WriteByte(vaNil);
    } else {
      WriteByte(vaIdent);
      WriteShortText(Ident);
    }
  }

  // A 255-byte string gets vaString with a one-byte length; 256 bytes switches to vaLString with a
  // four-byte length.
  void WriteString(std::string_view S) {
    if (S.size() < 256) {
      WriteByte(vaString);
      WriteLE(static_cast<uint32_t>(S.size()), 1);
    } else {
      if (S.size() > UINT32_MAX) throw vcl::EWriteError(SWriteError);
      WriteByte(vaLString);
      WriteLE(static_cast<uint32_t>(S.size()), 4);
    }
    FBuffer.append(S);
  }

  // Throws EWriteError when the ordinal has no identifier, including when the property has no enum
  // type.
  const std::string& Identifier(const vcl::TPropInfo& P, int32_t Ordinal) {
    if (!P.EnumType || Ordinal < 0 ||
        Ordinal >= static_cast<int32_t>(P.EnumType->Identifiers.size()))
      throw vcl::EWriteError(SInvalidPropertyValue);
    return P.EnumType->Identifiers[Ordinal];
  }

  // The name by which the reader finds a referenced component; empty when it
  // has none.
  std::string ReferenceName(const vcl::TComponent& C) {
    if (C.Name().empty()) return std::string();
    const vcl::TComponent* Owner = C.Owner();
    // A component owned by another, named component becomes "Owner.Name", e.g. B owned by A gives
    // "A.B"; the root, its direct components and components whose owner has no name use their own
    // name.
    if (&C == &FRoot || !Owner || Owner == &FRoot || Owner->Name().empty()) return C.Name();
    return Owner->Name() + "." + C.Name();
  }

  void WriteProperty(vcl::TComponent& Instance, const vcl::TPropInfo& P) {
    // The stored rule comes first: it may ask whether a lazily made value exists.
    if (!P.IsStored(Instance) || !P.IsWritable()) return;
    switch (P.Kind) {
      case vcl::TTypeKind::tkInteger: {
        const int32_t V = P.GetOrd(Instance);
        // Values equal to the property's default are left out, so reading such a stream keeps
        // whatever value the object already holds.
        if (P.Default && *P.Default == V) return;
        WriteShortText(P.Name);
        WriteInteger(V);
        return;
      }
      case vcl::TTypeKind::tkEnumeration: {
        const int32_t V = P.GetOrd(Instance);
        if (P.Default && *P.Default == V) return;
        // The identifier is looked up before the name is written, so a failing lookup leaves no
        // half-written property in the buffer.
        const std::string& Ident = Identifier(P, V);
        WriteShortText(P.Name);
        WriteIdent(Ident);
        return;
      }
      case vcl::TTypeKind::tkSet: {
        const auto V = static_cast<uint32_t>(P.GetOrd(Instance));
        if (P.Default && static_cast<uint32_t>(*P.Default) == V) return;
        WriteShortText(P.Name);
        WriteByte(vaSet);
        // Only the first 32 identifiers can be members, as the set is held in 32 bits; V = 5 with
        // identifiers a, b, c writes "a" and "c".
        const size_t N = P.EnumType ? std::min<size_t>(P.EnumType->Identifiers.size(), 32) : 0;
        for (size_t I = 0; I < N; ++I)
          if (V & (1u << I)) WriteShortText(P.EnumType->Identifiers[I]);
        // The zero length byte reads back as an empty short text, which ends the set.
        WriteByte(0);
        return;
      }
      case vcl::TTypeKind::tkString: {
        const std::string V = P.GetStr(Instance);
        if (V.empty()) return;
        WriteShortText(P.Name);
        WriteString(V);
        return;
      }
      case vcl::TTypeKind::tkClass: {
        vcl::TObject* V = P.GetObj(Instance);
        if (!V) return;
        if (IsStringList(P)) {
          auto* Lines = dynamic_cast<vcl::TStrings*>(V);
          if (!Lines || Lines->Count() == 0) return;
          // The ".Strings" suffix makes the reader walk into the list object by path and fill it
          // through ExtraProperty.
          WriteShortText(P.Name + ".Strings");
          WriteByte(vaList);
          for (int I = 0; I < Lines->Count(); ++I) WriteString(Lines->Get(I));
          WriteByte(vaNull);
          return;
        }
        // A reference that cannot be named cannot be found again by a reader.
        auto* C = dynamic_cast<vcl::TComponent*>(V);
        // Objects that are not components, and unnamed components, have an empty name and are
        // skipped.
        const std::string Name = C ? ReferenceName(*C) : std::string();
        if (Name.empty()) return;
        WriteShortText(P.Name);
        WriteIdent(Name);
        return;
      }
      case vcl::TTypeKind::tkMethod:
        // Handlers carry no name on this platform, so none can be written.
        return;
    }
  }

  TStream& FStream;
  vcl::TComponent& FRoot;
  // Bytes not yet handed to FStream; Flush empties it.
  std::string FBuffer;
};

// ---------------------------------------------------------------------------
// Reader

class TReader {
 public:
  TReader(TStream& Stream, vcl::TComponent& Root) : FStream(Stream), FRoot(Root) {}

  void ReadSignature() {
    char Signature[sizeof kSignature];
    FStream.ReadBuffer(Signature, sizeof Signature);
    if (std::memcmp(Signature, kSignature, sizeof Signature) != 0) ReadError(SInvalidImage);
  }

  // Reads the root object into FRoot. For a copy the root keeps its name and
  // every object created gets the name the root had.
  void ReadRoot(bool ForCopy) {
    // A first byte from 0xF0 up is a prefix; anything lower is already the length byte of the
    // class name.
    uint8_t First = ReadByte();
    if ((First & kPrefixMask) == kPrefixMask) {
      ReadPrefix(First);
      First = ReadByte();
    }
    // The class name is read only to advance the stream; the root's existing class is kept.
    ReadShortText(First);  // the class name: any class that fits will do
    const std::string Name = ReadShortText();
    if (ForCopy)
      FChildName = FRoot.Name();
    else
      FRoot.SetName(UniqueRootName(Name));
    FRoot.SetLoading();
    FLoaded.push_back(&FRoot);
    try {
      // After the root this is 1, and each enclosing child adds one, so ReadChild sees the nesting
      // level below the root.
      ++FDepth;
      ReadProperties(FRoot);
      ReadChildren(FRoot);
      ResolveFixups();
    } catch (...) {
      EndLoadingAfterFailure();
      throw;
    }
    // Loaded runs only after fixups are set, root first, so every object can rely on its
    // references when it finishes loading.
    for (vcl::TComponent* C : FLoaded) C->Loaded();
  }

 private:
  // -------------------------------------------------------------------------
  // Bytes

  uint8_t ReadByte() {
    uint8_t B;
    FStream.ReadBuffer(&B, 1);
    return B;
  }

  uint32_t ReadLE(int Bytes) {
    uint8_t Data[4];
    FStream.ReadBuffer(Data, Bytes);
    uint32_t V = 0;
    // Assembled from the highest byte down: Data {0x34, 0x12} gives 0x12, then 0x1234.
    for (int I = Bytes - 1; I >= 0; --I) V = (V << 8) | Data[I];
    return V;
  }

  // Reading in pieces means a bogus length costs at most one extra piece before ReadBuffer throws
  // at the end of the stream; Count = 150000 reads 65536, 65536 and 18928 bytes.
  std::string ReadBytes(uint32_t Count) {
    std::string S;
    while (S.size() < Count) {
      const size_t Old = S.size();
      const size_t Piece = std::min<size_t>(kReadChunk, Count - Old);
      S.resize(Old + Piece);
      FStream.ReadBuffer(S.data() + Old, static_cast<int64_t>(Piece));
    }
    return S;
  }

  std::string ReadShortText(uint8_t Length) { return ReadBytes(Length); }
  // The length byte is read first, then that many bytes; a zero length yields an empty string.
  std::string ReadShortText() { return ReadBytes(ReadByte()); }

  // -------------------------------------------------------------------------
  // Values

  int32_t ReadIntegerAfter(uint8_t Tag) {
    switch (Tag) {
      // The casts restore the sign: vaInt16 with bytes 0xFF 0xFF gives -1.
      case vaInt8: return static_cast<int8_t>(ReadLE(1));
      case vaInt16: return static_cast<int16_t>(ReadLE(2));
      case vaInt32: return static_cast<int32_t>(ReadLE(4));
      default: ReadError(SInvalidPropertyValue);
    }
  }

  std::string ReadStringAfter(uint8_t Tag) {
    switch (Tag) {
      case vaString: return ReadBytes(ReadLE(1));
      case vaLString: return ReadBytes(ReadLE(4));
      default: ReadError(SInvalidPropertyValue);
    }
  }

  std::string ReadIdentAfter(uint8_t Tag) {
    switch (Tag) {
      case vaIdent: return ReadShortText();
      case vaFalse: return "False";
      case vaTrue: return "True";
      case vaNil: return "nil";
      default: ReadError(SInvalidPropertyValue);
    }
  }

  // -------------------------------------------------------------------------
  // Objects

  // Returns the child position carried by the prefix, or -1.
  int32_t ReadPrefix(uint8_t Prefix) {
    const uint8_t Flags = Prefix & ~kPrefixMask;
    // Objects that already exist in their owner belong to inherited forms,
    // which this system does not stream.
    if (Flags & ffInherited) ReadError(SInvalidImage);
    // The position is a full tagged integer after the prefix byte; without ffChildPos the child
    // keeps the order it is created in.
    return (Flags & ffChildPos) ? ReadIntegerAfter(ReadByte()) : -1;
  }

  // When the owner already holds another component of the wanted name, suffixes are tried in turn:
  // "Form1" taken gives "Form1_1", then "Form1_2", until one is free or names the root itself.
  std::string UniqueRootName(const std::string& Name) {
    const vcl::TComponent* Owner = FRoot.Owner();
    if (Name.empty() || !Owner) return Name;
    std::string Candidate = Name;
    for (int I = 1;; ++I) {
      const vcl::TComponent* Other = Owner->FindComponent(Candidate);
      if (!Other || Other == &FRoot) return Candidate;
      Candidate = vcl::Format("%s_%d", Name, I);
    }
  }

  void ReadChildren(vcl::TComponent& Parent) {
    // Each loop step consumes one complete child; the zero byte ending the list is consumed too.
    for (uint8_t First = ReadByte(); First != 0; First = ReadByte()) ReadChild(Parent, First);
  }

  void ReadChild(vcl::TComponent& Parent, uint8_t First) {
    // Checked before reading anything of the child, so deep streams fail before recursing further.
    if (FDepth >= kMaxStreamNesting) ReadError(SInvalidImage);
    int32_t Position = -1;
    if ((First & kPrefixMask) == kPrefixMask) {
      Position = ReadPrefix(First);
      First = ReadByte();
    }
    const std::string ClassName = ReadShortText(First);
    const std::string Name = ReadShortText();
    vcl::TClass Class = LookupStreamClass(ClassName);
    if (!Class->Create) throw vcl::EClassNotFound(vcl::Format(SClassNotFound, ClassName));

    // Owned by the root; destroyed here if anything below fails.
    std::unique_ptr<vcl::TComponent> Child(Class->Create(&FRoot));
    // Marks taken before the child adds entries, so a failure can drop exactly what was read
    // inside it.
    const size_t LoadedMark = FLoaded.size();
    const size_t FixupMark = FFixups.size();
    ++FDepth;
    try {
      Child->SetLoading();
      FLoaded.push_back(Child.get());
      // The parent hook runs before the name and properties, so setters may already rely on the
      // enclosing object.
      if (auto* Hook = dynamic_cast<IStreamParent*>(Child.get())) Hook->SetParentComponent(&Parent);
      Child->SetName(FChildName ? *FChildName : Name);
      ReadProperties(*Child);
      ReadChildren(*Child);
      if (Position >= 0)
        if (auto* Order = dynamic_cast<IStreamChildren*>(&Parent))
          Order->SetChildOrder(Child.get(), Position);
    } catch (...) {
      --FDepth;
      // The child and everything read inside it go with it.
      FLoaded.resize(LoadedMark);
      // Fixups from inside the failed child would otherwise point at freed objects during
      // ResolveFixups.
      FFixups.resize(FixupMark);
      throw;
    }
    --FDepth;
    // Ownership passes to FRoot, which was given to Create as owner.
    Child.release();
  }

  void ReadProperties(vcl::TComponent& Instance) {
    // The first byte is both the end marker and the name length, so property names are never
    // empty.
    for (uint8_t First = ReadByte(); First != 0; First = ReadByte())
      ReadProperty(Instance, ReadShortText(First));
  }

  // A dotted path walks class properties: "Font.Size" gets the Font object and then sets its Size
  // property; each step must be a class property with a getter that returns an object.
  void ReadProperty(vcl::TObject& Instance, std::string_view Path) {
    vcl::TObject* Target = &Instance;
    size_t Dot;
    while ((Dot = Path.find('.')) != std::string_view::npos) {
      const vcl::TPropInfo* P = Target->ClassType()->FindProperty(Path.substr(0, Dot));
      if (!P || P->Kind != vcl::TTypeKind::tkClass || !P->GetObj) ReadError(SInvalidPropertyPath);
      Target = P->GetObj(*Target);
      if (!Target) ReadError(SInvalidPropertyPath);
      Path.remove_prefix(Dot + 1);
    }
    if (const vcl::TPropInfo* P = Target->ClassType()->FindProperty(Path)) {
      if (!P->IsWritable()) ReadError(SReadOnlyProperty);
      ReadPropValue(*Target, *P);
      return;
    }
    // A name that is not a published property may still be a string list the object exposes
    // through ExtraProperty, such as the "Strings" part written for lists.
    auto* Persistent = dynamic_cast<vcl::TPersistent*>(Target);
    vcl::TObject* Extra = Persistent ? Persistent->ExtraProperty(Path) : nullptr;
    auto* Lines = dynamic_cast<vcl::TStrings*>(Extra);
    if (!Lines) ReadError(SUnknownProperty);
    ReadStringList(*Lines);
  }

  void ReadStringList(vcl::TStrings& Lines) {
    Lines.BeginUpdate();
    try {
      // Clearing inside the update bracket makes the stream replace the list instead of adding to
      // it; EndUpdate runs on both paths to balance BeginUpdate.
      Lines.Clear();
      if (ReadByte() != vaList) ReadError(SInvalidPropertyValue);
      for (uint8_t Tag = ReadByte(); Tag != vaNull; Tag = ReadByte())
        Lines.Add(ReadStringAfter(Tag));
    } catch (...) {
      Lines.EndUpdate();
      throw;
    }
    Lines.EndUpdate();
  }

  void ReadPropValue(vcl::TObject& Instance, const vcl::TPropInfo& P) {
    // The tag is read before the kind is checked, so every kind gets its data through one of the
    // ...After readers.
    const uint8_t Tag = ReadByte();
    switch (P.Kind) {
      case vcl::TTypeKind::tkInteger:
        P.SetOrd(Instance, ReadIntegerAfter(Tag));
        return;
      case vcl::TTypeKind::tkEnumeration: {
        // Identifier tags map back to their text, so a stored "True" finds the True entry of a
        // Boolean enum type.
        const int Value = P.EnumType ? P.EnumType->IndexOf(ReadIdentAfter(Tag)) : -1;
        if (Value < 0) ReadError(SInvalidPropertyValue);
        P.SetOrd(Instance, Value);
        return;
      }
      case vcl::TTypeKind::tkSet: {
        if (Tag != vaSet || !P.EnumType) ReadError(SInvalidPropertyValue);
        uint32_t Value = 0;
        // Members are short texts up to an empty one; members "a" and "c" of a, b, c give 1 | 4 =
        // 5.
        for (std::string Ident = ReadShortText(); !Ident.empty(); Ident = ReadShortText()) {
          const int Element = P.EnumType->IndexOf(Ident);
          if (Element < 0 || Element >= 32) ReadError(SInvalidPropertyValue);
          Value |= 1u << Element;
        }
        P.SetOrd(Instance, static_cast<int32_t>(Value));
        return;
      }
      case vcl::TTypeKind::tkString:
        P.SetStr(Instance, ReadStringAfter(Tag));
        return;
      case vcl::TTypeKind::tkClass: {
        // An owned object (a string list) takes no value under its own name.
        if (!P.SetObj) ReadError(SInvalidPropertyValue);
        // nil clears the reference at once; no fixup is needed.
        if (Tag == vaNil) {
          P.SetObj(Instance, nullptr);
          return;
        }
        if (Tag != vaIdent) ReadError(SInvalidPropertyValue);
        // Resolved once the whole stream is read: the component named may
        // come later in the stream.
        FFixups.push_back({&Instance, &P, ReadShortText()});
        return;
      }
      case vcl::TTypeKind::tkMethod:
        // Only a cleared handler can be read: handlers have no names here.
        if (Tag != vaNil) ReadError(SInvalidPropertyValue);
        P.SetObj(Instance, nullptr);
        return;
    }
    ReadError(SInvalidPropertyValue);
  }

  // A reference waiting to be set: the object, its property and the stream name of the target.
  struct TFixup {
    vcl::TObject* Instance;
    const vcl::TPropInfo* Prop;
    std::string Name;
  };

  void ResolveFixups() {
    for (const TFixup& F : FFixups) {
      vcl::TComponent* Ref = FindReference(F.Name);
      const vcl::TClass Class = F.Prop->PropClass();
      // The found component must belong to the property's class when one is known; a missing name
      // fails the whole read.
      if (!Ref || (Class && !Ref->InheritsFrom(Class))) ReadError(SInvalidPropertyValue);
      F.Prop->SetObj(*F.Instance, Ref);
    }
    FFixups.clear();
  }

  // A component named in the stream: the root, one of the root's components,
  // or "Owner.Name" with Owner a component of the root's owner.
  vcl::TComponent* FindReference(const std::string& Name) {
    if (Name.empty()) return nullptr;
    const size_t Dot = Name.find('.');
    if (Dot == std::string::npos) {
      if (vcl::SameTextAscii(FRoot.Name(), Name)) return &FRoot;
      return FRoot.FindComponent(Name);
    }
    const std::string OwnerName = Name.substr(0, Dot);
    // The owner part is tried as the root itself, then among the root owner's components, then
    // among the root's own components.
    vcl::TComponent* Owner = vcl::SameTextAscii(FRoot.Name(), OwnerName) ? &FRoot : nullptr;
    if (!Owner && FRoot.Owner()) Owner = FRoot.Owner()->FindComponent(OwnerName);
    if (!Owner) Owner = FRoot.FindComponent(OwnerName);
    return Owner ? Owner->FindComponent(Name.substr(Dot + 1)) : nullptr;
  }

  // Objects that stay after a failed read leave their loading state; errors
  // of their loaded steps give way to the error of the read.
  void EndLoadingAfterFailure() noexcept {
    // Loaded errors are swallowed so that the read error rethrown by ReadRoot is the one callers
    // see.
    for (vcl::TComponent* C : FLoaded) {
      try {
        C->Loaded();
      } catch (...) {
      }
    }
  }

  TStream& FStream;
  vcl::TComponent& FRoot;
  int FDepth = 0;
  std::vector<vcl::TComponent*> FLoaded;  // Root first, then in creation order
  std::optional<std::string> FChildName;  // set for a copy
  // References to set when the whole stream is read. A failed object takes
  // the references read inside it along.
  std::vector<TFixup> FFixups;
};

// Registers the class of Instance and of every child it streams, so a reader can create each of
// them by name.
void RegisterSubtree(vcl::TComponent& Instance, vcl::TComponent& Root) {
  RegisterStreamClass(Instance.ClassType());
  if (auto* Children = dynamic_cast<IStreamChildren*>(&Instance))
    Children->GetChildren([&](vcl::TComponent* Child) { RegisterSubtree(*Child, Root); }, &Root);
}

}  // namespace

// ---------------------------------------------------------------------------
// TStream

int64_t TStream::Size() {
  // The current position is restored, so Size can be called mid-read; the end offset is the size.
  const int64_t Pos = Seek(0, TSeekOrigin::soCurrent);
  const int64_t End = Seek(0, TSeekOrigin::soEnd);
  Seek(Pos, TSeekOrigin::soBeginning);
  return End;
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  auto* P = static_cast<char*>(Buffer);
  // Read may return fewer bytes than asked, so it is called again until Count is met; a zero or
  // negative result ends the loop with EReadError.
  while (Count > 0) {
    const int64_t N = Read(P, Count);
    if (N <= 0) ReadError(SReadError);
    P += N;
    Count -= N;
  }
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  const auto* P = static_cast<const char*>(Buffer);
  while (Count > 0) {
    const int64_t N = Write(P, Count);
    if (N <= 0) throw vcl::EWriteError(SWriteError);
    P += N;
    Count -= N;
  }
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  const int64_t Size = static_cast<int64_t>(FData.size());
  // At or past the end, and for a non-positive Count, nothing is read and 0 reports end of stream.
  if (Count <= 0 || FPosition >= Size) return 0;
  const int64_t N = std::min(Count, Size - FPosition);
  std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(N));
  FPosition += N;
  return N;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // Writing past the end grows the buffer; a gap left by seeking beyond the size is filled with
  // zero bytes by the resize.
  const auto End = static_cast<size_t>(FPosition + Count);
  if (End > FData.size()) FData.resize(End);
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition += Count;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  switch (Origin) {
    case TSeekOrigin::soBeginning: FPosition = Offset; break;
    case TSeekOrigin::soCurrent: FPosition += Offset; break;
    case TSeekOrigin::soEnd: FPosition = static_cast<int64_t>(FData.size()) + Offset; break;
  }
  // Positions are clamped at 0, so seeking before the start lands on the beginning.
  FPosition = std::max<int64_t>(FPosition, 0);
  return FPosition;
}

void TMemoryStream::Clear() {
  FData.clear();
  FPosition = 0;
}

// ---------------------------------------------------------------------------
// Class registry

void RegisterStreamClass(vcl::TClass Class) {
  const vcl::TClass Persistent = &vcl::TPersistent::StaticClass();
  TClassRegistry& Reg = Registry();
  vcl::TMutexLock Guard(&Reg.Lock);
  auto& R = Reg.Classes;
  std::vector<vcl::TClass> Chain;
  // Walks from Class up through its parents while they derive from TPersistent, collecting names
  // not yet registered.
  for (vcl::TClass C = Class; C && C->InheritsFrom(Persistent); C = C->Parent) {
    auto It = R.find(C->Name);
    if (It != R.end()) {
      // A name held by another class fails before anything is inserted, so a failed call registers
      // nothing.
      if (It->second != C) throw vcl::EFilerError(vcl::Format(SDuplicateClass, C->Name));
      // The chain stops at the first class already present.
      break;  // its ancestors were registered with it
    }
    Chain.push_back(C);
  }
  // Inserting after the walk keeps the map unchanged when the walk throws.
  for (vcl::TClass C : Chain) R.emplace(C->Name, C);
}

vcl::TClass LookupStreamClass(std::string_view Name) {
  TClassRegistry& Reg = Registry();
  vcl::TMutexLock Guard(&Reg.Lock);
  // The comparator ignores ASCII case, so any spelling of a registered name finds it.
  auto It = Reg.Classes.find(std::string(Name));
  if (It == Reg.Classes.end()) throw vcl::EClassNotFound(vcl::Format(SClassNotFound, Name));
  return It->second;
}

// ---------------------------------------------------------------------------
// Writing and reading

void WriteStream(TStream& Stream, vcl::TComponent& Root) {
  TWriter Writer(Stream, Root);
  Writer.WriteSignature();
  Writer.WriteObject(Root);
  Writer.Flush();
}

void WriteObject(TStream& Stream, vcl::TComponent& Root) {
  TWriter Writer(Stream, Root);
  Writer.WriteObject(Root);
  Writer.Flush();
}

vcl::TComponent& ReadStream(TStream& Stream, vcl::TComponent& Root) {
  TReader Reader(Stream, Root);
  // The signature is checked before any byte of the object is read, so a wrong stream changes
  // nothing in Root.
  Reader.ReadSignature();
  Reader.ReadRoot(false);
  return Root;
}

vcl::TComponent* CopyComponent(vcl::TComponent& Source, vcl::TComponent* Owner) {
  vcl::TClass Class = Source.ClassType();
  if (!Class->Create) throw vcl::EClassNotFound(vcl::Format(SClassNotFound, Class->Name));
  // The copy is destroyed if writing or reading fails, and released only after a complete read.
  std::unique_ptr<vcl::TComponent> Copy(Class->Create(Owner));
  TMemoryStream Memory;
  WriteObject(Memory, Source);
  // Registration happens before reading, because the reader creates every child through
  // LookupStreamClass.
  RegisterSubtree(Source, Source);
  Memory.SetPosition(0);
  TReader Reader(Memory, *Copy);
  // ForCopy keeps the new object's own name, and the reader skips the signature WriteObject never
  // wrote.
  Reader.ReadRoot(true);
  return Copy.release();
}

vcl::TComponent* CopyComponentSameOwner(vcl::TComponent& Source) {
  // Passes the source's owner, which may be nullptr, to CopyComponent.
  return CopyComponent(Source, Source.Owner());
}

}  // namespace config
