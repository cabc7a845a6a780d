/*
 * policy_copy.h
 *	  COPY of a protected table, run by the module.
 */
#ifndef POLICY_COPY_H
#define POLICY_COPY_H

#include "postgres.h"

#include "nodes/parsenodes.h"
#include "parser/parse_node.h"

extern bool is_policy_related_copy(CopyStmt *stmt);
extern void MacDoCopy(ParseState *pstate, const CopyStmt *stmt, int stmt_location,
					  int stmt_len, uint64 *processed);
extern Datum MacCallPolicyFunction(Oid funcoid, Oid policyid, int nvalues,
								   const Datum *values, const bool *nulls,
								   bool *resultnull);

#endif							/* POLICY_COPY_H */
