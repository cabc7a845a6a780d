/*
 * policy_copy.c
 *	  COPY of a protected table, run by the module: exported rows pass the
 *	  read test and may carry their labels as text, imported rows are read
 *	  with label text and pass the insert test of their labels, and the
 *	  label columns may be left out ("label" / "nolabel" options).
 *
 * The server calls six COPY hooks, and a seventh for the fields of binary
 * input, which are filled only while the module
 * runs its own COPY (MacDoCopy).
 */
#include "postgres.h"

#include "catalog/namespace.h"
#include "commands/copy.h"
#include "commands/defrem.h"
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "libpq/pqformat.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "storage/lmgr.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rls.h"

#include "tagwarden.h"
#include "tagwarden_hooks.h"
#include "policy_copy.h"

#define COPY_LABEL_NONE		0
#define COPY_LABEL_TEXT		1
#define COPY_LABEL_LEAVE_OUT 2

/* the state of the current (or last) COPY of a protected table */
static int32 copy_label_mode = COPY_LABEL_NONE;
static bool copy_binary = false;
static bool copy_lists_built = false;
static List *copy_policies = NIL;	/* oids of the enabled policies */
static List *copy_attnums = NIL;	/* their label columns, same order */
static MemoryContext copy_context = NULL;

static void
reset_copy_state(void)
{
	copy_label_mode = COPY_LABEL_NONE;
	copy_binary = false;
	copy_lists_built = false;
	copy_policies = NIL;
	copy_attnums = NIL;
	if (copy_context == NULL)
		copy_context = AllocSetContextCreate(TopMemoryContext, "tagwarden COPY",
											 ALLOCSET_SMALL_SIZES);
	else
		MemoryContextReset(copy_context);
}

static void
build_copy_lists(Oid relid)
{
	MemoryContext old;

	if (copy_lists_built)
		return;
	old = MemoryContextSwitchTo(copy_context);
	ExtractRelPolicies(relid, &copy_policies, &copy_attnums, false);
	MemoryContextSwitchTo(old);
	copy_lists_built = true;
}

/* index in the lists of the policy whose label column is attnum, or -1 */
static int
policy_index_of_column(AttrNumber attnum)
{
	ListCell   *lc;

	foreach(lc, copy_attnums)
	{
		if (lfirst_int(lc) == attnum)
			return foreach_current_index(lc);
	}
	return -1;
}

static void
label_id_not_null(bool isnull)
{
	if (isnull)
		ereport(ERROR,
				(errcode(ERRCODE_SYNTAX_ERROR),
				 errmsg("label id can not be null")));
}

/*
 * Calls an SQL function of the module whose first argument is the policy
 * and whose nvalues (1 or 2) further arguments are nullable label ids.
 */
Datum
MacCallPolicyFunction(Oid funcoid, Oid policyid, int nvalues, const Datum *values,
					  const bool *nulls, bool *resultnull)
{
	LOCAL_FCINFO(fcinfo, 3);
	FmgrInfo	flinfo;
	Datum		result;
	bool		anynull = false;
	int			i;

	Assert(nvalues >= 1 && nvalues <= 2);
	fmgr_info(funcoid, &flinfo);
	InitFunctionCallInfoData(*fcinfo, &flinfo, 1 + nvalues, InvalidOid, NULL, NULL);
	fcinfo->args[0].value = ObjectIdGetDatum(policyid);
	fcinfo->args[0].isnull = false;
	for (i = 0; i < nvalues; i++)
	{
		fcinfo->args[1 + i].value = values[i];
		fcinfo->args[1 + i].isnull = nulls[i];
		anynull |= nulls[i];
	}
	if (flinfo.fn_strict && anynull)
	{
		*resultnull = true;
		return (Datum) 0;
	}
	result = FunctionCallInvoke(fcinfo);
	*resultnull = fcinfo->isnull;
	return result;
}

static Datum
call_policy_function(Oid funcoid, Oid policyid, Datum value, bool isnull,
					 bool *resultnull)
{
	return MacCallPolicyFunction(funcoid, policyid, 1, &value, &isnull, resultnull);
}

/* ----------------------------------------------------------------
 * COPY TO
 * ----------------------------------------------------------------
 */
static bool
CopyCheckReadMediation(TupleTableSlot *slot)
{
	ListCell   *lp,
			   *la;

	forboth(lp, copy_policies, la, copy_attnums)
	{
		AttrNumber	attnum = lfirst_int(la);
		bool		resnull;
		Datum		ok;

		ok = call_policy_function(ReadMediationProc, lfirst_oid(lp),
								  slot->tts_values[attnum - 1],
								  slot->tts_isnull[attnum - 1], &resnull);
		if (resnull || !DatumGetBool(ok))
			return false;
	}
	return true;
}

static void
CopyToLabelText(List *attnumlist, FmgrInfo *out_functions, TupleTableSlot *slot)
{
	ListCell   *lc;

	foreach(lc, attnumlist)
	{
		AttrNumber	attnum = lfirst_int(lc);
		Datum		text;

		if (policy_index_of_column(attnum) < 0)
			continue;
		label_id_not_null(slot->tts_isnull[attnum - 1]);
		/* the column's output (or send) function becomes that of text */
		fmgr_info_cxt(copy_binary ? F_TEXTSEND : F_TEXTOUT,
					  &out_functions[attnum - 1], copy_context);
		text = OidFunctionCall1(LabelToCharProc, slot->tts_values[attnum - 1]);
		slot->tts_values[attnum - 1] = text;
	}
}

static bool
MacCopyCheckTupleForCopyTo(Oid relid, List *attnumlist, FmgrInfo *out_functions,
						   TupleTableSlot *slot)
{
	build_copy_lists(relid);
	if (!CopyCheckReadMediation(slot))
		return false;
	if (copy_label_mode == COPY_LABEL_TEXT)
		CopyToLabelText(attnumlist, out_functions, slot);
	return true;
}

/* ----------------------------------------------------------------
 * COPY FROM
 * ----------------------------------------------------------------
 */

/* the enabled policy whose label column is attnum, or InvalidOid */
static Oid
policy_of_column(Oid relid, AttrNumber attnum)
{
	int			i;

	build_copy_lists(relid);
	i = policy_index_of_column(attnum);
	return i < 0 ? InvalidOid : list_nth_oid(copy_policies, i);
}

/* the id of a label text of the policy, as char_to_label finds it */
static Datum
label_id_of_text(Oid policyid, Datum label)
{
	Datum		name = CStringGetTextDatum(get_policy_name(policyid));

	return OidFunctionCall2(CharToLabelProc, name, label);
}

static void
ConvertCharToLabel(Oid policyid, int32 typmod, char **field)
{
	Datum		id;

	label_id_not_null(*field == NULL);
	(void) typmod;				/* text takes no modifier */
	id = label_id_of_text(policyid, CStringGetTextDatum(*field));

	/*
	 * The decimal id may be longer than the field's text: it gets storage
	 * of its own rather than being written over the field.
	 */
	*field = DatumGetCString(DirectFunctionCall1(int4out, id));
}

static void
MacCopyForNextCopyFrom(Oid relid, AttrNumber attnum, int32 typmod, char **field)
{
	Oid			policyid = policy_of_column(relid, attnum);

	if (OidIsValid(policyid))
		ConvertCharToLabel(policyid, typmod, field);
}

/*
 * A binary field holds the label as the text type's send function writes
 * it (what COPY TO with "label" in binary format writes); its receive
 * function reads it, converting from the client encoding, and the field
 * becomes the id in the binary form of int4 for the column's receive
 * function.
 */
static void
ConvertBinaryToLabel(Oid policyid, int32 typmod, StringInfo field)
{
	FmgrInfo	textrecv;
	Datum		label;
	Datum		id;

	label_id_not_null(field == NULL);
	fmgr_info(F_TEXTRECV, &textrecv);
	label = ReceiveFunctionCall(&textrecv, field, TEXTOID, -1);
	(void) typmod;
	id = label_id_of_text(policyid, label);
	resetStringInfo(field);
	pq_sendint32(field, (uint32) DatumGetInt32(id));
}

static void
MacCopyForNextCopyFromBinary(Oid relid, AttrNumber attnum, int32 typmod, StringInfo field)
{
	Oid			policyid = policy_of_column(relid, attnum);

	if (OidIsValid(policyid))
		ConvertBinaryToLabel(policyid, typmod, field);
}

static void
CopyApplyLabelInsert(Datum *values, bool *nulls)
{
	ListCell   *lp,
			   *la;

	forboth(lp, copy_policies, la, copy_attnums)
	{
		AttrNumber	attnum = lfirst_int(la);
		bool		resnull;
		Datum		label;

		label = call_policy_function(LabelInsertProc, lfirst_oid(lp),
									 values[attnum - 1], nulls[attnum - 1],
									 &resnull);
		values[attnum - 1] = label;
		nulls[attnum - 1] = resnull;
	}
}

static void
MacCopyForCopyFrom(Oid relid, Datum *values, bool *nulls)
{
	build_copy_lists(relid);
	CopyApplyLabelInsert(values, nulls);
}

/* ----------------------------------------------------------------
 * Leaving the label columns out
 * ----------------------------------------------------------------
 */
static void
CopyDropLabelFields(List **attnumlist)
{
	ListCell   *lc;

	foreach(lc, *attnumlist)
	{
		if (policy_index_of_column(lfirst_int(lc)) >= 0)
			*attnumlist = foreach_delete_current(*attnumlist, lc);
	}
}

static void
MacCopyDeleteMacColumn(Oid relid, List **attnumlist)
{
	build_copy_lists(relid);
	if (copy_label_mode == COPY_LABEL_LEAVE_OUT)
		CopyDropLabelFields(attnumlist);
}

static void
MacCopyIgnoreMacField(int16 position, int32 *fieldcount)
{
	if (copy_label_mode == COPY_LABEL_LEAVE_OUT && position > 0 &&
		*fieldcount > position)
		*fieldcount = position;
}

/* ----------------------------------------------------------------
 * Deciding on and running a COPY
 * ----------------------------------------------------------------
 */

/*
 * Refuses, before any lock is taken, a COPY that the user may not run at
 * all: no privilege of the COPY's kind on the table nor on any column.
 */
static void
copy_permission_callback(const RangeVar *relation, Oid relid, Oid oldrelid,
						 void *arg)
{
	AclMode		mode = *(AclMode *) arg;
	char		relkind;

	if (!OidIsValid(relid))
		return;
	relkind = get_rel_relkind(relid);
	if (relkind == '\0')
		return;
	if (pg_class_aclcheck(relid, GetUserId(), mode) == ACLCHECK_OK)
		return;
	if (pg_attribute_aclcheck_all(relid, GetUserId(), mode, ACLMASK_ANY) == ACLCHECK_OK)
		return;
	aclcheck_error(ACLCHECK_NO_PRIV, get_relkind_objtype(relkind), relation->relname);
}

bool
is_policy_related_copy(CopyStmt *stmt)
{
	AclMode		mode = stmt->is_from ? ACL_INSERT : ACL_SELECT;
	Oid			relid;
	ListCell   *lc;

	if (stmt->relation == NULL)
		return false;
	reset_copy_state();
	relid = RangeVarGetRelidExtended(stmt->relation,
									 stmt->is_from ? RowExclusiveLock : AccessShareLock,
									 0, copy_permission_callback, &mode);
	if (!MAC_IsPolicyProtectedRel(relid))
		return false;

	foreach(lc, stmt->options)
	{
		DefElem    *def = lfirst_node(DefElem, lc);
		int32		mode_here;

		if (pg_strcasecmp(def->defname, "label") == 0)
			mode_here = COPY_LABEL_TEXT;
		else if (pg_strcasecmp(def->defname, "nolabel") == 0)
			mode_here = COPY_LABEL_LEAVE_OUT;
		else
		{
			if (strcmp(def->defname, "format") == 0 && def->arg != NULL &&
				pg_strcasecmp(defGetString(def), "binary") == 0)
				copy_binary = true;
			continue;
		}
		if (copy_label_mode != COPY_LABEL_NONE)
			ereport(ERROR,
					(errcode(ERRCODE_SYNTAX_ERROR),
					 errmsg("conflicting or redundant options")));
		copy_label_mode = mode_here;
		stmt->options = foreach_delete_current(stmt->options, lc);
	}

	/*
	 * COPY TO of a table under row-level security runs as a query, which
	 * the row filter of the rewriter handles; labels as text or left out
	 * are not offered there.
	 */
	if (!stmt->is_from && check_enable_rls(relid, InvalidOid, true) == RLS_ENABLED)
	{
		if (copy_label_mode != COPY_LABEL_NONE)
			ereport(ERROR,
					(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					 errmsg("COPY with label options is not supported on a table with row-level security")));
		return false;
	}
	return true;
}

static void
set_copy_hooks(bool on)
{
	MacNeedCheckCopyPermisition_hook = on ? MacNeedCheckPermisition : NULL;
	MacProcessForNextCopyFrom_hook = on ? MacCopyForNextCopyFrom : NULL;
	MacProcessForCopyFrom_hook = on ? MacCopyForCopyFrom : NULL;
	MacProcessDeleteMacColumn_hook = on ? MacCopyDeleteMacColumn : NULL;
	MacProcessCheckTupleForCopyTo_hook = on ? MacCopyCheckTupleForCopyTo : NULL;
	MacProcessIgnoreMacField_hook = on ? MacCopyIgnoreMacField : NULL;
	MacProcessForNextCopyFromBinary_hook = on ? MacCopyForNextCopyFromBinary : NULL;
}

/*
 * Runs the COPY with the module's hooks filled.  The server's access
 * checks stay on throughout: COPY runs user code (the WHERE condition,
 * column defaults, triggers and every function they call), whose queries
 * are filtered like any other, and whose plans, cached for later
 * statements, must carry their filters.  The module's own work during the
 * COPY (the per-row hooks) calls its C functions directly and reads no
 * table through a query.
 */
void
MacDoCopy(ParseState *pstate, const CopyStmt *stmt, int stmt_location,
		  int stmt_len, uint64 *processed)
{
	set_copy_hooks(true);
	PG_TRY();
	{
		DoCopy(pstate, stmt, stmt_location, stmt_len, processed);
	}
	PG_FINALLY();
	{
		set_copy_hooks(false);
	}
	PG_END_TRY();
}
