/*
 * sm4.h
 *	  SM4 block cipher (GB/T 32907-2016), ECB and CBC.
 *
 * Plain C with no server dependency.  The transforms work on whole
 * 16-byte blocks only: a length that is not a multiple of 16 is refused
 * (result -1, nothing read or written), so that no call ever reads or
 * writes past the length it was given; the caller pads.
 */
#ifndef VAULTLINE_SM4_H
#define VAULTLINE_SM4_H

#include <stdint.h>

#define SM4_ENCRYPT		1
#define SM4_DECRYPT		0
#define SM4_BLOCK_SIZE	16
#define SM4_KEY_SIZE	16

typedef struct sm4_context
{
	int32_t		mode;			/* SM4_ENCRYPT or SM4_DECRYPT */
	uint32_t	sk[32];			/* round keys */
} sm4_context;

extern void sm4_setkey_enc(sm4_context *ctx, const unsigned char key[SM4_KEY_SIZE]);
extern void sm4_setkey_dec(sm4_context *ctx, const unsigned char key[SM4_KEY_SIZE]);

/*
 * Both return 0 when done (a length of 0 or less does nothing) and -1,
 * touching nothing, when the length is not a multiple of 16.  ECB does not
 * consult the mode: the round keys decide.  CBC reads the IV and never
 * updates it; input and output may be the same buffer.
 */
extern int	sm4_crypt_ecb(const sm4_context *ctx, int mode, int length,
						  const unsigned char *input, unsigned char *output);
extern int	sm4_crypt_cbc(const sm4_context *ctx, int mode, int length,
						  const unsigned char iv[SM4_BLOCK_SIZE],
						  const unsigned char *input, unsigned char *output);

#endif							/* VAULTLINE_SM4_H */
