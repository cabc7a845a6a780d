// Helpers for the filter and key range tests: a table of mixed field types
// (integer, text, date, BCD, boolean, with NULLs) written through the
// cursor writer, in variants with and without indexes, with a language, a
// descending or a case-insensitive index.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cursor_test_support.h"
#include "engine/library/number_routines.h"

namespace korvax::testing {

// One row: every value may be missing (NULL) except Id.
struct MixedRow {
  std::int32_t Id = 0;
  std::optional<std::int32_t> Num;
  std::optional<std::string> Name;
  std::optional<std::int32_t> Day;   // day number
  std::optional<std::int64_t> Amt;   // money (ten-thousandths)
  std::optional<bool> Flag;
};

struct MixedVariant {
  std::uint16_t Language = 0;
  bool Indexes = true;
  bool DescendingNum = false;
  bool CaseInsensitiveName = false;
};

// Fields: 1 Id integer, 2 Num integer, 3 Name string 8, 4 Day date, 5 Amt
// BCD (scale 2), 6 Flag boolean.  Indexes (with Indexes): primary on Id,
// secondary ByNum, ByName, ByDay, ByAmt, ByFlag (not unique).
inline TTableDefinition MixedDefinition(const MixedVariant& v) {
  TTableDefinition def;
  def.Header.LanguageId = v.Language;
  TFieldDefinition amt = MakeField(5, "Amt", ftBCD);
  amt.Scale = 2;
  def.Fields = {MakeField(1, "Id", ftInteger), MakeField(2, "Num", ftInteger),
                MakeField(3, "Name", ftString, 8), MakeField(4, "Day", ftDate), amt,
                MakeField(6, "Flag", ftBoolean)};
  LayoutRecord(def.Fields.data(), static_cast<int>(def.Fields.size()), "T", "Db");
  const auto index = [&](const char* name, std::uint16_t field, bool unique) {
    TIndexDescriptor d = ZeroIndexDescriptor();
    d.Name.Assign(name);
    d.FieldCount = 1;
    d.FieldNumbers[0] = field;
    d.Unique = unique;
    d.KeySize = static_cast<std::uint16_t>(GetFieldKeyLength(def.Fields[field - 1]) + 1 + (unique ? 0 : 4));
    return d;
  };
  if (!v.Indexes) {
    def.Indexes.push_back(ZeroIndexDescriptor());
    return def;
  }
  def.Indexes.push_back(index("", 1, true));
  TIndexDescriptor num = index("ByNum", 2, false);
  num.Descending = v.DescendingNum;
  def.Indexes.push_back(num);
  TIndexDescriptor name = index("ByName", 3, false);
  name.CaseInsensitive = v.CaseInsensitiveName;
  def.Indexes.push_back(name);
  def.Indexes.push_back(index("ByDay", 4, false));
  def.Indexes.push_back(index("ByAmt", 5, false));
  def.Indexes.push_back(index("ByFlag", 6, false));
  // The text index over Name.
  def.HasTextIndex = true;
  def.TextIndex = ZeroIndexDescriptor();
  def.TextIndex.Name.Assign("Sys Text");
  def.TextIndex.KeySize = 68;
  def.TextIndex.Compression = 3;
  def.TextIndex.FieldCount = 1;
  def.TextIndex.FieldNumbers[0] = 3;
  return def;
}

inline std::vector<std::uint8_t> MixedImage(const TTableDefinition& def, std::uint16_t size,
                                            const MixedRow& r) {
  std::vector<std::uint8_t> image(size, 0);
  const auto put = [&](int field, const void* value, std::size_t n) {
    const TFieldDefinition& d = def.Fields[static_cast<std::size_t>(field - 1)];
    image[d.Offset] = 1;
    std::memcpy(image.data() + d.Offset + 1, value, n);
  };
  put(1, &r.Id, 4);
  if (r.Num) put(2, &*r.Num, 4);
  if (r.Name) put(3, r.Name->c_str(), std::min<std::size_t>(r.Name->size(), 8));
  if (r.Day) put(4, &*r.Day, 4);
  if (r.Amt) {
    TBcd b{};
    CurrencyToBCD(2, b, *r.Amt);
    put(5, &b, sizeof b);
  }
  if (r.Flag) {
    const std::int16_t f = *r.Flag ? 1 : 0;
    put(6, &f, 2);
  }
  return image;
}

// The text values a variant's rows draw from.
inline std::vector<std::string> MixedNames(std::uint16_t language) {
  if (language == 2052)  // GBK: 中, 中文, 人, a大, 大人
    return {"\xD6\xD0", "\xD6\xD0\xCE\xC4", "\xC8\xCB", "a\xB4\xF3", "\xB4\xF3\xC8\xCB", "b", "ab"};
  return {"a", "ab", "abc", "b", "ba", "B", "Ab", "c", "zz", "abcdefgh"};
}

inline std::vector<MixedRow> RandomMixedRows(std::mt19937& rng, int count, std::uint16_t language) {
  const std::vector<std::string> names = MixedNames(language);
  std::vector<MixedRow> rows;
  const auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  for (int i = 1; i <= count; ++i) {
    MixedRow r;
    r.Id = i;
    if (!chance(15)) r.Num = static_cast<std::int32_t>(rng() % 26) - 5;
    if (!chance(15)) r.Name = names[rng() % names.size()];
    if (!chance(15)) r.Day = 737000 + static_cast<std::int32_t>(rng() % 40);
    if (!chance(15)) r.Amt = (static_cast<std::int64_t>(rng() % 2001) - 1000) * 100;  // two places
    if (!chance(15)) r.Flag = chance(50);
    rows.push_back(r);
  }
  return rows;
}

class MixedTableTest : public CursorTest {
 protected:
  // Creates the table with the rows and deletes the listed ids.
  void MakeMixedTable(const std::string& name, const MixedVariant& v, const std::vector<MixedRow>& rows,
                      const std::vector<std::int32_t>& deleted) {
    const TTableDefinition def = MixedDefinition(v);
    TDataTable* t = nullptr;
    ASSERT_EQ(dir->CreateTable(name, t, false, false, def), 0);
    t->FlushChanges(false, true, true, true, false);
    ASSERT_EQ(dir->CloseTable(t, false, false, false), 0);
    auto c = OpenCursor(name);
    TableWriter w(*c);
    // Appended as the record operations do it, which keep the text index.
    for (const MixedRow& r : rows) {
      std::vector<std::uint8_t> image = MixedImage(def, c->RecordBufferSize(), r);
      c->AppendRecord(image.data(), false);
    }
    for (std::int32_t d : deleted) w.Delete(d);
    c->Close();
  }

  // The Ids of the records the cursor shows, in its order.
  static std::vector<std::int32_t> VisibleIds(TDataCursor& c) {
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> b(c.RecordBufferSize());
    c.First();
    while (c.GetNextRecord(b.data()) == 0) {
      std::int32_t id = 0;
      bool blank = false;
      c.GetField(1, b.data(), &id, blank);
      ids.push_back(id);
    }
    return ids;
  }
};

}  // namespace korvax::testing
