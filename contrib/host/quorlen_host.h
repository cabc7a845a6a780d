/*
 * quorlen_host.h
 *	  Host-server layer for the Quorlen extensions on the Quorlen server
 *	  (PostgreSQL 15 with the patches of contrib/server).
 *
 * The extensions were written for a PostgreSQL-based server that numbered
 * its parse nodes, WAL resource managers, locks, roles, encodings and
 * catalog caches its own way.  This header is the one place where each of
 * those numbers is mapped, either to the stock symbol that means the same
 * thing or to a constant of this layer.  Extensions use only the names
 * below, never the numbers.  The old server's hook variables are the
 * project's server's own (quorlen/server_hooks.h, included here).
 *
 * The layer itself is the library "quorlen_host", listed first in
 * shared_preload_libraries.  Extensions link against it, so its symbols
 * resolve even when an extension is loaded on demand.
 */
#ifndef QUORLEN_HOST_H
#define QUORLEN_HOST_H

#include "postgres.h"

#include "mb/pg_wchar.h"
#include "nodes/nodes.h"
#include "nodes/parsenodes.h"
#include "parser/parse_node.h"
#include "utils/syscache.h"

#include "quorlen/server_hooks.h"

/* ----------------------------------------------------------------
 * Parse node kinds
 *
 * The old numbers are given in the comments; compare only with these
 * names (IsA-style: nodeTag(n) == QH_NODE_...).
 * ----------------------------------------------------------------
 */
#define QH_NODE_SELECT_STMT		T_SelectStmt	/* old 235 */
#define QH_NODE_COPY_STMT		T_CopyStmt		/* old 246 */
#define QH_NODE_DROP_STMT		T_DropStmt		/* old 249 */
#define QH_NODE_DROP_ROLE_STMT	T_DropRoleStmt	/* old 280 */
#define QH_NODE_RETURN_SET_INFO T_ReturnSetInfo /* old 419 */

/* Value and expression nodes read by the PIVOT/UNPIVOT deparser. */
#define QH_NODE_STRING			T_String
#define QH_NODE_INTEGER			T_Integer
#define QH_NODE_FLOAT			T_Float
#define QH_NODE_BIT_STRING		T_BitString
#define QH_NODE_STAR			T_A_Star
#define QH_NODE_COLUMN_REF		T_ColumnRef
#define QH_NODE_CONST			T_A_Const
#define QH_NODE_OPERATOR_EXPR	T_A_Expr
#define QH_NODE_RANGE_VAR		T_RangeVar

/*
 * The project's server's own statements and clause (patch 0013):
 * WALLET, MASTER KEY, and PIVOT/UNPIVOT after a FROM item.
 */
#define QH_NODE_WALLET_STMT		T_WalletStmt	/* old 408 */
#define QH_NODE_MASTER_KEY_STMT T_MasterKeyStmt /* old 409 */
#define QH_NODE_PIVOT_CLAUSE	T_PivotClause	/* old 456 */

/* Object kinds in DROP statements. */
#define QH_OBJECT_TABLE			OBJECT_TABLE	/* old 45 */
#define QH_OBJECT_EXTENSION		OBJECT_EXTENSION	/* old 17 */

/* ----------------------------------------------------------------
 * WAL resource managers
 *
 * The old server logged key records under built-in ids 6 to 9, which stock
 * PostgreSQL uses for its own managers.  Here they are custom resource
 * managers with fixed ids from RM_MIN_CUSTOM_ID up.  The server owns the
 * first three (quorlen/server_hooks.h): it registers them when a
 * preloaded library fills their redo hooks, and their redo calls those
 * hooks; a library writes their records and does not register them.  An
 * id, once used in a WAL stream, must never change.
 * ----------------------------------------------------------------
 */
#define QH_RMGR_TABLESPACE_KEY	QUORLEN_RMGR_TABLESPACE_KEY	/* old 6 */
#define QH_RMGR_ULE_USER		QUORLEN_RMGR_ULE_USER	/* old 7 */
#define QH_RMGR_ULE_RELATION	QUORLEN_RMGR_ULE_RELATION	/* old 8 */
#define QH_RMGR_COLUMN_KEY		131		/* old 9: column keys, no redo hook */

/* ----------------------------------------------------------------
 * Locks
 *
 * The keyring lock was slot 45 of the main LWLock array; stock 15 keeps no
 * slot for extensions, so it is a named tranche of one lock, requested by
 * the extension that owns the keyring in its shmem_request_hook:
 *		RequestNamedLWLockTranche(QH_KEYRING_LOCK_TRANCHE, 1);
 *		lock = &GetNamedLWLockTranche(QH_KEYRING_LOCK_TRANCHE)[0].lock;
 * ----------------------------------------------------------------
 */
#define QH_KEYRING_LOCK_TRANCHE "quorlen keyring"

/* ----------------------------------------------------------------
 * Encodings (old numbers 6 and 35) and catalog caches (old 50)
 * ----------------------------------------------------------------
 */
#define QH_ENCODING_UTF8		PG_UTF8
#define QH_ENCODING_GBK			PG_GBK	/* client-only in stock 15 */
#define QH_CACHE_PROC_BY_NAME	PROCNAMEARGSNSP

/* ----------------------------------------------------------------
 * Security administrator
 *
 * The old server had a built-in security-administrator role (id 8).  Here
 * it is the role named by the setting "quorlen_host.security_admin_role",
 * which only a superuser can change.  The name is resolved to the role's
 * oid when the setting is assigned (a value from the configuration file at
 * its first use in a transaction): renaming the role or creating another
 * of that name changes nothing.  An empty setting, or a name that names no
 * role, means there is no security administrator.
 *
 * Only a superuser can grant membership in that role (GRANT, CREATE ROLE
 * ... IN ROLE), alter it (ALTER ROLE, ALTER GROUP, ALTER ROLE ... SET),
 * rename it or drop it, or SET ROLE to it through an inherited membership;
 * the layer must be preloaded for these guards to hold in every session.
 * qh_is_security_admin(roleid) is true when roleid is that role and the
 * session user is the role itself, a superuser or a direct member of it.
 * ----------------------------------------------------------------
 */
extern Oid	qh_security_admin_roleid(void);
extern bool qh_is_security_admin(Oid roleid);

/* ----------------------------------------------------------------
 * Hook variables of the old server
 *
 * They are the server's own (quorlen/server_hooks.h, included above):
 * the project's server declares each and calls it where the old server
 * did; this layer keeps none of them.
 * ----------------------------------------------------------------
 */

/* True once the layer's _PG_init ran inside shared_preload_libraries. */
extern bool qh_preloaded(void);

#endif							/* QUORLEN_HOST_H */
