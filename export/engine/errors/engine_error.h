// Engine errors: the process-wide last-error record, RaiseEngineError and the
// message and name tables of the engine error codes.
//
// Every engine failure (engine library, table engine, SQL engine) is raised
// through RaiseEngineError with a positive code and seven context strings in
// the fixed order server, user, database, table, field, index, extra.  Probing
// routines return the negated code and leave the raise to their caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvax {

using EngineErrorCode = std::uint16_t;

// Symbolic codes of the engine (the vocabulary of GetEngineErrorName).
enum : EngineErrorCode {
  KORVAX_NONE = 0,
  KORVAX_BOF = 8705,
  KORVAX_EOF = 8706,
  KORVAX_KEYORRECDELETED = 8708,
  KORVAX_NOCURRREC = 8709,
  KORVAX_RECNOTFOUND = 8710,
  KORVAX_ENDOFBLOB = 8711,
  KORVAX_HEADERCORRUPT = 8961,
  KORVAX_FILECORRUPT = 8962,
  KORVAX_MEMOCORRUPT = 8963,
  KORVAX_INDEXCORRUPT = 8965,
  KORVAX_READERR = 9217,
  KORVAX_WRITEERR = 9218,
  KORVAX_FILEDELETEFAIL = 9220,
  KORVAX_FILENOACCESS = 9221,
  KORVAX_RECTOOBIG = 9477,
  KORVAX_TABLEFULL = 9479,
  KORVAX_INTERNALLIMIT = 9482,
  KORVAX_INDEXLIMIT = 9487,
  KORVAX_FLDLIMIT = 9492,
  KORVAX_OPENBLOBLIMIT = 9494,
  KORVAX_BLOBLIMIT = 9498,
  KORVAX_KEYVIOL = 9729,
  KORVAX_MINVALERR = 9730,
  KORVAX_MAXVALERR = 9731,
  KORVAX_REQDERR = 9732,
  KORVAX_OUTOFRANGE = 9985,
  KORVAX_PRIMARYKEYREDEFINE = 9993,
  KORVAX_INVALIDBLOBOFFSET = 9998,
  KORVAX_INVALIDFLDTYPE = 10000,
  KORVAX_INVALIDVCHKSTRUCT = 10006,
  KORVAX_INDEXNAMEREQUIRED = 10010,
  KORVAX_INVALIDPASSWORD = 10015,
  KORVAX_INVALIDINDEXNAME = 10022,
  KORVAX_INVALIDIDXDESC = 10023,
  KORVAX_INVALIDKEY = 10026,
  KORVAX_INDEXEXISTS = 10027,
  KORVAX_INVALIDBLOBLEN = 10029,
  KORVAX_INVALIDBLOBHANDLE = 10030,
  KORVAX_TABLEOPEN = 10031,
  KORVAX_INVALIDFIELDNAME = 10038,
  KORVAX_NOSUCHFILTER = 10050,
  KORVAX_INVALIDFILTER = 10051,
  KORVAX_INVALIDINDEXDELETE = 10055,
  KORVAX_LOCKED = 10241,
  KORVAX_UNLOCKFAILED = 10242,
  KORVAX_LOCKTIMEOUT = 10249,
  KORVAX_NEEDEXCLACCESS = 10253,
  KORVAX_RECLOCKFAILED = 10258,
  KORVAX_NOTSUFFTABLERIGHTS = 10498,
  KORVAX_NOTABLOB = 10753,
  KORVAX_NOTINITIALIZED = 10758,
  KORVAX_OSENOENT = 11010,
  KORVAX_OSEMFILE = 11012,
  KORVAX_OSEACCES = 11013,
  KORVAX_OSEBADF = 11014,
  KORVAX_OSENOMEM = 11016,
  KORVAX_OSEINVMEM = 11017,
  KORVAX_OSENODEV = 11023,
  KORVAX_OSENOTSAM = 11025,
  KORVAX_OSUNKNOWN = 11047,
  KORVAX_REMOTECOMMLOST = 11276,
  KORVAX_REMOTEUNKNOWN = 11279,
  KORVAX_REMOTECONNECT = 11280,
  KORVAX_REMOTENOLOGIN = 11281,
  KORVAX_REMOTEMAXCONNECT = 11282,
  KORVAX_REMOTEADDRESSBLOCK = 11283,
  KORVAX_REMOTECALLBACK = 11284,
  KORVAX_REMOTECALLBACKERR = 11285,
  KORVAX_REMOTEVERSION = 11286,
  KORVAX_REMOTEINVLOGIN = 11287,
  KORVAX_REMOTENOTAUTH = 11288,
  KORVAX_REMOTENOTADMIN = 11289,
  KORVAX_REMOTEINVUSER = 11290,
  KORVAX_REMOTENOUSER = 11291,
  KORVAX_REMOTEDUPUSER = 11292,
  KORVAX_REMOTEINVDB = 11293,
  KORVAX_REMOTENODB = 11294,
  KORVAX_REMOTEDUPDB = 11295,
  KORVAX_REMOTEINVDBUSER = 11296,
  KORVAX_REMOTENODBUSER = 11297,
  KORVAX_REMOTEDUPDBUSER = 11298,
  KORVAX_REMOTEINVREQUEST = 11299,
  KORVAX_IMPORTERROR = 11300,
  KORVAX_EXPORTERROR = 11301,
  KORVAX_SQLPARSE = 11949,
  KORVAX_OLDVERSION = 12035,
  KORVAX_SEARCHCOLREQD = 12292,
  KORVAX_TABLEEXISTS = 13060,
  KORVAX_COMPRESS = 15001,
  KORVAX_UNCOMPRESS = 15002,
  KORVAX_CANNOTLOADLDDRV = 15878,
};

// Records the error as the last engine error and throws EKORVAXEngineError
// (engine/errors/korvax_engine_error.h).  Never returns.  The calling thread's
// last OS error and socket error are taken on entry, before anything else can
// change them.  Clearing and storing the record and the exception's copy of it
// happen under one hold of the lock, so a raise on another thread cannot mix
// its context into this one.  Context strings longer than 255 are cut.
[[noreturn]] void RaiseEngineError(EngineErrorCode code, std::string_view server = {},
                                   std::string_view user = {}, std::string_view database = {},
                                   std::string_view table = {}, std::string_view field = {},
                                   std::string_view index = {}, std::string_view extra = {});

// Stores all ten items of the last-error record under its lock; strings are
// kept up to 255 characters.
void SetLastErrorContext(EngineErrorCode code, std::int32_t osError, std::int32_t socketError,
                         std::string_view server, std::string_view user,
                         std::string_view database, std::string_view table,
                         std::string_view field, std::string_view index, std::string_view extra);
void ClearLastErrorContext();
EngineErrorCode GetLastErrorCode();
// 0..6 the context strings, 7 the OS error, 8 the socket error (decimal text);
// any other index gives "".
std::string GetLastErrorContextItem(int index);
// The code's message filled from the current last-error record, at most 254
// characters; "An unknown error occurred" for a code without a text.
std::string GetEngineErrorMessage(EngineErrorCode code);
// KORVAX_... name of the code, "" for a code not in the table.
std::string GetEngineErrorName(EngineErrorCode code);
// The re-entrant lock that guards the last-error record.  Hold it (directly or
// through LastErrorLockGuard) to read several items as one consistent copy.
void EnterLastErrorLock();
void LeaveLastErrorLock();

class LastErrorLockGuard {
 public:
  LastErrorLockGuard() { EnterLastErrorLock(); }
  ~LastErrorLockGuard() { LeaveLastErrorLock(); }
  LastErrorLockGuard(const LastErrorLockGuard&) = delete;
  LastErrorLockGuard& operator=(const LastErrorLockGuard&) = delete;
};

// Longest context string the record keeps, and longest message text
// GetEngineErrorMessage returns.
inline constexpr std::size_t kMaxErrorContextLength = 255;
inline constexpr std::size_t kMaxEngineErrorMessageLength = 254;

}  // namespace korvax
