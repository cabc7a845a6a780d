/*
 * policy_user.c
 *	  User authorizations: for one role and one policy, the labels the role
 *	  may read and write and the privileges it holds, with the consistency
 *	  rules every authorization satisfies.  Every process reads them again
 *	  at its next synchronisation (policy_session.c).
 *
 * Writers of one user's authorization for one policy serialise on an
 * object lock of their own (the authorization catalog, the user, the
 * policy), taken before the existing row is read and held to the end of
 * the transaction: a row that another session removes or creates meanwhile
 * is seen by the check, never half-way by the change.
 */
#include "postgres.h"

#include "fmgr.h"
#include "storage/lmgr.h"
#include "utils/acl.h"
#include "utils/builtins.h"

#include "tagwarden.h"

PG_FUNCTION_INFO_V1(SetUserLabels);
PG_FUNCTION_INFO_V1(SetLevels);
PG_FUNCTION_INFO_V1(SetCompartments);
PG_FUNCTION_INFO_V1(SetDefaultLabel);
PG_FUNCTION_INFO_V1(SetDefRowLabel);
PG_FUNCTION_INFO_V1(SetUserPrivs);
PG_FUNCTION_INFO_V1(DropUserAccess);

#define ARG_ISNULL(n)	PG_ARGISNULL(n)
#define ARG(n)			(PG_ARGISNULL(n) ? (Datum) 0 : PG_GETARG_DATUM(n))

static void
raise_rule(const char *message)
{
	ereport(ERROR, (errcode(ERRCODE_SYNTAX_ERROR), errmsg("%s", message)));
}

/* ----------------------------------------------------------------
 * Consistency rules
 * ----------------------------------------------------------------
 */
typedef struct UserLabels
{
	MacLabel	max_read;
	MacLabel	max_write;
	MacLabel	min_write;
	MacLabel	def;
	MacLabel	row;
} UserLabels;

static void
labels_of(const MacUserAccess *a, UserLabels *l)
{
	l->max_read = (MacLabel) {a->max_level, a->max_read_comps};
	l->max_write = (MacLabel) {a->max_level, a->max_write_comps};
	l->min_write = (MacLabel) {a->min_write_level, a->min_write_comps};
	l->def = (MacLabel) {a->def_level, a->def_comps};
	l->row = (MacLabel) {a->row_level, a->row_comps};
}

static void
CheckUserLabelDomination(const MacUserAccess *a)
{
	UserLabels	l;

	labels_of(a, &l);
	if (!dominates(&l.max_read, &l.max_write))
		raise_rule("max read label must dominates max write label");
	if (l.max_read.level != l.max_write.level)
		raise_rule("max read level must equal to max write level");
	if (!dominates(&l.max_write, &l.min_write))
		raise_rule("max write label must dominates min write label");
	if (!dominates(&l.max_read, &l.def))
		raise_rule("max read label must dominates def label");
	if (!dominates(&l.max_write, &l.row))
		raise_rule("max write label must dominates row label");
	if (!dominates(&l.max_write, &l.def))
		raise_rule("max write label must dominates def label");
	if (!dominates(&l.row, &l.def))
		raise_rule("row label must dominates def label");
	if (!dominates(&l.row, &l.min_write))
		raise_rule("row label must dominates min write label");
}

static void
CheckUserLevelDomination(const MacUserAccess *a)
{
	if (a->max_level < a->row_level)
		raise_rule("max read level must dominates row level");
	if (a->row_level < a->def_level)
		raise_rule("row level must dominates def read level");
	if (a->row_level < a->min_write_level)
		raise_rule("row level must dominates min level");
}

static void
CheckUserCompartmentDomination(const MacUserAccess *a)
{
	if (!bms_is_subset(a->max_write_comps, a->max_read_comps))
		raise_rule("read compartments must dominates max write compartments");
	if (!bms_is_subset(a->row_comps, a->max_write_comps))
		raise_rule("max write compartments must dominates row compartments");
	if (!bms_is_subset(a->def_comps, a->row_comps))
		raise_rule("row compartments must dominates def compartments");
	if (!bms_is_subset(a->min_write_comps, a->row_comps))
		raise_rule("row compartments must dominates min write compartments");
}

/* ----------------------------------------------------------------
 * Records
 * ----------------------------------------------------------------
 */

/*
 * The new record: each label or compartment set given is taken, the rest
 * comes from the existing record, or stays zero and empty without one.
 * labels and sets are in the order max read, max write, min write,
 * default, row.
 */
static void
FillUserAccess(const MacUserAccess *existing, MacUserAccess *rec,
			   MacLabel *const *labels, Bitmapset *const *sets)
{
	if (existing)
		*rec = *existing;
	else
		memset(rec, 0, sizeof(MacUserAccess));
	if (labels)
	{
		if (labels[0])
		{
			rec->max_level = labels[0]->level;
			rec->max_read_comps = labels[0]->comps;
		}
		if (labels[1])
			rec->max_write_comps = labels[1]->comps;
		if (labels[2])
		{
			rec->min_write_level = labels[2]->level;
			rec->min_write_comps = labels[2]->comps;
		}
		if (labels[3])
		{
			rec->def_level = labels[3]->level;
			rec->def_comps = labels[3]->comps;
		}
		if (labels[4])
		{
			rec->row_level = labels[4]->level;
			rec->row_comps = labels[4]->comps;
		}
	}
	if (sets)
	{
		rec->max_read_comps = sets[0];
		rec->max_write_comps = sets[1];
		rec->min_write_comps = sets[2];
		rec->def_comps = sets[3];
		rec->row_comps = sets[4];
	}
}

/* ----------------------------------------------------------------
 * Common steps
 * ----------------------------------------------------------------
 */
typedef struct UserTarget
{
	char	   *policyname;
	char	   *username;
	Oid			policyid;
	Oid			userid;
	bool		exists;
	MacUserAccess existing;
} UserTarget;

/*
 * The administrator check, the policy and user arguments, the policy
 * locked for the transaction, the role, and the existing authorization
 * read under the authorization's own lock.
 */
static void
user_target(FunctionCallInfo fcinfo, const char *action, UserTarget *t)
{
	MacPermissionCheck(action);
	t->policyname = CheckPolicyNameArg(ARG_ISNULL(0), ARG(0));
	t->username = CheckUserNameArg(ARG_ISNULL(1), ARG(1));
	t->policyid = LockPolicyByName(t->policyname, AccessShareLock);
	t->userid = get_role_oid(t->username, false);
	LockDatabaseObject(MacPolicyUserRelationId, t->userid, (uint16) t->policyid,
					   ExclusiveLock);
	t->exists = get_user_policy_access(t->policyid, t->userid, &t->existing);
}

static void
raise_not_authorized(const UserTarget *t) pg_attribute_noreturn();

static void
raise_not_authorized(const UserTarget *t)
{
	ereport(ERROR,
			(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
			 errmsg("user %s has not been authorized policy \"%s\"",
					t->username, t->policyname)));
}

static void
require_authorization(const UserTarget *t)
{
	if (!t->exists)
		raise_not_authorized(t);
}

/* an existing row is changed, else one is inserted without privileges */
static void
store(const UserTarget *t, const MacUserAccess *rec)
{
	if (!t->exists)
		InsertUserAccessTuple(t->policyid, t->userid, 0, rec);
	else if (!UpdateUserAccessTuple(t->policyid, t->userid, NULL, &t->existing, rec))
		raise_not_authorized(t);
}

/* an optional text argument that, when given, passes the label checker */
static char *
optional_label(FunctionCallInfo fcinfo, int n, char *fallback)
{
	return ARG_ISNULL(n) ? fallback : CheckLabelStrArg(false, ARG(n));
}

/* ----------------------------------------------------------------
 * SQL-callable functions
 * ----------------------------------------------------------------
 */
Datum
SetUserLabels(PG_FUNCTION_ARGS)
{
	UserTarget	t;
	char	   *max_read_text;
	char	   *max_write_text;
	char	   *row_text;
	char	   *def_text;
	MacLabel   *labels[5];
	MacUserAccess rec;

	user_target(fcinfo, "set user labels", &t);
	max_read_text = CheckLabelStrArg(ARG_ISNULL(2), ARG(2));
	max_write_text = optional_label(fcinfo, 3, max_read_text);
	row_text = optional_label(fcinfo, 6, max_write_text);
	def_text = optional_label(fcinfo, 5, row_text);

	labels[0] = CStringToMACLabel(t.policyid, max_read_text);
	labels[1] = CStringToMACLabel(t.policyid, max_write_text);
	/* without a min write label: the lowest level, no compartments */
	labels[2] = ARG_ISNULL(4) ? make_mac_label(get_min_level_id(t.policyid), NULL)
		: CStringToMACLabel(t.policyid, CheckLabelStrArg(false, ARG(4)));
	labels[3] = CStringToMACLabel(t.policyid, def_text);
	labels[4] = CStringToMACLabel(t.policyid, row_text);
	if (ARG_ISNULL(6))
		labels[4] = merge_label(labels[4], labels[1], MAC_MERGE_LOWER_COMMON);

	if (labels[0]->level != labels[1]->level)
		raise_rule("level in max read label must equal to level in max write label");
	FillUserAccess(NULL, &rec, labels, NULL);
	CheckUserLabelDomination(&rec);
	store(&t, &rec);
	PG_RETURN_VOID();
}

Datum
SetLevels(PG_FUNCTION_ARGS)
{
	UserTarget	t;
	char	   *max_text;
	char	   *row_text;
	char	   *def_text;
	MacUserAccess rec;

	user_target(fcinfo, "set levels", &t);
	max_text = CheckSetLevelArg(ARG_ISNULL(2), ARG(2));
	row_text = ARG_ISNULL(5) ? max_text : CheckSetLevelArg(false, ARG(5));
	def_text = ARG_ISNULL(4) ? row_text : CheckSetLevelArg(false, ARG(4));

	FillUserAccess(t.exists ? &t.existing : NULL, &rec, NULL, NULL);
	rec.max_level = (int16) CStringToMACLevel(t.policyid, max_text);
	rec.min_write_level = ARG_ISNULL(3) ? get_min_level_id(t.policyid)
		: (int16) CStringToMACLevel(t.policyid, CheckSetLevelArg(false, ARG(3)));
	rec.def_level = (int16) CStringToMACLevel(t.policyid, def_text);
	rec.row_level = (int16) CStringToMACLevel(t.policyid, row_text);
	CheckUserLevelDomination(&rec);
	CheckUserLabelDomination(&rec);
	store(&t, &rec);
	PG_RETURN_VOID();
}

Datum
SetCompartments(PG_FUNCTION_ARGS)
{
	UserTarget	t;
	char	   *read_text;
	char	   *write_text;
	char	   *row_text;
	char	   *def_text;
	Bitmapset  *sets[5];
	MacUserAccess rec;

	user_target(fcinfo, "set compartments", &t);
	if (!t.exists)
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("no user levels found for user %s and policy %s",
						quote_identifier(t.username), quote_identifier(t.policyname))));
	read_text = CheckSetCompartmentsArg(ARG_ISNULL(2), ARG(2));
	write_text = ARG_ISNULL(3) ? read_text : CheckSetCompartmentsArg(false, ARG(3));
	row_text = ARG_ISNULL(5) ? write_text : CheckSetCompartmentsArg(false, ARG(5));
	def_text = ARG_ISNULL(4) ? row_text : CheckSetCompartmentsArg(false, ARG(4));

	sets[0] = CStringToMACComp(t.policyid, read_text);
	sets[1] = CStringToMACComp(t.policyid, write_text);
	sets[2] = ARG_ISNULL(6) ? NULL
		: CStringToMACComp(t.policyid, CheckSetCompartmentsArg(false, ARG(6)));
	sets[3] = CStringToMACComp(t.policyid, def_text);
	sets[4] = CStringToMACComp(t.policyid, row_text);
	FillUserAccess(&t.existing, &rec, NULL, sets);
	CheckUserCompartmentDomination(&rec);
	CheckUserLabelDomination(&rec);
	store(&t, &rec);
	PG_RETURN_VOID();
}

/* SetDefaultLabel (slot 3) and SetDefRowLabel (slot 4) */
static void
set_one_label(FunctionCallInfo fcinfo, const char *action, int slot)
{
	UserTarget	t;
	MacLabel   *labels[5] = {0};
	MacUserAccess rec;

	user_target(fcinfo, action, &t);
	require_authorization(&t);
	labels[slot] = CStringToMACLabel(t.policyid, CheckLabelStrArg(ARG_ISNULL(2), ARG(2)));
	FillUserAccess(&t.existing, &rec, labels, NULL);
	CheckUserLabelDomination(&rec);
	store(&t, &rec);
}

Datum
SetDefaultLabel(PG_FUNCTION_ARGS)
{
	set_one_label(fcinfo, "set default label", 3);
	PG_RETURN_VOID();
}

Datum
SetDefRowLabel(PG_FUNCTION_ARGS)
{
	set_one_label(fcinfo, "set row label", 4);
	PG_RETURN_VOID();
}

Datum
SetUserPrivs(PG_FUNCTION_ARGS)
{
	UserTarget	t;
	int16		privs;

	user_target(fcinfo, "set user privileges", &t);
	require_authorization(&t);
	privs = MacPrivsCstringToPrivs(CheckPolicyPrivsStrArg(ARG_ISNULL(2), ARG(2)));
	if (!UpdateUserAccessTuple(t.policyid, t.userid, &privs, &t.existing, &t.existing))
		raise_not_authorized(&t);
	PG_RETURN_VOID();
}

Datum
DropUserAccess(PG_FUNCTION_ARGS)
{
	UserTarget	t;

	user_target(fcinfo, "drop user access", &t);
	if (!t.exists || !DeleteUserAccessTuple(t.policyid, t.userid))
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("user %s has not been authorized to access policy \"%s\"",
						t.username, t.policyname)));
	PG_RETURN_VOID();
}

/*
 * The privilege text of a privilege value, NULL for NULL.  Exported for
 * other modules; there is no function-information record, so it is no SQL
 * function.
 */
Datum
PrivsToChar(PG_FUNCTION_ARGS)
{
	char	   *text;

	if (PG_ARGISNULL(0))
		PG_RETURN_NULL();
	text = MacPrivsToCstringPrivs(PG_GETARG_INT16(0));
	PG_RETURN_DATUM(DirectFunctionCall3(varcharin, CStringGetDatum(text),
										ObjectIdGetDatum(InvalidOid), Int32GetDatum(-1)));
}
