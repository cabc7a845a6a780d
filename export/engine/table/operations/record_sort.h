// The record sort of a table: all records rewritten in the order of a list
// of key fields, optionally keeping one record per key (distinct), folding
// the records of equal keys into one through call-backs (grouping),
// finishing and filtering each output record, and stopping after a number
// of output records.  The SQL engine sorts its result tables with it
// (ORDER BY, DISTINCT, GROUP BY with aggregates and HAVING, UNION).
//
// Sort key of a record: for each key field in order its null byte and its
// index key bytes (FieldValueToKey with the table's language and sort ids,
// the field's Descending flag and the case-insensitive flag), then the
// record id as a 4-byte order-preserving integer.  With the record id no two
// records compare equal, so records of equal keys keep their record id
// order.  On a table with a language, string keys compare in the table's
// locale; everything else compares as unsigned bytes (descending keys of a
// table without a language are inverted in the key already).
//
// Two ways, the same result:
// - in memory, when every slot of the table is in the record cache: the
//   cached images are sorted and written back with one write;
// - external otherwise: chunks of at most min(the session's record cache
//   count, 1 MiB / record size) records are read, sorted and written each to
//   a run file (".TMP" in the session's private directory, a memory file for
//   an in-memory table, scrambled for an encrypted table); the runs are
//   merged and the output written in chunk-sized writes.  Run files are
//   deleted on every way out.
// With a limit and every record an output unit of its own, either way
// orders only the first limit records of all (of each chunk, which is all a
// run then holds).
//
// Output units.  Each output record closes a unit: the group of equal keys
// (grouping), the first record of equal keys (distinct), or one record.  A
// closed unit is finalised and then filtered (when those call-backs are
// set); a unit the filter rejects is not written.  The limit counts written
// units only, so the last group's aggregate is complete.  Written records are
// numbered 1 to s: record number and record id both become the output
// position; the file is cut after them, the next record number becomes s + 1,
// the deleted-slot chain is dropped (deleted slots are sorted like live
// records) and the live record count becomes the number of live records
// written.
//
// Failure.  Before the first output byte reaches the data file, its header
// is written with no records: should the sort fail after that, the table
// reads as empty in this process, and the file (whose length no longer fits
// its header) is refused as damaged (8961) by any later open, so a half
// written output is never read as a table.  A failure before that point
// leaves the table as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/table/files/field_defs.h"

namespace korvax {

class TDataTable;

// Each call-back gets the user data, a flag and two record images and may
// change the second image in place.
// accumulate (1, earlier image, new image): a group starts with the new
//   image, which the call-back prepares as the group's running record (for
//   the very first record both images are that record);
// accumulate (0, current image, group image): the current record is folded
//   into the group.
using SortAccumulateCallback = void (*)(void* userData, int flag, std::uint8_t* first,
                                        std::uint8_t* second);
// finalise (0, group image, group image): the unit is complete.
using SortFinaliseCallback = void (*)(void* userData, int flag, std::uint8_t* first,
                                      std::uint8_t* second);
// filter (0, image, image): false drops the unit.
using SortFilterCallback = bool (*)(void* userData, int flag, std::uint8_t* first,
                                    std::uint8_t* second);

struct TSortRequest {
  // 1 to 1,024 fields of the table (their Descending flags give the
  // directions).
  std::vector<TFieldDefinition> KeyFields;
  bool CaseInsensitive = false;
  // Wins over Grouping.
  bool Distinct = false;
  bool Grouping = false;
  SortAccumulateCallback Accumulate = nullptr;
  bool Finalise = false;
  SortFinaliseCallback FinaliseCallback = nullptr;
  bool Filter = false;
  SortFilterCallback FilterCallback = nullptr;
  void* UserData = nullptr;
  // Output units after which the sort stops; negative for none.
  std::int64_t Limit = -1;
};

// What a sort did (for callers that report it and for tests).
struct TSortReport {
  bool External = false;
  std::int64_t RecordsIn = 0;
  std::int64_t RecordsOut = 0;
  std::vector<std::string> RunFiles;  // names used (all deleted again)
};

// Sorts the records of an open local table that the caller holds
// exclusively.  Raises 9492 for a key count outside 1..1,024, 9985 for a key
// field that does not lie inside the record, 9217 / 9218 for read and write
// failures and the registry's codes for run files.  Afterwards the record
// cache is empty.
TSortReport SortRecords(TDataTable& table, const TSortRequest& request);

class TSortRuns;

// The same for records given as images (each the table's record size, live,
// with its record id in its header for the order of equal keys) instead of
// the table's own: the output replaces the table's records, as above.  The
// SQL engine hands over the rows it built in memory this way.  With runs
// that hold records already, the images join them and all are merged.
TSortReport SortRecordImages(TDataTable& table, const TSortRequest& request,
                             std::vector<std::uint8_t>&& images, TSortRuns* runs = nullptr);

// Record images gathered for one SortRecordImages past a memory bound
// (SortMemoryLimit): each part handed to Spill is sorted by the request's
// keys and written to a run file, one of this process's temporary files in
// the table's private folder kept out of its memory (a registry memory file
// for an in-memory table).  The run files are deleted with this object, and
// a process that ends otherwise leaves none.
class TSortRuns {
 public:
  TSortRuns(TDataTable& table, const TSortRequest& request);
  ~TSortRuns();
  TSortRuns(const TSortRuns&) = delete;
  TSortRuns& operator=(const TSortRuns&) = delete;
  // Sorts the images and writes them as a run; images ends empty (its
  // capacity kept for the next part).
  void Spill(std::vector<std::uint8_t>& images);
  bool Empty() const;
  // The run files' names so far.
  const std::vector<std::string>& Names() const;

 private:
  friend TSortReport SortRecordImages(TDataTable&, const TSortRequest&, std::vector<std::uint8_t>&&, TSortRuns*);
  struct TState;
  std::unique_ptr<TState> state_;
};

// The bytes of record images a sort of images keeps in memory before it
// writes them to a run (default 16 MiB; tests set a small one).
void SetSortMemoryLimit(std::size_t bytes) noexcept;
std::size_t SortMemoryLimit() noexcept;

// Replaces the table's records with the images in their order, numbered from
// 1 (record number and record id), as the sort's output is written.
void WriteRecordImages(TDataTable& table, const std::vector<std::uint8_t>& images);

// The sort key of one record (for the key fields of a table).
class TSortKey {
 public:
  TSortKey(const std::vector<TFieldDefinition>& keyFields, bool caseInsensitive,
           std::uint16_t languageId, std::uint16_t sortId);
  int Size() const { return size_; }
  // Whether keys compare as plain bytes (memcmp order).
  bool PlainBytes() const { return plainBytes_; }
  void Build(const std::uint8_t* record, std::uint8_t* key) const;
  // Negative, 0 or positive; whole also compares the record ids.
  int Compare(const std::uint8_t* a, const std::uint8_t* b, bool whole) const;

 private:
  struct Part {
    TFieldDefinition def;
    int length;  // key bytes after the null byte
    bool descending;
    bool localeText;
  };
  std::vector<Part> parts_;
  int size_ = 4;
  int fieldBytes_ = 0;
  bool caseInsensitive_;
  std::uint16_t languageId_;
  std::uint16_t sortId_;
  bool plainBytes_ = true;
};

// The output of a sort whose every record is an output unit (no distinct,
// grouping, finalise or filter) with a limit, kept while record images are
// offered one by one: an image is kept exactly when the sort of all images
// offered so far would write it among its first limit records (equal keys
// in record id order, as there), so at most the limit's images are held at
// any time.  SortRecordImages with the same request then writes them.
class TTopRecords {
 public:
  // request.Limit 0 or more.
  TTopRecords(TDataTable& table, const TSortRequest& request);
  void Offer(const std::uint8_t* image);
  // The images kept, in no order; this ends empty.
  std::vector<std::uint8_t> Take();

 private:
  std::uint8_t* Image(std::uint32_t slot) { return images_.data() + slot * size_; }
  std::uint8_t* Key(std::uint32_t slot) { return keys_.data() + slot * keySize_; }
  TSortKey key_;
  std::size_t size_;
  std::size_t keySize_;
  std::size_t limit_;
  std::vector<std::uint8_t> images_;
  std::vector<std::uint8_t> keys_;
  std::vector<std::uint8_t> built_;
  // Slots ordered as a heap whose first is the one the sort puts last.
  std::vector<std::uint32_t> heap_;
};

}  // namespace korvax
