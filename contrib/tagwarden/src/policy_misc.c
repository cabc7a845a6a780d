/*
 * policy_misc.c
 *	  Argument checks of the administrative functions, the administrator
 *	  check, the test of whether a table may be protected, and compartment
 *	  sets in their catalog form.
 */
#include "postgres.h"

#include "access/genam.h"
#include "access/htup_details.h"
#include "access/relation.h"
#include "access/table.h"
#include "access/tableam.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "catalog/pg_inherits.h"
#include "catalog/pg_namespace.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"

#include "quorlen_host.h"
#include "tagwarden.h"

void
RaiseNullArgException(const char *label)
{
	ereport(ERROR,
			(errcode(ERRCODE_SYNTAX_ERROR),
			 errmsg("%s can not be null", label)));
}

/* the text argument as a fresh C string */
static char *
text_arg(Datum value)
{
	return text_to_cstring(DatumGetTextPP(value));
}

static void
check_length(const char *value, const char *what)
{
	if (pg_mbstrlen(value) > MAC_MAX_STRING_CHARS)
		ereport(ERROR,
				(errcode(ERRCODE_NAME_TOO_LONG),
				 errmsg("characters of %s must be less than \"%u\"", what,
						(unsigned) MAC_MAX_STRING_CHARS)));
}

char *
GetLabelFromArg(char *value)
{
	check_length(value, "label string");
	if (value[0] == '\0')
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_NAME),
				 errmsg("label string can not be empty")));
	return value;
}

char *
GetCompartmentsFromArg(char *value)
{
	check_length(value, "compartment string");
	return value;
}

char *
GetPrivilegesFromArg(char *value)
{
	check_length(value, "privileges");
	return value;
}

/* ----------------------------------------------------------------
 * Argument checkers: each takes the argument's null flag and value
 * ----------------------------------------------------------------
 */
static char *
identifier_arg(bool isnull, Datum value, const char *null_label,
			   const char *label)
{
	if (isnull)
		RaiseNullArgException(null_label);
	return GetIdentifierFromArg(text_arg(value), label);
}

static int32
ranged_arg(bool isnull, int32 value, const char *label, int32 min, int32 max)
{
	if (isnull)
		RaiseNullArgException(label);
	if (value < min || value > max)
		ereport(ERROR,
				(errcode(ERRCODE_SYNTAX_ERROR),
				 errmsg("%s must in [%d,%d]", label, min, max)));
	return value;
}

static bool
bool_arg(bool isnull, Datum value, const char *label)
{
	if (isnull)
		RaiseNullArgException(label);
	return DatumGetBool(value);
}

char *
CheckPolicyNameArg(bool isnull, Datum value)
{
	return identifier_arg(isnull, value, MAC_("policy name"), "policy name");
}

char *
CheckPolicyColNameArg(bool isnull, Datum value)
{
	return identifier_arg(isnull, value, "policy column name", "policy column name");
}

bool
CheckPolicyColumnHideArg(bool isnull, Datum value)
{
	return bool_arg(isnull, value, "policy column hide option");
}

bool
CheckDropColumnArg(bool isnull, Datum value)
{
	return bool_arg(isnull, value, "drop policy column option");
}

char *
CheckLevelNameArg(bool isnull, Datum value)
{
	return identifier_arg(isnull, value, "level name", "level name");
}

int16
CheckLevelIdArg(bool isnull, Datum value)
{
	return (int16) ranged_arg(isnull, isnull ? 0 : DatumGetInt16(value), "level id",
							  MAC_MIN_LEVEL_ID, MAC_MAX_LEVEL_ID);
}

char *
CheckSetLevelArg(bool isnull, Datum value)
{
	char	   *level;

	if (isnull)
		RaiseNullArgException("level string");
	level = text_arg(value);
	if (level[0] == '\0')
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_NAME),
				 errmsg("level string can not be empty")));
	return level;
}

char *
CheckCompartmentNameArg(bool isnull, Datum value)
{
	return identifier_arg(isnull, value, "compartment name", "compartment name");
}

int16
CheckCompIdArg(bool isnull, Datum value)
{
	return (int16) ranged_arg(isnull, isnull ? 0 : DatumGetInt16(value), "compartment id",
							  MAC_MIN_COMP_ID, MAC_MAX_COMP_ID);
}

char *
CheckSetCompartmentsArg(bool isnull, Datum value)
{
	if (isnull)
		RaiseNullArgException("compartment string");
	return GetCompartmentsFromArg(text_arg(value));
}

char *
CheckLabelStrArg(bool isnull, Datum value)
{
	if (isnull)
		RaiseNullArgException("label");
	return GetLabelFromArg(text_arg(value));
}

int32
CheckLabelIdArg(bool isnull, Datum value)
{
	return ranged_arg(isnull, isnull ? 0 : DatumGetInt32(value), "label id",
					  MAC_MIN_LABEL_ID, MAC_MAX_LABEL_ID);
}

char *
CheckUserNameArg(bool isnull, Datum value)
{
	return identifier_arg(isnull, value, "user name", "user name");
}

/* a null privilege list is no list, not an error */
char *
CheckPolicyPrivsStrArg(bool isnull, Datum value)
{
	if (isnull)
		return NULL;
	return GetPrivilegesFromArg(text_arg(value));
}

char *
CheckSchemaNameArg(bool isnull, Datum value)
{
	return identifier_arg(isnull, value, "schema name", "schema name");
}

char *
CheckRelNameArg(bool isnull, Datum value)
{
	return identifier_arg(isnull, value, MAC_("table name"), "table name");
}

/* ----------------------------------------------------------------
 * Administrator check
 * ----------------------------------------------------------------
 */

/* whether the extension recorded roleid as the security administrator */
static bool
recorded_admin(Oid roleid)
{
	Oid			nspid = get_namespace_oid(MAC_SCHEMA_NAME, true);
	Oid			relid = OidIsValid(nspid) ? get_relname_relid("tagwarden_admin", nspid) : InvalidOid;
	Relation	rel;
	SysScanDesc scan;
	HeapTuple	tup;
	bool		found = false;

	if (!OidIsValid(relid))
		return false;
	rel = table_open(relid, AccessShareLock);
	scan = systable_beginscan(rel, InvalidOid, false, NULL, 0, NULL);
	while (!found && HeapTupleIsValid(tup = systable_getnext(scan)))
	{
		bool		isnull;
		Datum		value = heap_getattr(tup, 1, RelationGetDescr(rel), &isnull);

		found = !isnull && DatumGetObjectId(value) == roleid;
	}
	systable_endscan(scan);
	table_close(rel, AccessShareLock);
	return found;
}

/*
 * Whether roleid acts as the security administrator: the host layer's
 * administrator (the role its setting names, acting as itself), and the
 * very role the extension recorded when it was created.  A role made under
 * the setting's name after that is not the administrator, nor is any role
 * while none was recorded.
 */
bool
MacIsSecurityAdmin(Oid roleid)
{
	return qh_is_security_admin(roleid) && recorded_admin(roleid);
}

/* whether roleid is the administrator, whoever the session is */
bool
MacIsAdminRole(Oid roleid)
{
	return OidIsValid(roleid) && roleid == qh_security_admin_roleid() &&
		recorded_admin(roleid);
}

/*
 * Returns only when mandatory access control is active in this session and
 * the current user is the security administrator.
 */
void
MacPermissionCheck(const char *action)
{
	if (!MAC_isenable())
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("enable_mac must be true")));
	if (!MacIsSecurityAdmin(GetUserId()))
		ereport(ERROR,
				(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
				 errmsg("permission denied to %s", action)));
}

/* ----------------------------------------------------------------
 * Tables that may be protected
 * ----------------------------------------------------------------
 */

/* The caller holds the table's access-exclusive lock. */
void
MacCanProtected(Oid policyid, Oid relid)
{
	Relation	rel = relation_open(relid, NoLock);

	if (RelationGetNamespace(rel) == PG_CATALOG_NAMESPACE)
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("policy can not be applied to system table")));
	if (RelHasInheritance(relid))
		ereport(ERROR,
				(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
				 errmsg("policy can not be applied to an inherited relation")));
	relation_close(rel, NoLock);
}

static bool
inherits_row_exists(Relation inherits, AttrNumber column, Oid relid)
{
	ScanKeyData key;
	SysScanDesc scan;
	bool		found;

	ScanKeyInit(&key, column, BTEqualStrategyNumber, F_OIDEQ,
				ObjectIdGetDatum(relid));
	scan = systable_beginscan(inherits, InvalidOid, false, NULL, 1, &key);
	found = HeapTupleIsValid(systable_getnext(scan));
	systable_endscan(scan);
	return found;
}

/* True when an ordinary table has a parent or a child. */
bool
RelHasInheritance(Oid relid)
{
	Relation	inherits;
	bool		found;

	if (get_rel_relkind(relid) != RELKIND_RELATION)
		return false;
	inherits = table_open(InheritsRelationId, AccessShareLock);
	found = inherits_row_exists(inherits, Anum_pg_inherits_inhrelid, relid) ||
		inherits_row_exists(inherits, Anum_pg_inherits_inhparent, relid);
	table_close(inherits, AccessShareLock);
	return found;
}

/* ----------------------------------------------------------------
 * Compartment sets and their catalog form
 * ----------------------------------------------------------------
 */

/* The members of set in ascending order; the set is not changed. */
int2vector *
bms_to_int2vector(const Bitmapset *set)
{
	int2vector *vec = buildint2vector(NULL, bms_num_members(set));
	int			member = -1;
	int			i = 0;

	while ((member = bms_next_member(set, member)) >= 0)
		vec->values[i++] = (int16) member;
	return vec;
}

/* The entries of vec as a set; an empty vector gives the empty set (NULL). */
Bitmapset *
int2vector_to_bms(const int2vector *vec)
{
	Bitmapset  *set = NULL;
	int			i;

	for (i = 0; i < vec->dim1; i++)
	{
		/* a negative entry is no compartment and would be refused by the set */
		if (vec->values[i] >= 0)
			set = bms_add_member(set, vec->values[i]);
	}
	return set;
}
