/*
 * Checks the engine's error reporting: the wording and name of the listed codes, the exception
 * that a raise throws, and the last-error record that the raise leaves behind. Tests usually go
 * through RaiseAndCatch, so one call yields both an exception to inspect and a freshly filled
 * record. GetEngineErrorMessage and GetLastErrorContextItem read that record and not the
 * exception, so the raise or SetLastErrorContext has to come before them. The last test raises on
 * two threads at once to show that the shared path keeps their contexts apart.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "engine/errors/korvax_engine_error.h"
#include "engine/errors/engine_error.h"
#include "platform/last_error.h"
#include "platform/socket.h"

namespace korvax {
namespace {

// One expected result: a code, its symbolic name, and the finished text once every placeholder has
// been filled with the fixed short words that the table test passes in.
struct MessageCase {
  EngineErrorCode code;
  const char* name;
  const char* text;  // with server Srv, user Usr, database Db, table Tbl,
                     // field Fld, index Idx, extra Ext filled in
};

// The expected wording, one row per code. The rows are in ascending order for the reader only,
// since the test walks them all and looks nothing up. Some texts use no context at all (10758,
// 11016), and 0 and 11284 share the general text, so for those rows the words passed in must leave
// no trace.
const MessageCase kMessageCases[] = {
    {0, "KORVAX_NONE",
     "An unknown error occurred"},
    {8705, "KORVAX_BOF",
     "Beginning of table 'Tbl' unexpectedly encountered"},
    {8706, "KORVAX_EOF",
     "End of table 'Tbl' unexpectedly encountered"},
    {8708, "KORVAX_KEYORRECDELETED",
     "Record has been changed or deleted by another user, session, or table cursor in the table 'Tbl'"},
    {8709, "KORVAX_NOCURRREC",
     "No current record in the table 'Tbl'"},
    {8710, "KORVAX_RECNOTFOUND",
     "Record not found in the table 'Tbl'"},
    {8711, "KORVAX_ENDOFBLOB",
     "End of blob data in the table 'Tbl' reached prematurely"},
    {8961, "KORVAX_HEADERCORRUPT",
     "Header information corrupt in the table 'Tbl'"},
    {8962, "KORVAX_FILECORRUPT",
     "Data record buffers corrupt in the table 'Tbl'"},
    {8963, "KORVAX_MEMOCORRUPT",
     "BLOB block buffers corrupt in the table 'Tbl'"},
    {8965, "KORVAX_INDEXCORRUPT",
     "Index page buffers corrupt in the table 'Tbl'"},
    {9217, "KORVAX_READERR",
     "Error reading from the table 'Tbl'"},
    {9218, "KORVAX_WRITEERR",
     "Error writing to the table 'Tbl'"},
    {9220, "KORVAX_FILEDELETEFAIL",
     "Cannot delete the table 'Tbl'"},
    {9221, "KORVAX_FILENOACCESS",
     "Error accessing header information for the table 'Tbl'"},
    {9477, "KORVAX_RECTOOBIG",
     "Maximum record size exceeded in the table 'Tbl'"},
    {9479, "KORVAX_TABLEFULL",
     "The table 'Tbl' is full and cannot contain any more data"},
    {9482, "KORVAX_INTERNALLIMIT",
     "Too many filters defined for the table 'Tbl'"},
    {9487, "KORVAX_INDEXLIMIT",
     "Maximum or minimum limits on number of indexes or fields in an index exceeded in the table 'Tbl'"},
    {9492, "KORVAX_FLDLIMIT",
     "Maximum or minimum limits on number of fields, auto-increment field value, or field size exceeded in the table 'Tbl'"},
    {9494, "KORVAX_OPENBLOBLIMIT",
     "Too many blobs opened in the table 'Tbl'"},
    {9498, "KORVAX_BLOBLIMIT",
     "Too many blob fields or invalid blob block size specified for the table 'Tbl'"},
    {9729, "KORVAX_KEYVIOL",
     "Duplicate key found in the index 'Idx' of the table 'Tbl'"},
    {9730, "KORVAX_MINVALERR",
     "The value for the field 'Fld' in the table 'Tbl' is below the minimum allowable value"},
    {9731, "KORVAX_MAXVALERR",
     "The value for the field 'Fld' in the table 'Tbl' is above the maximum allowable value"},
    {9732, "KORVAX_REQDERR",
     "A value must be provided for the field 'Fld' in the table 'Tbl'"},
    {9985, "KORVAX_OUTOFRANGE",
     "Invalid field number or name 'Fld' specified for the table 'Tbl'"},
    {9993, "KORVAX_PRIMARYKEYREDEFINE",
     "A primary index is already defined for the table 'Tbl' and cannot be added again"},
    {9998, "KORVAX_INVALIDBLOBOFFSET",
     "Invalid blob offset into the table 'Tbl' specified"},
    {10000, "KORVAX_INVALIDFLDTYPE",
     "Invalid field definition specified for the field 'Fld' in the table 'Tbl'"},
    {10006, "KORVAX_INVALIDVCHKSTRUCT",
     "Invalid default, min or max validity check, or expression specified for the field 'Fld' in the table 'Tbl'"},
    {10010, "KORVAX_INDEXNAMEREQUIRED",
     "The secondary index name is missing or not specified for the table 'Tbl'"},
    {10015, "KORVAX_INVALIDPASSWORD",
     "Password provided for the table 'Tbl' is invalid"},
    {10022, "KORVAX_INVALIDINDEXNAME",
     "Invalid secondary index name 'Idx' specified for the table 'Tbl'"},
    {10023, "KORVAX_INVALIDIDXDESC",
     "Invalid field number 'Fld' specified in the index 'Idx' for the table 'Tbl'"},
    {10026, "KORVAX_INVALIDKEY",
     "Invalid key size specified in the index 'Idx' for the table 'Tbl'"},
    {10027, "KORVAX_INDEXEXISTS",
     "The secondary index 'Idx' already exists for the table 'Tbl'"},
    {10029, "KORVAX_INVALIDBLOBLEN",
     "Invalid blob length in the table 'Tbl'"},
    {10030, "KORVAX_INVALIDBLOBHANDLE",
     "Invalid blob handle for the table 'Tbl' specified"},
    {10031, "KORVAX_TABLEOPEN",
     "The table 'Tbl' is already in use"},
    {10038, "KORVAX_INVALIDFIELDNAME",
     "Invalid or duplicate field name 'Fld' specified for the table 'Tbl'"},
    {10050, "KORVAX_NOSUCHFILTER",
     "Invalid filter handle specified for the table 'Tbl'"},
    {10051, "KORVAX_INVALIDFILTER",
     "Filter error for the table 'Tbl' - Ext"},
    {10055, "KORVAX_INVALIDINDEXDELETE",
     "The primary index cannot be removed from the table 'Tbl'"},
    {10241, "KORVAX_LOCKED",
     "The table 'Tbl' is already locked by another user"},
    {10242, "KORVAX_UNLOCKFAILED",
     "Cannot unlock table or record in the table 'Tbl'"},
    {10249, "KORVAX_LOCKTIMEOUT",
     "General lock failure with the table 'Tbl'"},
    {10253, "KORVAX_NEEDEXCLACCESS",
     "The table 'Tbl' must be opened exclusively"},
    {10258, "KORVAX_RECLOCKFAILED",
     "Record in the table 'Tbl' is in use by another user"},
    {10498, "KORVAX_NOTSUFFTABLERIGHTS",
     "Insufficient rights to the table 'Tbl', a password is required"},
    {10753, "KORVAX_NOTABLOB",
     "Invalid blob field 'Fld' specified for the table 'Tbl'"},
    {10758, "KORVAX_NOTINITIALIZED",
     "The database engine is not initialized"},
    {11010, "KORVAX_OSENOENT",
     "Table 'Tbl' does not exist"},
    {11012, "KORVAX_OSEMFILE",
     "Too many operating system files open while attempting to open the table 'Tbl'"},
    {11013, "KORVAX_OSEACCES",
     "Access denied to table 'Tbl'"},
    {11014, "KORVAX_OSEBADF",
     "Invalid operating system file handle for the table 'Tbl'"},
    {11016, "KORVAX_OSENOMEM",
     "There is insufficient operating system memory available for the current operation"},
    {11017, "KORVAX_OSEINVMEM",
     "Invalid length for the in-memory table 'Tbl'"},
    {11023, "KORVAX_OSENODEV",
     "Access denied to logical operating system device for the table 'Tbl'"},
    {11025, "KORVAX_OSENOTSAM",
     "The table 'Tbl' has been moved"},
    {11047, "KORVAX_OSUNKNOWN",
     "An unknown operating system error occurred with the table 'Tbl'"},
    {11276, "KORVAX_REMOTECOMMLOST",
     "The connection to the database server at 'Srv' has been lost"},
    {11279, "KORVAX_REMOTEUNKNOWN",
     "An unknown error ('Ext') occurred with the connection to the database server at 'Srv', please check the server log"},
    {11280, "KORVAX_REMOTECONNECT",
     "A connection to the database server at 'Srv' cannot be established"},
    {11281, "KORVAX_REMOTENOLOGIN",
     "A connection to the database server at 'Srv' cannot be established, the server is not accepting new logins"},
    {11282, "KORVAX_REMOTEMAXCONNECT",
     "A connection to the database server at 'Srv' cannot be established, the maximum number of connections has been reached"},
    {11283, "KORVAX_REMOTEADDRESSBLOCK",
     "A connection to the database server at 'Srv' cannot be established, the client address is blocked"},
    {11284, "KORVAX_REMOTECALLBACK",
     "An unknown error occurred"},
    {11285, "KORVAX_REMOTECALLBACKERR",
     "A server callback error occurred for the database server at 'Srv'"},
    {11286, "KORVAX_REMOTEVERSION",
     "A call to the database server at 'Srv' failed, the client engine version does not match the server"},
    {11287, "KORVAX_REMOTEINVLOGIN",
     "A connection to the database server at 'Srv' cannot be established, the login information provided is invalid"},
    {11288, "KORVAX_REMOTENOTAUTH",
     "The user 'Usr' is not authorized to perform this operation with the database 'Db' on the database server at 'Srv'"},
    {11289, "KORVAX_REMOTENOTADMIN",
     "The user 'Usr' is not authorized to perform administration functions on the database server at 'Srv'"},
    {11290, "KORVAX_REMOTEINVUSER",
     "The user name is either invalid or blank"},
    {11291, "KORVAX_REMOTENOUSER",
     "The user 'Usr' does not exist on the database server at 'Srv'"},
    {11292, "KORVAX_REMOTEDUPUSER",
     "The user 'Usr' already exists on the database server at 'Srv'"},
    {11293, "KORVAX_REMOTEINVDB",
     "The database name or directory is either invalid or blank"},
    {11294, "KORVAX_REMOTENODB",
     "The database 'Db' does not exist on the database server at 'Srv'"},
    {11295, "KORVAX_REMOTEDUPDB",
     "The database 'Db' already exists on the database server at 'Srv'"},
    {11296, "KORVAX_REMOTEINVDBUSER",
     "The database user name is either invalid or blank"},
    {11297, "KORVAX_REMOTENODBUSER",
     "The database user 'Usr' does not exist for the database 'Db' on the database server at 'Srv'"},
    {11298, "KORVAX_REMOTEDUPDBUSER",
     "The database user 'Usr' already exists for the database 'Db' on the database server at 'Srv'"},
    {11299, "KORVAX_REMOTEINVREQUEST",
     "An invalid or unknown request was made to the database server at 'Srv'"},
    {11300, "KORVAX_IMPORTERROR",
     "An error occurred during the import into the table 'Tbl' - Ext"},
    {11301, "KORVAX_EXPORTERROR",
     "An error occurred during the export from the table 'Tbl' - Ext"},
    {11949, "KORVAX_SQLPARSE",
     "SQL error - Ext"},
    {12035, "KORVAX_OLDVERSION",
     "The table 'Tbl' is not the correct version"},
    {12292, "KORVAX_SEARCHCOLREQD",
     "Invalid field 'Fld' specified for the index 'Idx' in the table 'Tbl'"},
    {13060, "KORVAX_TABLEEXISTS",
     "The table 'Tbl' already exists"},
    {15001, "KORVAX_COMPRESS",
     "Error compressing data"},
    {15002, "KORVAX_UNCOMPRESS",
     "Error uncompressing data"},
    {15878, "KORVAX_CANNOTLOADLDDRV",
     "The language driver for the table 'Tbl' is not available or installed"},
};

// Raises code with the given context and returns a copy of the exception, which the caller can
// inspect after the handler has ended. Arguments left out are empty strings. The side effect
// matters as much as the result: the raise also fills the last-error record, which several tests
// read afterwards.
EKORVAXEngineError RaiseAndCatch(EngineErrorCode code, std::string_view server = {},
                                 std::string_view user = {}, std::string_view database = {},
                                 std::string_view table = {}, std::string_view field = {},
                                 std::string_view index = {}, std::string_view extra = {}) {
  // Only the engine's own exception type is caught here. Anything else passes through and fails
  // the calling test as an unexpected exception.
  try {
    RaiseEngineError(code, server, user, database, table, field, index, extra);
  } catch (const EKORVAXEngineError& e) {
    return e;
  }
  // Reached only if the raise comes back without throwing. The failure is recorded without ending
  // the test, so a value still has to be returned.
  ADD_FAILURE() << "RaiseEngineError returned";
  return EKORVAXEngineError(code);
}

// Each context word is different, so a text that takes, say, the field where the index belongs
// cannot match its row. For 9729 the result must be "Duplicate key found in the index 'Idx' of the
// table 'Tbl'".
TEST(EngineErrorMessages, EveryCodeFillsItsPlaceholdersInOrder) {
  // Pins the size of the table, so a row that is added or dropped must be matched by a change of
  // this number.
  EXPECT_EQ(std::size(kMessageCases), 92u);
  for (const MessageCase& c : kMessageCases) {
    // All rows share the same expectation lines; the trace adds the code to a failure so that the
    // row at fault can be found.
    SCOPED_TRACE(c.code);
    // Must come before the GetEngineErrorMessage check, which is given only the code and takes the
    // names from what this raise recorded.
    EKORVAXEngineError e = RaiseAndCatch(c.code, "Srv", "Usr", "Db", "Tbl", "Fld", "Idx", "Ext");
    EXPECT_EQ(GetEngineErrorMessage(c.code), c.text);
    // The exception's message is the record's text behind a fixed prefix and the decimal code, as
    // in "KORVAX Engine Error # 9220 Cannot delete the table 'Tbl'".
    EXPECT_EQ(e.Message(), "KORVAX Engine Error # " + std::to_string(c.code) + " " + c.text);
    EXPECT_STREQ(e.what(), e.Message().c_str());
    EXPECT_EQ(GetEngineErrorName(c.code), c.name);
    EXPECT_EQ(e.ErrorCode(), c.code);
  }
}

// Spells out whole messages for a few typical raises, with only the context that such a raise
// would have.
TEST(EngineErrorMessages, ExampleRaises) {
  // The text for 10249 names only the table, yet the database passed along must still be readable
  // from the exception.
  EKORVAXEngineError lock = RaiseAndCatch(KORVAX_LOCKTIMEOUT, {}, {}, "C:\\Data", "Orders");
  EXPECT_EQ(lock.Message(), "KORVAX Engine Error # 10249 General lock failure with the table 'Orders'");
  EXPECT_EQ(lock.DatabaseName(), "C:\\Data");
  EXPECT_EQ(lock.TableName(), "Orders");

  // The text names the index before the table, while the arguments give the table first.
  // Placeholders are therefore filled by kind and not by argument position.
  EXPECT_EQ(RaiseAndCatch(KORVAX_KEYVIOL, {}, {}, {}, "Orders", {}, "ByName").Message(),
            "KORVAX Engine Error # 9729 Duplicate key found in the index 'ByName' of the table "
            "'Orders'");
  // Three names in another order again: passed as server, user, database, but shown as user,
  // database, server.
  EXPECT_EQ(RaiseAndCatch(KORVAX_REMOTENOTAUTH, "host1", "ann", "sales").Message(),
            "KORVAX Engine Error # 11288 The user 'ann' is not authorized to perform this "
            "operation with the database 'sales' on the database server at 'host1'");

  // A probe's negated code is raised as its absolute value.
  const int probe = -11013;
  EXPECT_EQ(RaiseAndCatch(static_cast<EngineErrorCode>(-probe), {}, {}, {}, "Parts").Message(),
            "KORVAX Engine Error # 11013 Access denied to table 'Parts'");
  // Empty context leaves the quotes enclosing nothing.
  EXPECT_EQ(RaiseAndCatch(KORVAX_OSENOENT).Message(),
            "KORVAX Engine Error # 11010 Table '' does not exist");
}

// Covers two kinds of code that give the general text: listed ones whose own text it is (0 and
// 11284), and ones that are not in the table above (1, 12345, 65535). The context passed in must
// not show up in either.
TEST(EngineErrorMessages, CodesWithoutText) {
  for (EngineErrorCode code : {EngineErrorCode{0}, EngineErrorCode{11284}, EngineErrorCode{1},
                               EngineErrorCode{12345}, EngineErrorCode{65535}}) {
    SCOPED_TRACE(code);
    EKORVAXEngineError e = RaiseAndCatch(code, "s", "u", "d", "t");
    EXPECT_EQ(GetEngineErrorMessage(code), "An unknown error occurred");
    EXPECT_EQ(e.Message(), "KORVAX Engine Error # " + std::to_string(code) +
                               " An unknown error occurred");
  }
  // The name is what tells the two kinds apart: a listed code keeps its name even with the general
  // text, while an unlisted one gives an empty name.
  EXPECT_EQ(GetEngineErrorName(0), "KORVAX_NONE");
  EXPECT_EQ(GetEngineErrorName(11284), "KORVAX_REMOTECALLBACK");
  EXPECT_EQ(GetEngineErrorName(12345), "");
}

// Two separate limits are at work: 254 characters for the finished text and 255 for each context
// string. The text can therefore lose characters that the exception's own fields still hold.
TEST(EngineErrorMessages, LongTextsAreCut) {
  // 255 is the longest context string kept whole, so any loss seen below comes from the limit on
  // the text and not from the limit on the context.
  const std::string sql(255, 'q');
  EKORVAXEngineError e = RaiseAndCatch(KORVAX_SQLPARSE, {}, {}, {}, {}, {}, {}, sql);
  // "SQL error - " takes 12 characters, so 242 of the 255 letters fit into the 254.
  const std::string expected = ("SQL error - " + sql).substr(0, 254);
  EXPECT_EQ(GetEngineErrorMessage(KORVAX_SQLPARSE), expected);
  // The prefix is added after the cut and does not count towards the 254: here the message is 28 +
  // 254 = 282 characters long.
  EXPECT_EQ(e.Message(), "KORVAX Engine Error # 11949 " + expected);
  EXPECT_EQ(e.ExtraText(), sql);

  // Context strings are kept to 255 characters.
  const std::string longName(400, 'n');
  // The same overlong name goes in as server and as table, to show that the 255 limit holds for
  // more than one field.
  EKORVAXEngineError cut = RaiseAndCatch(KORVAX_EOF, longName, {}, {}, longName);
  EXPECT_EQ(cut.ServerName(), longName.substr(0, 255));
  EXPECT_EQ(cut.TableName(), longName.substr(0, 255));
  // Item 3 is the table name, so the record is cut in the same way as the exception's field.
  EXPECT_EQ(GetLastErrorContextItem(3).size(), 255u);
  // "End of table '" is 14 characters, which leaves room for 240 of the name; the closing quote
  // and the words after it are lost.
  EXPECT_EQ(GetEngineErrorMessage(KORVAX_EOF).size(), 254u);
}

// Walks through the record's item numbers: 0 to 6 are server, user, database, table, field, index
// and extra text, 7 is the operating system error and 8 the socket error.
TEST(EngineErrorRecord, ContextItemsAndClear) {
  // The thread's last errors as a failed open and a reset connection leave them.
  platform::SetLastOSError(platform::kErrorFileNotFound);
  // Both platform errors have to be set before the raise, because the raise is what picks them up.
  platform::SetLastSocketError(10054);
  EKORVAXEngineError e = RaiseAndCatch(KORVAX_OSENOENT, "S", "U", "D", "T", "F", "I", "X");
  EXPECT_EQ(e.OSErrorCode(), 2);
  EXPECT_EQ(e.SocketErrorCode(), 10054);
  EXPECT_EQ(GetLastErrorCode(), KORVAX_OSENOENT);
  const char* expected[] = {"S", "U", "D", "T", "F", "I", "X"};
  // One-letter values, all different, so two swapped items would show.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(GetLastErrorContextItem(i), expected[i]);
  // The two numeric items come back as decimal text, since every item is read through the same
  // string call.
  EXPECT_EQ(GetLastErrorContextItem(7), "2");
  EXPECT_EQ(GetLastErrorContextItem(8), "10054");
  // Numbers just past either end of the item range give an empty string, not an error.
  EXPECT_EQ(GetLastErrorContextItem(9), "");
  EXPECT_EQ(GetLastErrorContextItem(-1), "");

  // Fills the record directly, without a throw. The two numbers are given here and replace those
  // taken from the platform before; the negative one shows that the sign is kept.
  SetLastErrorContext(KORVAX_READERR, -7, 10054, "a", "b", "c", "d", "e", "f", "g");
  EXPECT_EQ(GetLastErrorContextItem(7), "-7");
  EXPECT_EQ(GetLastErrorContextItem(8), "10054");
  // Built from a code alone, the exception takes the rest from the record. "f" is the sixth string
  // passed above, which is the index name.
  EKORVAXEngineError copied(KORVAX_READERR);
  EXPECT_EQ(copied.OSErrorCode(), -7);
  EXPECT_EQ(copied.SocketErrorCode(), 10054);
  EXPECT_EQ(copied.IndexName(), "f");

  // After clearing, the numeric items read "0" while the text items read as empty, so an empty
  // string is not the sign of a cleared item 7.
  ClearLastErrorContext();
  EXPECT_EQ(GetLastErrorCode(), 0);
  EXPECT_EQ(GetLastErrorContextItem(7), "0");
  EXPECT_EQ(GetLastErrorContextItem(3), "");
}

// KORVAXError takes only a code, so the names in its message have to come from an earlier raise.
TEST(EngineErrorRecord, KORVAXErrorKeepsTheRecordedContext) {
  // The returned exception is dropped on purpose; this call is made for the record it leaves,
  // which holds 8708 and the table Orders.
  RaiseAndCatch(KORVAX_KEYORRECDELETED, {}, {}, "DB", "Orders");
  try {
    KORVAXError(KORVAX_ENDOFBLOB);
  } catch (const EKORVAXEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORVAX_ENDOFBLOB);
    EXPECT_EQ(e.TableName(), "Orders");
    EXPECT_EQ(e.Message(),
              "KORVAX Engine Error # 8711 End of blob data in the table 'Orders' reached "
              "prematurely");
  }
  // The record still holds 8708 and not the 8711 just thrown: KORVAXError reads the record but
  // does not replace its code.
  EXPECT_EQ(GetLastErrorCode(), KORVAX_KEYORRECDELETED);
}

// An engine exception gives its own code. Other exceptions, standard or from the class library,
// carry none and are reported as KORVAX_OSUNKNOWN (11047).
TEST(EngineErrorRecord, GetEngineErrorCodeOfOtherExceptions) {
  EXPECT_EQ(GetEngineErrorCode(RaiseAndCatch(KORVAX_TABLEOPEN)), KORVAX_TABLEOPEN);
  EXPECT_EQ(GetEngineErrorCode(std::runtime_error("x")), KORVAX_OSUNKNOWN);
  EXPECT_EQ(GetEngineErrorCode(classlib::EDatabaseError("y")), KORVAX_OSUNKNOWN);
}

// The same thread takes the guard twice and then raises. With a lock that is not reentrant, the
// thread would wait for itself and the test would hang instead of failing.
TEST(EngineErrorRecord, LockIsReentrant) {
  LastErrorLockGuard outer;
  LastErrorLockGuard inner;
  EKORVAXEngineError e = RaiseAndCatch(KORVAX_EOF, {}, {}, {}, "T");
  EXPECT_EQ(e.TableName(), "T");
}

// Raises on two threads at once: each exception must carry its own raise's
// context and a message built from that same context.
TEST(EngineErrorRecord, ConcurrentRaisesDoNotMix) {
  // Takes the table name by value, so each thread works on its own string, and counts mismatches
  // through a pointer instead of using test expectations inside the loop.
  auto worker = [](EngineErrorCode code, std::string table, int* bad) {
    const std::string message = "KORVAX Engine Error # " + std::to_string(code) + " ";
    for (int i = 0; i < 3000; ++i) {
      try {
        // The database name is derived from the table name ("Alpha" gives "Alphadb"), so a context
        // mixed from two raises can be recognised by its fields alone.
        RaiseEngineError(code, {}, {}, table + "db", table);
      } catch (const EKORVAXEngineError& e) {
        // Checks the stored fields and the built message separately, since either could come from
        // the other thread's raise. The quotes make the search match the whole name, and rfind
        // from position 0 tests that the message starts with this thread's code.
        if (e.TableName() != table || e.DatabaseName() != table + "db" ||
            e.Message().find("'" + table + "'") == std::string::npos ||
            e.Message().rfind(message, 0) != 0)
          ++*bad;
      }
    }
  };
  // One counter per thread, so plain ints are enough: neither thread touches the other's.
  int badA = 0, badB = 0;
  std::thread a(worker, KORVAX_EOF, "Alpha", &badA);
  std::thread b(worker, KORVAX_LOCKED, "Beta", &badB);
  // Both joins must come before the counters are read; they order the workers' writes before the
  // checks and keep the counters alive while the threads run.
  a.join();
  b.join();
  EXPECT_EQ(badA, 0);
  EXPECT_EQ(badB, 0);
}

}  // namespace
}  // namespace korvax
