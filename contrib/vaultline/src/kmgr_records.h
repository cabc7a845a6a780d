/*
 * kmgr_records.h
 *	  The records of the key files in the data directory's ".wallet" folder
 *	  and of the tablespace-key WAL record.  Plain C, shared by the module
 *	  and the wallet set-up tool; the offsets are the stored format.
 *
 * masterkey.kr: one KmgrMasterKeyData (420 bytes).  In the file the master
 * key field holds SM4-ECB(file key, master key); in shared memory it holds
 * the clear master key (16 hexadecimal characters).  The CRC-32C covers
 * bytes 0 to 415 and is stored little-endian.
 *
 * tspkey.kr / tbcolkey.kr: no header, one TablespaceKeyEntry (348 bytes)
 * or ColumnKeyEntry (292 bytes) per key.  In the files the first keylen
 * bytes of the key field are SM4-ECB(master key, key), the rest zero; in
 * shared memory they are the clear key text.  keylen is a multiple of 16.
 */
#ifndef VAULTLINE_KMGR_RECORDS_H
#define VAULTLINE_KMGR_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#define WALLET_DIR				".wallet"
#define MASTER_KEY_FILE			".wallet/masterkey.kr"
#define TABLESPACE_KEY_FILE		".wallet/tspkey.kr"
#define COLUMN_KEY_FILE			".wallet/tbcolkey.kr"
#define USER_KEY_FILE			".wallet/userkey.kr"
#define KEY_FILE_TEMP_SUFFIX	".tmp"

#define KMGR_KEY_TEXT_MAX		256		/* key text, without terminator */
#define KMGR_SALT_SIZE			17
#define KMGR_MASTER_KEY_SIZE	16		/* also the SM4 key size */
#define KMGR_WALLET_PASSWORD_MAX 32
#define KMGR_DIGEST_HEX_SIZE	64

typedef struct KmgrMasterKeyData
{
	char		algorithm[34];	/* "SM4", "RC4" or a device kind */
	char		pwd_digest[65]; /* SM3 of the wallet password, lower-case hex */
	unsigned char master_key[17];	/* see above; byte 16 zero */
	unsigned char unused[17];
	unsigned char file_key[17]; /* clear SM4 key of master_key in the file */
	char		library[128];	/* cipher library in the package-library folder */
	char		param_file[128];	/* device parameter file, same folder */
	char		zero[2];
	int32_t		max_key_len;
	int32_t		item_size;
	uint32_t	crc;			/* CRC-32C of bytes 0 to 415, little-endian */
} KmgrMasterKeyData;

#define KMGR_MASTER_CRC_OFFSET	416

typedef struct TablespaceKeyEntry
{
	uint32_t	spcoid;			/* hash key */
	char		name[64];
	char		salt[KMGR_SALT_SIZE];
	char		key[KMGR_KEY_TEXT_MAX + 1];
	char		zero[2];
	int32_t		keylen;
} TablespaceKeyEntry;

typedef struct ColumnKeyId
{
	uint32_t	nspid;
	uint32_t	relid;
	int32_t		attnum;
} ColumnKeyId;

typedef struct ColumnKeyEntry
{
	ColumnKeyId id;				/* hash key */
	char		salt[KMGR_SALT_SIZE];
	char		key[KMGR_KEY_TEXT_MAX + 1];
	char		zero[2];
	int32_t		keylen;
} ColumnKeyEntry;

/*
 * The tablespace-key WAL record (main data, 200 bytes).  The key field
 * holds SM4-ECB(master key, key) over keylen bytes (a multiple of 16, at
 * most TSP_WAL_KEY_MAX), zero-filled: WAL, archives and replication never
 * carry a usable key.  A server replaying the record needs the master key
 * of the server that wrote it.
 */
#define TSP_WAL_KEY_MAX			128

typedef struct TablespaceKeyWalRecord
{
	uint32_t	spcoid;
	char		name[64];
	int32_t		keylen;			/* 0 when there is no key */
	unsigned char key[TSP_WAL_KEY_MAX];
} TablespaceKeyWalRecord;

/* the key length stored for a key text of n characters */
#define KMGR_ROUND_KEY_LEN(n)	(((n) + 15) / 16 * 16)

_Static_assert(sizeof(KmgrMasterKeyData) == 420 &&
			   offsetof(KmgrMasterKeyData, pwd_digest) == 34 &&
			   offsetof(KmgrMasterKeyData, master_key) == 99 &&
			   offsetof(KmgrMasterKeyData, file_key) == 133 &&
			   offsetof(KmgrMasterKeyData, library) == 150 &&
			   offsetof(KmgrMasterKeyData, param_file) == 278 &&
			   offsetof(KmgrMasterKeyData, max_key_len) == 408 &&
			   offsetof(KmgrMasterKeyData, item_size) == 412 &&
			   offsetof(KmgrMasterKeyData, crc) == KMGR_MASTER_CRC_OFFSET,
			   "master key record layout");
_Static_assert(sizeof(TablespaceKeyEntry) == 348 &&
			   offsetof(TablespaceKeyEntry, salt) == 68 &&
			   offsetof(TablespaceKeyEntry, key) == 85 &&
			   offsetof(TablespaceKeyEntry, keylen) == 344, "tablespace key record layout");
_Static_assert(sizeof(ColumnKeyEntry) == 292 &&
			   offsetof(ColumnKeyEntry, salt) == 12 &&
			   offsetof(ColumnKeyEntry, key) == 29 &&
			   offsetof(ColumnKeyEntry, keylen) == 288, "column key record layout");
_Static_assert(sizeof(TablespaceKeyWalRecord) == 200 &&
			   offsetof(TablespaceKeyWalRecord, keylen) == 68 &&
			   offsetof(TablespaceKeyWalRecord, key) == 72, "tablespace key WAL record layout");

/*
 * master_record.c: the file form of a master record.  seal copies rec
 * into out with the master key enciphered under the file key and the
 * CRC set; unseal checks the CRC of a file image (false when it differs)
 * and puts the clear master key in place.
 */
extern void master_record_seal(const KmgrMasterKeyData *rec, KmgrMasterKeyData *out);
extern int	master_record_crc_ok(const KmgrMasterKeyData *file_image);
extern void master_record_unseal(KmgrMasterKeyData *rec);

#endif							/* VAULTLINE_KMGR_RECORDS_H */
