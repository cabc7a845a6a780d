// Execution of statements over tables made by the engine's own SQL:
// canned SELECT results with grouping, aggregates, DISTINCT, ORDER BY, TOP
// and UNION; live results; INSERT, UPDATE and DELETE with their counts,
// transactions and progress; the definition statements and their errors.
#include "execution_support.h"

namespace korvax::sql::testing {
namespace {

class SelectExecutionTest : public ExecutionTest {
 protected:
  void SetUp() override {
    ExecutionTest::SetUp();
    Run("CREATE TABLE T (Id INT, G CHAR(8), V INT, S SMALLINT)");
    const char* rows[] = {
        "(1, 'b', 10, 1)", "(2, 'a', -5, 2)", "(3, 'b', NULL, 3)", "(4, NULL, 7, 1)",
        "(5, 'a', 3, NULL)", "(6, 'c', -2, 2)", "(7, 'b', 10, 1)",
    };
    for (const char* r : rows) Run(std::string("INSERT INTO T VALUES ") + r);
  }
};

TEST_F(SelectExecutionTest, CannedResultsOfEveryShape) {
  struct Case {
    const char* sql;
    const char* rows;
  };
  const Case cases[] = {
      {"SELECT Id, V FROM T WHERE V > 5", "1,10 | 4,7 | 7,10"},
      {"SELECT Id FROM T WHERE G = 'b' AND NOT V = 10", "3"},
      {"SELECT Id FROM T WHERE G IN ('a', 'c') OR V IS NULL", "2 | 3 | 5 | 6"},
      {"SELECT Id FROM T WHERE V BETWEEN -2 AND 7", "4 | 5 | 6"},
      {"SELECT Id, V * 2 + 1 FROM T WHERE Id < 3", "1,21 | 2,-9"},
      {"SELECT G, COUNT(*), COUNT(V), SUM(V), MIN(V), MAX(V) FROM T GROUP BY G",
       "NULL,1,1,7,7,7 | a,2,2,-2,-5,3 | b,3,2,20,10,10 | c,1,1,-2,-2,-2"},
      {"SELECT G, AVG(V) FROM T GROUP BY G", "NULL,7.000000 | a,-1.000000 | b,10.000000 | c,-2.000000"},
      {"SELECT G, SUM(S) FROM T GROUP BY G", "NULL,1 | a,2 | b,5 | c,2"},
      {"SELECT G, COUNT(Id) FROM T GROUP BY G HAVING COUNT(Id) > 1", "a,2 | b,3"},
      {"SELECT G, SUM(V) FROM T GROUP BY G HAVING SUM(V) < 0 OR G = 'b'", "a,-2 | b,20 | c,-2"},
      {"SELECT G, RUNSUM(V) FROM T GROUP BY G", "NULL,7 | a,5 | b,25 | c,23"},
      {"SELECT G, COUNT(*) FROM T GROUP BY G TOP 2", "NULL,1 | a,2"},
      {"SELECT COUNT(*) FROM T", "7"},
      {"SELECT COUNT(V), SUM(V), MAX(V), AVG(V) FROM T WHERE V > 100", "NULL,NULL,NULL,0.000000"},
      {"SELECT COUNT(V), SUM(V), MIN(V), AVG(V) FROM T", "6,23,-5,3.833333"},
      {"SELECT DISTINCT G FROM T", "NULL | a | b | c"},
      {"SELECT DISTINCT G, V FROM T WHERE G = 'b'", "b,NULL | b,10"},
      {"SELECT Id, G FROM T ORDER BY G DESC, Id", "6,c | 1,b | 3,b | 7,b | 2,a | 5,a | 4,NULL"},
      {"SELECT Id, V FROM T ORDER BY V, Id DESC", "3,NULL | 2,-5 | 6,-2 | 5,3 | 4,7 | 7,10 | 1,10"},
      {"SELECT Id FROM T TOP 3", "1 | 2 | 3"},
      {"SELECT Id FROM T ORDER BY Id DESC TOP 2", "7 | 6"},
      {"SELECT DISTINCT V FROM T ORDER BY V DESC TOP 3", "10 | 7 | 3"},
      // The last part of a chain is canned here (DISTINCT): a live part needs
      // the cursor's own filters and field lists.
      {"SELECT G FROM T WHERE Id < 3 UNION SELECT DISTINCT G FROM T WHERE Id > 5", "a | b | c"},
      {"SELECT G FROM T WHERE Id < 3 UNION ALL SELECT DISTINCT G FROM T WHERE Id > 5", "b | a | b | c"},
      {"SELECT Id FROM T WHERE Id < 3 UNION ALL SELECT Id FROM T WHERE Id = 2 UNION SELECT DISTINCT Id FROM T "
       "WHERE Id = 1",
       "1 | 2 | 1 | 2"},
      {"SELECT G, V FROM T WHERE Id < 3 UNION SELECT DISTINCT G, V FROM T WHERE Id > 5 ORDER BY 2 DESC",
       "b,10 | c,-2 | a,-5"},
      {"SELECT Id FROM T WHERE 1 = 0", ""},
      {"SELECT Id FROM T WHERE G LIKE 'b%' AND V <> 10", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      EXPECT_EQ(Show(Query(c.sql)), c.rows);
    } catch (const EKORVAXEngineError& e) {
      ADD_FAILURE() << e.ErrorCode() << " " << e.what();
    }
  }
}

}  // namespace
}  // namespace korvax::sql::testing

namespace korvax::sql::testing {
namespace {

class ChangeExecutionTest : public SelectExecutionTest {
 protected:
  std::int32_t Changed() const { return statement->RowsAffected; }
};

TEST_F(ChangeExecutionTest, InsertUpdateDeleteChangeRowsAndCountThem) {
  struct Step {
    const char* sql;
    std::int32_t rows;
    const char* after;  // SELECT Id, G, V FROM T ORDER BY 1
  };
  const Step steps[] = {
      {"INSERT INTO T VALUES (8, 'd', 1, 0)", 1,
       "1,b,10 | 2,a,-5 | 3,b,NULL | 4,NULL,7 | 5,a,3 | 6,c,-2 | 7,b,10 | 8,d,1"},
      {"INSERT INTO T (Id, V) VALUES (9, 2 * 3)", 1,
       "1,b,10 | 2,a,-5 | 3,b,NULL | 4,NULL,7 | 5,a,3 | 6,c,-2 | 7,b,10 | 8,d,1 | 9,NULL,6"},
      {"UPDATE T SET V = V + 1 WHERE G = 'b'", 3,
       "1,b,11 | 2,a,-5 | 3,b,NULL | 4,NULL,7 | 5,a,3 | 6,c,-2 | 7,b,11 | 8,d,1 | 9,NULL,6"},
      // Every SET value is computed from the row as read: the two swap.
      {"UPDATE T SET Id = V, V = Id WHERE Id = 2", 1,
       "-5,a,2 | 1,b,11 | 3,b,NULL | 4,NULL,7 | 5,a,3 | 6,c,-2 | 7,b,11 | 8,d,1 | 9,NULL,6"},
      {"DELETE FROM T WHERE V > 6 OR G IS NULL", 4, "-5,a,2 | 3,b,NULL | 5,a,3 | 6,c,-2 | 8,d,1"},
      {"UPDATE T SET G = 'z' WHERE 1 = 0", 0, "-5,a,2 | 3,b,NULL | 5,a,3 | 6,c,-2 | 8,d,1"},
      {"INSERT INTO T (SELECT DISTINCT Id + 100, G, V, S FROM T WHERE V < 3)", 3,
       "-5,a,2 | 3,b,NULL | 5,a,3 | 6,c,-2 | 8,d,1 | 95,a,2 | 106,c,-2 | 108,d,1"},
      {"DELETE FROM T", 8, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sql);
    try {
      Run(s.sql);
      EXPECT_EQ(Changed(), s.rows);
      EXPECT_FALSE(dir->InTransaction());
      EXPECT_EQ(Show(Query("SELECT Id, G, V FROM T ORDER BY 1")), s.after);
    } catch (const EKORVAXEngineError& e) {
      ADD_FAILURE() << e.ErrorCode() << " " << e.what();
    }
  }
}

TEST_F(ChangeExecutionTest, ValueErrorsNameTheColumnAndTheValue) {
  std::string message;
  EXPECT_EQ(Fails("INSERT INTO T (Id, V) SELECT DISTINCT Id + 50, G || 'x' FROM T", &message), 11949);
  EXPECT_NE(message.find("Type mismatch between column V and constant value G || 'x' in INSERT statement"),
            std::string::npos)
      << message;
  EXPECT_EQ(Fails("UPDATE T SET V = G || 'x' WHERE Id = 1", &message), 11949);
  EXPECT_NE(message.find("in UPDATE statement"), std::string::npos) << message;
  EXPECT_EQ(records.cancels, 1);
  EXPECT_FALSE(dir->InTransaction());
  EXPECT_EQ(Show(Query("SELECT V FROM T WHERE Id = 1")), "10");
}

TEST_F(ChangeExecutionTest, TransactionsOfTheDirectory) {
  const std::string db = dir->GetDatabaseName();
  struct Case {
    const char* sql;
    const char* error;  // "" for success
    bool inTransactionAfter;
  };
  const Case cases[] = {
      {"COMMIT", "Transaction not in progress for database '", false},
      {"ROLLBACK", "Transaction not in progress for database '", false},
      {"START TRANSACTION", "", true},
      {"START TRANSACTION", "Transaction already in progress for database '", true},
      // A statement inside someone else's transaction leaves it running.
      {"UPDATE T SET V = 1 WHERE Id = 1", "", true},
      {"INSERT INTO T (SELECT DISTINCT Id + 10, G, V, S FROM T)", "", true},
      {"COMMIT", "", false},
      {"START TRANSACTION", "", true},
      {"ROLLBACK", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string message;
    const int code = Fails(c.sql, &message);
    if (*c.error) {
      EXPECT_EQ(code, 11949);
      EXPECT_NE(message.find(std::string(c.error) + db + "'"), std::string::npos) << message;
    } else {
      EXPECT_EQ(code, 0) << message;
    }
    EXPECT_EQ(dir->InTransaction(), c.inTransactionAfter);
  }
}

TEST_F(ChangeExecutionTest, FailureAndAbortEndTheOwnTransaction) {
  // A write failure in the middle of INSERT ... SELECT is reported, and the
  // transaction the statement started is gone.
  records.failAppendAt = records.appends + 3;
  EXPECT_EQ(Fails("INSERT INTO T (SELECT DISTINCT Id + 10, G, V, S FROM T)"), 9218);
  EXPECT_FALSE(dir->InTransaction());
  records.failAppendAt = 0;
  // An abort from the progress call-back stops the walk without an error;
  // the rows changed so far are counted and committed.
  for (int i = 0; i < 100; ++i) Run("INSERT INTO T VALUES (" + std::to_string(100 + i) + ", 'x', 0, 0)");
  const auto before = Query("SELECT COUNT(*) FROM T");
  abortAt = 50;
  reports.clear();
  Run("UPDATE T SET V = 1");
  const std::int32_t changed = Changed();
  EXPECT_GT(changed, 0);
  EXPECT_LT(changed, 100);
  EXPECT_FALSE(reports.empty());
  EXPECT_FALSE(dir->InTransaction());
  abortAt = -1;
  EXPECT_EQ(Show(Query("SELECT COUNT(Id) FROM T WHERE V = 1")), std::to_string(changed));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM T"), before);
}

TEST_F(ChangeExecutionTest, ProgressRisesInStepsToOneHundred) {
  for (int i = 0; i < 93; ++i) Run("INSERT INTO T VALUES (" + std::to_string(100 + i) + ", 'x', 0, 0)");
  session->SetProgressSteps(10);
  reports.clear();
  Run("UPDATE T SET V = 2");
  EXPECT_EQ(Changed(), 100);
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_EQ(reports.back(), 100);
  EXPECT_GE(reports.size(), 9u);
}

// ---- Definitions ------------------------------------------------------------------------------------

TEST_F(ChangeExecutionTest, DefinitionStatements) {
  struct Case {
    const char* sql;
    int code;
    const char* message;  // part of the error text
  };
  const Case cases[] = {
      {"CREATE TABLE T (A INT)", 13060, ""},
      {"CREATE TABLE IF NOT EXISTS T (A INT)", 0, ""},
      {"DROP TABLE IF EXISTS Missing", 0, ""},
      {"DROP TABLE Missing", 0, "?"},
      {"CREATE TABLE P (A INT, B CHAR(10), PRIMARY KEY (a))", 0, ""},
      {"CREATE TABLE Q (A INT, PRIMARY KEY (Zz))", 11949, "Invalid field name 'Zz' specified for index ''"},
      {"CREATE TABLE Q2 (A INT TEXT INDEX (Zz))", 11949, "Invalid field name 'Zz' specified for text index"},
      {"CREATE INDEX ByV ON T (v, G)", 0, ""},
      {"CREATE INDEX IF NOT EXISTS ByV ON T (V)", 0, ""},
      {"CREATE INDEX ByX ON T (X)", 11949, "Invalid field name 'X' specified for index 'ByX'"},
      {"DROP INDEX IF EXISTS T.PRIMARY", 0, ""},
      {"DROP INDEX P.PRIMARY", 0, ""},
      {"DROP INDEX IF EXISTS T.Nothing", 0, ""},
      {"DROP INDEX T.ByV", 0, ""},
      {"ALTER TABLE T ADD COLUMN X INT", 10758, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string message;
    const int code = Fails(c.sql, &message);
    if (std::string(c.message) == "?") {
      EXPECT_NE(code, 0);
      continue;
    }
    EXPECT_EQ(code, c.code) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
  EXPECT_EQ(korvax::sql::testing::Show({records.log}), "add ByV(3,2),drop <primary>,drop ByV");
  EXPECT_TRUE(dir->TableExists("P", false));
  Run("DROP TABLE P");
  EXPECT_FALSE(dir->TableExists("P", false));
}

TEST_F(ChangeExecutionTest, CreatedTablesKeepTheirRowsAcrossAReopen) {
  Run("CREATE TABLE K (Id INT, Name CHAR(12) DEFAULT 'none', Amount DECIMAL(10, 2), PRIMARY KEY (Id))");
  Run("INSERT INTO K VALUES (2, 'two', 2.5)");
  Run("INSERT INTO K (Id) VALUES (1)");
  Run("INSERT INTO K (SELECT DISTINCT Id + 10, G, V FROM T WHERE Id < 3)");
  const Rows expected = Query("SELECT Id, Name FROM K ORDER BY Id");
  EXPECT_EQ(Show(expected), "1,none | 2,two | 11,b | 12,a");
  statement.reset();
  session.reset();
  session = std::make_unique<TDataSession>(false);
  dir = session->OpenDataDirectory("Db", dir_, false);
  std::filesystem::create_directory(dir_ + "/private");
  session->SetPrivateDir(dir_ + "/private");
  EXPECT_EQ(Query("SELECT Id, Name FROM K ORDER BY Id"), expected);
}

// ---- Live results ---------------------------------------------------------------------------------

TEST_F(ChangeExecutionTest, LiveSelectStarIsTheTableItself) {
  const auto privateFiles = [&] {
    return std::distance(std::filesystem::directory_iterator(dir_ + "/private"), std::filesystem::directory_iterator{});
  };
  const auto before = privateFiles();
  TDataCursor* c = Run("Select * From T", true);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(statement->LiveResult);
  EXPECT_EQ(c, statement->MasterQuery->SourceTables.front()->Cursor());
  EXPECT_EQ(statement->RowsAffected, 7);
  EXPECT_EQ(privateFiles(), before);
  EXPECT_EQ(Show(ReadRows(*c)), "1,b,10,1 | 2,a,-5,2 | 3,b,NULL,3 | 4,NULL,7,1 | 5,a,3,NULL | 6,c,-2,2 | 7,b,10,1");
}

}  // namespace
}  // namespace korvax::sql::testing
