/*
 * marks.h
 *	  What an encrypted tablespace or column leaves on disk beside its data,
 *	  so that a start finds it out when both its key and the key list
 *	  (vaultline.keylist) are lost.
 *
 * An encrypted tablespace holds the folder "vaultline_encrypted" in its
 * version folder (pg_tblspc/<oid>/PG_15_.../), beside the folders of the
 * databases: a folder, since DROP TABLESPACE removes the empty folders it
 * finds there and refuses files.  A column with a key is marked by an
 * empty file "<relation oid>_<column number>" in the folder
 * "vaultline_columns" of its database's folder, synced before the first
 * value is enciphered there (empty files, since the checksum tools read
 * every file of a database folder as pages).  Neither holds key material.
 */
#ifndef VAULTLINE_MARKS_H
#define VAULTLINE_MARKS_H

#include "postgres.h"

#include "access/attnum.h"

#define TABLESPACE_MARK			"vaultline_encrypted"
#define COLUMN_MARKS			"vaultline_columns"

/*
 * A tablespace whose key committed gets its mark (where its folder
 * exists); marks_ensure_tablespaces marks every one of the key table (at
 * start).  A failure only warns.
 */
extern void marks_ensure_tablespace(Oid spcoid);
extern void marks_ensure_tablespaces(void);

/*
 * The column of a relation of this database gets its mark when the key
 * table holds its key; a failure is reported at elevel.
 */
extern void marks_ensure_column(Oid relid, AttrNumber attnum, int elevel);

/*
 * At start, after the key files and the key list were checked: FATAL,
 * naming the key file, when a marked tablespace or column has no key.
 * With replay ahead a tablespace key may still come back: such
 * tablespaces only warn and their pages are refused until it does.
 * Without the ".wallet" folder every mark stops the start.
 */
extern void marks_check_at_start(bool have_wallet, bool replay_ahead);

/*
 * A DROP TABLESPACE removes the empty folders of the tablespace, the mark
 * among them, before it finds a full one and fails: the tablespace noted
 * before the drop gets its mark again when the transaction aborts (its key
 * still held).  InvalidOid forgets the note (at commit).
 */
extern void marks_note_tablespace_drop(Oid spcoid);

/* whether the running DROP TABLESPACE of this session drops spcoid (no catalog access) */
extern bool marks_tablespace_drop_attempted(Oid spcoid);
extern void marks_after_abort(void);

/*
 * Around ALTER DATABASE ... SET TABLESPACE (which leaves the folders of a
 * database's folder behind): called before the move (moved false) to read
 * the database's column marks, after it (moved true) to make them again in
 * the new folder.
 */
extern void marks_move_database(Oid dboid, Oid from_spc, Oid to_spc, bool moved);

/* the tablespace keys that replay may still bring back, added to those known */
extern void kmgr_add_missing_tablespaces(const uint32 *ids, int n);

/* does the key table hold the key of the tablespace? */
extern bool kmgr_tablespace_key_kept(Oid spcoid);

/* does the key table (not a pending change) hold a key of the column? */
extern bool kmgr_column_key_kept(Oid relid, AttrNumber attnum);

#endif							/* VAULTLINE_MARKS_H */
