// What the expression language needs of the SQL engine, as abstract classes
// owned by the engine library.  The SQL engine derives its statement, query and
// source-table classes from these; tests use doubles.
//
// The expression parser creates sub-select queries through TQueryStatement and
// lets them parse themselves; it records "?" placeholders in the statement's
// parameter list.  The type rules add the tables named by LASTAUTOINC and
// IDENT_CURRENT to a query's function tables; the evaluator binds sub-select
// columns and filters sub-query rows.
//
// Objects that an expression tree or a parser refers to without owning them
// (owners, value sources, sub-queries) share the polymorphic root
// TEngineObject, so the expression code tells a query from a cursor by its
// class (dynamic_cast) instead of by a tag that could lie.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace korvax {

class TExpToken;
class TDataCursor;  // table engine; only passed through here

class TEngineObject {
 public:
  virtual ~TEngineObject() = default;

 protected:
  TEngineObject() = default;
  TEngineObject(const TEngineObject&) = default;
  TEngineObject& operator=(const TEngineObject&) = default;
};

// A table's 16-bit language id and sort id.  Two distinct types, so that a
// call that swaps them does not compile.
struct LanguageId {
  std::uint16_t value = 0;
  constexpr LanguageId() = default;
  constexpr explicit LanguageId(std::uint16_t v) : value(v) {}
  friend constexpr bool operator==(LanguageId, LanguageId) = default;
};
struct SortId {
  std::uint16_t value = 0;
  constexpr SortId() = default;
  constexpr explicit SortId(std::uint16_t v) : value(v) {}
  friend constexpr bool operator==(SortId, SortId) = default;
};

// One source table of a query (FROM, JOIN, or a function table).
class TSourceTable : public TEngineObject {
 public:
  // The cursor the table was opened through; null until the query binds it.
  // The source table owns it.
  virtual TDataCursor* Cursor() const = 0;
  // Names the table: no effect while the cursor is open; otherwise the file-name
  // part without ".DAT" becomes the table name and the directory follows from
  // the path part (or the statement's database); an empty correlation name
  // becomes the table name.  Never fails.
  virtual void SetTableName(std::string_view name) = 0;
};

// One query or sub-query of a statement.
class TDataQuery : public TEngineObject {
 public:
  // The live-result request; the parser turns it on for a sub-select.
  virtual bool RequestLive() const = 0;
  virtual void SetRequestLive(bool on) = 0;

  // Parses one statement with the statement's shared parser from its current
  // token.  A sub-query must start with SELECT ("SELECT keyword expected,
  // instead found '...'", 11949); a parenthesised one consumes its closing ")"
  // ("Right parentheses expected after SELECT statement, instead found
  // '...'", 11949) and leaves the token after it current.
  virtual void Parse(bool isSubQuery, bool isParenthesised, TDataQuery* parentQuery,
                     bool isUnionPart) = 0;

  // Creates a source table owned by this query in its function-table list
  // (opened read-only with the other sources when the statement is bound)
  // and returns it; it lives as long as the query.
  virtual TSourceTable& AddFunctionTable() = 0;

  // Number of columns of the query's result (a sub-select may have only one).
  virtual int ResultColumnCount() const = 0;
  // Binds node to the query's first result column (type, size, scale, field
  // number, and for a live result the source table and correlation name);
  // false when the column cannot be found.
  virtual bool ResolveColumnToken(TExpToken& node) = 0;
  // Installs (or replaces) the filter on the result cursor that keeps the rows
  // whose column equals the outer value of condition, a binary "=" node whose
  // Left is the outer value and whose Right the sub-select's column.
  virtual void ApplySubQueryFilter(TExpToken& condition) = 0;
  // Whether the result holds a row that the filter of ApplySubQueryFilter
  // would keep for the outer value (column: the sub-select's column as the
  // condition holds it): 1 yes, 0 no, -1 when only that filter can tell.
  virtual int SubSelectHolds(const TExpToken& value, const TExpToken& column) {
    (void)value;
    (void)column;
    return -1;
  }
  // The result cursor (owned by the query, or a source table's own cursor).
  virtual TDataCursor* ResultCursor() const = 0;

  virtual LanguageId Language() const = 0;
  virtual SortId Sort() const = 0;
};

// One SQL text with its queries and its "?" parameter list.
class TQueryStatement : public TEngineObject {
 public:
  // A new empty query of this statement with default settings; not yet owned
  // by the statement.
  virtual std::unique_ptr<TDataQuery> NewQuery() = 0;
  // Appends query to the statement's query list; the statement owns it from
  // now on and frees it with its other queries.  Returns the stored query.
  virtual TDataQuery& AddQuery(std::unique_ptr<TDataQuery> query) = 0;

  // The parameter list refers to "?" nodes owned by expression trees, in the
  // order met.  The parser appends a parse's placeholders once that parse has
  // succeeded, so the list never refers to a node that a failed parse freed.
  virtual void AddParameter(TExpToken& node) = 0;
};

}  // namespace korvax
