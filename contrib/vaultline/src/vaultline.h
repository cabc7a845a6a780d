/*
 * vaultline.h
 *	  Module-wide state and entry points of vaultline.
 */
#ifndef VAULTLINE_H
#define VAULTLINE_H

#include "postgres.h"

#include "storage/ipc.h"
#include "access/attnum.h"
#include "storage/block.h"
#include "tcop/utility.h"

#include "dcrypt.h"

/* settings */
extern PGDLLEXPORT bool tablespace_encryption;	/* vaultline.encrypt_user_tablespace */
extern PGDLLEXPORT bool wallet_default_status;	/* vaultline.wallet_default_status */
extern PGDLLEXPORT bool G_ULE_enable_all;	/* user_level_encrypt.encryptall */
extern PGDLLEXPORT int G_ULE_max_user_num;	/* user_level_encrypt.maxusernum */
extern PGDLLEXPORT int G_ULE_max_rel_num;	/* user_level_encrypt.maxrelnum */
extern PGDLLEXPORT char *device_name;	/* vaultline.device_name */

/* the device parameter block, with the other device settings in it */
extern PGDLLEXPORT EncryptDeviceParams *G_TdeData;

/* hooks found at load */
extern PGDLLEXPORT ProcessUtility_hook_type next_ProcessUtility_hook;
extern PGDLLEXPORT shmem_startup_hook_type prev_shmem_startup_hook;

/* ---- the cipher library (vaultline.c) ---- */

/* the bound entry points, or NULL before the first binding */
extern PGDLLEXPORT DcryptFuncs *dcryptsw;

/* where the library is loaded from: package-library folder "/" name */
extern PGDLLEXPORT char G_DcryptLibraryPath[MAXPGPATH];

/* ERROR (SQLSTATE EE000) for a positive status; nothing otherwise */
extern PGDLLEXPORT void ScryptRaiseStatus(int32 status, const char *msg);

/*
 * Loads the library at path (once per process), binds DcryptInit and calls
 * it with the device block.  Failures set status 1 and the message.
 */
extern PGDLLEXPORT void ScryptInitLibrary(const char *path, EncryptDeviceParams *dev,
										  int32 *status, char *msg);

/*
 * Loads the library at path when this process has not, binds the fourteen
 * entry points into dcryptsw and calls DcryptLoadFuncs.  Failures set
 * status 2 and the message; dcryptsw then holds no entry point.
 */
extern PGDLLEXPORT void ScryptBindLibrary(const char *path, EncryptDeviceParams *dev,
										  int32 *status, char *msg);

/* Scrypt_loadfuncs_hook: binds the library in this process, raising on failure */
extern PGDLLEXPORT void ScryptLoadFuncs(void);

/* unloads the library from this process; dcryptsw then holds nothing */
extern PGDLLEXPORT void ScryptCloseLibrary(void);

/* ScryptCloseEncryptDevice_hook: DcryptClean, then DcryptClose */
extern PGDLLEXPORT void scrypt_close_device(void);

/* the device parameter file: package-library folder "/" name */
extern PGDLLEXPORT char G_DcryptParamPath[MAXPGPATH];

/* set once encryption started in this process (or its postmaster) */
extern PGDLLEXPORT bool G_ScryptStarted;

/* ---- the device adapter (tde_adapt_device.c) ---- */

/* makes the device block when absent and defines the six device settings */
extern PGDLLEXPORT void DefineDeviceGucVariable(void);

/* fills the device block from the master key record and the server */
extern PGDLLEXPORT void SetDeviceParameterInfo(const char *param_file_path);

/*
 * The device settings against the master key record; false with status 1
 * and the message when they do not fit.  Passes without a postmaster and
 * for a built-in algorithm.
 */
extern PGDLLEXPORT bool CheckDeviceGucSettings(int32 *status, char *msg);

/* key indexes of this database: end - start + 1 for "olym", else 0 */
extern PGDLLEXPORT int Tde_Keypwd_Cnt(void);
extern PGDLLEXPORT Size Tde_EncryptDeviceAdapt_ShmemSize(void);
extern PGDLLEXPORT Size Tde_Keypwd_ShmemSize(void);
/* "tde keymng" and its key-password table (AddinShmemInitLock held) */
extern PGDLLEXPORT void Tde_EncryptDeviceAdapt_ShmemInit(void);
extern PGDLLEXPORT void Tde_Keypwd_ShmemInit(void);
/* the shared key-password header handed to the library */
extern PGDLLEXPORT KeypwdTableHeader *Tde_KeypwdHeader(void);

/* opens the device when the block's open method asks for it */
extern PGDLLEXPORT void ScryptOpenEncryptDevice_Ex(int32 *status, char *msg);
/* opens the device for a key operation (open method 1), raising on failure */
extern PGDLLEXPORT void ScryptOpenDeviceForKeys(void);
/* DcryptOpenEncryptDevice with the block */
extern PGDLLEXPORT void ScryptOpenEncryptDevice(int32 *status, char *msg);

/* reads the key-access password file for "olym"; nothing for other kinds */
extern PGDLLEXPORT void Tde_GetKeypwdcipher(int32 *status, char *msg);

/* Scrypt_AlterSystemSetConfigFile_hook: refuses the settings that fix the device */
extern PGDLLEXPORT bool ScryptAlterSystemSetConfigFile(AlterSystemStmt *stmt);

/* ---- encryption start-up and tablespace keys (vaultline.c) ---- */

/* Scrypt_Init_hook: reads the wallet and decides built-in or device mode */
extern PGDLLEXPORT void ScryptInit(void);

/*
 * pages (Scrypt_ECBlock_hook, Scrypt_DEBlock_hook): dst is written only
 * when the whole page is done; it may be src, or else not overlap it
 */
#define PAGE_HEAD_MIN		24
extern PGDLLEXPORT int ScryptPageHeadLen(void);
extern PGDLLEXPORT void ScryptECblock(const void *keyid, const char *src, BlockNumber blkno,
									  char *dst, int keytype);
extern PGDLLEXPORT void ScryptDEblock(const void *keyid, const char *src, BlockNumber blkno,
									  char *dst, int keytype);

/*
 * values (Scrypt_ECItem_hook, Scrypt_DEItem_hook, Scrypt_GetItemlen_hook):
 * a value of len bytes enciphers into enclen = scrypt_get_item_len(len)
 * bytes, padded with bytes holding the padding's length
 */
extern PGDLLEXPORT int scrypt_get_item_len(int len);
extern PGDLLEXPORT void ScryptECitem(const char *src, int enclen, int len, char *dst,
									 Oid relid, AttrNumber attnum);
extern PGDLLEXPORT void ScryptDEitem(const char *src, int enclen, int *reslen, char *dst,
									 Oid relid, AttrNumber attnum);

/* Scrypt_SetEncrypted_hook: sets up (action 1) or drops (2) a tablespace key; frees opt */
struct EncryptOptionRecord;
extern PGDLLEXPORT bool SetEncrypt(struct EncryptOptionRecord *opt);

/* Scrypt_InitSetEncryptOpt_hook: a new zeroed option record */
extern PGDLLEXPORT struct EncryptOptionRecord *init_set_encrypt_opt(void);

/* Scrypt_Gettspkey_hook: takes "enckey" out of CREATE TABLESPACE's options */
extern PGDLLEXPORT char *ScryptGettspkey(List **options);

/* ---- wallet (wallet.c) ---- */
/* refuses database copies that pass the page cipher (utility hook) */
extern void vaultline_refuse_file_copy(Node *stmt);
extern PGDLLEXPORT void vaultline_utility_command(PlannedStmt *pstmt, const char *queryString,
												  bool readOnlyTree,
												  ProcessUtilityContext context,
												  ParamListInfo params,
												  QueryEnvironment *queryEnv,
												  DestReceiver *dest, QueryCompletion *qc);

/* module entry */
extern PGDLLEXPORT void _PG_init(void);
extern PGDLLEXPORT void _PG_fini(void);

#endif							/* VAULTLINE_H */
