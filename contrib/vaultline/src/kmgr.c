/*
 * kmgr.c
 *	  Key manager: its shared memory.
 */
#include "postgres.h"

#include "storage/shmem.h"
#include "utils/hsearch.h"

#include "vaultline.h"

/* the control record with the master record and the spare block */
#define KMGR_CONTROL_SIZE		1084
#define KMGR_HASH_ENTRIES		1024
#define TABLESPACE_KEY_ENTRY_SIZE 348
#define COLUMN_KEY_ENTRY_SIZE	292

Size
KmgrShmemSize(void)
{
	Size		size = KMGR_CONTROL_SIZE;

	size = add_size(size, hash_estimate_size(KMGR_HASH_ENTRIES, TABLESPACE_KEY_ENTRY_SIZE));
	size = add_size(size, hash_estimate_size(KMGR_HASH_ENTRIES, COLUMN_KEY_ENTRY_SIZE));
	return size;
}

void
KmgrShmemInit(void)
{
	if (prev_shmem_startup_hook)
		prev_shmem_startup_hook();
}
