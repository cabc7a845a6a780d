/*
 * policy_label.c
 *	  The row-mediation and label-conversion functions that rewritten
 *	  queries and the labelled COPY call.
 *
 * The label model is not part of this version of the module yet: the
 * functions exist under their final names and signatures, so that the
 * oid cache can find them, and refuse every call.
 */
#include "postgres.h"

#include "fmgr.h"

#include "tagwarden.h"

PG_FUNCTION_INFO_V1(ReadMediation);
PG_FUNCTION_INFO_V1(WriteMediation);
PG_FUNCTION_INFO_V1(LabelInsertCheck);
PG_FUNCTION_INFO_V1(LabelUpdateCheck);
PG_FUNCTION_INFO_V1(LabelToChar);
PG_FUNCTION_INFO_V1(CharToLabel);

void
MacRefuseUnavailable(const char *function)
{
	ereport(ERROR,
			(errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
			 errmsg("%s is not available in this version of tagwarden", function)));
}

Datum
ReadMediation(PG_FUNCTION_ARGS)
{
	MacRefuseUnavailable("read_mediation");
	PG_RETURN_BOOL(false);
}

Datum
WriteMediation(PG_FUNCTION_ARGS)
{
	MacRefuseUnavailable("write_mediation");
	PG_RETURN_BOOL(false);
}

Datum
LabelInsertCheck(PG_FUNCTION_ARGS)
{
	MacRefuseUnavailable("label_insert");
	PG_RETURN_NULL();
}

Datum
LabelUpdateCheck(PG_FUNCTION_ARGS)
{
	MacRefuseUnavailable("label_update");
	PG_RETURN_NULL();
}

Datum
LabelToChar(PG_FUNCTION_ARGS)
{
	MacRefuseUnavailable("label_to_char");
	PG_RETURN_NULL();
}

Datum
CharToLabel(PG_FUNCTION_ARGS)
{
	MacRefuseUnavailable("char_to_label");
	PG_RETURN_NULL();
}
