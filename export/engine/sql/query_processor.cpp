/*
 * Passes the steps of a local statement on to the TDataQuery it is given and keeps no state of its
 * own, so what one step leaves for the next lives in the query. Cursor clean-up is done here,
 * without letting an exception out.
 */
#include "engine/sql/query_processor.h"

#include "engine/errors/engine_error.h"
#include "engine/sql/query_model.h"
#include "engine/table/cursor/data_cursor.h"

namespace korvax::sql {

void TLocalQueryProcessor::Prepare(TDataQuery& query) { query.Prepare(); }

void TLocalQueryProcessor::Execute(TDataQuery& query, TDataCursor*& result) {
  result = nullptr;
  query.Execute();
  // Query and caller then share one pointer, as the query's own is not cleared here. A statement
  // other than a SELECT hands back null, even where it has a result cursor.
  if (query.StatementKind == skSelect) result = query.ResultCursorRef;
}

void TLocalQueryProcessor::FinishUnion(TDataQuery& query) {
  query.AppendUnionRows();
  query.ApplyOrderBy();
}

bool TLocalQueryProcessor::ResolveColumnToken(TDataQuery& query, TExpToken& node) {
  return query.BindSubSelectToken(node);
}

void TLocalQueryProcessor::ApplySubQueryFilter(TDataQuery& query, TExpToken& condition) {
  query.ApplyResultFilter(condition);
}

void TLocalQueryProcessor::FreeCursor(TDataCursor*& cursor) noexcept {
  delete cursor;  // closes it, failures swallowed
  cursor = nullptr;
}

void TLocalQueryProcessor::DropFilter(TDataCursor* cursor, void* filter) noexcept {
  if (cursor == nullptr || filter == nullptr) return;
  if (TCursorFilterServices* s = CursorFilterServices()) {
    try {
      s->DropFilter(*cursor, filter);
    } catch (...) {
      // The cursor drops its filters when it closes.
    }
  }
}

}  // namespace korvax::sql
