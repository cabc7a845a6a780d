// TDataSet: the dataset framework.  A descendant supplies a cursor over
// records through the protected virtual operations; the framework keeps a
// window of record buffers over that cursor, the state machine (browse,
// edit, insert and the temporary states), the events and the fields.
//
// Record buffers: BufferCount buffers form the window of visible records
// (one unless more are asked for), one more serves as the scratch buffer
// (the fetch target while the window scrolls, TempBuffer).  Every buffer is
// made by AllocRecordBuffer and freed by FreeRecordBuffer; its layout is the
// descendant's.  The flag (TBookmarkFlag) and the bookmark of a buffer are
// read and written through the descendant too.
//
// Order of the virtual calls:
//   Open:   DoBeforeOpen, OpenCursor(false) [-> InternalOpen], buffers are
//           allocated, GetRecord(gmNext) fills the window, state dsBrowse,
//           DoAfterOpen, DoAfterScroll (when not empty).  A failure closes
//           again (CloseCursor) and passes on.
//   Close:  DoBeforeClose, state dsInactive, CloseCursor [buffers freed,
//           then InternalClose], DoAfterClose.
//   Edit:   CheckBrowseMode, CheckCanModify, DoBeforeEdit, UpdateCursorPos,
//           InternalEdit, calculated fields, dsEdit, DoAfterEdit.
//   Insert: CheckBrowseMode, CheckCanModify, DoBeforeInsert, DoBeforeScroll,
//           InitRecord [InternalInitRecord, ClearCalcFields, flag], the
//           descendant's InternalInsert, dsInsert, DoOnNewRecord,
//           DoAfterInsert, DoAfterScroll.  Append does the same at the end.
//   Post:   deUpdateRecord, deCheckBrowseMode, DoBeforePost, InternalPost,
//           dsBrowse, Resync, DoAfterPost.
//   Cancel: DoBeforeCancel, UpdateCursorPos, InternalCancel, dsBrowse,
//           Resync, DoAfterCancel.
//   Delete: DoBeforeDelete, DoBeforeScroll, UpdateCursorPos, InternalDelete,
//           dsBrowse, Resync, DoAfterDelete, DoAfterScroll.
// Descendants close themselves in their own destructors (the base cannot
// call their operations any more).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classlib/component.h"
#include "classlib/db_types.h"
#include "classlib/events.h"
#include "classlib/exceptions.h"
#include "classlib/fields.h"
#include "classlib/streams.h"
#include "classlib/variant.h"

namespace classlib {

class TDataSource;

using TBookmark = std::vector<std::uint8_t>;

class TDataSet : public TComponent {
 public:
  using NotifyEvent = TMethod<void(TDataSet&)>;
  using FilterRecordEvent = TMethod<void(TDataSet&, bool& accept)>;
  using ErrorEvent = TMethod<void(TDataSet&, EDatabaseError&, TDataAction&)>;

  explicit TDataSet(TComponent* owner);
  ~TDataSet() override;
  friend class TFieldDefs;
  friend class TIndexDefs;

  // ---- State ----------------------------------------------------------------
  TDataSetState State() const noexcept { return state_; }
  bool Active() const noexcept { return state_ != dsInactive && state_ != dsOpening; }
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool Bof() const noexcept { return bof_; }
  bool Eof() const noexcept { return eof_; }
  bool Modified() const noexcept { return modified_; }
  bool IsEmpty() const noexcept { return recordCount_ == 0 && state_ != dsInsert; }
  bool CanModify() { return GetCanModify(); }

  // ---- Navigation -------------------------------------------------------------
  void First();
  void Last();
  void Next();
  void Prior();
  // Moves by distance records; the number moved.
  int MoveBy(int distance);
  void Refresh();
  // Rebuilds the window around the cursor's record (rmExact: the record must
  // still be there, "Record not found"; rmCenter: it goes to the middle).
  void Resync(std::uint8_t mode);
  std::int32_t RecNo() { return GetRecNo(); }
  void SetRecNo(std::int32_t value) { SetRecNoValue(value); }
  std::int32_t RecordCount() { return GetRecordCount(); }

  // ---- Editing ----------------------------------------------------------------
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  void CheckBrowseMode();
  void UpdateRecord();

  // ---- Fields -------------------------------------------------------------------
  TFields& Fields() noexcept { return fields_; }
  int FieldCount() const noexcept { return fields_.Count(); }
  TFieldDefs& FieldDefs() noexcept { return fieldDefs_; }
  TField* FindField(const std::string& name) const { return fields_.FindField(name); }
  TField* FieldByName(const std::string& name) const { return fields_.FieldByName(name); }
  // The fields named in names (";"-separated); "Field '%s' not found".
  std::vector<TField*> GetFieldList(const std::string& names) const;
  bool DefaultFields() const noexcept { return defaultFields_; }

  // Field data of the current state's record buffer (native forms).
  virtual bool GetFieldData(TField* field, void* buffer);
  virtual bool GetFieldData(std::int32_t fieldNo, void* buffer);
  virtual void SetFieldData(TField* field, const void* buffer);
  // A stream over a blob field of the current record; owned by the caller.
  virtual std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode);
  virtual void CloseBlob(TField* field);
  virtual Variant GetStateFieldValue(TDataSetState state, TField* field);
  virtual void SetStateFieldValue(TDataSetState state, TField* field, const Variant& value);

  // ---- Bookmarks ------------------------------------------------------------------
  // Empty when there is no current record.
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const std::uint8_t* bookmark);
  // Null bookmarks are allowed.
  virtual int CompareBookmarks(const std::uint8_t* b1, const std::uint8_t* b2);
  std::int32_t BookmarkSize() const noexcept { return bookmarkSize_; }

  // ---- Filters, search ------------------------------------------------------------
  const std::string& Filter() const noexcept { return filterText_; }
  void SetFilter(const std::string& text) { SetFilterText(text); }
  bool Filtered() const noexcept { return filtered_; }
  void SetFilteredValue(bool value) { SetFiltered(value); }
  std::uint8_t FilterOptions() const noexcept { return filterOptions_; }
  void SetFilterOptionsValue(std::uint8_t options) { SetFilterOptions(options); }
  const FilterRecordEvent& OnFilterRecord() const noexcept { return onFilterRecord_; }
  void SetOnFilterRecordValue(FilterRecordEvent handler) { SetOnFilterRecord(std::move(handler)); }
  bool FindFirst() { return found_ = FindRecord(true, true); }
  bool FindNext() { return found_ = FindRecord(false, true); }
  bool FindPrior() { return found_ = FindRecord(false, false); }
  bool FindLast() { return found_ = FindRecord(true, false); }
  bool Found() const noexcept { return found_; }
  virtual bool Locate(const std::string& keyFields, const Variant& keyValues, std::uint8_t options);
  virtual Variant Lookup(const std::string& keyFields, const Variant& keyValues,
                         const std::string& resultFields);

  // ---- Block reads and buffers -------------------------------------------------
  std::int32_t BlockReadSize() const noexcept { return blockReadSize_; }
  void SetBlockReadSizeValue(std::int32_t value) { SetBlockReadSize(value); }
  // Records the window holds (attached controls ask for more than one).
  int BufferCount() const noexcept { return bufferCount_; }
  void SetBufferCount(int count);
  // Records in the window.
  int WindowRecordCount() const noexcept { return recordCount_; }
  int ActiveRecord() const noexcept { return activeRecord_; }

  void DisableControls() noexcept { ++disableCount_; }
  void EnableControls() noexcept {
    if (disableCount_ > 0) --disableCount_;
  }
  bool ControlsDisabled() const noexcept { return disableCount_ > 0; }

  // Tells the dataset (and its descendants) of a change; the data sources
  // of the dataset pass it on to their links.
  virtual void DataEvent(TDataEvent event, const void* info = nullptr);
  // The source of a dataset that follows another (master and detail).
  virtual TDataSource* GetDataSource() { return nullptr; }
  // Kept by TDataSource::SetDataSet.
  void AddDataSource(TDataSource* source);
  void RemoveDataSource(TDataSource* source);

  // Checks.
  void CheckActive() const;
  void CheckInactive() const;

  bool AutoCalcFields() const noexcept { return autoCalcFields_; }
  void SetAutoCalcFields(bool on) noexcept { autoCalcFields_ = on; }

  // Events.
  NotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert,
      BeforeEdit, AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete,
      AfterDelete, BeforeScroll, AfterScroll, BeforeRefresh, AfterRefresh, OnCalcFields,
      OnNewRecord;
  ErrorEvent OnEditError, OnPostError, OnDeleteError;

 protected:
  // ---- Cursor ---------------------------------------------------------------------
  // infoQuery: only the field definitions are wanted (InternalInitFieldDefs);
  // otherwise InternalOpen.
  virtual void OpenCursor(bool infoQuery);
  // Frees the record buffers, then InternalClose.
  virtual void CloseCursor();
  virtual bool IsCursorOpen() const { return false; }
  virtual void InternalOpen() {}
  virtual void InternalClose() {}
  virtual void InternalInitFieldDefs() {}
  // A field or index definition was added, removed or replaced from
  // outside the dataset's own reading of them (sender: the definitions).
  virtual void DefChanged(const void* /*sender*/) {}
  // Fills FieldDefs when they are not updated: InternalInitFieldDefs with an
  // open cursor, else through OpenCursor(true) and CloseCursor.
  virtual void InitFieldDefs();
  // Fills the dataset's index definitions (descendants that have them).
  virtual void UpdateIndexDefs() {}
  // The application object's exception handler with the dataset as sender;
  // call it inside a catch block.
  virtual void InternalHandleException();

  // ---- Record buffers -----------------------------------------------------------
  virtual std::uint8_t* AllocRecordBuffer() { return nullptr; }
  virtual void FreeRecordBuffer(std::uint8_t*& buffer) { buffer = nullptr; }
  virtual void InternalInitRecord(std::uint8_t* buffer) {}
  // InternalInitRecord, ClearCalcFields and the flag bfInserted.
  virtual void InitRecord(std::uint8_t* buffer);
  virtual void ClearCalcFields(std::uint8_t* buffer) {}
  virtual std::int32_t GetRecordSize() { return 0; }
  virtual TGetResult GetRecord(std::uint8_t* buffer, TGetMode mode, bool doCheck) { return grError; }
  virtual bool GetCurrentRecord(std::uint8_t* buffer) { return false; }
  // Fill the window forwards or backwards; the number of records fetched.
  virtual int GetNextRecords();
  virtual int GetPriorRecords();
  virtual std::int32_t GetRecordCount() { return -1; }
  virtual std::int32_t GetRecNo() { return -1; }
  virtual void SetRecNoValue(std::int32_t value) {}
  virtual bool IsSequenced() { return true; }
  virtual bool GetCanModify() { return true; }
  // Resizes the buffer list (AllocRecordBuffer / FreeRecordBuffer).
  void SetBufListSize(int size);

  // ---- Navigation and editing -----------------------------------------------------
  virtual void InternalFirst() {}
  virtual void InternalLast() {}
  virtual void InternalRefresh() {}
  virtual void InternalEdit() {}
  // Checks required fields; descendants store the record after it.
  virtual void InternalPost();
  virtual void InternalDelete() {}
  virtual void InternalInsert() {}
  virtual void InternalCancel() {}
  virtual void InternalAddRecord(std::uint8_t* buffer, bool append) {}
  virtual void DoOnNewRecord();

  // ---- Blobs, states, text -----------------------------------------------------
  virtual std::int32_t GetBlobFieldData(std::int32_t fieldNo, std::vector<std::uint8_t>& buffer) {
    return 0;
  }
  // Copies source to dest unchanged; the length.
  virtual std::int32_t Translate(const char* source, char* dest, bool toOem);
  virtual bool GetIsIndexField(TField* field) { return false; }

  // ---- Bookmarks ------------------------------------------------------------------
  virtual TBookmarkFlag GetBookmarkFlag(const std::uint8_t* buffer) { return bfCurrent; }
  virtual void SetBookmarkFlag(std::uint8_t* buffer, TBookmarkFlag flag) {}
  virtual void GetBookmarkData(const std::uint8_t* buffer, std::uint8_t* data) {}
  virtual void SetBookmarkData(std::uint8_t* buffer, const std::uint8_t* data) {}
  virtual void InternalGotoBookmark(const std::uint8_t* bookmark) {}
  virtual void InternalSetToRecord(std::uint8_t* buffer) {}

  // ---- Block reads, filters, search ---------------------------------------------
  // Value > 0 enters dsBlockRead, below 1 leaves it.
  virtual void SetBlockReadSize(std::int32_t value);
  // The next record in block-read mode (here: MoveBy(1)).
  virtual void BlockReadNext();
  virtual void SetFilterText(const std::string& text);
  virtual void SetFilterOptions(std::uint8_t options);
  virtual void SetFiltered(bool value);
  virtual void SetOnFilterRecord(FilterRecordEvent handler);
  virtual bool FindRecord(bool restart, bool goForward) { return false; }

  // ---- Events ------------------------------------------------------------------------
  virtual void DoBeforeOpen() { Fire(BeforeOpen); }
  virtual void DoAfterOpen() { Fire(AfterOpen); }
  virtual void DoBeforeClose() { Fire(BeforeClose); }
  virtual void DoAfterClose() { Fire(AfterClose); }
  virtual void DoBeforeInsert() { Fire(BeforeInsert); }
  virtual void DoAfterInsert() { Fire(AfterInsert); }
  virtual void DoBeforeEdit() { Fire(BeforeEdit); }
  virtual void DoAfterEdit() { Fire(AfterEdit); }
  virtual void DoBeforePost() { Fire(BeforePost); }
  virtual void DoAfterPost() { Fire(AfterPost); }
  virtual void DoBeforeCancel() { Fire(BeforeCancel); }
  virtual void DoAfterCancel() { Fire(AfterCancel); }
  virtual void DoBeforeDelete() { Fire(BeforeDelete); }
  virtual void DoAfterDelete() { Fire(AfterDelete); }
  virtual void DoBeforeScroll() { Fire(BeforeScroll); }
  virtual void DoAfterScroll() { Fire(AfterScroll); }
  virtual void DoBeforeRefresh() { Fire(BeforeRefresh); }
  virtual void DoAfterRefresh() { Fire(AfterRefresh); }
  virtual void DoOnCalcFields() { Fire(OnCalcFields); }

  void Loaded() override;

  // ---- Helpers for descendants --------------------------------------------------
  void SetState(TDataSetState value);
  // Enters a temporary state; the old state is returned for RestoreState.
  TDataSetState SetTempState(TDataSetState value);
  void RestoreState(TDataSetState old);
  void CheckCanModify();
  // Makes the cursor stand on the active record.
  void UpdateCursorPos();
  // The cursor's position is no longer known.
  void CursorPosChanged() noexcept { currentRecord_ = -1; }
  void ClearBuffers() noexcept;
  std::uint8_t* ActiveBuffer() const { return BufferAt(activeRecord_); }
  std::uint8_t* TempBuffer() const { return BufferAt(bufferCount_); }
  std::uint8_t* CalcBuffer() const noexcept { return calcBuffer_; }
  // Makes buffer the calculation buffer (for reading a record in
  // dsCalcFields); the former one is returned.
  std::uint8_t* SwapCalcBuffer(std::uint8_t* buffer) noexcept {
    std::uint8_t* old = calcBuffer_;
    calcBuffer_ = buffer;
    return old;
  }
  std::uint8_t* BufferAt(int index) const {
    if (index < 0 || index >= static_cast<int>(buffers_.size())) return nullptr;
    return buffers_[static_cast<std::size_t>(index)];
  }
  // Fields from FieldDefs (default fields), and their binding: calculated
  // fields get their offsets; CalcFieldsSize is their total.
  void CreateFields();
  void DestroyFields();
  void BindFields(bool binding);
  std::int32_t CalcFieldsSize() const noexcept { return calcFieldsSize_; }
  // Computes the calculated fields of a buffer (state dsCalcFields).
  void GetCalcFields(std::uint8_t* buffer);
  // Resets the blob fields' modified flags at the end of an edit.
  void FreeFieldBuffers();
  void SetBookmarkSize(std::int32_t size) noexcept { bookmarkSize_ = size; }
  void SetModified(bool on) noexcept { modified_ = on; }

 private:
  static void Fire(const NotifyEvent& e, TDataSet& ds) {
    if (e) e(ds);
  }
  void Fire(const NotifyEvent& e) { Fire(e, *this); }
  void DoOpen();
  void DoClose();
  bool GetNextRecord();
  bool GetPriorRecord();
  void ActivateBuffers() noexcept;
  void MoveBuffer(int from, int to);
  // DataEvent's parts: a field's change, and the sources told of an event.
  void FieldChanged(const TField* field);
  void NotifySources(TDataEvent event, const void* info);
  void SetCurrentRecord(int index);
  void BeginInsertAppend();
  void EndInsertAppend();
  void CheckOperation(void (TDataSet::*operation)(), const ErrorEvent& onError);

  TFields fields_;
  TFieldDefs fieldDefs_;
  TDataSetState state_ = dsInactive;
  std::vector<std::uint8_t*> buffers_;
  int bufferCount_ = 1;
  int recordCount_ = 0;
  int activeRecord_ = 0;
  int currentRecord_ = -1;
  bool bof_ = true;
  bool eof_ = true;
  bool modified_ = false;
  bool defaultFields_ = false;
  bool autoCalcFields_ = true;
  bool streamedActive_ = false;
  bool found_ = false;
  bool filtered_ = false;
  std::uint8_t filterOptions_ = 0;
  std::string filterText_;
  FilterRecordEvent onFilterRecord_;
  std::int32_t calcFieldsSize_ = 0;
  std::int32_t bookmarkSize_ = 0;
  std::int32_t blockReadSize_ = 0;
  std::uint8_t* calcBuffer_ = nullptr;
  int disableCount_ = 0;
  std::vector<TDataSource*> dataSources_;
};

// Sender-aware exception handling of the application object: the handler
// receives the exception that is being handled.  By default the exception
// is dropped.  Call ApplicationHandleException inside a catch block.
using ApplicationExceptionHandler = std::function<void(TComponent* sender, const std::exception&)>;
void SetApplicationExceptionHandler(ApplicationExceptionHandler handler);
void ApplicationHandleException(TComponent* sender);

}  // namespace classlib
