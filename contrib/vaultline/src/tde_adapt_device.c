/*
 * tde_adapt_device.c
 *	  The device parameter block and the device settings.
 */
#include "postgres.h"

#include "utils/guc.h"
#include "utils/memutils.h"

#include "vaultline.h"

EncryptDeviceParams *G_TdeData = NULL;
char	   *device_name = NULL;

void
DefineDeviceGucVariable(void)
{
	if (G_TdeData == NULL)
		G_TdeData = MemoryContextAllocZero(TopMemoryContext, sizeof(EncryptDeviceParams));

	DefineCustomStringVariable("vaultline.device_name",
							   "Sets the encrypt device name.",
							   NULL, &device_name, "sm4",
							   PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomStringVariable("vaultline.device_ip",
							   "Sets the encrypt device server IP.",
							   NULL, &G_TdeData->device_ip, "00.00.00.00",
							   PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("vaultline.device_port",
							"Sets the encrypt device server Port.",
							NULL, &G_TdeData->device_port, 1111, 1, 65535,
							PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("vaultline.device_key_index_start",
							"Sets the start position of encrypt device key index for database.",
							NULL, &G_TdeData->key_index_start, 1, 0, 8192,
							PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomIntVariable("vaultline.device_key_index_end",
							"Sets the end position of encrypt device key index for database.",
							NULL, &G_TdeData->key_index_end, 50, 0, 8192,
							PGC_SIGHUP, 0, NULL, NULL, NULL);
	DefineCustomStringVariable("vaultline.device_keyaccesspwd_file",
							   "Sets the encrypt device key&index protected token for database.",
							   NULL, &G_TdeData->keyaccesspwd_file, "keypwd.cipher",
							   PGC_INTERNAL, 0, NULL, NULL, NULL);
}
