// Shared helpers of the SQL engine tests: a local session with a directory,
// statements parsed without binding, and a compact text form of a parsed
// query for tables of expected structures.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/errors/korvax_engine_error.h"
#include "engine/library/tests/exp_test_support.h"
#include "engine/sql/query_statement.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_session.h"

namespace korvax::sql::testing {

using korvax::testing::Dump;

// A condition tree with the join marks of its comparisons ("^1" inner, "^2"
// left, "^3" right).
inline std::string DumpMarked(const TExpToken* n) {
  // A missing subtree prints as "-", so callers may pass an empty condition and the recursion
  // needs no check of its own.
  if (n == nullptr) return "-";
  if (n->Kind == ekUnary) return "u" + std::to_string(n->Code) + "(" + DumpMarked(n->Left) + ")";
  if (n->Kind == ekBinary) {
    std::string s = "b" + std::to_string(n->Code) + "(" + DumpMarked(n->Left) + "," +
                    DumpMarked(n->Right) + ")";
    // The mark follows the closing bracket of its own comparison, so nested comparisons with
    // different marks stay distinguishable. A zero mark prints nothing.
    if (n->JoinMarker) s += "^" + std::to_string(n->JoinMarker);
    return s;
  }
  // Nodes of other kinds are left to Dump, so this function does not look for marks below them.
  return Dump(n);
}

// The separator goes before every part but the first: "a" and "b" give "a; b", and an empty list
// gives an empty string.
inline std::string Join(const std::vector<std::string>& parts, const char* sep = "; ") {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) s += (i ? sep : "") + parts[i];
  return s;
}

// A nonzero number takes precedence over the names, so ORDER BY 2 prints "#2". With number 0 the
// entry is "t.a", or just "a" when the table is empty.
inline std::string ColumnEntry(const std::string& table, const std::string& column, int number) {
  if (number) return "#" + std::to_string(number);
  return (table.empty() ? "" : table + ".") + column;
}

inline std::string DescribeIndex(const TCreateIndex& x) {
  // An index without a name prints as "pk". Describe relies on this two-letter prefix when it
  // prints the text index.
  std::string s = x.IndexName.empty() ? "pk" : x.IndexName;
  s += "(" + Join(x.FieldNames, ",") + ")";
  if (x.Unique) s += " unique";
  if (x.Descending) s += " desc";
  if (x.NoCase) s += " nocase";
  if (x.Compression) s += " compress=" + std::to_string(x.Compression);
  if (x.AddIndex) s += " add";
  if (x.RedefineIndex) s += " redefine";
  if (x.DropIndex) s += " drop";
  return s;
}

inline std::string DescribeField(const TCreateField& f) {
  std::string s;
  if (f.AddColumn) s += "add ";
  if (f.RedefineColumn) s += "redefine ";
  if (f.DropColumn) s += "drop ";
  const TExpToken* c = f.Column.get();
  // Tolerates a field without a column token by printing "?", which is why the later uses of c
  // test it for null again.
  s += c ? c->ColumnName : "?";
  if (c && c->Left) s += "<-" + c->Left->ColumnName;
  // Type 0 means that no type was set, and the size is then left out as well. A type 1 column of
  // size 10 prints " t1 n10".
  if (c && c->DataType) {
    s += " t" + std::to_string(c->DataType);
    if (c->SubType) s += "." + std::to_string(c->SubType);
    s += " n" + std::to_string(c->DataSize());
    // Only type 8, which the parameter tests pair with ftBCD, has its scale printed.
    if (c->DataType == 8) s += " s" + std::to_string(c->Scale);
  }
  if (f.Position) s += " at=" + std::to_string(f.Position);
  // The flag separates an empty description that was written out from none at all: the first
  // prints desc='', the second nothing. The character case below treats its value 0 the same way.
  if (!f.Description.empty() || f.DescriptionGiven) s += " desc='" + f.Description + "'";
  if (f.Required) s += " notnull";
  if (!f.DefaultText.empty()) s += " default=" + f.DefaultText;
  if (!f.MinimumText.empty()) s += " min=" + f.MinimumText;
  if (!f.MaximumText.empty()) s += " max=" + f.MaximumText;
  if (f.CharCase || f.CharCaseGiven) s += " case=" + std::to_string(f.CharCase);
  // This tells only that at least one of the six flags is set, not which one.
  if (f.DescriptionGiven || f.RequiredGiven || f.DefaultGiven || f.MinimumGiven ||
      f.MaximumGiven || f.CharCaseGiven)
    s += " given";
  return s;
}

// One query as a line of its non-default parts.
inline std::string Describe(const TDataQuery& q, const TQueryStatement& st) {
  // The parts are appended in a fixed order that belongs to the expected strings, so moving a
  // block changes the text for every query that prints both parts.
  std::vector<std::string> parts{GetStatementName(q.StatementKind)};
  // Finds a query by pointer identity and gives its index in the statement, matching the "q0",
  // "q1" labels of DescribeAll. A pointer outside the list gives "?".
  const auto indexOf = [&st](const TDataQuery* other) {
    for (std::size_t i = 0; i < st.Queries.size(); ++i)
      if (st.Queries[i].get() == other) return std::to_string(i);
    return std::string("?");
  };
  if (q.Distinct) parts.push_back("distinct");
  if (!q.ResultFields.empty()) {
    std::vector<std::string> cols;
    for (const auto& f : q.ResultFields) {
      std::string c = Dump(f->Expression.get());
      // A display name appears only when it was not generated, so "a AS x" shows the name and a
      // plain "a" does not.
      if (!f->DisplayNameGenerated) c += " as " + f->DisplayName;
      if (f->AggregateKind) c += " agg" + std::to_string(f->AggregateKind);
      if (f->IsComputed) c += " expr'" + f->ExpressionText + "'";
      cols.push_back(c);
    }
    parts.push_back("cols[" + Join(cols) + "]");
  }
  if (q.SelectStarOnly) parts.push_back("star");
  if (q.StatementKind != skSelect || !q.TableName.empty() || q.InMemory) {
    if (!q.TableName.empty()) parts.push_back("table=" + q.TableName);
    if (q.InMemory) parts.push_back("memory");
  }
  if (!q.IndexName.empty()) parts.push_back("index=" + q.IndexName);
  if (!q.SourceTables.empty()) {
    std::vector<std::string> tables;
    for (const auto& t : q.SourceTables) {
      std::string s = t->TableName;
      // The alias is printed only when it differs from the table name: t1 with alias t at position
      // 1 gives "t1 t@1".
      if (t->CorrelationName != t->TableName) s += " " + t->CorrelationName;
      s += "@" + std::to_string(t->TablePosition);
      if (t->InMemory) s += " mem";
      tables.push_back(s);
    }
    parts.push_back("from[" + Join(tables) + "]");
  }
  if (q.HasJoins) parts.push_back("joins");
  if (!q.UpdateFields.empty()) {
    std::vector<std::string> fields;
    for (const auto& f : q.UpdateFields) fields.push_back(ColumnEntry(f->TableName, f->ColumnName, 0));
    parts.push_back("set[" + Join(fields) + "]");
  }
  if (!q.UpdateValues.empty()) {
    std::vector<std::string> values;
    for (const auto& v : q.UpdateValues) values.push_back(Dump(v->Value.get()));
    parts.push_back("values[" + Join(values) + "]");
  }
  if (q.SourceQuery) parts.push_back("source=q" + indexOf(q.SourceQuery));
  // WHERE is printed with the join marks of its comparisons, whereas HAVING below goes through
  // plain Dump.
  if (q.WhereCondition) parts.push_back("where=" + DumpMarked(q.WhereCondition.get()));
  if (!q.GroupByList.empty()) {
    std::vector<std::string> g;
    for (const auto& e : q.GroupByList) g.push_back(ColumnEntry(e->TableName, e->ColumnName, e->ColumnNumber));
    parts.push_back("group[" + Join(g) + "]");
  }
  if (q.HavingCondition) parts.push_back("having=" + Dump(q.HavingCondition.get()));
  if (!q.OrderByList.empty()) {
    std::vector<std::string> o;
    for (const auto& e : q.OrderByList)
      o.push_back(ColumnEntry(e->TableName, e->ColumnName, e->ColumnNumber) + (e->Descending ? " desc" : ""));
    // Descending is kept per entry, but NOCASE is one flag for the whole list, so it stands after
    // the closing bracket whichever column it was written on.
    parts.push_back("order[" + Join(o) + "]" + (q.OrderByNoCase ? " nocase" : ""));
  }
  // A negative count stands for no TOP, so TOP 0 is still printed.
  if (q.TopCount >= 0) parts.push_back("top=" + std::to_string(q.TopCount));
  if (q.WithLocks) parts.push_back("locks");
  if (q.LanguageGiven) parts.push_back("lang=" + std::to_string(q.LanguageIdValue));
  if (q.SortGiven) parts.push_back("sort=" + std::to_string(q.SortIdValue));
  if (q.EncryptionGiven) parts.push_back(std::string(q.Encrypted ? "encrypted=" : "unencrypted=") + q.Password);
  if (q.NoJoinOptimize) parts.push_back("nojoinoptimize");
  if (q.HasUnion) parts.push_back(std::string(q.UnionAll ? "union all" : "union") + "->q" + indexOf(q.UnionNext));
  if (q.NoAutoInc) parts.push_back("noautoinc");
  if (q.CommitIntervalGiven) parts.push_back("interval=" + std::to_string(q.CommitInterval));
  if (q.CommitFlush) parts.push_back("flush");
  if (q.IfExists) parts.push_back("ifexists");
  if (q.IfNotExists) parts.push_back("ifnotexists");
  if (!q.CreateFields.empty()) {
    std::vector<std::string> f;
    for (const auto& c : q.CreateFields) f.push_back(DescribeField(*c));
    parts.push_back("fields[" + Join(f) + "]");
  }
  if (!q.CreateIndexes.empty()) {
    std::vector<std::string> x;
    for (const auto& c : q.CreateIndexes) x.push_back(DescribeIndex(*c));
    parts.push_back("indexes[" + Join(x) + "]");
  }
  // Expects a text index without a name: its description begins with "pk", and cutting two
  // characters turns "pk(b)" into "text(b)".
  if (q.TextIndex) parts.push_back("text" + DescribeIndex(*q.TextIndex).substr(2));
  if (q.StopWordsGiven) parts.push_back("stop[" + Join(q.StopWords, ",") + "]");
  if (q.SpaceChars != TCharSet{}) parts.push_back("space=" + CharSetToString(q.SpaceChars));
  if (q.IncludeChars != TCharSet{}) parts.push_back("include=" + CharSetToString(q.IncludeChars));
  if (q.DescriptionGiven) parts.push_back("description=" + q.Description);
  if (q.BlobBlockSizeGiven) parts.push_back("blob=" + std::to_string(q.BlobBlockSize));
  if (q.UserMajorVersionGiven) parts.push_back("major=" + std::to_string(q.UserMajorVersion));
  if (q.UserMinorVersionGiven) parts.push_back("minor=" + std::to_string(q.UserMinorVersion));
  // The value -1 doubles as "not set", so other negative values such as -4 are printed.
  if (q.LastAutoInc != -1) parts.push_back("lastautoinc=" + std::to_string(q.LastAutoInc));
  if (q.NoBackup) parts.push_back("nobackup");
  return Join(parts, " ");
}

// Every query of a statement, one after the other ("q0: ... | q1: ...").
inline std::string DescribeAll(const TQueryStatement& st) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < st.Queries.size(); ++i)
    lines.push_back("q" + std::to_string(i) + ": " + Describe(*st.Queries[i], st));
  return Join(lines, " | ");
}

// A local session with one directory; statements made on it are parsed
// without binding unless a query processor is installed.
class SqlTest : public korvax::testing::PoolBalanceTest {
 protected:
  SqlTest() : session(false) { directory = session.OpenDataDirectory("", "C:\\Data", false); }

  // An engine error passes through to the caller. Prepare goes no further than the first
  // statement: "DELETE FROM t1; DELETE FROM" prepares, and its parse error comes only from
  // Execute, as the driver tests show.
  std::unique_ptr<TQueryStatement> Prepared(const std::string& text) {
    auto st = std::make_unique<TQueryStatement>(directory);
    st->Prepare(text);
    return st;
  }

  // The engine error that preparing text raises (code 0 when none).
  korvax::testing::RaisedError PrepareError(const std::string& text) {
    // Only engine errors are turned into a result; anything else escapes and fails the test. When
    // no error is raised the extra text carries the parsed structure, so a test that expected an
    // error shows what was understood instead.
    TQueryStatement st(directory);
    try {
      st.Prepare(text);
    } catch (const EKORVAXEngineError& e) {
      return {e.ErrorCode(), e.ExtraText()};
    }
    return {0, "parsed: " + DescribeAll(st)};
  }

  TDataSession session;
  TDataDirectory* directory = nullptr;
};

}  // namespace korvax::sql::testing
