/*
 * vaultline_sm4_bench.c
 *	  SM4 throughput on 8 KB pages: vaultline's own SM4-ECB (keys at rest),
 *	  the cipher library's page cipher (SM4-CBC on OpenSSL, through
 *	  DcryptECBlock with a 32-byte clear head) and OpenSSL's sm4-ecb, on the
 *	  same pages in the same run.  Prints MB/s and the ratios to OpenSSL.
 *	  Not part of the test run.
 *
 *	  vaultline_sm4_bench [PAGES [RUNS]]   (default 4096 pages, best of 5)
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
static int	npages;
static unsigned char key[16] = "bench key 16 by.";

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
run_library(void)
{
	KeyRequest	req;
	BlockCryptContext ctx;
	char		keytext[257] = "bench key 16 by.";
	int			i;

	memset(&req, 0, sizeof(req));
	req.key = keytext;
	req.found = 1;
	for (i = 0; i < npages; i++)
	{
		int32_t		status = 0;
		char		msg[DCRYPT_MSG_SIZE] = {0};
		unsigned char *page = pages + (size_t) i * PAGE;

		memset(&ctx, 0, sizeof(ctx));
		ctx.clear_len = 32;
		memcpy(ctx.clear_head, page, 32);
		ctx.input = page + 32;
		ctx.output = out + (size_t) i * PAGE + 32;
		ctx.head_len = 32;
		ctx.body_len = PAGE - 32;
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

static int
run_openssl(void)
{
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_CIPHER *ecb = EVP_CIPHER_fetch(NULL, "SM4-ECB", NULL);
	int			ok = ctx && ecb && EVP_EncryptInit_ex(ctx, ecb, NULL, key, NULL) == 1 &&
		EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
	int			i;

	for (i = 0; ok && i < npages; i++)
	{
		int			n = 0;

		ok = EVP_EncryptUpdate(ctx, out + (size_t) i * PAGE, &n, pages + (size_t) i * PAGE, PAGE) == 1 &&
			n == PAGE;
	}
	EVP_CIPHER_CTX_free(ctx);
	EVP_CIPHER_free(ecb);
	return ok ? 0 : -1;
}

/* best time of runs, in seconds; negative on failure */
static double
best_of(int (*fn) (void), int runs)
{
	double		best = -1;
	int			r;

	for (r = 0; r < runs; r++)
	{
		double		t0 = now();
		double		t;

		if (fn() != 0)
			return -1;
		t = now() - t0;
		if (best < 0 || t < best)
			best = t;
	}
	return best;
}

int
main(int argc, char **argv)
{
	int			runs = argc > 2 ? atoi(argv[2]) : 5;
	EncryptDeviceParams dev;
	int32_t		status = 0;
	char		msg[DCRYPT_MSG_SIZE] = {0};
	double		mb,
				t_ours,
				t_lib,
				t_ssl;
	size_t		i;

	npages = argc > 1 ? atoi(argv[1]) : 4096;
	if (npages <= 0 || runs <= 0)
	{
		fprintf(stderr, "usage: %s [PAGES [RUNS]]\n", argv[0]);
		return 2;
	}
	pages = malloc((size_t) npages * PAGE);
	out = malloc((size_t) npages * PAGE);
	if (!pages || !out)
		return 1;
	for (i = 0; i < (size_t) npages * PAGE; i++)
		pages[i] = (unsigned char) (i * 2654435761u >> 13);

	memset(&dev, 0, sizeof(dev));
	strcpy(dev.algorithm, "SM4");
	DcryptInit(&dev, &status, msg);
	if (status != 0)
	{
		fprintf(stderr, "cipher library: %s\n", msg);
		return 1;
	}

	mb = (double) npages * PAGE / (1024.0 * 1024.0);
	t_ours = best_of(run_ours, runs);
	t_lib = best_of(run_library, runs);
	t_ssl = best_of(run_openssl, runs);
	if (t_ours <= 0 || t_lib <= 0 || t_ssl <= 0)
	{
		fprintf(stderr, "a run failed\n");
		return 1;
	}
	printf("SM4 over %d pages of 8 KB (%.1f MB), best of %d runs\n", npages, mb, runs);
	printf("  %-40s %8.1f MB/s\n", "vaultline SM4-ECB (own code)", mb / t_ours);
	printf("  %-40s %8.1f MB/s\n", "cipher library page (SM4-CBC on OpenSSL)", mb / t_lib);
	printf("  %-40s %8.1f MB/s\n", "OpenSSL sm4-ecb", mb / t_ssl);
	printf("  ratio own / OpenSSL:            %.2f\n", t_ssl / t_ours);
	printf("  ratio cipher library / OpenSSL: %.2f\n", t_ssl / t_lib);
	free(pages);
	free(out);
	return 0;
}
