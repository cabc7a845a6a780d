// What every dataset component shares: the engine exception (one class, the
// engine's own, see engine/errors/korvax_engine_error.h), the default
// session, the test whether a database name is a folder path, and the
// conversions of a query parameter into the engine's parameter form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "classlib/params.h"
#include "engine/errors/korvax_engine_error.h"

namespace korvax::components {

class TKORVAXSession;

using korvax::EKORVAXEngineError;
using korvax::GetEngineErrorCode;
using korvax::KORVAXError;

// Messages of the components' own refusals.
inline constexpr const char* SSessionNameMissing = "Session name is missing.";
inline constexpr const char* SInvalidSessionName = "Session name %s is not valid.";
inline constexpr const char* SDuplicateSessionName = "Session name %s already exists.";
inline constexpr const char* SSessionActive = "Cannot perform this operation on an active session.";
inline constexpr const char* SAutoSessionActive = "Cannot perform this operation on the active auto-session.";
inline constexpr const char* SAutoSessionExclusive = "The active auto-session can be the only active session.";
inline constexpr const char* SAutoSessionExists = "This auto-session already exists.";
inline constexpr const char* SDatabaseNameMissing = "Database name is missing.";
inline constexpr const char* SInvalidDatabaseName = "Database name %s is not valid.";
inline constexpr const char* SDuplicateDatabaseName = "Database name %s already exists.";
inline constexpr const char* SDatabaseOpen = "Cannot perform this operation on an open database.";
inline constexpr const char* SDatabaseClosed = "Cannot perform this operation on a closed database.";
inline constexpr const char* SInTransaction = "Database %s already has an active transaction.";
inline constexpr const char* SNotInTransaction = "Database %s has no active transaction.";
inline constexpr const char* SNoParameterValue = "No value for parameter '%s'";

// The session named "Default" created at program start (components_module);
// it stays the default for the life of the process.  Null outside that life.
TKORVAXSession* DefaultKORVAXSession();

// True when the name is empty or holds ":" or "\" as a single-byte
// character.  A lead byte of the process code page makes the scan skip the
// byte after it, so a trail byte never counts.
bool IsPathName(std::string_view name);

// ---- Parameters in the engine's form -------------------------------------------
// A parameter value that reaches the engine as a blob carries a reference:
// a u32 length followed by the address of the bytes (a native pointer, so
// the reference is 4 + sizeof(void*) bytes).  The bytes live in a
// TParamTextKeeper that the query holds for the whole execution.
inline constexpr std::int32_t kParamBlobReferenceSize =
    static_cast<std::int32_t>(4 + sizeof(const void*));
// Longest text that stays a string parameter; longer ones travel as blobs.
inline constexpr std::size_t kMaxStringParamLength = 250;

// Owns the texts that blob references point to.  Must outlive the
// execution that reads the value buffer; texts never move once added.
class TParamTextKeeper {
 public:
  const std::string& Keep(std::string text) { return texts_.emplace_back(std::move(text)); }
  void Clear() { texts_.clear(); }

 private:
  std::deque<std::string> texts_;
};

// The engine field type of a parameter: 3 (blob) for long texts and every
// blob-like type (ftBlob to ftTypedBinary, ftOraBlob, ftOraClob); otherwise
// the mapped type; 0 means no usable value ("No value for parameter").
std::uint8_t GetParamFieldType(const classlib::TParam& param);
// Bytes of the value area: kParamBlobReferenceSize for blobs, the
// parameter's own data size otherwise.
std::int32_t GetParamDataSize(const classlib::TParam& param);
// Writes the value area (GetParamDataSize bytes) into buffer.  A blob's
// text is copied into keeper and the reference points into that copy.
void GetParamData(const classlib::TParam& param, std::uint8_t* buffer, TParamTextKeeper& keeper);

}  // namespace korvax::components
