/*
 * sm3.c
 *	  SM3 hash (GB/T 32905-2016) and HMAC-SM3.
 */
#include "sm3.h"

#include <stdio.h>
#include <string.h>

#include "sm_bytes.h"

/* Computes SM3 digests of input fed in pieces, and HMAC-SM3 on top of them. Each update compresses
   whole 64-byte blocks and keeps the remainder in the context's buffer; finishing pads that
   remainder and writes the state out big-endian. HMAC hashes twice in one context, inner then
   outer, so calls must run starts, updates, finish. A finished context needs starts again before
   reuse. */
#define ROTL(x, n)	(((x) << ((n) & 31)) | ((x) >> ((32 - ((n) & 31)) & 31)))
#define P0(x)		((x) ^ ROTL((x), 9) ^ ROTL((x), 17))
#define P1(x)		((x) ^ ROTL((x), 15) ^ ROTL((x), 23))

void
sm3_starts(sm3_context *ctx)
{
	ctx->total[0] = 0;
	ctx->total[1] = 0;
	ctx->state[0] = 0x7380166F;
	ctx->state[1] = 0x4914B2B9;
	ctx->state[2] = 0x172442D7;
	ctx->state[3] = 0xDA8A0600;
	ctx->state[4] = 0xA96F30BC;
	ctx->state[5] = 0x163138AA;
	ctx->state[6] = 0xE38DEE4D;
	ctx->state[7] = 0xB0FB0E4E;
}

/* The compression function over one 64-byte block. */
static void
sm3_process(sm3_context *ctx, const unsigned char block[SM3_BLOCK_LENGTH])
{
	uint32_t	w[68];
	uint32_t	a, b, c, d, e, f, g, h;
	int			j;

	for (j = 0; j < 16; j++)
		w[j] = load_be32(block + 4 * j);
	/* Each round also reads w[j + 4], so the last round, j = 63, needs w[67]: hence 68 words. */
	for (j = 16; j < 68; j++)
		w[j] = P1(w[j - 16] ^ w[j - 9] ^ ROTL(w[j - 3], 15)) ^
			ROTL(w[j - 13], 7) ^ w[j - 6];

	a = ctx->state[0];
	b = ctx->state[1];
	c = ctx->state[2];
	d = ctx->state[3];
	e = ctx->state[4];
	f = ctx->state[5];
	g = ctx->state[6];
	h = ctx->state[7];

	for (j = 0; j < 64; j++)
	{
		uint32_t	t = j < 16 ? 0x79CC4519 : 0x7A879D8A;
		/* ROTL takes its count modulo 32, so round 33 rotates t by 1, and a count of 0 avoids an
		   undefined shift by 32. */
		uint32_t	ss1 = ROTL(ROTL(a, 12) + e + ROTL(t, j), 7);
		uint32_t	ss2 = ss1 ^ ROTL(a, 12);
		uint32_t	ff, gg, tt1, tt2;

		if (j < 16)
		{
			ff = a ^ b ^ c;
			gg = e ^ f ^ g;
		}
		else
		{
			ff = (a & b) | (a & c) | (b & c);
			gg = (e & f) | (~e & g);
		}
		tt1 = ff + d + ss2 + (w[j] ^ w[j + 4]);
		tt2 = gg + h + ss1 + w[j];
		d = c;
		c = ROTL(b, 9);
		b = a;
		a = tt1;
		h = g;
		g = ROTL(f, 19);
		f = e;
		e = P0(tt2);
	}

	ctx->state[0] ^= a;
	ctx->state[1] ^= b;
	ctx->state[2] ^= c;
	ctx->state[3] ^= d;
	ctx->state[4] ^= e;
	ctx->state[5] ^= f;
	ctx->state[6] ^= g;
	ctx->state[7] ^= h;
}

void
sm3_update(sm3_context *ctx, const unsigned char *input, int length)
{
	size_t		left;
	size_t		fill;
	size_t		n;

	if (length <= 0)
		return;
	n = (size_t) length;
	/* The low six bits of the byte count tell how much of buffer is pending: after 70 bytes, left
	   is 6 and fill is 58. */
	left = ctx->total[0] & (SM3_BLOCK_LENGTH - 1);
	fill = SM3_BLOCK_LENGTH - left;

	ctx->total[0] += (uint32_t) n;
	/* A sum smaller than what was added has wrapped past 32 bits, so the high word takes the
	   carry. */
	if (ctx->total[0] < (uint32_t) n)
		ctx->total[1]++;

	if (left && n >= fill)
	{
		memcpy(ctx->buffer + left, input, fill);
		sm3_process(ctx, ctx->buffer);
		input += fill;
		n -= fill;
		left = 0;
	}
	while (n >= SM3_BLOCK_LENGTH)
	{
		sm3_process(ctx, input);
		input += SM3_BLOCK_LENGTH;
		n -= SM3_BLOCK_LENGTH;
	}
	if (n > 0)
		memcpy(ctx->buffer + left, input, n);
}

void
sm3_finish(sm3_context *ctx, unsigned char output[SM3_DIGEST_LENGTH])
{
	static const unsigned char padding[SM3_BLOCK_LENGTH] = {0x80};
	unsigned char msglen[8];
	/* The length in bits, byte count times 8 over two words, is taken before the padding updates
	   below advance total. */
	uint32_t	high = (ctx->total[0] >> 29) | (ctx->total[1] << 3);
	uint32_t	low = ctx->total[0] << 3;
	uint32_t	last = ctx->total[0] & (SM3_BLOCK_LENGTH - 1);
	/* Pads to 56 mod 64, leaving 8 bytes for the length: last = 3 gives 53, last = 60 gives 60 and
	   spills into a second block. The most is 64, at last = 56. */
	uint32_t	padn = last < 56 ? 56 - last : 120 - last;
	int			i;

	store_be32(msglen, high);
	store_be32(msglen + 4, low);
	sm3_update(ctx, padding, (int) padn);
	sm3_update(ctx, msglen, 8);

	for (i = 0; i < 8; i++)
		store_be32(output + 4 * i, ctx->state[i]);
}

void
sm3(const unsigned char *input, int length, unsigned char output[SM3_DIGEST_LENGTH])
{
	sm3_context ctx;

	sm3_starts(&ctx);
	sm3_update(&ctx, input, length);
	sm3_finish(&ctx, output);
	memset(&ctx, 0, sizeof(ctx));
}

int
sm3_file(const char *path, unsigned char output[SM3_DIGEST_LENGTH])
{
	FILE	   *f;
	size_t		n;
	unsigned char buf[1024];
	sm3_context ctx;
	int			failed;

	if ((f = fopen(path, "rb")) == NULL)
		return 1;

	sm3_starts(&ctx);
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		sm3_update(&ctx, buf, (int) n);
	/* fread returns 0 both at end of file and on error; ferror tells them apart. */
	failed = ferror(f) != 0;
	sm3_finish(&ctx, output);
	memset(&ctx, 0, sizeof(ctx));
	fclose(f);
	return failed ? 2 : 0;
}

void
sm3_hmac_starts(sm3_context *ctx, const unsigned char *key, int keylen)
{
	unsigned char sum[SM3_DIGEST_LENGTH];
	int			i;

	if (keylen < 0)
		keylen = 0;
	if (keylen > SM3_BLOCK_LENGTH)
	{
		sm3(key, keylen, sum);
		/* key now points into sum, so sum may be wiped only after the pads are made. */
		key = sum;
		keylen = SM3_DIGEST_LENGTH;
	}

	memset(ctx->ipad, 0x36, SM3_BLOCK_LENGTH);
	memset(ctx->opad, 0x5C, SM3_BLOCK_LENGTH);
	for (i = 0; i < keylen; i++)
	{
		ctx->ipad[i] ^= key[i];
		ctx->opad[i] ^= key[i];
	}

	sm3_starts(ctx);
	sm3_update(ctx, ctx->ipad, SM3_BLOCK_LENGTH);
	memset(sum, 0, sizeof(sum));
}

void
sm3_hmac_update(sm3_context *ctx, const unsigned char *input, int length)
{
	sm3_update(ctx, input, length);
}

void
sm3_hmac_finish(sm3_context *ctx, unsigned char output[SM3_DIGEST_LENGTH])
{
	unsigned char inner[SM3_DIGEST_LENGTH];

	sm3_finish(ctx, inner);
	/* Restarting resets only total and state, so the opad made by sm3_hmac_starts is still there. */
	sm3_starts(ctx);
	sm3_update(ctx, ctx->opad, SM3_BLOCK_LENGTH);
	sm3_update(ctx, inner, SM3_DIGEST_LENGTH);
	sm3_finish(ctx, output);
	memset(inner, 0, sizeof(inner));
}

void
sm3_hmac(const unsigned char *key, int keylen, const unsigned char *input, int length,
		 unsigned char output[SM3_DIGEST_LENGTH])
{
	sm3_context ctx;

	sm3_hmac_starts(&ctx, key, keylen);
	sm3_hmac_update(&ctx, input, length);
	sm3_hmac_finish(&ctx, output);
	memset(&ctx, 0, sizeof(ctx));
}
