// The query statement driver: local parsing, binding and execution of the
// statements of one SQL text, and the remote statement protocol.
//
// Remote requests of the statement (every parameter one value item; replies
// read item by item):
//
//   code  request                   items sent                          reply items
//   75    REQUEST_CALLBACKRESPONSE  answer (1)                          none (no reply)
//   76    REQUEST_CREATESTMT        directory handle (4)                statement handle (4)
//   77    REQUEST_PREPARESTMT       handle (4), text length (4), text,  kind (1), live (1),
//                                   live wanted (1), row limit (4)      source cursor (1),
//                                                                       [>= 3.06 star only (1)]
//   78    REQUEST_SETSTMTPARAMS     handle (4), parameter block         none
//   79    REQUEST_EXECUTESTMT       handle (4), [>= 3.09 parameter      time (8, double), rows (4),
//                                   block], progress wanted (1)         [>= 3.09 SELECT: cursor state]
//   80    REQUEST_FREESTMT          handle (4)                          none
//
// Parameter block: count (2), each descriptor (768), then per parameter its
// value entry (size + 1 bytes) and, for a blob with a value, the blob data.
// A blob entry travels with its address bytes zeroed: the address means
// nothing to the server, which reads the data from the item after it.
//
// Server call-backs arrive as replies with code 11284: call-back code (2) and
// statement handle (4), then 11 password wanted (answered), 12 progress:
// percent (2), abort (1) (answered with the abort flag), 13 kind of a further
// statement: the prepare reply's items (no answer), 14 a 2-byte value (no
// answer).
#include "engine/sql/query_statement.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/errors/engine_error.h"
#include "engine/errors/korvax_engine_error.h"
#include "engine/sql/sql_engine_services.h"
#include "engine/sql/sql_parse_support.h"
#include "engine/sql/table_services.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/remote_protocol.h"

namespace korvax::sql {

namespace {

// How a remote request may be repeated after its connection failed.
enum RepeatRule {
  rrCreate,      // may always be sent again
  rrStatement,   // changes no data: sent again on a new server statement
  rrExecute,     // may change data: sent again only when it never arrived whole
  rrFree,        // sent again only when it never arrived whole, on the same handle
};

void ReadExact(TDataSession& session, void* destination, std::int32_t size) {
  if (session.ReadReplyData(destination, size) != size) RaiseEngineError(KORVAX_UNCOMPRESS);
}

template <typename T>
T ReadValue(TDataSession& session) {
  T v{};
  ReadExact(session, &v, sizeof v);
  return v;
}

// The parser of the last statement of this thread that went, kept for the
// next one with the buffers it grew (text, clause names).
thread_local std::unique_ptr<TExpressionParser> tSpareParser;

// The table engine serves unless a test installed doubles.
TTableServices& RequireTableServices() {
  InstallTableEngineServices();
  return *TableServices();
}

// A null blob (value flag 0) has no data, whatever its area holds.
std::uint32_t BlobLength(const std::uint8_t* entry) {
  if (entry[0] == 0) return 0;
  std::uint32_t length;
  std::memcpy(&length, entry + 1, 4);
  return length;
}

const std::uint8_t* BlobData(const std::uint8_t* entry) {
  const std::uint8_t* data;
  std::memcpy(&data, entry + 5, sizeof data);
  return data;
}

}  // namespace

TQueryStatement::TQueryStatement(TDataDirectory* directory) : Directory(directory) {
  if (Directory == nullptr || Directory->Session() == nullptr)
    throw std::invalid_argument("a query statement needs a directory of a session");
  if (IsRemote()) {
    SendCreate();
    return;
  }
  if (tSpareParser) {
    Parser = std::move(tSpareParser);
    Parser->Restart(this);
  } else {
    Parser = std::make_unique<TExpressionParser>(this);
  }
  Parser->ErrorCode = KORVAX_SQLPARSE;
  Parser->ClauseName = "SQL statement";
  Parser->RefuseLongNames = true;
  CreateQueries();
}

TQueryStatement::~TQueryStatement() {
  if (IsRemote()) {
    try {
      // A server statement of a connection that is gone went with it.
      if (remoteCreated_ && GetSession()->Connected()) {
        RunRemoteRequest(REQUEST_FREESTMT, [this] { WriteItem(&RemoteHandle, 4); }, rrFree);
      }
    } catch (...) {
      // The server drops the statement with the session.
    }
    CloseRemoteResult();
    return;
  }
  FreeQueries();
  Params.clear();
  if (Parser && !tSpareParser) {
    Parser->Restart(nullptr);
    tSpareParser = std::move(Parser);
  }
  Parser.reset();
}

// ---- korvax::TQueryStatement --------------------------------------------------------------

std::unique_ptr<korvax::TDataQuery> TQueryStatement::NewQuery() {
  return std::make_unique<TDataQuery>(this);
}

korvax::TDataQuery& TQueryStatement::AddQuery(std::unique_ptr<korvax::TDataQuery> query) {
  auto* own = dynamic_cast<TDataQuery*>(query.get());
  if (own == nullptr || own->Statement != this)
    throw std::invalid_argument("a statement holds only its own queries");
  query.release();
  Queries.emplace_back(own);
  return *own;
}

void TQueryStatement::AddParameter(TExpToken& node) { Params.push_back(&node); }

// ---- Settings and call-backs ----------------------------------------------------------------

TDataSession* TQueryStatement::GetSession() const { return Directory->Session(); }

bool TQueryStatement::IsRemote() const { return GetSession()->Remote(); }

void TQueryStatement::SetSessionCallback(void* userData, StatementPasswordCallback callback) {
  PasswordUserData = userData;
  PasswordCallback = callback;
}

void TQueryStatement::SetProgressCallback(void* userData, StatementProgressCallback callback) {
  ProgressUserData = userData;
  ProgressCallback = callback;
}

bool TQueryStatement::DoSessionCallback() {
  return PasswordCallback != nullptr && PasswordCallback(PasswordUserData, this);
}

void TQueryStatement::DoQueryProgress(int percent, bool& abort) {
  if (ProgressCallback != nullptr) ProgressCallback(ProgressUserData, this, percent, abort);
}

std::uint16_t TQueryStatement::GetProgressPercent() const { return GetSession()->GetProgressPercent(); }

void TQueryStatement::SetMaxRowCount(std::int32_t limit) {
  if (limit == MaxRowCount) return;
  MaxRowCount = limit;
  if (MasterQuery != nullptr) MasterQuery->MaxRowCount = limit;
}

// ---- Queries ----------------------------------------------------------------------------------

void TQueryStatement::CreateQueries() {
  Queries.clear();
  Queries.push_back(std::make_unique<TDataQuery>(this));
  MasterQuery = Queries.front().get();
  MasterQuery->MaxRowCount = MaxRowCount;
}

void TQueryStatement::FreeQueries() {
  while (!Queries.empty()) Queries.pop_back();
  MasterQuery = nullptr;
}

void TQueryStatement::BindQueries() {
  StatementKind = MasterQuery->StatementKind;
  if (StatementKind == skSelect) {
    MasterQuery->SetRequestLive(RequestLive);
    MasterQuery->MaxRowCount = MaxRowCount;
  } else {
    MasterQuery->SetRequestLive(true);
    MasterQuery->MaxRowCount = -1;
  }
  if (TQueryProcessor* processor = QueryProcessor()) {
    // Last first: sub-selects and later UNION parts are bound before the
    // queries that use them.  A query may add further queries while it is
    // bound, so the list is indexed, not iterated.
    for (std::size_t i = Queries.size(); i-- > 0;) processor->Prepare(*Queries[i]);
  }
  LiveResult = MasterQuery->LiveResult;
  ResultIsSourceCursor = MasterQuery->ResultIsSourceCursor;
  SelectStarOnly = MasterQuery->SelectStarOnly;
}

void TQueryStatement::ParseNextStatement(bool first) {
  Params.clear();
  // Until the statement has parsed and bound, the queries are half filled
  // and the parser stands somewhere inside the text: nothing may run.
  parseFailed_ = true;
  MasterQuery->Parse(false, false, nullptr, false);
  ++statementsParsed_;
  // Parameter values reach the first statement only; a later "?" could only
  // run without a value.
  if (!first && !Params.empty())
    RaiseSqlError("Parameters are not allowed after the first statement of an SQL text");
  BindQueries();
  parseFailed_ = false;
}

void TQueryStatement::ExecuteQueries(TDataCursor*& result) {
  TQueryProcessor* processor = QueryProcessor();
  if (processor == nullptr) RaiseEngineError(KORVAX_NOTINITIALIZED);
  const bool takesPartInUnion = std::any_of(Queries.begin(), Queries.end(), [](const auto& q) {
    return q->HasUnion || q->IsUnionPart;
  });
  double time = 0;
  std::int32_t rows = 0;
  Aborted = false;
  for (std::size_t i = Queries.size(); i-- > 1;) {
    TDataQuery& query = *Queries[i];
    TDataCursor* scratch = nullptr;
    processor->Execute(query, scratch);
    Aborted = Aborted || query.Aborted;
    time += query.ExecutionTime;
    if (takesPartInUnion && query.HasUnion && !query.IsUnionPart && &query != MasterQuery) {
      processor->FinishUnion(query);
      rows += query.RowsAffected;
    }
  }
  processor->Execute(*MasterQuery, result);
  Aborted = Aborted || MasterQuery->Aborted;
  time += MasterQuery->ExecutionTime;
  if (takesPartInUnion && MasterQuery->StatementKind == skSelect && MasterQuery->HasUnion &&
      !MasterQuery->IsUnionPart) {
    processor->FinishUnion(*MasterQuery);
    rows += MasterQuery->RowsAffected;
  } else {
    rows = MasterQuery->RowsAffected;
  }
  ExecutionTime = time;
  RowsAffected = rows;
}

// ---- Prepare and execute ------------------------------------------------------------------------

void TQueryStatement::Prepare(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  if (IsRemote()) {
    remoteText_ = std::string(text);
    SendPrepare();
    return;
  }
  PrepareLocal(text);
}

void TQueryStatement::PrepareLocal(std::string_view text) {
  if (statementsParsed_ > 0) {
    FreeQueries();
    CreateQueries();
  }
  Parser->ErrorCode = KORVAX_SQLPARSE;
  Parser->ErrorTableName.clear();
  Parser->ClauseName = "SQL statement";
  Parser->SetText(text);
  Parser->NextToken();
  ParseNextStatement(true);
}

void TQueryStatement::Execute(TDataCursor*& result, std::uint16_t paramCount, bool progressWanted,
                              const std::uint8_t* values, std::size_t valuesSize,
                              const TQueryParamDesc* descriptors) {
  result = nullptr;
  if (IsRemote()) {
    ExecuteRemote(result, paramCount, progressWanted, values, valuesSize, descriptors);
  } else {
    ExecuteLocal(result, paramCount, values, valuesSize, descriptors);
  }
}

void TQueryStatement::ExecuteLocal(TDataCursor*& result, std::uint16_t paramCount,
                                   const std::uint8_t* values, std::size_t valuesSize,
                                   const TQueryParamDesc* descriptors) {
  if (MasterQuery == nullptr || statementsParsed_ == 0 || parseFailed_)
    RaiseSqlError("SQL statement is not prepared");
  if (paramCount >= 1) SetParams(paramCount, descriptors, values, valuesSize);
  ExecuteQueries(result);
  double time = ExecutionTime;
  std::int32_t rows = RowsAffected;
  bool aborted = Aborted;
  std::int32_t rowsAtTransactionStart = rows;
  while (!Parser->TokenKindIs(tkEnd)) {
    // The result of the statement before goes with its queries.
    result = nullptr;
    FreeQueries();
    CreateQueries();
    ParseNextStatement(false);
    ExecuteQueries(result);
    time += ExecutionTime;
    aborted = aborted || Aborted;
    switch (StatementKind) {
      case skStartTransaction:
        rowsAtTransactionStart = rows;
        break;
      case skRollback:
        rows = rowsAtTransactionStart;
        break;
      default:
        rows += RowsAffected;
        break;
    }
    ExecutionTime = time;
    RowsAffected = rows;
  }
  ExecutionTime = time;
  RowsAffected = rows;
  Aborted = aborted;
  if (StatementKind != skSelect) result = nullptr;
}

// ---- Parameters ----------------------------------------------------------------------------------

void TQueryStatement::CheckParams(std::uint16_t paramCount, const TQueryParamDesc* descriptors,
                                  std::size_t valuesSize) const {
  if (paramCount == 0) return;
  if (descriptors == nullptr) RaiseSqlError("Parameter descriptors are missing");
  for (std::uint16_t i = 0; i < paramCount; ++i) {
    const TQueryParamDesc& d = descriptors[i];
    const std::string which = "Parameter " + std::to_string(i + 1);
    const std::size_t end = static_cast<std::size_t>(d.Offset) + 1 + d.PhysicalSize;
    if (end > valuesSize) RaiseSqlError(which + " lies outside the parameter value buffer");
    if (d.DataType == ftBlob && d.PhysicalSize < kBlobParameterAreaSize)
      RaiseSqlError(which + " has a blob value area of less than " +
                    std::to_string(kBlobParameterAreaSize) + " bytes");
  }
}

std::uint16_t TQueryStatement::SetParams(std::uint16_t paramCount,
                                         const TQueryParamDesc* descriptors,
                                         const std::uint8_t* values, std::size_t valuesSize) {
  if (paramCount > 0 && values == nullptr) valuesSize = 0;
  CheckParams(paramCount, descriptors, valuesSize);
  if (IsRemote()) {
    return RunRemoteRequest(
        REQUEST_SETSTMTPARAMS,
        [&] {
          WriteItem(&RemoteHandle, 4);
          WriteParamBlock(paramCount, descriptors, values);
        },
        rrStatement);
  }
  const std::size_t n = std::min<std::size_t>(paramCount, Params.size());
  for (std::size_t i = 0; i < n; ++i) {
    const TQueryParamDesc& d = descriptors[i];
    TExpToken& t = *Params[i];
    const std::uint8_t* entry = values + d.Offset;
    t.DataType = d.DataType;
    t.SubType = d.SubType;
    t.IsNull = entry[0] == 0 ? 1 : 0;
    if (d.DataType != ftBlob) {
      t.SetDataSize(d.PhysicalSize);
      t.Scale = d.PhysicalScale;
      if (d.PhysicalSize > 0) std::memcpy(t.Value(), entry + 1, d.PhysicalSize);
      continue;
    }
    const std::uint32_t length = BlobLength(entry);
    const std::uint8_t* data = BlobData(entry);
    const bool memo = d.SubType == fstMemo;
    if (length > static_cast<std::uint32_t>(INT32_MAX - 1))
      RaiseSqlError("Parameter " + std::to_string(i + 1) + " has a blob value that is too long");
    if (length > 0 && data == nullptr)
      RaiseSqlError("Parameter " + std::to_string(i + 1) + " has no blob data");
    t.Scale = 0;
    t.SetDataSize(static_cast<std::int32_t>(length) + (memo ? 1 : 0));
    if (length > 0) std::memcpy(t.Value(), data, length);
    if (memo) t.Value()[length] = 0;
  }
  return 0;
}

void TQueryStatement::WriteItem(const void* data, std::size_t size) {
  GetSession()->WriteRequestData(data, static_cast<std::int32_t>(size));
}

void TQueryStatement::WriteParamBlock(std::uint16_t paramCount, const TQueryParamDesc* descriptors,
                                      const std::uint8_t* values) {
  WriteItem(&paramCount, 2);
  for (std::uint16_t i = 0; i < paramCount; ++i) {
    TQueryParamDesc d = descriptors[i];
    ClearExpressionForStorage(d);
    WriteItem(&d, sizeof d);
  }
  for (std::uint16_t i = 0; i < paramCount; ++i) {
    const TQueryParamDesc& d = descriptors[i];
    const std::uint8_t* entry = values + d.Offset;
    if (d.DataType != ftBlob) {
      WriteItem(entry, static_cast<std::size_t>(d.PhysicalSize) + 1);
      continue;
    }
    std::vector<std::uint8_t> wire(static_cast<std::size_t>(d.PhysicalSize) + 1, 0);
    // Value flag and length; the address stays zero.
    const std::uint32_t length = BlobLength(entry);
    wire[0] = entry[0];
    std::memcpy(wire.data() + 1, &length, 4);
    WriteItem(wire.data(), wire.size());
    const std::uint8_t* data = BlobData(entry);
    if (length > 0 && data == nullptr)
      RaiseSqlError("Parameter " + std::to_string(i + 1) + " has no blob data");
    WriteItem(data, length);
  }
}

// ---- Remote --------------------------------------------------------------------------------------

std::uint16_t TQueryStatement::RunRemoteRequest(std::uint16_t code,
                                                const std::function<void()>& write, int rule) {
  TDataSession& session = *GetSession();
  const bool needsStatement = rule == rrStatement || rule == rrExecute;
  if (!session.Connected()) {
    // The server statement went with the connection that was lost before.
    session.Reconnect();
    if (needsStatement && remoteCreated_ && !recovering_) RecreateRemoteStatement();
  }
  const auto build = [&] {
    session.SetRequestCode(code);
    session.BeginRequest();
    write();
    session.PackRequest();
  };
  build();
  std::uint16_t reply = 0;
  bool arrivedWhole = false;
  try {
    session.SendRequest();
    arrivedWhole = true;
    reply = ProcessServerCallbacks();
  } catch (const EKORVAXEngineError& e) {
    // Only a lost connection is worth one more try, and only when the server
    // cannot have run the request, or running it twice changes nothing.
    if (e.ErrorCode() != KORVAX_REMOTECOMMLOST || recovering_) throw;
    if (arrivedWhole && (rule == rrExecute || rule == rrFree)) throw;
    recovering_ = true;
    try {
      session.Reconnect();
      // The server statement belonged to the lost connection: make it anew
      // before the request that refers to it is repeated.
      if (needsStatement) RecreateRemoteStatement();
      build();
      session.SendRequest();
      reply = ProcessServerCallbacks();
    } catch (...) {
      recovering_ = false;
      throw;
    }
    recovering_ = false;
  }
  session.CheckReply();
  return reply;
}

void TQueryStatement::RecreateRemoteStatement() {
  const bool wasRecovering = recovering_;
  recovering_ = true;
  try {
    SendCreate();
    if (remotePrepared_) SendPrepare();
  } catch (...) {
    recovering_ = wasRecovering;
    throw;
  }
  recovering_ = wasRecovering;
}

std::uint16_t TQueryStatement::ProcessServerCallbacks() {
  TDataSession& session = *GetSession();
  for (;;) {
    session.ReceiveReply();
    const std::uint16_t code = session.GetReplyCode();
    if (code != KORVAX_REMOTECALLBACK) return code;
    try {
      AnswerServerCallback(session);
    } catch (...) {
      // The server goes on with replies that nobody reads now: the
      // connection is of no further use, and the next request starts on a
      // fresh one (with the server statement made anew).
      session.Disconnect();
      throw;
    }
  }
}

void TQueryStatement::AnswerServerCallback(TDataSession& session) {
  const auto callback = ReadValue<std::uint16_t>(session);
  const auto handle = ReadValue<std::uint32_t>(session);
  if (handle != RemoteHandle) RaiseEngineError(KORVAX_REMOTECALLBACKERR);
  switch (callback) {
    case 11:
      SendCallbackResponse(DoSessionCallback() ? 1 : 0);
      break;
    case 12: {
      const auto percent = ReadValue<std::uint16_t>(session);
      bool abort = ReadValue<std::uint8_t>(session) != 0;
      DoQueryProgress(percent, abort);
      SendCallbackResponse(abort ? 1 : 0);
      break;
    }
    case 13:
      // The server has moved on to a further statement, so the one before
      // has run: a START TRANSACTION, COMMIT or ROLLBACK among the
      // statements before the last one is mirrored too.
      if (executingRemote_) MirrorTransaction();
      ReadStatementKindItems();
      if (session.ServerVersion() >= kParamsWithExecuteServerVersion && StatementKind == skSelect) {
        CloseRemoteResult();
        OpenRemoteResult();
      }
      MirrorTransaction();
      break;
    case 14:
      ReadValue<std::uint16_t>(session);
      break;
    default:
      break;
  }
}

void TQueryStatement::SendCallbackResponse(std::uint8_t answer) {
  TDataSession& session = *GetSession();
  session.SetRequestCode(REQUEST_CALLBACKRESPONSE);
  session.BeginRequest();
  session.WriteRequestData(&answer, 1);
  session.PackRequest();
  session.SendRequest();
}

void TQueryStatement::SendCreate() {
  RunRemoteRequest(
      REQUEST_CREATESTMT,
      [this] {
        const std::uint32_t handle = Directory->RemoteHandle();
        WriteItem(&handle, 4);
      },
      rrCreate);
  RemoteHandle = ReadValue<std::uint32_t>(*GetSession());
  remoteCreated_ = true;
}

void TQueryStatement::SendPrepare() {
  RunRemoteRequest(
      REQUEST_PREPARESTMT,
      [this] {
        const auto length = static_cast<std::uint32_t>(remoteText_.size());
        const std::uint8_t live = RequestLive ? 1 : 0;
        WriteItem(&RemoteHandle, 4);
        WriteItem(&length, 4);
        WriteItem(remoteText_.data(), remoteText_.size());
        WriteItem(&live, 1);
        WriteItem(&MaxRowCount, 4);
      },
      rrStatement);
  ReadPrepareReply();
  remotePrepared_ = true;
}

void TQueryStatement::ReadStatementKindItems() {
  TDataSession& session = *GetSession();
  StatementKind = ReadValue<std::uint8_t>(session);
  LiveResult = ReadValue<std::uint8_t>(session) != 0;
  ResultIsSourceCursor = ReadValue<std::uint8_t>(session) != 0;
  SelectStarOnly = session.ServerVersion() >= kStarOnlyServerVersion &&
                   ReadValue<std::uint8_t>(session) != 0;
}

void TQueryStatement::ReadPrepareReply() {
  ReadStatementKindItems();
  if (GetSession()->ServerVersion() >= kParamsWithExecuteServerVersion && StatementKind == skSelect) {
    CloseRemoteResult();
    OpenRemoteResult();
  }
}

void TQueryStatement::OpenRemoteResult() {
  TDataSession& session = *GetSession();
  TTableServices& services = RequireTableServices();
  const bool current = session.ServerVersion() >= kStarOnlyServerVersion;
  RemoteResultName = current && LiveResult ? session.ReadReplyString(kShortStringCapacity)
                                           : std::string("Remote_Query");
  // The server has opened the directory and the cursor already: nothing is
  // requested here, the reply being read describes them.
  RemoteResultDirectory = session.OpenDataDirectory(RemoteResultName, "", true);
  const bool readTableInfo = current ? LiveResult && !SelectStarOnly : LiveResult;
  const bool prepareFieldDefs = current && LiveResult && SelectStarOnly;
  RemoteResultCursor =
      services.OpenRemoteResultCursor(*RemoteResultDirectory, readTableInfo, prepareFieldDefs);
}

void TQueryStatement::CloseRemoteResult() noexcept {
  if (RemoteResultCursor != nullptr) {
    RequireTableServices().FreeCursor(RemoteResultCursor);
    RemoteResultCursor = nullptr;
  }
  if (RemoteResultDirectory != nullptr) {
    try {
      GetSession()->CloseDataDirectory(RemoteResultDirectory, true);
    } catch (...) {
    }
    RemoteResultDirectory = nullptr;
  }
}

void TQueryStatement::MirrorTransaction() {
  if (StatementKind != skStartTransaction && StatementKind != skRollback && StatementKind != skCommit)
    return;
  TTableServices& services = RequireTableServices();
  const bool inTransaction = services.InTransaction(*Directory);
  if (StatementKind == skStartTransaction) {
    if (!inTransaction) services.StartTransaction(*Directory, true);
  } else if (inTransaction) {
    if (StatementKind == skRollback) {
      services.Rollback(*Directory, true);
    } else {
      services.Commit(*Directory, true, false, true);
    }
  }
}

void TQueryStatement::ExecuteRemote(TDataCursor*& result, std::uint16_t paramCount,
                                    bool progressWanted, const std::uint8_t* values,
                                    std::size_t valuesSize, const TQueryParamDesc* descriptors) {
  TDataSession& session = *GetSession();
  if (paramCount > 0 && values == nullptr) valuesSize = 0;
  CheckParams(paramCount, descriptors, valuesSize);
  const bool paramsWithExecute = session.ServerVersion() >= kParamsWithExecuteServerVersion;
  if (!paramsWithExecute) SetParams(paramCount, descriptors, values, valuesSize);
  executingRemote_ = true;
  try {
    RunRemoteRequest(
        REQUEST_EXECUTESTMT,
        [&] {
          const std::uint8_t progress = progressWanted ? 1 : 0;
          WriteItem(&RemoteHandle, 4);
          if (paramsWithExecute) WriteParamBlock(paramCount, descriptors, values);
          WriteItem(&progress, 1);
        },
        rrExecute);
  } catch (...) {
    executingRemote_ = false;
    throw;
  }
  executingRemote_ = false;
  ExecutionTime = ReadValue<double>(session);
  RowsAffected = ReadValue<std::int32_t>(session);
  if (StatementKind == skSelect) {
    if (paramsWithExecute) {
      // The result came with the prepare reply; without it (its reading
      // failed) the statement must be prepared again.
      if (RemoteResultCursor == nullptr) RaiseSqlError("SQL statement is not prepared");
      RequireTableServices().ReadCursorState(*RemoteResultCursor);
    } else {
      CloseRemoteResult();
      OpenRemoteResult();
    }
    result = RemoteResultCursor;
  }
  MirrorTransaction();
}

}  // namespace korvax::sql
