/*
 * quorlen_host.c
 *	  Host-server layer: the old server's settings and its security
 *	  administrator on the Quorlen server.  See quorlen_host.h.
 */
#include "postgres.h"

#include "access/xact.h"
#include "catalog/pg_auth_members.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "nodes/parsenodes.h"
#include "tcop/utility.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/syscache.h"

#include "quorlen_host.h"

PG_MODULE_MAGIC;

/* Name of the security-administrator role; superuser-only setting. */
static char *security_admin_role = NULL;

/*
 * The role the setting names, resolved to its oid once per assignment:
 * renaming that role, or creating another one of that name, changes
 * nothing.  A value read from the configuration outside a transaction is
 * resolved at its first use inside one.
 */
typedef struct AdminRoleExtra
{
	bool		resolved;
	Oid			roleid;
} AdminRoleExtra;

static AdminRoleExtra admin_role = {true, InvalidOid};

static bool loaded_at_preload = false;
static ProcessUtility_hook_type prev_ProcessUtility = NULL;

void		_PG_init(void);

PG_FUNCTION_INFO_V1(quorlen_host_is_security_admin);
PG_FUNCTION_INFO_V1(quorlen_host_preloaded);

static bool
check_security_admin_role(char **newval, void **extra, GucSource source)
{
	AdminRoleExtra *e = malloc(sizeof(AdminRoleExtra));

	if (e == NULL)
		return false;
	e->roleid = InvalidOid;
	e->resolved = true;
	if (*newval != NULL && (*newval)[0] != '\0')
	{
		if (IsTransactionState())
			e->roleid = get_role_oid(*newval, true);
		else
			e->resolved = false;
	}
	*extra = e;
	return true;
}

static void
assign_security_admin_role(const char *newval, void *extra)
{
	admin_role = *(AdminRoleExtra *) extra;
}

static void qh_ProcessUtility(PlannedStmt *pstmt, const char *queryString,
							  bool readOnlyTree, ProcessUtilityContext context,
							  ParamListInfo params, QueryEnvironment *queryEnv,
							  DestReceiver *dest, QueryCompletion *qc);

void
_PG_init(void)
{
	loaded_at_preload = process_shared_preload_libraries_in_progress;

	DefineCustomStringVariable("quorlen_host.security_admin_role",
							   "Role that acts as the security administrator.",
							   "Empty means that no role is the security administrator.",
							   &security_admin_role,
							   "",
							   PGC_SUSET,
							   0,
							   check_security_admin_role,
							   assign_security_admin_role,
							   NULL);

	MarkGUCPrefixReserved("quorlen_host");

	prev_ProcessUtility = ProcessUtility_hook;
	ProcessUtility_hook = qh_ProcessUtility;
}

bool
qh_preloaded(void)
{
	return loaded_at_preload;
}

Oid
qh_security_admin_roleid(void)
{
	if (!admin_role.resolved && IsTransactionState())
	{
		admin_role.roleid = security_admin_role ? get_role_oid(security_admin_role, true) : InvalidOid;
		admin_role.resolved = true;
	}
	return admin_role.resolved ? admin_role.roleid : InvalidOid;
}

/* True when roleid is a direct member of the administrator role. */
static bool
direct_member_of_admin(Oid roleid, Oid admin)
{
	return SearchSysCacheExists2(AUTHMEMMEMROLE, ObjectIdGetDatum(roleid),
								 ObjectIdGetDatum(admin));
}

/*
 * The administrator is the role of the setting acting as itself: the
 * current user is that role, and the session was opened by it, by a
 * superuser or by a direct member of it (SET ROLE through an inherited
 * membership does not make an administrator).
 */
bool
qh_is_security_admin(Oid roleid)
{
	Oid			admin = qh_security_admin_roleid();
	Oid			session = GetSessionUserId();

	if (!OidIsValid(admin) || roleid != admin)
		return false;
	return session == admin || superuser_arg(session) || direct_member_of_admin(session, admin);
}

static bool
names_admin(RoleSpec *spec, Oid admin)
{
	return spec != NULL && spec->roletype == ROLESPEC_CSTRING &&
		get_role_oid(spec->rolename, true) == admin;
}

static void
refuse(const char *what)
{
	ereport(ERROR,
			(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
			 errmsg("only a superuser can %s the security administrator role", what)));
}

static void
refuse_admin_name(const char *rolename)
{
	if (rolename != NULL && security_admin_role != NULL && security_admin_role[0] != '\0' &&
		strcmp(rolename, security_admin_role) == 0)
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("only a superuser can create the security administrator role \"%s\"",
						rolename)));
}

/*
 * Statements that would let a role other than a superuser become, change
 * or remove the security administrator.
 */
static void
guard_security_admin(Node *stmt)
{
	Oid			admin;
	ListCell   *lc;

	/*
	 * Only these statements can change the administrator.  Every other one,
	 * the ROLLBACK of a failed transaction block among them, is let through
	 * before any catalog look-up: an aborted transaction may not read the
	 * catalog (superuser() does when a role changed in it).
	 */
	switch (nodeTag(stmt))
	{
		case T_GrantRoleStmt:
		case T_CreateRoleStmt:
		case T_AlterRoleStmt:
		case T_AlterRoleSetStmt:
		case T_RenameStmt:
		case T_DropRoleStmt:
		case T_VariableSetStmt:
			break;
		default:
			return;
	}
	if (!IsTransactionState())
		return;
	if (superuser())
		return;

	/*
	 * While the configured role does not exist, no role but a superuser
	 * may come to bear its name: a role made or renamed so by a role with
	 * CREATEROLE would become the administrator in every later session.
	 */
	if (IsA(stmt, CreateRoleStmt))
		refuse_admin_name(((CreateRoleStmt *) stmt)->role);
	else if (IsA(stmt, RenameStmt) && ((RenameStmt *) stmt)->renameType == OBJECT_ROLE)
		refuse_admin_name(((RenameStmt *) stmt)->newname);

	admin = qh_security_admin_roleid();
	if (!OidIsValid(admin))
		return;

	switch (nodeTag(stmt))
	{
		case T_GrantRoleStmt:
			{
				GrantRoleStmt *s = (GrantRoleStmt *) stmt;

				if (!s->is_grant)
					break;
				foreach(lc, s->granted_roles)
				{
					AccessPriv *priv = (AccessPriv *) lfirst(lc);

					if (priv->priv_name && get_role_oid(priv->priv_name, true) == admin)
						refuse("grant membership in");
				}
				break;
			}
		case T_CreateRoleStmt:
			foreach(lc, ((CreateRoleStmt *) stmt)->options)
			{
				DefElem    *def = (DefElem *) lfirst(lc);
				ListCell   *rc;

				if (strcmp(def->defname, "addroleto") != 0)
					continue;
				foreach(rc, (List *) def->arg)
					if (names_admin((RoleSpec *) lfirst(rc), admin))
						refuse("grant membership in");
			}
			break;
		case T_AlterRoleStmt:
			if (names_admin(((AlterRoleStmt *) stmt)->role, admin))
				refuse("alter");
			break;
		case T_AlterRoleSetStmt:
			if (names_admin(((AlterRoleSetStmt *) stmt)->role, admin))
				refuse("alter");
			break;
		case T_RenameStmt:
			{
				RenameStmt *s = (RenameStmt *) stmt;

				if (s->renameType == OBJECT_ROLE && s->subname &&
					get_role_oid(s->subname, true) == admin)
					refuse("rename");
				break;
			}
		case T_DropRoleStmt:
			foreach(lc, ((DropRoleStmt *) stmt)->roles)
				if (names_admin((RoleSpec *) lfirst(lc), admin))
					refuse("drop");
			break;
		case T_VariableSetStmt:
			{
				VariableSetStmt *s = (VariableSetStmt *) stmt;
				Oid			session = GetSessionUserId();

				if (s->kind != VAR_SET_VALUE || s->name == NULL || strcmp(s->name, "role") != 0 ||
					list_length(s->args) != 1 || !IsA(linitial(s->args), A_Const))
					break;
				if (!IsA(&((A_Const *) linitial(s->args))->val, String))
					break;
				if (get_role_oid(strVal(&((A_Const *) linitial(s->args))->val), true) == admin &&
					session != admin && is_member_of_role(session, admin) &&
					!direct_member_of_admin(session, admin))
					refuse("SET ROLE through an inherited membership to");
				break;
			}
		default:
			break;
	}
}

static void
qh_ProcessUtility(PlannedStmt *pstmt, const char *queryString,
				  bool readOnlyTree, ProcessUtilityContext context,
				  ParamListInfo params, QueryEnvironment *queryEnv,
				  DestReceiver *dest, QueryCompletion *qc)
{
	guard_security_admin(pstmt->utilityStmt);
	if (prev_ProcessUtility)
		prev_ProcessUtility(pstmt, queryString, readOnlyTree, context, params,
							queryEnv, dest, qc);
	else
		standard_ProcessUtility(pstmt, queryString, readOnlyTree, context, params,
								queryEnv, dest, qc);
}

/* True when the current user is the security administrator. */
Datum
quorlen_host_is_security_admin(PG_FUNCTION_ARGS)
{
	PG_RETURN_BOOL(qh_is_security_admin(GetUserId()));
}

/* True when the layer was loaded through shared_preload_libraries. */
Datum
quorlen_host_preloaded(PG_FUNCTION_ARGS)
{
	PG_RETURN_BOOL(qh_preloaded());
}
