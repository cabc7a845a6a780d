// TKORVAXQuery: one SQL text run through the SQL engine, its result shown as
// a dataset.  The query holds the text, its parameters and, while prepared,
// one statement on its database's directory.  Opening prepares when needed,
// binds the parameter values, executes and shows the result cursor; a live
// result of a single table is the source table's own cursor, which belongs
// to the statement and goes with it.  Every close frees the statement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classlib/data_links.h"
#include "classlib/params.h"
#include "components/korvax_dataset.h"

namespace korvax::sql {
class TQueryStatement;
}

namespace korvax::components {

inline constexpr const char* SNoSQLStatement = "No SQL statement available";
inline constexpr const char* SParamBufferTooLarge = "Parameter values do not fit the value buffer.";

// Parameters handed to one execution, and the largest value buffer.
inline constexpr int kMaxQueryParams = 1024;
inline constexpr std::size_t kMaxParamBufferSize = 65535;

class TKORVAXQuery;

// The link of a query to the master whose current record supplies the
// values of its parameters: moving the master reopens the query.
class TKORVAXQueryDataLink : public classlib::TDetailDataLink {
 public:
  explicit TKORVAXQueryDataLink(TKORVAXQuery* query) : query_(query) {}
  classlib::TDataSet* GetDetailDataSet() override;

 protected:
  void ActiveChanged() override;
  void RecordChanged(classlib::TField* field) override;
  void CheckBrowseMode() override;

 private:
  TKORVAXQuery* query_;
};

using TQueryProgressEvent =
    classlib::TMethod<void(TKORVAXDataSet& sender, std::uint16_t percentDone, bool& abortQuery)>;

class TKORVAXQuery : public TKORVAXDBDataSet {
 public:
  explicit TKORVAXQuery(classlib::TComponent* owner);
  ~TKORVAXQuery() override;

  std::string ClassName() const override { return "TKORVAXQuery"; }
  // EngineVersion, DataSource, ParamCheck, RequestLive, MaxRowCount, SQL,
  // Params (not stored: "ParamData" carries them), ReadOnly and the
  // events; after the dataset base's.
  void GetPublishedProperties(classlib::TPropertyList& list) override;
  // "Data": the stored data, binary, written only when present.
  // "ParamData": Params, written when they differ from the ancestor's
  // (TParams::IsEqual) or, without an ancestor, when there is one.
  void DefineProperties(classlib::TFiler& filer) override;

  // The "Data" block of the form stream; none unless one was read or set.
  // Discarded whenever the SQL text changes (outside a form read).
  const std::optional<std::string>& StoredData() const noexcept { return storedData_; }
  void SetStoredData(std::optional<std::string> data) { storedData_ = std::move(data); }

  std::string EngineVersion() const { return TKORVAXSession::kEngineVersion; }
  void SetEngineVersion(const std::string&) {}

  // The SQL text (lines joined by line breaks).
  const std::string& SQL() const noexcept { return sql_; }
  void SetSQL(const std::string& text);
  classlib::TParams& Params() noexcept { return params_; }
  void SetParams(const classlib::TParams& params) { params_.AssignValues(params); }
  classlib::TParam& ParamByName(const std::string& name) { return params_.ParamByName(name); }
  bool ParamCheck() const noexcept { return paramCheck_; }
  void SetParamCheck(bool value) noexcept { paramCheck_ = value; }
  bool RequestLive() const noexcept { return requestLive_; }
  void SetRequestLive(bool value) noexcept { requestLive_ = value; }
  std::int32_t MaxRowCount() const noexcept { return maxRowCount_; }
  void SetMaxRowCount(std::int32_t value);
  bool ReadOnly() const noexcept { return readOnly_; }
  void SetReadOnly(bool value);
  // The text given to the engine ("?" in place of the parameter names).
  const std::string& StatementText() const noexcept { return statementText_; }

  bool Prepared() const noexcept { return prepared_; }
  void SetPrepared(bool value);
  void Prepare() { SetPrepared(true); }
  void UnPrepare() { FreeStatement(); }
  // Runs a statement that gives no result (or ignores the one it gives).
  void ExecSQL();
  std::int32_t RowsAffected() const noexcept { return rowsAffected_; }
  double ExecutionTime() const noexcept { return executionTime_; }
  korvax::sql::TQueryStatement* StatementHandle() const noexcept { return statement_.get(); }

  // The master data source; unbound parameters take its fields' values.
  classlib::TDataSource* DataSource() const noexcept { return dataLink_.DataSource(); }
  void SetDataSource(classlib::TDataSource* source);
  classlib::TDataSource* GetDataSource() override { return dataLink_.DataSource(); }
  void GetDetailLinkFields(std::vector<classlib::TField*>& masterFields, std::vector<classlib::TField*>& detailFields);

  TQueryProgressEvent OnQueryProgress;
  TProgressEvent OnSaveProgress;

  void Disconnect() override;
  void SetDBFlag(int flag, bool value) override;

 protected:
  korvax::TDataCursor* CreateHandle() override;
  bool GetCanModify() override { return TKORVAXDBDataSet::GetCanModify() && !readOnly_; }
  void DatabaseNameChanging() override { FreeStatement(); }

 private:
  friend class TKORVAXQueryDataLink;
  void TextChanged();
  void ParamsFromMaster();
  void RefreshFromMaster();
  void PrepareStatement(const std::string& text);
  void FreeStatement();
  korvax::TDataCursor* ExecuteStatement();
  static void DoQueryProgress(void* userData, korvax::sql::TQueryStatement* statement, int percent,
                              bool& abort);

  std::unique_ptr<korvax::sql::TQueryStatement> statement_;
  std::string sql_;
  bool prepared_ = false;
  classlib::TParams params_;
  std::string statementText_;
  bool requestLive_ = false;
  std::int32_t maxRowCount_ = -1;
  bool paramCheck_ = true;
  bool readOnly_ = false;
  std::optional<std::string> storedData_;
  std::int32_t rowsAffected_ = 0;
  double executionTime_ = 0;
  TKORVAXQueryDataLink dataLink_{this};
};

}  // namespace korvax::components
