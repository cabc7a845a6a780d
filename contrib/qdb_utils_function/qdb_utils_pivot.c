/*
 * qdb_utils_pivot.c
 *	  PIVOT and UNPIVOT: the clause node, its column definition list at
 *	  parse time (through preTransformRangeFunction_hook), and the
 *	  set-returning functions pivot_impl and unpivot_impl that run it.
 *
 * A PIVOT or UNPIVOT clause reaches the parse hook as a range function
 * whose function list holds two entries: a list whose first element is
 * the clause node, and the call of pivot_impl or unpivot_impl with the
 * clause in node text form.  The hook computes the clause's output columns
 * from its source and leaves an ordinary function call with a column
 * definition list.  At run time the functions build one SQL text over the
 * source, run it through SPI, taking each row as the executor hands it on
 * (so the query may run in parallel like any other), and materialise the
 * rows: PIVOT folds the rows of each group of a grouped, ordered query into
 * one row with a column per category, or, where the category of a row is
 * a matter of plain equality, runs one query grouped by the group columns
 * alone with an aggregate per category, filtered to the category's rows;
 * UNPIVOT returns the rows of a UNION ALL with one branch per IN item or
 * member.
 *
 * Every name written into a generated SQL text goes through
 * quote_identifier and every literal through quote_literal_cstr, so no
 * name, category or label of a clause can change what the text does.
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "access/table.h"
#include "access/tupconvert.h"
#include "catalog/namespace.h"
#include "catalog/pg_namespace.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type.h"
#include "commands/dbcommands.h"
#include "commands/extension.h"
#include "executor/executor.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "lib/stringinfo.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "nodes/nodeFuncs.h"
#include "nodes/pathnodes.h"
#include "nodes/readfuncs.h"
#include "parser/parsetree.h"
#include "catalog/pg_collation.h"
#include "catalog/pg_class.h"
#include "nodes/supportnodes.h"
#include "parser/analyze.h"
#include "parser/parse_coerce.h"
#include "parser/parse_func.h"
#include "parser/parse_node.h"
#include "parser/parse_type.h"
#include "parser/parser.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/datum.h"
#include "utils/hsearch.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/numeric.h"
#include "utils/regproc.h"
#include "utils/rel.h"
#include "utils/ruleutils.h"
#include "utils/syscache.h"
#include "utils/tuplestore.h"
#include "utils/typcache.h"

#include "quorlen_host.h"
#include "qdb_utils_function.h"

void		_PG_init(void);
void		_PG_fini(void);

/* Longest category key and generated column name, in bytes. */
#define PIVOT_KEY_MAX		(NAMEDATALEN - 2)
/* Alias of a sub-select source in the generated SQL. */
#define PIVOT_SOURCE_ALIAS	"pivot_source"

static void raise_invalid_subquery(void) pg_attribute_noreturn();

static void
raise_invalid_subquery(void)
{
	ereport(ERROR,
			(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
			 errmsg("invalid Sub-query statement for pivot/unpivot!")));
}

/* ================================================================
 * The clause node: methods, text form and checks
 * ================================================================
 */

static void raise_bad_node(const char *what) pg_attribute_noreturn();

static void
raise_bad_node(const char *what)
{
	ereport(ERROR,
			(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
			 errmsg("invalid PIVOT/UNPIVOT clause node"),
			 errdetail("%s", what)));
}

/* Parses a sub-select's SQL text; anything but one plain SELECT is refused. */
static SelectStmt *
parse_subselect(const char *sql)
{
	List	   *stmts = raw_parser(sql, RAW_PARSE_DEFAULT);
	RawStmt    *raw;
	SelectStmt *select;

	if (list_length(stmts) != 1)
		raise_invalid_subquery();
	raw = linitial_node(RawStmt, stmts);
	if (!IsA(raw->stmt, SelectStmt))
		raise_invalid_subquery();
	select = (SelectStmt *) raw->stmt;
	if (select->op != SETOP_NONE || select->targetList == NIL ||
		select->valuesLists != NIL || select->intoClause != NULL)
		raise_invalid_subquery();
	return select;
}

static bool
is_pivot_clause(Node *node)
{
	return node != NULL && nodeTag(node) == QH_NODE_PIVOT_CLAUSE;
}

/* the aggregate's argument: a String, Integer, Float or A_Star, or NULL */
static Node *
agg_argument(PivotClause *c)
{
	return c->agg_args != NIL ? (Node *) linitial(c->agg_args) : NULL;
}

static void
check_name(const char *name, const char *what)
{
	if (name == NULL || name[0] == '\0')
		raise_bad_node(psprintf("%s is missing.", what));
}

/*
 * The clause's fields agree with each other: one source, the aggregate of
 * a PIVOT, the IN list shaped for the number of FOR or value columns,
 * names present.  Every reader of the clause relies on this.
 */
static void
check_pivot_clause(PivotClause *c)
{
	int			ncols;
	ListCell   *lc;

	if ((c->relation == NULL) == (c->subselect == NULL))
		raise_bad_node("The clause needs exactly one source, a relation or a sub-select.");
	if (c->subselect != NULL)
	{
		SelectStmt *select = (SelectStmt *) c->subselect;

		/* one plain SELECT: its target list and FROM list are read */
		if (!IsA(select, SelectStmt) || select->op != SETOP_NONE ||
			select->targetList == NIL || select->valuesLists != NIL ||
			select->intoClause != NULL)
			raise_invalid_subquery();
	}
	if (c->relation)
		check_name(c->relation->relname, "The relation name");
	if (list_length(c->for_columns) == 0)
		raise_bad_node("The FOR list is empty.");
	foreach(lc, c->for_columns)
		check_name(strVal(lfirst(lc)), "A FOR column name");

	if (c->is_pivot)
	{
		check_name(c->agg_name, "The aggregate name");
		if (c->value_columns != NIL)
			raise_bad_node("A PIVOT clause has no value columns.");
		if (c->agg_arg_kind == PIVOT_ARG_COLUMN)
		{
			if (agg_argument(c) == NULL || !IsA(agg_argument(c), String))
				raise_bad_node("A column argument must be a column name.");
			check_name(strVal(agg_argument(c)), "The argument column name");
		}
		else if (c->agg_arg_kind == PIVOT_ARG_CONSTANT)
		{
			if (agg_argument(c) != NULL && IsA(agg_argument(c), String) &&
				strVal(agg_argument(c)) == NULL)
				raise_bad_node("The aggregate's argument is a NULL string.");
		}
		else
			raise_bad_node("The aggregate's argument kind is unknown.");
		ncols = list_length(c->for_columns);
	}
	else
	{
		if (list_length(c->value_columns) == 0)
			raise_bad_node("The value column list is empty.");
		foreach(lc, c->value_columns)
			check_name(strVal(lfirst(lc)), "A value column name");
		if (c->agg_name || c->agg_args || c->agg_alias)
			raise_bad_node("An UNPIVOT clause has no aggregate.");
		ncols = list_length(c->value_columns);
	}

	if (list_length(c->in_list) == 0)
		raise_bad_node("The IN list is empty.");
	if (ncols == 1 && list_length(c->in_list) != 1)
		raise_bad_node("With one column the IN list has a single member.");
	foreach(lc, c->in_list)
	{
		PivotInMember *m = lfirst(lc);
		ListCell   *ic;

		if (ncols == 1 ? (m->items == NIL || m->alias != NULL)
			: list_length(m->items) != ncols)
			raise_bad_node("An IN member does not match the number of columns.");
		foreach(ic, m->items)
		{
			PivotItem  *item = lfirst(ic);

			if (item->text == NULL)
				raise_bad_node("An IN item has no text.");
			if (!c->is_pivot)
				check_name(item->text, "An IN column name");
			/* the alias names an output column (PIVOT) or is a label */
			if (ncols == 1 || !c->is_pivot)
			{
				if (item->alias == NULL)
					raise_bad_node("An IN item has no alias.");
				if (c->is_pivot)
					check_name(item->alias, "An IN alias");
			}
		}
	}
}

/*
 * Reads a clause node from its text form.  Only a text that starts as the
 * clause node does reaches the server's reader (which checks every token
 * and reads no other node), so no other node kind is ever built from a
 * caller's text; then the sub-select is parsed and every field checked.
 */
static PivotClause *
read_clause_node(text *node_text)
{
	static const char prefix[] = "{PIVOTCLAUSE ";
	char	   *s = text_to_cstring(node_text);
	Node	   *node;

	if (strncmp(s, prefix, sizeof(prefix) - 1) != 0)
		raise_bad_node("The text is not a PIVOT/UNPIVOT clause node.");
	node = stringToNode(s);
	if (!is_pivot_clause(node))
		raise_bad_node("The text is not a PIVOT/UNPIVOT clause node.");
	return (PivotClause *) node;
}

static PivotClause *
read_pivot_clause(text *node_text)
{
	PivotClause *c = read_clause_node(node_text);

	if (c->subselect_text != NULL)
		c->subselect = (Node *) parse_subselect(c->subselect_text);
	check_pivot_clause(c);
	return c;
}

/* ================================================================
 * Names, literals and the sub-select's texts
 * ================================================================
 */

/* Longest prefix of at most PIVOT_KEY_MAX bytes that ends on a character. */
static char *
cut_key(const char *s)
{
	int			len = strlen(s);

	if (len > PIVOT_KEY_MAX)
		len = pg_mbcliplen(s, len, PIVOT_KEY_MAX);
	return pnstrdup(s, len);
}

/* The relation as the clause names it, each part quoted. */
static char *
relation_text(RangeVar *rv)
{
	StringInfoData buf;

	initStringInfo(&buf);
	if (rv->catalogname)
		appendStringInfo(&buf, "%s.", quote_identifier(rv->catalogname));
	if (rv->schemaname)
		appendStringInfo(&buf, "%s.", quote_identifier(rv->schemaname));
	appendStringInfoString(&buf, quote_identifier(rv->relname));
	return buf.data;
}

/* The relation's current name, qualified by its schema. */
static char *
relation_text_by_oid(Oid relid)
{
	char	   *name = get_rel_name(relid);

	if (name == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_TABLE),
				 errmsg("relation with OID %u does not exist", relid)));
	return quote_qualified_identifier(get_namespace_name(get_rel_namespace(relid)), name);
}

/* The position of the call's first argument after the clause of that type, or -1. */
static int
argument_of_type(FunctionCallInfo fcinfo, Oid typid)
{
	int			i;

	for (i = 1; i < PG_NARGS(); i++)
		if (get_fn_expr_argtype(fcinfo->flinfo, i) == typid)
			return i;
	return -1;
}

/*
 * A call as the parse hook writes it (see bind_clause) passes the source's
 * columns as a sub-select; the planner turns it into a call with their
 * current names (see pivot_impl_support).  Such a call cannot run as it is.
 */
static void
check_call_planned(FunctionCallInfo fcinfo)
{
	if (argument_of_type(fcinfo, RECORDOID) >= 0)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("the source columns of a PIVOT or UNPIVOT clause must be bound when the statement is planned")));
}

/*
 * The source's column names that the planner passed (the last argument of
 * a planned bound call, a text array), or NIL for a call without them.
 */
static List *
passed_names(FunctionCallInfo fcinfo)
{
	int			arg = argument_of_type(fcinfo, TEXTARRAYOID);
	Datum	   *elems;
	bool	   *nulls;
	int			nelems;
	List	   *names = NIL;
	int			i;

	if (arg < 0)
		return NIL;
	deconstruct_array(PG_GETARG_ARRAYTYPE_P(arg), TEXTOID, -1, false, TYPALIGN_INT,
					  &elems, &nulls, &nelems);
	for (i = 0; i < nelems; i++)
	{
		if (nulls[i])
			raise_bad_node("A source column name is NULL.");
		names = lappend(names, TextDatumGetCString(elems[i]));
	}
	if (names == NIL)
		raise_bad_node("The source has no columns.");
	return names;
}

/*
 * The source relation a call of the form earlier views store passes as its
 * second argument, else none.
 */
static Oid
bound_relation(FunctionCallInfo fcinfo)
{
	if (PG_NARGS() > 1 && get_fn_expr_argtype(fcinfo->flinfo, 1) == REGCLASSOID)
		return PG_GETARG_OID(1);
	return InvalidOid;
}

/* The source of the generated SQL: the relation, or the sub-select with an alias. */
static char *
source_text(PivotClause *c, FunctionCallInfo fcinfo)
{
	if (OidIsValid(bound_relation(fcinfo)))
		return relation_text_by_oid(bound_relation(fcinfo));
	if (PG_NARGS() > 1 && !PG_ARGISNULL(1))
		return text_to_cstring(PG_GETARG_TEXT_PP(1));
	if (c->relation)
		return relation_text(c->relation);
	if (c->subselect_text == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("the source of the PIVOT/UNPIVOT clause must be given as SQL text")));
	/* the line break ends a trailing comment of the sub-select's text */
	return psprintf("(%s\n) AS %s", c->subselect_text, PIVOT_SOURCE_ALIAS);
}

/*
 * The aggregate as the generated query calls it: the one the parser bound
 * the clause to (the argument of type regprocedure of a bound call), by its
 * schema and current name; else the clause's name, found by the search
 * path.
 */
static const char *
aggregate_text(PivotClause *c, FunctionCallInfo fcinfo)
{
	int			arg = argument_of_type(fcinfo, REGPROCEDUREOID);
	HeapTuple	tuple;
	char	   *result;
	Form_pg_proc proc;

	if (arg < 0)
		return quote_identifier(c->agg_name);
	tuple = SearchSysCache1(PROCOID, PG_GETARG_DATUM(arg));
	if (!HeapTupleIsValid(tuple))
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_FUNCTION),
				 errmsg("function with OID %u does not exist", PG_GETARG_OID(arg))));
	proc = (Form_pg_proc) GETSTRUCT(tuple);
	result = quote_qualified_identifier(get_namespace_name(proc->pronamespace),
										NameStr(proc->proname));
	ReleaseSysCache(tuple);
	return result;
}

static void unrecognized_value(Node *node) pg_attribute_noreturn();

static void
unrecognized_value(Node *node)
{
	elog(ERROR, "unrecognized Value's node type: %d", node ? (int) nodeTag(node) : 0);
}

/*
 * Writes one target expression of a sub-select: a column reference (its
 * last name), a constant in its literal form, or an operator expression in
 * parentheses with blanks around the operator.  Returns true when the
 * expression is not a plain column reference.
 */
static bool
deparseParseNode(Node *node, StringInfo buf)
{
	if (node == NULL)
		raise_invalid_subquery();

	check_stack_depth();
	switch (nodeTag(node))
	{
		case T_ColumnRef:
			{
				ColumnRef  *ref = (ColumnRef *) node;
				Node	   *last = llast(ref->fields);

				if (list_length(ref->fields) == 4 &&
					IsA(linitial(ref->fields), String) &&
					strcmp(strVal(linitial(ref->fields)), get_database_name(MyDatabaseId)) != 0)
					ereport(ERROR,
							(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
							 errmsg("cross-database references are not implemented: %s",
									NameListToString(ref->fields))));
				if (IsA(last, A_Star))
					ereport(ERROR,
							(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
							 errmsg("We don't support '*' as targets in sub-query now.")));
				appendStringInfoString(buf, quote_identifier(strVal(last)));
				return false;
			}
		case T_A_Const:
			{
				A_Const    *con = (A_Const *) node;

				if (con->isnull)
					unrecognized_value(NULL);
				switch (nodeTag(&con->val))
				{
					case T_String:
						appendStringInfoString(buf, quote_literal_cstr(strVal(&con->val)));
						break;
					case T_BitString:
						{
							/* held as b0101 or x1F */
							const char *bits = con->val.bsval.bsval;

							appendStringInfo(buf, "%c%s", bits[0] == 'x' ? 'X' : 'B',
											 quote_literal_cstr(bits + 1));
							break;
						}
					case T_Integer:
						appendStringInfo(buf, "%d", intVal(&con->val));
						break;
					case T_Float:
						appendStringInfoString(buf, castNode(Float, &con->val)->fval);
						break;
					default:
						unrecognized_value((Node *) &con->val);
				}
				return true;
			}
		case T_A_Expr:
			{
				A_Expr	   *expr = (A_Expr *) node;
				ListCell   *lc;
				bool		qualified = list_length(expr->name) > 1;

				if (expr->kind != AEXPR_OP)
					raise_invalid_subquery();
				appendStringInfoChar(buf, '(');
				if (expr->lexpr)
				{
					deparseParseNode(expr->lexpr, buf);
					appendStringInfoChar(buf, ' ');
				}
				if (qualified)
					appendStringInfoString(buf, "OPERATOR(");
				foreach(lc, expr->name)
				{
					Node	   *name = lfirst(lc);

					if (!IsA(name, String))
						unrecognized_value(name);
					/* schema names are identifiers, the operator itself is not */
					if (lnext(expr->name, lc) != NULL)
						appendStringInfo(buf, "%s.", quote_identifier(strVal(name)));
					else
						appendStringInfoString(buf, strVal(name));
				}
				if (qualified)
					appendStringInfoChar(buf, ')');
				appendStringInfoChar(buf, ' ');
				deparseParseNode(expr->rexpr, buf);
				appendStringInfoChar(buf, ')');
				return true;
			}
		default:
			raise_invalid_subquery();
	}
}

/*
 * With a buffer, writes the target list ("expr AS name" or "expr",
 * separated by ","); without one, returns the output names.
 */
static List *
deparseTargetList(List *targetList, StringInfo buf)
{
	List	   *names = NIL;
	ListCell   *lc;

	foreach(lc, targetList)
	{
		ResTarget  *rt = lfirst_node(ResTarget, lc);
		StringInfoData expr;
		bool		is_expr;

		initStringInfo(&expr);
		is_expr = deparseParseNode(rt->val, &expr);
		if (is_expr && rt->name == NULL)
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
					 errmsg("The target entry(except for columns) of sub-query should have a alias!")));
		if (buf)
		{
			if (lc != list_head(targetList))
				appendStringInfoChar(buf, ',');
			if (rt->name)
				appendStringInfo(buf, "%s AS %s", expr.data, quote_identifier(rt->name));
			else
				appendStringInfoString(buf, expr.data);
		}
		else if (rt->name)
			names = lappend(names, rt->name);
		else
			names = lappend(names, strVal(llast(castNode(ColumnRef, rt->val)->fields)));
		pfree(expr.data);
	}
	return names;
}

static void
deparseFromClause(SelectStmt *select, StringInfo buf)
{
	ListCell   *lc;

	foreach(lc, select->fromClause)
	{
		Node	   *item = lfirst(lc);
		RangeVar   *rv;

		if (!IsA(item, RangeVar))
			elog(ERROR, "unrecognized node type: %d", (int) nodeTag(item));
		rv = (RangeVar *) item;
		if (lc != list_head(select->fromClause))
			appendStringInfoChar(buf, ',');
		appendStringInfo(buf, "%s ", relation_text(rv));
		if (rv->alias)
		{
			ListCell   *cc;

			appendStringInfo(buf, "as %s ", quote_identifier(rv->alias->aliasname));
			if (rv->alias->colnames != NIL)
			{
				appendStringInfoChar(buf, '(');
				foreach(cc, rv->alias->colnames)
					appendStringInfo(buf, "%s%s", quote_identifier(strVal(lfirst(cc))),
									 lnext(rv->alias->colnames, cc) ? ", " : ") ");
			}
		}
	}
}

typedef struct SourceColumn
{
	Oid			typid;
	char		name[NAMEDATALEN];
} SourceColumn;

/*
 * The output columns of a sub-select: its target list run once over its
 * FROM list with no rows.  Its own WHERE and later clauses are not needed.
 */
static List *
getSubqueryInfo(SelectStmt *select)
{
	MemoryContext caller = CurrentMemoryContext;
	StringInfoData sql;
	List	   *result = NIL;
	int			ret;
	int			i;

	initStringInfo(&sql);
	appendStringInfoString(&sql, "SELECT ");
	deparseTargetList(select->targetList, &sql);
	if (select->fromClause != NIL)
	{
		appendStringInfoString(&sql, " FROM ");
		deparseFromClause(select, &sql);
	}
	appendStringInfoString(&sql, " WHERE 0=1; ");

	if ((ret = SPI_connect()) != SPI_OK_CONNECT)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("getSubqueryInfo: SPI_connect failed ret:%d", ret)));
	ret = SPI_execute(sql.data, true, 1);
	if (ret != SPI_OK_SELECT)
	{
		SPI_finish();
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("getTagetListType: SPI_execute failed ret:%d", ret)));
	}
	for (i = 0; i < SPI_tuptable->tupdesc->natts; i++)
	{
		Form_pg_attribute att = TupleDescAttr(SPI_tuptable->tupdesc, i);
		MemoryContext old = MemoryContextSwitchTo(caller);
		SourceColumn *col = palloc0(sizeof(SourceColumn));

		col->typid = att->atttypid;
		strlcpy(col->name, NameStr(att->attname), NAMEDATALEN);
		result = lappend(result, col);
		MemoryContextSwitchTo(old);
	}
	if (SPI_finish() != SPI_OK_FINISH)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("invalid source data SQL statement"),
				 errdetail("getTagetListType: SPI_SPI_finish failed!")));
	return result;
}

/*
 * The source's columns, from the relation (the one bound at parse time when
 * relid is valid) or the sub-select.
 */
static List *
source_columns(PivotClause *c, Oid relid)
{
	List	   *result = NIL;

	if (c->relation)
	{
		Relation	rel = OidIsValid(relid) ? table_open(relid, AccessShareLock)
			: table_openrv(c->relation, AccessShareLock);
		TupleDesc	desc = RelationGetDescr(rel);
		int			i;

		for (i = 0; i < desc->natts; i++)
		{
			Form_pg_attribute att = TupleDescAttr(desc, i);
			SourceColumn *col;

			if (att->attisdropped)
				continue;
			col = palloc0(sizeof(SourceColumn));
			col->typid = att->atttypid;
			strlcpy(col->name, NameStr(att->attname), NAMEDATALEN);
			result = lappend(result, col);
		}
		table_close(rel, AccessShareLock);
		return result;
	}
	if (c->subselect == NULL || !IsA(c->subselect, SelectStmt))
		raise_invalid_subquery();
	return getSubqueryInfo((SelectStmt *) c->subselect);
}

/* Output names of the source, in order (no catalog access for a sub-select). */
static List *
source_names(PivotClause *c, Oid relid)
{
	List	   *names = NIL;
	ListCell   *lc;

	if (c->subselect)
		return deparseTargetList(((SelectStmt *) c->subselect)->targetList, NULL);
	foreach(lc, source_columns(c, relid))
		names = lappend(names, ((SourceColumn *) lfirst(lc))->name);
	return names;
}

static bool
name_in_strings(const char *name, List *strings)
{
	ListCell   *lc;

	foreach(lc, strings)
		if (strcmp(name, strVal(lfirst(lc))) == 0)
			return true;
	return false;
}

/* True when the name is the text of an item of any IN member. */
static bool
name_in_items(const char *name, List *in_list)
{
	ListCell   *lc;

	foreach(lc, in_list)
	{
		ListCell   *ic;

		foreach(ic, ((PivotInMember *) lfirst(lc))->items)
			if (strcmp(name, ((PivotItem *) lfirst(ic))->text) == 0)
				return true;
	}
	return false;
}

static bool
is_argument_column(PivotClause *c, const char *name)
{
	return c->agg_arg_kind == PIVOT_ARG_COLUMN && strcmp(name, strVal(agg_argument(c))) == 0;
}

/*
 * The items' texts joined with "_": an item is appended only while the
 * name built so far plus the item stays below NAMEDATALEN - 1 bytes.
 */
static char *
joined_item_texts(PivotInMember *m)
{
	StringInfoData buf;
	ListCell   *lc;

	initStringInfo(&buf);
	foreach(lc, m->items)
	{
		const char *t = ((PivotItem *) lfirst(lc))->text;

		if (buf.len + (int) strlen(t) < NAMEDATALEN - 1)
		{
			if (buf.len > 0)
				appendStringInfoChar(&buf, '_');
			appendStringInfoString(&buf, t);
		}
	}
	return buf.data;
}

/* ================================================================
 * Column definition lists
 * ================================================================
 */

/*
 * The aggregate over nargs (0 or 1) arguments of the given type, found by
 * the search path with the server's function resolution; its result type
 * in *rettype.
 */
static Oid
resolve_aggregate(const char *funcname, int nargs, Oid argtype, Oid *rettype)
{
	List	   *name = list_make1(makeString(pstrdup(funcname)));
	Oid			funcid = InvalidOid;
	bool		retset;
	int			nvargs;
	Oid			vatype;
	Oid		   *true_typeids;
	FuncDetailCode code;

	*rettype = InvalidOid;
	code = func_get_detail(name, NIL, NIL, nargs, &argtype, false, false, false,
						   &funcid, rettype, &retset, &nvargs, &vatype,
						   &true_typeids, NULL);
	if (code == FUNCDETAIL_AGGREGATE && OidIsValid(*rettype) && nargs > 0)
		*rettype = enforce_generic_type_consistency(&argtype, true_typeids, 1,
													*rettype, true);
	if (code != FUNCDETAIL_AGGREGATE || !OidIsValid(*rettype))
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_FUNCTION),
				 errmsg("function \"%s\" does not exist", funcname)));
	return funcid;
}

/* The result type of the aggregate over one argument of the given type. */
static Oid
getAggFuncRetType(const char *funcname, Oid argtype)
{
	Oid			rettype;

	resolve_aggregate(funcname, 1, argtype, &rettype);
	return rettype;
}

/*
 * The aggregate a PIVOT clause calls: over its argument column (of the
 * given type), or over the constant or star it names.
 */
static Oid
clause_aggregate(PivotClause *c, Oid argtype)
{
	Node	   *arg = agg_argument(c);
	Oid			rettype;

	if (c->agg_arg_kind != PIVOT_ARG_COLUMN)
	{
		if (arg != NULL && IsA(arg, A_Star))
			return resolve_aggregate(c->agg_name, 0, InvalidOid, &rettype);
		if (arg != NULL && IsA(arg, Integer))
			argtype = INT4OID;
		else if (arg != NULL && IsA(arg, Float))
			argtype = NUMERICOID;
		else
			argtype = UNKNOWNOID;	/* a string or NULL */
	}
	return resolve_aggregate(c->agg_name, 1, argtype, &rettype);
}

static void
add_column(RangeFunction *r, const char *name, Oid typid)
{
	r->coldeflist = lappend(r->coldeflist, makeColumnDef(name, typid, -1, InvalidOid));
}

/* Returns the aggregate the clause calls. */
static Oid
fixColdefListForPivot(PivotClause *c, RangeFunction *r)
{
	Oid			argtype = InvalidOid;
	Oid			cattype;
	ListCell   *lc;

	foreach(lc, source_columns(c, InvalidOid))
	{
		SourceColumn *col = lfirst(lc);

		if (is_argument_column(c, col->name))
			argtype = col->typid;
		else if (!name_in_strings(col->name, c->for_columns))
			add_column(r, col->name, col->typid);
	}

	if (c->agg_arg_kind == PIVOT_ARG_COLUMN)
	{
		if (!OidIsValid(argtype))
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
					 errmsg("The column argument of the aggregation function does not exist!")));
		cattype = getAggFuncRetType(c->agg_name, argtype);
	}
	else
		cattype = TEXTOID;

	foreach(lc, c->in_list)
	{
		PivotInMember *m = lfirst(lc);
		ListCell   *ic;

		if (list_length(c->for_columns) == 1)
		{
			foreach(ic, m->items)
			{
				const char *name = ((PivotItem *) lfirst(ic))->alias;

				if (strlen(name) >= NAMEDATALEN - 1)
					ereport(ERROR,
							(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
							 errmsg("The pivot_in_clause member's length can't more than %d",
									NAMEDATALEN)));
				if (c->agg_alias && strlen(c->agg_alias) + strlen(name) < NAMEDATALEN - 2)
					name = psprintf("%s_%s", name, c->agg_alias);
				add_column(r, name, cattype);
			}
		}
		else
		{
			char	   *name = m->alias ? cut_key(m->alias) : joined_item_texts(m);

			if (c->agg_alias && strlen(c->agg_alias) + strlen(name) < NAMEDATALEN - 2)
				name = psprintf("%s_%s", name, c->agg_alias);
			add_column(r, name, cattype);
		}
	}

	if (list_length(r->coldeflist) < 2)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("invalid source data SQL statement"),
				 errdetail("The provided SQL must return more than 2 columns!")));
	return clause_aggregate(c, argtype);
}

static void
fixColdefListForUnpivot(PivotClause *c, RangeFunction *r)
{
	List	   *columns = source_columns(c, InvalidOid);
	Oid			valtype = InvalidOid;
	ListCell   *lc;

	foreach(lc, c->in_list)
	{
		ListCell   *ic;

		foreach(ic, ((PivotInMember *) lfirst(lc))->items)
		{
			const char *name = ((PivotItem *) lfirst(ic))->text;
			SourceColumn *found = NULL;
			ListCell   *cc;

			foreach(cc, columns)
			{
				if (strcmp(((SourceColumn *) lfirst(cc))->name, name) == 0)
				{
					found = lfirst(cc);
					break;
				}
			}
			if (found == NULL)
				ereport(ERROR,
						(errcode(ERRCODE_SYNTAX_ERROR),
						 errmsg("'%s' invalid identifier!", name)));
			if (!OidIsValid(valtype))
				valtype = found->typid;
			else if (found->typid != valtype)
				ereport(ERROR,
						(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						 errmsg("invalid source data SQL statement"),
						 errdetail("in_clause list every column must is same datatype[%s]", name)));
		}
	}

	foreach(lc, columns)
	{
		SourceColumn *col = lfirst(lc);

		if (!name_in_items(col->name, c->in_list))
			add_column(r, col->name, col->typid);
	}
	foreach(lc, c->for_columns)
		add_column(r, strVal(lfirst(lc)), TEXTOID);
	foreach(lc, c->value_columns)
		add_column(r, strVal(lfirst(lc)), valtype);

	if (r->coldeflist == NIL)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("invalid source data SQL statement"),
				 errdetail("The provided SQL must return more than 1 columns!")));
}

/* ================================================================
 * Parse hook and module entry
 * ================================================================
 */

static preTransformRangeFunction_hook_type prev_preTransformRangeFunction_hook = NULL;

/* The clause node of a PIVOT/UNPIVOT range function, or NULL. */
static PivotClause *
range_function_clause(RangeFunction *r)
{
	Node	   *first;

	if (r == NULL || list_length(r->functions) != 2)
		return NULL;
	first = linitial(r->functions);
	if (first == NULL || !IsA(first, List) || list_length((List *) first) < 1)
		return NULL;
	first = linitial((List *) first);
	return is_pivot_clause(first) ? (PivotClause *) first : NULL;
}

static bool
find_parameter_ref(Node *node, void *context)
{
	if (node == NULL)
		return false;
	if (IsA(node, ParamRef))
		return true;
	return raw_expression_tree_walker(node, find_parameter_ref, context);
}

static bool
find_parameter(Node *node, void *context)
{
	if (node == NULL)
		return false;
	if (IsA(node, Param) && ((Param *) node)->paramkind == PARAM_EXTERN)
		return true;
	if (IsA(node, Query))
		return query_tree_walker((Query *) node, find_parameter, context, 0);
	return expression_tree_walker(node, find_parameter, context);
}

static void raise_parameter_in_subselect(void) pg_attribute_noreturn();

static void
raise_parameter_in_subselect(void)
{
	ereport(ERROR,
			(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
			 errmsg("the sub-select of a PIVOT or UNPIVOT clause cannot use parameters or variables"),
			 errdetail("The sub-select is run on its own, where the statement's parameters do not exist.")));
}

/*
 * The sub-select runs as a text of its own, without the parameters of the
 * statement around it, so a parameter in it could never be given a value:
 * refused here rather than at every execution.  $n is seen in the raw
 * tree; a variable of a procedural language becomes a parameter only when
 * the parser's hooks resolve it, so with such hooks present the
 * sub-select is analysed in this statement's context too.
 */
static void
refuse_parameter_refs(PivotClause *c)
{
	if (c->subselect != NULL && find_parameter_ref(c->subselect, NULL))
		raise_parameter_in_subselect();
}

static void
refuse_parameters(ParseState *pstate, PivotClause *c)
{
	Query	   *query;

	if (c->subselect == NULL ||
		(pstate->p_pre_columnref_hook == NULL && pstate->p_post_columnref_hook == NULL &&
		 pstate->p_paramref_hook == NULL))
		return;
	query = parse_sub_analyze(copyObject(c->subselect), pstate, NULL, false, true);
	if (find_parameter((Node *) query, NULL))
		raise_parameter_in_subselect();
}

static Node *
string_constant(const char *str)
{
	A_Const    *n = makeNode(A_Const);

	n->val.sval.type = T_String;
	n->val.sval.sval = pstrdup(str);
	n->location = -1;
	return (Node *) n;
}

/* An object's oid as a constant of a reg* type, which records a dependency. */
static Node *
oid_constant(Oid oid, const char *typname)
{
	TypeCast   *cast = makeNode(TypeCast);

	cast->arg = string_constant(psprintf("%u", oid));
	cast->typeName = SystemTypeName(pstrdup(typname));
	cast->location = -1;
	return (Node *) cast;
}

/*
 * The text of a source query with every relation, function, operator and
 * type it uses named by its schema, so that it reads the same objects
 * whatever the search path of the statement that runs it holds.
 */
static char *
qualified_query_text(Query *query)
{
	OverrideSearchPath *path;
	char	   *text;

	/* with nothing but pg_catalog visible, the deparser names every schema */
	path = GetOverrideSearchPath(CurrentMemoryContext);
	path->schemas = NIL;
	path->addCatalog = true;
	path->addTemp = false;
	PushOverrideSearchPath(path);
	text = pg_get_querydef(query, false);
	PopOverrideSearchPath();
	return text;
}

/*
 * A sub-select source runs as a statement of its own: it is analysed
 * apart from the statement around it, so that a reference to one of that
 * statement's items is refused now.
 */
static Query *
analyse_subselect_alone(ParseState *pstate, PivotClause *c)
{
	ParseState *parent = make_parsestate(NULL);
	Query	   *query;

	/* for error positions only: the statement's other items stay out of reach */
	parent->p_sourcetext = pstate->p_sourcetext;
	query = parse_sub_analyze(copyObject(c->subselect), parent, NULL, false, true);
	free_parsestate(parent);
	return query;
}

/* "#n", the n-th of the source's columns (from 1) in a bound clause. */
static char *
column_placeholder(const char *name, List *names)
{
	ListCell   *lc;

	foreach(lc, names)
		if (strcmp(name, (char *) lfirst(lc)) == 0)
			return psprintf("#%d", foreach_current_index(lc) + 1);
	ereport(ERROR,
			(errcode(ERRCODE_UNDEFINED_COLUMN),
			 errmsg("column \"%s\" does not exist", name)));
	return NULL;				/* keep compiler quiet */
}

/* The current name that "#n" stands for. */
static char *
placeholder_column(const char *text, List *names)
{
	char	   *end;
	long		n;

	if (text == NULL || text[0] != '#')
		raise_bad_node("A source column of the clause is not bound.");
	errno = 0;
	n = strtol(text + 1, &end, 10);
	if (errno != 0 || end == text + 1 || *end != '\0' || n < 1 || n > list_length(names))
		raise_bad_node("A source column of the clause is not bound.");
	return list_nth(names, n - 1);
}

/*
 * The source columns a clause reads, written as "#n" for a bound call or
 * back as names (map NULL: to placeholders from names; else from the
 * placeholders to map's names): the aggregate's argument and the FOR
 * columns of a PIVOT, the columns the IN items of an UNPIVOT name.
 */
static void
map_clause_columns(PivotClause *c, List *names, bool to_placeholders)
{
	ListCell   *lc;

#define MAP_NAME(s) (to_placeholders ? column_placeholder((s), names) : placeholder_column((s), names))
	if (c->is_pivot)
	{
		if (c->agg_arg_kind == PIVOT_ARG_COLUMN && agg_argument(c) != NULL &&
			IsA(agg_argument(c), String))
			linitial(c->agg_args) = makeString(MAP_NAME(strVal(agg_argument(c))));
		foreach(lc, c->for_columns)
			lfirst(lc) = makeString(MAP_NAME(strVal(lfirst(lc))));
		return;
	}
	foreach(lc, c->in_list)
	{
		ListCell   *ic;

		foreach(ic, ((PivotInMember *) lfirst(lc))->items)
		{
			PivotItem  *item = lfirst(ic);

			item->text = MAP_NAME(item->text);
		}
	}
#undef MAP_NAME
}

/*
 * The source's columns as the bound call passes them:
 *   (SELECT ROW(pivot_source.a, ...) FROM source AS pivot_source WHERE false)
 * The parser binds each to its column by number, so a view over the clause
 * depends on them as on any column it reads, and writes them by their
 * current names; the planner reads them from there (pivot_impl_support)
 * and the sub-select never runs.
 */
static Node *
bound_columns_sublink(PivotClause *c, Oid relid, List *names)
{
	SelectStmt *select = makeNode(SelectStmt);
	RowExpr    *row = makeNode(RowExpr);
	ResTarget  *target = makeNode(ResTarget);
	SubLink    *sublink = makeNode(SubLink);
	A_Const    *never;
	ListCell   *lc;

	foreach(lc, names)
	{
		ColumnRef  *ref = makeNode(ColumnRef);

		ref->fields = list_make2(makeString(PIVOT_SOURCE_ALIAS), makeString(pstrdup(lfirst(lc))));
		ref->location = -1;
		row->args = lappend(row->args, ref);
	}
	row->row_format = COERCE_EXPLICIT_CALL;
	row->location = -1;
	target->val = (Node *) row;
	target->location = -1;
	select->targetList = list_make1(target);
	if (OidIsValid(relid))
	{
		RangeVar   *rv = makeRangeVar(get_namespace_name(get_rel_namespace(relid)),
									  get_rel_name(relid), -1);

		rv->alias = makeAlias(PIVOT_SOURCE_ALIAS, NIL);
		select->fromClause = list_make1(rv);
	}
	else
	{
		RangeSubselect *sub = makeNode(RangeSubselect);

		sub->subquery = copyObject(c->subselect);
		sub->alias = makeAlias(PIVOT_SOURCE_ALIAS, NIL);
		select->fromClause = list_make1(sub);
	}
	never = makeNode(A_Const);
	never->val.boolval.type = T_Boolean;
	never->val.boolval.boolval = false;
	never->location = -1;
	select->whereClause = (Node *) never;
	sublink->subLinkType = EXPR_SUBLINK;
	sublink->subselect = (Node *) select;
	sublink->location = -1;
	return (Node *) sublink;
}

/*
 * True when the functions of the call's schema (or of the search path)
 * include the forms that take the source's columns bound.
 */
static bool
bound_forms_installed(List *funcname)
{
	Oid			argtypes[1] = {INTERNALOID};
	List	   *name = list_length(funcname) > 1
		? list_make2(linitial(funcname), makeString("pivot_impl_support"))
		: list_make1(makeString("pivot_impl_support"));

	return OidIsValid(LookupFuncName(name, 1, argtypes, true));
}

/*
 * Binds the call of pivot_impl or unpivot_impl to what the clause names,
 * as the parser binds any other statement: the function is the one of this
 * extension, the relation and the aggregate are passed by oid, and the
 * source's columns (of the relation or of the sub-select, whose own reads
 * are bound as any sub-select's) as a sub-select that the parser binds by
 * column number.  The clause's text then names no source column: it holds
 * "#n" for the n-th.  A view over the clause depends on all of them and
 * keeps reading them whatever the reader's search path or later renames.
 */
static void
bind_clause(ParseState *pstate, PivotClause *c, FuncCall *call, Oid relid, Oid aggid)
{
	Oid			extoid = get_extension_oid("qdb_utils_function", true);
	PivotClause *stored;
	Query	   *subquery = NULL;
	List	   *names;
	List	   *args;

	if (OidIsValid(extoid))
		call->funcname = list_make2(makeString(get_namespace_name(get_extension_schema(extoid))),
									llast(call->funcname));
	if (c->subselect != NULL)
		subquery = analyse_subselect_alone(pstate, c);

	if (!bound_forms_installed(call->funcname))
	{
		/*
		 * An installation made before the columns were bound has only the
		 * forms that take the clause with its names: the relation named by
		 * its schema, a sub-select as qualified text.
		 */
		if (OidIsValid(relid))
			c->relation->schemaname = get_namespace_name(get_rel_namespace(relid));
		args = list_make1(string_constant(nodeToString(c)));
		if (OidIsValid(relid))
			args = lappend(args, oid_constant(relid, "regclass"));
		else if (subquery != NULL)
			args = lappend(args, string_constant(psprintf("(%s)\n AS %s",
														  qualified_query_text(subquery),
														  PIVOT_SOURCE_ALIAS)));
		if (OidIsValid(aggid))
			args = lappend(args, oid_constant(aggid, "regprocedure"));
		call->args = args;
		return;
	}

	names = source_names(c, relid);

	stored = copyObject(c);
	stored->relation = NULL;
	stored->subselect = NULL;
	stored->subselect_text = NULL;
	map_clause_columns(stored, names, true);

	args = list_make1(string_constant(nodeToString(stored)));
	if (OidIsValid(relid))
		args = lappend(args, oid_constant(relid, "regclass"));
	if (OidIsValid(aggid))
		args = lappend(args, oid_constant(aggid, "regprocedure"));
	args = lappend(args, bound_columns_sublink(c, relid, names));
	call->args = args;
}

/* ================================================================
 * Planning a bound call
 * ================================================================
 */

/*
 * What a walk over the range tables of a source query does: it collects
 * every relation (and view) the query reads, for the plan's invalidation,
 * and, when asked, turns the views the rewriter expanded back into views.
 * An expanded view is a sub-select that keeps the view's oid; written as
 * text it is the view again, so that the text reads it as the view's owner
 * and with its barrier, as the view is read.
 */
typedef struct SourceWalk
{
	List	   *relids;
	bool		unexpand;
} SourceWalk;

static bool
walk_source_rtes(Node *node, void *context)
{
	SourceWalk *walk = (SourceWalk *) context;

	if (node == NULL)
		return false;
	if (IsA(node, RangeTblEntry))
	{
		RangeTblEntry *rte = (RangeTblEntry *) node;

		if (OidIsValid(rte->relid))
			walk->relids = lappend_oid(walk->relids, rte->relid);
		if (walk->unexpand && rte->rtekind == RTE_SUBQUERY && OidIsValid(rte->relid))
		{
			rte->rtekind = RTE_RELATION;
			rte->relkind = RELKIND_VIEW;
			rte->subquery = NULL;
			rte->security_barrier = false;
		}
		return false;
	}
	if (IsA(node, Query))
		return query_tree_walker((Query *) node, walk_source_rtes, context,
								 QTW_EXAMINE_RTES_BEFORE);
	return expression_tree_walker(node, walk_source_rtes, context);
}

PG_FUNCTION_INFO_V1(pivot_impl_support);

/*
 * Planner support of the bound calls: the call becomes one with the
 * clause's source columns written by their current names, the source as
 * SQL text (the relation by its current qualified name, or the sub-select
 * as the view now stores it) and the list of the source's column names,
 * so that the clause reads the columns it was bound to whatever they are
 * called now.  The plan depends on every relation the source reads, so a
 * rename makes it planned again.
 */
Datum
pivot_impl_support(PG_FUNCTION_ARGS)
{
	Node	   *rawreq = (Node *) PG_GETARG_POINTER(0);
	SupportRequestSimplify *req;
	FuncExpr   *call;
	Const	   *clause_const;
	Const	   *agg_const = NULL;
	SubLink    *sublink;
	Query	   *query;
	TargetEntry *te;
	RangeTblEntry *rte;
	PivotClause *c;
	List	   *names = NIL;
	List	   *args;
	Datum	   *elems;
	const char *source;
	Oid			argtypes[4];
	int			nargs = 0;
	Oid			funcid;
	FuncExpr   *result;
	ListCell   *lc;
	int			i;

	if (!IsA(rawreq, SupportRequestSimplify))
		PG_RETURN_POINTER(NULL);
	req = (SupportRequestSimplify *) rawreq;
	call = req->fcall;
	if (list_length(call->args) < 2 || !IsA(linitial(call->args), Const) ||
		!IsA(llast(call->args), SubLink))
		PG_RETURN_POINTER(NULL);
	clause_const = linitial(call->args);
	sublink = llast(call->args);
	foreach(lc, call->args)
		if (IsA(lfirst(lc), Const) && ((Const *) lfirst(lc))->consttype == REGPROCEDUREOID)
			agg_const = lfirst(lc);
	if (clause_const->constisnull || clause_const->consttype != TEXTOID ||
		(agg_const != NULL && agg_const->constisnull) ||
		sublink->subLinkType != EXPR_SUBLINK || !IsA(sublink->subselect, Query))
		PG_RETURN_POINTER(NULL);
	query = (Query *) sublink->subselect;
	if (list_length(query->targetList) != 1 || query->rtable == NIL)
		PG_RETURN_POINTER(NULL);
	te = linitial(query->targetList);
	rte = rt_fetch(1, query->rtable);
	if (!IsA(te->expr, RowExpr) ||
		(rte->rtekind != RTE_RELATION && rte->rtekind != RTE_SUBQUERY))
		PG_RETURN_POINTER(NULL);

	/* the current name of each bound column */
	foreach(lc, ((RowExpr *) te->expr)->args)
	{
		Var		   *var = lfirst(lc);

		if (!IsA(var, Var) || var->varno != 1 || var->varlevelsup != 0 || var->varattno <= 0)
			PG_RETURN_POINTER(NULL);
		if (OidIsValid(rte->relid))
			names = lappend(names, get_attname(rte->relid, var->varattno, false));
		else
		{
			TargetEntry *ste = get_tle_by_resno(rte->subquery->targetList, var->varattno);

			if (ste == NULL || ste->resjunk || ste->resname == NULL)
				PG_RETURN_POINTER(NULL);
			names = lappend(names, ste->resname);
		}
	}
	if (names == NIL)
		PG_RETURN_POINTER(NULL);

	c = read_clause_node(DatumGetTextPP(clause_const->constvalue));
	map_clause_columns(c, names, false);
	if (OidIsValid(rte->relid))
	{
		c->relation = makeRangeVar(get_namespace_name(get_rel_namespace(rte->relid)),
								   get_rel_name(rte->relid), -1);
		source = relation_text_by_oid(rte->relid);
	}
	else
	{
		Query	   *sub = copyObject(rte->subquery);
		SourceWalk	unexpand = {NIL, true};

		walk_source_rtes((Node *) sub, &unexpand);
		c->subselect_text = qualified_query_text(sub);
		source = psprintf("(%s)\n AS %s", c->subselect_text, PIVOT_SOURCE_ALIAS);
	}
	if (req->root != NULL)
	{
		SourceWalk	collect = {NIL, false};

		walk_source_rtes((Node *) query, &collect);
		req->root->glob->relationOids = list_concat(req->root->glob->relationOids,
													collect.relids);
	}

	args = list_make2(makeConst(TEXTOID, -1, DEFAULT_COLLATION_OID, -1,
								CStringGetTextDatum(nodeToString(c)), false, false),
					  makeConst(TEXTOID, -1, DEFAULT_COLLATION_OID, -1,
								CStringGetTextDatum(source), false, false));
	argtypes[nargs++] = TEXTOID;
	argtypes[nargs++] = TEXTOID;
	if (c->is_pivot)
	{
		if (agg_const == NULL)
			PG_RETURN_POINTER(NULL);
		args = lappend(args, copyObject(agg_const));
		argtypes[nargs++] = REGPROCEDUREOID;
	}
	elems = palloc(sizeof(Datum) * list_length(names));
	i = 0;
	foreach(lc, names)
		elems[i++] = CStringGetTextDatum((char *) lfirst(lc));
	args = lappend(args, makeConst(TEXTARRAYOID, -1, InvalidOid, -1,
								   PointerGetDatum(construct_array(elems, i, TEXTOID, -1, false,
																   TYPALIGN_INT)),
								   false, false));
	argtypes[nargs++] = TEXTARRAYOID;

	funcid = LookupFuncName(list_make2(makeString(get_namespace_name(get_func_namespace(call->funcid))),
									   makeString(c->is_pivot ? "pivot_impl" : "unpivot_impl")),
							nargs, argtypes, false);
	result = makeFuncExpr(funcid, RECORDOID, args, InvalidOid, call->inputcollid,
						  COERCE_EXPLICIT_CALL);
	result->funcretset = true;
	result->location = call->location;
	PG_RETURN_POINTER(result);
}

/*
 * Gives a PIVOT or UNPIVOT range function its column definition list and
 * leaves only the call of pivot_impl or unpivot_impl; passes any other
 * range function to the hook that was installed before.
 */
void
pivot_preTransformRangeFunction(ParseState *pstate, RangeFunction *r)
{
	PivotClause *c = range_function_clause(r);
	Oid			relid = InvalidOid;
	Oid			aggid = InvalidOid;

	if (c == NULL)
	{
		if (prev_preTransformRangeFunction_hook)
			prev_preTransformRangeFunction_hook(pstate, r);
		return;
	}

	check_pivot_clause(c);
	if (c->relation)
		relid = RangeVarGetRelid(c->relation, AccessShareLock, false);
	refuse_parameter_refs(c);
	if (c->is_pivot)
		aggid = fixColdefListForPivot(c, r);
	else
		fixColdefListForUnpivot(c, r);
	refuse_parameters(pstate, c);
	bind_clause(pstate, c, (FuncCall *) linitial((List *) lsecond(r->functions)), relid, aggid);
	r->functions = list_make1(lsecond(r->functions));
}

void
_PG_init(void)
{
	prev_preTransformRangeFunction_hook = preTransformRangeFunction_hook;
	preTransformRangeFunction_hook = pivot_preTransformRangeFunction;
	qdb_define_xml_settings();
}

/*
 * PostgreSQL 15 never unloads a module, so nothing calls this in a running
 * server; it stays correct for a host that does.
 */
void
_PG_fini(void)
{
	preTransformRangeFunction_hook = prev_preTransformRangeFunction_hook;
}

/* ================================================================
 * Execution
 * ================================================================
 */

PG_FUNCTION_INFO_V1(pivot_impl);
PG_FUNCTION_INFO_V1(unpivot_impl);

typedef struct PivotCategory
{
	char		key[NAMEDATALEN];
	int64		index;
} PivotCategory;

static ReturnSetInfo *
check_materialize_call(FunctionCallInfo fcinfo)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

	if (rsinfo == NULL || !IsA(rsinfo, ReturnSetInfo))
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("set-valued function called in context that cannot accept a set")));
	if (!(rsinfo->allowedModes & SFRM_Materialize))
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("materialize mode required, but it is not allowed in this context")));
	return rsinfo;
}

static TupleDesc
result_row_type(FunctionCallInfo fcinfo)
{
	TupleDesc	desc;

	switch (get_call_result_type(fcinfo, NULL, &desc))
	{
		case TYPEFUNC_COMPOSITE:
			return desc;
		case TYPEFUNC_RECORD:
			ereport(ERROR,
					(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					 errmsg("function returning record called in context that cannot accept type record")));
			break;
		default:
			ereport(ERROR,
					(errcode(ERRCODE_DATATYPE_MISMATCH),
					 errmsg("return type must be a row type")));
	}
	return NULL;				/* keep compiler quiet */
}

/* The category key of an IN member: its text, or its items' texts joined. */
static char *
member_key(PivotClause *c, PivotInMember *m, PivotItem *item)
{
	return cut_key(list_length(c->for_columns) == 1 ? item->text : joined_item_texts(m));
}

static HTAB *
build_columns_hash(PivotClause *c, MemoryContext cxt)
{
	HASHCTL		ctl;
	HTAB	   *hash;
	int64		index = 0;
	ListCell   *lc;

	ctl.keysize = NAMEDATALEN;
	ctl.entrysize = sizeof(PivotCategory);
	ctl.hcxt = cxt;
	hash = hash_create("pivot hash table", 64, &ctl, HASH_ELEM | HASH_STRINGS | HASH_CONTEXT);

	foreach(lc, c->in_list)
	{
		PivotInMember *m = lfirst(lc);
		ListCell   *ic;

		foreach(ic, m->items)
		{
			char	   *key = member_key(c, m, lfirst(ic));
			bool		found;
			PivotCategory *entry = hash_search(hash, key, HASH_ENTER, &found);

			if (found)
				ereport(ERROR,
						(errcode(ERRCODE_DUPLICATE_OBJECT),
						 errmsg("duplicate category name")));
			entry->index = index++;
			/* several FOR columns: one category per member */
			if (list_length(c->for_columns) > 1)
				break;
		}
	}
	return hash;
}

/*
 * The equality functions of the first count - 1 columns, those the
 * grouping of the query used (the default equality of each type).
 */
static FmgrInfo *
group_equalities(TupleDesc desc, int count)
{
	FmgrInfo   *eq = palloc0(sizeof(FmgrInfo) * Max(count, 1));
	int			i;

	for (i = 1; i < count; i++)
	{
		Oid			typid = TupleDescAttr(desc, i - 1)->atttypid;
		TypeCacheEntry *type = lookup_type_cache(typid, TYPECACHE_EQ_OPR_FINFO);

		if (!OidIsValid(type->eq_opr_finfo.fn_oid))
			ereport(ERROR,
					(errcode(ERRCODE_UNDEFINED_FUNCTION),
					 errmsg("could not identify an equality operator for type %s",
							format_type_be(typid))));
		fmgr_info_copy(&eq[i - 1], &type->eq_opr_finfo, CurrentMemoryContext);
	}
	return eq;
}

/*
 * True when the rows agree on their first count - 1 columns, by the
 * equality the query grouped them with: equal values need not be stored
 * alike (a value kept out of line in one row and inline in the other,
 * numerics of different scales), and each group of the query is one group
 * here.
 */
static bool
pivot_same_group(TupleDesc desc, int count, HeapTuple prev, HeapTuple row, FmgrInfo *eq)
{
	int			i;

	for (i = 1; i < count; i++)
	{
		Form_pg_attribute att = TupleDescAttr(desc, i - 1);
		bool		null1,
					null2;
		Datum		d1 = SPI_getbinval(prev, desc, i, &null1);
		Datum		d2 = SPI_getbinval(row, desc, i, &null2);

		if (null1 != null2)
			return false;
		if (!null1 && !datumIsEqual(d1, d2, att->attbyval, att->attlen) &&
			!DatumGetBool(FunctionCall2Coll(&eq[i - 1], att->attcollation, d1, d2)))
			return false;
	}
	return true;
}

/*
 * The row's category key: its FOR columns as text, NULLs left out, joined
 * with "_" and cut as the category keys are; NULL when the last FOR column
 * is NULL (the row has no category).
 */
static char *
row_key(HeapTuple row, TupleDesc desc, int first_for, int nfor)
{
	StringInfoData buf;
	int			i;

	initStringInfo(&buf);
	for (i = 0; i < nfor; i++)
	{
		char	   *v = SPI_getvalue(row, desc, first_for + i);

		if (v == NULL)
		{
			if (i == nfor - 1)
				return NULL;
			continue;
		}
		if (buf.len > 0)
			appendStringInfoChar(&buf, '_');
		appendStringInfoString(&buf, v);
	}
	return cut_key(buf.data);
}

/*
 * Runs a read-only query to its end and hands every row to the callback as
 * the executor produces it, after the startup callback has seen the
 * result's row type.  The query runs whole rather than through a cursor,
 * so the planner may give it a parallel plan, as it would the same query
 * written by hand; no row is kept once the callback has returned.
 */
typedef void (*query_startup_callback) (TupleDesc desc, void *arg);
typedef void (*query_row_callback) (HeapTuple row, TupleDesc desc, void *arg);

typedef struct RowReceiver
{
	DestReceiver pub;
	query_startup_callback startup;
	query_row_callback callback;
	void	   *arg;
	TupleDesc	desc;
} RowReceiver;

static void
row_receiver_startup(DestReceiver *self, int operation, TupleDesc typeinfo)
{
	RowReceiver *r = (RowReceiver *) self;

	r->desc = typeinfo;
	r->startup(typeinfo, r->arg);
}

static bool
row_receiver_receive(TupleTableSlot *slot, DestReceiver *self)
{
	RowReceiver *r = (RowReceiver *) self;
	bool		should_free;
	HeapTuple	row;

	CHECK_FOR_INTERRUPTS();
	row = ExecFetchSlotHeapTuple(slot, false, &should_free);
	r->callback(row, r->desc, r->arg);
	if (should_free)
		heap_freetuple(row);
	return true;
}

static void
row_receiver_nothing(DestReceiver *self)
{
}

/* SPI must be connected; prepare_failed is the message of a failed prepare. */
static void
run_query(const char *sql, query_startup_callback startup, query_row_callback callback,
		  void *arg, const char *prepare_failed)
{
	SPIPlanPtr	plan;
	SPIExecuteOptions options;
	RowReceiver receiver;
	int			ret;

	if ((plan = SPI_prepare_cursor(sql, 0, NULL, CURSOR_OPT_PARALLEL_OK)) == NULL)
		elog(ERROR, "%s", prepare_failed);

	memset(&receiver, 0, sizeof(receiver));
	receiver.pub.receiveSlot = row_receiver_receive;
	receiver.pub.rStartup = row_receiver_startup;
	receiver.pub.rShutdown = row_receiver_nothing;
	receiver.pub.rDestroy = row_receiver_nothing;
	receiver.pub.mydest = DestTuplestore;
	receiver.startup = startup;
	receiver.callback = callback;
	receiver.arg = arg;

	memset(&options, 0, sizeof(options));
	options.read_only = true;
	options.dest = &receiver.pub;
	if ((ret = SPI_execute_plan_extended(plan, &options)) != SPI_OK_SELECT)
		elog(ERROR, "the query of the PIVOT/UNPIVOT clause returned %d", ret);
	SPI_freeplan(plan);
}

/*
 * The state of building the pivot rows: folding the rows of the grouped
 * query, or taking the rows of the FILTER query one by one.
 */
typedef struct PivotFold
{
	PivotClause *clause;
	HTAB	   *categories;
	AttInMetadata *attinmeta;
	Tuplestorestate *store;
	bool		folded;			/* the grouped query, else the FILTER query */
	int			natts;			/* columns of the query */
	int			ngroup;			/* its group columns */
	int			nslots;			/* output columns */
	char	  **slots;			/* the open group's texts */
	FmgrInfo   *equalities;		/* of the group columns */
	bool		open;
	HeapTuple	prev;			/* copy of the last row, in callcxt */
	MemoryContext callcxt;		/* the call's: slots, prev */
	MemoryContext groupcxt;		/* the open group's texts */
	MemoryContext rowcxt;		/* reset for every row */
} PivotFold;

static void
emit_group(PivotFold *f)
{
	HeapTuple	tuple = BuildTupleFromCStrings(f->attinmeta, f->slots);

	tuplestore_puttuple(f->store, tuple);
	heap_freetuple(tuple);
	MemoryContextReset(f->groupcxt);
	memset(f->slots, 0, sizeof(char *) * f->nslots);
	f->open = false;
}

static void
fold_row(HeapTuple row, TupleDesc desc, void *arg)
{
	PivotFold  *f = arg;
	PivotCategory *cat = NULL;
	MemoryContext oldcxt;
	char	   *key;
	int			k;

	if (!f->folded)
	{
		/* a row of the FILTER query is an output row */
		oldcxt = MemoryContextSwitchTo(f->groupcxt);
		for (k = 0; k < f->nslots; k++)
			f->slots[k] = SPI_getvalue(row, desc, k + 1);
		MemoryContextSwitchTo(oldcxt);
		emit_group(f);
		return;
	}

	MemoryContextReset(f->rowcxt);
	oldcxt = MemoryContextSwitchTo(f->rowcxt);
	key = row_key(row, desc, f->ngroup + 1, list_length(f->clause->for_columns));
	if (key != NULL)
		cat = hash_search(f->categories, key, HASH_FIND, NULL);
	MemoryContextSwitchTo(oldcxt);
	if (key == NULL)
		return;

	if (f->open && !pivot_same_group(desc, f->ngroup + 1, f->prev, row, f->equalities))
		emit_group(f);
	oldcxt = MemoryContextSwitchTo(f->groupcxt);
	if (!f->open)
	{
		for (k = 0; k < f->ngroup; k++)
			f->slots[k] = SPI_getvalue(row, desc, k + 1);
		f->open = true;
	}
	if (cat && f->clause->agg_flag)
		f->slots[f->ngroup + cat->index] = SPI_getvalue(row, desc, f->natts);
	MemoryContextSwitchTo(oldcxt);

	if (f->prev)
		heap_freetuple(f->prev);
	oldcxt = MemoryContextSwitchTo(f->callcxt);
	f->prev = heap_copytuple(row);
	MemoryContextSwitchTo(oldcxt);
}

/*
 * The grouped query's columns: the group columns, the FOR columns, the
 * aggregate; the FILTER query's: the group columns, one per category.
 */
static void
fold_startup(TupleDesc desc, void *arg)
{
	PivotFold  *f = arg;
	PivotClause *c = f->clause;

	f->natts = desc->natts;
	if (f->folded)
	{
		f->ngroup = f->natts - list_length(c->for_columns) - (c->agg_flag ? 1 : 0);
		f->nslots = f->ngroup + hash_get_num_entries(f->categories);
	}
	else
	{
		f->ngroup = f->natts - hash_get_num_entries(f->categories);
		f->nslots = f->natts;
	}
	if (f->ngroup < 0 || f->attinmeta->tupdesc->natts != f->nslots)
		ereport(ERROR,
				(errcode(ERRCODE_DATATYPE_MISMATCH),
				 errmsg("the column definition list does not match the PIVOT clause"),
				 errdetail("The clause gives %d columns, the list has %d.",
						   Max(f->nslots, 0), f->attinmeta->tupdesc->natts)));
	f->slots = MemoryContextAllocZero(f->callcxt, sizeof(char *) * Max(f->nslots, 1));
	if (f->folded)
	{
		MemoryContext oldcxt = MemoryContextSwitchTo(f->callcxt);

		f->equalities = group_equalities(desc, f->ngroup + 1);
		MemoryContextSwitchTo(oldcxt);
	}
}

static Tuplestorestate *
get_pivot_tuplestore(const char *sql, bool folded, HTAB *categories, TupleDesc rowtype,
					 MemoryContext cxt, PivotClause *c, bool random_access)
{
	PivotFold	f;
	MemoryContext oldcxt;
	int			ret;

	memset(&f, 0, sizeof(f));
	f.clause = c;
	f.categories = categories;
	f.folded = folded;
	oldcxt = MemoryContextSwitchTo(cxt);
	f.attinmeta = TupleDescGetAttInMetadata(rowtype);
	f.store = tuplestore_begin_heap(random_access, false, work_mem);
	MemoryContextSwitchTo(oldcxt);

	f.callcxt = CurrentMemoryContext;
	f.groupcxt = AllocSetContextCreate(CurrentMemoryContext, "pivot group",
									   ALLOCSET_DEFAULT_SIZES);
	f.rowcxt = AllocSetContextCreate(CurrentMemoryContext, "pivot row",
									 ALLOCSET_DEFAULT_SIZES);

	if ((ret = SPI_connect()) != SPI_OK_CONNECT)
		elog(ERROR, "get_pivot_tuplestore: SPI_connect returned %d", ret);
	run_query(sql, fold_startup, fold_row, &f, "get_pivot_tuplestore: SPI_prepare failed!");
	if (f.open)
		emit_group(&f);
	if ((ret = SPI_finish()) != SPI_OK_FINISH)
		elog(ERROR, "get_pivot_tuplestore: SPI_finish() failed");

	MemoryContextDelete(f.rowcxt);
	MemoryContextDelete(f.groupcxt);
	if (f.prev)
		heap_freetuple(f.prev);
	return f.store;
}

static void
append_position_list(StringInfo buf, int count)
{
	int			i;

	for (i = 1; i <= count; i++)
		appendStringInfo(buf, "%s%d", i > 1 ? ", " : "", i);
}

/*
 * Whether the clause can run as one query grouped by its group columns
 * alone, with one aggregate per category filtered to the category's rows
 * ("the FILTER form"), instead of the query grouped by the group and FOR
 * columns whose rows are folded here.  The FILTER form hands far fewer
 * groups from parallel workers to the process that combines them, so the
 * planner gives it a parallel plan where it gives the grouped query a
 * serial one; it must give the very rows the fold gives, so it is taken
 * only where a row's category is decided by plain equality:
 * - one FOR column, of type text or varchar with a deterministic
 *   collation (its output text is its value, compared byte by byte), or
 *   an integer (see category_condition);
 * - no category key so long that a longer value cut to the key's length
 *   could match it;
 * - a built-in aggregate, which behaves the same over an empty set of
 *   rows whatever it is filtered by.
 * A category without rows is NULL in the fold, so where the aggregate
 * over no rows is not NULL (count), *guard says that each category's
 * value needs a test that the category has rows.
 */
static bool
filter_form_applies(PivotClause *c, FunctionCallInfo fcinfo, const char *source,
					const char *for_column, const char *agg_call, Oid *for_type, bool *guard)
{
	int			aggarg = argument_of_type(fcinfo, REGPROCEDUREOID);
	int			maxlen = pg_database_encoding_max_length();
	ListCell   *lc;
	TupleDesc	desc;
	Oid			typid;
	Oid			collid;
	bool		isnull;
	int			ret;

	*guard = true;
	if (!c->agg_flag || list_length(c->for_columns) != 1)
		return false;
	if (aggarg < 0 || get_func_namespace(PG_GETARG_OID(aggarg)) != PG_CATALOG_NAMESPACE)
		return false;
	foreach(lc, ((PivotInMember *) linitial(c->in_list))->items)
	{
		/* a value longer than the key is cut to at least this many bytes */
		if ((int) strlen(((PivotItem *) lfirst(lc))->text) > PIVOT_KEY_MAX - maxlen)
			return false;
	}

	if ((ret = SPI_connect()) != SPI_OK_CONNECT)
		elog(ERROR, "get_pivot_tuplestore: SPI_connect returned %d", ret);
	ret = SPI_execute(psprintf("SELECT %s FROM %s WHERE false", for_column, source), true, 0);
	if (ret != SPI_OK_SELECT || SPI_tuptable->tupdesc->natts != 1)
		elog(ERROR, "the FOR column of the PIVOT clause could not be read");
	desc = SPI_tuptable->tupdesc;
	typid = TupleDescAttr(desc, 0)->atttypid;
	collid = TupleDescAttr(desc, 0)->attcollation;
	*for_type = typid;
	if ((typid == TEXTOID || typid == VARCHAROID) ?
		(!OidIsValid(collid) || !get_collation_isdeterministic(collid)) :
		(typid != INT2OID && typid != INT4OID && typid != INT8OID))
	{
		SPI_finish();
		return false;
	}
	ret = SPI_execute(psprintf("SELECT %s IS NULL FROM %s WHERE false", agg_call, source), true, 0);
	if (ret != SPI_OK_SELECT || SPI_processed != 1)
		elog(ERROR, "the aggregate of the PIVOT clause could not be run");
	*guard = !DatumGetBool(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
	if ((ret = SPI_finish()) != SPI_OK_FINISH)
		elog(ERROR, "get_pivot_tuplestore: SPI_finish() failed");
	return true;
}

/*
 * The condition that the rows of the category with the given key meet,
 * those whose FOR column's output text is the key.  An integer's text is
 * its decimal digits, with a minus sign when below zero and no leading
 * zeros: a key in that form and within the type's range is one value,
 * and no other key is the text of any row.
 */
static char *
category_condition(const char *for_column, Oid for_type, const char *key)
{
	char		digits[32];
	char	   *end;
	int64		value;

	if (for_type == TEXTOID || for_type == VARCHAROID)
		return psprintf("%s OPERATOR(pg_catalog.=) %s::pg_catalog.text", for_column,
						quote_literal_cstr(key));
	errno = 0;
	value = strtoi64(key, &end, 10);
	snprintf(digits, sizeof(digits), INT64_FORMAT, value);
	if (errno != 0 || end == key || *end != '\0' || strcmp(digits, key) != 0 ||
		(for_type == INT2OID && (value < PG_INT16_MIN || value > PG_INT16_MAX)) ||
		(for_type == INT4OID && (value < PG_INT32_MIN || value > PG_INT32_MAX)))
		return pstrdup("false");
	return psprintf("%s OPERATOR(pg_catalog.=) %s::pg_catalog.%s", for_column,
					quote_literal_cstr(digits),
					for_type == INT2OID ? "int2" : for_type == INT4OID ? "int4" : "int8");
}

/*
 * The FILTER form of the clause (see filter_form_applies): the group
 * columns, then per category the aggregate over the group's rows whose FOR
 * column holds the category's value, over the rows whose FOR column is
 * not NULL, ordered by the group columns as the grouped query is.  Every
 * function and operator is named by its schema, as the aggregate and the
 * source are, so the search path cannot change what the query calls.
 */
static char *
filter_form_query(PivotClause *c, const char *source, List *group_columns,
				  const char *for_column, Oid for_type, const char *agg_call, bool guard)
{
	StringInfoData sql;
	ListCell   *lc;
	int			ngroup = list_length(group_columns);

	initStringInfo(&sql);
	appendStringInfoString(&sql, "SELECT ");
	foreach(lc, group_columns)
		appendStringInfo(&sql, "%s, ", (char *) lfirst(lc));
	foreach(lc, ((PivotInMember *) linitial(c->in_list))->items)
	{
		char	   *filter = psprintf("FILTER (WHERE %s)",
									  category_condition(for_column, for_type,
														 cut_key(((PivotItem *) lfirst(lc))->text)));

		if (guard)
			appendStringInfo(&sql, "CASE WHEN pg_catalog.count(*) %s OPERATOR(pg_catalog.>) 0 THEN %s %s END",
							 filter, agg_call, filter);
		else
			appendStringInfo(&sql, "%s %s", agg_call, filter);
		appendStringInfoString(&sql, lnext(((PivotInMember *) linitial(c->in_list))->items, lc)
							   ? ", " : " ");
	}
	appendStringInfo(&sql, "FROM %s WHERE %s IS NOT NULL ", source, for_column);
	if (ngroup == 0)
	{
		/* one row for all rows, as long as there is one */
		appendStringInfoString(&sql, "HAVING pg_catalog.count(*) OPERATOR(pg_catalog.>) 0");
		return sql.data;
	}
	appendStringInfoString(&sql, "GROUP BY ");
	foreach(lc, group_columns)
		appendStringInfo(&sql, "%s%s", (char *) lfirst(lc), lnext(group_columns, lc) ? ", " : " ");
	appendStringInfoString(&sql, "ORDER BY ");
	append_position_list(&sql, ngroup);
	return sql.data;
}

/*
 * pivot_impl(clause [, source]): the grouped and ordered query over the
 * source, folded into one row per group with a column per category, or
 * its FILTER form, whose rows are the output rows.
 */
Datum
pivot_impl(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = check_materialize_call(fcinfo);
	PivotClause *c;
	const char *source;
	StringInfoData sql;
	StringInfoData group;
	StringInfoData agg;
	TupleDesc	rowtype;
	MemoryContext cxt = rsinfo->econtext->ecxt_per_query_memory;
	MemoryContext oldcxt;
	List	   *names;
	List	   *group_columns = NIL;
	ListCell   *lc;
	HTAB	   *categories;
	bool		folded = true;
	bool		guard;
	Oid			for_type;
	int			nselect = 0;
	int			n;

	check_call_planned(fcinfo);
	c = read_pivot_clause(PG_GETARG_TEXT_PP(0));
	if (!c->is_pivot)
		raise_bad_node("pivot_impl needs a PIVOT clause.");
	source = source_text(c, fcinfo);
	names = passed_names(fcinfo);
	if (names == NIL)
		names = source_names(c, bound_relation(fcinfo));

	initStringInfo(&agg);
	if (c->agg_flag)
	{
		Node	   *arg = agg_argument(c);

		appendStringInfo(&agg, "%s(", aggregate_text(c, fcinfo));
		if (arg == NULL)
			appendStringInfoString(&agg, "NULL)");
		else if (c->agg_arg_kind == PIVOT_ARG_COLUMN)
			appendStringInfo(&agg, "%s)", quote_identifier(strVal(arg)));
		else if (IsA(arg, String))
			appendStringInfo(&agg, "%s)", quote_literal_cstr(strVal(arg)));
		else if (IsA(arg, Integer))
			appendStringInfo(&agg, "%d)", intVal(arg));
		else if (IsA(arg, Float))
			appendStringInfo(&agg, "%s)", castNode(Float, arg)->fval);
		else
			appendStringInfoString(&agg, "*)");
	}

	initStringInfo(&sql);
	initStringInfo(&group);
	appendStringInfoString(&sql, "SELECT ");
	foreach(lc, names)
	{
		const char *name = lfirst(lc);

		if (is_argument_column(c, name) || name_in_strings(name, c->for_columns))
			continue;
		appendStringInfo(&sql, "%s, ", quote_identifier(name));
		appendStringInfo(&group, "%s, ", quote_identifier(name));
		group_columns = lappend(group_columns, (char *) quote_identifier(name));
		nselect++;
	}
	n = list_length(names) - list_length(c->for_columns);
	foreach(lc, c->for_columns)
	{
		const char *name = quote_identifier(strVal(lfirst(lc)));

		appendStringInfo(&group, "%s%s", name, lnext(c->for_columns, lc) ? "," : ")");
		appendStringInfo(&sql, "%s%s", name,
						 lnext(c->for_columns, lc) || c->agg_flag ? ", " : " ");
		nselect++;
	}
	if (c->agg_flag)
	{
		appendStringInfo(&sql, "%s ", agg.data);
		nselect++;
	}
	appendStringInfo(&sql, "FROM %s GROUP BY (%s ORDER BY ", source, group.data);
	append_position_list(&sql, Max(1, Min(n + 1, nselect)));

	rowtype = result_row_type(fcinfo);

	oldcxt = MemoryContextSwitchTo(cxt);
	rowtype = CreateTupleDescCopy(rowtype);
	categories = build_columns_hash(c, cxt);
	MemoryContextSwitchTo(oldcxt);

	if (filter_form_applies(c, fcinfo, source, quote_identifier(strVal(linitial(c->for_columns))),
							agg.data, &for_type, &guard))
	{
		sql.data = filter_form_query(c, source, group_columns,
									 quote_identifier(strVal(linitial(c->for_columns))),
									 for_type, agg.data, guard);
		folded = false;
	}

	oldcxt = MemoryContextSwitchTo(cxt);
	rsinfo->returnMode = SFRM_Materialize;
	rsinfo->setResult = get_pivot_tuplestore(sql.data, folded, categories, rowtype, cxt, c,
											 (rsinfo->allowedModes & SFRM_Materialize_Random) != 0);
	rsinfo->setDesc = rowtype;
	MemoryContextSwitchTo(oldcxt);
	return (Datum) 0;
}

/* Puts a row of the union into the result, converted when the map says so. */
typedef struct StoreRow
{
	Tuplestorestate *store;
	TupleDesc	rowtype;
	TupleConversionMap *map;
	MemoryContext cxt;
} StoreRow;

/* The declared columns must match the query's, by position and type. */
static void
store_startup(TupleDesc desc, void *arg)
{
	StoreRow   *s = arg;
	MemoryContext oldcxt = MemoryContextSwitchTo(s->cxt);

	s->map = convert_tuples_by_position(CreateTupleDescCopy(desc), s->rowtype,
										"the column definition list does not match the UNPIVOT clause");
	MemoryContextSwitchTo(oldcxt);
}

static void
store_row(HeapTuple row, TupleDesc desc, void *arg)
{
	StoreRow   *s = arg;

	if (s->map)
	{
		HeapTuple	converted = execute_attr_map_tuple(row, s->map);

		tuplestore_puttuple(s->store, converted);
		heap_freetuple(converted);
	}
	else
		tuplestore_puttuple(s->store, row);
}

/*
 * unpivot_impl(clause [, source]): a UNION ALL with one SELECT per IN
 * item (one value column) or member (several), returned as it comes.
 */
Datum
unpivot_impl(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = check_materialize_call(fcinfo);
	PivotClause *c;
	const char *source;
	List	   *names;
	StringInfoData prefix;
	StringInfoData sql;
	TupleDesc	rowtype;
	MemoryContext cxt = rsinfo->econtext->ecxt_per_query_memory;
	MemoryContext oldcxt;
	StoreRow	store_arg;
	ListCell   *lc;
	int			ret;

	check_call_planned(fcinfo);
	c = read_pivot_clause(PG_GETARG_TEXT_PP(0));
	if (c->is_pivot)
		raise_bad_node("unpivot_impl needs an UNPIVOT clause.");
	source = source_text(c, fcinfo);
	names = passed_names(fcinfo);
	if (names == NIL)
		names = source_names(c, bound_relation(fcinfo));

	initStringInfo(&prefix);
	appendStringInfoString(&prefix, "SELECT ");
	foreach(lc, names)
	{
		const char *name = lfirst(lc);

		if (!name_in_items(name, c->in_list))
			appendStringInfo(&prefix, "%s, ", quote_identifier(name));
	}

	initStringInfo(&sql);
	if (list_length(c->value_columns) == 1)
	{
		PivotInMember *m = linitial(c->in_list);
		const char *valcol = quote_identifier(strVal(linitial(c->value_columns)));

		foreach(lc, m->items)
		{
			PivotItem  *item = lfirst(lc);
			const char *column = quote_identifier(item->text);
			ListCell   *fc;

			if (lc != list_head(m->items))
				appendStringInfoString(&sql, " UNION ALL ");
			appendStringInfoString(&sql, prefix.data);
			foreach(fc, c->for_columns)
				appendStringInfo(&sql, "%s AS %s, ", quote_literal_cstr(item->alias),
								 quote_identifier(strVal(lfirst(fc))));
			appendStringInfo(&sql, "%s AS %s ", column, valcol);
			appendStringInfo(&sql, "FROM %s ", source);
			if (!c->include_nulls)
				appendStringInfo(&sql, " WHERE %s IS NOT NULL", column);
		}
	}
	else
	{
		foreach(lc, c->in_list)
		{
			PivotInMember *m = lfirst(lc);
			StringInfoData label;
			ListCell   *ic;
			ListCell   *vc;

			if (lc != list_head(c->in_list))
				appendStringInfoString(&sql, " UNION ALL ");
			appendStringInfoString(&sql, prefix.data);
			initStringInfo(&label);
			foreach(ic, m->items)
				appendStringInfo(&label, "%s%s", label.len > 0 ? "_" : "",
								 ((PivotItem *) lfirst(ic))->alias);
			foreach(vc, c->for_columns)
				appendStringInfo(&sql, "%s AS %s, ", quote_literal_cstr(label.data),
								 quote_identifier(strVal(lfirst(vc))));
			forboth(ic, m->items, vc, c->value_columns)
				appendStringInfo(&sql, "%s AS %s,",
								 quote_identifier(((PivotItem *) lfirst(ic))->text),
								 quote_identifier(strVal(lfirst(vc))));
			sql.data[sql.len - 1] = ' ';
			appendStringInfo(&sql, " FROM %s ", source);
			if (!c->include_nulls)
			{
				appendStringInfoString(&sql, "WHERE ");
				foreach(ic, m->items)
					appendStringInfo(&sql, "%s %s IS NOT NULL ",
									 ic != list_head(m->items) ? " OR" : "",
									 quote_identifier(((PivotItem *) lfirst(ic))->text));
			}
		}
	}

	rowtype = result_row_type(fcinfo);

	oldcxt = MemoryContextSwitchTo(cxt);
	store_arg.rowtype = CreateTupleDescCopy(rowtype);
	store_arg.store = tuplestore_begin_heap((rsinfo->allowedModes & SFRM_Materialize_Random) != 0,
											false, work_mem);
	store_arg.cxt = cxt;
	MemoryContextSwitchTo(oldcxt);

	if ((ret = SPI_connect()) != SPI_OK_CONNECT)
		elog(ERROR, "crosstab: SPI_connect returned %d", ret);
	run_query(sql.data, store_startup, store_row, &store_arg,
			  "get_unpivot_tuplestore: SPI_prepare failed!");

	rsinfo->returnMode = SFRM_Materialize;
	rsinfo->setResult = store_arg.store;
	rsinfo->setDesc = store_arg.rowtype;
	if ((ret = SPI_finish()) != SPI_OK_FINISH)
		elog(ERROR, "get_unpivot_tuplestore: SPI_finish() failed");
	return (Datum) 0;
}
