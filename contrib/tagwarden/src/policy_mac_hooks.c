/*
 * policy_mac_hooks.c
 *	  The server hooks that guard the label column and labelled objects:
 *	  the label column left out of '*', ALTER TABLE and RENAME of the
 *	  label column kept to the security administrator, protected tables
 *	  kept out of inheritance trees, the changes of a protected table that
 *	  reach every row kept to the security administrator, row values left
 *	  out of error details, and the read or execute check of labelled
 *	  views, functions and procedures (also of trigger functions when a
 *	  trigger is made).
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
#include "access/genam.h"
#include "access/transam.h"
#include "catalog/indexing.h"
#include "catalog/index.h"
#include "catalog/namespace.h"
#include "catalog/objectaddress.h"
#include "catalog/pg_constraint.h"
#include "catalog/pg_operator.h"
#include "catalog/pg_depend.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_statistic_ext.h"
#include "catalog/pg_type.h"
#include "commands/extension.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "nodes/parsenodes.h"
#include "parser/parse_coerce.h"
#include "parser/parse_func.h"
#include "parser/parse_relation.h"
#include "parser/parse_type.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"
#include "utils/syscache.h"
#include "utils/typcache.h"

#include "quorlen_host.h"
#include "tagwarden.h"
#include "policy_mac_hooks.h"
#include "policy_reach.h"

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
 * On a protected table only the security administrator may make a change
 * that reaches every row, the hidden ones included; action names the
 * change in the error ("... of table").
 */
static void
refuse_protected_change(Oid relid, const char *action, const char *detail)
{
	if (!MAC_IsPolicyProtectedRel(relid) || MacIsSecurityAdmin(GetUserId()))
		return;
	ereport(ERROR,
			(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
			 errmsg("permission denied to %s of table \"%s\" protected by a label policy",
					action, get_rel_name(relid)),
			 errdetail("%s", detail)));
}

/*
 * Changes that make the server evaluate an expression of the user on every
 * row of the table: a new CHECK constraint (also NOT VALID) or a validated
 * one (its error names the failing row), a column type change with USING
 * or to a type whose conversion or domain constraints are user code, an
 * index over expressions or with a WHERE condition, and extended
 * statistics over expressions.
 */
static void
refuse_row_evaluation(Oid relid)
{
	refuse_protected_change(relid, "evaluate an expression on every row",
							"It would be evaluated on rows the session may not read.");
}

/*
 * Changes whose outcome depends on the value of every row although no
 * expression of the user runs: a new NOT NULL, a new unique or primary
 * key, a foreign key validated over the rows, and a column type change
 * that may fail on a value (a narrower length or precision, a conversion
 * that may overflow or not parse).  Each failure tells something of a
 * hidden value (its length, its range, that it is NULL or repeats
 * another).
 */
static void
refuse_row_validation(Oid relid)
{
	refuse_protected_change(relid, "validate every row",
							"Its outcome would depend on rows the session may not read.");
}

/* DROP COLUMN destroys the column's values in every row */
static void
refuse_column_drop(Oid relid)
{
	refuse_protected_change(relid, "drop a column",
							"It would destroy the values of rows the session may not read.");
}

/*
 * A CHECK constraint runs on every row written afterwards, the writes of
 * sessions cleared for rows its author may not read included, also when it
 * was made NOT VALID.
 */
static bool
check_constraint(Node *node)
{
	return node != NULL && IsA(node, Constraint) &&
		((Constraint *) node)->contype == CONSTR_CHECK;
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
			return check_constraint(cmd->def) ||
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
				if (check_constraint(lfirst(lc)) ||
					(IsA(lfirst(lc), Constraint) &&
					 ((Constraint *) lfirst(lc))->contype == CONSTR_GENERATED))
					return true;
			return false;
		default:
			return false;
	}
}

/* SET NOT NULL, and ADD CONSTRAINT of a key whose check reads every row */
static bool
validates_rows(AlterTableCmd *cmd)
{
	Constraint *con;

	switch (cmd->subtype)
	{
		case AT_SetNotNull:
			return true;
		case AT_AddConstraint:
		case AT_AddConstraintRecurse:
			if (cmd->def == NULL || !IsA(cmd->def, Constraint))
				return false;
			con = (Constraint *) cmd->def;
			/* a primary key also makes its columns NOT NULL */
			return con->contype == CONSTR_PRIMARY ||
				(con->contype == CONSTR_UNIQUE && con->indexname == NULL) ||
				(con->contype == CONSTR_FOREIGN && !con->skip_validation);
		default:
			return false;
	}
}

typedef enum TypeChange
{
	TYPE_CHANGE_KEEPS_VALUES,	/* no value can fail, no user code runs */
	TYPE_CHANGE_MAY_FAIL,		/* a built-in conversion that may refuse a value */
	TYPE_CHANGE_RUNS_USER_CODE	/* USING, a domain's CHECK, a user's cast */
} TypeChange;

/*
 * The built-in conversions that take every value of their input: integers
 * to wider integers, to numeric and to floating point.
 */
static bool
total_conversion(Oid funcid)
{
	switch (funcid)
	{
		case F_INT4_INT2:
		case F_INT8_INT2:
		case F_INT8_INT4:
		case F_NUMERIC_INT2:
		case F_NUMERIC_INT4:
		case F_NUMERIC_INT8:
		case F_FLOAT4_INT2:
		case F_FLOAT4_INT4:
		case F_FLOAT4_INT8:
		case F_FLOAT8_INT2:
		case F_FLOAT8_INT4:
		case F_FLOAT8_INT8:
		case F_FLOAT8_FLOAT4:
			return true;
		default:
			return false;
	}
}

/*
 * What ALTER COLUMN TYPE does to the values of the column: the server
 * converts them as an assignment would (the conversion, then the length
 * coercion of the new type modifier, then the new domain's constraints).
 * A change keeps every value when no constraint checks it and it is
 * binary compatible with a length, if any, that does not shrink (varchar
 * and char are the types whose longer length is known to take every
 * value), or one of the total built-in conversions without a new length;
 * and the collation stays (under another one the rebuilt unique indexes
 * may find two rows equal).
 */
static TypeChange
type_change(Oid relid, AlterTableCmd *cmd)
{
	ColumnDef  *def = (ColumnDef *) cmd->def;
	AttrNumber	attnum;
	Oid			oldtype;
	int32		oldmod;
	Oid			oldcoll;
	Oid			newcoll;
	TypeChange	keeps;
	Oid			newtype;
	int32		newmod;
	Oid			funcid = InvalidOid;

	if (def == NULL || !IsA(def, ColumnDef) || def->raw_default != NULL)
		return TYPE_CHANGE_RUNS_USER_CODE;
	attnum = get_attnum(relid, cmd->name);
	if (attnum == InvalidAttrNumber || def->typeName == NULL)
		return TYPE_CHANGE_KEEPS_VALUES;	/* the server refuses it */
	get_atttypetypmodcoll(relid, attnum, &oldtype, &oldmod, &oldcoll);
	typenameTypeIdAndMod(NULL, def->typeName, &newtype, &newmod);
	newcoll = def->collClause ?
		LookupCollation(NULL, def->collClause->collname, -1) : get_typcollation(newtype);
	keeps = newcoll == oldcoll ? TYPE_CHANGE_KEEPS_VALUES : TYPE_CHANGE_MAY_FAIL;

	/* a domain's constraints are expressions, possibly calling user functions */
	if (get_typtype(newtype) == TYPTYPE_DOMAIN)
	{
		if (DomainHasConstraints(newtype))
			return TYPE_CHANGE_RUNS_USER_CODE;
		newtype = getBaseTypeAndTypmod(newtype, &newmod);
	}
	oldtype = getBaseTypeAndTypmod(oldtype, &oldmod);

	if (!IsBinaryCoercible(oldtype, newtype))
	{
		if (find_coercion_pathway(newtype, oldtype, COERCION_ASSIGNMENT, &funcid) !=
			COERCION_PATH_FUNC)
			return TYPE_CHANGE_MAY_FAIL;
		if (funcid >= FirstNormalObjectId)
			return TYPE_CHANGE_RUNS_USER_CODE;
		return newmod < 0 && total_conversion(funcid) ?
			keeps : TYPE_CHANGE_MAY_FAIL;
	}
	if (newmod < 0 || (newmod == oldmod && newtype == oldtype))
		return keeps;
	if (find_typmod_coercion_function(newtype, &funcid) == COERCION_PATH_NONE)
		return keeps;
	if (funcid >= FirstNormalObjectId)
		return TYPE_CHANGE_RUNS_USER_CODE;
	if ((newtype == VARCHAROID || newtype == BPCHAROID) && newtype == oldtype &&
		oldmod >= 0 && newmod >= oldmod)
		return keeps;
	return TYPE_CHANGE_MAY_FAIL;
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
	if (validates_rows(cmd))
		refuse_row_validation(RelationGetRelid(rel));
	if (cmd->subtype == AT_DropColumn || cmd->subtype == AT_DropColumnRecurse)
		refuse_column_drop(RelationGetRelid(rel));
	if (cmd->subtype == AT_AlterColumnType &&
		MAC_IsPolicyProtectedRel(RelationGetRelid(rel)))
	{
		switch (type_change(RelationGetRelid(rel), cmd))
		{
			case TYPE_CHANGE_RUNS_USER_CODE:
				refuse_row_evaluation(RelationGetRelid(rel));
				break;
			case TYPE_CHANGE_MAY_FAIL:
				refuse_row_validation(RelationGetRelid(rel));
				break;
			case TYPE_CHANGE_KEEPS_VALUES:
				break;
		}
	}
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
	if ((!expressions && !stmt->unique) || !MAC_isenable())
		return;
	relid = named_relation(stmt->relation);
	if (!OidIsValid(relid))
		return;
	if (expressions)
		refuse_row_evaluation(relid);
	/* a unique index fails when two rows repeat a key */
	if (stmt->unique)
		refuse_row_validation(relid);
}

/*
 * Extended statistics over expressions: ANALYZE evaluates them on every
 * sampled row, as an expression index evaluates its expressions.
 */
static void
check_create_statistics(CreateStatsStmt *stmt)
{
	ListCell   *lc;
	bool		expressions = false;

	foreach(lc, stmt->exprs)
		if (IsA(lfirst(lc), StatsElem) && ((StatsElem *) lfirst(lc))->expr != NULL)
			expressions = true;
	if (!expressions || !MAC_isenable())
		return;
	foreach(lc, stmt->relations)
	{
		if (IsA(lfirst(lc), RangeVar))
		{
			Oid			relid = named_relation((RangeVar *) lfirst(lc));

			if (OidIsValid(relid))
				refuse_row_evaluation(relid);
		}
	}
}

/*
 * A trigger or event trigger runs its function outside the executor's
 * function set-up: a labelled function is checked when the trigger is made
 * (here) and at each of its calls (policy_rewrite.c).
 */
static void
check_trigger_function(List *funcname)
{
	Oid			funcid;

	if (!MAC_isenable())
		return;
	funcid = LookupFuncName(funcname, 0, NULL, true);
	if (OidIsValid(funcid))
		ObjMediation("function", get_func_namespace(funcid), funcid);
}

/*
 * A protected table with a column of the domain, or of a domain over it
 * (the columns the server checks a new domain constraint on), or
 * InvalidOid.
 */
static Oid
protected_table_of_domain(Oid domainid)
{
	Relation	depend;
	SysScanDesc scan;
	HeapTuple	tup;
	Oid			found = InvalidOid;

	check_stack_depth();
	depend = table_open(DependRelationId, AccessShareLock);
	scan = ScanDepend(depend, true, TypeRelationId, domainid);
	while (!OidIsValid(found) && HeapTupleIsValid(tup = systable_getnext(scan)))
	{
		Form_pg_depend dep = (Form_pg_depend) GETSTRUCT(tup);

		if (dep->classid == RelationRelationId && dep->objsubid > 0 &&
			MAC_IsPolicyProtectedRel(dep->objid))
			found = dep->objid;
		else if (dep->classid == TypeRelationId &&
				 get_typtype(dep->objid) == TYPTYPE_DOMAIN)
			found = protected_table_of_domain(dep->objid);
	}
	systable_endscan(scan);
	table_close(depend, AccessShareLock);
	return found;
}

/*
 * ALTER DOMAIN ... ADD CONSTRAINT (unless NOT VALID), VALIDATE CONSTRAINT
 * and SET NOT NULL check the constraint on every value of the domain in
 * every table, as a CHECK constraint or NOT NULL of the table would.
 */
static void
check_alter_domain(AlterDomainStmt *stmt)
{
	bool		evaluates;
	Type		typtup;
	Oid			domainid;
	Oid			relid;

	switch (stmt->subtype)
	{
		case 'C':
			if (stmt->def == NULL || !IsA(stmt->def, Constraint) ||
				((Constraint *) stmt->def)->contype != CONSTR_CHECK ||
				((Constraint *) stmt->def)->skip_validation)
				return;
			evaluates = true;
			break;
		case 'V':
			evaluates = true;
			break;
		case 'O':
			evaluates = false;
			break;
		default:
			return;
	}
	if (!MAC_isenable())
		return;
	typtup = LookupTypeName(NULL, makeTypeNameFromNameList(stmt->typeName), NULL, true);
	if (typtup == NULL)
		return;					/* the server reports it */
	domainid = typeTypeId(typtup);
	ReleaseSysCache(typtup);
	relid = protected_table_of_domain(domainid);
	if (!OidIsValid(relid))
		return;
	if (evaluates)
		refuse_row_evaluation(relid);
	else
		refuse_row_validation(relid);
}

/*
 * The protected table whose code (see policy_reach.c) reaches the function
 * or operator, or looks up its name where it lies, or InvalidOid.
 */
static Oid
protected_table_reaching(Oid classid, Oid objid)
{
	bool		operator = classid == OperatorRelationId;
	Relation	rel;
	SysScanDesc scan;
	ScanKeyData key;
	HeapTuple	tup;
	Oid			nspid = InvalidOid;
	char	   *name = NULL;
	ListCell   *lc;

	/* a function or operator just made is seen by this command only */
	rel = table_open(classid, AccessShareLock);
	ScanKeyInit(&key, operator ? Anum_pg_operator_oid : Anum_pg_proc_oid,
				BTEqualStrategyNumber, F_OIDEQ, ObjectIdGetDatum(objid));
	scan = systable_beginscan(rel, operator ? OperatorOidIndexId : ProcedureOidIndexId,
							  true, SnapshotSelf, 1, &key);
	if (HeapTupleIsValid(tup = systable_getnext(scan)))
	{
		if (operator)
		{
			nspid = ((Form_pg_operator) GETSTRUCT(tup))->oprnamespace;
			name = pstrdup(NameStr(((Form_pg_operator) GETSTRUCT(tup))->oprname));
		}
		else
		{
			nspid = ((Form_pg_proc) GETSTRUCT(tup))->pronamespace;
			name = pstrdup(NameStr(((Form_pg_proc) GETSTRUCT(tup))->proname));
		}
	}
	systable_endscan(scan);
	table_close(rel, AccessShareLock);

	foreach(lc, get_protected_relids())
	{
		MacReach   *reach = ReachOfTables(list_make1_oid(lfirst_oid(lc)));

		if (ReachIncludes(reach, classid, objid) ||
			(name != NULL && ReachLooksUp(reach, nspid, name, operator)))
			return lfirst_oid(lc);
	}
	return InvalidOid;
}

/*
 * The code that a protected table runs on its rows, the hidden ones
 * included (at each ANALYZE, REINDEX, VACUUM FULL, CLUSTER, rewrite, and
 * each scan, write or check that evaluates it), is the administrator's: a
 * function or operator it reaches, however indirectly, is not replaced,
 * altered (body, settings, owner, name, schema) or dropped by anyone else,
 * nor is a new one made under a name that its bodies look up.  Called by
 * the object access hook after a function or operator was made, replaced
 * or altered, and before one is dropped, by every route (CREATE OR
 * REPLACE, ALTER, RENAME, SET SCHEMA, OWNER TO, REASSIGN OWNED, DROP,
 * DROP SCHEMA ... CASCADE, DROP OWNED); an extension's own scripts pass.
 */
void
CheckReachableCodeChange(Oid classid, Oid objid)
{
	Oid			relid;

	if (creating_extension || !MacNeedToCheckPermisition ||
		MacActivationState() != MAC_ON || MacIsSecurityAdmin(GetUserId()))
		return;
	relid = protected_table_reaching(classid, objid);
	if (OidIsValid(relid))
	{
		ObjectAddress addr = {classid, objid, 0};

		refuse_protected_change(relid, classid == OperatorRelationId ?
								"change an operator evaluated on every row" :
								"change a function evaluated on every row",
								psprintf("%s is reached by the code the table runs on rows the session may not read.",
										 getObjectDescription(&addr, true)));
	}
}

/*
 * Code that the server runs on the rows of a table, the hidden ones
 * included, attached to a protected table: only the administrator may.
 */
static void
check_attached_code(RangeVar *relation)
{
	Oid			relid;

	if (relation == NULL || !MAC_isenable())
		return;
	relid = named_relation(relation);
	if (OidIsValid(relid))
		refuse_protected_change(relid, "attach code run on every row",
								"Triggers, rules and row-security policies of a protected table are the security administrator's.");
}

void
Policy_Check_Table_Routes(Node *parsetree)
{
	if (IsA(parsetree, AlterDomainStmt))
		check_alter_domain((AlterDomainStmt *) parsetree);
	else if (IsA(parsetree, IndexStmt))
		check_create_index((IndexStmt *) parsetree);
	else if (IsA(parsetree, CreateStatsStmt))
		check_create_statistics((CreateStatsStmt *) parsetree);
	else if (IsA(parsetree, CreateTrigStmt))
	{
		check_attached_code(((CreateTrigStmt *) parsetree)->relation);
		check_trigger_function(((CreateTrigStmt *) parsetree)->funcname);
	}
	else if (IsA(parsetree, RuleStmt))
		check_attached_code(((RuleStmt *) parsetree)->relation);
	else if (IsA(parsetree, CreatePolicyStmt))
		check_attached_code(((CreatePolicyStmt *) parsetree)->table);
	else if (IsA(parsetree, AlterPolicyStmt))
		check_attached_code(((AlterPolicyStmt *) parsetree)->table);
	else if (IsA(parsetree, CreateEventTrigStmt))
		check_trigger_function(((CreateEventTrigStmt *) parsetree)->funcname);
	else if (IsA(parsetree, RenameStmt))
		check_rename_column((RenameStmt *) parsetree);
	else if (IsA(parsetree, CreateStmt))
		check_create_inherits((CreateStmt *) parsetree);
	else if (IsA(parsetree, CreateForeignTableStmt))
		check_create_inherits(&((CreateForeignTableStmt *) parsetree)->base);
}

/*
 * MacHideRowValues_hook: the error details of a protected table quote no
 * row values (the key of a unique, exclusion or foreign-key violation may
 * be that of a row the session may not read), as under row security, for
 * everyone but the security administrator.
 */
bool
MacHideRowValues(Oid relid)
{
	if (!MAC_isenable())
		return false;
	return MAC_IsPolicyProtectedRel(relid) && !MacIsSecurityAdmin(GetUserId());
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
