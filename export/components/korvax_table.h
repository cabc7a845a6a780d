// TKORVAXTable: one table of a database component opened directly through
// an engine cursor, in the order of IndexName or IndexFieldNames.  Field and
// index definitions come from the table's files; Locate and Lookup use a
// clone of the cursor on an index that serves the key fields.  The table can
// be created from FieldDefs and IndexDefs, emptied, renamed and deleted.
#pragma once

#include <memory>
#include <string>

#include "classlib/data_links.h"
#include "classlib/fields.h"
#include "components/korvax_dataset.h"
#include "components/korvax_restructure_defs.h"

namespace korvax::components {

inline constexpr const char* SMissingTableName = "Missing table name.";
inline constexpr const char* SInMemoryNeedsFields =
    "You must define at least one field before you can open an in-memory table at design-time";
inline constexpr const char* STooManyFieldDefs = "A table can have at most 1024 fields.";
inline constexpr const char* STooManyIndexDefs = "A table can have at most 30 secondary indexes.";
inline constexpr const char* SCircularDataLink = "Circular data links are not allowed.";

// Limits of a new table's definitions.
inline constexpr int kMaxTableFieldDefs = 1024;
inline constexpr int kMaxTableSecondaryIndexes = 30;

// Why a restructure would lose data (OnDataLost).
enum TDataLossCause : std::uint8_t { dlcFieldDeleted, dlcFieldConverted, dlcFieldTruncated, dlcIndexDeleted };

// Events of the table's maintenance operations.  The component publishes
// and stores them; nothing in this system raises them.
using TSteppedProgressEvent =
    classlib::TMethod<void(classlib::TDataSet& sender, const std::string& step, std::uint16_t percentDone)>;
using TLogEvent = classlib::TMethod<void(classlib::TDataSet& sender, const std::string& logMessage)>;
using TDataLostEvent =
    classlib::TMethod<void(classlib::TDataSet& sender, TDataLossCause cause, const std::string& contextInfo,
                           bool& continueRestructure, bool& stopAsking)>;

class TKORVAXTable : public TKORVAXDBDataSet {
 public:
  explicit TKORVAXTable(classlib::TComponent* owner);
  ~TKORVAXTable() override;

  std::string ClassName() const override { return "TKORVAXTable"; }
  // EngineVersion, Exclusive, FieldDefs and IndexDefs (stored when
  // StoreDefs is on and there is a definition), IndexFieldNames,
  // IndexName, the maintenance events, OnImportProgress, OnExportProgress,
  // MasterFields, MasterSource, ReadOnly, TableName, StoreDefs; after the
  // dataset base's.
  void GetPublishedProperties(classlib::TPropertyList& list) override;

  TSteppedProgressEvent OnVerifyProgress, OnRepairProgress, OnUpgradeProgress;
  TLogEvent OnVerifyLog, OnRepairLog, OnUpgradeLog;
  TProgressEvent OnIndexProgress, OnCopyProgress, OnOptimizeProgress, OnRestructureProgress;
  TDataLostEvent OnDataLost;

  // Owned for the table's lifetime.
  TRestructureFieldDefs& RestructureFieldDefs() const noexcept { return *restructureFieldDefs_; }
  TRestructureIndexDefs& RestructureIndexDefs() const noexcept { return *restructureIndexDefs_; }

  std::string EngineVersion() const { return TKORVAXSession::kEngineVersion; }
  void SetEngineVersion(const std::string&) {}

  const std::string& TableName() const noexcept { return tableName_; }
  void SetTableName(const std::string& name);
  std::string IndexName() const { return indexByFields_ ? std::string() : indexText_; }
  void SetIndexName(const std::string& name) { SetIndex(name, false); }
  std::string IndexFieldNames() const { return indexByFields_ ? indexText_ : std::string(); }
  void SetIndexFieldNames(const std::string& names) { SetIndex(names, true); }
  bool Exclusive() const noexcept { return exclusive_; }
  void SetExclusive(bool value);
  bool ReadOnly() const noexcept { return readOnly_; }
  void SetReadOnly(bool value);
  bool StoreDefs() const noexcept { return storeDefs_; }
  void SetStoreDefs(bool value) noexcept { storeDefs_ = value; }
  bool InMemory() const noexcept { return inMemory_; }

  // Master and detail: the records whose leading index fields equal the
  // master's MasterFields (";"-separated) in its current record.
  classlib::TDataSource* MasterSource() const noexcept { return masterLink_.DataSource(); }
  void SetMasterSource(classlib::TDataSource* source);
  const std::string& MasterFields() const noexcept { return masterLink_.FieldNames(); }
  void SetMasterFields(const std::string& names) { masterLink_.SetFieldNames(names); }
  classlib::TDataSource* GetDataSource() override { return masterLink_.DataSource(); }
  // The master's fields and this table's fields that they set.
  void GetDetailLinkFields(std::vector<classlib::TField*>& masterFields, std::vector<classlib::TField*>& detailFields);

  classlib::TIndexDefs& IndexDefs() noexcept { return indexDefs_; }
  void SetIndexDefs(const classlib::TIndexDefs& defs) { indexDefs_.Assign(defs); }

  // ---- Table maintenance ------------------------------------------------------------
  // Creates the table from FieldDefs (or the persistent data fields) and
  // IndexDefs; at most 1024 fields and 30 secondary indexes.
  void CreateTable();
  void DeleteTable();
  // Deletes every record, keeping the definitions (needs the table closed).
  void EmptyTable();
  void RenameTable(const std::string& newName);
  bool Exists();

  // dePropertyChange marks IndexDefs and both restructure lists as not
  // updated.
  void DataEvent(classlib::TDataEvent event, const void* info = nullptr) override;
  void UpdateIndexDefs() override;

 protected:
  korvax::TDataCursor* CreateHandle() override;
  void DestroyHandle() override;
  void DestroyLookupCursor() override;
  korvax::TDataCursor* GetLookupCursor(const std::string& keyFields, bool caseInsensitive) override;
  void InitFieldDefs() override;
  bool GetCanModify() override { return TKORVAXDBDataSet::GetCanModify() && !readOnly_; }
  void DatabaseNameStored() override;
  void PrepareCursor() override;
  void DoOnNewRecord() override;
  // A definition changed: the definitions go into the stored form.
  void DefChanged(const void* sender) override;

 private:
  std::unique_ptr<korvax::TDataCursor> NewCursor(bool exclusive, bool readOnly);
  std::string ResolveIndexName();
  void SetIndex(const std::string& text, bool byFields);
  void DesignTimeOpen();
  void DesignTimeClose();
  bool MasterRangeWanted() const { return masterLink_.Active() && !masterLink_.Fields().empty(); }
  void MasterChanged();
  void MasterDisabled();
  // Runs body on the table's operations object (closed table, exclusive).
  template <typename F>
  void WithTableOps(F&& body);

  bool storeDefs_ = false;
  classlib::TIndexDefs indexDefs_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool inMemory_ = false;
  bool indexByFields_ = false;
  std::string tableName_;
  std::string indexText_;
  std::unique_ptr<korvax::TDataCursor> lookupCursor_;
  std::string lookupFields_;
  bool lookupCaseInsensitive_ = false;
  bool lookupMade_ = false;
  classlib::TMasterDataLink masterLink_{this};
  std::unique_ptr<TRestructureFieldDefs> restructureFieldDefs_;
  std::unique_ptr<TRestructureIndexDefs> restructureIndexDefs_;
};

}  // namespace korvax::components
