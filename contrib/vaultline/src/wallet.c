/*
 * wallet.c
 *	  Master key and wallet: masterkey.kr, the WALLET and MASTER KEY
 *	  statements (as parse nodes of the host layer, reached through the
 *	  utility hook or the SQL functions below), and the change of master
 *	  key with its completion after a crash.
 *
 * A change of master key never leaves a key unreadable.  Under the
 * keyring lock, every keyring file (tspkey.kr, tbcolkey.kr, userkey.kr) is
 * first written under the new key to its temporary name and synced, then
 * masterkey.kr.tmp; a failure so far removes the temporary files and keeps
 * the old key.  Then the master-key record is logged and flushed (the
 * standbys replay it, and so does recovery when the stop came before the
 * files were in place), masterkey.hist.tmp is written with the old key
 * until that record, and the files are renamed into place, masterkey.kr
 * last; from the record on a failure stops the server.  A complete
 * masterkey.kr.tmp with another master key than masterkey.kr's, whose
 * history is written, means the record is in the WAL: the next start
 * finishes the renames (kmgr_finish_master_key_change); otherwise the
 * temporary files are removed and replay of the record, when there is
 * one, makes the change again.  Checkpoints wait from the record to the
 * last rename, so no redo point falls between them.
 *
 * WALLET ALTER PASSWORD logs the digest of the new password (never the
 * password), enciphered under the master key, between masterkey.kr.tmp
 * and its rename, under the same lock and with checkpoints waiting: the
 * standbys, and recovery after a stop before the rename, take it from
 * the WAL.
 *
 * Wallet passwords never reach the server log or pg_stat_activity: the
 * server hides the text of a WALLET statement; for the SQL functions that
 * take a secret (vaultline_wallet_user_key), WalletHideCall replaces their
 * statement's text in the activity view and in error reports, and an
 * emit_log_hook scrubs every log message that shows a call of them
 * (statement logging, durations, parameters).  A text that runs a
 * prepared statement holding such a call (EXECUTE, also within EXPLAIN or
 * CREATE TABLE AS) counts as a call: PREPARE remembers the statement's
 * name.
 */
#include "postgres.h"

#include <ctype.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access/xact.h"
#include "access/xlog.h"
#include "access/xlogrecovery.h"
#include "catalog/pg_database.h"
#include "commands/dbcommands.h"
#include "commands/defrem.h"
#include "commands/prepare.h"
#include "commands/tablespace.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "storage/proc.h"
#include "tcop/tcopprot.h"
#include "tcop/utility.h"
#include "utils/backend_status.h"
#include "utils/builtins.h"
#include "utils/elog.h"
#include "utils/syscache.h"

#include "keylist.h"
#include "kmgr.h"
#include "marks.h"
#include "master_history.h"
#include "quorlen_host.h"
#include "sm_crypt.h"
#include "ule.h"
#include "vaultline.h"
#include "wallet.h"

#define MASTER_KEY_TEMP		MASTER_KEY_FILE KEY_FILE_TEMP_SUFFIX
#define TABLESPACE_KEY_TEMP TABLESPACE_KEY_FILE KEY_FILE_TEMP_SUFFIX
#define COLUMN_KEY_TEMP		COLUMN_KEY_FILE KEY_FILE_TEMP_SUFFIX
#define USER_KEY_TEMP		USER_KEY_FILE KEY_FILE_TEMP_SUFFIX

/* what the activity view and error reports show of a wallet call */
#define WALLET_CALL_HIDDEN	"SELECT vaultline_wallet_...(<password hidden>)"
/* what the log shows of a message that quoted a wallet call */
#define WALLET_LOG_HIDDEN	"statement hidden: it passes a wallet password"
#define WALLET_CALL_MARK	"vaultline_wallet_"

static emit_log_hook_type prev_emit_log_hook = NULL;

/* names of this session's prepared statements that call a wallet function */
static List *wallet_call_statements = NIL;

static void next_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
						 ProcessUtilityContext context, ParamListInfo params,
						 QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc);
static bool mentions_wallet_call(const char *text);
static bool runs_wallet_call_statement(const char *text);
static void remember_wallet_call_statement(Node *stmt, const char *queryString);


/* ----------------------------------------------------------------
 * masterkey.kr
 * ----------------------------------------------------------------
 */

/* reads a 420-byte image; false with errno, or with *short_read set */
static bool
read_master_image(const char *path, KmgrMasterKeyData *image, int *nread)
{
	int			fd = OpenTransientFile(path, O_RDONLY | PG_BINARY);
	int			r;

	*nread = -1;
	if (fd < 0)
		return false;
	r = read(fd, image, sizeof(*image));
	*nread = r;
	CloseTransientFile(fd);
	return r == (int) sizeof(*image);
}

bool
read_master_key_file(void)
{
	KmgrMasterKeyData image;
	int			fd;
	int			r;

	fd = OpenTransientFile(MASTER_KEY_FILE, O_RDONLY | PG_BINARY);
	if (fd < 0)
	{
		if (errno == ENOENT)
			return false;
		ereport(ERROR,
				(errcode_for_file_access(),
				 errmsg("could not open file \"%s\": %m", MASTER_KEY_FILE)));
	}
	r = read(fd, &image, sizeof(image));
	if (r < 0)
		ereport(PANIC,
				(errcode_for_file_access(),
				 errmsg("could not read file \"%s\": %m", MASTER_KEY_FILE)));
	if (r != (int) sizeof(image))
		ereport(PANIC,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("could not read file \"%s\": read %d of %zu",
						MASTER_KEY_FILE, r, sizeof(image))));
	CloseTransientFile(fd);

	if (!master_record_crc_ok(&image))
		ereport(FATAL,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("incorrect checksum in master key file")));
	master_record_unseal(&image);
	memcpy(G_EncryptData->masterkey, &image, sizeof(image));
	explicit_bzero(&image, sizeof(image));
	return true;
}

/* Writes the file form of rec to path, which must not exist; synced. */
bool
master_file_write(const char *path, const KmgrMasterKeyData *rec)
{
	KmgrMasterKeyData image;
	int			fd;
	int			save_errno;

	master_record_seal(rec, &image);
	fd = OpenTransientFile(path, O_RDWR | O_CREAT | O_EXCL | PG_BINARY);
	if (fd < 0)
		return false;
	errno = 0;
	if (write(fd, &image, sizeof(image)) != (ssize_t) sizeof(image) || pg_fsync(fd) != 0)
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

static void
remove_if_present(const char *path)
{
	if (unlink(path) != 0 && errno != ENOENT)
		ereport(WARNING,
				(errcode_for_file_access(),
				 errmsg("could not remove file \"%s\": %m", path)));
}

/*
 * Rewrites masterkey.kr from the shared record (lock held).  On failure
 * the old file stays and ERROR is raised.
 */
void
update_mstkeyring_file(void)
{
	remove_if_present(MASTER_KEY_TEMP);
	if (!master_file_write(MASTER_KEY_TEMP, G_EncryptData->masterkey))
		ereport(ERROR,
				(errcode_for_file_access(),
				 errmsg("could not write to file \"%s\": %m", MASTER_KEY_TEMP)));
	(void) durable_rename(MASTER_KEY_TEMP, MASTER_KEY_FILE, ERROR);
}

void
kmgr_finish_master_key_change(void)
{
	KmgrMasterKeyData pending;
	KmgrMasterKeyData current;
	struct stat st;
	int			nread;
	bool		forward = false;

	if (stat(MASTER_KEY_TEMP, &st) == 0 &&
		read_master_image(MASTER_KEY_TEMP, &pending, &nread) &&
		master_record_crc_ok(&pending))
	{
		master_record_unseal(&pending);
		if (!read_master_image(MASTER_KEY_FILE, &current, &nread) ||
			!master_record_crc_ok(&current))
			forward = true;
		else
		{
			master_record_unseal(&current);
			forward = memcmp(pending.master_key, current.master_key, KMGR_MASTER_KEY_SIZE) != 0;
		}
		/* the history of the new key is written only once its record is flushed */
		if (forward)
			forward = master_history_is_for(MASTER_HISTORY_TEMP, pending.master_key) ||
				master_history_is_for(MASTER_HISTORY_FILE, pending.master_key);
	}
	explicit_bzero(&pending, sizeof(pending));
	explicit_bzero(&current, sizeof(current));

	if (forward)
	{
		ereport(LOG,
				(errmsg("completing the change of master key that was interrupted")));
		if (stat(TABLESPACE_KEY_TEMP, &st) == 0)
			(void) durable_rename(TABLESPACE_KEY_TEMP, TABLESPACE_KEY_FILE, ERROR);
		if (stat(COLUMN_KEY_TEMP, &st) == 0)
			(void) durable_rename(COLUMN_KEY_TEMP, COLUMN_KEY_FILE, ERROR);
		if (stat(USER_KEY_TEMP, &st) == 0)
			(void) durable_rename(USER_KEY_TEMP, USER_KEY_FILE, ERROR);
		if (stat(MASTER_HISTORY_TEMP, &st) == 0)
			(void) durable_rename(MASTER_HISTORY_TEMP, MASTER_HISTORY_FILE, ERROR);
		(void) durable_rename(MASTER_KEY_TEMP, MASTER_KEY_FILE, ERROR);
		return;
	}
	remove_if_present(TABLESPACE_KEY_TEMP);
	remove_if_present(COLUMN_KEY_TEMP);
	remove_if_present(USER_KEY_TEMP);
	remove_if_present(MASTER_HISTORY_TEMP);
	remove_if_present(MASTER_KEY_TEMP);
}

/* ----------------------------------------------------------------
 * Wallet
 * ----------------------------------------------------------------
 */

/* SM3 of the whole password, compared with the stored digest */
static bool
wallet_password_matches(const char *password)
{
	unsigned char digest[SM3_DIGEST_LENGTH];
	char		hex[KMGR_DIGEST_HEX_SIZE + 1];
	bool		match;

	sm3((const unsigned char *) password, (int) strlen(password), digest);
	bytesToHex(digest, SM3_DIGEST_LENGTH, hex);
	hex[KMGR_DIGEST_HEX_SIZE] = '\0';
	match = pg_strcasecmp(hex, G_EncryptData->masterkey->pwd_digest) == 0;
	explicit_bzero(digest, sizeof(digest));
	return match;
}

void
walletcontrol(VaultlineWalletStmt *stmt)
{
	bool		open = stmt->action == WALLET_ACTION_OPEN;

	kmgr_require_loaded();
	KeyringLockExclusive();
	if (open && G_EncryptData->wallet_status == WALLET_OPEN)
	{
		LWLockRelease(KeyringLock());
		ereport(WARNING, (errmsg("wallet alread opened")));
		return;
	}
	if (!open && G_EncryptData->wallet_status == WALLET_CLOSED)
	{
		LWLockRelease(KeyringLock());
		ereport(WARNING, (errmsg("wallet alread closed")));
		return;
	}
	if (!wallet_password_matches(stmt->password))
	{
		LWLockRelease(KeyringLock());
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PASSWORD),
				 errmsg("wallet password verification failed")));
	}
	G_EncryptData->wallet_status = open ? WALLET_OPEN : WALLET_CLOSED;
	LWLockRelease(KeyringLock());
}

void
walletalter(VaultlineWalletStmt *stmt)
{
	KmgrMasterKeyData *rec;
	KmgrMasterKeyData changed;
	unsigned char digest[SM3_DIGEST_LENGTH];

	kmgr_require_loaded();
	if (RecoveryInProgress())
		ereport(ERROR,
				(errcode(ERRCODE_READ_ONLY_SQL_TRANSACTION),
				 errmsg("cannot change the wallet password during recovery"),
				 errhint("A standby takes each new wallet password of its primary from the WAL.")));
	rec = G_EncryptData->masterkey;
	KeyringLockExclusive();
	if (G_EncryptData->wallet_status != WALLET_CLOSED)
	{
		LWLockRelease(KeyringLock());
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("unable to alter the password of the open wallet")));
	}
	if (stmt->current == NULL || !wallet_password_matches(stmt->current))
	{
		LWLockRelease(KeyringLock());
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PASSWORD),
				 errmsg("wallet password verification failed")));
	}
	if (strlen(stmt->password) > KMGR_WALLET_PASSWORD_MAX)
	{
		LWLockRelease(KeyringLock());
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("wallet password length must less than \"%d\"",
						KMGR_WALLET_PASSWORD_MAX)));
	}

	memcpy(&changed, rec, sizeof(changed));
	memset(changed.pwd_digest, 0, sizeof(changed.pwd_digest));
	sm3((const unsigned char *) stmt->password, (int) strlen(stmt->password), digest);
	bytesToHex(digest, SM3_DIGEST_LENGTH, changed.pwd_digest);
	explicit_bzero(digest, sizeof(digest));

	remove_if_present(MASTER_KEY_TEMP);
	if (!master_file_write(MASTER_KEY_TEMP, &changed))
	{
		int			save_errno = errno;

		explicit_bzero(&changed, sizeof(changed));
		LWLockRelease(KeyringLock());
		errno = save_errno;
		ereport(ERROR,
				(errcode_for_file_access(),
				 errmsg("could not write to file \"%s\": %m", MASTER_KEY_TEMP)));
	}

	/*
	 * From the record on the new password is the wallet's, here and on
	 * every standby: a failure to put the file in place stops the server,
	 * and replay of the record puts it there.  No checkpoint comes between
	 * the record and the rename.
	 */
	Assert((MyProc->delayChkptFlags & DELAY_CHKPT_START) == 0);
	MyProc->delayChkptFlags |= DELAY_CHKPT_START;
	START_CRIT_SECTION();
	wallet_password_log_change(changed.pwd_digest, rec->master_key);
	vaultline_test_step("password record");
	memcpy(rec->pwd_digest, changed.pwd_digest, sizeof(rec->pwd_digest));
	(void) durable_rename(MASTER_KEY_TEMP, MASTER_KEY_FILE, PANIC);
	END_CRIT_SECTION();
	MyProc->delayChkptFlags &= ~DELAY_CHKPT_START;
	LWLockRelease(KeyringLock());
	explicit_bzero(&changed, sizeof(changed));
}

/*
 * The main data of a key record at replay, copied to data (size bytes):
 * PANIC when it is shorter or the server has no wallet.
 */
static void
redo_record_data(XLogReaderState *record, void *data, Size size, const char *what)
{
	if (XLogRecGetDataLen(record) < size)
		ereport(PANIC,
				(errmsg("%s record of %u bytes is too short", what, XLogRecGetDataLen(record))));
	if (G_EncryptData == NULL || G_EncryptData->masterkey->algorithm[0] == '\0')
		ereport(PANIC,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("a %s record cannot be replayed without the wallet", what)));
	memcpy(data, XLogRecGetData(record), size);
}

/*
 * Replay of a wallet-password record: the digest deciphered under the
 * master key the record was written under, in shared memory and in
 * masterkey.kr (the rest of the file stays this server's).
 */
void
wallet_password_redo(XLogReaderState *record)
{
	WalletPasswordWalRecord wal;
	unsigned char check[MASTER_CHECK_SIZE];
	char		digest[KMGR_DIGEST_HEX_SIZE + 1];
	const unsigned char *key;
	XLogRecPtr	at = record->ReadRecPtr;
	KmgrMasterKeyData *rec;

	redo_record_data(record, &wal, sizeof(wal), "wallet password");

	KeyringLockExclusive();
	rec = G_EncryptData->masterkey;
	key = kmgr_master_key_at(at);
	master_key_check(key, check);
	if (memcmp(check, wal.key_check, MASTER_CHECK_SIZE) != 0)
		ereport(PANIC,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("the wallet password record at %X/%X cannot be deciphered",
						LSN_FORMAT_ARGS(at)),
				 errhint("A standby needs the \"%s\" of its primary as it was at the base backup.",
						 MASTER_KEY_FILE)));
	memset(digest, 0, sizeof(digest));
	DecryptSm4(wal.digest, KMGR_DIGEST_HEX_SIZE, (unsigned char *) digest, key);
	if (strlen(digest) != KMGR_DIGEST_HEX_SIZE ||
		strspn(digest, "0123456789abcdefABCDEF") != KMGR_DIGEST_HEX_SIZE)
		ereport(PANIC,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("the wallet password record at %X/%X cannot be deciphered",
						LSN_FORMAT_ARGS(at))));
	if (pg_strcasecmp(digest, rec->pwd_digest) != 0)
	{
		char		saved[sizeof(rec->pwd_digest)];

		memcpy(saved, rec->pwd_digest, sizeof(saved));
		memset(rec->pwd_digest, 0, sizeof(rec->pwd_digest));
		memcpy(rec->pwd_digest, digest, KMGR_DIGEST_HEX_SIZE);
		PG_TRY();
		{
			update_mstkeyring_file();
		}
		PG_CATCH();
		{
			memcpy(rec->pwd_digest, saved, sizeof(saved));
			PG_RE_THROW();
		}
		PG_END_TRY();
		ereport(LOG,
				(errmsg("wallet password changed by the record at %X/%X", LSN_FORMAT_ARGS(at))));
	}
	LWLockRelease(KeyringLock());
	explicit_bzero(&wal, sizeof(wal));
}

void
WalletManagemet(VaultlineWalletStmt *stmt)
{
	switch (stmt->action)
	{
		case WALLET_ACTION_OPEN:
		case WALLET_ACTION_CLOSE:
			walletcontrol(stmt);
			break;
		case WALLET_ACTION_ALTER:
			walletalter(stmt);
			break;
		default:
			ereport(ERROR,
					(errmsg("unrecognized wallet action type: \"%d\"", stmt->action)));
	}
}

/* ----------------------------------------------------------------
 * Master key
 * ----------------------------------------------------------------
 */

static void
remove_rotation_temps(void)
{
	remove_if_present(TABLESPACE_KEY_TEMP);
	remove_if_present(COLUMN_KEY_TEMP);
	remove_if_present(USER_KEY_TEMP);
	remove_if_present(MASTER_HISTORY_TEMP);
	remove_if_present(MASTER_KEY_TEMP);
}

static void
rotation_failed(const char *path, int save_errno)
{
	remove_rotation_temps();
	LWLockRelease(KeyringLock());
	errno = save_errno;
	ereport(ERROR,
			(errcode_for_file_access(),
			 errmsg("could not write \"%s\" for the new master key: %m", path),
			 errdetail("The master key is unchanged.")));
}

/*
 * Writes every keyring file under the master key of rec to its temporary
 * name, then masterkey.kr.tmp (lock held).  false, with errno and *failed
 * set, when one cannot be written.
 */
static bool
write_rotation_temps(const KmgrMasterKeyData *rec, const char **failed)
{
	remove_rotation_temps();
	/* a key the tables no longer hold leaves the key list before its file */
	*failed = KEY_LIST_FILE;
	if (!keylist_before_rewrite_all(WARNING))
		return false;
	*failed = TABLESPACE_KEY_TEMP;
	if (!keyring_write_file(true, TABLESPACE_KEY_TEMP, rec->master_key))
		return false;
	*failed = COLUMN_KEY_TEMP;
	if (!keyring_write_file(false, COLUMN_KEY_TEMP, rec->master_key))
		return false;
	*failed = USER_KEY_TEMP;
	if (!ULE_WriteKeyFileAs(USER_KEY_TEMP, rec->master_key))
		return false;
	*failed = MASTER_KEY_TEMP;
	if (!master_file_write(MASTER_KEY_TEMP, rec))
		return false;
	return true;
}

/*
 * After the master-key record: the history, then the renames, masterkey.kr
 * last, and the new key in shared memory (lock held, in a critical
 * section: a failure stops the server).
 */
static void
install_master_key(const KmgrMasterKeyData *rec, const MasterKeyHistory *history)
{
	struct stat st;

	if (!master_history_write(MASTER_HISTORY_TEMP, history, rec->master_key))
		ereport(PANIC,
				(errcode_for_file_access(),
				 errmsg("could not write to file \"%s\": %m", MASTER_HISTORY_TEMP)));
	if (fsync_fname_ext(WALLET_DIR, true, false, PANIC) != 0)
		ereport(PANIC,
				(errcode_for_file_access(),
				 errmsg("could not fsync directory \"%s\": %m", WALLET_DIR)));
	memcpy(G_EncryptData->masterkey->master_key, rec->master_key, sizeof(rec->master_key));
	vaultline_test_step("history");
	(void) durable_rename(TABLESPACE_KEY_TEMP, TABLESPACE_KEY_FILE, PANIC);
	if (stat(USER_KEY_TEMP, &st) == 0)
		(void) durable_rename(USER_KEY_TEMP, USER_KEY_FILE, PANIC);
	vaultline_test_step("first renames");
	(void) durable_rename(COLUMN_KEY_TEMP, COLUMN_KEY_FILE, PANIC);
	(void) durable_rename(MASTER_HISTORY_TEMP, MASTER_HISTORY_FILE, PANIC);
	vaultline_test_step("history renamed");
	(void) durable_rename(MASTER_KEY_TEMP, MASTER_KEY_FILE, PANIC);
}

void
MasterKeyManagement(Node *stmt)
{
	KmgrMasterKeyData rec;
	MasterKeyHistory history = {0};
	unsigned char old_key[KMGR_MASTER_KEY_SIZE];
	char		newkey[KMGR_MASTER_KEY_SIZE + 1];
	const char *failed;
	XLogRecPtr	keep_from;

	kmgr_require_loaded();
	if (RecoveryInProgress())
		ereport(ERROR,
				(errcode(ERRCODE_READ_ONLY_SQL_TRANSACTION),
				 errmsg("cannot change the master key during recovery"),
				 errhint("A standby takes each new master key of its primary from the WAL.")));

	memset(newkey, 0, sizeof(newkey));
	if (GEN_SALT(newkey, KMGR_MASTER_KEY_SIZE) != 0)
		ereport(ERROR,
				(errcode(ERRCODE_INTERNAL_ERROR),
				 errmsg("could not generate a random master key")));

	KeyringLockExclusive();
	memcpy(old_key, G_EncryptData->masterkey->master_key, KMGR_MASTER_KEY_SIZE);
	memcpy(&rec, G_EncryptData->masterkey, sizeof(rec));
	memset(rec.master_key, 0, sizeof(rec.master_key));
	memcpy(rec.master_key, newkey, KMGR_MASTER_KEY_SIZE);
	if (!master_history_read(&history, old_key))
		history.count = 0;
	master_history_reserve(&history, history.count + 1);
	keep_from = master_history_keep_from();
	if (!write_rotation_temps(&rec, &failed))
	{
		master_history_free(&history);
		rotation_failed(failed, errno);
	}
	vaultline_test_step("temporary files");

	/*
	 * From the record on the new key is the key: the renames cannot be
	 * undone safely, so a failure stops the server, and its next start or
	 * replay of the record finishes the change.
	 */
	Assert((MyProc->delayChkptFlags & DELAY_CHKPT_START) == 0);
	MyProc->delayChkptFlags |= DELAY_CHKPT_START;
	START_CRIT_SECTION();
	master_key_log_change(old_key, rec.master_key);
	vaultline_test_step("record");
	master_history_add(&history, ProcLastRecPtr, old_key, keep_from);
	install_master_key(&rec, &history);
	END_CRIT_SECTION();
	MyProc->delayChkptFlags &= ~DELAY_CHKPT_START;
	LWLockRelease(KeyringLock());

	explicit_bzero(newkey, sizeof(newkey));
	explicit_bzero(old_key, sizeof(old_key));
	explicit_bzero(&rec, sizeof(rec));
	master_history_free(&history);
}

/*
 * Replay of a master-key record: a server whose keyring files are still
 * under the old key re-enciphers them under the new one, as MASTER KEY
 * did on the primary (the rest of masterkey.kr stays this server's; the
 * wallet password follows its own record); one whose files hold the new key already (a stop
 * after the renames) only makes sure its history holds the old key.  A
 * record that the history names was made here before, also when later
 * changes followed it (replay started again before it).
 */
void
master_key_redo(XLogReaderState *record)
{
	MasterKeyWalRecord wal;
	unsigned char check[MASTER_CHECK_SIZE];
	unsigned char key[KMGR_MASTER_KEY_SIZE];
	MasterKeyHistory *history;
	const unsigned char *current;
	XLogRecPtr	at = record->ReadRecPtr;
	XLogRecPtr	keep_from;
	int			i;

	redo_record_data(record, &wal, sizeof(wal), "master key");

	KeyringLockExclusive();
	current = G_EncryptData->masterkey->master_key;
	history = master_history_replay_copy();
	master_history_reserve(history, history->count + 1);
	keep_from = master_history_keep_from();
	master_key_check(current, check);
	for (i = 0; i < history->count; i++)
		if (history->until[i] == at)
			break;
	if (i < history->count)
	{
		/* made here before (replay starts again before it): nothing to do */
	}
	else if (memcmp(check, wal.new_check, MASTER_CHECK_SIZE) == 0)
	{
		DecryptSm4(wal.old_key, KMGR_MASTER_KEY_SIZE, key, current);
		master_key_check(key, check);
		if (memcmp(check, wal.old_check, MASTER_CHECK_SIZE) != 0)
			ereport(PANIC,
					(errcode(ERRCODE_DATA_CORRUPTED),
					 errmsg("the master key record at %X/%X cannot be deciphered",
							LSN_FORMAT_ARGS(at))));
		START_CRIT_SECTION();
		master_history_add(history, at, key, keep_from);
		if (!master_history_write(MASTER_HISTORY_TEMP, history, current))
			ereport(PANIC,
					(errcode_for_file_access(),
					 errmsg("could not write to file \"%s\": %m", MASTER_HISTORY_TEMP)));
		(void) durable_rename(MASTER_HISTORY_TEMP, MASTER_HISTORY_FILE, PANIC);
		END_CRIT_SECTION();
	}
	else if (memcmp(check, wal.old_check, MASTER_CHECK_SIZE) == 0)
	{
		KmgrMasterKeyData rec;
		unsigned char old_key[KMGR_MASTER_KEY_SIZE];
		const char *failed;

		DecryptSm4(wal.new_key, KMGR_MASTER_KEY_SIZE, key, current);
		master_key_check(key, check);
		if (memcmp(check, wal.new_check, MASTER_CHECK_SIZE) != 0)
			ereport(PANIC,
					(errcode(ERRCODE_DATA_CORRUPTED),
					 errmsg("the master key record at %X/%X cannot be deciphered",
							LSN_FORMAT_ARGS(at))));
		memcpy(old_key, current, KMGR_MASTER_KEY_SIZE);
		memcpy(&rec, G_EncryptData->masterkey, sizeof(rec));
		memset(rec.master_key, 0, sizeof(rec.master_key));
		memcpy(rec.master_key, key, KMGR_MASTER_KEY_SIZE);
		if (!write_rotation_temps(&rec, &failed))
			ereport(PANIC,
					(errcode_for_file_access(),
					 errmsg("could not write \"%s\" for the new master key: %m", failed)));
		START_CRIT_SECTION();
		master_history_add(history, at, old_key, keep_from);
		install_master_key(&rec, history);
		END_CRIT_SECTION();
		ereport(LOG,
				(errmsg("master key changed by the record at %X/%X", LSN_FORMAT_ARGS(at))));
		explicit_bzero(old_key, sizeof(old_key));
		explicit_bzero(&rec, sizeof(rec));
	}
	else
		ereport(PANIC,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("the master key record at %X/%X does not follow the master key in \"%s\"",
						LSN_FORMAT_ARGS(at), MASTER_KEY_FILE),
				 errhint("A standby needs the \"%s\" of its primary as it was at the base backup.",
						 MASTER_KEY_FILE)));
	LWLockRelease(KeyringLock());
	explicit_bzero(key, sizeof(key));
	explicit_bzero(&wal, sizeof(wal));
}

/* ----------------------------------------------------------------
 * The statements
 * ----------------------------------------------------------------
 */

void
vaultline_key_statement(Node *stmt, bool isTopLevel)
{
	if (nodeTag(stmt) == QH_NODE_WALLET_STMT)
	{
		PreventInTransactionBlock(isTopLevel, "WALLET MANAGE");
		WalletManagemet((VaultlineWalletStmt *) stmt);
	}
	else if (nodeTag(stmt) == QH_NODE_MASTER_KEY_STMT)
	{
		PreventInTransactionBlock(isTopLevel, "MASTER KEY MANAGE");
		MasterKeyManagement(stmt);
	}
}

static void
forget_password(char *password)
{
	if (password)
		explicit_bzero(password, strlen(password));
}

void
vaultline_utility_command(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
						  ProcessUtilityContext context, ParamListInfo params,
						  QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	Node	   *stmt = pstmt->utilityStmt;

	vaultline_refuse_file_copy(stmt);
	remember_wallet_call_statement(stmt, queryString);
	if (IsA(stmt, DropTableSpaceStmt))
		marks_note_tablespace_drop(get_tablespace_oid(((DropTableSpaceStmt *) stmt)->tablespacename, true));
	/* EXECUTE of such a statement: its parameters are the secrets */
	if (runs_wallet_call_statement(queryString))
		WalletHideCall();

	/* the server only refuses these: nothing more to do */
	if (nodeTag(stmt) == QH_NODE_WALLET_STMT || nodeTag(stmt) == QH_NODE_MASTER_KEY_STMT)
	{
		vaultline_key_statement(stmt, context == PROCESS_UTILITY_TOPLEVEL);
		/* a tree of this statement alone (not a cached one) forgets the passwords */
		if (!readOnlyTree && nodeTag(stmt) == QH_NODE_WALLET_STMT)
		{
			forget_password(((VaultlineWalletStmt *) stmt)->password);
			forget_password(((VaultlineWalletStmt *) stmt)->current);
		}
		return;
	}

	/* a database moved to another tablespace takes its column marks along */
	if (IsA(stmt, AlterDatabaseStmt))
	{
		AlterDatabaseStmt *alter = (AlterDatabaseStmt *) stmt;
		ListCell   *lc;
		Oid			dboid = get_database_oid(alter->dbname, true);
		Oid			to_spc = InvalidOid;

		foreach(lc, alter->options)
		{
			DefElem    *def = lfirst(lc);

			if (strcmp(def->defname, "tablespace") == 0)
				to_spc = get_tablespace_oid(defGetString(def), true);
		}
		if (OidIsValid(dboid) && OidIsValid(to_spc))
		{
			HeapTuple	tuple = SearchSysCache1(DATABASEOID, ObjectIdGetDatum(dboid));
			Oid			from_spc;

			if (HeapTupleIsValid(tuple))
			{
				from_spc = ((Form_pg_database) GETSTRUCT(tuple))->dattablespace;
				ReleaseSysCache(tuple);
				marks_move_database(dboid, from_spc, to_spc, false);
				next_utility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
				marks_move_database(dboid, from_spc, to_spc, true);
				return;
			}
		}
	}
	next_utility(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
}

static void
next_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
			 ProcessUtilityContext context, ParamListInfo params,
			 QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	if (next_ProcessUtility_hook)
		next_ProcessUtility_hook(pstmt, queryString, readOnlyTree, context, params,
								 queryEnv, dest, qc);
	else
		standard_ProcessUtility(pstmt, queryString, readOnlyTree, context, params,
								queryEnv, dest, qc);
}

/* ----------------------------------------------------------------
 * Passwords of SQL function calls kept out of sight
 * ----------------------------------------------------------------
 */

static bool
is_ident_char(char c)
{
	return IS_HIGHBIT_SET(c) || isalnum((unsigned char) c) || c == '_' || c == '$';
}

/* does text hold "EXECUTE name" (any case, the name maybe quoted)? */
static bool
executes_statement(const char *text, const char *name)
{
	size_t		n = strlen(name);
	const char *p;

	for (p = text; *p; p++)
	{
		const char *q;
		bool		quoted;

		if (pg_strncasecmp(p, "execute", 7) != 0 ||
			(p > text && is_ident_char(p[-1])) || !isspace((unsigned char) p[7]))
			continue;
		for (q = p + 7; isspace((unsigned char) *q); q++)
			;
		quoted = (*q == '"');
		if (quoted)
			q++;
		if (pg_strncasecmp(q, name, n) != 0)
			continue;
		if (quoted ? q[n] == '"' : !is_ident_char(q[n]))
			return true;
	}
	return false;
}

/* does text run one of the prepared statements that call a wallet function? */
static bool
runs_wallet_call_statement(const char *text)
{
	ListCell   *lc;

	if (text == NULL)
		return false;
	foreach(lc, wallet_call_statements)
		if (executes_statement(text, (const char *) lfirst(lc)))
			return true;
	return false;
}

static bool
mentions_wallet_call(const char *text)
{
	size_t		n = strlen(WALLET_CALL_MARK);
	const char *p;

	if (text == NULL)
		return false;
	for (p = text; *p; p++)
		if (pg_strncasecmp(p, WALLET_CALL_MARK, n) == 0)
			return true;
	return runs_wallet_call_statement(text);
}

/* PREPARE of a wallet call: its EXECUTE texts are calls too */
static void
remember_wallet_call_statement(Node *stmt, const char *queryString)
{
	PrepareStmt *prepare = (PrepareStmt *) stmt;
	MemoryContext old;
	ListCell   *lc;

	if (!IsA(stmt, PrepareStmt) || !mentions_wallet_call(queryString))
		return;
	foreach(lc, wallet_call_statements)
		if (strcmp((const char *) lfirst(lc), prepare->name) == 0)
			return;
	old = MemoryContextSwitchTo(TopMemoryContext);
	wallet_call_statements = lappend(wallet_call_statements, pstrdup(prepare->name));
	MemoryContextSwitchTo(old);
}

static void
wallet_scrub_log(ErrorData *edata)
{
	if (mentions_wallet_call(edata->message) || mentions_wallet_call(edata->detail) ||
		mentions_wallet_call(edata->detail_log) || mentions_wallet_call(edata->context) ||
		mentions_wallet_call(edata->internalquery))
	{
		/*
		 * A message about a call (statement logging, a duration, a bind)
		 * or one whose detail shows it (the prepared statement an EXECUTE
		 * runs): its other texts show the statement or its parameters.
		 */
		edata->message = pstrdup(WALLET_LOG_HIDDEN);
		edata->detail = NULL;
		edata->detail_log = NULL;
		edata->context = NULL;
		edata->internalquery = NULL;
		edata->internalpos = 0;
		edata->hide_stmt = true;
	}
	else if (mentions_wallet_call(debug_query_string))
	{
		/* a report while a call runs: its context may show the parameters */
		edata->context = NULL;
		edata->internalquery = NULL;
		edata->internalpos = 0;
		edata->hide_stmt = true;
	}
	if (prev_emit_log_hook)
		prev_emit_log_hook(edata);
}

void
WalletInstallLogScrubber(void)
{
	prev_emit_log_hook = emit_log_hook;
	emit_log_hook = wallet_scrub_log;
}

void
WalletRemoveLogScrubber(void)
{
	if (emit_log_hook == wallet_scrub_log)
		emit_log_hook = prev_emit_log_hook;
}

/*
 * The rest of this statement shows no password: not in the activity view
 * (also once the session is idle) nor as the statement of an error report.
 */
void
WalletHideCall(void)
{
	pgstat_report_activity(STATE_RUNNING, WALLET_CALL_HIDDEN);
	debug_query_string = WALLET_CALL_HIDDEN;
}

