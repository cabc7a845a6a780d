/*
 * marks.c
 *	  The marks of encrypted tablespaces and columns beside their data,
 *	  checked at start against the key files.
 *
 * The key list (keylist.c) finds out a key file that lost keys, but a
 * list lost with the key file reads as "no keys", and the server would
 * read an encrypted tablespace as plain and write new pages and values in
 * the clear.  The marks live with the data they speak for, so they go
 * only where the data goes: a dropped tablespace or database takes its
 * marks along.  A tablespace gets its mark when the transaction that made
 * its key commits (in replay when its commit is replayed; and at every
 * start without replay ahead, for the keys of the files), never before: the
 * folder of a creation that did not commit is left without one.  A column
 * gets its mark when its key commits and the first time one of its values
 * is enciphered or deciphered in a database.
 */
#include "postgres.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access/xact.h"
#include "common/relpath.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "utils/memutils.h"

#include "keylist.h"
#include "kmgr_records.h"
#include "marks.h"

/* the columns this process knows to be marked in their database */
#define KNOWN_MARKS 64
typedef struct KnownMark
{
	Oid			dboid;
	Oid			relid;
	AttrNumber	attnum;
} KnownMark;

static KnownMark known_marks[KNOWN_MARKS];
static int	known_count = 0;
static int	known_next = 0;

/* a list of ids of width uint32 each */
typedef struct MarkSet
{
	int			n;
	int			cap;
	int			width;
	uint32	   *v;
} MarkSet;

static void
set_add(MarkSet *s, const uint32 *id)
{
	if (s->n == s->cap)
	{
		s->cap = Max(16, s->cap * 2);
		s->v = s->v ? repalloc(s->v, sizeof(uint32) * s->width * s->cap) :
			palloc(sizeof(uint32) * s->width * s->cap);
	}
	memcpy(s->v + (Size) s->n * s->width, id, sizeof(uint32) * s->width);
	s->n++;
}

static bool
is_oid_name(const char *name)
{
	return name[0] != '\0' && strspn(name, "0123456789") == strlen(name);
}

/* ----------------------------------------------------------------
 * Tablespaces
 * ----------------------------------------------------------------
 */

void
marks_ensure_tablespace(Oid spcoid)
{
	char		version[MAXPGPATH];
	char		mark[MAXPGPATH];
	struct stat st;

	snprintf(version, sizeof(version), "pg_tblspc/%u/%s", spcoid, TABLESPACE_VERSION_DIRECTORY);
	snprintf(mark, sizeof(mark), "%s/%s", version, TABLESPACE_MARK);
	if (stat(mark, &st) == 0 && S_ISDIR(st.st_mode))
		return;
	/* not made yet (replay ahead) or dropped: the next rewrite or start marks it */
	if (stat(version, &st) != 0)
		return;
	if (MakePGDirectory(mark) != 0 && errno != EEXIST)
	{
		ereport(WARNING,
				(errcode_for_file_access(),
				 errmsg("could not create directory \"%s\": %m", mark)));
		return;
	}
	(void) fsync_fname_ext(mark, true, false, WARNING);
	(void) fsync_fname_ext(version, true, false, WARNING);
}

void
marks_ensure_tablespaces(void)
{
	uint32	   *ids;
	int			n = kmgr_key_ids(true, &ids);
	int			i;

	for (i = 0; i < n; i++)
		marks_ensure_tablespace(ids[i]);
	if (ids)
		pfree(ids);
}

/* the tablespace of the DROP TABLESPACE of this transaction */
static Oid	drop_attempted = InvalidOid;

void
marks_note_tablespace_drop(Oid spcoid)
{
	drop_attempted = spcoid;
}

bool
marks_tablespace_drop_attempted(Oid spcoid)
{
	return OidIsValid(spcoid) && drop_attempted == spcoid && IsTransactionState();
}

void
marks_after_abort(void)
{
	Oid			spcoid = drop_attempted;

	drop_attempted = InvalidOid;
	/* a drop that succeeded took the folder along: nothing is made then */
	if (OidIsValid(spcoid) && kmgr_tablespace_key_kept(spcoid))
		marks_ensure_tablespace(spcoid);
}

/* the tablespaces whose folder holds the mark */
static MarkSet
marked_tablespaces(void)
{
	MarkSet		s = {0, 0, 1, NULL};
	DIR		   *dir;
	struct dirent *de;

	dir = AllocateDir("pg_tblspc");
	while ((de = ReadDirExtended(dir, "pg_tblspc", LOG)) != NULL)
	{
		char		mark[MAXPGPATH];
		struct stat st;
		uint32		id;

		if (!is_oid_name(de->d_name))
			continue;
		snprintf(mark, sizeof(mark), "pg_tblspc/%s/%s/%s", de->d_name,
				 TABLESPACE_VERSION_DIRECTORY, TABLESPACE_MARK);
		if (stat(mark, &st) != 0 || !S_ISDIR(st.st_mode))
			continue;
		id = (uint32) strtoul(de->d_name, NULL, 10);
		set_add(&s, &id);
	}
	FreeDir(dir);
	return s;
}

/* ----------------------------------------------------------------
 * Columns
 * ----------------------------------------------------------------
 */

/*
 * Reads the column marks of a mark folder into s (relation, attribute); a
 * missing folder adds nothing.  false with errno when it cannot be read.
 */
static bool
read_column_marks(const char *path, MarkSet *s)
{
	DIR		   *dir;
	struct dirent *de;

	dir = AllocateDir(path);
	if (dir == NULL)
		return errno == ENOENT;
	errno = 0;
	while ((de = readdir(dir)) != NULL)
	{
		unsigned int relid;
		int			attnum;
		char		rest;

		if (sscanf(de->d_name, "%u_%d%c", &relid, &attnum, &rest) == 2)
		{
			uint32		id[2] = {relid, (uint32) attnum};

			set_add(s, id);
		}
		errno = 0;
	}
	if (errno != 0)
	{
		int			save = errno;

		FreeDir(dir);
		errno = save;
		return false;
	}
	FreeDir(dir);
	return true;
}

static bool
known_mark(Oid relid, AttrNumber attnum)
{
	int			i;

	for (i = 0; i < known_count; i++)
		if (known_marks[i].relid == relid && known_marks[i].attnum == attnum &&
			known_marks[i].dboid == MyDatabaseId)
			return true;
	return false;
}

static void
remember_mark(Oid relid, AttrNumber attnum)
{
	KnownMark  *m = &known_marks[known_next];

	m->dboid = MyDatabaseId;
	m->relid = relid;
	m->attnum = attnum;
	known_next = (known_next + 1) % KNOWN_MARKS;
	known_count = Max(known_count, known_next == 0 ? KNOWN_MARKS : known_next);
}

/* makes the mark of a column in folder; false, reported at elevel, when it cannot */
static bool
make_column_mark(const char *folder, const char *dbpath, Oid relid, AttrNumber attnum, int elevel)
{
	char		path[MAXPGPATH];
	struct stat st;
	int			fd;
	int			sync_elevel = Max(elevel, data_sync_elevel(elevel));

	if (stat(folder, &st) != 0)
	{
		if (MakePGDirectory(folder) != 0 && errno != EEXIST)
		{
			ereport(elevel,
					(errcode_for_file_access(),
					 errmsg("could not create directory \"%s\": %m", folder)));
			return false;
		}
		if (fsync_fname_ext(dbpath, true, false, sync_elevel) != 0)
			return false;
	}
	snprintf(path, sizeof(path), "%s/%u_%d", folder, relid, (int) attnum);
	fd = OpenTransientFile(path, O_WRONLY | O_CREAT | PG_BINARY);
	if (fd < 0)
	{
		ereport(elevel,
				(errcode_for_file_access(),
				 errmsg("could not create file \"%s\": %m", path)));
		return false;
	}
	CloseTransientFile(fd);
	return fsync_fname_ext(path, false, false, sync_elevel) == 0 &&
		fsync_fname_ext(folder, true, false, sync_elevel) == 0;
}

void
marks_ensure_column(Oid relid, AttrNumber attnum, int elevel)
{
	char		folder[MAXPGPATH];
	char		path[MAXPGPATH];
	char	   *dbpath;
	struct stat st;

	if (!OidIsValid(MyDatabaseId) || known_mark(relid, attnum))
		return;
	/* a key of this transaction only (not committed) is marked at its commit */
	if (!kmgr_column_key_kept(relid, attnum))
		return;
	dbpath = GetDatabasePath(MyDatabaseId, MyDatabaseTableSpace);
	snprintf(folder, sizeof(folder), "%s/%s", dbpath, COLUMN_MARKS);
	snprintf(path, sizeof(path), "%s/%u_%d", folder, relid, (int) attnum);
	if (stat(path, &st) == 0 || make_column_mark(folder, dbpath, relid, attnum, elevel))
		remember_mark(relid, attnum);
	pfree(dbpath);
}

/*
 * ALTER DATABASE ... SET TABLESPACE copies the files of the database's
 * folder but not its folders: the column marks are read before the move
 * and made in the new folder after it.
 */
void
marks_move_database(Oid dboid, Oid from_spc, Oid to_spc, bool moved)
{
	static MarkSet held = {0, 0, 2, NULL};
	char	   *dbpath = GetDatabasePath(dboid, moved ? to_spc : from_spc);
	char		folder[MAXPGPATH];
	int			i;

	snprintf(folder, sizeof(folder), "%s/%s", dbpath, COLUMN_MARKS);
	if (!moved)
	{
		MemoryContext old = MemoryContextSwitchTo(TopMemoryContext);

		held.n = 0;
		if (!read_column_marks(folder, &held))
			held.n = 0;
		MemoryContextSwitchTo(old);
	}
	else
	{
		for (i = 0; i < held.n; i++)
			(void) make_column_mark(folder, dbpath, (Oid) held.v[i * 2],
									(AttrNumber) held.v[i * 2 + 1], WARNING);
		held.n = 0;
	}
	pfree(dbpath);
}

/* the column marks of the database folders in folder (base or a tablespace's) */
static void
marked_columns_in(const char *folder, MarkSet *s, char **first_file)
{
	DIR		   *dir;
	struct dirent *de;

	dir = AllocateDir(folder);
	if (dir == NULL)
		return;
	while ((de = ReadDirExtended(dir, folder, LOG)) != NULL)
	{
		char		path[MAXPGPATH];
		int			before = s->n;

		if (!is_oid_name(de->d_name))
			continue;
		snprintf(path, sizeof(path), "%s/%s/%s", folder, de->d_name, COLUMN_MARKS);
		if (!read_column_marks(path, s))
			ereport(FATAL,
					(errcode_for_file_access(),
					 errmsg("could not read directory \"%s\": %m", path)));
		if (s->n > before && *first_file == NULL)
			*first_file = pstrdup(path);
	}
	FreeDir(dir);
}

static MarkSet
marked_columns(char **first_file)
{
	MarkSet		s = {0, 0, 2, NULL};
	DIR		   *dir;
	struct dirent *de;

	*first_file = NULL;
	marked_columns_in("base", &s, first_file);
	dir = AllocateDir("pg_tblspc");
	while ((de = ReadDirExtended(dir, "pg_tblspc", LOG)) != NULL)
	{
		char		folder[MAXPGPATH];

		if (!is_oid_name(de->d_name))
			continue;
		snprintf(folder, sizeof(folder), "pg_tblspc/%s/%s", de->d_name, TABLESPACE_VERSION_DIRECTORY);
		marked_columns_in(folder, &s, first_file);
	}
	FreeDir(dir);
	return s;
}

/* ----------------------------------------------------------------
 * The check at start
 * ----------------------------------------------------------------
 */

void
marks_check_at_start(bool have_wallet, bool replay_ahead)
{
	MarkSet		spaces = marked_tablespaces();
	char	   *column_file;
	MarkSet		columns = marked_columns(&column_file);
	uint32	   *keys;
	int			nkeys;
	uint32	   *lost;
	int			nlost = 0;
	int			i;
	int			j;

	if (!have_wallet)
	{
		if (spaces.n + columns.n > 0)
			ereport(FATAL,
					(errcode(ERRCODE_UNDEFINED_FILE),
					 errmsg("the data directory has no \"%s\" folder, but %d tablespaces and %d table columns are marked encrypted",
							WALLET_DIR, spaces.n, columns.n),
					 spaces.n > 0 ?
					 errdetail("The folder of tablespace %u holds \"%s\"; without the keys the objects would be written in the clear.",
							   spaces.v[0], TABLESPACE_MARK) :
					 errdetail("\"%s\" marks column %d of relation %u; without the keys the objects would be written in the clear.",
							   column_file, (int) columns.v[1], columns.v[0]),
					 errhint("Put back the \"%s\" folder of this cluster.", WALLET_DIR)));
		return;
	}

	/* tablespaces: every marked one has its key, or replay may bring it */
	nkeys = kmgr_key_ids(true, &keys);
	lost = palloc(sizeof(uint32) * Max(spaces.n, 1));
	for (i = 0; i < spaces.n; i++)
	{
		for (j = 0; j < nkeys; j++)
			if (keys[j] == spaces.v[i])
				break;
		if (j == nkeys)
			lost[nlost++] = spaces.v[i];
	}
	if (keys)
		pfree(keys);
	if (nlost > 0 && replay_ahead)
	{
		kmgr_add_missing_tablespaces(lost, nlost);
		ereport(WARNING,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("key file \"%s\" lacks the keys of %d encrypted tablespaces", TABLESPACE_KEY_FILE, nlost),
				 errdetail("The folder of tablespace %u holds \"%s\", but its key is not in the file.  Replay may bring the keys back; until then the pages of their tablespaces are refused.",
						   lost[0], TABLESPACE_MARK)));
	}
	else if (nlost > 0)
		ereport(FATAL,
				(errcode(ERRCODE_DATA_CORRUPTED),
				 errmsg("key file \"%s\" lacks the keys of %d encrypted tablespaces", TABLESPACE_KEY_FILE, nlost),
				 errdetail("The folder of tablespace %u holds \"%s\", but its key is not in the file; without it the tablespace would be written in the clear.",
						   lost[0], TABLESPACE_MARK),
				 errhint("Put back the \"%s\" folder of this cluster.", WALLET_DIR)));
	pfree(lost);

	/* columns: every marked one has its key (namespace, relation, attribute) */
	nkeys = kmgr_key_ids(false, &keys);
	for (i = 0; i < columns.n; i++)
	{
		for (j = 0; j < nkeys; j++)
			if (keys[j * 3 + 1] == columns.v[i * 2] && keys[j * 3 + 2] == columns.v[i * 2 + 1])
				break;
		if (j == nkeys)
			ereport(FATAL,
					(errcode(ERRCODE_DATA_CORRUPTED),
					 errmsg("key file \"%s\" lacks the key of an encrypted column", COLUMN_KEY_FILE),
					 errdetail("A folder \"%s\" marks column %d of relation %u, but its key is not in the file; without it the column would be written in the clear.",
							   COLUMN_MARKS, (int) columns.v[i * 2 + 1], columns.v[i * 2]),
					 errhint("Put back the \"%s\" folder of this cluster.", WALLET_DIR)));
	}
	if (keys)
		pfree(keys);

	/*
	 * What the key files hold is marked from now on (also in older
	 * clusters).  Not with replay ahead: the files may hold the key of a
	 * tablespace whose creation never committed; replay marks what it
	 * settles as committed, and the next start the rest.
	 */
	if (!replay_ahead)
		marks_ensure_tablespaces();
	if (spaces.v)
		pfree(spaces.v);
	if (columns.v)
		pfree(columns.v);
}
