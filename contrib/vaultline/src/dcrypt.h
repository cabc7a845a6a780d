/*
 * dcrypt.h
 *	  The interface between vaultline and its cipher library: the records
 *	  the two exchange (their offsets are fixed), the fourteen entry points
 *	  and their status codes.
 *
 * Every entry point takes, last, a pointer to a 32-bit status that the
 * caller sets to 0 and a zero-filled message buffer of DCRYPT_MSG_SIZE
 * bytes.  0 is success; 1 to 15 a failure whose text the library leaves in
 * the buffer (zero-terminated); a negative status is not a failure.
 *
 * Plain C (no server headers), shared by the module and the library.
 */
#ifndef VAULTLINE_DCRYPT_H
#define VAULTLINE_DCRYPT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define DCRYPT_MSG_SIZE			1024

/* Statuses; the module raises each with its text (vaultline.c). */
#define DCRYPT_INIT_ERROR			1
#define DCRYPT_LOADFUNCS_ERROR		2
#define DCRYPT_OPENLIB_ERROR		3
#define DCRYPT_CLOSELIB_ERROR		4
#define DCRYPT_GENKEY_ERROR			5
#define DCRYPT_GETKEY_ERROR			6
#define DCRYPT_GETMAXDATALEN_ERROR	7
#define DCRYPT_READKEY_ERROR		8
#define DCRYPT_LOADKEY_ERROR		9
#define DCRYPT_ENCRYPT_ITEM_ERROR	10
#define DCRYPT_DECRYPT_ITEM_ERROR	11
#define DCRYPT_ENCRYPT_BLOCK_ERROR	12
#define DCRYPT_DECRYPT_BLOCK_ERROR	13
#define DCRYPT_CLEAN_ERROR			14
#define DCRYPT_OPEN_DEVICE_ERROR	15

/* Key types of a key request. */
#define KEY_TYPE_TABLESPACE		0
#define KEY_TYPE_COLUMN			2
#define KEY_TYPE_RELFILE		3

/* Open methods of the device block. */
#define DEVICE_OPEN_STARTUP		0
#define DEVICE_OPEN_KEY_OPS		1

/* Relation file identity of a user-level key: three unsigned numbers. */
typedef struct RelFileIdentity
{
	uint32_t	spcNode;
	uint32_t	dbNode;
	uint32_t	relNode;
} RelFileIdentity;

/* A key lookup, 48 bytes. */
typedef struct KeyRequest
{
	uint32_t	objid;			/* tablespace (type 0) or relation (type 2) */
	int32_t		attnum;			/* type 2 */
	char	   *key;			/* max key length + 1 bytes, zeroed */
	void	   *reserved;		/* zero */
	RelFileIdentity *relfile;	/* type 3 */
	int32_t		keytype;
	uint32_t	nspid;			/* type 2 */
	bool		found;			/* set by the lookup */
} KeyRequest;

/* One value, 40 bytes: input and output have the same length. */
typedef struct ItemCryptContext
{
	int32_t		reserved;		/* zero */
	unsigned char *input;
	unsigned char *output;
	int32_t		length;
	KeyRequest *keyreq;
} ItemCryptContext;

#define BLOCK_CLEAR_HEAD_MAX	64

/*
 * One page, 104 bytes.  The module copies the page head (head_len bytes)
 * unchanged and hands the library the body (body_len bytes at the start
 * of input).  It also gives the library the first clear_len bytes of that
 * clear head (at most 64), from which the library derives the page's IV;
 * clear_len 0 gives none.
 */
typedef struct BlockCryptContext
{
	int32_t		clear_len;
	unsigned char clear_head[BLOCK_CLEAR_HEAD_MAX];
	unsigned char *input;		/* one page */
	unsigned char *output;		/* one page */
	int32_t		head_len;
	int32_t		body_len;
	KeyRequest *keyreq;
} BlockCryptContext;

/* A key generation request, 40 bytes. */
typedef struct KeyGenRequest
{
	char		kind[4];		/* 'T' tablespace or 'C' column, then zeros */
	int32_t		unused;			/* all bits set */
	uint32_t	tspid;
	uint32_t	nspid;
	uint32_t	relid;
	int32_t		attnum;
	char	   *key;			/* zeroed 257 bytes */
	int32_t		keylen;
} KeyGenRequest;

/* The device parameter block, 3376 bytes. */
typedef struct EncryptDeviceParams
{
	char		param_file_path[1024];
	char		pkglib_path[1024];
	char		param_file_name[128];
	char		algorithm[128];
	char		data_dir[1024];
	int32_t		max_key_len;
	int32_t		reserved1;
	char	   *device_ip;
	int32_t		device_port;
	int32_t		key_index_start;
	int32_t		key_index_end;
	int32_t		reserved2;
	char	   *keyaccesspwd_file;
	int32_t		open_method;
	int32_t		reserved3;
} EncryptDeviceParams;

/* One key-access password, 80 bytes. */
typedef struct KeypwdEntry
{
	uint32_t	keyindex;
	int32_t		permit;
	char		passwd[65];
	int32_t		set;
} KeypwdEntry;

/* The shared "tde keymng" header. */
typedef struct KeypwdTableHeader
{
	int64_t		reserved;
	KeypwdEntry *entries;
} KeypwdTableHeader;

#define DCRYPT_STATUS_ARGS	int32_t *status, char *msg

typedef void (*DcryptInit_fn) (EncryptDeviceParams *dev, DCRYPT_STATUS_ARGS);
typedef void (*DcryptLoadFuncs_fn) (EncryptDeviceParams *dev, DCRYPT_STATUS_ARGS);
typedef void (*DcryptOpenEncryptDevice_fn) (EncryptDeviceParams *dev, DCRYPT_STATUS_ARGS);
typedef void (*DcryptClose_fn) (DCRYPT_STATUS_ARGS);
typedef void (*DcryptGenKey_fn) (KeyGenRequest *req, EncryptDeviceParams *dev,
								 KeypwdTableHeader *pwd, DCRYPT_STATUS_ARGS);
typedef void (*DcryptGetKey_fn) (KeyRequest *req, EncryptDeviceParams *dev,
								 KeypwdTableHeader *pwd, DCRYPT_STATUS_ARGS);
typedef void (*DcryptGetMaxBlockData_fn) (DCRYPT_STATUS_ARGS);
typedef void (*DcryptReadKey_fn) (DCRYPT_STATUS_ARGS);
typedef void (*DcryptLoadKey_fn) (DCRYPT_STATUS_ARGS);
typedef void (*DcryptECItem_fn) (ItemCryptContext *ctx, DCRYPT_STATUS_ARGS);
typedef void (*DcryptDEItem_fn) (ItemCryptContext *ctx, DCRYPT_STATUS_ARGS);
typedef void (*DcryptECBlock_fn) (BlockCryptContext *ctx, DCRYPT_STATUS_ARGS);
typedef void (*DcryptDEBlock_fn) (BlockCryptContext *ctx, DCRYPT_STATUS_ARGS);
typedef void (*DcryptClean_fn) (DCRYPT_STATUS_ARGS);

/*
 * The entry points themselves, for the source of a cipher library (which
 * defines DCRYPT_LIBRARY before including this header); the module only
 * ever reaches them through DcryptFuncs.
 */
#ifdef DCRYPT_LIBRARY
#define DCRYPT_EXPORT __attribute__((visibility("default")))
DCRYPT_EXPORT void DcryptInit(EncryptDeviceParams *dev, DCRYPT_STATUS_ARGS);
DCRYPT_EXPORT void DcryptLoadFuncs(EncryptDeviceParams *dev, DCRYPT_STATUS_ARGS);
DCRYPT_EXPORT void DcryptOpenEncryptDevice(EncryptDeviceParams *dev, DCRYPT_STATUS_ARGS);
DCRYPT_EXPORT void DcryptClose(DCRYPT_STATUS_ARGS);
DCRYPT_EXPORT void DcryptGenKey(KeyGenRequest *req, EncryptDeviceParams *dev,
								KeypwdTableHeader *pwd, DCRYPT_STATUS_ARGS);
DCRYPT_EXPORT void DcryptGetKey(KeyRequest *req, EncryptDeviceParams *dev,
								KeypwdTableHeader *pwd, DCRYPT_STATUS_ARGS);
DCRYPT_EXPORT void DcryptGetMaxBlockData(DCRYPT_STATUS_ARGS);
DCRYPT_EXPORT void DcryptReadKey(DCRYPT_STATUS_ARGS);
DCRYPT_EXPORT void DcryptLoadKey(DCRYPT_STATUS_ARGS);
DCRYPT_EXPORT void DcryptECItem(ItemCryptContext *ctx, DCRYPT_STATUS_ARGS);
DCRYPT_EXPORT void DcryptDEItem(ItemCryptContext *ctx, DCRYPT_STATUS_ARGS);
DCRYPT_EXPORT void DcryptECBlock(BlockCryptContext *ctx, DCRYPT_STATUS_ARGS);
DCRYPT_EXPORT void DcryptDEBlock(BlockCryptContext *ctx, DCRYPT_STATUS_ARGS);
DCRYPT_EXPORT void DcryptClean(DCRYPT_STATUS_ARGS);
#endif

/* The bound entry points, in binding order. */
typedef struct DcryptFuncs
{
	DcryptInit_fn DcryptInit;
	DcryptLoadFuncs_fn DcryptLoadFuncs;
	DcryptOpenEncryptDevice_fn DcryptOpenEncryptDevice;
	DcryptClose_fn DcryptClose;
	DcryptGenKey_fn DcryptGenKey;
	DcryptGetKey_fn DcryptGetKey;
	DcryptGetMaxBlockData_fn DcryptGetMaxBlockData;
	DcryptReadKey_fn DcryptReadKey;
	DcryptLoadKey_fn DcryptLoadKey;
	DcryptECItem_fn DcryptECItem;
	DcryptDEItem_fn DcryptDEItem;
	DcryptECBlock_fn DcryptECBlock;
	DcryptDEBlock_fn DcryptDEBlock;
	DcryptClean_fn DcryptClean;
} DcryptFuncs;

#define DCRYPT_FUNC_COUNT	14

/* Entry point names in binding order (the order of DcryptFuncs). */
#define DCRYPT_FUNC_NAMES \
	"DcryptInit", "DcryptLoadFuncs", "DcryptOpenEncryptDevice", "DcryptClose", \
	"DcryptGenKey", "DcryptGetKey", "DcryptGetMaxBlockData", "DcryptReadKey", \
	"DcryptLoadKey", "DcryptECItem", "DcryptDEItem", "DcryptECBlock", \
	"DcryptDEBlock", "DcryptClean"

/* The record layouts are part of the interface. */
_Static_assert(sizeof(KeyRequest) == 48, "KeyRequest is 48 bytes");
_Static_assert(offsetof(KeyRequest, relfile) == 24 && offsetof(KeyRequest, keytype) == 32 &&
			   offsetof(KeyRequest, found) == 40, "KeyRequest offsets");
_Static_assert(sizeof(ItemCryptContext) == 40 && offsetof(ItemCryptContext, length) == 24 &&
			   offsetof(ItemCryptContext, keyreq) == 32, "ItemCryptContext layout");
_Static_assert(sizeof(BlockCryptContext) == 104 && offsetof(BlockCryptContext, input) == 72 &&
			   offsetof(BlockCryptContext, head_len) == 88 &&
			   offsetof(BlockCryptContext, keyreq) == 96, "BlockCryptContext layout");
_Static_assert(sizeof(KeyGenRequest) == 40 && offsetof(KeyGenRequest, key) == 24 &&
			   offsetof(KeyGenRequest, keylen) == 32, "KeyGenRequest layout");
_Static_assert(sizeof(EncryptDeviceParams) == 3376 &&
			   offsetof(EncryptDeviceParams, algorithm) == 2176 &&
			   offsetof(EncryptDeviceParams, max_key_len) == 3328 &&
			   offsetof(EncryptDeviceParams, device_ip) == 3336 &&
			   offsetof(EncryptDeviceParams, keyaccesspwd_file) == 3360 &&
			   offsetof(EncryptDeviceParams, open_method) == 3368, "EncryptDeviceParams layout");
_Static_assert(sizeof(KeypwdEntry) == 80, "KeypwdEntry is 80 bytes");
_Static_assert(sizeof(DcryptFuncs) == DCRYPT_FUNC_COUNT * sizeof(void (*) (void)),
			   "fourteen entry points");

#endif							/* VAULTLINE_DCRYPT_H */
