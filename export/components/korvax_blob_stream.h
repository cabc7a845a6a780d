// TKORVAXBlobStream: the stream through which blob and memo fields of a
// KORVAX dataset read and write their values.  It works on the engine blob
// of the field in the dataset's record buffer of the moment it was made;
// the cursor keeps the blob's data while it is open.
#pragma once

#include <cstdint>

#include "classlib/fields.h"
#include "classlib/streams.h"

namespace korvax::components {

class TKORVAXDataSet;

class TKORVAXBlobStream : public classlib::TStream {
 public:
  // Opens the field's blob: bmRead reads, bmWrite and bmReadWrite need an
  // edit and a writable field; bmWrite starts from an empty value.  A record
  // changed by another user since it was read (8708) is refreshed and the
  // open tried once more.
  TKORVAXBlobStream(classlib::TBlobField* field, classlib::TBlobStreamMode mode);
  // Hands the result back: a stream that wrote marks the field modified and
  // announces the change; one that only read releases the engine blob.
  ~TKORVAXBlobStream() override;

  // End of the blob's data (8711) ends a read short; a position beyond the
  // end (9998) reads nothing.
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  // A position below 0 is refused (the position stays).
  std::int32_t Seek(std::int32_t offset, int origin) override;
  std::int32_t Size() override { return BlobSize(); }
  // Cuts the blob at the position.
  void Truncate();
  // The blob's length; 0 when the stream is not open.
  std::int32_t BlobSize();
  bool Opened() const noexcept { return opened_; }

 private:
  void CheckResult(std::uint16_t code) const;

  classlib::TBlobField* field_;
  TKORVAXDataSet* dataSet_;
  std::uint8_t* record_ = nullptr;
  std::int32_t fieldNo_;
  bool opened_ = false;
  bool modified_ = false;
  std::int32_t position_ = 0;
};

}  // namespace korvax::components
