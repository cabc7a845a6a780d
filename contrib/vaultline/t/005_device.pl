# Pages and values through the cipher library, driven by the test shim
# against the device stand-in of test_device/ (clear heads by item size,
# padding, the library's statuses with their messages, missing keys, no
# leak), and device mode: the device settings checked at start, the
# key-access password file, when the device is opened, keys made by the
# device, and the settings that ALTER SYSTEM may not change.
use strict;
use warnings;
use MIME::Base64;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use VaultlineNode;

my $password = 'Device-pw-17';
my $stub = 'vaultline_device_stub.so';

sub make_node
{
	my ($name, @wallet) = @_;
	my $n = PostgreSQL::Test::Cluster->new($name);
	$n->init;
	VaultlineNode::init_wallet($n, $password, '-l', $stub, @wallet);
	$n->append_conf('postgresql.conf', <<'CONF');
shared_preload_libraries = 'vaultline'
allow_in_place_tablespaces = on
CONF
	return $n;
}

# SQL's result, or the message (and detail) of its first ERROR
sub outcome
{
	my ($n, $sql) = @_;
	my ($rc, $o, $e) = $n->psql('postgres', $sql);
	if ($e =~ /ERROR:  ([^\n]*)(?:\nDETAIL:  ([^\n]*))?/)
	{
		return defined $2 ? "$1: $2" : $1;
	}
	return $rc == 0 ? $o : "failed: $e";
}

my $shim = "'\$libdir/vaultline_test_shim' LANGUAGE C";
my $functions = <<"SQL";
CREATE EXTENSION vaultline;
CREATE FUNCTION vl_test_item_size(int) RETURNS int AS $shim STRICT;
CREATE FUNCTION vl_test_inject(int, int) RETURNS void AS $shim STRICT;
CREATE FUNCTION vl_test_stub_calls(int) RETURNS bigint AS $shim STRICT;
CREATE FUNCTION vl_test_page(oid, int) RETURNS text AS $shim STRICT;
CREATE FUNCTION vl_test_item(oid, int, text, bytea, text) RETURNS text AS $shim;
CREATE FUNCTION vl_test_item_leak(oid, int, text, int) RETURNS bigint AS $shim STRICT;
CREATE FUNCTION vl_test_tablespace_key(oid) RETURNS text AS $shim STRICT;
SQL

# ---- driver-level: a built-in algorithm over the stand-in library ----
my $node = make_node('driver');
$node->start;
$node->safe_psql('postgres', $functions);
$node->safe_psql('postgres', "CREATE TABLESPACE enc LOCATION '' WITH (encryption = true, enckey = 'page-key-1')");
$node->safe_psql('postgres', 'CREATE TABLE t (a bytea)');
my $enc = $node->safe_psql('postgres', "SELECT oid FROM pg_tablespace WHERE spcname = 'enc'");
my $rel = $node->safe_psql('postgres', "SELECT 't'::regclass::oid");

my @page_cases = (
	# item size, key type, tablespace, expected
	[ 0, 0, $enc, 'clear 24, library head 24 body 8168, read back', 'item size 0 keeps 24 bytes clear' ],
	[ 7, 0, $enc, 'clear 28, library head 28 body 8164, read back', 'item size 7 keeps 28' ],
	[ 16, 0, $enc, 'clear 32, library head 32 body 8160, read back', 'item size 16 keeps 32' ],
	[ 16, 1, $enc, 'unknown key type.: The server asked for a page key of type 1.; destination untouched',
		'key type 1 raises and leaves the destination as it was' ],
	[ 16, 0, 1663, 'tablespace key not found.: No key is kept for tablespace 1663; its pages are not written.; '
		  . 'destination untouched', 'a tablespace without a key is never enciphered under an empty key' ],
	[ 16, 3, $enc, "could not find ULE key for relation 16384; destination untouched",
		'key type 3 without a user key raises' ],
	[ 8192, 0, $enc, 'invalid item size 8192 in master key file; destination untouched',
		'an item size that leaves no body is refused' ],
);
for my $c (@page_cases)
{
	my ($size, $type, $space, $want, $name) = @$c;
	is(outcome($node, "SELECT vl_test_item_size($size) IS NOT NULL, vl_test_page($space, $type)"), "t|$want", $name);
}
$node->safe_psql('postgres', 'SELECT vl_test_item_size(16)');

# statuses of the library, each with its text; entry points by position
my @status_cases = (
	[ 11, 12, 'SELECT vl_test_page(%s, 0)', 'ENCRYPT BLOCK ERROR: stub DcryptECBlock answers 12; destination untouched' ],
	[ 12, 13, 'SELECT vl_test_page(%s, 0)', 'DECRYPT BLOCK ERROR: stub DcryptDEBlock answers 13' ],
	[ 6, 7, 'SELECT vl_test_page(%s, 0)', 'GETMAXDATALEN ERROR: stub DcryptGetMaxBlockData answers 7; destination untouched' ],
	[ 11, 99, 'SELECT vl_test_page(%s, 0)', 'unrecongnized error status: 99: stub DcryptECBlock answers 99; destination untouched' ],
	[ 11, -2, 'SELECT vl_test_page(%s, 0)', 'ENCRYPT BLOCK ERROR: stub DcryptECBlock answers -2; destination untouched' ],
	[ 6, -1, 'SELECT vl_test_page(%s, 0)', 'clear 32, library head 32 body 8160, read back' ],
	[ 9, 10, "SELECT vl_test_item($rel, 1, 'col-key-1', '\\x0102'::bytea, 'col-key-1')",
		'ENCRYPT ITEM ERROR: stub DcryptECItem answers 10' ],
	[ 10, 11, "SELECT vl_test_item($rel, 1, 'col-key-1', '\\x0102'::bytea, 'col-key-1')",
		'DECRYPT ITEM ERROR: stub DcryptDEItem answers 11' ],
	[ 10, -4, "SELECT vl_test_item($rel, 1, 'col-key-1', '\\x0102'::bytea, 'col-key-1')",
		'DECRYPT ITEM ERROR: stub DcryptDEItem answers -4' ],
);
for my $c (@status_cases)
{
	my ($entry, $status, $sql, $want) = @$c;
	my $page = $sql =~ /%s/ ? sprintf($sql, $enc) : $sql;
	my $res = outcome($node, "SELECT vl_test_inject($entry, $status); $page");
	$res =~ s/^\n//;
	is($res, $want, "status $status of entry point $entry");
}

# values: padding bytes hold the padding's length
my $v16 = "'\\x00112233445566778899aabbccddeeff'::bytea";
my @item_cases = (
	[ 16, $v16, 'col-key-1', '16 into 32, padding' . (' 16' x 16) . ', back 16 bytes equal', '16 bytes into 32' ],
	[ 16, "'\\x00112233445566778899aabbccddee'::bytea", 'col-key-1',
		'15 into 16, padding 1, back 15 bytes equal', '15 bytes into 16' ],
	[ 16, "''::bytea", 'col-key-1', '0 into 0, padding, back 0 bytes equal', 'an empty value stays empty' ],
	[ 7, "'\\x01020304050607'::bytea", 'col-key-1', '7 into 14, padding' . (' 7' x 7) . ', back 7 bytes equal',
		'item size 7' ],
	[ 0, $v16, 'col-key-1', '16 into 16, padding, back 16 bytes equal', 'item size 0: no padding' ],
);
for my $c (@item_cases)
{
	my ($size, $value, $key, $want, $name) = @$c;
	is( outcome($node,
			"SELECT vl_test_item_size($size) IS NOT NULL, vl_test_item($rel, 1, '$key', $value, '$key')"),
		"t|$want", $name);
}
$node->safe_psql('postgres', 'SELECT vl_test_item_size(16)');
is(outcome($node, "SELECT vl_test_item($rel, 1, NULL, $v16, NULL)"), 'column key not found.',
	'a value without a column key is refused');
like(outcome($node, "SELECT vl_test_item($rel, 1, 'col-key-1', $v16, 'other-key-2')"),
	qr/^could not decrypt a value of column 1 of relation $rel: invalid padding: The value is damaged/,
	'deciphering under another key fails on the padding, never copies out of bounds');
is(outcome($node, "SELECT vl_test_item_leak($rel, 1, 'col-key-1', 10000)"), '0',
	'10,000 values enciphered and deciphered leave no memory behind');

# SetSysaudTspEncrypt sets a key up only without a postmaster
is($node->safe_psql('postgres', "SELECT setsysaudtspencrypt(99001, 'sysaud', 'sys4udkey'), scrypt_hashnum(0)"),
	'0|1', 'under a postmaster SetSysaudTspEncrypt changes nothing');
$node->stop;
my $single = '';
my $single_sql = "SELECT setsysaudtspencrypt(99001, 'sysaud', 'sys4udkey') AS r;\n"
  . "SELECT setsysaudtspencrypt(99002, 'sysaud2', 'nodigits') AS r;\n";
IPC::Run::run([ 'postgres', '--single', '-D', $node->data_dir, '-c', 'log_min_messages=error', 'postgres' ],
	'<', \$single_sql, '>', \$single, '2>', \$single);
like($single, qr/r = "0"/, 'in single-user mode it returns 0');
like($single, qr/invalid value for "enckey" option/, 'and checks the key');
$node->start;
is($node->safe_psql('postgres', 'SELECT vl_test_tablespace_key(99001), vl_test_tablespace_key(99002) IS NULL'),
	'sys4udkey|t', 'the key set up in single-user mode is served after the start');

# ---- device mode: an "olym" device with three key indexes ----
sub password_file
{
	my (%lines) = @_;
	my $text = '';
	for my $i (sort keys %lines)
	{
		my ($permit, $pw) = @{ $lines{$i} };
		my $cipher = $pw eq '' ? '' : encode_base64(join('', reverse map { chr(ord($_) ^ 0x5A) } split //, $pw), '');
		$text .= "$i|$permit|$cipher\r\n";
	}
	return $text;
}
sub put { my ($path, $data) = @_; open my $fh, '>:raw', $path or die; print $fh $data; close $fh; }

my $dev = make_node('olym', '-a', 'olym');
$dev->append_conf('postgresql.conf', <<'CONF');
vaultline.device_name = 'OLYM'
vaultline.device_key_index_start = 1
vaultline.device_key_index_end = 3
CONF
put($dev->data_dir . '/keypwd.cipher', password_file(1 => [ 1, 'first-pw' ], 2 => [ 0, '' ], 3 => [ 1, 'third-pw' ]));
$dev->start;
$dev->safe_psql('postgres', $functions);
is(outcome($dev, "CREATE TABLESPACE d1 LOCATION '' WITH (encryption = true, enckey = 'abc123')"),
	'invalid for "enckey" option: Can not use enckey option for encrypt device adapt.',
	'a given key is refused in device mode');
$dev->safe_psql('postgres', "CREATE TABLESPACE d1 LOCATION '' WITH (encryption = true)");
my $d1 = $dev->safe_psql('postgres', "SELECT oid FROM pg_tablespace WHERE spcname = 'd1'");
is($dev->safe_psql('postgres', "SELECT vl_test_tablespace_key($d1)"), "dev-T$d1-1", 'the device made the key');
$dev->safe_psql('postgres',
	"CREATE TABLE dt (v text) TABLESPACE d1; INSERT INTO dt SELECT 'DEVICEVALUE-' || i FROM generate_series(1, 500) i; CHECKPOINT");
my $file = $dev->data_dir . '/' . $dev->safe_psql('postgres', "SELECT pg_relation_filepath('dt')");
ok(-s $file > 0 && index(slurp_file($file), 'DEVICEVALUE') < 0, 'pages enciphered through the device');
$dev->restart;
is( $dev->safe_psql('postgres',
		"SELECT count(*) FROM dt; SELECT vl_test_stub_calls(2) > 0, vl_test_stub_calls(2) = vl_test_stub_calls(5)"),
	"500\nt|t", 'rows read back after a restart, the device opened before each key fetch');

my @alter_cases = (
	[ "ALTER SYSTEM SET vaultline.device_port = 2222", '', 'the port may change' ],
	[ "ALTER SYSTEM SET vaultline.device_name = 'fisec'", 'Should not change this parameter in running.',
		'the device name may not' ],
	[ "ALTER SYSTEM SET vaultline.device_key_index_start = 2", 'Should not change this parameter in running.',
		'nor the first key index' ],
	[ "ALTER SYSTEM RESET vaultline.device_key_index_end", 'Should not change this parameter in running.',
		'nor the last one, also by RESET' ],
	[ "ALTER SYSTEM RESET ALL", 'Should not change this parameter in running.',
		'RESET ALL cannot take the device settings away' ],
);
is(outcome($dev, $_->[0]), $_->[1], $_->[2]) for @alter_cases;
my ($rc, $o, $e) = $dev->psql('postgres', "ALTER SYSTEM SET vaultline.device_name = 'fisec'");
like($e, qr/ERROR:  Should not change/, 'refused') and ok($rc != 0, 'with an error');
$dev->stop;

# start-up failures, each with its message in the log
my $conf = $dev->data_dir . '/postgresql.conf';
my $good_conf = slurp_file($conf);
my $pwfile = $dev->data_dir . '/keypwd.cipher';
my $good_pw = slurp_file($pwfile);
my @start_cases = (
	[ "vaultline.device_name = 'sm4'\n", $good_pw,
		'set vaultline.device_name error, must be same with initdb -e parameter.', 'a device name other than the wallet\'s' ],
	[ "vaultline.device_key_index_end = 51\n", $good_pw, 'Key capacity [51] cannot over 50.', '51 key indexes' ],
	[ "vaultline.device_key_index_end = 2\n", $good_pw,
		'keypwd cipher file format error, keyindex:[3] not match with guc.', 'a password for an index out of range' ],
	[ '', $good_pw . "3|1|" . encode_base64('x', '') . "\n",
		'keypwd cipher file format error, keyindex:[3] reduplicate set.', 'index 3 twice' ],
	[ '', "1|1|!!!\n2|0|\n3|0|\n", 'decrypt key access passwd failed, keyindex = 1.', 'bad Base64' ],
	[ '', "1|0|\n2|0|\n", 'keypwd cipher file format error, total count not match with guc.', 'an index missing' ],
	[ "vaultline.device_keyaccesspwd_file = 'elsewhere'\n", $good_pw, undef, 'the password file setting is fixed' ],
);
for my $c (@start_cases)
{
	my ($extra, $pw, $message, $name) = @$c;
	put($conf, $good_conf . $extra);
	put($pwfile, $pw);
	my $offset = -s $dev->logfile;
	if (defined $message)
	{
		ok(!$dev->start(fail_ok => 1), "$name: the start fails");
		ok($dev->log_contains(quotemeta($message), $offset), "$name: \"$message\"");
	}
	else
	{
		ok($dev->start(fail_ok => 1), "$name: the server starts");
		is($dev->safe_psql('postgres', 'SHOW vaultline.device_keyaccesspwd_file'), 'keypwd.cipher',
			"$name: it keeps keypwd.cipher");
		$dev->stop;
	}
}
put($conf, $good_conf);
put($pwfile, $good_pw);

# ---- a "fisec" device: opened once, at start-up ----
my $fisec = make_node('fisec', '-a', 'fisec');
$fisec->append_conf('postgresql.conf', "vaultline.device_name = 'fisec'\nvaultline.device_key_index_start = 1\n");
ok(!$fisec->start(fail_ok => 1), 'fisec with a first key index of 1 does not start');
ok($fisec->log_contains(quotemeta('vaultline.device_key_index_start must set to 0.')), 'it must be 0');
$fisec->append_conf('postgresql.conf', "vaultline.device_key_index_start = 0\n");
ok(!$fisec->start(fail_ok => 1), 'nor with a last index other than 1023');
ok($fisec->log_contains(quotemeta('vaultline.device_key_index_end must set to 1023.')), 'which must be 1023');
$fisec->append_conf('postgresql.conf', "vaultline.device_key_index_end = 1023\n");
$fisec->start;
$fisec->safe_psql('postgres', $functions);
$fisec->safe_psql('postgres',
	"CREATE TABLESPACE f1 LOCATION '' WITH (encryption = true); CREATE TABLE ft (v text) TABLESPACE f1;"
	  . "INSERT INTO ft VALUES ('x'); CHECKPOINT");
is($fisec->safe_psql('postgres', 'SELECT count(*), vl_test_stub_calls(2) FROM ft'), '1|1',
	'the device was opened by the postmaster at start, not for each key');
$fisec->stop;

done_testing();
