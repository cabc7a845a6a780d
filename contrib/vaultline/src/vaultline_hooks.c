/*
 * vaultline_hooks.c
 *	  The server's encryption hook variables, for servers that lack them
 *	  (see vaultline_hooks.h), and stand-ins for the server's call sites of
 *	  the key hooks, made from stock hooks.  On the project's server this
 *	  file is empty: the server calls the hooks itself.
 *
 * The stand-ins call, at the moments the project's server does:
 * - Scrypt_Init_hook in the postmaster (or a process without one) once
 *   shared memory is made, when the data directory has a ".wallet" folder
 *   (a stock data directory has none: the key manager then stays unloaded
 *   and every key operation refuses);
 * - Scrypt_Gettspkey_hook and Scrypt_SetEncrypted_hook at CREATE and DROP
 *   TABLESPACE, from the utility hook, which also takes the option
 *   "encryption" out of CREATE TABLESPACE;
 * - the commit and abort hooks from transaction callbacks;
 * - KeyringTspNum_hook before an extension is dropped (object_access_hook);
 * - the redo of tablespace-key records through the custom resource
 *   manager QH_RMGR_TABLESPACE_KEY, which the stand-in registers.
 */
#include "vaultline_hooks.h"

#ifdef VAULTLINE_OWN_HOOK_VARIABLES

#include <sys/stat.h>

#include "access/xact.h"
#include "access/xlog_internal.h"
#include "catalog/objectaccess.h"
#include "catalog/pg_extension_d.h"
#include "commands/defrem.h"
#include "commands/extension.h"
#include "commands/tablespace.h"
#include "miscadmin.h"
#include "tcop/utility.h"

#include "kmgr_records.h"
#include "quorlen_host.h"

#define VAULTLINE_DEFINE_HOOK(name) name##_type name = NULL;
VAULTLINE_HOOK_VARIABLES(VAULTLINE_DEFINE_HOOK)

static ProcessUtility_hook_type standin_prev_utility = NULL;
static object_access_hook_type standin_prev_object_access = NULL;

static bool
key_hooks_filled(void)
{
	return Scrypt_SetEncrypted_hook != NULL && Scrypt_InitSetEncryptOpt_hook != NULL;
}

static void
pass_tablespace_key(Oid spcoid, const char *name, char *key, bool encrypt, int action)
{
	EncryptOptionRecord *opt = Scrypt_InitSetEncryptOpt_hook();

	opt->objid = spcoid;
	opt->objname = pstrdup(name);
	opt->key = key;
	opt->encrypt = encrypt;
	opt->action = action;
	(void) Scrypt_SetEncrypted_hook(opt);
}

static void
standin_next_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
					 ProcessUtilityContext context, ParamListInfo params,
					 QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	if (standin_prev_utility)
		standin_prev_utility(pstmt, queryString, readOnlyTree, context, params,
							 queryEnv, dest, qc);
	else
		standard_ProcessUtility(pstmt, queryString, readOnlyTree, context, params,
								queryEnv, dest, qc);
}

static void
standin_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
				ProcessUtilityContext context, ParamListInfo params,
				QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	Node	   *stmt = pstmt->utilityStmt;

	if (key_hooks_filled() && IsA(stmt, CreateTableSpaceStmt))
	{
		CreateTableSpaceStmt *create;
		char	   *enckey = NULL;
		bool		encrypt = false;
		ListCell   *lc;

		pstmt = copyObject(pstmt);
		create = (CreateTableSpaceStmt *) pstmt->utilityStmt;
		if (Scrypt_Gettspkey_hook)
			enckey = Scrypt_Gettspkey_hook(&create->options);
		foreach(lc, create->options)
		{
			DefElem    *def = lfirst(lc);

			if (pg_strcasecmp(def->defname, "encryption") == 0)
			{
				encrypt = defGetBoolean(def);
				create->options = foreach_delete_current(create->options, lc);
			}
		}
		standin_next_utility(pstmt, queryString, false, context, params, queryEnv, dest, qc);
		pass_tablespace_key(get_tablespace_oid(create->tablespacename, false),
							create->tablespacename, enckey, encrypt, 1);
		return;
	}
	if (key_hooks_filled() && IsA(stmt, DropTableSpaceStmt))
	{
		DropTableSpaceStmt *drop = (DropTableSpaceStmt *) stmt;
		Oid			spcoid = get_tablespace_oid(drop->tablespacename, true);
		bool		encrypt;

		encrypt = OidIsValid(spcoid) &&
			(Tablespace_isencrypt_hook == NULL || Tablespace_isencrypt_hook(spcoid));
		standin_next_utility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
		if (OidIsValid(spcoid))
			pass_tablespace_key(spcoid, drop->tablespacename, NULL, encrypt, 2);
		return;
	}
	standin_next_utility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
}

static void
standin_object_access(ObjectAccessType access, Oid classId, Oid objectId, int subId, void *arg)
{
	if (access == OAT_DROP && classId == ExtensionRelationId && KeyringTspNum_hook)
	{
		char	   *extname = get_extension_name(objectId);

		if (extname)
			KeyringTspNum_hook(extname);
	}
	if (standin_prev_object_access)
		standin_prev_object_access(access, classId, objectId, subId, arg);
}

static void
standin_xact(XactEvent event, void *arg)
{
	if (event == XACT_EVENT_COMMIT)
	{
		if (Scrypt_AtExec_EnccolPending_hook)
			Scrypt_AtExec_EnccolPending_hook();
		if (Scrypt_AtExec_FlushKeryingFile_hook)
			Scrypt_AtExec_FlushKeryingFile_hook();
	}
	else if (event == XACT_EVENT_ABORT && Scrypt_FreePendinglist_hook)
		Scrypt_FreePendinglist_hook(true);
}

static void
standin_subxact(SubXactEvent event, SubTransactionId mySubid,
				SubTransactionId parentSubid, void *arg)
{
	if (event == SUBXACT_EVENT_ABORT_SUB && Scrypt_FreePendinglist_hook)
		Scrypt_FreePendinglist_hook(false);
}

/* ---- resource manager of the tablespace-key records ---- */

static void
tablespace_key_redo(XLogReaderState *record)
{
	char	   *data = XLogRecGetData(record);
	char		name[NAMEDATALEN];
	Oid			spcoid;
	char	   *key;

	if (XLogRecGetDataLen(record) != sizeof(TablespaceKeyWalRecord))
		elog(PANIC, "tablespace key record of %u bytes", XLogRecGetDataLen(record));
	if (Scrypt_DectspXlog_hook == NULL || !key_hooks_filled())
		elog(PANIC, "tablespace key record needs the encryption library in shared_preload_libraries");
	memcpy(&spcoid, data, sizeof(Oid));
	memcpy(name, data + sizeof(Oid), NAMEDATALEN);
	name[NAMEDATALEN - 1] = '\0';
	key = Scrypt_DectspXlog_hook(data);
	pass_tablespace_key(spcoid, name, key, true, 1);
}

static void
tablespace_key_desc(StringInfo buf, XLogReaderState *record)
{
	char	   *data = XLogRecGetData(record);
	Oid			spcoid;

	if (XLogRecGetDataLen(record) < sizeof(Oid))
		return;
	memcpy(&spcoid, data, sizeof(Oid));
	appendStringInfo(buf, "tablespace %u", spcoid);
}

static const char *
tablespace_key_identify(uint8 info)
{
	return (info & ~XLR_INFO_MASK) == 0 ? "TABLESPACE_KEY" : NULL;
}

static RmgrData tablespace_key_rmgr = {
	.rm_name = "quorlen tablespace key",
	.rm_redo = tablespace_key_redo,
	.rm_desc = tablespace_key_desc,
	.rm_identify = tablespace_key_identify,
};

void
vaultline_standin_install(void)
{
	if (process_shared_preload_libraries_in_progress)
		RegisterCustomRmgr(QH_RMGR_TABLESPACE_KEY, &tablespace_key_rmgr);

	standin_prev_utility = ProcessUtility_hook;
	ProcessUtility_hook = standin_utility;
	standin_prev_object_access = object_access_hook;
	object_access_hook = standin_object_access;
	RegisterXactCallback(standin_xact, NULL);
	RegisterSubXactCallback(standin_subxact, NULL);
}

void
vaultline_standin_shmem_ready(void)
{
	if (IsUnderPostmaster || Scrypt_Init_hook == NULL)
		return;
	Scrypt_Init_hook();
}

#endif							/* VAULTLINE_OWN_HOOK_VARIABLES */
