/*
 * tap.h
 *	  The TAP output of the test programs: one "ok"/"not ok" line a check.
 */
#ifndef VAULTLINE_TAP_H
#define VAULTLINE_TAP_H

#include <stdarg.h>
#include <stdio.h>

static int	checks = 0;
static int	failures = 0;

static void check(int ok, const char *fmt,...) __attribute__((format(printf, 2, 3)));

static void
check(int ok, const char *fmt,...)
{
	va_list		ap;

	checks++;
	if (!ok)
		failures++;
	printf("%s %d - ", ok ? "ok" : "not ok", checks);
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("\n");
}

/* the plan line; the exit status of the program */
static int
finish(void)
{
	printf("1..%d\n", checks);
	return failures == 0 ? 0 : 1;
}

#endif							/* VAULTLINE_TAP_H */
