/*
 * policy_mac_hooks.h
 *	  The hidden label column, the ALTER TABLE, RENAME and inheritance
 *	  guards of protected tables, and the check of labelled objects.
 */
#ifndef POLICY_MAC_HOOKS_H
#define POLICY_MAC_HOOKS_H

#include "postgres.h"

#include "nodes/parsenodes.h"
#include "nodes/primnodes.h"
#include "parser/parse_node.h"
#include "utils/relcache.h"

/* MacHiddenPolicyColumn_hook: whether '*' leaves out the column of var */
extern bool MacHiddenPolicyColumn(ParseState *pstate, RangeTblEntry *rte, Var *var);

/* MacCheckAlterTable_hook: raises when the sub-command may not run */
extern void MacCheckAlterTable(Relation rel, AlterTableCmd *cmd);

/*
 * The utility statements that change a protected table outside ALTER
 * TABLE's sub-commands (RENAME of a column, CREATE TABLE ... INHERITS,
 * CREATE INDEX, CREATE STATISTICS, CREATE TRIGGER, CREATE RULE, CREATE and
 * ALTER POLICY), and CREATE TRIGGER and CREATE EVENT TRIGGER over a
 * labelled function; raises when the statement may not run, ignores every
 * other statement.
 */
extern void Policy_Check_Table_Routes(Node *parsetree);

/* raises when someone but the administrator changes code a protected table reaches */
extern void CheckReachableCodeChange(Oid classid, Oid objid);

/* MacHideRowValues_hook: whether error details leave out the table's values */
extern bool MacHideRowValues(Oid relid);

/* whether a view, function or procedure carries an object label */
extern bool ObjectIsLabelled(Oid objoid);

/* ObjMediation_hook: raises unless every label of the object is readable */
extern void ObjMediation(const char *objkind, Oid schemaoid, Oid objoid);

#endif							/* POLICY_MAC_HOOKS_H */
