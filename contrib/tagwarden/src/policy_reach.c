/*
 * policy_reach.c
 *	  The code that the server runs on the rows of a protected table: the
 *	  functions and operators that its indexes (expressions, predicates,
 *	  operator classes), constraints, extended statistics, generated
 *	  columns, row-security policies, triggers and rules call, and, through
 *	  their bodies, the functions and operators those call in turn.
 *
 * A walk starts at the objects that depend on the table (pg_depend) and
 * follows what each of them depends on.  A function of SQL or PL/pgSQL is
 * followed further through the calls its body names: its text is split
 * into the server's own tokens, and every name followed by "(" (a call)
 * and every operator is looked up where the function looks names up: its
 * own search_path, or else pg_catalog (the path the server runs it with,
 * see policy_rewrite.c).  Every overload of such a name counts, and the
 * names themselves are kept, so that a new function of a name a body calls
 * is known too.  Calls a body builds at run time (EXECUTE of a string)
 * are not seen.
 *
 * Built-in objects are never followed.  The walk is read-only and takes
 * no lock beyond the catalog scans.
 */
#include "postgres.h"

#include "access/genam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "access/transam.h"
#include "catalog/dependency.h"
#include "catalog/indexing.h"
#include "catalog/namespace.h"
#include "catalog/objectaddress.h"
#include "catalog/pg_amop.h"
#include "catalog/pg_amproc.h"
#include "catalog/pg_attrdef.h"
#include "catalog/pg_authid.h"
#include "catalog/pg_class.h"
#include "catalog/pg_depend.h"
#include "catalog/pg_language.h"
#include "catalog/pg_namespace.h"
#include "catalog/pg_opclass.h"
#include "catalog/pg_operator.h"
#include "catalog/pg_opfamily.h"
#include "catalog/pg_policy.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_rewrite.h"
#include "catalog/pg_statistic_ext.h"
#include "catalog/pg_trigger.h"
#include "catalog/pg_type.h"
#include "catalog/pg_constraint.h"
#include "miscadmin.h"
#include "parser/scanner.h"
#include "parser/gram.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/catcache.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/syscache.h"
#include "utils/varlena.h"

#include "quorlen_host.h"
#include "tagwarden.h"
#include "policy_reach.h"

/* an object already walked */
typedef struct Walked
{
	Oid			classid;
	Oid			objid;
} Walked;

/* a name a body looks up, in one schema */
typedef struct NameRef
{
	Oid			nspid;
	bool		operator;
	char	   *name;
} NameRef;

struct MacReach
{
	List	   *walked;			/* Walked * */
	List	   *funcs;			/* functions reached, in walk order */
	List	   *ops;			/* operators reached */
	List	   *names;			/* NameRef * */
	List	   *fixed_path;		/* functions run with the fixed path */
	bool		fixed;			/* the current root runs with the fixed path */
	/* for each function that looks up a name missing from pg_catalog */
	List	   *path_funcs;
	List	   *path_names;
};

static void walk_object(MacReach *r, Oid classid, Oid objid);

static bool
walked(MacReach *r, Oid classid, Oid objid)
{
	ListCell   *lc;
	Walked	   *w;

	foreach(lc, r->walked)
	{
		w = lfirst(lc);
		if (w->classid == classid && w->objid == objid)
			return true;
	}
	w = palloc(sizeof(Walked));
	w->classid = classid;
	w->objid = objid;
	r->walked = lappend(r->walked, w);
	return false;
}

static void
add_name(MacReach *r, Oid nspid, const char *name, bool operator)
{
	ListCell   *lc;
	NameRef    *n;

	foreach(lc, r->names)
	{
		n = lfirst(lc);
		if (n->nspid == nspid && n->operator == operator && strcmp(n->name, name) == 0)
			return;
	}
	n = palloc(sizeof(NameRef));
	n->nspid = nspid;
	n->operator = operator;
	n->name = pstrdup(name);
	r->names = lappend(r->names, n);
}

/*
 * A scan of pg_depend: with dependents, the rows of the objects that
 * depend on (classid, objid); otherwise the rows of what it depends on.
 */
SysScanDesc
ScanDepend(Relation depend, bool dependents, Oid classid, Oid objid)
{
	ScanKeyData key[2];

	ScanKeyInit(&key[0], dependents ? Anum_pg_depend_refclassid : Anum_pg_depend_classid,
				BTEqualStrategyNumber, F_OIDEQ, ObjectIdGetDatum(classid));
	ScanKeyInit(&key[1], dependents ? Anum_pg_depend_refobjid : Anum_pg_depend_objid,
				BTEqualStrategyNumber, F_OIDEQ, ObjectIdGetDatum(objid));
	return systable_beginscan(depend, dependents ? DependReferenceIndexId : DependDependerIndexId,
							  true, NULL, 2, key);
}

/* the objects (classid, objid) depends on, as two parallel lists */
static void
references_of(Oid classid, Oid objid, List **classes, List **objects)
{
	Relation	depend = table_open(DependRelationId, AccessShareLock);
	SysScanDesc scan = ScanDepend(depend, false, classid, objid);
	HeapTuple	tup;

	while (HeapTupleIsValid(tup = systable_getnext(scan)))
	{
		Form_pg_depend dep = (Form_pg_depend) GETSTRUCT(tup);

		*classes = lappend_oid(*classes, dep->refclassid);
		*objects = lappend_oid(*objects, dep->refobjid);
	}
	systable_endscan(scan);
	table_close(depend, AccessShareLock);
}

static void
walk_references(MacReach *r, Oid classid, Oid objid)
{
	List	   *classes = NIL;
	List	   *objects = NIL;
	ListCell   *lc1;
	ListCell   *lc2;

	references_of(classid, objid, &classes, &objects);
	forboth(lc1, classes, lc2, objects)
	{
		Oid			refclass = lfirst_oid(lc1);

		if (refclass == ProcedureRelationId || refclass == OperatorRelationId ||
			refclass == OperatorClassRelationId || refclass == OperatorFamilyRelationId)
			walk_object(r, refclass, lfirst_oid(lc2));
	}
}

/* ----------------------------------------------------------------
 * Function bodies
 * ----------------------------------------------------------------
 */

/*
 * The schemas of the search_path a function sets itself (own true), or
 * NIL; has_config tells whether it sets any setting.
 */
List *
FunctionOwnSearchPath(HeapTuple proctup, bool *own, bool *has_config)
{
	List	   *path = NIL;
	bool		isnull;
	Datum		config = SysCacheGetAttr(PROCOID, proctup, Anum_pg_proc_proconfig, &isnull);
	Datum	   *items;
	int			nitems;
	int			i;

	*own = false;
	*has_config = !isnull;
	if (isnull)
		return NIL;
	deconstruct_array(DatumGetArrayTypeP(config), TEXTOID, -1, false, TYPALIGN_INT,
					  &items, NULL, &nitems);
	for (i = 0; i < nitems; i++)
	{
		char	   *item = TextDatumGetCString(items[i]);
		List	   *names;
		ListCell   *lc;

		if (strncmp(item, "search_path=", 12) != 0)
			continue;
		*own = true;
		if (!SplitIdentifierString(item + 12, ',', &names))
			continue;
		foreach(lc, names)
		{
			Oid			nspid = get_namespace_oid((char *) lfirst(lc), true);

			if (OidIsValid(nspid))
				path = list_append_unique_oid(path, nspid);
		}
	}
	return path;
}

/* the schemas a function looks unqualified names up in, pg_catalog first */
static List *
function_path(HeapTuple proctup, bool *own)
{
	bool		has_config;

	return list_concat_unique_oid(list_make1_oid(PG_CATALOG_NAMESPACE),
								  FunctionOwnSearchPath(proctup, own, &has_config));
}

/* every function (or operator) of the name in the schema */
static List *
objects_named(Oid nspid, const char *name, bool operator)
{
	CatCList   *list;
	List	   *result = NIL;
	int			i;

	list = operator ?
		SearchSysCacheList1(OPERNAMENSP, CStringGetDatum(name)) :
		SearchSysCacheList1(QH_CACHE_PROC_BY_NAME, CStringGetDatum(name));
	for (i = 0; i < list->n_members; i++)
	{
		HeapTuple	tup = &list->members[i]->tuple;

		if (operator && ((Form_pg_operator) GETSTRUCT(tup))->oprnamespace == nspid)
			result = lappend_oid(result, ((Form_pg_operator) GETSTRUCT(tup))->oid);
		else if (!operator && ((Form_pg_proc) GETSTRUCT(tup))->pronamespace == nspid)
			result = lappend_oid(result, ((Form_pg_proc) GETSTRUCT(tup))->oid);
	}
	ReleaseSysCacheList(list);
	return result;
}

static void
walk_named(MacReach *r, Oid nspid, const char *name, bool operator)
{
	ListCell   *lc;

	add_name(r, nspid, name, operator);
	foreach(lc, objects_named(nspid, name, operator))
		walk_object(r, operator ? OperatorRelationId : ProcedureRelationId, lfirst_oid(lc));
}

/* words of PL/pgSQL that a "(" may follow without a call */
static bool
plpgsql_word(const char *word)
{
	static const char *const words[] = {
		"if", "elsif", "return", "perform", "while", "raise", "loop", "exit",
		"continue", "assert", "call", "foreach", "query", "next", NULL
	};
	int			i;

	for (i = 0; words[i]; i++)
		if (strcmp(words[i], word) == 0)
			return true;
	return false;
}

typedef struct Token
{
	int			code;
	char	   *text;			/* identifier, keyword or operator, else NULL */
} Token;

/*
 * The body's tokens as the server's scanner reads them; NIL when it cannot
 * read the body (a body that was never checked may hold anything).
 */
static List *
body_tokens(const char *body)
{
	MemoryContext cxt = CurrentMemoryContext;
	List	   *volatile tokens = NIL;

	PG_TRY();
	{
		core_yy_extra_type extra;
		core_yyscan_t scanner = scanner_init(body, &extra, &ScanKeywords, ScanKeywordTokens);
		core_YYSTYPE val;
		YYLTYPE		loc;
		int			code;

		/* only identifiers, operators and keywords leave a text in val */
		memset(&val, 0, sizeof(val));
		while ((code = core_yylex(&val, &loc, scanner)) != 0)
		{
			Token	   *t = palloc0(sizeof(Token));

			t->code = code;
			if (code == IDENT || code == Op)
				t->text = pstrdup(val.str);
			else if (code >= 256 && code != SCONST && code != BCONST && code != XCONST &&
					 code != USCONST && code != ICONST && code != FCONST &&
					 code != PARAM && code != UIDENT && val.keyword != NULL)
				t->text = pstrdup(val.keyword);
			else if (code < 256 && strchr("+-*/%^<>=", code) != NULL)
			{
				char		op[2] = {(char) code, '\0'};

				t->code = Op;
				t->text = pstrdup(op);
			}
			tokens = lappend(tokens, t);
			memset(&val, 0, sizeof(val));
		}
		scanner_finish(scanner);
	}
	PG_CATCH();
	{
		MemoryContextSwitchTo(cxt);
		FlushErrorState();
		tokens = NIL;
	}
	PG_END_TRY();
	return tokens;
}

static Token *
token_at(List *tokens, int i)
{
	return (i >= 0 && i < list_length(tokens)) ? list_nth(tokens, i) : NULL;
}

static bool
is_char(Token *t, char c)
{
	return t != NULL && t->code == c;
}

static bool
is_name(Token *t)
{
	return t != NULL && t->text != NULL && t->code != Op;
}

/* the calls and operators a body names, looked up as the function does */
static void
walk_body(MacReach *r, Oid funcid, const char *body, List *path, bool own_path)
{
	List	   *tokens = body_tokens(body);
	int			n = list_length(tokens);
	int			i;

	for (i = 0; i < n; i++)
	{
		Token	   *t = token_at(tokens, i);
		ListCell   *lc;

		/* OPERATOR(schema.op) */
		if (is_name(t) && pg_strcasecmp(t->text, "operator") == 0 &&
			is_char(token_at(tokens, i + 1), '(') && is_name(token_at(tokens, i + 2)) &&
			is_char(token_at(tokens, i + 3), '.') && token_at(tokens, i + 4) != NULL &&
			token_at(tokens, i + 4)->code == Op)
		{
			Oid			nspid = get_namespace_oid(token_at(tokens, i + 2)->text, true);

			if (OidIsValid(nspid))
				walk_named(r, nspid, token_at(tokens, i + 4)->text, true);
			i += 4;
			continue;
		}
		/* schema.function( */
		if (is_name(t) && is_char(token_at(tokens, i + 1), '.') &&
			is_name(token_at(tokens, i + 2)) && is_char(token_at(tokens, i + 3), '('))
		{
			Oid			nspid = get_namespace_oid(t->text, true);

			if (OidIsValid(nspid))
				walk_named(r, nspid, token_at(tokens, i + 2)->text, false);
			i += 2;
			continue;
		}
		if (t->code == Op)
		{
			foreach(lc, path)
				walk_named(r, lfirst_oid(lc), t->text, true);
			continue;
		}
		/* function( not preceded by a qualification or a field's dot */
		if (is_name(t) && is_char(token_at(tokens, i + 1), '(') &&
			!is_char(token_at(tokens, i - 1), '.'))
		{
			foreach(lc, path)
				walk_named(r, lfirst_oid(lc), t->text, false);
			if (r->fixed && !own_path && t->code == IDENT && !plpgsql_word(t->text) &&
				objects_named(PG_CATALOG_NAMESPACE, t->text, false) == NIL &&
				get_relname_relid(t->text, PG_CATALOG_NAMESPACE) == InvalidOid)
			{
				r->path_funcs = lappend_oid(r->path_funcs, funcid);
				r->path_names = lappend(r->path_names, pstrdup(t->text));
			}
		}
	}
}

static void
walk_function(MacReach *r, Oid funcid)
{
	HeapTuple	tup;
	Form_pg_proc proc;
	bool		isnull;
	Datum		src;
	List	   *path;
	bool		own_path;
	char	   *lang;

	r->funcs = lappend_oid(r->funcs, funcid);
	if (r->fixed)
		r->fixed_path = list_append_unique_oid(r->fixed_path, funcid);
	/* a BEGIN ATOMIC body records what it calls */
	walk_references(r, ProcedureRelationId, funcid);

	tup = SearchSysCache1(PROCOID, ObjectIdGetDatum(funcid));
	if (!HeapTupleIsValid(tup))
		return;
	proc = (Form_pg_proc) GETSTRUCT(tup);
	lang = get_language_name(proc->prolang, true);
	src = SysCacheGetAttr(PROCOID, tup, Anum_pg_proc_prosrc, &isnull);
	if (!isnull && lang != NULL &&
		(strcmp(lang, "sql") == 0 || strcmp(lang, "plpgsql") == 0))
	{
		char	   *body = TextDatumGetCString(src);

		path = function_path(tup, &own_path);
		ReleaseSysCache(tup);
		walk_body(r, funcid, body, path, own_path);
		return;
	}
	ReleaseSysCache(tup);
}

/* the support functions and operators of an operator family */
static void
walk_opfamily(MacReach *r, Oid familyid)
{
	Relation	depend = table_open(DependRelationId, AccessShareLock);
	SysScanDesc scan = ScanDepend(depend, true, OperatorFamilyRelationId, familyid);
	HeapTuple	tup;
	List	   *procs = NIL;
	List	   *ops = NIL;
	ListCell   *lc;

	while (HeapTupleIsValid(tup = systable_getnext(scan)))
	{
		Form_pg_depend dep = (Form_pg_depend) GETSTRUCT(tup);

		if (dep->classid == AccessMethodProcedureRelationId)
			procs = lappend_oid(procs, dep->objid);
		else if (dep->classid == AccessMethodOperatorRelationId)
			ops = lappend_oid(ops, dep->objid);
	}
	systable_endscan(scan);
	table_close(depend, AccessShareLock);

	/* each member's own references name its function or operator */
	foreach(lc, procs)
		walk_references(r, AccessMethodProcedureRelationId, lfirst_oid(lc));
	foreach(lc, ops)
		walk_references(r, AccessMethodOperatorRelationId, lfirst_oid(lc));
}

static void
walk_object(MacReach *r, Oid classid, Oid objid)
{
	check_stack_depth();
	if (!OidIsValid(objid) || walked(r, classid, objid))
		return;
	if (classid == ProcedureRelationId)
	{
		if (objid >= FirstNormalObjectId)
			walk_function(r, objid);
	}
	else if (classid == OperatorRelationId)
	{
		if (objid >= FirstNormalObjectId)
		{
			r->ops = lappend_oid(r->ops, objid);
			walk_object(r, ProcedureRelationId, get_opcode(objid));
		}
	}
	else if (classid == OperatorFamilyRelationId)
	{
		if (objid >= FirstNormalObjectId)
			walk_opfamily(r, objid);
	}
	else
		/* an index, constraint, trigger, rule, policy, statistics object,
		 * generated column's expression or operator class */
		walk_references(r, classid, objid);
}

/* ----------------------------------------------------------------
 * What depends on a table
 * ----------------------------------------------------------------
 */

/* one object that runs code on the table's rows */
typedef struct Root
{
	ObjectAddress addr;
	bool		fixed;			/* run with the fixed search path */
	bool		owned_by_table;	/* a rule or policy: the table owner's code */
} Root;

static void
add_root(List **roots, Oid classid, Oid objid, bool fixed, bool owned_by_table)
{
	ListCell   *lc;
	Root	   *root;

	foreach(lc, *roots)
	{
		root = lfirst(lc);
		if (root->addr.classId == classid && root->addr.objectId == objid)
			return;
	}
	root = palloc(sizeof(Root));
	root->addr.classId = classid;
	root->addr.objectId = objid;
	root->addr.objectSubId = 0;
	root->fixed = fixed;
	root->owned_by_table = owned_by_table;
	*roots = lappend(*roots, root);
}

static bool
internal_trigger(Oid trigid)
{
	Relation	rel = table_open(TriggerRelationId, AccessShareLock);
	ScanKeyData key;
	SysScanDesc scan;
	HeapTuple	tup;
	bool		internal = true;

	ScanKeyInit(&key, Anum_pg_trigger_oid, BTEqualStrategyNumber, F_OIDEQ,
				ObjectIdGetDatum(trigid));
	scan = systable_beginscan(rel, TriggerOidIndexId, true, NULL, 1, &key);
	if (HeapTupleIsValid(tup = systable_getnext(scan)))
		internal = ((Form_pg_trigger) GETSTRUCT(tup))->tgisinternal;
	systable_endscan(scan);
	table_close(rel, AccessShareLock);
	return internal;
}

/* the CHECK constraints of a domain and of the domains it is made over */
static void
add_domain_constraints(List **roots, Oid typid)
{
	while (OidIsValid(typid) && get_typtype(typid) == TYPTYPE_DOMAIN)
	{
		Relation	rel = table_open(ConstraintRelationId, AccessShareLock);
		ScanKeyData key;
		SysScanDesc scan;
		HeapTuple	tup;

		ScanKeyInit(&key, Anum_pg_constraint_contypid, BTEqualStrategyNumber, F_OIDEQ,
					ObjectIdGetDatum(typid));
		scan = systable_beginscan(rel, ConstraintTypidIndexId, true, NULL, 1, &key);
		while (HeapTupleIsValid(tup = systable_getnext(scan)))
			add_root(roots, ConstraintRelationId, ((Form_pg_constraint) GETSTRUCT(tup))->oid,
					 true, false);
		systable_endscan(scan);
		table_close(rel, AccessShareLock);
		/* the type the domain is made over */
		tup = SearchSysCache1(TYPEOID, ObjectIdGetDatum(typid));
		typid = InvalidOid;
		if (HeapTupleIsValid(tup))
		{
			typid = ((Form_pg_type) GETSTRUCT(tup))->typbasetype;
			ReleaseSysCache(tup);
		}
	}
}

/* a column of a domain checks every value written into it */
static void
add_domain_roots(List **roots, Oid relid)
{
	List	   *classes = NIL;
	List	   *objects = NIL;
	ListCell   *lc1;
	ListCell   *lc2;

	references_of(RelationRelationId, relid, &classes, &objects);
	forboth(lc1, classes, lc2, objects)
		if (lfirst_oid(lc1) == TypeRelationId)
			add_domain_constraints(roots, lfirst_oid(lc2));
}

/*
 * The objects of the table whose code the server runs on its rows: its
 * indexes (also those of its constraints), constraints, extended
 * statistics and stored generated columns (run with the fixed path), its
 * row-security policies (fixed path too: a policy is evaluated on every
 * row a scan reads), and its triggers other than the server's internal
 * ones and its rules, and the CHECK constraints of the domains of its
 * columns.
 */
static List *
table_roots(Oid relid)
{
	Relation	depend = table_open(DependRelationId, AccessShareLock);
	SysScanDesc scan = ScanDepend(depend, true, RelationRelationId, relid);
	HeapTuple	tup;
	List	   *roots = NIL;
	List	   *constraints = NIL;
	ListCell   *lc;

	while (HeapTupleIsValid(tup = systable_getnext(scan)))
	{
		Form_pg_depend dep = (Form_pg_depend) GETSTRUCT(tup);

		/*
		 * The table's own objects depend on it automatically; a view, a
		 * foreign key or a policy of another table that reads it does not
		 * run on its rows when they are stored or maintained.
		 */
		/* the expression of a generated column belongs to it internally */
		if (dep->classid == AttrDefaultRelationId && dep->refobjsubid > 0 &&
			get_attgenerated(relid, dep->refobjsubid) == ATTRIBUTE_GENERATED_STORED)
			add_root(&roots, AttrDefaultRelationId, dep->objid, true, false);
		if (dep->deptype != DEPENDENCY_AUTO)
			continue;
		if (dep->classid == RelationRelationId)
		{
			char		relkind = get_rel_relkind(dep->objid);

			if (relkind == RELKIND_INDEX || relkind == RELKIND_PARTITIONED_INDEX)
				add_root(&roots, RelationRelationId, dep->objid, true, false);
		}
		else if (dep->classid == ConstraintRelationId)
		{
			add_root(&roots, ConstraintRelationId, dep->objid, true, false);
			constraints = list_append_unique_oid(constraints, dep->objid);
		}
		else if (dep->classid == StatisticExtRelationId)
			add_root(&roots, StatisticExtRelationId, dep->objid, true, false);
		else if (dep->classid == PolicyRelationId)
			add_root(&roots, PolicyRelationId, dep->objid, true, true);
		else if (dep->classid == TriggerRelationId)
		{
			if (!internal_trigger(dep->objid))
				add_root(&roots, TriggerRelationId, dep->objid, false, false);
		}
		else if (dep->classid == RewriteRelationId)
			add_root(&roots, RewriteRelationId, dep->objid, false, true);
	}
	systable_endscan(scan);

	/* the index of a constraint depends on the constraint, not the table */
	foreach(lc, constraints)
	{
		scan = ScanDepend(depend, true, ConstraintRelationId, lfirst_oid(lc));
		while (HeapTupleIsValid(tup = systable_getnext(scan)))
		{
			Form_pg_depend dep = (Form_pg_depend) GETSTRUCT(tup);

			if (dep->classid == RelationRelationId &&
				get_rel_relkind(dep->objid) == RELKIND_INDEX)
				add_root(&roots, RelationRelationId, dep->objid, true, false);
		}
		systable_endscan(scan);
	}
	table_close(depend, AccessShareLock);
	add_domain_roots(&roots, relid);
	return roots;
}

static MacReach *
new_reach(void)
{
	return palloc0(sizeof(MacReach));
}

static void
walk_root(MacReach *r, Root *root)
{
	r->fixed = root->fixed;
	walk_object(r, root->addr.classId, root->addr.objectId);
}

MacReach *
ReachOfTables(List *relids)
{
	MacReach   *r = new_reach();
	ListCell   *lt;
	ListCell   *lc;

	foreach(lt, relids)
		foreach(lc, table_roots(lfirst_oid(lt)))
			walk_root(r, lfirst(lc));
	return r;
}

MacReach *
ReachOfProtectedTables(void)
{
	return ReachOfTables(get_protected_relids());
}

bool
ReachIncludes(MacReach *r, Oid classid, Oid objid)
{
	return list_member_oid(classid == OperatorRelationId ? r->ops : r->funcs, objid);
}

bool
ReachLooksUp(MacReach *r, Oid nspid, const char *name, bool operator)
{
	ListCell   *lc;

	foreach(lc, r->names)
	{
		NameRef    *n = lfirst(lc);

		if (n->nspid == nspid && n->operator == operator && strcmp(n->name, name) == 0)
			return true;
	}
	return false;
}

List *
ReachFixedPathFunctions(MacReach *r)
{
	return r->fixed_path;
}

/* ----------------------------------------------------------------
 * Tables that already run code of other roles
 * ----------------------------------------------------------------
 */

/* code of the administrator or a superuser, who may run any code anyway */
static bool
trusted_owner(Oid roleid)
{
	return MacIsAdminRole(roleid) || superuser_arg(roleid);
}

static Oid
object_owner(Oid classid, Oid objid)
{
	HeapTuple	tup;
	Oid			owner = InvalidOid;

	if (classid == ProcedureRelationId)
	{
		tup = SearchSysCache1(PROCOID, ObjectIdGetDatum(objid));
		if (HeapTupleIsValid(tup))
		{
			owner = ((Form_pg_proc) GETSTRUCT(tup))->proowner;
			ReleaseSysCache(tup);
		}
	}
	else
	{
		tup = SearchSysCache1(OPEROID, ObjectIdGetDatum(objid));
		if (HeapTupleIsValid(tup))
		{
			owner = ((Form_pg_operator) GETSTRUCT(tup))->oprowner;
			ReleaseSysCache(tup);
		}
	}
	return owner;
}

static void
refuse_foreign_code(Oid relid, const ObjectAddress *root, const ObjectAddress *code, Oid owner)
{
	ereport(ERROR,
			(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
			 errmsg("table \"%s\" runs code of role \"%s\" on its rows: %s",
					get_rel_name(relid), GetUserNameFromId(owner, true) ?
					GetUserNameFromId(owner, true) : "?",
					getObjectDescription(code, true)),
			 errdetail("It is reached through %s.", getObjectDescription(root, true)),
			 errhint("Drop it, or have it owned by the security administrator, before the policy is applied.")));
}

/*
 * Before a policy is applied: every function and operator the table's
 * code reaches is built in, the administrator's or a superuser's, and a
 * rule or row-security policy (the table owner's code) is on a table of
 * such an owner; otherwise the first other role's object is named.  For
 * each function run with the fixed path that calls a name pg_catalog
 * lacks, a warning says so.
 */
void
CheckTableCodeOwners(Oid relid)
{
	MacReach   *r = new_reach();
	Oid			relowner = InvalidOid;
	HeapTuple	tup = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
	ListCell   *lc;

	if (HeapTupleIsValid(tup))
	{
		relowner = ((Form_pg_class) GETSTRUCT(tup))->relowner;
		ReleaseSysCache(tup);
	}
	foreach(lc, table_roots(relid))
	{
		Root	   *root = lfirst(lc);
		int			nfuncs = list_length(r->funcs);
		int			nops = list_length(r->ops);
		int			i;

		if (root->owned_by_table && !trusted_owner(relowner))
			refuse_foreign_code(relid, &root->addr, &root->addr, relowner);
		walk_root(r, root);
		for (i = nfuncs; i < list_length(r->funcs); i++)
		{
			ObjectAddress code = {ProcedureRelationId, list_nth_oid(r->funcs, i), 0};
			Oid			owner = object_owner(code.classId, code.objectId);

			if (!trusted_owner(owner))
				refuse_foreign_code(relid, &root->addr, &code, owner);
		}
		for (i = nops; i < list_length(r->ops); i++)
		{
			ObjectAddress code = {OperatorRelationId, list_nth_oid(r->ops, i), 0};
			Oid			owner = object_owner(code.classId, code.objectId);

			if (!trusted_owner(owner))
				refuse_foreign_code(relid, &root->addr, &code, owner);
		}
	}
	for (int i = 0; i < list_length(r->path_funcs); i++)
	{
		ObjectAddress code = {ProcedureRelationId, list_nth_oid(r->path_funcs, i), 0};

		ereport(WARNING,
				(errmsg("%s runs on the rows of table \"%s\" with search_path pg_catalog, pg_temp",
						getObjectDescription(&code, true), get_rel_name(relid)),
				 errdetail("It calls \"%s\", which is not in pg_catalog.",
						   (char *) list_nth(r->path_names, i)),
				 errhint("Give the function its own search_path (ALTER FUNCTION ... SET search_path).")));
	}
}
