/*
 * tagwarden.c
 *	  Module entry of tagwarden: the setting tagwarden.enable_mac, the
 *	  switch that says whether mandatory access control is active in this
 *	  process, the cache of the catalog tables' and SQL functions' oids,
 *	  and the server's hook variables that the module fills.
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_proc.h"
#include "commands/extension.h"
#include "miscadmin.h"
#include "tcop/utility.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/catcache.h"
#include "utils/syscache.h"

#include "quorlen_host.h"
#include "tagwarden.h"
#include "tagwarden_hooks.h"
#include "policy_utility_stmt_hooking.h"
#include "policy_mac_hooks.h"
#include "policy_drop.h"
#include "policy_row_check.h"

PG_MODULE_MAGIC;

void		_PG_init(void);
void		_PG_fini(void);

bool		Enable_mac = false;
bool		MacNeedToCheckPermisition = true;
bool		MacCreateTagwardenExtension = false;

Oid			MacPolicyRelationId = InvalidOid;
Oid			MacLevelRelationId = InvalidOid;
Oid			MacCompartmentRelationId = InvalidOid;
Oid			MacLabelRelationId = InvalidOid;
Oid			MacPolicyEnforcementRelationId = InvalidOid;
Oid			MacPolicyUserRelationId = InvalidOid;
Oid			MacObjRelationId = InvalidOid;

Oid			GenDefLabelProc = InvalidOid;
Oid			ReadMediationProc = InvalidOid;
Oid			WriteMediationProc = InvalidOid;
Oid			LabelInsertProc = InvalidOid;
Oid			LabelUpdateProc = InvalidOid;
Oid			LabelToCharProc = InvalidOid;
Oid			CharToLabelProc = InvalidOid;
Oid			PolicyMaxLabelIdProc = InvalidOid;
Oid			PolicyMinLabelIdProc = InvalidOid;

static bool mac_oids_loaded = false;

/* the extension whose catalog the cached oids belong to */
static Oid	mac_oids_extension = InvalidOid;

/* nesting level of the transaction in which CREATE EXTENSION started */
static int	create_extension_level = 0;

static bool setting_defined = false;

/* whether the module came in through shared_preload_libraries */
bool		MacLoadedAtStart = false;
static bool hooks_installed = false;

/* ----------------------------------------------------------------
 * The oid cache
 * ----------------------------------------------------------------
 */
typedef struct MacObjectName
{
	const char *name;
	Oid		   *oid;
} MacObjectName;

static const MacObjectName mac_tables[] = {
	{"tagwarden_policy", &MacPolicyRelationId},
	{"tagwarden_level", &MacLevelRelationId},
	{"tagwarden_compartment", &MacCompartmentRelationId},
	{"tagwarden_label", &MacLabelRelationId},
	{"tagwarden_policy_enforcement", &MacPolicyEnforcementRelationId},
	{"tagwarden_user", &MacPolicyUserRelationId},
	{"tagwarden_obj", &MacObjRelationId},
};

static const MacObjectName mac_functions[] = {
	{"generate_default_label_value", &GenDefLabelProc},
	{"read_mediation", &ReadMediationProc},
	{"write_mediation", &WriteMediationProc},
	{"label_insert", &LabelInsertProc},
	{"label_update", &LabelUpdateProc},
	{"label_to_char", &LabelToCharProc},
	{"char_to_label", &CharToLabelProc},
	{"policy_read_max_label_id", &PolicyMaxLabelIdProc},
	{"policy_read_min_label_id", &PolicyMinLabelIdProc},
};

/*
 * The first function of that name in the namespace, whatever its
 * arguments, in the order of the catalog cache's list; 0 when none.
 */
Oid
LookupFunctionOidInNamespace(Oid nspid, const char *funcname)
{
	CatCList   *list;
	Oid			result = InvalidOid;
	int			i;

	if (!OidIsValid(nspid))
		return InvalidOid;
	list = SearchSysCacheList1(QH_CACHE_PROC_BY_NAME, CStringGetDatum(funcname));
	for (i = 0; i < list->n_members; i++)
	{
		HeapTuple	tup = &list->members[i]->tuple;
		Form_pg_proc proc = (Form_pg_proc) GETSTRUCT(tup);

		if (proc->pronamespace == nspid)
		{
			result = proc->oid;
			break;
		}
	}
	ReleaseSysCacheList(list);
	return result;
}

void
ResetMacObjectIds(void)
{
	size_t		i;

	for (i = 0; i < lengthof(mac_tables); i++)
		*mac_tables[i].oid = InvalidOid;
	for (i = 0; i < lengthof(mac_functions); i++)
		*mac_functions[i].oid = InvalidOid;
	mac_oids_loaded = false;
	mac_oids_extension = InvalidOid;
}

/* Loads the oid cache; false when a table or function is missing. */
bool
InitMacObjectIds(void)
{
	Oid			nspid = get_namespace_oid(MAC_SCHEMA_NAME, false);
	size_t		i;

	for (i = 0; i < lengthof(mac_tables); i++)
	{
		*mac_tables[i].oid = get_relname_relid(mac_tables[i].name, nspid);
		if (!OidIsValid(*mac_tables[i].oid))
			return false;
	}
	for (i = 0; i < lengthof(mac_functions); i++)
	{
		*mac_functions[i].oid = LookupFunctionOidInNamespace(nspid, mac_functions[i].name);
		if (!OidIsValid(*mac_functions[i].oid))
			return false;
	}
	return true;
}

/*
 * Whether mandatory access control is active now: the setting on, under
 * the postmaster, inside a transaction, the extension installed and not
 * being created.  Loads the oid cache on first success; MAC_BROKEN when a
 * catalog table or function of the extension is missing.
 */
MacActivation
MacActivationState(void)
{
	Oid			extension;

	if (MacCreateTagwardenExtension || !IsUnderPostmaster || !Enable_mac ||
		!IsTransactionState())
		return MAC_OFF;
	extension = get_extension_oid(MAC_EXTENSION_NAME, true);
	if (!OidIsValid(extension))
		return MAC_OFF;

	/*
	 * The extension's own script runs before its catalog is complete, also
	 * when another extension's CREATE EXTENSION ... CASCADE installs it.
	 */
	if (creating_extension && CurrentExtensionObject == extension)
		return MAC_OFF;

	/* a dropped and re-created extension has new tables */
	if (mac_oids_loaded && extension == mac_oids_extension)
		return MAC_ON;

	if (!InitMacObjectIds())
		return MAC_BROKEN;
	mac_oids_loaded = true;
	mac_oids_extension = extension;
	return MAC_ON;
}

bool
MAC_isenable(void)
{
	MacActivation state = MacActivationState();

	if (state == MAC_BROKEN)
		elog(ERROR, "Init Mac Object ids error");
	return state == MAC_ON;
}

/* ----------------------------------------------------------------
 * The setting
 * ----------------------------------------------------------------
 */
static void
assign_enable_mac(bool newval, void *extra)
{
	Enable_mac = newval;
	if (!newval)
		ResetMacObjectIds();
}

/* ----------------------------------------------------------------
 * Hook functions
 * ----------------------------------------------------------------
 */
bool
MacNeedCheckPermisition(void)
{
	return MacNeedToCheckPermisition;
}

void
MacCreateExtensionProcess(const char *extname, bool starting)
{
	if (!starting)
		MacCreateTagwardenExtension = false;
	else if (extname != NULL && pg_strcasecmp(extname, MAC_EXTENSION_NAME) == 0)
	{
		MacCreateTagwardenExtension = true;
		create_extension_level = GetCurrentTransactionNestLevel();
	}
}

/*
 * A CREATE EXTENSION that fails never leaves mandatory access control off
 * for the rest of the session: the end of its transaction, or the abort of
 * the sub-transaction it ran in, clears the flag.
 */
static void
mac_xact_callback(XactEvent event, void *arg)
{
	switch (event)
	{
		case XACT_EVENT_COMMIT:
		case XACT_EVENT_PARALLEL_COMMIT:
		case XACT_EVENT_PREPARE:
		case XACT_EVENT_ABORT:
		case XACT_EVENT_PARALLEL_ABORT:
			MacCreateTagwardenExtension = false;
			ResetRewriteState();
			break;
		default:
			break;
	}
}

static void
mac_subxact_callback(SubXactEvent event, SubTransactionId mySubid,
					 SubTransactionId parentSubid, void *arg)
{
	if (event == SUBXACT_EVENT_ABORT_SUB && MacCreateTagwardenExtension &&
		GetCurrentTransactionNestLevel() <= create_extension_level)
		MacCreateTagwardenExtension = false;
}

/* ----------------------------------------------------------------
 * Load and unload
 * ----------------------------------------------------------------
 */
void
_PG_init(void)
{
	if (!setting_defined)
	{
		DefineCustomBoolVariable("tagwarden.enable_mac",
								 "Enable manditory access control.",
								 NULL,
								 &Enable_mac,
								 false,
								 PGC_SIGHUP,
								 0,
								 NULL, assign_enable_mac, NULL);
		/* the session's labels, for its parallel workers (policy_session.c) */
		DefineCustomStringVariable("tagwarden.session_labels",
								   "The session's labels, as its parallel workers take them.",
								   NULL,
								   &MacSessionLabelsSetting,
								   "",
								   PGC_SUSET,
								   GUC_NO_SHOW_ALL | GUC_NO_RESET_ALL | GUC_NOT_IN_SAMPLE |
								   GUC_DISALLOW_IN_FILE,
								   NULL, NULL, NULL);
		MarkGUCPrefixReserved("tagwarden");
		setting_defined = true;
	}
	if (hooks_installed)
		return;
	MacLoadedAtStart = process_shared_preload_libraries_in_progress;

	MacNeedCheckPermisition_hook = MacNeedCheckPermisition;
	MAC_Rewrite_hook = MAC_Rewrite;
	MacHiddenPolicyColumn_hook = MacHiddenPolicyColumn;
	policy_process_utility_hook_next = ProcessUtility_hook;
	ProcessUtility_hook = policy_process_utility_hook;
	MacCreateExtensionProcess_hook = MacCreateExtensionProcess;
	MacCheckAlterTable_hook = MacCheckAlterTable;
	ObjMediation_hook = ObjMediation;
	SyncMacSession_hook = SyncMacSession;
	MacCheckRowAfterTriggers_hook = MacCheckRowAfterTriggers;
	MacHideRowValues_hook = MacHideRowValues;
	InstallPolicyObjectAccessHook();
	InstallRewriteFmgrHooks();

	RegisterXactCallback(mac_xact_callback, NULL);
	RegisterSubXactCallback(mac_subxact_callback, NULL);
	hooks_installed = true;
}

void
_PG_fini(void)
{
	if (!hooks_installed)
		return;
	MacNeedCheckPermisition_hook = NULL;
	mac_oids_loaded = false;
	MAC_Rewrite_hook = NULL;
	MacHiddenPolicyColumn_hook = NULL;
	ProcessUtility_hook = policy_process_utility_hook_next;
	policy_process_utility_hook_next = NULL;
	MacCreateExtensionProcess_hook = NULL;
	MacCheckAlterTable_hook = NULL;
	ObjMediation_hook = NULL;
	SyncMacSession_hook = NULL;
	MacCheckRowAfterTriggers_hook = NULL;
	MacHideRowValues_hook = NULL;
	UninstallPolicyObjectAccessHook();
	UninstallRewriteFmgrHooks();

	UnregisterXactCallback(mac_xact_callback, NULL);
	UnregisterSubXactCallback(mac_subxact_callback, NULL);
	hooks_installed = false;
}
