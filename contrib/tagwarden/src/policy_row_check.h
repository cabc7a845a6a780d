/*
 * policy_row_check.h
 *	  Labels checked again after BEFORE ROW triggers.
 */
#ifndef POLICY_ROW_CHECK_H
#define POLICY_ROW_CHECK_H

#include "postgres.h"

#include "executor/tuptable.h"
#include "utils/relcache.h"

extern void MacCheckRowAfterTriggers(Relation rel, TupleTableSlot *oldslot,
									 TupleTableSlot *newslot);

#endif							/* POLICY_ROW_CHECK_H */
