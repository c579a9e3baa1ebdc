// uSettingFile: the configuration file "Corvane.dat", a component stream of
// the settings tree kept beside the executable.
//
// A save never writes the file in place: the new content goes to a temporary
// file "tmp…" in the file's own directory, which is flushed to disk; the
// current file gets the backup name (extension ".bak", an older backup
// deleted first) as a second link when it is readable by its owner only,
// otherwise as a copy made with mode 0600 (a file written by hand with a
// wider mode, a file system without hard links); then the temporary file is
// renamed over the configuration file in one step and the directory is
// flushed. At every
// moment the configuration file holds either the old or the new content
// whole, even when the process ends in the middle of a save. The
// configuration, backup and temporary files are readable by their owner only.
#pragma once

#include <string>

#include "config/uSetting.h"
#include "platform/vcl/classes.h"

namespace config {

// String table.
inline constexpr const char* SSettingsFileName = "Corvane.dat";
inline constexpr const char* SBackupExtension = ".bak";
inline constexpr const char* SFOpenError = "Cannot open file %s";
inline constexpr const char* SFCreateError = "Cannot create file %s";
inline constexpr const char* SUnableToRenameFile = "Unable to rename '%s' to '%s'";

// "Corvane.dat" beside the executable (or in the home directory given at start).
std::string SettingsFilePath();

// Reads FileName as a component stream into Settings, with the wait cursor
// shown, then replaces the plain passwords of an older file with their
// hashes, so that no tree read from a file holds any: this takes a tenth of a
// second or more per plain password and no lock. Errors pass to the caller:
// EStreamError "Cannot open file %s", the stream's errors, and the
// duplicate-name errors of the settings model.
void LoadSettingsFile(const std::string& FileName, TSettings& Settings);

// Writes Tree to FileName by the replacement described above, under the
// settings lock and with the wait cursor shown. Plain stored passwords of
// Tree's users (set by SetStoredPassword, never read from a file) are
// replaced by their hashes first, before the lock is taken: a published tree
// must hold none. Errors pass to the caller,
// the temporary file deleted:
//   no temporary file can be made      EFileOperation
//   it cannot be opened for writing    EStreamError "Cannot create file %s"
//   writing or flushing it fails       EWriteError "Stream write error"
//   the old backup cannot be deleted   EFileOperation "Unable to delete '%s'"
//   no backup can be made              EFileOperation "Unable to rename '%s' to '%s'"
//   the temporary file cannot take     EFileOperation "Unable to rename '%s' to '%s'"
//   the configuration file's name
// In each case the configuration file keeps its previous content.
void SaveSettingsFile(const std::string& FileName, TSettings& Tree);

// The start-up load: a new root filled from SettingsFilePath(), its plain
// passwords hashed, read without the settings lock (logins meanwhile use the
// configuration published before), then given to Owner under the lock. Any
// failure (no file, a damaged file, a duplicate name, a stream without
// exactly one users branch, a stored root name that another component of
// Owner has) is dropped without a message and gives nullptr; the caller
// keeps the empty configuration it published before.
TSettings* LoadStartupSettings(vcl::TComponent* Owner);

}  // namespace config
