// Blobs opened through a cursor and the table's text index.
//
// Placeholder bodies: a cursor opens no blob yet (every blob field answers
// KORVAX_NOTABLOB) and keeps no text index, so the posting steps of
// append, modify and delete have nothing to do.
#include "engine/table/data_cursor.h"

namespace korvax {

EngineErrorCode TDataCursor::OpenBlob(std::uint16_t, std::uint8_t*, std::uint8_t, bool, bool,
                                      std::uint32_t& size, bool) {
  size = 0;
  return KORVAX_NOTABLOB;
}
EngineErrorCode TDataCursor::FreeBlob(std::uint16_t, std::uint8_t*, bool, bool) { return KORVAX_NOTABLOB; }
EngineErrorCode TDataCursor::GetBlob(std::uint16_t, std::uint8_t*, std::uint32_t, void*,
                                     std::uint32_t, std::uint32_t& countRead, bool) {
  countRead = 0;
  return KORVAX_NOTABLOB;
}
EngineErrorCode TDataCursor::PutBlob(std::uint16_t, std::uint8_t*, std::uint32_t, const void*,
                                     std::uint32_t, bool) {
  return KORVAX_NOTABLOB;
}
EngineErrorCode TDataCursor::TruncateBlob(std::uint16_t, std::uint8_t*, std::uint32_t, bool) {
  return KORVAX_NOTABLOB;
}
EngineErrorCode TDataCursor::GetBlobSize(std::uint16_t, std::uint8_t*, std::uint32_t& size, bool) {
  size = 0;
  return KORVAX_NOTABLOB;
}
void TDataCursor::FreeAllBlobs(bool, bool) {}
void TDataCursor::FreeRecordBlobs(std::uint8_t*) {}
void TDataCursor::AssignBlobIds(std::uint8_t*, bool) {}
bool TDataCursor::SaveModifiedBlobs() { return false; }
void TDataCursor::StoreBlobHandles(std::uint8_t*, bool) {}
void TDataCursor::EmptyRecordBlobs(std::uint8_t*) {}
void TDataCursor::AddTextIndexEntries(const std::uint8_t*) {}
void TDataCursor::AddStoredTextIndexEntries(const std::uint8_t*) {}
void TDataCursor::UpdateTextIndexEntries(const std::uint8_t*, const std::uint8_t*) {}
void TDataCursor::RemoveTextIndexEntries(const std::uint8_t*) {}
bool TDataCursor::IsTextIndexField(std::uint16_t) const { return false; }

}  // namespace korvax
