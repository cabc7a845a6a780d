/*
 * Sorts records by key fields and writes the result over the table's own slots, optionally
 * dropping duplicates, grouping, finalising, filtering and limiting on the way. Records held in
 * memory are ordered through a SortList; others are sorted chunk by chunk into run files, which
 * MergeRuns joins. Either way the ordered records pass through Processor, which forms output
 * units, and Output, which renumbers them and writes them in chunks. MarkEmptyOnDisk has to come
 * before the first overwritten slot; from then on a failure leaves the table empty through
 * DropStartedOutput, while an earlier one leaves its records in place.
 */
#include "engine/table/operations/record_sort.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <numeric>
#include <queue>

#include "engine/errors/engine_error.h"
#include "engine/library/file_handler.h"
#include "engine/library/file_os.h"
#include "engine/library/file_registry.h"
#include "engine/library/key_encodings.h"
#include "engine/library/locale_routines.h"
#include "engine/library/path_routines.h"
#include "engine/library/scramble.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/data_table.h"
#include "engine/table/files/index_file.h"
#include "engine/table/files/table_file_common.h"
#include "platform/file.h"

namespace korvax {

// ---- Sort keys ----------------------------------------------------------------

TSortKey::TSortKey(const std::vector<TFieldDefinition>& keyFields, bool caseInsensitive,
                   std::uint16_t languageId, std::uint16_t sortId)
    : caseInsensitive_(caseInsensitive), languageId_(languageId), sortId_(sortId) {
  // Lays out the key image: for each field a presence byte and its key bytes, then four bytes of
  // record id. Fields with key lengths 4 and 11 give fieldBytes_ = 5 + 12 = 17 and size_ = 21.
  size_ = 0;
  for (const TFieldDefinition& d : keyFields) {
    Part p{d, GetFieldKeyLength(d), d.Descending != 0, languageId != 0 && d.DataType == ftString};
    // Text under a language follows that language's collation, which a byte comparison cannot
    // give, so Compare has to go part by part.
    if (p.localeText) plainBytes_ = false;
    // Without a language a descending key is inverted in the image; with
    // one it is compared the other way round.
    if (languageId != 0 && p.descending) plainBytes_ = false;
    size_ += p.length + 1;
    parts_.push_back(p);
  }
  fieldBytes_ = size_;
  // The id stays outside fieldBytes_, so that two records with equal fields compare as equal when
  // the id is left out.
  size_ += 4;
}

// The image must follow the layout from the constructor exactly, since Compare walks it with the
// same lengths. FieldValueToKey is given the start of the part, presence byte included, not the
// byte after it.
void TSortKey::Build(const std::uint8_t* record, std::uint8_t* key) const {
  std::uint8_t* at = key;
  for (const Part& p : parts_) {
    at[0] = FieldHasValue(record, p.def) ? 1 : 0;
    FieldValueToKey(p.def, record + FieldValueOffset(p.def), at, caseInsensitive_, p.descending,
                    languageId_, sortId_);
    at += p.length + 1;
  }
  // The id the record had before the sort breaks ties. Records with equal fields thus keep the
  // order of their ids, although std::sort and the merge are not stable by themselves.
  EncodeIntegerKey(static_cast<std::int32_t>(ReadRecordHeader(record).RecordId), at);
}

// With whole set, the record id decides between equal fields, as ordering needs; without it only
// the fields count, as the search for duplicates and groups needs.
int TSortKey::Compare(const std::uint8_t* a, const std::uint8_t* b, bool whole) const {
  if (plainBytes_) return std::memcmp(a, b, static_cast<std::size_t>(whole ? size_ : fieldBytes_));
  int at = 0;
  for (const Part& p : parts_) {
    int c;
    if (p.localeText) {
      // The presence byte decides first, so in ascending order a record without a value comes
      // before one with a value; the text is compared only when both bytes agree.
      c = static_cast<int>(a[at]) - static_cast<int>(b[at]);
      if (c == 0) {
        // At most the key bytes (a string key ends with its zero byte).
        char ta[256];
        char tb[256];
        // Capped at 255 to leave room for the closing zero in the 256-byte buffers; of a longer
        // key only the first 255 bytes take part.
        const std::size_t n = static_cast<std::size_t>(std::min(p.length, 255));
        std::memcpy(ta, a + at + 1, n);
        std::memcpy(tb, b + at + 1, n);
        ta[n] = tb[n] = 0;
        c = CompareStringLocale(languageId_, sortId_, ta, tb, 0, false);
      }
    } else {
      c = std::memcmp(a + at, b + at, static_cast<std::size_t>(p.length + 1));
    }
    // Turned round only under a language, because Build has already inverted descending parts
    // otherwise and a second reversal would restore ascending order.
    if (c != 0) return p.descending && languageId_ != 0 ? -c : c;
    at += p.length + 1;
  }
  // Ids are compared in ascending order even when fields are descending.
  return whole ? std::memcmp(a + at, b + at, 4) : 0;
}

namespace {

// The first bounds a chunk sorted or written at a time, the second what is read from one run at a
// time. Where a single record is larger than the bound, the code using it still takes one whole
// record.
constexpr std::int32_t kChunkBytes = 1 << 20;
constexpr std::int32_t kRunReadBytes = 1 << 16;

[[noreturn]] void RaiseFor(const TDataTable& table, EngineErrorCode code,
                           std::string_view field = {}) {
  RaiseEngineError(code, {}, {}, table.GetDatabaseName(), table.TableName(), field);
}

void CheckRequest(const TDataTable& table, const TSortRequest& r) {
  if (r.KeyFields.empty() || r.KeyFields.size() > static_cast<std::size_t>(kMaxTableFields))
    RaiseFor(table, KORVAX_FLDLIMIT);
  const int recordSize = table.GetRecordSize();
  for (const TFieldDefinition& d : r.KeyFields) {
    if (IsAutoIncField(d)) continue;
    // The value is preceded by one byte, hence the + 1, and has to end within the record. With a
    // record size of 100, a field at offset 90 may be 9 bytes long (90 + 1 + 9 = 100) but not 10.
    if (d.Computed || d.Offset < kRecordHeaderSize ||
        d.Offset + 1 + static_cast<int>(d.PhysicalSize) > recordSize ||
        (d.DataType == ftString && d.PhysicalSize == 0) ||
        (d.DataType == ftBCD && d.PhysicalSize < kBCDPhysicalSize))
      RaiseFor(table, KORVAX_OUTOFRANGE, d.FieldName.View());
  }
}

// One file of sorted records: a registry memory file for an in-memory
// table, otherwise one of this process's temporary files kept out of its
// memory (gone with the process, however it ends).
struct RunFile {
  TFileHandler file;                  // in-memory tables
  // A negative handle sends Write and ReadAt to the memory file above, so it has to stay -1 for
  // in-memory tables.
  platform::FileHandle handle = -1;   // the others
  std::string name;
  bool created = false;
  std::int64_t count = 0;
  // Records already fetched from the file, whether or not they were consumed; next tells how far
  // the merge has come within the buffer.
  std::int64_t read = 0;
  std::int64_t written = 0;  // bytes
  BlockBuffer buffer;
  std::int64_t buffered = 0;  // records in buffer
  std::int64_t next = 0;      // next record in buffer

  // Appends at the byte offset kept in written. The count is narrowed to 32 bits, which holds
  // because WriteRun passes at most kChunkBytes or a single record.
  void Write(const std::uint8_t* bytes, std::int64_t count) {
    const auto n = static_cast<std::int32_t>(count);
    if (handle < 0) {
      AccessGuard guard(file);
      file.Seek(0, written);
      file.WriteBuffer(bytes, n);
    } else if (platform::SeekFile(handle, 0, written) != written || platform::WriteFile(handle, bytes, n) != n) {
      RaiseEngineError(KORVAX_WRITEERR, {}, {}, name);
    }
    written += count;
  }
  // A short read counts as an error: the merge asks only for records that the run's count says
  // were written.
  void ReadAt(std::int64_t offset, std::uint8_t* bytes, std::int64_t count) {
    const auto n = static_cast<std::int32_t>(count);
    if (handle < 0) {
      AccessGuard guard(file);
      file.Seek(0, offset);
      file.ReadBuffer(bytes, n);
    } else if (platform::ReadFileAt(handle, offset, bytes, n) != n) {
      RaiseEngineError(KORVAX_READERR, {}, {}, name);
    }
  }
};

class RunFiles {
 public:
  RunFiles(bool inMemory, std::string directory)
      : inMemory_(inMemory), directory_(std::move(directory)) {}
  // Runs on success and on failure alike, so the run files go with this object when a sort throws
  // halfway.
  ~RunFiles() {
    for (auto& r : runs_) Remove(*r);
  }
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;
  RunFile& Create(TSortReport& report) {
    auto run = std::make_unique<RunFile>();
    run->name = MakeTempFileName(directory_, ".TMP", inMemory_, inMemory_ ? TempNameUse::kAnyFiles
                                                                          : TempNameUse::kTemporaryFiles);
    if (run->name.empty()) RaiseEngineError(KORVAX_OSEMFILE, {}, {}, directory_);
    // Entered in the list before it is opened, so that the destructor also removes a run whose
    // creation throws below. The unique_ptr keeps the returned reference valid while the vector
    // grows.
    runs_.push_back(std::move(run));
    RunFile& r = *runs_.back();
    report.RunFiles.push_back(r.name);
    // Even a failed create leaves the reserved name to remove.
    r.created = true;
    if (inMemory_) {
      r.file.InMemory = true;
      r.file.ExclusiveOpen = true;
      r.file.FileName = r.name;
      r.file.CreateFile();
    } else {
      r.handle = platform::OpenFile(r.name, platform::FileAccess::kReadWrite, platform::FileShare::kExclusive, true);
      if (r.handle <= 0) {
        // Brings a handle of 0 to the same "not open" value, so that Remove does not try to close
        // it.
        r.handle = -1;
        RaiseEngineError(LastOSErrorToEngineCode(), {}, {}, r.name);
      }
      // A folder that takes no unnamed file keeps the run in memory.
      platform::KeepTemporaryFileOutOfMemory(r.handle);
    }
    return r;
  }
  std::vector<std::unique_ptr<RunFile>>& Runs() { return runs_; }
  bool Empty() const { return runs_.empty(); }

 private:
  void Remove(RunFile& r) noexcept {
    if (!inMemory_) {
      if (r.handle > 0) platform::CloseFile(r.handle);  // deleted on close
      r.handle = -1;
      // A run whose open failed leaves its reserved name.
      if (r.created) platform::DeleteFile(r.name);
      return;
    }
    // Nothing may escape: the method is noexcept and often runs while another exception is on its
    // way, so a file that cannot be closed or deleted is passed over.
    try {
      if (r.file.IsOpen) r.file.Close();
    } catch (...) {
    }
    try {
      if (r.created && FileExistsInList(r.name, inMemory_)) {
        r.file.FileName = r.name;
        r.file.InMemory = inMemory_;
        r.file.DeleteFile();
      }
    } catch (...) {
    }
  }
  bool inMemory_;
  std::string directory_;
  std::vector<std::unique_ptr<RunFile>> runs_;
};

// The output: placed records, numbered from 1, written in chunks at the
// first slots of the data file.
class Output {
 public:
  Output(TDataFile& file, std::int64_t chunkRecords)
      : file_(file), size_(file.GetRecordSize()), encrypted_(file.IsEncrypted()) {
    // At least one record, otherwise Place would find a chunk of 0 full before anything was in it.
    chunk_ = std::max<std::int64_t>(chunkRecords, 1);
    // Only the records placed are written out, each whole.  A chunk of a
    // few records (a short result) is held here rather than allocated.
    if (chunk_ * size_ <= static_cast<std::int64_t>(sizeof small_)) {
      // With records of 100 bytes, chunks of up to 40 records fit into the 4096 bytes held here.
      // data_ then points into the object itself, which is one reason why it must not be copied.
      data_ = small_;
    } else {
      buffer_.ResizeForOverwrite(static_cast<std::int32_t>(chunk_ * size_), 4096);
      data_ = buffer_.Data();
    }
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Works on a copy in the chunk and leaves the caller's image as it was. The chunk is flushed
  // only when the next record finds it full, so the last one stays in memory until Flush is
  // called.
  void Place(const std::uint8_t* image) {
    if (inBuffer_ == chunk_) Flush();
    const std::uint32_t number = static_cast<std::uint32_t>(written_ + 1);
    TRecordHeader h = ReadRecordHeader(image);
    // A live record links to its own new number, any other gets link 0; both take a slot and a new
    // id.
    h.RecordLink = h.RecordStatus == kRecordLive ? number : 0;
    h.RecordId = number;
    if (h.RecordStatus == kRecordLive) ++live_;
    std::uint8_t* at = data_ + inBuffer_ * size_;
    std::memcpy(at, image, static_cast<std::size_t>(size_));
    WriteRecordHeader(at, h);
    // Has to follow the header, which is scrambled with the rest of the record.
    if (encrypted_) ScrambleBuffer(at, size_, kTableScrambleSeed1, kTableScrambleSeed2);
    ++inBuffer_;
    ++written_;
  }
  void Flush() {
    if (inBuffer_ == 0) return;
    // The slot of the first buffered record: with 250 records placed and 50 of them still in the
    // buffer, writing starts at 250 - 50 + 1 = 201.
    const std::int64_t first = written_ - inBuffer_ + 1;
    {
      AccessGuard guard(file_);
      file_.Seek(0, file_.RecordSlotOffset(first));
      file_.WriteBuffer(data_, static_cast<std::int32_t>(inBuffer_ * size_));
    }
    if (file_.Owner()) file_.Owner()->SetWritten();
    inBuffer_ = 0;
  }
  std::int64_t Written() const { return written_; }
  std::int64_t Live() const { return live_; }

 private:
  TDataFile& file_;
  std::int32_t size_;
  bool encrypted_;
  std::int64_t chunk_ = 1;
  BlockBuffer buffer_;
  alignas(8) std::uint8_t small_[4096];
  std::uint8_t* data_ = nullptr;
  std::int64_t inBuffer_ = 0;
  std::int64_t written_ = 0;
  std::int64_t live_ = 0;
};

// Whether every record is an output unit of its own (no distinct, grouping,
// finalise or filter), so that the output is the first records of the order.
bool EachRecordAUnit(const TSortRequest& r) {
  // A flag without its callback counts as not set, here as in Processor. Were one of these steps
  // left out of the test, RecordsNeeded would cut the input at the limit although dropped or
  // merged records call for more.
  return !r.Distinct && !(r.Grouping && r.Accumulate) && !(r.Finalise && r.FinaliseCallback) &&
         !(r.Filter && r.FilterCallback);
}

// How many records of the order the output can take at most: the limit when
// every record is a unit, otherwise all (negative).
std::int64_t RecordsNeeded(const TSortRequest& r) { return EachRecordAUnit(r) ? r.Limit : -1; }

// Records in sorted order become output units.
class Processor {
 public:
  Processor(const TSortRequest& r, const TSortKey& key, std::int32_t recordSize, Output& out)
      : r_(r), key_(key), size_(recordSize), out_(out) {
    distinct_ = r.Distinct;
    // Distinct wins over grouping when both are asked for.
    grouping_ = !distinct_ && r.Grouping && r.Accumulate;
    pending_.resize(static_cast<std::size_t>(size_));
    incoming_.resize(static_cast<std::size_t>(size_));
    pendingKey_.resize(static_cast<std::size_t>(key.Size()));
    // A limit of 0 stops before the first record; a negative one never matches the tests below and
    // means no limit.
    stopped_ = r.Limit == 0;
    // Every record is an output unit of its own: placed as it comes.
    direct_ = EachRecordAUnit(r);
  }
  bool Stopped() const { return stopped_; }

  // Records must arrive in key order, since only neighbours are compared. When grouping keys A, A,
  // B, the first starts a unit, the second is accumulated into it, and the third closes it and
  // starts the next, which Finish closes.
  void Feed(const std::uint8_t* image, const std::uint8_t* key) {
    if (stopped_) return;
    if (direct_) {
      out_.Place(image);
      if (r_.Limit >= 0 && out_.Written() >= r_.Limit) stopped_ = true;
      return;
    }
    if (!hasPending_) {
      Start(image, key);
      // A first argument of 1 after the user data marks a group boundary. At the very first record
      // no finished group exists, so the pending record is passed in both places.
      if (grouping_) r_.Accumulate(r_.UserData, 1, pending_.data(), pending_.data());
      return;
    }
    // Compared without the record id, which would make records with equal fields look different
    // and leave nothing to drop or group.
    const bool same = key_.Compare(key, pendingKey_.data(), false) == 0;
    // The record kept is the first of its equals, which is the one with the lowest id.
    if (distinct_ && same) return;
    if (grouping_) {
      // The callback gets a copy, so that the list or run buffer the image lies in stays
      // untouched.
      std::memcpy(incoming_.data(), image, incoming_.size());
      if (same) {
        r_.Accumulate(r_.UserData, 0, incoming_.data(), pending_.data());
        return;
      }
      // Has to precede Close, which puts the finished group out, and the swap, after which
      // pending_ is the new group.
      r_.Accumulate(r_.UserData, 1, pending_.data(), incoming_.data());
      Close();
      if (stopped_) return;
      // The swap saves a copy: the new record becomes the pending one and the old buffer takes the
      // next incoming record.
      pending_.swap(incoming_);
      std::memcpy(pendingKey_.data(), key, pendingKey_.size());
      hasPending_ = true;
      return;
    }
    Close();
    if (!stopped_) Start(image, key);
  }
  // The last unit is still pending when the input ends, and the last chunk is still in the buffer;
  // without this call both would be missing from the table.
  void Finish() {
    if (hasPending_ && !stopped_) Close();
    out_.Flush();
  }

 private:
  void Start(const std::uint8_t* image, const std::uint8_t* key) {
    std::memcpy(pending_.data(), image, pending_.size());
    std::memcpy(pendingKey_.data(), key, pendingKey_.size());
    hasPending_ = true;
  }
  void Close() {
    hasPending_ = false;
    // Finalised before it is filtered, so the filter judges the finished values. A rejected unit
    // is not placed and does not count towards the limit.
    if (r_.Finalise && r_.FinaliseCallback)
      r_.FinaliseCallback(r_.UserData, 0, pending_.data(), pending_.data());
    if (r_.Filter && r_.FilterCallback &&
        !r_.FilterCallback(r_.UserData, 0, pending_.data(), pending_.data()))
      return;
    out_.Place(pending_.data());
    if (r_.Limit >= 0 && out_.Written() >= r_.Limit) stopped_ = true;
  }

  const TSortRequest& r_;
  const TSortKey& key_;
  std::int32_t size_;
  Output& out_;
  bool distinct_ = false;
  bool grouping_ = false;
  bool direct_ = false;
  bool hasPending_ = false;
  bool stopped_ = false;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> incoming_;
  std::vector<std::uint8_t> pendingKey_;
};

// Puts the kept smallest entries first, in order; the rest stay behind
// them in no order.
template <class T, class Less>
void SortFirst(std::vector<T>& entries, std::int64_t kept, const Less& less) {
  const auto end = entries.begin() + kept;
  // Partitions in linear time on average, so that only the kept entries need a full sort: for the
  // first 10 of a million, just 10 are sorted. When all are kept there is nothing to part off.
  if (end != entries.end()) std::nth_element(entries.begin(), end, entries.end(), less);
  std::sort(entries.begin(), end, less);
}

// Images and their keys side by side, ordered through an index.
struct SortList {
  std::int32_t recordSize;
  std::int32_t keySize;
  std::vector<std::uint8_t> images;
  std::vector<std::uint8_t> keys;
  // Indexes of images and keys in sorted order. The records themselves do not move, so a swap
  // during the sort costs the same whatever the record size.
  std::vector<std::uint32_t> order;

  void Resize(std::int64_t n) {
    images.resize(static_cast<std::size_t>(n * recordSize));
    keys.resize(static_cast<std::size_t>(n * keySize));
  }
  std::uint8_t* Image(std::int64_t i) { return images.data() + i * recordSize; }
  std::uint8_t* Key(std::int64_t i) { return keys.data() + i * keySize; }
  // Orders the first `first` records of the sorted order (all when negative
  // or not fewer than n); returns how many order holds.
  std::int64_t Sort(std::int64_t n, const TSortKey& key, std::int64_t first = -1) {
    for (std::int64_t i = 0; i < n; ++i) key.Build(Image(i), Key(i));
    // With 500 records, a first of 10 keeps 10, while -1 or 800 keeps all 500.
    const std::int64_t kept = first >= 0 && first < n ? first : n;
    if (key.PlainBytes()) {
      SortPlain(n, kept);
      return kept;
    }
    order.resize(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0u);
    const auto less = [&](std::uint32_t a, std::uint32_t b) { return key.Compare(Key(a), Key(b), true) < 0; };
    SortFirst(order, kept, less);
    order.resize(static_cast<std::size_t>(kept));
    return kept;
  }

  // Keys in byte order: the first 24 bytes of each, as three big-endian
  // words, go with its index, and only equal prefixes compare the rest.
  struct Prefixed {
    std::uint64_t words[3];
    std::uint32_t index;
  };
  static constexpr int kPrefixBytes = 24;
  // Bytes from to from + 7 of a key of length bytes, zeros past its end.
  static std::uint64_t Word(const std::uint8_t* key, int from, int length) {
    // The first byte ends up highest, so comparing two words as numbers gives the order of their
    // bytes. For a key of 10 bytes, the word from 8 holds bytes 8 and 9 followed by six zeros.
    std::uint64_t w = 0;
    for (int i = from; i < from + 8; ++i) w = (w << 8) | (i < length ? key[i] : 0u);
    return w;
  }
  void SortPlain(std::int64_t n, std::int64_t kept) {
    const int size = keySize;
    std::vector<Prefixed> entries(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
      const std::uint8_t* k = Key(i);
      Prefixed& e = entries[static_cast<std::size_t>(i)];
      for (int w = 0; w < 3; ++w) e.words[w] = Word(k, 8 * w, size);
      e.index = static_cast<std::uint32_t>(i);
    }
    const auto less = [&](const Prefixed& a, const Prefixed& b) {
      for (int w = 0; w < 3; ++w)
        if (a.words[w] != b.words[w]) return a.words[w] < b.words[w];
      // Keys in one list have the same size, so up to 24 bytes equal words mean equal keys and the
      // padding cannot mislead; the longer ones are settled by their remaining bytes.
      return size > kPrefixBytes && std::memcmp(Key(a.index) + kPrefixBytes, Key(b.index) + kPrefixBytes,
                                                static_cast<std::size_t>(size - kPrefixBytes)) < 0;
    };
    SortFirst(entries, kept, less);
    order.resize(static_cast<std::size_t>(kept));
    for (std::int64_t i = 0; i < kept; ++i) order[static_cast<std::size_t>(i)] = entries[static_cast<std::size_t>(i)].index;
  }
};

// Marks the table as holding nothing (header on disk and in memory) before
// the output starts to overwrite its slots.
void MarkEmptyOnDisk(TDataFile& file, bool& started) {
  // Kept so that the count can be put back when the header cannot be written.
  const auto slots = static_cast<std::uint32_t>(file.GetPhysicalRecordCount());
  file.SetRecordSlotCount(0, false);
  // A temporary table of no slots (a result just created) needs no mark on
  // disk: no other process reads its files, and here the header held rules
  // until the rewrite writes it, also after a failed one (DropStartedOutput).
  if (slots == 0 && file.TemporaryFile) {
    started = true;
    return;
  }
  try {
    file.WriteHeader(true);
  } catch (...) {
    // Nothing was overwritten yet: the table stays as it was.
    file.SetRecordSlotCount(slots, false);
    throw;
  }
  // Set only after the header was written: DropStartedOutput empties a table whose flag is set,
  // and until here the old records are still whole.
  started = true;
}

void FinishTable(TDataTable& table, const Output& out) {
  TDataFile& file = table.DataFile();
  file.SetRecordSlotCount(static_cast<std::uint32_t>(out.Written()), true);
  // Raised when needed but never lowered: with 300 records written, a last id of 100 becomes 300,
  // while one of 900 stays.
  if (file.GetLastRecordId() < static_cast<std::uint32_t>(out.Written()))
    file.SetLastRecordId(static_cast<std::uint32_t>(out.Written()));
  file.WriteHeader(true);
  // Only live records count here, whereas the slot count above covers every record placed.
  table.SetRecordCount(static_cast<std::int32_t>(out.Live()));
}

// Scrambles (or unscrambles) count records one by one, as the data file
// stores each: every record's bytes start the scrambler afresh, whatever
// buffer or file it sits in.
void ScrambleRecords(std::uint8_t* records, std::int64_t count, std::int32_t size, bool scramble) {
  for (std::int64_t i = 0; i < count; ++i) {
    std::uint8_t* at = records + i * size;
    if (scramble)
      ScrambleBuffer(at, size, kTableScrambleSeed1, kTableScrambleSeed2);
    else
      UnscrambleBuffer(at, size, kTableScrambleSeed1, kTableScrambleSeed2);
  }
}

// Refills the buffer of a run once the merge has used it up. Records of 100 bytes come 655 at a
// time (65536 / 100), the last read being shorter; the caller makes sure that some are left.
void ReadRunRecords(RunFile& run, std::int32_t recordSize, bool encrypted) {
  const std::int64_t perRead = std::max<std::int64_t>(kRunReadBytes / recordSize, 1);
  const std::int64_t n = std::min(perRead, run.count - run.read);
  run.buffer.Resize(static_cast<std::int32_t>(n * recordSize), 4096);
  run.ReadAt(run.read * recordSize, run.buffer.Data(), n * recordSize);
  if (encrypted) ScrambleRecords(run.buffer.Data(), n, recordSize, false);
  run.read += n;
  run.buffered = n;
  run.next = 0;
}

// Writes the sorted records of the list to a new run, in pieces of at most
// a chunk (scrambled for an encrypted table).
void WriteRun(RunFiles& runs, SortList& list, std::int64_t count, bool encrypted, TSortReport& report) {
  const std::int32_t size = list.recordSize;
  // The lower bound of 1 serves both a record larger than a chunk and a count of 0. The latter,
  // from a limit of 0, makes an empty run that the merge never queues.
  const std::int64_t piece = std::max<std::int64_t>(1, std::min<std::int64_t>(count, kChunkBytes / size));
  std::vector<std::uint8_t> sorted(static_cast<std::size_t>(piece * size));
  RunFile& run = runs.Create(report);
  for (std::int64_t first = 0; first < count; first += piece) {
    const std::int64_t n = std::min(piece, count - first);
    // Gathers the scattered images in sorted order, so that a piece goes out in one write.
    for (std::int64_t i = 0; i < n; ++i)
      std::memcpy(sorted.data() + i * size, list.Image(list.order[static_cast<std::size_t>(first + i)]),
                  static_cast<std::size_t>(size));
    if (encrypted) ScrambleRecords(sorted.data(), n, size, true);
    run.Write(sorted.data(), n * size);
  }
  run.count = count;
}

// Merges all runs into the table's slots: the smallest head of all runs,
// one record at a time.
void MergeRuns(TDataTable& table, const TSortRequest& r, const TSortKey& key, RunFiles& runs,
               std::int64_t chunk, TSortReport& report, bool& started) {
  TDataFile& file = table.DataFile();
  const std::int32_t size = file.GetRecordSize();
  const bool encrypted = file.IsEncrypted();
  auto& all = runs.Runs();
  // The key of the current record of each run; the queue holds only run numbers and orders them by
  // these keys.
  std::vector<std::vector<std::uint8_t>> heads(all.size(), std::vector<std::uint8_t>(key.Size()));
  // Reversed on purpose: std::priority_queue puts the greatest on top, so "later" as its order
  // brings the smallest key there.
  const auto later = [&](std::size_t a, std::size_t b) {
    return key.Compare(heads[a].data(), heads[b].data(), true) > 0;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> queue(later);
  // Builds the key of the run's next record, reading more from the file when the buffer is used
  // up; false when the run has ended. It overwrites the run's head key, so the run must not be in
  // the queue at that time.
  const auto advance = [&](std::size_t i) {
    RunFile& run = *all[i];
    if (run.next == run.buffered) {
      if (run.read == run.count) return false;
      ReadRunRecords(run, size, encrypted);
    }
    key.Build(run.buffer.Data() + run.next * size, heads[i].data());
    return true;
  };
  // Done before the table is marked empty, so that a failure in these first reads still leaves its
  // records as they were.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (advance(i)) queue.push(i);

  MarkEmptyOnDisk(file, started);
  Output out(file, chunk);
  Processor p(r, key, size, out);
  while (!queue.empty() && !p.Stopped()) {
    const std::size_t i = queue.top();
    queue.pop();
    RunFile& run = *all[i];
    // The image points into the run's buffer, which advance may refill; Feed has copied what it
    // needs by the time it returns.
    p.Feed(run.buffer.Data() + run.next * size, heads[i].data());
    ++run.next;
    if (advance(i)) queue.push(i);
  }
  p.Finish();
  FinishTable(table, out);
  report.RecordsOut = out.Written();
}

// Sorts the images of the list and writes the output over the table's slots.
void SortListInMemory(TDataTable& table, const TSortRequest& r, const TSortKey& key, SortList& list,
                      std::int64_t n, TSortReport& report, bool& started) {
  TDataFile& file = table.DataFile();
  const std::int32_t size = file.GetRecordSize();
  // The sort and its memory come before the table is marked empty, so a failure there costs no
  // records.
  const std::int64_t ordered = list.Sort(n, key, RecordsNeeded(r));
  MarkEmptyOnDisk(file, started);
  Output out(file, std::max<std::int64_t>(1, std::min<std::int64_t>(ordered, kChunkBytes / size)));
  Processor p(r, key, size, out);
  for (std::int64_t i = 0; i < ordered && !p.Stopped(); ++i)
    p.Feed(list.Image(list.order[static_cast<std::size_t>(i)]), list.Key(list.order[static_cast<std::size_t>(i)]));
  p.Finish();
  // Whatever is still cached holds the records from before the sort, while the slots now hold the
  // output.
  file.ClearCache();
  FinishTable(table, out);
  report.RecordsOut = out.Written();
}

// Relies on SortRecords having found each slot from 1 to n in the cache, since the result of
// PeekCachedRecord is used without a test. Taking the images from there includes changes not yet
// written to the file.
void SortInMemory(TDataTable& table, const TSortRequest& r, const TSortKey& key,
                  TSortReport& report, bool& started) {
  TDataFile& file = table.DataFile();
  const std::int32_t size = file.GetRecordSize();
  const std::int64_t n = file.GetPhysicalRecordCount();
  SortList list{size, key.Size(), {}, {}, {}};
  list.Resize(n);
  for (std::int64_t i = 0; i < n; ++i)
    std::memcpy(list.Image(i), file.PeekCachedRecord(static_cast<std::int32_t>(i + 1))->Data(),
                static_cast<std::size_t>(size));
  SortListInMemory(table, r, key, list, n, report, started);
}

// Reads the slots in order, turns each chunk into a sorted run and merges the runs over the same
// slots. Until the merge marks the table empty its records are untouched, because the sorted
// copies go to other files.
void SortExternally(TDataTable& table, const TSortRequest& r, const TSortKey& key,
                    TSortReport& report, bool& started) {
  TDataFile& file = table.DataFile();
  const std::int32_t size = file.GetRecordSize();
  const bool encrypted = file.IsEncrypted();
  const std::int64_t n = file.GetPhysicalRecordCount();
  // The chunks below are read straight from the file, past the cache, so changed records have to
  // be written first.
  file.FlushRecords();
  file.WriteHeader(false);
  file.ClearCache();
  const TDataSession* session = table.Session();
  const std::int64_t cacheCount = session ? session->RecordCacheCount() : 8192;
  // With 8192 cached records allowed, records of 100 bytes give chunks of 8192 (1048576 / 100
  // would be 10485), and records of 400 bytes chunks of 2621.
  const std::int64_t chunk =
      std::max<std::int64_t>(1, std::min<std::int64_t>(cacheCount, kChunkBytes / size));

  RunFiles runs(table.InMemory(), table.PrivateDirectory());
  SortList list{size, key.Size(), {}, {}, {}};
  for (std::int64_t first = 0; first < n; first += chunk) {
    const std::int64_t count = std::min(chunk, n - first);
    list.Resize(count);
    {
      AccessGuard guard(file);
      file.Seek(0, file.RecordSlotOffset(first + 1));
      file.ReadBuffer(list.images.data(), static_cast<std::int32_t>(count * size));
    }
    // The keys are built from plain field values, so the images have to be unscrambled first;
    // WriteRun scrambles them again for the run file.
    if (encrypted) ScrambleRecords(list.images.data(), count, size, false);
    // A run holds only the records the output can take of it.
    WriteRun(runs, list, list.Sort(count, key, RecordsNeeded(r)), encrypted, report);
  }
  // Gives the memory of the last chunk back before the merge takes buffers for the runs.
  list = SortList{size, key.Size(), {}, {}, {}};
  MergeRuns(table, r, key, runs, chunk, report, started);
}

// Undoes a started output: nothing of it may be read as the table's records.
void DropStartedOutput(TDataTable& table, bool started) {
  // When the output never started, the table still holds its old records and must not be emptied.
  if (!started) return;
  TDataFile& file = table.DataFile();
  file.ClearCache();
  file.SetRecordSlotCount(0, false);
  table.SetRecordCount(0);
}

void CheckImages(const TDataTable& table, const std::vector<std::uint8_t>& images) {
  const std::int32_t size = table.GetRecordSize();
  if (size <= 0 || images.size() % static_cast<std::size_t>(size) != 0) RaiseFor(table, KORVAX_OUTOFRANGE);
}

}  // namespace

namespace {
// 16 MiB to begin with. Being atomic, the limit can be set in one thread while another reads it.
std::atomic<std::size_t> sortMemoryBytes{std::size_t{16} << 20};
}  // namespace

void SetSortMemoryLimit(std::size_t bytes) noexcept { sortMemoryBytes = bytes; }
std::size_t SortMemoryLimit() noexcept { return sortMemoryBytes; }

// Keeps the table by reference, so the table has to outlive the runs. SortRecordImages merges with
// the key held here but takes limit, grouping and callbacks from its own request, so both requests
// have to describe the same sort.
struct TSortRuns::TState {
  TState(TDataTable& t, const TSortRequest& request)
      : table(t),
        key(request.KeyFields, request.CaseInsensitive, t.DataFile().GetLocaleId(), t.DataFile().GetSortOrderId()),
        runs(t.InMemory(), t.PrivateDirectory()),
        needed(RecordsNeeded(request)) {}
  TDataTable& table;
  TSortKey key;
  RunFiles runs;
  TSortReport report;
  std::int64_t records = 0;
  std::int64_t needed;  // records of each run the output can take (negative: all)
};

TSortRuns::TSortRuns(TDataTable& table, const TSortRequest& request) {
  // Comes first because the key is built from the fields checked here.
  CheckRequest(table, request);
  state_ = std::make_unique<TState>(table, request);
}

// Defined here, where TState is complete, as the destructor of a unique_ptr to it requires.
TSortRuns::~TSortRuns() = default;

// Sorts the images into one more run. On success the vector comes back empty but usually with its
// memory, ready to be filled again; on failure it comes back with its images, so the caller loses
// none.
void TSortRuns::Spill(std::vector<std::uint8_t>& images) {
  TDataTable& table = state_->table;
  CheckImages(table, images);
  const std::int32_t size = table.GetRecordSize();
  const std::int64_t n = static_cast<std::int64_t>(images.size() / static_cast<std::size_t>(size));
  if (n == 0) return;
  SortList list{size, state_->key.Size(), std::move(images), {}, {}};
  list.keys.resize(static_cast<std::size_t>(n * state_->key.Size()));
  try {
    WriteRun(state_->runs, list, list.Sort(n, state_->key, state_->needed), table.DataFile().IsEncrypted(),
             state_->report);
  } catch (...) {
    // The sort moved only indexes, so the images are still in the order they were given.
    images = std::move(list.images);
    throw;
  }
  images = std::move(list.images);
  images.clear();
  state_->records += n;
}

bool TSortRuns::Empty() const { return state_->runs.Empty(); }

const std::vector<std::string>& TSortRuns::Names() const { return state_->report.RunFiles; }

// Replaces the table's contents with the sorted images; records already in its slots do not take
// part. The images are used up, and with runs at hand they are first spilled as the last run, so
// that one merge covers everything.
TSortReport SortRecordImages(TDataTable& table, const TSortRequest& request,
                             std::vector<std::uint8_t>&& images, TSortRuns* runs) {
  CheckRequest(table, request);
  CheckImages(table, images);
  TDataFile& file = table.DataFile();
  const std::int32_t size = file.GetRecordSize();
  const std::int64_t n = static_cast<std::int64_t>(images.size() / static_cast<std::size_t>(size));
  TSortReport report;
  report.RecordsIn = n;
  if (runs != nullptr && !runs->Empty()) {
    // The images held are the last run; all are merged.
    runs->Spill(images);
    // Spill only clears the vector; the swap also frees its memory before the merge.
    std::vector<std::uint8_t>().swap(images);
    TSortRuns::TState& state = *runs->state_;
    // Replaces the whole report to take over the run names, which is why RecordsIn is set again
    // below, now covering all runs.
    report = state.report;
    report.External = true;
    report.RecordsIn = state.records;
    file.FlushRecords();
    file.ClearCache();
    const TDataSession* session = table.Session();
    const std::int64_t cacheCount = session ? session->RecordCacheCount() : 8192;
    const std::int64_t chunk = std::max<std::int64_t>(1, std::min<std::int64_t>(cacheCount, kChunkBytes / size));
    bool started = false;
    try {
      MergeRuns(table, request, state.key, state.runs, chunk, report, started);
    } catch (...) {
      DropStartedOutput(table, started);
      throw;
    }
    return report;
  }
  const TSortKey key(request.KeyFields, request.CaseInsensitive, file.GetLocaleId(),
                     file.GetSortOrderId());
  SortList list{size, key.Size(), std::move(images), {}, {}};
  // Resize is not used here because the images arrived complete and only the keys still need room.
  list.keys.resize(static_cast<std::size_t>(n * key.Size()));
  // Pending changes are written and the cache emptied before the output begins, so that no old
  // record is written over it afterwards.
  file.FlushRecords();
  file.ClearCache();
  bool started = false;
  try {
    SortListInMemory(table, request, key, list, n, report, started);
  } catch (...) {
    DropStartedOutput(table, started);
    throw;
  }
  return report;
}

// The comma expression checks the request before the key is built from it. Members are initialised
// in the order of their declaration, so key_, keySize_ and built_ have to be declared in that
// order. A negative limit becomes 0 here and keeps nothing.
TTopRecords::TTopRecords(TDataTable& table, const TSortRequest& request)
    : key_((CheckRequest(table, request), request.KeyFields), request.CaseInsensitive, table.DataFile().GetLocaleId(),
           table.DataFile().GetSortOrderId()),
      size_(static_cast<std::size_t>(table.GetRecordSize())),
      keySize_(static_cast<std::size_t>(key_.Size())),
      limit_(static_cast<std::size_t>(std::max<std::int64_t>(request.Limit, 0))),
      built_(keySize_) {}

// Keeps the first limit_ records of the order in a heap whose front sorts last. With limit 3 and
// keys 5, 2, 8 held, a 4 takes the place of 8, and a 9 after that is refused because it does not
// sort before 5.
void TTopRecords::Offer(const std::uint8_t* image) {
  if (limit_ == 0) return;
  key_.Build(image, built_.data());
  const auto sortsBefore = [this](std::uint32_t a, std::uint32_t b) {
    return key_.Compare(Key(a), Key(b), true) < 0;
  };
  std::uint32_t slot;
  if (heap_.size() < limit_) {
    slot = static_cast<std::uint32_t>(heap_.size());
    images_.resize(images_.size() + size_);
    keys_.resize(keys_.size() + keySize_);
    heap_.push_back(slot);
  } else {
    // Kept only when it sorts before the last one kept, which then goes.
    if (key_.Compare(built_.data(), Key(heap_.front()), true) >= 0) return;
    // Has to run before the slot is overwritten, since the heap is ordered by the keys in the
    // slots. It moves the front entry to the back, whose slot the new record then reuses.
    std::pop_heap(heap_.begin(), heap_.end(), sortsBefore);
    slot = heap_.back();
  }
  std::memcpy(Image(slot), image, size_);
  std::memcpy(Key(slot), built_.data(), keySize_);
  // Only now, with the new key in its slot, can the entry find its place in the heap.
  std::push_heap(heap_.begin(), heap_.end(), sortsBefore);
}

// Hands the images over in the order of their slots, not sorted, and leaves the object empty for
// further offers.
std::vector<std::uint8_t> TTopRecords::Take() {
  heap_.clear();
  keys_.clear();
  std::vector<std::uint8_t> kept;
  kept.swap(images_);
  return kept;
}

// Writes the images in the order given, without sorting but renumbered from 1 as after a sort. No
// images leave an empty table.
void WriteRecordImages(TDataTable& table, const std::vector<std::uint8_t>& images) {
  CheckImages(table, images);
  TDataFile& file = table.DataFile();
  const std::int32_t size = file.GetRecordSize();
  const std::int64_t n = static_cast<std::int64_t>(images.size() / static_cast<std::size_t>(size));
  file.FlushRecords();
  file.ClearCache();
  bool started = false;
  try {
    MarkEmptyOnDisk(file, started);
    Output out(file, std::max<std::int64_t>(1, std::min<std::int64_t>(n, kChunkBytes / size)));
    for (std::int64_t i = 0; i < n; ++i) out.Place(images.data() + i * size);
    out.Flush();
    FinishTable(table, out);
  } catch (...) {
    DropStartedOutput(table, started);
    throw;
  }
}

TSortReport SortRecords(TDataTable& table, const TSortRequest& request) {
  CheckRequest(table, request);
  TDataFile& file = table.DataFile();
  TSortReport report;
  const std::int64_t n = file.GetPhysicalRecordCount();
  report.RecordsIn = n;
  const TSortKey key(request.KeyFields, request.CaseInsensitive, file.GetLocaleId(),
                     file.GetSortOrderId());
  // The cheap comparison of counts comes first; the loop then makes sure that the cached records
  // really are those of slots 1 to n, which SortInMemory depends on.
  bool inMemory = static_cast<std::int64_t>(file.CachedRecordCount()) == n;
  for (std::int64_t i = 1; inMemory && i <= n; ++i)
    if (!file.PeekCachedRecord(static_cast<std::int32_t>(i))) inMemory = false;
  report.External = !inMemory;
  bool started = false;
  try {
    if (inMemory)
      SortInMemory(table, request, key, report, started);
    else
      SortExternally(table, request, key, report, started);
  } catch (...) {
    // Once the output has begun to overwrite the slots, nothing of it may
    // be read as the table's records.
    DropStartedOutput(table, started);
    throw;
  }
  return report;
}

}  // namespace korvax
