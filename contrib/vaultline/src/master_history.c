/*
 * master_history.c
 *	  The master-key history (masterkey.hist), the check of the master key
 *	  at start, the master-key WAL record and the master key that replay
 *	  deciphers a logged key record with.
 *
 * Every record that carries a key enciphered under the master key (a
 * tablespace key, a user key) is written under the keyring lock, and
 * MASTER KEY logs its record under the same lock: the records before the
 * master-key record in the WAL were enciphered under the old key, those
 * after it under the new one.  Replay may start before a master-key record
 * whose change the keyring files already hold (a stop before the next
 * checkpoint); the history then gives the old key for the records before
 * it.  Entries that no replay can need any more (before the redo point of
 * the last completed checkpoint or restart point) leave the file at the
 * next change; no other limit drops one, so a start always finds the key
 * of every record it replays.
 */
#include "postgres.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access/xlog.h"
#include "access/xlog_internal.h"
#include "access/xloginsert.h"
#include "access/xlogrecovery.h"
#include "catalog/pg_control.h"
#include "common/controldata_utils.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "storage/lwlock.h"
#include "utils/memutils.h"

#include "kmgr.h"
#include "keylist.h"
#include "master_history.h"
#include "sm_crypt.h"

#define MASTER_CHECK_LABEL		"vaultline master key check"
#define MASTER_HISTORY_MAGIC	"VLMKHIS1"

typedef struct MasterHistoryHeader
{
	char		magic[8];
	uint32		count;
	uint32		zero;
	unsigned char check[MASTER_CHECK_SIZE];
} MasterHistoryHeader;

typedef struct MasterHistoryItem
{
	uint64		until;
	unsigned char key[KMGR_MASTER_KEY_SIZE];
} MasterHistoryItem;

StaticAssertDecl(sizeof(MasterHistoryHeader) == 32, "master history header");
StaticAssertDecl(sizeof(MasterHistoryItem) == 24, "master history item");
StaticAssertDecl(sizeof(MasterKeyWalRecord) == 64, "master key record");
StaticAssertDecl(sizeof(WalletPasswordWalRecord) == 80, "wallet password record");

/* replay's copy of the history, in the startup process */
static MasterKeyHistory replay_history;
static bool replay_history_loaded = false;

void
master_key_check(const unsigned char *master_key, unsigned char check[MASTER_CHECK_SIZE])
{
	unsigned char digest[SM3_DIGEST_LENGTH];

	sm3_hmac(master_key, KMGR_MASTER_KEY_SIZE, (const unsigned char *) MASTER_CHECK_LABEL,
			 (int) strlen(MASTER_CHECK_LABEL), digest);
	memcpy(check, digest, MASTER_CHECK_SIZE);
	explicit_bzero(digest, sizeof(digest));
}

void
master_history_reserve(MasterKeyHistory *h, int n)
{
	XLogRecPtr *until;
	unsigned char (*key)[KMGR_MASTER_KEY_SIZE];
	int			capacity;

	if (n <= h->capacity)
		return;
	if (h->cxt == NULL)
		h->cxt = CurrentMemoryContext;
	capacity = Max(n, Max(16, h->capacity * 2));
	until = MemoryContextAllocZero(h->cxt, capacity * sizeof(XLogRecPtr));
	key = MemoryContextAllocZero(h->cxt, (Size) capacity * KMGR_MASTER_KEY_SIZE);
	if (h->count > 0)
	{
		memcpy(until, h->until, h->count * sizeof(XLogRecPtr));
		memcpy(key, h->key, (Size) h->count * KMGR_MASTER_KEY_SIZE);
	}
	master_history_free(h);
	h->until = until;
	h->key = key;
	h->capacity = capacity;
}

void
master_history_free(MasterKeyHistory *h)
{
	int			count = h->count;

	if (h->key)
	{
		explicit_bzero(h->key, (Size) h->capacity * KMGR_MASTER_KEY_SIZE);
		pfree(h->key);
	}
	if (h->until)
		pfree(h->until);
	h->key = NULL;
	h->until = NULL;
	h->capacity = 0;
	h->count = count;
}

/* writes all of buf; false with errno */
static bool
write_all(int fd, const void *buf, size_t size)
{
	errno = 0;
	if (write(fd, buf, size) != (ssize_t) size)
	{
		if (errno == 0)
			errno = ENOSPC;
		return false;
	}
	return true;
}

bool
master_history_write(const char *path, const MasterKeyHistory *h, const unsigned char *master_key)
{
	MasterHistoryHeader hdr;
	MasterHistoryItem it;
	int			fd;
	int			save_errno;
	int			i;
	bool		ok;

	memset(&hdr, 0, sizeof(hdr));
	memcpy(hdr.magic, MASTER_HISTORY_MAGIC, sizeof(hdr.magic));
	hdr.count = h->count;
	master_key_check(master_key, hdr.check);

	(void) unlink(path);
	fd = OpenTransientFile(path, O_RDWR | O_CREAT | O_EXCL | PG_BINARY);
	if (fd < 0)
		return false;
	ok = write_all(fd, &hdr, sizeof(hdr));
	for (i = 0; ok && i < h->count; i++)
	{
		memset(&it, 0, sizeof(it));
		it.until = h->until[i];
		EncryptSm4(h->key[i], KMGR_MASTER_KEY_SIZE, it.key, master_key);
		ok = write_all(fd, &it, sizeof(it));
	}
	explicit_bzero(&it, sizeof(it));
	if (ok && pg_fsync(fd) != 0)
		ok = false;
	if (!ok)
	{
		save_errno = errno ? errno : ENOSPC;
		CloseTransientFile(fd);
		unlink(path);
		errno = save_errno;
		return false;
	}
	if (CloseTransientFile(fd) != 0)
	{
		save_errno = errno;
		unlink(path);
		errno = save_errno;
		return false;
	}
	return true;
}

/*
 * Reads a history file; false when it does not exist.  *check_ok tells
 * whether it was written under master_key (the entries are deciphered only
 * then).
 */
static bool
read_history_file(const char *path, MasterKeyHistory *h, const unsigned char *master_key,
				  bool *check_ok)
{
	MasterHistoryHeader hdr;
	MasterHistoryItem it;
	unsigned char check[MASTER_CHECK_SIZE];
	struct stat st;
	int			fd;
	int			r;
	uint32		i;

	h->count = 0;
	*check_ok = false;
	fd = OpenTransientFile(path, O_RDONLY | PG_BINARY);
	if (fd < 0)
	{
		if (errno == ENOENT)
			return false;
		ereport(ERROR,
				(errcode_for_file_access(),
				 errmsg("could not open file \"%s\": %m", path)));
	}
	if (fstat(fd, &st) != 0)
	{
		int			save_errno = errno;

		CloseTransientFile(fd);
		errno = save_errno;
		ereport(ERROR,
				(errcode_for_file_access(),
				 errmsg("could not stat file \"%s\": %m", path)));
	}
	r = read(fd, &hdr, sizeof(hdr));
	if (r != (int) sizeof(hdr) || memcmp(hdr.magic, MASTER_HISTORY_MAGIC, sizeof(hdr.magic)) != 0 ||
		hdr.count > (uint32) ((st.st_size - sizeof(hdr)) / sizeof(MasterHistoryItem)) ||
		hdr.count > (uint32) (MaxAllocSize / KMGR_MASTER_KEY_SIZE / 2))
	{
		CloseTransientFile(fd);
		ereport(ERROR,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("invalid master key history file \"%s\"", path)));
	}
	master_key_check(master_key, check);
	*check_ok = memcmp(check, hdr.check, MASTER_CHECK_SIZE) == 0;
	if (*check_ok)
		master_history_reserve(h, (int) hdr.count);
	for (i = 0; *check_ok && i < hdr.count; i++)
	{
		if (read(fd, &it, sizeof(it)) != (ssize_t) sizeof(it))
		{
			CloseTransientFile(fd);
			ereport(ERROR,
					(errcode(ERRCODE_DATA_CORRUPTED),
					 errmsg("could not read from file \"%s\": the history ends early", path)));
		}
		h->until[i] = it.until;
		DecryptSm4(it.key, KMGR_MASTER_KEY_SIZE, h->key[i], master_key);
		h->count++;
	}
	explicit_bzero(&it, sizeof(it));
	CloseTransientFile(fd);
	return true;
}

bool
master_history_read(MasterKeyHistory *h, const unsigned char *master_key)
{
	bool		check_ok;

	if (!read_history_file(MASTER_HISTORY_FILE, h, master_key, &check_ok))
		return false;
	if (!check_ok)
		ereport(ERROR,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("the master key in \"%s\" is not the key of \"%s\"",
						MASTER_KEY_FILE, MASTER_HISTORY_FILE)));
	return true;
}

bool
master_history_is_for(const char *path, const unsigned char *master_key)
{
	MasterKeyHistory h = {0};
	bool		check_ok = false;
	volatile bool found = false;

	PG_TRY();
	{
		found = read_history_file(path, &h, master_key, &check_ok);
	}
	PG_CATCH();
	{
		FlushErrorState();
		found = false;
	}
	PG_END_TRY();
	master_history_free(&h);
	return found && check_ok;
}

void
master_history_add(MasterKeyHistory *h, XLogRecPtr at, const unsigned char *old_key,
				   XLogRecPtr keep_from)
{
	int			kept = 0;
	int			i;

	/* entries that no replay from the redo point reaches leave; none other */
	for (i = 0; i < h->count; i++)
	{
		if (h->until[i] < keep_from || h->until[i] >= at)
			continue;
		if (kept != i)
		{
			h->until[kept] = h->until[i];
			memcpy(h->key[kept], h->key[i], KMGR_MASTER_KEY_SIZE);
		}
		kept++;
	}
	if (h->count > kept)
		explicit_bzero(h->key[kept], (Size) (h->count - kept) * KMGR_MASTER_KEY_SIZE);
	if (kept >= h->capacity)
		elog(PANIC, "no room reserved in the master key history");
	h->until[kept] = at;
	memcpy(h->key[kept], old_key, KMGR_MASTER_KEY_SIZE);
	h->count = kept + 1;
}

XLogRecPtr
master_history_keep_from(void)
{
	ControlFileData *control;
	bool		crc_ok;
	XLogRecPtr	redo = InvalidXLogRecPtr;

	/*
	 * The redo point of the last completed checkpoint (on a standby, of its
	 * last restart point), where a replay after a stop would begin; not the
	 * redo point of a checkpoint that is still being made.
	 */
	LWLockAcquire(ControlFileLock, LW_SHARED);
	control = get_controlfile(DataDir, &crc_ok);
	LWLockRelease(ControlFileLock);
	if (crc_ok)
		redo = control->checkPointCopy.redo;
	pfree(control);
	return redo;
}

MasterKeyHistory *
master_history_replay_copy(void)
{
	if (!replay_history_loaded)
	{
		replay_history.cxt = TopMemoryContext;
		if (!master_history_read(&replay_history, G_EncryptData->masterkey->master_key))
			replay_history.count = 0;
		replay_history_loaded = true;
	}
	return &replay_history;
}

const unsigned char *
kmgr_master_key_at(XLogRecPtr at)
{
	MasterKeyHistory *h;
	const unsigned char *key = NULL;
	XLogRecPtr	best = InvalidXLogRecPtr;
	int			i;

	if (!RecoveryInProgress())
		return G_EncryptData->masterkey->master_key;
	h = master_history_replay_copy();
	for (i = 0; i < h->count; i++)
	{
		if (h->until[i] > at && (key == NULL || h->until[i] < best))
		{
			best = h->until[i];
			key = h->key[i];
		}
	}
	return key ? key : G_EncryptData->masterkey->master_key;
}

void
kmgr_check_master_key(void)
{
	MasterKeyHistory h = {0};
	bool		check_ok;
	const unsigned char *current = G_EncryptData->masterkey->master_key;

	if (read_history_file(MASTER_HISTORY_FILE, &h, current, &check_ok))
	{
		master_history_free(&h);
		if (!check_ok)
			ereport(FATAL,
					(errcode(ERRCODE_DATA_CORRUPTED),
					 errmsg("the master key in \"%s\" is not the key the keyring files were enciphered under",
							MASTER_KEY_FILE),
					 errdetail("\"%s\" holds the check value of another master key.",
							   MASTER_HISTORY_FILE),
					 errhint("Put back the \"%s\" of this cluster.", MASTER_KEY_FILE)));
		return;
	}
	/* a wallet made before the history existed: its key is the one in use */
	h.count = 0;
	if (!master_history_write(MASTER_HISTORY_TEMP, &h, current))
		ereport(ERROR,
				(errcode_for_file_access(),
				 errmsg("could not write to file \"%s\": %m", MASTER_HISTORY_TEMP)));
	(void) durable_rename(MASTER_HISTORY_TEMP, MASTER_HISTORY_FILE, ERROR);
}

/* ----------------------------------------------------------------
 * The master-key record
 * ----------------------------------------------------------------
 */

/* logs a record of main data alone and flushes it */
static void
log_and_flush(uint8 info, const void *data, uint32 size)
{
	XLogBeginInsert();
	XLogRegisterData((char *) data, size);
	XLogFlush(XLogInsert(VAULTLINE_RMGR_MASTER_KEY, info));
}

void
master_key_log_change(const unsigned char *old_key, const unsigned char *new_key)
{
	MasterKeyWalRecord rec;

	memset(&rec, 0, sizeof(rec));
	master_key_check(old_key, rec.old_check);
	master_key_check(new_key, rec.new_check);
	EncryptSm4(new_key, KMGR_MASTER_KEY_SIZE, rec.new_key, old_key);
	EncryptSm4(old_key, KMGR_MASTER_KEY_SIZE, rec.old_key, new_key);
	log_and_flush(MASTER_KEY_XLOG_CHANGE, &rec, sizeof(rec));
	explicit_bzero(&rec, sizeof(rec));
}

void
wallet_password_log_change(const char *pwd_digest, const unsigned char *master_key)
{
	WalletPasswordWalRecord rec;

	memset(&rec, 0, sizeof(rec));
	master_key_check(master_key, rec.key_check);
	EncryptSm4((const unsigned char *) pwd_digest, KMGR_DIGEST_HEX_SIZE, rec.digest, master_key);
	log_and_flush(WALLET_PASSWORD_XLOG, &rec, sizeof(rec));
	explicit_bzero(&rec, sizeof(rec));
}

static void
master_key_desc(StringInfo buf, XLogReaderState *record)
{
	appendStringInfo(buf, "len %u", XLogRecGetDataLen(record));
}

static const char *
master_key_identify(uint8 info)
{
	switch (info & ~XLR_INFO_MASK)
	{
		case MASTER_KEY_XLOG_CHANGE:
			return "MASTER_KEY";
		case TSP_KEY_XLOG_CREATED:
			return "TABLESPACE_KEY_CREATED";
		case TSP_KEY_XLOG_DROPPED:
			return "TABLESPACE_KEY_DROPPED";
		case WALLET_PASSWORD_XLOG:
			return "WALLET_PASSWORD";
	}
	return NULL;
}

static void
key_record_redo(XLogReaderState *record)
{
	uint8		info = XLogRecGetInfo(record) & ~XLR_INFO_MASK;

	if (info == MASTER_KEY_XLOG_CHANGE)
		master_key_redo(record);
	else if (info == TSP_KEY_XLOG_CREATED || info == TSP_KEY_XLOG_DROPPED)
		kmgr_tablespace_key_redo(record);
	else if (info == WALLET_PASSWORD_XLOG)
		wallet_password_redo(record);
	else
		ereport(PANIC, (errmsg("vaultline key record: unknown op code %u", info)));
}

/* at the end of recovery, what did not commit never will */
static void
key_record_cleanup(void)
{
	kmgr_tablespace_redo_running(InvalidTransactionId);
	keylist_check_after_replay();
}

static RmgrData master_key_rmgr = {
	.rm_name = "vaultline keys",
	.rm_redo = key_record_redo,
	.rm_desc = master_key_desc,
	.rm_identify = master_key_identify,
	.rm_cleanup = key_record_cleanup,
};

void
master_key_register_rmgr(void)
{
	RegisterCustomRmgr(VAULTLINE_RMGR_MASTER_KEY, &master_key_rmgr);
}
