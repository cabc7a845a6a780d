/*
 * qdb_utils_function.h
 *	  Declarations shared by the source files of qdb_utils_function.
 */
#ifndef QDB_UTILS_FUNCTION_H
#define QDB_UTILS_FUNCTION_H

#include "qdb_utils_pivot.h"

#endif							/* QDB_UTILS_FUNCTION_H */
