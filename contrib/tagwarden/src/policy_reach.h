/*
 * policy_reach.h
 *	  The code that the server runs on the rows of protected tables.
 */
#ifndef POLICY_REACH_H
#define POLICY_REACH_H

#include "access/genam.h"
#include "access/htup.h"

typedef struct MacReach MacReach;

extern MacReach *ReachOfTables(List *relids);
extern MacReach *ReachOfProtectedTables(void);
extern bool ReachIncludes(MacReach *r, Oid classid, Oid objid);
extern bool ReachLooksUp(MacReach *r, Oid nspid, const char *name, bool operator);
extern List *ReachFixedPathFunctions(MacReach *r);
extern void CheckTableCodeOwners(Oid relid);
extern List *FunctionOwnSearchPath(HeapTuple proctup, bool *own, bool *has_config);
extern SysScanDesc ScanDepend(Relation depend, bool dependents, Oid classid, Oid objid);

#endif							/* POLICY_REACH_H */
