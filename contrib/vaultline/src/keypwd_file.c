/*
 * keypwd_file.c
 *	  Reader of the key-access password file (see keypwd_file.h).
 *
 * Format: text, one line per key index, LF or CR LF line ends, empty lines
 * skipped.  A line is
 *
 *	  index "|" permit "|" password
 *
 * index: decimal, between the device settings' start and end indexes;
 * permit: "0" or "1"; password: the Base64 text of the enciphered
 * password, empty exactly when permit is 0.  Every index of the range
 * must be given once.
 */
#ifdef FRONTEND
#include "postgres_fe.h"
#else
#include "postgres.h"
#endif

#include <stdarg.h>

#include "common/base64.h"

#include "keypwd_file.h"

#define KEYPWD_STATUS			DCRYPT_LOADKEY_ERROR

static bool fail(int32_t *status, char *msg, const char *fmt,...) pg_attribute_printf(3, 4);

/* Returns false in every case, so a caller can set the status, format the message and leave in one
   return statement. Text beyond DCRYPT_MSG_SIZE is cut, so msg must have room for that many bytes. */
static bool
fail(int32_t *status, char *msg, const char *fmt,...)
{
	va_list		ap;

	*status = KEYPWD_STATUS;
	va_start(ap, fmt);
	vsnprintf(msg, DCRYPT_MSG_SIZE, fmt, ap);
	va_end(ap);
	return false;
}

/* An empty string is refused, which is how a missing index or permit is caught. Signs and blanks,
   which strtol would accept, are refused too. */
static bool
all_digits(const char *s)
{
	if (*s == '\0')
		return false;
	for (; *s; s++)
		if (*s < '0' || *s > '9')
			return false;
	return true;
}

/* one line, without its line end; false with the message */
static bool
read_line(const char *line, int start, int end, KeypwdEntry *entries,
		  keypwd_decrypt_fn decrypt, int32_t *status, char *msg)
{
	char		buf[KEYPWD_LINE_MAX + 1];
	char	   *bar1;
	char	   *bar2;
	const char *index_text;
	const char *permit_text;
	const char *password_text;
	long		index;
	unsigned char cipher[KEYPWD_LINE_MAX];
	unsigned char password[KEYPWD_PASSWORD_MAX + 1];
	int			cipherlen = 0;
	KeypwdEntry *entry;

	strlcpy(buf, line, sizeof(buf));
	bar1 = strchr(buf, '|');
	if (bar1 == NULL)
		return fail(status, msg, "keypwd cipher file format error.");
	*bar1 = '\0';
	index_text = buf;
	bar2 = strchr(bar1 + 1, '|');
	/* Only a line ending at its first bar gets past here without a second one: "3|0" fails here,
	   while "3|" goes on and fails below on its empty permit. */
	if (bar1[1] != '\0' && bar2 == NULL)
		return fail(status, msg, "keypwd cipher file format error.");
	if (bar2)
	{
		*bar2 = '\0';
		password_text = bar2 + 1;
	}
	else
		password_text = "";
	permit_text = bar1 + 1;

	if (!all_digits(index_text) || !all_digits(permit_text))
		return fail(status, msg, "keycipher file format error, index or permit should be digit.");
	/* Nine digits fit even a 32-bit long. Longer text becomes -1 without conversion, so
	   "0000000001" is refused when start is 0 or more. */
	index = strlen(index_text) > 9 ? -1 : strtol(index_text, NULL, 10);
	if (index < start || index > end)
		return fail(status, msg, "keypwd cipher file format error, keyindex:[%s] not match with guc.",
					index_text);
	if (strlen(permit_text) != 1 || (permit_text[0] != '0' && permit_text[0] != '1'))
		return fail(status, msg, "keypwd cipher file format error, key permit flag must be 0 or 1.");

	/* The zeros end a password shorter than the buffer, and keep password[0] at zero when the line
	   has no password text, which the permit 1 check below relies on. */
	memset(password, 0, sizeof(password));
	if (password_text[0] != '\0')
	{
		int			textlen = (int) strlen(password_text);

		if (decrypt == NULL)
			return fail(status, msg, "load key passwd decrypt so error.");
		if (pg_b64_dec_len(textlen) > (int) sizeof(cipher) ||
			(cipherlen = pg_b64_decode(password_text, textlen, (char *) cipher, sizeof(cipher))) <= 0 ||
			decrypt(NULL, 0, password, cipher, cipherlen) < 1)
		{
			explicit_bzero(password, sizeof(password));
			return fail(status, msg, "decrypt key access passwd failed, keyindex = %d.", (int) index);
		}
		/* A 64-character password still has a zero in byte 65; with no zero in all 65 bytes
		   strnlen gives 65 and the password is refused. */
		if (strnlen((char *) password, sizeof(password)) > KEYPWD_PASSWORD_MAX)
		{
			explicit_bzero(password, sizeof(password));
			return fail(status, msg, "decrypt key access passwd failed, length oversize, keyindex = %d.",
						(int) index);
		}
	}
	if (permit_text[0] == '1' && password[0] == '\0')
		return fail(status, msg,
					"decrypt key access passwd failed, passwd length should over zero when have keypwd.");
	/* The text has been deciphered by now, so a permit 0 line with undecipherable text reports the
	   decrypt failure instead. */
	if (permit_text[0] == '0' && password_text[0] != '\0')
	{
		explicit_bzero(password, sizeof(password));
		return fail(status, msg,
					"key passwd file format error, key permit is zero but passwd not set empty.");
	}

	/* With start 3, index 5 goes to slot 2; the range check above keeps the slot inside the array. */
	entry = &entries[index - start];
	if (entry->set)
	{
		explicit_bzero(password, sizeof(password));
		return fail(status, msg, "keypwd cipher file format error, keyindex:[%s] reduplicate set.",
					index_text);
	}
	entry->keyindex = (uint32_t) index;
	entry->permit = permit_text[0] - '0';
	memcpy(entry->passwd, password, sizeof(entry->passwd));
	entry->set = 1;
	/* A plain memset of locals about to go out of scope could be optimized away. */
	explicit_bzero(password, sizeof(password));
	explicit_bzero(cipher, sizeof(cipher));
	return true;
}

bool
keypwd_read_file(const char *path, int start, int end, KeypwdEntry *entries,
				 keypwd_decrypt_fn decrypt, int32_t *status, char *msg)
{
	FILE	   *f;
	/* Room for 510 characters, CR, LF and the terminating zero. */
	char		line[KEYPWD_LINE_MAX + 3];
	int			lineno = 0;
	bool		ok = true;
	int			i;

	*status = 0;
	f = fopen(path, "r");
	if (f == NULL)
		return fail(status, msg, "open keypwd cipher file error.");

	while (ok && fgets(line, sizeof(line), f) != NULL)
	{
		size_t		len = strlen(line);

		/* Empty lines count too, so the number in a message matches the file. */
		lineno++;
		/* a line whose end was not read is longer than the limit */
		if (len > 0 && line[len - 1] != '\n' && !feof(f))
		{
			ok = fail(status, msg, "line %d too long in keypwd cipher file: %s.", lineno, path);
			break;
		}
		while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
			line[--len] = '\0';
		/* 511 characters plus LF still fit the buffer and pass the check above, so the limit is
		   tested again without the line end. */
		if (len > KEYPWD_LINE_MAX)
		{
			ok = fail(status, msg, "line %d too long in keypwd cipher file: %s.", lineno, path);
			break;
		}
		if (len == 0)
			continue;
		ok = read_line(line, start, end, entries, decrypt, status, msg);
	}
	/* fgets returns NULL at end of file and on a read error alike; only ferror tells them apart,
	   and it needs the file still open. */
	if (ok && ferror(f))
		ok = fail(status, msg, "open keypwd cipher file error.");
	fclose(f);
	explicit_bzero(line, sizeof(line));
	if (!ok)
		return false;

	/* Duplicates and indexes out of range were refused earlier, so a full array means each index
	   came exactly once. For 3 to 5, slots 0 to 2 are checked. */
	for (i = 0; i <= end - start; i++)
		if (!entries[i].set)
			return fail(status, msg, "keypwd cipher file format error, total count not match with guc.");
	return true;
}
