/*
 * policy_utility_stmt_hooking.c
 *	  The module's link in the server's utility-statement hook chain.  While
 *	  mandatory access control is active, a COPY of a protected table is run
 *	  by the module (policy_copy.c), DROP TABLE, DROP EXTENSION and DROP
 *	  ROLE are refused while policies depend on the object, and a role that
 *	  holds labels is changed by the security administrator only.  Every statement
 *	  then goes on to the hook found at load, or to the server's standard
 *	  processing when there was none.
 */
#include "postgres.h"

#include "access/genam.h"
#include "access/table.h"
#include "catalog/namespace.h"
#include "catalog/pg_authid.h"
#include "commands/extension.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "parser/parse_node.h"
#include "storage/lmgr.h"
#include "utils/acl.h"
#include "utils/guc.h"
#include "utils/inval.h"
#include "utils/syscache.h"

#include "quorlen_host.h"
#include "tagwarden.h"
#include "policy_copy.h"
#include "policy_utility_stmt_hooking.h"
#include "policy_mac_hooks.h"

ProcessUtility_hook_type policy_process_utility_hook_next = NULL;

static void
refuse_drop(const char *message)
{
	ereport(ERROR,
			(errcode(ERRCODE_OBJECT_IN_USE),
			 errmsg("%s", message)));
}

static bool
catalog_has_rows(Oid catalogid)
{
	Relation	rel = table_open(catalogid, AccessShareLock);
	SysScanDesc scan = systable_beginscan(rel, InvalidOid, false, NULL, 0, NULL);
	bool		found = HeapTupleIsValid(systable_getnext(scan));

	systable_endscan(scan);
	table_close(rel, AccessShareLock);
	return found;
}

static void
Policy_Check_Drop_Table(DropStmt *stmt)
{
	ListCell   *lc;

	if (stmt->removeType != OBJECT_TABLE)
		return;
	foreach(lc, stmt->objects)
	{
		RangeVar   *rv = makeRangeVarFromNameList((List *) lfirst(lc));
		Oid			relid;

		AcceptInvalidationMessages();
		relid = RangeVarGetRelid(rv, AccessShareLock, true);
		if (OidIsValid(relid) && MAC_IsPolicyProtectedRel(relid))
			refuse_drop("current table cannot be dropped, because mac policy has applied");
	}
}

static void
Policy_Check_Drop_Extension(DropStmt *stmt)
{
	ListCell   *lc;

	if (stmt->removeType != OBJECT_EXTENSION)
		return;
	foreach(lc, stmt->objects)
	{
		const char *name = strVal(lfirst(lc));
		const char *setting;

		if (pg_strcasecmp(name, MAC_EXTENSION_NAME) != 0 ||
			!OidIsValid(get_extension_oid(name, true)))
			continue;
		if (catalog_has_rows(MacPolicyEnforcementRelationId))
			refuse_drop("extension tagwarden cannot be dropped, because mac policy has applied");
		if (catalog_has_rows(MacPolicyUserRelationId))
			refuse_drop("current user cannot be dropped, because mac policy has applied");
		setting = GetConfigOption("tagwarden.enable_mac", true, false);
		if (setting != NULL && pg_strcasecmp(setting, "on") == 0)
			ereport(ERROR,
					(errcode(ERRCODE_OBJECT_IN_USE),
					 errmsg("set %s to off before drop extension", "tagwarden.enable_mac")));
	}
}

static void
Policy_Check_Drop_Role(DropRoleStmt *stmt)
{
	Relation	authids;
	ListCell   *lc;

	if (!has_createrole_privilege(GetUserId()))
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("permission denied to drop role")));
	authids = table_open(AuthIdRelationId, AccessShareLock);
	foreach(lc, stmt->roles)
	{
		RoleSpec   *spec = lfirst(lc);
		HeapTuple	tup;
		Form_pg_authid role;

		if (spec->roletype != ROLESPEC_CSTRING)
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
					 errmsg("cannot use special role specifier in DROP ROLE")));
		tup = SearchSysCache1(AUTHNAME, PointerGetDatum(spec->rolename));
		if (!HeapTupleIsValid(tup))
		{
			if (!stmt->missing_ok)
				ereport(ERROR,
						(errcode(ERRCODE_UNDEFINED_OBJECT),
						 errmsg("role \"%s\" does not exist", spec->rolename)));
			ereport(NOTICE,
					(errmsg("role \"%s\" does not exist, skipping", spec->rolename)));
			continue;
		}
		role = (Form_pg_authid) GETSTRUCT(tup);
		if (role->rolsuper && !superuser())
			ereport(ERROR,
					(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
					 errmsg("must be superuser to drop superusers")));
		if (get_all_user_accesses(role->oid) != NIL)
			refuse_drop("current user cannot be dropped, because mac policy has applied");
		ReleaseSysCache(tup);
	}
	table_close(authids, AccessShareLock);
}

/*
 * A role that holds labels reads and writes with them: whoever could set
 * its password, its attributes or settings, or its memberships could
 * log in with those labels or change what runs under them.  The server
 * lets a CREATEROLE user change any role that is no superuser; for a
 * labelled role only the security administrator may (and a superuser, who
 * may record the administrator), and the role itself its own password and
 * settings, as the server allows any role.
 */
static void
refuse_labelled_role(Oid roleid)
{
	if (!OidIsValid(roleid) || get_all_user_accesses(roleid) == NIL)
		return;
	ereport(ERROR,
			(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
			 errmsg("permission denied to alter role \"%s\"", GetUserNameFromId(roleid, false)),
			 errdetail("Only the security administrator may change a role that holds labels.")));
}

static void
refuse_labelled_role_list(List *rolespecs)
{
	ListCell   *lc;

	foreach(lc, rolespecs)
		refuse_labelled_role(get_rolespec_oid(lfirst(lc), true));
}

/* the role lists of CREATE ROLE and ALTER ROLE/GROUP options: memberships */
static void
refuse_labelled_members(List *options)
{
	ListCell   *lc;

	foreach(lc, options)
	{
		DefElem    *opt = lfirst(lc);

		if (strcmp(opt->defname, "addroleto") == 0 ||
			strcmp(opt->defname, "rolemembers") == 0 ||
			strcmp(opt->defname, "adminmembers") == 0)
			refuse_labelled_role_list((List *) opt->arg);
	}
}

static bool
only_password(List *options)
{
	ListCell   *lc;

	foreach(lc, options)
		if (strcmp(((DefElem *) lfirst(lc))->defname, "password") != 0)
			return false;
	return true;
}

static void
Policy_Check_Role_Change(Node *parsetree)
{
	if (superuser() || MacIsSecurityAdmin(GetUserId()))
		return;
	if (IsA(parsetree, AlterRoleStmt))
	{
		AlterRoleStmt *stmt = (AlterRoleStmt *) parsetree;
		Oid			roleid = get_rolespec_oid(stmt->role, true);

		refuse_labelled_members(stmt->options);
		if (roleid != GetUserId() || !only_password(stmt->options))
			refuse_labelled_role(roleid);
	}
	else if (IsA(parsetree, AlterRoleSetStmt))
	{
		AlterRoleSetStmt *stmt = (AlterRoleSetStmt *) parsetree;
		Oid			roleid = stmt->role ? get_rolespec_oid(stmt->role, true) : InvalidOid;

		/* as the server lets any role set its own settings */
		if (roleid != GetUserId())
			refuse_labelled_role(roleid);
	}
	else if (IsA(parsetree, GrantRoleStmt))
	{
		GrantRoleStmt *stmt = (GrantRoleStmt *) parsetree;
		ListCell   *lc;

		foreach(lc, stmt->granted_roles)
			refuse_labelled_role(get_role_oid(((AccessPriv *) lfirst(lc))->priv_name, true));
		refuse_labelled_role_list(stmt->grantee_roles);
	}
	else if (IsA(parsetree, CreateRoleStmt))
		refuse_labelled_members(((CreateRoleStmt *) parsetree)->options);
}

/*
 * TRUNCATE empties a table without looking at its rows' labels: of a
 * protected table, only the administrator or a user with FULL privilege
 * on each of its policies may run it.  The tables the statement names are
 * checked here, before any lock is taken; every table it reaches (CASCADE)
 * is checked again by the object access hook (policy_drop.c).  FULL is
 * that of the session user, whose labels the session's reads use.
 */
static void
Policy_Check_Truncate(TruncateStmt *stmt)
{
	ListCell   *lc;

	if (MacIsSecurityAdmin(GetUserId()))
		return;
	foreach(lc, stmt->relations)
	{
		Oid			relid = RangeVarGetRelid(lfirst_node(RangeVar, lc), NoLock, true);
		ListCell   *lp;

		if (!OidIsValid(relid))
			continue;
		foreach(lp, get_policyids_on_rel(relid))
		{
			if (!(get_user_policy_privilege(lfirst_oid(lp), GetSessionUserId()) & MAC_PRIV_FULL))
				ereport(ERROR,
						(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
						 errmsg("current table cannot be truncated, because mac policy has applied")));
		}
	}
}

void
policy_process_utility_hook(PlannedStmt *pstmt, const char *queryString,
							bool readOnlyTree, ProcessUtilityContext context,
							ParamListInfo params, QueryEnvironment *queryEnv,
							DestReceiver *dest, QueryCompletion *qc)
{
	Node	   *parsetree = pstmt->utilityStmt;

	if (qc)
		InitializeQueryCompletion(qc);

	/*
	 * Only the statements the module acts on consult the activation state:
	 * a COPY fails closed when the extension's catalogs are broken, the
	 * DROP guards run only while access control is fully active.
	 */
	if (IsA(parsetree, CopyStmt) && MAC_isenable())
	{
		/* the statement tree may be read-only: its options are edited in a copy */
		CopyStmt   *stmt = copyObject((CopyStmt *) parsetree);

		if (is_policy_related_copy(stmt))
		{
			ParseState *pstate = make_parsestate(NULL);
			uint64		processed = 0;

			pstate->p_sourcetext = queryString;
			pstate->p_queryEnv = queryEnv;
			MacDoCopy(pstate, stmt, pstmt->stmt_location, pstmt->stmt_len,
					  &processed);
			free_parsestate(pstate);
			if (qc)
				SetQueryCompletion(qc, CMDTAG_COPY, processed);
			return;
		}
	}
	else if (IsA(parsetree, DropStmt) && MacActivationState() == MAC_ON)
	{
		Policy_Check_Drop_Table((DropStmt *) parsetree);
		Policy_Check_Drop_Extension((DropStmt *) parsetree);
	}
	else if (IsA(parsetree, DropRoleStmt) && MacActivationState() == MAC_ON)
		Policy_Check_Drop_Role((DropRoleStmt *) parsetree);
	else if (IsA(parsetree, TruncateStmt) && MacActivationState() == MAC_ON)
		Policy_Check_Truncate((TruncateStmt *) parsetree);
	else if ((IsA(parsetree, AlterRoleStmt) || IsA(parsetree, AlterRoleSetStmt) ||
			  IsA(parsetree, GrantRoleStmt) || IsA(parsetree, CreateRoleStmt)) &&
			 MacActivationState() == MAC_ON)
		Policy_Check_Role_Change(parsetree);
	else
		Policy_Check_Table_Routes(parsetree);

	if (policy_process_utility_hook_next)
		policy_process_utility_hook_next(pstmt, queryString, readOnlyTree, context,
										 params, queryEnv, dest, qc);
	else
		standard_ProcessUtility(pstmt, queryString, readOnlyTree, context,
								params, queryEnv, dest, qc);
}
