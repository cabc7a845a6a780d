/*
 * vaultline_test_shim.c
 *	  Test-only library: drives vaultline's binding of the cipher library
 *	  and its module entry points, and reports the server's hook variables.
 *	  vaultline, loaded from shared_preload_libraries, is reached by name.
 */
#include "postgres.h"

#include <dlfcn.h>

#include "access/relation.h"
#include "fmgr.h"
#include "lib/stringinfo.h"
#include "storage/bufmgr.h"
#include "storage/bufpage.h"
#include "storage/checksum.h"
#include "storage/ipc.h"
#include "storage/md.h"
#include "utils/rel.h"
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
PG_FUNCTION_INFO_V1(vl_test_store_clear_checksum);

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
	/* as after the start-up of encryption */
	*(bool *) vaultline_symbol("G_ScryptStarted") = true;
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

/* ----------------------------------------------------------------
 * Pages and values, against the device stand-in of test_device/
 * ----------------------------------------------------------------
 */
#include "miscadmin.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"

#include "kmgr_records.h"

PG_FUNCTION_INFO_V1(vl_test_item_size);
PG_FUNCTION_INFO_V1(vl_test_inject);
PG_FUNCTION_INFO_V1(vl_test_stub_calls);
PG_FUNCTION_INFO_V1(vl_test_page);
PG_FUNCTION_INFO_V1(vl_test_item);
PG_FUNCTION_INFO_V1(vl_test_item_leak);

typedef void (*page_call) (const void *keyid, const char *src, BlockNumber blkno,
						   char *dst, int keytype);
typedef void (*ecitem_call) (const char *src, int enclen, int len, char *dst,
							 Oid relid, AttrNumber attnum);
typedef void (*deitem_call) (const char *src, int enclen, int *reslen, char *dst,
							 Oid relid, AttrNumber attnum);
typedef int (*itemlen_call) (int len);

static KmgrMasterKeyData *
master_record(void)
{
	void	  **control = *(void ***) vaultline_symbol("G_EncryptData");

	if (control == NULL || control[0] == NULL)
		ereport(ERROR, (errmsg("the key manager has no shared memory")));
	return (KmgrMasterKeyData *) control[0];
}

/* a symbol of the cipher library vaultline loaded in this process */
static void *
stub_symbol(const char *name)
{
	const char *path = (const char *) vaultline_symbol("G_DcryptLibraryPath");
	void	   *handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
	void	   *p = handle ? dlsym(handle, name) : NULL;

	if (p == NULL)
		ereport(ERROR, (errmsg("the cipher library \"%s\" has no \"%s\"", path, name)));
	return p;
}

/* vl_test_item_size(n): the master record's item size becomes n; the old one */
Datum
vl_test_item_size(PG_FUNCTION_ARGS)
{
	KmgrMasterKeyData *mk = master_record();
	int32		old = mk->item_size;

	mk->item_size = PG_GETARG_INT32(0);
	PG_RETURN_INT32(old);
}

/* vl_test_inject(entry position 0..13, status): that entry point answers status */
Datum
vl_test_inject(PG_FUNCTION_ARGS)
{
	int32	   *inject = stub_symbol("stub_inject");
	int			entry = PG_GETARG_INT32(0);

	if (entry < 0 || entry >= DCRYPT_FUNC_COUNT)
		ereport(ERROR, (errmsg("no entry point %d", entry)));
	inject[entry] = PG_GETARG_INT32(1);
	PG_RETURN_VOID();
}

/* vl_test_stub_calls(entry position): calls of that entry point in this process */
Datum
vl_test_stub_calls(PG_FUNCTION_ARGS)
{
	long	   *calls = stub_symbol("stub_calls");
	int			entry = PG_GETARG_INT32(0);

	if (entry < 0 || entry >= DCRYPT_FUNC_COUNT)
		ereport(ERROR, (errmsg("no entry point %d", entry)));
	PG_RETURN_INT64(calls[entry]);
}

/*
 * vl_test_page(tablespace, key type): enciphers a page of known bytes
 * through the page hook, deciphers it again (into another page and in
 * place) and tells what the library saw and what came back.  A failing hook's message is returned, with
 * whether the destination was left as it was.
 */
Datum
vl_test_page(PG_FUNCTION_ARGS)
{
	/* the key identity: the tablespace, or a relation file in it */
	uint32		keyid[3] = {PG_GETARG_OID(0), 1, 16384};
	int			keytype = PG_GETARG_INT32(1);
	char	   *src = palloc(BLCKSZ);
	char	   *dst = palloc(BLCKSZ);
	char	   *back = palloc(BLCKSZ);
	int			clear;
	int			i;
	bool		same;
	bool		same_in_place;
	MemoryContext cxt = CurrentMemoryContext;
	char	   *result = NULL;

	for (i = 0; i < BLCKSZ; i++)
		src[i] = (char) (i * 13 + 5);
	memset(dst, 0xEE, BLCKSZ);
	PG_TRY();
	{
		((page_call) vaultline_symbol("ScryptECblock")) (keyid, src, 0, dst, keytype);
	}
	PG_CATCH();
	{
		ErrorData  *e;
		bool		untouched = true;

		MemoryContextSwitchTo(cxt);
		e = CopyErrorData();
		FlushErrorState();
		for (i = 0; i < BLCKSZ; i++)
			untouched = untouched && (unsigned char) dst[i] == 0xEE;
		result = psprintf("%s%s%s; destination %s", e->message,
						  e->detail ? ": " : "", e->detail ? e->detail : "",
						  untouched ? "untouched" : "changed");
	}
	PG_END_TRY();
	if (result)
		PG_RETURN_TEXT_P(cstring_to_text(result));

	for (clear = 0; clear < BLCKSZ && dst[clear] == src[clear]; clear++)
		;
	((page_call) vaultline_symbol("ScryptDEblock")) (keyid, dst, 0, back, keytype);
	same = memcmp(back, src, BLCKSZ) == 0;
	/* and in place, as the storage manager reads pages */
	((page_call) vaultline_symbol("ScryptDEblock")) (keyid, dst, 0, dst, keytype);
	same_in_place = memcmp(dst, src, BLCKSZ) == 0;
	PG_RETURN_TEXT_P(cstring_to_text(psprintf("clear %d, library head %d body %d, %s",
											  clear, *(int32 *) stub_symbol("stub_head_len"),
											  *(int32 *) stub_symbol("stub_body_len"),
											  !same ? "differs" : !same_in_place ? "differs in place" : "read back")));
}

/* a column key for (relid, attnum) as a pending change of this process */
static ColumnKeyEntry *
push_column_key(Oid relid, int attnum, const char *key)
{
	List	  **pending = (List **) vaultline_symbol("colpendinglist");
	MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
	ColumnKeyEntry *entry = palloc0(sizeof(ColumnKeyEntry));
	struct
	{
		ColumnKeyEntry *entry;
		int			action;
		int			nestlevel;
	}		   *node = palloc0(sizeof(*node));

	entry->id.nspid = get_rel_namespace(relid);
	entry->id.relid = relid;
	entry->id.attnum = attnum;
	strlcpy(entry->key, key, sizeof(entry->key));
	entry->keylen = (strlen(key) + 15) / 16 * 16;
	node->entry = entry;
	node->action = 3;
	node->nestlevel = 0;
	*pending = lcons(node, *pending);
	MemoryContextSwitchTo(old);
	return entry;
}

static void
pop_column_key(void)
{
	List	  **pending = (List **) vaultline_symbol("colpendinglist");

	*pending = list_delete_first(*pending);
}

/*
 * vl_test_item(relation, attribute, key, value, key to decipher with):
 * the enciphered length, the padding the library was handed, and the
 * value deciphered again.  A NULL key: no column key at all.
 */
Datum
vl_test_item(PG_FUNCTION_ARGS)
{
	Oid			relid = PG_GETARG_OID(0);
	int			attnum = PG_GETARG_INT32(1);
	bytea	   *value = PG_GETARG_BYTEA_PP(3);
	int			len = VARSIZE_ANY_EXHDR(value);
	int			enclen = ((itemlen_call) vaultline_symbol("scrypt_get_item_len")) (len);
	char	   *enc = palloc0(enclen + 1);
	char	   *dec = palloc0(enclen + 1);
	int			reslen = -1;
	ColumnKeyEntry *entry = NULL;
	StringInfoData out;
	unsigned char *seen = stub_symbol("stub_item_input");
	int			i;

	initStringInfo(&out);
	if (!PG_ARGISNULL(2))
		entry = push_column_key(relid, attnum, text_to_cstring(PG_GETARG_TEXT_PP(2)));
	PG_TRY();
	{
		((ecitem_call) vaultline_symbol("ScryptECitem")) (VARDATA_ANY(value), enclen, len, enc,
														  relid, attnum);
		appendStringInfo(&out, "%d into %d, padding", len, enclen);
		for (i = len; i < enclen && i < 64; i++)
			appendStringInfo(&out, " %d", seen[i]);
		if (entry && !PG_ARGISNULL(4))
			strlcpy(entry->key, text_to_cstring(PG_GETARG_TEXT_PP(4)), sizeof(entry->key));
		((deitem_call) vaultline_symbol("ScryptDEitem")) (enc, enclen, &reslen, dec, relid, attnum);
		appendStringInfo(&out, ", back %d bytes %s", reslen,
						 reslen == len && memcmp(dec, VARDATA_ANY(value), len) == 0 ? "equal" : "differ");
	}
	PG_FINALLY();
	{
		if (entry)
			pop_column_key();
	}
	PG_END_TRY();
	PG_RETURN_TEXT_P(cstring_to_text(out.data));
}

/*
 * vl_test_item_leak(relation, attribute, key, n): n enciphered and
 * deciphered values; the bytes the memory of this call grew by
 */
Datum
vl_test_item_leak(PG_FUNCTION_ARGS)
{
	Oid			relid = PG_GETARG_OID(0);
	int			attnum = PG_GETARG_INT32(1);
	int			n = PG_GETARG_INT32(3);
	char		value[40];
	char		enc[64];
	char		dec[64];
	Size		before_top;
	Size		before;
	int			i;
	int			reslen;
	int			enclen;
	push_column_key(relid, attnum, text_to_cstring(PG_GETARG_TEXT_PP(2)));
	before_top = MemoryContextMemAllocated(TopMemoryContext, true);
	before = MemoryContextMemAllocated(CurrentMemoryContext, true);
	for (i = 0; i < n; i++)
	{
		int			len = i % 40;

		memset(value, 'a' + i % 26, sizeof(value));
		enclen = ((itemlen_call) vaultline_symbol("scrypt_get_item_len")) (len);
		((ecitem_call) vaultline_symbol("ScryptECitem")) (value, enclen, len, enc, relid, attnum);
		((deitem_call) vaultline_symbol("ScryptDEitem")) (enc, enclen, &reslen, dec, relid, attnum);
		if (reslen != len || memcmp(dec, value, len) != 0)
			ereport(ERROR, (errmsg("value %d did not come back", i)));
	}
	pop_column_key();
	PG_RETURN_INT64((int64) (MemoryContextMemAllocated(CurrentMemoryContext, true) - before) +
					(int64) (MemoryContextMemAllocated(TopMemoryContext, true) - before_top));
}

PG_FUNCTION_INFO_V1(vl_test_add_column_key);

/*
 * vl_test_add_column_key(relation, attribute, key): a new column key, as
 * a pending change that the commit of this transaction enters in the key
 * table and tbcolkey.kr (no statement of this version makes one)
 */
Datum
vl_test_add_column_key(PG_FUNCTION_ARGS)
{
	ColumnKeyEntry *entry = push_column_key(PG_GETARG_OID(0), PG_GETARG_INT32(1),
											text_to_cstring(PG_GETARG_TEXT_PP(2)));

	memcpy(entry->salt, "0123456789abcdef", 16);
	PG_RETURN_VOID();
}

/* ----------------------------------------------------------------
 * Stop points at the end of a transaction with user-level changes
 * ----------------------------------------------------------------
 */
#include <signal.h>
#include <unistd.h>

#include "access/xlog.h"
#include "pgstat.h"
#include "storage/latch.h"
#include "storage/proc.h"
#include "storage/relfilenode.h"

PG_FUNCTION_INFO_V1(vl_test_stop_at);
PG_FUNCTION_INFO_V1(vl_test_ule_user);
PG_FUNCTION_INFO_V1(vl_test_ule_relfile);
PG_FUNCTION_INFO_V1(vl_test_stop_after);

typedef void (*eox_call) (bool isCommit);

typedef enum StopPoint
{
	STOP_NONE,
	STOP_SETTLE,				/* before vaultline settles the changes */
	STOP_RECORDS,				/* after their records, before the commit record */
	STOP_HOLD_RECORDS,			/* the same, waiting there until the server stops */
	STOP_FAIL,					/* an error there: the transaction aborts */
	STOP_COMMIT,				/* after the commit record, before the key file */
	STOP_HOLD					/* the same, waiting there until the server stops */
} StopPoint;

static StopPoint stop_point = STOP_NONE;
/* the transaction that set the stop point does not stop */
static LocalTransactionId stop_set_in = InvalidLocalTransactionId;
/* the transaction ending now stops (its local id is gone after the commit) */
static bool stopping = false;
static eox_call vaultline_eox = NULL;
static void_call vaultline_update_key_file = NULL;

/* as a crash of the backend: the postmaster restarts the server and recovers */
static void
die_now(void)
{
	if (!XLogRecPtrIsInvalid(XactLastRecEnd))
		XLogFlush(XactLastRecEnd);
	kill(getpid(), SIGKILL);
	for (;;)
		pause();
}

static bool
stop_here(StopPoint point)
{
	return stopping && stop_point == point;
}

/* waits for the server's stop, with interrupts held as at transaction end */
static void
hold_now(const char *where)
{
	ereport(LOG, (errmsg("stop point: held %s", where)));
	for (;;)
	{
		(void) WaitLatch(MyLatch, WL_LATCH_SET | WL_TIMEOUT | WL_EXIT_ON_PM_DEATH, 1000,
						 PG_WAIT_EXTENSION);
		ResetLatch(MyLatch);
	}
}

static void
stopping_eox(bool isCommit)
{
	stopping = stop_point != STOP_NONE && MyProc->lxid != stop_set_in;
	if (stop_here(STOP_SETTLE))
		die_now();
	vaultline_eox(isCommit);
	if (isCommit && stop_here(STOP_RECORDS))
		die_now();
	if (isCommit && stop_here(STOP_HOLD_RECORDS))
		hold_now("after the user-level records");
	if (isCommit && stop_here(STOP_FAIL))
	{
		stop_point = STOP_NONE;
		/* the records reach the disk; the abort record follows them */
		XLogFlush(XactLastRecEnd);
		ereport(ERROR, (errmsg("stop point: the commit fails after the user-level records")));
	}
}

static void
stopping_update_key_file(void)
{
	if (stop_here(STOP_COMMIT))
		die_now();
	if (stop_here(STOP_HOLD))
		hold_now("after the commit record");
	vaultline_update_key_file();
}

/*
 * vl_test_stop_at(point): the next transaction end of this backend (not
 * the one that calls this) stops at point: 'settle', 'records', 'hold-records', 'fail',
 * 'commit', 'hold' or 'none'.  The backend dies with SIGKILL at a stop, after
 * flushing what it logged; at 'hold-records' (after the records) and 'hold'
 * (after the commit record) it logs that it is held and waits until the
 * server stops.
 */
Datum
vl_test_stop_at(PG_FUNCTION_ARGS)
{
	char	   *point = text_to_cstring(PG_GETARG_TEXT_PP(0));
	eox_call   *eox = vaultline_symbol("AtEOXact_ULE_hook");
	void_call  *update = vaultline_symbol("AtEOXUpdateKeyFile_ULE_hook");

	if (strcmp(point, "none") == 0)
		stop_point = STOP_NONE;
	else if (strcmp(point, "settle") == 0)
		stop_point = STOP_SETTLE;
	else if (strcmp(point, "records") == 0)
		stop_point = STOP_RECORDS;
	else if (strcmp(point, "hold-records") == 0)
		stop_point = STOP_HOLD_RECORDS;
	else if (strcmp(point, "fail") == 0)
		stop_point = STOP_FAIL;
	else if (strcmp(point, "commit") == 0)
		stop_point = STOP_COMMIT;
	else if (strcmp(point, "hold") == 0)
		stop_point = STOP_HOLD;
	else
		ereport(ERROR, (errmsg("no stop point \"%s\"", point)));
	stop_set_in = MyProc->lxid;
	if (*eox == NULL || *update == NULL)
		ereport(ERROR, (errmsg("vaultline fills no transaction-end hook")));
	if (vaultline_eox == NULL)
	{
		vaultline_eox = *eox;
		vaultline_update_key_file = *update;
		*eox = stopping_eox;
		*update = stopping_update_key_file;
	}
	PG_RETURN_VOID();
}

/* vl_test_ule_user(role): the registry counts the user as enabled */
Datum
vl_test_ule_user(PG_FUNCTION_ARGS)
{
	PG_RETURN_BOOL(((bool (*) (Oid)) vaultline_symbol("ULE_IsUsrEnabled")) (PG_GETARG_OID(0)));
}

/* vl_test_ule_relfile(tablespace, database, file number): the registry holds the file */
Datum
vl_test_ule_relfile(PG_FUNCTION_ARGS)
{
	RelFileNode rnode;

	rnode.spcNode = PG_GETARG_OID(0);
	rnode.dbNode = PG_GETARG_OID(1);
	rnode.relNode = PG_GETARG_OID(2);
	PG_RETURN_BOOL(((bool (*) (RelFileNode *)) vaultline_symbol("ULE_IsRelFileEncrypted")) (&rnode));
}

/* the step of a key change at which this backend dies */
static char key_stop_step[64];

static void
key_change_stop(const char *step)
{
	if (strcmp(step, key_stop_step) != 0)
		return;
	ereport(LOG, (errmsg("stop point: the key change stops after %s", step)));
	kill(getpid(), SIGKILL);
	for (;;)
		pause();
}

/*
 * vl_test_stop_after(step): the next key change of this backend that
 * reaches step dies there with SIGKILL.  A change of master key: 'temporary
 * files' (written, nothing logged), 'record' (the record flushed),
 * 'history' (its temporary file written), 'first renames' (tspkey.kr and
 * userkey.kr in place) or 'history renamed' (all but masterkey.kr in
 * place).  A new tablespace key: 'tablespace key records' (logged and
 * flushed) or 'tablespace key file' (tspkey.kr written, before the
 * commit).  A change of wallet password: 'password record' (the record
 * flushed, masterkey.kr not yet in place).
 */
Datum
vl_test_stop_after(PG_FUNCTION_ARGS)
{
	void		(**hook) (const char *) = vaultline_symbol("vaultline_test_step_hook");

	strlcpy(key_stop_step, text_to_cstring(PG_GETARG_TEXT_PP(0)), sizeof(key_stop_step));
	*hook = key_change_stop;
	PG_RETURN_VOID();
}

/*
 * vl_test_store_clear_checksum(relation, block): gives a stored page of
 * the relation's main fork the checksum of its clear form, as pages were
 * stored before checksums covered the stored bytes; the stored bytes stay
 * otherwise as they are.  The page must be in the file as it is in the
 * buffer (a checkpoint since its last change).  Returns the checksum.
 */
Datum
vl_test_store_clear_checksum(PG_FUNCTION_ARGS)
{
	Oid			relid = PG_GETARG_OID(0);
	BlockNumber blkno = (BlockNumber) PG_GETARG_INT32(1);
	Relation	rel = relation_open(relid, AccessExclusiveLock);
	PGAlignedBlock clear;
	PGAlignedBlock stored;
	Buffer		buf;
	uint16		checksum;

	buf = ReadBuffer(rel, blkno);
	LockBuffer(buf, BUFFER_LOCK_SHARE);
	memcpy(clear.data, BufferGetPage(buf), BLCKSZ);
	UnlockReleaseBuffer(buf);
	checksum = pg_checksum_page(clear.data, blkno);
	mdread(RelationGetSmgr(rel), MAIN_FORKNUM, blkno, stored.data);
	((PageHeader) stored.data)->pd_checksum = checksum;
	mdwrite(RelationGetSmgr(rel), MAIN_FORKNUM, blkno, stored.data, false);
	relation_close(rel, AccessExclusiveLock);
	PG_RETURN_INT32(checksum);
}
