// A small dataset over rows kept in memory, written against the framework's
// virtual operations the way the engine's datasets are: a cursor position,
// record buffers with a record part, a calculated area, an info area (record
// number and flag) and a bookmark (the row's id).  It logs every virtual
// call and event so tests can check their order.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "classlib/dataset.h"
#include "classlib/db_errors.h"
#include "classlib/field_values.h"

namespace classlib::testing {

// Keeps rows in a vector and steps over them with one cursor, pos_, which runs from -1 (before the
// first row) to the row count (after the last). GetRecord moves that cursor and fills a buffer
// laid out as record part, calculated area, 8 info bytes and a 4-byte row id. Field access then
// works on the buffer state_buffer picks for the current state. Edits stay in that buffer, and
// blob text in pendingBlob_, until InternalPost copies them into the rows. Rows are found again by
// id, so a bookmark outlives the deletion of other rows.
class MemoryDataSet : public TDataSet {
 public:
  struct Column {
    std::string name;
    TFieldType type;
    std::int32_t size;
    bool required;
  };
  struct Row {
    std::int32_t id;
    std::vector<std::uint8_t> record;  // the record part
    std::string blob;                  // value of the one blob column
  };

  MemoryDataSet(TComponent* owner, std::vector<Column> columns)
      : TDataSet(owner), columns_(std::move(columns)) {
    SetBookmarkSize(4);
    std::int32_t offset = 0;
    for (const Column& c : columns_) {
      offsets_.push_back(offset);
      // A column takes one null flag byte (0 is null) followed by its native data; a blob column
      // has the flag alone. A first column with 4 data bytes therefore puts the second at offset
      // 5.
      offset += 1 + (IsBlobType(c.type) ? 0 : NativeDataSize(c.type, c.size));
    }
    recordSize_ = offset;
  }
  // Closing has to happen here: once the base destructor runs, virtual calls no longer reach this
  // class's overrides.
  ~MemoryDataSet() override { Close(); }

  std::vector<std::string> log;
  bool readOnly = false;
  bool failOpen = false;

  // Appends a row directly (before or while open); values in column order,
  // a clear variant for null.
  void AddRow(const std::vector<Variant>& values, const std::string& blob = {}) {
    // The zero fill makes each column null until its flag is set below.
    Row r{nextId_++, std::vector<std::uint8_t>(static_cast<std::size_t>(recordSize_), 0), blob};
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (IsBlobType(columns_[i].type)) {
        // A blob column's flag comes from the blob argument, but the column still uses up a
        // position in values.
        r.record[static_cast<std::size_t>(offsets_[i])] = blob.empty() ? 0 : 1;
        continue;
      }
      // Columns beyond the end of a short values list stay null.
      if (i >= values.size() || values[i].IsClear()) continue;
      r.record[static_cast<std::size_t>(offsets_[i])] = 1;
      VariantToNative(values[i], columns_[i].type, columns_[i].size,
                      r.record.data() + offsets_[i] + 1);
    }
    rows_.push_back(std::move(r));
  }
  const std::vector<Row>& Rows() const { return rows_; }
  std::uint8_t* Active() const { return ActiveBuffer(); }
  int CursorPosition() const { return pos_; }

  bool GetFieldData(TField* field, void* buffer) override {
    if (field->FieldNo() <= 0) {
      // Fields without a positive number live in the calculated area, at the field's own offset
      // and again with a flag byte in front.
      std::uint8_t* b = state_buffer();
      if (b == nullptr) return false;
      std::uint8_t* calc = b + recordSize_ + field->Offset();
      if (calc[0] == 0) return false;
      if (buffer != nullptr) std::memcpy(buffer, calc + 1, static_cast<std::size_t>(field->DataSize()));
      return true;
    }
    return GetFieldData(field->FieldNo(), buffer);
  }
  bool GetFieldData(std::int32_t fieldNo, void* buffer) override {
    std::uint8_t* b = state_buffer();
    if (b == nullptr) return false;
    // Field numbers start at 1, so field 1 is columns_[0]. A null buffer asks just whether there
    // is a value.
    const std::size_t i = static_cast<std::size_t>(fieldNo - 1);
    const std::uint8_t* p = b + offsets_[i];
    if (p[0] == 0) return false;
    // A blob column has no data bytes in the record; copying here would read into the next column.
    if (buffer != nullptr && !IsBlobType(columns_[i].type))
      std::memcpy(buffer, p + 1, static_cast<std::size_t>(NativeDataSize(columns_[i].type, columns_[i].size)));
    return true;
  }
  void SetFieldData(TField* field, const void* buffer) override {
    // dsCalcFields is allowed too, because calculated values are written while a record is being
    // fetched, outside an edit.
    if (State() != dsEdit && State() != dsInsert && State() != dsCalcFields)
      DatabaseError("Table is not in edit or insert mode.");
    std::uint8_t* b = state_buffer();
    if (field->FieldNo() <= 0) {
      std::uint8_t* calc = b + recordSize_ + field->Offset();
      calc[0] = buffer != nullptr;
      if (buffer != nullptr) std::memcpy(calc + 1, buffer, static_cast<std::size_t>(field->DataSize()));
      return;
    }
    // Validation comes before the buffer is touched, so a value refused by an exception leaves the
    // old one in place.
    field->Validate(buffer);
    const std::size_t i = static_cast<std::size_t>(field->FieldNo() - 1);
    std::uint8_t* p = b + offsets_[i];
    p[0] = buffer != nullptr;
    const std::int32_t n = NativeDataSize(columns_[i].type, columns_[i].size);
    if (buffer != nullptr)
      std::memcpy(p + 1, buffer, static_cast<std::size_t>(n));
    else
      std::memset(p + 1, 0, static_cast<std::size_t>(n));
    if (State() != dsCalcFields) DataEvent(deFieldChange, field);
  }

  // Blob values: a read stream copies the value; a write stream keeps its
  // bytes as the pending value of the edit, stored at the post.
  std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override {
    // Delivers its bytes in the destructor, so the stream must be destroyed before the post;
    // InternalPost would otherwise miss the value.
    class Writer : public TMemoryStream {
     public:
      Writer(MemoryDataSet& ds, TField* f) : ds_(ds), f_(f) {}
      ~Writer() override {
        ds_.pendingBlob_ = Bytes();
        f_->SetModified(true);
        std::uint8_t* b = ds_.ActiveBuffer();
        b[ds_.offsets_[static_cast<std::size_t>(f_->FieldNo() - 1)]] = Bytes().empty() ? 0 : 1;
        ds_.DataEvent(deFieldChange, f_);
      }

     private:
      MemoryDataSet& ds_;
      TField* f_;
    };
    if (mode != bmRead) {
      if (State() != dsEdit && State() != dsInsert) DatabaseError("Table is not in edit or insert mode.");
      return std::make_unique<Writer>(*this, field);
    }
    auto s = std::make_unique<TMemoryStream>();
    // During an edit that has already written the blob, readers see the pending value; otherwise
    // the stored row is looked up by the id in the buffer.
    if (field->Modified()) {
      s->WriteAll(pendingBlob_);
    } else if (std::uint8_t* b = state_buffer()) {
      const Row* r = RowById(BookmarkOf(b));
      if (r != nullptr) s->WriteAll(r->blob);
    }
    // Writing left the position at the end, so rewind for the reader.
    s->SetPosition(0);
    return s;
  }

  // Ids are handed out upwards and not reused, so the bookmark of a deleted row cannot match a
  // later one.
  bool BookmarkValid(const std::uint8_t* bookmark) override {
    std::int32_t id;
    std::memcpy(&id, bookmark, 4);
    return RowById(id) != nullptr;
  }
  // Orders by id, which is the order of creation; a null bookmark sorts after a real one, and two
  // nulls are equal.
  int CompareBookmarks(const std::uint8_t* b1, const std::uint8_t* b2) override {
    if (b1 == nullptr && b2 == nullptr) return 0;
    if (b1 == nullptr) return 1;
    if (b2 == nullptr) return -1;
    std::int32_t a, b;
    std::memcpy(&a, b1, 4);
    std::memcpy(&b, b2, 4);
    return a < b ? -1 : (a > b ? 1 : 0);
  }

 protected:
  void InternalOpen() override {
    // Logged before the failure test, so a failed open still leaves its entry while open_ stays
    // false.
    log.push_back("InternalOpen");
    if (failOpen) DatabaseError("open failed");
    open_ = true;
    // The order matters: definitions are refreshed first, default fields are created from them,
    // and binding needs the fields to exist.
    FieldDefs().SetUpdated(false);
    FieldDefs().Update();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    // Before the first row, so the first gmNext lands on row 0.
    pos_ = -1;
  }
  void InternalClose() override {
    log.push_back("InternalClose");
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    open_ = false;
  }
  bool IsCursorOpen() const override { return open_; }
  void InternalInitFieldDefs() override {
    FieldDefs().Clear();
    for (const Column& c : columns_) FieldDefs().Add(c.name, c.type, c.size, c.required);
  }
  // Zeroed memory means null flags throughout. The size includes the calculated area, so
  // CalcFieldsSize must be settled before buffers are allocated. FreeRecordBuffer must use free to
  // match calloc.
  std::uint8_t* AllocRecordBuffer() override {
    return static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(BufferSize()), 1));
  }
  void FreeRecordBuffer(std::uint8_t*& buffer) override {
    std::free(buffer);
    buffer = nullptr;
  }
  // Clears the record part alone; the calculated area, info bytes and row id keep their contents.
  void InternalInitRecord(std::uint8_t* buffer) override {
    std::memset(buffer, 0, static_cast<std::size_t>(recordSize_));
  }
  void ClearCalcFields(std::uint8_t* buffer) override {
    std::memset(buffer + recordSize_, 0, static_cast<std::size_t>(CalcFieldsSize()));
  }
  std::int32_t GetRecordSize() override { return recordSize_; }

  // Running off an end parks the cursor just outside the rows, so the opposite move returns to the
  // nearest row. With 3 rows and pos_ 2, gmNext sets pos_ to 3 and returns grEOF; a following
  // gmPrior gives pos_ 2, the last row. Fetching the current record while parked outside is
  // grError.
  TGetResult GetRecord(std::uint8_t* buffer, TGetMode mode, bool) override {
    const int n = static_cast<int>(rows_.size());
    if (mode == gmNext) {
      if (pos_ >= n - 1) {
        pos_ = n;
        return grEOF;
      }
      ++pos_;
    } else if (mode == gmPrior) {
      if (pos_ <= 0) {
        pos_ = -1;
        return grBOF;
      }
      --pos_;
    } else if (pos_ < 0 || pos_ >= n) {
      return grError;
    }
    const Row& r = rows_[static_cast<std::size_t>(pos_)];
    std::memcpy(buffer, r.record.data(), r.record.size());
    // Info area: record number in bytes 0 to 3, bookmark flag in byte 4, and the row id from byte
    // 8. The bookmark accessors below use the same offsets.
    std::uint8_t* info = buffer + recordSize_ + CalcFieldsSize();
    const std::int32_t recNo = pos_ + 1;
    std::memcpy(info, &recNo, 4);
    info[4] = bfCurrent;
    std::memcpy(info + 8, &r.id, 4);
    // Comes last because calculated fields are worked out from the record part just copied.
    GetCalcFields(buffer);
    return grOK;
  }
  std::int32_t GetRecordCount() override { return static_cast<std::int32_t>(rows_.size()); }
  // Read from the active buffer rather than pos_, since the cursor may stand on another row after
  // filling other buffers.
  std::int32_t GetRecNo() override {
    std::uint8_t* b = ActiveBuffer();
    if (b == nullptr) return 0;
    std::int32_t n;
    std::memcpy(&n, b + recordSize_ + CalcFieldsSize(), 4);
    return n;
  }
  bool GetCanModify() override { return !readOnly; }
  // Both ends are positions outside the rows, so the gmNext or gmPrior that follows yields the
  // first or last row.
  void InternalFirst() override { pos_ = -1; }
  void InternalLast() override { pos_ = static_cast<int>(rows_.size()); }
  void InternalEdit() override {
    log.push_back("InternalEdit");
    // Drops the blob left by an earlier edit.
    pendingBlob_.clear();
  }
  void InternalInsert() override {
    log.push_back("InternalInsert");
    pendingBlob_.clear();
  }
  void InternalCancel() override { log.push_back("InternalCancel"); }
  void InternalPost() override {
    // The base call goes first: if it raises, nothing is logged or stored.
    TDataSet::InternalPost();
    log.push_back("InternalPost");
    std::uint8_t* b = ActiveBuffer();
    TField* blobField = BlobField();
    if (State() == dsEdit) {
      // An edit overwrites the row under the cursor, so pos_ must be on the active record; the row
      // keeps its id and, unless the blob field was modified, its blob.
      Row& r = rows_[static_cast<std::size_t>(pos_)];
      r.record.assign(b, b + recordSize_);
      if (blobField != nullptr && blobField->Modified()) r.blob = pendingBlob_;
    } else {
      // A new row goes to the end wherever the insert was started, takes the next id, and becomes
      // the cursor's row.
      Row r{nextId_++, std::vector<std::uint8_t>(b, b + recordSize_),
            blobField != nullptr && blobField->Modified() ? pendingBlob_ : std::string()};
      rows_.push_back(std::move(r));
      pos_ = static_cast<int>(rows_.size()) - 1;
    }
  }
  void InternalDelete() override {
    log.push_back("InternalDelete");
    rows_.erase(rows_.begin() + pos_);
    // After the erase pos_ names the following row. Deleting the last of 3 rows moves it from 2 to
    // 1; deleting a sole row gives -1.
    if (pos_ >= static_cast<int>(rows_.size())) pos_ = static_cast<int>(rows_.size()) - 1;
  }
  TBookmarkFlag GetBookmarkFlag(const std::uint8_t* buffer) override {
    return static_cast<TBookmarkFlag>(buffer[recordSize_ + CalcFieldsSize() + 4]);
  }
  void SetBookmarkFlag(std::uint8_t* buffer, TBookmarkFlag flag) override {
    buffer[recordSize_ + CalcFieldsSize() + 4] = flag;
  }
  void GetBookmarkData(const std::uint8_t* buffer, std::uint8_t* data) override {
    std::memcpy(data, buffer + recordSize_ + CalcFieldsSize() + 8, 4);
  }
  void SetBookmarkData(std::uint8_t* buffer, const std::uint8_t* data) override {
    std::memcpy(buffer + recordSize_ + CalcFieldsSize() + 8, data, 4);
  }
  // An id that is not found leaves the cursor where it was.
  void InternalGotoBookmark(const std::uint8_t* bookmark) override {
    std::int32_t id;
    std::memcpy(&id, bookmark, 4);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].id == id) pos_ = static_cast<int>(i);
    }
  }
  void InternalSetToRecord(std::uint8_t* buffer) override {
    std::uint8_t bm[4];
    GetBookmarkData(buffer, bm);
    InternalGotoBookmark(bm);
  }

  void DoBeforeOpen() override { Log("BeforeOpen"); }
  void DoAfterOpen() override { Log("AfterOpen"); }
  void DoBeforeClose() override { Log("BeforeClose"); }
  void DoAfterClose() override { Log("AfterClose"); }
  void DoBeforeInsert() override { Log("BeforeInsert"); }
  void DoAfterInsert() override { Log("AfterInsert"); }
  void DoBeforeEdit() override { Log("BeforeEdit"); }
  void DoAfterEdit() override { Log("AfterEdit"); }
  void DoBeforePost() override { Log("BeforePost"); }
  void DoAfterPost() override { Log("AfterPost"); }
  void DoBeforeCancel() override { Log("BeforeCancel"); }
  void DoAfterCancel() override { Log("AfterCancel"); }
  void DoBeforeDelete() override { Log("BeforeDelete"); }
  void DoAfterDelete() override { Log("AfterDelete"); }
  void DoBeforeScroll() override { Log("BeforeScroll"); }
  void DoAfterScroll() override { Log("AfterScroll"); }
  void DoOnNewRecord() override {
    Log("OnNewRecord");
    TDataSet::DoOnNewRecord();
  }

 private:
  void Log(const char* what) { log.push_back(what); }
  std::int32_t BufferSize() const { return recordSize_ + CalcFieldsSize() + 8 + 4; }
  // Null means there is no record to read, as when browsing an empty dataset; GetFieldData then
  // reports null. While calculating, the record concerned is in CalcBuffer, which need not be the
  // active one.
  std::uint8_t* state_buffer() {
    switch (State()) {
      case dsCalcFields: return CalcBuffer();
      case dsBrowse: return IsEmpty() ? nullptr : ActiveBuffer();
      case dsEdit: case dsInsert: case dsBlockRead: return ActiveBuffer();
      default: return nullptr;
    }
  }
  std::int32_t BookmarkOf(const std::uint8_t* b) {
    std::int32_t id;
    std::memcpy(&id, b + recordSize_ + CalcFieldsSize() + 8, 4);
    return id;
  }
  const Row* RowById(std::int32_t id) const {
    for (const Row& r : rows_) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
  // Searches the fields, not the columns, so the result is null when no blob field exists even if
  // a blob column does.
  TField* BlobField() const {
    for (int i = 0; i < FieldCount(); ++i) {
      if (const_cast<MemoryDataSet*>(this)->Fields()[i]->IsBlob()) return const_cast<MemoryDataSet*>(this)->Fields()[i];
    }
    return nullptr;
  }

  std::vector<Column> columns_;
  std::vector<std::int32_t> offsets_;
  std::int32_t recordSize_ = 0;
  std::vector<Row> rows_;
  std::int32_t nextId_ = 1;
  int pos_ = -1;
  bool open_ = false;
  std::string pendingBlob_;
};

}  // namespace classlib::testing
