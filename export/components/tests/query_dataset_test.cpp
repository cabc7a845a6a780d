// The query component: SQL text and parameters, preparing and unpreparing,
// and what a failed open leaves behind.
#include <gtest/gtest.h>

#include "classlib/db_errors.h"
#include "components/korvax_query.h"
#include "dataset_support.h"
#include "engine/sql/query_statement.h"

namespace korvax::components::testing {
namespace {

class QueryDataSetTest : public DataSetTest {
 protected:
  std::unique_ptr<TKORVAXQuery> NewQuery(const std::string& sql) {
    auto q = std::make_unique<TKORVAXQuery>(nullptr);
    q->SetDatabaseName("Db");
    q->SetSQL(sql);
    return q;
  }
};

TEST_F(QueryDataSetTest, TextParametersAndTheirValues) {
  auto q = NewQuery("Select * From Data Where Id = :Id And Name = :Name");
  EXPECT_EQ(q->StatementText(), "Select * From Data Where Id = ? And Name = ?");
  ASSERT_EQ(q->Params().Count(), 2);
  q->ParamByName("Id").SetAsInteger(7);
  q->ParamByName("Name").SetAsString("Abe");
  // A new text keeps the values of the parameters whose names remain.
  q->SetSQL("Select * From Data Where Name = :Name Or Born = :Born");
  ASSERT_EQ(q->Params().Count(), 2);
  EXPECT_EQ(q->ParamByName("Name").AsString(), "Abe");
  EXPECT_TRUE(q->ParamByName("Born").IsNull());
  EXPECT_EQ(q->Params().FindParam("Id"), nullptr);
  q->SetParamCheck(false);
  q->SetSQL("Select :X From Data");
  EXPECT_EQ(q->StatementText(), "Select :X From Data");
  EXPECT_EQ(q->EngineVersion(), "3.12");
  q->SetEngineVersion("9.99");
  EXPECT_EQ(q->EngineVersion(), "3.12");
}

TEST_F(QueryDataSetTest, PreparesAndFreesTheStatement) {
  MakeDataTable();
  auto q = NewQuery("Select * From Data");
  q->SetRequestLive(true);
  q->SetMaxRowCount(5);
  q->Prepare();
  ASSERT_TRUE(q->Prepared());
  ASSERT_NE(q->StatementHandle(), nullptr);
  EXPECT_TRUE(q->StatementHandle()->RequestLive);
  EXPECT_EQ(q->StatementHandle()->MaxRowCount, 5);
  EXPECT_EQ(q->Database(), db.get());  // held while prepared
  q->SetMaxRowCount(9);
  EXPECT_EQ(q->StatementHandle()->MaxRowCount, 9);
  q->UnPrepare();
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(q->StatementHandle(), nullptr);
  EXPECT_EQ(q->Database(), nullptr);
  // Changing the text of a prepared query frees its statement.
  q->Prepare();
  q->SetSQL("Select Id From Data");
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(q->Database(), nullptr);
}

TEST_F(QueryDataSetTest, RefusalsOfMissingAndBrokenTexts) {
  MakeDataTable();
  auto q = NewQuery("");
  EXPECT_EQ(RaisedMessage([&] { q->Open(); }), SNoSQLStatement);
  EXPECT_EQ(RaisedMessage([&] { q->Prepare(); }), SNoSQLStatement);
  EXPECT_FALSE(q->Active());
  q->SetSQL("Selec * Frm Data");
  try {
    q->Prepare();
    ADD_FAILURE() << "a broken text was prepared";
  } catch (const EKORVAXEngineError& e) {
    EXPECT_EQ(e.EngineCode(), KORVAX_SQLPARSE);
  }
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(q->Database(), nullptr);
  q->SetSQL("Select * From Missing");
  EXPECT_THROW(q->Open(), EKORVAXEngineError);
  EXPECT_FALSE(q->Active());
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(db->DataSetCount(), 0);
}

TEST_F(QueryDataSetTest, DatabaseNameChangeFreesTheStatement) {
  MakeDataTable();
  auto q = NewQuery("Select * From Data");
  q->Prepare();
  q->SetDatabaseName("Other");
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(q->DatabaseName(), "Other");
}

}  // namespace
}  // namespace korvax::components::testing
