/*
 * Gives stream access to one blob field by passing reads, writes, cuts and size queries to the
 * dataset's cursor, along with the record buffer and a position kept here. The constructor opens
 * the blob and sets opened_; without that the calls do nothing and return 0 or the position.
 * Writing and cutting set modified_, which the destructor uses to decide whether the blob stays
 * with the record or is released.
 */
#include "components/classlib_field_types.h"
#include "components/korvax_common.h"
#include "components/korvax_blob_stream.h"

#include "classlib/db_errors.h"
#include "components/korvax_cursor_calls.h"
#include "components/korvax_dataset.h"
#include "engine/table/cursor/data_cursor.h"

namespace korvax::components {

using namespace classlib;
using cursor_calls::Guarded;

namespace {

constexpr std::uint8_t kReadMode = 1;
constexpr std::uint8_t kReadWriteMode = 2;

}  // namespace

TKORVAXBlobStream::TKORVAXBlobStream(TBlobField* field, TBlobStreamMode mode)
    : field_(field), dataSet_(dynamic_cast<TKORVAXDataSet*>(field->DataSet())), fieldNo_(field->FieldNo()) {
  if (dataSet_ == nullptr) throw EInvalidCast();
  bool retry = true;
  // Runs at most twice. The record buffer is fetched again on the second pass, after the refresh.
  for (;;) {
    record_ = dataSet_->GetActiveRecBuf();
    // Without a record or cursor the stream stays unopened, which is not an error.
    if (record_ == nullptr || dataSet_->Handle() == nullptr) return;
    // A field modified earlier in this edit still has its blob open in the record, because the
    // destructor did not free it, so it is used as it is.
    if (field_->Modified()) break;
    std::uint8_t openMode = kReadMode;
    if (mode == bmWrite || mode == bmReadWrite) {
      if (field_->ReadOnly()) DatabaseErrorFmt(SFieldCannotBeModified, field_->DisplayName());
      if (dataSet_->State() != dsEdit && dataSet_->State() != dsInsert) DatabaseError(SNotEditingTable);
      openMode = kReadWriteMode;
    }
    TDataCursor& cursor = *dataSet_->Handle();
    std::uint32_t size = 0;
    const EngineErrorCode code = Guarded([&] {
      // A blob opened for writing is the record's until it is posted or
      // cancelled: the cursor frees it then.
      return cursor.OpenBlob(static_cast<std::uint16_t>(fieldNo_), record_, openMode, false,
                             openMode == kReadWriteMode, size, false);
    });
    // The retry is for reading alone; when opening for writing, the same code is raised by
    // CheckResult.
    if (openMode == kReadMode && code == KORVAX_KEYORRECDELETED && retry) {
      retry = false;
      dataSet_->Refresh();
      continue;
    }
    CheckResult(code);
    break;
  }
  opened_ = true;
  position_ = 0;
  // Cutting at position 0 empties the blob and sets modified_, so a bmWrite stream closed without
  // a write still counts as a change.
  if (mode == bmWrite) Truncate();
}

TKORVAXBlobStream::~TKORVAXBlobStream() {
  if (opened_) {
    // Marking the field comes before the test below; in the other order, a blob just written would
    // be freed before the post.
    if (modified_) field_->SetModified(true);
    if (!field_->Modified() && dataSet_->Handle() != nullptr)
      dataSet_->Handle()->FreeBlob(static_cast<std::uint16_t>(fieldNo_), record_, false, false);
  }
  if (modified_) {
    // An exception must not leave a destructor, so one raised by the change event goes to the
    // application's handler.
    try {
      dataSet_->DataEvent(deFieldChange, field_);
    } catch (...) {
      ApplicationHandleException(dataSet_);
    }
  }
}

void TKORVAXBlobStream::CheckResult(std::uint16_t code) const {
  // The code is raised with its own context: the table and this field.
  if (code != 0) dataSet_->Handle()->CheckResultWith(code, field_->FieldName());
}

std::int32_t TKORVAXBlobStream::Read(void* buffer, std::int32_t count) {
  if (!opened_ || count <= 0) return 0;
  std::uint32_t read = 0;
  const EngineErrorCode code = Guarded([&] {
    return dataSet_->Handle()->GetBlob(static_cast<std::uint16_t>(fieldNo_), record_,
                                       static_cast<std::uint32_t>(position_), buffer,
                                       static_cast<std::uint32_t>(count), read, false);
  });
  // Reaching the end is a normal short read: the bytes that were delivered count and move the
  // position.
  if (code == 0 || code == KORVAX_ENDOFBLOB) {
    position_ += static_cast<std::int32_t>(read);
    return static_cast<std::int32_t>(read);
  }
  if (code == KORVAX_INVALIDBLOBOFFSET) return 0;
  CheckResult(code);
  return 0;
}

std::int32_t TKORVAXBlobStream::Write(const void* buffer, std::int32_t count) {
  if (!opened_) return 0;
  if (count <= 0) return 0;
  const EngineErrorCode code = Guarded([&] {
    return dataSet_->Handle()->PutBlob(static_cast<std::uint16_t>(fieldNo_), record_,
                                       static_cast<std::uint32_t>(position_), buffer,
                                       static_cast<std::uint32_t>(count), false);
  });
  CheckResult(code);
  // Reached only if CheckResult did not raise, so a failed write leaves position_ and modified_
  // alone.
  position_ += count;
  modified_ = true;
  return count;
}

std::int32_t TKORVAXBlobStream::Seek(std::int32_t offset, int origin) {
  // 64 bits keep the sum from overflowing: 2 000 000 000 plus 1 000 000 000 is computed correctly,
  // then refused below as above INT32_MAX.
  std::int64_t target = position_;
  switch (origin) {
    case soBeginning: target = offset; break;
    case soCurrent: target = static_cast<std::int64_t>(position_) + offset; break;
    case soEnd: target = static_cast<std::int64_t>(BlobSize()) + offset; break;
    default: return position_;
  }
  if (target < 0 || target > INT32_MAX) return position_;
  position_ = static_cast<std::int32_t>(target);
  return position_;
}

void TKORVAXBlobStream::Truncate() {
  if (!opened_) return;
  const EngineErrorCode code = Guarded([&] {
    return dataSet_->Handle()->TruncateBlob(static_cast<std::uint16_t>(fieldNo_), record_,
                                            static_cast<std::uint32_t>(position_), false);
  });
  CheckResult(code);
  modified_ = true;
}

std::int32_t TKORVAXBlobStream::BlobSize() {
  if (!opened_) return 0;
  std::uint32_t size = 0;
  const EngineErrorCode code = Guarded([&] {
    return dataSet_->Handle()->GetBlobSize(static_cast<std::uint16_t>(fieldNo_), record_, size, false);
  });
  CheckResult(code);
  return static_cast<std::int32_t>(size);
}

}  // namespace korvax::components
