/*
 * vaultline_initwallet.c
 *	  Makes the ".wallet" folder of a new data directory: masterkey.kr with
 *	  a random master key and file key and the digest of the wallet
 *	  password, and empty tspkey.kr and tbcolkey.kr.  Stands in for the
 *	  server's set-up tool.
 *
 *	  vaultline_initwallet -D datadir [-a algorithm] [-l library]
 *						   [-k max key length] [-i item size]
 *
 * The password is the first line of standard input (never an argument,
 * which other users of the machine could read).  An existing wallet is
 * never overwritten.
 */
#include "postgres_fe.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kmgr_records.h"
#include "sm_crypt.h"

static void
die(const char *fmt, const char *arg)
{
	fprintf(stderr, "vaultline_initwallet: ");
	fprintf(stderr, fmt, arg);
	fprintf(stderr, "\n");
	exit(1);
}

static void
write_new_file(const char *dir, const char *name, const void *data, size_t len)
{
	char		path[MAXPGPATH];
	int			fd;

	snprintf(path, sizeof(path), "%s/%s", dir, name);
	fd = open(path, O_WRONLY | O_CREAT | O_EXCL | PG_BINARY, S_IRUSR | S_IWUSR);
	if (fd < 0)
		die("could not create \"%s\"", path);
	if ((len > 0 && write(fd, data, len) != (ssize_t) len) || fsync(fd) != 0 || close(fd) != 0)
		die("could not write \"%s\"", path);
}

int
main(int argc, char **argv)
{
	const char *datadir = NULL;
	const char *algorithm = "SM4";
	const char *library = "vaultline_cipher.so";
	int			max_key_len = 64;
	int			item_size = 16;
	char		password[1024];
	char		wallet[MAXPGPATH];
	char		key[KMGR_MASTER_KEY_SIZE + 1];
	unsigned char digest[SM3_DIGEST_LENGTH];
	KmgrMasterKeyData rec;
	KmgrMasterKeyData image;
	int			c;
	size_t		n;

	while ((c = getopt(argc, argv, "D:a:l:k:i:")) != -1)
	{
		switch (c)
		{
			case 'D':
				datadir = optarg;
				break;
			case 'a':
				algorithm = optarg;
				break;
			case 'l':
				library = optarg;
				break;
			case 'k':
				max_key_len = atoi(optarg);
				break;
			case 'i':
				item_size = atoi(optarg);
				break;
			default:
				die("usage: vaultline_initwallet -D datadir [-a algorithm] [-l library] [-k max key length] [-i item size]%s", "");
		}
	}
	if (datadir == NULL)
		die("no data directory given (-D)%s", "");
	if (strlen(algorithm) >= sizeof(rec.algorithm) || strlen(library) >= sizeof(rec.library))
		die("algorithm or library name too long%s", "");
	if (max_key_len < 2 || max_key_len > KMGR_KEY_TEXT_MAX || item_size < 0)
		die("invalid maximum key length or item size%s", "");

	if (fgets(password, sizeof(password), stdin) == NULL)
		die("no wallet password on standard input%s", "");
	n = strcspn(password, "\r\n");
	password[n] = '\0';
	if (n > KMGR_WALLET_PASSWORD_MAX)
		die("the wallet password is longer than 32 characters%s", "");

	memset(&rec, 0, sizeof(rec));
	strlcpy(rec.algorithm, algorithm, sizeof(rec.algorithm));
	sm3((unsigned char *) password, (int) n, digest);
	bytesToHex(digest, SM3_DIGEST_LENGTH, rec.pwd_digest);
	if (GEN_SALT(key, KMGR_MASTER_KEY_SIZE) != 0)
		die("no secure random source%s", "");
	memcpy(rec.master_key, key, KMGR_MASTER_KEY_SIZE);
	if (GEN_SALT(key, KMGR_MASTER_KEY_SIZE) != 0)
		die("no secure random source%s", "");
	memcpy(rec.file_key, key, KMGR_MASTER_KEY_SIZE);
	strlcpy(rec.library, library, sizeof(rec.library));
	rec.max_key_len = max_key_len;
	rec.item_size = item_size;
	master_record_seal(&rec, &image);

	snprintf(wallet, sizeof(wallet), "%s/%s", datadir, WALLET_DIR);
	if (mkdir(wallet, S_IRWXU) != 0)
		die("could not create \"%s\" (a wallet may exist already)", wallet);
	write_new_file(wallet, "masterkey.kr", &image, sizeof(image));
	write_new_file(wallet, "tspkey.kr", NULL, 0);
	write_new_file(wallet, "tbcolkey.kr", NULL, 0);

	explicit_bzero(password, sizeof(password));
	explicit_bzero(&rec, sizeof(rec));
	explicit_bzero(key, sizeof(key));
	return 0;
}
