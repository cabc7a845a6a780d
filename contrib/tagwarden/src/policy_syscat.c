/*
 * policy_syscat.c
 *	  The catalog tables of schema tagwarden: one reader per lookup, one
 *	  writer per kind of row, the generic deleters and the two listings.
 *
 * Every lookup is a sequential scan with equality keys under a freshly
 * taken snapshot, so that it sees what other sessions committed up to that
 * moment.  Writes end with a command-counter increment so that the
 * rest of the same call sees them.  The tables carry unique indexes; the
 * inserts go through CatalogTupleInsert, which maintains them.
 */
#include "postgres.h"

#include "access/heapam.h"
#include "access/htup_details.h"
#include "access/skey.h"
#include "access/table.h"
#include "access/tableam.h"
#include "access/xact.h"
#include "catalog/indexing.h"
#include "catalog/namespace.h"
#include "commands/sequence.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"
#include "utils/tuplestore.h"

#include "tagwarden.h"

/* Both functions hand their whole result back through a tuple store set up in list_catalog, so
   they are called once per query use and not once per row. */
PG_FUNCTION_INFO_V1(GetTagwardenPolicy);
PG_FUNCTION_INFO_V1(GetTagwardenPolicyEnforcement);

/* ----------------------------------------------------------------
 * Scans
 * ----------------------------------------------------------------
 */
typedef struct MacScan
{
	/* Filled in by scan_begin and released by scan_end. A path that returns normally must reach
	   scan_end; a path that raises an error leaves the release to transaction abort. */
	Relation	rel;
	Snapshot	snapshot;
	TableScanDesc scan;
	/* Remembered so that scan_end gives up the same lock mode that scan_begin took. */
	LOCKMODE	mode;
} MacScan;

/* at most three keys; name keys need storage that outlives the scan start */
typedef struct MacKeys
{
	/* Number of keys filled so far and also the next free slot. It has to start at 0, which is why
	   callers declare the struct with = {0}. */
	int			n;
	ScanKeyData keys[3];
	/* names[i] backs keys[i] when that key is a name; the other entries stay unused. The key holds
	   a pointer into this array, so the struct must not be copied or go out of scope before the
	   scan has ended. */
	NameData	names[3];
} MacKeys;

/* The comparison function has to fit the column's type: F_OIDEQ here, F_INT2EQ and F_INT4EQ in the
   next two. The scan applies that function to each row, and a null column never matches a key. */
static void
key_oid(MacKeys *k, AttrNumber column, Oid value)
{
	ScanKeyInit(&k->keys[k->n++], column, BTEqualStrategyNumber, F_OIDEQ,
				ObjectIdGetDatum(value));
}

static void
key_int2(MacKeys *k, AttrNumber column, int16 value)
{
	ScanKeyInit(&k->keys[k->n++], column, BTEqualStrategyNumber, F_INT2EQ,
				Int16GetDatum(value));
}

static void
key_int4(MacKeys *k, AttrNumber column, int32 value)
{
	ScanKeyInit(&k->keys[k->n++], column, BTEqualStrategyNumber, F_INT4EQ,
				Int32GetDatum(value));
}

static void
key_name(MacKeys *k, AttrNumber column, const char *value)
{
	/* namestrcpy cuts the value to NAMEDATALEN - 1 bytes, just as the writers do when they store a
	   name. A longer name is therefore looked up by its shortened form. */
	namestrcpy(&k->names[k->n], value);
	ScanKeyInit(&k->keys[k->n], column, BTEqualStrategyNumber, F_NAMEEQ,
				NameGetDatum(&k->names[k->n]));
	/* Advanced last because both the key and its name storage are addressed by the old count. */
	k->n++;
}

/*
 * The scan's snapshot is taken afresh for every scan.  It is the catalog
 * snapshot of the table, which for a table without a system cache is
 * always new: unlike the latest snapshot it never becomes the
 * transaction's snapshot, so catalog reads at the start of a transaction
 * (the session caches are rebuilt there) leave the transaction's own
 * snapshot, its isolation level and SET TRANSACTION SNAPSHOT alone.
 */
static void
scan_begin(MacScan *s, Oid relid, LOCKMODE mode, MacKeys *k)
{
	s->mode = mode;
	/* The lock comes before the snapshot. If opening the table has to wait for another session's
	   lock, the snapshot is then taken after that wait and sees what the session committed. */
	s->rel = table_open(relid, mode);
	/* The catalog snapshot lives in static storage that a later catalog lookup may replace.
	   Registering it yields a copy that stays valid until scan_end, even when other lookups run
	   inside the loop. */
	s->snapshot = RegisterSnapshot(GetCatalogSnapshot(relid));
	s->scan = table_beginscan(s->rel, s->snapshot, k ? k->n : 0, k ? k->keys : NULL);
}

/* The tuple belongs to the scan and is valid only until the next scan_next or scan_end; whatever
   must last longer has to be copied. heap_getnext works only on tables that use the heap access
   method. */
static HeapTuple
scan_next(MacScan *s)
{
	return heap_getnext(s->scan, ForwardScanDirection);
}

static void
scan_end(MacScan *s)
{
	/* Released in the reverse order of scan_begin: the scan uses the snapshot, and both need the
	   open table. The scan does not own the snapshot, so it is unregistered separately. */
	table_endscan(s->scan);
	UnregisterSnapshot(s->snapshot);
	/* Passing the mode drops the lock now and not at the end of the transaction, so a caller holds
	   no lock on the table between two lookups. */
	table_close(s->rel, s->mode);
}

static Datum
column(MacScan *s, HeapTuple tup, AttrNumber attno, bool *isnull)
{
	return heap_getattr(tup, attno, RelationGetDescr(s->rel), isnull);
}

/* For columns that must have a value, where a null means a damaged row and raises an internal
   error. A by-reference result, such as a name, still points into the scan's current tuple. */
static Datum
column_notnull(MacScan *s, HeapTuple tup, AttrNumber attno)
{
	bool		isnull;
	Datum		d = column(s, tup, attno, &isnull);

	if (isnull)
		elog(ERROR, "null value in column %d of \"%s\"", attno,
			 RelationGetRelationName(s->rel));
	return d;
}

/* an int2vector column, or NULL when the column is null */
static int2vector *
vector_column(MacScan *s, HeapTuple tup, AttrNumber attno)
{
	bool		isnull;
	Datum		d = column(s, tup, attno, &isnull);

	/* The pointer leads into the current tuple, so callers read or convert the vector before they
	   advance the scan. */
	return isnull ? NULL : (int2vector *) DatumGetPointer(d);
}

/* Declared apart from the definition to carry the attributes: the compiler checks the arguments
   against the format and knows that the call does not come back. Callers depend on the latter and
   use a tuple right after the check that would have raised. */
static void
raise_syntax(const char *fmt,...) pg_attribute_printf(1, 2) pg_attribute_noreturn();

static void
raise_syntax(const char *fmt,...)
{
	char		buf[NAMEDATALEN * 4 + 128];
	va_list		args;

	va_start(args, fmt);
	/* Formatted into a bounded buffer first, so an overlong argument is cut off and not written
	   past the end. The finished text then goes through "%s", which keeps a percent sign inside a
	   name from being read as a format. */
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR), errmsg("%s", buf)));
}

/*
 * The first row of relid matching the keys, copied into the caller's
 * memory context, or NULL.
 */
static HeapTuple
fetch_first(Oid relid, MacKeys *k, TupleDesc *desc)
{
	MacScan		s;
	HeapTuple	tup;
	HeapTuple	copy = NULL;

	/* A lookup needs only the lock of a plain reader, which lets other sessions read and write the
	   table meanwhile. */
	scan_begin(&s, relid, AccessShareLock, k);
	tup = scan_next(&s);
	if (HeapTupleIsValid(tup))
	{
		/* The scanned tuple is gone after scan_end, so the row is copied before that. The
		   descriptor is copied for the same reason: it belongs to the relation, which is about to
		   be closed. */
		copy = heap_copytuple(tup);
		/* *desc is set only when a row was found. Callers must test the returned tuple before they
		   use the descriptor, and may pass NULL when they only want to know whether a row exists. */
		if (desc)
			*desc = CreateTupleDescCopy(RelationGetDescr(s.rel));
	}
	scan_end(&s);
	return copy;
}

/* The counterpart of column_notnull for a row copied by fetch_first, when the relation is already
   closed. By-reference results point into the copied tuple and live as long as it does. */
static Datum
tuple_column(HeapTuple tup, TupleDesc desc, AttrNumber attno)
{
	bool		isnull;
	Datum		d = heap_getattr(tup, attno, desc, &isnull);

	if (isnull)
		elog(ERROR, "null value in column %d of a tagwarden catalog row", attno);
	return d;
}

/* ----------------------------------------------------------------
 * Policies
 * ----------------------------------------------------------------
 */
static HeapTuple
policy_row(Oid policyid, TupleDesc *desc)
{
	MacKeys		k = {0};
	HeapTuple	tup;

	/* Raises an error for an unknown id, so callers may use the returned row unchecked. Lookups by
	   name or by policy column go through fetch_first directly and can report a missing row in
	   their own way. */
	key_oid(&k, Anum_mac_policy_oid, policyid);
	tup = fetch_first(MacPolicyRelationId, &k, desc);
	if (!HeapTupleIsValid(tup))
		raise_syntax("policy %d does not exist", (int) policyid);
	return tup;
}

char *
get_policy_name(Oid policyid)
{
	TupleDesc	desc;
	HeapTuple	tup = policy_row(policyid, &desc);

	/* The name is duplicated in the current memory context, so the result does not depend on the
	   copied row. */
	return pstrdup(NameStr(*DatumGetName(tuple_column(tup, desc, Anum_mac_policy_name))));
}

/* Returns InvalidOid for an unknown name; get_policy_id_checked is the variant that raises an
   error instead. */
Oid
get_policy_id(const char *name)
{
	MacKeys		k = {0};
	TupleDesc	desc;
	HeapTuple	tup;

	key_name(&k, Anum_mac_policy_name, name);
	tup = fetch_first(MacPolicyRelationId, &k, &desc);
	if (!HeapTupleIsValid(tup))
		return InvalidOid;
	return DatumGetObjectId(tuple_column(tup, desc, Anum_mac_policy_oid));
}

Oid
get_policy_id_checked(const char *name)
{
	Oid			policyid = get_policy_id(name);

	if (!OidIsValid(policyid))
		raise_syntax("policy \"%s\" does not exist", name);
	return policyid;
}

/* Existence check by side effect: policy_row raises the error, and the row itself is not wanted. */
void
policy_object_checked(Oid policyid)
{
	(void) policy_row(policyid, NULL);
}

char *
get_policy_colname(Oid policyid)
{
	TupleDesc	desc;
	HeapTuple	tup = policy_row(policyid, &desc);

	return pstrdup(NameStr(*DatumGetName(tuple_column(tup, desc, Anum_mac_policy_col_name))));
}

/* An unknown policy is an error here and not reported as disabled. */
bool
get_policyenabled(Oid policyid)
{
	TupleDesc	desc;
	HeapTuple	tup = policy_row(policyid, &desc);

	return DatumGetBool(tuple_column(tup, desc, Anum_mac_policy_enable));
}

/* Returns NULL when no policy uses the column name; the two callers differ in how they treat that.
   If several rows had the name, the first one in scan order would answer. */
static HeapTuple
policy_row_by_colname(const char *colname, TupleDesc *desc)
{
	MacKeys		k = {0};

	key_name(&k, Anum_mac_policy_col_name, colname);
	return fetch_first(MacPolicyRelationId, &k, desc);
}

Oid
get_policyid_by_colname(const char *colname)
{
	TupleDesc	desc;
	HeapTuple	tup = policy_row_by_colname(colname, &desc);

	if (!HeapTupleIsValid(tup))
		return InvalidOid;
	return DatumGetObjectId(tuple_column(tup, desc, Anum_mac_policy_oid));
}

/* Unlike get_policyid_by_colname, this cannot signal a missing policy through its result, since
   false already means that the column is not hidden. It raises an error instead. */
bool
get_policy_colhidden(const char *colname)
{
	TupleDesc	desc;
	HeapTuple	tup = policy_row_by_colname(colname, &desc);

	if (!HeapTupleIsValid(tup))
		raise_syntax("no policy correspond to policy column %s", colname);
	return DatumGetBool(tuple_column(tup, desc, Anum_mac_policy_col_hidden));
}

/* ----------------------------------------------------------------
 * Levels and compartments (one layout)
 * ----------------------------------------------------------------
 */
static HeapTuple
element_by_id(Oid catalogid, Oid policyid, int16 id, TupleDesc *desc)
{
	/* The level column numbers serve both tables, so the two must keep the policy id, the id and
	   the name at the same positions. A change to one layout has to be made in the other as well. */
	MacKeys		k = {0};

	key_oid(&k, Anum_mac_level_policy_oid, policyid);
	key_int2(&k, Anum_mac_level_id, id);
	return fetch_first(catalogid, &k, desc);
}

static int16
element_id(Oid catalogid, Oid policyid, const char *name)
{
	MacKeys		k = {0};
	TupleDesc	desc;
	HeapTuple	tup;

	key_oid(&k, Anum_mac_level_policy_oid, policyid);
	key_name(&k, Anum_mac_level_name, name);
	tup = fetch_first(catalogid, &k, &desc);
	/* 0 stands for "no such name", so 0 cannot also be the id of a real level or compartment.
	   Callers have to test for it before they use the result. */
	if (!HeapTupleIsValid(tup))
		return 0;
	return DatumGetInt16(tuple_column(tup, desc, Anum_mac_level_id));
}

/* The word passed in what only selects the wording of the error, "level" or "compartment"; the
   lookup depends on catalogid alone. */
static char *
element_name(Oid catalogid, Oid policyid, int16 id, const char *what)
{
	TupleDesc	desc;
	HeapTuple	tup = element_by_id(catalogid, policyid, id, &desc);

	if (!HeapTupleIsValid(tup))
		raise_syntax("%s %d does not exist", what, (int) id);
	return pstrdup(NameStr(*DatumGetName(tuple_column(tup, desc, Anum_mac_level_name))));
}

char *
get_level_name(Oid policyid, int16 levelid)
{
	return element_name(MacLevelRelationId, policyid, levelid, "level");
}

int16
get_level_id(Oid policyid, const char *name)
{
	return element_id(MacLevelRelationId, policyid, name);
}

/* Reads all levels of the policy and keeps the smallest id in range. With ids 30, 10 and 20, all
   in range, lowest goes from 0 to 30, then to 10, and stays there. */
int16
get_min_level_id(Oid policyid)
{
	MacKeys		k = {0};
	MacScan		s;
	HeapTuple	tup;
	int16		lowest = 0;

	key_oid(&k, Anum_mac_level_policy_oid, policyid);
	scan_begin(&s, MacLevelRelationId, AccessShareLock, &k);
	while (HeapTupleIsValid(tup = scan_next(&s)))
	{
		int16		id = DatumGetInt16(column_notnull(&s, tup, Anum_mac_level_id));

		/* Rows outside the permitted range are passed over, so a policy that has only such rows
		   ends in the same error as a policy without levels. */
		if (id < MAC_MIN_LEVEL_ID || id > MAC_MAX_LEVEL_ID)
			continue;
		/* 0 marks that nothing has been found yet, which works as long as the permitted ids start
		   above 0. */
		if (lowest == 0 || id < lowest)
			lowest = id;
	}
	/* The scan is closed before the check that may raise, so its resources are released on both
	   outcomes. */
	scan_end(&s);
	if (lowest == 0)
		raise_syntax("level does not exist");
	return lowest;
}

/* Passing NULL for the descriptor spares the copy, because only the presence of the row matters. */
bool
level_id_exists(Oid policyid, int16 levelid)
{
	return HeapTupleIsValid(element_by_id(MacLevelRelationId, policyid, levelid, NULL));
}

char *
get_compartment_name(Oid policyid, int16 compid)
{
	return element_name(MacCompartmentRelationId, policyid, compid, "compartment");
}

int16
get_compartment_id(Oid policyid, const char *name)
{
	return element_id(MacCompartmentRelationId, policyid, name);
}

bool
compartment_id_exists(Oid policyid, int16 compid)
{
	return HeapTupleIsValid(element_by_id(MacCompartmentRelationId, policyid, compid, NULL));
}

/* ----------------------------------------------------------------
 * Labels
 * ----------------------------------------------------------------
 */
static HeapTuple
label_row(int32 labelid, TupleDesc *desc)
{
	MacKeys		k = {0};

	key_int4(&k, Anum_mac_label_id, labelid);
	return fetch_first(MacLabelRelationId, &k, desc);
}

/* Raises an error for an unknown label, whereas get_label_and_policy returns NULL. Choose between
   them by whether a missing label is an expected case. */
Oid
get_label_policy_id(int32 labelid)
{
	TupleDesc	desc;
	HeapTuple	tup = label_row(labelid, &desc);

	if (!HeapTupleIsValid(tup))
		raise_syntax("label %d does not exist", labelid);
	return DatumGetObjectId(tuple_column(tup, desc, Anum_mac_label_policy_oid));
}

/* true when the vector holds exactly the members of set */
static bool
vector_equals_set(const int2vector *vec, const Bitmapset *set)
{
	int			i;

	/* A null column counts as no compartments, the same as a vector of length 0, so both match an
	   empty or NULL set. */
	if (vec == NULL)
		return bms_is_empty(set);
	/* Equal sizes plus membership of each element prove equality only if the vector holds no value
	   twice. For the set {10, 20}, the vector 10 20 passes, 10 fails on the size and 10 30 fails
	   on the member 30. */
	if (vec->dim1 != bms_num_members(set))
		return false;
	/* The negative test has to come first, because bms_is_member raises an error for a negative
	   number. */
	for (i = 0; i < vec->dim1; i++)
		if (vec->values[i] < 0 || !bms_is_member(vec->values[i], set))
			return false;
	return true;
}

/* Finds the id of the label with this level and compartment set, or 0 when the policy has none.
   The scan key covers only the policy; level and compartments are compared row by row. */
int32
get_label_id(Oid policyid, const MacLabel *label)
{
	MacKeys		k = {0};
	MacScan		s;
	HeapTuple	tup;
	int32		found = 0;

	key_oid(&k, Anum_mac_label_policy_oid, policyid);
	scan_begin(&s, MacLabelRelationId, AccessShareLock, &k);
	while (HeapTupleIsValid(tup = scan_next(&s)))
	{
		/* The level is compared first because it is the cheap test and spares the vector
		   comparison for rows of other levels. */
		if (DatumGetInt16(column_notnull(&s, tup, Anum_mac_label_level)) != label->level)
			continue;
		if (!vector_equals_set(vector_column(&s, tup, Anum_mac_label_comps), label->comps))
			continue;
		found = DatumGetInt32(column_notnull(&s, tup, Anum_mac_label_id));
		break;
	}
	scan_end(&s);
	return found;
}

MacLabel *
get_label_by_id(int32 labelid)
{
	return get_label_and_policy(labelid, NULL);
}

/* the label of the id and, into *policyid unless NULL, its policy; NULL when none */
MacLabel *
get_label_and_policy(int32 labelid, Oid *policyid)
{
	TupleDesc	desc;
	HeapTuple	tup = label_row(labelid, &desc);
	MacLabel   *label;
	bool		isnull;
	Datum		comps;

	if (!HeapTupleIsValid(tup))
		return NULL;
	/* *policyid is written only when the label exists; after a NULL result it still holds whatever
	   the caller put there. */
	if (policyid)
		*policyid = DatumGetObjectId(tuple_column(tup, desc, Anum_mac_label_policy_oid));
	/* Zeroed memory leaves comps at NULL, which is an empty Bitmapset, so a null compartment
	   column needs no further step. */
	label = palloc0(sizeof(MacLabel));
	label->level = DatumGetInt16(tuple_column(tup, desc, Anum_mac_label_level));
	comps = heap_getattr(tup, Anum_mac_label_comps, desc, &isnull);
	if (!isnull)
		label->comps = int2vector_to_bms((int2vector *) DatumGetPointer(comps));
	return label;
}

bool
label_id_exists(int32 labelid)
{
	return HeapTupleIsValid(label_row(labelid, NULL));
}

/* one column of every row matching an oid key, as an oid or integer list */
static List *
collect(Oid catalogid, AttrNumber keycolumn, Oid keyvalue, AttrNumber resultcolumn,
		bool as_oid)
{
	/* The result keeps scan order and any duplicates. as_oid must agree with the type of
	   resultcolumn: oid columns need true and int4 columns false, since PostgreSQL keeps oid lists
	   and integer lists apart and the readers of the list must use the matching macros. */
	MacKeys		k = {0};
	MacScan		s;
	HeapTuple	tup;
	List	   *result = NIL;

	key_oid(&k, keycolumn, keyvalue);
	scan_begin(&s, catalogid, AccessShareLock, &k);
	while (HeapTupleIsValid(tup = scan_next(&s)))
	{
		Datum		d = column_notnull(&s, tup, resultcolumn);

		if (as_oid)
			result = lappend_oid(result, DatumGetObjectId(d));
		else
			result = lappend_int(result, DatumGetInt32(d));
	}
	scan_end(&s);
	return result;
}

List *
get_policy_label_ids(Oid policyid)
{
	return collect(MacLabelRelationId, Anum_mac_label_policy_oid, policyid,
				   Anum_mac_label_id, false);
}

/* every label of the policy with its value, in one scan, in scan order */
List *
get_policy_labels(Oid policyid)
{
	MacKeys		k = {0};
	MacScan		s;
	HeapTuple	tup;
	List	   *result = NIL;

	key_oid(&k, Anum_mac_label_policy_oid, policyid);
	scan_begin(&s, MacLabelRelationId, AccessShareLock, &k);
	while (HeapTupleIsValid(tup = scan_next(&s)))
	{
		MacPolicyLabel *entry = palloc0(sizeof(MacPolicyLabel));
		/* comps still points into the scan's current tuple. Converting it to a Bitmapset below
		   gives each entry a set of its own, which remains usable after the scan has moved on. */
		int2vector *comps = vector_column(&s, tup, Anum_mac_label_comps);

		entry->id = DatumGetInt32(column_notnull(&s, tup, Anum_mac_label_id));
		entry->label.level = DatumGetInt16(column_notnull(&s, tup, Anum_mac_label_level));
		entry->label.comps = comps ? int2vector_to_bms(comps) : NULL;
		result = lappend(result, entry);
	}
	scan_end(&s);
	return result;
}

/* ----------------------------------------------------------------
 * Enforcement
 * ----------------------------------------------------------------
 */
List *
get_policyids_on_rel(Oid relid)
{
	return collect(MacPolicyEnforcementRelationId, Anum_mac_enforcement_relation_oid, relid,
				   Anum_mac_enforcement_policy_oid, true);
}

/* every protected table, once */
List *
get_protected_relids(void)
{
	MacScan		s;
	HeapTuple	tup;
	List	   *result = NIL;

	/* Without keys the scan visits every enforcement row. A table under two policies has two rows
	   there, and the unique append below keeps its oid from being listed twice. */
	scan_begin(&s, MacPolicyEnforcementRelationId, AccessShareLock, NULL);
	while (HeapTupleIsValid(tup = scan_next(&s)))
		result = list_append_unique_oid(result,
										DatumGetObjectId(column_notnull(&s, tup,
																		Anum_mac_enforcement_relation_oid)));
	scan_end(&s);
	return result;
}

List *
get_relids_by_policy(Oid policyid)
{
	return collect(MacPolicyEnforcementRelationId, Anum_mac_enforcement_policy_oid, policyid,
				   Anum_mac_enforcement_relation_oid, true);
}

/* Tests for the exact pair, so a table protected by some other policy gives false. */
bool
has_policy_applied_to_rel(Oid policyid, Oid relid)
{
	MacKeys		k = {0};

	key_oid(&k, Anum_mac_enforcement_policy_oid, policyid);
	key_oid(&k, Anum_mac_enforcement_relation_oid, relid);
	return HeapTupleIsValid(fetch_first(MacPolicyEnforcementRelationId, &k, NULL));
}

/* ----------------------------------------------------------------
 * User authorizations
 * ----------------------------------------------------------------
 */
static HeapTuple
user_row(Oid policyid, Oid userid, TupleDesc *desc)
{
	MacKeys		k = {0};

	key_oid(&k, Anum_mac_user_user_oid, userid);
	key_oid(&k, Anum_mac_user_policy_oid, policyid);
	return fetch_first(MacPolicyUserRelationId, &k, desc);
}

int16
get_user_policy_privilege(Oid policyid, Oid userid)
{
	TupleDesc	desc;
	HeapTuple	tup = user_row(policyid, userid, &desc);

	/* A user without a row and a user whose stored privileges are 0 both give 0. Callers that must
	   tell them apart can ask get_user_policy_access with a NULL record. */
	if (!HeapTupleIsValid(tup))
		return 0;
	return DatumGetInt16(tuple_column(tup, desc, Anum_mac_user_privileges));
}

List *
get_all_user_accesses(Oid userid)
{
	return collect(MacPolicyUserRelationId, Anum_mac_user_user_oid, userid,
				   Anum_mac_user_policy_oid, true);
}

/* A null column becomes NULL, the empty set, which means that callers need not distinguish null
   from empty. */
static Bitmapset *
set_column(HeapTuple tup, TupleDesc desc, AttrNumber attno)
{
	bool		isnull;
	Datum		d = heap_getattr(tup, attno, desc, &isnull);

	return isnull ? NULL : int2vector_to_bms((int2vector *) DatumGetPointer(d));
}

bool
get_user_policy_access(Oid policyid, Oid userid, MacUserAccess *access)
{
	TupleDesc	desc;
	HeapTuple	tup = user_row(policyid, userid, &desc);

	/* On false the caller's record is left untouched, so its contents must not be read then. */
	if (!HeapTupleIsValid(tup))
		return false;
	if (access == NULL)
		return true;
	/* The levels are required, and a null there raises an error; the compartment columns may be
	   null and then give empty sets. The sets are allocated in the current memory context. */
	access->max_level = DatumGetInt16(tuple_column(tup, desc, Anum_mac_user_max_level));
	access->min_write_level = DatumGetInt16(tuple_column(tup, desc, Anum_mac_user_min_write_level));
	access->def_level = DatumGetInt16(tuple_column(tup, desc, Anum_mac_user_def_level));
	access->row_level = DatumGetInt16(tuple_column(tup, desc, Anum_mac_user_row_level));
	access->max_read_comps = set_column(tup, desc, Anum_mac_user_max_read_comps);
	access->max_write_comps = set_column(tup, desc, Anum_mac_user_max_write_comps);
	access->def_comps = set_column(tup, desc, Anum_mac_user_def_comps);
	access->row_comps = set_column(tup, desc, Anum_mac_user_row_comps);
	access->min_write_comps = set_column(tup, desc, Anum_mac_user_min_write_comps);
	return true;
}

/* ----------------------------------------------------------------
 * Writers
 * ----------------------------------------------------------------
 */
static void
insert_row(Oid catalogid, Datum *values, bool *nulls)
{
	/* Takes the row as arrays indexed by column number minus one. This path does not go through
	   the executor, so no column defaults are filled in and no triggers fire: the caller has to
	   supply every column. */
	Relation	rel = table_open(catalogid, RowExclusiveLock);
	HeapTuple	tup = heap_form_tuple(RelationGetDescr(rel), values, nulls);

	/* Also adds the entries to the table's indexes, and a duplicate in a unique index raises an
	   error here. */
	CatalogTupleInsert(rel, tup);
	heap_freetuple(tup);
	table_close(rel, RowExclusiveLock);
}

/*
 * The next policy id.  The sequence is closed to PUBLIC like the tables,
 * so it is advanced without the caller's privilege check.
 */
static Oid
next_policy_id(void)
{
	/* The name is schema-qualified, so the caller's search_path cannot lead to another sequence.
	   With missing_ok false, a missing sequence is an error and seqid is valid afterwards. */
	Oid			seqid = RangeVarGetRelid(makeRangeVar(MAC_SCHEMA_NAME, MAC_POLICY_OID_SEQ_NAME, -1),
										 NoLock, false);
	int64		next = nextval_internal(seqid, false);

	/* Sequence values are 64 bits wide and policy ids 32. The lower bound also excludes 0, which
	   is InvalidOid, and the upper bound keeps ids within a signed int, so the messages that print
	   them with %d show them correctly. */
	if (next < 1 || next > (int64) PG_INT32_MAX)
		ereport(ERROR,
				(errcode(ERRCODE_SEQUENCE_GENERATOR_LIMIT_EXCEEDED),
				 errmsg("no policy id left in sequence \"%s\"", MAC_POLICY_OID_SEQ)));
	return (Oid) next;
}

Oid
InsertPolicyTuple(const char *name, const char *colname, bool hidden, bool enabled)
{
	/* Not initialised, unlike nulls. A column added to the table needs either a value or a null
	   flag here, or an undefined value would be stored. */
	Datum		values[Natts_mac_policy];
	bool		nulls[Natts_mac_policy] = {0};
	NameData	policyname;
	NameData	policycol;
	/* Sequence values are not given back on rollback, so an insert that fails after this point
	   leaves a gap in the ids. */
	Oid			policyid = next_policy_id();

	/* The values array holds pointers to these two local buffers. They have to exist until
	   insert_row has formed the tuple, which copies their contents. */
	namestrcpy(&policyname, name);
	namestrcpy(&policycol, colname);
	values[Anum_mac_policy_oid - 1] = ObjectIdGetDatum(policyid);
	values[Anum_mac_policy_name - 1] = NameGetDatum(&policyname);
	values[Anum_mac_policy_col_name - 1] = NameGetDatum(&policycol);
	values[Anum_mac_policy_col_hidden - 1] = BoolGetDatum(hidden);
	values[Anum_mac_policy_enable - 1] = BoolGetDatum(enabled);
	insert_row(MacPolicyRelationId, values, nulls);
	CommandCounterIncrement();
	return policyid;
}

/* Shared by levels and compartments through the common column layout, with catalogid choosing the
   table. */
static void
insert_element(Oid catalogid, Oid policyid, int16 id, const char *name)
{
	Datum		values[Natts_mac_level];
	bool		nulls[Natts_mac_level] = {0};
	NameData	elementname;

	namestrcpy(&elementname, name);
	values[Anum_mac_level_policy_oid - 1] = ObjectIdGetDatum(policyid);
	values[Anum_mac_level_id - 1] = Int16GetDatum(id);
	values[Anum_mac_level_name - 1] = NameGetDatum(&elementname);
	/* The alias starts out the same as the name; both columns are filled from one buffer. */
	values[Anum_mac_level_alias - 1] = NameGetDatum(&elementname);
	insert_row(catalogid, values, nulls);
	CommandCounterIncrement();
}

void
InsertLevelTuple(Oid policyid, int16 levelid, const char *name)
{
	insert_element(MacLevelRelationId, policyid, levelid, name);
}

void
InsertCompartmentTuple(Oid policyid, int16 compid, const char *name)
{
	insert_element(MacCompartmentRelationId, policyid, compid, name);
}

/* The schema argument is not needed: the table's oid names it. */
void
AddNewTableEnforceTuple(Oid policyid, Oid nspid, Oid relid)
{
	Datum		values[Natts_mac_enforcement];
	bool		nulls[Natts_mac_enforcement] = {0};

	/* Checked beforehand to give a readable message. The check and the insert are separate steps,
	   so a row that another session adds in between is left to the unique index. */
	if (has_policy_applied_to_rel(policyid, relid))
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_SCHEMA_NAME),
				 errmsg("table \"%s\" has already been applied policy",
						get_rel_name(relid))));
	values[Anum_mac_enforcement_policy_oid - 1] = ObjectIdGetDatum(policyid);
	values[Anum_mac_enforcement_relation_oid - 1] = ObjectIdGetDatum(relid);
	insert_row(MacPolicyEnforcementRelationId, values, nulls);
	CommandCounterIncrement();
}

/*
 * Replaces the columns marked in replace of the first row of catalogid
 * that matches the keys; false when there is none.
 */
static bool
modify_first_row(Oid catalogid, MacKeys *k, Datum *values, bool *nulls, bool *replace)
{
	MacScan		s;
	HeapTuple	tup;
	bool		found;

	scan_begin(&s, catalogid, RowExclusiveLock, k);
	tup = scan_next(&s);
	found = HeapTupleIsValid(tup);
	if (found)
	{
		HeapTuple	changed = heap_modify_tuple(tup, RelationGetDescr(s.rel), values,
												nulls, replace);

		/* heap_modify_tuple carries the old row's position over into the new tuple, so t_self
		   names the row to be replaced. The update raises an error if another session has changed
		   that row in the meantime. */
		CatalogTupleUpdate(s.rel, &changed->t_self, changed);
	}
	scan_end(&s);
	return found;
}

void
AlterPolicyTuple(Oid policyid, bool enabled)
{
	MacKeys		k = {0};
	Datum		values[Natts_mac_policy] = {0};
	bool		nulls[Natts_mac_policy] = {0};
	bool		replace[Natts_mac_policy] = {0};
	/* Raises the error for an unknown policy itself and supplies the name for the message below,
	   which is then needed only if the row disappears between this lookup and the update. */
	char	   *name = get_policy_name(policyid);

	key_oid(&k, Anum_mac_policy_oid, policyid);
	values[Anum_mac_policy_enable - 1] = BoolGetDatum(enabled);
	/* Only the flagged column is taken from values; the zeroed entries for the other columns are
	   ignored and the row keeps what it has. */
	replace[Anum_mac_policy_enable - 1] = true;
	if (!modify_first_row(MacPolicyRelationId, &k, values, nulls, replace))
		raise_syntax("policy \"%s\" does not exist", name);
	CommandCounterIncrement();
}

/*
 * Deletes the rows of catalogid that match the keys and pass accept (every
 * row when accept is NULL); first_only stops after one.  Returns the count.
 */
typedef bool (*row_filter) (MacScan *s, HeapTuple tup, void *arg);

static int
delete_rows(Oid catalogid, MacKeys *k, bool first_only, row_filter accept, void *arg)
{
	MacScan		s;
	HeapTuple	tup;
	int			deleted = 0;

	/* The snapshot is fixed when the scan starts, so the deletions made in the loop do not change
	   which rows it returns. */
	scan_begin(&s, catalogid, RowExclusiveLock, k);
	while (HeapTupleIsValid(tup = scan_next(&s)))
	{
		/* The filter sees the scan's current tuple and must not keep pointers into it. Rows it
		   turns down stay in place and are not counted. */
		if (accept && !accept(&s, tup, arg))
			continue;
		/* Until the command counter advances, a new scan would still see the deleted row, and
		   deleting it a second time would raise an error. That is why callers increment the
		   counter before further work on the table. */
		CatalogTupleDelete(s.rel, &tup->t_self);
		deleted++;
		if (first_only)
			break;
	}
	scan_end(&s);
	return deleted;
}

/* ----------------------------------------------------------------
 * Labels: writers
 * ----------------------------------------------------------------
 */
void
InsertLabelTuple(int32 labelid, Oid policyid, int16 level, const Bitmapset *comps)
{
	Datum		values[Natts_mac_label];
	bool		nulls[Natts_mac_label] = {0};

	values[Anum_mac_label_id - 1] = Int32GetDatum(labelid);
	values[Anum_mac_label_policy_oid - 1] = ObjectIdGetDatum(policyid);
	values[Anum_mac_label_level - 1] = Int16GetDatum(level);
	values[Anum_mac_label_comps - 1] = PointerGetDatum(bms_to_int2vector(comps));
	/* The null flag also keeps the unset entry of values from being read when the tuple is formed. */
	nulls[Anum_mac_label_reserved - 1] = true;
	insert_row(MacLabelRelationId, values, nulls);
	CommandCounterIncrement();
}

/* replaces the level and the compartments of the label's row */
void
AlterLabelTuple(int32 labelid, int16 level, const Bitmapset *comps)
{
	MacKeys		k = {0};
	Datum		values[Natts_mac_label] = {0};
	bool		nulls[Natts_mac_label] = {0};
	bool		replace[Natts_mac_label] = {0};

	key_int4(&k, Anum_mac_label_id, labelid);
	/* Level and compartments are replaced together, whatever they were before. The label id and
	   the policy are not flagged, so a label cannot move to another policy this way. */
	values[Anum_mac_label_level - 1] = Int16GetDatum(level);
	replace[Anum_mac_label_level - 1] = true;
	values[Anum_mac_label_comps - 1] = PointerGetDatum(bms_to_int2vector(comps));
	replace[Anum_mac_label_comps - 1] = true;
	if (!modify_first_row(MacLabelRelationId, &k, values, nulls, replace))
		raise_syntax("label id %d does not exist", labelid);
	CommandCounterIncrement();
}

void
RemoveLabelById(int32 labelid)
{
	MacKeys		k = {0};

	key_int4(&k, Anum_mac_label_id, labelid);
	/* Removing a label that is not there is an error, unlike in the generic deleters further down,
	   which accept zero rows. */
	if (delete_rows(MacLabelRelationId, &k, true, NULL, NULL) == 0)
		raise_syntax("label id %d does not exist", labelid);
	CommandCounterIncrement();
}

/* ----------------------------------------------------------------
 * User authorizations: writers
 * ----------------------------------------------------------------
 */

/* the level and compartment columns of a record, in column order */
static void
user_access_values(const MacUserAccess *a, Datum *values)
{
	/* Leaves the user, policy and privileges columns alone; the insert and the update set those
	   themselves where they need them. A new level or compartment column has to be added here, in
	   get_user_policy_access and in the comparisons of UpdateUserAccessTuple. */
	values[Anum_mac_user_max_level - 1] = Int16GetDatum(a->max_level);
	values[Anum_mac_user_min_write_level - 1] = Int16GetDatum(a->min_write_level);
	values[Anum_mac_user_def_level - 1] = Int16GetDatum(a->def_level);
	values[Anum_mac_user_row_level - 1] = Int16GetDatum(a->row_level);
	values[Anum_mac_user_max_read_comps - 1] = PointerGetDatum(bms_to_int2vector(a->max_read_comps));
	values[Anum_mac_user_max_write_comps - 1] = PointerGetDatum(bms_to_int2vector(a->max_write_comps));
	values[Anum_mac_user_def_comps - 1] = PointerGetDatum(bms_to_int2vector(a->def_comps));
	values[Anum_mac_user_row_comps - 1] = PointerGetDatum(bms_to_int2vector(a->row_comps));
	values[Anum_mac_user_min_write_comps - 1] = PointerGetDatum(bms_to_int2vector(a->min_write_comps));
}

void
InsertUserAccessTuple(Oid policyid, Oid userid, int16 privs, const MacUserAccess *access)
{
	Datum		values[Natts_mac_user];
	bool		nulls[Natts_mac_user] = {0};

	values[Anum_mac_user_user_oid - 1] = ObjectIdGetDatum(userid);
	values[Anum_mac_user_policy_oid - 1] = ObjectIdGetDatum(policyid);
	values[Anum_mac_user_privileges - 1] = Int16GetDatum(privs);
	user_access_values(access, values);
	insert_row(MacPolicyUserRelationId, values, nulls);
	CommandCounterIncrement();
}

/*
 * Replaces the privileges (unless privs is NULL) and every level and
 * compartment column whose value in newrec differs from oldrec.  False,
 * with nothing changed, when the row of (user, policy) is gone.
 */
bool
UpdateUserAccessTuple(Oid policyid, Oid userid, const int16 *privs,
					  const MacUserAccess *oldrec, const MacUserAccess *newrec)
{
	MacKeys		k = {0};
	Datum		values[Natts_mac_user] = {0};
	bool		nulls[Natts_mac_user] = {0};
	bool		replace[Natts_mac_user] = {0};
	bool		found;

	if (privs)
	{
		values[Anum_mac_user_privileges - 1] = Int16GetDatum(*privs);
		replace[Anum_mac_user_privileges - 1] = true;
	}
	/* All new values are filled in, but only those flagged below reach the row. If max_level goes
	   from 30 to 40 and def_level is 10 in both records, max_level is written and def_level keeps
	   whatever the row holds at that moment. */
	user_access_values(newrec, values);
	replace[Anum_mac_user_max_level - 1] = oldrec->max_level != newrec->max_level;
	replace[Anum_mac_user_min_write_level - 1] = oldrec->min_write_level != newrec->min_write_level;
	replace[Anum_mac_user_def_level - 1] = oldrec->def_level != newrec->def_level;
	replace[Anum_mac_user_row_level - 1] = oldrec->row_level != newrec->row_level;
	/* Sets are compared by content and not by pointer, and bms_equal treats NULL and an empty set
	   as equal. */
	replace[Anum_mac_user_max_read_comps - 1] = !bms_equal(oldrec->max_read_comps, newrec->max_read_comps);
	replace[Anum_mac_user_max_write_comps - 1] = !bms_equal(oldrec->max_write_comps, newrec->max_write_comps);
	replace[Anum_mac_user_def_comps - 1] = !bms_equal(oldrec->def_comps, newrec->def_comps);
	replace[Anum_mac_user_row_comps - 1] = !bms_equal(oldrec->row_comps, newrec->row_comps);
	replace[Anum_mac_user_min_write_comps - 1] = !bms_equal(oldrec->min_write_comps, newrec->min_write_comps);

	key_oid(&k, Anum_mac_user_user_oid, userid);
	key_oid(&k, Anum_mac_user_policy_oid, policyid);
	/* When no column is flagged, the row is still rewritten with its old contents, and the result
	   is true because the row exists. */
	found = modify_first_row(MacPolicyUserRelationId, &k, values, nulls, replace);
	CommandCounterIncrement();
	return found;
}

/* false when there was no row of (user, policy) */
bool
DeleteUserAccessTuple(Oid policyid, Oid userid)
{
	MacKeys		k = {0};
	int			deleted;

	key_oid(&k, Anum_mac_user_user_oid, userid);
	key_oid(&k, Anum_mac_user_policy_oid, policyid);
	/* A missing row is not an error here; the count becomes the return value, and
	   RemoveMacUserAccess ignores it. */
	deleted = delete_rows(MacPolicyUserRelationId, &k, false, NULL, NULL);
	CommandCounterIncrement();
	return deleted > 0;
}

/* for other modules: the authorization of the user for the policy goes */
void
RemoveMacUserAccess(Oid policyid, Oid userid)
{
	(void) DeleteUserAccessTuple(policyid, userid);
}

/* Deletes only the row in the policy table. Levels, compartments, labels, authorizations and
   enforcement rows of the policy are not touched here, and since no triggers fire on this path
   nothing else follows by itself. */
void
RemovePolicyByIdMac(Oid policyid)
{
	MacKeys		k = {0};

	key_oid(&k, Anum_mac_policy_oid, policyid);
	if (delete_rows(MacPolicyRelationId, &k, true, NULL, NULL) == 0)
		raise_syntax("policy Oid \"%d\" does not exist", (int) policyid);
	CommandCounterIncrement();
}

void
RemoveLevelById(Oid policyid, int16 levelid)
{
	MacKeys		k = {0};

	key_oid(&k, Anum_mac_level_policy_oid, policyid);
	key_int2(&k, Anum_mac_level_id, levelid);
	if (delete_rows(MacLevelRelationId, &k, true, NULL, NULL) == 0)
		raise_syntax("level %d does not exist in policy %d ", (int) levelid, (int) policyid);
	CommandCounterIncrement();
}

void
RemoveCompById(Oid policyid, int16 compid)
{
	MacKeys		k = {0};

	key_oid(&k, Anum_mac_level_policy_oid, policyid);
	key_int2(&k, Anum_mac_level_id, compid);
	if (delete_rows(MacCompartmentRelationId, &k, true, NULL, NULL) == 0)
		raise_syntax("compartment %d does not exist in policy %d", (int) compid, (int) policyid);
}

void
RemoveTablePolicyTuple(Oid policyid, Oid relid)
{
	MacKeys		k = {0};

	key_oid(&k, Anum_mac_enforcement_policy_oid, policyid);
	key_oid(&k, Anum_mac_enforcement_relation_oid, relid);
	if (delete_rows(MacPolicyEnforcementRelationId, &k, true, NULL, NULL) == 0)
	{
		/* get_rel_name returns NULL when the relation no longer exists, hence the "?" below.
		   get_policy_name raises its own error if the policy is missing too, and that message then
		   replaces this one. */
		char	   *relname = get_rel_name(relid);

		ereport(ERROR,
				(errcode(ERRCODE_INVALID_SCHEMA_NAME),
				 errmsg("table \"%s\" has not been applyed policy \"%s\"",
						relname ? relname : "?", get_policy_name(policyid))));
	}
}

/* Deletes every row whose oid column has the value; finding none is not an error. The caller must
   pass a column number that belongs to catalogid and is of type oid. */
void
DropObjectById(Oid catalogid, AttrNumber column, Oid value)
{
	MacKeys		k = {0};

	key_oid(&k, column, value);
	(void) delete_rows(catalogid, &k, false, NULL, NULL);
	CommandCounterIncrement();
}

/* As DropObjectById, narrowed by a second key on an int2 column, for example a policy together
   with a level id. */
void
DropObjectBy2Id(Oid catalogid, AttrNumber oidcolumn, Oid oidvalue,
				AttrNumber int2column, int16 int2value)
{
	MacKeys		k = {0};

	key_oid(&k, oidcolumn, oidvalue);
	key_int2(&k, int2column, int2value);
	(void) delete_rows(catalogid, &k, false, NULL, NULL);
	CommandCounterIncrement();
}

/* Carries the two values that vector_has_comp needs through the untyped argument of delete_rows. */
typedef struct CompFilter
{
	AttrNumber	column;
	int16		compid;
} CompFilter;

static bool
vector_has_comp(MacScan *s, HeapTuple tup, void *arg)
{
	CompFilter *f = arg;
	int2vector *vec = vector_column(s, tup, f->column);
	int			i;

	/* A null vector contains no compartment, so such a row is kept. */
	if (vec == NULL)
		return false;
	for (i = 0; i < vec->dim1; i++)
		if (vec->values[i] == f->compid)
			return true;
	return false;
}

/* Deletes whole rows and does not take the compartment out of the vector. For compid 20, a row
   holding 10 20 goes and a row holding 10 30 stays. */
void
DropObjectByCompId(Oid catalogid, AttrNumber oidcolumn, Oid oidvalue,
				   AttrNumber vectorcolumn, int16 compid)
{
	MacKeys		k = {0};
	/* The filter lives on this stack frame, which is enough because delete_rows has finished with
	   it before it returns. */
	CompFilter	f = {vectorcolumn, compid};

	key_oid(&k, oidcolumn, oidvalue);
	(void) delete_rows(catalogid, &k, false, vector_has_comp, &f);
	CommandCounterIncrement();
}

/* With column or value 0: whether the table has any row at all. */
bool
ObjectIsExistById(Oid catalogid, AttrNumber column, Oid value)
{
	MacKeys		k = {0};
	MacScan		s;
	bool		found;

	/* When either is 0, no key is added and the count stays 0, so the scan below accepts the first
	   row of any kind. */
	if (column != 0 && OidIsValid(value))
		key_oid(&k, column, value);
	scan_begin(&s, catalogid, RowExclusiveLock, &k);
	found = HeapTupleIsValid(scan_next(&s));
	scan_end(&s);
	return found;
}

/* ----------------------------------------------------------------
 * Listings
 * ----------------------------------------------------------------
 */

/* every row of catalogid into a tuple store; nothing while the id is 0 */
static void
list_catalog(FunctionCallInfo fcinfo, Oid catalogid)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	MacScan		s;
	HeapTuple	tup;

	/* Has to run before the early return: it creates the tuple store, and an empty store is what
	   makes the function return no rows. It also raises an error when the caller cannot accept a
	   set. */
	InitMaterializedSRF(fcinfo, MAT_SRF_USE_EXPECTED_DESC);
	if (!OidIsValid(catalogid))
		return;
	scan_begin(&s, catalogid, AccessShareLock, NULL);
	while (HeapTupleIsValid(tup = scan_next(&s)))
	{
		/* The column count comes from the result type the query expects, and columns are matched
		   by position. The SQL declaration must therefore list the table's columns in order with
		   the same types, and no more of them than the table has. */
		int			natts = rsinfo->setDesc->natts;
		Datum	   *values = palloc(sizeof(Datum) * natts);
		bool	   *nulls = palloc(sizeof(bool) * natts);
		int			i;

		for (i = 0; i < natts; i++)
			values[i] = column(&s, tup, i + 1, &nulls[i]);
		/* The tuple store makes its own copy of the row, so values that point into the current
		   tuple may go stale on the next scan_next. */
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}
	scan_end(&s);
}

Datum
GetTagwardenPolicy(PG_FUNCTION_ARGS)
{
	list_catalog(fcinfo, MacPolicyRelationId);
	/* The dummy result is ignored in materialize mode; the rows travel in the tuple store of the
	   result info. */
	return (Datum) 0;
}

Datum
GetTagwardenPolicyEnforcement(PG_FUNCTION_ARGS)
{
	list_catalog(fcinfo, MacPolicyEnforcementRelationId);
	return (Datum) 0;
}

/* ----------------------------------------------------------------
 * Object labels
 * ----------------------------------------------------------------
 */
void
InsertObjLabelTuple(Oid policyid, const char *policyname, const char *objtype,
					Oid nspid, Oid objid, int32 labelid)
{
	Datum		values[Natts_mac_obj];
	bool		nulls[Natts_mac_obj] = {0};
	NameData	pname;
	NameData	tname;

	/* The policy's name is stored next to its oid as the caller passed it; it is not looked up or
	   compared with the policy table here. */
	namestrcpy(&pname, policyname);
	namestrcpy(&tname, objtype);
	values[Anum_mac_obj_policy_oid - 1] = ObjectIdGetDatum(policyid);
	values[Anum_mac_obj_policy_name - 1] = NameGetDatum(&pname);
	values[Anum_mac_obj_type - 1] = NameGetDatum(&tname);
	values[Anum_mac_obj_schema_oid - 1] = ObjectIdGetDatum(nspid);
	values[Anum_mac_obj_oid - 1] = ObjectIdGetDatum(objid);
	values[Anum_mac_obj_label_id - 1] = Int32GetDatum(labelid);
	insert_row(MacObjRelationId, values, nulls);
	CommandCounterIncrement();
}

/* deletes the first label row of the object; false when it has none */
bool
DeleteObjLabelTuple(Oid policyid, Oid nspid, Oid objid)
{
	MacKeys		k = {0};
	int			deleted;

	/* These three keys use up all the slots of MacKeys; a fourth condition would need larger
	   arrays there. */
	key_oid(&k, Anum_mac_obj_policy_oid, policyid);
	key_oid(&k, Anum_mac_obj_schema_oid, nspid);
	key_oid(&k, Anum_mac_obj_oid, objid);
	deleted = delete_rows(MacObjRelationId, &k, true, NULL, NULL);
	CommandCounterIncrement();
	return deleted > 0;
}

/* an object label row of a view (arg true) or of a function or procedure */
static bool
obj_type_is(MacScan *s, HeapTuple tup, void *arg)
{
	bool		view = *(bool *) arg;
	const char *type = NameStr(*DatumGetName(column_notnull(s, tup, Anum_mac_obj_type)));

	if (view)
		return pg_strcasecmp(type, "view") == 0;
	/* Types are compared without regard to case. A row of any other type matches neither branch
	   and is therefore kept whichever kind of object is dropped. */
	return pg_strcasecmp(type, "function") == 0 || pg_strcasecmp(type, "procedure") == 0;
}

/*
 * Deletes the rows that name an object being dropped: for a relation
 * (relation true) its rows in the enforcement table and its labels as a
 * view, for a routine its labels as a function or procedure.  Either table
 * oid may be 0 to skip it.  The drop that calls this makes its own
 * command-counter increments.
 */
void
ForgetDroppedObjectRows(Oid enforcementid, Oid objectsid, Oid objid, bool relation)
{
	MacKeys		k = {0};

	/* Oids are unique only within one system catalog, so a routine may have the same oid as a
	   table. Skipping this step for routines keeps that table's enforcement rows. */
	if (relation && OidIsValid(enforcementid))
	{
		key_oid(&k, Anum_mac_enforcement_relation_oid, objid);
		(void) delete_rows(enforcementid, &k, false, NULL, NULL);
	}
	if (OidIsValid(objectsid))
	{
		/* A separate key set, because k may already hold the key for the enforcement table and
		   another key would be added to it. */
		MacKeys		ko = {0};

		/* The key matches the oid alone, which a view and a routine may share. The filter then
		   picks the rows of the right kind, with relation passed by address as its argument. */
		key_oid(&ko, Anum_mac_obj_oid, objid);
		(void) delete_rows(objectsid, &ko, false, obj_type_is, &relation);
	}
}
