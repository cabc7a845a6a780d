// Path and file-name routines of the engine: short strings (at most 255
// characters) of process code-page bytes with "\" as separator.  Searches
// for "\", ":" and "." look only at character starts, so the trail byte of a
// double-byte character (0x5C is one in code page 936) is never taken for a
// separator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvax {

std::string BackslashText();  // "\"
std::string ColonText();      // ":"
std::string PeriodText();     // "."

// Spaces and control characters removed at both ends.
std::string TrimPath(std::string_view path);
// Trimmed, with "\" appended unless empty or already ending with one.
std::string AddTrailingBackslash(std::string_view path);
// Trimmed, one final "\" removed.
std::string RemoveTrailingBackslash(std::string_view path);
// RemoveTrailingBackslash, then one leading "\" removed.
std::string TrimBackslashes(std::string_view path);
// True when the name is empty or holds ":" or "\" (used as given, not placed
// in the database directory).
bool IsPathQualified(std::string_view name);
// Cuts the name before the "." of its extension (the last "." after the last
// "\") when it has one and, for a non-empty extension, it equals that one
// without regard to case.
std::string RemoveFileExtIf(std::string_view name, std::string_view extension);
// The part after the last "\" or ":" passed through RemoveFileExtIf.
std::string ExtractTableName(std::string_view path, std::string_view extension);
// The folder part before that name: up to and including the last "\" or
// ":"; "" when there is none.
std::string ExtractFilePath(std::string_view path);
// The trimmed name with its extension replaced by newExtension when it equals
// expected (without regard to case), else with newExtension appended.
std::string ForceFileExt(std::string_view name, std::string_view expected,
                         std::string_view newExtension);
// stem, a result of ForceFileExt with an empty new extension, with extension
// added: ForceFileExt's result for the same name and expected extension.
std::string WithFileExt(std::string_view stem, std::string_view extension);

// A name for a new temporary file in directory: the first five digits of the
// calling thread's id, a counter from 0 and the extension.  The name is taken
// by creating the file: on disk exclusively (an empty file that the caller's
// create then replaces), in memory as an empty registered memory file; a
// name that exists or is registered is passed over.  When the directory
// cannot take a file at all (missing, not writable) the first candidate is
// returned unreserved and the caller's create reports the system's error.
// "" when all 65,536 counters are taken.  For a name whose files will all be
// temporary ones (created and opened with the temporary option), use
// kTemporaryFiles: the disk reservation is then a temporary file of the
// platform layer, which stays in this process's memory.  kTemporaryTable is
// kTemporaryFiles for a table's data file (extension ".DAT"): the look that
// takes the name takes the table's index file name (".IDX") with it when it
// finds that free too, so that the index file's create needs no look.
enum class TempNameUse { kAnyFiles, kTemporaryFiles, kTemporaryTable };
std::string MakeTempFileName(std::string_view directory, std::string_view extension, bool inMemory,
                             TempNameUse use = TempNameUse::kAnyFiles);
// The same with a given thread id.
std::string MakeTempFileName(std::string_view directory, std::string_view extension, bool inMemory,
                             std::int64_t threadId, TempNameUse use = TempNameUse::kAnyFiles);

// The system's temporary-file directory, ending in its separator.
std::string GetTempDirectory();
// The computer's name (at most 15 characters).
std::string GetComputerNameText();

}  // namespace korvax
