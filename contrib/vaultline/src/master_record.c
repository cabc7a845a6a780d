/*
 * master_record.c
 *	  The file form of the master key record (layout in kmgr_records.h),
 *	  shared by the module and the wallet set-up tool.
 */
#include "c.h"

#include "port/pg_crc32c.h"

#include "kmgr_records.h"
#include "sm_crypt.h"

/* Converts a master key record to and from its file form. Sealing enciphers the master key under
   the record's own file_key, then stores a CRC-32C of the result. Checking therefore comes before
   unsealing, which deciphers in place and leaves the stored CRC unchanged. */
static uint32_t
master_record_crc(const KmgrMasterKeyData *rec)
{
	pg_crc32c	crc;

	INIT_CRC32C(crc);
	COMP_CRC32C(crc, rec, KMGR_MASTER_CRC_OFFSET);
	FIN_CRC32C(crc);
	return crc;
}

static void
put_le32(unsigned char *p, uint32_t v)
{
	p[0] = v & 0xff;
	p[1] = (v >> 8) & 0xff;
	p[2] = (v >> 16) & 0xff;
	p[3] = (v >> 24) & 0xff;
}

void
master_record_seal(const KmgrMasterKeyData *rec, KmgrMasterKeyData *out)
{
	memcpy(out, rec, sizeof(*out));
	/* rec and out must be different records: out's key is zeroed before rec's key is read. */
	memset(out->master_key, 0, sizeof(out->master_key));
	EncryptSm4(rec->master_key, KMGR_MASTER_KEY_SIZE, out->master_key, rec->file_key);
	put_le32((unsigned char *) &out->crc, master_record_crc(out));
}

int
master_record_crc_ok(const KmgrMasterKeyData *file_image)
{
	const unsigned char *p = (const unsigned char *) &file_image->crc;
	/* Assembled low byte first to match put_le32, whatever the host's byte order. */
	uint32_t	stored = p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t) p[3] << 24);

	return stored == master_record_crc(file_image);
}

void
master_record_unseal(KmgrMasterKeyData *rec)
{
	unsigned char clear[KMGR_MASTER_KEY_SIZE];

	DecryptSm4(rec->master_key, KMGR_MASTER_KEY_SIZE, clear, rec->file_key);
	memset(rec->master_key, 0, sizeof(rec->master_key));
	memcpy(rec->master_key, clear, KMGR_MASTER_KEY_SIZE);
	explicit_bzero(clear, sizeof(clear));
}
