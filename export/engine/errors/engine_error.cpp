// The process-wide last engine error, RaiseEngineError, and the message and
// name tables of the engine error codes.
#include "engine/errors/engine_error.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/errors/korvax_engine_error.h"
#include "platform/last_error.h"
#include "platform/socket.h"

namespace korvax {
namespace {

// Context item numbers used by the placeholder lists below.
enum ContextItem : std::uint8_t {
  // These values double as positions in LastEngineError::context, as the order of the input array
  // in SetLastErrorContext and as item numbers 0 to 6 of GetLastErrorContextItem. Renumbering one
  // without the others would put, say, a table name where a message expects a field name.
  kServer = 0,
  kUser = 1,
  kDatabase = 2,
  kTable = 3,
  kField = 4,
  kIndex = 5,
  kExtra = 6,
};

// One engine code: its symbolic name, its English text (null for the two
// codes without a text of their own) and the context items that fill the
// text's "%s" placeholders, left to right.
struct EngineErrorEntry {
  // Codes must rise strictly from row to row, so a new row goes in at its numeric place; the
  // static_assert below stops the build otherwise.
  EngineErrorCode code;
  // GetEngineErrorName returns this for any listed code, including the two whose text is null, so
  // a row needs a name even when it has no text.
  const char* name;
  const char* text;
  // Has to equal the number of "%s" markers in text. A marker beyond the count is replaced by
  // nothing, and an item beyond the last marker is not used. The compile-time check covers the
  // order of the codes, not this count, so it is kept right by hand.
  std::uint8_t placeholderCount;
  // Unused slots are zero, which is also the value of kServer, so placeholderCount alone tells
  // which slots count. Three is the capacity; a text with four markers needs a larger array.
  std::uint8_t placeholders[3];
};

// Sorted by code (looked up by binary search).
constexpr EngineErrorEntry kEngineErrors[] = {
    {0, "KORVAX_NONE",
     nullptr,
     0, {}},
    {8705, "KORVAX_BOF",
     "Beginning of table '%s' unexpectedly encountered",
     1, {kTable}},
    {8706, "KORVAX_EOF",
     "End of table '%s' unexpectedly encountered",
     1, {kTable}},
    {8708, "KORVAX_KEYORRECDELETED",
     "Record has been changed or deleted by another user, session, or table cursor in the table '%s'",
     1, {kTable}},
    {8709, "KORVAX_NOCURRREC",
     "No current record in the table '%s'",
     1, {kTable}},
    {8710, "KORVAX_RECNOTFOUND",
     "Record not found in the table '%s'",
     1, {kTable}},
    {8711, "KORVAX_ENDOFBLOB",
     "End of blob data in the table '%s' reached prematurely",
     1, {kTable}},
    {8961, "KORVAX_HEADERCORRUPT",
     "Header information corrupt in the table '%s'",
     1, {kTable}},
    {8962, "KORVAX_FILECORRUPT",
     "Data record buffers corrupt in the table '%s'",
     1, {kTable}},
    {8963, "KORVAX_MEMOCORRUPT",
     "BLOB block buffers corrupt in the table '%s'",
     1, {kTable}},
    {8965, "KORVAX_INDEXCORRUPT",
     "Index page buffers corrupt in the table '%s'",
     1, {kTable}},
    {9217, "KORVAX_READERR",
     "Error reading from the table '%s'",
     1, {kTable}},
    {9218, "KORVAX_WRITEERR",
     "Error writing to the table '%s'",
     1, {kTable}},
    {9220, "KORVAX_FILEDELETEFAIL",
     "Cannot delete the table '%s'",
     1, {kTable}},
    {9221, "KORVAX_FILENOACCESS",
     "Error accessing header information for the table '%s'",
     1, {kTable}},
    {9477, "KORVAX_RECTOOBIG",
     "Maximum record size exceeded in the table '%s'",
     1, {kTable}},
    {9479, "KORVAX_TABLEFULL",
     "The table '%s' is full and cannot contain any more data",
     1, {kTable}},
    {9482, "KORVAX_INTERNALLIMIT",
     "Too many filters defined for the table '%s'",
     1, {kTable}},
    {9487, "KORVAX_INDEXLIMIT",
     "Maximum or minimum limits on number of indexes or fields in an index exceeded in the table '%s'",
     1, {kTable}},
    {9492, "KORVAX_FLDLIMIT",
     "Maximum or minimum limits on number of fields, auto-increment field value, or field size exceeded in the table '%s'",
     1, {kTable}},
    {9494, "KORVAX_OPENBLOBLIMIT",
     "Too many blobs opened in the table '%s'",
     1, {kTable}},
    {9498, "KORVAX_BLOBLIMIT",
     "Too many blob fields or invalid blob block size specified for the table '%s'",
     1, {kTable}},
    {9729, "KORVAX_KEYVIOL",
     "Duplicate key found in the index '%s' of the table '%s'",
     2, {kIndex, kTable}},
    {9730, "KORVAX_MINVALERR",
     "The value for the field '%s' in the table '%s' is below the minimum allowable value",
     2, {kField, kTable}},
    {9731, "KORVAX_MAXVALERR",
     "The value for the field '%s' in the table '%s' is above the maximum allowable value",
     2, {kField, kTable}},
    {9732, "KORVAX_REQDERR",
     "A value must be provided for the field '%s' in the table '%s'",
     2, {kField, kTable}},
    {9985, "KORVAX_OUTOFRANGE",
     "Invalid field number or name '%s' specified for the table '%s'",
     2, {kField, kTable}},
    {9993, "KORVAX_PRIMARYKEYREDEFINE",
     "A primary index is already defined for the table '%s' and cannot be added again",
     1, {kTable}},
    {9998, "KORVAX_INVALIDBLOBOFFSET",
     "Invalid blob offset into the table '%s' specified",
     1, {kTable}},
    {10000, "KORVAX_INVALIDFLDTYPE",
     "Invalid field definition specified for the field '%s' in the table '%s'",
     2, {kField, kTable}},
    {10006, "KORVAX_INVALIDVCHKSTRUCT",
     "Invalid default, min or max validity check, or expression specified for the field '%s' in the table '%s'",
     2, {kField, kTable}},
    {10010, "KORVAX_INDEXNAMEREQUIRED",
     "The secondary index name is missing or not specified for the table '%s'",
     1, {kTable}},
    {10015, "KORVAX_INVALIDPASSWORD",
     "Password provided for the table '%s' is invalid",
     1, {kTable}},
    {10022, "KORVAX_INVALIDINDEXNAME",
     "Invalid secondary index name '%s' specified for the table '%s'",
     2, {kIndex, kTable}},
    {10023, "KORVAX_INVALIDIDXDESC",
     "Invalid field number '%s' specified in the index '%s' for the table '%s'",
     3, {kField, kIndex, kTable}},
    {10026, "KORVAX_INVALIDKEY",
     "Invalid key size specified in the index '%s' for the table '%s'",
     2, {kIndex, kTable}},
    {10027, "KORVAX_INDEXEXISTS",
     "The secondary index '%s' already exists for the table '%s'",
     2, {kIndex, kTable}},
    {10029, "KORVAX_INVALIDBLOBLEN",
     "Invalid blob length in the table '%s'",
     1, {kTable}},
    {10030, "KORVAX_INVALIDBLOBHANDLE",
     "Invalid blob handle for the table '%s' specified",
     1, {kTable}},
    {10031, "KORVAX_TABLEOPEN",
     "The table '%s' is already in use",
     1, {kTable}},
    {10038, "KORVAX_INVALIDFIELDNAME",
     "Invalid or duplicate field name '%s' specified for the table '%s'",
     2, {kField, kTable}},
    {10050, "KORVAX_NOSUCHFILTER",
     "Invalid filter handle specified for the table '%s'",
     1, {kTable}},
    {10051, "KORVAX_INVALIDFILTER",
     "Filter error for the table '%s' - %s",
     2, {kTable, kExtra}},
    {10055, "KORVAX_INVALIDINDEXDELETE",
     "The primary index cannot be removed from the table '%s'",
     1, {kTable}},
    {10241, "KORVAX_LOCKED",
     "The table '%s' is already locked by another user",
     1, {kTable}},
    {10242, "KORVAX_UNLOCKFAILED",
     "Cannot unlock table or record in the table '%s'",
     1, {kTable}},
    {10249, "KORVAX_LOCKTIMEOUT",
     "General lock failure with the table '%s'",
     1, {kTable}},
    {10253, "KORVAX_NEEDEXCLACCESS",
     "The table '%s' must be opened exclusively",
     1, {kTable}},
    {10258, "KORVAX_RECLOCKFAILED",
     "Record in the table '%s' is in use by another user",
     1, {kTable}},
    {10498, "KORVAX_NOTSUFFTABLERIGHTS",
     "Insufficient rights to the table '%s', a password is required",
     1, {kTable}},
    {10753, "KORVAX_NOTABLOB",
     "Invalid blob field '%s' specified for the table '%s'",
     2, {kField, kTable}},
    {10758, "KORVAX_NOTINITIALIZED",
     "The database engine is not initialized",
     0, {}},
    {11010, "KORVAX_OSENOENT",
     "Table '%s' does not exist",
     1, {kTable}},
    {11012, "KORVAX_OSEMFILE",
     "Too many operating system files open while attempting to open the table '%s'",
     1, {kTable}},
    {11013, "KORVAX_OSEACCES",
     "Access denied to table '%s'",
     1, {kTable}},
    {11014, "KORVAX_OSEBADF",
     "Invalid operating system file handle for the table '%s'",
     1, {kTable}},
    {11016, "KORVAX_OSENOMEM",
     "There is insufficient operating system memory available for the current operation",
     0, {}},
    {11017, "KORVAX_OSEINVMEM",
     "Invalid length for the in-memory table '%s'",
     1, {kTable}},
    {11023, "KORVAX_OSENODEV",
     "Access denied to logical operating system device for the table '%s'",
     1, {kTable}},
    {11025, "KORVAX_OSENOTSAM",
     "The table '%s' has been moved",
     1, {kTable}},
    {11047, "KORVAX_OSUNKNOWN",
     "An unknown operating system error occurred with the table '%s'",
     1, {kTable}},
    {11276, "KORVAX_REMOTECOMMLOST",
     "The connection to the database server at '%s' has been lost",
     1, {kServer}},
    {11279, "KORVAX_REMOTEUNKNOWN",
     "An unknown error ('%s') occurred with the connection to the database server at '%s', please check the server log",
     2, {kExtra, kServer}},
    {11280, "KORVAX_REMOTECONNECT",
     "A connection to the database server at '%s' cannot be established",
     1, {kServer}},
    {11281, "KORVAX_REMOTENOLOGIN",
     "A connection to the database server at '%s' cannot be established, the server is not accepting new logins",
     1, {kServer}},
    {11282, "KORVAX_REMOTEMAXCONNECT",
     "A connection to the database server at '%s' cannot be established, the maximum number of connections has been reached",
     1, {kServer}},
    {11283, "KORVAX_REMOTEADDRESSBLOCK",
     "A connection to the database server at '%s' cannot be established, the client address is blocked",
     1, {kServer}},
    {11284, "KORVAX_REMOTECALLBACK",
     nullptr,
     0, {}},
    {11285, "KORVAX_REMOTECALLBACKERR",
     "A server callback error occurred for the database server at '%s'",
     1, {kServer}},
    {11286, "KORVAX_REMOTEVERSION",
     "A call to the database server at '%s' failed, the client engine version does not match the server",
     1, {kServer}},
    {11287, "KORVAX_REMOTEINVLOGIN",
     "A connection to the database server at '%s' cannot be established, the login information provided is invalid",
     1, {kServer}},
    {11288, "KORVAX_REMOTENOTAUTH",
     "The user '%s' is not authorized to perform this operation with the database '%s' on the database server at '%s'",
     3, {kUser, kDatabase, kServer}},
    {11289, "KORVAX_REMOTENOTADMIN",
     "The user '%s' is not authorized to perform administration functions on the database server at '%s'",
     2, {kUser, kServer}},
    {11290, "KORVAX_REMOTEINVUSER",
     "The user name is either invalid or blank",
     0, {}},
    {11291, "KORVAX_REMOTENOUSER",
     "The user '%s' does not exist on the database server at '%s'",
     2, {kUser, kServer}},
    {11292, "KORVAX_REMOTEDUPUSER",
     "The user '%s' already exists on the database server at '%s'",
     2, {kUser, kServer}},
    {11293, "KORVAX_REMOTEINVDB",
     "The database name or directory is either invalid or blank",
     0, {}},
    {11294, "KORVAX_REMOTENODB",
     "The database '%s' does not exist on the database server at '%s'",
     2, {kDatabase, kServer}},
    {11295, "KORVAX_REMOTEDUPDB",
     "The database '%s' already exists on the database server at '%s'",
     2, {kDatabase, kServer}},
    {11296, "KORVAX_REMOTEINVDBUSER",
     "The database user name is either invalid or blank",
     0, {}},
    {11297, "KORVAX_REMOTENODBUSER",
     "The database user '%s' does not exist for the database '%s' on the database server at '%s'",
     3, {kUser, kDatabase, kServer}},
    {11298, "KORVAX_REMOTEDUPDBUSER",
     "The database user '%s' already exists for the database '%s' on the database server at '%s'",
     3, {kUser, kDatabase, kServer}},
    {11299, "KORVAX_REMOTEINVREQUEST",
     "An invalid or unknown request was made to the database server at '%s'",
     1, {kServer}},
    {11300, "KORVAX_IMPORTERROR",
     "An error occurred during the import into the table '%s' - %s",
     2, {kTable, kExtra}},
    {11301, "KORVAX_EXPORTERROR",
     "An error occurred during the export from the table '%s' - %s",
     2, {kTable, kExtra}},
    {11949, "KORVAX_SQLPARSE",
     "SQL error - %s",
     1, {kExtra}},
    {12035, "KORVAX_OLDVERSION",
     "The table '%s' is not the correct version",
     1, {kTable}},
    {12292, "KORVAX_SEARCHCOLREQD",
     "Invalid field '%s' specified for the index '%s' in the table '%s'",
     3, {kField, kIndex, kTable}},
    {13060, "KORVAX_TABLEEXISTS",
     "The table '%s' already exists",
     1, {kTable}},
    {15001, "KORVAX_COMPRESS",
     "Error compressing data",
     0, {}},
    {15002, "KORVAX_UNCOMPRESS",
     "Error uncompressing data",
     0, {}},
    {15878, "KORVAX_CANNOTLOADLDDRV",
     "The language driver for the table '%s' is not available or installed",
     1, {kTable}},
};

// Runs at compile time. The comparison uses >=, so a code listed twice fails just like one out of
// order, and a lookup can match at most one row.
constexpr bool TableIsSorted() {
  for (std::size_t i = 1; i < std::size(kEngineErrors); ++i)
    if (kEngineErrors[i - 1].code >= kEngineErrors[i].code) return false;
  return true;
}
static_assert(TableIsSorted(), "engine error table must be sorted by code");

// Returned both for a code that has no row and for a row whose text is null, such as 0 or 11284.
constexpr char kUnknownErrorText[] = "An unknown error occurred";

// Gives a pointer into the constant table, which stays valid for the whole run and must not be
// freed, or null for a code without a row. Needs no lock, since the table never changes.
const EngineErrorEntry* FindEntry(EngineErrorCode code) {
  auto it = std::lower_bound(std::begin(kEngineErrors), std::end(kEngineErrors), code,
                             [](const EngineErrorEntry& e, EngineErrorCode c) { return e.code < c; });
  // lower_bound stops at the first row whose code is not below the one sought, so the row found
  // may be a different one: 8707 lands on 8708 and gives null. A code above the last row, such as
  // 20000, lands on the end, which must be tested before the row is read.
  if (it == std::end(kEngineErrors) || it->code != code) return nullptr;
  return it;
}

// Must stay in step with ContextItem. GetLastErrorContextItem gives the numbers 7 and 8 to the two
// system errors, so an eighth string here would take over number 7 and hide the OS error.
constexpr int kContextStrings = 7;

// Shared by all threads, unlike the per-thread system errors that are copied into it. The defaults
// describe "no error", the same state ClearLastErrorContext restores.
struct LastEngineError {
  EngineErrorCode errorCode = 0;
  std::int32_t osErrorCode = 0;
  std::int32_t socketErrorCode = 0;
  std::string context[kContextStrings];
};

// Both live for the whole process and are never destroyed, so a raise from a
// static destructor late in shutdown still finds them.
std::recursive_mutex& Lock() {
  // Has to be recursive: RaiseEngineError holds it while it calls ClearLastErrorContext,
  // SetLastErrorContext and the exception's constructor, which lock it again on the same thread.
  // The local static is created on first use, and C++ guarantees that happens once even when
  // several threads arrive together.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}
// Does no locking itself. A caller takes LastErrorLockGuard first and keeps it for as long as it
// uses the returned reference.
LastEngineError& Record() {
  static auto* record = new LastEngineError;
  return *record;
}

// The calling thread's last operating-system and socket errors, as the
// platform layer left them (Windows numbering).
std::int32_t ThreadLastOSError() { return platform::GetLastOSError(); }
std::int32_t ThreadLastSocketError() { return platform::GetLastSocketError(); }

// The result still points into the caller's characters, so it has to be copied before they go
// away. A shorter or empty string comes back whole.
std::string_view Cut(std::string_view s, std::size_t n) { return s.substr(0, std::min(s.size(), n)); }

}  // namespace

// Calls nest: a thread that enters twice has to leave twice before another thread can get in.
// Entering and leaving must happen on the same thread, which LastErrorLockGuard ensures by tying
// both to one scope.
void EnterLastErrorLock() { Lock().lock(); }
void LeaveLastErrorLock() { Lock().unlock(); }

// Works in two phases: first the strings are cut and copied with no effect on the record, then the
// whole record is replaced under the lock by steps that cannot fail.
void SetLastErrorContext(EngineErrorCode code, std::int32_t osError, std::int32_t socketError,
                         std::string_view server, std::string_view user,
                         std::string_view database, std::string_view table,
                         std::string_view field, std::string_view index, std::string_view extra) {
  // The order must follow ContextItem, because the position here becomes the position in the
  // record.
  const std::string_view in[kContextStrings] = {server, user, database, table, field, index, extra};
  // Build the strings before taking the lock so an allocation failure cannot
  // leave a half-written record.
  std::string copies[kContextStrings];
  // A string of 300 characters is kept as its first 255. If an allocation throws here, the
  // previous record is still untouched.
  for (int i = 0; i < kContextStrings; ++i) copies[i] = std::string(Cut(in[i], kMaxErrorContextLength));
  LastErrorLockGuard guard;
  LastEngineError& r = Record();
  r.errorCode = code;
  r.osErrorCode = osError;
  r.socketErrorCode = socketError;
  // Swapping allocates nothing, so it cannot fail halfway. The old strings end up in copies, which
  // was declared before the guard and is therefore destroyed after it, so they are freed once this
  // function's hold on the lock is released.
  for (int i = 0; i < kContextStrings; ++i) r.context[i].swap(copies[i]);
}

// Puts the record back to code 0, zero system errors and empty strings. RaiseEngineError calls it
// while already holding the lock, so the guard here then merely nests.
void ClearLastErrorContext() {
  LastErrorLockGuard guard;
  LastEngineError& r = Record();
  r.errorCode = 0;
  r.osErrorCode = 0;
  r.socketErrorCode = 0;
  for (auto& s : r.context) s.clear();
}

// The value may be out of date as soon as it is returned, since another thread can raise in
// between. To combine it with context items, hold a LastErrorLockGuard around all the calls.
EngineErrorCode GetLastErrorCode() {
  LastErrorLockGuard guard;
  return Record().errorCode;
}

// Returns a copy, made before the guard is released, so the caller can keep it after the record
// changes.
std::string GetLastErrorContextItem(int index) {
  LastErrorLockGuard guard;
  const LastEngineError& r = Record();
  if (index >= 0 && index < kContextStrings) return r.context[index];
  // The system errors share this text interface with the strings, so an OS error of 5 comes back
  // as "5"; EKORVAXEngineError parses it back into a number.
  if (index == 7) return std::to_string(r.osErrorCode);
  if (index == 8) return std::to_string(r.socketErrorCode);
  return {};
}

// The code picks the text, but the names come from whatever the record holds now. Asking for 9729
// after a raise of 8710 on table "orders" gives the duplicate-key text with "orders" as the table
// and an empty index name. For a matching pair, call it under the same hold of the lock that
// stored the record.
std::string GetEngineErrorMessage(EngineErrorCode code) {
  const EngineErrorEntry* entry = FindEntry(code);
  // Leaves before locking, as this answer does not depend on the record.
  if (!entry || !entry->text) return kUnknownErrorText;
  LastErrorLockGuard guard;
  const LastEngineError& r = Record();
  std::string text;
  std::string_view pattern = entry->text;
  int filled = 0;
  for (;;) {
    // Each pass copies the literal part up to the next marker, adds one context item and drops
    // both from the pattern. For 9729 with index "ByName" and table "orders": "Duplicate key found
    // in the index '", "ByName", "' of the table '", "orders", then the closing quote once no
    // marker is left. Inserted names are not searched, so a "%s" inside a table name stays as it
    // is.
    std::size_t at = pattern.find("%s");
    if (at == std::string_view::npos) {
      text.append(pattern);
      break;
    }
    text.append(pattern.substr(0, at));
    // The test keeps the read inside the filled part of placeholders; a surplus marker simply
    // vanishes from the text.
    if (filled < entry->placeholderCount) text.append(r.context[entry->placeholders[filled]]);
    ++filled;
    // Skips the two characters of "%s" as well; otherwise the next search would find the same
    // marker again and the loop would not end.
    pattern.remove_prefix(at + 2);
  }
  if (text.size() > kMaxErrorContextLength) text.resize(kMaxErrorContextLength);
  // The smaller limit decides: a text of 300 characters goes to 255 and then 254. The size tests
  // matter because resize would pad a shorter text with zero characters.
  if (text.size() > kMaxEngineErrorMessageLength) text.resize(kMaxEngineErrorMessageLength);
  return text;
}

// Reads just the constant table, so it takes no lock and does not depend on the last error. Code 0
// gives "KORVAX_NONE", while an unlisted code gives an empty string.
std::string GetEngineErrorName(EngineErrorCode code) {
  const EngineErrorEntry* entry = FindEntry(code);
  return entry ? entry->name : "";
}

void RaiseEngineError(EngineErrorCode code, std::string_view server, std::string_view user,
                      std::string_view database, std::string_view table, std::string_view field,
                      std::string_view index, std::string_view extra) {
  // Taken first: the lock and the string copies below may themselves touch
  // the thread's error state.
  const std::int32_t socketError = ThreadLastSocketError();
  const std::int32_t osError = ThreadLastOSError();
  // Optional so that the exception can be built inside the locked block below, yet still exist
  // after that block has ended.
  std::optional<EKORVAXEngineError> error;
  {
    // Held across all three steps; the functions called lock again on their own, which the
    // recursive mutex allows.
    LastErrorLockGuard guard;
    // Not redundant with the store that follows: if copying the strings there runs out of memory,
    // the record is left empty instead of still describing an earlier failure.
    ClearLastErrorContext();
    SetLastErrorContext(code, osError, socketError, server, user, database, table, field, index,
                        extra);
    // Must come after the record is stored, because the constructor takes its message, context and
    // system errors from there. From then on the exception has its own copies.
    error.emplace(code);
  }
  // Thrown after the block has released its hold, so handlers do not run with the lock taken here.
  throw std::move(*error);
}

}  // namespace korvax
