/*
 * vaultline_device_stub.c
 *	  Test stand-in for a device's cipher library: it answers through the
 *	  fourteen entry points as a device would.  It makes keys
 *	  ("dev-T<oid>-<n>"), refuses a key request of a tablespace that comes
 *	  without the keyring's key, counts its calls (device opens among
 *	  them), keeps the first key-access password it was handed, and enciphers
 *	  by XOR with a stream made from the key, so that tests can tell a
 *	  missing or wrong key.  What it last saw is kept in exported
 *	  variables, and stub_inject makes any entry point answer a status.
 */
#include <stdio.h>
#include <string.h>

#define DCRYPT_LIBRARY
#include "dcrypt.h"

#define EXPORT __attribute__((visibility("default")))

enum
{
	E_INIT, E_LOADFUNCS, E_OPEN, E_CLOSE, E_GENKEY, E_GETKEY, E_MAXBLOCK,
	E_READKEY, E_LOADKEY, E_ECITEM, E_DEITEM, E_ECBLOCK, E_DEBLOCK, E_CLEAN, E_COUNT
};
static const char *const entry_names[E_COUNT] = {DCRYPT_FUNC_NAMES};

/* status each entry point answers: 0 none */
EXPORT int32_t stub_inject[E_COUNT];
/* calls of each entry point */
EXPORT long stub_calls[E_COUNT];
/* what the last page and value call saw */
EXPORT int32_t stub_head_len;
EXPORT int32_t stub_body_len;
EXPORT int32_t stub_item_len;
EXPORT unsigned char stub_item_input[64];
/* the first key-access password handed over with a key operation */
EXPORT char stub_password[65];

static long generated = 0;

static bool
injected(int entry, DCRYPT_STATUS_ARGS)
{
	stub_calls[entry]++;
	if (stub_inject[entry] == 0)
		return false;
	*status = stub_inject[entry];
	snprintf(msg, DCRYPT_MSG_SIZE, "stub %s answers %d", entry_names[entry], (int) *status);
	return *status > 0;
}

static void
note_passwords(const KeypwdTableHeader *pwd)
{
	if (pwd && pwd->entries)
		memcpy(stub_password, pwd->entries[0].passwd, sizeof(stub_password));
}

void DcryptInit(EncryptDeviceParams *dev, DCRYPT_STATUS_ARGS) { (void) dev; injected(E_INIT, status, msg); }
void DcryptLoadFuncs(EncryptDeviceParams *dev, DCRYPT_STATUS_ARGS) { (void) dev; injected(E_LOADFUNCS, status, msg); }
void DcryptOpenEncryptDevice(EncryptDeviceParams *dev, DCRYPT_STATUS_ARGS) { (void) dev; injected(E_OPEN, status, msg); }
void DcryptClose(DCRYPT_STATUS_ARGS) { injected(E_CLOSE, status, msg); }
void DcryptGetMaxBlockData(DCRYPT_STATUS_ARGS) { injected(E_MAXBLOCK, status, msg); }
void DcryptReadKey(DCRYPT_STATUS_ARGS) { injected(E_READKEY, status, msg); }
void DcryptLoadKey(DCRYPT_STATUS_ARGS) { injected(E_LOADKEY, status, msg); }
void DcryptClean(DCRYPT_STATUS_ARGS) { injected(E_CLEAN, status, msg); }

void
DcryptGenKey(KeyGenRequest *req, EncryptDeviceParams *dev, KeypwdTableHeader *pwd, DCRYPT_STATUS_ARGS)
{
	(void) dev;
	if (injected(E_GENKEY, status, msg))
		return;
	note_passwords(pwd);
	snprintf(req->key, 257, "dev-%c%u-%ld", req->kind[0], req->tspid, ++generated);
	req->keylen = (int32_t) strlen(req->key);
}

void
DcryptGetKey(KeyRequest *req, EncryptDeviceParams *dev, KeypwdTableHeader *pwd, DCRYPT_STATUS_ARGS)
{
	(void) dev;
	if (injected(E_GETKEY, status, msg))
		return;
	note_passwords(pwd);
	/* the device serves the key the keyring holds; it only checks one is there */
	if (req->keytype == KEY_TYPE_TABLESPACE && (!req->found || req->key[0] == '\0'))
	{
		*status = DCRYPT_GETKEY_ERROR;
		snprintf(msg, DCRYPT_MSG_SIZE, "the device holds no key of tablespace %u", req->objid);
	}
}

/* XOR with a stream of the key; the same call enciphers and deciphers */
static bool
xor_stream(const KeyRequest *req, const unsigned char *in, unsigned char *out, int len,
		   int32_t code, DCRYPT_STATUS_ARGS)
{
	size_t		klen;
	int			i;

	if (req == NULL || !req->found || req->key == NULL || (klen = strlen(req->key)) == 0)
	{
		*status = code;
		snprintf(msg, DCRYPT_MSG_SIZE, "no key");
		return false;
	}
	for (i = 0; i < len; i++)
		out[i] = in[i] ^ (unsigned char) (req->key[i % klen] + i * 7 + 1);
	return true;
}

static void
crypt_block(BlockCryptContext *ctx, int entry, int32_t code, DCRYPT_STATUS_ARGS)
{
	if (injected(entry, status, msg))
		return;
	stub_head_len = ctx->head_len;
	stub_body_len = ctx->body_len;
	xor_stream(ctx->keyreq, ctx->input, ctx->output, ctx->body_len, code, status, msg);
}

static void
crypt_item(ItemCryptContext *ctx, int entry, int32_t code, DCRYPT_STATUS_ARGS)
{
	if (injected(entry, status, msg))
		return;
	stub_item_len = ctx->length;
	memset(stub_item_input, 0, sizeof(stub_item_input));
	memcpy(stub_item_input, ctx->input,
		   ctx->length < (int) sizeof(stub_item_input) ? (size_t) ctx->length : sizeof(stub_item_input));
	xor_stream(ctx->keyreq, ctx->input, ctx->output, ctx->length, code, status, msg);
}

void DcryptECBlock(BlockCryptContext *c, DCRYPT_STATUS_ARGS) { crypt_block(c, E_ECBLOCK, DCRYPT_ENCRYPT_BLOCK_ERROR, status, msg); }
void DcryptDEBlock(BlockCryptContext *c, DCRYPT_STATUS_ARGS) { crypt_block(c, E_DEBLOCK, DCRYPT_DECRYPT_BLOCK_ERROR, status, msg); }
void DcryptECItem(ItemCryptContext *c, DCRYPT_STATUS_ARGS) { crypt_item(c, E_ECITEM, DCRYPT_ENCRYPT_ITEM_ERROR, status, msg); }
void DcryptDEItem(ItemCryptContext *c, DCRYPT_STATUS_ARGS) { crypt_item(c, E_DEITEM, DCRYPT_DECRYPT_ITEM_ERROR, status, msg); }
