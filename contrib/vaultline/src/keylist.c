/*
 * keylist.c
 *	  The key list (vaultline.keylist): the ids of the tablespaces, table
 *	  columns and users whose keys the key files hold, checked at start.
 *
 * Without it an emptied tspkey.kr or tbcolkey.kr, a missing userkey.kr or
 * a missing ".wallet" folder reads as "no keys", and the server writes
 * the objects of the lost keys in the clear.  The list lives beside the
 * folder, not in it, and is replaced as the key files are (a temporary
 * copy, synced, renamed into place).  Since it may never list a key that
 * its file does not hold, it shrinks before a key file is replaced and
 * grows after; a stop between the two leaves a list that is short of the
 * files, which the next start fills in from them.
 */
#include "postgres.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "port/pg_crc32c.h"
#include "storage/fd.h"

#include "keylist.h"
#include "kmgr_records.h"

/* The file is the header, then the ids of each kind in kind order as raw uint32 words, then a
   CRC-32C over all the bytes before it. write_list and read_list must agree on this layout byte
   for byte. */
#define KEY_LIST_MAGIC			"VLKEYLST"
#define KEY_LIST_MAGIC_SIZE		8
/* A list with another version number is reported as damaged, which stops the server at start.
   Changing the layout or a kind's width therefore needs a way to bring old lists over. */
#define KEY_LIST_VERSION		1
/* far above what the key tables can hold: a larger file is damaged */
#define KEY_LIST_MAX_IDS		(1 << 22)

/* Copied to and from the file as it lies in memory, so field order, sizes and the machine's byte
   order are part of the format. */
typedef struct KeyListHeader
{
	char		magic[KEY_LIST_MAGIC_SIZE];
	uint32		version;
	uint32		count[KEY_LIST_KINDS];
} KeyListHeader;

typedef struct IdSet
{
	/* Counts ids, not words: two column ids make n = 2 but fill six uint32 words. */
	int			n;
	uint32	   *v;				/* n ids of the kind's width, sorted */
} IdSet;

/* The list in memory. free_list releases the arrays, so an array put into a set belongs to the
   list from then on. */
typedef struct KeyList
{
	/* False only when there was no file. This tells a cluster that has no list yet from one whose
	   list is empty. */
	bool		exists;
	IdSet		set[KEY_LIST_KINDS];
} KeyList;

/* Words per id, indexed by kind. A column takes three: namespace, relation and column number, in
   that order; a tablespace or user takes one. */
static const int kind_width[KEY_LIST_KINDS] = {1, 3, 1};
static const char *const kind_file[KEY_LIST_KINDS] = {
	TABLESPACE_KEY_FILE, COLUMN_KEY_FILE, USER_KEY_FILE
};

/* Orders ids word by word as unsigned numbers, the first differing word deciding: (1, 20, 3) comes
   before (1, 21, 1). The width comes in through arg because one function serves all the kinds. */
static int
compare_ids(const void *a, const void *b, void *arg)
{
	int			width = *(const int *) arg;
	const uint32 *x = a;
	const uint32 *y = b;
	int			i;

	for (i = 0; i < width; i++)
		if (x[i] != y[i])
			return x[i] < y[i] ? -1 : 1;
	return 0;
}

static void
sort_set(KeyListKind kind, IdSet *s)
{
	int			width = kind_width[kind];

	if (s->n > 1)
		qsort_arg(s->v, s->n, sizeof(uint32) * width, compare_ids, &width);
}

/* Steps in whole ids: for columns, id 2 starts at word 6. The result points into the set and is
   good only while its array lives. */
static const uint32 *
id_at(KeyListKind kind, const IdSet *s, int i)
{
	return s->v + (Size) i * kind_width[kind];
}

/* Binary search, so the set must have gone through sort_set. With an empty set hi starts at -1 and
   the answer is false without touching v. */
static bool
set_contains(KeyListKind kind, const IdSet *s, const uint32 *id)
{
	int			width = kind_width[kind];
	int			lo = 0;
	int			hi = s->n - 1;

	while (lo <= hi)
	{
		int			mid = lo + (hi - lo) / 2;
		int			c = compare_ids(id_at(kind, s, mid), id, &width);

		if (c == 0)
			return true;
		if (c < 0)
			lo = mid + 1;
		else
			hi = mid - 1;
	}
	return false;
}

/* Compares the arrays byte by byte, which is right only because both sides are sorted alike. The
   test for zero keeps memcmp away from a null array. */
static bool
sets_equal(KeyListKind kind, const IdSet *a, const IdSet *b)
{
	return a->n == b->n &&
		(a->n == 0 || memcmp(a->v, b->v, sizeof(uint32) * kind_width[kind] * a->n) == 0);
}

/* what the key tables hold now, sorted */
static IdSet
current_ids(KeyListKind kind)
{
	IdSet		s;

	/* Set first, so that callers can test v before pfree even if the call below stores nothing
	   there. The caller owns the array. */
	s.v = NULL;
	switch (kind)
	{
		case KEY_LIST_TABLESPACES:
			s.n = kmgr_key_ids(true, &s.v);
			break;
		case KEY_LIST_COLUMNS:
			s.n = kmgr_key_ids(false, &s.v);
			break;
		default:
			s.n = ULE_KeptUserIds(&s.v);
			break;
	}
	sort_set(kind, &s);
	return s;
}

static void
free_list(KeyList *l)
{
	int			k;

	for (k = 0; k < KEY_LIST_KINDS; k++)
	{
		if (l->set[k].v)
			pfree(l->set[k].v);
		l->set[k].v = NULL;
		l->set[k].n = 0;
	}
}

/*
 * Reads the list.  A missing file is an empty list that does not exist;
 * false, with *problem set, when the file cannot be read or is damaged.
 */
static bool
read_list(KeyList *l, char **problem)
{
	int			fd;
	struct stat st;
	char	   *buf;
	KeyListHeader hdr;
	Size		expected;
	Size		offset;
	pg_crc32c	crc;
	pg_crc32c	stored;
	int			k;
	ssize_t		r;

	/* Every failure below returns before a set is filled, so the caller may pass the list to
	   free_list even after false. */
	memset(l, 0, sizeof(*l));
	*problem = NULL;
	fd = OpenTransientFile(KEY_LIST_FILE, O_RDONLY | PG_BINARY);
	if (fd < 0)
	{
		if (errno == ENOENT)
			return true;
		*problem = psprintf("could not open file \"%s\": %m", KEY_LIST_FILE);
		return false;
	}
	if (fstat(fd, &st) != 0)
	{
		*problem = psprintf("could not stat file \"%s\": %m", KEY_LIST_FILE);
		CloseTransientFile(fd);
		return false;
	}
	/* The smallest valid file is a list without ids, a header and a checksum. The upper bound is
	   checked before palloc, so a huge file is turned away without being loaded. */
	if (st.st_size < (off_t) (sizeof(hdr) + sizeof(pg_crc32c)) ||
		st.st_size > (off_t) (sizeof(hdr) + sizeof(pg_crc32c) + (Size) KEY_LIST_MAX_IDS * 12))
	{
		*problem = psprintf("file \"%s\" has an invalid size of %lld bytes",
							KEY_LIST_FILE, (long long) st.st_size);
		CloseTransientFile(fd);
		return false;
	}
	buf = palloc(st.st_size);
	r = read(fd, buf, st.st_size);
	/* A short read sets no errno, so it gets a message with the byte counts instead of %m. */
	if (r != (ssize_t) st.st_size)
	{
		*problem = r < 0 ? psprintf("could not read file \"%s\": %m", KEY_LIST_FILE) :
			psprintf("could not read file \"%s\": read %d of %lld bytes",
					 KEY_LIST_FILE, (int) r, (long long) st.st_size);
		CloseTransientFile(fd);
		pfree(buf);
		return false;
	}
	CloseTransientFile(fd);

	memcpy(&hdr, buf, sizeof(hdr));
	/* The size the counts call for. With a 24-byte header (three kinds) and a 4-byte checksum, two
	   tablespaces, one column and no user give 28 + 8 + 12 = 48 bytes. */
	expected = sizeof(hdr) + sizeof(pg_crc32c);
	for (k = 0; k < KEY_LIST_KINDS; k++)
		if (hdr.count[k] <= KEY_LIST_MAX_IDS)
			expected += (Size) hdr.count[k] * kind_width[k] * sizeof(uint32);
	INIT_CRC32C(crc);
	COMP_CRC32C(crc, buf, st.st_size - sizeof(pg_crc32c));
	FIN_CRC32C(crc);
	/* Copied out rather than read in place: the file size is not yet known to be a multiple of
	   four, so the checksum may lie unaligned. */
	memcpy(&stored, buf + st.st_size - sizeof(pg_crc32c), sizeof(stored));
	if (memcmp(hdr.magic, KEY_LIST_MAGIC, KEY_LIST_MAGIC_SIZE) != 0 ||
		hdr.version != KEY_LIST_VERSION || expected != (Size) st.st_size ||
		!EQ_CRC32C(crc, stored))
	{
		*problem = psprintf("file \"%s\" is damaged", KEY_LIST_FILE);
		pfree(buf);
		return false;
	}

	offset = sizeof(hdr);
	for (k = 0; k < KEY_LIST_KINDS; k++)
	{
		Size		size = (Size) hdr.count[k] * kind_width[k] * sizeof(uint32);

		l->set[k].n = hdr.count[k];
		l->set[k].v = palloc(Max(size, 1));
		memcpy(l->set[k].v, buf + offset, size);
		offset += size;
		/* The order in the file is not relied on; set_contains and sets_equal need the ids sorted. */
		sort_set(k, &l->set[k]);
	}
	l->exists = true;
	pfree(buf);
	return true;
}

/* writes the list through its temporary copy; false, reported at elevel */
static bool
write_list(const KeyList *l, int elevel)
{
	KeyListHeader hdr;
	Size		size = sizeof(hdr) + sizeof(pg_crc32c);
	Size		offset;
	char	   *buf;
	pg_crc32c	crc;
	int			fd;
	int			k;
	int			save_errno;

	memset(&hdr, 0, sizeof(hdr));
	memcpy(hdr.magic, KEY_LIST_MAGIC, KEY_LIST_MAGIC_SIZE);
	hdr.version = KEY_LIST_VERSION;
	for (k = 0; k < KEY_LIST_KINDS; k++)
	{
		hdr.count[k] = l->set[k].n;
		size += (Size) l->set[k].n * kind_width[k] * sizeof(uint32);
	}
	buf = palloc(size);
	memcpy(buf, &hdr, sizeof(hdr));
	offset = sizeof(hdr);
	for (k = 0; k < KEY_LIST_KINDS; k++)
	{
		Size		n = (Size) l->set[k].n * kind_width[k] * sizeof(uint32);

		if (n > 0)
			memcpy(buf + offset, l->set[k].v, n);
		offset += n;
	}
	INIT_CRC32C(crc);
	COMP_CRC32C(crc, buf, offset);
	FIN_CRC32C(crc);
	memcpy(buf + offset, &crc, sizeof(crc));

	fd = OpenTransientFile(KEY_LIST_TEMP, O_RDWR | O_CREAT | O_TRUNC | PG_BINARY);
	if (fd < 0)
	{
		/* pfree may change errno, which the %m below reports, so it is saved and put back. */
		save_errno = errno;
		pfree(buf);
		errno = save_errno;
		ereport(elevel,
				(errcode_for_file_access(),
				 errmsg("could not create file \"%s\": %m", KEY_LIST_TEMP)));
		return false;
	}
	/* A write that stops short need not set errno. Starting from 0 lets the branch below tell that
	   case and report it as a full disk (ENOSPC). */
	errno = 0;
	if (write(fd, buf, size) != (ssize_t) size || pg_fsync(fd) != 0)
	{
		save_errno = errno ? errno : ENOSPC;
		CloseTransientFile(fd);
		unlink(KEY_LIST_TEMP);
		pfree(buf);
		errno = save_errno;
		ereport(elevel,
				(errcode_for_file_access(),
				 errmsg("could not write file \"%s\": %m", KEY_LIST_TEMP)));
		return false;
	}
	pfree(buf);
	if (CloseTransientFile(fd) != 0)
	{
		save_errno = errno;
		unlink(KEY_LIST_TEMP);
		errno = save_errno;
		ereport(elevel,
				(errcode_for_file_access(),
				 errmsg("could not close file \"%s\": %m", KEY_LIST_TEMP)));
		return false;
	}
	/* The old list stays in place until this rename, so a failure in any earlier step leaves it
	   untouched. durable_rename reports its own errors at elevel. */
	return durable_rename(KEY_LIST_TEMP, KEY_LIST_FILE, elevel) == 0;
}

/* the list as it is, or an empty one in place of a damaged one */
static void
read_list_for_rewrite(KeyList *l)
{
	char	   *problem;

	if (!read_list(l, &problem))
	{
		ereport(WARNING,
				(errmsg("%s", problem),
				 errdetail("The list is made again from the key files that are written.")));
		/* The damaged list becomes one with empty sets. A trim then finds nothing to remove, and
		   keylist_after_rewrite puts back only the kind it is called for; the other kinds wait for
		   their own rewrite or the next start. */
		free_list(l);
		l->exists = true;
	}
}

/* Drops the listed ids that the key tables no longer hold and tells whether there were any. It
   never adds: with {5, 7, 9} listed and {5, 9, 11} in the tables, 9 moves into the place of 7, n
   becomes 2, and 11 is left to keylist_after_rewrite. Closing the gaps in place keeps the set
   sorted. */
static bool
trim_kind(KeyList *l, KeyListKind kind)
{
	IdSet		cur = current_ids(kind);
	IdSet	   *s = &l->set[kind];
	int			width = kind_width[kind];
	int			kept = 0;
	int			i;

	for (i = 0; i < s->n; i++)
	{
		if (set_contains(kind, &cur, id_at(kind, s, i)))
		{
			if (kept != i)
				memcpy(s->v + (Size) kept * width, id_at(kind, s, i), sizeof(uint32) * width);
			kept++;
		}
	}
	if (cur.v)
		pfree(cur.v);
	if (kept == s->n)
		return false;
	s->n = kept;
	return true;
}

/* To be called when the key tables already have their new content but the key file is not yet
   replaced. False means the shorter list was not surely stored: if the key file were replaced all
   the same, the next start could find listed keys missing and stop. Without a list there is
   nothing to shrink, and the result is true. */
bool
keylist_before_rewrite(KeyListKind kind, int elevel)
{
	KeyList		l;
	bool		ok = true;

	read_list_for_rewrite(&l);
	if (l.exists && trim_kind(&l, kind))
		ok = write_list(&l, elevel);
	free_list(&l);
	return ok;
}

/* As keylist_before_rewrite, for a rewrite of all the key files: the list is read once and written
   at most once. */
bool
keylist_before_rewrite_all(int elevel)
{
	KeyList		l;
	bool		changed = false;
	bool		ok = true;
	int			k;

	read_list_for_rewrite(&l);
	if (l.exists)
	{
		for (k = 0; k < KEY_LIST_KINDS; k++)
			if (trim_kind(&l, k))
				changed = true;
		if (changed)
			ok = write_list(&l, elevel);
	}
	free_list(&l);
	return ok;
}

/* To be called once the new key file is in place. A failed write is only a warning, since a list
   that is short of the key files is allowed and the next start completes it. This also creates the
   list when there is none. */
void
keylist_after_rewrite(KeyListKind kind)
{
	KeyList		l;
	IdSet		cur;

	read_list_for_rewrite(&l);
	cur = current_ids(kind);
	if (!l.exists || !sets_equal(kind, &l.set[kind], &cur))
	{
		if (l.set[kind].v)
			pfree(l.set[kind].v);
		/* The array passes to the list here and free_list releases it; the other branch has to
		   free it itself. */
		l.set[kind] = cur;
		l.exists = true;
		(void) write_list(&l, WARNING);
	}
	else if (cur.v)
		pfree(cur.v);
	free_list(&l);
}

/* Stricter than read_list_for_rewrite: a damaged list stops the start, because lost keys could not
   be noticed without it. A missing list passes as an empty one. */
static void
read_list_at_start(KeyList *l)
{
	char	   *problem;

	if (!read_list(l, &problem))
		ereport(FATAL,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("%s", problem),
				 errdetail("The file lists the tablespaces, table columns and users whose keys the key files must hold."),
				 errhint("Put back the \"%s\" of this cluster.", KEY_LIST_FILE)));
}

/* Compares the list with the loaded key tables, so these must be filled first. A listed key that
   is missing stops the start, unless replay may still bring it; a key that is not listed is simply
   added. With {5} listed and {5, 8} held, the list becomes {5, 8}. */
void
keylist_check_at_start(bool replay_ahead)
{
	KeyList		l;
	IdSet		cur[KEY_LIST_KINDS];
	bool		changed = false;
	int			k;
	int			i;

	read_list_at_start(&l);
	for (k = 0; k < KEY_LIST_KINDS; k++)
		cur[k] = current_ids(k);
	for (k = 0; k < KEY_LIST_KINDS; k++)
	{
		int			missing = 0;
		const uint32 *first = NULL;
		uint32	   *lost = palloc(sizeof(uint32) * Max(l.set[k].n, 1));

		for (i = 0; i < l.set[k].n; i++)
		{
			if (!set_contains(k, &cur[k], id_at(k, &l.set[k], i)))
			{
				if (first == NULL)
					first = id_at(k, &l.set[k], i);
				/* Only one-word ids are gathered, for the calls that register missing keys; a
				   missing column always stops the start, replay or not. */
				if (k != KEY_LIST_COLUMNS)
					lost[missing] = id_at(k, &l.set[k], i)[0];
				missing++;
			}
		}
		if (missing == 0)
		{
			pfree(lost);
			continue;
		}
		if (k != KEY_LIST_COLUMNS && replay_ahead)
		{
			/* the records that made them may still be in the write-ahead log */
			if (k == KEY_LIST_TABLESPACES)
				kmgr_set_missing_tablespaces(lost, missing);
			else
				kmgr_set_missing_users(lost, missing);
			ereport(WARNING,
					(errcode(ERRCODE_DATA_CORRUPTED),
					 errmsg("key file \"%s\" lacks %d of the %d keys that \"%s\" lists",
							kind_file[k], missing, l.set[k].n, KEY_LIST_FILE),
					 k == KEY_LIST_TABLESPACES ?
					 errdetail("The key of tablespace %u is not in the file.  Replay may bring the keys back; until then the pages of their tablespaces are refused.",
							   first[0]) :
					 errdetail("The key of user %u is not in the file.  Replay may bring the keys back; the start stops at the end of replay if it does not.",
							   first[0])));
			pfree(lost);
			if (cur[k].v)
				pfree(cur[k].v);
			/* Read again because registering missing ids can change what current_ids returns. The
			   earlier set lacks them, and storing it below would strike them off the list before
			   replay has had its chance. */
			cur[k] = current_ids(k);
			continue;
		}
		ereport(FATAL,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("key file \"%s\" lacks %d of the %d keys that \"%s\" lists",
						kind_file[k], missing, l.set[k].n, KEY_LIST_FILE),
				 k == KEY_LIST_TABLESPACES ?
				 errdetail("The key of tablespace %u is not in the file; without it the tablespace would be written in the clear.",
						   first[0]) :
				 k == KEY_LIST_COLUMNS ?
				 errdetail("The key of column %d of relation %u (namespace %u) is not in the file; without it the column would be written in the clear.",
						   (int) first[2], first[1], first[0]) :
				 errdetail("The key of user %u is not in the file; without it the relations of the user would be written in the clear.",
						   first[0]),
				 errhint("Put back the \"%s\" folder of this cluster.", WALLET_DIR)));
	}

	/* Whatever was missing has by now stopped the start or been registered, so the list can take
	   over the current sets. Their arrays move into it and are freed with it. */
	for (k = 0; k < KEY_LIST_KINDS; k++)
	{
		if (!sets_equal(k, &l.set[k], &cur[k]))
			changed = true;
		if (l.set[k].v)
			pfree(l.set[k].v);
		l.set[k] = cur[k];
	}
	if (changed || !l.exists)
		(void) write_list(&l, WARNING);
	free_list(&l);
}

/* For a start without the wallet folder, where there are no key files to compare with: a single
   listed id of any kind is enough to stop. A missing or empty list lets the start go on. */
void
keylist_check_without_wallet(void)
{
	KeyList		l;

	read_list_at_start(&l);
	if (l.set[KEY_LIST_TABLESPACES].n + l.set[KEY_LIST_COLUMNS].n + l.set[KEY_LIST_USERS].n > 0)
		ereport(FATAL,
				(errcode(ERRCODE_UNDEFINED_FILE),
				 errmsg("the data directory has no \"%s\" folder, but \"%s\" lists the keys of %d tablespaces, %d table columns and %d users",
						WALLET_DIR, KEY_LIST_FILE, l.set[KEY_LIST_TABLESPACES].n,
						l.set[KEY_LIST_COLUMNS].n, l.set[KEY_LIST_USERS].n),
				 errdetail("Without the keys their objects would be written in the clear."),
				 errhint("Put back the \"%s\" folder of this cluster.", WALLET_DIR)));
	free_list(&l);
}

/* Settles the users that keylist_check_at_start let pass while replay was ahead. Each must have
   its key by now, or the server stops. Missing tablespaces are not looked at here. */
void
keylist_check_after_replay(void)
{
	uint32	   *lost;
	int			n = kmgr_missing_users(&lost);
	IdSet		cur;
	int			still = 0;
	int			first = -1;
	int			i;

	if (n == 0)
		return;
	cur = current_ids(KEY_LIST_USERS);
	for (i = 0; i < n; i++)
	{
		/* current_ids names the missing ones too: look in the registry */
		if (!ULE_HoldsUserKey(lost[i]))
		{
			/* An index into lost, kept so that the message can name one user. */
			if (first < 0)
				first = i;
			still++;
		}
	}
	if (cur.v)
		pfree(cur.v);
	if (still > 0)
		ereport(FATAL,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("key file \"%s\" lacks %d of the keys that \"%s\" lists, also after replay",
						USER_KEY_FILE, still, KEY_LIST_FILE),
				 errdetail("The key of user %u is not in the file; without it the relations of the user would be written in the clear.",
						   lost[first]),
				 errhint("Put back the \"%s\" folder of this cluster.", WALLET_DIR)));
	/* All the awaited keys have arrived, so no user counts as missing any more. */
	kmgr_set_missing_users(NULL, 0);
	pfree(lost);
}
