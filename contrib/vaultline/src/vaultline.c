/*
 * vaultline.c
 *	  Module entry of vaultline: settings, shared memory, the server's hook
 *	  variables; and the binding of the cipher library.
 */
#include "postgres.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "access/xlog.h"
#include "commands/defrem.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "utils/guc.h"
#include "utils/memutils.h"

#include "kmgr.h"
#include "quorlen_host.h"
#include "vaultline.h"
#include "vaultline_hooks.h"
#include "wallet.h"

PG_MODULE_MAGIC;

bool		tablespace_encryption = false;
bool		wallet_default_status = true;
bool		G_ULE_enable_all = false;
int			G_ULE_max_user_num = 128;
int			G_ULE_max_rel_num = 16384;

ProcessUtility_hook_type next_ProcessUtility_hook = NULL;
shmem_startup_hook_type prev_shmem_startup_hook = NULL;

DcryptFuncs *dcryptsw = NULL;
char		G_DcryptLibraryPath[MAXPGPATH];

static bool installed = false;
static shmem_request_hook_type prev_shmem_request_hook = NULL;
static void *dcrypt_handle = NULL;

/* the tranche of the module's own locks, requested and never used */
#define VAULTLINE_TRANCHE		"vaultline"
#define VAULTLINE_TRANCHE_LOCKS 2

/* ----------------------------------------------------------------
 * The server's hook variables and the functions that fill them, in the
 * order they are filled.  A NULL function leaves the server's default.
 * ----------------------------------------------------------------
 */
#define VAULTLINE_HOOK_TABLE(X) \
	X(Scrypt_Init_hook, ScryptInit) \
	X(Scrypt_loadfuncs_hook, NULL) \
	X(Scrypt_ECBlock_hook, NULL) \
	X(Scrypt_DEBlock_hook, NULL) \
	X(Scrypt_ECItem_hook, NULL) \
	X(Scrypt_DEItem_hook, NULL) \
	X(Scrypt_GetItemlen_hook, NULL) \
	X(Scrypt_SetEncrypted_hook, SetEncrypt) \
	X(Scrypt_DectspXlog_hook, DecrypttspXlog) \
	X(Scrypt_InitSetEncryptOpt_hook, init_set_encrypt_opt) \
	X(Scrypt_Gettspkey_hook, ScryptGettspkey) \
	X(Scrypt_AtExec_FlushKeryingFile_hook, AtExec_FlushKeryingFile) \
	X(Scrypt_AtExec_EnccolPending_hook, AtExec_EnccolPending) \
	X(Scrypt_FreePendinglist_hook, FreePendingList) \
	X(ScryptCloseEncryptDevice_hook, scrypt_close_device) \
	X(Scrypt_AlterSystemSetConfigFile_hook, NULL) \
	X(Scrypt_columnredo_hook, NULL) \
	X(user_level_encrypt_create_hook, NULL) \
	X(user_level_encrypt_drop_hook, NULL) \
	X(heap_create_ule_hook, NULL) \
	X(storage_drop_ule_hook, NULL) \
	X(ULE_isencrypt_hook, NULL) \
	X(ULE_rel_accessible_hook, NULL) \
	X(ULE_AT_ChangeOwner_hook, NULL) \
	X(user_ule_redo_hook, NULL) \
	X(rel_ule_redo_hook, NULL) \
	X(AtEOXact_ULE_hook, NULL) \
	X(AtEOXUpdateKeyFile_ULE_hook, NULL) \
	X(Tablespace_isencrypt_hook, tablespace_isencrypted) \
	X(Tabcol_isencrypt_hook, NULL) \
	X(Column_isencrypt_hook, NULL) \
	X(KeyringTspNum_hook, KeyringTspNum)

#define FILL_HOOK(var, fn)	var = fn;
#define CLEAR_HOOK(var, fn) var = NULL;

/* ----------------------------------------------------------------
 * Cipher library
 * ----------------------------------------------------------------
 */

static const char *const status_texts[] = {
	NULL,
	"INIT ERROR",
	"LOADFUNCS ERROR",
	"OPENLIB ERROR",
	"CLOSELIB ERROR",
	"GENKEYLIB ERROR",
	"GETKEYLEN ERROR",
	"GETMAXDATALEN ERROR",
	"READKEY ERROR",
	"LOADKEY ERROR",
	"ENCRYPT ITEM ERROR",
	"DECRYPT ITEM ERROR",
	"ENCRYPT BLOCK ERROR",
	"DECRYPT BLOCK ERROR",
	"CLEAN ERROR",
	"OPEN DEVICE ERROR",
};

#define ERRCODE_CIPHER_LIBRARY	MAKE_SQLSTATE('E','E','0','0','0')

void
ScryptRaiseStatus(int32 status, const char *msg)
{
	char		detail[DCRYPT_MSG_SIZE + 1];
	size_t		len;

	if (status <= 0)
		return;
	/* the library may fill the whole buffer: read no more of it */
	len = msg ? strnlen(msg, DCRYPT_MSG_SIZE) : 0;
	if (len > 0)
		memcpy(detail, msg, len);
	detail[len] = '\0';

	if (status < (int32) lengthof(status_texts))
		ereport(ERROR,
				(errcode(ERRCODE_CIPHER_LIBRARY),
				 errmsg("%s", status_texts[status]),
				 detail[0] ? errdetail("%s", detail) : 0));
	else
		ereport(ERROR,
				(errcode(ERRCODE_CIPHER_LIBRARY),
				 errmsg("unrecongnized error status: %d", status),
				 detail[0] ? errdetail("%s", detail) : 0));
}

static void
set_status(int32 *status, char *msg, int32 code, const char *text)
{
	*status = code;
	strlcpy(msg, text, DCRYPT_MSG_SIZE);
}

/* The library's handle in this process, loading it when needed. */
static void *
open_library(const char *path)
{
	if (dcrypt_handle == NULL && path != NULL && path[0] != '\0')
	{
		dcrypt_handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
		if (dcrypt_handle == NULL)
			elog(LOG, "vaultline: cannot load cipher library \"%s\": %s", path, dlerror());
	}
	return dcrypt_handle;
}

void
ScryptInitLibrary(const char *path, EncryptDeviceParams *dev, int32 *status, char *msg)
{
	void	   *handle = open_library(path);
	DcryptInit_fn init;

	if (handle == NULL)
	{
		set_status(status, msg, DCRYPT_INIT_ERROR, "loading so/dll failed.");
		return;
	}
	init = (DcryptInit_fn) dlsym(handle, "DcryptInit");
	if (init == NULL)
	{
		set_status(status, msg, DCRYPT_INIT_ERROR, "ScryptInit load init func failed.");
		return;
	}
	init(dev, status, msg);
}

void
ScryptBindLibrary(const char *path, EncryptDeviceParams *dev, int32 *status, char *msg)
{
	static const char *const names[DCRYPT_FUNC_COUNT] = {DCRYPT_FUNC_NAMES};
	void	   *bound[DCRYPT_FUNC_COUNT];
	void	   *handle;
	int			i;

	if (dcryptsw == NULL)
		dcryptsw = MemoryContextAllocZero(TopMemoryContext, sizeof(DcryptFuncs));

	handle = open_library(path);
	if (handle == NULL)
	{
		set_status(status, msg, DCRYPT_LOADFUNCS_ERROR, "loading so/dll failed in load funcs.");
		return;
	}
	for (i = 0; i < DCRYPT_FUNC_COUNT; i++)
	{
		bound[i] = dlsym(handle, names[i]);
		if (bound[i] == NULL)
		{
			/* no half-bound table: every entry point or none */
			memset(dcryptsw, 0, sizeof(DcryptFuncs));
			set_status(status, msg, DCRYPT_LOADFUNCS_ERROR, "ScryptLoadFuncs loading func failed.");
			return;
		}
	}
	memcpy(dcryptsw, bound, sizeof(DcryptFuncs));
	dcryptsw->DcryptLoadFuncs(dev, status, msg);
}

void
ScryptLoadFuncs(void)
{
	int32		status = 0;
	char		msg[DCRYPT_MSG_SIZE];

	memset(msg, 0, sizeof(msg));
	if (G_TdeData == NULL)
		G_TdeData = MemoryContextAllocZero(TopMemoryContext, sizeof(EncryptDeviceParams));
	ScryptBindLibrary(G_DcryptLibraryPath, G_TdeData, &status, msg);
	ScryptRaiseStatus(status, msg);
}

void
scrypt_close_device(void)
{
	int32		status = 0;
	char		msg[DCRYPT_MSG_SIZE];

	if (dcryptsw == NULL || dcryptsw->DcryptClean == NULL)
		return;					/* nothing bound in this process */
	memset(msg, 0, sizeof(msg));
	dcryptsw->DcryptClean(&status, msg);
	ScryptRaiseStatus(status, msg);
	status = 0;
	memset(msg, 0, sizeof(msg));
	dcryptsw->DcryptClose(&status, msg);
	ScryptRaiseStatus(status, msg);
}

void
ScryptCloseLibrary(void)
{
	if (dcryptsw)
		memset(dcryptsw, 0, sizeof(DcryptFuncs));
	if (dcrypt_handle)
		dlclose(dcrypt_handle);
	dcrypt_handle = NULL;
}

/* ----------------------------------------------------------------
 * Encryption start-up and tablespace keys
 * ----------------------------------------------------------------
 */

static const char *const builtin_algorithms[] = {"SM4", "RC4"};

/*
 * "SM4" or "RC4" without regard to case, or a name with a blank whose
 * characters before the first blank begin one of them, case for case.
 */
static bool
is_builtin_algorithm(const char *name)
{
	const char *blank = strchr(name, ' ');
	int			i;

	for (i = 0; i < lengthof(builtin_algorithms); i++)
	{
		if (pg_strcasecmp(name, builtin_algorithms[i]) == 0)
			return true;
		if (blank && strncmp(name, builtin_algorithms[i], blank - name) == 0)
			return true;
	}
	return false;
}

/*
 * Start of the key manager, once shared memory exists.  A data directory
 * without a ".wallet" folder was never set up for encryption (our initdb
 * makes none; tools/vaultline_initwallet does): the server then runs
 * without keys, and every request for one is refused.
 */
void
ScryptInit(void)
{
	struct stat st;

	if (stat(WALLET_DIR, &st) != 0)
	{
		ereport(LOG,
				(errmsg("no \"%s\" folder in the data directory: the key manager is not started",
						WALLET_DIR)));
		return;
	}
	InitializeKmgr();
	G_EncryptData->builtin = is_builtin_algorithm(G_EncryptData->masterkey->algorithm) ? 1 : 0;
	snprintf(G_DcryptLibraryPath, sizeof(G_DcryptLibraryPath), "%s/%s",
			 pkglib_path, G_EncryptData->masterkey->library);
}

EncryptOptionRecord *
init_set_encrypt_opt(void)
{
	return palloc0(sizeof(EncryptOptionRecord));
}

static void
check_wallet_open(void)
{
	if (G_EncryptData->wallet_status == WALLET_CLOSED && !wallet_default_status &&
		!RecoveryInProgress())
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("wallet status is closed, open wallet and try again")));
}

bool
SetEncrypt(EncryptOptionRecord *opt)
{
	bool		wanted = opt->encrypt || tablespace_encryption;
	bool		result = false;

	switch (opt->action)
	{
		case 1:
		case 2:
			if (wanted)
			{
				if (IsPostmasterEnvironment)
					check_wallet_open();
				if (opt->action == 1)
					SetEncryptTabspc(opt);
				else
					DropEncryptTabspc(opt);
			}
			result = true;
			break;
		case 3:
			ereport(ERROR,
					(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					 errmsg("Column encryption is not supported in the current version.")));
			break;
		case 4:
			ereport(ERROR, (errmsg("column encrypt not found.")));
			break;
		default:
			ereport(ERROR,
					(errmsg("unrecognized encrypt type for: \"%d\"", opt->action)));
	}
	pfree(opt);
	return result;
}

char *
ScryptGettspkey(List **options)
{
	DefElem    *encryption = NULL;
	DefElem    *enckey = NULL;
	ListCell   *lc;
	char	   *copy = NULL;

	foreach(lc, *options)
	{
		DefElem    *def = lfirst(lc);

		if (pg_strcasecmp(def->defname, "encryption") == 0)
			encryption = def;
		else if (pg_strcasecmp(def->defname, "enckey") == 0)
		{
			if (G_EncryptData && !G_EncryptData->builtin)
				ereport(ERROR,
						(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
						 errmsg("invalid for \"enckey\" option"),
						 errdetail("Can not use enckey option for encrypt device adapt.")));
			enckey = def;
		}
	}
	if (encryption && encryption->arg && tablespace_encryption)
		encryption->arg = (Node *) makeString(pstrdup("true"));
	if (enckey && enckey->arg)
	{
		char	   *text = defGetString(enckey);
		size_t		len = strlen(text);

		copy = palloc0((len / 16 + 1) * 16);
		memcpy(copy, text, len);
		EncKeyCheck(copy);
	}
	foreach(lc, *options)
	{
		DefElem    *def = lfirst(lc);

		if (pg_strcasecmp(def->defname, "enckey") == 0)
			*options = foreach_delete_current(*options, lc);
	}
	return copy;
}

/* ----------------------------------------------------------------
 * Module entry
 * ----------------------------------------------------------------
 */

static void
vaultline_shmem_request(void)
{
	if (prev_shmem_request_hook)
		prev_shmem_request_hook();
	RequestAddinShmemSpace(KmgrShmemSize());
	RequestNamedLWLockTranche(VAULTLINE_TRANCHE, VAULTLINE_TRANCHE_LOCKS);
	RequestNamedLWLockTranche(QH_KEYRING_LOCK_TRANCHE, 1);
}

void
_PG_init(void)
{
	if (!process_shared_preload_libraries_in_progress && IsPostmasterEnvironment)
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("This module can only be loaded via shared_preload_libraries")));
	if (installed)
		return;

	DefineCustomBoolVariable("vaultline.encrypt_user_tablespace",
							 "encryption for default to create tablespace",
							 NULL, &tablespace_encryption, false,
							 PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("vaultline.wallet_default_status",
							 "set wallet default status",
							 NULL, &wallet_default_status, true,
							 PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("user_level_encrypt.encryptall",
							 "switch of user level encryption feature,set true if encrypt all ownered relation",
							 NULL, &G_ULE_enable_all, false,
							 PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("user_level_encrypt.maxusernum",
							"max number of user which enabled user level encryption",
							NULL, &G_ULE_max_user_num, 128, 10, 128,
							PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("user_level_encrypt.maxrelnum",
							"max number of relation which encrypted by user level key",
							NULL, &G_ULE_max_rel_num, 16384, 30, 16384,
							PGC_SIGHUP, 0, NULL, NULL, NULL);
	MarkGUCPrefixReserved("user_level_encrypt");

	DefineDeviceGucVariable();
	MarkGUCPrefixReserved("vaultline");

	prev_shmem_request_hook = shmem_request_hook;
	shmem_request_hook = vaultline_shmem_request;

	VAULTLINE_HOOK_TABLE(FILL_HOOK)
#ifdef VAULTLINE_OWN_HOOK_VARIABLES
	vaultline_standin_install();
#endif
	WalletInstallLogScrubber();

	installed = true;
	next_ProcessUtility_hook = ProcessUtility_hook;
	ProcessUtility_hook = vaultline_utility_command;
	prev_shmem_startup_hook = shmem_startup_hook;
	shmem_startup_hook = KmgrShmemInit;
}

static void
release_hooks(void)
{
	VAULTLINE_HOOK_TABLE(CLEAR_HOOK)
	Scrypt_EnctspXlog_hook = NULL;
	WalletRemoveLogScrubber();

	ProcessUtility_hook = next_ProcessUtility_hook;
	shmem_startup_hook = prev_shmem_startup_hook;
	shmem_request_hook = prev_shmem_request_hook;
}

void
_PG_fini(void)
{
	/* a failing close still leaves no hook pointing into the module */
	PG_TRY();
	{
		scrypt_close_device();
	}
	PG_FINALLY();
	{
		release_hooks();
		ScryptCloseLibrary();
	}
	PG_END_TRY();
}
