/*
 * kmgr.c
 *	  Key manager: the shared control record, the tablespace and column key
 *	  tables with their keyring files, key generation and checks, and the
 *	  tablespace-key WAL record.
 *
 * A new tablespace key is logged, then written to tspkey.kr before the
 * statement that made it can commit: a keyring that cannot be written
 * fails the statement, so a committed tablespace never lacks its key in
 * the file.  Redo writes the file in the same way, so a key that came back
 * by replay survives the next clean restart.  Removed keys are written out
 * at commit (AtExec_FlushKeryingFile).
 *
 * A key follows the fate of its tablespace.  Each new key and each drop is
 * logged with the id of its transaction (a record of the vaultline key
 * manager, before the tablespace-key record of a new key); an abort puts
 * the table and tspkey.kr back as they were, and replay holds a replayed
 * creation or drop as provisional until the transaction's commit or abort
 * record, a record showing it no longer runs, or the end of recovery: the
 * key of a tablespace whose creation never committed leaves, a dropped one
 * does not come back.
 */
#include "postgres.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access/transam.h"
#include "access/xact.h"
#include "access/xlog.h"
#include "access/xloginsert.h"
#include "access/xlogrecovery.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "storage/ipc.h"
#include "storage/shmem.h"
#include "utils/lsyscache.h"
#include "utils/syscache.h"
#include "utils/memutils.h"

#include "keylist.h"
#include "kmgr.h"
#include "marks.h"
#include "master_history.h"
#include "quorlen_host.h"
#include "sm_crypt.h"
#include "ule.h"
#include "vaultline.h"

KmgrControl *G_EncryptData = NULL;
TablespaceKeyEntry *TblspcFile = NULL;
List	   *colpendinglist = NIL;

static HTAB *tsp_hash = NULL;
static HTAB *col_hash = NULL;
static LWLock *keyring_lock = NULL;

/* this process removed a tablespace key that tspkey.kr still holds */
static bool keyring_dirty = false;

void		(*vaultline_test_step_hook) (const char *step) = NULL;

/*
 * A tablespace key made or dropped by the current transaction (in this
 * process), or, in the startup process, by a replayed transaction whose
 * end is not known yet.
 */
typedef struct TablespaceKeyChange
{
	Oid			spcoid;
	bool		created;
	TransactionId xid;			/* replay only */
	TablespaceKeyEntry saved;	/* a drop: the entry to put back */
} TablespaceKeyChange;

static List *tsp_changes = NIL;
static List *tsp_replayed = NIL;

static void log_tablespace_change(Oid spcoid, bool created);
static void remember_change(Oid spcoid, bool created, TransactionId xid,
							const TablespaceKeyEntry *saved, List **list);

#define KMGR_CONTROL_SIZE		1084
#define KMGR_HASH_ENTRIES		1024
#define KMGR_SPARE_BLOCK_SIZE	348

/* the server's default and global tablespaces */
#define DEFAULT_TABLESPACE_OID	1663
#define GLOBAL_TABLESPACE_OID	1664


#define ERRCODE_KEY_STATE		ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE

/*
 * Tablespace keys that the key list names and tspkey.kr lacked at a start
 * with replay ahead: replay may bring them back; until it does, their
 * pages are refused.
 */
typedef enum MissingKeySource
{
	MISSING_NAMED_BY_KEY_LIST,
	MISSING_NAMED_BY_MARK
} MissingKeySource;

typedef struct MissingTablespaceKeys
{
	int			count;
	Oid			spcoid[KMGR_HASH_ENTRIES];
	uint8		source[KMGR_HASH_ENTRIES];	/* MissingKeySource: what names the key */
	/* the same for user keys; the end of replay decides on them */
	int			nusers;
	Oid			users[KMGR_HASH_ENTRIES];
	/* moves on with every change of the keys: see KeyringGeneration() */
	pg_atomic_uint64 generation;
} MissingTablespaceKeys;

static MissingTablespaceKeys *missing_tsp = NULL;

static void keyring_generation_advance(void);

/* tablespaces with a missing key that the current transaction drops */
static List *missing_dropped = NIL;


PG_FUNCTION_INFO_V1(Scrypt_hashnum);

LWLock *
KeyringLock(void)
{
	if (keyring_lock == NULL)
		keyring_lock = &GetNamedLWLockTranche(QH_KEYRING_LOCK_TRANCHE)[0].lock;
	return keyring_lock;
}

/*
 * Takes the keyring lock to change what it guards: every change of the
 * keys is made under it, so the generation moves on with each.
 */
void
KeyringLockExclusive(void)
{
	LWLockAcquire(KeyringLock(), LW_EXCLUSIVE);
	keyring_generation_advance();
}

/* the generation moves on: answers a process keeps from the keyring are old */
static void
keyring_generation_advance(void)
{
	if (missing_tsp != NULL)
		pg_atomic_fetch_add_u64(&missing_tsp->generation, 1);
}

/*
 * The keyring's generation: a process may keep an answer it read from the
 * keyring (a tablespace key, whether a file or tablespace is encrypted)
 * for as long as the generation it read before asking stays the same.
 * 0 before shared memory is attached: nothing is to be kept then.
 */
uint64
KeyringGeneration(void)
{
	if (missing_tsp == NULL)
		return 0;
	pg_read_barrier();
	return pg_atomic_read_u64(&missing_tsp->generation);
}

/* ----------------------------------------------------------------
 * Shared memory
 * ----------------------------------------------------------------
 */

Size
KmgrShmemSize(void)
{
	Size		size = KMGR_CONTROL_SIZE;

	size = add_size(size, hash_estimate_size(KMGR_HASH_ENTRIES, sizeof(TablespaceKeyEntry)));
	size = add_size(size, hash_estimate_size(KMGR_HASH_ENTRIES, sizeof(ColumnKeyEntry)));
	size = add_size(size, sizeof(MissingTablespaceKeys));
	size = add_size(size, Tde_EncryptDeviceAdapt_ShmemSize());
	size = add_size(size, Tde_Keypwd_ShmemSize());
	size = add_size(size, ULE_ShmemSize());
	return size;
}

void
KmgrShmemInit(void)
{
	HASHCTL		info;
	bool		found;

	if (prev_shmem_startup_hook)
		prev_shmem_startup_hook();

	LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
	G_EncryptData = ShmemInitStruct("tde_encrypt_data", sizeof(KmgrControl), &found);
	if (!found)
	{
		memset(G_EncryptData, 0, sizeof(KmgrControl));
		G_EncryptData->wallet_status = WALLET_CLOSED;
		G_EncryptData->masterkey = ShmemAlloc(sizeof(KmgrMasterKeyData));
		memset(G_EncryptData->masterkey, 0, sizeof(KmgrMasterKeyData));
		G_EncryptData->spare = ShmemAlloc(KMGR_SPARE_BLOCK_SIZE);
		memset(G_EncryptData->spare, 0, KMGR_SPARE_BLOCK_SIZE);
		G_EncryptData->builtin = 0;
	}

	memset(&info, 0, sizeof(info));
	info.keysize = sizeof(uint32);
	info.entrysize = sizeof(TablespaceKeyEntry);
	tsp_hash = ShmemInitHash("kmgr enctsp hash", KMGR_HASH_ENTRIES, KMGR_HASH_ENTRIES,
							 &info, HASH_ELEM | HASH_BLOBS);
	missing_tsp = ShmemInitStruct("vaultline missing tablespace keys",
								  sizeof(MissingTablespaceKeys), &found);
	if (!found)
	{
		memset(missing_tsp, 0, sizeof(MissingTablespaceKeys));
		pg_atomic_init_u64(&missing_tsp->generation, 1);
	}
	info.keysize = sizeof(ColumnKeyId);
	info.entrysize = sizeof(ColumnKeyEntry);
	col_hash = ShmemInitHash("kmgr enccol hash", KMGR_HASH_ENTRIES, KMGR_HASH_ENTRIES,
							 &info, HASH_ELEM | HASH_BLOBS);
	if (IsPostmasterEnvironment)
		Tde_EncryptDeviceAdapt_ShmemInit();
	ULE_ShmemInit();
	LWLockRelease(AddinShmemInitLock);

#ifdef VAULTLINE_OWN_HOOK_VARIABLES
	vaultline_standin_shmem_ready();
#endif
}

void
kmgr_require_loaded(void)
{
	if (G_EncryptData == NULL || G_EncryptData->masterkey->algorithm[0] == '\0')
		ereport(ERROR,
				(errcode(ERRCODE_KEY_STATE),
				 errmsg("please check wallet kerying file.")));
}

/* whether the key list names the key of spcoid that tspkey.kr lacked (lock held) */
static bool
tablespace_key_missing(Oid spcoid)
{
	int			i;

	if (missing_tsp == NULL)
		return false;
	for (i = 0; i < missing_tsp->count; i++)
		if (missing_tsp->spcoid[i] == spcoid)
			return true;
	return false;
}

/* the key of spcoid is back, or its tablespace is dropped (lock held) */
static void
forget_missing(Oid spcoid)
{
	int			i;

	if (missing_tsp == NULL)
		return;
	for (i = 0; i < missing_tsp->count; i++)
	{
		if (missing_tsp->spcoid[i] == spcoid)
		{
			--missing_tsp->count;
			missing_tsp->spcoid[i] = missing_tsp->spcoid[missing_tsp->count];
			missing_tsp->source[i] = missing_tsp->source[missing_tsp->count];
			return;
		}
	}
}

/*
 * What named the missing key of spcoid at start: the key list, or the
 * mark in the tablespace's folder when the list did not name it (it was
 * lost too).  Read without the lock: an entry's source never changes.
 */
static MissingKeySource
missing_source(Oid spcoid)
{
	int			i;

	for (i = 0; missing_tsp && i < missing_tsp->count; i++)
		if (missing_tsp->spcoid[i] == spcoid)
			return (MissingKeySource) missing_tsp->source[i];
	return MISSING_NAMED_BY_KEY_LIST;
}

static void
missing_key_error(Oid spcoid)
{
	if (missing_source(spcoid) == MISSING_NAMED_BY_MARK)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("the key of tablespace %u is missing from \"%s\"", spcoid, TABLESPACE_KEY_FILE),
				 errdetail("The folder of tablespace %u holds \"%s\", which names the key; the pages of the tablespace are neither read nor written without it.",
						   spcoid, TABLESPACE_MARK),
				 errhint("Put back the \"%s\" folder of this cluster.", WALLET_DIR)));
	ereport(ERROR,
			(errcode(ERRCODE_DATA_CORRUPTED),
			 errmsg("the key of tablespace %u is missing from \"%s\"", spcoid, TABLESPACE_KEY_FILE),
			 errdetail("\"%s\" names the key; the pages of the tablespace are neither read nor written without it.",
					   KEY_LIST_FILE),
			 errhint("Put back the \"%s\" folder of this cluster.", WALLET_DIR)));
}

void
kmgr_set_missing_tablespaces(const uint32 *ids, int n)
{
	int			i;

	if (missing_tsp == NULL)
		return;
	missing_tsp->count = 0;
	for (i = 0; i < n && i < KMGR_HASH_ENTRIES; i++)
	{
		missing_tsp->source[missing_tsp->count] = MISSING_NAMED_BY_KEY_LIST;
		missing_tsp->spcoid[missing_tsp->count++] = ids[i];
	}
	keyring_generation_advance();
}

void
kmgr_add_missing_tablespaces(const uint32 *ids, int n)
{
	int			i;
	int			j;

	if (missing_tsp == NULL)
		return;
	for (i = 0; i < n; i++)
	{
		for (j = 0; j < missing_tsp->count; j++)
			if (missing_tsp->spcoid[j] == ids[i])
				break;
		if (j == missing_tsp->count && missing_tsp->count < KMGR_HASH_ENTRIES)
		{
			missing_tsp->source[missing_tsp->count] = MISSING_NAMED_BY_MARK;
			missing_tsp->spcoid[missing_tsp->count++] = ids[i];
		}
	}
	keyring_generation_advance();
}

bool
kmgr_column_key_kept(Oid relid, AttrNumber attnum)
{
	HASH_SEQ_STATUS scan;
	ColumnKeyEntry *entry;
	bool		found = false;

	if (col_hash == NULL)
		return false;
	LWLockAcquire(KeyringLock(), LW_SHARED);
	hash_seq_init(&scan, col_hash);
	while ((entry = hash_seq_search(&scan)) != NULL)
	{
		if (entry->id.relid == relid && entry->id.attnum == attnum)
		{
			found = true;
			hash_seq_term(&scan);
			break;
		}
	}
	LWLockRelease(KeyringLock());
	return found;
}

bool
kmgr_tablespace_key_kept(Oid spcoid)
{
	bool		found;

	if (tsp_hash == NULL)
		return false;
	LWLockAcquire(KeyringLock(), LW_SHARED);
	found = hash_search(tsp_hash, &spcoid, HASH_FIND, NULL) != NULL;
	LWLockRelease(KeyringLock());
	return found;
}

void
kmgr_set_missing_users(const uint32 *ids, int n)
{
	int			i;

	if (missing_tsp == NULL)
		return;
	missing_tsp->nusers = 0;
	for (i = 0; i < n && i < KMGR_HASH_ENTRIES; i++)
		missing_tsp->users[missing_tsp->nusers++] = ids[i];
	keyring_generation_advance();
}

int
kmgr_missing_users(uint32 **ids)
{
	int			i;

	*ids = NULL;
	if (missing_tsp == NULL || missing_tsp->nusers == 0)
		return 0;
	*ids = palloc(sizeof(uint32) * missing_tsp->nusers);
	for (i = 0; i < missing_tsp->nusers; i++)
		(*ids)[i] = missing_tsp->users[i];
	return missing_tsp->nusers;
}

bool
kmgr_user_key_missing(Oid userid)
{
	int			i;

	if (missing_tsp == NULL)
		return false;
	for (i = 0; i < missing_tsp->nusers; i++)
		if (missing_tsp->users[i] == userid)
			return true;
	return false;
}

static const unsigned char *
current_master_key(void)
{
	return G_EncryptData->masterkey->master_key;
}

/* ----------------------------------------------------------------
 * Keyring files
 * ----------------------------------------------------------------
 */

typedef struct KeyringFormat
{
	const char *path;
	HTAB	  **table;
	Size		record_size;
	Size		id_size;		/* the hash key: the record's first bytes */
	Size		key_offset;
	Size		keylen_offset;
	const char *duplicate_message;
} KeyringFormat;

static const KeyringFormat tablespace_keyring = {
	TABLESPACE_KEY_FILE, &tsp_hash, sizeof(TablespaceKeyEntry), sizeof(uint32),
	offsetof(TablespaceKeyEntry, key), offsetof(TablespaceKeyEntry, keylen),
	"Duplicate tablespace key information"
};

static const KeyringFormat column_keyring = {
	COLUMN_KEY_FILE, &col_hash, sizeof(ColumnKeyEntry), sizeof(ColumnKeyId),
	offsetof(ColumnKeyEntry, key), offsetof(ColumnKeyEntry, keylen),
	"Duplicate tablecol key information"
};

static int32
record_keylen(const KeyringFormat *fmt, const char *rec)
{
	int32		keylen;

	memcpy(&keylen, rec + fmt->keylen_offset, sizeof(keylen));
	return keylen;
}

/* false when the file does not exist */
static bool
read_keyring(const KeyringFormat *fmt)
{
	char		rec[sizeof(TablespaceKeyEntry)];
	int			fd;

	fd = OpenTransientFile(fmt->path, O_RDONLY | PG_BINARY);
	if (fd < 0)
	{
		if (errno == ENOENT)
			return false;
		ereport(ERROR,
				(errcode_for_file_access(),
				 errmsg("could not open file \"%s\": %m", fmt->path)));
	}

	for (;;)
	{
		int			r = read(fd, rec, fmt->record_size);
		int32		keylen;
		char	   *entry;
		bool		found;
		unsigned char clear[KMGR_KEY_TEXT_MAX];

		if (r == 0)
			break;
		if (r < 0)
			ereport(ERROR,
					(errcode_for_file_access(),
					 errmsg("could not read from file \"%s\": %m", fmt->path)));
		if (r != (int) fmt->record_size)
			ereport(ERROR,
					(errcode_for_file_access(),
					 errmsg("could not read from file \"%s\": read %d instead of %d bytes",
							fmt->path, r, (int) fmt->record_size)));

		keylen = record_keylen(fmt, rec);
		if (keylen < 0 || keylen > KMGR_KEY_TEXT_MAX || keylen % 16 != 0)
			ereport(ERROR,
					(errcode(ERRCODE_DATA_CORRUPTED),
					 errmsg("invalid key length %d in file \"%s\"", keylen, fmt->path)));

		entry = hash_search(*fmt->table, rec, HASH_ENTER_NULL, &found);
		if (entry == NULL)
			ereport(ERROR,
					(errcode(ERRCODE_OUT_OF_MEMORY),
					 errmsg("file \"%s\" holds more than %d keys", fmt->path, KMGR_HASH_ENTRIES)));
		if (found)
		{
			if (!IsUnderPostmaster)
				continue;		/* the first record wins */
			ereport(ERROR,
					(errcode(ERRCODE_DATA_CORRUPTED),
					 errmsg("%s", fmt->duplicate_message)));
		}

		memcpy(entry, rec, fmt->record_size);
		DecryptSm4((unsigned char *) rec + fmt->key_offset, keylen, clear, current_master_key());
		memset(entry + fmt->key_offset, 0, KMGR_KEY_TEXT_MAX + 1);
		memcpy(entry + fmt->key_offset, clear, keylen);
		explicit_bzero(clear, sizeof(clear));
	}
	explicit_bzero(rec, sizeof(rec));
	CloseTransientFile(fd);
	return true;
}

typedef enum KeyringWriteStage
{
	KEYRING_WRITTEN,
	KEYRING_OPEN_FAILED,
	KEYRING_WRITE_FAILED,
	KEYRING_CLOSE_FAILED
} KeyringWriteStage;

/* Writes the table of fmt under master_key into path, synced. */
static KeyringWriteStage
write_keyring(const KeyringFormat *fmt, const char *path, const unsigned char *master_key)
{
	HASH_SEQ_STATUS scan;
	char	   *entry;
	char		rec[sizeof(TablespaceKeyEntry)];
	int			fd;
	int			save_errno;

	fd = OpenTransientFile(path, O_RDWR | O_CREAT | O_TRUNC | PG_BINARY);
	if (fd < 0)
		return KEYRING_OPEN_FAILED;

	hash_seq_init(&scan, *fmt->table);
	while ((entry = hash_seq_search(&scan)) != NULL)
	{
		int32		keylen = record_keylen(fmt, entry);

		memset(rec, 0, sizeof(rec));
		memcpy(rec, entry, fmt->record_size);
		memset(rec + fmt->key_offset, 0, KMGR_KEY_TEXT_MAX + 1);
		EncryptSm4((unsigned char *) entry + fmt->key_offset, keylen,
				   (unsigned char *) rec + fmt->key_offset, master_key);
		errno = 0;
		if (write(fd, rec, fmt->record_size) != (ssize_t) fmt->record_size)
		{
			save_errno = errno ? errno : ENOSPC;
			hash_seq_term(&scan);
			goto failed;
		}
	}
	if (pg_fsync(fd) != 0)
	{
		save_errno = errno;
		goto failed;
	}
	if (CloseTransientFile(fd) != 0)
	{
		save_errno = errno;
		unlink(path);
		errno = save_errno;
		return KEYRING_CLOSE_FAILED;
	}
	return KEYRING_WRITTEN;

failed:
	CloseTransientFile(fd);
	unlink(path);
	errno = save_errno;
	return KEYRING_WRITE_FAILED;
}

bool
keyring_write_file(bool tablespaces, const char *path, const unsigned char *master_key)
{
	return write_keyring(tablespaces ? &tablespace_keyring : &column_keyring,
						 path, master_key) == KEYRING_WRITTEN;
}

/*
 * Rewrites a keyring file through its temporary copy (lock held).  A
 * failure is reported at elevel; the old file then stays in place.
 */
static bool
rewrite_keyring(const KeyringFormat *fmt, int elevel)
{
	char		tmppath[MAXPGPATH];

	KeyListKind kind = fmt == &tablespace_keyring ? KEY_LIST_TABLESPACES : KEY_LIST_COLUMNS;

	snprintf(tmppath, sizeof(tmppath), "%s%s", fmt->path, KEY_FILE_TEMP_SUFFIX);
	switch (write_keyring(fmt, tmppath, current_master_key()))
	{
		case KEYRING_WRITTEN:
			break;
		case KEYRING_OPEN_FAILED:
			ereport(elevel,
					(errcode_for_file_access(),
					 errmsg("could not open temporary keyring file \"%s\": %m", tmppath)));
			return false;
		case KEYRING_WRITE_FAILED:
			ereport(elevel,
					(errcode_for_file_access(),
					 errmsg("could not write temporary keyring file \"%s\": %m", tmppath)));
			return false;
		case KEYRING_CLOSE_FAILED:
			ereport(elevel,
					(errcode_for_file_access(),
					 errmsg("could not close temporary keyring file \"%s\": %m", tmppath)));
			return false;
	}
	/* the key list never names a key that the file does not hold */
	if (!keylist_before_rewrite(kind, elevel))
	{
		unlink(tmppath);
		return false;
	}
	vaultline_test_step("key list trimmed");
	if (durable_rename(tmppath, fmt->path, elevel) != 0)
		return false;
	vaultline_test_step("key file renamed");
	keylist_after_rewrite(kind);
	return true;
}

int
kmgr_key_ids(bool tablespaces, uint32 **ids)
{
	HTAB	   *table = tablespaces ? tsp_hash : col_hash;
	HASH_SEQ_STATUS scan;
	int			width = tablespaces ? 1 : 3;
	int			n = 0;
	void	   *entry;

	*ids = NULL;
	if (table == NULL)
		return 0;
	*ids = palloc(sizeof(uint32) * width * Max(hash_get_num_entries(table), 1));
	hash_seq_init(&scan, table);
	while ((entry = hash_seq_search(&scan)) != NULL)
	{
		if (tablespaces)
			(*ids)[n] = ((TablespaceKeyEntry *) entry)->spcoid;
		else
		{
			const ColumnKeyId *id = &((ColumnKeyEntry *) entry)->id;

			(*ids)[n * 3] = id->nspid;
			(*ids)[n * 3 + 1] = id->relid;
			(*ids)[n * 3 + 2] = (uint32) id->attnum;
		}
		n++;
	}
	/* a key that replay may still bring back stays named */
	if (tablespaces && missing_tsp != NULL && missing_tsp->count > 0)
	{
		int			i;

		*ids = repalloc(*ids, sizeof(uint32) * (n + missing_tsp->count));
		for (i = 0; i < missing_tsp->count; i++)
			if (hash_search(tsp_hash, &missing_tsp->spcoid[i], HASH_FIND, NULL) == NULL)
				(*ids)[n++] = missing_tsp->spcoid[i];
	}
	return n;
}

void
update_tspkeyring_file(void)
{
	elog(LOG, "pid = %d, MyProcPid = %d", MyProcPid, MyProcPid);
	(void) rewrite_keyring(&tablespace_keyring, ERROR);
}

void
update_colkeyring_file(void)
{
	(void) rewrite_keyring(&column_keyring, ERROR);
}

void
InitializeKmgr(void)
{
	kmgr_finish_master_key_change();
	if (!read_master_key_file() || !read_keyring(&tablespace_keyring) ||
		!read_keyring(&column_keyring))
		ereport(ERROR,
				(errcode(ERRCODE_UNDEFINED_FILE),
				 errmsg("please check wallet kerying file.")));
	kmgr_check_master_key();
}

/* ----------------------------------------------------------------
 * Key generation and checks
 * ----------------------------------------------------------------
 */

void
ScryptGenKeyLib(KeyGenRequest *req)
{
	bool		device_key = (req->kind[0] == 'T' || req->kind[0] == 'C') &&
		req->tspid != DEVICE_EXEMPT_OID && req->nspid != DEVICE_EXEMPT_OID;

	if (!G_EncryptData->builtin && device_key)
	{
		int32		status = 0;
		char		msg[DCRYPT_MSG_SIZE];

		memset(msg, 0, sizeof(msg));
		if (dcryptsw == NULL || dcryptsw->DcryptGenKey == NULL)
			ScryptRaiseStatus(DCRYPT_GENKEY_ERROR, "the cipher library is not bound in this process");
		ScryptOpenDeviceForKeys();
		dcryptsw->DcryptGenKey(req, G_TdeData, Tde_KeypwdHeader(), &status, msg);
		ScryptRaiseStatus(status, msg);
		req->key[KMGR_KEY_TEXT_MAX] = '\0';
		if (req->keylen < 0 || req->keylen > KMGR_KEY_TEXT_MAX)
			ScryptRaiseStatus(DCRYPT_GENKEY_ERROR, "the cipher library made a key of an invalid length");
		return;
	}
	else
	{
		int			n = G_EncryptData->masterkey->max_key_len;

		if (n < 2 || n > KMGR_KEY_TEXT_MAX)
			ereport(ERROR,
					(errcode(ERRCODE_DATA_CORRUPTED),
					 errmsg("invalid maximum key length %d in master key file", n)));
		if (GEN_SALT(req->key, n) != 0)
			ereport(ERROR,
					(errcode(ERRCODE_INTERNAL_ERROR),
					 errmsg("could not generate a random key")));
		req->keylen = strlen(req->key);
	}
}

void
EncKeyCheck(const char *key)
{
	const char *p;
	bool		digit = false;
	bool		letter = false;

	if (key == NULL)
		return;
	kmgr_require_loaded();
	if ((int64) strlen(key) > G_EncryptData->masterkey->max_key_len)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("invalid value for \"enckey\" option"),
				 errdetail("The key length should be less than the maximum key length of the algorithm.")));
	for (p = key; *p; p++)
	{
		if (*p >= '0' && *p <= '9')
			digit = true;
		else if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))
			letter = true;
	}
	if (!digit)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("invalid value for \"enckey\" option"),
				 errdetail("It should be contain at least one number.")));
	if (!letter)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("invalid value for \"enckey\" option"),
				 errdetail("It should be contain at least one character.")));
}

/* ----------------------------------------------------------------
 * Tablespace keys
 * ----------------------------------------------------------------
 */

void
SetEncryptTabspc(EncryptOptionRecord *opt)
{
	TablespaceKeyEntry newent;
	TablespaceKeyEntry previous;
	TablespaceKeyEntry *entry;
	bool		found;
	bool		in_recovery = RecoveryInProgress();

	kmgr_require_loaded();

	memset(&newent, 0, sizeof(newent));
	newent.spcoid = opt->objid;
	if (opt->objname)
		strlcpy(newent.name, opt->objname, sizeof(newent.name));
	if (opt->key)
	{
		size_t		len = strlen(opt->key);

		if (len > KMGR_KEY_TEXT_MAX)
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
					 errmsg("tablespace key of %zu characters is longer than %d characters",
							len, KMGR_KEY_TEXT_MAX)));
		memcpy(newent.key, opt->key, len);
		newent.keylen = (int32) len;
	}
	else
	{
		KeyGenRequest req;

		memset(&req, 0xff, sizeof(req));
		memset(req.kind, 0, sizeof(req.kind));
		req.kind[0] = 'T';
		req.tspid = opt->objid;
		req.key = newent.key;
		req.keylen = 16;
		ScryptGenKeyLib(&req);
		newent.keylen = req.keylen;
	}
	newent.keylen = KMGR_ROUND_KEY_LEN(newent.keylen);

	/* the WAL record must carry the whole key; it is never cut */
	if (newent.keylen > TSP_WAL_KEY_MAX)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("tablespace key of %d bytes is longer than the %d bytes the write-ahead log record holds",
						newent.keylen, TSP_WAL_KEY_MAX)));
	if (GEN_SALT(newent.salt, KMGR_SALT_SIZE) != 0)
		ereport(ERROR,
				(errcode(ERRCODE_INTERNAL_ERROR),
				 errmsg("could not generate a random salt")));

	KeyringLockExclusive();
	entry = hash_search(tsp_hash, &newent.spcoid, HASH_ENTER_NULL, &found);
	if (entry == NULL)
	{
		LWLockRelease(KeyringLock());
		ereport(ERROR,
				(errcode(ERRCODE_OUT_OF_MEMORY),
				 errmsg("more than %d tablespace keys", KMGR_HASH_ENTRIES)));
	}
	if (found && IsUnderPostmaster && !in_recovery)
	{
		LWLockRelease(KeyringLock());
		ereport(ERROR,
				(errcode(ERRCODE_DUPLICATE_OBJECT),
				 errmsg("Duplicate tablespace key information")));
	}
	if (found)
		memcpy(&previous, entry, sizeof(previous));
	memcpy(entry, &newent, sizeof(newent));
	forget_missing(newent.spcoid);

	/*
	 * Logged before the file is written: a key in the file always has
	 * records that replay settles by their transaction's outcome.
	 */
	if (!in_recovery)
	{
		log_tablespace_change(newent.spcoid, true);
		EncrypttspXlog(entry->spcoid, entry->name, entry->key, entry->keylen);
		XLogFlush(XactLastRecEnd);
		vaultline_test_step("tablespace key records");
	}

	/* the key is in the file before anything may commit on it */
	if (!rewrite_keyring(&tablespace_keyring, WARNING))
	{
		if (found)
			memcpy(entry, &previous, sizeof(previous));
		else
			hash_search(tsp_hash, &newent.spcoid, HASH_REMOVE, NULL);
		LWLockRelease(KeyringLock());
		explicit_bzero(newent.key, sizeof(newent.key));
		ereport(ERROR,
				(errcode(ERRCODE_IO_ERROR),
				 errmsg("could not store the key of tablespace \"%s\"", newent.name)));
	}
	if (!in_recovery)
		remember_change(newent.spcoid, true, InvalidTransactionId, NULL, &tsp_changes);
	LWLockRelease(KeyringLock());
	if (!in_recovery)
		vaultline_test_step("tablespace key file");
	explicit_bzero(&newent, sizeof(newent));
	explicit_bzero(&previous, sizeof(previous));
}

void
DropEncryptTabspc(EncryptOptionRecord *opt)
{
	TablespaceKeyEntry *entry;
	bool		found;

	KeyringLockExclusive();
	entry = hash_search(tsp_hash, &opt->objid, HASH_FIND, NULL);
	if (entry && entry == TblspcFile)
		TblspcFile = NULL;
	if (entry)
	{
		/* kept, so that an abort can put it back */
		remember_change(opt->objid, false, InvalidTransactionId, entry, &tsp_changes);
		if (!RecoveryInProgress())
			log_tablespace_change(opt->objid, false);
	}
	else if (!RecoveryInProgress() && tablespace_key_missing(opt->objid))
	{
		MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);

		/* the list stops naming the lost key once the drop commits */
		missing_dropped = lappend_oid(missing_dropped, opt->objid);
		MemoryContextSwitchTo(old);
		log_tablespace_change(opt->objid, false);
	}
	hash_search(tsp_hash, &opt->objid, HASH_REMOVE, &found);
	if (found)
		keyring_dirty = true;
	LWLockRelease(KeyringLock());
}

/* the record that ties a tablespace key to the current transaction */
static void
log_tablespace_change(Oid spcoid, bool created)
{
	(void) GetCurrentTransactionId();
	XLogBeginInsert();
	XLogRegisterData((char *) &spcoid, sizeof(Oid));
	(void) XLogInsert(VAULTLINE_RMGR_MASTER_KEY,
					  created ? TSP_KEY_XLOG_CREATED : TSP_KEY_XLOG_DROPPED);
}

static void
remember_change(Oid spcoid, bool created, TransactionId xid, const TablespaceKeyEntry *saved,
				List **list)
{
	MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
	TablespaceKeyChange *c = palloc0(sizeof(TablespaceKeyChange));

	c->spcoid = spcoid;
	c->created = created;
	c->xid = xid;
	if (saved)
		memcpy(&c->saved, saved, sizeof(c->saved));
	*list = lappend(*list, c);
	MemoryContextSwitchTo(old);
}

static void
forget_changes(List **list)
{
	ListCell   *lc;

	foreach(lc, *list)
	{
		TablespaceKeyChange *c = lfirst(lc);

		explicit_bzero(&c->saved, sizeof(c->saved));
		pfree(c);
	}
	list_free(*list);
	*list = NIL;
}

/* puts the entry of a change back as it was before it (lock held) */
static void
undo_change(const TablespaceKeyChange *c)
{
	if (c->created)
	{
		if (TblspcFile && TblspcFile->spcoid == c->spcoid)
			TblspcFile = NULL;
		hash_search(tsp_hash, &c->spcoid, HASH_REMOVE, NULL);
	}
	else
	{
		TablespaceKeyEntry *entry = hash_search(tsp_hash, &c->spcoid, HASH_ENTER_NULL, NULL);

		if (entry)
			memcpy(entry, &c->saved, sizeof(*entry));
	}
}

/*
 * At abort: the key changes of the transaction undone, newest first, and
 * tspkey.kr written again.  A failure to write only warns: the next change
 * or replay writes the file.
 */
static void
undo_tablespace_changes(void)
{
	int			i;

	if (tsp_changes == NIL)
		return;
	KeyringLockExclusive();
	for (i = list_length(tsp_changes) - 1; i >= 0; i--)
	{
		TablespaceKeyChange *c = list_nth(tsp_changes, i);

		undo_change(c);
		/* a drop undone: its folder may have lost the mark */
		if (!c->created)
			marks_ensure_tablespace(c->spcoid);
	}
	if (rewrite_keyring(&tablespace_keyring, WARNING))
		keyring_dirty = false;
	LWLockRelease(KeyringLock());
	forget_changes(&tsp_changes);
}

/* ----------------------------------------------------------------
 * Replay of the key changes and of their transactions' ends
 * ----------------------------------------------------------------
 */

void
kmgr_tablespace_key_redo(XLogReaderState *record)
{
	uint8		info = XLogRecGetInfo(record) & ~XLR_INFO_MASK;
	Oid			spcoid;
	TablespaceKeyEntry *entry = NULL;

	if (XLogRecGetDataLen(record) < sizeof(Oid))
		ereport(PANIC, (errmsg("tablespace key change record too short")));
	memcpy(&spcoid, XLogRecGetData(record), sizeof(Oid));
	if (info == TSP_KEY_XLOG_DROPPED && tsp_hash != NULL)
	{
		bool		missing;

		LWLockAcquire(KeyringLock(), LW_SHARED);
		entry = hash_search(tsp_hash, &spcoid, HASH_FIND, NULL);
		missing = entry == NULL && tablespace_key_missing(spcoid);
		LWLockRelease(KeyringLock());
		if (entry == NULL && !missing)
			return;				/* nothing to drop */
	}
	remember_change(spcoid, info == TSP_KEY_XLOG_CREATED, XLogRecGetXid(record), NULL,
					&tsp_replayed);
}

/* the outcome of a replayed change's transaction is known (lock held) */
static bool
settle_replayed(const TablespaceKeyChange *c, bool committed)
{
	if (c->created == committed)
		return false;			/* a key made for good, or a drop undone */
	if (TblspcFile && TblspcFile->spcoid == c->spcoid)
		TblspcFile = NULL;
	hash_search(tsp_hash, &c->spcoid, HASH_REMOVE, NULL);
	/* the tablespace is gone: a key that was lost is no longer expected */
	forget_missing(c->spcoid);
	ereport(LOG,
			(errmsg("tablespace key of tablespace %u removed by replay: its %s",
					c->spcoid, c->created ? "creation did not commit" : "drop committed")));
	return true;
}

/*
 * Settles the replayed changes of transaction xid (InvalidTransactionId:
 * of every transaction before oldest, or of all when that is invalid too).
 */
static void
settle_replayed_changes(TransactionId xid, bool isCommit, TransactionId oldest, bool all)
{
	ListCell   *lc;
	bool		changed = false;

	if (tsp_replayed == NIL || tsp_hash == NULL)
		return;
	KeyringLockExclusive();
	foreach(lc, tsp_replayed)
	{
		TablespaceKeyChange *c = lfirst(lc);
		bool		committed;

		if (TransactionIdIsValid(xid))
		{
			/* tablespaces are made and dropped only at the top level */
			if (!TransactionIdEquals(c->xid, xid))
				continue;
			committed = isCommit;
		}
		else if (all || (TransactionIdIsValid(c->xid) && TransactionIdPrecedes(c->xid, oldest)))
			committed = TransactionIdIsValid(c->xid) && TransactionIdDidCommit(c->xid);
		else
			continue;
		if (settle_replayed(c, committed))
			changed = true;
		else if (committed)
			marks_ensure_tablespace(c->spcoid);
		pfree(c);
		tsp_replayed = foreach_delete_current(tsp_replayed, lc);
	}
	if (changed && !rewrite_keyring(&tablespace_keyring, WARNING))
	{
		LWLockRelease(KeyringLock());
		ereport(PANIC,
				(errmsg("could not write \"%s\" after replaying the end of a transaction",
						TABLESPACE_KEY_FILE)));
	}
	LWLockRelease(KeyringLock());
}

void
kmgr_tablespace_xact_redo(TransactionId xid, bool isCommit)
{
	settle_replayed_changes(xid, isCommit, InvalidTransactionId, false);
}

void
kmgr_tablespace_redo_running(TransactionId oldest_running)
{
	settle_replayed_changes(InvalidTransactionId, false, oldest_running,
							!TransactionIdIsValid(oldest_running));
}

/*
 * At commit: writes tspkey.kr when this process removed a key.  The
 * transaction has committed, so a failure only warns; the flag stays set
 * and the next commit tries again.
 */
void
AtExec_FlushKeryingFile(void)
{
	ListCell   *lc;

	marks_note_tablespace_drop(InvalidOid);
	/* the tablespaces made by this transaction, committed now, get their mark */
	foreach(lc, tsp_changes)
	{
		TablespaceKeyChange *c = lfirst(lc);

		if (c->created)
			marks_ensure_tablespace(c->spcoid);
	}
	forget_changes(&tsp_changes);
	if (missing_dropped != NIL)
	{
		ListCell   *lc;

		KeyringLockExclusive();
		foreach(lc, missing_dropped)
			forget_missing(lfirst_oid(lc));
		LWLockRelease(KeyringLock());
		list_free(missing_dropped);
		missing_dropped = NIL;
		keyring_dirty = true;
	}
	if (!keyring_dirty)
		return;
	KeyringLockExclusive();
	if (rewrite_keyring(&tablespace_keyring, WARNING))
		keyring_dirty = false;
	LWLockRelease(KeyringLock());
}

void
EncrypttspXlog(Oid spcoid, const char *name, const char *key, int keylen)
{
	TablespaceKeyWalRecord rec;

	if (keylen < 0 || keylen > TSP_WAL_KEY_MAX || keylen % 16 != 0)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("tablespace key of %d bytes does not fit the write-ahead log record",
						keylen)));
	memset(&rec, 0, sizeof(rec));
	rec.spcoid = spcoid;
	strlcpy(rec.name, name, sizeof(rec.name));
	rec.keylen = keylen;
	EncryptSm4((const unsigned char *) key, keylen, rec.key, current_master_key());

	XLogBeginInsert();
	XLogRegisterData((char *) &rec, sizeof(rec));
	(void) XLogInsert(QH_RMGR_TABLESPACE_KEY, 0);
}

char *
DecrypttspXlog(char *recdata)
{
	TablespaceKeyWalRecord rec;
	char	   *key;

	memcpy(&rec, recdata, sizeof(rec));
	if (rec.keylen < 0 || rec.keylen > TSP_WAL_KEY_MAX || rec.keylen % 16 != 0)
		ereport(PANIC,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("invalid key length %d in tablespace key record of tablespace %u",
						rec.keylen, rec.spcoid)));
	if (G_EncryptData == NULL || G_EncryptData->masterkey->algorithm[0] == '\0')
		ereport(PANIC,
				(errcode(ERRCODE_KEY_STATE),
				 errmsg("tablespace key record of tablespace %u cannot be replayed without the wallet",
						rec.spcoid)));
	key = palloc0(rec.keylen + 1);
	/* replay's position: the record follows the one replayed last */
	DecryptSm4(rec.key, rec.keylen, (unsigned char *) key,
			   RecoveryInProgress() ? kmgr_master_key_at(GetXLogReplayRecPtr(NULL)) :
			   current_master_key());
	return key;
}

/* ----------------------------------------------------------------
 * Column keys: served and counted; changes come only as pending nodes
 * ----------------------------------------------------------------
 */

static bool
pending_visible(const ColumnKeyPending *p)
{
	return p->nestlevel <= GetCurrentTransactionNestLevel();
}

static void
clear_pending(void)
{
	ListCell   *lc;

	foreach(lc, colpendinglist)
	{
		ColumnKeyPending *p = lfirst(lc);

		pfree(p->entry);
		pfree(p);
	}
	list_free(colpendinglist);
	colpendinglist = NIL;
}

void
AtExec_EnccolPending(void)
{
	ListCell   *lc;
	List	   *added = NIL;

	if (colpendinglist == NIL)
		return;
	KeyringLockExclusive();
	foreach(lc, colpendinglist)
	{
		ColumnKeyPending *p = lfirst(lc);
		ColumnKeyEntry *entry;
		bool		found;

		if (p->action == COLUMN_KEY_ADD)
		{
			ColumnKeyId *id = palloc(sizeof(ColumnKeyId));

			*id = p->entry->id;
			added = lappend(added, id);
			entry = hash_search(col_hash, &p->entry->id, HASH_ENTER_NULL, &found);
			if (entry == NULL || found)
			{
				clear_pending();
				LWLockRelease(KeyringLock());
				ereport(ERROR, (errmsg("Duplicate encrypted columns.")));
			}
			memcpy(entry, p->entry, sizeof(*entry));
		}
		else if (p->action == COLUMN_KEY_DROP)
		{
			hash_search(col_hash, &p->entry->id, HASH_REMOVE, &found);
			if (!found)
			{
				clear_pending();
				LWLockRelease(KeyringLock());
				ereport(ERROR, (errmsg("encrypted column not found.")));
			}
		}
		else
		{
			clear_pending();
			LWLockRelease(KeyringLock());
			ereport(ERROR, (errmsg("error encrypted column operation.")));
		}
	}
	clear_pending();
	update_colkeyring_file();
	LWLockRelease(KeyringLock());
	/* the new keys' columns are marked in this database (values may use them already) */
	foreach(lc, added)
	{
		ColumnKeyId *id = lfirst(lc);

		marks_ensure_column(id->relid, id->attnum, WARNING);
	}
	list_free_deep(added);
}

void
FreePendingList(bool all)
{
	ListCell   *lc;
	int			level = GetCurrentTransactionNestLevel();

	if (all)
	{
		list_free(missing_dropped);
		missing_dropped = NIL;
		undo_tablespace_changes();
		clear_pending();
		marks_after_abort();
		return;
	}
	foreach(lc, colpendinglist)
	{
		ColumnKeyPending *p = lfirst(lc);

		if (p->nestlevel >= level)
		{
			pfree(p->entry);
			pfree(p);
			colpendinglist = foreach_delete_current(colpendinglist, lc);
		}
	}
}

static const ColumnKeyPending *
find_pending(Oid nspid, Oid relid, int32 attnum, bool any_attribute)
{
	ListCell   *lc;

	foreach(lc, colpendinglist)
	{
		ColumnKeyPending *p = lfirst(lc);

		if (pending_visible(p) && p->entry->id.relid == relid &&
			(any_attribute || (p->entry->id.nspid == nspid && p->entry->id.attnum == attnum)))
			return p;
	}
	return NULL;
}

/* ----------------------------------------------------------------
 * Lookups
 * ----------------------------------------------------------------
 */

/* bytes of a key that fit a request's buffer (max key length + 1) */
static int
request_copy_len(int32 keylen)
{
	int32		max = G_EncryptData->masterkey->max_key_len;

	return Min(keylen, Max(max, 0));
}

void
KeyringGetKey(KeyRequest *req)
{
	kmgr_require_loaded();
	LWLockAcquire(KeyringLock(), LW_SHARED);
	switch (req->keytype)
	{
		case KEY_TYPE_TABLESPACE:
			{
				TablespaceKeyEntry *entry = hash_search(tsp_hash, &req->objid, HASH_FIND, NULL);

				TblspcFile = entry;
				if (entry == NULL && tablespace_key_missing(req->objid))
				{
					LWLockRelease(KeyringLock());
					missing_key_error(req->objid);
				}
				if (entry)
					memcpy(req->key, entry->key, request_copy_len(entry->keylen));
				req->found = entry != NULL;
				break;
			}
		case KEY_TYPE_COLUMN:
			{
				ColumnKeyId id = {req->nspid, req->objid, req->attnum};
				ColumnKeyEntry *entry = hash_search(col_hash, &id, HASH_FIND, NULL);

				if (entry == NULL)
				{
					const ColumnKeyPending *p = find_pending(id.nspid, id.relid, id.attnum, false);

					entry = p ? p->entry : NULL;
				}
				if (entry)
					memcpy(req->key, entry->key, request_copy_len(entry->keylen));
				req->found = entry != NULL;
				break;
			}
		case KEY_TYPE_RELFILE:
			{
				UleUserKeyEntry *user = req->relfile ? ULE_GetKeyByRelFileNode(req->relfile) : NULL;

				if (user)
					memcpy(req->key, user->key, request_copy_len(Min(user->keylen, ULE_KEY_MAX)));
				req->found = user != NULL;
				break;
			}
		default:
			LWLockRelease(KeyringLock());
			ereport(ERROR, (errmsg("unknown key type.")));
	}
	LWLockRelease(KeyringLock());
}

bool
KeyringKeyExists(KeyRequest *req, int kind)
{
	bool		exists = false;

	if (!IsPostmasterEnvironment &&
		(req->objid == DEFAULT_TABLESPACE_OID || req->objid == GLOBAL_TABLESPACE_OID))
	{
		pfree(req);
		return false;
	}
	if (kind < 1 || kind > 3)
		ereport(ERROR, (errmsg("unknown key enc type.")));
	if (tsp_hash == NULL)
	{
		pfree(req);
		return false;
	}

	LWLockAcquire(KeyringLock(), LW_SHARED);
	if (kind == 1)
	{
		exists = hash_search(tsp_hash, &req->objid, HASH_FIND, NULL) != NULL;
		if (!exists && tablespace_key_missing(req->objid))
		{
			Oid			spcoid = req->objid;

			LWLockRelease(KeyringLock());
			pfree(req);
			missing_key_error(spcoid);
		}
	}
	else if (kind == 2)
	{
		HASH_SEQ_STATUS scan;
		ColumnKeyEntry *entry;

		hash_seq_init(&scan, col_hash);
		while ((entry = hash_seq_search(&scan)) != NULL)
		{
			if (entry->id.relid == req->objid)
			{
				exists = true;
				hash_seq_term(&scan);
				break;
			}
		}
		if (!exists)
			exists = find_pending(0, req->objid, 0, true) != NULL;
	}
	else
	{
		ColumnKeyId id = {req->nspid, req->objid, req->attnum};

		exists = hash_search(col_hash, &id, HASH_FIND, NULL) != NULL ||
			find_pending(id.nspid, id.relid, id.attnum, false) != NULL;
	}
	LWLockRelease(KeyringLock());
	pfree(req);
	return exists;
}

bool
tabcol_isencrypted(Oid relid)
{
	KeyRequest *req;

	if (relid < FirstNormalObjectId)
		return false;
	req = palloc0(sizeof(KeyRequest));
	req->objid = relid;
	req->keytype = KEY_TYPE_COLUMN;
	return KeyringKeyExists(req, 2);
}

bool
column_isencrypted(Oid relid, Oid nspid, AttrNumber attnum)
{
	KeyRequest *req;

	if (relid < FirstNormalObjectId)
		return false;
	if (nspid == InvalidOid)
		nspid = get_rel_namespace(relid);
	req = palloc0(sizeof(KeyRequest));
	req->objid = relid;
	req->nspid = nspid;
	req->attnum = attnum;
	req->keytype = KEY_TYPE_COLUMN;
	return KeyringKeyExists(req, 3);
}

/*
 * The answers of tablespace_isencrypted this process keeps, every page
 * read or written asking it: they hold while the keyring's generation
 * stays the one they were read under.
 */
#define SPACE_ANSWERS 8
static struct
{
	uint64		generation;
	int			count;
	Oid			spcoid[SPACE_ANSWERS];
	bool		encrypted[SPACE_ANSWERS];
} space_answers;

bool
tablespace_isencrypted(Oid spcoid)
{
	bool		exists;
	bool		missing;
	uint64		generation;
	int			i;

	if (!IsPostmasterEnvironment &&
		(spcoid == DEFAULT_TABLESPACE_OID || spcoid == GLOBAL_TABLESPACE_OID))
		return false;
	if (tsp_hash == NULL)
		return false;
	generation = KeyringGeneration();
	if (generation != 0 && generation == space_answers.generation)
	{
		for (i = 0; i < space_answers.count; i++)
			if (space_answers.spcoid[i] == spcoid)
				return space_answers.encrypted[i];
	}
	LWLockAcquire(KeyringLock(), LW_SHARED);
	exists = hash_search(tsp_hash, &spcoid, HASH_FIND, NULL) != NULL;
	missing = !exists && tablespace_key_missing(spcoid);
	LWLockRelease(KeyringLock());
	if (!missing && generation != 0)
	{
		/* kept for the generation read before asking */
		if (space_answers.generation != generation)
		{
			space_answers.generation = generation;
			space_answers.count = 0;
		}
		i = space_answers.count < SPACE_ANSWERS ? space_answers.count++ : spcoid % SPACE_ANSWERS;
		space_answers.spcoid[i] = spcoid;
		space_answers.encrypted[i] = exists;
	}
	/*
	 * Pages are read and written through here: the answer comes from the
	 * key tables in shared memory alone, never from the catalog, whose
	 * pages may be what the buffer manager is reading.  DROP TABLESPACE
	 * asks once the tablespace is gone: the lost key goes with it.
	 */
	if (missing)
	{
		if (marks_tablespace_drop_attempted(spcoid))
			return true;
		missing_key_error(spcoid);
	}
	return exists;
}

/* entries of a key table; none before shared memory is attached */
static long
key_count(HTAB *table)
{
	return table ? hash_get_num_entries(table) : 0;
}

/*
 * Whether a key of a tablespace that exists is kept.  A key left by a
 * tablespace that is gone (a stop before the file was written again) does
 * not count.
 */
static bool
tablespace_key_in_use(void)
{
	HASH_SEQ_STATUS scan;
	TablespaceKeyEntry *entry;
	Oid		   *oids;
	int			n = 0;
	int			i;
	bool		used = false;

	if (tsp_hash == NULL || key_count(tsp_hash) == 0)
		return false;
	oids = palloc(sizeof(Oid) * KMGR_HASH_ENTRIES);
	LWLockAcquire(KeyringLock(), LW_SHARED);
	hash_seq_init(&scan, tsp_hash);
	while ((entry = hash_seq_search(&scan)) != NULL)
		if (n < KMGR_HASH_ENTRIES)
			oids[n++] = entry->spcoid;
	LWLockRelease(KeyringLock());
	for (i = 0; i < n && !used; i++)
		used = SearchSysCacheExists1(TABLESPACEOID, ObjectIdGetDatum(oids[i]));
	pfree(oids);
	return used;
}

void
KeyringTspNum(const char *extname)
{
	if (pg_strcasecmp(extname, "vaultline") == 0 &&
		(key_count(col_hash) > 0 || tablespace_key_in_use()))
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("cannot drop extension \"%s\" because encryption tablepace exist ",
						extname)));
}

Datum
Scrypt_hashnum(PG_FUNCTION_ARGS)
{
	int32		kind = PG_GETARG_INT32(0);

	if (kind == 0)
		PG_RETURN_INT32((int32) key_count(tsp_hash));
	if (kind == 1)
		PG_RETURN_INT32((int32) key_count(col_hash));
	ereport(ERROR, (errmsg("error type.")));
	PG_RETURN_NULL();
}
