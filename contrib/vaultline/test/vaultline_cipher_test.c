/*
 * vaultline_cipher_test.c
 *	  Checks the cipher library through its fourteen entry points, loaded
 *	  by name as vaultline loads it.  Prints TAP; exit status 0 when every
 *	  check passed.
 *
 *	  vaultline_cipher_test LIBRARY            the full checks
 *	  vaultline_cipher_test LIBRARY --no-sm4   run with an OpenSSL that offers
 *	                                           no SM4: start-up must refuse
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>

#include "dcrypt.h"
#include "tap.h"

/* Drives a cipher library through the table of function pointers in lib, which load() fills before
   anything else runs. Small wrappers build the context structures, clear a Result, make the call
   and hand the Result back for check() to judge. The library keeps its mode between calls, so each
   group of tests depends on the latest DcryptInit: main starts SM4 before the page and value
   tests, and test_entry_points moves through device mode, a refused start and SM4 again. After
   that group has cleaned and closed the library, main starts it once more and repeats the page
   tests. */
static DcryptFuncs lib;

/* One call's outcome, returned by value so that a test can hold two at once, such as the
   enciphering and deciphering of the same page. */
typedef struct Result
{
	int32_t		status;
	char		msg[DCRYPT_MSG_SIZE];
} Result;

/* Needed before a call whose status is judged by itself: the tests read 0 as success, and a status
   or message left from an earlier call could be taken for the new answer. */
static void
reset(Result *r)
{
	r->status = 0;
	memset(r->msg, 0, sizeof(r->msg));
}

static void
load(const char *path)
{
	/* The names must stand in the same order as the members of DcryptFuncs, because names[i] is
	   stored in slot i. */
	static const char *const names[] = {DCRYPT_FUNC_NAMES};
	void	   *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	/* Treats the structure as an array of pointers, which works only while DcryptFuncs holds
	   nothing but DCRYPT_FUNC_COUNT function pointers. */
	void	  **slot = (void **) &lib;
	int			i,
				bound = 0;

	if (handle == NULL)
	{
		printf("Bail out! cannot load %s: %s\n", path, dlerror());
		exit(2);
	}
	/* The assignment sits inside the comparison: each symbol found fills its slot and adds 1 to
	   bound, and a missing one leaves a null slot and adds 0. */
	for (i = 0; i < DCRYPT_FUNC_COUNT; i++)
		bound += (slot[i] = dlsym(handle, names[i])) != NULL;
	check(bound == DCRYPT_FUNC_COUNT, "the library offers all 14 entry points (%d)", bound);
	/* Going on would call through a null pointer, so the program ends here with 1; a library that
	   cannot be loaded at all ends it with 2. */
	if (bound != DCRYPT_FUNC_COUNT)
		exit(1);
}

/* Besides returning the answer, this sets the library's mode for the calls that follow. The name
   is copied without a bound, so it must fit dev.algorithm. */
static Result
init_with(const char *algorithm, int max_key_len)
{
	EncryptDeviceParams dev;
	Result		r;

	memset(&dev, 0, sizeof(dev));
	strcpy(dev.algorithm, algorithm);
	dev.max_key_len = max_key_len;
	reset(&r);
	lib.DcryptInit(&dev, &r.status, r.msg);
	return r;
}

/* ---- pages -------------------------------------------------------------- */

#define PAGE 8192

/* The head has room for the longest head tested, 64 bytes. The body is a full PAGE, more than any
   test passes, since each passes PAGE less the head length. */
typedef struct Page
{
	unsigned char head[64];
	unsigned char body[PAGE];
} Page;

/* Enciphers (enc 1) or deciphers (enc 0) one body. Input and output go through separate zeroed
   buffers, so body and out may be the same memory. DcryptGetMaxBlockData is called first, and if
   it fails its status is returned and the block call is skipped. */
static Result
crypt_page(int enc, const char *key, int found, const unsigned char *head, int head_len,
		   int clear_len, const unsigned char *body, int body_len, unsigned char *out)
{
	BlockCryptContext ctx;
	KeyRequest	req;
	char		keybuf[257];
	unsigned char *in = calloc(1, PAGE);
	unsigned char *o = calloc(1, PAGE);
	Result		r;

	memset(&ctx, 0, sizeof(ctx));
	memset(&req, 0, sizeof(req));
	memset(keybuf, 0, sizeof(keybuf));
	/* At most 256 characters are copied into the zeroed 257 bytes, so the key is terminated even
	   at full length. */
	strncpy(keybuf, key, 256);
	req.key = keybuf;
	req.found = found;
	req.keytype = KEY_TYPE_TABLESPACE;
	req.objid = 16385;
	memcpy(in, body, (size_t) body_len);
	ctx.input = in;
	ctx.output = o;
	ctx.head_len = head_len;
	ctx.body_len = body_len;
	ctx.clear_len = clear_len;
	memcpy(ctx.clear_head, head, (size_t) clear_len);
	ctx.keyreq = &req;
	reset(&r);
	lib.DcryptGetMaxBlockData(&r.status, r.msg);
	if (r.status == 0)
		(enc ? lib.DcryptECBlock : lib.DcryptDEBlock) (&ctx, &r.status, r.msg);
	/* Copied whatever the status: after a refusal, out receives whatever the output buffer holds,
	   which is zeros if the library wrote nothing. */
	memcpy(out, o, (size_t) body_len);
	free(in);
	free(o);
	return r;
}

static void
fill_page(Page *p, unsigned seed)
{
	size_t		i;

	for (i = 0; i < sizeof(p->head); i++)
		p->head[i] = (unsigned char) (seed * 31 + i);
	/* i * 7 alone would repeat every 256 bytes; the XOR with i >> 8 makes each 256-byte stretch
	   differ. With seed 1, byte 0 is 1 and byte 256 is 0x701 ^ 1, cut to 0x00. */
	for (i = 0; i < sizeof(p->body); i++)
		p->body[i] = (unsigned char) ((i * 7 + seed) ^ (i >> 8));
}

static void
test_pages(void)
{
	/* Heads of 24 and 28 bytes leave bodies of 8168 and 8164 bytes, which end in a partial block
	   of 8 and 4 bytes. Heads of 32 and 64 leave 8160 and 8128, both whole multiples of 16. */
	static const int head_lens[] = {24, 28, 32, 64};
	Page		page;
	unsigned char *enc = malloc(PAGE);
	unsigned char *dec = malloc(PAGE);
	unsigned char *other = malloc(PAGE);
	size_t		i;
	Result		r;

	fill_page(&page, 1);

	/* round trips for the head lengths of item sizes 0, 7, 16, 64 */
	for (i = 0; i < sizeof(head_lens) / sizeof(head_lens[0]); i++)
	{
		int			h = head_lens[i];
		int			body = PAGE - h;
		int			clear = h < 64 ? h : 64;
		Result		r1 = crypt_page(1, "k1", 1, page.head, h, clear, page.body, body, enc);
		Result		r2 = crypt_page(0, "k1", 1, page.head, h, clear, enc, body, dec);

		check(r1.status == 0 && r2.status == 0 && memcmp(enc, page.body, (size_t) body) != 0 &&
			  memcmp(dec, page.body, (size_t) body) == 0,
			  "page with a %d-byte head: a body of %d bytes enciphers and deciphers back", h, body);
	}

	/* the same body under another head (another LSN) enciphers otherwise */
	crypt_page(1, "k1", 1, page.head, 32, 32, page.body, PAGE - 32, enc);
	{
		unsigned char head2[64];

		memcpy(head2, page.head, sizeof(head2));
		head2[7] ^= 1;			/* LSN */
		crypt_page(1, "k1", 1, head2, 32, 32, page.body, PAGE - 32, other);
		/* Offset PAGE - 48 is 8144, the start of the last 16-byte block of the 8160-byte body, so
		   the change must reach from the first block to the last. */
		check(memcmp(enc, other, 16) != 0 && memcmp(enc + PAGE - 48, other + PAGE - 48, 16) != 0,
			  "equal bodies under different page heads encipher differently from the first block on");

		/* Starts again from the original head, so that bytes 8 and 9 are the only difference from
		   the head behind enc. */
		memcpy(head2, page.head, sizeof(head2));
		head2[8] ^= 0xFF;		/* checksum */
		head2[9] ^= 0x0F;
		crypt_page(1, "k1", 1, head2, 32, 32, page.body, PAGE - 32, other);
		check(memcmp(enc, other, PAGE - 32) == 0,
			  "the page checksum field does not change the encryption");
	}

	/* enc still holds the text for key k1 and the 32-byte head. The later calls write to other,
	   because enc is needed again for the comparison with OpenSSL. */
	crypt_page(1, "k1", 1, page.head, 32, 32, page.body, PAGE - 32, other);
	check(memcmp(enc, other, PAGE - 32) == 0, "same key, head and body: same cipher text");
	crypt_page(1, "k2", 1, page.head, 32, 32, page.body, PAGE - 32, other);
	check(memcmp(enc, other, 16) != 0, "another key gives another cipher text");

	/* two equal 16-byte blocks inside a body do not show (not ECB) */
	{
		/* In an all-zero body every plain block is equal, so a cipher working on each block alone
		   would repeat its output every 16 bytes. */
		unsigned char *zero = calloc(1, PAGE);

		crypt_page(1, "k1", 1, page.head, 32, 32, zero, PAGE - 32, other);
		check(memcmp(other, other + 16, 16) != 0, "equal blocks within a body encipher differently");
		free(zero);
	}

	/* a full-block body is SM4-CBC: checked against OpenSSL directly */
	{
		unsigned char digest[32];
		unsigned char ivsrc[64];
		unsigned char iv[32];
		unsigned int dl;
		int			n1,
					n2;
		unsigned char *ref = malloc(PAGE);
		EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
		EVP_MD_CTX *m = EVP_MD_CTX_new();

		/* The 32-byte SM3 digest of the key text is split: bytes 0 to 15 are the SM4 key, bytes 16
		   to 31 go into the hash that makes the IV. */
		EVP_Digest("k1", 2, digest, &dl, EVP_sm3(), NULL);
		/* Takes head bytes 0 to 7 and 10 to 31, leaving out the two checksum bytes: 8 + 22 = 30
		   bytes, the length hashed below. */
		memcpy(ivsrc, page.head, 8);
		memcpy(ivsrc + 8, page.head + 10, 22);
		EVP_DigestInit_ex(m, EVP_sm3(), NULL);
		EVP_DigestUpdate(m, digest + 16, 16);
		EVP_DigestUpdate(m, "page", 4);
		EVP_DigestUpdate(m, ivsrc, 30);
		/* SM3 writes 32 bytes, hence the size of iv; SM4-CBC uses the first 16. */
		EVP_DigestFinal_ex(m, iv, &dl);
		EVP_EncryptInit_ex(c, EVP_sm4_cbc(), NULL, digest, iv);
		/* The body is 510 whole blocks. With padding on, the final call would add another 16 bytes
		   that the page format has no room for. */
		EVP_CIPHER_CTX_set_padding(c, 0);
		EVP_EncryptUpdate(c, ref, &n1, page.body, PAGE - 32);
		EVP_EncryptFinal_ex(c, ref + n1, &n2);
		check(memcmp(ref, enc, PAGE - 32) == 0, "a body of whole blocks is OpenSSL's SM4-CBC");
		EVP_CIPHER_CTX_free(c);
		EVP_MD_CTX_free(m);
		free(ref);
	}

	/* refusals */
	r = crypt_page(1, "k1", 0, page.head, 32, 32, page.body, PAGE - 32, other);
	/* The key text is present here but found is 0, so the flag alone must cause the refusal. The
	   next case is the reverse: found is 1 and the text is empty. */
	check(r.status == DCRYPT_ENCRYPT_BLOCK_ERROR && strcmp(r.msg, "no key was found for this object.") == 0,
		  "a key not found: status 12, \"%s\"", r.msg);
	r = crypt_page(0, "", 1, page.head, 32, 32, page.body, PAGE - 32, other);
	check(r.status == DCRYPT_DECRYPT_BLOCK_ERROR && strcmp(r.msg, "no key was found for this object.") == 0,
		  "an empty key: status 13, \"%s\"", r.msg);
	r = crypt_page(1, "k1", 1, page.head, 32, 40, page.body, PAGE - 32, other);
	check(r.status == DCRYPT_ENCRYPT_BLOCK_ERROR && strcmp(r.msg, "invalid page context.") == 0,
		  "a clear head longer than the head is refused: \"%s\"", r.msg);
	r = crypt_page(1, "k1", 1, page.head, 32, 32, page.body, 0, other);
	check(r.status == DCRYPT_ENCRYPT_BLOCK_ERROR, "an empty body is refused");

	free(enc);
	free(dec);
	free(other);
}

/* ---- values ------------------------------------------------------------- */

static Result
crypt_item(int enc, uint32_t relid, int attnum, const unsigned char *in, int len, unsigned char *out)
{
	ItemCryptContext ctx;
	KeyRequest	req;
	char		keybuf[257] = "column key";
	/* The extra byte keeps the allocation from being of size 0 when the empty value is tested. */
	unsigned char *i = malloc((size_t) len + 1);
	unsigned char *o = calloc(1, (size_t) len + 1);
	Result		r;

	memset(&ctx, 0, sizeof(ctx));
	memset(&req, 0, sizeof(req));
	req.key = keybuf;
	req.found = 1;
	req.keytype = KEY_TYPE_COLUMN;
	req.objid = relid;
	req.attnum = attnum;
	req.nspid = 2200;
	memcpy(i, in, (size_t) len);
	ctx.input = i;
	ctx.output = o;
	ctx.length = len;
	ctx.keyreq = &req;
	reset(&r);
	(enc ? lib.DcryptECItem : lib.DcryptDEItem) (&ctx, &r.status, r.msg);
	/* Unlike crypt_page, this leaves out untouched when the call is refused. */
	if (r.status == 0)
		memcpy(out, o, (size_t) len);
	free(i);
	free(o);
	return r;
}

static void
test_values(void)
{
	/* Lengths below, at and above the 16-byte block, with and without a remainder. The cipher text
	   must be as long as the value each time, so there is no room for padding. */
	static const int lens[] = {1, 7, 15, 16, 32, 33, 256};
	unsigned char in[256],
				enc[256],
				dec[256],
				other[256];
	size_t		k;
	int			i;
	Result		r;

	/* 13 is odd, so the 256 bytes are all different: 5, 18, 31 and so on, modulo 256. */
	for (i = 0; i < 256; i++)
		in[i] = (unsigned char) (i * 13 + 5);
	for (k = 0; k < sizeof(lens) / sizeof(lens[0]); k++)
	{
		int			n = lens[k];
		Result		r1 = crypt_item(1, 16400, 2, in, n, enc);
		Result		r2 = crypt_item(0, 16400, 2, enc, n, dec);

		check(r1.status == 0 && r2.status == 0 && memcmp(enc, in, (size_t) n) != 0 &&
			  memcmp(dec, in, (size_t) n) == 0,
			  "a %d-byte value enciphers to %d bytes and back", n, n);
	}
	/* Only attnum differs between these two calls, so the column number must enter the encryption
	   along with the key. */
	crypt_item(1, 16400, 2, in, 32, enc);
	crypt_item(1, 16400, 3, in, 32, other);
	check(memcmp(enc, other, 16) != 0, "the same value in another column enciphers otherwise");
	r = crypt_item(1, 16400, 2, in, 0, enc);
	check(r.status == DCRYPT_ENCRYPT_ITEM_ERROR && strcmp(r.msg, "invalid value context.") == 0,
		  "an empty value is refused with status 10");
}

/* ---- start-up, devices, the other entry points --------------------------- */

static void
test_entry_points(void)
{
	/* The order matters: the last row leaves the library in device mode, which the block after the
	   loop relies on and whose message names "fisec". */
	static const struct
	{
		const char *algorithm;
		int32_t		status;
		const char *msg;
	}			starts[] = {
		{"SM4", 0, ""},
		{"sm4", 0, ""},
		{"SM4 CBC", 0, ""},
		{"RC4", DCRYPT_INIT_ERROR, "RC4 is not offered: it is not a safe cipher; use SM4."},
		{"olym", 0, ""},
		{"fisec", 0, ""},
	};
	size_t		i;
	Result		r;
	KeyRequest	req;
	KeyGenRequest gen;
	EncryptDeviceParams dev;
	unsigned char page[PAGE];

	for (i = 0; i < sizeof(starts) / sizeof(starts[0]); i++)
	{
		r = init_with(starts[i].algorithm, 256);
		check(r.status == starts[i].status && strcmp(r.msg, starts[i].msg) == 0,
			  "DcryptInit with \"%s\": status %d \"%s\"", starts[i].algorithm, r.status, r.msg);
	}

	/* device mode (the last start was "fisec"): every device call refuses */
	memset(&dev, 0, sizeof(dev));
	memset(&req, 0, sizeof(req));
	memset(&gen, 0, sizeof(gen));
	{
		const char *expect = "encryption device \"fisec\" is not supported: this cipher library serves only SM4.";
		/* Gathers several calls into one check line; a single wrong answer clears it for good. */
		int			all = 1;

		reset(&r);
		/* dev is zeroed and names no algorithm, so the "fisec" in the expected message has to come
		   from what the library kept at DcryptInit. */
		lib.DcryptOpenEncryptDevice(&dev, &r.status, r.msg);
		all &= r.status == DCRYPT_OPEN_DEVICE_ERROR && strcmp(r.msg, expect) == 0;
		reset(&r);
		lib.DcryptGenKey(&gen, &dev, NULL, &r.status, r.msg);
		all &= r.status == DCRYPT_OPEN_DEVICE_ERROR && strcmp(r.msg, expect) == 0;
		reset(&r);
		lib.DcryptGetKey(&req, &dev, NULL, &r.status, r.msg);
		all &= r.status == DCRYPT_OPEN_DEVICE_ERROR;
		reset(&r);
		lib.DcryptReadKey(&r.status, r.msg);
		all &= r.status == DCRYPT_OPEN_DEVICE_ERROR;
		reset(&r);
		lib.DcryptLoadKey(&r.status, r.msg);
		all &= r.status == DCRYPT_OPEN_DEVICE_ERROR;
		r = crypt_page(1, "k", 1, page, 32, 32, page, PAGE - 32, page);
		all &= r.status == DCRYPT_OPEN_DEVICE_ERROR;
		check(all, "device mode: open, key generation, key fetch, key reading and pages answer status 15");
	}

	/* failed start: nothing works until a good start */
	init_with("RC4", 256);
	reset(&r);
	lib.DcryptLoadFuncs(&dev, &r.status, r.msg);
	check(r.status == DCRYPT_LOADFUNCS_ERROR, "after a refused start DcryptLoadFuncs reports status 2");
	r = crypt_page(1, "k", 1, page, 32, 32, page, PAGE - 32, page);
	/* crypt_page stops at DcryptGetMaxBlockData when that call fails, so the block call is not
	   reached. */
	check(r.status == DCRYPT_GETMAXDATALEN_ERROR && strcmp(r.msg, "the cipher library was not initialised.") == 0,
		  "after a refused start a page is refused (status 7): \"%s\"", r.msg);

	/* built-in: the start-up calls succeed, key making is refused */
	init_with("SM4", 256);
	{
		int			all = 1;

		/* One reset serves all five calls: a call that leaves a non-zero status has already
		   cleared all, whatever the later ones answer. */
		reset(&r);
		lib.DcryptLoadFuncs(&dev, &r.status, r.msg);
		all &= r.status == 0;
		lib.DcryptOpenEncryptDevice(&dev, &r.status, r.msg);
		all &= r.status == 0;
		lib.DcryptReadKey(&r.status, r.msg);
		all &= r.status == 0;
		lib.DcryptLoadKey(&r.status, r.msg);
		all &= r.status == 0;
		lib.DcryptGetMaxBlockData(&r.status, r.msg);
		all &= r.status == 0;
		check(all, "SM4: load, open, read key, load key and block size calls succeed");
		reset(&r);
		lib.DcryptGenKey(&gen, &dev, NULL, &r.status, r.msg);
		check(r.status == DCRYPT_GENKEY_ERROR, "SM4: key generation by the library is refused (status 5)");
		reset(&r);
		lib.DcryptGetKey(&req, &dev, NULL, &r.status, r.msg);
		check(r.status == DCRYPT_GETKEY_ERROR, "SM4: key fetch from the library is refused (status 6)");
	}

	/* clean and close, then pages work again (OpenSSL fetched anew) */
	reset(&r);
	lib.DcryptClean(&r.status, r.msg);
	lib.DcryptClose(&r.status, r.msg);
	check(r.status == 0, "DcryptClean and DcryptClose succeed");
}

int
main(int argc, char **argv)
{
	if (argc < 2)
	{
		fprintf(stderr, "usage: %s LIBRARY [--no-sm4]\n", argv[0]);
		return 2;
	}
	load(argv[1]);
	if (argc > 2 && strcmp(argv[2], "--no-sm4") == 0)
	{
		/* The only call made in this mode, since a refused start leaves nothing else to test. */
		Result		r = init_with("SM4", 256);

		check(r.status == DCRYPT_INIT_ERROR && strstr(r.msg, "does not offer SM4-CBC") != NULL,
			  "without SM4 in OpenSSL the start fails clearly: \"%s\"", r.msg);
	}
	else
	{
		Result		r = init_with("SM4", 256);

		check(r.status == 0, "DcryptInit with SM4 succeeds");
		test_pages();
		test_values();
		test_entry_points();
		/* The library was cleaned and closed by the group before, so it needs a new start before
		   pages can be enciphered. */
		init_with("SM4", 256);
		test_pages();			/* again after clean and close */
	}
	return finish();
}
