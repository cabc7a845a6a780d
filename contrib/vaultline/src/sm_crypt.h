/*
 * sm_crypt.h
 *	  The SM3 and SM4 wrappers the rest of vaultline uses: keys at rest
 *	  under SM4-ECB, the wallet password digest under SM3, and random
 *	  salts and key texts.  Plain C with no server dependency.
 */
#ifndef VAULTLINE_SM_CRYPT_H
#define VAULTLINE_SM_CRYPT_H

#include "sm3.h"
#include "sm4.h"

/* Two lower-case hex characters per byte, high nibble first; no terminator. */
extern void bytesToHex(const unsigned char *input, int length, char *output);

/*
 * Fills n bytes with '0', then writes n / 2 pairs of upper-case hex digits
 * of uniform random values 0 to 254 ("00" to "FE") from the kernel's
 * secure source, each pair followed by a zero byte.  For an even n the
 * last zero byte falls at buffer[n]: the buffer must hold n + 1 bytes.
 * Returns 0, or -1 when the secure source fails (the buffer then holds
 * only '0' characters and must not be used).
 */
extern int	GEN_SALT(char *buffer, int n);

/*
 * Replaces the zero-terminated text in buffer by the 64 lower-case hex
 * characters of its SM3 digest.  The buffer must hold 65 bytes and be
 * zero-filled behind the text (at most 64 characters).
 */
extern void EncryptSm3(char *buffer);

/*
 * SM4-ECB with a 16-byte key over length bytes.  0 when done; -1 when the
 * length is not a multiple of 16 (nothing written).
 */
extern int	EncryptSm4(const unsigned char *input, int length, unsigned char *output,
					   const unsigned char key[SM4_KEY_SIZE]);
extern int	DecryptSm4(const unsigned char *input, int length, unsigned char *output,
					   const unsigned char key[SM4_KEY_SIZE]);

#endif							/* VAULTLINE_SM_CRYPT_H */
