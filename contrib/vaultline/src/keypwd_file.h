/*
 * keypwd_file.h
 *	  The key-access password file of "olym" encryption devices: one line
 *	  per device key index, "index|permit|base64", each password enciphered
 *	  and deciphered by the device's password library.
 *
 * Plain C over the server's common code, so that the same reader serves
 * the module and its tests.
 */
#ifndef VAULTLINE_KEYPWD_FILE_H
#define VAULTLINE_KEYPWD_FILE_H

#include "dcrypt.h"

/* the longest line, not counting its line end */
#define KEYPWD_LINE_MAX			510
/* the longest deciphered password */
#define KEYPWD_PASSWORD_MAX		64

/*
 * The password library's Whitebox_decrypt: a null first argument, 0, a
 * zeroed output of KEYPWD_PASSWORD_MAX + 1 bytes, the enciphered bytes
 * and their count; a result below 1 is a failure.
 */
typedef int (*keypwd_decrypt_fn) (void *ctx, int mode, unsigned char *out,
								  const unsigned char *in, int inlen);

/*
 * Reads the file at path into entries (end - start + 1 of them, zeroed by
 * the caller): the entry of key index i at position i - start.  false,
 * with status 9 and the message, when the file cannot be read or breaks
 * a rule; the entries may then be half filled and must not be used.
 * decrypt NULL fails the first password with "load key passwd decrypt so
 * error.".
 */
extern bool keypwd_read_file(const char *path, int start, int end, KeypwdEntry *entries,
							 keypwd_decrypt_fn decrypt, int32_t *status, char *msg);

#endif							/* VAULTLINE_KEYPWD_FILE_H */
