// Index layer benchmark: inserts and looks up 1,000,000 integer keys and
// 200,000 text keys through the index file's B-tree pages and page cache,
// and SQLite doing the same work in the same run with one b-tree as well
// (an INTEGER PRIMARY KEY table for the integers, a WITHOUT ROWID table
// keyed by (name, id) for the text), the inserts in one transaction and
// the lookups in one read transaction.  Both sides must find every key.
// The sides alternate round by round; prints the median keys per second of
// each and the ratio of the index file's rate to SQLite's (above 1: faster).
// Usage: index_bench [folder [integer|text [rounds (default 3)]]]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../bench_support.h"
#include "engine/library/file_registry.h"
#include "engine/library/key_encodings.h"
#include "engine/table/files/index_file.h"

using namespace korvax;

namespace {

using bench::Clock;
using bench::Median;
using bench::Seconds;

// The cursor's descent for inserts and lookups.
class Driver {
 public:
  // Keeps references, so the file and the cursor must outlive the driver. The cursor's index
  // number decides which tree it works on.
  Driver(TIndexFile& f, TIndexCursor& c) : f_(f), c_(c) {}

  // Runs the whole descent as one page change of the file, because it alters the key counts on
  // inner pages as well as the leaf.
  void Insert(const std::uint8_t* key, std::uint32_t value) {
    f_.InPageChange([&] { InsertCore(key, value); });
  }

  // Goes from the root to a leaf with one page held at a time. Returns false for an empty tree, a
  // missing key or a child page that can't be had; value is written only when the key is found.
  bool Find(const std::uint8_t* key, std::uint32_t& value) {
    TPage* page = nullptr;
    bool retry = false;
    if (!f_.ReadRootPage(c_, page, retry)) return false;
    for (;;) {
      int pos = 0;
      const bool found = page->FindKey(c_, key, pos);
      if (page->IsLeaf()) {
        if (found) value = page->GetEntryValue(pos);
        f_.ReleasePage(page);
        return found;
      }
      // On an inner page the position leads to the child to search, whether or not the key itself
      // was met there. The child's number is read before the page is released.
      const std::uint32_t child = page->GetEntryValue(pos);
      f_.ReleasePage(page);
      if (!f_.GetPage(c_, child, page, false)) return false;
    }
  }

 private:
  void InsertCore(const std::uint8_t* key, std::uint32_t value) {
    TPage* page = nullptr;
    bool retry = false;
    if (!f_.ReadRootPage(c_, page, retry)) {
      // Without a root the tree is empty: the first key gets a new page that is root and leaf in
      // one. Its number is entered as the index's root, or the next call would find no tree again.
      f_.TakeFreePage(c_, page);
      page->SetPageType(ptRootLeaf);
      int pos = 0;
      page->InsertEntryAt(key, pos);
      page->SetEntryValue(pos, value);
      page->UpdateCompression();
      f_.SetRootPage(c_.IndexNumber, page->PageNumber);
      f_.ReleasePage(page);
      return;
    }
    // The path starts anew at the root for each key. The descent notes its position at each level
    // in the cursor, which is then handed to InsertKey.
    c_.PathDepth = 1;
    for (;;) {
      int pos = 0;
      page->FindInsertPosition(c_, key, pos);
      if (page->IsLeaf()) {
        c_.SetPathEntry(pos);
        try {
          page->InsertKey(c_, key, value, 1);
        } catch (...) {
          // The page is given back on a failure too, before the exception goes on to the caller.
          f_.ReleasePage(page);
          throw;
        }
        f_.ReleasePage(page);
        return;
      }
      // A key that sorts before the first entry gets a position below 1; it belongs in the first
      // child, so entry 1 is taken.
      if (pos < 1) pos = 1;
      c_.SetPathEntry(pos);
      // Inner entries carry the number of keys beneath them, raised on the way down before the
      // leaf is reached. That fits as long as each insert adds a key, which holds here because
      // RunEngine's keys are all different.
      page->SetEntryKeyCount(pos, page->GetEntryKeyCount(pos) + 1);
      const std::uint32_t child = page->GetEntryValue(pos);
      const std::uint32_t parent = page->PageNumber;
      f_.ReleasePage(page);
      // Moves the path one level down and fails when it has no more levels. The parent's page
      // number is noted after it, at the child's level.
      if (!c_.PathDown()) throw std::runtime_error("index too deep");
      c_.SetPathPage(parent);
      if (!f_.GetPage(c_, child, page, false)) throw std::runtime_error("page read");
    }
  }

  TIndexFile& f_;
  TIndexCursor& c_;
};

TFieldDefinition Field(std::uint16_t no, const char* name, std::uint8_t type, std::uint8_t size) {
  TFieldDefinition d = ZeroFieldDefinition();
  d.FieldNo = no;
  d.FieldName.Assign(name);
  d.DataType = type;
  d.Size = size;
  // Comes last, since it works from the type and size set above.
  CalcFieldPhysicalSize(d);
  return d;
}

// The multiplication wraps at 32 bits and scatters the names: 1 gives Customer 4435761, and 2
// gives 5308871522 - 4294967296 = 1013904226, thus Customer 3904226. The text has 16 characters.
// Two numbers may share a name, so the key carries the number as well.
std::string TextValue(std::uint32_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Customer %07u", i * 2654435761u % 10000000u);
  return buf;
}

struct Result {
  double insertRate;
  double lookupRate;
};

// Creates a file with both indexes, fills the one that text selects in shuffled order, then looks
// up the same keys in another order. Throws unless each key leads back to its own number.
Result RunEngine(const std::string& folder, bool text, int count) {
  TPlainIndexFileOwner owner;
  owner.tableName = "Bench";
  owner.privateDirectory = folder;
  owner.recordCacheBytes = 16 * 1024 * 1024;  // a cache large enough for the working set
  owner.fields = {Field(1, "Id", ftInteger, 0), Field(2, "Name", ftString, 30)};
  // The file is given a pointer to the owner, which is declared first and so outlives it.
  TIndexFile file(&owner);
  file.FileName = folder + (text ? "/text.IDX" : "/int.IDX");
  file.CreateFile();
  TIndexDescriptor primary = ZeroIndexDescriptor();
  primary.FieldCount = 1;
  primary.FieldNumbers[0] = 1;
  primary.KeySize = 5;
  // The order of the two additions gives the index numbers: the primary index is 0 and ByName is
  // 1, as the cursor's IndexNumber expects.
  file.AddPrimaryIndex(primary);
  TIndexDescriptor byName = ZeroIndexDescriptor();
  byName.Name.Assign("ByName");
  byName.FieldCount = 1;
  byName.FieldNumbers[0] = 2;
  // 32 bytes for the name part and 4 for the number that makes equal names distinct; ks and
  // makeKey below must keep to the same layout.
  byName.KeySize = 32 + 4;
  byName.Compression = kcFull;
  file.AddSecondaryIndex(byName);
  file.WriteHeader(true);

  TByteOrderCursor cursor;
  cursor.IndexNumber = text ? 1 : 0;
  Driver driver(file, cursor);
  const int ks = text ? 36 : 5;
  const TFieldDefinition& def = owner.fields[text ? 1 : 0];
  std::vector<std::uint32_t> order(count);
  for (int i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i + 1);
  // The fixed seed gives RunSqlite the same order of keys and repeats it in each round.
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  // Clears the key first, so that bytes the value doesn't fill are the same at insert and at
  // lookup; leftovers of the previous key would make the two differ.
  auto makeKey = [&](std::uint32_t i, std::uint8_t* key) {
    std::memset(key, 0, ks);
    std::uint8_t value[64] = {};
    if (text) {
      const std::string s = TextValue(i);
      std::memcpy(value, s.data(), s.size());
    } else {
      const std::int32_t v = static_cast<std::int32_t>(i);
      std::memcpy(value, &v, 4);
    }
    key[0] = 1;
    FieldValueToKey(def, value, key, false, false, 0, 0);
    if (text) EncodeIntegerKey(static_cast<std::int32_t>(i), key + 32);
  };
  std::uint8_t key[64];
  auto start = Clock::now();
  for (std::uint32_t i : order) {
    makeKey(i, key);
    driver.Insert(key, i);
  }
  // Writing out the changed pages counts as part of the insert time, as the COMMIT does on the
  // SQLite side.
  file.FlushPages(false);
  file.WriteHeader(false);
  const double insertSeconds = Seconds(start);
  // A second shuffle, so that the lookups don't repeat the order of the inserts.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  start = Clock::now();
  std::uint32_t found = 0, value = 0;
  for (std::uint32_t i : order) {
    makeKey(i, key);
    // A hit counts only with the right value, so a key that leads to another key's number shows up
    // as missing.
    if (driver.Find(key, value) && value == i) ++found;
  }
  const double lookupSeconds = Seconds(start);
  file.Close();
  std::remove(file.FileName.c_str());
  // Tested after the file is closed and removed, so a failed count leaves no index file behind.
  if (found != static_cast<std::uint32_t>(count))
    throw std::runtime_error("the index file found " + std::to_string(found) + " of the keys");
  return {count / insertSeconds, count / lookupSeconds};
}

// Besides OK, a step properly returns DONE or ROW, so one check serves all the calls.
void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(sqlite3_errmsg(db));
}

Result RunSqlite(const std::string& folder, bool text, int count) {
  const std::string path = folder + (text ? "/text.sqlite" : "/int.sqlite");
  // A file left from a run that broke off would make CREATE TABLE fail.
  unlink(path.c_str());
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db), db);
  // A negative cache_size is in units of 1024 bytes, so -16384 is 16 MB, the same as the index
  // file's recordCacheBytes.
  Check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-16384;",
                     nullptr, nullptr, nullptr),
        db);
  Check(sqlite3_exec(db, text ? "CREATE TABLE t(name TEXT, id INTEGER, PRIMARY KEY(name, id)) WITHOUT ROWID;"
                              : "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER);",
                     nullptr, nullptr, nullptr),
        db);
  std::vector<std::uint32_t> order(count);
  for (int i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i + 1);
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  sqlite3_stmt* ins = nullptr;
  // Numbered parameters keep the id at 1 and the name at 2 in both kinds of statement; the integer
  // insert uses ?1 for both columns.
  Check(sqlite3_prepare_v2(db, text ? "INSERT INTO t VALUES(?2, ?1)" : "INSERT INTO t VALUES(?1, ?1)", -1,
                           &ins, nullptr),
        db);
  auto start = Clock::now();
  Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  for (std::uint32_t i : order) {
    sqlite3_bind_int(ins, 1, static_cast<int>(i));
    // Declared outside the if because SQLITE_STATIC makes SQLite use the string's own memory,
    // which must last until the step is done.
    std::string s;
    if (text) {
      s = TextValue(i);
      sqlite3_bind_text(ins, 2, s.c_str(), static_cast<int>(s.size()), SQLITE_STATIC);
    }
    Check(sqlite3_step(ins), db);
    sqlite3_reset(ins);
  }
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  const double insertSeconds = Seconds(start);
  sqlite3_finalize(ins);
  sqlite3_stmt* sel = nullptr;
  Check(sqlite3_prepare_v2(db, text ? "SELECT id FROM t WHERE name = ?2 AND id = ?1" : "SELECT v FROM t WHERE id = ?1",
                           -1, &sel, nullptr),
        db);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  start = Clock::now();
  Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  int found = 0;
  for (std::uint32_t i : order) {
    sqlite3_bind_int(sel, 1, static_cast<int>(i));
    std::string s;
    if (text) {
      s = TextValue(i);
      sqlite3_bind_text(sel, 2, s.c_str(), static_cast<int>(s.size()), SQLITE_STATIC);
    }
    const int rc = sqlite3_step(sel);
    Check(rc, db);
    if (rc == SQLITE_ROW) ++found;
    // Ends the query for this key; without it the next bind would be refused.
    sqlite3_reset(sel);
  }
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  const double lookupSeconds = Seconds(start);
  sqlite3_finalize(sel);
  sqlite3_close(db);
  unlink(path.c_str());
  if (found != count) throw std::runtime_error("SQLite found " + std::to_string(found) + " of the keys");
  return {count / insertSeconds, count / lookupSeconds};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = bench::WorkFolder(argc, argv, "index-bench");
  // Empty or "all" runs both kinds of keys; another word than "text" or "integer" matches neither,
  // and just the heading is printed.
  const std::string only = argc > 2 ? argv[2] : "";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  if (folder.empty()) return 1;
  // Comes before the first index file is made, and is paired with FinalizeFileRegistry on the
  // normal and on the failing way out.
  InitializeFileRegistry();
  try {
    std::printf("%-28s %14s %14s   (median of %d alternating rounds)\n", "work", "insert keys/s",
                "lookup keys/s", rounds);
    for (bool text : {false, true}) {
      if (!only.empty() && only != "all" && only != (text ? "text" : "integer")) continue;
      const int count = text ? 200000 : 1000000;
      std::vector<double> ei, el, si, sl;
      for (int r = 0; r < rounds; ++r) {
        Result engine{}, lite{};
        // The side that goes first changes from round to round, so that neither keeps the
        // advantage of its place.
        if (r % 2 == 0) {
          engine = RunEngine(folder, text, count);
          lite = RunSqlite(folder, text, count);
        } else {
          lite = RunSqlite(folder, text, count);
          engine = RunEngine(folder, text, count);
        }
        ei.push_back(engine.insertRate);
        el.push_back(engine.lookupRate);
        si.push_back(lite.insertRate);
        sl.push_back(lite.lookupRate);
      }
      const std::string what = std::to_string(count) + (text ? " text keys" : " integer keys");
      std::printf("%-28s %14.0f %14.0f\n", ("index file, " + what).c_str(), Median(ei), Median(el));
      std::printf("%-28s %14.0f %14.0f\n", ("SQLite, " + what).c_str(), Median(si), Median(sl));
      // Rates are divided here, not times: 300,000 against 200,000 keys per second gives 1.50.
      std::printf("%-28s %14.2f %14.2f\n", "  ratio index file / SQLite", Median(ei) / Median(si),
                  Median(el) / Median(sl));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "index_bench: %s\n", e.what());
    FinalizeFileRegistry();
    if (argc <= 1) std::filesystem::remove_all(folder);
    return 1;
  }
  FinalizeFileRegistry();
  if (argc <= 1) std::filesystem::remove_all(folder);  // the folder it made itself
  return 0;
}
