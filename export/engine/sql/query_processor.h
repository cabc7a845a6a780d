// TLocalQueryProcessor: the query processor of local statements: binding
// (tables, columns, joins, result set-up) and execution of bound queries.
#pragma once

#include "engine/sql/sql_engine_services.h"

namespace korvax::sql {

class TLocalQueryProcessor : public TQueryProcessor {
 public:
  void Prepare(TDataQuery& query) override;
  void Execute(TDataQuery& query, TDataCursor*& result) override;
  void FinishUnion(TDataQuery& query) override;
  bool ResolveColumnToken(TDataQuery& query, TExpToken& node) override;
  void ApplySubQueryFilter(TDataQuery& query, TExpToken& condition) override;
  void FreeCursor(TDataCursor*& cursor) noexcept override;
  void DropFilter(TDataCursor* cursor, void* filter) noexcept override;
};

}  // namespace korvax::sql
