/*
 * keylist.h
 *	  The key list: which tablespaces, table columns and users hold a key,
 *	  kept outside the ".wallet" folder so that a lost folder or an emptied
 *	  key file is found out at start instead of being read as "no keys".
 *
 * vaultline.keylist, in the data directory, holds object ids only, never
 * key material.  It never lists a key that its key file does not hold:
 * before a key file is replaced, the list drops what the new file will
 * not hold; after the file is in place, the list takes what it holds.
 * Both steps run where the key file is written (under the keyring lock),
 * on a primary, in recovery and on a standby alike, so replay of the
 * records that carry the keys keeps the list in step.
 *
 * Layout: "VLKEYLST", a version, the number of tablespace ids, column ids
 * and user ids (uint32 each), the ids (a column id is namespace, relation,
 * attribute), then the CRC-32C of everything before it.
 */
#ifndef VAULTLINE_KEYLIST_H
#define VAULTLINE_KEYLIST_H

#include "postgres.h"

#define KEY_LIST_FILE			"vaultline.keylist"
#define KEY_LIST_TEMP			KEY_LIST_FILE ".tmp"

typedef enum KeyListKind
{
	KEY_LIST_TABLESPACES,
	KEY_LIST_COLUMNS,
	KEY_LIST_USERS
} KeyListKind;

#define KEY_LIST_KINDS			3

/*
 * Before the key file of kind is replaced by one holding what the key
 * tables hold now: the list drops the ids the new file will not hold.
 * false, reported at elevel, when the list cannot be written: the key
 * file must then stay as it is.
 */
extern bool keylist_before_rewrite(KeyListKind kind, int elevel);

/* the same for every kind (a change of master key rewrites every file) */
extern bool keylist_before_rewrite_all(int elevel);

/* after the key file of kind was replaced; a failure only warns */
extern void keylist_after_rewrite(KeyListKind kind);

/*
 * At start, after the key files were read: FATAL, naming the key file,
 * when the list holds an id that the file lacks; then the list takes what
 * the files hold (a cluster made before the list existed gets one here).
 * With replay ahead (a stop without a shutdown checkpoint, a standby, a
 * restore), replay may still bring a tablespace or user key back: those
 * are only reported here and stay named; the pages of such a tablespace
 * are refused until its key comes back, a user key still missing at the
 * end of replay stops the start there.
 */
extern void keylist_check_at_start(bool replay_ahead);

/* at start without a ".wallet" folder: FATAL when the list holds an id */
extern void keylist_check_without_wallet(void);

/*
 * The ids the key tables hold now (lock held, or no other process):
 * kmgr.c for tablespaces and columns, ule.c for users.  palloc'd arrays
 * of width uint32 per id; the count is returned.
 */
extern int	kmgr_key_ids(bool tablespaces, uint32 **ids);
extern int	ULE_KeptUserIds(uint32 **ids);
extern bool ULE_HoldsUserKey(Oid userid);	/* lock held, or no other process */

/* the tablespace keys that replay may still bring back (start only) */
extern void kmgr_set_missing_tablespaces(const uint32 *ids, int n);

/* the same for user keys (lock held for the lookups) */
extern void kmgr_set_missing_users(const uint32 *ids, int n);
extern int	kmgr_missing_users(uint32 **ids);
extern bool kmgr_user_key_missing(Oid userid);

/*
 * At the end of replay: FATAL, naming userkey.kr, when a user key that the
 * start found missing did not come back.
 */
extern void keylist_check_after_replay(void);

#endif							/* VAULTLINE_KEYLIST_H */
