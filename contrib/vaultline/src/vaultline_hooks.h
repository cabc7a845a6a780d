/*
 * vaultline_hooks.h
 *	  The encryption hook variables of the server that vaultline fills.
 *
 * The project's server declares them in "quorlen/server_hooks.h" (which
 * defines QUORLEN_SERVER_HOOKS); vaultline then uses the server's
 * variables.  Built against a server without that header (stock
 * PostgreSQL 15), vaultline declares the same variables here and defines
 * them itself (vaultline_hooks.c), so that the module loads and fills them
 * although nothing calls them.
 */
#ifndef VAULTLINE_HOOKS_H
#define VAULTLINE_HOOKS_H

#include "postgres.h"

#if defined(__has_include)
#if __has_include("quorlen/server_hooks.h")
#include "quorlen/server_hooks.h"
#endif
#endif

#ifndef QUORLEN_SERVER_HOOKS

#include "access/attnum.h"
#include "access/xlogreader.h"
#include "nodes/parsenodes.h"
#include "nodes/pg_list.h"
#include "storage/block.h"
#include "storage/relfilenode.h"

#define VAULTLINE_OWN_HOOK_VARIABLES 1

/* the server's request to set up or drop a key */
typedef struct EncryptOptionRecord
{
	Oid			objid;			/* the tablespace */
	char	   *objname;
	void	   *reserved;
	char	   *key;			/* key text, or NULL */
	bool		encrypt;		/* encryption asked for */
	int32		action;			/* 1 to 4: set/drop tablespace key, set/drop column key */
	Oid			nspid;			/* column actions */
	int32		attnum;			/* column actions */
} EncryptOptionRecord;

typedef void (*Scrypt_Init_hook_type) (void);
typedef void (*Scrypt_loadfuncs_hook_type) (void);
/* key identity (tablespace oid or RelFileNode), source, block, destination, key type */
typedef void (*Scrypt_ECBlock_hook_type) (const void *keyid, const char *src,
										  BlockNumber blkno, char *dst, int keytype);
typedef void (*Scrypt_DEBlock_hook_type) (const void *keyid, const char *src,
										  BlockNumber blkno, char *dst, int keytype);
typedef void (*Scrypt_ECItem_hook_type) (const char *src, int enclen, int len,
										 char *dst, Oid relid, AttrNumber attnum);
typedef void (*Scrypt_DEItem_hook_type) (const char *src, int enclen, int *reslen,
										 char *dst, Oid relid, AttrNumber attnum);
typedef int (*Scrypt_GetItemlen_hook_type) (int len);
typedef bool (*Scrypt_SetEncrypted_hook_type) (EncryptOptionRecord *opt);
typedef EncryptOptionRecord *(*Scrypt_InitSetEncryptOpt_hook_type) (void);
typedef char *(*Scrypt_Gettspkey_hook_type) (List **options);
typedef char *(*Scrypt_DectspXlog_hook_type) (char *recdata);
typedef void (*Scrypt_EnctspXlog_hook_type) (Oid spcoid, const char *name,
											 const char *key, int keylen);
typedef void (*Scrypt_AtExec_FlushKeryingFile_hook_type) (void);
typedef void (*Scrypt_AtExec_EnccolPending_hook_type) (void);
typedef void (*Scrypt_FreePendinglist_hook_type) (bool all);
typedef void (*ScryptCloseEncryptDevice_hook_type) (void);
typedef bool (*Scrypt_AlterSystemSetConfigFile_hook_type) (AlterSystemStmt *stmt);
typedef void (*Scrypt_columnredo_hook_type) (XLogReaderState *record);
typedef bool (*Tablespace_isencrypt_hook_type) (Oid spcoid);
typedef bool (*Tabcol_isencrypt_hook_type) (Oid relid);
typedef bool (*Column_isencrypt_hook_type) (Oid relid, Oid nspid, AttrNumber attnum);
typedef void (*KeyringTspNum_hook_type) (const char *extname);
typedef void (*user_level_encrypt_create_hook_type) (Oid roleid, const char *rolename,
													 const char *key);
typedef void (*user_level_encrypt_drop_hook_type) (Oid roleid);
typedef void (*heap_create_ule_hook_type) (bool flag, char relkind, char relpersistence,
										   Oid relid, RelFileNode *rnode, Oid ownerid);
typedef void (*storage_drop_ule_hook_type) (RelFileNode *rnode);
typedef bool (*ULE_isencrypt_hook_type) (RelFileNode *rnode);
typedef bool (*ULE_rel_accessible_hook_type) (RelFileNode *rnode, Oid userid);
typedef bool (*ULE_AT_ChangeOwner_hook_type) (RelFileNode *rnode);
typedef void (*user_ule_redo_hook_type) (XLogReaderState *record);
typedef void (*rel_ule_redo_hook_type) (XLogReaderState *record);
typedef void (*AtEOXact_ULE_hook_type) (bool isCommit);
typedef void (*AtEOXUpdateKeyFile_ULE_hook_type) (void);

#define VAULTLINE_HOOK_VARIABLES(X) \
	X(Scrypt_Init_hook) \
	X(Scrypt_loadfuncs_hook) \
	X(Scrypt_ECBlock_hook) \
	X(Scrypt_DEBlock_hook) \
	X(Scrypt_ECItem_hook) \
	X(Scrypt_DEItem_hook) \
	X(Scrypt_GetItemlen_hook) \
	X(Scrypt_SetEncrypted_hook) \
	X(Scrypt_InitSetEncryptOpt_hook) \
	X(Scrypt_Gettspkey_hook) \
	X(Scrypt_DectspXlog_hook) \
	X(Scrypt_EnctspXlog_hook) \
	X(Scrypt_AtExec_FlushKeryingFile_hook) \
	X(Scrypt_AtExec_EnccolPending_hook) \
	X(Scrypt_FreePendinglist_hook) \
	X(ScryptCloseEncryptDevice_hook) \
	X(Scrypt_AlterSystemSetConfigFile_hook) \
	X(Scrypt_columnredo_hook) \
	X(Tablespace_isencrypt_hook) \
	X(Tabcol_isencrypt_hook) \
	X(Column_isencrypt_hook) \
	X(KeyringTspNum_hook) \
	X(user_level_encrypt_create_hook) \
	X(user_level_encrypt_drop_hook) \
	X(heap_create_ule_hook) \
	X(storage_drop_ule_hook) \
	X(ULE_isencrypt_hook) \
	X(ULE_rel_accessible_hook) \
	X(ULE_AT_ChangeOwner_hook) \
	X(user_ule_redo_hook) \
	X(rel_ule_redo_hook) \
	X(AtEOXact_ULE_hook) \
	X(AtEOXUpdateKeyFile_ULE_hook)

#define VAULTLINE_DECLARE_HOOK(name) extern PGDLLIMPORT name##_type name;
VAULTLINE_HOOK_VARIABLES(VAULTLINE_DECLARE_HOOK)

/*
 * Stand-ins for the server's call sites, from stock hooks (see
 * vaultline_hooks.c).  vaultline_standin_install runs in _PG_init before
 * vaultline chains its utility hook; vaultline_standin_shmem_ready at the
 * end of vaultline's shmem_startup_hook.
 */
extern void vaultline_standin_install(void);
extern void vaultline_standin_shmem_ready(void);

#endif							/* !QUORLEN_SERVER_HOOKS */

#endif							/* VAULTLINE_HOOKS_H */
