/*
 * policy_mac_hooks.c
 *	  The server hooks that guard the label column and labelled objects:
 *	  the label column left out of '*', ALTER TABLE and RENAME of the
 *	  label column kept to the security administrator, protected tables
 *	  kept out of inheritance trees, and the read or execute check of
 *	  labelled views, functions and procedures.
 *
 * Each hook does nothing while mandatory access control is inactive
 * (MAC_isenable), which also loads the oid cache it needs, so the checks
 * never depend on an earlier statement of the session having loaded it.
 */
#include "postgres.h"

#include "access/heapam.h"
#include "access/htup_details.h"
#include "access/skey.h"
#include "access/table.h"
#include "access/tableam.h"
#include "catalog/namespace.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "parser/parse_relation.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"

#include "quorlen_host.h"
#include "tagwarden.h"
#include "policy_mac_hooks.h"

/* ----------------------------------------------------------------
 * The label column in '*'
 * ----------------------------------------------------------------
 */

/*
 * True when the column that var stands for is the label column of a
 * policy applied to its table and that policy hides its column.
 *
 * The server expands '*' over a join with the join's entry and Vars
 * that mostly name the input relation's column directly; a merged
 * column names the join's own output column, which is followed through
 * the join's alias variables.  Output columns that are no plain column
 * (a merged FULL JOIN column) are never hidden.
 */
bool
MacHiddenPolicyColumn(ParseState *pstate, RangeTblEntry *rte, Var *var)
{
	Index		levelsup = var->varlevelsup;
	char	   *colname;

	if (!MAC_isenable())
		return false;

	if (rte->rtekind == RTE_JOIN && var->varattno != InvalidAttrNumber)
		rte = GetRTEByRangeTablePosn(pstate, var->varno, levelsup);
	while (rte->rtekind == RTE_JOIN)
	{
		Var		   *alias;

		if (var->varattno <= InvalidAttrNumber ||
			var->varattno > list_length(rte->joinaliasvars))
			return false;
		alias = list_nth(rte->joinaliasvars, var->varattno - 1);
		if (alias == NULL || !IsA(alias, Var) || alias->varattno <= InvalidAttrNumber)
			return false;
		rte = GetRTEByRangeTablePosn(pstate, alias->varno, levelsup);
		var = alias;
	}
	if (rte->rtekind != RTE_RELATION || var->varattno <= InvalidAttrNumber)
		return false;

	colname = get_attname(rte->relid, var->varattno, true);
	/* most columns are no policy's column: one look at the policies */
	if (colname == NULL || !OidIsValid(get_policyid_by_colname(colname)))
		return false;
	return IsPolicyColumn(rte->relid, colname) && get_policy_colhidden(colname);
}

/* ----------------------------------------------------------------
 * ALTER TABLE, RENAME and inheritance
 * ----------------------------------------------------------------
 */

static void
refuse_label_column_change(void)
{
	ereport(ERROR,
			(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
			 errmsg("permission denied to alter label column")));
}

/*
 * The rewriter filters the rows of a protected table only where the
 * table itself is named: rows reached through a parent or partitioned
 * table would be read and written without their labels being looked at,
 * and rows of an unprotected child would appear in the protected table
 * with labels nobody checked.  So no protected table joins an inheritance
 * tree, as it may not be protected while in one; this holds for the
 * security administrator too.
 */
static void
refuse_inheritance(Oid relid)
{
	if (OidIsValid(relid) && MAC_IsPolicyProtectedRel(relid))
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("table \"%s\" cannot join an inheritance tree, because mac policy has applied",
						get_rel_name(relid))));
}

/* the relation a sub-command names, without taking a lock on it */
static Oid
named_relation(RangeVar *rv)
{
	return rv ? RangeVarGetRelid(rv, NoLock, true) : InvalidOid;
}

/* the column an ALTER TABLE sub-command changes, or NULL */
static const char *
altered_column(AlterTableCmd *cmd)
{
	switch (cmd->subtype)
	{
		case AT_AddColumn:
		case AT_AddColumnRecurse:
		case AT_AddColumnToView:
			return (cmd->def && IsA(cmd->def, ColumnDef)) ?
				((ColumnDef *) cmd->def)->colname : NULL;
		case AT_ColumnDefault:
		case AT_CookedColumnDefault:
		case AT_DropNotNull:
		case AT_SetNotNull:
		case AT_DropExpression:
		case AT_CheckNotNull:
		case AT_SetStatistics:
		case AT_SetOptions:
		case AT_ResetOptions:
		case AT_SetStorage:
		case AT_SetCompression:
		case AT_DropColumn:
		case AT_DropColumnRecurse:
		case AT_DropConstraint:
		case AT_DropConstraintRecurse:
		case AT_AlterColumnType:
		case AT_AlterColumnGenericOptions:
		case AT_AddIdentity:
		case AT_SetIdentity:
		case AT_DropIdentity:
			return cmd->name;
		default:
			return NULL;
	}
}

/*
 * Changes that make the server evaluate an expression of the user on every
 * row of the table, the hidden ones included: a new or validated CHECK
 * constraint (its error names the failing row), a column type change with
 * USING, and an index over expressions or with a WHERE condition.  On a
 * protected table only the security administrator may make them.
 */
static void
refuse_row_evaluation(Oid relid)
{
	if (!MAC_IsPolicyProtectedRel(relid) || MacIsSecurityAdmin(GetUserId()))
		return;
	ereport(ERROR,
			(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
			 errmsg("permission denied to evaluate an expression on every row of table \"%s\" protected by a label policy",
					get_rel_name(relid)),
			 errdetail("It would be evaluated on rows the session may not read.")));
}

static bool
validated_check(Node *node)
{
	Constraint *con;

	if (node == NULL || !IsA(node, Constraint))
		return false;
	con = (Constraint *) node;
	return con->contype == CONSTR_CHECK && !con->skip_validation;
}

static bool
evaluates_rows(AlterTableCmd *cmd)
{
	ListCell   *lc;

	switch (cmd->subtype)
	{
		case AT_AddConstraint:
		case AT_AddConstraintRecurse:
		case AT_ReAddConstraint:
			return validated_check(cmd->def) ||
				(cmd->def != NULL && IsA(cmd->def, Constraint) &&
				 ((Constraint *) cmd->def)->contype == CONSTR_EXCLUSION);
		case AT_ValidateConstraint:
		case AT_ValidateConstraintRecurse:
			return true;
		case AT_AddColumn:
		case AT_AddColumnRecurse:
			if (cmd->def == NULL || !IsA(cmd->def, ColumnDef))
				return false;
			/* a stored generated column is computed on every row */
			foreach(lc, ((ColumnDef *) cmd->def)->constraints)
				if (validated_check(lfirst(lc)) ||
					(IsA(lfirst(lc), Constraint) &&
					 ((Constraint *) lfirst(lc))->contype == CONSTR_GENERATED))
					return true;
			return false;
		case AT_AlterColumnType:
			return cmd->def != NULL && IsA(cmd->def, ColumnDef) &&
				((ColumnDef *) cmd->def)->raw_default != NULL;
		default:
			return false;
	}
}

/* called by the server once per sub-command of ALTER TABLE */
void
MacCheckAlterTable(Relation rel, AlterTableCmd *cmd)
{
	const char *colname;

	if (!MAC_isenable())
		return;


	if (cmd->subtype == AT_AddInherit)
	{
		refuse_inheritance(RelationGetRelid(rel));
		refuse_inheritance(named_relation(castNode(RangeVar, cmd->def)));
		return;
	}
	if (cmd->subtype == AT_AttachPartition)
	{
		refuse_inheritance(named_relation(castNode(PartitionCmd, cmd->def)->name));
		return;
	}

	colname = altered_column(cmd);
	if (colname != NULL && !MacIsSecurityAdmin(GetUserId()) &&
		IsPolicyColumn(RelationGetRelid(rel), colname))
		refuse_label_column_change();
	if (evaluates_rows(cmd))
		refuse_row_evaluation(RelationGetRelid(rel));
}

/*
 * The table routes that bypass ALTER TABLE's sub-commands: RENAME of a
 * column is a statement of its own, and CREATE TABLE ... INHERITS makes a
 * new child.  Relations are looked up without a lock, so a refused
 * statement never waits for a protected table.
 */
static void
check_rename_column(RenameStmt *stmt)
{
	Oid			relid;

	if (stmt->renameType != OBJECT_COLUMN || stmt->relation == NULL)
		return;
	if (!MAC_isenable() || MacIsSecurityAdmin(GetUserId()))
		return;
	relid = named_relation(stmt->relation);
	if (OidIsValid(relid) && IsPolicyColumn(relid, stmt->subname))
		refuse_label_column_change();
}

static void
check_create_inherits(CreateStmt *stmt)
{
	ListCell   *lc;

	if (stmt->inhRelations == NIL || !MAC_isenable())
		return;
	foreach(lc, stmt->inhRelations)
		refuse_inheritance(named_relation(lfirst_node(RangeVar, lc)));
}

static void
check_create_index(IndexStmt *stmt)
{
	ListCell   *lc;
	bool		expressions = stmt->whereClause != NULL;
	Oid			relid;

	foreach(lc, stmt->indexParams)
		if (lfirst_node(IndexElem, lc)->expr != NULL)
			expressions = true;
	if (!expressions || !MAC_isenable())
		return;
	relid = named_relation(stmt->relation);
	if (OidIsValid(relid))
		refuse_row_evaluation(relid);
}

void
Policy_Check_Table_Routes(Node *parsetree)
{
	if (IsA(parsetree, IndexStmt))
		check_create_index((IndexStmt *) parsetree);
	else if (IsA(parsetree, RenameStmt))
		check_rename_column((RenameStmt *) parsetree);
	else if (IsA(parsetree, CreateStmt))
		check_create_inherits((CreateStmt *) parsetree);
	else if (IsA(parsetree, CreateForeignTableStmt))
		check_create_inherits(&((CreateForeignTableStmt *) parsetree)->base);
}

/* ----------------------------------------------------------------
 * Labelled views, functions and procedures
 * ----------------------------------------------------------------
 */

/* whether the object (a view, function or procedure) carries a label */
bool
ObjectIsLabelled(Oid objoid)
{
	Relation	rel;
	Snapshot	snapshot;
	TableScanDesc scan;
	ScanKeyData key;
	bool		found;

	ScanKeyInit(&key, Anum_mac_obj_oid, BTEqualStrategyNumber, F_OIDEQ,
				ObjectIdGetDatum(objoid));
	rel = table_open(MacObjRelationId, AccessShareLock);
	snapshot = RegisterSnapshot(GetCatalogSnapshot(MacObjRelationId));
	scan = table_beginscan(rel, snapshot, 1, &key);
	found = HeapTupleIsValid(heap_getnext(scan, ForwardScanDirection));
	table_endscan(scan);
	UnregisterSnapshot(snapshot);
	table_close(rel, AccessShareLock);
	return found;
}

/*
 * Called when a view is expanded and when a function or procedure call
 * is parsed: every label attached to the object must be readable in the
 * session.
 */
void
ObjMediation(const char *objkind, Oid schemaoid, Oid objoid)
{
	Relation	rel;
	Snapshot	snapshot;
	TableScanDesc scan;
	ScanKeyData keys[2];
	HeapTuple	tup;
	NameData	refused;
	bool		denied = false;

	if (!IsUnderPostmaster || !MAC_isenable())
		return;

	ScanKeyInit(&keys[0], Anum_mac_obj_schema_oid, BTEqualStrategyNumber, F_OIDEQ,
				ObjectIdGetDatum(schemaoid));
	ScanKeyInit(&keys[1], Anum_mac_obj_oid, BTEqualStrategyNumber, F_OIDEQ,
				ObjectIdGetDatum(objoid));
	rel = table_open(MacObjRelationId, AccessShareLock);
	snapshot = RegisterSnapshot(GetCatalogSnapshot(MacObjRelationId));
	scan = table_beginscan(rel, snapshot, 2, keys);
	while (!denied && HeapTupleIsValid(tup = heap_getnext(scan, ForwardScanDirection)))
	{
		TupleDesc	desc = RelationGetDescr(rel);
		bool		policynull;
		bool		labelnull;
		bool		namenull;
		Datum		policy = heap_getattr(tup, Anum_mac_obj_policy_oid, desc, &policynull);
		Datum		label = heap_getattr(tup, Anum_mac_obj_label_id, desc, &labelnull);
		Datum		name = heap_getattr(tup, Anum_mac_obj_policy_name, desc, &namenull);

		/* a damaged row grants nothing */
		if (policynull || labelnull ||
			!(LookupLabelAccessResults(DatumGetObjectId(policy), false,
									   DatumGetInt32(label)) & MAC_ACCESS_READ))
		{
			namestrcpy(&refused, namenull ? "" : NameStr(*DatumGetName(name)));
			denied = true;
		}
	}
	table_endscan(scan);
	UnregisterSnapshot(snapshot);
	table_close(rel, AccessShareLock);

	if (denied)
	{
		if (pg_strcasecmp(objkind, "view") == 0)
			ereport(ERROR,
					(errmsg("unauthorized read access for policy %s", NameStr(refused))));
		ereport(ERROR,
				(errmsg("unauthorized execute access for policy %s", NameStr(refused))));
	}
}
