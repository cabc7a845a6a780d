/*
 * policy_cmds.c
 *	  Administration of policies, levels and compartments by the security
 *	  administrator.
 *
 * Each function first requires the administrator, then checks its
 * arguments, looks the policy up by name, takes the object lock on
 * (policy catalog, policy id) and only then changes the catalog.
 */
#include "postgres.h"

#include "access/table.h"
#include "access/xact.h"
#include "commands/tablecmds.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "storage/lmgr.h"
#include "utils/builtins.h"
#include "utils/rel.h"

#include "tagwarden.h"

PG_FUNCTION_INFO_V1(CreatePolicyMac);
PG_FUNCTION_INFO_V1(DropPolicy);
PG_FUNCTION_INFO_V1(EnablePolicy);
PG_FUNCTION_INFO_V1(DisablePolicy);
PG_FUNCTION_INFO_V1(CreateLevel);
PG_FUNCTION_INFO_V1(DropLevelById);
PG_FUNCTION_INFO_V1(DropLevelByName);
PG_FUNCTION_INFO_V1(CreateCompartment);
PG_FUNCTION_INFO_V1(DropCompartmentById);
PG_FUNCTION_INFO_V1(DropCompartmentByName);

#define ARG_ISNULL(n)	PG_ARGISNULL(n)
#define ARG(n)			(PG_ARGISNULL(n) ? (Datum) 0 : PG_GETARG_DATUM(n))

static void
raise_syntax(const char *message)
{
	ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR), errmsg("%s", message)));
}

void
LockPolicyObject(Oid policyid, LOCKMODE mode)
{
	LockDatabaseObject(MacPolicyRelationId, policyid, 0, mode);
}

/* looks the policy up, locks it and confirms that it still exists */
Oid
LockPolicyByName(const char *name, LOCKMODE mode)
{
	Oid			policyid = get_policy_id_checked(name);

	LockPolicyObject(policyid, mode);
	policy_object_checked(policyid);
	return policyid;
}

/* ----------------------------------------------------------------
 * Label columns, changed through the server's internal ALTER TABLE
 * ----------------------------------------------------------------
 */

/*
 * The security administrator need not own the table: the change runs as
 * the table's owner, the way the server runs maintenance of a table for
 * its owner, and the administrator's identity comes back afterwards.
 */
void
AlterPolicyColumn(Oid relid, AlterTableType subtype, const char *colname, Node *def)
{
	AlterTableCmd *cmd = makeNode(AlterTableCmd);
	Relation	rel = table_open(relid, AccessExclusiveLock);
	Oid			owner = rel->rd_rel->relowner;
	Oid			save_userid;
	int			save_sec_context;

	table_close(rel, NoLock);
	cmd->subtype = subtype;
	cmd->name = pstrdup(colname);
	cmd->def = def;
	cmd->behavior = DROP_CASCADE;
	cmd->missing_ok = false;

	GetUserIdAndSecContext(&save_userid, &save_sec_context);
	SetUserIdAndSecContext(owner, save_sec_context | SECURITY_LOCAL_USERID_CHANGE |
						   SECURITY_RESTRICTED_OPERATION);
	PG_TRY();
	{
		AlterTableInternal(relid, list_make1(cmd), true);
	}
	PG_FINALLY();
	{
		SetUserIdAndSecContext(save_userid, save_sec_context);
	}
	PG_END_TRY();
}

/* drops the policy's column and everything that depends on it */
void
DropPolicyColumn(Oid policyid, Oid relid)
{
	AlterPolicyColumn(relid, AT_DropColumn, get_policy_colname(policyid), NULL);
}

/* keeps the policy's column and its values but drops its default */
void
RemovePolicyColumnDefault(Oid policyid, Oid relid)
{
	AlterPolicyColumn(relid, AT_ColumnDefault, get_policy_colname(policyid), NULL);
	CommandCounterIncrement();
}

/* ----------------------------------------------------------------
 * Policies
 * ----------------------------------------------------------------
 */

/*
 * Creations of policies serialise on the policy catalog's object 0 (no
 * policy has id 0), so that the second of two concurrent creations of one
 * name or one column name sees the first one's row and is refused with the
 * message below; the unique indexes of the catalog stand behind it.
 */
Datum
CreatePolicyMac(PG_FUNCTION_ARGS)
{
	char	   *name;
	char	   *colname;
	bool		hidden;

	MacPermissionCheck("create policy");
	name = CheckPolicyNameArg(ARG_ISNULL(0), ARG(0));
	colname = CheckPolicyColNameArg(ARG_ISNULL(1), ARG(1));
	hidden = CheckPolicyColumnHideArg(ARG_ISNULL(2), ARG(2));

	LockPolicyObject(InvalidOid, AccessExclusiveLock);
	if (OidIsValid(get_policy_id(name)))
		ereport(ERROR,
				(errcode(ERRCODE_SYNTAX_ERROR),
				 errmsg("policy \"%s\" already exists", name)));
	if (OidIsValid(get_policyid_by_colname(colname)))
		ereport(ERROR,
				(errcode(ERRCODE_SYNTAX_ERROR),
				 errmsg("policy column \"%s\" has already been used", colname)));
	(void) InsertPolicyTuple(name, colname, hidden, true);
	PG_RETURN_VOID();
}

static void
set_policy_enabled(FunctionCallInfo fcinfo, bool enabled)
{
	char	   *name;
	Oid			policyid;

	MacPermissionCheck(enabled ? "enable policy" : "disable policy");
	name = CheckPolicyNameArg(ARG_ISNULL(0), ARG(0));
	policyid = LockPolicyByName(name, AccessExclusiveLock);
	if (get_policyenabled(policyid) != enabled)
	{
		AlterPolicyTuple(policyid, enabled);
		InvalidatePolicyRelations(policyid);
	}
}

Datum
EnablePolicy(PG_FUNCTION_ARGS)
{
	set_policy_enabled(fcinfo, true);
	PG_RETURN_VOID();
}

Datum
DisablePolicy(PG_FUNCTION_ARGS)
{
	set_policy_enabled(fcinfo, false);
	PG_RETURN_VOID();
}

/*
 * Drops a policy with every catalog row that names it.  Tables the policy
 * protects are all locked before anything changes; then their label
 * columns are dropped, or kept without their default.
 */
Datum
DropPolicy(PG_FUNCTION_ARGS)
{
	char	   *name;
	bool		drop_column;
	Oid			policyid;
	List	   *relids;
	ListCell   *lc;

	MacPermissionCheck("drop policy");
	name = CheckPolicyNameArg(ARG_ISNULL(0), ARG(0));
	drop_column = CheckDropColumnArg(ARG_ISNULL(1), ARG(1));
	policyid = LockPolicyByName(name, AccessExclusiveLock);

	relids = get_relids_by_policy(policyid);
	foreach(lc, relids)
		table_close(table_open(lfirst_oid(lc), AccessExclusiveLock), NoLock);

	MacNeedToCheckPermisition = false;
	PG_TRY();
	{
		foreach(lc, relids)
		{
			if (drop_column)
				DropPolicyColumn(policyid, lfirst_oid(lc));
			else
				RemovePolicyColumnDefault(policyid, lfirst_oid(lc));
		}
	}
	PG_FINALLY();
	{
		MacNeedToCheckPermisition = true;
	}
	PG_END_TRY();

	InvalidatePolicyRelations(policyid);
	DropObjectById(MacPolicyRelationId, Anum_mac_policy_oid, policyid);
	DropObjectById(MacLevelRelationId, Anum_mac_level_policy_oid, policyid);
	DropObjectById(MacCompartmentRelationId, Anum_mac_level_policy_oid, policyid);
	DropObjectById(MacLabelRelationId, Anum_mac_label_policy_oid, policyid);
	DropObjectById(MacPolicyEnforcementRelationId, Anum_mac_enforcement_policy_oid, policyid);
	DropObjectById(MacPolicyUserRelationId, Anum_mac_user_policy_oid, policyid);
	/* no object stays labelled by a policy that no longer exists */
	DropObjectById(MacObjRelationId, Anum_mac_obj_policy_oid, policyid);
	PG_RETURN_VOID();
}

/* ----------------------------------------------------------------
 * Levels and compartments
 * ----------------------------------------------------------------
 */
typedef struct ElementKind
{
	const char *what;			/* "level" or "compartment" */
	bool		is_level;
} ElementKind;

static const ElementKind level_kind = {"level", true};
static const ElementKind comp_kind = {"compartment", false};

static bool
element_id_exists(const ElementKind *kind, Oid policyid, int16 id)
{
	return kind->is_level ? level_id_exists(policyid, id) : compartment_id_exists(policyid, id);
}

static int16
element_id_by_name(const ElementKind *kind, Oid policyid, const char *name)
{
	return kind->is_level ? get_level_id(policyid, name) : get_compartment_id(policyid, name);
}

static void
create_element(FunctionCallInfo fcinfo, const ElementKind *kind)
{
	char	   *policyname;
	char	   *name;
	int16		id;
	Oid			policyid;

	MacPermissionCheck(kind->is_level ? "create level" : "create compartment");
	policyname = CheckPolicyNameArg(ARG_ISNULL(0), ARG(0));
	if (kind->is_level)
	{
		name = CheckLevelNameArg(ARG_ISNULL(1), ARG(1));
		id = CheckLevelIdArg(ARG_ISNULL(2), ARG(2));
	}
	else
	{
		name = CheckCompartmentNameArg(ARG_ISNULL(1), ARG(1));
		id = CheckCompIdArg(ARG_ISNULL(2), ARG(2));
	}
	policyid = LockPolicyByName(policyname, AccessExclusiveLock);

	if (element_id_exists(kind, policyid, id))
	{
		if (kind->is_level)
			raise_syntax(psprintf("level %d of the policy \"%s\"has already been used",
								  id, policyname));
		raise_syntax(psprintf("compartment %d of the policy \"%s\" has already been used",
							  id, policyname));
	}
	if (element_id_by_name(kind, policyid, name) != 0)
		raise_syntax(psprintf("%s \"%s\" of the policy \"%s\" has already been used",
							  kind->what, name, policyname));

	if (kind->is_level)
		InsertLevelTuple(policyid, id, name);
	else
		InsertCompartmentTuple(policyid, id, name);
}

/* the id of the element named by argument 1, by id or by name */
static int16
element_to_drop(FunctionCallInfo fcinfo, const ElementKind *kind, bool by_name,
				Oid *policyid)
{
	char	   *policyname;
	char	   *name = NULL;
	int16		id = 0;

	MacPermissionCheck(kind->is_level ? "drop level" : "drop compartment");
	policyname = CheckPolicyNameArg(ARG_ISNULL(0), ARG(0));
	if (by_name)
		name = kind->is_level ? CheckLevelNameArg(ARG_ISNULL(1), ARG(1))
			: CheckCompartmentNameArg(ARG_ISNULL(1), ARG(1));
	else
		id = kind->is_level ? CheckLevelIdArg(ARG_ISNULL(1), ARG(1))
			: CheckCompIdArg(ARG_ISNULL(1), ARG(1));
	*policyid = LockPolicyByName(policyname, AccessExclusiveLock);

	if (by_name)
	{
		id = element_id_by_name(kind, *policyid, name);
		if (id < MAC_MIN_LEVEL_ID || id > MAC_MAX_LEVEL_ID)
			raise_syntax(psprintf("%s \"%s\" does not exist", kind->what, name));
	}
	else if (!element_id_exists(kind, *policyid, id))
	{
		if (kind->is_level)
			raise_syntax(psprintf("level %d does not exist", id));
		raise_syntax(psprintf("compartment \"%d\" does not exist", id));
	}
	return id;
}

/* the level columns of an authorization: maximum, minimum write, default, row */
static const AttrNumber user_level_columns[] = {
	Anum_mac_user_max_level, Anum_mac_user_min_write_level,
	Anum_mac_user_def_level, Anum_mac_user_row_level,
};

/* the compartment-set columns of an authorization */
static const AttrNumber user_comp_columns[] = {
	Anum_mac_user_max_read_comps, Anum_mac_user_max_write_comps,
	Anum_mac_user_def_comps, Anum_mac_user_row_comps,
	Anum_mac_user_min_write_comps,
};

/* drops a level with the labels at that level and the authorizations using it */
static void
drop_level(FunctionCallInfo fcinfo, bool by_name)
{
	Oid			policyid;
	int16		id = element_to_drop(fcinfo, &level_kind, by_name, &policyid);
	size_t		i;

	RemoveLevelById(policyid, id);
	DropObjectBy2Id(MacLabelRelationId, Anum_mac_label_policy_oid, policyid,
					Anum_mac_label_level, id);
	for (i = 0; i < lengthof(user_level_columns); i++)
		DropObjectBy2Id(MacPolicyUserRelationId, Anum_mac_user_policy_oid, policyid,
						user_level_columns[i], id);
}

/* drops a compartment with the labels and authorizations that name it */
static void
drop_compartment(FunctionCallInfo fcinfo, bool by_name)
{
	Oid			policyid;
	int16		id = element_to_drop(fcinfo, &comp_kind, by_name, &policyid);
	size_t		i;

	RemoveCompById(policyid, id);
	DropObjectByCompId(MacLabelRelationId, Anum_mac_label_policy_oid, policyid,
					   Anum_mac_label_comps, id);
	for (i = 0; i < lengthof(user_comp_columns); i++)
		DropObjectByCompId(MacPolicyUserRelationId, Anum_mac_user_policy_oid, policyid,
						   user_comp_columns[i], id);
}

Datum
CreateLevel(PG_FUNCTION_ARGS)
{
	create_element(fcinfo, &level_kind);
	PG_RETURN_VOID();
}

Datum
DropLevelById(PG_FUNCTION_ARGS)
{
	drop_level(fcinfo, false);
	PG_RETURN_VOID();
}

Datum
DropLevelByName(PG_FUNCTION_ARGS)
{
	drop_level(fcinfo, true);
	PG_RETURN_VOID();
}

Datum
CreateCompartment(PG_FUNCTION_ARGS)
{
	create_element(fcinfo, &comp_kind);
	PG_RETURN_VOID();
}

Datum
DropCompartmentById(PG_FUNCTION_ARGS)
{
	drop_compartment(fcinfo, false);
	PG_RETURN_VOID();
}

Datum
DropCompartmentByName(PG_FUNCTION_ARGS)
{
	drop_compartment(fcinfo, true);
	PG_RETURN_VOID();
}
