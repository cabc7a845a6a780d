/*
 * policy_rewrite.c
 *	  The query rewriter: rows of protected tables are filtered and the
 *	  labels of new and changed rows are checked at execution time by the
 *	  module's SQL functions.
 *
 * Every reference to a protected table gets, per enabled policy,
 * read_mediation(policy, label column) (and, for sessions without READ or
 * FULL, bounds of the label column that an index can use) as a security
 * barrier qualification of its range-table entry, the way row security
 * does: the planner evaluates only leakproof conditions of the query
 * before it, so no user function ever sees a row the session cannot read.
 * The target of an UPDATE or DELETE is filtered the same way, and
 * write_mediation then checks each row the statement changes.  Values assigned to a label column go through
 * label_insert or label_update; the row an INSERT ... ON CONFLICT DO
 * UPDATE would change is write-mediated before anything of it is used.
 * The function manager hooks of this file also check labelled trigger
 * functions at each call and give the functions that protected tables'
 * stored expressions reach a fixed search path.
 */
#include "postgres.h"

#include "access/transam.h"
#include "access/xact.h"
#include "catalog/index.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_language.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_statistic.h"
#include "catalog/pg_statistic_ext.h"
#include "catalog/pg_type.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "nodes/nodeFuncs.h"
#include "parser/parsetree.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/syscache.h"

#include "quorlen_host.h"
#include "tagwarden.h"
#include "policy_mac_hooks.h"
#include "policy_drop.h"
#include "policy_reach.h"

static bool rewrite_walker(Node *node, void *context);

/*
 * True while the query being rewritten is one of the server's
 * referential-integrity queries: its reads are not filtered (see
 * MAC_Rewrite).
 */
static bool ri_query = false;

/*
 * The number of user functions (in any language but C and internal ones)
 * running that were entered while the server ran a referential-integrity
 * query: a trigger fired by a cascaded delete or update, or a function it
 * calls.  Their queries are filtered like any other.
 */
static int	ri_user_depth = 0;
static needs_fmgr_hook_type prev_needs_fmgr_hook = NULL;
static fmgr_hook_type prev_fmgr_hook = NULL;

/* ----------------------------------------------------------------
 * Expressions
 * ----------------------------------------------------------------
 */
static Const *
policy_const(Oid policyid)
{
	return makeConst(OIDOID, -1, InvalidOid, sizeof(Oid), ObjectIdGetDatum(policyid),
					 false, true);
}

static Var *
label_var(Index rti, AttrNumber attnum)
{
	return makeVar(rti, attnum, INT4OID, -1, InvalidOid, 0);
}

/*
 * The calls the rewriter adds carry a mark that no call a user writes can
 * carry: the display form of the SQL-standard syntax, which the parser
 * gives only to calls of a few built-in functions of pg_catalog.  A view,
 * a rule or a row-security policy that calls the module's functions is
 * therefore never taken for a filter of the module's own.  The form
 * changes nothing else: EXPLAIN shows these calls as plain calls.
 */
#define MAC_CALL_MARK	COERCE_SQL_SYNTAX

static Expr *
call(Oid funcid, Oid rettype, List *args)
{
	return (Expr *) makeFuncExpr(funcid, rettype, args, InvalidOid, InvalidOid,
								 MAC_CALL_MARK);
}

static Expr *
MakeReadMediationExpr(Oid policyid, Index rti, AttrNumber attnum)
{
	return call(ReadMediationProc, BOOLOID,
				list_make2(policy_const(policyid), label_var(rti, attnum)));
}

static Expr *
MakeWriteMediationExpr(Oid policyid, Index rti, AttrNumber attnum)
{
	return call(WriteMediationProc, BOOLOID,
				list_make2(policy_const(policyid), label_var(rti, attnum)));
}

static Expr *
MakeLabelInsertExpr(Oid policyid, Expr *value)
{
	return call(LabelInsertProc, INT4OID, list_make2(policy_const(policyid), value));
}

static Expr *
MakeLabelUpdateExpr(Oid policyid, Index rti, AttrNumber attnum, Expr *value)
{
	return call(LabelUpdateProc, INT4OID,
				list_make3(policy_const(policyid), label_var(rti, attnum), value));
}

static Expr *
int4_le(Expr *left, Expr *right)
{
	Oid			opno = OpernameGetOprid(list_make2(makeString("pg_catalog"), makeString("<=")),
									 INT4OID, INT4OID);

	if (!OidIsValid(opno))
		elog(ERROR, "operator int4 <= int4 not found");
	return make_opclause(opno, BOOLOID, false, left, right, InvalidOid, InvalidOid);
}

/*
 * min <= max, column <= max, min <= column: the label ids the session
 * may read lie between the bounds, so an index on the column can skip the
 * others before read_mediation runs.
 */
static List *
MAC_Append_Label_Filter(Oid policyid, Index rti, AttrNumber attnum)
{
	Expr	   *lo = call(PolicyMinLabelIdProc, INT4OID, list_make1(policy_const(policyid)));
	Expr	   *hi = call(PolicyMaxLabelIdProc, INT4OID, list_make1(policy_const(policyid)));

	return list_make3(int4_le(lo, hi),
					  int4_le((Expr *) label_var(rti, attnum), copyObject(hi)),
					  int4_le(copyObject(lo), (Expr *) label_var(rti, attnum)));
}

/* whether node is a call of funcid that the rewriter itself made */
static bool
is_call_of(Node *node, Oid funcid)
{
	return node != NULL && IsA(node, FuncExpr) && ((FuncExpr *) node)->funcid == funcid &&
		((FuncExpr *) node)->funcformat == MAC_CALL_MARK;
}

/*
 * Whether the entry carries the module's read filter already (a query
 * rewritten twice); a qualification of the same shape that a user wrote
 * (a security-barrier view, a row-security policy) does not count.
 */
static bool
has_read_filter(RangeTblEntry *rte)
{
	ListCell   *lc;

	foreach(lc, rte->securityQuals)
	{
		Node	   *qual = lfirst(lc);

		if (IsA(qual, BoolExpr) && ((BoolExpr *) qual)->boolop == AND_EXPR &&
			((BoolExpr *) qual)->args != NIL &&
			is_call_of(linitial(((BoolExpr *) qual)->args), ReadMediationProc))
			return true;
	}
	return false;
}

static List *
relation_policies(RangeTblEntry *rte, List **attnums)
{
	List	   *policies = NIL;

	*attnums = NIL;
	if (rte->rtekind != RTE_RELATION)
		return NIL;
	ExtractRelPolicies(rte->relid, &policies, attnums, false);
	return policies;
}

/* ----------------------------------------------------------------
 * Filters
 * ----------------------------------------------------------------
 */

/* read_mediation per policy, each followed by its bounds when needed */
static Expr *
read_filter(List *policies, List *attnums, Index rti)
{
	List	   *conds = NIL;
	ListCell   *lp;
	ListCell   *la;

	forboth(lp, policies, la, attnums)
	{
		Oid			policyid = lfirst_oid(lp);
		AttrNumber	attnum = (AttrNumber) lfirst_int(la);

		conds = lappend(conds, MakeReadMediationExpr(policyid, rti, attnum));
		if (need_mac_indexable_quals(policyid))
			conds = list_concat(conds, MAC_Append_Label_Filter(policyid, rti, attnum));
	}
	return makeBoolExpr(AND_EXPR, conds, -1);
}

static Expr *
write_filter(List *policies, List *attnums, Index rti)
{
	List	   *conds = NIL;
	ListCell   *lp;
	ListCell   *la;

	forboth(lp, policies, la, attnums)
		conds = lappend(conds, MakeWriteMediationExpr(lfirst_oid(lp), rti,
													  (AttrNumber) lfirst_int(la)));
	return makeBoolExpr(AND_EXPR, conds, -1);
}

/*
 * The write check of an UPDATE or DELETE target: a junk column of the
 * statement's target list, which the executor computes for exactly the rows
 * the statement changes, after every join and condition of the plan (a
 * check in the WHERE condition could run on rows that a semi-join or a
 * later condition then drops).  The read filter of the target already
 * keeps the rows the session may not read away from it.
 */
static void
add_write_check(Query *q, Expr *check)
{
	TargetEntry *te = makeTargetEntry(check, list_length(q->targetList) + 1,
									  pstrdup("tagwarden_write_check"), true);

	q->targetList = lappend(q->targetList, te);
}

/*
 * The row an INSERT ... ON CONFLICT DO UPDATE would change must be
 * writable: it is checked before the DO UPDATE's WHERE condition and its
 * SET expressions see anything of it, and new label values are checked
 * against the old ones.
 */
static void
apply_conflict_rule(Query *q, RangeTblEntry *rte, List *policies, List *attnums)
{
	OnConflictExpr *oc = q->onConflict;
	Expr	   *check = write_filter(policies, attnums, q->resultRelation);
	WithCheckOption *wco;

	if (oc == NULL || oc->action != ONCONFLICT_UPDATE)
		return;

	wco = makeNode(WithCheckOption);
	wco->kind = WCO_RLS_CONFLICT_CHECK;
	wco->relname = get_rel_name(rte->relid);
	wco->polname = pstrdup("tagwarden");
	wco->qual = (Node *) copyObject(check);
	wco->cascaded = false;
	q->withCheckOptions = lappend(q->withCheckOptions, wco);

	if (oc->onConflictWhere != NULL)
		oc->onConflictWhere = (Node *) makeBoolExpr(AND_EXPR,
													list_make2(check, oc->onConflictWhere), -1);
}

/* filters one plain table reference of q */
static void
MAC_Apply_Access_Rule(Query *q, RangeTblEntry *rte, Index rti)
{
	List	   *attnums;
	List	   *policies;
	bool		is_target = (rti == (Index) q->resultRelation);

	/*
	 * The rows of an INSERT's target are new ones and EXCLUDED is the
	 * proposed row; every other table of an INSERT (in the actions of rules,
	 * which bring the original statement's tables along) is filtered.
	 */
	if (q->commandType == CMD_INSERT &&
		(is_target || (q->onConflict != NULL && rti == (Index) q->onConflict->exclRelIndex)))
		return;
	policies = relation_policies(rte, &attnums);
	if (policies == NIL)
		return;

	if (is_target && q->commandType == CMD_MERGE)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("MERGE is not supported on table \"%s\" protected by a label policy",
						get_rel_name(rte->relid))));
	if (is_target && q->setOperations != NULL)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("conditional UNION/INTERSECT/EXCEPT statements are not implemented")));

	/*
	 * A referential-integrity query sees every row, as row security lets
	 * it: a hidden row still references its parent and still holds its key.
	 * The rows such a query changes (a cascaded delete or update) are write
	 * checked all the same, so a hidden row stops the change instead of
	 * being changed.
	 */
	if (ri_query)
	{
		if (is_target)
			add_write_check(q, write_filter(policies, attnums, rti));
		return;
	}
	if (!has_read_filter(rte))
	{
		rte->securityQuals = lcons(read_filter(policies, attnums, rti), rte->securityQuals);
		q->hasRowSecurity = true;
		if (is_target)
			add_write_check(q, write_filter(policies, attnums, rti));
	}
}

/* ----------------------------------------------------------------
 * New label values
 * ----------------------------------------------------------------
 */
static bool
already_checked(Expr *expr)
{
	if (expr != NULL && IsA(expr, CaseExpr) && list_length(((CaseExpr *) expr)->args) == 1)
		expr = ((CaseWhen *) linitial(((CaseExpr *) expr)->args))->result;
	return is_call_of((Node *) expr, LabelInsertProc) ||
		is_call_of((Node *) expr, LabelUpdateProc);
}

/*
 * label_update for a changed row, behind the row's write check: CASE WHEN
 * write_mediation(policy, old label) THEN label_update(...) END.  The
 * target list computes its entries in order and the statement's write
 * check (a junk entry) comes last, so without this a row the session may
 * not write would fail on its new label rather than on the row.
 */
static Expr *
checked_label_update(Oid policyid, Index rti, AttrNumber attnum, Expr *value)
{
	CaseExpr   *c = makeNode(CaseExpr);
	CaseWhen   *w = makeNode(CaseWhen);

	w->expr = MakeWriteMediationExpr(policyid, rti, attnum);
	w->result = MakeLabelUpdateExpr(policyid, rti, attnum, value);
	w->location = -1;
	c->casetype = INT4OID;
	c->casecollid = InvalidOid;
	c->arg = NULL;
	c->args = list_make1(w);
	c->defresult = (Expr *) makeNullConst(INT4OID, -1, InvalidOid);
	c->location = -1;
	return (Expr *) c;
}

static void
wrap_entries(List *targetlist, CmdType cmd, Index rti, List *policies, List *attnums)
{
	ListCell   *lt;

	foreach(lt, targetlist)
	{
		TargetEntry *te = lfirst(lt);
		ListCell   *lp;
		ListCell   *la;

		if (te->resjunk || already_checked(te->expr))
			continue;
		forboth(lp, policies, la, attnums)
		{
			Oid			policyid = lfirst_oid(lp);
			AttrNumber	attnum = (AttrNumber) lfirst_int(la);

			if (te->resno != attnum)
				continue;
			te->expr = cmd == CMD_INSERT ?
				MakeLabelInsertExpr(policyid, te->expr) :
				checked_label_update(policyid, rti, attnum, te->expr);
			break;
		}
	}
}

static void
MAC_Wrap_Target_Labels(Query *q)
{
	RangeTblEntry *rte;
	List	   *attnums;
	List	   *policies;

	if (q->resultRelation <= 0)
		return;
	rte = rt_fetch(q->resultRelation, q->rtable);
	policies = relation_policies(rte, &attnums);
	if (policies == NIL)
		return;
	wrap_entries(q->targetList, q->commandType, q->resultRelation, policies, attnums);
	if (q->commandType == CMD_INSERT && q->onConflict != NULL &&
		q->onConflict->action == ONCONFLICT_UPDATE)
	{
		/* the SET of DO UPDATE changes the existing row */
		wrap_entries(q->onConflict->onConflictSet, CMD_UPDATE, q->resultRelation,
					 policies, attnums);
		apply_conflict_rule(q, rte, policies, attnums);
	}
}

/* ----------------------------------------------------------------
 * The walk over every query level
 * ----------------------------------------------------------------
 */

/*
 * A view still named in the rewritten query is the target of an INSERT,
 * UPDATE or DELETE (an updatable view keeps its entry beside the table it
 * writes; a view with INSTEAD OF triggers or rules stays the target): its
 * labels must be readable, as for a SELECT from it, which is checked when
 * the view is expanded.
 */
static void
check_view(RangeTblEntry *rte)
{
	ObjMediation("view", get_rel_namespace(rte->relid), rte->relid);
}

/*
 * The planner's statistics of a protected table hold values of its rows
 * (most common values, histogram bounds), the hidden ones included.  Read
 * through pg_stats, pg_stats_ext or pg_stats_ext_exprs (whose owner may
 * read the statistics catalogs), they are filtered like rows: a security
 * barrier qualification shows the statistics of a protected table only to
 * the security administrator, as row security hides those of its tables.
 */
static void
filter_statistics(Query *q, RangeTblEntry *rte, Index rti, AttrNumber relcol)
{
	Oid			nspid = get_namespace_oid(MAC_SCHEMA_NAME, false);
	Oid			funcid = LookupFunctionOidInNamespace(nspid, "statistics_visible");
	Var		   *rel;

	if (!OidIsValid(funcid))
		elog(ERROR, "function %s.statistics_visible not found", MAC_SCHEMA_NAME);
	rel = makeVar(rti, relcol, OIDOID, -1, InvalidOid, 0);
	rte->securityQuals = lcons(call(funcid, BOOLOID, list_make1(rel)), rte->securityQuals);
	q->hasRowSecurity = true;
}

static void
filter_statistics_entry(Query *q, RangeTblEntry *rte, Index rti)
{
	AttrNumber	relcol;
	ListCell   *lc;

	if (rte->relid == StatisticRelationId)
		relcol = Anum_pg_statistic_starelid;
	else if (rte->relid == StatisticExtRelationId)
		relcol = Anum_pg_statistic_ext_stxrelid;
	else
		return;
	foreach(lc, rte->securityQuals)
		if (IsA(lfirst(lc), FuncExpr) && ((FuncExpr *) lfirst(lc))->funcformat == MAC_CALL_MARK)
			return;
	filter_statistics(q, rte, rti, relcol);
}

static void
rewrite_query(Query *q)
{
	ListCell   *lc;
	Index		rti = 0;

	if (q->commandType == CMD_UTILITY)
		return;

	/* each level builds its filters from the session's current labels */
	SyncMacSession(false);

	foreach(lc, q->rtable)
	{
		RangeTblEntry *rte = lfirst(lc);

		rti++;
		if (rte->rtekind == RTE_SUBQUERY)
			rewrite_query(rte->subquery);
		else if (rte->rtekind == RTE_RELATION && rte->relkind == RELKIND_VIEW)
			check_view(rte);
		else if (rte->rtekind == RTE_RELATION &&
				 (rte->relid == StatisticRelationId || rte->relid == StatisticExtRelationId))
			filter_statistics_entry(q, rte, rti);
		else if (rte->rtekind == RTE_RELATION)
			MAC_Apply_Access_Rule(q, rte, rti);
	}
	if (q->commandType == CMD_INSERT || q->commandType == CMD_UPDATE)
		MAC_Wrap_Target_Labels(q);

	/* sub-links anywhere and WITH queries */
	(void) query_tree_walker(q, rewrite_walker, NULL, QTW_IGNORE_RT_SUBQUERIES);
}

static bool
rewrite_walker(Node *node, void *context)
{
	if (node == NULL)
		return false;
	if (IsA(node, Query))
	{
		rewrite_query((Query *) node);
		return false;
	}
	return expression_tree_walker(node, rewrite_walker, context);
}

Node *
MAC_Rewrite_Query(Node *node)
{
	(void) rewrite_walker(node, NULL);
	return node;
}

/*
 * The server runs its referential-integrity queries (ri_triggers.c) under
 * the security context flag that exempts them from forced row security,
 * and sets that flag nowhere else; user code runs under it only when a
 * cascaded change fires triggers, which the function manager hook below
 * counts.
 */
Query *
MAC_Rewrite(Query *query)
{
	if (query == NULL || !MAC_isenable())
		return query;
	ri_query = InNoForceRLSOperation() && ri_user_depth == 0;
	PG_TRY();
	{
		(void) MAC_Rewrite_Query((Node *) query);
	}
	PG_FINALLY();
	{
		ri_query = false;
	}
	PG_END_TRY();
	return query;
}

/*
 * The function manager hook is wanted for two kinds of functions: user
 * functions set up during a referential-integrity query (counted, see
 * above), and labelled functions, whose calls the executor checks when it
 * sets them up (policy_drop.c): the hook keeps the planner from inlining
 * an SQL function, which would replace the call by its body.  The server
 * calls trigger and event trigger functions without that set-up, so a
 * labelled one is checked by the hook at each call.
 */
static bool
labelled_function(Oid fn_oid)
{
	return fn_oid >= FirstNormalObjectId && MacNeedToCheckPermisition &&
		IsTransactionState() && MacActivationState() == MAC_ON &&
		ObjectIsLabelled(fn_oid);
}

/*
 * The functions that protected tables' indexes, constraints, extended
 * statistics, generated columns and row-security policies reach (see
 * policy_reach.c) run with the search path "pg_catalog, pg_temp" unless
 * they set their own, whoever runs the statement: an index function that
 * looks a name up is evaluated on hidden rows at every ANALYZE, REINDEX,
 * VACUUM FULL, CLUSTER, rewrite and exclusion or uniqueness check, and a
 * path chosen by the session (or a function of the session's that matches
 * the name better) would decide what runs there.  The list is built again
 * after any change of a function, an operator or a relation.
 */
static List *fixed_path_funcs = NIL;
static bool fixed_path_valid = false;
static bool fixed_path_building = false;
static bool fixed_path_callbacks = false;

static void
forget_fixed_path(Datum arg, int cacheid, uint32 hashvalue)
{
	fixed_path_valid = false;
}

static void
forget_fixed_path_rel(Datum arg, Oid relid)
{
	fixed_path_valid = false;
}

static bool
fixed_path_function(Oid fn_oid)
{
	if (fn_oid < FirstNormalObjectId || fixed_path_building || !IsTransactionState() ||
		MacActivationState() != MAC_ON)
		return false;
	if (!fixed_path_valid)
	{
		MemoryContext old;
		List	   *funcs;

		/* a change seen while the list is built makes it build again */
		fixed_path_valid = true;
		fixed_path_building = true;
		PG_TRY();
		{
			funcs = ReachFixedPathFunctions(ReachOfProtectedTables());
		}
		PG_FINALLY();
		{
			fixed_path_building = false;
		}
		PG_END_TRY();
		list_free(fixed_path_funcs);
		old = MemoryContextSwitchTo(TopMemoryContext);
		fixed_path_funcs = list_copy(funcs);
		MemoryContextSwitchTo(old);
	}
	return list_member_oid(fixed_path_funcs, fn_oid);
}

/* what the hook does to the search path of a call, kept in its private word */
#define PATH_UNKNOWN	0
#define PATH_KEPT		1		/* the function's own, or not a fixed-path function */
#define PATH_OWN_LEVEL	2		/* set in a GUC nesting level of the hook's own */
#define PATH_FMGR_LEVEL	3		/* set in the level of the function's other settings */

#define PRIVATE_RI		0x1
#define PRIVATE_MODE(p)	(((p) >> 1) & 0x3)
#define PRIVATE_LEVEL(p) ((int) ((p) >> 8))

static int
path_mode(Oid fn_oid)
{
	HeapTuple	tup;
	bool		own;
	bool		has_config;
	int			mode = PATH_OWN_LEVEL;

	if (!fixed_path_function(fn_oid))
		return PATH_KEPT;
	tup = SearchSysCache1(PROCOID, ObjectIdGetDatum(fn_oid));
	if (!HeapTupleIsValid(tup))
		return PATH_KEPT;
	(void) FunctionOwnSearchPath(tup, &own, &has_config);
	if (own)
		mode = PATH_KEPT;
	else if (has_config)
		mode = PATH_FMGR_LEVEL;
	ReleaseSysCache(tup);
	return mode;
}

static void
set_fixed_path(void)
{
	(void) set_config_option("search_path", "pg_catalog, pg_temp", PGC_USERSET,
							 PGC_S_SESSION, GUC_ACTION_SAVE, true, 0, false);
}

static bool
mac_needs_fmgr_hook(Oid fn_oid)
{
	HeapTuple	tup;
	bool		user_code;

	if (prev_needs_fmgr_hook && prev_needs_fmgr_hook(fn_oid))
		return true;
	if (labelled_function(fn_oid))
		return true;
	if (fixed_path_function(fn_oid))
		return true;
	if (!InNoForceRLSOperation())
		return false;
	tup = SearchSysCache1(PROCOID, ObjectIdGetDatum(fn_oid));
	if (!HeapTupleIsValid(tup))
		return false;
	user_code = ((Form_pg_proc) GETSTRUCT(tup))->prolang != INTERNALlanguageId &&
		((Form_pg_proc) GETSTRUCT(tup))->prolang != ClanguageId;
	ReleaseSysCache(tup);
	return user_code;
}

static bool
trigger_function(Oid fn_oid)
{
	Oid			rettype;

	if (fn_oid < FirstNormalObjectId)
		return false;
	rettype = get_func_rettype(fn_oid);
	return rettype == TRIGGEROID || rettype == EVENT_TRIGGEROID;
}

/*
 * The private word of a call: whether it counted as user code inside a
 * referential-integrity query, the search path mode of the function
 * (found at its first call) and the GUC nesting level the call opened.
 * On an error the (sub)transaction's abort restores the settings.
 */
static void
mac_fmgr_hook(FmgrHookEventType event, FmgrInfo *flinfo, Datum *private)
{
	uint64		p = DatumGetUInt64(*private);
	int			mode = PRIVATE_MODE(p);
	int			level = 0;

	if (prev_fmgr_hook)
		prev_fmgr_hook(event, flinfo, private);
	switch (event)
	{
		case FHET_START:
			if (trigger_function(flinfo->fn_oid))
				CheckFunctionExecute(flinfo->fn_oid);
			if (mode == PATH_UNKNOWN)
				mode = path_mode(flinfo->fn_oid);
			if (mode == PATH_OWN_LEVEL)
				level = NewGUCNestLevel();
			if (mode == PATH_OWN_LEVEL || mode == PATH_FMGR_LEVEL)
				set_fixed_path();
			p = ((uint64) level << 8) | ((uint64) mode << 1);
			if (InNoForceRLSOperation())
			{
				p |= PRIVATE_RI;
				ri_user_depth++;
			}
			break;
		case FHET_END:
			if (mode == PATH_OWN_LEVEL && PRIVATE_LEVEL(p) > 0)
				AtEOXact_GUC(true, PRIVATE_LEVEL(p));
			/* FALLTHROUGH */
		case FHET_ABORT:
			if ((p & PRIVATE_RI) && ri_user_depth > 0)
				ri_user_depth--;
			p = (uint64) mode << 1;
			break;
	}
	*private = UInt64GetDatum(p);
}

void
InstallRewriteFmgrHooks(void)
{
	if (!fixed_path_callbacks)
	{
		CacheRegisterSyscacheCallback(PROCOID, forget_fixed_path, (Datum) 0);
		CacheRegisterSyscacheCallback(OPEROID, forget_fixed_path, (Datum) 0);
		CacheRegisterRelcacheCallback(forget_fixed_path_rel, (Datum) 0);
		fixed_path_callbacks = true;
	}
	prev_needs_fmgr_hook = needs_fmgr_hook;
	needs_fmgr_hook = mac_needs_fmgr_hook;
	prev_fmgr_hook = fmgr_hook;
	fmgr_hook = mac_fmgr_hook;
}

void
UninstallRewriteFmgrHooks(void)
{
	needs_fmgr_hook = prev_needs_fmgr_hook;
	fmgr_hook = prev_fmgr_hook;
}

void
ResetRewriteState(void)
{
	ri_user_depth = 0;
	ri_query = false;
}

/* ----------------------------------------------------------------
 * statistics_visible(relation oid): whether the session may read the
 * statistics of the relation
 * ----------------------------------------------------------------
 */
typedef struct StatisticsVisibility
{
	bool		admin;
	Oid			last_relid;
	bool		last_visible;
} StatisticsVisibility;

PG_FUNCTION_INFO_V1(StatisticsVisible);

Datum
StatisticsVisible(PG_FUNCTION_ARGS)
{
	StatisticsVisibility *v = fcinfo->flinfo->fn_extra;
	Oid			relid;

	if (PG_ARGISNULL(0))
		PG_RETURN_BOOL(false);
	relid = PG_GETARG_OID(0);
	if (!MAC_isenable())
		PG_RETURN_BOOL(true);
	if (v == NULL)
	{
		v = MemoryContextAlloc(fcinfo->flinfo->fn_mcxt, sizeof(StatisticsVisibility));
		v->admin = MacIsSecurityAdmin(GetUserId());
		v->last_relid = InvalidOid;
		v->last_visible = true;
		fcinfo->flinfo->fn_extra = v;
	}
	if (v->admin)
		PG_RETURN_BOOL(true);
	if (relid != v->last_relid)
	{
		char		relkind = get_rel_relkind(relid);

		v->last_relid = relid;
		/* the statistics of an expression index hold values of its table */
		if (relkind == RELKIND_INDEX || relkind == RELKIND_PARTITIONED_INDEX)
			relid = IndexGetRelation(relid, true);
		v->last_visible = OidIsValid(relid) && !MAC_IsPolicyProtectedRel(relid);
	}
	PG_RETURN_BOOL(v->last_visible);
}
