// The local statement driver: binding and running the statements of a text
// in order, row counts and times, UNION finishing, parameters by position.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "engine/sql/sql_engine_services.h"
#include "sql_test_support.h"

namespace korvax::sql::testing {
namespace {

// Records what the driver asks of binding and execution; a query's row count
// is the number at the end of its first table's name ("t3" gives 3).
class RecordingProcessor : public TQueryProcessor {
 public:
  std::vector<std::string> log;

  // Uses only the first source table, so a join logs its leftmost table, and statements without
  // tables, such as ROLLBACK, log their name alone.
  static std::string Name(const TDataQuery& q) {
    std::string s = GetStatementName(q.StatementKind);
    if (!q.SourceTables.empty()) s += " " + q.SourceTables.front()->TableName;
    return s;
  }
  void Prepare(TDataQuery& q) override { log.push_back("bind " + Name(q)); }
  void Execute(TDataQuery& q, TDataCursor*& result) override {
    log.push_back("run " + Name(q));
    // A quarter is exact in binary, so the sums the tests expect, such as 5 * 0.25 = 1.25, carry
    // no rounding error.
    q.ExecutionTime = 0.25;
    q.RowsAffected = 0;
    if (!q.SourceTables.empty()) {
      const std::string& t = q.SourceTables.front()->TableName;
      // Only the last character counts, so "t13" would give 3 rows, and a name that does not end
      // in a digit gives 0.
      q.RowsAffected = t.back() >= '0' && t.back() <= '9' ? t.back() - '0' : 0;
    }
    // The address of the query itself serves as its cursor. Tests may compare this pointer but
    // must not use it as a cursor.
    result = q.StatementKind == skSelect ? reinterpret_cast<TDataCursor*>(&q) : nullptr;
  }
  void FinishUnion(TDataQuery& q) override {
    log.push_back("union " + Name(q));
    // Adding 10 instead of assigning keeps the query's own rows visible, so a test can tell both
    // that the union was finished and on which query.
    q.RowsAffected += 10;
  }
  bool ResolveColumnToken(TDataQuery&, TExpToken&) override { return false; }
  void ApplySubQueryFilter(TDataQuery&, TExpToken&) override {}
  // Logs the pointer before clearing the caller's reference. A second free through another copy of
  // the pointer would still show up as a second entry.
  void FreeCursor(TDataCursor*& cursor) noexcept override {
    freed.push_back(cursor);
    cursor = nullptr;
  }
  void DropFilter(TDataCursor* cursor, void* filter) noexcept override {
    dropped.emplace_back(cursor, filter);
  }

  std::vector<TDataCursor*> freed;
  std::vector<std::pair<TDataCursor*, void*>> dropped;
};

class StatementDriverTest : public SqlTest {
 protected:
  StatementDriverTest() { SetQueryProcessor(&processor); }
  // Runs after the locals of the test body are gone, so their cursors are still freed through the
  // processor, and before the processor member is destroyed, so no pointer to it is left
  // installed.
  ~StatementDriverTest() override { SetQueryProcessor(nullptr); }

  // Runs without parameters. The result starts as a non-null pointer, so a statement without a
  // result set has to clear it for the null checks to pass.
  TDataCursor* Run(TQueryStatement& st) {
    TDataCursor* result = reinterpret_cast<TDataCursor*>(&st);  // must be overwritten
    st.Execute(result, 0, false, nullptr, 0, nullptr);
    return result;
  }

  RecordingProcessor processor;
};

TEST_F(StatementDriverTest, EveryStatementOfTheTextRunsInTurnWithTransactionRowCounts) {
  auto st = Prepared(
      "INSERT INTO t2 VALUES (1); START TRANSACTION; UPDATE t3 SET a = 1; ROLLBACK; "
      "DELETE FROM t1");
  // Preparing binds only the first statement. Each later one is bound during Execute, directly
  // before it runs, as the log below shows.
  EXPECT_EQ(processor.log, (std::vector<std::string>{"bind INSERT t2"}));
  EXPECT_EQ(Run(*st), nullptr);
  EXPECT_EQ(processor.log,
            (std::vector<std::string>{"bind INSERT t2", "run INSERT t2", "bind START TRANSACTION",
                                      "run START TRANSACTION", "bind UPDATE t3", "run UPDATE t3",
                                      "bind ROLLBACK", "run ROLLBACK", "bind DELETE t1",
                                      "run DELETE t1"}));
  // The inserted and the deleted rows; the rolled-back update does not count.
  EXPECT_EQ(st->RowsAffected, 3);
  // Time adds up over all five statements, including the rolled-back UPDATE and the transaction
  // statements: 5 * 0.25.
  EXPECT_DOUBLE_EQ(st->ExecutionTime, 1.25);
  EXPECT_EQ(st->StatementKind, skDelete);
  // A further execute runs the last statement again.
  processor.log.clear();
  Run(*st);
  EXPECT_EQ(processor.log, (std::vector<std::string>{"run DELETE t1"}));
  // The count starts afresh with each execute: 1 for the DELETE, not 3 + 1.
  EXPECT_EQ(st->RowsAffected, 1);
}

TEST_F(StatementDriverTest, SubSelectsAreBoundAndRunBeforeTheirQueryAndTheLastSelectGivesTheResult) {
  auto st = Prepared("SELECT a FROM s1 WHERE b IN (SELECT c FROM s2); SELECT d FROM s4");
  // The inner query is bound first, and the second SELECT is not bound at all until Execute
  // reaches it.
  EXPECT_EQ(processor.log, (std::vector<std::string>{"bind SELECT s2", "bind SELECT s1"}));
  TDataCursor* result = Run(*st);
  // After the run MasterQuery is the query of the last statement, so this comparison shows that
  // the result of the first SELECT was replaced.
  EXPECT_EQ(result, reinterpret_cast<TDataCursor*>(st->MasterQuery));
  EXPECT_EQ(st->MasterQuery->SourceTables.front()->TableName, "s4");
  EXPECT_EQ(processor.log,
            (std::vector<std::string>{"bind SELECT s2", "bind SELECT s1", "run SELECT s2",
                                      "run SELECT s1", "bind SELECT s4", "run SELECT s4"}));
  // s1 and s4 add their 1 and 4 rows; the 2 rows of the sub-select on s2 are not counted.
  EXPECT_EQ(st->RowsAffected, 1 + 4);
}

TEST_F(StatementDriverTest, UnionPartsRunLastFirstAndTheFirstQueryFinishesTheChain) {
  auto st = Prepared("SELECT a FROM u1 UNION SELECT b FROM u2 UNION ALL SELECT c FROM u3");
  // Drops the bind entries so that the comparison below sees only the order of the runs.
  processor.log.clear();
  Run(*st);
  EXPECT_EQ(processor.log, (std::vector<std::string>{"run SELECT u3", "run SELECT u2",
                                                     "run SELECT u1", "union SELECT u1"}));
  // Only the first query of the chain counts: 1 row from u1 plus the 10 that FinishUnion adds. The
  // 2 and 3 rows of the other parts are left out, while their times are included below (3 * 0.25).
  EXPECT_EQ(st->RowsAffected, 11);
  EXPECT_DOUBLE_EQ(st->ExecutionTime, 0.75);
}

TEST_F(StatementDriverTest, MasterQueryTakesLiveAndRowLimitOnlyForSelect) {
  TQueryStatement select(directory);
  select.RequestLive = false;
  select.SetMaxRowCount(25);
  // A master query exists before any text is prepared, and the limit reaches it at once. The check
  // after Prepare then shows that the limit survives parsing.
  EXPECT_EQ(select.MasterQuery->MaxRowCount, 25);
  select.Prepare("SELECT a FROM t");
  EXPECT_FALSE(select.MasterQuery->RequestLive());
  EXPECT_EQ(select.MasterQuery->MaxRowCount, 25);
  TQueryStatement update(directory);
  update.SetMaxRowCount(25);
  update.Prepare("UPDATE t SET a = 1");
  EXPECT_TRUE(update.MasterQuery->RequestLive());
  // The limit of 25 was set before Prepare but does not apply to the UPDATE, which ends up with
  // -1.
  EXPECT_EQ(update.MasterQuery->MaxRowCount, -1);
}

TEST_F(StatementDriverTest, ParameterInALaterStatementIsRefusedInsteadOfRunningWithoutAValue) {
  auto st = Prepared("SELECT a FROM t1 WHERE a = ?; DELETE FROM t1 WHERE b = ?");
  // One entry: a flag byte of 1 for "has a value", then the four bytes of the integer 7. The
  // descriptor's size of 4 plus the flag gives the 5 bytes passed as the buffer size.
  std::uint8_t values[5] = {1, 7, 0, 0, 0};
  TQueryParamDesc d = ZeroFieldDefinition();
  d.DataType = ftInteger;
  d.PhysicalSize = 4;
  TDataCursor* result = nullptr;
  const auto e = korvax::testing::CatchEngineError(
      [&] { st->Execute(result, 1, false, values, sizeof values, &d); });
  EXPECT_EQ(e.code, KORVAX_SQLPARSE);
  EXPECT_EQ(e.extra, "Parameters are not allowed after the first statement of an SQL text");
  // As the log ends with the run of the SELECT, the refusal comes before the DELETE is even bound.
  EXPECT_EQ(processor.log.back(), "run SELECT t1");  // the first one ran, the DELETE never did
}

TEST_F(StatementDriverTest, AStatementThatFailedToParseNeverRuns) {
  TQueryStatement first(directory);
  EXPECT_EQ(korvax::testing::CatchEngineError([&] { first.Prepare("SELECT a FROM"); }).code,
            KORVAX_SQLPARSE);
  // This preparation succeeds because the broken second statement is not parsed until Execute has
  // run the first.
  auto later = Prepared("DELETE FROM t1; DELETE FROM");
  TDataCursor* result = nullptr;
  EXPECT_EQ(korvax::testing::CatchEngineError(
                [&] { later->Execute(result, 0, false, nullptr, 0, nullptr); })
                .code,
            KORVAX_SQLPARSE);
  processor.log.clear();
  // Covers both ways to fail: a text whose first statement never parsed, and one that broke off
  // between two statements.
  for (TQueryStatement* st : {&first, later.get()}) {
    const auto e = korvax::testing::CatchEngineError(
        [&] { st->Execute(result, 0, false, nullptr, 0, nullptr); });
    EXPECT_EQ(e.extra, "SQL statement is not prepared");
  }
  // The empty log also shows that the valid first DELETE is not run a second time after the later
  // one failed.
  EXPECT_TRUE(processor.log.empty());
}

TEST_F(StatementDriverTest, WithoutAQueryProcessorStatementsParseButDoNotRun) {
  // Removes the processor that the fixture installed. Preparing must still succeed, and only
  // Execute raises the error.
  SetQueryProcessor(nullptr);
  auto st = Prepared("SELECT a FROM t");
  TDataCursor* result = nullptr;
  const auto e = korvax::testing::CatchEngineError(
      [&] { st->Execute(result, 0, false, nullptr, 0, nullptr); });
  EXPECT_EQ(e.code, KORVAX_NOTINITIALIZED);
}

// Makes a distinct pointer from a small number, for comparison only; nothing may dereference it.
TDataCursor* FakeCursor(int n) { return reinterpret_cast<TDataCursor*>(static_cast<std::uintptr_t>(n)); }

TEST_F(StatementDriverTest, QueriesFreeOwnedCursorsOnceAndDropJoinFilters) {
  int filter = 0;
  {
    // The statement lives in an inner block so that its destructor has released everything before
    // the checks that follow.
    auto st = Prepared("SELECT * FROM a JOIN b ON a.x = b.x");
    TDataQuery& q = *st->MasterQuery;
    TSourceTable& a = *q.SourceTables[0];
    TSourceTable& b = *q.SourceTables[1];
    a.CursorRef = FakeCursor(1);
    b.CursorRef = FakeCursor(2);
    a.Joins.push_back(std::make_unique<TTableJoin>(&a, &b, nullptr, jkInner));
    a.Joins.back()->Filter = &filter;
    // A live result is the first table's own cursor: it goes with the table.
    q.ResultCursorRef = a.CursorRef;
    // Marks the result as borrowed: cursor 1 is referenced by both the table and the result, yet
    // the check below expects it to be freed once.
    q.ResultIsSourceCursor = true;
    q.LiveResult = true;
  }
  EXPECT_EQ(processor.freed, (std::vector<TDataCursor*>{FakeCursor(1), FakeCursor(2)}));
  ASSERT_EQ(processor.dropped.size(), 1u);
  // The join is stored on table a, but its filter is dropped from cursor 2, the cursor of the
  // joined table b.
  EXPECT_EQ(processor.dropped[0], std::make_pair(FakeCursor(2), static_cast<void*>(&filter)));
  processor.freed.clear();
  {
    auto st = Prepared("SELECT a FROM t");
    st->MasterQuery->SourceTables[0]->CursorRef = FakeCursor(3);
    // ResultIsSourceCursor is not set here, so the query owns this cursor and frees it after the
    // one of its table.
    st->MasterQuery->ResultCursorRef = FakeCursor(4);  // a canned result of its own
    // Opening the same path again yields the same directory object with one more reference, which
    // raises the count from the fixture's 1 to 2.
    st->MasterQuery->SourceTables[0]->Directory = session.OpenDataDirectory("", "C:\\Data", false);
    EXPECT_EQ(directory->RefCount(), 2);
  }
  EXPECT_EQ(processor.freed, (std::vector<TDataCursor*>{FakeCursor(3), FakeCursor(4)}));
  // A source table releases its directory reference through the session.
  EXPECT_EQ(directory->RefCount(), 1);
}

// ---- Parameters --------------------------------------------------------------------------

// A value buffer and descriptors written the way the query component writes
// them: each entry a value flag and the value bytes.
struct ParamWriter {
  std::vector<std::uint8_t> buffer;
  std::vector<TQueryParamDesc> descriptors;

  void Add(std::uint8_t type, std::uint8_t subType, const void* value, std::uint8_t size,
           std::uint8_t scale = 0, bool isNull = false) {
    TQueryParamDesc d = ZeroFieldDefinition();
    d.FieldNo = static_cast<std::uint16_t>(descriptors.size() + 1);
    d.DataType = type;
    d.SubType = subType;
    d.PhysicalSize = size;
    d.PhysicalScale = scale;
    // Must be taken before the flag is appended: it points at the flag byte, and the value starts
    // one byte later. A 6-byte string followed by a 4-byte date gets offsets 0 and 7, and the next
    // entry starts at 12.
    d.Offset = static_cast<std::uint16_t>(buffer.size());
    buffer.push_back(isNull ? 0 : 1);
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    // The bytes are written for a null as well, so an entry always takes 1 + size bytes.
    buffer.insert(buffer.end(), bytes, bytes + size);
    descriptors.push_back(d);
  }
  void AddBlob(std::uint8_t subType, const std::string& data) {
    std::uint8_t area[kBlobParameterAreaSize];
    const auto length = static_cast<std::uint32_t>(data.size());
    const char* address = data.data();
    // The area holds a 4-byte length followed by the address of the data, not the data itself, so
    // the string must stay alive until SetParams has read it. memcpy avoids a misaligned pointer
    // store at offset 4.
    std::memcpy(area, &length, 4);
    std::memcpy(area + 4, &address, sizeof address);
    Add(ftBlob, subType, area, sizeof area);
  }
};

TEST_F(StatementDriverTest, PlaceholdersTakeEveryParameterTypeByPosition) {
  auto st = Prepared(
      "SELECT a FROM t WHERE a = ? AND b = ? AND c = ? AND d = ? AND e = ? AND f = ? AND g = ? "
      "AND h = ? AND i = ? AND j = ? AND k = ? AND l = ? AND m = ? AND n = ? AND o = ? AND p = ? "
      "AND q = ?");
  // An assertion, not an expectation, because the loop at the end indexes Params up to the 17th
  // entry.
  ASSERT_EQ(st->Params.size(), 17u);
  // The binary value starts with a zero byte and is built with an explicit length, so any code
  // that stopped at a zero would lose it.
  const std::string memo = "memo text", binary("\x00\x01\x02", 3);
  const char text[6] = "hello";
  const std::int32_t date = 737000, integer = -5, time = 3600000;
  const std::int16_t boolean = 1, small = -7;
  const std::uint16_t word = 65000;
  const double real = 2.5, stamp = 63e12;
  const std::int64_t large = 1LL << 40;
  std::uint8_t bcd[34] = {32, 4, 0x12, 0x34};
  const std::uint8_t bytes[3] = {9, 8, 7};
  ParamWriter w;
  w.Add(ftString, 0, text, 6);
  w.Add(ftDate, 0, &date, 4);
  w.AddBlob(fstMemo, memo);
  w.AddBlob(fstBinary, binary);
  w.Add(ftBoolean, 0, &boolean, 2);
  w.Add(ftSmallInt, 0, &small, 2);
  w.Add(ftInteger, 0, &integer, 4);
  w.Add(ftFloat, 0, &real, 8);
  w.Add(ftBCD, 0, bcd, 34, 4);
  w.Add(ftBytes, 0, bytes, 3);
  w.Add(ftTime, 0, &time, 4);
  w.Add(ftTimeStamp, 0, &stamp, 8);
  w.Add(ftWord, 0, &word, 2);
  w.Add(ftLargeInt, 0, &large, 8);
  w.Add(ftFloat, fstMoney, &real, 8);
  w.Add(ftInteger, 0, &integer, 4, 0, /*isNull=*/true);
  // The length bytes give a huge size and the address is null, so the blob must be recognised as
  // null by its flag before its area is used.
  std::uint8_t nullBlob[kBlobParameterAreaSize] = {0xFF, 0xFF, 0xFF, 0x7F};  // no address
  w.Add(ftBlob, fstMemo, nullBlob, sizeof nullBlob, 0, /*isNull=*/true);
  EXPECT_EQ(st->SetParams(17, w.descriptors.data(), w.buffer.data(), w.buffer.size()), 0);

  struct Expected {
    std::uint8_t type, subType;
    std::int32_t size;
    std::uint8_t scale;
    std::string value;
    bool isNull;
  };
  const auto raw = [](const void* p, std::size_t n) {
    return std::string(static_cast<const char*>(p), n);
  };
  // The rows follow the order of the Add calls above. Types are written as plain numbers, so a
  // changed constant would be noticed. The memo's 9 characters plus the terminating zero make the
  // size 10.
  const Expected expected[] = {
      {1, 0, 6, 0, raw(text, 6), false},
      {2, 0, 4, 0, raw(&date, 4), false},
      {3, 22, 10, 0, memo + std::string(1, '\0'), false},  // a memo keeps a terminating zero
      {3, 23, 3, 0, binary, false},                         // other blobs do not
      {4, 0, 2, 0, raw(&boolean, 2), false},
      {5, 0, 2, 0, raw(&small, 2), false},
      {6, 0, 4, 0, raw(&integer, 4), false},
      {7, 0, 8, 0, raw(&real, 8), false},
      {8, 0, 34, 4, raw(bcd, 34), false},
      {9, 0, 3, 0, raw(bytes, 3), false},
      {10, 0, 4, 0, raw(&time, 4), false},
      {11, 0, 8, 0, raw(&stamp, 8), false},
      {12, 0, 2, 0, raw(&word, 2), false},
      {18, 0, 8, 0, raw(&large, 8), false},
      {7, 21, 8, 0, raw(&real, 8), false},
      {6, 0, 4, 0, raw(&integer, 4), true},  // a null keeps its type and size
      {3, 22, 1, 0, std::string(1, '\0'), true},  // a null blob has no data to read
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    // Counts from 1, like the parameter numbers in the engine's messages.
    SCOPED_TRACE(i + 1);
    const TExpToken& t = *st->Params[i];
    EXPECT_EQ(t.DataType, expected[i].type);
    EXPECT_EQ(t.SubType, expected[i].subType);
    EXPECT_EQ(t.DataSize(), expected[i].size);
    EXPECT_EQ(t.Scale, expected[i].scale);
    EXPECT_EQ(t.IsNull != 0, expected[i].isNull);
    // Compares by length, so zero bytes inside a value count. In each row the expected string is
    // as long as the expected size.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.Value()), expected[i].value.size()),
              expected[i].value);
  }
}

TEST_F(StatementDriverTest, ParameterCountBoundsWhatIsTouched) {
  auto st = Prepared("SELECT a FROM t WHERE a = ? AND b = ?");
  const std::int32_t v = 42;
  ParamWriter w;
  w.Add(ftInteger, 0, &v, 4);
  w.Add(ftInteger, 0, &v, 4);
  // Count 0 touches nothing; count 1 only the first placeholder; a count
  // above the placeholders is cut to them.
  TDataCursor* result = nullptr;
  // Valid descriptors are passed along with count 0, so a type that stays 0 shows that the count
  // decides, not the presence of the data.
  st->Execute(result, 0, false, w.buffer.data(), w.buffer.size(), w.descriptors.data());
  EXPECT_EQ(st->Params[0]->DataType, 0);
  st->SetParams(1, w.descriptors.data(), w.buffer.data(), w.buffer.size());
  EXPECT_EQ(st->Params[0]->DataType, ftInteger);
  EXPECT_EQ(st->Params[1]->DataType, 0);
  w.Add(ftInteger, 0, &v, 4);
  // The third entry has no placeholder. The call must fill the second one and not write past the
  // end of Params.
  st->SetParams(3, w.descriptors.data(), w.buffer.data(), w.buffer.size());
  EXPECT_EQ(st->Params[1]->DataType, ftInteger);
}

TEST_F(StatementDriverTest, DescriptorsMustDescribeEntriesInsideTheValueBuffer) {
  auto st = Prepared("SELECT a FROM t WHERE a = ? AND b = ?");
  const std::int32_t v = 1;
  ParamWriter w;
  w.Add(ftInteger, 0, &v, 4);
  w.Add(ftInteger, 0, &v, 4);
  struct Case {
    std::function<void(ParamWriter&)> damage;
    std::size_t bufferSize;
    std::string message;
  };
  // Each intact entry takes 1 + 4 bytes, so two fill 10. Offset 6 would end at 6 + 5 = 11, size
  // 200 runs far past the end, and a buffer of 9 cuts the last byte of the second entry. The blob
  // case fits the buffer, but its area is only 4 bytes long.
  const Case cases[] = {
      {[](ParamWriter& x) { x.descriptors[1].Offset = 6; }, 10,
       "Parameter 2 lies outside the parameter value buffer"},
      {[](ParamWriter& x) { x.descriptors[0].PhysicalSize = 200; }, 10,
       "Parameter 1 lies outside the parameter value buffer"},
      {[](ParamWriter&) {}, 9, "Parameter 2 lies outside the parameter value buffer"},
      {[](ParamWriter& x) { x.descriptors[1].DataType = ftBlob; }, 10,
       "Parameter 2 has a blob value area of less than " + std::to_string(kBlobParameterAreaSize) +
           " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case damages its own copy, so the changes do not add up from one case to the next.
    ParamWriter damaged = w;
    c.damage(damaged);
    const auto e = korvax::testing::CatchEngineError([&] {
      // The size comes from the case and not from the vector, which lets a case claim a shorter
      // buffer without changing any bytes.
      st->SetParams(2, damaged.descriptors.data(), damaged.buffer.data(), c.bufferSize);
    });
    EXPECT_EQ(e.code, KORVAX_SQLPARSE);
    EXPECT_EQ(e.extra, c.message);
  }
  const auto missing = korvax::testing::CatchEngineError(
      [&] { st->SetParams(1, nullptr, w.buffer.data(), w.buffer.size()); });
  EXPECT_EQ(missing.extra, "Parameter descriptors are missing");
  // A blob entry without data but with a length is refused, not read.
  ParamWriter blob;
  // A length of 5 with a null address. Unlike the null blob of the earlier test, Add writes flag 1
  // here, so the entry claims to have a value.
  std::uint8_t area[kBlobParameterAreaSize] = {5, 0, 0, 0};
  blob.Add(ftBlob, fstMemo, area, sizeof area);
  const auto noData = korvax::testing::CatchEngineError([&] {
    st->SetParams(1, blob.descriptors.data(), blob.buffer.data(), blob.buffer.size());
  });
  EXPECT_EQ(noData.extra, "Parameter 1 has no blob data");
}

}  // namespace
}  // namespace korvax::sql::testing
