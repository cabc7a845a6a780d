/*
 * ule.h
 *	  User-level encryption: the registry of users with a key of their own,
 *	  of their relations and relation files, the key file userkey.kr, the
 *	  settling at transaction end, the WAL records and their redo.
 *
 * Registry reads take the keyring lock shared, changes exclusively.  The
 * functions marked "lock held" expect the caller to hold it exclusively.
 */
#ifndef VAULTLINE_ULE_H
#define VAULTLINE_ULE_H

#include "postgres.h"

#include "access/xlogreader.h"
#include "storage/relfilenode.h"

#include "dcrypt.h"
#include "vaultline_hooks.h"

#define ULE_KEY_MAX				16
#define ULE_NAME_SIZE			17
#define ULE_KEY_TEXT_MAX		255

/* entry states */
#define ULE_STATE_COMMITTED		0
#define ULE_STATE_CREATED		16
#define ULE_STATE_DROPPED		32

/* load status of the shared head */
#define ULE_STATUS_NOT_LOADED	0
#define ULE_STATUS_LOADING		1
#define ULE_STATUS_LOADED		2
#define ULE_STATUS_WRITING		3

/* "UEL_hash_head" */
typedef struct UleSharedHead
{
	char		zero[8];
	uint32		status;
	char		encryptall;
} UleSharedHead;

typedef struct UleUserKeyEntry
{
	Oid			userid;			/* hash key */
	char		key[ULE_KEY_MAX];
	char		name[ULE_NAME_SIZE];
	bool		in_key_file;	/* a creation written before its commit record */
	int32		keylen;
	TransactionId xid;
	uint32		state;
} UleUserKeyEntry;

typedef struct UleRelUserEntry
{
	Oid			relid;			/* hash key */
	RelFileIdentity relfile;	/* the newest file of the relation */
	Oid			owner;
	UleUserKeyEntry *user;
	TransactionId xid;
	uint32		state;
} UleRelUserEntry;

typedef struct UleRelFileEntry
{
	RelFileIdentity relfile;	/* hash key */
	bool		in_key_file;	/* a creation written before its commit record */
	UleRelUserEntry *rel;
	TransactionId xid;
	uint32		state;
} UleRelFileEntry;

/* userkey.kr */
#define ULE_KEY_FILE_VERSION	2146

typedef struct UleKeyFileHeader
{
	uint16		version;
	uint16		zero;
	uint32		users;
	uint32		relations;
	uint32		user_offset;
	uint32		relation_offset;
	uint32		file_size;
} UleKeyFileHeader;

typedef struct UleUserKeyItem
{
	uint32		userid;
	char		name[16];
	uint32		zero;
	int32		keylen;
	unsigned char key[ULE_KEY_MAX];
} UleUserKeyItem;

typedef struct UleRelUserItem
{
	uint32		relid;
	uint32		spcnode;
	uint32		dbnode;
	uint32		relnode;
	uint32		owner;
} UleRelUserItem;

/* WAL records (resource managers QUORLEN_RMGR_ULE_USER and _RELATION) */
#define ULE_XLOG_CREATE			0x10
#define ULE_XLOG_DROP			0x20
#define ULE_USER_HEAD_SIZE		28
#define ULE_USER_RECORD_SIZE	(ULE_USER_HEAD_SIZE + ULE_KEY_MAX + 1)

StaticAssertDecl(sizeof(UleSharedHead) == 16, "UEL_hash_head");
StaticAssertDecl(sizeof(UleUserKeyEntry) == 52, "user entry");
StaticAssertDecl(sizeof(UleRelFileEntry) == 32, "relation file entry");
StaticAssertDecl(sizeof(UleKeyFileHeader) == 24, "user key file header");
StaticAssertDecl(sizeof(UleUserKeyItem) == 44, "user key item");
StaticAssertDecl(sizeof(UleRelUserItem) == 20, "relation item");

extern PGDLLEXPORT UleSharedHead *G_ULE_Status;
extern PGDLLEXPORT bool ULE_needupdatefile;
extern PGDLLEXPORT char *xlog_encrypt_key;

/* shared memory */
extern PGDLLEXPORT Size ULE_ShmemSize(void);
extern PGDLLEXPORT void ULE_ShmemInit(void);	/* AddinShmemInitLock held */

/* start-up: reads userkey.kr */
extern PGDLLEXPORT void ULE_LoadKey(void);

/* hooks */
extern PGDLLEXPORT void ULE_CreateUser(Oid userid, const char *username, const char *key);
extern PGDLLEXPORT void ULE_DropUser(Oid userid);
extern PGDLLEXPORT void ULE_heap_create_hook(bool flag, char relkind, char relpersistence,
											 Oid relid, RelFileNode *rnode, Oid owner);
extern PGDLLEXPORT void ULE_storage_drop_hook(RelFileNode *rnode);
extern PGDLLEXPORT bool ULE_IsRelFileEncrypted(RelFileNode *rnode);
extern PGDLLEXPORT bool ULE_IsRelFileEncrypted_intrans(RelFileNode *rnode);
extern PGDLLEXPORT bool ULE_IsRelFileAccessible(RelFileNode *rnode, Oid userid);
extern PGDLLEXPORT void ULE_AtEOXact_hook(bool isCommit);
extern PGDLLEXPORT void ULE_AtEOXUpdateKeyFile_hook(void);
extern PGDLLEXPORT void xlog_redo_user(XLogReaderState *record);
extern PGDLLEXPORT void xlog_redo_relation(XLogReaderState *record);

/* registry operations */
extern PGDLLEXPORT bool ULE_IsUsrEnabled(Oid userid);
extern PGDLLEXPORT void ULE_DropRelation(Oid relid);
extern PGDLLEXPORT void ULE_CreateRelationWithRelFile(Oid relid, const RelFileIdentity *relfile,
													  Oid owner);
extern PGDLLEXPORT void ULE_DropRelationWithRelFile(const RelFileIdentity *relfile);

/* lock held (shared or exclusive) */
extern PGDLLEXPORT UleUserKeyEntry *ULE_GetKeyByRelFileNode(const RelFileIdentity *relfile);

/* lock held exclusively */
extern PGDLLEXPORT bool ULE_UpdateKeyFile(void);
extern bool ULE_WriteKeyFileAs(const char *path, const unsigned char *mk);

/* sub-transaction ends (RegisterSubXactCallback) */
extern void ULE_RegisterCallbacks(void);
extern void ULE_UnregisterCallbacks(void);

/* the WAL records */
extern PGDLLEXPORT void ule_log_user_record(const UleUserKeyEntry *user, uint32 state);
extern PGDLLEXPORT void ule_log_relation_record(const UleRelFileEntry *file, uint32 state);

/* redo appliers */
extern PGDLLEXPORT void ULE_CreateUser_inredo(Oid userid, const char *name, const char *key,
											  int keylen);
extern PGDLLEXPORT void ULE_DropUser_inredo(Oid userid);
extern PGDLLEXPORT void ULE_CreateRelationWithRelFile_inredo(Oid relid,
															 const RelFileIdentity *relfile,
															 Oid owner);
extern PGDLLEXPORT void ULE_DropRelationWithRelFile_inredo(const RelFileIdentity *relfile);

#endif							/* VAULTLINE_ULE_H */
