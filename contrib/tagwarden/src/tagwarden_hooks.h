/*
 * tagwarden_hooks.h
 *	  The access-control hook variables of the server that tagwarden fills.
 *
 * The project's server declares them in "quorlen/server_hooks.h" (which
 * defines QUORLEN_SERVER_HOOKS); tagwarden then uses the server's
 * variables.  Built against a server without that header (stock
 * PostgreSQL 15), tagwarden declares the same variables here and defines
 * them itself (tagwarden_hooks.c), so that the module loads and fills them
 * although nothing calls them.
 */
#ifndef TAGWARDEN_HOOKS_H
#define TAGWARDEN_HOOKS_H

#include "postgres.h"

#if defined(__has_include)
#if __has_include("quorlen/server_hooks.h")
#include "quorlen/server_hooks.h"
#endif
#endif

#ifndef QUORLEN_SERVER_HOOKS

#include "access/attnum.h"
#include "executor/tuptable.h"
#include "fmgr.h"
#include "lib/stringinfo.h"
#include "nodes/parsenodes.h"
#include "nodes/pg_list.h"
#include "parser/parse_node.h"
#include "utils/relcache.h"

#define TAGWARDEN_OWN_HOOK_VARIABLES 1

typedef bool (*MacNeedCheckPermisition_hook_type) (void);
typedef Query *(*MAC_Rewrite_hook_type) (Query *query);
typedef bool (*MacHiddenPolicyColumn_hook_type) (ParseState *pstate,
												 RangeTblEntry *rte,
												 Var *var);
typedef void (*MacCreateExtensionProcess_hook_type) (const char *extname,
													 bool starting);
typedef void (*MacCheckAlterTable_hook_type) (Relation rel, AlterTableCmd *cmd);
typedef void (*ObjMediation_hook_type) (const char *objkind, Oid schemaoid,
										Oid objoid);
typedef void (*SyncMacSession_hook_type) (bool clean_snapshots);
typedef void (*MacCheckRowAfterTriggers_hook_type) (Relation rel,
													TupleTableSlot *oldslot,
													TupleTableSlot *newslot);
typedef bool (*MacHideRowValues_hook_type) (Oid relid);

/* the COPY hooks, set only around the module's own COPY */
typedef bool (*MacNeedCheckCopyPermisition_hook_type) (void);
typedef void (*MacProcessForNextCopyFrom_hook_type) (Oid relid, AttrNumber attnum,
													 int32 typmod, char **field);
typedef void (*MacProcessForCopyFrom_hook_type) (Oid relid, Datum *values,
												 bool *nulls);
typedef void (*MacProcessDeleteMacColumn_hook_type) (Oid relid, List **attnumlist);
typedef bool (*MacProcessCheckTupleForCopyTo_hook_type) (Oid relid, List *attnumlist,
														 FmgrInfo *out_functions,
														 TupleTableSlot *slot);
typedef void (*MacProcessIgnoreMacField_hook_type) (int16 position, int32 *fieldcount);
typedef void (*MacProcessForNextCopyFromBinary_hook_type) (Oid relid, AttrNumber attnum,
														   int32 typmod, StringInfo field);

#define TAGWARDEN_HOOK_VARIABLES(X) \
	X(MacNeedCheckPermisition_hook) \
	X(MAC_Rewrite_hook) \
	X(MacHiddenPolicyColumn_hook) \
	X(MacCreateExtensionProcess_hook) \
	X(MacCheckAlterTable_hook) \
	X(ObjMediation_hook) \
	X(SyncMacSession_hook) \
	X(MacNeedCheckCopyPermisition_hook) \
	X(MacProcessForNextCopyFrom_hook) \
	X(MacProcessForCopyFrom_hook) \
	X(MacProcessDeleteMacColumn_hook) \
	X(MacProcessCheckTupleForCopyTo_hook) \
	X(MacProcessIgnoreMacField_hook) \
	X(MacCheckRowAfterTriggers_hook) \
	X(MacHideRowValues_hook) \
	X(MacProcessForNextCopyFromBinary_hook)

#define TAGWARDEN_DECLARE_HOOK(name) extern PGDLLIMPORT name##_type name;
TAGWARDEN_HOOK_VARIABLES(TAGWARDEN_DECLARE_HOOK)

#endif							/* !QUORLEN_SERVER_HOOKS */

#endif							/* TAGWARDEN_HOOKS_H */
