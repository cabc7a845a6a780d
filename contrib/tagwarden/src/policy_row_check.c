/*
 * policy_row_check.c
 *	  Labels are checked again after the BEFORE ROW triggers of a protected
 *	  table.
 *
 * The label checks of INSERT and UPDATE run in the statement's target list
 * (label_insert, label_update) and those of COPY FROM in its per-row hook,
 * all before the server fires the table's BEFORE ROW triggers, which may
 * then change the label column.  The server calls the hook below once the
 * triggers kept the row, so each label is checked as it will be stored:
 * a new row's label passes label_insert again, a changed row's label, when
 * it differs from the stored one, passes label_update against the stored
 * label.  Labels the triggers left alone pass again exactly as they passed
 * before (the checks are deterministic within a statement); an UPDATE that
 * leaves the label as stored needs no check, as without triggers.
 */
#include "postgres.h"

#include "access/xact.h"
#include "catalog/pg_class.h"
#include "executor/tuptable.h"
#include "storage/proc.h"
#include "utils/memutils.h"
#include "utils/rel.h"

#include "tagwarden.h"
#include "policy_copy.h"
#include "policy_row_check.h"

/*
 * The enabled policies of the last table checked and their label columns.
 * They stay valid for one command of one transaction: a change of the
 * table's policies is a catalog write, after which the command counter
 * moves on.
 */
typedef struct RowCheckTable
{
	bool		valid;
	Oid			relid;
	LocalTransactionId lxid;
	CommandId	cid;
	bool		active;			/* access control active, the table protected */
	List	   *policies;
	List	   *attnums;
} RowCheckTable;

static RowCheckTable row_check_table;
static MemoryContext row_check_context = NULL;

static RowCheckTable *
row_check_lists(Oid relid)
{
	RowCheckTable *t = &row_check_table;
	LocalTransactionId lxid = MyProc->lxid;
	CommandId	cid = GetCurrentCommandId(false);
	MemoryContext old;

	if (t->valid && t->relid == relid && t->lxid == lxid && t->cid == cid)
		return t;

	if (row_check_context == NULL)
		row_check_context = AllocSetContextCreate(TopMemoryContext,
												  "tagwarden row checks",
												  ALLOCSET_SMALL_SIZES);
	else
		MemoryContextReset(row_check_context);
	t->valid = false;
	t->policies = NIL;
	t->attnums = NIL;
	t->active = MAC_isenable();
	if (t->active)
	{
		old = MemoryContextSwitchTo(row_check_context);
		ExtractRelPolicies(relid, &t->policies, &t->attnums, false);
		MemoryContextSwitchTo(old);
		t->active = t->policies != NIL;
	}
	t->relid = relid;
	t->lxid = lxid;
	t->cid = cid;
	t->valid = true;
	return t;
}

static bool
same_label(Datum a, bool anull, Datum b, bool bnull)
{
	if (anull || bnull)
		return anull && bnull;
	return DatumGetInt32(a) == DatumGetInt32(b);
}

void
MacCheckRowAfterTriggers(Relation rel, TupleTableSlot *oldslot, TupleTableSlot *newslot)
{
	RowCheckTable *t;
	ListCell   *lp,
			   *la;

	if (rel->rd_rel->relkind != RELKIND_RELATION)
		return;
	t = row_check_lists(RelationGetRelid(rel));
	if (!t->active)
		return;

	forboth(lp, t->policies, la, t->attnums)
	{
		Oid			policyid = lfirst_oid(lp);
		AttrNumber	attnum = (AttrNumber) lfirst_int(la);
		Datum		args[2];
		bool		nulls[2];
		bool		resnull;

		if (attnum <= 0)
			continue;
		args[1] = slot_getattr(newslot, attnum, &nulls[1]);
		if (oldslot == NULL)
			(void) MacCallPolicyFunction(LabelInsertProc, policyid, 1, &args[1],
										 &nulls[1], &resnull);
		else
		{
			args[0] = slot_getattr(oldslot, attnum, &nulls[0]);
			if (same_label(args[0], nulls[0], args[1], nulls[1]))
				continue;
			(void) MacCallPolicyFunction(LabelUpdateProc, policyid, 2, args, nulls,
										 &resnull);
		}
	}
}
