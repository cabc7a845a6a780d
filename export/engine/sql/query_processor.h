// TLocalQueryProcessor: the query processor of local statements.  Binding
// (tables, columns, joins, result set-up) is done here; running a bound
// query belongs to the executor, which is not part of this processor yet:
// Execute and FinishUnion raise engine error 10758.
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
