/*
 * vaultline_sm4_bench.c
 *	  SM4 throughput on 8 KB pages, each side beside OpenSSL doing the same
 *	  work in the same run:
 *	  - vaultline's own SM4-ECB (keys at rest) beside OpenSSL's sm4-ecb;
 *	  - the cipher library's page cipher (DcryptECBlock: SM4-CBC on OpenSSL
 *	    over the body after a 32-byte clear head, the IV derived from the
 *	    head with SM3) beside the same construction written directly on
 *	    OpenSSL (key derived once, one cipher context for every page).
 *	  Both sides of a pair must give the same bytes, or the benchmark fails.
 *	  Output buffers are touched before timing; the four runs alternate
 *	  round by round and the median of the rounds is reported with the
 *	  ratios.  Not part of the test run.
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

static int
run_library(void)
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
		unsigned char *page = pages + (size_t) i * PAGE;

		memset(&ctx, 0, sizeof(ctx));
		ctx.clear_len = HEAD;
		memcpy(ctx.clear_head, page, HEAD);
		ctx.input = page + HEAD;
		ctx.output = out + (size_t) i * PAGE + HEAD;
		ctx.head_len = HEAD;
		ctx.body_len = PAGE - HEAD;
		ctx.keyreq = &req;
		DcryptECBlock(&ctx, &status, msg);
		if (status != 0)
		{
			fprintf(stderr, "DcryptECBlock: %d %s\n", status, msg);
			return -1;
		}
	}
	return 0;
}

/*
 * The page construction on OpenSSL directly: data key and IV key from
 * SM3 of the key text (once), the IV of a page the first 16 bytes of
 * SM3(IV key || "page" || the clear head without its checksum field), the
 * body in SM4-CBC (8160 bytes: whole blocks).
 */
static int
run_openssl_cbc(void)
{
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_MD_CTX *md = EVP_MD_CTX_new();
	EVP_CIPHER *cbc = EVP_CIPHER_fetch(NULL, "SM4-CBC", NULL);
	EVP_MD	   *sm3 = EVP_MD_fetch(NULL, "SM3", NULL);
	unsigned char keys[EVP_MAX_MD_SIZE];
	unsigned int klen = 0;
	int			ok = ctx && md && cbc && sm3 &&
		EVP_Digest(keytext, strlen(keytext), keys, &klen, sm3, NULL) == 1 && klen == 32 &&
		EVP_EncryptInit_ex(ctx, cbc, NULL, keys, NULL) == 1 &&
		EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
	int			i;

	for (i = 0; ok && i < npages; i++)
	{
		const unsigned char *page = pages + (size_t) i * PAGE;
		unsigned char digest[EVP_MAX_MD_SIZE];
		unsigned int dlen = 0;
		int			n = 0;

		ok = EVP_DigestInit_ex(md, sm3, NULL) == 1 &&
			EVP_DigestUpdate(md, keys + 16, 16) == 1 &&
			EVP_DigestUpdate(md, "page", 4) == 1 &&
			EVP_DigestUpdate(md, page, CHECKSUM_OFFSET) == 1 &&
			EVP_DigestUpdate(md, page + CHECKSUM_OFFSET + CHECKSUM_SIZE,
							 HEAD - CHECKSUM_OFFSET - CHECKSUM_SIZE) == 1 &&
			EVP_DigestFinal_ex(md, digest, &dlen) == 1 &&
			EVP_EncryptInit_ex(ctx, NULL, NULL, NULL, digest) == 1 &&
			EVP_EncryptUpdate(ctx, peer_out + (size_t) i * PAGE + HEAD, &n, page + HEAD, PAGE - HEAD) == 1 &&
			n == PAGE - HEAD;
	}
	EVP_CIPHER_CTX_free(ctx);
	EVP_MD_CTX_free(md);
	EVP_CIPHER_free(cbc);
	EVP_MD_free(sm3);
	return ok ? 0 : -1;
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

/* the two sides' outputs over the bytes [from, PAGE) of every page agree */
static int
same_output(int from)
{
	int			i;

	for (i = 0; i < npages; i++)
		if (memcmp(out + (size_t) i * PAGE + from, peer_out + (size_t) i * PAGE + from, PAGE - from) != 0)
			return 0;
	return 1;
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
			   *t_cbc;
	double		mb,
				m_ours,
				m_ecb,
				m_lib,
				m_cbc;
	size_t		i;
	int			r;

	npages = argc > 1 ? atoi(argv[1]) : 4096;
	if (npages <= 0 || rounds <= 0)
	{
		fprintf(stderr, "usage: %s [PAGES [ROUNDS]]\n", argv[0]);
		return 2;
	}
	pages = malloc((size_t) npages * PAGE);
	out = malloc((size_t) npages * PAGE);
	peer_out = malloc((size_t) npages * PAGE);
	t_ours = calloc(rounds, sizeof(double));
	t_ecb = calloc(rounds, sizeof(double));
	t_lib = calloc(rounds, sizeof(double));
	t_cbc = calloc(rounds, sizeof(double));
	if (!pages || !out || !peer_out || !t_ours || !t_ecb || !t_lib || !t_cbc)
		return 1;
	for (i = 0; i < (size_t) npages * PAGE; i++)
		pages[i] = (unsigned char) (i * 2654435761u >> 13);
	/* every buffer's pages are touched before anything is timed */
	memset(out, 0, (size_t) npages * PAGE);
	memset(peer_out, 0, (size_t) npages * PAGE);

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
		/* the order of each pair alternates from round to round */
		int			first = r % 2 == 0;

		t_ours[r] = first ? timed(run_ours) : -2;
		t_ecb[r] = timed(run_openssl_ecb);
		if (!first)
			t_ours[r] = timed(run_ours);
		if (t_ours[r] < 0 || t_ecb[r] < 0 || !same_output(0))
		{
			fprintf(stderr, "SM4-ECB: a run failed or the two sides differ\n");
			return 1;
		}
		t_lib[r] = first ? timed(run_library) : -2;
		t_cbc[r] = timed(run_openssl_cbc);
		if (!first)
			t_lib[r] = timed(run_library);
		if (t_lib[r] < 0 || t_cbc[r] < 0 || !same_output(HEAD))
		{
			fprintf(stderr, "page cipher: a run failed or the two sides differ\n");
			return 1;
		}
	}
	m_ours = median(t_ours, rounds);
	m_ecb = median(t_ecb, rounds);
	m_lib = median(t_lib, rounds);
	m_cbc = median(t_cbc, rounds);
	mb = (double) npages * PAGE / (1024.0 * 1024.0);
	printf("SM4 over %d pages of 8 KB (%.1f MB), median of %d alternating rounds; outputs equal\n",
		   npages, mb, rounds);
	printf("  %-44s %8.1f MB/s\n", "vaultline SM4-ECB (own code)", mb / m_ours);
	printf("  %-44s %8.1f MB/s\n", "OpenSSL sm4-ecb", mb / m_ecb);
	printf("  %-44s %8.1f MB/s\n", "cipher library page (DcryptECBlock)", mb / m_lib);
	printf("  %-44s %8.1f MB/s\n", "the same page construction on OpenSSL", mb / m_cbc);
	printf("  ratio own ECB time / OpenSSL ECB time:            %.2f\n", m_ours / m_ecb);
	printf("  ratio cipher library time / OpenSSL CBC time:     %.2f\n", m_lib / m_cbc);
	free(pages);
	free(out);
	free(peer_out);
	free(t_ours);
	free(t_ecb);
	free(t_lib);
	free(t_cbc);
	return 0;
}
