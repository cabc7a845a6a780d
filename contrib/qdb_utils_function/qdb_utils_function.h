/*
 * qdb_utils_function.h
 *	  Declarations shared by the source files of qdb_utils_function.
 */
#ifndef QDB_UTILS_FUNCTION_H
#define QDB_UTILS_FUNCTION_H

#include "qdb_utils_pivot.h"

/* qdb_utils_function.max_xml_edit_memory, in kB */
extern int	qdb_max_xml_edit_memory;

extern void qdb_define_xml_settings(void);

#endif							/* QDB_UTILS_FUNCTION_H */
