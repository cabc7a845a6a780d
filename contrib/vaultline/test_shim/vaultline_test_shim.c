/*
 * vaultline_test_shim.c
 *	  Test-only library: drives vaultline's binding of the cipher library
 *	  and its module entry points, and reports the server's hook variables.
 *	  vaultline, loaded from shared_preload_libraries, is reached by name.
 */
#include "postgres.h"

#include <dlfcn.h>

#include "fmgr.h"
#include "lib/stringinfo.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "tcop/utility.h"
#include "utils/builtins.h"

#include "dcrypt.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(vl_test_init);
PG_FUNCTION_INFO_V1(vl_test_bind);
PG_FUNCTION_INFO_V1(vl_test_raise);
PG_FUNCTION_INFO_V1(vl_test_hooks);
PG_FUNCTION_INFO_V1(vl_test_fini);
PG_FUNCTION_INFO_V1(vl_test_init_again);
PG_FUNCTION_INFO_V1(vl_test_load_funcs);
PG_FUNCTION_INFO_V1(vl_test_close_device);
PG_FUNCTION_INFO_V1(vl_test_tranches);
PG_FUNCTION_INFO_V1(vl_test_tablespace_key);

/* the encryption hook variables vaultline fills, in its order */
static const char *const hook_names[] = {
	"Scrypt_Init_hook", "Scrypt_loadfuncs_hook", "Scrypt_ECBlock_hook",
	"Scrypt_DEBlock_hook", "Scrypt_ECItem_hook", "Scrypt_DEItem_hook",
	"Scrypt_GetItemlen_hook", "Scrypt_SetEncrypted_hook", "Scrypt_DectspXlog_hook",
	"Scrypt_InitSetEncryptOpt_hook", "Scrypt_Gettspkey_hook",
	"Scrypt_AtExec_FlushKeryingFile_hook", "Scrypt_AtExec_EnccolPending_hook",
	"Scrypt_FreePendinglist_hook", "ScryptCloseEncryptDevice_hook",
	"Scrypt_AlterSystemSetConfigFile_hook", "Scrypt_columnredo_hook",
	"user_level_encrypt_create_hook", "user_level_encrypt_drop_hook",
	"heap_create_ule_hook", "storage_drop_ule_hook", "ULE_isencrypt_hook",
	"ULE_rel_accessible_hook", "ULE_AT_ChangeOwner_hook", "user_ule_redo_hook",
	"rel_ule_redo_hook", "AtEOXact_ULE_hook", "AtEOXUpdateKeyFile_ULE_hook",
	"Tablespace_isencrypt_hook", "Tabcol_isencrypt_hook", "Column_isencrypt_hook",
	"KeyringTspNum_hook", "Scrypt_EnctspXlog_hook",
};

static void *
vaultline_symbol(const char *name)
{
	void	   *p = dlsym(RTLD_DEFAULT, name);

	if (p == NULL)
		ereport(ERROR, (errmsg("vaultline is not loaded (no symbol \"%s\")", name)));
	return p;
}

typedef void (*library_call) (const char *path, EncryptDeviceParams *dev,
							  int32 *status, char *msg);
typedef void (*raise_call) (int32 status, const char *msg);
typedef void (*void_call) (void);

/* fresh process state: no library loaded, nothing bound */
static void
unload_library(void)
{
	((void_call) vaultline_symbol("ScryptCloseLibrary")) ();
}

static Datum
drive_library(FunctionCallInfo fcinfo, const char *entry)
{
	char	   *path = text_to_cstring(PG_GETARG_TEXT_PP(0));
	char	   *algorithm = PG_ARGISNULL(1) ? "SM4" : text_to_cstring(PG_GETARG_TEXT_PP(1));
	EncryptDeviceParams *dev = palloc0(sizeof(EncryptDeviceParams));
	int32		status = 0;
	char		msg[DCRYPT_MSG_SIZE];

	memset(msg, 0, sizeof(msg));
	strlcpy(dev->algorithm, algorithm, sizeof(dev->algorithm));
	unload_library();
	((library_call) vaultline_symbol(entry)) (path, dev, &status, msg);
	((raise_call) vaultline_symbol("ScryptRaiseStatus")) (status, msg);
	PG_RETURN_TEXT_P(cstring_to_text(psprintf("status %d", status)));
}

/* vl_test_init(path, algorithm): load, bind DcryptInit, call it */
Datum
vl_test_init(PG_FUNCTION_ARGS)
{
	return drive_library(fcinfo, "ScryptInitLibrary");
}

/* vl_test_bind(path, algorithm): load, bind all, call DcryptLoadFuncs */
Datum
vl_test_bind(PG_FUNCTION_ARGS)
{
	Datum		result = drive_library(fcinfo, "ScryptBindLibrary");
	DcryptFuncs *table = *(DcryptFuncs **) vaultline_symbol("dcryptsw");
	void	  **p = (void **) table;
	int			bound = 0;
	int			i;

	for (i = 0; i < DCRYPT_FUNC_COUNT; i++)
		bound += p[i] != NULL;
	return CStringGetTextDatum(psprintf("%s, %d bound", TextDatumGetCString(result), bound));
}

/* vl_test_raise(status, message) */
Datum
vl_test_raise(PG_FUNCTION_ARGS)
{
	((raise_call) vaultline_symbol("ScryptRaiseStatus"))
		(PG_GETARG_INT32(0), text_to_cstring(PG_GETARG_TEXT_PP(1)));
	PG_RETURN_TEXT_P(cstring_to_text("no error"));
}

static text *
describe_hooks(void)
{
	StringInfoData out;
	int			set = 0;
	size_t		i;

	initStringInfo(&out);
	for (i = 0; i < lengthof(hook_names); i++)
	{
		void	   *value = *(void **) vaultline_symbol(hook_names[i]);

		if (value)
		{
			appendStringInfo(&out, "%s%s", set ? "," : "", hook_names[i]);
			set++;
		}
	}
	appendStringInfo(&out, "%s; utility %s; startup %s",
					 set ? "" : "none",
					 (void *) ProcessUtility_hook == vaultline_symbol("vaultline_utility_command") ? "vaultline" :
					 (void *) ProcessUtility_hook == *(void **) vaultline_symbol("next_ProcessUtility_hook") ? "saved" : "other",
					 (void *) shmem_startup_hook == vaultline_symbol("KmgrShmemInit") ? "vaultline" :
					 (void *) shmem_startup_hook == *(void **) vaultline_symbol("prev_shmem_startup_hook") ? "saved" : "other");
	return cstring_to_text(out.data);
}

/* vl_test_hooks(): which hook variables hold a function, and the two chains */
Datum
vl_test_hooks(PG_FUNCTION_ARGS)
{
	PG_RETURN_TEXT_P(describe_hooks());
}

/* vl_test_fini(): runs vaultline's _PG_fini, then describes the hooks */
Datum
vl_test_fini(PG_FUNCTION_ARGS)
{
	((void_call) vaultline_symbol("_PG_fini")) ();
	PG_RETURN_TEXT_P(describe_hooks());
}

/* vl_test_init_again(): runs vaultline's _PG_init once more, then describes the hooks */
Datum
vl_test_init_again(PG_FUNCTION_ARGS)
{
	((void_call) vaultline_symbol("_PG_init")) ();
	PG_RETURN_TEXT_P(describe_hooks());
}

/*
 * vl_test_load_funcs(path, fresh): the binding hook function itself, with
 * its library path set to path; fresh unloads what this process loaded
 * before, otherwise the library already loaded is bound again
 */
Datum
vl_test_load_funcs(PG_FUNCTION_ARGS)
{
	char	   *path = text_to_cstring(PG_GETARG_TEXT_PP(0));

	if (PG_GETARG_BOOL(1))
		unload_library();
	strlcpy((char *) vaultline_symbol("G_DcryptLibraryPath"), path, MAXPGPATH);
	((void_call) vaultline_symbol("ScryptLoadFuncs")) ();
	PG_RETURN_TEXT_P(cstring_to_text("bound"));
}

/* vl_test_close_device(): the device-close hook function */
Datum
vl_test_close_device(PG_FUNCTION_ARGS)
{
	((void_call) vaultline_symbol("scrypt_close_device")) ();
	PG_RETURN_TEXT_P(cstring_to_text("closed"));
}

/*
 * vl_test_tranches(): the lock tranches requested at server start exist;
 * each lock of them can be taken and released
 */
Datum
vl_test_tranches(PG_FUNCTION_ARGS)
{
	LWLockPadded *own = GetNamedLWLockTranche("vaultline");
	LWLockPadded *keyring = GetNamedLWLockTranche("quorlen keyring");
	int			i;

	for (i = 0; i < 2; i++)
	{
		LWLockAcquire(&own[i].lock, LW_EXCLUSIVE);
		LWLockRelease(&own[i].lock);
	}
	LWLockAcquire(&keyring[0].lock, LW_SHARED);
	LWLockRelease(&keyring[0].lock);
	PG_RETURN_TEXT_P(cstring_to_text("vaultline and quorlen keyring"));
}

/*
 * vl_test_tablespace_key(oid): the clear key this server serves for a
 * tablespace, through the key manager's lookup; NULL when it has none
 */
Datum
vl_test_tablespace_key(PG_FUNCTION_ARGS)
{
	KeyRequest *req = palloc0(sizeof(KeyRequest));

	req->key = palloc0(257);
	req->objid = PG_GETARG_OID(0);
	req->keytype = KEY_TYPE_TABLESPACE;
	((void (*) (KeyRequest *)) vaultline_symbol("KeyringGetKey")) (req);
	if (!req->found)
		PG_RETURN_NULL();
	PG_RETURN_TEXT_P(cstring_to_text(req->key));
}
