// Engine file names at the OS boundary.
//
// Engine names are bytes in the process code page and may use "\" or "/" as
// separators.  Here they become UTF-8 paths with "/", and each component is
// matched against the disk without regard to case, because legacy folders
// hold "DATA.DAT" as well as "data.dat".  A name that starts with a drive
// letter ("C:...") or is a UNC name ("\\server\share") names nothing on this
// system.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Turns an engine name into the OS path it denotes.  Components that exist on
// disk in another case take the disk's spelling (an exact match wins; among
// several case variants the first in byte order); components that do not
// exist keep the given spelling, so the path can be used to create the file.
// Trailing spaces and dots of the last component are dropped, as Win32 does.
// False, with the thread's last error set (3 path not found for drive letters
// and UNC names, 123 invalid name for bytes the code page cannot convert), when
// the name cannot name anything here.  Thread-safe.
bool ResolveOsPath(std::string_view engineName, std::string& osPath);
// ResolveOsPath that also gives the status of the file the path names when
// the resolution read it anyway (the name exists as spelled and is no
// symbolic link); statusRead tells whether status holds it.
// missing, when given, is set when the resolution found that the name exists
// in no case variant while its folder does.
bool ResolveOsPath(std::string_view engineName, std::string& osPath, struct stat& status,
                   bool& statusRead, bool* missing = nullptr);
// The same with the folders resolved but the last component spelled as given
// (the spelling a rename gives its target).
bool ResolveOsPathKeepingName(std::string_view engineName, std::string& osPath);

// What the names a folder was last seen to hold say of the last component of
// osPath (an absolute UTF-8 path with "/"), judged by one status read of its
// folder: kUnknown when no listing of that folder is kept that its status
// shows to be current (the folder changed since, or was never listed, or
// does not exist as spelled); otherwise kAbsent when the folder holds that
// name in no case variant, kVariant when it holds it only in another case,
// kExact when it holds it as spelled.  Thread-safe.
enum class ListedName { kUnknown, kAbsent, kVariant, kExact };
ListedName LookUpFolderListing(const std::string& osPath);
// The same for count paths of one folder, judged by one status read of it:
// answers[i] for osPaths[i] (all kUnknown when the paths are not of one
// folder).
void LookUpFolderListing(const std::string* osPaths, ListedName* answers, std::size_t count);

// Whether every byte of s is below 0x80.
bool IsAscii(std::string_view s);

// Compares two UTF-8 file names with Unicode case folding (as the Windows file
// system compares names).  Invalid UTF-8 compares equal only byte for byte.
bool FileNamesEqualIgnoringCase(std::string_view a, std::string_view b);

// The current locale's table of std::tolower, indexed by a byte's unsigned
// value: one look per byte instead of a call (the calling thread's locale
// when it was asked for).
const std::int32_t* LowerByteTable();

// name with Unicode case folding applied (ASCII letters lowered), so that two
// names FileNamesEqualIgnoringCase finds equal give the same text.  Invalid
// UTF-8 is returned as it is.
std::string FoldFileNameCase(std::string_view name);

// An OS path (UTF-8) in engine form: process code-page bytes.  Characters the
// code page lacks become "?".
std::string OsPathToEngineName(std::string_view osPath);

}  // namespace platform
