/*
 * vaultline_keypwd_test.c
 *	  The key-access password file reader over a table of files: each
 *	  rule of the format with its exact message, line ends, long lines,
 *	  bad Base64, and a seeded run of damaged files that must never crash
 *	  or pass a broken file.
 *
 *	  vaultline_keypwd_test scratch-folder
 */
#include "postgres_fe.h"

#include "common/base64.h"

#include "keypwd_file.h"
#include "tap.h"

/* the password library of the tests: XOR 0x5A and reversed; "!..." fails */
static int
test_decrypt(void *ctx, int mode, unsigned char *out, const unsigned char *in, int inlen)
{
	int			i;

	/* The limit is 65, one more than the longest password the reader accepts, so a password of 65
	   characters gets through here and meets the reader's own length rule. */
	if (ctx != NULL || mode != 0 || inlen < 1 || inlen > 65)
		return 0;
	for (i = 0; i < inlen; i++)
		out[i] = in[inlen - 1 - i] ^ 0x5A;
	/* The test comes after the reversal, so '!' is the first character of the clear password,
	   which is the last byte of the enciphered input. The output gets no terminating zero; the
	   caller has the returned length. */
	return out[0] == '!' ? 0 : inlen;
}

/* the file form of a password */
static char *
encipher(const char *password)
{
	int			n = (int) strlen(password);
	unsigned char raw[128];
	/* Four buffers are used in turn, so that several calls can stand in one snprintf. A fifth call
	   overwrites the result of the first, so a result must be copied into its file text before
	   that. */
	static char b64[4][256];
	static int	next = 0;
	char	   *out = b64[next++ % 4];
	int			i;
	int			len;

	/* The exact inverse of test_decrypt: for "a1", raw[1] takes 'a' ^ 0x5A and raw[0] takes '1' ^
	   0x5A. A password must fit the 128 bytes of raw, as nothing here checks its length. */
	for (i = 0; i < n; i++)
		raw[n - 1 - i] = (unsigned char) password[i] ^ 0x5A;
	/* pg_b64_encode writes no terminator and returns a negative length on failure, so the next
	   line ends the string, or makes it empty. */
	len = pg_b64_encode((char *) raw, n, out, 255);
	out[len < 0 ? 0 : len] = '\0';
	return out;
}

static const char *scratch;

static void
write_file(const char *path, const char *data, size_t len)
{
	/* Binary mode keeps CR and LF bytes as the case wrote them; text mode would change line ends
	   on Windows. */
	FILE	   *f = fopen(path, "wb");

	/* fclose is checked too, since buffered data may fail to reach the file until then. A
	   half-written file would otherwise look like a fault of the reader. */
	if (f == NULL || fwrite(data, 1, len, f) != len || fclose(f) != 0)
	{
		fprintf(stderr, "cannot write %s\n", path);
		exit(2);
	}
}

/* reads text as a password file of indexes start..end; the message or "ok" */
static const char *
read_text(const char *text, size_t len, int start, int end, KeypwdEntry *entries,
		  keypwd_decrypt_fn decrypt, int32_t *status)
{
	/* The returned message lives here and the next call clears it, so a caller must compare or
	   print it before reading another text. */
	static char msg[DCRYPT_MSG_SIZE];
	char		path[1024];

	snprintf(path, sizeof(path), "%s/keypwd.cipher", scratch);
	write_file(path, text, len);
	/* Clears what the previous read left, so that a set flag or password seen afterwards comes
	   from this file. The caller's array needs end - start + 1 elements. */
	memset(entries, 0, sizeof(KeypwdEntry) * (end - start + 1));
	memset(msg, 0, sizeof(msg));
	*status = 0;
	if (keypwd_read_file(path, start, end, entries, decrypt, status, msg))
		return "ok";
	return msg;
}

typedef struct Case
{
	const char *name;
	const char *text;
	const char *message;		/* "ok" or the exact message; %s: the path */
} Case;

int
main(int argc, char **argv)
{
	char		good[1024];
	char		buf[4096];
	char		expected[2048];
	char		path[1024];
	KeypwdEntry entries[50];
	int32_t		status;
	const char *m;
	int			i;

	/* The folder must exist already, as fopen creates the file but not its directory. */
	if (argc != 2)
	{
		fprintf(stderr, "usage: vaultline_keypwd_test scratch-folder\n");
		return 2;
	}
	scratch = argv[1];
	/* The same path that read_text builds; the "too long" messages quote it, so the two must stay
	   alike. */
	snprintf(path, sizeof(path), "%s/keypwd.cipher", scratch);

	/* indexes 1 to 3: a complete file in every line-end style */
	snprintf(good, sizeof(good), "1|1|%s\n2|0|\n3|1|%s\n", encipher("alpha-1"), encipher("gamma-3"));
	m = read_text(good, strlen(good), 1, 3, entries, test_decrypt, &status);
	check(strcmp(m, "ok") == 0 && status == 0, "a complete file reads: %s", m);
	check(entries[0].keyindex == 1 && entries[0].permit == 1 && strcmp(entries[0].passwd, "alpha-1") == 0 &&
		  entries[0].set == 1, "index 1 holds its deciphered password");
	check(entries[1].keyindex == 2 && entries[1].permit == 0 && entries[1].passwd[0] == '\0' &&
		  entries[1].set == 1, "index 2 has no password");
	check(strcmp(entries[2].passwd, "gamma-3") == 0, "index 3 at position 2");

	snprintf(buf, sizeof(buf), "\r\n3|1|%s\r\n\r\n1|1|%s\r\n2|0|\r\n\n", encipher("gamma-3"), encipher("alpha-1"));
	m = read_text(buf, strlen(buf), 1, 3, entries, test_decrypt, &status);
	/* An entry's place follows its index, not its line: index 3 comes first in this file and is
	   still found at position 2. */
	check(strcmp(m, "ok") == 0 && strcmp(entries[0].passwd, "alpha-1") == 0 &&
		  strcmp(entries[2].passwd, "gamma-3") == 0,
		  "CR LF line ends, any order and empty lines: %s", m);

	snprintf(buf, sizeof(buf), "1|1|%s\n2|0|\n3|1|%s", encipher("alpha-1"), encipher("gamma-3"));
	m = read_text(buf, strlen(buf), 1, 3, entries, test_decrypt, &status);
	check(strcmp(m, "ok") == 0, "a last line without its line end: %s", m);

	/* each rule, with its exact message (status 9, LOADKEY ERROR) */
	{
		char		dup[512];
		char		oversize[512];
		char		permit0[512];
		char		failing[512];
		char		password64[80];
		char		password65[80];
		char		ok64[512];

		memset(password64, 'p', 64);
		password64[64] = '\0';
		memset(password65, 'p', 65);
		password65[65] = '\0';
		/* Three encipher results in one call, within the four buffers. The repeated index stands
		   before the line of index 2, so all three indexes are present and the repeat is the sole
		   fault. */
		snprintf(dup, sizeof(dup), "1|1|%s\n3|1|%s\n3|1|%s\n2|0|\n", encipher("a1"), encipher("b2"), encipher("c3"));
		snprintf(oversize, sizeof(oversize), "1|1|%s\n2|0|\n3|0|\n", encipher(password65));
		snprintf(ok64, sizeof(ok64), "1|1|%s\n2|0|\n3|0|\n", encipher(password64));
		snprintf(permit0, sizeof(permit0), "1|0|%s\n2|0|\n3|0|\n", encipher("a1"));
		snprintf(failing, sizeof(failing), "1|1|%s\n2|0|\n3|0|\n", encipher("!no"));
		{
			/* Many cases hold a single line, so indexes 2 and 3 are missing as well; expecting the
			   line's own message also checks that line rules come before the total count. */
			const Case	cases[] = {
				{"no bar", "1\n", "keypwd cipher file format error."},
				{"text after the bar but no second bar", "1|1\n", "keypwd cipher file format error."},
				{"nothing after the bar", "1|\n", "keycipher file format error, index or permit should be digit."},
				{"index not digits", "x1|0|\n", "keycipher file format error, index or permit should be digit."},
				{"signed index", "-1|0|\n", "keycipher file format error, index or permit should be digit."},
				{"empty index", "|0|\n", "keycipher file format error, index or permit should be digit."},
				{"permit not digits", "1|y|\n", "keycipher file format error, index or permit should be digit."},
				{"index above the range", "4|0|\n", "keypwd cipher file format error, keyindex:[4] not match with guc."},
				{"index below the range", "0|0|\n", "keypwd cipher file format error, keyindex:[0] not match with guc."},
				{"an index too long for any range", "00000000000000000001|0|\n",
				"keypwd cipher file format error, keyindex:[00000000000000000001] not match with guc."},
				{"permit 2", "1|2|\n", "keypwd cipher file format error, key permit flag must be 0 or 1."},
				{"permit 01", "1|01|\n", "keypwd cipher file format error, key permit flag must be 0 or 1."},
				{"bad Base64", "1|1|***notbase64***\n", "decrypt key access passwd failed, keyindex = 1."},
				{"Base64 of a wrong length", "1|1|QUJD=\n", "decrypt key access passwd failed, keyindex = 1."},
				{"the library refuses", failing, "decrypt key access passwd failed, keyindex = 1."},
				{"a deciphered password of 65 characters", oversize,
				"decrypt key access passwd failed, length oversize, keyindex = 1."},
				{"one of 64 characters", ok64, "ok"},
				{"permit 1 without a password", "1|1|\n",
				"decrypt key access passwd failed, passwd length should over zero when have keypwd."},
				{"permit 0 with a password", permit0,
				"key passwd file format error, key permit is zero but passwd not set empty."},
				{"index 3 twice", dup, "keypwd cipher file format error, keyindex:[3] reduplicate set."},
				{"an index missing", "1|0|\n3|0|\n", "keypwd cipher file format error, total count not match with guc."},
				{"an empty file", "", "keypwd cipher file format error, total count not match with guc."},
				{"only line ends", "\n\r\n\n", "keypwd cipher file format error, total count not match with guc."},
			};

			for (i = 0; i < (int) lengthof(cases); i++)
			{
				m = read_text(cases[i].text, strlen(cases[i].text), 1, 3, entries, test_decrypt, &status);
				check(strcmp(m, cases[i].message) == 0 &&
					  status == (strcmp(cases[i].message, "ok") == 0 ? 0 : DCRYPT_LOADKEY_ERROR),
					  "%s: \"%s\" (status %d)", cases[i].name, m, status);
			}
		}
	}

	/* without the library's decrypt function */
	snprintf(buf, sizeof(buf), "1|1|%s\n2|0|\n3|0|\n", encipher("a1"));
	/* Index 1 has a password here, so the reader does need the function. */
	m = read_text(buf, strlen(buf), 1, 3, entries, NULL, &status);
	check(strcmp(m, "load key passwd decrypt so error.") == 0, "no decrypt function: %s", m);

	/* long lines: 510 characters pass the length rule, 511 do not, with LF or CR LF */
	{
		const char *ends[] = {"\n", "\r\n", ""};
		int			e;

		for (e = 0; e < 3; e++)
		{
			int			n;

			for (n = 509; n <= 512; n++)
			{
				/* "2|0|" and a long run of digits: read, then refused by the password library */
				memset(buf, '9', n);
				/* Overwrites the first four nines, so the line still has n characters: for 510,
				   the prefix and 506 digits. */
				memcpy(buf, "2|0|", 4);
				/* Also writes the terminator, which cuts off what a longer earlier text left in
				   buf. */
				strcpy(buf + n, ends[e]);
				m = read_text(buf, strlen(buf), 1, 3, entries, test_decrypt, &status);
				if (n <= KEYPWD_LINE_MAX)
					check(strcmp(m, "decrypt key access passwd failed, keyindex = 2.") == 0,
						  "a line of %d characters%s is read: %s", n, e == 0 ? " and LF" : e == 1 ? " and CR LF" : "", m);
				else
				{
					snprintf(expected, sizeof(expected), "line 1 too long in keypwd cipher file: %s.", path);
					check(strcmp(m, expected) == 0, "a line of %d characters%s is too long: %s", n,
						  e == 0 ? " and LF" : e == 1 ? " and CR LF" : "", m);
				}
			}
		}
		/* the line number counts empty lines */
		memset(buf, 0, sizeof(buf));
		strcpy(buf, "1|0|\n\n");
		/* Starts on the terminator of the six characters just copied. The run of x is ended by the
		   zeros of the memset above, so that clearing must come first. */
		memset(buf + 6, 'x', 3000);
		m = read_text(buf, strlen(buf), 1, 3, entries, test_decrypt, &status);
		snprintf(expected, sizeof(expected), "line 3 too long in keypwd cipher file: %s.", path);
		check(strcmp(m, expected) == 0, "a line of 3000 characters is line 3: %s", m);
	}

	/* a missing file */
	snprintf(buf, sizeof(buf), "%s/no-such-dir/keypwd.cipher", scratch);
	memset(entries, 0, sizeof(entries));
	{
		/* Calls the reader directly, as read_text would first try to write the file and exit. */
		char		msg[DCRYPT_MSG_SIZE] = {0};

		status = 0;
		check(!keypwd_read_file(buf, 1, 3, entries, test_decrypt, &status, msg) &&
			  strcmp(msg, "open keypwd cipher file error.") == 0 && status == DCRYPT_LOADKEY_ERROR,
			  "a missing file: %s", msg);
	}

	/*
	 * Damaged files, seeded: random bytes changed in a good file of 50
	 * indexes.  Each must read or fail with a message; a file that reads
	 * must still give every index exactly once.
	 */
	{
		char		base[8192];
		size_t		blen = 0;
		unsigned int seed = 20261215;
		/* Once 0 it stays 0, so one bad round out of 2000 fails the single check at the end. */
		int			passed_ok = 1;
		int			reads = 0;
		int			round;

		for (i = 1; i <= 50; i++)
		{
			char		pw[32];

			snprintf(pw, sizeof(pw), "pw-%02d", i);
			/* Odd indexes get permit 1 and a password, even ones neither, and every third line
			   ends in CR LF. A line takes at most 15 bytes, so base has ample room. */
			blen += snprintf(base + blen, sizeof(base) - blen, "%d|%d|%s%s", i, i % 2,
							 i % 2 ? encipher(pw) : "", i % 3 ? "\n" : "\r\n");
		}
		for (round = 0; round < 2000; round++)
		{
			char		damaged[8192];
			int			changes = 1 + round % 4;
			int			c;

			/* Each round starts from the undamaged file, so damage does not add up and a round has
			   one to four changes. */
			memcpy(damaged, base, blen);
			for (c = 0; c < changes; c++)
			{
				/* Unsigned arithmetic wraps by definition, so the fixed seed gives the same
				   damaged files on each run and a failure can be repeated. */
				seed = seed * 1103515245 + 12345;
				/* Place and new byte come from different bits of one number. The new byte may
				   equal the old one, so a round can leave the file whole. */
				damaged[(seed >> 8) % blen] = "|\r\n0123456789AZaz+/=\x01\xff"[(seed >> 20) % 21];
			}
			m = read_text(damaged, blen, 1, 50, entries, test_decrypt, &status);
			if (strcmp(m, "ok") == 0)
			{
				int			k;

				reads++;
				/* Passwords are not compared: a changed Base64 character can still decipher, to
				   another password, and that file rightly reads. */
				for (k = 0; k < 50; k++)
					passed_ok = passed_ok && entries[k].set == 1 && entries[k].keyindex == (uint32_t) k + 1;
			}
			else
				passed_ok = passed_ok && status == DCRYPT_LOADKEY_ERROR && m[0] != '\0';
		}
		check(passed_ok, "2000 damaged files: each fails with a message or reads whole (%d read)", reads);
	}
	return finish();
}
