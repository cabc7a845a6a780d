/*
 * vaultline_crypto_test.c
 *	  Checks vaultline's own SM3, HMAC-SM3, SM4 and their wrappers: the
 *	  standards' example vectors, agreement with OpenSSL on seeded random
 *	  inputs, and the wrappers' edge cases.  Prints TAP; exit status 0 when
 *	  every check passed.
 *
 *	  vaultline_crypto_test SCRATCH_DIR
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "sm_crypt.h"
#include "tap.h"


/* Compares the functions of sm_crypt.h with three kinds of reference: fixed digests and blocks,
   OpenSSL's answers for the same input, and buffers prefilled with a known byte that shows where a
   call wrote. main runs the groups one after another, and each reports through check(). Random
   input comes from the single rng_state, so adding, removing or moving a draw changes the inputs
   of everything after it. Only the last group touches the file system, in the directory given on
   the command line. The hex helpers convert between the printed form of the vectors and bytes. */
static void
hex_to_bytes(const char *hex, unsigned char *out)
{
	size_t		i;

	for (i = 0; hex[2 * i] && hex[2 * i + 1]; i++)
	{
		unsigned int v;

		sscanf(hex + 2 * i, "%2x", &v);
		out[i] = (unsigned char) v;
	}
}

/* bytesToHex writes no terminator, so it is added here. out needs 2 * len + 1 bytes: 65 for a
   digest, 33 for a block. */
static void
to_hex(const unsigned char *in, int len, char *out)
{
	bytesToHex(in, len, out);
	out[2 * len] = '\0';
}

/* xorshift64*: a fixed seed gives the same inputs on every run */
static uint64_t rng_state = 0x5EED0031C0FFEEULL;

/* The state must not be zero, because shifts and XORs would keep it zero for ever. The
   multiplication shapes only the returned value and is not fed back. */
static uint64_t
next_random(void)
{
	rng_state ^= rng_state >> 12;
	rng_state ^= rng_state << 25;
	rng_state ^= rng_state >> 27;
	return rng_state * 0x2545F4914F6CDD1DULL;
}

static void
random_bytes(unsigned char *buf, size_t len)
{
	size_t		i;

	/* Takes the top byte of each draw. The multiplier is odd, so the lowest bit of the product is
	   just the lowest bit of the state, while the top bits depend on many more. */
	for (i = 0; i < len; i++)
		buf[i] = (unsigned char) (next_random() >> 56);
}

/* ---- standard vectors --------------------------------------------------- */

static void
test_sm3_vectors(void)
{
	static const struct
	{
		const char *name;
		const char *message;
		int			repeat;
		const char *digest;
	}			cases[] = {
		{"GB/T 32905 example 1 (\"abc\")", "abc", 1,
		"66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
		{"GB/T 32905 example 2 (\"abcd\" x 16)", "abcd", 16,
		"debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
		{"empty input", "", 0,
		"1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
	};
	size_t		i;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
	{
		unsigned char msg[256];
		unsigned char digest[32];
		char		hex[65];
		size_t		len = strlen(cases[i].message);
		int			r;

		/* The second case builds 4 * 16 = 64 bytes, exactly one SM3 block, so the padding falls
		   into a block of its own. The empty case has repeat 0: nothing is copied and sm3 gets
		   length 0. */
		for (r = 0; r < cases[i].repeat; r++)
			memcpy(msg + r * len, cases[i].message, len);
		sm3(msg, (int) (len * cases[i].repeat), digest);
		to_hex(digest, 32, hex);
		check(strcmp(hex, cases[i].digest) == 0, "SM3 %s: %s", cases[i].name, hex);
	}
}

static void
test_sm4_vectors(void)
{
	unsigned char key[16];
	unsigned char block[16];
	unsigned char expect1[16];
	unsigned char expect2[16];
	sm4_context ctx;
	char		hex[33];
	long		i;

	hex_to_bytes("0123456789abcdeffedcba9876543210", key);
	hex_to_bytes("681edf34d206965e86b3e94f536e4246", expect1);
	hex_to_bytes("595298c7c6fd271f0402f804c33d3f66", expect2);

	memcpy(block, key, 16);		/* the example's plaintext equals its key */
	sm4_setkey_enc(&ctx, key);
	sm4_crypt_ecb(&ctx, SM4_ENCRYPT, 16, block, block);
	to_hex(block, 16, hex);
	check(memcmp(block, expect1, 16) == 0, "SM4 GB/T 32907 example 1: %s", hex);

	/* Deciphering needs its own key setup; the context holds the round keys for one direction at a
	   time. */
	sm4_setkey_dec(&ctx, key);
	sm4_crypt_ecb(&ctx, SM4_DECRYPT, 16, block, block);
	check(memcmp(block, key, 16) == 0, "SM4 example 1 decrypts back");

	/* ctx holds the deciphering keys from the check above, so the enciphering keys must be set
	   again before the loop. */
	sm4_setkey_enc(&ctx, key);
	memcpy(block, key, 16);
	/* Each result is the next input, in the same buffer, so one wrong round anywhere spoils the
	   final block. */
	for (i = 0; i < 1000000; i++)
		sm4_crypt_ecb(&ctx, SM4_ENCRYPT, 16, block, block);
	to_hex(block, 16, hex);
	check(memcmp(block, expect2, 16) == 0,
		  "SM4 GB/T 32907 example 2 (1,000,000 encryptions): %s", hex);
}

/* ---- OpenSSL as the oracle ---------------------------------------------- */

static int
openssl_sm4(const char *cipher_name, int enc, const unsigned char *key,
			const unsigned char *iv, const unsigned char *in, int len, unsigned char *out)
{
	EVP_CIPHER *cipher = EVP_CIPHER_fetch(NULL, cipher_name, NULL);
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	int			n1 = 0,
				n2 = 0,
				ok;

	/* Each step runs only if the ones before it succeeded, so a cipher that OpenSSL does not offer
	   gives 0 without being used. With padding off, the output must be exactly len bytes. */
	ok = cipher && ctx &&
		EVP_CipherInit_ex(ctx, cipher, NULL, key, iv, enc) == 1 &&
		EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
		EVP_CipherUpdate(ctx, out, &n1, in, len) == 1 &&
		EVP_CipherFinal_ex(ctx, out + n1, &n2) == 1 &&
		n1 + n2 == len;
	/* Both free functions accept NULL, so the failed cases need no separate path. */
	EVP_CIPHER_CTX_free(ctx);
	EVP_CIPHER_free(cipher);
	return ok;
}

static void
test_against_openssl(void)
{
	enum
	{
		ROUNDS = 3000, MAXLEN = 1100
	};
	unsigned char *in = malloc(MAXLEN);
	unsigned char *ours = malloc(MAXLEN);
	unsigned char *theirs = malloc(MAXLEN);
	unsigned char *back = malloc(MAXLEN);
	unsigned char key[MAXLEN];
	unsigned char iv[16];
	/* Mismatches are counted and reported once after the loop, not as thousands of lines. A round
	   makes two ECB and three CBC comparisons, so those counters can rise by more than one a
	   round. */
	int			sm3_bad = 0,
				hmac_bad = 0,
				ecb_bad = 0,
				cbc_bad = 0,
				oracle_bad = 0;
	int			round;
	/* If the fetch gives NULL, the check below fails and the loop does not run. */
	EVP_MD	   *md = EVP_MD_fetch(NULL, "SM3", NULL);

	check(md != NULL, "OpenSSL offers SM3");
	for (round = 0; round < ROUNDS && md != NULL; round++)
	{
		int			len = (int) (next_random() % MAXLEN);
		/* 1100 / 16 is 68, so blocks runs from 1 to 68 and the longest text is 1088 bytes, inside
		   the MAXLEN buffers. */
		int			blocks = (int) (next_random() % (MAXLEN / 16)) + 1;
		/* 0 to 129 bytes, on both sides of SM3's 64-byte block; HMAC hashes a longer key first. */
		int			keylen = (int) (next_random() % 130);
		unsigned int olen = 0;
		sm3_context sc;
		sm4_context ctx;
		int			split;

		random_bytes(in, MAXLEN);
		random_bytes(key, sizeof(key));
		random_bytes(iv, sizeof(iv));

		/* SM3, absorbed in two uneven pieces */
		split = len ? (int) (next_random() % (unsigned) len) : 0;
		sm3_starts(&sc);
		sm3_update(&sc, in, split);
		sm3_update(&sc, in + split, len - split);
		sm3_finish(&sc, ours);
		/* A failed OpenSSL call is counted apart and its buffer is not compared, so it does not
		   pass for a disagreement. */
		if (EVP_Digest(in, (size_t) len, theirs, &olen, md, NULL) != 1)
			oracle_bad++;
		else if (memcmp(ours, theirs, 32) != 0)
			sm3_bad++;

		/* HMAC-SM3 with keys shorter and longer than a block */
		sm3_hmac(key, keylen, in, len, ours);
		if (HMAC(md, key, keylen, in, (size_t) len, theirs, &olen) == NULL)
			oracle_bad++;
		else if (memcmp(ours, theirs, 32) != 0)
			hmac_bad++;

		/* SM4-ECB and SM4-CBC both ways */
		sm4_setkey_enc(&ctx, key);
		sm4_crypt_ecb(&ctx, SM4_ENCRYPT, blocks * 16, in, ours);
		if (!openssl_sm4("SM4-ECB", 1, key, NULL, in, blocks * 16, theirs))
			oracle_bad++;
		else if (memcmp(ours, theirs, (size_t) blocks * 16) != 0)
			ecb_bad++;
		sm4_setkey_dec(&ctx, key);
		/* Deciphers OpenSSL's text, not our own, so an error shared by both of our directions
		   cannot cancel out. */
		sm4_crypt_ecb(&ctx, SM4_DECRYPT, blocks * 16, theirs, ours);
		if (memcmp(ours, in, (size_t) blocks * 16) != 0)
			ecb_bad++;

		sm4_setkey_enc(&ctx, key);
		/* The same iv is used for OpenSSL and for both decryptions below, so a sm4_crypt_cbc that
		   changed the caller's iv would show up as a CBC mismatch. */
		sm4_crypt_cbc(&ctx, SM4_ENCRYPT, blocks * 16, iv, in, ours);
		if (!openssl_sm4("SM4-CBC", 1, key, iv, in, blocks * 16, theirs))
			oracle_bad++;
		else if (memcmp(ours, theirs, (size_t) blocks * 16) != 0)
			cbc_bad++;
		sm4_setkey_dec(&ctx, key);
		/* Works on a copy, because theirs is needed again for the decryption into another buffer. */
		memcpy(ours, theirs, (size_t) blocks * 16);
		/* CBC needs the previous cipher block to recover each plain block. In place, that block
		   has already been overwritten, so this fails unless the function keeps a copy. */
		sm4_crypt_cbc(&ctx, SM4_DECRYPT, blocks * 16, iv, ours, ours);	/* in place */
		if (memcmp(ours, in, (size_t) blocks * 16) != 0)
			cbc_bad++;
		/* and from one buffer into another */
		memset(back, 0, MAXLEN);
		sm4_crypt_cbc(&ctx, SM4_DECRYPT, blocks * 16, iv, theirs, back);
		if (memcmp(back, in, (size_t) blocks * 16) != 0)
			cbc_bad++;
	}
	check(oracle_bad == 0, "OpenSSL answered every oracle call (%d failures)", oracle_bad);
	check(sm3_bad == 0, "SM3 agrees with OpenSSL on %d random inputs (%d differ)", ROUNDS, sm3_bad);
	check(hmac_bad == 0, "HMAC-SM3 agrees with OpenSSL on %d random inputs (%d differ)", ROUNDS, hmac_bad);
	check(ecb_bad == 0, "SM4-ECB agrees with OpenSSL and decrypts back on %d inputs (%d differ)", ROUNDS, ecb_bad);
	check(cbc_bad == 0, "SM4-CBC agrees with OpenSSL and decrypts back, in place and into another buffer, on %d inputs (%d differ)", ROUNDS, cbc_bad);
	EVP_MD_free(md);
	free(in);
	free(ours);
	free(theirs);
	free(back);
}

/* ---- bounds, wrappers, files -------------------------------------------- */

static void
test_bounds(void)
{
	/* A length of zero or less succeeds and does nothing; a positive length that is not a multiple
	   of 16 gives -1; 32 is the one case that enciphers. */
	static const struct
	{
		int			length;
		int			result;
	}			cases[] = {
		{0, 0}, {-16, 0}, {20, -1}, {15, -1}, {1, -1}, {17, -1}, {32, 0},
	};
	unsigned char key[16] = "0123456789abcdef";
	unsigned char iv[16] = {0};
	size_t		i;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
	{
		unsigned char in[64];
		unsigned char out[64];
		unsigned char cbc[64];
		sm4_context ctx;
		/* Turns -16 into 0, so that the scan below starts at a valid index. */
		int			n = cases[i].length > 0 ? cases[i].length : 0;
		int			r1,
					r2,
					r3;
		/* For 32 the scan covers bytes 32 to 63; for 20, which is refused, it covers all 64, so
		   that even a first whole block written before the refusal is noticed. */
		int			untouched = 1;
		int			j;

		memset(in, 0x5A, sizeof(in));
		memset(out, 0xEE, sizeof(out));
		memset(cbc, 0xEE, sizeof(cbc));
		sm4_setkey_enc(&ctx, key);
		r1 = sm4_crypt_ecb(&ctx, SM4_ENCRYPT, cases[i].length, in, out);
		r2 = sm4_crypt_cbc(&ctx, SM4_ENCRYPT, cases[i].length, iv, in, cbc);
		/* Writes to the same out as the ECB call, so the one scan covers both. */
		r3 = EncryptSm4(in, cases[i].length, out, key);
		/* a refused or empty call writes nothing; a done one nothing past n */
		for (j = cases[i].result == 0 ? n : 0; j < (int) sizeof(out); j++)
			if (out[j] != 0xEE || cbc[j] != 0xEE)
				untouched = 0;
		check(r1 == cases[i].result && r2 == cases[i].result && r3 == cases[i].result && untouched,
			  "SM4 ECB/CBC over %d bytes: result %d, nothing written past the length",
			  cases[i].length, cases[i].result);
	}
}

static void
test_wrappers(void)
{
	unsigned char key[16] = "0123456789abcdef";
	unsigned char data[48];
	unsigned char enc[48];
	unsigned char dec[48];
	char		buf[65];
	/* One byte more than the longest salt written, 17 bytes; salt[17] keeps its 'x' unless
	   GEN_SALT runs over. */
	char		salt[18];
	int			seen[256] = {0};
	int			salt_ok = 1;
	int			i,
				j;

	/* EncryptSm3 of the empty text and of "abc" */
	memset(buf, 0, sizeof(buf));
	EncryptSm3(buf);
	check(strcmp(buf, "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b") == 0,
		  "EncryptSm3 of the empty text: %s", buf);
	memset(buf, 0, sizeof(buf));
	strcpy(buf, "abc");
	EncryptSm3(buf);
	check(strcmp(buf, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0") == 0 &&
		  buf[64] == '\0', "EncryptSm3 of \"abc\" in place, terminated");
	memset(buf, 0, sizeof(buf));
	/* The 65th byte stays zero from the memset before, so the text is a terminated string of 64
	   characters, as long as the digest that replaces it. */
	memset(buf, 'p', 64);
	EncryptSm3(buf);
	check(strlen(buf) == 64, "EncryptSm3 of a 64-character text stays within 65 bytes");

	/* EncryptSm4 / DecryptSm4 round trip */
	random_bytes(data, sizeof(data));
	check(EncryptSm4(data, 48, enc, key) == 0 && memcmp(enc, data, 48) != 0 &&
		  DecryptSm4(enc, 48, dec, key) == 0 && memcmp(dec, data, 48) == 0,
		  "EncryptSm4 then DecryptSm4 over 48 bytes gives the input back");
	/* dec serves here as a second cipher text buffer: two calls of one block each must equal one
	   call of two blocks. */
	check(EncryptSm4(data, 16, enc, key) == 0 && EncryptSm4(data + 16, 16, enc + 16, key) == 0 &&
		  EncryptSm4(data, 32, dec, key) == 0 && memcmp(enc, dec, 32) == 0,
		  "EncryptSm4 is ECB: blocks are independent");

	/* bytesToHex */
	{
		unsigned char b[] = {0x00, 0x0f, 0xa5, 0xff};
		char		h[9];

		memset(h, 'x', sizeof(h));
		bytesToHex(b, 4, h);
		check(memcmp(h, "000fa5ff", 8) == 0 && h[8] == 'x', "bytesToHex writes lower case, no terminator");
	}

	/* GEN_SALT over 17 bytes: 16 digits 0-9/A-F, a zero byte, never FF */
	for (i = 0; i < 20000 && salt_ok; i++)
	{
		memset(salt, 'x', sizeof(salt));
		if (GEN_SALT(salt, 17) != 0 || salt[16] != '\0' || salt[17] != 'x')
			salt_ok = 0;
		for (j = 0; j < 16 && salt_ok; j++)
			if (!((salt[j] >= '0' && salt[j] <= '9') || (salt[j] >= 'A' && salt[j] <= 'F')))
				salt_ok = 0;
		/* Reads the 16 digits as eight byte values, so the 20000 salts give 160,000 draws for the
		   255 allowed values. */
		for (j = 0; j < 16 && salt_ok; j += 2)
		{
			unsigned int v;

			sscanf(salt + j, "%2X", &v);
			seen[v]++;
		}
	}
	check(salt_ok, "GEN_SALT over 17 bytes: 16 hex digits and a zero byte inside the buffer");
	check(seen[255] == 0, "GEN_SALT never yields FF");
	{
		int			missing = 0;

		/* The limits are wide enough that an even draw stays inside them. Mapping FF onto 00 would
		   not: 00 would then come up about 1,250 times, above 900. */
		for (i = 0; i < 255; i++)
			if (seen[i] < 350 || seen[i] > 900)	/* expect about 627 each */
				missing++;
		check(missing == 0, "GEN_SALT values 00 to FE are evenly drawn");
	}

	/* GEN_SALT over 16 bytes: the zero byte falls at [16] */
	memset(salt, 'x', sizeof(salt));
	/* An even size n gives n digits and a zero byte after them, n + 1 bytes in all, so the
	   caller's buffer must be one byte longer than the size passed. An odd size, as in the next
	   check, stays within n. */
	check(GEN_SALT(salt, 16) == 0 && strlen(salt) == 16 && salt[17] == 'x',
		  "GEN_SALT over 16 bytes ends at the 17th byte");
	memset(salt, 'x', sizeof(salt));
	GEN_SALT(salt, 5);
	check(salt[4] == '\0' && strlen(salt) == 4 && salt[5] == 'x',
		  "GEN_SALT over 5 bytes writes 4 digits and a zero byte");
}

static void
test_sm3_file(const char *dir)
{
	char		path[4096];
	unsigned char digest[32];
	unsigned char expect[32];
	unsigned char data[3000];
	FILE	   *f;

	snprintf(path, sizeof(path), "%s/no-such-file", dir);
	/* The filler shows at both ends of the buffer that a failed open leaves the digest alone. */
	memset(digest, 0xAB, sizeof(digest));
	check(sm3_file(path, digest) == 1 && digest[0] == 0xAB && digest[31] == 0xAB,
		  "sm3_file on a missing path returns 1 and leaves the output");

	snprintf(path, sizeof(path), "%s/empty", dir);
	f = fopen(path, "wb");
	if (f)
		fclose(f);
	sm3((const unsigned char *) "", 0, expect);
	check(sm3_file(path, digest) == 0 && memcmp(digest, expect, 32) == 0,
		  "sm3_file on an empty file gives the digest of the empty input");

	/* longer than the 1,024-byte pieces, with binary bytes (CR LF, zeros) */
	random_bytes(data, sizeof(data));
	/* A read in text mode could alter the CR LF pair, and one that treats the data as a string
	   would stop at the zero. The 3000 bytes make two full pieces and a last one of 952. */
	data[100] = '\r';
	data[101] = '\n';
	data[102] = 0;
	snprintf(path, sizeof(path), "%s/binary", dir);
	f = fopen(path, "wb");
	if (f)
	{
		fwrite(data, 1, sizeof(data), f);
		fclose(f);
	}
	sm3(data, sizeof(data), expect);
	check(sm3_file(path, digest) == 0 && memcmp(digest, expect, 32) == 0,
		  "sm3_file over 3000 binary bytes equals sm3 of the same bytes");
}

int
main(int argc, char **argv)
{
	/* The directory must already exist and be writable. The files "empty" and "binary" are created
	   in it, or overwritten, and are left there. */
	const char *dir = argc > 1 ? argv[1] : ".";

	test_sm3_vectors();
	test_sm4_vectors();
	test_against_openssl();
	test_bounds();
	test_wrappers();
	test_sm3_file(dir);
	return finish();
}
