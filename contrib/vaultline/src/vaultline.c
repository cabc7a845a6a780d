/*
 * vaultline.c
 *	  Module entry of vaultline: settings, shared memory, the server's hook
 *	  variables; and the binding of the cipher library.
 */
#include "postgres.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "access/xlog.h"
#include "catalog/pg_control.h"
#include "common/controldata_utils.h"
#include "commands/dbcommands.h"
#include "commands/defrem.h"
#include "commands/tablespace.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"
#include "catalog/pg_database.h"
#include "utils/memutils.h"

#include "keylist.h"
#include "kmgr.h"
#include "marks.h"
#include "master_history.h"
#include "ule.h"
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
char		G_DcryptParamPath[MAXPGPATH];
bool		G_ScryptStarted = false;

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
	X(Scrypt_loadfuncs_hook, ScryptLoadFuncs) \
	X(Scrypt_ECBlock_hook, ScryptECblock) \
	X(Scrypt_DEBlock_hook, ScryptDEblock) \
	X(Scrypt_ECItem_hook, ScryptECitem) \
	X(Scrypt_DEItem_hook, ScryptDEitem) \
	X(Scrypt_GetItemlen_hook, scrypt_get_item_len) \
	X(Scrypt_SetEncrypted_hook, SetEncrypt) \
	X(Scrypt_DectspXlog_hook, DecrypttspXlog) \
	X(Scrypt_InitSetEncryptOpt_hook, init_set_encrypt_opt) \
	X(Scrypt_Gettspkey_hook, ScryptGettspkey) \
	X(Scrypt_AtExec_FlushKeryingFile_hook, AtExec_FlushKeryingFile) \
	X(Scrypt_AtExec_EnccolPending_hook, AtExec_EnccolPending) \
	X(Scrypt_FreePendinglist_hook, FreePendingList) \
	X(ScryptCloseEncryptDevice_hook, scrypt_close_device) \
	X(Scrypt_AlterSystemSetConfigFile_hook, ScryptAlterSystemSetConfigFile) \
	X(Scrypt_columnredo_hook, NULL) \
	X(user_level_encrypt_create_hook, ULE_CreateUser) \
	X(user_level_encrypt_drop_hook, ULE_DropUser) \
	X(heap_create_ule_hook, ULE_heap_create_hook) \
	X(storage_drop_ule_hook, ULE_storage_drop_hook) \
	X(ULE_isencrypt_hook, ULE_IsRelFileEncrypted) \
	X(ULE_rel_accessible_hook, ULE_IsRelFileAccessible) \
	X(ULE_AT_ChangeOwner_hook, ULE_IsRelFileEncrypted_intrans) \
	X(user_ule_redo_hook, xlog_redo_user) \
	X(rel_ule_redo_hook, xlog_redo_relation) \
	X(AtEOXact_ULE_hook, ULE_AtEOXact_hook) \
	X(AtEOXUpdateKeyFile_ULE_hook, ULE_AtEOXUpdateKeyFile_hook) \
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

typedef struct PageCryptState PageCryptState;
static PageCryptState *page_crypt_state(void);
static void forget_space_key(void);

void
ScryptLoadFuncs(void)
{
	int32		status = 0;
	char		msg[DCRYPT_MSG_SIZE];

	/* a server without a wallet runs without keys: nothing to bind */
	if (!G_ScryptStarted)
		return;
	memset(msg, 0, sizeof(msg));
	if (G_TdeData == NULL)
		G_TdeData = MemoryContextAllocZero(TopMemoryContext, sizeof(EncryptDeviceParams));
	if (G_EncryptData && G_EncryptData->masterkey->algorithm[0] != '\0')
		SetDeviceParameterInfo(G_DcryptParamPath);
	ScryptBindLibrary(G_DcryptLibraryPath, G_TdeData, &status, msg);
	ScryptRaiseStatus(status, msg);
	(void) page_crypt_state();
}

void
scrypt_close_device(void)
{
	int32		status = 0;
	char		msg[DCRYPT_MSG_SIZE];

	forget_space_key();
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
 * Whether this start replays the WAL before it serves: a standby, a
 * restore, or a stop without a shutdown checkpoint.
 */
static bool
replay_ahead(void)
{
	struct stat st;
	ControlFileData *control;
	bool		crc_ok;
	bool		ahead;

	if (stat(STANDBY_SIGNAL_FILE, &st) == 0 || stat(RECOVERY_SIGNAL_FILE, &st) == 0 ||
		stat(BACKUP_LABEL_FILE, &st) == 0)
		return true;
	control = get_controlfile(DataDir, &crc_ok);
	ahead = !crc_ok || control->state != DB_SHUTDOWNED;
	pfree(control);
	return ahead;
}

/*
 * Encryption start-up, once shared memory exists (the postmaster, or a
 * process without one).  A data directory without a ".wallet" folder was
 * never set up for encryption (our initdb makes none;
 * tools/vaultline_initwallet does): the server then runs without keys,
 * and every request for one is refused, unless the key list names keys:
 * then the folder was lost and the start stops.  With the folder, a key
 * that the list names and the key files lack stops the start too.
 */
void
ScryptInit(void)
{
	struct stat st;
	int32		status = 0;
	char		msg[DCRYPT_MSG_SIZE];
	KmgrMasterKeyData *mk;

	if (stat(WALLET_DIR, &st) != 0)
	{
		/* a cluster whose key list names keys cannot run without them */
		keylist_check_without_wallet();
		marks_check_at_start(false, false);
		ereport(LOG,
				(errmsg("no \"%s\" folder in the data directory: the key manager is not started",
						WALLET_DIR)));
		return;
	}
	memset(msg, 0, sizeof(msg));
	InitializeKmgr();
	ULE_LoadKey();
	keylist_check_at_start(replay_ahead());
	marks_check_at_start(true, replay_ahead());
	mk = G_EncryptData->masterkey;
	G_EncryptData->builtin = is_builtin_algorithm(mk->algorithm) ? 1 : 0;
	snprintf(G_DcryptLibraryPath, sizeof(G_DcryptLibraryPath), "%s/%s",
			 pkglib_path, mk->library);
	snprintf(G_DcryptParamPath, sizeof(G_DcryptParamPath), "%s/%s",
			 pkglib_path, mk->param_file);

	if (CheckDeviceGucSettings(&status, msg))
	{
		SetDeviceParameterInfo(G_DcryptParamPath);
		ScryptInitLibrary(G_DcryptLibraryPath, G_TdeData, &status, msg);
		if (status < 0)
			return;				/* the library asked for no encryption */
		if (status == 0)
		{
			G_ScryptStarted = true;
			ScryptLoadFuncs();
			Tde_GetKeypwdcipher(&status, msg);
		}
		if (status == 0)
		{
			G_TdeData->open_method = DEVICE_OPEN_STARTUP;
			ScryptOpenEncryptDevice_Ex(&status, msg);
			G_TdeData->open_method = DEVICE_OPEN_KEY_OPS;
		}
		if (status == 0)
			dcryptsw->DcryptReadKey(&status, msg);
		if (status == 0)
			dcryptsw->DcryptLoadKey(&status, msg);
	}
	if (status > 0)
		G_ScryptStarted = false;
	ScryptRaiseStatus(status, msg);
}

/* ----------------------------------------------------------------
 * Pages and values
 * ----------------------------------------------------------------
 */

static int32
item_size(void)
{
	int32		n = G_EncryptData->masterkey->item_size;

	return n > 0 ? n : 0;
}

/*
 * The longest key text a request holds: the master record's maximum key
 * length, kept within the key buffers of the key tables.
 */
static int
request_key_max(void)
{
	int32		n = G_EncryptData->masterkey->max_key_len;

	return n < 0 ? 0 : Min(n, KMGR_KEY_TEXT_MAX);
}

/*
 * The key of a request: the keyring's, then, in device mode, the
 * device's (which may replace it).  A positive device status raises.
 */
static void
fetch_object_key(KeyRequest *req)
{
	KeyringGetKey(req);
	if (!G_EncryptData->builtin &&
		(req->keytype == KEY_TYPE_TABLESPACE || req->keytype == KEY_TYPE_COLUMN) &&
		req->objid != DEVICE_EXEMPT_OID && req->nspid != DEVICE_EXEMPT_OID)
	{
		int32		status = 0;
		char		msg[DCRYPT_MSG_SIZE];

		memset(msg, 0, sizeof(msg));
		if (dcryptsw == NULL || dcryptsw->DcryptGetKey == NULL)
			ScryptRaiseStatus(DCRYPT_GETKEY_ERROR, "the cipher library is not bound in this process");
		ScryptOpenDeviceForKeys();
		dcryptsw->DcryptGetKey(req, G_TdeData, Tde_KeypwdHeader(), &status, msg);
		req->key[request_key_max()] = '\0';
		ScryptRaiseStatus(status, msg);
	}
}

/*
 * The key of the tablespace whose pages this process ciphered last, kept
 * while the keyring's generation stays the one it was read under: pages
 * come in runs under one key, and the keyring is then asked once, not per
 * page.  Only the keyring's own keys are kept (the keys of a device are
 * the device's to give).  Wiped when the library is closed.
 */
static struct
{
	uint64		generation;
	Oid			spcoid;
	char		key[KMGR_KEY_TEXT_MAX + 1];
} space_key;

static void
forget_space_key(void)
{
	explicit_bzero(&space_key, sizeof(space_key));
}

static void
tablespace_page_key(KeyRequest *req)
{
	uint64		generation = KeyringGeneration();

	if (generation != 0 && generation == space_key.generation && space_key.spcoid == req->objid)
	{
		memcpy(req->key, space_key.key, sizeof(space_key.key));
		req->found = true;
		return;
	}
	fetch_object_key(req);
	if (req->found && req->key[0] != '\0' && generation != 0)
	{
		space_key.generation = generation;
		space_key.spcoid = req->objid;
		memcpy(space_key.key, req->key, sizeof(space_key.key));
	}
}

static void
require_bound(int32 code)
{
	if (dcryptsw == NULL || dcryptsw->DcryptECBlock == NULL)
		ScryptRaiseStatus(code, "the cipher library is not bound in this process");
}

/*
 * Everything one page call needs, made once per process when the library
 * is bound: the server may write pages inside a critical section, where
 * no memory may be allocated.  The library writes a page of its own (out),
 * and a device's library also reads one (in), as the library interface
 * promises; the built-in cipher reads the page where it is.
 */
struct PageCryptState
{
	BlockCryptContext ctx;
	KeyRequest	req;
	RelFileIdentity relfile;
	char		key[KMGR_KEY_TEXT_MAX + 1];
	char	   *in;
	char	   *out;
};

static PageCryptState *page_state = NULL;

static PageCryptState *
page_crypt_state(void)
{
	if (page_state == NULL)
	{
		PageCryptState *ps = MemoryContextAllocZero(TopMemoryContext, sizeof(PageCryptState));

		ps->in = MemoryContextAllocZero(TopMemoryContext, BLCKSZ);
		ps->out = MemoryContextAllocZero(TopMemoryContext, BLCKSZ);
		page_state = ps;
	}
	return page_state;
}

static void
clear_page_state(PageCryptState *ps)
{
	explicit_bzero(ps->key, sizeof(ps->key));
	explicit_bzero(&ps->ctx, sizeof(ps->ctx));
}

/* the clear head of a page: 24 bytes raised to a multiple of the item size */
int
ScryptPageHeadLen(void)
{
	int32		size = item_size();
	int32		head = PAGE_HEAD_MIN;

	if (size > 0)
		head = (PAGE_HEAD_MIN + size - 1) / size * size;
	return head;
}

static void
crypt_page(bool encipher, const void *keyid, const char *src, char *dst, int keytype)
{
	PageCryptState *ps;
	int32		status = 0;
	char		msg[DCRYPT_MSG_SIZE];
	int			head;
	int			body;
	bool		direct;
	int32		code = encipher ? DCRYPT_ENCRYPT_BLOCK_ERROR : DCRYPT_DECRYPT_BLOCK_ERROR;

	if (keytype != KEY_TYPE_TABLESPACE && keytype != KEY_TYPE_RELFILE)
		ereport(ERROR,
				(errcode(ERRCODE_INTERNAL_ERROR),
				 errmsg("unknown key type."),
				 errdetail("The server asked for a page key of type %d.", keytype)));
	kmgr_require_loaded();
	require_bound(code);
	head = ScryptPageHeadLen();
	if (head >= BLCKSZ)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("invalid item size %d in master key file", G_EncryptData->masterkey->item_size)));
	body = BLCKSZ - head;

	ps = page_crypt_state();
	clear_page_state(ps);
	memset(&ps->req, 0, sizeof(ps->req));
	ps->req.key = ps->key;
	ps->req.keytype = keytype;
	if (keytype == KEY_TYPE_TABLESPACE)
		memcpy(&ps->req.objid, keyid, sizeof(Oid));
	else
	{
		memcpy(&ps->relfile, keyid, sizeof(ps->relfile));
		ps->req.relfile = &ps->relfile;
		ps->req.objid = ps->relfile.relNode;
	}
	if (keytype == KEY_TYPE_TABLESPACE && G_EncryptData->builtin)
		tablespace_page_key(&ps->req);
	else
		fetch_object_key(&ps->req);
	if (!ps->req.found || ps->key[0] == '\0')
	{
		clear_page_state(ps);
		if (keytype == KEY_TYPE_TABLESPACE)
			ereport(ERROR,
					(errcode(ERRCODE_UNDEFINED_OBJECT),
					 errmsg("tablespace key not found."),
					 errdetail("No key is kept for tablespace %u; its pages are not %s.",
							   ps->req.objid, encipher ? "written" : "read")));
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_OBJECT),
				 errmsg("could not find ULE key for relation %u", ps->req.objid)));
	}

	/*
	 * The built-in cipher reads the body where it is in the source; a
	 * device's library gets it at the start of a page of its own, zeros
	 * after it.  Either writes a page of its own, which goes to the
	 * destination only when the whole page is done.
	 */
	direct = G_EncryptData->builtin != 0;
	ps->ctx.clear_len = Min(head, BLOCK_CLEAR_HEAD_MAX);
	memcpy(ps->ctx.clear_head, src, ps->ctx.clear_len);
	if (direct)
		ps->ctx.input = (unsigned char *) src + head;
	else
	{
		memcpy(ps->in, src + head, body);
		memset(ps->in + body, 0, head);
		ps->ctx.input = (unsigned char *) ps->in;
	}
	ps->ctx.output = (unsigned char *) ps->out;
	ps->ctx.head_len = head;
	ps->ctx.body_len = body;
	ps->ctx.keyreq = &ps->req;

	memset(msg, 0, sizeof(msg));
	dcryptsw->DcryptGetMaxBlockData(&status, msg);
	if (status <= 0)
	{
		status = 0;
		if (encipher)
			dcryptsw->DcryptECBlock(&ps->ctx, &status, msg);
		else
			dcryptsw->DcryptDEBlock(&ps->ctx, &status, msg);
		/* a page the library did not encipher is never passed on as done */
		if (status < 0)
			status = code;
		/*
		 * The destination changes only when the whole page is done; it may
		 * be the source, which has been read by then.
		 */
		if (status == 0)
		{
			if (dst != src)
				memcpy(dst, src, head);
			memcpy(dst + head, ps->out, body);
		}
	}
	explicit_bzero(ps->out, BLCKSZ);
	if (!direct)
		explicit_bzero(ps->in, BLCKSZ);
	clear_page_state(ps);
	ScryptRaiseStatus(status, msg);
}

void
ScryptECblock(const void *keyid, const char *src, BlockNumber blkno, char *dst, int keytype)
{
	crypt_page(true, keyid, src, dst, keytype);
}

void
ScryptDEblock(const void *keyid, const char *src, BlockNumber blkno, char *dst, int keytype)
{
	crypt_page(false, keyid, src, dst, keytype);
}

int
scrypt_get_item_len(int len)
{
	int32		size = G_EncryptData && G_EncryptData->masterkey ? item_size() : 0;

	if (len >= 1 && size >= 1)
		return (len / size + 1) * size;
	return len;
}

/* A value's context: both buffers of the enciphered length, and its key. */
static ItemCryptContext *
make_item_context(int enclen, Oid relid, AttrNumber attnum)
{
	ItemCryptContext *ctx = palloc0(sizeof(ItemCryptContext));
	KeyRequest *req = palloc0(sizeof(KeyRequest));

	req->key = palloc0(request_key_max() + 1);
	req->objid = relid;
	req->attnum = attnum;
	req->nspid = get_rel_namespace(relid);
	req->keytype = KEY_TYPE_COLUMN;
	ctx->input = palloc0(enclen);
	ctx->output = palloc0(enclen);
	ctx->length = enclen;
	ctx->keyreq = req;
	return ctx;
}

static void
free_item_context(ItemCryptContext *ctx)
{
	explicit_bzero(ctx->input, ctx->length);
	explicit_bzero(ctx->output, ctx->length);
	explicit_bzero(ctx->keyreq->key, request_key_max() + 1);
	pfree(ctx->keyreq->key);
	pfree(ctx->keyreq);
	pfree(ctx->input);
	pfree(ctx->output);
	pfree(ctx);
}

/* the column key of a value context; none is ERROR "column key not found." */
static void
item_key(ItemCryptContext *ctx)
{
	PG_TRY();
	{
		fetch_object_key(ctx->keyreq);
	}
	PG_CATCH();
	{
		free_item_context(ctx);
		PG_RE_THROW();
	}
	PG_END_TRY();
	if (!ctx->keyreq->found || ctx->keyreq->key[0] == '\0')
	{
		free_item_context(ctx);
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_OBJECT),
				 errmsg("column key not found.")));
	}
}

static void
check_item_lengths(int enclen, int len)
{
	int32		size;

	kmgr_require_loaded();
	require_bound(DCRYPT_ENCRYPT_ITEM_ERROR);
	size = item_size();
	if (enclen < 1 || len < 0 || enclen < len || enclen - len > 255 ||
		(size >= 1 && enclen == len))
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("invalid lengths of a value to encrypt: %d bytes into %d", len, enclen)));
}

void
ScryptECitem(const char *src, int enclen, int len, char *dst, Oid relid, AttrNumber attnum)
{
	ItemCryptContext *ctx;
	int32		status = 0;
	char		msg[DCRYPT_MSG_SIZE];

	if (enclen == 0 && len == 0)
		return;
	check_item_lengths(enclen, len);
	/* the column is known encrypted on disk before its first value is */
	marks_ensure_column(relid, attnum, ERROR);
	ctx = make_item_context(enclen, relid, attnum);
	memcpy(ctx->input, src, len);
	memset(ctx->input + len, enclen - len, enclen - len);
	item_key(ctx);

	memset(msg, 0, sizeof(msg));
	dcryptsw->DcryptECItem(ctx, &status, msg);
	if (status < 0)
		status = DCRYPT_ENCRYPT_ITEM_ERROR;
	if (status == 0)
		memcpy(dst, ctx->output, enclen);
	free_item_context(ctx);
	ScryptRaiseStatus(status, msg);
}

void
ScryptDEitem(const char *src, int enclen, int *reslen, char *dst, Oid relid, AttrNumber attnum)
{
	ItemCryptContext *ctx;
	int32		status = 0;
	char		msg[DCRYPT_MSG_SIZE];
	int32		size;
	int			result;

	if (enclen == 0)
	{
		*reslen = 0;
		return;
	}
	kmgr_require_loaded();
	require_bound(DCRYPT_DECRYPT_ITEM_ERROR);
	if (enclen < 0)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("invalid length of a value to decrypt: %d bytes", enclen)));
	size = item_size();
	/* values enciphered before columns were marked get the mark here */
	marks_ensure_column(relid, attnum, ERROR);
	ctx = make_item_context(enclen, relid, attnum);
	memcpy(ctx->input, src, enclen);
	item_key(ctx);

	memset(msg, 0, sizeof(msg));
	dcryptsw->DcryptDEItem(ctx, &status, msg);
	if (status != 0)
	{
		free_item_context(ctx);
		ScryptRaiseStatus(status < 0 ? DCRYPT_DECRYPT_ITEM_ERROR : status, msg);
	}
	result = enclen;
	if (size >= 1)
	{
		int			pad = ctx->output[enclen - 1];
		int			i;
		bool		ok = pad >= 1 && pad <= size && pad <= enclen;

		/* a wrong key or damaged data shows in the padding */
		for (i = enclen - pad; ok && i < enclen; i++)
			ok = ctx->output[i] == pad;
		if (!ok)
		{
			free_item_context(ctx);
			ereport(ERROR,
					(errcode(ERRCODE_DATA_CORRUPTED),
					 errmsg("could not decrypt a value of column %d of relation %u: invalid padding",
							attnum, relid),
					 errdetail("The value is damaged or was enciphered under another key.")));
		}
		result = enclen - pad;
	}
	memcpy(dst, ctx->output, result);
	*reslen = result;
	free_item_context(ctx);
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

	/*
	 * A key that cannot be set up refuses the statement here, before the
	 * server makes the tablespace's folder and link, which an abort would
	 * leave behind.
	 */
	if ((encryption && defGetBoolean(encryption)) || tablespace_encryption)
	{
		kmgr_require_loaded();
		if (IsPostmasterEnvironment)
			check_wallet_open();
	}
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

/* the default tablespace of a database, InvalidOid when there is none */
static Oid
database_tablespace(const char *dbname)
{
	HeapTuple	tup;
	Oid			dbid = get_database_oid(dbname, true);
	Oid			spcoid = InvalidOid;

	if (!OidIsValid(dbid))
		return InvalidOid;
	tup = SearchSysCache1(DATABASEOID, ObjectIdGetDatum(dbid));
	if (HeapTupleIsValid(tup))
	{
		spcoid = ((Form_pg_database) GETSTRUCT(tup))->dattablespace;
		ReleaseSysCache(tup);
	}
	return spcoid;
}

static bool
space_encrypted(Oid spcoid)
{
	return OidIsValid(spcoid) && tablespace_isencrypted(spcoid);
}

/*
 * CREATE DATABASE ... STRATEGY FILE_COPY and ALTER DATABASE ... SET
 * TABLESPACE copy relation files as they are on disk, past the page
 * cipher: a copy into or out of an encrypted tablespace would come out
 * unreadable, so both are refused.  (CREATE DATABASE with the default
 * strategy copies through the buffers and is enciphered as it is written.)
 */
void
vaultline_refuse_file_copy(Node *stmt)
{
	ListCell   *lc;
	const char *space = NULL;
	const char *strategy = NULL;
	const char *template = "template1";
	Oid			source;
	Oid			target;

	if (stmt == NULL || G_EncryptData == NULL)
		return;
	if (IsA(stmt, CreatedbStmt))
	{
		foreach(lc, ((CreatedbStmt *) stmt)->options)
		{
			DefElem    *def = lfirst(lc);

			if (strcmp(def->defname, "tablespace") == 0)
				space = defGetString(def);
			else if (strcmp(def->defname, "strategy") == 0)
				strategy = defGetString(def);
			else if (strcmp(def->defname, "template") == 0)
				template = defGetString(def);
		}
		if (strategy == NULL || pg_strcasecmp(strategy, "file_copy") != 0)
			return;
		source = database_tablespace(template);
		target = space ? get_tablespace_oid(space, true) : source;
		if (space_encrypted(source) || space_encrypted(target))
			ereport(ERROR,
					(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					 errmsg("CREATE DATABASE with STRATEGY FILE_COPY cannot copy into or out of an encrypted tablespace"),
					 errhint("Use the default strategy WAL_LOG.")));
	}
	else if (IsA(stmt, AlterDatabaseStmt))
	{
		AlterDatabaseStmt *alter = (AlterDatabaseStmt *) stmt;

		foreach(lc, alter->options)
		{
			DefElem    *def = lfirst(lc);

			if (strcmp(def->defname, "tablespace") == 0)
				space = defGetString(def);
		}
		if (space == NULL)
			return;
		source = database_tablespace(alter->dbname);
		target = get_tablespace_oid(space, true);
		if (source != target && (space_encrypted(source) || space_encrypted(target)))
			ereport(ERROR,
					(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					 errmsg("ALTER DATABASE SET TABLESPACE cannot move a database into or out of an encrypted tablespace"),
					 errhint("Copy the data with CREATE DATABASE ... TABLESPACE, which enciphers the pages it writes.")));
	}
}

/*
 * SetSysaudTspEncrypt(tablespace oid, name, key or NULL): sets up a
 * tablespace key from a process without a postmaster (bootstrap or
 * single-user mode); under a postmaster it does nothing.  Returns 0.
 */
PG_FUNCTION_INFO_V1(SetSysaudTspEncrypt);

Datum
SetSysaudTspEncrypt(PG_FUNCTION_ARGS)
{
	EncryptOptionRecord *opt;
	char	   *key = NULL;

	if (IsPostmasterEnvironment)
		PG_RETURN_INT32(0);
	if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
		ereport(ERROR,
				(errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
				 errmsg("a tablespace and its name are required")));
	if (G_EncryptData == NULL)
		KmgrShmemInit();
	if (!G_ScryptStarted)
		ScryptInit();
	if (!PG_ARGISNULL(2))
		key = text_to_cstring(PG_GETARG_TEXT_PP(2));
	EncKeyCheck(key);

	opt = init_set_encrypt_opt();
	opt->objid = PG_GETARG_OID(0);
	opt->objname = text_to_cstring(PG_GETARG_TEXT_PP(1));
	opt->key = key;
	opt->encrypt = true;
	opt->action = 1;
	(void) SetEncrypt(opt);
	PG_RETURN_INT32(0);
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
	if (process_shared_preload_libraries_in_progress)
		master_key_register_rmgr();

	VAULTLINE_HOOK_TABLE(FILL_HOOK)
#ifdef VAULTLINE_OWN_HOOK_VARIABLES
	vaultline_standin_install();
#endif
	WalletInstallLogScrubber();
	ULE_RegisterCallbacks();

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
	ULE_UnregisterCallbacks();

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
