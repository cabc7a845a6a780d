/*
 * qdb_utils_test_shim.c
 *	  Test-only library: observes and drives the module entry points of
 *	  qdb_utils_function, which a running PostgreSQL 15 never unloads.
 *
 * Loaded while preTransformRangeFunction_hook is empty (before
 * qdb_utils_function in a session), it installs a marker there, so the
 * module's hook must chain to it.
 */
#include "postgres.h"

#include <dlfcn.h>

#include "fmgr.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "utils/builtins.h"

#include "quorlen_host.h"

PG_MODULE_MAGIC;

void		_PG_init(void);

PG_FUNCTION_INFO_V1(qdb_test_hook_state);
PG_FUNCTION_INFO_V1(qdb_test_fini);
PG_FUNCTION_INFO_V1(qdb_test_run_hook);
PG_FUNCTION_INFO_V1(qdb_test_transfn_outside_aggregate);
PG_FUNCTION_INFO_V1(qdb_test_utf8_to_question_marks);

typedef void (*module_entry) (void);

static int	marker_calls = 0;

static void
marker_hook(ParseState *pstate, RangeFunction *r)
{
	marker_calls++;
}

void
_PG_init(void)
{
	if (preTransformRangeFunction_hook == NULL)
		preTransformRangeFunction_hook = marker_hook;
}

/* The module's own hook function, or NULL when it is not loaded. */
static void *
module_symbol(const char *name, bool load)
{
	char		path[MAXPGPATH];
	void	   *handle;

	if (load)
		return load_external_function("$libdir/qdb_utils_function", name, true, NULL);

	snprintf(path, sizeof(path), "%s/qdb_utils_function.so", pkglib_path);
	handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
	if (handle == NULL)
		return NULL;
	/* RTLD_NOLOAD took a reference; the module stays loaded anyway */
	return dlsym(handle, name);
}

static const char *
describe_hook(void *pivot_hook)
{
	if (preTransformRangeFunction_hook == NULL)
		return "none";
	if ((void *) preTransformRangeFunction_hook == pivot_hook)
		return "pivot";
	if (preTransformRangeFunction_hook == marker_hook)
		return "marker";
	return "other";
}

/* Whether the module is loaded in this process, and what the hook holds. */
Datum
qdb_test_hook_state(PG_FUNCTION_ARGS)
{
	void	   *pivot_hook = module_symbol("pivot_preTransformRangeFunction", false);

	if (pivot_hook == NULL)
		PG_RETURN_TEXT_P(cstring_to_text("not loaded"));
	PG_RETURN_TEXT_P(cstring_to_text(psprintf("loaded, hook %s",
											  describe_hook(pivot_hook))));
}

/*
 * Loads the module when needed, calls its _PG_fini and reports the hook
 * before and after; then puts the module's hook back.
 */
Datum
qdb_test_fini(PG_FUNCTION_ARGS)
{
	module_entry fini = (module_entry) module_symbol("_PG_fini", true);
	void	   *pivot_hook = module_symbol("pivot_preTransformRangeFunction", true);
	preTransformRangeFunction_hook_type saved = preTransformRangeFunction_hook;
	const char *before = describe_hook(pivot_hook);
	const char *after;

	fini();
	after = describe_hook(pivot_hook);
	preTransformRangeFunction_hook = saved;
	PG_RETURN_TEXT_P(cstring_to_text(psprintf("before %s, after %s", before, after)));
}

/* Calls the installed hook with a plain range function; returns marker calls. */
Datum
qdb_test_run_hook(PG_FUNCTION_ARGS)
{
	RangeFunction *r = makeNode(RangeFunction);
	FuncCall   *call = makeFuncCall(list_make1(makeString("now")),
									NIL,
									COERCE_EXPLICIT_CALL, -1);

	r->functions = list_make1(list_make2(call, NIL));
	marker_calls = 0;
	if (preTransformRangeFunction_hook)
		preTransformRangeFunction_hook(make_parsestate(NULL), r);
	PG_RETURN_INT32(marker_calls);
}

/* Calls the aggregate's transition function as a plain function. */
Datum
qdb_test_transfn_outside_aggregate(PG_FUNCTION_ARGS)
{
	PGFunction	transfn = load_external_function("$libdir/qdb_utils_function",
												 "qdb_wm_concat_transfn", true, NULL);
	LOCAL_FCINFO(call, 2);

	InitFunctionCallInfoData(*call, NULL, 2, InvalidOid, NULL, NULL);
	call->args[0].value = (Datum) 0;
	call->args[0].isnull = true;
	call->args[1].value = PointerGetDatum(cstring_to_text("x"));
	call->args[1].isnull = false;
	(void) transfn(call);
	PG_RETURN_TEXT_P(cstring_to_text("no error"));
}

/*
 * An encoding conversion from UTF-8 to GBK that writes every character as
 * "?": as a default conversion on the search path it shows which
 * conversion a caller used.
 */
Datum
qdb_test_utf8_to_question_marks(PG_FUNCTION_ARGS)
{
	const unsigned char *src = (const unsigned char *) PG_GETARG_CSTRING(2);
	unsigned char *dest = (unsigned char *) PG_GETARG_CSTRING(3);
	int			len = PG_GETARG_INT32(4);
	int			i = 0;

	CHECK_ENCODING_CONVERSION_ARGS(PG_UTF8, PG_GBK);
	while (i < len)
	{
		*dest++ = '?';
		i += pg_utf_mblen(src + i);
	}
	*dest = '\0';
	PG_RETURN_INT32(len);
}
