/*
 * dcrypt_stub.c
 *	  A cipher library for tests.  Built once complete and once without
 *	  each entry point (-DOMIT_<name>).  Every entry point succeeds, except
 *	  that DcryptInit and DcryptLoadFuncs answer the status N given as the
 *	  device block's algorithm "status:N", with the message "stub status N".
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DCRYPT_LIBRARY
#include "dcrypt.h"

/* Two start-up stubs pass their arguments to answer(), which turns the device block's algorithm
   text into a status and message. The other stubs do nothing but mark their parameters as used.
   None of them sets status to 0: success means leaving the caller's status and msg alone, so the
   caller has to clear both before a call. Each definition stands under its own #ifndef, so one
   -DOMIT_ macro removes exactly one symbol from the library. */
static void
answer(EncryptDeviceParams *dev, int32_t *status, char *msg)
{
	/* A null device block, or an algorithm without the seven-character prefix, leaves status and
	   msg untouched. With "status:12", atoi reads from offset 7 and the status becomes 12; a bare
	   "status:" gives 0. */
	if (dev && strncmp(dev->algorithm, "status:", 7) == 0)
	{
		*status = (int32_t) atoi(dev->algorithm + 7);
		/* The bound means that msg must point to at least DCRYPT_MSG_SIZE bytes. */
		snprintf(msg, DCRYPT_MSG_SIZE, "stub status %d", (int) *status);
	}
}

#ifndef OMIT_DcryptInit
void DcryptInit(EncryptDeviceParams *dev, DCRYPT_STATUS_ARGS) { answer(dev, status, msg); }
#endif
#ifndef OMIT_DcryptLoadFuncs
void DcryptLoadFuncs(EncryptDeviceParams *dev, DCRYPT_STATUS_ARGS) { answer(dev, status, msg); }
#endif
#ifndef OMIT_DcryptOpenEncryptDevice
void DcryptOpenEncryptDevice(EncryptDeviceParams *dev, DCRYPT_STATUS_ARGS) { (void) dev; (void) status; (void) msg; }
#endif
#ifndef OMIT_DcryptClose
void DcryptClose(DCRYPT_STATUS_ARGS) { (void) status; (void) msg; }
#endif
#ifndef OMIT_DcryptGenKey
void DcryptGenKey(KeyGenRequest *r, EncryptDeviceParams *d, KeypwdTableHeader *p, DCRYPT_STATUS_ARGS) { (void) r; (void) d; (void) p; (void) status; (void) msg; }
#endif
#ifndef OMIT_DcryptGetKey
void DcryptGetKey(KeyRequest *r, EncryptDeviceParams *d, KeypwdTableHeader *p, DCRYPT_STATUS_ARGS) { (void) r; (void) d; (void) p; (void) status; (void) msg; }
#endif
#ifndef OMIT_DcryptGetMaxBlockData
void DcryptGetMaxBlockData(DCRYPT_STATUS_ARGS) { (void) status; (void) msg; }
#endif
#ifndef OMIT_DcryptReadKey
void DcryptReadKey(DCRYPT_STATUS_ARGS) { (void) status; (void) msg; }
#endif
#ifndef OMIT_DcryptLoadKey
void DcryptLoadKey(DCRYPT_STATUS_ARGS) { (void) status; (void) msg; }
#endif
#ifndef OMIT_DcryptECItem
void DcryptECItem(ItemCryptContext *c, DCRYPT_STATUS_ARGS) { (void) c; (void) status; (void) msg; }
#endif
#ifndef OMIT_DcryptDEItem
void DcryptDEItem(ItemCryptContext *c, DCRYPT_STATUS_ARGS) { (void) c; (void) status; (void) msg; }
#endif
#ifndef OMIT_DcryptECBlock
void DcryptECBlock(BlockCryptContext *c, DCRYPT_STATUS_ARGS) { (void) c; (void) status; (void) msg; }
#endif
#ifndef OMIT_DcryptDEBlock
void DcryptDEBlock(BlockCryptContext *c, DCRYPT_STATUS_ARGS) { (void) c; (void) status; (void) msg; }
#endif
#ifndef OMIT_DcryptClean
void DcryptClean(DCRYPT_STATUS_ARGS) { (void) status; (void) msg; }
#endif
