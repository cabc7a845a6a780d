// Comparisons of an integer-valued field with a constant, compiled for
// record buffers, against the general evaluator on the same values: every
// comparison code with the field on either side, at the ends of each
// integer kind, with NULL fields, and dates and times.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/library/expression_eval.h"
#include "engine/library/record_condition.h"
#include "engine/library/tests/eval_test_support.h"

namespace korvax::testing {
namespace {

// Field i (1-based) of a record: its null byte at 9 * (i - 1), its value in
// the 8 bytes after it.
constexpr std::int32_t kSlotBytes = 9;

std::vector<ColumnDef> RangeColumns() {
  return {{"S", ftSmallInt, 0, 2, 0}, {"W", ftWord, 0, 2, 0}, {"I", ftInteger, 0, 4, 0},
          {"L", ftLargeInt, 0, 8, 0}, {"D", ftDate, 0, 4, 0},   {"H", ftTime, 0, 4, 0}};
}

bool LocateRangeField(TEngineObject* owner, const TExpToken& column, TRecordFieldSlot& slot) {
  auto* t = dynamic_cast<FakeTable*>(owner);
  if (t == nullptr || column.FieldNumber < 1 || column.FieldNumber > t->columns.size()) return false;
  const ColumnDef& c = t->columns[column.FieldNumber - 1];
  slot.StoredType = c.type;
  slot.NullOffset = kSlotBytes * (column.FieldNumber - 1);
  slot.ValueOffset = slot.NullOffset + 1;
  slot.Width = c.size;
  return true;
}

// A condition's answer as a filter takes it.
bool Truth(const TExpToken& n) {
  std::int16_t v = 0;
  if (n.IsNull || n.DataSize() < 2 || !n.Value()) return false;
  std::memcpy(&v, n.Value(), 2);
  return v != 0;
}

struct Record {
  Row row;
  std::vector<std::uint8_t> bytes;
};

// Stores a field's value, or NULL, in both forms of the record.
template <class T>
void SetField(Record& r, int field, std::optional<T> v) {
  std::uint8_t* slot = r.bytes.data() + kSlotBytes * (field - 1);
  if (v) {
    slot[0] = 1;
    std::memcpy(slot + 1, &*v, sizeof(T));
    r.row.cells[static_cast<std::size_t>(field - 1)] = Raw(*v);
  } else {
    r.row.cells[static_cast<std::size_t>(field - 1)] = Null();
  }
}

std::vector<Record> RangeRecords() {
  using std::nullopt;
  using lim16 = std::numeric_limits<std::int16_t>;
  using lim32 = std::numeric_limits<std::int32_t>;
  using lim64 = std::numeric_limits<std::int64_t>;
  const std::vector<std::optional<std::int16_t>> s = {lim16::min(), lim16::max(), 0, -1, 7, nullopt};
  const std::vector<std::optional<std::uint16_t>> w = {0, 65535, 32767, 32768, 7, nullopt};
  const std::vector<std::optional<std::int32_t>> i = {lim32::min(), lim32::max(), 0, -1, 7, nullopt};
  const std::vector<std::optional<std::int64_t>> l = {lim64::min(), lim64::max(), 0, -1, 7, nullopt};
  const std::vector<std::optional<std::int32_t>> d = {1, 3652059, 737000, 737001, 737002, nullopt};
  const std::vector<std::optional<std::int32_t>> h = {0, 86399999, 45296000, 1, 45296001, nullopt};
  std::vector<Record> records;
  for (std::size_t k = 0; k < s.size(); ++k) {
    // Each field walks its list at its own pace, so that the NULLs and ends
    // meet every value of the other fields.
    Record r;
    r.row.cells.resize(6);
    r.bytes.assign(kSlotBytes * 6, 0);
    SetField(r, 1, s[k]);
    SetField(r, 2, w[(k + 1) % w.size()]);
    SetField(r, 3, i[(k + 2) % i.size()]);
    SetField(r, 4, l[(k + 3) % l.size()]);
    SetField(r, 5, d[(k + 4) % d.size()]);
    SetField(r, 6, h[(k + 5) % h.size()]);
    records.push_back(std::move(r));
  }
  return records;
}

TEST(RecordConditionRangeTest, FieldAgainstConstantAnswersAsTheGeneralEvaluator) {
  FakeTable table(RangeColumns());
  // Constants at and beside the ends of each kind, and in the middle.
  const std::vector<std::pair<std::string, std::vector<std::string>>> constants = {
      {"S", {"-32768", "32767", "0", "7", "-1"}},
      {"W", {"0", "65535", "32767", "32768", "7"}},
      {"I", {"2147483647", "-2147483647 - 1", "0", "7", "-1", "1"}},
      {"L", {"9223372036854775807", "-9223372036854775807 - 1", "0", "7", "-1"}},
      {"D", {"'2018-11-02'", "'0001-01-01'", "'9999-12-31'"}},
      {"H", {"'12:34:56'", "'00:00:00'", "'23:59:59'"}},
  };
  const char* codes[] = {"=", "<>", "<", "<=", ">", ">="};
  const std::vector<Record> records = RangeRecords();
  for (const auto& [field, values] : constants) {
    for (const std::string& value : values) {
      for (const char* code : codes) {
        // A folded expression stands only on the right of a comparison.
        std::vector<std::string> texts = {field + " " + code + " " + value};
        if (value.find(' ') == std::string::npos && value[0] != '-') texts.push_back(value + " " + code + " " + field);
        for (const std::string& text : texts) {
          SCOPED_TRACE(text);
          // As a filter runs it: constants folded and converted to the
          // type they meet.
          ExpTree typed = Typed(text, table, true);
          ExpTree tree(CopyOptimizedExpression(typed.get(), &table, &FakeTable::Value, false, false, LanguageId(0),
                                               SortId(0)));
          TRecordCondition compiled;
          ASSERT_TRUE(compiled.Compile(tree.get(), &table, &LocateRangeField, LanguageId(0), SortId(0), true));
          for (std::size_t k = 0; k < records.size(); ++k) {
            TExpToken* r = EvaluateExpression(tree.get(), &records[k].row, &table, &FakeTable::Value,
                                              LanguageId(0), SortId(0));
            const bool general = Truth(*r);
            FreeExpToken(r);
            EXPECT_EQ(compiled.Evaluate(records[k].bytes.data()), general) << "record " << k;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvax::testing

namespace korvax::testing {
namespace {

// Conditions whose constants do not fit the field's kind or are of another
// kind, range comparisons under NOT, IN and BETWEEN, and ranges of one field
// ANDed (which become one range; empty ones, with NULL fields, beside other
// fields and "<>"): the compiled condition answers as the general evaluator
// on every record.
TEST(RecordConditionRangeTest, ConstantsOfOtherKindsAndCombinationsAnswerAsTheGeneralEvaluator) {
  FakeTable table(RangeColumns());
  const char* texts[] = {
      "S < 70000", "S > -70000", "S = 70000", "S <> 70000", "S >= 32768", "S <= -32769",
      "W < 70000", "W > -1", "W >= -1", "W = -1", "W <> -1", "W < 0", "W <= 65536",
      "I < 3000000000", "I > -3000000000", "I = 2147483648", "I <= -2147483649",
      "S = 1.5", "S < 1.5", "S > -1.5", "W > 0.5", "I >= 6.5", "L < 7.5",
      "NOT (S = 7)", "NOT (W < 7)", "NOT (I <> 0)", "NOT (S = 7) AND NOT (W = 7)", "NOT (L = 7 OR I = 7)",
      "S IN (7, 70000, -1)", "W IN (-1, 7, 1.5)", "I IN (7, 7.5, 0)", "S NOT IN (7, -1)", "NOT (W IN (7, 65535))",
      "S BETWEEN -1 AND 70000", "W BETWEEN -5 AND 7", "I NOT BETWEEN 0 AND 7", "NOT (L BETWEEN -1 AND 7)",
      "S BETWEEN 1.5 AND 7.5", "D = '2018-11-02'", "NOT (D < '2018-11-02')", "D IN ('2018-11-02', '0001-01-01')",
      "D BETWEEN '2018-11-01' AND '2018-11-03'", "H NOT BETWEEN '00:00:00' AND '12:34:56'",
      "S >= -1 AND S < 7", "S > 7 AND S < 7", "S >= 7 AND S <= 7", "I > -1 AND I <= 0",
      "L >= -9223372036854775807 - 1 AND L < 0", "L > 0 AND L <= 9223372036854775807",
      "W >= 7 AND W < 32768 AND W <> 7", "S < 7 AND S >= -1 AND S <> -1", "S >= 0 AND W < 7",
      "NOT (W >= 7 AND W < 32768)", "(I > -1 AND I < 8) OR S = 7", "S < 70000 AND S > -70000",
      "S > 32767 AND S < 0", "D >= '2018-11-01' AND D < '2018-11-03'", "H > '00:00:00' AND H < '23:59:59'",
      "I >= 0 AND (I < 7 AND L > -1)",
  };
  const std::vector<Record> records = RangeRecords();
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ExpTree typed = Typed(text, table, true);
    ASSERT_TRUE(typed);
    ExpTree tree(CopyOptimizedExpression(typed.get(), &table, &FakeTable::Value, false, false, LanguageId(0),
                                         SortId(0)));
    TRecordCondition compiled;
    if (!compiled.Compile(tree.get(), &table, &LocateRangeField, LanguageId(0), SortId(0), false)) continue;
    for (std::size_t k = 0; k < records.size(); ++k) {
      TExpToken* r =
          EvaluateExpression(tree.get(), &records[k].row, &table, &FakeTable::Value, LanguageId(0), SortId(0));
      const bool general = Truth(*r);
      FreeExpToken(r);
      EXPECT_EQ(compiled.Evaluate(records[k].bytes.data()), general) << "record " << k;
    }
  }
}

}  // namespace
}  // namespace korvax::testing
