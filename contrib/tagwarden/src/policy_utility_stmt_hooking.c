/*
 * policy_utility_stmt_hooking.c
 *	  The module's link in the server's utility-statement hook chain: every
 *	  statement goes on to the hook found at load, or to the server's
 *	  standard processing when there was none.
 */
#include "postgres.h"

#include "policy_utility_stmt_hooking.h"

ProcessUtility_hook_type policy_process_utility_hook_next = NULL;

void
policy_process_utility_hook(PlannedStmt *pstmt, const char *queryString,
							bool readOnlyTree, ProcessUtilityContext context,
							ParamListInfo params, QueryEnvironment *queryEnv,
							DestReceiver *dest, QueryCompletion *qc)
{
	if (policy_process_utility_hook_next)
		policy_process_utility_hook_next(pstmt, queryString, readOnlyTree, context,
										 params, queryEnv, dest, qc);
	else
		standard_ProcessUtility(pstmt, queryString, readOnlyTree, context,
								params, queryEnv, dest, qc);
}
