/*
 * policy_session.c
 *	  The session's label caches: for every policy the session user is
 *	  authorized for, the user's labels and privileges, and for every label
 *	  of those policies the access mask that the row-mediation functions
 *	  test.  Also the SQL functions that compute a new row's default label
 *	  and the bounds of the readable label ids, and the functions that show
 *	  and change the session's labels.
 *
 * The caches live in the process-long context "MAC Session" and are
 * rebuilt from the catalog at every synchronisation: at the start of every
 * statement the client sends (through the server's session-sync hook), at
 * every query level the rewriter visits, and after the session changes
 * its own labels.  Per row, a mediation costs two hash look-ups.
 */
#include "postgres.h"

#include "access/htup_details.h"
#include "access/parallel.h"
#include "access/xact.h"
#include "common/int.h"
#include "funcapi.h"
#include "lib/stringinfo.h"
#include "miscadmin.h"
#include "postmaster/autovacuum.h"
#include "replication/logicallauncher.h"
#include "replication/walsender.h"
#include "storage/lmgr.h"
#include "storage/proc.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/hsearch.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"

#include "tagwarden.h"

PG_FUNCTION_INFO_V1(GenDefaultLabelValue);
PG_FUNCTION_INFO_V1(GetPolicyReadMaxLabelId);
PG_FUNCTION_INFO_V1(GetPolicyReadMINLabelId);
PG_FUNCTION_INFO_V1(ShowLabel);
PG_FUNCTION_INFO_V1(ShowLabelLookup);
PG_FUNCTION_INFO_V1(ShowLabelMediation);
PG_FUNCTION_INFO_V1(SetLabel);
PG_FUNCTION_INFO_V1(SetRowLabel);

/* ----------------------------------------------------------------
 * Cache records
 * ----------------------------------------------------------------
 */

/* an entry of each hash table: the key and the record it leads to */
typedef struct MacHashEntry
{
	uint32		key;
	void	   *record;
} MacHashEntry;

typedef struct MacSessionLabel
{
	MacHashEntry *entry;
	Oid			userid;
	MacLabel   *max_read;
	MacLabel   *max_write;
	MacLabel   *min_write;
	MacLabel   *read;
	MacLabel   *write;
	MacLabel   *row;
	int16		privs;
} MacSessionLabel;

typedef struct MacLabelLookupInfo
{
	MacHashEntry *entry;
	int32		def_row_label_id;
	int32		max_label_id;
	int32		min_label_id;
	int32		label_count;
} MacLabelLookupInfo;

typedef struct MacLabelMediation
{
	MacHashEntry *entry;
	Oid			policyid;
	int32		mask;
} MacLabelMediation;

static MemoryContext mac_session_cxt = NULL;

/* catalog reads of one synchronisation; emptied at its start and end */
static MemoryContext mac_sync_cxt = NULL;

static HTAB *session_labels = NULL;
static HTAB *lookup_infos = NULL;
static HTAB *mediations = NULL;

#define HAS_PRIV(s, bit)	(((s)->privs & (bit)) != 0)

static HTAB *
create_table(const char *name, long size)
{
	HASHCTL		ctl;

	ctl.keysize = sizeof(uint32);
	ctl.entrysize = sizeof(MacHashEntry);
	ctl.hcxt = mac_session_cxt;
	return hash_create(name, size, &ctl, HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
}

static void
create_caches(void)
{
	if (mac_session_cxt != NULL)
		ereport(FATAL, (errmsg("mac memory context initialize multi-times")));
	mac_session_cxt = AllocSetContextCreate(TopMemoryContext, "MAC Session",
											0, 8192, 8 * 1024 * 1024);
	mac_sync_cxt = AllocSetContextCreate(mac_session_cxt, "MAC Session sync",
										 ALLOCSET_DEFAULT_SIZES);
	session_labels = create_table("User Session Label", 8);
	lookup_infos = create_table("Label Lookup Info", 8);
	mediations = create_table("Label Mediation", 128);
}

/* enters record under key; an existing entry is overwritten after a warning */
static void
enter_record(HTAB *table, uint32 key, void *record, MacHashEntry **backp,
			 const char *warning)
{
	bool		found;
	MacHashEntry *entry = hash_search(table, &key, HASH_ENTER, &found);

	if (found)
		ereport(WARNING, (errmsg("%s", warning)));
	entry->record = record;
	*backp = entry;
}

static void
remove_entry(HTAB *table, uint32 key, const char *warning)
{
	bool		found;

	(void) hash_search(table, &key, HASH_REMOVE, &found);
	if (!found)
		ereport(WARNING, (errmsg("%s", warning)));
}

static void *
find_record(HTAB *table, uint32 key)
{
	MacHashEntry *entry;

	if (table == NULL)
		return NULL;
	entry = hash_search(table, &key, HASH_FIND, NULL);
	return entry ? entry->record : NULL;
}

static MacLabel *
cache_label(const MacLabel *label)
{
	MemoryContext old = MemoryContextSwitchTo(mac_session_cxt);
	MacLabel   *copy = copy_mac_label(label);

	MemoryContextSwitchTo(old);
	return copy;
}

static void
free_session_label(MacSessionLabel *s)
{
	free_mac_label(s->max_read);
	free_mac_label(s->max_write);
	free_mac_label(s->min_write);
	free_mac_label(s->read);
	free_mac_label(s->write);
	free_mac_label(s->row);
	pfree(s);
}

static void
remove_session_label(MacSessionLabel *s)
{
	remove_entry(session_labels, s->entry->key,
				 "trying to delete session label that does not exist");
	free_session_label(s);
}

/* every record of the table is removed and freed */
static void
empty_table(HTAB *table, const char *warning)
{
	HASH_SEQ_STATUS status;
	MacHashEntry *entry;

	hash_seq_init(&status, table);
	while ((entry = hash_seq_search(&status)) != NULL)
	{
		void	   *record = entry->record;

		remove_entry(table, entry->key, warning);
		if (table == session_labels)
			free_session_label(record);
		else
			pfree(record);
	}
}

/* ----------------------------------------------------------------
 * Building the caches
 * ----------------------------------------------------------------
 */

/* the session record of the user's authorization, or NULL when there is none */
static MacSessionLabel *
MakeSessionLabel(Oid policyid, Oid userid)
{
	MacUserAccess access;
	MacSessionLabel *s;
	MemoryContext old;

	if (!get_user_policy_access(policyid, userid, &access))
		return NULL;
	old = MemoryContextSwitchTo(mac_session_cxt);
	s = palloc0(sizeof(MacSessionLabel));
	s->userid = userid;
	s->max_read = make_mac_label(access.max_level, access.max_read_comps);
	s->max_write = make_mac_label(access.max_level, access.max_write_comps);
	s->min_write = make_mac_label(access.min_write_level, access.min_write_comps);
	{
		MacLabel	def = {access.def_level, access.def_comps};

		s->read = merge_label(&def, s->min_write, MAC_MERGE_LOWER_COMMON);
	}
	s->write = make_mac_label(access.max_level, access.max_write_comps);
	s->row = make_mac_label(access.row_level, access.row_comps);
	MemoryContextSwitchTo(old);
	s->privs = get_user_policy_privilege(policyid, userid);
	return s;
}

/*
 * Whether the labels a session chose under old stay valid under the new
 * authorization: only when nothing was narrowed, that is when the new
 * maximum labels dominate the old ones and the new minimum write label is
 * dominated by the old one.  A change sideways (a compartment taken away
 * and another given) counts as narrowed.
 */
static bool
session_labels_still_valid(const MacSessionLabel *old, const MacSessionLabel *new)
{
	return old->userid == new->userid &&
		dominates(new->max_read, old->max_read) &&
		dominates(new->max_write, old->max_write) &&
		dominates(old->min_write, new->min_write);
}

static void
refresh_session_labels(void)
{
	Oid			userid = GetSessionUserId();
	List	   *policies = get_all_user_accesses(userid);
	HASH_SEQ_STATUS status;
	MacHashEntry *entry;
	ListCell   *lc;

	if (policies == NIL)
	{
		empty_table(session_labels, "trying to delete session label that does not exist");
		return;
	}

	hash_seq_init(&status, session_labels);
	while ((entry = hash_seq_search(&status)) != NULL)
	{
		if (!list_member_oid(policies, (Oid) entry->key))
			remove_session_label(entry->record);
	}

	foreach(lc, policies)
	{
		Oid			policyid = lfirst_oid(lc);
		MacSessionLabel *new;
		MacSessionLabel *old;

		LockPolicyObject(policyid, AccessShareLock);
		new = MakeSessionLabel(policyid, userid);
		if (new != NULL)
		{
			old = find_record(session_labels, policyid);
			if (old != NULL && session_labels_still_valid(old, new))
			{
				MemoryContext oldcxt;
				MacLabel   *read;

				free_mac_label(old->max_read);
				free_mac_label(old->max_write);
				free_mac_label(old->min_write);
				old->max_read = cache_label(new->max_read);
				old->max_write = cache_label(new->max_write);
				old->min_write = cache_label(new->min_write);
				oldcxt = MemoryContextSwitchTo(mac_session_cxt);
				read = merge_label(old->read, new->min_write, MAC_MERGE_LOWER_COMMON);
				MemoryContextSwitchTo(oldcxt);
				free_mac_label(old->read);
				old->read = read;
				old->privs = new->privs;
				free_session_label(new);
			}
			else
			{
				if (old != NULL)
					remove_session_label(old);
				enter_record(session_labels, policyid, new, &new->entry,
							 "trying to insert a session label that already exists");
			}
		}
		UnlockDatabaseObject(MacPolicyRelationId, policyid, 0, AccessShareLock);
	}
}

typedef struct RowCandidate
{
	int32		id;
	MacLabel   *label;
} RowCandidate;

static void
BuildLabelMediation(Oid policyid, MacSessionLabel *s)
{
	MacLabelLookupInfo *info;
	List	   *labels;
	List	   *candidates = NIL;
	ListCell   *lc;
	int32		count = 0;
	int32		lowest = 0;
	int32		highest = 0;
	int32		def_row = 0;

	LockPolicyObject(policyid, AccessShareLock);
	labels = get_policy_labels(policyid);
	foreach(lc, labels)
	{
		MacPolicyLabel *pl = lfirst(lc);
		MacLabel   *label = &pl->label;
		MacLabelMediation *m;
		int32		mask;
		bool		writable;

		if (!dominates(s->max_read, label))
			continue;
		if (dominates(s->read, label))
			mask = MAC_ACCESS_READ;
		else
		{
			mask = HAS_PRIV(s, MAC_PRIV_READ) ? 0x43 : 0;
			if (HAS_PRIV(s, MAC_PRIV_FULL))
				mask |= 0x83;
		}
		writable = dominates(s->write, label) && dominates(label, s->min_write);
		if (writable)
			mask |= MAC_ACCESS_WRITE | MAC_ACCESS_INSERT;
		else if (HAS_PRIV(s, MAC_PRIV_FULL))
			mask |= 0x8C | 0xB0;

		m = MemoryContextAlloc(mac_session_cxt, sizeof(MacLabelMediation));
		m->policyid = policyid;
		m->mask = mask;
		enter_record(mediations, (uint32) pl->id, m, &m->entry,
					 "trying to insert a label mediation that already exists");
		if (count++ == 0)
			lowest = highest = pl->id;
		else
		{
			lowest = Min(lowest, pl->id);
			highest = Max(highest, pl->id);
		}
		if ((mask & MAC_ACCESS_INSERT) && dominates(s->row, label))
		{
			RowCandidate *c = palloc(sizeof(RowCandidate));

			c->id = pl->id;
			c->label = label;
			candidates = lappend(candidates, c);
		}
	}

	/* the default row label: the candidate above every other one */
	foreach(lc, candidates)
	{
		RowCandidate *c = lfirst(lc);
		ListCell   *other;
		bool		above_all = true;

		foreach(other, candidates)
		{
			RowCandidate *o = lfirst(other);

			if (o != c && !strictly_dominates(c->label, o->label))
			{
				above_all = false;
				break;
			}
		}
		if (above_all)
		{
			def_row = c->id;
			break;
		}
	}

	info = MemoryContextAlloc(mac_session_cxt, sizeof(MacLabelLookupInfo));
	info->def_row_label_id = def_row;
	info->max_label_id = highest;
	info->min_label_id = lowest;
	info->label_count = count;
	enter_record(lookup_infos, policyid, info, &info->entry,
				 "trying to insert a label into lookup information that already exists");
	UnlockDatabaseObject(MacPolicyRelationId, policyid, 0, AccessShareLock);
}

/*
 * Whether this process serves a client whose session the caches follow:
 * a client's backend, or a parallel worker of one, which builds the same
 * caches for the leader's session user and takes the leader's session
 * labels from the leader's settings (below).
 */
static bool
client_process(void)
{
	return IsUnderPostmaster && !IsBootstrapProcessingMode() &&
		!IsAutoVacuumLauncherProcess() && !IsAutoVacuumWorkerProcess() &&
		(!IsBackgroundWorker || IsParallelWorker()) && !am_walsender &&
		!IsLogicalLauncher() && OidIsValid(GetUserId());
}

/* ----------------------------------------------------------------
 * The session labels in parallel workers
 *
 * The labels a session chose (SetLabel, SetRowLabel) live in its own
 * process.  The leader keeps them, after every synchronisation, in the
 * hidden superuser-only setting tagwarden.session_labels, which the server
 * hands to each parallel worker with the rest of the session's settings;
 * a worker builds its caches from the catalog like the leader and then
 * takes the read and row labels from the setting, so its masks are the
 * leader's.  The text is "policy/read/row;" per policy, each label
 * "level" followed by ".compartment" per compartment.
 * ----------------------------------------------------------------
 */
char	   *MacSessionLabelsSetting = NULL;

static void
append_label(StringInfo buf, const MacLabel *label)
{
	int			comp = -1;

	appendStringInfo(buf, "%d", (int) label->level);
	while ((comp = bms_next_member(label->comps, comp)) >= 0)
		appendStringInfo(buf, ".%d", comp);
}

static char *
session_labels_text(void)
{
	StringInfoData buf;
	HASH_SEQ_STATUS status;
	MacHashEntry *entry;
	List	   *keys = NIL;
	ListCell   *lc;

	/* in the order of the policies, so that the text is stable */
	hash_seq_init(&status, session_labels);
	while ((entry = hash_seq_search(&status)) != NULL)
		keys = lappend_oid(keys, (Oid) entry->key);
	list_sort(keys, list_oid_cmp);
	initStringInfo(&buf);
	foreach(lc, keys)
	{
		MacSessionLabel *s = find_record(session_labels, lfirst_oid(lc));

		appendStringInfo(&buf, "%u/", lfirst_oid(lc));
		append_label(&buf, s->read);
		appendStringInfoChar(&buf, '/');
		append_label(&buf, s->row);
		appendStringInfoChar(&buf, ';');
	}
	list_free(keys);
	return buf.data;
}

/* the leader: the setting follows the session's labels */
static void
publish_session_labels(void)
{
	char	   *text;

	if (IsParallelWorker() || IsInParallelMode())
		return;
	text = session_labels_text();
	if (MacSessionLabelsSetting == NULL || strcmp(text, MacSessionLabelsSetting) != 0)
		(void) set_config_option("tagwarden.session_labels", text, PGC_SUSET,
								 PGC_S_SESSION, GUC_ACTION_SET, true, 0, false);
	pfree(text);
}

/* one label of the text, up to '/', ';' or the end; NULL when malformed */
static MacLabel *
parse_label(const char **p)
{
	char	   *end;
	long		level = strtol(*p, &end, 10);
	Bitmapset  *comps = NULL;

	if (end == *p || level < MAC_MIN_LEVEL_ID || level > MAC_MAX_LEVEL_ID)
		return NULL;
	*p = end;
	while (**p == '.')
	{
		const char *start = *p + 1;
		long		comp = strtol(start, &end, 10);

		if (end == start || comp < MAC_MIN_COMP_ID || comp > MAC_MAX_COMP_ID)
			return NULL;
		comps = bms_add_member(comps, (int) comp);
		*p = end;
	}
	return make_mac_label((int16) level, comps);
}

/* a parallel worker: the leader's read and row labels replace the defaults */
static void
adopt_leader_labels(void)
{
	const char *p = MacSessionLabelsSetting;
	MemoryContext old;

	if (!IsParallelWorker() || p == NULL)
		return;
	old = MemoryContextSwitchTo(mac_session_cxt);
	while (*p != '\0')
	{
		char	   *end;
		unsigned long policyid = strtoul(p, &end, 10);
		MacLabel   *read = NULL;
		MacLabel   *row = NULL;
		MacSessionLabel *s;

		p = end;
		if (*p == '/')
		{
			p++;
			read = parse_label(&p);
		}
		if (read != NULL && *p == '/')
		{
			p++;
			row = parse_label(&p);
		}
		if (row == NULL || *p != ';')
			break;				/* not the leader's text: the defaults stay */
		p++;
		s = find_record(session_labels, (uint32) policyid);
		if (s != NULL)
		{
			free_mac_label(s->read);
			free_mac_label(s->row);
			s->read = read;
			s->row = row;
		}
	}
	MemoryContextSwitchTo(old);
}

/*
 * Rebuilds the caches from the catalog.  With clean_snapshots, the
 * snapshot the catalog reads took is dropped afterwards, so that a sync at
 * the start of a transaction leaves no snapshot behind; the catalog reads
 * never take the transaction's own snapshot (see policy_syscat.c).
 */
/* counts the rebuilds of the caches, so that a call may keep what it read */
static uint64 sync_generation = 0;

void
SyncMacSession(bool clean_snapshots)
{
	MemoryContext old;
	HASH_SEQ_STATUS status;
	MacHashEntry *entry;
	MacActivation state;

	if (!client_process())
		return;
	state = MacActivationState();
	if (state == MAC_OFF)
		return;
	if (mac_session_cxt == NULL)
		create_caches();

	/*
	 * An extension whose catalog is incomplete leaves the session without
	 * labels (nothing is readable) but never stops the statement: a sync
	 * runs before every statement, and the one that repairs the extension
	 * must get through.
	 */
	if (state == MAC_BROKEN)
	{
		empty_table(session_labels, "trying to delete session label that does not exist");
		empty_table(lookup_infos, "trying to delete label from lookup information that does not exist");
		empty_table(mediations, "trying to delete label mediation that does not exist");
		return;
	}

	empty_table(lookup_infos, "trying to delete label from lookup information that does not exist");
	empty_table(mediations, "trying to delete label mediation that does not exist");

	MemoryContextReset(mac_sync_cxt);
	old = MemoryContextSwitchTo(mac_sync_cxt);
	refresh_session_labels();
	adopt_leader_labels();
	hash_seq_init(&status, session_labels);
	while ((entry = hash_seq_search(&status)) != NULL)
		BuildLabelMediation((Oid) entry->key, entry->record);
	MemoryContextSwitchTo(old);
	MemoryContextReset(mac_sync_cxt);
	publish_session_labels();
	sync_generation++;

	if (clean_snapshots)
		InvalidateCatalogSnapshot();
}

/* ----------------------------------------------------------------
 * Look-ups for the mediation functions and the rewriter
 * ----------------------------------------------------------------
 */

/*
 * The module may be loaded in the middle of a statement, by the first
 * call of one of its functions; the statement's sync then found no hook
 * yet.  The first look-up of the process builds the caches itself.
 */
static void
ensure_synced(void)
{
	/* tried once per transaction: with access control off it stays NULL */
	static LocalTransactionId tried_in = InvalidLocalTransactionId;

	if (session_labels == NULL && MyProc->lxid != tried_in)
	{
		tried_in = MyProc->lxid;
		SyncMacSession(false);
	}
}

static int32
privilege_mask(const MacSessionLabel *s)
{
	int32		mask = HAS_PRIV(s, MAC_PRIV_READ) ? 0x43 : 0;

	if (HAS_PRIV(s, MAC_PRIV_FULL))
		mask |= 0xBF;
	return mask;
}

static bool
label_id_in_range(int32 id)
{
	return id >= MAC_MIN_LABEL_ID && id <= MAC_MAX_LABEL_ID;
}

int32
LookupLabelAccessResults(Oid policyid, bool isnull, int32 labelid)
{
	MacSessionLabel *s;
	MacLabelMediation *m;

	ensure_synced();
	s = find_record(session_labels, policyid);
	if (s == NULL)
		return 0;
	if (!isnull && label_id_in_range(labelid))
	{
		m = find_record(mediations, (uint32) labelid);
		if (m != NULL && m->policyid == policyid)
			return m->mask;
	}
	return privilege_mask(s);
}

int32
LookupLabelInsertResults(Oid policyid, bool isnull, int32 labelid)
{
	return LookupLabelAccessResults(policyid, isnull, labelid);
}

int32
LookupLabelUpdateResults(Oid policyid, bool oldnull, int32 oldid, bool newnull, int32 newid)
{
	MacSessionLabel *s;
	int32		full = 0;
	MacLabel   *o;
	MacLabel   *n;
	Oid			opolicy = InvalidOid;
	Oid			npolicy = InvalidOid;
	int32		r;

	ensure_synced();
	s = find_record(session_labels, policyid);
	if (s == NULL)
		return 0;
	if (HAS_PRIV(s, MAC_PRIV_FULL))
		full = 0xF80;
	if (oldnull || newnull)
		return full;
	if (oldid == newid)
		return MAC_UPDATE_LEVEL | MAC_UPDATE_COMPS;
	if (!label_id_in_range(oldid) || !label_id_in_range(newid))
		return full;
	o = get_label_and_policy(oldid, &opolicy);
	n = get_label_and_policy(newid, &npolicy);
	if (o == NULL || n == NULL || opolicy != npolicy)
		return full;

	r = MAC_UPDATE_LEVEL | MAC_UPDATE_COMPS;
	if (n->level > o->level)
		r = (HAS_PRIV(s, MAC_PRIV_WRITEUP) ? 0x1700 : MAC_UPDATE_COMPS) | full;
	else if (n->level < o->level)
		r = (HAS_PRIV(s, MAC_PRIV_WRITEDOWN) ? 0x2700 : MAC_UPDATE_COMPS) | full;
	if (!bms_equal(o->comps, n->comps))
	{
		r &= ~MAC_UPDATE_COMPS;
		if (HAS_PRIV(s, MAC_PRIV_WRITEACROSS))
			r |= 0x4C00;
		r |= full;
	}
	if (full == 0 && !(dominates(s->max_write, n) && dominates(n, s->min_write)))
		r = 0;
	free_mac_label(o);
	free_mac_label(n);
	return r;
}

bool
need_mac_indexable_quals(Oid policyid)
{
	MacSessionLabel *s;

	ensure_synced();
	s = find_record(session_labels, policyid);

	return s == NULL || !(HAS_PRIV(s, MAC_PRIV_READ) || HAS_PRIV(s, MAC_PRIV_FULL));
}

static MacLabelLookupInfo *
lookup_info(Oid policyid)
{
	ensure_synced();
	return find_record(lookup_infos, policyid);
}

int32
get_policy_row_label_id(Oid policyid)
{
	MacLabelLookupInfo *info = lookup_info(policyid);

	return info ? info->def_row_label_id : 0;
}

int32
get_policy_read_max_label_id(Oid policyid)
{
	MacLabelLookupInfo *info = lookup_info(policyid);

	return info ? info->max_label_id : 0;
}

int32
get_policy_read_min_label_id(Oid policyid)
{
	MacLabelLookupInfo *info = lookup_info(policyid);

	return info ? info->min_label_id : 0;
}

/* ----------------------------------------------------------------
 * SQL functions over the lookup information
 * ----------------------------------------------------------------
 */
static Oid
lookup_policy_arg(FunctionCallInfo fcinfo)
{
	if (PG_ARGISNULL(0) || PG_GETARG_OID(0) == InvalidOid)
		ereport(ERROR,
				(errcode(ERRCODE_SYNTAX_ERROR),
				 errmsg("policy id is invalid")));
	ensure_synced();
	if (lookup_infos == NULL)
		ereport(ERROR, (errmsg("may not load tagwarden module")));
	return PG_GETARG_OID(0);
}

Datum
GenDefaultLabelValue(PG_FUNCTION_ARGS)
{
	int32		id = get_policy_row_label_id(lookup_policy_arg(fcinfo));

	if (id == 0)
		ereport(WARNING,
				(errmsg("can not compute a valid default label using session row label")));
	PG_RETURN_INT32(id);
}

/*
 * The lowest and highest readable label of a policy are constants of the
 * statement: the label filter of a scan calls these functions for every
 * row with the same policy, so each call site keeps its answer until the
 * caches are rebuilt (at the next statement) or the policy differs.
 */
typedef struct LabelBound
{
	Oid			policyid;
	uint64		generation;
	int32		value;
} LabelBound;

static Datum
label_bound(FunctionCallInfo fcinfo, int32 (*lookup) (Oid policyid))
{
	LabelBound *b = fcinfo->flinfo->fn_extra;
	Oid			policyid;

	if (b != NULL && !PG_ARGISNULL(0) && b->policyid == PG_GETARG_OID(0) &&
		b->generation == sync_generation && session_labels != NULL)
		PG_RETURN_INT32(b->value);
	policyid = lookup_policy_arg(fcinfo);
	if (b == NULL)
	{
		b = MemoryContextAlloc(fcinfo->flinfo->fn_mcxt, sizeof(LabelBound));
		fcinfo->flinfo->fn_extra = b;
	}
	b->value = lookup(policyid);
	b->policyid = policyid;
	b->generation = sync_generation;
	PG_RETURN_INT32(b->value);
}

Datum
GetPolicyReadMaxLabelId(PG_FUNCTION_ARGS)
{
	return label_bound(fcinfo, get_policy_read_max_label_id);
}

Datum
GetPolicyReadMINLabelId(PG_FUNCTION_ARGS)
{
	return label_bound(fcinfo, get_policy_read_min_label_id);
}

/* ----------------------------------------------------------------
 * Showing the caches
 * ----------------------------------------------------------------
 */

/*
 * The rows are made on the first call, one list of datum arrays, and
 * handed out one per call: no hash scan stays open between calls, and a
 * synchronisation during the listing changes nothing already listed.
 */
typedef struct ShowRow
{
	Datum		values[9];
	bool		nulls[9];
} ShowRow;

typedef void (*show_fill) (MacHashEntry *entry, ShowRow *row);

static Datum
show_cache(FunctionCallInfo fcinfo, const char *action, HTAB **table, show_fill fill)
{
	FuncCallContext *funcctx;
	List	   *rows;

	if (SRF_IS_FIRSTCALL())
	{
		MemoryContext old;
		TupleDesc	desc;

		MacPermissionCheck(action);
		funcctx = SRF_FIRSTCALL_INIT();
		old = MemoryContextSwitchTo(funcctx->multi_call_memory_ctx);
		if (get_call_result_type(fcinfo, NULL, &desc) != TYPEFUNC_COMPOSITE)
			elog(ERROR, "return type must be a row type");
		funcctx->tuple_desc = BlessTupleDesc(desc);
		rows = NIL;
		if (*table != NULL)
		{
			HASH_SEQ_STATUS status;
			MacHashEntry *entry;

			hash_seq_init(&status, *table);
			while ((entry = hash_seq_search(&status)) != NULL)
			{
				ShowRow    *row = palloc0(sizeof(ShowRow));

				fill(entry, row);
				rows = lappend(rows, row);
			}
		}
		funcctx->user_fctx = rows;
		MemoryContextSwitchTo(old);
	}
	funcctx = SRF_PERCALL_SETUP();
	rows = funcctx->user_fctx;
	if (funcctx->call_cntr < (uint64) list_length(rows))
	{
		ShowRow    *row = list_nth(rows, (int) funcctx->call_cntr);

		SRF_RETURN_NEXT(funcctx, HeapTupleGetDatum(heap_form_tuple(funcctx->tuple_desc,
																   row->values,
																   row->nulls)));
	}
	SRF_RETURN_DONE(funcctx);
}

static Datum
label_text(Oid policyid, const MacLabel *label)
{
	return CStringGetTextDatum(MacLabelToCString(policyid, label));
}

static void
fill_session_label(MacHashEntry *entry, ShowRow *row)
{
	MacSessionLabel *s = entry->record;
	Oid			policyid = (Oid) entry->key;

	row->values[0] = ObjectIdGetDatum(policyid);
	row->values[1] = ObjectIdGetDatum(GetSessionUserId());
	row->values[2] = CStringGetTextDatum(MacPrivsToCstringPrivs(s->privs));
	row->values[3] = label_text(policyid, s->max_read);
	row->values[4] = label_text(policyid, s->max_write);
	row->values[5] = label_text(policyid, s->min_write);
	row->values[6] = label_text(policyid, s->read);
	row->values[7] = label_text(policyid, s->write);
	row->values[8] = label_text(policyid, s->row);
}

static void
fill_lookup_info(MacHashEntry *entry, ShowRow *row)
{
	MacLabelLookupInfo *info = entry->record;

	row->values[0] = ObjectIdGetDatum((Oid) entry->key);
	row->values[1] = Int32GetDatum(info->def_row_label_id);
	row->values[2] = Int32GetDatum(info->max_label_id);
	row->values[3] = Int32GetDatum(info->min_label_id);
	row->values[4] = Int32GetDatum(info->label_count);
}

static void
fill_mediation(MacHashEntry *entry, ShowRow *row)
{
	MacLabelMediation *m = entry->record;

	row->values[0] = Int32GetDatum((int32) entry->key);
	row->values[1] = ObjectIdGetDatum(m->policyid);
	row->values[2] = Int32GetDatum(m->mask);
}

Datum
ShowLabel(PG_FUNCTION_ARGS)
{
	return show_cache(fcinfo, "show label", &session_labels, fill_session_label);
}

Datum
ShowLabelLookup(PG_FUNCTION_ARGS)
{
	return show_cache(fcinfo, "show label lookup", &lookup_infos, fill_lookup_info);
}

Datum
ShowLabelMediation(PG_FUNCTION_ARGS)
{
	return show_cache(fcinfo, "show lable mediation", &mediations, fill_mediation);
}

/* ----------------------------------------------------------------
 * Changing the session's labels
 * ----------------------------------------------------------------
 */

/* steps shared by SetLabel and SetRowLabel: the record and the new label */
static MacSessionLabel *
session_label_to_set(FunctionCallInfo fcinfo, const char *action, MacLabel **label,
					 char **text)
{
	char	   *policyname;
	Oid			policyid;
	MacSessionLabel *s;

	MacPermissionCheck(action);
	policyname = CheckPolicyNameArg(PG_ARGISNULL(0), PG_ARGISNULL(0) ? (Datum) 0 : PG_GETARG_DATUM(0));
	*text = CheckLabelStrArg(PG_ARGISNULL(1), PG_ARGISNULL(1) ? (Datum) 0 : PG_GETARG_DATUM(1));
	policyid = LockPolicyByName(policyname, AccessShareLock);
	*label = CStringToMACLabel(policyid, *text);
	s = find_record(session_labels, policyid);
	if (s == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_SYNTAX_ERROR),
				 errmsg("session label for policy \"%s\" can not be set", policyname)));
	return s;
}

Datum
SetLabel(PG_FUNCTION_ARGS)
{
	MacLabel   *label;
	char	   *text;
	MacSessionLabel *s = session_label_to_set(fcinfo, "set label", &label, &text);
	MemoryContext old;
	MacLabel   *read;

	if (!dominates(s->row, label))
		ereport(ERROR,
				(errcode(ERRCODE_SYNTAX_ERROR),
				 errmsg("cur row label must dominates new label \"%s\"", text)));
	old = MemoryContextSwitchTo(mac_session_cxt);
	read = merge_label(label, s->min_write, MAC_MERGE_LOWER_COMMON);
	MemoryContextSwitchTo(old);
	free_mac_label(s->read);
	s->read = read;
	SyncMacSession(false);
	PG_RETURN_VOID();
}

Datum
SetRowLabel(PG_FUNCTION_ARGS)
{
	MacLabel   *label;
	char	   *text;
	MacSessionLabel *s = session_label_to_set(fcinfo, "set row label", &label, &text);

	if (!dominates(s->write, label))
		ereport(ERROR,
				(errcode(ERRCODE_SYNTAX_ERROR),
				 errmsg("cur write label must dominates new row label %s", text)));
	if (!dominates(label, s->min_write))
		ereport(ERROR,
				(errcode(ERRCODE_SYNTAX_ERROR),
				 errmsg("min write must be dominated by new row label %s", text)));
	free_mac_label(s->row);
	s->row = cache_label(label);
	SyncMacSession(false);
	PG_RETURN_VOID();
}
