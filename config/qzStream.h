// The component stream: the binary form of a tree of components, with the
// class registry its reader creates objects from, and the deep copy of a
// component made by streaming it.
//
// Layout (little-endian numbers, "short text" = one length byte + bytes):
//   stream  = "TPF0" object
//   object  = [prefix] class-name name { property-name value } 0 { object } 0
//   prefix  = one byte 0xF0 + flags (1: object exists in its owner, found by
//             name; 2: an integer with its position among its siblings follows)
//   value   = tag byte + data, tags: 0 end of list, 1 list, 2/3/4 integer of
//             8/16/32 bits, 6 string (1-byte length), 7 identifier, 8 False,
//             9 True, 11 set (short texts up to an empty one), 12 long string
//             (4-byte length), 13 nil.
// A copy in memory is one object without the signature.
//
// Reader and writer keep their state per call; several threads may stream
// different trees at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/vcl/classes.h"

namespace config {

// Message texts of the stream.
inline constexpr const char* SInvalidImage = "Invalid stream format";
inline constexpr const char* SClassNotFound = "Class %s not found";
inline constexpr const char* SInvalidPropertyPath = "Invalid property path";
inline constexpr const char* SUnknownProperty = "Property does not exist";
inline constexpr const char* SInvalidPropertyValue = "Invalid property value";
inline constexpr const char* SReadOnlyProperty = "Property is read-only";
inline constexpr const char* SReadError = "Stream read error";
inline constexpr const char* SWriteError = "Stream write error";
inline constexpr const char* SDuplicateClass = "A class named %s already exists";

// Depth of nested objects that the reader accepts; deeper streams fail with
// "Invalid stream format". Real configurations nest four levels.
inline constexpr int kMaxStreamNesting = 256;

// ---------------------------------------------------------------------------
// Byte streams

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Reads at most Count bytes; returns how many were read (0 at the end).
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  // Writes at most Count bytes; returns how many the target took.
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // Moves the position; returns the new one.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t Value) { Seek(Value, TSeekOrigin::soBeginning); }
  int64_t Size();

  // EReadError "Stream read error" when fewer than Count bytes arrive.
  void ReadBuffer(void* Buffer, int64_t Count);
  // EWriteError "Stream write error" when the target takes fewer than Count bytes.
  void WriteBuffer(const void* Buffer, int64_t Count);
};

// A stream over bytes held in memory; it grows as it is written.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string Bytes) : FData(std::move(Bytes)) {}

  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

  const std::string& Bytes() const { return FData; }
  void Clear();

 private:
  std::string FData;
  int64_t FPosition = 0;
};

// ---------------------------------------------------------------------------
// Streaming hooks that a component class provides when its stream parent and
// children are not its owner and owned components.

// A component written with child objects after its properties.
class IStreamChildren {
 public:
  using TGetChildProc = std::function<void(vcl::TComponent* Child)>;
  // Calls Proc for each child to be written, in order. Root is the object
  // whose stream is being written.
  virtual void GetChildren(const TGetChildProc& Proc, vcl::TComponent* Root) = 0;
  // A stream asks to place Child at position Order among the children.
  virtual void SetChildOrder(vcl::TComponent* Child, int Order) = 0;

 protected:
  ~IStreamChildren() = default;
};

// A component that the reader attaches to the object enclosing it.
class IStreamParent {
 public:
  virtual vcl::TComponent* GetParentComponent() const = 0;
  virtual bool HasParent() const = 0;
  // Called for each object read, before its own properties, with the
  // enclosing object.
  virtual void SetParentComponent(vcl::TComponent* Value) = 0;

 protected:
  ~IStreamParent() = default;
};

// ---------------------------------------------------------------------------
// Class registry: the classes the reader can create, by name ignoring ASCII
// letter case. Safe to use from several threads.

// Registers Class and its ancestors up to the persistent base. A different
// class already registered under one of the names fails with EFilerError
// "A class named %s already exists"; registering a class again does nothing.
void RegisterStreamClass(vcl::TClass Class);
// EClassNotFound "Class %s not found" for a name not registered.
vcl::TClass LookupStreamClass(std::string_view Name);

// ---------------------------------------------------------------------------
// Writing and reading

// Writes the signature and Root as an object with its children.
void WriteStream(TStream& Stream, vcl::TComponent& Root);
// Writes Root as an object without signature (the form of a copy in memory).
void WriteObject(TStream& Stream, vcl::TComponent& Root);

// Reads a stream with signature into the existing Root: its name, properties
// and children. Objects created by the read are owned by Root. When the whole
// stream has been read, every object read, Root first, gets its loaded step.
// On failure the object being read is destroyed and the error passes on;
// objects completed before stay, with their loading state ended.
vcl::TComponent& ReadStream(TStream& Stream, vcl::TComponent& Root);

// A new object of Source's class, owned by Owner (or by the caller when Owner
// is nullptr), holding a copy of every stored value of Source and its whole
// subtree. The objects inside the copy are owned by the copy itself.
vcl::TComponent* CopyComponent(vcl::TComponent& Source, vcl::TComponent* Owner);
vcl::TComponent* CopyComponentSameOwner(vcl::TComponent& Source);

template <class T>
T* CopyComponentAs(T& Source, vcl::TComponent* Owner) {
  return static_cast<T*>(CopyComponent(Source, Owner));
}

}  // namespace config
