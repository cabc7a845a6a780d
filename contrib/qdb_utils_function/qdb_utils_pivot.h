/*
 * qdb_utils_pivot.h
 *	  The PIVOT and UNPIVOT clause node, shared by the parse-time column
 *	  definitions and the execution functions.
 *
 * The clause is an extensible node named PIVOT_CLAUSE_NODE_NAME.  Its text
 * form is written and read only by this module (nodeToString and
 * stringToNode call the methods registered at load); a text from a caller
 * is checked field by field before anything uses it.
 */
#ifndef QDB_UTILS_PIVOT_H
#define QDB_UTILS_PIVOT_H

#include "nodes/extensible.h"
#include "nodes/parsenodes.h"
#include "nodes/pg_list.h"

#define PIVOT_CLAUSE_NODE_NAME "QdbPivotClause"

/* Kinds of the aggregate's argument. */
#define PIVOT_ARG_COLUMN	0	/* agg_arg is a String holding the column name */
#define PIVOT_ARG_CONSTANT	1	/* agg_arg is NULL, a constant or A_Star */

/*
 * One IN item.  PIVOT: text is a category value, alias names the output
 * column.  UNPIVOT: text names a source column, alias is the label written
 * into the FOR columns.
 */
typedef struct PivotItem
{
	char	   *text;
	char	   *alias;
} PivotItem;

/*
 * One IN member.  With one FOR column (PIVOT) or one value column
 * (UNPIVOT) the IN list has a single member without alias holding every
 * item; with several, one member per category or output group, each with
 * one item per FOR or value column.
 */
typedef struct PivotInMember
{
	char	   *alias;			/* NULL for none */
	List	   *items;			/* PivotItem * */
} PivotInMember;

typedef struct PivotClause
{
	ExtensibleNode node;
	bool		is_pivot;		/* PIVOT, else UNPIVOT */
	bool		agg_flag;		/* PIVOT: write the aggregate call */
	bool		include_nulls;	/* UNPIVOT: keep NULL source values */
	RangeVar   *relation;		/* source relation, or NULL */
	char	   *subselect_text; /* source sub-select as SQL, or NULL */
	SelectStmt *subselect;		/* its raw parse tree */
	char	   *agg_name;		/* PIVOT only */
	int			agg_arg_kind;	/* PIVOT_ARG_* */
	Node	   *agg_arg;		/* String, Integer, Float, A_Star or NULL */
	char	   *agg_alias;		/* NULL for none */
	List	   *value_columns;	/* UNPIVOT: String */
	List	   *for_columns;	/* String */
	List	   *in_list;		/* PivotInMember * */
} PivotClause;

/* Registers the node's methods; called once from _PG_init. */
extern void register_pivot_clause_node(void);

/* Parse hook installed by _PG_init into preTransformRangeFunction_hook. */
struct ParseState;
extern void pivot_preTransformRangeFunction(struct ParseState *pstate, RangeFunction *r);

#endif							/* QDB_UTILS_PIVOT_H */
