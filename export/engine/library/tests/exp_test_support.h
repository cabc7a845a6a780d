// Shared helpers of the expression tests: a fixture that holds the node pool
// balance as an invariant, doubles of the SQL engine's statement and query,
// and a compact text form of trees for tables of expected shapes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors/korvax_engine_error.h"
#include "engine/library/exp_token.h"
#include "engine/library/expression_parser.h"
#include "engine/library/sql_services.h"

namespace korvax::testing {

// Every test leaves as many nodes in use as it found.  Checked when the
// fixture is destroyed, after the members of derived fixtures (statement
// doubles holding trees) are gone.
class PoolBalanceTest : public ::testing::Test {
 protected:
  PoolBalanceTest() {
    InitializeExpTokenPool();
    before_ = ExpTokenPool()->InUseCount();
  }
  ~PoolBalanceTest() override {
    EXPECT_EQ(ExpTokenPool()->InUseCount(), before_) << "expression nodes leaked or freed twice";
  }
  std::int64_t before_ = 0;
};

// An owner that is not a query statement (as a cursor is for filters).
class FakeCursorOwner : public TEngineObject {};

class FakeSourceTable : public TSourceTable {
 public:
  TDataCursor* Cursor() const override { return nullptr; }
  void SetTableName(std::string_view name) override { tableName = std::string(name); }
  std::string tableName;
};

class FakeStatement;

// A query that parses "SELECT <expression> FROM <name> [WHERE <condition>] )"
// through the statement's parser, so sub-selects nest through the real
// parser as they do in the SQL engine.
class FakeQuery : public TDataQuery {
 public:
  explicit FakeQuery(FakeStatement& statement) : statement_(statement) {}
  bool RequestLive() const override { return requestLive; }
  void SetRequestLive(bool on) override { requestLive = on; }
  void Parse(bool isSubQuery, bool isParenthesised, TDataQuery* parentQuery,
             bool isUnionPart) override;
  TSourceTable& AddFunctionTable() override {
    functionTables.push_back(std::make_unique<FakeSourceTable>());
    return *functionTables.back();
  }
  int ResultColumnCount() const override { return 1; }
  bool ResolveColumnToken(TExpToken&) override { return false; }
  void ApplySubQueryFilter(TExpToken&) override {}
  TDataCursor* ResultCursor() const override { return nullptr; }
  LanguageId Language() const override { return LanguageId(0); }
  SortId Sort() const override { return SortId(0); }

  bool requestLive = false;
  int parseCalls = 0;
  bool parsedAsSubQuery = false, parsedParenthesised = false, parsedAsUnionPart = true;
  TDataQuery* parsedParent = reinterpret_cast<TDataQuery*>(1);
  std::string fromTable;
  ExpTree column;
  ExpTree where;
  std::vector<std::unique_ptr<FakeSourceTable>> functionTables;

 private:
  FakeStatement& statement_;
};

class FakeStatement : public TQueryStatement {
 public:
  FakeStatement() : parser(this) {
    parser.ErrorCode = KORVAX_SQLPARSE;
    parser.ClauseName = "SQL statement";
  }
  std::unique_ptr<TDataQuery> NewQuery() override { return std::make_unique<FakeQuery>(*this); }
  TDataQuery& AddQuery(std::unique_ptr<TDataQuery> query) override {
    queries.push_back(std::move(query));
    return *queries.back();
  }
  void AddParameter(TExpToken& node) override { parameters.push_back(&node); }

  FakeQuery& Query(std::size_t i) { return static_cast<FakeQuery&>(*queries.at(i)); }

  TExpressionParser parser;
  std::vector<std::unique_ptr<TDataQuery>> queries;
  std::vector<TExpToken*> parameters;
};

inline void FakeQuery::Parse(bool isSubQuery, bool isParenthesised, TDataQuery* parentQuery,
                             bool isUnionPart) {
  TExpressionParser& p = statement_.parser;
  ++parseCalls;
  parsedAsSubQuery = isSubQuery;
  parsedParenthesised = isParenthesised;
  parsedParent = parentQuery;
  parsedAsUnionPart = isUnionPart;
  auto fail = [&p](const std::string& what) {
    RaiseEngineError(KORVAX_SQLPARSE, {}, {}, {}, {}, {}, {},
                     what + ", instead found '" + p.TokenText() + "'");
  };
  if (!p.TokenIs("SELECT")) fail("SELECT keyword expected");
  p.NextToken();
  column = p.ParseExpression(AllowAllColumns);
  if (!p.TokenIs("FROM")) fail("FROM keyword expected");
  p.NextToken();
  fromTable = p.TokenText();
  p.NextToken();
  if (p.TokenIs("WHERE")) {
    p.NextToken();
    where = p.ParseExpression(AllowExtendedPredicates | AllowParameters | AllowSubSelects);
  }
  if (isParenthesised) {
    if (!p.TokenKindIs(')')) fail("Right parentheses expected after SELECT statement");
    p.NextToken();
  }
}

inline std::string ValueText(const TExpToken& n) {
  char buf[64];
  const std::uint8_t* v = n.Value();
  switch (n.DataType) {
    case 1:
      return "'" + std::string(reinterpret_cast<const char*>(v)) + "'";
    case 4:
    case 5: {
      std::int16_t x;
      std::memcpy(&x, v, 2);
      return (n.DataType == 4 ? "bool:" : "i16:") + std::to_string(x);
    }
    case 2:
    case 6:
    case 10: {
      std::int32_t x;
      std::memcpy(&x, v, 4);
      return (n.DataType == 6 ? "i32:" : n.DataType == 2 ? "date:" : "time:") + std::to_string(x);
    }
    case 18: {
      std::int64_t x;
      std::memcpy(&x, v, 8);
      return "i64:" + std::to_string(x);
    }
    case 7:
    case 11: {
      double x;
      std::memcpy(&x, v, 8);
      std::snprintf(buf, sizeof buf, "%s:%.17g", n.DataType == 7 ? "f" : "ts", x);
      return buf;
    }
    default:
      return "t" + std::to_string(n.DataType);
  }
}

// Compact form of a tree: col:T.c, constants by type ('s', i32:1, f:0.5,
// null, ?), u9(x), b3(x,y), f46[t1](x,y), p33(x,y,z), sel; "-" for an empty
// argument entry.
inline std::string Dump(const TExpToken* n) {
  if (!n) return "-";
  auto list = [](const std::vector<TExpToken*>& args) {
    std::string s;
    for (std::size_t i = 0; i < args.size(); ++i) s += (i ? "," : "") + Dump(args[i]);
    return s;
  };
  switch (n->Kind) {
    case ekColumn:
      return "col:" + (n->TableName.empty() ? "" : n->TableName + ".") + n->ColumnName;
    case ekConstant:
      if (n->IsParameter) return "?";
      if (n->IsNull) return n->DataType ? "null" + std::to_string(n->DataType) : "null";
      return ValueText(*n);
    case ekUnary:
      return "u" + std::to_string(n->Code) + "(" + Dump(n->Left) + ")";
    case ekBinary:
    case ekPartial:
      return (n->Kind == ekBinary ? "b" : "pm") + std::to_string(n->Code) + "(" + Dump(n->Left) +
             "," + Dump(n->Right) + ")";
    case ekFunction:
      return "f" + std::to_string(n->Code) + "[t" + std::to_string(n->DataType) + "](" +
             list(n->Arguments) + ")";
    case ekPredicate:
      return "p" + std::to_string(n->Code) + "(" + list(n->Arguments) + ")";
    case ekSubSelect:
      return "sel";
    default:
      return "?kind" + std::to_string(n->Kind);
  }
}

// Runs fn and returns the engine error it raised (code and extra text);
// fails the test when it raises nothing.
struct RaisedError {
  EngineErrorCode code = 0;
  std::string extra;
};
inline RaisedError CatchEngineError(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EKORVAXEngineError& e) {
    return {e.ErrorCode(), e.ExtraText()};
  }
  ADD_FAILURE() << "no engine error was raised";
  return {};
}

}  // namespace korvax::testing
