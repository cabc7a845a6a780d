/*
 * master_history.h
 *	  Which master key each logged key record was written under: the
 *	  master-key WAL record that MASTER KEY writes (replayed on recovery
 *	  and on standbys by re-enciphering the keyring files), the file
 *	  .wallet/masterkey.hist beside masterkey.kr, and the check of the
 *	  master key at start.
 *
 * masterkey.hist holds a check value of the master key the keyring files
 * are enciphered under (a server whose masterkey.kr holds another key
 * refuses to start), and the earlier master keys that records still in
 * the WAL may need, each with the position of the master-key record that
 * replaced it: a record written before that position was enciphered under
 * that key.  The keys in the file are enciphered under the current master
 * key.
 */
#ifndef VAULTLINE_MASTER_HISTORY_H
#define VAULTLINE_MASTER_HISTORY_H

#include "postgres.h"

#include "access/xlogdefs.h"
#include "access/xlogreader.h"

#include "kmgr_records.h"

#define MASTER_HISTORY_FILE		".wallet/masterkey.hist"
#define MASTER_HISTORY_TEMP		MASTER_HISTORY_FILE KEY_FILE_TEMP_SUFFIX
#define MASTER_CHECK_SIZE		16

/*
 * The resource manager of the master-key records, and of the records that
 * tie a tablespace key to the transaction that makes or drops it (main
 * data: the tablespace's object id; a creation's record comes before its
 * tablespace-key record).
 */
#define VAULTLINE_RMGR_MASTER_KEY	132
#define MASTER_KEY_XLOG_CHANGE	0x00
#define TSP_KEY_XLOG_CREATED	0x10
#define TSP_KEY_XLOG_DROPPED	0x20
#define WALLET_PASSWORD_XLOG	0x30

/* main data of the master-key record (64 bytes) */
typedef struct MasterKeyWalRecord
{
	unsigned char old_check[MASTER_CHECK_SIZE];
	unsigned char new_check[MASTER_CHECK_SIZE];
	unsigned char new_key[KMGR_MASTER_KEY_SIZE];	/* under the old key */
	unsigned char old_key[KMGR_MASTER_KEY_SIZE];	/* under the new key */
} MasterKeyWalRecord;

/*
 * The history has no fixed size: an entry stays as long as a replay from
 * the last checkpoint (or a standby's last restart point) may reach its
 * record, however many changes of master key came since.  The arrays are
 * in TopMemoryContext; master_history_reserve makes room before a
 * critical section adds to them.
 */
/*
 * main data of the wallet-password record (80 bytes): the new password's
 * digest, as masterkey.kr stores it, enciphered under the master key the
 * record is written under, and the check value of that key.  The password
 * itself is never logged.
 */
typedef struct WalletPasswordWalRecord
{
	unsigned char key_check[MASTER_CHECK_SIZE];
	unsigned char digest[KMGR_DIGEST_HEX_SIZE];	/* under the master key */
} WalletPasswordWalRecord;

typedef struct MasterKeyHistory
{
	int			count;
	int			capacity;
	MemoryContext cxt;			/* of the arrays; the current one when null */
	XLogRecPtr *until;			/* start of the record that replaced it */
	unsigned char (*key)[KMGR_MASTER_KEY_SIZE];	/* clear */
} MasterKeyHistory;

/* room for n entries (not in a critical section) */
extern void master_history_reserve(MasterKeyHistory *h, int n);

/* zeroes the keys and frees the arrays */
extern void master_history_free(MasterKeyHistory *h);

extern void master_key_check(const unsigned char *master_key,
							 unsigned char check[MASTER_CHECK_SIZE]);

/*
 * At start, after masterkey.kr was read: FATAL when masterkey.hist says the
 * keyring files were enciphered under another master key; a cluster without
 * the file gets one for its current key.
 */
extern void kmgr_check_master_key(void);

/* writes the file form of h under master_key to path (synced); false with errno */
extern bool master_history_write(const char *path, const MasterKeyHistory *h,
								 const unsigned char *master_key);

/* reads masterkey.hist deciphered under master_key; false when it does not exist */
extern bool master_history_read(MasterKeyHistory *h, const unsigned char *master_key);

/* whether the history file at path was written for master_key */
extern bool master_history_is_for(const char *path, const unsigned char *master_key);

/*
 * The oldest record position a replay after a stop may start at: entries
 * until before it are no longer needed (InvalidXLogRecPtr: keep them all).
 */
extern XLogRecPtr master_history_keep_from(void);

/* replay's copy of masterkey.hist (startup process), read at first use */
extern MasterKeyHistory *master_history_replay_copy(void);

/*
 * The history a change of master key at record position at leaves: the
 * entries still needed (later than keep_from), and old_key until at.  The
 * caller reserved room for one more entry.
 */
extern void master_history_add(MasterKeyHistory *h, XLogRecPtr at,
							   const unsigned char *old_key, XLogRecPtr keep_from);

/*
 * The master key a record replayed at position at was written under
 * Outside recovery, the current master key.  In recovery only the startup
 * process changes the master key, so the answer needs no lock there.
 */
extern const unsigned char *kmgr_master_key_at(XLogRecPtr at);

/* the master-key record: logged by MASTER KEY, replayed here */
extern void master_key_log_change(const unsigned char *old_key, const unsigned char *new_key);
extern void master_key_redo(XLogReaderState *record);

/*
 * the wallet-password record: logged by WALLET ALTER PASSWORD (the digest
 * as masterkey.kr holds it, enciphered under master_key; lock held) and
 * flushed, replayed in wallet.c
 */
extern void wallet_password_log_change(const char *pwd_digest, const unsigned char *master_key);
extern void wallet_password_redo(XLogReaderState *record);
extern void master_key_register_rmgr(void);

#endif							/* VAULTLINE_MASTER_HISTORY_H */
