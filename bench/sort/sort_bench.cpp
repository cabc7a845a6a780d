// Sorts records of 10 fields by two keys (a text key ascending, an integer
// descending) through the record sort (external, run files in the work
// folder) and the same rows with SQLite's CREATE TABLE ... AS SELECT ...
// ORDER BY, and prints the median time of each side and their ratio.  The
// sides alternate round by round; both outputs are read back, must be in
// key order and must give the same sequence of keys, or the benchmark fails.
// Usage: sort_bench [folder [records (default 1000000) [rounds (default 3)]]]
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../bench_support.h"
#include "engine/library/file_registry.h"
#include "engine/table/session/data_session.h"
#include "engine/table/operations/record_sort.h"
#include "engine/table/operations/table_ops.h"

using namespace korvax;

namespace {

// With the text key this makes 10 fields. The INSERT in SqliteRound spells out its ten
// placeholders, so a change here needs a change there too.
constexpr int kIntFields = 9;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Record i is keys[i] with ints[i], so both vectors must have the same length. Both sides load
// from the same Rows, and SQLite reads the key text in place.
struct Rows {
  std::vector<std::string> keys;
  std::vector<std::array<std::int32_t, kIntFields>> ints;
};

// The order of both sides: the text key ascending by bytes, then the first
// integer descending.  Folds a sorted sequence of (key, integer) into one
// number, checking the order on the way.
class OrderCheck {
 public:
  void Add(const std::string& key, std::int32_t value) {
    // The first record has nothing before it to compare with. Equal pairs pass; ("9", 5) followed
    // by ("9", 7) throws, and so does "9" followed by "10" in the right order for numbers but not
    // for bytes, if the two come reversed.
    if (count_ > 0 && (key < lastKey_ || (key == lastKey_ && value > lastValue_)))
      throw std::runtime_error("output out of order at record " + std::to_string(count_ + 1));
    // Each step multiplies after the xor, so the result depends on the sequence and not just on
    // the set of keys. Only the two sort keys go in: records that tie on both may come out in a
    // different order on each side and still match.
    for (unsigned char c : key) hash_ = (hash_ ^ c) * 1099511628211ull;
    // The cast keeps a negative value from being sign-extended into the upper half of the hash.
    hash_ = (hash_ ^ static_cast<std::uint32_t>(value)) * 1099511628211ull;
    lastKey_ = key;
    lastValue_ = value;
    ++count_;
  }
  std::uint64_t Hash() const { return hash_; }
  std::int64_t Count() const { return count_; }

 private:
  std::string lastKey_;
  std::int32_t lastValue_ = 0;
  std::uint64_t hash_ = 14695981039346656037ull;
  std::int64_t count_ = 0;
};

// Accepts the row and done codes as well, so the result of sqlite3_step can be passed straight in.
// The message is read from db, which must therefore still be open.
void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string("SQLite ") + what + ": " + sqlite3_errmsg(db));
}

// One round of the record sort on a new table; returns its time.
double EngineRound(const std::string& dir, const Rows& rows, OrderCheck& check) {
  const int records = static_cast<int>(rows.keys.size());
  TDataSession session(false);
  session.SetPrivateDir(dir);
  TDataDirectory* d = session.OpenDataDirectory("Bench", dir, false);
  TTableOps ops(*d, "S");
  ops.Exclusive = true;
  TNewTableDefinition def;
  def.NoPrimaryIndex = true;
  def.Fields.push_back(ZeroFieldDefinition());
  def.Fields[0].FieldNo = 1;
  def.Fields[0].FieldName.Assign("K");
  def.Fields[0].DataType = ftString;
  // The longest key main makes is "49999", 5 bytes. The copy into the record below does not check
  // the length, so longer keys need a larger size here.
  def.Fields[0].Size = 8;
  for (int f = 0; f < kIntFields; ++f) {
    TFieldDefinition x = ZeroFieldDefinition();
    // Field numbers start at 1 and K has that one, so I0 gets 2 and I8 gets 10.
    x.FieldNo = static_cast<std::uint16_t>(f + 2);
    x.FieldName.Assign("I" + std::to_string(f));
    x.DataType = ftInteger;
    def.Fields.push_back(x);
  }
  ops.CreateTable(def);
  ops.Open();
  TDataTable& t = *ops.Table();
  TDataFile& file = t.DataFile();
  const TFieldDefinition* defs = file.FieldDefs();
  const int size = t.GetRecordSize();
  // The zero fill matters for the keys: a key shorter than 8 bytes is ended by the zeros after it,
  // which the read back relies on.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(records) * size, 0);
  for (int i = 0; i < records; ++i) {
    std::uint8_t* r = bytes.data() + static_cast<std::size_t>(i) * size;
    TRecordHeader h{kRecordLive, static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(i + 1)};
    WriteRecordHeader(r, h);
    // A field's value starts one byte after its offset; the byte in front is set to 1 for a field
    // that holds a value. The read back skips it in the same way.
    r[defs[0].Offset] = 1;
    std::memcpy(r + defs[0].Offset + 1, rows.keys[i].data(), rows.keys[i].size());
    for (int f = 0; f < kIntFields; ++f) {
      r[defs[f + 1].Offset] = 1;
      std::memcpy(r + defs[f + 1].Offset + 1, &rows.ints[i][f], 4);
    }
  }
  file.BeginAccess();
  file.Seek(0, file.RecordSlotOffset(1));
  file.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  file.EndAccess();
  // The records were written as one block of raw bytes and not appended one by one, so the counts
  // and the last record id have to be set by hand before the sort.
  file.SetRecordSlotCount(records, false);
  file.SetLastRecordId(records);
  file.WriteHeader(true);
  t.SetRecordCount(records);
  TSortRequest request;
  // Must stay the same order as the ORDER BY in SqliteRound and the comparison in OrderCheck: K
  // ascending, then I0 descending.
  request.KeyFields = {defs[0], defs[1]};
  request.KeyFields[1].Descending = 1;
  // Only the sort is timed; building and loading the table is left out, as on the SQLite side.
  const auto start = std::chrono::steady_clock::now();
  const TSortReport report = SortRecords(t, request);
  const double seconds = Seconds(start);
  if (report.RecordsOut != records) throw std::runtime_error("the record sort lost records");
  // The output, read back from the data file.
  std::fill(bytes.begin(), bytes.end(), 0);
  // The buffer still held the unsorted input until it was cleared, so what is checked below can
  // only come from the file.
  file.BeginAccess();
  file.Seek(0, file.RecordSlotOffset(1));
  file.ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  file.EndAccess();
  for (int i = 0; i < records; ++i) {
    const std::uint8_t* r = bytes.data() + static_cast<std::size_t>(i) * size;
    const char* k = reinterpret_cast<const char*>(r + defs[0].Offset + 1);
    std::int32_t v = 0;
    std::memcpy(&v, r + defs[1].Offset + 1, 4);
    // strnlen stops at 8, so a key that fills the whole field needs no zero after it.
    check.Add(std::string(k, strnlen(k, 8)), v);
  }
  ops.Close();
  ops.DeleteTable();
  return seconds;
}

// One round of SQLite's sort into a new table; returns its time.
double SqliteRound(const std::string& dir, const Rows& rows, OrderCheck& check) {
  const std::string path = dir + "/bench.sqlite";
  // A file left by an interrupted run would already hold table s, and the CREATE TABLE would fail.
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("SQLite open");
  double seconds = 0;
  try {
    Check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr), db,
          "pragma");
    std::string create = "CREATE TABLE s(k TEXT";
    for (int f = 0; f < kIntFields; ++f) create += ", i" + std::to_string(f) + " INTEGER";
    Check(sqlite3_exec(db, (create + ")").c_str(), nullptr, nullptr, nullptr), db, "create");
    // One transaction for the whole load; otherwise every INSERT would be committed on its own.
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* ins = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO s VALUES(?,?,?,?,?,?,?,?,?,?)", -1, &ins, nullptr), db,
          "prepare");
    for (std::size_t i = 0; i < rows.keys.size(); ++i) {
      // SQLITE_STATIC makes SQLite use the string without copying it, which holds because rows
      // outlives the statement. Parameters count from 1, so the integers start at 2.
      sqlite3_bind_text(ins, 1, rows.keys[i].c_str(), -1, SQLITE_STATIC);
      for (int f = 0; f < kIntFields; ++f) sqlite3_bind_int(ins, f + 2, rows.ints[i][f]);
      Check(sqlite3_step(ins), db, "insert");
      // A statement that has been stepped must be reset before new values can be bound to it.
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    const auto start = std::chrono::steady_clock::now();
    Check(sqlite3_exec(db, "CREATE TABLE sorted AS SELECT * FROM s ORDER BY k, i0 DESC", nullptr, nullptr,
                       nullptr),
          db, "sort");
    seconds = Seconds(start);
    sqlite3_stmt* sel = nullptr;
    // Without ORDER BY rowid SQL promises no order; rowid gives the sequence in which the sort
    // wrote the rows.
    Check(sqlite3_prepare_v2(db, "SELECT k, i0 FROM sorted ORDER BY rowid", -1, &sel, nullptr), db, "prepare");
    int rc;
    while ((rc = sqlite3_step(sel)) == SQLITE_ROW)
      check.Add(reinterpret_cast<const char*>(sqlite3_column_text(sel, 0)), sqlite3_column_int(sel, 1));
    sqlite3_finalize(sel);
    // The loop ends on any code but a row, so this tells the normal end from an error in the
    // middle of the read.
    Check(rc, db, "read back");
  } catch (...) {
    // The exception already holds its own copy of the error text, so the connection can be closed
    // before it is passed on.
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
  std::filesystem::remove(path);
  return seconds;
}

// Takes a copy, so the caller's times stay in round order. An even count gives the upper middle
// value: of 1, 2, 3, 4 it returns 3. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // A folder given is made when it is not there yet.
  const std::string dir = bench::WorkFolder(argc, argv, "sort_bench");
  if (dir.empty()) return 1;
  // Text that is not a number becomes 0 and ends in the usage message below.
  const int records = argc > 2 ? std::atoi(argv[2]) : 1000000;
  // At least one round, since Median and the final ratio need a time from each side.
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  if (records <= 0) {
    std::fprintf(stderr, "usage: sort_bench [folder [records [rounds]]]\n");
    return 2;
  }
  InitializeFileRegistry();
  // The fixed seed gives the same rows in every run, so runs can be compared.
  std::mt19937 gen(42);
  Rows rows;
  rows.keys.resize(records);
  rows.ints.resize(records);
  for (int i = 0; i < records; ++i) {
    // At the default 1,000,000 records about 20 share each key, so the second sort key really
    // decides the order.
    rows.keys[i] = std::to_string(gen() % 50000);
    for (auto& v : rows.ints[i]) v = static_cast<std::int32_t>(gen() % 1000000);
  }
  std::vector<double> ours, theirs;
  try {
    for (int r = 0; r < rounds; ++r) {
      // New checks for every round, because count, hash and last key carry over from one Add to
      // the next.
      OrderCheck engineOrder, sqliteOrder;
      if (r % 2 == 0) {
        ours.push_back(EngineRound(dir, rows, engineOrder));
        theirs.push_back(SqliteRound(dir, rows, sqliteOrder));
      } else {
        theirs.push_back(SqliteRound(dir, rows, sqliteOrder));
        ours.push_back(EngineRound(dir, rows, engineOrder));
      }
      // Add has already thrown if either side was out of order; this catches lost or extra records
      // and sequences that are sorted but differ.
      if (engineOrder.Count() != records || sqliteOrder.Count() != records ||
          engineOrder.Hash() != sqliteOrder.Hash())
        throw std::runtime_error("the two sorted outputs differ");
      std::printf("round %d: record sort %.3f s, SQLite %.3f s\n", r + 1, ours.back(), theirs.back());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sort_bench: %s\n", e.what());
    // A folder named on the command line stays; it is removed only when the program was started
    // without one.
    if (argc <= 1) std::filesystem::remove_all(dir);
    return 1;
  }
  if (argc <= 1) std::filesystem::remove_all(dir);
  std::printf("%d records, median of %d alternating rounds; outputs equal and in order\n", records, rounds);
  std::printf("record sort:                         %8.3f s\n", Median(ours));
  std::printf("SQLite CREATE TABLE AS ... ORDER BY: %8.3f s\n", Median(theirs));
  // Below 1 the record sort is the faster side. This is the ratio of the two medians, not the
  // median of the rounds' ratios.
  std::printf("ratio (record sort time / SQLite time): %.2f\n", Median(ours) / Median(theirs));
  return 0;
}
