// Helpers for the record and key tests: a table with four indexes (unique
// primary on Id, "ByName" not unique, "ByQtyDesc" descending and not unique,
// "ByCode" unique and case-insensitive), rows read and written through the
// cursor's field access, and an in-memory model of the rows with the order
// each index must show.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "cursor_test_support.h"

namespace korvax::testing {

struct Row {
  std::int32_t id = 0;
  std::string name;
  std::int32_t qty = 0;
  std::string code;
  bool operator==(const Row&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.id << "," << r.name << "," << r.qty << "," << r.code << "}";
}

inline TIndexDescriptor IndexOver(const std::vector<TFieldDefinition>& fields, const char* name,
                                  std::vector<std::uint16_t> numbers, bool unique,
                                  bool descending = false, bool caseInsensitive = false) {
  TIndexDescriptor d = ZeroIndexDescriptor();
  d.Name.Assign(name);
  int size = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    d.FieldNumbers[i] = numbers[i];
    size += GetFieldKeyLength(fields[numbers[i] - 1]) + 1;
  }
  d.FieldCount = static_cast<std::uint8_t>(numbers.size());
  d.KeySize = static_cast<std::uint16_t>(size + (unique ? 0 : 4));
  d.Unique = unique;
  d.Descending = descending;
  d.CaseInsensitive = caseInsensitive;
  return d;
}

// Fields: 1 Id (integer), 2 Name (string 20), 3 Qty (integer), 4 Code
// (string 10).
// autoInc adds a fifth field, "Seq", that shows the record id: only a table
// with one takes the record ids its appends supply.
inline TTableDefinition WideTableDefinition(bool secondaryIndexes = true, bool autoInc = false) {
  TTableDefinition def;
  def.Fields = {MakeField(1, "Id", ftInteger), MakeField(2, "Name", ftString, 20),
                MakeField(3, "Qty", ftInteger), MakeField(4, "Code", ftString, 10)};
  if (autoInc) def.Fields.push_back(MakeField(5, "Seq", ftInteger, 0, fstAutoInc));
  LayoutRecord(def.Fields.data(), static_cast<int>(def.Fields.size()), "W", "Db");
  def.Indexes.push_back(IndexOver(def.Fields, "", {1}, true));
  if (secondaryIndexes) {
    def.Indexes.push_back(IndexOver(def.Fields, "ByName", {2}, false));
    def.Indexes.push_back(IndexOver(def.Fields, "ByQtyDesc", {3}, false, true));
    def.Indexes.push_back(IndexOver(def.Fields, "ByCode", {4}, true, false, true));
  }
  return def;
}

inline std::vector<std::uint8_t> RowBuffer(TDataCursor& c, const Row& r) {
  std::vector<std::uint8_t> b(c.RecordBufferSize(), 0);
  c.PutField(1, b.data(), &r.id, false, false);
  char name[21] = {};
  r.name.copy(name, 20);
  c.PutField(2, b.data(), name, false, false);
  c.PutField(3, b.data(), &r.qty, false, false);
  char code[11] = {};
  r.code.copy(code, 10);
  c.PutField(4, b.data(), code, false, false);
  return b;
}

inline Row RowOf(TDataCursor& c, const std::uint8_t* b) {
  Row r;
  bool blank = false;
  c.GetField(1, b, &r.id, blank);
  char text[32] = {};
  c.GetField(2, b, text, blank);
  r.name = text;
  c.GetField(3, b, &r.qty, blank);
  std::fill(std::begin(text), std::end(text), 0);
  c.GetField(4, b, text, blank);
  r.code = text;
  return r;
}

inline std::uint32_t RecordIdOf(const std::uint8_t* b) { return ReadRecordHeader(b).RecordId; }

inline std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// The live rows by Id, each with the record id it was given.
class RowModel {
 public:
  struct Entry {
    Row row;
    std::uint32_t recordId;
  };
  std::map<std::int32_t, Entry> rows;

  bool CodeTaken(const std::string& code, std::int32_t except) const {
    for (const auto& [id, e] : rows)
      if (id != except && Upper(e.row.code) == Upper(code)) return true;
    return false;
  }

  // The rows in the order of index n (0 primary, 1 ByName, 2 ByQtyDesc,
  // 3 ByCode).
  std::vector<Row> InIndexOrder(int n) const {
    std::vector<Entry> v;
    for (const auto& [id, e] : rows) v.push_back(e);
    std::sort(v.begin(), v.end(), [n](const Entry& a, const Entry& b) {
      switch (n) {
        case 1:
          return std::tie(a.row.name, a.recordId) < std::tie(b.row.name, b.recordId);
        case 2:
          return std::tie(a.row.qty, a.recordId) > std::tie(b.row.qty, b.recordId);
        case 3:
          return Upper(a.row.code) < Upper(b.row.code);
        default:
          return a.row.id < b.row.id;
      }
    });
    std::vector<Row> out;
    for (const Entry& e : v) out.push_back(e.row);
    return out;
  }
};

class RecordsTest : public CursorTest {
 protected:
  void MakeWideTable(const std::string& name, bool secondaryIndexes = true, bool autoInc = false) {
    TDataTable* t = nullptr;
    ASSERT_EQ(dir->CreateTable(name, t, false, false, WideTableDefinition(secondaryIndexes, autoInc)),
              0);
    t->FlushChanges(false, true, true, true, false);
    ASSERT_EQ(dir->CloseTable(t, false, false, false), 0);
  }

  std::unique_ptr<TDataCursor> Open(const std::string& name, bool exclusive = false,
                                    TDataDirectory* on = nullptr) {
    auto c = std::make_unique<TDataCursor>(on ? *on : *dir);
    c->SetTableName(name);
    c->SetExclusive(exclusive);
    c->Open();
    return c;
  }

  // Every row in the cursor's current order, from the first.
  static std::vector<Row> ReadAll(TDataCursor& c) {
    std::vector<Row> rows;
    c.First();
    std::vector<std::uint8_t> b(c.RecordBufferSize());
    while (c.GetNextRecord(b.data()) == 0) rows.push_back(RowOf(c, b.data()));
    return rows;
  }

  // Appends r; the record id it was given.
  static std::uint32_t Append(TDataCursor& c, const Row& r) {
    std::vector<std::uint8_t> b = RowBuffer(c, r);
    c.AppendRecord(b.data(), true);
    return RecordIdOf(b.data());
  }

  // Begins an edit of the current record (its image read, then locked).
  static ::testing::AssertionResult Edit(TDataCursor& c, std::vector<std::uint8_t>& b) {
    b.resize(c.RecordBufferSize());
    EngineErrorCode code = c.GetCurrentRecord(b.data(), false);
    if (code == 0) code = c.GetCurrentRecord(b.data(), true);
    if (code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "code " << code;
  }

  // Stands on the row with that Id through the primary index.
  static bool Seek(TDataCursor& c, std::int32_t id) {
    c.SetIndexNumber(0);
    Row key;
    key.id = id;
    std::vector<std::uint8_t> b = RowBuffer(c, key);
    return c.FindKey(false, b.data(), 1, false, 0, nullptr);
  }
};

}  // namespace korvax::testing
