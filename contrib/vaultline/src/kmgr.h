/*
 * kmgr.h
 *	  Key manager and wallet: the shared control record, the two key
 *	  tables, the keyring files and the tablespace-key WAL record.
 *
 * All key state is guarded by the keyring lock: shared for lookups,
 * exclusive for every change and every key-file rewrite.  Functions whose
 * comment says "lock held" expect the caller to hold it exclusively.
 */
#ifndef VAULTLINE_KMGR_H
#define VAULTLINE_KMGR_H

#include "postgres.h"

#include "access/xlogreader.h"
#include "nodes/pg_list.h"
#include "storage/lwlock.h"
#include "utils/hsearch.h"

#include "dcrypt.h"
#include "kmgr_records.h"
#include "vaultline_hooks.h"

/* keys of this object id are never made or served by the device */
#define DEVICE_EXEMPT_OID		1986

#define WALLET_OPEN				0
#define WALLET_CLOSED			1

/* The shared structure "tde_encrypt_data". */
typedef struct KmgrControl
{
	KmgrMasterKeyData *masterkey;	/* clear master key in memory */
	char	   *spare;			/* a zeroed 348-byte block, kept */
	uint32		wallet_status;	/* WALLET_OPEN or WALLET_CLOSED */
	char		builtin;		/* 1: built-in algorithm, 0: device mode */
} KmgrControl;

extern PGDLLEXPORT KmgrControl *G_EncryptData;

/* the entry found by the last tablespace-key lookup of this process */
extern PGDLLEXPORT TablespaceKeyEntry *TblspcFile;

/* pending column-key changes of this process, newest first */
#define COLUMN_KEY_ADD			3
#define COLUMN_KEY_DROP			4
typedef struct ColumnKeyPending
{
	ColumnKeyEntry *entry;
	int			action;			/* COLUMN_KEY_ADD or COLUMN_KEY_DROP */
	int			nestlevel;
} ColumnKeyPending;
extern PGDLLEXPORT List *colpendinglist;

/* the keyring lock (a named tranche of one lock) */
extern PGDLLEXPORT LWLock *KeyringLock(void);
extern void KeyringLockExclusive(void);
extern uint64 KeyringGeneration(void);

/* shared memory (shmem_startup_hook) */
extern PGDLLEXPORT Size KmgrShmemSize(void);
extern PGDLLEXPORT void KmgrShmemInit(void);

/*
 * Finishes or undoes a change of master key that a crash interrupted,
 * then reads masterkey.kr, tspkey.kr and tbcolkey.kr into shared memory.
 * A missing file is ERROR "please check wallet kerying file.".
 */
extern PGDLLEXPORT void InitializeKmgr(void);

/* lookups (take the lock shared) */
extern PGDLLEXPORT void KeyringGetKey(KeyRequest *req);
extern PGDLLEXPORT bool KeyringKeyExists(KeyRequest *req, int kind);
extern PGDLLEXPORT bool tablespace_isencrypted(Oid spcoid);
extern PGDLLEXPORT bool tabcol_isencrypted(Oid relid);
extern PGDLLEXPORT bool column_isencrypted(Oid relid, Oid nspid, AttrNumber attnum);

/* tablespace keys */
extern PGDLLEXPORT void SetEncryptTabspc(EncryptOptionRecord *opt);
extern PGDLLEXPORT void DropEncryptTabspc(EncryptOptionRecord *opt);
extern PGDLLEXPORT void AtExec_FlushKeryingFile(void);
extern PGDLLEXPORT void AtExec_EnccolPending(void);
extern PGDLLEXPORT void FreePendingList(bool all);
extern PGDLLEXPORT void EncrypttspXlog(Oid spcoid, const char *name, const char *key, int keylen);
extern PGDLLEXPORT char *DecrypttspXlog(char *recdata);
extern PGDLLEXPORT void ScryptGenKeyLib(KeyGenRequest *req);
extern PGDLLEXPORT void EncKeyCheck(const char *key);
extern PGDLLEXPORT void KeyringTspNum(const char *extname);

/*
 * Keyring rewrites (lock held).  update_tspkeyring_file and
 * update_colkeyring_file raise ERROR when the new file cannot be made;
 * the old file is then left as it was.
 */
extern PGDLLEXPORT void update_tspkeyring_file(void);
extern PGDLLEXPORT void update_colkeyring_file(void);

/*
 * Writes the key table of one keyring file (tablespace keys when
 * tablespaces, else column keys) enciphered under master_key into
 * path, synced to disk.  false, with errno set and nothing left at path,
 * when it fails.
 */
extern bool keyring_write_file(bool tablespaces, const char *path,
							   const unsigned char *master_key);

/* wallet.c */
extern PGDLLEXPORT bool read_master_key_file(void);
extern PGDLLEXPORT void update_mstkeyring_file(void);
extern bool master_file_write(const char *path, const KmgrMasterKeyData *rec);
extern void kmgr_finish_master_key_change(void);

/*
 * Called at the steps of key changes (a change of master key, a new
 * tablespace key); set only by test libraries, which stop there.
 */
extern PGDLLEXPORT void (*vaultline_test_step_hook) (const char *step);

static inline void
vaultline_test_step(const char *step)
{
	if (vaultline_test_step_hook)
		vaultline_test_step_hook(step);
}

/* replay of the records that tie tablespace keys to their transactions */
extern void kmgr_tablespace_key_redo(XLogReaderState *record);
extern void kmgr_tablespace_xact_redo(TransactionId xid, bool isCommit);
extern void kmgr_tablespace_redo_running(TransactionId oldest_running);

/* a "please check wallet kerying file." ERROR unless the keys were loaded */
extern void kmgr_require_loaded(void);

#endif							/* VAULTLINE_KMGR_H */
