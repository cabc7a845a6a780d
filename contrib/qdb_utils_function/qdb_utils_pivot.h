/*
 * qdb_utils_pivot.h
 *	  PIVOT and UNPIVOT: the parse hook that gives the clause its column
 *	  definition list, and the execution functions.
 *
 * The clause node is the server's PivotClause (nodes/parsenodes.h, node
 * kind QH_NODE_PIVOT_CLAUSE), with its IN members (PivotInMember) and
 * items (PivotItem).  The server writes and reads its text form; a text
 * from a caller is checked field by field before anything uses it.
 */
#ifndef QDB_UTILS_PIVOT_H
#define QDB_UTILS_PIVOT_H

#include "nodes/parsenodes.h"
#include "nodes/pg_list.h"

/* Parse hook installed by _PG_init into preTransformRangeFunction_hook. */
struct ParseState;
extern void pivot_preTransformRangeFunction(struct ParseState *pstate, RangeFunction *r);

#endif							/* QDB_UTILS_PIVOT_H */
