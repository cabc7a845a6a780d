// TQueryStatement: the entry point of the SQL engine, one per prepared SQL
// text on a data directory.
//
// Local session: the statement owns the expression parser over the whole
// text and the queries of the current statement; Prepare parses (and, with a
// query processor installed, binds) the first statement of the text, and
// Execute runs it and every further ";"-separated statement, each parsed and
// bound when its turn comes and replacing the queries of the one before.
// Parameter values ("?" placeholders, by position) are given to the first
// statement only; a "?" in any later statement is refused (11949), since it
// could only run without a value.
//
// Remote session: the statement is a client of a statement object on the
// server (requests 75 to 80).  A request whose connection fails is sent again
// after one reconnect only when it never reached the server whole or cannot
// change data (create, prepare, parameters); after the reconnect the server
// statement is created and prepared again before the request is repeated.
// Server call-backs (password, progress, kind of a further statement) are
// answered inside the request that caused them.
//
// One thread; the call-backs run on the caller's thread.
//
// Dialect.  Conditions and values follow the engine's expression rules:
// there is no third truth value (a comparison is true or false, NULL = NULL
// is true, NOT, AND and OR read the value bytes), and an empty string is
// NULL.  A string literal is always a value, never the column it happens
// to name.  A WHERE part that reads no table is evaluated once per
// execution, and a false one gives no rows.  In an outer join the ON
// condition only decides which rows of the joined table match: it never
// removes rows of the preserved table, and an OR in it is kept whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/library/expression_parser.h"
#include "engine/library/sql_services.h"
#include "engine/sql/query_model.h"
#include "engine/table/files/field_defs.h"

namespace korvax {
class TDataCursor;
class TDataDirectory;
class TDataSession;
}  // namespace korvax

namespace korvax::sql {

// Asked when a table needs a password that the session does not know; true
// means try again.
using StatementPasswordCallback = bool (*)(void* userData, TQueryStatement* statement);
// Receives the percent done; may set abort to end the running loop early.
using StatementProgressCallback = void (*)(void* userData, TQueryStatement* statement,
                                           int percent, bool& abort);

// Parameter descriptors use the field definition layout: the statement reads
// FieldNo, FieldName, DataType, SubType, PhysicalSize (value bytes),
// PhysicalScale and Offset (of the entry in the value buffer).  An entry is a byte that is
// 1 for a value and 0 for null, then the value bytes; a blob's value bytes
// are a u32 length and the address of the data, which lies outside the
// buffer (kBlobParameterAreaSize bytes).
using TQueryParamDesc = TFieldDefinition;
inline constexpr std::size_t kBlobParameterAreaSize = 4 + sizeof(void*);

// The server versions from which the statement protocol grew.
inline constexpr std::int64_t kStarOnlyServerVersion = 30600;
// Queries nested in one another (sub-selects, UNION parts) beyond which a text
// is refused, so that a hostile text cannot exhaust the stack.
inline constexpr int kMaxQueryNesting = 128;
inline constexpr std::int64_t kParamsWithExecuteServerVersion = 30900;

class TQueryStatement : public korvax::TQueryStatement {
 public:
  // directory: the data directory the statement runs in (not owned; it must
  // outlive the statement).  Remote: creates the server statement (76).
  explicit TQueryStatement(TDataDirectory* directory);
  // Remote: frees the server statement (80) and closes the remote result in
  // every case, failures ignored.  Local: frees the queries and the parser.
  ~TQueryStatement() override;
  TQueryStatement(const TQueryStatement&) = delete;
  TQueryStatement& operator=(const TQueryStatement&) = delete;

  // ---- korvax::TQueryStatement ------------------------------------------------
  std::unique_ptr<korvax::TDataQuery> NewQuery() override;
  korvax::TDataQuery& AddQuery(std::unique_ptr<korvax::TDataQuery> query) override;
  void AddParameter(TExpToken& node) override;

  // ---- Driver ---------------------------------------------------------------------
  TDataSession* GetSession() const;
  bool IsRemote() const;
  void SetSessionCallback(void* userData, StatementPasswordCallback callback);
  void SetProgressCallback(void* userData, StatementProgressCallback callback);
  // The password call-back's answer; false when none is set.
  bool DoSessionCallback();
  void DoQueryProgress(int percent, bool& abort);
  std::uint16_t GetProgressPercent() const;
  void SetMaxRowCount(std::int32_t limit);

  // Parses and binds the first statement of text (up to a NUL byte).
  void Prepare(std::string_view text);
  // Runs the prepared statement and every further one of the text; result is
  // the last statement's result cursor (none when it is no SELECT).
  // descriptors holds paramCount records; values is the value buffer of
  // valuesSize bytes.  A descriptor whose entry does not lie inside the
  // buffer, or whose blob area is too small, is refused (11949).
  void Execute(TDataCursor*& result, std::uint16_t paramCount, bool progressWanted,
               const std::uint8_t* values, std::size_t valuesSize,
               const TQueryParamDesc* descriptors);
  // Gives the parameters their values (remote: request 78); returns the
  // reply code (0 locally).
  std::uint16_t SetParams(std::uint16_t paramCount, const TQueryParamDesc* descriptors,
                          const std::uint8_t* values, std::size_t valuesSize);

  void CreateQueries();
  void FreeQueries();
  void BindQueries();
  void ExecuteQueries(TDataCursor*& result);

  // ---- Remote ------------------------------------------------------------------
  void OpenRemoteResult();
  void CloseRemoteResult() noexcept;
  std::uint16_t ProcessServerCallbacks();

  // ---- Fields --------------------------------------------------------------------
  TDataDirectory* Directory;
  std::uint32_t RemoteHandle = 0;
  std::unique_ptr<TExpressionParser> Parser;  // local only
  TDataQuery* MasterQuery = nullptr;
  std::vector<std::unique_ptr<TDataQuery>> Queries;
  std::vector<TExpToken*> Params;  // not owned: the nodes belong to the trees
  StatementPasswordCallback PasswordCallback = nullptr;
  void* PasswordUserData = nullptr;
  void* ProgressUserData = nullptr;
  StatementProgressCallback ProgressCallback = nullptr;
  std::uint8_t StatementKind = skUnknown;
  double ExecutionTime = 0;
  // A query of the last execution ended early on an abort from the progress
  // call-back; RowsAffected counts what it did before.
  bool Aborted = false;
  bool RequestLive = false;
  std::int32_t MaxRowCount = -1;
  bool LiveResult = false;
  bool ResultIsSourceCursor = false;
  bool SelectStarOnly = false;
  std::int32_t RowsAffected = 0;
  std::string RemoteResultName;
  TDataDirectory* RemoteResultDirectory = nullptr;
  TDataCursor* RemoteResultCursor = nullptr;  // owned

 private:
  friend class TDataQuery;  // keeps parseDepth_ while it parses

  void PrepareLocal(std::string_view text);
  void ParseNextStatement(bool first);
  void ExecuteLocal(TDataCursor*& result, std::uint16_t paramCount, const std::uint8_t* values,
                    std::size_t valuesSize, const TQueryParamDesc* descriptors);
  void ExecuteRemote(TDataCursor*& result, std::uint16_t paramCount, bool progressWanted,
                     const std::uint8_t* values, std::size_t valuesSize,
                     const TQueryParamDesc* descriptors);
  void CheckParams(std::uint16_t paramCount, const TQueryParamDesc* descriptors,
                   std::size_t valuesSize) const;
  void WriteParamBlock(std::uint16_t paramCount, const TQueryParamDesc* descriptors,
                       const std::uint8_t* values);

  // One remote request: items written by write (called again for a repeat,
  // so that it carries the current RemoteHandle), sent with one retry, the
  // reply's error raised; returns the reply code.
  // rule: when the request may be sent again (query_statement.cpp).
  std::uint16_t RunRemoteRequest(std::uint16_t code, const std::function<void()>& write, int rule);
  void SendCreate();
  // Creates the server statement anew and prepares it again when it was.
  void RecreateRemoteStatement();
  void SendPrepare();
  void ReadPrepareReply();
  void ReadStatementKindItems();
  void MirrorTransaction();
  // One server call-back of the reply just received.
  void AnswerServerCallback(TDataSession& session);
  void SendCallbackResponse(std::uint8_t answer);
  void WriteItem(const void* data, std::size_t size);

  std::string remoteText_;  // the prepared text, for preparing again after a reconnect
  bool remotePrepared_ = false;
  bool remoteCreated_ = false;
  int statementsParsed_ = 0;
  bool recovering_ = false;  // a reconnect's own requests are not retried
  bool executingRemote_ = false;  // an execute request awaits its reply
  int parseDepth_ = 0;       // queries being parsed, one inside the other
  bool parseFailed_ = false; // the last statement did not parse or bind
};

}  // namespace korvax::sql
