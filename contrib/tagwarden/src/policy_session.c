/*
 * policy_session.c
 *	  The SQL functions that read the session's label caches: a new row's
 *	  default label and the bounds of the readable label ids.
 *
 * The session caches are not part of this version of the module yet: the
 * functions exist under their final names and signatures, so that the oid
 * cache can find them, and refuse every call.
 */
#include "postgres.h"

#include "fmgr.h"

#include "tagwarden.h"

PG_FUNCTION_INFO_V1(GenDefaultLabelValue);
PG_FUNCTION_INFO_V1(GetPolicyReadMaxLabelId);
PG_FUNCTION_INFO_V1(GetPolicyReadMINLabelId);

Datum
GenDefaultLabelValue(PG_FUNCTION_ARGS)
{
	MacRefuseUnavailable("generate_default_label_value");
	PG_RETURN_NULL();
}

Datum
GetPolicyReadMaxLabelId(PG_FUNCTION_ARGS)
{
	MacRefuseUnavailable("policy_read_max_label_id");
	PG_RETURN_NULL();
}

Datum
GetPolicyReadMINLabelId(PG_FUNCTION_ARGS)
{
	MacRefuseUnavailable("policy_read_min_label_id");
	PG_RETURN_NULL();
}
