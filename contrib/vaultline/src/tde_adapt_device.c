/*
 * tde_adapt_device.c
 *	  Device mode: the device parameter block and the device settings, the
 *	  check of those settings against the master key record, when the
 *	  device is opened, the key-access passwords of "olym" devices in
 *	  shared memory, and the refusal of ALTER SYSTEM on the settings that
 *	  fix the device.
 */
#include "postgres.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "miscadmin.h"
#include "storage/shmem.h"
#include "utils/guc.h"
#include "utils/memutils.h"

#include "keypwd_file.h"
#include "kmgr.h"
#include "vaultline.h"

/* Keeps the parameter block that is handed to the cipher library when a device is opened. Some of
   its fields are the storage of the device settings, others are copied from the master key record
   by SetDeviceParameterInfo. Shared memory holds a header and, for an "olym" device, one password
   entry per key index, which Tde_GetKeypwdcipher fills from a file. DefineDeviceGucVariable must
   run before anything that reads the settings, since G_TdeData is used without a NULL test. Most
   failures travel as a status code and a message; a few are raised as errors at once. */
EncryptDeviceParams *G_TdeData = NULL;
char	   *device_name = NULL;

/* the password library of "olym" devices */
#define OLYM_PASSWORD_LIBRARY	"libeyibc.so"
#define OLYM_MAX_KEYS			50

void	   *olym_passwdenc_handle = NULL;
void	   *olym_whitebox_generate_key = NULL;
void	   *olym_whitebox_encrypt = NULL;
void	   *olym_whitebox_decrypt = NULL;
void	   *olym_whitebox_free = NULL;

/* NULL until Tde_EncryptDeviceAdapt_ShmemInit has run in this process or a parent it was forked
   from. */
static KeypwdTableHeader *keypwd_header = NULL;

void
DefineDeviceGucVariable(void)
{
	/* The settings defined below keep the addresses of fields in this block, so it must live as
	   long as the process and is allocated only once. */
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
	/* PGC_INTERNAL makes this setting read-only for users, while a configuration reload can change
	   the PGC_SIGHUP ones above. */
	DefineCustomStringVariable("vaultline.device_keyaccesspwd_file",
							   "Sets the encrypt device key&index protected token for database.",
							   NULL, &G_TdeData->keyaccesspwd_file, "keypwd.cipher",
							   PGC_INTERNAL, 0, NULL, NULL, NULL);
}

/* Needs the master key record in G_EncryptData to be loaded. Each strlcpy cuts a text that is too
   long for its field and still terminates it. */
void
SetDeviceParameterInfo(const char *param_file_path)
{
	KmgrMasterKeyData *mk = G_EncryptData->masterkey;

	strlcpy(G_TdeData->param_file_path, param_file_path, sizeof(G_TdeData->param_file_path));
	strlcpy(G_TdeData->param_file_name, mk->param_file, sizeof(G_TdeData->param_file_name));
	strlcpy(G_TdeData->algorithm, mk->algorithm, sizeof(G_TdeData->algorithm));
	strlcpy(G_TdeData->pkglib_path, pkglib_path, sizeof(G_TdeData->pkglib_path));
	strlcpy(G_TdeData->data_dir, DataDir ? DataDir : "", sizeof(G_TdeData->data_dir));
	G_TdeData->max_key_len = mk->max_key_len;
}

static bool
device_kind_is(const char *kind)
{
	return pg_strcasecmp(G_EncryptData->masterkey->algorithm, kind) == 0;
}

static void
set_status(int32 *status, char *msg, int32 code, const char *fmt,...) pg_attribute_printf(4, 5);

/* msg must have room for DCRYPT_MSG_SIZE bytes; a longer message is cut to fit. */
static void
set_status(int32 *status, char *msg, int32 code, const char *fmt,...)
{
	va_list		ap;

	*status = code;
	va_start(ap, fmt);
	vsnprintf(msg, DCRYPT_MSG_SIZE, fmt, ap);
	va_end(ap);
}

bool
CheckDeviceGucSettings(int32 *status, char *msg)
{
	int			start = G_TdeData->key_index_start;
	int			end = G_TdeData->key_index_end;

	*status = 0;
	/* The checks apply only under a postmaster and with an external device; a standalone process
	   or the built-in cipher passes with status 0. */
	if (!IsPostmasterEnvironment || G_EncryptData->builtin)
		return true;
	if (device_name == NULL || pg_strcasecmp(device_name, G_EncryptData->masterkey->algorithm) != 0)
	{
		set_status(status, msg, DCRYPT_INIT_ERROR,
				   "set vaultline.device_name error, must be same with initdb -e parameter.");
		return false;
	}
	/* Both ends of the range count: 1 to 50 gives 50 - 1 + 1 = 50 and passes, 1 to 51 gives 51 and
	   is refused. */
	if (device_kind_is("olym") && end - start + 1 > OLYM_MAX_KEYS)
	{
		set_status(status, msg, DCRYPT_INIT_ERROR, "Key capacity [%d] cannot over %d.",
				   end - start + 1, OLYM_MAX_KEYS);
		return false;
	}
	/* This kind accepts only the full range 0 to 1023. The defaults of 1 and 50 fail here, so both
	   settings must be given explicitly. */
	if (device_kind_is("fisec"))
	{
		if (start != 0)
		{
			set_status(status, msg, DCRYPT_INIT_ERROR,
					   "vaultline.device_key_index_start must set to %d.", 0);
			return false;
		}
		if (end != 1023)
		{
			set_status(status, msg, DCRYPT_INIT_ERROR,
					   "vaultline.device_key_index_end must set to %d.", 1023);
			return false;
		}
	}
	return true;
}

/*
 * The kind is the setting's: shared memory is sized before the master key
 * record is read, and the start-up check makes both agree.
 */
static int
keypwd_count(bool raise)
{
	int			start = G_TdeData->key_index_start;
	int			end = G_TdeData->key_index_end;

	if (device_name == NULL || pg_strcasecmp(device_name, "olym") != 0)
		return 0;
	/* The unsigned cast tests both bounds at once. 1 to 50 gives 49 and passes; 1 to 51 gives 50
	   and is refused; 10 to 5 gives -5, which wraps to a huge value and is refused as well. */
	if ((uint32) (end - start) >= OLYM_MAX_KEYS)
	{
		/* The sizing functions pass false and treat a bad range as no entries; Tde_Keypwd_Cnt
		   passes true and raises the error. */
		if (!raise)
			return 0;
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("device key capacity [%d] error.", end - start + 1)));
	}
	return end - start + 1;
}

int
Tde_Keypwd_Cnt(void)
{
	return keypwd_count(true);
}

/*
 * Sizing happens before the start-up check, which reports a range that
 * does not fit with its own message; until then it takes no room.
 */
Size
Tde_EncryptDeviceAdapt_ShmemSize(void)
{
	/* the header is always there: the library reads it in every mode */
	return sizeof(KeypwdTableHeader);
}

/* Room for the entries alone, apart from the header; 0 for a device that is not "olym" or a range
   that does not fit. */
Size
Tde_Keypwd_ShmemSize(void)
{
	return mul_size(sizeof(KeypwdEntry), keypwd_count(false));
}

void
Tde_EncryptDeviceAdapt_ShmemInit(void)
{
	bool		found;

	keypwd_header = ShmemInitStruct("tde keymng", Tde_EncryptDeviceAdapt_ShmemSize(), &found);
	/* Only the process that creates the structure clears it. Clearing it again on attach would
	   wipe the pointer to entries already in use. */
	if (!found)
	{
		memset(keypwd_header, 0, Tde_EncryptDeviceAdapt_ShmemSize());
		/* Without entries the pointer in the header stays NULL, which Tde_GetKeypwdcipher tests
		   before it copies. */
		if (keypwd_count(false) > 0)
			Tde_Keypwd_ShmemInit();
	}
}

void
Tde_Keypwd_ShmemInit(void)
{
	Size		size = Tde_Keypwd_ShmemSize();

	if (size == 0 || keypwd_header == NULL)
		return;
	/* The entries have no name of their own in the shared memory index; they are reached only
	   through this pointer in the header. ShmemAlloc raises an error when there is no room, so the
	   result needs no test. */
	keypwd_header->entries = ShmemAlloc(size);
	memset(keypwd_header->entries, 0, size);
}

KeypwdTableHeader *
Tde_KeypwdHeader(void)
{
	return keypwd_header;
}

void
ScryptOpenEncryptDevice(int32 *status, char *msg)
{
	if (dcryptsw == NULL || dcryptsw->DcryptOpenEncryptDevice == NULL)
	{
		set_status(status, msg, DCRYPT_OPEN_DEVICE_ERROR,
				   "the cipher library is not bound in this process");
		return;
	}
	dcryptsw->DcryptOpenEncryptDevice(G_TdeData, status, msg);
}

/*
 * A "fisec" device is opened once at start-up; every other device before
 * each key operation.
 */
void
ScryptOpenEncryptDevice_Ex(int32 *status, char *msg)
{
	bool		fisec = device_kind_is("fisec");

	/* When the moment does not match the device kind, status and msg are left as they were, so the
	   caller must set them beforehand. */
	switch (G_TdeData->open_method)
	{
		case DEVICE_OPEN_STARTUP:
			if (fisec)
				ScryptOpenEncryptDevice(status, msg);
			break;
		case DEVICE_OPEN_KEY_OPS:
			if (!fisec)
				ScryptOpenEncryptDevice(status, msg);
			break;
		default:
			set_status(status, msg, DCRYPT_OPEN_DEVICE_ERROR, "open device method error");
	}
}

void
ScryptOpenDeviceForKeys(void)
{
	int32		status = 0;
	char		msg[DCRYPT_MSG_SIZE];

	/* A "fisec" device returns from the call below without writing either variable, so both have
	   to start out as success. */
	memset(msg, 0, sizeof(msg));
	G_TdeData->open_method = DEVICE_OPEN_KEY_OPS;
	ScryptOpenEncryptDevice_Ex(&status, msg);
	ScryptRaiseStatus(status, msg);
}

/* binds the password library of "olym"; false with status 3 */
static bool
load_password_library(int32 *status, char *msg)
{
	char		path[MAXPGPATH];
	/* Four bytes more than path, so that ".lck" fits behind even the longest path. */
	char		marker[MAXPGPATH + 4];
	struct stat st;

	if (!device_kind_is("olym"))
	{
		set_status(status, msg, DCRYPT_OPENLIB_ERROR, "does not support keypwd decrypt by whitebox.");
		return false;
	}
	snprintf(path, sizeof(path), "%s/%s", pkglib_path, OLYM_PASSWORD_LIBRARY);
	/* The handle is kept for the life of the process and reused by later calls. A failed dlopen
	   leaves it NULL, so the next call tries again. */
	if (olym_passwdenc_handle == NULL)
	{
		olym_passwdenc_handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
		if (olym_passwdenc_handle == NULL)
		{
			set_status(status, msg, DCRYPT_OPENLIB_ERROR,
					   "open olym passwd encrypt dll/so failed, %s.", dlerror());
			return false;
		}
	}
	olym_whitebox_generate_key = dlsym(olym_passwdenc_handle, "Whitebox_generate_key");
	olym_whitebox_encrypt = dlsym(olym_passwdenc_handle, "Whitebox_encrypt");
	olym_whitebox_decrypt = dlsym(olym_passwdenc_handle, "Whitebox_decrypt");
	olym_whitebox_free = dlsym(olym_passwdenc_handle, "Whitebox_free");
	if (!olym_whitebox_generate_key || !olym_whitebox_encrypt || !olym_whitebox_decrypt ||
		!olym_whitebox_free)
	{
		/* All four pointers are set together or not at all; one missing symbol clears the rest,
		   while the library itself stays open. */
		olym_whitebox_generate_key = olym_whitebox_encrypt = NULL;
		olym_whitebox_decrypt = olym_whitebox_free = NULL;
		set_status(status, msg, DCRYPT_OPENLIB_ERROR,
				   "loading olym passwd encrypt dll/so failed, %s.", path);
		return false;
	}
	snprintf(marker, sizeof(marker), "%s.lck", path);
	/* Only the existence of the marker file counts; its content is not read. */
	if (stat(marker, &st) != 0)
	{
		set_status(status, msg, DCRYPT_OPENLIB_ERROR,
				   "can not find lck file, please check if passwd encrypt library has inited.");
		return false;
	}
	return true;
}

void
Tde_GetKeypwdcipher(int32 *status, char *msg)
{
	const char *setting = G_TdeData->keyaccesspwd_file;
	char		path[MAXPGPATH];
	int			count;
	KeypwdEntry *entries;

	/* Other devices have no key-access passwords, so this returns with status untouched. */
	if (G_EncryptData->builtin || !device_kind_is("olym"))
		return;
	if (setting == NULL || setting[0] == '\0')
	{
		set_status(status, msg, DCRYPT_LOADKEY_ERROR, "device_keyaccesspwd_file parameter must have value.");
		return;
	}
	if (!load_password_library(status, msg))
		return;
	snprintf(path, sizeof(path), "%s/%s", DataDir, setting);

	/*
	 * Read into a private table: nothing of a file that breaks a rule
	 * reaches shared memory.
	 */
	count = Tde_Keypwd_Cnt();
	/* The kind was tested above by the master key record, but the count goes by device_name, so it
	   can be 0 here if the two differ. A range that does not fit has already raised an error in
	   Tde_Keypwd_Cnt. */
	if (keypwd_header == NULL || keypwd_header->entries == NULL || count == 0)
	{
		set_status(status, msg, DCRYPT_LOADKEY_ERROR, "no key-password table in shared memory.");
		return;
	}
	entries = palloc0(sizeof(KeypwdEntry) * count);
	if (keypwd_read_file(path, G_TdeData->key_index_start, G_TdeData->key_index_end, entries,
						 (keypwd_decrypt_fn) olym_whitebox_decrypt, status, msg))
		memcpy(keypwd_header->entries, entries, sizeof(KeypwdEntry) * count);
	/* Runs whether or not the file was accepted, since a refused file may have left some entries
	   filled. explicit_bzero is used because a compiler may drop a plain memset just before the
	   memory is freed. */
	explicit_bzero(entries, sizeof(KeypwdEntry) * count);
	pfree(entries);
}

/* the settings that fix the device; ALTER SYSTEM never changes them */
static const char *const fixed_device_settings[] = {
	"vaultline.device_name",
	"vaultline.device_key_index_start",
	"vaultline.device_key_index_end",
};

static void
refuse_device_setting(void)
{
	ereport(ERROR,
			(errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
			 errmsg("Should not change this parameter in running.")));
}

/* The result is true whenever the function returns; a refusal leaves through ereport(ERROR)
   instead. */
bool
ScryptAlterSystemSetConfigFile(AlterSystemStmt *stmt)
{
	VariableSetStmt *set = stmt->setstmt;
	int			i;

	/* RESET ALL would take the device settings out of the file too */
	if (set->kind == VAR_RESET_ALL)
	{
		/* RESET ALL is let through while no master key record is loaded, when its algorithm is
		   empty, or with the built-in cipher, as no device is fixed then. */
		if (G_EncryptData && G_EncryptData->masterkey &&
			G_EncryptData->masterkey->algorithm[0] != '\0' && !G_EncryptData->builtin)
			refuse_device_setting();
		return true;
	}
	if (set->name == NULL)
		return true;
	/* The comparison covers just the length of the listed name, so a longer name that begins with
	   it is refused too. */
	for (i = 0; i < lengthof(fixed_device_settings); i++)
		if (strncmp(set->name, fixed_device_settings[i], strlen(fixed_device_settings[i])) == 0)
			refuse_device_setting();
	return true;
}
