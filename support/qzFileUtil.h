// Files beside the executable, safe replacement steps, the library's error
// kinds, the raise-unless check, the log file, the operating-system text, and
// string lists as automation arrays.
#pragma once

#include <string>

#include "platform/com/variant.h"
#include "platform/vcl/classes.h"
#include "platform/vcl/sysutils.h"

namespace corvane {

// Messages meant for the user.
VCL_DECLARE_EXCEPTION(EMessage, vcl::Exception);
// Warnings meant for the user (RaiseWarning).
VCL_DECLARE_EXCEPTION(EWarningMessage, EMessage);
// Failures of DeleteFileChecked and RenameFileChecked.
VCL_DECLARE_EXCEPTION(EFileOperation, vcl::Exception);

// The full path of the running executable, read once at start.
const std::string& ExecutablePath();

// The directory that holds the files kept "beside the executable"
// (configuration, engine aliases, log): the executable's directory unless the
// process was told otherwise (--home). Always ends with '/'.
std::string HomeDirectory();
// Set at start-up, before other threads run. An empty value restores the default.
void SetHomeDirectory(const std::string& Directory);

// Name unchanged when it has a directory part; otherwise HomeDirectory() + Name.
std::string PathBesideExecutable(const std::string& Name);

// A new, empty, uniquely named file "tmp…" in Directory, mode 0600; its full name.
// Raises EFileOperation when no file can be made.
std::string MakeTempFile(const std::string& Directory);

// Raises EFileOperation "Unable to delete '%s'" when the file is not deleted.
void DeleteFileChecked(const std::string& Name);
// Renames without ever replacing an existing NewName; raises EFileOperation
// "Unable to rename '%s' to '%s'" when the file is not renamed.
void RenameFileChecked(const std::string& OldName, const std::string& NewName);
// Moves Name to its ".bak" name, deleting an old backup first; nothing when
// Name does not exist.
void BackupFile(const std::string& Name);

// Raises E(Message) unless Condition holds.
template <class E>
void RaiseUnless(bool Condition, const std::string& Message) {
  if (!Condition) throw E(Message);
}
[[noreturn]] void RaiseWarning(const std::string& Message);

// The log file: the executable's name with the extension ".log", in HomeDirectory().
std::string LogFileName();
// Appends "date time Text" as one line, mode 0600 when created. Never fails:
// any error is dropped. Safe from any thread; lines never interleave.
void WriteLog(const std::string& Text);

// "%s %d.%.2d (%s)": system name, kernel major and minor version, and the
// distribution's pretty name.
std::string WindowsVersionText();

// Replaces the lines of Strings with the elements of a one-dimensional array
// (as text); anything else leaves Strings empty.
void StringsFromVarArray(const com::Variant& Value, vcl::TStrings& Strings);
// Null for no lines; otherwise a string array with bounds 0 … Count-1.
com::Variant VarArrayFromStrings(const vcl::TStrings& Strings);

}  // namespace corvane
