// Helpers of the type-rule and evaluation tests: a table double whose columns
// the resolver binds and whose rows the value call-back reads, parsing and
// typing in one step, value builders and readers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "engine/library/exp_services.h"
#include "engine/library/expression_parser.h"
#include "engine/library/expression_types.h"
#include "engine/library/number_routines.h"
#include "engine/library/tests/exp_test_support.h"
#include "engine/errors/field_types.h"

namespace korvax::testing {

struct ColumnDef {
  std::string name;
  std::uint8_t type = 0;
  std::uint8_t subType = 0;
  std::int32_t size = 0;
  std::uint8_t scale = 0;
};

// One cell of a row: the value bytes in buffer form, or NULL (zero bytes).
struct Cell {
  bool null = false;
  std::vector<std::uint8_t> bytes;
};

struct Row {
  std::vector<Cell> cells;  // by field number - 1
};

// A table that binds its column names (without regard to case) and serves
// rows.  It is the owner handed to the resolver and the call-back.
class FakeTable : public TEngineObject {
 public:
  explicit FakeTable(std::vector<ColumnDef> columns) : columns(std::move(columns)) {}
  std::vector<ColumnDef> columns;
  int valueCalls = 0;

  static bool Resolve(TEngineObject* owner, TExpToken& node) {
    auto* t = dynamic_cast<FakeTable*>(owner);
    if (!t) return false;
    for (std::size_t i = 0; i < t->columns.size(); ++i) {
      const ColumnDef& c = t->columns[i];
      if (strcasecmp(c.name.c_str(), node.ColumnName.c_str()) != 0) continue;
      node.DataType = c.type;
      node.SubType = c.subType;
      node.SetDataSize(c.size);
      node.Scale = c.scale;
      node.FieldNumber = static_cast<std::uint16_t>(i + 1);
      node.TableName.clear();
      return true;
    }
    return false;
  }

  static void Value(TEngineObject* owner, const void* record, TExpToken& node) {
    auto* t = dynamic_cast<FakeTable*>(owner);
    ++t->valueCalls;
    const Row& row = *static_cast<const Row*>(record);
    const Cell& cell = row.cells.at(node.FieldNumber - 1);
    const std::int32_t n = static_cast<std::int32_t>(cell.bytes.size());
    if (n > node.DataSize()) node.SetDataSize(n);
    std::memset(node.Value(), 0, static_cast<std::size_t>(node.DataSize()));
    if (n) std::memcpy(node.Value(), cell.bytes.data(), cell.bytes.size());
    node.IsNull = cell.null ? 1 : 0;
  }
};

template <class T>
Cell Raw(T v) {
  Cell c;
  c.bytes.resize(sizeof v);
  std::memcpy(c.bytes.data(), &v, sizeof v);
  return c;
}
inline Cell Str(const std::string& s) {
  Cell c;
  c.bytes.assign(s.begin(), s.end());
  c.bytes.push_back(0);
  c.null = s.empty();
  return c;
}
inline Cell Null() {
  Cell c;
  c.null = true;
  return c;
}
inline Cell Bcd(Currency money, int scale) {
  TBcd b{};
  CurrencyToBCD(scale, b, money);
  return Raw(b);
}

// Parses text with a parser owned by owner.
inline ExpTree Parse(const std::string& text, TEngineObject* owner,
                     std::uint8_t flags = AllowExtendedPredicates | AllowAggregates | AllowAllColumns) {
  TExpressionParser parser(owner);
  parser.ErrorCode = KORVAX_INVALIDFILTER;
  parser.ClauseName = "filter expression";
  parser.SetText(text);
  parser.NextToken();
  return parser.ParseExpression(flags);
}

// Parses and types text as a filter of table (string-as-column on).
inline ExpTree Typed(const std::string& text, FakeTable& table, bool booleanContext = false,
                     bool stringAsColumn = true) {
  ExpTree tree = Parse(text, &table);
  ResolveExpressionTypes(KORVAX_INVALIDFILTER, "DB", "T", "filter expression", tree.get(), nullptr,
                         &table, &FakeTable::Resolve, booleanContext, stringAsColumn);
  return tree;
}

template <class T>
T ValueAs(const TExpToken& n) {
  T v{};
  std::memcpy(&v, n.Value(), sizeof v);
  return v;
}
inline std::string TextOf(const TExpToken& n) {
  return std::string(reinterpret_cast<const char*>(n.Value()));
}
inline Currency MoneyOf(const TExpToken& n) { return BCDToCurrency(ValueAs<TBcd>(n)); }

}  // namespace korvax::testing
