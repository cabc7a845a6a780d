/*
 * ule.c
 *	  User-level encryption: users with a key of their own, the relation
 *	  files registered with that key, the key file .wallet/userkey.kr, the
 *	  settling at transaction end, the WAL records and their redo.
 *
 * Every relation file has an entry of its own in "rel-file hash", with its
 * own state; the entry in "rel-usr hash" only ties a relation to its owner
 * (and names its newest file), so a relation that gets a new file in the
 * same transaction that drops the old one (TRUNCATE, VACUUM FULL, CLUSTER,
 * SET TABLESPACE) keeps each file's fate apart.
 *
 * A creation is logged as soon as the user or relation file is registered,
 * with the id of the (sub)transaction that made it: replay knows a file's
 * key before it replays any page of the file, and never writes one out in
 * the clear.  Commit happens in two steps.  Before the commit record every
 * pending entry is checked (all failures are reported, and the transaction
 * then aborts with its changes undone), a record is logged for every user
 * and relation file the transaction dropped, the records are flushed and
 * the key file is written with the transaction's creations in it (and its
 * drops still kept): a committed key is never lost, also when a checkpoint
 * passes its record before the commit.  Checkpoints wait while this runs.
 * After the commit record the entries are settled and the key file is
 * rewritten without the committed drops.  Answers that meet an entry of a
 * transaction that has committed but not yet settled read it as settled.
 *
 * Replay therefore meets records of transactions that may never commit
 * (the server stopped before their commit record, or they failed after
 * writing them).  A replayed change stays provisional, held with the id of
 * the (sub)transaction that wrote it, until replay learns how that ended:
 * at its own abort record, at the commit or abort record of its top-level
 * transaction (the commit log then holds the outcome of every
 * sub-transaction), at a record that shows it no longer runs, or at the end
 * of recovery, when whatever did not commit never will.  While recovery
 * runs, the key file keeps provisional creations and drops alike, since the
 * redo start point may pass their records before their outcome is known;
 * they leave it when the outcome says so.
 *
 * The key file holds every key that a committed transaction made, or a
 * committing one wrote before its commit record, and that none has yet
 * dropped for good: entries that an open transaction dropped are still
 * written.  A creation written before a commit record that never came stays
 * in the file as a key of a file that holds nothing when no replayed record
 * undoes it; a later file of the same number replaces it.
 */
#include "postgres.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access/htup_details.h"
#include "access/transam.h"
#include "access/xact.h"
#include "access/xlog.h"
#include "access/xloginsert.h"
#include "access/xlogrecovery.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/proc.h"
#include "storage/shmem.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/hsearch.h"
#include "utils/memutils.h"
#include "utils/syscache.h"

#include "keylist.h"
#include "kmgr.h"
#include "master_history.h"
#include "sm3.h"
#include "sm_crypt.h"
#include "ule.h"
#include "vaultline.h"
#include "wallet.h"

UleSharedHead *G_ULE_Status = NULL;
bool		ULE_needupdatefile = false;

/* the SM4 key of the user records: 16 hexadecimal characters */
static char xlog_key_text[ULE_KEY_MAX + 1];
char	   *xlog_encrypt_key = xlog_key_text;

static HTAB *usr_key_hash = NULL;
static HTAB *rel_usr_hash = NULL;
static HTAB *rel_file_hash = NULL;

/* sizes of the three tables, fixed when shared memory was sized */
static int	ule_user_capacity = 0;
static int	ule_rel_capacity = 0;

/* the server's default and global tablespaces */
#define DEFAULT_TABLESPACE_OID	1663
#define GLOBAL_TABLESPACE_OID	1664

#define ULE_FILE_TEMP			USER_KEY_FILE KEY_FILE_TEMP_SUFFIX
#define ULE_LOG_KEY_LABEL		"vaultline user key records"

/*
 * A change of the current transaction, with what the entry was before, so
 * that an aborted (sub)transaction puts it back.
 */
typedef struct UlePending
{
	Oid			userid;			/* user items */
	RelFileIdentity relfile;	/* relation items */
	bool		existed;
	uint32		prev_state;
	TransactionId prev_xid;
	SubTransactionId subid;
} UlePending;

static List *userpendinglist = NIL;
static List *relationpendinglist = NIL;

/* the pre-commit step passed: the post-commit step settles the lists */
static bool settle_after_commit = false;

/* the key file holds creations of this transaction: an abort writes it again */
static bool key_file_written_before_commit = false;

PG_FUNCTION_INFO_V1(vaultline_wallet_user_key);

/* ----------------------------------------------------------------
 * Shared memory
 * ----------------------------------------------------------------
 */

static void
ule_capacities(void)
{
	ule_user_capacity = G_ULE_max_user_num > 0 ? G_ULE_max_user_num : 128;
	ule_rel_capacity = G_ULE_max_rel_num > 0 ? G_ULE_max_rel_num : 16384;
}

Size
ULE_ShmemSize(void)
{
	Size		size = sizeof(UleSharedHead);

	ule_capacities();
	size = add_size(size, hash_estimate_size(ule_user_capacity, sizeof(UleUserKeyEntry)));
	size = add_size(size, hash_estimate_size(ule_rel_capacity, sizeof(UleRelUserEntry)));
	size = add_size(size, hash_estimate_size(ule_rel_capacity, sizeof(UleRelFileEntry)));
	return size;
}

void
ULE_ShmemInit(void)
{
	HASHCTL		info;
	bool		found;

	if (ule_user_capacity == 0)
		ule_capacities();
	G_ULE_Status = ShmemInitStruct("UEL_hash_head", sizeof(UleSharedHead), &found);
	if (!found)
	{
		memset(G_ULE_Status, 0, sizeof(UleSharedHead));
		G_ULE_Status->encryptall = G_ULE_enable_all ? 1 : 0;
	}

	memset(&info, 0, sizeof(info));
	info.keysize = sizeof(Oid);
	info.entrysize = sizeof(UleUserKeyEntry);
	usr_key_hash = ShmemInitHash("usr-key hash", ule_user_capacity, ule_user_capacity,
								 &info, HASH_ELEM | HASH_BLOBS);
	info.keysize = sizeof(Oid);
	info.entrysize = sizeof(UleRelUserEntry);
	rel_usr_hash = ShmemInitHash("rel-usr hash", ule_rel_capacity, ule_rel_capacity,
								 &info, HASH_ELEM | HASH_BLOBS);
	info.keysize = sizeof(RelFileIdentity);
	info.entrysize = sizeof(UleRelFileEntry);
	rel_file_hash = ShmemInitHash("rel-file hash", ule_rel_capacity, ule_rel_capacity,
								  &info, HASH_ELEM | HASH_BLOBS);
}

/* the limits: the settings, within the sizes the tables were made with */
static long
user_limit(void)
{
	return Min(G_ULE_max_user_num, ule_user_capacity);
}

static long
rel_limit(void)
{
	return Min(G_ULE_max_rel_num, ule_rel_capacity);
}

/* ----------------------------------------------------------------
 * Helpers
 * ----------------------------------------------------------------
 */

static void
identity_of(RelFileIdentity *id, const RelFileNode *rnode)
{
	id->spcNode = rnode->spcNode;
	id->dbNode = rnode->dbNode;
	id->relNode = rnode->relNode;
}

static bool
default_tablespace_outside_postmaster(const RelFileIdentity *id)
{
	return !IsPostmasterEnvironment &&
		(id->spcNode == DEFAULT_TABLESPACE_OID || id->spcNode == GLOBAL_TABLESPACE_OID);
}

static bool
registry_ready(void)
{
	return G_ULE_Status != NULL && usr_key_hash != NULL;
}

/* the stored name: up to 16 characters, a longer one cut and marked "*" */
static void
fill_name(char name[ULE_NAME_SIZE], const char *username)
{
	size_t		len = username ? strlen(username) : 0;

	memset(name, 0, ULE_NAME_SIZE);
	if (len <= ULE_NAME_SIZE - 1)
		memcpy(name, username, len);
	else
	{
		memcpy(name, username, ULE_NAME_SIZE - 1);
		name[ULE_NAME_SIZE - 1] = '*';
	}
}

/*
 * What an entry is for the transaction top (InvalidTransactionId when it
 * has none).  An entry left by a transaction that committed but has not
 * settled yet reads as settled.
 */
typedef enum UleView
{
	ULE_VIEW_COMMITTED,
	ULE_VIEW_CREATED_HERE,
	ULE_VIEW_DROPPED_HERE,
	ULE_VIEW_CREATED_ELSEWHERE,
	ULE_VIEW_DROPPED_ELSEWHERE,
	ULE_VIEW_GONE
} UleView;

static UleView
entry_view(uint32 state, TransactionId xid, TransactionId top)
{
	bool		here = !TransactionIdIsValid(xid) || TransactionIdEquals(xid, top);

	switch (state)
	{
		case ULE_STATE_CREATED:
			if (here)
				return ULE_VIEW_CREATED_HERE;
			return TransactionIdDidCommit(xid) ? ULE_VIEW_COMMITTED : ULE_VIEW_CREATED_ELSEWHERE;
		case ULE_STATE_DROPPED:
			if (here)
				return ULE_VIEW_DROPPED_HERE;
			return TransactionIdDidCommit(xid) ? ULE_VIEW_GONE : ULE_VIEW_DROPPED_ELSEWHERE;
		default:
			return ULE_VIEW_COMMITTED;
	}
}

/* whether this transaction sees an entry as present */
static bool
entry_live_here(uint32 state, TransactionId xid)
{
	UleView		v = entry_view(state, xid, GetTopTransactionIdIfAny());

	return v == ULE_VIEW_COMMITTED || v == ULE_VIEW_CREATED_HERE ||
		v == ULE_VIEW_DROPPED_ELSEWHERE;
}

/*
 * Whether the key file keeps an entry: made by a committed transaction, or
 * by one that is committing (written before its commit record), and not
 * dropped by a committed one.
 */
static bool
entry_kept_in_file(uint32 state, TransactionId xid, bool in_key_file)
{
	switch (state)
	{
		case ULE_STATE_COMMITTED:
			return true;
		case ULE_STATE_CREATED:
			/* a replayed creation is kept until its abort is known */
			return TransactionIdIsValid(xid) &&
				(RecoveryInProgress() || in_key_file || TransactionIdDidCommit(xid));
		case ULE_STATE_DROPPED:
			return !(TransactionIdIsValid(xid) && TransactionIdDidCommit(xid));
	}
	return false;
}

static bool
user_kept_in_file(const UleUserKeyEntry *u)
{
	return entry_kept_in_file(u->state, u->xid, u->in_key_file);
}

static bool
relfile_kept_in_file(const UleRelFileEntry *f)
{
	return f->rel && entry_kept_in_file(f->state, f->xid, f->in_key_file) &&
		user_kept_in_file(f->rel->user);
}

static UlePending *
new_pending(bool existed, uint32 prev_state, TransactionId prev_xid)
{
	MemoryContext old = MemoryContextSwitchTo(TopTransactionContext);
	UlePending *p = palloc0(sizeof(UlePending));

	p->existed = existed;
	p->prev_state = prev_state;
	p->prev_xid = prev_xid;
	p->subid = GetCurrentSubTransactionId();
	MemoryContextSwitchTo(old);
	return p;
}

static void
append_pending(List **list, UlePending *p)
{
	MemoryContext old = MemoryContextSwitchTo(TopTransactionContext);

	*list = lappend(*list, p);
	MemoryContextSwitchTo(old);
}

static void
pend_user(Oid userid, bool existed, uint32 prev_state, TransactionId prev_xid)
{
	UlePending *p = new_pending(existed, prev_state, prev_xid);

	p->userid = userid;
	append_pending(&userpendinglist, p);
}

static void
pend_relfile(const RelFileIdentity *id, bool existed, uint32 prev_state, TransactionId prev_xid)
{
	UlePending *p = new_pending(existed, prev_state, prev_xid);

	p->relfile = *id;
	append_pending(&relationpendinglist, p);
}

/* the relation keeps its entry while a file of it is registered (lock held) */
static void
release_relation(UleRelUserEntry *rel, const RelFileIdentity *removed)
{
	HASH_SEQ_STATUS seq;
	UleRelFileEntry *f;
	UleRelFileEntry *other = NULL;

	hash_seq_init(&seq, rel_file_hash);
	while ((f = hash_seq_search(&seq)) != NULL)
	{
		if (f->rel == rel)
		{
			other = f;
			hash_seq_term(&seq);
			break;
		}
	}
	if (other == NULL)
		hash_search(rel_usr_hash, &rel->relid, HASH_REMOVE, NULL);
	else if (memcmp(&rel->relfile, removed, sizeof(RelFileIdentity)) == 0)
		rel->relfile = other->relfile;
}

static void
remove_relfile(UleRelFileEntry *f)
{
	UleRelUserEntry *rel = f->rel;
	RelFileIdentity id = f->relfile;

	hash_search(rel_file_hash, &id, HASH_REMOVE, NULL);
	if (rel)
		release_relation(rel, &id);
}

/* removes a user with every relation and relation file of it (lock held) */
static void
remove_user(UleUserKeyEntry *user)
{
	HASH_SEQ_STATUS seq;
	UleRelFileEntry *f;
	UleRelUserEntry *r;
	Oid			userid = user->userid;

	hash_seq_init(&seq, rel_file_hash);
	while ((f = hash_seq_search(&seq)) != NULL)
		if (f->rel && f->rel->owner == userid)
			hash_search(rel_file_hash, &f->relfile, HASH_REMOVE, NULL);
	hash_seq_init(&seq, rel_usr_hash);
	while ((r = hash_seq_search(&seq)) != NULL)
		if (r->owner == userid)
			hash_search(rel_usr_hash, &r->relid, HASH_REMOVE, NULL);
	hash_search(usr_key_hash, &userid, HASH_REMOVE, NULL);
}

static void
require_wallet_open(const char *what)
{
	if (G_EncryptData->wallet_status != WALLET_OPEN && !wallet_default_status)
	{
		LWLockRelease(KeyringLock());
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("cannot create ULE %s when wallet not open .", what)));
	}
}

/* ----------------------------------------------------------------
 * Users
 * ----------------------------------------------------------------
 */

/* fills a new entry's key; false when the key was cut */
static bool
fill_key(UleUserKeyEntry *entry, const char *key, int keylen)
{
	bool		cut = keylen > ULE_KEY_MAX;

	memset(entry->key, 0, ULE_KEY_MAX);
	if (cut)
		keylen = ULE_KEY_MAX;
	memcpy(entry->key, key, keylen);
	entry->keylen = keylen;
	return !cut;
}

/* whether the role's catalog row was made by the current transaction */
static bool
role_made_here(Oid userid)
{
	HeapTuple	tup = SearchSysCache1(AUTHOID, ObjectIdGetDatum(userid));
	bool		here;

	if (!HeapTupleIsValid(tup))
		return false;
	here = TransactionIdIsCurrentTransactionId(HeapTupleHeaderGetRawXmin(tup->t_data));
	ReleaseSysCache(tup);
	return here;
}

void
ULE_CreateUser(Oid userid, const char *username, const char *key)
{
	char		generated[ULE_KEY_MAX + 1];
	char		given[ULE_KEY_TEXT_MAX + 1];
	const char *text;
	int			keylen;
	bool		found;
	bool		cut;
	bool		new_role;
	UleUserKeyEntry *entry;

	kmgr_require_loaded();
	if (key != NULL)
	{
		keylen = (int) strnlen(key, ULE_KEY_TEXT_MAX);
		if (keylen == 0)
			ereport(ERROR,
					(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
					 errmsg("ULE key must not be empty")));
		memcpy(given, key, keylen);
		given[keylen] = '\0';
		text = given;
	}
	else
	{
		memset(generated, 0, sizeof(generated));
		if (GEN_SALT(generated, ULE_KEY_MAX) != 0)
			ereport(ERROR,
					(errcode(ERRCODE_INTERNAL_ERROR),
					 errmsg("could not generate a random ULE key")));
		text = generated;
		keylen = ULE_KEY_MAX;
	}

	/*
	 * An id before the change, so that others can tell when it commits; the
	 * record carries the id of the (sub)transaction, which replay settles it by.
	 */
	(void) GetCurrentTransactionId();
	new_role = role_made_here(userid);

	KeyringLockExclusive();
	require_wallet_open("user");

	/*
	 * A committed key of a role that this transaction makes belongs to an
	 * earlier role of the same id that is gone: a key written before a
	 * commit record that never came, or of a drop whose key-file rewrite a
	 * stop prevented.  It is replaced, with the files registered under it.
	 */
	entry = hash_search(usr_key_hash, &userid, HASH_FIND, NULL);
	if (entry != NULL && new_role && entry->state == ULE_STATE_COMMITTED)
	{
		ereport(DEBUG1, (errmsg("ULE user %u of a role that is gone replaced", userid)));
		remove_user(entry);
		ULE_needupdatefile = true;
	}
	if (hash_get_num_entries(usr_key_hash) >= user_limit())
	{
		LWLockRelease(KeyringLock());
		ereport(ERROR,
				(errcode(ERRCODE_CONFIGURATION_LIMIT_EXCEEDED),
				 errmsg("ULE enabled user reach the limit %u. user %s enable ULE failed.",
						(unsigned) user_limit(), username)));
	}
	entry = hash_search(usr_key_hash, &userid, HASH_ENTER_NULL, &found);
	if (entry == NULL || found)
	{
		LWLockRelease(KeyringLock());
		if (entry == NULL)
			ereport(ERROR,
					(errcode(ERRCODE_CONFIGURATION_LIMIT_EXCEEDED),
					 errmsg("ULE enabled user reach the limit %u. user %s enable ULE failed.",
							(unsigned) user_limit(), username)));
		ereport(ERROR,
				(errcode(ERRCODE_DUPLICATE_OBJECT),
				 errmsg("ULE user %u exist already", userid)));
	}
	cut = !fill_key(entry, text, keylen);
	fill_name(entry->name, username);
	entry->in_key_file = false;
	entry->state = ULE_STATE_CREATED;
	entry->xid = GetTopTransactionIdIfAny();
	pend_user(userid, false, 0, InvalidTransactionId);
	/* logged at once: replay knows the user before any relation file of it */
	ule_log_user_record(entry, ULE_STATE_CREATED);
	LWLockRelease(KeyringLock());

	explicit_bzero(given, sizeof(given));
	explicit_bzero(generated, sizeof(generated));
	if (cut)
		ereport(WARNING,
				(errmsg("ULE key length exceeded the maximum limit and was truncated to %d bytes.",
						ULE_KEY_MAX)));
}

void
ULE_DropUser(Oid userid)
{
	UleUserKeyEntry *entry;
	HASH_SEQ_STATUS seq;
	UleRelFileEntry *f;
	UleRelUserEntry *r;
	TransactionId top;

	if (!registry_ready())
		return;
	LWLockAcquire(KeyringLock(), LW_SHARED);
	entry = hash_search(usr_key_hash, &userid, HASH_FIND, NULL);
	LWLockRelease(KeyringLock());
	if (entry != NULL)
		(void) GetTopTransactionId();
	top = GetTopTransactionIdIfAny();

	KeyringLockExclusive();
	entry = hash_search(usr_key_hash, &userid, HASH_FIND, NULL);
	if (entry == NULL)
	{
		LWLockRelease(KeyringLock());
		ereport(DEBUG1, (errmsg("ULE user %u not found in user-key hash table.", userid)));
		return;
	}
	hash_seq_init(&seq, rel_file_hash);
	while ((f = hash_seq_search(&seq)) != NULL)
	{
		if (f->rel == NULL || f->rel->owner != userid || f->state == ULE_STATE_DROPPED)
			continue;
		pend_relfile(&f->relfile, true, f->state, f->xid);
		f->state = ULE_STATE_DROPPED;
		f->xid = top;
	}
	hash_seq_init(&seq, rel_usr_hash);
	while ((r = hash_seq_search(&seq)) != NULL)
	{
		if (r->owner != userid)
			continue;
		r->state = ULE_STATE_DROPPED;
		r->xid = top;
	}
	pend_user(userid, true, entry->state, entry->xid);
	entry->state = ULE_STATE_DROPPED;
	entry->xid = top;
	LWLockRelease(KeyringLock());
}

bool
ULE_IsUsrEnabled(Oid userid)
{
	UleUserKeyEntry *entry;
	bool		enabled = false;

	if (!registry_ready())
		return false;
	LWLockAcquire(KeyringLock(), LW_SHARED);
	entry = hash_search(usr_key_hash, &userid, HASH_FIND, NULL);
	if (entry)
		enabled = entry_live_here(entry->state, entry->xid);
	else if (kmgr_user_key_missing(userid))
	{
		LWLockRelease(KeyringLock());
		ereport(ERROR,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("the key of user %u is missing from \"%s\"", userid, USER_KEY_FILE),
				 errhint("Put back the \".wallet\" folder of this cluster.")));
	}
	LWLockRelease(KeyringLock());
	return enabled;
}

/* ----------------------------------------------------------------
 * Relations and relation files
 * ----------------------------------------------------------------
 */

void
ULE_heap_create_hook(bool flag, char relkind, char relpersistence, Oid relid,
					 RelFileNode *rnode, Oid owner)
{
	char	   *choice = relationencryptkey;
	bool		wanted;

	relationencryptkey = NULL;
	if (!registry_ready())
		return;
	if (choice != NULL)
	{
		if (pg_strcasecmp(choice, "AUTO") == 0)
			return;
		if (pg_strcasecmp(choice, "MANUAL") != 0)
			ereport(ERROR,
					(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
					 errmsg("unsurpported key type for now.")));
		wanted = true;
	}
	else
		/* every relation of a user with a key of its own */
		wanted = G_ULE_enable_all && ULE_IsUsrEnabled(owner);

	/* a table's TOAST table holds its long values: it goes with the table */
	if (wanted && flag && (relkind == 'r' || relkind == 'i' || relkind == 't') &&
		(relpersistence == 'p' || relpersistence == 't'))
	{
		RelFileIdentity id;

		identity_of(&id, rnode);
		ULE_CreateRelationWithRelFile(relid, &id, owner);
	}
}

void
ULE_CreateRelationWithRelFile(Oid relid, const RelFileIdentity *relfile, Oid owner)
{
	UleUserKeyEntry *user;
	UleRelUserEntry *rel;
	UleRelFileEntry *file;
	bool		rel_found;
	bool		file_found;
	TransactionId top;

	(void) GetCurrentTransactionId();
	top = GetTopTransactionIdIfAny();

	KeyringLockExclusive();
	user = hash_search(usr_key_hash, &owner, HASH_FIND, NULL);
	if (user == NULL)
	{
		LWLockRelease(KeyringLock());
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("ULE is not enabled for current user.")));
	}
	require_wallet_open("relation");

	/*
	 * The server gives a new file a number that no file on disk has: a
	 * committed entry of the same identity names a file that is gone (a
	 * temporary file removed at a restart, or a creation that was written to
	 * the key file before a commit record that never came).  It is replaced.
	 */
	file = hash_search(rel_file_hash, relfile, HASH_FIND, NULL);
	if (file != NULL && file->state == ULE_STATE_COMMITTED)
	{
		ereport(DEBUG1,
				(errmsg("ULE relation file  %u/%u/%u replaced: its file is gone",
						relfile->spcNode, relfile->dbNode, relfile->relNode)));
		remove_relfile(file);
		ULE_needupdatefile = true;
	}

	rel = hash_search(rel_usr_hash, &relid, HASH_FIND, NULL);
	if ((rel == NULL && hash_get_num_entries(rel_usr_hash) >= rel_limit()) ||
		hash_get_num_entries(rel_file_hash) >= rel_limit())
	{
		LWLockRelease(KeyringLock());
		ereport(ERROR,
				(errcode(ERRCODE_CONFIGURATION_LIMIT_EXCEEDED),
				 errmsg("ULE encrypted relations number reach the limit %u..",
						(unsigned) rel_limit())));
	}
	file = hash_search(rel_file_hash, relfile, HASH_FIND, NULL);
	if (file != NULL)
	{
		LWLockRelease(KeyringLock());
		ereport(ERROR,
				(errcode(ERRCODE_DUPLICATE_OBJECT),
				 errmsg("ULE relation file  %u/%u/%u exist already",
						relfile->spcNode, relfile->dbNode, relfile->relNode)));
	}

	/* a relation that gets a new file keeps its entry */
	rel = hash_search(rel_usr_hash, &relid, HASH_ENTER_NULL, &rel_found);
	if (rel == NULL)
	{
		LWLockRelease(KeyringLock());
		ereport(ERROR,
				(errcode(ERRCODE_CONFIGURATION_LIMIT_EXCEEDED),
				 errmsg("ULE encrypted relations number reach the limit %u..",
						(unsigned) rel_limit())));
	}
	if (rel_found && rel->owner != owner)
		ereport(WARNING, (errmsg("ULE relation %u exist already", relid)));
	rel->relfile = *relfile;
	rel->owner = owner;
	rel->user = user;
	rel->state = ULE_STATE_CREATED;
	rel->xid = top;

	file = hash_search(rel_file_hash, relfile, HASH_ENTER_NULL, &file_found);
	if (file == NULL)
	{
		if (!rel_found)
			hash_search(rel_usr_hash, &relid, HASH_REMOVE, NULL);
		LWLockRelease(KeyringLock());
		ereport(ERROR,
				(errcode(ERRCODE_CONFIGURATION_LIMIT_EXCEEDED),
				 errmsg("ULE encrypted relations number reach the limit %u..",
						(unsigned) rel_limit())));
	}
	file->rel = rel;
	file->in_key_file = false;
	file->state = ULE_STATE_CREATED;
	file->xid = top;
	pend_relfile(relfile, false, 0, InvalidTransactionId);
	/* logged before any page of the file can reach the disk */
	ule_log_relation_record(file, ULE_STATE_CREATED);
	LWLockRelease(KeyringLock());
}

void
ULE_storage_drop_hook(RelFileNode *rnode)
{
	RelFileIdentity id;

	if (!registry_ready())
		return;
	identity_of(&id, rnode);
	ULE_DropRelationWithRelFile(&id);
}

void
ULE_DropRelationWithRelFile(const RelFileIdentity *relfile)
{
	UleRelFileEntry *file;
	TransactionId top;
	bool		registered;

	LWLockAcquire(KeyringLock(), LW_SHARED);
	registered = hash_search(rel_file_hash, relfile, HASH_FIND, NULL) != NULL;
	LWLockRelease(KeyringLock());
	if (registered)
		(void) GetTopTransactionId();
	top = GetTopTransactionIdIfAny();

	KeyringLockExclusive();
	file = hash_search(rel_file_hash, relfile, HASH_FIND, NULL);
	if (file == NULL || file->state == ULE_STATE_DROPPED)
	{
		LWLockRelease(KeyringLock());
		if (file == NULL)
			ereport(DEBUG1,
					(errmsg("ULE relfile %u/%u/%u not found in rel-usr hash.",
							relfile->spcNode, relfile->dbNode, relfile->relNode)));
		return;
	}
	pend_relfile(relfile, true, file->state, file->xid);
	file->state = ULE_STATE_DROPPED;
	file->xid = top;
	if (file->rel && memcmp(&file->rel->relfile, relfile, sizeof(RelFileIdentity)) == 0)
	{
		file->rel->state = ULE_STATE_DROPPED;
		file->rel->xid = top;
	}
	LWLockRelease(KeyringLock());
}

/* removes a relation with its files and rewrites the key file */
void
ULE_DropRelation(Oid relid)
{
	UleRelUserEntry *rel;
	HASH_SEQ_STATUS seq;
	UleRelFileEntry *f;
	bool		ok = true;

	if (!registry_ready())
		return;
	KeyringLockExclusive();
	rel = hash_search(rel_usr_hash, &relid, HASH_FIND, NULL);
	if (rel != NULL)
	{
		hash_seq_init(&seq, rel_file_hash);
		while ((f = hash_seq_search(&seq)) != NULL)
			if (f->rel == rel)
				hash_search(rel_file_hash, &f->relfile, HASH_REMOVE, NULL);
		hash_search(rel_usr_hash, &relid, HASH_REMOVE, NULL);
		ok = ULE_UpdateKeyFile();
	}
	LWLockRelease(KeyringLock());
	if (!ok)
		ereport(ERROR,
				(errcode(ERRCODE_IO_ERROR),
				 errmsg("ULE Update key file failed, data might be lost.")));
}

UleUserKeyEntry *
ULE_GetKeyByRelFileNode(const RelFileIdentity *relfile)
{
	UleRelFileEntry *file;

	if (!registry_ready())
		return NULL;
	file = hash_search(rel_file_hash, relfile, HASH_FIND, NULL);
	if (file == NULL || file->rel == NULL)
		return NULL;
	return file->rel->user;
}

/* ----------------------------------------------------------------
 * The server's questions
 * ----------------------------------------------------------------
 */

/*
 * While user keys that the key list names are missing from userkey.kr
 * (a start with replay ahead found them so, and replay has not brought
 * them back), which relation files are theirs is not known: outside the
 * replay itself, whose end decides, every relation file is refused rather
 * than read or written as clear (lock held; released here on error).
 */
static void
refuse_lost_users(void)
{
	uint32	   *lost;
	int			n;
	int			i;
	Oid			first = InvalidOid;

	if (AmStartupProcess() || (n = kmgr_missing_users(&lost)) == 0)
		return;
	for (i = 0; i < n && !OidIsValid(first); i++)
		if (!ULE_HoldsUserKey(lost[i]))
			first = lost[i];
	pfree(lost);
	if (!OidIsValid(first))
		return;
	LWLockRelease(KeyringLock());
	ereport(ERROR,
			(errcode(ERRCODE_DATA_CORRUPTED),
			 errmsg("the key of user %u is missing from \"%s\"", first, USER_KEY_FILE),
			 errdetail("\"%s\" names the key; without it the relation files of the user are not known, and none is read or written.",
					   KEY_LIST_FILE),
			 errhint("Put back the \".wallet\" folder of this cluster.")));
}

/*
 * The answers of ULE_IsRelFileEncrypted this process keeps, one slot per
 * hash of the file: every page read or written asks.  They hold while
 * the keyring's generation stays the one they were read under.
 */
#define FILE_ANSWERS 64
static struct
{
	uint64		generation;
	bool		used[FILE_ANSWERS];
	RelFileIdentity id[FILE_ANSWERS];
	bool		encrypted[FILE_ANSWERS];
} file_answers;

bool
ULE_IsRelFileEncrypted(RelFileNode *rnode)
{
	RelFileIdentity id;
	bool		found;
	uint64		generation;
	int			slot;

	if (!registry_ready())
		return false;
	identity_of(&id, rnode);
	if (default_tablespace_outside_postmaster(&id))
		return false;
	generation = KeyringGeneration();
	slot = (int) ((id.relNode ^ (id.dbNode * 31) ^ (id.spcNode * 131)) % FILE_ANSWERS);
	if (generation != 0 && generation == file_answers.generation &&
		file_answers.used[slot] && memcmp(&file_answers.id[slot], &id, sizeof(id)) == 0)
		return file_answers.encrypted[slot];
	LWLockAcquire(KeyringLock(), LW_SHARED);
	refuse_lost_users();
	found = hash_search(rel_file_hash, &id, HASH_FIND, NULL) != NULL;
	LWLockRelease(KeyringLock());
	if (generation != 0)
	{
		/* kept for the generation read before asking */
		if (file_answers.generation != generation)
		{
			memset(file_answers.used, 0, sizeof(file_answers.used));
			file_answers.generation = generation;
		}
		file_answers.used[slot] = true;
		file_answers.id[slot] = id;
		file_answers.encrypted[slot] = found;
	}
	return found;
}

bool
ULE_IsRelFileEncrypted_intrans(RelFileNode *rnode)
{
	RelFileIdentity id;
	UleRelFileEntry *file;
	bool		result = false;

	if (!registry_ready())
		return false;
	identity_of(&id, rnode);
	if (default_tablespace_outside_postmaster(&id))
		return false;
	LWLockAcquire(KeyringLock(), LW_SHARED);
	refuse_lost_users();
	file = hash_search(rel_file_hash, &id, HASH_FIND, NULL);
	if (file)
		result = entry_live_here(file->state, file->xid);
	LWLockRelease(KeyringLock());
	return result;
}

bool
ULE_IsRelFileAccessible(RelFileNode *rnode, Oid userid)
{
	RelFileIdentity id;
	UleRelFileEntry *file;
	bool		result = true;

	if (!registry_ready())
		return true;
	identity_of(&id, rnode);
	/* single-user mode and bootstrap: no user's key is in play */
	if (default_tablespace_outside_postmaster(&id))
		return true;
	LWLockAcquire(KeyringLock(), LW_SHARED);
	file = hash_search(rel_file_hash, &id, HASH_FIND, NULL);
	if (file && file->rel)
	{
		if (file->rel->owner != userid)
			result = false;
		else
		{
			UleView v = entry_view(file->state, file->xid, GetTopTransactionIdIfAny());

			result = !(v == ULE_VIEW_CREATED_ELSEWHERE || v == ULE_VIEW_DROPPED_HERE);
		}
	}
	LWLockRelease(KeyringLock());
	return result;
}

/* ----------------------------------------------------------------
 * The key file
 * ----------------------------------------------------------------
 */

static const unsigned char *
master_key(void)
{
	return G_EncryptData->masterkey->master_key;
}

static void
ule_load_fail(int fd, int elevel, int sqlerrcode, const char *fmt,...)
	pg_attribute_printf(4, 5);

static void
ule_load_fail(int fd, int elevel, int sqlerrcode, const char *fmt,...)
{
	char		buf[256];
	va_list		ap;

	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	if (fd >= 0)
		CloseTransientFile(fd);
	G_ULE_Status->status = ULE_STATUS_NOT_LOADED;
	LWLockRelease(KeyringLock());
	ereport(elevel, (errcode(sqlerrcode), errmsg("%s", buf)));
}

static void
read_items(int fd, void *items, uint32 count, size_t size, bool eof_fatal, const char *what)
{
	uint32		i;

	for (i = 0; i < count; i++)
	{
		ssize_t		n = read(fd, (char *) items + i * size, size);

		if (n < 0)
			ule_load_fail(fd, FATAL, ERRCODE_DATA_CORRUPTED,
						  "could not read %s item from  usrkeyfile", what);
		if (n == 0)
		{
			if (eof_fatal)
				ule_load_fail(fd, FATAL, ERRCODE_DATA_CORRUPTED, "unexpected EOF of usrkeyfile");
			memset((char *) items + i * size, 0, (count - i) * size);
			return;
		}
		if ((size_t) n != size)
			ule_load_fail(fd, FATAL, ERRCODE_DATA_CORRUPTED,
						  "could not read from usrkeyfile : read %d instead of %d bytes",
						  (int) n, (int) size);
	}
}

void
ULE_LoadKey(void)
{
	int			fd;
	UleKeyFileHeader hdr;
	ssize_t		n;
	UleUserKeyItem *users = NULL;
	UleRelUserItem *rels = NULL;
	uint32		i;

	if (!registry_ready())
		return;
	KeyringLockExclusive();
	if (G_ULE_Status->status != ULE_STATUS_NOT_LOADED)
	{
		LWLockRelease(KeyringLock());
		ereport(NOTICE, (errmsg("ULE key loaded already.")));
		return;
	}
	G_ULE_Status->status = ULE_STATUS_LOADING;

	fd = OpenTransientFile(USER_KEY_FILE, O_RDONLY | PG_BINARY);
	if (fd < 0)
	{
		if (errno == ENOENT)
		{
			G_ULE_Status->status = ULE_STATUS_LOADED;
			LWLockRelease(KeyringLock());
			ereport(NOTICE, (errmsg("ULE userkey file %s not found.", USER_KEY_FILE)));
			return;
		}
		G_ULE_Status->status = ULE_STATUS_NOT_LOADED;
		LWLockRelease(KeyringLock());
		ereport(ERROR,
				(errcode_for_file_access(),
				 errmsg("ULE could not open file \"%s\": %m", USER_KEY_FILE)));
	}

	memset(&hdr, 0, sizeof(hdr));
	n = read(fd, &hdr, sizeof(hdr));
	if (n < 0)
		ule_load_fail(fd, FATAL, ERRCODE_DATA_CORRUPTED, "could not read key file header");
	if (n == 0)
	{
		/*
		 * The key file is always written with its header: an empty one lost
		 * its keys, and a server that read it as "no keys" would write the
		 * tables of users with a key in the clear.
		 */
		ule_load_fail(fd, FATAL, ERRCODE_DATA_CORRUPTED,
					  "empty user key file \"%s\": the keys of the users it held are lost",
					  USER_KEY_FILE);
	}
	else
	{
		if ((size_t) n != sizeof(hdr))
			ule_load_fail(fd, FATAL, ERRCODE_DATA_CORRUPTED,
						  "could not read key file header : read %d of %zu", (int) n, sizeof(hdr));
		if (hdr.version != ULE_KEY_FILE_VERSION)
			ule_load_fail(fd, FATAL, ERRCODE_DATA_CORRUPTED, "key file version mismatch %u->%u",
						  (unsigned) hdr.version, (unsigned) ULE_KEY_FILE_VERSION);
		if (hdr.users > (uint32) ule_user_capacity || hdr.relations > (uint32) ule_rel_capacity)
			ule_load_fail(fd, FATAL, ERRCODE_CONFIGURATION_LIMIT_EXCEEDED,
						  "user key file holds %u users and %u relations; this server keeps at most %d and %d",
						  hdr.users, hdr.relations, ule_user_capacity, ule_rel_capacity);
	}

	if (hdr.users > 0)
	{
		users = palloc0(sizeof(UleUserKeyItem) * hdr.users);
		if (lseek(fd, hdr.user_offset, SEEK_SET) < 0)
			ule_load_fail(fd, FATAL, ERRCODE_DATA_CORRUPTED, "could not set offset to %d",
						  (int) hdr.user_offset);
		read_items(fd, users, hdr.users, sizeof(UleUserKeyItem), true, "usr-key");
	}
	if (hdr.relations > 0)
	{
		rels = palloc0(sizeof(UleRelUserItem) * hdr.relations);
		if (lseek(fd, hdr.relation_offset, SEEK_SET) < 0)
			ule_load_fail(fd, FATAL, ERRCODE_DATA_CORRUPTED, "could not set offset to %d",
						  (int) hdr.relation_offset);
		read_items(fd, rels, hdr.relations, sizeof(UleRelUserItem), false, "rel-user");
	}

	for (i = 0; i < hdr.users; i++)
	{
		UleUserKeyItem *it = &users[i];
		UleUserKeyEntry *entry;
		bool		found;
		unsigned char clear[ULE_KEY_MAX];
		int			keylen = Max(Min(it->keylen, ULE_KEY_MAX), 0);

		entry = hash_search(usr_key_hash, &it->userid, HASH_ENTER_NULL, &found);
		if (entry == NULL || found)
			ule_load_fail(fd, ERROR, ERRCODE_DATA_CORRUPTED, "ULE Duplicate user-key information");
		DecryptSm4(it->key, ULE_KEY_MAX, clear, master_key());
		memset(entry->key, 0, ULE_KEY_MAX);
		memcpy(entry->key, clear, keylen);
		explicit_bzero(clear, sizeof(clear));
		entry->keylen = keylen;
		memset(entry->name, 0, ULE_NAME_SIZE);
		memcpy(entry->name, it->name, sizeof(it->name));
		entry->state = ULE_STATE_COMMITTED;
		entry->xid = InvalidTransactionId;
		entry->in_key_file = false;
	}
	for (i = 0; i < hdr.relations; i++)
	{
		UleRelUserItem *it = &rels[i];
		RelFileIdentity id = {it->spcnode, it->dbnode, it->relnode};
		UleUserKeyEntry *user;
		UleRelUserEntry *rel;
		UleRelFileEntry *file;
		bool		found;

		if (it->relid == InvalidOid && it->owner == InvalidOid)
			break;				/* the file ended early */
		user = hash_search(usr_key_hash, &it->owner, HASH_FIND, NULL);
		if (user == NULL)
			ule_load_fail(fd, ERROR, ERRCODE_DATA_CORRUPTED,
						  "ULE usr-key infomation not found for  rel-user %u-%u",
						  it->relid, it->owner);
		rel = hash_search(rel_usr_hash, &it->relid, HASH_ENTER_NULL, &found);
		if (rel == NULL || found)
			ule_load_fail(fd, ERROR, ERRCODE_DATA_CORRUPTED, "ULE Duplicate rel-user information");
		rel->relfile = id;
		rel->owner = it->owner;
		rel->user = user;
		rel->state = ULE_STATE_COMMITTED;
		rel->xid = InvalidTransactionId;
		file = hash_search(rel_file_hash, &id, HASH_ENTER_NULL, &found);
		if (file == NULL || found)
			ule_load_fail(fd, ERROR, ERRCODE_DATA_CORRUPTED,
						  "ULE Duplicate relfile infomation  %u/%u/%u",
						  id.spcNode, id.dbNode, id.relNode);
		file->rel = rel;
		file->state = ULE_STATE_COMMITTED;
		file->xid = InvalidTransactionId;
		file->in_key_file = false;
	}
	if (users)
	{
		explicit_bzero(users, sizeof(UleUserKeyItem) * hdr.users);
		pfree(users);
	}
	if (rels)
		pfree(rels);
	CloseTransientFile(fd);
	G_ULE_Status->status = ULE_STATUS_LOADED;
	LWLockRelease(KeyringLock());
}

static void
write_failed(int fd, int written, unsigned long size, bool header)
{
	int			save_errno = errno;

	CloseTransientFile(fd);
	unlink(ULE_FILE_TEMP);
	G_ULE_Status->status = ULE_STATUS_LOADED;
	LWLockRelease(KeyringLock());
	errno = save_errno ? save_errno : ENOSPC;
	if (header)
		ereport(ERROR, (errcode_for_file_access(), errmsg("could not write header to file ")));
	ereport(ERROR,
			(errcode_for_file_access(),
			 errmsg("could not write to  usrkeyfile : write %d instead of %lu bytes",
					written, size)));
}

int
ULE_KeptUserIds(uint32 **ids)
{
	HASH_SEQ_STATUS seq;
	UleUserKeyEntry *u;
	int			n = 0;

	*ids = NULL;
	if (!registry_ready() || G_ULE_Status->status == ULE_STATUS_NOT_LOADED)
		return 0;
	*ids = palloc(sizeof(uint32) * Max(hash_get_num_entries(usr_key_hash), 1));
	hash_seq_init(&seq, usr_key_hash);
	while ((u = hash_seq_search(&seq)) != NULL)
		if (user_kept_in_file(u))
			(*ids)[n++] = u->userid;
	/* a key that replay may still bring back stays named */
	{
		uint32	   *lost;
		int			nlost = kmgr_missing_users(&lost);
		int			i;

		if (nlost > 0)
		{
			*ids = repalloc(*ids, sizeof(uint32) * (n + nlost));
			for (i = 0; i < nlost; i++)
				if (!ULE_HoldsUserKey(lost[i]))
					(*ids)[n++] = lost[i];
			pfree(lost);
		}
	}
	return n;
}

bool
ULE_HoldsUserKey(Oid userid)
{
	UleUserKeyEntry *u;

	if (!registry_ready())
		return false;
	u = hash_search(usr_key_hash, &userid, HASH_FIND, NULL);
	return u != NULL && user_kept_in_file(u);
}

/* The key file's header for the users and relation files kept in it. */
static void
key_file_header(UleKeyFileHeader *hdr)
{
	HASH_SEQ_STATUS seq;
	UleUserKeyEntry *u;
	UleRelFileEntry *f;
	uint32		nusers = 0;
	uint32		nrels = 0;

	hash_seq_init(&seq, usr_key_hash);
	while ((u = hash_seq_search(&seq)) != NULL)
		if (user_kept_in_file(u))
			nusers++;
	hash_seq_init(&seq, rel_file_hash);
	while ((f = hash_seq_search(&seq)) != NULL)
		if (relfile_kept_in_file(f))
			nrels++;

	memset(hdr, 0, sizeof(*hdr));
	hdr->version = ULE_KEY_FILE_VERSION;
	hdr->users = nusers;
	hdr->relations = nrels;
	hdr->user_offset = sizeof(UleKeyFileHeader);
	hdr->relation_offset = sizeof(UleKeyFileHeader) + sizeof(UleUserKeyItem) * nusers;
	hdr->file_size = hdr->relation_offset + sizeof(UleRelUserItem) * nrels;
}

bool
ULE_UpdateKeyFile(void)
{
	int			fd;
	UleKeyFileHeader hdr;
	HASH_SEQ_STATUS seq;
	UleUserKeyEntry *u;
	UleRelFileEntry *f;
	bool		ok = true;
	ssize_t		n;

	G_ULE_Status->status = ULE_STATUS_WRITING;
	fd = OpenTransientFile(ULE_FILE_TEMP, O_RDWR | O_CREAT | O_TRUNC | PG_BINARY);
	if (fd < 0)
	{
		G_ULE_Status->status = ULE_STATUS_LOADED;
		ereport(WARNING,
				(errcode_for_file_access(),
				 errmsg("ULE could not open file \"%s\": %m", ULE_FILE_TEMP)));
		return false;
	}

	key_file_header(&hdr);
	errno = 0;
	if (write(fd, &hdr, sizeof(hdr)) != sizeof(hdr))
		write_failed(fd, 0, 0, true);

	if (lseek(fd, hdr.user_offset, SEEK_SET) < 0)
	{
		ereport(LOG, (errmsg("could not set offset to %d", (int) hdr.user_offset)));
		ok = false;
	}
	hash_seq_init(&seq, usr_key_hash);
	while (ok && (u = hash_seq_search(&seq)) != NULL)
	{
		UleUserKeyItem it;
		unsigned char clear[ULE_KEY_MAX];

		if (!user_kept_in_file(u))
			continue;
		memset(&it, 0, sizeof(it));
		it.userid = u->userid;
		memcpy(it.name, u->name, sizeof(it.name));
		it.keylen = u->keylen;
		memset(clear, 0, sizeof(clear));
		memcpy(clear, u->key, Min(Max(u->keylen, 0), ULE_KEY_MAX));
		EncryptSm4(clear, ULE_KEY_MAX, it.key, master_key());
		explicit_bzero(clear, sizeof(clear));
		errno = 0;
		n = write(fd, &it, sizeof(it));
		if (n != sizeof(it))
		{
			hash_seq_term(&seq);
			write_failed(fd, (int) n, (unsigned long) sizeof(it), false);
		}
	}

	if (ok && lseek(fd, hdr.relation_offset, SEEK_SET) < 0)
	{
		ereport(LOG, (errmsg("could not set offset to %d", (int) hdr.relation_offset)));
		ok = false;
	}
	hash_seq_init(&seq, rel_file_hash);
	while (ok && (f = hash_seq_search(&seq)) != NULL)
	{
		UleRelUserItem it;

		if (!relfile_kept_in_file(f))
			continue;
		it.relid = f->rel->relid;
		it.spcnode = f->relfile.spcNode;
		it.dbnode = f->relfile.dbNode;
		it.relnode = f->relfile.relNode;
		it.owner = f->rel->owner;
		errno = 0;
		n = write(fd, &it, sizeof(it));
		if (n != sizeof(it))
		{
			hash_seq_term(&seq);
			write_failed(fd, (int) n, (unsigned long) sizeof(it), false);
		}
	}

	if (ok && pg_fsync(fd) != 0)
	{
		ereport(LOG, (errcode_for_file_access(),
					  errmsg("could not fsync file \"%s\": %m", ULE_FILE_TEMP)));
		ok = false;
	}
	if (CloseTransientFile(fd) != 0)
	{
		ereport(LOG, (errcode_for_file_access(),
					  errmsg("could not close file \"%s\": %m", ULE_FILE_TEMP)));
		ok = false;
	}
	/* the key list never names a user whose key the file does not hold */
	if (ok && !keylist_before_rewrite(KEY_LIST_USERS, WARNING))
		ok = false;
	if (ok)
	{
		vaultline_test_step("key list trimmed");
		PG_TRY();
		{
			(void) durable_rename(ULE_FILE_TEMP, USER_KEY_FILE, ERROR);
		}
		PG_CATCH();
		{
			G_ULE_Status->status = ULE_STATUS_LOADED;
			PG_RE_THROW();
		}
		PG_END_TRY();
		vaultline_test_step("key file renamed");
		keylist_after_rewrite(KEY_LIST_USERS);
	}
	else
	{
		unlink(ULE_FILE_TEMP);
		ereport(WARNING, (errmsg("ULE Update key file failed, data might be lost.")));
	}
	G_ULE_Status->status = ULE_STATUS_LOADED;
	return ok;
}

/*
 * Writes the key file as ULE_UpdateKeyFile would, with the keys enciphered
 * under master_key, to path (synced; lock held), for a change of master
 * key.  Nothing is written, and true returned, when the server keeps no
 * user keys and has no key file.  false, with errno set and nothing left
 * at path, when it cannot be written.
 */
bool
ULE_WriteKeyFileAs(const char *path, const unsigned char *mk)
{
	int			fd;
	UleKeyFileHeader hdr;
	HASH_SEQ_STATUS seq;
	UleUserKeyEntry *u;
	UleRelFileEntry *f;
	int			save_errno;
	struct stat st;

	if (!registry_ready())
		return true;
	/* a registry that was never read must not replace the file */
	if (G_ULE_Status->status != ULE_STATUS_LOADED && stat(USER_KEY_FILE, &st) == 0)
	{
		errno = EINVAL;
		return false;
	}
	key_file_header(&hdr);
	if (hdr.users == 0 && hdr.relations == 0 && stat(USER_KEY_FILE, &st) != 0)
		return true;

	fd = OpenTransientFile(path, O_RDWR | O_CREAT | O_TRUNC | PG_BINARY);
	if (fd < 0)
		return false;
	errno = 0;
	if (write(fd, &hdr, sizeof(hdr)) != sizeof(hdr))
		goto failed;
	hash_seq_init(&seq, usr_key_hash);
	while ((u = hash_seq_search(&seq)) != NULL)
	{
		UleUserKeyItem it;
		unsigned char clear[ULE_KEY_MAX];
		bool		ok;

		if (!user_kept_in_file(u))
			continue;
		memset(&it, 0, sizeof(it));
		it.userid = u->userid;
		memcpy(it.name, u->name, sizeof(it.name));
		it.keylen = u->keylen;
		memset(clear, 0, sizeof(clear));
		memcpy(clear, u->key, Min(Max(u->keylen, 0), ULE_KEY_MAX));
		EncryptSm4(clear, ULE_KEY_MAX, it.key, mk);
		explicit_bzero(clear, sizeof(clear));
		errno = 0;
		ok = write(fd, &it, sizeof(it)) == sizeof(it);
		explicit_bzero(&it, sizeof(it));
		if (!ok)
		{
			hash_seq_term(&seq);
			goto failed;
		}
	}
	hash_seq_init(&seq, rel_file_hash);
	while ((f = hash_seq_search(&seq)) != NULL)
	{
		UleRelUserItem it;

		if (!relfile_kept_in_file(f))
			continue;
		it.relid = f->rel->relid;
		it.spcnode = f->relfile.spcNode;
		it.dbnode = f->relfile.dbNode;
		it.relnode = f->relfile.relNode;
		it.owner = f->rel->owner;
		errno = 0;
		if (write(fd, &it, sizeof(it)) != sizeof(it))
		{
			hash_seq_term(&seq);
			goto failed;
		}
	}
	if (pg_fsync(fd) != 0)
		goto failed;
	if (CloseTransientFile(fd) != 0)
	{
		save_errno = errno;
		unlink(path);
		errno = save_errno;
		return false;
	}
	return true;

failed:
	save_errno = errno ? errno : ENOSPC;
	CloseTransientFile(fd);
	unlink(path);
	errno = save_errno;
	return false;
}

/* ----------------------------------------------------------------
 * WAL records
 * ----------------------------------------------------------------
 */

/*
 * The key of the user records, made from the master key they are written
 * under (the current one, under the keyring lock): every server that writes
 * or replays them holds the same wallet (masterkey.kr), and replay takes
 * the master key of the record's place in the WAL.
 */
static const unsigned char *
log_key(const unsigned char *under)
{
	unsigned char digest[SM3_DIGEST_LENGTH];
	char		hex[2 * SM3_DIGEST_LENGTH + 1];

	kmgr_require_loaded();
	sm3_hmac(under, KMGR_MASTER_KEY_SIZE, (const unsigned char *) ULE_LOG_KEY_LABEL,
			 (int) strlen(ULE_LOG_KEY_LABEL), digest);
	bytesToHex(digest, SM3_DIGEST_LENGTH, hex);
	memcpy(xlog_key_text, hex, ULE_KEY_MAX);
	xlog_key_text[ULE_KEY_MAX] = '\0';
	explicit_bzero(digest, sizeof(digest));
	explicit_bzero(hex, sizeof(hex));
	return (const unsigned char *) xlog_key_text;
}

/* the last byte of a user record: a check of the clear key */
static unsigned char
key_check_byte(const unsigned char key[ULE_KEY_MAX], int keylen)
{
	unsigned char digest[SM3_DIGEST_LENGTH];
	unsigned char b;

	sm3(key, keylen, digest);
	b = digest[0];
	explicit_bzero(digest, sizeof(digest));
	return b;
}

void
ule_log_user_record(const UleUserKeyEntry *user, uint32 state)
{
	if (state == ULE_STATE_CREATED)
	{
		unsigned char rec[ULE_USER_RECORD_SIZE];
		unsigned char clear[ULE_KEY_MAX];
		int32		keylen = Min(Max(user->keylen, 0), ULE_KEY_MAX);

		memset(rec, 0, sizeof(rec));
		memcpy(rec, &user->userid, sizeof(Oid));
		memcpy(rec + 4, user->name, ULE_NAME_SIZE);
		memcpy(rec + 24, &keylen, sizeof(int32));
		memset(clear, 0, sizeof(clear));
		memcpy(clear, user->key, keylen);
		EncryptSm4(clear, ULE_KEY_MAX, rec + ULE_USER_HEAD_SIZE, log_key(master_key()));
		rec[ULE_USER_RECORD_SIZE - 1] = key_check_byte(clear, keylen);
		explicit_bzero(clear, sizeof(clear));
		XLogBeginInsert();
		XLogRegisterData((char *) rec, sizeof(rec));
		(void) XLogInsert(QUORLEN_RMGR_ULE_USER, ULE_XLOG_CREATE);
		explicit_bzero(rec, sizeof(rec));
	}
	else if (state == ULE_STATE_DROPPED)
	{
		Oid			userid = user->userid;

		XLogBeginInsert();
		XLogRegisterData((char *) &userid, sizeof(Oid));
		(void) XLogInsert(QUORLEN_RMGR_ULE_USER, ULE_XLOG_DROP);
	}
}

void
ule_log_relation_record(const UleRelFileEntry *file, uint32 state)
{
	uint32		rec[5];

	if (state == ULE_STATE_CREATED)
	{
		rec[0] = file->rel->relid;
		rec[1] = file->relfile.spcNode;
		rec[2] = file->relfile.dbNode;
		rec[3] = file->relfile.relNode;
		rec[4] = file->rel->owner;
		XLogBeginInsert();
		XLogRegisterData((char *) rec, 5 * sizeof(uint32));
		(void) XLogInsert(QUORLEN_RMGR_ULE_RELATION, ULE_XLOG_CREATE);
	}
	else if (state == ULE_STATE_DROPPED)
	{
		rec[0] = file->relfile.spcNode;
		rec[1] = file->relfile.dbNode;
		rec[2] = file->relfile.relNode;
		XLogBeginInsert();
		XLogRegisterData((char *) rec, 3 * sizeof(uint32));
		(void) XLogInsert(QUORLEN_RMGR_ULE_RELATION, ULE_XLOG_DROP);
	}
}

/* ----------------------------------------------------------------
 * Transaction end
 * ----------------------------------------------------------------
 */

static bool
user_listed_before(ListCell *upto, Oid userid)
{
	ListCell   *lc;

	foreach(lc, userpendinglist)
	{
		if (lc == upto)
			return false;
		if (((UlePending *) lfirst(lc))->userid == userid)
			return true;
	}
	return false;
}

static bool
relfile_listed_before(ListCell *upto, const RelFileIdentity *id)
{
	ListCell   *lc;

	foreach(lc, relationpendinglist)
	{
		if (lc == upto)
			return false;
		if (memcmp(&((UlePending *) lfirst(lc))->relfile, id, sizeof(*id)) == 0)
			return true;
	}
	return false;
}

static void
clear_pending_lists(void)
{
	userpendinglist = NIL;
	relationpendinglist = NIL;
	settle_after_commit = false;
	key_file_written_before_commit = false;
}

/* puts an entry back as it was before a change (lock held) */
static void
undo_user(const UlePending *p)
{
	UleUserKeyEntry *entry = hash_search(usr_key_hash, &p->userid, HASH_FIND, NULL);
	HASH_SEQ_STATUS seq;
	UleRelUserEntry *r;

	if (entry == NULL)
		return;
	if (!p->existed)
	{
		remove_user(entry);
		return;
	}
	entry->state = p->prev_state;
	entry->xid = p->prev_xid;
	hash_seq_init(&seq, rel_usr_hash);
	while ((r = hash_seq_search(&seq)) != NULL)
		if (r->owner == p->userid && r->state == ULE_STATE_DROPPED)
		{
			r->state = ULE_STATE_COMMITTED;
			r->xid = InvalidTransactionId;
		}
}

static void
undo_relfile(const UlePending *p)
{
	UleRelFileEntry *file = hash_search(rel_file_hash, &p->relfile, HASH_FIND, NULL);

	if (file == NULL)
		return;
	if (!p->existed)
	{
		remove_relfile(file);
		return;
	}
	file->state = p->prev_state;
	file->xid = p->prev_xid;
	if (file->rel && memcmp(&file->rel->relfile, &p->relfile, sizeof(RelFileIdentity)) == 0)
	{
		file->rel->state = p->prev_state;
		file->rel->xid = p->prev_xid;
	}
}

/*
 * Undoes, newest first, the changes of the sub-transactions from subid on
 * (every change for InvalidSubTransactionId) and drops them from the lists.
 */
static void
undo_pending(SubTransactionId subid)
{
	int			i;

	for (i = list_length(relationpendinglist) - 1; i >= 0; i--)
	{
		UlePending *p = list_nth(relationpendinglist, i);

		if (subid != InvalidSubTransactionId && p->subid < subid)
			continue;
		undo_relfile(p);
		relationpendinglist = list_delete_nth_cell(relationpendinglist, i);
	}
	for (i = list_length(userpendinglist) - 1; i >= 0; i--)
	{
		UlePending *p = list_nth(userpendinglist, i);

		if (subid != InvalidSubTransactionId && p->subid < subid)
			continue;
		undo_user(p);
		userpendinglist = list_delete_nth_cell(userpendinglist, i);
	}
}

/*
 * One pass over the pending entries before the commit record.  Checking
 * (log false): reports each entry that this transaction cannot have left
 * and returns their number.  Logging (log true): writes the record of every
 * drop, marks every creation to be written to the key file and returns the
 * number of creations.
 */
static int
visit_pending_before_commit(TransactionId top, bool log)
{
	ListCell   *lc;
	int			count = 0;

	foreach(lc, userpendinglist)
	{
		UlePending *p = lfirst(lc);
		UleUserKeyEntry *entry;
		UleView		v;

		if (user_listed_before(lc, p->userid))
			continue;
		entry = hash_search(usr_key_hash, &p->userid, HASH_FIND, NULL);
		if (entry == NULL)
		{
			if (!log)
				ereport(DEBUG1, (errmsg("user has be dropped by other transaction.")));
			continue;
		}
		v = entry_view(entry->state, entry->xid, top);
		if (v == ULE_VIEW_CREATED_HERE || v == ULE_VIEW_DROPPED_HERE)
		{
			if (log && v == ULE_VIEW_CREATED_HERE)
			{
				entry->in_key_file = true;
				count++;
			}
			else if (log)
				ule_log_user_record(entry, ULE_STATE_DROPPED);
		}
		else if (!log)
		{
			ereport(WARNING,
					(errmsg("unsupported status at ULE transaction commit."),
					 errdetail("User %u has state %u of transaction %u.",
							   entry->userid, entry->state, entry->xid)));
			count++;
		}
	}
	foreach(lc, relationpendinglist)
	{
		UlePending *p = lfirst(lc);
		UleRelFileEntry *file;
		UleView		v;

		if (relfile_listed_before(lc, &p->relfile))
			continue;
		file = hash_search(rel_file_hash, &p->relfile, HASH_FIND, NULL);
		if (file == NULL)
		{
			if (!log)
				ereport(DEBUG1, (errmsg("relation  has be dropped by other transaction.")));
			continue;
		}
		v = entry_view(file->state, file->xid, top);
		if (v == ULE_VIEW_CREATED_HERE)
		{
			if (log)
			{
				file->in_key_file = true;
				count++;
			}
		}
		else if (v == ULE_VIEW_DROPPED_HERE)
		{
			if (log)
				ule_log_relation_record(file, ULE_STATE_DROPPED);
		}
		else if (!log)
		{
			ereport(WARNING,
					(errmsg("unsupported status at ULE transaction commit."),
					 errdetail("Relation file %u/%u/%u has state %u of transaction %u.",
							   p->relfile.spcNode, p->relfile.dbNode, p->relfile.relNode,
							   file->state, file->xid)));
			count++;
		}
	}
	return count;
}

/*
 * Before the commit record: checks every pending entry, reporting all that
 * this transaction cannot have left, then logs its drops, flushes its
 * records (the creations were logged when they were made) and writes the
 * key file with its creations in it and its drops still kept.  Once the
 * commit record follows, a committed key no longer depends on records that
 * recovery might not replay: a checkpoint may pass them.  Checkpoints wait
 * while this runs, so that none completes between the records it logs and
 * the key file that answers for them.  The lock is held by the caller.
 */
static void
settle_before_commit(TransactionId top)
{
	int			failures = visit_pending_before_commit(top, false);

	if (failures > 0)
	{
		/* the lists stay: the abort that follows undoes every change */
		LWLockRelease(KeyringLock());
		ereport(ERROR,
				(errcode(ERRCODE_INTERNAL_ERROR),
				 errmsg("unsupported status at ULE transaction commit."),
				 errdetail("%d pending user-level encryption entries could not be settled.",
						   failures)));
	}

	Assert((MyProc->delayChkptFlags & DELAY_CHKPT_START) == 0);
	MyProc->delayChkptFlags |= DELAY_CHKPT_START;
	PG_TRY();
	{
		int			creations = visit_pending_before_commit(top, true);

		/* others use keys meanwhile: only this transaction settles its entries */
		LWLockRelease(KeyringLock());
		if (!XLogRecPtrIsInvalid(XactLastRecEnd))
			XLogFlush(XactLastRecEnd);
		KeyringLockExclusive();
		if (creations > 0)
		{
			key_file_written_before_commit = true;
			if (!ULE_UpdateKeyFile())
			{
				LWLockRelease(KeyringLock());
				ereport(ERROR,
						(errcode(ERRCODE_IO_ERROR),
						 errmsg("ULE Update key file failed, data might be lost."),
						 errdetail("The transaction is rolled back: the keys it made could not be kept.")));
			}
		}
	}
	PG_FINALLY();
	{
		MyProc->delayChkptFlags &= ~DELAY_CHKPT_START;
	}
	PG_END_TRY();
}

/* after the commit record: makes the changes final */
static void
settle_after_commit_record(TransactionId top)
{
	ListCell   *lc;

	foreach(lc, userpendinglist)
	{
		UlePending *p = lfirst(lc);
		UleUserKeyEntry *entry = hash_search(usr_key_hash, &p->userid, HASH_FIND, NULL);

		if (entry == NULL || entry->state == ULE_STATE_COMMITTED)
			continue;
		if (entry->state == ULE_STATE_DROPPED && entry_view(entry->state, entry->xid, top) == ULE_VIEW_DROPPED_HERE)
		{
			remove_user(entry);
			ULE_needupdatefile = true;
		}
		else if (entry->state == ULE_STATE_CREATED)
		{
			entry->state = ULE_STATE_COMMITTED;
			entry->xid = InvalidTransactionId;
			ULE_needupdatefile = true;
		}
	}
	foreach(lc, relationpendinglist)
	{
		UlePending *p = lfirst(lc);
		UleRelFileEntry *file = hash_search(rel_file_hash, &p->relfile, HASH_FIND, NULL);

		if (file == NULL || file->state == ULE_STATE_COMMITTED)
			continue;
		if (file->state == ULE_STATE_DROPPED)
			remove_relfile(file);
		else
		{
			file->state = ULE_STATE_COMMITTED;
			file->xid = InvalidTransactionId;
			if (file->rel)
			{
				file->rel->state = ULE_STATE_COMMITTED;
				file->rel->xid = InvalidTransactionId;
			}
		}
		ULE_needupdatefile = true;
	}
}

void
ULE_AtEOXact_hook(bool isCommit)
{
	TransactionId top = GetTopTransactionIdIfAny();

	if (!registry_ready() || (userpendinglist == NIL && relationpendinglist == NIL))
	{
		clear_pending_lists();
		return;
	}
	KeyringLockExclusive();
	if (isCommit)
	{
		settle_before_commit(top);
		settle_after_commit = true;
	}
	else
	{
		undo_pending(InvalidSubTransactionId);
		if (key_file_written_before_commit)
			ULE_needupdatefile = true;
		clear_pending_lists();
	}
	LWLockRelease(KeyringLock());
}

void
ULE_AtEOXUpdateKeyFile_hook(void)
{
	bool		ok = true;

	if (!registry_ready())
		return;
	if (!settle_after_commit && !ULE_needupdatefile)
	{
		clear_pending_lists();
		return;
	}
	KeyringLockExclusive();
	if (settle_after_commit)
		settle_after_commit_record(GetTopTransactionIdIfAny());
	clear_pending_lists();
	if (ULE_needupdatefile)
		ok = ULE_UpdateKeyFile();
	if (!ok)
	{
		LWLockRelease(KeyringLock());
		ereport(PANIC, (errmsg("Update ULE keyfile failed,check your filesystem please.")));
	}
	ULE_needupdatefile = false;
	LWLockRelease(KeyringLock());
}

static void
ule_subxact_callback(SubXactEvent event, SubTransactionId mySubid,
					 SubTransactionId parentSubid, void *arg)
{
	ListCell   *lc;

	if (!registry_ready() || (userpendinglist == NIL && relationpendinglist == NIL))
		return;
	switch (event)
	{
		case SUBXACT_EVENT_COMMIT_SUB:
			foreach(lc, userpendinglist)
				if (((UlePending *) lfirst(lc))->subid == mySubid)
				((UlePending *) lfirst(lc))->subid = parentSubid;
			foreach(lc, relationpendinglist)
				if (((UlePending *) lfirst(lc))->subid == mySubid)
				((UlePending *) lfirst(lc))->subid = parentSubid;
			break;
		case SUBXACT_EVENT_ABORT_SUB:
			KeyringLockExclusive();
			undo_pending(mySubid);
			LWLockRelease(KeyringLock());
			break;
		default:
			break;
	}
}

static void ule_xact_redo(TransactionId xid, bool isCommit);
static void ule_redo_running(TransactionId oldest_running);

void
ULE_RegisterCallbacks(void)
{
	RegisterSubXactCallback(ule_subxact_callback, NULL);
#ifndef VAULTLINE_OWN_HOOK_VARIABLES
	ULE_xact_redo_hook = ule_xact_redo;
	ULE_redo_running_hook = ule_redo_running;
#endif
}

void
ULE_UnregisterCallbacks(void)
{
	UnregisterSubXactCallback(ule_subxact_callback, NULL);
#ifndef VAULTLINE_OWN_HOOK_VARIABLES
	ULE_xact_redo_hook = NULL;
	ULE_redo_running_hook = NULL;
#endif
}

/* ----------------------------------------------------------------
 * Redo
 * ----------------------------------------------------------------
 */

static void create_user_replayed(Oid userid, const char *name, const char *key, int keylen,
								 TransactionId xid);
static void drop_user_replayed(Oid userid, TransactionId xid);
static void create_relfile_replayed(Oid relid, const RelFileIdentity *relfile, Oid owner,
									TransactionId xid);
static void drop_relfile_replayed(const RelFileIdentity *relfile, TransactionId xid);

void
xlog_redo_user(XLogReaderState *record)
{
	uint8		info = XLogRecGetInfo(record) & ~XLR_INFO_MASK;
	char	   *data = XLogRecGetData(record);
	uint32		len = XLogRecGetDataLen(record);

	if (info == ULE_XLOG_CREATE)
	{
		Oid			userid;
		char		name[21];
		int32		keylen;
		unsigned char key[ULE_KEY_MAX];

		if (len < ULE_USER_RECORD_SIZE)
			ereport(PANIC, (errmsg("ule_user_redo: record of %u bytes is too short", len)));
		memcpy(&userid, data, sizeof(Oid));
		memcpy(name, data + 4, 20);
		name[20] = '\0';
		memcpy(&keylen, data + 24, sizeof(int32));
		if (keylen < 0 || keylen > ULE_KEY_MAX)
			ereport(PANIC, (errmsg("ule_user_redo: invalid key length %d of user %u", keylen, userid)));
		DecryptSm4((const unsigned char *) data + ULE_USER_HEAD_SIZE, ULE_KEY_MAX, key,
				   log_key(kmgr_master_key_at(record->ReadRecPtr)));
		if (key_check_byte(key, keylen) != (unsigned char) data[ULE_USER_RECORD_SIZE - 1])
			ereport(PANIC,
					(errmsg("ule_user_redo: the key of user %u cannot be deciphered", userid),
					 errhint("The server that wrote the record had another master key; a standby needs the \"%s\" of its primary as it was at the base backup.",
							 MASTER_KEY_FILE)));
		create_user_replayed(userid, name, (const char *) key, keylen, XLogRecGetXid(record));
		explicit_bzero(key, sizeof(key));
	}
	else if (info == ULE_XLOG_DROP)
	{
		Oid			userid;

		if (len < sizeof(Oid))
			ereport(PANIC, (errmsg("ule_user_redo: record of %u bytes is too short", len)));
		memcpy(&userid, data, sizeof(Oid));
		drop_user_replayed(userid, XLogRecGetXid(record));
	}
	else
		ereport(PANIC, (errmsg("ule_user_redo: unknown op code %u", info)));
}

void
xlog_redo_relation(XLogReaderState *record)
{
	uint8		info = XLogRecGetInfo(record) & ~XLR_INFO_MASK;
	uint32	   *rec = (uint32 *) XLogRecGetData(record);
	uint32		len = XLogRecGetDataLen(record);

	if (info == ULE_XLOG_CREATE)
	{
		RelFileIdentity id;

		if (len < 5 * sizeof(uint32))
			ereport(PANIC, (errmsg("ule_relation_redo: record of %u bytes is too short", len)));
		id.spcNode = rec[1];
		id.dbNode = rec[2];
		id.relNode = rec[3];
		create_relfile_replayed(rec[0], &id, rec[4], XLogRecGetXid(record));
	}
	else if (info == ULE_XLOG_DROP)
	{
		RelFileIdentity id;

		if (len < 3 * sizeof(uint32))
			ereport(PANIC, (errmsg("ule_relation_redo: record of %u bytes is too short", len)));
		id.spcNode = rec[0];
		id.dbNode = rec[1];
		id.relNode = rec[2];
		drop_relfile_replayed(&id, XLogRecGetXid(record));
	}
	else
		ereport(PANIC, (errmsg("ule_relation_redo: unknown op code %u", info)));
}

/*
 * Replayed changes whose transaction has not ended yet, in the startup
 * process: what the outcome of that transaction settles.
 */
typedef struct UleReplayed
{
	bool		is_user;
	Oid			userid;
	RelFileIdentity relfile;
	TransactionId xid;
} UleReplayed;

static List *replayed_list = NIL;

/*
 * Whether a replayed change of transaction xid is provisional: its
 * transaction is known and has not committed yet.  Records without a
 * transaction, or of one that committed before them, are final.
 */
static bool
replay_provisional(TransactionId xid)
{
	return TransactionIdIsValid(xid) && !TransactionIdDidCommit(xid);
}

static void
remember_replayed(bool is_user, Oid userid, const RelFileIdentity *relfile, TransactionId xid)
{
	MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);
	UleReplayed *r = palloc0(sizeof(UleReplayed));

	r->is_user = is_user;
	r->userid = userid;
	if (relfile)
		r->relfile = *relfile;
	r->xid = xid;
	replayed_list = lappend(replayed_list, r);
	MemoryContextSwitchTo(old);
}

static void
update_key_file_in_redo(const char *message)
{
	if (!ULE_UpdateKeyFile())
	{
		LWLockRelease(KeyringLock());
		ereport(PANIC, (errmsg("%s", message)));
	}
}

static void
create_user_replayed(Oid userid, const char *name, const char *key, int keylen,
					 TransactionId xid)
{
	UleUserKeyEntry *entry;
	bool		found;
	bool		cut;
	bool		provisional = replay_provisional(xid);

	KeyringLockExclusive();
	entry = hash_search(usr_key_hash, &userid, HASH_FIND, NULL);
	if (entry != NULL &&
		(entry->keylen != Min(keylen, ULE_KEY_MAX) ||
		 memcmp(entry->key, key, Min(keylen, ULE_KEY_MAX)) != 0))
	{
		/* the writer replaced a key left by a role that is gone: so does replay */
		ereport(DEBUG1, (errmsg("ULE user %u of a role that is gone replaced", userid)));
		remove_user(entry);
		entry = NULL;
	}
	if (entry != NULL)
	{
		/*
		 * The key file already held the user: a recovery that stopped
		 * before its end wrote it.  Whether it stays is still the
		 * transaction's outcome.
		 */
		if (provisional && entry->state == ULE_STATE_COMMITTED)
		{
			entry->state = ULE_STATE_CREATED;
			entry->xid = xid;
			remember_replayed(true, userid, NULL, xid);
		}
		LWLockRelease(KeyringLock());
		ereport(DEBUG1, (errmsg("ULE user %u exist already", userid)));
		return;
	}
	if (hash_get_num_entries(usr_key_hash) >= user_limit() ||
		(entry = hash_search(usr_key_hash, &userid, HASH_ENTER_NULL, &found)) == NULL)
	{
		LWLockRelease(KeyringLock());
		ereport(PANIC,
				(errmsg("ULE enabled user reach the limit %u. user %s enable ULE failed.",
						(unsigned) user_limit(), name),
				 errhint("Raise \"user_level_encrypt.maxusernum\" to the primary's value.")));
	}
	cut = !fill_key(entry, key, keylen);
	fill_name(entry->name, name);
	entry->in_key_file = false;
	entry->state = provisional ? ULE_STATE_CREATED : ULE_STATE_COMMITTED;
	entry->xid = provisional ? xid : InvalidTransactionId;
	if (provisional)
		remember_replayed(true, userid, NULL, xid);
	update_key_file_in_redo("Update usrkey file failed in REDO.");
	LWLockRelease(KeyringLock());
	if (cut)
		ereport(WARNING,
				(errmsg("ULE key length exceeded the maximum limit and was truncated to %d bytes.",
						ULE_KEY_MAX)));
}

static void
drop_user_replayed(Oid userid, TransactionId xid)
{
	UleUserKeyEntry *entry;

	KeyringLockExclusive();
	entry = hash_search(usr_key_hash, &userid, HASH_FIND, NULL);
	if (entry == NULL)
	{
		LWLockRelease(KeyringLock());
		ereport(DEBUG1, (errmsg("ULE user %u not found in user-key hash table.", userid)));
		return;
	}
	if (replay_provisional(xid) && entry->state != ULE_STATE_CREATED)
	{
		/* the key file keeps the user until the drop commits */
		entry->state = ULE_STATE_DROPPED;
		entry->xid = xid;
		remember_replayed(true, userid, NULL, xid);
		LWLockRelease(KeyringLock());
		return;
	}
	/*
	 * A committed drop, or one of a user whose creation has not committed:
	 * only the transaction that made it can see it, and whichever way that
	 * ends, the user is gone.
	 */
	remove_user(entry);
	update_key_file_in_redo("ULE Update keyfile failed in REDO.");
	LWLockRelease(KeyringLock());
}

static void
create_relfile_replayed(Oid relid, const RelFileIdentity *relfile, Oid owner, TransactionId xid)
{
	UleUserKeyEntry *user;
	UleRelUserEntry *rel;
	UleRelFileEntry *file;
	bool		found;
	bool		provisional = replay_provisional(xid);

	if (!RecoveryInProgress())
		ereport(ERROR,
				(errmsg("ULE_CreateRelationWithRelFile_inredo can be called only in recovery mode .")));
	KeyringLockExclusive();
	user = hash_search(usr_key_hash, &owner, HASH_FIND, NULL);
	if (user == NULL)
	{
		LWLockRelease(KeyringLock());
		ereport(LOG,
				(errmsg("ULE relation file %u/%u/%u of user %u without a key is not registered",
						relfile->spcNode, relfile->dbNode, relfile->relNode, owner)));
		return;
	}
	rel = hash_search(rel_usr_hash, &relid, HASH_FIND, NULL);
	file = hash_search(rel_file_hash, relfile, HASH_FIND, NULL);
	if ((rel == NULL && hash_get_num_entries(rel_usr_hash) >= rel_limit()) ||
		(file == NULL && hash_get_num_entries(rel_file_hash) >= rel_limit()))
	{
		LWLockRelease(KeyringLock());
		/* the startup process stops here: going on would leave the file unregistered */
		ereport(ERROR,
				(errmsg("ULE encrypted relations reach the limit %u,new created relation %u wont be encrypted by ULE.",
						(unsigned) rel_limit(), relid),
				 errhint("Raise \"user_level_encrypt.maxrelnum\" to the primary's value.")));
	}
	rel = hash_search(rel_usr_hash, &relid, HASH_ENTER, &found);
	if (found)
		ereport(DEBUG1, (errmsg("ULE relation %u exist already", relid)));
	rel->relfile = *relfile;
	rel->owner = owner;
	rel->user = user;
	/* a relation that gets a new file keeps its state */
	if (!found)
	{
		rel->state = provisional ? ULE_STATE_CREATED : ULE_STATE_COMMITTED;
		rel->xid = provisional ? xid : InvalidTransactionId;
	}
	file = hash_search(rel_file_hash, relfile, HASH_ENTER, &found);
	if (found)
		ereport(DEBUG1,
				(errmsg("ULE relation file  %u/%u/%u exist already",
						relfile->spcNode, relfile->dbNode, relfile->relNode)));
	file->rel = rel;
	file->in_key_file = false;
	file->state = provisional ? ULE_STATE_CREATED : ULE_STATE_COMMITTED;
	file->xid = provisional ? xid : InvalidTransactionId;
	if (provisional)
		remember_replayed(false, InvalidOid, relfile, xid);
	update_key_file_in_redo("ULE update keyfile failed in REDO relation.");
	LWLockRelease(KeyringLock());
}

static void
drop_relfile_replayed(const RelFileIdentity *relfile, TransactionId xid)
{
	UleRelFileEntry *file;

	if (!RecoveryInProgress())
		ereport(PANIC,
				(errmsg("ULE_DropRelationWithRelFile_inredo be involved only in recovery mode .")));
	KeyringLockExclusive();
	file = hash_search(rel_file_hash, relfile, HASH_FIND, NULL);
	if (file == NULL)
	{
		LWLockRelease(KeyringLock());
		ereport(DEBUG1,
				(errmsg("ULE relfile %u/%u/%u not found in rel-usr hash.",
						relfile->spcNode, relfile->dbNode, relfile->relNode)));
		return;
	}
	/* as for users: a file whose creation has not committed goes at once */
	if (replay_provisional(xid) && file->state != ULE_STATE_CREATED)
	{
		file->state = ULE_STATE_DROPPED;
		file->xid = xid;
		if (file->rel && file->rel->state == ULE_STATE_COMMITTED &&
			memcmp(&file->rel->relfile, relfile, sizeof(RelFileIdentity)) == 0)
		{
			file->rel->state = ULE_STATE_DROPPED;
			file->rel->xid = xid;
		}
		remember_replayed(false, InvalidOid, relfile, xid);
		LWLockRelease(KeyringLock());
		return;
	}
	remove_relfile(file);
	update_key_file_in_redo("ULE update keyfile failed in REDO relation.");
	LWLockRelease(KeyringLock());
}

void
ULE_CreateUser_inredo(Oid userid, const char *name, const char *key, int keylen)
{
	create_user_replayed(userid, name, key, keylen, InvalidTransactionId);
}

void
ULE_DropUser_inredo(Oid userid)
{
	drop_user_replayed(userid, InvalidTransactionId);
}

void
ULE_CreateRelationWithRelFile_inredo(Oid relid, const RelFileIdentity *relfile, Oid owner)
{
	create_relfile_replayed(relid, relfile, owner, InvalidTransactionId);
}

void
ULE_DropRelationWithRelFile_inredo(const RelFileIdentity *relfile)
{
	drop_relfile_replayed(relfile, InvalidTransactionId);
}

typedef enum UleOutcome
{
	ULE_OUTCOME_OPEN,
	ULE_OUTCOME_COMMITTED,
	ULE_OUTCOME_ABORTED
} UleOutcome;

/*
 * How transaction xid ended, as far as replay knows: ended_xid has just
 * ended (aborted unless the commit log says otherwise); every transaction
 * before oldest_running is over; all: recovery ends.
 */
static UleOutcome
replayed_outcome(TransactionId xid, TransactionId ended_xid, TransactionId oldest_running, bool all)
{
	if (TransactionIdDidCommit(xid))
		return ULE_OUTCOME_COMMITTED;
	if (all || TransactionIdEquals(xid, ended_xid) || TransactionIdDidAbort(xid) ||
		(TransactionIdIsValid(oldest_running) && TransactionIdPrecedes(xid, oldest_running)))
		return ULE_OUTCOME_ABORTED;
	return ULE_OUTCOME_OPEN;
}

/* settles a provisional user; true when the key file must change (lock held) */
static bool
settle_replayed_user(const UleReplayed *r, UleOutcome outcome)
{
	UleUserKeyEntry *entry = hash_search(usr_key_hash, &r->userid, HASH_FIND, NULL);

	if (entry == NULL || !TransactionIdEquals(entry->xid, r->xid))
		return false;			/* settled or replaced since */
	if ((entry->state == ULE_STATE_CREATED) == (outcome == ULE_OUTCOME_COMMITTED))
	{
		entry->state = ULE_STATE_COMMITTED;
		entry->xid = InvalidTransactionId;
		return false;
	}
	remove_user(entry);
	return true;
}

static bool
settle_replayed_relfile(const UleReplayed *r, UleOutcome outcome)
{
	UleRelFileEntry *file = hash_search(rel_file_hash, &r->relfile, HASH_FIND, NULL);
	UleRelUserEntry *rel;

	if (file == NULL || !TransactionIdEquals(file->xid, r->xid))
		return false;
	rel = file->rel;
	if ((file->state == ULE_STATE_CREATED) == (outcome == ULE_OUTCOME_COMMITTED))
	{
		file->state = ULE_STATE_COMMITTED;
		file->xid = InvalidTransactionId;
		if (rel && TransactionIdEquals(rel->xid, r->xid))
		{
			rel->state = ULE_STATE_COMMITTED;
			rel->xid = InvalidTransactionId;
		}
		return false;
	}
	remove_relfile(file);
	return true;
}

/* settles every provisional change whose transaction's outcome is known */
static void
settle_replayed(TransactionId ended_xid, TransactionId oldest_running, bool all)
{
	List	   *open = NIL;
	ListCell   *lc;
	bool		rewrite = false;

	if (replayed_list == NIL || !registry_ready())
		return;
	KeyringLockExclusive();
	foreach(lc, replayed_list)
	{
		UleReplayed *r = lfirst(lc);
		UleOutcome	outcome = replayed_outcome(r->xid, ended_xid, oldest_running, all);

		if (outcome == ULE_OUTCOME_OPEN)
		{
			MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);

			open = lappend(open, r);
			MemoryContextSwitchTo(old);
			continue;
		}
		if (r->is_user ? settle_replayed_user(r, outcome) : settle_replayed_relfile(r, outcome))
			rewrite = true;
		if (outcome == ULE_OUTCOME_ABORTED)
			ereport(DEBUG1,
					(errmsg("ULE change of transaction %u undone: the transaction did not commit",
							r->xid)));
		pfree(r);
	}
	list_free(replayed_list);
	replayed_list = open;
	if (rewrite)
		update_key_file_in_redo("ULE Update keyfile failed in REDO.");
	LWLockRelease(KeyringLock());
}

/* replay of the commit or abort record of xid */
static void
ule_xact_redo(TransactionId xid, bool isCommit)
{
	kmgr_tablespace_xact_redo(xid, isCommit);
	settle_replayed(isCommit ? InvalidTransactionId : xid, InvalidTransactionId, false);
}

/* every transaction before oldest_running that did not commit is over; all at the end of recovery */
static void
ule_redo_running(TransactionId oldest_running)
{
	kmgr_tablespace_redo_running(oldest_running);
	settle_replayed(InvalidTransactionId, oldest_running, !TransactionIdIsValid(oldest_running));
}

/* ----------------------------------------------------------------
 * SQL: vaultline_wallet_user_key(role, key) gives a user a key of its own
 * ----------------------------------------------------------------
 */
Datum
vaultline_wallet_user_key(PG_FUNCTION_ARGS)
{
	Oid			roleid;
	char	   *name;
	char	   *key = NULL;

	WalletHideCall();
	if (PG_ARGISNULL(0))
		ereport(ERROR,
				(errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
				 errmsg("the role must not be null")));
	roleid = PG_GETARG_OID(0);
	name = GetUserNameFromId(roleid, false);
	if (!PG_ARGISNULL(1))
		key = text_to_cstring(PG_GETARG_TEXT_PP(1));
	ULE_CreateUser(roleid, name, key);
	if (key)
		explicit_bzero(key, strlen(key));
	PG_RETURN_VOID();
}
