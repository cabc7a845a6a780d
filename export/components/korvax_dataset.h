// TKORVAXDataSet: one engine cursor shown as a dataset of the class
// library, and TKORVAXDBDataSet, which binds it to a database component.
//
// Record buffer (one per framework buffer, zero-filled when made):
//   [0, RecordSize)                 the engine record (cursor record buffer)
//   [RecordSize, InfoOffset)        calculated fields: per field a has-value
//                                   byte and its data
//   [InfoOffset, InfoOffset + 8)    record number (i32), bookmark flag (u8)
//   [BookmarkOffset, BufferSize)    the bookmark (GetKeySize bytes)
// Sizes are computed in size_t and a layout above kMaxDataSetBufferSize is
// refused, so no offset can wrap.
//
// Key buffers: six, each an 8-byte header (modified flag, i32 field count)
// and one engine record.  1 range start, 2 range end, 3 and 4 the applied
// range, 5 the copy restored when a key edit is cancelled; 0 is not used by
// the key operations.
//
// Engine failures arrive as EKORVAXEngineError; the dataset catches them only
// where it needs the code (8705/8706 while fetching and in block reads, 8708
// when reading blobs) and raises everything else again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classlib/dataset.h"
#include "classlib/filer.h"
#include "components/korvax_database.h"
#include "engine/errors/engine_error.h"
#include "engine/table/files/field_defs.h"

namespace korvax {
class TDataCursor;
}

namespace korvax::components {

class TKORVAXBlobStream;

using TProgressEvent = classlib::TMethod<void(classlib::TDataSet& sender, std::uint16_t percentDone)>;

// Messages of the datasets' refusals.
inline constexpr const char* SHandleError = "Error creating table handle.";
inline constexpr const char* SNotEditingTable = "Table is not in edit or insert mode.";
inline constexpr const char* SNotIndexField = "Field %s is not in the current index.";
inline constexpr const char* SFieldCannotBeModified = "Field %s cannot be modified.";
inline constexpr const char* SIndexFieldOutOfRange = "Field index out of range.";
inline constexpr const char* SCannotAccessIndexField = "Cannot access index field %s.";
inline constexpr const char* SRecordTooLarge = "Record size is too large for a dataset buffer.";

// Largest record buffer (record, calculated fields, info, bookmark).
inline constexpr std::size_t kMaxDataSetBufferSize = 1u << 24;
// Bytes of the info area and of a key buffer's header.
inline constexpr std::size_t kInfoAreaSize = 8;
inline constexpr std::size_t kKeyHeaderSize = 8;
inline constexpr int kKeyBufferCount = 6;
enum TKeyIndex : int {
  kiLookup = 0, kiRangeStart = 1, kiRangeEnd = 2, kiCurRangeStart = 3, kiCurRangeEnd = 4, kiSave = 5,
};
// Retries of a blob read after the record changed under it (8708).
inline constexpr int kBlobReadRetries = 3;

class TKORVAXDataSet : public classlib::TDataSet {
 public:
  explicit TKORVAXDataSet(classlib::TComponent* owner);
  ~TKORVAXDataSet() override;

  // The cursor shown; null while closed.
  korvax::TDataCursor* Handle() const noexcept { return cursor_; }

  bool AutoDisplayLabels() const noexcept { return autoDisplayLabels_; }
  void SetAutoDisplayLabels(bool value);
  bool CopyOnAppend() const noexcept { return copyOnAppend_; }
  void SetCopyOnAppend(bool value) noexcept { copyOnAppend_ = value; }
  TProgressEvent OnImportProgress, OnExportProgress;

  // Published properties of the datasets: Active, AutoCalcFields,
  // AutoDisplayLabels, CopyOnAppend, Filter, Filtered, FilterOptions and
  // the framework's events.  The table and query add OnImportProgress and
  // OnExportProgress in their own places.
  void GetPublishedProperties(classlib::TPropertyList& list) override;

  // ---- Framework operations answered here ---------------------------------------
  bool GetFieldData(classlib::TField* field, void* buffer) override;
  bool GetFieldData(std::int32_t fieldNo, void* buffer) override;
  void SetFieldData(classlib::TField* field, const void* buffer) override;
  std::unique_ptr<classlib::TStream> CreateBlobStream(classlib::TField* field,
                                                      classlib::TBlobStreamMode mode) override;
  void CloseBlob(classlib::TField* field) override;
  void SetStateFieldValue(classlib::TDataSetState state, classlib::TField* field,
                          const classlib::Variant& value) override;
  bool BookmarkValid(const std::uint8_t* bookmark) override;
  int CompareBookmarks(const std::uint8_t* b1, const std::uint8_t* b2) override;
  void Post() override;
  void Cancel() override;
  bool Locate(const std::string& keyFields, const classlib::Variant& keyValues,
              std::uint8_t options) override;
  classlib::Variant Lookup(const std::string& keyFields, const classlib::Variant& keyValues,
                           const std::string& resultFields) override;
  // Several key fields: one value per field, in order.
  bool LocateValues(const std::string& keyFields, const std::vector<classlib::Variant>& keyValues,
                    std::uint8_t options);
  // The values of resultFields of the record found; empty when none is.
  std::vector<classlib::Variant> LookupValues(const std::string& keyFields,
                                              const std::vector<classlib::Variant>& keyValues,
                                              const std::string& resultFields);

  // The record buffer that field access uses in the current state (null
  // when there is none).
  std::uint8_t* GetActiveRecBuf();
  // Bytes read of the blob (whole value) into buffer.
  std::int32_t ReadBlobField(std::int32_t fieldNo, std::vector<std::uint8_t>& buffer) {
    return GetBlobFieldData(fieldNo, buffer);
  }
  // The same into the room that room(size) hands out for the value's size
  // bytes (asked only for a value that is not empty); answers the bytes read.
  std::int32_t ReadBlobFieldTo(std::int32_t fieldNo, const std::function<std::uint8_t*(std::uint32_t)>& room);
  std::size_t RecordSize() const noexcept { return recordSize_; }
  std::size_t BufferSize() const noexcept { return bufferSize_; }
  // Number of records of the current block (block-read mode).
  std::int32_t BlockTotal() const noexcept { return blockTotal_; }

  // The search used by Locate and Lookup.
  bool LocateRecord(const std::string& keyFields, const std::vector<classlib::Variant>& keyValues,
                    bool syncCursor, std::uint8_t options);

 protected:
  // ---- Cursor supplied by descendants --------------------------------------------
  virtual korvax::TDataCursor* CreateHandle() { return nullptr; }
  // Closes and frees the cursor unless its statement owns it.
  virtual void DestroyHandle();
  virtual void DestroyLookupCursor() {}
  virtual korvax::TDataCursor* GetLookupCursor(const std::string& keyFields, bool caseInsensitive) {
    return nullptr;
  }
  virtual void PrepareCursor() {}

  // ---- TDataSet ---------------------------------------------------------------------
  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  bool IsCursorOpen() const override { return cursor_ != nullptr; }
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override;
  std::uint8_t* AllocRecordBuffer() override;
  void FreeRecordBuffer(std::uint8_t*& buffer) override;
  void InternalInitRecord(std::uint8_t* buffer) override;
  void InitRecord(std::uint8_t* buffer) override;
  void ClearCalcFields(std::uint8_t* buffer) override;
  std::int32_t GetRecordSize() override { return static_cast<std::int32_t>(recordSize_); }
  classlib::TGetResult GetRecord(std::uint8_t* buffer, classlib::TGetMode mode, bool doCheck) override;
  bool GetCurrentRecord(std::uint8_t* buffer) override;
  int GetNextRecords() override;
  int GetPriorRecords() override;
  std::int32_t GetRecordCount() override;
  std::int32_t GetRecNo() override;
  void SetRecNoValue(std::int32_t value) override;
  bool IsSequenced() override;
  bool GetCanModify() override { return canModify_; }
  void InternalFirst() override;
  void InternalLast() override;
  void InternalRefresh() override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalDelete() override;
  void InternalInsert() override;
  void InternalCancel() override;
  void InternalAddRecord(std::uint8_t* buffer, bool append) override;
  void DoOnNewRecord() override;
  std::int32_t GetBlobFieldData(std::int32_t fieldNo, std::vector<std::uint8_t>& buffer) override;
  bool GetIsIndexField(classlib::TField* field) override;
  classlib::TBookmarkFlag GetBookmarkFlag(const std::uint8_t* buffer) override;
  void SetBookmarkFlag(std::uint8_t* buffer, classlib::TBookmarkFlag flag) override;
  void GetBookmarkData(const std::uint8_t* buffer, std::uint8_t* data) override;
  void SetBookmarkData(std::uint8_t* buffer, const std::uint8_t* data) override;
  void InternalGotoBookmark(const std::uint8_t* bookmark) override;
  void InternalSetToRecord(std::uint8_t* buffer) override;
  void SetBlockReadSize(std::int32_t value) override;
  void BlockReadNext() override;
  void SetFilterText(const std::string& text) override;
  void SetFilterOptions(std::uint8_t options) override;
  void SetFiltered(bool value) override;
  void SetOnFilterRecord(FilterRecordEvent handler) override;
  bool FindRecord(bool restart, bool goForward) override;

  // ---- Key buffers and ranges (used by the table component) -------------------
  std::uint8_t* KeyBuffer(int index) const;
  std::uint8_t* KeyRecord(int index) const { return KeyBuffer(index) + kKeyHeaderSize; }
  bool KeyModified(int index) const;
  std::int32_t KeyFieldCount(int index) const;
  void ClearKeyBuffer(int index);
  bool ApplyKeyRange();
  bool ClearKeyRange();
  void LoadKeysFromMasterFields(const std::vector<classlib::TField*>& masterFields);
  classlib::TField* IndexField(int index);
  void SwitchToIndex(const std::string& indexName);
  void ReadIndexLayout();
  std::int32_t IndexFieldCount() const noexcept { return indexFieldCount_; }

  // The cursor's field list as class-library field definitions.
  void ReadFieldDefs(korvax::TDataCursor& cursor);

  korvax::TDataCursor* cursor_ = nullptr;

 private:
  friend class TKORVAXBlobStream;

  void ComputeLayout();
  void FindFieldSlots();
  // GetFieldData of a field of the engine record (fieldNo 1 and up).
  bool ReadDataField(std::int32_t fieldNo, void* buffer);
  // GetFieldData of a field kept beside the engine record (fieldNo 0 and below).
  bool ReadCalcField(classlib::TField* field, void* buffer);
  // Display labels from the engine descriptions and origins of the fields.
  void ApplyEngineFieldInfo(bool labels, bool origins);
  std::uint8_t* InfoArea(const std::uint8_t* buffer) const {
    return const_cast<std::uint8_t*>(buffer) + infoOffset_;
  }
  void AllocKeyBuffers();
  void FreeKeyBuffers() noexcept;
  void FinishKeyEdit(bool posted);
  void MakeTextFilter();
  void MakeRecordFilter();
  void ActivateFilters();
  void DeactivateFilters();
  void ReplaceFilter(void*& slot, void* filter);
  static bool RecordFilterCallback(void* userData, korvax::TDataCursor& cursor, const std::uint8_t* record,
                                   std::int32_t number);
  // The first record of on, in its order, that the locate condition passes.
  bool FilterSearch(korvax::TDataCursor& on, const std::vector<classlib::TField*>& fields,
                    const std::vector<classlib::Variant>& values, std::uint8_t options, std::uint8_t* record);

  void* textFilter_ = nullptr;
  void* recordFilter_ = nullptr;
  std::uint8_t* filterRecord_ = nullptr;
  std::array<std::uint16_t, 16> indexFieldNumbers_{};
  bool indexCaseInsensitive_ = false;
  bool canModify_ = false;
  std::size_t keySize_ = 0;
  std::vector<std::uint8_t> oldValueBuffer_;
  std::array<std::vector<std::uint8_t>, kKeyBufferCount> keyBuffers_;
  int currentKey_ = kiRangeStart;
  std::int32_t indexFieldCount_ = 0;
  std::size_t recordSize_ = 0;
  std::size_t bookmarkOffset_ = 0;
  std::size_t infoOffset_ = 0;
  std::size_t bufferSize_ = 0;
  std::size_t bookmarkSize_ = 0;
  std::int32_t blockCapacity_ = 0;
  std::int32_t blockPosition_ = 0;
  std::int32_t blockCount_ = 0;
  std::int32_t blockTotal_ = 0;
  std::vector<std::uint8_t> blockBuffer_;
  // Where each field of the cursor lies in a record buffer (index: field
  // number - 1), found at open; empty when one of them has no place, and
  // the fields are then read through the cursor's GetField.
  std::vector<korvax::TFieldSlot> fieldSlots_;
  bool autoDisplayLabels_ = false;
  bool copyOnAppend_ = false;
};

// A dataset bound by name to a database component of a session while it
// uses it (usage flags 0..15: 0 open cursor, 1 prepared statement, 3 table
// maintenance, 4 field definitions, 5 index definitions).
class TKORVAXDBDataSet : public TKORVAXDataSet, public TDatabaseDataSet, public TSessionNameClient {
 public:
  explicit TKORVAXDBDataSet(classlib::TComponent* owner);
  ~TKORVAXDBDataSet() override;

  const std::string& DatabaseName() const noexcept { return databaseName_; }
  virtual void SetDatabaseName(const std::string& name);
  // The base's published properties, then DatabaseName and SessionName.
  void GetPublishedProperties(classlib::TPropertyList& list) override;
  const std::string& SessionName() const noexcept override { return sessionName_; }
  void SetSessionName(const std::string& name) override;
  // The database held while a usage flag is set.
  TKORVAXDatabase* Database() const noexcept { return database_; }
  // The held database's directory; "Cannot perform this operation on a
  // closed database." without one.
  korvax::TDataDirectory& DirectoryHandle() const;

  void Disconnect() override { Close(); }
  virtual void SetDBFlag(int flag, bool value);
  bool DBFlag(int flag) const noexcept { return (dbFlags_ >> flag & 1u) != 0; }

 protected:
  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  // Runs body with the usage flag set, clearing it afterwards (also after a
  // failure).
  template <typename F>
  void WithDBFlag(int flag, F&& body) {
    SetDBFlag(flag, true);
    try {
      body();
    } catch (...) {
      SetDBFlag(flag, false);
      throw;
    }
    SetDBFlag(flag, false);
  }
  // Called by SetDatabaseName before the name is stored.
  virtual void DatabaseNameChanging() {}
  virtual void DatabaseNameStored() {}

 private:
  std::uint16_t dbFlags_ = 0;
  TKORVAXDatabase* database_ = nullptr;
  std::string databaseName_;
  std::string sessionName_;
};

}  // namespace korvax::components
