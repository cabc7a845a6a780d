/*
 * sm_crypt.c
 *	  SM3 and SM4 wrappers: hex text, salts, password digest, keys at rest.
 */
#include "sm_crypt.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

/* Turns bytes into hex text, fills salts with random digits, replaces a text by its SM3 digest and
   runs SM4-ECB over whole blocks. EncryptSm3 writes its result through bytesToHex, and both SM4
   entry points go through one helper that builds a new key schedule for each call. Nothing is kept
   between calls. */
static const char hex_digits[] = "0123456789abcdef";

void
bytesToHex(const unsigned char *input, int length, char *output)
{
	int			i;

	for (i = 0; i < length; i++)
	{
		output[2 * i] = hex_digits[input[i] >> 4];
		output[2 * i + 1] = hex_digits[input[i] & 0x0f];
	}
}

/* Fills buf from the kernel's secure source; -1 when it fails. */
static int
secure_random(unsigned char *buf, size_t len)
{
	while (len > 0)
	{
		/* getrandom may deliver fewer bytes than asked, so the loop moves on by what it got; an
		   interrupted call is simply repeated. */
		ssize_t		got = getrandom(buf, len, 0);

		if (got < 0)
		{
			if (errno == EINTR)
				continue;
			return -1;
		}
		buf += got;
		len -= (size_t) got;
	}
	return 0;
}

int
GEN_SALT(char *buffer, int n)
{
	int			i;

	if (n <= 0)
		return 0;
	memset(buffer, '0', (size_t) n);
	for (i = 0; i < n / 2; i++)
	{
		unsigned char v;

		/* uniform over 0..254: reject 255 rather than reduce it */
		do
		{
			if (secure_random(&v, 1) != 0)
			{
				memset(buffer, '0', (size_t) n);
				return -1;
			}
		} while (v == 255);
		/* Size 3 is two digits plus the zero byte, which the next pair overwrites. With n = 5,
		   pairs go to offsets 0 and 2 and the last zero byte lands on offset 4. */
		snprintf(buffer + 2 * i, 3, "%02X", (unsigned) v);
	}
	return 0;
}

void
EncryptSm3(char *buffer)
{
	unsigned char digest[SM3_DIGEST_LENGTH];
	size_t		len = strlen(buffer);

	sm3((const unsigned char *) buffer, (int) len, digest);
	memset(buffer, 0, len);
	/* bytesToHex adds no terminator: the text ends at the caller's zero byte in buffer[64]. */
	bytesToHex(digest, SM3_DIGEST_LENGTH, buffer);
	memset(digest, 0, sizeof(digest));
}

/* SM4-ECB under a key schedule made for the direction asked */
static int
sm4_ecb_with_key(int mode, const unsigned char *input, int length, unsigned char *output,
				 const unsigned char key[SM4_KEY_SIZE])
{
	sm4_context ctx;
	int			rc;

	/* The schedule alone sets the direction, because the ECB routine does not consult the mode. */
	if (mode == SM4_ENCRYPT)
		sm4_setkey_enc(&ctx, key);
	else
		sm4_setkey_dec(&ctx, key);
	rc = sm4_crypt_ecb(&ctx, mode, length, input, output);
	memset(&ctx, 0, sizeof(ctx));
	return rc;
}

int
EncryptSm4(const unsigned char *input, int length, unsigned char *output,
		   const unsigned char key[SM4_KEY_SIZE])
{
	return sm4_ecb_with_key(SM4_ENCRYPT, input, length, output, key);
}

int
DecryptSm4(const unsigned char *input, int length, unsigned char *output,
		   const unsigned char key[SM4_KEY_SIZE])
{
	return sm4_ecb_with_key(SM4_DECRYPT, input, length, output, key);
}
