/*
 * vaultline_sm4_bench.c
 *	  SM4 throughput on 8 KB pages, each side beside OpenSSL doing the same
 *	  work in the same run:
 *	  - vaultline's own SM4-ECB (keys at rest) beside OpenSSL's sm4-ecb;
 *	  - the cipher library's page cipher both ways (DcryptECBlock and
 *	    DcryptDEBlock: SM4-CBC over the body after a 32-byte clear head,
 *	    the IV derived from the head with SM3) beside the same construction
 *	    written directly on OpenSSL (key derived once, one cipher context
 *	    for every page).
 *	  Both sides of a pair must give the same bytes, or the benchmark fails;
 *	  the deciphered pages must be the clear ones.  Output buffers are
 *	  touched before timing; the sides of each pair alternate which goes
 *	  first round by round, and the median of the rounds is reported with
 *	  the ratios.  Not part of the test run.
 *
 *	  vaultline_sm4_bench [PAGES [ROUNDS]]   (default 4096 pages, 5 rounds)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/evp.h>

/* the cipher library is linked in: its entry points are called directly */
#define DCRYPT_LIBRARY
#include "dcrypt.h"
#include "sm4.h"

#define PAGE 8192

static double
now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static unsigned char *pages;
static unsigned char *out;
static unsigned char *peer_out;
static unsigned char *back;
static unsigned char *peer_back;
static int	npages;
static unsigned char key[16] = "bench key 16 by.";
static const char keytext[] = "bench key 16 by.";

#define HEAD 32
#define CHECKSUM_OFFSET 8
#define CHECKSUM_SIZE 2

static int
run_ours(void)
{
	sm4_context ctx;
	int			i;

	sm4_setkey_enc(&ctx, key);
	for (i = 0; i < npages; i++)
		if (sm4_crypt_ecb(&ctx, SM4_ENCRYPT, PAGE, pages + (size_t) i * PAGE,
						  out + (size_t) i * PAGE) != 0)
			return -1;
	return 0;
}

static int
run_openssl_ecb(void)
{
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_CIPHER *ecb = EVP_CIPHER_fetch(NULL, "SM4-ECB", NULL);
	int			ok = ctx && ecb && EVP_EncryptInit_ex(ctx, ecb, NULL, key, NULL) == 1 &&
		EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
	int			i;

	for (i = 0; ok && i < npages; i++)
	{
		int			n = 0;

		ok = EVP_EncryptUpdate(ctx, peer_out + (size_t) i * PAGE, &n, pages + (size_t) i * PAGE, PAGE) == 1 &&
			n == PAGE;
	}
	EVP_CIPHER_CTX_free(ctx);
	EVP_CIPHER_free(ecb);
	return ok ? 0 : -1;
}

/*
 * Every page through the library, from src into dst; the clear head is
 * copied as vaultline copies it, since deciphering derives the IV from it.
 */
static int
library_pages(int enc, const unsigned char *src, unsigned char *dst)
{
	KeyRequest	req;
	BlockCryptContext ctx;
	char		text[257];
	int			i;

	memset(text, 0, sizeof(text));
	strcpy(text, keytext);
	memset(&req, 0, sizeof(req));
	req.key = text;
	req.found = 1;
	for (i = 0; i < npages; i++)
	{
		int32_t		status = 0;
		char		msg[DCRYPT_MSG_SIZE] = {0};
		const unsigned char *page = src + (size_t) i * PAGE;

		memcpy(dst + (size_t) i * PAGE, page, HEAD);
		memset(&ctx, 0, sizeof(ctx));
		ctx.clear_len = HEAD;
		memcpy(ctx.clear_head, page, HEAD);
		ctx.input = (unsigned char *) page + HEAD;
		ctx.output = dst + (size_t) i * PAGE + HEAD;
		ctx.head_len = HEAD;
		ctx.body_len = PAGE - HEAD;
		ctx.keyreq = &req;
		if (enc)
			DcryptECBlock(&ctx, &status, msg);
		else
			DcryptDEBlock(&ctx, &status, msg);
		if (status != 0)
		{
			fprintf(stderr, "%s: %d %s\n", enc ? "DcryptECBlock" : "DcryptDEBlock", status, msg);
			return -1;
		}
	}
	return 0;
}

static int
run_library(void)
{
	return library_pages(1, pages, out);
}

static int
run_library_dec(void)
{
	return library_pages(0, out, back);
}

/*
 * The page construction on OpenSSL directly: data key and IV key from
 * SM3 of the key text (once), the IV of a page the first 16 bytes of
 * SM3(IV key || "page" || the clear head without its checksum field), the
 * body in SM4-CBC (8160 bytes: whole blocks).
 */
static int
openssl_pages(int enc, const unsigned char *src, unsigned char *dst)
{
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_MD_CTX *md = EVP_MD_CTX_new();
	EVP_CIPHER *cbc = EVP_CIPHER_fetch(NULL, "SM4-CBC", NULL);
	EVP_MD	   *sm3 = EVP_MD_fetch(NULL, "SM3", NULL);
	unsigned char keys[EVP_MAX_MD_SIZE];
	unsigned int klen = 0;
	int			ok = ctx && md && cbc && sm3 &&
		EVP_Digest(keytext, strlen(keytext), keys, &klen, sm3, NULL) == 1 && klen == 32 &&
		EVP_CipherInit_ex(ctx, cbc, NULL, keys, NULL, enc) == 1 &&
		EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
	int			i;

	for (i = 0; ok && i < npages; i++)
	{
		const unsigned char *page = src + (size_t) i * PAGE;
		unsigned char digest[EVP_MAX_MD_SIZE];
		unsigned int dlen = 0;
		int			n = 0;

		memcpy(dst + (size_t) i * PAGE, page, HEAD);
		ok = EVP_DigestInit_ex(md, sm3, NULL) == 1 &&
			EVP_DigestUpdate(md, keys + 16, 16) == 1 &&
			EVP_DigestUpdate(md, "page", 4) == 1 &&
			EVP_DigestUpdate(md, page, CHECKSUM_OFFSET) == 1 &&
			EVP_DigestUpdate(md, page + CHECKSUM_OFFSET + CHECKSUM_SIZE,
							 HEAD - CHECKSUM_OFFSET - CHECKSUM_SIZE) == 1 &&
			EVP_DigestFinal_ex(md, digest, &dlen) == 1 &&
			EVP_CipherInit_ex(ctx, NULL, NULL, NULL, digest, enc) == 1 &&
			EVP_CipherUpdate(ctx, dst + (size_t) i * PAGE + HEAD, &n, page + HEAD, PAGE - HEAD) == 1 &&
			n == PAGE - HEAD;
	}
	EVP_CIPHER_CTX_free(ctx);
	EVP_MD_CTX_free(md);
	EVP_CIPHER_free(cbc);
	EVP_MD_free(sm3);
	return ok ? 0 : -1;
}

static int
run_openssl_cbc(void)
{
	return openssl_pages(1, pages, peer_out);
}

/* deciphers the library's pages, which the comparison found equal to OpenSSL's */
static int
run_openssl_cbc_dec(void)
{
	return openssl_pages(0, out, peer_back);
}

static double
timed(int (*fn) (void))
{
	double		t0 = now();

	if (fn() != 0)
		return -1;
	return now() - t0;
}

static int
cmp_double(const void *a, const void *b)
{
	double		x = *(const double *) a,
				y = *(const double *) b;

	return (x > y) - (x < y);
}

static double
median(double *v, int n)
{
	qsort(v, n, sizeof(double), cmp_double);
	return v[n / 2];
}

/* the buffers a and b agree over the bytes [from, PAGE) of every page */
static int
same_pages(const unsigned char *a, const unsigned char *b, int from)
{
	int			i;

	for (i = 0; i < npages; i++)
		if (memcmp(a + (size_t) i * PAGE + from, b + (size_t) i * PAGE + from, PAGE - from) != 0)
			return 0;
	return 1;
}

static int
same_output(int from)
{
	return same_pages(out, peer_out, from);
}

/*
 * Times the two sides of a pair in this round, the first alternating from
 * round to round; false when a run failed.
 */
static int
timed_pair(int round, int (*a) (void), double *ta, int (*b) (void), double *tb)
{
	if (round % 2 == 0)
	{
		ta[round] = timed(a);
		tb[round] = timed(b);
	}
	else
	{
		tb[round] = timed(b);
		ta[round] = timed(a);
	}
	return ta[round] >= 0 && tb[round] >= 0;
}

int
main(int argc, char **argv)
{
	int			rounds = argc > 2 ? atoi(argv[2]) : 5;
	EncryptDeviceParams dev;
	int32_t		status = 0;
	char		msg[DCRYPT_MSG_SIZE] = {0};
	double	   *t_ours,
			   *t_ecb,
			   *t_lib,
			   *t_cbc,
			   *t_libd,
			   *t_cbcd;
	double		mb,
				m_ours,
				m_ecb,
				m_lib,
				m_cbc,
				m_libd,
				m_cbcd;
	size_t		i;
	size_t		bytes;
	int			r;

	npages = argc > 1 ? atoi(argv[1]) : 4096;
	if (npages <= 0 || rounds <= 0)
	{
		fprintf(stderr, "usage: %s [PAGES [ROUNDS]]\n", argv[0]);
		return 2;
	}
	bytes = (size_t) npages * PAGE;
	pages = malloc(bytes);
	out = malloc(bytes);
	peer_out = malloc(bytes);
	back = malloc(bytes);
	peer_back = malloc(bytes);
	t_ours = calloc(rounds, sizeof(double));
	t_ecb = calloc(rounds, sizeof(double));
	t_lib = calloc(rounds, sizeof(double));
	t_cbc = calloc(rounds, sizeof(double));
	t_libd = calloc(rounds, sizeof(double));
	t_cbcd = calloc(rounds, sizeof(double));
	if (!pages || !out || !peer_out || !back || !peer_back ||
		!t_ours || !t_ecb || !t_lib || !t_cbc || !t_libd || !t_cbcd)
		return 1;
	for (i = 0; i < bytes; i++)
		pages[i] = (unsigned char) (i * 2654435761u >> 13);
	/* every buffer's pages are touched before anything is timed */
	memset(out, 0, bytes);
	memset(peer_out, 0, bytes);
	memset(back, 0, bytes);
	memset(peer_back, 0, bytes);

	memset(&dev, 0, sizeof(dev));
	strcpy(dev.algorithm, "SM4");
	DcryptInit(&dev, &status, msg);
	if (status != 0)
	{
		fprintf(stderr, "cipher library: %s\n", msg);
		return 1;
	}

	for (r = 0; r < rounds; r++)
	{
		if (!timed_pair(r, run_ours, t_ours, run_openssl_ecb, t_ecb) || !same_output(0))
		{
			fprintf(stderr, "SM4-ECB: a run failed or the two sides differ\n");
			return 1;
		}
		if (!timed_pair(r, run_library, t_lib, run_openssl_cbc, t_cbc) || !same_output(HEAD))
		{
			fprintf(stderr, "page encipher: a run failed or the two sides differ\n");
			return 1;
		}
		if (!timed_pair(r, run_library_dec, t_libd, run_openssl_cbc_dec, t_cbcd) ||
			!same_pages(back, peer_back, HEAD) || !same_pages(back, pages, HEAD))
		{
			fprintf(stderr, "page decipher: a run failed, the two sides differ or the pages do not come back\n");
			return 1;
		}
	}
	m_ours = median(t_ours, rounds);
	m_ecb = median(t_ecb, rounds);
	m_lib = median(t_lib, rounds);
	m_cbc = median(t_cbc, rounds);
	m_libd = median(t_libd, rounds);
	m_cbcd = median(t_cbcd, rounds);
	mb = (double) bytes / (1024.0 * 1024.0);
	printf("SM4 over %d pages of 8 KB (%.1f MB), median of %d alternating rounds; outputs equal\n",
		   npages, mb, rounds);
	printf("  %-44s %8.1f MB/s\n", "vaultline SM4-ECB (own code)", mb / m_ours);
	printf("  %-44s %8.1f MB/s\n", "OpenSSL sm4-ecb", mb / m_ecb);
	printf("  %-44s %8.1f MB/s\n", "cipher library page encipher (DcryptECBlock)", mb / m_lib);
	printf("  %-44s %8.1f MB/s\n", "the same page construction on OpenSSL", mb / m_cbc);
	printf("  %-44s %8.1f MB/s\n", "cipher library page decipher (DcryptDEBlock)", mb / m_libd);
	printf("  %-44s %8.1f MB/s\n", "the same page decipher on OpenSSL", mb / m_cbcd);
	printf("  ratio own ECB time / OpenSSL ECB time:            %.2f\n", m_ours / m_ecb);
	printf("  ratio library encipher time / OpenSSL CBC time:   %.2f\n", m_lib / m_cbc);
	printf("  ratio library decipher time / OpenSSL CBC time:   %.2f\n", m_libd / m_cbcd);
	free(pages);
	free(out);
	free(peer_out);
	free(back);
	free(peer_back);
	free(t_ours);
	free(t_ecb);
	free(t_lib);
	free(t_cbc);
	free(t_libd);
	free(t_cbcd);
	return 0;
}
