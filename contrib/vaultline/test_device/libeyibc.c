/*
 * libeyibc.c
 *	  Test stand-in for the password library of "olym" devices.  A
 *	  password is "enciphered" by XOR with 0x5A and byte reversal; only
 *	  Whitebox_decrypt does anything, as vaultline calls only that one.
 *	  An enciphered text whose first byte deciphers to '!' fails.
 */
#include <stddef.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int	Whitebox_generate_key(void);
EXPORT int	Whitebox_encrypt(void);
EXPORT int	Whitebox_decrypt(void *ctx, int mode, unsigned char *out,
							 const unsigned char *in, int inlen);
EXPORT void Whitebox_free(void *p);

int
Whitebox_generate_key(void)
{
	return 0;
}

int
Whitebox_encrypt(void)
{
	return 0;
}

int
Whitebox_decrypt(void *ctx, int mode, unsigned char *out, const unsigned char *in, int inlen)
{
	int			i;

	if (ctx != NULL || mode != 0 || inlen < 1 || inlen > 65)
		return 0;
	for (i = 0; i < inlen; i++)
		out[i] = in[inlen - 1 - i] ^ 0x5A;
	if (out[0] == '!')
		return 0;
	return inlen;
}

void
Whitebox_free(void *p)
{
	(void) p;
}
