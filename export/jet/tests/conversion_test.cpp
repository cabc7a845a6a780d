// Every variant kind the export hands over, posted into every column type
// this layer writes: the value stored, or the error Jet gives.
#include <gtest/gtest.h>

#include <random>
#include <variant>

#include "classlib/variant.h"
#include "jet/ado_connection.h"
#include "jet/ado_query.h"
#include "jet/bytes.h"
#include "jet/database.h"
#include "jet/jet_error.h"
#include "jet/text.h"
#include "template_builder.h"
#include "test_util.h"

namespace jet::test {
namespace {

using classlib::Variant;

// The number expected when a value lies outside the range of its column. The posting tests find it
// in EOleException::JetCode, the cell-level ones in Error::Code.
constexpr int kOverflow = 3349;
constexpr int kMismatch = kErrTypeMismatch;

// What a post gives: the value read back, or a Jet error number.
using Outcome = std::variant<Value, int>;

// The order is shared: position k is the type of column "c" + k and of entry k in each case's
// outcomes, so a type added here needs an entry at the same place in each case.
const uint8_t kTypes[] = {kTypeBoolean, kTypeByte, kTypeInteger, kTypeLong,   kTypeCurrency, kTypeSingle,
                          kTypeDouble,  kTypeDate, kTypeText,    kTypeMemo,   kTypeBinary,   kTypeOle};
constexpr size_t kTypeCount = sizeof kTypes;

std::string ColumnName(size_t k) { return "c" + std::to_string(k); }

// Each pair of case and column is posted as a row of its own with one field set, so a refusal in
// one column says nothing about the others. Halves go to the even whole number: 2.5 is stored as
// 2, 1.5 as 2 and 0.5 as 0. True counts as -1, which a Byte cannot hold and an Integer can; the
// date 36526.25 is too big for an Integer and becomes 36526 in a Long.
TEST(Conversion, EveryVariantKindIntoEveryColumnType) {
  // A Boolean column holds no null: an empty or null variant is expected back as false there and
  // as null in the other types.
  const Value null = Value::Null(), f = Value::Bool(false), t = Value::Bool(true);
  auto I = [](int64_t i) { return Value::Int(i); };
  // Takes ten-thousandths, the unit Currency is stored in: C(25000) is 2.5.
  auto C = [](int64_t scaled) { return Value::Currency(scaled); };
  auto D = [](double d) { return Value::Double(d); };
  auto T = [](const char* s) { return Value::Text(s); };
  auto B = [](const char* s) { return Value::Binary(s); };
  struct Case {
    const char* what;
    Variant in;
    // A Value means the post succeeds and reads back as this; an int means the post fails with
    // this code.
    Outcome out[kTypeCount];  // in the order of kTypes
  } cases[] = {
      // Boolean Byte Integer Long Currency Single Double Date Text Memo Binary OLE
      {"empty", Variant(), {f, null, null, null, null, null, null, null, null, null, null, null}},
      {"null", Variant::Null(), {f, null, null, null, null, null, null, null, null, null, null, null}},
      {"true", Variant::FromBool(true),
       {t, kOverflow, I(-1), I(-1), C(-10000), D(-1), D(-1), Value::Date(-1), T("True"), T("True"), kMismatch,
        kMismatch}},
      {"false", Variant::FromBool(false),
       {f, I(0), I(0), I(0), C(0), D(0), D(0), Value::Date(0), T("False"), T("False"), kMismatch, kMismatch}},
      {"integer", Variant::FromInt(42),
       {t, I(42), I(42), I(42), C(420000), D(42), D(42), Value::Date(42), T("42"), T("42"), kMismatch, kMismatch}},
      {"integer too big for a Long", Variant::FromInt(int64_t(1) << 40),
       {t, kOverflow, kOverflow, kOverflow, C((int64_t(1) << 40) * 10000), D(double(int64_t(1) << 40)),
        D(double(int64_t(1) << 40)), kOverflow, T("1099511627776"),
        T("1099511627776"), kMismatch, kMismatch}},
      {"double", Variant::FromDouble(2.5),
       {t, I(2), I(2), I(2), C(25000), D(2.5), D(2.5), Value::Date(2.5), T("2.5"), T("2.5"), kMismatch, kMismatch}},
      {"currency", Variant::FromCurrency(5000),
       {t, I(0), I(0), I(0), C(5000), D(0.5), D(0.5), Value::Date(0.5), T("0.5"), T("0.5"), kMismatch, kMismatch}},
      {"currency 1.5", Variant::FromCurrency(15000),
       {t, I(2), I(2), I(2), C(15000), D(1.5), D(1.5), Value::Date(1.5), T("1.5"), T("1.5"), kMismatch, kMismatch}},
      {"currency zero", Variant::FromCurrency(0),
       {f, I(0), I(0), I(0), C(0), D(0), D(0), Value::Date(0), T("0"), T("0"), kMismatch, kMismatch}},
      {"currency, the largest", Variant::FromCurrency(INT64_MAX),
       {t, kOverflow, kOverflow, kOverflow, C(INT64_MAX), D(922337203685477.5807), D(922337203685477.5807),
        kOverflow, T("922337203685477.5807"), T("922337203685477.5807"), kMismatch,
        kMismatch}},
      {"date", Variant::FromDate(36526.25),
       {t, kOverflow, kOverflow, I(36526), C(365262500), D(36526.25), D(36526.25), Value::Date(36526.25),
        T("2000-01-01 06:00:00"), T("2000-01-01 06:00:00"), kMismatch, kMismatch}},
      {"numeric text", Variant::FromString(" 12.5 "),
       {t, I(12), I(12), I(12), C(125000), D(12.5), D(12.5), kMismatch, T(" 12.5 "), T(" 12.5 "), B(" 12.5 "),
        B(" 12.5 ")}},
      {"yes/no text", Variant::FromString("No"),
       {f, kMismatch, kMismatch, kMismatch, kMismatch, kMismatch, kMismatch, kMismatch, T("No"), T("No"), B("No"),
        B("No")}},
      {"date text", Variant::FromString("2015-06-30 12:00:00"),
       {kMismatch, kMismatch, kMismatch, kMismatch, kMismatch, kMismatch, kMismatch, Value::Date(42185.5),
        T("2015-06-30 12:00:00"), T("2015-06-30 12:00:00"), B("2015-06-30 12:00:00"), B("2015-06-30 12:00:00")}},
      {"other text", Variant::FromString("abc"),
       {kMismatch, kMismatch, kMismatch, kMismatch, kMismatch, kMismatch, kMismatch, kMismatch, T("abc"), T("abc"),
        B("abc"), B("abc")}},
  };

  std::string path = ScratchDir("conversion") + "/c.mdb";
  TemplateDesc desc;
  TableDesc table;
  table.name = "类型";
  for (size_t k = 0; k < kTypeCount; ++k) table.columns.push_back(MakeColumn(ColumnName(k), kTypes[k]));
  desc.tables.push_back(table);
  BuildTemplate(path, desc);

  // Points into `cases`, which outlives the list.
  struct Stored {
    const Case* c;
    size_t column;
  };
  // Accepted posts in the order they were made. Row r of the table must belong to stored[r], so a
  // post is noted here only when it went through.
  std::vector<Stored> stored;
  {
    // The scope ends the query and then the connection before the file is opened again for
    // reading.
    AdoConnection conn;
    conn.SetConnectionString(JetConnectionString(path));
    conn.Open();
    AdoQuery q(conn);
    // The condition selects no rows: the query serves only to append.
    q.SetSQL("Select * From 类型 Where 1=0");
    q.Open();
    for (const Case& c : cases)
      for (size_t k = 0; k < kTypeCount; ++k) {
        SCOPED_TRACE(std::string(c.what) + " into column type " + std::to_string(kTypes[k]));
        q.Append();
        // Set outside the try block: a refusal is expected from Post, and an exception thrown here
        // would fail the test.
        q.FieldByName(ColumnName(k)).SetValue(c.in);
        int code = 0;
        try {
          q.Post();
        } catch (const EOleException& e) {
          code = e.JetCode();
          // Drops the refused row, so that the next Append starts a new one.
          q.Cancel();
        }
        if (std::holds_alternative<int>(c.out[k])) {
          EXPECT_EQ(code, std::get<int>(c.out[k]));
        } else {
          EXPECT_EQ(code, 0);
          // A post that succeeds where an error was expected is not noted, so besides the failure
          // above it also upsets the row count checked below.
          if (code == 0) stored.push_back({&c, k});
        }
      }
    q.Close();
  }
  Database db(path, false);
  auto rows = db.ReadRows("类型");
  // Must hold before the loop, which indexes `stored` by row number. It also catches a refused
  // post that left a row behind.
  ASSERT_EQ(rows.size(), stored.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const Stored& s = stored[r];
    SCOPED_TRACE(std::string(s.c->what) + " into column type " + std::to_string(kTypes[s.column]));
    // Cannot throw: only cases whose outcome is a Value were noted.
    const Value& want = std::get<Value>(s.c->out[s.column]);
    const Value& got = rows[r][s.column];
    // A Single keeps fewer digits than the expected double: 922337203685477.5807 has no exact
    // float, so both sides are compared as floats. Nulls fail the kind test and take the exact
    // comparison.
    if (kTypes[s.column] == kTypeSingle && want.kind == Value::kDouble && got.kind == Value::kDouble)
      EXPECT_FLOAT_EQ(float(got.d), float(want.d));
    else
      EXPECT_EQ(got, want) << "kind " << int(got.kind) << " i " << got.i << " d " << got.d << " s " << got.s;
  }
  for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;
}

// Currency from doubles and texts over the whole range, exact to the last
// of its four decimals, rounding half to even.
TEST(Conversion, CurrencyOverItsWholeRange) {
  // Built by hand, since EncodeCell needs only the column's description and no database.
  Column cur;
  cur.type = kTypeCurrency;
  cur.flags = kColFixed;
  // Encodes one cell and reads its eight bytes back as a signed count of ten-thousandths, or gives
  // the error code, so that values and refusals can be listed in one table.
  auto scaled = [&](const Value& v) -> Outcome {
    try {
      std::vector<uint8_t> b = EncodeCell(cur, v);
      return Value::Currency(int64_t(Get64(b.data())));
    } catch (const Error& e) {
      return e.Code();
    }
  };
  // For a text the decimal digits decide, for a Double its exact binary value: 0.00015 is 1.5
  // units and gives 2 as a text, but 1 as a Double. At the upper end "922337203685477.58075" lies
  // halfway between ...5807 and ...5808; the even one is ...5808, one unit past INT64_MAX, hence
  // the overflow.
  struct Case {
    Value in;
    Outcome out;
  } cases[] = {
      {Value::Text("922337203685477.5807"), Value::Currency(INT64_MAX)},
      {Value::Text("-922337203685477.5808"), Value::Currency(INT64_MIN)},
      {Value::Text("922337203685477.5808"), kOverflow},
      {Value::Text("-922337203685477.5809"), kOverflow},
      {Value::Text("922337203685477.58074999"), Value::Currency(INT64_MAX)},
      {Value::Text("922337203685477.58075"), kOverflow},
      {Value::Text("123456789012345.6789"), Value::Currency(1234567890123456789)},
      {Value::Text("+0.00005"), Value::Currency(0)},   // half to even
      {Value::Text("0.00015"), Value::Currency(2)},
      {Value::Text("0.000050001"), Value::Currency(1)},
      {Value::Text("-0.00025"), Value::Currency(-2)},
      {Value::Text("1.5e3"), Value::Currency(15000000)},
      {Value::Text("9.22337203685477E14"), Value::Currency(9223372036854770000)},
      {Value::Text("12345e-8"), Value::Currency(1)},
      {Value::Text("1e400"), kOverflow},
      {Value::Text("1e-400"), Value::Currency(0)},
      {Value::Text("0000000000000000000000000001.25"), Value::Currency(12500)},
      {Value::Text("."), kMismatch},
      {Value::Text("1e"), kMismatch},
      {Value::Text("1,5"), kMismatch},
      {Value::Double(922337203685477.5), Value::Currency(9223372036854775000)},
      {Value::Double(-922337203685477.5), Value::Currency(-9223372036854775000)},
      {Value::Double(922337203685477.625), kOverflow},  // the next double up
      {Value::Double(123456789012.3456), Value::Currency(1234567890123456)},
      {Value::Double(0.1), Value::Currency(1000)},
      {Value::Double(0.00005), Value::Currency(1)},  // the double lies just above the half
      {Value::Double(0.00015), Value::Currency(1)},  // ... and this one just below
      {Value::Double(-2.00025), Value::Currency(-20002)},
      {Value::Double(1e300), kOverflow},
      {Value::Int(922337203685477), Value::Currency(9223372036854770000)},
      {Value::Int(922337203685478), kOverflow},
  };
  for (const Case& c : cases) {
    Outcome got = scaled(c.in);
    if (std::holds_alternative<int>(c.out)) {
      // Checked with ASSERT first, because std::get on the alternative not held would throw.
      ASSERT_TRUE(std::holds_alternative<int>(got)) << c.in.s << c.in.d << " gave " << std::get<Value>(got).i;
      EXPECT_EQ(std::get<int>(got), std::get<int>(c.out)) << c.in.s << c.in.d;
    } else {
      ASSERT_TRUE(std::holds_alternative<Value>(got)) << c.in.s << " " << c.in.d << " gave error " << std::get<int>(got);
      // Compares the scaled integers, so a result one ten-thousandth off fails.
      EXPECT_EQ(std::get<Value>(got).i, std::get<Value>(c.out).i) << c.in.s << " " << c.in.d;
    }
  }
}

// Texts made of runs of ASCII, two-, three- and four-byte characters in
// every order come out as their UTF-16 units; a malformed sequence anywhere
// in such a text (cut short, overlong, an encoded surrogate, a bad
// continuation byte, a stray byte) is refused, with what `out` held before.
TEST(Conversion, Utf8ToUcs2OverMixedRunsAndMalformedSequences) {
  // The same characters in both forms; `units` holds two entries for a character beyond U+FFFF.
  struct Piece {
    std::string utf8;
    std::vector<uint16_t> units;
  };
  const std::vector<Piece> pieces = {
      {"a", {0x61}},
      {"0123456789abcdef!", {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x61, 0x62, 0x63, 0x64,
                             0x65, 0x66, 0x21}},
      {"\xE4\xB8\xAD", {0x4E2D}},            // 中
      {"\xE4\xB8\xAD\xE6\x96\x87", {0x4E2D, 0x6587}},  // 中文
      {"\xEF\xBF\xBD", {0xFFFD}},
      {"\xE0\xA0\x80", {0x0800}},            // the smallest three-byte character
      {"\xC3\xA9", {0xE9}},                   // é
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},  // a pair
      {"\r\n", {0x0D, 0x0A}},
  };
  // Decoded without checks, C0 AF would be "/" in two bytes, ED A0 80 the surrogate U+D800, and F4
  // 90 80 80 would be U+110000, one past the last code point.
  const std::vector<std::string> bad = {"\xE4\xB8",     "\xE4",         "\xE0\x80\x80", "\xED\xA0\x80",
                                        "\xE4\x41\x42", "\xE4\xB8\x41", "\x80",         "\xFF",
                                        "\xC0\xAF",     "\xF4\x90\x80\x80"};
  // A fixed seed: mt19937 gives the same sequence on each run, so a failing round number can be
  // reproduced.
  std::mt19937 random(48);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    std::vector<uint16_t> units;
    // Offsets between pieces, with 0 and the end of the text among them, so the malformed sequence
    // can also come first or last.
    std::vector<size_t> bounds{0};
    const int count = 1 + int(random() % 24);
    for (int k = 0; k < count; ++k) {
      const Piece& p = pieces[random() % pieces.size()];
      text += p.utf8;
      units.insert(units.end(), p.units.begin(), p.units.end());
      bounds.push_back(text.size());
    }
    // The byte already there shows that the conversion appends: the units start at offset 1.
    std::vector<uint8_t> out{0xAB};
    Utf8ToUcs2Into(text, out);
    ASSERT_EQ(out.size(), 1 + 2 * units.size()) << round;
    EXPECT_EQ(out[0], 0xAB);
    // Units are stored low byte first: 0x4E2D comes out as 2D 4E.
    for (size_t u = 0; u < units.size(); ++u)
      ASSERT_EQ(uint16_t(out[1 + 2 * u] | out[2 + 2 * u] << 8), units[u]) << round << " unit " << u;

    // The same text with a malformed sequence at a character boundary.
    const size_t at = bounds[random() % bounds.size()];
    // Inserted between whole characters, so a sequence cut short is followed by the start of a
    // character or the end of the text, never by a continuation byte that would complete it.
    const std::string broken = text.substr(0, at) + bad[random() % bad.size()] + text.substr(at);
    // Units converted before the malformed sequence is reached must not remain, so these three
    // bytes have to be all that is left.
    std::vector<uint8_t> kept{1, 2, 3};
    try {
      Utf8ToUcs2Into(broken, kept);
      ADD_FAILURE() << "taken: round " << round << " at " << at;
    } catch (const Error& e) {
      EXPECT_EQ(e.Code(), kErrTypeMismatch);
    }
    EXPECT_EQ(kept, (std::vector<uint8_t>{1, 2, 3}));
    // The EXPECT checks do not stop the test; this ends it after the first failing round instead
    // of repeating the failure up to 2000 times.
    if (HasFailure()) return;
  }
}


// A text handed over as the UCS-2 it is stored in is stored, refused and read
// back as the same text handed over as UTF-8: in Text and Memo columns (too
// long, starting with U+FEFF, with or without the compressed form allowed),
// and at the cell level in every other column type, which read it as text.
TEST(Conversion, TextGivenAsUcs2IsTheSameTextGivenAsUtf8) {
  // Packs the UCS-2 bytes into a std::string, two per unit: "abc" becomes six bytes.
  auto ucs2Of = [](const std::string& utf8) {
    const std::vector<uint8_t> units = Utf8ToUcs2(utf8);
    return std::string(units.begin(), units.end());
  };
  // The eleven x, the text after the mark (16 characters) and the date (19) exceed the ten
  // characters of the Text columns but fit the memo. The number, "yes" and the date matter for the
  // other column types at the end.
  const std::vector<std::string> texts = {"",
                                          "abc",
                                          "中文 and 表",
                                          "\xEF\xBB\xBF after the mark",
                                          std::string(11, 'x'),
                                          " 12.5 ",
                                          "yes",
                                          "2015-06-30 12:00:00"};
  std::string path = ScratchDir("conversion_ucs2") + "/u.mdb";
  TemplateDesc desc;
  TableDesc table;
  table.name = "文本";
  table.columns = {MakeColumn("short", kTypeText, 10), MakeColumn("memo", kTypeMemo),
                   MakeColumn("plain", kTypeText, 10)};
  // The one column that may not use the compressed form.
  table.columns[2].compressible = false;
  desc.tables.push_back(table);
  BuildTemplate(path, desc);
  // An accepted text is noted once for each form it was posted in, so its two rows follow each
  // other.
  std::vector<std::pair<std::string, size_t>> stored;  // text, column
  {
    AdoConnection conn;
    conn.SetConnectionString(JetConnectionString(path));
    conn.Open();
    AdoQuery q(conn);
    q.SetSQL("Select * From 文本 Where 1=0");
    q.Open();
    // Gives 0 for an accepted row, or the Jet code after cancelling the refused one, so the next
    // Append can follow either way.
    auto post = [&] {
      try {
        q.Post();
        return 0;
      } catch (const EOleException& e) {
        q.Cancel();
        return e.JetCode();
      }
    };
    for (const std::string& text : texts)
      for (size_t k = 0; k < q.FieldCount(); ++k) {
        SCOPED_TRACE(text + " into " + q.Field(k).FieldName());
        q.Append();
        q.Field(k).SetAsString(text);
        const int asUtf8 = post();
        if (asUtf8 == 0) stored.push_back({text, k});
        q.Append();
        // The field hands out its own string to be filled with UCS-2 bytes; null would mean the
        // column takes none.
        std::string* slot = q.Field(k).Ucs2TextToFill();
        ASSERT_NE(slot, nullptr);
        *slot = ucs2Of(text);
        // Read before the post, the field already gives the text as UTF-8.
        EXPECT_EQ(q.Field(k).Value(), Variant::FromString(text));
        const int asUcs2 = post();
        // The UTF-8 post sets the expected result, be it success or an error code.
        EXPECT_EQ(asUcs2, asUtf8);
        if (asUcs2 == 0) stored.push_back({text, k});
        // A value set afterwards is UTF-8 again.
        q.Append();
        *q.Field(k).Ucs2TextToFill() = ucs2Of("x");
        // Must also end the UCS-2 reading of the field: the single byte of "y" is not even one
        // whole unit.
        q.Field(k).SetAsString("y");
        EXPECT_EQ(q.Field(k).Value(), Variant::FromString("y"));
        // This row tests only the field and is not noted in `stored`, so it must not reach the
        // table.
        q.Cancel();
      }
    q.Close();
  }
  Database db(path, false);
  auto rows = db.ReadRows("文本");
  ASSERT_EQ(rows.size(), stored.size());
  for (size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(rows[r][stored[r].second], Value::Text(stored[r].first)) << r;
  for (const auto& p : VerifyEverywhere(path)) ADD_FAILURE() << p;

  // The other column types take no UCS-2 slot from the query, and read a
  // UCS-2 value given to them directly as the text it is.
  for (uint8_t type : kTypes) {
    if (type == kTypeText || type == kTypeMemo) continue;
    Column c;
    c.name = "c";
    c.type = type;
    // Room for the longest of the texts as bytes: 19 as UTF-8, 38 as UCS-2.
    c.length = type == kTypeBinary ? 255 : 0;
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::to_string(type) + ": " + text);
      Value ucs2 = Value::Text(ucs2Of(text));
      // Tells that `s` holds UCS-2 bytes; without it they would be taken as UTF-8.
      ucs2.ucs2 = true;
      // Equal to the same text as UTF-8, either way round, and to no other.
      EXPECT_EQ(ucs2, Value::Text(text));
      EXPECT_EQ(Value::Text(text), ucs2);
      EXPECT_FALSE(ucs2 == Value::Text(text + "x"));
      // The same characters are not enough: the kind has to match too.
      EXPECT_FALSE(ucs2 == Value::Binary(text));
      // Gives the encoded bytes or the error code, so one comparison covers both the stored form
      // and the refusal.
      auto outcome = [&](const Value& v) -> std::variant<std::vector<uint8_t>, int> {
        try {
          // A Boolean is read through BooleanOf rather than encoded as a cell; the one byte made
          // here only lets it be compared like the rest.
          if (type == kTypeBoolean) return std::vector<uint8_t>{uint8_t(BooleanOf(v))};
          return EncodeCell(c, v);
        } catch (const Error& e) {
          return e.Code();
        }
      };
      EXPECT_EQ(outcome(ucs2), outcome(Value::Text(text)));
    }
  }
}

}  // namespace
}  // namespace jet::test
