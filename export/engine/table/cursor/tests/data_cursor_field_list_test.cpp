// A cursor's own field list: stored fields reordered and renamed, computed
// fields evaluated on every record behind the stored record, and the lists
// that are refused (the old list then stays).
#include <gtest/gtest.h>

#include "engine/errors/korvax_engine_error.h"
#include "engine/library/expression_parser.h"
#include "engine/library/expression_types.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/cursor/tests/cursor_test_support.h"

namespace korvax::testing {
namespace {

// Checks a cursor that is given its own list of fields in place of the table's. The fixture opens
// a statement-owned cursor on a small table; Expression, Stored and Computed make the definitions
// a test hands to SetFieldDefs, and Column then reads one field of every live record back as text.
// Plain calls take a field number from the cursor's list, while the Ex calls take it from the
// table's, so one number can mean two fields.
class FieldListTest : public CursorTest {
 protected:
  // Record 2 (bob) is deleted, so the columns show ann, cy and dee only.
  void SetUp() override {
    CursorTest::SetUp();
    MakeCursorTable("L", {{"ann", 3}, {"bob", 0}, {"cy", 12}, {"dee", 7}}, {2});
    cursor = std::make_unique<TDataCursor>(*dir);
    cursor->SetTableName("L");
    cursor->SetSourceOpen(true);
    // Without an owning statement the cursor would take computed definitions as stored ones, as
    // the last test shows.
    cursor->SetOwnedByStatement(true);
    cursor->Open();
    // Qty of record 3 left blank.
    TableWriter(*cursor).Modify(3, [&] {
      auto r = SmallRecord(cursor->RecordBufferSize(), "cy", 0);
      // Byte 31 is the flag of Qty. The value 0 alone would read as "0"; a zero flag makes the
      // field blank.
      r[31] = 0;
      return r;
    }());
    cursor->First();
  }
  void TearDown() override {
    cursor.reset();
    CursorTest::TearDown();
  }
  // A typed expression over the table's stored fields.
  ExpTree Expression(const char* text) {
    TExpressionParser parser(cursor.get());
    parser.ErrorCode = KORVAX_SQLPARSE;
    parser.SetText(text);
    parser.NextToken();
    ExpTree tree = parser.ParseExpression(AllowExtendedPredicates);
    ResolveExpressionTypes(KORVAX_SQLPARSE, "Db", "L", "select list", tree.get(), nullptr, cursor.get(),
                           &TDataCursor::ResolveFilterColumn, true, false);
    return tree;
  }
  // The number is the field's in the table, the position its number in the new list. The copied
  // definition keeps the table's type and offset, so the field still reads its old place in the
  // record.
  TFieldDefinition Stored(std::uint16_t number, const char* name, std::uint16_t position) {
    TFieldDefinition d = ZeroFieldDefinition();
    cursor->GetFieldDefEx(number, d);
    d.FieldName.Assign(name);
    d.FieldNo = position;
    d.SourceFieldNo = number;
    return d;
  }
  // The offset stays zero here, since SetFieldDefs gives a computed field its place. The caller's
  // ExpTree still owns the tree; the definition only points to it.
  static TFieldDefinition Computed(const char* name, std::uint16_t position, std::uint8_t type,
                                   std::uint16_t size, const TExpToken* tree) {
    TFieldDefinition d = ZeroFieldDefinition();
    d.FieldName.Assign(name);
    d.FieldNo = position;
    d.DataType = type;
    d.Size = size;
    d.Computed = 1;
    d.SetExpression(const_cast<TExpToken*>(tree));
    return d;
  }
  // Field number of every live record in natural order, as text ("-" blank):
  // read by the cursor's walk, or with scanned by a scan of the images.
  std::vector<std::string> Column(std::uint16_t number, bool scanned = false) {
    TFieldDefinition def = ZeroFieldDefinition();
    cursor->GetFieldDef(number, def);
    std::vector<std::string> values;
    const auto add = [&](const std::uint8_t* record) {
      std::uint8_t value[256] = {};
      bool blank = true;
      cursor->GetField(number, record, value, blank);
      if (blank) {
        values.push_back("-");
      } else if (def.DataType == ftString) {
        values.emplace_back(reinterpret_cast<const char*>(value));
      } else {
        std::int32_t v = 0;
        // Every type but a string is taken as a four-byte integer, which fits Qty and Twice; a
        // field of another size needs its own branch.
        std::memcpy(&v, value, 4);
        values.push_back(std::to_string(v));
      }
    };
    if (scanned) {
      cursor->ScanVisibleRecords([&](const std::uint8_t* record, std::int32_t) {
        add(record);
        return true;
      });
      return values;
    }
    // Sized at each call, because computed fields make the record longer.
    std::vector<std::uint8_t> buffer(cursor->RecordBufferSize());
    cursor->First();
    while (cursor->GetNextRecord(buffer.data()) == 0) add(buffer.data());
    return values;
  }
  std::unique_ptr<TDataCursor> cursor;
};

using Values = std::vector<std::string>;

TEST_F(FieldListTest, StoredFieldsReorderedAndRenamed) {
  const std::uint16_t recordSize = cursor->RecordBufferSize();
  std::vector<TFieldDefinition> defs{Stored(2, "Amount", 1), Stored(1, "Who", 2)};
  cursor->SetFieldDefs(2, defs.data());
  EXPECT_EQ(cursor->FieldCount(), 2);
  // Order and names live in the definitions alone; the record is not rearranged.
  EXPECT_EQ(cursor->RecordBufferSize(), recordSize);
  EXPECT_FALSE(cursor->HasComputedFields());
  EXPECT_EQ(Column(1), (Values{"3", "-", "7"}));
  EXPECT_EQ(Column(2), (Values{"ann", "cy", "dee"}));
  // The ...Ex calls still address the table's own fields.
  TFieldDefinition d = ZeroFieldDefinition();
  cursor->GetFieldDefEx(1, d);
  EXPECT_EQ(d.FieldName.Str(), "Name");
  TFieldDefinition found = ZeroFieldDefinition();
  // The search goes by the cursor's name, ignoring case, but hands back the table's definition,
  // named Qty.
  EXPECT_TRUE(cursor->FindFieldDef("amount", found));
  EXPECT_EQ(found.FieldName.Str(), "Qty");
}

TEST_F(FieldListTest, ComputedFieldsFollowEveryRecordAndEveryWrite) {
  const std::uint16_t recordSize = cursor->RecordBufferSize();
  ExpTree twice = Expression("Qty * 2");
  ExpTree tagged = Expression("Name + '!'");
  std::vector<TFieldDefinition> defs{Stored(1, "Name", 1), Computed("Twice", 2, ftInteger, 0, twice.get()),
                                     Computed("Tag", 3, ftString, 10, tagged.get())};
  cursor->SetFieldDefs(3, defs.data());
  EXPECT_TRUE(cursor->HasComputedFields());
  TFieldDefinition t = ZeroFieldDefinition();
  cursor->GetFieldDef(2, t);
  EXPECT_EQ(t.Offset, recordSize);
  EXPECT_EQ(t.Expression(), nullptr);  // no address inside a definition
  cursor->GetFieldDef(3, t);
  // Twice takes five bytes, a flag and a four-byte value, so Tag starts at recordSize + 5.
  EXPECT_EQ(t.Offset, recordSize + 5);
  EXPECT_EQ(cursor->RecordBufferSize(), recordSize + 5 + t.PhysicalSize + 1);
  // 3 * 2 = 6 and 7 * 2 = 14; the blank Qty of cy gives a blank product, not 0.
  EXPECT_EQ(Column(2), (Values{"6", "-", "14"}));
  EXPECT_EQ(Column(3), (Values{"ann!", "cy!", "dee!"}));
  // A scan of the images computes them too.
  EXPECT_EQ(Column(2, true), (Values{"6", "-", "14"}));
  EXPECT_EQ(Column(3, true), (Values{"ann!", "cy!", "dee!"}));

  // Writing a stored field computes again; a computed one is written only
  // when forced.
  std::vector<std::uint8_t> buffer(cursor->RecordBufferSize());
  cursor->First();
  ASSERT_EQ(cursor->GetNextRecord(buffer.data()), 0);
  const std::int32_t qty = 20;
  // Number 2 is Qty in this call and Twice in the GetField below: 20 goes into the stored field
  // and 20 * 2 = 40 comes back.
  cursor->PutFieldEx(2, buffer.data(), &qty, false);
  std::int32_t v = 0;
  bool blank = true;
  cursor->GetField(2, buffer.data(), &v, blank);
  EXPECT_FALSE(blank);
  EXPECT_EQ(v, 40);
  const std::int32_t other = 5;
  // This addresses Twice itself; unforced, the 5 is dropped and 40 stays.
  cursor->PutField(2, buffer.data(), &other, false, false);
  cursor->GetField(2, buffer.data(), &v, blank);
  EXPECT_EQ(v, 40);
  cursor->PutField(1, buffer.data(), "zed", false, false);
  char tag[16] = {};
  cursor->GetField(3, buffer.data(), tag, blank);
  EXPECT_STREQ(tag, "zed!");
}

TEST_F(FieldListTest, RefusedListsKeepTheOldOne) {
  ExpTree twice = Expression("Qty * 2");
  struct Case {
    const char* what;
    std::vector<TFieldDefinition> defs;
    EngineErrorCode code;
  };
  TFieldDefinition untyped = Stored(1, "Name", 2);
  untyped.DataType = 0;
  // Offset 0 lies in the record header, where no field value may be.
  TFieldDefinition inHeader = Stored(1, "Name", 2);
  inHeader.Offset = 0;
  // Names clash without regard to case (A and a), and a name of spaces counts as empty.
  const std::vector<Case> cases{
      {"duplicate name", {Stored(1, "A", 1), Stored(2, "a", 2)}, KORVAX_INVALIDFIELDNAME},
      {"empty name", {Stored(1, " ", 1)}, KORVAX_INVALIDFIELDNAME},
      {"duplicate number", {Stored(1, "A", 1), Stored(2, "B", 1)}, KORVAX_INVALIDFLDTYPE},
      {"no type", {Stored(2, "A", 1), untyped}, KORVAX_INVALIDFLDTYPE},
      {"value outside the record", {inHeader}, KORVAX_OUTOFRANGE},
      {"no fields", {}, KORVAX_OUTOFRANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EngineCodeOf([&] { cursor->SetFieldDefs(static_cast<int>(c.defs.size()), c.defs.data()); }),
              c.code);
    // The old list is the table's own two fields, so field 2 is still Qty.
    EXPECT_EQ(cursor->FieldCount(), 2);
    EXPECT_EQ(Column(2), (Values{"3", "-", "7"}));
  }

  // A cursor no statement owns keeps no computed fields: the definition
  // becomes a stored one and must name a place in the record.
  auto plain = OpenCursor("L");
  std::vector<TFieldDefinition> defs{Computed("Twice", 1, ftInteger, 0, twice.get())};
  // Taken as a stored field, the definition's zero offset points into the header and is refused.
  EXPECT_EQ(EngineCodeOf([&] { plain->SetFieldDefs(1, defs.data()); }), KORVAX_OUTOFRANGE);
  EXPECT_FALSE(plain->HasComputedFields());
}

}  // namespace
}  // namespace korvax::testing
