// Helpers of the execution tests: record services that change records the
// way the record operations do (through the cursor tests' writer), filter
// services that answer no condition from an index, and a fixture that runs
// SQL texts and reads their results as text rows.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors/korvax_engine_error.h"
#include "engine/library/conversions.h"
#include "engine/sql/cursor_record_services.h"
#include "engine/sql/query_processor.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_engine_services.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/files/table_defs.h"
#include "engine/table/cursor/tests/cursor_test_support.h"

namespace korvax::sql::testing {

// The table engine's record services, each call handed on; a test
// overrides what it changes.  The appends' bracket and runs are the
// TRecordServices defaults (none, one append at a time) unless overridden.
class ForwardedEngineRecords : public TRecordServices {
 public:
  TRecordServices& engine = TableCursorRecordServices();
  void AppendRecord(TDataCursor& c, std::uint8_t* b) override { engine.AppendRecord(c, b); }
  void GetCurrentRecord(TDataCursor& c, std::uint8_t* b, bool lock) override { engine.GetCurrentRecord(c, b, lock); }
  void ModifyRecord(TDataCursor& c, std::uint8_t* b) override { engine.ModifyRecord(c, b); }
  void CancelRecord(TDataCursor& c) noexcept override { engine.CancelRecord(c); }
  void DeleteRecord(TDataCursor& c, std::uint8_t* b) override { engine.DeleteRecord(c, b); }
  void SetSuppressAutoInc(TDataCursor& c, bool on) override { engine.SetSuppressAutoInc(c, on); }
  bool IndexNameExists(TDataCursor& c, std::string_view n) override { return engine.IndexNameExists(c, n); }
  void AddIndex(TDataCursor& c, const TIndexDescriptor& d) override { engine.AddIndex(c, d); }
  void DeleteIndex(TDataCursor& c, std::string_view n) override { engine.DeleteIndex(c, n); }
  void RestructureTable(TDataCursor& c, TNewTableDefinition& d, bool b) override { engine.RestructureTable(c, d, b); }
};

// Records through the test writer.  failAppendAt: the append to a table
// named failTable with that number (1-based over the object's life) fails
// with a write error.
class WriterRecords : public TRecordServices {
 public:
  void AppendRecord(TDataCursor& cursor, std::uint8_t* buffer) override {
    if (cursor.TableName() == failTable && ++appends == failAppendAt)
      RaiseEngineError(KORVAX_WRITEERR, "", "", "", cursor.TableName());
    korvax::testing::TableWriter w(cursor);
    w.Append(std::vector<std::uint8_t>(buffer, buffer + cursor.RecordBufferSize()));
  }
  void GetCurrentRecord(TDataCursor& cursor, std::uint8_t* buffer, bool) override {
    std::memcpy(buffer, cursor.CurrentRecord(), cursor.RecordBufferSize());
  }
  void ModifyRecord(TDataCursor& cursor, std::uint8_t* buffer) override {
    korvax::testing::TableWriter w(cursor);
    w.Modify(cursor.GetCurrentRecordNumber(), std::vector<std::uint8_t>(buffer, buffer + cursor.RecordBufferSize()));
  }
  void CancelRecord(TDataCursor&) noexcept override { ++cancels; }
  void DeleteRecord(TDataCursor& cursor, std::uint8_t*) override {
    korvax::testing::TableWriter w(cursor);
    w.Delete(cursor.GetCurrentRecordNumber());
  }
  void SetSuppressAutoInc(TDataCursor&, bool on) override { suppressAutoInc = on; }
  bool IndexNameExists(TDataCursor& cursor, std::string_view name) override {
    for (const auto& [table, index] : added)
      if (table == cursor.TableName() && index == name) return true;
    return false;
  }
  void AddIndex(TDataCursor& cursor, const TIndexDescriptor& index) override {
    std::string s = index.Name.Str() + "(";
    for (int i = 0; i < index.FieldCount; ++i) s += (i ? "," : "") + std::to_string(index.FieldNumbers[i]);
    s += ")";
    if (index.Unique) s += " unique";
    if (index.Descending) s += " desc";
    if (index.CaseInsensitive) s += " nocase";
    log.push_back("add " + s);
    added.emplace_back(cursor.TableName(), index.Name.Str());
  }
  void DeleteIndex(TDataCursor&, std::string_view name) override {
    log.push_back("drop " + std::string(name.empty() ? "<primary>" : name));
  }
  // Keeps the definition a restructure would get, as text.
  void RestructureTable(TDataCursor& cursor, TNewTableDefinition& d, bool noBackup) override {
    std::string s = cursor.TableName() + ":";
    for (const auto& f : d.Fields) {
      s += " " + f.FieldName.Str() + "#" + std::to_string(f.FieldNo) + "t" + std::to_string(f.DataType);
      if (f.Size) s += "n" + std::to_string(f.Size);
      if (f.Required) s += " notnull";
      if (!f.DefaultValue.Empty()) s += " default=" + f.DefaultValue.Str();
      if (!f.Description.Empty()) s += " desc=" + f.Description.Str();
    }
    s += " pk(";
    for (int i = 0; i < d.Indexes[0].FieldCount; ++i) s += (i ? "," : "") + std::to_string(d.Indexes[0].FieldNumbers[i]);
    s += ")";
    if (d.NoPrimaryIndex) s += " nopk";
    s += " secondary=" + std::to_string(d.SecondaryCount);
    if (d.Indexes[kIndexSlotCount - 1].FieldCount) s += " text";
    if (!d.Description.empty()) s += " description=" + d.Description;
    if (noBackup) s += " nobackup";
    if (d.LastRecordId != -1) s += " lastautoinc=" + std::to_string(d.LastRecordId);
    restructures.push_back(s);
  }

  int appends = 0;
  int failAppendAt = 0;
  std::string failTable = "T";
  int cancels = 0;
  bool suppressAutoInc = false;
  std::vector<std::pair<std::string, std::string>> added;
  std::vector<std::string> log;
  std::vector<std::string> restructures;
};

// No condition is answered from an index; filters are only recorded.
class PlainFilters : public TCursorFilterServices {
 public:
  void* AddFilter(TDataCursor&, ExpTree condition) override {
    kept.push_back(std::move(condition));
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(kept.size()));
  }
  void ActivateFilter(TDataCursor&, void*) override {}
  void SetFilterExpression(TDataCursor&, void* filter, ExpTree condition) override {
    kept[reinterpret_cast<std::uintptr_t>(filter) - 1] = std::move(condition);
  }
  void DropFilter(TDataCursor&, void*) override {}
  std::uint8_t OptimizeCondition(TDataCursor&, TExpToken&) override { return 0; }
  void SetFieldDefs(TDataCursor&, const TFieldDefinition*, int) override {}
  std::vector<ExpTree> kept;
};

// One value of a result as text: NULL, a whole number, a float with six
// decimals, the string, or a blob's whole content (freed again at once).
inline std::string FieldText(TDataCursor& c, std::uint16_t n, std::uint8_t* record) {
  TFieldDefinition d;
  c.GetFieldDef(n, d);
  if (d.DataType == ftBlob) {
    bool isNull = true;
    std::uint8_t handle[16] = {};
    c.GetField(n, record, handle, isNull);
    if (isNull) return "NULL";
    std::uint32_t size = 0;
    if (c.OpenBlob(n, record, 1, false, false, size, false) != 0) return "?blob";  // read
    std::string text(size, '\0');
    std::uint32_t read = 0;
    const EngineErrorCode rc = c.GetBlob(n, record, 0, text.data(), size, read, false);
    c.FreeBlob(n, record, false, true);
    if (rc != 0 && rc != KORVAX_ENDOFBLOB) return "?blob";
    text.resize(read);
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text.empty() ? "NULL" : text;
  }
  std::uint8_t v[512] = {};
  bool blank = true;
  c.GetField(n, record, v, blank);
  if (blank) return "NULL";
  char text[64];
  switch (d.DataType) {
    case ftSmallInt: { std::int16_t x; std::memcpy(&x, v, 2); return std::to_string(x); }
    case ftWord: { std::uint16_t x; std::memcpy(&x, v, 2); return std::to_string(x); }
    case ftInteger: { std::int32_t x; std::memcpy(&x, v, 4); return std::to_string(x); }
    case ftUInt32: { std::uint32_t x; std::memcpy(&x, v, 4); return std::to_string(x); }
    case ftLargeInt: { std::int64_t x; std::memcpy(&x, v, 8); return std::to_string(x); }
    case ftFloat: {
      double x;
      std::memcpy(&x, v, 8);
      std::snprintf(text, sizeof text, "%.6f", x);
      return text;
    }
    case ftBoolean: { std::int16_t x; std::memcpy(&x, v, 2); return x ? "1" : "0"; }
    case ftString: return std::string(reinterpret_cast<const char*>(v));
    case ftDate:
    case ftTime: {
      // A date or time outside its range (a sum) shows its number.
      std::int32_t x;
      std::memcpy(&x, v, 4);
      try {
        return d.DataType == ftDate ? DateToText(x) : TimeToText(true, x);
      } catch (const EConvertError&) {
        return "#" + std::to_string(x);
      }
    }
    default: return "?" + std::to_string(d.DataType);
  }
}

using Rows = std::vector<std::vector<std::string>>;

// Every record of a cursor from its first, as text rows over its visible
// fields.
inline Rows ReadRows(TDataCursor& c) {
  Rows rows;
  std::vector<std::uint8_t> record(c.RecordBufferSize());
  std::uint16_t visible = 0;
  for (std::uint16_t n = 1; n <= c.FieldCount(); ++n) {
    TFieldDefinition d;
    c.GetFieldDef(n, d);
    if (!d.HiddenColumn) visible = n;
  }
  c.First();
  while (c.GetNextRecord(record.data()) == 0) {
    std::vector<std::string> row;
    for (std::uint16_t n = 1; n <= visible; ++n) row.push_back(FieldText(c, n, record.data()));
    rows.push_back(std::move(row));
  }
  return rows;
}

class ExecutionTest : public korvax::testing::CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    SetQueryProcessor(&processor);
    SetCursorFilterServices(&filters);
    SetRecordServices(&records);
    std::filesystem::create_directory(dir_ + "/private");
    session->SetPrivateDir(dir_ + "/private");
  }
  void TearDown() override {
    statement.reset();
    SetRecordServices(nullptr);
    SetCursorFilterServices(nullptr);
    SetQueryProcessor(nullptr);
    CursorTest::TearDown();
  }

  // Prepares and executes text; the statement stays until the next call.
  TDataCursor* Run(const std::string& text, bool live = false) {
    statement.reset();
    statement = std::make_unique<TQueryStatement>(dir);
    statement->RequestLive = live;
    statement->SetProgressCallback(this, &ExecutionTest::Progress);
    statement->Prepare(text);
    TDataCursor* result = nullptr;
    statement->Execute(result, 0, true, nullptr, 0, nullptr);
    return result;
  }

  // Runs the statements in another process on the same folder: 0 when all
  // of them went through.
  int RunInAnotherProcess(const std::vector<std::string>& statements) {
    const pid_t pid = fork();
    if (pid == -1) return -1;
    if (pid == 0) {
      int code = 0;
      try {
        for (const std::string& text : statements) Run(text);
      } catch (...) {
        code = 1;
      }
      _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  Rows Query(const std::string& text) {
    TDataCursor* c = Run(text);
    if (c == nullptr) {
      ADD_FAILURE() << "no result for " << text;
      return {};
    }
    return ReadRows(*c);
  }

  // The engine code of a failing run, 0 when it succeeds; message gets the
  // error's text.
  int Fails(const std::string& text, std::string* message = nullptr) {
    try {
      Run(text);
    } catch (const EKORVAXEngineError& e) {
      if (message) *message = e.what();
      return e.ErrorCode();
    }
    return 0;
  }

  static void Progress(void* self, TQueryStatement*, int percent, bool& abort) {
    auto* t = static_cast<ExecutionTest*>(self);
    t->reports.push_back(percent);
    if (t->abortAt >= 0 && percent >= t->abortAt) abort = true;
  }

  TLocalQueryProcessor processor;
  PlainFilters filters;
  WriterRecords records;
  std::unique_ptr<TQueryStatement> statement;
  std::vector<int> reports;
  int abortAt = -1;
};

inline std::string Show(const Rows& rows) {
  std::string s;
  for (const auto& r : rows) {
    s += s.empty() ? "" : " | ";
    for (std::size_t i = 0; i < r.size(); ++i) s += (i ? "," : "") + r[i];
  }
  return s;
}

// Runs body in a forked child that tells its parent count ints through a
// pipe (body fills them, or throws): 1 when the child ended with them told,
// 0 when a SIGKILL ended it, -1 on anything else.
inline int RunTellingChild(int count, int* told, const std::function<void(int*)>& body) {
  const std::size_t size = sizeof(int) * static_cast<std::size_t>(count);
  int ends[2];
  if (pipe(ends) != 0) return -1;
  const pid_t pid = fork();
  if (pid == -1) {
    close(ends[0]);
    close(ends[1]);
    return -1;
  }
  if (pid == 0) {
    close(ends[0]);
    std::vector<int> mine(static_cast<std::size_t>(count), 0);
    int code = 0;
    try {
      body(mine.data());
    } catch (...) {
      code = 1;
    }
    code = code || write(ends[1], mine.data(), size) != static_cast<ssize_t>(size);
    _exit(code);
  }
  close(ends[1]);
  const bool heard = read(ends[0], told, size) == static_cast<ssize_t>(size);
  close(ends[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && heard ? 1 : -1;
}

// Runs the statements on a session of its own on folder, the way another
// process does after a fork (its files and caches its own); the rows of
// the last statement's result as text ("" without one).  Lock retries
// are the session's, none with noLockRetries.
inline std::string RunOnOwnSession(const std::string& folder, const std::vector<std::string>& statements,
                                   bool noLockRetries = false) {
  TDataSession s(false);
  if (noLockRetries) s.SetLockRetryCount(0);
  TDataDirectory* d = s.OpenDataDirectory("Own", folder, false);
  std::string out;
  for (const std::string& text : statements) {
    TQueryStatement st(d);
    st.Prepare(text);
    TDataCursor* result = nullptr;
    st.Execute(result, 0, true, nullptr, 0, nullptr);
    out = result ? Show(ReadRows(*result)) : "";
  }
  return out;
}

}  // namespace korvax::sql::testing

namespace korvax::sql::testing {

// A well-mixed 32-bit hash of n, for test columns that must not follow the
// row number.
inline std::uint32_t MixBits(std::uint32_t n) {
  n ^= n >> 16;
  n *= 0x7feb352dU;
  n ^= n >> 15;
  n *= 0x846ca68bU;
  n ^= n >> 16;
  return n;
}

// A double-byte character of code page 936 from a hash, from any row of
// GBK: leads 81-FE, trails 40-7E and 80-FE (some pairs the code page does
// not map).
inline std::string GbkPairOf(std::uint32_t h) {
  const std::uint32_t trail = (h >> 8) % 190;
  return {static_cast<char>(0x81 + (h >> 16) % 126), static_cast<char>(trail < 63 ? 0x40 + trail : 0x80 + trail - 63)};
}

// The columns of test row id that do not follow the row number, as SQL
// literals from a hash of it: K one of keys values, N one of the names, V
// one of spread values around 0, each NULL now and then.
struct ScatteredRow {
  ScatteredRow(int id, std::uint32_t keys, const std::vector<std::string>& names, int spread)
      : hash(static_cast<std::uint32_t>(id) * 2654435761u) {
    k = hash % 23 == 0 ? "NULL" : std::to_string((hash >> 11) % keys);
    n = (hash >> 5) % 17 == 0 ? "NULL" : "'" + names[(hash >> 13) % names.size()] + "'";
    v = (hash >> 3) % 19 == 0 ? "NULL"
                              : std::to_string(static_cast<int>((hash >> 17) % static_cast<std::uint32_t>(spread)) -
                                               spread / 2);
  }
  std::uint32_t hash;
  std::string k, n, v;
};

// Appends records first..last to an open cursor's table in one write
// bracket, the way the record operations leave them: fill writes record n
// into the initialised buffer.
template <class Fill>
void BulkAppendRecords(TDataCursor& c, std::int32_t first, std::int32_t last, Fill&& fill) {
  TDataTable& t = *c.Table();
  std::vector<std::uint8_t> buffer(c.RecordBufferSize());
  std::uint8_t key[5];
  c.BeginWrite();
  const std::uint8_t saved = c.IndexNumber;
  c.SelectIndex(kSysDeletedSlot);
  for (std::int32_t row = first; row <= last; ++row) {
    c.InitRecord(buffer.data());
    fill(row, buffer.data());
    TRecord* r = nullptr;
    t.TakeFreeRecord(nullptr, r);
    r->InitBuffer(false);
    r->SetFieldData(buffer.data());
    r->SetRecordId(t.DataFile().NewRecordId());
    const std::int32_t n = r->Number;
    c.BuildDeletedKey(r->Data(), key);
    t.ReleaseRecord(r);
    c.InsertKey(key, n);
    t.IncRecordCount();
    if (row % 20000 == 0) t.FlushChanges(true, false, false, false, false);
  }
  t.FlushChanges(true, true, true, true, false);
  c.SelectIndex(saved);
  c.EndWrite();
}

// Appends rows (Id = 1..rows, Grp = Id mod groups) to an open cursor's
// table.
inline void BulkAppend(TDataCursor& c, std::int32_t rows, std::int32_t groups) {
  BulkAppendRecords(c, 1, rows, [&](std::int32_t row, std::uint8_t* buffer) {
    const std::int32_t group = row % groups;
    c.PutField(1, buffer, &row, false, false);
    c.PutField(2, buffer, &group, false, false);
  });
}

// Appends copies of the table's first record with Id (field 1) = 2..rows,
// every other field as the first record holds it.
inline void AppendCopiesOfFirst(TDataCursor& c, std::int32_t rows) {
  std::vector<std::uint8_t> first(c.RecordBufferSize());
  c.First();
  ASSERT_EQ(c.GetNextRecord(first.data()), 0);
  BulkAppendRecords(c, 2, rows, [&](std::int32_t row, std::uint8_t* buffer) {
    for (std::uint16_t n = 2; n <= c.FieldCount(); ++n) {
      std::uint8_t value[64] = {};
      bool blank = true;
      c.GetField(n, first.data(), value, blank);
      c.PutField(n, buffer, blank ? nullptr : value, false, false);
    }
    c.PutField(1, buffer, &row, false, false);
  });
}

}  // namespace korvax::sql::testing
