/*
 * Turns a byte string into a data file, an index page or a blob file and drives the engine's
 * readers and writers over it. Inputs of an unusable size are passed over or cut; the rest is
 * opened or decoded, read, changed and written back. An engine error mostly counts as a proper
 * refusal, while other exceptions escape to the caller. The index page entry alone compares its
 * results and can answer false. The file-based entries reuse one file name per kind, so runs at
 * the same time need separate folders.
 */
#include "table_fuzz_entries.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "engine/errors/korvax_engine_error.h"
#include "engine/table/files/blob_file.h"
#include "engine/table/files/data_file.h"
#include "engine/table/files/index_page.h"

namespace korvax::fuzz {
namespace {

// The table the files belong to: default session settings, nothing written.
class FuzzTableOwner : public TTableFileOwner {
 public:
  TTableFileSettings FileSettings() const override { return {}; }
  std::string TableName() const override { return "Fuzz"; }
  std::string DatabaseName() const override { return "FuzzDb"; }
  void SetWritten() override { written_ = true; }
  bool Written() const override { return written_; }
  bool HoldsTransactionLock() const override { return false; }
  bool HasPrimaryIndex() const override { return true; }

 private:
  bool written_ = false;
};

void WriteImage(const std::string& path, const std::uint8_t* data, std::size_t size) {
  // Truncating matters because the name is reused: the tail of a longer earlier input would
  // otherwise stay behind the new bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Runs f; an engine error is the expected way to refuse damaged input.
template <class F>
void Refused(F&& f) {
  try {
    f();
  } catch (const EKORVAXEngineError&) {
  }
}

constexpr std::size_t kMaxInput = 1 << 20;

}  // namespace

bool DataFileFuzzOneInput(const std::string& folder, const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return true;
  const std::string path = folder + "/FUZZ.DAT";
  WriteImage(path, data, size);
  // The file is given a pointer to the owner, so the owner is declared first and destroyed last.
  FuzzTableOwner owner;
  TDataFile f(&owner);
  f.FileName = path;
  try {
    f.Open();
  } catch (const EKORVAXEngineError&) {
    return true;
  }
  // A refused header does not end the run: the reads below have to cope with a header that failed
  // its check.
  Refused([&] { f.CheckHeader(); });
  (void)f.GetDescription();
  (void)f.GetPassword();
  TFieldDefinition d;
  for (int i = 1; i <= f.GetFieldCount(); ++i) f.GetFieldDef(i, d);
  // A damaged header may claim a huge number of records; 300 bounds the loop and keeps n within
  // the 32-bit cast.
  const std::int64_t count = std::min<std::int64_t>(f.GetPhysicalRecordCount(), 300);
  for (std::int64_t n = 1; n <= count; ++n) {
    try {
      TRecord* r = nullptr;
      if (f.GetRecord(nullptr, static_cast<std::int32_t>(n), r, n % 2 ? kReadForward : kReadBackward,
                      false, true)) {
        (void)r->IsDeleted();
        f.ReleaseRecord(r);
      }
    } catch (const EKORVAXEngineError&) {
      break;
    }
  }
  // One guard covers the whole sequence, so an error while appending also skips the flush and the
  // header write.
  Refused([&] {
    for (int i = 0; i < 3; ++i) {
      TRecord* r = nullptr;
      if (!f.TakeFreeRecord(nullptr, r)) break;
      r->InitBuffer(true);
      r->SetFieldData(r->Data());
      f.ReleaseRecord(r);
    }
    f.FlushRecords();
    f.WriteHeader(false);
  });
  return true;
}

bool IndexPageFuzzOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return true;
  // The modulo comes before adding 1, so the key size lies between 1 and kMaxIndexKeySize; bytes 0
  // and 0 give 1.
  const std::uint16_t ks =
      static_cast<std::uint16_t>(1 + (data[0] | (data[1] << 8)) % kMaxIndexKeySize);
  const bool unique = data[2] & 1;
  const bool noKeyCounts = data[2] & 2;
  const std::uint8_t compression = data[3] % 4;
  const std::uint8_t slot = data[4] % kIndexSlotCount;
  // A short input leaves the rest of the page zero: 10 bytes give 4 image bytes after the 6 for
  // attributes.
  std::vector<std::uint8_t> image(kIndexPageSize, 0);
  std::copy(data + 6, data + std::min<std::size_t>(size, 6 + kIndexPageSize), image.begin());
  TPage page(nullptr);
  try {
    page.SetAttributes(slot, ks, false, unique, noKeyCounts, compression);
  } catch (const EKORVAXEngineError&) {
    return true;
  }
  try {
    page.ReadFromBuffer(image.data(), false);
  } catch (const EKORVAXEngineError& e) {
    // Bytes that do not decode must be reported as index corruption; another engine error code
    // makes the entry answer false.
    return e.ErrorCode() == KORVAX_INDEXCORRUPT;
  }
  // The readers of a decoded page.
  (void)page.GetTotalKeys();
  TByteOrderCursor cursor;
  if (page.EntryCount > 0 && page.PageType != ptRawData) {
    int pos = 0;
    std::int32_t count = 0;
    page.FindKeyPosition(cursor, page.GetEntryKey(page.EntryCount), true, pos, count);
    page.SeekKeyInRange(cursor, page.GetEntryKey(1), false, pos, count,
                        page.GetEntryKey(page.EntryCount));
    if (page.IsLeaf()) (void)page.CountConsecutiveRecords(1000, 1, 1);
  }
  if (page.PageType == ptRawData) return true;
  page.UpdateCompression();
  std::vector<std::uint8_t> again(kIndexPageSize);
  try {
    page.WriteToBuffer(again.data());
  } catch (const EKORVAXEngineError&) {
    return true;  // prefixes recomputed over damaged keys may not fit again
  }
  TPage back(nullptr);
  // The attributes are not read from the image, so the second page needs the same ones before it
  // can decode.
  back.SetAttributes(slot, ks, false, unique, noKeyCounts, compression);
  try {
    back.ReadFromBuffer(again.data(), false);
  } catch (const EKORVAXEngineError&) {
    return false;  // what was written must read back
  }
  if (back.EntryCount != page.EntryCount) return false;
  for (int i = 1; i <= page.EntryCount; ++i) {
    if (std::memcmp(back.GetEntryKey(i), page.GetEntryKey(i), ks) != 0) return false;
    if (back.GetEntryValue(i) != page.GetEntryValue(i)) return false;
  }
  return true;
}

bool BlobChainFuzzOneInput(const std::string& folder, const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return true;
  struct BlobRef {
    std::int32_t first;
    std::uint32_t id;
  };
  const std::size_t refs = std::min<std::size_t>(data[0], 16);
  // A first byte of 200 is capped to 16 references, which need 1 + 16 * 8 = 129 bytes.
  if (size < 1 + refs * 8) return true;
  std::vector<BlobRef> blobs(refs);
  for (std::size_t i = 0; i < refs; ++i) {
    std::memcpy(&blobs[i].first, data + 1 + i * 8, 4);
    std::memcpy(&blobs[i].id, data + 5 + i * 8, 4);
  }
  const std::size_t at = 1 + refs * 8;
  const std::string path = folder + "/FUZZ.BLB";
  WriteImage(path, data + at, size - at);
  FuzzTableOwner owner;
  TBlobFile f(&owner);
  f.FileName = path;
  f.SetBlockSize(64);
  try {
    f.Open();
  } catch (const EKORVAXEngineError&) {
    return true;
  }
  Refused([&] { f.CheckHeader(); });
  TLocalBlobAccess access(f, nullptr);
  std::uint32_t nextId = 1000;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    TBlobBuffer b(&access);
    b.BlobId = blobs[i].id;
    b.FirstBlock = blobs[i].first;
    Refused([&] { b.Load(); });
    Refused([&] {
      b.BlobId = ++nextId;
      // 700 bytes span several 64-byte blocks and 20 are less than one, so both long and short
      // chains get written.
      b.SetSize(static_cast<std::uint32_t>(i % 2 ? 700 : 20));
      b.Save();
      // Reached only after a successful save; otherwise the old reference stays and is the one
      // freed below.
      blobs[i] = {b.FirstBlock, b.BlobId};
    });
    Refused([&] { b.Load(); });
  }
  for (BlobRef& r : blobs) Refused([&] { f.FreeBlob(nullptr, r.first, r.first % 2 == 0, 1, r.id); });
  Refused([&] {
    f.FlushBlocks();
    f.WriteHeader(false);
  });
  return true;
}

}  // namespace korvax::fuzz
