// Run-time library: exceptions, printf-style formatting, text helpers.
//
// Text is UTF-8 in std::string everywhere. Two comparisons exist and each has
// exactly one helper: "ignoring letter case in the user's locale" is Unicode
// case-insensitive (SameText, CompareText, AnsiUpperCase); "ignoring ASCII
// letter case" folds A-Z only (SameTextAscii, CompareTextAscii, UpperCaseAscii).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vcl {

// ---------------------------------------------------------------------------
// Exceptions

// The general error: a message text and a help context.
class Exception : public std::exception {
 public:
  explicit Exception(std::string Message, int HelpContext = 0)
      : FMessage(std::move(Message)), FHelpContext(HelpContext) {}
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string Value) { FMessage = std::move(Value); }
  int HelpContext() const noexcept { return FHelpContext; }
  // Name of the most derived class, for messages and logs ("EListError").
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string FMessage;
  int FHelpContext;
};

#define VCL_DECLARE_EXCEPTION(Name, Base)                                      \
  class Name : public Base {                                                   \
    using TInherited = Base;                                                   \
                                                                               \
   public:                                                                     \
    using TInherited::TInherited;                                              \
    const char* ClassName() const noexcept override { return #Name; }         \
  }

VCL_DECLARE_EXCEPTION(EAbort, Exception);          // the silent abort: never shown
VCL_DECLARE_EXCEPTION(EInvalidOp, Exception);
VCL_DECLARE_EXCEPTION(EConvertError, Exception);
VCL_DECLARE_EXCEPTION(EListError, Exception);
VCL_DECLARE_EXCEPTION(EStreamError, Exception);
VCL_DECLARE_EXCEPTION(EFilerError, EStreamError);
VCL_DECLARE_EXCEPTION(EReadError, EFilerError);
VCL_DECLARE_EXCEPTION(EWriteError, EFilerError);
VCL_DECLARE_EXCEPTION(EClassNotFound, EFilerError);
VCL_DECLARE_EXCEPTION(EComponentError, Exception);
VCL_DECLARE_EXCEPTION(EVariantError, Exception);
VCL_DECLARE_EXCEPTION(EDatabaseError, Exception);
VCL_DECLARE_EXCEPTION(EThread, Exception);

// Out of memory; the message is always "Out of memory".
class EOutOfMemory : public Exception {
 public:
  EOutOfMemory() : Exception(SOutOfMemory) {}
  const char* ClassName() const noexcept override { return "EOutOfMemory"; }
  static constexpr const char* SOutOfMemory = "Out of memory";
};

// An operating-system or automation failure that carries its HRESULT.
class EOleSysError : public Exception {
 public:
  EOleSysError(std::string Message, int32_t ErrorCode, int HelpContext = 0)
      : Exception(std::move(Message), HelpContext), FErrorCode(ErrorCode) {}
  int32_t ErrorCode() const noexcept { return FErrorCode; }
  const char* ClassName() const noexcept override { return "EOleSysError"; }

 private:
  int32_t FErrorCode;
};

// Raises the silent abort.
[[noreturn]] void Abort();

// ---------------------------------------------------------------------------
// Format: printf-style placeholders with the run-time library's rules.
//   %[index:][-][width][.precision]type, type one of d u x s f g e n m p c,
//   '*' for width or precision taken from the arguments, %% for a percent sign.
//   %d with a precision pads with zeros to that many digits ("%.2d" of 0 is
//   "00"); %s with a precision cuts the text; %x prints upper-case hex.
// A placeholder that does not fit its argument raises EConvertError
// "Format '%s' invalid or incompatible with argument".

struct TFormatArg {
  enum TKind { kInt, kUInt, kFloat, kString, kPointer } Kind;
  int64_t Int = 0;
  uint64_t UInt = 0;
  double Float = 0;
  std::string_view String;
  const void* Pointer = nullptr;

  TFormatArg(const std::string& S) : Kind(kString), String(S) {}
  TFormatArg(std::string_view S) : Kind(kString), String(S) {}
  TFormatArg(const char* S) : Kind(kString), String(S ? S : "") {}
  TFormatArg(char* S) : Kind(kString), String(S ? S : "") {}
  TFormatArg(bool) = delete;  // say which text a Boolean should print
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
  TFormatArg(T V) : Kind(kInt), Int(V) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T>, int> = 0>
  TFormatArg(T V) : Kind(kUInt), UInt(V) {}
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  TFormatArg(T V) : Kind(kInt), Int(static_cast<int64_t>(V)) {}
  TFormatArg(double V) : Kind(kFloat), Float(V) {}
  TFormatArg(float V) : Kind(kFloat), Float(V) {}
  TFormatArg(const void* P) : Kind(kPointer), Pointer(P) {}
};

std::string FormatArgs(std::string_view Fmt, const std::vector<TFormatArg>& Args);

template <class... A>
std::string Format(std::string_view Fmt, const A&... Args) {
  return FormatArgs(Fmt, std::vector<TFormatArg>{TFormatArg(Args)...});
}

// ---------------------------------------------------------------------------
// Text

// Unicode case-insensitive comparison of UTF-8 ("the user's locale").
// Bytes that are not valid UTF-8 compare by their byte value.
int CompareText(std::string_view A, std::string_view B);
bool SameText(std::string_view A, std::string_view B);
std::string AnsiUpperCase(std::string_view S);
std::string AnsiLowerCase(std::string_view S);

// ASCII-only folding (A-Z and a-z), for identifiers and names of the formats.
int CompareTextAscii(std::string_view A, std::string_view B);
bool SameTextAscii(std::string_view A, std::string_view B);
std::string UpperCaseAscii(std::string_view S);
std::string LowerCaseAscii(std::string_view S);

std::string Trim(std::string_view S);
std::string TrimLeft(std::string_view S);
std::string TrimRight(std::string_view S);

std::string IntToStr(int64_t Value);
std::string IntToHex(uint64_t Value, int Digits);
// Decimal (or "$"/"0x" hexadecimal) text to integer; raises EConvertError
// "'%s' is not a valid integer value".
int32_t StrToInt(std::string_view S);
int64_t StrToInt64(std::string_view S);
int32_t StrToIntDef(std::string_view S, int32_t Default);
bool TryStrToInt(std::string_view S, int32_t& Value);

// An identifier: a letter or underscore, then letters, digits or underscores (ASCII).
bool IsValidIdent(std::string_view S);

// File names: the extension includes its dot ("name.dat" -> ".dat").
std::string ExtractFilePath(std::string_view FileName);   // with trailing '/'
std::string ExtractFileName(std::string_view FileName);
std::string ExtractFileExt(std::string_view FileName);
std::string ChangeFileExt(std::string_view FileName, std::string_view Extension);
bool FileExists(const std::string& FileName);
bool DirectoryExists(const std::string& Name);

// ---------------------------------------------------------------------------
// Date and time: days since 1899-12-30, fraction = time of day.
using TDateTime = double;
// Days between 1899-12-30 (day 0 of TDateTime) and 1970-01-01.
constexpr int64_t UnixDateDelta = 25569;
TDateTime Now();
// Proleptic Gregorian calendar: days since 1970-01-01 of a date, and back.
int64_t DaysFromCivil(int64_t Year, unsigned Month, unsigned Day);
void CivilFromDays(int64_t Days, int64_t& Year, unsigned& Month, unsigned& Day);
// "yyyy-mm-dd hh:nn:ss" in local time.
std::string DateTimeToStr(TDateTime Value);

// Text of the last operating-system error (errno).
std::string SysErrorMessage(int ErrorCode);

}  // namespace vcl
