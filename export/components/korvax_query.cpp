/*
 * Runs a SQL text as a dataset. A new text is parsed into the engine's form and its parameter list
 * is rebuilt; preparing turns that form into one statement on the database's directory; opening or
 * executing packs the parameter values into a byte buffer and runs the statement. With a master
 * attached, unbound parameters are refilled from its fields before an opening. Teardown has a
 * fixed order: the cursor closes first, then the statement goes, then the hold on the database.
 */
#include "components/classlib_field_types.h"
#include "components/korvax_common.h"
#include "components/korvax_query.h"

#include <cstring>

#include "classlib/db_errors.h"
#include "classlib/stored_defs.h"
#include "components/korvax_field_map.h"
#include "engine/sql/cursor_filter_services.h"
#include "engine/sql/cursor_record_services.h"
#include "engine/sql/query_processor.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_engine_services.h"
#include "engine/sql/table_services.h"
#include "engine/table/cursor/data_cursor.h"

namespace korvax::components {

using namespace classlib;

namespace {

// Answers the statement's password requests through the session that PrepareStatement registered
// as user data. The statement itself serves as the requester, so the session counts attempts per
// statement; without a session the answer is no.
bool StatementPassword(void* userData, sql::TQueryStatement* statement) {
  auto* session = static_cast<TKORVAXSession*>(userData);
  return session != nullptr && session->RequestPassword(statement);
}

// Statements bind and run through the process's query processor and the
// table engine's services; the engine's own serve where no other was
// installed.
void EnsureQueryProcessor() {
  static sql::TLocalQueryProcessor local;
  if (sql::QueryProcessor() == nullptr) sql::SetQueryProcessor(&local);
  sql::InstallTableCursorRecordServices();
  sql::InstallTableCursorFilterServices();
  sql::InstallTableEngineServices();
}

}  // namespace

TKORVAXQuery::TKORVAXQuery(TComponent* owner) : TKORVAXDBDataSet(owner) {}

// Marking the component as destroying comes first: RefreshFromMaster checks that state and so does
// not reopen the query while the link is being taken apart.
TKORVAXQuery::~TKORVAXQuery() {
  Destroying();
  try {
    Disconnect();
  } catch (...) {
  }
  statement_.reset();
  dataLink_.SetDataSource(nullptr);
}

// ---- Master ---------------------------------------------------------------------------------

TDataSet* TKORVAXQueryDataLink::GetDetailDataSet() { return query_; }
void TKORVAXQueryDataLink::ActiveChanged() { query_->RefreshFromMaster(); }
void TKORVAXQueryDataLink::RecordChanged(TField* field) {
  if (field == nullptr) query_->RefreshFromMaster();
}
void TKORVAXQueryDataLink::CheckBrowseMode() {
  if (query_->Active()) query_->CheckBrowseMode();
}

void TKORVAXQuery::SetDataSource(TDataSource* source) {
  if (source != nullptr && IsLinkedTo(source, this)) DatabaseError("Circular data links are not allowed.");
  dataLink_.SetDataSource(source);
}

void TKORVAXQuery::ParamsFromMaster() {
  TDataSet* master = dataLink_.DataSet();
  if (master == nullptr) return;
  master->FieldDefs().Update();
  for (int i = 0; i < params_.Count(); ++i) {
    TParam& p = params_[i];
    if (p.Bound()) continue;
    p.AssignField(*master->FieldByName(p.Name()));
    // Clearing the mark keeps the parameter open to the master: were it left bound, the next
    // opening would skip it above and go on with the old record's value.
    p.SetBound(false);
  }
}

void TKORVAXQuery::RefreshFromMaster() {
  if (!Active() || HasState(csDestroying)) return;
  DisableControls();
  try {
    TDataSet* master = dataLink_.DataSet();
    // Closing and opening again sends the query through CreateHandle, where the parameters take
    // the new record's values. A closed master, or one collecting a search key, leaves the present
    // rows as they are.
    if (master != nullptr && master->Active() && master->State() != dsSetKey) {
      Close();
      Open();
    }
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
}

void TKORVAXQuery::GetDetailLinkFields(std::vector<TField*>& masterFields, std::vector<TField*>& detailFields) {
  masterFields.clear();
  detailFields.clear();
  TDataSet* master = dataLink_.DataSet();
  if (master == nullptr) return;
  for (int i = 0; i < params_.Count(); ++i) {
    TField* m = master->FindField(params_[i].Name());
    if (m == nullptr) continue;
    masterFields.push_back(m);
    if (TField* d = FindField(params_[i].Name())) detailFields.push_back(d);
  }
}

// ---- Properties -----------------------------------------------------------------------------

void TKORVAXQuery::SetSQL(const std::string& text) {
  if (text == sql_) return;
  if (!HasState(csReading)) Disconnect();
  sql_ = text;
  TextChanged();
}

void TKORVAXQuery::TextChanged() {
  // During a form read only the engine text is made; the scratch list is thrown away because the
  // form's own parameter data fills params_.
  if (HasState(csReading)) {
    TParams scratch;
    statementText_ = scratch.ParseSQL(sql_, false);
    return;
  }
  Disconnect();
  storedData_.reset();
  if (paramCheck_ || HasState(csDesigning)) {
    TParams fresh;
    statementText_ = fresh.ParseSQL(sql_, true);
    // Values move over by name before the old list is cleared, so a parameter that occurs in both
    // texts keeps its value.
    fresh.AssignValues(params_);
    params_.Clear();
    params_.TakeOver(fresh);
  } else {
    statementText_ = sql_;
  }
  DataEvent(dePropertyChange);
}

void TKORVAXQuery::SetMaxRowCount(std::int32_t value) {
  if (value == maxRowCount_) return;
  maxRowCount_ = value;
  if (statement_) statement_->SetMaxRowCount(value);
}

void TKORVAXQuery::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  CheckInactive();
  readOnly_ = value;
}

// ---- Preparing ------------------------------------------------------------------------------

void TKORVAXQuery::SetPrepared(bool value) {
  if (cursor_ != nullptr) DatabaseError(SDataSetOpen);
  if (value == prepared_) return;
  if (value) {
    if (statementText_.size() < 2) DatabaseError(SNoSQLStatement);
    PrepareStatement(statementText_);
  } else {
    statement_.reset();
  }
  prepared_ = value;
}

void TKORVAXQuery::PrepareStatement(const std::string& text) {
  // The statement needs a directory; an explicit prepare holds the database
  // under flag 1 until the statement goes.
  bool heldHere = false;
  if (Database() == nullptr) {
    TKORVAXDBDataSet::SetDBFlag(1, true);
    heldHere = true;
  }
  EnsureQueryProcessor();
  try {
    // The statement is built in a local and handed to the member only after Prepare succeeds, so a
    // failure frees it and leaves the member untouched. RequestLive is read here alone, so a later
    // change of it needs a new prepare.
    auto st = std::make_unique<sql::TQueryStatement>(&DirectoryHandle());
    st->RequestLive = requestLive_;
    st->SetMaxRowCount(maxRowCount_);
    st->SetSessionCallback(Database()->Session(), &StatementPassword);
    st->Prepare(text);
    statement_ = std::move(st);
  } catch (...) {
    if (heldHere) TKORVAXDBDataSet::SetDBFlag(1, false);
    throw;
  }
}

// Frees the statement before releasing the database, because the statement works on that
// database's directory. Raises while a cursor is open.
void TKORVAXQuery::FreeStatement() {
  SetPrepared(false);
  TKORVAXDBDataSet::SetDBFlag(1, false);
}

void TKORVAXQuery::Disconnect() {
  Close();
  FreeStatement();
}

// Giving up the last flag also drops the statement, before the base releases the flag. If flags 0
// and 1 are set and 0 goes, flag 1 makes others true and the statement stays; clearing 1
// afterwards finds no other flag and frees it. An open cursor holds this back, since SetPrepared
// would raise.
void TKORVAXQuery::SetDBFlag(int flag, bool value) {
  if (!value && DBFlag(flag)) {
    bool others = false;
    for (int f = 0; f < 16; ++f)
      if (f != flag && DBFlag(f)) others = true;
    if (!others && cursor_ == nullptr) SetPrepared(false);
  }
  TKORVAXDBDataSet::SetDBFlag(flag, value);
}

// ---- Opening and executing --------------------------------------------------------------------

TDataCursor* TKORVAXQuery::CreateHandle() {
  if (sql_.empty()) DatabaseError(SNoSQLStatement);
  SetPrepared(true);
  if (dataLink_.DataSource() != nullptr) ParamsFromMaster();
  return ExecuteStatement();
}

void TKORVAXQuery::ExecSQL() {
  CheckInactive();
  if (sql_.empty()) DatabaseError(SNoSQLStatement);
  SetPrepared(true);
  TDataCursor* result = ExecuteStatement();
  // A result owned by the statement goes with it, so deleting it here would free it twice. Any
  // other result has no further owner and is closed and deleted on the spot.
  if (result != nullptr && !result->TableOptions().OwnedByStatement) {
    result->Close();
    delete result;
  }
}

void TKORVAXQuery::DoQueryProgress(void* userData, sql::TQueryStatement*, int percent, bool& abort) {
  auto* self = static_cast<TKORVAXQuery*>(userData);
  if (self->OnQueryProgress) self->OnQueryProgress(*self, static_cast<std::uint16_t>(percent), abort);
}

// Packs each parameter as one flag byte, 0 for null and 1 for a value, followed by its data. Sizes
// of 4 and 10 give a total of 5 + 11 = 16, with slots at offsets 0 and 5 and the data at 1 and 6.
// Descriptors run in the same order as the slots.
TDataCursor* TKORVAXQuery::ExecuteStatement() {
  TDataCursor* result = nullptr;
  const bool progress = static_cast<bool>(OnQueryProgress);
  try {
    statement_->SetProgressCallback(this, &TKORVAXQuery::DoQueryProgress);
    if (params_.Count() == 0) {
      statement_->Execute(result, 0, progress, nullptr, 0, nullptr);
    } else {
      if (params_.Count() > kMaxQueryParams) DatabaseError(SParamBufferTooLarge);
      // Offsets and sizes in size_t; what the 16-bit descriptor fields
      // cannot hold is refused rather than wrapped.
      std::size_t total = 0;
      // A negative size counts as 0 here so that it cannot shrink the total; the packing loop then
      // refuses it.
      for (int i = 0; i < params_.Count(); ++i)
        total += static_cast<std::size_t>(std::max<std::int32_t>(GetParamDataSize(params_[i]), 0)) + 1;
      // With the total at most 65535, every offset below it fits the descriptor's 16 bits.
      if (total > kMaxParamBufferSize) DatabaseError(SParamBufferTooLarge);
      std::vector<std::uint8_t> values(total, 0);
      std::vector<sql::TQueryParamDesc> descriptors;
      descriptors.reserve(static_cast<std::size_t>(params_.Count()));
      // Declared outside the loop so that whatever GetParamData leaves in it lives until Execute
      // has returned.
      TParamTextKeeper keeper;
      std::size_t offset = 0;
      for (int i = 0; i < params_.Count(); ++i) {
        const TParam& p = params_[i];
        sql::TQueryParamDesc d = ZeroFieldDefinition();
        d.FieldNo = static_cast<std::uint16_t>(i + 1);
        d.FieldName.Assign(p.Name().substr(0, 30));
        d.DataType = GetParamFieldType(p);
        if (d.DataType == 0) DatabaseErrorFmt(SNoParameterValue, p.Name());
        d.SubType = d.DataType == 3 ? FieldToEngineType(p.DataType()).SubType : 0;
        const std::int32_t size = GetParamDataSize(p);
        if (size < 0 || size > 255) DatabaseError(SParamBufferTooLarge);
        d.PhysicalSize = static_cast<std::uint8_t>(size);
        d.PhysicalScale = d.DataType == 8 ? 4 : 0;
        d.Offset = static_cast<std::uint16_t>(offset);
        std::uint8_t* slot = values.data() + offset;
        GetParamData(p, slot + 1, keeper);
        if (!p.IsNull()) {
          // Data starts at slot[1], so slot[n] is the last character: "ab" with two blanks has n
          // 4, clears slot[4] and slot[3] and ends with n 2 and flag 1. Three blanks end with n 0
          // and flag 0.
          if (d.DataType == 1) {
            // Trailing blanks go; a blank text is passed as null.
            std::size_t n = strnlen(reinterpret_cast<const char*>(slot + 1), static_cast<std::size_t>(size));
            while (n > 0 && slot[n] == ' ') slot[n--] = 0;
            slot[0] = n > 0 ? 1 : 0;
          } else {
            slot[0] = 1;
          }
        }
        offset += static_cast<std::size_t>(size) + 1;
        descriptors.push_back(d);
      }
      statement_->Execute(result, static_cast<std::uint16_t>(params_.Count()), progress, values.data(),
                          values.size(), descriptors.data());
    }
  } catch (const EKORVAXEngineError& e) {
    // A parse error drops the statement, so the next run prepares anew; a failure in doing so is
    // swallowed to let the engine's error through.
    if (e.EngineCode() == KORVAX_SQLPARSE) {
      try {
        SetPrepared(false);
      } catch (...) {
      }
    }
    throw;
  }
  rowsAffected_ = statement_->RowsAffected;
  executionTime_ = statement_->ExecutionTime;
  if (result != nullptr && result->ReadOnly()) readOnly_ = true;
  return result;
}

// ---- Stored form --------------------------------------------------------------------------

void TKORVAXQuery::GetPublishedProperties(TPropertyList& list) {
  TKORVAXDBDataSet::GetPublishedProperties(list);
  list.String("EngineVersion", [this] { return EngineVersion(); }, [this](const std::string& v) { SetEngineVersion(v); });
  list.Component(
      "DataSource", [this]() -> TComponent* { return DataSource(); },
      [this](TComponent* c) {
        auto* source = dynamic_cast<TDataSource*>(c);
        if (source == nullptr) throw Exception("'" + c->Name() + "' is not a data source");
        SetDataSource(source);
      });
  list.Boolean("ParamCheck", [this] { return ParamCheck(); }, [this](bool v) { SetParamCheck(v); }, true);
  list.Boolean("RequestLive", [this] { return RequestLive(); }, [this](bool v) { SetRequestLive(v); }, false);
  list.Integer(
      "MaxRowCount", [this] { return MaxRowCount(); },
      [this](std::int64_t v) {
        // Checked in 64 bits, before the cast could change the number.
        if (v < INT32_MIN || v > INT32_MAX) throw Exception("MaxRowCount " + std::to_string(v) + " is out of range");
        SetMaxRowCount(static_cast<std::int32_t>(v));
      },
      -1);
  list.String("SQL", [this] { return SQL(); }, [this](const std::string& v) { SetSQL(v); });
  list.Collection(
      "Params", [this](TWriter& w) { WriteParams(w, params_); },
      [this](TReader& r) {
        // As the setter: the values of parameters of the same names.
        TParams values;
        ReadParams(r, values);
        SetParams(values);
      },
      [] { return false; });
  list.Boolean("ReadOnly", [this] { return ReadOnly(); }, [this](bool v) { SetReadOnly(v); }, false);
  list.Event("OnQueryProgress", OnQueryProgress);
  list.Event("OnSaveProgress", OnSaveProgress);
  list.Event("OnImportProgress", OnImportProgress);
  list.Event("OnExportProgress", OnExportProgress);
}

void TKORVAXQuery::DefineProperties(TFiler& filer) {
  TKORVAXDBDataSet::DefineProperties(filer);
  // The last argument lets the writer run only with a value present, so the dereference holds. A
  // block read as empty still counts as present.
  filer.DefineBinaryProperty(
      "Data",
      [this](TStream& s) {
        s.SetPosition(0);
        storedData_ = s.ReadAll();
      },
      [this](TStream& s) { s.WriteAll(*storedData_); }, storedData_.has_value());
  const auto* ancestor = dynamic_cast<const TKORVAXQuery*>(filer.Ancestor());
  const bool paramsDiffer = ancestor != nullptr ? !params_.IsEqual(ancestor->params_) : params_.Count() > 0;
  filer.DefineProperty(
      "ParamData", [this](TReader& r) { ReadParams(r, params_); }, [this](TWriter& w) { WriteParams(w, params_); },
      paramsDiffer);
}

}  // namespace korvax::components
