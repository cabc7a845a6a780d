/*
 * quorlen_host.c
 *	  Host-server layer: the old server's settings on the Quorlen server.
 *	  See quorlen_host.h.
 */
#include "postgres.h"

#include "fmgr.h"
#include "miscadmin.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/guc.h"

#include "quorlen_host.h"

PG_MODULE_MAGIC;

/* Name of the security-administrator role; superuser-only setting. */
static char *security_admin_role = NULL;

static bool loaded_at_preload = false;

void		_PG_init(void);

PG_FUNCTION_INFO_V1(quorlen_host_is_security_admin);
PG_FUNCTION_INFO_V1(quorlen_host_preloaded);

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
							   NULL, NULL, NULL);

	MarkGUCPrefixReserved("quorlen_host");
}

bool
qh_preloaded(void)
{
	return loaded_at_preload;
}

Oid
qh_security_admin_roleid(void)
{
	if (security_admin_role == NULL || security_admin_role[0] == '\0')
		return InvalidOid;
	return get_role_oid(security_admin_role, true);
}

bool
qh_is_security_admin(Oid roleid)
{
	Oid			admin = qh_security_admin_roleid();

	return OidIsValid(admin) && roleid == admin;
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
