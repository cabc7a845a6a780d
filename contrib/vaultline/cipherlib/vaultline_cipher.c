/*
 * vaultline_cipher.c
 *	  The cipher library vaultline loads at run time: pages and column
 *	  values under SM4.
 *
 * Keys.  A key request carries the key as text (at most the maximum key
 * length of the device block given to DcryptInit).  The SM3 digest of the
 * text gives two 16-byte halves: the first is the SM4 data key, the second
 * keys the IVs.
 *
 * Pages.  The body is enciphered with SM4-CBC; a last partial block (body
 * lengths need not be multiples of 16) is combined with the encryption of
 * the last full cipher block (residual block termination), so the output
 * has exactly the body's length.  The IV is the first 16 bytes of
 * SM3(IV key || clear head), the clear head being the bytes of the page
 * head the module leaves in clear, less the checksum field (bytes 8 and
 * 9), which the server may set after encryption.  The head holds the LSN,
 * so equal bodies under different heads do not encipher alike, and the IV
 * is unpredictable without the key.
 *
 * Values.  The same construction with an IV from the column's identity
 * (namespace, relation, attribute): a value has no clear part, and its
 * enciphered length equals its padded length, so equal values of one
 * column encipher alike.
 *
 * Devices.  This library drives no encryption device: the entry points of
 * device mode answer with status 15 (OPEN DEVICE ERROR).  RC4 is refused.
 *
 * SM4 and SM3 are vaultline's own (src/sm4.c, src/sm3.c, built into this
 * library): SM4 by tables, deciphering many blocks at once (in AVX2 or
 * AVX-512 registers with GFNI where the processor has them), with no
 * allocation per page.  Enciphering is one chain per page, by the tables.  The library still starts only where the machine's
 * OpenSSL offers SM4 and SM3, so that a crypto policy that turns SM4 off
 * turns this library off too.
 *
 * The library keeps per-process state: what DcryptInit saw, the OpenSSL
 * algorithms of that check (fetched on first use) and the keys of the last
 * key text used; DcryptClean releases and wipes them.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <openssl/evp.h>

#define DCRYPT_LIBRARY
#include "dcrypt.h"
#include "sm3.h"
#include "sm4.h"


#define KEY_TEXT_MAX		256
#define PAGE_MAX			32768
#define CHECKSUM_OFFSET		8
#define CHECKSUM_SIZE		2

typedef enum
{
	MODE_NONE,					/* DcryptInit not yet called (or failed) */
	MODE_SM4,
	MODE_DEVICE
} LibraryMode;

static LibraryMode mode = MODE_NONE;
static int	max_key_len = KEY_TEXT_MAX;
static char device_name[sizeof(((EncryptDeviceParams *) 0)->algorithm) + 1];
static EVP_CIPHER *sm4_cbc;
static EVP_CIPHER *sm4_ecb;
static EVP_MD *sm3_md;

static void forget_keys(void);
static void fail(int32_t *status, char *msg, int32_t code, const char *fmt,...)
			__attribute__((format(printf, 4, 5)));

static void
fail(int32_t *status, char *msg, int32_t code, const char *fmt,...)
{
	va_list		ap;

	*status = code;
	va_start(ap, fmt);
	vsnprintf(msg, DCRYPT_MSG_SIZE, fmt, ap);
	va_end(ap);
}

/* "SM4", or "SM4 " followed by anything, without regard to case. */
static bool
names_algorithm(const char *name, const char *algorithm)
{
	size_t		n = strlen(algorithm);

	return strncasecmp(name, algorithm, n) == 0 && (name[n] == '\0' || name[n] == ' ');
}

static void
release_openssl(void)
{
	EVP_CIPHER_free(sm4_cbc);
	EVP_CIPHER_free(sm4_ecb);
	EVP_MD_free(sm3_md);
	sm4_cbc = NULL;
	sm4_ecb = NULL;
	sm3_md = NULL;
}

/* Fetches SM4-CBC, SM4-ECB and SM3 from OpenSSL; false with a message. */
static bool
fetch_openssl(int32_t *status, char *msg, int32_t code)
{
	if (sm4_cbc && sm4_ecb && sm3_md)
		return true;
	release_openssl();
	sm4_cbc = EVP_CIPHER_fetch(NULL, "SM4-CBC", NULL);
	sm4_ecb = EVP_CIPHER_fetch(NULL, "SM4-ECB", NULL);
	sm3_md = EVP_MD_fetch(NULL, "SM3", NULL);
	if (sm4_cbc && sm4_ecb && sm3_md)
		return true;
	fail(status, msg, code, "the OpenSSL of this machine (%s) does not offer %s.",
		 OpenSSL_version(OPENSSL_VERSION),
		 !sm4_cbc ? "SM4-CBC" : !sm4_ecb ? "SM4-ECB" : "SM3");
	release_openssl();
	return false;
}

static bool
device_mode_refused(int32_t *status, char *msg)
{
	if (mode != MODE_DEVICE)
		return false;
	fail(status, msg, DCRYPT_OPEN_DEVICE_ERROR,
		 "encryption device \"%s\" is not supported: this cipher library serves only SM4.",
		 device_name);
	return true;
}

void
DcryptInit(EncryptDeviceParams *dev, DCRYPT_STATUS_ARGS)
{
	char		name[sizeof(dev->algorithm) + 1];

	mode = MODE_NONE;
	if (dev == NULL)
	{
		fail(status, msg, DCRYPT_INIT_ERROR, "no device parameter block.");
		return;
	}
	memcpy(name, dev->algorithm, sizeof(dev->algorithm));
	name[sizeof(dev->algorithm)] = '\0';
	max_key_len = dev->max_key_len > 0 && dev->max_key_len <= KEY_TEXT_MAX ?
		dev->max_key_len : KEY_TEXT_MAX;

	if (names_algorithm(name, "SM4"))
	{
		if (!fetch_openssl(status, msg, DCRYPT_INIT_ERROR))
			return;
		mode = MODE_SM4;
	}
	else if (names_algorithm(name, "RC4"))
		fail(status, msg, DCRYPT_INIT_ERROR,
			 "RC4 is not offered: it is not a safe cipher; use SM4.");
	else
	{
		snprintf(device_name, sizeof(device_name), "%s", name);
		mode = MODE_DEVICE;
	}
}

void
DcryptLoadFuncs(EncryptDeviceParams *dev, DCRYPT_STATUS_ARGS)
{
	(void) dev;
	if (mode == MODE_NONE)
		fail(status, msg, DCRYPT_LOADFUNCS_ERROR, "the cipher library was not initialised.");
}

void
DcryptOpenEncryptDevice(EncryptDeviceParams *dev, DCRYPT_STATUS_ARGS)
{
	(void) dev;
	/* with SM4 there is nothing to open */
	device_mode_refused(status, msg);
}

void
DcryptClose(DCRYPT_STATUS_ARGS)
{
	(void) status;
	(void) msg;
}

void
DcryptGenKey(KeyGenRequest *req, EncryptDeviceParams *dev, KeypwdTableHeader *pwd,
			 DCRYPT_STATUS_ARGS)
{
	(void) req;
	(void) dev;
	(void) pwd;
	if (!device_mode_refused(status, msg))
		fail(status, msg, DCRYPT_GENKEY_ERROR,
			 "keys for SM4 are made by vaultline itself, not by the cipher library.");
}

void
DcryptGetKey(KeyRequest *req, EncryptDeviceParams *dev, KeypwdTableHeader *pwd,
			 DCRYPT_STATUS_ARGS)
{
	(void) req;
	(void) dev;
	(void) pwd;
	if (!device_mode_refused(status, msg))
		fail(status, msg, DCRYPT_GETKEY_ERROR,
			 "keys for SM4 come from vaultline's keyring, not from the cipher library.");
}

void
DcryptGetMaxBlockData(DCRYPT_STATUS_ARGS)
{
	if (mode == MODE_NONE)
		fail(status, msg, DCRYPT_GETMAXDATALEN_ERROR, "the cipher library was not initialised.");
}

void
DcryptReadKey(DCRYPT_STATUS_ARGS)
{
	device_mode_refused(status, msg);
}

void
DcryptLoadKey(DCRYPT_STATUS_ARGS)
{
	device_mode_refused(status, msg);
}

void
DcryptClean(DCRYPT_STATUS_ARGS)
{
	(void) status;
	(void) msg;
	release_openssl();
	forget_keys();
}

/* ---- the cipher --------------------------------------------------------- */

/*
 * The keys of one key text: the SM4 data key's round keys both ways and
 * the IV key.  The last key text seen is kept with its keys, since pages
 * come in runs under one key: its digest and key schedules are made once,
 * not per page.  DcryptClean wipes it.
 */
typedef struct CipherKeys
{
	sm4_context enc;
	sm4_context dec;
	unsigned char iv[16];
} CipherKeys;

static struct
{
	bool		valid;
	size_t		len;
	char		text[KEY_TEXT_MAX];
	CipherKeys	keys;
} key_cache;

static void
forget_keys(void)
{
	volatile unsigned char *p = (volatile unsigned char *) &key_cache;
	size_t		i;

	/* volatile: the wipe is never left out as a dead store */
	for (i = 0; i < sizeof(key_cache); i++)
		p[i] = 0;
}

/*
 * The keys of a request; NULL (with the status) when the library is not
 * ready or the request holds no key.
 */
static const CipherKeys *
request_keys(const KeyRequest *req, int32_t code, DCRYPT_STATUS_ARGS)
{
	unsigned char digest[SM3_DIGEST_LENGTH];
	size_t		len;

	if (mode != MODE_SM4)
	{
		if (!device_mode_refused(status, msg))
			fail(status, msg, code, "the cipher library was not initialised.");
		return NULL;
	}
	if (!fetch_openssl(status, msg, code))
		return NULL;
	if (req == NULL || !req->found || req->key == NULL ||
		(len = strnlen(req->key, (size_t) max_key_len)) == 0)
	{
		fail(status, msg, code, "no key was found for this object.");
		return NULL;
	}
	if (key_cache.valid && key_cache.len == len && memcmp(key_cache.text, req->key, len) == 0)
		return &key_cache.keys;

	forget_keys();
	sm3((const unsigned char *) req->key, (int) len, digest);
	sm4_setkey_enc(&key_cache.keys.enc, digest);
	sm4_setkey_dec(&key_cache.keys.dec, digest);
	memcpy(key_cache.keys.iv, digest + 16, 16);
	memcpy(key_cache.text, req->key, len);
	key_cache.len = len;
	key_cache.valid = true;
	memset(digest, 0, sizeof(digest));
	return &key_cache.keys;
}

/* The first 16 bytes of SM3(iv key || a || b). */
static void
derive_iv(const CipherKeys *keys, const unsigned char *a, size_t alen,
		  const unsigned char *b, size_t blen, unsigned char iv[16])
{
	sm3_context md;
	unsigned char digest[SM3_DIGEST_LENGTH];

	sm3_starts(&md);
	sm3_update(&md, keys->iv, sizeof(keys->iv));
	sm3_update(&md, a, (int) alen);
	sm3_update(&md, b, (int) blen);
	sm3_finish(&md, digest);
	memcpy(iv, digest, 16);
	memset(digest, 0, sizeof(digest));
	memset(&md, 0, sizeof(md));
}

/*
 * SM4-CBC over len bytes of any length: the full blocks in CBC, a tail of
 * fewer than 16 bytes combined with the encryption of the last full cipher
 * block (the IV when there is none).  in and out must not overlap.
 */
static void
sm4_cbc_rbt(const CipherKeys *keys, const unsigned char iv[16], int enc,
			const unsigned char *in, int len, unsigned char *out)
{
	int			full = len - len % 16;
	int			tail = len % 16;
	const unsigned char *last;
	unsigned char pad[16];
	int			i;

	sm4_crypt_cbc(enc ? &keys->enc : &keys->dec, enc ? SM4_ENCRYPT : SM4_DECRYPT,
				  full, iv, in, out);
	if (tail == 0)
		return;
	/* the last full cipher block: output when enciphering, input otherwise */
	last = full == 0 ? iv : (enc ? out : in) + full - 16;
	sm4_crypt_ecb(&keys->enc, SM4_ENCRYPT, 16, last, pad);
	for (i = 0; i < tail; i++)
		out[full + i] = in[full + i] ^ pad[i];
	memset(pad, 0, sizeof(pad));
}

static void
crypt_block(BlockCryptContext *ctx, int enc, DCRYPT_STATUS_ARGS)
{
	int32_t		code = enc ? DCRYPT_ENCRYPT_BLOCK_ERROR : DCRYPT_DECRYPT_BLOCK_ERROR;
	unsigned char head[BLOCK_CLEAR_HEAD_MAX];
	size_t		headlen = 0;
	const CipherKeys *keys;
	unsigned char iv[16];

	if (ctx == NULL || ctx->input == NULL || ctx->output == NULL ||
		ctx->head_len < 0 || ctx->body_len <= 0 ||
		ctx->head_len > PAGE_MAX - ctx->body_len ||
		ctx->clear_len < 0 || ctx->clear_len > BLOCK_CLEAR_HEAD_MAX ||
		ctx->clear_len > ctx->head_len)
	{
		fail(status, msg, code, "invalid page context.");
		return;
	}
	if ((keys = request_keys(ctx->keyreq, code, status, msg)) == NULL)
		return;

	/* the clear head without the checksum field */
	if (ctx->clear_len > 0)
	{
		size_t		n = (size_t) ctx->clear_len;
		size_t		cut = n < CHECKSUM_OFFSET ? n : CHECKSUM_OFFSET;

		memcpy(head, ctx->clear_head, cut);
		headlen = cut;
		if (n > CHECKSUM_OFFSET + CHECKSUM_SIZE)
		{
			memcpy(head + headlen, ctx->clear_head + CHECKSUM_OFFSET + CHECKSUM_SIZE,
				   n - CHECKSUM_OFFSET - CHECKSUM_SIZE);
			headlen += n - CHECKSUM_OFFSET - CHECKSUM_SIZE;
		}
	}

	derive_iv(keys, (const unsigned char *) "page", 4, head, headlen, iv);
	sm4_cbc_rbt(keys, iv, enc, ctx->input, ctx->body_len, ctx->output);
	memset(iv, 0, sizeof(iv));
}

static void
crypt_item(ItemCryptContext *ctx, int enc, DCRYPT_STATUS_ARGS)
{
	int32_t		code = enc ? DCRYPT_ENCRYPT_ITEM_ERROR : DCRYPT_DECRYPT_ITEM_ERROR;
	const CipherKeys *keys;
	unsigned char who[12];
	unsigned char iv[16];

	if (ctx == NULL || ctx->input == NULL || ctx->output == NULL || ctx->length <= 0)
	{
		fail(status, msg, code, "invalid value context.");
		return;
	}
	if ((keys = request_keys(ctx->keyreq, code, status, msg)) == NULL)
		return;

	memcpy(who, &ctx->keyreq->nspid, 4);
	memcpy(who + 4, &ctx->keyreq->objid, 4);
	memcpy(who + 8, &ctx->keyreq->attnum, 4);
	derive_iv(keys, (const unsigned char *) "item", 4, who, sizeof(who), iv);
	sm4_cbc_rbt(keys, iv, enc, ctx->input, ctx->length, ctx->output);
	memset(iv, 0, sizeof(iv));
}

void
DcryptECBlock(BlockCryptContext *ctx, DCRYPT_STATUS_ARGS)
{
	crypt_block(ctx, 1, status, msg);
}

void
DcryptDEBlock(BlockCryptContext *ctx, DCRYPT_STATUS_ARGS)
{
	crypt_block(ctx, 0, status, msg);
}

void
DcryptECItem(ItemCryptContext *ctx, DCRYPT_STATUS_ARGS)
{
	crypt_item(ctx, 1, status, msg);
}

void
DcryptDEItem(ItemCryptContext *ctx, DCRYPT_STATUS_ARGS)
{
	crypt_item(ctx, 0, status, msg);
}
