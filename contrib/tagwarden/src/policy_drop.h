/*
 * policy_drop.h
 *	  The module's catalog rows of dropped objects are deleted with them.
 */
#ifndef POLICY_DROP_H
#define POLICY_DROP_H

extern void InstallPolicyObjectAccessHook(void);
extern void UninstallPolicyObjectAccessHook(void);

/* raises unless the session may call the function (its labels) */
extern void CheckFunctionExecute(Oid funcid);

#endif							/* POLICY_DROP_H */
