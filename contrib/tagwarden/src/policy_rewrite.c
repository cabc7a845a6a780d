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
 * write_mediation then checks, in the statement's WHERE, each row the
 * session can read.  Values assigned to a label column go through
 * label_insert or label_update; the row an INSERT ... ON CONFLICT DO
 * UPDATE would change is write-mediated before anything of it is used.
 */
#include "postgres.h"

#include "catalog/namespace.h"
#include "catalog/pg_type.h"
#include "nodes/makefuncs.h"
#include "nodes/nodeFuncs.h"
#include "parser/parsetree.h"
#include "utils/lsyscache.h"

#include "tagwarden.h"

static bool rewrite_walker(Node *node, void *context);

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

static Expr *
call(Oid funcid, Oid rettype, List *args)
{
	return (Expr *) makeFuncExpr(funcid, rettype, args, InvalidOid, InvalidOid,
								 COERCE_EXPLICIT_CALL);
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

static bool
is_call_of(Node *node, Oid funcid)
{
	return node != NULL && IsA(node, FuncExpr) && ((FuncExpr *) node)->funcid == funcid;
}

/* whether the entry carries the read filter already (a query rewritten twice) */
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

static void
and_into_where(Query *q, Expr *cond)
{
	if (q->jointree->quals == NULL)
		q->jointree->quals = (Node *) cond;
	else
		q->jointree->quals = (Node *) makeBoolExpr(AND_EXPR,
												   list_make2(q->jointree->quals, cond), -1);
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

	/* the rows of an INSERT are new ones; EXCLUDED is the proposed row */
	if (q->commandType == CMD_INSERT)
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

	if (!has_read_filter(rte))
	{
		rte->securityQuals = lcons(read_filter(policies, attnums, rti), rte->securityQuals);
		q->hasRowSecurity = true;
		if (is_target)
			and_into_where(q, write_filter(policies, attnums, rti));
	}
}

/* ----------------------------------------------------------------
 * New label values
 * ----------------------------------------------------------------
 */
static bool
already_checked(Expr *expr)
{
	return is_call_of((Node *) expr, LabelInsertProc) ||
		is_call_of((Node *) expr, LabelUpdateProc);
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
				MakeLabelUpdateExpr(policyid, rti, attnum, te->expr);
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

Query *
MAC_Rewrite(Query *query)
{
	if (query == NULL || !MAC_isenable())
		return query;
	return (Query *) MAC_Rewrite_Query((Node *) query);
}
