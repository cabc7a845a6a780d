/*
 * vaultline_cipher.c
 *	  The cipher library vaultline loads at run time: pages and column
 *	  values under SM4, taken from the machine's OpenSSL.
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
 * The library keeps per-process state: what DcryptInit saw and the
 * OpenSSL algorithms, fetched on first use and released by DcryptClean.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <openssl/evp.h>

#define DCRYPT_LIBRARY
#include "dcrypt.h"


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
}

/* ---- the cipher --------------------------------------------------------- */

typedef struct CipherKeys
{
	unsigned char data[16];
	unsigned char iv[16];
} CipherKeys;

/*
 * The keys of a request; false (with the status) when the library is not
 * ready or the request holds no key.
 */
static bool
request_keys(const KeyRequest *req, CipherKeys *keys, int32_t code, DCRYPT_STATUS_ARGS)
{
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int dlen = 0;
	size_t		len;

	if (mode != MODE_SM4)
	{
		if (!device_mode_refused(status, msg))
			fail(status, msg, code, "the cipher library was not initialised.");
		return false;
	}
	if (!fetch_openssl(status, msg, code))
		return false;
	if (req == NULL || !req->found || req->key == NULL ||
		(len = strnlen(req->key, (size_t) max_key_len)) == 0)
	{
		fail(status, msg, code, "no key was found for this object.");
		return false;
	}
	if (EVP_Digest(req->key, len, digest, &dlen, sm3_md, NULL) != 1 || dlen != 32)
	{
		fail(status, msg, code, "SM3 of the key failed in OpenSSL.");
		return false;
	}
	memcpy(keys->data, digest, 16);
	memcpy(keys->iv, digest + 16, 16);
	memset(digest, 0, sizeof(digest));
	return true;
}

/* The first 16 bytes of SM3(iv key || a || b). */
static bool
derive_iv(const CipherKeys *keys, const unsigned char *a, size_t alen,
		  const unsigned char *b, size_t blen, unsigned char iv[16])
{
	EVP_MD_CTX *md = EVP_MD_CTX_new();
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int dlen = 0;
	bool		ok;

	ok = md != NULL &&
		EVP_DigestInit_ex(md, sm3_md, NULL) == 1 &&
		EVP_DigestUpdate(md, keys->iv, sizeof(keys->iv)) == 1 &&
		(alen == 0 || EVP_DigestUpdate(md, a, alen) == 1) &&
		(blen == 0 || EVP_DigestUpdate(md, b, blen) == 1) &&
		EVP_DigestFinal_ex(md, digest, &dlen) == 1 && dlen >= 16;
	EVP_MD_CTX_free(md);
	if (ok)
		memcpy(iv, digest, 16);
	return ok;
}

/* One SM4 pass without padding: CBC with the IV, or ECB when iv is NULL. */
static bool
sm4_pass(const unsigned char key[16], const unsigned char *iv, int enc,
		 const unsigned char *in, int len, unsigned char *out)
{
	EVP_CIPHER_CTX *ctx;
	int			n1 = 0,
				n2 = 0;
	bool		ok;

	if (len == 0)
		return true;
	ctx = EVP_CIPHER_CTX_new();
	ok = ctx != NULL &&
		EVP_CipherInit_ex(ctx, iv ? sm4_cbc : sm4_ecb, NULL, key, iv, enc) == 1 &&
		EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
		EVP_CipherUpdate(ctx, out, &n1, in, len) == 1 &&
		EVP_CipherFinal_ex(ctx, out + n1, &n2) == 1 &&
		n1 + n2 == len;
	EVP_CIPHER_CTX_free(ctx);
	return ok;
}

/*
 * SM4-CBC over len bytes of any length: the full blocks in CBC, a tail of
 * fewer than 16 bytes combined with the encryption of the last full cipher
 * block (the IV when there is none).  in and out must not overlap.
 */
static bool
sm4_cbc_rbt(const CipherKeys *keys, const unsigned char iv[16], int enc,
			const unsigned char *in, int len, unsigned char *out)
{
	int			full = len - len % 16;
	int			tail = len % 16;
	const unsigned char *last;
	unsigned char pad[16];
	int			i;

	if (!sm4_pass(keys->data, iv, enc, in, full, out))
		return false;
	if (tail == 0)
		return true;
	/* the last full cipher block: output when enciphering, input otherwise */
	last = full == 0 ? iv : (enc ? out : in) + full - 16;
	if (!sm4_pass(keys->data, NULL, 1, last, 16, pad))
		return false;
	for (i = 0; i < tail; i++)
		out[full + i] = in[full + i] ^ pad[i];
	memset(pad, 0, sizeof(pad));
	return true;
}

static void
crypt_block(BlockCryptContext *ctx, int enc, DCRYPT_STATUS_ARGS)
{
	int32_t		code = enc ? DCRYPT_ENCRYPT_BLOCK_ERROR : DCRYPT_DECRYPT_BLOCK_ERROR;
	unsigned char head[BLOCK_CLEAR_HEAD_MAX];
	size_t		headlen = 0;
	CipherKeys	keys;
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
	if (!request_keys(ctx->keyreq, &keys, code, status, msg))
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

	if (!derive_iv(&keys, (const unsigned char *) "page", 4, head, headlen, iv) ||
		!sm4_cbc_rbt(&keys, iv, enc, ctx->input, ctx->body_len, ctx->output))
		fail(status, msg, code, "SM4 in OpenSSL failed on a page.");
	memset(&keys, 0, sizeof(keys));
}

static void
crypt_item(ItemCryptContext *ctx, int enc, DCRYPT_STATUS_ARGS)
{
	int32_t		code = enc ? DCRYPT_ENCRYPT_ITEM_ERROR : DCRYPT_DECRYPT_ITEM_ERROR;
	CipherKeys	keys;
	unsigned char who[12];
	unsigned char iv[16];

	if (ctx == NULL || ctx->input == NULL || ctx->output == NULL || ctx->length <= 0)
	{
		fail(status, msg, code, "invalid value context.");
		return;
	}
	if (!request_keys(ctx->keyreq, &keys, code, status, msg))
		return;

	memcpy(who, &ctx->keyreq->nspid, 4);
	memcpy(who + 4, &ctx->keyreq->objid, 4);
	memcpy(who + 8, &ctx->keyreq->attnum, 4);
	if (!derive_iv(&keys, (const unsigned char *) "item", 4, who, sizeof(who), iv) ||
		!sm4_cbc_rbt(&keys, iv, enc, ctx->input, ctx->length, ctx->output))
		fail(status, msg, code, "SM4 in OpenSSL failed on a value.");
	memset(&keys, 0, sizeof(keys));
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
