# The key manager and the wallet on a real server: tablespace keys in
# tspkey.kr and the WAL, replay after crashes, a streaming standby, the
# wallet statements, changes of master key with failures, and passwords
# kept out of the log and the activity view.
use strict;
use warnings;
use File::Copy;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use VaultlineNode;

my $password = 'Wallet-pw-81';
my $password2 = 'Second-pw-93';
my @secrets = ($password, $password2, 'Wrong-pw-47', 'x' x 33);

my $node = PostgreSQL::Test::Cluster->new('keys');
$node->init(allows_streaming => 1);
my $wallet = $node->data_dir . '/.wallet';
my $tool = 'tools/vaultline_initwallet';

my $out = '';
IPC::Run::run([ $tool, '-D', $node->data_dir ], '<', \"$password\n", '>', \$out, '2>', \$out)
  or die "wallet set-up failed: $out";
ok(-s "$wallet/masterkey.kr" == 420 && -z "$wallet/tspkey.kr", 'the set-up tool makes the wallet');
IPC::Run::run([ $tool, '-D', $node->data_dir ], '<', \"$password\n", '>', \$out, '2>', \$out);
like($out, qr/a wallet may exist already/, 'and never overwrites one');

$node->append_conf('postgresql.conf', <<'CONF');
shared_preload_libraries = 'vaultline'
vaultline.wallet_default_status = off
allow_in_place_tablespaces = on
log_statement = 'all'
log_min_duration_statement = 0
CONF
$node->start;
$node->safe_psql('postgres', <<'SQL');
CREATE EXTENSION vaultline;
CREATE FUNCTION vl_test_tablespace_key(oid) RETURNS text
  AS '$libdir/vaultline_test_shim' LANGUAGE C STRICT;
SQL

# runs SQL, returns "ok" or the message of the first ERROR or WARNING
sub outcome
{
	my ($n, $sql) = @_;
	my ($rc, $o, $e) = $n->psql('postgres', $sql);
	return $1 if $e =~ /ERROR:  ([^\n]*)/;
	return $1 if $e =~ /WARNING:  ([^\n]*)/;
	return $rc == 0 ? 'ok' : "failed: $e";
}

sub keys_of { my ($n) = @_; return VaultlineNode::tablespace_keys($n, 'ts%'); }

# ---- the wallet: closed at start; open, close, alter ----
my $long = 'p' x 32;
my @wallet_cases = (
	[ "CREATE TABLESPACE ts0 LOCATION '' WITH (encryption = true)",
		'wallet status is closed, open wallet and try again', 'key set-up needs the open wallet' ],
	[ VaultlineNode::wallet_close_sql($password), 'wallet alread closed', 'closing a closed wallet warns' ],
	[ VaultlineNode::wallet_open_sql('Wrong-pw-47'), 'wallet password verification failed',
		'a wrong password leaves it closed' ],
	[ "BEGIN; " . VaultlineNode::wallet_open_sql($password) . "; COMMIT",
		'WALLET MANAGE cannot run inside a transaction block', 'refused inside a transaction block' ],
	[ "BEGIN; SAVEPOINT s; " . VaultlineNode::wallet_open_sql($password) . "; COMMIT",
		'WALLET MANAGE cannot run inside a transaction block', 'and inside a savepoint' ],
	[ VaultlineNode::wallet_alter_sql('Wrong-pw-47', $password2), 'wallet password verification failed',
		'altering needs the current password' ],
	[ VaultlineNode::wallet_alter_sql($password, 'x' x 33),
		'wallet password length must less than "32"', 'a new password of 33 characters is refused' ],
	[ VaultlineNode::wallet_alter_sql($password, $long), 'ok', 'one of 32 is accepted' ],
	[ VaultlineNode::wallet_alter_sql($long, $password), 'ok', 'and changed back' ],
	[ VaultlineNode::wallet_open_sql($password), 'ok', 'the right password opens it' ],
	[ VaultlineNode::wallet_open_sql('Wrong-pw-47'), 'wallet alread opened',
		'opening an open wallet only warns, whatever the password' ],
	[ VaultlineNode::wallet_alter_sql($password, $password2),
		'unable to alter the password of the open wallet', 'the open wallet keeps its password' ],
	[ VaultlineNode::wallet_close_sql('Wrong-pw-47'), 'wallet password verification failed',
		'closing checks the password' ],
	[ VaultlineNode::wallet_close_sql($password), 'ok', 'and closes with the right one' ],
	[ VaultlineNode::wallet_alter_sql($password, $password2), 'ok', 'the closed wallet is re-passworded' ],
	[ VaultlineNode::wallet_open_sql($password), 'wallet password verification failed',
		'the old password no longer opens it' ],
	[ VaultlineNode::wallet_open_sql($password2), 'ok', 'the new one does' ],
	[ "BEGIN; " . VaultlineNode::master_key_sql() . "; COMMIT",
		'MASTER KEY MANAGE cannot run inside a transaction block', 'MASTER KEY is refused in a block' ],
);
is(outcome($node, $_->[0]), $_->[1], $_->[2]) for @wallet_cases;

# ---- tablespace keys ----
my @key_cases = (
	[ "CREATE TABLESPACE ts1 LOCATION '' WITH (encryption = true)", 'ok', 'a generated key' ],
	[ "CREATE TABLESPACE ts2 LOCATION '' WITH (encryption = true, enckey = 'abc123')", 'ok', 'a given key' ],
	[ "CREATE TABLESPACE tsx LOCATION '' WITH (encryption = true, enckey = 'abcdef')",
		'invalid value for "enckey" option', 'a key without a digit is refused' ],
	[ "CREATE TABLESPACE tsx LOCATION '' WITH (encryption = true, enckey = '" . ('a1' x 33) . "')",
		'invalid value for "enckey" option', 'a key over the maximum length is refused' ],
	[ "CREATE TABLESPACE ts_plain LOCATION ''", 'ok', 'a tablespace without encryption' ],
	[ "SELECT scrypt_hashnum(2)", 'error type.', 'scrypt_hashnum knows kinds 0 and 1' ],
	[ "DROP EXTENSION vaultline", 'cannot drop extension "vaultline" because encryption tablepace exist ',
		'the extension stays while keys exist' ],
);
is(outcome($node, $_->[0]), $_->[1], $_->[2]) for @key_cases;
my ($rc, $o, $err) = $node->psql('postgres',
	"CREATE TABLESPACE tsx LOCATION '' WITH (encryption = true, enckey = 'abcdef')");
like($err, qr/DETAIL:  It should be contain at least one number\./, 'with the detail of the check');

is($node->safe_psql('postgres', 'SELECT scrypt_hashnum(0), scrypt_hashnum(1)'), '2|0', 'two tablespace keys');
is($node->safe_psql('postgres', "SELECT vl_test_tablespace_key(oid) FROM pg_tablespace WHERE spcname = 'ts2'"),
	'abc123', 'the given key is served');
like($node->safe_psql('postgres', "SELECT vl_test_tablespace_key(oid) FROM pg_tablespace WHERE spcname = 'ts1'"),
	qr/^[0-9A-F]{64}$/, 'the generated key: 64 hexadecimal characters');
is(-s "$wallet/tspkey.kr", 2 * 348, 'tspkey.kr holds both keys at once');
unlike(slurp_file("$wallet/tspkey.kr"), qr/abc123/, 'enciphered');
my $records = slurp_file("$wallet/tspkey.kr");
is( join(',', sort { $a <=> $b } map { unpack('l<', substr($records, $_ * 348 + 344, 4)) } 0 .. 1),
	'16,64', 'key lengths raised to multiples of 16: 6 characters give 16, 64 stay 64');
$node->safe_psql('postgres', 'CREATE EXTENSION pg_walinspect');
my $wal = $node->safe_psql('postgres',
	"SELECT count(*) FROM pg_get_wal_records_info('0/1000000', pg_current_wal_lsn()) "
	  . "WHERE resource_manager = 'quorlen tablespace key'");
is($wal, '2', 'one WAL record per key');
my $before = keys_of($node);

# ---- crash before the keyring flush: the key comes back by replay ----
copy("$wallet/tspkey.kr", "$wallet/../tspkey.kr.old") or die;
is(outcome($node, "CREATE TABLESPACE ts3 LOCATION '' WITH (encryption = true, enckey = 'key3xyz')"),
	'ok', 'a third key');
my $with3 = keys_of($node);
$node->stop('immediate');
copy("$wallet/../tspkey.kr.old", "$wallet/tspkey.kr") or die;   # as if never flushed
$node->start;
is(keys_of($node), $with3, 'after a crash before the flush every key is back by replay');
$node->restart;
is(keys_of($node), $with3, 'and still after a clean restart (redo wrote the keyring)');
is(-s "$wallet/tspkey.kr", 3 * 348, 'tspkey.kr holds the three keys');

# ---- crash after the flush ----
is(outcome($node, VaultlineNode::wallet_open_sql($password2)), 'ok', 'the wallet is closed at every start');
is(outcome($node, "CREATE TABLESPACE ts4 LOCATION '' WITH (encryption = true)"), 'ok', 'a fourth key');
my $with4 = keys_of($node);
$node->stop('immediate');
$node->start;
is(keys_of($node), $with4, 'after a crash after the flush every key is there');

# ---- a streaming standby serves the same keys ----
$node->backup('b1');
my $standby = PostgreSQL::Test::Cluster->new('standby');
$standby->init_from_backup($node, 'b1', has_streaming => 1);
$standby->start;
is(outcome($node, VaultlineNode::wallet_open_sql($password2)), 'ok', 'wallet open on the primary');
is(outcome($node, "CREATE TABLESPACE ts5 LOCATION '' WITH (encryption = true)"), 'ok', 'a key made while streaming');
$node->safe_psql('postgres', 'DROP TABLESPACE ts1');
$node->wait_for_catchup($standby);
my $primary_keys = keys_of($node);
like($primary_keys, qr/ts5=[0-9A-F]{64}/, 'the primary serves the new key');
unlike($primary_keys, qr/ts1=/, 'a dropped tablespace has no key');
is(keys_of($standby), $primary_keys, 'the standby serves the same keys');
$standby->restart;
is(keys_of($standby), $primary_keys, 'also after its restart');
$standby->stop;

# ---- MASTER KEY with a failure at each file ----
my $keys = keys_of($node);
my $master = slurp_file("$wallet/masterkey.kr");
for my $file (qw(tspkey.kr.tmp tbcolkey.kr.tmp masterkey.kr.tmp))
{
	mkdir "$wallet/$file" or die;      # the file cannot be written
	like(outcome($node, VaultlineNode::master_key_sql()), qr/for the new master key/,
		"a failure writing $file fails MASTER KEY");
	rmdir "$wallet/$file" or die;
	ok(slurp_file("$wallet/masterkey.kr") eq $master, 'and masterkey.kr is unchanged');
	$node->stop('immediate');
	$node->start;
	is(keys_of($node), $keys, 'every key deciphers after the restart');
}
my @old = map { [ $_, slurp_file("$wallet/$_") ] } qw(masterkey.kr tspkey.kr tbcolkey.kr masterkey.hist);
is(outcome($node, VaultlineNode::master_key_sql()), 'ok', 'MASTER KEY');
ok(slurp_file("$wallet/masterkey.kr") ne $master, 'writes a new master key');
is(keys_of($node), $keys, 'the keys are served unchanged');
$node->restart;
is(keys_of($node), $keys, 'and read back under the new master key');

# a crash between the renames: the next start finishes the change
my %new = map { $_ => slurp_file("$wallet/$_") } qw(masterkey.kr tspkey.kr tbcolkey.kr masterkey.hist);
$node->stop;
sub put { my ($path, $data) = @_; open my $fh, '>:raw', $path or die; print $fh $data; close $fh; }
put("$wallet/masterkey.kr", $old[0][1]);
put("$wallet/masterkey.kr.tmp", $new{'masterkey.kr'});
put("$wallet/tbcolkey.kr.tmp", $new{'tbcolkey.kr'});    # tspkey.kr was renamed already
put("$wallet/masterkey.hist", $old[3][1]);
put("$wallet/masterkey.hist.tmp", $new{'masterkey.hist'});
$node->start;
is(keys_of($node), $keys, 'a change interrupted between the renames is finished at start');
ok(!-e "$wallet/masterkey.kr.tmp" && !-e "$wallet/tbcolkey.kr.tmp" && !-e "$wallet/masterkey.hist.tmp",
	'leaving no temporary file');
ok($node->log_contains('completing the change of master key that was interrupted'), 'and says so');

# a crash before the renames: the old key stays
$node->stop;
put("$wallet/tspkey.kr.tmp", 'partial');
$node->start;
is(keys_of($node), $keys, 'a leftover temporary keyring is ignored');
ok(!-e "$wallet/tspkey.kr.tmp", 'and removed');

# ---- damaged files stop the start ----
$node->stop;
my $good = slurp_file("$wallet/masterkey.kr");
my $bad = $good;
substr($bad, 40, 1) = chr(ord(substr($bad, 40, 1)) ^ 1);
put("$wallet/masterkey.kr", $bad);
ok(!$node->start(fail_ok => 1), 'a changed byte in masterkey.kr stops the start');
ok($node->log_contains('incorrect checksum in master key file'), 'with the checksum message');
put("$wallet/masterkey.kr", $good);
my $tsp = slurp_file("$wallet/tspkey.kr");
put("$wallet/tspkey.kr", substr($tsp . ("\0" x 700), 0, 700));
ok(!$node->start(fail_ok => 1), 'a tspkey.kr of 700 bytes stops the start');
ok($node->log_contains('read 4 instead of 348 bytes'), 'with the short-record message');
put("$wallet/tspkey.kr", $tsp);
rename("$wallet/tbcolkey.kr", "$wallet/tbcolkey.kr.away") or die;
ok(!$node->start(fail_ok => 1), 'a missing keyring stops the start');
ok($node->log_contains('please check wallet kerying file.'), 'with the wallet message');
rename("$wallet/tbcolkey.kr.away", "$wallet/tbcolkey.kr") or die;
$node->start;
is(keys_of($node), $keys, 'the repaired wallet starts');

# ---- who may run the statements; names that are keywords now ----
$node->safe_psql('postgres', 'CREATE ROLE plain LOGIN');
for my $sql (VaultlineNode::wallet_open_sql($password2), VaultlineNode::master_key_sql())
{
	my ($prc, $pout, $perr) = $node->psql('postgres', $sql, extra_params => [ '-U', 'plain' ]);
	like($perr, qr/must be superuser to run (WALLET|MASTER KEY)/, "$sql is for superusers only");
}
is( $node->safe_psql('postgres',
		'CREATE TABLE wallet (wallet int, master int, key int); INSERT INTO wallet VALUES (1, 2, 3); '
		  . 'SELECT wallet.wallet + master + key FROM wallet'),
	'6', 'wallet and master still name tables and columns');
is(outcome($node, "WALLET OPEN PASSWORD '$password2' NOW"), 'syntax error',
	'a malformed statement is a syntax error that quotes none of its text');
like(outcome($node, 'MASTER KEY NOW'), qr/syntax error at or near "now"/, 'so is an unknown MASTER KEY form');

# ---- passwords stay out of sight ----
my $watched = $node->background_psql('postgres', on_error_stop => 0);
my $pid = $watched->query_safe('SELECT pg_backend_pid()');
my $activity = "SELECT query FROM pg_stat_activity WHERE pid = $pid";
$watched->query_safe(VaultlineNode::wallet_open_sql($password2));
like($node->safe_psql('postgres', $activity), qr/^WALLET <password hidden> *;?$/,
	'the activity view shows the statement without its password');
my ($mrc, $mout, $merr) = $node->psql('postgres', undef,
	extra_params => [ '-c', 'SELECT 1; ' . VaultlineNode::wallet_open_sql($password2) ]);
like($merr, qr/WALLET MANAGE cannot run inside a transaction block/,
	'a WALLET statement in a text of several statements is refused');
$watched->query("WALLET OPEN PASSWORD '$password2' NOW");
is($node->safe_psql('postgres', $activity), '<statement hidden: it may carry a password>',
	'a text that does not parse stays hidden');
$watched->query(VaultlineNode::wallet_alter_sql($password2, $password));
is($node->safe_psql('postgres', $activity) =~ /Second|Wallet-pw/ ? 'shown' : 'hidden', 'hidden',
	'a refused password change shows neither password');
$watched->quit;
$node->stop;
my $log = slurp_file($node->logfile);
like($log, qr/statement: WALLET <password hidden>/, 'logged statements are replaced');
like($log, qr/STATEMENT:  <statement hidden: it may carry a password>/, 'and so is the statement of an error');
like($log, qr/statement: SELECT 1; WALLET <password hidden> *\n/, 'each WALLET statement of a text is hidden');
for my $secret (@secrets)
{
	ok(index($log, $secret) < 0, "the server log never shows the password \"$secret\"");
}
ok(index(slurp_file($standby->logfile), $password2) < 0, 'nor does the standby');

done_testing();
