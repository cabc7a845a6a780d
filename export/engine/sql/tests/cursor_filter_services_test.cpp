// The SQL engine's filter seam over real cursors: conditions typed and
// prepared by their owner become cursor filters, are re-pointed, rated and
// dropped.
#include <gtest/gtest.h>

#include "engine/errors/korvax_engine_error.h"
#include "engine/library/expression_eval.h"
#include "engine/library/expression_parser.h"
#include "engine/library/expression_types.h"
#include "engine/sql/cursor_filter_services.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/cursor/tests/cursor_test_support.h"

namespace korvax::testing {
namespace {

// Builds a table of 40 rows, one of them deleted, opens a cursor on it and passes parsed
// conditions through the filter services to see which records the cursor then shows. Condition
// turns a text into a typed tree bound to that cursor, so the cursor has to be open first. One
// test follows a filter from rating through replacement to removal and then reorders the field
// list. The other builds an in-memory key map on a numeric field and checks when it answers and
// when it declines.
class CursorFilterServicesTest : public CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    std::vector<std::pair<std::string, int>> rows;
    // Qty equals the record number, so expected values double as record numbers, while the names
    // repeat every seven rows.
    for (int i = 1; i <= 40; ++i) rows.emplace_back("n" + std::to_string(i % 7), i);
    MakeCursorTable("W", rows, {4});
    cursor = OpenCursor("W");
  }
  void TearDown() override {
    // The fixture's members outlive TearDown, so the cursor is closed here, before the base class
    // takes down what it was opened on.
    cursor.reset();
    CursorTest::TearDown();
  }
  // A condition typed and prepared the way the binder hands it over.
  ExpTree Condition(const char* text) {
    TExpressionParser parser(cursor.get());
    parser.ErrorCode = KORVAX_SQLPARSE;
    parser.SetText(text);
    parser.NextToken();
    ExpTree tree = parser.ParseExpression(AllowExtendedPredicates);
    // Column types are resolved on the parsed tree before the copy is made; the copy is what
    // callers own, and the parsed tree is freed on return.
    ResolveExpressionTypes(KORVAX_SQLPARSE, "Db", "W", "WHERE clause", tree.get(), nullptr, cursor.get(),
                           &TDataCursor::ResolveFilterColumn, true, false);
    return ExpTree(CopyOptimizedExpression(tree.get(), cursor.get(), &TDataCursor::GetFilterColumnValue,
                                           false, false, LanguageId{0}, SortId{0}));
  }
  std::unique_ptr<TDataCursor> cursor;
};

TEST_F(CursorFilterServicesTest, WhereConditionsReachTheCursor) {
  sql::TCursorFilterServices& s = sql::TableCursorFilterServices();
  ExpTree probe = Condition("Qty > 30");
  EXPECT_EQ(s.OptimizeCondition(*cursor, *probe), 2);
  // AddFilter takes ownership of its tree, so it gets a fresh one and the probe stays with the
  // test.
  void* f = s.AddFilter(*cursor, Condition("Qty > 30"));
  s.ActivateFilter(*cursor, f);
  EXPECT_EQ(cursor->GetRecordCount(), 10);
  s.SetFilterExpression(*cursor, f, Condition("Qty <= 5"));
  EXPECT_EQ(cursor->GetRecordCount(), 4);  // 4 is deleted
  EXPECT_EQ(ReadForward(*cursor), (std::vector<std::string>{"n1", "n2", "n3", "n5"}));
  // The address of the services object is no handle that AddFilter returned, so the call must
  // raise an error.
  EXPECT_EQ(EngineCodeOf([&] { s.SetFilterExpression(*cursor, &s, Condition("Qty = 1")); }),
            KORVAX_NOSUCHFILTER);
  // A null handle names no single filter; afterwards all 39 live records count again.
  s.DropFilter(*cursor, nullptr);
  EXPECT_EQ(cursor->GetRecordCount(), 39);
  // The table's own fields, and then the same in another order, become the
  // cursor's field list.
  std::vector<TFieldDefinition> defs(cursor->FieldCount());
  // Field numbers start at 1, the vector's indexes at 0.
  for (std::uint16_t i = 0; i < cursor->FieldCount(); ++i) cursor->GetFieldDef(i + 1, defs[i]);
  s.SetFieldDefs(*cursor, defs.data(), static_cast<int>(defs.size()));
  std::swap(defs[0], defs[1]);
  s.SetFieldDefs(*cursor, defs.data(), static_cast<int>(defs.size()));
  TFieldDefinition first = ZeroFieldDefinition();
  cursor->GetFieldDef(1, first);
  EXPECT_EQ(first.FieldName.Str(), "Qty");
  sql::InstallTableCursorFilterServices();
  EXPECT_EQ(sql::CursorFilterServices(), &s);
  // The installed services are global, so they are cleared for the tests that follow.
  sql::SetCursorFilterServices(nullptr);
}

TEST_F(CursorFilterServicesTest, ATransientKeyIndexAnswersEqualitiesUntilTheTableChanges) {
  sql::TCursorFilterServices& s = sql::TableCursorFilterServices();
  const auto field = static_cast<std::uint16_t>(Condition("Qty = 1")->Left->FieldNumber);
  EXPECT_FALSE(s.AddTransientKeyIndex(*cursor, static_cast<std::uint16_t>(field == 1 ? 2 : 1)));  // text
  ASSERT_TRUE(s.AddTransientKeyIndex(*cursor, field));
  // Starts with every physical record's bit set and returns the record numbers left after the key
  // map has narrowed them. A lone -1 means the map declined, which differs from an empty list, an
  // answer with no matches.
  const auto answer = [&](const char* condition, bool& exact) {
    TRecordsBitmap* b = NewRecordsBitmap();
    b->SetRecordCount(static_cast<std::int32_t>(cursor->Table()->GetPhysicalRecordCount()));
    b->SetAll();
    std::vector<std::int32_t> found;
    if (cursor->AnswerFromTransientKeys(*b, *Condition(condition), exact)) {
      std::int32_t at = 0, counter = 0;
      while (b->FindNext(at, 1, counter)) found.push_back(at);
    } else {
      found.push_back(-1);
    }
    FreeRecordsBitmap(b);
    return found;
  };
  bool exact = false;
  EXPECT_EQ(answer("Qty = 9", exact), (std::vector<std::int32_t>{9}));
  EXPECT_TRUE(exact);
  EXPECT_EQ(answer("Qty = 4", exact), (std::vector<std::int32_t>{}));  // the deleted record
  EXPECT_EQ(answer("Qty = 99", exact), (std::vector<std::int32_t>{}));
  EXPECT_EQ(answer("Qty > 9", exact), (std::vector<std::int32_t>{-1}));  // no equality
  // A record added (in the deleted record's slot or behind the last): the
  // map answers nothing more.
  TableWriter(*cursor).Append(SmallRecord(cursor->RecordBufferSize(), "new", 9));
  // Two records now hold Qty 9, and the map built earlier knows only record 9, so declining avoids
  // a missed match.
  EXPECT_EQ(answer("Qty = 9", exact), (std::vector<std::int32_t>{-1}));
  s.DropTransientKeyIndexes(*cursor);
  EXPECT_EQ(answer("Qty = 9", exact), (std::vector<std::int32_t>{-1}));
}

}  // namespace
}  // namespace korvax::testing
