/*
 * parse_ident.c
 *	  Identifiers in administrative arguments, normalised the way the
 *	  server normalises SQL identifiers: unquoted names lower-cased, quoted
 *	  names kept, both cut to the name length.
 */
#include "postgres.h"

#include <ctype.h>

#include "mb/pg_wchar.h"
#include "parser/scansup.h"

#include "tagwarden.h"

static void
raise_name_error(const char *message)
{
	ereport(ERROR,
			(errcode(ERRCODE_SYNTAX_ERROR),
			 errmsg("%s", message)));
}

/* byte length of the character at p; refuses one that runs past end */
static int
char_length(const char *p, const char *end)
{
	int			len = pg_mblen(p);

	if (p + len > end)
		raise_name_error("multibyte character was truncated");
	return len;
}

static bool
unquoted_char(const char *p, int len)
{
	unsigned char c = (unsigned char) *p;

	return len > 1 || isalpha(c) || isdigit(c) || c == '_' || c == '$';
}

/*
 * Reads one identifier from the start of input into a new string (*ident)
 * and sets *endp to the first character after it.
 */
void
SplitOneIdentifierString(const char *input, const char **endp, char **ident,
						 bool warn)
{
	size_t		inlen = strlen(input);
	const char *end = input + inlen;
	const char *p = input;
	char	   *out = palloc0(inlen + 1);
	char	   *o = out;

	if (*p == '\0')
		raise_name_error("zero-length delimited identifier");

	if (*p != '"')
	{
		int			len = char_length(p, end);

		if (len == 1 && !isalpha((unsigned char) *p) && *p != '_')
			raise_name_error("invalid name syntax");
		for (;;)
		{
			if (len == 1)
				*o++ = (char) tolower((unsigned char) *p);
			else
			{
				memcpy(o, p, len);
				o += len;
			}
			p += len;
			if (*p == '\0')
				break;
			len = char_length(p, end);
			if (!unquoted_char(p, len))
				break;
		}
	}
	else
	{
		p++;
		for (;;)
		{
			int			len;

			if (*p == '\0')
				raise_name_error("invalid name syntax");
			if (*p == '"')
			{
				if (p[1] != '"')
				{
					p++;
					break;
				}
				*o++ = '"';
				p += 2;
				continue;
			}
			len = char_length(p, end);
			memcpy(o, p, len);
			o += len;
			p += len;
		}
		if (o == out)
			raise_name_error("zero-length delimited identifier");
	}

	truncate_identifier(out, (int) (o - out), warn);
	*ident = out;
	*endp = p;
}

/* The normalised identifier of a whole argument text. */
char *
GetIdentifierFromArg(const char *input, const char *label)
{
	const char *rest;
	char	   *ident;

	SplitOneIdentifierString(input, &rest, &ident, true);
	if (*rest != '\0')
		ereport(ERROR,
				(errcode(ERRCODE_SYNTAX_ERROR),
				 errmsg("%s error at or near \"%s\"", label, rest)));
	if (ident[0] == '\0')
		raise_name_error("zero-length delimited identifier");
	return ident;
}
