/*
 * tagwarden_hooks.c
 *	  The server's access-control hook variables, for servers that lack
 *	  them (see tagwarden_hooks.h).  On the project's server this file is
 *	  empty.
 */
#include "tagwarden_hooks.h"

#ifdef TAGWARDEN_OWN_HOOK_VARIABLES

#define TAGWARDEN_DEFINE_HOOK(name) name##_type name = NULL;
TAGWARDEN_HOOK_VARIABLES(TAGWARDEN_DEFINE_HOOK)

#endif
