/*
 * policy_utility_stmt_hooking.h
 *	  The module's link in the server's utility-statement hook chain.
 */
#ifndef POLICY_UTILITY_STMT_HOOKING_H
#define POLICY_UTILITY_STMT_HOOKING_H

#include "postgres.h"

#include "tcop/utility.h"

extern PGDLLEXPORT ProcessUtility_hook_type policy_process_utility_hook_next;

extern void policy_process_utility_hook(PlannedStmt *pstmt, const char *queryString,
										bool readOnlyTree, ProcessUtilityContext context,
										ParamListInfo params, QueryEnvironment *queryEnv,
										DestReceiver *dest, QueryCompletion *qc);

#endif							/* POLICY_UTILITY_STMT_HOOKING_H */
