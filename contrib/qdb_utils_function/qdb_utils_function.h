/*
 * qdb_utils_function.h
 *	  Declarations shared by the source files of qdb_utils_function.
 */
#ifndef QDB_UTILS_FUNCTION_H
#define QDB_UTILS_FUNCTION_H

#include "parser/parse_node.h"

/* Parse hook installed by _PG_init into preTransformRangeFunction_hook. */
extern void pivot_preTransformRangeFunction(ParseState *pstate, RangeFunction *r);

#endif							/* QDB_UTILS_FUNCTION_H */
