// Values at the edges of what Jet stores, posted through the ADO-like query
// as the export posts them and read back by our reader, mdb-export and
// mdb-reader: dates over the whole calendar (before 1899-12-30 the day count
// and the time of day are stored apart), invalid and non-finite dates, and
// index keys that pass the entry limit.
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <variant>

#include "classlib/variant.h"
#include "jet/ado_connection.h"
#include "jet/ado_query.h"
#include "jet/checker.h"
#include "jet/database.h"
#include "jet/jet_error.h"
#include "jet/text.h"
#include "jet/text_key.h"
#include "template_builder.h"
#include "test_util.h"

namespace jet::test {
namespace {

using classlib::Variant;

constexpr int kOverflow = 3349;
constexpr int kMismatch = kErrTypeMismatch;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The calendar's first (0100-01-01) and last (9999-12-31) day.
constexpr double kFirstDay = -657434;
constexpr double kLastDay = 2958465;

// What a post gives: the value read back, or a Jet error number.
using Outcome = std::variant<Value, int>;

TEST(ValueBoundaries, DatesOverTheWholeCalendarIntoDateTextAndMemo) {
  auto D = [](double d) { return Value::Date(d); };
  auto T = [](const char* s) { return Value::Text(s); };
  struct Case {
    const char* what;
    Variant in;
    Outcome date, text, memo;
  } cases[] = {
      {"1899-12-29 18:00", Variant::FromDate(-1.75), D(-1.75), T("1899-12-29 18:00:00"), T("1899-12-29 18:00:00")},
      {"1899-12-29 18:00 as text", Variant::FromString("1899-12-29 18:00:00"), D(-1.75), T("1899-12-29 18:00:00"),
       T("1899-12-29 18:00:00")},
      {"1582-10-15 12:00", Variant::FromDate(-115858.5), D(-115858.5), T("1582-10-15 12:00:00"),
       T("1582-10-15 12:00:00")},
      {"1582-10-15 12:00 as text", Variant::FromString("1582-10-15 12:00"), D(-115858.5), T("1582-10-15 12:00"),
       T("1582-10-15 12:00")},
      {"1899-12-30 12:00 written as -0.5", Variant::FromDate(-0.5), D(-0.5), T("1899-12-30 12:00:00"),
       T("1899-12-30 12:00:00")},
      {"a time rounding to the next midnight before 1900", Variant::FromDate(-1.999999999), D(-1.999999999),
       T("1899-12-30 00:00:00"), T("1899-12-30 00:00:00")},
      {"the first day at noon", Variant::FromDate(-657434.5), D(-657434.5), T("0100-01-01 12:00:00"),
       T("0100-01-01 12:00:00")},
      {"the first day at noon as text", Variant::FromString("0100-01-01 12:00:00"), D(-657434.5),
       T("0100-01-01 12:00:00"), T("0100-01-01 12:00:00")},
      {"the first second of the calendar", Variant::FromString("0100-01-01"), D(-657434), T("0100-01-01"),
       T("0100-01-01")},
      {"the last second of the calendar", Variant::FromString("9999-12-31 23:59:59"), D(2958465 + 86399.0 / 86400),
       T("9999-12-31 23:59:59"), T("9999-12-31 23:59:59")},
      {"the first day's last instant, rounding into the second day", Variant::FromDate(-657434.999999999),
       D(-657434.999999999), T("0100-01-02 00:00:00"), T("0100-01-02 00:00:00")},
      {"the last day before it, rounding into it", Variant::FromDate(2958464.999999999), D(2958464.999999999),
       T("9999-12-31 00:00:00"), T("9999-12-31 00:00:00")},
      {"the last day's midnight", Variant::FromDate(2958465), D(2958465), T("9999-12-31 00:00:00"),
       T("9999-12-31 00:00:00")},
      {"the day before the calendar", Variant::FromDate(-657435), kOverflow, kOverflow, kOverflow},
      {"the day before the calendar as text", Variant::FromString("0099-12-31"), kMismatch, T("0099-12-31"),
       T("0099-12-31")},
      {"the day after the calendar", Variant::FromDate(2958466), kOverflow, kOverflow, kOverflow},
      // The last day's instants are the calendar's whatever their fraction of a
      // second: a date column keeps them as they are, a text shows the last
      // second rather than a day past the calendar.
      {"the last day at 23:59:59.5", Variant::FromDate(kLastDay + 86399.5 / 86400), D(kLastDay + 86399.5 / 86400),
       T("9999-12-31 23:59:59"), T("9999-12-31 23:59:59")},
      {"the last day at 23:59:59.999", Variant::FromDate(kLastDay + 86399.999 / 86400),
       D(kLastDay + 86399.999 / 86400), T("9999-12-31 23:59:59"), T("9999-12-31 23:59:59")},
      {"a time rounding past the calendar", Variant::FromDate(2958465.999999999), D(2958465.999999999),
       T("9999-12-31 23:59:59"), T("9999-12-31 23:59:59")},
      {"the last date value below the day after the calendar", Variant::FromDate(std::nextafter(kLastDay + 1.0, 0.0)),
       D(std::nextafter(kLastDay + 1.0, 0.0)), T("9999-12-31 23:59:59"), T("9999-12-31 23:59:59")},
      {"the first day's last date value", Variant::FromDate(std::nextafter(kFirstDay - 1.0, 0.0)),
       D(std::nextafter(kFirstDay - 1.0, 0.0)), T("0100-01-02 00:00:00"), T("0100-01-02 00:00:00")},
      {"the first day at 23:59:59.4", Variant::FromDate(kFirstDay - 86399.4 / 86400),
       D(kFirstDay - 86399.4 / 86400), T("0100-01-01 23:59:59"), T("0100-01-01 23:59:59")},
      {"the last day at 12:00:00.4", Variant::FromDate(kLastDay + 43200.4 / 86400), D(kLastDay + 43200.4 / 86400),
       T("9999-12-31 12:00:00"), T("9999-12-31 12:00:00")},
      {"the day before the calendar at noon", Variant::FromDate(kFirstDay - 1.5), kOverflow, kOverflow, kOverflow},
      {"the day after the calendar as text", Variant::FromString("10000-01-01"), kMismatch, T("10000-01-01"),
       T("10000-01-01")},
      {"29 February of a common year", Variant::FromString("2023-02-29"), kMismatch, T("2023-02-29"), T("2023-02-29")},
      {"31 April", Variant::FromString("2023-04-31"), kMismatch, T("2023-04-31"), T("2023-04-31")},
      {"29 February of a leap year", Variant::FromString("2024/02/29"), D(45351), T("2024/02/29"), T("2024/02/29")},
      {"29 February 1900", Variant::FromString("1900-02-29"), kMismatch, T("1900-02-29"), T("1900-02-29")},
      {"an hour 24", Variant::FromString("2015-06-30 24:00"), kMismatch, T("2015-06-30 24:00"), T("2015-06-30 24:00")},
      {"trailing text", Variant::FromString("2015-06-30 12:00:00 x"), kMismatch, T("2015-06-30 12:00:00 x"),
       T("2015-06-30 12:00:00 x")},
      {"NaN", Variant::FromDate(kNaN), kOverflow, kOverflow, kOverflow},
      {"infinity", Variant::FromDate(kInf), kOverflow, kOverflow, kOverflow},
      {"minus infinity", Variant::FromDate(-kInf), kOverflow, kOverflow, kOverflow},
      {"1e300", Variant::FromDate(1e300), kOverflow, kOverflow, kOverflow},
      {"-1e300", Variant::FromDate(-1e300), kOverflow, kOverflow, kOverflow},
  };

  std::string path = ScratchDir("value_dates") + "/d.mdb";
  TemplateDesc desc;
  TableDesc table;
  table.name = "日期";
  table.columns = {MakeColumn("d", kTypeDate), MakeColumn("t", kTypeText, 40), MakeColumn("m", kTypeMemo)};
  desc.tables.push_back(table);
  BuildTemplate(path, desc);

  const char* const kColumns[] = {"d", "t", "m"};
  struct Stored {
    const Case* c;
    size_t column;
  };
  std::vector<Stored> stored;
  {
    AdoConnection conn;
    conn.SetConnectionString(JetConnectionString(path));
    conn.Open();
    AdoQuery q(conn);
    q.SetSQL("Select * From 日期 Where 1=0");
    q.Open();
    for (const Case& c : cases)
      for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(std::string(c.what) + " into " + kColumns[k]);
        const Outcome& want = k == 0 ? c.date : k == 1 ? c.text : c.memo;
        q.Append();
        q.FieldByName(kColumns[k]).SetValue(c.in);
        int code = 0;
        try {
          q.Post();
        } catch (const EOleException& e) {
          code = e.JetCode();
          q.Cancel();
        }
        if (std::holds_alternative<int>(want)) {
          EXPECT_EQ(code, std::get<int>(want));
        } else {
          EXPECT_EQ(code, 0);
          if (code == 0) stored.push_back({&c, k});
        }
      }
    q.Close();
  }
  Database db(path, false);
  auto rows = db.ReadRows("日期");
  ASSERT_EQ(rows.size(), stored.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const Stored& s = stored[r];
    SCOPED_TRACE(std::string(s.c->what) + " into " + kColumns[s.column]);
    const Outcome& want = s.column == 0 ? s.c->date : s.column == 1 ? s.c->text : s.c->memo;
    const Value& got = rows[r][s.column];
    EXPECT_EQ(got, std::get<Value>(want)) << "kind " << int(got.kind) << " d " << got.d << " s " << got.s;
  }
  // mdb-export prints what its calendar can (1899-12-30 to 4637); mdb-reader
  // reads every date (see SameExportValue for its reading before 1900).
  for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
}

// Instants over the whole calendar, its first and last day included, at the
// times of day where rounding to the second matters: every one is taken by a
// date column as it is and by a text column as a date of the calendar that
// reads back (through the text parser) within the rounding of the instant.
TEST(ValueBoundaries, EveryInstantOfTheCalendarIsTakenByDateAndText) {
  // The instant on one time line: before 1899-12-30 the fraction counts
  // forward from the day's start too.
  auto linear = [](double d) { return std::trunc(d) + std::fabs(d - std::trunc(d)); };
  std::vector<double> instants;
  std::vector<double> days;
  for (double day = kFirstDay; day < kLastDay; day += 3653) days.push_back(day);
  days.push_back(-1);
  days.push_back(0);
  days.push_back(kLastDay);
  for (double day : days) {
    const double sign = day < 0 ? -1 : 1;
    for (double second : {0.0, 0.4, 0.5, 43200.4, 86399.4, 86399.5, 86399.999})
      instants.push_back(day + sign * second / 86400);
    instants.push_back(std::nextafter(day + sign, 0.0));  // the day's last date value
  }

  std::string path = ScratchDir("value_every_instant") + "/d.mdb";
  TemplateDesc desc;
  TableDesc table;
  table.name = "时刻";
  table.columns = {MakeColumn("d", kTypeDate), MakeColumn("t", kTypeText, 40), MakeColumn("back", kTypeDate)};
  desc.tables.push_back(table);
  BuildTemplate(path, desc);
  AdoConnection conn;
  conn.SetConnectionString(JetConnectionString(path));
  conn.Open();
  {
    AdoQuery q(conn);
    q.SetSQL("Select * From 时刻 Where 1=0");
    q.Open();
    for (double d : instants) {
      SCOPED_TRACE(testing::Message() << std::setprecision(17) << d);
      q.Append();
      q.FieldByName("d").SetValue(Variant::FromDate(d));
      q.FieldByName("t").SetValue(Variant::FromDate(d));
      EXPECT_NO_THROW(q.Post());
    }
    q.Close();
  }
  // The texts once more, each into the date column beside it.
  std::vector<std::vector<Value>> rows = Database(path, false).ReadRows("时刻");
  ASSERT_EQ(rows.size(), instants.size());
  {
    AdoQuery q(conn);
    q.SetSQL("Delete From 时刻");
    q.ExecSQL();
    q.SetSQL("Select * From 时刻 Where 1=0");
    q.Open();
    for (const std::vector<Value>& row : rows) {
      SCOPED_TRACE(row[1].s);
      q.Append();
      q.FieldByName("d").SetValue(Variant::FromDate(row[0].d));
      q.FieldByName("t").SetAsString(row[1].s);
      q.FieldByName("back").SetAsString(row[1].s);
      EXPECT_NO_THROW(q.Post());
    }
    q.Close();
  }
  conn.Close();
  rows = Database(path, false).ReadRows("时刻");
  ASSERT_EQ(rows.size(), instants.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(testing::Message() << std::setprecision(17) << instants[i] << " shown as " << rows[i][1].s);
    EXPECT_EQ(rows[i][0], Value::Date(instants[i]));
    ASSERT_EQ(rows[i][2].kind, Value::kDate);
    // Rounded to the nearest second; the last day's last half second keeps
    // the calendar's last second.
    const double late = linear(instants[i]) - linear(rows[i][2].d);
    EXPECT_LE(std::fabs(late), (instants[i] >= kLastDay + 86399.0 / 86400 ? 1.0 : 0.5) / 86400 + 1e-9);
  }
}

// A composite key over four Text(255) columns can pass the 1,808 bytes an
// index entry may take: the row is refused at Post, the rows before it and
// after it reach the file, and the connection goes on working.
TEST(ValueBoundaries, IndexKeyTooLongIsRefusedAtPost) {
  std::string path = ScratchDir("value_long_key") + "/k.mdb";
  TemplateDesc desc;
  TableDesc table;
  table.name = "长键";
  table.columns = {MakeColumn("a", kTypeText, 255), MakeColumn("b", kTypeText, 255), MakeColumn("c", kTypeText, 255),
                   MakeColumn("d", kTypeText, 255), MakeColumn("n", kTypeLong)};
  table.indexes = {{"四列", {"a", "b", "c", "d"}, false, false, false}, {"n", {"n"}, false, true, false}};
  desc.tables.push_back(table);
  BuildTemplate(path, desc);

  auto post = [](AdoQuery& q, const std::string& text, int n) {
    q.Append();
    for (const char* f : {"a", "b", "c", "d"}) q.FieldByName(f).SetAsString(text);
    q.FieldByName("n").SetValue(Variant::FromInt(n));
    q.Post();
  };
  // A text whose key segment takes more than a quarter of the entry limit:
  // four of them make a key that cannot be stored.
  std::string long_text;
  for (const char* letter : {"\xC3\xA9", "\xE4\xB8\xAD", "\xC3\x85"}) {  // é, 中, Å
    std::string text;
    std::vector<uint16_t> units;
    const std::vector<uint8_t> unit = Utf8ToUcs2(letter);
    for (int i = 0; i < 255; ++i) {
      text += letter;
      units.push_back(uint16_t(unit[0] | unit[1] << 8));
    }
    std::vector<uint8_t> segment;
    AppendGeneralTextKey(units.data(), units.size(), true, segment);
    if (4 * segment.size() + 8 > 1808) {
      long_text = text;
      break;
    }
  }
  ASSERT_FALSE(long_text.empty()) << "no text keys long enough";
  AdoConnection conn;
  conn.SetConnectionString(JetConnectionString(path));
  conn.Open();
  {
    AdoQuery q(conn);
    q.SetSQL("Select * From 长键 Where 1=0");
    q.Open();
    post(q, "短", 1);
    post(q, std::string(200, 'y'), 2);  // a long key that still fits
    try {
      post(q, long_text, 3);
      ADD_FAILURE() << "a key past the entry limit was taken";
    } catch (const EOleException& e) {
      EXPECT_EQ(e.JetCode(), kErrUnsupported);
      EXPECT_NE(std::string(e.what()).find("Index key too long"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("四列"), std::string::npos) << e.what();
      q.Cancel();
    }
    post(q, "后", 6);
    EXPECT_NO_THROW(q.Close());
  }
  // The connection still writes.
  {
    AdoQuery q(conn);
    q.SetSQL("Select * From 长键 Where 1=0");
    q.Open();
    post(q, "再", 7);
    EXPECT_NO_THROW(q.Close());
  }
  EXPECT_NO_THROW(conn.Close());
  Database db(path, false);
  auto rows = db.ReadRows("长键");
  std::vector<int64_t> numbers;
  for (const auto& r : rows) numbers.push_back(r[4].i);
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2, 6, 7}));
  EXPECT_EQ(CheckDatabase(db), std::vector<std::string>{});
  for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace jet::test
