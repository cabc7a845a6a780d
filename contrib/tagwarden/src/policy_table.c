/*
 * policy_table.c
 *	  Tables protected by a policy through its label column, and the
 *	  labels of views, functions and procedures.
 *
 * A policy's label column is an ordinary int4 column named by the policy;
 * while the policy is applied its default is a call of
 * generate_default_label_value(policy).  The column is added, defaulted
 * and dropped through the server's internal ALTER TABLE.
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "access/table.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type.h"
#include "access/tableam.h"
#include "executor/tuptable.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "storage/lmgr.h"
#include "utils/builtins.h"
#include "utils/catcache.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"

#include "quorlen_host.h"
#include "tagwarden.h"
#include "policy_reach.h"

/* Puts tables under a policy and takes them out again, and labels views, functions and procedures,
   through four SQL-callable functions. Each one checks permission, resolves the names to oids and
   locks the policy before it changes anything. ApplyPolicy first gives the table an int4 label
   column with a default and then records the table; RemovePolicy drops the column or its default
   and then the record. Both change the column with the global MacNeedToCheckPermisition switched
   off. The remaining functions answer which policies protect a table and which column holds each
   policy's label. */
PG_FUNCTION_INFO_V1(ApplyPolicy);
PG_FUNCTION_INFO_V1(RemovePolicy);
PG_FUNCTION_INFO_V1(ApplyObjPolicy);
PG_FUNCTION_INFO_V1(DropObjPolicy);

/* Both macros need fcinfo in scope. ARG gives a zero Datum for a null argument, so it must travel
   together with ARG_ISNULL; the zero alone cannot be told from a real value. */
#define ARG_ISNULL(n)	PG_ARGISNULL(n)
#define ARG(n)			(PG_ARGISNULL(n) ? (Datum) 0 : PG_GETARG_DATUM(n))

/*
 * Cached plans of the policy's tables are planned again: what the
 * rewriter adds to a query depends on the policy's state.
 */
void
InvalidatePolicyRelations(Oid policyid)
{
	List	   *relids = get_relids_by_policy(policyid);
	ListCell   *lc;

	foreach(lc, relids)
		CacheInvalidateRelcacheByRelid(lfirst_oid(lc));
}

/* ----------------------------------------------------------------
 * Label columns
 * ----------------------------------------------------------------
 */
AttrNumber
ChoosePolicyColumn(Oid policyid, Oid relid)
{
	char	   *colname = get_policy_colname(policyid);
	AttrNumber	attnum = get_attnum(relid, colname);

	/* Zero is no error here: install_label_column takes it as the signal to add the column.
	   PolicyColumnAttnum treats the same situation as an error, because there the table is already
	   protected. */
	if (attnum == InvalidAttrNumber)
		return 0;
	if (get_atttype(relid, attnum) != INT4OID)
		ereport(ERROR,
				(errcode(ERRCODE_SYNTAX_ERROR),
				 errmsg("policy column already exists in relation with different type")));
	return attnum;
}

/* Adds the column without a default, so rows already in the table read as null in it. Returns the
   new column's attribute number. */
AttrNumber
AddPolicyColumn(Oid policyid, Oid relid)
{
	char	   *colname = get_policy_colname(policyid);
	ColumnDef  *def = makeColumnDef(colname, INT4OID, -1, InvalidOid);

	def->is_local = true;
	AlterPolicyColumn(relid, AT_AddColumn, colname, (Node *) def);
	/* Makes the new pg_attribute row visible to this transaction; without it get_attnum below
	   would not find the column. */
	CommandCounterIncrement();
	return get_attnum(relid, colname);
}

/* The column is addressed by its name, which is why attnum goes unused. A default set this way
   applies to later inserts and leaves existing rows as they are. */
void
SetPolicyColumnDefault(Oid policyid, Oid relid, AttrNumber attnum, Node *expr)
{
	(void) attnum;
	AlterPolicyColumn(relid, AT_ColumnDefault, get_policy_colname(policyid), expr);
}

/*
 * generate_default_label_value(policy id), written as the call the
 * server's default handling transforms: the policy id is an oid literal.
 */
Node *
MakeDefaultLabelExpr(Oid policyid)
{
	A_Const    *value = makeNode(A_Const);
	TypeCast   *cast = makeNode(TypeCast);

	/* The oid is carried as a string constant under a cast, as in '3000000000'::oid. An oid is
	   unsigned and may exceed the int4 maximum of 2147483647, so an integer constant could not
	   hold every policy id. */
	value->val.sval.type = T_String;
	value->val.sval.sval = psprintf("%u", policyid);
	value->location = -1;
	cast->arg = (Node *) value;
	cast->typeName = makeTypeNameFromOid(OIDOID, -1);
	cast->location = -1;
	/* The function name is schema-qualified, so the default resolves to the same function whatever
	   search_path is in force. */
	return (Node *) makeFuncCall(list_make2(makeString(MAC_SCHEMA_NAME),
											makeString("generate_default_label_value")),
								 list_make1(cast), COERCE_EXPLICIT_CALL, -1);
}

/*
 * An existing column taken over as label column may hold numbers that are
 * no label of the policy: say so, since such rows are then mediated as
 * rows without a label.  The caller holds the table's lock.
 */
static void
warn_foreign_label_values(Oid policyid, Oid relid, AttrNumber attnum)
{
	List	   *ids = get_policy_label_ids(policyid);
	Relation	rel = table_open(relid, NoLock);
	TupleTableSlot *slot = table_slot_create(rel, NULL);
	TableScanDesc scan = table_beginscan(rel, GetActiveSnapshot(), 0, NULL);
	bool		found = false;

	/* Reads the table from the start but stops at the first foreign value, so a column holding
	   only labels or nulls costs a full scan. */
	while (!found && table_scan_getnextslot(scan, ForwardScanDirection, slot))
	{
		bool		isnull;
		Datum		value = slot_getattr(slot, attnum, &isnull);

		/* Nulls do not count as foreign. With label ids 3 and 7, the column values 3, null, 9 end
		   the scan at 9 and give one warning; an empty table gives none. */
		found = !isnull && !list_member_int(ids, DatumGetInt32(value));
	}
	table_endscan(scan);
	ExecDropSingleTupleTableSlot(slot);
	table_close(rel, NoLock);
	if (found)
		ereport(WARNING,
				(errmsg("policy column \"%s\" of table \"%s\" holds values that are not labels of policy \"%s\"",
						get_policy_colname(policyid), get_rel_name(relid),
						get_policy_name(policyid))));
}

/* ----------------------------------------------------------------
 * Questions about protected tables
 * ----------------------------------------------------------------
 */
bool
IsPolicyColumn(Oid relid, const char *colname)
{
	List	   *policies;
	Oid			owner;

	if (get_attnum(relid, colname) == InvalidAttrNumber)
		return false;
	policies = get_policyids_on_rel(relid);
	if (policies == NIL)
		return false;
	owner = get_policyid_by_colname(colname);
	/* Both conditions matter: a column that merely shares its name with the label column of some
	   policy is an ordinary column unless that policy is applied to this very table. */
	return OidIsValid(owner) && list_member_oid(policies, owner);
}

void
MAC_PolicyColPermCheck(Oid relid, const char *colname)
{
	if (IsPolicyColumn(relid, colname))
		ereport(ERROR,
				(errcode(ERRCODE_INTERNAL_ERROR),
				 errmsg("can not modify policy column \"%s\" of table \"%s\"",
						colname, get_rel_name(relid))));
}

/* Disabled policies count too: the list is not filtered by state here, whereas ExtractRelPolicies
   does that filtering itself. */
bool
MAC_IsPolicyProtectedRel(Oid relid)
{
	return get_policyids_on_rel(relid) != NIL;
}

/*
 * The attribute number of the policy's column in the table.  A protected
 * table without it, or with a column of another type, cannot be mediated:
 * that is an error, never a table left unfiltered.
 */
AttrNumber
PolicyColumnAttnum(Oid policyid, Oid relid)
{
	char	   *colname = get_policy_colname(policyid);
	AttrNumber	attnum = get_attnum(relid, colname);

	if (attnum == InvalidAttrNumber)
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_COLUMN),
				 errmsg("policy column \"%s\" of relation \"%s\" doesnot exist",
						colname, get_rel_name(relid))));
	if (get_atttype(relid, attnum) != INT4OID)
		ereport(ERROR,
				(errcode(ERRCODE_DATATYPE_MISMATCH),
				 errmsg("policy column \"%s\" of relation \"%s\" is not of type integer",
						colname, get_rel_name(relid))));
	return attnum;
}

/* Appends to two parallel lists, the nth attribute number belonging to the nth policy. The caller
   must initialise both lists, since existing entries are kept. */
void
ExtractRelPolicies(Oid relid, List **policies, List **attnums, bool include_disabled)
{
	List	   *ids;
	ListCell   *lc;

	/* Anything but an ordinary table leaves both lists untouched, so the caller sees no policies
	   for a view or a partitioned table. */
	if (get_rel_relkind(relid) != RELKIND_RELATION)
		return;
	ids = get_policyids_on_rel(relid);
	foreach(lc, ids)
	{
		Oid			policyid = lfirst_oid(lc);

		/* Skipped before the column lookup, so a disabled policy whose column is missing raises no
		   error unless include_disabled is set. */
		if (!include_disabled && !get_policyenabled(policyid))
			continue;
		*policies = lappend_oid(*policies, policyid);
		*attnums = lappend_int(*attnums, PolicyColumnAttnum(policyid, relid));
	}
}

/* ----------------------------------------------------------------
 * Applying and removing table policies
 * ----------------------------------------------------------------
 */
static Oid
resolve_table(const char *schemaname, const char *relname)
{
	Oid			nspid = LookupExplicitNamespace(schemaname, false);
	Oid			relid = get_relname_relid(relname, nspid);

	if (!OidIsValid(relid))
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_TABLE),
				 errmsg("relation \"%s\".\"%s\" does not exist", schemaname, relname)));
	return relid;
}

/* runs fn with the module's own checks of table changes switched off */
typedef void (*internal_change) (Oid policyid, Oid relid, bool flag);

/* The switch is a process-wide global and is set back to true rather than to its former value, so
   calls must not be nested: the inner one would turn the checks on for the rest of the outer one. */
static void
without_mac_checks(internal_change fn, Oid policyid, Oid relid, bool flag)
{
	MacNeedToCheckPermisition = false;
	PG_TRY();
	{
		fn(policyid, relid, flag);
	}
	/* Runs on success and on error alike, and an error is then raised again. Without it a failed
	   ALTER TABLE would leave the checks off for the rest of the session. */
	PG_FINALLY();
	{
		MacNeedToCheckPermisition = true;
	}
	PG_END_TRY();
}

static void
install_label_column(Oid policyid, Oid relid, bool flag)
{
	AttrNumber	attnum = ChoosePolicyColumn(policyid, relid);

	(void) flag;
	if (attnum == 0)
		attnum = AddPolicyColumn(policyid, relid);
	else
		warn_foreign_label_values(policyid, relid, attnum);
	/* The default is set for a new column and for one taken over alike, replacing any default the
	   latter had. */
	SetPolicyColumnDefault(policyid, relid, attnum, MakeDefaultLabelExpr(policyid));
	CommandCounterIncrement();
}

static void
uninstall_label_column(Oid policyid, Oid relid, bool drop_column)
{
	/* When the column is kept, its label values stay in the rows. A later ApplyPolicy finds it
	   through ChoosePolicyColumn and takes it over again. */
	if (drop_column)
		DropPolicyColumn(policyid, relid);
	else
		RemovePolicyColumnDefault(policyid, relid);
}

Datum
ApplyPolicy(PG_FUNCTION_ARGS)
{
	char	   *policyname;
	char	   *schemaname;
	char	   *relname;
	Oid			relid;
	Oid			policyid;
	char		relkind;

	MacPermissionCheck("apply policy");
	policyname = CheckPolicyNameArg(ARG_ISNULL(0), ARG(0));
	schemaname = CheckSchemaNameArg(ARG_ISNULL(1), ARG(1));
	relname = CheckRelNameArg(ARG_ISNULL(2), ARG(2));

	relid = resolve_table(schemaname, relname);
	relkind = get_rel_relkind(relid);
	if (relkind != RELKIND_RELATION)
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_TABLE),
				 errmsg("relation \"%s\" is not a normal table", relname)));
	/* A partitioned parent has its own relkind and already fails the test above; a leaf partition
	   is an ordinary table by relkind, so it needs this separate test. */
	if (get_rel_relispartition(relid))
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_TABLE),
				 errmsg("Mac do not support partition table")));

	/* Share locks do not conflict with each other, so several tables can be put under one policy
	   at once, while RemovePolicy's exclusive lock waits for them. Both functions lock the policy
	   before the table; keep that order, as reversing it in one could cause deadlocks. */
	policyid = LockPolicyByName(policyname, AccessShareLock);
	/* Closing with NoLock keeps the exclusive lock until the transaction ends.
	   warn_foreign_label_values relies on it when it opens the table with NoLock. */
	table_close(table_open(relid, AccessExclusiveLock), NoLock);
	MacCanProtected(policyid, relid);
	CheckTableCodeOwners(relid);

	without_mac_checks(install_label_column, policyid, relid, false);
	/* Recorded only once the column exists, because PolicyColumnAttnum raises an error for a
	   recorded table without its column. */
	AddNewTableEnforceTuple(policyid, get_rel_namespace(relid), relid);
	CacheInvalidateRelcacheByRelid(relid);

	/* the rewriter filters only in sessions that have loaded the module */
	if (!MacLoadedAtStart)
		ereport(WARNING,
				(errmsg("tagwarden is not loaded through shared_preload_libraries"),
				 errdetail("Sessions that have not loaded it read table \"%s\" unfiltered.",
						   relname)));
	PG_RETURN_VOID();
}

Datum
RemovePolicy(PG_FUNCTION_ARGS)
{
	char	   *policyname;
	char	   *schemaname;
	char	   *relname;
	bool		drop_column;
	Oid			relid;
	Oid			policyid;

	MacPermissionCheck("remove policy");
	policyname = CheckPolicyNameArg(ARG_ISNULL(0), ARG(0));
	schemaname = CheckSchemaNameArg(ARG_ISNULL(1), ARG(1));
	relname = CheckRelNameArg(ARG_ISNULL(2), ARG(2));
	drop_column = CheckDropColumnArg(ARG_ISNULL(3), ARG(3));

	relid = resolve_table(schemaname, relname);
	policyid = LockPolicyByName(policyname, AccessExclusiveLock);
	/* Tested under the policy lock and before any change, so a column that only happens to bear
	   the policy's column name is not dropped from a table the policy does not protect. */
	if (!has_policy_applied_to_rel(policyid, relid))
		ereport(ERROR,
				(errcode(ERRCODE_SYNTAX_ERROR),
				 errmsg("policy \"%s\" is not applied to table \"%s\"", policyname, relname)));
	table_close(table_open(relid, AccessExclusiveLock), NoLock);

	without_mac_checks(uninstall_label_column, policyid, relid, drop_column);
	RemoveTablePolicyTuple(policyid, relid);
	CacheInvalidateRelcacheByRelid(relid);
	PG_RETURN_VOID();
}

/* ----------------------------------------------------------------
 * Object labels
 * ----------------------------------------------------------------
 */
typedef struct MacObjectRef
{
	char	   *policyname;
	char	   *objtype;
	Oid			nspid;
	List	   *objids;			/* a view, or every routine of the name */
} MacObjectRef;

static List *
routines_in_namespace(Oid nspid, const char *name)
{
	/* Searching by name alone returns every overload in every schema. With f(int) and f(text) in
	   schema a and f(int) in schema b, a search for a keeps two oids. */
	CatCList   *list = SearchSysCacheList1(QH_CACHE_PROC_BY_NAME, CStringGetDatum(name));
	List	   *result = NIL;
	int			i;

	for (i = 0; i < list->n_members; i++)
	{
		Form_pg_proc proc = (Form_pg_proc) GETSTRUCT(&list->members[i]->tuple);

		if (proc->pronamespace == nspid)
			result = lappend_oid(result, proc->oid);
	}
	/* The list members belong to the cache and must not be read after this; the result holds
	   copied oids only. */
	ReleaseSysCacheList(list);
	return result;
}

/* the checks both object functions make, in their order */
static void
resolve_object(FunctionCallInfo fcinfo, MacObjectRef *ref)
{
	char	   *schemaname;
	char	   *objname;

	ref->policyname = CheckPolicyNameArg(ARG_ISNULL(0), ARG(0));
	if (ARG_ISNULL(1))
		ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("obj type can not be null")));
	ref->objtype = TextDatumGetCString(PG_GETARG_DATUM(1));
	/* Case is ignored in the comparison, but objtype keeps the caller's spelling, so "VIEW" is
	   passed on as "VIEW". */
	if (pg_strcasecmp(ref->objtype, "view") != 0 &&
		pg_strcasecmp(ref->objtype, "function") != 0 &&
		pg_strcasecmp(ref->objtype, "procedure") != 0)
		ereport(ERROR,
				(errcode(ERRCODE_INTERNAL_ERROR),
				 errmsg("obj type must be view\u3001function or procedure")));
	schemaname = CheckSchemaNameArg(ARG_ISNULL(2), ARG(2));
	if (ARG_ISNULL(3))
		ereport(ERROR,
				(errcode(ERRCODE_INTERNAL_ERROR), errmsg("%s can not be null", ref->objtype)));
	objname = TextDatumGetCString(PG_GETARG_DATUM(3));

	ref->nspid = LookupExplicitNamespace(schemaname, false);
	if (pg_strcasecmp(ref->objtype, "view") == 0)
	{
		Oid			relid = get_relname_relid(objname, ref->nspid);

		if (!OidIsValid(relid))
			ereport(ERROR,
					(errcode(ERRCODE_UNDEFINED_TABLE),
					 errmsg("view \"%s\".\"%s\" does not exist", schemaname, objname)));
		if (get_rel_relkind(relid) != RELKIND_VIEW)
			ereport(ERROR,
					(errcode(ERRCODE_UNDEFINED_TABLE),
					 errmsg("view \"%s\" is not a view", objname)));
		ref->objids = list_make1_oid(relid);
	}
	else
	{
		ref->objids = routines_in_namespace(ref->nspid, objname);
		if (ref->objids == NIL)
			ereport(ERROR,
					(errcode(ERRCODE_INTERNAL_ERROR),
					 errmsg("%s : %s do not exist", ref->objtype, objname)));
	}
}

Datum
ApplyObjPolicy(PG_FUNCTION_ARGS)
{
	MacObjectRef ref;
	char	   *labeltext;
	Oid			policyid;
	int32		labelid;
	ListCell   *lc;

	MacPermissionCheck(MAC_("apply obj policy"));
	resolve_object(fcinfo, &ref);
	labeltext = CheckLabelStrArg(ARG_ISNULL(4), ARG(4));
	policyid = LockPolicyByName(ref.policyname, AccessShareLock);
	labelid = char_to_label(ref.policyname, labeltext);
	/* Overloads cannot be told apart by the arguments, so each routine of that name in the schema
	   gets the same label. */
	foreach(lc, ref.objids)
		InsertObjLabelTuple(policyid, get_policy_name(policyid), ref.objtype, ref.nspid,
							lfirst_oid(lc), labelid);
	PG_RETURN_VOID();
}

Datum
DropObjPolicy(PG_FUNCTION_ARGS)
{
	MacObjectRef ref;
	Oid			policyid;
	bool		found = false;
	ListCell   *lc;

	MacPermissionCheck(MAC_("drop obj policy"));
	resolve_object(fcinfo, &ref);
	policyid = LockPolicyByName(ref.policyname, AccessShareLock);
	foreach(lc, ref.objids)
	{
		/* The loop does not stop at the first hit, so the labels of all overloads are removed. If
		   one of three overloads has a label the call succeeds; the error below needs all three to
		   have none. */
		if (DeleteObjLabelTuple(policyid, ref.nspid, lfirst_oid(lc)))
			found = true;
	}
	if (!found)
		ereport(ERROR,
				(errcode(ERRCODE_INTERNAL_ERROR),
				 errmsg("%s : %s label do not exist", ref.objtype,
						TextDatumGetCString(PG_GETARG_DATUM(3)))));
	PG_RETURN_VOID();
}
