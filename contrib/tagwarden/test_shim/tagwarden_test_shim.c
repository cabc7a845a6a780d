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
