// Helpers for the cursor tests: a writer that changes records the way the
// record operations do (record, "Sys Deleted" key, index keys, live count,
// under the write lock, written back at once so that other processes see
// it), record images of the small test table, and a fixture with a session,
// its directory and tables made of named records.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/tests/table_test_support.h"

namespace korvax::testing {

// Changes records of the writer cursor's table.  The cursor's own position
// is not kept up to date; it refreshes at its next operation.
class TableWriter {
 public:
  explicit TableWriter(TDataCursor& c) : c_(c) {}

  // Appends the record (RecordBufferSize bytes, header ignored); its number.
  std::int32_t Append(const std::vector<std::uint8_t>& image) {
    std::int32_t n = 0;
    Write([&] {
      TDataTable& t = *c_.Table();
      std::vector<std::uint8_t> reusedKey;
      if (const std::uint32_t head = t.DataFile().GetDeletedHead(); head != 0 && t.HasPrimaryIndex())
        reusedKey = DeletedKeyOf(static_cast<std::int32_t>(head));
      TRecord* r = nullptr;
      EXPECT_TRUE(t.TakeFreeRecord(nullptr, r));
      r->InitBuffer(false);
      r->SetFieldData(image.data());
      r->SetRecordId(t.DataFile().NewRecordId());
      n = r->Number;
      std::vector<std::uint8_t> record(r->Data(), r->Data() + r->Size());
      t.ReleaseRecord(r);
      if (!reusedKey.empty()) OnIndex(kSysDeletedSlot, [&] { c_.DeleteKey(reusedKey.data()); });
      AddKeys(record, n);
      t.IncRecordCount();
    });
    return n;
  }

  void Delete(std::int32_t n) {
    Write([&] {
      TDataTable& t = *c_.Table();
      std::vector<std::uint8_t> record = RecordOf(n);
      RemoveKeys(record);
      TRecord* r = nullptr;
      ASSERT_TRUE(t.GetRecord(nullptr, n, r));
      t.DataFile().FreeRecord(r);
      r->Dirty = 1;
      std::vector<std::uint8_t> deleted(r->Data(), r->Data() + r->Size());
      t.ReleaseRecord(r);
      OnIndex(kSysDeletedSlot, [&] {
        std::uint8_t key[5];
        c_.BuildDeletedKey(deleted.data(), key);
        c_.InsertKey(key, n);
      });
      t.DecRecordCount();
    });
  }

  // Replaces the fields of record n (image as for Append).
  void Modify(std::int32_t n, const std::vector<std::uint8_t>& image) {
    Write([&] {
      TDataTable& t = *c_.Table();
      std::vector<std::uint8_t> record = RecordOf(n);
      RemoveKeys(record, /*deletedKeyToo=*/false);
      TRecord* r = nullptr;
      ASSERT_TRUE(t.GetRecord(nullptr, n, r));
      r->SetFieldData(image.data());
      std::vector<std::uint8_t> changed(r->Data(), r->Data() + r->Size());
      t.ReleaseRecord(r);
      AddKeys(changed, n, /*deletedKeyToo=*/false);
    });
  }

 private:
  template <class F>
  void Write(F&& f) {
    c_.BeginWrite();
    try {
      f();
      c_.Table()->FlushChanges(false, true, true, true, false);
    } catch (...) {
      c_.EndWrite();
      throw;
    }
    c_.EndWrite();
  }

  template <class F>
  void OnIndex(std::uint8_t slot, F&& f) {
    const std::uint8_t saved = c_.IndexNumber;
    c_.SelectIndex(slot);
    try {
      f();
    } catch (...) {
      c_.SelectIndex(saved);
      throw;
    }
    c_.SelectIndex(saved);
  }

  std::vector<std::uint8_t> RecordOf(std::int32_t n) {
    TDataTable& t = *c_.Table();
    TRecord* r = nullptr;
    EXPECT_TRUE(t.GetRecord(nullptr, n, r));
    std::vector<std::uint8_t> record(r->Data(), r->Data() + r->Size());
    t.ReleaseRecord(r);
    return record;
  }

  std::vector<std::uint8_t> DeletedKeyOf(std::int32_t n) {
    std::vector<std::uint8_t> record = RecordOf(n);
    std::vector<std::uint8_t> key(5);
    c_.BuildDeletedKey(record.data(), key.data());
    return key;
  }

  std::vector<std::uint8_t> KeyOf(const std::vector<std::uint8_t>& record) {
    std::vector<std::uint8_t> key(kKeyBufferSize, 0);
    c_.BuildKey(record.data(), key.data());
    return key;
  }

  std::vector<int> Indexes() const {
    std::vector<int> slots;
    const TIndexFile& f = c_.Table()->IndexFile();
    if (!f.GetNoPrimaryIndex()) slots.push_back(0);
    for (int i = 1; i <= f.GetIndexCount(); ++i) slots.push_back(i);
    return slots;
  }

  void AddKeys(const std::vector<std::uint8_t>& record, std::int32_t n, bool deletedKeyToo = true) {
    if (deletedKeyToo)
      OnIndex(kSysDeletedSlot, [&] {
        std::uint8_t key[5];
        c_.BuildDeletedKey(record.data(), key);
        c_.InsertKey(key, n);
      });
    for (int slot : Indexes())
      OnIndex(static_cast<std::uint8_t>(slot), [&] { c_.InsertKey(KeyOf(record).data(), n); });
  }

  void RemoveKeys(const std::vector<std::uint8_t>& record, bool deletedKeyToo = true) {
    if (deletedKeyToo)
      OnIndex(kSysDeletedSlot, [&] {
        std::uint8_t key[5];
        c_.BuildDeletedKey(record.data(), key);
        c_.DeleteKey(key);
      });
    for (int slot : Indexes())
      OnIndex(static_cast<std::uint8_t>(slot), [&] { c_.DeleteKey(KeyOf(record).data()); });
  }

  TDataCursor& c_;
};

// A record image of the small table (Name string 20 at 9, Qty integer at 31).
inline std::vector<std::uint8_t> SmallRecord(std::uint16_t size, const std::string& name,
                                             std::int32_t qty) {
  std::vector<std::uint8_t> image(size, 0);
  image[9] = name.empty() ? 0 : 1;
  std::memcpy(image.data() + 10, name.data(), std::min<std::size_t>(name.size(), 20));
  image[31] = 1;
  std::memcpy(image.data() + 32, &qty, 4);
  return image;
}

inline std::string NameOf(const std::uint8_t* record) {
  return std::string(reinterpret_cast<const char*>(record + 10),
                     strnlen(reinterpret_cast<const char*>(record + 10), 21));
}

inline std::int32_t QtyOf(const std::uint8_t* record) {
  std::int32_t q = 0;
  std::memcpy(&q, record + 32, 4);
  return q;
}

class CursorTest : public DirectoryTest {
 protected:
  std::unique_ptr<TDataCursor> OpenCursor(const std::string& name, bool natural = true,
                                          TDataDirectory* on = nullptr) {
    auto c = std::make_unique<TDataCursor>(on ? *on : *dir);
    c->SetTableName(name);
    c->SetSourceOpen(natural);
    c->Open();
    return c;
  }

  // A table of the small definition with the records (Name, Qty) appended
  // through a writer, and then the given record numbers deleted.
  void MakeCursorTable(const std::string& name, const std::vector<std::pair<std::string, int>>& rows,
                       const std::vector<std::int32_t>& deleted = {}, bool withBlob = false) {
    MakeTable(name, {}, withBlob);
    auto c = OpenCursor(name);
    TableWriter w(*c);
    for (const auto& [n, q] : rows) w.Append(SmallRecord(c->RecordBufferSize(), n, q));
    for (std::int32_t d : deleted) w.Delete(d);
    c->Close();
  }

  // Names by GetNextRecord from the cursor's current position to the end.
  static std::vector<std::string> ReadForward(TDataCursor& c) {
    std::vector<std::string> names;
    std::vector<std::uint8_t> buffer(c.RecordBufferSize());
    while (c.GetNextRecord(buffer.data()) == 0) names.push_back(NameOf(buffer.data()));
    return names;
  }
  static std::vector<std::string> ReadBackward(TDataCursor& c) {
    std::vector<std::string> names;
    std::vector<std::uint8_t> buffer(c.RecordBufferSize());
    while (c.GetPriorRecord(buffer.data()) == 0) names.push_back(NameOf(buffer.data()));
    return names;
  }
};

}  // namespace korvax::testing
