/*
 * sm3.h
 *	  SM3 hash (GB/T 32905-2016) and HMAC-SM3 (RFC 2104 over SM3).
 *
 * Plain C with no server dependency, so that the same code serves the
 * module and the stand-alone test programs.
 */
#ifndef VAULTLINE_SM3_H
#define VAULTLINE_SM3_H

#include <stdint.h>

#define SM3_DIGEST_LENGTH	32
#define SM3_BLOCK_LENGTH	64

typedef struct sm3_context
{
	uint32_t	total[2];		/* bytes absorbed: low word, high word */
	uint32_t	state[8];		/* chaining words */
	unsigned char buffer[SM3_BLOCK_LENGTH];	/* pending input */
	unsigned char ipad[SM3_BLOCK_LENGTH];	/* HMAC inner pad */
	unsigned char opad[SM3_BLOCK_LENGTH];	/* HMAC outer pad */
} sm3_context;

extern void sm3_starts(sm3_context *ctx);
extern void sm3_update(sm3_context *ctx, const unsigned char *input, int length);
extern void sm3_finish(sm3_context *ctx, unsigned char output[SM3_DIGEST_LENGTH]);
extern void sm3(const unsigned char *input, int length,
				unsigned char output[SM3_DIGEST_LENGTH]);

/*
 * Digest of a file's contents.  0: success; 1: the file cannot be opened
 * (output untouched); 2: reading failed (the digest of what was read is
 * written all the same).
 */
extern int	sm3_file(const char *path, unsigned char output[SM3_DIGEST_LENGTH]);

extern void sm3_hmac_starts(sm3_context *ctx, const unsigned char *key, int keylen);
extern void sm3_hmac_update(sm3_context *ctx, const unsigned char *input, int length);
extern void sm3_hmac_finish(sm3_context *ctx, unsigned char output[SM3_DIGEST_LENGTH]);
extern void sm3_hmac(const unsigned char *key, int keylen,
					 const unsigned char *input, int length,
					 unsigned char output[SM3_DIGEST_LENGTH]);

#endif							/* VAULTLINE_SM3_H */
