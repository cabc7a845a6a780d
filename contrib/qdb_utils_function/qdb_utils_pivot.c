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
 * source, read it through an SPI cursor in batches and materialise the
 * rows: PIVOT folds the rows of each group of a grouped, ordered query
 * into one row with a column per category; UNPIVOT returns the rows of a
 * UNION ALL with one branch per IN item or member.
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
#include "commands/dbcommands.h"
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "lib/stringinfo.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "nodes/readfuncs.h"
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
#include "utils/tuplestore.h"

#include "quorlen_host.h"
#include "qdb_utils_pivot.h"

void		_PG_init(void);
void		_PG_fini(void);

/* Longest category key and generated column name, in bytes. */
#define PIVOT_KEY_MAX		(NAMEDATALEN - 2)
/* Rows fetched from the cursor at a time. */
#define PIVOT_BATCH_ROWS	5000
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

static char *
copy_string(const char *s)
{
	return s ? pstrdup(s) : NULL;
}

static List *
copy_in_list(List *in_list)
{
	List	   *result = NIL;
	ListCell   *lc;

	foreach(lc, in_list)
	{
		PivotInMember *m = lfirst(lc);
		PivotInMember *copy = palloc0(sizeof(PivotInMember));
		ListCell   *ic;

		copy->alias = copy_string(m->alias);
		foreach(ic, m->items)
		{
			PivotItem  *item = lfirst(ic);
			PivotItem  *icopy = palloc(sizeof(PivotItem));

			icopy->text = copy_string(item->text);
			icopy->alias = copy_string(item->alias);
			copy->items = lappend(copy->items, icopy);
		}
		result = lappend(result, copy);
	}
	return result;
}

static void
pivot_clause_copy(ExtensibleNode *newnode, const ExtensibleNode *oldnode)
{
	PivotClause *n = (PivotClause *) newnode;
	const PivotClause *o = (const PivotClause *) oldnode;

	n->is_pivot = o->is_pivot;
	n->agg_flag = o->agg_flag;
	n->include_nulls = o->include_nulls;
	n->relation = copyObject(o->relation);
	n->subselect_text = copy_string(o->subselect_text);
	n->subselect = copyObject(o->subselect);
	n->agg_name = copy_string(o->agg_name);
	n->agg_arg_kind = o->agg_arg_kind;
	n->agg_arg = copyObject(o->agg_arg);
	n->agg_alias = copy_string(o->agg_alias);
	n->value_columns = copyObject(o->value_columns);
	n->for_columns = copyObject(o->for_columns);
	n->in_list = copy_in_list(o->in_list);
}

static bool
strings_equal(const char *a, const char *b)
{
	if (a == NULL || b == NULL)
		return a == b;
	return strcmp(a, b) == 0;
}

static bool
in_lists_equal(List *a, List *b)
{
	ListCell   *la,
			   *lb;

	if (list_length(a) != list_length(b))
		return false;
	forboth(la, a, lb, b)
	{
		PivotInMember *ma = lfirst(la);
		PivotInMember *mb = lfirst(lb);
		ListCell   *ia,
				   *ib;

		if (!strings_equal(ma->alias, mb->alias) ||
			list_length(ma->items) != list_length(mb->items))
			return false;
		forboth(ia, ma->items, ib, mb->items)
		{
			PivotItem  *x = lfirst(ia);
			PivotItem  *y = lfirst(ib);

			if (!strings_equal(x->text, y->text) || !strings_equal(x->alias, y->alias))
				return false;
		}
	}
	return true;
}

static bool
pivot_clause_equal(const ExtensibleNode *an, const ExtensibleNode *bn)
{
	const PivotClause *a = (const PivotClause *) an;
	const PivotClause *b = (const PivotClause *) bn;

	return a->is_pivot == b->is_pivot &&
		a->agg_flag == b->agg_flag &&
		a->include_nulls == b->include_nulls &&
		equal(a->relation, b->relation) &&
		strings_equal(a->subselect_text, b->subselect_text) &&
		strings_equal(a->agg_name, b->agg_name) &&
		a->agg_arg_kind == b->agg_arg_kind &&
		equal(a->agg_arg, b->agg_arg) &&
		strings_equal(a->agg_alias, b->agg_alias) &&
		equal(a->value_columns, b->value_columns) &&
		equal(a->for_columns, b->for_columns) &&
		in_lists_equal(a->in_list, b->in_list);
}

/*
 * Text form.  Every field is written by name, strings as "..." with the
 * characters that end a token (blank, tab, line feed, parentheses, braces)
 * and '"' and '\' escaped by a backslash; <> stands for NULL.  Lists are
 * a count followed by their elements.  The sub-select is kept as its SQL
 * text and parsed again when the node is read.
 */
static void
write_string(StringInfo str, const char *s)
{
	if (s == NULL)
	{
		appendStringInfoString(str, "<>");
		return;
	}
	appendStringInfoChar(str, '"');
	for (; *s; s++)
	{
		if (*s == ' ' || *s == '\t' || *s == '\n' || *s == '(' || *s == ')' ||
			*s == '{' || *s == '}' || *s == '"' || *s == '\\')
			appendStringInfoChar(str, '\\');
		appendStringInfoChar(str, *s);
	}
	appendStringInfoChar(str, '"');
}

static void
write_field(StringInfo str, const char *name, const char *value)
{
	appendStringInfo(str, " :%s ", name);
	write_string(str, value);
}

static void
write_string_list(StringInfo str, const char *name, List *list)
{
	ListCell   *lc;

	appendStringInfo(str, " :%s %d", name, list_length(list));
	foreach(lc, list)
	{
		appendStringInfoChar(str, ' ');
		write_string(str, strVal(lfirst(lc)));
	}
}

static void
pivot_clause_out(StringInfo str, const ExtensibleNode *node)
{
	const PivotClause *c = (const PivotClause *) node;
	ListCell   *lc;

	appendStringInfo(str, " :pivot %s :aggflag %s :includenulls %s",
					 c->is_pivot ? "true" : "false",
					 c->agg_flag ? "true" : "false",
					 c->include_nulls ? "true" : "false");
	write_field(str, "catalog", c->relation ? c->relation->catalogname : NULL);
	write_field(str, "schema", c->relation ? c->relation->schemaname : NULL);
	write_field(str, "relname", c->relation ? c->relation->relname : NULL);
	write_field(str, "subselect", c->subselect_text);
	write_field(str, "aggname", c->agg_name);
	appendStringInfo(str, " :aggargkind %d :aggarg ", c->agg_arg_kind);
	if (c->agg_arg == NULL)
		appendStringInfoString(str, "<>");
	else if (IsA(c->agg_arg, String))
	{
		appendStringInfoString(str, "s ");
		write_string(str, strVal(c->agg_arg));
	}
	else if (IsA(c->agg_arg, Integer))
		appendStringInfo(str, "i %d", intVal(c->agg_arg));
	else if (IsA(c->agg_arg, Float))
	{
		appendStringInfoString(str, "f ");
		write_string(str, castNode(Float, c->agg_arg)->fval);
	}
	else
		appendStringInfoString(str, "star");
	write_field(str, "aggalias", c->agg_alias);
	write_string_list(str, "valuecols", c->value_columns);
	write_string_list(str, "forcols", c->for_columns);
	appendStringInfo(str, " :inlist %d", list_length(c->in_list));
	foreach(lc, c->in_list)
	{
		PivotInMember *m = lfirst(lc);
		ListCell   *ic;

		appendStringInfoString(str, " ");
		write_string(str, m->alias);
		appendStringInfo(str, " %d", list_length(m->items));
		foreach(ic, m->items)
		{
			PivotItem  *item = lfirst(ic);

			appendStringInfoChar(str, ' ');
			write_string(str, item->text);
			appendStringInfoChar(str, ' ');
			write_string(str, item->alias);
		}
	}
}

/* ---- reading: every token is checked, nothing else reads the text ---- */

static void raise_bad_node(const char *what) pg_attribute_noreturn();

static void
raise_bad_node(const char *what)
{
	ereport(ERROR,
			(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
			 errmsg("invalid PIVOT/UNPIVOT clause node"),
			 errdetail("%s", what)));
}

static const char *
next_token(int *length, const char *what)
{
	const char *token = pg_strtok(length);

	if (token == NULL)
		raise_bad_node(psprintf("The text ends before %s.", what));
	return token;
}

static void
expect_label(const char *label)
{
	int			length;
	const char *token = next_token(&length, label);

	if (length != (int) strlen(label) + 1 || token[0] != ':' ||
		strncmp(token + 1, label, length - 1) != 0)
		raise_bad_node(psprintf("Expected the field \"%s\".", label));
}

/* A string token: <> for NULL, else "..." with backslash escapes. */
static char *
read_string(const char *what)
{
	int			length;
	const char *token = next_token(&length, what);
	StringInfoData buf;
	int			i;

	if (length == 0)
		return NULL;
	if (length < 2 || token[0] != '"')
		raise_bad_node(psprintf("The field \"%s\" is not a string.", what));
	initStringInfo(&buf);
	for (i = 1; i < length; i++)
	{
		if (token[i] == '\\' && i + 1 < length)
			appendStringInfoChar(&buf, token[++i]);
		else if (token[i] == '"' && i == length - 1)
			return buf.data;
		else if (token[i] == '"')
			break;
		else
			appendStringInfoChar(&buf, token[i]);
	}
	raise_bad_node(psprintf("The field \"%s\" is not a string.", what));
}

static char *
read_string_field(const char *label)
{
	expect_label(label);
	return read_string(label);
}

static bool
read_bool_field(const char *label)
{
	int			length;
	const char *token;

	expect_label(label);
	token = next_token(&length, label);
	if (length == 4 && strncmp(token, "true", 4) == 0)
		return true;
	if (length == 5 && strncmp(token, "false", 5) == 0)
		return false;
	raise_bad_node(psprintf("The field \"%s\" is not a boolean.", label));
}

/* A count or small number: digits only, below 100000. */
static int
read_count(const char *what)
{
	int			length;
	const char *token = next_token(&length, what);
	int			value = 0;
	int			i;

	if (length == 0 || length > 5)
		raise_bad_node(psprintf("The field \"%s\" is not a count.", what));
	for (i = 0; i < length; i++)
	{
		if (token[i] < '0' || token[i] > '9')
			raise_bad_node(psprintf("The field \"%s\" is not a count.", what));
		value = value * 10 + (token[i] - '0');
	}
	return value;
}

static List *
read_string_list(const char *label)
{
	List	   *list = NIL;
	int			n;

	expect_label(label);
	n = read_count(label);
	while (n-- > 0)
	{
		char	   *s = read_string(label);

		if (s == NULL)
			raise_bad_node(psprintf("The list \"%s\" holds a NULL name.", label));
		list = lappend(list, makeString(s));
	}
	return list;
}

static Node *
read_agg_arg(void)
{
	int			length;
	const char *token;

	expect_label("aggarg");
	token = next_token(&length, "aggarg");
	if (length == 0)
		return NULL;
	if (length == 4 && strncmp(token, "star", 4) == 0)
		return (Node *) makeNode(A_Star);
	if (length == 1 && token[0] == 's')
	{
		char	   *s = read_string("aggarg");

		if (s == NULL)
			raise_bad_node("The aggregate's argument is a NULL string.");
		return (Node *) makeString(s);
	}
	if (length == 1 && token[0] == 'f')
	{
		char	   *s = read_string("aggarg");

		if (s == NULL)
			raise_bad_node("The aggregate's argument is a NULL number.");
		/* the same test the server applies to a numeric literal */
		(void) DatumGetNumeric(DirectFunctionCall3(numeric_in, CStringGetDatum(s),
												   ObjectIdGetDatum(InvalidOid),
												   Int32GetDatum(-1)));
		return (Node *) makeFloat(s);
	}
	if (length == 1 && token[0] == 'i')
	{
		char	   *digits;

		token = next_token(&length, "aggarg");
		digits = pnstrdup(token, length);
		return (Node *) makeInteger(pg_strtoint32(digits));
	}
	raise_bad_node("The aggregate's argument has an unknown kind.");
}

/* Parses a sub-select's SQL text; anything but one plain SELECT is refused. */
static SelectStmt *
parse_subselect(const char *sql, char **exact_text)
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
	if (exact_text)
	{
		int			start = Max(raw->stmt_location, 0);
		int			len = raw->stmt_len > 0 ? raw->stmt_len : (int) strlen(sql) - start;

		*exact_text = pnstrdup(sql + start, len);
	}
	return select;
}

static void
pivot_clause_read(ExtensibleNode *node)
{
	PivotClause *c = (PivotClause *) node;
	char	   *catalog;
	char	   *schema;
	char	   *relname;
	int			nmembers;

	c->is_pivot = read_bool_field("pivot");
	c->agg_flag = read_bool_field("aggflag");
	c->include_nulls = read_bool_field("includenulls");
	catalog = read_string_field("catalog");
	schema = read_string_field("schema");
	relname = read_string_field("relname");
	if (relname != NULL)
		c->relation = makeRangeVar(schema, relname, -1);
	else if (catalog != NULL || schema != NULL)
		raise_bad_node("A qualified source has no relation name.");
	if (c->relation)
		c->relation->catalogname = catalog;
	c->subselect_text = read_string_field("subselect");
	c->agg_name = read_string_field("aggname");
	expect_label("aggargkind");
	c->agg_arg_kind = read_count("aggargkind");
	c->agg_arg = read_agg_arg();
	c->agg_alias = read_string_field("aggalias");
	c->value_columns = read_string_list("valuecols");
	c->for_columns = read_string_list("forcols");
	expect_label("inlist");
	nmembers = read_count("inlist");
	while (nmembers-- > 0)
	{
		PivotInMember *m = palloc0(sizeof(PivotInMember));
		int			nitems;

		m->alias = read_string("inlist");
		nitems = read_count("inlist");
		while (nitems-- > 0)
		{
			PivotItem  *item = palloc(sizeof(PivotItem));

			item->text = read_string("inlist");
			item->alias = read_string("inlist");
			m->items = lappend(m->items, item);
		}
		c->in_list = lappend(c->in_list, m);
	}
	if (c->subselect_text != NULL)
		c->subselect = parse_subselect(c->subselect_text, NULL);
}

static const ExtensibleNodeMethods pivot_clause_methods = {
	.extnodename = PIVOT_CLAUSE_NODE_NAME,
	.node_size = sizeof(PivotClause),
	.nodeCopy = pivot_clause_copy,
	.nodeEqual = pivot_clause_equal,
	.nodeOut = pivot_clause_out,
	.nodeRead = pivot_clause_read,
};

void
register_pivot_clause_node(void)
{
	RegisterExtensibleNodeMethods(&pivot_clause_methods);
}

static bool
is_pivot_clause(Node *node)
{
	return node != NULL && IsA(node, ExtensibleNode) &&
		((ExtensibleNode *) node)->extnodename != NULL &&
		strcmp(((ExtensibleNode *) node)->extnodename, PIVOT_CLAUSE_NODE_NAME) == 0;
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
			if (c->agg_arg == NULL || !IsA(c->agg_arg, String))
				raise_bad_node("A column argument must be a column name.");
			check_name(strVal(c->agg_arg), "The argument column name");
		}
		else if (c->agg_arg_kind == PIVOT_ARG_CONSTANT)
		{
			if (c->agg_arg != NULL && IsA(c->agg_arg, String) &&
				strVal(c->agg_arg) == NULL)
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
		if (c->agg_name || c->agg_arg || c->agg_alias)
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
 * clause node does reaches the server's reader, so no other node kind is
 * ever built from a caller's text; then every field is checked.
 */
static PivotClause *
read_pivot_clause(text *node_text)
{
	static const char prefix[] = "{EXTENSIBLENODE :extnodename " PIVOT_CLAUSE_NODE_NAME " ";
	char	   *s = text_to_cstring(node_text);
	Node	   *node;

	if (strncmp(s, prefix, sizeof(prefix) - 1) != 0)
		raise_bad_node("The text is not a PIVOT/UNPIVOT clause node.");
	node = stringToNode(s);
	if (!is_pivot_clause(node))
		raise_bad_node("The text is not a PIVOT/UNPIVOT clause node.");
	check_pivot_clause((PivotClause *) node);
	return (PivotClause *) node;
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

/* The source of the generated SQL: the relation, or the sub-select with an alias. */
static char *
source_text(PivotClause *c, FunctionCallInfo fcinfo)
{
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

/* The source's columns, from the relation or the sub-select. */
static List *
source_columns(PivotClause *c)
{
	List	   *result = NIL;

	if (c->relation)
	{
		Relation	rel = table_openrv(c->relation, AccessShareLock);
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
	return getSubqueryInfo(c->subselect);
}

/* Output names of the source, in order (no catalog access for a sub-select). */
static List *
source_names(PivotClause *c)
{
	List	   *names = NIL;
	ListCell   *lc;

	if (c->subselect)
		return deparseTargetList(c->subselect->targetList, NULL);
	foreach(lc, source_columns(c))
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
	return c->agg_arg_kind == PIVOT_ARG_COLUMN && strcmp(name, strVal(c->agg_arg)) == 0;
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
 * The result type of the aggregate over one argument of the given type,
 * found the way the generated query will find it: by the search path,
 * with the server's function resolution.
 */
static Oid
getAggFuncRetType(const char *funcname, Oid argtype)
{
	List	   *name = list_make1(makeString(pstrdup(funcname)));
	Oid			funcid;
	Oid			rettype = InvalidOid;
	bool		retset;
	int			nvargs;
	Oid			vatype;
	Oid		   *true_typeids;
	FuncDetailCode code;

	code = func_get_detail(name, NIL, NIL, 1, &argtype, false, false, false,
						   &funcid, &rettype, &retset, &nvargs, &vatype,
						   &true_typeids, NULL);
	if (code == FUNCDETAIL_AGGREGATE && OidIsValid(rettype))
		rettype = enforce_generic_type_consistency(&argtype, true_typeids, 1,
												   rettype, true);
	if (code != FUNCDETAIL_AGGREGATE || !OidIsValid(rettype))
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_FUNCTION),
				 errmsg("function \"%s\" does not exist", funcname)));
	return rettype;
}

static void
add_column(RangeFunction *r, const char *name, Oid typid)
{
	r->coldeflist = lappend(r->coldeflist, makeColumnDef(name, typid, -1, InvalidOid));
}

static void
fixColdefListForPivot(PivotClause *c, RangeFunction *r)
{
	Oid			argtype = InvalidOid;
	Oid			cattype;
	ListCell   *lc;

	foreach(lc, source_columns(c))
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
}

static void
fixColdefListForUnpivot(PivotClause *c, RangeFunction *r)
{
	List	   *columns = source_columns(c);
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

/*
 * Gives a PIVOT or UNPIVOT range function its column definition list and
 * leaves only the call of pivot_impl or unpivot_impl; passes any other
 * range function to the hook that was installed before.
 */
void
pivot_preTransformRangeFunction(ParseState *pstate, RangeFunction *r)
{
	PivotClause *c = range_function_clause(r);

	if (c == NULL)
	{
		if (prev_preTransformRangeFunction_hook)
			prev_preTransformRangeFunction_hook(pstate, r);
		return;
	}

	check_pivot_clause(c);
	if (c->is_pivot)
		fixColdefListForPivot(c, r);
	else
		fixColdefListForUnpivot(c, r);
	r->functions = list_make1(lsecond(r->functions));
}

void
_PG_init(void)
{
	register_pivot_clause_node();
	prev_preTransformRangeFunction_hook = preTransformRangeFunction_hook;
	preTransformRangeFunction_hook = pivot_preTransformRangeFunction;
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
 * SQL helpers: the clause node from a structured description, and its
 * column definition list
 * ================================================================
 */

PG_FUNCTION_INFO_V1(pivot_clause);
PG_FUNCTION_INFO_V1(unpivot_clause);
PG_FUNCTION_INFO_V1(pivot_columns);

static char *
text_arg(FunctionCallInfo fcinfo, int n)
{
	return PG_ARGISNULL(n) ? NULL : text_to_cstring(PG_GETARG_TEXT_PP(n));
}

/* A text[] argument: its dimensions and elements (NULL elements kept). */
typedef struct TextArray
{
	int			ndim;
	int			dims[2];
	char	  **elems;
	int			nelems;
} TextArray;

static void
text_array_arg(FunctionCallInfo fcinfo, int n, const char *what, TextArray *a)
{
	ArrayType  *arr;
	Datum	   *datums;
	bool	   *nulls;
	int			i;

	memset(a, 0, sizeof(*a));
	if (PG_ARGISNULL(n))
		return;
	arr = PG_GETARG_ARRAYTYPE_P(n);
	a->ndim = ARR_NDIM(arr);
	if (a->ndim > 2)
		ereport(ERROR,
				(errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
				 errmsg("%s must be an array of one or two dimensions", what)));
	for (i = 0; i < a->ndim; i++)
		a->dims[i] = ARR_DIMS(arr)[i];
	deconstruct_array(arr, TEXTOID, -1, false, TYPALIGN_INT, &datums, &nulls, &a->nelems);
	a->elems = palloc0(sizeof(char *) * Max(a->nelems, 1));
	for (i = 0; i < a->nelems; i++)
		a->elems[i] = nulls[i] ? NULL : TextDatumGetCString(datums[i]);
}

static List *
name_list(TextArray *a, const char *what)
{
	List	   *list = NIL;
	int			i;

	if (a->ndim != 1 || a->nelems == 0)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("%s must be a non-empty array of names", what)));
	for (i = 0; i < a->nelems; i++)
	{
		if (a->elems[i] == NULL || a->elems[i][0] == '\0')
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
					 errmsg("%s must not hold NULL or empty names", what)));
		list = lappend(list, makeString(a->elems[i]));
	}
	return list;
}

/*
 * The IN list from the item texts and their aliases.  With one column the
 * texts are one-dimensional (one item each); with ncols columns they are
 * members x ncols.  Aliases have the items' shape; members_aliases, when
 * given, one per member.  A missing item alias becomes the item's text.
 */
static List *
build_in_list(TextArray *texts, TextArray *aliases, TextArray *member_aliases, int ncols)
{
	List	   *in_list = NIL;
	int			nmembers;
	int			m;
	int			i;

	if (texts->nelems == 0)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("the IN list must not be empty")));
	if (ncols == 1 ? texts->ndim != 1 : (texts->ndim != 2 || texts->dims[1] != ncols))
		ereport(ERROR,
				(errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
				 errmsg("the IN list must have one entry per column in each member")));
	if (aliases->ndim != 0 &&
		(aliases->ndim != texts->ndim || aliases->nelems != texts->nelems))
		ereport(ERROR,
				(errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
				 errmsg("the aliases must have the shape of the IN list")));
	nmembers = ncols == 1 ? 1 : texts->dims[0];
	if (member_aliases->ndim != 0 &&
		(ncols == 1 || member_aliases->ndim != 1 || member_aliases->nelems != nmembers))
		ereport(ERROR,
				(errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
				 errmsg("there must be one member alias per IN member")));

	for (m = 0; m < nmembers; m++)
	{
		PivotInMember *member = palloc0(sizeof(PivotInMember));
		int			first = ncols == 1 ? 0 : m * ncols;
		int			count = ncols == 1 ? texts->nelems : ncols;

		if (member_aliases->ndim != 0)
			member->alias = member_aliases->elems[m];
		for (i = first; i < first + count; i++)
		{
			PivotItem  *item = palloc(sizeof(PivotItem));

			if (texts->elems[i] == NULL)
				ereport(ERROR,
						(errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
						 errmsg("the IN list must not hold NULL")));
			item->text = texts->elems[i];
			item->alias = aliases->ndim != 0 && aliases->elems[i] ? aliases->elems[i]
				: texts->elems[i];
			member->items = lappend(member->items, item);
		}
		in_list = lappend(in_list, member);
	}
	return in_list;
}

static void
set_source(PivotClause *c, char *relation, char *subquery)
{
	if ((relation == NULL) == (subquery == NULL))
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("give either a relation or a sub-query as the source")));
	if (relation)
		c->relation = makeRangeVarFromNameList(stringToQualifiedNameList(relation));
	else
		c->subselect = parse_subselect(subquery, &c->subselect_text);
}

/*
 * The aggregate's argument, written as SQL: a column name, a constant, *
 * or nothing (NULL).
 */
static void
set_aggregate_argument(PivotClause *c, const char *argument)
{
	List	   *stmts;
	SelectStmt *select;
	Node	   *val;

	c->agg_arg_kind = PIVOT_ARG_CONSTANT;
	if (argument == NULL)
		return;
	stmts = raw_parser(psprintf("SELECT %s", argument), RAW_PARSE_DEFAULT);
	select = list_length(stmts) == 1
		? (SelectStmt *) linitial_node(RawStmt, stmts)->stmt : NULL;
	if (select == NULL || !IsA(select, SelectStmt) || list_length(select->targetList) != 1 ||
		select->fromClause != NIL || select->op != SETOP_NONE)
		goto invalid;
	val = linitial_node(ResTarget, select->targetList)->val;
	if (IsA(val, ColumnRef))
	{
		List	   *fields = ((ColumnRef *) val)->fields;

		if (list_length(fields) == 1 && IsA(linitial(fields), A_Star))
			c->agg_arg = (Node *) makeNode(A_Star);
		else if (list_length(fields) == 1 && IsA(linitial(fields), String))
		{
			c->agg_arg_kind = PIVOT_ARG_COLUMN;
			c->agg_arg = (Node *) makeString(strVal(linitial(fields)));
		}
		else
			goto invalid;
		return;
	}
	if (IsA(val, A_Const) && !((A_Const *) val)->isnull)
	{
		Node	   *v = (Node *) &((A_Const *) val)->val;

		if (IsA(v, Integer) || IsA(v, Float) || IsA(v, String))
		{
			c->agg_arg = copyObject(v);
			return;
		}
	}
invalid:
	ereport(ERROR,
			(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
			 errmsg("the aggregate's argument must be a column name, a constant or *")));
}

/*
 * pivot_clause(aggregate, argument, for_columns, categories, aliases,
 *				relation, subquery, aggregate_alias)
 * The node text of PIVOT (aggregate(argument) [AS aggregate_alias]
 * FOR for_columns IN (categories [AS aliases])) over the relation or the
 * sub-query.  With one FOR column the categories are one-dimensional;
 * with several, one row of values per category.  aliases hold one name
 * per category (NULL: the category's own text).
 */
Datum
pivot_clause(PG_FUNCTION_ARGS)
{
	PivotClause *c = (PivotClause *) newNode(sizeof(PivotClause), T_ExtensibleNode);
	TextArray	forcols,
				texts,
				aliases,
				member_aliases;
	char	   *aggregate = text_arg(fcinfo, 0);

	c->node.extnodename = PIVOT_CLAUSE_NODE_NAME;
	c->is_pivot = true;
	c->agg_flag = true;
	if (aggregate == NULL || aggregate[0] == '\0')
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("the aggregate name must be given")));
	c->agg_name = aggregate;
	set_aggregate_argument(c, text_arg(fcinfo, 1));
	text_array_arg(fcinfo, 2, "for_columns", &forcols);
	c->for_columns = name_list(&forcols, "for_columns");
	text_array_arg(fcinfo, 3, "categories", &texts);
	text_array_arg(fcinfo, 4, "aliases", &aliases);
	memset(&member_aliases, 0, sizeof(member_aliases));
	if (list_length(c->for_columns) > 1)
	{
		/* one alias per member, not per item */
		member_aliases = aliases;
		memset(&aliases, 0, sizeof(aliases));
	}
	c->in_list = build_in_list(&texts, &aliases, &member_aliases, list_length(c->for_columns));
	set_source(c, text_arg(fcinfo, 5), text_arg(fcinfo, 6));
	c->agg_alias = text_arg(fcinfo, 7);
	check_pivot_clause(c);
	PG_RETURN_TEXT_P(cstring_to_text(nodeToString(c)));
}

/*
 * unpivot_clause(value_columns, for_columns, columns, labels,
 *				  include_nulls, relation, subquery)
 * The node text of UNPIVOT [INCLUDE NULLS] (value_columns FOR for_columns
 * IN (columns [AS labels])) over the relation or the sub-query.
 */
Datum
unpivot_clause(PG_FUNCTION_ARGS)
{
	PivotClause *c = (PivotClause *) newNode(sizeof(PivotClause), T_ExtensibleNode);
	TextArray	valcols,
				forcols,
				texts,
				labels,
				none;

	c->node.extnodename = PIVOT_CLAUSE_NODE_NAME;
	c->is_pivot = false;
	c->agg_arg_kind = PIVOT_ARG_CONSTANT;
	text_array_arg(fcinfo, 0, "value_columns", &valcols);
	c->value_columns = name_list(&valcols, "value_columns");
	text_array_arg(fcinfo, 1, "for_columns", &forcols);
	c->for_columns = name_list(&forcols, "for_columns");
	text_array_arg(fcinfo, 2, "columns", &texts);
	text_array_arg(fcinfo, 3, "labels", &labels);
	memset(&none, 0, sizeof(none));
	c->in_list = build_in_list(&texts, &labels, &none, list_length(c->value_columns));
	c->include_nulls = !PG_ARGISNULL(4) && PG_GETARG_BOOL(4);
	set_source(c, text_arg(fcinfo, 5), text_arg(fcinfo, 6));
	check_pivot_clause(c);
	PG_RETURN_TEXT_P(cstring_to_text(nodeToString(c)));
}

static Node *
string_const(char *value)
{
	A_Const    *n = makeNode(A_Const);

	n->val.sval.type = T_String;
	n->val.sval.sval = value;
	n->location = -1;
	return (Node *) n;
}

/*
 * pivot_columns(clause): the column definition list of the clause, as the
 * parser computes it, in the form "name type, ...".  It builds the range
 * function the parser would hand over for the clause and runs it through
 * preTransformRangeFunction_hook.
 */
Datum
pivot_columns(PG_FUNCTION_ARGS)
{
	text	   *node_text = PG_GETARG_TEXT_PP(0);
	PivotClause *c = read_pivot_clause(node_text);
	RangeFunction *r = makeNode(RangeFunction);
	List	   *args = list_make1(string_const(text_to_cstring(node_text)));
	FuncCall   *call;
	StringInfoData buf;
	ListCell   *lc;

	if (c->subselect_text)
		args = lappend(args, string_const(source_text(c, fcinfo)));
	call = makeFuncCall(list_make1(makeString(c->is_pivot ? "pivot_impl" : "unpivot_impl")),
						args, COERCE_EXPLICIT_CALL, -1);
	r->functions = list_make2(list_make1(c), list_make2(call, NIL));

	if (preTransformRangeFunction_hook)
		preTransformRangeFunction_hook(make_parsestate(NULL), r);
	if (list_length(r->functions) != 1 || r->coldeflist == NIL)
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("no parse hook handled the PIVOT/UNPIVOT clause")));

	initStringInfo(&buf);
	foreach(lc, r->coldeflist)
	{
		ColumnDef  *def = lfirst_node(ColumnDef, lc);

		if (buf.len > 0)
			appendStringInfoString(&buf, ", ");
		/* typmod -1 written as such: "bit" alone would mean bit(1) */
		appendStringInfo(&buf, "%s %s", quote_identifier(def->colname),
						 format_type_extended(typenameTypeId(NULL, def->typeName), -1,
											  FORMAT_TYPE_TYPEMOD_GIVEN));
	}
	PG_RETURN_TEXT_P(cstring_to_text(buf.data));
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

/* True when the rows agree on their first count - 1 columns. */
static bool
pivot_same_group(TupleDesc desc, int count, HeapTuple prev, HeapTuple row)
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
		if (!null1 && !datumIsEqual(d1, d2, att->attbyval, att->attlen))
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
 * Reads an open cursor forward in batches of PIVOT_BATCH_ROWS rows, each
 * batch freed before the next, and hands every row to the callback.
 */
typedef void (*cursor_row_callback) (HeapTuple row, TupleDesc desc, void *arg);

static void
read_cursor_in_batches(Portal portal, cursor_row_callback callback, void *arg)
{
	for (;;)
	{
		uint64		i;

		CHECK_FOR_INTERRUPTS();
		SPI_cursor_fetch(portal, true, PIVOT_BATCH_ROWS);
		if (SPI_processed == 0)
			break;
		for (i = 0; i < SPI_processed; i++)
			callback(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, arg);
		SPI_freetuptable(SPI_tuptable);
	}
	SPI_freetuptable(SPI_tuptable);
}

/* The state of folding grouped rows into pivot rows. */
typedef struct PivotFold
{
	PivotClause *clause;
	HTAB	   *categories;
	AttInMetadata *attinmeta;
	Tuplestorestate *store;
	int			natts;			/* columns of the grouped query */
	int			ngroup;			/* its group columns */
	int			nslots;			/* output columns */
	char	  **slots;			/* the open group's texts */
	bool		open;
	HeapTuple	prev;			/* copy of the last row */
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

	MemoryContextReset(f->rowcxt);
	oldcxt = MemoryContextSwitchTo(f->rowcxt);
	key = row_key(row, desc, f->ngroup + 1, list_length(f->clause->for_columns));
	if (key != NULL)
		cat = hash_search(f->categories, key, HASH_FIND, NULL);
	MemoryContextSwitchTo(oldcxt);
	if (key == NULL)
		return;

	if (f->open && !pivot_same_group(desc, f->ngroup + 1, f->prev, row))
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
	f->prev = heap_copytuple(row);
}

static Tuplestorestate *
get_pivot_tuplestore(const char *sql, HTAB *categories, TupleDesc rowtype,
					 MemoryContext cxt, PivotClause *c, bool random_access)
{
	PivotFold	f;
	MemoryContext oldcxt;
	SPIPlanPtr	plan;
	Portal		portal;
	int			ret;

	memset(&f, 0, sizeof(f));
	f.clause = c;
	f.categories = categories;
	oldcxt = MemoryContextSwitchTo(cxt);
	f.attinmeta = TupleDescGetAttInMetadata(rowtype);
	f.store = tuplestore_begin_heap(random_access, false, work_mem);
	MemoryContextSwitchTo(oldcxt);

	if ((ret = SPI_connect()) != SPI_OK_CONNECT)
		elog(ERROR, "get_pivot_tuplestore: SPI_connect returned %d", ret);
	if ((plan = SPI_prepare(sql, 0, NULL)) == NULL)
		elog(ERROR, "get_pivot_tuplestore: SPI_prepare failed!");
	/* an unnamed portal cannot collide with a cursor of the session */
	portal = SPI_cursor_open(NULL, plan, NULL, NULL, true);
	SPI_cursor_fetch(portal, true, 0);
	if (SPI_tuptable == NULL)
		elog(ERROR, "get_pivot_tuplestore: SPI_cursor_fetch failed!");

	/* the query's columns: the group columns, the FOR columns, the aggregate */
	f.natts = SPI_tuptable->tupdesc->natts;
	f.ngroup = f.natts - list_length(c->for_columns) - (c->agg_flag ? 1 : 0);
	f.nslots = f.ngroup + hash_get_num_entries(categories);
	if (f.ngroup < 0 || rowtype->natts != f.nslots)
		ereport(ERROR,
				(errcode(ERRCODE_DATATYPE_MISMATCH),
				 errmsg("the column definition list does not match the PIVOT clause"),
				 errdetail("The clause gives %d columns, the list has %d.",
						   Max(f.nslots, 0), rowtype->natts)));
	SPI_freetuptable(SPI_tuptable);

	f.groupcxt = AllocSetContextCreate(CurrentMemoryContext, "pivot group",
									   ALLOCSET_DEFAULT_SIZES);
	f.rowcxt = AllocSetContextCreate(CurrentMemoryContext, "pivot row",
									 ALLOCSET_DEFAULT_SIZES);
	f.slots = palloc0(sizeof(char *) * Max(f.nslots, 1));

	read_cursor_in_batches(portal, fold_row, &f);
	if (f.open)
		emit_group(&f);

	SPI_cursor_close(portal);
	SPI_freeplan(plan);
	if ((ret = SPI_finish()) != SPI_OK_FINISH)
		elog(ERROR, "get_pivot_tuplestore: SPI_finish() failed");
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
 * pivot_impl(clause [, source]): the grouped and ordered query over the
 * source, folded into one row per group with a column per category.
 */
Datum
pivot_impl(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = check_materialize_call(fcinfo);
	PivotClause *c = read_pivot_clause(PG_GETARG_TEXT_PP(0));
	const char *source;
	StringInfoData sql;
	StringInfoData group;
	TupleDesc	rowtype;
	MemoryContext cxt = rsinfo->econtext->ecxt_per_query_memory;
	MemoryContext oldcxt;
	List	   *names;
	ListCell   *lc;
	int			nselect = 0;
	int			n;

	if (!c->is_pivot)
		raise_bad_node("pivot_impl needs a PIVOT clause.");
	source = source_text(c, fcinfo);
	names = source_names(c);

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
		appendStringInfo(&sql, "%s(", quote_identifier(c->agg_name));
		if (c->agg_arg == NULL)
			appendStringInfoString(&sql, "NULL) ");
		else if (c->agg_arg_kind == PIVOT_ARG_COLUMN)
			appendStringInfo(&sql, "%s) ", quote_identifier(strVal(c->agg_arg)));
		else if (IsA(c->agg_arg, String))
			appendStringInfo(&sql, "%s) ", quote_literal_cstr(strVal(c->agg_arg)));
		else if (IsA(c->agg_arg, Integer))
			appendStringInfo(&sql, "%d) ", intVal(c->agg_arg));
		else if (IsA(c->agg_arg, Float))
			appendStringInfo(&sql, "%s) ", castNode(Float, c->agg_arg)->fval);
		else
			appendStringInfoString(&sql, "*) ");
		nselect++;
	}
	appendStringInfo(&sql, "FROM %s GROUP BY (%s ORDER BY ", source, group.data);
	append_position_list(&sql, Max(1, Min(n + 1, nselect)));

	rowtype = result_row_type(fcinfo);

	oldcxt = MemoryContextSwitchTo(cxt);
	rowtype = CreateTupleDescCopy(rowtype);
	rsinfo->returnMode = SFRM_Materialize;
	rsinfo->setResult = get_pivot_tuplestore(sql.data, build_columns_hash(c, cxt), rowtype,
											 cxt, c,
											 (rsinfo->allowedModes & SFRM_Materialize_Random) != 0);
	rsinfo->setDesc = rowtype;
	MemoryContextSwitchTo(oldcxt);
	return (Datum) 0;
}

/* Puts a row of the union into the result, converted when the map says so. */
typedef struct StoreRow
{
	Tuplestorestate *store;
	TupleConversionMap *map;
} StoreRow;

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
	PivotClause *c = read_pivot_clause(PG_GETARG_TEXT_PP(0));
	const char *source;
	StringInfoData prefix;
	StringInfoData sql;
	TupleDesc	rowtype;
	TupleDesc	spidesc;
	TupleConversionMap *map;
	MemoryContext cxt = rsinfo->econtext->ecxt_per_query_memory;
	MemoryContext oldcxt;
	Tuplestorestate *store;
	StoreRow	store_arg;
	SPIPlanPtr	plan;
	Portal		portal;
	ListCell   *lc;
	int			ret;

	if (c->is_pivot)
		raise_bad_node("unpivot_impl needs an UNPIVOT clause.");
	source = source_text(c, fcinfo);

	initStringInfo(&prefix);
	appendStringInfoString(&prefix, "SELECT ");
	foreach(lc, source_names(c))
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

	if ((ret = SPI_connect()) != SPI_OK_CONNECT)
		elog(ERROR, "crosstab: SPI_connect returned %d", ret);
	if ((plan = SPI_prepare(sql.data, 0, NULL)) == NULL)
		elog(ERROR, "get_unpivot_tuplestore: SPI_prepare failed!");
	portal = SPI_cursor_open(NULL, plan, NULL, NULL, true);

	oldcxt = MemoryContextSwitchTo(cxt);
	rowtype = CreateTupleDescCopy(rowtype);
	store = tuplestore_begin_heap((rsinfo->allowedModes & SFRM_Materialize_Random) != 0,
								  false, work_mem);
	spidesc = CreateTupleDescCopy(portal->tupDesc);
	/* the declared columns must match the query's, by position and type */
	map = convert_tuples_by_position(spidesc, rowtype,
									 "the column definition list does not match the UNPIVOT clause");
	MemoryContextSwitchTo(oldcxt);

	store_arg.store = store;
	store_arg.map = map;
	read_cursor_in_batches(portal, store_row, &store_arg);

	rsinfo->returnMode = SFRM_Materialize;
	rsinfo->setResult = store;
	rsinfo->setDesc = rowtype;
	SPI_cursor_close(portal);
	SPI_freeplan(plan);
	if ((ret = SPI_finish()) != SPI_OK_FINISH)
		elog(ERROR, "get_unpivot_tuplestore: SPI_finish() failed");
	return (Datum) 0;
}
