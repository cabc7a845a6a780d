/*
 * vaultline_hooks.c
 *	  The server's encryption hook variables, for servers that lack them
 *	  (see vaultline_hooks.h).  On the project's server this file is empty.
 */
#include "vaultline_hooks.h"

#ifdef VAULTLINE_OWN_HOOK_VARIABLES

#define VAULTLINE_DEFINE_HOOK(name) name##_type name = NULL;
VAULTLINE_HOOK_VARIABLES(VAULTLINE_DEFINE_HOOK)

#endif
