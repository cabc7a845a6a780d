/*
 * policy_drop.c
 *	  Dropped objects are forgotten: when a table, view, function or
 *	  procedure is dropped, by whatever route, the module's catalog rows that
 *	  name it by oid (the enforcement rows of a table, the object labels of
 *	  a view or routine) are deleted in the same transaction, so that an
 *	  object that later gets the same oid is never taken for protected or
 *	  labelled.
 *
 * The server's object access hook is told of each object a deletion
 * removes (OAT_DROP), before its catalog row goes: a plain DROP, every
 * object a CASCADE reaches (DROP SCHEMA, the partitions and inheritance
 * children of a dropped parent, DROP EXTENSION of an extension owning the
 * object), DROP OWNED, and the clean-up of temporary objects.  It is told
 * whatever the setting tagwarden.enable_mac says, in single-user mode too,
 * and no user can switch it off for a session.  An sql_drop event trigger
 * would not do: event triggers do not fire in single-user mode nor under
 * session_replication_role = replica, and can be disabled.  While access
 * control is active the drop of a protected table is refused here, by
 * every route (DROP TABLE is refused before by the utility hook).
 *
 * The same hook guards TRUNCATE of every table a TRUNCATE reaches, checks
 * the labels of every function the executor calls, and keeps the functions
 * and operators that protected tables reach to the administrator
 * (policy_mac_hooks.c).
 */
#include "postgres.h"

#include "access/transam.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/objectaccess.h"
#include "catalog/pg_class.h"
#include "catalog/pg_operator.h"
#include "catalog/pg_proc.h"
#include "catalog/dependency.h"
#include "commands/extension.h"
#include "miscadmin.h"
#include "utils/lsyscache.h"

#include "quorlen_host.h"
#include "tagwarden.h"
#include "policy_mac_hooks.h"
#include "policy_drop.h"

static object_access_hook_type policy_object_access_next = NULL;
static bool policy_object_access_installed = false;

/* relation kinds that the module's catalog never names */
static bool
relkind_never_named(char relkind)
{
	return relkind == RELKIND_INDEX || relkind == RELKIND_PARTITIONED_INDEX ||
		relkind == RELKIND_TOASTVALUE || relkind == RELKIND_SEQUENCE ||
		relkind == RELKIND_COMPOSITE_TYPE;
}

/*
 * Deletes the rows naming a relation (relation true) or a routine that is
 * being dropped.  The catalog tables are looked up by name, not through
 * the oid cache, which is empty while access control is off; when the
 * extension itself is being dropped, tables of it already gone are
 * skipped.
 */
static void
forget_dropped_object(Oid objid, bool relation)
{
	Oid			nspid;
	Oid			enforcement;
	Oid			objects;

	if (!IsTransactionState())
		return;
	nspid = get_namespace_oid(MAC_SCHEMA_NAME, true);
	if (!OidIsValid(nspid) || !OidIsValid(get_extension_oid(MAC_EXTENSION_NAME, true)))
		return;
	enforcement = relation ? get_relname_relid("tagwarden_policy_enforcement", nspid) : InvalidOid;
	objects = get_relname_relid("tagwarden_obj", nspid);
	if (enforcement == objid || objects == objid)
		return;
	ForgetDroppedObjectRows(enforcement, objects, objid, relation);
}

/*
 * A protected table is not dropped while access control is active, by
 * whatever route the drop reaches it: DROP TABLE, DROP SCHEMA ... CASCADE,
 * DROP OWNED, a dropped parent or an owning extension.  The clean-up of
 * temporary objects at the end of a session (an internal deletion) and
 * drops while access control is off go through and take the table's rows
 * in the module's catalog with them.
 */
static void
refuse_protected_drop(Oid relid, const ObjectAccessDrop *drop)
{
	if (drop != NULL && (drop->dropflags & PERFORM_DELETION_INTERNAL))
		return;
	if (!MacNeedToCheckPermisition || MacActivationState() != MAC_ON)
		return;
	if (MAC_IsPolicyProtectedRel(relid))
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_IN_USE),
				 errmsg("current table cannot be dropped, because mac policy has applied")));
}

/*
 * TRUNCATE empties a table without looking at its rows' labels: of a
 * protected table, only the administrator or a user with FULL privilege on
 * each of its policies may run it.  The server asks here for every table a
 * TRUNCATE reaches, the tables of a CASCADE and the children of an
 * inheritance tree included.  FULL is looked up for the session user, the
 * identity whose labels every read and write of the session uses.
 */
static void
check_truncate(Oid relid)
{
	ListCell   *lp;

	if (!MacNeedToCheckPermisition || MacActivationState() != MAC_ON)
		return;
	if (MacIsSecurityAdmin(GetUserId()))
		return;
	foreach(lp, get_policyids_on_rel(relid))
	{
		if (!(get_user_policy_privilege(lfirst_oid(lp), GetSessionUserId()) & MAC_PRIV_FULL))
			ereport(ERROR,
					(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
					 errmsg("current table cannot be truncated, because mac policy has applied")));
	}
}

/*
 * A labelled function, procedure or aggregate is checked each time the
 * executor sets up a call of it, however the statement reached it: by
 * name, through an operator, as an aggregate's support function, inside a
 * view or an inlined function, and at each call of a trigger function
 * (policy_rewrite.c).  The module's own functions and the
 * server's built-in ones (checked by name when a statement names them) are
 * skipped, so that a plan's set-up costs a look-up only per user function.
 */
static bool
module_function(Oid funcid)
{
	return funcid == ReadMediationProc || funcid == WriteMediationProc ||
		funcid == LabelInsertProc || funcid == LabelUpdateProc ||
		funcid == PolicyMaxLabelIdProc || funcid == PolicyMinLabelIdProc ||
		funcid == GenDefLabelProc || funcid == LabelToCharProc ||
		funcid == CharToLabelProc;
}

void
CheckFunctionExecute(Oid funcid)
{
	Oid			nspid;

	if (!MacNeedToCheckPermisition || !IsTransactionState() ||
		funcid < FirstNormalObjectId || module_function(funcid))
		return;
	nspid = get_func_namespace(funcid);
	if (OidIsValid(nspid))
		ObjMediation("function", nspid, funcid);
}

static void
policy_object_access(ObjectAccessType access, Oid classId, Oid objectId,
					 int subId, void *arg)
{
	if (policy_object_access_next)
		policy_object_access_next(access, classId, objectId, subId, arg);

	if (access == OAT_TRUNCATE)
	{
		check_truncate(objectId);
		return;
	}
	if (access == OAT_FUNCTION_EXECUTE)
	{
		CheckFunctionExecute(objectId);
		return;
	}

	if ((access == OAT_POST_CREATE || access == OAT_POST_ALTER || access == OAT_DROP) &&
		(classId == ProcedureRelationId || classId == OperatorRelationId) &&
		!(access == OAT_DROP && arg != NULL &&
		  (((ObjectAccessDrop *) arg)->dropflags & PERFORM_DELETION_INTERNAL)))
		CheckReachableCodeChange(classId, objectId);

	/* whole objects only: a dropped column is not a dropped table */
	if (access != OAT_DROP || subId != 0)
		return;
	if (classId == RelationRelationId)
	{
		char		relkind = get_rel_relkind(objectId);

		if (relkind != '\0' && !relkind_never_named(relkind))
		{
			if (relkind == RELKIND_RELATION)
				refuse_protected_drop(objectId, (ObjectAccessDrop *) arg);
			forget_dropped_object(objectId, true);
		}
	}
	else if (classId == ProcedureRelationId)
		forget_dropped_object(objectId, false);
}

void
InstallPolicyObjectAccessHook(void)
{
	if (policy_object_access_installed)
		return;
	policy_object_access_next = object_access_hook;
	object_access_hook = policy_object_access;
	policy_object_access_installed = true;
}

void
UninstallPolicyObjectAccessHook(void)
{
	if (!policy_object_access_installed)
		return;
	object_access_hook = policy_object_access_next;
	policy_object_access_next = NULL;
	policy_object_access_installed = false;
}
