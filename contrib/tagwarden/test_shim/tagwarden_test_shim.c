/*
 * tagwarden_test_shim.c
 *	  Test-only library: drives tagwarden's module entry points, which a
 *	  running PostgreSQL 15 never calls at unload, reports the server's
 *	  hook variables, and calls internal routines of the module that no
 *	  SQL function of its own reaches yet.  tagwarden is reached by name
 *	  and loaded when needed.
 */
#include "postgres.h"

#include <dlfcn.h>

#include "catalog/namespace.h"
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "lib/stringinfo.h"
#include "storage/lmgr.h"
#include "tcop/utility.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"

#include "tagwarden.h"
#include "tagwarden_hooks.h"

PG_MODULE_MAGIC;

void		_PG_init(void);

/*
 * Loaded before tagwarden in a session, the shim puts a marker into the
 * utility hook, so that tagwarden's link must pass statements on to it.
 */
static ProcessUtility_hook_type marker_next = NULL;
static int	marker_calls = 0;

static void
marker_utility(PlannedStmt *pstmt, const char *queryString, bool readOnlyTree,
			   ProcessUtilityContext context, ParamListInfo params,
			   QueryEnvironment *queryEnv, DestReceiver *dest, QueryCompletion *qc)
{
	marker_calls++;
	if (marker_next)
		marker_next(pstmt, queryString, readOnlyTree, context, params, queryEnv, dest, qc);
	else
		standard_ProcessUtility(pstmt, queryString, readOnlyTree, context, params,
								queryEnv, dest, qc);
}

void
_PG_init(void)
{
	marker_next = ProcessUtility_hook;
	ProcessUtility_hook = marker_utility;
}

PG_FUNCTION_INFO_V1(tw_test_hooks);
PG_FUNCTION_INFO_V1(tw_test_fini);
PG_FUNCTION_INFO_V1(tw_test_init_again);
PG_FUNCTION_INFO_V1(tw_test_create_extension);
PG_FUNCTION_INFO_V1(tw_test_state);
PG_FUNCTION_INFO_V1(tw_test_check);
PG_FUNCTION_INFO_V1(tw_test_int2vector);
PG_FUNCTION_INFO_V1(tw_test_can_protect);
PG_FUNCTION_INFO_V1(tw_test_catalog);

static void *
tw_symbol(const char *name)
{
	return (void *) load_external_function("$libdir/tagwarden", name, true, NULL);
}

typedef void (*void_call) (void);
typedef bool (*bool_call) (void);

/* the access-control hook variables of the server, in tagwarden's order */
static const char *const hook_names[] = {
	"MacNeedCheckPermisition_hook", "MAC_Rewrite_hook", "MacHiddenPolicyColumn_hook",
	"MacCreateExtensionProcess_hook", "MacCheckAlterTable_hook", "ObjMediation_hook",
	"SyncMacSession_hook", "MacNeedCheckCopyPermisition_hook",
	"MacProcessForNextCopyFrom_hook", "MacProcessForCopyFrom_hook",
	"MacProcessDeleteMacColumn_hook", "MacProcessCheckTupleForCopyTo_hook",
	"MacProcessIgnoreMacField_hook",
};

/*
 * A hook variable by name: the server's own, or tagwarden's where the
 * server lacks them (tagwarden is loaded first, into the global scope).
 */
static void **
hook_variable(const char *name)
{
	void	  **p;

	(void) tw_symbol("_PG_init");
	p = (void **) dlsym(RTLD_DEFAULT, name);
	if (p == NULL)
		elog(ERROR, "no hook variable \"%s\"", name);
	return p;
}

static text *
describe_hooks(void)
{
	StringInfoData out;
	int			set = 0;
	size_t		i;
	void	   *ours = tw_symbol("policy_process_utility_hook");
	void	   *saved = *(void **) tw_symbol("policy_process_utility_hook_next");

	initStringInfo(&out);
	for (i = 0; i < lengthof(hook_names); i++)
	{
		if (*hook_variable(hook_names[i]))
			appendStringInfo(&out, "%s%s", set++ ? "," : "", hook_names[i]);
	}
	appendStringInfo(&out, "%s; utility %s, next %s; marker calls %d", set ? "" : "none",
					 (void *) ProcessUtility_hook == ours ? "tagwarden" :
					 ProcessUtility_hook == marker_utility ? "marker" :
					 ProcessUtility_hook == NULL ? "none" : "other",
					 saved == ours ? "tagwarden" : saved == (void *) marker_utility ? "marker" :
					 saved == NULL ? "none" : "other", marker_calls);
	marker_calls = 0;
	return cstring_to_text(out.data);
}

/* tw_test_hooks(): which hook variables hold a function; the utility chain */
Datum
tw_test_hooks(PG_FUNCTION_ARGS)
{
	(void) tw_symbol("_PG_init");
	PG_RETURN_TEXT_P(describe_hooks());
}

/* tw_test_fini(): runs tagwarden's _PG_fini, then describes the hooks */
Datum
tw_test_fini(PG_FUNCTION_ARGS)
{
	((void_call) tw_symbol("_PG_fini")) ();
	PG_RETURN_TEXT_P(describe_hooks());
}

/* tw_test_init_again(): runs tagwarden's _PG_init once more */
Datum
tw_test_init_again(PG_FUNCTION_ARGS)
{
	((void_call) tw_symbol("_PG_init")) ();
	PG_RETURN_TEXT_P(describe_hooks());
}

/*
 * tw_test_create_extension(name, starting): what the server's CREATE
 * EXTENSION does through the hook variable (nothing when it is empty)
 */
Datum
tw_test_create_extension(PG_FUNCTION_ARGS)
{
	MacCreateExtensionProcess_hook_type hook =
		*(MacCreateExtensionProcess_hook_type *) hook_variable("MacCreateExtensionProcess_hook");

	if (hook)
		hook(text_to_cstring(PG_GETARG_TEXT_PP(0)), PG_GETARG_BOOL(1));
	PG_RETURN_BOOL(*(bool *) tw_symbol("MacCreateTagwardenExtension"));
}

/* tw_test_state(): creating flag, whether access control is active, cached ids */
Datum
tw_test_state(PG_FUNCTION_ARGS)
{
	bool		creating = *(bool *) tw_symbol("MacCreateTagwardenExtension");
	bool		active = ((bool_call) tw_symbol("MAC_isenable")) ();
	Oid			policy = *(Oid *) tw_symbol("MacPolicyRelationId");
	Oid			proc = *(Oid *) tw_symbol("PolicyMinLabelIdProc");

	PG_RETURN_TEXT_P(cstring_to_text(psprintf("creating %s, active %s, ids %s",
											  creating ? "on" : "off",
											  active ? "on" : "off",
											  OidIsValid(policy) && OidIsValid(proc) ?
											  "loaded" : "zero")));
}

typedef char *(*text_checker) (bool isnull, Datum value);
typedef int16 (*int2_checker) (bool isnull, Datum value);
typedef int32 (*int4_checker) (bool isnull, Datum value);

/*
 * tw_test_check(checker, value): the named argument checker on a text
 * value (converted to the checker's type); NULL value is a null argument
 */
Datum
tw_test_check(PG_FUNCTION_ARGS)
{
	char	   *checker = text_to_cstring(PG_GETARG_TEXT_PP(0));
	bool		isnull = PG_ARGISNULL(1);
	Datum		value = isnull ? (Datum) 0 : PG_GETARG_DATUM(1);
	char	   *v = isnull ? NULL : text_to_cstring(DatumGetTextPP(value));

	if (strcmp(checker, "CheckLevelIdArg") == 0 || strcmp(checker, "CheckCompIdArg") == 0)
	{
		int16		r = ((int2_checker) tw_symbol(checker))
			(isnull, isnull ? 0 : DirectFunctionCall1(int2in, CStringGetDatum(v)));

		PG_RETURN_TEXT_P(cstring_to_text(psprintf("%d", r)));
	}
	if (strcmp(checker, "CheckLabelIdArg") == 0)
	{
		int32		r = ((int4_checker) tw_symbol(checker))
			(isnull, isnull ? 0 : DirectFunctionCall1(int4in, CStringGetDatum(v)));

		PG_RETURN_TEXT_P(cstring_to_text(psprintf("%d", r)));
	}
	{
		char	   *r = ((text_checker) tw_symbol(checker)) (isnull, value);

		if (r == NULL)
			PG_RETURN_NULL();
		PG_RETURN_TEXT_P(cstring_to_text(r));
	}
}

typedef int2vector *(*to_vector_call) (const Bitmapset *set);
typedef Bitmapset *(*to_set_call) (const int2vector *vec);

/*
 * tw_test_int2vector(int2[]): the array's entries as a compartment set,
 * that set's catalog vector, and the caller's set afterwards
 */
Datum
tw_test_int2vector(PG_FUNCTION_ARGS)
{
	ArrayType  *arr = PG_GETARG_ARRAYTYPE_P(0);
	int			n = ArrayGetNItems(ARR_NDIM(arr), ARR_DIMS(arr));
	int2vector *in = buildint2vector((int16 *) ARR_DATA_PTR(arr), n);
	Bitmapset  *set = ((to_set_call) tw_symbol("int2vector_to_bms")) (in);
	Bitmapset  *before = bms_copy(set);
	int2vector *out = ((to_vector_call) tw_symbol("bms_to_int2vector")) (set);
	char	   *vec = DatumGetCString(DirectFunctionCall1(int2vectorout,
														  PointerGetDatum(out)));

	PG_RETURN_TEXT_P(cstring_to_text(psprintf("{%s}%s%s", vec,
											  set == NULL ? " empty set" : "",
											  bms_equal(before, set) ? "" : " set changed")));
}

typedef void (*can_protect_call) (Oid policyid, Oid relid);

/* tw_test_can_protect(regclass): whether a policy may protect the table */
Datum
tw_test_can_protect(PG_FUNCTION_ARGS)
{
	/* the real callers hold the table's lock; a share lock is enough here */
	LockRelationOid(PG_GETARG_OID(0), AccessShareLock);
	((can_protect_call) tw_symbol("MacCanProtected")) (InvalidOid, PG_GETARG_OID(0));
	PG_RETURN_TEXT_P(cstring_to_text("may be protected"));
}

typedef int32 (*label_id_call) (Oid policyid, const MacLabel *label);
typedef int16 (*min_level_call) (Oid policyid);
typedef bool (*exists_call) (Oid catalogid, AttrNumber column, Oid value);
typedef void (*drop_comp_call) (Oid catalogid, AttrNumber oidcolumn, Oid oidvalue,
								AttrNumber vectorcolumn, int16 compid);

/*
 * tw_test_catalog(operation, policy, number, comps): catalog routines on
 * the oid cache, which the call loads
 *	 label_id		get_label_id(policy, {level number, comps})
 *	 min_level		get_min_level_id(policy)
 *	 exists_user	ObjectIsExistById(tagwarden_user, column number, policy)
 *	 drop_user_comp DropObjectByCompId(tagwarden_user, 2, policy, 9, number)
 */
Datum
tw_test_catalog(PG_FUNCTION_ARGS)
{
	char	   *op = text_to_cstring(PG_GETARG_TEXT_PP(0));
	Oid			policyid = PG_GETARG_OID(1);
	int32		number = PG_GETARG_INT32(2);

	if (!((bool_call) tw_symbol("MAC_isenable")) ())
		elog(ERROR, "access control is not active");
	if (strcmp(op, "label_id") == 0)
	{
		ArrayType  *arr = PG_GETARG_ARRAYTYPE_P(3);
		int			n = ArrayGetNItems(ARR_NDIM(arr), ARR_DIMS(arr));
		int16	   *comps = (int16 *) ARR_DATA_PTR(arr);
		MacLabel	label = {(int16) number, NULL};
		int			i;

		for (i = 0; i < n; i++)
			label.comps = bms_add_member(label.comps, comps[i]);
		PG_RETURN_INT32(((label_id_call) tw_symbol("get_label_id")) (policyid, &label));
	}
	if (strcmp(op, "min_level") == 0)
		PG_RETURN_INT32(((min_level_call) tw_symbol("get_min_level_id")) (policyid));
	if (strcmp(op, "exists_user") == 0)
		PG_RETURN_INT32(((exists_call) tw_symbol("ObjectIsExistById"))
						(*(Oid *) tw_symbol("MacPolicyUserRelationId"), (AttrNumber) number,
						 policyid));
	if (strcmp(op, "drop_user_comp") == 0)
	{
		((drop_comp_call) tw_symbol("DropObjectByCompId"))
			(*(Oid *) tw_symbol("MacPolicyUserRelationId"), Anum_mac_user_policy_oid,
			 policyid, Anum_mac_user_max_write_comps, (int16) number);
		PG_RETURN_INT32(0);
	}
	elog(ERROR, "unknown operation \"%s\"", op);
}

/* ----------------------------------------------------------------
 * Labels: a label is passed as int2[] {level, compartment, ...}
 * ----------------------------------------------------------------
 */
PG_FUNCTION_INFO_V1(tw_test_compare);
PG_FUNCTION_INFO_V1(tw_test_merge);
PG_FUNCTION_INFO_V1(tw_test_print);
PG_FUNCTION_INFO_V1(tw_test_parse);
PG_FUNCTION_INFO_V1(tw_test_parse_level);
PG_FUNCTION_INFO_V1(tw_test_parse_comps);
PG_FUNCTION_INFO_V1(tw_test_privs);
PG_FUNCTION_INFO_V1(tw_test_privs_text);
PG_FUNCTION_INFO_V1(tw_test_masks);

static MacLabel *
array_label(ArrayType *arr)
{
	int			n = ArrayGetNItems(ARR_NDIM(arr), ARR_DIMS(arr));
	int16	   *v = (int16 *) ARR_DATA_PTR(arr);
	MacLabel   *label = palloc0(sizeof(MacLabel));
	int			i;

	if (n < 1)
		elog(ERROR, "a label array starts with the level");
	label->level = v[0];
	for (i = 1; i < n; i++)
		label->comps = bms_add_member(label->comps, v[i]);
	return label;
}

static ArrayType *
set_array(int first, bool with_first, const Bitmapset *set)
{
	int			n = bms_num_members(set) + (with_first ? 1 : 0);
	Datum	   *d = palloc(sizeof(Datum) * Max(n, 1));
	int			i = 0;
	int			member = -1;

	if (with_first)
		d[i++] = Int16GetDatum((int16) first);
	while ((member = bms_next_member(set, member)) >= 0)
		d[i++] = Int16GetDatum((int16) member);
	return construct_array(d, n, INT2OID, sizeof(int16), true, TYPALIGN_SHORT);
}

static ArrayType *
label_array(const MacLabel *label)
{
	return set_array(label->level, true, label->comps);
}

typedef int (*compare_call) (const MacLabel *a, const MacLabel *b);
typedef MacLabel *(*merge_call) (const MacLabel *a, const MacLabel *b, int option);
typedef char *(*print_call) (Oid policyid, const MacLabel *label);
typedef MacLabel *(*parse_call) (Oid policyid, const char *text);
typedef uint16 (*parse_level_call) (Oid policyid, const char *text);
typedef Bitmapset *(*parse_comps_call) (Oid policyid, const char *text);
typedef int16 (*privs_call) (const char *text);
typedef char *(*privs_text_call) (int16 privs);
typedef int32 (*access_call) (Oid policyid, bool isnull, int32 labelid);
typedef int32 (*update_call) (Oid policyid, bool oldnull, int32 oldid, bool newnull,
							  int32 newid);
typedef bool (*policy_bool_call) (Oid policyid);
typedef int32 (*policy_int_call) (Oid policyid);

/* tw_test_compare(a, b): compare_mac_label, and the four relation tests agree */
Datum
tw_test_compare(PG_FUNCTION_ARGS)
{
	MacLabel   *a = array_label(PG_GETARG_ARRAYTYPE_P(0));
	MacLabel   *b = array_label(PG_GETARG_ARRAYTYPE_P(1));
	int			r = ((compare_call) tw_symbol("compare_mac_label")) (a, b);
	bool		dom = ((bool (*) (const MacLabel *, const MacLabel *)) tw_symbol("dominates")) (a, b);
	bool		sdom = ((bool (*) (const MacLabel *, const MacLabel *)) tw_symbol("strictly_dominates")) (a, b);
	bool		domby = ((bool (*) (const MacLabel *, const MacLabel *)) tw_symbol("dominated_by")) (b, a);
	bool		sdomby = ((bool (*) (const MacLabel *, const MacLabel *)) tw_symbol("strictly_dominated_by")) (b, a);

	if (dom != (r == 1 || r == 2) || sdom != (r == 2) || domby != dom || sdomby != sdom)
		elog(ERROR, "the relation tests disagree with compare result %d", r);
	PG_RETURN_INT32(r);
}

/* tw_test_merge(a, b, option): merge_label; the inputs must stay unchanged */
Datum
tw_test_merge(PG_FUNCTION_ARGS)
{
	MacLabel   *a = array_label(PG_GETARG_ARRAYTYPE_P(0));
	MacLabel   *b = array_label(PG_GETARG_ARRAYTYPE_P(1));
	MacLabel	a0 = {a->level, bms_copy(a->comps)};
	MacLabel	b0 = {b->level, bms_copy(b->comps)};
	MacLabel   *m = ((merge_call) tw_symbol("merge_label")) (a, b, PG_GETARG_INT32(2));

	if (a->level != a0.level || !bms_equal(a->comps, a0.comps) ||
		b->level != b0.level || !bms_equal(b->comps, b0.comps))
		elog(ERROR, "merge_label changed an input");
	PG_RETURN_ARRAYTYPE_P(label_array(m));
}

/* tw_test_print(policy, label): the label's text */
Datum
tw_test_print(PG_FUNCTION_ARGS)
{
	MacLabel   *label = array_label(PG_GETARG_ARRAYTYPE_P(1));

	if (!((bool_call) tw_symbol("MAC_isenable")) ())
		elog(ERROR, "access control is not active");
	PG_RETURN_TEXT_P(cstring_to_text(((print_call) tw_symbol("MacLabelToCString"))
									 (PG_GETARG_OID(0), label)));
}

/* tw_test_parse(policy, text): the label of a label text */
Datum
tw_test_parse(PG_FUNCTION_ARGS)
{
	char	   *txt = text_to_cstring(PG_GETARG_TEXT_PP(1));

	if (!((bool_call) tw_symbol("MAC_isenable")) ())
		elog(ERROR, "access control is not active");
	PG_RETURN_ARRAYTYPE_P(label_array(((parse_call) tw_symbol("CStringToMACLabel"))
									  (PG_GETARG_OID(0), txt)));
}

/* tw_test_parse_level(policy, text): a level name alone */
Datum
tw_test_parse_level(PG_FUNCTION_ARGS)
{
	char	   *txt = text_to_cstring(PG_GETARG_TEXT_PP(1));

	if (!((bool_call) tw_symbol("MAC_isenable")) ())
		elog(ERROR, "access control is not active");
	PG_RETURN_INT32(((parse_level_call) tw_symbol("CStringToMACLevel")) (PG_GETARG_OID(0), txt));
}

/* tw_test_parse_comps(policy, text): a compartment list alone */
Datum
tw_test_parse_comps(PG_FUNCTION_ARGS)
{
	char	   *txt = text_to_cstring(PG_GETARG_TEXT_PP(1));
	Bitmapset  *set;

	if (!((bool_call) tw_symbol("MAC_isenable")) ())
		elog(ERROR, "access control is not active");
	set = ((parse_comps_call) tw_symbol("CStringToMACComp")) (PG_GETARG_OID(0), txt);
	PG_RETURN_ARRAYTYPE_P(set_array(0, false, set));
}

/* tw_test_privs(text): privilege bits of a privilege text (NULL: no text) */
Datum
tw_test_privs(PG_FUNCTION_ARGS)
{
	char	   *txt = PG_ARGISNULL(0) ? NULL : text_to_cstring(PG_GETARG_TEXT_PP(0));

	PG_RETURN_INT16(((privs_call) tw_symbol("MacPrivsCstringToPrivs")) (txt));
}

/* tw_test_privs_text(int2): the privilege text of bits */
Datum
tw_test_privs_text(PG_FUNCTION_ARGS)
{
	PG_RETURN_TEXT_P(cstring_to_text(((privs_text_call) tw_symbol("MacPrivsToCstringPrivs"))
									 (PG_GETARG_INT16(0))));
}

/*
 * tw_test_masks(op, policy, label, new label): the session caches' answers
 *	 access		LookupLabelAccessResults(policy, label)
 *	 insert		LookupLabelInsertResults(policy, label)
 *	 update		LookupLabelUpdateResults(policy, label, new label)
 *	 quals		need_mac_indexable_quals(policy) as 0 or 1
 *	 row		get_policy_row_label_id(policy)
 *	 max, min	get_policy_read_max_label_id / _min_
 * NULL label arguments are null labels.
 */
Datum
tw_test_masks(PG_FUNCTION_ARGS)
{
	char	   *op = text_to_cstring(PG_GETARG_TEXT_PP(0));
	Oid			policyid = PG_GETARG_OID(1);
	bool		null1 = PG_ARGISNULL(2);
	bool		null2 = PG_ARGISNULL(3);
	int32		id1 = null1 ? 0 : PG_GETARG_INT32(2);
	int32		id2 = null2 ? 0 : PG_GETARG_INT32(3);

	if (strcmp(op, "access") == 0)
		PG_RETURN_INT32(((access_call) tw_symbol("LookupLabelAccessResults")) (policyid, null1, id1));
	if (strcmp(op, "insert") == 0)
		PG_RETURN_INT32(((access_call) tw_symbol("LookupLabelInsertResults")) (policyid, null1, id1));
	if (strcmp(op, "update") == 0)
		PG_RETURN_INT32(((update_call) tw_symbol("LookupLabelUpdateResults"))
						(policyid, null1, id1, null2, id2));
	if (strcmp(op, "quals") == 0)
		PG_RETURN_INT32(((policy_bool_call) tw_symbol("need_mac_indexable_quals")) (policyid) ? 1 : 0);
	if (strcmp(op, "row") == 0)
		PG_RETURN_INT32(((policy_int_call) tw_symbol("get_policy_row_label_id")) (policyid));
	if (strcmp(op, "max") == 0)
		PG_RETURN_INT32(((policy_int_call) tw_symbol("get_policy_read_max_label_id")) (policyid));
	if (strcmp(op, "min") == 0)
		PG_RETURN_INT32(((policy_int_call) tw_symbol("get_policy_read_min_label_id")) (policyid));
	elog(ERROR, "unknown operation \"%s\"", op);
}
