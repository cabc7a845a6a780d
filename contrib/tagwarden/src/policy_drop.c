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
 * session_replication_role = replica, and can be disabled.  DROP TABLE of
 * a protected table stays refused while access control is active (the
 * utility hook's guard runs before any deletion).
 */
#include "postgres.h"

#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/objectaccess.h"
#include "catalog/pg_class.h"
#include "catalog/pg_proc.h"
#include "commands/extension.h"
#include "utils/lsyscache.h"

#include "tagwarden.h"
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

static void
policy_object_access(ObjectAccessType access, Oid classId, Oid objectId,
					 int subId, void *arg)
{
	if (policy_object_access_next)
		policy_object_access_next(access, classId, objectId, subId, arg);

	/* whole objects only: a dropped column is not a dropped table */
	if (access != OAT_DROP || subId != 0)
		return;
	if (classId == RelationRelationId)
	{
		char		relkind = get_rel_relkind(objectId);

		if (relkind != '\0' && !relkind_never_named(relkind))
			forget_dropped_object(objectId, true);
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
